"""The ordered index from Python: `vorlen.index()`, buffered adds and removes,
length, flush, key types, the index as a stored member, and (with query results)
range selection and sorting."""

import datetime
import decimal
import gc
import random

import pytest

import vorlen


@vorlen.memo(id="test-index/Item")
class Item:
    pass


@vorlen.memo(id="test-index/Holder")
class Holder:
    pass


@pytest.fixture
def main(root):
    vorlen.open("main")
    return root


def kept(obj):
    """The object's identity, after tagging it so that a reopen keeps it (an
    object nothing references is collected when its prefix is opened)."""
    vorlen.tags(obj).add("kept")
    return str(obj).split("uuid=")[1].rstrip(">")


def items(n):
    made = []
    for k in range(n):
        item = Item()
        item.k = k
        made.append(item)
    return made


class TestBuffering:
    def test_a_new_index_is_empty(self, main):
        ix = vorlen.index()
        assert type(ix) is vorlen.types.Index
        assert len(ix) == 0
        ix.flush()
        assert len(ix) == 0

    def test_adds_removes_and_length(self, main):
        a, b, c = items(3)
        ix = vorlen.index()
        cases = [
            # (operation, key, object, length after)
            ("add", 1, a, 1),
            ("add", 2, b, 2),
            ("add", 2, b, 2),  # the same pair twice is one entry
            ("add", None, c, 3),
            ("remove", 2, b, 2),
            ("remove", 7, a, 2),  # a pair never added changes nothing
            ("remove", None, c, 1),
            ("add", -5, c, 2),
        ]
        for operation, key, obj, expected in cases:
            getattr(ix, operation)(key, obj)
            assert len(ix) == expected, (operation, key)

    def test_add_then_remove_before_a_flush_leaves_nothing(self, main):
        (a,) = items(1)
        ix = vorlen.index()
        ix.add(3, a)
        ix.remove(3, a)
        assert len(ix) == 0

    @pytest.mark.parametrize(
        "first, second, message",
        [
            (None, (1.5,), "Unsupported index key type: 2"),
            (None, ("a",), "Unsupported index key type: 3"),
            (None, (True,), "Unsupported index key type: 17"),
            (None, (decimal.Decimal("1.5"),), "Unsupported index key type: 18"),
            (None, (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),), "Unsupported index key type: 8"),
            (None, (datetime.time(1, 2, tzinfo=datetime.timezone.utc),), "Unsupported index key type: 11"),
            (5, (datetime.date(2020, 1, 1),), "Expected an integer object, got datetime.date"),
            (datetime.date(2020, 1, 1), ("x",), "Unable to convert object of type str to UInt64"),
            (datetime.date(2020, 1, 1), (decimal.Decimal(1),), "Unsupported index key type: 18"),
            (datetime.date(2020, 1, 1), (-1,), None),
        ],
    )
    def test_key_refusals_change_nothing(self, main, first, second, message):
        a, b = items(2)
        ix = vorlen.index()
        if first is not None:
            ix.add(first, a)
        before = len(ix)
        with pytest.raises((RuntimeError, OverflowError)) as raised:
            ix.add(second[0], b)
        if message is not None:
            assert str(raised.value).startswith(message), str(raised.value)
        assert len(ix) == before
        # The refused call fixed nothing: a key of the index's own kind still works.
        ix.add(first if first is not None else 7, b)
        assert len(ix) == before + 1

    def test_a_refused_first_value_fixes_no_type(self, main):
        (a,) = items(1)
        ix = vorlen.index()
        with pytest.raises(RuntimeError):
            ix.add(datetime.date(2020, 1, 1), 42)
        ix.add(5, a)
        ix.add(-5, a)
        assert len(ix) == 2

    def test_dates_first_then_non_negative_ints(self, main):
        a, b = items(2)
        ix = vorlen.index()
        ix.add(datetime.date(2020, 1, 1), a)
        ix.add(5, b)
        assert len(ix) == 2

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda ix, a: ix.add(1), "add() takes exactly two arguments"),
            (lambda ix, a: ix.remove(1, a, 2), "remove() takes exactly two arguments"),
            (lambda ix, a: vorlen.index(1), "Index object does not accept arguments"),
        ],
    )
    def test_argument_counts(self, main, call, message):
        (a,) = items(1)
        with pytest.raises(TypeError) as raised:
            call(vorlen.index(), a)
        assert str(raised.value) == message

    def test_values_must_be_memo_objects(self, main):
        ix = vorlen.index()
        with pytest.raises(RuntimeError):
            ix.add(1, "text")
        assert len(ix) == 0

    def test_a_blank_index_refuses_everything(self, main):
        (a,) = items(1)
        blank = vorlen.types.Index()
        for call in (len, lambda ix: ix.flush(), lambda ix: ix.add(1, a), lambda ix: ix.remove(1, a),
                     lambda ix: ix.select(), lambda ix: ix.sort(None)):
            with pytest.raises((RuntimeError, TypeError)):
                call(blank)
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            len(blank)


