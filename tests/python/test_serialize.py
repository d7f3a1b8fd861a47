"""Query results as bytes: `serialize`, `deserialize` and the snapshot's
`deserialize`; the bytes are untrusted input."""

import random
import struct

import pytest

import vorlen
from conftest import run_child


@vorlen.memo(id="test-serialize/Thing")
class Thing:
    pass


@pytest.fixture
def things(root):
    vorlen.open("main")
    made = []
    for n in range(6):
        thing = Thing()
        thing.n = n
        vorlen.tags(thing).add("red" if n % 2 else "blue", "all")
        made.append(thing)
    vorlen.commit()
    return made


def readers_available():
    """Whether this build can read the iterator forms back."""
    try:
        vorlen.deserialize(vorlen.serialize(vorlen.find("all")))
    except RuntimeError as error:
        if str(error) == "Not implemented":
            return False
        raise
    return True


def uuid_of_main(things):
    return struct.unpack_from("<Q", vorlen.serialize(vorlen.find("all")), 2)[0]


class TestForm:
    def test_an_empty_result_is_eleven_bytes(self, things):
        data = vorlen.serialize(vorlen.find("nope"))
        assert len(data) == 11
        assert data[:2] == struct.pack("<H", 13)
        assert data[2:10] == struct.pack("<Q", uuid_of_main(things))
        assert data[10] == 1
        assert list(vorlen.deserialize(data)) == []

    def test_unsliced_and_sliced_endings(self, things):
        q = vorlen.find("all")
        plain = vorlen.serialize(q)
        assert plain[10] == 0 and plain[11] == 1  # not empty, a query tree
        assert plain[-1] == 0
        sliced = vorlen.serialize(q[1:4])
        assert len(sliced) == len(plain) + 20
        assert sliced[:-21] == plain[:-1]
        assert sliced[-21] == 1
        assert struct.unpack("<QQi", sliced[-20:]) == (1, 4, 1)

    def test_each_kind_is_written_once(self, things):
        ix = vorlen.index()
        for thing in things:
            ix.add(thing.n, thing)
        assert vorlen.serialize(ix.select(1, 3))[11] == 3
        assert vorlen.serialize(ix.sort(vorlen.find("all")))[11] == 2
        # A sliced factory result holds the query tree begun from the factory.
        assert vorlen.serialize(ix.select(1, 3)[0:2])[11] == 1

    @pytest.mark.parametrize(
        "data, message",
        [
            (b"", "Not enough bytes to read"),
            (b"\x0d", "Not enough bytes to read"),
            (b"\x0d\x00", "Not enough bytes to read"),
            (b"\x0d\x00" + b"\x00" * 7, "Not enough bytes to read"),
            (b"\x07\x00", "Unsupported serialized type id: 7"),
            (b"\xff\xff" + b"\x00" * 12, "Unsupported serialized type id: 65535"),
        ],
    )
    def test_reading_refusals(self, things, data, message):
        with pytest.raises(RuntimeError) as raised:
            vorlen.deserialize(data)
        assert str(raised.value) == message

    def test_kind_and_prefix_refusals(self, things):
        uuid = struct.pack("<Q", uuid_of_main(things))
        cases = [
            (b"\x0d\x00" + uuid + b"\x00\x04", "Invalid object iterable"),
            (b"\x0d\x00" + uuid + b"\x00\x00", "Invalid object iterable"),
            (b"\x0d\x00" + uuid + b"\x00", "Not enough bytes to read"),
            (b"\x0d\x00" + struct.pack("<Q", 12345) + b"\x01", "Prefix: 12345 not found"),
            (b"\x0d\x00" + struct.pack("<Q", 0) + b"\x01", "Prefix: 0 not found"),
        ]
        for data, message in cases:
            with pytest.raises(RuntimeError) as raised:
                vorlen.deserialize(data)
            assert str(raised.value) == message, data

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda: vorlen.serialize(42), RuntimeError, "Unsupported or non-serializable type: 1"),
            (lambda: vorlen.serialize("x"), RuntimeError, "Unsupported or non-serializable type: 3"),
            (lambda: vorlen.serialize(), TypeError, "serialize requires exactly 1 argument"),
            (lambda: vorlen.deserialize("x"), TypeError, "Invalid argument type (expected bytes)"),
            (lambda: vorlen.deserialize(b"", b""), TypeError, "deserialize requires exactly 1 argument"),
            (lambda: vorlen.snapshot().deserialize(), TypeError, "deserialize requires exactly 1 argument"),
            (lambda: vorlen.snapshot().deserialize(b"\x07\x00"), RuntimeError, "Unsupported serialized type id: 7"),
        ],
    )
    def test_argument_refusals(self, things, call, error, message):
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message

    def test_a_closed_prefix_cannot_be_written(self, things):
        q = vorlen.find("all")
        vorlen.close("main")
        with pytest.raises(RuntimeError, match="no longer accessible"):
            vorlen.serialize(q)

    def test_a_child_reads_only_prefixes_it_has_open(self, root, things):
        data = vorlen.serialize(vorlen.find("nope"))
        uuid = uuid_of_main(things)
        done = run_child(
            root,
            """
            vorlen._init(root, {"autocommit": False})
            vorlen.open("other")
            try:
                vorlen.deserialize(bytes.fromhex(args[0]))
            except RuntimeError as error:
                print(error)
            vorlen.open("main", open_mode="r")
            print(len(list(vorlen.deserialize(bytes.fromhex(args[0])))))
            vorlen.close()
            """,
            data.hex(),
        )
        assert done.stdout.split("\n")[:2] == [f"Prefix: {uuid} not found", "0"]


