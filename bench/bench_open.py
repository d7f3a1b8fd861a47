"""Opening a stored prefix in a fresh workspace, up to the first object read.

A prefix of 100,000 objects (each referenced, in a chain from a singleton head)
beside a prefix holding only the head, read/write and read-only, and SQLite
opening a database of a 100,000-row table (and of a one-row table) and reading
one row. Each figure is the best time of several rounds of: open (the SQLite
connection included), read one object (or row); the fresh workspace is made
before the clock starts (BM_Init shows its own cost) and closing is not timed. The
rounds of all scenarios alternate, so all see the same machine. Prints each
figure and its ratio against the same open of the head-only prefix (SQLite:
of the one-row table), and the ratio of vorlen against SQLite.

    python3 bench/bench_open.py [filter regex]
"""
import os
import re
import sqlite3
import sys
import tempfile
import time

import vorlen

OBJECTS = 100_000
ROUNDS = 15


@vorlen.memo(id="bench-open/Head", singleton=True)
class Head:
    pass


@vorlen.memo(id="bench-open/Node")
class Node:
    pass


def build_store(root):
    vorlen._init(root, {"autocommit": False})
    for name, count in [("big", OBJECTS), ("empty", 0)]:
        vorlen.open(name)
        head = Head()
        head.count = count
        first = None
        # Built from the tail, so each node is referenced by the one before it.
        for i in range(count):
            node = Node()
            node.value = count - i
            node.next = first
            first = node
            if i % 10_000 == 9_999:
                vorlen.commit(name)
        head.first = first
        vorlen.commit(name)
        vorlen.close(name)
    vorlen.close()


def build_sqlite(path, rows):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, value INTEGER, next INTEGER)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", ((i, i, i + 1) for i in range(1, rows + 1)))
    db.commit()
    db.close()


def open_vorlen(root, name, mode):
    def run():
        # The workspace is fresh but made untimed: its own cost (mostly sizing
        # the page cache for its budget) does not depend on any prefix; it is
        # measured on its own below.
        vorlen._init(root, {"autocommit": False})
        start = time.perf_counter()
        vorlen.open(name, mode)
        head = vorlen.fetch(Head)
        first = head.first
        value = first.value if first is not None else head.count
        elapsed = time.perf_counter() - start
        vorlen.close()
        assert value == (1 if name == "big" else 0)
        return elapsed
    return run


def init_vorlen(root):
    def run():
        start = time.perf_counter()
        vorlen._init(root, {"autocommit": False})
        elapsed = time.perf_counter() - start
        vorlen.close()
        return elapsed
    return run


def open_sqlite(path):
    def run():
        start = time.perf_counter()
        db = sqlite3.connect(path)
        row = db.execute("SELECT value, next FROM t WHERE id = ?", (1,)).fetchone()
        elapsed = time.perf_counter() - start
        db.close()
        assert row[0] == 1
        return elapsed
    return run


def main(pattern):
    selected = re.compile(pattern)
    root = tempfile.mkdtemp(prefix="vorlen-bench-open-")
    build_store(root)
    big_db = os.path.join(root, "big.sqlite")
    one_db = os.path.join(root, "one.sqlite")
    build_sqlite(big_db, OBJECTS)
    build_sqlite(one_db, 1)
    scenarios = {
        "BM_OpenPrefix<vorlen>/rw/empty": open_vorlen(root, "empty", "rw"),
        "BM_OpenPrefix<vorlen>/rw/100000": open_vorlen(root, "big", "rw"),
        "BM_OpenPrefix<vorlen>/r/empty": open_vorlen(root, "empty", "r"),
        "BM_OpenPrefix<vorlen>/r/100000": open_vorlen(root, "big", "r"),
        "BM_Init<vorlen>/default-cache": init_vorlen(root),
        "BM_OpenPrefix<sqlite>/1": open_sqlite(one_db),
        "BM_OpenPrefix<sqlite>/100000": open_sqlite(big_db),
    }
    scenarios = {k: v for k, v in scenarios.items() if selected.search(k)}
    if not scenarios:
        return
    best = {name: float("inf") for name in scenarios}
    for _ in range(ROUNDS):
        for name, run in scenarios.items():
            best[name] = min(best[name], run())
    base = {
        "BM_OpenPrefix<vorlen>/rw/100000": "BM_OpenPrefix<vorlen>/rw/empty",
        "BM_OpenPrefix<vorlen>/r/100000": "BM_OpenPrefix<vorlen>/r/empty",
        "BM_OpenPrefix<sqlite>/100000": "BM_OpenPrefix<sqlite>/1",
    }
    print(f"{'benchmark':<40}{'us':>12}{'vs empty':>12}{'vs sqlite':>12}")
    sqlite = best.get("BM_OpenPrefix<sqlite>/100000")
    for name, seconds in best.items():
        us = seconds * 1e6
        ratio = f"{seconds / best[base[name]]:.2f}x" if base.get(name) in best else "-"
        vs_sqlite = f"{seconds / sqlite:.2f}x" if sqlite and name.startswith("BM_OpenPrefix<vorlen>") else "-"
        print(f"{name:<40}{us:>12.1f}{ratio:>12}{vs_sqlite:>12}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
