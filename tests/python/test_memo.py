"""Memo types and their instances: decoration, creation, attributes, comparison,
hashing, text, deletion, singletons, fetching by identity, and reading the stored
objects back in this process after a reopen and in a child process."""

import datetime
import decimal
import gc
import os
import sys
import types
import weakref

import pytest

import vorlen
from conftest import run_child


def uuid_of(obj):
    """The identity text of a memo instance, as its str() shows it."""
    text = str(obj)
    assert " instance uuid=" in text, text
    return text.split("uuid=")[1].rstrip(">")


@pytest.fixture
def geo():
    """A module `geo` in sys.modules for classes to be defined in."""
    module = types.ModuleType("geo")
    sys.modules["geo"] = module
    try:
        yield module
    finally:
        del sys.modules["geo"]


def in_module(module, name, namespace, bases=(object,)):
    return type(name, bases, {"__module__": module.__name__, **namespace})


# Memo types shared by the tests, defined once per process (their ids let a
# child process bind the same stored classes).
@vorlen.memo(id="test-memo/Item")
class Item:
    def double(self):
        return self.n * 2


@vorlen.memo(id="test-memo/Holder")
class Holder:
    pass


@vorlen.memo(id="test-memo/Config", singleton=True)
class Config:
    inits = 0

    def __init__(self, value=1):
        type(self).inits += 1
        self.value = value


@vorlen.memo(id="test-memo/Frozen", immutable=True)
class Frozen:
    def __init__(self, x):
        self.x = x


@vorlen.memo(id="test-memo/FrozenOne", immutable=True, singleton=True)
class FrozenOne:
    def __init__(self):
        self.v = 42


# Objects that nothing references are collected once Python drops them; the
# tests that reopen a prefix keep theirs referenced from this singleton.
@vorlen.memo(id="test-memo/Root", singleton=True)
class Root:
    pass


@vorlen.memo(id="test-memo/Uncached", no_cache=True)
class Uncached:
    pass


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


VALUES = {
    "none": None,
    "true": True,
    "false": False,
    "zero": 0,
    "int_min": -(2**63),
    "int_max": 2**63 - 1,
    "small": -5,
    "float": 2.5,
    "nan_free": -1e300,
    "text": "héllo",
    "empty_text": "",
    "blob": b"\x00\x01abc",
    "date": datetime.date(2024, 2, 29),
    "time": datetime.time(12, 30, 15, 250),
    "datetime": datetime.datetime(2021, 7, 4, 1, 2, 3, 456789),
    "decimal": decimal.Decimal("1.25"),
}


