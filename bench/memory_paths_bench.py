"""The memory of the whole-database paths: how far each one's resident set rises above what the
open left, on a database of a million records.

The database is built once (--build) into a folder and reused by every run: COUNT memory
records in NAMESPACES namespaces ("ns-000", ...; record i in namespace i % NAMESPACES), each with
a DIM-float vector (seeded normal floats), an 8-word payload from a 2,000-word vocabulary and
two metadata fields, written with put_batch_raw in calls of BATCH records.

Each side runs in its own process pinned with taskset, the order of the sides rotating run by
run. A side opens the folder, takes the resident set the open left (VmRSS), resets the
high-water mark (/proc/self/clear_refs), runs its operation once and reads the mark (VmHWM):

  list_namespaces   db.list_namespaces(), then timed over 20 more calls (median ms)
  iql_scan          db.query("SELECT * FROM nothing"): every node read, none matches
  audit_text        db.audit_text_index()               (keys only)
  audit_text_deep   db.audit_text_index(deep=True)      (keys and values)
  count             db.count(first namespace)
  repair_text       db.repair_text_index(): the text index rebuilt alone
  rebuild_index     db.rebuild_index(): vector index, derived, text, sparse and scalar indexes
  compact_layout    db.compact_layout(): segment 0 rewritten in the graph's breadth-first order
  open              the read-only open itself: its high-water mark over the resident set it left
  open_writable     the same for a writable open (after a clean close it checks nothing)
  rebuild_scalar    rebuild_index's five steps one at a time, each in a process of the C++
  rebuild_derived   program bench/rebuild_paths_bench (--program), opened writable
  rebuild_text
  rebuild_sparse
  rebuild_vector

The read sides open read-only (no check of the derived indexes at open); repair_text,
rebuild_index, compact_layout and the rebuild_ sides open writable and rewrite the indexes (or
the record segment) in place, which leaves their contents as they were.

Usage (a Release build of the module: build/rel, PYTHONPATH=build/rel/src/python):
  python bench/memory_paths_bench.py --build DIR --count 1000000
  python bench/memory_paths_bench.py --db DIR --runs 3
  python bench/memory_paths_bench.py --db DIR --runs 1 --first-run 1 > run1.log   # runs apart
  python bench/memory_paths_bench.py --from-logs run0.log run1.log run2.log
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402

HERE = os.path.abspath(__file__)
SIDES = ["open", "open_writable", "list_namespaces", "iql_scan", "audit_text", "audit_text_deep", "count",
         "repair_text", "rebuild_scalar", "rebuild_derived", "rebuild_text", "rebuild_sparse", "rebuild_vector",
         "rebuild_index", "compact_layout"]
WRITABLE = {"open_writable", "repair_text", "rebuild_index", "compact_layout"}
# The sides run by the C++ program: the module offers no call for each rebuild alone.
PROGRAM_SIDES = {"rebuild_scalar", "rebuild_derived", "rebuild_text", "rebuild_sparse", "rebuild_vector"}


def namespace(i, namespaces):
    return "ns-%03d" % (i % namespaces)


def build(path, count, dim, namespaces, batch):
    import numpy as np
    import quelmdb_py as q
    rng = np.random.default_rng(7)
    words = ["w%04d" % w for w in range(2000)]
    client = q.connect(path)
    start = time.perf_counter()
    for first in range(0, count, batch):
        n = min(batch, count - first)
        vectors = rng.standard_normal((n, dim), dtype=np.float32)
        picks = rng.integers(0, len(words), size=(n, 8))
        rows = range(first, first + n)
        client.put_batch_raw(vectors, ["key-%d" % i for i in rows],
                             payloads=[" ".join(words[w] for w in p) for p in picks],
                             metadatas=[{"bucket": "b%02d" % (i % 100), "rank": i} for i in rows],
                             namespaces=[namespace(i, namespaces) for i in rows])
        if (first // batch) % max(1, 100_000 // batch) == 0:
            print("%d records, %.0f s, load %s" % (first + n, time.perf_counter() - start, br.load_text()),
                  flush=True)
    client.close()
    print(json.dumps({"records": count, "seconds": time.perf_counter() - start,
                      "disk_bytes": br.disk_bytes(path)}))


def status_kib():
    """VmRSS, RssAnon and RssFile of this process in KiB."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssAnon:", "RssFile:")):
                out[line.split(":")[0]] = int(line.split()[1])
    return out


class Sampler:
    """The largest anonymous and file-backed resident sets seen every 2 ms (the module lets go
    of the interpreter lock during an operation): the high-water mark counts mapped file pages
    too, which the kernel may drop, and the anonymous part is the heap the operation holds."""

    def __init__(self):
        import threading
        self.peak = status_kib()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.002):
            for k, v in status_kib().items():
                self.peak[k] = max(self.peak[k], v)

    def finish(self):
        self.stop.set()
        self.thread.join()
        for k, v in status_kib().items():
            self.peak[k] = max(self.peak[k], v)
        return self.peak


