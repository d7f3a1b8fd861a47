"""Splitting query results: by tags (`split_by`, each object with the split tag
through which it was found) and by snapshots (`_split_by_snapshots`)."""

import pytest

import vorlen


@vorlen.memo(id="test-split/Thing")
class Thing:
    pass


@pytest.fixture
def xy(root):
    """x tagged a and b, y tagged b, z untagged by either."""
    vorlen.open("main")
    x, y, z = Thing(), Thing(), Thing()
    x.name, y.name, z.name = "x", "y", "z"
    vorlen.tags(x).add("a", "b")
    vorlen.tags(y).add("b")
    vorlen.tags(z).add("c")
    vorlen.commit()
    return x, y, z


def pairs(result):
    return sorted((obj.name, tag) for obj, tag in result)


class TestSplitBy:
    @pytest.mark.parametrize(
        "exclusive, expected_names",
        [(True, ["x", "y"]), (False, ["x", "x", "y"])],
    )
    def test_objects_come_with_their_split_tag(self, xy, exclusive, expected_names):
        result = vorlen.split_by(["a", "b"], vorlen.find(Thing), exclusive=exclusive)
        got = pairs(result)
        assert [name for name, _ in got] == expected_names
        if exclusive:
            assert dict(got)["y"] == "b"
            assert dict(got)["x"] in ("a", "b")
        else:
            assert got == [("x", "a"), ("x", "b"), ("y", "b")]
        # A second walk gives the same decorations.
        assert pairs(result) == got

    def test_default_is_exclusive(self, xy):
        assert len(list(vorlen.split_by(("a", "b"), vorlen.find(Thing)))) == 2

    def test_the_query_narrows_the_split(self, xy):
        assert pairs(vorlen.split_by(["a", "b"], vorlen.find("a"), exclusive=False)) == [("x", "a"), ("x", "b")]

    @pytest.mark.parametrize("tags", [["nope"], [], ("nope", "other")])
    def test_unknown_tags_give_nothing(self, xy, tags):
        result = vorlen.split_by(tags, vorlen.find(Thing))
        assert list(result) == []
        assert not result

    @pytest.mark.parametrize(
        "tags, query, message",
        [
            ("a", "find", "Invalid argument type: str (iterable expected)"),
            (5, "find", "Invalid argument type: int (iterable expected)"),
            ([Thing], "find", "Unable to convert to tag: type"),
            ([1.5], "find", "Unable to convert to tag: float"),
            (["a"], [1], "Invalid argument type"),
        ],
    )
    def test_refusals(self, xy, tags, query, message):
        q = vorlen.find(Thing) if query == "find" else query
        with pytest.raises(RuntimeError) as raised:
            vorlen.split_by(tags, q)
        assert str(raised.value) == message

    def test_argument_parsing(self, xy):
        with pytest.raises(TypeError):
            vorlen.split_by(["a"])
        result = vorlen.split_by(tags=["a"], query=vorlen.find(Thing), exclusive=False)
        assert pairs(result) == [("x", "a")]


class TestSplitBySnapshots:
    def test_pairs_of_states(self, xy):
        x, y, z = xy
        x.v, y.v = 1, 1
        vorlen.commit()
        s1 = vorlen.snapshot(vorlen.snapshot().get_state_num())
        x.v = 2
        vorlen.commit()
        s2 = vorlen.snapshot()
        result = vorlen._split_by_snapshots(vorlen.find("b"), s1, s2)
        got = sorted((a.name, a.v, b.v) for a, b in result)
        assert got == [("x", 1, 2), ("y", 1, 1)]
        for a, b in result:
            assert len((a, b)) == 2

    def test_three_snapshots_give_triples(self, xy):
        s = vorlen.snapshot()
        result = list(vorlen._split_by_snapshots(vorlen.find("a"), s, s, s))
        assert len(result) == 1 and len(result[0]) == 3
        assert result[0][0] is result[0][1]

    def test_closing_a_snapshot_ends_the_walk(self, xy):
        s1 = vorlen.snapshot(vorlen.snapshot().get_state_num())
        xy[0].v = 5
        vorlen.commit()
        s2 = vorlen.snapshot()
        walk = iter(vorlen._split_by_snapshots(vorlen.find("b"), s1, s2))
        next(walk)
        s1.close()
        with pytest.raises(RuntimeError) as raised:
            next(walk)
        assert str(raised.value) == "ObjectIterator is no longer accessible (prefix or snapshot closed)"

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (lambda q, s: (q, s), TypeError, "splitBySnapshots requires at least 3 arguments"),
            (lambda q, s: (q,), TypeError, "splitBySnapshots requires at least 3 arguments"),
            (lambda q, s: ([1], s, s), RuntimeError, "Invalid argument type"),
            (lambda q, s: (q, s, 5), TypeError, "Invalid argument type"),
        ],
    )
    def test_refusals(self, xy, args, error, message):
        with pytest.raises(error) as raised:
            vorlen._split_by_snapshots(*args(vorlen.find("b"), vorlen.snapshot()))
        assert str(raised.value) == message


