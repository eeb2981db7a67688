"""Shared set-up of the Python suite.

With QUELMDB_TEST_WITHOUT_NUMPY=1 the suite runs as on an interpreter without NumPy: an
import of numpy raises ImportError, so the module's NumPy paths fall back and the tests
that need NumPy skip. scripts/test runs the suite both ways.
"""
import os
import sys

import pytest

if os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY"):
    sys.modules["numpy"] = None  # `import numpy` now raises ImportError


@pytest.fixture
def np():
    return pytest.importorskip("numpy")
