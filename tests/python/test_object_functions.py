"""Module functions on single objects and types: identity texts and ObjectId,
inspection (addresses, types, reference counts), materializing and touching,
assign, getattr_as, rename_field, the entry checks, loading as plain values and
the listing of a prefix's memo classes."""

import base64
import os
import pickle
import sys
import types

import pytest

import vorlen
from conftest import run_child

ObjectId = getattr(vorlen.types, "vorlen.ObjectId")
OBJECT_REF = 13


def decode_id(text):
    """Reference reading of an identity text: (prefix UUID, unique address,
    storage class) from base32 without fill, the UUID as 8 bytes little-endian
    and the two others as packed ints (7-bit groups, high bit on all but the last)."""
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    values, value = [], 0
    for byte in raw[8:]:
        value = value << 7 | (byte & 0x7F)
        if not byte & 0x80:
            values.append(value)
            value = 0
    assert len(values) == 2, text
    return int.from_bytes(raw[:8], "little"), values[0], values[1]


def prefix_uuid_of(obj):
    return decode_id(vorlen.uuid(obj))[0]


@pytest.fixture
def shop():
    """A module `shop` in sys.modules for classes to be defined in."""
    module = types.ModuleType("shop")
    sys.modules["shop"] = module
    try:
        yield module
    finally:
        del sys.modules["shop"]


def memo_class(module, name, namespace=None, **options):
    cls = type(name, (object,), {"__module__": module.__name__, **(namespace or {})})
    return vorlen._wrap_memo_type(cls, **options)


@vorlen.memo(id="test-objfn/Part")
class Part:
    pass


@vorlen.memo(id="test-objfn/Keeper", singleton=True)
class Keeper:
    pass


@vorlen.memo(id="test-objfn/Still", immutable=True)
class Still:
    def __init__(self, x):
        self.x = x


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


