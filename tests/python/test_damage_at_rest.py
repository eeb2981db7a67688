"""A database killed right after its last acknowledged put, or closed cleanly, whose files are
then damaged at rest, opens with a clear error that names what is damaged, or serves exactly
the acknowledged writes: every record whole (payload, metadata and vector of one write),
deleted ones absent, each found first by a search with its own vector. Never a record missing,
older, mixed or back from its delete.

The writes: 300 puts over keys k0..k149 of namespace "a" (each key twice), put n storing
"record <n> tea", {"n": n} and a vector made from n; a flush after the 101st, 151st or 281st
put; from the 151st put on, a delete after every tenth. Each written folder is copied once per
damage, and the copy opened in a child process (where a crash or a hang is seen, not
suffered): read-only, then writable, then, when the writable open served the data, read-only
again, which must serve it too. A refused open changes no file of the folder (the keyspace
store's own journals and trees included), and where the damage
can be undone, putting the original back opens with every acknowledged write.
"""
import hashlib
import json
import os
import random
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

KEYS = 150
PUTS = 2 * KEYS
DIM = 16
FLUSHES = (101, 151, 281)  # the put after which the writer flushes


def key_of(n):
    return f"k{n % KEYS}"


def vector_of(n):
    """Gaussian, rounded to float32 so that a stored vector compares equal."""
    rng = random.Random(n)
    return [struct.unpack("f", struct.pack("f", rng.gauss(0, 1)))[0] for _ in range(DIM)]


def content(n):
    return f"record {n} tea", {"n": n}, vector_of(n)


def deleted_after(n):
    """The key deleted right after put n, if any: one whose second write came before it."""
    return key_of((n - KEYS) // 2) if n >= KEYS and n % 10 == 5 else None


def acknowledged():
    """Every key's last acknowledged write, None once deleted."""
    last = {}
    for n in range(PUTS):
        last[key_of(n)] = n
        if gone := deleted_after(n):
            last[gone] = None
    return last


# --- the written folders -------------------------------------------------------------------------


def write_folder(path, flush_after, killed):
    db = q.connect(path)
    for n in range(PUTS):
        payload, metadata, vector = content(n)
        db.put("a", key_of(n), payload, metadata=metadata, vector=vector)
        if n + 1 == flush_after:
            db.flush()
        if gone := deleted_after(n):
            assert db.memory.delete("a", gone)
    if killed:
        os.kill(os.getpid(), signal.SIGKILL)
    db.close()


WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from test_damage_at_rest import write_folder
    write_folder(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "killed")
    """
)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """The folder written with a flush after put `flush_after`, `end` being "killed" or
    "closed"; each is written once, in a child, and shared by its damage rows."""
    folders = {}

    def folder(flush_after, end):
        if (flush_after, end) not in folders:
            path = str(tmp_path_factory.mktemp(f"{end}{flush_after}") / "db")
            child = subprocess.run([sys.executable, "-c", WRITER, os.path.dirname(__file__), path,
                                    str(flush_after), end], capture_output=True, text=True)
            expected = -signal.SIGKILL if end == "killed" else 0
            assert child.returncode == expected, f"the writer ended with {child.returncode}: {child.stderr}"
            folders[(flush_after, end)] = path
        return folders[(flush_after, end)]

    return folder


# --- reading a folder back -----------------------------------------------------------------------


def faults_of(db):
    """What the database serves other than the acknowledged writes."""
    faults = []
    for key, last in sorted(acknowledged().items()):
        rec = db.memory.get("a", key)
        if rec is None:
            if last is not None:
                faults.append(f"{key} is missing; acknowledged: write {last}")
            continue
        n = rec.metadata.get("n")
        got = (rec.payload, rec.metadata, None if rec.vector is None else [float(x) for x in rec.vector])
        if last is None:
            faults.append(f"{key} is back from its delete as write {n}")
        elif n != last:
            faults.append(f"{key} holds write {n}, acknowledged write {last}")
        elif got != content(n):
            faults.append(f"{key} mixes writes: metadata of write {n}, payload {rec.payload!r}, "
                          f"{'its own' if got[2] == content(n)[2] else 'another'} vector")
        elif [h.key for h in db.search("a", content(n)[2], top_k=1)] != [key]:
            faults.append(f"a search by {key}'s own vector does not find it first")
    return faults


def outcome_of(path, read_only):
    """'exact', the error as '<class>: <message>', or 'WRONG' with the first faults."""
    try:
        db = q.connect(path, read_only=read_only)
    except q.Error as e:
        hint = f" [hint: {e.hint}]" if e.hint else ""
        return f"{type(e).__name__}: {e}{hint}"
    with db:
        faults = faults_of(db)
    return "exact" if not faults else f"WRONG, {len(faults)} fault(s): {faults[:3]}"


def open_in_turn(path):
    """The outcomes of a read-only open, a writable one and, when that served the data, a
    read-only one after it."""
    got = {"read-only": outcome_of(path, True), "writable": outcome_of(path, False)}
    if got["writable"] == "exact":
        got["read-only after"] = outcome_of(path, True)
    return got


READER = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    from test_damage_at_rest import open_in_turn
    print(json.dumps(open_in_turn(sys.argv[2])))
    """
)


