"""The maintenance methods (compact_wal, compact_layout, rebuild_index, reindex_hnsw_from_text,
recover_archived_nodes) and the text-index audit and repair."""
import pytest

import quelmdb_py as q

NS = "agent/main"
REBUILD_KEYS = ["scanned_nodes", "indexed_vectors", "skipped_tombstones", "duration_ms", "derived_rebuild_ms",
                "index_path", "success"]
AUDIT_KEYS = ["schema_version", "tokenizer", "tokenizer_version", "key_format", "namespace_filter",
              "namespaces_audited", "records_scanned", "expected_entries", "actual_entries", "missing_entries",
              "unexpected_entries", "value_mismatches", "unreadable_entries", "mismatches", "deep_audit",
              "position_errors", "tf_errors", "df_errors", "doc_len_errors", "logical_corruptions", "state_valid",
              "state_status", "duration_ms", "passed", "status"]
DEEP_ONLY = ["value_mismatches", "unreadable_entries", "position_errors", "tf_errors", "df_errors", "doc_len_errors",
             "logical_corruptions"]
REPAIR_KEYS = ["record_count", "posting_entries", "doc_stats_entries", "term_stats_entries",
               "namespace_stats_entries", "duration_ms", "success"]
U128_MAX = 2 ** 128 - 1


@pytest.fixture
def db(tmp_path):
    client = q.connect(str(tmp_path / "db"))
    yield client
    client.close()


def put_three(db):
    db.put(NS, "a", "the quick brown fox", vector=[1.0, 0.0, 0.0])
    db.put(NS, "b", "jumps over the lazy dog", vector=[0.0, 1.0, 0.0])
    db.put("other/ns", "c", "brown dog", vector=[0.0, 0.0, 1.0])


# --- compaction and rebuilds ----------------------------------------------------------------------


def test_compactions_and_rebuilds(db):
    put_three(db)
    assert db.compact_wal() is None and db.system.compact_wal() is None
    assert type(db.compact_layout()) is int
    report = db.rebuild_index()
    assert list(report) == REBUILD_KEYS
    assert (report["scanned_nodes"], report["indexed_vectors"], report["skipped_tombstones"]) == (3, 3, 0)
    assert report["success"] is True and isinstance(report["index_path"], str)
    assert all(type(report[k]) is int for k in REBUILD_KEYS[:5])
    # Every record is still read and found after the maintenance.
    assert db.memory.get(NS, "a").payload == "the quick brown fox"
    assert [h.key for h in db.memory.list(NS).records] == ["a", "b"]


@pytest.mark.parametrize("kwargs", [{}, {"page_size": 0}, {"page_size": 1}, {"page_size": 5000},
                                    {"page_size": 2 ** 64 - 1}])
def test_reindex_hnsw_from_text_page_sizes(db, kwargs):
    put_three(db)
    report = db.reindex_hnsw_from_text(NS, **kwargs)
    assert list(report) == REBUILD_KEYS and report["success"] is True
    # The rebuild covers the whole vector index, every namespace.
    assert report["indexed_vectors"] == 3


@pytest.mark.parametrize("value, exc", [(None, TypeError), (-1, OverflowError), (2 ** 64, OverflowError),
                                        ("10", TypeError), (1.5, TypeError)])
def test_reindex_page_size_refusals(db, value, exc):
    with pytest.raises(exc) as info:
        db.reindex_hnsw_from_text(NS, page_size=value)
    assert info.value.__notes__ == ["while processing 'page_size'"]


def test_reindex_refuses_an_invalid_namespace(db):
    with pytest.raises(q.ValidationError, match="namespace"):
        db.reindex_hnsw_from_text("has space")


def test_read_only_refusals(tmp_path):
    path = str(tmp_path / "db")
    with q.connect(path) as db:
        put_three(db)
    with q.connect(path, read_only=True) as ro:
        message = "Validation error on read_only: this operation is not available when QuelmDB is opened read-only"
        for call in (ro.compact_wal, ro.compact_layout, ro.rebuild_index, lambda: ro.reindex_hnsw_from_text(NS)):
            with pytest.raises(q.ValidationError) as info:
                call()
            assert str(info.value) == message
        with pytest.raises(q.ValidationError) as info:
            ro.repair_text_index()
        assert str(info.value) == (
            "Validation error on read_only: repair_text_index is not available when QuelmDB is opened read-only")
        with pytest.raises(q.ValidationError, match="read_only"):
            ro.recover_archived_nodes("12345")
        # The audits only read.
        assert ro.audit_text_index()["passed"] is True
        assert ro.audit_text_index(deep=True)["passed"] is True


# --- recover_archived_nodes -------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["12345", "+7", "0", "007", str(U128_MAX), "+" + str(U128_MAX)])
def test_recover_archived_nodes_accepts_decimal_ids(db, text):
    assert db.recover_archived_nodes(text) == []
    assert db.wiki.recover_archived_nodes(summary_id=text) == []


INVALID_IDS = ["", "+", "-7", " 7", "7 ", "0x10", "1_000", "++7", "\uff17", str(U128_MAX + 1), "9" * 40]