def open_side(name, db):
    """The open's own peak over the resident set it leaves: what the open builds and lets go."""
    import quelmdb_py as q
    br.reset_peak_rss()
    before = status_kib()
    sampler = Sampler()
    start = br.now()
    client = q.connect(db, read_only=name not in WRITABLE)
    seconds = br.now() - start
    sampled = sampler.finish()
    opened = status_kib()
    _, peak = br.rss_kib()
    client.close()
    br.emit({"side": name, "open_rss_kib": opened["VmRSS"], "peak_kib": peak, "seconds": seconds, "result": True,
             "open_anon_kib": opened["RssAnon"], "peak_anon_kib": sampled["RssAnon"],
             "open_file_kib": opened["RssFile"], "peak_file_kib": sampled["RssFile"],
             "before_open_kib": before["VmRSS"]})


def side(name, db):
    if name.startswith("open"):
        open_side(name, db)
        return
    import quelmdb_py as q
    client = q.connect(db, read_only=name not in WRITABLE)
    br.reset_peak_rss()
    open_rss, _ = br.rss_kib()
    opened = status_kib()
    sampler = Sampler()
    start = br.now()
    if name == "list_namespaces":
        result = len(client.list_namespaces())
    elif name == "iql_scan":
        result = client.query("SELECT * FROM nothing")
    elif name == "audit_text":
        result = client.audit_text_index()["status"]
    elif name == "audit_text_deep":
        result = client.audit_text_index(deep=True)["status"]
    elif name == "count":
        result = client.count(client.list_namespaces()[0])
    elif name == "repair_text":
        result = client.repair_text_index()["success"]
    elif name == "rebuild_index":
        result = client.rebuild_index().get("success", True)
    elif name == "compact_layout":
        result = client.compact_layout()
    seconds = br.now() - start
    sampled = sampler.finish()
    _, peak = br.rss_kib()
    out = {"side": name, "open_rss_kib": open_rss, "peak_kib": peak, "seconds": seconds, "result": result,
           "open_anon_kib": opened["RssAnon"], "peak_anon_kib": sampled["RssAnon"],
           "open_file_kib": opened["RssFile"], "peak_file_kib": sampled["RssFile"]}
    if name == "list_namespaces":
        times = []
        for _ in range(20):
            t = br.now()
            client.list_namespaces()
            times.append((br.now() - t) * 1000)
        out["call_ms"] = statistics.median(times)
    client.close()
    br.emit(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--count", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--namespaces", type=int, default=100)
    ap.add_argument("--batch", type=int, default=5000)
    ap.add_argument("--db")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--first-run", type=int, default=0,
                    help="the rotation of the first run (runs started apart continue the rotation)")
    ap.add_argument("--sides", default=",".join(SIDES))
    ap.add_argument("--side")
    ap.add_argument("--program", default=os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                      "build/rel/bench/rebuild_paths_bench"),
                    help="the C++ program of the rebuild_ sides")
    ap.add_argument("--from-logs", nargs="*", help="print the table of the JSON lines of earlier runs")
    args = ap.parse_args()
    if args.build:
        build(args.build, args.count, args.dim, args.namespaces, args.batch)
        return
    if args.side:
        side(args.side, args.db)
        return
    sides = args.sides.split(",")
    rows = {s: [] for s in sides}
    if args.from_logs:
        for path in args.from_logs:
            with open(path) as f:
                for line in f:
                    if line.startswith("{") and json.loads(line).get("side") in rows:
                        rows[json.loads(line)["side"]].append(json.loads(line))
        table(sides, rows)
        return
    for run in range(args.first_run, args.first_run + args.runs):
        order = sides[run % len(sides):] + sides[:run % len(sides)]
        for s in order:
            argv = ([args.program, args.db, s[len("rebuild_"):]] if s in PROGRAM_SIDES
                    else br.python_side(HERE, s, "--db", args.db))
            r = br.run_child(argv)
            print(json.dumps(r), flush=True)
            rows[s].append(r)
    table(sides, rows)


def table(sides, rows):
    print("| operation | open RSS MiB | peak above open MiB | peak / open RSS | anonymous above open MiB "
          "| file-backed above open MiB | seconds | load |")
    print("|---|---|---|---|---|---|---|---|")
    for s in sides:
        rs = rows[s]
        if not rs:
            continue
        mib = lambda key, base: [(r[key] - r[base]) / 1024 for r in rs]  # noqa: E731
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            s, br.fmt3([r["open_rss_kib"] / 1024 for r in rs], "%.0f"),
            br.fmt3(mib("peak_kib", "open_rss_kib"), "%.1f"),
            br.fmt3([r["peak_kib"] / r["open_rss_kib"] for r in rs]),
            br.fmt3(mib("peak_anon_kib", "open_anon_kib"), "%.1f"),
            br.fmt3(mib("peak_file_kib", "open_file_kib"), "%.1f"),
            br.fmt3([r["seconds"] for r in rs]), "; ".join(r["load"] for r in rs)))
        if s == "list_namespaces":
            print("list_namespaces call ms (min / median / max of the runs' medians): %s" %
                  br.fmt3([r["call_ms"] for r in rs], "%.3f"))


if __name__ == "__main__":
    main()
