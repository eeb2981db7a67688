"""A power cut in the middle of a writeback keeps any mix of the vector store's mapped pages
written since the segment's last sync: the system writes dirty mapped pages back when it likes
and in any order, often from page 0, the header with its cursor. Forty puts, a flush, forty
more (acknowledged), then the writer is killed; the pages of segment 0 that changed since the
flush are put together page by page from the segment as at the kill and from a copy taken at
the flush. The log holds every acknowledged write: every mix opens with all eighty records.

A byte of a record synced before the kill flipped is damage: the open is refused with a
CorruptError naming the segment, changes no file of the data folder, and with the byte put back
the folder opens with every record. So is a bit of the segment header's synced cursor flipped, in
the killed folder and in one closed cleanly: the open refuses before it sets anything aside. A
record damaged in a cleanly closed folder, whose open reads no record, is a CorruptError naming
the segment and the offset when a read meets it.
"""
import hashlib
import itertools
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import quelmdb_py as q
from test_crash_workload import copy_sparse
from test_damage_at_rest import folder_files

PUTS = 80
FLUSH_AFTER = 40
DIM = 16
PAGE = 4096
SEGMENT = os.path.join("data", "vstore_L0.quelm")
SYNCED_CURSOR = 24  # bytes 24 to 31 of the segment's header
PUT_BACK_HINT = "Put the file the message names back as it was"


def vector_of(n):
    rng = random.Random(n)
    return [struct.unpack("f", struct.pack("f", rng.gauss(0, 1)))[0] for _ in range(DIM)]


def record_of_put(n):
    """Segment 0's records follow the puts: a 64-byte header and 16 floats each, after the
    file's 64-byte header."""
    return 64 + n * 128


def write_folder(path, flushed_copy):
    db = q.connect(path)
    for n in range(PUTS):
        db.put("a", f"k{n}", f"record {n}", metadata={"n": n}, vector=vector_of(n))
        if n + 1 == FLUSH_AFTER:
            db.flush()
            shutil.copyfile(os.path.join(path, SEGMENT), flushed_copy)
    os.kill(os.getpid(), signal.SIGKILL)


WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_segment_pages import write_folder
    write_folder(sys.argv[2], sys.argv[3])
    """
)


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    """The folder as the kill left it, and segment 0 as the flush left it."""
    top = tmp_path_factory.mktemp("pages")
    path, flushed = str(top / "db"), str(top / "flushed.quelm")
    child = subprocess.run([sys.executable, "-c", WRITER, os.path.dirname(__file__), path, flushed],
                           capture_output=True, text=True)
    assert child.returncode == -signal.SIGKILL, f"the writer ended with {child.returncode}: {child.stderr}"
    return path, flushed


@pytest.fixture(scope="module")
def closed(tmp_path_factory):
    """The same writes, the folder closed cleanly."""
    path = str(tmp_path_factory.mktemp("closed") / "db")
    db = q.connect(path)
    for n in range(PUTS):
        db.put("a", f"k{n}", f"record {n}", metadata={"n": n}, vector=vector_of(n))
        if n + 1 == FLUSH_AFTER:
            db.flush()
    db.close()
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def faults_of(path):
    db = q.connect(path)
    try:
        faults = []
        for n in range(PUTS):
            rec = db.memory.get("a", f"k{n}")
            if rec is None:
                faults.append(f"k{n} is missing")
            elif (rec.payload, rec.metadata, [float(x) for x in rec.vector]) != (f"record {n}", {"n": n},
                                                                                  vector_of(n)):
                faults.append(f"k{n} is not write {n} whole")
        return faults
    finally:
        db.close()


def data_files(path):
    out = {}
    for root, _, names in os.walk(os.path.join(path, "data")):
        for name in names:
            out[os.path.relpath(os.path.join(root, name), path)] = hashlib.sha256(read(os.path.join(root, name))).digest()
    return out


def test_every_mix_of_the_pages_written_since_the_flush_opens_with_every_record(killed, tmp_path):
    path, flushed = killed
    at_kill, at_flush = read(os.path.join(path, SEGMENT)), read(flushed)
    pages = [p for p in range(len(at_kill) // PAGE) if at_kill[p * PAGE:(p + 1) * PAGE] != at_flush[p * PAGE:(p + 1) * PAGE]]
    assert 0 in pages and len(pages) >= 3, f"the pages changed since the flush: {pages}"
    mixes = [set(c) for k in range(len(pages) + 1) for c in itertools.combinations(pages, k)]
    for i, new in enumerate(mixes):
        copy = str(tmp_path / f"mix{i}")
        copy_sparse(path, copy)
        segment = bytearray(at_flush)
        for p in new:
            segment[p * PAGE:(p + 1) * PAGE] = at_kill[p * PAGE:(p + 1) * PAGE]
        with open(os.path.join(copy, SEGMENT), "wb") as f:
            f.write(segment)
        faults = faults_of(copy)
        assert not faults, f"pages {sorted(new)} as at the kill, the rest as at the flush: {faults}"
        assert not faults_of(copy), "the second open"
        shutil.rmtree(copy)


def test_a_record_synced_before_the_kill_flipped_is_refused_and_put_back_opens(killed, tmp_path):
    path, _ = killed
    copy = str(tmp_path / "flipped")
    copy_sparse(path, copy)
    at = record_of_put(10) + 64 + 9
    segment = os.path.join(copy, SEGMENT)
    with open(segment, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0xFF]))
    before = data_files(copy)
    with pytest.raises(q.CorruptError) as refused:
        q.connect(copy)
    assert "vstore_L0.quelm is damaged" in str(refused.value)
    assert "no file was changed" in str(refused.value)
    assert data_files(copy) == before, "the refused open changed the data folder"
    with open(segment, "r+b") as f:
        f.seek(at)
        f.write(bytes([byte]))
    assert not faults_of(copy)


def flip_bit(path, at, bit):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ bit]))


@pytest.mark.parametrize("end", ["closed", "killed"])
def test_a_damaged_synced_cursor_is_refused_before_the_open_writes_and_put_back_opens(request, end, tmp_path):
    """Bit 6 of the synced cursor flipped makes it 64 less, inside the record before it: the
    open used to set aside and zero the segment from there. The synced cursor is the close's
    (after the last put) or the flush's (after put 40)."""
    path = request.getfixturevalue("closed") if end == "closed" else request.getfixturevalue("killed")[0]
    copy = str(tmp_path / "flipped")
    copy_sparse(path, copy)
    segment = os.path.join(copy, SEGMENT)
    synced = record_of_put(PUTS if end == "closed" else FLUSH_AFTER)
    with open(segment, "rb") as f:
        f.seek(SYNCED_CURSOR)
        assert struct.unpack("<Q", f.read(8))[0] == synced
    flip_bit(segment, SYNCED_CURSOR, 0x40)
    before = folder_files(copy)
    with pytest.raises(q.CorruptError) as refused:
        q.connect(copy)
    message = str(refused.value)
    assert f"vector-store segment {segment} is damaged" in message
    assert f"synced cursor {synced - 64}" in message and "no file was changed" in message
    assert refused.value.hint.startswith(PUT_BACK_HINT)
    assert folder_files(copy) == before, "the refused open changed the folder"
    flip_bit(segment, SYNCED_CURSOR, 0x40)
    assert not faults_of(copy)
    assert not os.path.exists(segment + ".corrupt")


def test_a_damaged_record_met_by_a_read_is_a_corrupt_error_naming_the_segment_and_offset(closed, tmp_path):
    copy = str(tmp_path / "flipped")
    copy_sparse(closed, copy)
    segment = os.path.join(copy, SEGMENT)
    at = record_of_put(10)
    flip_bit(segment, at + 64 + 9, 0xFF)
    db = q.connect(copy)  # the clean close's mark: the open reads no record
    try:
        assert db.memory.get("a", "k11").payload == "record 11"
        for read in (lambda: db.memory.get("a", "k10"), lambda: db.search("a", vector_of(10), top_k=1)):
            with pytest.raises(q.CorruptError) as met:
                read()
            assert f"vector-store segment {segment} is damaged" in str(met.value)
            assert f"at offset {at} of segment 0 fails its checksum" in str(met.value)
            assert met.value.hint.startswith(PUT_BACK_HINT)
    finally:
        db.close()
    flip_bit(segment, at + 64 + 9, 0xFF)
    assert not faults_of(copy)
