"""Batch writes (put_batch, put_batch_raw), listing and the namespace-wide record operations
(count, delete_by_filter, purge_expired, list_namespaces)."""
import threading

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


def everything(db, namespace):
    """(key, payload, metadata, vector) of every record of a namespace, by key."""
    page = db.memory.list(namespace, limit=10_000)
    assert page.next_cursor is None
    return sorted((r.key, r.payload, r.metadata, floats(r.vector)) for r in page)


# --- put_batch -------------------------------------------------------------------------------


def test_put_batch(db):
    out = db.put_batch([
        {"namespace": "ns", "key": "k1", "payload": "p1", "metadata": {"f": "v"}, "vector": [0.1, 0.2],
         "ttl_ms": None},
        {"key": "k2", "metadata": None, "vector": None, "sparse_vector": None},
    ])
    assert [type(r) for r in out] == [q.Record, q.Record]
    assert [(r.namespace, r.key, r.payload) for r in out] == [("ns", "k1", "p1"), ("default", "k2", "")]
    k1 = db.memory.get("ns", "k1")
    assert k1.metadata == {"f": "v"} and floats(k1.vector) == pytest.approx([0.1, 0.2]) and k1.expires_at_ms is None
    assert db.memory.get("default", "k2").vector is None
    # Tuples and other sequences, dict subclasses, the other fields.
    class D(dict):
        pass
    out = db.memory.put_batch((D(key="k3", namespace=None, payload=None, ttl_ms=5000, sparse_vector={1: 0.5}),))
    assert (out[0].namespace, out[0].payload) == ("default", "")
    assert out[0].expires_at_ms == out[0].updated_at_ms + 5000
    assert db.put_batch([]) == []
    # An update through a batch returns the next version.
    assert db.put_batch([{"namespace": "ns", "key": "k1", "payload": "p2"}])[0].version == 2


def test_put_batch_refusals_write_nothing(db):
    db.put("ns", "k0", "original")
    cases = [
        (["x"], TypeError,
         'put_batch: each record must be a dict, e.g. {"namespace": "ns", "key": "k", "payload": "p"}', 0),
        ([{"namespace": "ns"}], ValueError, "put_batch: record is missing required key 'key'", 0),
        ([{"key": "k", "metadata": []}], TypeError, "put_batch: record 'metadata' must be a dict", 0),
        ([{"key": "k", "sparse_vector": [1]}], TypeError, "put_batch: record 'sparse_vector' must be a dict", 0),
        ([{"key": 5}], TypeError, "'int' object is not an instance of 'str'", 0),
        ([{"key": "a"}, {"key": "b"}, {"key": "c", "metadata": {"x": object()}}], TypeError, None, 2),
        ([{"key": "a"}, {"key": "b", "vector": [1.0, float("inf")]}], ValueError,
         "vector[1] must be finite, got inf", 1),
        ([{"key": "a", "ttl_ms": -1}], OverflowError, None, 0),
        # A misspelt entry would drop what it holds without a word.
        ([{"key": "a"}, {"key": "b", "metdata": {"x": 1}}], q.ValidationError,
         "Validation error on records: records[1] has an unknown field 'metdata' (known: namespace, key, payload, "
         "metadata, vector, ttl_ms, sparse_vector)", 1),
        ([{"key": "a", "vectr": [1.0]}], q.ValidationError,
         "Validation error on records: records[0] has an unknown field 'vectr' (known: namespace, key, payload, "
         "metadata, vector, ttl_ms, sparse_vector)", 0),
        ([{"key": "a", 7: None}], q.ValidationError,
         "Validation error on records: records[0] has an unknown field '7' (known: namespace, key, payload, "
         "metadata, vector, ttl_ms, sparse_vector)", 0),
    ]
    for records, exc, text, position in cases:
        records = [dict(r, namespace="ns") if isinstance(r, dict) and "namespace" not in r else r for r in records]
        before = db.count("ns")
        with pytest.raises(exc) as e:
            db.put_batch(records)
        if text is not None:
            assert str(e.value) == text
        assert notes(e.value) == [f"while processing records[{position}]"], records
        assert db.count("ns") == before
    assert everything(db, "ns") == [("k0", "original", {}, None)]
    for bad in ("abc", 5, None):
        with pytest.raises(TypeError) as e:
            db.put_batch(bad)
        assert notes(e.value) == ["while processing 'records'"]


