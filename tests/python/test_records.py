"""The record methods: put, get, delete and supersede, their argument binding, their
conversions and how the handle's refusals reach Python."""
import math

import pytest

import quelmdb_py as q

NS = "agent/main"


@pytest.fixture
def db(tmp_path):
    client = q.connect(str(tmp_path / "db"), backend="memory")
    yield client
    client.close()


def notes(exc):
    return getattr(exc, "__notes__", [])


def floats(vector):
    return None if vector is None else [float(x) for x in vector]


# --- put -------------------------------------------------------------------------------------


def test_put_stores_and_updates(db):
    rec = db.put(NS, "task-1", "organize the backlog", metadata={"category": "task"}, vector=[1.0, 0.0, 0.0])
    assert type(rec) is q.Record
    assert (rec.namespace, rec.key, rec.payload, rec.version) == (NS, "task-1", "organize the backlog", 1)
    assert rec.metadata == {"category": "task"} and floats(rec.vector) == [1.0, 0.0, 0.0]
    assert rec.expires_at_ms is None and rec.superseded_by is None

    again = db.put(NS, "task-1", "reorganize", metadata={"category": "done"}, vector=[0.0, 1.0, 0.0])
    assert again.version == 2 and again.node_id == rec.node_id
    stored = db.memory.get(NS, "task-1")
    assert (stored.payload, stored.version, stored.metadata) == ("reorganize", 2, {"category": "done"})
    assert floats(stored.vector) == [0.0, 1.0, 0.0]


def test_put_argument_forms(db):
    # vector=[] is the same as no vector; ttl_ms=0 is a time to live of zero, not "none".
    assert db.put(NS, "empty", "p", vector=[]).vector is None
    assert db.memory.get(NS, "empty").vector is None
    rec = db.put(NS, "ttl0", "p", ttl_ms=0)
    assert rec.expires_at_ms is not None and rec.expires_at_ms == rec.updated_at_ms
    rec = db.put(NS, "ttl", "p", ttl_ms=60_000)
    assert rec.expires_at_ms == rec.updated_at_ms + 60_000
    # An empty sparse vector is none at all; a given one is accepted with its ids and weights.
    assert db.put(NS, "sparse0", "p", sparse_vector={}).key == "sparse0"
    assert db.put(NS, "sparse", "p", sparse_vector={7: 0.5, 2 ** 32 - 1: 1.0}).key == "sparse"
    # Positional and keyword forms bind the same parameters.
    rec = db.put(NS, "pos", "p", {"n": 1}, [0.5, 0.25], 1000, None)
    assert rec.metadata == {"n": 1} and floats(rec.vector) == [0.5, 0.25] and rec.expires_at_ms is not None
    # The memory sub-client forwards with the same signature.
    assert db.memory.put(namespace=NS, key="fwd", payload="x", vector=(1, 2)).key == "fwd"


def test_put_numpy_vectors(db, np):
    f64 = np.array([0.1, 0.2, 1e-3], dtype=np.float64)
    stored = db.put(NS, "f64", "p", vector=f64).vector
    assert stored.dtype == np.float32 and stored.tolist() == f64.astype(np.float32).tolist()
    f32 = np.array([0.1, -2.5, 3.0], dtype=np.float32)
    assert db.put(NS, "f32", "p", vector=f32).vector.tobytes() == f32.tobytes()
    assert db.memory.get(NS, "f32").vector.tobytes() == f32.tobytes()


