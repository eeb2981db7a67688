"""Writing records from Python: put_batch_raw and put_batch against LanceDB and Chroma, and
against the handle's put_batch timed in C++ (handle_batch_bench), on the same records.

The records: clustered float32 vectors (bench/clustered_data.h's generator and seed), payloads of
a fixed vocabulary and metadata fields computed from the row number, dumped once by
handle_batch_bench for every side. Each side runs in its own process pinned with taskset, the
order of the sides rotating run by run, and every side ends searchable:

  raw     quelmdb_py.connect(db).put_batch_raw(vectors[a:b], keys, payloads, metadatas, namespaces)
  batch   put_batch([{namespace, key, payload, metadata, vector}, ...])
  cpp     Embedded::put_batch of the same inputs (handle_batch_bench put)
  lance   lancedb create_table, table.add of Arrow tables, then its vector index (IVF_PQ) and its
          full-text index on the payload (--no-index: table.add alone, which leaves its rows
          searchable only by a full scan)
  chroma  chromadb.PersistentClient, collection.add(ids, documents, metadatas, embeddings)

Two measurements (--mode):
  empty   COUNT rows into an empty database in calls of BATCH (Chroma's calls capped at its
          get_max_batch_size()); seconds, records/s, peak RSS of the call (the mark reset just
          before it, the data already loaded), disk bytes after close.
  grow    the same database built with BASE rows first (untimed, once per side and copied for
          each run), then BATCH rows more in one call, timed.

Usage (a Release build of the module and of handle_batch_bench; see bench/results/python_put.md):
  python bench/python_put_bench.py --mode empty --count 100000 --batch 1000 --runs 3
"""
import argparse
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.abspath(__file__)


# ---- the sides, each in its own process ----

def side_quelm(kind, db, data, batch):
    import quelmdb_py as q
    client = q.connect(db)
    n = len(data.keys)
    if kind == "raw":
        namespaces = [br.NAMESPACE] * n
        calls = [(data.vectors[a:a + batch], data.keys[a:a + batch], data.payloads[a:a + batch],
                  data.metadatas[a:a + batch], namespaces[a:a + batch]) for a in range(0, n, batch)]
        br.reset_peak_rss()
        before, _ = br.rss_kib()
        cpu = br.cpu_now()
        start = br.now()
        written = 0
        for vectors, keys, payloads, metadatas, namespaces_ in calls:
            written += len(client.put_batch_raw(vectors, keys, payloads=payloads, metadatas=metadatas,
                                                namespaces=namespaces_))
    else:
        records = [{"namespace": br.NAMESPACE, "key": k, "payload": p, "metadata": m, "vector": v}
                   for k, p, m, v in zip(data.keys, data.payloads, data.metadatas, data.vectors)]
        calls = [records[a:a + batch] for a in range(0, n, batch)]
        br.reset_peak_rss()
        before, _ = br.rss_kib()
        cpu = br.cpu_now()
        start = br.now()
        written = 0
        for part in calls:
            written += len(client.put_batch(part))
    seconds = br.now() - start
    cpu_seconds = br.cpu_now() - cpu
    _, peak = br.rss_kib()
    m = client.operational_metrics()
    start = br.now()
    client.close()
    close_seconds = br.now() - start
    assert written == n, (written, n)
    br.emit({"seconds": seconds, "cpu_seconds": cpu_seconds, "close_seconds": close_seconds,
             "rss_before_kib": before, "peak_kib": peak,
             "ann_rebuild_ms": m.get("ann_rebuild_ms"), "derived_rebuild_ms": m.get("derived_rebuild_ms"),
             "text_index_rebuild_ms": m.get("text_index_rebuild_ms")})


def lance_tables(data, fields, batch):
    import pyarrow as pa
    n, dim = data.vectors.shape
    tables = []
    for a in range(0, n, batch):
        b = min(a + batch, n)
        cols = {
            "id": pa.array(data.keys[a:b], pa.string()),
            "payload": pa.array(data.payloads[a:b], pa.string()),
            "vector": pa.FixedSizeListArray.from_arrays(pa.array(data.vectors[a:b].reshape(-1)), dim),
        }
        for f in br.FIELD_NAMES[:fields]:
            cols[f] = pa.array([m[f] for m in data.metadatas[a:b]])
        tables.append(pa.table(cols))
    return tables


