"""Real installations: pip resolves and installs distributions made by the tests, offline.

The broker's `package_manager` is replaced by a real PackageManager rooted in
the test's folder (never the user's ~/.vexolt), whose settings point pip at a
folder of made distributions with no index.  pip runs are slow, so there are
few of them; each test checks a whole run.
"""

from __future__ import annotations

import asyncio
import importlib.metadata
import os
from pathlib import Path

import psutil
import pytest

from support.package_factory import pip_works
from support.waiting import wait_until_blocking
from vexolt_master.business_layer.dependency_resolver import DependencyResolver, PackageSpec

CHECK = "\u2713"
WAIT = 60.0
PIP_RUN_TIMEOUT = 300.0


pytestmark = pytest.mark.skipif(not pip_works(), reason="pip is not available to this interpreter")


def entry(name, version, status="pending", **more):
    found = {"name": name, "version": version, "status": status}
    found.update(more)
    return found


def test_mixed_run_installs_dependencies_extras_and_skips_present_packages(
        peers, tables, install, package_manager, tmp_path):
    pytest_version = importlib.metadata.version("pytest")
    iniconfig_version = importlib.metadata.version("iniconfig")
    tables.set("workbook_packages", [entry("vxalpha", "1.0", extras=["fast"]), entry("pytest", pytest_version)])
    install(PIP_RUN_TIMEOUT)

    cache = tmp_path / "home" / "packages"
    paths = [str(cache / name / version) for name, version in (("vxgamma", "2.0"), ("vxbeta", "1.0"), ("vxalpha", "1.0"))]
    assert peers.messages("kernel", "set_package_paths") == [{"type": "set_package_paths", "old_paths": [], "new_paths": paths}]
    for path, module in zip(paths, ("vxgamma", "vxbeta", "vxalpha")):
        assert (Path(path) / module / "__init__.py").is_file()
    assert [p.name for p in cache.iterdir()] and not [p for p in cache.iterdir() if p.name.startswith(".install-")]

    lines = peers.progress()
    assert ("success", CHECK + " pytest==%s (from current environment)" % pytest_version) in lines
    assert ("success", CHECK + " iniconfig==%s (from current environment)" % iniconfig_version) in lines
    assert ("stdout", "Processing vxalpha[fast]==1.0...") in lines
    assert ("success", "Installed vxalpha[fast]==1.0 to " + paths[2]) in lines
    assert tables.get("workbook_packages") == [
        entry("vxalpha", "1.0", "installed", extras=["fast"]), entry("pytest", pytest_version, "installed")]
    deps = {dep["name"]: dep for dep in tables.get("workbook_resolved_deps")}
    assert deps["vxbeta"]["source"] == ["vxalpha"] and not deps["vxbeta"]["is_direct"]
    assert deps["iniconfig"]["source"] == ["vxalpha", "pytest"] and deps["iniconfig"]["from_dist"]
    assert deps["vxalpha"]["extras"] == ["fast"] and deps["vxalpha"]["is_direct"]
    assert tables.get("package_errors") == {}

    # A second run finds everything in the cache and hands the kernel the same paths.
    peers.log.clear()
    install(PIP_RUN_TIMEOUT)
    cached = [text for kind, text in peers.progress() if kind == "cached"]
    assert cached == ["Using cached %s from %s" % (what, path) for what, path in
                      zip(("vxgamma==2.0", "vxbeta==1.0", "vxalpha[fast]==1.0"), paths)]
    assert peers.messages("kernel") == [
        {"type": "unload_and_clear_paths", "paths": paths},
        {"type": "set_package_paths", "old_paths": paths, "new_paths": paths},
    ]


def test_retry_builds_with_the_first_pass_paths_and_a_broken_package_fails(
        peers, tables, install, package_manager, tmp_path):
    tables.set("workbook_packages", [entry("vxneeds", "1.0"), entry("vxbroken", "1.0")])
    install(PIP_RUN_TIMEOUT)

    cache = tmp_path / "home" / "packages"
    base, needs = str(cache / "vxbase" / "1.0"), str(cache / "vxneeds" / "1.0")
    lines = peers.progress()
    assert ("success", "Installed vxbase==1.0 to " + base) in lines
    first_failure = [text for kind, text in lines if kind == "error" and text.startswith("vxneeds==1.0: ")]
    assert len(first_failure) == 1
    assert any(kind == "stderr" and "No module named 'vxbase'" in text for kind, text in lines)
    assert lines.count((None, "Retrying 2 failed package(s) with enhanced environment...")) == 1
    assert lines.count((None, "Retrying 1 failed package(s) with enhanced environment...")) == 1
    assert ("success", "Retry succeeded: vxneeds==1.0 to " + needs) in lines
    report = lines[lines.index(("error", "1 package(s) failed to install after retries:")):]
    assert report[1][0] == "error" and report[1][1].startswith("  - vxbroken==1.0: Could not install vxbroken==1.0")

    assert tables.get("workbook_packages") == [entry("vxneeds", "1.0", "installed"), entry("vxbroken", "1.0", "error")]
    errors = tables.get("package_errors")
    assert list(errors) == ["vxbroken"]
    assert any("vxbroken cannot be built" in line for line in errors["vxbroken"])
    assert peers.messages("kernel", "set_package_paths")[0]["new_paths"] == [base, needs]
    assert (Path(needs) / "vxneeds" / "__init__.py").is_file()
    assert not (cache / "vxbroken").exists()
    assert peers.messages("ide", "package_installation_complete")[0]["message"] == (
        CHECK + " Installation complete. 1 package(s) installed.")


