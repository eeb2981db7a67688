"""The per-call frame and the operation gate, driven through the _Probe hook with real
threads: argument extraction with its notes, the gate around close, errors mapped after the
lock is back."""
import threading
import time

import pytest

import quelmdb_py as q


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Text(str):
    pass


class Dict(dict):
    pass


def start(fn, *args, **kwargs):
    """Runs fn on a thread; returns the thread and a list that receives its result or error."""
    out = []

    def run():
        try:
            out.append(fn(*args, **kwargs))
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.001)


def joined(thread, timeout=10.0):
    thread.join(timeout)
    return not thread.is_alive()


def test_a_call_returns_its_result():
    p = q._Probe()
    assert p.call("abc") == ("abc", 0)
    assert p.call(text=Text("ab"), hold_ms=Index(1), metadata=Dict(a=1, b=[2]), upper=True) == ("AB", 2)
    assert p.call("x", metadata=None, error_position=None) == ("x", 0)
    assert (p.in_flight, p.closing) == (0, False)


EXTRACTION_ERRORS = [
    # kwargs, exception, message (None: the interpreter's own), parameter named in the note
    (dict(text=5), TypeError, "'int' object is not an instance of 'str'", "text"),
    (dict(text=None), TypeError, "'None' is not an instance of 'str'", "text"),
    (dict(text=b"x"), TypeError, "'bytes' object is not an instance of 'str'", "text"),
    (dict(text="\ud800"), UnicodeEncodeError, None, "text"),
    (dict(text="x", hold_ms=-1), OverflowError, None, "hold_ms"),
    (dict(text="x", hold_ms=2**64), OverflowError, None, "hold_ms"),
    (dict(text="x", hold_ms="1"), TypeError, "'str' object cannot be interpreted as an integer", "hold_ms"),
    (dict(text="x", hold_ms=1.0), TypeError, "'float' object cannot be interpreted as an integer", "hold_ms"),
    (dict(text="x", hold_ms=None), TypeError, None, "hold_ms"),  # a non-None default refuses None
    (dict(text="x", metadata=[("a", 1)]), TypeError, "'list' object is not an instance of 'dict'", "metadata"),
    (dict(text="x", error_position=-1), OverflowError, None, "error_position"),
    (dict(text="x", upper=1), TypeError, "'int' object is not an instance of 'bool'", "upper"),
    (dict(text="x", upper=None), TypeError, "'None' is not an instance of 'bool'", "upper"),
    (dict(text=5, hold_ms=-1), TypeError, None, "text"),  # the first parameter in signature order
]


def test_extraction_errors_carry_the_parameter_note():
    p = q._Probe()
    for kwargs, exc, message, param in EXTRACTION_ERRORS:
        with pytest.raises(exc) as info:
            p.call(**kwargs)
        if message is not None:
            assert str(info.value) == message, kwargs
        assert info.value.__notes__ == [f"while processing '{param}'"], kwargs
    assert p.in_flight == 0


def test_integer_parameter_widths():
    fits = [("u32", 0), ("u32", 2**32 - 1), ("u64", 2**64 - 1), ("i64", -(2**63)), ("i64", 2**63 - 1),
            ("u128", 0), ("u128", 2**64), ("u128", 2**128 - 1), ("u128", Index(2**100 + 5)), ("u64", True)]
    for width, v in fits:
        assert q._convert(width, v) == int(getattr(v, "v", v)), (width, v)
    too_big = [("u32", 2**32), ("u32", -1), ("u64", 2**64), ("u64", -1), ("i64", 2**63), ("i64", -(2**63) - 1),
               ("u128", 2**128), ("u128", -1)]
    for width, v in too_big:
        with pytest.raises(OverflowError) as info:
            q._convert(width, v)
        assert info.value.__notes__ == ["while processing 'value'"], (width, v)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        q._convert("u128", 1.0)


def test_numpy_bool_is_a_flag(np):
    assert q._Probe().call("a", upper=np.True_) == ("A", 0)


def test_binding_errors_are_the_interpreters():
    p = q._Probe()
    for args, kwargs in [((), {}), (("x",), {"bogus": 1}), (("x", 0), {"hold_ms": 0})]:
        with pytest.raises(TypeError) as info:
            p.call(*args, **kwargs)
        assert not hasattr(info.value, "__notes__")


def test_engine_error_is_mapped_and_the_guard_released():
    p = q._Probe()
    with pytest.raises(q.StorageError) as info:
        p.call("x", error_position=6)
    assert (str(info.value), info.value.code, info.value.retriable) == ("IO error: disk gone", "QUELMDB_IO_ERROR", False)
    assert p.in_flight == 0
    assert p.close() == 1


def test_a_failed_conversion_releases_its_guard():
    p = q._Probe()
    with pytest.raises(TypeError, match="Unsupported field value"):
        p.call("x", metadata={"a": object()})
    with pytest.raises(ValueError, match="position must be below 32"):
        p.call("x", error_position=99)
    assert p.in_flight == 0
    closer, out = start(p.close)
    assert joined(closer), "close waited for a call that had failed"
    assert out == [0]


def test_close_waits_for_the_call_in_flight():
    p = q._Probe()
    caller, result = start(p.call, "slow", hold_ms=300)
    wait_for(lambda: p.in_flight == 1)  # seen only because the call runs without the interpreter lock
    assert p.close() == 1, "close returned before the call in flight had finished"
    assert joined(caller) and result == [("slow", 0)]
    assert (p.in_flight, p.closing) == (0, True)


def test_calls_after_close_began_are_refused():
    p = q._Probe()
    caller, _ = start(p.call, "slow", hold_ms=400)
    wait_for(lambda: p.in_flight == 1)
    closer, closed = start(p.close)
    wait_for(lambda: p.closing)
    for attempt in range(2):  # while close waits, and after it returned
        with pytest.raises(RuntimeError) as info:
            p.call("x")
        assert type(info.value) is RuntimeError and str(info.value) == "database is closing"
        assert not any(hasattr(info.value, a) for a in ("code", "retriable", "hint", "__notes__"))
        if attempt == 0:
            assert joined(caller) and joined(closer) and closed == [1]
    # A wrong type is still reported before the gate; a bad dict content is not reached.
    with pytest.raises(TypeError, match="not an instance of 'str'"):
        p.call(5)
    with pytest.raises(RuntimeError, match="^database is closing$"):
        p.call("x", metadata={"a": object()})


def test_two_closers_both_return():
    p = q._Probe()
    caller, _ = start(p.call, "slow", hold_ms=300)
    wait_for(lambda: p.in_flight == 1)
    closers = [start(p.close) for _ in range(2)]
    for closer, closed in closers:
        assert joined(closer), "a second closer was never woken"
        assert closed == [1]
    assert joined(caller)


def test_calls_racing_a_close():
    p = q._Probe()
    results = []
    lock = threading.Lock()

    def caller(n):
        for i in range(200):
            try:
                out = p.call(f"{n}-{i}", hold_ms=i % 2)
            except RuntimeError as e:
                out = str(e)
            with lock:
                results.append(out)

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    wait_for(lambda: len(results) >= 50)
    first = p.close()
    for t in threads:
        assert joined(t)
    done = [r for r in results if isinstance(r, tuple)]
    refused = [r for r in results if r == "database is closing"]
    assert len(done) + len(refused) == len(results) == 1200
    assert first <= len(done) and p.close() == len(done)
    assert p.in_flight == 0
