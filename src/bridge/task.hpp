// C++20 coroutines that run on the asyncio event loop.
//
// `Task<T>` is the return type of every asynchronous operation written in C++.
// Inside one, `co_await` accepts
//   - another `Task<U>`: resumed directly, with no Python frame in between;
//   - any Python awaitable (`co_await bridge::await_py(obj)`): delegated exactly
//     as `yield from` delegates, so whatever the awaitable yields reaches the
//     asyncio Task that drives us, and its result or exception comes back here.
//
// A Task does nothing until it is awaited or handed to Python as a coroutine
// object (coroutine_object.hpp). Frames resume through a trampoline loop in
// the driver rather than by symmetric transfer: long chains of awaits that
// finish without suspending then cost no stack, whatever the optimisation level.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace bridge {

namespace nb = nanobind;

// State shared by every frame of one chain of C++ awaits: the next frame the
// trampoline must resume, and the Python iterator the innermost frame is
// currently delegating to. One driver exists per Python coroutine object.
struct Driver {
    std::coroutine_handle<> next;        // frame to resume on the next trampoline turn
    std::coroutine_handle<> leaf;        // frame suspended on `inner`
    PyObject *inner = nullptr;           // iterator we delegate to (owned)
    PyObject *inner_result = nullptr;    // value the iterator returned (owned)
    std::exception_ptr inner_error;      // or the exception it raised

    // Runs frames until none is ready: either a frame now waits on a Python
    // iterator, or the outermost frame has finished.
    void run() {
        while (next) {
            auto frame = std::exchange(next, {});
            frame.resume();
        }
    }
};

// What every promise has, whatever its value type.
struct PromiseBase {
    Driver *driver = nullptr;
    std::coroutine_handle<> continuation;   // frame awaiting this one, if any
    std::exception_ptr error;

    void unhandled_exception() noexcept { error = std::current_exception(); }

    // Converts the finished frame's value to Python (None for Task<void>).
    virtual nb::object result_to_python() = 0;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> self) const noexcept {
            PromiseBase &p = self.promise();
            if (p.continuation)
                p.driver->next = p.continuation;
        }
        void await_resume() const noexcept {}
    };

  protected:
    ~PromiseBase() = default;
};

template <typename T> class Task;

namespace detail {

template <typename T> struct ValuePromise : PromiseBase {
    std::optional<T> value;
    template <typename U> void return_value(U &&v) { value.emplace(std::forward<U>(v)); }
    T take() { return std::move(*value); }
    nb::object result_to_python() override { return nb::cast(std::move(*value)); }
};

template <> struct ValuePromise<void> : PromiseBase {
    void return_void() noexcept {}
    void take() {}
    nb::object result_to_python() override { return nb::none(); }
};

}  // namespace detail

template <typename T = void> class [[nodiscard]] Task {
  public:
    struct promise_type : detail::ValuePromise<T> {
        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        PromiseBase::FinalAwaiter final_suspend() const noexcept { return {}; }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(handle_type h) noexcept : handle_(h) {}
    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    // Gives up ownership of the frame (used by the coroutine object).
    handle_type release() noexcept { return std::exchange(handle_, {}); }

    // Awaiting a Task from another Task: the child runs on the same driver and
    // resumes its parent when it finishes.
    struct Awaiter {
        handle_type child;
        bool await_ready() const noexcept { return false; }
        template <typename P>
        void await_suspend(std::coroutine_handle<P> parent) const noexcept {
            PromiseBase &pp = parent.promise();
            promise_type &cp = child.promise();
            cp.driver = pp.driver;
            cp.continuation = parent;
            pp.driver->next = child;
        }
        T await_resume() const {
            promise_type &cp = child.promise();
            if (cp.error)
                std::rethrow_exception(cp.error);
            return cp.take();
        }
    };
    Awaiter operator co_await() const &&noexcept { return Awaiter{handle_}; }
    Awaiter operator co_await() const &noexcept { return Awaiter{handle_}; }

  private:
    void reset() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }
    handle_type handle_;
};

// Awaits a Python awaitable from C++ (see py_awaiter.cpp for the delegation).
struct PyAwaiter {
    nb::object awaitable;
    Driver *driver = nullptr;

    bool await_ready() const noexcept { return false; }
    template <typename P> void await_suspend(std::coroutine_handle<P> frame) {
        driver = frame.promise().driver;
        suspend_on(frame);
    }
    nb::object await_resume();

  private:
    void suspend_on(std::coroutine_handle<> frame);
};

inline PyAwaiter await_py(nb::object awaitable) { return PyAwaiter{std::move(awaitable)}; }

}  // namespace bridge
