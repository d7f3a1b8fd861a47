"""Snapshots: read pictures of the store at fixed state numbers, taken with
`snapshot` or found through an object with `get_snapshot_of`."""

import pytest

import vorlen


def uuid_of(obj):
    text = str(obj)
    return text.split("uuid=")[1].rstrip(">")


@vorlen.memo(id="test-snapshot/Point")
class Point:
    pass


@vorlen.memo(id="test-snapshot/Settings", singleton=True)
class Settings:
    def __init__(self):
        self.level = 1


@pytest.fixture
def point(root):
    """An open prefix "main" holding one committed Point with x == 1."""
    vorlen.open("main")
    p = Point()
    p.x = 1
    vorlen.commit()
    return p


class TestStates:
    def test_a_snapshot_keeps_its_state_while_the_head_commits(self, point):
        ident = uuid_of(point)
        s = vorlen.snapshot()
        point.x = 2
        vorlen.commit()
        assert s.fetch(ident).x == 1
        assert vorlen.fetch(ident).x == 2
        assert s.fetch(ident) is not vorlen.fetch(ident)
        # A head snapshot taken after the commit reads the new state.
        assert vorlen.snapshot().fetch(ident).x == 2

    def test_state_numbers_select_older_states(self, point):
        ident = uuid_of(point)
        before = vorlen.snapshot().get_state_num()
        for value in (2, 3):
            point.x = value
            vorlen.commit()
        head = vorlen.snapshot()
        assert head.get_state_num() == before + 2
        cases = [
            (vorlen.snapshot(before), 1),
            (vorlen.snapshot(before + 1), 2),
            (vorlen.snapshot({"main": before + 1}), 2),
            (vorlen.snapshot(state_num=before, prefix_state_nums={"main": before}), 1),
            (vorlen.snapshot(None, before), 1),
        ]
        for snap, expected in cases:
            assert snap.fetch(ident).x == expected
            assert snap.get_state_num("main") == snap.get_state_num()

    def test_exists_and_fetch_through_a_snapshot(self, point):
        Settings()
        vorlen.commit()
        ident = uuid_of(point)
        s = vorlen.snapshot()
        assert s.exists(ident)
        assert s.exists(Settings)
        assert s.fetch(Settings).level == 1
        assert s.fetch(id=ident, type=Point).x == 1
        assert s.fetch(Point, ident).x == 1  # a type first and a str second are swapped
        with pytest.raises(TypeError, match="^Invalid argument type: type$"):
            s.fetch(ident, 5)
        with pytest.raises(TypeError, match="^Invalid arguments$"):
            s.fetch()

    def test_a_view_refuses_writes(self, point):
        ident = uuid_of(point)
        s = vorlen.snapshot()
        seen = s.fetch(ident)
        with pytest.raises((RuntimeError, AttributeError), match="Cannot modify read-only prefix: main"):
            seen.x = 5
        assert vorlen.fetch(ident).x == 1


class TestArguments:
    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: vorlen.snapshot(frozen=True, state_num=1), RuntimeError,
             "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)"),
            (lambda: vorlen.snapshot({"main": 1}, frozen=True), RuntimeError,
             "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)"),
            (lambda: vorlen.snapshot(1, 2), TypeError, "Duplicate state_num argument"),
            (lambda: vorlen.snapshot({"main": "x"}), TypeError, "Invalid argument type"),
            (lambda: vorlen.snapshot({1: 1}), TypeError, "Invalid argument type"),
            (lambda: vorlen.snapshot({"main": 1}, {"main": 2}), TypeError,
             "Conflicting state numbers requested for the same prefix: main"),
            (lambda: vorlen.snapshot(1, {"main": 2}), RuntimeError,
             "Conflicting state numbers requested for the default fixture: main"),
            (lambda: vorlen.snapshot(1, 2, 3, 4), TypeError, "Invalid arguments"),
            (lambda: vorlen.get_snapshot_of(5), TypeError, "Invalid argument type (must be a memo object)"),
            (lambda: vorlen.get_snapshot_of(), TypeError, "get_snapshot_of requires exactly 1 argument"),
        ],
    )
    def test_refusals(self, point, call, error, message):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message

    def test_same_number_twice_is_accepted(self, point):
        s = vorlen.snapshot({"main": 1}, {"main": 1})
        assert s.get_state_num() == 1

    def test_a_failed_frozen_request_and_the_shared_head_view(self, point):
        with pytest.raises(RuntimeError, match="^Frozen head snapshot not available$"):
            vorlen.snapshot(frozen=True)
        head = vorlen.snapshot()
        frozen = vorlen.snapshot(frozen=True)
        ident = uuid_of(point)
        assert frozen.fetch(ident) is head.fetch(ident)
        # The head view is shared: closing one Snapshot closes it for both.
        frozen.close()
        with pytest.raises(RuntimeError):
            head.fetch(ident)


class TestMembershipAndLifetime:
    def test_length_and_membership(self, point):
        vorlen.open("second")
        vorlen.commit()
        s = vorlen.snapshot()
        assert len(s) == 2
        assert "main" in s and "second" in s
        assert "other" not in s
        with pytest.raises(TypeError, match="^Prefix name must be a string$"):
            b"main" in s

    def test_exit_drops_the_pointer(self, point):
        with vorlen.snapshot() as s:
            assert len(s) == 1
        for operation in (len, lambda snap: snap.get_state_num(), lambda snap: "main" in snap):
            with pytest.raises(RuntimeError) as raised:
                operation(s)
            assert str(raised.value) == "Instance of type: vln::Snapshot is no longer accessible"

    def test_a_blank_instance_is_inaccessible(self, point):
        blank = vorlen.types.Snapshot()
        with pytest.raises(RuntimeError, match="is no longer accessible"):
            len(blank)

    def test_get_state_num_errors(self, point):
        s = vorlen.snapshot()
        with pytest.raises(RuntimeError, match="^Prefix with name other not found$"):
            s.get_state_num("other")
        with pytest.raises(RuntimeError, match="^Invalid argument type$"):
            s.get_state_num(5)

    def test_get_snapshot_of(self, point):
        ident = uuid_of(point)
        own = vorlen.get_snapshot_of(point)
        # The head's objects belong to the workspace itself.
        assert own.fetch(ident) is point
        state = vorlen.snapshot().get_state_num()
        point.x = 3
        vorlen.commit()
        view = vorlen.snapshot(state)
        old = view.fetch(ident)
        found = vorlen.get_snapshot_of(old)
        assert old.x == 1
        assert found.fetch(ident) is old
        assert found.get_state_num() == view.get_state_num()
        # The found Snapshot shares the view: closing the view closes it for both.
        view.close()
        with pytest.raises(RuntimeError):
            found.fetch(ident)

    def test_get_snapshot_of_an_object_whose_view_is_gone(self, point):
        ident = uuid_of(point)
        view = vorlen.snapshot(vorlen.snapshot().get_state_num())
        old = view.fetch(ident)
        del view
        with pytest.raises(RuntimeError):
            vorlen.get_snapshot_of(old)

    def test_closing_the_workspace_closes_its_views(self, point):
        ident = uuid_of(point)
        s = vorlen.snapshot(vorlen.snapshot().get_state_num())
        assert s.fetch(ident).x == 1
        vorlen.close()
        with pytest.raises(RuntimeError):
            s.fetch(ident)


class TestFind:
    def test_find_reads_the_snapshot_state_and_keeps_it_alive(self, point):
        import gc

        vorlen.tags(point).add("red")
        vorlen.commit()
        s = vorlen.snapshot(vorlen.snapshot().get_state_num())
        q = s.find("red")
        other = Point()
        other.x = 5
        vorlen.tags(other).add("red")
        vorlen.tags(point).remove("red")
        vorlen.commit()
        assert [p.x for p in vorlen.find("red")] == [5]
        del s
        gc.collect()
        # The result holds the snapshot: it still reads the old state.
        assert [p.x for p in q] == [1]
        assert len(q) == 1

    def test_find_arguments(self, point):
        s = vorlen.snapshot()
        with pytest.raises(TypeError) as raised:
            s.find("red", prefix=5)
        assert str(raised.value) == "find() argument 'prefix' must be str or bytes, not int"
        assert list(s.find(Point, prefix="main")) == [s.fetch(uuid_of(point))]
        assert list(s.find(Point, prefix=b"main")) == [s.fetch(uuid_of(point))]

    def test_closing_the_snapshot_ends_its_results(self, point):
        s = vorlen.snapshot(vorlen.snapshot().get_state_num())
        q = s.find(Point)
        assert len(q) == 1
        s.close()
        with pytest.raises(RuntimeError, match="no longer accessible"):
            list(q)
