"""Prints a benchmark run (Google Benchmark JSON) as a table with ratios.

Every benchmark named BM_X<target>/args is grouped by X and args; the ratio
column compares each target with vorlen's figure for the same arguments.
Rates are the benchmark's own items per second (pages, objects or keys, as the
benchmark counts them); user counters follow on the same line.
"""
import json
import re
import sys
from collections import defaultdict

# Keys Google Benchmark writes for every run; anything else numeric is a counter.
STANDARD_KEYS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type",
    "repetitions", "repetition_index", "threads", "iterations", "real_time",
    "cpu_time", "time_unit", "items_per_second", "bytes_per_second", "label",
    "error_occurred", "error_message", "aggregate_name", "aggregate_unit",
}


def counters(run):
    return " ".join(f"{k}={v:.4g}" for k, v in sorted(run.items())
                    if k not in STANDARD_KEYS and isinstance(v, (int, float)))


def main(path):
    with open(path) as f:
        text = f.read()
    if not text.strip():
        return  # the filter matched nothing in this executable
    runs = json.loads(text)["benchmarks"]
    groups = defaultdict(dict)
    for run in runs:
        if run.get("run_type") == "aggregate":
            continue
        m = re.match(r"BM_(\w+)<(?:vln::bench::)?(?:\(anonymous namespace\)::)?(\w+)>(/.*)?$", run["name"])
        if not m:
            continue
        what, target, args = m.group(1), m.group(2), m.group(3) or ""
        groups[(what, args)][target] = run
    # Wide enough for the longest name ("/iterations:N" suffixes included).
    name_width = max([46] + [len(what + args) + 2 for what, args in groups])
    target_width = max([16] + [len(target) + 2 for targets in groups.values() for target in targets])
    print(f"{'benchmark':<{name_width}}{'target':<{target_width}}{'time/iter':>14}{'items/s':>14}{'vs vorlen':>11}")
    for (what, args), targets in sorted(groups.items()):
        base = next((r for t, r in targets.items() if t.lower().startswith("vorlen")), None)
        for target, run in sorted(targets.items()):
            t = run["real_time"]
            unit = run["time_unit"]
            rate = run.get("items_per_second")
            ratio = f"{t / base['real_time']:.2f}x" if base else "-"
            print(f"{what + args:<{name_width}}{target:<{target_width}}{t:>11.1f} {unit:<2}{(rate or 0):>14.0f}{ratio:>11}  {counters(run)}".rstrip())


if __name__ == "__main__":
    main(sys.argv[1])
