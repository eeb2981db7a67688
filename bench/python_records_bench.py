"""Reading records from Python: pages of 1,000 and filtered list pages of 100 against LanceDB and
Chroma, the memory of held Records, and connect against the handle's open timed in C++.

The records: COUNT rows of 384 clustered float32 values, a 200-byte payload and 5 metadata entries
("bucket" takes 100 values: an equality filter on it admits 1%), dumped by handle_batch_bench.
Each side's database is built once (untimed) in its own process and kept in WORK; every
measurement then runs each side in its own process pinned with taskset, the order rotating run
by run:

  pages    every record read by pages of 1,000, reading key, payload, metadata and the vector as
           a NumPy array: db.memory.list(ns, limit=1000, cursor=c); Lance
           table.search().limit(1000).offset(k).to_list(); Chroma
           get(limit=1000, offset=k, include=["documents", "metadatas", "embeddings"]).
           Each side checks it read COUNT distinct keys.
  filter   QUERIES list pages of 100 with one equality filter of 1% selectivity ("bucket"), each
           reading the same four things: db.memory.list(ns, filters={"bucket": b}, limit=100);
           Chroma get(where={"bucket": b}, limit=100, include=[...]); Lance
           search().where("bucket = 'b'").limit(100).to_list() (with a bitmap index on bucket).
  memory   ours only, with PYTHONMALLOC=malloc so that every allocation is the C heap's: one
           listing pass to warm the caches, then a pass holding every Record; the heap in use
           (mallinfo2) before, while held, and after they are dropped, against the contents'
           bytes (namespace, key, payload, metadata names and values, the vector's floats).
  connect  quelmdb_py.connect(db) timed in Python against Embedded::open_with_config of the same
           database timed in C++ (handle_batch_bench open), alternating.

Usage (a Release build of the module and of handle_batch_bench; see bench/results/python_records.md):
  python bench/python_records_bench.py --measure pages,filter,memory,connect --runs 3
"""
import argparse
import ctypes
import gc
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.abspath(__file__)
PAGE = 1000
FILTER_LIMIT = 100
INCLUDE = ["documents", "metadatas", "embeddings"]


# ---- building each side's database (untimed) ----

def build(side, db, data, fields):
    if side == "quelm":
        import quelmdb_py as q
        client = q.connect(db)
        n = len(data.keys)
        # One call: every put_batch call rebuilds the derived indexes and, from 1,000 records, the
        # vector index over the whole database.
        client.put_batch_raw(data.vectors, data.keys, payloads=data.payloads, metadatas=data.metadatas,
                             namespaces=[br.NAMESPACE] * n)
        assert client.count(br.NAMESPACE) == n
        client.close()
    elif side == "lance":
        import lancedb
        sys.path.insert(0, os.path.dirname(HERE))
        from python_put_bench import lance_tables
        conn = lancedb.connect(db)
        tables = lance_tables(data, fields, 10000)
        table = conn.create_table("bench", schema=tables[0].schema)
        for t in tables:
            table.add(t)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # deprecated for create_index(config=Bitmap())
            table.create_scalar_index("bucket", index_type="BITMAP")
    elif side == "chroma":
        import chromadb
        client = chromadb.PersistentClient(path=db)
        coll = client.create_collection("bench")
        step = client.get_max_batch_size()
        for a in range(0, len(data.keys), step):
            coll.add(ids=data.keys[a:a + step], documents=data.payloads[a:a + step],
                     metadatas=data.metadatas[a:a + step], embeddings=data.vectors[a:a + step])
    br.emit({"built": side})


# ---- the readers: each returns the keys it read, having touched the four fields ----

def touch(key, payload, metadata, vector, sink):
    sink[0] += len(payload) + len(metadata) + vector.shape[0]
    return key


def pages_quelm(db, count):
    import numpy as np
    import quelmdb_py as q
    client = q.connect(db)
    mem = client.memory
    sink = [0]
    cpu = br.cpu_now()
    start = br.now()
    keys = []
    cursor = None
    while True:
        page = mem.list(br.NAMESPACE, limit=PAGE, cursor=cursor)
        for r in page.records:
            keys.append(touch(r.key, r.payload, r.metadata, np.asarray(r.vector), sink))
        cursor = page.next_cursor
        if cursor is None:
            break
    seconds, cpu = br.now() - start, br.cpu_now() - cpu
    client.close()
    return seconds, cpu, keys


def pages_lance(db, count):
    import lancedb
    import numpy as np
    table = lancedb.connect(db).open_table("bench")
    meta = [f for f in br.FIELD_NAMES if f in table.schema.names]
    sink = [0]
    cpu = br.cpu_now()
    start = br.now()
    keys = []
    for k in range(0, count, PAGE):
        for row in table.search().limit(PAGE).offset(k).to_list():
            keys.append(touch(row["id"], row["payload"], {f: row[f] for f in meta},
                              np.asarray(row["vector"], dtype=np.float32), sink))
    return br.now() - start, br.cpu_now() - cpu, keys


