"""The package cache: one folder per installed package version, under the user data folder.

A package is installed with pip's --target into a staging folder inside the
cache and then renamed to <cache>/<canonical name>/<version>, so a folder at
that place is always a complete installation; a later request for the same
name and version is served from it without running pip ("cached").  Each
package is installed without its dependencies: the resolver lists them and
the broker installs each one into its own folder.
"""

from __future__ import annotations

import email.message
import importlib.metadata as importlib_metadata
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any, AsyncIterator, Dict, List, Mapping, Optional, Tuple, Union

from vexolt_master.logging_config import get_logger

from . import names
from .pip_runner import PipOptions, error_lines, pip_lines, run_pip

logger = get_logger(__name__)

CACHE_FOLDER_NAME = "packages"
STAGING_PREFIX = ".install-"

# pip options shared by every installation into the cache.
INSTALL_OPTIONS = [
    "--no-deps",
    "--no-input",
    "--disable-pip-version-check",
    "--progress-bar=off",
    "--no-warn-script-location",
]


class PackageManager:
    """Installs packages into the per-user cache and answers questions about packages."""

    def __init__(self, base_dir: Union[str, Path], settings_manager: Any, python_executable: Optional[str] = None):
        self.base_dir = Path(base_dir)
        self.settings_manager = settings_manager
        # Created by the first installation, not here.
        self.package_cache = self.base_dir / CACHE_FOLDER_NAME
        self.python_executable = python_executable or sys.executable

    # ------------------------------------------------------------------ cache places

    def pip_options(self) -> PipOptions:
        return PipOptions.from_settings(self.settings_manager)

    def cache_path(self, name: str, version: str) -> Path:
        """Where name==version lives in the cache (name and version must have passed the checks)."""
        return self.package_cache / names.canonical_name(name) / version

    def cached_versions(self, name: str) -> List[str]:
        folder = self.package_cache / names.canonical_name(name)
        if not folder.is_dir():
            return []
        return sorted(entry.name for entry in folder.iterdir() if entry.is_dir())

    # ------------------------------------------------------------------ installing

    async def install_package_to_cache(
        self,
        name: str,
        version: str,
        extras: Optional[List[str]] = None,
        env: Optional[Mapping[str, str]] = None,
    ) -> AsyncIterator[Tuple[str, str]]:
        """Install name==version into the cache, yielding (kind, content) pairs as it goes.

        Kinds: "stdout" and "stderr" (one line of pip's output), "path" (the
        install folder, after a successful install), "cached" (the folder,
        when the package was already in the cache), "success" (the folder, at
        the end of a success) and "error" (the reason of a failure).  `env` is
        the complete environment pip runs in (ours when None).
        """
        problem = names.package_problem(name, version, extras)
        if problem:
            yield "error", problem
            return
        target = self.cache_path(name, version)
        if target.is_dir():
            yield "cached", str(target)
            yield "success", str(target)
            return
        requirement = names.requirement_text(name, version, extras)
        self.package_cache.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=str(self.package_cache)))
        try:
            arguments = ["install", *INSTALL_OPTIONS, "--target", str(staging), *self.pip_options().arguments(), requirement]
            exit_code, last_error = None, None
            lines = pip_lines(self.python_executable, arguments, env)
            try:
                async for kind, content in lines:
                    if kind == "exit":
                        exit_code = content
                        continue
                    if kind == "stderr" and content.startswith("ERROR: "):
                        last_error = content[len("ERROR: "):].strip()
                    yield kind, content
            finally:
                await lines.aclose()
            if exit_code != 0:
                reason = last_error or f"pip exited with code {exit_code}"
                yield "error", f"Could not install {requirement}: {reason}"
                return
            _publish(staging, target)
            yield "path", str(target)
            yield "success", str(target)
        finally:
            shutil.rmtree(staging, ignore_errors=True)

    # ------------------------------------------------------------------ questions

    async def available_versions(self, name: str) -> List[str]:
        """Versions of the package that pip can find, newest first."""
        problem = names.name_problem(name)
        if problem:
            raise ValueError(problem)
        arguments = ["index", "versions", name, "--disable-pip-version-check", "--no-input"]
        arguments += [arg for arg in self.pip_options().arguments() if arg != "--no-build-isolation"]
        code, stdout, stderr = await run_pip(self.python_executable, arguments)
        if code != 0:
            errors = error_lines(stderr)
            raise LookupError(errors[-1] if errors else f"pip could not list the versions of {name}")
        for line in stdout.splitlines():
            if line.startswith("Available versions:"):
                return [v.strip() for v in line.split(":", 1)[1].split(",") if v.strip()]
        return []

    async def package_metadata(self, name: str, version: str = "") -> Dict[str, Any]:
        """The package's description: from the cache, the broker's environment, or pip's index."""
        problem = names.package_problem(name, version, None, allow_empty_version=True)
        if problem:
            raise ValueError(problem)
        local = self._local_metadata(name, version)
        if local is not None:
            return local
        return await self._index_metadata(name, version)

    def _local_metadata(self, name: str, version: str) -> Optional[Dict[str, Any]]:
        if version:
            folder = self.cache_path(name, version)
            for dist in importlib_metadata.distributions(path=[str(folder)]) if folder.is_dir() else []:
                if names.canonical_name(dist.metadata["Name"] or "") == names.canonical_name(name):
                    return _describe(dist.metadata, "cache")
        try:
            dist = importlib_metadata.distribution(name)
        except importlib_metadata.PackageNotFoundError:
            return None
        if version and dist.version != version:
            return None
        return _describe(dist.metadata, "environment")

    async def _index_metadata(self, name: str, version: str) -> Dict[str, Any]:
        requirement = names.requirement_text(name, version, None)
        arguments = [
            "install", "--dry-run", "--ignore-installed", "--no-deps", "--quiet", "--report", "-",
            "--no-input", "--disable-pip-version-check", "--progress-bar=off",
            *self.pip_options().arguments(), requirement,
        ]
        code, stdout, stderr = await run_pip(self.python_executable, arguments)
        if code != 0:
            errors = error_lines(stderr)
            raise LookupError(errors[-1] if errors else f"pip could not find {requirement}")
        report = json.loads(stdout)
        items = report.get("install") or []
        if not items:
            raise LookupError(f"pip found no distribution for {requirement}")
        metadata = items[0].get("metadata") or {}
        return {
            "name": metadata.get("name", name),
            "version": metadata.get("version", version),
            "summary": metadata.get("summary", ""),
            "home_page": metadata.get("home_page", ""),
            "license": metadata.get("license", ""),
            "requires_python": metadata.get("requires_python", ""),
            "requires_dist": list(metadata.get("requires_dist") or []),
            "provides_extra": list(metadata.get("provides_extra") or []),
            "source": "index",
        }


def _describe(metadata: email.message.Message, source: str) -> Dict[str, Any]:
    return {
        "name": metadata.get("Name", ""),
        "version": metadata.get("Version", ""),
        "summary": metadata.get("Summary", "") or "",
        "home_page": metadata.get("Home-page", "") or "",
        "license": metadata.get("License", "") or "",
        "requires_python": metadata.get("Requires-Python", "") or "",
        "requires_dist": list(metadata.get_all("Requires-Dist") or []),
        "provides_extra": list(metadata.get_all("Provides-Extra") or []),
        "source": source,
    }


def _publish(staging: Path, target: Path) -> None:
    """Move a finished installation into place; an installation that got there first is kept."""
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.replace(str(staging), str(target))
    except OSError:
        if not target.is_dir():
            raise
        logger.info("%s was installed meanwhile by another run; keeping that one", target)
