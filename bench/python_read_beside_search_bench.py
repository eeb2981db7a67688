#!/usr/bin/env python3
"""Quick reads beside long searches, from Python: how many `memory.get` calls one thread makes
per second alone, and beside three threads that run long searches (hybrid, a large top_k) over
the same store; and, for scale, how much of its speed a plain Python loop keeps in the same
setting (what sharing the CPU and the interpreter lock alone explain).

    python3 bench/python_read_beside_search_bench.py --records 20000 --seconds 5 --runs 3

Run it pinned (taskset -c ...) with PYTHONPATH at a Release build's module. Each run builds
nothing: the store is built once in --dir (or a temporary folder) before the runs.
"""
import argparse
import os
import random
import statistics
import tempfile
import threading
import time

import numpy as np

import quelmdb_py

NS = "bench"
DIM = 128
WORDS = [f"w{i}" for i in range(2000)]


def build(path, records):
    client = quelmdb_py.connect(path)
    rng = np.random.default_rng(7)
    wr = random.Random(7)
    step = 2000
    for first in range(0, records, step):
        n = min(step, records - first)
        vectors = rng.standard_normal((n, DIM)).astype(np.float32)
        keys = [f"k{first + i}" for i in range(n)]
        payloads = [" ".join(wr.choice(WORDS) for _ in range(30)) for _ in range(n)]
        client.put_batch_raw(vectors, keys, payloads=payloads, namespaces=[NS] * n)
    client.flush()
    return client


def reads_per_second(client, records, seconds):
    rng = random.Random(11)
    end = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < end:
        for _ in range(100):
            if client.memory.get(NS, f"k{rng.randrange(records)}") is None:
                raise SystemExit("a stored key read as absent")
        n += 100
    return n / seconds


def loop_per_second(seconds):
    end = time.perf_counter() + seconds
    n = 0
    x = 0
    while time.perf_counter() < end:
        for i in range(1000):
            x += i * i
        n += 1000
    return n / seconds


def search_threads(client, stop, durations):
    rng = np.random.default_rng(3)

    def run():
        wr = random.Random(threading.get_ident())
        while not stop.is_set():
            q = rng.standard_normal(DIM).astype(np.float32)
            t = time.perf_counter()
            hits = client.memory.search(NS, q, text_query=" ".join(wr.choice(WORDS) for _ in range(3)), top_k=2000)
            durations.append(time.perf_counter() - t)
            if not hits:
                raise SystemExit("a search found nothing")

    return [threading.Thread(target=run) for _ in range(3)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        client = build(os.path.join(a.dir or tmp, "db"), a.records)
        rows = []
        for run in range(a.runs):
            alone = reads_per_second(client, a.records, a.seconds)
            loop_alone = loop_per_second(a.seconds)
            stop = threading.Event()
            durations = []
            threads = search_threads(client, stop, durations)
            for t in threads:
                t.start()
            time.sleep(0.5)
            beside = reads_per_second(client, a.records, a.seconds)
            loop_beside = loop_per_second(a.seconds)
            stop.set()
            for t in threads:
                t.join()
            load = open("/proc/loadavg").read().split()[0]
            rows.append((alone, beside, loop_beside / loop_alone, statistics.median(durations) * 1000, load))
            print(f"run {run + 1}: get alone {alone:,.0f}/s, beside searches {beside:,.0f}/s "
                  f"({beside / alone:.2f}); plain loop keeps {loop_beside / loop_alone:.2f}; "
                  f"search median {statistics.median(durations) * 1000:.0f} ms; load {load}", flush=True)
        for i, name in ((0, "get alone /s"), (1, "get beside searches /s")):
            v = sorted(r[i] for r in rows)
            print(f"{name}: min {v[0]:,.0f} median {statistics.median(v):,.0f} max {v[-1]:,.0f}")
        ratios = sorted(r[1] / r[0] for r in rows)
        print(f"ratio beside/alone: min {ratios[0]:.2f} median {statistics.median(ratios):.2f} max {ratios[-1]:.2f}")


if __name__ == "__main__":
    main()
