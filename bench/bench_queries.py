"""Tag queries from Python against SQLite on the same data.

N memo objects (10^5 and 10^6), tag "a" on every 10th and "b" on every 7th
(so 10% and about 14%, their AND about 1.4%), committed, autocommit off. The
figures are milliseconds per query, warm (the best of several rounds, vorlen
and SQLite alternating): the counts of the AND, the OR and the AND-NOT, and
walking the AND's objects. SQLite holds the same pairs in `tags(tag, obj)` with
an index on (tag, obj), WAL journal, and answers with INTERSECT, UNION and
EXCEPT counts and the AND's rows. Prints the figures and the ratio SQLite /
vorlen (above 1: vorlen is faster).

    python3 bench/bench_queries.py [filter regex]
    VORLEN_BENCH_QUERY_SIZES=100000 python3 bench/bench_queries.py
"""
import os
import re
import sqlite3
import sys
import tempfile
import time

import vorlen

ROUNDS = 7
SIZES = [int(n) for n in os.environ.get("VORLEN_BENCH_QUERY_SIZES", "100000,1000000").split(",")]


@vorlen.memo(id="bench-queries/Item")
class Item:
    pass


def best_ms(function, rounds=ROUNDS):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def build_vorlen(root, n):
    vorlen.close()
    vorlen._init(root, {"autocommit": False})
    vorlen.open("bench")
    items = []
    for i in range(n):
        item = Item()
        tags = []
        if i % 10 == 0:
            tags.append("a")
        if i % 7 == 0:
            tags.append("b")
        if tags:
            vorlen.tags(item).add(*tags)
        items.append(item)
    vorlen.commit()
    return items


def build_sqlite(path, n):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE tags(tag TEXT, obj INTEGER)")
    db.execute("CREATE INDEX tags_tag_obj ON tags(tag, obj)")
    rows = [("a", i) for i in range(0, n, 10)] + [("b", i) for i in range(0, n, 7)]
    db.executemany("INSERT INTO tags VALUES (?, ?)", rows)
    db.commit()
    return db


def scenarios(db):
    a_and_b = "SELECT obj FROM tags WHERE tag='a' INTERSECT SELECT obj FROM tags WHERE tag='b'"
    a_or_b = "SELECT obj FROM tags WHERE tag='a' UNION SELECT obj FROM tags WHERE tag='b'"
    a_not_b = "SELECT obj FROM tags WHERE tag='a' EXCEPT SELECT obj FROM tags WHERE tag='b'"

    def count(sql):
        return db.execute(f"SELECT COUNT(*) FROM ({sql})").fetchone()[0]

    return [
        ("count AND", lambda: len(vorlen.find("a", "b")), lambda: count(a_and_b)),
        ("count OR", lambda: len(vorlen.find(["a", "b"])), lambda: count(a_or_b)),
        ("count AND-NOT", lambda: len(vorlen.find("a", vorlen.no("b"))), lambda: count(a_not_b)),
        ("walk AND", lambda: sum(1 for _ in vorlen.find("a", "b")), lambda: len(db.execute(a_and_b).fetchall())),
    ]


def main():
    pattern = re.compile(sys.argv[1] if len(sys.argv) > 1 else ".")
    base = os.environ.get("VORLEN_BENCH_DIR") or os.path.join(os.getcwd(), "build", "bench-data")
    os.makedirs(base, exist_ok=True)
    print(f"{'benchmark':<32} {'vorlen ms':>10} {'sqlite ms':>10} {'ratio':>7}")
    for n in SIZES:
        with tempfile.TemporaryDirectory(dir=base) as root:
            items = build_vorlen(root, n)
            db = build_sqlite(os.path.join(root, "peer.sqlite"), n)
            for name, ours, peer in scenarios(db):
                label = f"{name} n={n}"
                if not pattern.search(label):
                    continue
                assert ours() == peer(), label
                ours()
                peer()
                mine = theirs = float("inf")
                for _ in range(ROUNDS):
                    mine = min(mine, best_ms(ours, 1))
                    theirs = min(theirs, best_ms(peer, 1))
                print(f"{label:<32} {mine:>10.3f} {theirs:>10.3f} {theirs / mine:>6.1f}x")
            db.close()
            del items
            vorlen.close()


if __name__ == "__main__":
    main()
