"""Folders handed between releases, by hand: which opens are exact, refused, or mixed.

    python3 bench/older_release_trials.py --writer DIR --older DIR --reader DIR [--plant] [--rounds N]

Each DIR holds a built quelmdb_py module (a build's src/python). The writer writes a folder and
the older release touches it (an open and close; a round of writes and a close; a round, a
flush and a kill -9; a crash of the writer's round recovered and closed); then the reader opens
it and every key is checked for its last acknowledged write, whole. With --plant the writer's
folder is first made as the stamping release left it (tests/python/older_release_bytes.py).
Then, the other way, the reader writes and closes a folder (and kills a round in another), or
writes a round into the writer's folder, and the older release opens it: refused, or opened,
and whether it changed a file. A module built
with the sanitizers needs LD_PRELOAD in the environment, which the children inherit.
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
KEYS, ROUND, FIRST = 150, 300, 1_000

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import quelmdb_py as q
    from test_older_copy import faults_of, payload_of, vector_of
    what, path = sys.argv[3], sys.argv[4]
    if what == "open":
        last = int(sys.argv[5])
        try:
            db = q.connect(path)
        except q.Error as e:
            print(json.dumps({"refused": type(e).__name__, "message": str(e)[:400]}))
            sys.exit(0)
        with db:
            faults = faults_of(db, %d, %d, last, payload_of) if last >= 0 else []
        print(json.dumps("exact" if not faults else {"faults": len(faults), "first": faults[:2]}))
    else:
        first, end = int(sys.argv[5]), sys.argv[6]
        db = q.connect(path)
        for n in range(first, first + %d):
            db.put("a", f"k{n %% %d}", payload_of(n), metadata={"n": n}, vector=vector_of(n))
        if end in ("flushed-killed", "killed"):
            if end == "flushed-killed":
                db.flush()
            os.kill(os.getpid(), signal.SIGKILL)
        db.close()
    """ % (KEYS, FIRST, ROUND, KEYS)
)


def run(module, *args):
    done = subprocess.run([sys.executable, "-c", CHILD, module, TESTS, *map(str, args)],
                          capture_output=True, text=True, timeout=900)
    if args[0] == "open":
        if done.returncode != 0:
            return {"crashed": done.returncode, "stderr": done.stderr[-300:]}
        return json.loads(done.stdout.strip().splitlines()[-1])
    return done.returncode


def write(module, path, first, end):
    rc = run(module, "write", path, first, end)
    expected = -signal.SIGKILL if end in ("killed", "flushed-killed") else 0
    assert rc == expected, f"writer ended with {rc}"


def digest(path):
    out = {}
    for root, _, names in os.walk(path):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = hashlib.sha256(f.read()).hexdigest()
    return out


def touched_by_older(args, base):
    """The writer's folder, touched by the older release each way; the reader's verdicts."""
    sys.path.insert(0, TESTS)
    import older_release_bytes
    results = {}
    for touch in ("open-close", "write-close", "write-flush-kill", "crash-recovered"):
        path = os.path.join(base, "touched-" + touch)
        last = FIRST + ROUND - 1
        if touch == "crash-recovered":
            write(args.writer, path, FIRST, "closed")
            if args.plant:
                older_release_bytes.as_stamping_release(path)
            write(args.writer, path, FIRST + ROUND, "killed")  # the writer's crash
            last += ROUND
            older_open = run(args.older, "open", path, last)  # the older release recovers it
        else:
            write(args.writer, path, FIRST, "closed")
            if args.plant:
                older_release_bytes.as_stamping_release(path)
            if touch == "open-close":
                older_open = run(args.older, "open", path, last)
            else:
                write(args.older, path, FIRST + ROUND, "closed" if touch == "write-close" else "flushed-killed")
                last += ROUND
                older_open = "wrote"
        results[touch] = {"older": older_open, "reader": run(args.reader, "open", path, last),
                          "reader again": run(args.reader, "open", path, last)}
    return results


def handed_to_older(args, base):
    """The reader's own folders, opened by the older release."""
    results = {}
    for end in ("closed", "killed", "flushed-killed"):
        path = os.path.join(base, "reader-" + end)
        write(args.reader, path, FIRST, end)
        before = digest(path)
        got = run(args.older, "open", path, -1)
        results[end] = {"older": got, "files changed": sorted(k for k in set(before) | set(digest(path))
                                                             if before.get(k) != digest(path).get(k))}
        results[end]["reader after"] = run(args.reader, "open", path, FIRST + ROUND - 1)
    return results


def upgraded_by_reader(args, base):
    """The writer's folder, then a round of the reader's writes, closed; opened by the older
    release."""
    results = {}
    for touched in (False, True):
        path = os.path.join(base, "upgraded" + ("-touched" if touched else ""))
        write(args.writer, path, FIRST, "closed")
        if touched:
            write(args.older, path, FIRST + ROUND, "closed")
        write(args.reader, path, FIRST + 2 * ROUND, "closed")
        before = digest(path)
        got = run(args.older, "open", path, -1)
        after = digest(path)
        results["touched by the older release first" if touched else "the writer's"] = {
            "older": got, "files changed": sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k)),
            "reader after": run(args.reader, "open", path, FIRST + 3 * ROUND - 1)}
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--older", required=True)
    parser.add_argument("--reader", required=True)
    parser.add_argument("--plant", action="store_true")
    parser.add_argument("--skip-handed", action="store_true")
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix="older-release-")
    try:
        out = {"touched by the older release": touched_by_older(args, base)}
        if not args.skip_handed:
            out["the reader's folders handed to the older release"] = handed_to_older(args, base)
            out["the writer's folders the reader wrote to, handed to the older release"] = upgraded_by_reader(args, base)
        print(json.dumps(out, indent=1))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
