"""A long random workload over one prefix, checked against a plain model.

The object graph: a singleton root holding a persistent dict of memo objects
(`objs`, key -> Item with int, str, float and bytes members), a persistent list
(ints, strs and items), a dict, a set, an ordered index of items and six tags.
Transaction n is drawn from Random(f"{seed}:{n}") and the model alone, so the
model after any transaction can be rebuilt without the store: a writer applies
the transactions, and anyone (a reader process, the writer that takes over
after a kill) compares what the store shows with the model of the same state.
About a fifth of the transactions run an atomic section that is approved or
cancelled.

The root's `n` is the number of the last transaction applied. After a
transaction the writer commits and, once the commit returned, appends n to its
log (flushed and synced): an acknowledged transaction.

Run it through dev/soak.sh; `python3 workload.py --help` lists the roles.
"""

import argparse
import copy
import os
import pickle
import random
import signal
import subprocess
import sys
import threading
import time
import traceback

import vorlen

TAGS = tuple(f"t{i}" for i in range(6))
KEYS = 24  # index keys 0..KEYS-1
PREFIX = "soak"


@vorlen.memo(singleton=True, id="soak/Root")
class Root:
    pass


@vorlen.memo(id="soak/Item")
class Item:
    pass


class Failure(AssertionError):
    pass


# --- the model ---


def new_model():
    return {
        "n": 0,
        "nextk": 0,
        "items": {},  # k -> {"i", "s", "f", "b"}
        "tags": {},  # k -> set of tags
        "ix": set(),  # (key, k)
        "l": [],  # ints, strs, ("item", k)
        "d": {},
        "s": set(),
    }


def _value(rng):
    return rng.choice((rng.randrange(-1000, 1000), f"v{rng.randrange(1000)}"))


def _attr(rng, name):
    if name == "i":
        return rng.randrange(-(2**40), 2**40)
    if name == "s":
        return "s" * rng.randrange(0, 3) + str(rng.randrange(10**6))
    if name == "f":
        return rng.randrange(-(10**6), 10**6) / 8.0
    return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 12)))


def _op(model, rng):
    """Draws one operation valid in the model, applies it to the model, returns it."""
    items = sorted(model["items"])
    kinds = ["new"] * 3 + ["attr"] * 3 + ["list", "dict", "set"] * 2
    if items:
        kinds += ["delete", "ixadd", "ixadd", "ixremove", "tag", "tag", "untag", "listitem"]
    kind = rng.choice(kinds)
    if kind == "new":
        k = model["nextk"]
        model["nextk"] += 1
        attrs = {name: _attr(rng, name) for name in "isfb"}
        model["items"][k] = attrs
        model["tags"][k] = set()
        return ("new", k, dict(attrs))
    if kind == "attr":
        if not items:
            return ("noop",)
        k = rng.choice(items)
        name = rng.choice("isfb")
        value = _attr(rng, name)
        model["items"][k][name] = value
        return ("attr", k, name, value)
    if kind == "delete":
        k = rng.choice(items)
        del model["items"][k]
        tags = sorted(model["tags"].pop(k))
        pairs = sorted(p for p in model["ix"] if p[1] == k)
        model["ix"] -= set(pairs)
        model["l"] = [v for v in model["l"] if v != ("item", k)]
        return ("delete", k, tags, pairs)
    if kind == "ixadd":
        k = rng.choice(items)
        key = rng.randrange(KEYS)
        model["ix"].add((key, k))
        return ("ixadd", key, k)
    if kind == "ixremove":
        pairs = sorted(model["ix"])
        if pairs and rng.random() < 0.8:
            key, k = rng.choice(pairs)
        else:
            key, k = rng.randrange(KEYS), rng.choice(items)
        model["ix"].discard((key, k))
        return ("ixremove", key, k)
    if kind == "tag":
        k = rng.choice(items)
        tag = rng.choice(TAGS)
        model["tags"][k].add(tag)
        return ("tag", k, tag)
    if kind == "untag":
        k = rng.choice(items)
        tag = rng.choice(sorted(model["tags"][k]) or TAGS)
        model["tags"][k].discard(tag)
        return ("untag", k, tag)
    if kind == "listitem":
        k = rng.choice(items)
        model["l"].append(("item", k))
        return ("append", ("item", k))
    if kind == "list":
        l = model["l"]
        choice = rng.random()
        if not l or choice < 0.5:
            v = _value(rng)
            l.append(v)
            return ("append", v)
        at = rng.randrange(len(l))
        if choice < 0.75:
            v = _value(rng)
            l[at] = v
            return ("lset", at, v)
        del l[at]
        return ("ldel", at)
    if kind == "dict":
        key = f"k{rng.randrange(40)}"
        if key in model["d"] and rng.random() < 0.4:
            del model["d"][key]
            return ("ddel", key)
        v = rng.choice((rng.randrange(10**6), f"d{rng.randrange(100)}", rng.randrange(1000) / 4.0))
        model["d"][key] = v
        return ("dset", key, v)
    v = _value(rng)
    if v in model["s"] and rng.random() < 0.5:
        model["s"].discard(v)
        return ("sdel", v)
    model["s"].add(v)
    return ("sadd", v)


