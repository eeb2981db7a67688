"""The search methods: search with its parsers and window, the hits it returns, the batches on
the worker pool (input order, all-or-nothing failure, the request fields), direct vector
search, similarity by key, multi-namespace search, explanations and snippets."""
import dataclasses
import os
import subprocess
import sys
import textwrap

import pytest

import quelmdb_py as q

NS = "agent/main"
CLAMP_WARNING = "top_k=20000 exceeds MAX_K=10000; clamping to 10000 (ERR-022)"
CLOSING = "database is closing"


@pytest.fixture
def db(tmp_path):
    client = q.connect(str(tmp_path / "db"), backend="memory")
    # Three records with vectors, one text-only; "fox" is in a, c and t.
    client.put(NS, "a", "the quick brown fox", metadata={"kind": "animal"}, vector=[1.0, 0.0, 0.0])
    client.put(NS, "b", "lazy dog sleeps", metadata={"kind": "animal"}, vector=[0.0, 1.0, 0.0])
    client.put(NS, "c", "fox and dog", metadata={"kind": "pair"}, vector=[0.6, 0.8, 0.0])
    client.put(NS, "t", "a fox without a vector", metadata={"kind": "text"})
    yield client
    client.close()


def keys(hits):
    return [h.key for h in hits]


def notes(exc):
    return getattr(exc, "__notes__", [])


def searches_run(db):
    m = db.operational_metrics()
    return m["planner_vector_only_queries"] + m["planner_text_only_queries"] + m["planner_hybrid_queries"]


# --- search ----------------------------------------------------------------------------------------


def test_vector_text_and_filtered_search(db):
    assert keys(db.search(NS, [1.0, 0.0, 0.0])) == ["a", "c", "b"]
    assert keys(db.search(NS, [0.0, 1.0, 0.0], top_k=1)) == ["b"]
    # An empty query vector with a text query is a text-only search: the text-only record is found.
    assert sorted(keys(db.search(NS, [], text_query="fox"))) == ["a", "c", "t"]
    assert keys(db.search(NS, [1.0, 0.0, 0.0], filters={"kind": "pair"})) == ["c"]
    # None and {} both mean no filter; explain=True still gives plain hits.
    plain = keys(db.search(NS, [1.0, 0.0, 0.0]))
    assert keys(db.search(NS, [1.0, 0.0, 0.0], filters=None)) == keys(db.search(NS, [1.0, 0.0, 0.0], filters={})) == plain
    explained = db.search(NS, [1.0, 0.0, 0.0], explain=True)
    assert keys(explained) == plain and all(type(h) is q.SearchHit for h in explained)
    # Positional binding of all fourteen parameters, and the sub-client's forwarder.
    positional = db.search(NS, [1.0, 0.0, 0.0], None, None, 2, "cosine", "flat", False, False, None, None, None,
                           None, False)
    assert keys(positional) == ["a", "c"]
    assert keys(db.memory.search(namespace=NS, query_vector=[1.0, 0.0, 0.0], top_k=2)) == ["a", "c"]


def test_metric_and_method_names(db):
    query = [1.0, 0.1, 0.0]
    expected = keys(db.search(NS, query))
    for metric in (None, "cosine", "euclidean"):
        assert keys(db.search(NS, query, distance_metric=metric))[0] == "a", metric
    for method in (None, "hnsw", "ivf", "flat", "scann"):
        assert keys(db.search(NS, query, method=method)) == expected, method
    bad = [
        ({"distance_metric": "Cosine"}, 'Unknown distance_metric "Cosine" \u2014 known values: cosine, euclidean'),
        ({"distance_metric": "dot"}, 'Unknown distance_metric "dot" \u2014 known values: cosine, euclidean'),
        ({"method": "HNSW"}, 'Unknown search method "HNSW" \u2014 known values: ivf, scann, hnsw, flat'),
        ({"method": "diskann"}, 'Unknown search method "diskann" \u2014 known values: ivf, scann, hnsw, flat'),
        # The conversions run in a fixed order: metric, method, then the vector.
        ({"distance_metric": "x", "method": "y"}, 'Unknown distance_metric "x"'),
        ({"method": "y", "query_vector": "not a vector"}, 'Unknown search method "y"'),
        ({"distance_metric": "x", "query_vector": None}, 'Unknown distance_metric "x"'),
    ]
    for kwargs, message in bad:
        args = {"namespace": NS, "query_vector": query, **kwargs}
        with pytest.raises(ValueError) as e:
            db.search(**args)
        assert str(e.value).startswith(message), kwargs


