"""Wrong arguments for every IQL, node, edge and graph method, called on the Client and
through its sub-client: each call raises TypeError, OverflowError or ValueError, writes
nothing, and leaves no guard behind (a close afterwards returns at once)."""
import math
import threading

import pytest

import quelmdb_py as q

STR = "12"
NOT_INDEX = [1.5, "3", None, object()]
U64_OUT = [-1, 2**64]
U128_OUT = [-1, 2**128]
TEXT_BAD = [5, None, b"x", ["a"]]

ROOTS_BAD = [("12", TypeError), (5, TypeError), (None, TypeError), ({1, 2}, TypeError), ([1.5], TypeError),
             (["1"], TypeError), ([-1], OverflowError), ([1, 2**128], OverflowError)]
DEPTH_BAD = [(v, TypeError) for v in NOT_INDEX] + [(v, OverflowError) for v in U64_OUT]
DIRECTION_BAD = [("forward", ValueError), ("", ValueError), (1, TypeError), (None, TypeError),
                 (b"Forward", TypeError)]
LABELS_BAD = [("ab", TypeError), (7, TypeError), ([1.0], TypeError), ([-1], OverflowError),
              ([2**32], OverflowError)]
TIME_RANGE_BAD = [([1, 2], TypeError), ("ab", TypeError), (5, TypeError), ((1, 2, 3), ValueError),
                  ((1,), ValueError), ((), ValueError), ((-1, 2), OverflowError), ((1, 2**64), OverflowError),
                  ((1.0, 2), TypeError)]
FLOAT_BAD = [("x", TypeError), (None, TypeError), (object(), TypeError), ([0.5], TypeError),
             (10**400, OverflowError)]
ID_BAD = [(v, TypeError) for v in NOT_INDEX] + [(v, OverflowError) for v in U128_OUT]
TEXT_PARAM_BAD = [(v, TypeError) for v in TEXT_BAD] + [("\ud800", UnicodeEncodeError)]
WEIGHT_BAD = [("x", TypeError), (object(), TypeError), ([1.0], TypeError), (math.nan, ValueError),
              (math.inf, ValueError), (1e39, ValueError), (10**400, OverflowError)]
VECTOR_BAD = [(None, TypeError), ("abc", TypeError), ([object()], TypeError), ([1.0, math.nan], ValueError),
              ([1e39], ValueError)]
FIELDS_BAD = [([("a", 1)], TypeError), ("x", TypeError), (5, TypeError), ({1: "a"}, TypeError),
              ({"a": object()}, TypeError), ({"a": math.nan}, TypeError), ({"a": [1, None]}, TypeError)]

# method, the valid keyword arguments, {parameter: wrong values}, the parameters converted
# after the gate (their errors carry no parameter note; the type of `fields` is still checked
# before it).
SWEEP = [
    ("query", dict(iql_query="SELECT * FROM note"), {"iql_query": TEXT_PARAM_BAD}, ()),
    ("query_structured", dict(iql_query="SELECT * FROM note"), {"iql_query": TEXT_PARAM_BAD}, ()),
    ("insert_node", dict(id=1, content="c", vector=[1.0], fields=None),
     {"id": ID_BAD, "content": TEXT_PARAM_BAD, "vector": VECTOR_BAD, "fields": FIELDS_BAD}, ("vector", "fields")),
    ("get_node", dict(id=1), {"id": ID_BAD}, ()),
    ("delete_node", dict(id=1, reason="r"), {"id": ID_BAD, "reason": TEXT_PARAM_BAD}, ()),
    ("add_edge", dict(source_id=1, target_id=2, label="rel", weight=None, created_at_ms=None),
     {"source_id": ID_BAD, "target_id": ID_BAD, "label": TEXT_PARAM_BAD, "weight": WEIGHT_BAD,
      "created_at_ms": [(v, TypeError) for v in NOT_INDEX[:2] + [object()]] + [(v, OverflowError) for v in U64_OUT]},
     ()),
    ("graph_bfs", dict(roots=[1], max_depth=3, direction="Both"),
     {"roots": ROOTS_BAD, "max_depth": DEPTH_BAD, "direction": DIRECTION_BAD}, ()),
    ("graph_dfs", dict(roots=[1], max_depth=3, direction="Both"),
     {"roots": ROOTS_BAD, "max_depth": DEPTH_BAD, "direction": DIRECTION_BAD}, ()),
    ("graph_bfs_filtered", dict(roots=[1], max_depth=3, direction="Both", labels=None, time_range=None),
     {"roots": ROOTS_BAD, "max_depth": DEPTH_BAD, "direction": DIRECTION_BAD, "labels": LABELS_BAD,
      "time_range": TIME_RANGE_BAD}, ()),
    ("graph_topological_sort", dict(roots=[1]), {"roots": ROOTS_BAD}, ()),
    ("graph_is_dag", dict(roots=[1]), {"roots": ROOTS_BAD}, ()),
    ("graph_page_rank", dict(roots=[1], max_iterations=5, damping=0.85, tolerance=1e-6),
     {"roots": ROOTS_BAD, "max_iterations": DEPTH_BAD, "damping": FLOAT_BAD, "tolerance": FLOAT_BAD}, ()),
    ("graph_degree_centrality", dict(roots=[1]), {"roots": ROOTS_BAD}, ()),
]
FORWARDED_BY = {"query": "system", "query_structured": "system"}


