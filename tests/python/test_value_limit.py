"""The largest storable str or bytes value: a larger one is refused as the
caller's input, with the sizes in the message, wherever the value is stored,
and leaves what was there (and what was committed) as it was."""

import re

import pytest

import vorlen

MESSAGE = re.compile(r"value of (\d+) bytes exceeds the largest storable value \((\d+) bytes\)")


@vorlen.memo(id="tests/value_limit/Holder")
class Holder:
    pass


def make(kind, size):
    return "é" * (size // 2) + "x" * (size % 2) if kind is str else b"\x01" * size


def largest(kind, holder):
    """The limit that the refusal of a value far too large reports."""
    with pytest.raises(Exception) as refused:
        holder.probe = make(kind, 128 << 20)
    found = MESSAGE.search(str(refused.value))
    assert found, str(refused.value)
    assert int(found.group(1)) == 128 << 20
    return int(found.group(2))


# How a value reaches the store, and the exception type that call raises.
PLACES = [
    ("attribute", AttributeError, lambda holder, value: setattr(holder, "value", value)),
    ("list item", RuntimeError, lambda holder, value: holder.items.append(value)),
    ("dict value", RuntimeError, lambda holder, value: holder.table.__setitem__("key", value)),
    ("new list", RuntimeError, lambda holder, value: vorlen.list([value])),
]


@pytest.mark.parametrize("kind", [str, bytes])
def test_a_value_over_the_limit_is_refused_by_size_and_loses_nothing(root, kind):
    vorlen.open("limit")
    holder = Holder()
    holder.value = kind()
    holder.items = [kind()]
    holder.table = {"key": kind()}
    vorlen.commit()
    limit = largest(kind, holder)
    # The limit is the real one: a value of that size is stored and read back.
    at_limit = make(kind, limit)
    holder.value = at_limit
    assert len(holder.value.encode() if kind is str else holder.value) == limit
    assert holder.value == at_limit
    holder.value = kind()
    del at_limit
    over = make(kind, limit + 1)
    for place, error, store in PLACES:
        with pytest.raises(error) as refused:
            store(holder, over)
        text = str(refused.value)
        assert f"value of {limit + 1} bytes exceeds the largest storable value ({limit} bytes)" in text, place
        assert "SlabManager" not in text and "slab size" not in text, place
    assert holder.value == kind()
    assert list(holder.items) == [kind()]
    assert dict(holder.table.items()) == {"key": kind()}
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("limit", "r")
    (stored,) = vorlen.find(Holder)
    assert stored.value == kind()
    assert list(stored.items) == [kind()]
