"""What the log's durability costs a user from Python, for two builds of the module side by side:
the syncs of the quick start step by step, and the put rate with the log bytes and syncs of
each commit.

Parts (--parts):
  steps   examples/quickstart.py whole, traced with strace, each sync counted under the client
          call it happened in (a proxy around connect() marks every call); counts are exact
  rate    puts into a fresh database, each run a process of its own pinned with taskset, the
          sides alternating run by run:
            single   one thread, one put after another (each put waits for its own log sync)
            threads  --threads writers, each putting its own keys (they may share log syncs)
            batch    put_batch of --batch records a call
            reopen   the open of a folder whose process ended after --count single puts
                     without a close (so the open replays the whole log), timed alone
            create   connect() of 20 new folders one after another in one process, each
                     closed again; the median creation
          Each of the first three also reports the log's growth per record (the log files'
          bytes after the timed puts less before; none when a rotation replaced the files
          meanwhile), the durable markers among those bytes (read from the files), and, from
          one traced run, the syncs of the timed part by file kind.
  crash   the open of a folder whose process was killed (SIGKILL) after a load of single puts
          or put_batch calls, every record still in the log: each load is made once (by the
          first side) and copied afresh for every open, so both sides open the same bytes. Per
          run and side, in a process of its own: the open after the kill (and the process's CPU
          time in it, every thread), the first search
          (the time from the open's start to the first exact answer: a replayed record found
          as its own nearest neighbour), the count, then a clean close and the clean reopen of
          the same folder (and its CPU time). Records replayed per second: the records over
          (crash open - clean reopen). With --own-loads, each side opens a load its own build made instead (the
          same records), for a change to what the writing session leaves on disk; either way the
          keyspace store's journal bytes each side's load left at the kill are printed. With --flushed N, N records are put and closed before each load (the index
          file saved): the open then replays the load into that index, where a database never
          flushed rebuilds its index from the vector store first. Once per load and side,
          recall@10 of 200 queries against an exact scan, and the share of top-10 lists equal
          to the first side's (--counts, --batch-counts). With --memory, per run and side also
          the open of another copy alone in its process (only the module imported): the peak
          resident set of the open (VmHWM when connect() returns) and the resident set once the
          background linker has linked every replayed node; each side opens a copy of a load its
          own build made (same records), for an older build refuses a newer one's files and a
          newer build checks an older build's crash whole.
  reopens the clean reopens after "kill, open, close": the same loads as crash, the kill's folder
          copied afresh for every run and side; in a process of its own the open after the kill,
          waiting until every replayed node is linked, then the close (timed); the keyspace
          store's journal bytes the close left (the written bytes of its journals: their
          preallocated zeros not counted); then three clean reopens, each in a process of its
          own (connect timed, the count checked). Beside them, per side, three clean reopens of a
          folder that never crashed: the same load closed by that side instead of killed.
  early   the reopen after an early close: the same loads as crash, the kill's folder copied
          afresh for every run and side; in a process of its own the open after the kill and,
          at once, its close (each timed; the nodes still waiting for their links when the close
          began); then in a process of its own the clean reopen of that folder, timed step by
          step: connect, the count, the close (and the nodes waiting when connect returned and
          when the close began), and its peak resident set.

--env NAME=VALUE (repeatable) sets a variable for every child of the rate and crash parts, both
sides alike: QUELMDB_FLUSH_THRESHOLD=64 measures puts under a threshold.

Usage (a Release build of each side's module; see bench/results/durability_costs.md):
  python3 bench/durability_costs.py --side before=OLD/build/rel/src/python \\
      --side after=build/rel/src/python --cpus 4-7 --runs 5 --parts rate --modes single --count 3000
"""
import argparse
import collections
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402
from sync_profile import ACCESS, LINE, SYNC_CALLS, file_kind, mark, parse_trace  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.abspath(__file__)
STRACE = ["strace", "-f", "-y", "-qq", "-e", "trace=" + ",".join(SYNC_CALLS + ("access", "faccessat", "faccessat2"))]


# ---- the quick start, one mark per client call ----