def test_put_binding_comes_before_the_gate(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    cases = [
        (dict(metadata=[("a", 1)]), TypeError, "metadata"),
        (dict(ttl_ms=-1), OverflowError, "ttl_ms"),
        (dict(ttl_ms=2 ** 64), OverflowError, "ttl_ms"),
        (dict(ttl_ms=1.5), TypeError, "ttl_ms"),
        (dict(sparse_vector=[1]), TypeError, "sparse_vector"),
    ]
    for closed in (False, True):
        if closed:
            db.close()
        for kwargs, exc, param in cases:
            with pytest.raises(exc) as e:
                db.put(NS, "k", "p", **kwargs)
            assert f"while processing '{param}'" in notes(e.value), (kwargs, closed)
        for args, param in (((1, "k", "p"), "namespace"), ((NS, None, "p"), "key"), ((NS, "k", b"p"), "payload")):
            with pytest.raises(TypeError) as e:
                db.put(*args)
            assert notes(e.value) == [f"while processing '{param}'"]
    with pytest.raises(TypeError):
        db.put(NS, "k")  # a missing required argument
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.put(NS, "k", "p", metadata={"a": 1}, vector=[1.0])


def test_put_conversion_failures_write_nothing(db):
    cases = [
        (dict(vector=[1.0, float("nan")]), ValueError, "vector[1] must be finite, got NaN"),
        (dict(vector=[1e39]), ValueError, "vector[0] is out of range for f32 (got 1000000000000000000000000000000000000000)"),
        (dict(vector="abc"), TypeError, "Expected a list of floats or a NumPy array"),
        (dict(metadata={"a": object()}), TypeError, None),
        (dict(metadata={"a": math.inf}), TypeError, None),
        (dict(sparse_vector={-1: 1.0}), ValueError, None),
        (dict(sparse_vector={1: math.nan}), ValueError, None),
    ]
    db.put(NS, "k", "original", metadata={"v": 1}, vector=[1.0, 2.0])
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as e:
            db.put(NS, "k", "changed", **kwargs)
        if text is not None:
            assert str(e.value).startswith(text), kwargs
        with pytest.raises(exc):
            db.put(NS, "new", "p", **kwargs)
    rec = db.memory.get(NS, "k")
    assert (rec.payload, rec.version, rec.metadata, floats(rec.vector)) == ("original", 1, {"v": 1}, [1.0, 2.0])
    assert db.memory.get(NS, "new") is None


def test_handle_refusals_are_mapped(db):
    with pytest.raises(q.ValidationError) as e:
        db.put(NS, "", "p")
    assert (e.value.code, e.value.retriable) == ("QUELMDB_VALIDATION_ERROR", False)
    assert hasattr(e.value, "hint")
    with pytest.raises(q.ValidationError):
        db.memory.get(NS, "")


# --- get and delete --------------------------------------------------------------------------


def test_get_and_delete(db):
    db.put(NS, "task-1", "organize the backlog")
    assert db.memory.get(NS, "task-1").payload == "organize the backlog"
    assert db.memory.get(NS, "missing") is None
    assert db.memory.get("other", "task-1") is None
    assert db.memory.delete(NS, "task-1") is True
    assert db.memory.get(NS, "task-1") is None
    assert db.memory.delete(NS, "task-1") is False
    assert db.memory.delete(key="never", namespace=NS) is False
    # The key can be written again after a delete.
    assert db.put(NS, "task-1", "again").payload == "again"


def test_get_and_delete_binding_and_close(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    memory = db.memory
    for method in (memory.get, memory.delete):
        for args, param in (((1, "k"), "namespace"), ((NS, 2), "key")):
            with pytest.raises(TypeError) as e:
                method(*args)
            assert notes(e.value) == [f"while processing '{param}'"]
        with pytest.raises(TypeError):
            method(NS)
    db.close()
    for method in (memory.get, memory.delete):
        with pytest.raises(TypeError):
            method(NS, 2)
        with pytest.raises(RuntimeError, match="^database is closing$"):
            method(NS, "k")


def test_sub_client_keeps_its_client(tmp_path):
    import gc

    db = q.connect(str(tmp_path / "db"), backend="memory")
    db.put(NS, "k", "p")
    memory = db.memory
    del db
    gc.collect()
    assert memory.get(NS, "k").payload == "p" and memory.delete(NS, "k") is True


# --- supersede -------------------------------------------------------------------------------


def test_supersede(db):
    db.put("ns", "a", "old")
    db.put("ns", "b", "new")
    assert db.supersede("ns", "a", "b") is None
    a = db.memory.get("ns", "a")
    assert a.superseded_by == "b" and a.superseded_at_ms is not None and a.payload == "old"
    assert db.memory.get("ns", "b").superseded_by is None
    refusals = [
        (("ns", "b", "b"), q.ValidationError, "supersede: old_key and new_key must be different"),
        (("ns", "a", "b"), q.Error, None),  # already superseded
        (("ns", "missing", "b"), q.NotFoundError, None),
        (("ns", "b", "missing"), q.NotFoundError, None),
    ]
    for args, cls, text in refusals:
        with pytest.raises(cls) as e:
            db.memory.supersede(*args)
        assert isinstance(e.value, RuntimeError) and e.value.code.startswith("QUELMDB_")
        if text is not None:
            assert text in str(e.value)
    assert db.memory.get("ns", "b").superseded_by is None
    with pytest.raises(TypeError) as e:
        db.supersede("ns", "a", 3)
    assert notes(e.value) == ["while processing 'new_key'"]
    db.close()
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.supersede("ns", "a", "b")