def test_argument_errors(db):
    with pytest.raises(TypeError) as e:
        db.search(NS, None)
    assert str(e.value).startswith("Expected a list of floats or a NumPy array (buffer protocol). Got: ")
    cases = [
        ({"filters": [("kind", "pair")]}, TypeError, "filters"),
        ({"top_k": None}, TypeError, "top_k"),
        ({"top_k": -1}, OverflowError, "top_k"),
        ({"explain": 1}, TypeError, "explain"),
        ({"min_confidence": "high"}, TypeError, "min_confidence"),
        ({"as_of_ms": -5}, OverflowError, "as_of_ms"),
        ({"valid_window": [1, 2]}, TypeError, "valid_window"),
        ({"namespace": b"agent/main"}, TypeError, "namespace"),
    ]
    for kwargs, exc_type, param in cases:
        args = {"namespace": NS, "query_vector": [1.0, 0.0, 0.0], **kwargs}
        with pytest.raises(exc_type) as e:
            db.search(**args)
        assert notes(e.value) == [f"while processing '{param}'"], kwargs
    # An int confidence floor is a float; the engine checks the range.
    assert keys(db.search(NS, [1.0, 0.0, 0.0], min_confidence=1)) == ["a", "c", "b"]
    with pytest.raises(q.ValidationError):
        db.search(NS, [1.0, 0.0, 0.0], min_confidence=1.5)


def test_valid_window_texts(db):
    bad = [
        ({"from_ms": 5}, "valid_window requires 'to_ms'"),
        ({"to_ms": 5}, "valid_window requires 'from_ms'"),
        ({"from_ms": -1, "to_ms": 5}, "valid_window.from_ms must be a non-negative integer"),
        ({"from_ms": "5", "to_ms": 9}, "valid_window.from_ms must be a non-negative integer"),
        ({"from_ms": 5, "to_ms": 2 ** 64}, "valid_window.to_ms must be a non-negative integer"),
    ]
    for window, message in bad:
        with pytest.raises(ValueError) as e:
            db.search(NS, [1.0, 0.0, 0.0], valid_window=window)
        assert str(e.value) == message, window
    # Extra keys are ignored; the order of the two times is the engine's to check.
    window = {"from_ms": 0, "to_ms": 2 ** 63, "note": "ignored"}
    assert keys(db.search(NS, [1.0, 0.0, 0.0], valid_window=window)) == ["a", "c", "b"]
    with pytest.raises(q.ValidationError):
        db.search(NS, [1.0, 0.0, 0.0], valid_window={"from_ms": 9, "to_ms": 9})


def test_top_k_cap_warns_once(db):
    for top_k, hits, warnings in ((0, [], []), (2, ["a", "c"], []), (10000, ["a", "c", "b"], []),
                                  (20000, ["a", "c", "b"], [CLAMP_WARNING])):
        result, logged = q._logged(db.search, NS, [1.0, 0.0, 0.0], top_k=top_k)
        assert keys(result) == hits and logged == warnings, top_k


def test_each_vector_search_counts_one_route(db):
    # The fixture's three vectors are under the index's flat threshold: the flat route serves.
    # A search without a vector counts none.
    def routes():
        m = db.operational_metrics()
        return m["index_routing_hnsw"], m["index_routing_ivf"], m["index_routing_flat"]

    for kwargs, counted in (({}, 1), ({"filters": {"kind": "pair"}}, 1), ({"text_query": "fox"}, 1)):
        hnsw, ivf, flat = routes()
        assert db.search(NS, [1.0, 0.0, 0.0], **kwargs)
        assert routes() == (hnsw, ivf, flat + counted), kwargs
    before = routes()
    assert db.search(NS, [], text_query="fox")
    assert routes() == before


def test_sparse_search_with_filters(db):
    # "best" leads every leg, but the filter excludes its kind: alone or fused with the text and
    # the vector, it never comes back.
    ns = "sparse"
    db.put(ns, "best", "cat cat cat", metadata={"kind": "x"}, vector=[1.0, 0.0, 0.0], sparse_vector={1: 5.0, 2: 5.0})
    db.put(ns, "second", "cat sat", metadata={"kind": "y"}, vector=[1.0, 0.5, 0.0], sparse_vector={1: 2.0})
    db.put(ns, "third", "a cat on a mat", metadata={"kind": "y"}, vector=[0.5, 1.0, 0.0], sparse_vector={2: 1.0})
    query = {1: 1.0, 2: 1.0}
    for vector, text in (([], None), ([], "cat"), ([1.0, 0.0, 0.0], None), ([1.0, 0.0, 0.0], "cat")):
        assert keys(db.search(ns, vector, text_query=text, query_sparse=query)) == ["best", "second", "third"]
        hits = db.search(ns, vector, filters={"kind": "y"}, text_query=text, query_sparse=query)
        assert keys(hits) == ["second", "third"], (vector, text)
    request = {"namespace": ns, "query_sparse": query, "filters": {"kind": "y"}}
    assert [keys(hits) for hits in db.search_batch_requests([request])] == [["second", "third"]]