def expect_invalid_id(call, text):
    with pytest.raises(q.ValidationError) as info:
        call(text)
    assert str(info.value) == f"Invalid input: Invalid summary_id: {text}"
    assert (info.value.code, info.value.retriable) == ("QUELMDB_VALIDATION_ERROR", False)


@pytest.mark.parametrize("text", INVALID_IDS)
def test_recover_archived_nodes_refuses_other_texts(db, text):
    expect_invalid_id(db.recover_archived_nodes, text)


def test_recover_archived_nodes_reads_its_id_before_the_gate(tmp_path):
    db = q.connect(str(tmp_path / "db"))
    db.close()
    for text in INVALID_IDS:
        expect_invalid_id(db.recover_archived_nodes, text)
    with pytest.raises(RuntimeError, match="^database is closing$"):
        db.recover_archived_nodes("7")
    # The others check the gate first.
    for call in (db.compact_wal, db.compact_layout, db.rebuild_index, db.repair_text_index,
                 lambda: db.reindex_hnsw_from_text("has space"), lambda: db.audit_text_index("has space"),
                 lambda: db.export_namespace("x", "has space"), lambda: db.bulk_import_bytes(b"")):
        with pytest.raises(RuntimeError, match="^database is closing$"):
            call()
    with pytest.raises(TypeError):  # a wrong type is reported before the gate
        db.recover_archived_nodes(7)


# --- the text-index audit and repair -------------------------------------------------------------


def test_audit_of_a_consistent_database(db):
    put_three(db)
    report = db.audit_text_index()
    assert list(report) == AUDIT_KEYS
    assert (report["schema_version"], report["tokenizer"], report["tokenizer_version"]) == (
        3, "lowercase-ascii-alnum", 1)
    assert report["key_format"] == "namespace\\0token\\0key"
    assert report["namespace_filter"] is None and report["namespaces_audited"] == [NS, "other/ns"]
    assert report["records_scanned"] == 3 and report["expected_entries"] == report["actual_entries"] > 0
    assert (report["passed"], report["status"], report["mismatches"], report["deep_audit"]) == (True, "ok", 0, False)
    assert all(report[k] == 0 for k in DEEP_ONLY)
    assert (report["state_valid"], report["state_status"]) == (True, "current")

    deep = db.system.audit_text_index(namespace=NS, deep=True)
    assert list(deep) == AUDIT_KEYS
    assert (deep["deep_audit"], deep["namespace_filter"], deep["namespaces_audited"]) == (True, NS, [NS])
    assert (deep["passed"], deep["status"]) == (True, "ok") and deep["expected_entries"] < report["expected_entries"]


def test_audit_fails_on_a_damaged_index_and_passes_after_repair(db):
    put_three(db)
    metrics = db.operational_metrics()
    q._drop_text_posting(db, NS, "fox", "a")
    for deep in (False, True):
        report = db.audit_text_index(deep=deep)
        assert (report["passed"], report["status"]) == (False, "repair_recommended")
        assert (report["missing_entries"], report["unexpected_entries"]) == (1, 0)
        assert report["actual_entries"] == report["expected_entries"] - 1 and report["mismatches"] >= 1
    # Another namespace's audit does not see the damage.
    assert db.audit_text_index("other/ns")["passed"] is True
    after = db.operational_metrics()
    assert after["text_consistency_audits"] == metrics["text_consistency_audits"] + 3
    assert after["text_consistency_audit_failures"] == metrics["text_consistency_audit_failures"] + 2

    repair = db.repair_text_index()
    assert list(repair) == REPAIR_KEYS and repair["success"] is True
    assert (repair["record_count"], repair["namespace_stats_entries"], repair["doc_stats_entries"]) == (3, 2, 3)
    assert db.operational_metrics()["text_index_repairs"] == metrics["text_index_repairs"] + 1
    for deep in (False, True):
        assert db.audit_text_index(deep=deep)["status"] == "ok"


def test_audit_and_repair_of_an_empty_database(db):
    report = db.audit_text_index()
    assert (report["records_scanned"], report["expected_entries"], report["actual_entries"]) == (0, 0, 0)
    repair = db.repair_text_index()
    assert [repair[k] for k in REPAIR_KEYS[:5]] == [0, 0, 0, 0, 0] and repair["success"] is True
    assert db.audit_text_index()["passed"] is True


def test_audit_arguments(db):
    # An empty string filters by the empty namespace, which is not a valid one.
    for ns in ["has space", ""]:
        with pytest.raises(q.ValidationError, match="namespace"):
            db.audit_text_index(ns)
    assert db.audit_text_index(None, False)["namespace_filter"] is None
    for kwargs, param in [({"deep": 1}, "deep"), ({"deep": None}, "deep"), ({"deep": "yes"}, "deep"),
                          ({"namespace": b"agent"}, "namespace"), ({"namespace": 5}, "namespace")]:
        with pytest.raises(TypeError) as info:
            db.audit_text_index(**kwargs)
        assert info.value.__notes__ == [f"while processing '{param}'"]


def test_audit_accepts_numpy_bool(db, np):
    assert db.audit_text_index(deep=np.bool_(True))["deep_audit"] is True
