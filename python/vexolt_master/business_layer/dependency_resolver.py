"""Dependency resolution for a workbook's package list.

This first version does not look up any package index: it returns the
requested packages themselves, each marked as a direct request, with no
further dependencies and no conflicts.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, List, Optional


@dataclass
class PackageSpec:
    """One package to install: name, exact version and extras."""

    name: str
    version: str = ""
    extras: List[str] = field(default_factory=list)
    # True for a package that is already present in the broker's own environment.
    from_dist: bool = False
    # Whether the user asked for the package, and which requested packages need it.
    is_direct: bool = True
    source: List[str] = field(default_factory=list)

    def __str__(self) -> str:
        extras = f"[{','.join(self.extras)}]" if self.extras else ""
        version = f"=={self.version}" if self.version else ""
        return f"{self.name}{extras}{version}"


@dataclass
class ResolvedPackage:
    """A package of the resolution result, in install order."""

    spec: PackageSpec
    is_direct: bool = True
    source: List[str] = field(default_factory=list)
    is_error: bool = False

    def __str__(self) -> str:
        return str(self.spec)


@dataclass
class ResolutionResult:
    success: bool = True
    packages: List[ResolvedPackage] = field(default_factory=list)
    errors: List[str] = field(default_factory=list)
    conflicts: List[str] = field(default_factory=list)


class DependencyResolver:
    """Resolves requested packages; for now every request resolves to itself."""

    def __init__(
        self,
        packages: Optional[List[PackageSpec]] = None,
        settings_manager: Any = None,
        package_cache: Any = None,
    ):
        self.packages = list(packages or [])
        self.settings_manager = settings_manager
        self.package_cache = package_cache

    async def resolve(self, specs: Optional[List[PackageSpec]] = None) -> ResolutionResult:
        """Resolve `specs` (the constructor's packages when not given)."""
        requested = self.packages if specs is None else list(specs)
        errors = [
            f"Invalid package request: {spec!r}"
            for spec in requested
            if not isinstance(spec, PackageSpec) or not spec.name
        ]
        if errors:
            return ResolutionResult(success=False, errors=errors)
        resolved = []
        for spec in requested:
            spec.is_direct = True
            spec.source = [spec.name]
            resolved.append(ResolvedPackage(spec=spec, is_direct=True, source=[spec.name]))
        return ResolutionResult(success=True, packages=resolved)
