"""Export and import: export_all and export_namespace, import_file, and the framed bulk
stream of bulk_import and bulk_import_bytes, with their files, reports and audit records."""
import datetime
import json
import os
import struct

import pytest

import quelmdb_py as q

NS = "agent/main"
EXPORT_KEYS = ["records_exported", "namespaces", "path", "duration_ms"]
IMPORT_KEYS = ["inserted", "updated", "skipped", "errors", "duration_ms", "failures"]
BULK_KEYS = ["total_records", "batches_committed", "duration_ms"]


@pytest.fixture
def audit_log(tmp_path, monkeypatch):
    path = tmp_path / "audit.log"
    monkeypatch.setenv("QUELMDB_AUDIT_LOG_PATH", str(path))
    return path


@pytest.fixture
def db(tmp_path, audit_log):
    client = q.connect(str(tmp_path / "db"))
    yield client
    client.close()


def audit_events(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def audited(path, op):
    return [(e["namespace"], e["key"], e["outcome"], e["reason"]) for e in audit_events(path) if e["op"] == op]


def stream(records, declared=None, version=1, magic=b"QDBJSON\n"):
    body = json.dumps(records).encode() if not isinstance(records, bytes) else records
    count = len(records) if declared is None else declared
    return magic + bytes([version]) + struct.pack("<Q", count) + body


def bulk_record(key, payload="bulk text", **extra):
    return {"namespace": NS, "key": key, "payload": payload, "metadata": {}, **extra}


def record_state(rec):
    """What a round trip must keep of a record."""
    vector = None if rec.vector is None else [float(x) for x in rec.vector]
    return (rec.namespace, rec.key, rec.payload, rec.metadata, vector, rec.version, rec.created_at_ms,
            rec.updated_at_ms, rec.valid_at_ms, rec.confidence, rec.expires_at_ms)


# --- export ------------------------------------------------------------------------------------


def test_export_of_an_empty_database_writes_an_empty_file(db, tmp_path, audit_log):
    target = tmp_path / "out" / "nested" / "all.jsonl"  # parents that do not exist yet
    report = db.export_all(str(target))
    assert list(report) == EXPORT_KEYS
    assert report["records_exported"] == 0 and report["namespaces"] == []
    assert report["path"] == str(target) and isinstance(report["duration_ms"], int)
    assert target.read_bytes() == b""
    assert audited(audit_log, "export_all") == [("N/A", "N/A", "ok", None)]


def test_export_namespace_cases(db, tmp_path, audit_log):
    db.put(NS, "a", "first payload")
    db.put("other/ns", "b", "second payload")
    # A valid namespace without records: an empty file naming exactly that namespace.
    empty = tmp_path / "empty.jsonl"
    report = db.export_namespace(str(empty), "nobody/here")
    assert (report["records_exported"], report["namespaces"]) == (0, ["nobody/here"])
    assert empty.read_bytes() == b""
    # One namespace's records only.
    one = tmp_path / "one.jsonl"
    report = db.export_namespace(path=str(one), namespace=NS)
    assert list(report) == EXPORT_KEYS and (report["records_exported"], report["namespaces"]) == (1, [NS])
    assert [json.loads(line)["key"] for line in one.read_text().splitlines()] == ["a"]
    # An invalid namespace: ValidationError, no file, and an "err" record naming the text given.
    bad = tmp_path / "bad.jsonl"
    with pytest.raises(q.ValidationError, match="namespace"):
        db.export_namespace(str(bad), "has space")
    assert not bad.exists()
    assert audited(audit_log, "export_namespace") == [
        ("nobody/here", "N/A", "ok", None), (NS, "N/A", "ok", None), ("has space", "N/A", "err", None)]


def test_export_all_covers_every_namespace_in_order(db, tmp_path):
    for ns, key in [("b/ns", "k1"), ("a/ns", "k2"), ("a/ns", "k1")]:
        db.put(ns, key, f"payload of {key}")
    target = tmp_path / "all.jsonl"
    report = db.export_all(str(target))
    assert report["records_exported"] == 3 and report["namespaces"] == ["a/ns", "b/ns"]
    lines = [json.loads(line) for line in target.read_text().splitlines()]
    assert [(line["namespace"], line["key"]) for line in lines] == [("a/ns", "k1"), ("a/ns", "k2"), ("b/ns", "k1")]


def test_export_base_directory(tmp_path, monkeypatch, audit_log):
    base = tmp_path / "exports"
    (base / "sub").mkdir(parents=True)  # confined exports create no folders
    monkeypatch.setenv("QUELMDB_EXPORT_BASE_DIR", str(base))
    with q.connect(str(tmp_path / "db")) as db:
        db.put(NS, "k", "payload")
        # A relative path counts from the base; the report names the resolved path.
        report = db.export_all("sub/x.jsonl")
        assert report["path"] == str(base / "sub" / "x.jsonl") and report["records_exported"] == 1
        assert (base / "sub" / "x.jsonl").exists()
        # An absolute path outside it, and any "..", are refused and write nothing.
        outside = tmp_path / "outside.jsonl"
        for path in [str(outside), "../outside.jsonl", "sub/../../outside.jsonl"]:
            with pytest.raises(q.ValidationError, match="path"):
                db.export_all(path)
            with pytest.raises(q.ValidationError, match="path"):
                db.export_namespace(path, NS)
        assert not outside.exists()
        # The imports resolve their paths the same way.
        assert db.import_file("sub/x.jsonl")["updated"] == 1
        with pytest.raises(q.ValidationError, match="path"):
            db.import_file(str(outside))
    assert [e[2] for e in audited(audit_log, "export_all")] == ["ok", "err", "err", "err"]


def test_read_only_database_exports_and_refuses_imports(tmp_path):
    path = str(tmp_path / "db")
    with q.connect(path) as db:
        db.put(NS, "k", "kept payload")
        db.export_all(str(tmp_path / "seed.jsonl"))
    with q.connect(path, read_only=True) as ro:
        report = ro.export_all(str(tmp_path / "ro.jsonl"))
        assert report["records_exported"] == 1
        assert ro.system.export_namespace(str(tmp_path / "ro_ns.jsonl"), NS)["records_exported"] == 1
        with pytest.raises(q.ValidationError) as info:
            ro.import_file(str(tmp_path / "seed.jsonl"))
        assert str(info.value) == (
            "Validation error on read_only: import_file is not available when QuelmDB is opened read-only")
        for call in (lambda: ro.bulk_import_bytes(stream([])), lambda: ro.bulk_import(str(tmp_path / "seed.jsonl"))):
            with pytest.raises(q.ValidationError, match="read_only"):
                call()


# --- import_file ---------------------------------------------------------------------------------


def test_round_trip_into_a_fresh_database(db, tmp_path):
    first = db.put(NS, "a", "alpha beta", metadata={"n": 1, "tag": "x", "when": datetime.datetime(
        2024, 5, 1, tzinfo=datetime.timezone.utc)}, vector=[0.5, 0.25, 0.0])
    db.put("other/ns", "b", "gamma", ttl_ms=3_600_000)
    second = db.put("other/ns", "b", "gamma delta", ttl_ms=3_600_000)  # version 2
    target = tmp_path / "rt.jsonl"
    assert db.export_all(str(target))["records_exported"] == 2

    with q.connect(str(tmp_path / "fresh")) as fresh:
        report = fresh.import_file(str(target))
        assert list(report) == IMPORT_KEYS
        assert (report["inserted"], report["updated"], report["skipped"], report["errors"]) == (2, 0, 0, 0)
        for rec in (first, second):
            assert record_state(fresh.memory.get(rec.namespace, rec.key)) == record_state(rec)
        # Imported records are listed and found by text at once (the derived indexes are rebuilt).
        assert [r.key for r in fresh.memory.list(NS).records] == ["a"]
        assert fresh.audit_text_index()["passed"] is True
        # The same file again writes over the records: updates.
        again = fresh.system.import_file(path=str(target))
        assert (again["inserted"], again["updated"]) == (0, 2)


def test_import_counts_blank_and_bad_lines(db, tmp_path, audit_log):
    source = tmp_path / "src.jsonl"
    db.put(NS, "one", "first")
    db.put(NS, "two", "second")
    db.export_all(str(source))
    good = source.read_text().splitlines()
    # A blank line, a line of white space with a CRLF ending, an unterminated object, and two
    # valid lines of which the last lacks its line feed and has a CR.
    text = "\n" + good[0] + "\r\n" + '{"schema_version": 2, "namespace": "x"\n' + " \t\r\n" + good[1] + "\r"
    mixed = tmp_path / "mixed.jsonl"
    mixed.write_text(text)
    before = db.operational_metrics()["import_errors"]
    with q.connect(str(tmp_path / "fresh")) as fresh:
        report = fresh.import_file(str(mixed))
        assert (report["inserted"], report["updated"], report["skipped"], report["errors"]) == (2, 0, 2, 1)
        assert report["failures"] == [{"line": 3, "reason": "EOF while parsing an object at column 39"}]
        assert sorted(r.key for r in fresh.memory.list(NS).records) == ["one", "two"]
    assert db.operational_metrics()["import_errors"] == before + 1
    assert audited(audit_log, "import_file") == [("N/A", "N/A", "ok", None)]


def test_import_of_lines_the_conversion_or_the_import_refuses(db, tmp_path):
    db.put(NS, "k", "p")
    db.export_all(str(tmp_path / "one.jsonl"))
    line = json.loads((tmp_path / "one.jsonl").read_text())
    cases = [
        {**line, "schema_version": 9},                             # conversion: unknown schema
        {**line, "valid_at_ms": 10, "invalid_at_ms": 5},           # conversion: reversed window
        {**line, "namespace": "has space", "key": "k2"},           # the import's own check
        {**line, "schema_version": 1, "key": "old"},               # a version 1 line is fine
        {**line, "key": "k3", "valid_at_ms": 7, "invalid_at_ms": 7},  # an empty window is fine
    ]
    path = tmp_path / "cases.jsonl"
    path.write_text("".join(json.dumps(c) + "\n" for c in cases))
    with q.connect(str(tmp_path / "fresh")) as fresh:
        report = fresh.import_file(str(path))
        assert (report["inserted"], report["updated"], report["errors"]) == (2, 0, 3)
        # Each failing line by number and reason, the import's own refusals among the readers'.
        assert report["failures"] == [
            {"line": 1, "reason": "Validation error on schema_version: unsupported memory export schema_version 9; "
                                  "supported: 1..=2"},
            {"line": 2, "reason": "Validation error on invalid_at_ms: valid_at_ms (10) must be <= invalid_at_ms (5)"},
            {"line": 3, "reason": "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, "
                                  "'.', '_', '/', '-'"},
        ]
        assert fresh.memory.get(NS, "old").payload == "p"


def test_import_names_the_first_failures_and_counts_them_all(db, tmp_path):
    db.put(NS, "k", "p")
    db.export_all(str(tmp_path / "one.jsonl"))
    good = (tmp_path / "one.jsonl").read_text()
    # Twelve bad lines among good ones and blank ones: the first ten are named, all twelve counted.
    lines = []
    for i in range(12):
        lines += ["", "[1, 2]" if i % 2 else json.dumps({**json.loads(good), "namespace": "bad ns"}), good.strip()]
    path = tmp_path / "many.jsonl"
    path.write_text("\n".join(lines) + "\n")
    with q.connect(str(tmp_path / "fresh")) as fresh:
        report = fresh.import_file(str(path))
        assert (report["inserted"], report["updated"], report["skipped"], report["errors"]) == (1, 11, 12, 12)
        assert [f["line"] for f in report["failures"]] == [2 + 3 * i for i in range(10)]
        assert report["failures"][0]["reason"].startswith("Validation error on namespace:")
        assert report["failures"][1]["reason"] == "invalid type: integer `2`, expected a string at column 5"


def test_import_of_long_lines_across_buffer_reads(db, tmp_path):
    # Lines longer than one 8 KiB read, and line ends that fall on the buffer's edges.
    for i in range(6):
        db.put(NS, f"k{i}", "word " * (1500 + 997 * i))
    db.export_all(str(tmp_path / "long.jsonl"))
    with q.connect(str(tmp_path / "fresh")) as fresh:
        assert fresh.import_file(str(tmp_path / "long.jsonl"))["inserted"] == 6
        for i in range(6):
            assert fresh.memory.get(NS, f"k{i}").payload == "word " * (1500 + 997 * i)


def test_import_of_invalid_utf8_imports_nothing(db, tmp_path, audit_log):
    db.put(NS, "a", "valid")
    source = tmp_path / "src.jsonl"
    db.export_all(str(source))
    # A valid line first: the bad byte on the second line must stop the import before any write.
    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(source.read_bytes() + b'{"payload": "\xff"}\n')
    with q.connect(str(tmp_path / "fresh")) as fresh:
        with pytest.raises(q.StorageError) as info:
            fresh.import_file(str(bad))
        assert str(info.value) == "IO error: stream did not contain valid UTF-8"
        assert fresh.list_namespaces() == [] and fresh.memory.get(NS, "a") is None
    with pytest.raises(q.StorageError):
        db.import_file(str(tmp_path / "missing.jsonl"))
    assert [e[2] for e in audited(audit_log, "import_file")] == ["err", "err"]


# --- the bulk stream ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, cls, message",
    [
        (b"", q.StorageError, "IO error: failed to fill whole buffer"),
        (b"QDBJSON", q.StorageError, "IO error: failed to fill whole buffer"),
        (b"QDBJSON\n", q.StorageError, "IO error: failed to fill whole buffer"),
        (b"QDBJSON\n\x01" + bytes(7), q.StorageError, "IO error: failed to fill whole buffer"),
        (stream([], magic=b"XDBJSON\n"), q.ValidationError,
         "Validation error on header: invalid magic bytes: expected QDBJSON\\n"),
        (stream([], version=2), q.ValidationError, "Validation error on version: unsupported format version: 2"),
        (stream([], declared=2), q.ValidationError, "Validation error on count: declared 2 records but got 0"),
        (stream([bulk_record("a")], declared=0), q.ValidationError,
         "Validation error on count: declared 0 records but got 1"),
    ],
)
def test_bulk_stream_refusals(db, data, cls, message):
    with pytest.raises(cls) as info:
        db.bulk_import_bytes(data)
    assert str(info.value) == message
    assert db.list_namespaces() == []