class TestDecoration:
    def test_memo_type_shape(self, root, geo):
        class Point:
            kind = "point"

            def norm(self):
                return abs(self.x) + abs(self.y)

            @property
            def twice(self):
                return self.x * 2

        Point.__module__ = "geo"
        T = vorlen._wrap_memo_type(Point)
        assert T.__module__ == "geo"
        assert T.__name__ == "Point"
        assert T.__mro__[1] is Point
        assert getattr(sys.modules["geo"], "geo.Point") is T
        assert vorlen.is_memo(T) and not vorlen.is_memo(Point) and not vorlen.is_memo(5)
        vorlen.open("p")
        p = T()
        p.x, p.y = 3, -4
        assert vorlen.is_memo(p)
        assert (p.norm(), p.twice, p.kind, T.kind) == (7, 6, "point", "point")
        # The plain class keeps its own text; only the memo type gets the memo text.
        assert " object at " in str(Point())

    def test_user_setattr_is_not_used(self, prefix, geo):
        calls = []

        def refuse(self, name, value):
            calls.append(name)
            raise AssertionError("user __setattr__ called")

        T = vorlen._wrap_memo_type(in_module(geo, "Guarded", {"__setattr__": refuse}))
        t = T()
        t.a = 1
        assert t.a == 1 and calls == []

    def test_decorator_forms(self, prefix, geo):
        plain = vorlen.memo(in_module(geo, "Plain", {}))
        with_options = vorlen.memo(singleton=True)(in_module(geo, "Single", {}))
        assert vorlen.is_memo(plain) and vorlen.is_memo(with_options)
        assert with_options() is with_options()
        assert vorlen.MemoBase is getattr(vorlen, "vorlen.MemoBase")

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"input": 5}, TypeError, "Argument must be a type"),
            ({"py_init_vars": None}, TypeError, "Expected list of strings"),
            ({"py_init_vars": ("a",)}, TypeError, "Expected list of strings"),
            ({"py_init_vars": ["a", 1]}, TypeError, "Expected list of strings"),
            ({"py_dyn_prefix": 5}, TypeError, "Expected callable: py_dyn_prefix"),
            ({"prefix": ""}, RuntimeError, "Invalid prefix name: '"),
            ({"prefix": 5}, TypeError, ""),
            ({"py_migrations": [(len, ["a"], 1)]}, RuntimeError, "Expected list of tuples"),
            ({"py_migrations": [(len, ("a",))]}, RuntimeError, "Expected list of tuples"),
            ({"py_migrations": [(len, [1])]}, RuntimeError, "Expected list of strings"),
            (
                {"py_init_vars": ["rank"], "py_migrations": [(len, ["rank"]), (len, ["rank"])]},
                RuntimeError,
                "Duplicate migration for variable: rank",
            ),
        ],
    )
    def test_option_errors(self, geo, kwargs, error, message):
        kwargs = dict(kwargs)
        cls = kwargs.pop("input", in_module(geo, "Opt", {}))
        with pytest.raises(error) as raised:
            vorlen._wrap_memo_type(cls, **kwargs)
        assert str(raised.value).startswith(message)

    def test_module_missing(self):
        orphan = type("Orphan", (), {"__module__": "no_such_module_here"})
        with pytest.raises(RuntimeError, match="Type related module not found: Orphan"):
            vorlen._wrap_memo_type(orphan)

    @pytest.mark.parametrize(
        "namespace, bases, message",
        [
            ({}, (tuple,), "Variable-length types not supported: "),
            ({"__slots__": ("a", "b")}, (object,), "Type with custom instance layout not supported: "),
            ({}, (Exception,), "Type with custom instance layout not supported: "),
        ],
        ids=["tuple", "slots", "exception"],
    )
    def test_layouts_refused(self, geo, namespace, bases, message):
        with pytest.raises(RuntimeError, match=message):
            vorlen._wrap_memo_type(in_module(geo, "Odd", namespace, bases))

    def test_main_module_name_from_py_file(self, prefix):
        T = vorlen._wrap_memo_type(type("Tool", (), {"__module__": "__main__"}), py_file="/x/y/tool.py")
        t = T()
        t.v = 1
        assert vorlen._get_memo_class(t)[1] == "tool"
        U = vorlen._wrap_memo_type(type("NoFile", (), {"__module__": "__main__"}))
        u = U()
        u.v = 1
        assert vorlen._get_memo_class(u)[1] == ""

    def test_instances_are_not_tracked_or_weakly_referenced(self, prefix):
        item = Item()
        assert not gc.is_tracked(item)
        with pytest.raises(TypeError):
            weakref.ref(item)

    def test_declared_prefix_opened_at_first_instance(self, root, geo):
        T = vorlen._wrap_memo_type(in_module(geo, "Scoped", {}), prefix="scoped")
        assert not any(name.startswith("scoped") for name in os.listdir(root))
        t = T()
        t.v = 1
        assert any(name.startswith("scoped") for name in os.listdir(root))
        # Still made there when another prefix is current.
        vorlen.open("other")
        u = T()
        u.v = 2
        assert vorlen._get_memo_class(u)[2] == vorlen._get_memo_class(t)[2]


