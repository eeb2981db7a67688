#!/usr/bin/env python3
"""BM25 top 10 in one namespace of 100,000 memories, from Python as a user calls it: QuelmDB's
`search` with a text query (exact BM25, k1 1.2, b 0.75; whole records back) beside LanceDB's
full-text index, bm25s and tantivy (keys back), for 2- and 5-word queries. Each side runs in a
process of its own, pinned to the same cores, the order of the sides rotated and reversed run
by run.

    # the data and QuelmDB's store, as the one-namespace bench makes them
    PYTHONPATH=build/rel/src/python python3 bench/one_namespace.py build quelmdb --work build/bm25
    # three runs on cores 4-7; a second QuelmDB module (say main's) as the side "quelmdb-base"
    PYTHONPATH=build/rel/src/python python3 bench/bm25.py --work build/bm25 --cpus 4-7 --runs 3 \\
        --base-path build/before
    python3 bench/bm25.py report --work build/bm25

The data is bench/one_namespace.py's (payloads of 8-40 words from a 30,000-word Zipf
vocabulary; queries of words of middling frequency). 2-word queries are the first two words of
each of its queries; 5-word queries the words of two neighbouring queries, the first five.
Exact answers: the workload's ExactBm25 (ties by key). Measures per side and query length:
top-10 overlap with the exact answers, queries/s and CPU time per query (`time.thread_time`
around the calls) over as many queries as fit in the budget. Index builds are not timed here.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from search_peers import run_measuring_child  # noqa: E402

K = 10
NS = "ns00"
SIDES = ["quelmdb", "quelmdb-base", "lancedb", "bm25s", "tantivy"]


def read_records(work):
    with open(os.path.join(work, "records.jsonl")) as f:
        return [json.loads(line) for line in f]


def query_sets(work):
    with open(os.path.join(work, "queries.json")) as f:
        texts = [q["text"].split() for q in json.load(f)]
    two = [" ".join(t[:2]) for t in texts]
    five = []
    for i, t in enumerate(texts):
        words = []
        for w in t + texts[(i + 1) % len(texts)] + texts[(i + 2) % len(texts)]:
            if w not in words:
                words.append(w)
        five.append(" ".join(words[:5]))
    return {"2 words": two, "5 words": five}


def truth(work):
    import memory_workload as mw

    sets = query_sets(work)
    wanted = {w for qs in sets.values() for q in qs for w in q.split()}
    exact = mw.ExactBm25(wanted)
    for r in read_records(work):
        exact.add(r["key"], r["payload"].split())
    out = {name: [exact.top(q.split()) for q in qs] for name, qs in sets.items()}
    with open(os.path.join(work, "bm25_truth.json"), "w") as f:
        json.dump(out, f)


# ---- the sides: each answers keys, best first ----------------------------------------------------

def quelm_side(work):
    import quelmdb_py

    db = quelmdb_py.connect(os.path.join(work, "stores", "quelmdb"))
    return lambda q: [h.key for h in db.search(NS, [], text_query=q, top_k=K)]


def lance_side(work):
    import lancedb
    import pyarrow as pa

    db = lancedb.connect(os.path.join(work, "bm25_lance"))
    if "memories" not in db.table_names():
        recs = read_records(work)
        table = db.create_table("memories", pa.table({"key": [r["key"] for r in recs],
                                                      "payload": [r["payload"] for r in recs]}))
        table.create_fts_index("payload", use_tantivy=False, stem=False, remove_stop_words=False)
    table = db.open_table("memories")
    return lambda q: table.search(q, query_type="fts").limit(K).select(["key"]).to_arrow()["key"].to_pylist()


def bm25s_side(work):
    import bm25s

    recs = read_records(work)
    keys = [r["key"] for r in recs]
    retriever = bm25s.BM25(k1=1.2, b=0.75)
    retriever.index([r["payload"].split() for r in recs], show_progress=False)

    def search(q):
        docs, _ = retriever.retrieve([q.split()], k=K, show_progress=False)
        return [keys[int(d)] for d in docs[0]]
    return search


def tantivy_side(work):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("key", stored=True, tokenizer_name="raw")
    builder.add_text_field("body", stored=False)
    schema = builder.build()
    path = os.path.join(work, "bm25_tantivy")
    fresh = not os.path.exists(path)
    os.makedirs(path, exist_ok=True)
    index = tantivy.Index(schema, path=path)
    if fresh:
        writer = index.writer(heap_size=200_000_000, num_threads=1)
        for r in read_records(work):
            writer.add_document(tantivy.Document(key=r["key"], body=r["payload"]))
        writer.commit()
        writer.wait_merging_threads()
    index.reload()
    searcher = index.searcher()

    def search(q):
        hits = searcher.search(index.parse_query(q, ["body"]), K).hits
        return [searcher.doc(addr)["key"][0] for _, addr in hits]
    return search


def emit(side, measure, value, unit):
    print(json.dumps({"side": side, "measure": measure, "value": value, "unit": unit}), flush=True)


def measure(args):
    name = args.side
    search = {"quelmdb": quelm_side, "quelmdb-base": quelm_side, "lancedb": lance_side, "bm25s": bm25s_side,
              "tantivy": tantivy_side}[name](args.work)
    with open(os.path.join(args.work, "bm25_truth.json")) as f:
        want = json.load(f)
    for kind, qs in query_sets(args.work).items():
        search(qs[0])  # the first answer loads what a store loads lazily
        c0 = time.thread_time()
        shared = sum(len(set(search(q)) & set(w)) / max(1, min(K, len(w))) for q, w in zip(qs, want[kind]))
        first = time.thread_time() - c0
        emit(name, f"{kind} overlap with exact", shared / len(qs), "share")
        # The first pass over the queries, before the timed one repeats them: what a side's caches
        # of earlier queries save shows as the difference.
        emit(name, f"{kind} cpu per query, first pass", 1000 * first / len(qs), "ms")
        done, c0, w0 = 0, time.thread_time(), time.perf_counter()
        while done < len(qs) and time.perf_counter() - w0 < args.budget:
            search(qs[done])
            done += 1
        wall, cpu = time.perf_counter() - w0, time.thread_time() - c0
        emit(name, f"{kind} rate", done / wall, "queries/s")
        emit(name, f"{kind} cpu per query", 1000 * cpu / done, "ms")


def child(args, side, r, out):
    cmd = ["taskset", "-c", args.cpus, args.python if side.startswith("quelmdb") else args.peer_python,
           os.path.abspath(__file__), "measure", side, "--work", args.work, "--budget", str(args.budget)]
    env = {"PYTHONPATH": args.base_path} if side == "quelmdb-base" else None
    run_measuring_child(cmd, side, r, out, env)


def run(args):
    if not os.path.exists(os.path.join(args.work, "bm25_truth.json")):
        truth(args.work)
    sides = [s for s in args.sides.split(",") if s != "quelmdb-base" or args.base_path]
    out_name = os.path.join(args.work, "bm25_results.jsonl")
    with open(out_name, "a") as out:
        for r in range(args.runs):
            k = r % len(sides)
            order = sides[k:] + sides[:k]
            if r % 2:
                order.reverse()
            for side in order:
                child(args, side, r, out)
    report(out_name)


def report(name):
    """The one-namespace bench's table: median (min-max) over the runs, with the load range."""
    import one_namespace

    one_namespace.report(name)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", nargs="?", default="run", choices=["run", "measure", "report"])
    ap.add_argument("side", nargs="?", choices=SIDES)
    ap.add_argument("--work", default="build/bm25")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="4-7")
    ap.add_argument("--budget", type=float, default=3.0, help="seconds of queries per measure")
    ap.add_argument("--sides", default=",".join(SIDES))
    ap.add_argument("--base-path", default="", help="PYTHONPATH of a second QuelmDB module (side quelmdb-base)")
    ap.add_argument("--python", default=sys.executable, help="the interpreter of the QuelmDB sides")
    ap.add_argument("--peer-python", default="/work/venv-peers/bin/python")
    args = ap.parse_args()
    if args.command == "report":
        report(os.path.join(args.work, "bm25_results.jsonl"))
    elif args.command == "measure":
        measure(args)
    else:
        run(args)


if __name__ == "__main__":
    main()
