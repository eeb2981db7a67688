"""Export and import: copy records between databases as JSON lines, and load many records at
once from a framed bulk stream."""
from __future__ import annotations

import json
import os
import struct
import tempfile
from typing import TYPE_CHECKING, Mapping, Sequence

import quelmdb_py

if TYPE_CHECKING:  # the result dicts' types are for type checkers only
    from quelmdb_py import ImportFileReport


def counts(report: ImportFileReport) -> dict[str, int]:
    return {"inserted": report["inserted"], "updated": report["updated"], "skipped": report["skipped"],
            "errors": report["errors"]}


def bulk_stream(records: Sequence[Mapping[str, object]]) -> bytes:
    """A bulk-import stream: a 17-byte frame, then one JSON array of records.

    The frame is the magic b"QDBJSON\\n", the format version (one byte, 1) and the number of
    records as an unsigned 64-bit little-endian integer."""
    return b"QDBJSON\n" + struct.pack("<BQ", 1, len(records)) + json.dumps(records).encode()


with tempfile.TemporaryDirectory() as folder:
    everything = os.path.join(folder, "exports", "all.jsonl")  # missing folders are created
    with quelmdb_py.connect(os.path.join(folder, "first")) as db:
        db.put("recipes", "soup", "Tomato soup with basil.", metadata={"minutes": 30}, vector=[0.2, 0.8])
        db.put("recipes", "salad", "Greek salad with feta.", metadata={"minutes": 10}, vector=[0.7, 0.3])
        db.put("shopping", "list", "Tomatoes, basil, feta, olives.")

        # One JSON line per record: every field, versions and timestamps included.
        exported = db.export_all(everything)
        print("export_all:", exported["records_exported"], "records of", exported["namespaces"])
        exported = db.export_namespace(os.path.join(folder, "exports", "recipes.jsonl"), "recipes")
        print("export_namespace:", exported["records_exported"], "records of", exported["namespaces"])
        with open(everything, encoding="utf-8") as lines:
            first = json.loads(lines.readline())
        print("first line:", first["namespace"], first["key"], first["metadata"])

    # import_file writes the exported records into another database, as they were.
    with quelmdb_py.connect(os.path.join(folder, "second")) as db:
        print("import_file:", counts(db.import_file(everything)))
        soup = db.memory.get("recipes", "soup")
        assert soup is not None
        print("imported:", soup.key, "-", soup.payload, soup.metadata, "version", soup.version)
        # The same file again updates what is there.
        print("again:", counts(db.import_file(everything)))

        # A bulk stream, built in memory. A record is an object with namespace, key, payload
        # and metadata; metadata values are tagged by kind ({"Int": 5}, {"String": "x"}, ...).
        records = [{"namespace": "bulk", "key": f"item-{i}", "payload": f"Bulk item number {i}.",
                    "metadata": {"n": {"Int": i}}, "vector": [float(i), 1.0]} for i in range(5)]
        bulk = db.bulk_import_bytes(bulk_stream(records))
        print("bulk_import_bytes:", bulk["total_records"], "records in", bulk["batches_committed"], "batch")
        print("bulk count where n >= 3:", db.count("bulk", filters={"n": {"$gte": 3}}))

        # The same stream read from a file.
        stream_path = os.path.join(folder, "more.qdbdump")
        with open(stream_path, "wb") as out:
            out.write(bulk_stream([{"namespace": "bulk", "key": "extra", "payload": "One more.", "metadata": {}}]))
        print("bulk_import:", db.bulk_import(stream_path)["total_records"], "record")

        # A stream whose frame is wrong is refused, and nothing is written.
        try:
            db.bulk_import_bytes(b"QDBJSON\n" + struct.pack("<BQ", 2, 0) + b"[]")
        except quelmdb_py.ValidationError as error:
            print("refused:", error)
        print("namespaces:", db.list_namespaces(), "bulk records:", db.count("bulk"))