class TestRoundTrip:
    def test_every_stored_kind_reads_back(self, prefix):
        item = Item()
        for name, value in VALUES.items():
            setattr(item, name, value)
        other = Item()
        other.n = 21
        item.ref = other
        Root().keep = item
        ident = uuid_of(item)
        for name, value in VALUES.items():
            got = getattr(item, name)
            assert got == value and type(got) is type(value), name
        assert item.ref is other
        vorlen.commit()
        del item, other
        vorlen.close()

        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        again = vorlen.fetch(ident)
        assert vorlen.fetch(ident) is again
        for name, value in VALUES.items():
            assert getattr(again, name) == value, name
        assert again.ref.n == 21 and again.ref.double() == 42
        assert again.ref is again.ref

        done = run_child(
            prefix,
            """
            import os
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")

            @vorlen.memo(id="test-memo/Item")
            class Item:
                def double(self):
                    return self.n * 2

            a = vorlen.fetch(args[0])
            assert vorlen.fetch(args[0]) is a
            print(repr([a.none, a.true, a.false, a.int_min, a.int_max, a.float, a.text, a.blob,
                        a.date, a.time, a.datetime, a.decimal]))
            print(a.ref.double(), type(a).__name__, a.ref is a.ref)
            """,
            ident,
        )
        lines = done.stdout.splitlines()
        expected = [VALUES[k] for k in ("none", "true", "false", "int_min", "int_max", "float", "text", "blob",
                                        "date", "time", "datetime", "decimal")]
        assert lines[0] == repr(expected)
        assert lines[1] == "42 Item True"

    # Each stored decimal reads back with its sign, digits and exponent as they
    # were stored, whatever the reader's decimal context.
    DECIMALS = ["1.2345678901", "-0.00", "0.00", "-0", "0", "12345678901234567", "-1E-63",
                "0.12345678901234567", "-70000000000000000", "99999.99999"]
    CONTEXTS = {
        "default": lambda: decimal.localcontext(),
        "five digits": lambda: decimal.localcontext(prec=5),
        "inexact trapped": lambda: decimal.localcontext(prec=3, traps=[decimal.Inexact, decimal.Rounded]),
        "rounding down": lambda: decimal.localcontext(prec=2, rounding=decimal.ROUND_DOWN),
    }

    @pytest.mark.parametrize("context", CONTEXTS)
    def test_decimals_read_back_exactly_in_any_context(self, prefix, context):
        item = Item()
        values = [decimal.Decimal(text) for text in self.DECIMALS]
        item.decimals = tuple(values)
        for i, value in enumerate(values):
            setattr(item, f"d{i}", value)
        Root().keep = item
        vorlen.commit()
        for reopened in (False, True):
            if reopened:
                vorlen.close()
                vorlen._init(str(prefix), {"autocommit": False})
                vorlen.open("p", "r")
                item = Root().keep
            with self.CONTEXTS[context]():
                got = [getattr(item, f"d{i}") for i in range(len(values))] + list(item.decimals)
            for value, read in zip(values * 2, got):
                assert read.as_tuple() == value.as_tuple(), (context, reopened, value, read)

    def test_child_without_the_class_gets_memo_base(self, prefix):
        item = Item()
        item.n = 4
        ident = uuid_of(item)
        vorlen.commit()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            a = vorlen.fetch(args[0])
            print(type(a).__name__, a.n)
            """,
            ident,
        )
        assert done.stdout.split() == ["MemoBase", "4"]


def reopen(root, mode="rw"):
    """Closes the workspace with nothing held by Python and opens prefix p again."""
    gc.collect()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", mode)


# Ways of holding an immutable object: (store it in the root, read its x back).
IMMUTABLE_HOLDERS = {
    "attribute": (lambda r, f: setattr(r, "h", f), lambda r: r.h.x),
    "list": (lambda r, f: setattr(r, "h", vorlen.list([f])), lambda r: r.h[0].x),
    "tuple": (lambda r, f: setattr(r, "h", vorlen.tuple([f])), lambda r: r.h[0].x),
    "dict value": (lambda r, f: setattr(r, "h", vorlen.dict({"k": f})), lambda r: r.h["k"].x),
    "set element": (lambda r, f: setattr(r, "h", vorlen.set([f])), lambda r: next(iter(r.h)).x),
    "dict key": (lambda r, f: setattr(r, "h", vorlen.dict({f: 1})), lambda r: next(iter(r.h)).x),
    "index": (lambda r, f: (setattr(r, "h", vorlen.index()), r.h.add(5, f)), lambda r: next(iter(r.h.select())).x),
    "inside a mutable": (lambda r, f: (setattr(r, "h", Item()), setattr(r.h, "f", f)), lambda r: r.h.f.x),
    "inside an immutable": (lambda r, f: setattr(r, "h", Frozen(f)), lambda r: r.h.x.x),
}


def _allocated():
    return sum(m["size"] - m["admin_space_size"] - m["remaining_capacity"]
               for m in vorlen.get_slab_metrics().values() if m["remaining_capacity"] > 0)


class TestRecordWidth:
    # A class with thousands of fields: an object whose __init__ sets two of them
    # far apart gets a record for two values, not one slot per field between them.
    @pytest.mark.parametrize("names", [("f2", "f2990"), ("f2990", "f2"), ("f1500", "f2999", "f3")])
    def test_a_few_far_fields_make_a_small_record(self, prefix, geo, names):
        def init(self, values):
            for name, value in values.items():
                setattr(self, name, value)

        Wide = vorlen._wrap_memo_type(in_module(geo, "Wide", {"__init__": init}))
        every = Wide({f"f{i}": i for i in range(3000)})
        Root().keep = [every]
        vorlen.commit()
        before = _allocated()
        values = {name: i * 7 for i, name in enumerate(names)}
        few = Wide(values)
        Root().keep.append(few)
        vorlen.commit()
        grown = _allocated() - before
        assert grown < 1024, grown
        few.f1000 = "later"
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        few = Root().keep[1]
        assert {name: getattr(few, name) for name in values} == values
        assert few.f1000 == "later"


@vorlen.memo(id="test-memo/Unfinished")
class Unfinished:
    def __init__(self):
        self.staged = "held by the initializer"
        raise ValueError("refused")


def test_unfinished_objects_that_outlive_their_prefix_leave_nothing_behind(root):
    # A failed __init__ whose object lives on (here in the tracebacks) until
    # after its prefix is closed: the objects made later, at the same
    # addresses, must not find its staging.
    vorlen.open("p")
    held = []
    for _ in range(5):
        with pytest.raises(ValueError) as refused:
            Unfinished()
        held.append(refused.value)
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("q")
    held.clear()
    gc.collect()
    made = [Item() for _ in range(20)]
    for i, item in enumerate(made):
        item.n = i
    assert [item.n for item in made] == list(range(20))


class TestImmutableReferences:
    """Immutable objects as stored values: a reference keeps only an address, so
    loading and releasing must find the record's own kind."""

    @pytest.mark.parametrize("how", IMMUTABLE_HOLDERS)
    def test_read_back_after_reopen_and_in_a_child(self, prefix, how):
        store, read = IMMUTABLE_HOLDERS[how]
        store(Root(), Frozen(7))
        assert read(Root()) == 7
        vorlen.commit()
        reopen(prefix)
        assert read(Root()) == 7
        reopen(prefix, "r")
        assert read(Root()) == 7
        found = [f for f in vorlen.find(Frozen) if f.x == 7]
        assert len(found) == 1 and type(found[0]) is Frozen

    def test_one_python_object_per_stored_object(self, prefix):
        frozen = Frozen(1)
        r = Root()
        r.a, r.b, r.w = frozen, frozen, vorlen.weak_proxy(frozen)
        ident = uuid_of(frozen)
        vorlen.commit()
        del frozen, r
        reopen(prefix)
        r = Root()
        assert r.a is r.b is r.w is vorlen.fetch(ident)
        assert vorlen.getattr_as(r, "a", Frozen) is r.a
        with pytest.raises(AttributeError, match="Cannot modify an immutable memo object"):
            r.a.x = 2
        assert r.a.x == 1

    def test_fetch_checks_the_kind_of_the_expected_type(self, prefix):
        frozen, item = Frozen(1), Item()
        Root().keep = vorlen.list([frozen, item])
        f_ident, i_ident = uuid_of(frozen), uuid_of(item)
        vorlen.commit()
        del frozen, item
        reopen(prefix)
        assert vorlen.fetch(f_ident, Frozen).x == 1
        assert vorlen.fetch(f_ident, vorlen.MemoBase).x == 1
        with pytest.raises(RuntimeError, match="Object type mismatch"):
            vorlen.fetch(f_ident, Item)
        with pytest.raises(RuntimeError, match="Object type mismatch"):
            vorlen.fetch(i_ident, Frozen)

    def test_the_last_reference_releases_the_object_and_what_it_holds(self, prefix):
        inner = Item()
        inner.n = 1
        r = Root()
        r.f = Frozen(inner)
        ident, inner_ident = uuid_of(r.f), uuid_of(inner)
        vorlen.commit()
        del inner
        reopen(prefix)
        r = Root()
        r.f = None
        vorlen.commit()
        assert not vorlen.exists(ident)
        assert not vorlen.exists(inner_ident)
        reopen(prefix)
        assert list(vorlen.find(Frozen)) == []
        assert list(vorlen.find(Item)) == []

    def test_a_snapshot_keeps_a_released_object(self, prefix):
        Root().f = Frozen(1)
        ident = uuid_of(Root().f)
        vorlen.commit()
        before = vorlen.snapshot().get_state_num()
        Root().f = Frozen(2)
        vorlen.commit()
        gc.collect()
        assert not vorlen.exists(ident)
        old = vorlen.snapshot(before)
        assert old.fetch(ident).x == 1 and old.fetch(Root).f.x == 1
        assert Root().f.x == 2

    def test_a_reference_from_another_prefix(self, prefix):
        vorlen.open("q")
        frozen = Frozen(3)
        vorlen.tags(frozen).add("kept")
        vorlen.open("p")
        Root().other = frozen
        vorlen.commit()
        del frozen
        gc.collect()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("q", "r")
        vorlen.open("p", "r")
        other = Root().other
        assert type(other) is Frozen and other.x == 3

    def test_singleton_reopens(self, prefix):
        assert FrozenOne().v == 42
        vorlen.commit()
        reopen(prefix, "r")
        one = FrozenOne()
        assert one.v == 42 and one is FrozenOne()

    def test_child_process(self, prefix):
        Root().h = vorlen.list([Frozen(5)])
        vorlen.commit()
        script = """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            if args[0] == "with":
                @vorlen.memo(id="test-memo/Frozen", immutable=True)
                class Frozen:
                    pass
            @vorlen.memo(id="test-memo/Root", singleton=True)
            class Root:
                pass
            try:
                print(type(Root().h[0]).__name__, Root().h[0].x)
            except RuntimeError as e:
                print(e)
            """
        assert run_child(prefix, script, "with").stdout.split() == ["Frozen", "5"]
        # Without its type there is no immutable type to load it as (the memo
        # base type is mutable).
        assert run_child(prefix, script, "without").stdout.strip() == (
            "Memo type of immutable object not found: test_memo.Frozen")


