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
import shutil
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
    assert head["version"] == 4 and head["sealed"], head
    assert older.index_version(case) == 9
    assert open_in_child(case, FIRST + 3 * ROUND - 1) == "exact"


# A folder the stamping release closed, then written, flushed and closed by the older release,
# with segment 0's synced cursor (bytes 24..31, which that release stores without the checksum)
# set to 64: every record lies past it, where no flush vouches for it, while the index file places
# nodes there, or (without the index file) the keyspace store holds them. Every open gives the
# one verdict: refused naming segment 0, no file changed. Before, the first open served every
# record and its close recorded the segment as it found it, and every later open refused the
# folder as behind, advising a file put back that had never been replaced. Put back as it was
# before the damage, the file opens exact, and again.
@pytest.mark.parametrize("index_kept", [True, False], ids=["index file kept", "index file removed"])
def test_a_synced_cursor_set_to_64_gets_one_verdict_at_every_open(stamping_folder, tmp_path, index_kept):
    import quelmdb_py as q
    case = str(tmp_path / "case")
    copy_sparse(stamping_folder, case)
    run_round(case, FIRST + ROUND, "closed")
    # The older release's flush and close: the headers as it leaves them, its index file, its
    # checkpoint.
    older.as_stamping_release(case)
    older.older_release_stores_synced_cursor(case)
    older.older_release_saves_index(case)
    assert q._store_unstamped_checkpoint(case) != 0
    segment0 = os.path.join(case, older.SEGMENT0)
    undamaged = str(tmp_path / "segment0")
    shutil.copyfile(segment0, undamaged)
    older.older_release_stores_synced_cursor(case, 64)
    if not index_kept:
        os.remove(os.path.join(case, older.INDEX))
    last_put = FIRST + 2 * ROUND - 1
    before = folder_bytes(case)
    for attempt in ("the first open", "the next open"):
        got = open_in_child(case, last_put)
        assert isinstance(got, dict) and got.get("class") == "CorruptError", (attempt, got)
        message = got["message"]
        assert message.startswith(f"WAL error: vector-store segment {segment0} is damaged: "), (attempt, message)
        said = "past the segment's synced cursor 64 " if index_kept else "no record of it lies below the synced cursor 64"
        assert said in message and "no file was changed" in message, (attempt, message)
        assert folder_bytes(case) == before, f"{attempt}: the refused open changed a file"
    shutil.copyfile(undamaged, segment0)
    assert open_in_child(case, last_put) == "exact", "with segment 0 put back"
    assert open_in_child(case, last_put) == "exact", "the next open"


# The other way round: a segment of a version newer than this release knows, as a later release
# would leave it, is refused naming the file before any file is changed (read-only too).
def test_a_segment_of_a_newer_version_is_refused_naming_it(tmp_path):
    import struct
    case = str(tmp_path / "case")
    run_round(case, FIRST, "closed")
    segment0 = os.path.join(case, older.SEGMENT0)
    head = older.read_header(segment0)
    assert head[4] == 4, "this release writes version 4"
    head[4] = 5
    struct.pack_into("<I", head, 60, older.header_checksum(head))
    older.write_header(segment0, head)
    before = folder_bytes(case)
    import quelmdb_py as q
    for read_only in (False, True):
        with pytest.raises(q.CorruptError) as refused:
            q.connect(case, read_only=read_only)
        assert f"{segment0}: file version 5 is newer than this software (max 4)" in str(refused.value)
    assert folder_bytes(case) == before, "the refused open changed a file"
