#!/usr/bin/env python3
"""Runs `eqx-space-bench --micro` of two builds (before and after) in turns and
prints a markdown table of the medians, with each job's ratio against its goal.

    space_micro.py BEFORE AFTER [--runs R] [--n N] [--reps K] [--cpu C]

BEFORE and AFTER are eqx-space-bench binaries; each run of one prints, per
job, the median of its K repetitions of N operations; the table gives the
median over the R runs of each (run in turns: before, after, before, ...).
--cpu pins every run to one core with taskset."""
import argparse
import statistics
import subprocess

GOALS = {"insert": 1.1, "append": 1.1, "set-same": 1.1, "set-other": 1.1, "update": 1.2, "update-warm": 1.2}
NAMES = {
    "insert": "one-call insert (u64, u16, text of 12-20 bytes)",
    "append": "list append (8-byte elements)",
    "set-same": "text set, same length",
    "set-other": "text set, another length (12 and 20 bytes in turn)",
    "update": "update that frees: delete + insert (before: eqx_dataDel, after: eqx_dataRemove)",
    "update-warm": "the same, the handle's first delete untimed",
}


def run(binary, args):
    out = subprocess.run(binary + args, check=True, capture_output=True, text=True).stdout
    return {name: float(ns) for name, ns in (line.split() for line in out.splitlines() if line.strip())}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--cpu", type=int)
    a = ap.parse_args()
    pin = ["taskset", "-c", str(a.cpu)] if a.cpu is not None else []
    args = ["--micro", "--n", str(a.n), "--reps", str(a.reps)]
    got = {"before": [], "after": []}
    for _ in range(a.runs):
        for side in ("before", "after"):
            got[side].append(run(pin + [getattr(a, side)], args))
    print(f"ns per operation, medians of {a.runs} runs of each build in turns "
          f"({a.reps} repetitions of {a.n} operations a run)\n")
    print("| job | before | after | ratio | goal | runs' range before / after |")
    print("|---|---|---|---|---|---|")
    for job in got["after"][0]:
        b = [r[job] for r in got["before"]]
        f = [r[job] for r in got["after"]]
        mb, mf = statistics.median(b), statistics.median(f)
        ratio = mf / mb
        verdict = "met" if ratio <= GOALS[job] else "missed"
        print(f"| {NAMES.get(job, job)} | {mb:.1f} | {mf:.1f} | {ratio:.2f}x | "
              f"{GOALS[job]}x: {verdict} | {min(b):.0f}-{max(b):.0f} / {min(f):.0f}-{max(f):.0f} |")


if __name__ == "__main__":
    main()
