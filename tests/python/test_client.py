"""Opening a database from Python, the client's lifecycle, the sub-clients and the system
information methods. Most cases run on backend="memory"."""
import os
import subprocess
import sys
import threading
import time

import pytest

import quelmdb_py as q

UNKNOWN_BACKEND = "Unknown backend \"{}\" \u2014 known values: rocksdb, memory (or None for the default, ostrel)"
ROCKSDB = "Validation error on backend_feature: RocksDB backend requires the 'rocksdb' feature"
READ_ONLY = "Validation error on read_only: this operation is not available when QuelmDB is opened read-only"
CAPABILITY_KEYS = ["profile", "read_only", "persistence", "vector_search", "iql_queries"]
METRIC_KEYS = [
    "startup_ms", "wal_replay_ms", "wal_records_replayed", "ann_rebuild_ms", "ann_rebuild_scanned_nodes",
    "derived_rebuild_ms", "text_index_rebuild_ms", "text_postings_written", "text_index_repairs",
    "text_lexical_queries", "text_lexical_query_ms", "text_candidates_scored", "text_consistency_audits",
    "text_consistency_audit_failures", "hybrid_query_ms", "hybrid_candidates_fused", "planner_hybrid_queries",
    "planner_text_only_queries", "planner_vector_only_queries", "records_exported", "records_imported",
    "import_errors", "derived_prefix_scans", "derived_full_scan_fallbacks", "process_rss_bytes",
    "process_virtual_bytes", "hnsw_nodes_count", "hnsw_logical_bytes", "mmap_resident_bytes",
    "volatile_cache_entries", "volatile_cache_cap_bytes", "jemalloc_allocated_bytes", "jemalloc_active_bytes",
    "jemalloc_metadata_bytes", "jemalloc_resident_bytes", "jemalloc_mapped_bytes", "jemalloc_retained_bytes",
    "index_routing_hnsw", "index_routing_ivf", "index_routing_flat", "deferred_links_waiting", "deferred_links_ms",
]
HARDWARE_KEYS = CAPABILITY_KEYS + [
    "process_rss_bytes", "process_virtual_bytes", "hnsw_nodes_count", "hnsw_logical_bytes", "mmap_resident_bytes",
    "volatile_cache_entries", "volatile_cache_cap_bytes",
]


@pytest.fixture
def db(tmp_path):
    client = q.connect(str(tmp_path / "db"), backend="memory")
    yield client
    client.close()


def notes(exc):
    return getattr(exc, "__notes__", [])


# --- opening ---------------------------------------------------------------------------------


