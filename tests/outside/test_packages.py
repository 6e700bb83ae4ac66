"""The package module's handlers, driven through a recording stand-in of the broker's manager."""

import asyncio
import inspect

import pytest

from vexolt_master.business_layer import packages


class RecordingManager:
    def __init__(self):
        self.workbook_packages = {}
        self.workbook_installed_packages = {}
        self.workbook_python_paths = {}
        self.workbook_resolved_deps = {}
        self.package_errors = {}
        self.to_ide = []
        self.to_kernel = []

    async def broadcast(self, client_type, message):
        assert client_type == "ide"
        self.to_ide.append(message)

    async def send_message(self, client_type, client_id, message):
        assert client_type == "kernel"
        self.to_kernel.append((client_id, message))


class QuestionAnswers:
    """Package questions answered from fixed data (the real ones run pip)."""

    def __init__(self):
        self.asked = []

    async def available_versions(self, name):
        self.asked.append(("versions", name))
        if name == "unknown":
            raise LookupError("No matching distribution found for unknown")
        return ["2.0", "1.0"]

    def cached_versions(self, name):
        return ["1.0"]

    async def package_metadata(self, name, version=""):
        self.asked.append(("metadata", name, version))
        return {"name": name, "version": version or "2.0", "provides_extra": ["fast"], "summary": "s"}


@pytest.fixture
def manager(monkeypatch):
    recorder = RecordingManager()
    installs = []

    async def install(workbook_id):
        installs.append(workbook_id)
        # The workflow's outcome for the package install request below.
        for entry in recorder.workbook_packages.get(workbook_id, []):
            entry["status"] = "error" if entry["name"] == "broken" else "installed"
        if any(e["name"] == "broken" for e in recorder.workbook_packages.get(workbook_id, [])):
            recorder.package_errors[workbook_id] = {"broken": ["E1", "\n", "E2"]}

    recorder.installs = installs
    recorder.questions = QuestionAnswers()
    for name in ("manager", "package_manager", "install_workbook_packages"):
        monkeypatch.setattr(packages, name, None)
    packages.init_handlers(recorder, recorder.questions, install)
    return recorder


def run(handler, message):
    asyncio.run(handler("main_ide", message))


def names(manager, workbook_id="wb"):
    return [(e["name"], e["version"], e["status"]) for e in manager.workbook_packages[workbook_id]]


def test_add_update_remove_and_push_every_change(manager):
    run(packages.handle_add_workbook_package, {"workbook_id": "wb", "package": {"name": "numpy", "version": "1.26.0"}})
    run(packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "pandas", "version": "", "extras": ["excel"]})
    run(packages.handle_update_workbook_package, {"workbook_id": "wb", "package_name": "NumPy", "version": "2.0.0"})
    run(packages.handle_remove_workbook_package, {"workbook_id": "wb", "package_name": "pandas"})
    run(packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "NUMPY", "version": "2.1"})

    assert names(manager) == [("numpy", "2.1", "pending_update"), ("pandas", "", "to_remove")]
    assert manager.workbook_packages["wb"][1]["extras"] == ["excel"]
    assert len(manager.to_ide) == 5
    last = manager.to_ide[-1]
    assert list(last) == ["type", "workbook_id", "packages", "package_errors", "python_paths"]
    assert last["packages"] is manager.workbook_packages["wb"]


def test_reorder_is_in_place_and_keeps_unnamed_entries(manager):
    listed = [{"name": n, "version": "1", "status": "installed"} for n in ("a", "b", "c")]
    manager.workbook_packages["wb"] = listed
    run(packages.handle_reorder_workbook_packages, {"workbook_id": "wb", "order": ["c", "A", "zzz"]})
    assert [e["name"] for e in listed] == ["c", "a", "b"]
    assert manager.workbook_packages["wb"] is listed


def test_restore_puts_back_the_installed_list_as_a_copy(manager):
    manager.workbook_installed_packages["wb"] = [{"name": "a", "version": "1", "status": "installed"}]
    manager.workbook_packages["wb"] = []
    run(packages.handle_restore_workbook_packages, {"workbook_id": "wb"})
    assert names(manager) == [("a", "1", "installed")]
    assert manager.workbook_packages["wb"][0] is not manager.workbook_installed_packages["wb"][0]
    run(packages.handle_restore_workbook_packages,
        {"workbook_id": "wb", "packages": [{"name": "b", "version": "2.0", "status": "bogus"}]})
    assert names(manager) == [("b", "2.0", "pending")]


def test_status_lists_deps_and_paths_answer_every_ide(manager):
    manager.workbook_packages["wb"] = [{"name": "a", "version": "1", "status": "pending"}]
    manager.workbook_resolved_deps["wb"] = [{"name": "a"}]
    manager.workbook_python_paths["wb"] = ["/old"]
    run(packages.handle_update_package_status, {"workbook_id": "wb", "package_name": "a", "status": "installed"})
    run(packages.handle_get_workbook_packages, {"workbook_id": "wb", "request_id": "r1"})
    run(packages.handle_get_resolved_deps, {"workbook_id": "wb", "request_id": "r2"})
    run(packages.handle_update_python_paths, {"workbook_id": "wb", "python_paths": ["/new", ""]})
    status, listed, deps, paths = manager.to_ide
    assert names(manager) == [("a", "1", "installed")]
    assert listed["request_id"] == "r1" and "request_id" not in status
    assert deps == {"type": "resolved_deps_response", "workbook_id": "wb", "deps": [{"name": "a"}], "request_id": "r2"}
    assert manager.to_kernel == [("wb", {"type": "set_python_paths", "old_paths": ["/old"], "new_paths": ["/new"]})]
    assert paths["python_paths"] == ["/new"]


