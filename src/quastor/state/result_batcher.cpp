// (Being completed in its own change.)
#include "state/result_batcher.hpp"

namespace quastor {

namespace {
// Holds only the manager object it was made for.
struct ResultBatcher {
    nb::object _manager;
};
}  // namespace

void bind_result_batcher(nb::module_ &m) {
    nb::class_<ResultBatcher>(m, "ResultBatcher")
        .def(nb::init<>())
        .def_rw("_manager", &ResultBatcher::_manager);
}

nb::object make_result_batcher(nb::handle manager) {
    // Wraps a new ResultBatcher into a Python object; the batcher holds its own reference to the
    // manager.
    nb::object batcher = nb::cast(ResultBatcher{nb::borrow(manager)});
    return batcher;
}

}  // namespace quastor
