"""Graph BFS and PageRank: QuelmDB's traversals (bench/graph_bench, a C++ program) against
igraph (python-igraph from PyPI) on the same random directed graph.

The C++ program makes the graph (fixed seed), writes its edge list and holds it in the node
source asked for: `map` (a map in memory: the algorithms alone) or `engine` (a database folder
of the persistent backend, written, closed and opened again, and read through the handle's
graph operations as users' calls read it). This script loads the same edge list into an igraph
Graph. Neither load is timed; both are made afresh in every run.

The two sides alternate measurement by measurement, pinned to the same cores (the C++ program
through taskset, this process through its affinity); thread counts follow those cores (QuelmDB's
worker pool takes as many threads as the process may use cores; igraph's OpenMP runtime is given
as many through OMP_NUM_THREADS, and loaded only once this process is pinned). Measured:
  bfs           quelm BFS from vertex 0, Forward, no depth limit | igraph Graph.bfs(0, mode="out")
  bfs_after_write  quelm's BFS as the first graph call after a write (one node written again
                as it was, not timed): through the engine it brings the adjacency snapshot
                forward over that node (or, where the engine cannot, builds it anew), and the
                later calls of the round reuse it; compared with the round's igraph BFS and with
                quelm's warm BFS. One untimed BFS before the first round builds the snapshot
                the first call after the open would build.
  pagerank      quelm 50 updates, damping 0.85, tolerance 0
  pagerank_tol  quelm to convergence: updates until the L1 change is below 1e-10
  prpack        igraph Graph.pagerank(damping=0.85) (its default solver, PRPACK, which stops at
                a residual of 1e-10)
  arpack        the same with implementation="arpack"
  read          quelm's get_many of every vertex through the source with the graph calls' read
                options (no peer); read_full the same with the default options (through the
                engine: vectors copied, co-access recorded)
igraph has no plain power iteration, so both of its solvers are reported; the ratios compare
quelm's run to convergence with each, and its 50 updates with PRPACK. A ratio is igraph's time
over quelm's in the same round: above 1, quelm is faster. The load (/proc/loadavg, one minute)
is read before and after every measurement and printed beside each round. After the rounds
the engine's snapshot reports its bytes (per record: per edge, or per two with mirrors).

Checks, after the rounds: both BFS reach the same vertices and quelm's order never goes back a
level of igraph's; the L1 distance between quelm's converged scores and PRPACK's.

Usage (a Release build of graph_bench; igraph from /work/venv-peers or any venv that has it):
    python bench/graph_bench_igraph.py build/rel/bench/graph_bench --cores 6,7 --source engine \
        [--nodes 100000 --edges 1000000] [--rounds 7] [--runs 3] [--mirrors 0]
"""
import argparse
import array
import os
import statistics
import subprocess
import sys
import tempfile
import time

igraph = None  # imported in main, once the process is pinned: its OpenMP runtime sizes itself then


