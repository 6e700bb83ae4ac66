// Chunked messages: a peer may send a large message as a series of "chunk"
// messages, each carrying one piece of its JSON text. The pieces are put back
// together per sender and chunk id, in whatever order they arrive, and the
// whole is parsed once all have come. The sending side cuts a message whose
// JSON text is longer than CHUNK_SIZE characters into pieces of that format.
//
// Reassembly memory is bounded: a message may have at most CHUNK_MAX_TOTAL
// pieces and CHUNK_MAX_CHARS characters, the pieces buffered for all senders
// together at most CHUNK_MAX_TOTAL_BYTES bytes, a sender at most
// CHUNK_MAX_OPEN_PER_SENDER messages under way (a new one then takes the place
// of the one that has gone longest without a piece), and a message that gets
// no piece for CHUNK_BUFFER_TIMEOUT seconds is dropped. A message refused or
// dropped on the way is remembered by its chunk id, so its remaining pieces
// are ignored instead of opening a buffer that could never complete.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>

#include "quastor/core/connection_manager.hpp"

#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

using pyutil::arg_dict;
using pyutil::arg_str;

namespace {

// --- Limits -------------------------------------------------------------------
// Module values read at each use; setting one to None lifts that limit. The
// defaults let a message of several tens of MiB through (128 MiB at most) while
// bounding what one sender can make the broker hold.

// Pieces of one message (a buffer's slot list has this many entries).
constexpr const char *kMaxTotalName = "CHUNK_MAX_TOTAL";
constexpr long long kDefaultMaxTotal = 8192;
// Characters of one reassembled message's JSON text (one byte each for the
// ASCII text that json.dumps writes): 128 MiB.
constexpr const char *kMaxCharsName = "CHUNK_MAX_CHARS";
constexpr long long kDefaultMaxChars = 128LL * 1024 * 1024;
// Bytes of piece data buffered for all senders together (the memory of the
// stored texts: one byte a character for ASCII text): 256 MiB, room for two
// messages of the largest size. Bounds what many senders can make the broker
// hold at once.
constexpr const char *kMaxTotalBytesName = "CHUNK_MAX_TOTAL_BYTES";
constexpr long long kDefaultMaxTotalBytes = 256LL * 1024 * 1024;
// Messages under way at once per sender client id (a workbook's add-in and
// kernel share one client id, and so this count). A sender that starts one
// more drops the one that has gone longest without a piece: a sender that
// abandoned messages is not refused until they time out.
constexpr const char *kMaxOpenName = "CHUNK_MAX_OPEN_PER_SENDER";
constexpr long long kDefaultMaxOpen = 8;
// Seconds a message under way may go without a new piece before it is dropped.
constexpr const char *kTimeoutName = "CHUNK_BUFFER_TIMEOUT";
constexpr double kDefaultTimeout = 60.0;
// Refused chunk ids remembered per sender; the oldest is forgotten first.
constexpr Py_ssize_t kRefusedIdsPerSender = 64;

// A limit's current value, or nothing when it is set to None.
std::optional<double> limit_value(const char *name, double fallback) {
    PyObject *value = pyutil::lookup(PyModule_GetDict(module().ptr()), name);
    if (!value)
        return fallback;
    if (value == Py_None)
        return std::nullopt;
    if (!PyLong_Check(value) && !PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or None, not %s", name,
                     Py_TYPE(value)->tp_name);
        throw nb::python_error();
    }
    double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// --- Small helpers --------------------------------------------------------------

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The decimal text of an integer value (a truth value reads as 0 or 1).
std::string decimal(nb::handle integer) {
    return pyutil::str_of(nb::steal(PyNumber_Long(integer.ptr())));
}

std::string id_text(nb::handle chunk_id) { return pyutil::log_text(chunk_id); }

// table[client_id], a map. When there is none: a new one if `create` is set,
// else null.
PyObject *sender_table(const nb::dict &table, nb::handle client_id, bool create) {
    PyObject *inner = pyutil::lookup(table, client_id);
    if (inner && PyDict_Check(inner))
        return inner;
    if (!create)
        return nullptr;
    nb::dict fresh;
    table[client_id] = fresh;
    return fresh.ptr();  // held by the table
}

bool is_int(PyObject *value) { return PyLong_Check(value); }  // bool included

bool less_than(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

Py_ssize_t text_length(nb::handle data) { return data.is_none() ? 0 : PyUnicode_GET_LENGTH(data.ptr()); }

// The memory a stored piece's characters take: 1, 2 or 4 bytes each, after
// the widest character of the text.
Py_ssize_t text_bytes(PyObject *data) {
    return PyUnicode_Check(data) ? PyUnicode_GET_LENGTH(data) * PyUnicode_KIND(data) : 0;
}

// The slot list of a buffer.
nb::list slots_of(nb::handle buffer) {
    PyObject *chunks = PyDict_Check(buffer.ptr()) ? pyutil::lookup(buffer, "chunks") : nullptr;
    if (!chunks || !PyList_Check(chunks))
        bridge::raise(PyExc_TypeError, "a chunk buffer must be a map whose \"chunks\" is a list");
    return nb::borrow<nb::list>(chunks);
}

// --- Progress records -------------------------------------------------------------
// A record is a list [buffer, characters stored, bytes stored, time of the last
// piece, timer]. The bytes of every record add up to the manager's
// `chunk_bytes_buffered`; a record leaves only through forget_record.
enum { kRecBuffer, kRecChars, kRecBytes, kRecLastPiece, kRecTimer, kRecSize };

// Characters and bytes of the texts stored in a buffer's slots.
std::pair<Py_ssize_t, Py_ssize_t> stored_size(nb::handle buffer) {
    PyObject *chunks = PyDict_Check(buffer.ptr()) ? pyutil::lookup(buffer, "chunks") : nullptr;
    Py_ssize_t chars = 0, bytes = 0;
    if (chunks && PyList_Check(chunks)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks); ++i) {
            PyObject *slot = PyList_GET_ITEM(chunks, i);
            if (PyUnicode_Check(slot)) {
                chars += PyUnicode_GET_LENGTH(slot);
                bytes += text_bytes(slot);
            }
        }
    }
    return {chars, bytes};
}

