"""vorlen.hash: the stable hash of Python values, the same in every process."""

import datetime
import decimal
import struct

import pytest

import vorlen
from conftest import run_child

M64 = (1 << 64) - 1


def murmur64a(data, seed=0):
    """Reference MurmurHash64A, as a signed 64-bit int."""
    m, r = 0xC6A4A7935BD1E995, 47
    h = (seed ^ (len(data) * m)) & M64
    whole = len(data) // 8 * 8
    for (k,) in struct.iter_unpack("<Q", data[:whole]):
        k = (k * m) & M64
        k ^= k >> r
        k = (k * m) & M64
        h ^= k
        h = (h * m) & M64
    tail = data[whole:]
    if tail:
        for i in reversed(range(len(tail))):
            h ^= tail[i] << (8 * i)
        h = (h * m) & M64
    h ^= h >> r
    h = (h * m) & M64
    h ^= h >> r
    return h - (1 << 64) if h >= 1 << 63 else h


def top_level_function():
    pass


class Plain:
    pass


def signed(word):
    return word - (1 << 64) if word >= 1 << 63 else word


CASES = [
    ("abc", murmur64a(b"abc")),
    ("", murmur64a(b"")),
    ("a\x00b", murmur64a(b"a\x00b")),
    ("héllo", murmur64a("héllo".encode())),
    (b"\x00xyz", murmur64a(b"\x00xyz")),
    (0, 0),
    (2**64 - 1, -1),
    (-1, -1),
    (-(2**63), -(2**63)),
    (2**64, murmur64a((2**64).to_bytes(9, "little", signed=True))),
    ((), 0),
    ((7,), 7),
    ((1, 2), 1 ^ 2),
    (("abc", 5), murmur64a(b"abc") ^ 5),
    (datetime.date(2024, 2, 29), 29 | 2 << 5 | 2024 << 9),
    (decimal.Decimal("1.25"), 125 | 2 << 57),
    (None, hash(None)),
    (2.5, hash(2.5)),
    (True, 1),
]


@pytest.mark.parametrize("value, expected", CASES, ids=[repr(v) for v, _ in CASES])
def test_hash_table(root, value, expected):
    vorlen.open("p")
    assert vorlen.hash(value) == expected


def test_equal_values_hash_alike(root):
    vorlen.open("p")
    same = [
        (decimal.Decimal("1.0"), decimal.Decimal("1.00")),
        (decimal.Decimal("0"), decimal.Decimal("-0.00")),
        (
            datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
            datetime.datetime(2024, 1, 1, 11, tzinfo=datetime.timezone.utc),
        ),
        (
            datetime.time(12, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
            datetime.time(11, tzinfo=datetime.timezone.utc),
        ),
    ]
    for a, b in same:
        assert a == b
        assert vorlen.hash(a) == vorlen.hash(b), (a, b)
    assert vorlen.hash(top_level_function) == murmur64a(f"{__name__}.top_level_function".encode())
    assert vorlen.hash(Plain) == murmur64a(f"{__name__}.Plain".encode())


def test_hash_errors(root):
    vorlen.open("p")
    with pytest.raises(RuntimeError, match="Type unsupported by vorlen: object"):
        vorlen.hash(object())
    with pytest.raises(TypeError):
        vorlen.hash([1])
    with pytest.raises(TypeError, match="hash requires exactly 1 argument"):
        vorlen.hash()


def test_memo_values(root):
    vorlen.open("p")

    @vorlen.memo
    class Thing:
        def __init__(self):
            with pytest.raises(RuntimeError, match="Memo object is not initialized"):
                vorlen.hash(self)

    a, b = Thing(), Thing()
    assert vorlen.hash(a) == vorlen.get_address(a) == hash(a)
    assert vorlen.hash(a) != vorlen.hash(b)
    assert vorlen.hash(Thing) == vorlen.hash(Thing) != 0


def test_memo_type_in_read_only_prefix(root):
    vorlen.open("p")
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")

    @vorlen.memo
    class NeverStored:
        pass

    with pytest.raises(RuntimeError, match="Cannot modify read-only prefix: p"):
        vorlen.hash(NeverStored)


def test_same_in_a_child(root):
    vorlen.open("p")
    values = ["abc", "a\u00e9\u4e2d", -5, 2**70, (1, "x"), datetime.date(2020, 5, 17)]
    here = [vorlen.hash(v) for v in values]
    vorlen.commit()
    done = run_child(
        root,
        """
        import datetime
        vorlen._init(root, {"autocommit": False})
        vorlen.open("p", "r")
        values = ["abc", "a\\u00e9\\u4e2d", -5, 2**70, (1, "x"), datetime.date(2020, 5, 17)]
        print([vorlen.hash(v) for v in values])
        """,
    )
    assert done.stdout.strip() == repr(here)