class TestStored:
    def test_entries_survive_commit_and_reopen(self, main):
        holder = Holder()
        a, b, c = items(3)
        holder.a, holder.b, holder.c = a, b, c
        holder.ix = vorlen.index()
        holder.ix.add(1, a)
        holder.ix.add(2, b)
        holder.ix.add(None, c)
        ident = kept(holder)
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main")
        again = vorlen.fetch(ident)
        assert type(again.ix) is vorlen.types.Index
        assert again.ix is again.ix
        assert len(again.ix) == 3
        again.ix.remove(1, again.a)
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main", open_mode="r")
        assert len(vorlen.fetch(ident).ix) == 2

    def test_an_index_kept_across_commits_stores_every_change(self, main):
        holder = Holder()
        a, b = items(2)
        holder.a, holder.b = a, b
        holder.ix = vorlen.index()
        holder.ix.add(-1, b)
        ident = kept(holder)
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main")
        holder = vorlen.fetch(ident)
        # The same Python Index (and so the same opened index) across commits.
        same = holder.ix
        same.add(-1, holder.a)
        vorlen.commit()
        same.remove(-1, holder.a)
        assert len(same) == 1
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main")
        assert len(vorlen.fetch(ident).ix) == 1

    def test_pending_changes_outlive_the_python_object(self, main):
        holder = Holder()
        a, b = items(2)
        holder.a, holder.b = a, b
        ix = vorlen.index()
        holder.ix = ix
        ix.add(1, a)
        ix.add(2, b)
        del ix
        gc.collect()
        ident = kept(holder)
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main")
        assert len(vorlen.fetch(ident).ix) == 2

    def test_an_unassigned_index_with_pending_changes_can_be_dropped(self, main):
        a, b = items(2)
        ix = vorlen.index()
        ix.add(1, a)
        ix.add(None, b)
        del ix
        gc.collect()
        vorlen.commit()
        del a, b
        gc.collect()
        vorlen.commit()

    def test_a_read_only_prefix_refuses_changes_at_once(self, main):
        holder = Holder()
        (a,) = items(1)
        holder.a = a
        holder.ix = vorlen.index()
        holder.ix.add(1, a)
        ident = kept(holder)
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main", open_mode="r")
        stored = vorlen.fetch(ident)
        for call in (lambda: stored.ix.add(2, stored.a), lambda: stored.ix.remove(1, stored.a),
                     lambda: stored.ix.add(None, stored.a), lambda: stored.ix.flush()):
            with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: main$"):
                call()
        assert len(stored.ix) == 1

    def test_replacing_the_member_releases_the_index(self, main):
        holder = Holder()
        a, b = items(2)
        holder.a = a
        holder.ix = vorlen.index()
        holder.ix.add(1, a)
        vorlen.commit()
        holder.ix = vorlen.index()
        holder.ix.add(2, b)
        vorlen.commit()
        assert len(holder.ix) == 1
        del holder.ix
        vorlen.commit()

    def test_an_index_in_a_snapshot_is_read_only(self, main):
        holder = Holder()
        (a,) = items(1)
        holder.a = a
        holder.ix = vorlen.index()
        holder.ix.add(1, a)
        vorlen.commit()
        ident = kept(holder)
        s = vorlen.snapshot()
        seen = s.fetch(ident)
        assert len(seen.ix) == 1
        with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: main$"):
            seen.ix.add(2, seen.a)
        holder.ix.add(2, a)
        vorlen.commit()
        assert len(seen.ix) == 1
        assert len(holder.ix) == 2


