"""A small workbook as its add-in holds it, and what the broker files from it."""

from __future__ import annotations

CALC = "def double(x):\n    return 2 * x\n\ndef on_change(args):\n    return None\n"
MODULES = {"calc": CALC, "empty": ""}

FUNCTIONS = [
    {"module": "calc", "function": "double", "excel_name": "DOUBLE"},
    {"module_name": "calc", "function_name": "double", "excel_name": "", "dimension": "Array"},
    "not a map",
]
PUBLISHED = [{"module_name": "calc", "function_name": "double", "excel_name": "DOUBLE",
              "dimension": "Scalar", "streaming": False}]

PACKAGES = [{"name": "numpy", "version": "1.26", "status": "installed"}, {"name": "six", "version": ""}]
PACKAGES_FILED = [{"name": "numpy", "version": "1.26", "status": "pending"},
                  {"name": "six", "version": "", "status": "pending"}]
PYTHON_PATHS = ["/opt/lib", {"path": "/opt/other"}, ""]
PATHS_FILED = ["/opt/lib", "/opt/other"]

HANDLER = {"module_name": "calc", "function_name": "on_change"}
EVENTS = {
    "events_registered": {"Sheet1": {"ObjectType": "Worksheet", "events": {"onChanged": dict(HANDLER)}}},
    "com_events_registered": {"Range1": {"ObjectType": "Range", "events": {"Change": dict(HANDLER)}}},
    "events_definition": {"Worksheet": [{"eventType": "onChanged", "eventName": "onChanged",
                                         "eventArgsType": "WorksheetChangedEventArgs", "args": []}]},
    "events_tree": {"type": "Workbook", "id": "book", "name": "Book",
                    "children": [{"type": "Worksheet", "id": "Sheet1", "name": "Sheet1", "children": []}]},
}
REGISTERED_FILED = {("Sheet1", "onChanged"): {**HANDLER, "object_type": "Worksheet"}}
COM_REGISTERED_FILED = {("Range1", "Change"): {**HANDLER, "object_type": "Range"}}


def addin_state():
    return {"modules": MODULES, "functions": FUNCTIONS, "packages": PACKAGES,
            "python_paths": PYTHON_PATHS, "events": EVENTS}
