"""The persistent dict: a differential state machine against `dict` across
commits and reopens (results by value, errors by type and text), then its
views, methods' argument rules, attributes and stable hashes read by another
process."""

import os

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

import vorlen
from conftest import run_child
from hashmodel import Store, Thing, elements, normal, normals, raises, resolve


@vorlen.memo(id="test-dict/Root", singleton=True)
class DictRoot:
    pass


pairs = st.lists(st.tuples(elements, elements), max_size=5)


class DictMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.store = Store(DictRoot)
        self.store.root.d = vorlen.dict()
        self.d = self.store.root.d
        self.model = {}

    def teardown(self):
        try:
            self.d = None
            root = self.store.reopen("r")
            d = root.d
            assert self.items(d) == self.model_items()
            for mutate in (
                lambda: d.__setitem__(2, 2),
                lambda: d.__delitem__(next(iter(d))) if len(d) else d.__setitem__(2, 2),
                lambda: d.pop(2, None),
                lambda: d.clear(),
                lambda: d.update(a=1),
                lambda: d.copy(),
                lambda: vorlen.dict(),
            ):
                raises(mutate, RuntimeError, "Cannot modify read-only prefix: p")
            assert self.items(d) == self.model_items()
        finally:
            self.store.close()

    def v(self, value):
        return resolve(value, self.store.memos)

    def items(self, d):
        return sorted(((normal(k), normal(v)) for k, v in d.items()), key=repr)

    def model_items(self):
        return sorted(((normal(self.v(k)), normal(self.v(v))) for k, v in self.model.items()), key=repr)

    @invariant()
    def same_pairs(self):
        assert len(self.d) == len(self.model)
        assert self.items(self.d) == self.model_items()
        assert normals(self.d) == normals(self.v(k) for k in self.model)
        assert normals(self.d.keys()) == normals(self.v(k) for k in self.model)
        assert normals(self.d.values()) == normals(self.v(v) for v in self.model.values())
        assert len(self.d.values()) == len(self.model)

    @rule(k=elements, v=elements)
    def assign(self, k, v):
        self.d[self.v(k)] = self.v(v)
        self.model[k] = v

    @rule(k=elements)
    def lookup(self, k):
        key = self.v(k)
        assert (key in self.d) == (k in self.model)
        if k in self.model:
            assert normal(self.d[key]) == normal(self.v(self.model[k]))
            assert normal(self.d.get(key)) == normal(self.v(self.model[k]))
        else:
            raises(lambda: self.d[key], KeyError, str(key))
            assert self.d.get(key) is None and self.d.get(key, 5) == 5

    @rule(k=elements, with_default=st.booleans())
    def pop(self, k, with_default):
        key = self.v(k)
        if k in self.model:
            assert normal(self.d.pop(key)) == normal(self.v(self.model.pop(k)))
        elif with_default:
            assert self.d.pop(key, 7) == 7
        else:
            raises(lambda: self.d.pop(key), KeyError, "not found")

    @rule(k=elements)
    def delete(self, k):
        key = self.v(k)
        if k in self.model:
            del self.d[key]
            del self.model[k]
        else:
            raises(lambda: self.d.__delitem__(key), KeyError)

    @rule(k=elements, v=elements)
    def setdefault(self, k, v):
        got = self.d.setdefault(self.v(k), self.v(v))
        want = self.model.setdefault(k, v)
        assert normal(got) == normal(self.v(want))

    @rule(ps=pairs, as_dict=st.booleans(), kw=st.dictionaries(st.sampled_from("abc"), elements, max_size=2))
    def update(self, ps, as_dict, kw):
        given = [(self.v(k), self.v(v)) for k, v in ps]
        arg = dict(given) if as_dict else given
        assert self.d.update(arg, **{n: self.v(v) for n, v in kw.items()}) is None
        self.model.update(ps)
        self.model.update(kw)

    @rule(ps=pairs)
    def compare(self, ps):
        mine = {self.v(k): self.v(v) for k, v in self.model.items()}
        assert self.d == mine and not (self.d != mine)
        other = {self.v(k): self.v(v) for k, v in ps}
        expected = {k: v for k, v in ps} == self.model
        assert (self.d == other) == expected and (self.d != other) != expected
        assert self.d == self.d and self.d == self.d.copy()

    @rule()
    def clear(self):
        self.d.clear()
        self.model.clear()

    @rule()
    def commit(self):
        vorlen.commit()

    @rule()
    def reopen(self):
        self.d = None
        self.d = self.store.reopen().d


TestDictMachine = DictMachine.TestCase
TestDictMachine.settings = settings(
    max_examples=40, stateful_step_count=25, deadline=None, suppress_health_check=list(HealthCheck)
)


