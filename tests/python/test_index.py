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
        ident = str(holder).split("uuid=")[1].rstrip(">")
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
        ident = str(holder).split("uuid=")[1].rstrip(">")
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(main), {"autocommit": False})
        vorlen.open("main")
        holder = vorlen.fetch(ident)
        # The same Python Index (and so the same opened index) across commits.
        kept = holder.ix
        kept.add(-1, holder.a)
        vorlen.commit()
        kept.remove(-1, holder.a)
        assert len(kept) == 1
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
        ident = str(holder).split("uuid=")[1].rstrip(">")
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
        ident = str(holder).split("uuid=")[1].rstrip(">")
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
        ident = str(holder).split("uuid=")[1].rstrip(">")
        s = vorlen.snapshot()
        seen = s.fetch(ident)
        assert len(seen.ix) == 1
        with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: main$"):
            seen.ix.add(2, seen.a)
        holder.ix.add(2, a)
        vorlen.commit()
        assert len(seen.ix) == 1
        assert len(holder.ix) == 2


class TestModel:
    def test_random_changes_match_a_model(self, main):
        rng = random.Random(47)
        holder = Holder()
        pool = items(40)
        for n, item in enumerate(pool):
            setattr(holder, f"i{n}", item)
        holder.ix = vorlen.index()
        ident = str(holder).split("uuid=")[1].rstrip(">")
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
