#!/usr/bin/env python3
"""The ingest's peak resident set above the data: QuelmDB built from two trees (the one before
the database-wide write buffer and the one after it) against Chroma, each side in a process of
its own, pinned to the same cores, the sides alternating run by run. The data and each side's
bulk path are the memory workload's (bench/memory_workload.py: 100,000 x --scale memories in 20
namespaces, 384-float vectors, payloads of 20-80 words, six metadata fields); then --singles
single puts. A side's figure is its process's high-water mark (VmHWM) less the resident set it
had with the data loaded, as the memory workload reports it.

    # the tree before built into /tmp/base (its module in /tmp/base/build/src/python)
    python3 bench/write_buffer_bench.py --work /tmp/wb --cpus 4-5 --runs 3 \\
        --before /tmp/base/build/src/python --after build/rel/src/python
    python3 bench/write_buffer_bench.py report --work /tmp/wb
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_workload as mw  # noqa: E402
from bench_records import rss_kib  # noqa: E402
from search_peers import load_avg, run_measuring_child  # noqa: E402

SIDES = {"quelmdb_before": "quelmdb", "quelmdb_after": "quelmdb", "chroma": "chroma"}


def side_main(args):
    data = mw.Data(args.work)
    base_rss = rss_kib()[0]
    path = os.path.join(args.work, "stores", args.side)
    import shutil
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    side = mw.SIDES[SIDES[args.side]](path, data)
    t0 = time.perf_counter()
    side.bulk(0, data.n)
    singles = min(args.singles, data.singles)
    for i in range(data.n, data.n + singles):
        side.put(i)
    seconds = time.perf_counter() - t0
    mw.emit(args.side, "ingest peak RSS", (rss_kib()[1] - base_rss) / 1024, "MiB above the data")
    mw.emit(args.side, "ingest", (data.n + singles) / seconds, "records/s", seconds=round(seconds, 1))
    side.close()
    shutil.rmtree(path, ignore_errors=True)


def run(args):
    if not os.path.exists(os.path.join(args.work, "meta.json")):
        print(f"generating data in {args.work} (load {load_avg()})", file=sys.stderr, flush=True)
        mw.generate(args.work, args.scale, False)
    out_name = os.path.join(args.work, "write_buffer.jsonl")
    sides = args.sides.split(",")
    with open(out_name, "a") as out:
        for r in range(args.runs):
            k = r % len(sides)
            for side in sides[k:] + sides[:k]:
                python = args.peer_python if side == "chroma" else sys.executable
                env = {}
                if side == "quelmdb_before":
                    env["PYTHONPATH"] = os.path.abspath(args.before)
                elif side == "quelmdb_after":
                    env["PYTHONPATH"] = os.path.abspath(args.after)
                cmd = ["taskset", "-c", args.cpus, python, os.path.abspath(__file__), "side", side,
                       "--work", args.work, "--singles", str(args.singles)]
                run_measuring_child(cmd, side, r, out, env=env)
    report(out_name)


def report(out_name):
    rows = {}
    with open(out_name) as f:
        for line in f:
            rec = json.loads(line)
            rows.setdefault((rec["side"], rec["measure"]), []).append(rec)
    print("| side | measure | min / median / max | load before each run |")
    print("|---|---|---|---|")
    for (side, measure), recs in sorted(rows.items()):
        values = [r["value"] for r in recs]
        print("| %s | %s (%s) | %.0f / %.0f / %.0f | %s |" % (
            side, measure, recs[0]["unit"], min(values), statistics.median(values), max(values),
            "; ".join(r["load_before"] for r in recs)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", nargs="?", default="run", choices=["run", "side", "report"])
    ap.add_argument("side", nargs="?", choices=sorted(SIDES))
    ap.add_argument("--work", default="/tmp/write_buffer")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--singles", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="4-5")
    ap.add_argument("--sides", default="quelmdb_before,quelmdb_after,chroma")
    ap.add_argument("--before", default="/tmp/base/build/src/python")
    ap.add_argument("--after", default="build/rel/src/python")
    ap.add_argument("--peer-python", default=mw.PEER_PYTHON)
    args = ap.parse_args()
    if args.command == "side":
        side_main(args)
    elif args.command == "report":
        report(os.path.join(args.work, "write_buffer.jsonl"))
    else:
        run(args)


if __name__ == "__main__":
    main()
