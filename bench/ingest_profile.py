#!/usr/bin/env python3
"""Where the ingest's peak resident set comes from, phase by phase: the memory workload's data
and QuelmDB's bulk path (bench/memory_workload.py's QuelmSide.bulk, then --singles single puts),
in one process, with the process's high-water mark (VmHWM) reset before each phase and read after
it, and the resident set split by mapping (anonymous heap, the mapped vector store, libraries) at
the end. A sampling thread reads VmRSS every 20 ms while the calls run without the interpreter
lock, so the peak of each call is also placed in time (its share of the call, 0 to 1).

    python3 bench/write_buffer_bench.py --work /tmp/wb --runs 0 --scale 0.3   # the data, once
    PYTHONPATH=build/rel/src/python taskset -c 4-5 python3 bench/ingest_profile.py --work /tmp/wb

"Above the data" is, as in the memory workload, the resident set less the one the process had
with the data loaded.
"""
import argparse
import os
import shutil
import sys
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_workload as mw  # noqa: E402
from footprint_profile import reset_hwm, rss_by_mapping, status  # noqa: E402
from search_peers import load_avg  # noqa: E402

MiB = 2**20


class Sampler:
    """VmRSS every 20 ms, for the position of a call's peak within it."""

    def __init__(self):
        self.samples, self.stop = [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            self.samples.append((time.perf_counter(), status("VmRSS")))

    def peak_at(self, t0, t1):
        inside = [(t, r) for t, r in self.samples if t0 <= t <= t1]
        if not inside or t1 <= t0:
            return None
        t, _ = max(inside, key=lambda x: x[1])
        return (t - t0) / (t1 - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default="/tmp/wb")
    ap.add_argument("--singles", type=int, default=2000)
    args = ap.parse_args()
    data = mw.Data(args.work)
    base = status("VmRSS")
    path = os.path.join(args.work, "stores", "profile")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sampler = Sampler()
    print(f"load {load_avg()}; records {data.n} + {args.singles} singles")

    def phase(label, fn):
        before = status("VmRSS")
        reset_hwm()
        t0 = time.perf_counter()
        out = fn()
        t1 = time.perf_counter()
        hwm = status("VmHWM")
        at = sampler.peak_at(t0, t1)
        print(f"{label:34s} {t1 - t0:7.2f} s  peak above data {(hwm - base) / MiB:8.1f} MiB  "
              f"rise in phase {(hwm - before) / MiB:8.1f} MiB  after {(status('VmRSS') - base) / MiB:8.1f} MiB"
              + (f"  peak at {at:.2f} of the phase" if at is not None else ""), flush=True)
        return out

    side = phase("open", lambda: mw.QuelmSide(path, data))
    recs, vecs = data.records, data.vectors
    dense = [i for i in range(data.n) if recs[i]["sparse"] is None]
    sparse = [i for i in range(data.n) if recs[i]["sparse"] is not None]
    inputs = phase("dense inputs in Python", lambda: (
        np.ascontiguousarray(vecs[dense]), [recs[i]["key"] for i in dense], [recs[i]["payload"] for i in dense],
        [side.meta(recs[i]["meta"]) for i in dense], [recs[i]["ns"] for i in dense]))
    out = phase(f"put_batch_raw of {len(dense)}", lambda: side.db.put_batch_raw(
        inputs[0], inputs[1], payloads=inputs[2], metadatas=inputs[3], namespaces=inputs[4]))
    phase("drop the inputs and the result", lambda: inputs.clear() if isinstance(inputs, list) else None)
    del inputs, out
    dicts = phase("sparse inputs in Python", lambda: [side.record(i) for i in sparse])
    out = phase(f"put_batch of {len(sparse)}", lambda: side.db.put_batch(dicts))
    del dicts, out
    singles = min(args.singles, data.singles)
    phase(f"{singles} single puts", lambda: [side.put(i) for i in range(data.n, data.n + singles)])
    sampler.stop.set()
    print(f"peak of the whole ingest above data: see the largest 'peak above data' (load {load_avg()})")
    for name, v in rss_by_mapping().most_common(6):
        print(f"  resident now {name:40s} {v / MiB:9.1f} MiB")
    phase("close", side.close)
    shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
