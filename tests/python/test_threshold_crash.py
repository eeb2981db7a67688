"""A crash under QUELMDB_FLUSH_THRESHOLD above 1 opens one way: the keyspace store stays behind
the write-ahead log whatever the threshold, so every open of the folder serves the same records,
each whole, a prefix of the writes.

The writes, as a user met the fault: puts on distinct keys (put n stores "record <n>" and a
payload of words, {"n": n} and a vector made from n), 200 of them, a flush(), 43 more (the last
three after the threshold of 8's last sync), a kill -9; or a new folder's 43 puts and a kill -9
before any flush. The writer and every open run with the same settings:
QUELMDB_FLUSH_THRESHOLD=64 with the default four log shards, =8 with one shard, and the default
(a threshold of 1) beside them. The killed folder is opened three ways, each on a copy of its
own: writable with the index file kept; writable with the index file (data/vector_index.bin and
its .sum) removed, as a new folder or a layout compaction cut before its rename leaves it, so
that the open rebuilds the index from segment 0; read-only.

Before, with a threshold above 1 the store took each write at once while its log records waited
in the log's buffer: the kill left the store and segment 0 with all 43 and the log without the
unsynced ones, the writable open served 200 or 240 (the rest taken for a crash's tail), and with
the index file removed every writable open was refused as damage ("... restore the file from a
copy made before the damage"), although nothing was damaged.
Now a write's log records reach the log's files before it returns, and its store bytes stay in
memory until the log's records are durable: a kill loses no write that returned, and the store
is never ahead of the log.

A read-only open cannot apply the log's writes past the last flush (docs/durability.md): after a
crash that left some it is refused, under every setting alike, with an UnsupportedError that
says to open the folder writable once, and changes no file; that writable open recovers them, and
read-only opens after it serve the same records. Each folder is opened in a child, where a crash
is seen, not suffered.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from test_crash_workload import copy_sparse
from test_older_copy import folder_bytes, payload_of, vector_of

INDEX = os.path.join("data", "vector_index.bin")
FIRST = 1_000

# The settings of the writer and of every open of its folder.
SETTINGS = {
    "threshold 64, four shards": {"QUELMDB_FLUSH_THRESHOLD": "64"},
    "threshold 8, one shard": {"QUELMDB_FLUSH_THRESHOLD": "8", "QUELMDB_WAL_SHARDS": "1"},
    "the default threshold": {},
}


def write_and_kill(path, flushed, after):
    """`flushed` puts and a flush (none when 0), `after` more puts, then a kill -9."""
    import quelmdb_py as q
    db = q.connect(path)
    for i in range(flushed + after):
        n = FIRST + i
        db.put("a", f"k{i}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
        if i == flushed - 1:
            db.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def served(path, read_only, written):
    """What the folder at `path` serves of keys k0..k<written-1>: {"served": m} when it serves
    exactly the first m puts, each whole (the payload, metadata and vector of one write), and
    nothing else; else {"faults": [...]}; or the refusal as {"class", "message"}."""
    import quelmdb_py as q
    try:
        db = q.connect(path, read_only=read_only)
    except q.Error as e:
        return {"class": type(e).__name__, "message": str(e)}
    with db:
        faults, present = [], []
        for i in range(written):
            rec = db.memory.get("a", f"k{i}")
            if rec is None:
                continue
            present.append(i)
            n = FIRST + i
            if (rec.metadata != {"n": n} or rec.payload != payload_of(n)
                    or [float(x) for x in rec.vector] != vector_of(n)):
                faults.append(f"k{i} is not put {n} whole: metadata {rec.metadata}")
        if present != list(range(len(present))):
            missing = sorted(set(range(max(present) + 1)) - set(present))
            faults.append(f"not a prefix of the puts: {len(present)} served, k{missing[0]} missing below k{present[-1]}")
        if db.count("a") != len(present):
            faults.append(f"count says {db.count('a')}, {len(present)} keys served")
    return {"faults": faults} if faults else {"served": len(present)}


CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import test_threshold_crash as t
    args = json.loads(sys.argv[2])
    if args["do"] == "write":
        t.write_and_kill(args["path"], args["flushed"], args["after"])
    else:
        print(json.dumps([t.served(path, read_only, args["written"]) for path, read_only in args["opens"]]))
    """
)


