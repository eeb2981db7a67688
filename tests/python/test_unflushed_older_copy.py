"""Parts of a folder whose last flush the release before flush stamps made, put back from an older
copy: refused naming the part, changing no file, and the part put back opens exact; or, where no
file records the moment, opening as that release does (docs/durability.md, "What the older
releases' headers cannot tell").

That release's checkpoint carries no stamp, its segment headers (version 2) neither a checksum
nor a stamp, its index file (version 8) no stamp, and it stores no log reach, so no stamp shows a
part's moment. What remains to tell it:
  - segment 0's synced cursor: a copy made before the folder's first flush has it at 64 (no
    record synced yet), and every node's records lie past it. The keyspace store holds those
    nodes and the log's replay does not write them again: refused naming segment 0. Before, the
    open took every record past 64 as the node's, and served 150 of 150 keys with the newer
    write's metadata and payload beside the older write's vector;
  - the log that comes with a data folder put back whole: the store's checkpoint lies past its
    end, and the checkpoint holds every position below it durable: the log's own check refuses
    it naming its shard, whether the copy's index file comes with it or not.
The segments and the index file put back without the log cannot be told: each node opens with
its newer fields beside the copy's older vector, as in that release.

The writes: a first session puts 600 times over keys k0..k149 of namespace "a" (put n stores
payload_of(n), {"n": n} and vector_of(n)) and is killed before any flush; the folder is copied
(the copy from before the first flush). A second session puts 600 more and is flushed then
killed, or closed; the first of those is copied (the flushed copy), and a third session puts 600
more, flushed then killed, or closed. After each session the files are made those the release
before stamps leaves. Each folder is opened in a child, where a crash is seen, not suffered.
"""
import os
import shutil
import signal

import pytest

import older_release_bytes as older
from test_crash_workload import copy_sparse
from test_older_copy import child, faults_of, folder_bytes, judged_open, payload_of, replace_part, vector_of
from test_older_copy import open_in_child as older_copy_open

KEYS = 150
ROUND = 600
FIRST = 1_000
ENDS = ["flushed-then-killed", "closed"]


def write_round(path, first, end):
    import quelmdb_py as q
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
    if end == "closed":
        db.close()
        return
    if end == "flushed-then-killed":
        db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def outcome_of(path, last_put):
    """judged_open: every key holds its last write up to `last_put` whole."""
    return judged_open(path, lambda db: faults_of(db, KEYS, FIRST, last_put, payload_of))


def run_round(path, first, end):
    done = child("write", path, str(first), end, module="test_unflushed_older_copy")
    expected = 0 if end == "closed" else -signal.SIGKILL
    assert done.returncode == expected, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"


def open_in_child(path, last_put):
    return older_copy_open(path, last_put, module="test_unflushed_older_copy")


def last_put_of(rounds):
    return FIRST + rounds * ROUND - 1


def headers_by_the_older_release(folder):
    """Every segment header as the release before stamps writes it: version 2, no stamp, no
    checksum; the index file, where there is one, at version 8 without a stamp."""
    for path in older.segments(folder):
        head = older.read_header(path)
        head[4:6] = (2).to_bytes(2, "little")
        head[32:40] = bytes(8)
        head[60:64] = bytes(4)
        older.write_header(path, head)
    if os.path.exists(os.path.join(folder, older.INDEX)):
        older.older_release_saves_index(folder)


def last_flush_by_the_older_release(folder):
    """The files as the release before stamps leaves them at its flush: the headers and index file
    above, the checkpoint's position stored alone, and no log reach (it stores none)."""
    import quelmdb_py as q
    headers_by_the_older_release(folder)
    assert q._store_unstamped_checkpoint(folder) != 0, "the flush stamped the checkpoint"
    q._remove_log_reach(folder)


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """"first": the folder after the first session; "unflushed": its copy, as the older release
    left it; ("second", end) and ("third", end): the folders after the second and third
    sessions, the third going on from the second one flushed then killed ("flushed", its copy).
    """
    return made_folders(tmp_path_factory)


def made_folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("unflushed")
    out = {"first": str(root / "first")}
    run_round(out["first"], FIRST, "killed")
    head = older.header_fields(os.path.join(out["first"], older.SEGMENT0))
    assert head["synced"] == 64 and head["cursor"] > 64, head
    out["unflushed"] = str(root / "unflushed")
    copy_sparse(out["first"], out["unflushed"])
    headers_by_the_older_release(out["unflushed"])
    for end in ENDS:
        second = out["second", end] = str(root / f"second-{end}")
        copy_sparse(out["first"], second)
        run_round(second, FIRST + ROUND, end)
        last_flush_by_the_older_release(second)
    out["flushed"] = out["second", "flushed-then-killed"]
    for end in ENDS:
        third = out["third", end] = str(root / f"third-{end}")
        copy_sparse(out["flushed"], third)
        run_round(third, FIRST + 2 * ROUND, end)
        last_flush_by_the_older_release(third)
    return out


