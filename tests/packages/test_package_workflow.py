"""The installation workflow's messages, statuses and tables, with scripted package services.

The broker's module values `package_manager` and `DependencyResolver` are
replaced by scripted stand-ins, so each test fixes exactly what the resolver
and the installer answer and checks every message of the run, in order and
with its keys in order.
"""

from __future__ import annotations

import asyncio
import os

import pytest

from vexolt_master.business_layer.dependency_resolver import ResolutionResult

from .scripted_services import BLOCK, ScriptedPackageManager, ScriptedResolver, resolved, success

CHECK = "\u2713"
WAIT = 30.0


@pytest.fixture
def services(broker, monkeypatch):
    """Installs scripted services in the broker module: services(result, scripts) -> (manager, resolver)."""

    def install(result, scripts=None):
        package_manager = ScriptedPackageManager(scripts)
        resolver = ScriptedResolver.scripted(result)
        monkeypatch.setattr(broker.quastor, "package_manager", package_manager)
        monkeypatch.setattr(broker.quastor, "DependencyResolver", resolver)
        return package_manager, resolver

    return install


def items(log):
    """(peer, [(key, value), ...]) of every message: equality that also checks key order."""
    return [(peer, list(message.items())) for peer, message in log]


def entry(name, version="1.0", status="pending", **more):
    found = {"name": name, "version": version, "status": status}
    found.update(more)
    return found


def progress(wb, output_type, text):
    return ("ide", {"type": "pip_output", "workbook_id": wb, "output_type": output_type, "message": text})


def list_update(wb, packages, errors=None):
    message = {"type": "workbook_packages_update", "workbook_id": wb, "packages": packages}
    if errors is not None:
        message["package_errors"] = errors
    return ("ide", message)


def statuses(packages):
    return [(p["name"], p["status"]) for p in packages]


# ---------------------------------------------------------------- short runs


@pytest.mark.parametrize("packages", [None, []])
def test_nothing_to_install_sends_nothing_and_stores_an_empty_copy(peers, tables, install, services, packages):
    _, resolver = services(success([]))
    if packages is not None:
        tables.set("workbook_packages", packages)
    install()
    assert peers.log == []
    assert resolver.made == []
    assert tables.get("workbook_installed_packages") == []


def test_everything_removed_unloads_old_paths_and_reports_completion(peers, tables, install, services):
    _, resolver = services(success([]))
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("a", status="to_remove"), entry("b", status="to_remove")])
    tables.set("workbook_package_paths", ["/cache/a/1.0"])
    tables.set("package_errors", {"a": ["old"]})
    install()
    assert items(peers.log) == items([
        ("kernel", {"type": "unload_and_clear_paths", "paths": ["/cache/a/1.0"]}),
        list_update(wb, [], {}),
        ("addin", {"type": "save_workbook_packages", "packages": []}),
        ("ide", {"type": "package_installation_complete", "workbook_id": wb,
                 "message": CHECK + " All packages removed. No packages to install."}),
    ])
    assert resolver.made == []
    assert tables.get("workbook_package_paths") == []
    assert tables.get("workbook_packages") == [] and tables.get("workbook_installed_packages") == []
    assert tables.get("package_errors") == {}


