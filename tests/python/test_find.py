"""Tag queries from Python: find and no over one prefix, and the query results
they give (ObjectIterable, ObjectIterator): counting, testing empty, slicing,
positions, comparison, signatures, results walked while the index changes, and
results whose prefix was closed."""

import gc
import sys

import pytest

import vorlen
from conftest import run_child


@vorlen.memo(id="test-find/P")
class P:
    def __init__(self, n=0):
        self.n = n


@vorlen.memo(id="test-find/Q")
class Q:
    pass


@vorlen.memo(id="test-find/Never")
class Never:
    pass


@pytest.fixture
def abc(root):
    """a, b, c of P in prefix "p": a and b "red", b "big"."""
    vorlen.open("p")
    a, b, c = P(1), P(2), P(3)
    vorlen.tags(a, b).add("red")
    vorlen.tags(b).add("big")
    return a, b, c


def ids(result):
    return {o.n for o in result}


def test_find_components(abc):
    a, b, c = abc
    cases = [
        (("red",), {1, 2}),
        (("red", "big"), {2}),
        ((["big", "nope"],), {2}),
        (("red", vorlen.no("big")), {1}),
        ((vorlen.no("big"), "red"), {1}),
        (("red", vorlen.no("nope")), {1, 2}),
        ((P,), {1, 2, 3}),
        ((P, "big"), {2}),
        ((P, vorlen.no("red")), {3}),
        ((("red", "big"),), {2}),
        ((["red", ("big", "nope")],), {1, 2}),
        (("nope", "red"), set()),
        (("nope", vorlen.no("red")), set()),
        (([],), set()),
        (((),), set()),
        ((), set()),
        (([],), set()),
        ((a, "red"), {1}),
        ((c, "red"), set()),
        ((vorlen.find("red"), "big"), {2}),
        ((vorlen.find("red")[1:],), {1}),
        ((vorlen.find("nope"), "red"), set()),
        ((Q,), set()),
        ((Never,), set()),
        ((getattr(vorlen.types, "TagSet")(), "red"), {1, 2}),
    ]
    for args, expected in cases:
        assert ids(vorlen.find(*args)) == expected, args


def test_a_component_that_matches_nothing_stops_the_query(abc):
    # The arguments after an unknown tag are never looked at.
    assert list(vorlen.find("nope", 5, object())) == []
    with pytest.raises(RuntimeError, match="Unable to interpret object of type: int as a query"):
        vorlen.find("red", 5)


def test_find_errors(abc, root):
    a, b, c = abc
    field = P.__fields__.n
    cases = [
        ((vorlen.no("big"),), {}, RuntimeError,
         "Negated query components are not supported without positive components"),
        (("red", ["big", vorlen.no("red")]), {}, RuntimeError, "not implemented"),
        (("red", ("big", vorlen.no("big"))), {}, RuntimeError, "not implemented"),
        (("red", vorlen.no(vorlen.no("big"))), {}, RuntimeError, "not implemented"),
        (("red", field), {}, RuntimeError, "Unable to interpret object of type: vorlen.FieldDef as a query"),
        (("red", P), {}, RuntimeError, "Unable to interpret object of type: type as a query"),
        ((), {"prefix": 5}, TypeError, "find\\(\\) argument 'prefix' must be str or bytes, not int"),
        ((), {"prefix": None}, TypeError, "must be str or bytes, not NoneType"),
        (("red",), {"prefix": "never-opened"}, RuntimeError, "Prefix: never-opened not found"),
        ((getattr(vorlen.types, "vorlen.Tag")(),), {}, RuntimeError, "Invalid Tag \\(not made by as_tag\\)"),
    ]
    for args, kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            vorlen.find(*args, **kwargs)
    # A failed lookup by name creates no prefix file.
    assert not list(root.glob("never-opened*"))


def test_find_by_class_object_keeps_no_reference_to_the_type(abc):
    """find with a vorlen.Class takes the memo type it stands for and gives it
    back with the result."""
    _, _, class_id = vorlen._get_memo_class(abc[0])
    cls = vorlen.fetch(class_id)
    assert type(cls) is getattr(vorlen.types, "vorlen.Class")
    assert ids(vorlen.find(cls, "red")) == {1, 2}
    gc.collect()
    before = sys.getrefcount(P)
    for _ in range(50):
        assert ids(vorlen.find(cls)) == {1, 2, 3}
    gc.collect()
    assert sys.getrefcount(P) == before


