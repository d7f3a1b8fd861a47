"""Reflection on memo types and instances (get_attributes, get_schema, describe)
and loading stored object graphs as plain Python values (load, load_all)."""

import sys
import types

import pytest

import vorlen


@pytest.fixture
def geo():
    module = types.ModuleType("geo_reflect")
    sys.modules["geo_reflect"] = module
    try:
        yield module
    finally:
        del sys.modules["geo_reflect"]


def memo_type(module, name, namespace=None, **options):
    return vorlen._wrap_memo_type(type(name, (), {"__module__": module.__name__, **(namespace or {})}), **options)


def test_get_attributes_searches_open_prefixes(root, geo):
    T = memo_type(geo, "Attr")
    vorlen.open("a")
    t = T()
    t.x, t.y = 1, "two"
    assert {name for name, _ in vorlen.get_attributes(T)} == {"x", "y"}
    vorlen.open("b")  # now current, and without the class
    assert {name for name, _ in vorlen.get_attributes(T)} == {"x", "y"}
    Other = memo_type(geo, "Nowhere")
    with pytest.raises(RuntimeError, match="Class not found: geo_reflect.Nowhere"):
        vorlen.get_attributes(Other)
    with pytest.raises(TypeError, match="Invalid argument type"):
        vorlen.get_attributes(5)


def test_get_schema(root, geo):
    vorlen.open("p")
    T = memo_type(geo, "Schemed")
    a, b = T(), T()
    a.x, b.x = 1, "one"
    a.y = 2.5
    schema = vorlen.get_schema(T)
    assert set(schema["x"]["all_types"]) == {int, str}
    assert schema["y"]["primary_type"] is float
    for args, message in [((), "get_schema requires exactly 1 argument"), ((5,), "get_schema: type expected"),
                          ((int,), "Expected a memo type")]:
        with pytest.raises(TypeError, match=message):
            vorlen.get_schema(*args)


def test_describe(root, geo):
    vorlen.open("p")
    T = memo_type(geo, "Described")
    t = T()
    t.n, t.s = 5, "text"
    first = vorlen.describe(t)
    assert first["type"] == "geo_reflect.Described"
    assert first["uuid"] in str(t)
    layout = first["field_layout"]
    names = list(layout["pos_vt"]) + list(layout["index_vt"].values()) + list(layout["kv_index"].values())
    assert "INT64" in names
    assert set(first["field_layout"]) == {"pos_vt", "index_vt", "kv_index"}
    before = first["size_of"]
    t.more = 7
    t.again = 8
    assert before > 0 and vorlen.describe(t)["size_of"] >= before
    with pytest.raises(TypeError, match="Invalid argument type"):
        vorlen.describe(5)


def test_load(root, geo):
    vorlen.open("p")
    seen = {}

    def load(self, depth=0):
        seen["depth"] = depth
        return {"custom": self.v}

    Custom = memo_type(geo, "Custom", {"__load__": load})
    Plain = memo_type(geo, "PlainLoad")
    c = Custom()
    c.v = 3
    p = Plain()
    p.a, p.b, p.child = 1, "x", c
    assert vorlen.load(p) == {"a": 1, "b": "x", "child": {"custom": 3}}
    assert vorlen.load((p.a, [p.b, {"k": c}])) == (1, ["x", {"k": {"custom": 3}}])
    assert vorlen.load(c, depth=2, other=1) == {"custom": 3} and seen["depth"] == 2
    with pytest.raises(AttributeError, match="Cannot exclude values when __load__ is implemented"):
        vorlen.load(c, exclude=["v"])
    assert vorlen.load_all(c) == {"v": 3}
    assert vorlen.load(p, exclude=["child"]) == {"a": 1, "b": "x"}
    with pytest.raises(TypeError, match="Exclude shoud be a sequence"):
        vorlen.load(p, exclude="a")
    with pytest.raises(TypeError, match="Exclude is only supported for memo objects"):
        vorlen.load(5, exclude=["a"])
    assert vorlen.load(5) == 5


def test_load_cycle(root, geo):
    vorlen.open("p")
    Node = memo_type(geo, "Node")
    a, b = Node(), Node()
    a.other, b.other = b, a
    with pytest.raises(RecursionError, match="Recursive loading detected"):
        vorlen.load(a)


def test_load_then_close_keeps_objects_intact(root, geo):
    vorlen.open("p")
    Leaf = memo_type(geo, "Leaf")
    a, b = Leaf(), Leaf()
    a.other = b
    for _ in range(3):
        assert vorlen.load(a) == {"other": {}}
    del a, b
    vorlen.close()
