"""Walks of query results kept open while the data under them changes.

A random program tags, untags, creates and drops objects, adds and removes
ordered-index entries, flushes and commits, and between its steps moves partial
walks of `find`, `join`, `split_by` and `Index.select`/`Index.sort` results a few
items on. A plain model (sets and dicts) gives every result's answer after each
step. Each walk is checked against the answers seen while it was open:

- no element comes twice;
- every element that comes was in the answer at some state during the walk;
- at the end, every element that was in the answer at every state was yielded
  (in a sort, an object whose key changed left its place in the answer);
- a sorted walk keeps its order among objects whose key did not change.
"""

import random

import pytest

import vorlen

TAGS = ("a", "b", "c")


@vorlen.memo(id="test-query-walks/Obj")
class Obj:
    pass


@vorlen.memo(id="test-query-walks/Anchor")
class Anchor:
    pass


@vorlen.memo(id="test-query-walks/Holder")
class Holder:
    pass


class Model:
    """The tags, tag objects and index keys of every live object, by number."""

    def __init__(self):
        self.objects = {}  # n -> Obj
        self.tags = {}  # n -> set of str
        self.anchor = {}  # n -> index of the anchor it is tagged with, or absent
        self.keys = {}  # n -> int or None (in the index), absent when not in it

    def answer(self, kind):
        if kind == "find_a":
            return {n for n, t in self.tags.items() if "a" in t}
        if kind == "find_any_ab":
            return {n for n, t in self.tags.items() if t & {"a", "b"}}
        if kind == "find_all_bc":
            return {n for n, t in self.tags.items() if {"b", "c"} <= t}
        if kind == "find_obj_not_c":
            return {n for n, t in self.tags.items() if "c" not in t}
        if kind == "refind":
            return {n for n, t in self.tags.items() if {"a", "c"} <= t}
        if kind == "split":
            return {(n, tag) for n, t in self.tags.items() for tag in ("a", "b") if tag in t}
        if kind == "join":
            return {(n, self.anchor[n]) for n, t in self.tags.items() if "b" in t and n in self.anchor}
        if kind == "select":
            return {n for n, k in self.keys.items() if k is not None and 10 <= k <= 40}
        if kind == "select_all":
            return set(self.keys)
        if kind == "sort":
            # An object's place in a sort is part of the answer: one whose key
            # changes leaves its old place (the walk may have passed the new one).
            return {(n, self.keys[n]) for n in self.keys if "c" in self.tags[n]}
        raise AssertionError(kind)


class Walk:
    def __init__(self, kind, iterator, answer, keys, order=None):
        self.kind = kind
        self.iterator = iterator
        self.ever = set(answer)
        self.always = set(answer)
        self.yielded = []
        self.order = order  # (descending, nulls first) of a sorted walk
        self.start_keys = dict(keys)
        self.changed_keys = set()
        self.yield_keys = []

    def observe(self, answer, keys):
        self.ever |= answer
        self.always &= answer
        for n in set(self.start_keys) | set(keys):
            if self.start_keys.get(n, "absent") != keys.get(n, "absent"):
                self.changed_keys.add(n)


def number(obj):
    return obj.n


