"""The open after kill -9 over a flushed base, for two builds of the module side by side: what the
check of the derived indexes costs when the crash touched few keys.

Each side makes its own folders with its own module (the derived indexes' reach is written by
the writer that the open later trusts): a base of --base records put in batches of 1,000 and
closed (index saved, log checkpointed), then one of these loads, ended by SIGKILL:
  puts-N   N single puts, every one acknowledged, then the kill
  few      single puts, the kill at a random moment (0 to 3 ms) after the 8th to 33rd
           acknowledged put: often inside the next put, whose log record is in the file while its
           node and derived batch still wait in memory for the log's sync
Every open is of a fresh copy of the load, in a process of its own pinned with taskset, the
sides alternating run by run. Per open: the seconds of connect(), and from operational_metrics()
the records replayed and the whole-rebuild figures (derived_rebuild_ms, text_index_rebuild_ms:
non-zero when the open rebuilt a family whole). The clean reopen is that folder closed and
opened again.

Usage (a Release build of each side's module):
  python3 bench/crash_checks.py --side before=/tmp/main/build/rel/src/python \\
      --side after=build/rel/src/python --cpus 6-7 --runs 3 --base 60000 --counts 3000,30000 --few 8
"""
import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)
DIM = 16
SEED = 20261216


def vectors(count):
    import numpy as np
    return np.random.default_rng(SEED).standard_normal((count, DIM), dtype=np.float32)


def put_one(client, v, i):
    client.put("a", "k%d" % i, "record %d" % i, metadata={"n": i}, vector=v[i].tolist())


def child_base(folder, base):
    import quelmdb_py as q
    v = vectors(base)
    client = q.connect(folder)
    for a in range(0, base, 1000):
        client.put_batch([dict(namespace="a", key="k%d" % i, payload="record %d" % i, metadata={"n": i},
                               vector=v[i].tolist()) for i in range(a, min(base, a + 1000))])
    client.close()


def child_load(folder, base, count):
    """Puts from row `base` on, printing each acknowledged count; with `count`, kills itself after
    that many, else puts until killed."""
    import quelmdb_py as q
    v = vectors(base + max(count, 100_000))
    client = q.connect(folder)
    i = base
    while count == 0 or i < base + count:
        put_one(client, v, i)
        i += 1
        if count == 0:
            sys.stdout.write("%d\n" % (i - base))
            sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def child_open(folder):
    import quelmdb_py as q
    start = time.perf_counter()
    client = q.connect(folder)
    opened = time.perf_counter() - start
    m = client.operational_metrics()
    result = {"seconds": opened, "replayed": m.get("wal_records_replayed", 0),
              "derived_rebuild_ms": m.get("derived_rebuild_ms", 0),
              "text_rebuild_ms": m.get("text_index_rebuild_ms", 0)}
    client.close()
    start = time.perf_counter()
    q.connect(folder).close()
    result["clean_seconds"] = time.perf_counter() - start
    print(json.dumps(result))


def run_child(side_path, cpus, args, stdout=subprocess.PIPE):
    env = dict(os.environ, PYTHONPATH=side_path)
    return subprocess.Popen(["taskset", "-c", cpus, sys.executable, HERE, "--child"] + args, env=env,
                            stdout=stdout, text=True)


def make_base(side_path, cpus, folder, base):
    assert run_child(side_path, cpus, ["base", folder, str(base)]).wait() == 0


def make_puts(side_path, cpus, base_folder, folder, base, count):
    shutil.copytree(base_folder, folder)
    run_child(side_path, cpus, ["load", folder, str(base), str(count)]).wait()


def make_few(side_path, cpus, base_folder, folder, base, rng):
    shutil.copytree(base_folder, folder)
    after = rng.randint(8, 33)
    p = run_child(side_path, cpus, ["load", folder, str(base), "0"])
    for line in p.stdout:
        if int(line) >= after:
            time.sleep(rng.random() * 0.003)
            p.send_signal(signal.SIGKILL)
            break
    p.wait()


def time_open(side_path, cpus, load, tmp):
    work = os.path.join(tmp, "open")
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(load, work)
    out = run_child(side_path, cpus, ["open", work]).communicate()[0]
    shutil.rmtree(work, ignore_errors=True)
    return json.loads(out.strip().splitlines()[-1])


def summary(xs):
    return "%.3f / %.3f / %.3f" % (min(xs), statistics.median(xs), max(xs))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs="+")
    ap.add_argument("--side", action="append", default=[])
    ap.add_argument("--cpus", default="6-7")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--base", type=int, default=60000)
    ap.add_argument("--counts", default="3000,30000")
    ap.add_argument("--few", type=int, default=8, help="few-records kills per side")
    ap.add_argument("--tmp")
    args = ap.parse_args()
    if args.child:
        kind, rest = args.child[0], args.child[1:]
        if kind == "base":
            child_base(rest[0], int(rest[1]))
        elif kind == "load":
            child_load(rest[0], int(rest[1]), int(rest[2]))
        else:
            child_open(rest[0])
        return
    sides = [s.split("=", 1) for s in args.side]
    tmp = tempfile.mkdtemp(prefix="crash_checks_", dir=args.tmp)
    rng = random.Random(SEED)
    counts = [int(c) for c in args.counts.split(",") if c]
    loads = {}  # (side, load name) -> folders
    for name, path in sides:
        base = os.path.join(tmp, name, "base")
        make_base(path, args.cpus, base, args.base)
        for c in counts:
            folder = os.path.join(tmp, name, "puts-%d" % c)
            make_puts(path, args.cpus, base, folder, args.base, c)
            loads[(name, "puts-%d" % c)] = [folder]
        few = []
        for k in range(args.few):
            folder = os.path.join(tmp, name, "few-%d" % k)
            make_few(path, args.cpus, base, folder, args.base, rng)
            few.append(folder)
        loads[(name, "few")] = few
    names = ["puts-%d" % c for c in counts] + ["few"]
    results = {}
    for run in range(args.runs):
        order = sides if run % 2 == 0 else list(reversed(sides))
        for load in names:
            for name, path in order:
                for folder in loads[(name, load)]:
                    results.setdefault((name, load), []).append(time_open(path, args.cpus, folder, tmp))
    print("load | side | open s (min / median / max) | clean reopen s | replayed (max) | opens that rebuilt a family whole")
    for load in names:
        for name, _ in sides:
            r = results[(name, load)]
            rebuilt = sum(1 for x in r if x["derived_rebuild_ms"] or x["text_rebuild_ms"])
            print("%s | %s | %s | %s | %d | %d of %d" % (load, name, summary([x["seconds"] for x in r]),
                                                      summary([x["clean_seconds"] for x in r]),
                                                      max(x["replayed"] for x in r), rebuilt, len(r)))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
