"""Maintenance: flush and compact, rebuild the vector index, check and repair the text index,
and read what the database knows about itself. None of these is needed for everyday use: the
database flushes, compacts and keeps its indexes in step on its own."""
import os
import tempfile

import quelmdb_py

with tempfile.TemporaryDirectory() as folder:
    with quelmdb_py.connect(os.path.join(folder, "db")) as db:
        for i in range(20):
            db.put("logbook", f"day-{i:02}", f"Day {i}: sailed {i * 3} miles along the coast.",
                   vector=[1.0, i / 20, 0.0])
        for i in range(5):
            db.memory.delete("logbook", f"day-{i:02}")

        # Write what is buffered to disk, shrink the write-ahead log, rewrite the data files.
        db.flush()
        db.compact_wal()
        compacted = db.compact_layout()
        print("compact_layout gives an int:", isinstance(compacted, int))

        # Rebuild the vector index from the stored records (deleted ones are skipped).
        report = db.rebuild_index()
        print("rebuild_index:", report["scanned_nodes"], "nodes,", report["indexed_vectors"], "vectors, success:",
              report["success"])
        report = db.reindex_hnsw_from_text("logbook", page_size=8)
        print("reindex_hnsw_from_text:", report["indexed_vectors"], "vectors, success:", report["success"])

        # The text index: the audit compares it with the records; deep=True also checks every
        # entry's positions and statistics. A failed audit says "repair_recommended".
        audit = db.audit_text_index("logbook", deep=True)
        print("audit:", audit["status"], "-", audit["records_scanned"], "records,",
              audit["missing_entries"], "missing,", audit["unexpected_entries"], "unexpected")
        repair = db.repair_text_index()
        print("repair_text_index:", repair["record_count"], "records, success:", repair["success"])
        print("audit after repair:", db.audit_text_index()["status"])

        # Expired records go at the next purge (none here: nothing was written with ttl_ms).
        print("purged:", db.purge_expired())

        # What the build supports and what the process has done (counters since it started).
        capabilities = db.system.capabilities()
        print("capabilities:", {"read_only": capabilities["read_only"], "persistence": capabilities["persistence"],
                                "vector_search": capabilities["vector_search"]})
        metrics = db.system.operational_metrics()
        print("text audits so far:", metrics["text_consistency_audits"])

    # A read-only open serves reads and refuses writes.
    with quelmdb_py.connect(os.path.join(folder, "db"), read_only=True) as db:
        print("read-only count:", db.count("logbook"))
        try:
            db.put("logbook", "day-99", "Not written.")
        except quelmdb_py.Error as error:
            print("read-only put:", type(error).__name__, "-", error)
