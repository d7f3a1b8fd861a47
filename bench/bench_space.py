"""Space after many overwrites: a prefix stays the size of what it holds.

10,000 objects (referenced from a singleton's list) each get one str attribute,
then every object's str is overwritten ROUNDS times, a commit every 1,000
updates. Beside it SQLite: a table of 10,000 rows with a TEXT column updated the
same way (WAL, synchronous=FULL, a transaction per 1,000 updates, checkpointed at
the end). Prints both files' sizes before and after the updates and their
ratio, the allocator's allocated bytes before and after beside the bytes of the
live strings, and what the page store wrote (full pages and page diffs): the
page store keeps every committed state, so each commit adds the diffs of the
pages it changed. A second vorlen run overwrites an int attribute the same way
(no records allocated or freed): the storage's own cost per commit.

Allocated bytes are summed over the slabs that serve general allocations:
size - admin space - remaining capacity. Slabs reserved for a special use (the
string pool, fixed-size slots) report no remaining capacity and are left out.

    python3 bench/bench_space.py [filter regex]      (VORLEN_BENCH_SPACE_ROUNDS=100)
"""
import os
import re
import sqlite3
import sys
import tempfile
import time

import vorlen

OBJECTS = 10_000
ROUNDS = int(os.environ.get("VORLEN_BENCH_SPACE_ROUNDS", "100"))
BATCH = 1_000
TEXT = 200


@vorlen.memo(id="bench-space/Root", singleton=True)
class Root:
    pass


@vorlen.memo(id="bench-space/Item")
class Item:
    pass


def text(i, r):
    head = f"{i}:{r}:"
    return head + "x" * (TEXT - len(head))


def file_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


def allocated_bytes():
    return sum(m["size"] - m["admin_space_size"] - m["remaining_capacity"]
               for m in vorlen.get_slab_metrics().values() if m["remaining_capacity"] > 0)


def page_store():
    stats = vorlen.get_storage_stats()
    diffs = stats["page_io_diff_bytes"]
    return stats["page_io_total_bytes"] - diffs, diffs


def run_vorlen(root, value):
    vorlen._init(root, {"autocommit": False})
    vorlen.open("space")
    store = Root()
    store.items = vorlen.list()
    for i in range(OBJECTS):
        item = Item()
        item.s = value(i, 0)
        store.items.append(item)
    vorlen.commit()
    data = os.path.join(root, "space.vln")
    before = file_size(data), allocated_bytes(), page_store()
    items = list(store.items)
    start = time.perf_counter()
    done = 0
    for r in range(1, ROUNDS + 1):
        for i, item in enumerate(items):
            item.s = value(i, r)
            done += 1
            if done % BATCH == 0:
                vorlen.commit()
    vorlen.commit()
    seconds = time.perf_counter() - start
    after = file_size(data), allocated_bytes(), page_store()
    vorlen.close()
    os.remove(data)
    return before, after, seconds


def run_sqlite(root):
    path = os.path.join(root, "space.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE items(id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO items VALUES (?, ?)", ((i, text(i, 0)) for i in range(OBJECTS)))
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    before = file_size(path) + file_size(path + "-wal")
    start = time.perf_counter()
    done = 0
    db.execute("BEGIN")
    for r in range(1, ROUNDS + 1):
        for i in range(OBJECTS):
            db.execute("UPDATE items SET s = ? WHERE id = ?", (text(i, r), i))
            done += 1
            if done % BATCH == 0:
                db.execute("COMMIT")
                db.execute("BEGIN")
    db.execute("COMMIT")
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    seconds = time.perf_counter() - start
    after = file_size(path) + file_size(path + "-wal")
    db.close()
    return before, after, seconds


def main(pattern):
    name = f"space/updates={OBJECTS * ROUNDS}"
    if not re.search(pattern, name):
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("VORLEN_BENCH_DIR")) as root:
        v0, v1, v_s = run_vorlen(root, text)
        i0, i1, i_s = run_vorlen(root, lambda i, r: i * 1000 + r)
        s_file0, s_file1, s_s = run_sqlite(root)
    live = OBJECTS * (TEXT + 2)
    commits = OBJECTS * ROUNDS // BATCH
    print(name)
    print(f"  vorlen file   {v0[0]:>12,} -> {v1[0]:>12,} bytes   ({v_s:.1f} s)")
    print(f"  sqlite file   {s_file0:>12,} -> {s_file1:>12,} bytes   ({s_s:.1f} s)")
    print(f"  vorlen file / sqlite file after: {v1[0] / s_file1:.2f}x (target <= 2x)")
    print(f"  vorlen allocated {v0[1]:>12,} -> {v1[1]:>12,} bytes (with an int attribute instead: {i1[1]:,});"
          f" live strings {live:,} bytes")
    print(f"  allocated / live after: {v1[1] / live:.2f}x; beyond the int run, which holds the same objects and list:"
          f" {(v1[1] - i1[1]) / live:.2f}x (target <= 1.2x)")
    print(f"  vorlen page store: full pages {v0[2][0]:,} -> {v1[2][0]:,}, page diffs {v0[2][1]:,} -> {v1[2][1]:,} bytes"
          f" ({(v1[2][1] - v0[2][1]) / commits:,.0f} bytes of diffs per commit)")
    print(f"  vorlen file, an int attribute overwritten the same way: {i0[0]:,} -> {i1[0]:,} bytes"
          f" ({(i1[0] - i0[0]) / commits:,.0f} bytes per commit; strings {(v1[0] - v0[0]) / commits:,.0f})   ({i_s:.1f} s)")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