class TestAttributes:
    def test_missing_attributes(self, prefix, geo):
        T = vorlen._wrap_memo_type(in_module(geo, "Shape", {"area": lambda self: 1}))
        t = T()
        with pytest.raises(AttributeError):
            t.x
        t.x = 5
        u = T()
        with pytest.raises(AttributeError):
            u.x
        # A method of the same name wins over a stored value.
        t.y = 1
        assert t.area() == 1
        del t.x
        with pytest.raises(AttributeError):
            t.x
        with pytest.raises(AttributeError):
            del t.never_set

    def test_unsupported_value(self, prefix):
        item = Item()
        with pytest.raises(AttributeError, match="Unsupported attribute type"):
            item.z = object()
        with pytest.raises(AttributeError):
            item.z

    @pytest.mark.parametrize(
        "value, error",
        [(2**63, OverflowError), (-(2**63) - 1, OverflowError), (2**64, OverflowError), ("bad \ud800", UnicodeEncodeError)],
        ids=["2^63", "-2^63-1", "2^64", "lone-surrogate"],
    )
    def test_value_the_interpreter_cannot_convert(self, prefix, value, error):
        # The interpreter's own error reaches the caller, and the committed value stays.
        item = Item()
        item.v = 7
        vorlen.commit()
        with pytest.raises(error):
            item.v = value
        assert item.v == 7
        item.v = 2**63 - 1
        assert item.v == 2**63 - 1

    def test_immutable(self, prefix):
        f = Frozen(3)
        assert f.x == 3
        with pytest.raises(AttributeError, match="Cannot modify an immutable memo object"):
            f.x = 4
        assert f.x == 3

    def test_read_only_prefix(self, prefix):
        item = Item()
        item.n = 1
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        with pytest.raises(RuntimeError, match="Cannot modify read-only prefix: p"):
            Item()

    def test_read_only_prefix_without_the_class(self, prefix, geo):
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        T = vorlen._wrap_memo_type(in_module(geo, "Absent", {}))
        with pytest.raises(RuntimeError, match="ObjectInitializer: Unable to initialize type because Fixture not set"):
            T()

    def test_assignment_to_read_only_object(self, prefix):
        item = Item()
        item.n = 1
        Root().keep = item
        ident = uuid_of(item)
        vorlen.commit()
        del item
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        item = vorlen.fetch(ident)
        with pytest.raises(AttributeError, match="Cannot modify read-only prefix: p"):
            item.n = 2
        assert item.n == 1

    def test_private_names_stay_off_the_store(self, prefix, geo):
        T = vorlen._wrap_memo_type(in_module(geo, "Priv", {"_X__hidden": 7}))
        t = T()
        assert t._X__hidden == 7
        with pytest.raises(AttributeError):
            t._X__other = 1


