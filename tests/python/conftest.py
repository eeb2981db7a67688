"""Shared set-up of the Python suite.

With QUELMDB_TEST_WITHOUT_NUMPY=1 the suite runs as on an interpreter without NumPy: an
import of numpy raises ImportError, so the module's NumPy paths fall back and the tests
that need NumPy skip. scripts/test runs the suite both ways.
"""
import os
import sys

import pytest

import quelmdb_py as q

if os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY"):
    sys.modules["numpy"] = None  # `import numpy` now raises ImportError


@pytest.fixture
def np():
    return pytest.importorskip("numpy")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "numpy_free: a long test in which NumPy plays no part; scripts/test runs it once, in the "
        "suite's run without NumPy, which runs beside the longer run with it")


def pytest_addoption(parser):
    parser.addoption("--cycles", type=int, default=None,
                     help="kill-and-reopen cycles of the crash workload test (default: a few)")


@pytest.fixture
def cycles(request):
    """The --cycles option, or None when it is not given."""
    return request.config.getoption("--cycles")