def test_two_prefixes_in_one_query(abc):
    a, b, c = abc
    vorlen.open("q")
    d = P(4)
    vorlen.tags(d).add("red")
    with pytest.raises(RuntimeError, match="Inconsistent prefixes in find query"):
        vorlen.find(a, d)
    with pytest.raises(RuntimeError, match="Inconsistent prefixes in find query"):
        vorlen.find("red", [a, d])
    with pytest.raises(RuntimeError, match="Inconsistent prefixes in find query"):
        vorlen.find("red", vorlen.no(d), a)
    # Each prefix answers for its own objects; the object names the prefix.
    assert ids(vorlen.find("red", prefix="p")) == {1, 2}
    assert ids(vorlen.find("red", prefix=b"q")) == {4}
    assert ids(vorlen.find("red", a)) == {1}
    # An object of another prefix cannot match here.
    assert ids(vorlen.find("red", d, prefix="p")) == set()


def test_field_pairs_look_strings_up_only(abc):
    a, b, c = abc
    field = P.__fields__.n
    vorlen.tags(a).add([field, "x"])
    vorlen.tags(b).add((field, "y"))
    assert ids(vorlen.find([field, "x"])) == {1}
    assert ids(vorlen.find((field, "y"))) == {2}
    assert ids(vorlen.find([[field, "x"], [field, "y"]])) == {1, 2}
    # A string nobody used is not added to the store by asking for it.
    assert ids(vorlen.find([field, "never-used"])) == set()
    assert ids(vorlen.find("never-used")) == set()


def test_changes_of_this_transaction_are_found(abc):
    a, b, c = abc
    vorlen.tags(c).add("late")
    assert ids(vorlen.find("late")) == {3}
    vorlen.tags(c).remove("late")
    assert ids(vorlen.find("late")) == set()
    vorlen.commit()
    assert ids(vorlen.find("red")) == {1, 2}


def test_tags_survive_reopen_and_a_reader_process(abc, root):
    a, b, c = abc
    # Type tags alone do not keep an object: without a tag of its own, c would be
    # collected when the prefix reopens for writing.
    vorlen.tags(c).add("kept")
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p")
    assert ids(vorlen.find("red")) == {1, 2}
    assert ids(vorlen.find("red", "big")) == {2}
    vorlen.close()
    done = run_child(
        root,
        """
        vorlen._init(root, {"autocommit": False})
        vorlen.open("p", "r")

        @vorlen.memo(id="test-find/P")
        class P:
            pass

        @vorlen.memo(id="test-find/Unseen")
        class Unseen:
            pass

        print(sorted(o.n for o in vorlen.find("red")))
        print(sorted(o.n for o in vorlen.find(P, vorlen.no("big"))))
        # Lookups on a read-only prefix never write: an unknown string, a
        # type tag of a class the prefix lacks, a memo type never stored.
        print(len(vorlen.find("unknown")), len(vorlen.find(vorlen.as_tag(Unseen))), len(vorlen.find(Unseen)))
        """,
    )
    assert done.stdout.split("\n")[:3] == ["[1, 2]", "[1, 3]", "0 0 0"]


