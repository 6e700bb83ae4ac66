"""Workbook package lists: the package cache and the IDE's package requests.

The broker hands this module its connection manager, the package manager and
its installation workflow through `init_handlers`; the fourteen handlers
below edit the manager's per-workbook package tables, run the installation
workflow and answer every IDE.  Names, versions and extras from a request are
checked before they are stored or reach pip; a bad request is answered with
an error ("pip_output" of type "error", or the reply's "error") and logged.
"""

from __future__ import annotations

import copy
from typing import Any, Dict, List, Optional

from vexolt_master.logging_config import get_logger

from .package_services import names
from .package_services.package_cache import PackageManager

logger = get_logger(__name__)

__all__ = [
    "PackageManager",
    "init_handlers",
    "handle_package_install_request",
    "handle_get_package_versions_request",
    "handle_get_package_extras_request",
    "handle_get_package_info_request",
    "handle_add_workbook_package",
    "handle_remove_workbook_package",
    "handle_update_workbook_package",
    "handle_restore_workbook_packages",
    "handle_update_package_status",
    "handle_reorder_workbook_packages",
    "handle_install_workbook_packages",
    "handle_get_workbook_packages",
    "handle_get_resolved_deps",
    "handle_update_python_paths",
]

# Set once by init_handlers when the broker module loads.
manager: Any = None
package_manager: Any = None
install_workbook_packages: Any = None

# Statuses an entry may be given from the IDE (the installation sets the others too).
PACKAGE_STATUSES = (
    "pending",
    "pending_update",
    "to_remove",
    "resolving",
    "installing",
    "installed",
    "installed_with_errors",
    "error",
)


def init_handlers(manager_: Any, package_manager_: Any, install_workbook_packages_: Any) -> None:
    """Keep the broker's manager, package manager and installation workflow for the handlers."""
    global manager, package_manager, install_workbook_packages
    manager = manager_
    package_manager = package_manager_
    install_workbook_packages = install_workbook_packages_


# ------------------------------------------------------------------- helpers


class BadRequest(ValueError):
    """A request that cannot be carried out; its text is the answer to the IDE."""


def _workbook_id(message: Dict[str, Any]) -> str:
    workbook_id = message.get("workbook_id")
    if not isinstance(workbook_id, str) or not workbook_id:
        raise BadRequest("A valid workbook_id is required")
    return workbook_id


def _package_fields(message: Dict[str, Any]) -> Dict[str, Any]:
    """The request's package: its "package" map, or the top-level fields."""
    package = message.get("package")
    return package if isinstance(package, dict) else message


def _package_name(message: Dict[str, Any]) -> str:
    fields = _package_fields(message)
    name = fields.get("name", fields.get("package_name", message.get("package_name")))
    problem = names.name_problem(name)
    if problem:
        raise BadRequest(problem)
    return name


def _new_entry(message: Dict[str, Any], status: str) -> Dict[str, Any]:
    """A checked package entry from the request (an empty version means the newest)."""
    fields = _package_fields(message)
    name = _package_name(message)
    version = fields.get("version", "")
    extras = fields.get("extras", [])
    extras = [] if extras is None else extras
    problem = names.package_problem(name, version, extras, allow_empty_version=True)
    if problem:
        raise BadRequest(problem)
    return {"name": name, "version": version, "extras": list(extras), "status": status}


def _packages_of(workbook_id: str) -> List[Dict[str, Any]]:
    packages = manager.workbook_packages.get(workbook_id)
    if not isinstance(packages, list):
        packages = []
        manager.workbook_packages[workbook_id] = packages
    return packages


def _find_entry(packages: List[Any], name: str) -> Optional[Dict[str, Any]]:
    wanted = names.canonical_name(name)
    for entry in packages:
        if isinstance(entry, dict) and isinstance(entry.get("name"), str):
            if names.canonical_name(entry["name"]) == wanted:
                return entry
    return None


def _listed_entry(workbook_id: str, name: str) -> Dict[str, Any]:
    entry = _find_entry(_packages_of(workbook_id), name)
    if entry is None:
        raise BadRequest(f"Package {name} is not in the package list of workbook {workbook_id}")
    return entry


def _with_request_id(reply: Dict[str, Any], message: Dict[str, Any]) -> Dict[str, Any]:
    if message.get("request_id") is not None:
        reply["request_id"] = message["request_id"]
    return reply


async def _to_ides(reply: Dict[str, Any], message: Dict[str, Any]) -> None:
    await manager.broadcast("ide", _with_request_id(reply, message))


async def _push_packages(workbook_id: str, message: Dict[str, Any]) -> None:
    """Send the workbook's package list, errors and search paths to every IDE."""
    reply = {
        "type": "workbook_packages_update",
        "workbook_id": workbook_id,
        "packages": manager.workbook_packages.get(workbook_id, []),
        "package_errors": manager.package_errors.get(workbook_id, {}),
        "python_paths": manager.workbook_python_paths.get(workbook_id, []),
    }
    await _to_ides(reply, message)


