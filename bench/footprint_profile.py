"""Where the bytes on disk and the resident bytes of a one-namespace ingest come from.

Inserts N records (384 floats, a short payload, two metadata fields) into one namespace with
put_batch_raw in batches of B, then prints the process's peak resident size (VmHWM) after the
ingest, the folder's bytes per file kind after close, and the resident growth and time of one
vector search and one text search with top_k K.

    PYTHONPATH=build/rel/src/python taskset -c 2-3 python3 bench/footprint_profile.py DIR [N] [B] [K]

With FOOTPRINT_TRACE=1 it also prints the folder by coarse kind after every batch (the walks
are not timed as ingest).
"""
import collections
import os
import re
import shutil
import sys
import time

import numpy as np

import quelmdb_py


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_hwm():
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def rss_by_mapping():
    """Resident bytes per mapping: file-backed mappings by file name, the rest as anonymous."""
    out = collections.Counter()
    name = None
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = os.path.basename(head[5]) if len(head) > 5 else "[anon]"
                if name.endswith(".so") or ".so." in name:
                    name = "[libraries]"
            elif head and head[0] == "Rss:":
                out[name] += int(head[1]) * 1024
    return out


def kind_of(rel):
    name = os.path.basename(rel)
    parts = rel.split(os.sep)
    top = parts[0] if len(parts) > 1 else "(top)"
    if top == "keyspaces" and len(parts) > 2 and parts[2] == "tables":
        return f"keyspaces/{parts[1]}/tables"
    base, dot, ext = name.rpartition(".")
    if not dot:
        stem = "".join(c if not c.isdigit() else "#" for c in name)
        return f"{top}/{stem}"
    return f"{top}/*.{ext}"


def du_by_kind(path):
    out = collections.Counter()
    count = collections.Counter()
    for root, _, files in os.walk(path):
        for f in files:
            full = os.path.join(root, f)
            rel = os.path.relpath(full, path)
            st = os.lstat(full)
            k = kind_of(rel)
            out[k] += st.st_blocks * 512
            count[k] += 1
    return out, count


def growth_line(path):
    """The folder's MiB by coarse kind: engine log, journals, vector store, index file, tables."""
    kinds, _ = du_by_kind(path)
    coarse = collections.Counter()
    for kk, v in kinds.items():
        if "wal" in kk:
            coarse["log"] += v
        elif kk.endswith(".jnl"):
            coarse["journals"] += v
        elif "quelm" in kk and kk.startswith("data"):
            coarse["vstore"] += v
        elif kk.endswith(".bin"):
            coarse["index"] += v
        elif kk.startswith("keyspaces"):
            coarse["keyspaces"] += v
        else:
            coarse["other"] += v
    total = sum(coarse.values())
    return f"total {total / 2**20:7.1f} MiB " + " ".join(
        f"{kk} {coarse[kk] / 2**20:6.1f}" for kk in ("log", "journals", "vstore", "index", "keyspaces", "other"))


def show(kinds, counts):
    total = sum(kinds.values())
    for kk, v in sorted(kinds.items(), key=lambda x: -x[1]):
        if v:
            print(f"  {kk:40s} {counts[kk]:5d} files {v / 2**20:9.1f} MiB {100 * v / total:5.1f}%")


def main():
    path = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    k = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    trace = os.environ.get("FOOTPRINT_TRACE") == "1"
    shutil.rmtree(path, ignore_errors=True)
    rng = np.random.default_rng(7)
    vocab = [f"w{i}" for i in range(5000)]
    vecs = rng.standard_normal((n, 384), dtype=np.float32)
    keys = [f"m{i:07d}" for i in range(n)]
    payloads = [" ".join(rng.choice(vocab, 30)) for _ in range(n)]
    metas = [{"topic": f"t{i % 50}", "n": i} for i in range(n)]
    data_bytes = vecs.nbytes + sum(len(p) + len(kk) for p, kk in zip(payloads, keys)) + 24 * n
    base_rss = status("VmRSS")
    reset_hwm()
    db = quelmdb_py.connect(path)
    ingest = 0.0
    for s in range(0, n, batch):
        e = min(n, s + batch)
        t0 = time.perf_counter()
        db.put_batch_raw(np.ascontiguousarray(vecs[s:e]), keys[s:e], payloads=payloads[s:e],
                         metadatas=metas[s:e], namespaces=["ns"] * (e - s))
        ingest += time.perf_counter() - t0
        if trace:
            print(f"after {e:7d}: " + growth_line(path), flush=True)
    hwm = status("VmHWM")
    rss_after = status("VmRSS")
    print(f"records {n} batch {batch} raw data {data_bytes / 2**20:.1f} MiB")
    print(f"ingest {ingest:.2f} s ({n / ingest:.0f} records/s)")
    print(f"ingest peak RSS above start {(hwm - base_rss) / 2**20:.1f} MiB; RSS after {(rss_after - base_rss) / 2**20:.1f} MiB")
    for name, v in rss_by_mapping().most_common(8):
        print(f"  resident {name:40s} {v / 2**20:9.1f} MiB")
    before, before_counts = du_by_kind(path)
    print(f"disk before close {sum(before.values()) / 2**20:.1f} MiB")
    show(before, before_counts)
    for label, call in (("vector", lambda: db.search("ns", vecs[0], top_k=k)),
                        ("text", lambda: db.search("ns", [], text_query="w1 w2 w3", top_k=k))):
        r0 = status("VmRSS")
        reset_hwm()
        t0 = time.perf_counter()
        hits = call()
        dt = time.perf_counter() - t0
        print(f"top_k {k} {label}: {len(hits)} hits {dt:.2f} s, peak RSS above before {(status('VmHWM') - r0) / 2**20:.1f} MiB")
        del hits
    t0 = time.perf_counter()
    db.close()
    print(f"close {time.perf_counter() - t0:.2f} s")
    kinds, counts = du_by_kind(path)
    print(f"disk after close {sum(kinds.values()) / 2**20:.1f} MiB")
    show(kinds, counts)


if __name__ == "__main__":
    main()
