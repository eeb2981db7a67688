"""QuelmDB quick start: a persistent database in a new folder. Write memories, search them by
meaning and by words, query them with IQL, link them in a graph, export them, then close,
reopen and find the same answers."""
from __future__ import annotations

import os
import tempfile

import quelmdb_py

# Six memories of an assistant, each with a small 8-float embedding (plain lists, so this runs
# without NumPy; real embeddings come from a model and have hundreds of dimensions).
MEMORIES: list[tuple[str, str, dict[str, str | int], list[float]]] = [
    ("tea", "Green tea is best brewed below boiling, around eighty degrees.",
     {"topic": "kitchen", "stars": 5}, [0.9, 0.1, 0.0, 0.1, 0.0, 0.2, 0.0, 0.1]),
    ("bread", "Sourdough bread needs a lively starter and a long, cool rise.",
     {"topic": "kitchen", "stars": 4}, [0.8, 0.3, 0.1, 0.0, 0.1, 0.1, 0.0, 0.0]),
    ("coffee", "Coffee tastes sour when the water is not hot enough.",
     {"topic": "kitchen", "stars": 3}, [0.7, 0.2, 0.0, 0.2, 0.0, 0.3, 0.1, 0.0]),
    ("bike", "Oil the bike chain every few hundred kilometres.",
     {"topic": "garage", "stars": 4}, [0.0, 0.1, 0.9, 0.2, 0.1, 0.0, 0.3, 0.1]),
    ("tyres", "Check the tyre pressure of the bike before a long ride.",
     {"topic": "garage", "stars": 5}, [0.1, 0.0, 0.8, 0.3, 0.0, 0.1, 0.2, 0.2]),
    ("plants", "Water the basil when the soil is dry, never the leaves.",
     {"topic": "garden", "stars": 4}, [0.2, 0.7, 0.1, 0.0, 0.6, 0.0, 0.0, 0.1]),
]
QUERY = [0.85, 0.2, 0.0, 0.1, 0.0, 0.2, 0.0, 0.1]


def hybrid_search(db: quelmdb_py.Client) -> list[tuple[str, float]]:
    """Kitchen memories near the query vector that also mention hot water, best first."""
    hits = db.search("assistant", QUERY, filters={"topic": "kitchen"}, text_query="hot water", top_k=3)
    return [(hit.key, round(hit.score, 4)) for hit in hits]


print(f"QuelmDB {quelmdb_py.__version__}")
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "memories")
    with quelmdb_py.connect(path) as db:
        records: dict[str, quelmdb_py.Record] = {}
        for key, payload, metadata, vector in MEMORIES:
            records[key] = db.put("assistant", key, payload, metadata=metadata, vector=vector)
        print("stored:", db.count("assistant"), "memories")

        first = hybrid_search(db)
        print("hybrid search:", first)

        # IQL: nodes of any type beside the memories, written and read as dicts; "kind" tells
        # a write's answer from a read's.
        written = db.query_structured('INSERT NODE#7 TYPE person { name: "Ada", likes: "tea" }')
        assert written["kind"] == "write"
        print("IQL insert:", written["message"])
        people = db.query_structured("SELECT * FROM person")
        assert people["kind"] == "read"
        print("IQL select:", [node["id"] for node in people["nodes"]])

        # Edges between the memories' nodes, then a breadth-first walk from the tea memory.
        db.add_edge(records["tea"].node_id, records["coffee"].node_id, "reminds_of")
        db.add_edge(records["coffee"].node_id, records["bread"].node_id, "reminds_of", weight=0.5)
        walk = db.graph_bfs([records["tea"].node_id], max_depth=2)
        names = {record.node_id: key for key, record in records.items()}
        print("graph walk from tea:", [names[node] for node in walk])

        exported = db.export_all(os.path.join(folder, "backup.jsonl"))
        print("exported:", exported["records_exported"], "records")

    # Everything written before the close is on disk: the same search gives the same keys.
    with quelmdb_py.connect(path) as db:
        again = hybrid_search(db)
        print("after reopen:", again)
        print("same keys:", [k for k, _ in again] == [k for k, _ in first])
