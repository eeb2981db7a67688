"""Segment 0's synced cursor moved back, where the header cannot show it, never drops records
that were acknowledged and synced: the keyspace store, which holds a write only once the log
made it durable, vouches for them. The open is refused with a CorruptError naming segment 0,
changing no file, or serves every record exact; with the file put back as the advice says, the
folder opens exact.

The writes, as a user met the fault: 600 puts on distinct keys (put n stores "record <n>" and a
payload of words, {"n": n} and a vector made from n), a flush() after the 450th, a kill -9. The
folder is then made one that the stamping release wrote (segment headers of version 2 sealed
with a checksum, planted as older_release_bytes plants them), or one without the checksum, and
its index file removed (as a new folder or a layout compaction cut before its rename leaves
it), so that the open rebuilds the index from segment 0, or kept. Before, a synced cursor moved back
two records opened with those two keys gone (their records taken for a crash's tail and marked
dead), and so on for 4 of the 64 single-bit flips of the cursor. Each folder is opened in a
child, where a crash is seen, not suffered.
"""
import json
import os
import shutil
import signal
import struct

import pytest

import older_release_bytes as older
from test_crash_workload import copy_sparse
from test_older_copy import child, faults_of, folder_bytes, judged_open, payload_of, vector_of

KEYS = 600
FLUSHED = 450
FIRST = 1_000
LAST = FIRST + KEYS - 1
RECORD = 128  # a record of a 16-float vector: its header and 64 bytes of floats


def write_round(path, first, end):
    """The 600 puts from put `first`, killed ("killed"); else the delete of put `first`'s key,
    acknowledged ("logged") or flushed after ("checkpointed"), then a kill."""
    import quelmdb_py as q
    db = q.connect(path)
    if end in ("logged", "checkpointed"):
        assert db.memory.delete("a", f"k{first % KEYS}")
        if end == "checkpointed":
            db.flush()
        os.kill(os.getpid(), signal.SIGKILL)
    for n in range(first, first + KEYS):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
        if n == first + FLUSHED - 1:
            db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def outcome_of(cases, last_put):
    """Each folder under `cases` judged in turn, in one child: 'exact' when every key holds its
    write whole; the refusal as {"class", "message", "hint"}; else the faults."""
    assert last_put == LAST
    def faults_in(db):
        return faults_of(db, KEYS, FIRST, LAST, payload_of)
    return {name: judged_open(os.path.join(cases, name), faults_in) for name in sorted(os.listdir(cases))}


def judge_in_child(cases):
    done = child("open", cases, str(LAST), module="test_synced_cursor_tail")
    assert done.returncode == 0, f"the opens ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The folder after the kill; segment 0's synced cursor is the end of the 450th record."""
    path = str(tmp_path_factory.mktemp("synced-tail") / "folder")
    done = child("write", path, str(FIRST), "killed", module="test_synced_cursor_tail")
    assert done.returncode == -signal.SIGKILL, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"
    head = older.header_fields(os.path.join(path, older.SEGMENT0))
    assert head["synced"] == 64 + FLUSHED * RECORD and head["cursor"] == 64 + KEYS * RECORD, head
    return path


def sealed_v2(folder):
    older.as_stamping_release(folder)


def without_checksum(folder):
    path = os.path.join(folder, older.SEGMENT0)
    older.records_without_names(path)
    head = older.read_header(path)
    head[4] = 2
    head[60:64] = bytes(4)
    older.write_header(path, head)


def plant(source, case, made_by, index_kept=False):
    """A copy of `source` with its segment headers as `made_by` leaves them, and without the index
    file unless kept (then without its sum file where the header planting changed it, so that
    the open loads it unchecked, as a file saved before sums)."""
    copy_sparse(source, case)
    made_by(case)
    if not index_kept:
        gone = (older.INDEX, older.INDEX + ".sum")
    else:
        gone = (older.INDEX + ".sum",) if made_by is sealed_v2 else ()
    for name in gone:
        if os.path.exists(os.path.join(case, name)):
            os.remove(os.path.join(case, name))
    return os.path.join(case, older.SEGMENT0)


def check_refused_or_exact(case, got):
    """A refusal names segment 0, says where the records end and changes nothing; an open serves
    every record. Returns whether it was refused."""
    if got == "exact":
        return False
    assert isinstance(got, dict) and got.get("class") == "CorruptError", got
    message = got["message"]
    assert message.startswith(f"WAL error: vector-store segment {os.path.join(case, older.SEGMENT0)} is damaged"), got
    assert "no file was changed" in message, message
    return True


