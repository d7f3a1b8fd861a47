"""The persistent list, dict and set beside Python's own and ZODB's.

For N = 10^4 and 10^5 items, each target runs: append of N ints followed by a
commit (the vorlen List held by a root singleton, autocommit off; the
PersistentList held by the root of a FileStorage database, committed with
`transaction.commit()`; the builtin list has nothing to commit), N reads at
random positions, and one full iteration. Each figure is the median of 5 runs,
each run on a fresh container. Written as Google Benchmark JSON
(build/bench/bench_collections.json) and printed by bench/report.py with the
ratios against vorlen. ZODB is imported from build/bench-deps when dev/bench.sh
could install it there; without it only the builtin peer runs.

The dict and the set, for int and str keys: filling with N items by `d[k] = v`
(`s.add(k)`) followed by a commit, N gets `d[k]` of present keys in random
order, and N membership tests of present (hits) and absent (misses) keys, for
vorlen (a root singleton holding the collection, autocommit off), the builtin
dict and set (the floor), ZODB's PersistentMapping, and BTrees' OOBTree and
OOTreeSet (held by the root of a FileStorage database).

    python3 bench/bench_collections.py [filter regex]
"""
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import vorlen

SIZES = (10_000, 100_000)
RUNS = 5
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "build", "bench", "bench_collections.json")

sys.path.append(os.path.join(HERE, "..", "build", "bench-deps"))
try:
    import transaction
    from BTrees.OOBTree import OOBTree, OOTreeSet
    from persistent.list import PersistentList
    from persistent.mapping import PersistentMapping
    from ZODB import DB
    from ZODB.FileStorage import FileStorage
except ImportError:
    DB = None


@vorlen.memo(id="bench-collections/Root", singleton=True)
class BenchRoot:
    pass


class VorlenTarget:
    name = "vorlen"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorlen-bench-")
        vorlen._init(self.dir, {"autocommit": False})
        self.runs = 0

    def fresh(self):
        self.runs += 1
        vorlen.open(f"run{self.runs}")
        root = BenchRoot()
        root.items = vorlen.list()
        return root.items

    def commit(self):
        vorlen.commit()

    def close(self):
        vorlen.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BuiltinTarget:
    name = "list"

    def fresh(self):
        return []

    def commit(self):
        pass

    def close(self):
        pass


class ZodbTarget:
    name = "ZODB"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zodb-bench-")
        self.db = None
        self.runs = 0

    def fresh(self):
        if self.db is not None:
            transaction.abort()
            self.db.close()
        self.runs += 1
        self.db = DB(FileStorage(os.path.join(self.dir, f"run{self.runs}.fs")))
        root = self.db.open().root()
        root["items"] = PersistentList()
        transaction.commit()
        return root["items"]

    def commit(self):
        transaction.commit()

    def close(self):
        if self.db is not None:
            transaction.abort()
            self.db.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(target, n, positions):
    """One run of the three operations on a fresh container: seconds each."""
    items = target.fresh()
    start = time.perf_counter()
    append = items.append
    for i in range(n):
        append(i)
    target.commit()
    appended = time.perf_counter() - start
    start = time.perf_counter()
    for p in positions:
        items[p]
    read = time.perf_counter() - start
    start = time.perf_counter()
    for _ in items:
        pass
    iterated = time.perf_counter() - start
    return {"ListAppend": appended, "ListRead": read, "ListIterate": iterated}


def run_json(what, target, args, seconds, items=None):
    items = args if items is None else items
    return {
        "name": f"BM_{what}<{target}>/{args}",
        "run_name": f"BM_{what}<{target}>/{args}",
        "run_type": "iteration",
        "iterations": 1,
        "real_time": seconds * 1e6,
        "cpu_time": seconds * 1e6,
        "time_unit": "us",
        "items_per_second": items / seconds if seconds else 0.0,
    }


# --- dict and set ---

HASH_OPS = {"dict": ("DictFill", "DictGet"), "set": ("SetFill", "SetHit", "SetMiss")}


class VorlenHashTarget:
    name = "vorlen"
    kinds = ("dict", "set")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorlen-bench-")
        vorlen._init(self.dir, {"autocommit": False})
        self.runs = 0

    def fresh(self, kind):
        self.runs += 1
        vorlen.open(f"hash{self.runs}")
        root = BenchRoot()
        root.items = vorlen.dict() if kind == "dict" else vorlen.set()
        return root.items

    def commit(self):
        vorlen.commit()

    def close(self):
        vorlen.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BuiltinHashTarget:
    kinds = ("dict", "set")

    def __init__(self):
        self.name = "builtin"

    def fresh(self, kind):
        return {} if kind == "dict" else set()

    def commit(self):
        pass

    def close(self):
        pass