def test_exclude_superseded(db):
    db.supersede(NS, "a", "c")
    assert keys(db.search(NS, [1.0, 0.0, 0.0])) == ["a", "c", "b"]
    assert keys(db.search(NS, [1.0, 0.0, 0.0], exclude_superseded=True)) == ["c", "b"]


def test_closing_client_refuses_after_the_type_checks(db):
    db.close()
    # Right types: the gate refuses before any name is parsed.
    for kwargs in ({}, {"distance_metric": "Cosine"}, {"method": "nope"}, {"valid_window": {}}):
        with pytest.raises(RuntimeError) as e:
            db.search(NS, [1.0, 0.0, 0.0], **kwargs)
        assert type(e.value) is RuntimeError and str(e.value) == CLOSING, kwargs
    for call in (lambda: db.search_batch_requests([{"namespace": NS}]),
                 lambda: db.search_batch_requests([{}]),
                 lambda: db.generate_snippet("payload", "query")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == CLOSING
    # A wrong type is reported before the gate.
    with pytest.raises(TypeError) as e:
        db.search(NS, [1.0], top_k="ten")
    assert notes(e.value) == ["while processing 'top_k'"]


# --- the hits --------------------------------------------------------------------------------------


def test_hits_from_a_real_search(db, np):
    stored = db.memory.get(NS, "a")
    hit = db.search(NS, [1.0, 0.0, 0.0], top_k=1)[0]
    assert hit.id == hit.node_id == stored.node_id
    assert (hit.payload, hit.metadata, hit.version) == ("the quick brown fox", {"kind": "animal"}, 1)
    assert hit.confidence_class == "Asserted" and hit.derived_from == [] and hit.confidence == 1.0
    assert abs(hit.score - 1.0) < 1e-6 and repr(hit) == "SearchHit(namespace=agent/main, key=a, score=1.0000, dim=3)"
    interface = hit.__array_interface__
    assert list(interface) == ["shape", "typestr", "data", "version"]
    assert interface["shape"] == (3,) and interface["typestr"] == "<f4" and interface["version"] == 3
    assert type(interface["data"]) is bytes and len(interface["data"]) == 12
    array = np.array(hit)
    assert array.dtype == np.float32 and array.tolist() == [1.0, 0.0, 0.0]

    text_hit = [h for h in db.search(NS, [], text_query="without") if h.key == "t"][0]
    assert text_hit.vector is None and repr(text_hit).endswith(", dim=0)")
    with pytest.raises(RuntimeError) as e:
        text_hit.__array_interface__
    assert type(e.value) is RuntimeError and str(e.value) == "SearchHit has no vector"


# --- search_batch_requests ---------------------------------------------------------------------------


@dataclasses.dataclass
class Request:
    namespace: str
    query_vector: object = None
    top_k: object = None


class RaisingFilters:
    namespace = NS
    query_vector = [0.0, 1.0, 0.0]

    @property
    def filters(self):
        raise KeyError("not here")


def test_batch_requests_results_in_input_order(db):
    assert db.search_batch_requests([]) == []
    # Enough requests to spread over the pool's workers, alternating cheap and dearer ones so
    # that later ranges may finish first.
    queries = [([1.0, 0.0, 0.0], "a"), ([0.0, 1.0, 0.0], "b"), ([0.6, 0.8, 0.0], "c")]
    requests, expected = [], []
    for i in range(60):
        vector, best = queries[i % 3]
        request = {"namespace": NS, "query_vector": vector, "top_k": 1}
        if i % 2:
            request.update(text_query="fox dog", top_k=3)
        requests.append(request)
        expected.append(keys(db.search(**request)))
    got = db.search_batch_requests(requests)
    assert [keys(hits) for hits in got] == expected
    assert all(type(h) is q.SearchHit for hits in got for h in hits)


def test_batch_request_forms(db):
    base = keys(db.search(NS, [0.0, 1.0, 0.0], top_k=2))
    forms = [
        {"namespace": NS, "query_vector": [0.0, 1.0, 0.0]},
        Request(NS, [0.0, 1.0, 0.0]),
        RaisingFilters(),  # a property that raises counts as absent
        {"namespace": NS, "query_vector": [0.0, 1.0, 0.0], "filters": None, "top_k": None, "method": None},
    ]
    # The call's top_k applies where the request names none.
    assert [keys(hits) for hits in db.search_batch_requests(forms, top_k=2)] == [base] * len(forms)
    # A request's own fields: top_k, metric, method, text, sparse query, explain.
    fields = {"namespace": NS, "query_vector": [1.0, 0.0, 0.0], "top_k": 1, "distance_metric": "euclidean",
              "method": "flat", "explain": True}
    assert [keys(hits) for hits in db.search_batch_requests([fields, {"namespace": NS, "text_query": "without"},
                                                             Request(NS, [1.0, 0.0, 0.0], 2)])] == \
        [["a"], ["t"], ["a", "c"]]
    sparse = db.search_batch_requests([{"namespace": NS, "query_sparse": {}}])
    assert sparse == [[]]
    result, logged = q._logged(db.search_batch_requests, [{"namespace": NS, "query_vector": [1.0, 0.0, 0.0],
                                                           "top_k": 50000}])
    assert keys(result[0]) == ["a", "c", "b"] and logged == ["top_k=50000 exceeds MAX_K=10000; clamping to 10000 (ERR-022)"]


def test_batch_request_refusals_run_no_search(db):
    good = {"namespace": NS, "query_vector": [1.0, 0.0, 0.0]}
    bad = [
        ({"query_vector": [1.0, 0.0, 0.0]}, ValueError, "search request missing required field 'namespace'"),
        ({"namespace": None}, ValueError, "search request missing required field 'namespace'"),
        (Request(None), ValueError, "search request missing required field 'namespace'"),
        ({"namespace": 7}, TypeError, "'int' object is not an instance of 'str'"),
        ({"namespace": NS, "query_sparse": [(1, 0.5)]}, TypeError,
         "search request 'query_sparse' must be a dict of dimension\u2192weight"),
        # A filter that is not a dict is refused, never dropped: that would search every record.
        ({"namespace": NS, "filters": [("kind", "pair")]}, TypeError, "search request 'filters' must be a dict"),
        ({"namespace": NS, "filters": "kind=pair"}, TypeError, "search request 'filters' must be a dict"),
        ({"namespace": NS, "top_k": -1}, OverflowError, None),
        ({"namespace": NS, "top_k": "3"}, TypeError, None),
        ({"namespace": NS, "distance_metric": "Cosine"}, ValueError,
         'Unknown distance_metric "Cosine" \u2014 known values: cosine, euclidean'),
        ({"namespace": NS, "method": "HNSW"}, ValueError,
         'Unknown search method "HNSW" \u2014 known values: ivf, scann, hnsw, flat'),
        ({"namespace": NS, "explain": "yes"}, TypeError, "'str' object is not an instance of 'bool'"),
        ({"namespace": NS, "query_vector": "abc"}, TypeError, None),
        ({"namespace": NS, "exclude_superseded": 1}, TypeError, "'int' object is not an instance of 'bool'"),
        ({"namespace": NS, "valid_window": {"from_ms": 1}}, ValueError, "valid_window requires 'to_ms'"),
        ({"namespace": NS, "valid_window": (1, 2)}, TypeError, "'tuple' object is not an instance of 'dict'"),
        ({"namespace": NS, "min_confidence": "high"}, TypeError, None),
        ({"namespace": NS, "as_of_ms": -1}, OverflowError, None),
    ]
    before = searches_run(db)
    for request, exc_type, message in bad:
        with pytest.raises(exc_type) as e:
            db.search_batch_requests([good, request, good])
        if message is not None:
            assert str(e.value) == message, request
        assert notes(e.value) == [], request
    assert searches_run(db) == before
    for requests in ("abc", 5, None):
        with pytest.raises(TypeError) as e:
            db.search_batch_requests(requests)
        assert notes(e.value) == ["while processing 'requests'"]


def test_batch_requests_read_the_lifecycle_fields(db):
    db.supersede(NS, "a", "c")
    query = {"namespace": NS, "query_vector": [1.0, 0.0, 0.0]}
    got = db.search_batch_requests([query, {**query, "exclude_superseded": True},
                                    {**query, "exclude_superseded": None}, {**query, "valid_window": None}])
    assert [keys(hits) for hits in got] == [["a", "c", "b"], ["c", "b"], ["a", "c", "b"], ["a", "c", "b"]]
    far_future = 2 ** 62
    got = db.search_batch_requests([{**query, "as_of_ms": far_future},
                                    {**query, "valid_window": {"from_ms": 0, "to_ms": far_future}},
                                    {**query, "min_confidence": 1, "include_quarantined": True}])
    assert [keys(hits) for hits in got] == [keys(db.search(NS, [1.0, 0.0, 0.0], as_of_ms=far_future)),
                                            keys(db.search(NS, [1.0, 0.0, 0.0], valid_window={"from_ms": 0,
                                                                                              "to_ms": far_future})),
                                            ["a", "c", "b"]]
    # The engine's checks of these fields apply to a request as to search.
    for field in ({"min_confidence": 1.5}, {"valid_window": {"from_ms": 9, "to_ms": 9}}):
        with pytest.raises(q.ValidationError):
            db.search_batch_requests([{**query, **field}])


def test_batch_failure_is_the_earliest_failing_request(db):
    good = {"namespace": NS, "query_vector": [1.0, 0.0, 0.0]}
    zero = {"namespace": NS, "query_vector": [0.0, 0.0, 0.0]}  # no direction under cosine
    bad_namespace = {"namespace": "no spaces allowed", "query_vector": [1.0, 0.0, 0.0]}
    for _ in range(50):
        with pytest.raises(q.ValidationError) as e:
            db.search_batch_requests([good, good, zero] + [good] * 5 + [bad_namespace, good])
        assert "zero-norm cosine query vector" in str(e.value)
        with pytest.raises(q.ValidationError) as e:
            db.search_batch_requests([good] * 8 + [bad_namespace, zero])
        assert "zero-norm" not in str(e.value)


BATCH_FAILURE_SCRIPT = textwrap.dedent("""
    import sys
    import quelmdb_py as q

    db = q.connect(sys.argv[1], backend="memory")
    for i in range(20):
        db.put("ns", f"k{i}", f"payload {i}", vector=[1.0, float(i), 0.5])
    good = {"namespace": "ns", "query_vector": [1.0, 0.5, 0.0], "top_k": 5}
    zero = {"namespace": "ns", "query_vector": [0.0, 0.0, 0.0]}
    requests = [good, good, zero] + [good] * 7
    for _ in range(200):
        try:
            result = db.search_batch_requests(requests)
        except q.ValidationError as e:
            assert "zero-norm" in str(e), e
        else:
            raise SystemExit(f"a failing batch returned {len(result)} lists")
    vectors = [[1.0, 0.5, 0.0], [1.0, 0.5, 0.0], [0.0, 0.0, 0.0]] + [[1.0, 0.5, 0.0]] * 7
    for _ in range(200):
        try:
            result = db.search_batch(vectors)
        except q.ValidationError as e:
            assert "zero-norm" in str(e), e
        else:
            raise SystemExit(f"a failing batch returned {len(result)} lists")
    assert len(db.search_batch_requests([good] * 10)) == 10 and len(db.search_batch(vectors[:2])) == 2
    db.close()
    print("ok")
""")


def test_failing_batch_always_raises_under_debug_malloc(tmp_path):
    env = dict(os.environ, PYTHONMALLOC="debug")
    run = subprocess.run([sys.executable, "-c", BATCH_FAILURE_SCRIPT, str(tmp_path / "db")], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr


# --- search_vector and search_batch ----------------------------------------------------------------------


def test_search_vector(db):
    other = db.put("other/ns", "o", "elsewhere", vector=[0.9, 0.1, 0.0])
    ids = {db.memory.get(NS, k).node_id: k for k in ("a", "b", "c")}
    ids[other.node_id] = "o"
    pairs = db.search_vector([1.0, 0.0, 0.0], top_k=10)
    assert all(type(i) is int and type(d) is float for i, d in pairs)
    # Every namespace, nearest first, distances 1 - cosine similarity.
    assert [ids[i] for i, _ in pairs] == ["a", "o", "c", "b"]
    assert [round(d, 5) for _, d in pairs] == [0.0, round(1 - 0.9 / (0.82 ** 0.5), 5), 0.4, 1.0]
    assert db.search_vector([1.0, 0.0, 0.0], 2) == pairs[:2]
    assert db.memory.search_vector(vector=[1.0, 0.0, 0.0], top_k=1) == pairs[:1]
    for args in (([],), ([1.0, 0.0, 0.0], 0)):
        assert db.search_vector(*args) == []
    result, logged = q._logged(db.search_vector, [1.0, 0.0, 0.0], top_k=20000)
    assert result == pairs and logged == [CLAMP_WARNING]
    with pytest.raises(q.ValidationError) as e:
        db.search_vector([0.0, 0.0, 0.0])
    assert "zero-norm cosine query vector" in str(e.value)
    for vector in (None, "abc"):
        with pytest.raises(TypeError):
            db.search_vector(vector)


def test_search_batch(db):
    queries = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.8, 0.0]]
    assert db.search_batch([]) == []
    assert db.search_batch(queries, top_k=2) == [db.search_vector(v, 2) for v in queries]
    # Many queries over the pool's workers come back in input order.
    many = [queries[i % 3] for i in range(90)]
    assert db.search_batch(many) == [db.search_vector(v) for v in many]
    result, logged = q._logged(db.search_batch, queries + [queries[0]], top_k=20000)
    assert len(result) == 4 and logged == [CLAMP_WARNING] * 4  # the cap applies per query
    # Every vector is read before any search: the zero vector first in the list is never searched.
    with pytest.raises(TypeError) as e:
        db.search_batch([[0.0, 0.0, 0.0], "not a vector"])
    assert str(e.value).startswith("Expected a list of floats")
    for vectors in ("abc", None):
        with pytest.raises(TypeError) as e:
            db.search_batch(vectors)
        assert notes(e.value) == ["while processing 'vectors'"]
    # The earliest failing query's error is raised, whatever finishes first.
    for _ in range(50):
        with pytest.raises(q.ValidationError) as e:
            db.search_batch([queries[0]] * 2 + [[0.0, 0.0, 0.0]] + [queries[1]] * 5 + [[1.0, 2.0]])
        assert "zero-norm" in str(e.value)
        with pytest.raises(q.ValidationError) as e:
            db.search_batch([queries[0]] * 8 + [[1.0, 2.0], [0.0, 0.0, 0.0]])
        assert "zero-norm" not in str(e.value)