@pytest.mark.parametrize("body", [b"[]x", b"", b"[{\"namespace\": 1}]", b"{}"])
def test_bulk_body_refusals(db, body):
    with pytest.raises(q.ValidationError) as info:
        db.bulk_import_bytes(stream(body, declared=0))
    assert str(info.value).startswith("Validation error on body: JSON deserialization failed: ")


def test_bulk_import_of_nothing_and_of_records(db, audit_log):
    report = db.bulk_import_bytes(b"QDBJSON\n\x01" + bytes(8) + b" [ ] \n")
    assert list(report) == BULK_KEYS and (report["total_records"], report["batches_committed"]) == (0, 0)
    records = [
        bulk_record("plain", "the quick brown fox"),
        bulk_record("meta", metadata={"n": {"Int": 5}, "when": {"DateTime": "2024-01-02T03:04:05Z"}},
                    vector=[0.0, 1.0], confidence=0.25),
        bulk_record("held", quarantine=True),
    ]
    report = db.system.bulk_import_bytes(data=stream(records))
    assert (report["total_records"], report["batches_committed"]) == (3, 1)
    meta = db.memory.get(NS, "meta")
    assert meta.metadata == {"n": 5, "when": datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)}
    assert [float(x) for x in meta.vector] == [0.0, 1.0] and meta.confidence == 0.25 and meta.version == 1
    held = db.memory.get(NS, "held")
    assert (held.quarantine_reason, held.quarantined_by) == ("explicit_write", "system:bulk_import")
    # The records are indexed at once: listed, found by their text, and the audit passes.
    assert [h.key for h in db.memory.list(NS).records] == ["meta", "plain"]
    assert db.audit_text_index()["passed"] is True
    assert audited(audit_log, "bulk_import") == [("N/A", "N/A", "ok", None), ("N/A", "N/A", "ok", "1 quarantined")]