def test_backend_names_are_exact(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ["Memory", "in-memory", "ostrel", "", "memory ", "rocksdb\0x"]:
        with pytest.raises(ValueError) as e:
            q.connect("db", backend=name)
        assert str(e.value) == UNKNOWN_BACKEND.format(name)
        with pytest.raises(ValueError):
            q.Client("db", backend=name)
    assert os.listdir(tmp_path) == []  # refused before anything is opened


def test_rocksdb_is_refused_by_the_engine(tmp_path):
    with pytest.raises(q.ValidationError) as e:
        q.connect(str(tmp_path / "db"), backend="rocksdb")
    assert str(e.value) == ROCKSDB
    assert e.value.code == "QUELMDB_VALIDATION_ERROR" and e.value.retriable is False


def test_empty_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # connect("") opens ":memory:", an ordinary directory name for an on-disk backend (rocksdb
    # gets as far as creating it before the backend is refused); Client("") hands "" on.
    with pytest.raises(q.ValidationError, match="RocksDB backend"):
        q.connect("", backend="rocksdb")
    assert os.path.isdir(tmp_path / ":memory:")
    with pytest.raises(q.StorageError):
        q.Client("", backend="rocksdb")
    # With the memory backend both open, and nothing is written.
    for db in (q.connect("", backend="memory"), q.connect(":memory:", backend="memory"),
               q.Client("", backend="memory")):
        assert db.capabilities()["persistence"] is False
        db.close()
    assert os.listdir(tmp_path) == [":memory:"]


def test_argument_extraction(tmp_path):
    path = str(tmp_path / "db")
    cases = [
        (dict(read_only=None), TypeError, "read_only"),
        (dict(read_only=1), TypeError, "read_only"),
        (dict(memory_limit=-1), OverflowError, "memory_limit"),
        (dict(memory_limit=2 ** 64), OverflowError, "memory_limit"),
        (dict(memory_limit="1"), TypeError, "memory_limit"),
        (dict(backend=b"memory"), TypeError, "backend"),
    ]
    for kwargs, exc, param in cases:
        with pytest.raises(exc) as e:
            q.connect(path, **kwargs)
        assert notes(e.value) == [f"while processing '{param}'"], kwargs
    for bad_path in (tmp_path / "db", path.encode()):
        with pytest.raises(TypeError) as e:
            q.connect(bad_path, backend="memory")
        assert notes(e.value) == ["while processing 'path'"]
    with pytest.raises(TypeError) as e:
        q.Client(path, read_only=None)
    assert notes(e.value) == ["while processing 'read_only'"]
    with pytest.raises(TypeError, match="'memory_limit_bytes' is an invalid keyword argument for connect"):
        q.connect(path, memory_limit_bytes=1)
    with pytest.raises(TypeError, match="'memory_limit' is an invalid keyword argument for Client"):
        q.Client(path, memory_limit=1)
    # None for the parameters whose default is None is the default; keywords and positions bind alike.
    for db in (q.connect(path, memory_limit=None, backend="memory"), q.connect(path, 2 ** 64 - 1, False, "memory"),
               q.Client(db_path=path, memory_limit_bytes=0, read_only=False, backend="memory")):
        assert repr(db) == "Client(profile=PERFORMANCE, read_only=false, vector_search=true, persistence=false)"
        db.close()


def test_none_backend_overrides_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELMDB_BACKEND", "memory")
    db = q.connect(str(tmp_path / "db"))
    assert db.capabilities()["persistence"] is True
    db.close()


def test_none_memory_limit_overrides_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELMDB_MEMORY_LIMIT", "1")
    with q.connect(str(tmp_path / "a"), backend="memory") as db:
        db.put("agent/main", "k", "v")  # no limit: the variable is overridden
    with q.connect(str(tmp_path / "b"), memory_limit=1, backend="memory") as db:
        with pytest.raises(q.ResourceLimitError):
            db.put("agent/main", "k", "v")


# --- lifecycle -------------------------------------------------------------------------------


def test_with_binds_closes_and_lets_the_exception_through(tmp_path):
    with pytest.raises(KeyError, match="boom"):
        with q.connect(str(tmp_path / "db"), backend="memory") as db:
            assert type(db) is q.Client
            held = db
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="^database is closing$"):
        held.flush()


def test_calls_after_close(db):
    memory = db.memory
    assert db.close() is None and db.close() is None
    for call in (db.flush, db.operational_metrics, db.hardware_profile, db.system.flush,
                 db.system.operational_metrics, db.deferred_links_waiting, db.system.deferred_links_waiting):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "database is closing" and type(e.value) is RuntimeError
        assert not hasattr(e.value, "code")
    # What needs no engine still works.
    assert db.capabilities() == {"profile": "PERFORMANCE", "read_only": False, "persistence": False,
                                 "vector_search": True, "iql_queries": True}
    assert list(db.capabilities()) == CAPABILITY_KEYS
    assert repr(db).startswith("Client(profile=PERFORMANCE")
    assert db.__enter__() is db
    assert db.system.capabilities() == db.capabilities()
    assert type(memory) is type(db.memory)
    assert db.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        db.__exit__()
    with pytest.raises(TypeError):
        db.__exit__(None, None)
    assert db.__exit__(_exc_type=1, _exc_val=2, _exc_tb=3) is None


def test_system_close_closes_the_client(db):
    assert db.system.close() is None
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.flush()


