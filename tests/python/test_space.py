"""Space comes back: overwritten, removed and never-stored values free their records.

Each case repeats one kind of change thousands of times, committing as it goes,
and checks that the prefix's data file stays near its size after the first
commits. A record that is never freed makes the file grow with every change
(about 1 KiB each here, so tens of times over).
"""

import os

import pytest

import vorlen

TEXT = "x" * 1024
BLOB = b"y" * 1024


@vorlen.memo(singleton=True, id="test-space/Holder")
class Holder:
    pass


@vorlen.memo(id="test-space/Twice")
class Twice:
    def __init__(self, i):
        self.s = TEXT + "first"
        self.s = TEXT + str(i)
        self.n = i


@vorlen.memo(id="test-space/Failing")
class Failing:
    def __init__(self, i):
        self.s = TEXT + str(i)
        raise ValueError("refused")


def overwrite_str(holder, i):
    holder.s = TEXT + str(i)


def overwrite_bytes(holder, i):
    holder.b = BLOB + str(i).encode()


def remove_and_set(holder, i):
    holder.s = TEXT + str(i)
    del holder.s


def str_twice_in_init(holder, i):
    holder.obj = Twice(i)


def failing_init(holder, i):
    with pytest.raises(ValueError):
        Failing(i)


def two_strings(holder, i):
    holder.s = TEXT + str(i)
    holder.t = TEXT[:512] + str(i)


CHANGES = [overwrite_str, overwrite_bytes, remove_and_set, str_twice_in_init, failing_init]


def data_file(root):
    return os.path.getsize(os.path.join(root, "p.vln"))


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_repeated_changes_keep_the_file_small(root, change):
    vorlen.open("p")
    holder = Holder()
    baseline = None
    for i in range(8000):
        change(holder, i)
        if i % 500 == 499:
            vorlen.commit()
            if baseline is None:
                baseline = data_file(root)
    # 8000 records of 1 KiB each kept would add about 8 MiB.
    assert data_file(root) < 2 * baseline + (256 << 10), (baseline, data_file(root))


def test_values_read_back_after_their_old_records_are_reused(root):
    vorlen.open("p")
    holder = Holder()
    for i in range(3000):
        holder.s = TEXT + str(i)
        holder.b = BLOB + str(i).encode()
        if i % 250 == 249:
            vorlen.commit()
            assert holder.s == TEXT + str(i) and holder.b == BLOB + str(i).encode()
    vorlen.commit()
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    holder = Holder()
    assert holder.s == TEXT + "2999" and holder.b == BLOB + b"2999"


# --- The allocator's figures against a model of what is live ---------------------------------

def allocated():
    """Bytes the allocator holds in the slabs of general allocations (slabs reserved
    for a special use report no remaining capacity and are left out)."""
    return sum(m["size"] - m["admin_space_size"] - m["remaining_capacity"]
               for m in vorlen.get_slab_metrics().values() if m["remaining_capacity"] > 0)


def str_record(text):
    # The UTF-8 bytes after their length, packed 7 bits a byte (ASCII here).
    return len(text) + (1 if len(text) < 1 << 7 else 2 if len(text) < 1 << 14 else 3)


def bytes_record(blob):
    return 4 + len(blob)


@vorlen.memo(id="test-space/Slot")
class Slot:
    pass


def test_a_cancelled_section_leaves_values_and_space_as_before(root):
    vorlen.open("p")
    holder = Holder()
    holder.s = TEXT + "kept"
    holder.b = BLOB + b"kept"
    holder.seq = vorlen.list([TEXT + "item0", TEXT + "item1"])
    vorlen.commit()
    space, file = allocated(), data_file(root)
    for i in range(300):
        ctx = vorlen.begin_atomic()
        holder.s = TEXT + str(i)
        del holder.b
        holder.seq[0] = TEXT + "changed" + str(i)
        holder.seq.pop()
        holder.t = TEXT + "new" + str(i)
        ctx.cancel()
        assert holder.s == TEXT + "kept" and holder.b == BLOB + b"kept" and not hasattr(holder, "t")
        assert list(holder.seq) == [TEXT + "item0", TEXT + "item1"]
        if i % 50 == 49:
            vorlen.commit()
            # Nothing freed, nothing left behind: the records of the cancelled
            # values went with the section, those of the kept ones stayed.
            assert vorlen.get_cache_stats()["deferred_free_count"] == 0
            assert allocated() == space
    assert data_file(root) < file + (256 << 10)

    # Approved, the same changes free the old records at the next commit.
    ctx = vorlen.begin_atomic()
    holder.s = TEXT + "tail"
    holder.seq[0] = TEXT + "item9"
    ctx.close()
    vorlen.commit()
    assert allocated() == space
    assert holder.s == TEXT + "tail" and holder.seq[0] == TEXT + "item9"
    vorlen.close()
    vorlen._init(str(root), {"autocommit": False})
    vorlen.open("p", "r")
    holder = Holder()
    assert holder.s == TEXT + "tail" and holder.b == BLOB + b"kept"
    assert list(holder.seq) == [TEXT + "item9", TEXT + "item1"]


