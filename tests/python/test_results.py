"""The result classes and converters, through the _result_sample hook: each sample is a fixed
engine value (a record with every field set, a bare record, a two-record page with cursor 2,
graph nodes, reports, an explanation, search hits) converted the way the methods convert
their results."""
import pytest

import quelmdb_py as q

BIG_ID = 2 ** 100 + 7

FULL_RECORD = {
    "namespace": "agent/main", "key": "task-1", "payload": "ship the release",
    "metadata": {"alpha": True, "category": "work", "zeta": -3}, "created_at_ms": 1000, "updated_at_ms": 2000,
    "version": 3, "node_id": BIG_ID, "expires_at_ms": 9000, "superseded_by": "task-2", "superseded_at_ms": 3000,
    "confidence_class": "Derived", "confidence": 0.75, "last_validated_at_ms": 2500, "derived_from": ["p1", "p2"],
    "valid_at_ms": 500, "invalid_at_ms": 8000, "quarantined_at_ms": 2600, "quarantine_reason": "explicit_write",
    "quarantined_by": "system:put", "quarantine_review_due_ms": 99000,
}
BARE_RECORD = {
    "namespace": "agent/main", "key": "k", "payload": "", "metadata": {}, "vector": None, "created_at_ms": 100,
    "updated_at_ms": 100, "version": 1, "node_id": 1, "expires_at_ms": None, "superseded_by": None,
    "superseded_at_ms": None, "confidence_class": "Asserted", "confidence": 1.0, "last_validated_at_ms": None,
    "derived_from": [], "valid_at_ms": 100, "invalid_at_ms": None, "quarantined_at_ms": None,
    "quarantine_reason": None, "quarantined_by": None, "quarantine_review_due_ms": None,
}


def vector_values(v):
    return [float(x) for x in v]


# --- Record ----------------------------------------------------------------------------------


def test_record_attributes_and_subscription():
    for record, expected in ((q._result_sample("record"), FULL_RECORD), (q._result_sample("bare_record"), BARE_RECORD)):
        for name, value in expected.items():
            got = getattr(record, name)
            assert got == value and type(got) is type(value), name
            assert record[name] == value, name
    record = q._result_sample("record")
    assert list(record.metadata) == ["alpha", "category", "zeta"]  # ascending key order
    assert record["metadata"]["category"] == record.metadata["category"] == "work"
    # Every read builds new objects.
    assert record.metadata is not record.metadata and record.derived_from is not record.derived_from
    record.metadata["alpha"] = False
    assert record.metadata["alpha"] is True


def test_record_vector(np):
    record = q._result_sample("record")
    for v in (record.vector, record["vector"]):
        assert isinstance(v, np.ndarray) and v.dtype == np.float32 and v.shape == (3,)
        assert v.tolist() == [0.5, 1.5, 2.5]
    assert record.vector is not record.vector


def test_record_vector_without_numpy(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "numpy", None)
    v = q._result_sample("record").vector
    assert type(v) is q.Vector and list(v) == [0.5, 1.5, 2.5]


def test_record_repr_and_refusals():
    assert repr(q._result_sample("record")) == "Record(namespace=agent/main, key=task-1, dim=3)"
    bare = q._result_sample("bare_record")
    assert repr(bare) == "Record(namespace=agent/main, key=k, dim=0)"
    assert bare.vector is None and bare["vector"] is None
    for name in ("Key", "keys", "", "namespace ", "sparse_vector", "key\0", "cl\u00e9"):
        with pytest.raises(KeyError) as e:
            bare[name]
        assert e.value.args == (f"Record has no field '{name}'",)
    for key in (0, None, b"key"):
        with pytest.raises(TypeError) as e:
            bare[key]
        assert e.value.__notes__ == ["while processing 'key'"]
    for op in (len, iter):
        with pytest.raises(TypeError):
            op(bare)
    with pytest.raises(AttributeError):
        bare.key = "other"
    assert q.Record.confidence_class.__doc__.startswith("The provenance class")
    assert q.Record.namespace.__doc__ is None


