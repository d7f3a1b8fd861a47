"""Child side of the lost-prefix table (test_lost_prefix.py).

Run as `python -c "import lostprefix; lostprefix.main()" ROOT KIND WAY`: builds a
committed store in prefix "p" of ROOT, takes one object of KIND (through a
snapshot when WAY is "snapshot_close" or "head_close_under_snapshot"), loses its
prefix by WAY, then performs every operation the object's type offers, one after
the other. Before each it prints (flushed) "op <name>" and after it "ok" or the
Python exception's type, so that a crash names the last operation. It prints
"done" at the end. A Python exception is a pass; only a signal, an abort or a
hang fails the parent.

The operations come from the type itself: every method in its own `__dict__` is
called with a few argument shapes, every protocol slot it defines is driven
through its operator, and every module function is called with the object.

LOSTPREFIX_SKIP (operation names separated by '|') skips operations, so that a
run by hand can go on past a known crash to find the next one.
"""

import gc
import itertools
import operator
import os
import sys

import vorlen

WAYS = ("close", "close_name", "drop", "snapshot_close", "head_close_under_snapshot", "reinit")


@vorlen.memo(id="lostprefix/Item")
class Item:
    def __init__(self, name):
        self.name = name
        self.x = 1

    def method(self, *args):
        return len(args)


@vorlen.memo(id="lostprefix/Holder")
class Holder:
    pass


@vorlen.memo(id="lostprefix/Config", singleton=True)
class Config:
    def __init__(self):
        self.level = 1


Color = vorlen._make_enum("LostPrefixColor", ["RED", "GREEN"])


def build():
    """The committed store: a Holder reachable by id holding one of each kind."""
    vorlen.open("p")
    a, b = Item("a"), Item("b")
    vorlen.tags(a, b).add("t")
    vorlen.tags(a).add(b)
    h = Holder()
    h.item = a
    h.other = b
    h.lst = vorlen.list([1, "two", a])
    h.tup = vorlen.tuple([1, "two", a])
    h.ba = vorlen.bytearray(b"abc")
    h.st = vorlen.set([1, "two", a])
    h.dct = vorlen.dict({1: "one", "two": a})
    ix = vorlen.index()
    ix.add(1, a)
    ix.add(2, b)
    h.idx = ix
    h.color = Color.RED
    h.weak = vorlen.weak_proxy(b)
    Config()
    vorlen.commit()
    vorlen.open("ro")
    vorlen.commit()
    vorlen.close("ro")
    vorlen.open("p")
    return vorlen.uuid(h)


def kinds():
    """KIND -> function of (holder, snapshot) giving the object (made before the loss)."""

    def find(h, s):
        return (s.find if s is not None else vorlen.find)(Item)

    return {
        "memo": lambda h, s: h.item,
        "memo_singleton": lambda h, s: (s.fetch(Config) if s is not None else vorlen.fetch(Config)),
        "List": lambda h, s: h.lst,
        "ListIterator": lambda h, s: iter(h.lst),
        "Tuple": lambda h, s: h.tup,
        "TupleIterator": lambda h, s: iter(h.tup),
        "ByteArray": lambda h, s: h.ba,
        "Set": lambda h, s: h.st,
        "SetObjectIterator": lambda h, s: iter(h.st),
        "Dict": lambda h, s: h.dct,
        "DictIterator": lambda h, s: iter(h.dct),
        "DictKeys": lambda h, s: h.dct.keys(),
        "DictValues": lambda h, s: h.dct.values(),
        "DictItems": lambda h, s: h.dct.items(),
        "DictViewIterator": lambda h, s: iter(h.dct.items()),
        "Index": lambda h, s: h.idx,
        "IndexQuery": lambda h, s: h.idx.select(),
        "ObjectIterable": find,
        "ObjectIterator": lambda h, s: iter(find(h, s)),
        "ObjectIterableSlice": lambda h, s: find(h, s)[0:1],
        "JoinIterable": lambda h, s: vorlen.join(find(h, s), find(h, s), on=find(h, s)),
        "JoinIterator": lambda h, s: iter(vorlen.join(find(h, s), find(h, s), on=find(h, s))),
        "SplitIterable": lambda h, s: vorlen.split_by(["t"], find(h, s)),
        "SnapshotSplit": lambda h, s: vorlen._split_by_snapshots(find(h, s), vorlen.snapshot(), vorlen.snapshot()),
        "MemoType": lambda h, s: Item,
        "EnumValue": lambda h, s: h.color,
        "Enum": lambda h, s: Color,
        "EnumValueRepr": lambda h, s: _stand_in(),
        "WeakProxy": lambda h, s: vorlen.weak_proxy(h.other),
        "WeakProxyStored": lambda h, s: h.weak,
        "ObjectId": lambda h, s: _object_id(h),
        "ClassFields": lambda h, s: Item.__fields__,
        "FieldDef": lambda h, s: Item.__fields__.x,
        "Class": lambda h, s: (s.fetch if s is not None else vorlen.fetch)(vorlen._get_memo_class(h.item)[2]),
        "Tags": lambda h, s: vorlen.tags(h.item),
        "TagSet": lambda h, s: vorlen.no("t"),
        "Tag": lambda h, s: vorlen.as_tag(h.item),
        "Snapshot": lambda h, s: s if s is not None else vorlen.snapshot(),
        "AtomicContext": lambda h, s: _finished_context(vorlen.begin_atomic()),
        "LockedContext": lambda h, s: _finished_context(vorlen.begin_locked()),
        # Left open while the prefix is lost: the loss itself may be refused.
        "AtomicContextOpen": lambda h, s: _changed_in(vorlen.begin_atomic(), h),
        "LockedContextOpen": lambda h, s: _changed_in(vorlen.begin_locked(), h),
    }


