#!/usr/bin/env python3
"""The Python module eqx against the standard sqlite3 module in memory, the
same run: 10^6 rows of (u64, u16, 16-byte text), best of --runs.

    PYTHONPATH=build-python/python python3 bench/python_bench.py [--rows N] [--runs K]
"""
import argparse
import random
import sqlite3
import string
import time

import eqx


def best(runs, job):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        job()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--finds", type=int, default=10000)
    args = ap.parse_args()
    rnd = random.Random(1)
    letters = string.ascii_lowercase
    rows = [(rnd.getrandbits(63), rnd.getrandbits(16), "".join(rnd.choice(letters) for _ in range(16)))
            for _ in range(args.rows)]
    keys = [rows[rnd.randrange(len(rows))][0] for _ in range(args.finds)]

    def eqx_insert():
        db = eqx.Database()
        db.create_table("rows", [("a", "u64"), ("b", "u16"), ("c", "str")]).insert_many(rows)
        db.close()

    def lite_insert():
        db = sqlite3.connect(":memory:")
        db.execute("CREATE TABLE rows(a INTEGER, b INTEGER, c TEXT)")
        with db:
            db.executemany("INSERT INTO rows VALUES(?,?,?)", rows)
        db.close()

    edb = eqx.Database()
    et = edb.create_table("rows", [("a", "u64"), ("b", "u16"), ("c", "str")])
    et.insert_many(rows)
    et.index("a")
    ldb = sqlite3.connect(":memory:")
    ldb.execute("CREATE TABLE rows(a INTEGER, b INTEGER, c TEXT)")
    with ldb:
        ldb.executemany("INSERT INTO rows VALUES(?,?,?)", rows)
    ldb.execute("CREATE INDEX rows_a ON rows(a)")

    def eqx_scan():
        assert len(list(et)) == len(rows)

    def lite_scan():
        assert len(ldb.execute("SELECT a, b, c FROM rows").fetchall()) == len(rows)

    def eqx_find():
        for k in keys:
            assert et.find("a", k) is not None

    def lite_find():
        for k in keys:
            assert ldb.execute("SELECT a, b, c FROM rows WHERE a = ?", (k,)).fetchone() is not None

    jobs = [("insert_many / executemany in one transaction", eqx_insert, lite_insert, args.rows, "row"),
            ("iteration / fetchall of SELECT *", eqx_scan, lite_scan, args.rows, "row"),
            (f"find on an indexed u64 / indexed SELECT ... WHERE ({args.finds} keys)", eqx_find, lite_find,
             args.finds, "lookup")]
    print(f"| job ({args.rows} rows, best of {args.runs}) | eqx | sqlite3 | eqx against sqlite3 |")
    print("|---|---|---|---|")
    for name, mine, theirs, n, unit in jobs:
        a, b = best(args.runs, mine), best(args.runs, theirs)
        verdict = f"{b / a:.2f}x faster" if a < b else f"{a / b:.2f}x slower"
        print(f"| {name} | {a * 1e9 / n:.0f} ns per {unit} | {b * 1e9 / n:.0f} ns per {unit} | {verdict} |")


if __name__ == "__main__":
    main()