# --- ListResult and its iterator ----------------------------------------------------------------


def test_page_of_two_records_with_a_cursor():
    page = q._result_sample("list")
    assert len(page) == 2 and page.total_count == 2 and page["total_count"] == 2
    assert page.next_cursor == 2 and page["next_cursor"] == 2
    assert repr(page) == "ListResult(count=2, next_cursor=Some(2))"
    assert [r.key for r in page.records] == [r.key for r in page["records"]] == ["task-1", "k"]
    assert page[0].node_id == BIG_ID and page[1].key == "k" and page[True].key == "k"
    assert page[0] is not page[0]
    with pytest.raises(IndexError) as e:
        page[2]
    assert str(e.value) == "list index out of range"
    for key in (-1, 2 ** 64, 1.0, None, slice(0, 1), b"records"):
        with pytest.raises(TypeError) as e:
            page[key]
        assert str(e.value) == "ListResult indices must be integers or strings", key
    for name in ("cursor", "Records", "len"):
        with pytest.raises(KeyError) as e:
            page[name]
        assert e.value.args == (f"ListResult has no field '{name}'",)


def test_empty_last_page():
    page = q._result_sample("empty_list")
    assert len(page) == 0 and page.records == [] and page.next_cursor is None and page.total_count == 0
    assert repr(page) == "ListResult(count=0, next_cursor=None)"
    assert list(page) == []
    with pytest.raises(IndexError):
        page[0]


def test_iteration():
    page = q._result_sample("list")
    assert [r.key for r in page] == [r.key for r in page] == ["task-1", "k"]
    first, second = iter(page), iter(page)
    assert iter(first) is first
    assert next(first).key == "task-1"
    assert next(second).key == "task-1"  # a second iterator starts on its own
    assert next(first).key == "k"
    for _ in range(2):
        with pytest.raises(StopIteration) as e:
            next(first)
        assert e.value.args == ("end of iteration",)
    assert next(second).key == "k"
    assert type(first).__name__ == "ListResultIter"


# --- SearchHit -------------------------------------------------------------------------------------


def test_search_hits():
    hits = q._result_sample("hits")
    assert [type(h) for h in hits] == [q.SearchHit, q.SearchHit]
    full, bare = hits
    assert repr(full) == "SearchHit(namespace=agent/main, key=task-1, score=0.9923, dim=3)"
    assert repr(bare) == "SearchHit(namespace=agent/main, key=k, score=0.5000, dim=0)"
    assert full.score == pytest.approx(0.99234, abs=1e-7) and full.score != 0.9923
    assert full.id == full.node_id == BIG_ID
    for name, value in FULL_RECORD.items():
        assert getattr(full, name) == value, name
    for name, value in BARE_RECORD.items():
        assert getattr(bare, name) == value, name
    assert full.__array_interface__ == {"shape": (3,), "typestr": "<f4",
                                        "data": b"\x00\x00\x00?\x00\x00\xc0?\x00\x00 @", "version": 3}
    with pytest.raises(RuntimeError) as e:
        bare.__array_interface__
    assert str(e.value) == "SearchHit has no vector" and type(e.value) is RuntimeError
    with pytest.raises(TypeError):
        full["key"]
    assert q._result_sample("no_hits") == []


def test_search_hit_as_numpy_array(np):
    full = q._result_sample("hits")[0]
    array = np.asarray(full)
    assert array.dtype == np.float32 and array.tolist() == [0.5, 1.5, 2.5]


# --- dicts -------------------------------------------------------------------------------------------


