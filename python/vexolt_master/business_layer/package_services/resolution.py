"""Dependency resolution of a workbook's package list, with pip's own resolver.

pip resolves the requested packages in report mode (`pip install --dry-run
--report -`) against the broker's own environment: the report lists what
would have to be installed, and whatever pip found already satisfied is
taken from the environment.  From the report and the environment's metadata
the resolver builds the full list of packages, dependencies before the
packages that need them, each marked as requested ("direct") or not, with the
requested packages that need it ("source") and whether it is already present
in the environment ("from_dist").  A package that must be installed at a
version other than the one in the environment is reported as a conflict.
"""

from __future__ import annotations

import importlib.metadata as importlib_metadata
import json
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Set

from vexolt_master.logging_config import get_logger

from . import names
from .pip_runner import PipOptions, error_lines, run_pip

try:  # the stand-alone library when present, else the copy that pip ships
    from packaging.requirements import InvalidRequirement, Requirement
except ImportError:  # pragma: no cover - depends on the environment
    from pip._vendor.packaging.requirements import InvalidRequirement, Requirement

logger = get_logger(__name__)


@dataclass
class PackageSpec:
    """One package: name, version (exact; empty in a request means "the newest") and extras."""

    name: Any
    version: Any = ""
    extras: Optional[List[str]] = field(default_factory=list)
    # True for a package already present in the broker's own environment.
    from_dist: bool = False

    def __str__(self) -> str:
        extras = f"[{','.join(self.extras)}]" if self.extras else ""
        version = f"=={self.version}" if self.version else ""
        return f"{self.name}{extras}{version}"


@dataclass
class ResolvedPackage:
    """A package of the resolution, in install order."""

    spec: PackageSpec
    is_direct: bool = False
    # The requested packages that need this one (itself included when it was requested).
    source: List[str] = field(default_factory=list)
    is_error: bool = False

    def __str__(self) -> str:
        return str(self.spec)


@dataclass
class VersionConflict:
    """A package to be installed at another version than the one in the broker's environment."""

    name: str
    version: str
    present_version: str
    needed_by: List[str]

    def __str__(self) -> str:
        return (
            f"{self.name}=={self.version} (needed by {', '.join(self.needed_by)}) differs from "
            f"{self.name} {self.present_version} in the current environment"
        )


@dataclass
class ResolutionResult:
    success: bool = True
    packages: List[ResolvedPackage] = field(default_factory=list)
    errors: List[str] = field(default_factory=list)
    conflicts: List[VersionConflict] = field(default_factory=list)


@dataclass
class _Node:
    """A distribution of the resolution: to be installed (from pip's report) or present."""

    name: str
    version: str
    requires: List[str]
    present: bool
    extras: Set[str] = field(default_factory=set)


class DependencyResolver:
    """Resolves requested packages with their dependencies (see the module text)."""

    def __init__(self, settings_manager: Any = None, package_cache: Any = None, python_executable: Optional[str] = None):
        self.settings_manager = settings_manager
        self.package_cache = package_cache
        self.python_executable = python_executable or sys.executable

    async def resolve(self, specs: Iterable[PackageSpec]) -> ResolutionResult:
        specs = list(specs)
        problems = [_spec_problem(spec) for spec in specs]
        problems = [problem for problem in problems if problem]
        if problems:
            return ResolutionResult(success=False, errors=problems)
        if not specs:
            return ResolutionResult()
        report = await self._pip_report(specs)
        if isinstance(report, ResolutionResult):
            return report
        return _build_result(specs, report)

    async def _pip_report(self, specs: List[PackageSpec]) -> Any:
        arguments = [
            "install", "--dry-run", "--quiet", "--report", "-", "--no-input",
            "--disable-pip-version-check", "--progress-bar=off",
            *PipOptions.from_settings(self.settings_manager).arguments(),
            *(names.requirement_text(spec.name, spec.version, spec.extras) for spec in specs),
        ]
        code, stdout, stderr = await run_pip(self.python_executable, arguments)
        if code != 0:
            errors = _resolution_errors(stderr) or [f"pip could not resolve the packages (exit code {code})"]
            return ResolutionResult(success=False, errors=errors)
        try:
            return json.loads(stdout)
        except ValueError as exc:
            return ResolutionResult(success=False, errors=[f"pip gave an unreadable resolution report: {exc}"])


def _spec_problem(spec: Any) -> Optional[str]:
    if not isinstance(spec, PackageSpec):
        return f"Invalid package request: {spec!r}"
    return names.package_problem(spec.name, spec.version, spec.extras, allow_empty_version=True)


def _resolution_errors(stderr: str) -> List[str]:
    """pip's error lines, with the explanation of a conflict kept as one text."""
    errors = error_lines(stderr)
    lines = stderr.splitlines()
    for index, line in enumerate(lines):
        if line.strip().startswith("The conflict is caused by:"):
            block = [line.strip()]
            for following in lines[index + 1:]:
                if not following.strip():
                    break
                block.append(following.rstrip())
            errors.insert(0, "\n".join(block))
            break
    return errors