class TestRoundTrip:
    @pytest.fixture(autouse=True)
    def need_readers(self, things):
        if not readers_available():
            pytest.skip("this build has no readers of the iterator forms")

    def test_round_trips(self, things):
        ix = vorlen.index()
        for thing in things:
            ix.add(thing.n, thing)
        queries = [
            vorlen.find("all"),
            vorlen.find("red"),
            vorlen.find(["red", "blue"]),
            vorlen.find("all", vorlen.no("red")),
            vorlen.find("all")[1:3],
            ix.select(2, 4),
            ix.sort(vorlen.find("all"), desc=True),
        ]
        for q in queries:
            again = vorlen.deserialize(vorlen.serialize(q))
            assert [t.n for t in again] == [t.n for t in q]
            # Extra bytes after the form are ignored.
            assert set(vorlen.deserialize(vorlen.serialize(q) + b"junk")) == set(q)

    def test_fuzzed_bytes_never_crash(self, things):
        ix = vorlen.index()
        for thing in things:
            ix.add(thing.n, thing)
        rng = random.Random(121)
        forms = [
            vorlen.serialize(q)
            for q in (vorlen.find("all", "red"), vorlen.find(["red", "blue"]), vorlen.find("all", vorlen.no("red")),
                      vorlen.find("all")[1:4], ix.select(1, 3), ix.sort(vorlen.find("all")))
        ]
        for data in forms:
            for cut in range(len(data)):
                with pytest.raises((RuntimeError, IndexError)):
                    list(vorlen.deserialize(data[:cut]))
            for _ in range(200):
                flipped = bytearray(data)
                at = rng.randrange(len(flipped))
                flipped[at] ^= 1 << rng.randrange(8)
                try:
                    list(vorlen.deserialize(bytes(flipped)))
                except (RuntimeError, IndexError):
                    pass

    def test_in_a_child_process(self, root, things):
        data = vorlen.serialize(vorlen.find("red"))
        expected = sorted(t.n for t in vorlen.find("red"))
        done = run_child(
            root,
            """
            @vorlen.memo(id="test-serialize/Thing")
            class Thing:
                pass
            vorlen._init(root, {"autocommit": False})
            vorlen.open("main", open_mode="r")
            print(sorted(t.n for t in vorlen.deserialize(bytes.fromhex(args[0]))))
            vorlen.close()
            """,
            data.hex(),
        )
        assert done.stdout.strip() == str(expected)
