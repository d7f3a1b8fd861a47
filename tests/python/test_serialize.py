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


@vorlen.memo(id="test-serialize/Holder")
class Holder:
    pass


def names(q):
    return sorted(t.n for t in q)


class TestStoredQueries:
    """A query result assigned to an attribute is stored as its form and
    rebuilt when the attribute is read: it runs against the prefix as it is
    when walked, also after a reopen and in another process."""

    @pytest.fixture(autouse=True)
    def need_readers(self, things):
        if not readers_available():
            pytest.skip("this build has no readers of the iterator forms")

    def queries(self, holder):
        ix = vorlen.index()
        for thing in vorlen.find("all"):
            ix.add(thing.n, thing)
        # The stored form names the index by address and holds no reference to it.
        holder.ix = ix
        return {
            "tag": vorlen.find("red"),
            "and_not": vorlen.find("all", vorlen.no("red")),
            "sliced": vorlen.find("all")[1:4],
            "empty": vorlen.find("nope"),
            "range": ix.select(1, 3),
            "sorted": ix.sort(vorlen.find("all"), desc=True),
        }

    def test_stored_queries_read_back_after_a_reopen_and_in_a_child(self, root, things):
        holder = Holder()
        vorlen.tags(holder).add("holder")
        queries = self.queries(holder)
        expected = {}
        for name, q in queries.items():
            setattr(holder, name, q)
            expected[name] = [t.n for t in q]
        holder.inside = [vorlen.find("red"), 5]
        # Read back at once, before any commit.
        assert {name: [t.n for t in getattr(holder, name)] for name in queries} == expected
        vorlen.commit()
        del holder, queries
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("main", open_mode="r")
        (holder,) = list(vorlen.find("holder"))
        assert {name: [t.n for t in getattr(holder, name)] for name in expected} == expected
        assert names(holder.inside[0]) == sorted(expected["tag"]) and holder.inside[1] == 5
        done = run_child(
            root,
            """
            @vorlen.memo(id="test-serialize/Thing")
            class Thing:
                pass
            @vorlen.memo(id="test-serialize/Holder")
            class Holder:
                pass
            vorlen._init(root, {"autocommit": False})
            vorlen.open("main", open_mode="r")
            (holder,) = list(vorlen.find("holder"))
            print([t.n for t in holder.sorted])
            vorlen.close()
            """,
        )
        assert done.stdout.strip() == str(expected["sorted"])

    def test_a_query_over_a_dropped_index_fails_cleanly(self, root, things):
        holder = Holder()
        vorlen.tags(holder).add("holder")
        ix = vorlen.index()
        for thing in things:
            ix.add(thing.n, thing)
        holder.q = ix.select(1, 3)
        vorlen.commit()
        del ix
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("main", open_mode="r")
        (holder,) = list(vorlen.find("holder"))
        with pytest.raises(RuntimeError, match="^Invalid index reference$"):
            holder.q

    def test_a_stored_query_runs_against_the_state_it_is_walked_in(self, things):
        holder = Holder()
        holder.q = vorlen.find("red")
        fresh = Thing()
        fresh.n = 99
        vorlen.tags(fresh).add("red")
        vorlen.commit()
        assert 99 in names(holder.q)

    def test_overwriting_and_refusals_keep_the_old_value(self, things):
        holder = Holder()
        holder.q = vorlen.find("red")
        vorlen.commit()
        # A result that has no byte form is refused (attribute assignment reports
        # its failures as AttributeError) and the old value stays.
        candidates = vorlen._select_mod_candidates(vorlen.find("all"), (1, None))
        with pytest.raises(AttributeError, match="^Not implemented$"):
            holder.q = candidates
        assert names(holder.q) == names(vorlen.find("red"))
        holder.q = vorlen.find("blue")
        vorlen.commit()
        assert names(holder.q) == names(vorlen.find("blue"))
        del holder.q
        vorlen.commit()
        assert not hasattr(holder, "q")

    def test_a_query_of_another_prefix_needs_that_prefix_open(self, root, things):
        vorlen.open("other")
        elsewhere = Holder()
        vorlen.tags(elsewhere).add("holder")
        # The form names the queried prefix ("main"), not the owner.
        elsewhere.q = vorlen.find("red", prefix="main")
        vorlen.commit()
        assert names(elsewhere.q) == names(vorlen.find("red", prefix="main"))
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("other", open_mode="r")
        (elsewhere,) = list(vorlen.find("holder"))
        with pytest.raises(RuntimeError, match=r"^Prefix: \d+ not found$"):
            elsewhere.q
        vorlen.open("main", open_mode="r")
        assert len(names(elsewhere.q)) == 3


class TestEnumValues:
    def test_enum_values_and_stand_ins_round_trip(self, root, things):
        color = vorlen._make_enum("SerialColor", ["RED", "GREEN"])
        value = color.GREEN
        data = vorlen.serialize(value)
        assert data[:2] == struct.pack("<H", 111)
        again = vorlen.deserialize(data)
        assert again == value and type(again) is type(value)
        vorlen.commit()
        with vorlen.snapshot() as snap:
            assert snap.deserialize(data) == value
        # Every cut of the form is refused.
        for cut in range(2, len(data)):
            with pytest.raises(RuntimeError):
                vorlen.deserialize(data[:cut])

    def test_a_stand_in_round_trips(self, root):
        vorlen.open("p")
        vorlen.commit()
        vorlen.close()
        vorlen._init(str(root), {"autocommit": False})
        vorlen.open("p", "r")
        color = vorlen._make_enum("SerialShade", ["DARK", "LIGHT"])
        stand_in = color.LIGHT
        assert type(stand_in) is getattr(vorlen.types, "vorlen.EnumValueRepr")
        data = vorlen.serialize(stand_in)
        assert data[:2] == struct.pack("<H", 114)
        again = vorlen.deserialize(data)
        assert again == stand_in and str(again) == str(stand_in)

    def test_a_value_read_in_a_child_process(self, root, things):
        color = vorlen._make_enum("SerialTone", ["LOW", "HIGH"])
        data = vorlen.serialize(color.HIGH)
        vorlen.commit()
        done = run_child(
            root,
            """
            color = vorlen._make_enum("SerialTone", ["LOW", "HIGH"])
            vorlen._init(root, {"autocommit": False})
            vorlen.open("main", open_mode="r")
            value = vorlen.deserialize(bytes.fromhex(args[0]))
            print(value == color.HIGH, str(value))
            vorlen.close()
            """,
            data.hex(),
        )
        assert done.stdout.split() == ["True", str(color.HIGH)]
