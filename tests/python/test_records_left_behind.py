"""A folder whose records name no write (the release before records named them) can hold a stored
node of which no segment keeps the record of its stored write, though no one damaged a byte: an
open of that release could not place a node whose every record a lost delete's dead mark hid, or
placed a lost write's record for it, and from then on it read as absent; a layout compaction,
which copies only the records it places, then left its records behind. Such a folder opens, the
node absent as it read before and every other record whole; before, every open, read-only too,
refused it naming segment 0, with advice to put back a copy that nobody had.

The shapes are planted: this release puts KEYS keys, flushes and is killed (the log holds
nothing past the checkpoint, the index file is then removed, as after a layout compaction cut
before its new index); segment 0 is then made that release's (records without names, header
version 3, sealed, its stamp kept) and loses the records of key k3 as that compaction left it:
  - gone: no segment holds a record of k3;
  - lost write: the only record of k3 lies past the synced cursor, of a write a crash took from
    the log (another vector).
Each folder is opened in a child, where a crash is seen, not suffered.
"""
import json
import os
import shutil
import signal
import struct

import pytest

import older_release_bytes as older
from test_crash_workload import copy_sparse
from test_older_copy import child, folder_bytes, payload_of, vector_of

KEYS = 12
FIRST = 1_000
LEFT = 3  # the key whose records the compaction left behind
RECORD = 128  # a record of a 16-float vector: its header and 64 bytes of floats


def write_round(path, first, end):
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + KEYS):
        db.put("a", f"k{n - first}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def outcome_of(path, last_put):
    """Every key but k3 whole, k3 absent, at two opens; else the refusal or the faults."""
    import quelmdb_py as q
    faults = []
    for _ in range(2):
        try:
            db = q.connect(path)
        except q.Error as e:
            return {"class": type(e).__name__, "message": str(e)}
        with db:
            for k in range(KEYS):
                rec = db.memory.get("a", f"k{k}")
                n = FIRST + k
                if k == LEFT:
                    if rec is not None:
                        faults.append(f"k{k} is served (write {rec.metadata.get('n')})")
                elif rec is None:
                    faults.append(f"k{k} is missing")
                elif (rec.metadata.get("n") != n or rec.payload != payload_of(n) or
                      [float(x) for x in rec.vector] != vector_of(n)):
                    faults.append(f"k{k} is not its write {n} whole")
            hits = db.memory.search("a", vector_of(FIRST + LEFT + 100), top_k=KEYS)
            if any(h.key == f"k{LEFT}" for h in hits):
                faults.append(f"a search finds k{LEFT}")
    return "as before" if not faults else {"faults": faults}


def records(segment0):
    """Segment 0's records up to its cursor, each (offset, bytes), and its header."""
    with open(segment0, "rb") as f:
        data = f.read()
    cursor, = struct.unpack_from("<Q", data, 16)
    out, r = [], 64
    while r < cursor:
        length, = struct.unpack_from("<I", data, r + 52)
        size = (64 + 4 * length + 63) // 64 * 64
        out.append((r, data[r:r + size]))
        r += size
    return bytearray(data[:64]), out


def floats_of(record):
    length, = struct.unpack_from("<I", record, 52)
    return list(struct.unpack_from(f"<{length}f", record, 64))


def with_vector(record, vector):
    """The record with another vector, its checksum computed anew (a record of another write)."""
    out = bytearray(record)
    struct.pack_into(f"<{len(vector)}f", out, 64, *vector)
    body = bytearray(out[:64 + 4 * len(vector)])
    body[48:52] = bytes(4)
    struct.pack_into("<I", out, 48, older.crc32c(bytes(body)) or 1)
    return bytes(out)


def leave_behind(folder, shape):
    """Segment 0 as the older release's compaction left it: k3's records gone, or (lost write)
    only a record of a write the log lost past the synced cursor. The stamp stays."""
    segment0 = os.path.join(folder, older.SEGMENT0)
    head, recs = records(segment0)
    kept = [rec for _, rec in recs if floats_of(rec) != vector_of(FIRST + LEFT)]
    assert len(kept) == len(recs) - 1, "k3's record is found by its vector"
    left = next(rec for _, rec in recs if floats_of(rec) == vector_of(FIRST + LEFT))
    body, offset = b"", 64
    for rec in kept:
        rec = bytearray(rec)
        struct.pack_into("<Q", rec, 32, offset + 64)  # the vector's offset at the new place
        body += older_rechecksum(rec)
        offset += len(rec)
    synced = offset
    if shape == "lost write":
        moved = bytearray(left)
        struct.pack_into("<Q", moved, 32, offset + 64)
        body += with_vector(moved, vector_of(FIRST + LEFT + 100))
        offset += len(moved)
    struct.pack_into("<QQ", head, 16, offset, synced)
    struct.pack_into("<I", head, 60, older.header_checksum(head))
    with open(segment0, "r+b") as f:
        cursor, = struct.unpack_from("<Q", f.read(24), 16)
        f.seek(0)
        f.write(bytes(head) + body + bytes(max(0, cursor - 64 - len(body))))


def older_rechecksum(rec):
    body = bytearray(rec[:64 + 4 * struct.unpack_from("<I", rec, 52)[0]])
    body[48:52] = bytes(4)
    struct.pack_into("<I", rec, 48, older.crc32c(bytes(body)) or 1)
    return bytes(rec)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("left-behind") / "folder")
    done = child("write", path, str(FIRST), "killed", module="test_records_left_behind")
    assert done.returncode == -signal.SIGKILL, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"
    head = older.header_fields(os.path.join(path, older.SEGMENT0))
    assert head["synced"] == head["cursor"] == 64 + KEYS * RECORD and head["stamp"] != 0, head
    return path


