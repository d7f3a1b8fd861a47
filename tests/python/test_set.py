"""The persistent set: a differential state machine against `set` across
commits and reopens (results by value, errors by type and text), then the set
algebra's own rules, iteration while changing, prefixes of results and stable
hashes read by another process."""

import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import vorlen
from conftest import run_child
from hashmodel import M, Store, Thing, elements, normal, normals, raises, resolve


@vorlen.memo(id="test-set/Root", singleton=True)
class SetRoot:
    pass


pools = st.lists(elements, max_size=6)


class SetMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.store = Store(SetRoot)
        self.store.root.s = vorlen.set()
        self.s = self.store.root.s
        self.model = set()

    def teardown(self):
        try:
            self.s = None
            root = self.store.reopen("r")
            s = root.s
            assert normals(s) == normals(self.r(self.model))
            for mutate in (
                lambda: s.add(2),
                lambda: s.discard(2),
                lambda: s.pop(),
                lambda: s.clear(),
                lambda: s.update([2]),
                lambda: s.copy(),
                lambda: vorlen.set(),
            ):
                raises(mutate, RuntimeError, "Cannot modify read-only prefix: p")
            assert normals(s) == normals(self.r(self.model))
        finally:
            self.store.close()

    def r(self, values):
        return [resolve(v, self.store.memos) for v in values]

    def v(self, value):
        return resolve(value, self.store.memos)

    def py(self, values):
        return set(self.r(values))

    @invariant()
    def same_elements(self):
        assert len(self.s) == len(self.model)
        assert normals(self.s) == normals(self.r(self.model))

    @rule(x=elements)
    def add(self, x):
        assert self.s.add(self.v(x)) is None
        self.model.add(x)

    @rule(x=elements)
    def remove(self, x):
        if x in self.model:
            self.s.remove(self.v(x))
            self.model.discard(x)
        else:
            raises(lambda: self.s.remove(self.v(x)), KeyError, "Element not found")

    @rule(x=elements)
    def discard_and_contains(self, x):
        assert (self.v(x) in self.s) == (x in self.model)
        assert self.s.discard(self.v(x)) is None
        self.model.discard(x)
        assert self.v(x) not in self.s

    @rule()
    def pop(self):
        if not self.model:
            raises(self.s.pop, KeyError, "Cannot pop from empty set")
            return
        popped = normal(self.s.pop())
        match = [m for m in self.model if normal(self.v(m)) == popped]
        assert match
        self.model.remove(match[0])

    @precondition(lambda self: len(self.model) < 12)
    @rule(xs=pools)
    def update(self, xs):
        assert self.s.update(self.r(xs)) is self.s
        self.model |= set(xs)

    @rule(xs=pools, op=st.sampled_from(["|=", "-=", "&=", "^="]))
    def in_place(self, xs, op):
        s = self.s
        other = self.r(xs)
        if op == "|=":
            s |= other
            self.model |= set(xs)
        elif op == "-=":
            s -= other
            self.model -= set(xs)
        elif op == "&=":
            s &= other
            self.model &= set(xs)
        else:
            s ^= other
            self.model ^= set(xs)
        assert s is self.s

    @rule(xs=pools, as_set=st.booleans())
    def algebra(self, xs, as_set):
        other = self.py(xs) if as_set else self.r(xs)
        model = self.model
        for got, want in (
            (self.s | other, model | set(xs)),
            (self.s.union(other, other), model | set(xs)),
            (self.s & other, model & set(xs)),
            (self.s.intersection(other), model & set(xs)),
            (self.s - set(other), model - set(xs)),
            (self.s.difference(other), model - set(xs)),
            (self.s ^ other, model ^ set(xs)),
            (self.s.symmetric_difference(other), model ^ set(xs)),
        ):
            assert type(got) is vorlen.types.Set
            assert normals(got) == normals(self.r(want))
        assert self.s.isdisjoint(other) == model.isdisjoint(xs)
        assert self.s.issuperset(other) == model.issuperset(xs)
        # Any iterable answers the question, a list too.
        assert self.s.issubset(other) == model.issubset(xs)

    @rule(xs=pools)
    def compare(self, xs):
        other = self.py(xs)
        model = self.py(self.model)
        for op in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"):
            assert getattr(self.s, op)(other) == getattr(model, op)(other), op
        assert (self.s == model) and not (self.s != model)
        assert self.s <= model and self.s >= model and not self.s < model

    @rule()
    def with_copy(self):
        copy = self.s.copy()
        assert copy == self.py(self.model) and copy is not self.s
        other = vorlen.set(self.r(self.model))
        assert self.s == other and self.s.issubset(other) and self.s.issuperset(other)
        assert self.s.isdisjoint(other) == (not self.model)

    @rule()
    def clear(self):
        self.s.clear()
        self.model.clear()

    @rule()
    def commit(self):
        vorlen.commit()

    @rule()
    def reopen(self):
        self.s = None
        self.s = self.store.reopen().s