# --- similar_to_key and search_multi -------------------------------------------------------------------


def test_similar_to_key(db):
    db.put("other/ns", "a", "same key elsewhere", vector=[1.0, 0.0, 0.0])
    db.put(NS, "a2", "a twin of a", vector=[1.0, 0.0, 0.0])
    hits = db.similar_to_key(NS, "a", top_k=10)
    # Never the source, never another namespace; scored 1 - the distance search_vector gives.
    assert keys(hits) == ["a2", "c", "b"] and all(h.namespace == NS for h in hits)
    distances = dict(db.search_vector([1.0, 0.0, 0.0], top_k=10))
    for h in hits:
        assert h.score == pytest.approx(1.0 - distances[h.node_id], abs=1e-6)
    assert hits[0].score == pytest.approx(1.0)
    # Only top_k + 1 neighbours of the whole index are looked at: with three at distance 0 (a, a2
    # and the other namespace's a), the one hit may be a2 or none at all.
    assert keys(db.similar_to_key(NS, "a", 1)) in (["a2"], [])
    assert keys(db.memory.similar_to_key(namespace=NS, key="b", top_k=1)) == ["c"]
    assert db.similar_to_key(NS, "a", 0) == []
    with pytest.raises(q.NotFoundError):
        db.similar_to_key(NS, "missing")
    with pytest.raises(q.NoVectorError):
        db.similar_to_key(NS, "t")
    with pytest.raises(q.ValidationError):
        db.similar_to_key("bad namespace!", "a")