class TestAtomicSections:
    CASES = [
        # (name, pairs committed before, changes in the section, how it ends, changes after it, right)
        ("cancelled add, add after", [], [("add", 1, "a")], "cancel", [("add", 2, "b")], ["b"]),
        ("cancelled add", [], [("add", 1, "a")], "cancel", [], []),
        ("cancelled remove", [(1, "a")], [("remove", 1, "a")], "cancel", [], ["a"]),
        ("cancelled null add, remove after", [(1, "a")], [("add", None, "b")], "cancel", [("remove", 1, "a")],
         []),
        ("approved add, add after", [], [("add", 1, "a")], "close", [("add", 2, "b")], ["a", "b"]),
        ("approved remove, add after", [(1, "a")], [("remove", 1, "a")], "close", [("add", 2, "b")], ["b"]),
    ]

    @pytest.mark.parametrize("name, before, inside, end, after, right", CASES, ids=[c[0] for c in CASES])
    def test_a_section_keeps_or_drops_its_index_changes(self, main, name, before, inside, end, after, right):
        holder = Holder()
        holder.a, holder.b = items(2)
        holder.a.n, holder.b.n = "a", "b"
        holder.ix = vorlen.index()
        ident = kept(holder)
        for key, n in before:
            holder.ix.add(key, getattr(holder, n))
        # The commit lets the Python index go: the section below opens it again.
        vorlen.commit()

        def run(changes):
            for op, key, n in changes:
                getattr(holder.ix, op)(key, getattr(holder, n))

        section = vorlen.begin_atomic()
        run(inside)
        getattr(section, end)()
        run(after)

        def seen(index):
            return sorted(o.n for o in index.select())

        vorlen.commit()
        committed = vorlen.snapshot(vorlen.get_state_num("main", finalized=True))
        assert seen(committed.fetch(ident).ix) == right, "committed"
        assert seen(holder.ix) == right, "head"
        # A read and a second commit write nothing of the section either.
        assert len(holder.ix) == len(right)
        vorlen.commit()
        assert seen(holder.ix) == right
        assert seen(vorlen.snapshot().fetch(ident).ix) == right
        for n in "ab":
            assert vorlen.getrefcount(getattr(holder, n)) == 1 + right.count(n), n
        committed.close()


    # Each: (name, whether the empty index is committed first, steps). A step is
    # ("begin",), ("cancel",), ("close",), ("commit",), ("add", key, n), or
    # ("select", low, high) - a read, which applies the buffered changes.
    SEQUENCES = [
        # The section's flush makes the index's first tree; the cancel takes it back.
        ("tree made in a cancelled section", True,
         [("begin",), ("add", 10, 11), ("select", -10, -5), ("cancel",), ("add", -3, 24)]),
        ("tree made in a cancelled section of a new index", False,
         [("begin",), ("add", 10, 11), ("select", -10, -5), ("cancel",), ("add", -3, 24)]),
        ("a second section after a cancelled one", True,
         [("begin",), ("add", 10, 11), ("select", -10, -5), ("cancel",), ("begin",), ("add", -3, 24),
          ("select", 11, 13), ("close",)]),
        # The approved section's state number is the working state again after the
        # commit: nothing of the section may be found under it.
        ("approved section, commit, another section", False,
         [("begin",), ("add", -6, 8), ("select", 14, 15), ("close",), ("commit",), ("add", -15, 11),
          ("begin",), ("select", -17, -15), ("close",)]),
        ("approved section, commit, flush", True,
         [("begin",), ("add", -6, 8), ("select", 14, 15), ("close",), ("commit",), ("add", -15, 11),
          ("select", -17, -15)]),
    ]

    open_section = None

    def run_steps(self, ix, pool, steps, model, inside, section):
        for at, step in enumerate(steps):
            op = step[0]
            if op == "begin":
                section, inside = vorlen.begin_atomic(), set(model)
                self.open_section = section
            elif op in ("cancel", "close"):
                getattr(section, op)()
                if op == "close":
                    model |= inside
                    model &= inside
                section, inside, self.open_section = None, None, None
            elif op == "commit":
                vorlen.commit()
            elif op == "add":
                ix.add(step[1], pool[step[2]])
                (model if inside is None else inside).add((step[1], step[2]))
            else:
                low, high = step[1], step[2]
                want = sorted(n for key, n in (model if inside is None else inside) if low <= key <= high)
                assert sorted(o.k for o in ix.select(low, high)) == want, f"step {at}"

    @pytest.mark.parametrize("name, precommit, steps", SEQUENCES, ids=[c[0] for c in SEQUENCES])
    def test_sections_that_make_or_grow_the_tree(self, main, name, precommit, steps):
        holder = Holder()
        pool = items(30)
        for n, item in enumerate(pool):
            setattr(holder, f"i{n}", item)
        holder.ix = ix = vorlen.index()
        ident = kept(holder)
        if precommit:
            vorlen.commit()
        model, inside, section = set(), None, None
        try:
            self.run_steps(ix, pool, steps, model, inside, section)
        finally:
            # Later tests need the workspace free of a section a failure left open.
            if self.open_section is not None:
                self.open_section.cancel()
        whole = sorted(n for _, n in model)
        assert sorted(o.k for o in ix.select()) == whole
        assert len(ix) == len(model)
        vorlen.commit()
        view = vorlen.snapshot()
        assert sorted(o.k for o in view.fetch(ident).ix.select()) == whole
        for low in range(-16, 16, 4):
            want = sorted(n for key, n in model if low <= key <= low + 3)
            assert sorted(o.k for o in ix.select(low, low + 3)) == want, low
            assert sorted(o.k for o in view.fetch(ident).ix.select(low, low + 3)) == want, low
        view.close()

    @pytest.mark.parametrize("first, later", [(5, datetime.date(2020, 1, 2)), (datetime.date(2020, 1, 2), -5)],
                             ids=["int cancelled, date after", "date cancelled, negative int after"])
    def test_a_cancelled_section_takes_back_the_key_type_it_fixed(self, main, first, later):
        holder = Holder()
        holder.a, holder.b = items(2)
        holder.ix = ix = vorlen.index()
        vorlen.commit()
        section = vorlen.begin_atomic()
        ix.add(first, holder.a)
        assert len(ix) == 1
        section.cancel()
        ix.add(later, holder.b)
        assert list(ix.select()) == [holder.b]
        vorlen.commit()
        assert list(ix.select(later, later)) == [holder.b]


