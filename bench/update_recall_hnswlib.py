#!/usr/bin/env python3
"""Self-recall after rounds of vector replacements: our index against hnswlib (PyPI) on the same data.

`update_recall_bench <points> <dim> <rounds> <share> <dir> stepped` draws every vector first,
writes them to <dir> (the first vectors, and each round's replaced ids with their new vectors),
then waits for a line on its input before its build and before each round of replacements. This
script drives it step by step and times hnswlib's same step (cosine as the inner product on unit
vectors, M 32, ef_construction 100, ef 100, one thread; a replacement is add_items of a present
label, one at a time, in the order ours took them) right before or after ours: the side that goes
first swaps at every step and from run to run. Each run builds both indexes afresh. The load is
printed before and after every measurement. Both sides run on the cores this process may use (run
it under `taskset -c`; our bench inherits the affinity), one after the other, never at once.

Prints per run and step both sides' seconds and self-recall@10 (ours also at full breadth), then
min / median / max over the runs of each side's seconds per round of replacements and of the
ratio of ours to hnswlib's, taken within each run.

    taskset -c 2 /work/venv-peers/bin/python bench/update_recall_hnswlib.py \\
        --bench build/rel/bench/update_recall_bench --dir /tmp/update_recall --runs 3 2000 16 5 1.0
"""
import argparse
import importlib.metadata
import os
import statistics
import subprocess
import time

import hnswlib
import numpy as np

M, EF_CONSTRUCTION, EF_SEARCH, K = 32, 100, 100, 10


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def self_recall(index, data):
    labels, _ = index.knn_query(data, k=K, num_threads=1)
    return float(np.mean([i in row for i, row in enumerate(labels.tolist())]))


class Ours:
    """Our bench in stepped mode: one step per line sent."""

    def __init__(self, bench, args, dir_):
        self.proc = subprocess.Popen([bench, *args, dir_, "stepped"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("update_recall_bench did not start")

    def step(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        words = self.proc.stdout.readline().split()  # step <r> seconds <s> recall <r> full <r>
        if len(words) != 8:
            raise SystemExit("update_recall_bench ended early")
        return float(words[3]), float(words[5]), float(words[7])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class Theirs:
    """hnswlib replaying the same steps from the files ours wrote."""

    def __init__(self, dir_):
        self.dir = dir_
        with open(os.path.join(dir_, "shape")) as f:
            self.n, self.dim, self.rounds = (int(x) for x in f.read().split())
        self.data = np.fromfile(os.path.join(dir_, "initial.f32"), dtype=np.float32).reshape(self.n, self.dim)
        self.index = None

    def step(self, r):
        if r == 0:
            self.index = hnswlib.Index(space="ip", dim=self.dim)
            self.index.init_index(max_elements=self.n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
            self.index.set_ef(EF_SEARCH)
            self.index.set_num_threads(1)
            start = time.perf_counter()
            for i in range(self.n):  # one by one, as ours
                self.index.add_items(self.data[i : i + 1], np.array([i]))
            seconds = time.perf_counter() - start
        else:
            ids = np.fromfile(os.path.join(self.dir, f"round{r}.u32"), dtype=np.uint32).astype(np.int64)
            vectors = np.fromfile(os.path.join(self.dir, f"round{r}.f32"), dtype=np.float32).reshape(len(ids), self.dim)
            start = time.perf_counter()
            for i, v in zip(ids, vectors):  # one by one, in the order ours took them
                self.index.add_items(v[None, :], np.array([i]))
            seconds = time.perf_counter() - start
            self.data[ids] = vectors
        return seconds, self_recall(self.index, self.data)


def timed(what, f):
    before = load()
    out = f()
    return out, f"{what} {before} -> {load()}"


def run(args, number):
    ours = Ours(args.bench, args.args, args.dir)
    theirs = Theirs(args.dir)
    print(f"\nRun {number}:\n")
    print("| step | first | quelm s | hnswlib s | quelm recall | quelm, full breadth | hnswlib recall | load (1, 5, 15 min) |")
    print("|---|---|---|---|---|---|---|---|")
    rows = []
    for r in range(theirs.rounds + 1):
        ours_first = (r + number) % 2 == 0
        if ours_first:
            (o, lo), (t, lt) = timed("quelm", ours.step), timed("hnswlib", lambda: theirs.step(r))
        else:
            (t, lt), (o, lo) = timed("hnswlib", lambda: theirs.step(r)), timed("quelm", ours.step)
        name = "build" if r == 0 else f"round {r}"
        print(f"| {name} | {'quelm' if ours_first else 'hnswlib'} | {o[0]:.3f} | {t[0]:.3f} | {o[1]:.4f} | "
              f"{o[2]:.4f} | {t[1]:.4f} | {lo}; {lt} |", flush=True)
        rows.append((o[0], t[0]))
    ours.close()
    return rows


def spread(values):
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("args", nargs="*", default=["2000", "16", "5", "0.5"])
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    print(f"hnswlib {importlib.metadata.version('hnswlib')}; points, dim, rounds, share: {' '.join(args.args)}; "
          f"cores {sorted(os.sched_getaffinity(0))}; load {load()}")
    runs = [run(args, number) for number in range(1, args.runs + 1)]
    ours_rounds = [o for rows in runs for o, _ in rows[1:]]
    theirs_rounds = [t for rows in runs for _, t in rows[1:]]
    ratios = [sum(o for o, _ in rows[1:]) / sum(t for _, t in rows[1:]) for rows in runs]
    builds = [rows[0][0] / rows[0][1] for rows in runs]
    print("\n| | quelm | hnswlib | quelm / hnswlib (per run) |\n|---|---|---|---|")
    print(f"| s per round (min / median / max over the rounds of {len(runs)} runs) | {spread(ours_rounds)} | "
          f"{spread(theirs_rounds)} | {spread(ratios)} |")
    print(f"| build, s | {spread([r[0][0] for r in runs])} | {spread([r[0][1] for r in runs])} | {spread(builds)} |")
    print(f"\nload at the end {load()}")


if __name__ == "__main__":
    main()
