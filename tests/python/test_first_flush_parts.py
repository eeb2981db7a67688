"""A part of the folder put back from a copy made before the folder's first flush, beside the
parts of a later flush: refused with a CorruptError that names the part, changes no file, and
whose advice, followed through connect, ends in a folder that serves every record whole.

The writes, as a user met the fault: 600 puts on 150 keys (put n stores "record <n>" and a
payload of words, {"n": n} and a vector made from n), a kill -9 before any flush, and a copy of
the folder (the older copy); then the folder reopened, 600 more puts on the same keys, a
flush() and a kill -9. Segment 0 of the older copy holds the first puts' records past a synced
cursor that never moved (no flush had run), and carries no flush stamp; every flush stamps
segment 0, so beside a store whose checkpoint carries a stamp it can only be older. Before, with
the index file absent (as a new folder or a layout compaction cut before its rename leaves it),
the open served all 150 keys with the newer write's metadata and payload and the older write's
vector. Each folder is opened in a child, where a crash is seen, not suffered.
"""
import os
import re
import shutil
import signal

import pytest

from test_crash_workload import copy_sparse
from test_older_copy import child, faults_of, folder_bytes, judged_open, payload_of, vector_of
from test_older_copy import open_in_child as older_copy_open

KEYS = 150
ROUND = 600
FIRST = 1_000
LAST = FIRST + 2 * ROUND - 1


def write_round(path, first, end):
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    if end == "flushed":
        db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def outcome_of(path, last_put):
    """judged_open: every key holds its last write up to `last_put` whole."""
    return judged_open(path, lambda db: faults_of(db, KEYS, FIRST, last_put, payload_of))


def run_round(path, first, end):
    done = child("write", path, str(first), end, module="test_first_flush_parts")
    assert done.returncode == -signal.SIGKILL, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"


def open_in_child(path, last_put=LAST):
    return older_copy_open(path, last_put, module="test_first_flush_parts")


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """(older, newer): the copy killed before any flush, and the folder after the second round."""
    base = tmp_path_factory.mktemp("first-flush")
    older, newer = str(base / "older"), str(base / "newer")
    run_round(newer, FIRST, "killed")
    copy_sparse(newer, older)
    run_round(newer, FIRST + ROUND, "flushed")
    return older, newer


SEGMENT0 = os.path.join("data", "vstore_L0.quelm")
INDEX = os.path.join("data", "vector_index.bin")


def put_back(folder, source, rel):
    target = os.path.join(folder, rel)
    if os.path.exists(target):
        os.remove(target)
    if os.path.exists(os.path.join(source, rel)):
        shutil.copyfile(os.path.join(source, rel), target)


def refused_part(folder, got):
    """The file under `folder` that a refusal names first, relative to it."""
    assert isinstance(got, dict) and got.get("class") == "CorruptError", got
    message = got["message"]
    assert "no file was changed" in message, message
    named = re.search(re.escape(folder + os.sep) + r"([^\s():,;]+)", message)
    assert named, f"the refusal names no part of the folder: {message}"
    return named.group(1)


@pytest.mark.parametrize("index_file", ["removed", "kept"])
def test_segment_0_from_before_the_first_flush_is_refused_naming_it(folders, tmp_path, index_file):
    older, newer = folders
    case = str(tmp_path / "case")
    copy_sparse(newer, case)
    put_back(case, older, SEGMENT0)
    if index_file == "removed":
        os.remove(os.path.join(case, INDEX))
    before = folder_bytes(case)
    got = open_in_child(case)
    assert refused_part(case, got) == SEGMENT0, got
    message = got["message"]
    assert "carries flush stamp 0" in message and "put the file back as it was" in message, message
    assert folder_bytes(case) == before, "the refused open changed a file"
    # The advice: the file put back as it was.
    put_back(case, newer, SEGMENT0)
    assert open_in_child(case) == "exact"
    assert open_in_child(case) == "exact", "the next open"


# The data folder of the older copy (its log, segments and index file) beside the newer store;
# each refusal's part put back from the newer folder in turn, as its advice says. The chain ends
# in an open that serves every record whole, never in a silent mixed one.
def test_the_data_folder_of_before_the_first_flush_is_put_right_part_by_part(folders, tmp_path):
    older, newer = folders
    case = str(tmp_path / "case")
    copy_sparse(newer, case)
    shutil.rmtree(os.path.join(case, "data"))
    copy_sparse(os.path.join(older, "data"), os.path.join(case, "data"))
    named = []
    for _ in range(12):
        before = folder_bytes(case)
        got = open_in_child(case)
        if got == "exact":
            break
        part = refused_part(case, got)
        assert folder_bytes(case) == before, f"the refusal naming {part} changed a file"
        assert part not in named, f"{part} named twice: {named}"
        named.append(part)
        if part == os.path.join("data", "quelm.wal"):
            # The log's files, as the advice says: every shard and the count file.
            for name in os.listdir(os.path.join(newer, "data")):
                if name.startswith("quelm.") and "wal" in name:
                    put_back(case, newer, os.path.join("data", name))
        else:
            put_back(case, newer, part)
    else:
        pytest.fail(f"still refused after putting back {named}")
    print("refusals named, in turn:", named)
    assert SEGMENT0 in named, named
