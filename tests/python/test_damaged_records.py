"""Damaged records read through the module: a prefix built here (objects with every
member kind, collections, tags, an ordered index, an enum) is committed, one field of
one of its records is damaged in the data file, and a child process opens it
read-only and reads everything. Whatever the field says, the child ends without a
signal or a hang; each read gives the committed value, a clean error, or (for a read
of the damaged record itself) a value that the damaged field explains.

Records are found in the file by the bytes they hold: the prefix is written in one
commit, so each page is stored once, as a diff against a zero page (runs of the bytes
that are not zero, each after its packed length and the count of zeros skipped).
Fields that hold a byte other than zero lie in those runs and are damaged there: the
length of a str record, the low byte of a bytes record's length, a tuple's count and
the class byte of its first item. (An object record's counts lie among runs that do
not give them away; the object record is fuzzed in the C++ tests.)
VORLEN_FUZZ_CASES sets the number of seeded cases, VORLEN_FUZZ_SEED their seed.
"""

import ast
import concurrent.futures
import os
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import vorlen

# Integer members whose stored values find the object record in the file.
MARKS = (0x5A17C0DE3B2C1D11, 0x5A17C0DE3B2C1D12, 0x5A17C0DE3B2C1D13)
TUPLE_MARKS = (0x7B17C0DE3B2C1D21, 0x7B17C0DE3B2C1D22)
TEXT = "S1-marker-" + "a" * 30
NEXT_TEXT = "S2-marker-" + "b" * 30
BLOB = b"B1-marker-" + b"c" * 30

BUILD = """
import vorlen
vorlen._init(root, {"autocommit": False})
vorlen.open("p")

@vorlen.memo(id="damaged/Part")
class Part:
    def __init__(self, k):
        self.k = k

@vorlen.memo(id="damaged/Thing")
class Thing:
    def __init__(self):
        self.i1, self.i2, self.i3 = MARKS
        self.s = TEXT
        self.s2 = NEXT_TEXT
        self.b = BLOB
        self.f = 2.5
        self.flag = True
        self.none = None
        self.t = TUPLE_MARKS
        self.l = [1, "two", 3.0]
        self.d = {"a": 1, "b": [2]}
        self.st = {5, 6, 7}
        self.ba = vorlen.bytearray(b"xyz")
        self.part = Part(1)
        self.ix = vorlen.index()

Color = vorlen._make_enum("DamagedColor", ["RED", "GREEN"], type_id="damaged/Color")
thing = Thing()
thing.color = Color.GREEN
thing.ix.add(10, thing.part)
thing.ix.add(20, thing)
vorlen.tags(thing).add("kept", "red")
vorlen.tags(thing.part).add("kept")
print(str(thing).split("uuid=")[1].rstrip(">"))
vorlen.commit()
vorlen.close()
"""

READ = """
import vorlen
ident = args[0]
vorlen._init(root, {"autocommit": False})

def show(name, get):
    try:
        value = get()
        print(name, "=", repr(value))
    except Exception as e:
        print(name, "!", type(e).__name__, str(e).splitlines()[0] if str(e) else "")

@vorlen.memo(id="damaged/Part")
class Part:
    pass

@vorlen.memo(id="damaged/Thing")
class Thing:
    pass

try:
    vorlen.open("p", "r")
    thing = vorlen.fetch(ident)
except Exception as e:
    print("open", "!", type(e).__name__, str(e).splitlines()[0] if str(e) else "")
    raise SystemExit(0)
for name in ("i1", "i2", "i3", "s", "s2", "b", "f", "flag", "none"):
    show(name, lambda: getattr(thing, name))
show("t", lambda: tuple(thing.t))
show("l", lambda: list(thing.l))
show("d", lambda: sorted((k, repr(v)) for k, v in thing.d.items()))
show("st", lambda: sorted(thing.st))
show("ba", lambda: bytes(thing.ba))
show("part", lambda: thing.part.k)
show("color", lambda: str(thing.color))
show("ix", lambda: sorted(type(x).__name__ for x in thing.ix.select()))
show("find", lambda: len(vorlen.find("kept")))
show("red", lambda: len(vorlen.find("red")))
show("attributes", lambda: sorted(n for n, _ in vorlen.get_attributes(type(thing))))
show("equal", lambda: thing == vorlen.fetch(ident))
vorlen.close()
"""

