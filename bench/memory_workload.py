#!/usr/bin/env python3
"""An application's memory workload, end to end from Python: QuelmDB against LanceDB and Chroma
(and, on request, Qdrant's local mode) as their users install them from PyPI, every side through
the same steps on the same data, each in a process of its own, pinned to the same cores, the
sides alternating.

    # three runs at 100,000 memories on cores 4-7 (QuelmDB from .venv, the peers from their venv)
    .venv/bin/python bench/memory_workload.py --cpus 4-7 --runs 3 --work build/mw
    # a quick look while developing: a few thousand memories, one run
    .venv/bin/python bench/memory_workload.py --quick --work build/mw_quick

Data (fixed seed, written once as .npy/.jsonl under --work and read by every side): 100,000 x
--scale memories in 20 namespaces; payloads of 20-80 words from a 30,000-word Zipf vocabulary;
six metadata fields (string `category` of 10 values, int `shard` of 100, float `score`, bool
`pinned`, date `created`, list `tags`); 384-float vectors around 200 Gaussian centres; 10% of the
memories carry a sparse vector, which only QuelmDB stores (no peer has the field in the same
form). Every search is scoped to one namespace (a filter on `ns` for the peers): about 5,500
records at the default size, few enough that QuelmDB scores them all (exact, recall 1.00) while
each peer searches its one index over every namespace with the filter; bench/one_namespace.py is
the workload where QuelmDB's index answers too.

Steps of a side's process: ingest (each side's bulk path, then 10,000 single puts, then its
indexes where it builds them afterwards), quality (recall@10 of vector search against NumPy's
exact cosine neighbours, at the side's default and at the cheapest setting reaching 0.95; BM25
top 10 against an exact BM25, k1 1.2, b 0.75, over the same words), the mixed phase (4 client
threads: 80% reads split evenly among vector top 10, vector with a filter keeping 1%, 10% and
50%, BM25 text and hybrid text + vector; 15% puts, two thirds new and one third replacing; 5%
deletes), freshness (after each acknowledged put or delete the thread searches by text for a
word only that memory has and by its vector: a stale answer is a put not found or a delete still
found), and footprint (bytes on disk, peak resident size). A second process per side reopens the
store and times the first answer. Chroma has no ranked text search: its BM25 and hybrid reads
are left out of its mix and its text freshness check is a `$contains` filter.
"""
import argparse
import datetime
import json
import math
import os
import random
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_records import disk_bytes, rss_kib  # noqa: E402
from search_peers import bm25_doc_weights, load_avg, run_measuring_child  # noqa: E402

import numpy as np  # noqa: E402

K = 10
SEED = 20261213
DIM = 384
NAMESPACES = 20
VOCAB = 30000
CENTRES = 200
ZIPF_S = 1.07
SPREAD = 0.7
READS = ["vector", "filter 1%", "filter 10%", "filter 50%", "bm25", "hybrid"]
PEER_PYTHON = os.environ.get("PEER_PYTHON", "/work/venv-peers/bin/python")
EPOCH_MS = 1767225600000  # 2026-01-01


# ---- the data ------------------------------------------------------------------------------------