def test_put_batch_survives_a_list_changed_while_read(db, np):
    # Converting an entry runs Python code; one that empties the caller's list must not make
    # the conversion read past the list's end.
    records = []
    metadatas = []

    class Shrinking:
        def __index__(self):
            records.clear()
            metadatas.clear()
            return 1000

    records.extend([{"key": "a", "ttl_ms": Shrinking()}] + [{"key": f"r{i}"} for i in range(50)])
    assert len(db.put_batch(records)) == 51
    metadatas.extend([{"n": 1}, {"n": 2}])
    out = db.put_batch_raw(np.zeros((2, 2), dtype=np.float32), ["x", "y"], metadatas=metadatas,
                           ttls=[Shrinking(), None])
    assert [r.metadata for r in out] == [{"n": 1}, {"n": 2}]


def test_put_batch_empty_vector_stays(db):
    # Unlike put, a batch passes an empty vector on as given; the handle stores no vector for it.
    out = db.put_batch([{"namespace": "ns", "key": "e", "vector": []}])
    assert out[0].vector is None and db.memory.get("ns", "e").vector is None


def test_batches_store_a_record_as_put_does(db, np):
    vector = [0.5, -1.0, 2.0, 0.25]
    metadata = {"n": 3, "tags": ["a", "b"], "w": 0.25, "flag": True}
    db.put("by_put", "k", "some text", metadata=metadata, vector=vector, ttl_ms=60_000)
    db.put_batch([{"namespace": "by_batch", "key": "k", "payload": "some text", "metadata": metadata,
                   "vector": vector, "ttl_ms": 60_000}])
    db.put_batch_raw(np.array([vector], dtype=np.float32), ["k"], payloads=["some text"], metadatas=[metadata],
                     namespaces=["by_raw"], ttls=[60_000])

    def stored(namespace):
        r = db.memory.get(namespace, "k")
        return (r.payload, r.metadata, floats(r.vector), r.expires_at_ms - r.updated_at_ms, r.version, r.confidence,
                r.valid_at_ms - r.created_at_ms, r.derived_from, r.quarantined_at_ms)

    assert stored("by_batch") == stored("by_put")
    assert stored("by_raw") == stored("by_put")
    for namespace in ("by_put", "by_batch", "by_raw"):
        hits = db.search(namespace, vector, top_k=1)
        assert [h.key for h in hits] == ["k"], namespace
    # The sparse vector, which put_batch_raw does not take.
    db.put("by_put", "s", "x", sparse_vector={4: 0.5, 9: 1.5})
    db.put_batch([{"namespace": "by_batch", "key": "s", "payload": "x", "sparse_vector": {4: 0.5, 9: 1.5}}])
    for namespace in ("by_put", "by_batch"):
        hits = db.search(namespace, [], query_sparse={9: 1.0}, top_k=5)
        assert [h.key for h in hits] == ["s"], namespace


# --- put_batch_raw ---------------------------------------------------------------------------