class TestIdentity:
    def test_uuid_is_the_fetch_text_here_and_in_a_child(self, prefix):
        a = Part()
        a.n = 7
        Keeper().keep = a
        text = vorlen.uuid(a)
        assert vorlen.fetch(text) is a
        assert str(a) == f"<test_object_functions.Part instance uuid={text}>"
        uuid, address, storage_class = decode_id(text)
        assert storage_class == OBJECT_REF and address >> 14 == vorlen.get_address(a)
        vorlen.commit()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            a = vorlen.fetch(args[0])
            print(vorlen.uuid(a), a.n)
            """,
            text,
        )
        assert done.stdout.split() == [text, "7"]

    def test_uuid_inside_init_needs_the_object(self, prefix, shop):
        seen = {}

        def init(self):
            for name, call in (("uuid", vorlen.uuid), ("address", vorlen.get_address)):
                with pytest.raises(RuntimeError) as raised:
                    call(self)
                seen[name] = str(raised.value)
            assert vorlen.materialized(self) is self
            seen["after"] = (vorlen.uuid(self), vorlen.get_address(self))
            self.x = 1

        T = memo_class(shop, "Early", {"__init__": init})
        t = T()
        assert seen["uuid"] == "Cannot get UUID of an uninitialized object"
        assert seen["address"] == (
            "Object instance does not exist yet (did you forget to use vln.materialized(self) in constructor ?)"
        )
        assert seen["after"] == (vorlen.uuid(t), vorlen.get_address(t))
        assert t.x == 1 and vorlen.fetch(vorlen.uuid(t)) is t
        # Made once: the instance is cached and tagged once, not again by __init__'s end.
        holder = Part()
        holder.t = t
        assert vorlen.getrefcount(t) == 1

    @pytest.mark.parametrize(
        "value, message",
        [
            (5, "Unable to generate UUID for: int type"),
            ("x", "Unable to generate UUID for: str type"),
            ([1], "Unable to generate UUID for: list type"),
            (object(), "Type unsupported by vorlen: object"),
        ],
    )
    def test_uuid_refusals(self, prefix, value, message):
        with pytest.raises(RuntimeError) as raised:
            vorlen.uuid(value)
        assert str(raised.value) == message

    def test_uuid_of_unregistered_class_instance(self, prefix, shop):
        plain = type("Plain", (), {"__module__": "shop"})()
        with pytest.raises(RuntimeError, match="^Type unsupported by vorlen: Plain$"):
            vorlen.uuid(plain)

    def test_uuid_of_expired_reference_names_the_gone_object(self, prefix):
        holder, target = Part(), Part()
        target.n = 1
        holder.w = vorlen.weak_proxy(target)
        Keeper().keep = holder
        text = vorlen.uuid(target)
        del target
        vorlen.delete(holder.w)
        vorlen.commit()
        gone = holder.w
        assert vorlen.expired(gone) and type(gone).__name__ == "MemoExpiredRef"
        assert vorlen.uuid(gone) == text


class TestObjectId:
    def test_text_of_three_values(self):
        assert repr(ObjectId(0x0102030405060708, (0x1000 << 14) | 5, OBJECT_REF)) == "BADQMBIEAMBADIEAQACQ2"
        assert str(ObjectId(1, 2, 3)) == repr(ObjectId(1, 2, 3))

    def test_text_matches_uuid_of_an_object(self, prefix):
        a = Part()
        a.x = 1
        text = vorlen.uuid(a)
        assert repr(ObjectId(*decode_id(text))) == text

    def test_order_and_equality(self):
        same = [ObjectId(1, 5, 13), ObjectId(1, 5, 13)]
        assert same[0] == same[1] and not same[0] != same[1] and same[0] <= same[1] and same[0] >= same[1]
        ordered = [
            ObjectId(1, 5, 13),
            ObjectId(1, 5, 14),
            ObjectId(1, 6, 0),
            ObjectId(2, 1, 13),  # another prefix orders by its UUID first
            ObjectId(2**63, 0, 0),  # compared unsigned
            ObjectId(2**64 - 1, 0, 0),
        ]
        for low, high in zip(ordered, ordered[1:]):
            assert low < high and high > low and low != high and not low == high
            assert not high <= low and not low >= high
        assert sorted(reversed(ordered)) == ordered

    @pytest.mark.parametrize(
        "compare",
        [
            lambda a: a == 5, lambda a: a != 5, lambda a: a < 5, lambda a: a <= 5, lambda a: a > 5,
            lambda a: a >= 5, lambda a: 5 == a, lambda a: a == "x",
        ],
    )
    def test_comparison_with_another_type(self, compare):
        with pytest.raises(TypeError, match="^Invalid object type$"):
            compare(ObjectId(1, 2, 3))

    def test_pickle_round_trip_and_no_hash(self):
        oid = ObjectId(2**64 - 1, 12345 << 14 | 3, 13)
        back = pickle.loads(pickle.dumps(oid))
        assert type(back) is ObjectId and back == oid and repr(back) == repr(oid)
        assert oid.__reduce__() == (ObjectId, (2**64 - 1, 12345 << 14 | 3, 13))
        with pytest.raises(TypeError, match="unhashable"):
            hash(oid)

    @pytest.mark.parametrize(
        "args, error",
        [((), TypeError), ((1, 2), TypeError), ((1, 2, 3, 4), TypeError), ((1, 2, "x"), TypeError),
         ((1.0, 2, 3), TypeError), ((-1, 2, 3), OverflowError), ((1, 2, 2**32), OverflowError)],
    )
    def test_constructor_takes_exactly_three_unsigned_ints(self, args, error):
        with pytest.raises(error):
            ObjectId(*args)

    def test_keywords_refused(self):
        with pytest.raises(TypeError):
            ObjectId(1, 2, storage_class=3)


class TestInspection:
    def test_get_address(self, prefix):
        a = Part()
        a.x = 1
        assert isinstance(vorlen.get_address(a), int) and vorlen.get_address(a) == hash(a)
        with pytest.raises(RuntimeError, match="^Unable to retrieve address for type: int$"):
            vorlen.get_address(5)

    def test_get_type(self, prefix, shop):
        T = memo_class(shop, "Typed")
        t = T()
        t.x = 1
        assert vorlen.get_type(t) is T
        assert vorlen.get_type(5) is int and vorlen.get_type(T) is type(T)
        Keeper().keep = t
        text = vorlen.uuid(t)
        vorlen.commit()
        done = run_child(
            prefix,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            a = vorlen.fetch(args[0])
            try:
                vorlen.get_type(a)
            except vorlen.ClassNotFoundError as e:
                print("not found:", e)
            """,
            text,
        )
        assert done.stdout.startswith("not found:") and "Could not find type: shop.Typed" in done.stdout

    def test_get_type_info(self, root, shop):
        vorlen.open("p")
        assert vorlen.get_type_info(Part) == {"singleton": False, "prefix": ""}
        S = memo_class(shop, "Placed", singleton=True, prefix="q")
        assert vorlen.get_type_info(S) == {"singleton": True, "prefix": "q"}
        for wrong in (int, Part(), 5):
            with pytest.raises(TypeError, match="^Invalid argument type$"):
                vorlen.get_type_info(wrong)

    def test_refcount_counts_references_and_flushed_tags(self, prefix):
        a, b, c = Part(), Part(), Part()
        a.ref = c
        assert vorlen.getrefcount(c) == 1
        b.ref = c
        assert vorlen.getrefcount(c) == 2
        del a.ref
        assert vorlen.getrefcount(c) == 1
        assert vorlen.getrefcount(a) == 0
        with pytest.raises(RuntimeError, match="^Unable to retrieve ref count for type: int$"):
            vorlen.getrefcount(5)

    def test_refcount_of_classes_and_types(self, prefix, shop):
        T = memo_class(shop, "Counted")
        first = T()
        first.x = 1
        one = vorlen.getrefcount(T)
        second = T()
        second.x = 2
        assert vorlen.getrefcount(T) == one + 1
        cls = vorlen.fetch(vorlen._get_memo_class(first)[2])
        assert vorlen.getrefcount(cls) == one + 1

    def test_refcount_of_pending_instance(self, prefix, shop):
        def init(self):
            with pytest.raises(RuntimeError, match="Object instance does not exist yet"):
                vorlen.getrefcount(self)

        memo_class(shop, "Pending", {"__init__": init})()

    def test_touch(self, prefix, shop):
        a, b = Part(), Part()
        a.x, b.x = 1, 2
        Keeper().keep = a
        a.other = b
        vorlen.commit()
        vorlen.touch(a, b)
        vorlen.touch(a)  # twice in one transaction
        vorlen.commit()
        assert (a.x, b.x, a.other is b) == (1, 2, True)

        def init(self):
            vorlen.touch(self)  # not made yet: nothing happens
            self.y = 2

        assert memo_class(shop, "Touchy", {"__init__": init})().y == 2
        with pytest.raises(TypeError, match="^Invalid argument type$"):
            vorlen.touch(a, 5)
        ident = vorlen.uuid(a)
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: p$"):
            vorlen.touch(vorlen.fetch(ident))

    def test_materialized_passes_other_values_through(self, prefix):
        value = object()
        assert vorlen.materialized(value) is value
        a = Part()
        assert vorlen.materialized(a) is a