class TestIdentity:
    def test_text_and_hash(self, prefix, geo):
        seen = {}

        def init(self):
            seen["text"] = str(self)
            with pytest.raises(RuntimeError, match="Memo object is not initialized"):
                hash(self)
            self.v = 1

        T = vorlen._wrap_memo_type(in_module(geo, "Described", {"__init__": init}))
        t = T()
        assert seen["text"] == "<geo.Described (uninitialized)>"
        assert str(t) == f"<geo.Described instance uuid={uuid_of(t)}>"
        assert hash(t) == vorlen.get_address(t)
        assert repr(t).startswith("<geo.Described object at")

    def test_equality(self, prefix, geo):
        a, b = Item(), Item()
        assert a == a and a != b and not (a == b)
        Eq = vorlen._wrap_memo_type(in_module(geo, "Eq", {"__eq__": lambda self, other: True, "__hash__": None}))
        assert Eq() == Eq()

    def test_no_cache_objects(self, prefix):
        u = Uncached()
        u.v = 1
        ident = uuid_of(u)
        first, second = vorlen.fetch(ident), vorlen.fetch(ident)
        assert first is not second
        assert first == second == u and hash(first) == hash(second) == hash(u)

    def test_fetch(self, prefix):
        item = Item()
        item.n = 1
        holder = Holder()
        ident = uuid_of(item)
        assert vorlen.fetch(ident) is item
        assert vorlen.fetch(ident, Item) is item
        assert vorlen.fetch(Item, ident) is item
        assert vorlen.fetch(ident, vorlen.MemoBase) is item
        assert vorlen.exists(ident) and vorlen.exists(ident, Item)
        with pytest.raises(RuntimeError, match="Object type mismatch"):
            vorlen.fetch(ident, Holder)
        assert not vorlen.exists(ident, Holder)
        assert holder is not None
        for bad in ["", "x", "A" * 300]:
            with pytest.raises(RuntimeError):
                vorlen.fetch(bad)
            assert not vorlen.exists(bad)
        with pytest.raises(TypeError, match="Invalid argument type: type"):
            vorlen.fetch(ident, 5)

    def test_singletons(self, prefix, geo):
        Config.inits = 0
        with pytest.raises(RuntimeError, match="Class not found: test_memo.Config"):
            vorlen.fetch(Config)
        assert not vorlen.exists(Config)
        assert vorlen.find_singleton(Config) is None
        s = Config(5)
        assert Config() is s and Config.inits == 1 and s.value == 5
        assert vorlen.fetch(Config) is s and vorlen.exists(Config) and vorlen.is_singleton(s)
        assert vorlen.find_singleton(Config) is s
        with pytest.raises(RuntimeError, match="Not a vorlen singleton type"):
            Item()
            vorlen.fetch(Item)
        with pytest.raises(RuntimeError, match="Type is not a singleton: "):
            vorlen.find_singleton(Item)
        vorlen.commit()
        del s
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p")
        again = Config(9)
        assert again.value == 5 and Config.inits == 1

    def test_dynamic_prefix_singletons(self, prefix, geo):
        names = iter(["a", "b", "a"])
        T = vorlen._wrap_memo_type(
            in_module(geo, "PerPrefix", {}), singleton=True, py_dyn_prefix=lambda *a, **k: next(names)
        )
        first, second, third = T(), T(), T()
        assert first is not second and first is third

    def test_failing_init_stores_nothing(self, prefix, geo):
        def init(self):
            self.v = 1
            raise ValueError("nope")

        T = vorlen._wrap_memo_type(in_module(geo, "Failing", {"__init__": init}), singleton=True)
        with pytest.raises(ValueError):
            T()
        assert not vorlen.exists(T)

    def test_migrations_on_reopen(self, prefix, geo):
        runs = []

        def fill(self):
            runs.append(1)
            self.b, self.c = 2, 3

        def never(self):
            runs.append("never")

        def make():
            return vorlen._wrap_memo_type(
                in_module(geo, "Migrated", {}),
                singleton=True,
                id="test-memo/Migrated",
                py_init_vars=["a", "b", "c"],
                py_migrations=[(fill, ["b", "c"]), (never, ["rank"])],
            )

        T = make()
        s = T()
        s.a = 1
        vorlen.commit()
        del s
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p")
        T = make()
        s = T()
        assert (s.a, s.b, s.c) == (1, 2, 3) and runs == [1]