def test_put_batch_raw(db, np):
    vectors = np.arange(12, dtype=np.float32).reshape(3, 4)
    out = db.put_batch_raw(vectors, ["a", "b", "c"])
    assert [(r.namespace, r.key, r.payload) for r in out] == [("default", k, "") for k in "abc"]
    assert [r.vector.tolist() for r in out] == vectors.tolist()
    # float64 is narrowed to the nearest 32-bit values.
    v64 = np.array([[0.1, 0.2, 0.3, 0.4], [1e-3, 3.0, -7.1, 1e30]], dtype=np.float64)
    out = db.put_batch_raw(v64, ["x", "y"], payloads=["px", "py"], namespaces=["n1", "n2"])
    assert [r.vector.tolist() for r in out] == v64.astype(np.float32).tolist()
    assert [(r.namespace, r.payload) for r in out] == [("n1", "px"), ("n2", "py")]
    # A transposed (strided) view gives the rows of its contiguous copy.
    base = np.arange(20, dtype=np.float32).reshape(4, 5) * 0.5
    view = base.T
    assert not view.flags.c_contiguous
    got = db.put_batch_raw(view, [f"t{i}" for i in range(5)])
    assert [r.vector.tolist() for r in got] == np.ascontiguousarray(view).tolist()
    # Every other row of a float64 array: strided and wide at once.
    wide = np.arange(24, dtype=np.float64).reshape(6, 4)[::2]
    got = db.put_batch_raw(wide, ["s0", "s1", "s2"])
    assert [r.vector.tolist() for r in got] == wide.tolist()
    # None entries of metadatas and ttls leave those records without them.
    out = db.put_batch_raw(np.ones((3, 4), dtype=np.float32), ["m0", "m1", "m2"],
                           metadatas=[None, {"a": 1}, None], ttls=[None, 1000, None])
    assert [r.metadata for r in out] == [{}, {"a": 1}, {}]
    assert [r.expires_at_ms is not None for r in out] == [False, True, False]
    assert db.memory.get("default", "m1").metadata == {"a": 1}


def test_put_batch_raw_refusals_write_nothing(db, np):
    f32 = np.zeros((3, 4), dtype=np.float32)
    keys = ["a", "b", "c"]
    nan_row = np.zeros((3, 2), dtype=np.float64)
    nan_row[1, 1] = np.nan
    big_row = np.zeros((3, 2), dtype=np.float64)
    big_row[1, 0] = 1e39
    inf32 = np.zeros((3, 2), dtype=np.float32)
    inf32[2, 1] = -np.inf
    not_buffer = "Expected a 2D NumPy array (buffer protocol)"
    cases = [
        ((np.zeros(4, dtype=np.float32), ["a"]), ValueError, "vectors must be a 2D array (shape [N, D])"),
        ((np.zeros((3, 4), dtype=np.int32), keys), TypeError, not_buffer),
        (([[0.0] * 4] * 3, keys), TypeError, not_buffer),
        ((np.zeros((3, 4), dtype=">f4"), keys), TypeError, not_buffer),
        ((np.zeros((3, 4), dtype=">f8"), keys), TypeError, not_buffer),
        ((np.zeros((3, 4), dtype=np.float16), keys), TypeError, not_buffer),
        ((f32, ["a", "b"]), ValueError, "vectors.shape[0] (3) must equal keys.len() (2)"),
        ((f32, keys, ["p", "q"]), ValueError, "payloads.len() (2) must equal keys.len() (3)"),
        ((f32, keys, None, [None]), ValueError, "metadatas.len() (1) must equal keys.len() (3)"),
        ((f32, keys, None, None, ["n"]), ValueError, "namespaces.len() (1) must equal keys.len() (3)"),
        ((f32, keys, None, None, None, [1]), ValueError, "ttls.len() (1) must equal keys.len() (3)"),
        ((f32, keys, None, [None, 5, None]), TypeError, "'int' object is not an instance of 'dict'"),
        ((nan_row, keys), ValueError, "vectors[1][1] must be finite, got NaN"),
        ((big_row, keys), ValueError,
         "vectors[1][0] is out of range for f32 (got 1000000000000000000000000000000000000000)"),
        ((inf32, keys), ValueError, "vectors[2][1] must be finite, got -inf"),
    ]
    for args, exc, text in cases:
        with pytest.raises(exc) as e:
            db.put_batch_raw(*args)
        assert str(e.value) == text, text
    # Binding failures name their argument.
    for kwargs, param in ((dict(keys="abc"), "keys"), (dict(keys=["a", 1, "c"]), "keys"),
                          (dict(keys=keys, payloads="xyz"), "payloads"), (dict(keys=keys, ttls=[1, -1, 2]), "ttls"),
                          (dict(keys=keys, namespaces=[1, 2, 3]), "namespaces")):
        with pytest.raises((TypeError, OverflowError)) as e:
            db.put_batch_raw(f32, **kwargs)
        assert notes(e.value) == [f"while processing '{param}'"], kwargs
    assert db.list_namespaces() == []


