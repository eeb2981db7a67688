"""Vector arguments from NumPy: extract_vector (through the _convert test hook) against
NumPy's own arr.copy() of the same arrays, in one process.

Each side reads every array once per measurement: extract_vector copies the float32 buffer
into the owned vector the engine call needs (checking finiteness on the way) and the hook
wraps it in a Vector; arr.copy() is one copy into a new array, the limit. The sides alternate
every 1,000 arrays, and each round (all arrays) gives one ratio. A third line times
memoryview(arr) alone: NumPy's export of the buffer, which every reader of the array
through the buffer protocol pays before it copies anything.

Usage (a Release build of the module installed in the interpreter that runs it):
    taskset -c 3 python bench/python_vector_bench.py [count=100000] [dim=384] [rounds=7]
"""
import statistics
import sys
import time

import numpy as np

import quelmdb_py as q


CHUNK = 1000  # arrays per measurement: the sides alternate chunk by chunk


def timed(fn, items):
    start = time.perf_counter_ns()
    fn(items)
    return time.perf_counter_ns() - start


def extract_all(arrays, convert=q._convert):
    for a in arrays:
        convert("vector", a)


def copy_all(arrays):
    for a in arrays:
        a.copy()


def export_all(arrays):
    for a in arrays:
        memoryview(a)


def one_round(arrays, extract_first):
    """ns per array of each side over all arrays, the sides alternating chunk by chunk."""
    extract = copy = export = 0
    for i in range(0, len(arrays), CHUNK):
        chunk = arrays[i:i + CHUNK]
        if extract_first:
            extract += timed(extract_all, chunk)
            copy += timed(copy_all, chunk)
        else:
            copy += timed(copy_all, chunk)
            extract += timed(extract_all, chunk)
        export += timed(export_all, chunk)
        extract_first = not extract_first
    n = len(arrays)
    return extract / n, copy / n, export / n


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    rng = np.random.default_rng(7)
    arrays = [rng.standard_normal(dim).astype(np.float32) for _ in range(count)]
    # Same values out as in: the measured path is the one being checked.
    assert list(q._convert("vector", arrays[0])) == arrays[0].tolist()

    extract_ns, copy_ns, export_ns, ratios = [], [], [], []
    for r in range(rounds):
        e, c, x = one_round(arrays, extract_first=r % 2 == 0)
        extract_ns.append(e)
        copy_ns.append(c)
        export_ns.append(x)
        ratios.append(e / c)

    def line(name, values, unit):
        print(f"{name:<28} min {min(values):8.2f}  median {statistics.median(values):8.2f}  "
              f"max {max(values):8.2f} {unit}")

    print(f"{count} float32 arrays of {dim}, {rounds} rounds, numpy {np.__version__}, python {sys.version.split()[0]}")
    line("extract_vector (_convert)", extract_ns, "ns/array")
    line("numpy arr.copy()", copy_ns, "ns/array")
    line("memoryview(arr) alone", export_ns, "ns/array")
    line("ratio extract / copy", ratios, "x")


if __name__ == "__main__":
    main()
