"""A first day with the client: the calls a newcomer makes, right and wrong, and what each
gives. A path is a str (a pathlib path is refused with TypeError, as bytes are); a folder this
process has open already is refused as this process's, not another one's; an IQL syntax error names its line
and column; a call on a closed client raises RuntimeError "database is closing" (the
interpreter's own, not the module's Error class)."""
import re

import pytest

import quelmdb_py as q


class Day:
    """The newcomer's session: a folder with one record, `db` open on it."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.folder = tmp / "memories"
        self.db = q.connect(str(self.folder))
        self.db.put("notes", "tea", "Green tea is best below boiling.")

    def reopen_closed(self):
        self.db.close()
        return self.db


def opened(client):
    with client as db:
        return db.count("notes")


# (what the newcomer does, the call, the answer: a value, or (exception class, message)). A
# message is matched whole; "{folder}" stands for the database folder as it was given.
CASES = [
    # Paths: a str; neither a pathlib path nor bytes is taken for one.
    ("connect(pathlib.Path)", lambda d: q.connect(d.tmp / "fresh"),
     (TypeError, "'PosixPath' object is not an instance of 'str'")),
    ("export_all(pathlib.Path)", lambda d: d.db.export_all(d.tmp / "out" / "all.jsonl"),
     (TypeError, "'PosixPath' object is not an instance of 'str'")),
    ("connect(str(pathlib.Path))", lambda d: opened(q.connect(str(d.tmp / "fresh"))), 0),
    ("connect(bytes)", lambda d: q.connect(b"memories"), (TypeError, "'bytes' object is not an instance of 'str'")),
    # A folder this process holds already.
    ("connect the open folder again", lambda d: q.connect(str(d.folder)),
     (q.BusyError, "Database busy: Database at '{folder}' is already open in this process. Cannot acquire "
                   "exclusive writer lock within timeout: close the other handle first.")),
    ("connect it again as a str, read-only", lambda d: q.connect(str(d.folder), read_only=True),
     (q.BusyError, "Database busy: Database at '{folder}' is open for writing in this process. Cannot acquire "
                   "shared read-only lock within timeout: close the other handle first.")),
    # IQL syntax errors: the line and column where the statement went wrong.
    ("query('from x')", lambda d: d.db.query("from x"),
     (q.ValidationError, 'IQL parse error at line 1, col 1: Parsing Error: Error { input: "from x", code: Tag }')),
    ("query over two lines", lambda d: d.db.query("FROM person\nWHERE name = Ada"),
     (q.ValidationError,
      'IQL parse error at line 2, col 1: Parsing Error: Error { input: "WHERE name = Ada", code: Eof }')),
    ("query with a broken number", lambda d: d.db.query("INSERT NODE#1 TYPE doc {a: 1e}"),
     (q.ValidationError, 'IQL parse error at line 1, col 27: Parsing Failure: Error { input: "1e}", code: Float }')),
    # Other first mistakes.
    ("connect(backend='Memory')", lambda d: q.connect(str(d.tmp / "m"), backend="Memory"),
     (ValueError, 'Unknown backend "Memory" \u2014 known values: rocksdb, memory (or None for the default, ostrel)')),
    ("connect a missing folder read-only", lambda d: q.connect(str(d.tmp / "none"), read_only=True),
     (q.NotFoundError, "database_path not found: {tmp}/none")),
    ("put into 'my notes'", lambda d: d.db.put("my notes", "k", "p"),
     (q.ValidationError, "Validation error on namespace: namespace may contain only A-Z, a-z, 0-9, '.', '_', "
                         "'/', '-'")),
    ("get on the client", lambda d: d.db.get("notes", "tea"),
     (AttributeError, "'quelmdb_py.Client' object has no attribute 'get'")),
    ("get a missing key", lambda d: d.db.memory.get("notes", "coffee"), None),
    # A closed client: the interpreter's RuntimeError, for every gated call.
    ("put after close", lambda d: d.reopen_closed().put("notes", "k", "p"), (RuntimeError, "database is closing")),
    ("count through db.memory after close", lambda d: d.reopen_closed().memory.count("notes"),
     (RuntimeError, "database is closing")),
]


@pytest.mark.parametrize("what, call, answer", CASES, ids=[c[0] for c in CASES])
def test_first_day_calls(tmp_path, monkeypatch, what, call, answer):
    monkeypatch.setenv("QUELMDB_FILE_LOCK_TIMEOUT_MS", "0")  # a refused open answers at once
    day = Day(tmp_path)
    try:
        fill = lambda text: text.replace("{folder}", str(day.folder)).replace("{tmp}", str(tmp_path))
        if isinstance(answer, tuple) and isinstance(answer[0], type):
            kind, message = answer
            with pytest.raises(Exception) as info:
                call(day)
            assert type(info.value) is kind, (what, info.value)
            assert str(info.value) == fill(message)
            if kind is RuntimeError:
                assert not isinstance(info.value, q.Error) and not hasattr(info.value, "code")
        else:
            assert call(day) == (fill(answer) if isinstance(answer, str) else answer)
    finally:
        day.db.close()


def test_a_folder_closed_by_this_process_opens_again_at_once(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELMDB_FILE_LOCK_TIMEOUT_MS", "0")
    folder = str(tmp_path / "db")
    for _ in range(3):
        with q.connect(folder) as db:
            db.put("notes", "k", "p")
        db = q.connect(folder, read_only=True)
        assert db.count("notes") == 1
        del db  # dropped without close: its hold goes with it
    keep = q.connect(folder)
    with pytest.raises(q.BusyError, match=re.escape("is already open in this process")):
        q.connect(folder)
    keep.close()