Py_ssize_t record_size(PyObject *record, int field) { return PyLong_AsSsize_t(PyList_GET_ITEM(record, field)); }

// Sets what a record holds, keeping the total of all senders in step.
void set_record_size(ConnectionManager &m, PyObject *record, Py_ssize_t chars, Py_ssize_t bytes) {
    m.chunk_bytes_buffered += bytes - record_size(record, kRecBytes);
    PyList_SetItem(record, kRecChars, PyLong_FromSsize_t(chars));
    PyList_SetItem(record, kRecBytes, PyLong_FromSsize_t(bytes));
}

void cancel_timer(PyObject *record) {
    nb::handle timer(PyList_GET_ITEM(record, kRecTimer));
    if (!timer.is_none())
        timer.attr("cancel")();
}

// Stops a record's timer and takes its bytes off the total (once, however
// often it is called); the caller removes it from its table.
void forget_record(ConnectionManager &m, PyObject *record) {
    cancel_timer(record);
    set_record_size(m, record, 0, 0);
}

// Removes the buffer of (client_id, chunk_id) and its progress record.
void drop_buffer(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id) {
    if (PyObject *buffers = sender_table(m._chunk_buffers, client_id, false))
        pyutil::remove_if_present(buffers, chunk_id);
    if (PyObject *records = sender_table(m._chunk_progress, client_id, false)) {
        if (PyObject *record = pyutil::lookup(records, chunk_id)) {
            nb::object keep = nb::borrow(record);
            forget_record(m, record);
            pyutil::remove_if_present(records, chunk_id);
        }
    }
}

// "(2 of 3 received)", for the log lines of a dropped buffer.
std::string received_text(nb::handle buffer) {
    PyObject *received = PyDict_Check(buffer.ptr()) ? pyutil::lookup(buffer, "received") : nullptr;
    PyObject *total = PyDict_Check(buffer.ptr()) ? pyutil::lookup(buffer, "total") : nullptr;
    // Appended piece by piece: GCC 12 reports a false -Wrestrict for "literal" + std::string&&.
    std::string text = "(";
    text += received ? pyutil::str_of(received) : std::string("?");
    text += " of ";
    text += total ? pyutil::str_of(total) : std::string("?");
    text += " received)";
    return text;
}

