// The IDE's connection client: one WebSocket connection to the broker kept
// on a worker thread with a private event loop, sends and requests from any
// thread, and dispatch of every received message to a request's callback or
// to the handler of its type on the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace tiven {

namespace nb = nanobind;
using bridge::Task;

// A mutex for state shared between threads that all hold the GIL while they
// use it: a thread that must wait releases the GIL first, so the holder can
// always run on and release it.
class RequestLock {
  public:
    void lock() {
        if (!mutex_.try_lock()) {
            nb::gil_scoped_release unlocked;
            mutex_.lock();
        }
    }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// A frame waiting to be written: a map to encode as JSON, or a text as is.
struct Outgoing {
    nb::object payload;
    bool text;
};

// One start-to-stop life of the worker thread. A client started again after
// `stop` gets a new one, so a worker that is still winding down never acts on
// the new worker's behalf.
struct WorkerRun {
    uint64_t id = 0;
    std::atomic<bool> stop_requested{false};
    nb::object loop = nb::none();        // the worker's event loop, once created
    nb::object main_task = nb::none();   // the connect loop, run until it ends
    // Work handed over by other threads for the worker loop. Changed only
    // with the GIL held and without calling Python in between, so the GIL
    // alone keeps it consistent. One queued call of the worker's service
    // takes everything handed over until it runs, so a burst of sends and
    // requests costs one wake-up of the worker, not one each.
    std::deque<Outgoing> outbox;             // frames not written yet, oldest first
    std::vector<nb::object> timers_to_arm;   // requests whose time-out timer is due
    bool service_scheduled = false;          // a service call is queued on the loop
    bool writer_running = false;             // a writer task is emptying the outbox
};

class Tiven {
  public:
    Tiven(nb::object main_window, nb::str host, long long port);

    // ----- Attributes (Python names in the comments) ------------------------
    nb::object main_window;                // main_window
    nb::str host;                          // host
    long long port;                        // port
    nb::str url;                           // url
    nb::object ws = nb::none();            // ws: the latest connection
    std::atomic<bool> running{false};      // _running
    nb::object thread = nb::none();        // _thread
    nb::object loop = nb::none();          // _loop
    nb::dict pending_requests;             // _pending_requests: request id -> entry
    double reconnect_delay;                // _reconnect_delay
    double max_reconnect_delay = 30.0;     // _max_reconnect_delay
    long long reconnect_attempts = 0;      // _reconnect_attempts
    std::atomic<bool> connected{false};    // _connected
    nb::dict message_handlers;             // MESSAGE_HANDLERS

    // ----- Connection lifecycle (lifecycle.cpp) -----------------------------
    void start();
    void stop();
    void run_event_loop();                       // _run_event_loop
    void run_worker(std::shared_ptr<WorkerRun> run);
    Task<void> connect_and_listen(nb::object self, std::shared_ptr<WorkerRun> run);
    Task<void> reconnect(nb::object self);       // _reconnect: one back-off wait
    void on_connected();
    void on_disconnected();
    void on_reconnecting(nb::handle attempt, nb::handle delay);
    void on_connected_qt();
    void on_disconnected_qt();
    void on_reconnecting_qt(nb::handle attempt, nb::handle delay);
    std::shared_ptr<WorkerRun> ensure_run();

    // ----- Sending (sending.cpp) --------------------------------------------
    void send_message(nb::handle message);
    void send_text_message(nb::handle message, const char *operation);
    Task<void> write_message(nb::object self, nb::object message);   // _async_send
    Task<void> write_text(nb::object self, nb::object message);      // _async_send_text
    void service_worker(uint64_t run_id);

    // ----- Requests with time-out (requests.cpp) ----------------------------
    nb::object send_and_wait_response(nb::handle message, nb::object callback,
                                      nb::handle response_type, nb::handle timeout);
    Task<void> check_timeout(nb::object self, nb::object request_id, nb::object entry,
                             double timeout);                         // _check_timeout
    nb::object pending_entry(nb::handle request_id);
    void arm_request_timer(nb::handle key, uint64_t run_id);
    void request_timer_fired(nb::handle key);
    void arm_waiting_requests(const WorkerRun &run);
    void time_out_outstanding_requests();
    // Takes the reply's request out of the table; returns its callback, or an
    // invalid object when the message answers no request.
    nb::object claim_reply(nb::handle message);

    // ----- Dispatch (dispatch.cpp) ------------------------------------------
    void setup_message_handlers(nb::handle self);   // _setup_message_handlers
    void dispatch_frame(nb::handle raw_message);    // body of _handle_message
    bool try_handle_response(nb::handle message);   // _try_handle_response
    void invoke_callback(nb::handle callback, nb::handle data);

    // GC support: every Python object the client holds.
    int traverse(visitproc visit, void *arg);
    void clear();

  private:
    friend struct ClientInternals;

    std::shared_ptr<WorkerRun> new_run();
    void join_worker();
    void ask_worker_to_end(const std::shared_ptr<WorkerRun> &run);
    void finish_run(const std::shared_ptr<WorkerRun> &run);
    Task<bool> connect_once(nb::object self, std::shared_ptr<WorkerRun> run);
    Task<bool> close_connection(nb::object socket, nb::object timeout);
    double next_back_off_delay();
    void submit(Outgoing item);
    bool hand_to_worker(const std::shared_ptr<WorkerRun> &run);
    Task<void> drain_outbox(nb::object self, std::shared_ptr<WorkerRun> run);
    bool claim_request(nb::handle entry, nb::handle request_id);
    void complete_with_timeout(nb::handle entry, nb::handle request_id, double timeout);
    bool keeps_running(const WorkerRun &run) const {
        return running.load() && !run.stop_requested.load();
    }

    RequestLock lock_;           // guards pending_requests and request_timers_
    // Outstanding requests by the identity of their entry: a list
    // [entry, request id, time-out, deadline, timer handle, run id]. A request
    // is outstanding while its record exists; whoever removes the record runs
    // its callback, so each callback runs exactly once.
    nb::dict request_timers_;
    std::shared_ptr<WorkerRun> run_;
    uint64_t runs_started_ = 0;
};

// The client's own delays and bounds (the connection's settings are module
// values, module_values.hpp).
// Seconds of the first back-off wait; `_reconnect_delay` starts here and
// returns here at every successful connect.
inline constexpr double kBaseReconnectDelay = 1.0;
// Seconds `stop` waits for the worker. Closing on stop gets less, so that the
// worker ends within the wait even when the broker never answers.
inline constexpr double kStopJoinTimeout = 5.0;
// Seconds closing the connection on stop waits for the broker's close frame.
inline constexpr double kStopCloseTimeout = 2.0;
// Seconds the worker's clean-up waits for the tasks it cancels.
inline constexpr double kLeftoverTimeout = 1.0;

// Adds the class `Tiven` to the module with its attributes and the
// operations of the core; the window handlers are bound on the class it
// returns.
using ClientClass = nb::class_<Tiven>;
ClientClass bind_client(nb::module_ &m);

// Binding hooks of the core, one per group of operations (called by bind_client).
void bind_lifecycle(ClientClass &cls);
void bind_sending(ClientClass &cls);
void bind_requests(ClientClass &cls);
void bind_dispatch(ClientClass &cls);

}  // namespace tiven
