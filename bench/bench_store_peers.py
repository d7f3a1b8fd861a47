"""The module beside the two stores its users would otherwise pick, every figure
measured in the same run on the same disk: ZODB (FileStorage + BTrees,
installed by dev/bench.sh into build/bench-deps, not a dependency) and SQLite
(WAL, synchronous=FULL). Each figure is the median of ROUNDS runs; a ratio is
peer time / module time (above 1: the module is faster).

Small stores (10^4 and 10^5 objects of 6 fields):
  add       make N objects, commit once (SQLite: one transaction of N rows);
  update    change one field of each, commit once;
  cold      a new process opens the store and reads all 6 fields of each;
  hot       one attribute read of a loaded object, ns per read (ZODB only).
A large store (10^6 objects by default, VORLEN_BENCH_PEERS_N) with an int key
each (a permutation of 0..N-1) in an ordered index, tag "a" on every 10th,
"b" on every 7th and "p" on every 100th object:
  tag count / fetch   find("a","b"), find(["a","b"]), find("a", no("b")):
                      their length, and a walk reading one field of each;
  range count / fetch ix.select over 0.01%, 0.1%, 1% and 10% of the keys
                      (SQLite: BETWEEN on an index of key; ZODB: an IOBTree
                      from key to object): the length, and a walk reading one
                      field of each;
  sort                the 1% tag query "p" sorted by the key, read whole;
  open                in a new process that has imported the lock library:
                      _init + open + read one object (SQLite: connect and read
                      one row; ZODB: open the storage, read one object), and
                      what importing the lock library costs.

    python3 bench/bench_store_peers.py [filter regex]
"""
import json
import os
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPS = os.path.join(HERE, "..", "build", "bench-deps")
ROUNDS = int(os.environ.get("VORLEN_BENCH_PEERS_ROUNDS", "5"))
SMALL = [int(n) for n in os.environ.get("VORLEN_BENCH_PEERS_SMALL", "10000,100000").split(",") if n]
LARGE = int(os.environ.get("VORLEN_BENCH_PEERS_N", "1000000"))
FRACTIONS = (0.0001, 0.001, 0.01, 0.1)

sys.path.append(DEPS)
try:
    import BTrees.IOBTree
    import persistent
    import transaction
    import ZODB
    import ZODB.FileStorage
except ImportError:
    ZODB = None

import vorlen


@vorlen.memo(id="bench-peers/Obj")
class Obj:
    def __init__(self, i, prev):
        self.a = i
        self.b = i * 2
        self.c = -i
        self.d = "name-%d" % i
        self.e = i * 0.5
        self.prev = prev


@vorlen.memo(id="bench-peers/Head", singleton=True)
class Head:
    pass


@vorlen.memo(id="bench-peers/Item")
class Item:
    def __init__(self, key):
        self.key = key


if ZODB is not None:
    class ZObj(persistent.Persistent):
        def __init__(self, i, prev):
            self.a = i
            self.b = i * 2
            self.c = -i
            self.d = "name-%d" % i
            self.e = i * 0.5
            self.prev = prev

    class ZItem(persistent.Persistent):
        def __init__(self, key):
            self.key = key

    # Pickles name classes by module: give them one a new process can import.
    ZObj.__module__ = ZItem.__module__ = "bench_store_peers"
    sys.modules.setdefault("bench_store_peers", sys.modules[__name__])


def median(function, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name, ours, peers, unit="ms", scale=1e3):
    text = f"{name:<40} {ours * scale:>11.3f} {unit}"
    for peer, theirs in peers:
        if theirs is None:
            continue
        text += f"   {peer} {theirs * scale:>10.3f} ({theirs / ours:7.3f}x)"
    print(text, flush=True)