// Remembers a refused message, so that its remaining pieces are ignored.
void remember_refused(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id, double now) {
    nb::handle refused(sender_table(m._refused_chunk_ids, client_id, true));
    pyutil::remove_if_present(refused, chunk_id);  // re-inserted last: the newest
    while (PyDict_Size(refused.ptr()) >= kRefusedIdsPerSender) {
        Py_ssize_t pos = 0;
        PyObject *oldest = nullptr, *value = nullptr;
        PyDict_Next(refused.ptr(), &pos, &oldest, &value);
        pyutil::remove_if_present(refused, nb::borrow(oldest));
    }
    if (PyDict_SetItem(refused.ptr(), chunk_id.ptr(), nb::float_(now).ptr()) < 0)
        throw nb::python_error();
}

// True when the chunk id belongs to a refused message that is still sending;
// each of its pieces keeps the memory alive for another time-out.
bool is_refused(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id, double now) {
    PyObject *refused = sender_table(m._refused_chunk_ids, client_id, false);
    if (!refused)
        return false;
    PyObject *last = pyutil::lookup(refused, chunk_id);
    if (!last)
        return false;
    std::optional<double> timeout = limit_value(kTimeoutName, kDefaultTimeout);
    if (timeout && now - PyFloat_AsDouble(last) >= *timeout) {
        pyutil::remove_if_present(refused, chunk_id);
        return false;
    }
    if (PyDict_SetItem(refused, chunk_id.ptr(), nb::float_(now).ptr()) < 0)
        throw nb::python_error();
    return true;
}

void schedule_expiry(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id,
                     nb::handle record, double delay);

// Runs when a buffer's timer fires: drops the buffer when it has had no piece
// for the time-out, else waits for the rest of it.
void on_expiry(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id, nb::handle record) {
    PyObject *records = sender_table(m._chunk_progress, client_id, false);
    if (!records || pyutil::lookup(records, chunk_id) != record.ptr())
        return;  // the buffer completed or was dropped meanwhile
    PyList_SetItem(record.ptr(), kRecTimer, Py_NewRef(Py_None));
    PyObject *buffers = sender_table(m._chunk_buffers, client_id, false);
    PyObject *buffer = buffers ? pyutil::lookup(buffers, chunk_id) : nullptr;
    if (buffer != PyList_GET_ITEM(record.ptr(), kRecBuffer)) {
        forget_record(m, record.ptr());  // the buffer was removed from outside
        pyutil::remove_if_present(records, chunk_id);
        return;
    }
    std::optional<double> timeout = limit_value(kTimeoutName, kDefaultTimeout);
    if (!timeout)
        return;  // no time-out any more; the next piece schedules one if it returns
    double idle = now_seconds() - PyFloat_AsDouble(PyList_GET_ITEM(record.ptr(), kRecLastPiece));
    if (idle < *timeout) {
        schedule_expiry(m, client_id, chunk_id, record, *timeout - idle);
        return;
    }
    log().warning("[BusinessLayer] Dropping chunk buffer for chunk_id " + id_text(chunk_id) +
                  " from " + pyutil::log_text(client_id) + ": no piece for " +
                  pyutil::str_of(nb::float_(*timeout)) + " s " + received_text(nb::handle(buffer)));
    remember_refused(m, client_id, chunk_id, now_seconds());
    drop_buffer(m, client_id, chunk_id);
}

void schedule_expiry(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id,
                     nb::handle record, double delay) {
    nb::object loop;
    try {
        loop = pyutil::aio::module().attr("get_running_loop")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError))
            throw;
        return;  // driven outside an event loop: no timer, the other limits still hold
    }
    nb::object owner = nb::find(&m);  // keeps the manager alive for the callback
    nb::object sender = nb::borrow(client_id), id = nb::borrow(chunk_id), rec = nb::borrow(record);
    nb::object callback = nb::cpp_function([owner, sender, id, rec]() {
        on_expiry(nb::cast<ConnectionManager &>(owner), sender, id, rec);
    });
    nb::object timer = loop.attr("call_later")(delay, callback);
    PyList_SetItem(record.ptr(), kRecTimer, timer.release().ptr());
}

// The progress record of a buffer, made when the buffer is new (or was put
// into the table from outside).
nb::object progress_of(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id,
                       nb::handle buffer, double now) {
    nb::handle records(sender_table(m._chunk_progress, client_id, true));
    PyObject *record = pyutil::lookup(records, chunk_id);
    if (record && PyList_GET_ITEM(record, kRecBuffer) == buffer.ptr())
        return nb::borrow(record);
    if (record) {
        forget_record(m, record);
        pyutil::remove_if_present(records, chunk_id);
    }
    nb::list fresh;
    fresh.append(buffer);
    fresh.append(nb::int_(0));
    fresh.append(nb::int_(0));
    fresh.append(nb::float_(now));
    fresh.append(nb::none());
    auto [chars, bytes] = stored_size(buffer);
    set_record_size(m, fresh.ptr(), chars, bytes);
    records[chunk_id] = fresh;
    return fresh;
}