def test_search_multi(db):
    db.put("second", "a", "the same vector in another namespace", vector=[1.0, 0.0, 0.0])
    db.put("second", "z", "far away", vector=[0.0, 0.0, 1.0])
    # Equal best scores: the first namespace's hit comes first, in the order the list names them.
    assert [(h.namespace, h.key) for h in db.search_multi([NS, "second"], [1.0, 0.0, 0.0], top_k=2)] == \
        [(NS, "a"), ("second", "a")]
    assert [(h.namespace, h.key) for h in db.search_multi(["second", NS], [1.0, 0.0, 0.0], top_k=2)] == \
        [("second", "a"), (NS, "a")]
    # At most top_k in all; an invalid namespace contributes nothing and raises nothing.
    hits = db.search_multi([NS, "not valid!", "second"], [1.0, 0.0, 0.0], top_k=4)
    assert len(hits) == 4 and [h.key for h in hits][:2] == ["a", "a"]
    assert keys(db.search_multi([NS], [1.0, 0.0, 0.0], filters={"kind": "pair"})) == ["c"]
    assert keys(db.memory.search_multi(namespaces=("second",), query_vector=[], text_query="far")) == ["z"]
    with pytest.raises(ValueError) as e:
        db.search_multi([], [1.0, 0.0, 0.0])
    assert str(e.value) == "search_multi: namespaces must be a non-empty list"
    for namespaces, param in (("docs", "namespaces"), ([NS, 7], "namespaces"), (None, "namespaces")):
        with pytest.raises(TypeError) as e:
            db.search_multi(namespaces, [1.0, 0.0, 0.0])
        assert notes(e.value) == [f"while processing '{param}'"]
    with pytest.raises(ValueError) as e:
        db.search_multi([NS], [1.0, 0.0, 0.0], distance_metric="Cosine")
    assert str(e.value).startswith('Unknown distance_metric "Cosine"')
    db.close()
    with pytest.raises(RuntimeError) as e:
        db.search_multi([], [1.0, 0.0, 0.0], distance_metric="Cosine")
    assert str(e.value) == CLOSING


