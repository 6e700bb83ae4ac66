/*
 * Runs one of our coroutine objects on the caller's stack and creates an asyncio Task only if it
 * suspends; any other awaitable gets a Task straight away. spawn_eagerly follows the same path and
 * hands any Task it gets to pyutil::aio::hold.
 */
#include "bridge/eager_start.hpp"

#include "bridge/coroutine_object.hpp"
#include "pyutil/asyncio.hpp"

namespace bridge {

nb::object start_task_eagerly(nb::handle coroutine) {
    namespace aio = pyutil::aio;
    if (!is_coroutine_object(coroutine))
        return aio::create_task(coroutine);
    nb::object error;
    if (!run_until_suspended(coroutine, error))
        return aio::create_task(coroutine);
    // Cancellation is not reported to the exception handler.
    if (error.is_valid() && !PyErr_GivenExceptionMatches(error.ptr(), aio::cancelled_error().ptr())) {
        nb::dict context;
        context["message"] = "Task exception was never retrieved";
        context["exception"] = error;
        aio::get_event_loop().attr("call_exception_handler")(context);
    }
    return nb::none();
}

nb::object spawn_eagerly(nb::handle coroutine) {
    nb::object task = start_task_eagerly(coroutine);
    if (task.is_none())
        return task;
    return pyutil::aio::hold(std::move(task));
}

}  // namespace bridge
