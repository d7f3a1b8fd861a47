"""Memo instances over their whole life: singletons found again after a restart,
objects that refer to themselves while they are made, weak references to objects
nothing holds any more, loading immutable objects, class identities, identity
texts from outside, and the refusals of fetch and its relatives."""

import base64
import gc
import random
import sys
import threading
import types

import pytest

import vorlen


@pytest.fixture
def geo():
    module = types.ModuleType("lifegeo")
    sys.modules["lifegeo"] = module
    try:
        yield module
    finally:
        del sys.modules["lifegeo"]


def memo(name, namespace=None, **options):
    cls = type(name, (object,), {"__module__": "lifegeo", **(namespace or {})})
    return vorlen._wrap_memo_type(cls, id=f"test-life/{name}", **options)


def restart(root, prefix="main"):
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open(prefix)


def ident_of(obj):
    return vorlen.uuid(obj)


CLASS = getattr(vorlen.types, "vorlen.Class")


def setting():
    """An __init__ that assigns its keyword arguments."""

    def init(self, **kwargs):
        for name, value in kwargs.items():
            setattr(self, name, value)

    return {"__init__": init}


@pytest.fixture
def main(root, geo):
    vorlen.open("main")
    return root


# --- singletons ------------------------------------------------------------------


@pytest.mark.parametrize(
    "stored_before",
    [True, False],
    ids=["singleton-stored-there", "prefix-without-singleton"],
)
def test_dynamic_prefix_singleton_is_writable_after_restart(main, stored_before):
    Counter = memo("DynCounter", singleton=True, py_dyn_prefix=lambda *a, **k: "dz")
    if stored_before:
        first = Counter()
        first.v = 1
    else:
        vorlen.open("dz")
        vorlen.open("main")
    vorlen.commit()
    restart(main)
    again = Counter()
    again.v = 5
    assert again.v == 5 and Counter() is again
    vorlen.commit()
    restart(main)
    assert Counter().v == 5
    assert vorlen._get_prefix_of(Counter())[0] == "dz"


def test_bad_prefix_error_adopts_the_one_live_singleton(main):
    target = []

    def init(self):
        if target:
            raise vorlen.BadPrefixError(target[0])
        self.v = 7

    Single = memo("Adopted", {"__init__": init}, singleton=True)
    vorlen.open("other")
    original = Single()
    target.append(vorlen._get_prefix_of(original)[1])
    vorlen.commit()
    vorlen.open("main")
    # The stored singleton of "other" is live here: the constructor gives that object.
    assert Single() is original
    assert not vorlen.exists(Single)
    del original
    restart(main)
    vorlen.open("other")
    vorlen.open("main")
    target.append(vorlen._get_prefix_of(vorlen.fetch(Single, prefix="other"))[1])
    target.pop(0)
    # Not live any more: loaded once, then the same object every time.
    loaded = Single()
    assert loaded.v == 7 and Single() is loaded and vorlen.fetch(Single, prefix="other") is loaded


# --- objects referring to themselves while made ----------------------------------


def assign_self(self):
    self.me = self


def assign_value_then_self(self):
    self.n = 3
    self.me = self


def assign_self_twice(self):
    self.me = self
    self.again = self


SELF_REFERENCES = {
    "attribute": (assign_self, lambda obj: obj.me is obj),
    "attribute-after-value": (assign_value_then_self, lambda obj: obj.me is obj and obj.n == 3),
    "twice": (assign_self_twice, lambda obj: obj.me is obj and obj.again is obj),
}


@pytest.mark.parametrize("case", SELF_REFERENCES, ids=list(SELF_REFERENCES))
def test_object_referring_to_itself_in_init(main, case):
    assign, check = SELF_REFERENCES[case]
    Looped = memo("Looped" + case.replace("-", ""), {"__init__": assign})
    obj = Looped()
    assert check(obj)
    ident = ident_of(obj)
    vorlen.commit()
    del obj
    restart(main)
    assert check(vorlen.fetch(ident))


# --- weak references -------------------------------------------------------------


def test_weak_references_follow_what_holds_their_targets(main):
    """Random holds and releases of targets against a model: a weak reference reads
    as expired exactly when neither Python nor a stored reference holds the target,
    before and after each commit."""
    Target = memo("WeakTarget")
    Owner = memo("WeakOwner")
    for seed in range(6):
        rng = random.Random(seed)
        owner = Owner()
        count = 8
        held = {}
        targets = [Target() for _ in range(count)]
        for i, t in enumerate(targets):
            t.n = i
            setattr(owner, f"w{i}", vorlen.weak_proxy(t))
            held[i] = t
        del targets, t
        in_python = set(range(count))
        stored = set()
        gone = set()
        for step in range(40):
            i = rng.randrange(count)
            op = rng.choice(["drop-python", "drop-stored", "store", "hold", "commit", "check"])
            if i in gone:
                op = "check"
            if op == "drop-python" and i in in_python:
                in_python.discard(i)
                del held[i]
            elif op == "drop-stored" and i in stored:
                stored.discard(i)
                delattr(owner, f"s{i}")
            elif op == "store" and i not in stored:
                setattr(owner, f"s{i}", getattr(owner, f"w{i}"))
                stored.add(i)
            elif op == "hold" and i not in in_python:
                held[i] = getattr(owner, f"w{i}")
                in_python.add(i)
            elif op == "commit":
                vorlen.commit()
            gc.collect()
            for j in range(count):
                if j not in in_python and j not in stored:
                    gone.add(j)
            for j in range(count):
                read = getattr(owner, f"w{j}")
                assert vorlen.expired(read) == (j in gone), (seed, step, op, j)
                if j not in gone:
                    assert read.n == j, (seed, step, j)
                del read
        del held, owner
        vorlen.commit()


