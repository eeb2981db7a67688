#!/usr/bin/env python3
"""Bulk ingest from Python: the rate and the peak resident set of a bulk load of the memory
workload's data into a fresh persistent database, for one or more builds of the module.

    python3 bench/python_ingest_bench.py --work build/ingest --scale 10 --records 100000 --runs 3 \\
        --cpus 4-7 --side after=.venv/bin/python --side before=.venv_base/bin/python

The data is bench/memory_workload.py's (fixed seed, written once under --work; --scale 10 is
1,000,000 memories): payloads of 20-80 words from a 30,000-word Zipf vocabulary, six metadata
fields, 384-float vectors, 20 namespaces, 10% with a sparse vector. A side loads the first
--records of them (all by default) as memory_workload.py does: blocks of --block memories, each one
`put_batch_raw` call for its memories without a sparse vector and one `put_batch` call for the
others. A block's inputs are read from the files when its turn comes (the vectors by plain
reads, not a mapping), so the process holds one block of input at a time.

Each run runs every side once, in a process of its own pinned to --cpus, the order of the sides
rotating run by run, each on a fresh database; the load (/proc/loadavg) is printed before and
after each. A side reports the load's records/s (the calls alone), the close that follows, the
peak resident set above the one it had with the database open and no block read (VmHWM, reset
there), and checks that every namespace counts its memories.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_workload as mw  # noqa: E402
from bench_records import reset_peak_rss, rss_kib  # noqa: E402
from search_peers import load_avg  # noqa: E402

import numpy as np  # noqa: E402


def ensure_data(work, scale):
    meta = os.path.join(work, "meta.json")
    if os.path.exists(meta):
        with open(meta) as f:
            if json.load(f).get("scale") == scale:
                return
    mw.generate(work, scale, False)


class VectorRows:
    """Rows of vectors.npy read with plain file reads, so that no page of the file is mapped."""

    def __init__(self, path):
        self.f = open(path, "rb")
        major, _ = np.lib.format.read_magic(self.f)
        read_header = np.lib.format.read_array_header_1_0 if major == 1 else np.lib.format.read_array_header_2_0
        shape, _, dtype = read_header(self.f)
        self.dim, self.dtype, self.offset = shape[1], dtype, self.f.tell()

    def block(self, lo, hi):
        self.f.seek(self.offset + lo * self.dim * self.dtype.itemsize)
        return np.fromfile(self.f, self.dtype, (hi - lo) * self.dim).reshape(hi - lo, self.dim)


def blocks(work, n, size):
    """(first row, records, vectors) of each block of the first n memories."""
    rows = VectorRows(os.path.join(work, "vectors.npy"))
    with open(os.path.join(work, "records.jsonl")) as f:
        for lo in range(0, n, size):
            hi = min(n, lo + size)
            recs = [json.loads(f.readline()) for _ in range(lo, hi)]
            yield lo, recs, rows.block(lo, hi)


def load_block(db, recs, vecs):
    dense = [j for j, r in enumerate(recs) if r["sparse"] is None]
    sparse = [j for j, r in enumerate(recs) if r["sparse"] is not None]
    meta = mw.QuelmSide.meta
    if dense:
        db.put_batch_raw(np.ascontiguousarray(vecs[dense]), [recs[j]["key"] for j in dense],
                         payloads=[recs[j]["payload"] for j in dense],
                         metadatas=[meta(recs[j]["meta"]) for j in dense],
                         namespaces=[recs[j]["ns"] for j in dense])
    if sparse:
        db.put_batch([{"namespace": recs[j]["ns"], "key": recs[j]["key"], "payload": recs[j]["payload"],
                       "metadata": meta(recs[j]["meta"]), "vector": vecs[j],
                       "sparse_vector": {int(k): v for k, v in recs[j]["sparse"].items()}} for j in sparse])


def side_main(args):
    import quelmdb_py

    with open(os.path.join(args.work, "meta.json")) as f:
        n = json.load(f)["n"]
    n = min(n, args.records or n)
    # A folder of this process's own: another load beside it never removes its files.
    path = os.path.join(args.work, "stores", f"{args.name}-{os.getpid()}")
    shutil.rmtree(path, ignore_errors=True)
    db = quelmdb_py.connect(path)
    reset_peak_rss()
    base = rss_kib()[0]
    seconds = 0.0
    per_ns = {}
    for lo, recs, vecs in blocks(args.work, n, args.block):
        for r in recs:
            per_ns[r["ns"]] = per_ns.get(r["ns"], 0) + 1
        t0 = time.perf_counter()
        load_block(db, recs, vecs)
        seconds += time.perf_counter() - t0
        del recs, vecs
        print(f"{args.name}: {lo + args.block} loaded, {seconds:.0f} s, "
              f"peak {(rss_kib()[1] - base) / 1024:.0f} MiB", file=sys.stderr, flush=True)
    peak = rss_kib()[1] - base
    counted = all(db.count(ns) == c for ns, c in per_ns.items())
    t1 = time.perf_counter()
    db.close()
    print(json.dumps({"side": args.name, "n": n, "seconds": round(seconds, 1), "records_per_s": n / seconds,
                      "close_s": round(time.perf_counter() - t1, 1), "peak_rss_mib": peak / 1024,
                      "counted": counted}), flush=True)
    shutil.rmtree(path, ignore_errors=True)


def run(args):
    ensure_data(args.work, args.scale)
    sides = [s.split("=", 1) for s in args.side]
    results = {name: [] for name, _ in sides}
    for r in range(args.runs):
        order = sides[r % len(sides):] + sides[:r % len(sides)]
        for name, python in order:
            before = load_avg()
            cmd = ["taskset", "-c", args.cpus, python, os.path.abspath(__file__), "side", "--name", name,
                   "--work", args.work, "--block", str(args.block), "--records", str(args.records)]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            after = load_avg()
            lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
            if proc.returncode != 0 or not lines:
                print(f"run {r + 1} {name}: failed ({proc.returncode})\n{proc.stderr[-3000:]}", flush=True)
                continue
            rec = json.loads(lines[-1])
            rec.update(run=r + 1, load_before=before, load_after=after)
            results[name].append(rec)
            print(json.dumps(rec), flush=True)
    for name, recs in results.items():
        if not recs:
            continue
        rate = sorted(x["records_per_s"] for x in recs)
        peak = sorted(x["peak_rss_mib"] for x in recs)
        print(f"{name}: {recs[0]['n']} memories, {len(recs)} runs: records/s {rate[0]:.0f} / "
              f"{statistics.median(rate):.0f} / {rate[-1]:.0f}, peak RSS above the open database "
              f"{peak[0]:.0f} / {statistics.median(peak):.0f} / {peak[-1]:.0f} MiB (min / median / max), "
              f"every namespace counted: {all(x['counted'] for x in recs)}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", nargs="?", default="run", choices=["run", "side"])
    p.add_argument("--work", default="build/ingest")
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--cpus", default="4-7")
    p.add_argument("--block", type=int, default=200000)
    p.add_argument("--records", type=int, default=0, help="load the first N memories (0: all)")
    p.add_argument("--side", action="append", default=[], help="NAME=PYTHON, a build of the module")
    p.add_argument("--name", default="quelmdb")
    args = p.parse_args()
    if args.mode == "side":
        side_main(args)
    else:
        if not args.side:
            args.side = [f"quelmdb={sys.executable}"]
        run(args)


if __name__ == "__main__":
    main()