def side_lance(db, data, fields, batch, existing, index=True):
    import lancedb
    tables = lance_tables(data, fields, batch)
    conn = lancedb.connect(db)
    br.reset_peak_rss()
    before, _ = br.rss_kib()
    cpu = br.cpu_now()
    start = br.now()
    if existing:
        table = conn.open_table("bench")
    else:
        table = conn.create_table("bench", schema=tables[0].schema)
    for t in tables:
        table.add(t)
    add_seconds = br.now() - start
    if index:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # both calls are deprecated for create_index(column, config=...)
            table.create_index(metric="l2", vector_column_name="vector", replace=True)
            table.create_fts_index("payload", replace=True)
    seconds = br.now() - start
    cpu_seconds = br.cpu_now() - cpu
    _, peak = br.rss_kib()
    rows = table.count_rows()
    br.emit({"seconds": seconds, "cpu_seconds": cpu_seconds, "add_seconds": add_seconds, "rss_before_kib": before, "peak_kib": peak,
             "rows": rows})


def side_chroma(db, data, batch, existing):
    import chromadb
    client = chromadb.PersistentClient(path=db)
    batch = min(batch, client.get_max_batch_size())
    if existing:
        coll = client.get_collection("bench")
    else:
        coll = client.create_collection("bench")
    n = len(data.keys)
    calls = [(data.keys[a:a + batch], data.payloads[a:a + batch], data.metadatas[a:a + batch],
              data.vectors[a:a + batch]) for a in range(0, n, batch)]
    br.reset_peak_rss()
    before, _ = br.rss_kib()
    cpu = br.cpu_now()
    start = br.now()
    for ids, docs, metas, vecs in calls:
        coll.add(ids=ids, documents=docs, metadatas=metas, embeddings=vecs)
    seconds = br.now() - start
    cpu_seconds = br.cpu_now() - cpu
    _, peak = br.rss_kib()
    rows = coll.count()
    br.emit({"seconds": seconds, "cpu_seconds": cpu_seconds, "rss_before_kib": before, "peak_kib": peak, "rows": rows,
             "chroma_batch": batch})


def run_side(args):
    data = br.Data(args.data, args.first, args.count, args.dim, args.fields)
    if args.side in ("raw", "batch"):
        side_quelm(args.side, args.db, data, args.batch)
    elif args.side == "lance":
        side_lance(args.db, data, args.fields, args.batch, args.existing, not args.no_index)
    elif args.side == "chroma":
        side_chroma(args.db, data, args.batch, args.existing)
    else:
        raise SystemExit("unknown side " + args.side)


# ---- the parent ----

def side_argv(side, db, args, first, count, batch, existing=False):
    if side == "cpp":
        return [br.cpp_program(ROOT), "put", db, args.data, str(first), str(count), str(args.dim), str(args.fields),
                str(batch)]
    argv = [sys.executable, HERE, "--side", side, "--db", db, "--data", args.data, "--first", str(first),
            "--count", str(count), "--dim", str(args.dim), "--fields", str(args.fields), "--batch", str(batch)]
    return argv + (["--existing"] if existing else []) + (["--no-index"] if args.no_index else [])


def measure_empty(args, sides):
    results = {s: [] for s in sides}
    for run in range(args.runs):
        order = sides[run % len(sides):] + sides[:run % len(sides)]
        for side in order:
            db = br.fresh_dir(os.path.join(args.work, side))
            r = br.run_child(side_argv(side, db, args, 0, args.count, args.batch))
            r["disk_bytes"], r["disk_allocated"] = br.disk_bytes(db)
            results[side].append(r)
            if run == args.runs - 1 and args.keep:
                # The last run's database becomes the base of --mode grow.
                br.shutil.rmtree(base_dir(args, side), ignore_errors=True)
                os.rename(db, base_dir(args, side))
            print("run %d %-6s %8.2f s (cpu %8.2f s)  %9.0f rec/s  peak %7.1f MiB (+%7.1f)  disk %7.1f MiB (%7.1f "
                  "allocated)  load %s" % (run + 1, side, r["seconds"], r.get("cpu_seconds", 0),
                                          args.count / r["seconds"], r["peak_kib"] / 1024,
                               (r["peak_kib"] - r["rss_before_kib"]) / 1024, r["disk_bytes"] / 2**20,
                               r["disk_allocated"] / 2**20, r["load"]), flush=True)
            br.shutil.rmtree(db, ignore_errors=True)
    return results