// --- The reassembly -------------------------------------------------------------

// One piece's fields, once they have passed the checks of the piece alone.
struct Piece {
    nb::handle chunk_id, index, total;
    nb::object data;   // text, or None
    Py_ssize_t slot;   // the index as a list position; PY_SSIZE_T_MAX when beyond any list
};

// Checks what can be checked on the piece alone; a refusal is logged and
// leaves every buffer as it was.
bool read_piece(const nb::dict &msg, Piece &piece) {
    PyObject *chunk_id = pyutil::lookup(msg, "chunk_id");
    PyObject *index = pyutil::lookup(msg, "chunk_index");
    PyObject *total = pyutil::lookup(msg, "total_chunks");
    if (!chunk_id || chunk_id == Py_None || !index || index == Py_None || !total || total == Py_None) {
        log().error("[BusinessLayer] Invalid chunk message: missing required fields");
        return false;
    }
    if (!is_int(index) || !is_int(total)) {
        log().error("[BusinessLayer] Invalid chunk message: chunk_index and total_chunks must be integers");
        return false;
    }
    piece.chunk_id = chunk_id;
    piece.index = index;
    piece.total = total;
    if (less_than(piece.index, nb::int_(0)) || !less_than(piece.index, piece.total)) {
        log().error("[BusinessLayer] Invalid chunk_index " + decimal(piece.index) + " for total_chunks " +
                    decimal(piece.total));
        return false;
    }
    // Checked before any buffer exists, so an announced total above the limit allocates nothing.
    std::optional<double> max_total = limit_value(kMaxTotalName, (double) kDefaultMaxTotal);
    if (max_total && less_than(nb::float_(*max_total), piece.total)) {
        log().error("[BusinessLayer] Invalid chunk message: total_chunks " + decimal(piece.total) +
                    " exceeds the limit of " + decimal(nb::float_(*max_total)));
        return false;
    }
    piece.data = pyutil::field(msg, "data", nb::str(""));
    piece.slot = PyLong_AsSsize_t(nb::steal(PyNumber_Long(index)).ptr());
    if (piece.slot == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        piece.slot = PY_SSIZE_T_MAX;
    }
    return true;
}

// Gives up a message that cannot complete: logs why, drops its buffer and
// ignores its remaining pieces.
void refuse_message(ConnectionManager &m, nb::handle client_id, const Piece &piece, double now,
                    const std::string &line) {
    log().error(line);
    drop_buffer(m, client_id, piece.chunk_id);
    remember_refused(m, client_id, piece.chunk_id, now);
}

nb::dict new_buffer(nb::handle total) {
    nb::object count = nb::steal(PyNumber_Long(total.ptr()));
    Py_ssize_t length = PyLong_AsSsize_t(count.ptr());
    if (length == -1 && PyErr_Occurred())
        throw nb::python_error();
    nb::object slots = nb::steal(PyList_New(length));
    if (!slots.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < length; ++i)
        PyList_SET_ITEM(slots.ptr(), i, Py_NewRef(Py_None));
    return pyutil::make_message({{"chunks", slots}, {"received", nb::int_(0)}, {"total", count}});
}

// The time of the last piece of a sender's buffer; minus infinity for a buffer
// without a record of its own (put into the table from outside).
double last_piece_time(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id, nb::handle buffer) {
    PyObject *records = sender_table(m._chunk_progress, client_id, false);
    PyObject *record = records ? pyutil::lookup(records, chunk_id) : nullptr;
    if (!record || PyList_GET_ITEM(record, kRecBuffer) != buffer.ptr())
        return -std::numeric_limits<double>::infinity();
    return PyFloat_AsDouble(PyList_GET_ITEM(record, kRecLastPiece));
}

