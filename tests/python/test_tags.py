"""Tagging from Python: tags (the Tags manager with add, remove, + and -),
as_tag (the Tag type) and the kinds of values that can be tags, checked through
find."""

import gc
import time

import pytest

import vorlen


@vorlen.memo(id="test-tags/P")
class P:
    def __init__(self, n=0):
        self.n = n


@vorlen.memo(id="test-tags/Sub")
class Sub(P):
    pass


@vorlen.memo(id="test-tags/Bare", no_default_tags=True)
class Bare:
    def __init__(self, n=0):
        self.n = n


@vorlen.memo(id="test-tags/Tagged")
class Tagged:
    def __init__(self, n, *tags):
        self.n = n
        vorlen.tags(self).add(*tags)


@vorlen.memo(id="test-tags/Unused")
class Unused:
    pass


def ids(result):
    return {o.n for o in result}


@pytest.fixture
def p(root):
    vorlen.open("p")
    return root


def test_add_and_remove_forms(p):
    a, b = P(1), P(2)
    t = vorlen.tags(a, b)
    assert t.add("x", "y") is None
    assert (t + "z") is t and (t - "y") is t
    assert ids(vorlen.find("x")) == {1, 2}
    assert ids(vorlen.find("y")) == set()
    assert ids(vorlen.find("z")) == {1, 2}
    # An iterable adds each item; removal takes the same forms.
    vorlen.tags(a).add(["l1", "l2"], ("t1",))
    assert ids(vorlen.find("l1", "l2", "t1")) == {1}
    vorlen.tags(a).remove(["l1"], "t1")
    assert ids(vorlen.find("l2")) == {1} and ids(vorlen.find(["l1", "t1"])) == set()
    # Removing a tag an object does not carry, or one the prefix never saw, changes nothing.
    vorlen.tags(b).remove("l2", "never-seen")
    assert ids(vorlen.find("l2")) == {1}
    # Adding and removing before the index is next flushed leaves nothing.
    vorlen.tags(b).add("flip")
    vorlen.tags(b).remove("flip")
    assert ids(vorlen.find("flip")) == set()
    # Removing then adding again keeps the tag.
    vorlen.tags(a).remove("x")
    vorlen.tags(a).add("x")
    assert ids(vorlen.find("x")) == {1, 2}
    with pytest.raises(TypeError):
        "x" + t
    with pytest.raises(TypeError):
        5 - t


def test_managers_without_objects(p):
    empty = vorlen.tags()
    empty.add("x")
    empty.remove("x")
    assert (empty + "x") is empty
    blank = getattr(vorlen.types, "vorlen.Tags")()
    for call in [lambda: blank.add("x"), lambda: blank.remove("x"), lambda: blank + "x", lambda: blank - "x"]:
        with pytest.raises(RuntimeError, match="ObjectTagManager: cannot add tags to read-only object"):
            call()
    a = P(1)
    with pytest.raises(RuntimeError, match="All arguments must be vorlen memo objects"):
        vorlen.tags(a, 5)
    with pytest.raises(RuntimeError, match="All arguments must be vorlen memo objects"):
        vorlen.tags("a")


def test_kinds_of_tags(p):
    a, b, c = P(1), P(2), P(3)
    field = P.__fields__.n
    vorlen.tags(a).add(field)
    vorlen.tags(c).add(a)
    vorlen.tags(b).add(vorlen.as_tag(c))
    assert ids(vorlen.find(vorlen.as_tag(a))) == {3}
    assert ids(vorlen.find(vorlen.as_tag(c))) == {2}
    # An object with no record cannot name a tag.
    errors = [
        (lambda: vorlen.tags(a).add(5), "Unable to interpret object of type: int as a tag"),
        (lambda: vorlen.tags(a).add([5]), "Unable to interpret object of type: int as a tag"),
        (lambda: vorlen.tags(a).add(getattr(vorlen.types, "vorlen.Tag")()), "Invalid Tag \\(not made by as_tag\\)"),
        (lambda: vorlen.tags(a).remove(getattr(vorlen.types, "vorlen.Tag")()), "Invalid Tag \\(not made by as_tag\\)"),
    ]
    for call, text in errors:
        with pytest.raises(RuntimeError, match=text):
            call()
    # An object given to add is taken back by remove.
    vorlen.tags(c).remove(a)
    vorlen.tags(a).remove(b)
    assert ids(vorlen.find(vorlen.as_tag(a))) == set()