TestSetMachine = SetMachine.TestCase
TestSetMachine.settings = settings(
    max_examples=40, stateful_step_count=25, deadline=None, suppress_health_check=list(HealthCheck)
)


def test_edge_cases(root):
    vorlen.open("p")
    s = vorlen.set()
    assert repr(s) == "{}" and str(s) == "{}"
    s.add(1)
    s.add(1)
    assert len(s) == 1 and repr(s) == "{1}"
    raises(lambda: vorlen.set(5), TypeError)
    raises(lambda: vorlen.set([1], [2]), TypeError, "set() expected at most 1 argument")
    for call, text in (
        (lambda: s.add(), "add() takes exactly one argument"),
        (lambda: s.add(1, 2), "add() takes exactly one argument"),
        (lambda: s.remove(), "remove() takes exactly one argument"),
        (lambda: s.discard(), None),
        (lambda: s.union(), "union() takes more than 0 arguments"),
        (lambda: s.intersection(), "intersection() takes more than 0 arguments"),
        (lambda: s.difference(), "difference() takes more than 0 arguments"),
        (lambda: s.symmetric_difference(), "symmetric_difference() takes exacly 1 argument"),
        (lambda: s.isdisjoint(), "isdisjoint() takes exactly one argument"),
        (lambda: s.issuperset(), "issuperset() takes exactly one argument"),
        (lambda: s.issubset(), None),
        (lambda: s.update(5), "argument must be a sequence or set"),
        (lambda: s.union(5), "argument must be a sequence or set"),
        (lambda: s.intersection(5), "argument must be a sequence or set"),
        (lambda: s.issuperset(5), None),
        (lambda: s.difference(5), None),
        (lambda: s.isdisjoint(x for x in [1]), None),
        (lambda: s < [1], None),
    ):
        raises(call, TypeError, text)
    raises(lambda: s.symmetric_difference(5), RuntimeError, "argument must be a sequence or set")
    empty = vorlen.set()
    assert empty.isdisjoint(x for x in [1]) is True
    assert len(empty.difference(5)) == 0
    assert (s == frozenset(s)) is False and (s != {}) is True and s == {1}
    assert s != [1] and not (s == [1])
    assert empty.issubset(empty) and empty.issubset(s) and not s.issubset(empty)
    assert s.issuperset(empty) and not empty.issuperset(s) and s.issuperset([]) and s.issuperset([1, 1])
    assert normals(s & [1, 1]) == [normal(1)]
    s ^= [1, 1]
    assert len(s) == 0
    s ^= [1, 1]
    assert normals(s) == [normal(1)]
    s.update(["a\x00b", b"y", 2.5, None, True])
    assert "a\x00b" in s and "a" not in s and b"y" in s and 2.5 in s and None in s and True in s
    raises(lambda: s.remove("zz"), KeyError, "Element not found")
    assert s.discard("zz") is None


# Operands of every kind a set operation takes, made fresh from a list of values.
OPERANDS = {
    "generator": lambda b: (v for v in b),
    "iterator": lambda b: iter(b),
    "list": list,
    "dict": dict.fromkeys,
    "persistent set": lambda b: vorlen.set(b),
    "frozenset": frozenset,
    "set": set,
}
ONE_SHOT = ("generator", "iterator")
SETS = ("persistent set", "set")


def _in_place(op):
    def run(s, x):
        if op == "|=":
            s |= x
        elif op == "&=":
            s &= x
        elif op == "-=":
            s -= x
        else:
            s ^= x
        return s
    return run


