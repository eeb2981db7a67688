"""IQL statements, the node and edge members, and the graph traversals and analytics of a
Client: result forms, argument conversions before and after the gate, and what the handle
refuses."""
import datetime
import math
import struct
import threading

import pytest

import quelmdb_py as q

BIG = 2**100
ABOVE_U64 = 2**64 + 5
NODE_KEYS = ["id", "confidence_score", "importance", "hits", "last_accessed", "epoch", "tier", "is_alive",
             "vector", "vector_dims", "fields", "edges"]
READ_ONLY = "Validation error on read_only: this operation is not available when QuelmDB is opened read-only"


@pytest.fixture
def db(tmp_path):
    client = q.connect(str(tmp_path / "db"), backend="memory")
    yield client
    client.close()


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def notes(exc):
    return getattr(exc, "__notes__", [])


def edges_of(db, node_id):
    return db.get_node(node_id)["edges"]


# --- IQL -------------------------------------------------------------------------------------


def test_insert_node_statement_in_both_forms(db):
    assert db.query('INSERT NODE#5 TYPE note { title: "x" }') == \
        '{affected: 1, message: "Node 5 inserted.", node_id: Some(5)}'
    written = db.query_structured('INSERT NODE#5 TYPE note { title: "y" }')
    assert written == {"kind": "write", "affected_nodes": 1, "message": "Node 5 inserted.", "node_id": "5"}
    assert list(written) == ["kind", "affected_nodes", "message", "node_id"]
    # The system sub-client forwards both.
    assert db.system.query("SELECT * FROM note") == db.query("SELECT * FROM note")
    assert db.system.query_structured("SELECT * FROM note")["nodes"][0]["id"] == "5"


def test_read_results_in_both_forms(db):
    assert db.query("SELECT * FROM nothing") == "[]"
    assert db.query_structured("SELECT * FROM nothing") == {"kind": "read", "nodes": []}
    db.query('INSERT NODE#5 TYPE note { title: "x" }')
    db.query(f'INSERT NODE#{ABOVE_U64} TYPE note {{ title: "y" }}')
    text = db.query("SELECT * FROM note")
    read = db.query_structured("SELECT * FROM note")
    assert list(read) == ["kind", "nodes"] and read["kind"] == "read"
    nodes = read["nodes"]
    assert [n["id"] for n in nodes] == ["5", str(ABOVE_U64)]  # every digit of an id above 2^64
    for n in nodes:
        assert list(n) == ["id", "tier", "confidence", "hits"]
        assert n["tier"] in ("Hot", "Cold") and n["confidence"] == 0.5 and n["hits"] == 0
    expected = ", ".join(f"{{id: {n['id']}, tier: {n['tier']}, confidence: 0.50, hits: 0}}" for n in nodes)
    assert text == f"[{expected}]"


def test_write_without_node_and_message_insert(db):
    big = db.query_structured(f"INSERT NODE#{ABOVE_U64} TYPE t {{ a: 1 }}")
    assert big["node_id"] == str(ABOVE_U64)
    assert db.query(f"DELETE NODE#{ABOVE_U64}").startswith("{affected: ")
    message = db.query_structured('INSERT MESSAGE USER "hi" TO THREAD#7')
    assert message["affected_nodes"] == 2 and message["node_id"] is not None
    assert db.query('INSERT MESSAGE USER "hi" TO THREAD#7').startswith("{affected: 2, message: \"")


def test_statement_failures_are_mapped(db):
    with pytest.raises(q.ValidationError) as e:
        db.query("SELEC")
    assert str(e.value).startswith("IQL parse error at line 1, col 1: ")
    assert (e.value.code, e.value.retriable) == ("QUELMDB_VALIDATION_ERROR", False)
    with pytest.raises(q.ValidationError):
        db.query_structured('INSERT NODE#5 TYPE note { title: "x"')


# --- nodes and edges -------------------------------------------------------------------------