def open_in_child(path):
    return json_of_child(READER, path)


# --- damages -------------------------------------------------------------------------------------


def delete(file):
    os.remove(file)


def cut_to(length):
    return lambda file: os.truncate(file, length)


def cut_to_half(file):
    os.truncate(file, os.path.getsize(file) // 2)


def cut_used_to_half(file):
    os.truncate(file, used_length(file) // 2)


def flip_byte_at(file, at):
    with open(file, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0xFF]))


def put_back_after_refusals(file):
    """The journal moved away, both opens refused (the first makes a newer, empty journal), then
    put back: the journal put back is sealed now, and no open may delete it before one serves it."""
    aside = file + ".aside"  # no journal name: the store leaves it alone
    os.rename(file, aside)
    for read_only in (True, False):
        with pytest.raises(q.Error, match=r"\.jnl"):
            q.connect(os.path.dirname(file), read_only=read_only)
    os.rename(aside, file)


# The records of segment 0 follow the puts one after another, 128 bytes each (a 64-byte header
# and 16 floats) after the file's 64-byte header.
def record_of_put(n):
    return 64 + n * 128


def flip_put_record(n):
    """A byte of put n's vector in segment 0 flipped; flipped again, the original is back."""
    return lambda file: flip_byte_at(file, record_of_put(n) + 64 + 9)


def move_aside(path):
    os.rename(path, path + ".aside")


def move_back(path):
    os.rename(path + ".aside", path)


def write_text(text):
    def write(file):
        with open(file, "w") as f:
            f.write(text)
    return write


def flip_first_shredded_row(file):
    """A byte of the first shredded row's key ("shred::<id>", a key the table's compression
    leaves as it is) flipped; flipped again, the original is back."""
    with open(file, "rb") as f:
        at = f.read().find(b"shred::")
    assert at >= 0, "no shredded row in the table"
    flip_byte_at(file, at + 2)