def child(settings, **args):
    env = dict(os.environ)
    for name in ("QUELMDB_FLUSH_THRESHOLD", "QUELMDB_WAL_SHARDS"):
        env.pop(name, None)
    env.update(settings)
    return subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), json.dumps(args)],
                          capture_output=True, text=True, timeout=600, env=env)


def opened(settings, opens, written):
    """Each (folder, read_only) of `opens` opened in turn in one child under `settings`."""
    done = child(settings, do="open", opens=opens, written=written)
    assert done.returncode == 0, f"the opens ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def killed_folder(tmp_path, settings, flushed, after):
    path = str(tmp_path / "killed")
    done = child(settings, do="write", path=path, flushed=flushed, after=after)
    assert done.returncode == -signal.SIGKILL, f"the writer ended with {done.returncode}: {done.stderr[-2000:]}"
    return path


def check_read_only(settings, folder, got, written, want):
    """A read-only open of the killed folder serves `want` puts, or is refused only as a read-only
    open of a folder with writes to recover is, changing no file; after one writable open (and
    its close) a read-only open serves them."""
    if got != {"served": want}:
        assert got.get("class") == "UnsupportedError", got
        assert "was not closed cleanly" in got["message"], got
        assert "open it once writable (read_only=False) to recover them" in got["message"], got
    recovered = opened(settings, [[folder, False], [folder, True]], written)
    assert recovered == [{"served": want}] * 2, recovered


@pytest.mark.parametrize("setting", list(SETTINGS))
def test_a_crash_after_a_flush_opens_the_same_prefix_every_way(setting, tmp_path):
    settings = SETTINGS[setting]
    flushed, after = 200, 43  # not a multiple of 8: the last puts wait for no sync
    written = flushed + after
    killed = killed_folder(tmp_path, settings, flushed, after)
    kept, removed, read_only = (str(tmp_path / name) for name in ("kept", "removed", "read-only"))
    for copy in (kept, removed, read_only):
        copy_sparse(killed, copy)
    for name in (INDEX, INDEX + ".sum"):
        os.remove(os.path.join(removed, name))
    before = folder_bytes(read_only)
    got = opened(settings, [[kept, False], [removed, False], [read_only, True]], written)
    # Every put returned before the kill: its log records were in the log's files, whatever the
    # threshold, so the writable opens serve all of them.
    assert got[:2] == [{"served": written}] * 2, got
    if got[2] != {"served": written}:
        assert folder_bytes(read_only) == before, "the refused read-only open changed a file"
    check_read_only(settings, read_only, got[2], written, written)
    # Opened again after the recovery and its close, each writable copy serves the same.
    assert opened(settings, [[kept, False], [removed, False]], written) == [{"served": written}] * 2


@pytest.mark.parametrize("setting", list(SETTINGS))
def test_a_new_folder_killed_before_its_first_flush_opens_with_its_puts(setting, tmp_path):
    settings = SETTINGS[setting]
    written = 43
    killed = killed_folder(tmp_path, settings, 0, written)
    writable, read_only = str(tmp_path / "writable"), str(tmp_path / "read-only")
    copy_sparse(killed, writable)
    copy_sparse(killed, read_only)
    before = folder_bytes(read_only)
    got = opened(settings, [[writable, False], [read_only, True]], written)
    assert got[0] == {"served": written}, got
    if got[1] != {"served": written}:
        assert folder_bytes(read_only) == before, "the refused read-only open changed a file"
    check_read_only(settings, read_only, got[1], written, written)
