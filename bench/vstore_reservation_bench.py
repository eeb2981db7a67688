"""What holding the vector store's disk blocks ahead of its appends costs: disk use of segment 0
and the put rate from Python, for two builds of the module side by side.

Each side is an interpreter with its own build of quelmdb_py (a Release wheel: see
bench/results/vstore_reservation.md). Every measurement runs in a fresh process of that side,
pinned with taskset, the sides alternating and the side that goes first swapping each run:

  disk    1,000 records of 768 floats put one by one; then the bytes segment 0 holds on the disk
          (st_blocks) beside its stored cursor, and du of the data folder, after close.
  put     PUTS single puts of 768 floats into a fresh database; records/s.
  batch   BATCHES put_batch calls of 100 records of 768 floats; records/s.

Usage:
  python bench/vstore_reservation_bench.py --before build/bench/venv-before/bin/python \\
      --after build/bench/venv-after/bin/python --runs 3 --core 5
"""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

CHILD = r"""
import json, os, sys, time
import quelmdb_py as q
what, folder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = q.connect(os.path.join(folder, "db"))
vec = lambda i: [float(i % 89) + 0.5] + [0.25] * 767
start = time.perf_counter()
if what == "batch":
    for b in range(n):
        db.put_batch([{"namespace": "n", "key": f"k{b}-{i}", "payload": "p", "vector": vec(i)} for i in range(100)])
    records = n * 100
else:
    for i in range(n):
        db.put("n", f"k{i}", "p", vector=vec(i))
    records = n
seconds = time.perf_counter() - start
db.close()
segment = os.path.join(folder, "db", "data", "vstore_L0.quelm")
with open(segment, "rb") as f:
    cursor = int.from_bytes(f.read(24)[16:24], "little")
du = sum(os.stat(os.path.join(root, name)).st_blocks * 512
         for root, _, names in os.walk(os.path.join(folder, "db", "data")) for name in names)
print(json.dumps({"rate": records / seconds, "segment_blocks": os.stat(segment).st_blocks * 512,
                  "cursor": cursor, "data_du": du}))
"""


def run(python, what, n, core, scratch):
    with tempfile.TemporaryDirectory(dir=scratch) as folder:
        out = subprocess.run(["taskset", "-c", str(core), python, "-c", CHILD, what, folder, str(n)],
                             check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def load():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--core", type=int, default=5)
    ap.add_argument("--puts", type=int, default=2000)
    ap.add_argument("--batches", type=int, default=50)
    ap.add_argument("--scratch", default=None, help="folder for the databases (default: the system's)")
    args = ap.parse_args()
    sides = {"before": args.before, "after": args.after}
    results = {side: {"disk": [], "put": [], "batch": []} for side in sides}
    for r in range(args.runs):
        order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
        for what, n in (("disk", 1000), ("put", args.puts), ("batch", args.batches)):
            for side in order:
                l0 = load()
                res = run(sides[side], "put" if what == "disk" else what, n, args.core, args.scratch)
                results[side][what].append(res)
                print(f"run {r} {what:5} {side:6} load {l0:.1f}->{load():.1f} {json.dumps(res)}", flush=True)
    for what in ("put", "batch"):
        ratios = [a["rate"] / b["rate"] for a, b in zip(results["after"][what], results["before"][what])]
        rates = {s: statistics.median(x["rate"] for x in results[s][what]) for s in sides}
        print(f"{what}: records/s median before {rates['before']:.0f}, after {rates['after']:.0f}; after/before "
              f"min {min(ratios):.3f} median {statistics.median(ratios):.3f} max {max(ratios):.3f}")
    for side in sides:
        d = results[side]["disk"][0]
        print(f"disk {side}: cursor {d['cursor']} B, segment 0 blocks {d['segment_blocks']} B, "
              f"data folder {d['data_du']} B")


if __name__ == "__main__":
    main()