def transaction(model, seed, n):
    """The steps of transaction n; the model moves to its state after it."""
    rng = random.Random(f"{seed}:{n}")
    steps = [("op", _op(model, rng)) for _ in range(rng.randrange(1, 5))]
    if rng.random() < 0.2:
        before = copy.deepcopy(model)
        steps.append(("begin",))
        steps += [("op", _op(model, rng)) for _ in range(rng.randrange(1, 4))]
        if rng.random() < 0.5:
            steps.append(("approve",))
        else:
            steps.append(("cancel",))
            model.clear()
            model.update(before)
        steps += [("op", _op(model, rng)) for _ in range(rng.randrange(0, 3))]
    model["n"] = n
    return steps


class Replay:
    """The model of state n, moved forward transaction by transaction from the
    nearest kept copy (one every 200 transactions)."""

    EVERY = 200

    def __init__(self, seed):
        self.seed = seed
        self.model = new_model()
        self.kept = {0: copy.deepcopy(self.model)}

    def at(self, n):
        if n < self.model["n"]:
            self.model = copy.deepcopy(self.kept[max(m for m in self.kept if m <= n)])
        while self.model["n"] < n:
            transaction(self.model, self.seed, self.model["n"] + 1)
            if self.model["n"] % self.EVERY == 0:
                self.kept.setdefault(self.model["n"], copy.deepcopy(self.model))
        return self.model


# --- the store ---


def create_root():
    root = Root()
    root.n = 0
    root.objs = {}
    root.l = []
    root.d = {}
    root.s = set()
    root.ix = vorlen.index()
    return root


def apply(root, step):
    op = step[0]
    if op == "noop":
        return
    objs = root.objs
    if op == "new":
        _, k, attrs = step
        item = Item()
        item.k = k
        for name, value in attrs.items():
            setattr(item, name, value)
        objs[k] = item
    elif op == "attr":
        _, k, name, value = step
        setattr(objs[k], name, value)
    elif op == "delete":
        _, k, tags, pairs = step
        item = objs[k]
        if tags:
            vorlen.tags(item).remove(*tags)
        for key, _k in pairs:
            root.ix.remove(key, item)
        l = root.l
        for at in reversed([i for i, v in enumerate(l) if isinstance(v, Item) and v.k == k]):
            del l[at]
        del objs[k]
        vorlen.delete(item)
    elif op == "ixadd":
        root.ix.add(step[1], objs[step[2]])
    elif op == "ixremove":
        root.ix.remove(step[1], objs[step[2]])
    elif op == "tag":
        vorlen.tags(objs[step[1]]).add(step[2])
    elif op == "untag":
        vorlen.tags(objs[step[1]]).remove(step[2])
    elif op == "append":
        v = step[1]
        root.l.append(objs[v[1]] if isinstance(v, tuple) else v)
    elif op == "lset":
        root.l[step[1]] = step[2]
    elif op == "ldel":
        del root.l[step[1]]
    elif op == "dset":
        root.d[step[1]] = step[2]
    elif op == "ddel":
        del root.d[step[1]]
    elif op == "sadd":
        root.s.add(step[1])
    elif op == "sdel":
        root.s.discard(step[1])
    else:
        raise ValueError(op)


def run_transaction(root, steps, on_commit=None):
    section = None
    for step in steps:
        if step[0] == "op":
            apply(root, step[1])
        elif step[0] == "begin":
            section = vorlen.begin_atomic()
        elif step[0] == "approve":
            section.close()
        else:
            section.cancel()


def expect(what, seen, want):
    if seen != want:
        raise Failure(f"{what}: store {seen!r}, model {want!r}")


def _listed(value):
    return ("item", value.k) if isinstance(value, Item) else value