// Drops the sender's buffer that has gone longest without a piece, to make
// room for the message `for_chunk_id`; its remaining pieces are ignored.
void drop_stalest_buffer(ConnectionManager &m, nb::handle client_id, nb::handle buffers,
                         nb::handle for_chunk_id, double max_open, double now) {
    nb::object stalest_id, stalest;
    double stalest_time = std::numeric_limits<double>::infinity();
    for (auto [chunk_id, buffer] : nb::borrow<nb::dict>(buffers)) {
        double last = last_piece_time(m, client_id, chunk_id, buffer);
        if (!stalest_id.is_valid() || last < stalest_time) {
            stalest_id = nb::borrow(chunk_id);
            stalest = nb::borrow(buffer);
            stalest_time = last;
        }
    }
    std::string idle;
    if (std::isfinite(stalest_time)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", now - stalest_time);
        idle = std::string(", no piece for ") + seconds + " s";
    }
    log().warning("[BusinessLayer] Too many open chunk buffers for " + pyutil::log_text(client_id) +
                  " (limit " + decimal(nb::float_(max_open)) + "): dropping chunk_id " + id_text(stalest_id) +
                  " " + received_text(stalest) + idle + ", to make room for chunk_id " + id_text(for_chunk_id));
    remember_refused(m, client_id, stalest_id, now);
    drop_buffer(m, client_id, stalest_id);
}

// Makes room for one more message of the sender under its open-buffer limit;
// false (logged) when the limit leaves no room at all.
bool make_room_for_message(ConnectionManager &m, nb::handle client_id, nb::handle buffers,
                           const Piece &piece, double now) {
    std::optional<double> max_open = limit_value(kMaxOpenName, (double) kDefaultMaxOpen);
    if (!max_open)
        return true;
    if (*max_open < 1) {  // no room at all: nothing is dropped for nothing
        log().error("[BusinessLayer] Too many open chunk buffers for " + pyutil::log_text(client_id) +
                    " (limit " + decimal(nb::float_(*max_open)) + "), refusing chunk_id " +
                    id_text(piece.chunk_id));
        remember_refused(m, client_id, piece.chunk_id, now);
        return false;
    }
    while ((double) PyDict_Size(buffers.ptr()) >= *max_open)
        drop_stalest_buffer(m, client_id, buffers, piece.chunk_id, *max_open, now);
    return true;
}

// Stores the piece in its message's buffer, made for it when it is the
// message's first. Gives the buffer when the piece was stored; null when it
// was refused or its index was already stored.
nb::object store_piece(ConnectionManager &m, nb::handle client_id, const Piece &piece, double now) {
    nb::handle buffers(sender_table(m._chunk_buffers, client_id, true));
    PyObject *found = pyutil::lookup(buffers, piece.chunk_id);  // TypeError for an unhashable id
    nb::object buffer = found ? nb::borrow(found) : nb::object();
    const std::string from = " from " + pyutil::log_text(client_id);
    nb::object record;
    if (buffer.is_valid()) {
        Py_ssize_t slots = PyList_GET_SIZE(slots_of(buffer).ptr());
        if (piece.slot >= slots) {
            refuse_message(m, client_id, piece, now,
                           "[BusinessLayer] Invalid chunk_index " + decimal(piece.index) +
                               " for a chunk buffer of " + std::to_string(slots) + " pieces, chunk_id " +
                               id_text(piece.chunk_id) + "; dropping the message");
            return nb::object();
        }
        record = progress_of(m, client_id, piece.chunk_id, buffer, now);
        PyList_SetItem(record.ptr(), kRecLastPiece, nb::float_(now).release().ptr());
        if (PyList_GET_ITEM(slots_of(buffer).ptr(), piece.slot) != Py_None)
            return nb::object();  // that index is already stored; the first piece stays
    }
    Py_ssize_t chars = (record.is_valid() ? record_size(record.ptr(), kRecChars) : 0) + text_length(piece.data);
    std::optional<double> max_chars = limit_value(kMaxCharsName, (double) kDefaultMaxChars);
    if (max_chars && (double) chars > *max_chars) {
        refuse_message(m, client_id, piece, now,
                       "[BusinessLayer] Chunked message " + id_text(piece.chunk_id) + from +
                           " exceeds the limit of " + decimal(nb::float_(*max_chars)) +
                           " characters; dropping it");
        return nb::object();
    }
    if (!buffer.is_valid() && !make_room_for_message(m, client_id, buffers, piece, now))
        return nb::object();
    Py_ssize_t added_bytes = text_bytes(piece.data.ptr());
    std::optional<double> max_bytes = limit_value(kMaxTotalBytesName, (double) kDefaultMaxTotalBytes);
    if (max_bytes && (double) (m.chunk_bytes_buffered + added_bytes) > *max_bytes) {
        refuse_message(m, client_id, piece, now,
                       "[BusinessLayer] Chunked message " + id_text(piece.chunk_id) + from +
                           " would take the chunk data buffered for all senders past the limit of " +
                           decimal(nb::float_(*max_bytes)) + " bytes; dropping it");
        return nb::object();
    }
    if (!buffer.is_valid()) {
        buffer = new_buffer(piece.total);
        buffers[piece.chunk_id] = buffer;
        record = progress_of(m, client_id, piece.chunk_id, buffer, now);
    }
    if (PyList_GET_ITEM(record.ptr(), kRecTimer) == Py_None) {
        if (std::optional<double> timeout = limit_value(kTimeoutName, kDefaultTimeout))
            schedule_expiry(m, client_id, piece.chunk_id, record, *timeout);
    }

    if (PyList_SetItem(slots_of(buffer).ptr(), piece.slot, Py_NewRef(piece.data.ptr())) < 0)
        throw nb::python_error();
    buffer["received"] = nb::object(buffer["received"]) + nb::int_(1);
    set_record_size(m, record.ptr(), chars, record_size(record.ptr(), kRecBytes) + added_bytes);
    return buffer;
}

