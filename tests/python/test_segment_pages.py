"""A power cut in the middle of a writeback keeps any mix of the vector store's mapped pages
written since the segment's last sync: the system writes dirty mapped pages back when it likes
and in any order, often from page 0, the header with its cursor. Forty puts, a flush, forty
more (acknowledged), then the writer is killed; the pages of segment 0 that changed since the
flush are put together page by page from the segment as at the kill and from a copy taken at
the flush. The log holds every acknowledged write: every mix opens with all eighty records.

A byte of a record synced before the kill flipped is damage: the open is refused with a
CorruptError naming the segment, changes no file of the data folder, and with the byte put back
the folder opens with every record.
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

PUTS = 80
FLUSH_AFTER = 40
DIM = 16
PAGE = 4096
SEGMENT = os.path.join("data", "vstore_L0.quelm")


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
