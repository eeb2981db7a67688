"""The graph methods of quelmdb_py against python-igraph on the same random directed graph.

Builds 10,000 nodes and 100,000 edges (fixed seed) with `insert_node` and `add_edge` in a new
database kept in memory (the edge rate is reported), then alternates, round by round:
  BFS       Client.graph_bfs([0])                     | igraph Graph.bfs(0, mode="out")
  PageRank  Client.graph_page_rank(every node, 50, 0.85, 0.0)
                                                      | igraph Graph.pagerank(damping=0.85)
  PageRank to convergence: Client.graph_page_rank(every node, 10000, 0.85, 1e-10), the
            stopping rule of igraph's default solver (PRPACK stops at a residual of 1e-10)
                                                      | the same igraph call
  degree    Client.graph_degree_centrality(every node) | igraph Graph.degree(mode="in") and
            Graph.degree(mode="out")
  topo      Client.graph_topological_sort(every DAG node) | igraph Graph.topological_sorting() on
            the DAG of the graph's edges u -> v with u < v (built beside it under ids of its own)
  isdag     Client.graph_is_dag(every DAG node)      | igraph Graph.is_dag() on that DAG
  bfs_filtered  Client.graph_bfs_filtered([0], time_range=(0, 2**62)) (every edge passes)
                                                      | igraph: the subgraph of the edges whose
            time passes (subgraph_edges), then its bfs(0): how a filter is applied there
  BFS after a write: Client.add_edge between two of 100 nodes set apart (not timed: nothing
            of the graph reaches them, so the results stay igraph's), then the same
            Client.graph_bfs([0]): the loop of one write and one walk an application runs
                                                      | the igraph BFS of the round
The igraph side runs in a worker process of the interpreter it is installed for (a virtual
environment of its own) that holds only its own graph, fed the same edge list; both sides are
pinned to the same cores and alternate call by call, each timed by its own clock, with the load
(/proc/loadavg, one minute) read before and after every call. igraph's OpenMP threads are set
with --omp-threads (default one: on shared cores its threads spin at their barriers and PRPACK
takes many times longer). A ratio is igraph's time over QuelmDB's for the same round: above 1,
QuelmDB is faster. Each run builds both graphs afresh.

The persistent database syncs its log at every node write, two per add_edge, so the whole
graph would take many minutes to build there: its add_edge rate is measured on the first 2,000
edges alone.

Also timed on the QuelmDB side each round: graph_bfs([0], max_depth=0), the per-call cost of
the Python frame with almost no engine work, and the build of a list of 10,000 Python ints,
the least a result conversion of that size costs.

Checks after the rounds: both BFS reach the same vertices and QuelmDB's order never goes back
a level of igraph's; the L1 distance between the two PageRank vectors.

Usage (the module installed in the interpreter that runs this; igraph in another):
    python bench/python_graph_bench.py /work/venv-peers/bin/python [rounds=7] [runs=3] \
        [cores=2,3] [omp threads=1] [nodes=10000]
The graph has ten edges per node.
"""
import array
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

NODES = int(sys.argv[6]) if len(sys.argv) > 6 and sys.argv[1] != "--igraph-worker" else 10_000
EDGES = 10 * NODES
APART = 100  # nodes no edge of the graph names, for the writes between walks
DAG = 1 << 40  # the first vertex of the DAG copy
SEED = 20261213


def dag_edges(edges):
    """The graph's edges that go from a lower to a higher vertex: a DAG over the same vertices."""
    return [(u, v) for u, v in edges if u < v]


def make_edges():
    rng = random.Random(SEED)
    return [(rng.randrange(NODES), rng.randrange(NODES)) for _ in range(EDGES)]


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cores.update(range(int(low), int(high or low) + 1))
    return cores


def cores_text(cores):
    return ",".join(str(c) for c in sorted(cores))


def load_one_minute():
    return float(open("/proc/loadavg").read().split()[0])


def spread(values):
    return "%.3f / %.3f / %.3f" % (min(values), statistics.median(values), max(values))


# --- the igraph worker -------------------------------------------------------------------------