class TestCollection:
    def test_unreferenced_objects_go_with_their_instance(self, prefix):
        kept, dropped = Item(), Item()
        Root().keep = kept
        kept_id, dropped_id = uuid_of(kept), uuid_of(dropped)
        vorlen.commit()
        del kept, dropped
        vorlen.commit()
        assert vorlen.exists(kept_id) and not vorlen.exists(dropped_id)
        with pytest.raises(RuntimeError, match="Invalid UUID or object has been deleted"):
            vorlen.fetch(dropped_id)


class TestDeletion:
    def test_delete_with_references(self, prefix):
        target, holder = Item(), Holder()
        target.n = 1
        holder.ref = target
        with pytest.raises(RuntimeError, match="Cannot delete a memo object with references"):
            vorlen.delete(target)
        del holder.ref
        vorlen.delete(target)
        ident = uuid_of(holder)
        assert vorlen.exists(ident)
        vorlen.delete(holder)
        assert not vorlen.exists(ident)

    @pytest.mark.parametrize("make", [Item, lambda: Frozen(3)], ids=["mutable", "immutable"])
    def test_a_tag_given_in_this_transaction_holds_the_object(self, prefix, make):
        target = make()
        vorlen.tags(target).add("kept")
        ident = uuid_of(target)
        with pytest.raises(RuntimeError, match="Cannot delete a memo object with references"):
            vorlen.delete(target)
        vorlen.commit()
        assert list(vorlen.find("kept")) == [target]
        vorlen.tags(target).remove("kept")
        vorlen.delete(target)
        vorlen.commit()
        assert not vorlen.exists(ident)
        with pytest.raises(RuntimeError, match="Invalid UUID or object has been deleted"):
            vorlen.fetch(ident)

    # (name, what holds the target when the transaction begins, changes made before the delete,
    #  what still holds it then: None when the delete goes through)
    HOLDS = [
        ("unindexed", ["index"], ["unindex"], None),
        ("untagged", ["tag"], ["untag"], None),
        ("unindexed and untagged", ["index", "tag"], ["untag", "unindex"], None),
        ("indexed", ["index"], [], "1 reference(s) of objects, collections or indexes and 0 tag(s)"),
        ("indexed now", [], ["index"], "1 reference(s) of objects, collections or indexes and 0 tag(s)"),
        ("tagged now", [], ["tag"], "0 reference(s) of objects, collections or indexes and 1 tag(s)"),
        ("unindexed, still tagged", ["index", "tag"], ["unindex"],
         "0 reference(s) of objects, collections or indexes and 1 tag(s)"),
        ("unindexed, still held", ["index", "member"], ["unindex"],
         "1 reference(s) of objects, collections or indexes and 0 tag(s)"),
    ]

    @pytest.mark.parametrize("name, held, changes, holders", HOLDS, ids=[h[0] for h in HOLDS])
    def test_buffered_changes_count_before_a_delete(self, prefix, name, held, changes, holders):
        holder = Holder()
        holder.ix = vorlen.index()
        target = Item()
        steps = {
            "index": lambda: holder.ix.add(3, target),
            "unindex": lambda: holder.ix.remove(3, target),
            "tag": lambda: vorlen.tags(target).add("t"),
            "untag": lambda: vorlen.tags(target).remove("t"),
            "member": lambda: setattr(holder, "target", target),
        }
        for step in held:
            steps[step]()
        vorlen.commit()
        for step in changes:
            steps[step]()
        ident = uuid_of(target)
        if holders is None:
            vorlen.delete(target)
            vorlen.commit()
            assert not vorlen.exists(ident)
            assert len(holder.ix) == 0
        else:
            with pytest.raises(RuntimeError) as raised:
                vorlen.delete(target)
            assert str(raised.value) == f"Cannot delete a memo object with references: held by {holders}"
            vorlen.commit()
            assert vorlen.exists(ident)

    def test_weak_proxy_to_deleted(self, prefix):
        a, b = Holder(), Item()
        b.n = 1
        a.w = vorlen.weak_proxy(b)
        assert a.w is b
        del b
        vorlen.delete(a.w)
        vorlen.commit()
        assert vorlen.expired(a.w)
        with pytest.raises(vorlen.ReferenceError):
            a.w.n


