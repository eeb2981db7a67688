"""Bulk-import body reading and export-file writing: QuelmDB (bench/export_import_bench, a C++
program) against CPython's json module (its C accelerator, as every CPython has it).

The C++ program makes the records (fixed seed) and writes the bulk-import body (one JSON array,
about 1 KB per record) and an export file of the same records; this script loads that export
file as a list of dicts (23 keys each, as export_namespace would hand records to json). Neither
preparation is timed. Then the sides alternate measurement by measurement, each pinned to its
own core:
  read    quelm read_bulk_records(body) into MemoryInput records | json.loads(body)
  export  quelm write_export_file (temporary file, fsync, rename, folder sync)
          | one compact json.dumps per record written to a file, then flush and fsync
A ratio is json's time over quelm's in the same round: above 1, quelm is faster.

Usage (after a Release build of export_import_bench):
    python3 bench/export_import_bench_json.py build/release/bench/export_import_bench \
        [records=100000] [rounds=5] [runs=3] [quelm core=2] [json core=3]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


class Quelm:
    """The C++ side, answering one command per line."""

    def __init__(self, program, workdir, records, core):
        self.proc = subprocess.Popen(
            ["taskset", "-c", str(core), program, workdir, str(records)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready[0] == "ready", ready
        self.body_bytes = int(ready[1])

    def timed(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().split()
        assert reply[0] == command, reply
        return float(reply[1]), int(reply[2]), int(reply[3])

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait()


def json_read(body):
    start = time.perf_counter()
    records = json.loads(body)
    return time.perf_counter() - start, len(records)


def json_export(records, path):
    start = time.perf_counter()
    with open(path, "w", encoding="utf-8") as f:
        for r in records:
            f.write(json.dumps(r, separators=(",", ":"), ensure_ascii=False))
            f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    return time.perf_counter() - start, os.path.getsize(path)


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def one_run(program, workdir, records, rounds, quelm_core):
    quelm = Quelm(program, workdir, records, quelm_core)
    with open(os.path.join(workdir, "body.json"), "rb") as f:
        body = f.read()
    with open(os.path.join(workdir, "records.jsonl"), encoding="utf-8") as f:
        dicts = [json.loads(line) for line in f]
    assert len(dicts) == records
    times = {"quelm read": [], "json read": [], "quelm export": [], "json export": []}
    sizes = set()
    for _ in range(rounds):
        t, n, _ = quelm.timed("read")
        assert n == records
        times["quelm read"].append(t)
        t, n = json_read(body)
        assert n == records
        times["json read"].append(t)
        t, n, size = quelm.timed("export")
        assert n == records
        times["quelm export"].append(t)
        sizes.add(("quelm", size))
        t, size = json_export(dicts, os.path.join(workdir, "json_out.jsonl"))
        times["json export"].append(t)
        sizes.add(("json", size))
    quelm.close()
    return times, quelm.body_bytes, sorted(sizes)


def main():
    program = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    quelm_core = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    json_core = int(sys.argv[6]) if len(sys.argv) > 6 else 3
    os.sched_setaffinity(0, {json_core})
    print("python %s, %d records, load %s" % (sys.version.split()[0], records, open("/proc/loadavg").read().strip()))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as workdir:
        for run in range(1, runs + 1):
            times, body_bytes, sizes = one_run(program, workdir, records, rounds, quelm_core)
            for what in ("read", "export"):
                q, j = times["quelm " + what], times["json " + what]
                ratios = [b / a for a, b in zip(q, j)]
                print("run %d %-6s quelm ms %s | json ms %s | ratio %s" % (
                    run, what, spread([1000 * t for t in q]), spread([1000 * t for t in j]), spread(ratios)))
            print("run %d body %d bytes, export files %s, load %s" % (
                run, body_bytes, sizes, open("/proc/loadavg").read().strip()))


if __name__ == "__main__":
    main()
