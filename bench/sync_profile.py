"""Where the syncs of the small things a user does first come from, and how long those take.

Phases, each in a fresh folder (the earlier phases run untraced or are counted apart):
  create     connect() of a folder that does not exist yet
  open       connect() of that database after a clean close (empty)
  close      close() of the empty database just opened
  put        one put of a small record (default durability) into an open database
  puts8      eight puts from eight threads at once (how many log syncs they share)
  edge       one add_edge between two stored nodes
  relate     one IQL RELATE between two stored nodes
  edges8     eight add_edge calls from eight threads at once, each on its own pair of nodes
  quickstart examples/quickstart.py whole

Counting: the phase runs under `strace -f -y -e trace=fsync,fdatasync,sync_file_range,msync,
faccessat`; each sync is attributed to the file its descriptor names (-y), and the file is sorted
into a kind (engine log, store journal, table, version file, folder, ...). The script marks the
phase boundaries with faccessat calls on made-up paths, so the counts are of the phase alone.
Times come from separate runs without strace: the median of --runs runs of each phase.

Usage (a Release build of the module):
  PYTHONPATH=build/rel/src/python python3 bench/sync_profile.py --runs 5
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = "/nonexistent-sync-profile-mark/"
SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range", "msync", "syncfs", "sync")


def mark(name):
    os.access(MARK + name, os.F_OK)


RECORD = dict(payload="Green tea is best brewed below boiling.", metadata={"topic": "kitchen", "stars": 5},
              vector=[0.9, 0.1, 0.0, 0.1, 0.0, 0.2, 0.0, 0.1])


def child(phase, folder):
    """Runs one phase (traced or timed) and prints its seconds."""
    import quelmdb_py as q
    path = os.path.join(folder, "db")
    if phase in ("open", "close", "put", "puts8"):
        q.connect(path).close()  # the database the phase starts from
    if phase == "quickstart":
        mark("begin")
        start = time.perf_counter()
        subprocess_free_quickstart()
        took = time.perf_counter() - start
        mark("end")
        print(took)
        return
    db = None
    graph = phase in ("edge", "relate", "edges8")
    if phase in ("close", "put", "puts8") or graph:
        db = q.connect(path)
        if phase != "close":
            db.put("ns", "warm", **RECORD)  # the first put's one-off costs are not the phase's
        if graph:
            for i in range(1, 18):
                db.insert_node(i, f"n{i}", [])
            db.add_edge(16, 17, "e")  # the label interned, the first edge's one-off costs paid
    mark("begin")
    start = time.perf_counter()
    if phase in ("create", "open"):
        db = q.connect(path)
    elif phase == "close":
        db.close()
    elif phase == "put":
        db.put("ns", "k", **RECORD)
    elif phase == "edge":
        db.add_edge(1, 2, "e")
    elif phase == "relate":
        db.query('RELATE NODE#1 --"e"--> NODE#2')
    elif phase == "edges8":
        threads = [threading.Thread(target=db.add_edge, args=(2 * i + 1, 2 * i + 2, "e")) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif phase == "puts8":
        threads = [threading.Thread(target=db.put, args=("ns", f"k{i}"), kwargs=RECORD) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    took = time.perf_counter() - start
    mark("end")
    if phase != "close":
        db.close()
    print(took)


def subprocess_free_quickstart():
    import contextlib
    import io
    import runpy
    with contextlib.redirect_stdout(io.StringIO()):
        runpy.run_path(os.path.join(ROOT, "examples", "quickstart.py"), run_name="__main__")


KINDS = [
    (r"/keyspaces/0/tables/\d+$", "store: meta keyspace table"),
    (r"/keyspaces/0/tables$", "store: meta keyspace tables folder"),
    (r"/keyspaces/0/v\d+$", "store: meta keyspace version file"),
    (r"/keyspaces/0/\.tmp\w+$", "store: meta keyspace current file (temporary)"),
    (r"/keyspaces/0$", "store: meta keyspace folder"),
    (r"/keyspaces/\d+/tables/\d+$", "store: table"),
    (r"/keyspaces/\d+/tables$", "store: tables folder"),
    (r"/keyspaces/\d+/blobs(/\d+)?$", "store: blob file or folder"),
    (r"/keyspaces/\d+/v\d+$", "store: tree version file"),
    (r"/keyspaces/\d+/\.tmp\w+$", "store: tree current file (temporary)"),
    (r"/keyspaces/\d+$", "store: keyspace folder"),
    (r"/keyspaces$", "store: keyspaces folder"),
    (r"/\d+\.jnl$", "store: journal"),
    (r"/version$|/\.tmp\w+$", "store: version file"),
    (r"/data/quelm[\w.]*\.tmp$", "engine: log rotation (temporary files)"),
    (r"/data/quelm(\.shard\d+)?\.wal$", "engine: log shard"),
    (r"/data/quelm\.wal\.shards(\.tmp)?$", "engine: log count file"),
    (r"/data/vector_index\.bin(\.sum)?(\.tmp)?$", "engine: index file"),
    (r"/data/vstore_L\d+\.quelm$", "engine: vector store"),
    (r"/data$", "engine: data folder"),
    (r"\.quelm\.schema(\.tmp)?$", "engine: schema file"),
    (r"\.jsonl(\.tmp\w*)?$|/\.tmp\w+\.jsonl$", "export file"),
    (r"/(db|memories)$", "database folder"),
]


def file_kind(call, path):
    if call == "msync":
        return "engine: vector store mapping"
    for pattern, kind in KINDS:
        if re.search(pattern, path):
            return kind
    return "other: " + path


LINE = re.compile(r"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((?:(\d+)<([^>]*)>)?")
ACCESS = re.compile(r'(?:faccessat2?\(AT_FDCWD, |access\()"' + re.escape(MARK) + r'(\w+)"')


def parse_trace(text):
    """Counts by (kind, call) between the begin and end marks."""
    counts = collections.Counter()
    inside = False
    for line in text.splitlines():
        m = ACCESS.search(line)
        if m:
            inside = m.group(1) == "begin"
            continue
        if not inside or "resumed>" in line:
            continue
        m = LINE.match(line.strip())
        if not m or m.group(1) not in SYNC_CALLS:
            continue
        counts[(file_kind(m.group(1), m.group(3) or ""), m.group(1))] += 1
    return counts


def run_child(phase, trace):
    folder = tempfile.mkdtemp(prefix="syncprof-")
    try:
        cmd = [sys.executable, os.path.abspath(__file__), "--child", phase, folder]
        if trace:
            log = os.path.join(folder, "strace.txt")
            strace = ["strace", "-f", "-y", "-qq", "-o", log,
                      "-e", "trace=" + ",".join(SYNC_CALLS + ("access", "faccessat", "faccessat2"))]
            out = subprocess.run(strace + cmd, capture_output=True, text=True, check=True)
            with open(log) as f:
                return parse_trace(f.read()), float(out.stdout.split()[-1])
        out = subprocess.run(cmd, capture_output=True, text=True, check=True)
        return None, float(out.stdout.split()[-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--phases", default="create,open,close,put,puts8,quickstart")
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    for phase in args.phases.split(","):
        counts, _ = run_child(phase, trace=True)
        times = sorted(run_child(phase, trace=False)[1] * 1000 for _ in range(args.runs))
        total = sum(counts.values())
        print(f"## {phase}: {total} syncs; ms min {times[0]:.1f} median {statistics.median(times):.1f} "
              f"max {times[-1]:.1f} (load {open('/proc/loadavg').read().split()[0]})")
        for (kind, call), n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
            print(f"| {kind} | {call} | {n} |")
        print()


if __name__ == "__main__":
    main()
