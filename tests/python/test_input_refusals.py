"""Input refused before anything is written: values whose index keys no store key can hold,
raw bytes and matrices as vectors, a NUL byte in a database path. Each refusal leaves the
database as it was, and the database still opens for writing afterwards."""
import array
import json
import struct

import pytest

import quelmdb_py as q

NS = "agent/main"
LONG = "v" * 70000


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db")


def state(db):
    """What every reader sees: the count, the listing, and each listed record by get."""
    listed = [(r.key, r.payload, r.metadata, r.version) for r in db.memory.list(NS).records]
    got = [(k, db.memory.get(NS, k).payload) for k, *_ in listed]
    return db.count(NS), listed, got


def metadata_refusal(field, key="k"):
    # namespace, field name, "s:" and the value, the record key and three separators
    return (f"Validation error on metadata: metadata field '{field}' cannot be indexed: its index key would be "
            f"{len(NS) + len(field) + 2 + len(LONG) + len(key) + 3} bytes, over the limit of 65535 "
            f"(namespace, field name, value and record key together)")


def test_values_too_long_to_index_are_refused_by_every_writer(path, tmp_path):
    long_name = "n" * 100000
    two_rows = memoryview(array.array("f", [1.0, 2.0])).cast("B").cast("f", (2, 1))
    with q.connect(path) as db:
        db.put(NS, "k", "kept", metadata={"m": "short"})
        rec = db.memory.get(NS, "k")
        before = state(db)
        writes = [
            (lambda: db.put(NS, "k", "p", metadata={"m": LONG}), metadata_refusal("m")),
            (lambda: db.put(NS, "new", "p", metadata={"m": LONG}), metadata_refusal("m", "new")),
            (lambda: db.put(NS, "new", "p", metadata={"tags": ["a", LONG]}), metadata_refusal("tags", "new")),
            (lambda: db.put(NS, "new", "p", metadata={long_name: 1}),
             "Validation error on metadata: metadata field '" + "n" * 64 + "... (100000 bytes)' cannot be indexed: "
             "its index key would be 100019 bytes, over the limit of 65535 (namespace, field name, value and record "
             "key together)"),
            (lambda: db.put(NS, "new", "one long word: " + LONG),
             "Validation error on payload: payload word of 70000 bytes cannot be indexed: its index key would be "
             "70031 bytes, over the limit of 65535"),
            (lambda: db.put_batch([{"namespace": NS, "key": "b1", "payload": "fine"},
                                   {"namespace": NS, "key": "b2", "metadata": {"m": LONG}}]), metadata_refusal("m", "b2")),
            (lambda: db.put_batch_raw(two_rows, ["r1", "r2"], metadatas=[None, {"m": LONG}], namespaces=[NS, NS]),
             metadata_refusal("m", "r2")),
            (lambda: db.query(f'UPDATE NODE#{rec.node_id} SET m = "{LONG}"'), metadata_refusal("m")),
        ]
        for write, message in writes:
            with pytest.raises(q.ValidationError) as info:
                write()
            assert str(info.value) == message
            assert state(db) == before
        # The import refuses the line and keeps the others.
        db.export_all(str(tmp_path / "one.jsonl"))
        line = json.loads((tmp_path / "one.jsonl").read_text())
        lines = [dict(line, key="i1"), dict(line, key="i2", metadata={"m": {"String": LONG}})]
        (tmp_path / "two.jsonl").write_text("".join(json.dumps(x) + "\n" for x in lines))
        report = db.import_file(str(tmp_path / "two.jsonl"))
        assert (report["inserted"], report["errors"]) == (1, 1)
        assert report["failures"] == [{"line": 2, "reason": metadata_refusal("m", "i2")}]
        assert db.memory.get(NS, "i2") is None
        # The bulk stream stops at the record, with the records before it stored whole.
        body = json.dumps([{"namespace": NS, "key": "s1", "payload": "p", "metadata": {}},
                           {"namespace": NS, "key": "s2", "payload": "p", "metadata": {"m": {"String": LONG}}}])
        with pytest.raises(q.ValidationError) as info:
            db.bulk_import_bytes(b"QDBJSON\n\x01" + struct.pack("<Q", 2) + body.encode())
        assert str(info.value) == metadata_refusal("m", "s2")
        assert db.memory.get(NS, "s2") is None
        assert db.count(NS) == 3 and db.memory.get(NS, "s1") is not None
        # No record holds such a value, so a filter on one finds nothing (rather than failing).
        for filters in ({"m": LONG}, {long_name: 1}):
            assert db.memory.list(NS, filters=filters).records == []
            assert db.count(NS, filters) == 0
            assert db.delete_by_filter(NS, filters) == 0
        # A value at the limit is taken and found by its filter.
        at_limit = "w" * (65535 - (len(NS) + 1 + 2 + len("edge") + 3))
        db.put(NS, "edge", "p", metadata={"m": at_limit})
        assert [r.key for r in db.memory.list(NS, filters={"m": at_limit}).records] == ["edge"]
        final = state(db)
    # Nothing half-written stands in the way of the next writable open.
    with q.connect(path) as db:
        assert state(db) == final
        db.put(NS, "after", "p")
        assert db.count(NS) == final[0] + 1


