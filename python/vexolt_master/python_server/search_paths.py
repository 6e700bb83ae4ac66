"""Changes of the module search path and unloading of modules from given folders.

The pure functions take the path list and module table as arguments so they
are tested without touching the kernel's own interpreter state.
"""

from __future__ import annotations

import logging
import os
from typing import Dict, Iterable, List

logger = logging.getLogger("vexolt_master.python_server")


def text_paths(value: object, what: str) -> List[str]:
    """The non-empty texts of a list from a message; anything else is dropped with a warning."""
    if value is None:
        return []
    if not isinstance(value, list):
        logger.warning("Ignoring %s: not a list", what)
        return []
    paths = [item for item in value if isinstance(item, str) and item]
    if len(paths) != len(value):
        logger.warning("Ignoring %d entries of %s that are not paths", len(value) - len(paths), what)
    return paths


def changed_search_path(current: List[str], old_paths: Iterable[str], new_paths: Iterable[str]) -> List[str]:
    """Return `current` without `old_paths`, with `new_paths` in front in their order.

    The new paths go first so that a workbook's packages win over the ones
    the interpreter brings; a path already present moves to the front.
    """
    new_list = list(dict.fromkeys(new_paths))
    dropped = {_normal(path) for path in old_paths} | {_normal(path) for path in new_list}
    kept = [entry for entry in current if _normal(entry) not in dropped]
    return new_list + kept


def modules_under(paths: Iterable[str], modules: Dict[str, object]) -> List[str]:
    """Names of the modules in `modules` whose file lies inside one of the folders `paths`."""
    folders = [_normal(path) for path in paths]
    found = []
    for name, module in list(modules.items()):
        filename = getattr(module, "__file__", None)
        if not isinstance(filename, str):
            continue
        location = _normal(filename)
        if any(location.startswith(folder + os.sep) for folder in folders):
            found.append(name)
    return found


def _normal(path: str) -> str:
    return os.path.normcase(os.path.abspath(path)).rstrip(os.sep)
