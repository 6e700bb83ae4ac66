"""The connect-time tasks check their declared text arguments before they start."""

from __future__ import annotations

import pytest


@pytest.mark.parametrize("name", ["on_addin_coonection", "on_ide_connection", "on_kernel_connection"])
@pytest.mark.parametrize("client_type, client_id, refused", [("addin", 7, "client_id"), (None, "wb", "client_type")])
def test_connect_tasks_refuse_type_and_id_that_are_not_text(broker, quastor, name, client_type, client_id, refused):
    with pytest.raises(TypeError, match=refused):
        broker.run(getattr(quastor, name)(None, client_type, client_id))
