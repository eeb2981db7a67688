#!/usr/bin/env python3
"""The index file's save and load against hnswlib's save_index and load_index (hnswlib from PyPI),
on the same points with the same graph parameters.

`index_file_bench <dir> <points> serve` writes the points to <dir>/base.f32 and then answers one
line per request: "build" builds its index afresh and saves it ("ready <bytes>"); "save", "load"
(copy mode) and "map" (mapped mode) time one call ("seconds <s>"). This script builds hnswlib's
index of the same points (L2, M 32, ef_construction 100, one thread per allowed core) in its own
process, which holds only its points and its index. Every run builds both indexes afresh; each
case is then timed once as a pair, the side that goes first switching at every measurement, with
the load (/proc/loadavg) printed before and after, and each side's CPU seconds (its own process's)
beside its time. Both processes are pinned to the same cores.
hnswlib's save is followed by an fsync of its file (save_index does not sync; ours does).

    /work/venv-peers/bin/python bench/index_file_bench_hnswlib.py \\
        --bench build/rel/bench/index_file_bench --dir /tmp/index_file_data --cpus 6,7 --runs 3
"""
import argparse
import importlib.metadata
import os
import statistics
import subprocess
import time

import hnswlib
import numpy as np


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--points", type=int, default=100000)
    ap.add_argument("--cpus", default="6,7", help="the cores both sides are pinned to (taskset form)")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    cores = {int(c) for c in args.cpus.split(",")}
    os.sched_setaffinity(0, cores)
    os.makedirs(args.dir, exist_ok=True)
    ours = subprocess.Popen(["taskset", "-c", args.cpus, args.bench, args.dir, str(args.points), "serve"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(request):
        ours.stdin.write(request + "\n")
        ours.stdin.flush()
        return ours.stdout.readline().split()

    path = os.path.join(args.dir, "hnswlib.bin")
    n = args.points

    def their_save(index):
        index.save_index(path)
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)

    def their_load():
        index = hnswlib.Index(space="l2", dim=128)
        index.load_index(path, max_elements=n)
        return index

    cases = {"save": ([], []), "load, copy": ([], []), "load, mapped": ([], [])}
    cpu = {name: ([], []) for name in cases}  # CPU seconds of each side's process during each call
    measurement = 0
    print(f"hnswlib {importlib.metadata.version('hnswlib')}; {n} points; cores {args.cpus}; {args.runs} runs")
    print(f"load before: {loadavg()}")
    for run in range(args.runs):
        t = time.perf_counter()
        ready = ask("build")
        our_build = time.perf_counter() - t
        base = np.fromfile(os.path.join(args.dir, "base.f32"), dtype=np.float32).reshape(n, 128)
        t = time.perf_counter()
        index = hnswlib.Index(space="l2", dim=128)
        index.init_index(max_elements=n, M=32, ef_construction=100, random_seed=20261212)
        index.add_items(base, np.arange(n), num_threads=len(cores))
        their_save(index)
        print(f"run {run + 1}: built ours in {our_build:.1f} s ({int(ready[1]) / 1e6:.1f} MB), "
              f"hnswlib's in {time.perf_counter() - t:.1f} s ({os.path.getsize(path) / 1e6:.1f} MB)")
        for name, request in (("save", "save"), ("load, copy", "load"), ("load, mapped", "map")):
            before = loadavg()

            def theirs():
                c0, t0 = time.process_time(), time.perf_counter()
                if name == "save":
                    their_save(index)
                    return time.perf_counter() - t0, time.process_time() - c0
                loaded = their_load()
                s, c = time.perf_counter() - t0, time.process_time() - c0
                del loaded  # untimed, as ours is dropped after its timing
                return s, c

            ours_first = measurement % 2 == 0
            measurement += 1
            if ours_first:
                reply = ask(request)
                b, b_cpu = theirs()
            else:
                b, b_cpu = theirs()
                reply = ask(request)
            a, a_cpu = float(reply[1]), float(reply[3])
            cases[name][0].append(a)
            cases[name][1].append(b)
            cpu[name][0].append(a_cpu)
            cpu[name][1].append(b_cpu)
            print(f"  {name:14s} ours {a:.3f} s (CPU {a_cpu:.3f} s), hnswlib {b:.3f} s (CPU {b_cpu:.3f} s) "
                  f"({'ours' if ours_first else 'hnswlib'} first); load {before} -> {loadavg()}", flush=True)
        del index, base
    ours.stdin.close()
    ours.wait()
    print("\n| case | this index, median s | hnswlib, median s | speed ratio min / median / max "
          "| CPU s, median: ours / hnswlib |\n|---|---:|---:|---:|---:|")
    for name, (a, b) in cases.items():
        r = sorted(y / x for x, y in zip(a, b))
        print(f"| {name} / hnswlib | {statistics.median(a):.3f} | {statistics.median(b):.3f} | "
              f"{r[0]:.2f} / {statistics.median(r):.2f} / {r[-1]:.2f} | "
              f"{statistics.median(cpu[name][0]):.3f} / {statistics.median(cpu[name][1]):.3f} |")
    print(f"\nload after: {loadavg()}")
    for f in ("hnswlib.bin", "base.f32", "vector_index.bin", "vector_index.bin.sum"):
        try:
            os.remove(os.path.join(args.dir, f))
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