// Joins the pieces of a complete buffer once and parses the whole once; the
// buffer is gone afterwards.
nb::object finish_message(ConnectionManager &m, nb::handle client_id, nb::handle chunk_id, nb::handle buffer) {
    nb::list chunks = slots_of(buffer);
    for (nb::handle slot : chunks) {
        if (slot.is_none()) {
            log().error("[BusinessLayer] Incomplete chunk buffer for chunk_id " + id_text(chunk_id));
            drop_buffer(m, client_id, chunk_id);
            return nb::none();
        }
    }
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("").ptr(), chunks.ptr()));
    if (!joined.is_valid())
        throw nb::python_error();
    drop_buffer(m, client_id, chunk_id);
    chunks = nb::list();  // the pieces can go before the whole is parsed

    // The text is refused whatever the reader objects to: not JSON, nesting
    // deeper than its recursion limit, an integer with too many digits...
    nb::object whole;
    try {
        whole = pyutil::json_loads(joined);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().error("Failed to parse reassembled message: " + pyutil::log_text(e.value()));
        return nb::none();
    }
    if (PyDict_Check(whole.ptr())) {
        PyObject *type = pyutil::lookup(whole, "type");
        if (type && PyUnicode_Check(type) && pyutil::utf8(type) == "chunk") {
            log().error("[BusinessLayer] Nested chunk message detected for chunk_id " + id_text(chunk_id) +
                        ", rejecting");
            return nb::none();
        }
        return whole;
    }
    if (whole.is_none())
        return whole;
    PyErr_Format(PyExc_TypeError, "a reassembled chunk message must be a JSON object, not %s",
                 Py_TYPE(whole.ptr())->tp_name);
    throw nb::python_error();
}

// Takes one piece; gives the whole message once its last piece has come,
// else None. Never waits.
nb::object accept_piece(ConnectionManager &m, nb::handle client_id, const nb::dict &msg) {
    Piece piece;
    if (!read_piece(msg, piece))
        return nb::none();
    double now = now_seconds();
    if (is_refused(m, client_id, piece.chunk_id, now)) {
        if (log().enabled(pyutil::DEBUG))
            log().debug("[BusinessLayer] Ignoring piece " + decimal(piece.index) + " of dropped chunk_id " +
                        id_text(piece.chunk_id) + " from " + pyutil::log_text(client_id));
        return nb::none();
    }
    if (!piece.data.is_none() && !PyUnicode_Check(piece.data.ptr())) {
        refuse_message(m, client_id, piece, now,
                       "[BusinessLayer] Invalid chunk message: data must be text, not " +
                           std::string(Py_TYPE(piece.data.ptr())->tp_name) + ", chunk_id " +
                           id_text(piece.chunk_id) + "; dropping the message");
        return nb::none();
    }
    nb::object buffer = store_piece(m, client_id, piece, now);
    if (!buffer.is_valid())
        return nb::none();
    nb::object received = buffer["received"], expected = buffer["total"];
    if (!received.equal(expected))
        return nb::none();  // more pieces to come
    return finish_message(m, client_id, piece.chunk_id, buffer);
}