class Program:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.model = Model()
        self.next_n = 0
        self.holder = Holder()
        self.index = vorlen.index()
        self.holder.ix = self.index
        self.anchors = []
        for i in range(3):
            anchor = Anchor()
            anchor.i = i
            # Tagged with itself, so that it joins with the objects it tags.
            vorlen.tags(anchor).add("anchor", vorlen.as_tag(anchor))
            self.anchors.append(anchor)
        self.walks = []
        self.log = []

    def fail(self, walk, text):
        steps = "\n".join(self.log[-40:])
        raise AssertionError(
            f"seed={self.seed} walk={walk.kind} order={walk.order} yielded={walk.yielded}: {text}\n"
            f"last steps:\n{steps}"
        )

    # --- changes ---

    def create(self):
        obj = Obj()
        n = self.next_n
        self.next_n += 1
        obj.n = n
        self.model.objects[n] = obj
        self.model.tags[n] = set()
        tags = [t for t in TAGS if self.rng.random() < 0.5]
        if tags:
            vorlen.tags(obj).add(*tags)
            self.model.tags[n].update(tags)
        self.log.append(f"create {n} {tags}")

    def pick(self):
        if not self.model.objects:
            self.create()
        return self.rng.choice(sorted(self.model.objects))

    def tag(self):
        n, tag = self.pick(), self.rng.choice(TAGS)
        vorlen.tags(self.model.objects[n]).add(tag)
        self.model.tags[n].add(tag)
        self.log.append(f"tag {n} {tag}")

    def untag(self):
        n, tag = self.pick(), self.rng.choice(TAGS)
        vorlen.tags(self.model.objects[n]).remove(tag)
        self.model.tags[n].discard(tag)
        self.log.append(f"untag {n} {tag}")

    def anchor(self):
        n = self.pick()
        obj = self.model.objects[n]
        old = self.model.anchor.pop(n, None)
        if old is not None:
            vorlen.tags(obj).remove(vorlen.as_tag(self.anchors[old]))
        if self.rng.random() < 0.8:
            new = self.rng.randrange(len(self.anchors))
            vorlen.tags(obj).add(vorlen.as_tag(self.anchors[new]))
            self.model.anchor[n] = new
        self.log.append(f"anchor {n} {old}->{self.model.anchor.get(n)}")

    def unindex(self, n):
        if n in self.model.keys:
            self.index.remove(self.model.keys.pop(n), self.model.objects[n])

    def set_key(self):
        n = self.pick()
        self.unindex(n)
        key = None if self.rng.random() < 0.2 else self.rng.randrange(50)
        self.index.add(key, self.model.objects[n])
        self.model.keys[n] = key
        self.log.append(f"key {n} {key}")

    def remove_key(self):
        n = self.pick()
        self.unindex(n)
        self.log.append(f"unkey {n}")

    def drop(self):
        # The object leaves every answer: its tags and its index entry go, then
        # the object.
        n = self.pick()
        obj = self.model.objects[n]
        tags = vorlen.tags(obj)
        for tag in self.model.tags[n]:
            tags.remove(tag)
        if n in self.model.anchor:
            tags.remove(vorlen.as_tag(self.anchors[self.model.anchor.pop(n)]))
        self.unindex(n)
        del self.model.objects[n], self.model.tags[n]
        # Pending tag and index changes still hold it: flush them first.
        self.index.flush()
        len(vorlen.find("a"))
        vorlen.delete(obj)
        self.log.append(f"drop {n}")

    def flush(self):
        if self.rng.random() < 0.5:
            len(vorlen.find("a"))
        else:
            self.index.flush()
        self.log.append("flush")

    def commit(self):
        vorlen.commit()
        self.log.append("commit")

    # --- walks ---

    def open_walk(self):
        kind = self.rng.choice(
            [
                "find_a",
                "find_any_ab",
                "find_all_bc",
                "find_obj_not_c",
                "refind",
                "split",
                "join",
                "select",
                "select_all",
                "sort",
            ]
        )
        order = None
        if kind == "find_a":
            result = vorlen.find("a")
        elif kind == "find_any_ab":
            result = vorlen.find(["a", "b"])
        elif kind == "find_all_bc":
            result = vorlen.find("b", "c")
        elif kind == "find_obj_not_c":
            result = vorlen.find(Obj, vorlen.no("c"))
        elif kind == "refind":
            result = vorlen.find(vorlen.find("c"), "a")
        elif kind == "split":
            result = vorlen.split_by(["a", "b"], vorlen.find(Obj), exclusive=False)
        elif kind == "join":
            result = vorlen.join(vorlen.find("b"), vorlen.find("anchor"), on=vorlen.find("anchor"))
        elif kind == "select":
            result = self.index.select(10, 40)
        elif kind == "select_all":
            result = self.index.select()
        else:
            desc, nulls_first = self.rng.random() < 0.5, self.rng.random() < 0.5
            order = (desc, nulls_first)
            result = self.index.sort(vorlen.find("c"), desc=desc, null_first=nulls_first)
            if self.rng.random() < 0.3:
                # A re-sort by the same index keeps the order.
                result = self.index.sort(result, desc=desc, null_first=nulls_first)
        answer = self.model.answer(kind)
        self.walks.append(Walk(kind, iter(result), answer, self.model.keys, order))
        self.log.append(f"open {kind} {len(answer)}")

    def element(self, walk, item):
        if walk.kind == "split":
            obj, tag = item
            return (number(obj), tag)
        if walk.kind == "join":
            obj, anchor = item
            return (number(obj), anchor.i)
        return number(item)

    def step_walk(self):
        if not self.walks:
            self.open_walk()
        walk = self.rng.choice(self.walks)
        for _ in range(self.rng.randint(1, 4)):
            try:
                item = next(walk.iterator)
            except StopIteration:
                self.finish(walk)
                return
            except Exception as error:
                self.fail(walk, f"the walk failed: {error!r}")
            element = self.element(walk, item)
            if element in walk.yielded:
                self.fail(walk, f"{element} yielded twice")
            ever = {n for n, _ in walk.ever} if walk.kind == "sort" else walk.ever
            if element not in ever:
                self.fail(walk, f"{element} was never in the answer while the walk ran")
            walk.yielded.append(element)
            if walk.order is not None:
                walk.yield_keys.append(self.model.keys.get(element, "absent"))
        self.log.append(f"step {walk.kind} -> {len(walk.yielded)}")

    def finish(self, walk):
        self.walks.remove(walk)
        always = {n for n, _ in walk.always} if walk.kind == "sort" else walk.always
        missing = always - set(walk.yielded)
        if missing:
            self.fail(walk, f"never yielded {sorted(missing)} (in the answer throughout)")
        if walk.order is not None:
            self.check_order(walk)
        self.log.append(f"end {walk.kind} {len(walk.yielded)}")

    def check_order(self, walk):
        desc, nulls_first = walk.order
        stable = [
            (n, k)
            for n, k in zip(walk.yielded, walk.yield_keys)
            if n not in walk.changed_keys and k != "absent"
        ]

        def rank(key):
            if key is None:
                return (0 if nulls_first else 2, 0)
            return (1, -key if desc else key)

        ranks = [rank(k) for _, k in stable]
        if ranks != sorted(ranks):
            self.fail(walk, f"out of order (desc={desc}, null_first={nulls_first}): {stable}")

    def after_change(self):
        for walk in self.walks:
            walk.observe(self.model.answer(walk.kind), self.model.keys)

    def run(self, steps):
        for _ in range(20):
            self.create()
        vorlen.commit()
        changes = [
            (self.create, 3),
            (self.tag, 4),
            (self.untag, 3),
            (self.anchor, 2),
            (self.set_key, 4),
            (self.remove_key, 2),
            (self.drop, 1),
            (self.flush, 2),
            (self.commit, 1),
        ]
        actions, weights = zip(*changes)
        for _ in range(steps):
            roll = self.rng.random()
            if roll < 0.1:
                self.open_walk()
            elif roll < 0.45:
                self.step_walk()
            else:
                self.rng.choices(actions, weights)[0]()
                self.after_change()
        while self.walks:
            self.step_walk()


@pytest.mark.parametrize("seed", range(16))
def test_walks_stay_right_while_the_data_changes(root, seed):
    vorlen.open("walks")
    Program(seed).run(600)
