import os
import subprocess
import sys

import pytest

import quelmdb_py


def _version_with(env_value):
    env = dict(os.environ)
    env.pop("QUELMDB_REPORTED_VERSION", None)
    if env_value is not None:
        env["QUELMDB_REPORTED_VERSION"] = env_value
    out = subprocess.run(
        [sys.executable, "-c", "import quelmdb_py; print(quelmdb_py.__version__)"],
        env=env, check=True, capture_output=True, text=True,
    )
    return out.stdout.strip("\n")


def test_version_rule():
    cases = [(None, "0.8.0"), ("  1.2.3\n", "1.2.3"), ("   ", "0.8.0"), ("", "0.8.0"), ("2.0", "2.0")]
    for value, expected in cases:
        assert _version_with(value) == expected, value


def test_version_invalid_utf8_falls_back():
    env = {k: v for k, v in os.environ.items() if k != "QUELMDB_REPORTED_VERSION"}
    envb = {k.encode(): v.encode() for k, v in env.items()}
    envb[b"QUELMDB_REPORTED_VERSION"] = b"\xff\xfe"
    out = subprocess.run(
        [sys.executable, "-c", "import quelmdb_py; print(quelmdb_py.__version__)"],
        env=envb, check=True, capture_output=True,
    )
    assert out.stdout.strip() == b"0.8.0"


EXCEPTIONS = ["Error", "NotFoundError", "ValidationError", "CorruptError", "StorageError", "ConflictError",
              "UnsupportedError", "ResourceLimitError", "BusyError", "NoVectorError", "TimeoutError"]


ALL = ["Client", "Vector", "VectorIter", "SearchHit", "Record", "ListResult", "connect"] + EXCEPTIONS + ["__version__"]


def test_module_surface():
    assert quelmdb_py.__name__ == "quelmdb_py"
    assert quelmdb_py.__doc__ == "The Python module for QuelmDB.\nUsage: `import quelmdb_py`"
    assert quelmdb_py.__all__ == ALL
    for name in quelmdb_py.__all__:
        assert hasattr(quelmdb_py, name), name
    for hidden in ("MemoryClient", "GraphClient", "SystemClient", "WikiClient", "ListResultIter"):
        assert not hasattr(quelmdb_py, hidden), hidden
    assert quelmdb_py.TimeoutError is not TimeoutError
    assert issubclass(quelmdb_py.TimeoutError, quelmdb_py.Error) and issubclass(quelmdb_py.Error, RuntimeError)
    # The test hooks are private.
    assert all(hasattr(quelmdb_py, h) for h in ("_convert", "_raise_error", "_Probe", "_result_sample"))
    assert quelmdb_py.connect.__module__ == "quelmdb_py"
    assert quelmdb_py.connect.__text_signature__ == "(path, memory_limit=None, read_only=False, backend=None)"


def _class_objects(tmp_path):
    """Every class of the module, the unexported ones reached the way users reach them."""
    db = quelmdb_py.connect(str(tmp_path / "db"), backend="memory")
    page = quelmdb_py._result_sample("list")
    classes = [quelmdb_py.Client, type(db.memory), type(db.graph), type(db.system), type(db.wiki),
               quelmdb_py.SearchHit, quelmdb_py.Record, quelmdb_py.ListResult, type(iter(page)),
               quelmdb_py.Vector, quelmdb_py.VectorIter]
    instances = [db, db.memory, db.graph, db.system, db.wiki, quelmdb_py._result_sample("hits")[0],
                 page[0], page, iter(page), quelmdb_py.Vector([1.0]), iter(quelmdb_py.Vector([1.0]))]
    return db, classes, instances