def test_put_batch_raw_without_numpy(db):
    # Any buffer of native floats works; the standard library's array is one-dimensional.
    import array

    with pytest.raises(ValueError, match=r"^vectors must be a 2D array \(shape \[N, D\]\)$"):
        db.put_batch_raw(array.array("f", [1.0, 2.0]), ["a"])
    two_d = memoryview(array.array("f", [1.0, 2.0, 3.0, 4.0]).tobytes()).cast("f", (2, 2))
    out = db.put_batch_raw(two_d, ["a", "b"])
    assert [floats(r.vector) for r in out] == [[1.0, 2.0], [3.0, 4.0]]
    doubles = memoryview(array.array("d", [1.0, 2.0]).tobytes()).cast("d", (1, 2))
    assert floats(db.put_batch_raw(doubles, ["c"])[0].vector) == [1.0, 2.0]
    with pytest.raises(TypeError, match=r"^Expected a 2D NumPy array \(buffer protocol\)$"):
        db.put_batch_raw(memoryview(bytes(8)).cast("i", (1, 2)), ["d"])


def test_gil_is_released_during_put_batch_raw(tmp_path, np):
    import sys
    import time

    db = q.connect(str(tmp_path / "db"), backend="memory")
    vectors = np.random.default_rng(7).standard_normal((20_000, 16)).astype(np.float32)
    keys = [f"k{i}" for i in range(20_000)]
    stop = threading.Event()
    ticks = [0]

    def count():
        while not stop.is_set():
            ticks[0] += 1
            if ticks[0] % 64 == 0:
                time.sleep(0)  # hands the lock back to a waiting main thread

    # With a switch interval this long the main thread never gives up the interpreter lock by
    # time slicing, so the counter advances only while the main thread has released it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        before = ticks[0]
        out = db.put_batch_raw(vectors, keys)
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert len(out) == 20_000 and during > 0
    db.close()


# --- list ------------------------------------------------------------------------------------


def test_list_pages_and_filters(db):
    db.put(NS, "a", "first", metadata={"category": "task"})
    db.put(NS, "b", "second", metadata={"category": "task"})
    db.put(NS, "c", "third", metadata={"category": "note"})
    page = db.memory.list(NS, filters={"category": "task"})
    assert type(page) is q.ListResult and sorted(r.key for r in page) == ["a", "b"]
    assert len(db.memory.list(NS)) == 3 and len(db.memory.list("other")) == 0

    db.put("two", "x", "1")
    db.put("two", "y", "2")
    first = db.memory.list("two", limit=1)
    assert len(first) == 1 and first.next_cursor == 1
    second = db.memory.list("two", limit=1, cursor=first.next_cursor)
    assert len(second) == 1 and second.next_cursor == 2
    assert {first[0].key, second[0].key} == {"x", "y"}
    third = db.memory.list("two", limit=1, cursor=2)
    assert len(third) == 0 and third.next_cursor is None


def test_list_options(db):
    db.put(NS, "old", "o")
    db.put(NS, "new", "n")
    db.supersede(NS, "old", "new")
    assert sorted(r.key for r in db.memory.list(NS, exclude_superseded=True)) == ["new"]
    assert len(db.memory.list(NS, min_confidence=0.5)) == 2
    with pytest.raises(q.ValidationError):
        db.memory.list(NS, min_confidence=1.5)
    assert len(db.memory.list(NS, valid_window={"from_ms": 0, "to_ms": 2 ** 63, "other": "x"})) == 2
    with pytest.raises(q.ValidationError):
        db.memory.list(NS, valid_window={"from_ms": 10, "to_ms": 5})
    # Long after the supersede only the new record is valid.
    assert [r.key for r in db.memory.list(NS, as_of_ms=2 ** 63, include_quarantined=True)] == ["new"]