def _object_id(h):
    # The module's ObjectId type over the holder's prefix and address.
    object_id = getattr(vorlen.types, "vorlen.ObjectId")
    return object_id(vorlen._get_prefix_of(h)[1], vorlen.get_address(h), 4)


def _stand_in():
    # A value of an enum that the current (read-only) prefix does not hold.
    vorlen.open("ro", "r")
    value = vorlen._make_enum("LostPrefixFresh", ["A", "B"]).A
    vorlen.open("p")
    return value


_open_contexts = []


def _changed_in(ctx, h):
    _open_contexts.append(ctx)
    try:
        h.item.x = 5
        h.lst.append(4)
    except Exception:  # noqa: BLE001 - a snapshot's objects are read-only
        pass
    return ctx


def _finished_context(ctx):
    ctx.close()
    return ctx


# Protocol slots, driven through the operator that reaches them.
SLOTS = {
    "__iter__": [("iter", lambda o: iter(o)), ("list", lambda o: list(o))],
    "__next__": [("next", lambda o: next(o)), ("next-again", lambda o: next(o))],
    "__len__": [("len", len)],
    "__repr__": [("repr", repr)],
    "__str__": [("str", str)],
    "__hash__": [("hash", hash)],
    "__bool__": [("bool", bool)],
    "__contains__": [("in-1", lambda o: 1 in o), ("in-str", lambda o: "two" in o), ("in-self", lambda o: o in o)],
    "__getitem__": [
        ("getitem-0", lambda o: o[0]),
        ("getitem-1", lambda o: o[1]),
        ("getitem-neg", lambda o: o[-1]),
        ("getitem-slice", lambda o: o[0:2]),
        ("getitem-str", lambda o: o["two"]),
    ],
    "__setitem__": [("setitem-0", lambda o: o.__setitem__(0, 5)), ("setitem-str", lambda o: o.__setitem__("k", 5))],
    "__delitem__": [("delitem-0", lambda o: o.__delitem__(0)), ("delitem-str", lambda o: o.__delitem__("two"))],
    "__getattribute__": [("getattr-x", lambda o: o.x), ("getattr-name", lambda o: o.name),
                         ("getattr-missing", lambda o: o.no_such_field)],
    "__getattr__": [("getattr-x2", lambda o: o.x)],
    "__setattr__": [("setattr-x", lambda o: setattr(o, "x", 2)), ("setattr-new", lambda o: setattr(o, "y", 3))],
    "__delattr__": [("delattr-x", lambda o: delattr(o, "x"))],
    "__eq__": [("eq-self", lambda o: o == o), ("eq-int", lambda o: o == 1), ("int-eq", lambda o: 1 == o)],
    "__ne__": [("ne-self", lambda o: o != o), ("ne-int", lambda o: o != 1)],
    "__lt__": [("lt", lambda o: o < o)],
    "__le__": [("le", lambda o: o <= o)],
    "__gt__": [("gt", lambda o: o > o)],
    "__ge__": [("ge", lambda o: o >= o)],
    "__enter__": [("with", lambda o: o.__enter__())],
    "__exit__": [("exit", lambda o: o.__exit__(None, None, None))],
    "__call__": [("call", lambda o: o()), ("call-1", lambda o: o(1))],
    "__add__": [("add", lambda o: o + o)],
    "__iadd__": [("iadd", lambda o: operator.iadd(o, [1]))],
    "__mul__": [("mul", lambda o: o * 2)],
    "__imul__": [("imul", lambda o: operator.imul(o, 2))],
    "__sub__": [("sub", lambda o: o - o)],
    "__isub__": [("isub", lambda o: operator.isub(o, set()))],
    "__and__": [("and", lambda o: o & o)],
    "__iand__": [("iand", lambda o: operator.iand(o, set()))],
    "__or__": [("or", lambda o: o | o)],
    "__ior__": [("ior", lambda o: operator.ior(o, set()))],
    "__xor__": [("xor", lambda o: o ^ o)],
    "__ixor__": [("ixor", lambda o: operator.ixor(o, set()))],
    "__reversed__": [("reversed", lambda o: list(reversed(o)))],
    "__index__": [("index", operator.index)],
    "__int__": [("int", int)],
    "__bytes__": [("bytes", bytes)],
    "__buffer__": [("memoryview", lambda o: bytes(memoryview(o)))],
}
# Inherited or construction-only names: nothing of the prefix is reached through them.
SKIP = {"__new__", "__init__", "__del__", "__doc__", "__class__", "__init_subclass__", "__subclasshook__",
        "__dict__", "__module__", "__weakref__", "__slots__", "__qualname__", "__name__", "__dir__",
        "__reduce__", "__reduce_ex__", "__sizeof__", "__format__", "__getstate__", "__firstlineno__",
        "__static_attributes__", "__annotations__", "__annotate__", "__vorlen_type__"}