def _stopped(pid: int) -> bool:
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def test_cancelling_a_run_mid_install_stops_pip_and_its_build(
        peers, tables, package_manager, broker, tmp_path, monkeypatch):
    pid_file = tmp_path / "build.pid"
    monkeypatch.setenv("VXSLOW_PID_FILE", str(pid_file))
    tables.set("workbook_packages", [entry("vxslow", "1.0")])

    async def begin():
        return asyncio.ensure_future(broker.quastor.handle_workbook_packages_install(peers.workbook_id))

    task = broker.run(begin())
    try:
        wait_until_blocking(lambda: pid_file.exists() and pid_file.read_text().strip(), "the build to start", PIP_RUN_TIMEOUT)
        build = psutil.Process(int(pid_file.read_text()))
        # The build and every process between it and the broker (pip, its build runner).
        family = [build.pid]
        for parent in build.parents():
            if parent.pid == os.getpid():
                break
            family.append(parent.pid)
        else:
            family = []
    finally:
        broker.call(task.cancel)

    async def outcome():
        try:
            await task
        except asyncio.CancelledError:
            return "cancelled"
        return "finished"

    assert broker.run(outcome(), WAIT) == "cancelled"
    assert family, "the build process was not started by the broker"
    wait_until_blocking(lambda: all(_stopped(pid) for pid in family), "pip and its build to stop", WAIT)
    cache = tmp_path / "home" / "packages"
    assert not (cache / "vxslow").exists()
    assert not [p for p in cache.iterdir() if p.name.startswith(".install-")]
    assert tables.get("workbook_installed_packages") == [entry("vxslow", "1.0", "installing")]


def test_invalid_entry_is_refused_and_the_rest_of_the_list_installs(peers, tables, install, package_manager, tmp_path):
    # The bundled resolver refuses a whole request that holds a bad entry; the
    # workflow hands it only the valid ones.
    tables.set("workbook_packages", [entry("vxbeta", "1.0"), entry("vxgamma", "1.0 --pre")])
    install(PIP_RUN_TIMEOUT)
    reason = "Invalid version '1.0 --pre' for package vxgamma: an exact version such as 1.2.3 is required"
    assert tables.get("workbook_packages") == [entry("vxbeta", "1.0", "installed"), entry("vxgamma", "1.0 --pre", "error")]
    assert tables.get("package_errors") == {"vxgamma": [reason]}
    path = str(tmp_path / "home" / "packages" / "vxbeta" / "1.0")
    assert peers.messages("kernel", "set_package_paths") == [{"type": "set_package_paths", "old_paths": [], "new_paths": [path]}]
    assert not (tmp_path / "home" / "packages" / "vxgamma").exists()


def test_resolver_reports_a_version_conflict_with_the_environment(package_manager):
    present = importlib.metadata.version("iniconfig")
    resolver = DependencyResolver(settings_manager=package_manager.settings_manager,
                                  package_cache=package_manager.package_cache)
    result = asyncio.run(resolver.resolve([PackageSpec(name="iniconfig", version="0.0.1", extras=[])]))
    assert result.success
    assert [(p.spec.name, p.spec.version, p.spec.from_dist, p.is_direct) for p in result.packages] == [
        ("iniconfig", "0.0.1", False, True)]
    assert [str(c) for c in result.conflicts] == [
        "iniconfig==0.0.1 (needed by iniconfig) differs from iniconfig %s in the current environment" % present]


@pytest.mark.parametrize(
    "spec, text",
    [
        (PackageSpec(name="--index-url=http://x", version="1.0"), "Invalid package name '--index-url=http://x'"),
        (PackageSpec(name="ok", version="1.0 ; os_name"), "Invalid version '1.0 ; os_name' for package ok"),
        (PackageSpec(name="ok", version="1.0", extras=["x]"]), "Invalid extra 'x]' for package ok"),
    ],
)
def test_resolver_refuses_bad_requests_before_running_pip(spec, text, monkeypatch):
    from vexolt_master.business_layer.package_services import resolution

    async def no_pip(*args, **kwargs):
        raise AssertionError("pip must not run for a bad request")

    monkeypatch.setattr(resolution, "run_pip", no_pip)
    result = asyncio.run(DependencyResolver().resolve([PackageSpec(name="fine", version="1.0"), spec]))
    assert not result.success
    assert [error.startswith(text) for error in result.errors] == [True]