def flip_middle(file):
    flip_byte_at(file, os.path.getsize(file) // 2)


def flip_used_middle(file):
    flip_byte_at(file, used_length(file) // 2)


# --- the table -----------------------------------------------------------------------------------

EXACT = "exact"


def refused(error, *says):
    return (error, says)


NEEDS_WRITABLE = refused("UnsupportedError", "was not closed cleanly", "open it once writable (read_only=False)")
STORE_BEHIND = refused("CorruptError", "the store is behind the write-ahead log", ".jnl")
SHARD = os.path.join("data", "quelm.shard1.wal")
COUNT_FILE = os.path.join("data", "quelm.wal.shards")
COUNT_DAMAGED = refused("CorruptError", "WAL shard count file", "quelm.wal.shards", "is damaged")
# Keyspace 9 is the internal metadata; a clean close writes it to a table.
METADATA_TABLE = os.path.join("keyspaces", "9", "tables", "0")
JOURNAL = "0.jnl"


def both(outcome):
    return {"read-only": outcome, "writable": outcome}


def first_read_only(read_only, writable):
    return {"read-only": read_only, "writable": writable}


RECOVERS = first_read_only(NEEDS_WRITABLE, EXACT)
DATA_FOLDER_LOST = first_read_only(
    refused("NotFoundError", "data_directory not found"),
    refused("CorruptError", "the data folder", "is missing, but the store holds records", "no file was changed"))

KEYSPACES_LOST = refused("CorruptError", "the keyspaces folder", "is missing, but the version file",
                         "put the folder back as it was")

VERSION_DAMAGED = refused("CorruptError", "the keyspace store's version file", os.sep + "version is damaged",
                          "InvalidVersion(None)")

SEGMENT = os.path.join("data", "vstore_L0.quelm")
# Put 150 is key k0's second write. A replay that writes k0 anew (the flush after put 101 left
# put 150 in the log) makes the damaged record no longer k0's; otherwise the check before the
# open's first write finds it.
K0_DAMAGED = first_read_only(NEEDS_WRITABLE, refused(
    "CorruptError", "vstore_L0.quelm is damaged", f"at offset {record_of_put(150)} of segment 0 fails its checksum",
    "no file was changed"))

# name, file, damage, outcome for a killed folder (by flush where it differs), for a closed one
# (None: not run), and optionally what puts the original back. After a kill the log holds what
# the store and the index may lack: damage below what it knows durable is refused naming the
# shard, and a store behind the flush's checkpoint (its journal lost or cut before it) is
# refused naming the journal. After a clean close the log holds nothing needed: a read-only open
# ignores it and a writable one starts a damaged one afresh. A cleanly closed folder's records
# are read when asked for, not at the open.
TABLE = [
    ("untouched", None, None, RECOVERS, both(EXACT)),
    ("shard cut to half", SHARD, cut_to_half,
     both(refused("CorruptError", "WAL shard 1", "is missing below position", "no file was changed")), both(EXACT)),
    ("shard cut to its header", SHARD, cut_to(20),
     both(refused("CorruptError", "WAL shard 1 (", "quelm.shard1.wal", "does not begin with the file-start marker")),
     both(EXACT)),
    ("shard cut to 10 bytes", SHARD, cut_to(10),
     both(refused("CorruptError", "Failed to open WAL shard 1 during recovery", "too small for header")),
     both(EXACT)),
    # Every shard the count file names must exist, unless a clean close left nothing in them.
    ("shard deleted", SHARD, delete, both(refused("CorruptError", "quelm.shard1.wal", "is missing")), both(EXACT)),
    ("shard byte flipped", SHARD, flip_middle, both(refused("CorruptError", "quelm.shard1.wal", "byte offset")),
     both(EXACT)),
    ("count file deleted", COUNT_FILE, delete, RECOVERS, both(EXACT)),
    # A count file that holds no count is damage: the shard files cannot say a count a lost
    # highest shard would not shift. After a clean close the read-only open does not read the
    # log; the writable one, which would start the log afresh, needs the count and refuses,
    # before its first write.
    ("count file emptied", COUNT_FILE, cut_to(0), both(COUNT_DAMAGED), first_read_only(EXACT, COUNT_DAMAGED)),
    ("count file overwritten", COUNT_FILE, write_text("x"), both(COUNT_DAMAGED),
     first_read_only(EXACT, COUNT_DAMAGED)),
    # After a clean close the store's tables hold the close's own metadata, which the journal
    # held before them: a journal lost or cut is refused by the store.
    ("journal deleted", JOURNAL, delete, both(STORE_BEHIND),
     both(refused("CorruptError", "in its tables, but no journal is left in"))),
    # The flush's checkpoint lies in the first half of the journal for the first two flushes.
    ("journal cut to half", JOURNAL, cut_used_to_half, {101: RECOVERS, 151: RECOVERS, 281: both(STORE_BEHIND)},
     both(refused("CorruptError", "in its tables, but", "0.jnl"))),
    ("journal deleted, then put back", JOURNAL, put_back_after_refusals, RECOVERS, both(EXACT)),
    ("journal byte flipped", JOURNAL, flip_used_middle, both(refused("CorruptError", "0.jnl is damaged at offset")),
     both(refused("CorruptError", "0.jnl is damaged at offset"))),
    # The internal metadata's table, which the clean close wrote, damaged in the block where its
    # edge labels would lie (before its first shredded row): the open reads the labels there,
    # before its first write.
    ("internal metadata's table damaged where the edge labels lie", METADATA_TABLE, flip_first_shredded_row, None,
     both(refused("CorruptError", METADATA_TABLE, "is damaged"))),
    ("tree pointer deleted", os.path.join("keyspaces", "0", "current"), delete,
     both(refused("CorruptError", os.path.join("keyspaces", "0", "current"), "is missing")),
     both(refused("CorruptError", os.path.join("keyspaces", "0", "current"), "is missing"))),
    ("a live record of the vector store flipped", SEGMENT, flip_put_record(150),
     {101: RECOVERS, 151: K0_DAMAGED, 281: K0_DAMAGED}, None, flip_put_record(150)),
    # What an older version's power cut left: segment 0's header, its cursor with it, on the
    # disk and its new length not. The cut lies past every flush's records, the log holds the
    # writes it lost, and the saved index shows the flush's records whole: a crash's tail.
    ("segment 0 cut short of its cursor after the last flush", SEGMENT, cut_to(record_of_put(290) + 100),
     RECOVERS, None),
    # The records' vector-store records lay there, after a clean close too: no empty folder is
    # made for them.
    ("data folder moved away", "data", move_aside, DATA_FOLDER_LOST, DATA_FOLDER_LOST, move_back),
    # The store's version file says it was made: no empty store is made beside it.
    ("keyspaces folder moved away", "keyspaces", move_aside, both(KEYSPACES_LOST), both(KEYSPACES_LOST), move_back),
    # The store writes its version file whole (a temporary file renamed into place): one without
    # its header is damage, refused naming the file, however the folder was left.
    ("store's version file overwritten", "version", write_text("XSV\x03"), both(VERSION_DAMAGED),
     both(VERSION_DAMAGED)),
    ("store's version file emptied", "version", cut_to(0), both(VERSION_DAMAGED), both(VERSION_DAMAGED)),
]


def expected_outcome(row, end, flush_after):
    killed, closed = row[3], row[4]
    want = killed if end == "killed" else closed
    if want is None:
        return None
    return want[flush_after] if flush_after in want else want


def matches(outcome, want):
    if want == EXACT:
        return outcome == EXACT
    error, says = want
    return outcome.startswith(error + ": ") and all(piece in outcome for piece in says)


def content_of(path):
    """The file's length and a digest of its bytes outside its holes, by offset: it changes when
    a byte is written, however large the preallocated file."""
    digest = hashlib.blake2b()
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        at = 0
        while at < size:
            try:
                at = os.lseek(f.fileno(), at, os.SEEK_DATA)
            except OSError:  # no data after it
                break
            hole = os.lseek(f.fileno(), at, os.SEEK_HOLE)
            digest.update(at.to_bytes(8, "little"))
            f.seek(at)
            while at < hole:
                chunk = f.read(min(hole - at, 1 << 20))
                digest.update(chunk)
                at += len(chunk)
    return size, digest.hexdigest()


def folder_files(path):
    """Every file of the folder with its content, the keyspace store's journals and trees
    included."""
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            out[os.path.relpath(os.path.join(root, name), path)] = content_of(os.path.join(root, name))
    return out


def run_row(work, source, row, want):
    """The faults of one damaged copy against the outcomes it must give."""
    name, rel, damage = row[:3]
    put_back = row[5] if len(row) > 5 else None
    copy = os.path.join(work, "db")
    copy_sparse(source, copy)
    if damage:
        damage(os.path.join(copy, rel))
    before = folder_files(copy)
    got = open_in_child(copy)
    if "died" in got:
        return [f"{name}: the child died: {got['died']}"]
    faults = [f"{name}, {which} open: {got[which]!r}, expected {want[which]!r}"
              for which in ("read-only", "writable") if not matches(got[which], want[which])]
    if "read-only after" in got and got["read-only after"] != EXACT:
        faults.append(f"{name}, read-only open after the writable one: {got['read-only after']!r}")
    # The read-only open changes no file, and a refused writable one none either.
    if want["writable"] != EXACT:
        after = folder_files(copy)
        changed = sorted(n for n in set(before) | set(after) if before.get(n) != after.get(n))
        if changed:
            faults.append(f"{name}: a refused open changed {changed}")
        # The advice a refusal over damage gives in its hint (or its message) is the one that
        # works, followed as it stands: the damaged file put back as it was opens the folder with every
        # acknowledged write. (Some refusals give no advice; putting the file back opens them too.)
        for which in ("read-only", "writable"):
            damage = got[which].startswith("CorruptError: ")
            if damage and "[hint: " in got[which] and "back as it was" not in got[which].split("[hint: ")[1]:
                faults.append(f"{name}, {which} open: the hint is not to put the file back: {got[which]!r}")
        if rel:
            if put_back:
                put_back(os.path.join(copy, rel))
            else:
                shutil.copyfile(os.path.join(source, rel), os.path.join(copy, rel))
            again = open_in_child(copy)
            if again.get("writable") != EXACT or again.get("read-only after") != EXACT:
                faults.append(f"{name}, with the original put back: {again!r}")
    return faults


def journal_keeps_checkpoint(path):
    """Whether the journal cut to half keeps the batch that stores the flush's checkpoint."""
    journal = os.path.join(path, JOURNAL)
    with open(journal, "rb") as f:
        at = f.read().find(b"checkpoint_seq")
    return 0 <= at and at + 1024 < used_length(journal) // 2


# The copies are read in children, which do not run without NumPy: the suite's run without NumPy
# would only repeat these cases.
@pytest.mark.skipif(bool(os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY")),
                    reason="read in a child, which has NumPy either way")
@pytest.mark.parametrize("end", ["killed", "closed"])
@pytest.mark.parametrize("flush_after", FLUSHES)
def test_damage_at_rest_gives_an_error_or_the_acknowledged_writes(tmp_path, written, flush_after, end):
    source = written(flush_after, end)
    if end == "killed":
        assert journal_keeps_checkpoint(source) == (flush_after != 281), "the journal's layout moved: see the table"
    rows = [i for i in range(len(TABLE)) if expected_outcome(TABLE[i], end, flush_after) is not None]
    with ThreadPoolExecutor(max_workers=2) as pool:
        found = pool.map(lambda i: run_row(str(tmp_path / f"case{i}"), source, TABLE[i],
                                           expected_outcome(TABLE[i], end, flush_after)), rows)
        faults = [fault for row_faults in found for fault in row_faults]
    assert not faults, "\n".join(faults)
