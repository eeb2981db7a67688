#!/usr/bin/env python3
"""The handle's search_vector against hnswlib's knn_query (hnswlib from PyPI), at equal recall@10.

`vector_api_bench <records> <queries> 1 <dir>` loads the records into a database, writes the data
to <dir> (base.f32, queries.f32, truth.u64 and shape, which also holds its recall@10) and prints
"ready <recall>"; then every line it reads makes it time search_vector over the queries once
more and print "qps <queries/s>". This script builds hnswlib's index of the same vectors (cosine,
M 32, ef_construction 100, one thread), raises ef until hnswlib's recall@10 reaches ours, and then
alternates the two sides run by run, the first side switching every run. Both processes are
pinned to the same core; both make one single-query call per query on one thread.

    /work/venv-peers/bin/python bench/vector_api_bench_hnswlib.py \\
        --bench build/rel/bench/vector_api_bench --dir /tmp/vector_api_data --cpu 5 --runs 3
"""
import argparse
import os
import statistics
import subprocess
import time

import hnswlib
import numpy as np


def load(dir_):
    with open(os.path.join(dir_, "shape")) as f:
        fields = f.read().split()
    n, nq, dim, k = (int(x) for x in fields[:4])
    base = np.fromfile(os.path.join(dir_, "base.f32"), dtype=np.float32).reshape(n, dim)
    queries = np.fromfile(os.path.join(dir_, "queries.f32"), dtype=np.float32).reshape(nq, dim)
    truth = np.fromfile(os.path.join(dir_, "truth.u64"), dtype=np.uint64).reshape(nq, k).astype(np.int64)
    return base, queries, truth, k


def hnsw_recall(index, queries, truth, k):
    found = 0
    for q in range(len(queries)):
        labels, _ = index.knn_query(queries[q], k=k)
        found += len(set(labels[0].tolist()) & set(truth[q].tolist()))
    return found / (len(queries) * k)


def hnsw_qps(index, queries, k):
    t = time.perf_counter()
    for q in range(len(queries)):
        index.knn_query(queries[q], k=k)
    return len(queries) / (time.perf_counter() - t)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--records", type=int, default=100000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--cpu", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    os.sched_setaffinity(0, {args.cpu})
    ours = subprocess.Popen(["taskset", "-c", str(args.cpu), args.bench, str(args.records), str(args.queries), "1",
                             args.dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = ours.stdout.readline().split()
    our_recall = float(ready[1])
    base, queries, truth, k = load(args.dir)

    t = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=32, ef_construction=100)
    index.set_num_threads(1)
    index.add_items(base, np.arange(len(base)), num_threads=1)
    build_s = time.perf_counter() - t
    ef, recall = k, 0.0
    while ef <= 1024:
        index.set_ef(ef)
        recall = hnsw_recall(index, queries, truth, k)
        if recall >= our_recall:
            break
        ef = ef + max(2, ef // 4)
    print(f"hnswlib {hnswlib.__version__ if hasattr(hnswlib, '__version__') else ''} built in {build_s:.1f} s; "
          f"recall@10 ours {our_recall:.3f}, hnswlib {recall:.3f} at ef {ef}")

    def ask_ours():
        ours.stdin.write("run\n")
        ours.stdin.flush()
        return float(ours.stdout.readline().split()[1])

    ratios, our_rates, peer_rates = [], [], []
    for run in range(args.runs):
        if run % 2 == 0:
            a = ask_ours()
            b = hnsw_qps(index, queries, k)
        else:
            b = hnsw_qps(index, queries, k)
            a = ask_ours()
        our_rates.append(a)
        peer_rates.append(b)
        ratios.append(a / b)
    ours.stdin.close()
    ours.wait()
    load = open("/proc/loadavg").read().split()[:3]
    print(f"load {' '.join(load)}, core {args.cpu}, {args.runs} runs, {len(queries)} queries each")
    print("| measure | min | median | max |\n|---|---|---|---|")
    for name, v in (("search_vector queries/s", our_rates), ("hnswlib knn_query queries/s", peer_rates),
                    ("ratio (ours / hnswlib)", ratios)):
        print(f"| {name} | {min(v):.3f} | {statistics.median(v):.3f} | {max(v):.3f} |")


if __name__ == "__main__":
    main()
