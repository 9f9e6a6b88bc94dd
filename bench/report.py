#!/usr/bin/env python3
"""Runs eqx-bench and prints the Markdown table of bench/README.md.

usage: bench/report.py BUILD/bench/eqx-bench [--mib M] [extra benchmark flags]
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd = [sys.argv[1], "--benchmark_format=json"] + sys.argv[2:]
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

    peers = ["vector", "array", "floor", "SQLite-memory", "SQLite-file", "LMDB"]
    units = {"Grow": "ns per MiB", "Copy": "ns per MiB", "ListRandom": "ns per lookup",
             "TreeLookup": "ns per lookup", "ListAppend": "ns per element",
             "ListWalk": "ns per element", "KeyFind": "ns per lookup",
             "KeyWalk": "ns per record", "InsertKeyed": "ns per row"}
    print("| job | N | eQX | " + " | ".join(peers) + " |")
    print("|---|---|---|" + "---|" * len(peers))
    jobs = []
    for (job, system, n) in cost:
        if (job, n) not in jobs:
            jobs.append((job, n))
    def peer(job, p, n):  # "Scan batch" is compared with the peers' "Scan"
        return cost.get((job, p, n), cost.get((job.split(" ")[0], p, n)))

    for job, n in jobs:
        mine = cost.get((job, "eQX", n))
        if mine is None:
            continue
        cells = []
        for p in peers:
            theirs = peer(job, p, n)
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


if __name__ == "__main__":
    main()