class TestResults:
    @pytest.fixture
    def five(self, root):
        vorlen.open("p")
        objects = [P(i) for i in range(5)]
        vorlen.tags(*objects).add("t")
        return objects

    def test_size_and_truth(self, five):
        q = vorlen.find("t")
        assert len(q) == 5 and bool(q)
        assert len(vorlen.find("nope")) == 0 and not vorlen.find("nope")
        assert not vorlen.find() and len(vorlen.find()) == 0
        assert [o.n for o in q] == [o.n for o in q]  # each iter(q) starts afresh
        it = iter(q)
        assert iter(it) is it
        assert len(list(it)) == 5 and list(it) == []

    def test_slices(self, five):
        q = vorlen.find("t")
        order = [o.n for o in q]
        assert q[:] is q and q[0:] is q and q[0::1] is q
        cases = [
            (slice(2, 5), order[2:5]),
            (slice(5, 2), order[2:5]),
            (slice(-2, None), order[-2:]),
            (slice(None, -3), order[:-3]),
            (slice(0, 5, 2), order[0:5:2]),
            (slice(0, 6, 2), order[0:6:2]),
            (slice(1, None, 3), order[1::3]),
            (slice(3, 3), []),
            (slice(0, 0), []),
            (slice(12, None), []),
            (slice(-100, 2), order[:2]),
        ]
        for key, expected in cases:
            part = q[key]
            assert [o.n for o in part] == expected, key
            assert len(part) == len(expected), key
            assert bool(part) == bool(expected), key
        errors = [
            (lambda: q[2:5][1:], "Cannot slice an already sliced iterable \\(Operation not supported\\)"),
            (lambda: q[::-1], "Reversed order iteration over vln query results is not supported"),
            (lambda: q[::0], "Slice step cannot be zero"),
            (lambda: q[0], "Invalid subscript type for ObjectIterable: int"),
            (lambda: q["a"], "Invalid subscript type for ObjectIterable: str"),
            (lambda: q[(0, "a")], "Expected integer indexes in the tuple"),
        ]
        for call, text in errors:
            with pytest.raises(RuntimeError, match=text):
                call()
        # A default slice of a sliced result is the result itself.
        part = q[1:3]
        assert part[:] is part

    def test_positions(self, five):
        q = vorlen.find("t")
        order = list(q)
        assert q[(0, 2)] == (order[0], order[2])
        assert q[(3, 1, 3)] == (order[3], order[1], order[3])
        assert q[()] == ()
        assert q[2:][(0, 1)] == (order[2], order[3])
        for bad in [(5,), (0, 7), (-1,), (2**70,)]:
            with pytest.raises(IndexError, match="out of range"):
                q[bad]
        with pytest.raises(IndexError, match="Index 5 out of range"):
            q[(5,)]

    def test_compare_and_signature(self, five):
        q1, q2 = vorlen.find("t"), vorlen.find("t")
        empty1, empty2 = vorlen.find(), vorlen.find("nope")
        assert empty1.compare(empty2) == 0.0
        assert empty1.compare(q1) == 1.0 and q1.compare(empty1) == 1.0
        assert q1.compare(q2) == 0.0
        assert empty1.signature() == "" and empty2.signature() == ""
        assert q1.signature() == q2.signature() != ""
        assert vorlen.find(P, "t").signature() != q1.signature()
        with pytest.raises(TypeError, match="Expected exactly one argument"):
            q1.compare()
        with pytest.raises(TypeError, match="Expected exactly one argument"):
            q1.compare(q1, q2)
        with pytest.raises(TypeError, match="Expected an ObjectIterable"):
            q1.compare(5)

    def test_blank_instances_are_refused(self, five):
        blank = vorlen.types.ObjectIterable()
        text = "Instance of type: vln::object_model::ObjectIterable is no longer accessible"
        for call in [lambda: list(blank), lambda: len(blank), lambda: bool(blank), lambda: blank[1:],
                     lambda: blank.signature(), lambda: blank.compare(blank), lambda: vorlen.find(blank)]:
            with pytest.raises(RuntimeError, match=text):
                call()
        it = vorlen.types.ObjectIterator()
        with pytest.raises(RuntimeError, match="vln::object_model::ObjectIterator is no longer accessible"):
            next(it)

    def test_closed_prefix(self, five):
        q = vorlen.find("t")
        part = q[1:]
        it = iter(q)
        first = next(it)
        vorlen.close("p")
        text = "ObjectIterator is no longer accessible \\(prefix or snapshot closed\\)"
        for call in [lambda: list(q), lambda: len(q), lambda: bool(q), lambda: list(part), lambda: next(it),
                     lambda: q[(0,)], lambda: vorlen.find(q), lambda: q[1:], lambda: q.signature(),
                     lambda: q.compare(part)]:
            with pytest.raises(RuntimeError, match=text):
                call()
        del first

    def test_results_keep_snapshot_of_query_not_of_objects(self, five):
        q = vorlen.find("t")
        extra = P(9)
        vorlen.tags(extra).add("t")
        assert len(q) == 5  # the change waits in the buffers
        len(vorlen.find("t"))  # a query applies it
        # The result yields the prefix as it is when it is walked.
        assert len(q) == 6 and 9 in ids(q) and len(q[4:]) == 2


