"""Where the open after kill -9 spends the opening thread's time, by phase, for builds of the
module side by side.

A load is made once (durability_costs.py's crash load: single puts or put_batch calls, then the
process kills itself) by the first side, then each side opens its own copy of the folder under
`perf record` (software clock, call graphs from the stack), pinned with taskset. The samples of
the opening thread (the Python main thread) inside connect() are put in phases by the frames on
their stack: the innermost phase frame decides, except that everything under the log's
preparation counts to it. Shares are of the opening thread's samples in connect(); the
background linker and the worker pool are not counted.

Usage (Release builds of each side's module; needs perf):
  python3 bench/open_profile.py --side main=MAIN/build/rel/src/python --side after=build/rel/src/python \\
      --mode single --count 30000 --flushed 0 --cpus 2-3 --tmp /dev/shm
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (frame substring, phase), as the open's code names them.
PHASES = [
    ("ShardedWal::inspect", "log: the inspection's read"),
    ("read_inspected_log", "log: the replay's read"),
    ("ShardedWal::prepare_for_replay", "log: the preparation (and its writers' open)"),
    ("ShardedWal::open", "log: the writers' open after the replay"),
    ("check_logged_node_write", "replay: each record's check"),
    ("check_node_write", "replay: each record's check"),
    ("StorageEngine::apply_recovery", "replay: the records applied"),
    ("recover_active_journal", "keyspace store: the journal replayed into memtables"),
    ("ensure_indexes_current", "derived-index check after the first write"),
    ("mend_replayed_keys", "derived-index check after the first write"),
    ("read_derived_partitions", "derived partitions read before the first write"),
    ("place_replayed_keys", "derived partitions read before the first write"),
    ("check_records_before_writes", "records checked before the first write"),
    ("rebuild_empty_index", "vector index rebuilt from the vector store"),
    ("resident_bytes", "resident bytes for the start-up figures (mincore)"),
    ("RecoveryPlan::~RecoveryPlan", "the replay's records freed"),
    ("open_quelmdb", "the rest of connect"),
]
STICKY = "log: the preparation (and its writers' open)"

OPEN = """
import os, sys, time
import quelmdb_py as q
start = time.perf_counter()
q.connect(sys.argv[1])
print("open_ms %.1f" % ((time.perf_counter() - start) * 1e3), flush=True)
os._exit(0)
"""


def phase_of(stack):
    """The phase of one sample's stack (innermost frame first), or None outside connect()."""
    label = None
    for frame in reversed(stack):
        for key, name in PHASES:
            if key in frame:
                if label != STICKY:
                    label = name
                break
    return label


def samples(script_text):
    """(thread id, stack lines innermost first) of each sample in `perf script -F tid,ip,sym` text.
    A sample's first line holds its thread id, right-aligned in five columns (so an id under
    10,000 begins with a space); each stack line begins with a tab."""
    tid, stack = None, []
    for line in script_text.splitlines() + [""]:
        if not line.strip():
            if tid is not None:
                yield tid, stack
            tid, stack = None, []
        elif line.startswith("\t"):
            parts = line.strip().split(None, 1)
            stack.append(parts[1] if len(parts) > 1 else "")
        else:
            tid, stack = int(line.split()[0]), []


def attribute(script_text, tid):
    """Counter of phases over the samples of thread `tid` in `perf script -F tid,ip,sym` text."""
    counts = collections.Counter()
    for sample_tid, stack in samples(script_text):
        label = phase_of(stack) if sample_tid == tid else None
        if label:
            counts[label] += 1
    return counts


def opening_thread(script_text):
    """The thread with the most samples inside connect(); None when no sample is (perf could not
    unwind the stacks)."""
    counts = collections.Counter(tid for tid, stack in samples(script_text)
                                 if any("open_quelmdb" in frame for frame in stack))
    return counts.most_common(1)[0][0] if counts else None


def profile_open(pythonpath, master, args, work_root):
    work = os.path.join(work_root, "work")
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-a", "--sparse=always", master, work], check=True)
    data = os.path.join(work_root, "perf.data")
    env = dict(os.environ, PYTHONPATH=pythonpath)
    proc = subprocess.run(["taskset", "-c", args.cpus, "perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.hz),
                           "--call-graph", "dwarf,16384", "-o", data, sys.executable, "-c", OPEN,
                           os.path.join(work, "db")], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, check=True)
    opened = [line for line in proc.stdout.splitlines() if line.startswith("open_ms")][-1]
    text = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return float(opened.split()[1]), attribute(text, opening_thread(text))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--side", action="append", default=[], help="NAME=PYTHONPATH of a build's module")
    ap.add_argument("--mode", default="single", choices=["single", "batch"])
    ap.add_argument("--count", type=int, default=30000)
    ap.add_argument("--flushed", type=int, default=0)
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--batch", type=int, default=100)
    ap.add_argument("--cpus", default="2-3")
    ap.add_argument("--hz", type=int, default=2000)
    ap.add_argument("--tmp")
    args = ap.parse_args()
    sides = [tuple(s.split("=", 1)) for s in args.side]
    if not sides:
        raise SystemExit("give at least one --side NAME=PYTHONPATH")
    root = tempfile.mkdtemp(prefix="openprof-", dir=args.tmp)
    try:
        master = os.path.join(root, "master")
        os.makedirs(master)
        env = dict(os.environ, PYTHONPATH=sides[0][1], OPENBLAS_NUM_THREADS="1")
        subprocess.run(["taskset", "-c", args.cpus, sys.executable, os.path.join(HERE, "durability_costs.py"),
                        "--child", "crash", "load", master, args.mode, str(args.count), str(args.dim),
                        str(args.batch), str(args.flushed)], env=env, stdout=subprocess.DEVNULL)
        results = {name: profile_open(path, master, args, root) for name, path in sides}
    finally:
        shutil.rmtree(root, ignore_errors=True)
    names = [name for name, _ in sides]
    print("## The opening thread in connect() after kill -9: %s %s, %s records closed before, cores %s\n" % (
        "{:,}".format(args.count), "single puts" if args.mode == "single" else "in put_batch", "{:,}".format(
            args.flushed), args.cpus))
    print("| phase | " + " | ".join("%s share | %s ms" % (n, n) for n in names) + " |")
    print("|---|" + "---:|---:|" * len(names))
    totals = {n: sum(results[n][1].values()) for n in names}
    order = collections.Counter()
    for n in names:
        order.update(results[n][1])
    for phase, _ in order.most_common():
        cells = []
        for n in names:
            c = results[n][1][phase]
            cells.append("%.1f%% | %.0f" % (100.0 * c / totals[n], c * 1000.0 / args.hz) if totals[n] else "- | -")
        print("| %s | %s |" % (phase, " | ".join(cells)))
    # A side whose opening thread perf caught no sample of (stacks it could not unwind) has no
    # shares to give.
    print("| connect() on the opening thread | " + " | ".join(
        "100%% | %.0f" % (totals[n] * 1000.0 / args.hz) if totals[n] else "no samples | -" for n in names) + " |")
    print("| the open's wall time (one run, under perf) | " + " | ".join("- | %.0f" % results[n][0] for n in names)
          + " |")

if __name__ == "__main__":
    main()
