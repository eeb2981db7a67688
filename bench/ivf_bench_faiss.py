#!/usr/bin/env python3
"""The IVF index against FAISS's IVF-Flat as users install it (faiss-cpu from PyPI), at equal recall.

Both sides read the same data, dumped once by `ivf_bench dump`, and run as adjacent processes:
ours is `ivf_bench run` (through the index port), FAISS is this script's `side` mode (through its
Python API, timed around the search calls only). Each side is pinned with taskset to the same
cores and given the same thread count; the two alternate, the first side switching every run.
Each run gives both sides' recall@10 / queries-per-second curves over the probe counts; the
ratio at a recall is read off the curves by linear interpolation between neighbouring probe
counts. Each rate is the best of four quarter-second windows on both sides (other tenants of a
shared machine only ever slow a window down). The tables give min / median / max of each ratio
over the runs, and the load.

    build/venv/bin/python bench/ivf_bench_faiss.py --bench build/release/bench/ivf_bench \\
        --dir build/ivf_data --cpus 4-7 --runs 3
    # the data: --points 100000 --queries 1000 --clusters 100 --spread 0.35
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


# ---- FAISS's side, run in its own process ----

def faiss_side(args):
    import faiss
    import numpy as np

    cpus = parse_cpus(args.cpus)
    with open(os.path.join(args.dir, "shape")) as f:
        n, nq, dim, k = (int(x) for x in f.read().split())
    base = np.fromfile(os.path.join(args.dir, "base.f32"), dtype=np.float32).reshape(n, dim)
    queries = np.fromfile(os.path.join(args.dir, "queries.f32"), dtype=np.float32).reshape(nq, dim)
    truth = np.fromfile(os.path.join(args.dir, "truth.u64"), dtype=np.uint64).reshape(nq, k).astype(np.int64)
    lists = int(n ** 0.5) + 1  # the same list count as ours

    os.sched_setaffinity(0, set(cpus))
    faiss.omp_set_num_threads(len(cpus))
    index = faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, lists, faiss.METRIC_L2)
    t0 = time.perf_counter()
    index.train(base)
    index.add(base)
    build = time.perf_counter() - t0
    print(json.dumps({"side": "faiss", "threads": len(cpus), "build_s": round(build, 4), "lists": lists,
                      "version": faiss.__version__}), flush=True)

    def best_of_windows(window):
        """The best of four windows, as ivf_bench measures: other tenants only slow a window down."""
        return max(window() for _ in range(4))

    def per_call_qps(threads):
        """One query per call on one core, timed around each call."""
        os.sched_setaffinity(0, {cpus[0]})
        faiss.omp_set_num_threads(threads)
        return best_of_windows(per_call_window)

    def per_call_window():
        inside, calls, i = 0.0, 0, 0
        start = time.perf_counter()
        while time.perf_counter() - start < 0.25:
            q = queries[i:i + 1]
            t0 = time.perf_counter()
            index.search(q, k)
            inside += time.perf_counter() - t0
            calls += 1
            i = (i + 1) % nq
        return calls / inside

    def batch_qps(cores):
        """All queries in one call, FAISS spreading them over its threads."""
        os.sched_setaffinity(0, set(cores))
        faiss.omp_set_num_threads(len(cores))
        return best_of_windows(batch_window)

    def batch_window():
        inside, calls = 0.0, 0
        while inside < 0.25:
            t0 = time.perf_counter()
            index.search(queries, k)
            inside += time.perf_counter() - t0
            calls += nq
        return calls / inside

    for p in args.probes:
        index.nprobe = p
        os.sched_setaffinity(0, set(cpus))
        faiss.omp_set_num_threads(len(cpus))
        _, labels = index.search(queries, k)
        hits = sum(len(set(labels[i].tolist()) & set(truth[i].tolist())) for i in range(nq))
        row = {"side": "faiss", "probes": p, "recall": round(hits / (nq * k), 4),
               "qps1": round(per_call_qps(1), 1), "qps1_batch": round(batch_qps([cpus[0]]), 1),
               "qpsn": round(batch_qps(cpus), 1)}
        print(json.dumps(row), flush=True)


# ---- the driver ----

def run_side(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    head = next(r for r in rows if "build_s" in r)
    return head, [r for r in rows if "probes" in r]


def qps_at(curve, recall, key):
    """QPS at `recall` on a curve of (recall, qps) points ordered by probes; None off the curve."""
    pts = [(r["recall"], r[key]) for r in curve]
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= recall <= r1:
            return q0 if r1 == r0 else q0 + (q1 - q0) * (recall - r0) / (r1 - r0)
    return next((q for r, q in pts if r == recall), None)


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def driver(args):
    os.makedirs(args.dir, exist_ok=True)
    if not os.path.exists(os.path.join(args.dir, "shape")) or args.redump:
        subprocess.run([args.bench, "dump", args.dir, str(args.points), str(args.queries), str(args.clusters),
                        str(args.spread)], check=True)
    probes = ",".join(str(p) for p in args.probes)
    ours = [args.bench, "run", args.dir, args.cpus, probes]
    theirs = ["taskset", "-c", args.cpus, sys.executable, os.path.abspath(__file__), "side", "--dir", args.dir,
              "--cpus", args.cpus, "--probes", probes]
    runs, loads = [], []
    for run in range(args.runs):
        result = {}
        loads.append(loadavg())
        order = [("quelm", ["taskset", "-c", args.cpus] + ours), ("faiss", theirs)]
        if run % 2:
            order.reverse()
        for side, cmd in order:
            result[side] = run_side(cmd)
        loads.append(loadavg())
        runs.append(result)
        print(f"run {run + 1}: " + json.dumps(result), file=sys.stderr, flush=True)

    threads = len(parse_cpus(args.cpus))
    print(f"cores {args.cpus} ({threads} threads), {args.runs} runs, load before/after each run: "
          + "; ".join(loads))
    print(f"faiss-cpu {runs[0]['faiss'][0].get('version')}, lists {runs[0]['quelm'][0]['lists']}")
    print("\nbuild (train + list), seconds, median of runs: quelm "
          f"{statistics.median(r['quelm'][0]['build_s'] for r in runs):.3f}, faiss "
          f"{statistics.median(r['faiss'][0]['build_s'] for r in runs):.3f}; time ratio quelm / faiss (min / median / "
          f"max): {spread([r['quelm'][0]['build_s'] / r['faiss'][0]['build_s'] for r in runs])}")

    print("\n| probes | recall quelm | recall faiss | QPS quelm 1 | QPS faiss 1 (per call) | QPS faiss 1 (batch) "
          f"| QPS quelm {threads} | QPS faiss {threads} (batch) |\n|---|---|---|---|---|---|---|---|")
    for i, p in enumerate(args.probes):
        q = [r["quelm"][1][i] for r in runs]
        f = [r["faiss"][1][i] for r in runs]
        med = lambda rows, key: statistics.median(x[key] for x in rows)  # noqa: E731
        print(f"| {p} | {med(q, 'recall'):.4f} | {med(f, 'recall'):.4f} | {med(q, 'qps1'):.0f} | {med(f, 'qps1'):.0f} "
              f"| {med(f, 'qps1_batch'):.0f} | {med(q, 'qpsn'):.0f} | {med(f, 'qpsn'):.0f} |")

    print("\nQPS ratio quelm / faiss at equal recall (min / median / max over the runs):\n")
    print("| recall | 1 thread vs per call | 1 thread vs batch | "
          f"{threads} threads vs batch |\n|---|---|---|---|")
    for target in args.recalls:
        cells = []
        for ours_key, theirs_key in (("qps1", "qps1"), ("qps1", "qps1_batch"), ("qpsn", "qpsn")):
            ratios = []
            for r in runs:
                a, b = qps_at(r["quelm"][1], target, ours_key), qps_at(r["faiss"][1], target, theirs_key)
                ratios.append(a / b if a and b else None)
            cells.append(spread(ratios))
        print(f"| {target} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", nargs="?", default="drive", choices=["drive", "side"])
    ap.add_argument("--bench", default="build/release/bench/ivf_bench")
    ap.add_argument("--dir", default="build/ivf_data")
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--probes", type=lambda s: [int(x) for x in s.split(",")], default=[1, 2, 3, 4, 5, 6, 8, 10, 15, 20])
    ap.add_argument("--recalls", type=lambda s: [float(x) for x in s.split(",")], default=[0.9, 0.95, 0.99])
    ap.add_argument("--points", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--spread", type=float, default=0.35)
    ap.add_argument("--redump", action="store_true")
    args = ap.parse_args()
    faiss_side(args) if args.mode == "side" else driver(args)


if __name__ == "__main__":
    main()