def sizes(scale, quick):
    n = 3000 if quick else int(100000 * scale)
    singles = 500 if quick else 10000
    return {"n": n, "singles": singles, "pool": max(2000, n // 10), "queries": 300 if quick else 1000}


def words(rng):
    """VOCAB distinct lower-case ASCII words (no digits: every side's tokeniser keeps them whole)."""
    letters = np.array(list("abcdefghijklmnopqrstuvwxy"))
    out, seen = [], set()
    while len(out) < VOCAB:
        w = "".join(letters[rng.integers(0, len(letters), rng.integers(4, 10))])
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def generate(work, scale, quick):
    """Writes meta.json, vectors.npy (bulk rows, then single puts, then the mixed-phase pool),
    records.jsonl (one memory a line, same order), queries.npy and queries.json."""
    s = sizes(scale, quick)
    rng = np.random.default_rng(SEED)
    vocab = words(rng)
    p = 1.0 / np.arange(1, VOCAB + 1) ** ZIPF_S
    p /= p.sum()
    centres = rng.standard_normal((CENTRES, DIM)).astype(np.float32)
    total = s["n"] + s["singles"] + s["pool"]
    os.makedirs(work, exist_ok=True)
    vecs = np.lib.format.open_memmap(os.path.join(work, "vectors.npy"), "w+", np.float32, (total, DIM))
    with open(os.path.join(work, "records.jsonl"), "w") as f:
        for lo in range(0, total, 10000):
            hi = min(total, lo + 10000)
            c = rng.integers(0, CENTRES, hi - lo)
            v = centres[c] + SPREAD * rng.standard_normal((hi - lo, DIM)).astype(np.float32)
            vecs[lo:hi] = v / np.linalg.norm(v, axis=1, keepdims=True)
            lengths = rng.integers(20, 81, hi - lo)
            drawn = rng.choice(VOCAB, int(lengths.sum()), p=p)
            at = 0
            for j in range(hi - lo):
                i = lo + j
                ids = drawn[at: at + lengths[j]]
                at += lengths[j]
                text = [vocab[w] for w in ids]
                if i >= s["n"]:  # single puts and the pool: a word only this memory has
                    text.append("zqx%08d" % i)
                sparse = None
                if rng.random() < 0.1:
                    uniq = np.unique(ids)[:16]
                    sparse = {int(w): round(float(rng.random()) + 0.1, 3) for w in uniq}
                f.write(json.dumps({
                    "key": "m%08d" % i, "ns": "ns%02d" % rng.integers(0, NAMESPACES), "payload": " ".join(text),
                    "meta": {"category": "c%d" % rng.integers(0, 10), "shard": int(rng.integers(0, 100)),
                             "score": round(float(rng.random()), 4), "pinned": bool(rng.random() < 0.5),
                             "created": EPOCH_MS + int(rng.integers(0, 365 * 86400)) * 1000,
                             "tags": sorted({"t%d" % x for x in rng.integers(0, 8, rng.integers(1, 4))})},
                    "sparse": sparse}) + "\n")
    vecs.flush()
    # Queries: near a stored memory's centre, in a namespace, with 2-3 words of middling frequency.
    qc = rng.integers(0, CENTRES, s["queries"])
    q = centres[qc] + SPREAD * rng.standard_normal((s["queries"], DIM)).astype(np.float32)
    np.save(os.path.join(work, "queries.npy"), q / np.linalg.norm(q, axis=1, keepdims=True))
    queries = []
    for i in range(s["queries"]):
        ids = rng.choice(np.arange(20, 3000), int(rng.integers(2, 4)), replace=False)
        queries.append({"ns": "ns%02d" % rng.integers(0, NAMESPACES), "text": " ".join(vocab[w] for w in ids),
                        "shard": int(rng.integers(0, 100)), "category": "c%d" % rng.integers(0, 10)})
    with open(os.path.join(work, "queries.json"), "w") as f:
        json.dump(queries, f)
    with open(os.path.join(work, "meta.json"), "w") as f:
        json.dump(dict(s, scale=scale, quick=quick, seed=SEED, dim=DIM), f)


class Data:
    def __init__(self, work):
        with open(os.path.join(work, "meta.json")) as f:
            self.meta = json.load(f)
        self.n, self.singles, self.pool = self.meta["n"], self.meta["singles"], self.meta["pool"]
        self.vectors = np.load(os.path.join(work, "vectors.npy"), mmap_mode="r")
        self.queries = np.load(os.path.join(work, "queries.npy"))
        with open(os.path.join(work, "queries.json")) as f:
            self.qinfo = json.load(f)
        with open(os.path.join(work, "records.jsonl")) as f:
            self.records = [json.loads(line) for line in f]

    def vec(self, i):
        return np.asarray(self.vectors[i])


def filter_of(kind, q):
    """The equality filter of a read kind for query info q (besides the namespace)."""
    return {"filter 1%": {"shard": q["shard"]}, "filter 10%": {"category": q["category"]},
            "filter 50%": {"pinned": True}}.get(kind, {})


# ---- the exact answers -----------------------------------------------------------------------------

class ExactBm25:
    """An exact BM25 (k1 1.2, b 0.75, idf ln(1 + (N - df + .5) / (df + .5))) over one namespace's
    documents, with postings kept only for the words the queries use."""

    def __init__(self, wanted):
        self.wanted, self.postings, self.lengths, self.keys = wanted, {}, [], []

    def add(self, key, tokens):
        d = len(self.keys)
        self.keys.append(key)
        self.lengths.append(len(tokens))
        for w in set(tokens) & self.wanted:
            self.postings.setdefault(w, []).append((d, tokens.count(w)))

    def top(self, query_words):
        n, avgdl = len(self.keys), sum(self.lengths) / len(self.keys)
        scores = {}
        for w in set(query_words):
            posting = self.postings.get(w, [])
            idf = math.log(1.0 + (n - len(posting) + 0.5) / (len(posting) + 0.5))
            for d, tf in posting:
                norm = 1.2 * (0.25 + 0.75 * self.lengths[d] / avgdl)
                scores[d] = scores.get(d, 0.0) + idf * tf * 2.2 / (tf + norm)
        best = sorted(scores.items(), key=lambda x: (-x[1], self.keys[x[0]]))[:K]
        return [self.keys[d] for d, _ in best]


def truth(work, nq):
    """Exact answers over the state after ingest (bulk rows and single puts), the first nq
    queries: cosine top 10 for each vector kind, BM25 top 10 for the text."""
    data = Data(work)
    live = data.n + data.singles
    recs = data.records[:live]
    ns = np.array([r["ns"] for r in recs])
    shard = np.array([r["meta"]["shard"] for r in recs])
    cat = np.array([r["meta"]["category"] for r in recs])
    pinned = np.array([r["meta"]["pinned"] for r in recs])
    vecs = np.asarray(data.vectors[:live])
    out = {k: [] for k in READS[:4] + ["bm25"]}
    nq = min(nq, len(data.qinfo))
    wanted = {w for q in data.qinfo[:nq] for w in q["text"].split()}
    by_ns = {}
    for r in recs:
        by_ns.setdefault(r["ns"], ExactBm25(wanted)).add(r["key"], r["payload"].split())
    for qi in range(nq):
        q = data.qinfo[qi]
        base = ns == q["ns"]
        for kind, mask in (("vector", base), ("filter 1%", base & (shard == q["shard"])),
                           ("filter 10%", base & (cat == q["category"])), ("filter 50%", base & pinned)):
            idx = np.nonzero(mask)[0]
            sims = vecs[idx] @ data.queries[qi]
            top = idx[np.argsort(-sims, kind="stable")[:K]]
            out[kind].append([recs[i]["key"] for i in top])
        out["bm25"].append(by_ns[q["ns"]].top(q["text"].split()))
    with open(os.path.join(work, "truth.json"), "w") as f:
        json.dump(out, f)


# ---- the sides -----------------------------------------------------------------------------------

class QuelmSide:
    name = "quelmdb"
    BATCH = 200000
    settings = [None, "flat"]  # the index's default, then an exact scan
    index_step = None

    def __init__(self, path, data):
        import quelmdb_py

        self.q, self.path, self.data = quelmdb_py, path, data
        self.db = quelmdb_py.connect(path)
        self.setting = None

    @staticmethod
    def meta(m):
        out = dict(m)
        out["created"] = datetime.datetime.fromtimestamp(m["created"] / 1000, datetime.timezone.utc)
        return out

    def bulk(self, lo, hi):
        """put_batch_raw for the rows without a sparse vector, put_batch for the others: each call
        ends by rebuilding the derived indexes from every stored record, so the calls are as few
        as memory allows (BATCH rows each)."""
        recs, vecs = self.data.records, self.data.vectors
        dense = [i for i in range(lo, hi) if recs[i]["sparse"] is None]
        sparse = [i for i in range(lo, hi) if recs[i]["sparse"] is not None]
        for s in range(0, len(dense), self.BATCH):
            rows = dense[s:s + self.BATCH]
            self.db.put_batch_raw(np.ascontiguousarray(vecs[rows]), [recs[i]["key"] for i in rows],
                                  payloads=[recs[i]["payload"] for i in rows],
                                  metadatas=[self.meta(recs[i]["meta"]) for i in rows],
                                  namespaces=[recs[i]["ns"] for i in rows])
        for s in range(0, len(sparse), self.BATCH):
            self.db.put_batch([self.record(i) for i in sparse[s:s + self.BATCH]])

    def record(self, i, key=None, ns=None):
        r = self.data.records[i]
        out = {"namespace": ns or r["ns"], "key": key or r["key"], "payload": r["payload"], "metadata": self.meta(r["meta"]),
               "vector": self.data.vec(i)}
        if r["sparse"] is not None:
            out["sparse_vector"] = {int(k): v for k, v in r["sparse"].items()}
        return out

    def put(self, i, key=None, ns=None, replacing=False):
        r = self.record(i, key, ns)
        self.db.put(r["namespace"], r["key"], r["payload"], metadata=r["metadata"], vector=r["vector"],
                    sparse_vector=r.get("sparse_vector"))

    def delete(self, ns, key):
        self.db.memory.delete(ns, key)

    def vector(self, ns, v, filt):
        return [h.key for h in self.db.search(ns, v, filters=filt or None, top_k=K, method=self.setting)]

    def text(self, ns, words):
        return [h.key for h in self.db.search(ns, [], text_query=words, top_k=K)]

    def hybrid(self, ns, v, words):
        return [h.key for h in self.db.search(ns, v, text_query=words, top_k=K, method=self.setting)]

    def close(self):
        self.db.close()


class LanceSide:
    name = "lancedb"
    # (nprobes, refine_factor); None is the library's default search
    settings = [None, (20, 2), (20, 5), (40, 5), (40, 10), (80, 10), (80, 30)]

    def __init__(self, path, data):
        import lancedb
        import pyarrow as pa

        self.pa, self.data, self.setting = pa, data, None
        self.db = lancedb.connect(path)
        self.table = self.db.open_table("memories") if "memories" in self.db.table_names() else None
        from lancedb.rerankers import RRFReranker
        self.reranker = RRFReranker()

    def arrow(self, rows, keys=None, ns=None):
        pa, recs = self.pa, self.data.records
        m = [recs[i]["meta"] for i in rows]
        return pa.table({
            "key": pa.array(keys or [recs[i]["key"] for i in rows]),
            "ns": pa.array([ns or recs[i]["ns"] for i in rows]),
            "payload": pa.array([recs[i]["payload"] for i in rows]),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(np.asarray(self.data.vectors[rows]).reshape(-1)), DIM),
            "category": pa.array([x["category"] for x in m]),
            "shard": pa.array([x["shard"] for x in m], pa.int64()),
            "score": pa.array([x["score"] for x in m], pa.float64()),
            "pinned": pa.array([x["pinned"] for x in m], pa.bool_()),
            "created": pa.array([x["created"] for x in m], pa.timestamp("ms")),
            "tags": pa.array([x["tags"] for x in m], pa.list_(pa.string())),
        })

    def bulk(self, lo, hi):
        for s in range(lo, hi, 20000):
            t = self.arrow(list(range(s, min(hi, s + 20000))))
            if self.table is None:
                self.table = self.db.create_table("memories", data=t)
            else:
                self.table.add(t)

    def build_indexes(self):
        self.table.create_index(metric="cosine", vector_column_name="vector")
        self.table.create_fts_index("payload", use_tantivy=False, stem=False, remove_stop_words=False)
        for col in ("ns", "shard", "category", "pinned"):
            self.table.create_scalar_index(col, index_type="BITMAP")

    def index_step(self):
        self.table.optimize()

    def put(self, i, key=None, ns=None, replacing=False):
        t = self.arrow([i], [key] if key else None, ns)
        if replacing:
            self.table.merge_insert("key").when_matched_update_all().when_not_matched_insert_all().execute(t)
        else:
            self.table.add(t)

    def delete(self, ns, key):
        self.table.delete(f"key = '{key}'")

    @staticmethod
    def where(ns, filt):
        parts = [f"ns = '{ns}'"]
        for k, v in filt.items():
            parts.append(f"{k} = {str(v).lower()}" if isinstance(v, bool) else
                         f"{k} = '{v}'" if isinstance(v, str) else f"{k} = {v}")
        return " AND ".join(parts)

    def tuned(self, q):
        if self.setting is not None:
            q = q.nprobes(self.setting[0]).refine_factor(self.setting[1])
        return q

    def vector(self, ns, v, filt):
        q = self.tuned(self.table.search(v, vector_column_name="vector").metric("cosine"))
        return q.where(self.where(ns, filt), prefilter=True).limit(K).select(["key"]).to_arrow()["key"].to_pylist()

    def text(self, ns, words):
        return self.table.search(words, query_type="fts").where(self.where(ns, {}), prefilter=True).limit(K) \
            .select(["key"]).to_arrow()["key"].to_pylist()

    def hybrid(self, ns, v, words):
        q = self.tuned(self.table.search(query_type="hybrid", vector_column_name="vector").vector(v).text(words))
        return q.where(self.where(ns, {}), prefilter=True).rerank(self.reranker).limit(K).select(["key"]) \
            .to_arrow()["key"].to_pylist()

    def close(self):
        self.table = None
        self.db = None


class ChromaSide:
    name = "chroma"
    settings = [None, 200, 400, 800]  # ef_search; None is the collection's default
    index_step = None

    def __init__(self, path, data):
        import chromadb

        self.data, self.setting = data, None
        self.client = chromadb.PersistentClient(path=path)
        self.col = self.client.get_or_create_collection("memories", configuration={"hnsw": {"space": "cosine"}})
        self.step = min(5000, self.client.get_max_batch_size())

    @staticmethod
    def meta(r, ns=None):
        return dict(r["meta"], ns=ns or r["ns"])

    def add(self, rows, keys=None, ns=None, upsert=False):
        recs = self.data.records
        args = dict(ids=keys or [recs[i]["key"] for i in rows], embeddings=np.asarray(self.data.vectors[rows]),
                    documents=[recs[i]["payload"] for i in rows], metadatas=[self.meta(recs[i], ns) for i in rows])
        (self.col.upsert if upsert else self.col.add)(**args)

    def bulk(self, lo, hi):
        for s in range(lo, hi, self.step):
            self.add(list(range(s, min(hi, s + self.step))))

    def put(self, i, key=None, ns=None, replacing=False):
        self.add([i], [key] if key else None, ns, upsert=replacing)

    def delete(self, ns, key):
        self.col.delete(ids=[key])

    def set_setting(self, s):
        self.setting = s
        self.col.modify(configuration={"hnsw": {"ef_search": s or 100}})

    @staticmethod
    def where(ns, filt):
        parts = [{"ns": ns}] + [{k: v} for k, v in filt.items()]
        return parts[0] if len(parts) == 1 else {"$and": parts}

    def vector(self, ns, v, filt):
        return self.col.query(query_embeddings=[v], n_results=K, where=self.where(ns, filt), include=[])["ids"][0]

    def text(self, ns, words):  # no ranked text search: the freshness check's word filter only
        return self.col.get(where={"ns": ns}, where_document={"$contains": words}, limit=K, include=[])["ids"]

    hybrid = None

    def close(self):
        self.col = None
        self.client = None


class QdrantSide:
    """qdrant-client's local mode, which is not Qdrant's server: a store written in Python over
    NumPy arrays that scans every point, and that warns above 20,000 points ("Local mode is not
    recommended for collections with more than 20,000 points"). It runs in memory: on disk it
    commits every point to SQLite alone (3,000 points took 67 s here, about 35 min for 100,000),
    so it has no disk or reopen figures. Not among the default sides; qdrant-client is not in the
    peers' environment that scripts/setup_bench makes (`--sides ...,qdrant` with a Python that
    has it)."""
    name = "qdrant"
    settings = [None]  # local mode scans exactly
    index_step = None
    persistent = False

    def __init__(self, path, data):
        from qdrant_client import QdrantClient, models

        self.m, self.data, self.setting = models, data, None
        self.client = QdrantClient(location=":memory:")
        # Local mode is not safe for concurrent calls (a search beside an upsert fails on arrays of
        # two lengths), so every call holds this lock; new words also get their sparse ids under it.
        self.lock = threading.RLock()
        if not self.client.collection_exists("memories"):
            self.client.create_collection(
                "memories", vectors_config={"dense": models.VectorParams(size=DIM, distance=models.Distance.COSINE)},
                sparse_vectors_config={"bm25": models.SparseVectorParams()})
        self.vocab = None

    def bm25_tables(self, lo, hi):
        """Per namespace, the words' ids and BM25 weights of the bulk rows (bm25_doc_weights), so
        that a sparse dot product with a query of ones is the BM25 score."""
        from collections import Counter

        recs = self.data.records
        self.vocab, self.df, self.weights, self.stats = {}, {}, {}, {}
        by_ns = {}
        for i in range(lo, hi):
            by_ns.setdefault(recs[i]["ns"], []).append(i)
        for ns, rows in by_ns.items():
            toks = [recs[i]["payload"].split() for i in rows]
            vocab, weights = bm25_doc_weights(toks)
            self.vocab[ns] = vocab
            self.stats[ns] = (len(toks), sum(len(t) for t in toks) / len(toks))
            self.df[ns] = Counter(w for t in toks for w in set(t))
            for i, w in zip(rows, weights):
                self.weights[i] = w

    def sparse_of(self, i, ns):
        """BM25 weights of a memory written after the bulk load, with its namespace's statistics
        as the bulk load left them: words new to the namespace get new ids and a df of 1."""
        from collections import Counter

        r = self.data.records[i]
        n, avgdl = self.stats[ns]
        toks = r["payload"].split()
        out = {}
        with self.lock:
            vocab = self.vocab[ns]
            for t, tf in Counter(toks).items():
                tid = vocab.setdefault(t, len(vocab))
                df = self.df[ns].get(t, 1)
                idf = math.log(1.0 + (n - df + 0.5) / (df + 0.5))
                out[tid] = idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len(toks) / avgdl))
        return out

    def point(self, i, key=None, ns=None):
        m, r = self.m, self.data.records[i]
        w = self.weights.get(i) if key is None else None
        if w is None:
            w = self.sparse_of(i, ns or r["ns"])
        meta = dict(r["meta"], ns=ns or r["ns"], key=key or r["key"])
        meta["created"] = datetime.datetime.fromtimestamp(meta["created"] / 1000, datetime.timezone.utc).isoformat()
        return m.PointStruct(id=int((key or r["key"])[1:]), payload=meta, vector={
            "dense": self.data.vec(i).tolist(),
            "bm25": m.SparseVector(indices=list(w.keys()), values=list(w.values()))})

    def bulk(self, lo, hi):
        if self.vocab is None:
            self.bm25_tables(lo, hi)
        for s in range(lo, hi, 2000):
            points = [self.point(i) for i in range(s, min(hi, s + 2000))]
            with self.lock:
                self.client.upsert("memories", points=points, wait=True)

    def put(self, i, key=None, ns=None, replacing=False):
        point = self.point(i, key, ns)
        with self.lock:
            self.client.upsert("memories", points=[point], wait=True)

    def delete(self, ns, key):
        with self.lock:
            self.client.delete("memories", points_selector=self.m.PointIdsList(points=[int(key[1:])]), wait=True)

    def flt(self, ns, filt):
        m = self.m
        return m.Filter(must=[m.FieldCondition(key=k, match=m.MatchValue(value=v))
                              for k, v in dict(filt, ns=ns).items()])

    def text_query(self, ns, words):
        with self.lock:
            ids = sorted({self.vocab[ns][w] for w in words.split() if w in self.vocab[ns]})
        return self.m.SparseVector(indices=ids, values=[1.0] * len(ids))

    def query(self, **kw):
        with self.lock:
            return [p.payload["key"] for p in self.client.query_points("memories", limit=K, **kw).points]

    def vector(self, ns, v, filt):
        return self.query(query=v.tolist(), using="dense", query_filter=self.flt(ns, filt))

    def text(self, ns, words):
        return self.query(query=self.text_query(ns, words), using="bm25", query_filter=self.flt(ns, {}))

    def hybrid(self, ns, v, words):
        m, f = self.m, self.flt(ns, {})
        return self.query(prefetch=[m.Prefetch(query=v.tolist(), using="dense", filter=f, limit=40),
                                    m.Prefetch(query=self.text_query(ns, words), using="bm25", filter=f, limit=40)],
                          query=m.FusionQuery(fusion=m.Fusion.RRF))

    def close(self):
        self.client.close()