class ZodbHashTarget:
    """A ZODB container of one kind held by a FileStorage database's root."""

    def __init__(self, name, kinds, make):
        self.name = name
        self.kinds = kinds
        self.make = make
        self.dir = tempfile.mkdtemp(prefix="zodb-bench-")
        self.db = None
        self.runs = 0

    def fresh(self, kind):
        if self.db is not None:
            transaction.abort()
            self.db.close()
        self.runs += 1
        self.db = DB(FileStorage(os.path.join(self.dir, f"run{self.runs}.fs")))
        root = self.db.open().root()
        root["items"] = self.make()
        transaction.commit()
        return root["items"]

    def commit(self):
        transaction.commit()

    def close(self):
        if self.db is not None:
            transaction.abort()
            self.db.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def hash_keys(key_kind, n):
    """N distinct present keys in random order and N absent ones."""
    rng = random.Random(n)
    if key_kind == "int":
        present = rng.sample(range(2**40), n)
        absent = [2**41 + k for k in present]
    else:
        present = [f"key:{k:012d}" for k in rng.sample(range(10**12), n)]
        absent = ["miss" + k[3:] for k in present]
    return present, absent


def measure_hash(target, kind, present, absent):
    """One run on a fresh container: seconds per operation."""
    items = target.fresh(kind)
    probe = present[::-1]
    start = time.perf_counter()
    if kind == "dict":
        for k in present:
            items[k] = 1
    else:
        add = items.add
        for k in present:
            add(k)
    target.commit()
    filled = time.perf_counter() - start
    if kind == "dict":
        start = time.perf_counter()
        for k in probe:
            items[k]
        return {"DictFill": filled, "DictGet": time.perf_counter() - start}
    start = time.perf_counter()
    for k in probe:
        k in items
    hits = time.perf_counter() - start
    start = time.perf_counter()
    for k in absent:
        k in items
    return {"SetFill": filled, "SetHit": hits, "SetMiss": time.perf_counter() - start}


def hash_names():
    targets = ("vorlen", "builtin", "PersistentMapping", "OOBTree", "OOTreeSet")
    return [f"BM_{w}<{t}>/{k}/{n}" for ops in HASH_OPS.values() for w in ops for t in targets
            for k in ("int", "str") for n in SIZES]


def run_hash(selected):
    """The dict and set benchmarks: results in the run format of run_json."""
    if not any(selected.search(name) for name in hash_names()):
        return []
    targets = [VorlenHashTarget(), BuiltinHashTarget()]
    if DB:
        targets += [
            ZodbHashTarget("PersistentMapping", ("dict",), PersistentMapping),
            ZodbHashTarget("OOBTree", ("dict",), OOBTree),
            ZodbHashTarget("OOTreeSet", ("set",), OOTreeSet),
        ]
    results = []
    try:
        for kind, ops in HASH_OPS.items():
            for key_kind in ("int", "str"):
                for n in SIZES:
                    present, absent = hash_keys(key_kind, n)
                    chosen = [t for t in targets if kind in t.kinds]
                    samples = {t.name: [] for t in chosen}
                    for _ in range(RUNS):
                        for target in chosen:
                            samples[target.name].append(measure_hash(target, kind, present, absent))
                    for target in chosen:
                        for what in ops:
                            median = statistics.median(run[what] for run in samples[target.name])
                            results.append(run_json(what, target.name, f"{key_kind}/{n}", median, n))
    finally:
        for target in targets:
            target.close()
    return results


def main(pattern):
    selected = re.compile(pattern)
    names = [f"BM_{w}<{t}>/{n}" for w in ("ListAppend", "ListRead", "ListIterate")
             for t in ("vorlen", "list", "ZODB") for n in SIZES]
    if not any(selected.search(name) for name in names):
        results = run_hash(selected)
        if results:
            write_report(results)
        return
    targets = [VorlenTarget(), BuiltinTarget()] + ([ZodbTarget()] if DB else [])
    if not DB:
        print("ZODB not importable: the builtin list is the only peer")
    results = []
    try:
        for n in SIZES:
            positions = [random.Random(n).randrange(n) for _ in range(n)]
            samples = {t.name: [] for t in targets}
            # The targets' runs alternate, so all of them see the same machine.
            for _ in range(RUNS):
                for target in targets:
                    samples[target.name].append(measure(target, n, positions))
            for target in targets:
                for what in ("ListAppend", "ListRead", "ListIterate"):
                    median = statistics.median(run[what] for run in samples[target.name])
                    results.append(run_json(what, target.name, n, median))
    finally:
        for target in targets:
            target.close()
    results += run_hash(selected)
    write_report([r for r in results if selected.search(r["name"])])


def write_report(results):
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)
    subprocess.run([sys.executable, os.path.join(HERE, "report.py"), OUT], check=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