def test_install_runs_the_broker_workflow(manager):
    run(packages.handle_install_workbook_packages, {"workbook_id": "wb"})
    assert manager.installs == ["wb"]


@pytest.mark.parametrize(
    "name, status, error",
    [("fine", "installed", None), ("broken", "error", "E1\nE2")],
)
def test_package_install_request_adds_installs_and_reports(manager, name, status, error):
    run(packages.handle_package_install_request, {"workbook_id": "wb", "package_name": name, "version": "1.0",
                                                  "request_id": "r5"})
    assert manager.installs == ["wb"]
    first, last = manager.to_ide
    assert first == {"type": "package_install_progress", "workbook_id": "wb", "package_name": name,
                     "status": "installing", "request_id": "r5"}
    assert (last["status"], last.get("error")) == (status, error)


@pytest.mark.parametrize(
    "handler, message, problem",
    [
        (packages.handle_add_workbook_package, {"package": {"name": "x"}}, "A valid workbook_id is required"),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "package": {"version": "1"}}, "Invalid package name None"),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "--target=/", "version": "1"},
         "Invalid package name '--target=/'"),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "x", "version": "1 || true"},
         "Invalid version '1 || true' for package x"),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "x", "extras": "notalist"},
         "Invalid extras 'notalist' for package x"),
        (packages.handle_package_install_request, {"workbook_id": "wb", "name": "x", "version": "1", "extras": ["a b"]},
         "Invalid extra 'a b' for package x"),
        (packages.handle_remove_workbook_package, {"workbook_id": "wb", "package_name": "absent"},
         "Package absent is not in the package list of workbook wb"),
        (packages.handle_update_package_status, {"workbook_id": "wb", "package_name": "absent", "status": "x"},
         "Package absent is not in the package list"),
        (packages.handle_reorder_workbook_packages, {"workbook_id": "wb", "order": "a,b"}, "order must be a list"),
        (packages.handle_update_python_paths, {"workbook_id": "wb", "python_paths": [1]}, "python_paths must be a list"),
        (packages.handle_install_workbook_packages, {"workbook_id": 7}, "A valid workbook_id is required"),
        (packages.handle_restore_workbook_packages, {"workbook_id": "wb", "packages": [1]}, "Invalid package name None"),
    ],
)
def test_bad_requests_are_answered_and_change_nothing(manager, handler, message, problem, caplog):
    run(handler, message)
    assert manager.to_kernel == [] and manager.installs == []
    assert manager.workbook_packages.get("wb", []) == []
    (reply,) = manager.to_ide
    assert reply["type"] == "pip_output" and reply["output_type"] == "error"
    assert reply["message"].startswith(problem)
    assert any(r.levelname == "WARNING" for r in caplog.records)


@pytest.mark.parametrize(
    "handler, message, fields",
    [
        (packages.handle_get_package_versions_request, {"package_name": "numpy"},
         {"versions": ["2.0", "1.0"], "cached_versions": ["1.0"]}),
        (packages.handle_get_package_extras_request, {"package_name": "numpy", "version": "1.0"},
         {"version": "1.0", "extras": ["fast"]}),
        (packages.handle_get_package_info_request, {"package": {"name": "numpy"}},
         {"info": {"name": "numpy", "version": "2.0", "provides_extra": ["fast"], "summary": "s"}}),
    ],
)
def test_package_questions_answer_with_request_id(manager, handler, message, fields):
    run(handler, dict(message, request_id="r9"))
    (reply,) = manager.to_ide
    assert reply["type"] == handler.__name__[len("handle_"):].replace("_request", "_response")
    assert reply["package_name"] == "numpy" and reply["request_id"] == "r9"
    assert {key: reply[key] for key in fields} == fields


@pytest.mark.parametrize(
    "message, error",
    [
        ({"package_name": "unknown"}, "No matching distribution found for unknown"),
        ({"package_name": "bad name"}, "Invalid package name 'bad name'"),
        ({"package_name": "numpy", "version": "../1"}, "Invalid version '../1' for package numpy"),
    ],
)
def test_package_questions_answer_errors(manager, message, error):
    run(packages.handle_get_package_versions_request, message)
    (reply,) = manager.to_ide
    assert reply["type"] == "get_package_versions_response"
    assert reply["error"].startswith(error)
    assert all(asked[1] != "bad name" for asked in manager.questions.asked)


def test_package_manager_makes_no_folder_until_it_installs(tmp_path):
    manager = packages.PackageManager(base_dir=str(tmp_path / ".vexolt"), settings_manager="store")
    assert manager.package_cache == tmp_path / ".vexolt" / "packages"
    assert manager.settings_manager == "store"
    assert not (tmp_path / ".vexolt").exists()
    assert inspect.isasyncgen(manager.install_package_to_cache("numpy", "1.0", [], env={}))


@pytest.mark.parametrize(
    "name, version, extras, text",
    [
        ("../../etc", "1.0", [], "Invalid package name '../../etc'"),
        ("x", "", [], "Invalid version '' for package x"),
        ("x", "1.0", ["--pre"], "Invalid extra '--pre' for package x"),
    ],
)
def test_install_refuses_bad_requests_without_running_pip(tmp_path, name, version, extras, text):
    manager = packages.PackageManager(base_dir=str(tmp_path), settings_manager=None)

    async def consume():
        return [item async for item in manager.install_package_to_cache(name, version, extras)]

    (kind, content), = asyncio.run(consume())
    assert kind == "error" and content.startswith(text)
    assert not (tmp_path / "packages").exists()