CLASS_DOCS = {
    "Client": "Client(db_path, memory_limit_bytes=None, read_only=False, backend=None)\n--\n\n"
              "Python-accessible embedded QuelmDB engine.",
    "MemoryClient": "Grouped memory-record operations (``db.memory.*``): namespace+key records,\n"
                    "hybrid and pure-ANN search, supersede, snippets, TTL housekeeping.",
    "GraphClient": "Grouped graph operations (``db.graph.*``): node/edge CRUD and traversals.",
    "SystemClient": "Catch-all system operations (``db.system.*``): lifecycle, capabilities,\n"
                    "hardware profile, metrics, IQL query engine, index maintenance, import/export.",
    "WikiClient": "Wiki summary-archive recovery (``db.wiki.*``).",
    "SearchHit": "A Python-accessible search hit returned by `search`.\n\n"
                 "Wraps a `MemoryRecord` plus the relevance score as typed getters,\n"
                 "avoiding per-hit PyDict allocation in the hot path.",
    "Record": "A Python-accessible memory record with typed getter properties.\n\n"
              "Wraps a `MemoryRecord` and exposes fields as individual properties\n"
              "instead of allocating a PyDict per record.",
    "ListResult": "A Python-accessible list result page.\n\nWraps a page of memory records with pagination info.",
    "ListResultIter": "Iterator for `QuelmListResult`.",
    "Vector": "Vector(data)\n--\n\nA vector wrapper that exposes f32 data to NumPy via `__array_interface__`",
    "VectorIter": "Iterator for ``Vector``",
}


def test_class_objects(tmp_path):
    import gc
    import weakref

    db, classes, instances = _class_objects(tmp_path)
    try:
        assert sorted(c.__name__ for c in classes) == sorted(CLASS_DOCS)
        for cls, obj in zip(classes, instances):
            assert type(obj) is cls
            assert cls.__module__ == "quelmdb_py" and cls.__bases__ == (object,), cls
            assert cls.__doc__.startswith(CLASS_DOCS[cls.__name__]), cls
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})
            assert not hasattr(obj, "__dict__"), cls
            with pytest.raises(AttributeError):
                obj.extra = 1
            with pytest.raises(TypeError):
                weakref.ref(obj)
            assert gc.is_tracked(obj), cls
            if cls.__name__ not in ("Client", "Vector"):
                with pytest.raises(TypeError):
                    cls()
        if sys.version_info >= (3, 10):  # 3.9 drops the signature line from a heap type's own doc
            assert quelmdb_py.Vector.__text_signature__ == "(data)"
            assert quelmdb_py.Client.__text_signature__ == \
                "(db_path, memory_limit_bytes=None, read_only=False, backend=None)"
    finally:
        db.close()


def _members(cls):
    return [name for name, value in vars(cls).items()
            if not name.startswith("__") or name in ("__enter__", "__exit__", "__array_interface__")]


RECORD_FIELDS = ["namespace", "key", "payload", "metadata", "vector", "created_at_ms", "updated_at_ms", "version",
                 "node_id", "expires_at_ms", "superseded_by", "superseded_at_ms", "confidence_class", "confidence",
                 "last_validated_at_ms", "derived_from", "valid_at_ms", "invalid_at_ms", "quarantined_at_ms",
                 "quarantine_reason", "quarantined_by", "quarantine_review_due_ms"]
MEMORY_FORWARDERS = ["put", "put_batch", "put_batch_raw", "delete_by_filter", "count", "similar_to_key", "search",
                     "search_multi", "search_vector", "search_batch", "search_batch_requests",
                     "explain_memory_search", "supersede", "generate_snippet", "purge_expired", "list_namespaces"]
GRAPH_FORWARDERS = ["insert_node", "get_node", "delete_node", "add_edge", "graph_bfs", "graph_bfs_filtered",
                    "graph_dfs", "graph_topological_sort", "graph_is_dag", "graph_page_rank",
                    "graph_degree_centrality"]
SYSTEM_FORWARDERS = ["capabilities", "hardware_profile", "operational_metrics", "deferred_links_waiting", "query",
                     "query_structured", "flush", "compact_wal", "compact_layout", "rebuild_index", "reindex_hnsw_from_text", "repair_text_index",
                     "audit_text_index", "export_namespace", "export_all", "import_file", "bulk_import",
                     "bulk_import_bytes", "close"]


