"""A folder one of whose files is wrong (lost, emptied, or put back from another moment) is
refused with a CorruptError that names that file, changes no file, and whose advice, followed
through connect, opens the folder with every record it should hold; or, where the damage leaves
every record readable, it is served exactly. Never does a refusal name a file that is whole, nor
advice lead to another refusal.

The writes: puts numbered n over keys k0..k39 of namespace "a", put n storing "record <n> tea",
{"n": n} and a vector made from n, in sessions that end closed, killed (SIGKILL) right after
their last acknowledged put (or once the store's journals are in a given state), or flushed and
then killed. The keyspace store rotates its journal at 16 MiB; the writers lower that for their
own process (q._set_journal_rotation) so that a session's close seals its journal and lets it
go, and two folders also get 64 KiB memtables (q._create_store), so that their keyspaces flush,
and their journals are sealed and let go, at their own times within a few hundred puts. Each
folder is written and opened in child processes, where a crash or a hang is seen, not suffered.
"""
import json
import mmap
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

from test_crash_workload import copy_sparse
from test_older_copy import faults_of, folder_bytes, vector_of

KEYS = 40
SESSION = 120  # puts a session
ROTATION = 16 * 1024  # the writers' journal rotation threshold, bytes
SMALL_MEMTABLE = 64 * 1024
CHILD_TIMEOUT_S = 600


# --- the keyspace store's journals, as the tests read them -----------------------------------------


def journal_ids(path):
    return sorted(int(name[:-4]) for name in os.listdir(path) if re.fullmatch(r"(0|[1-9][0-9]*)\.jnl", name))


def journal(path, n):
    return os.path.join(path, f"{n}.jnl")


def head_names(file):
    """The oldest journal still needed that a journal's head names (the larger of its two
    slots), None for a journal without a head."""
    with open(file, "rb") as f:
        head = f.read(66)
    if len(head) < 66 or head[0] != 5:
        return None
    return max((struct.unpack_from("<Q", head, at)[0] for at in (34, 50) if head[at:at + 16] != bytes(16)),
               default=None)


def ends_sealed(file):
    """Whether a seal follows the journal's last batch. Its markers: a head (66 bytes), Start and
    End (13), Item (21, its key and its stored value), Clear (9) and Seal (17); zeros after the
    last (the file is made 64 MiB long, and mapped: only the pages read are)."""
    with open(file, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
        at, sealed = 0, False
        while at < len(data) and data[at] != 0:
            tag = data[at]
            if tag == 2:
                at += 21 + struct.unpack_from("<H", data, at + 11)[0] + struct.unpack_from("<I", data, at + 17)[0]
            else:
                at += {1: 13, 3: 13, 4: 9, 5: 66, 6: 17}[tag]
            sealed = tag == 6 or (sealed and tag == 5)
        return sealed


def journals_let_go(path):
    """Whether the store let journals go while the newest journal was active, and the sealed one
    before it still has the head its rotation wrote, naming journals gone since: with the newest
    lost, only such older heads name the journals still needed. The writer asks while the store
    runs: a journal listed and let go before it was read means the journals are still changing,
    and the answer is no until a later look."""
    ids = journal_ids(path)
    try:
        if len(ids) < 2 or not ends_sealed(journal(path, ids[-2])):
            return False
        named = [v for v in (head_names(journal(path, n)) for n in ids[:-1]) if v is not None]
    except FileNotFoundError:
        return False
    return bool(named) and max(named) < ids[0]


# --- the writers ---------------------------------------------------------------------------------


def write_session(path, first, count, end, rotation, memtable):
    """Puts first..first+count-1, printing each number once acknowledged, then ends as `end`
    says; "killed-once-let-go" goes on past `count` until journals_let_go holds, and two ends
    wait for the store alone, however few puts that takes (none, when the open did it):
    "killed-once-sealed" stops once the newest journal there before the open is sealed, and
    "killed-once-released" once the oldest one there is gone."""
    import quelmdb_py as q
    q._set_journal_rotation(rotation)
    if memtable and not os.path.exists(path):
        q._create_store(path, memtable)
    # Before the open, which may itself write to the store and rotate its journal.
    at_open = journal_ids(path) if os.path.exists(path) else []
    db = q.connect(path)

    def going_on():
        if end == "killed-once-let-go":
            return not journals_let_go(path)
        if not at_open:
            return False
        if end == "killed-once-sealed":
            return not ends_sealed(journal(path, at_open[-1]))
        return end == "killed-once-released" and journal_ids(path)[0] <= at_open[0]

    # The ends that wait for the store stop at once: a put more may seal or let go the next journal too.
    waits = end in ("killed-once-sealed", "killed-once-released")
    n = first
    while (n < first + count and not waits) or going_on():
        assert n < first + 40 * count, f"the store did not get there: journals {journal_ids(path)}"
        db.put("a", f"k{n % KEYS}", f"record {n} tea", metadata={"n": n}, vector=vector_of(n))
        print(n, flush=True)
        n += 1
    if end == "flushed-then-killed":
        db.flush()
    if end == "closed":
        db.close()
        return
    os.kill(os.getpid(), signal.SIGKILL)


def child(*args):
    return subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), *args],
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)


CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import test_refusal_names as t
    if sys.argv[2] == "write":
        t.write_session(sys.argv[3], *map(int, sys.argv[4:6]), sys.argv[6], *map(int, sys.argv[7:9]))
    else:
        print(json.dumps(t.outcome_of(sys.argv[3], int(sys.argv[4]), sys.argv[5] == "read-only")))
    """
)


def session(path, first, end, rotation=ROTATION, memtable=0):
    """Runs one writing session in a child; returns the number of its last acknowledged put
    (first - 1 when it made none)."""
    done = child("write", path, str(first), str(SESSION), end, str(rotation), str(memtable))
    expected = 0 if end == "closed" else -signal.SIGKILL
    assert done.returncode == expected, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"
    acknowledged = done.stdout.split()
    return int(acknowledged[-1]) if acknowledged else first - 1


# --- reading a folder back -----------------------------------------------------------------------


def outcome_of(path, last, read_only):
    """'exact' when every key holds its last write up to put `last`, whole and found first by its
    own vector; the refusal as {"class", "message"}; else the faults."""
    import quelmdb_py as q
    try:
        db = q.connect(path, read_only=read_only)
    except q.Error as e:
        return {"class": type(e).__name__, "message": str(e)}
    with db:
        faults = faults_of(db, KEYS, 0, last, lambda n: f"record {n} tea")
        for n in range(max(0, last + 1 - KEYS), last + 1):
            if not faults and [h.key for h in db.search("a", vector_of(n), top_k=1)] != [f"k{n % KEYS}"]:
                faults.append(f"a search by k{n % KEYS}'s own vector does not find it first")
    return "exact" if not faults else {"faults": faults[:3], "count": len(faults)}


def opened(path, last, read_only=False):
    done = child("open", path, str(last), "read-only" if read_only else "writable")
    assert done.returncode == 0, f"the open ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


# --- the folders ---------------------------------------------------------------------------------


class Folder:
    """A written folder: its `path`, the number of its `last` acknowledged put, and what its case
    keeps beside it (`kept`: an older copy, a later one, a file of another moment)."""

    def __init__(self, path, last, **kept):
        self.path, self.last, self.kept = path, last, kept


def journals_let_go_folder(base):
    """Journals sealed at every flush of a keyspace (a rotation threshold of one byte), and at a
    write's request while no sealed one waits, and let go at the keyspaces' own times, killed
    once the newest journal's predecessor is sealed with a head naming journals let go since. A
    kill that caught the store changing the journals between the check and the kill goes on a
    little."""
    path = os.path.join(base, "db")
    last = session(path, 0, "killed-once-let-go", rotation=1, memtable=SMALL_MEMTABLE)
    for _ in range(3):
        if journals_let_go(path):
            break
        last = session(path, last + 1, "killed-once-let-go", rotation=1, memtable=SMALL_MEMTABLE)
    assert journals_let_go(path), f"journals {journal_ids(path)}"
    return Folder(path, last)


def older_journal_folder(base):
    """An older copy whose clean close kept its journal (at the store's own rotation threshold:
    it holds the session's writes), and the folder two closed sessions on, whose closes sealed
    their journals and let them go."""
    path, older = os.path.join(base, "db"), os.path.join(base, "older")
    older_last = session(path, 0, "closed", rotation=0)
    copy_sparse(path, older)
    last = session(path, older_last + 1, "closed")
    last = session(path, last + 1, "closed")
    return Folder(path, last, older=older, older_last=older_last)


def older_rotation_folder(base):
    """Shard 0 of the log as a clean close left it (every shard replaced by a fresh file), and
    the folder after a session flushed (the log rotated again) and one killed."""
    path = os.path.join(base, "db")
    last = session(path, 0, "closed")
    shard = os.path.join(base, "older-shard0.wal")
    shutil.copyfile(os.path.join(path, "data", "quelm.shard0.wal"), shard)
    last = session(path, last + 1, "flushed-then-killed")
    last = session(path, last + 1, "killed")
    return Folder(path, last, shard=shard)


def one_release_behind_folder(base):
    """An older copy after a closed session (64 KiB memtables: its trees flushed, their marks
    naming its journal, which its close kept), and the folder after two more sessions, killed:
    the first, at a small rotation threshold, once that journal is sealed; the second, at the
    store's own threshold (64 MB: the journal the first one began stays the active one), once the
    store let the sealed one go. The older trees' marks then name the journal just before the
    oldest one kept. In one session at the small threshold the next journal is often sealed
    before the flushes that let the first one go, and those let both go at once."""
    path, older = os.path.join(base, "db"), os.path.join(base, "older")
    older_last = session(path, 0, "closed", rotation=0, memtable=SMALL_MEMTABLE)
    copy_sparse(path, older)
    last = session(path, older_last + 1, "killed-once-sealed")
    assert journal_ids(path) == [journal_ids(older)[-1], journal_ids(older)[-1] + 1], f"journals {journal_ids(path)}"
    last = session(path, last + 1, "killed-once-released", rotation=0)
    assert journal_ids(path) == [journal_ids(older)[-1] + 1], f"journals {journal_ids(path)}, {journal_ids(older)}"
    return Folder(path, last, older=older, older_last=older_last)


def later_log_folder(base):
    """A cleanly closed folder, and a copy of it after one more session, killed."""
    path, later = os.path.join(base, "db"), os.path.join(base, "later")
    last = session(path, 0, "closed")
    copy_sparse(path, later)
    later_last = session(later, last + 1, "killed")
    return Folder(path, last, later=later, later_last=later_last)


def closed_folder(base):
    path = os.path.join(base, "db")
    return Folder(path, session(path, 0, "closed"))


# --- damages, and the advice followed -------------------------------------------------------------


def set_aside(f, file):
    f.kept["aside"] = file
    shutil.copyfile(file, file + ".aside")


def put_back(f):
    os.replace(f.kept["aside"] + ".aside", f.kept["aside"])


def delete_newest_journal(f):
    newest = journal(f.path, journal_ids(f.path)[-1])
    set_aside(f, newest)
    os.remove(newest)


def empty_newest_journal(f):
    newest = journal(f.path, journal_ids(f.path)[-1])
    set_aside(f, newest)
    os.truncate(newest, 0)


def take_older_journals(f):
    aside = os.path.join(f.path, "journals.aside")
    os.makedirs(aside)
    for n in journal_ids(f.path):
        os.replace(journal(f.path, n), os.path.join(aside, f"{n}.jnl"))
    for n in journal_ids(f.kept["older"]):
        shutil.copyfile(journal(f.kept["older"], n), journal(f.path, n))


def put_journals_back(f):
    for n in journal_ids(f.path):
        os.remove(journal(f.path, n))
    aside = os.path.join(f.path, "journals.aside")
    for name in os.listdir(aside):
        os.replace(os.path.join(aside, name), os.path.join(f.path, name))
    os.rmdir(aside)


def take_older_shard0(f):
    shard = os.path.join(f.path, "data", "quelm.shard0.wal")
    set_aside(f, shard)
    shutil.copyfile(f.kept["shard"], shard)


def take_older_keyspaces(f):
    os.rename(os.path.join(f.path, "keyspaces"), os.path.join(f.path, "keyspaces.aside"))
    copy_sparse(os.path.join(f.kept["older"], "keyspaces"), os.path.join(f.path, "keyspaces"))


def put_keyspaces_back(f):
    shutil.rmtree(os.path.join(f.path, "keyspaces"))
    os.rename(os.path.join(f.path, "keyspaces.aside"), os.path.join(f.path, "keyspaces"))


def take_later_log(f):
    """The log's files (its shards and count file) of the later copy in place of the folder's."""
    def log_files(path):
        return [name for name in os.listdir(os.path.join(path, "data")) if name.startswith("quelm.")]
    for name in log_files(f.path):
        os.remove(os.path.join(f.path, "data", name))
    for name in log_files(f.kept["later"]):
        shutil.copyfile(os.path.join(f.kept["later"], "data", name), os.path.join(f.path, "data", name))


def stored_cursor_inside_last_record(f):
    """Segment 0's stored cursor (bytes 16 to 23 of its header, under no checksum) made 64 less:
    it lies inside the last record, whose vector takes 64 bytes."""
    segment = os.path.join(f.path, "data", "vstore_L0.quelm")
    set_aside(f, segment)
    with open(segment, "r+b") as s:
        s.seek(16)
        cursor = struct.unpack("<Q", s.read(8))[0]
        s.seek(16)
        s.write(struct.pack("<Q", cursor - 64))


def whole_folder_from(copy):
    def restore(f):
        shutil.rmtree(f.path)
        copy_sparse(f.kept[copy], f.path)
        f.last = f.kept[f"{copy}_last"]
    restore.__name__ = f"the whole folder from the {copy} copy"
    return restore


# --- the table -----------------------------------------------------------------------------------

EXACT = "exact"
PUT_THE_JOURNAL_BACK = "put the journal back as it was (from a copy of it or of the database folder)"

# The case, its folder, the damage; what the writable open's refusal says (pieces of its message,
# "{db}" the folder, "{aside}" the file the damage changed); what a read-only open gives when it
# differs; and the advice, each way followed on a copy of the damaged folder.
TABLE = [
    ("the newest journal deleted once journals were let go", journals_let_go_folder, delete_newest_journal,
     ("journal {aside} is missing: journal {db}/", " ends sealed", PUT_THE_JOURNAL_BACK), None, [put_back]),
    ("the newest journal emptied once journals were let go", journals_let_go_folder, empty_newest_journal,
     ("journal {aside} is damaged: it holds no head and no batch", PUT_THE_JOURNAL_BACK), None, [put_back]),
    ("the journals of an older copy, of another number", older_journal_folder, take_older_journals,
     ("but the newest journal there is {db}/0.jnl", "from an older moment than the keyspace's tables",
      "put the journals back as they were at the damage (removing any put there from an older copy), or the "
      "whole database folder from one copy"),
     None, [put_journals_back, whole_folder_from("older")]),
    ("log shard 0 from an older rotation", older_rotation_folder, take_older_shard0,
     ("{aside} is a file of another rotation than the log's current files; put it back as it was",), None,
     [put_back]),
    ("the keyspaces folder one release behind", one_release_behind_folder, take_older_keyspaces,
     ("'s version file {db}/keyspaces/", "but the oldest journal there is {db}/",
      "put the keyspace's folder back as it was at the damage, or the whole database folder from one copy"),
     None, [put_keyspaces_back, whole_folder_from("older")]),
    ("a cleanly closed folder beside the log of the session after it", later_log_folder, take_later_log,
     ("the keyspace store {db}/keyspaces is behind the rest of the folder", "written after that close",
      "restore the whole folder from one copy"),
     None, [whole_folder_from("later")]),
    # A read-only open takes the stored cursor alone and reads past one inside a record.
    ("segment 0's stored cursor inside its last record", closed_folder, stored_cursor_inside_last_record,
     ("{aside} is damaged: the stored cursor", "is not where a record ends"), EXACT, [put_back]),
]


def agrees(got, want, f):
    if want == EXACT:
        return got == EXACT
    return (isinstance(got, dict) and got.get("class") == "CorruptError" and
            all(piece.format(db=f.path, aside=f.kept.get("aside")) in got["message"] for piece in want))


@pytest.mark.parametrize("row", TABLE, ids=[row[0] for row in TABLE])
def test_a_refusal_names_the_file_that_is_wrong_and_its_advice_opens_the_folder(tmp_path, row):
    name, build, damage, refusal, read_only, advice = row
    written = build(str(tmp_path / "written"))
    for i, follow in enumerate(advice):
        f = Folder(str(tmp_path / f"case{i}"), written.last, **written.kept)
        copy_sparse(written.path, f.path)
        damage(f)
        before = folder_bytes(f.path)
        got = opened(f.path, f.last, read_only=True)
        assert agrees(got, read_only or refusal, f), f"read-only open: {got}"
        got = opened(f.path, f.last)
        assert agrees(got, refusal, f), f"writable open: {got}"
        assert folder_bytes(f.path) == before, "a refused open changed a file"
        follow(f)
        assert opened(f.path, f.last) == EXACT, f"the advice followed: {follow.__name__}"
