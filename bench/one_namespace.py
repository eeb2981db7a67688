#!/usr/bin/env python3
"""Search in one namespace of 100,000 memories, from Python as a user calls it: QuelmDB at its
default against LanceDB and Chroma at the cheapest setting that reaches recall@10 0.95, through
the memory workload's own adapters (bench/memory_workload.py), each side in a process of its
own, pinned to the same cores, the sides alternating run by run.

    # three runs on cores 4-7 (QuelmDB from our Release tree, the peers from their venv)
    PYTHONPATH=build/rel/src/python python3 bench/one_namespace.py --cpus 4-7 --runs 3 --work build/one_ns
    # a quick look while developing: 10,000 memories, 200 queries, one run
    PYTHONPATH=build/rel/src/python python3 bench/one_namespace.py --quick --work build/one_ns_quick
    python3 bench/one_namespace.py report --work build/one_ns
    # ingest afresh, close() and reopen to the first answer, the sides alternating by run
    PYTHONPATH=build/rel/src/python python3 bench/one_namespace.py lifecycles --sides quelmdb,chroma \
        --cpus 4-5 --runs 3 --work build/one_ns

Data (fixed seed, written once under --work in the memory workload's file layout and read by
every side): one namespace of 100,000 memories; 384-float vectors around 200 Gaussian centres;
payloads of 8-40 words from a 30,000-word Zipf vocabulary; metadata `shard` (int of 100, a filter
keeping 1%), `category` (10 strings, 10%), `pinned` (bool, 50%) and the workload's other fields.
Queries: 1,000 vectors drawn like the data, each with 2-3 words of middling frequency.

Every memory is in the one namespace, so the peers search without the workload's `ns` filter
(LanceOne, ChromaOne): with it, a filter admitting everything sends them to their filtered
paths.

Exact answers: NumPy's cosine top 10 (plain and per filter), an exact BM25 (k1 1.2, b 0.75) and,
for hybrid search, the reciprocal-rank fusion (k 60) of the exact vector order and the exact BM25
order, each cut at 100.

Measures of a side's process, one query per call on one thread unless said: recall@10 of each
vector kind at each of the side's settings until one reaches 0.95 (QuelmDB: its default only);
then, at that setting, queries/s with p50 and p99 of vector top 10, of each filter, of BM25 and
of hybrid search, the top-10 overlap of hybrid search with the exact fusion, and vector top 10
from 1, 2 and 4 Python threads at once (queries/s over all threads).
"""
import argparse
import json
import os
import resource
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_workload as mw  # noqa: E402
from search_peers import load_avg, run_measuring_child  # noqa: E402

import numpy as np  # noqa: E402

K = mw.K
NS = "ns00"
SEED = 20261214
KINDS = ["vector", "filter 1%", "filter 10%", "filter 50%"]
FUSION_DEPTH = 100
RRF_K = 60.0
SIDE_NAMES = ["quelmdb", "lancedb", "chroma"]


def sizes(quick):
    return {"n": 10000 if quick else 100000, "singles": 0, "pool": 0, "queries": 200 if quick else 1000}