async def _refuse(request: str, message: Dict[str, Any], problem: str) -> None:
    """Log a refused request and tell the IDEs why."""
    logger.warning("%s refused: %s", request, problem)
    reply = {"type": "pip_output", "workbook_id": message.get("workbook_id"), "output_type": "error", "message": problem}
    await _to_ides(reply, message)


async def _workbook_id_or_refuse(request: str, message: Dict[str, Any]) -> Optional[str]:
    """The request's workbook id; None once a request without a valid one is refused."""
    try:
        return _workbook_id(message)
    except BadRequest as problem:
        await _refuse(request, message, str(problem))
        return None


# ------------------------------------------------------- workbook package lists


async def handle_add_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    """Add a package to the workbook's list ("pending"); a listed one gets the new version ("pending_update")."""
    try:
        workbook_id = _workbook_id(message)
        entry = _new_entry(message, "pending")
    except BadRequest as problem:
        await _refuse("add_workbook_package", message, str(problem))
        return
    packages = _packages_of(workbook_id)
    existing = _find_entry(packages, entry["name"])
    if existing is None:
        packages.append(entry)
    else:
        existing.update(version=entry["version"], extras=entry["extras"], status="pending_update")
    await _push_packages(workbook_id, message)


async def handle_remove_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    """Mark a listed package "to_remove"; the next installation drops it."""
    try:
        workbook_id = _workbook_id(message)
        entry = _listed_entry(workbook_id, _package_name(message))
    except BadRequest as problem:
        await _refuse("remove_workbook_package", message, str(problem))
        return
    entry["status"] = "to_remove"
    await _push_packages(workbook_id, message)


async def handle_update_workbook_package(client_id: str, message: Dict[str, Any]) -> None:
    """Change a listed package's version and extras ("pending_update")."""
    try:
        workbook_id = _workbook_id(message)
        update = _new_entry(message, "pending_update")
        entry = _listed_entry(workbook_id, update["name"])
    except BadRequest as problem:
        await _refuse("update_workbook_package", message, str(problem))
        return
    entry.update(version=update["version"], extras=update["extras"], status="pending_update")
    await _push_packages(workbook_id, message)


async def handle_restore_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Replace the list with the given "packages", or else with the list as of the last installation."""
    try:
        workbook_id = _workbook_id(message)
        given = message.get("packages")
        if given is None:
            restored = copy.deepcopy(manager.workbook_installed_packages.get(workbook_id) or [])
        elif isinstance(given, list):
            restored = [_new_entry(item if isinstance(item, dict) else {}, _restored_status(item)) for item in given]
        else:
            raise BadRequest("packages must be a list of package entries")
    except BadRequest as problem:
        await _refuse("restore_workbook_packages", message, str(problem))
        return
    manager.workbook_packages[workbook_id] = restored
    await _push_packages(workbook_id, message)


def _restored_status(item: Any) -> str:
    status = item.get("status") if isinstance(item, dict) else None
    return status if status in PACKAGE_STATUSES else "pending"


async def handle_update_package_status(client_id: str, message: Dict[str, Any]) -> None:
    """Set the status of a listed package to one of the known statuses."""
    try:
        workbook_id = _workbook_id(message)
        entry = _listed_entry(workbook_id, _package_name(message))
        status = message.get("status")
        if status not in PACKAGE_STATUSES:
            raise BadRequest(f"Unknown package status {status!r}")
    except BadRequest as problem:
        await _refuse("update_package_status", message, str(problem))
        return
    entry["status"] = status
    await _push_packages(workbook_id, message)


async def handle_reorder_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Order the list by the given names; entries not named keep their order at the end."""
    try:
        workbook_id = _workbook_id(message)
        order = message.get("order", message.get("packages"))
        if not isinstance(order, list):
            raise BadRequest("order must be a list of package names")
    except BadRequest as problem:
        await _refuse("reorder_workbook_packages", message, str(problem))
        return
    packages = _packages_of(workbook_id)
    reordered: List[Any] = []
    for item in order:
        name = item.get("name") if isinstance(item, dict) else item
        entry = _find_entry(packages, name) if isinstance(name, str) else None
        if entry is not None and all(entry is not taken for taken in reordered):
            reordered.append(entry)
    reordered += [entry for entry in packages if all(entry is not taken for taken in reordered)]
    # In place: an installation run may be working on this very list.
    packages[:] = reordered
    await _push_packages(workbook_id, message)


async def handle_get_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Send the workbook's packages, errors and search paths."""
    workbook_id = await _workbook_id_or_refuse("get_workbook_packages", message)
    if workbook_id is None:
        return
    await _push_packages(workbook_id, message)


async def handle_get_resolved_deps(client_id: str, message: Dict[str, Any]) -> None:
    """Send the dependencies of the workbook's last successful resolution."""
    workbook_id = await _workbook_id_or_refuse("get_resolved_deps", message)
    if workbook_id is None:
        return
    deps = manager.workbook_resolved_deps.get(workbook_id, [])
    await _to_ides({"type": "resolved_deps_response", "workbook_id": workbook_id, "deps": deps}, message)