def test_sub_clients(tmp_path):
    import gc

    db = q.connect(str(tmp_path / "db"), backend="memory")
    assert db.memory is not db.memory
    kinds = [type(db.memory), type(db.graph), type(db.system), type(db.wiki)]
    assert [k.__name__ for k in kinds] == ["MemoryClient", "GraphClient", "SystemClient", "WikiClient"]
    for kind in kinds:
        with pytest.raises(TypeError):
            kind()
    memory, system = db.memory, db.system
    del db
    gc.collect()
    # The sub-clients keep their Client alive: forwarding still reaches it.
    assert system.capabilities()["vector_search"] is True
    assert system.hardware_profile()["profile"] == "PERFORMANCE"
    del memory
    system.close()
    with pytest.raises(RuntimeError, match="^database is closing$"):
        system.flush()


def test_forwarders_reach_the_client_by_name(db):
    # A forwarder looks the method up at every call and passes its arguments as they came.
    with pytest.raises(TypeError, match="takes no arguments"):
        db.system.flush(1)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        db.system.capabilities(x=1)
    # The arguments reach the Client method unchanged: here a str where search wants a vector.
    with pytest.raises(TypeError, match="Expected a list of floats"):
        db.memory.search("agent/main", "k")
    assert not hasattr(db, "get") and not hasattr(db.memory, "get_node")


# --- system information ----------------------------------------------------------------------


def test_capabilities_and_repr(tmp_path):
    with q.connect(str(tmp_path / "db"), backend="memory") as db:
        assert db.capabilities() == {"profile": "PERFORMANCE", "read_only": False, "persistence": False,
                                     "vector_search": True, "iql_queries": True}
        assert list(db.capabilities()) == CAPABILITY_KEYS
        assert repr(db) == "Client(profile=PERFORMANCE, read_only=false, vector_search=true, persistence=false)"
    with q.connect(str(tmp_path / "db"), backend="memory", read_only=True) as db:
        assert db.capabilities()["read_only"] is True
        assert repr(db) == "Client(profile=PERFORMANCE, read_only=true, vector_search=true, persistence=false)"


def test_metrics_and_hardware_profile_keys(db):
    metrics = db.operational_metrics()
    assert list(metrics) == METRIC_KEYS
    assert all(metrics[k] is None for k in METRIC_KEYS if k.startswith("jemalloc_"))
    assert metrics["volatile_cache_cap_bytes"] == 0
    ints = [k for k in METRIC_KEYS if not k.startswith("jemalloc_") and k != "mmap_resident_bytes"]
    assert all(type(metrics[k]) is int and metrics[k] >= 0 for k in ints)
    assert metrics["process_rss_bytes"] > 0 and metrics["process_virtual_bytes"] >= metrics["process_rss_bytes"]
    assert metrics["mmap_resident_bytes"] is None or type(metrics["mmap_resident_bytes"]) is int
    profile = db.hardware_profile()
    assert list(profile) == HARDWARE_KEYS
    assert {k: profile[k] for k in CAPABILITY_KEYS} == db.capabilities()
    assert profile["hnsw_nodes_count"] == metrics["hnsw_nodes_count"]
    assert list(db.system.operational_metrics()) == METRIC_KEYS


def test_read_only_flush_is_refused_and_close_succeeds(tmp_path):
    path = str(tmp_path / "db")
    db = q.connect(path, backend="memory", read_only=True)
    with pytest.raises(q.ValidationError) as e:
        db.flush()
    assert str(e.value) == READ_ONLY and e.value.code == "QUELMDB_VALIDATION_ERROR"
    assert db.close() is None
    with q.connect(path, backend="memory") as writable:
        assert writable.flush() is None


# --- persistence (the default backend) -------------------------------------------------------


