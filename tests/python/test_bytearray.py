"""The persistent byte array: a differential state machine against a model over
`bytearray` (insert inserts, a byte outside 0..255 is a ValueError, positions
past the end are RuntimeErrors on writes and IndexErrors on reads, count
counts overlapping matches), across commits and reopens; then the forwarded
`bytes` methods, the factory, comparison and blank instances."""

import gc
import operator

import pytest
from hypothesis import HealthCheck, Phase, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import vorlen
from seqmodel import Store, raises

U64 = 2**64


@vorlen.memo(id="test-bytearray/Root", singleton=True)
class BytesRoot:
    pass


bytes_values = st.integers(-2, 258) | st.sampled_from(["a", 1.5, None, 2**70])


def overlapping(text, pattern):
    if not pattern:
        return len(text) + 1
    return sum(1 for i in range(len(text) - len(pattern) + 1) if text[i:i + len(pattern)] == pattern)


def byte_error(value):
    """The error storing `value` as a byte gives, or None."""
    if not isinstance(value, int):
        return RuntimeError, "Expected an integer object, got " + type(value).__name__
    if not 0 <= value <= 255:
        return ValueError, "byte must be in range(0, 256)"
    return None


class BytesMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.store = Store(BytesRoot)
        self.store.root.b = vorlen.bytearray(b"")
        self.b = self.store.root.b
        self.model = bytearray()

    def teardown(self):
        try:
            self.b = None
            b = self.store.reopen("r").b
            assert bytes(b) == bytes(self.model)
            for mutate in (lambda: b.append(1), lambda: b.extend([1]), lambda: b.insert(0, 1),
                           lambda: operator.setitem(b, 0, 1), lambda: b.upper(),
                           lambda: vorlen.bytearray(b"x")):
                raises(mutate, RuntimeError, "Cannot modify read-only prefix: p")
            assert bytes(b) == bytes(self.model)
        finally:
            self.store.close()

    @invariant()
    def same_bytes(self):
        assert len(self.b) == len(self.model)
        assert bytes(self.b) == bytes(self.model)

    @rule(v=bytes_values)
    def append(self, v):
        error = byte_error(v)
        if error:
            raises(lambda: self.b.append(v), *error)
        else:
            self.b.append(v)
            self.model.append(v)

    @rule(vs=st.lists(bytes_values, max_size=5))
    def extend(self, vs):
        good = []
        for v in vs:
            if byte_error(v):
                break
            good.append(v)
        if len(good) < len(vs):
            raises(lambda: self.b.extend(iter(vs)), *byte_error(vs[len(good)]))
        else:
            self.b.extend(iter(vs))
        self.model.extend(good)

    @rule(i=st.integers(-2, 8), v=bytes_values)
    def insert(self, i, v):
        n = len(self.model)
        if not 0 <= i <= n:
            raises(lambda: self.b.insert(i, v), RuntimeError, f"Index out of range: {i % U64}")
        elif byte_error(v):
            raises(lambda: self.b.insert(i, v), *byte_error(v))
        else:
            self.b.insert(i, v)
            self.model.insert(i, v)

    @rule(i=st.integers(-8, 8), v=bytes_values)
    def set_item(self, i, v):
        n = len(self.model)
        j = i + n if i < 0 else i
        if not 0 <= j < n:
            raises(lambda: operator.setitem(self.b, i, v), RuntimeError, f"Index out of range: {j % U64}")
        elif byte_error(v):
            raises(lambda: operator.setitem(self.b, i, v), *byte_error(v))
        else:
            self.b[i] = v
            self.model[j] = v

    @rule(i=st.integers(-8, 8))
    def get_item(self, i):
        n = len(self.model)
        j = i + n if i < 0 else i
        if 0 <= j < n:
            assert self.b[i] == self.model[j]
        else:
            raises(lambda: self.b[i], IndexError, f"Index out of range: {j % U64}")

    @rule(pattern=st.integers(-1, 256) | st.binary(max_size=3), as_array=st.booleans())
    def count(self, pattern, as_array):
        text = bytes(self.model)
        if isinstance(pattern, int):
            if 0 <= pattern <= 255:
                assert self.b.count(pattern) == text.count(bytes([pattern]))
            else:
                raises(lambda: self.b.count(pattern), ValueError, "byte must be in range(0, 256)")
            return
        needle = vorlen.bytearray(pattern) if as_array else pattern
        assert self.b.count(needle) == overlapping(text, pattern)

    @rule(name=st.sampled_from(["upper", "lower", "strip", "capitalize", "swapcase", "title", "zfill",
                                "center", "replace", "split", "find", "startswith", "isdigit",
                                "splitlines", "partition", "decode", "index", "join"]))
    def forwarded(self, name):
        args = {"zfill": (6,), "center": (7,), "replace": (b"a", b"xy"), "find": (b"b",),
                "startswith": (b"a",), "partition": (b"a",), "index": (b"a",),
                "decode": ("latin-1",), "join": ([b"1", b"2"],)}.get(name, ())
        text = bytes(self.model)
        try:
            expected = getattr(text, name)(*args)
        except ValueError as e:
            raises(lambda: getattr(self.b, name)(*args), ValueError, str(e))
            return
        got = getattr(self.b, name)(*args)
        if isinstance(expected, bytes):
            assert type(got) is vorlen.types.ByteArray and bytes(got) == expected
        else:
            assert type(got) is type(expected) and got == expected

    @rule()
    def compare(self):
        same = vorlen.bytearray(bytes(self.model))
        assert self.b == same and not (self.b != same)
        assert self.b != vorlen.bytearray(bytes(self.model) + b"!")
        assert self.b != bytes(self.model)
        assert list(self.b) == list(self.model)
        assert all(v in self.b for v in self.model[:3])

    @rule()
    def commit(self):
        vorlen.commit()

    @rule()
    def reopen(self):
        self.b = None
        self.b = self.store.reopen().b


