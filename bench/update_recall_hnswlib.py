#!/usr/bin/env python3
"""Self-recall after rounds of vector replacements: our index against hnswlib (PyPI) on the same data.

`update_recall_bench <points> <dim> <rounds> <share> <dir>` runs our side and writes its data to
<dir> (the first vectors and each round's replaced ids with their new vectors). This script
runs it, then replays the same rounds into hnswlib (cosine, M 32, ef_construction 100,
ef 100, one thread), where a replacement is addPoint of a present label, and prints hnswlib's
self-recall@10 after each round beside ours. Recall only: nothing is timed, so the machine's
load does not change the figures.

    /work/venv-peers/bin/python bench/update_recall_hnswlib.py \\
        --bench build/rel/bench/update_recall_bench --dir /tmp/update_recall_data 2000 16 5 0.5
"""
import argparse
import importlib.metadata
import os
import subprocess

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
    ap.add_argument("args", nargs="*", default=["2000", "16", "5", "0.5"])
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ours = subprocess.run([args.bench, *args.args, args.dir], check=True, capture_output=True, text=True).stdout
    print(ours)

    with open(os.path.join(args.dir, "shape")) as f:
        n, dim, rounds = (int(x) for x in f.read().split())
    data = np.fromfile(os.path.join(args.dir, "initial.f32"), dtype=np.float32).reshape(n, dim)
    index = hnswlib.Index(space="ip", dim=dim)
    index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=42)
    index.set_ef(EF_SEARCH)
    index.set_num_threads(1)
    index.add_items(data, np.arange(n))
    print(f"hnswlib {importlib.metadata.version('hnswlib')}, the same rounds:\n")
    print("| round | hnswlib |\n|---|---|")
    print(f"| 0 | {self_recall(index, data):.4f} |")
    for r in range(1, rounds + 1):
        ids = np.fromfile(os.path.join(args.dir, f"round{r}.u32"), dtype=np.uint32).astype(np.int64)
        vectors = np.fromfile(os.path.join(args.dir, f"round{r}.f32"), dtype=np.float32).reshape(len(ids), dim)
        for i, v in zip(ids, vectors):  # one by one, in the order ours took them
            index.add_items(v[None, :], np.array([i]))
        data[ids] = vectors
        print(f"| {r} | {self_recall(index, data):.4f} |")


if __name__ == "__main__":
    main()
