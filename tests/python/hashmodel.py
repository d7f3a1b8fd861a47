"""What the set and dict tests share: element strategies with memo objects
drawn as markers (resolved against the memo objects of the current opening, so
a reopen can swap them), a normal form for comparing loaded values with model
values as sets, a checker of an error's type and text, and a store that
commits and reopens its root."""

import dataclasses
import shutil
import tempfile

import pytest
from hypothesis import strategies as st

import vorlen


@vorlen.memo(id="test-hash/Thing")
class Thing:
    pass


@dataclasses.dataclass(frozen=True)
class M:
    """Marker of the i-th memo object of a test's root."""

    i: int


MEMOS = 3

# Ints span int64 but stay clear of 0 and 1 (equal to the bools); floats are
# never integral, so no int equals a float (above 2^61 an int and its equal
# float hash apart). Small ints and floats of equal hash keys (hash(0.5) ==
# 2**60) do occur: the buckets must tell them apart.
ints = st.integers(-(2**63), 2**63 - 1).filter(lambda i: i not in (0, 1)) | st.sampled_from([2**60, 2**62, -1])
floats = st.floats(allow_nan=False, allow_infinity=False).filter(lambda f: f != int(f)) | st.just(0.5)
texts = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=5) | st.sampled_from(["a\x00b", "a"])
scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    st.binary(max_size=5) | st.just(b"\x00y"),
    st.integers(0, MEMOS - 1).map(M),
)
# Tuples hash as the XOR of their items: (x, x) and () share the key 0, and
# (a, b) the key of (b, a).
tuples = st.recursive(
    st.tuples() | st.tuples(scalars) | st.tuples(scalars, scalars),
    lambda inner: st.tuples(scalars, inner) | st.tuples(inner, scalars),
    max_leaves=4,
)
elements = scalars | tuples


def resolve(value, memos):
    """The Python value a model value stands for."""
    if isinstance(value, M):
        return memos[value.i]
    if isinstance(value, tuple):
        return tuple(resolve(v, memos) for v in value)
    return value


def normal(value):
    """A hashable, comparable form of a loaded or a model value."""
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
    if isinstance(value, (list, vorlen.types.List)):
        return ("l", tuple(normal(v) for v in value))
    if isinstance(value, (tuple, vorlen.types.Tuple)):
        return ("t", tuple(normal(v) for v in value))
    raise AssertionError(f"unexpected value {value!r}")


def normals(values):
    return sorted(map(normal, values), key=repr)


def raises(call, error, text=None):
    """Runs call, which must raise `error` whose text is `text` (KeyError: its
    argument)."""
    with pytest.raises(error) as caught:
        call()
    if text is not None:
        message = caught.value.args[0] if caught.value.args else ""
        assert message == text or str(caught.value).startswith(text), (str(caught.value), text)
    return caught.value


class Store:
    """A workspace at a fresh root holding a singleton root object of `root_type`
    with MEMOS memo objects; reopen commits, closes and opens it again."""

    def __init__(self, root_type):
        self.root_type = root_type
        self.dir = tempfile.mkdtemp(prefix="vln-hash-")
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
