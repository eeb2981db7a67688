#!/usr/bin/env python3
"""Python search against peers as their users install them: LanceDB, Chroma and Qdrant in local
mode (PyPI, read from /work/venv-peers), hnswlib for the batch, all over the same records.

The points are bench/clustered_data.h's (seed 20261212), dumped by python_search_data: 100,000 x
384 around 100 centres with spread 0.35, and 1,000 queries from the same clusters. Each record's
payload is 30 words drawn from its cluster's vocabulary (the nearest centre's; 60 words per
cluster out of a shared pool of 3,000); a query's text is 3 words of its own cluster's.

Truth: NumPy's exact cosine top 10. Hybrid reference: the reciprocal-rank fusion (k = 60) of the
exact cosine top 100 and bm25s's top 100; its top 10 is what hybrid answers are scored against.

Every side runs in a process of its own, pinned with taskset to the same cores, one Python thread
(except where threads are the point), the sides alternating and the first side switching every
run; each side reopens its persistent store (built once, not timed) and answers every query once
as warm-up, then once timed. The tables give min / median / max of each ratio over the runs and
the machine's load.

    # once: the data, the truth and the stores
    build/release/bench/python_search_data build/psb 100000 1000 384 100 0.35
    /work/venv-peers/bin/python bench/python_search_bench.py prepare --dir build/psb
    .venv/bin/python bench/python_search_bench.py build --dir build/psb --side quelm
    /work/venv-peers/bin/python bench/python_search_bench.py build --dir build/psb --side lance   # chroma, qdrant
    # the runs
    python3 bench/python_search_bench.py run --dir build/psb --cpus 2-5 --runs 3 \\
        --quelm-python .venv/bin/python --peer-python /work/venv-peers/bin/python
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

K = 10
RRF_K = 60
WORDS_PER_CLUSTER = 60
POOL_WORDS = 3000
PAYLOAD_WORDS = 30
QUERY_WORDS = 3
NAMESPACE = "bench"


# ---- the data -----------------------------------------------------------------------------------------

def load(dir_):
    import numpy as np

    with open(os.path.join(dir_, "shape")) as f:
        n, nq, dim, nc = (int(x) for x in f.read().split())
    base = np.fromfile(os.path.join(dir_, "base.f32"), dtype=np.float32).reshape(n, dim)
    queries = np.fromfile(os.path.join(dir_, "queries.f32"), dtype=np.float32).reshape(nq, dim)
    texts = None
    if os.path.exists(os.path.join(dir_, "texts.json")):
        with open(os.path.join(dir_, "texts.json")) as f:
            texts = json.load(f)
    return base, queries, texts


def nearest_centres(points, centres):
    import numpy as np

    out = np.empty(len(points), dtype=np.int64)
    cn = (centres * centres).sum(1)
    for s in range(0, len(points), 10000):
        chunk = points[s:s + 10000]
        out[s:s + 10000] = np.argmin(cn[None, :] - 2.0 * chunk @ centres.T, axis=1)
    return out


def cosine_top(base, queries, k):
    import numpy as np

    b = base / np.linalg.norm(base, axis=1, keepdims=True)
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    sims = q @ b.T
    top = np.argpartition(-sims, k, axis=1)[:, :k]
    order = np.take_along_axis(sims, top, 1).argsort(axis=1)[:, ::-1]
    return np.take_along_axis(top, order, 1)


def prepare(args):
    import bm25s
    import numpy as np

    with open(os.path.join(args.dir, "shape")) as f:
        n, nq, dim, nc = (int(x) for x in f.read().split())
    base = np.fromfile(os.path.join(args.dir, "base.f32"), dtype=np.float32).reshape(n, dim)
    queries = np.fromfile(os.path.join(args.dir, "queries.f32"), dtype=np.float32).reshape(nq, dim)
    centres = np.fromfile(os.path.join(args.dir, "centres.f32"), dtype=np.float32).reshape(nc, dim)
    rng = np.random.default_rng(20261212)
    pool = [f"w{i:04d}" for i in range(POOL_WORDS)]
    vocab = [rng.choice(POOL_WORDS, WORDS_PER_CLUSTER, replace=False) for _ in range(nc)]
    base_cluster = nearest_centres(base, centres)
    query_cluster = nearest_centres(queries, centres)
    payloads = [" ".join(pool[w] for w in rng.choice(vocab[c], PAYLOAD_WORDS)) for c in base_cluster]
    query_texts = [" ".join(pool[w] for w in rng.choice(vocab[c], QUERY_WORDS, replace=False)) for c in query_cluster]
    truth = cosine_top(base, queries, K)
    dense100 = cosine_top(base, queries, 100)
    retriever = bm25s.BM25()
    retriever.index(bm25s.tokenize(payloads, stopwords=None, show_progress=False), show_progress=False)
    text100, _ = retriever.retrieve(bm25s.tokenize(query_texts, stopwords=None, show_progress=False), k=100,
                                    show_progress=False)
    fused = []
    for d, t in zip(dense100, text100):
        score = {}
        for lst in (d, t):
            for rank, i in enumerate(lst, 1):
                score[int(i)] = score.get(int(i), 0.0) + 1.0 / (RRF_K + rank)
        fused.append([i for i, _ in sorted(score.items(), key=lambda x: -x[1])[:K]])
    with open(os.path.join(args.dir, "texts.json"), "w") as f:
        json.dump({"payloads": payloads, "queries": query_texts, "truth": truth.tolist(), "hybrid_truth": fused}, f)
    print(json.dumps({"prepared": args.dir, "points": n, "queries": nq}))


# ---- building each side's store (not timed) --------------------------------------------------------------

def build(args):
    base, _, texts = load(args.dir)
    path = os.path.join(args.dir, args.side)
    payloads = texts["payloads"]
    ids = [str(i) for i in range(len(base))]
    t0 = time.perf_counter()
    if args.side == "quelm":
        import quelmdb_py as q

        db = q.connect(path)
        step = 2000
        for s in range(0, len(base), step):
            db.put_batch_raw(base[s:s + step], ids[s:s + step], payloads=payloads[s:s + step],
                             namespaces=[NAMESPACE] * len(ids[s:s + step]))
            print(json.dumps({"records": s + step, "s": round(time.perf_counter() - t0, 1)}), flush=True)
        db.close()
    elif args.side == "lance":
        import lancedb
        import pyarrow as pa

        db = lancedb.connect(path)
        data = pa.table({"id": ids, "text": payloads,
                         "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.reshape(-1)), base.shape[1])})
        table = db.create_table("bench", data, mode="overwrite")
        table.create_index(metric="cosine", vector_column_name="vector", index_type="IVF_PQ", num_partitions=316,
                           num_sub_vectors=48)
        table.create_fts_index("text", use_tantivy=False, replace=True)
    elif args.side == "chroma":
        import chromadb

        client = chromadb.PersistentClient(path=path)
        col = client.get_or_create_collection("bench", metadata={"hnsw:space": "cosine"})
        for s in range(0, len(base), 5000):
            col.add(ids=ids[s:s + 5000], embeddings=base[s:s + 5000], documents=payloads[s:s + 5000])
    elif args.side == "hnswlib":
        import hnswlib

        index = hnswlib.Index(space="cosine", dim=base.shape[1])
        index.init_index(max_elements=len(base), M=32, ef_construction=100)
        index.add_items(base, num_threads=4)
        index.save_index(os.path.join(args.dir, "hnswlib.bin"))
    elif args.side == "qdrant":
        from qdrant_client import QdrantClient, models

        client = QdrantClient(path=path)
        client.recreate_collection("bench", vectors_config=models.VectorParams(size=base.shape[1],
                                                                               distance=models.Distance.COSINE))
        for s in range(0, len(base), 5000):
            client.upload_collection("bench", vectors=base[s:s + 5000], ids=list(range(s, min(s + 5000, len(base)))))
        client.close()
    print(json.dumps({"built": args.side, "s": round(time.perf_counter() - t0, 1)}))


# ---- one measurement in this process ---------------------------------------------------------------------

def recall(answers, truth):
    return sum(len(set(a[:K]) & set(t[:K])) for a, t in zip(answers, truth)) / (K * len(truth))


def timed_queries(fn, queries):
    for q in queries:  # warm-up
        fn(q)
    lat = []
    answers = []
    t0 = time.perf_counter()
    for q in queries:
        s = time.perf_counter()
        answers.append(fn(q))
        lat.append(time.perf_counter() - s)
    total = time.perf_counter() - t0
    lat.sort()
    return answers, {"qps": len(queries) / total, "p50_ms": 1e3 * lat[len(lat) // 2],
                     "p99_ms": 1e3 * lat[int(len(lat) * 0.99)]}


def side(args):
    base, queries, texts = load(args.dir)
    path = os.path.join(args.dir, args.side)
    qtexts = texts["queries"]
    items = list(range(len(queries)))
    out = {"side": args.side, "mode": args.mode}
    if args.side == "quelm":
        import quelmdb_py as q

        db = q.connect(path)
        if args.mode == "vector":
            fn = lambda i: [int(h.key) for h in db.search(NAMESPACE, queries[i], top_k=K)]
        elif args.mode == "hybrid":
            fn = lambda i: [int(h.key) for h in db.search(NAMESPACE, queries[i], text_query=qtexts[i], top_k=K)]
        elif args.mode == "threads":
            out.update(threaded_qps(lambda i: db.search(NAMESPACE, queries[i], top_k=K), len(queries), args.threads))
            print(json.dumps(out))
            return
        elif args.mode == "batch":
            batch = [queries[i % len(queries)] for i in range(args.batch)]
            db.search_batch(batch[:100], top_k=K)
            t0 = time.perf_counter()
            res = db.search_batch(batch, top_k=K)
            out["qps"] = len(batch) / (time.perf_counter() - t0)
            assert len(res) == len(batch)
            print(json.dumps(out))
            return
    elif args.side == "lance":
        import lancedb
        from lancedb.rerankers import RRFReranker

        table = lancedb.connect(path).open_table("bench")
        rr = RRFReranker(K=RRF_K)
        if args.mode == "vector":
            fn = lambda i: [int(r["id"]) for r in table.search(queries[i]).metric("cosine").nprobes(args.nprobes)
                            .refine_factor(args.refine).limit(K).select(["id"]).to_list()]
        else:
            fn = lambda i: [int(r["id"]) for r in table.search(query_type="hybrid").vector(queries[i])
                            .text(qtexts[i]).nprobes(args.nprobes).refine_factor(args.refine).rerank(rr).limit(K)
                            .select(["id"]).to_list()]
    elif args.side == "chroma":
        import chromadb

        col = chromadb.PersistentClient(path=path).get_collection("bench")
        col.modify(metadata={"hnsw:search_ef": args.ef})
        fn = lambda i: [int(x) for x in col.query(query_embeddings=[queries[i]], n_results=K, include=[])["ids"][0]]
    elif args.side == "qdrant":
        from qdrant_client import QdrantClient

        client = QdrantClient(path=path)
        fn = lambda i: [p.id for p in client.query_points("bench", query=queries[i], limit=K).points]
    elif args.side == "hnswlib":
        import hnswlib
        import numpy as np

        index = hnswlib.Index(space="cosine", dim=base.shape[1])
        index.load_index(os.path.join(args.dir, "hnswlib.bin"))
        index.set_ef(args.ef)
        batch = np.stack([queries[i % len(queries)] for i in range(args.batch)])
        index.knn_query(batch[:100], k=K, num_threads=args.threads)
        t0 = time.perf_counter()
        labels, _ = index.knn_query(batch, k=K, num_threads=args.threads)
        out["qps"] = len(batch) / (time.perf_counter() - t0)
        out["recall"] = recall(labels[:len(queries)].tolist(), texts["truth"])
        print(json.dumps(out))
        return
    answers, figures = timed_queries(fn, items[:args.queries] if args.queries else items)
    out.update(figures)
    truth = texts["hybrid_truth"] if args.mode == "hybrid" else texts["truth"]
    out["recall" if args.mode == "vector" else "overlap"] = recall(answers, truth[:len(answers)])
    print(json.dumps(out))


def threaded_qps(call, n, threads):
    import threading

    for i in range(n):
        call(i)
    barrier = threading.Barrier(threads + 1)

    def work(offset):
        barrier.wait()
        for j in range(n):
            call((offset + j) % n)

    ts = [threading.Thread(target=work, args=(t * n // threads,)) for t in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return {"qps": threads * n / (time.perf_counter() - t0), "threads": threads}


# ---- the driver ------------------------------------------------------------------------------------------

def run_side(args, python, cpus, extra):
    cmd = ["taskset", "-c", cpus, python, os.path.abspath(__file__), "side", "--dir", args.dir] + extra
    line = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip().splitlines()[-1]
    return json.loads(line)


def spread(values):
    return f"{min(values):.2f} / {statistics.median(values):.2f} / {max(values):.2f}"


def run(args):
    plans = {
        "vector": [("quelm", ["--side", "quelm", "--mode", "vector"]),
                   ("lance", ["--side", "lance", "--mode", "vector", "--nprobes", str(args.nprobes),
                              "--refine", str(args.refine)]),
                   ("chroma", ["--side", "chroma", "--mode", "vector", "--ef", str(args.ef)]),
                   ("qdrant", ["--side", "qdrant", "--mode", "vector", "--queries", str(args.qdrant_queries)])],
        "hybrid": [("quelm", ["--side", "quelm", "--mode", "hybrid"]),
                   ("lance", ["--side", "lance", "--mode", "hybrid", "--nprobes", str(args.nprobes),
                              "--refine", str(args.refine)])],
    }
    results = {mode: {name: [] for name, _ in plan} for mode, plan in plans.items()}
    scaling = {"batch 1 core": [], "batch 2 cores": [], "batch 4 cores": [], "hnswlib 4 threads": [],
               "search 1 thread": [], "search 4 threads": []}
    first = args.cpus.split("-")[0]
    loads = []
    for r in range(args.runs):
        for mode, plan in plans.items():
            order = plan if r % 2 == 0 else plan[::-1]
            for name, extra in order:
                python = args.quelm_python if name == "quelm" else args.peer_python
                results[mode][name].append(run_side(args, python, args.cpus, extra))
                loads.append(os.getloadavg()[0])
        batch = ["--side", "quelm", "--mode", "batch", "--batch", str(args.batch)]
        for label, cpus in (("batch 1 core", first), ("batch 2 cores", f"{first}-{int(first) + 1}"),
                            ("batch 4 cores", args.cpus)):
            scaling[label].append(run_side(args, args.quelm_python, cpus, batch))
        scaling["hnswlib 4 threads"].append(run_side(args, args.peer_python, args.cpus,
                                                     ["--side", "hnswlib", "--threads", "4", "--ef", str(args.ef),
                                                      "--batch", str(args.batch)]))
        for threads in (1, 4):
            scaling[f"search {threads} thread" + ("s" if threads > 1 else "")].append(run_side(
                args, args.quelm_python, args.cpus, ["--side", "quelm", "--mode", "threads", "--threads", str(threads)]))
        loads.append(os.getloadavg()[0])
    report = {"loads": [round(x, 1) for x in loads], "results": results, "scaling": scaling}
    print(json.dumps(report, indent=1))
    for mode, by_side in results.items():
        ours = by_side["quelm"]
        quality = "recall" if mode == "vector" else "overlap"
        for name, figures in by_side.items():
            qps = [o["qps"] / p["qps"] for o, p in zip(ours, figures)]
            print(f"{mode}: quelm over {name}: QPS {spread(qps)}; p50 ms {spread([f['p50_ms'] for f in figures])};"
                  f" p99 ms {spread([f['p99_ms'] for f in figures])}; {quality} {spread([f[quality] for f in figures])}")
    qps = {label: [f["qps"] for f in figures] for label, figures in scaling.items()}
    ratio = lambda a, b: spread([x / y for x, y in zip(qps[a], qps[b])])
    print(f"search_batch 4 cores over 1 core: {ratio('batch 4 cores', 'batch 1 core')}; "
          f"2 cores over 1: {ratio('batch 2 cores', 'batch 1 core')}")
    print(f"search_batch 4 cores over hnswlib knn_query 4 threads (recall {spread([f['recall'] for f in scaling['hnswlib 4 threads']])}): "
          f"{ratio('batch 4 cores', 'hnswlib 4 threads')}")
    print(f"search, 4 Python threads over 1: {ratio('search 4 threads', 'search 1 thread')}")
    print(f"load: {min(loads):.1f} - {max(loads):.1f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["prepare", "build", "side", "run"])
    p.add_argument("--dir", required=True)
    p.add_argument("--side", default="quelm")
    p.add_argument("--mode", default="vector")
    p.add_argument("--cpus", default="2-5")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--batch", type=int, default=10000)
    p.add_argument("--nprobes", type=int, default=40)
    p.add_argument("--refine", type=int, default=10)
    p.add_argument("--ef", type=int, default=100)
    p.add_argument("--qdrant-queries", type=int, default=200, help="Qdrant local is exact and slow: fewer queries")
    p.add_argument("--queries", type=int, default=0, help="time only the first N queries (0: all)")
    p.add_argument("--quelm-python", default=sys.executable)
    p.add_argument("--peer-python", default="/work/venv-peers/bin/python")
    args = p.parse_args()
    {"prepare": prepare, "build": build, "side": side, "run": run}[args.command](args)


if __name__ == "__main__":
    main()
