#include "quastor/core/read_pacing.hpp"

#include <cmath>

#include "bridge/coroutine_object.hpp"
#include "bridge/eager_start.hpp"
#include "pyutil/asyncio.hpp"
#include "quastor/core/module_values.hpp"

namespace quastor {

namespace {

// Messages of one connection handled at once before its reading pauses. A
// recalculation sends a burst of calls at once, and an add-in's connect-time
// work several requests; both pass well below this. Each message held costs
// its parsed form and its handler's frame.
constexpr const char *kLimitName = "MAX_MESSAGES_IN_FLIGHT";
constexpr double kDefaultLimit = 256;

// The limit in force; a value that is not a limit keeps the default, since
// the receiving of a connection must not end over a setting.
double read_limit() {
    try {
        std::optional<double> limit = module_limit(kLimitName, kDefaultLimit);
        return limit ? *limit : -1.0;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return kDefaultLimit;
    }
}

nb::handle slot_variable() {
    static PyObject *variable = nb::module_::import_("contextvars")
                                    .attr("ContextVar")("vexolt_message_slot", nb::arg("default") = nb::none())
                                    .release()
                                    .ptr();
    return variable;
}

}  // namespace

// Counts of one connection's messages being handled. Shared by the
// connection's slots, which may outlive its receiving.
struct GateState {
    std::size_t counted = 0;          // handlers that hold the reading
    std::size_t own_peer_waits = 0;   // handlers waiting on sends to their own peer
    nb::object turn;                  // what the paused reading awaits

    std::size_t allowance = 0;        // of the reading that waits

    // `margin`: handlers that must have ended beyond the one that frees a
    // place before the reading goes on.
    bool may_read(std::size_t extra, bool with_margin = false) const {
        double limit = read_limit();
        if (limit < 0)
            return true;
        double margin = with_margin ? std::floor(limit / 4) : 0;
        return (double) counted + margin < limit + (double) extra && (double) own_peer_waits < limit;
    }
    // A paused reading goes on once a quarter of the limit has ended, not at
    // each handler's end: reading in runs costs one wake-up per run instead
    // of one per message, which keeps a burst at the limit as fast as below it.
    void wake() {
        if (turn.is_valid() && !nb::cast<bool>(turn.attr("done")()) && may_read(allowance, true))
            turn.attr("set_result")(nb::none());
    }
};

HandlingSlot::HandlingSlot(std::shared_ptr<GateState> gate, PyObject *socket)
    : gate_(std::move(gate)), socket_(socket) {
    ++gate_->counted;
}

void HandlingSlot::end() {
    if (!active_)
        return;
    active_ = false;
    if (own_peer_wait_)
        --gate_->own_peer_waits;
    else
        --gate_->counted;
    try {
        gate_->wake();
    } catch (nb::python_error &) {
        // A loop that is closing has no reading left to wake.
    }
}

void HandlingSlot::begin_own_peer_wait() {
    if (!active_ || own_peer_wait_)
        return;
    own_peer_wait_ = true;
    --gate_->counted;
    ++gate_->own_peer_waits;
    gate_->wake();
}

void HandlingSlot::end_own_peer_wait() {
    if (!active_ || !own_peer_wait_)
        return;
    own_peer_wait_ = false;
    --gate_->own_peer_waits;
    ++gate_->counted;
}

ReadGate::ReadGate() : state_(std::make_shared<GateState>()) {}

bool ReadGate::may_read(std::size_t allowance) const { return state_->may_read(allowance); }

bridge::Task<> ReadGate::wait_for_turn(std::size_t allowance) {
    std::shared_ptr<GateState> state = state_;
    state->allowance = allowance;
    while (!state->may_read(allowance)) {
        state->turn = pyutil::aio::get_event_loop().attr("create_future")();
        nb::object turn = state->turn;
        co_await bridge::await_py(turn);
        state->turn = nb::object();
    }
}

std::shared_ptr<HandlingSlot> ReadGate::open_slot(nb::handle socket) {
    return std::make_shared<HandlingSlot>(state_, socket.ptr());
}

namespace {

// The capsule that carries a slot in the context variable.
nb::object slot_capsule(const std::shared_ptr<HandlingSlot> &slot) {
    auto *held = new std::shared_ptr<HandlingSlot>(slot);
    return nb::capsule(held, [](void *pointer) noexcept {
        delete static_cast<std::shared_ptr<HandlingSlot> *>(pointer);
    });
}

std::shared_ptr<HandlingSlot> current_slot() {
    PyObject *value = nullptr;
    if (PyContextVar_Get(slot_variable().ptr(), Py_None, &value) < 0)
        throw nb::python_error();
    nb::object capsule = nb::steal(value);
    if (capsule.is_none())
        return nullptr;
    auto *held = static_cast<std::shared_ptr<HandlingSlot> *>(nb::borrow<nb::capsule>(capsule).data());
    return *held;
}

}  // namespace

nb::object start_with_slot(const std::shared_ptr<HandlingSlot> &slot, nb::handle coroutine) {
    nb::handle variable = slot_variable();
    nb::object capsule = slot_capsule(slot);
    nb::object token = nb::steal(PyContextVar_Set(variable.ptr(), capsule.ptr()));
    if (!token.is_valid())
        throw nb::python_error();
    nb::object task;
    try {
        task = bridge::start_task_eagerly(coroutine);
    } catch (...) {
        PyContextVar_Reset(variable.ptr(), token.ptr());
        throw;
    }
    if (PyContextVar_Reset(variable.ptr(), token.ptr()) < 0)
        throw nb::python_error();
    return task;
}

OwnPeerWait::OwnPeerWait(nb::handle socket) {
    std::shared_ptr<HandlingSlot> slot = current_slot();
    if (slot && slot->socket() == socket.ptr()) {
        slot->begin_own_peer_wait();
        slot_ = std::move(slot);
    }
}

OwnPeerWait::~OwnPeerWait() {
    if (slot_)
        slot_->end_own_peer_wait();
}

void publish_read_limit(nb::handle m) {
    nb::borrow<nb::module_>(m).attr(kLimitName) = (long long) kDefaultLimit;
}

}  // namespace quastor