# --- explain_memory_search ----------------------------------------------------------------------------


def test_explain_memory_search(db):
    assert db.explain_memory_search(NS, [1.0, 0.0, 0.0], top_k=0) == {"route": "empty", "hits": [],
                                                                     "fusion_report": None}
    e = db.explain_memory_search(NS, [1.0, 0.0, 0.0], text_query="fox", top_k=5)
    assert list(e) == ["route", "hits", "fusion_report"] and e["route"] == "hybrid"
    assert e["fusion_report"]["rrf_k"] == 60
    by_identity = {h["identity"]: h for h in e["hits"]}
    assert set(by_identity) <= {f"{NS}\x00{k}" for k in ("a", "b", "c", "t")}
    assert f"{NS}\x00a" in by_identity
    text_only = by_identity[f"{NS}\x00t"]  # no vector: only the text leg found it
    assert type(text_only["rrf_text_rank"]) is int and text_only["rrf_vector_rank"] is None
    assert text_only["matched_tokens"] == ["fox"] and text_only["snippet"] == "a fox without a vector"
    assert [t["token"] for t in text_only["bm25_terms"]] == ["fox"]
    assert db.explain_memory_search(NS, [1.0, 0.0, 0.0])["route"] == "vector-only"
    assert db.explain_memory_search(NS, [], text_query="fox")["route"] == "text-only"
    assert db.memory.explain_memory_search(NS, [], text_query="fox", filters={"kind": "text"})["hits"][0][
        "identity"] == f"{NS}\x00t"
    result, logged = q._logged(db.explain_memory_search, NS, [1.0, 0.0, 0.0], top_k=20000)
    assert len(result["hits"]) == 3 and logged == [CLAMP_WARNING]
    # Every conversion comes before the gate: on a closing client a bad argument is still reported.
    db.close()
    for kwargs, exc_type in (({"distance_metric": "Cosine"}, ValueError), ({"query_vector": None}, TypeError),
                             ({"query_sparse": {"x": 1.0}}, ValueError)):
        with pytest.raises(exc_type):
            db.explain_memory_search(**{"namespace": NS, "query_vector": [1.0, 0.0, 0.0], **kwargs})
    with pytest.raises(RuntimeError) as e:
        db.explain_memory_search(NS, [1.0, 0.0, 0.0])
    assert str(e.value) == CLOSING