SIDES = {s.name: s for s in (QuelmSide, LanceSide, ChromaSide, QdrantSide)}


# ---- one side's run ----------------------------------------------------------------------------------

def emit(side, measure, value, unit, **extra):
    print(json.dumps({"side": side, "measure": measure, "value": value, "unit": unit, "load": load_avg(),
                      **extra}), flush=True)


def apply_setting(side, s):
    if hasattr(side, "set_setting"):
        side.set_setting(s)
    else:
        side.setting = s


def quality(side, data, truth, budget):
    """Recall@10 of each vector kind at the default and the cheapest setting reaching 0.95 for
    plain vector search (kept for the mixed phase; the default when none does), and BM25 top-10 overlap with the exact one.
    Each figure is over the first queries, as many as fit in `budget` seconds (at least 5)."""
    def measure(fn, kind):
        found, done, t0 = 0, 0, time.perf_counter()
        for qi, want in enumerate(truth[kind]):
            found += len(set(fn(qi)) & set(want))
            done += 1
            if time.perf_counter() - t0 > budget and done >= 5:
                break
        return found / max(1, sum(len(w) for w in truth[kind][:done])), done

    def vec_fn(kind):
        return lambda qi: side.vector(data.qinfo[qi]["ns"], data.queries[qi], filter_of(kind, data.qinfo[qi]))
    tuned = None  # when no setting reaches 0.95, the mixed phase runs at the default
    for s in side.settings:
        apply_setting(side, s)
        r, done = measure(vec_fn("vector"), "vector")
        emit(side.name, "recall vector " + ("default" if s is None else "setting %s" % (s,)), r, "recall@10",
             queries=done)
        if r >= 0.95:
            tuned = s
            break
    emit(side.name, "tuned setting", str(tuned), "")
    for s, label in ((None, "default"), (tuned, "tuned")):
        apply_setting(side, s)
        for kind in READS[1:4]:
            r, done = measure(vec_fn(kind), kind)
            emit(side.name, f"recall {kind} {label}", r, "recall@10", queries=done)
        if s == tuned:
            break
    if side.name != "chroma":
        r, done = measure(lambda qi: side.text(data.qinfo[qi]["ns"], data.qinfo[qi]["text"]), "bm25")
        emit(side.name, "bm25 top-10 overlap with exact", r, "share", queries=done)
    apply_setting(side, tuned)


