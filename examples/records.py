"""Records: write, read, update, list, count, supersede and delete memories.

A record lives under a namespace and a key. It holds payload text, typed metadata and,
optionally, a dense vector. Writing the same key again makes a new version of it."""
from __future__ import annotations

import datetime
import os
import tempfile

import quelmdb_py

NS = "notes"


def stored(db: quelmdb_py.Client, key: str) -> quelmdb_py.Record:
    """The record of `key`, which this example knows is there (get gives None for a missing key)."""
    record = db.memory.get(NS, key)
    assert record is not None
    return record


with tempfile.TemporaryDirectory() as folder:
    with quelmdb_py.connect(os.path.join(folder, "db")) as db:
        # Metadata values keep their type: str, int, float, bool, an aware datetime or a list.
        due = datetime.datetime(2030, 5, 1, 9, 30, tzinfo=datetime.timezone.utc)
        first = db.put(NS, "dentist", "Dentist appointment on Thursday morning.",
                       metadata={"kind": "task", "priority": 2, "effort": 0.5, "done": False,
                                 "due": due, "tags": ["health", "errand"]},
                       vector=[0.1, 0.9, 0.0, 0.2])
        print("put:", first.namespace, first.key, "version", first.version)

        # Reads live on the memory sub-client; a missing key gives None.
        record = stored(db, "dentist")
        print("get:", record.payload)
        print("metadata:", sorted(record.metadata.items()))
        # The vector comes back as float32 values (a NumPy array when NumPy is installed), or
        # None for a record written without one.
        assert record.vector is not None
        print("vector:", [round(float(x), 2) for x in record.vector])
        print("missing key:", db.memory.get(NS, "nothing"))

        # Writing the key again replaces the record and counts a new version.
        second = db.put(NS, "dentist", "Dentist moved to Friday morning.",
                        metadata={"kind": "task", "priority": 1})
        print("update: version", second.version, "-", stored(db, "dentist").payload)

        # Many records in one call: each is a dict with the same names as put's arguments.
        batch = db.put_batch([
            {"namespace": NS, "key": "milk", "payload": "Buy oat milk.", "metadata": {"kind": "task", "priority": 3}},
            {"namespace": NS, "key": "paris", "payload": "The flight to Paris leaves at noon.",
             "metadata": {"kind": "travel"}},
            {"namespace": NS, "key": "visa", "payload": "Visa application is due next month.",
             "metadata": {"kind": "travel", "priority": 1}},
            {"namespace": "scratch", "key": "tmp", "payload": "A note that expires in an hour.", "ttl_ms": 3_600_000},
        ])
        print("batch:", [r.key for r in batch])
        print("namespaces:", db.list_namespaces())

        # Filters match metadata: a plain value is equality, a dict of operators compares.
        print("count of tasks:", db.count(NS, filters={"kind": "task"}))
        print("count with priority <= 1:", db.count(NS, filters={"priority": {"$lte": 1}}))

        # A listing comes in pages, in key order: pass next_cursor back until it is None.
        pages: list[list[str]] = []
        cursor: int | None = None
        while True:
            page = db.memory.list(NS, limit=2, cursor=cursor)
            pages.append([r.key for r in page])
            cursor = page.next_cursor
            if cursor is None:
                break
        print("listed in pages of 2:", pages)

        # Supersede: the old record points at its replacement and can be left out of listings.
        db.put(NS, "paris-rebooked", "The flight to Paris now leaves at three.", metadata={"kind": "travel"})
        db.supersede(NS, "paris", "paris-rebooked")
        print("paris superseded by:", stored(db, "paris").superseded_by)
        current = db.memory.list(NS, filters={"kind": "travel"}, exclude_superseded=True)
        print("current travel notes:", [r.key for r in current])

        # Deleting: one key, or every record a filter matches.
        print("delete dentist:", db.memory.delete(NS, "dentist"))
        print("delete it again:", db.memory.delete(NS, "dentist"))
        print("deleted by filter:", db.delete_by_filter(NS, {"kind": "travel"}))
        print("left:", [r.key for r in db.memory.list(NS)])
