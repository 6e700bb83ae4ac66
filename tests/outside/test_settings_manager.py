import json
import logging
import os
import threading

import pytest

from vexolt_master.business_layer.settings_manager import SettingsManager


@pytest.fixture
def base_dir(tmp_path):
    return tmp_path / "user" / ".vexolt"


def test_construction_and_reads_do_not_create_the_folder(base_dir):
    store = SettingsManager(base_dir)
    assert store.get("theme", "dark") == "dark"
    assert store.get_all() == {}
    assert not base_dir.exists()


def test_first_write_creates_folder_and_persists_for_a_new_store(base_dir):
    SettingsManager(str(base_dir)).set("theme", "light")
    on_disk = json.loads((base_dir / "settings.json").read_text(encoding="utf-8"))
    assert on_disk == {"theme": "light"}
    assert SettingsManager(base_dir).get("theme") == "light"


def test_dotted_keys_reach_into_nested_settings(base_dir):
    store = SettingsManager(base_dir)
    store.set("editor.font.size", 12)
    store.set("editor.tabs", 4)
    assert store.get_all() == {"editor": {"font": {"size": 12}, "tabs": 4}}
    assert store.get("editor.font.size") == 12
    assert store.get("editor.font.missing", "x") == "x"
    assert store.get("") == store.get_all()


def test_get_all_and_get_return_copies(base_dir):
    store = SettingsManager(base_dir)
    store.set("allowed_origins", ["http://a.example"])
    store.get_all()["allowed_origins"].append("http://evil.example")
    store.get("allowed_origins").append("http://evil.example")
    assert store.get("allowed_origins") == ["http://a.example"]


def test_sees_changes_written_by_another_store(base_dir):
    reader, writer = SettingsManager(base_dir), SettingsManager(base_dir)
    writer.set("a", 1)
    assert reader.get("a") == 1
    writer.set("a", 22)
    assert reader.get("a") == 22


@pytest.mark.parametrize(
    "content",
    [b"{not json", b"", b"[1, 2, 3]", b"\xff\xfe\x00garbage", b'"text"'],
    ids=["broken-json", "empty", "list", "binary", "string"],
)
def test_corrupt_file_reads_as_empty_with_a_warning(base_dir, content, caplog):
    base_dir.mkdir(parents=True)
    (base_dir / "settings.json").write_bytes(content)
    store = SettingsManager(base_dir)
    with caplog.at_level(logging.WARNING):
        assert store.get_all() == {}
        assert store.get("x", 5) == 5
    assert any(r.levelno == logging.WARNING for r in caplog.records)
    # A later write replaces the corrupt file with a valid one.
    store.set("x", 1)
    assert json.loads((base_dir / "settings.json").read_text()) == {"x": 1}


@pytest.mark.parametrize("key", [None, "", ".", "a..b", "a.", 42])
def test_invalid_keys_are_refused_without_writing(base_dir, key, caplog):
    store = SettingsManager(base_dir)
    with caplog.at_level(logging.WARNING):
        assert store.set(key, 1) is False
    assert "invalid key" in caplog.text
    assert not base_dir.exists()


def test_value_that_is_not_json_is_refused(base_dir):
    store = SettingsManager(base_dir)
    assert store.set("when", object()) is False
    assert store.get_all() == {}


def test_failed_write_keeps_the_old_file_and_leaves_no_temp_file(base_dir, monkeypatch):
    store = SettingsManager(base_dir)
    store.set("keep", "me")

    def failing_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", failing_replace)
    with pytest.raises(OSError):
        store.set("keep", "lost")
    monkeypatch.undo()
    assert sorted(p.name for p in base_dir.iterdir()) == ["settings.json"]
    assert SettingsManager(base_dir).get("keep") == "me"


def test_concurrent_writers_lose_no_update(base_dir):
    store = SettingsManager(base_dir)

    def write(prefix):
        for i in range(20):
            store.set(f"{prefix}{i}", i)

    threads = [threading.Thread(target=write, args=(p,)) for p in "abcd"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(SettingsManager(base_dir).get_all()) == 80
