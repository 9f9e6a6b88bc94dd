#!/usr/bin/env python3
"""CSV import into a new database file: eqx-load against the sqlite3 shell's
.import, the same file in the same run, best of --runs. Rows are (u64, u16,
16-byte text), as in eqx-bench. Prints a Markdown table of rows per second,
then one of file sizes: as loaded, compacted (eqx-load --compact), with a
key index on the first column, against SQLite's file with and without an
index on it.

    python3 bench/load.py build-bench/tools/eqx-load [--rows N] [--runs K]
"""
import argparse
import os
import random
import shutil
import string
import subprocess
import sys
import tempfile
import time


def make_csv(path, rows):
    rnd = random.Random(1)
    letters = string.ascii_lowercase
    with open(path, "w", newline="") as f:
        f.write("a,b,c\n")
        for _ in range(rows):
            text = "".join(rnd.choice(letters) for _ in range(16))
            f.write(f"{rnd.getrandbits(63)},{rnd.getrandbits(16)},{text}\n")


def best(runs, target, command):
    """The shortest of runs wall times of command, each into a fresh target."""
    times = []
    for _ in range(runs):
        if os.path.exists(target):
            os.remove(target)
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("load", help="the eqx-load binary")
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="eqx-load-bench-")
    try:
        csv = os.path.join(work, "rows.csv")
        make_csv(csv, args.rows)
        db = os.path.join(work, "rows.db")
        jobs = [
            ("eqx-load, types inferred", [args.load, db, "--csv", csv, "--table", "rows"]),
            ("eqx-load --types u64,u16,str", [args.load, db, "--csv", csv, "--table", "rows", "--types", "u64,u16,str"]),
        ]
        if shutil.which("sqlite3"):
            create = "CREATE TABLE rows(a INTEGER, b INTEGER, c TEXT);"
            jobs.append(("sqlite3 .import (typed table, synchronous=FULL)",
                         ["sqlite3", db, create, f".import --csv --skip 1 {csv} rows"]))
            jobs.append(("sqlite3 .import (typed table, synchronous=OFF)",
                         ["sqlite3", db, "PRAGMA synchronous=OFF;", create, f".import --csv --skip 1 {csv} rows"]))
        else:
            print("sqlite3 not found: its rows are left out", file=sys.stderr)
        results = [(name, best(args.runs, db, cmd)) for name, cmd in jobs]
        peer = next((t for name, t in results if name.startswith("sqlite3") and "FULL" in name), None)
        print(f"| job ({args.rows} rows, best of {args.runs}) | seconds | rows per second | against sqlite3 (FULL) |")
        print("|---|---|---|---|")
        for name, t in results:
            if not peer or t == peer:
                ratio = ""
            else:
                ratio = f"{peer / t:.2f}x faster" if t < peer else f"{t / peer:.2f}x slower"
            print(f"| {name} | {t:.3f} | {args.rows / t:,.0f} | {ratio} |")
        sizes = []
        def made(name, command, path):
            if os.path.exists(path):
                os.remove(path)
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
            sizes.append((name, os.path.getsize(path)))
        loaded, compact = os.path.join(work, "loaded.db"), os.path.join(work, "compact.db")
        made("eqx-load", [args.load, loaded, "--csv", csv, "--table", "rows", "--types", "u64,u16,str"], loaded)
        made("eqx-load, then --compact", [args.load, compact, "--compact", loaded], compact)
        made("eqx-load --index a", [args.load, loaded, "--csv", csv, "--table", "rows", "--types", "u64,u16,str", "--index", "a"], loaded)
        made("eqx-load --index a, then --compact", [args.load, compact, "--compact", loaded], compact)
        if shutil.which("sqlite3"):
            lite = os.path.join(work, "lite.db")
            create = "CREATE TABLE rows(a INTEGER, b INTEGER, c TEXT);"
            made("sqlite3 .import", ["sqlite3", lite, create, f".import --csv --skip 1 {csv} rows"], lite)
            made("sqlite3 .import, CREATE INDEX on a", ["sqlite3", lite, create, f".import --csv --skip 1 {csv} rows",
                                                         "CREATE INDEX ia ON rows(a);"], lite)
        print()
        print(f"| file ({args.rows} rows) | bytes | bytes per row |")
        print("|---|---|---|")
        for name, size in sizes:
            print(f"| {name} | {size:,} | {size / args.rows:.1f} |")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