async def handle_update_python_paths(client_id: str, message: Dict[str, Any]) -> None:
    """Replace the workbook's extra search paths and hand them to its kernel."""
    try:
        workbook_id = _workbook_id(message)
        new_paths = message.get("python_paths", message.get("paths"))
        if not isinstance(new_paths, list) or not all(isinstance(path, str) for path in new_paths):
            raise BadRequest("python_paths must be a list of path texts")
    except BadRequest as problem:
        await _refuse("update_python_paths", message, str(problem))
        return
    new_paths = [path for path in new_paths if path]
    old_paths = manager.workbook_python_paths.get(workbook_id, [])
    manager.workbook_python_paths[workbook_id] = new_paths
    await manager.send_message(
        "kernel", workbook_id, {"type": "set_python_paths", "old_paths": old_paths, "new_paths": list(new_paths)}
    )
    await _push_packages(workbook_id, message)


# ------------------------------------------------------------ installations


async def handle_install_workbook_packages(client_id: str, message: Dict[str, Any]) -> None:
    """Run the installation of the workbook's list (the broker's workflow)."""
    workbook_id = await _workbook_id_or_refuse("install_workbook_packages", message)
    if workbook_id is None:
        return
    await install_workbook_packages(workbook_id)


async def handle_package_install_request(client_id: str, message: Dict[str, Any]) -> None:
    """Add (or update) one package in the workbook's list and install the list.

    The IDE gets "package_install_progress" with "installing" first and, when
    the installation has run, the package's final status and its errors.
    """
    try:
        workbook_id = _workbook_id(message)
        entry = _new_entry(message, "pending")
    except BadRequest as problem:
        await _refuse("package_install_request", message, str(problem))
        return
    name = entry["name"]
    packages = _packages_of(workbook_id)
    existing = _find_entry(packages, name)
    if existing is None:
        packages.append(entry)
    else:
        existing.update(version=entry["version"], extras=entry["extras"], status="pending_update")
    await _install_progress(message, workbook_id, name, "installing")
    await install_workbook_packages(workbook_id)
    final = _find_entry(manager.workbook_packages.get(workbook_id) or [], name)
    status = final.get("status") if final else "error"
    errors = manager.package_errors.get(workbook_id, {}).get(name, [])
    error = "\n".join(text for text in errors if text != "\n") if status != "installed" else ""
    if final is None:
        error = error or f"{name} is no longer in the package list"
    await _install_progress(message, workbook_id, name, status, error)


async def _install_progress(message, workbook_id: str, name: str, status: str, error: str = "") -> None:
    reply = {"type": "package_install_progress", "workbook_id": workbook_id, "package_name": name, "status": status}
    if error:
        reply["error"] = error
    await _to_ides(reply, message)


# ------------------------------------------------------------ package questions


async def _answer_question(message: Dict[str, Any], reply_type: str, answer) -> None:
    """Answer a package question with `answer(name, version)`'s fields, or with its error."""
    reply: Dict[str, Any] = {"type": reply_type}
    try:
        name = _package_name(message)
        reply["package_name"] = name
        version = _package_fields(message).get("version", "") or ""
        problem = names.version_problem(version, name, allow_empty=True)
        if problem:
            raise BadRequest(problem)
        reply.update(await answer(name, version))
    except Exception as exc:  # a failed lookup is the answer, not a crash of the handler
        logger.warning("%s failed: %s", reply_type, exc)
        reply.setdefault("package_name", _package_fields(message).get("name", message.get("package_name")))
        reply["error"] = str(exc)
    await _to_ides(reply, message)


async def handle_get_package_versions_request(client_id: str, message: Dict[str, Any]) -> None:
    """The versions pip can find (newest first), the one in the broker's environment and those cached."""

    async def answer(name: str, version: str) -> Dict[str, Any]:
        return {
            "versions": await package_manager.available_versions(name),
            "installed_version": _environment_version(name),
            "cached_versions": package_manager.cached_versions(name),
        }

    await _answer_question(message, "get_package_versions_response", answer)


async def handle_get_package_extras_request(client_id: str, message: Dict[str, Any]) -> None:
    """The extras a package version offers."""

    async def answer(name: str, version: str) -> Dict[str, Any]:
        metadata = await package_manager.package_metadata(name, version)
        return {"version": metadata["version"], "extras": metadata["provides_extra"]}

    await _answer_question(message, "get_package_extras_response", answer)


async def handle_get_package_info_request(client_id: str, message: Dict[str, Any]) -> None:
    """A package version's description: summary, licence, requirements, extras and where it was found."""

    async def answer(name: str, version: str) -> Dict[str, Any]:
        return {"info": await package_manager.package_metadata(name, version)}

    await _answer_question(message, "get_package_info_response", answer)


def _environment_version(name: str) -> Optional[str]:
    import importlib.metadata as importlib_metadata

    try:
        return importlib_metadata.version(name)
    except importlib_metadata.PackageNotFoundError:
        return None
