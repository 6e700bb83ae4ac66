"""MonacoEditor's code and debug line; OutputLevel's visibility rule."""
from __future__ import annotations

import pytest

from vexolt_master.ide.gui.monaco_editor import MonacoEditor
from vexolt_master.ide.gui.output_level import OutputLevel

CODE = "a = 1\nb = 2\nc = 3"


@pytest.fixture
def editor(qapp):
    widget = MonacoEditor("alpha", "wb1", CODE)
    yield widget
    widget.deleteLater()


def highlighted_block(editor):
    selections = editor.text_edit.extraSelections()
    return [selection.cursor.blockNumber() + 1 for selection in selections]


def test_attributes_and_code_round_trip(editor):
    assert (editor.workbook_id, editor.module_name, editor.get_code()) == ("wb1", "alpha", CODE)

    editor.set_code("x = 42\n")

    assert editor.get_code() == "x = 42\n"


@pytest.mark.parametrize("line, expected", [(1, 1), (3, 3), ("2", 2)])
def test_debug_line_highlights_that_line(editor, line, expected):
    editor.set_debug_line(line)

    assert editor.debug_line == expected
    assert highlighted_block(editor) == [expected]
    assert editor.text_edit.textCursor().blockNumber() + 1 == expected


@pytest.mark.parametrize("line", [None, 0, 4, -1, "x", True, [2]])
def test_debug_line_not_in_the_text_clears_highlight(editor, line):
    editor.set_debug_line(2)

    editor.set_debug_line(line)

    assert editor.debug_line is None
    assert highlighted_block(editor) == []


@pytest.mark.parametrize(
    "line_level, console_level, shown",
    [
        (OutputLevel.SIMPLE, OutputLevel.SIMPLE, True),
        (OutputLevel.SIMPLE, OutputLevel.DETAILED, True),
        (OutputLevel.DETAILED, OutputLevel.DETAILED, True),
        (OutputLevel.DETAILED, OutputLevel.SIMPLE, False),
    ],
)
def test_output_level_visibility(line_level, console_level, shown):
    assert line_level.is_shown_at(console_level) is shown