class MarkedClient:
    """Forwards every call to the client after marking it with the method's name."""

    def __init__(self, client):
        self._client = client

    def __getattr__(self, name):
        attr = getattr(self._client, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            mark(name)
            return attr(*args, **kwargs)
        return call

    def __enter__(self):
        self._client.__enter__()
        return self

    def __exit__(self, *exc):
        mark("close")
        return self._client.__exit__(*exc)


def child_steps():
    import contextlib
    import io
    import runpy

    import quelmdb_py as q
    connect = q.connect

    def marked_connect(path, *args, **kwargs):
        mark("open" if os.path.exists(path) else "create")
        return MarkedClient(connect(path, *args, **kwargs))
    q.connect = marked_connect
    with contextlib.redirect_stdout(io.StringIO()):
        runpy.run_path(os.path.join(ROOT, "examples", "quickstart.py"), run_name="__main__")
    mark("end")


def parse_steps(text):
    """[(step, Counter of (kind, call))] in the order the steps ran, runs of one step merged."""
    steps = []
    for line in text.splitlines():
        m = ACCESS.search(line)
        if m:
            name = m.group(1)
            if not steps or steps[-1][0] != name:
                steps.append((name, collections.Counter()))
            continue
        if not steps or "resumed>" in line:
            continue
        m = LINE.match(line.strip())
        if m and m.group(1) in SYNC_CALLS:
            steps[-1][1][(file_kind(m.group(1), m.group(3) or ""), m.group(1))] += 1
    return [(name, c) for name, c in steps if name != "end"]


def trace_steps(pythonpath):
    folder = tempfile.mkdtemp(prefix="durcost-")
    try:
        log = os.path.join(folder, "strace.txt")
        env = dict(os.environ, PYTHONPATH=pythonpath)
        subprocess.run(STRACE + ["-o", log, sys.executable, HERE, "--child", "steps"], env=env, check=True)
        with open(log) as f:
            return parse_steps(f.read())
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def report_steps(sides, rounds):
    traced = {name: [trace_steps(path) for _ in range(rounds)] for name, path in sides}
    print("## The quick start's syncs by client call (%d traced runs a side, load %s)\n" % (rounds, br.load_text()))
    names = [name for name, _ in sides]
    print("| call | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    first = traced[names[0]][0]
    for i, (step, _) in enumerate(first):
        cells = []
        for name in names:
            counts = sorted({sum(run[i][1].values()) for run in traced[name] if i < len(run) and run[i][0] == step})
            cells.append("-".join(str(c) for c in counts) if counts else "?")
        print("| %s | %s |" % (step, " | ".join(cells)))
    totals = [sorted({sum(sum(c.values()) for _, c in run) for run in traced[name]}) for name in names]
    print("| total | " + " | ".join("-".join(map(str, t)) for t in totals) + " |\n")
    for name in names:
        print("%s, by file (first run):" % name)
        for step, c in traced[name][0]:
            detail = "; ".join("%s %s %d" % (k, call, n) for (k, call), n in sorted(c.items(), key=lambda kv: -kv[1]))
            print("  %-18s %s" % (step, detail or "-"))
        print()


# ---- the put rate ----

PAYLOAD = "record %d tea, brewed below boiling, with a note about the water and the cup it went in"


def records(first, count, dim):
    """Records like the quick start's: a sentence, two metadata fields, a vector made from n."""
    return [dict(namespace="a", key="k%d" % i, payload=PAYLOAD % i, metadata={"n": i, "topic": "tea"},
                 vector=[((i * 31 + j * 7) % 97) / 97.0 for j in range(dim)]) for i in range(first, first + count)]


def log_files(db):
    return sorted(glob.glob(os.path.join(db, "data", "quelm*.wal")))


def log_state(db):
    """{file: (inode, bytes)} of the log's files: a rotation shows as another inode."""
    return {f: (os.stat(f).st_ino, os.stat(f).st_size) for f in log_files(db)}


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        if byte < 0x80:
            return value, at
        shift += 7


HEADER_BYTES = 20
TRAILER_BYTES = 4 + 32 + 32  # the payload's CRC-32C, the previous and this record's chain hash
MARKER_KIND = 3
DURABLE_ROLE = 2


def durable_markers(db):
    """(count, bytes) of the log's durable markers, read from its files (docs/wal_format.md)."""
    count = total = 0
    for f in log_files(db):
        with open(f, "rb") as fh:
            data = fh.read()
        at = HEADER_BYTES
        while at + 4 <= len(data):
            length = int.from_bytes(data[at:at + 4], "little")
            payload = data[at + 4:at + 4 + length]
            if length == 0 or len(payload) < length:
                break
            kind, p = varint(payload, 0)
            if kind == MARKER_KIND:
                _, p = varint(payload, p)  # the log's end
                if payload[p] == 1 and varint(payload, p + 1)[0] == DURABLE_ROLE:
                    count += 1
                    total += 4 + length + TRAILER_BYTES
            at += 4 + length + TRAILER_BYTES
    return count, total


def put_all(client, mode, rows, threads, batch):
    if mode == "single":
        for r in rows:
            client.put(r["namespace"], r["key"], r["payload"], metadata=r["metadata"], vector=r["vector"])
    elif mode == "threads":
        parts = [rows[t::threads] for t in range(threads)]
        workers = [threading.Thread(target=put_all, args=(client, "single", p, 1, batch)) for p in parts]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    elif mode == "batch":
        for a in range(0, len(rows), batch):
            client.put_batch(rows[a:a + batch])
    else:
        raise SystemExit("unknown mode " + mode)


def child_rate(mode, folder, count, dim, threads, batch):
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    rows = records(0, count, dim)
    client = q.connect(db)
    put_all(client, "single", records(count, 1, dim), 1, batch)  # the first put's one-off costs
    before = log_state(db)
    markers_before = durable_markers(db)
    cpu = br.cpu_now()
    mark("begin")
    start = br.now()
    put_all(client, mode, rows, threads, batch)
    seconds = br.now() - start
    mark("end")
    cpu = br.cpu_now() - cpu
    after = log_state(db)
    rotated = set(before) != set(after) or any(before[f][0] != after[f][0] for f in after)
    grown = sum(after[f][1] for f in after) - sum(before[f][1] for f in before)
    markers = [a - b for a, b in zip(durable_markers(db), markers_before)]
    client.close()
    br.emit({"seconds": seconds, "cpu_seconds": cpu, "log_bytes": None if rotated else grown,
             "markers": None if rotated else markers, "peak_kib": br.rss_kib()[1]})


def child_reopen(folder, count, dim, phase):
    """write: count single puts, then the process ends without a close; timed: the open."""
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    if phase == "write":
        client = q.connect(db)
        put_all(client, "single", records(0, count, dim), 1, 1)
        sys.stdout.flush()
        os._exit(0)
    start = br.now()
    client = q.connect(db)
    seconds = br.now() - start
    assert client.count("a") == count, client.count("a")
    client.close()
    br.emit({"seconds": seconds, "cpu_seconds": 0.0, "log_bytes": None})


def child_create(folder):
    import statistics

    import quelmdb_py as q
    took = []
    for i in range(CREATIONS):
        start = br.now()
        client = q.connect(os.path.join(folder, "db%d" % i))
        took.append(br.now() - start)
        client.close()
    br.emit({"seconds": statistics.median(took), "cpu_seconds": 0.0, "log_bytes": None})


CREATIONS = 20
TIMED_MODES = ("reopen", "create")  # figures in ms of one open, not records/s


def child_argv(mode, folder, args, phase="timed"):
    return [sys.executable, HERE, "--child", "rate", mode, folder, str(args.count), str(args.dim),
            str(args.threads), str(args.batch), phase]


def run_rate(pythonpath, args, mode, traced=False):
    folder = tempfile.mkdtemp(prefix="durcost-", dir=args.tmp)
    # bench_records imports NumPy, whose idle BLAS threads would only add noise here.
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1", **child_env(args))
    pin = ["taskset", "-c", args.cpus]
    try:
        if mode == "reopen":
            subprocess.run(pin + child_argv(mode, folder, args, "write"), env=env, check=True,
                           stdout=subprocess.DEVNULL)
        if traced:
            log = os.path.join(folder, "strace.txt")
            subprocess.run(STRACE + ["-o", log] + child_argv(mode, folder, args), env=env, check=True,
                           stdout=subprocess.DEVNULL)
            with open(log) as f:
                return parse_trace(f.read())
        out = subprocess.run(pin + child_argv(mode, folder, args), env=env, check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        return json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def child_env(args):
    """The variables --env sets for the children."""
    return dict(e.split("=", 1) for e in args.env)


def calls_of(mode, args):
    return args.count if mode != "batch" else -(-args.count // args.batch)


def measure(sides, args, mode):
    """{side: [result of each run]}, the sides alternating run by run."""
    results = {name: [] for name, _ in sides}
    for run in range(args.runs):
        for name, path in (sides if run % 2 == 0 else sides[::-1]):
            r = run_rate(path, args, mode)
            results[name].append(r)
            print("run %d %-7s %-7s %8.3f s  cpu %6.2f s  peak %s KiB  log %s B  durable markers %s  load %s" % (
                run + 1, mode, name, r["seconds"], r["cpu_seconds"], r.get("peak_kib"), r["log_bytes"],
                r.get("markers"), r["load"]), flush=True)
    return results


def load_name(mode, count, batch):
    """A crash load as its tables name it: "30,000 puts" or "98,000 in put_batch of 100"."""
    return "{:,} {}".format(count, "puts" if mode == "single" else "in put_batch of %d" % batch)


def span(values, f):
    """"lo to hi" of the values as formatted, or the one value when they all look alike."""
    if not values:
        return "-"
    lo, hi = f % min(values), f % max(values)
    return lo if lo == hi else "%s to %s" % (lo, hi)


def log_cells(results, count):
    """Log bytes per record, and durable markers per run with their bytes each, over the runs."""
    logged = [r for r in results if r["log_bytes"] is not None]
    per_record = span([r["log_bytes"] / count for r in logged], "%.1f")
    if not any(r["markers"][0] for r in logged):
        return per_record, "none"
    markers = span([r["markers"][0] for r in logged], "%d")
    return per_record, "%s a run, %s bytes each" % (markers, span([r["markers"][1] / r["markers"][0] for r in logged],
                                                                  "%.1f"))


def print_rate_table(sides, args, mode, results):
    names = [name for name, _ in sides]
    timed = mode in TIMED_MODES
    figure = "open ms" if timed else "records/s"
    print("\n| %s | side | %s min / median / max | %s ratio to %s, run by run | log bytes per record | "
          "durable markers | peak MiB | load |" % (mode, figure, "time" if timed else "rate", names[0]))
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        runs = results[name]
        figures = [r["seconds"] * 1000 if timed else args.count / r["seconds"] for r in runs]
        ratios = [(r["seconds"] / first["seconds"]) if timed else (first["seconds"] / r["seconds"])
                  for r, first in zip(runs, results[names[0]])]
        per_record, markers = log_cells(runs, args.count) if not timed else ("-", "-")
        loads = [float(r["load"].split()[0]) for r in runs]
        peaks = [r["peak_kib"] / 1024 for r in runs if r.get("peak_kib")]
        print("| | %s | %s | %s | %s | %s | %s | %s |" % (
            name, br.fmt3(figures, "%.1f" if timed else "%.0f"), br.fmt3(ratios, "%.3f"), per_record, markers,
            span(peaks, "%.1f"), span(loads, "%.2f")))


def print_syncs(sides, args, mode):
    print("\nsyncs in the timed part (one traced run a side; %d calls):" % calls_of(mode, args))
    for name, path in sides:
        c = run_rate(path, args, mode, traced=True)
        detail = "; ".join("%s %s %d" % (k, call, n) for (k, call), n in sorted(c.items(), key=lambda kv: -kv[1]))
        print("  %-7s %5d  (%s)" % (name, sum(c.values()), detail or "-"))


def report_rate(sides, args):
    print("## Puts and opens: %d records of %d floats, %d threads, batches of %d, cores %s, %d runs, in %s%s\n" % (
        args.count, args.dim, args.threads, args.batch, args.cpus, args.runs, args.tmp or tempfile.gettempdir(),
        "".join(", " + e for e in args.env)))
    for mode in args.modes.split(","):
        results = measure(sides, args, mode)
        print_rate_table(sides, args, mode, results)
        if mode not in TIMED_MODES:
            print_syncs(sides, args, mode)
        print(flush=True)


# ---- the open after a crash ----

CRASH_QUERIES = 200
CRASH_SEED = 20261216


def crash_vectors(count, dim):
    """The load's vectors: one Gaussian cloud, seeded, float32 (numpy)."""
    import numpy as np
    return np.random.default_rng(CRASH_SEED).standard_normal((count, dim), dtype=np.float32)


def put_batches(client, vectors, first, end, batch):
    for a in range(first, end, batch):
        client.put_batch([dict(namespace="a", key="k%d" % i, payload="record %d" % i, metadata={"n": i},
                               vector=vectors[i].tolist()) for i in range(a, min(end, a + batch))])


def child_crash_load(folder, mode, count, dim, batch, flushed, end="kill"):
    """Puts `flushed` records in batches of 1,000 and closes (the index file saved, the log
    checkpointed), then `count` records (single puts or put_batch calls of `batch`), then kills
    itself: nothing is closed, and every record since the last checkpoint is left to the log.
    With `end` "close", closes instead (a folder that never crashed)."""
    import signal

    import quelmdb_py as q
    vectors = crash_vectors(flushed + count, dim)
    db = os.path.join(folder, "db")
    client = q.connect(db)
    if flushed:
        put_batches(client, vectors, 0, flushed, 1000)
        client.close()
        client = q.connect(db)
    if mode == "single":
        for i in range(flushed, flushed + count):
            client.put("a", "k%d" % i, "record %d" % i, metadata={"n": i}, vector=vectors[i].tolist())
    else:
        put_batches(client, vectors, flushed, flushed + count, batch)
    if end == "close":
        client.close()
        return
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def exact_top10(vectors, queries):
    import numpy as np
    v = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    scores = qn @ v.T
    top = np.argpartition(-scores, 10, axis=1)[:, :10]
    return [set(int(i) for i in row) for row in top]


def child_crash_open(folder, count, dim, quality):
    """Times the open after the kill, the first exact answer, then the clean reopen."""
    import numpy as np

    import quelmdb_py as q
    db = os.path.join(folder, "db")
    probe = crash_vectors(count, dim)[count - 1].tolist()  # the last record put
    cpu = br.cpu_now()
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    cpu = br.cpu_now() - cpu
    hits = client.search("a", probe, top_k=10)
    first = br.now() - start
    assert hits and hits[0].key == "k%d" % (count - 1), [h.key for h in hits]
    assert client.count("a") == count, client.count("a")
    result = {"seconds": opened, "first_answer": first, "cpu_seconds": cpu}
    if quality:
        vectors = crash_vectors(count, dim)
        queries = np.random.default_rng(CRASH_SEED + 1).standard_normal((CRASH_QUERIES, dim), dtype=np.float32)
        exact = exact_top10(vectors, queries)
        lists = [[int(h.key[1:]) for h in client.search("a", qv.tolist(), top_k=10)] for qv in queries]
        result["recall"] = sum(len(exact[i] & set(got)) for i, got in enumerate(lists)) / (10.0 * len(lists))
        result["lists"] = lists
        # A build that links replayed nodes in the background after the open: the time from the
        # open's start to its last link, and the recall of the graph it made.
        if "deferred_links_waiting" in client.operational_metrics():
            while client.operational_metrics()["deferred_links_waiting"] != 0:
                time.sleep(0.01)
            result["linked"] = br.now() - start
            lists = [[int(h.key[1:]) for h in client.search("a", qv.tolist(), top_k=10)] for qv in queries]
            result["linked_recall"] = sum(len(exact[i] & set(got)) for i, got in enumerate(lists)) / (10.0 * len(lists))
    client.close()
    cpu = br.cpu_now()
    start = br.now()
    client = q.connect(db)
    result["clean_seconds"] = br.now() - start
    result["clean_cpu_seconds"] = br.cpu_now() - cpu
    client.close()
    br.emit(result)


def child_crash_link_close(folder):
    """The open after the kill, every replayed node linked, then the close, each timed."""
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    while client.deferred_links_waiting() != 0:
        time.sleep(0.01)
    linked = br.now() - start
    start = br.now()
    client.close()
    br.emit({"seconds": opened, "linked": linked, "close_seconds": br.now() - start})


def child_crash_early_close(folder):
    """The open after the kill, then at once the close, each timed."""
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    waiting = client.deferred_links_waiting()
    start = br.now()
    client.close()
    br.emit({"seconds": opened, "waiting": waiting, "close_seconds": br.now() - start})


def child_reopen_steps(folder, count):
    """The clean reopen, its count and its close, each timed."""
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    waiting = client.deferred_links_waiting()
    start = br.now()
    counted = client.count("a")
    count_s = br.now() - start
    assert counted == count, counted
    waiting_at_close = client.deferred_links_waiting()
    start = br.now()
    client.close()
    closed = br.now() - start
    br.emit({"seconds": opened, "waiting": waiting, "count_seconds": count_s, "waiting_at_close": waiting_at_close,
             "close_seconds": closed, "peak_kib": br.rss_kib()[1]})


def child_clean_reopen(folder, count):
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    assert client.count("a") == count, client.count("a")
    client.close()
    br.emit({"seconds": opened})


def journal_bytes(folder):
    """The written bytes of the keyspace store's journals: a journal is preallocated with zeros,
    which are not counted (nor zero bytes ending its last write: a few bytes at most)."""
    total = 0
    for f in glob.glob(os.path.join(folder, "db", "*.jnl")):
        with open(f, "rb") as fh:
            total += len(fh.read().rstrip(b"\0"))
    return total


def child_crash_memory(folder):
    """The memory of the open after the kill, alone in its process (only the module imported):
    the resident set before connect(), its high-water mark when connect() returns (the open's
    peak), the resident set then, and once the background linker has linked every replayed
    node: the resident set (settled) and the high-water mark (the linker's peak included)."""
    import quelmdb_py as q
    db = os.path.join(folder, "db")
    before, _ = br.rss_kib()
    start = br.now()
    client = q.connect(db)
    opened = br.now() - start
    rss_open, peak_open = br.rss_kib()

    def waiting():
        if hasattr(client, "deferred_links_waiting"):
            return client.deferred_links_waiting()
        return client.operational_metrics().get("deferred_links_waiting", 0)
    while waiting() != 0:
        time.sleep(0.01)
    linked = br.now() - start
    rss_linked, peak_linked = br.rss_kib()
    br.emit({"seconds": opened, "linked": linked, "rss_before_kib": before, "rss_open_kib": rss_open,
             "peak_open_kib": peak_open, "rss_linked_kib": rss_linked, "peak_linked_kib": peak_linked})
    os._exit(0)  # the resident set is what was measured; no close, which would flush


def crash_loads(args):
    """[(mode, count)] of the loads asked for."""
    loads = [("single", int(c)) for c in args.counts.split(",") if c]
    return loads + [("batch", int(c)) for c in args.batch_counts.split(",") if c]


def fresh_copy(master, work):
    """`work` made anew as a copy of the folder `master` (holes kept), for one open; written out to
    its disk before the open (os.sync), so that no open shares the disk with the copy's writeback."""
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-a", "--sparse=always", master, work], check=True)
    os.sync()
    return work


def run_crash_child(pythonpath, args, argv):
    env = dict(os.environ, PYTHONPATH=pythonpath, OPENBLAS_NUM_THREADS="1", **child_env(args))
    out = subprocess.run(["taskset", "-c", args.cpus, sys.executable, HERE, "--child", "crash"] + argv, env=env,
                         stdout=subprocess.PIPE, text=True)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    return json.loads(lines[-1]) if lines else None


def report_crash(sides, args):
    names = [name for name, _ in sides]
    root = tempfile.mkdtemp(prefix="durcrash-", dir=args.tmp)
    # The loads' own folders (made once, then copied for every open) where --load-tmp says: a load
    # of single puts syncs the log at every put, which a tmpfs makes quick; the opens stay on --tmp.
    load_root = tempfile.mkdtemp(prefix="durcrash-loads-", dir=args.load_tmp) if args.load_tmp else root
    print("## The open after kill -9: records of %d floats, %s records closed before the load, cores %s, %d runs, "
          "in %s%s\n" % (args.dim, "{:,}".format(args.flushed), args.cpus, args.runs, args.tmp or tempfile.gettempdir(),
                        " (the loads made in %s)" % args.load_tmp if args.load_tmp else ""))
    rows = []
    try:
        for mode, count in crash_loads(args):
            master = os.path.join(load_root, "master")
            shutil.rmtree(master, ignore_errors=True)
            os.makedirs(master)
            run_crash_child(sides[0][1], args, ["load", master, mode, str(count), str(args.dim), str(args.batch),
                                                str(args.flushed)])
            # The memory is measured on a load each side's own build made: an older build refuses a
            # newer one's files, and a newer build opening an older build's log checks the derived
            # indexes whole (the older build stored no reach for them), which is not its crash open.
            own = {name: master for name in names}
            if args.memory or args.own_loads:
                for name, path in sides[1:]:
                    own[name] = os.path.join(load_root, "master-" + name)
                    shutil.rmtree(own[name], ignore_errors=True)
                    os.makedirs(own[name])
                    run_crash_child(path, args, ["load", own[name], mode, str(count), str(args.dim), str(args.batch),
                                                 str(args.flushed)])
            for name in names:
                print("%s %d %s: the keyspace store's journals at the kill hold %.1f MB (%s)" % (
                    mode, count, name, journal_bytes(own[name]) / 1e6,
                    ", ".join(sorted(os.path.basename(f) for f in glob.glob(os.path.join(own[name], "db", "*.jnl"))))),
                    flush=True)
            results = {name: [] for name in names}
            for run in range(args.runs):
                for name, path in (sides if run % 2 == 0 else sides[::-1]):
                    work = fresh_copy(own[name] if args.own_loads else master, os.path.join(root, "work"))
                    r = run_crash_child(path, args, ["open", work, str(args.flushed + count), str(args.dim),
                                                     str(int(run == 0))])
                    results[name].append(r)
                    print("run %d %-6s %6d %-7s open %8.1f ms (CPU %7.1f ms)  first answer %8.1f ms  clean reopen "
                          "%7.1f ms%s  load %s" % (run + 1, mode, count, name, r["seconds"] * 1e3,
                                                   r.get("cpu_seconds", 0.0) * 1e3, r["first_answer"] * 1e3,
                                                   r["clean_seconds"] * 1e3,
                                           "  recall@10 %.4f" % r["recall"] if "recall" in r else "", r["load"]),
                          flush=True)
                    if args.memory:
                        fresh_copy(own[name], work)
                        m = run_crash_child(path, args, ["memory", work])
                        r["memory"] = m
                        print("run %d %-6s %6d %-7s memory: peak of the open %7.1f MB, resident once linked %7.1f MB"
                              " (linked %.0f ms after the start), before connect %.1f MB  load %s" % (
                                  run + 1, mode, count, name, m["peak_open_kib"] / 1024, m["rss_linked_kib"] / 1024,
                                  m["linked"] * 1e3, m["rss_before_kib"] / 1024, m["load"]), flush=True)
            rows.append((mode, count, results))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(load_root, ignore_errors=True)
    print("\n| load | side | open after kill ms | clean reopen ms | first exact answer ms | records replayed/s "
          "| open after kill / clean reopen | recall@10 | top-10 lists as %s's | load |" % names[0])
    print("|---|---|---|---|---|---|---|---|---|---|")
    for mode, count, results in rows:
        first_lists = results[names[0]][0]["lists"]
        for name in names:
            runs = results[name]
            per_s = [count / max(1e-9, r["seconds"] - r["clean_seconds"]) for r in runs]
            same = sum(a == b for a, b in zip(runs[0]["lists"], first_lists)) / len(first_lists)
            loads = [float(r["load"].split()[0]) for r in runs]
            print("| %s | %s | %s | %s | %s | %s | %s | %.4f | %.3f | %s |" % (
                load_name(mode, count, args.batch), name,
                br.fmt3([r["seconds"] * 1e3 for r in runs], "%.0f"),
                br.fmt3([r["clean_seconds"] * 1e3 for r in runs], "%.0f"),
                br.fmt3([r["first_answer"] * 1e3 for r in runs], "%.0f"), br.fmt3(per_s, "%.0f"),
                br.fmt3([r["seconds"] / r["clean_seconds"] for r in runs], "%.1f"), runs[0]["recall"], same,
                span(loads, "%.1f")))
        if len(names) > 1:
            ratios = [a["seconds"] / b["seconds"] for a, b in zip(results[names[1]], results[names[0]])]
            print("| | %s / %s, open after kill, run by run | %s | | | | | | | |" % (
                names[1], names[0], br.fmt3(ratios, "%.3f")))
    # The open's cost beyond a clean reopen of the same folder, and its CPU time (every thread of
    # the process), which a loaded machine stretches much less than the wall time.
    print("\n| load | side | open after kill - clean reopen ms, run by run | lowest / middle / highest "
          "| CPU of the open after kill ms | CPU of the clean reopen ms |")
    print("|---|---|---|---|---|---|")
    for mode, count, results in rows:
        for name in names:
            runs = results[name]
            beyond = [(r["seconds"] - r["clean_seconds"]) * 1e3 for r in runs]
            print("| %s | %s | %s | %s | %s | %s |" % (
                load_name(mode, count, args.batch), name,
                " / ".join("%.0f" % b for b in beyond), br.fmt3(beyond, "%.0f"),
                br.fmt3([r.get("cpu_seconds", 0.0) * 1e3 for r in runs], "%.0f"),
                br.fmt3([r.get("clean_cpu_seconds", 0.0) * 1e3 for r in runs], "%.0f")))
    if args.memory:
        print("\nMemory of the open after the kill, alone in its process (MB of 2^20 bytes, VmHWM and VmRSS):\n")
        print("| load | side | peak of the open | resident when connect() returns | resident once linked "
              "| peak once linked | resident before connect() | load |")
        print("|---|---|---|---|---|---|---|---|")
        for mode, count, results in rows:
            for name in names:
                mem = [r["memory"] for r in results[name]]
                loads = [float(m["load"].split()[0]) for m in mem]
                print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    load_name(mode, count, args.batch), name,
                    br.fmt3([m["peak_open_kib"] / 1024 for m in mem], "%.0f"),
                    br.fmt3([m["rss_open_kib"] / 1024 for m in mem], "%.0f"),
                    br.fmt3([m["rss_linked_kib"] / 1024 for m in mem], "%.0f"),
                    br.fmt3([m["peak_linked_kib"] / 1024 for m in mem], "%.0f"),
                    br.fmt3([m["rss_before_kib"] / 1024 for m in mem], "%.0f"), span(loads, "%.1f")))
            if len(names) > 1:
                ratios = [a["memory"]["peak_open_kib"] / b["memory"]["peak_open_kib"]
                          for a, b in zip(results[names[1]], results[names[0]])]
                settled = [a["memory"]["rss_linked_kib"] / b["memory"]["rss_linked_kib"]
                           for a, b in zip(results[names[1]], results[names[0]])]
                print("| | %s / %s, run by run: peak %s, once linked %s | | | | | | |" % (
                    names[1], names[0], br.fmt3(ratios, "%.3f"), br.fmt3(settled, "%.3f")))
    for mode, count, results in rows:
        for name in names:
            r = results[name][0]
            if "linked" in r:
                print("%s, %s: every node linked %.0f ms after the open's start; recall@10 then %.4f" % (
                    load_name(mode, count, args.batch), name,
                    r["linked"] * 1e3, r["linked_recall"]))
    print(flush=True)


REOPENS = 3


def report_reopens(sides, args):
    names = [name for name, _ in sides]
    root = tempfile.mkdtemp(prefix="durreopen-", dir=args.tmp)
    print("## Clean reopens after kill -9, open, close: records of %d floats, cores %s, %d runs, in %s\n" % (
        args.dim, args.cpus, args.runs, args.tmp or tempfile.gettempdir()))
    rows = []
    try:
        for mode, count in crash_loads(args):
            load = [mode, str(count), str(args.dim), str(args.batch), "0"]
            master = os.path.join(root, "master")
            shutil.rmtree(master, ignore_errors=True)
            os.makedirs(master)
            run_crash_child(sides[0][1], args, ["load", master] + load)
            never = {}
            for name, path in sides:
                folder = os.path.join(root, "never-" + name)
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                run_crash_child(path, args, ["load", folder] + load + ["close"])
                never[name] = (folder, journal_bytes(folder))
            results = {name: [] for name in names}
            for run in range(args.runs):
                for name, path in (sides if run % 2 == 0 else sides[::-1]):
                    work = fresh_copy(master, os.path.join(root, "work"))
                    r = run_crash_child(path, args, ["linkclose", work])
                    r["journal"] = journal_bytes(work)
                    r["reopens"] = [run_crash_child(path, args, ["reopen", work, str(count)])["seconds"]
                                    for _ in range(REOPENS)]
                    r["never"] = [run_crash_child(path, args, ["reopen", never[name][0], str(count)])["seconds"]
                                  for _ in range(REOPENS)]
                    results[name].append(r)
                    print("run %d %-6s %6d %-7s open %7.0f ms  linked %7.0f ms  close %6.0f ms  journal left %10d B  "
                          "reopens %s ms  never crashed %s ms  load %s" % (
                              run + 1, mode, count, name, r["seconds"] * 1e3, r["linked"] * 1e3,
                              r["close_seconds"] * 1e3, r["journal"], ", ".join("%.0f" % (x * 1e3) for x in r["reopens"]),
                              ", ".join("%.0f" % (x * 1e3) for x in r["never"]), r["load"]), flush=True)
            rows.append((mode, count, results, never))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("\n| load | side | close after the crash open ms | journal left B | each clean reopen after it ms | "
          "clean reopen, never crashed ms (journal its close left) | reopen after / never crashed | load |")
    print("|---|---|---|---|---|---|---|---|")
    for mode, count, results, never in rows:
        for name in names:
            runs = results[name]
            after = [x for r in runs for x in r["reopens"]]
            clean = [x for r in runs for x in r["never"]]
            loads = [float(r["load"].split()[0]) for r in runs]
            print("| %s | %s | %s | %s | %s | %s (%d B) | %s | %s |" % (
                load_name(mode, count, args.batch), name,
                br.fmt3([r["close_seconds"] * 1e3 for r in runs], "%.0f"), span([r["journal"] for r in runs], "%d"),
                br.fmt3([x * 1e3 for x in after], "%.0f"), br.fmt3([x * 1e3 for x in clean], "%.0f"), never[name][1],
                br.fmt3([a / b for r in runs for a, b in zip(r["reopens"], r["never"])], "%.2f"),
                span(loads, "%.1f")))
    print(flush=True)


def report_early(sides, args):
    names = [name for name, _ in sides]
    root = tempfile.mkdtemp(prefix="durearly-", dir=args.tmp)
    print("## The reopen after an early close (kill -9, open, close at once): records of %d floats, cores %s, "
          "%d runs, in %s\n" % (args.dim, args.cpus, args.runs, args.tmp or tempfile.gettempdir()))
    rows = []
    try:
        for mode, count in crash_loads(args):
            master = os.path.join(root, "master")
            shutil.rmtree(master, ignore_errors=True)
            os.makedirs(master)
            run_crash_child(sides[0][1], args, ["load", master, mode, str(count), str(args.dim), str(args.batch), "0"])
            results = {name: [] for name in names}
            for run in range(args.runs):
                for name, path in (sides if run % 2 == 0 else sides[::-1]):
                    work = fresh_copy(master, os.path.join(root, "work"))
                    r = run_crash_child(path, args, ["earlyclose", work])
                    r["reopen"] = run_crash_child(path, args, ["reopensteps", work, str(count)])
                    results[name].append(r)
                    o = r["reopen"]
                    print("run %d %-6s %6d %-7s crash open %7.0f ms  close %7.0f ms (%d waiting)  reopen: connect %7.0f"
                          " ms (%d waiting)  count %7.0f ms  close %7.0f ms (%d waiting)  load %s" % (
                              run + 1, mode, count, name, r["seconds"] * 1e3, r["close_seconds"] * 1e3, r["waiting"],
                              o["seconds"] * 1e3, o["waiting"], o["count_seconds"] * 1e3, o["close_seconds"] * 1e3,
                              o["waiting_at_close"], r["load"]) + "  peak %.0f MB" % (o["peak_kib"] / 1024),
                          flush=True)
            rows.append((mode, count, results))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("\n| load | side | crash open ms | its close ms (nodes waiting) | reopen: connect ms (nodes waiting) | "
          "count ms | close ms | reopen's peak MB | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode, count, results in rows:
        for name in names:
            runs = results[name]
            loads = [float(r["load"].split()[0]) for r in runs]
            print("| %s | %s | %s | %s (%s) | %s (%s) | %s | %s | %s | %s |" % (
                load_name(mode, count, args.batch), name,
                br.fmt3([r["seconds"] * 1e3 for r in runs], "%.0f"),
                br.fmt3([r["close_seconds"] * 1e3 for r in runs], "%.0f"), span([r["waiting"] for r in runs], "%d"),
                br.fmt3([r["reopen"]["seconds"] * 1e3 for r in runs], "%.0f"),
                span([r["reopen"]["waiting"] for r in runs], "%d"),
                br.fmt3([r["reopen"]["count_seconds"] * 1e3 for r in runs], "%.0f"),
                br.fmt3([r["reopen"]["close_seconds"] * 1e3 for r in runs], "%.0f"),
                br.fmt3([r["reopen"]["peak_kib"] / 1024 for r in runs], "%.0f"), span(loads, "%.1f")))
    print(flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", nargs="+")
    ap.add_argument("--side", action="append", default=[], help="NAME=PYTHONPATH of a build's module")
    ap.add_argument("--parts", default="steps,rate")
    ap.add_argument("--modes", default="single,threads,batch,reopen,create")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default=br.PIN)
    ap.add_argument("--counts", default="3000,30000,99999", help="crash: single-put loads")
    ap.add_argument("--batch-counts", default="30000,98000", help="crash: put_batch loads")
    ap.add_argument("--flushed", type=int, default=0, help="crash: records put and closed before each load")
    ap.add_argument("--own-loads", action="store_true", help="crash: each side opens a load its own build made (same "
                    "records), for a change to what a session leaves on disk; else every side opens the first side's")
    ap.add_argument("--memory", action="store_true", help="crash: also, per run and side, the open of another "
                    "copy alone in its process: its peak resident set and the resident set once every node is linked")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for every child of the rate and crash "
                    "parts (repeatable)")
    ap.add_argument("--load-tmp", help="crash: where the loads are made before each open's copy (default: --tmp); "
                    "a tmpfs makes the loads' syncs quick while the opens run on --tmp's disk")
    ap.add_argument("--tmp", help="where the databases go (default: the system's temporary folder); a tmpfs "
                    "such as /dev/shm makes a sync nearly free, which shows what a put costs besides it")
    args = ap.parse_args()
    if args.child:
        kind, rest = args.child[0], args.child[1:]
        if kind == "steps":
            return child_steps()
        if kind == "crash":
            if rest[0] == "load":
                return child_crash_load(rest[1], rest[2], int(rest[3]), int(rest[4]), int(rest[5]), int(rest[6]),
                                        *rest[7:8])
            if rest[0] == "linkclose":
                return child_crash_link_close(rest[1])
            if rest[0] == "reopen":
                return child_clean_reopen(rest[1], int(rest[2]))
            if rest[0] == "earlyclose":
                return child_crash_early_close(rest[1])
            if rest[0] == "reopensteps":
                return child_reopen_steps(rest[1], int(rest[2]))
            if rest[0] == "memory":
                return child_crash_memory(rest[1])
            return child_crash_open(rest[1], int(rest[2]), int(rest[3]), rest[4] == "1")
        mode, folder, count, dim, threads, batch, phase = rest
        if mode == "create":
            return child_create(folder)
        if mode == "reopen":
            return child_reopen(folder, int(count), int(dim), phase)
        return child_rate(mode, folder, int(count), int(dim), int(threads), int(batch))
    sides = [tuple(s.split("=", 1)) for s in args.side]
    if not sides:
        raise SystemExit("give at least one --side NAME=PYTHONPATH")
    parts = args.parts.split(",")
    if "steps" in parts:
        report_steps(sides, args.runs)
    if "rate" in parts:
        report_rate(sides, args)
    if "crash" in parts:
        report_crash(sides, args)
    if "reopens" in parts:
        report_reopens(sides, args)
    if "early" in parts:
        report_early(sides, args)


if __name__ == "__main__":
    main()
