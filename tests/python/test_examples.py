"""Every program in examples/ runs as a new user would run it, with and without NumPy, and
prints what examples/<name>.out holds.

An example prints stable lines: no timings, paths, process-wide sizes or version numbers. The
one line that may change between builds is the version banner ("QuelmDB <version>"); it is
checked against the module's own version and is not written in the .out file. Every other
line is compared exactly, in order."""
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import quelmdb_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
NAMES = sorted(p.stem for p in EXAMPLES.glob("*.py"))
VERSION_LINE = re.compile(r"QuelmDB (\S+)")

# Runs one program as `python <path>` would (argv, __main__, its folder first on sys.path),
# after hiding NumPy when asked, the way the suite's QUELMDB_TEST_WITHOUT_NUMPY mode does.
RUNNER = """
import runpy, sys
hide, path = sys.argv[1] == "hide", sys.argv[2]
if hide:
    sys.modules["numpy"] = None
sys.argv = [path]
sys.path[0] = __import__("os").path.dirname(path)
runpy.run_path(path, run_name="__main__")
"""

# Variables that would send a file or a log line elsewhere than a first user's run does.
ISOLATED_ENV = ("QUELMDB_EXPORT_BASE_DIR", "QUELMDB_AUDIT_LOG_PATH", "QUELMDB_TEST_WITHOUT_NUMPY")


def run_python(code_args, cwd, tmp):
    env = {k: v for k, v in os.environ.items() if k not in ISOLATED_ENV}
    env["TMPDIR"] = str(tmp)  # where the examples' temporary folders go, so leftovers show
    return subprocess.run([sys.executable, "-c", RUNNER, *code_args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def numpy_installed():
    # In the suite's without-NumPy mode numpy is None in sys.modules and find_spec says None.
    try:
        return importlib.util.find_spec("numpy") is not None
    except ValueError:
        return False


@pytest.fixture(params=["with numpy", "without numpy"])
def hide(request):
    if request.param == "with numpy" and not numpy_installed():
        pytest.skip("NumPy is not installed (or is hidden)")
    return "hide" if request.param == "without numpy" else "show"


def test_every_example_has_its_output_file():
    outs = sorted(p.stem for p in EXAMPLES.glob("*.out"))
    assert outs == NAMES
    assert "quickstart" in NAMES


@pytest.mark.parametrize("name", NAMES)
def test_example_prints_its_stable_lines(name, hide, tmp_path):
    cwd, tmp = tmp_path / "cwd", tmp_path / "tmp"
    cwd.mkdir()
    tmp.mkdir()
    done = run_python([hide, str(EXAMPLES / f"{name}.py")], cwd, tmp)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr

    lines = done.stdout.splitlines()
    versions = [m.group(1) for m in map(VERSION_LINE.fullmatch, lines) if m]
    assert versions in ([], [quelmdb_py.__version__])
    stable = [line for line in lines if not VERSION_LINE.fullmatch(line)]
    expected = (EXAMPLES / f"{name}.out").read_text(encoding="utf-8").splitlines()
    assert stable == expected
    # An example keeps to its own temporary folder and removes it.
    assert list(cwd.iterdir()) == [] and list(tmp.iterdir()) == []


def test_the_readme_shows_the_quickstart_whole_and_what_it_prints():
    """A newcomer pastes the README's quick start: it must be the example as it is, and the
    lines under it what the example prints, banner first."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", section, re.S | re.M)
    assert [body for lang, body in blocks if lang == "python"] == [(EXAMPLES / "quickstart.py").read_text(encoding="utf-8")]
    printed = [body for lang, body in blocks if lang == ""]
    expected = (EXAMPLES / "quickstart.out").read_text(encoding="utf-8").splitlines()
    assert len(printed) == 1 and printed[0].splitlines() == [f"QuelmDB {quelmdb_py.__version__}", *expected]


def test_quickstart_prints_the_version_banner_first(tmp_path):
    done = run_python(["hide", str(EXAMPLES / "quickstart.py")], tmp_path, tmp_path)
    assert done.stdout.splitlines()[0] == f"QuelmDB {quelmdb_py.__version__}"


@pytest.mark.parametrize("mode, vector_type", [("hide", "Vector"), ("show", "ndarray")])
def test_the_runner_hides_numpy_from_the_module(mode, vector_type, tmp_path):
    """Without this, both runs of an example could take the NumPy path and look alike."""
    if mode == "show" and not numpy_installed():
        pytest.skip("NumPy is not installed (or is hidden)")
    probe = tmp_path / "probe.py"
    probe.write_text("import tempfile, os, quelmdb_py\n"
                     "with tempfile.TemporaryDirectory() as d, quelmdb_py.connect(os.path.join(d, 'db')) as db:\n"
                     "    print(type(db.put('n', 'k', 'p', vector=[1.0, 2.0]).vector).__name__)\n")
    done = run_python([mode, str(probe)], tmp_path, tmp_path)
    assert (done.returncode, done.stdout.strip()) == (0, vector_type), done.stderr
