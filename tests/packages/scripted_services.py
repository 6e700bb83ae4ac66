"""Scripted stand-ins for the package manager and the resolver, for exact tests of the workflow.

The broker reads `package_manager`, `DependencyResolver` and `PackageSpec` from
its module at each use, so a test replaces them there.  The stand-ins record
how the workflow called them and answer from a script.
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Union

from vexolt_master.business_layer.dependency_resolver import PackageSpec, ResolutionResult, ResolvedPackage

# A script item that makes the stream wait until the test releases it.
BLOCK = object()

Items = Union[Sequence[Any], Callable[[Optional[dict]], Sequence[Any]]]


def resolved(name, version, extras=(), direct=False, source=None, from_dist=False) -> ResolvedPackage:
    """A resolved package; `extras` None gives a spec without an extras list."""
    spec = PackageSpec(name=name, version=version, extras=None if extras is None else list(extras), from_dist=from_dist)
    return ResolvedPackage(spec=spec, is_direct=direct, source=list(source or ([name] if direct else [])))


class ScriptedResolver:
    """Made by the workflow like the real resolver; `resolve` gives the scripted result."""

    result: Any = None
    made: List[dict] = []
    requested: List[list] = []

    def __init__(self, **kwargs):
        type(self).made.append(kwargs)

    async def resolve(self, specs):
        type(self).requested.append(list(specs))
        result = type(self).result
        if isinstance(result, BaseException):
            raise result
        return result

    @classmethod
    def scripted(cls, result) -> type:
        """A fresh subclass, so that tests never share the recorded calls."""
        return type("Resolver", (cls,), {"result": result, "made": [], "requested": []})


def success(packages: List[ResolvedPackage], conflicts=()) -> ResolutionResult:
    return ResolutionResult(success=True, packages=packages, conflicts=list(conflicts))


class ScriptedPackageManager:
    """install_package_to_cache answers from `scripts`: name -> one item list per attempt.

    The last attempt's script repeats.  An item is a (kind, content) pair, an
    exception (raised by the stream), or BLOCK.  A package without a script
    installs to "/cache/<name>".
    """

    def __init__(self, scripts: Optional[Dict[str, List[Items]]] = None):
        self.settings_manager = "the settings store"
        self.package_cache = "/the/cache"
        self.scripts = scripts or {}
        self.calls: List[tuple] = []
        self.closed_early: List[str] = []   # streams closed (aclose) or cancelled before their end
        self.blocked = threading.Event()
        self.release: Optional[asyncio.Event] = None

    def install_package_to_cache(self, name, version, extras, env=None):
        self.calls.append((name, version, extras, None if env is None else dict(env)))
        attempt = sum(1 for call in self.calls if call[0] == name) - 1
        script = self.scripts.get(name, [[("path", "/cache/" + name), ("success", "/cache/" + name)]])
        items = script[min(attempt, len(script) - 1)]
        if callable(items):
            items = items(env)
        return self._stream(name, list(items))

    async def _stream(self, name, items):
        try:
            for item in items:
                if item is BLOCK:
                    self.release = asyncio.Event()
                    self.blocked.set()
                    await self.release.wait()
                elif isinstance(item, BaseException):
                    raise item
                else:
                    yield item
        except (GeneratorExit, asyncio.CancelledError):
            self.closed_early.append(name)
            raise

    def attempts(self, name) -> List[tuple]:
        return [call for call in self.calls if call[0] == name]
