"""purge_expired of the expired tenth of a database against the engine deletes of the same ids
alone, both timed in C++ by handle_batch_bench on copies of one database.

The database: COUNT records (clustered 384-float vectors, 50-word payloads, 10 metadata fields),
every tenth with a time to live of a minute, written once with one put_batch. Each run copies
it twice and times, in alternating order and each in its own pinned process, with the handle's
clock a day ahead:
  purge   Embedded::purge_expired: the candidates from the scalar index, the records read, the
          nodes deleted, their histories, namespace, payload, text and sparse entries and their
          statistics removed in one batch;
  delete  StorageEngine::del of the same node ids, one call each: the floor under the purge.
Both check that COUNT/10 records went and the rest are counted.

Usage (a Release build of handle_batch_bench; see bench/results/listing.md):
  python bench/purge_bench.py --count 100000 --runs 3
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_records as br  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--dim", type=int, default=384)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--work", default="/tmp/quelm_purge_bench")
    args = p.parse_args()
    program = br.cpp_program(ROOT)
    data = os.path.join(args.work, "data-%d-%d" % (args.count, args.dim))
    os.makedirs(args.work, exist_ok=True)
    br.ensure_dump(program, data, args.count, args.dim, 50, 0)
    base = os.path.join(args.work, "base-%d" % args.count)
    if not os.path.exists(base):
        r = br.run_child([program, "put-expiring", base, data, "0", str(args.count), str(args.dim), "10",
                          str(args.count)])
        print("built %d records in %.1f s (untimed), load %s" % (args.count, r["seconds"], r["load"]), flush=True)
    print("count %d, pinned to %s, load %s" % (args.count, br.PIN, br.load_text()), flush=True)
    results = {"purge": [], "delete": []}
    for run in range(args.runs):
        order = ["purge", "delete"] if run % 2 == 0 else ["delete", "purge"]
        for how in order:
            db = br.copy_dir(base, os.path.join(args.work, how))
            r = br.run_child([program, "purge", db, how, str(args.count)])
            results[how].append(r)
            print("run %d %-6s %8.3f s (cpu %.3f s) removed %d left %d peak +%.1f MiB load %s" % (
                run + 1, how, r["seconds"], r.get("cpu_seconds", 0), r["removed"], r["left"], (r["peak_kib"] - r["rss_before_kib"]) / 1024,
                r["load"]), flush=True)
        ratio = results["purge"][-1]["seconds"] / results["delete"][-1]["seconds"]
        print("run %d purge / delete %.2f" % (run + 1, ratio), flush=True)
    for how, rs in results.items():
        print("%-6s seconds (min / median / max) %s" % (how, br.fmt3([r["seconds"] for r in rs], "%.3f")))
    ratios = [a["seconds"] / b["seconds"] for a, b in zip(results["purge"], results["delete"])]
    print("purge / delete per run (min / median / max) %s" % br.fmt3(ratios))
    cpu = [a["cpu_seconds"] / b["cpu_seconds"] for a, b in zip(results["purge"], results["delete"])]
    print("purge / delete CPU per run (min / median / max) %s" % br.fmt3(cpu))


if __name__ == "__main__":
    main()
