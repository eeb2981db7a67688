"""The keyspace store's trees from an older copy of the database folder beside its current
journals: all of `keyspaces/`. Every tree's
version names the oldest journal that may hold a write its tables lack, and the store raises it
before it lets journals go, so trees older than the journals are refused: `CorruptError` naming
the keyspace and its version file, no file changed. The advice is followed both ways: the part
put back as it was, and the whole folder from the older copy, each open with every record of
its moment.

The writes: two rounds of puts over keys k0..k19 of namespace "a" (put n storing {"n": n} and
a payload of 240 KB), each round flushed and closed; the older copy is taken between them. The
second round takes the store's journal past its 64 MiB rotation, so its flush lets the journals
of the first round go.
"""
import os
import shutil

import pytest

import quelmdb_py as q
from test_crash_workload import copy_sparse
from test_journal_damage import files_under

KEYS = 20
ROUND = 150  # puts a round: 36 MB of payloads
PAYLOAD = "tea " * 60_000
ADVICE = "put the keyspace's folder back as it was at the damage, or the whole database folder from one copy"


def put_round(path, first):
    db = q.connect(path)
    for n in range(first, first + ROUND):
        db.put("a", f"k{n % KEYS}", PAYLOAD, metadata={"n": n})
    db.flush()
    db.close()


def written(path):
    """Each key's write number, as an open serves it."""
    with q.connect(path) as db:
        return [db.memory.get("a", f"k{k}").metadata["n"] for k in range(KEYS)]


def take_part(folder, source, part):
    shutil.rmtree(os.path.join(folder, part))
    copy_sparse(os.path.join(source, part), os.path.join(folder, part))


# One part only: the journal rotates at 64 MiB, so each folder takes 72 MB of puts (about a
# minute under the sanitizers); the store's own tests (FolderMomentsTest) cover each part.
@pytest.mark.parametrize("part", ["keyspaces"])
def test_trees_from_an_older_copy_are_refused_naming_the_keyspace(tmp_path, part):
    newer, older, case = (str(tmp_path / name) for name in ("newer", "older", "case"))
    put_round(newer, 0)
    copy_sparse(newer, older)
    put_round(newer, ROUND)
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
    def last(first):
        return [max(n for n in range(first, first + ROUND) if n % KEYS == k) for k in range(KEYS)]
    assert written(older) == last(0), "the whole folder from the older copy"
    take_part(case, newer, part)
    assert written(case) == last(ROUND), "the part put back"
