"""A folder that the stamping release wrote (segment headers and index file at versions 2 and 8,
with checksums and stamps) and that the older release then opened, wrote to, or recovered after
a crash, opens exact: never refused as damaged or behind. The older release stores segment 0's
synced cursor without the checksum and saves the index file without a stamp; such a header and
such a file read as the older release's (a warning naming the file, their stamps not compared),
not as damage. Once this release flushes, the folder is at versions 3 and 9, which the older
release refuses.

The folders are planted (older_release_bytes): this release writes them, and the bytes those
releases write are put in their place. Each folder is opened in a child, where a crash is seen,
not suffered.
"""
import os
import signal

import pytest

import older_release_bytes as older
from test_crash_workload import copy_sparse
from test_older_copy import child, faults_of, folder_bytes, judged_open, payload_of, vector_of
from test_older_copy import open_in_child as older_copy_open

KEYS = 150
ROUND = 300
FIRST = 1_000


def write_round(path, first, end):
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    if end == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
    db.close()


def outcome_of(path, last_put):
    """judged_open: every key holds its last write up to `last_put` whole."""
    return judged_open(path, lambda db: faults_of(db, KEYS, FIRST, last_put, payload_of))


def run_round(path, first, end):
    done = child("write", path, str(first), end, module="test_older_release_folders")
    expected = -signal.SIGKILL if end == "killed" else 0
    assert done.returncode == expected, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"


def open_in_child(path, last_put):
    return older_copy_open(path, last_put, module="test_older_release_folders")


@pytest.fixture(scope="module")
def stamping_folder(tmp_path_factory):
    """A folder of one closed round, as the stamping release left it."""
    path = str(tmp_path_factory.mktemp("stamping") / "folder")
    run_round(path, FIRST, "closed")
    older.as_stamping_release(path)
    head = older.header_fields(os.path.join(path, older.SEGMENT0))
    assert head["version"] == 2 and head["sealed"] and head["stamp"] != 0, head
    return path


# How the older release touched the folder, planted after this release's writes of the case.
def opened_and_closed(path, synced_before):
    older.older_release_saves_index(path)


def wrote_and_flushed(path, synced_before):
    older.older_release_stores_synced_cursor(path)
    older.older_release_saves_index(path)


def recovered_after_a_crash(path, synced_before):
    # Its flush stored a synced cursor halfway through the second round's records; the records
    # past it are a crash's tail, the log holds their writes.
    head = older.header_fields(os.path.join(path, older.SEGMENT0))
    size, rest = divmod(head["cursor"] - synced_before, ROUND)
    assert rest == 0 and size % 64 == 0, (head, synced_before)
    older.older_release_stores_synced_cursor(path, synced_before + size * (ROUND // 2))
    older.older_release_saves_index(path)


@pytest.mark.numpy_free
@pytest.mark.parametrize("touch, second_round", [
    (opened_and_closed, False),
    (wrote_and_flushed, True),
    (recovered_after_a_crash, True),
])
def test_a_folder_the_older_release_touched_opens_exact(stamping_folder, tmp_path, touch, second_round):
    case = str(tmp_path / "case")
    copy_sparse(stamping_folder, case)
    segment0 = os.path.join(case, older.SEGMENT0)
    synced_before = older.header_fields(segment0)["synced"]
    last_put = FIRST + ROUND - 1
    if second_round:
        # Writes past the stamping release's last flush, not flushed: the older release's flush
        # or recovery stores the synced cursor over them.
        run_round(case, FIRST + ROUND, "killed")
        assert older.header_fields(segment0)["version"] == 2, "nothing stored the header"
        last_put += ROUND
    touch(case, synced_before)
    head = older.header_fields(segment0)
    assert head["sealed"] == (not second_round), head
    assert older.index_version(case) == 8
    assert open_in_child(case, last_put) == "exact"
    assert open_in_child(case, last_put) == "exact", "the next open"
    # A round of this release's writes, closed: the files it wrote are of the current versions,
    # which the older release refuses.
    run_round(case, FIRST + 2 * ROUND, "closed")
    head = older.header_fields(segment0)
    assert head["version"] == 3 and head["sealed"], head
    assert older.index_version(case) == 9
    assert open_in_child(case, FIRST + 3 * ROUND - 1) == "exact"


# The other way round: a segment of a version newer than this release knows, as a later release
# would leave it, is refused naming the file before any file is changed (read-only too).
@pytest.mark.numpy_free
def test_a_segment_of_a_newer_version_is_refused_naming_it(tmp_path):
    import struct
    case = str(tmp_path / "case")
    run_round(case, FIRST, "closed")
    segment0 = os.path.join(case, older.SEGMENT0)
    head = older.read_header(segment0)
    assert head[4] == 3, "this release writes version 3"
    head[4] = 4
    struct.pack_into("<I", head, 60, older.header_checksum(head))
    older.write_header(segment0, head)
    before = folder_bytes(case)
    import quelmdb_py as q
    for read_only in (False, True):
        with pytest.raises(q.CorruptError) as refused:
            q.connect(case, read_only=read_only)
        assert f"{segment0}: file version 4 is newer than this software (max 3)" in str(refused.value)
    assert folder_bytes(case) == before, "the refused open changed a file"
