// The event manager's view of a workbook: its object tree with the events of
// each object and the function registered for each event, built from the
// stores on every push and sent as "event_manager_state".
//
// The tree comes from a peer. It is walked with an explicit stack, never by
// recursion, and cut at a bounded depth, so no tree can exhaust the C stack or
// make a view that the IDE cannot decode. Malformed parts are left out and
// reported in one warning; the rest of the view is still shown.
#include "quastor/events/event_view.hpp"

#include <vector>

#include "quastor/core/connection_manager.hpp"
#include "quastor/events/bindings.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/events/events.hpp"

namespace quastor {

using pyutil::field;
using pyutil::log_text;
using pyutil::make_message;

namespace {

// Real object trees are a handful of levels deep; this keeps the view's JSON
// well within what any decoder accepts. (Also the module's initial value of
// MAX_OBJECT_TREE_DEPTH, set in event_formats.cpp.)
constexpr long long kDefaultMaxTreeDepth = 128;

// The module value MAX_OBJECT_TREE_DEPTH (a positive int), read at each use.
long long max_tree_depth() {
    nb::object value = nb::getattr(module(), "MAX_OBJECT_TREE_DEPTH", nb::none());
    if (!PyLong_CheckExact(value.ptr()))
        return kDefaultMaxTreeDepth;
    long long depth = PyLong_AsLongLong(value.ptr());
    if (depth == -1 && PyErr_Occurred())
        PyErr_Clear();
    return depth >= 1 ? depth : kDefaultMaxTreeDepth;
}

class ViewBuilder {
  public:
    ViewBuilder(nb::dict definitions, nb::dict registry, bool is_com, SkippedEntries &skipped)
        : definitions_(std::move(definitions)), registry_(std::move(registry)), is_com_(is_com),
          skipped_(skipped), max_depth_(max_tree_depth()) {}

    bool was_cut() const { return cut_; }
    long long max_depth() const { return max_depth_; }

    // The roots of the view: none for an empty tree, else the root's node.
    nb::list build(const nb::dict &tree) {
        nb::list roots;
        if (PyDict_Size(tree.ptr()) == 0)
            return roots;
        nb::list tree_children, view_children;
        roots.append(view_node(tree, tree_children, view_children));
        walk(std::move(tree_children), std::move(view_children));
        return roots;
    }

  private:
    // One level of the walk: the children still to turn into view nodes and
    // the view's list they go into.
    struct Level {
        nb::list tree_children;
        nb::list view_children;
        Py_ssize_t next = 0;
    };

    // Events of a node before its children, children in order, depth-first:
    // the order a recursive walk would give.
    void walk(nb::list root_tree_children, nb::list root_view_children) {
        std::vector<Level> levels;
        levels.push_back({std::move(root_tree_children), std::move(root_view_children), 0});
        while (!levels.empty()) {
            Level &level = levels.back();
            if (level.next >= PyList_GET_SIZE(level.tree_children.ptr())) {
                levels.pop_back();
                continue;
            }
            nb::handle child = PyList_GET_ITEM(level.tree_children.ptr(), level.next++);
            if (!PyDict_Check(child.ptr())) {
                skipped_.note("a child that is not a map, under a node at level " +
                              std::to_string(levels.size()));
                continue;
            }
            // The root is level 1, so this child sits at levels.size() + 1.
            if ((long long) levels.size() + 1 > max_depth_) {
                cut_ = true;
                continue;
            }
            nb::list tree_children, view_children;
            level.view_children.append(
                view_node(nb::borrow<nb::dict>(child), tree_children, view_children));
            // `level` is not used past this point: push_back may move it.
            levels.push_back({std::move(tree_children), std::move(view_children), 0});
        }
    }

    // The view node with an empty "children" list, which is handed back in
    // `view_children` to be filled; the tree node's children are handed back
    // in `children` (left empty when absent or malformed).
    nb::dict view_node(const nb::dict &node, nb::list &children, const nb::list &view_children) {
        nb::object type = field(node, "type", nb::str(""));
        nb::object id = field(node, "id", nb::str(""));
        nb::object name = field(node, "name", nb::str(""));
        PyObject *tree_children = pyutil::lookup(node, "children");
        if (tree_children && PyList_Check(tree_children))
            children = nb::borrow<nb::list>(tree_children);
        else if (tree_children)
            skipped_.note("\"children\" of node " + quoted_for_log(id) + " is not a list");
        return make_message({{"id", id},
                             {"name", name},
                             {"type", type},
                             {"events", events_of(type, id)},
                             {"children", view_children}});
    }

    nb::list events_of(nb::handle type, nb::handle id) {
        nb::list events;
        PyObject *found = pyutil::lookup_hashable(definitions_, type);
        if (!found)
            return events;
        if (!PyList_Check(found)) {
            skipped_.note("the definitions of type " + quoted_for_log(type) + " are not a list");
            return events;
        }
        nb::list definitions = nb::borrow<nb::list>(found);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(definitions.ptr()); ++i) {
            nb::handle item = PyList_GET_ITEM(definitions.ptr(), i);
            if (!PyDict_Check(item.ptr())) {
                skipped_.note("a definition of type " + quoted_for_log(type) + " is not a map");
                continue;
            }
            nb::dict definition = nb::borrow<nb::dict>(item);
            nb::object event_name = field(definition, "eventName", nb::str(""));
            events.append(make_message(
                {{"name", event_name},
                 {"type", field(definition, "eventType", nb::str(""))},
                 {"arg_type", field(definition, "eventArgsType", nb::str(""))},
                 {"com_args", field(definition, "args", nb::list())},
                 {"is_com", nb::bool_(is_com_)},
                 {"python_function", python_function(id, event_name)}}));
        }
        return events;
    }