def check(model, root, find, refcounts=True):
    """Compares the store seen through `root` (and `find`, the find of the same
    view) with the model; returns the number of comparisons."""
    expect("n", root.n, model["n"])
    objs = root.objs
    expect("objs", sorted(objs.keys()), sorted(model["items"]))
    checks = 2
    for k, attrs in sorted(model["items"].items()):
        item = objs[k]
        seen = {name: getattr(item, name) for name in "isfb"}
        expect(f"item {k}", (item.k, seen), (k, attrs))
        checks += 1
    expect("list", [_listed(v) for v in root.l], model["l"])
    expect("dict", dict(root.d.items()), model["d"])
    expect("set", set(root.s), model["s"])
    ix = root.ix
    expect("len(ix)", len(ix), len(model["ix"]))
    for key in range(KEYS):
        want = sorted(k for kk, k in model["ix"] if kk == key)
        expect(f"ix.select({key}, {key})", sorted(o.k for o in ix.select(key, key)), want)
    checks += 4 + KEYS
    for tag in TAGS:
        want = sorted(k for k, tags in model["tags"].items() if tag in tags)
        expect(f"find(Item, {tag!r})", sorted(o.k for o in find(Item, tag)), want)
    expect("find(Item)", sorted(o.k for o in find(Item)), sorted(model["items"]))
    checks += len(TAGS) + 1
    if refcounts:
        for k in sorted(model["items"]):
            want = (1 + len(model["tags"][k]) + sum(1 for p in model["ix"] if p[1] == k)
                    + model["l"].count(("item", k)))
            expect(f"getrefcount(item {k})", vorlen.getrefcount(objs[k]), want)
            checks += 1
    return checks


# --- roles ---


def replay_command(args, role):
    return (f"dev/soak.sh --seed {args.seed} --transactions {args.transactions}"
            f" --readers {args.readers} --kills {args.kills}   # failed in the {role}")


def report(args, role, error):
    print(f"[soak] FAILURE seed={args.seed} {role}: {error}", flush=True)
    print(f"[soak] replay: {replay_command(args, role)}", flush=True)
    if not isinstance(error, Failure):
        traceback.print_exc()


def read_log(path):
    """The last transaction the log acknowledges (0 when none)."""
    try:
        with open(path, "rb") as log:
            log.seek(0, os.SEEK_END)
            log.seek(max(0, log.tell() - 64))
            tail = log.read()
    except FileNotFoundError:
        return 0
    # A line cut short by a kill was never acknowledged.
    lines = tail[: tail.rfind(b"\n") + 1].split()
    return int(lines[-1]) if lines else 0


CHECKPOINT = 500


def _checkpoint_path(args, n):
    return os.path.join(os.path.dirname(args.log), f"model-{n}.pickle")


def _replay_from_checkpoint(args, n):
    """A Replay at state n, started from the last model kept on disk (the model
    of a state is a function of the seed alone: the files only save time)."""
    replay = Replay(args.seed)
    start = n - n % CHECKPOINT
    while start > 0:
        try:
            with open(_checkpoint_path(args, start), "rb") as kept:
                replay.model = pickle.load(kept)
            break
        except (OSError, EOFError, pickle.UnpicklingError):
            start -= CHECKPOINT
    replay.at(n)
    return replay


def _keep_checkpoint(args, model):
    path = _checkpoint_path(args, model["n"])
    with open(path + ".tmp", "wb") as out:
        pickle.dump(model, out)
    os.replace(path + ".tmp", path)


def writer(args):
    """Applies transactions up to args.transactions, committing each one and logging
    it once acknowledged. A takeover first checks what it found."""
    vorlen._init(args.root, {"autocommit": False})
    vorlen.open(PREFIX)
    acknowledged = read_log(args.log)
    replay = _replay_from_checkpoint(args, acknowledged)
    if acknowledged == 0 and not os.path.exists(args.log):
        root = create_root()
        vorlen.commit()
        found = 0
    else:
        root = vorlen.fetch(Root)
        found = root.n
        if found not in (acknowledged, acknowledged + 1):
            raise Failure(f"takeover found transaction {found}, last acknowledged {acknowledged}")
        check(replay.at(found), root, vorlen.find)
    log = open(args.log, "a")

    def acknowledge(n):
        log.write(f"{n}\n")
        log.flush()
        os.fsync(log.fileno())

    acknowledge(found)
    print(f"[soak] writer ready at transaction {found}", flush=True)
    rng = random.Random(f"{args.seed}:kill:{found}:{os.getpid()}")
    n = found
    model = replay.at(found)
    while n < args.transactions:
        n += 1
        steps = transaction(model, args.seed, n)
        run_transaction(root, steps)
        root.n = n
        if args.kills and rng.random() < args.self_kill:
            # Killed in the middle of the commit (or just before or after it).
            delay = rng.uniform(0, 0.004)
            threading.Timer(delay, os.kill, (os.getpid(), signal.SIGKILL)).start()
        vorlen.commit()
        acknowledge(n)
        if n % CHECKPOINT == 0 and not os.path.exists(_checkpoint_path(args, n)):
            _keep_checkpoint(args, model)
        if args.check_every and n % args.check_every == 0:
            check(model, root, vorlen.find)
    log.close()
    vorlen.close()


