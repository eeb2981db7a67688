"""Engine errors as Python exceptions: one row per Error variant position."""
import threading

import pytest

import quelmdb_py as q

NODE_HINT = "The node may have been deleted or never existed"
WAL_HINT = ("Put the file the message names back as it was (from a copy of it or of the database folder), then open "
            "the database again")

# position, class, code, retriable, hint, message (the error's display text, unchanged)
ROWS = [
    (0, "NotFoundError", "QUELMDB_NOT_FOUND", False, NODE_HINT, "Node not found: 42"),
    (1, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None, "Duplicate node ID: 42"),
    (2, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None, "Vector dimension mismatch: expected 3, got 4"),
    (3, "CorruptError", "QUELMDB_IO_ERROR", False, WAL_HINT, "WAL error: segment 7 is damaged"),
    (4, "CorruptError", "QUELMDB_CORRUPT", False, "The WAL was written by a different version of QuelmDB",
     "WAL version mismatch: expected 2, found 1. Hint: upgrade"),
    (5, "ValidationError", "QUELMDB_CORRUPT", False, None, "Serialization error: bad json"),
    (6, "StorageError", "QUELMDB_IO_ERROR", False, None, "IO error: disk gone"),
    (7, "CorruptError", "QUELMDB_CORRUPT", False,
     "The file was written by a newer version of QuelmDB, or is damaged: open the database with the version that "
     "wrote it, or put the file back as it was (from a copy of it or of the database folder)",
     "Incompatible binary format: expected magic [81, 77, 68, 66], version 1, found magic [88, 88, 88, 88], "
     "version 2. Hint: migrate"),
    (8, "BusyError", "QUELMDB_BUSY", False, None, "Engine not initialized"),
    (9, "ResourceLimitError", "QUELMDB_RESOURCE_LIMIT", True, "Reduce memory pressure or increase configured limits",
     "Resource limit exceeded: memory"),
    (10, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None, "Node ID collision: 42"),
    (11, "ConflictError", "QUELMDB_VALIDATION_ERROR", False, None, "Cycle detected in graph operation"),
    (12, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None,
     "IQL parse error at line 1, col 5: unexpected token"),
    (13, "NotFoundError", "QUELMDB_NOT_FOUND", False, "Verify that the namespace or identifier is spelled correctly",
     "namespace not found: agent/main"),
    (14, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None, "Validation error on key: must not be empty"),
    (15, "TimeoutError", "QUELMDB_TIMEOUT", True, "Increase the timeout or reduce system load",
     "Operation insert timed out after 5000ms"),
    (16, "UnsupportedError", "QUELMDB_VALIDATION_ERROR", False, None, "Unsupported operation: rocksdb \u2014 not built in"),
    (17, "ConflictError", "QUELMDB_VALIDATION_ERROR", False, None, "Execution conflict on node 42: busy"),
    (18, "ValidationError", "QUELMDB_INVALID_ARGUMENT", False, None, "IQL error: x"),
    (19, "Error", "QUELMDB_IO_ERROR", False, None, "CLI error: x"),
    (20, "Error", "QUELMDB_IO_ERROR", False, None, "Search error: x"),
    (21, "Error", "QUELMDB_IO_ERROR", False, None, "Runtime error: x"),
    (22, "Error", "QUELMDB_CORRUPT", False, "Check that the backup file exists and is readable", "Restore error: x"),
    (23, "Error", "QUELMDB_CORRUPT", False, "Ensure the backup directory is writable and has free space",
     "Backup error: x"),
    (24, "Error", "QUELMDB_WASM_ERROR", False, None, "Generic error: x"),
    (25, "StorageError", "QUELMDB_IO_ERROR", True, None, "Backend error: x"),
    (26, "ValidationError", "QUELMDB_VALIDATION_ERROR", False, None, "Invalid input: bad"),
    (27, "ValidationError", "QUELMDB_CORRUPT", False, "Reinitialize the database or restore from backup",
     "Schema error: bad header"),
    (28, "BusyError", "QUELMDB_BUSY", True, "Wait for the lock to be released and retry", "Database busy: locked"),
    (29, "NoVectorError", "QUELMDB_VALIDATION_ERROR", False, None, "No vector stored for key: agent/main/k"),
    (30, "Error", "QUELMDB_RESOURCE_LIMIT", False,
     "Reduce the vector dimensionality \u2014 it does not fit the on-disk header field",
     "node 42 vector_len 5000000000 exceeds u32 limit of 4294967295"),
    (31, "Error", "QUELMDB_RESOURCE_LIMIT", False,
     "Reduce the node's outgoing edge fan-out below the persisted header limit",
     "node 42 has 70000 edges, exceeding the DiskNodeHeader u16 edge_count limit of 65535"),
]

SUBCLASSES = ["NotFoundError", "ValidationError", "CorruptError", "StorageError", "ConflictError",
              "UnsupportedError", "ResourceLimitError", "BusyError", "NoVectorError", "TimeoutError"]


def raised(position):
    with pytest.raises(q.Error) as info:
        q._raise_error(position)
    return info.value


def test_every_variant_position_maps_to_its_row():
    assert [row[0] for row in ROWS] == list(range(32))
    for position, cls, code, retriable, hint, message in ROWS:
        e = raised(position)
        assert type(e) is getattr(q, cls), position
        assert isinstance(e, RuntimeError), position
        assert (e.code, e.retriable, e.hint) == (code, retriable, hint), position
        assert type(e.retriable) is bool, position
        assert str(e) == message and e.args == (message,), position


def test_exception_classes():
    assert q.Error.__bases__ == (RuntimeError,)
    for name in ["Error"] + SUBCLASSES:
        cls = getattr(q, name)
        assert (cls.__module__, cls.__name__, cls.__doc__) == ("quelmdb_py", name, None)
        if name != "Error":
            assert cls.__bases__ == (q.Error,), name
    # The module's TimeoutError is its own class, outside the OSError family.
    assert q.TimeoutError is not TimeoutError
    assert not issubclass(q.TimeoutError, OSError)


def test_builtin_timeout_error_does_not_catch_the_modules():
    with pytest.raises(q.TimeoutError):
        try:
            q._raise_error(15)
        except TimeoutError:
            pytest.fail("the built-in TimeoutError caught quelmdb_py.TimeoutError")


def test_one_class_object_across_threads():
    seen = []

    def worker():
        for position in (6, 25, 28):
            try:
                q._raise_error(position)
            except q.Error as e:
                seen.append((position, type(e)))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = {6: q.StorageError, 25: q.StorageError, 28: q.BusyError}
    assert len(seen) == 24
    assert all(cls is expected[position] for position, cls in seen)


def test_position_argument():
    with pytest.raises(ValueError, match="position must be below 32, got 32"):
        q._raise_error(32)
    with pytest.raises(OverflowError) as info:
        q._raise_error(-1)
    assert info.value.__notes__ == ["while processing 'position'"]
