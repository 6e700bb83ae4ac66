"""The IDE's package requests through a real connection to the broker, with real pip runs."""

from __future__ import annotations

import asyncio

import pytest

from support import FakeIde
from support.ids import new_id
from support.package_factory import pip_works

pytestmark = pytest.mark.skipif(not pip_works(), reason="pip is not available to this interpreter")

PIP_WAIT = 300.0


def test_ide_adds_installs_and_asks_about_packages(broker, package_manager, tmp_path):
    workbook_id = new_id()

    async def scenario():
        async with FakeIde(broker.base_url) as ide:
            refused = await ide.request({"type": "add_workbook_package", "workbook_id": workbook_id,
                                         "package": {"name": "--index-url=http://evil", "version": "1.0"}},
                                        "pip_output")
            added = await ide.request({"type": "add_workbook_package", "workbook_id": workbook_id,
                                       "package": {"name": "vxbeta", "version": "1.0"}}, "workbook_packages_update")
            await ide.send({"type": "install_workbook_packages", "workbook_id": workbook_id})
            done = await ide.wait_for("package_installation_complete",
                                      lambda m: m.get("workbook_id") == workbook_id, PIP_WAIT)
            listed = await ide.request({"type": "get_workbook_packages", "workbook_id": workbook_id},
                                       "workbook_packages_update")
            info = await ide.request({"type": "get_package_info_request", "package_name": "vxbeta", "version": "1.0"},
                                     "get_package_info_response", PIP_WAIT)
            extras = await ide.request({"type": "get_package_extras_request", "package_name": "vxalpha",
                                        "version": "1.0"}, "get_package_extras_response", PIP_WAIT)
            versions = await ide.request({"type": "get_package_versions_request", "package_name": "vxalpha"},
                                         "get_package_versions_response", PIP_WAIT)
            return refused, added, done, listed, info, extras, versions

    refused, added, done, listed, info, extras, versions = asyncio.run(scenario())
    assert refused["output_type"] == "error" and refused["message"].startswith(
        "Invalid package name '--index-url=http://evil'")
    assert added["packages"] == [{"name": "vxbeta", "version": "1.0", "extras": [], "status": "pending"}]
    assert done["message"] == "\u2713 Installation complete. 1 package(s) installed."
    assert listed["packages"] == [{"name": "vxbeta", "version": "1.0", "extras": [], "status": "installed"}]
    assert (tmp_path / "home" / "packages" / "vxbeta" / "1.0" / "vxbeta" / "__init__.py").is_file()
    assert info["info"]["source"] == "cache" and info["info"]["version"] == "1.0"
    assert extras["extras"] == ["fast"] and "error" not in extras
    assert versions["versions"] == ["1.0"] and versions["installed_version"] is None