def reader(args):
    """Follows the writer read-only: the head and snapshots taken along the way
    must show the model of their state; states never go backwards."""
    rng = random.Random(f"{args.seed}:reader:{args.index}")
    while not os.path.exists(args.log) or read_log(args.log) == 0:
        time.sleep(0.01)
    vorlen._init(args.root, {"autocommit": False})
    vorlen.open(PREFIX, "r")
    replay = Replay(args.seed)
    snapshots = []  # (snapshot, model of its state, reference counts seen)
    last = 0
    checks = 0
    rounds = 0
    moved = 0
    while not os.path.exists(args.done):
        rounds += 1
        choice = rng.random()
        if choice < 0.4:
            vorlen.refresh()
        elif choice < 0.6:
            vorlen.wait(PREFIX, vorlen.get_state_num(PREFIX) + 1, rng.randrange(1, 50))
        # The refresh thread may move the head in the middle of a check: a
        # difference counts only when the state did not move meanwhile.
        state = vorlen.get_state_num(PREFIX)
        try:
            root = vorlen.fetch(Root)
            n = root.n
            if n < last:
                raise Failure(f"the head went back from transaction {last} to {n}")
            last = n
            checks += check(replay.at(n), root, vorlen.find)
        except Exception:
            if vorlen.get_state_num(PREFIX) == state:
                raise
            moved += 1
        root = None
        if rng.random() < 0.3:
            snap = vorlen.snapshot()
            n = snap.fetch(Root).n
            if n < last:
                raise Failure(f"a snapshot of the head shows transaction {n} after {last}")
            snapshots.append((snap, copy.deepcopy(replay.at(n)), {}))
            if len(snapshots) > 4:
                # Dropped, not closed: two snapshots of one head state share one view.
                snapshots.pop(rng.randrange(len(snapshots)))
        if snapshots and rng.random() < 0.5:
            snap, model, counts = rng.choice(snapshots)
            sroot = snap.fetch(Root)
            checks += check(model, sroot, snap.find, refcounts=False)
            # A snapshot's reference counts are those of its state, and do not move.
            for k in sorted(model["items"]):
                count = vorlen.getrefcount(sroot.objs[k])
                want = (1 + len(model["tags"][k]) + sum(1 for p in model["ix"] if p[1] == k)
                        + model["l"].count(("item", k)))
                if counts.setdefault(k, count) != count:
                    raise Failure(f"snapshot of transaction {model['n']}: getrefcount(item {k}) moved"
                                  f" from {counts[k]} to {count}")
                expect(f"snapshot of transaction {model['n']}: getrefcount(item {k})", count, want)
                checks += 1
            sroot = None
        time.sleep(rng.uniform(0, 0.01))
    snapshots.clear()
    vorlen.close()
    print(f"[soak] reader {args.index}: {rounds} rounds, {checks} checks, last transaction {last},"
          f" {moved} checks retried (head moved)", flush=True)


def run_role(args):
    role = f"{args.role} {getattr(args, 'index', '')}".strip()
    try:
        if args.role == "writer":
            writer(args)
        else:
            reader(args)
    except BaseException as error:  # noqa: B036 - every failure is reported with its seed
        report(args, role, error)
        os._exit(3)
    os._exit(0)