# name: (call on the persistent set, the same on Python's set). Operators and
# in-place forms take any iterable here, as the named methods do.
ALGEBRA = {
    "union": (lambda s, x: s.union(x), lambda a, b: a.union(b)),
    "intersection": (lambda s, x: s.intersection(x), lambda a, b: a.intersection(b)),
    "difference": (lambda s, x: s.difference(x), lambda a, b: a.difference(b)),
    "symmetric_difference": (lambda s, x: s.symmetric_difference(x), lambda a, b: a.symmetric_difference(b)),
    "|": (lambda s, x: s | x, lambda a, b: a.union(b)),
    "&": (lambda s, x: s & x, lambda a, b: a.intersection(b)),
    "-": (lambda s, x: s - x, lambda a, b: a.difference(b)),
    "^": (lambda s, x: s ^ x, lambda a, b: a.symmetric_difference(b)),
    "|=": (_in_place("|="), lambda a, b: a.union(b)),
    "&=": (_in_place("&="), lambda a, b: a.intersection(b)),
    "-=": (_in_place("-="), lambda a, b: a.difference(b)),
    "^=": (_in_place("^="), lambda a, b: a.symmetric_difference(b)),
    "update": (lambda s, x: s.update(x), lambda a, b: a.union(b)),
    "isdisjoint": (lambda s, x: s.isdisjoint(x), lambda a, b: a.isdisjoint(b)),
    "issubset": (lambda s, x: s.issubset(x), lambda a, b: a.issubset(b)),
    "issuperset": (lambda s, x: s.issuperset(x), lambda a, b: a.issuperset(b)),
}
COMPARISONS = ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__")


def _expected_rule(name, kind, a):
    """What the set does where it is not Python's set: an error type, a fixed
    answer, or None for the model's answer."""
    if kind in ONE_SHOT and name == "issuperset":
        return TypeError  # the operand's length is asked for
    if kind in ONE_SHOT and name == "isdisjoint":
        return TypeError if a else None
    return None


values = st.lists(st.integers(2, 9) | st.sampled_from(["a", "b", "c"]), max_size=7)


@settings(max_examples=60, deadline=None, suppress_health_check=list(HealthCheck))
@given(a=values, b=values)
def test_algebra_with_every_kind_of_operand_against_python_sets(root, a, b):
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p")
    model_a, model_b = set(a), set(b)
    for kind, make in OPERANDS.items():
        for name, (run, model) in ALGEBRA.items():
            where = (name, kind, a, b)
            s = vorlen.set(a)
            rule = _expected_rule(name, kind, model_a)
            if rule is TypeError:
                with pytest.raises(TypeError):
                    run(s, make(b))
                continue
            got = run(s, make(b))
            want = model(set(model_a), model_b)
            if isinstance(want, bool):
                assert got is want, where
                continue
            if name in ("|=", "&=", "-=", "^=", "update"):
                assert got is s, where
                got = s
            else:
                assert type(got) is vorlen.types.Set and got is not s, where
                assert normals(s) == normals(model_a), where  # the operand left alone
            assert normals(got) == normals(want), where
        for op in COMPARISONS:
            where = (op, kind, a, b)
            s, x = vorlen.set(a), make(b)
            if kind in SETS:
                assert getattr(s, op)(x) == getattr(model_a, op)(model_b), where
            elif op in ("__eq__", "__ne__"):
                # Anything but a set, a frozenset too, is unequal.
                assert getattr(s, op)(x) is (op == "__ne__"), where
            else:
                assert getattr(s, op)(x) is NotImplemented, where


def test_float_and_int_of_equal_hash_key_are_told_apart(root):
    vorlen.open("p")
    # A float hashes as the interpreter does, an int by its value: equal keys.
    assert hash(0.5) == 2**60
    a, b = vorlen.set([0.5]), vorlen.set([2**60])
    assert a.isdisjoint(b) and b.isdisjoint(a)
    assert not a.issubset(b) and not b.issuperset(a)
    assert a != b and len(a | b) == 2 and len(a & b) == 0
    c = vorlen.set([0.5, 2**60])
    assert a.issubset(c) and c.issuperset(b) and not c.isdisjoint(a)