def generate(work, quick):
    s = sizes(quick)
    rng = np.random.default_rng(SEED)
    vocab = mw.words(rng)
    p = 1.0 / np.arange(1, mw.VOCAB + 1) ** mw.ZIPF_S
    p /= p.sum()
    centres = rng.standard_normal((mw.CENTRES, mw.DIM)).astype(np.float32)
    os.makedirs(work, exist_ok=True)
    n = s["n"]
    vecs = np.lib.format.open_memmap(os.path.join(work, "vectors.npy"), "w+", np.float32, (n, mw.DIM))
    with open(os.path.join(work, "records.jsonl"), "w") as f:
        for lo in range(0, n, 10000):
            hi = min(n, lo + 10000)
            c = rng.integers(0, mw.CENTRES, hi - lo)
            v = centres[c] + mw.SPREAD * rng.standard_normal((hi - lo, mw.DIM)).astype(np.float32)
            vecs[lo:hi] = v / np.linalg.norm(v, axis=1, keepdims=True)
            lengths = rng.integers(8, 41, hi - lo)
            drawn = rng.choice(mw.VOCAB, int(lengths.sum()), p=p)
            at = 0
            for j in range(hi - lo):
                ids = drawn[at: at + lengths[j]]
                at += lengths[j]
                f.write(json.dumps({
                    "key": "m%08d" % (lo + j), "ns": NS, "payload": " ".join(vocab[w] for w in ids),
                    "meta": {"category": "c%d" % rng.integers(0, 10), "shard": int(rng.integers(0, 100)),
                             "score": round(float(rng.random()), 4), "pinned": bool(rng.random() < 0.5),
                             "created": mw.EPOCH_MS + int(rng.integers(0, 365 * 86400)) * 1000,
                             "tags": sorted({"t%d" % x for x in rng.integers(0, 8, rng.integers(1, 4))})},
                    "sparse": None}) + "\n")
    vecs.flush()
    qc = rng.integers(0, mw.CENTRES, s["queries"])
    q = centres[qc] + mw.SPREAD * rng.standard_normal((s["queries"], mw.DIM)).astype(np.float32)
    np.save(os.path.join(work, "queries.npy"), q / np.linalg.norm(q, axis=1, keepdims=True))
    queries = []
    for _ in range(s["queries"]):
        ids = rng.choice(np.arange(20, 3000), int(rng.integers(2, 4)), replace=False)
        queries.append({"ns": NS, "text": " ".join(vocab[w] for w in ids),
                        "shard": int(rng.integers(0, 100)), "category": "c%d" % rng.integers(0, 10)})
    with open(os.path.join(work, "queries.json"), "w") as f:
        json.dump(queries, f)
    with open(os.path.join(work, "meta.json"), "w") as f:
        json.dump(dict(s, quick=quick, seed=SEED, dim=mw.DIM), f)


class FullBm25(mw.ExactBm25):
    def ranked(self, query_words, depth):
        """The exact BM25 order, best first, cut at depth (ties by key)."""
        n, avgdl = len(self.keys), sum(self.lengths) / len(self.keys)
        scores = {}
        for w in set(query_words):
            posting = self.postings.get(w, [])
            idf = np.log(1.0 + (n - len(posting) + 0.5) / (len(posting) + 0.5))
            for d, tf in posting:
                norm = 1.2 * (0.25 + 0.75 * self.lengths[d] / avgdl)
                scores[d] = scores.get(d, 0.0) + idf * tf * 2.2 / (tf + norm)
        best = sorted(scores.items(), key=lambda x: (-x[1], self.keys[x[0]]))[:depth]
        return [self.keys[d] for d, _ in best]


def truth(work):
    data = mw.Data(work)
    recs = data.records
    keys = [r["key"] for r in recs]
    shard = np.array([r["meta"]["shard"] for r in recs])
    cat = np.array([r["meta"]["category"] for r in recs])
    pinned = np.array([r["meta"]["pinned"] for r in recs])
    vecs = np.asarray(data.vectors)
    wanted = {w for q in data.qinfo for w in q["text"].split()}
    bm25 = FullBm25(wanted)
    for r in recs:
        bm25.add(r["key"], r["payload"].split())
    out = {k: [] for k in KINDS + ["bm25", "fusion"]}
    everyone = np.ones(len(recs), bool)
    for qi, q in enumerate(data.qinfo):
        if qi % 100 == 0:  # 100 queries at a time keeps the scores at 40 MB
            block = vecs @ data.queries[qi:qi + 100].T
        sims = block[:, qi % 100]
        for kind, mask in (("vector", everyone), ("filter 1%", shard == q["shard"]),
                           ("filter 10%", cat == q["category"]), ("filter 50%", pinned)):
            idx = np.nonzero(mask)[0]
            top = idx[np.argsort(-sims[idx], kind="stable")[:FUSION_DEPTH if kind == "vector" else K]]
            out[kind].append([keys[i] for i in top[:K]])
            if kind == "vector":
                vec_order = [keys[i] for i in top]
        text_order = bm25.ranked(q["text"].split(), FUSION_DEPTH)
        out["bm25"].append(text_order[:K])
        fused = {}
        for order in (text_order, vec_order):
            for r, k in enumerate(order):
                fused[k] = fused.get(k, 0.0) + 1.0 / (r + RRF_K + 1)
        out["fusion"].append([k for k, _ in sorted(fused.items(), key=lambda x: (-x[1], x[0]))[:K]])
    with open(os.path.join(work, "truth.json"), "w") as f:
        json.dump(out, f)