def test_enum_values_as_tags(p):
    color = vorlen._make_enum("TagColor", ["RED", "GREEN", "BLUE"])
    a, b = P(1), P(2)
    vorlen.tags(a).add(color.RED)
    vorlen.tags(b).add(color.GREEN, "x")
    assert ids(vorlen.find(color.RED)) == {1}
    assert ids(vorlen.find(color.GREEN, "x")) == {2}
    assert ids(vorlen.find([color.RED, color.GREEN])) == {1, 2}
    assert len(vorlen.find(color.BLUE)) == 0
    vorlen.commit()
    # Another prefix's value of the same enum stands for this prefix's value.
    vorlen.open("q")
    in_q = color.RED
    c = P(3)
    vorlen.tags(c).add(in_q)
    assert ids(vorlen.find(in_q)) == {3}
    assert ids(vorlen.find(color.RED, prefix="p")) == {1}
    vorlen.tags(a).remove(in_q)
    assert len(vorlen.find(color.RED, prefix="p")) == 0
    # An enum the prefix never stored matches nothing and creates nothing.
    other = vorlen._make_enum("TagSize", ["S"])
    assert len(vorlen.find(other.S, prefix="p")) == 0
    # A blank value is no tag.
    blank = getattr(vorlen.types, "vorlen.EnumValue")()
    with pytest.raises(RuntimeError):
        vorlen.tags(a).add(blank)


def test_field_pairs(p):
    a, b = P(1), P(2)
    field = P.__fields__.n
    vorlen.tags(a).add([field, "v"], (field, b))
    assert ids(vorlen.find((field, "v"))) == {1}
    assert ids(vorlen.find([field, b])) == {1}
    # Not pairs: a class as second item, three items; their items are tags each.
    vorlen.tags(b).add((field, "a", "b"))
    assert ids(vorlen.find("a", "b")) == {2}
    assert ids(vorlen.find((field, "a"))) == set()


@pytest.mark.parametrize("commit", [False, True])
def test_every_tag_that_can_be_added_can_be_removed(p, commit):
    a, b, kept = P(1), P(2), P(3)
    field = P.__fields__.n
    cases = [
        ((field, "v"), lambda: vorlen.find((field, "v"))),
        ((field, b), lambda: vorlen.find((field, b))),
        ("plain", lambda: vorlen.find("plain")),
    ]
    for tag, _ in cases:
        vorlen.tags(a, kept).add(tag)
    # The items of a pair are not tags of the object.
    vorlen.tags(a).add("v")
    if commit:
        vorlen.commit()
    for tag, found in cases:
        assert ids(found()) == {1, 3}, tag
        vorlen.tags(a).remove(tag)
        if commit:
            vorlen.commit()
        assert ids(found()) == {3}, tag
    # Removing the pair leaves the tag "v" that was added on its own.
    assert ids(vorlen.find("v")) == {1}
    # A pair whose value the prefix never saw is carried by nothing.
    vorlen.tags(a).remove((field, "never-seen"))
    assert ids(vorlen.find("never-seen")) == set()
    # The tags no longer hold the object: it can be deleted.
    vorlen.tags(a).remove("v")
    vorlen.commit()
    vorlen.delete(a)


def test_type_tags(p):
    a, s = P(1), Sub(2)
    assert ids(vorlen.find(P)) == {1, 2}
    assert ids(vorlen.find(Sub)) == {2}
    assert ids(vorlen.find(vorlen.as_tag(P))) == {1, 2}
    # An instance of a class declared without default tags has none until its first tag.
    bare = Bare(3)
    assert ids(vorlen.find(Bare)) == set()
    vorlen.tags(bare).add("first")
    assert ids(vorlen.find(Bare)) == {3}
    # A type tag on another object.
    vorlen.tags(a).add(vorlen.as_tag(Bare))
    assert ids(vorlen.find(vorlen.as_tag(Bare))) == {1, 3}
    # A type Tag of a class the prefix lacks matches nothing and creates nothing.
    assert ids(vorlen.find(vorlen.as_tag(Unused))) == set()
    vorlen.tags(a).remove(vorlen.as_tag(Unused))


def test_tags_added_in_init_land_on_the_object(p):
    t = Tagged(1, "born", "early")
    assert ids(vorlen.find("born", "early")) == {1}
    vorlen.commit()
    assert ids(vorlen.find("born")) == {1}
    del t


@vorlen.memo(id="test-tags/Early")
class Early:
    def __init__(self, n, flush_inside):
        self.n = n
        vorlen.tags(self).add("early%d" % n)
        if flush_inside:
            # A query flushes the tag index while this object has no record yet.
            len(vorlen.find("elsewhere"))


@vorlen.memo(id="test-tags/Maker")
class Maker:
    """Makes, tags and lets go of a P in its own __init__, then queries."""

    def __init__(self, n):
        self.n = n
        made = P(n)
        vorlen.tags(made).add("made%d" % n)
        del made
        len(vorlen.find("elsewhere"))


def _early_flushed():
    Early(1, False)
    Early(2, True)
    return {"early1": {1}, "early2": {2}}


def _tagged_then_dropped(gc_before=False, flush_before=False, gc_after=False, flush_after=False):
    def scenario():
        c = P(7)
        vorlen.tags(c).add("loose")
        if gc_before:
            gc.collect()
        if flush_before:
            len(vorlen.find("elsewhere"))
        del c
        if gc_after:
            gc.collect()
        if flush_after:
            len(vorlen.find("elsewhere"))
        return {"loose": {7}}

    return scenario


def _several_dropped():
    for n in range(5):
        vorlen.tags(P(10 + n)).add("several")
    return {"several": set(range(10, 15))}


def _made_in_another_init():
    Maker(20)
    return {"made20": {20}}


def _early_in_atomic():
    ctx = vorlen.begin_atomic()
    Early(3, True)
    ctx.close()
    return {"early3": {3}}


@pytest.mark.parametrize(
    "scenario",
    [
        _early_flushed,
        _tagged_then_dropped(),
        _tagged_then_dropped(gc_before=True),
        _tagged_then_dropped(gc_after=True),
        _tagged_then_dropped(flush_after=True),
        _tagged_then_dropped(gc_after=True, flush_after=True),
        _several_dropped,
        _made_in_another_init,
        _early_in_atomic,
    ],
    ids=[
        "init-then-flush-inside-init",
        "dropped",
        "gc-then-dropped",
        "dropped-then-gc",
        "dropped-then-flush",
        "dropped-gc-flush",
        "several-dropped",
        "made-in-another-init",
        "init-in-atomic",
    ],
)
@pytest.mark.parametrize("commit", [False, True], ids=["flushed", "committed"])
def test_an_acknowledged_tag_holds_its_object(p, scenario, commit):
    """Tags given to a new object stay, whatever flushes before its record is
    made and whether or not Python still holds the object: a tag holds it."""
    expected = scenario()
    gc.collect()
    if commit:
        vorlen.commit()
    for tag, numbers in expected.items():
        assert ids(vorlen.find(tag)) == numbers, tag
    gc.collect()
    vorlen.commit()
    for tag, numbers in expected.items():
        assert ids(vorlen.find(tag)) == numbers, tag


@vorlen.memo(id="test-tags/Scripted")
class Scripted:
    """Runs tag steps on itself in __init__, before it has its record."""

    def __init__(self, n, steps):
        self.n = n
        run_tag_steps(self, steps)


def run_tag_steps(obj, steps):
    for step in steps.split():
        if step == "flush":
            len(vorlen.find("elsewhere"))
        elif step.startswith("+"):
            vorlen.tags(obj).add(step[1:])
        else:
            vorlen.tags(obj).remove(step[1:])


@pytest.mark.parametrize(
    "in_init, after, tagged",
    [
        ("-x", "+x", True),
        ("-x flush", "+x", True),
        ("+x", "-x", False),
        ("+x flush", "-x", False),
        ("+x", "-x +x", True),
        ("-x +x -x", "+x", True),
    ],
)
def test_the_last_change_wins_across_the_record(p, in_init, after, tagged):
    """Tag changes given before an object has its record and after it are one
    sequence: the last change of a tag wins."""
    anchor = P(1)
    vorlen.tags(anchor).add("x")  # the string exists, so a removal is recorded
    obj = Scripted(2, in_init)
    run_tag_steps(obj, after)
    assert ids(vorlen.find("x")) == ({1, 2} if tagged else {1})
    vorlen.commit()
    assert ids(vorlen.find("x")) == ({1, 2} if tagged else {1})


def test_foreign_objects_and_tags(p):
    a = P(1)
    vorlen.open("q")
    d, e = P(4), P(5)
    # A memo object of another prefix is a long tag; in an iterable it is refused.
    vorlen.tags(d).add(a)
    with pytest.raises(RuntimeError, match="Unable to add foreign tag"):
        vorlen.tags(e).add([a])
    with pytest.raises(RuntimeError, match="Unable to add foreign tag"):
        vorlen.tags(e).add([P.__fields__.n, a])
    vorlen.tags(e).add(vorlen.as_tag(a))
    assert ids(vorlen.find(vorlen.as_tag(a), prefix="q")) == {4, 5}
    # Removal takes the same long tags back.
    vorlen.tags(e).remove(vorlen.as_tag(a))
    assert ids(vorlen.find(vorlen.as_tag(a), prefix="q")) == {4}
    vorlen.tags(d).remove(a)
    assert ids(vorlen.find(vorlen.as_tag(a), prefix="q")) == set()


def test_a_kept_manager_marks_its_prefix_at_every_change(tmp_path):
    # Autocommit commits a prefix only when it was marked as changed.
    vorlen.close()
    vorlen._init(str(tmp_path), {"autocommit": True, "autocommit_interval": 1})
    try:
        vorlen.open("p")
        kept = P(1)
        manager = vorlen.tags(kept)
        for tag in ("one", "two", "three"):
            before = vorlen.get_state_num(finalized=True)
            manager.add(tag)
            deadline = time.monotonic() + 10
            while vorlen.get_state_num(finalized=True) == before and time.monotonic() < deadline:
                time.sleep(0.005)
            assert vorlen.get_state_num(finalized=True) > before, tag
            assert ids(vorlen.find(tag)) == {1}
    finally:
        vorlen.close()


def test_two_prefixes_in_one_manager(p):
    a = P(1)
    vorlen.commit()
    vorlen.open("q")
    d = P(4)
    vorlen.commit()
    vorlen.tags(a, d).add("both")
    assert ids(vorlen.find("both", prefix="p")) == {1}
    assert ids(vorlen.find("both", prefix="q")) == {4}
    vorlen.commit("p")
    vorlen.commit("q")


def test_read_only_objects_are_refused_before_anything_is_buffered(p, root):
    a = P(1)
    vorlen.tags(a).add("kept")
    vorlen.commit()
    vorlen.open("q")
    d = P(4)
    vorlen.commit()
    vorlen.close("q")
    vorlen.open("q", "r")
    (d_ro,) = list(vorlen.find(P, prefix="q"))
    with pytest.raises(RuntimeError, match="ObjectTagManager: cannot add tags to read-only object"):
        vorlen.tags(a, d_ro).add("never")
    with pytest.raises(RuntimeError, match="ObjectTagManager: cannot add tags to read-only object"):
        vorlen.tags(a, d_ro).remove("kept")
    assert ids(vorlen.find("never", prefix="p")) == set()
    assert ids(vorlen.find("kept", prefix="p")) == {1}


class TestAsTag:
    def test_errors(self, p):
        cases = [((), "as_tag: Expected 1 argument"), ((1, 2), "as_tag: Expected 1 argument"),
                 ((5,), "as_tag: Expected a memo object"), ((int,), "as_tag: Expected a memo object"),
                 (("x",), "as_tag: Expected a memo object")]
        for args, text in cases:
            with pytest.raises(TypeError, match=text):
                vorlen.as_tag(*args)

    def test_equality_and_hash(self, p):
        a, b = P(1), P(2)
        ta1, ta2, tb = vorlen.as_tag(a), vorlen.as_tag(a), vorlen.as_tag(b)
        assert ta1 == ta2 and hash(ta1) == hash(ta2) and not (ta1 != ta2)
        assert ta1 != tb
        assert ta1 != "x" and ta1 != 5
        tp1, tp2, ts = vorlen.as_tag(P), vorlen.as_tag(P), vorlen.as_tag(Sub)
        assert tp1 == tp2 and hash(tp1) == hash(tp2)
        assert tp1 != ts and tp1 != ta1
        # Resolving a type tag (by using it) keeps its hash.
        h = hash(tp1)
        vorlen.tags(a).add(tp1)
        assert hash(tp1) == h and tp1 == tp2
        blank = getattr(vorlen.types, "vorlen.Tag")()
        assert hash(blank) != -1
        assert len({ta1, ta2, tb, tp1, tp2}) == 3
        with pytest.raises(TypeError):
            ta1 < ta2


@vorlen.memo(id="test-tags/Loose")
class Loose:
    def __init__(self, n=0):
        self.n = n


@vorlen.memo(id="test-tags/LooseUncached", no_cache=True)
class LooseUncached:
    def __init__(self, n=0):
        self.n = n


def test_type_tags_of_unreferenced_new_objects(p):
    """A new object that nothing but the store's own caches holds gets no type
    tags; one held by a variable keeps them, cached or not."""
    held = Loose(1)
    Loose(2)
    held_uncached = LooseUncached(3)
    LooseUncached(4)
    vorlen.commit()
    assert ids(vorlen.find(Loose)) == {1}
    assert ids(vorlen.find(LooseUncached)) == {3}
    del held, held_uncached


@vorlen.memo(id="test-tags/Failing")
class Failing:
    def __init__(self, n):
        self.n = n
        vorlen.tags(self).add("doomed")
        raise ValueError("no")


@vorlen.memo(id="test-tags/EarlyTag")
class EarlyTag:
    def __init__(self):
        vorlen.as_tag(self)


def test_objects_without_a_record(p):
    with pytest.raises(ValueError):
        Failing(1)
    assert ids(vorlen.find("doomed")) == set()
    vorlen.commit()
    text = "Object instance does not exist yet \\(did you forget to use vln.materialized\\(self\\) in constructor \\?\\)"
    with pytest.raises(RuntimeError, match=text):
        EarlyTag()


def test_values_that_are_not_field_pairs(p):
    a = P(1)
    field = P.__fields__.n
    # (FieldDef, memo type) is no pair: its items are tags each, and a type is none.
    with pytest.raises(RuntimeError, match="Unable to interpret object of type: .* as a tag"):
        vorlen.tags(a).add((field, P))
    vorlen.tags(a).add("x")
    with pytest.raises(RuntimeError, match="Unable to interpret object of type: .* as a query"):
        vorlen.find("x", (field, P))


def test_manager_outliving_its_prefix(p):
    a = P(1)
    t = vorlen.tags(a)
    tag = vorlen.as_tag(a)
    vorlen.close("p")
    with pytest.raises(RuntimeError, match="no longer accessible"):
        t.add("x")
    with pytest.raises(RuntimeError, match="no longer accessible"):
        t.remove("x")
    assert tag == tag
