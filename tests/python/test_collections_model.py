"""The persistent collections under random changes, many of them failing part way
(values the store cannot take, nested ones included, and collections of another
prefix that cannot move), against Python's own list, tuple, dict, set and bytes:
every step, failed or not, leaves each collection equal to its model, and so do
commits and reopening. The seed and step are in every failure message."""

import random

import pytest

import vorlen


@vorlen.memo(id="test-collections-model/Root", singleton=True)
class Root:
    pass


class Unstorable:
    """A value no collection can hold."""


def self_holding():
    d = {"k": 1}
    d["self"] = d
    return d


# Values that every store refuses, each with the error type it raises.
FAILING = [
    lambda: 2**63,
    lambda: -(2**63) - 1,
    lambda: "\ud800",
    lambda: Unstorable(),
    lambda: [1, "two", 2**63],
    lambda: (3, [4, Unstorable()]),
    lambda: {"a": 1, "b": [2, "\ud800"]},
    self_holding,
]
FAILING_KEYS = [lambda: [1], lambda: 2**63, lambda: "\ud800", lambda: (1, [2])]


def scalar(rng):
    return rng.choice([
        lambda: rng.randint(2, 10**6),
        lambda: -rng.randint(2, 2**62),
        lambda: rng.choice(["", "a", "bc", "déf"]) + str(rng.randint(0, 9)),
        lambda: rng.randint(0, 50) + 0.5,
        lambda: None,
        lambda: rng.choice([True, False]),
        lambda: bytes([rng.randint(0, 255)]) * rng.randint(0, 3),
    ])()


def key(rng):
    # Hashable and told apart the same way by the store and by Python.
    return rng.choice([lambda: rng.randint(2, 40), lambda: "k" + str(rng.randint(0, 40)),
                       lambda: (rng.randint(2, 9), "t" + str(rng.randint(0, 3)))])()


def value(rng, depth=0):
    kinds = [scalar] * 4 + ([lambda r: [value(r, depth + 1) for _ in range(r.randint(0, 3))],
                              lambda r: tuple(value(r, depth + 1) for _ in range(r.randint(0, 3))),
                              lambda r: {key(r): value(r, depth + 1) for _ in range(r.randint(0, 3))}]
                             if depth < 2 else [])
    return rng.choice(kinds)(rng)


def plain(v):
    """A stored value as plain Python, to compare with the model."""
    if isinstance(v, (list, vorlen.types.List)):
        return [plain(x) for x in v]
    if isinstance(v, (tuple, vorlen.types.Tuple)):
        return tuple(plain(x) for x in v)
    if isinstance(v, (dict, vorlen.types.Dict)):
        return {plain(k): plain(x) for k, x in v.items()}
    if isinstance(v, (set, vorlen.types.Set)):
        return {plain(x) for x in v}
    if isinstance(v, vorlen.types.ByteArray):
        return bytes(v)
    return v


def swap_pop(items, j):
    last = items.pop()
    if j < len(items):
        items[j] = last


