#!/usr/bin/env python3
"""Search from several threads at once, measured so that a loaded machine cannot hide a lock:
`Client.search` (vector top 10) from 1 and 4 Python threads, and `search_batch` of 1,000 queries
on 1 core against 4, over the one-namespace store of bench/one_namespace.py (100,000 memories).

    PYTHONPATH=build/rel/src/python python3 bench/one_namespace.py build quelmdb --work /tmp/one_ns
    PYTHONPATH=build/rel/src/python python3 bench/thread_scaling.py --work /tmp/one_ns --runs 3

Wall-clock rates alone say little on a shared machine: the kernel's automatic session groups
(/proc/sys/kernel/sched_autogroup_enabled) give every session one share of the processors,
split among all its threads, so under load a process gets about one core however many threads
it runs. The bench therefore also reads each thread's scheduler accounting
(/proc/self/task/<tid>/schedstat: time on a core and time waiting in the run queue) and splits
every thread's wall time into running, waiting for a core, and blocked (on a lock, the
interpreter lock, I/O). Only the blocked share is the program's own serialisation; the bound
`threads * running / (running + blocked)` is what the threads would reach on free cores.
A calibration step runs 4 busy loops in the bench's session and reports the cores they got.

Each figure is a process of its own pinned with taskset (--cpus for 4, its first core for 1),
the orders alternating run by run; the load average is printed beside each line.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_peers import load_avg  # noqa: E402

NS = "ns00"
K = 10


def schedstat(tid):
    """(ns on a core, ns waiting for one) of thread tid of this process."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        run, wait, _ = f.read().split()
    return int(run), int(wait)


def split(before, after, wall):
    run = (after[0] - before[0]) / 1e9
    wait = (after[1] - before[1]) / 1e9
    return {"running": run, "waiting_for_core": wait, "blocked": max(0.0, wall - run - wait)}


def open_store(work):
    import numpy as np
    import quelmdb_py

    db = quelmdb_py.connect(os.path.join(work, "stores", "quelmdb"))
    qs = np.load(os.path.join(work, "queries.npy"))
    return db, qs


def measure_threads(args):
    """`search` from n Python threads at once for --budget seconds."""
    db, qs = open_store(args.work)
    ql = [q.tolist() for q in qs]
    for i in range(200):  # warm: the first answers load what a store loads lazily
        db.search(NS, ql[i], top_k=K)
    n = args.threads
    out = [None] * n
    start = threading.Barrier(n + 1)
    stop = [0.0]

    def run(t):
        tid = threading.get_native_id()
        start.wait()
        s0, w0, i, done = schedstat(tid), time.perf_counter(), t, 0
        while time.perf_counter() < stop[0]:
            db.search(NS, ql[i % len(ql)], top_k=K)
            i += n
            done += 1
        wall = time.perf_counter() - w0
        out[t] = dict(split(s0, schedstat(tid), wall), queries=done, wall=wall)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(n)]
    for t in threads:
        t.start()
    stop[0] = time.perf_counter() + args.budget
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    done = sum(o["queries"] for o in out)
    running = sum(o["running"] for o in out)
    blocked = sum(o["blocked"] for o in out)
    waiting = sum(o["waiting_for_core"] for o in out)
    print(json.dumps({"measure": f"search, {n} threads", "queries_per_s": done / wall,
                      "cpu_ms_per_query": 1e3 * running / done, "cores_got": running / wall,
                      "blocked_share": blocked / (running + blocked + waiting),
                      "waiting_share": waiting / (running + blocked + waiting),
                      "bound_on_free_cores": n * running / (running + blocked), "load": load_avg()}), flush=True)
    db.close()


def measure_batch(args):
    """`search_batch` of the first 1,000 queries, three times; the process's CPU over the wall."""
    db, qs = open_store(args.work)
    batch = qs[:1000]
    db.search_batch(batch[:100], top_k=K)  # starts the pool and loads the index
    for _ in range(3):
        p0, t0 = time.process_time(), time.perf_counter()
        db.search_batch(batch, top_k=K)
        wall, cpu = time.perf_counter() - t0, time.process_time() - p0
        print(json.dumps({"measure": f"search_batch of 1,000, {args.cores} cores", "queries_per_s": len(batch) / wall,
                          "cpu_ms_per_query": 1e3 * cpu / len(batch), "cores_got": cpu / wall,
                          "load": load_avg()}), flush=True)
    db.close()


def calibrate(args):
    """Four busy loops started together in this session on --cpus: the cores the session gets."""
    code = ("import time\nw=time.perf_counter();c=time.process_time()\n"
            f"while time.perf_counter()-w<{args.budget}: pass\n"
            "print((time.process_time()-c)/(time.perf_counter()-w))")
    procs = [subprocess.Popen(["taskset", "-c", args.cpus, sys.executable, "-c", code], stdout=subprocess.PIPE,
                              text=True) for _ in range(4)]
    shares = [float(p.communicate()[0]) for p in procs]
    print(json.dumps({"measure": "4 busy loops in this session", "cores_got": sum(shares),
                      "per_loop": [round(s, 2) for s in shares], "load": load_avg()}), flush=True)


def child(args, what, cpus, extra):
    cmd = ["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), what, "--work", args.work,
           "--budget", str(args.budget), "--cpus", cpus] + extra
    for line in subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines():
        print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="run", choices=["run", "threads", "batch", "calibrate"])
    ap.add_argument("--work", default="build/one_namespace")
    ap.add_argument("--cpus", default="2-5", help="the 4 cores")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--budget", type=float, default=4.0, help="seconds per threaded figure")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--cores", type=int, default=4)
    args = ap.parse_args()
    if args.command == "threads":
        return measure_threads(args)
    if args.command == "batch":
        return measure_batch(args)
    if args.command == "calibrate":
        return calibrate(args)
    one = args.cpus.split("-")[0].split(",")[0]
    for r in range(args.runs):
        steps = [("threads", args.cpus, ["--threads", "1"]), ("threads", args.cpus, ["--threads", "4"]),
                 ("batch", one, ["--cores", "1"]), ("batch", args.cpus, ["--cores", "4"])]
        if r % 2:
            steps = [steps[1], steps[0], steps[3], steps[2]]
        print(json.dumps({"run": r}), flush=True)
        calibrate(args)
        for what, cpus, extra in steps:
            child(args, what, cpus, extra)


if __name__ == "__main__":
    main()