def igraph_worker(edge_path, cores, omp_threads, nodes):
    # Pinned, with its thread count set, before the module (and its OpenMP runtime) loads.
    os.sched_setaffinity(0, cores)
    os.environ["OMP_NUM_THREADS"] = str(omp_threads)
    import igraph

    data = array.array("I")
    with open(edge_path, "rb") as f:
        data.frombytes(f.read())
    pairs = list(zip(data[0::2], data[1::2]))
    g = igraph.Graph(n=nodes, edges=pairs, directed=True)
    g.es["t"] = [0] * len(pairs)
    dag = igraph.Graph(n=nodes, edges=dag_edges(pairs), directed=True)
    print("ready", igraph.__version__, flush=True)
    for line in sys.stdin:
        command = line.split()
        if command[0] == "bfs":
            start = time.perf_counter()
            vids, layers, _ = g.bfs(0, mode="out")
            elapsed = time.perf_counter() - start
            levels = {}
            for depth in range(len(layers) - 1):
                for v in vids[layers[depth]:layers[depth + 1]]:
                    levels[v] = depth
            print("bfs", elapsed, " ".join("%d:%d" % kv for kv in levels.items()), flush=True)
        elif command[0] == "degree":
            start = time.perf_counter()
            degrees = list(zip(g.degree(mode="in"), g.degree(mode="out")))
            elapsed = time.perf_counter() - start
            print("degree", elapsed, " ".join("%d,%d" % d for d in degrees), flush=True)
        elif command[0] == "topo":
            start = time.perf_counter()
            order = dag.topological_sorting(mode="out")
            elapsed = time.perf_counter() - start
            print("topo", elapsed, len(order), flush=True)
        elif command[0] == "isdag":
            start = time.perf_counter()
            acyclic = dag.is_dag()
            elapsed = time.perf_counter() - start
            print("isdag", elapsed, int(acyclic), flush=True)
        elif command[0] == "bfs_filtered":
            # igraph filters edges by building the subgraph of those that pass, then walks it.
            start = time.perf_counter()
            kept = g.subgraph_edges(g.es.select(t_le=2**62), delete_vertices=False)
            vids, _, _ = kept.bfs(0, mode="out")
            elapsed = time.perf_counter() - start
            print("bfs_filtered", elapsed, len(vids), flush=True)
        elif command[0] == "pagerank":
            start = time.perf_counter()
            ranks = g.pagerank(damping=0.85, directed=True)
            elapsed = time.perf_counter() - start
            print("pagerank", elapsed, " ".join(repr(r) for r in ranks), flush=True)
        else:
            return


