"""Persistent user settings, kept as one JSON object in <base_dir>/settings.json.

A setting is named by a key; a dotted key ("editor.font_size") reaches into
nested objects, and the empty key names the whole settings object.  Writes go
to a temporary file in the same folder that then replaces settings.json, so a
crash mid-write never leaves a half-written file behind.  A missing or
unreadable file reads as empty settings: the store never fails on read.
"""

from __future__ import annotations

import copy
import json
import os
import tempfile
import threading
from pathlib import Path
from typing import Any, Dict, Optional, Tuple, Union

from vexolt_master.logging_config import get_logger

logger = get_logger(__name__)

SETTINGS_FILE_NAME = "settings.json"

_MISSING = object()


class SettingsManager:
    """JSON-file settings store; safe to call from several threads."""

    def __init__(self, base_dir: Union[str, Path]):
        # The folder is only created on the first write: a store that is
        # never written to leaves the user's home untouched.
        self.base_dir = Path(base_dir)
        self.settings_file = self.base_dir / SETTINGS_FILE_NAME
        self._lock = threading.Lock()
        self._cache: Dict[str, Any] = {}
        # (mtime_ns, size) of the file the cache was read from; None = not read yet.
        self._cache_stamp: Optional[Tuple[int, int]] = None
        self._missing_reported = False

    # ----------------------------------------------------------------- reading

    def get(self, key: Optional[str], default: Any = None) -> Any:
        """Value stored under `key` (a copy), or `default` when there is none."""
        if key is None or not isinstance(key, str):
            logger.warning("Settings read with an invalid key of type %s", type(key).__name__)
            return default
        with self._lock:
            settings = self._load()
            value = _lookup(settings, key)
        return default if value is _MISSING else copy.deepcopy(value)

    def get_all(self) -> Dict[str, Any]:
        """A copy of every setting."""
        with self._lock:
            return copy.deepcopy(self._load())

    # ----------------------------------------------------------------- writing

    def set(self, key: Optional[str], value: Any) -> bool:
        """Store `value` under `key` and persist it; False when the input is refused.

        A write that fails on disk is logged and raised to the caller.
        """
        if not isinstance(key, str) or not key.strip(".") or "" in key.split("."):
            logger.warning("Setting not saved: invalid key %r", key)
            return False
        try:
            stored = json.loads(json.dumps(value))
        except (TypeError, ValueError) as exc:
            logger.warning("Setting %r not saved: value cannot be stored as JSON (%s)", key, exc)
            return False
        with self._lock:
            settings = copy.deepcopy(self._load())
            _assign(settings, key, stored)
            self._write(settings)
        return True

    # ---------------------------------------------------------------- internals

    def _load(self) -> Dict[str, Any]:
        """Current settings; re-reads the file only when it changed on disk."""
        try:
            stat = self.settings_file.stat()
        except FileNotFoundError:
            if not self._missing_reported:
                logger.info("No settings file at %s; starting with empty settings", self.settings_file)
                self._missing_reported = True
            self._cache, self._cache_stamp = {}, None
            return self._cache
        except OSError as exc:
            logger.warning("Cannot read settings file %s: %s; using empty settings", self.settings_file, exc)
            return {}
        stamp = (stat.st_mtime_ns, stat.st_size)
        if stamp != self._cache_stamp:
            self._cache = self._read_file()
            self._cache_stamp = stamp
        return self._cache

    def _read_file(self) -> Dict[str, Any]:
        try:
            with open(self.settings_file, "r", encoding="utf-8") as handle:
                data = json.load(handle)
        except (OSError, ValueError) as exc:
            logger.warning("Settings file %s is unreadable (%s); using empty settings", self.settings_file, exc)
            return {}
        if not isinstance(data, dict):
            logger.warning(
                "Settings file %s holds a %s, not an object; using empty settings",
                self.settings_file,
                type(data).__name__,
            )
            return {}
        return data

    def _write(self, settings: Dict[str, Any]) -> None:
        self.base_dir.mkdir(parents=True, exist_ok=True)
        fd, temp_name = tempfile.mkstemp(prefix=".settings-", suffix=".tmp", dir=str(self.base_dir))
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as handle:
                json.dump(settings, handle, indent=2, ensure_ascii=False)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(temp_name, self.settings_file)
        except OSError as exc:
            logger.error("Failed to write settings file %s: %s", self.settings_file, exc)
            _remove_quietly(temp_name)
            raise
        except BaseException:
            _remove_quietly(temp_name)
            raise
        self._cache = settings
        stat = self.settings_file.stat()
        self._cache_stamp = (stat.st_mtime_ns, stat.st_size)


def _lookup(settings: Dict[str, Any], key: str) -> Any:
    if key == "":
        return settings
    if key in settings:
        return settings[key]
    node: Any = settings
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return _MISSING
        node = node[part]
    return node


def _assign(settings: Dict[str, Any], key: str, value: Any) -> None:
    """Set a (possibly dotted) key; a top-level key holding the dots verbatim wins."""
    if key in settings or "." not in key:
        settings[key] = value
        return
    parts = key.split(".")
    node = settings
    for part in parts[:-1]:
        child = node.get(part)
        if not isinstance(child, dict):
            child = {}
            node[part] = child
        node = child
    node[parts[-1]] = value


def _remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass
