"""Atomic and locked sections from Python: approving and cancelling changes,
one section at a time across threads, no autocommit inside, and the mutation log
of locked sections."""

import gc
import threading

import pytest

import vorlen


@vorlen.memo(id="test-atomic/Point")
class Point:
    pass


@pytest.fixture
def point(root):
    vorlen.open("p")
    p = Point()
    p.x = 1
    vorlen.commit()
    return p


class TestAtomic:
    def test_close_keeps_and_cancel_drops(self, point):
        state = vorlen.get_state_num("p")
        ctx = vorlen.begin_atomic()
        assert type(ctx) is getattr(vorlen.types, "vorlen.AtomicContext")
        point.x = 5
        point.y = "new"
        assert point.x == 5
        ctx.cancel()
        assert point.x == 1
        assert not hasattr(point, "y")
        assert vorlen.get_state_num("p") == state

        ctx = vorlen.begin_atomic()
        point.x = 7
        assert ctx.close() is None
        assert point.x == 7
        # Approved changes wait for the next commit.
        assert vorlen.get_state_num("p", finalized=True) == state - 1
        vorlen.commit()
        assert vorlen.get_state_num("p", finalized=True) == state

    def test_completed_section(self, point):
        ctx = vorlen.begin_atomic()
        point.x = 2
        ctx.close()
        assert ctx.close() is None
        with pytest.raises(RuntimeError) as raised:
            ctx.cancel()
        assert str(raised.value) == "atomic 'cancel' failed: operation already completed"
        assert point.x == 2
        ctx = vorlen.begin_atomic()
        ctx.cancel()
        assert ctx.close() is None
        with pytest.raises(RuntimeError, match="already completed"):
            ctx.cancel()

    def test_objects_created_and_changed_inside(self, point):
        ctx = vorlen.begin_atomic()
        q = Point()
        q.x = 3
        point.other = q
        ctx.close()
        vorlen.commit()
        assert point.other.x == 3
        ctx = vorlen.begin_atomic()
        point.other.x = 4
        del point.other
        ctx.cancel()
        assert point.other.x == 3

    def test_arguments_refused(self, root):
        with pytest.raises(TypeError) as raised:
            vorlen.begin_atomic(1)
        assert str(raised.value) == "beginAtomic requires no arguments"
        with pytest.raises(TypeError) as raised:
            vorlen.begin_locked(1)
        assert str(raised.value) == "beginLocked allows no arguments"

    def test_without_workspace_the_locks_are_released(self, bare):
        for begin in (vorlen.begin_atomic, vorlen.begin_locked):
            for _ in range(2):
                with pytest.raises(RuntimeError) as raised:
                    begin()
                assert str(raised.value) == "vorlen not initialized"

    def test_a_second_section_on_the_same_thread_is_refused(self, point):
        ctx = vorlen.begin_atomic()
        with pytest.raises(RuntimeError) as raised:
            vorlen.begin_atomic()
        assert str(raised.value) == "An atomic section is already open on this thread"
        point.x = 9
        ctx.close()
        assert point.x == 9
        # Once closed, the thread opens the next one.
        vorlen.begin_atomic().close()

    def test_deallocating_an_open_section_cancels_it(self, point):
        ctx = vorlen.begin_atomic()
        point.x = 6
        del ctx
        gc.collect()
        assert point.x == 1
        # The mutex was released: another section opens at once.
        vorlen.begin_atomic().close()

    def test_closing_one_prefix_inside_a_section_is_refused(self, point):
        ctx = vorlen.begin_atomic()
        point.x = 8
        with pytest.raises(RuntimeError) as raised:
            vorlen.close("p")
        assert str(raised.value) == "Cannot close prefix p inside an open atomic section"
        ctx.cancel()
        text = str(point).split("uuid=")[1].rstrip(">")
        vorlen.close("p")
        vorlen.open("p", "r")
        assert vorlen.fetch(text).x == 1

    def test_section_inside_another_vorlen_call(self, point):
        seen = []

        @vorlen.memo(id="test-atomic/Opener")
        class Opener:
            def __init__(self):
                for begin in (vorlen.begin_atomic, vorlen.begin_locked):
                    try:
                        ctx = begin()
                    except RuntimeError as e:
                        seen.append(str(e))
                    else:
                        seen.append(type(ctx).__name__)
                        ctx.close()

        Opener()
        # Free locks are taken; the body runs on.
        assert seen == ["AtomicContext", "LockedContext"]

    @pytest.mark.parametrize("end", ["cancel", "close"])
    def test_objects_of_two_prefixes_at_one_address(self, root, end):
        # Fresh prefixes put their first objects at the same address.
        vorlen.open("p1")
        a = Point()
        a.x = 1
        vorlen.open("p2")
        b = Point()
        b.x = 1
        vorlen.commit("p1")
        vorlen.commit("p2")
        assert vorlen.get_address(a) == vorlen.get_address(b)
        ctx = vorlen.begin_atomic()
        a.x = 2
        b.x = 2
        b.y = "c"
        getattr(ctx, end)()
        want = (1, 1, False) if end == "cancel" else (2, 2, True)
        assert (a.x, b.x, hasattr(b, "y")) == want
        b.x = 3
        vorlen.commit("p2")
        assert b.x == 3

    def test_a_second_thread_waits_for_the_section(self, point):
        ctx = vorlen.begin_atomic()
        point.x = 2
        order = []
        entered = threading.Event()

        def other():
            entered.set()
            inner = vorlen.begin_atomic()
            order.append(("other", point.x))
            point.x = 3
            inner.close()

        thread = threading.Thread(target=other)
        thread.start()
        entered.wait()
        order.append(("main", point.x))
        ctx.close()
        thread.join()
        assert order == [("main", 2), ("other", 2)]
        assert point.x == 3

    def test_no_autocommit_inside(self, tmp_path):
        vorlen.close()
        vorlen._init(str(tmp_path), {"autocommit": True, "autocommit_interval": 1})
        try:
            vorlen.open("p")
            p = Point()
            p.x = 1
            vorlen.commit()
            ctx = vorlen.begin_atomic()
            state = vorlen.get_state_num("p", finalized=True)
            p.x = 2
            # Cycles would have run many times meanwhile; none can commit.
            threading.Event().wait(0.05)
            assert vorlen.get_state_num("p", finalized=True) == state
            ctx.close()
            vorlen.commit()
            assert vorlen.get_state_num("p", finalized=True) > state
        finally:
            vorlen.close()


