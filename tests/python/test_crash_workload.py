"""A persistent database under a mixed workload (puts new and replacing, batches, deletes,
searches, flushes), killed with SIGKILL at random points and reopened, holds every acknowledged
write with its exact content and nothing half-applied, and its text and vector indexes find
every record; a damaged file in its folder gives a clear error or correct answers, never a
wrong answer, a hang or a crash.

CI runs a few cycles. A long run, replayable by its seed:
    python -m pytest -q -s tests/python/test_crash_workload.py -k killed --cycles 300
    (QUELMDB_CRASH_SEED=<seed> picks another sequence of workloads and kill points)
Last long run (seed 4711, 2026-12-14, 28 min at load 17-31 on 8 cores): 300 cycles, 8522
acknowledged writes, 0 lost, 0 wrong; 60 writes in flight at a kill, 25 of whose keys the killed
call changed.
"""
import datetime as dt
import json
import os
import pickle
import random
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import quelmdb_py as q

NAMESPACES = ("crash/notes", "crash/facts")
KEYS = tuple(f"m{i}" for i in range(16))
DIM = 8
VOCAB = ("tea", "garden", "river", "lamp", "music", "winter", "coffee", "letter", "train", "violet",
         "paper", "stone", "window", "harbour", "bread", "clock")
EPOCH = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
SEED = int(os.environ.get("QUELMDB_CRASH_SEED", "4711"))
# Under the sanitizers (scripts/test preloads their runtimes) every call is many times slower.
CI_CYCLES = 2 if "libasan" in os.environ.get("LD_PRELOAD", "") else 4
# The longest a damaged database may take to open and answer (a sanitizer build is slow): past
# it, the open is taken to hang.
DAMAGED_TIMEOUT_S = 300


# --- the workload ------------------------------------------------------------------------------


def unique_word(n):
    """A word only the n-th record write has."""
    return f"uq{n}w"


def content(ns, key, n):
    """What the n-th record write stores under (ns, key): payload, metadata, vector."""
    rng = random.Random(n)
    words = rng.choices(VOCAB, k=rng.randint(2, 12))
    words.insert(rng.randint(0, len(words)), unique_word(n))
    metadata = {"n": n, "key": key, "weight": n / 4, "even": n % 2 == 0,
                "tags": [f"t{n % 5}", ns.split("/")[1]], "at": EPOCH + dt.timedelta(milliseconds=n)}
    # Exact in float32 and never zero, so a stored vector compares equal and has a direction.
    vector = [rng.choice((-1, 1)) * rng.randint(1, 256) / 32 for _ in range(DIM)]
    return " ".join(words), metadata, vector


def run_workload(db, rng, n, steps, announce, acknowledge):
    """Runs `steps` calls (forever when None), numbering record writes from n. Each call is
    announced before it starts and acknowledged with its result once it returned."""
    written = {}  # this run's own acknowledged writes: (ns, key) -> n, for the searches
    for _ in iter(int, 1) if steps is None else range(steps):
        ns = rng.choice(NAMESPACES)
        r = rng.random()
        if r < 0.40:
            key = rng.choice(KEYS)
            announce({"op": "put", "recs": [[ns, key, n]]})
            payload, metadata, vector = content(ns, key, n)
            db.put(ns, key, payload, metadata=metadata, vector=vector)
            acknowledge(None)
            written[(ns, key)] = n
            n += 1
        elif r < 0.50:
            recs = [[ns, key, n + i] for i, key in enumerate(rng.sample(KEYS, rng.randint(2, 5)))]
            announce({"op": "put", "recs": recs})
            batch = []
            for ns_, key, m in recs:
                payload, metadata, vector = content(ns_, key, m)
                batch.append({"namespace": ns_, "key": key, "payload": payload, "metadata": metadata,
                              "vector": vector})
            db.put_batch(batch)
            acknowledge(None)
            written.update(((ns_, key), m) for ns_, key, m in recs)
            n += len(recs)
        elif r < 0.70:
            key = rng.choice(KEYS)
            announce({"op": "del", "ns": ns, "key": key})
            acknowledge(db.memory.delete(ns, key))
        elif r < 0.98:
            if not written:
                continue
            (ns, key), m = rng.choice(sorted(written.items()))
            op = rng.choice(("text", "vec"))
            announce({"op": op, "ns": ns, "key": key, "n": m})
            if op == "text":
                hits = db.search(ns, [], text_query=unique_word(m), top_k=3)
            else:
                hits = db.search(ns, content(ns, key, m)[2], top_k=5)
            acknowledge(hit_list(hits))
        else:
            announce({"op": "flush"})
            db.flush()
            acknowledge(None)
    return n