def test_node_dict(db):
    db.insert_node(1, "first node", [0.1, 0.2, 0.3], {"kind": "note"})
    node = db.get_node(1)
    assert list(node) == NODE_KEYS
    assert node["id"] == 1 and node["confidence_score"] == 0.5
    assert node["importance"] == f32(0.1) == 0.10000000149011612
    assert (node["hits"], node["epoch"], node["is_alive"]) == (0, 0, True)
    assert node["tier"] in ("Hot", "Cold")
    assert isinstance(node["last_accessed"], int) and node["last_accessed"] > 1_600_000_000_000
    assert node["vector"] == [f32(0.1), f32(0.2), f32(0.3)] and node["vector_dims"] == 3
    assert node["fields"] == {"content": "first node", "kind": "note"}
    assert node["edges"] == []
    forwarded = db.graph.get_node(1)
    assert {k: forwarded[k] for k in NODE_KEYS[5:]} == {k: node[k] for k in NODE_KEYS[5:]}  # reads move the rest
    assert db.get_node(2) is None


def test_vectors_that_store_nothing(db):
    cases = [([], False), ([0.0, 0.0], False), ([-0.0], False), ((), False), ([0.0, 0.5], True), ((1, 2), True)]
    for i, (vector, stored) in enumerate(cases):
        db.insert_node(i, "n", vector)
        node = db.get_node(i)
        if stored:
            assert node["vector"] == [f32(float(x)) for x in vector] and node["vector_dims"] == len(vector)
        else:
            assert (node["vector"], node["vector_dims"]) == (None, 0), vector


def test_numpy_vector(db, np):
    db.insert_node(1, "n", np.array([0.5, 0.25], dtype=np.float64))
    assert db.get_node(1)["vector"] == [0.5, 0.25]


class Fields(dict):
    pass


def test_fields_conversion(db):
    when = datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    db.insert_node(1, "a", [], Fields(z=1, b=True, a=1.5, when=when, tags=["x", "y"], nothing=None))
    fields = db.get_node(1)["fields"]
    assert list(fields) == sorted(fields)  # name order, whatever the dict's order
    assert fields == {"a": 1.5, "b": True, "content": "a", "nothing": None, "tags": ["x", "y"], "when": when, "z": 1}
    # A "content" field wins over the content argument.
    db.insert_node(2, "a", [], {"content": "b"})
    assert db.get_node(2)["fields"] == {"content": "b"}


def test_conversion_failures_after_the_gate_write_nothing(db):
    db.insert_node(1, "kept", [1.0], {"v": 1})
    cases = [
        (dict(vector=None), TypeError, "Expected a list of floats"),
        (dict(vector="abc"), TypeError, "Expected a list of floats"),
        (dict(vector=[1.0, math.nan]), ValueError, "vector[1] must be finite, got NaN"),
        (dict(fields={1: "a"}), TypeError, "'int' object is not an instance of 'str'"),
        (dict(fields={"a": object()}), TypeError, "Unsupported field value"),
        (dict(fields={"a": math.inf}), TypeError, None),
    ]
    for kwargs, exc, text in cases:
        call = dict(id=1, content="changed", vector=[2.0])
        call.update(kwargs)
        with pytest.raises(exc) as e:
            db.insert_node(**call)
        if text is not None:
            assert str(e.value).startswith(text), kwargs
        assert notes(e.value) == [], kwargs  # raised as the converter raises it, no parameter note
    node = db.get_node(1)
    assert node["fields"] == {"content": "kept", "v": 1} and node["vector"] == [1.0]


def test_insert_replaces_the_whole_node(db):
    for i in (1, 2):
        db.insert_node(i, "n", [])
    db.add_edge(1, 2, "rel")
    db.insert_node(1, "again", [], {"k": "v"})
    assert db.get_node(1)["edges"] == [] and db.get_node(1)["fields"] == {"content": "again", "k": "v"}


def test_delete_node(db):
    db.insert_node(1, "a", [])
    db.insert_node(2, "b", [])
    assert db.delete_node(1) is None and db.get_node(1) is None
    assert db.delete_node(2, "cleanup") is None and db.get_node(2) is None
    assert db.graph.delete_node(id=77, reason="never stored") is None
    with pytest.raises(TypeError) as e:
        db.delete_node(1, None)
    assert notes(e.value) == ["while processing 'reason'"]