class TestSetPrefix:
    def test_set_prefix_first_creates_there(self, prefix, geo, root):
        def init(self, where):
            vorlen.set_prefix(self, where)
            self.v = 1

        T = vorlen._wrap_memo_type(in_module(geo, "Moved", {"__init__": init}))
        t = T("q")
        assert t.v == 1
        assert any(name.startswith("q") for name in os.listdir(root))
        assert vorlen.set_prefix(None, "x") == "x"

    def test_set_prefix_after_assignment(self, prefix, geo):
        def init(self):
            self.v = 1
            vorlen.set_prefix(self, "q")

        T = vorlen._wrap_memo_type(in_module(geo, "Late", {"__init__": init}))
        with pytest.raises(
            RuntimeError, match="set_prefix failed: must be called before initializing any object members"
        ):
            T()

    def test_path_like_names_refused(self, prefix, geo, root):
        outside = os.listdir(root.parent)

        def init(self):
            vorlen.set_prefix(self, "../x")

        Escaping = vorlen._wrap_memo_type(in_module(geo, "Escaping", {"__init__": init}))
        with pytest.raises(RuntimeError):
            Escaping()
        Declared = vorlen._wrap_memo_type(in_module(geo, "Declared", {}), prefix="../x")
        with pytest.raises(RuntimeError):
            Declared()
        Dynamic = vorlen._wrap_memo_type(
            in_module(geo, "Dynamic", {}), singleton=True, py_dyn_prefix=lambda *a, **k: "../x"
        )
        with pytest.raises(RuntimeError):
            Dynamic()
        assert os.listdir(root.parent) == outside


