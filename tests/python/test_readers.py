"""One writer or many readers. Read-only connects share a database folder, in this process and
from several processes at once, and each reads every record (by key and by a search); a writer
beside them is refused with BusyError and let in once they close, and a reader beside a writer
is refused likewise. A lock on the keyspace store's own folder held elsewhere is the same
BusyError naming the database folder."""
import fcntl
import os
import re
import subprocess
import sys
import threading

import pytest

import quelmdb_py as q

RECORDS = 20
READERS = 3

# A child that opens the folder read-only, reads every record, says so, and holds the folder
# open until told to close; or, with "try", says what its open gave.
CHILD = r"""
import sys
import quelmdb_py as q
sys.path.insert(0, sys.argv[1])
from test_readers import read_everything
path, mode = sys.argv[2], sys.argv[3]
try:
    db = q.connect(path, read_only=True)
except q.Error as e:
    print(type(e).__name__, flush=True)
    sys.exit(0)
if mode == "try":
    print("opened", flush=True)
    db.close()
    sys.exit(0)
read_everything(db)
print("read", flush=True)
sys.stdin.readline()
db.close()
"""


@pytest.fixture(autouse=True)
def no_lock_wait(monkeypatch):
    # A refused open answers at once (children inherit it); no reader waits for another.
    monkeypatch.setenv("QUELMDB_FILE_LOCK_TIMEOUT_MS", "0")


def vector(i):
    return [1.0, i / RECORDS, 0.5, (i % 3) / 3.0]


def fill(path):
    with q.connect(path) as db:
        for i in range(RECORDS):
            db.put("a", f"k{i}", f"record {i} tea", metadata={"n": i}, vector=vector(i))


def read_everything(db):
    for i in range(RECORDS):
        record = db.memory.get("a", f"k{i}")
        assert record is not None, i
        assert (record.payload, record.metadata) == (f"record {i} tea", {"n": i})
    hits = db.search("a", vector(0), text_query="tea", top_k=RECORDS)
    assert sorted(hit.key for hit in hits) == sorted(f"k{i}" for i in range(RECORDS))


def child(path, mode):
    here = os.path.dirname(os.path.abspath(__file__))
    return subprocess.Popen([sys.executable, "-c", CHILD, here, path, mode], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def answer(proc):
    """The child's first line; its error output when it has none."""
    line = proc.stdout.readline().strip()
    if not line:
        proc.wait(timeout=60)
        pytest.fail(f"the child said nothing: {proc.stderr.read()}")
    return line


def busy_message(path, read_only):
    if read_only:
        return (f"Database at '{path}' is locked exclusively by another process (writer). "
                "Cannot acquire shared read-only lock within timeout.")
    return f"Database at '{path}' is locked by another process. Cannot acquire exclusive writer lock within timeout."


def test_many_readers_in_this_process(tmp_path):
    path = str(tmp_path / "db")
    fill(path)
    readers = [None] * READERS
    faults = []

    def open_and_read(n):
        try:
            readers[n] = q.connect(path, read_only=True)
            read_everything(readers[n])
        except BaseException as e:  # noqa: BLE001 - reported below
            faults.append(e)

    threads = [threading.Thread(target=open_and_read, args=(n,)) for n in range(READERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert faults == []
    with pytest.raises(q.BusyError, match="is already open in this process"):
        q.connect(path)
    for db in readers:
        db.close()
    with q.connect(path) as db:
        db.put("a", "late", "written after the readers")
        with pytest.raises(q.BusyError):
            q.connect(path, read_only=True)
    with q.connect(path, read_only=True) as db:
        assert db.memory.get("a", "late").payload == "written after the readers"


def test_many_readers_in_several_processes(tmp_path):
    path = str(tmp_path / "db")
    fill(path)
    children = [child(path, "hold") for _ in range(READERS)]
    try:
        assert [answer(c) for c in children] == ["read"] * READERS
        # All of them hold the folder now: one more reader here too, and no writer.
        with q.connect(path, read_only=True) as db:
            read_everything(db)
            with pytest.raises(q.BusyError, match="is already open in this process"):
                q.connect(path)
        with pytest.raises(q.BusyError, match=re.escape(busy_message(path, False))):
            q.connect(path)
    finally:
        for c in children:
            c.communicate("close\n", timeout=60)
    assert [c.returncode for c in children] == [0] * READERS, [c.stderr for c in children]
    with q.connect(path) as db:
        db.put("a", "late", "written after the readers")
        refused = child(path, "try")
        assert answer(refused) == "BusyError"
        refused.communicate(timeout=60)


@pytest.mark.parametrize("held, read_only, opens", [
    (fcntl.LOCK_SH, True, True),    # another reader
    (fcntl.LOCK_SH, False, False),  # a writer beside a reader
    (fcntl.LOCK_EX, True, False),   # a reader beside a writer
])
def test_a_lock_on_the_store_folder_is_busy(tmp_path, held, read_only, opens):
    """The engine's own locks free, the store's held elsewhere (as by a process that opened the
    store alone): the open meets the store's lock, and a conflict is the engine's BusyError."""
    path = str(tmp_path / "db")
    fill(path)
    fd = os.open(os.path.join(path, "keyspaces"), os.O_RDONLY)
    try:
        fcntl.flock(fd, held | fcntl.LOCK_NB)
        if opens:
            with q.connect(path, read_only=read_only) as db:
                read_everything(db)
        else:
            with pytest.raises(q.BusyError, match=re.escape(busy_message(path, read_only))) as info:
                q.connect(path, read_only=read_only)
            assert info.value.code == "QUELMDB_BUSY"
    finally:
        os.close(fd)
    with q.connect(path) as db:
        read_everything(db)