    // "module.function" of the registration under (object id, event name),
    // or "" when there is none or it lacks either name.
    nb::object python_function(nb::handle id, nb::handle event_name) {
        PyObject *registration = pyutil::lookup_hashable(registry_, nb::make_tuple(id, event_name));
        if (!registration || !PyDict_Check(registration))
            return nb::str("");
        nb::dict entry = nb::borrow<nb::dict>(registration);
        nb::object module_name = field(entry, "module_name", nb::str(""));
        nb::object function_name = field(entry, "function_name", nb::str(""));
        if (!pyutil::truth(module_name) || !pyutil::truth(function_name))
            return nb::str("");
        PyObject *joined = PyUnicode_FromFormat("%S.%S", module_name.ptr(), function_name.ptr());
        if (!joined)
            throw nb::python_error();
        return nb::steal(joined);
    }

    nb::dict definitions_;
    nb::dict registry_;
    bool is_com_;
    SkippedEntries &skipped_;
    long long max_depth_;
    bool cut_ = false;
};

// Builds one tree's view and reports what had to be left out of it.
nb::list merge(const nb::dict &tree, const nb::dict &definitions, const nb::dict &registry,
               bool is_com, const std::string &where) {
    SkippedEntries skipped{where};
    ViewBuilder builder(definitions, registry, is_com, skipped);
    nb::list roots = builder.build(tree);
    skipped.report();
    if (builder.was_cut())
        log().warning("Cut " + where + " at " + std::to_string(builder.max_depth()) +
                      " levels: the object tree is deeper; the deeper objects are not shown");
    return roots;
}

bool is_win32_platform(const nb::dict &connection_args) {
    PyObject *platform = pyutil::lookup(connection_args, "platform");
    return platform && PyUnicode_Check(platform) && pyutil::utf8(platform) == "win32";
}

}  // namespace

nb::list _merge_tree_with_events(ConnectionManager &, nb::object tree, nb::object definitions,
                                 nb::object registry, nb::object is_com) {
    const char *op = "_merge_tree_with_events";
    nb::dict root = pyutil::arg_dict(tree, op, "tree");
    nb::dict by_type = pyutil::arg_dict(definitions, op, "definitions");
    nb::dict registrations = pyutil::arg_dict(registry, op, "registry");
    return merge(root, by_type, registrations, pyutil::truth(is_com), "the event manager view");
}

Task<> _push_event_manager_state(ConnectionManager &mgr, nb::object workbook_id, nb::object websocket) {
    pyutil::arg_str(workbook_id, "_push_event_manager_state", "workbook_id");
    std::string workbook = log_text(workbook_id);

    // Built in one step, without waiting, so the view shows the stores at one moment.
    nb::dict registry =
        stored_workbook_map(mgr.registered_handlers, workbook_id, "handler registrations");
    nb::list view = merge(stored_workbook_map(mgr.workbook_tree, workbook_id, "object tree"),
                          stored_workbook_map(mgr.event_definitions, workbook_id, "event definitions"),
                          registry, false, "the event manager view of workbook " + workbook);
    if (is_win32_platform(stored_workbook_map(mgr.client_args, workbook_id, "connection arguments"))) {
        nb::list com_view = merge(
            stored_workbook_map(mgr.win32_workbook_tree, workbook_id, "COM object tree"),
            stored_workbook_map(mgr.win32_event_definitions, workbook_id, "COM event definitions"),
            stored_workbook_map(mgr.win32_registered_handlers, workbook_id,
                                "COM handler registrations"),
            true, "the COM event manager view of workbook " + workbook);
        for (nb::handle node : com_view)
            view.append(node);
    }
    nb::dict message = make_message({{"type", nb::str("event_manager_state")},
                                     {"workbook_id", workbook_id},
                                     {"view_model", view}});
    std::string handlers = std::to_string(PyDict_Size(registry.ptr())) + " handlers.";

    std::string failure;
    bool failed = false;
    try {
        if (!websocket.is_none()) {
            co_await mgr.peer_sends.send(websocket, message);
            if (log().enabled(pyutil::DEBUG))
                log().debug("Pushed merged event manager state to IDE websocket for: " + workbook +
                            ". " + handlers);
        } else {
            co_await mgr.broadcast(nb::str("ide"), message);
            if (log().enabled(pyutil::DEBUG))
                log().debug("Pushed merged event manager state to IDE for: " + workbook + ". " +
                            handlers);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = log_text(e.value());
        failed = true;
    }
    if (failed)
        log().error("Error pushing event manager state: " + failure);
}

void bind_event_view_methods(ManagerClass &cls) {
    cls.def("_merge_tree_with_events", &_merge_tree_with_events, pyutil::param("tree"),
            pyutil::param("definitions"), pyutil::param("registry"), pyutil::param("is_com"));
    cls.def("_push_event_manager_state",
            bridge::coroutine_function(&_push_event_manager_state, "_push_event_manager_state"),
            pyutil::param("workbook_id"), pyutil::param("websocket") = nb::none());
}

}  // namespace quastor