def _present_distributions() -> Dict[str, _Node]:
    present: Dict[str, _Node] = {}
    for dist in importlib_metadata.distributions():
        name = dist.metadata["Name"]
        if not name:
            continue
        present.setdefault(names.canonical_name(name), _Node(name, dist.version, list(dist.requires or []), True))
    return present


def _report_nodes(report: Dict[str, Any]) -> Dict[str, _Node]:
    nodes: Dict[str, _Node] = {}
    for item in report.get("install") or []:
        metadata = item.get("metadata") or {}
        name = metadata.get("name")
        if not name:
            continue
        nodes[names.canonical_name(name)] = _Node(
            name, str(metadata.get("version", "")), list(metadata.get("requires_dist") or []), False
        )
    return nodes


def _dependencies(node: _Node) -> List[Requirement]:
    """The node's requirements that apply with its extras, in its metadata's order."""
    wanted = []
    for text in node.requires:
        try:
            requirement = Requirement(text)
        except InvalidRequirement:
            logger.warning("Ignoring unreadable requirement %r of %s", text, node.name)
            continue
        marker = requirement.marker
        if marker is None or any(marker.evaluate({"extra": extra}) for extra in [""] + sorted(node.extras)):
            wanted.append(requirement)
    return wanted


def _build_result(specs: List[PackageSpec], report: Dict[str, Any]) -> ResolutionResult:
    to_install = _report_nodes(report)
    present = _present_distributions()
    nodes: Dict[str, _Node] = {}

    def node_for(name: str) -> Optional[_Node]:
        key = names.canonical_name(name)
        if key not in nodes:
            found = to_install.get(key) or present.get(key)
            if found is None:
                return None
            nodes[key] = found
        return nodes[key]

    # The extras asked of each package decide which of its requirements apply;
    # spread them until nothing changes.
    requested = []
    for spec in specs:
        node = node_for(spec.name)
        if node is None:
            return ResolutionResult(success=False, errors=[f"pip did not resolve {spec}"])
        node.extras.update(spec.extras or [])
        requested.append((spec, names.canonical_name(spec.name)))
    pending = [key for _, key in requested]
    while pending:
        key = pending.pop(0)
        for requirement in _dependencies(nodes[key]):
            dep_key = names.canonical_name(requirement.name)
            is_new = dep_key not in nodes
            dependency = node_for(requirement.name)
            if dependency is None:
                logger.warning("Requirement %s of %s was not resolved; left out", requirement, nodes[key].name)
                continue
            new_extras = set(requirement.extras) - dependency.extras
            dependency.extras |= new_extras
            if is_new or new_extras:
                pending.append(dep_key)

    def closure(key: str, seen: Set[str]) -> None:
        if key in seen:
            return
        seen.add(key)
        for dep_key in _resolved_dependency_keys(key, nodes):
            closure(dep_key, seen)

    # Install order: dependencies first, then the package, in request order.
    order: List[str] = []
    sources: Dict[str, List[str]] = {}
    for spec, key in requested:
        reachable: List[str] = []
        _post_order(key, nodes, set(order), reachable)
        order += [k for k in reachable if k not in order]
        needed: Set[str] = set()
        closure(key, needed)
        for dep_key in needed:
            sources.setdefault(dep_key, [])
            if spec.name not in sources[dep_key]:
                sources[dep_key].append(spec.name)

    direct = {key: spec for spec, key in requested}
    packages: List[ResolvedPackage] = []
    conflicts: List[VersionConflict] = []
    for key in order:
        node = nodes[key]
        spec = direct.get(key)
        resolved_spec = PackageSpec(
            name=spec.name if spec else node.name,
            version=node.version,
            extras=list(spec.extras or []) if spec else sorted(node.extras),
            from_dist=node.present,
        )
        packages.append(ResolvedPackage(resolved_spec, is_direct=spec is not None, source=sources.get(key, [])))
        other = present.get(key)
        if not node.present and other is not None and other.version != node.version:
            conflicts.append(VersionConflict(node.name, node.version, other.version, sources.get(key, [])))
    return ResolutionResult(success=True, packages=packages, conflicts=conflicts)


def _post_order(key: str, nodes: Dict[str, _Node], done: Set[str], out: List[str]) -> None:
    """Append `key` after everything it needs (each key once)."""
    if key in done:
        return
    done.add(key)
    for dep_key in _resolved_dependency_keys(key, nodes):
        _post_order(dep_key, nodes, done, out)
    out.append(key)


def _resolved_dependency_keys(key: str, nodes: Dict[str, _Node]) -> List[str]:
    """The keys of the resolved packages that `key` requires, in requirement order."""
    keys = (names.canonical_name(requirement.name) for requirement in _dependencies(nodes[key]))
    return [dep_key for dep_key in keys if dep_key in nodes]
