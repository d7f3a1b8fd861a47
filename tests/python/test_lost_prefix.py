"""Losing a prefix under live objects: whatever a program holds when its prefix is
closed, dropped, its snapshot closed or the workspace started again elsewhere,
every later use of it ends in a Python exception or a right answer, never in a
signal.

The table runs one child process per (kind, way) (lostprefix.py); the child
performs every operation of the object's type in turn, naming each before it
starts, so a crash names its (kind, way, operation).
"""

import os
import signal
import subprocess
import sys

import pytest

import vorlen

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lostprefix  # noqa: E402

KINDS = sorted(lostprefix.kinds())


def run_table_child(tmp_path, kind, way):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    return subprocess.run(
        [sys.executable, "-c", "import lostprefix; lostprefix.main()", str(tmp_path), kind, way],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )


def describe(done):
    ops = [line[3:] for line in done.stdout.splitlines() if line.startswith("op ")]
    last = ops[-1] if ops else "(before the first operation)"
    if done.returncode < 0:
        end = f"signal {signal.Signals(-done.returncode).name}"
    else:
        end = f"exit status {done.returncode}"
    return f"{end} in operation {last!r}\nstderr tail:\n{done.stderr[-3000:]}"


@pytest.fixture(scope="module")
def table(request, tmp_path_factory):
    """The children of every selected case, run side by side (each is one
    single-threaded process on its own root): (kind, way) -> completed process."""
    from concurrent.futures import ThreadPoolExecutor

    cases = [item.callspec.params for item in request.session.items
             if getattr(item, "originalname", None) == "test_every_operation_after_the_prefix_is_lost"]
    keys = sorted({(c["kind"], c["way"]) for c in cases})
    with ThreadPoolExecutor(max_workers=max(2, min(8, os.cpu_count() or 2))) as pool:
        futures = {key: pool.submit(run_table_child, tmp_path_factory.mktemp("table"), *key) for key in keys}
        return {key: future.result() for key, future in futures.items()}


@pytest.mark.parametrize("way", lostprefix.WAYS)
@pytest.mark.parametrize("kind", KINDS)
def test_every_operation_after_the_prefix_is_lost(table, kind, way):
    done = table[(kind, way)]
    assert done.returncode == 0 and done.stdout.rstrip().endswith("done"), f"{kind} / {way}: {describe(done)}"
    # The table is as wide as the type: an object with no operations tests nothing.
    assert sum(line.startswith("op ") for line in done.stdout.splitlines()) > 20


def test_the_table_covers_every_type_the_module_hands_out(tmp_path):
    """Each type of vorlen.types (and the dict views) is the type of some kind."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    script = (
        "import sys, lostprefix, vorlen\n"
        "vorlen._init(sys.argv[1], {'autocommit': False})\n"
        "ident = lostprefix.build()\n"
        "h = vorlen.fetch(ident)\n"
        "s = vorlen.snapshot()\n"
        "for kind, make in sorted(lostprefix.kinds().items()):\n"
        "    print(kind, type(make(h, s)).__name__)\n"
        # One section at a time: a section left open would hold up the next.
        "    while lostprefix._open_contexts:\n"
        "        ctx = lostprefix._open_contexts.pop()\n"
        "        ctx.cancel() if hasattr(ctx, 'cancel') else ctx.close()\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    covered = {line.split()[1] for line in done.stdout.splitlines()}
    offered = {getattr(vorlen.types, name).__name__ for name in dir(vorlen.types)
               if isinstance(getattr(vorlen.types, name), type)}
    missing = offered - covered
    assert not missing, f"types without a kind in the table: {sorted(missing)}"


# --- the faults the table first found, each on its own, as a user meets it ---


def run_script(tmp_path, script):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    prelude = "import sys, vorlen\nroot = sys.argv[1]\n"
    return subprocess.run([sys.executable, "-c", prelude + script, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, env=env)


SET_AND_DICT = """
vorlen._init(root, {"autocommit": False})
vorlen.open("p")
s = vorlen.set([1, 2])
d = vorlen.dict({1: 2})
vorlen.commit()
%s
for name, op in [("iter(s)", lambda: iter(s)), ("list(s)", lambda: list(s)), ("repr(s)", lambda: repr(s)),
                 ("sorted(s)", lambda: sorted(s)), ("len(d.keys())", lambda: len(d.keys())),
                 ("len(d.values())", lambda: len(d.values())), ("d == {}", lambda: d == {1: 2}),
                 ("d != {}", lambda: d != {1: 2}), ("{} == d", lambda: {1: 2} == d), ("len(s)", lambda: len(s)),
                 ("len(d)", lambda: len(d))]:
    try:
        op()
        print(name, "answered")
    except RuntimeError as e:
        print(name, e)
