"""The keyspace store's trees from an older copy of the database folder beside its current
journals: all of `keyspaces/`, or the folder of the keyspace that holds the records. Every tree's
version names the oldest journal that may hold a write its tables lack, and the store raises it
before it lets journals go, so trees older than the journals are refused: `CorruptError` naming
the keyspace and its version file, no file changed. The advice is followed both ways: the part
put back as it was, and the whole folder from the older copy, each open with every record of
its moment.

The writes: two rounds of puts over keys k0..k19 of namespace "a" (put n storing {"n": n}),
each round flushed and closed; the older copy is taken between them.
"""
import os
import shutil

import pytest

import quelmdb_py as q
from test_crash_workload import copy_sparse
from test_journal_damage import files_under

KEYS = 20
ADVICE = "put the keyspace's folder back as it was at the damage, or the whole database folder from one copy"


def put_round(path, first):
    db = q.connect(path)
    for n in range(first, first + KEYS):
        db.put("a", f"k{n % KEYS}", f"record {n}", metadata={"n": n})
    db.flush()
    db.close()


def written(path):
    """Each key's write number, as an open serves it."""
    with q.connect(path) as db:
        return [db.memory.get("a", f"k{k}").metadata["n"] for k in range(KEYS)]


def take_part(folder, source, part):
    shutil.rmtree(os.path.join(folder, part))
    copy_sparse(os.path.join(source, part), os.path.join(folder, part))


@pytest.mark.parametrize("part", ["keyspaces", os.path.join("keyspaces", "1")])
def test_trees_from_an_older_copy_are_refused_naming_the_keyspace(tmp_path, part):
    newer, older, case = (str(tmp_path / name) for name in ("newer", "older", "case"))
    put_round(newer, 0)
    copy_sparse(newer, older)
    put_round(newer, KEYS)
    copy_sparse(newer, case)
    take_part(case, older, part)
    before = files_under(case)
    for read_only in (True, False):
        with pytest.raises(q.CorruptError) as refused:
            q.connect(case, read_only=read_only)
        message = str(refused.value)
        assert "'s version file " in message and os.path.join(case, "keyspaces") in message, message
        assert "but the oldest journal there is" in message and ADVICE in message, message
    assert files_under(case) == before, "the refused open changed a file"
    assert written(older) == list(range(KEYS)), "the whole folder from the older copy"
    take_part(case, newer, part)
    assert written(case) == list(range(KEYS, 2 * KEYS)), "the part put back"
