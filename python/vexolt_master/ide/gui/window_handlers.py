"""The main window's views of whole messages that the connection client hands over.

Mixed into `MainWindow`, which provides `log_to_console`, `statusBar`, the
panels, the editor tabs and the debugger state used here. The fields read
are those the peers are known to send; anything else in a message is ignored
and missing fields fall back to neutral defaults, so odd input shows as odd
text rather than failing.
"""
from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional

from .output_level import OutputLevel

logger = logging.getLogger(__name__)

Message = Dict[str, Any]

ERROR_COLOUR = "#ff6b6b"
SUCCESS_COLOUR = "#4caf50"
PIP_COLOURS = {
    "stderr": ERROR_COLOUR,
    "error": ERROR_COLOUR,
    "success": "#2ECC71",
    "warning": "#f0ad4e",
    "cached": "#999999",
}
STATUS_PREVIEW_ITEMS = 8
_ENVELOPE_KEYS = ("type", "request_id", "requestId", "workbook_id")


def _label(item: Any) -> str:
    """Short text of a completion, signature or diagnostic entry."""
    if isinstance(item, dict):
        for key in ("label", "name", "message", "text"):
            if item.get(key) is not None:
                return str(item[key])
    return str(item)


def _first_list(message: Message, *keys: str) -> List[Any]:
    for key in keys:
        if isinstance(message.get(key), list):
            return message[key]
    return []


def _summary(message: Message) -> str:
    """key=value pairs of a reply, without the envelope keys."""
    parts = ["%s=%s" % (key, value) for key, value in message.items() if key not in _ENVELOPE_KEYS]
    return ", ".join(parts) if parts else "(empty)"