def test_a_snapshot_reads_old_strings_after_their_records_are_reused_at_the_head(root):
    vorlen.open("p")
    holder = Holder()
    holder.slots = vorlen.list(Slot() for _ in range(100))
    for i, slot in enumerate(holder.slots):
        slot.s = TEXT + "old%03d" % i
    vorlen.commit()
    slots = list(holder.slots)
    ids = [vorlen.uuid(slot) for slot in slots]
    space = allocated()
    snap = vorlen.snapshot()
    try:
        # Each round frees the previous round's records and writes as many again of
        # the same size: with the space staying the same, the snapshot's records
        # are written over at the head within the first rounds.
        for r in range(30):
            for i, slot in enumerate(slots):
                slot.s = TEXT + "%03d%03d" % (r, i)
            vorlen.commit()
            assert allocated() == space, r
        for i, ident in enumerate(ids):
            assert snap.fetch(ident).s == TEXT + "old%03d" % i
        assert [slot.s for slot in slots] == [TEXT + "029%03d" % i for i in range(100)]
    finally:
        snap.close()


def test_model_of_live_records_under_updates_copies_sections_and_reopen(root):
    """Random str and bytes updates, list copies and drops, commits, cancelled and
    approved atomic sections, snapshots and reopen: after every commit the
    allocator holds the model's live records beside a fixed amount of its own."""
    import random

    rnd = random.Random(51)
    vorlen.open("p")
    holder = Holder()
    holder.slots = vorlen.list(Slot() for _ in range(8))
    vorlen.commit()
    ids = [vorlen.uuid(slot) for slot in holder.slots]
    model = [dict() for _ in ids]   # slot -> attribute -> value (str, bytes or a list of str)
    base = allocated()

    def slots():
        return [vorlen.fetch(ident) for ident in ids]

    def live_bytes(state):
        total = 0
        for attrs in state:
            for value in attrs.values():
                if isinstance(value, str):
                    total += str_record(value)
                elif isinstance(value, bytes):
                    total += bytes_record(value)
                else:
                    total += sum(str_record(item) for item in value)
        return total

    def text():
        return "t" * rnd.randrange(100, 3000) + str(rnd.random())

    def change(state, objs):
        k = rnd.randrange(len(objs))
        obj, attrs = objs[k], state[k]
        op = rnd.randrange(8)
        if op == 0:
            attrs["s"] = obj.s = text()
        elif op == 1:
            attrs["b"] = obj.b = text().encode()
        elif op == 2 and attrs:
            name = rnd.choice(sorted(attrs))
            delattr(obj, name)
            del attrs[name]
        elif op == 3:
            items = [text() for _ in range(rnd.randrange(4))]
            obj.seq = vorlen.list(items)
            attrs["seq"] = items
        elif op == 4:
            # A copy owns records of its own: changing or dropping either side later
            # leaves the other readable.
            j = rnd.randrange(len(objs))
            if "seq" in state[j]:
                obj.seq = objs[j].seq.copy()
                attrs["seq"] = list(state[j]["seq"])
        elif op == 5 and "seq" in attrs:
            value = text()
            obj.seq.append(value)
            attrs["seq"].append(value)
        elif op == 6 and attrs.get("seq"):
            i = rnd.randrange(len(attrs["seq"]))
            value = text()
            obj.seq[i] = value
            attrs["seq"][i] = value
        elif op == 7 and attrs.get("seq"):
            obj.seq.pop()
            attrs["seq"].pop()

    def check(state, objs, where):
        for obj, attrs in zip(objs, state):
            for name in ("s", "b", "seq"):
                if name in attrs:
                    got = getattr(obj, name)
                    assert (list(got) if name == "seq" else got) == attrs[name], where
                else:
                    assert not hasattr(obj, name), where

    snap, snap_state = None, None
    for step in range(400):
        where = f"step {step}"
        objs = slots()
        action = rnd.randrange(20)
        if action < 14:
            change(model, objs)
        elif action < 16:
            # Cancelled: nothing of it stays.
            ctx = vorlen.begin_atomic()
            scratch = [{k: (list(v) if isinstance(v, list) else v) for k, v in a.items()} for a in model]
            for _ in range(rnd.randrange(1, 6)):
                change(scratch, objs)
            ctx.cancel()
            check(model, objs, where)
        elif action < 17:
            ctx = vorlen.begin_atomic()
            for _ in range(rnd.randrange(1, 6)):
                change(model, objs)
            ctx.close()
        else:
            vorlen.commit()
            check(model, objs, where)
            overhead = allocated() - base - live_bytes(model)
            # Lists keep blocks of their own and classes learn new fields: a few KiB.
            assert -(4 << 10) <= overhead <= (32 << 10), (where, overhead)
            assert vorlen.get_cache_stats()["deferred_free_count"] == 0
            if snap is not None:
                check(snap_state, [snap.fetch(ident) for ident in ids], where + " (snapshot)")
                snap.close()
                snap = None
            if action == 19:
                del objs
                vorlen.close()
                vorlen._init(str(root), {"autocommit": False})
                vorlen.open("p")
                check(model, slots(), where + " (reopened)")
            else:
                snap = vorlen.snapshot()
                snap_state = [{k: (list(v) if isinstance(v, list) else v) for k, v in a.items()} for a in model]
    if snap is not None:
        snap.close()
    vorlen.commit()
    check(model, slots(), "end")
    assert -(4 << 10) <= allocated() - base - live_bytes(model) <= (32 << 10)