def test_walk_restarts_when_the_index_is_rewritten(root):
    """Objects tagged and untagged while a result is walked (each change applied
    by a query in between) never make the walk repeat or invent an object."""
    vorlen.open("p")
    objects = [P(i) for i in range(200)]
    vorlen.tags(*objects).add("w")
    vorlen.commit()
    seen = []
    for i, o in enumerate(vorlen.find("w")):
        seen.append(o.n)
        if i % 7 == 0:
            # Untag one object not yet reached and one already passed, tag a new one.
            later = [p for p in objects if p.n not in seen]
            if later:
                vorlen.tags(later[-1]).remove("w")
            vorlen.tags(objects[seen[0]]).remove("w")
            newcomer = P(1000 + i)
            objects.append(newcomer)
            vorlen.tags(newcomer).add("w")
            len(vorlen.find("w"))  # applies the buffered changes
    assert len(seen) == len(set(seen)), "an object came twice"
    assert all(n < 200 or n >= 1000 for n in seen)
    # A sliced walk keeps its position through a restart.
    q = vorlen.find("w")[2:6]
    it = iter(q)
    got = [next(it)]
    vorlen.tags(P(5000)).add("w")
    len(vorlen.find("w"))
    got += list(it)
    assert len(got) == 4 and len({o.n for o in got}) == 4


def test_no_holds_its_items(root):
    import sys

    class Marker:
        pass

    m1, m2 = Marker(), Marker()
    before = sys.getrefcount(m1), sys.getrefcount(m2)
    n = vorlen.no(m1, m2)
    assert (sys.getrefcount(m1), sys.getrefcount(m2)) == (before[0] + 1, before[1] + 1)
    empty = vorlen.no()
    assert type(empty).__name__ == "TagSet" and type(n) is type(empty)
    del n
    assert (sys.getrefcount(m1), sys.getrefcount(m2)) == before
    plain = getattr(vorlen.types, "TagSet")()
    assert type(plain) is type(empty)


def test_reader_walk_follows_a_writer_in_another_process(root):
    """A reader walking a result while it refreshes to what another process
    committed goes on below its last object: no object twice, one the writer
    untagged below the walk not at all, one it tagged below the walk seen."""
    vorlen.open("p")
    objects = [P(i) for i in range(0, 400, 2)]
    vorlen.tags(*objects).add("w")
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    it = iter(vorlen.find("w"))
    seen = [next(it).n for _ in range(60)]
    last = seen[-1]
    run_child(
        root,
        """
        vorlen._init(root, {"autocommit": False})
        vorlen.open("p")

        @vorlen.memo(id="test-find/P")
        class P:
            def __init__(self, n=0):
                self.n = n

        last = int(args[0])
        by_n = {o.n: o for o in vorlen.find("w")}
        vorlen.tags(by_n[last - 2]).remove("w")
        vorlen.tags(by_n[last - 4]).add("x")
        newcomer = P(1001)
        vorlen.tags(newcomer).add("w")
        vorlen.commit()
        """,
        last,
    )
    vorlen.refresh()
    seen += [o.n for o in it]
    assert len(seen) == len(set(seen)), "an object came twice"
    assert last - 2 not in seen and last - 4 in seen
    assert sorted(seen) == sorted(n for n in range(0, 400, 2) if n != last - 2) + ([1001] if 1001 in seen else [])
    assert ids(vorlen.find("w")) == {n for n in range(0, 400, 2) if n != last - 2} | {1001}


def test_a_reader_finds_the_object_put_where_a_deleted_one_was(root):
    """A reader holds an object; a writer deletes it and creates another at the
    same address: the reader's queries find the new one."""
    vorlen.open("p")
    holder = P(0)
    vorlen.tags(holder).add("holder")
    holder.item = P(1)
    vorlen.commit()
    address = vorlen.get_address(holder.item)
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    held = [o for o in vorlen.find(P) if o.n == 1]
    assert len(held) == 1
    writer = """
        vorlen._init(root, {"autocommit": False})
        vorlen.open("p")

        @vorlen.memo(id="test-find/P")
        class P:
            def __init__(self, n=0):
                self.n = n

        (holder,) = vorlen.find("holder")
        if args[0] == "delete":
            item = holder.item
            del holder.item
            vorlen.delete(item)
        else:
            holder.item = P(2)
            print(vorlen.get_address(holder.item))
        vorlen.commit()
        """
    run_child(root, writer, "delete")
    vorlen.refresh()
    assert ids(vorlen.find(P)) == {0}
    created = run_child(root, writer, "create")
    assert int(created.stdout) == address, "the new object must take the deleted one's place"
    for _ in range(2):
        vorlen.refresh()
        assert ids(vorlen.find(P)) == {0, 2}
        assert list(vorlen.find("holder"))[0].item.n == 2
        assert ids(vorlen.snapshot().find(P)) == {0, 2}
    del held