class WindowHandlersMixin:
    """The 18 `_handle_*` operations of the main window."""

    def _init_handler_state(self) -> None:
        """The latest replies, kept for the user (and for inspection)."""
        self._last_package_replies: Dict[str, Message] = {}
        self._last_completion: Optional[Message] = None
        self._last_signature_help: Optional[Message] = None
        self._last_hover: Optional[Message] = None
        self._diagnostics: Dict[tuple, List[Any]] = {}
        self._settings: Dict[str, Any] = {}
        self._settings_by_path: Dict[str, Any] = {}

    # ----- packages ------------------------------------------------------------------
    def _handle_pip_output(self, message: Message) -> None:
        text = str(message.get("message", ""))
        colour = PIP_COLOURS.get(message.get("output_type"))
        if colour is None:
            self.package_manager.log_pip_output(text)
        else:
            self.package_manager.log_pip_output_colored(text, colour)

    def _handle_package_versions_response(self, message: Message) -> None:
        self._show_package_reply("Package versions", message)

    def _handle_package_extras_response(self, message: Message) -> None:
        self._show_package_reply("Package extras", message)

    def _handle_package_info_response(self, message: Message) -> None:
        self._show_package_reply("Package info", message)

    def _show_package_reply(self, title: str, message: Message) -> None:
        self._last_package_replies[message.get("type")] = message
        self.package_manager.log_pip_output(title + ": " + _summary(message))

    def _handle_package_paths_updated(self, message: Message) -> None:
        workbook_id = message.get("workbook_id")
        paths = message.get("paths")
        if not workbook_id or not isinstance(paths, list):
            logger.warning("package_paths_updated without workbook id or path list ignored")
            return
        self.package_manager.update_caches.emit(workbook_id, None, None, paths)
        self.package_manager.log_pip_output("Package paths updated: %d path(s)" % len(paths))

    # ----- editor assistance ------------------------------------------------------------
    def _handle_completion_response(self, message: Message) -> None:
        items = _first_list(message, "completions", "items")
        self._last_completion = message
        preview = ", ".join(_label(item) for item in items[:STATUS_PREVIEW_ITEMS])
        self.statusBar().showMessage("%d completion(s): %s" % (len(items), preview))

    def _handle_signature_help_response(self, message: Message) -> None:
        signatures = _first_list(message, "signatures")
        self._last_signature_help = message
        text = _label(signatures[0]) if signatures else str(message.get("signature", "") or "")
        self.statusBar().showMessage(text or "No signature")

    def _handle_hover_response(self, message: Message) -> None:
        self._last_hover = message
        for key in ("contents", "content", "text"):
            lines = str(message.get(key) or "").strip().splitlines()
            if lines:
                self.statusBar().showMessage(lines[0])
                return
        self.statusBar().showMessage("No information")

    def _handle_diagnostic_response(self, message: Message) -> None:
        diagnostics = _first_list(message, "diagnostics")
        key = (message.get("workbook_id"), message.get("module_name"))
        self._diagnostics[key] = diagnostics
        self.statusBar().showMessage("%d problem(s)" % len(diagnostics))

    # ----- event configuration -------------------------------------------------------
    def _handle_save_event_config_response(self, message: Message) -> None:
        if message.get("success"):
            self.log_to_console("Event configuration saved", level=OutputLevel.SIMPLE)
        else:
            error = message.get("error", "unknown error")
            self.log_to_console("Saving the event configuration failed: %s" % error, ERROR_COLOUR,
                                level=OutputLevel.SIMPLE)

    def _handle_validate_handler_response(self, message: Message) -> None:
        if message.get("valid", message.get("success")):
            self.log_to_console("Handler is valid", SUCCESS_COLOUR, level=OutputLevel.SIMPLE)
        else:
            error = message.get("error", "unknown error")
            self.log_to_console("Handler is not valid: %s" % error, ERROR_COLOUR, level=OutputLevel.SIMPLE)

    # ----- debugger ---------------------------------------------------------------------
    def _handle_debug_paused(self, message: Message) -> None:
        workbook_id = message.get("workbook_id")
        module = message.get("module_name", message.get("module"))
        line = message.get("line")
        self.statusBar().showMessage("Paused at %s:%s" % (module, line))
        if not workbook_id or not module:
            return
        self._clear_debug_highlight()
        editor = self.find_editor(workbook_id, module)
        if editor is not None:
            editor.set_debug_line(line)
            self._current_debug_editor = editor
            self.editor_tabs.setCurrentWidget(editor)
            return
        # The module is not open: ask for it; the client places the line on arrival.
        self._pending_debug_line = {"workbook_id": workbook_id, "module_name": module, "line": line}
        self._send({"type": "get_module", "workbook_id": workbook_id, "module_name": module})

    def _handle_debug_exception(self, message: Message) -> None:
        text = message.get("exception", message.get("message", message.get("error", "unknown exception")))
        self.log_to_console("Exception: %s" % text, ERROR_COLOUR, level=OutputLevel.SIMPLE)
        self._show_error_light()

    def _handle_debug_resumed(self, message: Message) -> None:
        self._clear_debug_highlight()
        self.statusBar().showMessage("Running")

    def _handle_debug_terminated(self, message: Message) -> None:
        self._set_debug_state(False, None)
        self.log_to_console("Debugging finished", level=OutputLevel.SIMPLE)

    def _handle_debug_evaluate_result(self, message: Message) -> None:
        expression = message.get("expression", "")
        if message.get("error"):
            self.log_to_console("%s: %s" % (expression, message["error"]), ERROR_COLOUR, level=OutputLevel.SIMPLE)
        else:
            self.log_to_console("%s = %s" % (expression, message.get("result")), level=OutputLevel.SIMPLE)

    def _clear_debug_highlight(self) -> None:
        editor: Optional[Any] = self._current_debug_editor
        if editor is not None:
            editor.clear_debug_line()
        self._current_debug_editor = None

    # ----- settings ------------------------------------------------------------------
    def _handle_all_settings_response(self, message: Message) -> None:
        settings = message.get("settings")
        if not isinstance(settings, dict):
            logger.warning("all_settings_response without a settings map ignored")
            return
        self._settings = settings
        self.log_to_console("Settings loaded (%d entries)" % len(settings), level=OutputLevel.DETAILED)

    def _handle_settings_response(self, message: Message) -> None:
        # Values are stored, never shown: a setting may hold a secret.
        path = message.get("path", "")
        self._settings_by_path[path] = message.get("value")
        self.statusBar().showMessage("Setting %s loaded" % (path or "(root)"))