def test_bulk_import_stops_at_a_derived_record(db, audit_log):
    records = [bulk_record("first"), bulk_record("second", confidence_class="Derived"), bulk_record("third")]
    with pytest.raises(q.ValidationError) as info:
        db.bulk_import_bytes(stream(records))
    assert str(info.value) == (
        "Validation error on confidence_class: derived records are not supported by bulk import; use put_batch")
    assert db.memory.get(NS, "first") is not None
    assert db.memory.get(NS, "second") is None and db.memory.get(NS, "third") is None
    assert audited(audit_log, "bulk_import") == []


@pytest.mark.parametrize("interval, records, batches", [
    (None, 25_000, 3),
    ("0", 25_000, 3),  # 0 means unset: chunks of 10,000
    ("7", 21, 3),
    ("7", 22, 4),
    ("1", 5, 5),
])
def test_bulk_import_chunks(tmp_path, monkeypatch, interval, records, batches):
    if interval is None:
        monkeypatch.delenv("QUELMDB_BULK_COMMIT_INTERVAL", raising=False)
    else:
        monkeypatch.setenv("QUELMDB_BULK_COMMIT_INTERVAL", interval)
    with q.connect(str(tmp_path / "db"), backend="memory") as db:
        report = db.bulk_import_bytes(stream([bulk_record(f"k{i}", "x") for i in range(records)]))
        assert (report["total_records"], report["batches_committed"]) == (records, batches)
        assert db.count(NS) == records