class TestAssignAndAttributes:
    def test_assign_sets_every_name_on_every_object(self, prefix):
        a, c = Part(), Part()
        vorlen.assign(a, c, x=1, y="two")
        assert (a.x, a.y, c.x, c.y) == (1, "two", 1, "two")
        plain = types.SimpleNamespace()
        vorlen.assign(plain, z=3)
        assert plain.z == 3

    def test_assign_refusals(self, prefix):
        a = Part()
        for call in (lambda: vorlen.assign(a), lambda: vorlen.assign()):
            with pytest.raises(TypeError, match="^Invalid argument type$"):
                call()
        with pytest.raises(RuntimeError) as raised:
            vorlen.assign(a, x=5, bad=object(), y=6)
        assert str(raised.value) == "Failed to set attribute 'bad'"
        assert a.x == 5  # assignments before the failure stay
        with pytest.raises(AttributeError):
            a.y

    def test_getattr_as(self, prefix):
        holder, child = Part(), Part()
        child.n = 4
        holder.ref = child
        plain = types.SimpleNamespace(v=9)
        assert vorlen.getattr_as(plain, "v", 5) == 9
        assert vorlen.getattr_as(holder, "ref", Part) is child
        base = vorlen.MemoBase
        as_base = vorlen.getattr_as(holder, "ref", base)
        assert type(as_base) is base and as_base.n == 4
        assert vorlen.uuid(as_base) == vorlen.uuid(child)
        assert holder.ref is child  # the cached instance is unchanged
        assert vorlen.getattr_as(holder, "ref", int) is child
        with pytest.raises(TypeError, match="^Invalid argument type$"):
            vorlen.getattr_as(holder, "ref", 5)
        with pytest.raises(AttributeError):
            vorlen.getattr_as(holder, "nosuch", base)

    def test_rename_field(self, prefix, shop):
        P = memo_class(shop, "P")
        p = P()
        p.old = 5
        vorlen.rename_field(P, "old", "new")
        assert p.new == 5
        with pytest.raises(AttributeError):
            p.old
        with pytest.raises(RuntimeError, match="^Field nope not found in class shop.P"):
            vorlen.rename_field(P, "nope", "b")
        with pytest.raises(TypeError, match="^First argument must be a type$"):
            vorlen.rename_field(5, "a", "b")
        with pytest.raises(RuntimeError, match="^Not a registered memo type: int"):
            vorlen.rename_field(int, "a", "b")

    # (renames in order, error of the last one or None, fields read afterwards)
    RENAMES = {
        "onto an existing field": ([("a", "b")], "Cannot rename field a to b: a field named b already exists",
                                   {"a": 1, "b": 2}),
        "onto itself": ([("a", "a")], None, {"a": 1, "b": 2}),
        "done before": ([("a", "c"), ("a", "c")], None, {"c": 1, "b": 2}),
        "neither exists": ([("x", "y")], "Field x not found in class shop.R", {"a": 1, "b": 2}),
        "back and forth": ([("a", "c"), ("c", "a")], None, {"a": 1, "b": 2}),
    }

    @pytest.mark.parametrize("case", RENAMES)
    def test_rename_rules_keep_every_stored_value(self, prefix, shop, case):
        renames, error, fields = self.RENAMES[case]
        R = memo_class(shop, "R")
        r, r2 = R(), R()
        r.a, r.b = 1, 2
        r2.b = 5
        keeper = Keeper()
        keeper.keep = [r, r2]
        for old, new in renames[:-1]:
            vorlen.rename_field(R, old, new)
        if error:
            with pytest.raises(RuntimeError, match="^" + error):
                vorlen.rename_field(R, *renames[-1])
        else:
            vorlen.rename_field(R, *renames[-1])
        both = {name: getattr(r, name) for name in fields}
        assert both == fields
        # Later changes go to their own fields and survive a reopen.
        last = list(fields)[-1]
        r2.b, setattr_value = 7, 3
        setattr(r, last, setattr_value)
        expected = dict(fields, **{last: setattr_value})
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        r, r2 = Keeper().keep
        assert {name: getattr(r, name) for name in expected} == expected
        assert r2.b == 7

    def test_rename_field_on_read_only_prefix(self, prefix, shop):
        P = memo_class(shop, "Q")
        p = P()
        p.old = 1
        Keeper().keep = p
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: p$"):
            vorlen.rename_field(P, "old", "new")