class Model:
    """The acknowledged state of every key: the number of its last write, or None once deleted;
    a key a killed call may have changed also allows that call's outcome until a reopen shows
    which one it is."""

    def __init__(self):
        self.current = {}  # (ns, key) -> n of the stored write; absent keys are missing
        self.maybe = {}  # (ns, key) -> the outcomes of killed calls (n, or None for a delete)
        self.next_n = 0
        self.pending = None
        self.faults = []
        self.figures = {"cycles": 0, "acknowledged writes": 0, "lost": 0, "wrong": 0,
                        "writes in flight at a kill": 0, "keys a killed call changed": 0}

    def allowed(self, k):
        return {self.current.get(k)} | self.maybe.get(k, set())

    def certain(self, k):
        return k not in self.maybe

    # The two halves of a call, as the workload reports them.
    def before(self, op):
        assert self.pending is None, "a call announced before the last one returned"
        self.pending = op
        if op["op"] == "put":
            self.next_n = max(self.next_n, max(m for _, _, m in op["recs"]) + 1)

    def after(self, result):
        op, self.pending = self.pending, None
        kind = op["op"]
        if kind == "put":
            for ns, key, m in op["recs"]:
                self.settle((ns, key), m)
        elif kind == "del":
            k = (op["ns"], op["key"])
            existed = {v is not None for v in self.allowed(k)}
            if result not in existed:
                self.fault("wrong", f"delete of {k} returned {result}; the key may be {self.allowed(k)}")
            self.settle(k, None)
        elif kind in ("text", "vec"):
            self._check_hits(op, result)

    def settle(self, k, n, acknowledged=True):
        self.figures["acknowledged writes"] += acknowledged
        if n is None:
            self.current.pop(k, None)
        else:
            self.current[k] = n
        self.maybe.pop(k, None)

    def _check_hits(self, op, hits):
        ns, key, m = op["ns"], op["key"], op["n"]
        for hit_key, hit_n in hits:
            if hit_n not in self.allowed((ns, hit_key)) - {None}:
                self.fault("wrong", f"{op['op']} search for {key}#{m} found {hit_key}#{hit_n}: not stored")
        if not self.certain((ns, key)):
            return
        live = self.current.get((ns, key)) == m
        if op["op"] == "text" and hits != ([[key, m]] if live else []):
            self.fault("wrong", f"text search for {key}#{m} (live: {live}) found {hits}")
        if op["op"] == "vec" and live and [key, m] not in hits:
            self.fault("wrong", f"vector search by {key}#{m} missed it: {hits}")

    def killed(self):
        """The call announced but not acknowledged when the child died may or may not be applied."""
        op, self.pending = self.pending, None
        if op is None or op["op"] not in ("put", "del"):
            return
        self.figures["writes in flight at a kill"] += 1
        recs = op["recs"] if op["op"] == "put" else [[op["ns"], op["key"], None]]
        for ns, key, m in recs:
            self.maybe.setdefault((ns, key), set()).add(m)

    def fault(self, kind, text):
        self.figures[kind] += 1
        self.faults.append(text)


# --- reading a database back ---------------------------------------------------------------------


def as_tuple(rec):
    return None if rec is None else (rec.payload, rec.metadata,
                                     None if rec.vector is None else [float(x) for x in rec.vector])


def read_all(db):
    """Every stored record: (ns, key) -> (payload, metadata, vector)."""
    found = {}
    for ns in NAMESPACES:
        cursor = None
        while True:
            page = db.memory.list(ns, limit=7, cursor=cursor)
            for rec in page:
                found[(ns, rec.key)] = as_tuple(rec)
            cursor = page.next_cursor
            if cursor is None:
                break
    return found


def hit_list(hits):
    return [[h.key, h.metadata.get("n")] for h in hits]


def answers(db, keys, got):
    """Fills `got` with what the database says, step by step (a step that raises leaves the
    earlier ones to be judged): every record by listing and by point read, a search by each
    record's own text word and by its own vector (hits as [key, write number]), the count per
    namespace, and the deep text-index audit."""
    got["stored"] = stored = read_all(db)
    got["get"], got["text"], got["vec"] = {}, {}, {}
    for k in sorted(set(keys) | set(stored)):
        got["get"][k] = as_tuple(db.memory.get(*k))
    for (ns, key), (_, metadata, vector) in sorted(stored.items()):
        n = metadata.get("n")
        word = unique_word(n) if isinstance(n, int) else key
        got["text"][(ns, key)] = hit_list(db.search(ns, [], text_query=word, top_k=3))
        if vector is not None:
            got["vec"][(ns, key)] = hit_list(db.search(ns, vector, top_k=5))
    got["count"] = {ns: db.count(ns) for ns in NAMESPACES}
    got["audit"] = db.audit_text_index(deep=True)["passed"]
    return got