class LanceOne(mw.LanceSide):
    """Every memory is in the one namespace: the peers search without the workload's `ns` filter,
    which would send them to their filtered paths for a filter admitting everything."""

    @staticmethod
    def where(ns, filt):
        return mw.LanceSide.where(ns, filt).split(" AND ", 1)[1] if filt else None

    def vector(self, ns, v, filt):
        q = self.tuned(self.table.search(v, vector_column_name="vector").metric("cosine"))
        if filt:
            q = q.where(self.where(ns, filt), prefilter=True)
        return q.limit(K).select(["key"]).to_arrow()["key"].to_pylist()

    def text(self, ns, words):
        return self.table.search(words, query_type="fts").limit(K).select(["key"]).to_arrow()["key"].to_pylist()

    def hybrid(self, ns, v, words):
        q = self.tuned(self.table.search(query_type="hybrid", vector_column_name="vector").vector(v).text(words))
        return q.rerank(self.reranker).limit(K).select(["key"]).to_arrow()["key"].to_pylist()


class ChromaOne(mw.ChromaSide):
    __doc__ = LanceOne.__doc__

    @staticmethod
    def where(ns, filt):
        parts = [{k: v} for k, v in filt.items()]
        return None if not parts else parts[0] if len(parts) == 1 else {"$and": parts}

    def vector(self, ns, v, filt):
        return self.col.query(query_embeddings=[v], n_results=K, where=self.where(ns, filt), include=[])["ids"][0]


SIDES = {"quelmdb": mw.QuelmSide, "lancedb": LanceOne, "chroma": ChromaOne}


def emit(side, measure, value, unit, **extra):
    print(json.dumps({"side": side, "measure": measure, "value": value, "unit": unit, "load": load_avg(),
                      **extra}), flush=True)


def overlap(fn, want, budget):
    """Share of the wanted top 10s found, over as many queries as fit in budget seconds."""
    found = total = done = 0
    t0 = time.perf_counter()
    for qi, w in enumerate(want):
        found += len(set(fn(qi)) & set(w))
        total += len(w)
        done += 1
        if time.perf_counter() - t0 > budget and done >= 20:
            break
    return found / max(1, total), done