def test_edges_and_their_mirrors(db):
    for i in (1, 2, BIG):
        db.insert_node(i, "n", [])
    db.add_edge(1, 2, "rel")
    assert edges_of(db, 1)[-1] == (2, "rel", 1.0) and edges_of(db, 2)[-1] == (1, "rel", 1.0)
    assert all(type(e) is tuple for e in edges_of(db, 1))
    db.add_edge(1, 2, "heavy", 2)  # an int weight goes through float()
    assert edges_of(db, 1)[-1] == (2, "heavy", 2.0) and type(edges_of(db, 1)[-1][2]) is float
    db.graph.add_edge(1, 2, "tenth", weight=0.1)  # rounded to 32 bits
    assert edges_of(db, 2)[-1] == (1, "tenth", f32(0.1))
    db.add_edge(1, BIG, "far", None, 5)
    assert db.get_node(BIG)["id"] == BIG and edges_of(db, BIG) == [(1, "far", 1.0)]
    assert db.graph_bfs_filtered([1], time_range=(5, 5)) == [1, BIG]
    assert db.graph_bfs_filtered([1], time_range=(6, 2**64 - 1)) == [1, 2]


def test_edges_to_missing_nodes(db):
    db.insert_node(1, "a", [])
    with pytest.raises(q.NotFoundError) as e:
        db.add_edge(9, 1, "rel")
    assert (str(e.value), e.value.code) == ("Node not found: 9", "QUELMDB_NOT_FOUND")
    assert edges_of(db, 1) == []
    with pytest.raises(q.NotFoundError, match="^Node not found: 9$"):
        db.add_edge(1, 9, "rel")
    assert edges_of(db, 1) == [(9, "rel", 1.0)]  # the source keeps its record


WEIGHT_REFUSALS = [
    (math.nan, "weight must be finite, got NaN"),
    (math.inf, "weight must be finite, got inf"),
    (-math.inf, "weight must be finite, got -inf"),
    (1e39, "weight is out of range for f32 (got 1000000000000000000000000000000000000000)"),
    (-1e39, "weight is out of range for f32 (got -1000000000000000000000000000000000000000)"),
]