def test_raw_bytes_and_matrices_are_no_vectors(path, np):
    with q.connect(path) as db:
        db.put(NS, "k", "p", vector=[1.0, 0.0])
        before = state(db), list(db.memory.get(NS, "k").vector)
        for vector in (b"12345678", bytearray(b"12345678"), memoryview(b"12345678"), np.ones(2, np.float32).tobytes(),
                       np.ones((2, 4)), np.ones((1, 2), np.float32)):
            with pytest.raises(TypeError, match=r"^Expected a list of floats or a NumPy array \(buffer protocol\)"):
                db.put(NS, "k", "changed", vector=vector)
            with pytest.raises(TypeError, match=r"^Expected a list of floats or a NumPy array \(buffer protocol\)"):
                db.put_batch([{"namespace": NS, "key": "new", "vector": vector}])
            with pytest.raises(TypeError, match=r"^Expected a list of floats or a NumPy array \(buffer protocol\)"):
                db.search(NS, vector)
            assert (state(db), list(db.memory.get(NS, "k").vector)) == before


def test_a_nul_byte_in_the_database_path_creates_nothing(tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    for path in (str(parent / "a\0b"), str(parent) + "/\0"):
        with pytest.raises(q.StorageError) as info:
            q.connect(path)
        shown = path.replace("\0", "\\0")
        # The same words as an export's or an import's refusal of such a path.
        assert str(info.value) == f"IO error: path '{shown}' contains a NUL byte, which no file name can hold"
    assert list(parent.iterdir()) == []
    with q.connect(str(tmp_path / "db")) as db:
        with pytest.raises(q.StorageError) as info:
            db.export_all(str(parent / "a\0b"))
        assert str(info.value) == f"IO error: path '{parent}/a\\0b' contains a NUL byte, which no file name can hold"


def test_an_empty_metadata_field_name_is_an_ordinary_name(path, tmp_path):
    # Only the reserved prefix and NUL bytes are refused in names; the empty name is a field
    # like any other, filtered on, exported and imported.
    with q.connect(path) as db:
        db.put(NS, "k", "p", metadata={"": 1, "x": 2})
        assert [r.key for r in db.memory.list(NS, filters={"": 1}).records] == ["k"]
        db.export_all(str(tmp_path / "out.jsonl"))
    with q.connect(str(tmp_path / "copy")) as copy:
        assert copy.import_file(str(tmp_path / "out.jsonl"))["inserted"] == 1
        assert copy.memory.get(NS, "k").metadata == {"": 1, "x": 2}
