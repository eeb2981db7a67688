"""Segment 0 put back from an older copy of a folder whose last flush the release before flush
stamps made, with the index file absent (a restore of data/ without it, or a layout compaction cut
before its rename, leaves it so). That release's checkpoint carries no stamp, so no stamp shows
the segment's moment; the keyspace store still vouches for its nodes. A node the store holds of
which the segment holds no record is refused, naming segment 0 and changing no file, and the
segment put back opens exact. A node whose records in it are all of older writes cannot be told:
a record carries no write sequence (docs/vector_store_format.md, "Which write a record is of"), and
such a folder opens as it does in that release, each node's newer fields beside its older vector.

The writes: a first session puts 300 times over keys k0..k149 of namespace "a" (put n stores
payload_of(n), {"n": n} and vector_of(n)) and closes; the folder is copied (the older copy). A
second session puts 300 more over the same keys, and, in one of the two folders, 20 new keys of
namespace "b"; then it flushes and is killed. The files are then made those the release before
stamps leaves at its flush: segment headers of version 2 with the synced cursor stored without
the checksum, the index file of version 8 (older_release_bytes), the checkpoint stored without
its stamp (a test hook). Each folder is opened in a child, where a crash is seen, not suffered.
"""
import json
import os
import shutil
import signal

import pytest

import older_release_bytes as older
from test_crash_workload import copy_sparse
from test_older_copy import child, faults_of, folder_bytes, judged_open, payload_of, vector_of

KEYS = 150
ROUND = 300
FIRST = 1_000
LAST = FIRST + 2 * ROUND - 1
NEW_KEYS = 20


def write_round(path, first, end):
    """One session's round of puts from put `first`; `end` is "closed", or the count of new keys
    to put before a flush and a kill."""
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    if end == "closed":
        db.close()
        return
    for n in range(int(end)):
        db.put("b", f"new{n}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def outcome_of(path, new_keys):
    """judged_open: every key holds its last write whole."""
    def faults_in(db):
        faults = faults_of(db, KEYS, FIRST, LAST, payload_of)
        for n in range(new_keys):
            rec = db.memory.get("b", f"new{n}")
            if rec is None or rec.metadata.get("n") != n or [float(x) for x in rec.vector] != vector_of(n):
                faults.append(f"new{n} is missing or not its write")
        return faults
    return judged_open(path, faults_in)


def run(*args):
    return child(*args, module="test_unstamped_older_copy")


def open_in_child(path, new_keys):
    done = run("open", path, str(new_keys))
    assert done.returncode == 0, f"the open ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def last_flush_by_the_older_release(folder):
    """The files as the release before stamps leaves them at its flush: it knows the version-2
    header and stores the synced cursor without the checksum, saves the index file at version 8
    without a stamp, and stores the checkpoint's position alone."""
    import quelmdb_py as q
    older.as_stamping_release(folder)
    older.older_release_stores_synced_cursor(folder)
    older.older_release_saves_index(folder)
    assert q._store_unstamped_checkpoint(folder) != 0, "the flush stamped the checkpoint"


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """The older copy (as the stamping release left it) and, for 20 new keys and for none, the
    folder after the second session."""
    root = tmp_path_factory.mktemp("unstamped")
    first = str(root / "first")
    done = run("write", first, str(FIRST), "closed")
    assert done.returncode == 0, done.stderr[-2000:]
    copy = str(root / "older-copy")
    copy_sparse(first, copy)
    older.as_stamping_release(copy)
    out = {"copy": copy}
    for new_keys in (NEW_KEYS, 0):
        folder = str(root / f"second-{new_keys}")
        copy_sparse(first, folder)
        done = run("write", folder, str(FIRST + ROUND), str(new_keys))
        assert done.returncode == -signal.SIGKILL, done.stderr[-2000:]
        last_flush_by_the_older_release(folder)
        out[new_keys] = folder
    return out


@pytest.mark.parametrize("new_keys", [NEW_KEYS, 0], ids=["new keys since the copy", "only rewrites since the copy"])
def test_an_older_copy_of_segment_0_beside_an_unstamped_checkpoint(folders, tmp_path, new_keys):
    folder = folders[new_keys]
    case = str(tmp_path / "case")
    copy_sparse(folder, case)
    for name in (older.INDEX, older.INDEX + ".sum"):
        if os.path.exists(os.path.join(case, name)):
            os.remove(os.path.join(case, name))
    segment0 = os.path.join(case, older.SEGMENT0)
    # Without the older copy, the folder opens exact: the stamps and the checkpoint are the older
    # release's, not damage.
    as_left = str(tmp_path / "as-left")
    copy_sparse(case, as_left)
    assert open_in_child(as_left, new_keys) == "exact"

    shutil.copyfile(os.path.join(folders["copy"], older.SEGMENT0), segment0)
    before = folder_bytes(case)
    got = open_in_child(case, new_keys)
    if new_keys:
        assert isinstance(got, dict) and got.get("class") == "CorruptError", got
        message = got["message"]
        assert message.startswith(f"WAL error: vector-store segment {segment0} is damaged: the keyspace store holds node "), message
        assert f"(and {new_keys - 1} more nodes alike)" in message and "but no segment holds a record of it" in message, message
        assert "no file was changed" in message, message
        assert folder_bytes(case) == before, "the refused open changed a file"
        # The advice: the file put back as it was.
        shutil.copyfile(os.path.join(folder, older.SEGMENT0), segment0)
        assert open_in_child(case, new_keys) == "exact", "with segment 0 put back"
    else:
        # What the formats cannot tell: every key opens with its newest write's fields and the
        # vector of its newest write in the older copy. Nothing is missing.
        assert isinstance(got, dict) and got.get("count") == KEYS, got
        assert all("mixes writes" in fault for fault in got["faults"]), got