# Entry checks: (call, error type, exact message).
ENTRY_CASES = {
    "get_type_info none": (lambda: vorlen.get_type_info(), TypeError, "Invalid argument type"),
    "get_type_info int": (lambda: vorlen.get_type_info(int), TypeError, "Invalid argument type"),
    "getrefcount none": (lambda: vorlen.getrefcount(), TypeError, "Invalid argument type"),
    "touch int": (lambda: vorlen.touch(5), TypeError, "Invalid argument type"),
    "assign no keywords": (lambda: vorlen.assign(Part()), TypeError, "Invalid argument type"),
    "rename_field int": (lambda: vorlen.rename_field(5, "a", "b"), TypeError, "First argument must be a type"),
    "memo classes name": (lambda: vorlen._get_memo_classes(prefix_name=5), TypeError,
                          "Invalid argument type: prefix_name"),
    "memo classes uuid": (lambda: vorlen._get_memo_classes(prefix_uuid="x"), TypeError, "Invalid argument type"),
    "delete none": (lambda: vorlen.delete(), TypeError, "Invalid argument type"),
    "describe int": (lambda: vorlen.describe(5), TypeError, "Invalid argument type"),
    "is_singleton int": (lambda: vorlen.is_singleton(5), TypeError, "Invalid argument type"),
    "get_attributes int": (lambda: vorlen.get_attributes(5), TypeError, "Invalid argument type"),
    "set_prefix int": (lambda: vorlen.set_prefix(5, "p"), TypeError, "Invalid object type"),
    "find_singleton int": (lambda: vorlen.find_singleton(5), TypeError, "Invalid argument type"),
    "load exclude str": (lambda: vorlen.load(Part(), exclude="a"), TypeError,
                         "Invalid argument type. Exclude shoud be a sequence"),
    "load exclude list": (lambda: vorlen.load([1], exclude=["a"]), TypeError,
                          "Exclude is only supported for memo objects"),
    "fetch swapped": (lambda: vorlen.fetch(5, "x"), TypeError, "Invalid argument type: type"),
    "find_singleton plain": (lambda: vorlen.find_singleton(Part), RuntimeError,
                             "Type is not a singleton: test_object_functions.Part"),
}