def pages_chroma(db, count):
    import chromadb
    import numpy as np
    coll = chromadb.PersistentClient(path=db).get_collection("bench")
    sink = [0]
    cpu = br.cpu_now()
    start = br.now()
    keys = []
    for k in range(0, count, PAGE):
        got = coll.get(limit=PAGE, offset=k, include=INCLUDE)
        for i, d, m, e in zip(got["ids"], got["documents"], got["metadatas"], got["embeddings"]):
            keys.append(touch(i, d, m, np.asarray(e, dtype=np.float32), sink))
    return br.now() - start, br.cpu_now() - cpu, keys


def filter_values(queries):
    return ["b%02d" % ((7 + 13 * i) % 100) for i in range(queries)]


def filter_quelm(db, queries):
    import numpy as np
    import quelmdb_py as q
    client = q.connect(db)
    mem = client.memory
    sink = [0]
    times, got = [], 0
    for b in filter_values(queries):
        start = br.now()
        page = mem.list(br.NAMESPACE, filters={"bucket": b}, limit=FILTER_LIMIT)
        for r in page.records:
            touch(r.key, r.payload, r.metadata, np.asarray(r.vector), sink)
            assert r.metadata["bucket"] == b
        times.append(br.now() - start)
        got += len(page.records)
    client.close()
    return times, got


def filter_lance(db, queries):
    import lancedb
    import numpy as np
    table = lancedb.connect(db).open_table("bench")
    meta = [f for f in br.FIELD_NAMES if f in table.schema.names]
    sink = [0]
    times, got = [], 0
    for b in filter_values(queries):
        start = br.now()
        rows = table.search().where("bucket = '%s'" % b).limit(FILTER_LIMIT).to_list()
        for row in rows:
            touch(row["id"], row["payload"], {f: row[f] for f in meta}, np.asarray(row["vector"], dtype=np.float32),
                  sink)
        times.append(br.now() - start)
        got += len(rows)
    return times, got


def filter_chroma(db, queries):
    import chromadb
    import numpy as np
    coll = chromadb.PersistentClient(path=db).get_collection("bench")
    sink = [0]
    times, got = [], 0
    for b in filter_values(queries):
        start = br.now()
        res = coll.get(where={"bucket": b}, limit=FILTER_LIMIT, include=INCLUDE)
        for i, d, m, e in zip(res["ids"], res["documents"], res["metadatas"], res["embeddings"]):
            touch(i, d, m, np.asarray(e, dtype=np.float32), sink)
        times.append(br.now() - start)
        got += len(res["ids"])
    return times, got


class Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Mallinfo2
    gc.collect()
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd


def contents_bytes(r):
    meta = 0
    for k, v in r.metadata.items():
        meta += len(k.encode()) + (len(v.encode()) if isinstance(v, str) else 1 if isinstance(v, bool) else 8)
    vec = r.vector
    return len(r.namespace.encode()) + len(r.key.encode()) + len(r.payload.encode()) + meta + 4 * len(vec)


def memory_quelm(db):
    import quelmdb_py as q
    client = q.connect(db)
    mem = client.memory

    def all_records():
        out, cursor = [], None
        while True:
            page = mem.list(br.NAMESPACE, limit=PAGE, cursor=cursor)
            out.extend(page.records)
            cursor = page.next_cursor
            if cursor is None:
                return out

    warm = all_records()
    del warm
    before = heap_in_use()
    held = all_records()
    during = heap_in_use()
    contents = sum(contents_bytes(r) for r in held)
    # Reading the properties may cache converted values; what a caller holds after touching
    # every field is what counts.
    after_touch = heap_in_use()
    n = len(held)
    del held
    after = heap_in_use()
    client.close()
    return {"records": n, "held_bytes": during - before, "held_after_touch_bytes": after_touch - before,
            "released_bytes": after_touch - after, "contents_bytes": contents}


def connect_quelm(db):
    import quelmdb_py as q
    cpu = br.cpu_now()
    start = br.now()
    client = q.connect(db)
    seconds, cpu = br.now() - start, br.cpu_now() - cpu
    client.close()
    return seconds, cpu


