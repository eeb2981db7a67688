"""Dense vectors in (extract_vector) and out (Vector, VectorIter, NumPy arrays)."""
import array
import copy
import gc
import pickle
import struct
import subprocess
import sys

import pytest

import quelmdb_py as q

EXPECTED = "Expected a list of floats or a NumPy array (buffer protocol). Got: "


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def extract(obj):
    return list(q._convert("vector", obj))


class Boom(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


def test_extract_without_numpy():
    cases = [
        ([1, 2.5], [1.0, 2.5]),
        ((1, 2), [1.0, 2.0]),
        ([], []),
        ([0.1], [f32(0.1)]),
        (array.array("f", [1.5, -2.5]), [1.5, -2.5]),
        (array.array("d", [0.1, 0.5]), [f32(0.1), 0.5]),
        (array.array("i", [1, 2]), [1.0, 2.0]),
        (memoryview(array.array("f", [1, 2, 3, 4]))[::2], [1.0, 3.0]),  # strided float32
        (memoryview(array.array("d", [1, 2, 3, 4]))[::2], [1.0, 3.0]),  # strided float64: sequence
        (memoryview(b"\x00\x00\x80\x3f").cast("f"), [1.0]),  # bytes seen as floats are floats
        (memoryview(array.array("h", [1, -2])), [1.0, -2.0]),  # 16-bit integers: numbers
        (array.array("B", [1, 2]), [1.0, 2.0]),  # an array of 8-bit integers holds numbers
        (q.Vector([1, 2]), [1.0, 2.0]),
    ]
    for obj, expected in cases:
        assert extract(obj) == expected, obj


def test_extract_refusals():
    cases = [
        ("abc", "TypeError: a str is not accepted as a sequence of numbers"),
        (5, "TypeError: 'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, "TypeError: 'dict' object cannot be converted to 'Sequence'"),
        (["a"], "TypeError: must be real number, not str"),
        ([1, None], "TypeError: must be real number, not NoneType"),
        ([FloatRaises(ValueError("boom"))], "ValueError: boom"),
        ([FloatRaises(Boom())], "Boom: <exception str() failed>"),
        # Raw bytes would be stored as their byte values, and a matrix flattened into one vector.
        (b"\x00\x00\x80\x3f", "bytes (raw bytes are not read as floats; pass numpy.frombuffer(data, "
                                 "numpy.float32) for packed floats)"),
        (bytearray(8), "bytearray (raw bytes are not read as floats; pass numpy.frombuffer(data, "
                       "numpy.float32) for packed floats)"),
        # So are buffers of single bytes, whatever holds them: not [49.0, 50.0, 51.0, 52.0].
        (memoryview(b"1234"), "memoryview of format 'B' (raw bytes are not read as floats; pass "
                              "numpy.frombuffer(data, numpy.float32) for packed floats)"),
        (memoryview(bytearray(8)).cast("b"), "memoryview of format 'b' (raw bytes are not read as floats; pass "
                                             "numpy.frombuffer(data, numpy.float32) for packed floats)"),
        (memoryview(b"12").cast("c"), "memoryview of format 'c' (raw bytes are not read as floats; pass "
                                      "numpy.frombuffer(data, numpy.float32) for packed floats)"),
        (memoryview(array.array("f", [1, 2, 3, 4])).cast("B").cast("f", (2, 2)),
         "an array of 2 dimensions (a vector has one)"),
    ]
    for obj, got in cases:
        with pytest.raises(TypeError) as info:
            extract(obj)
        assert str(info.value) == EXPECTED + got, obj


def test_extract_refuses_values_that_are_not_finite_f32():
    cases = [
        ([1.0, float("nan")], "vector[1] must be finite, got NaN"),
        ([float("inf")], "vector[0] must be finite, got inf"),
        ((0, float("-inf")), "vector[1] must be finite, got -inf"),
        ([1e39], "vector[0] is out of range for f32 (got 1000000000000000000000000000000000000000)"),
        (array.array("d", [0, 0, -1e39]),
         "vector[2] is out of range for f32 (got -1000000000000000000000000000000000000000)"),
        (array.array("d", [float("nan")]), "vector[0] must be finite, got NaN"),
        (array.array("f", [1, float("inf")]), "vector[1] must be finite, got inf"),
        (q.Vector([1, float("nan")]), "vector[1] must be finite, got NaN"),
    ]
    for obj, message in cases:
        with pytest.raises(ValueError) as info:
            extract(obj)
        assert str(info.value) == message, obj
    # The largest double that rounds to the largest f32 still fits.
    assert extract([3.4028235e38]) == [3.4028234663852886e38]


def test_narrowing_a_double_buffer_logs_a_visible_loss():
    v, messages = q._convert("vector_logged", array.array("d", [0.1, 0.5, 16777217.0, 1.0]))
    assert list(v) == [f32(0.1), 0.5, 16777216.0, 1.0]
    # 0.1 moves by 1.5e-9 when narrowed: below the 1e-7 that is reported.
    assert messages == ["Precision loss casting f64 16777217 to f32: delta=1"]
    assert q._convert("vector_logged", [16777217.0])[1] == []  # only the 64-bit buffer path reports


def test_extract_numpy(np):
    cases = [
        (np.array([1, 2, 3], dtype=np.float32), [1.0, 2.0, 3.0]),
        (np.arange(8, dtype=np.float32)[::2], [0.0, 2.0, 4.0, 6.0]),
        (np.array([0.1]), [f32(0.1)]),
        (np.array([0.5]), [0.5]),
        (np.arange(8, dtype=np.float64)[::2], [0.0, 2.0, 4.0, 6.0]),
        (np.array([1.5, -2.25], dtype=">f4"), [1.5, -2.25]),  # true values, not byte-swapped
        (np.array([1, 2], dtype=np.int64), [1.0, 2.0]),
        (np.array([0.5, 2], dtype=np.float16), [0.5, 2.0]),
        (np.zeros(0, dtype=np.float32), []),
    ]
    for obj, expected in cases:
        assert extract(obj) == expected, obj
    bad = np.zeros(4, dtype=np.float32)
    bad[2] = np.inf
    with pytest.raises(ValueError, match=r"^vector\[2\] must be finite, got inf$"):
        extract(bad)
    with pytest.raises(ValueError, match=r"^vector\[1\] must be finite, got NaN$"):
        extract(np.array([1.0, np.nan]).T)
    # Every array of more than one dimension is refused, whatever its element type: a float64
    # matrix would otherwise be flattened, an integer column read row by row.
    for matrix in (np.ones((2, 4)), np.ones((2, 4), dtype=np.float32), np.ones((3, 1), dtype=np.int64),
                   np.ones((1, 1, 2), dtype=np.float32)):
        with pytest.raises(TypeError) as info:
            extract(matrix)
        assert str(info.value) == EXPECTED + f"an array of {matrix.ndim} dimensions (a vector has one)"
    with pytest.raises(TypeError, match=r"Got: bytes \(raw bytes"):
        extract(np.ones(2, np.float32).tobytes())
    # 8-bit integer arrays (int8 or uint8 embeddings) hold numbers; a memoryview of them is raw bytes.
    assert extract(np.array([1, -2, 3], np.int8)) == [1.0, -2.0, 3.0]
    assert extract(np.array([1, 200], np.uint8)) == [1.0, 200.0]
    with pytest.raises(TypeError, match=r"Got: memoryview of format 'B' \(raw bytes"):
        extract(memoryview(np.array([1, 200], np.uint8)))
    assert extract(np.frombuffer(b"\x00\x00\x80\x3f", np.float32)) == [1.0]


def test_vector_indexing_and_length():
    v = q.Vector([1, 2, 3])
    assert len(v) == 3
    assert [v[0], v[-1], v[Index(1)]] == [1.0, 3.0, 2.0]
    for idx in (3, -4, 2**40):
        with pytest.raises(IndexError, match="^vector index out of range$"):
            v[idx]
    for idx in ("a", slice(0, 1), 1.0):
        with pytest.raises(TypeError, match="idx"):
            v[idx]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_vector_repr():
    cases = [
        ([1, 2.5], "Vector([1.0, 2.5])"),
        ([], "Vector([])"),
        ([0.1], "Vector([0.1])"),
        ([1, 2, 3, 4, 5, 6], "Vector([1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"),
        ([0.1 * i for i in range(1, 8)], "Vector([0.1000, ..., 0.7000], dim=7)"),
    ]
    for data, text in cases:
        assert repr(q.Vector(data)) == text


def test_vector_construction():
    assert list(q.Vector(data=(1, 2))) == [1.0, 2.0]
    assert list(q.Vector([1e39])) == [float("inf")]  # a Vector carries what it is given
    for data in ("abc", 5, [1, "a"]):
        with pytest.raises(TypeError, match="^argument 'data': "):
            q.Vector(data)
    with pytest.raises(TypeError):
        q.VectorIter()


def test_vector_iteration():
    v = q.Vector([1, 2])
    it = iter(v)
    assert iter(it) is it and type(it) is q.VectorIter
    assert list(it) == [1.0, 2.0]
    for _ in range(2):  # an exhausted iterator stays exhausted
        with pytest.raises(StopIteration, match="^end of iteration$"):
            next(it)


def test_vector_state():
    v = q.Vector([1.5, 2.5])
    state = v.__getstate__()
    assert state == [1.5, 2.5] and type(state) is list
    assert list(q.Vector(state)) == list(v)
    before = iter(v)
    interface = v.__array_interface__
    assert v.__setstate__([9]) is None
    assert list(v) == [9.0]
    assert list(before) == [1.5, 2.5]  # iterators and interfaces hold their own copies
    assert interface["data"] == struct.pack("<2f", 1.5, 2.5)
    with pytest.raises(TypeError, match="^argument 'state': "):
        v.__setstate__("x")
    assert list(v) == [9.0]  # a failed __setstate__ keeps the old elements


def test_vector_pickle_and_copy():
    v = q.Vector([0.25, -1])
    for clone in (pickle.loads(pickle.dumps(v)), copy.copy(v), copy.deepcopy(v)):
        assert type(clone) is q.Vector and list(clone) == [0.25, -1.0]


def test_array_interface():
    v = q.Vector([1, 2.5])
    a = v.__array_interface__
    assert list(a) == ["shape", "typestr", "data", "version"]
    assert a == {"shape": (2,), "typestr": "<f4", "data": struct.pack("<2f", 1, 2.5), "version": 3}
    assert type(a["data"]) is bytes
    assert v.__array_interface__ is not a


def test_borrow_flags_guard_reentrant_use():
    v = q.Vector([1, 2])

    class ReadsDuringSetstate:
        def __float__(self):
            len(v)
            return 0.0

    class WritesDuringSetstate:
        def __float__(self):
            v.__setstate__([5])
            return 0.0

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        v.__setstate__([ReadsDuringSetstate()])
    with pytest.raises(RuntimeError, match="Already borrowed"):
        v.__setstate__([WritesDuringSetstate()])
    assert list(v) == [1.0, 2.0]
    assert len(v) == 2  # the flag is free again


def test_numpy_reads_a_copy(np):
    v = q.Vector([1.5])
    arr = np.asarray(v)
    assert arr.dtype == np.float32 and arr.shape == (1,)
    del v
    gc.collect()
    assert arr.tolist() == [1.5]
    made = q._convert("numpy", [1.0, 2.5])
    assert type(made) is np.ndarray and made.dtype == np.float32 and made.tolist() == [1.0, 2.5]
    assert made.flags.writeable and made.flags.owndata


def test_numpy_is_optional():
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import quelmdb_py as q\n"
        "assert q._convert('numpy', [1.0]) is None\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stderr
    # Importing the module and reading vectors never imports NumPy.
    script = (
        "import sys\n"
        "import quelmdb_py as q\n"
        "import array\n"
        "q._convert('vector', [1.0]); q._convert('vector', array.array('f', [1.0]))\n"
        "assert 'numpy' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True)
