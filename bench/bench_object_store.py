"""Object speed of the module beside ZODB (BTrees over FileStorage) and stdlib
sqlite3, in the same run on the same disk.

For N objects of 6 fields (three ints, a str, a float and a reference to the
previously made object) each store:
  add     make N objects and commit once;
  update  change one field of each object and commit once;
  cold    in a new process, open the store and read all 6 fields of every object
          (the module by the list of identity texts, ZODB through its root BTree);
figures in objects per second. Then the latency of one commit that changes one
field, p50 and p99 over 200 commits: the module, ZODB, and sqlite3 updating one
row per transaction (WAL, synchronous=FULL). Ratios are the module's figure over
the peer's (above 1: the module is faster).

The module's add and update are measured twice: with the default language cache
(1024 entries) and with one sized to N (the N live objects the loop keeps cannot
be evicted, and a full cache of live objects grows 32 entries at a time, each
growth after a sweep of every entry). The files go to build/bench-data (VORLEN_BENCH_DIR moves them). The module runs
with autocommit off. The peers are not dependencies of the module:
they are installed on first use with pip into build/bench-peers.

    python3 bench/bench_object_store.py [filter regex] [N ...]
"""
import json
import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "build", "bench-peers")
COMMITS = 200
DEFAULT_SIZES = (10_000, 100_000)


def ensure_peers():
    """ZODB and BTrees from the benchmark-only directory, installed there when missing."""
    sys.path.insert(0, PEERS)
    try:
        import ZODB  # noqa: F401
    except ImportError:
        subprocess.run(
            [sys.executable, "-m", "pip", "install", "--quiet", "--break-system-packages",
             "--root-user-action=ignore", "--target", PEERS, "ZODB"],
            check=True,
        )
    import BTrees  # noqa: F401
    import ZODB  # noqa: F401


# --- the module ---------------------------------------------------------------

VORLEN_SETUP = '''
import vorlen

@vorlen.memo(id="bench-objects/Obj")
class Obj:
    def __init__(self, i, prev):
        self.a = i
        self.b = i * 2
        self.c = -i
        self.d = "name-%d" % i
        self.e = i * 0.5
        self.prev = prev

@vorlen.memo(id="bench-objects/Head", singleton=True)
class Head:
    pass
'''


def vorlen_write(root, n, ids_path, lang_cache_size=None):
    scope = {}
    exec(VORLEN_SETUP, scope)
    import vorlen

    Obj, Head = scope["Obj"], scope["Head"]
    vorlen.close()
    config = {"autocommit": False}
    if lang_cache_size:
        config["lang_cache_size"] = lang_cache_size
    vorlen._init(root, config)
    vorlen.open("bench")
    start = time.perf_counter()
    prev = None
    objects = []
    for i in range(n):
        prev = Obj(i, prev)
        objects.append(prev)
    # The chain keeps every object referenced from the singleton.
    Head().last = prev
    vorlen.commit()
    add = time.perf_counter() - start
    start = time.perf_counter()
    for obj in objects:
        obj.a = obj.a + 1
    vorlen.commit()
    update = time.perf_counter() - start
    with open(ids_path, "w") as out:
        json.dump([vorlen.uuid(obj) for obj in objects], out)
    del objects, prev
    vorlen.close()
    return add, update


VORLEN_COLD = VORLEN_SETUP + '''
import json, sys, time
root, ids_path = sys.argv[1], sys.argv[2]
ids = json.load(open(ids_path))
start = time.perf_counter()
vorlen._init(root, {"autocommit": False})
vorlen.open("bench", "r")
total = 0
for text in ids:
    o = vorlen.fetch(text)
    total += o.a + o.b + o.c + len(o.d) + int(o.e) + (o.prev is None)
print(time.perf_counter() - start)
vorlen.close()
'''