BytesMachine.TestCase.settings = settings(
    max_examples=30,
    stateful_step_count=25,
    deadline=None,
    derandomize=True,
    phases=(Phase.explicit, Phase.reuse, Phase.generate),
    suppress_health_check=list(HealthCheck),
)
TestBytesMachine = BytesMachine.TestCase


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


class TestEdges:
    def test_insert(self, prefix):
        b = vorlen.bytearray(b"abc")
        b.insert(1, 120)
        assert bytes(b) == b"axbc"
        b = vorlen.bytearray(b"abc")
        b.insert(3, 1)
        assert bytes(b) == b"abc\x01"
        raises(lambda: b.insert(5, 1), RuntimeError, "Index out of range: 5")
        raises(lambda: b.insert("1", 1), TypeError, "insert() takes an integer as first argument")
        raises(lambda: b.insert(1), TypeError, "insert() takes exactly two argument")
        raises(lambda: b.insert(2**40, 1), OverflowError)
        assert bytes(b) == b"abc\x01"

    def test_values(self, prefix):
        b = vorlen.bytearray(b"")
        raises(lambda: b.append(300), ValueError, "byte must be in range(0, 256)")
        raises(lambda: b.append(-1), ValueError, "byte must be in range(0, 256)")
        raises(lambda: b.append("a"), RuntimeError, "Expected an integer object, got str")
        b.append(255)
        b.append(True)
        assert bytes(b) == b"\xff\x01"
        raises(lambda: operator.delitem(b, 0), TypeError)
        raises(lambda: b[0:1], TypeError)
        raises(lambda: b.append(), TypeError, "append() takes exactly one argument")
        raises(lambda: b.extend(5), TypeError, "extend() argument must be iterable.")
        raises(lambda: b.extend(), TypeError, "extend() takes one argument.")
        assert bytes(b) == b"\xff\x01"

    def test_count(self, prefix):
        b = vorlen.bytearray(b"aaaa")
        assert b.count(b"aa") == 3 and b.count(b"") == 5 and b.count(97) == 4 and b.count(b"aaaaa") == 0
        assert vorlen.bytearray(b"abababa").count(b"aba") == 3
        assert b.count(vorlen.bytearray(b"aaa")) == 2
        raises(lambda: b.count(256), ValueError, "byte must be in range(0, 256)")
        raises(lambda: b.count("a"), TypeError, "count() takes an integer, bytearray or bytes as argument")
        raises(lambda: b.count(), TypeError, "count() takes exactly one argument")

    def test_forwarded(self, prefix):
        b = vorlen.bytearray(b"ab")
        up = b.upper()
        assert type(up) is vorlen.types.ByteArray and bytes(up) == b"AB" and bytes(b) == b"ab"
        assert b.split() == [b"ab"] and b.find(b"b") == 1 and b.decode() == "ab"
        raises(lambda: b.index(b"z"), ValueError)
        raises(lambda: b.upper(1), TypeError)
        # New arrays live in the current prefix, not the source's.
        vorlen.open("q")
        other = b.upper()
        holder = Holder()
        holder.b = other
        assert bytes(holder.b) == b"AB"

    def test_factory(self, prefix):
        raises(lambda: vorlen.bytearray("abc"), TypeError, "bytearray() argument needs to be bytearray")
        raises(lambda: vorlen.bytearray(), TypeError, "make_bytearray() takes exacly 1 arguments")
        raises(lambda: vorlen.bytearray(b"a", b"b"), TypeError, "make_bytearray() takes exacly 1 arguments")
        a = vorlen.bytearray(b"xy")
        assert a == vorlen.bytearray(b"xy") and a != vorlen.bytearray(b"x") and a != b"xy"
        raises(lambda: a < a, TypeError)
        raises(lambda: hash(a), TypeError)
        assert list(a) == [120, 121] and 120 in a and bytes(a) == b"xy"

    def test_blank(self, prefix):
        blank = vorlen.types.ByteArray()
        for call in (lambda: len(blank), lambda: blank[0], lambda: blank.append(1), lambda: blank.count(1),
                     lambda: blank.upper(), lambda: blank == vorlen.bytearray(b""),
                     lambda: vorlen.bytearray(b"").count(blank)):
            raises(call, RuntimeError, "Object instance inaccessible")
        del blank
        gc.collect()


@vorlen.memo(id="test-bytearray/Holder")
class Holder:
    pass