def test_non_finite_weights_are_refused_before_the_gate(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    db.insert_node(1, "a", [])
    db.insert_node(2, "b", [])
    for closing in (False, True):
        if closing:
            db.close()
        for weight, text in WEIGHT_REFUSALS:
            with pytest.raises(ValueError) as e:
                db.add_edge(1, 2, "rel", weight)
            assert str(e.value) == text and notes(e.value) == ["while processing 'weight'"]
        if not closing:
            assert edges_of(db, 1) == []
            db.add_edge(1, 2, "max", 3.4028234663852886e38)  # the largest f32 is a weight
            assert edges_of(db, 1) == [(2, "max", 3.4028234663852886e38)]
            assert db.graph_page_rank([1])  # and PageRank over it stays a number


def test_relate_takes_the_weights_add_edge_takes(tmp_path):
    with q.connect(str(tmp_path / "db"), backend="memory") as db:
        db.insert_node(1, "a", [])
        db.insert_node(2, "b", [])
        for word in ("nan", "inf", "NaN"):
            with pytest.raises(q.ValidationError) as e:
                db.query(f'RELATE NODE#1 --"rel"--> NODE#2 WEIGHT {word}')
            assert str(e.value).startswith("Validation error on weight: edge weight must be a finite number, got ")
        assert edges_of(db, 1) == []
        db.query('RELATE NODE#1 --"rel"--> NODE#2 WEIGHT -0.5')  # negative, as add_edge takes it
        db.add_edge(1, 2, "rel", -0.5)
        assert edges_of(db, 1) == [(2, "rel", -0.5), (2, "rel", -0.5)]


def test_read_only_database(tmp_path):
    path = str(tmp_path / "db")
    with q.connect(path) as db:
        db.insert_node(1, "a", [1.0])
        db.insert_node(2, "b", [])
        db.add_edge(1, 2, "rel")
        db.query('INSERT NODE#3 TYPE note { title: "x" }')
    with q.connect(path, read_only=True) as db:
        for call in (lambda: db.insert_node(3, "c", []), lambda: db.delete_node(1),
                     lambda: db.add_edge(1, 2, "rel")):
            with pytest.raises(q.ValidationError) as e:
                call()
            assert str(e.value) == READ_ONLY
        # Label names live in the engine's interner, which a reopen starts empty: only the
        # target and the weight are compared here.
        assert [(t, w) for t, _, w in db.get_node(1)["edges"]] == [(2, 1.0)]
        assert [n["id"] for n in db.query_structured("SELECT * FROM note")["nodes"]] == ["3"]
        assert db.graph_bfs([1]) == [1, 2] and db.graph_is_dag([1]) is True
        assert db.graph_degree_centrality([1]) == {1: (0, 1), 2: (1, 0)}
        with pytest.raises(q.ValidationError, match="^Validation error on read_only: StorageEngine is read-only; "
                                                    "write operation rejected$"):
            db.query('INSERT NODE#9 TYPE t { a: 1 }')


# --- traversals and analytics ----------------------------------------------------------------


def chain(db, edges, nodes=()):
    for n in set(nodes) | {x for e in edges for x in e[:2]}:
        db.insert_node(n, "n", [])
    for source, target, *rest in edges:
        db.add_edge(source, target, *(rest or ["rel"]))


def test_visit_order(db):
    chain(db, [(1, 30), (1, 10), (1, 20)])
    assert db.graph_bfs([1]) == [1, 10, 20, 30]
    assert db.graph_dfs([1]) == [1, 30, 10, 20]
    assert db.graph.graph_bfs(roots=(1,), max_depth=0) == [1]
    assert db.graph_bfs([1, 1, 99], 0) == [1, 99]  # roots deduplicated, unknown ones kept
    assert db.graph_bfs([]) == [] and db.graph_dfs([]) == []
    assert db.graph_topological_sort([]) == [] and db.graph_is_dag([]) is True


def test_directions(db):
    chain(db, [(1, 2)])
    table = [("Forward", 1, [1, 2]), ("Reverse", 1, [1]), ("Reverse", 2, [2, 1]), ("Both", 1, [1, 2]),
             ("Both", 2, [2, 1])]
    for direction, root, expected in table:
        assert db.graph_bfs([root], direction=direction) == expected, direction
        assert db.graph_dfs([root], 999999, direction) == expected, direction
        assert db.graph_bfs_filtered([root], direction=direction) == expected, direction


def test_bad_direction_is_reported_before_the_gate(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    for closing in (False, True):
        if closing:
            db.close()
        for method in (db.graph_bfs, db.graph_dfs, db.graph_bfs_filtered, db.graph.graph_bfs):
            for name in ("forward", "BOTH", ""):
                with pytest.raises(ValueError) as e:
                    method([1], direction=name)
                assert str(e.value) == f"invalid direction '{name}': expected 'Forward', 'Reverse', or 'Both'"
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.graph_bfs([1], direction="Both")
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.graph_page_rank([1])


def test_filtered_walk(db):
    chain(db, [(1, 2, "a", None, 100), (1, 3, "b", None, 200), (3, 4, "a", None, 300)])
    assert db.graph_bfs_filtered([1]) == db.graph_bfs([1]) == db.graph_bfs_filtered([1], labels=[])
    assert db.graph_bfs_filtered([1], labels=None, time_range=None) == db.graph_bfs([1])
    assert db.graph_bfs_filtered([1], 1) == db.graph_bfs([1], 1) == [1, 2, 3]
    assert db.graph_bfs_filtered([1], time_range=(5, 1)) == [1]  # accepted, follows nothing
    assert db.graph_bfs_filtered([1], time_range=(100, 200)) == [1, 2, 3]
    assert db.graph_bfs_filtered([1], time_range=(150, 300)) == [1, 3, 4]

    class Window(tuple):
        pass

    assert db.graph_bfs_filtered([1], time_range=Window((200, 200))) == [1, 3]
    for bad, exc in (([100, 200], TypeError), ((1, 2, 3), ValueError), ((1,), ValueError),
                     ("ab", TypeError), ((1, -2), OverflowError), ((1.0, 2), TypeError)):
        with pytest.raises(exc) as e:
            db.graph_bfs_filtered([1], time_range=bad)
        assert notes(e.value) == ["while processing 'time_range'"], bad


def test_filtered_walk_by_label_ids(db):
    # Label ids are numbered as they are first interned: "a" and "b" here, in this order.
    chain(db, [(1, 2, "a"), (1, 3, "b")])
    ids = {}
    for label in ("a", "b"):
        for candidate in range(0, 64):
            if db.graph_bfs_filtered([1], labels=[candidate]) == [1, 2 if label == "a" else 3]:
                ids[label] = candidate
                break
    assert set(ids) == {"a", "b"} and ids["a"] != ids["b"]
    assert db.graph_bfs_filtered([1], labels=[ids["b"], ids["b"], ids["a"]]) == [1, 2, 3]
    assert db.graph_bfs_filtered([1], labels=(max(ids.values()) + 1,)) == [1]


def test_cycles(db):
    chain(db, [(1, 2), (2, 3), (1, 3)])
    assert db.graph_topological_sort([1]) == [1, 2, 3] and db.graph_is_dag([1]) is True
    db.add_edge(3, 1, "back")
    assert db.graph_is_dag([1]) is False
    with pytest.raises(q.ConflictError) as e:
        db.graph_topological_sort([1])
    assert str(e.value) == "Cycle detected in graph operation"
    assert (e.value.code, e.value.retriable, e.value.hint) == ("QUELMDB_VALIDATION_ERROR", False, None)


def test_page_rank(db):
    chain(db, [(1, 2), (1, 3), (3, BIG)])
    ranks = db.graph_page_rank([1], max_iterations=0)
    assert ranks == {1: 0.25, 2: 0.25, 3: 0.25, BIG: 0.25}
    ranks = db.graph_page_rank([1], 50, 1, 0.0)  # an int damping is accepted
    assert set(ranks) == {1, 2, 3, BIG} and all(type(v) is float for v in ranks.values())
    ranks = db.graph.graph_page_rank([1])
    assert math.isclose(sum(ranks.values()), 1.0) and ranks[BIG] > ranks[1]

    class Damping:
        def __float__(self):
            return 0.5

    assert set(db.graph_page_rank([1], damping=Damping())) == {1, 2, 3, BIG}
    for kwargs, field in ((dict(damping=1.5), "damping"), (dict(damping=math.nan), "damping"),
                          (dict(tolerance=-1.0), "tolerance"), (dict(max_iterations=10001), "max_iterations")):
        with pytest.raises(q.ValidationError, match=f"^Validation error on {field}: "):
            db.graph_page_rank([1], **kwargs)


def test_degree_centrality(db):
    chain(db, [(1, 2)])
    assert db.graph_degree_centrality([1]) == {1: (0, 1), 2: (1, 0)}
    assert all(type(v) is tuple for v in db.graph_degree_centrality([1]).values())
    assert db.graph_degree_centrality([]) == {}
    chain(db, [(BIG, BIG)])
    assert db.graph.graph_degree_centrality([BIG]) == {BIG: (1, 1)}


def test_ids_above_u64_pass_through_every_method(db):
    top = 2**128 - 1
    chain(db, [(BIG, ABOVE_U64), (ABOVE_U64, top)])
    assert db.graph_bfs([BIG]) == db.graph_dfs([BIG]) == [BIG, ABOVE_U64, top]
    assert db.graph_bfs([top], direction="Reverse") == [top, ABOVE_U64, BIG]
    assert db.graph_bfs_filtered([BIG], labels=None) == [BIG, ABOVE_U64, top]
    assert db.graph_topological_sort([BIG]) == [BIG, ABOVE_U64, top]
    assert set(db.graph_page_rank([BIG])) == set(db.graph_degree_centrality([BIG])) == {BIG, ABOVE_U64, top}


def test_graph_calls_from_several_threads(db):
    chain(db, [(i, i + 1) for i in range(50)])
    expected = list(range(51))
    errors = []

    def walk():
        try:
            for _ in range(20):
                assert db.graph_bfs([0]) == expected
                assert db.graph_topological_sort([0]) == expected
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=walk) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_edges_added_from_several_threads_are_all_kept(db):
    # add_edge runs without the interpreter lock; edits of one node from several threads must
    # all land, on the source and as mirrors on the targets.
    db.insert_node(0, "hub", [])
    for t in range(1, 101):
        db.insert_node(t, "leaf", [])
    errors = []

    def add(first):
        try:
            for t in range(first, 101, 4):
                db.add_edge(0, t, "spoke", t)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=add, args=(first,)) for first in range(1, 5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(edges_of(db, 0)) == [(t, "spoke", float(t)) for t in range(1, 101)]
    assert all(edges_of(db, t) == [(0, "spoke", float(t))] for t in range(1, 101))
    assert db.graph_degree_centrality([0])[0] == (0, 100)


# --- docstrings ------------------------------------------------------------------------------

GIL = "GIL Policy: RELEASED \u2014 allows Python threads to run during {}."


def test_graph_docstrings():
    bodies = {
        "graph_bfs": ("roots, max_depth=999999, direction=\"Forward\"",
                      "Breadth-First-Search starting from a designated set of root IDs,\n"
                      "up to a maximum depth, returning the discovered distinct Node IDs.\n\n"
                      + GIL.format("graph traversal")),
        "graph_dfs": ("roots, max_depth=999999, direction=\"Forward\"",
                      "Depth-First-Search starting from a designated set of root IDs,\n"
                      "up to a maximum depth, returning the discovered distinct Node IDs.\n\n"
                      + GIL.format("graph traversal")),
        "graph_bfs_filtered": (
            "roots, max_depth=999999, direction=\"Forward\", labels=None, time_range=None",
            "Breadth-First-Search with optional edge label and time filtering.\n\n"
            + GIL.format("graph traversal") + "\n\n"
            "Args:\n"
            "    roots: Starting node IDs for traversal.\n"
            "    max_depth: Maximum traversal depth (default: effectively unlimited).\n"
            "    direction: Traversal direction \u2014 \"Forward\", \"Reverse\", or \"Both\" (default: \"Forward\").\n"
            "    labels: Edge label IDs to follow. Empty list disables label filtering.\n"
            "    time_range: Optional inclusive (from_ms, to_ms) window for edge creation time.\n\n"
            "Returns:\n"
            "    list[int]: Visited node IDs in BFS order.\n\n"
            "Raises:\n"
            "    ValueError: If direction is invalid or time_range is malformed.\n"
            "    RuntimeError: For any engine-level failure."),
        "graph_topological_sort": ("roots",
                                   "Performs a topological sort on the subgraph reachable from the given roots.\n"
                                   "Returns an error if a cycle is detected.\n\n" + GIL.format("topological sort")),
        "graph_is_dag": ("roots",
                         "Checks if the subgraph reachable from the given roots is a Directed Acyclic Graph (DAG).\n\n"
                         + GIL.format("cycle detection")),
        "graph_page_rank": ("roots, max_iterations=100, damping=0.85, tolerance=1e-6",
                            "Compute PageRank for the subgraph reachable from the given roots.\n\n"
                            "Args:\n"
                            "    roots: Starting node IDs for edge discovery.\n"
                            "    max_iterations: Maximum iterations (default: 100).\n"
                            "    damping: PageRank damping factor (default: 0.85).\n"
                            "    tolerance: Convergence threshold (default: 1e-6).\n\n"
                            "Returns:\n"
                            "    A dict mapping node_id \u2192 rank.\n\n" + GIL.format("PageRank computation")),
        "graph_degree_centrality": ("roots",
                                    "Compute degree centrality (in/out degree counts) for the subgraph\n"
                                    "reachable from the given roots.\n\n"
                                    "Args:\n"
                                    "    roots: Starting node IDs for edge discovery.\n\n"
                                    "Returns:\n"
                                    "    A dict mapping node_id \u2192 (in_degree, out_degree).\n\n"
                                    + GIL.format("centrality computation")),
    }
    for name, (params, body) in bodies.items():
        method = getattr(q.Client, name)
        assert method.__text_signature__ == f"($self, {params})", name
        assert method.__doc__ == body, name


def test_node_and_query_signatures():
    signatures = {
        "insert_node": "($self, id, content, vector, fields=None)",
        "delete_node": "($self, id, reason=\"manual deletion\")",
        "add_edge": "($self, source_id, target_id, label, weight=None, created_at_ms=None)",
        "get_node": "($self, id)",
        "query": "($self, iql_query)",
        "query_structured": "($self, iql_query)",
    }
    openings = {
        "insert_node": "Insert a node with content and an optional embedding vector.",
        "delete_node": "Delete a node by ID with an auditable reason (tombstone).",
        "add_edge": "Add a labeled edge between two nodes.",
        "get_node": "Retrieve a node by ID. Returns a dict or None.",
        "query": "Execute an IQL or LISP query string.",
        "query_structured": "Execute an IQL or LISP query string.",
    }
    for name, signature in signatures.items():
        method = getattr(q.Client, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__.startswith(openings[name]) and "GIL Policy: RELEASED" in method.__doc__, name