def targets(db, name):
    return [getattr(db, name), getattr(getattr(db, FORWARDED_BY.get(name, "graph")), name)]


def sweep_cases():
    for name, valid, params, after_gate in SWEEP:
        for param, bad_values in params.items():
            for value, exc in bad_values:
                converted_late = param in after_gate and not (param == "fields" and not isinstance(value, dict))
                yield name, valid, param, value, exc, converted_late


def snapshot(db):
    # What a write would change; reads move the hit counts and access times.
    stored = [db.get_node(i) for i in (1, 2, 3)]
    return [(n["fields"], n["vector"], n["edges"]) for n in stored], \
        [n["id"] for n in db.query_structured("SELECT * FROM note")["nodes"]]


def test_every_wrong_argument_is_refused_and_writes_nothing(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    db.insert_node(1, "one", [1.0, 0.0])
    db.insert_node(2, "two", [0.0, 1.0])
    db.add_edge(1, 2, "rel")
    db.query('INSERT NODE#3 TYPE note { title: "x" }')
    before = snapshot(db)
    calls = 0
    for name, valid, param, value, exc, after_gate in sweep_cases():
        for method in targets(db, name):
            kwargs = dict(valid, **{param: value})
            with pytest.raises(exc) as e:
                method(**kwargs)
            assert isinstance(e.value, (TypeError, OverflowError, ValueError)), (name, param, value)
            notes = getattr(e.value, "__notes__", [])
            expected_notes = [] if after_gate or (param == "direction" and exc is ValueError) else \
                [f"while processing '{param}'"]
            assert notes == expected_notes, (name, param, value)
            # The same by position: the parameters bind in signature order.
            with pytest.raises(exc):
                method(*kwargs.values())
            calls += 2
    assert calls > 300
    assert snapshot(db) == before
    # No guard was left behind: close returns without waiting.
    closer = threading.Thread(target=db.close)
    closer.start()
    closer.join(30)
    assert not closer.is_alive(), "close waited for a guard that a failed call never released"


def test_on_a_closing_client_only_the_gate_refuses_the_rest(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    db.close()
    for name, valid, param, value, exc, after_gate in sweep_cases():
        kwargs = dict(valid, **{param: value})
        for method in targets(db, name):
            if after_gate:
                # Converted inside the gate, so never reached.
                with pytest.raises(RuntimeError, match="^database is closing$"):
                    method(**kwargs)
            else:
                with pytest.raises(exc):
                    method(**kwargs)
    for name, valid, _, _ in SWEEP:
        with pytest.raises(RuntimeError, match="^database is closing$"):
            getattr(db, name)(**valid)


def test_binding_errors(tmp_path):
    with q.connect(str(tmp_path / "db"), backend="memory") as db:
        for name, valid, _, _ in SWEEP:
            method = getattr(db, name)
            with pytest.raises(TypeError):
                method(**valid, bogus=1)
            with pytest.raises(TypeError):
                method()
            with pytest.raises(TypeError):
                method(*valid.values(), *valid.values())  # too many
            first = next(iter(valid))
            with pytest.raises(TypeError):
                method(valid[first], **{first: valid[first]})  # given twice


def test_engine_refusals_leave_no_guard(tmp_path):
    db = q.connect(str(tmp_path / "db"), backend="memory")
    db.insert_node(1, "a", [])
    db.add_edge(1, 1, "self")
    refusals = [
        (lambda: db.add_edge(1, 9, "rel"), q.NotFoundError),
        (lambda: db.graph.add_edge(9, 1, "rel"), q.NotFoundError),
        (lambda: db.graph_topological_sort([1]), q.ConflictError),
        (lambda: db.graph_page_rank([1], damping=2.0), q.ValidationError),
        (lambda: db.query("SELEC"), q.ValidationError),
        (lambda: db.system.query_structured("("), q.ValidationError),
    ]
    for call, exc in refusals:
        with pytest.raises(exc):
            call()
    closer = threading.Thread(target=db.close)
    closer.start()
    closer.join(30)
    assert not closer.is_alive(), "close waited for a guard that a refused call never released"