@vorlen.memo(singleton=True, id="test-atomic/Owner")
class Owner:
    pass


class TestReferenceCounts:
    """Counts moved by tags and collections inside a section, which registers only
    the objects it changes itself, are kept or dropped with the section."""

    CHANGES = {
        # name: (change, how the model follows)
        "attr": (lambda o, a: setattr(o, "x", 1), lambda m: None),
        "new": (lambda o, a: o.objs.__setitem__(2, Point()), lambda m: None),
        "tag": (lambda o, a: vorlen.tags(a).add("u"), lambda m: m["tags"].add("u")),
        "untag": (lambda o, a: vorlen.tags(a).remove("t"), lambda m: m["tags"].discard("t")),
        "append": (lambda o, a: o.l.append(a), lambda m: m.__setitem__("listed", m["listed"] + 1)),
        "pop": (lambda o, a: o.l.pop() if len(o.l) else None,
                lambda m: m.__setitem__("listed", max(0, m["listed"] - 1))),
    }
    CASES = [(before, inside, end, after)
             for before in (None, "attr", "new")
             for inside in ("tag", "untag", "append", "pop")
             for end in ("close", "cancel")
             for after in (None, "append", "untag", "tag")]

    @pytest.mark.parametrize("before, inside, end, after", CASES)
    def test_counts_follow_the_section(self, root, before, inside, end, after):
        vorlen.open("p")
        owner = Owner()
        owner.objs = {1: Point()}
        owner.l = [owner.objs[1]]
        vorlen.tags(owner.objs[1]).add("t")
        vorlen.commit()
        model = {"tags": {"t"}, "listed": 1}

        def change(name, keep=True):
            if name:
                self.CHANGES[name][0](owner, owner.objs[1])
                if keep:
                    self.CHANGES[name][1](model)

        change(before)
        section = vorlen.begin_atomic()
        change(inside, end == "close")
        getattr(section, end)()
        change(after)
        vorlen.commit()
        want = 1 + len(model["tags"]) + model["listed"]
        assert vorlen.getrefcount(owner.objs[1]) == want
        assert len(owner.l) == model["listed"]
        assert len(list(vorlen.find(Point, "t"))) == ("t" in model["tags"])


class TestLocked:
    def test_mutation_log(self, root):
        vorlen.open("a")
        a = Point()
        vorlen.open("b")
        b = Point()
        vorlen.open("c")
        vorlen.open("d")
        d = Point()
        vorlen.commit()
        ctx = vorlen.begin_locked()
        assert type(ctx) is getattr(vorlen.types, "vorlen.LockedContext")
        a.x = 1
        b.x = 1
        d.x = 1
        vorlen.close("d")
        assert ctx.get_mutation_log() == []
        ctx.close()
        log = ctx.get_mutation_log()
        assert log == [("a", vorlen.get_state_num("a")), ("b", vorlen.get_state_num("b")), ("d", log[2][1])]
        assert all(isinstance(n, str) and isinstance(s, int) for n, s in log)
        with pytest.raises(RuntimeError):
            ctx.close()
        assert ctx.get_mutation_log() == log

    def test_nested_sections_on_one_thread(self, root):
        vorlen.open("a")
        a = Point()
        vorlen.commit()
        outer = vorlen.begin_locked()
        inner = vorlen.begin_locked()
        a.x = 2
        inner.close()
        b = vorlen.begin_locked()
        outer.close()
        b.close()
        assert inner.get_mutation_log() == [("a", vorlen.get_state_num("a"))]
        assert outer.get_mutation_log() == [("a", vorlen.get_state_num("a"))]
        assert b.get_mutation_log() == []

    def test_no_autocommit_inside(self, tmp_path):
        vorlen.close()
        vorlen._init(str(tmp_path), {"autocommit": True, "autocommit_interval": 1})
        try:
            vorlen.open("p")
            p = Point()
            vorlen.commit()
            ctx = vorlen.begin_locked()
            state = vorlen.get_state_num("p", finalized=True)
            p.x = 2
            threading.Event().wait(0.05)
            assert vorlen.get_state_num("p", finalized=True) == state
            ctx.close()
            assert ctx.get_mutation_log() == [("p", state + 1)]
            vorlen.commit()
            assert vorlen.get_state_num("p", finalized=True) > state
        finally:
            vorlen.close()

    def test_deallocating_an_open_section_ends_it(self, root):
        vorlen.open("p")
        p = Point()
        ctx = vorlen.begin_locked()
        p.x = 1
        del ctx
        gc.collect()
        # The workspace kept no section: a new one starts clean.
        ctx = vorlen.begin_locked()
        ctx.close()
        assert ctx.get_mutation_log() == []