class Igraph:
    def __init__(self, python, edge_path, cores, omp_threads):
        self.proc = subprocess.Popen([python, __file__, "--igraph-worker", edge_path, cores_text(cores),
                                      str(omp_threads), str(NODES)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        assert ready[0] == "ready", ready
        self.version = ready[1]

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().split()
        assert reply[0] == command, reply[:2]
        return float(reply[1]), reply[2:]

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


# --- the QuelmDB side ----------------------------------------------------------------------------


def build(db, edges, nodes):
    for n in nodes:
        db.insert_node(n, "n", [])
    start = time.perf_counter()
    for source, target in edges:
        db.add_edge(source, target, "e")
    return len(edges) / (time.perf_counter() - start)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def one_run(python, edges, edge_path, rounds, cores, omp_threads):
    import quelmdb_py

    os.sched_setaffinity(0, cores)
    with tempfile.TemporaryDirectory() as tmp:
        with quelmdb_py.connect(os.path.join(tmp, "persistent")) as db:
            sample = edges[:2000]
            persistent_rate = build(db, sample, sorted({x for e in sample for x in e}))
        db = quelmdb_py.connect(os.path.join(tmp, "db"), backend="memory")
        rate = build(db, edges, range(NODES + APART))
        # The DAG for the topological sort and the cycle test, on vertices of its own.
        build(db, [(DAG + u, DAG + v) for u, v in dag_edges(edges)], range(DAG, DAG + NODES))
        dag_roots = list(range(DAG, DAG + NODES))
        peer = Igraph(python, edge_path, cores, omp_threads)
        everyone = list(range(NODES))
        times = {k: [] for k in ("quelm bfs", "igraph bfs", "quelm pagerank", "igraph pagerank",
                                 "quelm pagerank_tol", "igraph pagerank_tol", "frame", "ints",
                                 "quelm bfs_after_write", "quelm degree", "igraph degree", "quelm topo",
                                 "igraph topo", "quelm isdag", "igraph isdag", "quelm bfs_filtered",
                                 "igraph bfs_filtered")}
        writes = random.Random(SEED + 1)
        loads = []

        def measure(name, fn):
            loads.append(load_one_minute())
            t, result = fn()
            loads.append(load_one_minute())
            times[name].append(t)
            return result

        db.graph_bfs([0])  # not timed: the first call after the build makes the engine's snapshot
        for _ in range(rounds):
            db.add_edge(NODES + writes.randrange(APART), NODES + writes.randrange(APART), "w")
            measure("quelm bfs_after_write", lambda: timed(lambda: db.graph_bfs([0])))
            order = measure("quelm bfs", lambda: timed(lambda: db.graph_bfs([0])))
            levels = measure("igraph bfs", lambda: peer.ask("bfs"))
            ranks = measure("quelm pagerank", lambda: timed(lambda: db.graph_page_rank(everyone, 50, 0.85, 0.0)))
            peer_ranks = measure("igraph pagerank", lambda: peer.ask("pagerank"))
            measure("quelm pagerank_tol",
                    lambda: timed(lambda: db.graph_page_rank(everyone, 10000, 0.85, 1e-10)))
            measure("igraph pagerank_tol", lambda: peer.ask("pagerank"))
            degrees = measure("quelm degree", lambda: timed(lambda: db.graph_degree_centrality(everyone)))
            peer_degrees = measure("igraph degree", lambda: peer.ask("degree"))
            topo = measure("quelm topo", lambda: timed(lambda: db.graph_topological_sort(dag_roots)))
            peer_topo = measure("igraph topo", lambda: peer.ask("topo"))
            acyclic = measure("quelm isdag", lambda: timed(lambda: db.graph_is_dag(dag_roots)))
            peer_acyclic = measure("igraph isdag", lambda: peer.ask("isdag"))
            filtered = measure("quelm bfs_filtered",
                               lambda: timed(lambda: db.graph_bfs_filtered([0], time_range=(0, 2**62))))
            peer_filtered = measure("igraph bfs_filtered", lambda: peer.ask("bfs_filtered"))
            times["frame"].append(timed(lambda: db.graph_bfs([0], 0))[0])
            times["ints"].append(timed(lambda: [n + 0 for n in range(len(order))])[0])
        peer.close()
        db.close()
    level = dict(tuple(map(int, item.split(":"))) for item in levels)
    assert set(order) == set(level), "BFS reached different vertices"
    depths = [level[v] for v in order]
    assert depths == sorted(depths), "BFS order leaves igraph's levels"
    l1 = sum(abs(ranks.get(v, 0.0) - float(r)) for v, r in enumerate(peer_ranks))
    # Degrees of the vertices any edge touches (QuelmDB's subgraph holds no isolated vertex).
    for v, pair in enumerate(peer_degrees):
        want = tuple(map(int, pair.split(",")))
        assert tuple(degrees.get(v, (0, 0))) == want, ("degrees differ", v, degrees.get(v), want)
    position = {v: k for k, v in enumerate(topo)}
    assert all(position[DAG + u] < position[DAG + v] for u, v in dag_edges(edges)), "not a topological order"
    assert acyclic and peer_acyclic == ["1"], "is_dag differs"
    assert set(filtered) == set(order) and len(filtered) == int(peer_filtered[0]), "filtered BFS differs"
    return times, (rate, persistent_rate), l1, len(order), peer.version, (min(loads), max(loads))


def main():
    if sys.argv[1] == "--igraph-worker":
        igraph_worker(sys.argv[2], parse_cores(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    python = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cores = parse_cores(sys.argv[4]) if len(sys.argv) > 4 else {2, 3}
    omp_threads = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    edges = make_edges()
    with tempfile.TemporaryDirectory() as tmp:
        edge_path = os.path.join(tmp, "edges.bin")
        with open(edge_path, "wb") as f:
            f.write(array.array("I", [x for e in edges for x in e]).tobytes())
        print("python %s, %d nodes, %d edges, cores %s, igraph OpenMP threads %d, load %s" % (
            sys.version.split()[0], NODES, EDGES, cores_text(cores), omp_threads,
            open("/proc/loadavg").read().strip()))
        for run in range(1, runs + 1):
            times, rate, l1, reached, version, load = one_run(python, edges, edge_path, rounds, cores, omp_threads)
            print("run %d add_edge %.0f edges/s in memory, %.0f edges/s persistent (igraph %s)" % (
                run, rate[0], rate[1], version))
            for what in ("bfs", "pagerank", "pagerank_tol", "degree", "topo", "isdag", "bfs_filtered"):
                q, i = times["quelm " + what], times["igraph " + what]
                ratios = [b / a for a, b in zip(q, i)]
                print("run %d %-12s quelm ms %s | igraph ms %s | ratio %s" % (
                    run, what, spread([1000 * t for t in q]), spread([1000 * t for t in i]), spread(ratios)))
            after, warm, peer_bfs = times["quelm bfs_after_write"], times["quelm bfs"], times["igraph bfs"]
            print("run %d bfs after a write ms %s | vs warm bfs %s | igraph bfs vs it %s" % (
                run, spread([1000 * t for t in after]), spread([a / w for a, w in zip(after, warm)]),
                spread([i / a for a, i in zip(after, peer_bfs)])))
            print("run %d frame    graph_bfs depth 0 us %s; %d Python ints us %s" % (
                run, spread([1e6 * t for t in times["frame"]]), reached, spread([1e6 * t for t in times["ints"]])))
            print("run %d BFS reached %d, PageRank L1 distance %.3e, load %.1f-%.1f over the calls" % (
                run, reached, l1, load[0], load[1]))


if __name__ == "__main__":
    main()
