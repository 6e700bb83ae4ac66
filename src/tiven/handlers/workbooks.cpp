// Workbook and module handlers: keep the window's open workbooks, their
// names in every panel, the module cache shared with the event manager, and
// the editor tab (with a waiting debugger line) of a module the broker sent.
#include "tiven/handlers/bindings.hpp"
#include "tiven/handlers/handler_support.hpp"
#include "pyutil/values.hpp"

namespace tiven::handlers {

namespace {

// The keys of a module map, in its order; a value without keys fails here.
nb::list module_names(nb::handle modules) {
    // PySequence_List turns the keys view into a new list in the map's own order; a null result
    // means a Python error is already set.
    PyObject *names = PySequence_List(modules.attr("keys")().ptr());
    if (!names)
        throw nb::python_error();
    // steal takes over the new list's reference, so it is released exactly once.
    return nb::steal<nb::list>(names);
}

// Checks membership first, so a workbook missing from the table is skipped instead of raising
// KeyError.
void drop_entry(nb::handle table, nb::handle workbook_id) {
    if (contains(table, workbook_id))
        table.attr("__delitem__")(workbook_id);
}

void workbook_connected(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_workbook_connected");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object name = field(message, "name");
    nb::object modules = field(message, "modules", nb::dict());
    // The names are taken before the workbook check, so a modules value without keys raises even
    // for a message that would be dropped.
    nb::list names = module_names(modules);
    if (!pyutil::truth(workbook_id))
        return;
    nb::handle window = client.main_window;
    nb::object explorer = window.attr("project_explorer");
    explorer.attr("add_workbook")(workbook_id, name);
    // set_modules is called only when the map has at least one module.
    if (nb::len(names) > 0)
        explorer.attr("set_modules")(workbook_id, names);
    // The window's cache and the event manager both receive the same modules object taken from the
    // message.
    window.attr("_module_cache")[workbook_id] = modules;
    window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
    // A falsy name falls back to the id. Example: name "" and workbook_id "wb1" give "Workbook
    // connected: wb1".
    nb::handle display_name = pyutil::truth(name) ? nb::handle(name) : nb::handle(workbook_id);
    console(window, text_of({nb::str("Workbook connected: "), display_name}), level_detailed());
}

void workbook_disconnected(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_workbook_disconnected");
    nb::object workbook_id = field(message, "workbook_id");
    if (!pyutil::truth(workbook_id))
        return;
    nb::handle window = client.main_window;
    // The debugger is stopped before the workbook's tabs close, and only when it is active on this
    // very workbook.
    if (pyutil::truth(window.attr("_debug_active")) && equal(window.attr("_current_debug_workbook"), workbook_id)) {
        log().info("[IDE] Stopping debugger - workbook " + pyutil::log_text(workbook_id) + " disconnected");
        window.attr("_debug_stop")();
    }
    // Removal order: explorer entry, open tabs, then the three caches, each dropped only if
    // present.
    window.attr("project_explorer").attr("remove_workbook")(workbook_id);
    window.attr("_close_tabs_for_workbook")(workbook_id);
    drop_entry(window.attr("_module_cache"), workbook_id);
    drop_entry(window.attr("event_manager").attr("_module_cache"), workbook_id);
    drop_entry(window.attr("_synced_module_hashes"), workbook_id);
    console(window, text_of({nb::str("Workbook disconnected: "), workbook_id}), level_detailed());
}

void workbook_name_changed(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_workbook_name_changed");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object old_name = field(message, "old_name");
    nb::object new_name = field(message, "new_name");
    // A rename without a new name is ignored; a missing old name still allows the rename and shows
    // as "None" in the console line.
    if (!pyutil::truth(workbook_id) || !pyutil::truth(new_name))
        return;
    nb::handle window = client.main_window;
    window.attr("_update_workbook_name")(workbook_id, new_name);
    // Each of these four panels keeps its own copy of workbook names, so every one is told.
    for (const char *panel : {"event_manager", "function_publisher", "object_inspector", "package_manager"})
        window.attr(panel).attr("update_workbook_name")(workbook_id, new_name);
    console(window, text_of({nb::str("Workbook renamed: "), old_name, nb::str(" -> "), new_name}),
            level_detailed());
}

// Reconciles the explorer with the broker's full list: adds what is new,
// removes what has gone, and leaves the workbooks in both untouched.
void workbook_list(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_workbook_list");
    // Workbooks default to an empty list, and an empty list removes every workbook the explorer
    // shows.
    nb::object workbooks = field(message, "workbooks", nb::list());
    nb::handle window = client.main_window;
    nb::object explorer = window.attr("project_explorer");
    // Taken once, before any change: the explorer may change its own map below.
    nb::object shown = explorer.attr("_workbook_items").attr("keys")();
    // PySet_New copies the keys into a new set, so the removal loop below is unaffected when
    // remove_workbook changes _workbook_items.
    nb::set current_workbooks = nb::steal<nb::set>(PySet_New(shown.ptr()));
    if (!current_workbooks.is_valid())
        throw nb::python_error();

    nb::dict new_names, new_modules;
    // An element is either a map with "id", "name" and "modules", or a bare id. A bare id gets no
    // name and empty modules, and it must be hashable.
    for (nb::handle element : workbooks) {
        if (PyDict_Check(element.ptr())) {
            nb::dict workbook = nb::borrow<nb::dict>(element);
            nb::object workbook_id = field(workbook, "id");
            // A map whose id is None is skipped entirely, so that workbook counts as absent and is
            // removed if it is shown.
            if (workbook_id.is_none())
                continue;
            // When an id appears twice, the later entry's name and modules win.
            new_names[workbook_id] = field(workbook, "name");
            new_modules[workbook_id] = field(workbook, "modules", nb::dict());
        } else {
            new_names[element] = nb::none();
            new_modules[element] = nb::dict();
        }
    }

    for (auto [workbook_id, name] : new_names) {
        // A workbook already shown is left as it is, even if its name or modules differ in the new
        // list.
        if (current_workbooks.contains(workbook_id))
            continue;
        nb::object modules = new_modules[workbook_id];
        // The window's name record is set before the explorer entry is added.
        window.attr("set_workbook_name")(workbook_id, name);
        explorer.attr("add_workbook")(workbook_id, name);
        nb::list names = module_names(modules);
        if (nb::len(names) > 0)
            explorer.attr("set_modules")(workbook_id, names);
        window.attr("_module_cache")[workbook_id] = modules;
    }
    // The snapshot is walked, so workbooks removed here do not disturb the iteration.
    for (nb::handle workbook_id : current_workbooks) {
        if (new_names.contains(workbook_id))
            continue;
        explorer.attr("remove_workbook")(workbook_id);
        drop_entry(window.attr("_module_cache"), workbook_id);
        drop_entry(window.attr("_synced_module_hashes"), workbook_id);
    }
    // The count is the raw list length, skipped entries included. Example: three entries, one with
    // a None id, still report "3 workbooks".
    nb::object count = nb::int_(nb::len(workbooks));
    console(window, text_of({nb::str("Received workbook list: "), count, nb::str(" workbooks")}), level_detailed());
}

// The tab of `module_name` in `workbook_id`: its title is the module name,
// with or without ".py".
bool is_module_tab(nb::handle tabs, long long index, nb::handle widget, nb::handle module_name,
                   nb::handle workbook_id) {
    nb::object title = tabs.attr("tabText")(index);
    nb::object tab_module = title;
    if (pyutil::truth(title.attr("endswith")(".py"))) {
        // A ".py" title loses its last three characters. Example: "Module1.py" becomes "Module1",
        // while "Module1" is compared unchanged.
        tab_module = nb::steal(PySequence_GetSlice(title.ptr(), 0, PyObject_Length(title.ptr()) - 3));
        if (!tab_module.is_valid())
            throw nb::python_error();
    }
    // Both the module name and the editor's own workbook_id must match, so same-named modules in
    // two workbooks are kept apart.
    return equal(tab_module, module_name) && equal(widget.attr("workbook_id"), workbook_id);
}

// Shows a debugger line waiting for this module in its tab, after the
// window's delay; the waiting line is consumed whether or not a tab matched.
void place_pending_debug_line(nb::handle window, nb::handle editor_class, nb::handle workbook_id,
                              nb::handle module_name) {
    nb::object pending = window.attr("_pending_debug_line");
    if (!pyutil::truth(pending))
        return;
    // The waiting entry must be a map with workbook_id, module_name and line; an entry for another
    // module ends here and stays waiting.
    if (!equal(pending[nb::str("workbook_id")], workbook_id) || !equal(pending[nb::str("module_name")], module_name))
        return;
    nb::object pending_line = pending[nb::str("line")];
    nb::object tabs = window.attr("editor_tabs");
    long long count = nb::cast<long long>(tabs.attr("count")());
    for (long long i = 0; i < count; ++i) {
        nb::object widget = tabs.attr("widget")(i);
        int is_editor = PyObject_IsInstance(widget.ptr(), editor_class.ptr());
        if (is_editor < 0)
            throw nb::python_error();
        // Tabs that do not hold an editor of the given class are skipped before their titles are
        // read.
        if (!is_editor)
            continue;
        if (!is_module_tab(tabs, i, widget, module_name, workbook_id))
            continue;
        // The callback holds its own references to the editor and the line, so it still works when
        // the timer fires after this function has returned.
        nb::object show_line = nb::cpp_function([widget, pending_line]() { widget.attr("set_debug_line")(pending_line); });
        qtimer().attr("singleShot")(window.attr("DEBUG_LINE_HIGHLIGHT_DELAY_MS"), show_line);
        // The current debug editor is recorded at once, before the delayed line is shown.
        window.attr("_current_debug_editor") = widget;
        // Only the first matching tab receives the line.
        break;
    }
    window.attr("_pending_debug_line") = nb::none();
}

void module_content(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_module_content");
    // The editor class is looked up at the start and used later to recognise editor tabs.
    nb::object editor_class = monaco_editor_class();
    nb::object workbook_id = field(message, "workbook_id");
    nb::object module_name = field(message, "module_name");
    nb::object code = field(message, "code");
    nb::handle window = client.main_window;
    // Only a None code is refused, so an empty module ("") still opens.
    if (pyutil::truth(workbook_id) && pyutil::truth(module_name) && !code.is_none()) {
        nb::object cache = window.attr("_module_cache");
        // A workbook without a cache entry gets a new empty map before the module is stored.
        if (!contains(cache, workbook_id))
            cache[workbook_id] = nb::dict();
        nb::object modules = cache[workbook_id];
        // The module is written into the cached map in place, and that map then goes to the event
        // manager.
        modules[module_name] = code;
        window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
        // The tab is added before the waiting debug line is placed, so the search can find it.
        window.attr("add_editor_tab")(module_name, code, workbook_id);
        console(window, text_of({nb::str("Opened module: "), module_name}), level_detailed());
        place_pending_debug_line(window, editor_class, workbook_id, module_name);
    } else if (code.is_none()) {
        console(window, text_of({nb::str("Module not found: "), module_name}), nb::str("#ff6b6b"),
                level_detailed());
    }
}

// Only writes a debug log line; no window state changes.
void module_saved(Tiven &, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_module_saved");
    nb::object module_name = field(message, "module_name");
    if (log().enabled(pyutil::DEBUG))
        log().debug("Module '" + pyutil::log_text(module_name) + "' saved to Business Layer");
}

void module_deleted(Tiven &, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_module_deleted");
    nb::object module_name = field(message, "module_name");
    // A reply without success counts as a failure and is logged as a warning.
    if (pyutil::truth(field(message, "success", nb::bool_(false)))) {
        if (log().enabled(pyutil::DEBUG))
            log().debug("Module '" + pyutil::log_text(module_name) + "' deleted from Business Layer");
    } else {
        log().warning("Failed to delete module '" + pyutil::log_text(module_name) + "' from Business Layer");
    }
}

void module_list(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_module_list");
    nb::object workbook_id = field(message, "workbook_id");
    // The list goes to set_modules as sent, while all_modules derives the names from its map's
    // keys.
    nb::object modules = field(message, "modules", nb::list());
    if (pyutil::truth(workbook_id))
        client.main_window.attr("project_explorer").attr("set_modules")(workbook_id, modules);
}

void all_modules(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_all_modules");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object modules = field(message, "modules", nb::dict());
    // An empty modules map is ignored, so the cache and explorer keep their earlier modules.
    if (!pyutil::truth(workbook_id) || !pyutil::truth(modules))
        return;
    nb::handle window = client.main_window;
    window.attr("_module_cache")[workbook_id] = modules;
    window.attr("event_manager").attr("set_module_cache")(workbook_id, modules);
    // The explorer receives the keys in map order, even when that list is empty.
    window.attr("project_explorer").attr("set_modules")(workbook_id, module_names(modules));
}

}  // namespace

// Every workbook and module handler has its own function; none of them is a plain forwarder.
void bind_workbook_handlers(ClientClass &cls) {
    cls.def("_handle_workbook_connected", &workbook_connected, pyutil::param("data"));
    cls.def("_handle_workbook_disconnected", &workbook_disconnected, pyutil::param("data"));
    cls.def("_handle_workbook_name_changed", &workbook_name_changed, pyutil::param("data"));
    cls.def("_handle_workbook_list", &workbook_list, pyutil::param("data"));
    cls.def("_handle_module_content", &module_content, pyutil::param("data"));
    cls.def("_handle_module_deleted", &module_deleted, pyutil::param("data"));
    cls.def("_handle_module_saved", &module_saved, pyutil::param("data"));
    cls.def("_handle_module_list", &module_list, pyutil::param("data"));
    cls.def("_handle_all_modules", &all_modules, pyutil::param("data"));
}

}  // namespace tiven::handlers