long long chunk_size() {
    long long size = pyutil::arg_int(module_value("CHUNK_SIZE"), "send_message_with_chunking", "CHUNK_SIZE");
    if (size <= 0)
        bridge::raise(PyExc_ValueError, "CHUNK_SIZE must be positive");
    return size;
}

}  // namespace

void ConnectionManager::publish_chunk_limits(nb::handle m) {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.attr(kMaxTotalName) = kDefaultMaxTotal;
    mod.attr(kMaxCharsName) = kDefaultMaxChars;
    mod.attr(kMaxTotalBytesName) = kDefaultMaxTotalBytes;
    mod.attr(kMaxOpenName) = kDefaultMaxOpen;
    mod.attr(kTimeoutName) = kDefaultTimeout;
}

Task<nb::object> ConnectionManager::_handle_chunk_message(nb::object client_type, nb::object client_id,
                                                          nb::object message) {
    arg_str(client_type, "_handle_chunk_message", "client_type");
    arg_str(client_id, "_handle_chunk_message", "client_id");
    nb::dict msg = arg_dict(message, "_handle_chunk_message", "message");
    co_return accept_piece(*this, client_id, msg);
}

Task<> ConnectionManager::send_message_with_chunking(nb::object client_type, nb::object client_id,
                                                     nb::object message) {
    arg_str(client_type, "send_message_with_chunking", "client_type");
    arg_str(client_id, "send_message_with_chunking", "client_id");
    nb::dict msg = arg_dict(message, "send_message_with_chunking", "message");
    nb::object socket = get_connection(client_type, client_id);
    if (socket.is_none())
        co_return;
    nb::str raw = pyutil::json_dumps(msg);
    if ((long long) PyUnicode_GET_LENGTH(raw.ptr()) > chunk_size()) {
        co_await _send_chunked_to_client(socket, raw, msg);
        co_return;
    }
    co_await peer_sends.send(socket, msg);
}

Task<> ConnectionManager::_send_chunked_to_client(nb::object websocket, nb::object raw_json,
                                                  nb::object original_message) {
    nb::str raw = arg_str(raw_json, "_send_chunked_to_client", "raw_json");
    nb::dict original = arg_dict(original_message, "_send_chunked_to_client", "original_message");
    long long size = chunk_size();
    nb::str chunk_id = pyutil::new_uuid_text();
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw.ptr());
    long long total = ((long long) length + size - 1) / size;

    PyObject *type = pyutil::lookup(original, "type");
    log().info("[BusinessLayer] Chunking large message: type=" +
               (type ? pyutil::log_text(type) : std::string("None")) +
               ", size=" + std::to_string(length) + ", chunks=" + std::to_string(total));
    nb::object original_type = type ? nb::borrow(type) : nb::object(nb::str("unknown"));

    nb::object total_obj = nb::int_(total);
    for (long long i = 0; i < total; ++i) {
        Py_ssize_t start = (Py_ssize_t) (i * size);
        Py_ssize_t end = std::min<Py_ssize_t>(length, (Py_ssize_t) ((i + 1) * size));
        nb::object piece = nb::steal(PyUnicode_Substring(raw.ptr(), start, end));
        if (!piece.is_valid())
            throw nb::python_error();
        nb::dict chunk = pyutil::make_message({{"type", nb::str("chunk")},
                                               {"chunk_id", chunk_id},
                                               {"chunk_index", nb::int_(i)},
                                               {"total_chunks", total_obj},
                                               {"data", piece},
                                               {"original_type", original_type}});
        co_await peer_sends.send(websocket, chunk);
    }
    if (log().enabled(pyutil::DEBUG))
        log().debug("[BusinessLayer] Sent " + std::to_string(total) + " chunks, chunk_id=" +
                    pyutil::str_of(chunk_id));
}

void ConnectionManager::forget_chunk_buffers(nb::handle client_id) {
    if (PyObject *records = sender_table(_chunk_progress, client_id, false)) {
        for (auto [id, record] : nb::borrow<nb::dict>(records))
            forget_record(*this, record.ptr());
    }
    pyutil::remove_if_present(_chunk_progress, client_id);
    pyutil::remove_if_present(_chunk_buffers, client_id);
    pyutil::remove_if_present(_refused_chunk_ids, client_id);
}

}  // namespace quastor
