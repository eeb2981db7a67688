"""The keyspace store's journal `0.jnl` damaged at rest (a byte flipped, cut to half, its last
batch torn, deleted), in folders killed right after their last acknowledged put or closed
cleanly, with the store's default memtables and with 64 KiB ones, which flush each keyspace to
tables in small steps and at its own times. Every open ends in a clear error naming the journal
or serves records each of one acknowledged write: payload, metadata and vector of one put, found
by a search by its vector and by its payload's own word; never a record older than acknowledged
or assembled from two writes. A refusal says to put the journal back as it was, and it changed
no file: the test follows that advice literally, with the journal the damage replaced, and the
folder then opens with every acknowledged write.

The writes: an empty session opened and closed, then 300 puts over keys k0..k149 of namespace
"a" (each key twice), put n storing "record <n> tea", {"n": n} and a vector made from n; a flush
after the 101st and the 201st put.
"""
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import quelmdb_py as q
from test_crash_workload import copy_sparse, json_of_child, used_length
from test_damage_at_rest import KEYS, cut_used_to_half, delete, flip_used_middle, key_of, vector_of

PUTS = 2 * KEYS
FLUSHES = (101, 201)  # the puts after which the writer flushes
SMALL_MEMTABLE = 64 * 1024
JOURNAL = "0.jnl"


def acknowledged(key):
    """The last write of `key`: every key is written twice."""
    return int(key[1:]) + KEYS


# --- the written folders -------------------------------------------------------------------------


def write_folder(path, memtable, killed):
    if memtable:
        q._create_store(path, memtable)
    # An earlier session: its clean-close mark is taken out (deleted) by the next open, and that
    # delete lies in the journal before the writes.
    q.connect(path).close()
    db = q.connect(path)
    for n in range(PUTS):
        db.put("a", key_of(n), f"record {n} tea", metadata={"n": n}, vector=vector_of(n))
        if n + 1 in FLUSHES:
            db.flush()
    if killed:
        os.kill(os.getpid(), signal.SIGKILL)
    db.close()


WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_journal_damage import write_folder
    write_folder(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "killed")
    """
)


def write_in_child(path, memtable, end):
    child = subprocess.run([sys.executable, "-c", WRITER, os.path.dirname(__file__), path, str(memtable), end],
                           capture_output=True, text=True)
    expected = -signal.SIGKILL if end == "killed" else 0
    assert child.returncode == expected, f"the writer ended with {child.returncode}: {child.stderr[-2000:]}"


# --- reading a folder back -----------------------------------------------------------------------


def faults_of(db):
    """What the database serves other than each key's acknowledged write, whole."""
    faults = []
    for k in range(KEYS):
        key = f"k{k}"
        last = acknowledged(key)
        rec = db.memory.get("a", key)
        if rec is None:
            faults.append(f"{key} is missing; acknowledged: write {last}")
            continue
        n = rec.metadata.get("n")
        vector = None if rec.vector is None else [float(x) for x in rec.vector]
        if rec.payload != f"record {n} tea" or vector != vector_of(n):
            faults.append(f"{key} mixes writes: metadata of write {n}, payload {rec.payload!r}, "
                          f"{'its own' if vector == vector_of(n) else 'another'} vector")
        elif n != last:
            faults.append(f"{key} holds write {n}, acknowledged write {last}")
        elif [h.key for h in db.search("a", vector, top_k=1)] != [key]:
            faults.append(f"a search by {key}'s own vector does not find it first")
        elif [h.key for h in db.search("a", [], text_query=str(n), top_k=3)] != [key]:
            faults.append(f"a search by the word {n} of {key}'s payload does not find it alone")
    return faults


def outcome_of(path, read_only):
    """'exact', the error as '<class>: <message>', or 'WRONG' with the first faults."""
    try:
        db = q.connect(path, read_only=read_only)
    except q.Error as e:
        return f"{type(e).__name__}: {e}"
    with db:
        faults = faults_of(db)
    return "exact" if not faults else f"WRONG, {len(faults)} fault(s): {faults[:3]}"


def files_under(path):
    """Every file of the folder, by size and a hash of its first 4 MiB (the journal's written
    part: the rest is preallocated space)."""
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                head = hashlib.sha256(f.read(4 << 20)).hexdigest()
            out[os.path.relpath(full, path)] = [os.path.getsize(full), head]
    return out


def open_in_turn(path, original):
    """A read-only open, a writable one and, when that was refused, the files the two opens
    changed, then the advice followed (the journal put back as it was from `original`) and a
    writable open again."""
    before = files_under(path)
    got = {"read-only": outcome_of(path, True), "writable": outcome_of(path, False)}
    if got["writable"] != "exact":
        after = files_under(path)
        got["changed"] = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
        shutil.copyfile(original, os.path.join(path, JOURNAL))
        got["advice followed"] = outcome_of(path, False)
    return got


READER = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from test_journal_damage import open_in_turn
    print(json.dumps(open_in_turn(sys.argv[2], sys.argv[3])))
    """
)


def open_in_child(path, original):
    return json_of_child(READER, path, original)


# --- damages -------------------------------------------------------------------------------------


def batch_ends(file):
    """The offsets where the journal's batches end: a batch is a Start marker (13 bytes), its
    Item (21 bytes, the key and the stored value) and Clear (9 bytes) markers, and an End (13)."""
    with open(file, "rb") as f:
        data = f.read(used_length(file))
    ends, at = [], 0
    while at < len(data):
        tag = data[at]
        if tag == 2:
            key, stored = struct.unpack_from("<H", data, at + 11)[0], struct.unpack_from("<I", data, at + 17)[0]
            at += 21 + key + stored
        else:
            at += {1: 13, 3: 13, 4: 9}[tag]
            if tag == 3:
                ends.append(at)
    return ends


def cut_at_quarter_batch(file):
    """Cut where a batch ends, a quarter of the way: the journal reads as whole, only shorter,
    and ends before the first flush's checkpoint."""
    quarter = used_length(file) // 4
    os.truncate(file, max(end for end in batch_ends(file) if end <= quarter))


