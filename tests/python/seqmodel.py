"""What the sequence tests share: value strategies with memo objects drawn as
markers (resolved against the memo objects of the current opening, so a
reopen can swap them), a normal form for comparing loaded values with model
values, and a helper that checks an error's type and text."""

import dataclasses
import shutil
import tempfile

import pytest
from hypothesis import strategies as st

import vorlen


@vorlen.memo(id="test-seq/Thing")
class Thing:
    pass


@dataclasses.dataclass(frozen=True)
class M:
    """Marker of the i-th memo object of a test's root."""

    i: int


MEMOS = 3

ints = st.integers(-(2**63), 2**63 - 1)
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=6) | st.just("a\x00b")
scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    st.floats(allow_nan=False),
    texts,
    st.binary(max_size=6),
    st.integers(0, MEMOS - 1).map(M),
)
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=3).map(tuple), max_leaves=5)
# What count/index/remove look for: objects whose identity survives loading.
needles = st.one_of(st.none(), st.booleans(), st.integers(0, MEMOS - 1).map(M))


def resolve(value, memos):
    """The Python value a model value stands for."""
    if isinstance(value, M):
        return memos[value.i]
    if isinstance(value, tuple):
        return tuple(resolve(v, memos) for v in value)
    return value


def normal(value):
    """A comparable form of a loaded value or a model value: type and value,
    memo objects by their number, persistent tuples as tuples."""
    if isinstance(value, M):
        return ("m", value.i)
    if isinstance(value, Thing):
        return ("m", value.n)
    if value is None or isinstance(value, bool):
        return ("c", value)
    if isinstance(value, int):
        return ("i", value)
    if isinstance(value, float):
        return ("f", repr(value))
    if isinstance(value, (str, bytes)):
        return (type(value).__name__, value)
    if isinstance(value, (tuple, vorlen.types.Tuple)):
        return ("t", tuple(normal(v) for v in value))
    if isinstance(value, (list, vorlen.types.List)):
        return ("l", tuple(normal(v) for v in value))
    raise AssertionError(f"unexpected value {value!r}")


def same(item, needle):
    """Identity of a model item with a needle, as the store matches them."""
    if isinstance(needle, M):
        return isinstance(item, M) and item.i == needle.i
    return item is needle


def raises(call, error, text=None):
    """Runs call, which must raise `error` whose text ends with `text`."""
    with pytest.raises(error) as caught:
        call()
    if text is not None:
        # An IndexError raised by the core carries its full text, the message
        # ending in a line end.
        message = str(caught.value)
        assert message.endswith(text) or text + "\n" in message, (message, text)
    return caught.value


class Store:
    """A workspace at a fresh root holding a singleton root object of `root_type`
    with MEMOS memo objects; reopen closes and opens it again."""

    def __init__(self, root_type):
        self.root_type = root_type
        self.dir = tempfile.mkdtemp(prefix="vln-seq-")
        vorlen.close()
        vorlen._init(self.dir, {"autocommit": False})
        vorlen.open("p")
        self.root = root_type()
        for i in range(MEMOS):
            thing = Thing()
            thing.n = i
            setattr(self.root, f"m{i}", thing)
        self.memos = self._memos()

    def _memos(self):
        return [getattr(self.root, f"m{i}") for i in range(MEMOS)]

    def reopen(self, mode="rw"):
        vorlen.commit()
        self.root = self.memos = None
        vorlen.close()
        vorlen._init(self.dir, {"autocommit": False})
        if mode == "r":
            vorlen.open("p", "r")
            self.root = vorlen.fetch(self.root_type)
        else:
            vorlen.open("p")
            self.root = self.root_type()
        self.memos = self._memos()
        return self.root

    def close(self):
        self.root = self.memos = None
        vorlen.close()
        shutil.rmtree(self.dir, ignore_errors=True)
