"""The package module's table handlers, driven through a recording stand-in of the broker's manager."""

import asyncio
import inspect

import pytest

from vexolt_master.business_layer import packages
from vexolt_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec


class RecordingManager:
    def __init__(self):
        self.workbook_packages = {}
        self.workbook_installed_packages = {}
        self.workbook_python_paths = {}
        self.workbook_resolved_deps = {}
        self.package_errors = {}
        self.to_ide = []
        self.to_kernel = []

    async def send_to_ide(self, message):
        self.to_ide.append(message)

    async def send_to_kernel(self, workbook_id, message):
        self.to_kernel.append((workbook_id, message))


@pytest.fixture
def manager(monkeypatch):
    recorder = RecordingManager()
    installs = []

    async def install(workbook_id):
        installs.append(workbook_id)

    recorder.installs = installs
    for name in ("manager", "package_manager", "install_workbook_packages"):
        monkeypatch.setattr(packages, name, None)
    packages.init_handlers(recorder, object(), install)
    return recorder


def run(handler, message):
    asyncio.run(handler("main_ide", message))


def names(manager, workbook_id="wb"):
    return [(e["name"], e["version"], e["status"]) for e in manager.workbook_packages[workbook_id]]


def test_add_update_remove_and_push_every_change(manager):
    run(packages.handle_add_workbook_package, {"workbook_id": "wb", "package": {"name": "numpy", "version": "1.26.0"}})
    run(packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "pandas", "version": "2.2.0", "extras": ["excel"]})
    run(packages.handle_update_workbook_package, {"workbook_id": "wb", "package_name": "NumPy", "version": "2.0.0"})
    run(packages.handle_remove_workbook_package, {"workbook_id": "wb", "package_name": "pandas"})

    assert names(manager) == [("numpy", "2.0.0", "pending_update"), ("pandas", "2.2.0", "to_remove")]
    assert manager.workbook_packages["wb"][1]["extras"] == ["excel"]
    assert len(manager.to_ide) == 4
    last = manager.to_ide[-1]
    assert last["type"] == "workbook_packages_update"
    assert last["workbook_id"] == "wb"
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
    assert manager.workbook_packages["wb"] is not manager.workbook_installed_packages["wb"]


def test_get_workbook_packages_and_resolved_deps_answer_with_request_id(manager):
    manager.workbook_packages["wb"] = [{"name": "a", "version": "1", "status": "installed"}]
    manager.workbook_resolved_deps["wb"] = [{"name": "a"}]
    run(packages.handle_get_workbook_packages, {"workbook_id": "wb", "request_id": "r1"})
    run(packages.handle_get_resolved_deps, {"workbook_id": "wb"})
    run(packages.handle_get_workbook_packages, {"workbook_id": "unknown"})
    first, deps, unknown = manager.to_ide
    assert first["request_id"] == "r1" and first["packages"] == manager.workbook_packages["wb"]
    assert deps == {"type": "resolved_deps_response", "workbook_id": "wb", "deps": [{"name": "a"}]}
    assert unknown["packages"] == [] and "request_id" not in unknown


def test_update_python_paths_tells_the_kernel_old_and_new(manager):
    manager.workbook_python_paths["wb"] = ["/old"]
    run(packages.handle_update_python_paths, {"workbook_id": "wb", "python_paths": ["/new"]})
    assert manager.to_kernel == [("wb", {"type": "set_python_paths", "old_paths": ["/old"], "new_paths": ["/new"]})]
    assert manager.workbook_python_paths["wb"] == ["/new"]


def test_install_runs_the_broker_workflow(manager):
    run(packages.handle_install_workbook_packages, {"workbook_id": "wb"})
    assert manager.installs == ["wb"]


@pytest.mark.parametrize(
    "handler, message",
    [
        (packages.handle_add_workbook_package, {"package": {"name": "x"}}),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "package": {"version": "1"}}),
        (packages.handle_add_workbook_package, {"workbook_id": "wb", "name": "x", "extras": "notalist"}),
        (packages.handle_remove_workbook_package, {"workbook_id": "wb", "package_name": "absent"}),
        (packages.handle_update_package_status, {"workbook_id": "wb", "package_name": "absent", "status": "x"}),
        (packages.handle_reorder_workbook_packages, {"workbook_id": "wb", "order": "a,b"}),
        (packages.handle_update_python_paths, {"workbook_id": "wb", "python_paths": [1]}),
        (packages.handle_install_workbook_packages, {"workbook_id": 7}),
        (packages.handle_restore_workbook_packages, {"workbook_id": "wb", "packages": [1]}),
    ],
)
def test_bad_requests_are_logged_and_change_nothing(manager, handler, message, caplog):
    run(handler, message)
    assert manager.to_ide == [] and manager.to_kernel == [] and manager.installs == []
    assert manager.workbook_packages.get("wb", []) == []
    assert any(r.levelname == "WARNING" for r in caplog.records)


@pytest.mark.parametrize(
    "handler, reply_type",
    [
        (packages.handle_get_package_versions_request, "get_package_versions_response"),
        (packages.handle_get_package_extras_request, "get_package_extras_response"),
        (packages.handle_get_package_info_request, "get_package_info_response"),
        (packages.handle_package_install_request, "package_install_progress"),
    ],
)
def test_pip_queries_answer_not_available(manager, handler, reply_type, caplog):
    run(handler, {"workbook_id": "wb", "package_name": "numpy", "request_id": "r9"})
    (reply,) = manager.to_ide
    assert reply["type"] == reply_type and reply["request_id"] == "r9"
    assert "not available" in reply["error"]
    assert "not available" in caplog.text


def test_package_manager_and_install_stream(tmp_path):
    manager = packages.PackageManager(base_dir=str(tmp_path / ".vexolt"), settings_manager="store")
    assert manager.package_cache == tmp_path / ".vexolt" / "packages"
    assert not (tmp_path / ".vexolt").exists()
    stream = manager.install_package_to_cache("numpy", "1.0", [], env={})
    assert inspect.isasyncgen(stream)

    async def consume():
        async for _ in stream:
            pass

    with pytest.raises(NotImplementedError):
        asyncio.run(consume())


def test_resolver_returns_the_requested_packages_as_direct():
    specs = [PackageSpec(name="a", version="1", extras=["x"]), PackageSpec(name="b", version="2", extras=[])]
    resolver = DependencyResolver(settings_manager=None, package_cache="/cache")
    result = asyncio.run(resolver.resolve(specs))
    assert result.success and not result.errors and not result.conflicts
    assert [(p.spec.name, p.is_direct, p.source, p.spec.from_dist) for p in result.packages] == [
        ("a", True, ["a"], False),
        ("b", True, ["b"], False),
    ]
    bad = asyncio.run(DependencyResolver().resolve([PackageSpec(name="")]))
    assert not bad.success and len(bad.errors) == 1
