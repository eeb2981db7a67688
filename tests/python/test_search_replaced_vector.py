"""A memory whose vector was replaced by a put is found by its new vector at once, as a new
memory is: the freshness a workload of replacing puts relies on.

The store must hold enough records for the graph walk to miss a node still linked where its
old vector was: at 2,000 records of 16 floats the walk reaches every one, at 12,000 it does not."""
import random

import pytest

import quelmdb_py as q

DIM = 16
RECORDS = 12000
PUTS = 40


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    rng = random.Random(20261213)
    client = q.connect(str(tmp_path_factory.mktemp("replaced") / "db"), backend="memory")
    client.put_batch([{"namespace": "ns", "key": "k%d" % i, "vector": [rng.gauss(0.0, 1.0) for _ in range(DIM)]}
                      for i in range(RECORDS)])
    yield client, rng
    client.close()


def missed_after_puts(db, rng, key_of):
    """Keys of the PUTS puts (key_of(j)) that a top-10 search by the vector just written misses."""
    missed = []
    for j in range(PUTS):
        v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
        db.put("ns", key_of(j), "payload", vector=v)
        if key_of(j) not in [h.key for h in db.search("ns", v, top_k=10)]:
            missed.append(key_of(j))
    return missed


def test_new_memory_is_found_by_its_vector(db):
    client, rng = db
    assert missed_after_puts(client, rng, lambda j: "new%d" % j) == []


def test_replaced_memory_is_found_by_its_new_vector(db):
    client, rng = db
    assert missed_after_puts(client, rng, lambda j: "k%d" % (j * 97)) == []