def stat_of(folder):
    """Each file's length and time of change: a cheaper witness than the bytes, for 64 folders,
    that a refused open wrote nothing."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            st = os.stat(os.path.join(root, name))
            out[os.path.relpath(os.path.join(root, name), folder)] = (st.st_size, st.st_mtime_ns)
    return out


# Each single-bit flip of the synced cursor (bytes 24..31) of a header the stamping release
# sealed: the checksum fails, and the header reads as one the older release stored its synced
# cursor in without the checksum whenever the checksum holds with an earlier cursor; a flip that
# lands on an earlier record end then leaves records a sync made durable past the cursor.
def test_each_flipped_bit_of_the_synced_cursor_is_refused_or_opens_exact(written, tmp_path):
    source = str(tmp_path / "source")
    plant(written, source, sealed_v2)
    cases = str(tmp_path / "cases")
    os.makedirs(cases)
    synced = older.header_fields(os.path.join(source, older.SEGMENT0))["synced"]
    before = {}
    for bit in range(64):
        name = f"bit{bit:02d}"
        segment0 = plant(source, os.path.join(cases, name), lambda folder: None)
        head = older.read_header(segment0)
        head[24 + bit // 8] ^= 1 << (bit % 8)
        older.write_header(segment0, head)
        before[name] = stat_of(os.path.join(cases, name))
    got = judge_in_child(cases)
    refused = []
    for name, outcome in got.items():
        case = os.path.join(cases, name)
        if check_refused_or_exact(case, outcome):
            refused.append(name)
            assert stat_of(case) == before[name], f"{name}: the refused open changed a file"
    # The flips that move the cursor back onto an earlier record end: 2, 64, 128 and 256 records.
    moved_back = {f"bit{b:02d}" for b in range(64)
                  if (synced ^ (1 << b)) < synced and (synced ^ (1 << b)) % RECORD == 64}
    assert len(moved_back) == 4 and moved_back <= set(refused), (sorted(moved_back), refused)
    print(f"of 64 flips: {len(refused)} refused naming segment 0, {64 - len(refused)} exact")
    # The advice: the file put back as it was before the damage. The refused opens changed no
    # file, so every refused folder is then the same; those that lost records before are opened.
    for name in got:
        if name in moved_back:
            shutil.copyfile(os.path.join(source, older.SEGMENT0), os.path.join(cases, name, older.SEGMENT0))
        else:
            shutil.rmtree(os.path.join(cases, name))
    assert judge_in_child(cases) == {name: "exact" for name in moved_back}, "with segment 0 put back"


# The synced cursor moved back where no checksum can show it: in a version-2 header without one,
# and stored without the checksum over a sealed header (as the older release stores it at its
# flushes). Each is refused naming segment 0 and the store's node, or the node the index file
# places past the cursor when it is kept; put back, the file opens exact.
def test_a_synced_cursor_moved_back_without_a_checksum_is_refused(written, tmp_path):
    synced = 64 + FLUSHED * RECORD
    end = 64 + KEYS * RECORD
    rows = {
        "no checksum, one record back": (without_checksum, synced - RECORD, False),
        "no checksum, two records back": (without_checksum, synced - 2 * RECORD, False),
        "no checksum, back to the first record's end": (without_checksum, 64 + RECORD, False),
        "no checksum, two records back, index file kept": (without_checksum, synced - 2 * RECORD, True),
        "stored without the checksum, two records back": (sealed_v2, synced - 2 * RECORD, False),
        "stored without the checksum, 300 records back": (sealed_v2, synced - 300 * RECORD, False),
        "stored without the checksum, two records back, index file kept": (sealed_v2, synced - 2 * RECORD, True),
    }
    cases = str(tmp_path / "cases")
    os.makedirs(cases)
    before = {}
    for n, (what, (made_by, cursor, index_kept)) in enumerate(rows.items()):
        name = f"case{n}"
        plant(written, os.path.join(cases, name), made_by, index_kept)
        older.older_release_stores_synced_cursor(os.path.join(cases, name), cursor)
        before[name] = folder_bytes(os.path.join(cases, name))
    got = judge_in_child(cases)
    for n, (what, (made_by, cursor, index_kept)) in enumerate(rows.items()):
        name = f"case{n}"
        case = os.path.join(cases, name)
        assert check_refused_or_exact(case, got[name]), (what, got[name])
        said = (f"past the segment's synced cursor {cursor} " if index_kept else
                f"no record of it lies below the synced cursor {cursor}: its newest lies at offset ")
        assert said in got[name]["message"] and f"(the records end at {end})" in got[name]["message"], (what, got[name])
        assert index_kept or "the keyspace store holds node" in got[name]["message"], (what, got[name])
        assert folder_bytes(case) == before[name], f"{what}: the refused open changed a file"
        # The advice: the file as it was before the damage.
        source = str(tmp_path / f"source{n}")
        plant(written, source, made_by, index_kept)
        shutil.copyfile(os.path.join(source, older.SEGMENT0), os.path.join(case, older.SEGMENT0))
    assert set(judge_in_child(cases).values()) == {"exact"}, "with segment 0 put back"


def record_at(segment0, offset):
    with open(segment0, "rb") as f:
        f.seek(offset)
        return bytearray(f.read(RECORD))


def sealed_record(record):
    """The record with its checksum computed anew (docs/vector_store_format.md): CRC-32C of its
    64 header bytes, bytes 48..51 taken as zero, and its 16 floats; 0 stored as 1."""
    body = bytearray(record)
    body[48:52] = bytes(4)
    crc = older.crc32c(bytes(body[:RECORD])) or 1
    struct.pack_into("<I", record, 48, crc)
    return record


def flags_at(segment0, offset):
    return struct.unpack_from("<I", record_at(segment0, offset), 56)[0]


# A delete cut at its log's sync whose dead mark reached the disk (through the mapping) while its
# log record and the store's removal did not was never acknowledged: the key's last acknowledged
# write is its put, which the open serves whole, its mark taken back, whether the index file
# (which places the marked record) is there or the index is rebuilt from segment 0 (which takes
# only live records). Beside it, a newer write of the key cut at its log's sync may have left its
# record past the synced cursor: the store holds the node and its only live record lies past the
# cursor, which is no sign of a wrong cursor, and that record is never served. Before, with the
# index file removed, the key opened absent.
def test_a_lost_delete_is_taken_back_with_or_without_the_index_file(written, tmp_path):
    rows = {
        "index file removed, a lost newer record past the cursor": (False, True),
        "index file removed, the lost delete alone": (False, False),
        "index file kept, a lost newer record past the cursor": (True, True),
        "index file kept, the lost delete alone": (True, False),
    }
    key = 3  # put FIRST + 3, below the synced cursor
    below = 64 + key * RECORD
    cases = str(tmp_path / "cases")
    ends = {}
    for n, (what, (index_kept, lost_newer)) in enumerate(rows.items()):
        segment0 = plant(written, os.path.join(cases, f"case{n}"), lambda folder: None, index_kept)
        head = older.header_fields(segment0)
        assert below < head["synced"]
        record = record_at(segment0, below)
        assert list(struct.unpack_from("<16f", record, 64)) == vector_of(FIRST + key), "not the key's record"
        # The lost delete: the dead mark (flag bit 3), its checksum written with it as a delete does.
        dead = bytearray(record)
        struct.pack_into("<I", dead, 56, struct.unpack_from("<I", dead, 56)[0] | 8)
        with open(segment0, "r+b") as f:
            f.seek(below)
            f.write(sealed_record(dead))
            if lost_newer:
                # The key's record with another vector, after the last record.
                lost = bytearray(record)
                struct.pack_into("<Q", lost, 32, head["cursor"] + 64)  # where its vector starts
                struct.pack_into("<16f", lost, 64, *vector_of(FIRST + KEYS + key))
                f.seek(head["cursor"])
                f.write(sealed_record(lost))
        ends[f"case{n}"] = head["cursor"]
    # The writable open, then an open of what it left (the rebuilt index saved).
    for when in ("the open", "a later open"):
        got = judge_in_child(cases)
        for n, (what, (index_kept, lost_newer)) in enumerate(rows.items()):
            segment0 = os.path.join(cases, f"case{n}", older.SEGMENT0)
            assert got[f"case{n}"] == "exact", (when, what, got[f"case{n}"])
            assert not flags_at(segment0, below) & 8, (when, what, "the lost delete's mark was left")
            # The lost write's record is marked dead, as every record past the cursor of a write
            # the log does not hold.
            lost_flags = flags_at(segment0, ends[f"case{n}"])
            assert not lost_newer or lost_flags & 8, (when, what, "the lost write's record is live")


# A delete that was acknowledged stays: its log record replayed, or made durable in the store by
# the flush after it, with the index rebuilt from segment 0, where the delete's mark is the key's
# only record.
def test_an_acknowledged_delete_stays_with_the_index_file_removed(written, tmp_path):
    cases = str(tmp_path / "cases")
    key = 3
    name = f"k{(FIRST + key) % KEYS}"
    for end in ("logged", "checkpointed"):
        case = os.path.join(cases, end)
        copy_sparse(written, case)
        done = child("write", case, str(FIRST + key), end, module="test_synced_cursor_tail")
        assert done.returncode == -signal.SIGKILL, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"
        assert flags_at(os.path.join(case, older.SEGMENT0), 64 + key * RECORD) & 8, (end, "the delete marked nothing")
        for gone in (older.INDEX, older.INDEX + ".sum"):
            if os.path.exists(os.path.join(case, gone)):
                os.remove(os.path.join(case, gone))
    for when in ("the open", "a later open"):
        got = judge_in_child(cases)
        assert got == {end: {"faults": [f"{name} is missing"], "count": 1} for end in ("logged", "checkpointed")}, (
            when, got)