# Module functions that open, close or block: the way itself uses them.
MODULE_SKIP = {"_init", "open", "close", "drop", "begin_atomic", "begin_locked", "wait", "_async_wait",
               "memo", "enum"}
ARGS = [(), (1,), ("two",), (1, 2), (None,)]


def operations(obj):
    """(name, callable) pairs from the object's type."""
    t = type(obj)
    names = set()
    for klass in t.__mro__:
        if klass is object:
            continue
        names.update(klass.__dict__)
    ops = []
    handled = set()
    for dunder in sorted(names):
        if dunder in SLOTS:
            handled.add(dunder)
            for name, fn in SLOTS[dunder]:
                ops.append((name, lambda fn=fn: fn(obj)))
    # Generic protocol probes, whether the type defines the slot or not: a type that
    # lacks one raises TypeError, which is fine.
    for dunder in ("__iter__", "__len__", "__repr__", "__str__", "__hash__", "__bool__", "__contains__",
                   "__getitem__", "__eq__", "__ne__", "__getattribute__", "__setattr__", "__next__"):
        if dunder not in handled:
            for name, fn in SLOTS[dunder]:
                ops.append(("probe-" + name, lambda fn=fn: fn(obj)))
    for attr in sorted(names):
        if attr in SKIP or attr in SLOTS:
            continue
        if attr.startswith("__") and attr.endswith("__") and not callable(getattr(t, attr, None)):
            continue
        try:
            member = getattr(obj, attr)
        except Exception as error:  # noqa: BLE001 - reading the attribute is an operation too
            ops.append(("get-" + attr, lambda attr=attr: getattr(obj, attr)))
            continue
        ops.append(("get-" + attr, lambda attr=attr: getattr(obj, attr)))
        if callable(member):
            for args in ARGS + [(obj,), (obj, obj)]:
                ops.append((f"{attr}{_shape(args)}", lambda attr=attr, args=args: getattr(obj, attr)(*args)))
    for fname in sorted(dir(vorlen)):
        f = getattr(vorlen, fname)
        if fname in MODULE_SKIP or not callable(f) or isinstance(f, type) or fname.startswith("__"):
            continue
        for args in [(obj,), (obj, obj), (obj, "x"), (obj, 1)]:
            ops.append((f"vorlen.{fname}{_shape(args)}", lambda f=f, args=args: f(*args)))
    ops.append(("gc", gc.collect))
    return ops


def _shape(args):
    return "(" + ",".join("o" if not isinstance(a, (int, str, type(None))) else repr(a) for a in args) + ")"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def lose(way, snapshot, elsewhere):
    if way == "close":
        vorlen.close()
    elif way == "close_name":
        vorlen.close("p")
    elif way == "drop":
        vorlen.drop("p")
    elif way == "snapshot_close":
        snapshot.close()
    elif way == "head_close_under_snapshot":
        vorlen.close("p")
    elif way == "reinit":
        vorlen.close()
        vorlen._init(elsewhere, {"autocommit": False})
        vorlen.open("p")
    else:
        raise ValueError(way)


def main():
    root, kind, way = sys.argv[1], sys.argv[2], sys.argv[3]
    vorlen._init(root, {"autocommit": False})
    ident = build()
    vorlen.open("other")
    vorlen.open("p")
    through_snapshot = way in ("snapshot_close", "head_close_under_snapshot")
    snapshot = vorlen.snapshot() if through_snapshot else None
    holder = snapshot.fetch(ident) if through_snapshot else vorlen.fetch(ident)
    obj = kinds()[kind](holder, snapshot)
    say("type " + type(obj).__name__)
    ops = operations(obj)
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    say("op lose-" + way)
    try:
        lose(way, snapshot, elsewhere)
        say("ok")
    except Exception as error:  # noqa: BLE001
        say("raised " + type(error).__name__ + ": " + str(error)[:200])
    skip = set(filter(None, os.environ.get("LOSTPREFIX_SKIP", "").split("|")))
    for name, fn in itertools.chain(ops, [("second-pass-" + n, f) for n, f in ops]):
        if name in skip:
            continue
        say("op " + name)
        try:
            fn()
            say("ok")
        except BaseException as error:  # noqa: BLE001 - every Python exception is a clean answer
            if isinstance(error, (KeyboardInterrupt, SystemExit)):
                raise
            say("raised " + type(error).__name__)
    del obj, holder, ops
    say("op final-close")
    try:
        vorlen.close()
    except RuntimeError as error:
        # Refused inside a section this child left open: end the section, then close.
        say("raised RuntimeError: " + str(error)[:200])
        for ctx in _open_contexts:
            ctx.cancel() if hasattr(ctx, "cancel") else ctx.close()
        vorlen.close()
    gc.collect()
    say("done")


if __name__ == "__main__":
    main()
