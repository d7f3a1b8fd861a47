"""The persistent list: a differential state machine against a model over
`list` that follows the store's rules (gap filled by the last item on pop and
remove, identity matching, unnormalised pop indexes), across commits and
reopens; then the edge cases, attributes, loading and blank instances."""

import gc

import pytest
from hypothesis import HealthCheck, Phase, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import vorlen
from conftest import run_child
from seqmodel import M, Store, Thing, needles, normal, raises, resolve, same, values

U64 = 2**64


@vorlen.memo(id="test-list/Root", singleton=True)
class ListRoot:
    pass


@vorlen.memo(id="test-list/Holder")
class Holder:
    pass


def index_error(index):
    return f"Index out of range: {index % U64}"


def fill_gap(model, i):
    """Removes model[i] the store's way: the last item moves into the hole."""
    item = model[i]
    last = model.pop()
    if i < len(model):
        model[i] = last
    return item


class ListMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.store = Store(ListRoot)
        self.store.root.seq = vorlen.list()
        self.seq = self.store.root.seq
        self.model = []

    def teardown(self):
        try:
            self.seq = None
            root = self.store.reopen("r")
            seq = root.seq
            assert [normal(v) for v in seq] == [normal(v) for v in self.model]
            for mutate in (
                lambda: seq.append(1),
                lambda: seq.extend([1]),
                lambda: seq.pop(),
                lambda: seq.clear(),
                lambda: seq.copy(),
                lambda: seq + [1],
                lambda: seq * 2,
                lambda: seq.__setitem__(0, 1),
                lambda: seq.__delitem__(0),
                lambda: vorlen.list(),
            ):
                raises(mutate, RuntimeError, "Cannot modify read-only prefix: p")
            assert [normal(v) for v in seq] == [normal(v) for v in self.model]
        finally:
            self.store.close()

    def value(self, v):
        return resolve(v, self.store.memos)

    @invariant()
    def same_items(self):
        assert len(self.seq) == len(self.model)
        assert [normal(v) for v in self.seq] == [normal(v) for v in self.model]

    @rule(v=values)
    def append(self, v):
        self.seq.append(self.value(v))
        self.model.append(v)

    @rule(vs=st.lists(values, max_size=4), generator=st.booleans())
    def extend(self, vs, generator):
        items = [self.value(v) for v in vs]
        self.seq.extend((x for x in items) if generator else items)
        self.model.extend(vs)

    @rule()
    def extend_by_itself(self):
        self.seq.extend(self.seq)
        self.model.extend(list(self.model))

    @rule(i=st.integers(-6, 6), v=values)
    def set_item(self, i, v):
        n = len(self.model)
        j = i + n if i < 0 else i
        if 0 <= j < n:
            self.seq[i] = self.value(v)
            self.model[j] = v
        else:
            raises(lambda: self.seq.__setitem__(i, self.value(v)), IndexError, index_error(j))

    @rule(i=st.integers(-6, 6))
    def delete_item(self, i):
        n = len(self.model)
        j = i + n if i < 0 else i
        if 0 <= j < n:
            del self.seq[i]
            del self.model[j]
        else:
            raises(lambda: self.seq.__delitem__(i), IndexError, index_error(j))

    @rule(i=st.none() | st.integers(-3, 6))
    def pop(self, i):
        n = len(self.model)
        j = n - 1 if i is None else i
        call = (lambda: self.seq.pop()) if i is None else (lambda: self.seq.pop(i))
        if 0 <= j < n:
            expected = fill_gap(self.model, j)
            assert normal(call()) == normal(expected)
        else:
            raises(call, IndexError, index_error(j))

    @rule(needle=needles)
    def remove(self, needle):
        found = [k for k, x in enumerate(self.model) if same(x, needle)]
        if found:
            self.seq.remove(self.value(needle))
            fill_gap(self.model, found[0])
        else:
            raises(lambda: self.seq.remove(self.value(needle)), RuntimeError, "Item is not in a list ")

    @rule(needle=needles)
    def count_and_index(self, needle):
        found = [k for k, x in enumerate(self.model) if same(x, needle)]
        assert self.seq.count(self.value(needle)) == len(found)
        if found:
            assert self.seq.index(self.value(needle)) == found[0]
        else:
            raises(lambda: self.seq.index(self.value(needle)), RuntimeError, "Item is not in a list ")

    @rule(i=st.integers(-6, 6))
    def get_item(self, i):
        n = len(self.model)
        j = i + n if i < 0 else i
        if 0 <= j < n:
            assert normal(self.seq[i]) == normal(self.model[j])
        else:
            raises(lambda: self.seq[i], IndexError, index_error(j))

    @rule(key=st.lists(st.integers(-6, 6) | st.just("a"), max_size=4).map(tuple))
    def get_items(self, key):
        n = len(self.model)
        if any(isinstance(k, str) for k in key):
            raises(lambda: self.seq[key], RuntimeError, "Expected integer indexes in the tuple")
            return
        positions = [k + n if k < 0 else k for k in key]
        if all(0 <= p < n for p in positions):
            got = self.seq[key]
            assert type(got) is list
            assert [normal(v) for v in got] == [normal(self.model[p]) for p in positions]
        else:
            raises(lambda: self.seq[key], IndexError, "list index out of range")

    @rule(start=st.none() | st.integers(-6, 6), stop=st.none() | st.integers(-6, 6),
          step=st.none() | st.integers(-3, 3).filter(bool))
    def get_slice(self, start, stop, step):
        got = self.seq[start:stop:step]
        assert type(got) is list
        assert [normal(v) for v in got] == [normal(v) for v in self.model[start:stop:step]]

    @rule()
    def clear(self):
        self.seq.clear()
        self.model.clear()

    @rule(vs=st.lists(values, max_size=3), n=st.integers(-2, 3))
    def new_lists(self, vs, n):
        expected = [normal(v) for v in self.model]
        copy = self.seq.copy()
        assert type(copy) is vorlen.types.List and copy is not self.seq
        assert [normal(v) for v in copy] == expected
        joined = self.seq + (self.value(v) for v in vs)
        assert [normal(v) for v in joined] == expected + [normal(v) for v in vs]
        for repeated in (self.seq * n, n * self.seq):
            assert type(repeated) is vorlen.types.List
            assert [normal(v) for v in repeated] == expected * max(n, 0)
        # The copies are new lists: changing them leaves this one alone.
        copy.append(1)
        assert len(self.seq) == len(self.model)

    @rule()
    def compare(self):
        items = [self.value(v) for v in self.model]
        plain = [normal(v) for v in self.model]
        if plain == [normal(v) for v in items] and not any(isinstance(v, tuple) for v in self.model):
            assert self.seq == items and not (self.seq != items)
        assert self.seq == self.seq and self.seq != 5 and not (self.seq == 5)
        assert self.seq != items + [object()]

    @rule()
    def commit(self):
        vorlen.commit()

    @rule()
    def reopen(self):
        self.seq = None
        self.seq = self.store.reopen().seq


