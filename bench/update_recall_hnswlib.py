#!/usr/bin/env python3
"""Self-recall after rounds of vector replacements: our index against hnswlib (PyPI) on the same data.

`update_recall_bench <points> <dim> <rounds> <share> <dir>` runs our side and writes its data to
<dir> (the first vectors and each round's replaced ids with their new vectors). This script
runs it, then replays the same rounds into hnswlib (cosine, M 32, ef_construction 100,
ef 100, one thread), where a replacement is addPoint of a present label, and prints hnswlib's
self-recall@10 after each round beside ours, with the seconds of its build and of each round of
replacements (rough: one run each; the load before and after is printed). Run both under the
same `taskset -c`; --peer-first runs hnswlib's side first, so that runs can alternate the order.

    /work/venv-peers/bin/python bench/update_recall_hnswlib.py \\
        --bench build/rel/bench/update_recall_bench --dir /tmp/update_recall_data 2000 16 5 0.5
"""
import argparse
import importlib.metadata
import os
import subprocess
import time

import hnswlib
import numpy as np

M, EF_CONSTRUCTION, EF_SEARCH, K = 32, 100, 100, 10


def self_recall(index, data):
    labels, _ = index.knn_query(data, k=K, num_threads=1)
    return float(np.mean([i in row for i, row in enumerate(labels.tolist())]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--peer-first", action="store_true")
    ap.add_argument("args", nargs="*", default=["2000", "16", "5", "0.5"])
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ours = lambda: subprocess.run([args.bench, *args.args, args.dir], check=True, capture_output=True, text=True)
    if args.peer_first and not os.path.exists(os.path.join(args.dir, "shape")):
        raise SystemExit("--peer-first replays data written by an earlier run into the same --dir")
    if not args.peer_first:
        print(load(), ours().stdout, load(), sep="\n")
    theirs(args.dir)
    if args.peer_first:
        print(load(), ours().stdout, load(), sep="\n")


def load():
    with open("/proc/loadavg") as f:
        return "load: " + " ".join(f.read().split()[:3])


def theirs(dir_):
    print(load())
    with open(os.path.join(dir_, "shape")) as f:
        n, dim, rounds = (int(x) for x in f.read().split())
    data = np.fromfile(os.path.join(dir_, "initial.f32"), dtype=np.float32).reshape(n, dim)
    index = hnswlib.Index(space="ip", dim=dim)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.set_ef(EF_SEARCH)
    index.set_num_threads(1)
    start = time.perf_counter()
    for i in range(n):  # one by one, as ours
        index.add_items(data[i : i + 1], np.array([i]))
    build = time.perf_counter() - start
    print(f"hnswlib {importlib.metadata.version('hnswlib')}, the same rounds (the build: {build:.3f} s):\n")
    print("| round | hnswlib | replacing, s |\n|---|---|---|")
    print(f"| 0 | {self_recall(index, data):.4f} | 0.000 |")
    for r in range(1, rounds + 1):
        ids = np.fromfile(os.path.join(dir_, f"round{r}.u32"), dtype=np.uint32).astype(np.int64)
        vectors = np.fromfile(os.path.join(dir_, f"round{r}.f32"), dtype=np.float32).reshape(len(ids), dim)
        start = time.perf_counter()
        for i, v in zip(ids, vectors):  # one by one, in the order ours took them
            index.add_items(v[None, :], np.array([i]))
        seconds = time.perf_counter() - start
        data[ids] = vectors
        print(f"| {r} | {self_recall(index, data):.4f} | {seconds:.3f} |")
    print(load())


if __name__ == "__main__":
    main()
