#!/usr/bin/env python3
"""python_stress: the Python module driven from several threads on one client, the way an
application's workers share it: puts (single and batched), deletes, gets, searches (vector,
text, hybrid, several namespaces), IQL reads, exports and now and then a flush or a WAL
compaction, all against a model of the acknowledged writes, in phases with a reopen between
them.

Workers write a fixed set of keys in two namespaces. Writers of a key hold its lock, so the
model knows exactly what each put must return; every put writes a word no other put uses, a
vector of its own and, in its metadata, the key's incarnation (how many deletes of the key have
started: a record's version starts again at 1 after a delete), so that any record read back
names the one put that wrote it. What must hold while the threads race:
- a read (get, a search hit, an IQL row, an export line) is one whole record some put of its key
  wrote, never older than what was acknowledged when the read began; a read finds nothing only
  when nothing was acknowledged then or a delete of the key started meanwhile;
- the (incarnation, version) a thread reads of a key never goes backwards;
- a read of several keys (a listing, a search's hits) holds a put_batch whole or not at all:
  when it holds one key at a batch's write, every other key of that batch it holds is at that
  batch's write or a later one;
- right after its put, a writer finds the record by its word (text search), by its vector
  (vector search) and by both (hybrid); right after its delete, by neither;
- an export parses and holds no key twice, and every key acknowledged before it began and not
  deleted since;
- after each phase, with every thread joined, each key reads exactly as the model says (by get,
  listing, count, text search and an export), and the deep text-index audit passes; then the
  client is closed and reopened and the keys are read again.

A run is seeded: each worker draws its operations from a generator seeded by the run's seed, the
phase and the worker's number (the interleaving is the scheduler's). On the first broken
invariant the run stops at the end of its phase, prints the seed, phase, worker, step and
operation, and the command that reruns the seed, and exits with status 1.
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import traceback

import quelmdb_py as q

NAMESPACES = ["stress/main", "stress/side-b"]
IQL_ENTITY = {"stress/main": "stress_main", "stress/side-b": "stress_side_b"}
KEYS_PER_NAMESPACE = 24
WORDS = ["red", "fox", "blue", "jumps", "over", "lazy", "dog", "sun", "river", "stone"]
DIM = 8
SEARCH_K = 5


# --- the model -------------------------------------------------------------------------------------


class Write:
    """What one put of a key wrote."""

    __slots__ = ("gen", "version", "payload", "word", "vector", "sparse", "tags", "superseded_by", "batch")
    EXPORTED = ("payload", "version", "vector", "sparse_vector", "superseded_by", "metadata")

    def __init__(self, gen, version, payload, word, vector, sparse, tags, superseded_by=None):
        self.gen, self.version, self.payload, self.word = gen, version, payload, word
        self.vector, self.sparse, self.tags, self.superseded_by = vector, sparse, tags, superseded_by
        self.batch = ()  # a put_batch's write: (key id, order) of each write of the batch

    def superseded(self, by):
        """What a supersede of this write leaves: the same content, the next version."""
        return Write(self.gen, self.version + 1, self.payload, self.word, self.vector, self.sparse, self.tags, by)

    @property
    def order(self):
        return (self.gen, self.version)

    def sparse_line(self):
        """The sparse vector as an export line writes it."""
        return None if self.sparse is None else {str(d): x for d, x in sorted(self.sparse.items())}

    def export_line(self):
        """What an export line must hold of this write."""
        meta = self.metadata()
        return {"payload": self.payload, "version": self.version, "vector": self.vector,
                "sparse_vector": self.sparse_line(), "superseded_by": self.superseded_by,
                "metadata": {name: {"ListString" if isinstance(v, list) else "Int" if isinstance(v, int) else "String": v}
                             for name, v in sorted(meta.items())}}

    def metadata(self):
        meta = {"gen": self.gen, "sig": self.payload, "word": self.word}
        if self.tags is not None:
            meta["tags"] = self.tags
        return meta


class KeyModel:
    """One key. `writes` holds every put ever started (a reader may see one in flight);
    `current` the last acknowledged put, None once a delete has started. `ops` counts the
    starts and ends of writes (odd while one runs). Writers change `ops`, then
    `deletes_started`, then `current`; a snapshot reads them in that order, so it never pairs a
    stale `current` with a fresh count (the interpreter's lock orders these plain reads and
    writes)."""

    def __init__(self, namespace, key, key_id):
        self.namespace, self.key, self.key_id = namespace, key, key_id
        self.node_id = None  # learned from the first put, before any thread starts
        self.lock = threading.Lock()
        self.writes = {}
        self.current = None
        self.deletes_started = 0
        self.ops = 0

    def snapshot(self):
        ops = self.ops
        deletes = self.deletes_started
        return (ops, deletes, self.current)


# A read that shows a key present without its version (an IQL row).
PRESENT = "present"


class Failure(Exception):
    """A broken invariant of the current step."""


def vector_list(v):
    return None if v is None else [float(x) for x in v]


# --- one run ---------------------------------------------------------------------------------------


class Stress:
    def __init__(self, args, scratch):
        self.args = args
        self.path = os.path.join(scratch, "db")
        self.exports = os.path.join(scratch, "exports")
        os.makedirs(self.exports, exist_ok=True)
        self.keys = [KeyModel(ns, f"k{i}", n * KEYS_PER_NAMESPACE + i)
                     for n, ns in enumerate(NAMESPACES) for i in range(KEYS_PER_NAMESPACE)]
        self.by_name = {(m.namespace, m.key): m for m in self.keys}
        self.db = q.connect(self.path)
        self.stop = threading.Event()
        self.failure = None
        self.failure_lock = threading.Lock()
        self.counts = {}
        self.counts_lock = threading.Lock()
        self.reopens = 0
        self.check_seconds = 0.0

    # --- reporting -------------------------------------------------------------------------------

    def report(self, where, what):
        with self.failure_lock:
            if self.failure is None:
                self.failure = (where, what)
        self.stop.set()

    def count(self, op, n=1):
        with self.counts_lock:
            self.counts[op] = self.counts.get(op, 0) + n

    # --- checks shared by every read -------------------------------------------------------------

    def written(self, m, version, payload, meta, superseded_by):
        """The write of `m` (a put, or a supersede) that left this record, or a Failure."""
        gen = meta.get("gen")
        w = m.writes.get((gen, version))
        if w is None:
            raise Failure(f"{m.namespace}/{m.key}: read incarnation {gen} version {version}, which no write left")
        if (payload != w.payload or meta.get("sig") != w.payload or meta.get("word") != w.word
                or superseded_by != w.superseded_by):
            raise Failure(f"{m.namespace}/{m.key} v{version}: not one whole record of the write that left it")
        return w

    def check_read(self, m, found, before, seen):
        """A read of `m` that returned `found` ((gen, version), PRESENT or None), begun at
        `before`."""
        ops_before, deletes_before, current_before = before
        if found is None:
            if current_before is not None and m.deletes_started == deletes_before:
                raise Failure(f"{m.namespace}/{m.key}: read nothing, but v{current_before.version} was "
                              "acknowledged before the read and no delete has started since")
            return
        if current_before is None and ops_before % 2 == 0 and m.ops == ops_before:
            raise Failure(f"{m.namespace}/{m.key}: read a record, but the key was deleted before the read "
                          "and no put has started since")
        if found is PRESENT:
            return
        if current_before is not None and found < current_before.order:
            raise Failure(f"{m.namespace}/{m.key}: read {found}, older than the acknowledged "
                          f"{current_before.order} when the read began")
        last = seen.get(m.key_id)
        if last is not None and found < last:
            raise Failure(f"{m.namespace}/{m.key}: read {found} after this thread had read {last}")
        seen[m.key_id] = found

    def check_hits(self, hits, namespaces, before, seen):
        scores = []
        for h in hits:
            if h.namespace not in namespaces:
                raise Failure(f"a hit of namespace {h.namespace!r}, not asked for")
            m = self.by_name.get((h.namespace, h.key))
            if m is None:
                raise Failure(f"a hit of key {h.key!r}, which no put wrote")
            w = self.written(m, h.version, h.payload, h.metadata, h.superseded_by)
            if vector_list(h.vector) != w.vector:
                raise Failure(f"hit {h.key} v{h.version}: the vector of another write")
            self.check_read(m, w.order, before[m.key_id], seen)
            scores.append(h.score)
        if any(s != s for s in scores) or any(a < b for a, b in zip(scores, scores[1:])):
            raise Failure(f"hits not in score order: {scores}")
        if len({(h.namespace, h.key) for h in hits}) != len(hits):
            raise Failure("a key twice among the hits")
        self.check_batches_whole("hits", {self.by_name[(h.namespace, h.key)].key_id:
                                          self.by_name[(h.namespace, h.key)].writes[(h.metadata.get("gen"), h.version)]
                                          for h in hits})

    def check_batches_whole(self, what, found):
        """`found`: the write read of each key (by key id) in one answer. A key read at a
        put_batch's write means the batch had landed: no other key of it may be older."""
        for key_id, w in found.items():
            for other, order in w.batch:
                seen = found.get(other)
                if seen is not None and seen.order < order:
                    m, o = self.keys[key_id], self.keys[other]
                    raise Failure(f"{what} hold part of a put_batch: {m.namespace}/{m.key} at its write "
                                  f"{w.order}, {o.key} at {seen.order}, older than the batch's {order}")

    def snapshots(self):
        return [m.snapshot() for m in self.keys]

    # --- the operations --------------------------------------------------------------------------

    @staticmethod
    def random_vector(rng):
        # Sixteenths are exact in 32 bits, so a vector read back equals the one written.
        return [float(rng.randint(1, 64)) / 16] + [float(rng.randint(-64, 64)) / 16 for _ in range(DIM - 1)]

    def new_write(self, rng, m, tag):
        gen = m.deletes_started
        version = m.current.version + 1 if m.current is not None else 1
        word = f"u{tag}"
        payload = " ".join([word] + [rng.choice(WORDS) for _ in range(rng.randrange(6))])
        vector = self.random_vector(rng) if rng.random() < 0.8 else None
        sparse = {rng.randrange(16): rng.randint(1, 8) / 4} if rng.random() < 0.3 else None
        tags = [rng.choice(WORDS), rng.choice(WORDS)] if rng.random() < 0.3 else None
        return Write(gen, version, payload, word, vector, sparse, tags)

    def expect_record(self, m, rec, w, what):
        if rec is None:
            raise Failure(f"{m.namespace}/{m.key} {what}: missing")
        meta = rec.metadata
        self.written(m, rec.version, rec.payload, meta, rec.superseded_by)
        if (meta.get("gen"), rec.version) != w.order:
            raise Failure(f"{m.namespace}/{m.key} {what}: read {(meta.get('gen'), rec.version)}, "
                          f"acknowledged {w.order}")
        if vector_list(rec.vector) != w.vector or meta != w.metadata() or rec.superseded_by != w.superseded_by:
            raise Failure(f"{m.namespace}/{m.key} {what}: the vector or metadata differ from the put's")

    def found_by_search(self, m, w):
        """Which of the text, vector and hybrid searches find `w` as the record of `m`."""
        def has(hits):
            return any(h.key == m.key and (h.metadata.get("gen"), h.version) == w.order for h in hits)

        found = {"text": has(self.db.search(m.namespace, [], text_query=w.word, top_k=SEARCH_K))}
        rows = self.db.query_structured(f'SELECT * FROM {IQL_ENTITY[m.namespace]} WHERE word = "{w.word}" '
                                        f"AND gen = {w.gen} AND __quelm_version = {w.version}")["nodes"]
        found["IQL"] = [row["id"] for row in rows] == [str(m.node_id)]
        if w.vector is not None:
            found["vector"] = has(self.db.search(m.namespace, w.vector, top_k=SEARCH_K))
            found["hybrid"] = has(self.db.search(m.namespace, w.vector, text_query=w.word, top_k=SEARCH_K))
        return found

    def put(self, rng, t, step, m):
        with m.lock:
            m.ops += 1
            w = self.new_write(rng, m, f"{self.args.seed}t{t}p{self.phase}s{step}")
            m.writes[w.order] = w
            rec = self.db.put(m.namespace, m.key, w.payload, metadata=w.metadata(), vector=w.vector,
                              sparse_vector=w.sparse)
            if rec.version != w.version:
                raise Failure(f"put of {m.namespace}/{m.key} returned version {rec.version}, expected {w.version}")
            m.current = w
            m.ops += 1
            self.after_put(m, w, rec)
        self.count("put")

    def after_put(self, m, w, rec):
        self.expect_record(m, rec, w, "as the put returned it")
        self.expect_record(m, self.db.memory.get(m.namespace, m.key), w, "read right after its put")
        missed = [kind for kind, hit in self.found_by_search(m, w).items() if not hit]
        if missed:
            raise Failure(f"{m.namespace}/{m.key} v{w.version}: the writer's next {' and '.join(missed)} "
                          "search does not find its put")

    def put_batch(self, rng, t, step, m0):
        # Two or three keys of one namespace, locked in key order.
        group = sorted({m0.key_id} | {self.key_in(m0.namespace, rng) for _ in range(rng.randint(1, 2))})
        models = [self.keys[i] for i in group]
        for m in models:
            m.lock.acquire()
        try:
            writes = []
            for m in models:
                m.ops += 1
            for i, m in enumerate(models):
                w = self.new_write(rng, m, f"{self.args.seed}t{t}p{self.phase}s{step}b{i}")
                m.writes[w.order] = w
                writes.append(w)
            batch = tuple((m.key_id, w.order) for m, w in zip(models, writes))
            for w in writes:
                w.batch = batch
            records = self.db.put_batch([
                {"namespace": m.namespace, "key": m.key, "payload": w.payload, "metadata": w.metadata(),
                 "vector": w.vector, "sparse_vector": w.sparse} for m, w in zip(models, writes)])
            if [r.version for r in records] != [w.version for w in writes]:
                raise Failure(f"put_batch returned versions {[r.version for r in records]}, "
                              f"expected {[w.version for w in writes]}")
            for m, w in zip(models, writes):
                m.current = w
                m.ops += 1
            for m, w, rec in zip(models, writes, records):
                self.after_put(m, w, rec)
        finally:
            for m in reversed(models):
                m.lock.release()
        self.count("put_batch")

    def key_in(self, namespace, rng):
        first = NAMESPACES.index(namespace) * KEYS_PER_NAMESPACE
        return first + rng.randrange(KEYS_PER_NAMESPACE)

    def delete(self, rng, m):
        with m.lock:
            last = m.current
            m.ops += 1
            m.deletes_started += 1
            m.current = None
            if last is not None and rng.random() < 0.3:
                # The same delete through a filter that only this record's own word matches.
                removed = self.db.delete_by_filter(m.namespace, {"word": last.word})
                if removed != 1:
                    raise Failure(f"delete_by_filter of {m.namespace}/{m.key}'s word removed {removed} records")
            else:
                existed = self.db.memory.delete(m.namespace, m.key)
                if existed != (last is not None):
                    raise Failure(f"delete of {m.namespace}/{m.key} returned {existed}")
            m.ops += 1
            if self.db.memory.get(m.namespace, m.key) is not None:
                raise Failure(f"{m.namespace}/{m.key}: read back right after its delete")
            if last is not None:
                found = [kind for kind, hit in self.found_by_search(m, last).items() if hit]
                if found:
                    raise Failure(f"{m.namespace}/{m.key}: the deleter's next {' and '.join(found)} search "
                                  "still finds the deleted record")
        self.count("delete")

    def supersede(self, rng, m):
        other = self.keys[self.key_in(m.namespace, rng)]
        if other is m:
            return
        first, second = sorted((m, other), key=lambda k: k.key_id)
        with first.lock, second.lock:
            w = m.current
            expected = (q.NotFoundError if w is None else q.ValidationError if w.superseded_by is not None
                        else q.NotFoundError if other.current is None else None)
            if expected is not None:
                try:
                    self.db.supersede(m.namespace, m.key, other.key)
                except expected:
                    return self.count("supersede refused")
                raise Failure(f"supersede of {m.namespace}/{m.key} by {other.key} succeeded; "
                              f"expected {expected.__name__}")
            m.ops += 1
            after = w.superseded(other.key)
            m.writes[after.order] = after
            self.db.supersede(m.namespace, m.key, other.key)
            m.current = after
            m.ops += 1
            self.expect_record(m, self.db.memory.get(m.namespace, m.key), after, "read right after its supersede")
        self.count("supersede")

    def get(self, m, seen):
        before = m.snapshot()
        rec = self.db.memory.get(m.namespace, m.key)
        found = None
        if rec is not None:
            if (rec.namespace, rec.key) != (m.namespace, m.key):
                raise Failure(f"get of {m.namespace}/{m.key} returned {rec.namespace}/{rec.key}")
            w = self.written(m, rec.version, rec.payload, rec.metadata, rec.superseded_by)
            if vector_list(rec.vector) != w.vector:
                raise Failure(f"get of {m.namespace}/{m.key}: the vector of another write")
            found = w.order
        self.check_read(m, found, before, seen)
        self.count("get")

    def search(self, rng, m, seen):
        ns = m.namespace
        before = self.snapshots()
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 2)))
        vector = self.random_vector(rng)
        kind = rng.randrange(5)
        k = rng.randint(1, 12)
        if kind == 0:
            hits, namespaces, op = self.db.search(ns, vector, top_k=k), [ns], "vector"
        elif kind == 4:
            # Under a filter that admits some keys only: the candidates are read in rounds.
            gen = rng.randrange(3)
            hits, namespaces, op = self.db.search(ns, vector, filters={"gen": gen}, top_k=k), [ns], "filtered"
            if any(h.metadata.get("gen") != gen for h in hits):
                raise Failure(f"filtered search by gen {gen}: a hit of another incarnation")
        elif kind == 1:
            hits, namespaces, op = self.db.search(ns, [], text_query=text, top_k=k), [ns], "text"
        elif kind == 2:
            hits, namespaces, op = self.db.search(ns, vector, text_query=text, top_k=k), [ns], "hybrid"
        else:
            hits = self.db.search_multi(NAMESPACES, vector, text_query=text, top_k=k)
            namespaces, op = NAMESPACES, "search_multi"
        if len(hits) > k:
            raise Failure(f"{op} search: {len(hits)} hits for top_k {k}")
        self.check_hits(hits, namespaces, before, seen)
        self.count(op)

    def search_batch(self, rng, m, seen):
        """A few searches at once on the module's worker pool, each checked as one search."""
        before = self.snapshots()
        requests = []
        for _ in range(rng.randint(2, 6)):
            request = {"namespace": rng.choice(NAMESPACES), "top_k": rng.randint(1, 8),
                       "query_vector": self.random_vector(rng) if rng.random() < 0.7 else []}
            if not request["query_vector"] or rng.random() < 0.5:
                request["text_query"] = rng.choice(WORDS)
            requests.append(request)
        results = self.db.search_batch_requests(requests)
        if len(results) != len(requests):
            raise Failure(f"search_batch_requests: {len(results)} answers to {len(requests)} requests")
        # The requests run in no set order: each is checked against what was seen before the batch.
        seen_after = dict(seen)
        for request, hits in zip(requests, results):
            if len(hits) > request["top_k"]:
                raise Failure(f"search_batch_requests: {len(hits)} hits for top_k {request['top_k']}")
            seen_by_one = dict(seen)
            self.check_hits(hits, [request["namespace"]], before, seen_by_one)
            for key_id, order in seen_by_one.items():
                seen_after[key_id] = max(order, seen_after.get(key_id, order))
        seen.update(seen_after)
        self.count("search_batch")

    def list_namespace(self, rng, m, seen):
        """One page holding the whole namespace: every key of it, each read as a get is; or,
        under a filter on the incarnation, the keys it admits."""
        keys = [k for k in self.keys if k.namespace == m.namespace]
        snaps = [k.snapshot() for k in keys]
        gen = rng.randrange(3) if rng.random() < 0.3 else None
        filters = None if gen is None else {"gen": gen}
        page = self.db.memory.list(m.namespace, filters=filters, limit=4 * KEYS_PER_NAMESPACE)
        found = {}
        for rec in page.records:
            k = self.by_name.get((rec.namespace, rec.key))
            if k is None or k.namespace != m.namespace or k.key_id in found:
                raise Failure(f"list of {m.namespace}: {rec.namespace}/{rec.key} unasked for or twice")
            w = self.written(k, rec.version, rec.payload, rec.metadata, rec.superseded_by)
            if vector_list(rec.vector) != w.vector:
                raise Failure(f"list of {m.namespace}: {rec.key} with the vector of another write")
            if gen is not None and w.gen != gen:
                raise Failure(f"list of {m.namespace} by gen {gen}: {rec.key} of incarnation {w.gen}")
            found[k.key_id] = w
        if page.next_cursor is not None:
            raise Failure(f"list of {m.namespace}: a next page after fewer records than the limit")
        self.check_batches_whole(f"list of {m.namespace}", found)
        for k, snap in zip(keys, snaps):
            w = found.get(k.key_id)
            if gen is None or w is not None:
                self.check_read(k, None if w is None else w.order, snap, seen)
        self.count("list")

    def iql(self, rng, m, seen):
        """An IQL row shows a record's node id only: a scan of the namespace is checked for
        presence, a lookup of the current put's own word for that record alone."""
        entity = IQL_ENTITY[m.namespace]
        keys = [k for k in self.keys if k.namespace == m.namespace]
        before = m.snapshot()
        if before[2] is not None and rng.random() < 0.5:
            rows = self.db.query_structured(f'SELECT * FROM {entity} WHERE word = "{before[2].word}"')["nodes"]
            ids = [row["id"] for row in rows]
            if ids not in ([], [str(m.node_id)]):
                raise Failure(f"IQL lookup of {m.namespace}/{m.key}'s word: rows {ids}")
            # A put in flight may have replaced the record already: only a key at rest must be found.
            if not ids and before[0] % 2 == 0 and m.ops == before[0]:
                raise Failure(f"IQL lookup of {m.namespace}/{m.key}'s word finds nothing; no write since")
            if ids:
                self.check_read(m, PRESENT, before, seen)
            return self.count("iql")
        snaps = [k.snapshot() for k in keys]
        rows = self.db.query_structured(f"SELECT * FROM {entity} WHERE gen >= 0")["nodes"]
        ids = [row["id"] for row in rows]
        if len(set(ids)) != len(ids):
            raise Failure(f"IQL scan of {entity}: an id twice")
        by_id = {str(k.node_id): k for k in keys}
        if not set(ids) <= set(by_id):
            raise Failure(f"IQL scan of {entity}: ids of no key of its namespace: {set(ids) - set(by_id)}")
        for k, snap in zip(keys, snaps):
            self.check_read(k, PRESENT if str(k.node_id) in ids else None, snap, seen)
        self.count("iql")

    def export(self, rng, t, seen):
        path = os.path.join(self.exports, f"t{t}.jsonl")
        ns = rng.choice(NAMESPACES + [None])
        before = self.snapshots()
        report = self.db.export_all(path) if ns is None else self.db.export_namespace(path, ns)
        with open(path, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        if report["records_exported"] != len(lines):
            raise Failure(f"export reports {report['records_exported']} records, its file holds {len(lines)}")
        found = {}
        for line in lines:
            m = self.by_name.get((line["namespace"], line["key"]))
            if m is None or (ns is not None and m.namespace != ns):
                raise Failure(f"export of {ns}: a line of {line['namespace']}/{line['key']}")
            if m.key_id in found:
                raise Failure(f"export of {ns}: {m.namespace}/{m.key} twice")
            meta = {name: next(iter(v.values())) for name, v in line["metadata"].items()}
            w = self.written(m, line["version"], line["payload"], meta, line["superseded_by"])
            if line["vector"] != w.vector or line["sparse_vector"] != w.sparse_line():
                raise Failure(f"export of {ns}: {m.namespace}/{m.key} with the vectors of another write")
            found[m.key_id] = w.order
        for m, snap in zip(self.keys, before):
            if ns is None or m.namespace == ns:
                self.check_read(m, found.get(m.key_id), snap, seen)
        self.count("export")

    def upkeep(self, rng):
        if rng.random() < 0.5:
            self.db.flush()
            self.count("flush")
        else:
            self.db.compact_wal()
            self.count("compact_wal")

    def step(self, rng, t, step, seen):
        m = self.keys[rng.randrange(len(self.keys))]
        pick = rng.randrange(1000)
        if pick < 300:
            return "put", lambda: self.put(rng, t, step, m)
        if pick < 360:
            return "put_batch", lambda: self.put_batch(rng, t, step, m)
        if pick < 460:
            return "delete", lambda: self.delete(rng, m)
        if pick < 490:
            return "supersede", lambda: self.supersede(rng, m)
        if pick < 640:
            return "get", lambda: self.get(m, seen)
        if pick < 670:
            return "list", lambda: self.list_namespace(rng, m, seen)
        if pick < 850:
            return "search", lambda: self.search(rng, m, seen)
        if pick < 880:
            return "search_batch", lambda: self.search_batch(rng, m, seen)
        if pick < 970:
            return "iql", lambda: self.iql(rng, m, seen)
        if pick < 995:
            return "export", lambda: self.export(rng, t, seen)
        return "upkeep", lambda: self.upkeep(rng)

    def worker(self, t, deadline):
        rng = random.Random(f"{self.args.seed}/{self.phase}/{t}")
        seen = {}  # key id -> the newest (incarnation, version) this thread has read
        step = 0
        while not self.stop.is_set() and time.monotonic() < deadline:
            step += 1
            op, run = self.step(rng, t, step, seen)
            try:
                run()
            except Failure as e:
                return self.report(f"phase {self.phase}, thread {t}, step {step}, {op}", str(e))
            except Exception:  # a call that raised is as broken as a wrong answer
                return self.report(f"phase {self.phase}, thread {t}, step {step}, {op}", traceback.format_exc())

    # --- at rest ---------------------------------------------------------------------------------

    def check_at_rest(self, when):
        db = self.db
        for m in self.keys:
            rec = db.memory.get(m.namespace, m.key)
            if m.current is None:
                if rec is not None:
                    raise Failure(f"{when}: {m.namespace}/{m.key} deleted, read v{rec.version}")
            else:
                self.expect_record(m, rec, m.current, when)
                missed = [kind for kind, hit in self.found_by_search(m, m.current).items() if not hit]
                if missed:
                    raise Failure(f"{when}: {m.namespace}/{m.key}: {' and '.join(missed)} search misses it")
        for ns in NAMESPACES:
            present = sorted(m.key for m in self.keys if m.namespace == ns and m.current is not None)
            listed, cursor = [], None
            while True:
                page = db.memory.list(ns, limit=10, cursor=cursor)
                listed.extend(r.key for r in page.records)
                cursor = page.next_cursor
                if cursor is None:
                    break
            if sorted(listed) != present or db.count(ns) != len(present):
                raise Failure(f"{when}: {ns} lists {sorted(listed)} (count {db.count(ns)}), expected {present}")
        path = os.path.join(self.exports, "at_rest.jsonl")
        db.export_all(path)
        with open(path, encoding="utf-8") as f:
            exported = {(line["namespace"], line["key"]): {name: line[name] for name in Write.EXPORTED}
                        for line in map(json.loads, f)}
        expected = {(m.namespace, m.key): m.current.export_line() for m in self.keys if m.current is not None}
        if exported != expected:
            wrong = sorted(set(exported) ^ set(expected)) or [k for k in expected if exported[k] != expected[k]]
            raise Failure(f"{when}: the export differs from the model at {wrong[0]}: "
                          f"{exported.get(wrong[0])} != {expected.get(wrong[0])}")
        audit = db.audit_text_index(deep=True)
        if not audit["passed"]:
            raise Failure(f"{when}: the deep text-index audit fails: {audit}")

    def reopen(self):
        self.db.close()
        self.db = q.connect(self.path)
        self.reopens += 1

    # --- the run ---------------------------------------------------------------------------------

    def first_puts(self):
        """Every key once, so that the model knows each key's node id before any thread reads."""
        rng = random.Random(f"{self.args.seed}/first")
        for m in self.keys:
            w = self.new_write(rng, m, f"{self.args.seed}first{m.key_id}")
            m.writes[w.order] = w
            m.node_id = self.db.put(m.namespace, m.key, w.payload, metadata=w.metadata(), vector=w.vector,
                                    sparse_vector=w.sparse).node_id
            m.current = w

    def run(self):
        args = self.args
        self.phase = -1
        self.first_puts()
        phase_seconds = args.seconds / args.phases
        for self.phase in range(args.phases):
            deadline = time.monotonic() + phase_seconds
            threads = [threading.Thread(target=self.worker, args=(t, deadline)) for t in range(args.threads)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            if self.failure is not None:
                break
            checks_began = time.monotonic()
            try:
                self.check_at_rest(f"after phase {self.phase}")
                self.reopen()
                self.check_at_rest(f"after phase {self.phase} and a reopen")
            except Failure as e:
                self.report(f"phase {self.phase}, at rest", str(e))
            except Exception:
                self.report(f"phase {self.phase}, at rest", traceback.format_exc())
            self.check_seconds += time.monotonic() - checks_began
            if self.failure is not None:
                break
        self.db.close()
        return self.failure


def parse_args(argv):
    p = argparse.ArgumentParser(description="Drives the quelmdb_py module from several threads against a model.")
    p.add_argument("--seed", type=int, default=0, help="0: drawn from the system (and printed)")
    p.add_argument("--seconds", type=float, default=20, help="the whole run")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--phases", type=int, default=0, help="0: one per 10 seconds of the run (at least 2)")
    p.add_argument("--dir", default=None, help="scratch folder (kept); default: a temporary one, removed after")
    args = p.parse_args(argv)
    if args.seed == 0:
        args.seed = random.SystemRandom().randrange(1, 2 ** 63)
    if args.phases == 0:
        # The checks at rest read every key several ways, twice: longer phases than the C++
        # targets' keep most of a run racing.
        args.phases = max(2, int(args.seconds / 10))
    if args.threads < 1 or args.seconds <= 0 or args.phases < 1:
        p.error("--threads and --phases must be at least 1 and --seconds above 0")
    if args.dir is not None and os.path.exists(args.dir) and os.listdir(args.dir):
        p.error(f"--dir {args.dir} is not empty: the model starts from an empty database")
    return args


def main(argv):
    args = parse_args(argv)
    print(f"python_stress: seed {args.seed}, {args.threads} threads, {args.seconds:g} s in {args.phases} phases",
          flush=True)
    scratch = args.dir or tempfile.mkdtemp(prefix="python_stress_")
    os.makedirs(scratch, exist_ok=True)
    stress = Stress(args, scratch)
    failure = stress.run()
    counts = ", ".join(f"{n} {op}" for op, n in sorted(stress.counts.items())) + f", {stress.reopens} reopens"
    if failure is not None:
        where, what = failure
        rerun = (f"python3 {sys.argv[0]} --seed={args.seed} --threads={args.threads} "
                 f"--seconds={args.seconds:g} --phases={args.phases}")
        print(f"python_stress: FAILED, seed {args.seed}, at {where}: {what}\nrerun: {rerun}\n"
              f"the database is kept in {scratch}. {counts}", flush=True)
        return 1
    if args.dir is None:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"python_stress: passed, seed {args.seed}, checks {stress.check_seconds:.1f} s. {counts}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
