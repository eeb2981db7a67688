#!/usr/bin/env python3
"""The first operation after a reopen, from Python: what an application waits for when its first
call after starting again is a write or a filtered search rather than a plain one.

    # a folder of 100,000 memory records, closed cleanly (Release build)
    build/rel/bench/reopen_bench /tmp/fa/db 100000 1 384 write
    # each module's first put, filtered search and plain search, modules alternating
    python3 bench/first_after_open.py /tmp/fa/db --modules OLD_DIR,NEW_DIR --cpus 4,5 --runs 3

Each measurement copies the folder (sparse, so the copy's files hold what the original's do),
opens the copy in a process of its own with the module found in one of --modules, and times the
open and then one call: a put of a new record, a search with a filter on a metadata field, or a
search without one. The records are bench/memory_records.h's (namespace "agent/main", a field
"category" of 37 values).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

CHILD = r"""
import sys, time
import numpy as np
import quelmdb_py
path, kind = sys.argv[1], sys.argv[2]
vector = np.random.default_rng(1).standard_normal(384).astype(np.float32)
began = time.perf_counter()
db = quelmdb_py.connect(path)
opened = time.perf_counter()
if kind == "put":
    db.memory.put("agent/main", "after-open", "the first write after the open", vector=vector)
elif kind == "filtered search":
    db.memory.search("agent/main", vector, filters={"category": "category-3"}, top_k=10)
else:
    db.memory.search("agent/main", vector, top_k=10)
done = time.perf_counter()
print(opened - began, done - opened)
db.close()
"""

KINDS = ["put", "filtered search", "search"]


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def measure(folder, work, module_dir, kind, cpus):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-a", "--sparse=always", folder, work], check=True)
    env = dict(os.environ, PYTHONPATH=module_dir)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CHILD, work, kind], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    shutil.rmtree(work, ignore_errors=True)
    return float(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder", help="a closed database folder (reopen_bench ... write)")
    ap.add_argument("--modules", required=True, help="comma-separated folders holding quelmdb_py builds")
    ap.add_argument("--cpus", default="4,5")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None, help="where the copies go (default: beside the folder)")
    args = ap.parse_args()
    modules = args.modules.split(",")
    work = args.work or args.folder.rstrip("/") + ".copy"
    figures = {}
    for run in range(args.runs):
        order = modules if run % 2 == 0 else modules[::-1]
        for module_dir in order:
            for kind in KINDS:
                before = load()
                opened, first = measure(args.folder, work, module_dir, kind, args.cpus)
                figures.setdefault((module_dir, kind), []).append((opened + first, first, before))
                print(f"run {run + 1} {module_dir} {kind}: open {opened:.3f} s, then {first:.3f} s (load {before})",
                      flush=True)
    print("\n| module | first call | open + call, s (min / median / max) | the call alone, s | load |")
    print("|---|---|---|---|---|")
    for (module_dir, kind), rows in figures.items():
        totals = sorted(r[0] for r in rows)
        calls = sorted(r[1] for r in rows)
        loads = sorted(float(r[2]) for r in rows)
        print(f"| {module_dir} | {kind} | {totals[0]:.3f} / {statistics.median(totals):.3f} / {totals[-1]:.3f} "
              f"| {calls[0]:.3f} / {statistics.median(calls):.3f} / {calls[-1]:.3f} | {loads[0]:.0f}-{loads[-1]:.0f} |")


if __name__ == "__main__":
    main()
