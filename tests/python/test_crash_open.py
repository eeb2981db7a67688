"""The open after kill -9 with many records since the last checkpoint: the open returns with the
replayed (or rebuilt) nodes registered but not yet linked into the graph, a background linker
links them, and every search from the first one on finds every record, through the graph."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quelmdb_py as q

NS = "crash/open"
DIM = 16
LOAD = 1000  # records in the log at the kill: above the 256 new nodes the open links itself
# Searches walk the graph from this many records on (the default scans up to 10,000 flat).
FLAT_THRESHOLD = "16"


def vector(i):
    rng = random.Random(i)
    return [rng.gauss(0.0, 1.0) for _ in range(DIM)]


CHILD = textwrap.dedent("""
    import os, random, signal, sys
    import quelmdb_py as q
    path, flushed, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    def vector(i):
        rng = random.Random(i)
        return [rng.gauss(0.0, 1.0) for _ in range({dim})]
    def batch(first, end):
        return [dict(namespace={ns!r}, key=f"k{{i}}", payload="p", metadata={{"n": i}}, vector=vector(i))
                for i in range(first, end)]
    if flushed:
        db = q.connect(path)
        db.put_batch(batch(0, flushed))
        db.close()  # the index file saved, the log checkpointed
    db = q.connect(path)
    for first in range(flushed, flushed + load, 100):
        db.put_batch(batch(first, min(first + 100, flushed + load)))
    os.kill(os.getpid(), signal.SIGKILL)
""").format(dim=DIM, ns=NS)


@pytest.mark.parametrize("flushed", [0, 300], ids=["fresh", "flushed"])
def test_every_search_after_a_crash_open_finds_every_record(tmp_path, monkeypatch, flushed):
    monkeypatch.setenv("QUELMDB_FLAT_THRESHOLD", FLAT_THRESHOLD)
    path = str(tmp_path / "db")
    child = subprocess.run([sys.executable, "-c", CHILD, path, str(flushed), str(LOAD)])
    assert child.returncode == -signal.SIGKILL
    total = flushed + LOAD
    vectors = [vector(i) for i in range(total)]

    db = q.connect(path)
    routed = db.operational_metrics()["index_routing_hnsw"]
    # The first calls after the open: each record's own vector finds it first, whether its node
    # is linked yet or still waits (a search scans the waiting ones exactly).
    first = db.search_batch(vectors, top_k=1)
    hits = [db.search(NS, vectors[i], top_k=1) for i in range(total - 20, total)]
    m = db.operational_metrics()
    assert m["index_routing_hnsw"] - routed >= 20, "the searches did not walk the graph"
    ids = [db.memory.get(NS, f"k{i}").node_id for i in range(total)]
    assert [found[0][0] if found else None for found in first] == ids
    assert [found[0].key if found else None for found in hits] == [f"k{i}" for i in range(total - 20, total)]

    # The linker ends, and the graph it made finds every record as well. The count of this
    # database's waiting nodes only goes down, to 0, where the process-wide figure agrees.
    deadline = time.monotonic() + 120
    seen = [db.deferred_links_waiting()]
    assert 0 <= seen[0] <= LOAD
    while seen[-1] != 0:
        assert time.monotonic() < deadline, "the background linking did not end"
        time.sleep(0.05)
        seen.append(db.system.deferred_links_waiting())
    assert seen == sorted(seen, reverse=True)
    m = db.operational_metrics()
    assert m["deferred_links_waiting"] == 0 and m["deferred_links_ms"] > 0
    again = db.search_batch(vectors, top_k=1)
    assert sum(found[0][0] == ids[i] for i, found in enumerate(again) if found) >= total * 99 // 100
    db.close()

    # A clean reopen holds every record, and finds it.
    db = q.connect(path)
    assert db.deferred_links_waiting() == 0 and db.operational_metrics()["deferred_links_waiting"] == 0
    assert [found[0][0] if found else None for found in db.search_batch(vectors[-50:], top_k=1)] == ids[-50:]
    db.close()


REOPEN = textwrap.dedent("""
    import json, sys
    import quelmdb_py as q
    db = q.connect(sys.argv[1])
    m = db.operational_metrics()
    print(json.dumps({{"replayed": m["wal_records_replayed"], "waiting": db.deferred_links_waiting(),
                      "count": db.count({ns!r})}}))
    db.close()
""").format(ns=NS)


def test_a_close_beside_the_linker_flushes_and_leaves_the_links_undone_to_the_next_open(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELMDB_FLAT_THRESHOLD", FLAT_THRESHOLD)
    path = str(tmp_path / "db")
    # Into a saved index: the open replays the log and stores no checkpoint of its own (an open
    # that rebuilds the index from the records saves it, and the checkpoint with it).
    flushed = 300
    load = flushed + 4 * LOAD
    child = subprocess.run([sys.executable, "-c", CHILD, path, str(flushed), str(load - flushed)])
    assert child.returncode == -signal.SIGKILL
    vectors = [vector(i) for i in range(load)]

    # Any wait for the insert lock fails at once: a close that shared it with the linker would
    # fail its flush, leaving the log whole.
    monkeypatch.setenv("QUELMDB_INSERT_LOCK_TIMEOUT_MS", "0")
    db = q.connect(path)
    registered = db.deferred_links_waiting()
    assert registered > 0
    deadline = time.monotonic() + 60
    while db.deferred_links_waiting() == registered:
        assert time.monotonic() < deadline, "the background linking did not begin"
        time.sleep(0.001)
    # A count while the linker works answers, every record counted.
    assert db.count(NS) == load
    assert db.deferred_links_waiting() > 0, "linked before the close: a test of nothing"
    db.close()

    # The close wrote its checkpoint: the next open replays nothing, and the nodes the close
    # left unlinked wait again (no close linked them), every record counted.
    monkeypatch.delenv("QUELMDB_INSERT_LOCK_TIMEOUT_MS")
    reopened = subprocess.run([sys.executable, "-c", REOPEN, path], capture_output=True, text=True, timeout=600)
    assert reopened.returncode == 0, reopened.stderr[-2000:]
    got = json.loads(reopened.stdout.strip().splitlines()[-1])
    assert got["replayed"] == 0 and got["count"] == load, got
    assert got["waiting"] > 0, got

    # Every record is found by the first searches after the open (those still waiting scanned
    # exactly), and the graph the linker ends with finds them too.
    db = q.connect(path)
    ids = [db.memory.get(NS, f"k{i}").node_id for i in range(load)]
    first = db.search_batch(vectors, top_k=1)
    assert sum(found[0][0] == ids[i] for i, found in enumerate(first) if found) >= load * 99 // 100
    while db.deferred_links_waiting() != 0:
        assert time.monotonic() < deadline + 120, "the background linking did not end"
        time.sleep(0.05)
    again = db.search_batch(vectors, top_k=1)
    assert sum(found[0][0] == ids[i] for i, found in enumerate(again) if found) >= load * 99 // 100
    db.close()
