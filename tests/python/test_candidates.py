"""Modification candidates: a query narrowed to the objects on pages that
commits in a range of states wrote (`_select_mod_candidates`)."""

import pytest

import vorlen


@vorlen.memo(id="test-candidates/Cell")
class Cell:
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