# Which reads may differ when a field of a record is damaged: those of the record.
OBJECT_READS = {"i1", "i2", "i3", "s", "s2", "b", "f", "flag", "none", "t", "l", "d", "st", "ba", "part",
                "color", "ix", "equal"}


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def run_script(root, script, *args, timeout=120):
    prelude = "import sys\nroot = sys.argv[1]\nargs = sys.argv[2:]\n"
    constants = (f"MARKS = {MARKS!r}\nTUPLE_MARKS = {TUPLE_MARKS!r}\nTEXT = {TEXT!r}\n"
                 f"NEXT_TEXT = {NEXT_TEXT!r}\nBLOB = {BLOB!r}\n")
    return subprocess.run(
        [sys.executable, "-c", prelude + constants + textwrap.dedent(script), str(root), *map(str, args)],
        capture_output=True, text=True, timeout=timeout, env=child_env())


def reads_of(output):
    result = {}
    for line in output.splitlines():
        name, sep, rest = line.partition(" ")
        if sep and rest[:1] in "=!":
            result[name] = rest
    return result


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The committed prefix: its directory, the object's identity, the pristine
    file and the offsets of the fields to damage."""
    vorlen.close()
    root = tmp_path_factory.mktemp("damaged")
    done = run_script(root, BUILD)
    assert done.returncode == 0, done.stderr
    ident = done.stdout.split()[-1]
    path = root / "p.vln"
    pristine = path.read_bytes()
    fields = locate(pristine)
    reading = run_script(root, READ, ident)
    assert reading.returncode == 0, reading.stderr
    intact = reads_of(reading.stdout)
    assert intact["i1"] == "= " + repr(MARKS[0]) and intact["s"] == "= " + repr(TEXT), intact
    return root, ident, pristine, fields, intact


def find_once(data, needle):
    at = data.find(needle)
    assert at >= 0 and data.find(needle, at + 1) < 0, f"{needle!r} not found once in the file"
    return at


def locate(data):
    """Offsets in the file of the fields to damage, checked against what they hold."""
    fields = {}
    text = find_once(data, TEXT.encode())
    assert data[text - 1] == len(TEXT)
    fields["str length"] = (text - 1, 1)
    nxt = find_once(data, NEXT_TEXT.encode())
    assert data[nxt - 1] == len(NEXT_TEXT)
    fields["next str length"] = (nxt - 1, 1)
    fields["neighbour distance"] = (nxt - text, 0)
    blob = find_once(data, BLOB)
    # The u32 length: its low byte, a skip of its three zero bytes, the run's length.
    assert data[blob - 3] == len(BLOB) and data[blob - 2] == 3
    fields["bytes length"] = (blob - 3, 1)
    items = find_once(data, struct.pack("<Q", TUPLE_MARKS[0]))
    assert data[items - 2] == len(TUPLE_MARKS)
    fields["tuple count"] = (items - 2, 1)
    fields["tuple class of item 0"] = (items - 1, 1)
    return fields


def damaged_read(built, edits, tmp_path):
    """Writes the file with `edits` ({offset: bytes}) into a copy of the root and reads
    it in a child: (return code, reads)."""
    root, ident, pristine, _, _ = built
    data = bytearray(pristine)
    for offset, value in edits.items():
        data[offset:offset + len(value)] = value
    (tmp_path / "p.vln").write_bytes(bytes(data))
    try:
        done = run_script(tmp_path, READ, ident, timeout=120)
    except subprocess.TimeoutExpired:
        return "hang", {}
    return done.returncode, reads_of(done.stdout)


# Crafted damage, each with what must come of it.
CRAFTED = [
    # A str length that runs on over the next string's record.
    ("str length over the next record", "str length", lambda f: bytes([f["neighbour distance"][0] + 20]),
     {"s": "! RuntimeError Damaged string record"}),
    # Unterminated one-byte length: with the text's first byte it reads as 16211.
    ("str length unterminated", "str length", lambda f: b"\xff", {"s": "! RuntimeError Damaged string record"}),
    # A shorter length reads a prefix of the text: what the field says.
    ("str length shorter", "str length", lambda f: b"\x05", {"s": "= " + repr(TEXT[:5])}),
    ("bytes length past the record", "bytes length", lambda f: b"\xff",
     {"b": "! RuntimeError Invalid bytes member"}),
    ("tuple count past the record", "tuple count", lambda f: b"\x7f", {"t": "! RuntimeError Damaged tuple record"}),
]


@pytest.mark.parametrize("case", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_a_crafted_damaged_record_is_refused_or_read_as_it_says(built, case, tmp_path):
    name, field, value, expected = case
    fields = built[3]
    # The two strings lie side by side, so a length that runs on reaches the next.
    assert 0 < fields["neighbour distance"][0] < 100, fields["neighbour distance"]
    offset, _ = fields[field]
    code, reads = damaged_read(built, {offset: value(fields)}, tmp_path)
    assert code == 0, f"{name}: the reader ended with {code}"
    for read, outcome in expected.items():
        # The object's own damage may stop the fetch itself; that names it too.
        got = reads.get(read, reads.get("open", ""))
        assert got.startswith(outcome), f"{name}: {read} read {got!r}, expected {outcome!r}"
    intact = built[4]
    scope = OBJECT_READS if field.startswith("object") else set(expected)
    for read, outcome in reads.items():
        if read not in scope and outcome != intact.get(read):
            assert outcome.startswith("!"), f"{name}: {read} read {outcome!r}, committed {intact.get(read)!r}"


EDGES = (b"\x00", b"\x01", b"\x7f", b"\x80", b"\xff")


def fuzz_cases(fields, count, seed):
    """Each field at each edge byte (multi-byte fields at their first and last byte),
    then seeded bytes at seeded offsets of the fields."""
    cases = []
    for name, (offset, size) in sorted(fields.items()):
        if size == 0:
            continue
        for edge in EDGES:
            cases.append((f"{name} byte 0 = {edge.hex()}", name, {offset: edge}))
    rng = random.Random(seed)
    named = [(n, f) for n, f in sorted(fields.items()) if f[1]]
    for k in range(count):
        name, (offset, size) = rng.choice(named)
        byte = bytes([rng.randrange(256)])
        cases.append((f"seed {seed} case {k}: {name} = {byte.hex()}", name, {offset + rng.randrange(size): byte}))
    return cases


def test_every_field_damaged_reads_cleanly(built, tmp_path):
    """The module-level run: no signal, no hang, and a wrong value only in the
    reads of the damaged record. Prints the tally of outcomes."""
    fields = built[3]
    intact = built[4]
    count = int(os.environ.get("VORLEN_FUZZ_CASES", "10"))
    seed = int(os.environ.get("VORLEN_FUZZ_SEED", "8"))
    cases = fuzz_cases(fields, count, seed)
    problems = []
    tally = {"refused": 0, "read as committed": 0, "read otherwise": 0, "signal": 0, "hang": 0}

    def run(index_case):
        index, (name, field, edits) = index_case
        where = tmp_path / f"case{index}"
        where.mkdir()
        return name, field, damaged_read(built, {o: v for o, v in edits.items()}, where)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for name, field, (code, reads) in pool.map(run, enumerate(cases)):
            if code == "hang":
                tally["hang"] += 1
                problems.append(f"{name}: hang")
                continue
            if code != 0:
                tally["signal"] += 1
                problems.append(f"{name}: reader ended with {code}")
                continue
            scope = OBJECT_READS if field.startswith("object") else {
                "str length": {"s", "equal"}, "next str length": {"s2", "equal"}, "bytes length": {"b", "equal"},
                "tuple count": {"t"}, "tuple class of item 0": {"t"}}[field]
            if any(outcome.startswith("!") for outcome in reads.values()):
                tally["refused"] += 1
            elif reads == intact:
                tally["read as committed"] += 1
            else:
                tally["read otherwise"] += 1
            for read, outcome in reads.items():
                if outcome == intact.get(read) or outcome.startswith("!"):
                    continue
                if read in scope:
                    if read == "s" and not (outcome.startswith("= ") and TEXT.startswith(ast.literal_eval(outcome[2:]))):
                        problems.append(f"{name}: s read {outcome!r}, not a prefix of its text")
                    continue
                problems.append(f"{name}: {read} read {outcome!r}, committed {intact.get(read)!r}")
    print(f"module-level damaged records: {len(cases)} cases: {tally}")
    assert not problems, "\n".join(problems[:20])
