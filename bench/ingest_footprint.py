#!/usr/bin/env python3
"""The folder after the memory workload's ingest, before and after close, with the ingest's
speed beside it, for two builds of the module run in turn: bench/memory_workload.py's QuelmDB
ingest (its bulk path over every bulk row, then the single puts), each run in a child process of
its own pinned to --cpus, the modules alternating run by run.

    python3 -c 'import sys; sys.path.insert(0, "bench"); import memory_workload as mw; mw.generate("/tmp/mw", 1.0, False)'
    python3 bench/ingest_footprint.py --work /tmp/mw --modules old=/tmp/old,new=build/rel/src/python --runs 3 --cpus 4-5

A module is a folder holding quelmdb_py; NAME=DIR:VAR=VALUE also sets an environment variable
for that side. Disk figures are allocated blocks (st_blocks), split by coarse kind as
bench/footprint_profile.py splits them; the load average is read at each run's start and end.
With --flush the child calls flush() after the ingest, and the folder is measured after it.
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

MiB = 2**20


def child(work, singles, flush):
    import memory_workload as mw
    from footprint_profile import du_by_kind, growth_line

    data = mw.Data(work)
    path = os.path.join(work, "stores", "footprint")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    side = mw.QuelmSide(path, data)
    t0 = time.perf_counter()
    side.bulk(0, data.n)
    t_bulk = time.perf_counter() - t0
    singles = min(singles, data.singles)
    t1 = time.perf_counter()
    for i in range(data.n, data.n + singles):
        side.put(i)
    t_single = time.perf_counter() - t1
    flushed = None
    if flush:
        side.db.flush()
        flushed = sum(du_by_kind(path)[0].values()) / MiB
    before = sum(du_by_kind(path)[0].values())
    kinds = growth_line(path)
    t2 = time.perf_counter()
    side.close()
    t_close = time.perf_counter() - t2
    after = sum(du_by_kind(path)[0].values())
    shutil.rmtree(path, ignore_errors=True)
    print(json.dumps({"records": data.n, "bulk_rps": data.n / t_bulk, "singles": singles,
                      "single_ps": singles / t_single if singles else 0.0, "before_mib": before / MiB,
                      "after_mib": after / MiB, "close_s": t_close, "kinds": kinds, "flushed_mib": flushed}), flush=True)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--modules", default="")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="4-5")
    ap.add_argument("--singles", type=int, default=10000)
    ap.add_argument("--flush", action="store_true", help="call flush() after the ingest, before the measures")
    ap.add_argument("--child", action="store_true")
    args = ap.parse_args()
    if args.child:
        child(args.work, args.singles, args.flush)
        return
    sides = []
    for item in args.modules.split(","):
        name, _, spec = item.partition("=")
        folder, *env = spec.split(":")
        sides.append((name, os.path.abspath(folder), dict(e.split("=", 1) for e in env)))
    results = {name: [] for name, _, _ in sides}
    for r in range(args.runs):
        order = sides if r % 2 == 0 else sides[::-1]
        for name, folder, extra in order:
            env = dict(os.environ, PYTHONPATH=folder, **extra)
            start = load()
            out = subprocess.run(["taskset", "-c", args.cpus, sys.executable, os.path.abspath(__file__), "--child",
                                  "--work", args.work, "--singles", str(args.singles)] + (["--flush"] if args.flush else []),
                                 env=env, capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{name} run {r} failed: {out.stderr[-2000:]}", flush=True)
                continue
            row = json.loads(out.stdout.strip().splitlines()[-1])
            row["load"] = f"{start}-{load()}"
            results[name].append(row)
            print(f"{name:6s} run {r}: before close {row['before_mib']:7.1f} MiB, after {row['after_mib']:7.1f} MiB, "
                  f"bulk {row['bulk_rps']:6.0f} records/s, singles {row['single_ps']:6.0f}/s, close {row['close_s']:.2f} s, "
                  f"load {row['load']}\n         {row['kinds']}", flush=True)
    for name, rows in results.items():
        if not rows:
            continue
        def mmm(key, fmt="{:.1f}"):
            v = sorted(x[key] for x in rows)
            return " / ".join(fmt.format(x) for x in (v[0], statistics.median(v), v[-1]))
        print(f"{name}: before close {mmm('before_mib')} MiB; after close {mmm('after_mib')} MiB; "
              f"bulk {mmm('bulk_rps', '{:.0f}')} records/s; singles {mmm('single_ps', '{:.0f}')}/s; "
              f"close {mmm('close_s', '{:.2f}')} s; loads {', '.join(x['load'] for x in rows)}")


if __name__ == "__main__":
    main()
