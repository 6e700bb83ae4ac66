#include "quastor/modules/live_edit_saves.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

namespace {

using ModuleKey = std::pair<std::string, std::string>;  // (workbook id, module name)

// The IDE's newest write of a module with a background save outstanding.
struct NewestWrite {
    std::uint64_t generation = 0;  // counts the IDE's writes while the entry lives
    nb::object code;               // the newest code, or None after a delete
    int outstanding_saves = 0;
};

std::map<ModuleKey, NewestWrite> &newest_writes() {
    static auto *writes = new std::map<ModuleKey, NewestWrite>();  // lives as long as the process
    return *writes;
}

// The bytes of a text, lone surrogates included (names come from peers' JSON).
std::string key_part(nb::handle text) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes.is_valid())
        throw nb::python_error();
    return {PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr())};
}

ModuleKey key_of(nb::handle workbook_id, nb::handle module_name) {
    return {key_part(workbook_id), key_part(module_name)};
}

// Puts the IDE's newest write back into the cache.
void restore_newest(ConnectionManager &mgr, nb::handle workbook_id, nb::handle module_name,
                    const NewestWrite &newest) {
    nb::object wb = nb::borrow(workbook_id), name = nb::borrow(module_name);
    if (newest.code.is_none())
        delete_module(mgr, wb, name);
    else
        save_module(mgr, wb, name, newest.code);
    if (log().enabled(pyutil::DEBUG))
        log().debug("[BusinessLayer] Kept the newer code of module '" + pyutil::log_text(module_name) +
                    "' of workbook " + pyutil::log_text(workbook_id) +
                    " over a late save confirmation");
}

// After the workbook answered a background save (made as write `generation`).
void settle(ConnectionManager &mgr, nb::handle workbook_id, nb::handle module_name,
            std::uint64_t generation, bool confirmed) {
    auto &writes = newest_writes();
    auto found = writes.find(key_of(workbook_id, module_name));
    if (found == writes.end())
        return;
    NewestWrite &newest = found->second;
    // A confirmation stores the saved code; it is stale when the IDE wrote since.
    if (confirmed && newest.generation != generation)
        restore_newest(mgr, workbook_id, module_name, newest);
    if (--newest.outstanding_saves == 0)
        writes.erase(found);
}

bridge::Task<> save_in_background(nb::object workbook_id, nb::object module_name, nb::object code,
                                  std::uint64_t generation) {
    ConnectionManager &mgr = manager();
    nb::object success;
    std::string failure;
    nb::object error;
    try {
        success = co_await save_module_to_addin(mgr, workbook_id, module_name, code);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) {
            settle(mgr, workbook_id, module_name, generation, false);
            throw;
        }
        failure = pyutil::str_of(e.value());
        error = bridge::exception_object(e);
    }
    settle(mgr, workbook_id, module_name, generation, success.is_valid() && pyutil::truth(success));
    if (error.is_valid())
        log().log_exception(pyutil::ERROR,
                            "[BusinessLayer] Saving module '" + pyutil::log_text(module_name) +
                                "' to workbook " + pyutil::log_text(workbook_id) + " failed: " +
                                pyutil::log_text(failure),
                            error);
}

}  // namespace

void save_live_edit_in_background(nb::handle workbook_id, nb::handle module_name, nb::handle code) {
    NewestWrite &newest = newest_writes()[key_of(workbook_id, module_name)];
    ++newest.generation;
    newest.code = nb::borrow(code);
    ++newest.outstanding_saves;
    try {
        pyutil::aio::spawn(bridge::to_python(
            save_in_background(nb::borrow(workbook_id), nb::borrow(module_name), nb::borrow(code),
                               newest.generation),
            "save_module_to_addin"));
    } catch (...) {
        settle(manager(), workbook_id, module_name, newest.generation, false);
        throw;
    }
}

void note_ide_module_write(nb::handle workbook_id, nb::handle module_name, nb::handle code_or_none) {
    auto &writes = newest_writes();
    auto found = writes.find(key_of(workbook_id, module_name));
    if (found == writes.end())
        return;
    ++found->second.generation;
    found->second.code = nb::borrow(code_or_none);
}

}  // namespace quastor