def vorlen_commit_latency(root):
    scope = {}
    exec(VORLEN_SETUP, scope)
    import vorlen

    vorlen.close()
    vorlen._init(root, {"autocommit": False})
    vorlen.open("latency")
    obj = scope["Obj"](0, None)
    scope["Head"]().last = obj
    vorlen.commit()
    times = []
    for i in range(COMMITS):
        start = time.perf_counter()
        obj.a = i
        vorlen.commit()
        times.append(time.perf_counter() - start)
    vorlen.close()
    return times


# --- ZODB ---------------------------------------------------------------------

ZODB_SETUP = '''
import sys
sys.path.insert(0, %r)
import persistent, transaction, ZODB, ZODB.FileStorage
from BTrees.IOBTree import IOBTree

class Obj(persistent.Persistent):
    def __init__(self, i, prev):
        self.a = i
        self.b = i * 2
        self.c = -i
        self.d = "name-%%d" %% i
        self.e = i * 0.5
        self.prev = prev
''' % PEERS


def zodb_scope():
    scope = {"__name__": "bench_zodb_objects"}
    exec(ZODB_SETUP, scope)
    # Pickles name the class by module and name: make it importable as such.
    module = type(sys)("bench_zodb_objects")
    module.__dict__.update(scope)
    sys.modules["bench_zodb_objects"] = module
    scope["Obj"].__module__ = "bench_zodb_objects"
    return scope


def zodb_open(path, scope):
    storage = scope["ZODB"].FileStorage.FileStorage(path)
    db = scope["ZODB"].DB(storage)
    return db, db.open()


def zodb_write(path, n):
    scope = zodb_scope()
    transaction = scope["transaction"]
    db, conn = zodb_open(path, scope)
    start = time.perf_counter()
    tree = conn.root()["objects"] = scope["IOBTree"]()
    prev = None
    for i in range(n):
        prev = scope["Obj"](i, prev)
        tree[i] = prev
    transaction.commit()
    add = time.perf_counter() - start
    start = time.perf_counter()
    for obj in tree.values():
        obj.a = obj.a + 1
    transaction.commit()
    update = time.perf_counter() - start
    conn.close()
    db.close()
    return add, update


ZODB_COLD = ZODB_SETUP.replace("__main__", "bench_zodb_objects") + '''
import time
sys.modules["bench_zodb_objects"] = sys.modules["__main__"]
Obj.__module__ = "bench_zodb_objects"
path = sys.argv[1]
start = time.perf_counter()
db = ZODB.DB(ZODB.FileStorage.FileStorage(path, read_only=True))
conn = db.open()
total = 0
for o in conn.root()["objects"].values():
    total += o.a + o.b + o.c + len(o.d) + int(o.e) + (o.prev is None)
print(time.perf_counter() - start)
conn.close()
db.close()
'''


def zodb_commit_latency(path):
    scope = zodb_scope()
    transaction = scope["transaction"]
    db, conn = zodb_open(path, scope)
    obj = conn.root()["one"] = scope["Obj"](0, None)
    transaction.commit()
    times = []
    for i in range(COMMITS):
        start = time.perf_counter()
        obj.a = i
        transaction.commit()
        times.append(time.perf_counter() - start)
    conn.close()
    db.close()
    return times


# --- sqlite3 ------------------------------------------------------------------


def sqlite_commit_latency(path):
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE TABLE obj (id INTEGER PRIMARY KEY, a, b, c, d, e, prev)")
    connection.execute("INSERT INTO obj VALUES (1, 0, 0, 0, 'name-0', 0.0, NULL)")
    times = []
    for i in range(COMMITS):
        start = time.perf_counter()
        connection.execute("BEGIN")
        connection.execute("UPDATE obj SET a = ? WHERE id = 1", (i,))
        connection.execute("COMMIT")
        times.append(time.perf_counter() - start)
    connection.close()
    return times


# --- running ------------------------------------------------------------------


