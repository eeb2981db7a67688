"""bulk_import_bytes against put_batch from Python, on the same records.

    taskset -c 2-5 .venv/bin/python bench/python_bulk_bench.py RECORDS DIMS RUNS [DIR]

Each run builds one set of records (fixed seed: payload words and DIMS floats each), then
imports them into a fresh persistent database twice, in alternating order: once as one framed
stream with bulk_import_bytes, once as put_batch calls of 1,000 dicts. Only the import calls
are timed (the stream and the dicts are built beforehand), by wall clock and by the process's
CPU seconds (every thread's, the worker pool's included). Each side runs in a child process
of its own; its peak RSS is reset once the input is built (/proc/self/clear_refs), so the
figure is the import's peak, with the input itself in it, next to the stream's size. Prints one line
per run and the min / median / max of the rate ratio (bulk over put_batch) and of the peak RSS
over the stream's bytes.
"""
import gc
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

BATCH = 1000
WORDS = ("memory agent task note plan fact user tool result query answer context window token "
         "vector graph edge node record search index text").split()


def make_records(n, dims, seed):
    rng = random.Random(seed)
    for i in range(n):
        payload = " ".join(rng.choice(WORDS) for _ in range(12))
        yield {"namespace": "bench/bulk", "key": f"k{i}", "payload": payload,
               "metadata": {"i": i}, "vector": [rng.uniform(-1.0, 1.0) for _ in range(dims)]}


def stream_of(n, dims, seed):
    """The framed stream, built one record at a time so that no list of records is kept."""
    parts = [b"QDBJSON\n\x01", struct.pack("<Q", n), b"["]
    for i, r in enumerate(make_records(n, dims, seed)):
        r["metadata"] = {"i": {"Int": r["metadata"]["i"]}}
        parts.append((b"," if i else b"") + json.dumps(r).encode())
    parts.append(b"]")
    return b"".join(parts)


def peak_rss_since_reset():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak_rss():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def run_side(side, n, dims, seed, folder):
    """One import in this process; prints its time, rate and the peak RSS of the import itself
    (the peak is reset once the input is built) as JSON."""
    import quelmdb_py as q

    if side == "bulk":
        data, records = stream_of(n, dims, seed), None
        stream_bytes = len(data)
    else:
        data, records = None, list(make_records(n, dims, seed))
        stream_bytes = 0
    gc.collect()
    db = q.connect(folder)
    reset_peak_rss()
    base = peak_rss_since_reset()
    start = time.perf_counter()
    cpu = time.process_time()
    if side == "bulk":
        db.bulk_import_bytes(data)
    else:
        for i in range(0, n, BATCH):
            db.put_batch(records[i:i + BATCH])
    elapsed = time.perf_counter() - start
    cpu = time.process_time() - cpu
    rss = peak_rss_since_reset()
    assert db.count("bench/bulk") == n
    db.close()
    print(json.dumps({"seconds": elapsed, "rate": n / elapsed, "cpu": cpu, "rss": rss, "rss_before": base,
                      "stream_bytes": stream_bytes}))


def child(side, n, dims, seed, root):
    folder = tempfile.mkdtemp(dir=root)
    try:
        out = subprocess.run([sys.executable, __file__, "--side", side, str(n), str(dims), str(seed), folder],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def main(argv):
    if argv[:1] == ["--side"]:
        run_side(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), argv[5])
        return
    n, dims, runs = int(argv[0]), int(argv[1]), int(argv[2])
    root = argv[3] if len(argv) > 3 else tempfile.gettempdir()
    ratios, rss_ratios = [], []
    for run in range(runs):
        order = ["bulk", "put_batch"] if run % 2 == 0 else ["put_batch", "bulk"]
        got = {side: child(side, n, dims, 1000 + run, root) for side in order}
        ratio = got["bulk"]["rate"] / got["put_batch"]["rate"]
        rss_ratio = got["bulk"]["rss"] / got["bulk"]["stream_bytes"]
        ratios.append(ratio)
        rss_ratios.append(rss_ratio)
        print(f"run {run}: bulk {got['bulk']['rate']:.0f}/s ({got['bulk']['cpu']:.1f} CPU s), "
              f"put_batch {got['put_batch']['rate']:.0f}/s ({got['put_batch']['cpu']:.1f} CPU s), "
              f"ratio {ratio:.2f}; bulk peak RSS {got['bulk']['rss'] / 1e6:.0f} MB for a "
              f"{got['bulk']['stream_bytes'] / 1e6:.0f} MB stream ({rss_ratio:.2f}x); "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
    print(f"records/s ratio bulk_import_bytes / put_batch (min / median / max): {spread(ratios)}")
    print(f"peak RSS / stream bytes of bulk_import_bytes (min / median / max): {spread(rss_ratios)}")


if __name__ == "__main__":
    main(sys.argv[1:])