def timed(fn, nq, budget):
    """One thread: latencies of as many queries as fit in budget seconds, and queries/s."""
    lat = []
    t0 = time.perf_counter()
    for qi in range(nq):
        a = time.perf_counter()
        fn(qi)
        lat.append(time.perf_counter() - a)
        if a - t0 > budget and qi >= 20:
            break
    wall = time.perf_counter() - t0
    lat.sort()
    return len(lat) / wall, 1e3 * lat[len(lat) // 2], 1e3 * lat[min(len(lat) - 1, len(lat) * 99 // 100)], len(lat)


def threaded(fn, nq, threads, budget):
    """threads Python threads at once, each taking the queries in turn until the budget ends;
    queries/s over all threads."""
    counts = [0] * threads
    stop = time.perf_counter() + budget
    start = threading.Barrier(threads + 1)

    def run(t):
        start.wait()
        i = t
        while time.perf_counter() < stop:
            fn(i % nq)
            counts[t] += 1
            i += threads

    ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return sum(counts) / (time.perf_counter() - t0), sum(counts)


def build(args):
    data = mw.Data(args.work)
    path = os.path.join(args.work, "stores", args.side)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    side = mw.SIDES[args.side](path, data)
    t0 = time.perf_counter()
    side.bulk(0, data.n)
    if hasattr(side, "build_indexes"):
        side.build_indexes()
    emit(args.side, "build", time.perf_counter() - t0, "s")
    side.close()


def measure(args):
    data = mw.Data(args.work)
    with open(os.path.join(args.work, "truth.json")) as f:
        want = json.load(f)
    nq = len(data.qinfo)
    side = SIDES[args.side](os.path.join(args.work, "stores", args.side), data)
    qs, qi_ = data.queries, data.qinfo
    name = args.side

    def vec_fn(kind):
        return lambda qi: side.vector(NS, qs[qi], mw.filter_of(kind, qi_[qi]))

    side.vector(NS, qs[0], {})  # the first answer loads what a store loads lazily
    settings = side.settings if name != "quelmdb" else [None]
    for kind in KINDS[:1] if args.only == "hybrid" else KINDS:
        # The first setting reaching 0.95; when none does, the last (most accurate) tried.
        for s in settings:
            mw.apply_setting(side, s)
            r, done = overlap(vec_fn(kind), want[kind], args.budget)
            emit(name, f"recall {kind} at {s}", r, "recall@10", queries=done)
            if r >= 0.95:
                break
        chosen = s
        emit(name, f"setting {kind}", str(chosen), "")
        emit(name, f"recall {kind}", r, "recall@10", queries=done)
        mw.apply_setting(side, chosen)
        if kind == "vector":
            vector_setting = chosen
        if args.only == "hybrid":
            continue
        rate, p50, p99, done = timed(vec_fn(kind), nq, args.budget)
        emit(name, f"{kind} rate", rate, "queries/s", queries=done)
        emit(name, f"{kind} p50", p50, "ms", queries=done)
        emit(name, f"{kind} p99", p99, "ms", queries=done)
        if kind == "vector":
            for threads in (1, 2, 4):
                rate, done = threaded(vec_fn(kind), nq, threads, args.budget)
                emit(name, f"vector rate {threads} threads", rate, "queries/s", queries=done)
    mw.apply_setting(side, vector_setting)
    if side.hybrid is not None:
        text = lambda qi: side.text(NS, qi_[qi]["text"])  # noqa: E731
        hybrid = lambda qi: side.hybrid(NS, qs[qi], qi_[qi]["text"])  # noqa: E731

        def overlap_and_times(fn, what, exact, exact_name):
            r, done = overlap(fn, exact, args.budget)
            emit(name, f"{what} overlap with {exact_name}", r, "share", queries=done)
            rate, p50, p99, done = timed(fn, nq, args.budget)
            emit(name, f"{what} rate", rate, "queries/s", queries=done)
            emit(name, f"{what} p50", p50, "ms", queries=done)
            emit(name, f"{what} p99", p99, "ms", queries=done)

        if args.only != "hybrid":
            overlap_and_times(text, "bm25", want["bm25"], "exact")
        overlap_and_times(hybrid, "hybrid", want["fusion"], "exact fusion")
    side.close()


SPARSE_NS = "sparse"
SPARSE_N = 10000
SPARSE_DIMS = 30000


def sparse_vectors():
    """SPARSE_N sparse vectors of 8-24 dimensions drawn like words from a Zipf vocabulary."""
    rng = np.random.default_rng(SEED + 1)
    p = 1.0 / np.arange(1, SPARSE_DIMS + 1) ** mw.ZIPF_S
    p /= p.sum()
    out = []
    for _ in range(SPARSE_N):
        dims = np.unique(rng.choice(SPARSE_DIMS, int(rng.integers(8, 25)), p=p))
        out.append({int(d): round(float(rng.random()) + 0.1, 3) for d in dims})
    return out


def profile(args):
    """One kind of query, args.queries of them in turn on one thread, as perf sees it: CPU time a
    query (of the calling thread, and of the whole process, which counts a peer's own worker
    threads) and the recall of the queries run. A peer runs at its first setting reaching recall
    0.95 on the first queries, as in `measure`; hybrid search (--kind hybrid) at the plain vector
    search's setting, its recall against the exact fusion; BM25 (--kind bm25) its overlap with the
    exact BM25; sparse search (--kind sparse, QuelmDB only) on a namespace of SPARSE_N memories
    with sparse vectors that its first run adds (run it once with --queries 1 before timing), the
    share of 10 hits returned in place of recall. Run under perf record -g, or perf stat, to see
    where a query's time goes; the store opens and answers one query, then --warm queries of the
    kind, before the loop starts."""
    data = mw.Data(args.work)
    with open(os.path.join(args.work, "truth.json")) as f:
        truth_of = json.load(f)
    side = SIDES[args.side](os.path.join(args.work, "stores", args.side), data)
    qs, qi_ = data.queries, data.qinfo
    nq = len(qi_)
    # Hybrid search runs at the plain vector search's setting, against the exact fusion; BM25
    # (--kind bm25) against the exact BM25.
    vector_kind = "vector" if args.kind in ("hybrid", "bm25", "sparse") else args.kind

    def vector(qi):
        return side.vector(NS, qs[qi], mw.filter_of(vector_kind, qi_[qi]))

    fn, want = vector, truth_of.get(args.kind)
    if args.kind == "hybrid":
        fn, want = (lambda qi: side.hybrid(NS, qs[qi], qi_[qi]["text"])), truth_of["fusion"]
    elif args.kind == "bm25":
        fn, want = (lambda qi: side.text(NS, qi_[qi]["text"])), truth_of["bm25"]
    elif args.kind == "sparse":
        # The data has no sparse vectors: the first run puts SPARSE_N memories with seeded ones
        # into a namespace of their own (run it once untimed, --queries 1, before timing), and
        # query i is the sparse vector of one of them. No exact answer is kept, so the figure in
        # place of recall is the share of 10 hits returned.
        if args.side != "quelmdb":
            raise SystemExit("--kind sparse: only QuelmDB stores sparse vectors")
        sparse_of = sparse_vectors()
        if side.db.count(SPARSE_NS) == 0:
            rows = [dict(namespace=SPARSE_NS, key="s%05d" % i, payload="sparse memory %d" % i,
                         vector=data.vectors[i].tolist(), sparse_vector=sparse_of[i]) for i in range(SPARSE_N)]
            for a in range(0, SPARSE_N, 1000):
                side.db.put_batch(rows[a:a + 1000])
        fn, want = (lambda qi: [h.key for h in side.db.search(SPARSE_NS, [], query_sparse=sparse_of[qi * 7 % SPARSE_N],
                                                              top_k=K)]), None
    side.vector(NS, qs[0], {})
    for s in side.settings if args.side != "quelmdb" else [None]:
        mw.apply_setting(side, s)
        if overlap(vector, truth_of[vector_kind], 2)[0] >= 0.95:
            break
    for i in range(args.warm):  # what the kind loads on its first queries (the text index, ...)
        fn(i % nq)
    found = 0
    each = []  # the calling thread's CPU time of each query
    c0, p0, t0 = time.thread_time(), time.process_time(), time.perf_counter()
    for i in range(args.queries):
        a = time.thread_time()
        got = fn(i % nq)
        found += len(got) if want is None else len(set(got) & set(want[i % nq]))
        each.append(time.thread_time() - a)
    cpu, process, wall = time.thread_time() - c0, time.process_time() - p0, time.perf_counter() - t0
    each.sort()
    emit(args.side, f"profile {args.kind} cpu", 1e3 * cpu / args.queries, "ms a query", queries=args.queries,
         process_ms=1e3 * process / args.queries, recall=found / (K * args.queries), rate=args.queries / wall,
         cpu_p50_ms=1e3 * each[len(each) // 2], cpu_p99_ms=1e3 * each[min(len(each) - 1, len(each) * 99 // 100)],
         setting=str(s), peak_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
    side.close()


def lifecycle(args):
    """A fresh ingest into the side's own folder by --block memories a call (the side's bulk path),
    then close() timed; the reopen is the "reopen" command, in a process of its own."""
    data = mw.Data(args.work)
    path = os.path.join(args.work, "stores", "lifecycle-" + args.side)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    side = SIDES[args.side](path, data)
    t0 = time.perf_counter()
    for lo in range(0, data.n, args.block):
        side.bulk(lo, min(data.n, lo + args.block))
    if hasattr(side, "build_indexes"):
        side.build_indexes()
    emit(args.side, "ingest", data.n / (time.perf_counter() - t0), "records/s")
    t1 = time.perf_counter()
    side.close()
    emit(args.side, "close after ingest", time.perf_counter() - t1, "s")


def reopen(args):
    """Opens the folder "lifecycle" left and answers one vector query: the time to the first
    answer, and the open alone; then one query with a 1% filter."""
    data = mw.Data(args.work)
    path = os.path.join(args.work, "stores", "lifecycle-" + args.side)
    t0 = time.perf_counter()
    side = SIDES[args.side](path, data)
    opened = time.perf_counter() - t0
    hits = side.vector(NS, data.queries[0], {})
    emit(args.side, "reopen to first answer", time.perf_counter() - t0, "s", open_s=round(opened, 3),
         hits=len(hits))
    # A filter reads what an open may still be loading (QuelmDB's field indexes).
    t1 = time.perf_counter()
    hits = side.vector(NS, data.queries[1], mw.filter_of("filter 1%", data.qinfo[1]))
    emit(args.side, "then first filtered answer", time.perf_counter() - t1, "s", hits=len(hits))
    side.close()


def run_lifecycle(args):
    """--runs rounds, the sides alternating: each side ingests afresh, closes, and reopens."""
    if not os.path.exists(os.path.join(args.work, "meta.json")):
        print(f"generating data in {args.work} (load {load_avg()})", file=sys.stderr, flush=True)
        generate(args.work, args.quick)
    sides = args.sides.split(",")
    out_name = args.out or os.path.join(args.work, "lifecycle.jsonl")
    with open(out_name, "a") as out:
        for r in range(args.runs):
            order = sides if r % 2 == 0 else sides[::-1]
            for side in order:
                child(args, "lifecycle", side, r, out)
                child(args, "reopen", side, r, out)
                shutil.rmtree(os.path.join(args.work, "stores", "lifecycle-" + side), ignore_errors=True)
    report(out_name)


def child(args, command, side, r, out):
    python = args.quelm_python if side == "quelmdb" else args.peer_python
    cmd = ["taskset", "-c", args.cpus, python, os.path.abspath(__file__), command, side, "--work", args.work,
           "--budget", str(args.budget), "--only", args.only, "--block", str(args.block)]
    run_measuring_child(cmd, f"{command} {side}", r, out)


def run(args):
    if args.quick:
        args.runs, args.budget = 1, min(args.budget, 3)
    if not os.path.exists(os.path.join(args.work, "truth.json")):
        print(f"generating data in {args.work} (load {load_avg()})", file=sys.stderr, flush=True)
        generate(args.work, args.quick)
        truth(args.work)
    sides = args.sides.split(",")
    out_name = args.out or os.path.join(args.work, "results.jsonl")
    with open(out_name, "a") as out:
        for side in sides:
            if not os.path.exists(os.path.join(args.work, "stores", side)):
                child(args, "build", side, -1, out)
        for r in range(args.runs):
            k = r % len(sides)
            order = sides[k:] + sides[:k]
            if r % 2:
                order.reverse()
            for side in order:
                child(args, "measure", side, r, out)
    report(out_name)


# Median (min-max) over the runs, with the load range, per measure and side: the memory
# workload's table.
report = mw.report


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="run",
                    choices=["run", "build", "measure", "report", "profile", "lifecycles", "lifecycle", "reopen"])
    ap.add_argument("side", nargs="?", choices=SIDE_NAMES)
    ap.add_argument("--work", default="build/one_namespace")
    ap.add_argument("--quick", action="store_true", help="10,000 memories, 200 queries, one run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--budget", type=float, default=6.0, help="seconds per figure at most")
    ap.add_argument("--sides", default=",".join(SIDE_NAMES))
    ap.add_argument("--quelm-python", default=sys.executable)
    ap.add_argument("--peer-python", default=mw.PEER_PYTHON)
    ap.add_argument("--kind", default="vector", choices=KINDS + ["hybrid", "bm25", "sparse"],
                    help="profile: the kind of query")
    ap.add_argument("--queries", type=int, default=10000, help="profile: queries run")
    ap.add_argument("--warm", type=int, default=0, help="profile: queries run before the timed ones")
    ap.add_argument("--out", default=None, help="results file (JSON lines, appended)")
    ap.add_argument("--only", default="all", choices=["all", "hybrid"],
                    help="hybrid: only hybrid search (the vector setting still tuned by recall)")
    ap.add_argument("--block", type=int, default=10000, help="lifecycle: memories a bulk call")
    args = ap.parse_args()
    if args.command == "report":
        report(args.out or os.path.join(args.work, "results.jsonl"))
        return
    commands = {"lifecycles": run_lifecycle, "lifecycle": lifecycle, "reopen": reopen, "build": build,
                "measure": measure, "profile": profile, "run": run}
    commands[args.command](args)


if __name__ == "__main__":
    main()
