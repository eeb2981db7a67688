"""What the Python benchmarks share: the records (dumped once by handle_batch_bench, metadata
computed from the row number exactly as handle_batch_bench.cc's record_metadata does), the
children that run one side each, their memory figures, and the min/median/max lines.

Every side runs in its own process (`python <bench> --side NAME ...` or the C++ program), pinned
with taskset, and prints one JSON line; the parent alternates the sides run by run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

NAMESPACE = "bench"  # handle_batch_bench.cc's kNamespace
FIELD_NAMES = ["bucket", "rank", "score", "source", "flag", "user", "count", "weight", "lang", "day"]
LANGS = ["en", "de", "fr"]
PIN = os.environ.get("BENCH_CPUS", "2-5")


def metadata(i, fields):
    """The first `fields` metadata entries of row i (record_metadata in handle_batch_bench.cc)."""
    full = {
        "bucket": "b%02d" % (i % 100),
        "rank": i,
        "score": (i % 1000) / 1000.0,
        "source": "src-%d" % (i % 10),
        "flag": i % 2 == 0,
        "user": "user-%d" % (i % 1000),
        "count": i % 7919,
        "weight": (i % 100) / 8.0,
        "lang": LANGS[i % 3],
        "day": i % 365,
    }
    return {k: full[k] for k in FIELD_NAMES[:fields]}


def key(i):
    return "key-%d" % i


class Data:
    """Rows [first, first + count) of a dump: float32 vectors (one C-contiguous array), payloads,
    keys and metadata dicts, all built before any timing."""

    def __init__(self, path, first, count, dim, fields):
        raw = np.fromfile(os.path.join(path, "vectors.f32"), dtype=np.float32)
        self.vectors = np.ascontiguousarray(raw.reshape(-1, dim)[first:first + count])
        with open(os.path.join(path, "payloads.txt"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.payloads = lines[first:first + count]
        self.keys = [key(i) for i in range(first, first + count)]
        self.metadatas = [metadata(i, fields) for i in range(first, first + count)]
        assert len(self.payloads) == count and self.vectors.shape == (count, dim)


def cpp_program(root):
    return os.environ.get("HANDLE_BATCH_BENCH", os.path.join(root, "build/release/bench/handle_batch_bench"))


def ensure_dump(program, data, n, dim, words, payload_bytes):
    if os.path.exists(os.path.join(data, "payloads.txt")):
        return
    subprocess.run([program, "dump", data, str(n), str(dim), str(words), str(payload_bytes)], check=True)


def rss_kib():
    """(VmRSS, VmHWM) of this process in KiB."""
    now = peak = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                now = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    return now, peak


def reset_peak_rss():
    """Sets the high-water mark to the resident set now (as handle_batch_bench does, without
    its malloc_trim: CPython's allocator keeps its own arenas)."""
    import gc
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def load_text():
    return "%.2f %.2f %.2f" % os.getloadavg()


def emit(result):
    result.setdefault("load", load_text())
    print(json.dumps(result), flush=True)


def run_child(argv):
    """Runs one side pinned; returns its JSON line as a dict (the child's stderr goes through)."""
    out = subprocess.run(["taskset", "-c", PIN] + argv, check=True, stdout=subprocess.PIPE, text=True).stdout
    lines = [l for l in out.splitlines() if l.startswith("{")]
    return json.loads(lines[-1])


def python_side(script, *args):
    return [sys.executable, script, "--side"] + [str(a) for a in args]


def disk_bytes(path):
    """(apparent bytes, allocated bytes) of the files under path: preallocated or sparse files
    (logs, mapped segments) are long but hold few blocks."""
    apparent = allocated = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                st = os.lstat(os.path.join(root, name))
            except FileNotFoundError:
                continue
            apparent += st.st_size
            allocated += st.st_blocks * 512
    return apparent, allocated


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def copy_dir(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)
    return dst


def spread(values):
    return min(values), statistics.median(values), max(values)


def fmt3(values, f="%.2f"):
    lo, mid, hi = spread(values)
    return " / ".join(f % v for v in (lo, mid, hi))


def now():
    return time.perf_counter()


def cpu_now():
    """CPU seconds of every thread of this process: on a loaded machine the wall time of a
    side stretches with the others' load, its CPU time much less."""
    return time.process_time()
