"""State numbers, waits for a state (blocking and through an asyncio future) and
the questions about open prefixes."""

import asyncio
import threading

import pytest

import vorlen
from conftest import run_child, start_child


@vorlen.memo(id="test-wait/Note")
class Note:
    pass


def committed_prefix(name, count=1):
    """A prefix with `count` commits that changed something, closed again."""
    vorlen.open(name)
    for i in range(count):
        n = Note()
        n.i = i
        vorlen.commit(name)
    vorlen.close(name)


class TestStateNumbers:
    def test_read_write_and_read_only(self, root):
        committed_prefix("r", 2)
        vorlen.open("w")
        working = vorlen.get_state_num()
        assert vorlen.get_state_num(finalized=True) == working - 1
        Note().x = 1
        vorlen.commit()
        assert vorlen.get_state_num("w") == working + 1
        vorlen.open("r", "r")
        assert vorlen.get_state_num("r") == vorlen.get_state_num("r", finalized=True) >= 2
        assert vorlen.get_state_num(prefix="w", finalized=False) == working + 1

    def test_errors(self, root):
        with pytest.raises(RuntimeError) as raised:
            vorlen.get_state_num()
        assert str(raised.value) == "vorlen: no default prefix exists"
        with pytest.raises(RuntimeError) as raised:
            vorlen.get_state_num("x")
        assert str(raised.value) == "Prefix with name x not found"
        with pytest.raises(RuntimeError) as raised:
            vorlen._get_current_prefix()
        assert str(raised.value) == "vorlen: no default prefix exists"

    def test_without_workspace(self, bare):
        for call in (vorlen.get_state_num, vorlen._get_current_prefix, vorlen._get_mutable_prefixes,
                     vorlen._get_prefixes, lambda: vorlen.wait("p", 1), lambda: vorlen._get_prefix_of(1)):
            with pytest.raises(RuntimeError, match="vorlen not initialized"):
                call()


class TestPrefixQueries:
    def test_current_mutable_and_known_prefixes(self, root):
        committed_prefix("r")
        vorlen.open("a")
        a = vorlen._get_current_prefix()
        vorlen.open("b")
        b = vorlen._get_current_prefix()
        vorlen.open("r", "r")
        r = vorlen._get_current_prefix()
        assert [t[0] for t in (a, b, r)] == ["a", "b", "r"]
        assert all(isinstance(t[1], int) and t[1] > 0 for t in (a, b, r))
        assert len({a[1], b[1], r[1]}) == 3
        assert vorlen._get_mutable_prefixes() == [a, b]
        assert sorted(vorlen._get_prefixes()) == sorted([a, b, r])
        # The current prefix goes back to the one made current before.
        vorlen.close("r")
        assert vorlen._get_current_prefix() == b
        vorlen.close("b")
        assert vorlen._get_current_prefix() == a
        assert vorlen._get_current_prefix(1, 2) == a

    def test_prefix_of(self, root):
        @vorlen.memo(id="test-wait/Pinned", prefix="pinned")
        class Pinned:
            pass

        vorlen.open("a")
        note = Note()
        a = vorlen._get_current_prefix()
        assert vorlen._get_prefix_of(note) == a
        assert vorlen._get_prefix_of(Note) is None
        assert vorlen._get_prefix_of(int) is None
        assert vorlen._get_prefix_of(5) is None
        assert vorlen._get_prefix_of("text") is None
        # A declared prefix is opened when it is not yet.
        pinned = vorlen._get_prefix_of(Pinned)
        assert pinned[0] == "pinned"
        assert pinned in vorlen._get_mutable_prefixes()
        with pytest.raises(TypeError) as raised:
            vorlen._get_prefix_of()
        assert str(raised.value) == "Invalid argument type"

    def test_prefix_of_collections_queries_and_enum_values(self, root):
        vorlen.open("a")
        a = vorlen._get_current_prefix()
        note = Note()
        note.items, note.pairs, note.bag, note.pair = [1], {1: 2}, {3}, (4, 5)
        color = vorlen._make_enum("TestWaitColor", ["RED"])
        stand_in = vorlen._make_enum("TestWaitPinnedColor", ["RED"], prefix="elsewhere").RED
        vorlen.open("b")
        b = vorlen._get_current_prefix()
        # Values made while "b" is current still answer with the prefix that holds them.
        held_in_a = {
            "list": note.items, "dict": note.pairs, "set": note.bag, "tuple": note.pair,
            "query": vorlen.find(Note, prefix="a"), "query iterator": iter(vorlen.find(Note, prefix="a")),
        }
        held_in_b = {
            "new list": vorlen.list([1]), "bytearray": vorlen.bytearray(b"x"), "index": vorlen.index(),
            "enum value": color.RED,
        }
        for label, value in held_in_a.items():
            assert vorlen._get_prefix_of(value) == a, label
        for label, value in held_in_b.items():
            assert vorlen._get_prefix_of(value) == b, label
        # A stand-in answers with the prefix its enum names, opened for it.
        assert vorlen._get_prefix_of(stand_in)[0] == "elsewhere"