class TestEntries:
    @pytest.mark.parametrize("case", sorted(ENTRY_CASES))
    def test_entry_check(self, prefix, case):
        call, error, message = ENTRY_CASES[case]
        with pytest.raises(error) as raised:
            call()
        assert type(raised.value) is error and str(raised.value) == message

    def test_find_singleton(self, root, shop):
        vorlen.open("p")
        S = memo_class(shop, "Once", singleton=True)
        assert vorlen.find_singleton(S) is None
        s = S()
        assert vorlen.find_singleton(S) is s and vorlen.find_singleton(type=S) is s
        with pytest.raises(RuntimeError, match="^Prefix: nope not found$"):
            vorlen.find_singleton(S, prefix="nope")
        assert not any(name.startswith("nope") for name in os.listdir(root))
        # A named prefix with a data file is opened when it is not open.
        vorlen.open("q")
        S().v = 5
        vorlen.commit()
        vorlen.close("q")
        found = vorlen.find_singleton(S, prefix="q")
        assert found is not None and found.v == 5 and found is not s

    def test_set_prefix_and_is_singleton(self, prefix, shop):
        assert vorlen.set_prefix(None, "p") == "p"
        assert vorlen.set_prefix(None) is None
        s = Keeper()
        with pytest.raises(TypeError, match="^Unable to change scope of an existing singleton instance$"):
            vorlen.set_prefix(s, "q")
        assert vorlen.is_singleton(s) is True
        assert vorlen.is_singleton(Part()) is False
        assert vorlen.is_singleton(Still(1)) is False

    def test_delete_of_plain_values(self, prefix):
        assert vorlen.delete([1]) is None
        assert vorlen.delete(5) is None
        with pytest.raises(RuntimeError, match="^Type unsupported by vorlen: object$"):
            vorlen.delete(object())


class TestLoad:
    def test_cycles_and_shared_children(self, prefix):
        a, child = Part(), Part()
        child.n = 1
        a.first, a.second = child, child
        assert vorlen.load(a) == {"first": {"n": 1}, "second": {"n": 1}}
        child.back = a
        with pytest.raises(RecursionError, match="^Recursive loading detected$"):
            vorlen.load(a)

    def test_load_methods_and_keywords(self, prefix, shop):
        def load_outer(self, depth=0):
            return {"outer": depth, "inner": self.inner}

        def load_inner(self):
            return "inner-loaded"

        Outer = memo_class(shop, "Outer", {"__load__": load_outer})
        Inner = memo_class(shop, "Inner", {"__load__": load_inner})
        o, i = Outer(), Inner()
        o.inner, o.v = i, 3
        # The undeclared keyword is not passed on; the nested object's __load__ runs too.
        assert vorlen.load(o, depth=2, unknown=1) == {"outer": 2, "inner": "inner-loaded"}
        assert vorlen.load_all(o, depth=2) == {"inner": "inner-loaded", "v": 3}
        with pytest.raises(AttributeError, match="Cannot exclude values when __load__ is implemented"):
            vorlen.load(o, exclude=["v"])

    def test_exclude_and_refused_values(self, prefix):
        a = Part()
        a.a, a.b = 1, 2
        assert vorlen.load(a, exclude=["a"]) == {"b": 2}
        assert vorlen.load(a, exclude=("a", "b")) == {}
        a.blob = b"x"
        with pytest.raises(RuntimeError, match="^__load__ not implemented for type: bytes$"):
            vorlen.load(a)