"""

SNAPSHOT_SET = """
vorlen._init(root, {"autocommit": False})
vorlen.open("p")

@vorlen.memo(id="lostprefix-fault/H")
class H:
    pass

h = H()
h.s = vorlen.set([1, 2])
h.d = vorlen.dict({1: 2})
vorlen.commit()
snap = vorlen.snapshot()
s = snap.fetch(vorlen.uuid(h)).s
d = snap.fetch(vorlen.uuid(h)).d
snap.close()
for name, op in [("list(s)", lambda: list(s)), ("len(d.keys())", lambda: len(d.keys())), ("d == {}", lambda: d == {})]:
    try:
        op()
        print(name, "answered")
    except RuntimeError as e:
        print(name, e)
"""


@pytest.mark.parametrize(
    "script",
    [SET_AND_DICT % "vorlen.close()", SET_AND_DICT % 'vorlen.close("p")', SET_AND_DICT % 'vorlen.drop("p")',
     SNAPSHOT_SET],
    ids=["close", "close-name", "drop", "snapshot-close"],
)
def test_set_and_dict_refuse_a_lost_prefix(tmp_path, script):
    done = run_script(tmp_path, script)
    assert done.returncode == 0, describe(done)
    lines = done.stdout.splitlines()
    assert lines and all(line.endswith("Object instance inaccessible") for line in lines), done.stdout


BIG_OBJECT_UNDER_A_SNAPSHOT = """
vorlen._init(root, {"autocommit": False})

@vorlen.memo(id="lostprefix-fault/Big")
class Big:
    pass

vorlen.open("p")
b = Big()
b.text = "x" * 5000
vorlen.commit()
ident = vorlen.uuid(b)
vorlen.open("other")
s = vorlen.snapshot()
assert len(s.fetch(ident).text) == 5000
vorlen.delete(b)
del b
vorlen.clear_cache()
vorlen.%s("p")
try:
    print("read", len(s.fetch(ident).text))
except RuntimeError as e:
    print("refused", e)
vorlen.close()
print("closed")
"""


@pytest.mark.parametrize("lose, expected", [("close", "read 5000"), ("drop", "refused Prefix: ")])
def test_a_snapshot_outlives_its_prefix_closing(tmp_path, lose, expected):
    """The head prefix closes (or goes) while a snapshot reads it: the snapshot
    reads its state again from the file, or says the prefix is gone."""
    done = run_script(tmp_path, BIG_OBJECT_UNDER_A_SNAPSHOT % lose)
    assert done.returncode == 0, describe(done)
    lines = done.stdout.splitlines()
    assert lines[0].startswith(expected) and lines[-1] == "closed", done.stdout


def test_a_snapshot_after_the_workspace_closed(tmp_path):
    done = run_script(tmp_path, """
vorlen._init(root, {"autocommit": False})
vorlen.open("p")
s = vorlen.snapshot()
vorlen.close()
for op in (lambda: s.get_state_num(prefix="p"), lambda: s.get_state_num(), lambda: "p" in s,
           lambda: s.fetch("x"), lambda: s.find("t")):
    try:
        op()
        print("answered")
    except RuntimeError as e:
        print(e)