@pytest.mark.parametrize("shape", ["gone", "lost write"])
def test_a_node_whose_records_a_compaction_left_behind_reads_as_absent(written, tmp_path, shape):
    case = str(tmp_path / "case")
    copy_sparse(written, case)
    for name in (older.INDEX, older.INDEX + ".sum"):
        if os.path.exists(os.path.join(case, name)):
            os.remove(os.path.join(case, name))
    older.as_unnamed_release(case)
    leave_behind(case, shape)
    head = older.header_fields(os.path.join(case, older.SEGMENT0))
    assert head["version"] == 3 and head["sealed"], head
    done = child("open", case, str(FIRST + KEYS - 1), module="test_records_left_behind")
    assert done.returncode == 0, f"the open ended with {done.returncode}: {done.stderr[-2000:]}"
    assert json.loads(done.stdout) == "as before", shape


# The same shape where the parts of the folder do not vouch for one moment (the store's
# checkpoint without a flush stamp, as the release before stamps stores it): a segment 0 put back
# from an older copy looks the same, and is still refused naming it, changing no file.
def test_without_stamps_the_same_shape_is_refused(written, tmp_path):
    case = str(tmp_path / "case")
    copy_sparse(written, case)
    older.as_stamping_release(case)
    for name in (older.INDEX, older.INDEX + ".sum"):
        if os.path.exists(os.path.join(case, name)):
            os.remove(os.path.join(case, name))
    leave_behind(case, "gone")
    older.older_release_stores_synced_cursor(case)
    before = folder_bytes(case)
    done = child("open", case, str(FIRST + KEYS - 1), module="test_records_left_behind")
    assert done.returncode == 0, f"the open ended with {done.returncode}: {done.stderr[-2000:]}"
    got = json.loads(done.stdout)
    assert isinstance(got, dict) and got.get("class") == "CorruptError", got
    assert "but no segment holds a record of it" in got["message"] and older.SEGMENT0 in got["message"], got
    assert folder_bytes(case) == before, "the refused open changed a file"