class TestModel:
    def test_random_changes_match_a_model(self, main):
        rng = random.Random(47)
        holder = Holder()
        pool = items(40)
        for n, item in enumerate(pool):
            setattr(holder, f"i{n}", item)
        holder.ix = vorlen.index()
        ident = kept(holder)
        model = set()
        for step in range(600):
            n = rng.randrange(len(pool))
            key = rng.choice([None, rng.randrange(-20, 20)])
            ix = holder.ix
            obj = getattr(holder, f"i{n}")
            if rng.random() < 0.6:
                ix.add(key, obj)
                model.add((key, n))
            else:
                ix.remove(key, obj)
                model.discard((key, n))
            roll = rng.random()
            if roll < 0.05:
                ix.flush()
            elif roll < 0.08:
                vorlen.commit()
            elif roll < 0.1:
                vorlen.commit()
                vorlen.close()
                vorlen._init(str(main), {"autocommit": False})
                vorlen.open("main")
                holder = vorlen.fetch(ident)
            if step % 50 == 0:
                assert len(holder.ix) == len(model)
        assert len(holder.ix) == len(model)

    @pytest.mark.parametrize("seed", [5, 6, 7])
    def test_ranges_follow_changes_commits_sections_and_snapshots(self, main, seed):
        """Ranges read between changes, commits, atomic sections and snapshots
        must match a model of the pairs each time (a
        range reads its part of a block through a copy kept in memory, which
        every change must drop)."""
        rng = random.Random(seed)
        holder = Holder()
        pool = items(30)
        for n, item in enumerate(pool):
            setattr(holder, f"i{n}", item)
        holder.ix = ix = vorlen.index()
        ident = kept(holder)
        model = set()

        def change(state):
            for _ in range(rng.randrange(1, 4)):
                n, key = rng.randrange(len(pool)), rng.randrange(-15, 15)
                if rng.random() < 0.65:
                    ix.add(key, pool[n])
                    state.add((key, n))
                else:
                    ix.remove(key, pool[n])
                    state.discard((key, n))

        def check(index, state, step):
            for _ in range(3):
                low = rng.randrange(-17, 17)
                high = low + rng.randrange(0, 12)
                got = sorted(o.k for o in index.select(low, high))
                want = sorted(n for key, n in state if low <= key <= high)
                assert got == want, f"seed {seed} step {step} range {low}..{high}"
                assert len(index.select(low, high)) == len(want), f"seed {seed} step {step}"

        for step in range(150):
            roll = rng.random()
            if roll < 0.5:
                change(model)
            elif roll < 0.6:
                vorlen.commit()
            elif roll < 0.8:
                inside = set(model)
                section = vorlen.begin_atomic()
                try:
                    change(inside)
                    check(ix, inside, step)
                except BaseException:
                    # Later tests need the workspace free of the section.
                    section.cancel()
                    raise
                if rng.random() < 0.5:
                    section.cancel()
                else:
                    section.close()
                    model = inside
            else:
                vorlen.commit()
                frozen = set(model)
                view = vorlen.snapshot()
                change(model)
                check(ix, model, step)
                check(view.fetch(ident).ix, frozen, step)
                view.close()
            check(ix, model, step)