def test_persistent_database(tmp_path):
    path = str(tmp_path / "db")
    with q.connect(path) as db:
        assert db.capabilities()["persistence"] is True
        assert repr(db) == "Client(profile=PERFORMANCE, read_only=false, vector_search=true, persistence=true)"
        db.flush()
    with q.connect(path, read_only=True) as db:
        assert repr(db) == "Client(profile=PERFORMANCE, read_only=true, vector_search=true, persistence=true)"
    with pytest.raises(q.Error) as e:
        q.connect(str(tmp_path / "missing"), read_only=True)
    assert e.value.code.startswith("QUELMDB_")


def test_dropped_client_releases_the_database(tmp_path):
    path = str(tmp_path / "db")
    for _ in range(3):
        # Dropped without close: the engine goes with the last reference, its lock with it.
        assert q.connect(path).capabilities()["persistence"] is True


def open_in_another_process(path):
    """What a connect to `path` from a child process gave: "opened", or the error's class
    name and code."""
    child = subprocess.run(
        [sys.executable, "-c",
         "import quelmdb_py as q, sys\n"
         "try:\n    q.connect(sys.argv[1]).close()\nexcept q.Error as e:\n    print(type(e).__name__, e.code)\n"
         "else:\n    print('opened')",
         path],
        capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    return child.stdout.split()


def test_second_process_gets_the_lock_error(tmp_path):
    path = str(tmp_path / "db")
    with q.connect(path):
        got = open_in_another_process(path)
    assert got[0] != "opened" and got[1].startswith("QUELMDB_")


def test_deleted_lock_files_let_no_second_writer_in(tmp_path):
    """Both lock files deleted under a live writer (the engine's and the store's): a second
    writer, in this process or another, is still refused, and the first writer's records are
    all there at the next open. Two writers would interleave their journal appends and leave a
    journal no later open reads past."""
    path = str(tmp_path / "db")
    with q.connect(path) as db:
        for i in range(50):
            db.put("a", f"k{i}", f"record {i} tea", metadata={"n": i})
        for name in (".quelm.lock", "lock"):
            os.remove(os.path.join(path, name))
        with pytest.raises(q.BusyError):
            q.connect(path)
        assert open_in_another_process(path) == ["BusyError", "QUELMDB_BUSY"]
        for i in range(50, 100):
            db.put("a", f"k{i}", f"record {i} tea", metadata={"n": i})
    with q.connect(path) as db:
        for i in range(100):
            record = db.memory.get("a", f"k{i}")
            assert (record.payload, record.metadata) == (f"record {i} tea", {"n": i})


# --- concurrency -----------------------------------------------------------------------------


def test_close_races_the_system_calls(tmp_path):
    """Threads call flush, operational_metrics and capabilities while two threads close: every
    call returns or is refused with "database is closing", both closers return, and no gated
    call finishes its work after a close has returned."""
    seconds = float(os.environ.get("QUELMDB_STRESS_SECONDS", "1"))
    deadline = time.monotonic() + seconds
    round_no = 0
    while True:
        round_no += 1
        db = q.connect(str(tmp_path / f"db{round_no}"), backend="memory")
        closed_at = []
        late = []
        errors = []
        started = threading.Barrier(5)

        def caller(name):
            call = getattr(db, name)
            started.wait()
            while len(closed_at) < 2:
                began = time.monotonic()
                try:
                    call()
                except RuntimeError as e:
                    if str(e) != "database is closing":
                        errors.append(e)
                    continue
                except BaseException as e:  # noqa: BLE001 - reported below
                    errors.append(e)
                    return
                # A gated call that began after a close had returned must have been refused.
                if name != "capabilities" and closed_at and began > closed_at[0]:
                    late.append(name)

        def closer():
            started.wait()
            db.close()
            closed_at.append(time.monotonic())

        threads = [threading.Thread(target=caller, args=(name,))
                   for name in ("flush", "operational_metrics", "capabilities")]
        threads += [threading.Thread(target=closer) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
            assert not t.is_alive(), "a call or a closer hung"
        assert len(closed_at) == 2
        assert db.capabilities()["read_only"] is False
        if time.monotonic() >= deadline:
            break
    assert not errors
    assert not late
