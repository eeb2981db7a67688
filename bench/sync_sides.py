"""Which side of the memory workload makes its writes durable, and how: every side's bulk load,
single puts, replacing puts, deletes and close, through the workload's own adapters
(bench/memory_workload.py) on its quick data, traced with strace and counted by phase and file.

Counting: each side runs in a process of its own under `strace -f -y` for the sync calls
(sync_profile.SYNC_CALLS) and the access calls that mark the phases; each sync is attributed to
the file its descriptor names, the file's path taken relative to the store's folder with numbers
and ids folded (`N`, `<id>`), so that a hundred data files show as one line. QuelmDB's files are
named by sync_profile's kinds. A store that syncs nothing in a phase shows no line for it: its
writes then reach the disk when the kernel writes its page cache back, and a power cut in that
window can lose them (a crash of the process alone cannot).

    PYTHONPATH=build/rel/src/python python3 bench/memory_workload.py --quick --work build/mw_quick --sides quelmdb
    PYTHONPATH=build/rel/src/python python3 bench/sync_sides.py --work build/mw_quick
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sync_profile import ACCESS, LINE, SYNC_CALLS, file_kind, mark  # noqa: E402

PEER_PYTHON = os.environ.get("PEER_PYTHON", "/work/venv-peers/bin/python")
BULK = 1000
SINGLES = 20
PHASES = ["create", "bulk", "index_build", "put", "replacing_put", "delete", "close"]


def child(side_name, work, folder):
    import memory_workload as mw

    data = mw.Data(work)
    path = os.path.join(folder, "store")
    mark("create")
    side = mw.SIDES[side_name](path, data)
    mark("bulk")
    side.bulk(0, BULK)
    if hasattr(side, "build_indexes"):
        mark("index_build")
        side.build_indexes()
    mark("put")
    for i in range(data.n, data.n + SINGLES):
        side.put(i)
    mark("replacing_put")
    for i in range(SINGLES):
        r = data.records[data.n + i]
        side.put(data.n + SINGLES + i, key=r["key"], ns=r["ns"], replacing=True)
    mark("delete")
    for i in range(SINGLES):
        r = data.records[data.n + i]
        side.delete(r["ns"], r["key"])
    mark("close")
    side.close()
    del side
    import gc
    gc.collect()
    mark("end")


def kind(call, path, folder):
    if call == "msync":  # names an address, not a file
        return file_kind(call, path)
    if "/store/" not in path and not path.endswith("/store"):
        return "outside the store: " + re.sub(r"\d+", "N", path)
    k = file_kind(call, path)
    if not k.startswith("other: ") and k != "database folder":
        return k
    rel = path.split(folder, 1)[-1]
    rel = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "<id>", rel)
    rel = re.sub(r"[0-9a-f]{20,}", "<id>", rel)
    return re.sub(r"(?<![a-z])\d+", "N", rel)


def parse(text, folder):
    """Counts by phase, then (file, call)."""
    counts = collections.defaultdict(collections.Counter)
    phase = None
    for line in text.splitlines():
        m = ACCESS.search(line)
        if m:
            phase = None if m.group(1) == "end" else m.group(1)
            if phase is not None:
                counts[phase]  # a phase that syncs nothing still shows
            continue
        if phase is None or "resumed>" in line:
            continue
        m = LINE.match(line.strip())
        if not m or m.group(1) not in SYNC_CALLS:
            continue
        counts[phase][(kind(m.group(1), m.group(3) or "", folder), m.group(1))] += 1
    return counts


def trace(side, work, python):
    folder = tempfile.mkdtemp(prefix="syncsides-")
    try:
        log = os.path.join(folder, "strace.txt")
        cmd = ["strace", "-f", "-y", "-qq", "-o", log,
               "-e", "trace=" + ",".join(SYNC_CALLS + ("access", "faccessat", "faccessat2")),
               python, os.path.abspath(__file__), "--child", side, work, folder]
        env = dict(os.environ, LANCE_LOG="error", PYTHONWARNINGS="ignore", ANONYMIZED_TELEMETRY="False")
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            sys.exit(f"{side} failed:\n{proc.stderr[-3000:]}")
        with open(log) as f:
            return parse(f.read(), folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--work", default="build/mw_quick")
    ap.add_argument("--sides", default="quelmdb,lancedb,chroma")
    ap.add_argument("--peer-python", default=PEER_PYTHON)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    print(f"{BULK} records in one bulk load, then {SINGLES} each of puts, replacing puts and deletes "
          f"(load {open('/proc/loadavg').read().split()[0]})\n")
    print("| side | phase | syncs | by file and call |")
    print("|---|---|---|---|")
    for side in args.sides.split(","):
        counts = trace(side, args.work, sys.executable if side == "quelmdb" else args.peer_python)
        for phase in PHASES:
            if phase not in counts:  # the index build of a side that has none
                continue
            c = counts.get(phase, collections.Counter())
            detail = "; ".join(f"{k} {call} {n}" for (k, call), n in sorted(c.items(), key=lambda kv: -kv[1]))
            print(f"| {side} | {phase.replace('_', ' ')} | {sum(c.values())} | {detail or '-'} |")


if __name__ == "__main__":
    main()
