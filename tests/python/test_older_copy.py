"""A part of a folder put back from an older copy of it opens with exactly the acknowledged writes,
or is refused with a CorruptError that names the part, changes no file, and whose advice works
through connect; never are records assembled from two writes served.

The writes, as a user met the fault: 300 puts on 150 keys (put n, numbered from 1,000, stores
"record <n>" and a payload of words, {"n": n} and a vector made from n), then a close; the
folder is copied (the older copy); then 300 more puts on the same keys, and
  a) a flush() and a kill, and keyspaces/ (the store's trees), or the whole keyspace store (its
     trees, its journals beside them, its version file), replaced by the older copy's;
  b) a close, and data/ (the log, the segments, the index file) replaced by the older copy's.
Before, b) opened with all 150 keys mixing two writes (the metadata and payload of the newer
write beside the vector of the older one), and so did a) where the store's journals had let the
newer writes go. Each folder is opened in a child, where a crash is seen, not suffered.
"""
import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

from test_crash_workload import copy_sparse

KEYS = 150
ROUND = 300
FIRST = 1_000
DIM = 16
PAYLOAD = 4_000  # the user's were 120 KB; the checks do not depend on the size


def vector_of(n):
    rng = random.Random(n)
    return [struct.unpack("f", struct.pack("f", rng.gauss(0, 1)))[0] for _ in range(DIM)]


def payload_of(n):
    head = f"record {n} "
    return head + ("tea cup " * (PAYLOAD // 8))[: PAYLOAD - len(head)]


def write_round(path, first, end):
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    if end == "flushed-then-killed":
        db.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    db.close()


def faults_of(db, keys, first, last_put, payload):
    """What `db` serves in namespace "a" other than each key k0..k<keys-1>'s last write from put
    `first` up to `last_put`, whole: the payload `payload(n)`, {"n": n} and vector_of(n)."""
    faults = []
    for k in range(keys):
        want = max(n for n in range(first, last_put + 1) if n % keys == k)
        rec = db.memory.get("a", f"k{k}")
        if rec is None:
            faults.append(f"k{k} is missing")
            continue
        n = rec.metadata.get("n")
        if n != want:
            faults.append(f"k{k} holds write {n}, acknowledged {want}")
        elif rec.payload != payload(n) or [float(x) for x in rec.vector] != vector_of(n):
            faults.append(f"k{k} mixes writes: metadata of write {n}")
    return faults


def judged_open(path, faults_in):
    """The folder at `path` opened and judged: 'exact' when `faults_in(db)` finds no fault; the
    refusal as {"class", "message", "hint"}; else the first faults and their count."""
    import quelmdb_py as q
    try:
        db = q.connect(path)
    except q.Error as e:
        return {"class": type(e).__name__, "message": str(e), "hint": e.hint}
    with db:
        faults = faults_in(db)
    return "exact" if not faults else {"faults": faults[:3], "count": len(faults)}


def outcome_of(path, last_put):
    """judged_open: every key holds its last write up to `last_put` whole."""
    return judged_open(path, lambda db: faults_of(db, KEYS, FIRST, last_put, payload_of))


# A child process that runs `write_round` or `outcome_of` of the test module named, so that a
# kill -9 or an open's crash ends the child, not the test.
CHILD = textwrap.dedent(
    """
    import importlib, json, sys
    sys.path.insert(0, sys.argv[1])
    t = importlib.import_module(sys.argv[2])
    if sys.argv[3] == "write":
        t.write_round(sys.argv[4], int(sys.argv[5]), sys.argv[6])
    else:
        print(json.dumps(t.outcome_of(sys.argv[4], int(sys.argv[5]))))
    """
)


def child(*args, module="test_older_copy"):
    return subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), module, *args],
                          capture_output=True, text=True, timeout=600)


def run_round(path, first, end):
    done = child("write", path, str(first), end)
    expected = -signal.SIGKILL if end == "flushed-then-killed" else 0
    assert done.returncode == expected, f"the writer ended with {done.returncode}: {done.stderr}"


def open_in_child(path, last_put, module="test_older_copy"):
    done = child("open", path, str(last_put), module=module)
    assert done.returncode == 0, f"the open ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


# The parts, as files relative to the folder.
def files_of_part(path, part):
    if part in ("keyspaces", "data"):
        return [os.path.relpath(os.path.join(root, name), path)
                for root, _, names in os.walk(os.path.join(path, part)) for name in names]
    assert part == "store"
    return (files_of_part(path, "keyspaces") + ["version"] +
            [name for name in os.listdir(path) if name.endswith(".jnl")])


def replace_part(path, source, part):
    for rel in files_of_part(path, part):
        os.remove(os.path.join(path, rel))
    for rel in files_of_part(source, part):
        os.makedirs(os.path.dirname(os.path.join(path, rel)), exist_ok=True)
        shutil.copyfile(os.path.join(source, rel), os.path.join(path, rel))


def folder_bytes(path):
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            file = os.path.join(root, name)
            with open(file, "rb") as f:
                out[os.path.relpath(file, path)] = hashlib.sha256(f.read()).hexdigest()
    return out


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The older copy and the folder after the second round, once per end."""
    folders = {}

    def folder(end):
        if end not in folders:
            base = tmp_path_factory.mktemp(end)
            older, newer = str(base / "older"), str(base / "newer")
            run_round(older, FIRST, "closed")
            copy_sparse(older, newer)
            run_round(newer, FIRST + ROUND, end)
            folders[end] = (older, newer)
        return folders[end]

    return folder


# What a refusal of each part names.
NAMED = {"keyspaces": "keyspace", "store": "keyspace store", "data": os.sep + "data" + os.sep}


@pytest.mark.parametrize("end, part, must_refuse", [
    ("flushed-then-killed", "keyspaces", False),
    ("flushed-then-killed", "store", True),
    ("closed", "data", True),
])
def test_a_part_from_an_older_copy_is_refused_or_served_exactly(written, tmp_path, end, part, must_refuse):
    older, newer = written(end)
    last_put = FIRST + 2 * ROUND - 1
    mixed = str(tmp_path / "mixed")
    copy_sparse(newer, mixed)
    replace_part(mixed, older, part)
    before = folder_bytes(mixed)
    got = open_in_child(mixed, last_put)
    if got == "exact":
        assert not must_refuse, "opened where the parts disagree"
        return
    assert isinstance(got, dict) and got.get("class") == "CorruptError", got
    message = got["message"]
    assert NAMED[part] in message and "no file was changed" in message, message
    assert "restore the whole folder from one copy" in message, message
    assert folder_bytes(mixed) == before, "the refused open changed a file"

    # The advice, one way: the part put back as it was.
    replace_part(mixed, newer, part)
    assert open_in_child(mixed, last_put) == "exact"
    # The other: the whole folder from the older copy, which serves exactly its records.
    restored = str(tmp_path / "restored")
    copy_sparse(older, restored)
    assert open_in_child(restored, FIRST + ROUND - 1) == "exact"
