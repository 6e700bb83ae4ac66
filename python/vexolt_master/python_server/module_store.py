"""The workbook's modules, importable by their (dotted) names.

The broker sends each module's source text; the store keeps the texts and an
import hook of its own (first on ``sys.meta_path``, so a workbook module wins
over an installed one of the same name) turns them into modules on import.

Any change makes every module loaded from the store stale, so the next call
imports fresh code, also in modules that import each other. Stale modules are
dropped from ``sys.modules`` by the worker thread that starts a call, not by
the thread that receives the change, and never while they are being imported:
removing a module that another thread is importing would break that import.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import linecache
import sys
import threading
from types import ModuleType
from typing import Dict, List, Optional

# Prefix of the file names that tracebacks show for workbook modules.
SOURCE_PREFIX = "<workbook>/"


class WorkbookModuleStore:
    """Source texts by module name, plus the import hook that serves them."""

    def __init__(self) -> None:
        self._sources: Dict[str, str] = {}
        self._lock = threading.RLock()
        # Bumped by every change; each loaded module remembers the one it was loaded at.
        self._generation = 0
        self._loaded: Dict[str, int] = {}
        self._finder = _WorkbookFinder(self)

    # --- installation -------------------------------------------------------
    def install(self) -> None:
        if self._finder not in sys.meta_path:
            sys.meta_path.insert(0, self._finder)

    def uninstall(self) -> None:
        if self._finder in sys.meta_path:
            sys.meta_path.remove(self._finder)
        with self._lock:
            self._generation += 1
        self.drop_stale_modules()

    # --- the sources --------------------------------------------------------
    def set_module(self, name: str, code: str) -> None:
        """Store or replace a module's source; the next import runs it."""
        with self._lock:
            self._sources[name] = code
            self._generation += 1

    def delete_module(self, name: str) -> bool:
        """Remove a module; return whether it was stored."""
        with self._lock:
            existed = self._sources.pop(name, None) is not None
            self._generation += 1
            return existed

    def invalidate(self) -> None:
        """Make every loaded workbook module stale, e.g. after the packages they import have changed."""
        with self._lock:
            self._generation += 1

    def names(self) -> List[str]:
        with self._lock:
            return list(self._sources)

    def source_of(self, name: str) -> Optional[str]:
        with self._lock:
            return self._sources.get(name)

    def is_parent_of_stored(self, name: str) -> bool:
        prefix = name + "."
        with self._lock:
            return any(stored.startswith(prefix) for stored in self._sources)

    # --- loaded modules -----------------------------------------------------
    def import_module(self, name: str) -> ModuleType:
        """Import a module for a call, after dropping stale workbook modules."""
        self.drop_stale_modules()
        return importlib.import_module(name)

    def drop_stale_modules(self) -> None:
        """Remove from ``sys.modules`` the workbook modules loaded before the latest change."""
        with self._lock:
            for name, generation in list(self._loaded.items()):
                if generation == self._generation:
                    continue
                module = sys.modules.get(name)
                spec = getattr(module, "__spec__", None)
                if spec is not None and spec.loader is self._finder.loader:
                    if getattr(spec, "_initializing", False):
                        continue  # being imported right now; dropped by a later call
                    del sys.modules[name]
                del self._loaded[name]
            importlib.invalidate_caches()

    def _record_loaded(self, name: str) -> Optional[str]:
        """Note that `name` is being loaded now; return its source (None for a parent without code)."""
        with self._lock:
            self._loaded[name] = self._generation
            return self._sources.get(name)


class _WorkbookLoader(importlib.abc.Loader):
    def __init__(self, store: WorkbookModuleStore) -> None:
        self._store = store

    def create_module(self, spec):  # default module creation
        return None

    def exec_module(self, module: ModuleType) -> None:
        code = self._store._record_loaded(module.__name__)
        if code is None:
            # A parent of stored modules ("pkg" of "pkg.sub") that has no code.
            return
        filename = source_filename(module.__name__)
        module.__file__ = filename
        # Tracebacks of workbook code show its lines; an entry without a
        # modification time is never checked against the disk.
        linecache.cache[filename] = (len(code), None, code.splitlines(True), filename)
        exec(compile(code, filename, "exec", dont_inherit=True), module.__dict__)

    def get_source(self, fullname: str) -> Optional[str]:
        return self._store.source_of(fullname)


class _WorkbookFinder(importlib.abc.MetaPathFinder):
    def __init__(self, store: WorkbookModuleStore) -> None:
        self._store = store
        self.loader = _WorkbookLoader(store)

    def find_spec(self, fullname, path=None, target=None):
        if self._store.source_of(fullname) is not None:
            return self._spec(fullname)
        if self._store.is_parent_of_stored(fullname) and not self._found_elsewhere(fullname, path):
            return self._spec(fullname)
        return None

    def _spec(self, fullname: str):
        # Every workbook module may hold submodules ("a" and "a.b" both stored).
        return importlib.util.spec_from_loader(
            fullname, self.loader, origin=source_filename(fullname), is_package=True
        )

    def _found_elsewhere(self, fullname: str, path) -> bool:
        """Whether an installed package of that name exists, which then serves as the parent."""
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            try:
                if finder.find_spec(fullname, path) is not None:
                    return True
            except (ImportError, ValueError, AttributeError, TypeError):
                continue
        return False


def source_filename(module_name: str) -> str:
    return SOURCE_PREFIX + module_name.replace(".", "/") + ".py"
