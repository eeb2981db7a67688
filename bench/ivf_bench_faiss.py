#!/usr/bin/env python3
"""The IVF index against FAISS's IVF-Flat as users install it (faiss-cpu from PyPI), at equal recall.

Both sides read the same data, dumped once by `ivf_bench dump`, and run as two processes side
by side, each holding only its own data: ours is `ivf_bench serve` (through the index port),
FAISS is this script's `side` mode (through its Python API, timed around the calls only). Each
side is pinned with taskset to the same cores, with as many threads as cores. A run starts both
afresh, then asks them for one measurement at a time (the build, then recall and rates at each
probe count), the two taking turns, the first side switching every measurement and every run;
the load average is read before and after each measurement. Each run builds both indexes anew.
Each run gives both sides' recall@10 / queries-per-second curves over the probe counts; the
ratio at a recall is read off the curves by linear interpolation between neighbouring probe
counts. Each rate is the best of four quarter-second windows on both sides (other tenants of a
shared machine only ever slow a window down). On one core each side also gives its rate per
processor second spent inside the calls, which a loaded machine does not stretch. The tables give min / median / max of each ratio
over the runs, and the load.

    /work/venv-peers/bin/python bench/ivf_bench_faiss.py --bench build/rel/bench/ivf_bench \\
        --dir build/ivf_data --cpus 4-7 --runs 3
    # the data: --points 100000 --queries 1000 --clusters 100 --spread 0.35

FAISS's wheel bundles its own OpenBLAS (0.3.15 in faiss-cpu 1.16.1), which takes processors
newer than it knows (AMD's Zen 4, for one) for old ones and runs its generic Prescott kernels:
the training's matrix products then take several times as long. The driver starts FAISS's side
with OPENBLAS_CORETYPE set for this processor (--coretype, by default chosen from the
processor's features: SkylakeX where AVX-512F is usable, else Haswell with AVX2), and the side
reports, through threadpoolctl, the kernel family that FAISS's OpenBLAS actually runs; the driver
stops when it is not the one asked for.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def default_coretype():
    """The OpenBLAS kernel family for this processor: its widest vector unit that OpenBLAS 0.3.15 knows."""
    flags = set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags.update(line.split(":", 1)[1].split())
                break
    if "avx512f" in flags:
        return "SkylakeX"
    return "Haswell" if "avx2" in flags else ""


def faiss_blas():
    """The kernel family and version of the OpenBLAS that FAISS loaded (not NumPy's own)."""
    from threadpoolctl import threadpool_info
    for lib in threadpool_info():
        if lib.get("internal_api") == "openblas" and "faiss" in lib.get("filepath", ""):
            return lib.get("architecture"), lib.get("version")
    return None, None


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.extend(range(int(lo), int(hi or lo) + 1))
    return cpus


# ---- FAISS's side, run in its own process ----

class FaissSide:
    """FAISS's IVF-Flat on the dumped data, measured on command like `ivf_bench serve`."""

    def __init__(self, args):
        import faiss
        import numpy as np
        self.faiss = faiss
        self.cpus = parse_cpus(args.cpus)
        with open(os.path.join(args.dir, "shape")) as f:
            self.n, self.nq, self.dim, self.k = (int(x) for x in f.read().split())
        self.base = np.fromfile(os.path.join(args.dir, "base.f32"), dtype=np.float32).reshape(self.n, self.dim)
        self.queries = np.fromfile(os.path.join(args.dir, "queries.f32"), dtype=np.float32).reshape(self.nq, self.dim)
        self.truth = np.fromfile(os.path.join(args.dir, "truth.u64"), dtype=np.uint64).reshape(self.nq, self.k)
        self.truth = self.truth.astype(np.int64)
        self.lists = int(self.n ** 0.5) + 1  # the same list count as ours
        self.index = None
        self.blas, self.blas_version = faiss_blas()

    def build(self):
        faiss = self.faiss
        os.sched_setaffinity(0, set(self.cpus))
        faiss.omp_set_num_threads(len(self.cpus))
        self.index = faiss.IndexIVFFlat(faiss.IndexFlatL2(self.dim), self.dim, self.lists, faiss.METRIC_L2)
        t0, c0 = time.perf_counter(), time.process_time()
        self.index.train(self.base)
        self.index.add(self.base)
        build, build_cpu = time.perf_counter() - t0, time.process_time() - c0
        return {"side": "faiss", "threads": len(self.cpus), "build_s": round(build, 4),
                "build_cpu_s": round(build_cpu, 4), "lists": self.lists,
                "version": faiss.__version__, "blas": self.blas, "blas_version": self.blas_version}

    def probe(self, p):
        faiss, index, cpus, k = self.faiss, self.index, self.cpus, self.k
        index.nprobe = p
        os.sched_setaffinity(0, set(cpus))
        faiss.omp_set_num_threads(len(cpus))
        _, labels = index.search(self.queries, k)
        hits = sum(len(set(labels[i].tolist()) & set(self.truth[i].tolist())) for i in range(self.nq))

        def best_of_windows(window):
            """The best of four windows, as ivf_bench measures: other tenants only slow a window down.
            Each window gives (rate per wall second, rate per processor second of this thread)."""
            rates = [window() for _ in range(4)]
            return max(r[0] for r in rates), max(r[1] for r in rates)

        def per_call_window():
            inside, cpu, calls, i = 0.0, 0.0, 0, 0
            start = time.perf_counter()
            while time.perf_counter() - start < 0.25:
                q = self.queries[i:i + 1]
                t0, c0 = time.perf_counter(), time.thread_time()
                index.search(q, k)
                cpu += time.thread_time() - c0
                inside += time.perf_counter() - t0
                calls += 1
                i = (i + 1) % self.nq
            return calls / inside, calls / max(cpu, 1e-9)

        def batch_window():
            inside, cpu, calls = 0.0, 0.0, 0
            while inside < 0.25:
                t0, c0 = time.perf_counter(), time.thread_time()
                index.search(self.queries, k)
                cpu += time.thread_time() - c0
                inside += time.perf_counter() - t0
                calls += self.nq
            return calls / inside, calls / max(cpu, 1e-9)

        def on(cores, window):
            os.sched_setaffinity(0, set(cores))
            faiss.omp_set_num_threads(len(cores))
            return best_of_windows(window)

        # One query per call on one core; the whole batch in one call on one core and on all. On
        # one core FAISS's OpenMP runs the calls on this thread, so its processor time is theirs.
        per_call, batch1, batch_n = on([cpus[0]], per_call_window), on([cpus[0]], batch_window), on(cpus, batch_window)
        return {"side": "faiss", "probes": p, "recall": round(hits / (self.nq * k), 4),
                "qps1": round(per_call[0], 1), "qps1_cpu": round(per_call[1], 1),
                "qps1_batch": round(batch1[0], 1), "qps1_batch_cpu": round(batch1[1], 1),
                "qpsn": round(batch_n[0], 1)}


def faiss_side(args):
    side = FaissSide(args)
    print(json.dumps({"side": "faiss", "ready": True, "blas": side.blas}), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "build":
            row = side.build()
        elif cmd.startswith("probe "):
            row = side.probe(int(cmd.split()[1]))
        elif cmd == "quit":
            break
        else:
            raise SystemExit(f"unknown command {cmd}")
        print(json.dumps(row), flush=True)


# ---- the driver ----

class Side:
    """A side's process, started pinned, answering one measurement per command."""

    def __init__(self, name, cmd, env=None):
        self.name = name
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.ready = self.read()  # the data is loaded

    def read(self):
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit(f"{self.name} side ended early (exit {self.proc.wait()})")
            if line.startswith("{"):
                return json.loads(line)

    def ask(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        return self.read()

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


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
    ours = ["taskset", "-c", args.cpus, args.bench, "serve", args.dir, args.cpus]
    theirs = ["taskset", "-c", args.cpus, sys.executable, os.path.abspath(__file__), "side", "--dir", args.dir,
              "--cpus", args.cpus]
    coretype = default_coretype() if args.coretype == "auto" else args.coretype
    faiss_env = dict(os.environ)
    if coretype:
        faiss_env["OPENBLAS_CORETYPE"] = coretype
    commands = ["build"] + [f"probe {p}" for p in args.probes]
    runs, build_loads = [], []
    for run in range(args.runs):
        # Fresh processes each run: each builds its index anew. The sides take turns measurement
        # by measurement (the first side switching every measurement and every run); only one
        # side runs at a time, and the load is read before and after each measurement.
        sides = {"quelm": Side("quelm", ours), "faiss": Side("faiss", theirs, faiss_env)}
        blas = sides["faiss"].ready.get("blas")
        if coretype and (blas or "").lower() != coretype.lower():
            raise SystemExit(f"FAISS's OpenBLAS runs {blas} kernels, not the {coretype} ones asked for")
        result = {"quelm": [None, []], "faiss": [None, []]}
        for m, cmd in enumerate(commands):
            order = ["quelm", "faiss"] if (run + m) % 2 == 0 else ["faiss", "quelm"]
            for name in order:
                before = loadavg()
                row = sides[name].ask(cmd)
                row["load"] = f"{before} / {loadavg()}"
                if cmd == "build":
                    result[name][0] = row
                    build_loads.append(f"run {run + 1} {name} {row['load']}")
                else:
                    result[name][1].append(row)
                print(f"run {run + 1} {name} {cmd}: " + json.dumps(row), file=sys.stderr, flush=True)
        for side in sides.values():
            side.close()
        runs.append(result)

    threads = len(parse_cpus(args.cpus))
    print(f"cores {args.cpus} ({threads} threads), {args.runs} runs, sides alternating per measurement")
    first = runs[0]['faiss'][0]
    print(f"faiss-cpu {first.get('version')}, its OpenBLAS {first.get('blas_version')} running {first.get('blas')} "
          f"kernels (OPENBLAS_CORETYPE={coretype or 'unset'}), lists {runs[0]['quelm'][0]['lists']}")
    print("\nbuild (train + list), seconds, min / median / max of runs: quelm "
          f"{spread([r['quelm'][0]['build_s'] for r in runs])}, faiss {spread([r['faiss'][0]['build_s'] for r in runs])}"
          f"; time ratio quelm / faiss: {spread([r['quelm'][0]['build_s'] / r['faiss'][0]['build_s'] for r in runs])}")
    print("build, processor seconds of all threads, min / median / max of runs: quelm "
          f"{spread([r['quelm'][0]['build_cpu_s'] for r in runs])}, faiss "
          f"{spread([r['faiss'][0]['build_cpu_s'] for r in runs])}; ratio quelm / faiss: "
          f"{spread([r['quelm'][0]['build_cpu_s'] / r['faiss'][0]['build_cpu_s'] for r in runs])}")
    print("load (1, 5, 15 min) before / after each build: " + "; ".join(build_loads))
    probe_loads = [float(x) for r in runs for side in r.values() for row in side[1]
                   for x in (row["load"].split()[0], row["load"].split()[-3])]
    if probe_loads:
        print(f"load (1 min) before and after the probe measurements: {min(probe_loads):.2f} to {max(probe_loads):.2f}")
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
          f"{threads} threads vs batch | 1 thread vs batch, per processor second |\n|---|---|---|---|---|")
    for target in args.recalls:
        cells = []
        for ours_key, theirs_key in (("qps1", "qps1"), ("qps1", "qps1_batch"), ("qpsn", "qpsn"),
                                     ("qps1_cpu", "qps1_batch_cpu")):
            ratios = []
            for r in runs:
                a, b = qps_at(r["quelm"][1], target, ours_key), qps_at(r["faiss"][1], target, theirs_key)
                ratios.append(a / b if a and b else None)
            cells.append(spread(ratios))
        print(f"| {target} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", nargs="?", default="drive", choices=["drive", "side"])
    ap.add_argument("--bench", default="build/rel/bench/ivf_bench")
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
    ap.add_argument("--coretype", default="auto",
                    help="OPENBLAS_CORETYPE for FAISS's side: auto (from the processor's features), a name, or ''")
    args = ap.parse_args()
    faiss_side(args) if args.mode == "side" else driver(args)


if __name__ == "__main__":
    main()