def load_one_minute():
    return float(open("/proc/loadavg").read().split()[0])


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

    def __init__(self, args, edge_path):
        self.proc = subprocess.Popen(
            ["taskset", "-c", args.cores, args.program, edge_path, str(args.nodes), str(args.edges),
             str(args.mirrors), args.source, str(args.dim)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready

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


def spread(values):
    return "%.1f / %.1f / %.1f" % (min(values), statistics.median(values), max(values))


class Round:
    """One round's measurements: seconds and the load before and after each."""

    def __init__(self):
        self.seconds = {}
        self.loads = []

    def measure(self, name, fn):
        before = load_one_minute()
        seconds, result = fn()
        self.loads += [before, load_one_minute()]
        self.seconds[name] = seconds
        return result


def timed_call(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def one_run(args, edge_path, run):
    quelm = Quelm(args, edge_path)
    nodes, edges = load_edges(edge_path)
    g = igraph.Graph(n=nodes, edges=edges, directed=True)
    quelm.timed("bfs")  # not timed: the first call after the open builds the snapshot
    rounds = []
    for r in range(args.rounds):
        rd = Round()
        rd.measure("quelm read", lambda: quelm.timed("read"))
        rd.measure("quelm read_full", lambda: quelm.timed("read_full"))
        rd.measure("quelm bfs_after_write", lambda: quelm.timed("bfs_after_write"))
        reached = rd.measure("quelm bfs", lambda: quelm.timed("bfs"))
        vids, layers, _ = rd.measure("igraph bfs", lambda: timed_call(lambda: g.bfs(0, mode="out")))
        assert reached == len(vids), (reached, len(vids))
        rd.measure("quelm pagerank", lambda: quelm.timed("pagerank"))
        ranks = rd.measure("igraph prpack", lambda: timed_call(lambda: g.pagerank(damping=0.85, directed=True)))
        rd.measure("quelm pagerank_tol", lambda: quelm.timed("pagerank_tol"))
        rd.measure("igraph arpack", lambda: timed_call(
            lambda: g.pagerank(damping=0.85, directed=True, implementation="arpack")))
        s = rd.seconds
        print("run %d round %d ms: bfs %.1f | %.1f, pagerank %.1f, to convergence %.1f | prpack %.1f, "
              "arpack %.1f, read %.1f, read_full %.1f, bfs after a write %.1f; load %.1f-%.1f" % (
                  run, r + 1, 1e3 * s["quelm bfs"], 1e3 * s["igraph bfs"], 1e3 * s["quelm pagerank"],
                  1e3 * s["quelm pagerank_tol"], 1e3 * s["igraph prpack"], 1e3 * s["igraph arpack"],
                  1e3 * s["quelm read"], 1e3 * s["quelm read_full"], 1e3 * s["quelm bfs_after_write"],
                  min(rd.loads), max(rd.loads)), flush=True)
        rounds.append(rd)

    snapshot = quelm.ask("snapshot")  # a program from before the command answers "unknown command"
    snapshot_bytes = int(snapshot[1]) if snapshot[0] == "snapshot" else None
    with tempfile.TemporaryDirectory() as tmp:
        order, scores = quelm.dump(os.path.join(tmp, "dump.bin"))  # the last run to convergence
    quelm.close()
    level = {}
    for depth in range(len(layers) - 1):
        for v in vids[layers[depth]:layers[depth + 1]]:
            level[v] = depth
    assert set(order) == set(level), "BFS reached different vertices"
    depths = [level[v] for v in order]
    assert depths == sorted(depths), "BFS order leaves igraph's levels"
    l1 = sum(abs(s - r) for s, r in zip(scores, ranks))
    return rounds, l1, len(layers) - 1, snapshot_bytes


def summary(run, rounds, l1, levels, snapshot_bytes, records):
    def ms(name):
        return [1e3 * rd.seconds[name] for rd in rounds]

    def ratio(ours, theirs):
        return [rd.seconds[theirs] / rd.seconds[ours] for rd in rounds]

    def ratios(values):
        return "%.2f / %.2f / %.2f" % (min(values), statistics.median(values), max(values))

    loads = [x for rd in rounds for x in rd.loads]
    print("run %d quelm bfs ms %s | igraph bfs ms %s | ratio %s" % (
        run, spread(ms("quelm bfs")), spread(ms("igraph bfs")), ratios(ratio("quelm bfs", "igraph bfs"))))
    print("run %d quelm pagerank (50) ms %s | to convergence ms %s" % (
        run, spread(ms("quelm pagerank")), spread(ms("quelm pagerank_tol"))))
    print("run %d igraph prpack ms %s | arpack ms %s" % (
        run, spread(ms("igraph prpack")), spread(ms("igraph arpack"))))
    print("run %d ratios: converged vs prpack %s, converged vs arpack %s, 50 updates vs prpack %s" % (
        run, ratios(ratio("quelm pagerank_tol", "igraph prpack")),
        ratios(ratio("quelm pagerank_tol", "igraph arpack")), ratios(ratio("quelm pagerank", "igraph prpack"))))
    print("run %d read ms %s, read_full ms %s, bfs after a write ms %s; BFS levels %d; L1(converged, prpack) "
          "%.3e; load %.1f-%.1f" % (
              run, spread(ms("quelm read")), spread(ms("quelm read_full")), spread(ms("quelm bfs_after_write")),
              levels, l1, min(loads), max(loads)), flush=True)
    memory = "snapshot %.1f MB, %.1f bytes per record" % (snapshot_bytes / 1e6, snapshot_bytes / records) \
        if snapshot_bytes is not None else "snapshot not reported"
    print("run %d bfs after a write vs warm bfs %s; igraph bfs vs bfs after a write %s; %s" % (
        run, ratios(ratio("quelm bfs", "quelm bfs_after_write")), ratios(ratio("quelm bfs_after_write", "igraph bfs")),
        memory), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("--cores", default="2,3", help="the cores both sides run on (taskset list)")
    parser.add_argument("--source", default="engine", choices=["map", "engine"])
    parser.add_argument("--nodes", type=int, default=100000)
    parser.add_argument("--edges", type=int, default=1000000)
    parser.add_argument("--mirrors", type=int, default=0)
    parser.add_argument("--dim", type=int, default=0, help="a random vector of this many floats on every node")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--omp-threads", type=int, default=0, help="igraph's OpenMP threads (0: one per core)")
    args = parser.parse_args()
    cores = set()
    for part in args.cores.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    # igraph's solvers may run OpenMP threads; their count must follow the given cores, and the
    # runtime reads it (and the affinity) when the module is loaded. Too many threads on too few
    # cores spin at their barriers: PRPACK then takes seconds instead of a fraction of one.
    os.sched_setaffinity(0, cores)
    os.environ["OMP_NUM_THREADS"] = str(args.omp_threads or len(cores))
    global igraph
    import igraph as module
    igraph = module
    print("igraph %s, python %s, source %s, %d nodes, %d edges, mirrors %d, dim %d, cores %s, OpenMP threads %s, "
          "load %s" % (
        igraph.__version__, sys.version.split()[0], args.source, args.nodes, args.edges, args.mirrors, args.dim,
        args.cores, os.environ["OMP_NUM_THREADS"], open("/proc/loadavg").read().strip()), flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        edge_path = os.path.join(tmp, "edges.bin")
        for run in range(1, args.runs + 1):
            rounds, l1, levels, snapshot_bytes = one_run(args, edge_path, run)
            summary(run, rounds, l1, levels, snapshot_bytes, args.edges * (2 if args.mirrors else 1))


if __name__ == "__main__":
    main()
