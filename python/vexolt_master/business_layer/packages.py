"""Workbook package lists: the package cache and the IDE's package requests.

The broker hands this module its connection manager, the package manager and
its installation workflow through `init_handlers`; the handlers below edit the
manager's per-workbook package tables and answer every IDE through
`manager.send_to_ide`.  Queries that need the package index or pip (versions,
extras, package info, one-off installs) are not available yet and answer with
an error.
"""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Any, Dict, List, Optional

from vexolt_master.logging_config import get_logger

logger = get_logger(__name__)

# Set once by init_handlers when the broker module loads.
manager: Any = None
package_manager: Any = None
install_workbook_packages: Any = None

NOT_AVAILABLE = "not available"


class PackageManager:
    """Owns the folder into which workbook packages are installed."""

    def __init__(self, base_dir: str, settings_manager: Any):
        self.base_dir = Path(base_dir)
        self.settings_manager = settings_manager
        # Created by the first installation, not here.
        self.package_cache = self.base_dir / "packages"

    async def install_package_to_cache(self, name: str, version: str, extras: Optional[List[str]] = None, env: Optional[Dict[str, str]] = None):
        """Install one package into the cache, yielding (kind, content) progress pairs."""
        raise NotImplementedError(f"Installing {name}=={version}: package installation is {NOT_AVAILABLE}")
        # The unreachable yield makes this an async generator, which callers iterate with `async for`.
        yield  # pragma: no cover


def init_handlers(manager_: Any, package_manager_: Any, install_workbook_packages_: Any) -> None:
    """Keep the broker's manager, package manager and installation workflow for the handlers."""
    global manager, package_manager, install_workbook_packages
    manager = manager_
    package_manager = package_manager_
    install_workbook_packages = install_workbook_packages_


# ------------------------------------------------------------------- helpers


def _workbook_id(message: Dict[str, Any], request: str) -> Optional[str]:
    workbook_id = message.get("workbook_id")
    if not isinstance(workbook_id, str) or not workbook_id:
        logger.warning("%s without a valid workbook_id; ignored", request)
        return None
    return workbook_id


def _package_name(message: Dict[str, Any]) -> Optional[str]:
    package = message.get("package")
    if isinstance(package, dict):
        name = package.get("name")
    else:
        name = message.get("package_name", message.get("name"))
    return name if isinstance(name, str) and name.strip() else None


def _new_entry(message: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """A package entry from the request's "package" map or its top-level fields."""
    source = message.get("package") if isinstance(message.get("package"), dict) else message
    name = _package_name(message)
    version = source.get("version", "")
    extras = source.get("extras") or []
    if name is None or not isinstance(version, str) or not isinstance(extras, list):
        return None
    if not all(isinstance(extra, str) for extra in extras):
        return None
    return {"name": name.strip(), "version": version, "extras": list(extras), "status": "pending"}


def _packages_of(workbook_id: str) -> List[Dict[str, Any]]:
    packages = manager.workbook_packages.get(workbook_id)
    if not isinstance(packages, list):
        packages = []
        manager.workbook_packages[workbook_id] = packages
    return packages


def _find_entry(packages: List[Dict[str, Any]], name: str) -> Optional[Dict[str, Any]]:
    wanted = name.strip().lower()
    for entry in packages:
        if isinstance(entry, dict) and str(entry.get("name", "")).lower() == wanted:
            return entry
    return None


def _with_request_id(reply: Dict[str, Any], message: Dict[str, Any]) -> Dict[str, Any]:
    if message.get("request_id") is not None:
        reply["request_id"] = message["request_id"]
    return reply


async def _push_packages(workbook_id: str, message: Dict[str, Any]) -> None:
    """Send the workbook's package list, errors and search paths to every IDE."""
    reply = {
        "type": "workbook_packages_update",
        "workbook_id": workbook_id,
        "packages": manager.workbook_packages.get(workbook_id, []),
        "package_errors": getattr(manager, "package_errors", {}).get(workbook_id, {}),
        "python_paths": getattr(manager, "workbook_python_paths", {}).get(workbook_id, []),
    }
    await manager.send_to_ide(_with_request_id(reply, message))


async def _answer_not_available(message: Dict[str, Any], request: str, reply_type: str) -> None:
    logger.warning("%s: package index queries are %s", request, NOT_AVAILABLE)
    reply = {
        "type": reply_type,
        "package_name": _package_name(message),
        "error": f"Package index queries are {NOT_AVAILABLE}",
    }
    await manager.send_to_ide(_with_request_id(reply, message))


# ------------------------------------------------------------ pip-based queries


async def handle_package_install_request(client_id: str, message: Dict[str, Any]) -> None:
    logger.warning("package_install_request: single package installation is %s", NOT_AVAILABLE)
    reply = {
        "type": "package_install_progress",
        "workbook_id": message.get("workbook_id"),
        "package_name": _package_name(message),
        "status": "error",
        "error": f"Single package installation is {NOT_AVAILABLE}",
    }
    await manager.send_to_ide(_with_request_id(reply, message))


async def handle_get_package_versions_request(client_id: str, message: Dict[str, Any]) -> None:
    await _answer_not_available(message, "get_package_versions_request", "get_package_versions_response")


async def handle_get_package_extras_request(client_id: str, message: Dict[str, Any]) -> None:
    await _answer_not_available(message, "get_package_extras_request", "get_package_extras_response")


async def handle_get_package_info_request(client_id: str, message: Dict[str, Any]) -> None:
    await _answer_not_available(message, "get_package_info_request", "get_package_info_response")


# ------------------------------------------------------- workbook package lists


async def handle_add_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "add_workbook_package")
    if workbook_id is None:
        return
    entry = _new_entry(message)
    if entry is None:
        logger.warning("add_workbook_package for %s without a valid package name, version or extras", workbook_id)
        return
    packages = _packages_of(workbook_id)
    existing = _find_entry(packages, entry["name"])
    if existing is None:
        packages.append(entry)
    else:
        # Adding a package that is already listed changes its version instead.
        existing.update(version=entry["version"], extras=entry["extras"], status="pending_update")
    await _push_packages(workbook_id, message)