# --- generate_snippet --------------------------------------------------------------------------------


def test_generate_snippet(db):
    payload = "The fox & the <dog>: a fox again"
    assert db.generate_snippet(payload, "fox") == payload
    assert db.generate_snippet(payload, "fox", True) == \
        "The <strong>fox</strong> &amp; the &lt;dog&gt;: a <strong>fox</strong> again"
    assert db.memory.generate_snippet(payload=payload, text_query="FOX", with_highlighting=True).count("<strong>") == 2
    # A query without words has no terms. Punctuation is a word of the literal query plan.
    for query in ("", "   ", "\t\n"):
        assert db.generate_snippet(payload, query) is None, query
    assert db.generate_snippet(payload, ":", True) == "The fox &amp; the &lt;dog&gt;<strong>:</strong> a fox again"
    long_payload = "word " * 40 + "needle " + "word " * 40
    snippet = db.generate_snippet(long_payload, "needle", True)
    assert "<strong>needle</strong>" in snippet and len(snippet) < len(long_payload)
    with pytest.raises(TypeError) as e:
        db.generate_snippet(payload, "fox", 1)
    assert notes(e.value) == ["while processing 'with_highlighting'"]


# --- signatures --------------------------------------------------------------------------------------


def test_signatures_and_docstrings():
    import inspect

    methods = {
        q.Client.search: ("(namespace, query_vector, filters=None, text_query=None, top_k=10, distance_metric=None, "
                          "method=None, explain=False, exclude_superseded=False, query_sparse=None, "
                          "min_confidence=None, as_of_ms=None, valid_window=None, include_quarantined=False)",
                          "Search namespace-scoped persistent memory records by vector + filters."),
        q.Client.search_batch_requests: ("(requests, top_k=10)",
                                         "Hybrid memory search for a batch of full search requests."),
        q.Client.generate_snippet: ("(payload, text_query, with_highlighting=False)",
                                    "Generate a text snippet from a payload, highlighting matched query terms."),
        q.Client.search_multi: ("(namespaces, query_vector, filters=None, text_query=None, top_k=10, "
                                "distance_metric=None, explain=False, exclude_superseded=False, query_sparse=None, "
                                "min_confidence=None, as_of_ms=None, valid_window=None, include_quarantined=False)",
                                "Hybrid memory search across multiple namespaces in a single call."),
        q.Client.search_vector: ("(vector, top_k=10)", "K-NN vector search. Returns a list of (node_id, distance) "
                                 "tuples."),
        q.Client.search_batch: ("(vectors, top_k=10)", "K-NN vector search for a batch of vectors."),
        q.Client.similar_to_key: ("(namespace, key, top_k=10)",
                                  "Search namespace-scoped memory records by vector similarity from an\n"
                                  "existing key, without supplying a query vector."),
        q.Client.explain_memory_search: (
            "(namespace, query_vector, filters=None, text_query=None, top_k=10, distance_metric=None, "
            "query_sparse=None)",
            "Explain how a memory search arrives at its results \u2014 returns a detailed\n"
            "breakdown of the search route, fusion, and per-hit explanation."),
    }
    for fn, (params, opening) in methods.items():
        expected = "($self, " + params[1:]
        assert fn.__text_signature__ == expected, fn
        assert str(inspect.signature(fn)) == expected.replace("$self", "self, /"), fn
        assert fn.__doc__.startswith(opening), fn
    order = ["count", "similar_to_key", "search", "search_multi", "operational_metrics", "search_vector",
             "search_batch", "search_batch_requests", "flush", "list_namespaces", "generate_snippet",
             "explain_memory_search"]
    assert [m for m in vars(q.Client) if m in order] == order


