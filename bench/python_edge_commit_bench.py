"""add_edge and IQL RELATE rates under the default durability, from one thread and from four.

Each run builds a fresh persistent database of 2,000 nodes (insert_node, untimed), then times
--edges add_edge calls between random pairs (fixed seed) from one thread, the same count spread
over four threads (each its own pairs), and --edges RELATE statements from one thread. Beside
them: what one fdatasync of a small append costs on this file system (the floor of a commit
that syncs), measured on a scratch file in the same folder.

Usage (a Release build of the module):
  PYTHONPATH=build/rel/src/python taskset -c 5-6 python3 bench/python_edge_commit_bench.py --runs 3
"""
import argparse
import os
import random
import shutil
import statistics
import tempfile
import threading
import time

import quelmdb_py

NODES = 2000


def fdatasync_ms(folder, n=200):
    path = os.path.join(folder, "probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        start = time.perf_counter()
        for _ in range(n):
            os.write(fd, b"x" * 100)
            os.fdatasync(fd)
        return (time.perf_counter() - start) * 1000 / n
    finally:
        os.close(fd)


def pairs(seed, count):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        a, b = rng.randrange(1, NODES + 1), rng.randrange(1, NODES + 1)
        if a != b:
            out.append((a, b))
    return out


def one_run(folder, edges, run):
    path = os.path.join(folder, f"db{run}")
    db = quelmdb_py.connect(path)
    try:
        for i in range(1, NODES + 1):
            db.insert_node(i, f"n{i}", [])
        db.add_edge(1, 2, "e")  # the label interned

        work = pairs(run, edges)
        start = time.perf_counter()
        for a, b in work:
            db.add_edge(a, b, "e")
        one = edges / (time.perf_counter() - start)

        chunks = [pairs(100 + run * 4 + t, edges // 4) for t in range(4)]

        def worker(chunk):
            for a, b in chunk:
                db.add_edge(a, b, "e")

        threads = [threading.Thread(target=worker, args=(c,)) for c in chunks]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        four = (edges // 4) * 4 / (time.perf_counter() - start)

        work = pairs(1000 + run, edges)
        start = time.perf_counter()
        for a, b in work:
            db.query(f'RELATE NODE#{a} --"e"--> NODE#{b}')
        relate = edges / (time.perf_counter() - start)
    finally:
        db.close()
    return one, four, relate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--edges", type=int, default=1000)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="edgecommit-")
    try:
        rows = {"add_edge, 1 thread": [], "add_edge, 4 threads": [], "RELATE, 1 thread": [], "fdatasync (ms)": []}
        loads = []
        for run in range(args.runs):
            loads.append(open("/proc/loadavg").read().split()[0])
            rows["fdatasync (ms)"].append(fdatasync_ms(folder))
            one, four, relate = one_run(folder, args.edges, run)
            rows["add_edge, 1 thread"].append(one)
            rows["add_edge, 4 threads"].append(four)
            rows["RELATE, 1 thread"].append(relate)
            print(f"run {run}: add_edge {one:.0f}/s, 4 threads {four:.0f}/s, RELATE {relate:.0f}/s, "
                  f"fdatasync {rows['fdatasync (ms)'][-1]:.2f} ms (load {loads[-1]})", flush=True)
        print("| figure | min | median | max |")
        print("|---|---:|---:|---:|")
        for name, values in rows.items():
            print(f"| {name} | {min(values):.2f} | {statistics.median(values):.2f} | {max(values):.2f} |")
        print("loads:", ", ".join(loads))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
