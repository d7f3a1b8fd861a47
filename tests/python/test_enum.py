"""Enum types from `_make_enum`: their definition, their stand-in values before a
prefix holds them, their persisted values in one or several prefixes, and enum
values stored as attribute values and read back in this process and another."""

import itertools

import pytest

import vorlen
from conftest import run_child


@vorlen.memo(id="test-enum/Box")
class Box:
    pass


# Keeps stored objects referenced across reopening.
@vorlen.memo(id="test-enum/Keep", singleton=True)
class Keep:
    pass


_names = itertools.count()


def new_enum(values=("RED", "GREEN"), **kwargs):
    """An enum of a name no other test uses (the registry lives for the process)."""
    name = f"Color{next(_names)}"
    return vorlen._make_enum(name, list(values), **kwargs), name


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & (2**64 - 1)
    return h - 2**64 if h >= 2**63 else h


@pytest.fixture
def prefix(root):
    vorlen.open("p")
    return root


class TestDefinition:
    def test_same_definition_same_object(self):
        color, name = new_enum()
        assert vorlen._make_enum(name, ["RED", "GREEN"]) is color
        # Type id and prefix name take no part in the match.
        assert vorlen._make_enum(name, ["RED", "GREEN"], type_id="x", prefix="elsewhere") is color
        for values in (["RED"], ["GREEN", "RED"], ["RED", "GREEN", "BLUE"]):
            with pytest.raises(RuntimeError) as error:
                vorlen._make_enum(name, values)
            assert str(error.value) == f"Enum type already defined with different values: {name} in module "

    def test_found_by_type_id(self):
        tid = f"test-enum/{next(_names)}"
        name = f"Named{next(_names)}"
        first = vorlen._make_enum(name, ["A"], type_id=tid)
        # The type id finds the first definition, whose name differs.
        with pytest.raises(RuntimeError, match="^Enum type already defined with different values: Other in module $"):
            vorlen._make_enum("Other", ["A"], type_id=tid)
        assert vorlen._make_enum(name, ["A"]) is first

    def test_from_a_type(self, prefix):
        class Mirror:
            pass

        mirrored = vorlen._make_enum(Mirror, ["ONE", "TWO"])
        assert vorlen._make_enum("Mirror", ["ONE", "TWO"]) is mirrored
        assert repr(mirrored.TWO) == "<EnumValue Mirror.TWO>"

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "Invalid argument type"),
            (("E", ["A"]), {"bogus": 1}, "Invalid argument type"),
            (("E",), {}, "Invalid enum values"),
            (("E", ("A",)), {}, "Invalid enum values"),
            ((5, ["A"]), {}, "Invalid first argument type"),
            (("E", ["A", 1]), {}, "Only string type is allowed for enum values"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as error:
            vorlen._make_enum(*args, **kwargs)
        assert str(error.value) == message

    def test_is_enum_and_is_enum_value(self, bare):
        color, _ = new_enum()
        cases = [(color, True, False), (color.RED, False, True), (1, False, False), ("RED", False, False)]
        for value, is_enum, is_value in cases:
            assert vorlen.is_enum(value) is is_enum, value
            assert vorlen.is_enum_value(value) is is_value, value
        with pytest.raises(TypeError, match="^isEnum requires exactly 1 argument$"):
            vorlen.is_enum()
        with pytest.raises(TypeError, match="^isEnumValue requires exactly 1 argument$"):
            vorlen.is_enum_value(1, 2)

    def test_types_are_registered(self):
        names = {"vorlen.Enum", "vorlen.EnumValue", "vorlen.EnumValueRepr"}
        assert names <= set(dir(vorlen.types))
        color, _ = new_enum()
        assert type(color) is getattr(vorlen.types, "vorlen.Enum")


class TestStandIns:
    """No workspace: every value is an EnumValueRepr made from the definition."""

    def test_values_from_the_definition(self, bare):
        color, _ = new_enum()
        red = color.RED
        assert type(red) is getattr(vorlen.types, "vorlen.EnumValueRepr")
        assert repr(red) == "<EnumValue ???.RED>" and str(red) == "RED"
        assert red is not color.RED and red == color.RED and red == color["RED"] == color[0]
        assert color[-1] == color.GREEN and color[-1] != color.RED
        assert [str(v) for v in color.values()] == ["RED", "GREEN"]
        assert len(color) == 2
        assert hash(red) == hash(color.RED)

    @pytest.mark.parametrize(
        "key, error, message",
        [
            ("BLUE", KeyError, "'Key not found'"),
            (2, IndexError, "Index out of range"),
            (-3, IndexError, "Index out of range"),
            (1.0, TypeError, "Key must be a string or an integer"),
            (None, TypeError, "Key must be a string or an integer"),
        ],
    )
    def test_subscript_errors(self, bare, key, error, message):
        color, _ = new_enum()
        with pytest.raises(error) as raised:
            color[key]
        assert str(raised.value) == message

    def test_other_attributes(self, bare):
        color, _ = new_enum(("values", "OTHER"))
        assert str(color.values) == "values"
        with pytest.raises(AttributeError):
            color.BLUE
        plain, _ = new_enum()
        assert callable(plain.values)

    def test_stand_ins_of_two_enums_differ(self, bare):
        one, _ = new_enum()
        two, _ = new_enum()
        assert one.RED != two.RED
        assert (one.RED == "RED") is False
        with pytest.raises(TypeError):
            one.RED < one.GREEN


class TestInAPrefix:
    def test_no_current_prefix(self, root):
        color, _ = new_enum()
        with pytest.raises(RuntimeError, match="^vorlen: no default prefix exists$"):
            color.RED
        with pytest.raises(RuntimeError, match="^vorlen: no default prefix exists$"):
            color[0]
        assert len(color) == 2

    def test_values_of_the_current_prefix(self, root):
        vorlen.close()
        color, name = new_enum()
        early = color.RED
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p")
        red = color.RED
        assert type(red) is getattr(vorlen.types, "vorlen.EnumValue")
        assert repr(red) == f"<EnumValue {name}.RED>" and str(red) == "RED"
        # One Python object per value, however it is reached.
        assert red is color.RED is color["RED"] is color[0] is color[-2]
        assert color.values() == (color.RED, color.GREEN) and color.values()[1] is color.GREEN
        assert early == red and red == early and not (early != red) and not (red != early)
        assert early != color.GREEN and color.GREEN != early
        assert hash(early) == hash(red) and {red: 1}[early] == 1 and early in {red}
        assert red != color.GREEN and (red == 1) is False and red != "RED"
        with pytest.raises(TypeError):
            red < color.GREEN
        assert vorlen.is_enum_value(red)
        with pytest.raises(RuntimeError, match="^Enum value not found: BLUE$"):
            color["BLUE"]
        with pytest.raises(IndexError, match="^Index out of range$"):
            color[2]
        with pytest.raises(TypeError):
            color[0.5]
        with pytest.raises(AttributeError):
            color.BLUE

    def test_stable_hashes(self, root):
        vorlen.close()
        color, _ = new_enum(("RED", "GREEN", "héllo"))
        stand_ins = color.values()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p")
        for stand_in, value in zip(stand_ins, color.values()):
            # Python's hash: the value's for both, so builtin sets find either.
            assert hash(stand_in) == hash(value) == vorlen.hash(value)
            # The stored hash of a stand-in stays 64-bit FNV-1a of its text.
            assert vorlen.hash(stand_in) == fnv1a64(str(value).encode())

    def test_read_only_prefix_without_the_enum(self, root):
        vorlen.open("p")
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p", "r")
        color, _ = new_enum()
        assert type(color.RED) is getattr(vorlen.types, "vorlen.EnumValueRepr")
        assert type(color[1]) is getattr(vorlen.types, "vorlen.EnumValueRepr")

    def test_values_of_two_prefixes(self, root):
        color, _ = new_enum()
        vorlen.open("a")
        in_a = color.GREEN
        vorlen.open("b")
        in_b = color.GREEN
        assert in_a is not in_b
        assert in_a == in_b and not (in_a != in_b) and hash(in_a) == hash(in_b)
        assert in_a != color.RED
        # A builtin dict keyed in one prefix finds the key through the other's value.
        assert {in_a: "found"}[in_b] == "found"
        # Same texts of another enum are other values.
        other, _ = new_enum()
        assert in_b != other.GREEN

    def test_value_of_a_closed_prefix(self, root):
        color, _ = new_enum()
        vorlen.open("a")
        gone = color.RED
        vorlen.open("b")
        here = color.RED
        vorlen.close("a")
        assert str(gone) == "RED" and hash(gone) == hash(here)
        for attempt in (lambda: repr(gone), lambda: gone == color.RED, lambda: gone == here):
            with pytest.raises(RuntimeError, match="^Object no longer available$"):
                attempt()
        # Opened again, the prefix's enum is looked up anew.
        vorlen.open("a")
        assert repr(color.RED).endswith(".RED>") and color.RED == here

    def test_prefix_bound_enum(self, root):
        color, name = new_enum(prefix="scoped")
        vorlen.open("p")
        # The named prefix does not exist: nothing to bind to yet.
        assert type(color.RED) is getattr(vorlen.types, "vorlen.EnumValueRepr")
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("scoped")
        vorlen.open("p")
        red = color.RED
        assert repr(red) == f"<EnumValue {name}.RED>"
        box = Box()
        box.c = red
        Keep().box = box
        vorlen.commit()
        vorlen.close()
        # A new workspace: the named prefix is opened read-only when first needed.
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p", "r")
        again = color.RED
        assert type(again) is getattr(vorlen.types, "vorlen.EnumValue")
        assert again == Keep().box.c


class TestStoredValues:
    def test_attribute_round_trip(self, prefix):
        color, name = new_enum()
        box = Box()
        box.c = color.GREEN
        Keep().box = box
        assert box.c is color.GREEN
        vorlen.commit()
        del box
        vorlen.close()

        vorlen._init(str(prefix), {"autocommit": False})
        vorlen.open("p", "r")
        stored = Keep().box.c
        assert stored is color.GREEN and repr(stored) == f"<EnumValue {name}.GREEN>"

        done = run_child(
            prefix,
            f"""
            vorlen._init(root, {{"autocommit": False}})
            vorlen.open("p", "r")

            @vorlen.memo(id="test-enum/Keep", singleton=True)
            class Keep:
                pass

            color = vorlen._make_enum("{name}", ["RED", "GREEN"])
            stored = Keep().box.c
            print(repr(stored), stored is color.GREEN, stored != color.RED)
            """,
        )
        assert done.stdout.split() == [f"<EnumValue", f"{name}.GREEN>", "True", "True"]

    def test_stand_in_stored_creates_the_enum(self, root):
        vorlen.close()
        color, name = new_enum()
        early = color.RED
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p")
        box = Box()
        box.c = early
        assert box.c is color.RED and type(box.c) is getattr(vorlen.types, "vorlen.EnumValue")

    def test_value_of_another_prefix(self, root):
        color, name = new_enum()
        vorlen.open("a")
        in_a = color.GREEN
        # "c" has never seen the enum: storing the value creates it there.
        vorlen.open("c")
        box = Box()
        box.c = in_a
        stored = box.c
        assert stored is not in_a and stored == in_a and stored is color.GREEN
        assert repr(stored) == f"<EnumValue {name}.GREEN>"
        Keep().box = box
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("c", "r")
        assert Keep().box.c is color.GREEN

    def test_value_missing_in_the_other_prefix(self, root):
        tid = f"test-enum/{next(_names)}"
        name = f"Size{next(_names)}"
        # Another process made the enum in "b" with fewer values.
        run_child(
            root,
            f"""
            vorlen._init(root, {{"autocommit": False}})
            vorlen.open("b")
            size = vorlen._make_enum("{name}", ["S"], type_id="{tid}")
            size.S
            vorlen.commit()
            vorlen.close()
            """,
        )
        size = vorlen._make_enum(name, ["S", "M"], type_id=tid)
        vorlen.open("a")
        medium = size.M
        vorlen.open("b")
        box = Box()
        # (Attribute assignment reports its failures as AttributeError.)
        with pytest.raises(AttributeError, match="Enum value not found: M"):
            box.c = medium
        # b's enum lacks the text: an attribute like any other missing one.
        with pytest.raises(AttributeError):
            size.M
        with pytest.raises(RuntimeError, match="^Enum value not found: M$"):
            size["M"]
        box.c = size.S
        assert box.c == size.S


def raises_key(call, text):
    with pytest.raises(KeyError) as error:
        call()
    assert error.value.args[0] == text


class TestAsElementsAndKeys:
    """Enum values, their stand-ins and tuples holding them as elements of
    persistent sets and keys of persistent dicts: whichever prefix's value or
    stand-in names an element finds it, and a lookup never makes an enum."""

    def test_stand_in_finds_the_value_it_names(self, root):
        vorlen.close()
        color, _ = new_enum()
        lost, _ = new_enum()
        red, green, lost_red = color.RED, color.GREEN, lost.RED
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p")
        stand_in = getattr(vorlen.types, "vorlen.EnumValueRepr")
        assert type(red) is stand_in and type(lost_red) is stand_in
        nested = (1, (green,))
        s = vorlen.set([red, nested])
        d = vorlen.dict([(red, "r"), (nested, "g")])
        # Stored as this prefix's values.
        assert next(iter(vorlen.set([red]))) is color.RED
        assert next(iter(vorlen.dict([(red, 0)]))) is color.RED
        for held in (s, d):
            assert red in held and color.RED in held
            assert nested in held and (1, (color.GREEN,)) in held
            assert green not in held and (1, (red,)) not in held and (1, green) not in held
            # An enum the prefix lacks: absent, without an error.
            assert lost_red not in held and (1, (lost_red,)) not in held
        assert d[red] == "r" and d[color.RED] == "r" and d[(1, (color.GREEN,))] == "g" and d.get(nested) == "g"
        d[color.RED] = "R"
        d[red] = "again"
        s.add(color.RED)
        s.add(red)
        s |= [(1, (color.GREEN,))]
        assert len(d) == 2 and d[color.RED] == "again" and len(s) == 2
        assert s.discard(lost_red) is None
        raises_key(lambda: s.remove(lost_red), "Element not found")
        raises_key(lambda: d[lost_red], str(lost_red))
        raises_key(lambda: d.pop(lost_red), "not found")
        raises_key(lambda: d.__delitem__(lost_red), str(lost_red))
        assert d.get(lost_red, 5) == 5 and d.pop(lost_red, 6) == 6 and d.setdefault(red) == "again"
        assert s.issuperset([red, nested]) and not s.isdisjoint([nested]) and s == {color.RED, nested}
        s ^= [red, red]
        assert list(s) == [(1, (color.GREEN,))]
        s.remove(nested)
        del d[red]
        assert d.pop(nested) == "g" and len(s) == len(d) == 0
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p", "r")
        # No lookup made the missing enum.
        assert type(lost.RED) is stand_in and type(color.RED) is getattr(vorlen.types, "vorlen.EnumValue")

    def test_value_of_another_prefix(self, root):
        color, _ = new_enum()
        scoped, _ = new_enum(("S", "M"), prefix="a")
        vorlen.open("a")
        box = Box()
        Keep().box = box
        g_a = color.GREEN
        box.d = vorlen.dict({g_a: "g", (color.RED, 1): "r", scoped.M: "m"})
        box.s = vorlen.set([g_a, (2, (color.RED,))])
        d, s = box.d, box.s
        vorlen.open("b")
        g_b = color.GREEN
        assert g_b is not g_a and g_b == g_a
        assert d[g_b] == "g" and g_b in d and d.get(g_b) == "g" and d[(color.RED, 1)] == "r"
        assert g_b in s and (2, (color.RED,)) in s and (2, (color.GREEN,)) not in s
        assert vorlen.set([g_b]) <= s and s >= vorlen.set([g_b]) and not s.isdisjoint(vorlen.set([g_b]))
        # An enum only b holds is not in a's collections, and a lookup does not make it there.
        fresh, _ = new_enum()
        f_b = fresh.RED
        assert f_b not in d and f_b not in s and d.get((f_b, 1)) is None and s.isdisjoint([f_b])
        # Stored through b's value: a's value is the key, the pair replaced.
        d[g_b] = "G"
        s.add(g_b)
        s.add((2, (color.RED,)))
        assert len(d) == 3 and len(s) == 2 and d[g_a] == "G"
        assert [k for k in d if k == g_b] == [g_a] and [k for k in d if k == g_b][0] is g_a
        # A dict of b keyed by a's value holds b's value.
        assert next(iter(vorlen.dict({g_a: 1}))) is g_b
        assert next(iter(vorlen.set([(g_a,)])))[0] is g_b
        del d[(color.RED, 1)]
        s.discard(g_b)
        vorlen.commit()
        del d, s, box
        vorlen.close()
        # A new workspace: the scope of the prefix-bound enum is resolved anew.
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("a", "r")
        d, s = Keep().box.d, Keep().box.s
        vorlen.open("b")
        assert type(scoped.M) is getattr(vorlen.types, "vorlen.EnumValue")
        assert d[scoped.M] == "m" and d[color.GREEN] == "G" and len(d) == 2
        assert color.GREEN not in s and (2, (color.RED,)) in s
        # a is read-only and lacks `fresh`: still simply absent.
        assert fresh.RED not in d and fresh.RED not in s