def base_dir(args, side):
    # The three sides of ours write the same database: one base serves them all.
    return os.path.join(args.work, "%s-base-%d" % ("quelm" if side in ("raw", "batch", "cpp") else side, args.base))


def measure_grow(args, sides):
    bases = {}
    for side in sides:
        base = base_dir(args, side)
        if not os.path.exists(base):
            # One call (Chroma's largest batches); --mode empty --keep leaves the same bases.
            r = br.run_child(side_argv(side, base, args, 0, args.base, args.base))
            print("base %-6s %8.2f s (untimed build) load %s" % (side, r["seconds"], r["load"]), flush=True)
        bases[side] = base
    results = {s: [] for s in sides}
    for run in range(args.runs):
        order = sides[run % len(sides):] + sides[:run % len(sides)]
        for side in order:
            db = br.copy_dir(bases[side], os.path.join(args.work, side))
            r = br.run_child(side_argv(side, db, args, args.base, args.batch, args.batch, existing=True))
            results[side].append(r)
            print("run %d %-6s %8.3f s (cpu %8.3f s)  %9.0f rec/s  peak +%.1f MiB  load %s" % (
                run + 1, side, r["seconds"], r.get("cpu_seconds", 0), args.batch / r["seconds"], (r["peak_kib"] - r["rss_before_kib"]) / 1024,
                r["load"]), flush=True)
            br.shutil.rmtree(db, ignore_errors=True)
    return results


def summary(args, results, count):
    print("\nside    seconds (min / median / max)     records/s (median)  peak MiB (median)  +call MiB  disk MiB"
          "  allocated MiB")
    for side, rs in results.items():
        secs = [r["seconds"] for r in rs]
        peak = br.spread([r["peak_kib"] / 1024 for r in rs])[1]
        extra = br.spread([(r["peak_kib"] - r["rss_before_kib"]) / 1024 for r in rs])[1]
        disk = br.spread([r.get("disk_bytes", 0) / 2**20 for r in rs])[1]
        allocated = br.spread([r.get("disk_allocated", 0) / 2**20 for r in rs])[1]
        print("%-7s %-32s %18.0f %18.1f %10.1f %9.1f %14.1f" % (
            side, br.fmt3(secs, "%.3f"), count / br.spread(secs)[1], peak, extra, disk, allocated))
        for extra_key in ("cpu_seconds", "add_seconds", "close_seconds", "ann_rebuild_ms", "derived_rebuild_ms",
                          "text_index_rebuild_ms"):
            if rs and rs[0].get(extra_key) is not None:
                print("        %s: %s" % (extra_key, br.fmt3([float(r[extra_key]) for r in rs], "%.3f")))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side")
    p.add_argument("--db")
    p.add_argument("--existing", action="store_true")
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--mode", choices=["empty", "grow"], default="empty")
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--base", type=int, default=100000)
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--words", type=int, default=30)
    p.add_argument("--payload-bytes", type=int, default=0)
    p.add_argument("--fields", type=int, default=3)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--keep", action="store_true", help="keep the last run's databases as the bases of --mode grow")
    p.add_argument("--sides", default="raw,batch,cpp,lance,chroma")
    p.add_argument("--no-index", action="store_true",
                   help="LanceDB's table.add alone, without its vector and full-text index builds")
    p.add_argument("--data")
    p.add_argument("--work", default="/tmp/quelm_put_bench")
    args = p.parse_args()
    if args.side:
        return run_side(args)
    os.makedirs(args.work, exist_ok=True)
    total = args.count if args.mode == "empty" else args.base + args.batch
    if not args.data:
        args.data = os.path.join(args.work, "data-%d-%d-%d-%d" % (total, args.dim, args.words, args.payload_bytes))
    br.ensure_dump(br.cpp_program(ROOT), args.data, total, args.dim, args.words, args.payload_bytes)
    sides = args.sides.split(",")
    print("mode %s, count %d, base %d, batch %d, dim %d, %d words, %d fields, pinned to %s, load %s" % (
        args.mode, args.count, args.base, args.batch, args.dim, args.words, args.fields, br.PIN, br.load_text()))
    if args.mode == "empty":
        summary(args, measure_empty(args, sides), args.count)
    else:
        summary(args, measure_grow(args, sides), args.batch)


if __name__ == "__main__":
    main()
