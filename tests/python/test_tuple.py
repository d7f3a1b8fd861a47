"""The persistent tuple: a differential state machine against Python tuples
(built from lists and from generators, read, counted by identity, compared,
across commits and reopens), then the edge cases, attributes and blank
instances."""

import gc
import operator

import pytest
from hypothesis import HealthCheck, Phase, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import vorlen
from conftest import run_child
from seqmodel import M, Store, Thing, needles, normal, raises, resolve, same, values


@vorlen.memo(id="test-tuple/Root", singleton=True)
class TupleRoot:
    pass


@vorlen.memo(id="test-tuple/Holder")
class Holder:
    pass


class TupleMachine(RuleBasedStateMachine):
    """Several tuples held by the root (attributes t0..t2), each with its model."""

    def __init__(self):
        super().__init__()
        self.store = Store(TupleRoot)
        self.models = {}

    def teardown(self):
        try:
            root = self.store.reopen("r")
            for name, model in self.models.items():
                t = getattr(root, name)
                assert [normal(v) for v in t] == [normal(v) for v in model]
            raises(lambda: vorlen.tuple([1]), RuntimeError, "Cannot modify read-only prefix: p")
        finally:
            self.store.close()

    def value(self, v):
        return resolve(v, self.store.memos)

    def held(self):
        return [(getattr(self.store.root, name), model) for name, model in self.models.items()]

    @invariant()
    def same_items(self):
        for t, model in self.held():
            assert type(t) is vorlen.types.Tuple
            assert len(t) == len(model)
            assert [normal(v) for v in t] == [normal(v) for v in model]

    @rule(slot=st.integers(0, 2), vs=st.lists(values, max_size=5),
          how=st.sampled_from(["list", "generator", "attribute", "lying"]))
    def make(self, slot, vs, how):
        items = [self.value(v) for v in vs]
        if how == "list":
            t = vorlen.tuple(items)
        elif how == "generator":
            t = vorlen.tuple(x for x in items)
        elif how == "lying":
            t = vorlen.tuple(Lying(items, len(items) + 2))
        else:
            t = tuple(items)
        setattr(self.store.root, f"t{slot}", t)
        self.models[f"t{slot}"] = tuple(vs)

    @rule(i=st.integers(-7, 7))
    def get_item(self, i):
        for t, model in self.held():
            if -len(model) <= i < len(model):
                assert normal(t[i]) == normal(model[i])
            else:
                raises(lambda: t[i], IndexError, "tuple index out of range")

    @rule(needle=needles)
    def count_and_index(self, needle):
        for t, model in self.held():
            found = [k for k, x in enumerate(model) if same(x, needle)]
            assert t.count(self.value(needle)) == len(found)
            if found:
                assert t.index(self.value(needle)) == found[0]
            else:
                raises(lambda: t.index(self.value(needle)), RuntimeError, "Item is not in a list ")

    @rule()
    def compare(self):
        for t, model in self.held():
            items = tuple(self.value(v) for v in model)
            assert t == items and not (t != items) and t == t
            assert t != items + (object(),) and (not model or t != items[:-1])
            assert t != list(items) and not (t == list(items))
            raises(lambda: t < items, TypeError)

    @rule()
    def commit(self):
        vorlen.commit()

    @rule()
    def reopen(self):
        self.store.reopen()