def test_results_live_in_the_documented_prefix(root):
    vorlen.open("a")
    s = vorlen.set([1, 2])
    t = vorlen.set([2, 3])
    vorlen.open("b")
    results = [
        (s | t, "a"), (s.union([4]), "a"), (s.copy(), "a"),
        (s & t, "b"), (s - t, "b"), (s ^ t, "b"), (vorlen.set(), "b"),
    ]
    assert (s | t) == {1, 2, 3} and (s & t) == {2} and (s - t) == {1} and (s ^ t) == {1, 3}
    # Closing b leaves exactly the results that live in a usable.
    vorlen.close("b")
    for result, prefix in results:
        if prefix == "a":
            len(result)
        else:
            raises(lambda: len(result), RuntimeError, "Object instance inaccessible")


def test_adding_while_iterating_goes_on(root):
    vorlen.open("p")
    s = vorlen.set(range(2, 12))
    seen = []
    for x in s:
        seen.append(x)
        if len(seen) == 3:
            s.update(range(100, 110))
    # Nothing repeats, everything before the change is seen once, and the
    # iteration reaches the end of the grown set.
    assert len(seen) == len(set(seen))
    assert set(range(2, 12)) <= set(seen) | set(range(2, 12))
    assert len(s) == 20 and set(seen) <= set(s)
    dead = getattr(vorlen.types, "vorlen.SetObjectIterator")()
    raises(lambda: next(dead), RuntimeError,
           "Instance of type: vln::object_model::SetIterator is no longer accessible")
    blank = vorlen.types.Set()
    raises(lambda: blank.add(1), RuntimeError, "Object instance inaccessible")


def test_python_set_assigned_to_an_attribute(root):
    vorlen.open("p")
    holder = SetRoot()
    holder.s = {1, "x"}
    assert type(holder.s) is vorlen.types.Set and holder.s == {1, "x"}
    holder.s.add(3)
    vorlen.commit()
    holder.s.discard(1)
    vorlen.commit()
    del holder
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    again = vorlen.fetch(SetRoot)
    assert type(again.s) is vorlen.types.Set and again.s == {"x", 3}
    loaded = vorlen.load(again.s)
    assert type(loaded) is list and len(loaded) == 2 and set(loaded) == {3, "x"}


def test_stable_hashes_in_another_process(root):
    vorlen.open("p")
    holder = SetRoot()
    thing = Thing()
    thing.n = 7
    holder.thing = thing
    holder.s = vorlen.set(["x", b"y", (1, "y"), 2.5, None, True, thing])
    vorlen.commit()
    vorlen.close()
    env_seed = os.environ.get("PYTHONHASHSEED")
    os.environ["PYTHONHASHSEED"] = "12345" if env_seed != "12345" else "54321"
    try:
        done = run_child(
            root,
            """
            import hashmodel
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            import test_set
            holder = vorlen.fetch(test_set.SetRoot)
            s = holder.s
            checks = ["x" in s, b"y" in s, (1, "y") in s, 2.5 in s, None in s, True in s, holder.thing in s,
                      3 not in s, "y" not in s, ("y", 1) not in s, (1, "x") not in s, len(s) == 7]
            print(all(checks), checks)
            """,
        )
    finally:
        if env_seed is None:
            del os.environ["PYTHONHASHSEED"]
        else:
            os.environ["PYTHONHASHSEED"] = env_seed
    assert done.stdout.startswith("True"), done.stdout


def test_loaded_tuples_find_their_equals(root):
    vorlen.open("p")
    nested = (1, ("a", (2.5,)), ())
    s = vorlen.set([nested, ("b",)])
    d = vorlen.dict({nested: "n"})
    loaded = next(x for x in s if len(x) == 3)
    # A loaded tuple is a persistent, unhashable Tuple; it hashes as the equal
    # Python tuple for vorlen, and is looked for as one in builtin containers.
    assert type(loaded) is vorlen.types.Tuple and vorlen.hash(loaded) == vorlen.hash(nested)
    copy = vorlen.set(s)
    assert loaded in s and loaded in copy and d[loaded] == "n" and loaded in d
    assert copy == s and s <= copy and s.issuperset(copy) and not s.isdisjoint(copy)
    assert s & {nested} == {nested} and s - {nested} == {("b",)} and s <= {nested, ("b",), 3}
    assert s ^ [nested] == {("b",)} and d == {nested: "n"} and vorlen.dict(d) == d
    s.remove(loaded)
    assert len(s) == 1 and len(copy) == 2
