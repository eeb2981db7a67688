"""A fused search beside a writer that puts and deletes one record, each search after a get of
it: a record the get returned, with no write begun since, is the first hit of both legs and
scores 2/(k+1) (k = 60); one the get found gone is not returned. Every hit of it, whatever
the writer did meanwhile, scores what its one write earns in both legs: 2/(k+1).

"x" holds the only "xword" of the namespace and the query's own vector; 2,000 other records
score between 0.05 and 0.95 against it."""
import math
import random
import struct
import threading
import time

import pytest

import quelmdb_py as q

DIM = 16
SECONDS = 2.0
# Searches with no write begun beside them wanted at least, whatever the machine's load: the
# run goes on past SECONDS (up to LONGEST) until it has them.
QUIET = 20
LONGEST = 60.0
# 1 / (0 + 60 + 1) in 32-bit floats, twice (doubling is exact).
BOTH = 2.0 * struct.unpack("f", struct.pack("f", 1.0 / 61.0))[0]


def axis(i):
    v = [0.0] * DIM
    v[i] = 1.0
    return v


def at_cosine(c, rng):
    rest = [rng.uniform(0.1, 1.0) for _ in range(DIM - 2)]
    scale = math.sqrt((1.0 - c * c) / sum(x * x for x in rest))
    return [c, 0.0] + [x * scale for x in rest]


@pytest.fixture
def db(tmp_path):
    rng = random.Random(11)
    client = q.connect(str(tmp_path / "db"), backend="memory")
    client.put_batch([{"namespace": "n", "key": "o%d" % i, "payload": "p",
                       "vector": at_cosine(rng.uniform(0.05, 0.95), rng)} for i in range(2000)])
    yield client
    client.close()


@pytest.mark.parametrize("method", [None, "flat"])
def test_fused_hit_of_a_record_put_and_deleted_beside_it(db, method):
    a = axis(0)
    db.put("n", "x", "x xword", vector=a)
    state = {"begun": 0, "writing": None, "stop": False}

    def writer():
        pauses = random.Random(5)
        while not state["stop"]:
            for op in ("put", "delete"):
                state["writing"] = op
                state["begun"] += 1
                if op == "put":
                    db.put("n", "x", "x xword", vector=a)
                else:
                    db.memory.delete("n", "x")
                state["writing"] = None
                # Now and then a pause, so that some searches run with no write beside them
                # (on a loaded machine a writer that never pauses may leave none).
                if pauses.random() < 0.25:
                    time.sleep(0.002)

    thread = threading.Thread(target=writer)
    thread.start()
    quiet = hits = 0
    wrong = []
    try:
        start = time.monotonic()
        while len(wrong) < 5:
            elapsed = time.monotonic() - start
            if elapsed >= LONGEST or (elapsed >= SECONDS and quiet >= QUIET):
                break
            begun, landing = state["begun"], state["writing"]
            got = db.memory.get("n", "x")
            found = [h.score for h in db.search("n", a, text_query="xword", top_k=5, method=method) if h.key == "x"]
            hits += len(found)
            wrong += ["x scored %r" % s for s in found if s != BOTH]
            if state["begun"] != begun:
                continue
            # The put under way when the get read "x" was its write; a delete under way then was
            # over before the get found it gone.
            if got is not None and landing in (None, "put"):
                quiet += 1
                if found != [BOTH]:
                    wrong.append("after a get of x, the search found %r" % found)
            elif got is None and landing in (None, "delete"):
                quiet += 1
                if found:
                    wrong.append("after a get found x gone, the search found %r" % found)
    finally:
        state["stop"] = True
        thread.join()
    assert wrong == []
    print("hits of x %d, quiet searches %d" % (hits, quiet))
    assert hits > 0 and quiet > 0
