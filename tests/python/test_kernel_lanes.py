"""A folder written while the distance kernels ran one lane family opens and answers under the
other, both ways: every record read whole, found first by its own vector through the index's
graph and by namespace search, and the saved index file taken as it is (nothing replayed or
rebuilt at the open).

The kernels run 16 lanes on a processor with AVX-512F and 8 on one without; the two add a dot
product's terms in different orders, so scores may differ in their last bits from one machine to
the other, and a folder moves between such machines. The family is chosen once per process, so
each session runs in a child with QUELMDB_KERNEL_LANES set: 16 lanes, then 8, then 16 again, each
opening what the one before wrote.
"""
import json
import os
import random
import struct
import subprocess
import sys
import textwrap

NS = "lanes"
DIM = 37  # neither family's whole blocks: both reductions and the one-by-one tail take part
QUERIES = 40
SESSIONS = [(16, 300), (8, 100), (16, 0)]  # (lanes, records the session adds)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def vector_of(n):
    rng = random.Random(n)
    return [f32(rng.gauss(0, 1)) for _ in range(DIM)]


def answers(db):
    """The top hit of fixed queries through the index: (node id, score)."""
    return [list(db.search_vector(vector_of(100_000 + m), top_k=1)[0]) for m in range(QUERIES)]


def session(path, first, count):
    """Checks the records 0..first-1, adds first..first+count-1, closes; reports what the open
    did and the index's answers at the open and at the close."""
    import quelmdb_py as q
    db = q.connect(path)
    metrics = db.operational_metrics()
    faults = []
    for n in range(first):
        rec = db.memory.get(NS, f"k{n}")
        if rec is None or rec.payload != f"record {n}" or [float(x) for x in rec.vector] != vector_of(n):
            faults.append(f"k{n} reads {rec and (rec.payload, rec.metadata)}")
            continue
        by_graph = db.search_vector(vector_of(n), top_k=1)
        if not by_graph or by_graph[0][0] != rec.node_id:
            faults.append(f"k{n}: the index's nearest to its own vector is {by_graph}")
        by_namespace = db.search(NS, vector_of(n), top_k=1)
        if not by_namespace or by_namespace[0].key != f"k{n}":
            faults.append(f"k{n}: namespace search gives {[h.key for h in by_namespace]}")
    at_open = answers(db) if first else []
    for n in range(first, first + count):
        db.put(NS, f"k{n}", f"record {n}", metadata={"n": n}, vector=vector_of(n))
    at_close = answers(db)
    routed = db.operational_metrics()["index_routing_hnsw"]
    db.close()
    return {"replayed": metrics["wal_records_replayed"], "rebuilt": metrics["ann_rebuild_scanned_nodes"],
            "routed_by_graph": routed, "faults": faults[:5], "fault_count": len(faults),
            "at_open": at_open, "at_close": at_close}


CHILD = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import test_kernel_lanes as t
    print(json.dumps(t.session(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
    """
)


def run_session(path, lanes, first, count):
    # Below this many nodes the index scans instead of walking its graph.
    env = dict(os.environ, QUELMDB_KERNEL_LANES=str(lanes), QUELMDB_FLAT_THRESHOLD="16")
    done = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__), path, str(first), str(count)],
                          capture_output=True, text=True, timeout=600, env=env)
    assert done.returncode == 0, f"the {lanes}-lane session ended with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


def test_a_folder_opens_and_answers_under_the_other_lane_family(tmp_path):
    path = str(tmp_path / "db")
    first, before, bits_differ = 0, None, False
    for lanes, count in SESSIONS:
        got = run_session(path, lanes, first, count)
        assert got["fault_count"] == 0, f"{lanes} lanes, records of the other family: {got['faults']}"
        if first:
            # The clean close's saved files were taken as they are.
            assert (got["replayed"], got["rebuilt"]) == (0, 0), f"{lanes} lanes: {got}"
            assert got["routed_by_graph"] > 0
            # The same index under the other family: the same nearest records, scores equal but
            # for rounding.
            for (id_then, score_then), (id_now, score_now) in zip(before, got["at_open"]):
                assert id_now == id_then
                assert abs(score_now - score_then) <= 1e-5
                bits_differ |= score_now != score_then
        first += count
        before = got["at_close"]
    # Some score's last bits moved: the sessions did run different families.
    assert bits_differ