class TestQueries:
    @pytest.fixture
    def keyed(self, main):
        """Items keyed 1, 2, 3 and one with a None key, in one index."""
        made = items(4)
        ix = vorlen.index()
        for key, item in zip((1, 2, 3, None), made):
            ix.add(key, item)
        return ix, made

    def test_a_new_index_selects_and_sorts_nothing(self, main):
        made = items(3)
        ix = vorlen.index()
        assert list(ix.select()) == []
        assert len(ix.select()) == 0
        assert not ix.select()
        # Objects without an entry here are not ordered by this index.
        assert list(ix.sort(vorlen.find(Item))) == []
        assert list(ix.sort(vorlen.find("nope"))) == []
        del made

    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            ((), {}, {1, 2, 3, None}),
            ((1, 3), {}, {1, 2, 3}),
            ((2,), {}, {2, 3, None}),
            ((), {"low": 2}, {2, 3, None}),  # nulls sort last: an open high takes them
            ((), {"high": 1}, {1}),
            ((), {"low": 2, "high": 3}, {2, 3}),
            ((), {"high": 1, "null_first": True}, {1, None}),
            ((), {"low": 0, "null_first": True}, {1, 2, 3}),
            ((), {"low": 0}, {1, 2, 3, None}),
            ((2, 2), {}, {2}),
            ((3, 1), {}, set()),
            ((None, None, True), {}, {1, 2, 3, None}),
        ],
    )
    def test_select_bounds_are_inclusive(self, keyed, args, kwargs, expected):
        ix, made = keyed
        keys = {1: made[0], 2: made[1], 3: made[2], None: made[3]}
        got = set(map(id, ix.select(*args, **kwargs)))
        assert got == {id(keys[k]) for k in expected}
        assert set(map(id, ix.range(*args, **kwargs))) == got

    def test_select_of_null_keys_only(self, main):
        (m,) = items(1)
        ix = vorlen.index()
        ix.add(None, m)
        # None keys sort last unless null_first: they come with the open side.
        cases = [
            ({}, [m]),
            ({"low": 0}, [m]),
            ({"high": 0}, []),
            ({"low": 0, "null_first": True}, []),
            ({"high": 0, "null_first": True}, [m]),
        ]
        for kwargs, expected in cases:
            assert list(ix.select(**kwargs)) == expected, kwargs

    def test_sort_orders_a_query_by_key(self, keyed):
        ix, made = keyed
        q = vorlen.find(Item)
        assert [o.k for o in ix.sort(q)] == [0, 1, 2, 3]
        assert [o.k for o in ix.sort(q, desc=True, other=1)] == [2, 1, 0, 3]
        # A select result sorted; a sorted result sorted again.
        assert [o.k for o in ix.sort(ix.select(2))] == [1, 2, 3]
        assert [o.k for o in ix.sort(ix.sort(q), desc=True)] == [2, 1, 0, 3]

    @pytest.mark.parametrize("desc", [False, True])
    @pytest.mark.parametrize("null_first", [False, True])
    @pytest.mark.parametrize("resorted", [False, True])
    def test_null_first_puts_none_keys_first_in_both_directions(self, main, desc, null_first, resorted):
        made = items(6)
        ix, other = vorlen.index(), vorlen.index()
        for key, item in zip((2, None, 0, 3, None, 1), made):
            item.key = key
            ix.add(key, item)
            other.add(0, item)
        source = vorlen.find(Item)
        if resorted:
            # Sorted first by another index: its order breaks ties only.
            source = other.sort(source)
        kwargs = {"desc": desc}
        if null_first:
            kwargs["null_first"] = True
        got = [o.key for o in ix.sort(source, **kwargs)]
        keys = sorted((0, 1, 2, 3), reverse=desc)
        assert got == ([None, None] + keys if null_first else keys + [None, None])

    def test_sort_with_dates(self, main):
        made = items(3)
        ix = vorlen.index()
        for day, item in zip((3, 1, 2), made):
            ix.add(datetime.date(2020, 1, day), item)
        assert [o.k for o in ix.sort(vorlen.find(Item))] == [1, 2, 0]
        assert {o.k for o in ix.select(datetime.date(2020, 1, 2))} == {0, 2}

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda ix, q: ix.sort(q, q), TypeError, "sort() takes exactly one positional argument"),
            (lambda ix, q: ix.sort(), TypeError, "sort() takes exactly one positional argument"),
            (lambda ix, q: ix.sort([1]), TypeError, "sort() takes ObjectIterable as an argument"),
            (lambda ix, q: ix.sort(vorlen.types.ObjectIterable()), RuntimeError,
             "Instance of type: vln::object_model::ObjectIterable is no longer accessible"),
            (lambda ix, q: ix.select(1.5), RuntimeError, "Expected an integer object, got float"),
        ],
    )
    def test_query_refusals(self, keyed, call, error, message):
        ix, made = keyed
        with pytest.raises(error) as raised:
            call(ix, vorlen.find(Item))
        assert str(raised.value) == message

    def test_pending_changes_are_seen_by_queries(self, keyed):
        ix, made = keyed
        (extra,) = items(1)
        extra.k = 4
        ix.add(0, extra)
        ix.remove(3, made[2])
        assert [o.k for o in ix.sort(vorlen.find(Item))] == [4, 0, 1, 3]
        assert {o.k for o in ix.select(0, 3)} == {4, 0, 1}