# --- searches racing writers and a close ---------------------------------------------------------------


def race_payload(key):
    return f"doc {key} fox"


def check_hits(hits, keys_known):
    assert type(hits) is list
    for h in hits:
        assert type(h) is q.SearchHit and h.namespace == NS and h.key in keys_known
        # The filter of every search in the race: no other tenant's record may come back.
        assert h.metadata == {"tenant": "t1"} and h.payload == race_payload(h.key)
        assert h.id == h.node_id and len(h.vector) == 4


def test_searches_race_writers_and_close(tmp_path):
    import random
    import threading

    db = q.connect(str(tmp_path / "db"))  # the persistent store, as applications use it
    keys_known = [f"k{i}" for i in range(40)]

    def tenant(key):
        return "t1" if int(key[1:]) % 2 else "t2"

    def vector(key):
        i = int(key[1:])
        return [1.0, i / 40.0, (i % 7) / 7.0, 0.5]

    for key in keys_known:
        db.put(NS, key, race_payload(key), metadata={"tenant": tenant(key)}, vector=vector(key))

    request = {"namespace": NS, "query_vector": [1.0, 0.5, 0.5, 0.5], "filters": {"tenant": "t1"},
               "text_query": "fox", "top_k": 5}
    calls = {
        "search": lambda: check_hits(db.search(**request), keys_known),
        "batch_requests": lambda: [check_hits(hits, keys_known)
                                   for hits in checked_len(db.search_batch_requests([request] * 7), 7)],
        "batch": lambda: [check_pairs(pairs) for pairs in checked_len(db.search_batch([[1.0, 0.5, 0.5, 0.5]] * 7), 7)],
    }
    min_calls = 15
    done = {name: 0 for name in calls}
    cond = threading.Condition()
    failures = []

    def check_pairs(pairs):
        assert type(pairs) is list and len(pairs) <= 10
        distances = [d for _, d in pairs]
        assert distances == sorted(distances) and all(type(i) is int and i > 0 for i, _ in pairs)

    def checked_len(lists, n):
        assert len(lists) == n
        return lists

    def until_closing(step):
        try:
            while True:
                step()
        except RuntimeError as e:
            if type(e) is not RuntimeError or str(e) != CLOSING:
                failures.append(e)
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            with cond:
                cond.notify_all()

    def searcher(name):
        def step():
            calls[name]()
            with cond:
                done[name] += 1
                cond.notify_all()
        until_closing(step)

    def writer(seed):
        rng = random.Random(seed)

        def step():
            key = rng.choice(keys_known)
            if rng.random() < 0.3:
                db.memory.delete(NS, key)
            else:
                db.put(NS, key, race_payload(key), metadata={"tenant": tenant(key)}, vector=vector(key))
        until_closing(step)

    threads = [threading.Thread(target=searcher, args=(name,)) for name in calls for _ in range(2)]
    threads += [threading.Thread(target=writer, args=(seed,)) for seed in range(2)]
    for t in threads:
        t.start()
    with cond:
        cond.wait_for(lambda: failures or all(n >= min_calls for n in done.values()))
    db.close()
    for t in threads:
        t.join()
    assert failures == []
    assert all(n >= min_calls for n in done.values())