def test_list_argument_refusals(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    binding = [
        (dict(limit=None), TypeError, "limit"),
        (dict(limit=-1), OverflowError, "limit"),
        (dict(cursor=-1), OverflowError, "cursor"),
        (dict(exclude_superseded=None), TypeError, "exclude_superseded"),
        (dict(include_quarantined=1), TypeError, "include_quarantined"),
        (dict(filters=[1]), TypeError, "filters"),
        (dict(valid_window=[1]), TypeError, "valid_window"),
        (dict(min_confidence="high"), TypeError, "min_confidence"),
        (dict(as_of_ms=-5), OverflowError, "as_of_ms"),
    ]
    windows = [
        ({"from_ms": 5}, "valid_window requires 'to_ms'"),
        ({"to_ms": 5}, "valid_window requires 'from_ms'"),
        ({"from_ms": -1, "to_ms": 5}, "valid_window.from_ms must be a non-negative integer"),
        ({"from_ms": 1, "to_ms": 2 ** 64}, "valid_window.to_ms must be a non-negative integer"),
        ({"from_ms": 1.0, "to_ms": 2}, "valid_window.from_ms must be a non-negative integer"),
    ]
    for closed in (False, True):
        if closed:
            db.close()
        for kwargs, exc, param in binding:
            with pytest.raises(exc) as e:
                db.memory.list(NS, **kwargs)
            assert notes(e.value) == [f"while processing '{param}'"], kwargs
    db = q.connect(str(tmp_path / "db2"), backend="memory")
    for window, text in windows:
        with pytest.raises(ValueError) as e:
            db.memory.list(NS, valid_window=window)
        assert str(e.value) == text and type(e.value) is ValueError
    with pytest.raises(TypeError):
        db.memory.list(NS, filters={"score": {"$gte": 5}})
    db.close()
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.memory.list(NS)


# --- count, delete_by_filter, purge_expired, list_namespaces -----------------------------------


def test_count_and_delete_by_filter(db):
    assert db.list_namespaces() == [] and db.purge_expired() == 0
    for i in range(6):
        db.put(NS, f"k{i}", "p", metadata={"category": "task" if i < 4 else "old", "score": i * 10})
    assert db.count(NS) == db.count(NS, {}) == db.count(NS, None) == 6
    assert db.count(NS, {"category": "task"}) == 4
    assert db.memory.count(NS, filters={"score": {"$gte": 20, "$lt": 50}}) == 3
    assert db.count("other") == 0
    with pytest.raises(ValueError) as e:
        db.count(NS, {"score": {"$between": [1, 2]}})
    assert str(e.value) == ("Unknown filter operator '$between' for field 'score'. "
                            "Supported: $eq, $neq, $gt, $gte, $lt, $lte")
    with pytest.raises(q.ValidationError) as e:
        db.delete_by_filter(NS, {})
    assert "requires at least one filter item" in str(e.value) and str(e.value).startswith("Invalid input: ")
    with pytest.raises(TypeError) as e:
        db.delete_by_filter(NS, None)
    assert notes(e.value) == ["while processing 'filters'"]
    with pytest.raises(TypeError):
        db.count(NS, [1])
    assert db.count(NS) == 6
    assert db.delete_by_filter(NS, {"category": "old"}) == 2
    assert db.memory.delete_by_filter(NS, {"category": "old"}) == 0
    assert db.delete_by_filter(NS, {"score": {"$neq": 0}}) == 3
    assert [r.key for r in db.memory.list(NS)] == ["k0"]
    assert db.list_namespaces() == [NS]


def test_purge_expired_and_namespaces(db):
    db.put("b", "gone", "p", ttl_ms=0)
    db.put("a", "kept", "p", ttl_ms=10 ** 9)
    db.put("a", "forever", "p")
    assert db.list_namespaces() == ["a", "b"]
    # A time to live of zero has run out once the clock has moved on.
    import time

    deadline = time.monotonic() + 60
    purged = db.purge_expired()
    while purged == 0 and time.monotonic() < deadline:
        purged = db.purge_expired()
    assert purged == 1
    assert db.memory.get("b", "gone") is None and db.count("a") == 2
    assert db.memory.purge_expired() == 0
    db.close()
    for call in (db.purge_expired, db.list_namespaces, lambda: db.count(NS), lambda: db.delete_by_filter(NS, {"a": 1})):
        with pytest.raises(RuntimeError, match="^database is closing$"):
            call()
