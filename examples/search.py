"""Search: by vector, by words (BM25), by sparse vector, and all of them fused into one ranking.

Every search returns SearchHit objects, best first: the record's fields and a score."""
from __future__ import annotations

import os
import tempfile

import quelmdb_py

# (key, payload, metadata, dense vector, sparse vector). The sparse vectors map a term id to a
# weight, as a learned sparse encoder would give them; here they are written by hand.
DOCS: list[tuple[str, str, dict[str, str | int], list[float], dict[int, float]]] = [
    ("rust", "Rust gives memory safety without a garbage collector.", {"lang": "rust", "year": 2015},
     [0.9, 0.1, 0.0, 0.0], {1: 0.8, 7: 0.3}),
    ("go", "Go has a garbage collector and cheap goroutines.", {"lang": "go", "year": 2012},
     [0.7, 0.3, 0.1, 0.0], {2: 0.9, 7: 0.4}),
    ("python", "Python is loved for quick scripts and data science.", {"lang": "python", "year": 1991},
     [0.1, 0.9, 0.2, 0.0], {3: 1.0}),
    ("sql", "SQL queries tables; a garbage query returns garbage rows.", {"lang": "sql", "year": 1986},
     [0.0, 0.2, 0.9, 0.1], {4: 0.7, 7: 0.1}),
]


def show(label: str, hits: list[quelmdb_py.SearchHit]) -> None:
    print(f"{label}:", [(hit.key, round(hit.score, 5)) for hit in hits])


with tempfile.TemporaryDirectory() as folder:
    with quelmdb_py.connect(os.path.join(folder, "db")) as db:
        for key, payload, metadata, vector, sparse in DOCS:
            db.put("docs", key, payload, metadata=metadata, vector=vector, sparse_vector=sparse)
        db.put("archive", "c", "C manages memory by hand, garbage and all.", metadata={"lang": "c"},
               vector=[0.8, 0.0, 0.1, 0.0])

        # Nearest vectors (cosine similarity by default).
        show("vector", db.search("docs", [1.0, 0.2, 0.0, 0.0], top_k=3))
        # An empty query vector and a text query: a words-only search ranked by BM25.
        show("text", db.search("docs", [], text_query="garbage collector"))
        # Sparse dot product with a sparse query.
        show("sparse", db.search("docs", [], query_sparse={7: 1.0}))
        # Vector and words together are fused into one ranking.
        show("hybrid", db.search("docs", [1.0, 0.2, 0.0, 0.0], text_query="garbage", top_k=3))
        # A filter narrows any search to records whose metadata equal the values given.
        show("only go", db.search("docs", [1.0, 0.2, 0.0, 0.0], filters={"lang": "go"}))
        show("text, only sql", db.search("docs", [], text_query="garbage", filters={"lang": "sql"}))
        # Several namespaces in one search, and the records nearest to a stored one.
        show("two namespaces", db.search_multi(["docs", "archive"], [1.0, 0.0, 0.0, 0.0], top_k=3))
        # (similar_to_key looks for top_k + 1 neighbours over every namespace and keeps those of
        # its own namespace, so it can give fewer than top_k hits: here "c" takes a place.)
        show("similar to go", db.similar_to_key("docs", "go", top_k=3))

        # A hit carries the whole record.
        best = db.search("docs", [], text_query="scripts")[0]
        print("best hit:", best.key, "-", best.payload, best.metadata)
        # A snippet of a payload around the query words, marked up if asked.
        print("snippet:", db.generate_snippet(best.payload, "data science", with_highlighting=True))
