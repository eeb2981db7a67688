"""Searches and puts while the nodes an open registered without links wait for the background
linker, for two builds of the module side by side.

A load of single puts (records of --dim Gaussian floats, a short payload, {"n": n}) is made
once per count by the first side and its process killed (SIGKILL): every record since the
open is left to the log. For every run and side, in a process of its own pinned with taskset
(--cpus), a fresh copy of that folder is opened and then, while nodes wait, one vector search
(top 10, a fresh Gaussian query) and one put of a new record are made after another, each
timed, until the linker is done; then as many of each again with every node linked. Per side:
the time from the open's return to the links done, search and put latency (p50 and p99) while
the nodes wait and once linked, and the cost of one read of the waiting count (this database's
`deferred_links_waiting()` where the module has it, else `operational_metrics()`, the only
count an older module gives). The sides alternate run by run.

Usage (a Release build of each side's module; see bench/results/waiting_nodes.md):
  python3 bench/waiting_nodes.py --side before=OLD/build/rel/src/python --side after=build/rel/src/python \\
      --cpus 6-7 --counts 30000,100000 --runs 3
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402

HERE = os.path.abspath(__file__)
SEED = 20261216
POLL_EVERY = 16  # search/put pairs between two reads of the waiting count


def vectors(count, dim, seed):
    import numpy as np
    return np.random.default_rng(seed).standard_normal((count, dim), dtype=np.float32)


def child_load(folder, count, dim):
    import signal

    import quelmdb_py as q
    vs = vectors(count, dim, SEED)
    client = q.connect(os.path.join(folder, "db"))
    for i in range(count):
        client.put("a", "k%d" % i, "record %d" % i, metadata={"n": i}, vector=vs[i].tolist())
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def waiting_reader(client):
    """The cheapest count of waiting nodes the module gives."""
    if hasattr(client, "deferred_links_waiting"):
        return client.deferred_links_waiting
    return lambda: client.operational_metrics()["deferred_links_waiting"]


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


def child_open(folder, count, dim):
    import quelmdb_py as q
    queries = vectors(4096, dim, SEED + 1)
    fresh = vectors(8192, dim, SEED + 2)
    start = br.now()
    client = q.connect(os.path.join(folder, "db"))
    opened = br.now()
    waiting = waiting_reader(client)
    at_open = waiting()
    searches, puts = [], []
    step = 0

    def pair(into_s, into_p):
        nonlocal step
        qv = queries[step % len(queries)].tolist()
        t = br.now()
        client.search("a", qv, top_k=10)
        into_s.append(br.now() - t)
        i = count + step
        v = fresh[step % len(fresh)].tolist()
        t = br.now()
        client.put("a", "k%d" % i, "record %d" % i, metadata={"n": i}, vector=v)
        into_p.append(br.now() - t)
        step += 1

    linked_at = None
    if at_open:
        while True:
            for _ in range(POLL_EVERY):
                pair(searches, puts)
            if waiting() == 0:
                linked_at = br.now()
                break
    after_s, after_p = [], []
    for _ in range(max(len(searches), 400)):
        pair(after_s, after_p)
    counts = []
    for _ in range(200):
        t = br.now()
        waiting()
        counts.append(br.now() - t)
    client.close()
    r = {"open_s": opened - start, "waiting_at_open": at_open,
         "linked_s": (linked_at - opened) if linked_at else 0.0, "pairs_waiting": len(searches),
         "count_ms": statistics.median(counts) * 1e3, "count_p99_ms": pct(counts, 0.99) * 1e3}
    for name, vals in (("search_waiting", searches), ("put_waiting", puts), ("search_linked", after_s),
                       ("put_linked", after_p)):
        r[name + "_p50"] = pct(vals, 0.5) * 1e3 if vals else 0.0
        r[name + "_p99"] = pct(vals, 0.99) * 1e3 if vals else 0.0
    br.emit(r)


def run_child(pythonpath, cpus, argv):
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, HERE, "--child"] + argv, env=env,
                         stdout=subprocess.PIPE, text=True)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    return json.loads(lines[-1]) if lines else None


def report(sides, args):
    root = tempfile.mkdtemp(prefix="waiting-", dir=args.tmp)
    names = [n for n, _ in sides]
    print("## Searches and puts while nodes wait for their links: %d floats, cores %s, %d runs\n" % (
        args.dim, args.cpus, args.runs))
    rows = []
    try:
        for count in [int(c) for c in args.counts.split(",") if c]:
            master = os.path.join(root, "master")
            shutil.rmtree(master, ignore_errors=True)
            os.makedirs(master)
            run_child(sides[0][1], args.cpus, ["load", master, str(count), str(args.dim)])
            results = {n: [] for n in names}
            for run in range(args.runs):
                for name, path in (sides if run % 2 == 0 else sides[::-1]):
                    work = os.path.join(root, "work")
                    shutil.rmtree(work, ignore_errors=True)
                    subprocess.run(["cp", "-a", "--sparse=always", master, work], check=True)
                    r = run_child(path, args.cpus, ["open", work, str(count), str(args.dim)])
                    results[name].append(r)
                    print("run %d %6d %-7s %s" % (run + 1, count, name, json.dumps(r)), flush=True)
            rows.append((count, results))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    cols = [("open s", "open_s", "%.2f"), ("links done after the open s", "linked_s", "%.2f"),
            ("search p50 waiting / linked ms", ("search_waiting_p50", "search_linked_p50"), "%.2f"),
            ("search p99 waiting / linked ms", ("search_waiting_p99", "search_linked_p99"), "%.2f"),
            ("put p50 waiting / linked ms", ("put_waiting_p50", "put_linked_p50"), "%.2f"),
            ("put p99 waiting / linked ms", ("put_waiting_p99", "put_linked_p99"), "%.2f"),
            ("waiting count read ms (p50 / p99)", ("count_ms", "count_p99_ms"), "%.4f")]
    print("\n| puts before kill -9 | side | " + " | ".join(c[0] for c in cols) + " | load |")
    print("|---|---|" + "---|" * len(cols) + "---|")
    for count, results in rows:
        for name in names:
            runs = [r for r in results[name] if r]
            cells = []
            for _, key, f in cols:
                if isinstance(key, tuple):
                    cells.append(" ; ".join(br.fmt3([r[k] for r in runs], f) for k in key))
                else:
                    cells.append(br.fmt3([r[key] for r in runs], f))
            loads = [r["load"] for r in runs]
            print("| %s | %s | %s | %s |" % ("{:,}".format(count), name, " | ".join(cells), ", ".join(loads)))
    print("\nEach cell: min / median / max of the runs; `a ; b`: while nodes wait ; once linked.", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", nargs="+")
    ap.add_argument("--side", action="append", default=[], help="NAME=PYTHONPATH of a build's module")
    ap.add_argument("--counts", default="30000,100000")
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default=br.PIN)
    ap.add_argument("--tmp", help="where the databases go (default: the system's temporary folder)")
    args = ap.parse_args()
    if args.child:
        kind, rest = args.child[0], args.child[1:]
        if kind == "load":
            return child_load(rest[0], int(rest[1]), int(rest[2]))
        return child_open(rest[0], int(rest[1]), int(rest[2]))
    sides = [tuple(s.split("=", 1)) for s in args.side]
    if not sides:
        raise SystemExit("give at least one --side NAME=PYTHONPATH")
    report(sides, args)


if __name__ == "__main__":
    main()