# Without a part from another moment each folder opens exact: the older release's files are not
# damage, and a new folder killed before its first flush, every record past its synced cursor of
# 64, has each of them written again by the log's replay.
def test_the_folders_as_left_open_exact(folders, tmp_path):
    rows = [("first", 1)] + [(("second", end), 2) for end in ENDS] + [(("third", end), 3) for end in ENDS]
    for n, (name, rounds) in enumerate(rows):
        case = str(tmp_path / f"case{n}")
        copy_sparse(folders[name], case)
        assert open_in_child(case, last_put_of(rounds)) == "exact", name


def log_refused(message, case):
    """The log's own refusal: its files end below the store's checkpoint, which holds every
    position below it durable."""
    assert message.startswith("WAL error: WAL shard "), message
    assert f"({os.path.join(case, 'data', 'quelm.')}" in message and ") has lost records: position " in message, message
    assert "which the stored checkpoint holds durable" in message, message


def refusal(got, case):
    assert isinstance(got, dict) and got.get("class") == "CorruptError", got
    assert "no file was changed" in got["message"], got
    return got["message"]


# Segment 0 from the copy made before the first flush: its synced cursor is 64, and the store
# vouches for every node whose records lie only past it. With data/ put back whole, its log ends
# below the store's checkpoint, which the open meets first.
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("part", ["segment 0", "data"])
def test_a_copy_from_before_the_first_flush_is_refused(folders, tmp_path, part, end):
    folder = folders["second", end]
    case = str(tmp_path / "case")
    copy_sparse(folder, case)
    segment0 = os.path.join(case, older.SEGMENT0)
    if part == "segment 0":
        shutil.copyfile(os.path.join(folders["unflushed"], older.SEGMENT0), segment0)
        for name in (older.INDEX, older.INDEX + ".sum"):
            if os.path.exists(os.path.join(case, name)):
                os.remove(os.path.join(case, name))
    else:
        replace_part(case, folders["unflushed"], "data")
    before = folder_bytes(case)
    message = refusal(open_in_child(case, last_put_of(2)), case)
    if part == "segment 0":
        assert message.startswith(f"WAL error: vector-store segment {segment0} is damaged: the keyspace store holds "
                                  "node "), message
        assert f"(and {KEYS - 1} more nodes alike)" in message, message
        assert "no record of it lies below the synced cursor 64: its newest lies at offset " in message, message
    else:
        log_refused(message, case)
    assert folder_bytes(case) == before, "the refused open changed a file"
    # The advice: the part put back as it was.
    if part == "segment 0":
        shutil.copyfile(os.path.join(folder, older.SEGMENT0), segment0)
    else:
        replace_part(case, folder, "data")
    assert open_in_child(case, last_put_of(2)) == "exact", "with the part put back"


# data/ from a flushed older copy of such a folder, its index file with it: the store's
# checkpoint lies past the log's end, and the open is refused naming the log. Without the log
# (the segments and the index file alone), nothing records the moment: each key opens with its
# newest write's fields beside the vector of its newest write in the copy, as in that release.
@pytest.mark.parametrize("end", ENDS)
def test_data_from_a_flushed_older_copy_is_refused_with_its_log(folders, tmp_path, end):
    folder = folders["third", end]
    case = str(tmp_path / "case")
    copy_sparse(folder, case)
    replace_part(case, folders["flushed"], "data")
    assert os.path.exists(os.path.join(case, older.INDEX)) and older.index_version(case) == 8
    before = folder_bytes(case)
    message = refusal(open_in_child(case, last_put_of(3)), case)
    log_refused(message, case)
    assert folder_bytes(case) == before, "the refused open changed a file"
    replace_part(case, folder, "data")
    assert open_in_child(case, last_put_of(3)) == "exact", "with data/ put back"

    # The segments and the index file without the log: what the formats cannot tell.
    alone = str(tmp_path / "alone")
    copy_sparse(folder, alone)
    data = os.path.join(alone, "data")
    for name in os.listdir(data):
        if not name.startswith("quelm"):  # the log's files: quelm.wal, quelm.shard<n>.wal, ...
            os.remove(os.path.join(data, name))
    source = os.path.join(folders["flushed"], "data")
    for name in os.listdir(source):
        if not name.startswith("quelm"):
            shutil.copyfile(os.path.join(source, name), os.path.join(data, name))
    got = open_in_child(alone, last_put_of(3))
    assert isinstance(got, dict) and got.get("count") == KEYS, got
    assert all("mixes writes" in fault for fault in got["faults"]), got