async def handle_remove_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "remove_workbook_package")
    if workbook_id is None:
        return
    name = _package_name(message)
    entry = _find_entry(_packages_of(workbook_id), name) if name else None
    if entry is None:
        logger.warning("remove_workbook_package: no package %r in workbook %s", name, workbook_id)
        return
    # The next installation run drops marked entries and unloads their paths.
    entry["status"] = "to_remove"
    await _push_packages(workbook_id, message)


async def handle_update_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "update_workbook_package")
    if workbook_id is None:
        return
    update = _new_entry(message)
    entry = _find_entry(_packages_of(workbook_id), update["name"]) if update else None
    if entry is None:
        logger.warning("update_workbook_package: no valid package to update in workbook %s", workbook_id)
        return
    entry.update(version=update["version"], extras=update["extras"], status="pending_update")
    await _push_packages(workbook_id, message)


async def handle_restore_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Put back the given list, or else the list as of the last installation."""
    workbook_id = _workbook_id(message, "restore_workbook_packages")
    if workbook_id is None:
        return
    restored = message.get("packages")
    if restored is None:
        restored = getattr(manager, "workbook_installed_packages", {}).get(workbook_id, [])
    if not isinstance(restored, list) or not all(isinstance(e, dict) and isinstance(e.get("name"), str) for e in restored):
        logger.warning("restore_workbook_packages for %s with an invalid package list", workbook_id)
        return
    manager.workbook_packages[workbook_id] = copy.deepcopy(restored)
    await _push_packages(workbook_id, message)


async def handle_update_package_status(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "update_package_status")
    if workbook_id is None:
        return
    name, status = _package_name(message), message.get("status")
    entry = _find_entry(_packages_of(workbook_id), name) if name else None
    if entry is None or not isinstance(status, str) or not status:
        logger.warning("update_package_status for %s needs a listed package and a status", workbook_id)
        return
    entry["status"] = status
    await _push_packages(workbook_id, message)


async def handle_reorder_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Order the list by the given names; unnamed entries keep their order at the end."""
    workbook_id = _workbook_id(message, "reorder_workbook_packages")
    if workbook_id is None:
        return
    order = message.get("order", message.get("packages"))
    if not isinstance(order, list):
        logger.warning("reorder_workbook_packages for %s without an order list", workbook_id)
        return
    names = [item.get("name") if isinstance(item, dict) else item for item in order]
    packages = _packages_of(workbook_id)
    reordered: List[Dict[str, Any]] = []
    for name in names:
        entry = _find_entry(packages, name) if isinstance(name, str) else None
        if entry is not None and all(entry is not taken for taken in reordered):
            reordered.append(entry)
    reordered += [entry for entry in packages if all(entry is not taken for taken in reordered)]
    # Reorder in place: an installation run may be holding this very list.
    packages[:] = reordered
    await _push_packages(workbook_id, message)


async def handle_install_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "install_workbook_packages")
    if workbook_id is None:
        return
    if install_workbook_packages is None:
        logger.warning("install_workbook_packages before the package handlers were initialised")
        return
    await install_workbook_packages(workbook_id)


async def handle_get_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "get_workbook_packages")
    if workbook_id is None:
        return
    await _push_packages(workbook_id, message)


async def handle_get_resolved_deps(client_id: str, message: Dict[str, Any]) -> None:
    workbook_id = _workbook_id(message, "get_resolved_deps")
    if workbook_id is None:
        return
    deps = getattr(manager, "workbook_resolved_deps", {}).get(workbook_id, [])
    reply = {"type": "resolved_deps_response", "workbook_id": workbook_id, "deps": deps}
    await manager.send_to_ide(_with_request_id(reply, message))


async def handle_update_python_paths(client_id: str, message: Dict[str, Any]) -> None:
    """Replace the workbook's extra search paths and hand them to its kernel."""
    workbook_id = _workbook_id(message, "update_python_paths")
    if workbook_id is None:
        return
    new_paths = message.get("python_paths", message.get("paths"))
    if not isinstance(new_paths, list) or not all(isinstance(p, str) for p in new_paths):
        logger.warning("update_python_paths for %s without a list of path texts", workbook_id)
        return
    old_paths = manager.workbook_python_paths.get(workbook_id, [])
    manager.workbook_python_paths[workbook_id] = list(new_paths)
    await manager.send_to_kernel(
        workbook_id,
        {"type": "set_python_paths", "old_paths": old_paths, "new_paths": list(new_paths)},
    )
    await _push_packages(workbook_id, message)
