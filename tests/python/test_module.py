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


def test_module_surface():
    assert quelmdb_py.__name__ == "quelmdb_py"
    assert quelmdb_py.__doc__ == "The Python module for QuelmDB.\nUsage: `import quelmdb_py`"
    assert quelmdb_py.__all__ == ["Vector", "VectorIter"] + EXCEPTIONS + ["__version__"]
    assert not hasattr(quelmdb_py, "MemoryClient")
    for name in quelmdb_py.__all__:
        assert hasattr(quelmdb_py, name), name
    # The test hooks are private.
    assert all(hasattr(quelmdb_py, h) for h in ("_convert", "_raise_error", "_Probe"))


def test_class_objects():
    import gc
    import weakref

    for cls in (quelmdb_py.Vector, quelmdb_py.VectorIter, quelmdb_py._Probe):
        assert cls.__module__ == "quelmdb_py" and cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert quelmdb_py.Vector.__doc__.startswith("Vector(data)\n--\n\nA vector wrapper that exposes f32 data")
    if sys.version_info >= (3, 10):  # 3.9 drops the signature line from a heap type's own doc
        assert quelmdb_py.Vector.__text_signature__ == "(data)"
    assert quelmdb_py.VectorIter.__doc__.startswith("Iterator for ``Vector``")
    v = quelmdb_py.Vector([1.0])
    for obj in (v, iter(v)):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert gc.is_tracked(obj)


def test_only_init_symbol_exported():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", quelmdb_py.__file__],
                         check=True, capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.split() and line.split()[-2] in "TDBRW"]
    assert names == ["PyInit_quelmdb_py"]