ListMachine.TestCase.settings = settings(
    max_examples=40,
    stateful_step_count=25,
    deadline=None,
    derandomize=True,
    phases=(Phase.explicit, Phase.reuse, Phase.generate),
    suppress_health_check=list(HealthCheck),
)
TestListMachine = ListMachine.TestCase


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


@pytest.fixture
def abc(prefix):
    """A list of three memo objects a, b, c (returned with them)."""
    items = []
    for n in range(4):
        thing = Thing()
        thing.n = n
        items.append(thing)
    holder = Holder()
    holder.keep = items
    return items


class TestEdges:
    def test_indexing(self, prefix):
        l = vorlen.list([10, "a", 30])
        assert l[-1] == 30 and l[0] == 10
        raises(lambda: l[3], IndexError, "Index out of range: 3")
        raises(lambda: l[-4], IndexError, "Index out of range: 18446744073709551615")
        assert l[(0, -1, 0)] == [10, 30, 10]
        raises(lambda: l[(0, 5)], IndexError, "list index out of range")
        raises(lambda: l[(0, "a")], RuntimeError, "Expected integer indexes in the tuple")
        assert l[::-1] == [30, "a", 10] and type(l[::-1]) is list
        raises(lambda: l["a"], RuntimeError, "Invalid index type: str")
        # Subscripts read a signed 32-bit int: a larger one fails instead of wrapping.
        raises(lambda: l[2**32], OverflowError)
        raises(lambda: l.pop(2**32), OverflowError)
        assert len(l) == 3

    def test_slice_assignment_refused(self, prefix):
        l = vorlen.list([1, 2, 3])
        raises(lambda: l.__setitem__(slice(0, 1), [5]), TypeError)
        raises(lambda: l.__delitem__(slice(0, 1)), TypeError)
        assert list(l) == [1, 2, 3]

    def test_pop_remove_and_delete_orders(self, abc):
        a, b, c, d = abc
        l = vorlen.list([a, b, c, d])
        assert l.pop(1) is b
        assert list(l) == [a, d, c]
        l.remove(a)
        assert list(l) == [c, d]
        m = vorlen.list([a, b, c])
        del m[0]
        assert list(m) == [b, c]
        raises(lambda: m.pop(-1), IndexError, "Index out of range: 18446744073709551615")
        raises(lambda: m.pop(-2), IndexError, "Index out of range: 18446744073709551614")
        raises(lambda: vorlen.list().pop(), IndexError, "Index out of range: 18446744073709551615")
        raises(lambda: m.pop(1, 2), TypeError, "pop() takes zero or one argument.")

    def test_identity_matching(self, abc):
        a = abc[0]
        l = vorlen.list(["text", a, None, True])
        assert l.index(a) == 1 and l.index(None) == 2 and l.index(True) == 3
        equal = "".join(["te", "xt"])
        raises(lambda: l.index(equal), RuntimeError, "Item is not in a list ")
        assert l.count(equal) == 0 and l.count(a) == 1
        raises(lambda: l.remove(equal), RuntimeError, "Item is not in a list ")
        assert len(l) == 4

    def test_arithmetic(self, prefix):
        l = vorlen.list([1, 2])
        for n in (0, -3):
            r = l * n
            assert type(r) is vorlen.types.List and list(r) == []
        assert list(l * 1) == [1, 2] and list(l * 3) == [1, 2] * 3 and list(2 * l) == [1, 2] * 2
        assert list(l + (x for x in "ab")) == [1, 2, "a", "b"]
        raises(lambda: l + 5, TypeError, "extend() argument must be iterable.")
        raises(lambda: [0] + l, TypeError)
        raises(lambda: l * 1.5, TypeError)
        acc = l
        acc += [3]
        assert acc is not l and list(acc) == [1, 2, 3] and list(l) == [1, 2]

    def test_comparison_and_text(self, prefix):
        l = vorlen.list([1, "a"])
        assert repr(l) == "[1, 'a']" and str(l) == "[1, 'a']" and repr(vorlen.list()) == "[]"
        assert l == [1, "a"] and l != [1, "b"] and l != [1] and l != [1, "a", 2]
        assert not (l == 5) and l != 5
        raises(lambda: l < l, TypeError)
        raises(lambda: l < [1], TypeError)
        # Two persistent lists compare their stored values: strings and bytes
        # stored apart (a copy owns records of its own) by their contents.
        assert vorlen.list([1, 2]) == vorlen.list([1, 2])
        assert vorlen.list(["x", b"y"]) == vorlen.list(["x", b"y"])
        assert l.copy() == l and vorlen.list(["x"]) != vorlen.list(["y"])
        assert vorlen.list([b"x"]) != vorlen.list(["x"]) and vorlen.list([b""]) != vorlen.list([b"\0"])
        assert vorlen.list([1]) != vorlen.list([1, 2])
        raises(lambda: hash(l), TypeError)
        here = vorlen.list(["x", b"y"])
        vorlen.open("elsewhere")
        assert vorlen.list(["x", b"y"]) == here and vorlen.list(["x", b"z"]) != here

    def test_factory_arguments(self, prefix):
        raises(lambda: vorlen.list(1, 2), TypeError, "list() takes exactly one or zero argument")
        raises(lambda: vorlen.list(5), TypeError, "extend() argument must be iterable.")
        raises(lambda: vorlen.list().extend(5), TypeError, "extend() argument must be iterable.")
        raises(lambda: vorlen.list().append(), TypeError, "append() takes exactly one argument")
        raises(lambda: vorlen.list().count(), TypeError, "count() takes one argument.")
        raises(lambda: vorlen.list().index(1, 2), TypeError, "index() takes one argument.")
        raises(lambda: vorlen.list().remove(), TypeError, "remove() takes one argument.")
        raises(lambda: vorlen.list().extend(), TypeError, "extend() takes one argument.")

    def test_failing_items(self, prefix):
        l = vorlen.list([1])
        raises(lambda: l.append(object()), RuntimeError, "Type unsupported by vorlen: object")
        raises(lambda: l.extend([2, object(), 3]), RuntimeError)
        assert list(l) == [1, 2]

        def broken():
            yield 4
            raise KeyError("gone")

        raises(lambda: l.extend(broken()), KeyError)
        assert list(l) == [1, 2, 4]
        raises(lambda: l.__setitem__(0, object()), RuntimeError)
        assert list(l) == [1, 2, 4]

    def test_iterables_may_commit_while_read(self, prefix):
        # The iteration runs Python code; a commit there must not wait for the
        # change that is reading it.
        def committing(items):
            for item in items:
                vorlen.commit()
                yield item

        root = ListRoot()
        root.items = vorlen.list(committing([1, 2]))
        root.items.extend(committing([3]))
        root.t = vorlen.tuple(committing(["a", "b"]))
        root.b = vorlen.bytearray(b"x")
        root.b.extend(committing([121]))
        assert list(root.items) == [1, 2, 3] and root.t == ("a", "b") and bytes(root.b) == b"xy"

    def test_iterators(self, prefix):
        l = vorlen.list([1, 2])
        it = iter(l)
        assert iter(it) is it and type(it) is vorlen.types.__dict__["vorlen.ListIterator"]
        assert list(it) == [1, 2]
        l.append(3)
        assert next(it) == 3
        raises(lambda: next(it), StopIteration)
        m = vorlen.list([0, 1, 2, 3, 4])
        it = iter(m)
        assert [next(it) for _ in range(3)] == [0, 1, 2]
        m.pop(0)  # [4, 1, 2, 3]: the walk goes on at position 3
        assert list(it) == [3]
        m = vorlen.list([0, 1, 2, 3])
        it = iter(m)
        assert [next(it), next(it)] == [0, 1]
        del m[0]  # [1, 2, 3]
        assert list(it) == [3]
        assert 2 in m and 7 not in m

    def test_nested_values(self, prefix):
        inner = vorlen.list([1])
        outer = vorlen.list([inner, (1, ("x", None)), [5, 6]])
        assert outer[0] is inner
        assert type(outer[1]) is vorlen.types.Tuple and outer[1] == (1, ("x", None))
        assert type(outer[2]) is vorlen.types.List and outer[2] == [5, 6]
        a = [1]
        a.append(a)
        raises(lambda: vorlen.list([a]), RuntimeError, "maximum recursion depth exceeded while storing a list")


