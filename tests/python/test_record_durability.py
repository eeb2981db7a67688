"""Record writes on a persistent database: a writer killed at a random moment loses no
acknowledged write, and threads writing while another closes the client leave exactly the
acknowledged writes behind."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import quelmdb_py as q

NS = "crash"


# --- the crash test --------------------------------------------------------------------------

# What the child writes for record number i; the parent checks the same.
def expected(i):
    return f"payload-{i}-" + "x" * (i % 7), {"i": i, "tag": "crash"}, [float(i), i + 0.5, -float(i)]


# The child: two single puts, then a batch of 100, and again, every seventh call a close and
# a reopen instead (so that kills land inside both, and in the replay of what a close left in
# the store's journal), announcing each call's keys before it ("B") and after it returns ("A").
CHILD = textwrap.dedent(
    """
    import sys
    import quelmdb_py as q
    sys.path.insert(0, sys.argv[2])
    from test_record_durability import expected, NS

    db = q.connect(sys.argv[1])
    out = sys.stdout
    i = 0
    call = 0
    while True:
        if call % 7 == 6:
            out.write("B\\n"); out.flush()
            db.close()
            db = q.connect(sys.argv[1])
            out.write("A\\n"); out.flush()
            call += 1
            continue
        if call % 3 == 2:
            keys = list(range(i, i + 100))
            records = []
            for k in keys:
                payload, metadata, vector = expected(k)
                records.append({"namespace": NS, "key": f"k{k}", "payload": payload, "metadata": metadata,
                                "vector": vector})
            out.write("B " + " ".join(map(str, keys)) + "\\n"); out.flush()
            db.put_batch(records)
        else:
            keys = [i]
            payload, metadata, vector = expected(i)
            out.write(f"B {i}\\n"); out.flush()
            db.put(NS, f"k{i}", payload, metadata=metadata, vector=vector)
        out.write("A\\n"); out.flush()
        i += len(keys)
        call += 1
    """
)


def snapshot(path):
    """Every stored record of the namespace, by number: (payload, metadata, vector)."""
    with q.connect(path) as db:
        found, cursor = {}, None
        while True:
            page = db.memory.list(NS, limit=97, cursor=cursor)
            for rec in page:
                found[int(rec.key[1:])] = (rec.payload, rec.metadata, [float(x) for x in rec.vector])
            cursor = page.next_cursor
            if cursor is None:
                break
        assert db.count(NS) == len(found)
        return found


def crash_once(tmp_path, seed, run):
    rng = random.Random(seed)
    path = str(tmp_path / f"db{run}")
    acks_before_kill = rng.randint(0, 40)
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, os.path.dirname(__file__)],
                             stdout=subprocess.PIPE, text=True)
    acked, in_flight, acks = set(), set(), 0
    try:
        while acks < acks_before_kill:
            line = child.stdout.readline()
            assert line, "the child ended early"
            if line.startswith("B"):
                in_flight = {int(k) for k in line.split()[1:]}
            else:
                acked |= in_flight
                in_flight = set()
                acks += 1
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        # A call announced before the kill is in flight too.
        for line in child.stdout.read().splitlines():
            if line.startswith("B"):
                in_flight = {int(k) for k in line.split()[1:]}
            elif line == "A":
                acked |= in_flight
                in_flight = set()
        child.stdout.close()
    first = snapshot(path)
    missing = sorted(acked - first.keys())
    assert not missing, f"seed {seed}: acknowledged keys lost: {missing[:10]}"
    strays = sorted(first.keys() - acked - in_flight)
    assert not strays, f"seed {seed}: records from no call: {strays[:10]}"
    for i, stored in first.items():
        payload, metadata, vector = expected(i)
        assert stored == (payload, metadata, vector), f"seed {seed}: key {i}"
    assert snapshot(path) == first, f"seed {seed}: the second reopen differs"


def test_killed_writer_keeps_acknowledged_records(tmp_path):
    runs = int(os.environ.get("QUELMDB_CRASH_RUNS", "4"))
    base = int(os.environ.get("QUELMDB_CRASH_SEED", "6217"))
    for run in range(runs):
        crash_once(tmp_path, base + run, run)


# --- the race test ---------------------------------------------------------------------------

WRITERS = 3
KEYS_PER_WRITER = 8


def test_calls_racing_close(tmp_path):
    path = str(tmp_path / "db")
    db = q.connect(path)
    memory = db.memory
    # model[(w, k)]: the payload of the last acknowledged write, None after a delete.
    models = [dict() for _ in range(WRITERS)]
    failures = []
    progress = threading.Semaphore(0)
    all_keys = [f"w{w}-{k}" for w in range(WRITERS) for k in range(KEYS_PER_WRITER)]

    def closing(e):
        return type(e) is RuntimeError and str(e) == "database is closing"

    def writer(w):
        rng = random.Random(w)
        model = models[w]
        n = 0
        try:
            while True:
                key = f"w{w}-{rng.randrange(KEYS_PER_WRITER)}"
                n += 1
                if rng.random() < 0.25:
                    existed = memory.delete(NS, key)
                    assert existed == (model.get(key) is not None), key
                    model[key] = None
                else:
                    payload = f"{key}#{n}"
                    rec = db.put(NS, key, payload, metadata={"w": w, "n": n}, vector=[float(w), float(n)])
                    assert rec.payload == payload
                    model[key] = payload
                progress.release()
        except Exception as e:  # noqa: BLE001 - every other exception is a failure
            if not closing(e):
                failures.append(e)

    def consistent(rec):
        assert rec.payload.startswith(rec.key + "#"), rec.payload
        assert rec.metadata["n"] == int(rec.payload.split("#")[1])

    def reader(r):
        rng = random.Random(100 + r)
        try:
            while True:
                key = rng.choice(all_keys)
                rec = memory.get(NS, key)
                if rec is not None:
                    assert rec.key == key
                    consistent(rec)
                if rng.random() < 0.2:
                    for rec in memory.list(NS, limit=10, cursor=rng.randrange(20)):
                        consistent(rec)
                    assert db.count(NS) <= len(all_keys)
                    assert db.count(NS, {"w": {"$lt": WRITERS}}) <= len(all_keys)
        except Exception as e:  # noqa: BLE001
            if not closing(e):
                failures.append(e)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    threads += [threading.Thread(target=reader, args=(r,)) for r in range(2)]
    for t in threads:
        t.start()
    for _ in range(300):  # close once the writers have acknowledged this many calls
        # The time limit only keeps a failed writer from hanging the suite.
        if not progress.acquire(timeout=120) or failures:
            break
    db.close()
    for t in threads:
        t.join()
    assert not failures, failures

    with q.connect(path) as again:
        live = {key: payload for model in models for key, payload in model.items() if payload is not None}
        stored = {rec.key: rec.payload for rec in again.memory.list(NS, limit=1000)}
        assert stored == live
        assert again.count(NS) == len(live)