class TestClassReflection:
    def test_fields(self, prefix, geo):
        T = vorlen._wrap_memo_type(in_module(geo, "Fielded", {}))
        t = T()
        t.x = 1
        field = T.__fields__.x
        assert type(field).__name__ == "FieldDef" and type(field) is getattr(vorlen.types, "vorlen.FieldDef")
        with pytest.raises(AttributeError):
            T.__fields__.nosuch
        assert type(T.__fields__).__name__ == "ClassFields"
        assert T.__fields__.__class__ is getattr(vorlen.types, "vorlen.ClassFields")

    def test_class_objects(self, prefix):
        item = Item()
        item.n, item.label = 1, "x"
        name, module, class_id = vorlen._get_memo_class(item)
        assert (name, module) == ("test_memo.Item", "test_memo")
        cls = vorlen.fetch(class_id)
        assert type(cls) is getattr(vorlen.types, "vorlen.Class")
        assert cls.type() is Item and cls.type_exists() and cls.is_known_type()
        assert {name for name, _ in cls.get_attributes()} >= {"n", "label"}
        assert cls.type_info() == (name, module, class_id)
        with pytest.raises(RuntimeError, match="Memo object has no instance"):
            def init(self):
                vorlen._get_memo_class(self)

            vorlen._wrap_memo_type(type("Early", (), {"__module__": __name__, "__init__": init}))()

    def test_singleton_type_info(self, prefix, geo):
        T = vorlen._wrap_memo_type(in_module(geo, "Lone", {}), singleton=True)
        t = T()
        info = vorlen._get_memo_class(t)
        assert info[3] is True and vorlen.fetch(info[4]) is t
        cls = vorlen.fetch(info[2])
        vorlen.delete(t)
        assert cls.type_info() == info[:4] + (None,)
        assert vorlen.find_singleton(T) is None

    def test_class_of_unknown_type(self, prefix):
        item = Item()
        item.n = 2
        Root().keep = item
        ident = uuid_of(item)
        vorlen.commit()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            a = vorlen.fetch(args[0])
            cls = vorlen.fetch(vorlen._get_memo_class(a)[2])
            print(cls.type_exists(), cls.is_known_type())
            try:
                cls.type()
            except vorlen.ClassNotFoundError as e:
                print("not found:", e)
            """,
            ident,
        )
        lines = done.stdout.splitlines()
        assert lines[0] == "False False"
        assert lines[1].startswith("not found:") and "Class not found: " in lines[1]


def test_child_with_live_instances_exits_cleanly(root):
    vorlen.open("p")
    run_child(
        root,
        """
        vorlen._init(root, {"autocommit": False})
        vorlen.open("c")

        @vorlen.memo
        class Left:
            pass

        keep = [Left() for _ in range(10)]
        for i, k in enumerate(keep):
            k.i = i
        vorlen.commit()
        """,
    )
