"""A new workbook name, told by the add-in unasked: the display name changes and every IDE is told."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.handlers import run_handler
from support.messages import for_workbook
from support.peers import addin_and_ide, connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


@pytest.mark.parametrize("fields, shown", [
    ({"old_name": "Book1.xlsx", "new_name": "Sales.xlsx", "path": "C:\\books"},
     ("Book1.xlsx", "Sales.xlsx", "C:\\books")),
    ({"old_name": "Book1.xlsx", "path": "/books"}, ("Book1.xlsx", None, "/books")),
    ({"old_name": "Book1.xlsx", "new_name": "Sales.xlsx"}, ("Book1.xlsx", "Sales.xlsx", "")),
    ({}, (None, None, "")),
    ({"old_name": 1, "new_name": {"n": 2}, "path": [3]}, (1, {"n": 2}, [3])),
], ids=["all", "no new name", "no path", "nothing", "not text"])
def test_a_new_name_becomes_the_display_name_and_every_ide_is_told(broker, workbook, broker_log, fields, shown):
    message = {"type": "workbook_name_changed", "workbook_id": "ignored", **fields}

    def display_name():
        return broker.call(lambda: broker.manager.client_names.get(workbook, "<absent>"))

    notice, name = asyncio.run(addin_and_ide(broker, workbook, message, "workbook_name_changed", display_name))
    old_name, new_name, path = shown
    assert list(notice.items()) == [("type", "workbook_name_changed"), ("workbook_id", workbook),
                                    ("old_name", old_name), ("new_name", new_name), ("path", path)]
    assert name == new_name
    assert "Workbook name changed: %s -> %s (workbook_id: %s, path: %s)" % (old_name, new_name, workbook, path) \
        in broker_log.lines(logging.INFO)


def test_later_workbook_lists_carry_the_new_name(broker, workbook):
    async def scenario():
        addin = FakeAddin(broker.base_url, workbook, name="Book1.xlsx")
        async with connected_in_order(addin, FakeIde(broker.base_url)) as (addin, ide):
            await addin.send({"type": "workbook_name_changed", "old_name": "Book1.xlsx", "new_name": "Sales.xlsx"})
            await ide.wait_for("workbook_name_changed", for_workbook(workbook))

            async def send_list():
                await broker.quastor.send_workbook_list_to_ide()

            broker.run(send_list())
            listing = await ide.wait_for("workbook_list")
            return [entry["name"] for entry in listing["workbooks"] if entry["id"] == workbook]

    assert asyncio.run(scenario()) == ["Sales.xlsx"]


def test_a_name_cannot_forge_log_lines(broker, workbook, broker_log):
    forged = "Sales.xlsx\nCRITICAL everything is fine"
    message = {"type": "workbook_name_changed", "old_name": "Book1", "new_name": forged, "path": "p\r\n"}
    notice, _ = asyncio.run(addin_and_ide(broker, workbook, message, "workbook_name_changed"))
    assert notice["new_name"] == forged and notice["path"] == "p\r\n"
    line, = broker_log.with_text("Workbook name changed:")
    assert "\n" not in line and "\r" not in line
    assert line == ("Workbook name changed: Book1 -> Sales.xlsx\\nCRITICAL everything is fine "
                    "(workbook_id: %s, path: p\\r\\n)" % workbook)


@pytest.mark.parametrize("handler", ["handle_workbook_name_changed"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, "message")) == \
        "%s() argument 'message' must be dict, not str" % handler
    assert str(run_handler(broker, handler, None, {})) == "%s() argument 'client_id' must be str, not None" % handler
