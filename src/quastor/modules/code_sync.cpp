// The code sync before function calls. The sync hashes
// (ConnectionManager::_synced_hashes: workbook id -> module name -> code hash)
// say what the workbook's kernel has received from the sync; a module whose
// hash differs is sent again.
//
// Hashes only mean something for the kernel that received the code. So the
// sync remembers which kernel connection its hashes describe: when another
// kernel connection is registered (a restart, a reconnect), or none, the
// hashes are dropped and every module goes out again; and a module counts as
// delivered only when its kernel is still the registered one after the send.
#include "quastor/modules/code_sync.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/code_utils.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

namespace {

// A sync restarts its walk when the workbook's kernel changes under it; a
// kernel that keeps changing ends the sync after this many walks.
constexpr int kMaxWalks = 4;

// Workbook id -> the kernel socket that the workbook's sync hashes describe.
// Kept by the manager, so that the sockets in it are collected with it.
nb::dict &hash_owners(ConnectionManager &mgr) { return mgr.sync_hash_owners; }

// The workbook's sync-hash map, created empty when it has none.
nb::dict hashes_of(ConnectionManager &mgr, nb::handle workbook_id) {
    PyObject *entry = pyutil::lookup(mgr._synced_hashes, workbook_id);
    if (entry && PyDict_Check(entry))
        return nb::borrow<nb::dict>(entry);
    nb::dict created;
    mgr._synced_hashes[workbook_id] = created;
    return created;
}

bool hashes_describe(ConnectionManager &mgr, nb::handle workbook_id, nb::handle kernel) {
    return pyutil::lookup(hash_owners(mgr), workbook_id) == kernel.ptr();
}

// Makes the workbook's hashes describe `kernel`: what was recorded for another
// kernel connection says nothing about this one.
void adopt_kernel(ConnectionManager &mgr, nb::handle workbook_id, nb::handle kernel) {
    if (hashes_describe(mgr, workbook_id, kernel))
        return;
    PyDict_Clear(hashes_of(mgr, workbook_id).ptr());
    hash_owners(mgr)[workbook_id] = kernel;
}

nb::object registered_kernel(ConnectionManager &mgr, nb::handle workbook_id) {
    return mgr.get_connection(nb::str("kernel"), nb::borrow(workbook_id));
}

// True while `kernel` is the workbook's registered kernel and nothing dropped
// the hashes recorded for it.
bool kernel_unchanged(ConnectionManager &mgr, nb::handle workbook_id, nb::handle kernel) {
    return registered_kernel(mgr, workbook_id).ptr() == kernel.ptr() &&
           hashes_describe(mgr, workbook_id, kernel);
}

// The code cached for the module now, or None when the module is gone.
nb::object current_code(ConnectionManager &mgr, nb::handle workbook_id, nb::handle name) {
    nb::object modules = module_map_of(mgr, workbook_id);
    if (modules.is_none())
        return nb::none();
    PyObject *code = pyutil::lookup(nb::borrow<nb::dict>(modules), name);
    return code ? nb::borrow(code) : nb::none();
}

nb::list module_names(ConnectionManager &mgr, nb::handle workbook_id) {
    nb::object modules = module_map_of(mgr, workbook_id);
    if (modules.is_none())
        return nb::list();
    return nb::steal<nb::list>(PyDict_Keys(modules.ptr()));
}

bool is_empty_code(nb::handle code) {
    return code.is_none() || (PyUnicode_Check(code.ptr()) && PyUnicode_GET_LENGTH(code.ptr()) == 0);
}

bool same_hash(PyObject *recorded, nb::handle hash) {
    if (!recorded)
        return false;
    int equal = PyObject_RichCompareBool(recorded, hash.ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal == 1;
}

}  // namespace

void forget_synced_hashes(ConnectionManager &mgr, nb::handle workbook_id) {
    PyObject *entry = pyutil::lookup(mgr._synced_hashes, workbook_id);
    if (entry && PyDict_Check(entry))
        PyDict_Clear(entry);
    pyutil::remove_if_present(hash_owners(mgr), workbook_id);
}

void forget_synced_module(ConnectionManager &mgr, nb::handle workbook_id, nb::handle module_name) {
    PyObject *hashes = pyutil::lookup(mgr._synced_hashes, workbook_id);
    if (hashes && PyDict_Check(hashes))
        pyutil::remove_if_present(hashes, module_name);
}

namespace {

void forget_hashes_of_gone_kernel(ConnectionManager &mgr, nb::handle workbook_id, std::string_view) {
    forget_synced_hashes(mgr, workbook_id);
}

}  // namespace

void register_code_sync_clean_up() { on_kernel_gone(&forget_hashes_of_gone_kernel); }

Task<> full_code_sync(nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "full_code_sync", "workbook_id");
    ConnectionManager &mgr = manager();
    hashes_of(mgr, workbook_id);

    long synced = 0;
    for (int walk = 1;; ++walk) {
        nb::object kernel = registered_kernel(mgr, workbook_id);
        if (kernel.is_none()) {
            if (log().enabled(pyutil::DEBUG))
                log().debug("[Full Sync] No kernel connected for workbook: " +
                            pyutil::log_text(workbook_id));
            break;
        }
        adopt_kernel(mgr, workbook_id, kernel);

        // The names as they are now; each module's code is read when the walk
        // reaches it, so modules added or removed meanwhile do not disturb it.
        bool kernel_changed = false;
        for (nb::handle name : module_names(mgr, workbook_id)) {
            nb::object code = current_code(mgr, workbook_id, name);
            if (is_empty_code(code))
                continue;
            if (!PyUnicode_CheckExact(code.ptr())) {
                log().warning("[Full Sync] Skipped module '" + pyutil::log_text(name) +
                              "': its code is not text");
                continue;
            }
            nb::object hash = compute_code_hash(code);
            if (same_hash(pyutil::lookup(hashes_of(mgr, workbook_id), name), hash))
                continue;
            if (!kernel_unchanged(mgr, workbook_id, kernel)) {
                kernel_changed = true;
                break;
            }
            nb::dict message = pyutil::make_message({{"type", nb::str("update_module")},
                                                     {"workbook_id", workbook_id},
                                                     {"module_name", name},
                                                     {"code", code}});
            co_await mgr.send_message(nb::str("kernel"), workbook_id, message);
            if (!kernel_unchanged(mgr, workbook_id, kernel)) {
                kernel_changed = true;
                break;
            }
            hashes_of(mgr, workbook_id)[name] = hash;
            ++synced;
            if (log().enabled(pyutil::DEBUG))
                log().debug("[Full Sync] Synced module '" + pyutil::log_text(name) + "' to kernel");
        }
        if (!kernel_changed)
            break;
        if (walk == kMaxWalks) {
            log().warning("[Full Sync] The kernel of workbook " + pyutil::log_text(workbook_id) +
                          " kept changing; the sync stopped before every module was sent");
            break;
        }
    }
    if (synced > 0)
        log().info("[Full Sync] Synced " + std::to_string(synced) +
                   " module(s) to kernel for workbook: " + pyutil::log_text(workbook_id));
}

void bind_code_sync(nb::module_ &m) {
    m.def("full_code_sync", bridge::coroutine_function(&full_code_sync, "full_code_sync"),
          pyutil::param("workbook_id"));
}

}  // namespace quastor
