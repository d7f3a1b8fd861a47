"""What the differential models of the persistent collections share: memo
objects stood for by markers, the comparable form of loaded and model values,
and a workspace holding a root object with those memo objects."""

import dataclasses
import shutil
import tempfile

import vorlen


@vorlen.memo(id="test-model/Thing")
class Thing:
    pass


@dataclasses.dataclass(frozen=True)
class M:
    """Marker of the i-th memo object of a test's root."""

    i: int


MEMOS = 3


def resolve(value, memos):
    """The Python value a model value stands for."""
    if isinstance(value, M):
        return memos[value.i]
    if isinstance(value, tuple):
        return tuple(resolve(v, memos) for v in value)
    return value


def normal(value):
    """A hashable, comparable form of a loaded value or a model value: type and
    value, memo objects by their number, persistent tuples and lists as theirs."""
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


class Store:
    """A workspace at a fresh root holding a singleton root object of `root_type`
    with MEMOS memo objects; reopen commits, closes and opens it again."""

    def __init__(self, root_type):
        self.root_type = root_type
        self.dir = tempfile.mkdtemp(prefix="vln-model-")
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