""")
    assert done.returncode == 0, describe(done)
    assert done.stdout.splitlines()[:2] == ["WorkspaceView is closed"] * 2, done.stdout


# --- in one process: names, copies seen through snapshots, waits, __fields__ ---


@vorlen.memo(id="lostprefix-inproc/Doc")
class Doc:
    pass


def test_one_file_has_one_name(root):
    """'a\\\\b' and 'a/b' name one data file: one fixture, reported as 'a/b', whose
    commits through either name all survive a reopen."""
    (root / "a").mkdir()
    vorlen.open("a/b")
    first = Doc()
    first.v = 1
    vorlen.tags(first).add("keep")
    vorlen.open("a\\b")
    assert vorlen._get_current_prefix()[0] == "a/b"
    assert [name for name, _ in vorlen._get_mutable_prefixes()] == ["a/b"]
    second = Doc()
    second.v = 2
    vorlen.tags(second).add("keep")
    vorlen.commit("a\\b")
    vorlen.commit("a/b")
    ids = [vorlen.uuid(first), vorlen.uuid(second)]
    del first, second
    vorlen.close("\\a\\b")
    assert vorlen._get_mutable_prefixes() == []
    vorlen.open("a/b", "r")
    assert [vorlen.fetch(i).v for i in ids] == [1, 2]
    # Dropping by the other spelling closes the open fixture before its file goes.
    vorlen.drop("a\\b")
    assert vorlen._get_mutable_prefixes() == [] and not (root / "a" / "b.vln").exists()
    with pytest.raises(RuntimeError, match="not found"):
        vorlen.open("a/b", "r")


def test_snapshots_tell_a_copy_from_its_source(root):
    """A copy shares its source's UUID; a snapshot still reads each by its name."""
    vorlen.open("src")
    doc = Doc()
    doc.v = "source"
    # Tagged, so that the copy opened for writing keeps it with no Python reference.
    vorlen.tags(doc).add("keep")
    vorlen.commit()
    ident = vorlen.uuid(doc)
    vorlen.copy_prefix(str(root / "cpy.vln"))
    vorlen.close("src")
    vorlen.open("cpy")
    copied = vorlen.fetch(ident)
    for value in ("copy-1", "copy-2", "copy-3"):
        copied.v = value
        vorlen.commit()
    vorlen.open("src")
    vorlen.open("cpy")
    states = {name: vorlen.get_state_num(prefix=name, finalized=True) for name in ("src", "cpy")}
    assert states["src"] != states["cpy"]
    s = vorlen.snapshot()
    assert s.get_state_num() == states["cpy"]
    assert {name: s.get_state_num(prefix=name) for name in ("src", "cpy")} == states
    assert s.fetch(ident).v == "copy-3"
    assert [d.v for d in s.find("keep", prefix="src")] == ["source"]
    assert [d.v for d in s.find("keep", prefix="cpy")] == ["copy-3"]


def test_a_wait_ends_when_its_prefix_closes(root):
    import threading

    vorlen.open("p")
    vorlen.commit()
    vorlen.close("p")
    vorlen.open("p", "r")
    state = vorlen.get_state_num(prefix="p")
    results = []
    waiter = threading.Thread(target=lambda: results.append(vorlen.wait("p", state + 100, 60000)), daemon=True)
    waiter.start()
    # The wait opens the prefix again if it finds it closed: close until it ends.
    for _ in range(100):
        vorlen.close("p")
        waiter.join(0.2)
        if not waiter.is_alive():
            break
    assert not waiter.is_alive(), "the wait outlived its prefix"
    assert results == [False]


def test_fields_follow_the_prefix_open_now(root, tmp_path_factory):
    @vorlen.memo(id="lostprefix-inproc/Fields")
    class Fields:
        pass

    vorlen.open("p")
    f = Fields()
    f.a = 1
    assert type(Fields.__fields__.a).__name__ == "FieldDef"
    del f
    vorlen.commit()
    vorlen.close("p")
    vorlen.open("p")
    g = Fields()
    g.b = 2
    assert type(Fields.__fields__.b).__name__ == "FieldDef"
    del g
    vorlen.close()
    vorlen._init(str(tmp_path_factory.mktemp("elsewhere")), {"autocommit": False})
    vorlen.open("q")
    h = Fields()
    h.c = 3
    assert type(Fields.__fields__.c).__name__ == "FieldDef"
    with pytest.raises(AttributeError):
        Fields.__fields__.a