class TestWalksWhileTheIndexChanges:
    @pytest.fixture
    def many(self, main):
        holder = Holder()
        holder.ix = vorlen.index()
        made = items(500)
        for item in made:
            item.key = item.k
            holder.ix.add(item.k, item)
            vorlen.tags(item).add("s")
        vorlen.commit()
        return holder.ix, made

    @pytest.mark.parametrize("commit", [False, True])
    def test_a_select_walk_with_removals_and_additions(self, many, commit):
        ix, made = many
        seen, removed = [], set()
        for n, item in enumerate(ix.select()):
            seen.append(item.k)
            assert len(seen) <= 1000, "the walk does not end"
            victim = made[(n * 7) % 500]
            if victim.k not in seen and victim.k not in removed:
                ix.remove(victim.k, victim)
                removed.add(victim.k)
            (new,) = items(1)
            new.k = 1000 + n
            ix.add(new.k, new)
            ix.flush()
            if commit:
                vorlen.commit()
        assert len(seen) == len(set(seen))
        assert not removed & set(seen)
        assert set(range(500)) - removed <= set(seen)

    @pytest.mark.parametrize("desc", [False, True])
    def test_a_sort_walk_keeps_its_order_while_keys_move(self, many, desc):
        ix, made = many
        seen, moved = [], set()
        for n, item in enumerate(ix.sort(vorlen.find("s"), desc=desc)):
            seen.append((item.key, item.k))
            # Move objects ahead of the walk and behind it.
            for other in (made[(n * 13) % 500], made[(n * 29 + 7) % 500]):
                if other.k != item.k:
                    ix.remove(other.key, other)
                    other.key = other.key + (5 if n % 2 else -5)
                    ix.add(other.key, other)
                    moved.add(other.k)
            ix.flush()
        names = [k for _, k in seen]
        assert len(names) == len(set(names))
        # Whatever stayed where it was comes, and in order.
        assert set(range(500)) - moved <= set(names)
        steady = [key for key, k in seen if k not in moved]
        assert steady == sorted(steady, reverse=desc)


