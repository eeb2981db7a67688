"""Graph and IQL: nodes with fields, weighted edges, walks and ranks, and the query language.

Every record is also a node of the graph (its id is record.node_id); nodes of your own can be
written beside them, by IQL statements or by the node methods."""
from __future__ import annotations

import os
import tempfile

import quelmdb_py


def node(db: quelmdb_py.Client, node_id: int) -> quelmdb_py.NodeDict:
    """The node of `node_id`, which this example knows is there (get_node gives None otherwise)."""
    found = db.get_node(node_id)
    assert found is not None
    return found


def read(db: quelmdb_py.Client, statement: str) -> list[quelmdb_py.QueryNode]:
    """The nodes an IQL read gives."""
    answer = db.query_structured(statement)
    assert answer["kind"] == "read"
    return answer["nodes"]


with tempfile.TemporaryDirectory() as folder:
    with quelmdb_py.connect(os.path.join(folder, "db")) as db:
        # IQL writes: one statement per call. query() answers in text, query_structured() in dicts.
        print(db.query('INSERT NODE#1 TYPE person { name: "Ada", born: 1815 }'))
        for statement in ('INSERT NODE#2 TYPE person { name: "Charles", born: 1791 }',
                          'INSERT NODE#3 TYPE person { name: "Mary", born: 1797 }',
                          'INSERT NODE#10 TYPE work { title: "Notes on the Engine", year: 1843 }',
                          'RELATE NODE#1 --"wrote"--> NODE#10',
                          'RELATE NODE#2 --"designed"--> NODE#10'):
            written = db.query_structured(statement)
            assert written["kind"] == "write"  # "kind" tells a write's answer from a read's
            print(written["message"])

        # IQL reads: a condition, the fields to fetch and an order.
        older = read(db, 'FROM person WHERE born < 1800 FETCH name, born RANK BY born')
        print("born before 1800:", [found["id"] for found in older])
        # A read gives each node's id (a str: ids reach 128 bits), tier, confidence and hits.
        work = read(db, "SELECT * FROM work")[0]
        print("select:", work["id"], work["confidence"], work["hits"])

        # The node methods: a node has content, a vector (may be empty) and fields.
        db.insert_node(4, "Luigi wrote up the lecture in French.", [], {"name": "Luigi"})
        luigi = node(db, 4)
        print("node 4:", luigi["fields"], "alive:", luigi["is_alive"])
        # add_edge links both ends (weight 1.0 when not given); created_at_ms dates the edge.
        db.add_edge(4, 10, "wrote", weight=0.5, created_at_ms=1_000)
        db.add_edge(1, 4, "translated", created_at_ms=2_000)
        db.add_edge(1, 2, "worked_with", weight=2, created_at_ms=3_000)
        print("edges of node 1:", node(db, 1)["edges"])

        # Walks from a set of roots: breadth-first, depth-first, to a depth, and backwards.
        print("bfs from 1:", db.graph_bfs([1]))
        print("dfs from 1:", db.graph_dfs([1]))
        print("bfs from 1, depth 1:", db.graph_bfs([1], max_depth=1))
        # RELATE stores its edge on the source only, add_edge on both ends: a backward walk
        # follows add_edge's edges (4 -> 10, then 1 -> 4), not 1 -> 10 or 2 -> 10.
        print("who leads to 10:", db.graph_bfs([10], direction="Reverse"))
        # Only edges created within a time range (inclusive, in ms).
        print("edges of 1000..2000 ms:", db.graph_bfs_filtered([1], time_range=(1_000, 2_000)))

        # Order and analytics over what the roots reach.
        print("topological order:", db.graph_topological_sort([1]))
        print("is a DAG:", db.graph_is_dag([1]))
        ranks = db.graph_page_rank([1], max_iterations=50)
        print("page rank:", {n: round(rank, 3) for n, rank in sorted(ranks.items())})
        print("(in, out) degrees:", dict(sorted(db.graph_degree_centrality([1]).items())))

        # A cycle is not a DAG, and has no topological order.
        db.add_edge(10, 1, "cites")
        print("is a DAG after 10 -> 1:", db.graph_is_dag([1]))
        try:
            db.graph_topological_sort([1])
        except quelmdb_py.ConflictError as error:
            print("topological order:", error)

        # Deleting a node; reading it again gives None.
        db.delete_node(3)
        print("node 3 after delete:", db.get_node(3))
