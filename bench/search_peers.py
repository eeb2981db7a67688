#!/usr/bin/env python3
"""Search against its peers as users install them from PyPI: LanceDB, Chroma and Qdrant (local
mode) for vector, filtered and hybrid search; bm25s and tantivy for BM25 alone; bm25s (method
"lucene", k1 1.2, b 0.75, fed our tokens) for the BM25 quality table.

Both sides read the same files, written once by `search_peers_bench dump` (vectors, payloads,
our tokens, the `tier` field, the text queries); this script adds the exact truth with NumPy.
Each side runs in its own process, pinned with taskset to the same cores; the sides alternate
round by round. Each process prints one JSON line per measure, with the machine's load.

    VENV=/work/venv-peers/bin/python
    build/rel/bench/search_peers_bench dump build/peers_data 100000 200
    $VENV bench/search_peers.py truth build/peers_data
    $VENV bench/search_peers.py bench build/peers_data --bench build/rel/bench/search_peers_bench \\
        --cpus 2-5 --rounds 3 --out build/peers_data/results.jsonl
    $VENV bench/search_peers.py report build/peers_data/results.jsonl
    build/rel/bench/search_peers_bench quality build/peers_data 10000
    $VENV bench/search_peers.py quality build/peers_data 10000

A peer's own parameters (LanceDB's probes and refinement, Chroma's search breadth) are tuned per
measure to the cheapest setting that reaches recall@10 0.95 against the exact results; Qdrant's
local mode searches exactly. Rates are taken over the queries, or as many as fit in a time budget
for a slow peer (the count is printed).
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TIERS = ["a", "b", "c"]  # 1%, 5%, 30% of the records
K = 10
BUDGET_S = 12.0  # at most this long per rate measure


def load_avg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_measuring_child(cmd, label, r, out, env=None):
    """Runs one side's measuring process (run r) and appends each JSON line it prints to `out`,
    with the run number and the machine's load before and after."""
    env = dict(os.environ, LANCE_LOG="error", PYTHONWARNINGS="ignore", ANONYMIZED_TELEMETRY="False", **(env or {}))
    before = load_avg()
    print(f"run {r + 1}: {label} (load {before})", file=sys.stderr, flush=True)
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        print(proc.stderr[-4000:], file=sys.stderr)
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            rec.update(run=r, load_before=before, load_after=load_avg())
            out.write(json.dumps(rec) + "\n")
            out.flush()
            print("   ", line, file=sys.stderr, flush=True)


def emit(side, measure, runs, unit, **extra):
    print(json.dumps({"side": side, "measure": measure, "unit": unit, "runs": runs, "load": load_avg(), **extra}),
          flush=True)