def supervise(args):
    """Runs the writer (killing and replacing it) and the readers; 0 when every
    process ended without a failure."""
    import tempfile

    root = args.root or tempfile.mkdtemp(prefix="vorlen-soak-")
    log = os.path.join(root, "acknowledged.log")
    done = os.path.join(root, "done")
    base = [sys.executable, os.path.abspath(__file__), "--seed", str(args.seed), "--root", root,
            "--transactions", str(args.transactions), "--log", log, "--done", done,
            "--kills", str(args.kills), "--self-kill", str(args.self_kill),
            "--readers", str(args.readers)]
    rng = random.Random(f"{args.seed}:supervisor")
    readers = [subprocess.Popen(base + ["--role", "reader", "--index", str(i)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True) for i in range(args.readers)]
    kills = 0
    takeovers = 0
    failed = []
    started = time.time()
    while True:
        writer_proc = subprocess.Popen(base + ["--role", "writer"], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
        killed_here = False
        out = ""
        if args.kills and kills < args.kills:
            # Most kills come while the writer commits transactions, after a random
            # number of them (the wanted kills spread over the run); some come
            # during its takeover.
            if rng.random() < 0.9:
                out = writer_proc.stdout.readline()
                target = read_log(log) + rng.randrange(1, 2 * max(1, args.transactions // args.kills))
                while writer_proc.poll() is None and read_log(log) < target:
                    time.sleep(0.002)
            time.sleep(rng.uniform(0, 0.02))
            if writer_proc.poll() is None:
                writer_proc.kill()
                killed_here = True
        more, _ = writer_proc.communicate()
        out += more
        code = writer_proc.returncode
        if code == -signal.SIGKILL:
            kills += 1
            takeovers += 1
            if not killed_here and args.verbose:
                print("[soak] writer killed itself inside a commit", flush=True)
        elif code != 0:
            failed.append(("writer", code, out))
            break
        else:
            if read_log(log) >= args.transactions:
                break
            takeovers += 1
        if args.verbose:
            print(f"[soak] transaction {read_log(log)}, kills {kills}", flush=True)
        if any(proc.poll() is not None for proc in readers):
            # A reader that ended early failed: stop here and report it.
            break
    open(done, "w").close()
    reader_lines = []
    for i, proc in enumerate(readers):
        out, _ = proc.communicate()
        if proc.returncode != 0:
            failed.append((f"reader {i}", proc.returncode, out))
        reader_lines += [line for line in out.splitlines() if line.startswith("[soak] reader")]
    checks = sum(int(line.split(", ")[1].split()[0]) for line in reader_lines)
    elapsed = time.time() - started
    for role, code, out in failed:
        print(f"[soak] {role} exited with {code}:\n{out}", flush=True)
    for line in reader_lines:
        print(line, flush=True)
    print(f"[soak] seed {args.seed}: {read_log(log)} transactions, {kills} kills, {args.readers} readers,"
          f" {checks} reader checks, {len(failed)} failures, {elapsed:.0f} s", flush=True)
    if failed:
        print(f"[soak] replay: {replay_command(args, 'run')}", flush=True)
    return 1 if failed else 0


def single(seed, transactions, root_dir, check_every=10):
    """One process, no kills: applies the transactions, checking the store against
    the model every check_every transactions and at the end; raises Failure (with
    the seed in its text) at the first difference."""
    vorlen._init(root_dir, {"autocommit": False})
    try:
        vorlen.open(PREFIX)
        root = create_root()
        vorlen.commit()
        model = new_model()
        for n in range(1, transactions + 1):
            steps = transaction(model, seed, n)
            try:
                run_transaction(root, steps)
                root.n = n
                vorlen.commit()
                if n % check_every == 0 or n == transactions:
                    check(model, root, vorlen.find)
            except Exception as error:
                raise Failure(f"seed {seed}, transaction {n} ({steps}): {error}") from error
    finally:
        vorlen.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--transactions", type=int, default=2000)
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--kills", type=int, default=20, help="kills of the writer wanted (0: none)")
    parser.add_argument("--self-kill", type=float, default=0.01,
                        help="chance per transaction that the writer kills itself during its commit")
    parser.add_argument("--root")
    parser.add_argument("--single", action="store_true", help="one process, no kills")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--role", choices=("writer", "reader"))
    parser.add_argument("--index", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--done")
    parser.add_argument("--check-every", type=int, default=0)
    args = parser.parse_args()
    if args.role:
        run_role(args)
    if args.single:
        import tempfile

        try:
            single(args.seed, args.transactions, args.root or tempfile.mkdtemp(prefix="vorlen-soak-"))
        except Failure as error:
            report(args, "single process", error)
            return 1
        print(f"[soak] seed {args.seed}: {args.transactions} transactions in one process, 0 failures")
        return 0
    return supervise(args)


if __name__ == "__main__":
    sys.exit(main())