def test_bulk_import_from_a_file(db, tmp_path):
    path = tmp_path / "dump.qdbdump"
    path.write_bytes(stream([bulk_record("f1"), bulk_record("f2")]))
    report = db.bulk_import(str(path))
    assert list(report) == BULK_KEYS and (report["total_records"], report["batches_committed"]) == (2, 1)
    assert db.count(NS) == 2
    (tmp_path / "short.qdbdump").write_bytes(b"QDBJSON\n")
    with pytest.raises(q.StorageError, match="failed to fill whole buffer"):
        db.bulk_import(str(tmp_path / "short.qdbdump"))
    with pytest.raises(q.StorageError):
        db.bulk_import(str(tmp_path / "missing.qdbdump"))


def test_bulk_import_bytes_takes_bytes_only(db):
    class Sub(bytes):
        pass

    assert db.bulk_import_bytes(Sub(stream([])))["total_records"] == 0
    for wrong, name in [(bytearray(stream([])), "bytearray"), (memoryview(stream([])), "memoryview"),
                        (stream([]).decode("latin-1"), "str"), (None, None)]:
        with pytest.raises(TypeError) as info:
            db.bulk_import_bytes(wrong)
        expected = ("'None' is not an instance of 'bytes'" if name is None
                    else f"'{name}' object is not an instance of 'bytes'")
        assert str(info.value) == expected
        assert info.value.__notes__ == ["while processing 'data'"]