class Lying:
    """An iterable whose announced length is not what it yields."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return self.length


TupleMachine.TestCase.settings = settings(
    max_examples=30,
    stateful_step_count=20,
    deadline=None,
    derandomize=True,
    phases=(Phase.explicit, Phase.reuse, Phase.generate),
    suppress_health_check=list(HealthCheck),
)
TestTupleMachine = TupleMachine.TestCase


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


class TestEdges:
    def test_text_form(self, prefix):
        assert repr(vorlen.tuple([1])) == "(1)" and str(vorlen.tuple([1])) == "(1)"
        assert repr(vorlen.tuple()) == "()" and repr(vorlen.tuple([1, "a"])) == "(1, 'a')"

    def test_indexing(self, prefix):
        t = vorlen.tuple([1, 2, 3])
        assert t[-1] == 3 and t[0] == 1
        raises(lambda: t[3], IndexError, "tuple index out of range")
        raises(lambda: t[-4], IndexError, "tuple index out of range")
        raises(lambda: t[0:1], TypeError)
        raises(lambda: operator.setitem(t, 0, 1), TypeError)
        raises(lambda: hash(t), TypeError)

    def test_comparison(self, prefix):
        t = vorlen.tuple([1, 2])
        assert t == (1, 2) and (1, 2) == t and t != (1, 3) and t != (1,) and t != (1, 2, 3)
        assert not (t == [1, 2]) and t != [1, 2] and not (t == 5)
        raises(lambda: t < (1, 2), TypeError)
        assert vorlen.tuple([1, 2]) == vorlen.tuple([1, 2])
        # Equal strings stored apart compare by their contents.
        assert vorlen.tuple(["s", b"b"]) == vorlen.tuple(["s", b"b"]) and vorlen.tuple(["s"]) != vorlen.tuple(["t"])
        assert vorlen.tuple(()) == ()

        class Odd:
            def __ne__(self, other):
                raise ValueError("no comparison")

        raises(lambda: vorlen.tuple([1]) == (Odd(),), ValueError, "no comparison")

    def test_arguments(self, prefix):
        raises(lambda: vorlen.tuple(1, 2), TypeError, "tuple() expected at most 1 argument")
        raises(lambda: vorlen.tuple(5), TypeError)
        raises(lambda: vorlen.tuple([1]).count(), TypeError, "count() takes one argument.")
        raises(lambda: vorlen.tuple([1]).index(1, 2), TypeError, "index() takes one argument.")
        raises(lambda: vorlen.tuple([object()]), RuntimeError, "Type unsupported by vorlen: object")

        def broken():
            yield 1
            raise KeyError("gone")

        raises(lambda: vorlen.tuple(broken()), KeyError)

    def test_generators_and_lying_lengths(self, prefix):
        assert vorlen.tuple(x * 2 for x in range(4)) == (0, 2, 4, 6)
        assert list(vorlen.tuple(Lying([1, 2, 3], 1))) == [1, 2, 3]
        assert list(vorlen.tuple(Lying([1], 5))) == [1]

    def test_identity(self, prefix):
        thing = Thing()
        thing.n = 0
        text = "".join(["te", "xt"])
        t = vorlen.tuple([thing, text, None, thing])
        assert t.count(thing) == 2 and t.index(thing) == 0 and t.index(None) == 2
        # An equal string loads as an object of its own.
        assert t.count(text) == 0
        raises(lambda: t.index(text), RuntimeError, "Item is not in a list ")

    def test_iterator(self, prefix):
        t = vorlen.tuple([1, (2, 3)])
        it = iter(t)
        assert iter(it) is it and type(it) is vorlen.types.__dict__["vorlen.TupleIterator"]
        assert next(it) == 1 and next(it) == (2, 3)
        raises(lambda: next(it), StopIteration)
        assert 1 in t and 5 not in t


class TestAttributes:
    def test_tuple_attribute_persists(self, prefix):
        h = Holder()
        h.t = (1, "a", (2.5, None))
        assert type(h.t) is vorlen.types.Tuple and h.t is h.t
        TupleRoot().h = h
        vorlen.commit()
        vorlen.close()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")

            @vorlen.memo(id="test-tuple/Root", singleton=True)
            class TupleRoot:
                pass

            t = vorlen.fetch(TupleRoot).h.t
            print(type(t).__name__, t == (1, "a", (2.5, None)), vorlen.load(t))
            """,
        )
        assert done.stdout.split("\n")[0] == "Tuple True (1, 'a', (2.5, None))"


class TestBlankAndClosed:
    def test_blank_instances(self, prefix):
        blank = vorlen.types.Tuple()
        for call in (lambda: len(blank), lambda: blank[0], lambda: blank.count(1), lambda: blank.index(1),
                     lambda: iter(blank), lambda: repr(blank), lambda: blank == ()):
            raises(call, RuntimeError, "Object instance inaccessible")
        del blank
        it = vorlen.types.__dict__["vorlen.TupleIterator"]()
        raises(lambda: next(it), RuntimeError,
               "Instance of type: vln::object_model::TupleIterator is no longer accessible")
        del it
        gc.collect()

    def test_closed_prefix(self, prefix):
        t = vorlen.tuple([1, 2])
        it = iter(t)
        vorlen.close()
        for call in (lambda: len(t), lambda: t[0], lambda: t.count(1), lambda: next(it), lambda: t == (1, 2)):
            raises(call, RuntimeError, "Object instance inaccessible")
        del t, it

    def test_no_prefix(self, root):
        raises(lambda: vorlen.tuple(), RuntimeError, "vorlen: no default prefix exists")
        raises(lambda: vorlen.list(), RuntimeError, "vorlen: no default prefix exists")
        raises(lambda: vorlen.bytearray(b""), RuntimeError, "vorlen: no default prefix exists")


# --- Moving a tuple to another prefix -------------------------------------------------------

def _shared_list():
    shared = vorlen.list()
    TupleRoot().shared = shared
    return shared


