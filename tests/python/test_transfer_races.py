"""Exports beside writers, and the argument sweep of the export, import and maintenance
methods: every wrong type is refused before the gate, and the client still closes at once."""
import pathlib
import threading
import time

import pytest

import quelmdb_py as q

WRITERS = 4
KEYS_PER_WRITER = 8
MAX_PUTS = 3000
MAX_EXPORTS = 40
PUTS_DURING_EXPORTS = 100


def record_state(rec):
    vector = None if rec.vector is None else [float(x) for x in rec.vector]
    return (rec.namespace, rec.key, rec.payload, rec.metadata, vector, rec.version, rec.created_at_ms,
            rec.updated_at_ms, rec.valid_at_ms)


def all_records(db):
    out = []
    for ns in db.list_namespaces():
        cursor = None
        while True:
            page = db.memory.list(ns, limit=50, cursor=cursor)
            out.extend(page.records)
            cursor = page.next_cursor
            if cursor is None:
                break
    return out


def joined(thread, seconds=120):
    thread.join(seconds)
    return not thread.is_alive()


def test_export_all_while_threads_put(tmp_path):
    db = q.connect(str(tmp_path / "db"))
    acked = {}  # (namespace, key) -> states of every acknowledged put
    lock = threading.Lock()
    stop = threading.Event()
    failures = []

    def writer(t):
        ns = f"writer/{t}"
        try:
            for i in range(MAX_PUTS):
                if stop.is_set():
                    return
                key = f"k{i % KEYS_PER_WRITER}"
                rec = db.put(ns, key, f"{key} words of round {i}", metadata={"round": i, "key": key},
                             vector=[float(t + 1), float(i % 7), 1.0])
                with lock:
                    acked.setdefault((ns, key), []).append(record_state(rec))
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(WRITERS)]
    for t in threads:
        t.start()
    exports = []
    try:
        while True:  # until every writer has some keys down (no order between the threads assumed)
            with lock:
                if len(acked) >= WRITERS * 2:
                    break
            time.sleep(0.001)
        # Export again and again until the writers have put many versions meanwhile.
        for n in range(MAX_EXPORTS):
            with lock:
                known_before = set(acked)
                puts = sum(len(v) for v in acked.values())
            if puts >= PUTS_DURING_EXPORTS and n >= 3:
                break
            path = tmp_path / f"export{n}.jsonl"
            report = db.export_all(str(path))
            exports.append((path, report, known_before))
    finally:
        stop.set()
        for t in threads:
            assert joined(t)
    db.close()
    assert failures == []

    for path, report, known_before in exports:
        with q.connect(str(tmp_path / f"fresh_{path.stem}"), backend="memory") as fresh:
            imported = fresh.import_file(str(path))
            assert (imported["inserted"], imported["errors"]) == (report["records_exported"], 0)
            records = all_records(fresh)
            assert len(records) == report["records_exported"]
            seen = set()
            for rec in records:
                key = (rec.namespace, rec.key)
                assert record_state(rec) in acked[key], key  # one acknowledged version, whole
                seen.add(key)
            assert known_before <= seen  # a key acknowledged before the export is in it


# --- the argument sweep -------------------------------------------------------------------------

TEXT_WRONG = [None, b"agent/main", 1, pathlib.Path("x"), ["x"]]
SWEEP = [
    # (method, valid arguments by name, {parameter: wrong values})
    ("export_all", {"path": "x.jsonl"}, {"path": TEXT_WRONG + ["\ud800"]}),
    ("export_namespace", {"path": "x.jsonl", "namespace": "agent/main"},
     {"path": TEXT_WRONG, "namespace": TEXT_WRONG + ["\ud800"]}),
    ("import_file", {"path": "x.jsonl"}, {"path": TEXT_WRONG}),
    ("bulk_import", {"path": "x.qdbdump"}, {"path": TEXT_WRONG}),
    ("bulk_import_bytes", {"data": b""}, {"data": [None, "QDBJSON", bytearray(b"x"), memoryview(b"x"), 1, [1]]}),
    ("reindex_hnsw_from_text", {"namespace": "agent/main", "page_size": 10},
     {"namespace": TEXT_WRONG, "page_size": [None, -1, 2 ** 64, "10", 10.0, [10]]}),
    ("recover_archived_nodes", {"summary_id": "7"}, {"summary_id": [None, 7, b"7", ["7"]]}),
    ("audit_text_index", {"namespace": "agent/main", "deep": False},
     {"namespace": [b"agent/main", 1, ["x"], "\ud800"], "deep": [1, 0, "True", None, [True]]}),
]
NO_ARGUMENTS = ["compact_wal", "compact_layout", "rebuild_index", "repair_text_index"]
FORWARDERS = {"recover_archived_nodes": "wiki"}


@pytest.mark.parametrize("method, valid, wrong", SWEEP, ids=[s[0] for s in SWEEP])
def test_argument_sweep(tmp_path, method, valid, wrong):
    db = q.connect(str(tmp_path / "db"))
    owner = getattr(db, FORWARDERS.get(method, "system"))
    for call in (getattr(db, method), getattr(owner, method)):
        for param, values in wrong.items():
            for value in values:
                with pytest.raises((TypeError, OverflowError, ValueError)) as info:
                    call(**{**valid, param: value})
                assert info.value.__notes__ == [f"while processing '{param}'"], (method, param, value)
        with pytest.raises(TypeError):
            call(**valid, unknown=1)
        with pytest.raises(TypeError):
            call(*valid.values(), *valid.values())  # too many
    for name in NO_ARGUMENTS:
        with pytest.raises(TypeError):
            getattr(db, name)(1)
    # No refused call kept a guard: close returns at once.
    closer = threading.Thread(target=db.close)
    closer.start()
    assert joined(closer)


def test_close_waits_for_a_bulk_import_in_flight(tmp_path):
    # The import either ran whole before close finished or was refused at the gate; close never
    # cuts it short, so after a reopen the namespace holds all of its records or none.
    n = 150
    body = ",".join(f'{{"namespace": "bulk/ns", "key": "k{i}", "payload": "words {i}", "metadata": {{}}}}'
                    for i in range(n))
    data = b"QDBJSON\n\x01" + n.to_bytes(8, "little") + f"[{body}]".encode()
    for attempt in range(3):
        path = str(tmp_path / f"db{attempt}")
        db = q.connect(path)
        outcome = []
        started = threading.Event()

        def importer():
            started.set()
            try:
                outcome.append(db.bulk_import_bytes(data)["total_records"])
            except RuntimeError as e:
                outcome.append(str(e))

        thread = threading.Thread(target=importer)
        thread.start()
        started.wait()
        db.close()
        assert joined(thread)
        assert outcome in ([n], ["database is closing"])
        with q.connect(path) as again:
            assert again.count("bulk/ns") == (n if outcome == [n] else 0)