class Run:
    def __init__(self, root_dir, seed):
        self.root_dir, self.seed = root_dir, seed
        self.rng = random.Random(seed)
        self.step = 0
        vorlen.open("b")
        vorlen.open("a")
        r = Root()
        r.l, r.t, r.d, r.s, r.ba = [], (), {}, set(), vorlen.bytearray(b"")
        r.nested = [[], {}]
        self.model = {"l": [], "t": (), "d": {}, "s": set(), "ba": bytearray(), "nested": [[], {}]}
        vorlen.commit()

    def where(self, op):
        return f"seed={self.seed} step={self.step} op={op}"

    def check(self, op):
        r = Root()
        for name, model in self.model.items():
            got = plain(getattr(r, name))
            want = bytes(model) if name == "ba" else plain(model)
            assert got == want, (self.where(op), name, got, want)

    def failing(self):
        return self.rng.choice(FAILING)()

    def other_prefix(self):
        """A collection made in prefix b, which moves only when empty and unreferenced:
        (the value, its model, whether the move is refused)."""
        vorlen.open("b")
        try:
            kind = self.rng.randrange(5)
            if kind == 0:
                return vorlen.list(), [], False
            if kind == 1:
                items = [self.rng.randint(2, 9), "x"]
                return vorlen.tuple(items + [vorlen.list()]), tuple(items + [[]]), False
            if kind == 2:
                return vorlen.list([1, 2]), [1, 2], True
            if kind == 3:
                return vorlen.dict({"k": 1}), {"k": 1}, True
            # Refused at its last item, after items that would move.
            return (vorlen.tuple(["s", vorlen.list(), vorlen.bytearray(b"z"), vorlen.list([5])]),
                    ("s", [], b"z", [5]), True)
        finally:
            vorlen.open("a")

    # Each operation returns (what to do to the store, what to do to the model,
    # the error it must raise or None).
    def operation(self):
        rng, r, m = self.rng, Root(), self.model
        fail = rng.random() < 0.35
        name = rng.choice(["l", "l", "d", "s", "ba", "t", "nested", "cross"])
        if name == "l":
            lst, ml = r.l, m["l"]
            v = self.failing() if fail else value(rng)
            op = rng.choice(["append", "extend", "set", "pop", "del"] if ml else ["append", "extend"])
            if op == "append":
                return op, lambda: lst.append(v), lambda: ml.append(v), fail
            if op == "extend":
                vs = [value(rng), v, value(rng)]
                # A list is extended item by item: what comes before a refused value stays.
                return op, lambda: lst.extend(vs), lambda: ml.extend(vs[:1] if fail else vs), fail
            j = rng.randrange(len(ml))
            if op == "set":
                return op, lambda: lst.__setitem__(j, v), lambda: ml.__setitem__(j, v), fail
            if op == "del":
                return op, lambda: lst.__delitem__(j), lambda: ml.__delitem__(j), False
            # A persistent list's pop fills the gap with its last item.
            return op, lambda: lst.pop(j), lambda: swap_pop(ml, j), False
        if name == "d":
            d, md = r.d, m["d"]
            if fail and rng.random() < 0.4:
                k = rng.choice(FAILING_KEYS)()
                return "bad key", lambda: d.__setitem__(k, 1), lambda: None, True
            k = key(rng)
            v = self.failing() if fail else value(rng)
            op = rng.choice(["set", "set", "pop", "setdefault"])
            if op == "set":
                return op, lambda: d.__setitem__(k, v), lambda: md.__setitem__(k, v), fail
            if op == "setdefault":
                fails = fail and k not in md
                return op, lambda: d.setdefault(k, v), lambda: md.setdefault(k, v), fails
            return op, lambda: d.pop(k, None), lambda: md.pop(k, None), False
        if name == "s":
            s, ms = r.s, m["s"]
            ks = [key(rng) for _ in range(rng.randint(0, 4))]
            if fail:
                bad = rng.choice(FAILING_KEYS)()
                # Elements are added one by one: those before a refused one stay.
                return "bad update", lambda: s.update(ks + [bad]), lambda: ms.update(ks), True
            op = rng.choice(["add", "discard", "update", "&=", "-=", "^=", "|="])
            if op == "add":
                return op, lambda: s.add(ks[0] if ks else 7), lambda: ms.add(ks[0] if ks else 7), False
            if op == "discard":
                k = rng.choice(sorted(ms, key=repr)) if ms and rng.random() < 0.7 else key(rng)
                return op, lambda: s.discard(k), lambda: ms.discard(k), False
            if op == "update":
                return op, lambda: s.update(iter(ks)), lambda: ms.update(ks), False
            method = {"&=": "intersection_update", "-=": "difference_update", "^=": "symmetric_difference_update",
                      "|=": "update"}[op]
            in_place = {"&=": "__iand__", "-=": "__isub__", "^=": "__ixor__", "|=": "__ior__"}[op]
            return op, lambda: getattr(s, in_place)(x for x in ks), lambda: getattr(ms, method)(ks), False
        if name == "ba":
            ba, mb = r.ba, m["ba"]
            b = rng.choice([256, -1, "x"]) if fail else rng.randint(0, 255)
            op = rng.choice(["append", "extend", "set"] if mb else ["append", "extend"])
            if op == "append":
                return op, lambda: ba.append(b), lambda: mb.append(b), fail
            if op == "extend":
                bs = bytes([rng.randint(0, 255) for _ in range(rng.randint(0, 4))])
                return op, lambda: ba.extend(bs), lambda: mb.extend(bs), False
            j = rng.randrange(len(mb))
            return op, lambda: ba.__setitem__(j, b), lambda: mb.__setitem__(j, b), fail
        if name == "t":
            items = [value(rng) for _ in range(rng.randint(0, 4))]
            if fail:
                items.insert(rng.randint(0, len(items)), self.failing())
            return "tuple", lambda: setattr(r, "t", tuple(items)), lambda: m.__setitem__("t", tuple(items)), fail
        if name == "nested":
            inner_l, inner_d = r.nested[0], r.nested[1]
            v = self.failing() if fail else value(rng)
            if rng.random() < 0.5:
                return "nested list", lambda: inner_l.append(v), lambda: m["nested"][0].append(v), fail
            k = key(rng)
            return "nested dict", lambda: inner_d.__setitem__(k, v), lambda: m["nested"][1].__setitem__(k, v), fail
        c, model, refused = self.other_prefix()
        target = rng.choice(["l", "d"])
        if target == "l":
            do, update = lambda: r.l.append(c), lambda: m["l"].append(model)
        else:
            k = key(rng)
            do, update = lambda: r.d.__setitem__(k, c), lambda: m["d"].__setitem__(k, model)
        if refused:
            # The refused collection stays in its own prefix as it was.
            def do_and_check():
                try:
                    do()
                finally:
                    assert plain(c) == model, (self.where("cross"), plain(c), model)
                    assert vorlen._get_prefix_of(c)[0] == "b", self.where("cross")
            return "cross " + target, do_and_check, update, True
        return "cross " + target, do, update, False

    def run(self, steps):
        for self.step in range(steps):
            op, do, model, fails = self.operation()
            if fails:
                with pytest.raises(Exception) as raised:
                    do()
                assert not isinstance(raised.value, (SystemError, AssertionError)), (self.where(op), raised.value)
                if op in ("extend", "bad update"):
                    model()
            else:
                do()
                model()
            self.check(op)
            roll = self.rng.random()
            if roll < 0.08:
                vorlen.commit()
                self.check("commit")
            elif roll < 0.12:
                self.reopen()
                self.check("reopen")
        self.reopen()
        self.check("final reopen")

    def reopen(self):
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(self.root_dir), {"autocommit": False})
        vorlen.open("b")
        vorlen.open("a")


@pytest.mark.parametrize("seed", range(24))
def test_collections_follow_their_models_through_failures(root, seed):
    Run(root, seed).run(70)
