"""The stub package's result types are the module's: every dict a method returns has exactly
the keys of its TypedDict, in order, each value of the type the stub gives it, and the
properties of the result classes return what the stub says. stubtest checks names and
signatures only; a key the stub names that the dict lacks would pass it and fail at run time.

The stub is read with `ast`, not executed: its type expressions are interpreted here for the
forms it uses (names, aliases, Optional, Union, X | Y, list, tuple, dict, Mapping, Literal,
TypedDicts)."""
import ast
import datetime
import pathlib

import pytest

import quelmdb_py as q

STUB = pathlib.Path(__file__).resolve().parents[2] / "src" / "python" / "quelmdb_py-stubs" / "__init__.pyi"


class Stub:
    def __init__(self, path):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        self.aliases = {}
        self.typed_dicts = {}  # name -> (total, [(key, annotation)])
        self.classes = {}  # name -> {property: annotation}
        for node in tree.body:
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None:
                self.aliases[node.target.id] = node.value
            elif isinstance(node, ast.ClassDef):
                self._read_class(node)

    def _read_class(self, node):
        bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
        if "TypedDict" in bases or any(b in self.typed_dicts for b in bases):
            total = all(not (k.arg == "total" and k.value.value is False) for k in node.keywords)
            inherited = [f for b in bases if b in self.typed_dicts for f in self.typed_dicts[b][1]]
            fields = inherited + [(s.target.id, s.annotation) for s in node.body if isinstance(s, ast.AnnAssign)]
            self.typed_dicts[node.name] = (total, fields)
            return
        props = {}
        for s in node.body:
            if isinstance(s, ast.FunctionDef) and any(isinstance(d, ast.Name) and d.id == "property"
                                                      for d in s.decorator_list):
                props[s.name] = s.returns
        self.classes[node.name] = props

    def check(self, value, ann, where):
        """Asserts that `value` is of the stub type `ann`."""
        assert self.matches(value, ann, where), f"{where}: {value!r} is not {ast.unparse(ann)}"

    def matches(self, value, ann, where):
        if isinstance(ann, ast.Constant) and ann.value is None:
            return value is None
        if isinstance(ann, ast.BinOp) and isinstance(ann.op, ast.BitOr):
            return self.matches(value, ann.left, where) or self.matches(value, ann.right, where)
        if isinstance(ann, ast.Name):
            return self._matches_name(value, ann.id, where)
        if isinstance(ann, ast.Attribute):  # os.PathLike and the like: not a result type
            raise AssertionError(f"{where}: no check for {ast.unparse(ann)}")
        assert isinstance(ann, ast.Subscript), ast.unparse(ann)
        base = ann.value.id
        args = ann.slice.elts if isinstance(ann.slice, ast.Tuple) else [ann.slice]
        if base == "Optional":
            return value is None or self.matches(value, args[0], where)
        if base == "Union":
            return any(self.matches(value, a, where) for a in args)
        if base == "Literal":
            return any(type(value) is type(a.value) and value == a.value for a in args)
        if base == "list":
            return type(value) is list and all(self.matches(v, args[0], f"{where}[]") for v in value)
        if base == "tuple":
            return (type(value) is tuple and len(value) == len(args)
                    and all(self.matches(v, a, f"{where}[]") for v, a in zip(value, args)))
        if base in ("dict", "Mapping"):
            return type(value) is dict and all(self.matches(k, args[0], f"{where} key") and
                                               self.matches(v, args[1], f"{where}[{k!r}]")
                                               for k, v in value.items())
        raise AssertionError(f"{where}: no check for {ast.unparse(ann)}")

    def _matches_name(self, value, name, where):
        simple = {"int": int, "float": float, "str": str, "bool": bool, "bytes": bytes,
                  "datetime": datetime.datetime}
        if name in simple:
            return type(value) is simple[name]  # a bool is no int here, an int no float
        if name == "Any":
            return True
        if name in self.aliases:
            return self.matches(value, self.aliases[name], where)
        if name in self.typed_dicts:
            self.check_typed_dict(value, name, where)
            return True
        if name in ("Record", "SearchHit", "ListResult", "Vector"):
            return type(value) is getattr(q, name)
        raise AssertionError(f"{where}: no check for {name}")

    def check_typed_dict(self, value, name, where=None):
        where = where or name
        total, fields = self.typed_dicts[name]
        assert type(value) is dict, f"{where}: {value!r} is not a dict"
        names = [k for k, _ in fields]
        if total:
            assert list(value) == names, f"{where}: keys {list(value)} are not {name}'s {names}"
        else:
            assert set(value) <= set(names), f"{where}: keys {sorted(set(value) - set(names))} are not {name}'s"
        for key, ann in fields:
            if key in value:
                self.check(value[key], ann, f"{where}[{key!r}]")