# --- loading ---------------------------------------------------------------------


def test_load_treats_immutable_objects_as_mutable_ones(main):
    Frozen = memo("LoadFrozen", setting(), immutable=True)
    Open = memo("LoadOpen", setting())
    inner = Frozen(a=1, b="x")
    cases = [
        (inner, {"a": 1, "b": "x"}),
        (Frozen(child=inner, n=2), {"child": {"a": 1, "b": "x"}, "n": 2}),
        (Open(child=inner, items=vorlen.list([inner])), {"child": {"a": 1, "b": "x"}, "items": [{"a": 1, "b": "x"}]}),
    ]
    for obj, expected in cases:
        assert vorlen.load(obj) == expected
        assert vorlen.load_all(obj) == expected
    assert vorlen.load(inner, exclude=["b"]) == {"a": 1}


# --- identities ------------------------------------------------------------------


def forge(text, address_delta=0, storage_class=None, instance_id=None):
    """An identity text rebuilt from another with its address shifted, its
    storage class or its instance id replaced."""
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    uuid, rest = raw[:8], raw[8:]
    values, value = [], 0
    for byte in rest:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            values.append(value)
            value = 0
    unique, klass = values[0], values[1]
    address, iid = unique >> 14, unique & 0x3FFF
    address = max(1, address + address_delta)
    if instance_id is not None:
        iid = instance_id
    if storage_class is not None:
        klass = storage_class

    def pack(v):
        out = [v & 0x7F]
        v >>= 7
        while v:
            out.append(0x80 | (v & 0x7F))
            v >>= 7
        return bytes(reversed(out))

    return base64.b32encode(uuid + pack((address << 14) | iid) + pack(klass)).decode().rstrip("=")


def test_class_identity_exists_as_fetch_finds_it(main):
    Kind = memo("IdentKind")
    obj = Kind()
    class_ident = vorlen._get_memo_class(obj)[2]
    fetched = vorlen.fetch(class_ident)
    assert isinstance(fetched, CLASS) and fetched.type() is Kind
    assert vorlen.exists(class_ident)
    assert vorlen.exists(class_ident, CLASS)
    assert not vorlen.exists(class_ident, Kind)
    # The object's own address named as a class: no class lives there.
    not_a_class = forge(ident_of(obj), storage_class=21)
    assert not vorlen.exists(not_a_class)
    with pytest.raises(RuntimeError, match="Class not found: "):
        vorlen.fetch(not_a_class)


# Texts of refusals a forged or malformed identity may get; nothing else.
IDENTITY_REFUSALS = (
    "Invalid UUID",
    "Invalid object ID",
    "Class not found: ",
    "Prefix: ",
    "bad data",
)


def test_forged_identities_get_only_the_refusals(main):
    Item = memo("ForgeItem")
    keep = [Item() for _ in range(40)]
    for i, obj in enumerate(keep):
        obj.n = i
        obj.text = "t" * (i * 7)
        obj.items = vorlen.list(range(i))
        obj.pairs = vorlen.dict({i: str(i)})
    vorlen.commit()
    texts = [ident_of(o) for o in keep] + [vorlen._get_memo_class(keep[0])[2]]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
    for seed in range(3):
        rng = random.Random(seed)
        for attempt in range(3000):
            base = rng.choice(texts)
            if rng.random() < 0.5:
                forged = forge(
                    base,
                    address_delta=rng.randrange(-6000, 6000),
                    storage_class=rng.choice([13, 13, 21, rng.randrange(256)]),
                    instance_id=rng.choice([None, 0, rng.randrange(1 << 14)]),
                )
            else:
                chars = list(base)
                for _ in range(rng.randint(1, 3)):
                    at = rng.randrange(len(chars))
                    if rng.random() < 0.7:
                        chars[at] = rng.choice(alphabet)
                    else:
                        del chars[at]
                forged = "".join(chars)
            try:
                found = vorlen.fetch(forged)
            except RuntimeError as e:
                assert str(e).startswith(IDENTITY_REFUSALS), (seed, attempt, forged, str(e))
                try:
                    assert not vorlen.exists(forged), (seed, attempt, forged)
                except RuntimeError as e:
                    # A prefix that is not there, or a text the parser cannot
                    # read, is refused by exists too.
                    assert str(e).startswith(("Prefix: ", "Invalid UUID", "bad data")), (seed, attempt, forged, str(e))
            else:
                assert vorlen.exists(forged), (seed, attempt, forged)
                if not isinstance(found, CLASS):
                    assert found is vorlen.fetch(forged), (seed, attempt, forged)
    # Nothing stored changed.
    assert [o.n for o in keep] == list(range(40))