class TestWait:
    def test_argument_errors(self, root):
        committed_prefix("p")
        with pytest.raises(ValueError) as raised:
            vorlen.wait("p", 0)
        assert str(raised.value) == "state number have to be greater than 0"
        with pytest.raises(ValueError) as raised:
            vorlen.wait("p", 1, -1)
        assert str(raised.value) == "timeout have to be a positive integer"
        with pytest.raises(RuntimeError) as raised:
            vorlen.wait("missing", 1)
        assert str(raised.value) == "Prefix: missing not found"
        vorlen.open("w")
        with pytest.raises(RuntimeError) as raised:
            vorlen.wait("w", 1)
        assert str(raised.value) == "wait() not supported for read-write prefix"

    def test_reached_and_never_reached(self, root):
        committed_prefix("p", 2)
        # Opened read-only by the wait, and left open.
        assert vorlen.wait("p", 1) is True
        assert vorlen._get_mutable_prefixes() == []
        state = vorlen.get_state_num("p", finalized=True)
        assert vorlen.wait("p", state, 1000) is True
        assert vorlen.wait("p", state + 5, 10) is False
        assert vorlen.wait("p", 2**40, 10) is False

    def test_refused_inside_another_call(self, root):
        committed_prefix("p")
        seen = []

        @vorlen.memo(id="test-wait/Waiter")
        class Waiter:
            def __init__(self):
                try:
                    vorlen.wait("p", 1, 10)
                except RuntimeError as e:
                    seen.append(str(e))

        vorlen.open("w")
        Waiter()
        assert seen == ["wait() cannot block inside another vorlen call"]

    def test_a_child_waits_for_the_parents_commit(self, root):
        vorlen.open("p")
        Note().x = 0
        vorlen.commit()
        target = vorlen.get_state_num("p", finalized=True) + 1
        child = start_child(root, """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("p", "r")
            print("ready", flush=True)
            print(vorlen.wait("p", int(args[0]), 60000), vorlen.get_state_num("p") >= int(args[0]), flush=True)
            vorlen.close()
        """, target)
        try:
            assert child.stdout.readline().strip() == "ready"
            Note().x = 1
            vorlen.commit()
            out, err = child.communicate(timeout=120)
        finally:
            if child.poll() is None:
                child.kill()
        assert child.returncode == 0, err
        assert out.strip() == "True True"

    def test_async_wait(self, root):
        vorlen.open("p")
        Note().x = 0
        vorlen.commit()
        reached = vorlen.get_state_num("p", finalized=True)
        with pytest.raises(ValueError, match="state number have to be greater than 0"):
            vorlen._async_wait(None, "p", 0)
        with pytest.raises(RuntimeError) as raised:
            vorlen._async_wait(None, "missing", 1)
        assert str(raised.value) == "async_wait() requires prefix to be opened"

        async def scenario():
            loop = asyncio.get_running_loop()
            now = loop.create_future()
            later = loop.create_future()
            assert vorlen._async_wait(now, "p", reached) is None
            assert vorlen._async_wait(future=later, prefix="p", state=reached + 1) is None
            assert await asyncio.wait_for(now, 60) is None
            assert not later.done()
            Note().x = 1
            # A commit from another thread fires the callback off the loop's thread.
            worker = threading.Thread(target=vorlen.commit)
            worker.start()
            result = await asyncio.wait_for(later, 60)
            worker.join()
            return result

        assert asyncio.run(scenario()) is None

    def test_async_wait_fired_by_the_refresh_thread(self, tmp_path):
        vorlen.close()
        vorlen._init(str(tmp_path), {"autocommit": False})
        try:
            committed_prefix("p")
            vorlen.open("p", "r")
            target = vorlen.get_state_num("p") + 1

            async def scenario():
                future = asyncio.get_running_loop().create_future()
                vorlen._async_wait(future, "p", target)
                run_child(tmp_path, """
                    @vorlen.memo(id="test-wait/Note")
                    class Note:
                        pass
                    vorlen._init(root, {"autocommit": False})
                    vorlen.open("p")
                    Note().x = 2
                    vorlen.commit()
                    vorlen.close()
                """)
                return await asyncio.wait_for(future, 60)

            assert asyncio.run(scenario()) is None
            assert vorlen.get_state_num("p") >= target
        finally:
            vorlen.close()