def cold_read(script, *args):
    done = subprocess.run(
        [sys.executable, "-c", script, *args],
        capture_output=True, text=True, check=False,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    if done.returncode != 0:
        raise RuntimeError(f"cold read failed:\n{done.stdout}\n{done.stderr}")
    return float(done.stdout.split()[-1])


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def row(name, value, unit, peers):
    text = f"  {name:<34} {value:>14,.0f} {unit}"
    for peer, figure in peers:
        text += f"   vs {peer}: {figure:>12,.0f} ({value / figure:5.2f}x)"
    print(text)


def main():
    args = sys.argv[1:]
    pattern = re.compile(args[0] if args else ".")
    sizes = tuple(int(a) for a in args[1:]) or DEFAULT_SIZES
    if not any(pattern.search(f"objects/{what}") for what in ("add", "update", "cold", "commit")):
        return
    ensure_peers()
    from importlib.metadata import version

    print("object store benchmark: module autocommit off; ZODB %s (BTrees %s) FileStorage + IOBTree; "
          "sqlite %s WAL synchronous=FULL; python %s" % (version("ZODB"), version("BTrees"), sqlite3.sqlite_version,
                                                          sys.version.split()[0]))
    data_dir = os.environ.get("VORLEN_BENCH_DIR", os.path.join(HERE, "..", "build", "bench-data"))
    os.makedirs(data_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-objects-", dir=data_dir) as work:
        for n in sizes:
            if not pattern.search(f"objects/add/{n}") and not pattern.search(f"objects/cold/{n}"):
                continue
            root = os.path.join(work, f"vorlen-{n}")
            os.makedirs(root)
            ids = os.path.join(work, f"ids-{n}.json")
            zodb_path = os.path.join(work, f"zodb-{n}.fs")
            v_add, v_update = vorlen_write(root, n, ids)
            sized_root = os.path.join(work, f"vorlen-sized-{n}")
            os.makedirs(sized_root)
            sized_add, sized_update = vorlen_write(sized_root, n, os.path.join(work, f"ids-sized-{n}.json"), n)
            z_add, z_update = zodb_write(zodb_path, n)
            v_cold = cold_read(VORLEN_COLD, root, ids)
            z_cold = cold_read(ZODB_COLD, zodb_path)
            print(f"N = {n:,} objects of 6 fields (objects per second)")
            row("add N, commit once", n / v_add, "obj/s", [("ZODB", n / z_add)])
            row("  same, lang_cache_size = N", n / sized_add, "obj/s", [("ZODB", n / z_add)])
            row("update one field of each, commit", n / v_update, "obj/s", [("ZODB", n / z_update)])
            row("  same, lang_cache_size = N", n / sized_update, "obj/s", [("ZODB", n / z_update)])
            row("cold read of 6 fields, new process", n / v_cold, "obj/s", [("ZODB", n / z_cold)])
        if pattern.search("objects/commit"):
            latency_root = os.path.join(work, "vorlen-latency")
            os.makedirs(latency_root)
            v = vorlen_commit_latency(latency_root)
            z = zodb_commit_latency(os.path.join(work, "zodb-latency.fs"))
            s = sqlite_commit_latency(os.path.join(work, "sqlite-latency.db"))
            print(f"commit of one changed field, {COMMITS} commits (microseconds; ratio = peer / module)")
            for name, fraction in (("p50", 0.5), ("p99", 0.99)):
                mine = percentile(v, fraction) * 1e6
                peers = [("ZODB", percentile(z, fraction) * 1e6), ("sqlite3", percentile(s, fraction) * 1e6)]
                text = f"  {name:<5} module {mine:10.1f} us"
                for peer, figure in peers:
                    text += f"   {peer} {figure:10.1f} us ({figure / mine:5.2f}x)"
                print(text)
            print(f"  mean  module {statistics.mean(v) * 1e6:10.1f} us")


if __name__ == "__main__":
    main()