@pytest.fixture(scope="module")
def stub():
    return Stub(STUB)


@pytest.fixture
def db(tmp_path):
    with q.connect(str(tmp_path / "db")) as db:
        db.put("ns", "a", "hello world", metadata={"n": 1, "when": datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc),
                                                   "tags": ["x"], "none": None, "f": 0.5, "ok": True},
               vector=[1.0, 0.0], sparse_vector={3: 1.0})
        db.put("ns", "b", "hello there", vector=[0.0, 1.0])
        db.supersede("ns", "a", "b")
        db.query('INSERT NODE#7 TYPE person { name: "Ada" } VECTOR [0.5, 0.5]')
        db.add_edge(7, db.memory.get("ns", "b").node_id, "knows")
        yield db


def bulk(records_json):
    body = records_json.encode()
    return b"QDBJSON\n\x01" + records_json.count('"key"').to_bytes(8, "little") + body


def test_every_result_dict_has_its_typed_dicts_keys_and_types(stub, db, tmp_path):
    (tmp_path / "bad.jsonl").write_text("{not json\n", encoding="utf-8")
    stream = tmp_path / "s.qdbdump"
    stream.write_bytes(bulk('[{"namespace": "bulk", "key": "k", "payload": "p", "metadata": {}}]'))
    calls = [
        ("Capabilities", lambda: db.capabilities()),
        ("HardwareProfile", lambda: db.hardware_profile()),
        ("OperationalMetrics", lambda: db.operational_metrics()),
        ("SearchExplanation", lambda: db.explain_memory_search("ns", [1.0, 0.0], text_query="hello")),
        ("SearchExplanation", lambda: db.explain_memory_search("ns", [], text_query="nothing")),
        ("QueryWrite", lambda: db.query_structured('INSERT NODE#8 TYPE person { name: "B" }')),
        ("QueryWrite", lambda: db.query_structured("UPDATE NODE#8 SET name = \"C\"")),
        ("QueryRead", lambda: db.query_structured("FROM person")),
        ("IndexRebuildReport", lambda: db.rebuild_index()),
        ("IndexRebuildReport", lambda: db.reindex_hnsw_from_text("ns", page_size=1)),
        ("TextIndexRepairReport", lambda: db.repair_text_index()),
        ("TextIndexAuditReport", lambda: db.audit_text_index()),
        ("TextIndexAuditReport", lambda: db.audit_text_index("ns", deep=True)),
        ("ExportReport", lambda: db.export_all(str(tmp_path / "all.jsonl"))),
        ("ExportReport", lambda: db.export_namespace(str(tmp_path / "ns.jsonl"), "ns")),
        ("ImportFileReport", lambda: db.import_file(str(tmp_path / "all.jsonl"))),
        ("ImportFileReport", lambda: db.import_file(str(tmp_path / "bad.jsonl"))),
        ("BulkImportReport", lambda: db.bulk_import(str(stream))),
        ("BulkImportReport", lambda: db.bulk_import_bytes(bulk("[]"))),
        ("NodeDict", lambda: db.get_node(7)),
        ("NodeDict", lambda: db.get_node(db.memory.get("ns", "a").node_id)),
        ("_ArrayInterface", lambda: q.Vector([1.0, 2.0]).__array_interface__),
        ("_ArrayInterface", lambda: db.search("ns", [1.0, 0.0])[0].__array_interface__),
    ]
    for name, call in calls:
        stub.check_typed_dict(call(), name)
    assert db.import_file(str(tmp_path / "bad.jsonl"))["failures"], "the failures list was checked empty only"


def test_the_result_classes_properties_return_their_stub_types(stub, db):
    hits = db.search("ns", [1.0, 0.0], text_query="hello")
    records = [db.memory.get("ns", "a"), db.memory.get("ns", "b")]
    page = db.memory.list("ns", limit=1)
    for name, objects in (("SearchHit", hits), ("Record", records), ("ListResult", [page])):
        props = stub.classes[name]
        assert props, name
        for obj in objects:
            for prop, ann in props.items():
                if prop in ("vector", "__array_interface__"):
                    continue  # a NumPy array or a Vector (typed Any); the array interface above
                stub.check(getattr(obj, prop), ann, f"{name}.{prop}")
