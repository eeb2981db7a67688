"""Reads beside put_batch: a batch lands whole for readers. One writer puts the same 64 keys
over and over, each call one generation (in the payload and the metadata); readers list the
namespace, list it under a filter and search it (by vector, under a filter, by vector and
text) meanwhile. Every answer holds one generation of the keys: never some keys before a
batch and others after it, and a listing holds every key it lists. The filter admits one key
in four, so that a search under it reads its candidates in rounds, and a search by vector and
text reads them in two legs."""
import random
import threading

import pytest

import quelmdb_py as q

NS = "n"
KEYS = 64
DIM = 8
# Batches the writer puts; the readers read until it is done.
BATCHES = 25
READERS = 3


def vector(i):
    v = [0.1] * DIM
    v[i % DIM] = 1.0 + i / 100.0
    return v


def generation(g):
    return [{"namespace": NS, "key": "k%02d" % i, "payload": "word g%d" % g,
             "metadata": {"g": g, "kind": "x" if i % 4 == 0 else "y"}, "vector": vector(i)} for i in range(KEYS)]


# What each reader asks: a name and a call giving (records, how many a whole answer holds, if
# known).
def reads(db, rng):
    k = rng.choice([3, 5, 10, KEYS])
    v = vector(rng.randrange(KEYS))
    return [
        ("list", lambda: (list(db.memory.list(NS, limit=KEYS)), KEYS)),
        ("filtered list", lambda: (list(db.memory.list(NS, filters={"kind": "x"}, limit=KEYS)), KEYS // 4)),
        ("search", lambda: (db.search(NS, v, top_k=k), None)),
        ("filtered search", lambda: (db.search(NS, v, filters={"kind": "x"}, top_k=k), None)),
        ("text and vector search", lambda: (db.search(NS, v, text_query="word", top_k=k), None)),
    ]


@pytest.mark.parametrize("backend", [None, "memory"])
def test_reads_beside_put_batch_hold_one_generation(tmp_path, backend):
    db = q.connect(str(tmp_path / "db"), backend=backend)
    try:
        db.put_batch(generation(0))
        done = threading.Event()
        wrong = []
        counts = {}
        failures = []

        def writer():
            try:
                for g in range(1, BATCHES + 1):
                    db.put_batch(generation(g))
            except Exception as e:  # reported by the test
                failures.append(e)
            finally:
                done.set()

        def reader(seed):
            rng = random.Random(seed)
            try:
                while not done.is_set() and len(wrong) < 10:
                    name, call = rng.choice(reads(db, rng))
                    records, whole = call()
                    counts[name] = counts.get(name, 0) + 1
                    generations = sorted({r.metadata["g"] for r in records})
                    if len(generations) > 1 or (whole is not None and len(records) != whole):
                        by_g = {g: sum(r.metadata["g"] == g for r in records) for g in generations}
                        wrong.append("%s: %d records, by generation %r" % (name, len(records), by_g))
                    for r in records:
                        if r.payload != "word g%d" % r.metadata["g"]:
                            wrong.append("%s: %s holds payload %r and generation %d"
                                         % (name, r.key, r.payload, r.metadata["g"]))
            except Exception as e:
                failures.append(e)

        threads = [threading.Thread(target=writer)]
        threads += [threading.Thread(target=reader, args=(s,)) for s in range(READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert wrong == []
        print("reads %r" % counts)
        # The last batch is what every read finds now.
        assert {r.metadata["g"] for r in db.memory.list(NS, limit=KEYS)} == {BATCHES}
    finally:
        db.close()