def test_edge_cases(root):
    vorlen.open("p")
    d = vorlen.dict()
    assert repr(d) == "{}" and d == {} and d != [1] and not (d == [1])
    d[1] = 2
    assert repr(d) == "{1: 2}" and str(d) == "{1: 2}"
    raises(lambda: d[3], KeyError, "3")
    raises(lambda: d < {}, TypeError)
    d.update([(1, 5)], a=1)
    assert d == {1: 5, "a": 1}
    for call, error, text in (
        (lambda: d.update([(1, 2, 3)]), ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
        (lambda: d.update({}, {}), TypeError, "dict expected at most 1 argument"),
        (lambda: vorlen.dict({}, {}), TypeError, "dict expected at most 1 argument"),
        (lambda: d.update(5), TypeError, "argument must be a sequence or dict"),
        (lambda: d.get(), TypeError, " get expected at least 1 argument"),
        (lambda: d.get(1, 2, 3), TypeError, None),
        (lambda: d.fromkeys(), TypeError, " fromkeys expected at least 1 argument"),
        (lambda: d.fromkeys(1, 2, 3), TypeError, "fromkeys expected at most 2 arguments"),
        (lambda: d.fromkeys(5), TypeError, "argument must be a sequence or dict"),
        (lambda: d.setdefault(), TypeError, "setdefault expected at least 1 argument"),
        (lambda: d.setdefault(1, 2, 3), TypeError, "setdefault expected at most 2 arguments"),
        (lambda: d.pop(), TypeError, None),
        (lambda: d.__setitem__([1], 2), TypeError, "Unable to find hash function for key of type: list"),
        (lambda: d[[1]], KeyError, "Cannot get hash for key: [1]"),
    ):
        raises(call, error, text)
    fresh = d.fromkeys(["x", "y"], 0)
    assert fresh == {"x": 0, "y": 0} and d == {1: 5, "a": 1}
    assert vorlen.dict(a=1, b=2) == {"a": 1, "b": 2}
    assert list(d) == list(d.keys()) and len(d.items()) == 2
    assert sorted(d.items(), key=repr) == sorted([(1, 5), ("a", 1)], key=repr)
    view = d.keys()
    assert type(view).__name__ == "Dict" and type(view) is not vorlen.types.Dict
    assert type(view) not in vars(vorlen.types).values()
    assert d.setdefault(1, 9) == 5 and d.setdefault("n") is None and d["n"] is None
    # The stored value comes back, not the argument.
    given = [1]
    stored = d.setdefault("l", given)
    assert type(stored) is vorlen.types.List and stored == [1] and stored is not given
    blank = vorlen.types.Dict()
    raises(lambda: blank["x"], RuntimeError, "Object instance inaccessible")
    iterator_type = getattr(vorlen.types, "vorlen.DictIterator")
    for source in (d, d.keys(), d.values(), d.items()):
        assert type(iter(source)) is iterator_type
    dead = iterator_type()
    raises(lambda: next(dead), RuntimeError,
           "Instance of type: vln::object_model::DictIterator is no longer accessible")


def test_iterators_go_on_after_changes(root):
    vorlen.open("p")
    d = vorlen.dict((i, i) for i in range(2, 12))
    for source in (d, d.keys(), d.values()):
        seen = []
        for x in source:
            seen.append(x)
            if len(seen) == 3:
                d.update((i, i) for i in range(100 + len(d), 105 + len(d)))
        assert len(seen) == len(set(seen)) and set(seen) <= set(d.keys()) | set(d.values())
    pairs = list(d.items())
    assert len(pairs) == len(d) and all(d[k] == v for k, v in pairs)


def test_results_live_in_the_documented_prefix(root):
    vorlen.open("a")
    d = vorlen.dict({1: 2})
    vorlen.open("b")
    copy, made = d.copy(), d.fromkeys([1, 3])
    assert made == {1: None, 3: None} and d == {1: 2}
    vorlen.close("b")
    assert copy == {1: 2} and d == {1: 2}
    raises(lambda: len(made), RuntimeError, "Object instance inaccessible")


@pytest.mark.parametrize("cancel", [True, False])
def test_iterators_across_an_atomic_section(root, cancel):
    vorlen.open("p")
    holder = DictRoot()
    holder.d = vorlen.dict((i, i) for i in range(2, 40))
    holder.s = vorlen.set(range(2, 40))
    d, s = holder.d, holder.s
    vorlen.commit()
    iterators = [iter(d), iter(d.keys()), iter(d.values()), iter(d.items()), iter(s)]
    firsts = [next(it) for it in iterators]
    section = vorlen.begin_atomic()
    for i in range(2, 20):
        del d[i]
        s.remove(i)
    d.update((i, i) for i in range(100, 140))
    s.update(range(100, 140))
    section.cancel() if cancel else section.close()
    expected = set(range(2, 40)) if cancel else set(range(20, 40)) | set(range(100, 140))
    assert set(d) == expected and set(s) == expected
    # Ints ascend by hash: each iterator goes on after its first item with the
    # section's outcome, neither repeating nor skipping.
    for first, iterator in zip(firsts, iterators):
        first = first[0] if isinstance(first, tuple) else first
        rest = [x[0] if isinstance(x, tuple) else x for x in iterator]
        assert rest == sorted(x for x in expected if x > first), (first, rest)


def test_python_dict_assigned_to_an_attribute(root):
    vorlen.open("p")
    holder = DictRoot()
    holder.d = {"k": 1, 2: b"v"}
    assert type(holder.d) is vorlen.types.Dict and holder.d == {"k": 1, 2: b"v"}
    vorlen.commit()
    holder.d["k"] = 3
    del holder.d[2]
    vorlen.commit()
    del holder
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    d = vorlen.fetch(DictRoot).d
    assert d == {"k": 3}
    loaded = vorlen.load(d)
    assert type(loaded) is dict and loaded == {"k": 3}
    raises(d.clear, RuntimeError, "Cannot modify read-only prefix: p")
    raises(lambda: d.pop("k"), RuntimeError, "Cannot modify read-only prefix: p")


def self_dict():
    d = {}
    d["self"] = d
    return d


def dict_in_list():
    d = {}
    d["l"] = [1, d]
    return d


def list_in_dict():
    items = []
    items.append({"x": items})
    return items


def tuple_through_list():
    inner = []
    t = (1, inner)
    inner.append(t)
    return t


def deep(make, depth=100000):
    value = 0
    for _ in range(depth):
        value = make(value)
    return value


# Values that nest without end or past any stack: (builder, kind in the message).
CYCLES = {
    "dict holding itself": self_dict,
    "dict through a list": dict_in_list,
    "list through a dict": list_in_dict,
    "tuple through a list": tuple_through_list,
    "deep dicts": lambda: deep(lambda v: {"k": v}),
    "deep tuples": lambda: deep(lambda v: (v,)),
    "deep lists": lambda: deep(lambda v: [v]),
    "dict holding itself in a set's tuple": lambda: [{(1, 2)}, self_dict()],
}


@vorlen.memo(id="test-dict/Taker")
class Taker:
    def __init__(self, value):
        self.before = 1
        self.value = value


def _allocated():
    return sum(m["size"] - m["admin_space_size"] - m["remaining_capacity"]
               for m in vorlen.get_slab_metrics().values() if m["remaining_capacity"] > 0)


@pytest.mark.parametrize("cycle", CYCLES)
def test_values_that_hold_themselves_are_refused_leaving_nothing(root, cycle):
    vorlen.open("p")
    holder = DictRoot()
    holder.kept = {"a": [1, (2, "x")]}
    Taker(0)  # the class and its fields exist before the space is measured
    vorlen.commit()
    space = _allocated()
    stores = {
        "attribute": lambda v: setattr(holder, "kept", v),
        "item of a new dict": lambda v: vorlen.dict({"k": v}),
        "new list": lambda v: vorlen.list([v]),
        "item of a list": lambda v: holder.kept["a"].append(v),
        "value of a dict": lambda v: holder.kept.__setitem__("b", v),
        "init of a memo object": lambda v: Taker(v),
    }
    for name, store in stores.items():
        # An attribute's assignment reports its failure as AttributeError with the full text.
        with pytest.raises((RuntimeError, AttributeError)) as refused:
            store(CYCLES[cycle]())
        assert "maximum recursion depth exceeded while storing a " in str(refused.value), name
        assert holder.kept == {"a": [1, (2, "x")]}, name
    vorlen.commit()
    assert _allocated() == space
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    assert vorlen.load(vorlen.fetch(DictRoot).kept) == {"a": [1, (2, "x")]}


def test_stable_hashes_in_another_process(root):
    vorlen.open("p")
    holder = DictRoot()
    thing = Thing()
    thing.n = 7
    holder.thing = thing
    holder.d = vorlen.dict([("x", 1), (b"y", 2), (2.5, 3), (None, 4), (True, 5), (thing, 6), ((1, "y"), 7)])
    vorlen.commit()
    vorlen.close()
    env_seed = os.environ.get("PYTHONHASHSEED")
    os.environ["PYTHONHASHSEED"] = "12345" if env_seed != "12345" else "54321"
    try:
        done = run_child(
            root,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            import test_dict
            holder = vorlen.fetch(test_dict.DictRoot)
            d = holder.d
            checks = [d["x"] == 1, d[b"y"] == 2, d[2.5] == 3, d[None] == 4, d[True] == 5, d[holder.thing] == 6,
                      d[(1, "y")] == 7, 3 not in d, d.get("y") is None, ("y", 1) not in d, (1, "x") not in d, len(d) == 7]
            print(all(checks), checks)
            """,
        )
    finally:
        if env_seed is None:
            del os.environ["PYTHONHASHSEED"]
        else:
            os.environ["PYTHONHASHSEED"] = env_seed
    assert done.stdout.startswith("True"), done.stdout
