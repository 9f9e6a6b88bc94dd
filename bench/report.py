#!/usr/bin/env python3
"""Runs eqx-bench and prints the Markdown table of bench/README.md; with
--svg OUT.svg also draws the chart of the same run (python3-matplotlib).

usage: bench/report.py BUILD/bench/eqx-bench [--svg OUT.svg] [--mib M] [extra benchmark flags]
"""
import json
import math
import os
import subprocess
import sys


def pyplot():
    """matplotlib's pyplot, from Debian's python3-matplotlib when this
    interpreter does not have it (the same Python minor version)."""
    try:
        import matplotlib
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def chart(path, rows):
    """One horizontal bar per (job, N, peer): how many times faster eQX is
    (the peer's time over eQX's), on a log scale, faster to the right."""
    plt = pyplot()
    colours = {"vector": "#7f7f7f", "array": "#bcbd22", "floor": "#8c564b", "SQLite-memory": "#1f77b4",
               "SQLite-file": "#17becf", "LMDB": "#ff7f0e"}
    rows = list(reversed(rows))  # the table's first row at the top
    fig, ax = plt.subplots(figsize=(10, 0.22 * len(rows) + 1.6))
    ys = range(len(rows))
    ratios = [r[3] for r in rows]
    ax.barh(ys, [math.log10(x) for x in ratios], left=0, color=[colours.get(r[2], "#333333") for r in rows])
    ax.set_yticks(list(ys))
    def rows_of(n):  # 100000 as 10^5
        k = len(n) - 1
        return f"10^{k}" if n.isdigit() and n == "1" + "0" * k and k > 2 else n
    ax.set_yticklabels([f"{job} {rows_of(n)} vs {peer}" for job, n, peer, _ in rows], fontsize=7)
    lo = math.floor(min(math.log10(x) for x in ratios + [1]))
    hi = math.ceil(max(math.log10(x) for x in ratios + [1]))
    ticks = list(range(lo, hi + 1))
    ax.set_xlim(lo, hi)
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{10.0 ** t:g}x" for t in ticks])
    ax.axvline(0, color="black", linewidth=0.8)
    ax.set_xlabel("eQX against the peer: faster to the right, slower to the left (log scale)")
    handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in colours.values()]
    ax.legend(handles, list(colours), fontsize=7, loc="lower right")
    ax.set_title("eQX against each peer, every job, one run")
    fig.tight_layout()
    fig.savefig(path, format="svg")


def main():
    args = sys.argv[1:]
    svg = None
    if "--svg" in args:
        at = args.index("--svg")
        if at + 1 >= len(args):
            sys.exit("--svg needs a file name")
        svg = args[at + 1]
        del args[at:at + 2]
        if os.path.exists(svg):
            sys.exit(f"{svg} exists; remove it first")
    if not args:
        sys.exit(__doc__)
    cmd = [args[0], "--benchmark_format=json"] + args[1:]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    data = json.loads(out[out.index("{"):])
    cost = {}  # (job, system, n) -> ns per row
    for b in data["benchmarks"]:
        if "ns_per_row" not in b or b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        job, system = parts[0], parts[1]
        # eQX's other call paths (eQX-batch, eQX-onecall) are rows of their
        # own, against the same peers.
        if system.startswith("eQX-"):
            job, system = f"{job} {system[4:]}", "eQX"
        n = parts[2] if len(parts) > 2 else "-"
        cost[(job, system, n)] = b["ns_per_row"]

    peers = ["vector", "array", "floor", "SQLite-memory", "SQLite-file", "LMDB",
             "LMDB-nosync", "SQLite-full", "SQLite-off"]
    units = {"Grow": "ns per MiB", "Copy": "ns per MiB", "ListRandom": "ns per lookup",
             "TreeLookup": "ns per lookup", "ListAppend": "ns per element",
             "ListWalk": "ns per element", "KeyFind": "ns per lookup",
             "KeyWalk": "ns per record", "InsertKeyed": "ns per row",
             "Sync1000": "ns per record", "SyncIdle": "ns per call"}
    print("| job | N | eQX | " + " | ".join(peers) + " |")
    print("|---|---|---|" + "---|" * len(peers))
    jobs = []
    for (job, system, n) in cost:
        if (job, n) not in jobs:
            jobs.append((job, n))
    def peer(job, p, n):  # "Scan batch" is compared with the peers' "Scan"
        return cost.get((job, p, n), cost.get((job.split(" ")[0], p, n)))

    drawn = []  # (job, n, peer, how many times faster eQX is)
    for job, n in jobs:
        mine = cost.get((job, "eQX", n))
        if mine is None:
            continue
        cells = []
        for p in peers:
            theirs = peer(job, p, n)
            if theirs is not None and mine > 0 and theirs > 0:
                drawn.append((job, n, p, theirs / mine))
            if theirs is None:
                cells.append("")
            elif p in ("vector", "array", "floor"):
                cells.append(f"{theirs:.1f} (eQX {mine / theirs:.2f}x)")
            elif theirs >= mine:
                cells.append(f"{theirs:.1f} (eQX {theirs / mine:.2f}x faster)")
            else:
                cells.append(f"{theirs:.1f} (eQX {mine / theirs:.2f}x slower)")
        unit = units.get(job.split(" ")[0], "ns per row")
        print(f"| {job} ({unit}) | {n} | {mine:.1f} | " + " | ".join(cells) + " |")
    if svg:
        chart(svg, drawn)


if __name__ == "__main__":
    main()