class TestQueryModel:
    def test_random_changes_match_a_sorted_model(self, main):
        rng = random.Random(122)
        holder = Holder()
        pool = items(30)
        for n, item in enumerate(pool):
            setattr(holder, f"i{n}", item)
        holder.ix = vorlen.index()
        holder.dates = vorlen.index()
        ident = kept(holder)
        model = {}
        dates = {}
        for step in range(400):
            n = rng.randrange(len(pool))
            obj = getattr(holder, f"i{n}")
            old = model.get(n, "absent")
            if old != "absent":
                holder.ix.remove(old, obj)
                del model[n]
            if rng.random() < 0.7:
                key = rng.choice([None, rng.randrange(-50, 50)])
                holder.ix.add(key, obj)
                model[n] = key
            day = datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randrange(400))
            if n in dates:
                holder.dates.remove(dates.pop(n), obj)
            else:
                holder.dates.add(day, obj)
                dates[n] = day
            roll = rng.random()
            if roll < 0.04:
                vorlen.commit()
            elif roll < 0.06:
                vorlen.commit()
                vorlen.close()
                vorlen._init(str(main), {"autocommit": False})
                vorlen.open("main")
                holder = vorlen.fetch(ident)
            if step % 40 == 0:
                self.check(holder, model, dates, rng)
        self.check(holder, model, dates, rng)

    @staticmethod
    def check(holder, model, dates, rng):
        assert len(holder.ix) == len(model)
        assert len(holder.dates) == len(dates)
        lo, hi = sorted(rng.randrange(-60, 60) for _ in range(2))
        expected = {n for n, k in model.items() if k is not None and lo <= k <= hi}
        got = {int(o.k) for o in holder.ix.select(lo, hi)}
        assert got == expected
        order = [o.k for o in holder.ix.sort(vorlen.find(Item))]
        keyed = [(model[n], n) for n in model if model[n] is not None]
        expected_keys = sorted(k for k, _ in keyed)
        assert [model[n] for n in order if n in model and model[n] is not None] == expected_keys
        assert set(order) >= {n for n in model}
        day_order = [o.k for o in holder.dates.sort(vorlen.find(Item)) if o.k in dates]
        assert [dates[n] for n in day_order] == sorted(dates.values())