def sqlite_connect(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    return db


def fresh_process(code, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(done.stdout + done.stderr)
    return float(done.stdout.split()[-1])


# --- small stores: add, update, cold and hot reads -------------------------------

COLD_VORLEN = '''
import sys, time
sys.path.insert(0, %r)
import bench_store_peers as b, vorlen, json
ids = json.load(open(sys.argv[2]))
start = time.perf_counter()
vorlen._init(sys.argv[1], {"autocommit": False})
vorlen.open("small", "r")
t = 0
for text in ids:
    o = vorlen.fetch(text)
    t += o.a + o.b + o.c + len(o.d) + int(o.e) + (o.prev is None)
print(time.perf_counter() - start)
''' % HERE

COLD_ZODB = '''
import sys, time
sys.path.insert(0, %r)
import bench_store_peers as b, ZODB, ZODB.FileStorage
start = time.perf_counter()
db = ZODB.DB(ZODB.FileStorage.FileStorage(sys.argv[1], read_only=True))
t = 0
for o in db.open().root()["objects"].values():
    t += o.a + o.b + o.c + len(o.d) + int(o.e) + (o.prev is None)
print(time.perf_counter() - start)
''' % HERE

COLD_SQLITE = '''
import sqlite3, sys, time
start = time.perf_counter()
db = sqlite3.connect(sys.argv[1])
t = 0
for a, b, c, d, e, prev in db.execute("SELECT a, b, c, d, e, prev FROM obj"):
    t += a + b + c + len(d) + int(e) + (prev is None)
print(time.perf_counter() - start)
'''


def small_store(work, n, pattern):
    if not pattern.search(f"objects/{n}"):
        return
    add = {"vorlen": [], "ZODB": [], "SQLite": []}
    upd = {"vorlen": [], "ZODB": [], "SQLite": []}
    cold = {"vorlen": [], "ZODB": [], "SQLite": []}
    hot = {"vorlen": [], "ZODB": []}
    for r in range(max(1, ROUNDS // 2 + 1)):
        root = tempfile.mkdtemp(dir=work)
        vorlen._init(root, {"autocommit": False})
        vorlen.open("small")
        start = time.perf_counter()
        prev, objects = None, []
        for i in range(n):
            prev = Obj(i, prev)
            objects.append(prev)
        Head().last = prev
        vorlen.commit()
        add["vorlen"].append(time.perf_counter() - start)
        start = time.perf_counter()
        for o in objects:
            o.a = o.a + 1
        vorlen.commit()
        upd["vorlen"].append(time.perf_counter() - start)
        one = objects[n // 2]
        one.a
        start = time.perf_counter()
        for _ in range(100_000):
            one.a
        hot["vorlen"].append((time.perf_counter() - start) / 100_000)
        ids = os.path.join(root, "ids.json")
        with open(ids, "w") as out:
            json.dump([vorlen.uuid(o) for o in objects], out)
        del objects, prev, one
        vorlen.close()
        cold["vorlen"].append(fresh_process(COLD_VORLEN, root, ids))

        path = os.path.join(root, "peer.sqlite")
        db = sqlite_connect(path)
        db.execute("CREATE TABLE obj (id INTEGER PRIMARY KEY, a, b, c, d, e, prev)")
        start = time.perf_counter()
        db.execute("BEGIN")
        for i in range(n):
            db.execute("INSERT INTO obj VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (i + 1, i, i * 2, -i, "name-%d" % i, i * 0.5, i or None))
        db.execute("COMMIT")
        add["SQLite"].append(time.perf_counter() - start)
        start = time.perf_counter()
        db.execute("BEGIN")
        for i in range(n):
            db.execute("UPDATE obj SET a = a + 1 WHERE id = ?", (i + 1,))
        db.execute("COMMIT")
        upd["SQLite"].append(time.perf_counter() - start)
        db.close()
        cold["SQLite"].append(fresh_process(COLD_SQLITE, path))

        if ZODB is not None:
            path = os.path.join(root, "peer.fs")
            zdb = ZODB.DB(ZODB.FileStorage.FileStorage(path))
            conn = zdb.open()
            start = time.perf_counter()
            tree = conn.root()["objects"] = BTrees.IOBTree.IOBTree()
            prev = None
            for i in range(n):
                prev = ZObj(i, prev)
                tree[i] = prev
            transaction.commit()
            add["ZODB"].append(time.perf_counter() - start)
            start = time.perf_counter()
            for o in tree.values():
                o.a = o.a + 1
            transaction.commit()
            upd["ZODB"].append(time.perf_counter() - start)
            one = tree[n // 2]
            one.a
            start = time.perf_counter()
            for _ in range(100_000):
                one.a
            hot["ZODB"].append((time.perf_counter() - start) / 100_000)
            del tree, prev, one
            conn.close()
            zdb.close()
            cold["ZODB"].append(fresh_process(COLD_ZODB, path))

    def peers(d, names=("ZODB", "SQLite")):
        return [(p, statistics.median(d[p]) if d.get(p) else None) for p in names]

    report(f"add {n} objects, commit", statistics.median(add["vorlen"]), peers(add))
    report(f"update one field of {n}, commit", statistics.median(upd["vorlen"]), peers(upd))
    report(f"cold read 6 fields of {n}, new process", statistics.median(cold["vorlen"]), peers(cold))
    report("hot read of one attribute", statistics.median(hot["vorlen"]), peers(hot, ("ZODB",)), "ns", 1e9)


# --- the large store: tags, ranges, sort, open ------------------------------------

OPEN_VORLEN = '''
import sys, time
sys.path.insert(0, %r)
import fasteners, bench_store_peers as b, vorlen
start = time.perf_counter()
vorlen._init(sys.argv[1], {"autocommit": False})
vorlen.open("large", "rw")
value = vorlen.fetch(b.Head).first.key
print(time.perf_counter() - start)
''' % HERE

OPEN_ZODB = '''
import sys, time
sys.path.insert(0, %r)
import bench_store_peers as b, ZODB, ZODB.FileStorage
start = time.perf_counter()
db = ZODB.DB(ZODB.FileStorage.FileStorage(sys.argv[1]))
value = db.open().root()["first"].key
print(time.perf_counter() - start)
''' % HERE

OPEN_SQLITE = '''
import sqlite3, sys, time
start = time.perf_counter()
db = sqlite3.connect(sys.argv[1])
value = db.execute("SELECT key FROM items WHERE id = 1").fetchone()[0]
print(time.perf_counter() - start)
'''

IMPORT_LOCKS = '''
import time
start = time.perf_counter()
import fasteners
print(time.perf_counter() - start)
'''


def large_store(work, n, pattern):
    if not pattern.search(f"large/{n}"):
        return
    rng = random.Random(7)
    keys = list(range(n))
    rng.shuffle(keys)
    root = tempfile.mkdtemp(dir=work)
    vorlen._init(root, {"autocommit": False})
    vorlen.open("large")
    head = Head()
    head.index = ix = vorlen.index()
    items = []
    for i in range(n):
        item = Item(keys[i])
        ix.add(keys[i], item)
        tags = [t for t, step in (("a", 10), ("b", 7), ("p", 100)) if i % step == 0]
        if tags:
            vorlen.tags(item).add(*tags)
        items.append(item)
    head.first = items[0]
    vorlen.commit()
    del items

    sqlite_path = os.path.join(root, "peer.sqlite")
    db = sqlite_connect(sqlite_path)
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, key INTEGER)")
    db.execute("CREATE TABLE tags (tag TEXT, obj INTEGER)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO items VALUES (?, ?)", ((i + 1, keys[i]) for i in range(n)))
    db.executemany("INSERT INTO tags VALUES (?, ?)",
                   ((t, i + 1) for t, step in (("a", 10), ("b", 7), ("p", 100)) for i in range(0, n, step)))
    db.execute("COMMIT")
    db.execute("CREATE INDEX items_key ON items(key)")
    db.execute("CREATE INDEX tags_tag_obj ON tags(tag, obj)")
    db.execute("ANALYZE")

    ztree = None
    zdb = None
    zodb_path = os.path.join(root, "peer.fs")
    if ZODB is not None:
        zdb = ZODB.DB(ZODB.FileStorage.FileStorage(zodb_path))
        conn = zdb.open()
        zroot = conn.root()
        ztree = zroot["by_key"] = BTrees.IOBTree.IOBTree()
        zp = zroot["p"] = BTrees.IOBTree.IOBTree()
        for i in range(n):
            z = ZItem(keys[i])
            ztree[keys[i]] = z
            if i % 100 == 0:
                zp[i] = z
            if i == 0:
                zroot["first"] = z
        transaction.commit()

    ab = "SELECT obj FROM tags WHERE tag='a' INTERSECT SELECT obj FROM tags WHERE tag='b'"
    a_or_b = "SELECT obj FROM tags WHERE tag='a' UNION SELECT obj FROM tags WHERE tag='b'"
    a_not_b = "SELECT obj FROM tags WHERE tag='a' EXCEPT SELECT obj FROM tags WHERE tag='b'"
    queries = [("AND", lambda: vorlen.find("a", "b"), ab),
               ("OR", lambda: vorlen.find(["a", "b"]), a_or_b),
               ("AND NOT", lambda: vorlen.find("a", vorlen.no("b")), a_not_b)]

    def compare(name, ours, sqlite_fn, zodb_fn=None):
        if not pattern.search(f"large/{n}/{name}"):
            return
        assert ours() == sqlite_fn(), name
        if zodb_fn is not None:
            assert ours() == zodb_fn(), name
        mine, theirs, z = [], [], []
        for _ in range(ROUNDS):
            mine.append(median(ours, 1))
            theirs.append(median(sqlite_fn, 1))
            if zodb_fn is not None:
                z.append(median(zodb_fn, 1))
        report(f"{name} n={n}", statistics.median(mine),
               [("ZODB", statistics.median(z) if z else None), ("SQLite", statistics.median(theirs))])

    for name, query, sql in queries:
        compare(f"tag count {name}", lambda q=query: len(q()),
                lambda s=sql: db.execute(f"SELECT COUNT(*) FROM ({s})").fetchone()[0])
    for name, query, sql in queries:
        join = f"SELECT i.key FROM items i JOIN ({sql}) q ON q.obj = i.id"
        compare(f"tag fetch {name}", lambda q=query: sum(o.key for o in q()),
                lambda s=join: sum(k for (k,) in db.execute(s)))
    for fraction in FRACTIONS:
        width = max(1, int(n * fraction))
        low = rng.randrange(0, n - width)
        high = low + width - 1
        label = f"{fraction * 100:g}%"
        compare(f"range count {label}", lambda: len(ix.select(low, high)),
                lambda: db.execute("SELECT COUNT(*) FROM items WHERE key BETWEEN ? AND ?", (low, high)).fetchone()[0],
                (lambda: len(ztree.keys(low, high))) if ztree is not None else None)
        compare(f"range fetch {label}", lambda: sum(o.key for o in ix.select(low, high)),
                lambda: sum(k for (k,) in db.execute("SELECT key FROM items WHERE key BETWEEN ? AND ?", (low, high))),
                (lambda: sum(o.key for o in ztree.values(low, high))) if ztree is not None else None)
    compare("sort 1% tag query by key", lambda: [o.key for o in ix.sort(vorlen.find("p"))],
            lambda: [k for (k,) in db.execute(
                "SELECT i.key FROM tags t JOIN items i ON i.id = t.obj WHERE t.tag = 'p' ORDER BY i.key")],
            (lambda: [o.key for o in sorted(zp.values(), key=lambda o: o.key)]) if ztree is not None else None)
    db.close()
    if zdb is not None:
        zdb.close()
    vorlen.close()

    if pattern.search(f"large/{n}/open"):
        mine = [fresh_process(OPEN_VORLEN, root) for _ in range(ROUNDS)]
        theirs = [fresh_process(OPEN_SQLITE, sqlite_path) for _ in range(ROUNDS)]
        z = [fresh_process(OPEN_ZODB, zodb_path) for _ in range(ROUNDS)] if ZODB is not None else []
        report(f"_init + open + read one, n={n}", statistics.median(mine),
               [("ZODB", statistics.median(z) if z else None), ("SQLite", statistics.median(theirs))])
        imports = [fresh_process(IMPORT_LOCKS) for _ in range(ROUNDS)]
        print(f"{'importing the lock library (fasteners)':<40} {statistics.median(imports) * 1e3:>11.3f} ms")


def main():
    pattern = re.compile(sys.argv[1] if len(sys.argv) > 1 else ".")
    base = os.environ.get("VORLEN_BENCH_DIR") or os.path.join(HERE, "..", "build", "bench-data")
    os.makedirs(base, exist_ok=True)
    print(f"store peers: medians of {ROUNDS}; ratio = peer / vorlen (above 1: vorlen faster); "
          f"ZODB {'present' if ZODB else 'missing'}; sqlite {sqlite3.sqlite_version} WAL synchronous=FULL")
    with tempfile.TemporaryDirectory(prefix="bench-peers-", dir=base) as work:
        for n in SMALL:
            small_store(work, n, pattern)
        large_store(work, LARGE, pattern)


if __name__ == "__main__":
    main()