class ResolverError:
    """A resolver's error that is an object with a text form, not a text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("as_given", [str, ResolverError], ids=["texts", "objects"])
def test_resolution_failure_marks_every_entry_error(peers, tables, install, services, as_given):
    texts = ["No matching distribution for nope==9", "second"]
    failure = ResolutionResult(success=False, errors=[as_given(text) for text in texts])
    _, resolver = services(failure)
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("nope", "9"), entry("other", "1.0", extras=["x"])])
    tables.set("workbook_resolved_deps", ["previous"])
    install()
    assert items(peers.log) == items([
        list_update(wb, [entry("nope", "9", "resolving"), entry("other", "1.0", "resolving", extras=["x"])], {}),
        progress(wb, "stdout", "Resolving dependencies for 2 package(s)..."),
        list_update(wb, [entry("nope", "9", "error"), entry("other", "1.0", "error", extras=["x"])]),
        ("ide", {"type": "pip_output", "output_type": "error", "workbook_id": wb,
                 "message": "No matching distribution for nope==9"}),
        ("ide", {"type": "pip_output", "output_type": "error", "workbook_id": wb, "message": "second"}),
    ])
    assert [(s.name, s.version, s.extras) for s in resolver.requested[0]] == [("nope", "9", []), ("other", "1.0", ["x"])]
    assert tables.get("workbook_resolved_deps") == ["previous"]
    assert statuses(tables.get("workbook_installed_packages")) == [("nope", "error"), ("other", "error")]


# ---------------------------------------------------------------- a whole run


def test_mixed_run_reports_every_step_in_order(peers, tables, install, services):
    result = success(
        [
            resolved("dep", "3.0", source=["Alpha"]),
            resolved("envdep", "1.1", extras=None, source=["present"], from_dist=True),
            resolved("present", "2.0", direct=True, from_dist=True),
            resolved("alpha", "1.0", extras=["y", "x"], direct=True, source=["Alpha"]),
        ],
        conflicts=["dep 3.0 differs from dep 2.9 in the current environment"],
    )
    package_manager, resolver = services(result, {
        "dep": [[("stdout", "Collecting dep"), ("stderr", "a warning"), ("path", "/c/dep/3.0"), ("success", "ok"),
                 ("other", "ignored")]],
        "alpha": [[("cached", "/c/alpha/1.0"), ("success", "ok")]],
    })
    wb = peers.workbook_id
    tables.set("workbook_packages", [
        entry("Alpha", "1.0", extras=["y", "x"]), entry("present", "2.0", "pending_update"), entry("gone", status="to_remove"),
    ])
    tables.set("workbook_package_paths", ["/old/p"])
    install()

    def alpha(status):
        return entry("Alpha", "1.0", status, extras=["y", "x"])

    def present(status):
        return entry("present", "2.0", status)

    final = [alpha("installed"), present("installed")]
    assert items(peers.log) == items([
        ("kernel", {"type": "unload_and_clear_paths", "paths": ["/old/p"]}),
        list_update(wb, [alpha("pending"), present("pending_update")], {}),
        list_update(wb, [alpha("resolving"), present("resolving")], {}),
        progress(wb, "stdout", "Resolving dependencies for 2 package(s)..."),
        progress(wb, "success", "Resolved 4 package(s) including dependencies"),
        progress(wb, "warning", "WARNING: Version conflict: dep 3.0 differs from dep 2.9 in the current environment"),
        progress(wb, "stdout", "Processing dep==3.0..."),
        progress(wb, "stdout", "Collecting dep"),
        progress(wb, "stderr", "a warning"),
        progress(wb, "success", "Installed dep==3.0 to /c/dep/3.0"),
        progress(wb, "success", CHECK + " envdep==1.1 (from current environment)"),
        progress(wb, "success", CHECK + " present==2.0 (from current environment)"),
        list_update(wb, [alpha("resolving"), present("installed")], {}),
        list_update(wb, [alpha("installing"), present("installed")], {}),
        progress(wb, "stdout", "Processing alpha[y,x]==1.0..."),
        progress(wb, "cached", "Using cached alpha[y,x]==1.0 from /c/alpha/1.0"),
        list_update(wb, final, {}),
        ("kernel", {"type": "set_package_paths", "old_paths": ["/old/p"], "new_paths": ["/c/dep/3.0", "/c/alpha/1.0"]}),
        ("ide", {"type": "package_paths_updated", "workbook_id": wb, "paths": ["/c/dep/3.0", "/c/alpha/1.0"],
                 "old_paths": ["/old/p"]}),
        ("addin", {"type": "save_workbook_packages", "packages": final}),
        ("ide", {"type": "package_installation_complete", "workbook_id": wb,
                 "message": CHECK + " Installation complete. 2 package(s) installed."}),
    ])
    assert resolver.made == [{"settings_manager": "the settings store", "package_cache": "/the/cache"}]
    assert [call[:3] for call in package_manager.calls] == [("dep", "3.0", []), ("alpha", "1.0", ["y", "x"])]
    assert package_manager.calls[0][3] is None  # the first pass uses the broker's own environment
    deps = tables.get("workbook_resolved_deps")
    assert [list(dep.items()) for dep in deps][0] == [
        ("name", "dep"), ("version", "3.0"), ("extras", []), ("is_direct", False), ("from_dist", False),
        ("source", ["Alpha"]), ("is_error", False),
    ]
    assert [(d["name"], d["extras"], d["from_dist"]) for d in deps[1:]] == [
        ("envdep", None, True), ("present", [], True), ("alpha", ["y", "x"], False)]
    assert tables.get("package_stderr") == {"dep==3.0": ["a warning"], "alpha==1.0[x,y]": []}
    assert tables.get("workbook_package_paths") == ["/c/dep/3.0", "/c/alpha/1.0"]
    assert tables.get("package_errors") == {}
    assert tables.get("workbook_installed_packages") == final


def test_only_present_packages_send_no_paths_but_complete(peers, tables, install, services):
    services(success([resolved("p", "1.0", direct=True, from_dist=True)]))
    tables.set("workbook_packages", [entry("p")])
    install()
    kinds = [(peer, m["type"]) for peer, m in peers.log]
    assert ("kernel", "set_package_paths") not in kinds and ("ide", "package_paths_updated") not in kinds
    assert kinds[-2:] == [("addin", "save_workbook_packages"), ("ide", "package_installation_complete")]
    assert tables.get("workbook_package_paths") == []


# ---------------------------------------------------------------- retries and failures


def test_retry_succeeds_with_the_paths_of_the_first_pass(peers, tables, install, services, monkeypatch):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    first_try = [("stderr", "ModuleNotFoundError: No module named 'base'"), ("error", "build failed")]

    def needs_base(env):
        if env and "/c/base" in env.get("PYTHONPATH", "").split(os.pathsep):
            return [("stderr", "later line"), ("path", "/c/app"), ("success", "/c/app")]
        return first_try

    package_manager, _ = services(
        success([resolved("base", "1.0", source=["app"]), resolved("app", "2.0", direct=True)]),
        {"base": [[("path", "/c/base"), ("success", "")]], "app": [first_try, needs_base]},
    )
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("app", "2.0")])
    install()

    lines = peers.progress()
    assert lines[lines.index(("error", "app==2.0: build failed")) + 1:] == [
        (None, "Retrying 1 failed package(s) with enhanced environment..."),
        ("success", "Retry succeeded: app==2.0 to /c/app"),
    ]
    retry_line = [m for m in peers.messages("ide", "pip_output") if "output_type" not in m]
    assert [list(m) for m in retry_line] == [["type", "workbook_id", "message"]]
    assert package_manager.attempts("app")[1][3]["PYTHONPATH"] == "/c/base"
    assert tables.get("workbook_packages") == [entry("app", "2.0", "installed")]
    assert tables.get("package_errors") == {}
    assert tables.get("package_stderr") == {"base==1.0": []}
    assert peers.messages("kernel", "set_package_paths")[0]["new_paths"] == ["/c/base", "/c/app"]
    assert peers.messages("ide", "package_installation_complete")[0]["message"].endswith(" 1 package(s) installed.")


def test_lasting_failures_are_reported_and_filed_under_direct_packages(peers, tables, install, services):
    never = [("stderr", "E1"), ("stderr", "E2"), ("error", "exit 1")]
    fixed_late = [[("error", "first")], [("path", "/c/late"), ("success", "")]]
    package_manager, _ = services(
        success([
            resolved("dep", "1.0", source=["app", "tool"]),
            resolved("late", "1.0", direct=True),
            resolved("app", "1.0", direct=True),
            resolved("tool", "1.0", direct=True),
        ]),
        {"dep": [never], "late": fixed_late, "app": [[("error", "no wheel")]], "tool": [[("path", "/c/tool")]]},
    )
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("late"), entry("app"), entry("tool")])
    install()

    # Cycle 1 fixes "late", cycle 2 fixes nothing and is the last.
    assert [len(package_manager.attempts(n)) for n in ("dep", "late", "app", "tool")] == [3, 2, 3, 1]
    lines = peers.progress()
    report = lines[lines.index(("error", "2 package(s) failed to install after retries:")):]
    assert report[:3] == [
        ("error", "2 package(s) failed to install after retries:"),
        ("error", "  - dep==1.0: exit 1"),
        ("error", "  - app==1.0: no wheel"),
    ]
    assert tables.get("package_errors") == {
        "app": ["Dependency 'dep':\nexit 1", "E1", "E2", "\n", "no wheel"],
        "tool": ["Dependency 'dep':\nexit 1", "E1", "E2"],
    }
    assert statuses(tables.get("workbook_packages")) == [
        ("late", "installed"), ("app", "error"), ("tool", "installed_with_errors")]
    deps = {d["name"]: d["is_error"] for d in tables.get("workbook_resolved_deps")}
    assert deps == {"dep": True, "late": False, "app": True, "tool": False}
    assert peers.messages("ide", "package_installation_complete")[0]["message"].endswith(" 2 package(s) installed.")


@pytest.mark.parametrize(
    "existing, expected",
    [
        (None, None),                       # no PYTHONPATH at all, not an empty one
        ("", None),
        ("/keep", "/keep"),
        (os.pathsep + "/keep" + os.pathsep * 2, "/keep"),
    ],
)
def test_retry_search_path_never_has_empty_elements(peers, tables, install, services, monkeypatch, existing, expected):
    if existing is None:
        monkeypatch.delenv("PYTHONPATH", raising=False)
    else:
        monkeypatch.setenv("PYTHONPATH", existing)
    package_manager, _ = services(
        success([resolved("a", "1.0", direct=True), resolved("b", "1.0", direct=True)]),
        {"a": [[("error", "no")], [("path", "/c/a")]], "b": [[("error", "no")]]},
    )
    tables.set("workbook_packages", [entry("a"), entry("b")])
    install()
    env_a, env_b = package_manager.attempts("a")[1][3], package_manager.attempts("b")[1][3]
    assert env_a.get("PYTHONPATH") == expected
    # After "a" succeeded, the next retry of the same cycle finds it first.
    assert env_b["PYTHONPATH"] == os.pathsep.join(p for p in ["/c/a", expected] if p)


def test_stream_without_path_or_error_counts_as_failed(peers, tables, install, services):
    services(success([resolved("mute", "1.0", direct=True)]), {"mute": [[("stdout", "nothing useful")]]})
    tables.set("workbook_packages", [entry("mute")])
    install()
    text = "No install path was reported for mute==1.0"
    assert ("error", "mute==1.0: " + text) in peers.progress()
    assert tables.get("workbook_packages") == [entry("mute", status="error")]
    assert tables.get("package_errors") == {"mute": [text]}
    assert peers.messages("ide", "package_installation_complete")[0]["message"].endswith(" 0 package(s) installed.")


def test_final_statuses_match_error_names_ignoring_case(peers, tables, install, services):
    services(
        success([resolved("dep", "1.0", source=["foo"]), resolved("foo", "1.0", direct=True)]),
        {"dep": [[("error", "broken")]]},
    )
    tables.set("workbook_packages", [entry("Foo")])
    install()
    assert tables.get("package_errors") == {"foo": ["Dependency 'dep':\nbroken"]}
    assert tables.get("workbook_packages") == [entry("Foo", status="installed_with_errors")]


NAME_RULE = "use letters, digits, '.', '_' and '-', starting and ending with a letter or digit"
INVALID_ENTRIES = [
    (entry("--index-url=http://127.0.0.1:9/simple", "1.0"), "--index-url=http://127.0.0.1:9/simple",
     "Invalid package name '--index-url=http://127.0.0.1:9/simple': " + NAME_RULE),
    (entry("../up", "1.0"), "../up", "Invalid package name '../up': " + NAME_RULE),
    (entry(None, "1.0"), "None", "Invalid package name None: " + NAME_RULE),
    (entry("bad", "1.0 --pre"), "bad",
     "Invalid version '1.0 --pre' for package bad: an exact version such as 1.2.3 is required"),
    (entry("bad", "-1"), "bad", "Invalid version '-1' for package bad: an exact version such as 1.2.3 is required"),
    (entry("bad", "1.0", extras=["fast", "--user"]), "bad", "Invalid extra '--user' for package bad: " + NAME_RULE),
    (entry("bad", "1.0", extras="--user"), "bad",
     "Invalid extras '--user' for package bad: a list of extra names is required"),
]


@pytest.mark.parametrize("invalid, key, reason", INVALID_ENTRIES)
def test_invalid_entries_reach_no_package_service_and_the_valid_ones_go_on(
        peers, tables, install, services, invalid, key, reason):
    package_manager, resolver = services(success([resolved("good", "1.0", direct=True)]))
    tables.set("workbook_packages", [entry("good"), invalid])
    install()
    assert [(s.name, s.version, s.extras) for specs in resolver.requested for s in specs] == [("good", "1.0", [])]
    assert [call[:3] for call in package_manager.calls] == [("good", "1.0", [])]
    assert statuses(tables.get("workbook_packages")) == [("good", "installed"), (invalid["name"], "error")]
    assert tables.get("package_errors") == {key: [reason]}
    assert ("error", reason) in peers.progress()
    assert peers.messages("ide", "package_installation_complete")[0]["message"].endswith(" 1 package(s) installed.")


def test_a_list_of_invalid_entries_only_is_settled_without_resolving(peers, tables, install, services):
    package_manager, resolver = services(success([]))
    wb = peers.workbook_id
    reason = "Invalid version '-1' for package bad: an exact version such as 1.2.3 is required"
    tables.set("workbook_packages", [entry("bad", "-1")])
    tables.set("workbook_resolved_deps", ["previous"])
    install()
    assert resolver.made == [] and package_manager.calls == []
    failed = [entry("bad", "-1", "error")]
    assert items(peers.log) == items([
        list_update(wb, failed, {"bad": [reason]}),
        progress(wb, "error", reason),
        list_update(wb, failed, {"bad": [reason]}),
        ("addin", {"type": "save_workbook_packages", "packages": failed}),
        ("ide", {"type": "package_installation_complete", "workbook_id": wb,
                 "message": CHECK + " Installation complete. 0 package(s) installed."}),
    ])
    assert tables.get("workbook_resolved_deps") == []


def test_refusal_reasons_survive_the_final_failure_report(peers, tables, install, services):
    services(success([resolved("broken", "1.0", direct=True)]), {"broken": [[("error", "no wheel")]]})
    tables.set("workbook_packages", [entry("broken"), entry("../up")])
    install()
    assert tables.get("package_errors") == {"../up": ["Invalid package name '../up': " + NAME_RULE],
                                            "broken": ["no wheel"]}
    assert statuses(tables.get("workbook_packages")) == [("broken", "error"), ("../up", "error")]


@pytest.mark.parametrize(
    "name, version, extras, text",
    [
        ("--target=/etc", "1.0", [], "Invalid package name '--target=/etc'"),
        ("ok", "1.0; rm -rf /", [], "Invalid version '1.0; rm -rf /' for package ok"),
        ("ok", "", [], "Invalid version '' for package ok"),
        ("ok", "1.0", ["-e"], "Invalid extra '-e' for package ok"),
    ],
)
def test_invalid_packages_from_the_resolver_never_reach_the_installer(
        peers, tables, install, services, name, version, extras, text):
    # A host's resolver may hand back dependencies (or versions) that no entry named.
    package_manager, _ = services(
        success([resolved(name, version, extras=extras, source=["app"]), resolved("app", "1.0", direct=True)]))
    tables.set("workbook_packages", [entry("app")])
    install()
    assert [call[0] for call in package_manager.calls] == ["app"]
    assert tables.get("workbook_packages") == [entry("app", status="installed_with_errors")]
    (error,) = tables.get("package_errors")["app"]
    assert error.startswith("Dependency '%s':\n%s" % (name, text))
    assert any(t == "error" and m.startswith("  - ") and text in m for t, m in peers.progress())


# ---------------------------------------------------------------- the failure handler


def test_failure_handler_reports_and_changes_no_status(peers, tables, install, services):
    services(RuntimeError("resolver crashed"))
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("a")])
    install()
    assert items(peers.log[-2:]) == items([
        list_update(wb, [entry("a", status="resolving")]),
        ("ide", {"type": "pip_output", "output_type": "error", "workbook_id": wb,
                 "message": "Installation failed: resolver crashed"}),
    ])
    assert [peer for peer, _ in peers.log].count("ide") == len(peers.log)
    assert tables.get("workbook_installed_packages") == [entry("a", status="resolving")]


def test_failure_handler_without_a_list_sends_nothing(peers, tables, install, services, broker):
    class Vanishing(ScriptedResolver):
        async def resolve(self, specs):
            broker.manager.workbook_packages.pop(peers.workbook_id)
            raise KeyError("gone")

    services(success([]))
    broker.quastor.DependencyResolver = Vanishing  # restored by the services fixture's monkeypatch
    tables.set("workbook_packages", [entry("a")])
    install()
    assert [m["type"] for m in peers.messages()] == ["workbook_packages_update", "pip_output"]
    assert tables.get("workbook_installed_packages") == []


def test_failed_run_still_gives_the_kernel_the_installed_paths(peers, tables, install, services):
    # A resolved spec whose extras are not a list ends the run after "a" was installed.
    broken = resolved("b", "1.0", direct=True)
    broken.spec.extras = ("x",)
    services(success([resolved("a", "1.0", direct=True), broken]))
    wb = peers.workbook_id
    tables.set("workbook_packages", [entry("a"), entry("b")])
    tables.set("workbook_package_paths", ["/old"])
    install()
    assert peers.messages("kernel") == [
        {"type": "unload_and_clear_paths", "paths": ["/old"]},
        {"type": "set_package_paths", "old_paths": ["/old"], "new_paths": ["/cache/a"]},
    ]
    assert peers.messages("ide", "package_paths_updated") == [
        {"type": "package_paths_updated", "workbook_id": wb, "paths": ["/cache/a"], "old_paths": ["/old"]}]
    assert peers.progress()[-1] == ("error", "Installation failed: _get_package_key() argument 'extras' must be list, not tuple")
    assert tables.get("workbook_package_paths") == ["/cache/a"]
    assert peers.messages("addin") == []
    assert statuses(tables.get("workbook_packages")) == [("a", "installing"), ("b", "resolving")]


# ---------------------------------------------------------------- closing streams, cancellation, turns


def test_stream_is_closed_when_its_output_cannot_be_handled(peers, tables, install, services):
    package_manager, _ = services(
        success([resolved("a", "1.0", direct=True)]),
        {"a": [[("stdout", "fine"), ("not", "a", "pair"), ("path", "/never")]]},
    )
    tables.set("workbook_packages", [entry("a")])
    install()
    assert package_manager.closed_early == ["a", "a"]  # the first attempt and the one retry
    assert tables.get("workbook_packages") == [entry("a", status="error")]
    assert "installer output must be (kind, content) pairs" in tables.get("package_errors")["a"][0]


def start(broker, coroutine):
    async def begin():
        return asyncio.ensure_future(coroutine)

    return broker.run(begin())


def outcome(broker, task, timeout=WAIT):
    async def wait():
        try:
            await task
            return "finished"
        except asyncio.CancelledError:
            return "cancelled"

    return broker.run(wait(), timeout)


def test_cancellation_mid_install_closes_the_stream_and_runs_the_final_step(peers, tables, services, broker):
    # The install is held inside the package's output stream, after a line of it went to the IDE.
    package_manager, _ = services(
        success([resolved("a", "1.0", direct=True), resolved("b", "1.0", direct=True)]),
        {"a": [[("stderr", "held here"), BLOCK, ("path", "/c/a")]]},
    )
    tables.set("workbook_packages", [entry("a"), entry("b")])
    task = start(broker, broker.quastor.handle_workbook_packages_install(peers.workbook_id))
    assert package_manager.blocked.wait(WAIT)
    assert progress(peers.workbook_id, "stderr", "held here") in peers.log
    broker.call(task.cancel)
    assert outcome(broker, task) == "cancelled"
    assert package_manager.closed_early == ["a"]
    assert [c[0] for c in package_manager.calls] == ["a"]
    assert statuses(tables.get("workbook_installed_packages")) == [("a", "installing"), ("b", "resolving")]
    assert broker.call(broker.quastor._package_runs_in_use) == 0


async def spin_loop(turns=50):
    for _ in range(turns):
        await asyncio.sleep(0)


def test_runs_of_one_workbook_take_turns(peers, tables, services, broker):
    package_manager, _ = services(success([resolved("a", "1.0", direct=True)]),
                                  {"a": [[BLOCK, ("path", "/c/a")], [("path", "/c/a")]]})
    tables.set("workbook_packages", [entry("a")])
    q = broker.quastor
    first = start(broker, q.handle_workbook_packages_install(peers.workbook_id))
    assert package_manager.blocked.wait(WAIT)
    second = start(broker, q.handle_workbook_packages_install(peers.workbook_id))
    # The second run waits for its turn: while the first is held, the second
    # gets many turns of the event loop and still sends nothing.
    broker.run(spin_loop())
    assert [m["message"] for m in peers.messages("ide", "pip_output")].count(
        "Resolving dependencies for 1 package(s)...") == 1
    broker.call(package_manager.release.set)
    assert outcome(broker, first) == "finished" and outcome(broker, second) == "finished"
    types = [m["type"] for m in peers.messages()]
    first_end = types.index("package_installation_complete")
    assert types[first_end + 1:].count("package_installation_complete") == 1
    assert "unload_and_clear_paths" in types[first_end + 1:]
    assert broker.call(q._package_runs_in_use) == 0
