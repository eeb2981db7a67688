"""A database on a disk that fills up: writes and a reopen raise StorageError ("No space left on
device") and the process goes on; once room is made, every acknowledged record is there and new
writes work.

The disk is a small tmpfs mounted for the test, which needs root and a system that lets it
mount; elsewhere the test skips, and the C++ tests of the vector store and the engine, whose
file layer refuses space on request, stand in for it.
"""
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

DISK_SIZE = "32m"

# The child: fills the disk around a database that holds a few records, writes until the disk
# refuses, then closes, reopens on the full disk, frees the room and checks what it finds.
# It reports "acked N" and "ok" on its standard output; anything unexpected is an exception.
CHILD = textwrap.dedent(
    """
    import os, sys
    import quelmdb_py as q

    disk, kind, leave = sys.argv[1], sys.argv[2], int(sys.argv[3])
    path = os.path.join(disk, "db")
    filler = os.path.join(disk, "filler")
    NS = "full"

    def vector(i):
        return [float(i % 97) + 0.5] + [0.25] * 767

    def check_record(db, i):
        rec = db.memory.get(NS, f"k{i}")
        assert rec is not None, f"acknowledged record {i} is missing"
        assert rec.payload == f"payload-{i}", (i, rec.payload)
        assert [float(x) for x in rec.vector] == vector(i), f"record {i}: another vector"

    def write(db, first, count):
        if kind == "put":
            db.put(NS, f"k{first}", f"payload-{first}", vector=vector(first))
        else:
            db.put_batch([{"namespace": NS, "key": f"k{i}", "payload": f"payload-{i}", "vector": vector(i)}
                          for i in range(first, first + count)])

    def full_disk_error(call):
        try:
            call()
        except q.StorageError as e:
            assert "No space left on device" in str(e), str(e)
            return
        raise AssertionError("the call went through on a full disk")

    db = q.connect(path)
    acked = 0
    for i in range(20):
        write(db, acked, 1 if kind == "put" else 5)
        acked += 1 if kind == "put" else 5

    with open(filler, "wb") as f:
        st = os.statvfs(disk)
        f.write(b"\\0" * max(0, st.f_bavail * st.f_frsize - leave))

    step = 1 if kind == "put" else 5
    for _ in range(3000):
        try:
            write(db, acked, step)
        except q.StorageError as e:
            assert "No space left on device" in str(e), str(e)
            break
        acked += step
    else:
        raise AssertionError("the disk never filled")
    print("acked", acked, flush=True)
    full_disk_error(lambda: write(db, acked + 100, step))
    try:
        db.close()
    except q.StorageError:
        pass
    full_disk_error(lambda: q.connect(path))

    os.unlink(filler)
    db = q.connect(path)
    for i in range(acked):
        check_record(db, i)
    db.put(NS, "k100000", "payload-100000", vector=vector(100000))
    db.put_batch([{"namespace": NS, "key": f"k{i}", "payload": f"payload-{i}", "vector": vector(i)}
                  for i in range(100001, 100004)])
    db.close()
    with q.connect(path) as db:
        for i in list(range(acked)) + list(range(100000, 100004)):
            check_record(db, i)
    print("ok", flush=True)
    """
)


@pytest.fixture
def small_disk(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    disk = tmp_path / f"disk-{uuid.uuid4().hex[:8]}"
    disk.mkdir()
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", str(disk)],
                                 capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("no mount command")
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        if subprocess.run(["umount", str(disk)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(disk)], capture_output=True)


@pytest.mark.parametrize("kind, leave", [
    ("put", 0),                 # the next write finds no room at all
    ("put", 1_700_000),         # room for a few hundred records first
    ("put_batch", 16 << 10),
])
def test_a_full_disk_refuses_writes_and_loses_nothing(small_disk, kind, leave):
    child = subprocess.run([sys.executable, "-c", CHILD, str(small_disk), kind, str(leave)],
                           capture_output=True, text=True, timeout=300)
    report = child.stdout + child.stderr[-3000:]
    assert child.returncode == 0, f"the child ended with status {child.returncode}:\n{report}"
    lines = child.stdout.split()
    assert "ok" in lines, report
    assert int(lines[lines.index("acked") + 1]) >= 20, report
