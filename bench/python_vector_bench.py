"""Vector arguments from NumPy: extract_vector (through the _convert test hook) against
NumPy's own arr.copy() of the same arrays, in one process.

Each side reads every array once per measurement: extract_vector copies the float32 buffer
into the owned vector the engine call needs (checking finiteness on the way) and the hook
wraps it in a Vector; arr.copy() is one copy into a new array, the limit. The sides alternate
in every round (ABBA), and each round gives one ratio. A third line times a hook call that
converts nothing (None as a value), the part of the cost that is the Python call itself.

Usage (a Release build of the module installed in the interpreter that runs it):
    taskset -c 3 python bench/python_vector_bench.py [count=100000] [dim=384] [rounds=7]
"""
import statistics
import sys
import time

import numpy as np

import quelmdb_py as q


def timed(fn, items):
    start = time.perf_counter_ns()
    fn(items)
    return (time.perf_counter_ns() - start) / len(items)


def extract_all(arrays, convert=q._convert):
    for a in arrays:
        convert("vector", a)


def copy_all(arrays):
    for a in arrays:
        a.copy()


def call_floor(arrays, convert=q._convert):
    for _ in arrays:
        convert("value", None)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    rng = np.random.default_rng(7)
    arrays = [rng.standard_normal(dim).astype(np.float32) for _ in range(count)]
    # Same values out as in: the measured path is the one being checked.
    assert list(q._convert("vector", arrays[0])) == arrays[0].tolist()

    extract_ns, copy_ns, floor_ns, ratios = [], [], [], []
    for r in range(rounds):
        if r % 2 == 0:
            e, c = timed(extract_all, arrays), timed(copy_all, arrays)
        else:
            c, e = timed(copy_all, arrays), timed(extract_all, arrays)
        extract_ns.append(e)
        copy_ns.append(c)
        floor_ns.append(timed(call_floor, arrays))
        ratios.append(e / c)

    def line(name, values, unit):
        print(f"{name:<28} min {min(values):8.2f}  median {statistics.median(values):8.2f}  "
              f"max {max(values):8.2f} {unit}")

    print(f"{count} float32 arrays of {dim}, {rounds} rounds, numpy {np.__version__}, python {sys.version.split()[0]}")
    line("extract_vector (_convert)", extract_ns, "ns/array")
    line("numpy arr.copy()", copy_ns, "ns/array")
    line("hook call, no conversion", floor_ns, "ns/call")
    line("ratio extract / copy", ratios, "x")


if __name__ == "__main__":
    main()