# Items that follow a tuple into another prefix, made while the tuple's prefix is current.
MOVABLE = {
    "int": lambda: 5,
    "str": lambda: "text",
    "bytes": lambda: b"raw",
    "nested tuple": lambda: (1, "s", None),
    "empty list": lambda: vorlen.list(),
    "empty set": lambda: vorlen.set(),
    "empty dict": lambda: vorlen.dict(),
    "byte array": lambda: vorlen.bytearray(b"xy"),
    "tuple with an empty list": lambda: vorlen.tuple([vorlen.list(), "x"]),
}
# Items that make the move refuse, with the refusal.
REFUSED = {
    "list with items": (lambda: vorlen.list([1]), "List with items cannot be moved to another fixture"),
    "set with items": (lambda: vorlen.set([1]), "Set with items cannot be moved to another fixture"),
    "dict with items": (lambda: vorlen.dict({1: 2}), "Dict with items cannot be moved to another fixture"),
    "tuple with a list with items": (lambda: vorlen.tuple([b"z", vorlen.list([1])]),
                                     "List with items cannot be moved to another fixture"),
    "list held elsewhere": (_shared_list, "List with references cannot be moved to another fixture"),
    "memo object": (lambda: Holder(), "Tuple with object references cannot be moved to another fixture"),
}


def _prefix(value):
    return vorlen._get_prefix_of(value)[0]


def _plain(value):
    """A value's contents and the prefix of every collection in it."""
    if isinstance(value, (tuple, vorlen.types.Tuple)):
        return ("tuple", _prefix(value) if isinstance(value, vorlen.types.Tuple) else None,
                [_plain(v) for v in value])
    if isinstance(value, vorlen.types.List):
        return ("list", _prefix(value), [_plain(v) for v in value])
    if isinstance(value, vorlen.types.Set):
        return ("set", _prefix(value), sorted(map(repr, value)))
    if isinstance(value, vorlen.types.Dict):
        return ("dict", _prefix(value), sorted((repr(k), repr(v)) for k, v in value.items()))
    if isinstance(value, vorlen.types.ByteArray):
        return ("bytearray", _prefix(value), bytes(value))
    if vorlen.is_memo(value):
        return ("memo", vorlen.uuid(value))
    return value


def _moved(plain, prefix):
    """The plain form of a tuple after it moved to `prefix` with its collections."""
    if isinstance(plain, tuple) and plain and plain[0] in ("tuple", "list", "set", "dict", "bytearray"):
        inner = plain[2]
        if plain[0] in ("tuple", "list"):
            inner = [_moved(v, prefix) for v in inner]
        return (plain[0], prefix if plain[1] else None, inner)
    return plain


def _reopen(root, *names):
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    for name in names:
        vorlen.open(name)


@pytest.mark.parametrize("refused", REFUSED)
def test_a_refused_move_leaves_the_tuple_as_it_was(root, refused):
    """The refused item at every position, after items of every kind that moves."""
    make_bad, message = REFUSED[refused]
    kinds = list(MOVABLE)
    vorlen.open("b")
    holder = Holder()
    TupleRoot().holder = holder
    vorlen.open("a")
    kept, models = [], []
    for position in range(len(kinds) + 1):
        items = [MOVABLE[kind]() for kind in kinds]
        items.insert(position, make_bad())
        t = vorlen.tuple(items)
        model = _plain(t)
        with pytest.raises((RuntimeError, AttributeError)) as raised:
            holder.t = t
        assert message in str(raised.value), position
        assert _plain(t) == model, position
        assert not hasattr(holder, "t")
        kept.append(t)
        models.append(model)
    TupleRoot().kept = kept
    _reopen(root, "a", "b")
    vorlen.open("a")
    assert [_plain(t) for t in TupleRoot().kept] == models


def test_a_move_takes_every_kind_of_item_along(root):
    vorlen.open("b")
    holder = Holder()
    TupleRoot().holder = holder
    vorlen.open("a")
    TupleRoot()
    vorlen.commit()
    space = _allocated()
    t = vorlen.tuple([MOVABLE[kind]() for kind in MOVABLE])
    model = _plain(t)
    holder.t = t
    assert holder.t is t and _plain(t) == _moved(model, "b")
    # What the tuple held in its old prefix went with it.
    vorlen.commit()
    vorlen.open("a")
    assert _allocated() == space
    _reopen(root, "a", "b")
    vorlen.open("b")
    assert _plain(TupleRoot().holder.t) == _moved(model, "b")


def _allocated():
    return sum(m["size"] - m["admin_space_size"] - m["remaining_capacity"]
               for m in vorlen.get_slab_metrics().values() if m["remaining_capacity"] > 0)