def test_member_tables_in_their_order(tmp_path):
    db = quelmdb_py.connect(str(tmp_path / "db"), backend="memory")
    try:
        assert _members(quelmdb_py.Record) == RECORD_FIELDS
        assert _members(quelmdb_py.SearchHit) == RECORD_FIELDS[:5] + ["score", "id"] + RECORD_FIELDS[5:] + [
            "__array_interface__"]
        assert _members(quelmdb_py.ListResult) == ["records", "total_count", "next_cursor"]
        # The sub-clients' own get, delete and list, and the Client methods of the other families,
        # join these tables at their places.
        assert _members(type(db.memory)) == MEMORY_FORWARDERS + ["get", "list", "delete"]
        assert _members(type(db.graph)) == GRAPH_FORWARDERS
        assert _members(type(db.system)) == SYSTEM_FORWARDERS
        assert _members(type(db.wiki)) == ["recover_archived_nodes"]
        client = _members(quelmdb_py.Client)
        built = ["insert_node", "put_batch", "put_batch_raw", "put", "delete_by_filter", "count",
                 "operational_metrics", "deferred_links_waiting", "get_node", "delete_node", "query", "query_structured", "flush",
                 "purge_expired", "supersede", "capabilities", "hardware_profile", "add_edge", "close", "__enter__",
                 "__exit__", "graph_bfs", "graph_bfs_filtered", "graph_dfs", "graph_topological_sort", "graph_is_dag",
                 "graph_page_rank", "graph_degree_centrality", "list_namespaces", "memory", "graph", "system",
                 "wiki"]
        assert [m for m in client if m in built] == built
    finally:
        db.close()


def test_every_docstring_starts_with_its_text_signature(tmp_path):
    import inspect

    db = quelmdb_py.connect(str(tmp_path / "db"), backend="memory")
    try:
        signatures = {
            quelmdb_py.connect: "(path, memory_limit=None, read_only=False, backend=None)",
            quelmdb_py.Client.close: "($self)",
            quelmdb_py.Client.flush: "($self)",
            quelmdb_py.Client.capabilities: "($self)",
            quelmdb_py.Client.operational_metrics: "($self)",
            quelmdb_py.Client.deferred_links_waiting: "($self)",
            quelmdb_py.Client.hardware_profile: "($self)",
            quelmdb_py.Client.__enter__: "($self)",
            quelmdb_py.Client.__exit__: "($self, _exc_type, _exc_val, _exc_tb)",
        }
        memory = type(db.memory)
        records = {
            quelmdb_py.Client.put: ("(namespace, key, payload, metadata=None, vector=None, ttl_ms=None, "
                                    "sparse_vector=None)", "Put or update a namespace-scoped persistent memory record."),
            quelmdb_py.Client.supersede: ("(namespace, old_key, new_key)",
                                          "Mark an existing record as superseded by another existing record"),
            quelmdb_py.Client.put_batch: ("(records)",
                                          "Insert or update multiple namespace-scoped records from a list of dicts."),
            quelmdb_py.Client.put_batch_raw: (
                "(vectors, keys, payloads=None, metadatas=None, namespaces=None, ttls=None)",
                "Insert or update multiple namespace-scoped records using a 2D NumPy array"),
            quelmdb_py.Client.count: ("(namespace, filters=None)",
                                      "Count memory records in a namespace, optionally filtered by metadata."),
            quelmdb_py.Client.delete_by_filter: (
                "(namespace, filters)", "Delete all memory records in a namespace matching a metadata filter."),
            quelmdb_py.Client.purge_expired: ("()", "Scan all memory records and physically delete expired ones."),
            quelmdb_py.Client.list_namespaces: ("()", "List all namespaces currently registered in the database."),
            memory.get: ("(namespace, key)", "Get a namespace-scoped persistent memory record."),
            memory.list: ("(namespace, filters=None, limit=100, cursor=None, exclude_superseded=False, as_of_ms=None, "
                          "valid_window=None, include_quarantined=False, min_confidence=None)",
                          "List namespace-scoped persistent memory records."),
            memory.delete: ("(namespace, key)", "Delete a namespace-scoped persistent memory record."),
        }
        for fn, (params, opening) in records.items():
            signatures[fn] = "($self)" if params == "()" else "($self, " + params[1:]
            assert fn.__doc__.startswith(opening), fn
        for cls in (memory, type(db.graph), type(db.system), type(db.wiki)):
            for name in _members(cls):
                fn = getattr(cls, name)
                if fn in records:
                    continue
                signatures[fn] = "($self, *args, **kwargs)"
                assert fn.__doc__ == f"Delegates to ``Client.{name}`` \u2014 same signature, same result."
        for fn, expected in signatures.items():
            assert fn.__text_signature__ == expected, fn
            # "$self" is the bound receiver: positional only.
            assert str(inspect.signature(fn)) == expected.replace("$self", "self, /").replace("/, *", "/, *"), fn
        assert quelmdb_py.Client.flush.__doc__.startswith("Flush WAL and HNSW index to disk for durability.")
        assert quelmdb_py.Client.capabilities.__doc__.startswith(
            "Introspect the stable runtime capabilities exposed by the SDK boundary.")
        assert quelmdb_py.Client.operational_metrics.__doc__.startswith(
            "Return operational metrics for startup, replay, rebuild, export, and import.")
        assert quelmdb_py.Client.hardware_profile.__doc__.startswith("Return capabilities and system memory telemetry.")
        assert quelmdb_py.Client.close.__doc__.startswith("Flush and close the embedded engine handle.")
        assert quelmdb_py.Client.memory.__doc__ is None
        assert quelmdb_py.Client.graph.__doc__ == \
            "Grouped graph operations (``db.graph.*``) \u2014 node/edge CRUD + traversals."
        assert quelmdb_py.Client.system.__doc__ == ("Catch-all system operations (``db.system.*``): lifecycle, metrics,"
                                                    "\nIQL, index maintenance, import/export.")
        assert quelmdb_py.Client.wiki.__doc__ == "Wiki summary-archive recovery (``db.wiki.*``)."
    finally:
        db.close()


