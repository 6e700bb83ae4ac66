"""What the three connect-time tasks share: their argument checks, and no work at all for a
connection that is no longer the registered one when the work would start."""

from __future__ import annotations

import pytest

from support.sockets import ScriptedSocket

TASKS = {"addin": "on_addin_coonection", "ide": "on_ide_connection", "kernel": "on_kernel_connection"}


@pytest.mark.parametrize("name", sorted(TASKS.values()))
@pytest.mark.parametrize("client_type, client_id, refused", [("addin", 7, "client_id"), (None, "wb", "client_type")])
def test_connect_tasks_refuse_type_and_id_that_are_not_text(broker, quastor, name, client_type, client_id, refused):
    with pytest.raises(TypeError, match=refused):
        broker.run(getattr(quastor, name)(None, client_type, client_id))


@pytest.mark.parametrize("client_type", sorted(TASKS))
@pytest.mark.parametrize("replaced", [True, False], ids=["replaced", "forgotten"])
def test_no_work_for_a_connection_that_was_replaced_or_forgotten(broker, quastor, workbook, registry, module_values,
                                                                  client_type, replaced):
    """A newer connection under the same id does its own work (a kernel restarted by force is
    forgotten until the new one connects): the old connection's work would reach the new peer."""
    installs = []

    async def install(workbook_id):
        installs.append(workbook_id)

    module_values(handle_workbook_packages_install=install)
    module_values(ADDIN_REQUEST_TIMEOUT=0.3)
    current = ScriptedSocket()
    if replaced:
        registry.add(client_type, workbook, current)
    old = ScriptedSocket()

    broker.run(getattr(quastor, TASKS[client_type])(old, client_type, workbook))

    assert old.sent == [] and current.sent == [] and installs == []
    assert broker.call(broker.manager.kernel_processes.get, workbook) is None
