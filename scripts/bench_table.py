#!/usr/bin/env python3
"""Prints Google Benchmark JSON results as one table per case.

Benchmarks are named "<case>/<impl>"; impl "ours" is ours, any other a peer.
The time shown is the median of the repetitions (the plain run when there is
no median); the ratio is ours / that implementation, below 1 meaning faster.
"""
import json
import os
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def load(path):
    """Returns {case: {impl: seconds}} for one program's JSON output."""
    cases = {}
    with open(path) as f:
        doc = json.load(f)
    plain = {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            print(f"{path}: {b.get('name')}: {b.get('error_message')}", file=sys.stderr)
            continue
        name = b.get("run_name", b["name"])
        if "/" not in name:
            continue
        # Benchmarks whose work runs on other threads measure real time.
        clock = "cpu_time"
        if name.endswith("/real_time"):
            name, clock = name[: -len("/real_time")], "real_time"
        case, impl = name.rsplit("/", 1)
        seconds = b[clock] * UNITS.get(b.get("time_unit", "ns"), 1e-9)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                cases.setdefault(case, {})[impl] = seconds
        else:
            plain.setdefault((case, impl), []).append(seconds)
    for (case, impl), times in plain.items():
        impls = cases.setdefault(case, {})
        if impl not in impls:
            times.sort()
            impls[impl] = times[len(times) // 2]
    return cases


def show(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3f} {unit}"
    return f"{seconds / 1e-9:.1f} ns"


def main(paths):
    shown = 0
    for path in paths:
        cases = load(path)
        program = os.path.splitext(os.path.basename(path))[0]
        print(f"\n== {program}")
        if not cases:
            print("  no results")
            continue
        for case in sorted(cases):
            impls = cases[case]
            ours = impls.get("ours")
            print(f"\n{case}")
            print(f"  {'impl':<16} {'time (median)':>14} {'ours/impl':>10}")
            for impl in sorted(impls, key=lambda i: (i != "ours", i)):
                ratio = f"{ours / impls[impl]:.2f}" if ours is not None and impls[impl] > 0 else "-"
                print(f"  {impl:<16} {show(impls[impl]):>14} {ratio:>10}")
            shown += 1
        summary(cases)
    return 0 if shown else 1


def summary(cases):
    """With more than one peer, one line per case: ours / each peer."""
    peers = sorted({i for impls in cases.values() for i in impls if i != "ours"})
    if len(peers) < 2:
        return
    print(f"\n  ratios ours / peer")
    print(f"  {'case':<16} {'ours':>12}" + "".join(f" {p:>10}" for p in peers))
    for case in sorted(cases):
        impls = cases[case]
        ours = impls.get("ours")
        cells = []
        for p in peers:
            t = impls.get(p)
            cells.append(f"{ours / t:.2f}" if ours is not None and t else "-")
        print(f"  {case:<16} {show(ours) if ours is not None else '-':>12}" + "".join(f" {c:>10}" for c in cells))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
