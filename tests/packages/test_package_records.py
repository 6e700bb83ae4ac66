"""Package keys, entry lookup and error filing of the broker module."""

from __future__ import annotations

import pytest


@pytest.mark.parametrize(
    "extras, key",
    [(None, "x==1.0"), ([], "x==1.0"), (["b", "a"], "x==1.0[a,b]"), (["B", "a", "_"], "x==1.0[B,_,a]")],
)
def test_package_key_sorts_extras_by_code_point(broker, extras, key):
    assert broker.quastor._get_package_key("x", "1.0", extras) == key


@pytest.mark.parametrize(
    "args, argument",
    [((1, "1.0"), "name"), (("x", None), "version"), (("x", "1", ("a",)), "extras")],
)
def test_package_key_refuses_wrong_argument_types(broker, args, argument):
    with pytest.raises(TypeError, match="_get_package_key\\(\\) argument '%s'" % argument):
        broker.quastor._get_package_key(*args)


def test_find_package_by_name_ignores_case_and_takes_the_first(broker):
    first, second = {"name": "NumPy", "n": 1}, {"name": "numpy", "n": 2}
    packages = [{"name": "pandas"}, first, second]
    assert broker.quastor._find_package_by_name(packages, "numpy") is first
    assert broker.quastor._find_package_by_name(packages, "scipy") is None


@pytest.mark.parametrize(
    "packages, error",
    [([{"version": "1"}], KeyError), ([["name"]], TypeError)],
)
def test_find_package_by_name_fails_on_malformed_entries(broker, packages, error):
    with pytest.raises(error):
        broker.quastor._find_package_by_name(packages, "x")


def test_record_package_error_files_under_the_direct_package(broker, tables, peers):
    q = broker.quastor
    wb = peers.workbook_id

    def record():
        q.record_package_error(wb, "dep", "boom", direct_package="app")
        q.record_package_error(wb, "app", "own failure", "app")
        q.record_package_error(wb, "lone", "plain", "")
        q.record_package_error(wb, "other", "first")
        q.record_package_error(wb, "other", "second")

    broker.call(record)
    assert tables.get("package_errors") == {
        "app": ["Dependency 'dep':\nboom", "own failure"],
        "lone": ["plain"],
        "other": ["first", "second"],
    }


def test_find_direct_packages_lists_every_entry_name(broker, tables, peers):
    tables.set("workbook_packages", [{"name": "a"}, {"name": "b"}])
    q = broker.quastor
    assert broker.call(lambda: q._find_direct_packages_for_dependency(peers.workbook_id, "ignored")) == ["a", "b"]
    assert broker.call(lambda: q._find_direct_packages_for_dependency("no-such-workbook", "x")) == []


@pytest.mark.parametrize("workbook_id", [5, None, b"wb"])
def test_installation_refuses_a_workbook_id_that_is_not_text(broker, workbook_id):
    expected = "handle_workbook_packages_install() argument 'workbook_id' must be str, not %s" % (
        "None" if workbook_id is None else type(workbook_id).__name__)
    with pytest.raises(TypeError) as refused:
        broker.run(broker.quastor.handle_workbook_packages_install(workbook_id))
    assert str(refused.value) == expected
    assert broker.call(broker.quastor._package_runs_in_use) == 0