def test_paths_that_are_no_regular_files(db, tmp_path, audit_log):
    folder = tmp_path / "a_folder"
    folder.mkdir()
    for call in (lambda: db.export_all(str(folder)), lambda: db.export_namespace(str(folder), NS),
                 lambda: db.import_file(str(folder)), lambda: db.bulk_import(str(folder))):
        with pytest.raises(q.StorageError):
            call()
    assert folder.is_dir() and list(folder.iterdir()) == []
    assert [e[2] for e in audited(audit_log, "export_all") + audited(audit_log, "import_file")] == ["err", "err"]


def test_reserved_metadata_names_are_refused_on_both_imports(db, tmp_path):
    # A "__quelm_" name would overwrite the record's own stored fields.
    reserved = {"__quelm_namespace": {"String": "elsewhere"}}
    with pytest.raises(q.ValidationError, match="^Validation error on body: "):
        db.bulk_import_bytes(stream([bulk_record("a", metadata=reserved)]))
    db.put(NS, "b", "payload")
    db.export_all(str(tmp_path / "one.jsonl"))
    line = json.loads((tmp_path / "one.jsonl").read_text())
    (tmp_path / "reserved.jsonl").write_text(json.dumps({**line, "metadata": reserved}) + "\n")
    report = db.import_file(str(tmp_path / "reserved.jsonl"))
    assert (report["inserted"], report["updated"], report["errors"]) == (0, 0, 1)
    assert db.memory.get(NS, "a") is None and db.memory.get(NS, "b").namespace == NS