class Probe:
    """What a thread wrote or removed last, to look for at once: key, namespace, the word only
    it has (or None) and its vector row."""

    def __init__(self, kind, ns, key, word, row):
        self.kind, self.ns, self.key, self.word, self.row = kind, ns, key, word, row


def stale(side, data, p):
    """(text stale, vector stale) for probe p: a put must be found, a delete must not be."""
    text = vec = False
    if p.word is not None:
        hit = p.key in side.text(p.ns, p.word)
        text = hit != (p.kind == "put")
    hit = p.key in side.vector(p.ns, data.vec(p.row), {})
    vec = hit != (p.kind == "put")
    return text, vec


def mixed(side, data, threads, seconds, max_ops):
    """The mixed phase; every thread runs its own seeded op sequence until the time or the ops
    run out. Keys are split among threads (row mod threads) so a thread's check is its own."""
    recs, live_end = data.records, data.n + data.singles
    pool_lo = live_end
    lat = {}
    counts = {"stale text": 0, "stale vector": 0, "checks": 0}
    probes = [[] for _ in range(threads)]
    lock = threading.Lock()
    stop = time.perf_counter() + seconds
    supported = [k for k in READS if not (side.name == "chroma" and k in ("bm25", "hybrid"))]

    def run(t):
        rng = random.Random(SEED * 100 + t)
        mine = {}  # lat lists of this thread
        own = [i for i in range(t, data.n, threads)]  # bulk rows this thread may replace or delete
        rng.shuffle(own)
        fresh = []  # keys this thread put new: (key, ns, word, row)
        pool = list(range(pool_lo + t, pool_lo + data.pool, threads))
        put_no = 0
        for op in range(max_ops):
            if time.perf_counter() > stop:
                break
            r = rng.random()
            qi = rng.randrange(len(data.qinfo))
            q = data.qinfo[qi]
            t0 = time.perf_counter()
            probe = None
            if r < 0.80:
                kind = supported[rng.randrange(len(supported))]
                if kind == "bm25":
                    side.text(q["ns"], q["text"])
                elif kind == "hybrid":
                    side.hybrid(q["ns"], data.queries[qi], q["text"])
                else:
                    side.vector(q["ns"], data.queries[qi], filter_of(kind, q))
            elif r < 0.95:
                row, cycle = pool[put_no % len(pool)], put_no // len(pool)
                put_no += 1
                word = "zqx%08d" % row
                if rng.random() < 2 / 3 or not own:
                    kind, key, ns = "put new", "p%d%08d" % (cycle, row), recs[row]["ns"]
                    side.put(row, key, ns)
                    fresh.append((key, ns, word, row))
                else:  # the replacement keeps the key and namespace of the memory it replaces
                    target = own.pop()
                    kind, key, ns = "put replace", recs[target]["key"], recs[target]["ns"]
                    side.put(row, key, ns, replacing=True)
                probe = Probe("put", ns, key, word, row)
            else:
                kind = "delete"
                if fresh:
                    key, ns, word, row = fresh.pop()
                elif own:
                    target = own.pop()
                    key, ns, word, row = recs[target]["key"], recs[target]["ns"], None, target
                else:
                    continue
                side.delete(ns, key)
                probe = Probe("delete", ns, key, word, row)
            mine.setdefault(kind, []).append(time.perf_counter() - t0)
            if probe is not None:
                st, sv = stale(side, data, probe)
                with lock:
                    counts["checks"] += 1
                    counts["stale text"] += st
                    counts["stale vector"] += sv
                probes[t].append(probe)
        with lock:
            for k, v in mine.items():
                lat.setdefault(k, []).extend(v)

    ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.perf_counter() - t0
    total = 0
    for kind, v in sorted(lat.items()):
        v.sort()
        total += len(v)
        emit(side.name, f"mixed {kind} p50", 1e3 * v[len(v) // 2], "ms", ops=len(v))
        emit(side.name, f"mixed {kind} p99", 1e3 * v[min(len(v) - 1, len(v) * 99 // 100)], "ms", ops=len(v))
        emit(side.name, f"mixed {kind} throughput", len(v) / wall, "ops/s", ops=len(v))
    emit(side.name, "mixed all throughput", total / wall, "ops/s", ops=total, seconds=round(wall, 1))
    emit(side.name, "stale text (docs' defaults)", counts["stale text"], "answers", checks=counts["checks"])
    emit(side.name, "stale vector (docs' defaults)", counts["stale vector"], "answers", checks=counts["checks"])
    return [p for ps in probes for p in ps]


def recheck(side, data, probes):
    """After the side's index step: the last probe of each key, checked again."""
    last = {}
    for p in probes:
        last[p.key] = p
    st = sv = 0
    for p in last.values():
        a, b = stale(side, data, p)
        st += a
        sv += b
    return st, sv, len(last)


def side_main(args):
    data = Data(args.work)
    with open(os.path.join(args.work, "truth.json")) as f:
        truth_ = json.load(f)
    base_rss = rss_kib()[0]
    path = os.path.join(args.work, "stores", args.side)
    cls = SIDES[args.side]
    if args.reopen:
        t0 = time.perf_counter()
        side = cls(path, data)
        side.vector(data.qinfo[0]["ns"], data.queries[0], {})
        emit(args.side, "reopen to first answer", time.perf_counter() - t0, "s")
        emit(args.side, "disk after reopen", disk_bytes(path)[1] / 2 ** 20, "MiB")
        emit(args.side, "reopen peak RSS", (rss_kib()[1] - base_rss) / 1024, "MiB above the data")
        side.close()
        return
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    side = cls(path, data)
    t0 = time.perf_counter()
    side.bulk(0, data.n)
    if hasattr(side, "build_indexes"):
        side.build_indexes()
    t_bulk = time.perf_counter() - t0
    emit(args.side, "ingest bulk", data.n / t_bulk, "records/s", seconds=round(t_bulk, 1))
    t1 = time.perf_counter()
    done = 0
    for i in range(data.n, data.n + data.singles):
        side.put(i)
        done += 1
        if time.perf_counter() - t1 > args.single_seconds:
            break
    t_single = time.perf_counter() - t1
    emit(args.side, "ingest single puts", done / t_single, "puts/s", puts=done, seconds=round(t_single, 1))
    if done < data.singles:  # out of time: the rest through the bulk path, so every side holds the same
        side.bulk(data.n + done, data.n + data.singles)
    if side.index_step is not None:
        t2 = time.perf_counter()
        side.index_step()
        emit(args.side, "ingest index step", time.perf_counter() - t2, "s")
    total = time.perf_counter() - t0
    emit(args.side, "ingest total", (data.n + data.singles) / total, "records/s", seconds=round(total, 1))
    if getattr(side, "persistent", True):
        emit(args.side, "disk after ingest", disk_bytes(path)[1] / 2 ** 20, "MiB")
    quality(side, data, truth_, args.budget)
    probes = mixed(side, data, args.threads, args.seconds, args.max_ops)
    if side.index_step is not None:
        t3 = time.perf_counter()
        side.index_step()
        emit(args.side, "index step", time.perf_counter() - t3, "s")
        st, sv, n = recheck(side, data, probes)
        emit(args.side, "stale text (after index step)", st, "answers", checks=n)
        emit(args.side, "stale vector (after index step)", sv, "answers", checks=n)
    emit(args.side, "peak RSS", (rss_kib()[1] - base_rss) / 1024, "MiB above the data")
    side.close()


# ---- the driver ----------------------------------------------------------------------------------------

def run_one(args, side, extra, r, out):
    python = args.quelm_python if side == "quelmdb" else args.peer_python
    cmd = ["taskset", "-c", args.cpus, python, os.path.abspath(__file__), "side", side, "--work", args.work,
           "--threads", str(args.threads), "--seconds", str(args.seconds), "--max-ops", str(args.max_ops),
           "--budget", str(args.budget), "--single-seconds", str(args.single_seconds)] + extra
    run_measuring_child(cmd, f"{side} {' '.join(extra)}", r, out)


def run(args):
    if args.quick:
        args.runs, args.seconds, args.budget = 1, min(args.seconds, 10), min(args.budget, 3)
    if not os.path.exists(os.path.join(args.work, "truth.json")):
        print(f"generating data in {args.work} (load {load_avg()})", file=sys.stderr, flush=True)
        generate(args.work, args.scale, args.quick)
        truth(args.work, 400)
    sides = args.sides.split(",")
    out_name = args.out or os.path.join(args.work, "results.jsonl")
    with open(out_name, "a") as out:
        for r in range(args.runs):
            k = r % len(sides)
            for side in sides[k:] + sides[:k]:
                run_one(args, side, [], r, out)
                if getattr(SIDES[side], "persistent", True):
                    run_one(args, side, ["--reopen"], r, out)
    report(out_name)


SUMMARY = [
    ("ingest total", "ingest, bulk + 10,000 single puts (records/s)", "{:.0f}"),
    ("ingest single puts", "single puts during ingest (puts/s)", "{:.0f}"),
    ("recall vector default", "vector recall@10 at the default", "{:.2f}"),
    ("tuned setting", "setting for recall 0.95 (mixed phase)", "{}"),
    ("recall filter 10% tuned", "filter 10% recall@10 at that setting", "{:.2f}"),
    ("bm25 top-10 overlap with exact", "BM25 top 10 shared with exact BM25", "{:.2f}"),
    ("mixed all throughput", "mixed phase, all operations (ops/s)", "{:.1f}"),
    ("mixed vector p50", "vector top 10 p50 (ms)", "{:.3g}"),
    ("mixed vector p99", "vector top 10 p99 (ms)", "{:.3g}"),
    ("mixed filter 1% p50", "filter 1% p50 (ms)", "{:.3g}"),
    ("mixed filter 10% p50", "filter 10% p50 (ms)", "{:.3g}"),
    ("mixed filter 50% p50", "filter 50% p50 (ms)", "{:.3g}"),
    ("mixed bm25 p50", "BM25 p50 (ms)", "{:.3g}"),
    ("mixed hybrid p50", "hybrid p50 (ms)", "{:.3g}"),
    ("mixed hybrid p99", "hybrid p99 (ms)", "{:.3g}"),
    ("mixed put new p50", "put (new) p50 (ms)", "{:.3g}"),
    ("mixed put replace p50", "put (replacing) p50 (ms)", "{:.3g}"),
    ("mixed delete p50", "delete p50 (ms)", "{:.3g}"),
    ("stale text (docs' defaults)", "stale text answers (of checks)", "{:.0f}"),
    ("stale vector (docs' defaults)", "stale vector answers (of checks)", "{:.0f}"),
    ("disk after ingest", "disk after ingest (MiB)", "{:.0f}"),
    ("disk after reopen", "disk after reopen (MiB)", "{:.0f}"),
    ("peak RSS", "peak RSS above the data (MiB)", "{:.0f}"),
    ("reopen to first answer", "reopen to first answer (s)", "{:.2f}"),
]


def summary(name):
    """The table of docs/benchmarks.md: medians with min-max over the runs, a few measures."""
    by, checks, sides, loads = {}, {}, [], {}
    with open(name) as f:
        for line in f:
            rec = json.loads(line)
            if rec["side"] not in sides:
                sides.append(rec["side"])
            by.setdefault((rec["measure"], rec["side"]), []).append(rec["value"])
            loads.setdefault(rec["side"], []).extend(
                float(rec[k].split()[0]) for k in ("load_before", "load_after") if k in rec)
            if "checks" in rec:
                checks.setdefault((rec["measure"], rec["side"]), []).append(rec["checks"])
    print("| | " + " | ".join(sides) + " |")
    print("|---|" + "---|" * len(sides))
    for measure, label, f in SUMMARY:
        cells = []
        for s in sides:
            v = by.get((measure, s))
            if not v:
                cells.append("n/a")
            elif isinstance(v[0], str):
                cells.append(", ".join(sorted(set(v))))
            elif len(v) == 1:
                cells.append(f.format(v[0]))
            else:
                cells.append(f"{f.format(statistics.median(v))} ({f.format(min(v))}-{f.format(max(v))})")
            c = checks.get((measure, s))
            if v and c:
                cells[-1] += f" of {min(c)}-{max(c)}" if min(c) != max(c) else f" of {c[0]}"
        print(f"| {label} | " + " | ".join(cells) + " |")
    print("| 1-minute load before and after the side's processes | " +
          " | ".join(f"{min(loads[s]):.0f}-{max(loads[s]):.0f}" if loads.get(s) else "n/a" for s in sides) + " |")


def report(name):
    rows, sides = {}, []
    with open(name) as f:
        for line in f:
            rec = json.loads(line)
            if rec["side"] not in sides:
                sides.append(rec["side"])
            e = rows.setdefault(rec["measure"], {}).setdefault(rec["side"], {"v": [], "loads": [], "unit": rec["unit"]})
            e["v"].append(rec["value"])
            e["loads"] += [float(rec["load_before"].split()[0]), float(rec["load_after"].split()[0])]
    print("| measure | unit | " + " | ".join(sides) + " |")
    print("|---|---|" + "---|" * len(sides))
    for measure, by_side in rows.items():
        cells, unit = [], ""
        for s in sides:
            e = by_side.get(s)
            if e is None:
                cells.append("n/a")
                continue
            unit = e["unit"]
            v = e["v"]
            if isinstance(v[0], str):
                cells.append(", ".join(sorted(set(v))))
                continue
            lo, mid, hi = min(v), statistics.median(v), max(v)
            cells.append(f"{mid:.4g} ({lo:.4g}-{hi:.4g}; load {min(e['loads']):.0f}-{max(e['loads']):.0f})"
                         if len(v) > 1 else f"{mid:.4g} (load {min(e['loads']):.0f}-{max(e['loads']):.0f})")
        print(f"| {measure} | {unit} | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="run", choices=["run", "side", "report", "summary"])
    ap.add_argument("side", nargs="?", choices=sorted(SIDES))
    ap.add_argument("--work", default="build/memory_workload")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--quick", action="store_true", help="a few thousand memories, one run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=60.0, help="length of the mixed phase")
    ap.add_argument("--max-ops", type=int, default=100000, help="ops per thread in the mixed phase at most")
    ap.add_argument("--budget", type=float, default=8.0, help="seconds per quality figure at most")
    ap.add_argument("--single-seconds", type=float, default=90.0,
                    help="the single puts stop after this long; the rest go through the bulk path")
    ap.add_argument("--sides", default="quelmdb,lancedb,chroma",
                    help="qdrant (local mode, see QdrantSide) runs only when named")
    ap.add_argument("--quelm-python", default=sys.executable)
    ap.add_argument("--peer-python", default=PEER_PYTHON)
    ap.add_argument("--out", default=None, help="results file (JSON lines, appended)")
    ap.add_argument("--reopen", action="store_true")
    args = ap.parse_args()
    if args.command == "side":
        side_main(args)
    elif args.command in ("report", "summary"):
        (report if args.command == "report" else summary)(args.out or os.path.join(args.work, "results.jsonl"))
    else:
        run(args)


if __name__ == "__main__":
    main()
