"""Joins of query results through shared tag objects (`join`, JoinIterable,
JoinIterator)."""

import pytest

import vorlen


@vorlen.memo(id="test-join/A")
class A:
    pass


@vorlen.memo(id="test-join/B")
class B:
    pass


@vorlen.memo(id="test-join/T")
class T:
    pass


@vorlen.memo(id="test-join/Never")
class Never:
    pass


def named(cls, name):
    obj = cls()
    obj.name = name
    return obj


@pytest.fixture
def world(root):
    """a1, a2 of A and b1, b2 of B all tagged with t of T; u tags only a1."""
    vorlen.open("main")
    a1, a2 = named(A, "a1"), named(A, "a2")
    b1, b2 = named(B, "b1"), named(B, "b2")
    t, u = named(T, "t"), named(T, "u")
    vorlen.tags(a1, a2, b1, b2).add(t)
    vorlen.tags(a1).add(u)
    vorlen.commit()
    return {"a1": a1, "a2": a2, "b1": b1, "b2": b2, "t": t, "u": u}


def names(join):
    return [tuple(obj.name for obj in row) for row in join]


class TestJoin:
    def test_every_combination_per_tag_the_first_argument_fastest(self, world):
        a_order = [a.name for a in vorlen.find(A)]
        b_order = [b.name for b in vorlen.find(B)]
        j = vorlen.join(vorlen.find(A), vorlen.find(B), on=vorlen.find(T))
        expected = [(a, b) for b in b_order for a in a_order]
        assert names(j) == expected
        assert len(j) == 4
        assert bool(j)
        # Each iteration begins afresh.
        assert names(j) == expected
        assert type(iter(j)) is vorlen.types.JoinIterator

    def test_memo_classes_as_arguments(self, world):
        j = vorlen.join(A, B, on=T)
        assert sorted(names(j)) == [("a1", "b1"), ("a1", "b2"), ("a2", "b1"), ("a2", "b2")]
        # A class the prefix never saw gives nothing, and is not created.
        assert len(vorlen.join(A, Never, on=T)) == 0
        assert not vorlen.join(Never, B, on=T)

    def test_a_tag_on_one_side_only_adds_nothing(self, world):
        j = vorlen.join(vorlen.find(A), vorlen.find(B), on=vorlen.find(T))
        assert all(row[0].name != row[1].name for row in j)
        assert len(vorlen.join(vorlen.find(A), on=vorlen.find(T))) == 3  # a1, a2 by t; a1 by u

    def test_an_empty_on_is_empty(self, world):
        j = vorlen.join(vorlen.find(A), vorlen.find(B), on=vorlen.find("nope"))
        assert not j
        assert len(j) == 0
        assert list(j) == []

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: vorlen.join(vorlen.find(A), vorlen.find(B)), TypeError,
             "join() missing 1 required keyword argument: 'on'"),
            (lambda: vorlen.join(vorlen.find(A), on=vorlen.find(T), prefix=5), TypeError,
             "join() argument 'prefix' must be str or bytes, not int"),
            (lambda: vorlen.join([1], on=vorlen.find(T)), RuntimeError, "Expected an ObjectIterable object"),
            (lambda: vorlen.join(5, on=vorlen.find(T)), RuntimeError, "Invalid argument type in join() query"),
            (lambda: vorlen.join(vorlen.find(A), on=5), RuntimeError, "Invalid argument type in join() query"),
            (lambda: vorlen.join(int, on=vorlen.find(T)), RuntimeError, "Invalid argument type in join() query"),
            (lambda: vorlen.join(vorlen.find(A), on=vorlen.find(T), prefix="typo"), RuntimeError,
             "Prefix: typo not found"),
        ],
    )
    def test_refusals(self, world, call, error, message):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message

    def test_a_typo_in_prefix_creates_no_file(self, world, root):
        before = sorted(p.name for p in root.iterdir())
        with pytest.raises(RuntimeError):
            vorlen.join(vorlen.find(A), on=vorlen.find(T), prefix="typo")
        assert sorted(p.name for p in root.iterdir()) == before

    def test_two_prefixes_are_inconsistent(self, world):
        vorlen.open("other")
        x = named(A, "x")
        vorlen.commit()
        with pytest.raises(RuntimeError) as raised:
            vorlen.join(vorlen.find(A, prefix="main"), vorlen.find(A, prefix="other"), on=vorlen.find(T))
        assert str(raised.value) == "Inconsistent prefixes in join() query"
        del x

    def test_the_prefix_keyword_takes_a_read_only_prefix(self, world, root):
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("main", open_mode="r")
        j = vorlen.join(A, B, on=T, prefix="main")
        assert len(j) == 4
        # A class the read-only prefix does not have is an empty query, not a write.
        assert len(vorlen.join(A, Never, on=T, prefix="main")) == 0

    def test_closing_the_prefix(self, world):
        j = vorlen.join(vorlen.find(A), vorlen.find(B), on=vorlen.find(T))
        walk = iter(j)
        next(walk)
        vorlen.close("main")
        with pytest.raises(RuntimeError) as raised:
            next(walk)
        assert str(raised.value) == "JoinIterator is no longer accessible (prefix or snapshot closed)"
        with pytest.raises(RuntimeError) as raised:
            iter(j)
        assert str(raised.value) == "Fixture closed while iteration"
        with pytest.raises(RuntimeError, match="no longer accessible"):
            len(j)

    def test_blank_instances(self, world):
        for cls in (vorlen.types.JoinIterable, vorlen.types.JoinIterator):
            blank = cls()
            with pytest.raises(RuntimeError, match="is no longer accessible"):
                list(blank) if cls is vorlen.types.JoinIterable else next(blank)