def judge(model, got):
    """Faults of the answers in `got` (those it holds) against the model, as (kind, text)."""
    faults = []
    if "stored" not in got:
        return faults
    stored = got["stored"]
    for k in sorted(set(model.current) | set(model.maybe) | set(stored)):
        rec = stored.get(k)
        n = None if rec is None else rec[1].get("n")
        if n not in model.allowed(k):
            kind = "lost" if model.current.get(k) is not None else "wrong"
            faults.append((kind, f"{k} holds write {n}; acknowledged: {model.current.get(k)}, "
                                 f"in flight: {model.maybe.get(k)}"))
        elif rec is not None and rec != content(*k, n):
            faults.append(("wrong", f"{k} holds a damaged or half-applied write {n}: {rec}"))
        if got.get("get", {}).get(k, rec) != rec:
            faults.append(("wrong", f"get {k} gives {got['get'][k]}, the listing {rec}"))
    for (ns, key), hits in got.get("text", {}).items():
        n = stored[(ns, key)][1].get("n")
        if hits != [[key, n]]:
            faults.append(("wrong", f"text search for {key}#{n} found {hits}"))
    for (ns, key), hits in got.get("vec", {}).items():
        n = stored[(ns, key)][1].get("n")
        if [key, n] not in hits:
            faults.append(("wrong", f"vector search by {key}#{n} found {hits}"))
        for hit_key, hit_n in hits:
            hit = stored.get((ns, hit_key))
            if hit is None or hit[1].get("n") != hit_n:
                faults.append(("wrong", f"vector search found {hit_key}#{hit_n}, which is not stored"))
    for ns, count in got.get("count", {}).items():
        listed = sum(1 for k in stored if k[0] == ns)
        if count != listed:
            faults.append(("wrong", f"count({ns}) is {count} for {listed} listed records"))
    if got.get("audit") is False:
        faults.append(("wrong", "the deep text-index audit fails"))
    return faults