# --- refusals --------------------------------------------------------------------


def test_fetch_and_hash_refusals(main):
    Lonely = memo("LonelySingleton", singleton=True)
    Plain = memo("RefusalPlain")
    Scoped = memo("ScopedElsewhere", prefix="elsewhere")
    vorlen.open("main")
    gone = Lonely()
    vorlen.delete(gone)
    obj = Plain()
    cases = [
        (lambda: vorlen.fetch(Lonely), "Singleton instance does not exist"),
        (lambda: vorlen.fetch(ident_of(obj), vorlen.types.List), "Object ID type mismatch"),
        (lambda: vorlen.fetch(ident_of(obj), CLASS), "Object ID type mismatch"),
        (lambda: vorlen.hash(Scoped), "Unable to access scoped type from a different prefix: "),
        (lambda: vorlen.fetch(Plain), "Not a vorlen singleton type"),
        (lambda: vorlen.fetch(forge(ident_of(obj), storage_class=4)), "Invalid object ID"),
        (lambda: vorlen.fetch("A"), "Invalid UUID: A"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value).startswith(text), (text, str(raised.value))
    assert not vorlen.exists(Lonely)
    assert not vorlen.exists(ident_of(obj), vorlen.types.List)


def test_instance_in_init_has_no_identity(main):
    seen = {}

    def init(self):
        for name, call in [("uuid", vorlen.uuid), ("describe", vorlen.describe), ("hash", hash)]:
            try:
                call(self)
            except RuntimeError as e:
                seen[name] = str(e)
        seen["str"] = str(self)

    Early = memo("Early", {"__init__": init})
    obj = Early()
    assert seen == {
        "uuid": "Cannot get UUID of an uninitialized object",
        "describe": "Cannot get UUID of an uninitialized object",
        "hash": "Memo object is not initialized",
        "str": "<lifegeo.Early (uninitialized)>",
    }
    assert vorlen.describe(obj)["uuid"] == vorlen.uuid(obj)


def test_index_of_an_uncached_object_has_one_wrapper(main):
    Holder = memo("IndexHolder", no_cache=True)
    holder = Holder()
    holder.ix = vorlen.index()
    holder.ix.add(1, holder)
    ident = ident_of(holder)
    vorlen.commit()
    del holder
    restart(main)
    # Fetched as its type, the object reads its members without the cache.
    holder = vorlen.fetch(ident, Holder)
    first, second = holder.ix, holder.ix
    assert first is second
    first.add(2, holder)
    vorlen.commit()
    assert len(second) == 2


# --- the API lock ----------------------------------------------------------------


@pytest.mark.parametrize("call", ["get_snapshot_of", "_get_memo_class"])
def test_object_entries_wait_for_the_api_lock(main, call):
    """Both run in the common frame: while another thread is inside a memo
    __init__ (which holds the API lock), they wait for it to finish."""
    Plain = memo("LockPlain")
    subject = Plain()
    entered, release = threading.Event(), threading.Event()

    def init(self):
        entered.set()
        release.wait(30)

    Blocking = memo("LockBlocking", {"__init__": init})
    maker = threading.Thread(target=Blocking)
    maker.start()
    try:
        assert entered.wait(30)
        done = threading.Event()
        results = []

        def reader():
            results.append(getattr(vorlen, call)(subject))
            done.set()

        other = threading.Thread(target=reader)
        other.start()
        assert not done.wait(0.3), "ran while another thread held the API lock"
    finally:
        release.set()
        maker.join(30)
    other.join(30)
    assert done.is_set() and results


# --- unwrapping refusals reached from Python ---------------------------------------


def test_wrong_kinds_given_where_a_kind_is_unwrapped(main):
    Holder = memo("UnwrapHolder")
    holder = Holder()
    ix = vorlen.index()
    cases = [
        (lambda: setattr(holder, "w", vorlen.weak_proxy(5)), AttributeError, "Expected a memo object"),
        (lambda: ix.add(1, 5), RuntimeError, "Expected a memo object"),
        (lambda: ix.add(1, vorlen.weak_proxy("text")), RuntimeError, "Expected a memo object"),
        (lambda: vorlen.join([holder], on=vorlen.find(Holder)), RuntimeError, "Expected an ObjectIterable object"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as raised:
            call()
        assert text in str(raised.value), (text, str(raised.value))
    assert not hasattr(holder, "w")
    assert len(ix) == 0