def tear_last_batch(file):
    """What a crash inside the last batch's write leaves: its end missing."""
    os.truncate(file, used_length(file) - 5)


# --- the table -----------------------------------------------------------------------------------

EXACT = "exact"
ADVICE = "back as it was (from a copy of it or of the database folder)"
DAMAGED = ("CorruptError", "0.jnl is damaged at offset", "No file was changed", ADVICE)
# The store's tables hold writes the journal no longer has (the close's own metadata, or the
# flushed memtables of 64 KiB).
TABLES_AHEAD = ("CorruptError", "in its tables, but", "0.jnl", ADVICE)
NO_JOURNAL = ("CorruptError", "in its tables, but no journal is left in", ADVICE)
# The engine's checkpoint is past what the store kept (a journal with only default memtables,
# none flushed). The store recovered into memory only: its journal is left as the damage left
# it, and the advice works, as the journal put back is the whole one.
STORE_BEHIND = ("CorruptError", "the store is behind the write-ahead log", ".jnl", "restore it (no file was changed)")

# damage, and the writable open's outcome by (memtable, end), or the outcomes of which it must be
# one; the rows the table lists apply to every folder unless a folder is named. Where 64 KiB
# memtables flushed last is up to the workers' timing: a killed folder's journal cut or torn may
# or may not end below a table's writes.
TABLE = [
    ("byte flipped", flip_used_middle, {"*": DAMAGED}),
    # The flush's checkpoint lies in the journal's second half.
    ("cut to half", cut_used_to_half,
     {(0, "killed"): STORE_BEHIND, (SMALL_MEMTABLE, "killed"): [TABLES_AHEAD, STORE_BEHIND], "*": TABLES_AHEAD}),
    # Where the whole batches before a damaged one would end: the journal reads as whole.
    ("cut where a batch ends", cut_at_quarter_batch,
     {(0, "killed"): STORE_BEHIND, (SMALL_MEMTABLE, "killed"): [TABLES_AHEAD, STORE_BEHIND], "*": TABLES_AHEAD}),
    # A crash tail: the log replays the last write; after a clean close the journal held it alone.
    ("last batch torn", tear_last_batch,
     {(0, "killed"): EXACT, (SMALL_MEMTABLE, "killed"): [EXACT, TABLES_AHEAD], "*": TABLES_AHEAD}),
    # The earlier session's close left its metadata in tables.
    ("deleted", delete, {"*": NO_JOURNAL}),
]
FOLDERS = [(memtable, end) for memtable in (0, SMALL_MEMTABLE) for end in ("killed", "closed")]


def matches(outcome, want):
    if isinstance(want, list):
        return any(matches(outcome, one) for one in want)
    if want == EXACT:
        return outcome == EXACT
    error, *says = want
    return outcome.startswith(error + ": ") and all(piece in outcome for piece in says)


def run_case(work, source, folder, row):
    """The faults of one damaged copy."""
    name, damage, outcomes = row
    want = outcomes.get(folder, outcomes["*"])
    copy = os.path.join(work, "db")
    copy_sparse(source, copy)
    journal = os.path.join(copy, JOURNAL)
    original = os.path.join(work, "original.jnl")  # the copy the advice puts back
    shutil.copyfile(journal, original)
    os.truncate(original, used_length(original))
    damage(journal)
    got = open_in_child(copy, original)
    label = f"{name} ({folder[0] or 'default'} memtables, {folder[1]})"
    if "died" in got:
        return [f"{label}: the child died: {got['died']}"]
    faults = []
    if not matches(got["writable"], want):
        faults.append(f"{label}, writable open: {got['writable']!r}, expected {want!r}")
    # A read-only open serves what a writable one would, or refuses: over the damage, or because a
    # killed folder needs the writable open's replay.
    if got["read-only"] != EXACT and not got["read-only"].startswith(("CorruptError", "UnsupportedError")):
        faults.append(f"{label}, read-only open: {got['read-only']!r}")
    if got.get("changed"):
        faults.append(f"{label}: the refused opens changed {got['changed']}")
    if "advice followed" in got and got["advice followed"] != EXACT:
        faults.append(f"{label}, the advice followed: {got['advice followed']!r}")
    return faults


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The four folders, written once, two at a time."""
    paths = {folder: str(tmp_path_factory.mktemp(f"{folder[1]}{folder[0]}") / "db") for folder in FOLDERS}
    with ThreadPoolExecutor(max_workers=2) as pool:
        list(pool.map(lambda folder: write_in_child(paths[folder], *folder), FOLDERS))
    return paths


@pytest.mark.skipif(bool(os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY")),
                    reason="read in a child, which has NumPy either way")
def test_a_damaged_journal_gives_an_error_whose_advice_works_or_the_acknowledged_writes(tmp_path, written):
    cases = [(folder, row) for folder in FOLDERS for row in TABLE]
    with ThreadPoolExecutor(max_workers=2) as pool:
        found = pool.map(lambda i: run_case(str(tmp_path / f"case{i}"), written[cases[i][0]], *cases[i]),
                         range(len(cases)))
        faults = [fault for case_faults in found for fault in case_faults]
    assert not faults, "\n".join(faults)