# --- the crash cycles ----------------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import json, random, sys
    sys.path.insert(0, sys.argv[1])
    import quelmdb_py as q
    from test_crash_workload import run_workload

    def say(tag, value):
        sys.stdout.write(tag + " " + json.dumps(value) + "\\n")
        sys.stdout.flush()

    say("O", None)  # opening
    db = q.connect(sys.argv[2])
    run_workload(db, random.Random(int(sys.argv[3])), int(sys.argv[4]), None,
                 lambda op: say("B", op), lambda result: say("A", result))
    """
)


def crash_cycle(path, model, rng):
    """Runs the workload in a child and kills it after a random number of acknowledged calls
    (none: while it opens, and so while it recovers from the last kill)."""
    acks_before_kill = 0 if rng.random() < 0.2 else rng.randint(1, 80)
    child = subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(__file__), path,
                              str(rng.getrandbits(32)), str(model.next_n)],
                             stdout=subprocess.PIPE, text=True)
    acks = 0

    def take(line):
        nonlocal acks
        tag, _, value = line.partition(" ")
        if tag == "B":
            model.before(json.loads(value))
        elif tag == "A":
            model.after(json.loads(value))
            acks += 1

    try:
        while True:
            line = child.stdout.readline()
            assert line, f"the child ended early (exit {child.poll()})"
            take(line)
            if line.startswith("O ") if acks_before_kill == 0 else acks >= acks_before_kill:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        # What the child wrote before it died: the calls it finished are acknowledged too.
        for line in child.stdout.read().splitlines():
            take(line)
        child.stdout.close()
    model.killed()
    model.figures["cycles"] += 1


def check_reopened(path, model):
    """Reopens the database and checks it against the model, which then knows every key."""
    with q.connect(path) as db:
        got = answers(db, list(model.current) + list(model.maybe), {})
        for kind, text in judge(model, got):
            model.fault(kind, text)
        for k in list(model.maybe):
            rec = got["stored"].get(k)
            n = None if rec is None else rec[1].get("n")
            # The outcome not taken left nothing behind in the text index either.
            for m in model.allowed(k) - {n, None}:
                hits = hit_list(db.search(k[0], [], text_query=unique_word(m)))
                if hits:
                    model.fault("wrong", f"{k} holds write {n}, yet a text search for write {m} finds {hits}")
            model.figures["keys a killed call changed"] += n != model.current.get(k)
            model.settle(k, n, acknowledged=False)


def test_killed_workload_keeps_every_acknowledged_write(tmp_path, cycles):
    path = str(tmp_path / "db")
    model = Model()
    rng = random.Random(SEED)
    total = cycles or CI_CYCLES
    for cycle in range(total):
        crash_cycle(path, model, rng)
        # Not every kill is followed by a clean reopen: the next child may recover from it, and
        # be killed while it does.
        if cycle == total - 1 or rng.random() < 0.5:
            check_reopened(path, model)
        assert not model.faults, f"seed {SEED}, cycle {cycle}: {model.faults[:5]}"
    print("\ncrash workload:", ", ".join(f"{k} {v}" for k, v in model.figures.items()))


# --- damaged files -------------------------------------------------------------------------------

DAMAGED_CHILD = textwrap.dedent(
    """
    import pickle, sys
    sys.path.insert(0, sys.argv[1])
    import quelmdb_py as q
    from test_crash_workload import answers

    with open(sys.argv[3], "rb") as f:
        keys = pickle.load(f)
    got = {}
    try:
        with q.connect(sys.argv[2]) as db:
            answers(db, keys, got)
    except q.Error as e:
        got["error"] = f"{type(e).__name__}: {e}"
    with open(sys.argv[4], "wb") as f:
        pickle.dump(got, f)
    """
)


def file_kinds(path):
    """The newest non-empty file of each kind the folder holds (its path with the numbers
    taken out): the one in use, where a kind keeps old files beside it."""
    kinds = {}
    for root, _, names in os.walk(path):
        for name in names:
            rel = os.path.relpath(os.path.join(root, name), path)
            stat = os.stat(os.path.join(path, rel))
            kind = re.sub(r"\d+", "#", rel)
            if stat.st_size and (kind not in kinds or (stat.st_mtime_ns, rel) > kinds[kind][0]):
                kinds[kind] = ((stat.st_mtime_ns, rel), rel)
    return {kind: rel for kind, (_, rel) in sorted(kinds.items())}


def used_length(file):
    """The length of the file without the zeros it was extended with ahead of use."""
    with open(file, "rb") as f:
        return max(len(f.read().rstrip(b"\0")), 1)


def flip_byte(file, rng):
    at = rng.randrange(used_length(file))
    with open(file, "r+b") as f:
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0xFF]))
    return f"byte {at} of {os.path.getsize(file)} flipped"


def cut_short(file, rng):
    size = os.path.getsize(file)
    keep = rng.randrange(used_length(file))
    os.truncate(file, keep)
    return f"cut from {size} to {keep} bytes"


def copy_sparse(src, dst):
    """Copies the folder, leaving the runs of zeros of its preallocated files as holes."""
    for root, _, names in os.walk(src):
        os.makedirs(os.path.join(dst, os.path.relpath(root, src)), exist_ok=True)
        for name in names:
            source = os.path.join(root, name)
            with open(source, "rb") as f, open(os.path.join(dst, os.path.relpath(source, src)), "wb") as out:
                while chunk := f.read(1 << 20):
                    if chunk.count(0) == len(chunk):
                        out.seek(len(chunk), os.SEEK_CUR)
                    else:
                        out.write(chunk)
                out.truncate()


def json_of_child(code, *args):
    """Runs `code` in a child Python (its arguments: this folder, then `args`) and returns the
    JSON it prints, or {"died": why} when it crashes or hangs: a damaged folder's crash or hang
    is seen, not suffered."""
    try:
        child = subprocess.run([sys.executable, "-c", code, os.path.dirname(__file__), *args],
                               capture_output=True, text=True, timeout=DAMAGED_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return {"died": f"no answer within {DAMAGED_TIMEOUT_S} s"}
    if child.returncode != 0:
        return {"died": f"exit {child.returncode}: {child.stderr[-2000:]}"}
    return json.loads(child.stdout)


def open_damaged(work, path, keys):
    """Opens and reads the database in a child, where a crash or a hang is seen, not suffered."""
    keys_file, result_file = os.path.join(work, "keys.pickle"), os.path.join(work, "result.pickle")
    with open(keys_file, "wb") as f:
        pickle.dump(keys, f)
    try:
        child = subprocess.run(
            [sys.executable, "-c", DAMAGED_CHILD, os.path.dirname(__file__), path, keys_file, result_file],
            capture_output=True, text=True, timeout=DAMAGED_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None, f"no answer within {DAMAGED_TIMEOUT_S} s"
    if child.returncode != 0 or not os.path.exists(result_file):
        return None, f"the child died (exit {child.returncode}): {child.stderr[-2000:]}"
    with open(result_file, "rb") as f:
        return pickle.load(f), None


def written(path):
    """Runs a workload on a new database at `path`, ends it with a put (the newest record of
    the vector store is then live) and closes it; returns the model."""
    model = Model()
    with q.connect(path) as db:
        n = run_workload(db, random.Random(SEED), 0, 160, model.before, model.after)
        ns, key = NAMESPACES[0], KEYS[0]
        payload, metadata, vector = content(ns, key, n)
        model.before({"op": "put", "recs": [[ns, key, n]]})
        db.put(ns, key, payload, metadata=metadata, vector=vector)
        model.after(None)
    assert not model.faults, model.faults[:5]
    return model


def damaged_case(work, path, model, rel, damage, rng):
    """Damages a copy of the database and judges what opening and reading it give: the outcome
    and the faults."""
    copy = str(work / "db")
    copy_sparse(path, copy)
    how = damage(os.path.join(copy, rel), rng)
    got, died = open_damaged(str(work), copy, sorted(model.current))
    case = f"{rel}: {how}"
    if died:
        return case, [f"{case}: {died}"]
    outcome = f"{case}: {got.get('error', 'correct answers')}"
    return outcome, [f"{case}: {kind} {text}" for kind, text in judge(model, got)]


# The damaged databases are read in children, which do not run without NumPy: the suite's run
# without NumPy would only repeat these cases.
read_in_children = pytest.mark.skipif(bool(os.environ.get("QUELMDB_TEST_WITHOUT_NUMPY")),
                                      reason="read in a child, which has NumPy either way")


@read_in_children
def test_damaged_files_give_an_error_or_correct_answers(tmp_path):
    path = str(tmp_path / "db")
    model = written(path)
    rng = random.Random(SEED)
    cases = [(rel, damage) for rel in file_kinds(path).values() for damage in (flip_byte, cut_short)]
    faults, outcomes = [], []
    for number, (rel, damage) in enumerate(cases):
        outcome, case_faults = damaged_case(tmp_path / f"case{number}", path, model, rel, damage, rng)
        outcomes.append(outcome)
        faults += case_faults
    print("\n" + "\n".join(outcomes))
    assert not faults, "\n".join(faults)


def cut_to(length):
    def cut(file, _rng):
        os.truncate(file, length)
        return f"cut to {length} bytes"
    return cut


def flip_in_newest_record(at):
    """Flips byte `at` of the newest record of a vector-store segment (64 header bytes, the id
    first, then the vector)."""
    def flip(file, _rng):
        with open(file, "r+b") as f:
            cursor = int.from_bytes(f.read(24)[16:], "little")
            # A record: its 64-byte header, then its float32 vector padded to 64 bytes.
            offset = cursor - 64 - (DIM * 4 + 63) // 64 * 64 + at
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ 0xFF]))
        return f"byte {at} of the newest record flipped"
    return flip


@pytest.mark.parametrize("damage", [
    cut_to(27),
    cut_to(8),  # shorter than the stored cursor: the index still places records in it
    cut_to(0),
    flip_in_newest_record(64 + 5),  # a vector byte
    flip_in_newest_record(2),  # an id byte, which the record's checksum covers
], ids=["cut to 27", "cut to 8", "cut to 0", "vector byte", "id byte"])
@read_in_children
def test_vector_store_damage(tmp_path, damage):
    path = str(tmp_path / "db")
    model = written(path)
    segment = os.path.join("data", "vstore_L0.quelm")
    _, faults = damaged_case(tmp_path / "case", path, model, segment, damage, None)
    assert not faults, "\n".join(faults[:5])


def delete_file(file, _rng):
    if os.path.isdir(file):
        shutil.rmtree(file)
    else:
        os.remove(file)
    return "deleted"


# Keyspace 9 is the internal metadata, which every clean close writes to a table; a keyspace that
# never flushed has no tree pointer to lose.
@pytest.mark.parametrize("rel", ["version", "lock", "keyspaces", os.path.join("keyspaces", "9", "current")])
@read_in_children
def test_deleted_store_files_give_an_error_or_correct_answers(tmp_path, rel):
    """A lost version file is no new store, a lost lock file holds nothing, a lost keyspaces
    folder is no empty store, and a lost tree pointer of a keyspace with tables is refused."""
    path = str(tmp_path / "db")
    model = written(path)
    outcome, faults = damaged_case(tmp_path / "case", path, model, rel, delete_file, None)
    assert not faults, "\n".join(faults[:5])
    if rel == "lock":
        assert outcome.endswith("correct answers"), outcome
    else:
        assert ": CorruptError: " in outcome and "corrupt store" in outcome, outcome
