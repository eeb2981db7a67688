"""Shared set-up of the Python suite.

With QUELMDB_TEST_WITHOUT_NUMPY=1 the suite runs as on an interpreter without NumPy: an
import of numpy raises ImportError, so the module's NumPy paths fall back and the tests
that need NumPy skip. scripts/test runs the suite both ways.

The two runs differ only where numpy is imported: the module imports it each time it hands a
vector back (as an array with NumPy, as a Vector without), and a test that uses NumPy asks for
it through the `np` fixture. A test that imports no numpy, and through which the module imports
none, runs the same either way. So where scripts/test runs the two at once, in two lanes given
the same QUELMDB_TEST_SHARE folder, each test runs once, in the lane that reaches it first, and
again in the other only if numpy was imported while it ran (or while a fixture it shares with
other tests was made), or it did not run (it skipped); the
run without NumPy takes the modules from the last (QUELMDB_TEST_REVERSE), so that the two meet
in the middle. A test the other lane is still running when this one reaches it runs here too.
A plain `pytest tests/python` runs every test.
"""
import builtins
import hashlib
import os
import sys

import pytest

import quelmdb_py as q

if os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY"):
    sys.modules["numpy"] = None  # `import numpy` now raises ImportError

# Whether numpy was imported (or an import of it tried) since the current test's setup began:
# every import goes through builtins.__import__, the module's own through the C API too.
_numpy_imported = False
_builtin_import = builtins.__import__


def _import(name, *args, **kwargs):
    global _numpy_imported
    if name == "numpy" or name.startswith("numpy."):
        _numpy_imported = True
    return _builtin_import(name, *args, **kwargs)


builtins.__import__ = _import


@pytest.fixture
def np():
    return pytest.importorskip("numpy")


def pytest_addoption(parser):
    parser.addoption("--cycles", type=int, default=None,
                     help="kill-and-reopen cycles of the crash workload test (default: a few)")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("QUELMDB_TEST_REVERSE"):
        modules = {}
        for item in items:
            modules.setdefault(item.module.__name__, []).append(item)
        items[:] = [item for name in reversed(list(modules)) for item in modules[name]]


# The lanes' shared folder, resolved once: a test may change the working directory (into its
# tmp_path) while its claim is taken or its mark left, and the folder is given relative to the
# build's run (build/asan/pytest-share).
_SHARE = os.path.abspath(os.environ["QUELMDB_TEST_SHARE"]) if os.environ.get("QUELMDB_TEST_SHARE") else None


def _shared(item, suffix):
    return _SHARE and os.path.join(_SHARE, hashlib.sha1(item.nodeid.encode()).hexdigest() + suffix)


def _claim(item):
    """Whether this lane takes the test: it is no other lane's, or the other lane ran it and
    numpy was imported while it did, or it did not run there, or it is still running there."""
    claim = _shared(item, ".claim")
    if not claim:
        return True
    try:
        os.close(os.open(claim, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        item.stash[_CLAIMED] = True
        return True
    except FileExistsError:
        return not os.path.exists(_shared(item, ".once"))


# A fixture wider than a test that imported numpy (its value may hold what NumPy made) makes
# every test of its module, or of the suite, one to run both ways.
_modules_with_numpy = set()
_suite_with_numpy = False


@pytest.hookimpl(wrapper=True)
def pytest_fixture_setup(fixturedef, request):
    global _numpy_imported, _suite_with_numpy
    before, _numpy_imported = _numpy_imported, False
    try:
        return (yield)
    finally:
        if _numpy_imported and fixturedef.scope in ("module", "class"):
            _modules_with_numpy.add(request.module.__name__)
        elif _numpy_imported and fixturedef.scope != "function":
            _suite_with_numpy = True
        _numpy_imported = _numpy_imported or before


_CLAIMED = pytest.StashKey[bool]()
_RAN = pytest.StashKey[bool]()
_TOUCHED = pytest.StashKey[bool]()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    global _numpy_imported
    _numpy_imported = False
    if not _claim(item):
        pytest.skip("ran in the other lane of scripts/test, and imported no numpy there")


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    item.stash[_RAN] = True
    try:
        return (yield)
    finally:
        item.stash[_TOUCHED] = _numpy_imported


def pytest_runtest_teardown(item):
    # The verdict for the other lane, once this lane's run of the test has ended.
    if item.stash.get(_CLAIMED, False):
        once = (item.stash.get(_RAN, False) and not item.stash.get(_TOUCHED, True) and not _suite_with_numpy
                and item.module.__name__ not in _modules_with_numpy)
        with open(_shared(item, ".once" if once else ".both"), "w"):
            pass


@pytest.fixture
def cycles(request):
    """The --cycles option, or None when it is not given."""
    return request.config.getoption("--cycles")