def run_side(args):
    side, what = args.side.split(":")
    if what == "build":
        data = br.Data(args.data, 0, args.count, args.dim, args.fields)
        return build(side, args.db, data, args.fields)
    if what == "pages":
        seconds, cpu, keys = {"quelm": pages_quelm, "lance": pages_lance, "chroma": pages_chroma}[side](args.db, args.count)
        if len(keys) != args.count or len(set(keys)) != args.count:
            raise SystemExit("%s read %d keys (%d distinct) of %d" % (side, len(keys), len(set(keys)), args.count))
        return br.emit({"seconds": seconds, "cpu_seconds": cpu, "records": len(keys)})
    if what == "filter":
        times, got = {"quelm": filter_quelm, "lance": filter_lance, "chroma": filter_chroma}[side](args.db,
                                                                                               args.queries)
        # Each bucket holds a hundredth of the rows.
        expected = min(FILTER_LIMIT, args.count // 100) * args.queries
        if got != expected:
            raise SystemExit("%s returned %d records for %d pages; expected %d" % (side, got, args.queries, expected))
        lo, mid, hi = br.spread(times)
        return br.emit({"seconds": mid, "page_min": lo, "page_max": hi, "total": sum(times)})
    if what == "memory":
        return br.emit(memory_quelm(args.db))
    if what == "connect":
        seconds, cpu = connect_quelm(args.db)
        return br.emit({"seconds": seconds, "cpu_seconds": cpu})
    raise SystemExit("unknown side " + args.side)


# ---- the parent ----

def child(args, side, what, db):
    return [sys.executable, HERE, "--side", "%s:%s" % (side, what), "--db", db, "--data", args.data, "--count",
            str(args.count), "--dim", str(args.dim), "--fields", str(args.fields), "--queries", str(args.queries)]


def rotate(sides, run):
    return sides[run % len(sides):] + sides[:run % len(sides)]


def measure(args, what, sides, dbs, argv_of):
    results = {s: [] for s in sides}
    for run in range(args.runs):
        for side in rotate(sides, run):
            r = br.run_child(argv_of(side, what, dbs[side]))
            results[side].append(r)
            extra = ""
            if what == "pages":
                extra = "%9.0f rec/s" % (args.count / r["seconds"])
            if "cpu_seconds" in r:
                extra += " (cpu %.4f s)" % r["cpu_seconds"]
            print("%-8s run %d %-7s %9.4f s %s load %s" % (what, run + 1, side, r["seconds"], extra, r["load"]),
                  flush=True)
    print("%-8s side     seconds (min / median / max)" % what)
    for side, rs in results.items():
        secs = [r["seconds"] for r in rs]
        line = "%-8s %-8s %s" % (what, side, br.fmt3(secs, "%.4f"))
        if what == "pages":
            line += "   records/s median %.0f" % (args.count / br.spread(secs)[1])
        if rs and "cpu_seconds" in rs[0]:
            line += "   cpu %s" % br.fmt3([r["cpu_seconds"] for r in rs], "%.4f")
        print(line, flush=True)
    return results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side")
    p.add_argument("--db")
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--fields", type=int, default=5)
    p.add_argument("--payload-bytes", type=int, default=200)
    p.add_argument("--queries", type=int, default=50)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--measure", default="pages,filter,memory,connect")
    p.add_argument("--sides", default="quelm,lance,chroma")
    p.add_argument("--data")
    p.add_argument("--work", default="/tmp/quelm_records_bench")
    args = p.parse_args()
    if args.side:
        return run_side(args)
    if not args.data:
        args.data = os.path.join(args.work, "data-%d-%d-%d" % (args.count, args.dim, args.payload_bytes))
    os.makedirs(args.work, exist_ok=True)
    br.ensure_dump(br.cpp_program(ROOT), args.data, args.count, args.dim, 30, args.payload_bytes)
    sides = args.sides.split(",")
    dbs = {s: os.path.join(args.work, "db-%s-%d" % (s, args.count)) for s in sides}
    print("count %d, dim %d, %d fields, %d-byte payloads, pinned to %s, load %s" % (
        args.count, args.dim, args.fields, args.payload_bytes, br.PIN, br.load_text()), flush=True)
    for side in sides:
        if not os.path.exists(dbs[side]):
            start = br.now()
            br.run_child(child(args, side, "build", dbs[side]))
            print("built %s in %.1f s (untimed)" % (side, br.now() - start), flush=True)
    measures = args.measure.split(",")
    if "pages" in measures:
        measure(args, "pages", sides, dbs, lambda s, w, db: child(args, s, w, db))
    if "filter" in measures:
        measure(args, "filter", sides, dbs, lambda s, w, db: child(args, s, w, db))
    if "memory" in measures and "quelm" in sides:
        os.environ["PYTHONMALLOC"] = "malloc"
        for run in range(args.runs):
            r = br.run_child(child(args, "quelm", "memory", dbs["quelm"]))
            print("memory run %d: %d records, contents %.1f MiB, held %.1f MiB (%.2fx), after touching every field "
                  "%.1f MiB (%.2fx), released on drop %.1f MiB, load %s" % (
                      run + 1, r["records"], r["contents_bytes"] / 2**20, r["held_bytes"] / 2**20,
                      r["held_bytes"] / r["contents_bytes"], r["held_after_touch_bytes"] / 2**20,
                      r["held_after_touch_bytes"] / r["contents_bytes"], r["released_bytes"] / 2**20, r["load"]),
                  flush=True)
        del os.environ["PYTHONMALLOC"]
    if "connect" in measures and "quelm" in sides:
        program = br.cpp_program(ROOT)

        def argv_of(side, what, db):
            return [program, "open", db] if side == "cpp" else child(args, "quelm", "connect", db)

        measure(args, "connect", ["quelm", "cpp"], {"quelm": dbs["quelm"], "cpp": dbs["quelm"]}, argv_of)


if __name__ == "__main__":
    main()