STUBS = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python", "quelmdb_py-stubs", "__init__.pyi")


def test_sub_client_stubs_match_the_module(tmp_path):
    # The sub-client classes are no module attributes, so the stub checker never compares them
    # with the module: here each stub class lists the class's members in order, its forwarders
    # are the declarations `Client` has (which the checker holds to the module), and an own
    # method has the module's parameters and defaults.
    import ast
    import inspect

    with open(STUBS, encoding="utf-8") as f:
        classes = {node.name: node for node in ast.parse(f.read()).body if isinstance(node, ast.ClassDef)}

    def methods(name):
        return {fn.name: fn for fn in classes[name].body if isinstance(fn, ast.FunctionDef)}

    def bases(name):
        return [base.id for base in classes[name].bases]

    client = methods("Client")
    db = quelmdb_py.connect(str(tmp_path / "db"), backend="memory")
    try:
        for attribute, forwarders in (("memory", MEMORY_FORWARDERS), ("graph", GRAPH_FORWARDERS),
                                      ("system", SYSTEM_FORWARDERS), ("wiki", ["recover_archived_nodes"])):
            cls = type(getattr(db, attribute))
            stub = "_" + cls.__name__
            assert ast.dump(client[attribute].returns) == ast.dump(ast.Name(id=stub, ctx=ast.Load())), attribute
            [shared] = bases(stub)
            assert shared in bases("Client"), attribute
            assert list(methods(shared)) == forwarders, attribute
            own = methods(stub)
            assert forwarders + list(own) == _members(cls), attribute
            for name, fn in own.items():
                params = list(inspect.signature(getattr(cls, name)).parameters.values())[1:]
                assert [a.arg for a in fn.args.args[1:]] == [p.name for p in params], name
                defaults = [ast.literal_eval(d) for d in fn.args.defaults]
                assert defaults == [p.default for p in params if p.default is not inspect.Parameter.empty], name
    finally:
        db.close()


def test_only_init_symbol_exported():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", quelmdb_py.__file__],
                         check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.split() and line.split()[-2] in "TDBRW"]
    assert names == ["PyInit_quelmdb_py"]