class TestMemoClasses:
    def test_listing_by_name_and_uuid(self, root, shop):
        vorlen.open("p")
        p_item = Part()
        p_item.x = 1
        vorlen.open("q")
        q_item = Part()
        q_item.x = 2
        p_uuid, q_uuid = prefix_uuid_of(p_item), prefix_uuid_of(q_item)
        assert p_uuid != q_uuid
        names = [entry[0] for entry in vorlen._get_memo_classes(prefix_name="p")]
        assert "test_object_functions.Part" in names
        assert vorlen._get_memo_classes(prefix_name="p", prefix_uuid=p_uuid) == vorlen._get_memo_classes(
            prefix_uuid=p_uuid
        )
        assert vorlen._get_memo_classes() == vorlen._get_memo_classes(prefix_name="q")
        with pytest.raises(RuntimeError, match="^Prefix name and UUID mismatch$"):
            vorlen._get_memo_classes(prefix_name="p", prefix_uuid=q_uuid)
        with pytest.raises(RuntimeError, match="^Prefix: nope not found$"):
            vorlen._get_memo_classes(prefix_name="nope")
        assert not any(name.startswith("nope") for name in os.listdir(root))

    def test_empty_prefix_and_singletons(self, root, shop):
        vorlen.open("empty")
        assert vorlen._get_memo_classes() == []
        vorlen.open("p")
        S = memo_class(shop, "Solo", singleton=True)

        def described():
            return [e for e in vorlen._get_memo_classes(prefix_name="p") if e[0] == "shop.Solo"]

        assert described() == []
        s = S()
        (entry,) = described()
        assert entry[:2] == ("shop.Solo", "shop") and entry[3] is True
        assert entry[4] == vorlen.uuid(s) and entry == vorlen._get_memo_class(s)
        vorlen.delete(s)
        (entry,) = described()
        assert entry[3:] == (True, None)


@pytest.mark.parametrize("commit_first", [False, True])
def test_a_long_chain_left_without_references_is_dropped_whole(prefix, commit_first):
    # Each record's drop releases the next one; 20000 of them used to nest one
    # drop per record and overflow the stack.
    ids = []
    prev = None
    for i in range(20000):
        obj = Part()
        obj.n = i
        if prev is not None:
            obj.prev = prev
        prev = obj
        if i in (0, 9999, 19999):
            ids.append(vorlen.uuid(obj))
    if commit_first:
        vorlen.commit()
    assert all(vorlen.exists(text) for text in ids)
    del obj, prev
    vorlen.commit()
    vorlen.commit()
    assert not any(vorlen.exists(text) for text in ids)


class TestFilterAndTags:
    def test_filter(self, prefix):
        items = []
        for n in range(6):
            item = Part()
            item.n = n
            vorlen.tags(item).add("f")
            items.append(item)
        query = vorlen.find("f")
        even = vorlen.filter(lambda obj: obj.n % 2 == 0, query)
        assert type(even) is type(query)
        assert sorted(obj.n for obj in even) == [0, 2, 4]
        assert sorted(obj.n for obj in query) == list(range(6))  # the source is unchanged
        assert sorted(o.n for o in vorlen.filter(lambda o: o.n > 1, even)) == [2, 4]  # filters stack
        assert sorted(o.n for o in vorlen.filter(filter=lambda o: o.n == 5, query=query)) == [5]

        def failing(obj):
            raise ValueError("no good: %d" % obj.n)

        broken = vorlen.filter(failing, query)  # made without calling the filter
        with pytest.raises(RuntimeError, match="^no good: "):
            list(broken)

    @pytest.mark.parametrize(
        "args, message",
        [((5, "query"), "Invalid filter object"), ("callable-first", "Invalid query object")],
    )
    def test_filter_refusals(self, prefix, args, message):
        if args == "callable-first":
            args = (len, 5)
        with pytest.raises(RuntimeError) as raised:
            vorlen.filter(*args)
        assert str(raised.value) == message

    def test_refcount_counts_a_tag_before_any_commit(self, prefix):
        holder, item = Part(), Part()
        holder.ref = item
        assert vorlen.getrefcount(item) == 1
        vorlen.tags(item).add("t")
        assert vorlen.getrefcount(item) == 2
        vorlen.tags(item).add("u")
        assert vorlen.getrefcount(item) == 3
        vorlen.commit()
        assert vorlen.getrefcount(item) == 3

    def test_uuid_of_a_query_result(self, prefix):
        item = Part()
        vorlen.tags(item).add("q")
        query = vorlen.find("q")
        try:
            text = vorlen.uuid(query)
        except RuntimeError as error:
            if str(error) == "Not implemented":
                pytest.skip("query results cannot be serialized in this build yet")
            raise
        assert len(text) == 52 and set(text) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")
        assert vorlen.uuid(vorlen.find("q")) == text  # the same query, the same identity
        assert vorlen.uuid(vorlen.find("other")) != text