def test_node_dicts():
    node = q._result_sample("node")
    assert list(node) == ["id", "confidence_score", "importance", "hits", "last_accessed", "epoch", "tier",
                          "is_alive", "vector", "vector_dims", "fields", "edges"]
    assert node == {"id": BIG_ID, "confidence_score": 0.5, "importance": 0.25, "hits": 3, "last_accessed": 1234,
                    "epoch": 4, "tier": "Hot", "is_alive": True, "vector": [1.0, 2.5], "vector_dims": 2,
                    "fields": {"a": "x", "b": 2, "list": [0.5]},
                    "edges": [(5, "cites", 0.5), (BIG_ID, "<unknown>", 1.0)]}
    assert list(node["fields"]) == ["a", "b", "list"]
    cold = q._result_sample("node_without_vector")
    assert cold["vector"] is None and cold["vector_dims"] == 64  # the stored count stays
    assert cold["tier"] == "Cold" and cold["is_alive"] is False


def test_report_dicts():
    cases = {
        "export": {"records_exported": 3, "namespaces": ["a", "b/c"], "path": "/tmp/out.jsonl", "duration_ms": 12},
        "rebuild": {"scanned_nodes": 10, "indexed_vectors": 8, "skipped_tombstones": 2, "duration_ms": 5,
                    "derived_rebuild_ms": 6, "index_path": "/db/data/vector_index.bin", "success": True},
        "bulk_import": {"total_records": 20000, "batches_committed": 2, "duration_ms": 40},
    }
    for kind, expected in cases.items():
        got = q._result_sample(kind)
        assert got == expected and list(got) == list(expected), kind


def test_explanation_dict():
    e = q._result_sample("explanation")
    assert list(e) == ["route", "hits", "fusion_report"] and e["route"] == "hybrid"
    full, bare = e["hits"]
    assert list(full) == ["identity", "score", "snippet", "matched_tokens", "matched_phrases", "bm25_terms",
                          "rrf_text_rank", "rrf_vector_rank"]
    assert full == {"identity": "agent/main\x00task-1", "score": 0.5, "snippet": "ship the release",
                    "matched_tokens": ["ship", "release"], "matched_phrases": ["the release"],
                    "bm25_terms": [{"token": "ship", "tf": 1, "df": 2, "doc_len": 3, "contribution": 0.75}],
                    "rrf_text_rank": 1, "rrf_vector_rank": 2}
    assert list(full["bm25_terms"][0]) == ["token", "tf", "df", "doc_len", "contribution"]
    assert bare["snippet"] is None and bare["rrf_text_rank"] is None and bare["bm25_terms"] == []
    assert e["fusion_report"] == {"text_candidates": 4, "vector_candidates": 5, "fused_candidates": 6, "rrf_k": 60}
    assert list(e["fusion_report"]) == ["text_candidates", "vector_candidates", "fused_candidates", "rrf_k"]
    assert q._result_sample("explanation_without_fusion") == {"route": "vector-only", "hits": [],
                                                               "fusion_report": None}


# --- the roots argument ------------------------------------------------------------------------


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_roots():
    assert q._convert("roots", []) == []
    assert q._convert("roots", [3, 3, 2 ** 128 - 1, True, Index(7)]) == [3, 3, 2 ** 128 - 1, 1, 7]
    assert q._convert("roots", (BIG_ID,)) == [BIG_ID]
    cases = [("12", TypeError), (12, TypeError), ({1, 2}, TypeError), (iter([1]), TypeError),
             ([1, "2"], TypeError), ([1.0], TypeError), ([-1], OverflowError), ([2 ** 128], OverflowError)]
    for roots, exc in cases:
        with pytest.raises(exc) as e:
            q._convert("roots", roots)
        assert e.value.__notes__ == ["while processing 'roots'"], roots
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Sequence'"):
        q._convert("roots", 12)


def test_a_class_that_cannot_be_built_raises():
    # Twice: a failed build leaves its cell empty, and the next use fails the same way.
    for _ in range(2):
        with pytest.raises(RuntimeError, match="invalid slot"):
            q._result_sample("unbuildable_class")


def test_unknown_sample_kind():
    with pytest.raises(ValueError, match="unknown sample kind 'nope'"):
        q._result_sample("nope")
