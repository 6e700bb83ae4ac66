"""Dependency resolution of a workbook's package list (see package_services.resolution)."""

from __future__ import annotations

from .package_services.resolution import (
    DependencyResolver,
    PackageSpec,
    ResolutionResult,
    ResolvedPackage,
    VersionConflict,
)

__all__ = ["DependencyResolver", "PackageSpec", "ResolutionResult", "ResolvedPackage", "VersionConflict"]