class TestSplitWhileTagsChange:
    """Results built on a split keep their decorations after the posting lists
    under them were rewritten by later tag changes."""

    @pytest.fixture
    def tagged(self, root):
        vorlen.open("main")
        made = []
        for i in range(50):
            thing = Thing()
            thing.i = i
            vorlen.tags(thing).add("a" if i % 2 else "b", "c")
            made.append(thing)
        vorlen.commit()
        return made

    @pytest.mark.parametrize(
        "derive",
        [
            lambda s: vorlen.find(s, "c"),
            lambda s: vorlen.find(s, "c")[0:50],
            lambda s: vorlen.filter(lambda thing: True, vorlen.find(s, "c")),
            lambda s: s,
        ],
        ids=["find", "slice", "filter", "split"],
    )
    def test_derived_results_after_each_change(self, tagged, derive):
        result = derive(vorlen.split_by(["a", "b"], vorlen.find(Thing)))
        for r in range(6):
            vorlen.tags(tagged[r]).add("d%d" % r)
            vorlen.commit()
            assert len(result) == 50
            got = sorted((thing.i, tag) for thing, tag in result)
            assert got == [(i, "a" if i % 2 else "b") for i in range(50)]

    @pytest.mark.parametrize("exclusive", [True, False])
    def test_a_walk_goes_on_over_the_changed_lists(self, tagged, exclusive):
        for i in range(0, 50, 3):
            vorlen.tags(tagged[i]).add("a", "b")
        expected = sorted(
            (t.i, tag) for t in tagged for tag in ("a", "b") if t.i % 3 == 0 or tag == ("a" if t.i % 2 else "b")
        )
        if exclusive:
            expected = sorted({i: (i, tag) for i, tag in expected}.values())
        got = []
        for n, (thing, tag) in enumerate(vorlen.split_by(["a", "b"], vorlen.find(Thing), exclusive=exclusive)):
            got.append((thing.i, tag))
            # Each step rewrites the posting lists the walk stands on.
            vorlen.tags(tagged[n % 50]).add("x%d" % n)
            len(vorlen.find("x%d" % n))
        if exclusive:
            # Which of a and b an object carrying both comes with is not fixed.
            assert sorted(i for i, _ in got) == [i for i, _ in expected]
        else:
            assert sorted(got) == expected


def test_enum_split_tags_decorate_with_this_prefixs_value(root):
    """An enum value of another prefix, or a stand-in made without a workspace,
    splits as this prefix's equal value: that value is the decoration."""
    vorlen.close()
    color = vorlen._make_enum("SplitDecorationColor", ["RED", "GREEN"])
    stand_in = color.RED
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("q")
    in_q = color.RED
    vorlen.open("main")
    own = color.RED
    thing = Thing()
    thing.name = "x"
    vorlen.tags(thing).add(own)
    enum_value = getattr(vorlen.types, "vorlen.EnumValue")
    assert type(stand_in) is getattr(vorlen.types, "vorlen.EnumValueRepr")
    for given in (stand_in, in_q, own):
        [(obj, tag)] = list(vorlen.split_by([given], vorlen.find(Thing)))
        assert obj.name == "x"
        assert type(tag) is enum_value and tag == own, given
        assert vorlen._get_prefix_of(tag)[0] == "main", given
