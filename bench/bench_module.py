"""The cost of one call into the module, beside the cheapest call Python has.

Each figure is the time per call of a timeit loop over the call itself, the
best of several rounds; the rounds of a target and of its peer `len(())`
alternate, so both see the same machine. Measured alone,
and while a second thread calls the same thing without pause (the module's
calls then also meet the API lock). Prints the figures and the ratio against
`len(())` of the same scenario.

    python3 bench/bench_module.py [filter regex]
"""
import re
import sys
import tempfile
import threading
import timeit

import vorlen

CALLS = 200_000
ROUNDS = 7


# The functions are bound to plain names, as `len` is one: the figures compare the
# calls, not an attribute lookup on the module.
SCOPE = {"build_flags": vorlen.build_flags, "get_config": vorlen.get_config}


def best_ns(statements):
    """The best time per call of each statement, their rounds interleaved."""
    timers = [timeit.Timer(statement, globals=SCOPE) for statement in statements]
    best = [float("inf")] * len(timers)
    for _ in range(ROUNDS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(CALLS) / CALLS * 1e9)
    return best


def per_call_ns(statements):
    return best_ns(statements)


def with_second_thread(statements):
    """As per_call_ns, while a second thread runs the statement being measured."""
    results = []
    for statement in statements:
        stop = threading.Event()
        code = compile(statement, "<bench>", "eval")
        scope = dict(SCOPE)

        def other():
            while not stop.is_set():
                eval(code, scope)

        thread = threading.Thread(target=other)
        thread.start()
        try:
            results.append(best_ns([statement])[0])
        finally:
            stop.set()
            thread.join()
    return results


def main(pattern):
    selected = re.compile(pattern)
    root = tempfile.mkdtemp(prefix="vorlen-bench-")
    vorlen._init(root, {"autocommit": False})
    targets = {"build_flags": "build_flags()", "get_config": "get_config()"}
    print(f"{'benchmark':<46}{'target':<16}{'ns/call':>12}{'vs len(())':>12}")
    for scenario, measure in [("1thread", per_call_ns), ("2threads", with_second_thread)]:
        rows = [(f"BM_Call<{name}>/{scenario}", name, statement) for name, statement in targets.items()]
        rows = [row for row in rows if selected.search(row[0])]
        if not rows:
            continue
        base, *figures = measure(["len(())"] + [statement for _, _, statement in rows])
        print(f"{'BM_Call<len>/' + scenario:<46}{'len(())':<16}{base:>12.1f}{'1.00x':>12}")
        for (label, name, _), figure in zip(rows, figures):
            print(f"{label:<46}{name:<16}{figure:>12.1f}{figure / base:>11.2f}x")
    vorlen.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