class Data:
    def __init__(self, d, n=None):
        import numpy as np

        with open(os.path.join(d, "meta.txt")) as f:
            total, nq, dim = (int(x) for x in f.read().split())
        self.n = total if n is None else min(n, total)
        self.nq, self.dim = nq, dim
        self.dir = d
        self.vectors = np.fromfile(os.path.join(d, "vectors.f32"), dtype=np.float32).reshape(total, dim)[: self.n]
        self.queries = np.fromfile(os.path.join(d, "queries.f32"), dtype=np.float32).reshape(nq, dim)
        self.tokens = [line.split() for line in self.lines("tokens.txt")[: self.n]]
        self.tiers = self.lines("tier.txt")[: self.n]
        self.text2 = self.lines("text2.txt")
        self.text5 = self.lines("text5.txt")

    def lines(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read().split("\n")[:-1]

    def truth(self, name):
        import numpy as np

        return np.fromfile(os.path.join(self.dir, f"truth_{name}.i32"), dtype=np.int32).reshape(-1, K)


# ---- the exact truth ----

def exact_top_k(np, base, ids, queries):
    b = base.astype(np.float64)
    q = queries.astype(np.float64)
    d = (q * q).sum(1)[:, None] - 2.0 * q @ b.T + (b * b).sum(1)[None, :]
    top = np.argpartition(d, K, axis=1)[:, :K]
    order = np.take_along_axis(d, top, 1).argsort(1)
    return ids[np.take_along_axis(top, order, 1)].astype(np.int32)


def truth(args):
    import numpy as np

    data = Data(args.dir)
    ids = np.arange(data.n)
    exact_top_k(np, data.vectors, ids, data.queries).tofile(os.path.join(args.dir, "truth_all.i32"))
    tiers = np.array(data.tiers)
    for t in TIERS:
        sel = ids[tiers == t]
        print(f"tier {t}: {len(sel)} records ({100.0 * len(sel) / data.n:.2f}%)")
        exact_top_k(np, data.vectors[sel], sel, data.queries).tofile(os.path.join(args.dir, f"truth_{t}.i32"))


# ---- measuring helpers ----

def recall(search, queries, truth):
    """Recall@10 over the queries, or over as many as fit in twice BUDGET_S (at least 20)."""
    found, done, start = 0, 0, time.perf_counter()
    for i, q in enumerate(queries):
        found += len(set(search(q)) & set(int(x) for x in truth[i]))
        done += 1
        if time.perf_counter() - start > 2 * BUDGET_S and done >= 20:
            break
    return found / (done * K)


def rate(search, queries, threads):
    """Queries per second and the count done: all queries, or as many as fit in BUDGET_S."""
    start = time.perf_counter()
    done = 0
    if threads == 1:
        for q in queries:
            search(q)
            done += 1
            if time.perf_counter() - start > BUDGET_S and done >= 5:
                break
    else:
        with ThreadPoolExecutor(threads) as pool:
            chunk = threads * 4
            for lo in range(0, len(queries), chunk):
                list(pool.map(search, queries[lo: lo + chunk]))
                done += len(queries[lo: lo + chunk])
                if time.perf_counter() - start > BUDGET_S and done >= 5:
                    break
    return done / (time.perf_counter() - start), done


def latencies_ms(search, queries):
    ms = []
    start = time.perf_counter()
    for q in queries:
        t = time.perf_counter()
        search(q)
        ms.append((time.perf_counter() - t) * 1000.0)
        if time.perf_counter() - start > BUDGET_S and len(ms) >= 10:
            break
    ms.sort()
    return ms[len(ms) // 2], ms[min(len(ms) - 1, len(ms) * 99 // 100)], len(ms)


def tune(side, measure, settings, make_search, queries, truth):
    """The first of `settings` (cheapest first) whose recall@10 reaches 0.95; the last otherwise."""
    for s in settings:
        search = make_search(s)
        r = recall(search, queries, truth)
        if r >= 0.95 or s is settings[-1]:
            emit(side, "recall " + measure, [r], "recall@10", setting=str(s))
            return search, s


def vector_measures(side, data, args, plain, filtered, settings):
    """Recall, 1- and 4-thread rates of plain search and 1-thread rates of filtered search;
    plain(setting) and filtered(setting, tier) build a search of one query vector."""
    queries = list(data.queries[: args.queries])
    search, setting = tune(side, "vector", settings, plain, queries, data.truth("all"))
    searches = {}
    for t in TIERS:
        searches[t], _ = tune(side, "filter " + t, settings, lambda s, t=t: filtered(s, t), queries, data.truth(t))
    for _ in range(args.runs):
        for threads in (1, 4):
            qps, done = rate(search, queries, threads)
            emit(side, f"vector {threads} thread{'s' if threads > 1 else ''}", [qps], "queries/s", queries=done)
        for t in TIERS:
            qps, done = rate(searches[t], queries, 1)
            emit(side, "filter " + t, [qps], "queries/s", queries=done)
    return setting


def bm25_doc_weights(tokens):
    """Each document's BM25 term weights (k1 1.2, b 0.75, Lucene's idf): sparse vectors whose dot
    product with a query of ones is the BM25 score, for a store that has no BM25 of its own."""
    from collections import Counter

    vocab, df, counts = {}, Counter(), []
    for doc in tokens:
        c = Counter(doc)
        counts.append(c)
        df.update(c.keys())
        for t in c:
            vocab.setdefault(t, len(vocab))
    n = len(tokens)
    avgdl = sum(len(d) for d in tokens) / n
    idf = {t: math.log(1.0 + (n - f + 0.5) / (f + 0.5)) for t, f in df.items()}
    weights = []
    for doc, c in zip(tokens, counts):
        norm = 1.2 * (0.25 + 0.75 * len(doc) / avgdl)
        weights.append({vocab[t]: idf[t] * tf * 2.2 / (tf + norm) for t, tf in c.items()})
    return vocab, weights


# ---- the peers ----

def lancedb_side(data, args):
    import lancedb
    import pyarrow as pa
    from lancedb.rerankers import RRFReranker

    path = tempfile.mkdtemp(prefix="lancedb_peer_")
    db = lancedb.connect(path)
    t0 = time.perf_counter()
    table = db.create_table("memories", data=pa.table({
        "id": pa.array(range(data.n), pa.int64()),
        "vector": pa.FixedSizeListArray.from_arrays(pa.array(data.vectors.reshape(-1)), data.dim),
        "tier": pa.array(data.tiers),
        "text": pa.array([" ".join(t) for t in data.tokens]),
    }))
    table.create_index(metric="l2", vector_column_name="vector", index_type="IVF_PQ", num_partitions=256,
                       num_sub_vectors=48)
    table.create_scalar_index("tier", index_type="BITMAP")
    table.create_fts_index("text", use_tantivy=False, stem=False, remove_stop_words=False)
    emit("lancedb", "load", [time.perf_counter() - t0], "s", version=lancedb.__version__)
    settings = [(p, r) for p in (8, 16, 32, 64) for r in (1, 5, 20)] + [(64, 50), (128, 20), (64, 100), (128, 50)]
    settings.sort(key=lambda s: s[0] * (1 + s[1] / 10))

    def plain(s):
        return lambda q: table.search(q).metric("l2").nprobes(s[0]).refine_factor(s[1]).limit(K) \
            .select(["id"]).to_arrow()["id"].to_pylist()

    def filtered(s, t):
        return lambda q: table.search(q).metric("l2").nprobes(s[0]).refine_factor(s[1]) \
            .where(f"tier = '{t}'", prefilter=True).limit(K).select(["id"]).to_arrow()["id"].to_pylist()

    # The hybrid query's vector half at the setting tuned for plain vector search.
    hybrid_setting = vector_measures("lancedb", data, args, plain, filtered, settings)
    reranker = RRFReranker()

    def hybrid(i):
        return table.search(query_type="hybrid").vector(data.queries[i]).text(data.text2[i]) \
            .nprobes(hybrid_setting[0]).refine_factor(hybrid_setting[1]).rerank(reranker).limit(K) \
            .select(["id"]).to_arrow()
    for _ in range(args.runs):
        p50, p99, done = latencies_ms(hybrid, range(args.queries))
        emit("lancedb", "hybrid p50", [p50], "ms", queries=done)
        emit("lancedb", "hybrid p99", [p99], "ms", queries=done)
    # Visibility: a row added after the text index was built, searched by its word at once.
    table.add(pa.table({"id": pa.array([10 ** 9], pa.int64()),
                        "vector": pa.FixedSizeListArray.from_arrays(pa.array(data.vectors[0]), data.dim),
                        "tier": pa.array(["d"]), "text": pa.array(["zzqvisibilityprobe appears once"])}))
    found = table.search("zzqvisibilityprobe", query_type="fts").limit(K).select(["id"]).to_arrow()["id"].to_pylist()
    emit("lancedb", "visible on return", [1.0 if 10 ** 9 in found else 0.0], "yes=1")
    shutil.rmtree(path, ignore_errors=True)


def chroma_side(data, args):
    import chromadb

    path = tempfile.mkdtemp(prefix="chroma_peer_")
    client = chromadb.PersistentClient(path=path)
    t0 = time.perf_counter()
    col = client.create_collection("memories", configuration={
        "hnsw": {"space": "l2", "ef_construction": 100, "ef_search": 100, "max_neighbors": 16}})
    step = min(5000, client.get_max_batch_size())
    for lo in range(0, data.n, step):
        hi = min(data.n, lo + step)
        col.add(ids=[str(i) for i in range(lo, hi)], embeddings=data.vectors[lo:hi],
                metadatas=[{"tier": t} for t in data.tiers[lo:hi]])
    emit("chroma", "load", [time.perf_counter() - t0], "s", version=chromadb.__version__)

    def set_ef(ef):
        col.modify(configuration={"hnsw": {"ef_search": ef}})

    def plain(ef):
        set_ef(ef)
        return lambda q: [int(x) for x in col.query(query_embeddings=[q], n_results=K, include=[])["ids"][0]]

    def filtered(ef, t):
        set_ef(ef)
        return lambda q: [int(x) for x in col.query(query_embeddings=[q], n_results=K, where={"tier": t},
                                                     include=[])["ids"][0]]

    # The breadth is the collection's, so each tuned search fixes it again before it runs.
    def fixed(make):
        def with_ef(ef, *rest):
            inner = make(ef, *rest)
            return Pinned(inner, lambda: set_ef(ef))
        return with_ef

    vector_measures("chroma", data, args, fixed(plain), fixed(filtered), [10, 20, 40, 80, 160, 320])
    shutil.rmtree(path, ignore_errors=True)


class Pinned:
    """A search that first restores the setting it was tuned at (once, when the search changes)."""
    current = None

    def __init__(self, search, restore):
        self.search, self.restore = search, restore

    def __call__(self, q):
        if Pinned.current is not self:
            self.restore()
            Pinned.current = self
        return self.search(q)


def qdrant_side(data, args):
    from qdrant_client import QdrantClient, models

    client = QdrantClient(location=":memory:")
    t0 = time.perf_counter()
    vocab, weights = bm25_doc_weights(data.tokens)
    client.create_collection(
        "memories", vectors_config={"dense": models.VectorParams(size=data.dim, distance=models.Distance.EUCLID)},
        sparse_vectors_config={"bm25": models.SparseVectorParams()})
    step = 2000
    for lo in range(0, data.n, step):
        points = []
        for i in range(lo, min(data.n, lo + step)):
            w = weights[i]
            points.append(models.PointStruct(id=i, payload={"tier": data.tiers[i]}, vector={
                "dense": data.vectors[i].tolist(),
                "bm25": models.SparseVector(indices=list(w.keys()), values=list(w.values()))}))
        client.upsert("memories", points=points, wait=True)
    emit("qdrant", "load", [time.perf_counter() - t0], "s")

    def plain(_):
        return lambda q: [p.id for p in client.query_points("memories", query=q.tolist(), using="dense",
                                                            limit=K).points]

    def filtered(_, t):
        f = models.Filter(must=[models.FieldCondition(key="tier", match=models.MatchValue(value=t))])
        return lambda q: [p.id for p in client.query_points("memories", query=q.tolist(), using="dense",
                                                            query_filter=f, limit=K).points]

    vector_measures("qdrant", data, args, plain, filtered, ["exact"])

    def sparse_query(text):
        ids = sorted({vocab[w] for w in text.split() if w in vocab})
        return models.SparseVector(indices=ids, values=[1.0] * len(ids))

    def hybrid(i):
        return client.query_points("memories", prefetch=[
            models.Prefetch(query=data.queries[i].tolist(), using="dense", limit=40),
            models.Prefetch(query=sparse_query(data.text2[i]), using="bm25", limit=40)],
            query=models.FusionQuery(fusion=models.Fusion.RRF), limit=K)
    for _ in range(args.runs):
        p50, p99, done = latencies_ms(hybrid, range(args.queries))
        emit("qdrant", "hybrid p50", [p50], "ms", queries=done)
        emit("qdrant", "hybrid p99", [p99], "ms", queries=done)
    probe = {len(vocab): 1.0}
    client.upsert("memories", points=[models.PointStruct(id=data.n, payload={"tier": "d"}, vector={
        "dense": data.vectors[0].tolist(), "bm25": models.SparseVector(indices=[len(vocab)], values=[1.0])})])
    found = client.query_points("memories", query=models.SparseVector(indices=list(probe), values=[1.0]),
                                using="bm25", limit=K).points
    emit("qdrant", "visible on return", [1.0 if any(p.id == data.n for p in found) else 0.0], "yes=1")


def bm25s_side(data, args):
    import bm25s

    t0 = time.perf_counter()
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(data.tokens, show_progress=False)
    emit("bm25s", "load", [time.perf_counter() - t0], "s", version=bm25s.__version__)

    def search(words):
        docs, _ = retriever.retrieve([words], k=K, show_progress=False, n_threads=1)
        return [int(x) for x in docs[0]]
    for _ in range(args.runs):
        for name, texts in (("bm25 2 words", data.text2), ("bm25 5 words", data.text5)):
            qps, done = rate(search, [t.split() for t in texts[: args.queries]], 1)
            emit("bm25s", name, [qps], "queries/s", queries=done)
    # bm25s's top 10 on every record, to set beside ours.
    with open(os.path.join(data.dir, "bm25_top_bm25s.txt"), "w") as f:
        for texts in (data.text2, data.text5):
            for t in texts[: args.queries]:
                f.write(" ".join(str(x) for x in search(t.split())) + " \n")
    emit("bm25s", "visible on return", [0.0], "yes=1", note="a static index: new documents need index() again")


def tantivy_side(data, args):
    import tantivy

    t0 = time.perf_counter()
    sb = tantivy.SchemaBuilder()
    sb.add_integer_field("id", stored=True, indexed=True)
    sb.add_text_field("body", stored=False)
    schema = sb.build()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=256 * 1024 * 1024, num_threads=1)
    for i, toks in enumerate(data.tokens):
        writer.add_document(tantivy.Document(id=i, body=" ".join(toks)))
    writer.commit()
    index.reload()
    emit("tantivy", "load", [time.perf_counter() - t0], "s")
    searcher = index.searcher()

    def search(text):
        return searcher.search(index.parse_query(text, ["body"]), K).hits
    for _ in range(args.runs):
        for name, texts in (("bm25 2 words", data.text2), ("bm25 5 words", data.text5)):
            qps, done = rate(search, texts[: args.queries], 1)
            emit("tantivy", name, [qps], "queries/s", queries=done)
    writer.add_document(tantivy.Document(id=data.n, body="zzqvisibilityprobe appears once"))
    index.reload()
    seen = len(index.searcher().search(index.parse_query("zzqvisibilityprobe", ["body"]), K).hits)
    t = time.perf_counter()
    writer.commit()
    index.reload()
    after = len(index.searcher().search(index.parse_query("zzqvisibilityprobe", ["body"]), K).hits)
    emit("tantivy", "visible on return", [1.0 if seen else 0.0], "yes=1",
         note=f"found after commit() and reload(): {bool(after)}, commit took {1000 * (time.perf_counter() - t):.1f} ms")


SIDES = {"lancedb": lancedb_side, "chroma": chroma_side, "qdrant": qdrant_side, "bm25s": bm25s_side,
         "tantivy": tantivy_side}


def side(args):
    data = Data(args.dir)
    args.queries = min(args.queries, data.nq)
    SIDES[args.peer](data, args)


# ---- running the sides in turn ----

def bench(args):
    me = os.path.abspath(__file__)
    sides = [[args.bench, "run", args.dir, str(args.runs), str(args.queries)]]
    sides += [[sys.executable, me, "side", args.dir, p, "--runs", str(args.runs), "--queries", str(args.queries)]
              for p in args.peers.split(",")]
    with open(args.out, "a") as out:
        for r in range(args.rounds):
            order = sides if r % 2 == 0 else sides[::-1]
            for cmd in order:
                env = dict(os.environ, LANCE_LOG="error", PYTHONWARNINGS="ignore")
                print(f"round {r + 1}: {' '.join(cmd[-5:])} (load {load_avg()})", file=sys.stderr, flush=True)
                proc = subprocess.run(["taskset", "-c", args.cpus] + cmd, env=env, capture_output=True, text=True)
                if proc.returncode != 0:
                    print(proc.stderr[-3000:], file=sys.stderr)
                for line in proc.stdout.splitlines():
                    if line.startswith("{"):
                        rec = json.loads(line)
                        rec["round"] = r
                        out.write(json.dumps(rec) + "\n")
                        out.flush()


def report(args):
    """One table row per measure and side over every file's runs, less the excluded rounds
    (side:round of a file, counted from 0 in the first file, on in the next)."""
    rows = {}
    excluded = set(args.exclude.split(",")) if args.exclude else set()
    offset = 0
    for name in args.results:
        with open(name) as f:
            records = [json.loads(line) for line in f]
        for rec in records:
            rec["round"] += offset
        offset = max(r["round"] for r in records) + 1
        for rec in records:
            if f"{rec['side']}:{rec['round']}" in excluded:
                continue
            key = (rec["measure"], rec["side"])
            entry = rows.setdefault(key, {"runs": [], "loads": [], "unit": rec["unit"], "extra": set()})
            entry["runs"] += rec["runs"]
            entry["loads"].append(float(rec["load"].split()[0]))
            for k in ("setting", "queries", "note"):
                if k in rec:
                    entry["extra"].add(f"{k} {rec[k]}")
    print("| measure | side | min | median | max | unit | load (1 min) | notes |")
    print("|---|---|---|---|---|---|---|---|")
    for (measure, side_name), e in sorted(rows.items()):
        v = sorted(e["runs"])
        print(f"| {measure} | {side_name} | {v[0]:.4g} | {statistics.median(v):.4g} | {v[-1]:.4g} | {e['unit']} | "
              f"{min(e['loads']):.0f}-{max(e['loads']):.0f} | {'; '.join(sorted(e['extra']))} |")


def top10(args):
    """Our BM25 top 10 on every record against bm25s's (both written by the runs), query by
    query: identical, or the same bm25s scores with records of equal score in another order."""
    import bm25s
    import numpy as np

    def read(name):
        with open(os.path.join(args.dir, name)) as f:
            return [[int(x) for x in line.split()] for line in f]
    ours, theirs = read("bm25_top_quelmdb.txt"), read("bm25_top_bm25s.txt")
    data = Data(args.dir)
    texts = data.text2[: len(ours) // 2] + data.text5[: len(ours) // 2]
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(data.tokens, show_progress=False)
    same, tie_only, differing = 0, 0, []
    for text, a, b in zip(texts, ours, theirs):
        if a == b:
            same += 1
            continue
        scores = np.asarray(retriever.get_scores(text.split()), dtype=np.float32)
        if sorted(scores[a]) == sorted(scores[b]):
            tie_only += 1
        else:
            differing.append(text)
    print(f"records {data.n}, queries {len(ours)}: identical top 10 {same}; same scores, ties ordered "
          f"otherwise {tie_only}; different {len(differing)}")
    for text in differing[:5]:
        print("  differs:", text)


# ---- the quality table ----

def quality(args):
    import bm25s
    import numpy as np

    data = Data(args.dir, args.records)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(data.tokens, show_progress=False)
    ours = {}
    with open(os.path.join(args.dir, "quality_quelmdb.txt")) as f:
        current = None
        for line in f:
            if line.startswith("Q "):
                current = line[2:].rstrip("\n")
                ours[current] = []
            else:
                rec, score, _ = line.split()
                ours[current].append((int(rec), float(score)))
    # bm25s's "lucene" leaves out the constant factor k1 + 1 of the term weight (as Lucene has
    # since version 8); ours keeps it. The factor changes no ranking: the table shows the
    # difference as the scores stand and with bm25s's multiplied by 2.2.
    worst, worst_scaled, compared, same_top, tie_only, differing = 0.0, 0.0, 0, 0, 0, []
    for text, hits in ours.items():
        scores = np.asarray(retriever.get_scores(text.split()), dtype=np.float64)
        for rec, score in hits:
            worst = max(worst, abs(score - scores[rec]) / max(abs(scores[rec]), 1e-30))
            scaled = scores[rec] * 2.2
            worst_scaled = max(worst_scaled, abs(score - scaled) / max(abs(scaled), 1e-30))
            compared += 1
        theirs = np.argsort(-scores, kind="stable")[:K]
        mine = [rec for rec, _ in hits[:K]]
        if list(theirs) == mine:
            same_top += 1
        elif sorted(np.float32(scores[theirs])) == sorted(np.float32(scores[mine])):
            tie_only += 1  # the same scores; records of equal score in another order
        else:
            differing.append(text)
    print(f"records {data.n}, queries {len(ours)}, hits compared {compared}")
    print(f"largest relative score difference: {worst:.3g} as they stand, {worst_scaled:.3g} with bm25s's x 2.2")
    print(f"identical top 10: {same_top}; same scores, ties ordered otherwise: {tie_only}; different: {len(differing)}")
    for text in differing[:5]:
        print("  differs:", text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("truth")
    p.add_argument("dir")
    p = sub.add_parser("side")
    p.add_argument("dir")
    p.add_argument("peer", choices=sorted(SIDES))
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--queries", type=int, default=200)
    p = sub.add_parser("bench")
    p.add_argument("dir")
    p.add_argument("--bench", required=True)
    p.add_argument("--cpus", default="2-5")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--queries", type=int, default=200)
    p.add_argument("--peers", default="lancedb,chroma,qdrant,bm25s,tantivy")
    p.add_argument("--out", required=True)
    p = sub.add_parser("report")
    p.add_argument("results", nargs="+")
    p.add_argument("--exclude", default="", help="side:round,... to leave out")
    p = sub.add_parser("top10")
    p.add_argument("dir")
    p = sub.add_parser("quality")
    p.add_argument("dir")
    p.add_argument("records", type=int, nargs="?", default=10000)
    args = ap.parse_args()
    {"truth": truth, "side": side, "bench": bench, "report": report, "top10": top10, "quality": quality}[args.cmd](args)


if __name__ == "__main__":
    main()
