"""Dense search in a namespace that holds a small share of the vectors: the hits are the
namespace's own nearest records, as many as top_k asks for, whatever the other namespaces hold.

The fixture puts 300 records of a large namespace around the query and, in a small one, three
records just as near and thirty farther off: the index's nearest candidates over every
namespace hold the three but not the thirty, so a search that only keeps the small namespace's
share of those candidates answers three hits where ten exist."""
import math
import random

import pytest

import quelmdb_py as q

DIM = 8
QUERY = [1.0] + [0.0] * (DIM - 1)


def near(rng, spread):
    return [1.0] + [rng.gauss(0.0, spread) for _ in range(DIM - 1)]


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


@pytest.fixture
def db(tmp_path):
    rng = random.Random(20261213)
    client = q.connect(str(tmp_path / "db"), backend="memory")
    small = {}
    for i in range(300):
        client.put("big", "b%d" % i, "big record", metadata={"half": i % 2 == 0}, vector=near(rng, 0.05))
    for i in range(3):
        small["near%d" % i] = near(rng, 0.05)
    for i in range(30):
        small["far%d" % i] = near(rng, 1.0)
    for i, (key, vec) in enumerate(small.items()):
        client.put("small", key, "small record", metadata={"half": i % 2 == 0}, vector=vec)
    yield client, small  # and the small namespace's vectors, for the exact answer
    client.close()


@pytest.mark.parametrize("method", [None, "flat", "hnsw"])
@pytest.mark.parametrize("filters", [None, {"half": True}])
def test_small_namespace_gets_its_own_top_k(db, method, filters):
    db, small = db
    want = [k for i, k in enumerate(small) if filters is None or i % 2 == 0]
    want.sort(key=lambda k: -cosine(QUERY, small[k]))
    hits = db.search("small", QUERY, filters=filters, top_k=10, method=method)
    assert [h.key for h in hits] == want[:10]
