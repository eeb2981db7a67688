"""Python values to engine values and back: values, metadata, filters, sparse vectors,
directions and the raw-batch length check."""
import struct
from datetime import datetime, timedelta, timezone, tzinfo
from decimal import Decimal

import pytest

import quelmdb_py as q

UTC = timezone.utc
INT_RANGE = "Int field value out of range for a signed 64-bit integer."
UNSUPPORTED = "Unsupported field value. Use str, int, float, bool, datetime, list, or None."
F32_0_1 = struct.unpack("f", struct.pack("f", 0.1))[0]


class Index:
    """An integer-like object: only __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class NoFixedOffset(tzinfo):
    """A zone whose offset depends on the date: utcoffset(None) gives None."""

    def utcoffset(self, dt):
        return None if dt is None else timedelta(hours=1)

    def dst(self, dt):
        return None


def typed(x):
    """A value with the type of every element, so 1, 1.0 and True differ."""
    if isinstance(x, list):
        return ("list", [typed(e) for e in x])
    return (type(x), x)


def value(obj):
    return q._convert("value", obj)


AWARE = datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=UTC)
PLUS_TWO = datetime(2024, 1, 2, 12, 0, tzinfo=timezone(timedelta(hours=2)))

VALUE_CASES = [
    (None, "Null", None),
    (True, "Bool", True),
    (False, "Bool", False),
    (1, "Int", 1),
    (Index(-7), "Int", -7),
    (2**63 - 1, "Int", 2**63 - 1),
    (-(2**63), "Int", -(2**63)),
    (1.5, "Float", 1.5),
    (2.0**63, "Float", 9.223372036854776e18),  # floats stay floats
    (Decimal("2.5"), "Float", 2.5),
    ("x", "String", "x"),
    ("", "String", ""),
    ([], "ListString", []),
    ([True, False], "ListBool", [True, False]),
    ([1, True], "ListInt", [1, 1]),
    ([1.5, 2, Index(3)], "ListFloat", [1.5, 2.0, 3.0]),
    (["a", "b"], "ListString", ["a", "b"]),
    (AWARE, "DateTime", AWARE),
    (PLUS_TWO, "DateTime", datetime(2024, 1, 2, 10, 0, tzinfo=UTC)),
    ([PLUS_TWO, AWARE], "ListDateTime", [datetime(2024, 1, 2, 10, 0, tzinfo=UTC), AWARE]),
    (datetime(1, 1, 1, tzinfo=UTC), "DateTime", datetime(1, 1, 1, tzinfo=UTC)),
]


def test_values():
    for obj, kind, expected in VALUE_CASES:
        got_kind, got = value(obj)
        assert got_kind == kind, obj
        assert typed(got) == typed(expected), obj
    # Date-times come back in UTC, whatever offset they had.
    assert value(PLUS_TWO)[1].tzinfo is UTC


ERROR_CASES = [
    (float("nan"), TypeError, "Float field value cannot be NaN."),
    (float("inf"), TypeError, "Float field value cannot be Infinity."),
    (float("-inf"), TypeError, "Float field value cannot be Infinity."),
    ((1, 2), TypeError, UNSUPPORTED),
    ({"a": 1}, TypeError, UNSUPPORTED),
    (b"x", TypeError, UNSUPPORTED),
    (datetime(2024, 1, 1), TypeError, UNSUPPORTED),  # naive
    (datetime(2024, 1, 1, tzinfo=NoFixedOffset()), TypeError, UNSUPPORTED),
    ([None, 1], TypeError, "List elements cannot be None."),
    ([{}], TypeError, "Unsupported list element type 'dict' (inferred from first element). All list elements "
                      "must be the same type: bool, int, float, str, or datetime."),
    ([True, 1], TypeError, None),
    ([1, 1.5], TypeError, "'float' object cannot be interpreted as an integer"),
    ([1, None], TypeError, None),
    ([1.5, "x"], TypeError, None),
    ([1.5, float("nan")], TypeError, "ListFloat elements cannot be NaN."),
    ([1.5, float("-inf")], TypeError, "ListFloat elements cannot be Infinity."),
    ([AWARE, "x"], TypeError, "List elements must be consistent datetime objects."),
    ([AWARE, datetime(2024, 1, 1)], TypeError, "List elements must be consistent datetime objects."),
    (["a", 1], TypeError, None),
    # Integers outside 64 bits are refused, never rounded into floats.
    (2**63, OverflowError, INT_RANGE),
    (-(2**63) - 1, OverflowError, INT_RANGE),
    (Index(2**64), OverflowError, INT_RANGE),
    ([2**63], OverflowError, INT_RANGE),
    ([1, 2**63], OverflowError, INT_RANGE),
    ([1.5, 2**63], OverflowError, INT_RANGE),
    ("\ud800", UnicodeEncodeError, None),
]


def test_value_errors():
    for obj, exc, message in ERROR_CASES:
        with pytest.raises(exc) as info:
            value(obj)
        if message is not None:
            assert str(info.value) == message, obj


def test_numpy_scalars(np):
    assert value(np.True_) == ("Bool", True)
    assert value([np.False_, True]) == ("ListBool", [False, True])
    assert typed(value(np.int64(5))[1]) == (int, 5)
    assert value(np.float32(0.5)) == ("Float", 0.5)
    with pytest.raises(OverflowError, match=INT_RANGE):
        value(np.uint64(2**63))


def test_metadata():
    assert q._convert("metadata", None) == {}
    assert q._convert("metadata", {}) == {}
    got = q._convert("metadata", {"b": 2, "a": [1.5], "c": None})
    assert list(got) == ["a", "b", "c"]  # key byte order, not the dict's
    assert typed(got["a"]) == typed([1.5]) and typed(got["b"]) == (int, 2) and got["c"] is None
    with pytest.raises(TypeError, match="metadata keys must be str"):
        q._convert("metadata", {1: "x"})
    with pytest.raises(TypeError, match="Float field value cannot be NaN."):
        q._convert("metadata", {"a": float("nan")})
    with pytest.raises(TypeError, match="'list' object is not an instance of 'dict'"):
        q._convert("metadata", [("a", 1)])


def test_metadata_is_converted_every_time():
    # Two dicts whose "key=repr" lines concatenate alike, converted on one thread.
    assert q._convert("metadata", {"a": 1, "b": 2}) == {"a": 1, "b": 2}
    assert q._convert("metadata", {"a=1\nb": 2}) == {"a=1\nb": 2}
    # The same object, changed between two conversions, keeps its default repr.
    obj = Index(1)
    assert q._convert("metadata", {"k": obj}) == {"k": 1}
    obj.v = 2
    assert q._convert("metadata", {"k": obj}) == {"k": 2}


def test_metadata_changed_while_converting():
    d = {}

    class Shrinker:
        def __index__(self):
            d.clear()
            return 1

    d.update(a=Shrinker(), b=2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        q._convert("metadata", d)


def test_filters():
    assert q._convert("filters", None) == []
    assert q._convert("filters", {"a": 1, "b": "x"}) == [("a", "Eq", 1), ("b", "Eq", "x")]
    assert q._convert("filters", {"a": {"$gt": 1, "$lt": 5}}) == [("a", "Gt", 1), ("a", "Lt", 5)]
    every = {"$eq": 1, "$neq": 2, "$gt": 3, "$gte": 4, "$lt": 5, "$lte": 6}
    assert [op for _, op, _ in q._convert("filters", {"f": every})] == ["Eq", "Neq", "Gt", "Gte", "Lt", "Lte"]
    assert q._convert("filters", {"a": {}}) == []
    for op in ("$in", "$EQ", "eq"):
        with pytest.raises(ValueError) as info:
            q._convert("filters", {"a": {op: 1}})
        assert str(info.value) == (f"Unknown filter operator '{op}' for field 'a'. "
                                   "Supported: $eq, $neq, $gt, $gte, $lt, $lte")
    with pytest.raises(TypeError):
        q._convert("filters", {1: 2})
    with pytest.raises(TypeError, match="Float field value cannot be NaN."):
        q._convert("filters", {"a": {"$eq": float("nan")}})


def test_sparse_vectors():
    assert q._convert("sparse", None) is None
    assert q._convert("sparse", {}) is None
    got = q._convert("sparse", {3: 0.5, 1: 2, True: 0.25, 4294967295: 0.1})
    assert list(got) == [1, 3, 4294967295]  # dimension order; True is dimension 1
    assert got[1] == 0.25 and got[4294967295] == F32_0_1  # narrowed to 32 bits
    assert q._convert("sparse", {0: 3.4028235e38})[0] == 3.4028234663852886e38  # rounds to the largest f32


SPARSE_ERRORS = [
    ({-1: 1.0}, "sparse_vector keys must be u32 dimension ids, got -1"),
    ({4294967296: 1.0}, "sparse_vector keys must be u32 dimension ids, got 4294967296"),
    ({"3": 1.0}, "sparse_vector keys must be u32 dimension ids, got 3"),
    ({1.5: 1.0}, "sparse_vector keys must be u32 dimension ids, got 1.5"),
    ({3: "x"}, "sparse_vector[3] must be a float, got x"),
    ({3: None}, "sparse_vector[3] must be a float, got None"),
    ({3: float("nan")}, "sparse_vector[3] must be finite, got NaN"),
    ({3: float("inf")}, "sparse_vector[3] must be finite, got inf"),
    ({3: float("-inf")}, "sparse_vector[3] must be finite, got -inf"),
    ({3: 1e39}, "sparse_vector[3] is out of range for f32 (got 1000000000000000000000000000000000000000)"),
    ({3: -3.5e38}, "sparse_vector[3] is out of range for f32 (got -350000000000000000000000000000000000000)"),
    ({1: 1.0, 3: 2**1100}, "sparse_vector[3] must be a float, got " + str(2**1100)),
]


def test_sparse_vector_errors():
    for obj, message in SPARSE_ERRORS:
        with pytest.raises(ValueError) as info:
            q._convert("sparse", obj)
        assert str(info.value) == message


def test_directions():
    assert [q._convert("direction", d) for d in ("Forward", "Reverse", "Both")] == [0, 1, 2]
    for text in ("forward", "BOTH", "", "Forward "):
        with pytest.raises(ValueError) as info:
            q._convert("direction", text)
        assert str(info.value) == f"invalid direction '{text}': expected 'Forward', 'Reverse', or 'Both'"


def test_check_lens():
    assert q._convert("check_lens", (3, 3, None, 3, None)) is None
    assert q._convert("check_lens", (0, 0, 0, 0, 0)) is None
    cases = [
        ((3, 2, None, None, None), "payloads.len() (2) must equal keys.len() (3)"),
        ((3, 3, 4, 1, 0), "metadatas.len() (4) must equal keys.len() (3)"),  # only the first mismatch
        ((3, None, None, 0, None), "namespaces.len() (0) must equal keys.len() (3)"),
        ((2, None, None, None, 1), "ttls.len() (1) must equal keys.len() (2)"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            q._convert("check_lens", args)
        assert str(info.value) == message
