"""Graph BFS and PageRank: QuelmDB's traversals (bench/graph_bench, a C++ program) against
igraph (python-igraph from PyPI) on the same random directed graph.

The C++ program makes the graph (fixed seed), writes its edge list and holds it in a map-backed
node source; this script loads the same edge list into an igraph Graph. Neither load is timed.
Then the two sides alternate measurement by measurement, each pinned to its own core:
  BFS       quelm bfs_traverse from vertex 0, Forward | igraph Graph.bfs(0, mode="out")
  PageRank  quelm page_rank over every vertex, 50 updates, damping 0.85, tolerance 0
            | igraph Graph.pagerank(damping=0.85, directed=True) (its default solver)
A ratio is igraph's time over quelm's for the same round: above 1, quelm is faster.

Each round also times quelm's `read`: one get_many of every vertex, the copies of the nodes
that the source hands out and nothing else; the floor under a traversal that reads them all.

Checks, after the rounds: both BFS reach the same vertices and quelm's order never goes back a
level of igraph's; the L1 distance between the two PageRank vectors.

Usage (after scripts/setup_bench and a Release build of graph_bench):
    python bench/graph_bench_igraph.py build/release/bench/graph_bench [rounds=7] [runs=3] \
        [quelm core=2] [igraph core=3] [mirrors=0]
"""
import array
import os
import statistics
import subprocess
import sys
import tempfile
import time

import igraph


def load_edges(path):
    data = array.array("I")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    nodes, count = data[0], data[1]
    flat = data[2:]
    assert len(flat) == 2 * count
    return nodes, list(zip(flat[0::2], flat[1::2]))


class Quelm:
    """The C++ side, answering one command per line."""

    def __init__(self, program, edge_path, core, mirrors):
        self.proc = subprocess.Popen(
            ["taskset", "-c", str(core), program, edge_path, "100000", "1000000", str(mirrors)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready[0] == "ready", ready

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def timed(self, command):
        reply = self.ask(command)
        assert reply[0] == command, reply
        return float(reply[1]), int(reply[2])

    def dump(self, path):
        assert self.ask("dump " + path) == ["dumped"]
        data = open(path, "rb").read()
        sizes = array.array("Q", data[:16])
        order = array.array("I", data[16:16 + 4 * sizes[0]])
        scores = array.array("d", data[16 + 4 * sizes[0]:])
        assert len(scores) == sizes[1]
        return order, scores

    def close(self):
        self.ask("quit")
        self.proc.wait()


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


def one_run(program, edge_path, rounds, quelm_core, mirrors):
    quelm = Quelm(program, edge_path, quelm_core, mirrors)
    nodes, edges = load_edges(edge_path)
    g = igraph.Graph(n=nodes, edges=edges, directed=True)
    times = {"quelm bfs": [], "igraph bfs": [], "quelm pagerank": [], "igraph pagerank": [], "quelm read": []}
    for _ in range(rounds):
        t, _ = quelm.timed("read")
        times["quelm read"].append(t)
        t, reached = quelm.timed("bfs")
        times["quelm bfs"].append(t)
        t, (vids, layers, _) = timed(lambda: g.bfs(0, mode="out"))
        times["igraph bfs"].append(t)
        assert reached == len(vids), (reached, len(vids))
        t, _ = quelm.timed("pagerank")
        times["quelm pagerank"].append(t)
        t, ranks = timed(lambda: g.pagerank(damping=0.85, directed=True))
        times["igraph pagerank"].append(t)

    with tempfile.TemporaryDirectory() as tmp:
        order, scores = quelm.dump(os.path.join(tmp, "dump.bin"))
    quelm.close()
    level = {}
    for depth in range(len(layers) - 1):
        for v in vids[layers[depth]:layers[depth + 1]]:
            level[v] = depth
    assert set(order) == set(level), "BFS reached different vertices"
    depths = [level[v] for v in order]
    assert depths == sorted(depths), "BFS order leaves igraph's levels"
    l1 = sum(abs(s - r) for s, r in zip(scores, ranks))
    return times, l1, len(layers) - 1


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    quelm_core = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    igraph_core = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    mirrors = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    os.sched_setaffinity(0, {igraph_core})
    print("igraph %s, python %s, mirrors %d, load %s" % (
        igraph.__version__, sys.version.split()[0], mirrors, open("/proc/loadavg").read().strip()))
    with tempfile.TemporaryDirectory() as tmp:
        edge_path = os.path.join(tmp, "edges.bin")
        for run in range(1, runs + 1):
            times, l1, levels = one_run(program, edge_path, rounds, quelm_core, mirrors)
            for what in ("bfs", "pagerank"):
                q, i = times["quelm " + what], times["igraph " + what]
                ratios = [b / a for a, b in zip(q, i)]
                print("run %d %-8s quelm ms %s | igraph ms %s | ratio %s" % (
                    run, what, spread([1000 * t for t in q]), spread([1000 * t for t in i]), spread(ratios)))
            print("run %d read     quelm ms %s (one get_many of every vertex)" % (
                run, spread([1000 * t for t in times["quelm read"]])))
            print("run %d BFS levels %d, PageRank L1 distance %.3e, load %s" % (
                run, levels, l1, open("/proc/loadavg").read().strip()))


if __name__ == "__main__":
    main()