class TestAttributes:
    def test_list_attribute_persists(self, prefix):
        p = Holder()
        p.items = [1, "two", (3,)]
        assert type(p.items) is vorlen.types.List and p.items is p.items
        p.items.append(4)
        ListRoot().holder = p
        vorlen.commit()
        vorlen.close()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")

            @vorlen.memo(id="test-list/Root", singleton=True)
            class ListRoot:
                pass

            items = vorlen.fetch(ListRoot).holder.items
            print(type(items).__name__, items == [1, "two", (3,), 4], vorlen.load(items))
            """,
        )
        assert done.stdout.split("\n")[0] == "List True [1, 'two', (3,), 4]"

    def test_changes_after_a_commit_reach_the_file(self, prefix):
        root = ListRoot()
        root.items = [1]
        root.bytes = vorlen.bytearray(b"a")
        vorlen.commit()
        root.items.append(2)
        root.items[0] = "one"
        root.bytes.append(98)
        vorlen.commit()
        root.items.append(3)
        del root
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        root = vorlen.fetch(ListRoot)
        assert list(root.items) == ["one", 2, 3] and bytes(root.bytes) == b"ab"

    @pytest.mark.parametrize("cancel", [True, False], ids=["cancelled", "approved"])
    def test_changes_inside_an_atomic_section(self, prefix, cancel):
        # A cancelled section takes back what it changed in stored sequences,
        # also for wrappers held across it; an approved one keeps it.
        root = ListRoot()
        root.items = [1, 2]
        root.bytes = vorlen.bytearray(b"ab")
        items, raw = root.items, root.bytes
        vorlen.commit()
        section = vorlen.begin_atomic()
        items.append(3)
        items[0] = "one"
        raw.append(99)
        section.cancel() if cancel else section.close()
        expected = ([1, 2], b"ab") if cancel else (["one", 2, 3], b"abc")
        assert (list(items), bytes(raw)) == expected
        assert (list(root.items), bytes(root.bytes)) == expected
        vorlen.commit()
        del root, items, raw
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        root = vorlen.fetch(ListRoot)
        assert (list(root.items), bytes(root.bytes)) == expected

    def test_reader_sees_a_writers_changes_after_refresh(self, prefix):
        root = ListRoot()
        root.items = [1, 2]
        vorlen.commit()
        del root
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        items = vorlen.fetch(ListRoot).items
        assert list(items) == [1, 2]
        run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p")

            @vorlen.memo(id="test-list/Root", singleton=True)
            class ListRoot:
                pass

            items = ListRoot().items
            items.append(3)
            items[0] = "x"
            vorlen.commit()
            vorlen.close()
            """,
        )
        vorlen.refresh()
        assert list(items) == ["x", 2, 3] and len(items) == 3

    def test_load_gives_plain_values(self, prefix):
        p = Holder()
        p.items = [1, (2, [3])]
        p.t = (1, [2])
        assert vorlen.load(p.items) == [1, (2, [3])]
        loaded = vorlen.load(p)
        assert loaded["items"] == [1, (2, [3])] and loaded["t"] == (1, [2])
        assert type(loaded["t"]) is tuple

    def test_overwritten_list_goes(self, prefix):
        p = Holder()
        p.items = [1, 2]
        first = p.items
        p.items = vorlen.list([3])
        assert list(p.items) == [3] and list(first) == [1, 2]


class TestBlankAndClosed:
    def test_blank_instances(self, prefix):
        blank = vorlen.types.List()
        for call in (
            lambda: len(blank),
            lambda: blank[0],
            lambda: blank[0:1],
            lambda: blank.append(1),
            lambda: blank.pop(),
            lambda: blank.count(1),
            lambda: blank.index(1),
            lambda: blank.copy(),
            lambda: iter(blank),
            lambda: repr(blank),
            lambda: blank == [],
            lambda: blank + [1],
            lambda: blank * 2,
            lambda: blank.__setitem__(0, 1),
        ):
            raises(call, RuntimeError, "Object instance inaccessible")
        del blank
        it = vorlen.types.__dict__["vorlen.ListIterator"]()
        raises(lambda: next(it), RuntimeError,
               "Instance of type: vln::object_model::ListIterator is no longer accessible")
        del it
        gc.collect()

    def test_closed_prefix(self, prefix):
        l = vorlen.list([1, 2])
        it = iter(l)
        vorlen.close()
        for call in (lambda: len(l), lambda: l[0], lambda: l.append(1), lambda: l.count(1),
                     lambda: next(it), lambda: l == [1, 2], lambda: l.copy()):
            raises(call, RuntimeError, "Object instance inaccessible")
        del l, it
