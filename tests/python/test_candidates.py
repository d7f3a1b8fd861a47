"""Modification candidates: a query narrowed to the objects on pages that
commits in a range of states wrote (`_select_mod_candidates`)."""

import pytest

import vorlen


@vorlen.memo(id="test-candidates/Cell")
class Cell:
    pass


@vorlen.memo(id="test-candidates/Board", singleton=True)
class Board:
    pass


def committed_state():
    return vorlen.snapshot().get_state_num()


@pytest.fixture
def cells(root):
    vorlen.open("main")
    made = []
    for n in range(1500):
        cell = Cell()
        cell.n = n
        made.append(cell)
    vorlen.tags(made[0], made[-1]).add("edge")
    vorlen.commit()
    return made


class TestCandidates:
    def test_a_changed_object_is_a_candidate_and_an_untouched_page_is_not(self, cells):
        first, last = cells[0], cells[-1]
        before = committed_state()
        last.n = -1
        vorlen.commit()
        found = list(vorlen._select_mod_candidates(vorlen.find(Cell), (before + 1, None)))
        assert last in found
        # Every object sharing a written page is a candidate, changed or not;
        # objects on pages the commit did not write are not.
        assert 1 < len(found) < len(cells) // 2
        # The whole range since the objects were made holds both.
        whole = set(vorlen._select_mod_candidates(vorlen.find(Cell), (1, None)))
        assert first in whole and last in whole
        # The same state as first and last looks at that state alone.
        now = committed_state()
        assert set(vorlen._select_mod_candidates(vorlen.find(Cell), (now, now))) == set(found)
        assert list(vorlen._select_mod_candidates(vorlen.find(Cell), (before, before))) != found

    def test_a_touched_object_is_a_candidate(self, cells):
        # Touching changes no byte, yet the commit must write the object's page.
        last = cells[-1]
        before = committed_state()
        vorlen.touch(last)
        vorlen.commit()
        found = set(vorlen._select_mod_candidates(vorlen.find(Cell), (before + 1, None)))
        assert last in found and len(found) < len(cells) // 2
        assert last.n == len(cells) - 1

    def test_a_change_held_by_the_key_value_index_alone_is_a_candidate(self, cells):
        # Enough members set after creation that the key-value index keeps its
        # address when one changes: the record's bytes stay as they were, yet
        # the commit must write the object's page.
        last = cells[-1]
        for k in range(40):
            setattr(last, f"a{k}", k)
        vorlen.commit()
        for value in (-7, -8):
            before = committed_state()
            last.a7 = value
            vorlen.commit()
            found = set(vorlen._select_mod_candidates(vorlen.find(Cell), (before + 1, None)))
            assert last in found and len(found) < len(cells) // 2
            assert last.a7 == value and last.a39 == 39

    # Steps before a change that the key-value index alone holds: none of them
    # changes a byte of the record, which must still be written by the commit.
    BEFORE = {
        "nothing": lambda cell: None,
        "a failed int": lambda cell: pytest.raises(OverflowError, setattr, cell, "n", 2**63),
        "a failed str": lambda cell: pytest.raises(UnicodeEncodeError, setattr, cell, "n", "\ud800"),
        "the same value again": lambda cell: setattr(cell, "n", cell.n),
    }

    @pytest.mark.parametrize("step", BEFORE)
    def test_a_key_value_change_after_an_unchanged_record_is_a_candidate(self, cells, step):
        last = cells[-1]
        for k in range(40):
            setattr(last, f"a{k}", k)
        vorlen.commit()
        before = committed_state()
        self.BEFORE[step](last)
        last.a7 = -7
        vorlen.commit()
        found = set(vorlen._select_mod_candidates(vorlen.find(Cell), (before + 1, None)))
        assert last in found and len(found) < len(cells) // 2
        assert last.a7 == -7 and last.n == len(cells) - 1

    def test_only_pages_the_commit_wrote_give_candidates(self, root):
        # The cells are referenced, so the commit writes no garbage-list record:
        # it writes the changed cell's page alone. (Unreferenced objects are
        # listed in the garbage list, whose record may share a page with the
        # first cells made: those are candidates when a commit changes it.)
        vorlen.open("main")
        cells = []
        for n in range(1500):
            cell = Cell()
            cell.n = n
            cells.append(cell)
        Board().cells = cells
        vorlen.tags(cells[0], cells[700], cells[-1]).add("edge")
        vorlen.commit()
        before = committed_state()
        cells[700].n = -1
        vorlen.commit()
        edge = [c.n for c in vorlen._select_mod_candidates(vorlen.find("edge"), (before + 1, None))]
        assert edge == [-1]
        found = {c.n for c in vorlen._select_mod_candidates(vorlen.find(Cell), (before + 1, None))}
        assert -1 in found and 0 not in found and 1499 not in found
        # One written page: its cells are consecutive.
        rest = sorted(found - {-1} | {700})
        assert rest == list(range(rest[0], rest[-1] + 1)) and len(found) < 200

    def test_a_range_without_commits_gives_nothing(self, cells):
        after = committed_state() + 1
        assert list(vorlen._select_mod_candidates(vorlen.find(Cell), (after, after + 5))) == []
        assert list(vorlen._select_mod_candidates(vorlen.find("nope"), (1, None))) == []

    @pytest.mark.parametrize(
        "scope, error, message",
        [
            ((5, 3), RuntimeError, "Invalid state range: 5 - 3"),
            ((1,), RuntimeError, "Invalid argument type"),
            (("a", 2), RuntimeError, "Invalid argument type"),
            ((1, "b"), RuntimeError, "Invalid argument type"),
            ([1, 2], RuntimeError, "Invalid argument type"),
            ((1, 2, 3), RuntimeError, "Invalid argument type"),
            ((2**32, None), OverflowError, None),
            ((1, 2**32), OverflowError, None),
            ((-1, None), OverflowError, None),
        ],
    )
    def test_refusals(self, cells, scope, error, message):
        with pytest.raises(error) as raised:
            vorlen._select_mod_candidates(vorlen.find(Cell), scope)
        if message is not None:
            assert str(raised.value) == message

    def test_the_query_must_be_a_query_result(self, cells):
        with pytest.raises(RuntimeError, match="^Invalid argument type$"):
            vorlen._select_mod_candidates([1], (1, None))
        with pytest.raises(TypeError):
            vorlen._select_mod_candidates(vorlen.find(Cell))

    def test_the_result_cannot_be_serialized(self, cells):
        result = vorlen._select_mod_candidates(vorlen.find("edge"), (1, None))
        with pytest.raises(RuntimeError, match="^Not implemented$"):
            vorlen.serialize(result)