class TestJoinWhileTagsChange:
    @pytest.fixture
    def pairs40(self, root):
        """40 T, and 40 A with a_i tagged with t_i."""
        vorlen.open("main")
        ts = [named(T, "t%d" % i) for i in range(40)]
        made = []
        for i, t in enumerate(ts):
            a = named(A, "a%d" % i)
            vorlen.tags(a).add(vorlen.as_tag(t))
            made.append(a)
        vorlen.commit()
        return ts, made

    @pytest.mark.parametrize("commit", [False, True])
    def test_a_walk_that_tags_new_objects(self, pairs40, commit):
        ts, made = pairs40
        seen, created, k = [], [], 0
        for (a,) in vorlen.join(A, on=T):
            seen.append(a)
            assert len(seen) <= 40 + 20 * 30, "the walk does not end"
            # New objects under tags the walk has not reached yet come too: stop
            # making them after a while, or the walk would never end.
            for _ in range(30 if len(seen) <= 20 else 0):
                new = named(A, "n%d" % k)
                vorlen.tags(new).add(vorlen.as_tag(ts[k % 40]))
                created.append(new)
                k += 1
            if commit:
                vorlen.commit()
        names = [a.name for a in seen]
        assert len(names) == len(set(names))
        # Every object there from the start comes; the new ones only as they
        # were tagged ahead of the walk.
        assert {a.name for a in made} <= set(names)
        assert set(names) <= {a.name for a in made + created}

    def test_the_walk_goes_on_past_the_last_combination(self, pairs40):
        ts, made = pairs40
        # Two A and two B per tag: four combinations each.
        bs = []
        for i, t in enumerate(ts[:5]):
            for name in ("b%d" % i, "c%d" % i):
                bs.append(named(B, name))
                vorlen.tags(bs[-1]).add(vorlen.as_tag(t))
        extra = named(A, "extra")
        vorlen.tags(extra).add(vorlen.as_tag(ts[0]), vorlen.as_tag(ts[1]), vorlen.as_tag(ts[2]))
        vorlen.commit()
        expected = [(a.name, b.name) for a, b in vorlen.join(A, B, on=T)]
        assert len(expected) == 5 * 2 + 3 * 2
        for stop in range(1, len(expected)):
            walk = iter(vorlen.join(A, B, on=T))
            got = [(a.name, b.name) for a, b in (next(walk) for _ in range(stop))]
            # An unrelated tag change rewrites the lists under the walk.
            vorlen.tags(made[-1]).add("moved%d" % stop)
            len(vorlen.find("moved%d" % stop))
            got += [(a.name, b.name) for a, b in walk]
            assert got == expected, stop

    def test_truth_and_size_follow_the_data(self, pairs40):
        ts, made = pairs40
        b = named(B, "b")
        result = vorlen.join(B, on=T)
        assert not result and len(result) == 0
        vorlen.tags(b).add(vorlen.as_tag(ts[3]))
        assert result and len(result) == 1
