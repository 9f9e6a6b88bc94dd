"""The Python module eqx: every call, every refusal, damaged files, texts
that are not UTF-8, overflow, and files the C inspector reads."""
import json
import os
import struct
import subprocess

import pytest

import eqx

FIELDS = [("id", "u64"), ("age", "u16"), ("name", "str")]


@pytest.fixture
def people():
    with eqx.Database() as db:
        t = db.create_table("people", FIELDS)
        yield db, t


def test_memory_database_rows(people):
    db, t = people
    a = t.insert((1, 30, "Ada"))
    b = t.insert({"id": 2, "age": 40, "name": "Grace"})
    c = t.insert({"id": 3, "age": 50})  # no text
    assert isinstance(a, int) and a != b
    assert t.get(a) == (1, 30, "Ada")
    assert t.get(b) == (2, 40, "Grace")
    assert t.get(c) == (3, 50, None)
    assert len(t) == 3
    assert list(t) == [(1, 30, "Ada"), (2, 40, "Grace"), (3, 50, None)]
    t.set(a, "name", "Ada Lovelace")
    t.set(a, 1, 36)
    assert t.get(a) == (1, 36, "Ada Lovelace")
    t.delete(b)
    assert len(t) == 2
    assert [r[0] for r in t] == [1, 3]
    assert t.fields == FIELDS
    assert t.name == "people"
    assert db.tables() == ["people"]
    assert db.table("people").get(a) == (1, 36, "Ada Lovelace")
    assert db.verify() == 0


def test_insert_many_and_iteration_in_filing_order(people):
    _, t = people
    rows = [(i, i % 65536, "row %d" % i) for i in range(3000)]
    assert t.insert_many(rows) == 3000
    assert t.insert_many(iter([{"id": 9, "age": 9, "name": "gen"}])) == 1
    assert list(t) == rows + [(9, 9, "gen")]
    assert len(t) == 3001


def test_key_index_find_and_range(people):
    _, t = people
    t.insert_many([(i * 10, i, "n%03d" % i) for i in range(100)])
    t.index("id")
    t.index(2)  # by number: the name
    assert t.find("id", 370) == (370, 37, "n037")
    assert t.find("id", 371) is None
    assert t.find("id", -1) is None and t.find("id", 2 ** 70) is None
    assert t.find("name", "n050") == (500, 50, "n050")
    assert [r[0] for r in t.range("id", 200, 250)] == [200, 210, 220, 230, 240]
    assert [r[0] for r in t.range("id", stop=30)] == [0, 10, 20]
    assert len(t.range("id", start=950)) == 5
    assert [r[2] for r in t.range("name", "n097")] == ["n097", "n098", "n099"]
    # Kept current by inserts, sets and deletes.
    loc = t.insert((5, 5, "late"))
    assert t.find("id", 5) == (5, 5, "late")
    t.set(loc, "id", 6)
    assert t.find("id", 5) is None and t.find("id", 6) == (6, 5, "late")
    t.delete(loc)
    assert t.find("id", 6) is None
    with pytest.raises(eqx.Error):
        t.find("age", 3)  # no index on it


def test_texts_that_are_not_utf8_round_trip(people):
    _, t = people
    raw = b"caf\xc3\xa9 \xff\xfe end".decode("utf-8", "surrogateescape")
    loc = t.insert((1, 1, raw))
    back = t.get(loc)[2]
    assert back == raw
    assert back.encode("utf-8", "surrogateescape") == b"caf\xc3\xa9 \xff\xfe end"
    t.set(loc, "name", back)  # read, then write: the same bytes
    assert t.get(loc)[2].encode("utf-8", "surrogateescape") == b"caf\xc3\xa9 \xff\xfe end"
    assert t.insert((2, 2, "")) and t.get(t.insert((3, 3, "")))[2] == ""
    with pytest.raises(ValueError):
        t.insert((4, 4, "nul\x00inside"))


@pytest.mark.parametrize("row", [(2 ** 64, 0, "x"), (-1, 0, "x"), (0, 65536, "x"), (0, -5, "x")])
def test_overflow_raises_and_writes_nothing(people, row):
    _, t = people
    with pytest.raises(OverflowError):
        t.insert(row)
    with pytest.raises(OverflowError):
        t.insert_many([(1, 1, "ok"), row])
    loc = t.insert((1, 1, "ok"))
    with pytest.raises(OverflowError):
        t.set(loc, "age", 70000)
    assert t.get(loc) == (1, 1, "ok")


def test_every_small_type_keeps_its_range():
    with eqx.Database() as db:
        t = db.create_table("w", [("a", "u8"), ("b", "u16"), ("c", "u32"), ("d", "u64")])
        loc = t.insert((255, 65535, 2 ** 32 - 1, 2 ** 64 - 1))
        assert t.get(loc) == (255, 65535, 2 ** 32 - 1, 2 ** 64 - 1)
        for row in [(256, 0, 0, 0), (0, 65536, 0, 0), (0, 0, 2 ** 32, 0)]:
            with pytest.raises(OverflowError):
                t.insert(row)


def test_refusals(people, tmp_path):
    db, t = people
    with pytest.raises(KeyError):
        db.table("nobody")
    with pytest.raises(eqx.Error) as e:
        db.create_table("people", FIELDS)  # the name is taken
    assert e.value.code == 2 and e.value.reason
    with pytest.raises(ValueError):
        db.create_table("bad", [("x", "i32")])
    with pytest.raises(ValueError):
        db.create_table("none", [])
    with pytest.raises(ValueError):
        t.insert((1, 2))
    with pytest.raises(TypeError):
        t.insert((1, "two", "x"))
    with pytest.raises(TypeError):
        t.insert((1, 2, 3))
    with pytest.raises(KeyError):
        t.insert({"id": 1, "age": 2, "nickname": "x"})
    with pytest.raises(KeyError):
        t.set(t.insert((1, 1, "a")), "nickname", "x")
    with pytest.raises(eqx.Error):
        t.get(12345678)  # no record there
    other = db.create_table("other", [("x", "u8")])
    loc = other.insert((1,))
    with pytest.raises(eqx.Error):
        t.get(loc)  # a record of another table
    missing = tmp_path / "no" / "such" / "dir.db"
    with pytest.raises(eqx.Error) as e:
        eqx.Database(str(missing))
    assert isinstance(e.value, OSError) and e.value.code == 255
    db.close()
    with pytest.raises(eqx.Error):
        t.insert((1, 1, "closed"))
    with pytest.raises(eqx.Error):
        db.tables()


def test_files_copy_sync_readonly_and_the_inspector(tmp_path):
    path = str(tmp_path / "people.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        t.insert_many([(1, 30, "Ada"), (2, 40, "Grace"), (3, 50, None)])
        t.index("id")
        db.sync()
        with pytest.raises(eqx.Error) as e:  # one writer
            eqx.Database(path)
        assert e.value.code == 1
        mem = db.copy()
        assert list(mem.table("people")) == list(t)
        mem.close()
        db.copy(str(tmp_path / "copy.db")).close()
    with eqx.Database(path, readonly=True) as ro:
        t = ro.table("people")
        assert t.find("id", 2) == (2, 40, "Grace")
        for write in (lambda: t.insert((4, 4, "no")), lambda: t.insert_many([(4, 4, "no")]),
                      lambda: t.index("age"), lambda: ro.create_table("x", [("a", "u8")]), ro.sync):
            with pytest.raises(eqx.Error) as e:
                write()
            assert e.value.code == 1
        assert len(t) == 3
    inspect = os.environ.get("EQX_INSPECT")
    if inspect:
        out = subprocess.run([inspect, path, "--table", "people", "--format", "json"], capture_output=True,
                             text=True, check=True).stdout
        assert json.loads(out) == [{"id": 1, "age": 30, "name": "Ada"}, {"id": 2, "age": 40, "name": "Grace"},
                                   {"id": 3, "age": 50, "name": None}]
        assert subprocess.run([inspect, str(tmp_path / "copy.db"), "--check"]).returncode == 0


def test_damaged_files_raise_never_crash(tmp_path):
    path = str(tmp_path / "d.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        locs = [t.insert((i, i, "name %d" % i)) for i in range(50)]
    good = open(path, "rb").read()

    def damaged(at, value):
        b = bytearray(good)
        b[at:at + len(value)] = value
        p = str(tmp_path / ("bad-%d.db" % at))
        open(p, "wb").write(bytes(b))
        return p

    # The file header names a table index far outside the file: refused.
    with pytest.raises(eqx.Error):
        eqx.Database(damaged(15, struct.pack("<Q", 1 << 40)), readonly=True)
    # A record's data block far away: the walk reports it, reads raise.
    far = damaged(locs[3] + 1, struct.pack("<Q", 1 << 40))
    with eqx.Database(far, readonly=True) as db:
        assert db.verify() > 0
        t = db.table("people")
        with pytest.raises(eqx.Error) as e:
            t.get(locs[3])
        assert e.value.code == 16
        assert t.get(locs[4]) == (4, 4, "name 4")
        with pytest.raises(eqx.Error):
            list(t)
    with pytest.raises(eqx.Error):
        eqx.Database(damaged(0, b"XYZ"), readonly=True)  # not an eQX file


def test_transactions_commit_on_success_and_abort_on_an_exception(tmp_path):
    path = str(tmp_path / "tx.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        t.index("id")
        with db.transaction():
            t.insert_many([(1, 30, "Ada"), (2, 40, "Grace")])
        assert len(t) == 2
        with pytest.raises(KeyError):
            with db.transaction():
                t.insert((3, 50, "Hopper"))
                raise KeyError("leave early")
        assert len(t) == 2 and t.find("id", 3) is None
        with pytest.raises(eqx.Error) as e:  # no nesting
            with db.transaction():
                with db.transaction():
                    pass
        assert e.value.code == 20
        assert len(t) == 2
        db.sync()
    with eqx.Database(path, readonly=True) as ro:
        assert [row[0] for row in ro.table("people")] == [1, 2]
        with pytest.raises(eqx.Error) as e:
            with ro.transaction():
                pass
        assert e.value.code == 1


def test_a_reader_beside_the_writer_refreshes(tmp_path):
    path = str(tmp_path / "live.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        t.insert((1, 30, "Ada"))
        db.sync()
        with eqx.Database(path, readonly=True) as ro:
            assert len(ro.table("people")) == 1
            t.insert((2, 40, "Grace"))
            db.sync()
            assert len(ro.table("people")) == 1  # its snapshot
            assert ro.refresh() is True
            assert [row[0] for row in ro.table("people")] == [1, 2]
            assert ro.refresh() is False


def test_signed_and_float_fields():
    with eqx.Database() as db:
        t = db.create_table("m", [("i", "s32"), ("x", "f64"), ("name", "str")])
        t.insert((-5, 2.5, "a"))
        loc = t.insert_many([(7, -0.0, "b"), (-2147483648, float("inf"), "c")])
        rows = list(t)
        assert rows[0] == (-5, 2.5, "a")
        assert rows[2][0] == -2147483648 and rows[2][1] == float("inf")
        with pytest.raises(OverflowError):
            t.insert((2147483648, 0.0, "too big"))
        t.index("i")
        t.index("x")
        assert t.find("i", -5) == (-5, 2.5, "a")
        assert t.find("x", 2.5) == (-5, 2.5, "a")
        assert t.find("x", 0.0)[2] == "b"  # -0 finds 0
        assert [row[0] for row in t.range("i")] == [-2147483648, -5, 7]
        assert [row[0] for row in t.range("i", -5, 7)] == [-5]
        assert [row[1] for row in t.range("x")] == [-0.0, 2.5, float("inf")]
        assert [row[1] for row in t.range("x", 0.5)] == [2.5, float("inf")]
        assert [row[1] for row in t.range("x", None, 2.5)] == [-0.0]


def test_bytes_fields_hold_every_byte():
    with eqx.Database() as db:
        t = db.create_table("b", [("raw", "bytes"), ("n", "u8")])
        values = [b"\x00\x01", b"", b"\xff" * 300, b"a\x00", b"a"]
        for k, v in enumerate(values):
            t.insert((v, k))
        t.insert((None, 9))
        t.insert_many([(bytearray(b"ba"), 10), (memoryview(b"\x00"), 11)])
        assert [row[0] for row in t] == values + [None, b"ba", b"\x00"]
        loc = t.insert((b"x", 12))
        t.set(loc, "raw", b"y\x00z")
        assert t.get(loc) == (b"y\x00z", 12)
        t.set(loc, "raw", None)
        assert t.get(loc) == (None, 12)
        t.index("raw")
        assert t.find("raw", b"a\x00") == (b"a\x00", 3)
        assert t.find("raw", b"nothing") is None
        assert [row[0] for row in t.range("raw")] == sorted(values + [b"ba", b"\x00"])
        assert [row[0] for row in t.range("raw", b"a", b"b")] == [b"a", b"a\x00"]
        with pytest.raises(TypeError):
            t.insert(("a str", 1))
        assert t.fields == [("raw", "bytes"), ("n", "u8")]


def test_none_is_an_absent_value_in_every_field(tmp_path):
    path = str(tmp_path / "absent.db")
    with eqx.Database(path) as db:
        t = db.create_table("m", [("i", "s32"), ("x", "f64"), ("u", "u16"), ("name", "str")])
        loc = t.insert((None, 1.5, None, None))
        t.insert_many([(1, None, 2, "b"), (None, None, None, None)])
        assert t.get(loc) == (None, 1.5, None, None)
        t.index("i")
        assert t.find("i", 0) is None  # an absent value is no key
        t.set(loc, "i", 5)
        assert t.get(loc)[0] == 5
        db.sync()
    with eqx.Database(path, readonly=True) as ro:
        assert list(ro.table("m")) == [(5, 1.5, None, None), (1, None, 2, "b"), (None, None, None, None)]


def test_found_rows_are_updated_and_deleted_by_location(people):
    db, t = people
    t.insert_many([(i, i % 7, "n%02d" % i) for i in range(20)])
    t.index("id")
    loc = t.find_loc("id", 12)
    assert t.get(loc) == (12, 5, "n12")
    assert t.find_loc("id", 999) is None
    t.update(loc, age=40, name="twelve")
    assert t.find("id", 12) == (12, 40, "twelve")
    with pytest.raises(OverflowError):  # all or nothing: age stays 40
        t.update(loc, name="changed", age=70000)
    assert t.get(loc) == (12, 40, "twelve")
    t.delete(t.find_loc("id", 3))
    assert t.find("id", 3) is None
    pairs = list(t.items())
    assert len(pairs) == 19 and all(t.get(l) == row for l, row in pairs)
    assert [row[0] for _, row in pairs] == [i for i in range(20) if i != 3]


def test_open_fallback_is_asked_for_and_errors_say_why(tmp_path):
    path = str(tmp_path / "ro.db")
    with eqx.Database(path) as db:
        db.create_table("t", [("x", "u8")]).insert((1,))
        db.sync()
    with open(path, "r+b") as f:  # a newer write version: this release may only read it
        f.seek(5)
        f.write(bytes([2]))
    with pytest.raises(eqx.Error) as e:
        eqx.Database(path)  # read-write asked for: refused, not silently read-only
    assert "can only be read" in e.value.reason
    with eqx.Database(path, readonly=None) as db:  # take what the file allows
        assert list(db.table("t")) == [(1,)]
        with pytest.raises(eqx.Error):
            db.table("t").insert((2,))
    with eqx.Database(path, readonly=True) as db:
        assert list(db.table("t")) == [(1,)]
    text = tmp_path / "notes.txt"
    text.write_text("not a database at all\n")
    with pytest.raises(eqx.Error) as e:
        eqx.Database(str(text))
    assert e.value.reason == "not an eQX database"  # the open's own reason, not a list of guesses


def test_every_class_and_method_has_a_docstring():
    for cls in (eqx.Database, eqx.Table):
        assert cls.__doc__
        for name in dir(cls):
            if not name.startswith("_"):
                assert getattr(cls, name).__doc__, cls.__name__ + "." + name


def test_range_is_an_iterator_read_as_asked(people):
    db, t = people
    t.insert_many([(i, i % 90, "n%03d" % i) for i in range(500)])
    t.index("id")
    r = t.range("id", 100, 110)
    assert iter(r) is r and len(r) == 10
    assert next(r)[0] == 100 and next(r)[0] == 101
    assert len(r) == 8  # what is left; counting does not move it
    assert [row[0] for row in r] == list(range(102, 110))
    with pytest.raises(StopIteration):
        next(r)


def test_a_caller_mistake_says_what_was_wrong(people, tmp_path):
    db, t = people
    loc = t.insert((1, 1, "a"))
    gone = t.insert((2, 2, "b"))
    t.delete(gone)
    other = db.create_table("other", [("x", "u8")]).insert((1,))
    cases = [
        (lambda: t.get(12345), eqx.NoRecordError, KeyError, "location 12345 names no record of table 'people'"),
        (lambda: t.get(other), eqx.NoRecordError, KeyError, "names no record of table 'people'"),
        (lambda: t.get(gone), eqx.NoRecordError, KeyError, "names no record of table 'people'"),
        (lambda: t.set(12345, "age", 3), eqx.NoRecordError, KeyError, "names no record"),
        (lambda: t.delete(12345), eqx.NoRecordError, KeyError, "names no record"),
        (lambda: t.find("age", 3), eqx.UsageError, ValueError, "field 'age' has no key index (make it with index())"),
        (lambda: t.range("name"), eqx.UsageError, ValueError, "field 'name' has no key index"),
    ]
    for call, cls, builtin, reason in cases:
        with pytest.raises(cls) as e:
            call()
        assert isinstance(e.value, builtin) and isinstance(e.value, eqx.Error)
        assert e.value.code == 0 and reason in e.value.reason and reason in str(e.value), (reason, e.value.reason)
    assert t.get(loc) == (1, 1, "a")
    db.close()
    for call in (lambda: t.get(loc), lambda: t.insert((3, 3, "c")), db.tables, db.sync):
        with pytest.raises(eqx.UsageError) as e:
            call()
        assert isinstance(e.value, ValueError) and e.value.reason == "the database is closed"
    path = str(tmp_path / "ro.db")
    eqx.Database(path).close()
    with eqx.Database(path, readonly=True) as ro:
        with pytest.raises(eqx.Error) as e:
            ro.sync()
        assert e.value.code == 1 and "the database is open read-only" in e.value.reason


# Only a location a root list of the table files is a record: none of the
# other offsets of the image gives a row (10 bytes ending in the table's
# number look like a record head), whether the handle made the rows, read
# them from the file, or had a transaction taken back.
@pytest.mark.parametrize("fields,row", [
    ([("a", "u8"), ("b", "u16")], lambda i: (i % 256, i)),       # inline data
    ([("id", "u64"), ("name", "str")], lambda i: (i, "x" * (i % 7))),  # a data block
])
def test_only_a_filed_location_is_a_record(tmp_path, fields, row):
    path = str(tmp_path / "locs.db")

    def probe(t, rows):
        for off in range(max(rows) + 3000):
            if off in rows:
                assert t.get(off) == rows[off]
            else:
                with pytest.raises(eqx.NoRecordError):
                    t.get(off)

    with eqx.Database(path) as db:
        t = db.create_table("t", fields)
        rows = {t.insert(row(i)): row(i) for i in range(300)}
        t.index(0)
        probe(t, rows)
        db.begin()
        taken = t.insert(row(7))
        assert t.get(taken) == row(7)
        db.abort()
        with pytest.raises(eqx.NoRecordError):
            t.get(taken)
        rows[t.insert(row(8))] = row(8)  # the space taken back, handed out again
    with eqx.Database(path, readonly=True) as db:
        probe(db.table("t"), rows)


def test_a_reader_knows_the_records_of_its_snapshot(tmp_path):
    path = str(tmp_path / "live.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        old = t.insert((1, 30, "Ada"))
        db.sync()
        with eqx.Database(path, readonly=True) as ro:
            r = ro.table("people")
            assert r.get(old) == (1, 30, "Ada")
            new = t.insert((2, 40, "Grace"))
            db.sync()
            with pytest.raises(eqx.NoRecordError):
                r.get(new)  # not in its snapshot
            assert ro.refresh() is True
            assert r.get(new) == (2, 40, "Grace")


def test_range_bounds_beyond_the_field_type():
    with eqx.Database() as db:
        t = db.create_table("t", [("u", "u8"), ("s", "s8"), ("x", "f64")])
        t.insert_many([(i, i - 128, float(i)) for i in range(0, 256, 50)])
        for f in ("u", "s", "x"):
            t.index(f)
        cases = [
            ("u", 300, None, []), ("u", -5, 60, [0, 50]), ("u", None, -5, []), ("u", 200, 2 ** 70, [200, 250]),
            ("s", -1000, -50, [-128, -78]), ("s", 100, 1000, [122]), ("s", 1000, None, []),
            ("x", 2 ** 2000, None, []), ("x", None, -2 ** 2000, []),
        ]
        for field, start, stop, expected in cases:
            got = [row[("u", "s", "x").index(field)] for row in t.range(field, start, stop)]
            assert got == expected, (field, start, stop)
        for field, bad in (("u", "1"), ("u", 1.5), ("s", "x"), ("x", "1")):
            with pytest.raises(TypeError):
                t.range(field, bad)


def test_close_commits_all_but_an_open_transaction(tmp_path):
    path = str(tmp_path / "close.db")
    db = eqx.Database(path)
    t = db.create_table("t", [("a", "u8")])
    t.insert((1,))
    db.begin()
    t.insert((2,))
    db.close()
    with eqx.Database(path, readonly=True) as ro:
        assert list(ro.table("t")) == [(1,)]


def test_a_commit_reaches_readers_at_the_sync(tmp_path):
    path = str(tmp_path / "seen.db")
    with eqx.Database(path) as db:
        t = db.create_table("t", [("a", "u8")])
        db.sync()
        with eqx.Database(path, readonly=True) as ro:
            with db.transaction():
                t.insert((1,))
            assert ro.refresh() is False and len(ro.table("t")) == 0
            db.sync()
            assert ro.refresh() is True and len(ro.table("t")) == 1


def _has_sql():
    with eqx.Database() as db:
        try:
            db.sql("SELECT 1")
            return True
        except eqx.UsageError as e:
            return "built without SQLite" not in str(e)


@pytest.mark.skipif(not _has_sql(), reason="the module was built without SQLite")
def test_sql_questions_parameters_and_writes(people):
    db, t = people
    t.index("id")
    locs = [t.insert((i, 20 + i % 3, None if i % 4 == 0 else "n%d" % (i % 5))) for i in range(1, 21)]
    assert db.sql("SELECT count(*) FROM people WHERE name IS NULL") == [(5,)]
    assert db.sql("SELECT age, count(*) FROM people GROUP BY age ORDER BY age") == [(20, 6), (21, 7), (22, 7)]
    assert db.sql("SELECT rowid, name FROM people WHERE id = ?", [7]) == [(locs[6], "n2")]
    assert db.sql("SELECT id FROM people WHERE id > ? ORDER BY id", (17,)) == [(18,), (19,), (20,)]
    # Parameters are bound, never pasted: a quote in one is data.
    assert db.sql("SELECT count(*) FROM people WHERE name = ?", ["x' OR '1'='1"]) == [(0,)]
    db.sql("UPDATE people SET name = ? WHERE id = ?", ["renamed", 3])
    assert t.get(locs[2]) == (3, 20, "renamed")
    db.sql("DELETE FROM people WHERE id > 18")
    assert len(t) == 18
    with pytest.raises(KeyError):
        t.get(locs[19])
    db.sql("INSERT INTO people(id, age) VALUES (99, 1)")
    (new,), = db.sql("SELECT last_insert_rowid()")
    assert t.get(new) == (99, 1, None)


@pytest.mark.skipif(not _has_sql(), reason="the module was built without SQLite")
def test_sql_refusals_and_transactions(people):
    db, t = people
    t.insert((1, 2, "a"))
    with pytest.raises(eqx.UsageError, match="syntax error"):
        db.sql("SELEC 1")
    with pytest.raises(eqx.UsageError, match='"age"'):
        db.sql("INSERT INTO people VALUES (2, 70000, 'b')")  # past u16
    with pytest.raises(eqx.UsageError, match="2 parameters, 1 given"):
        db.sql("SELECT ? + ?", [1])
    with pytest.raises(TypeError):
        db.sql("SELECT ?", [object()])
    assert db.sql("SELECT count(*) FROM people") == [(1,)]
    db.begin()
    db.sql("INSERT INTO people VALUES (3, 4, 'c')")
    assert len(t) == 2
    db.abort()  # the statement joined the transaction
    assert db.sql("SELECT id FROM people") == [(1,)]
    big = eqx.Database()
    b = big.create_table("big", [("n", "u64"), ("raw", "bytes")])
    b.insert((2**64 - 1, b"\x00\xff"))
    assert big.sql("SELECT n, raw FROM big") == [("18446744073709551615", b"\x00\xff")]
    big.close()
    db.close()
    with pytest.raises(eqx.UsageError):
        db.sql("SELECT 1")


# A deleted row's space is reused, its head too: the location a reused head
# is handed out under differs from the old one by the head's generation
# (bits 56 and up), so an old location names no record, never the new row.
HEAD = (1 << 56) - 1


def test_a_deleted_rows_location_never_names_the_row_in_its_place(tmp_path):
    path = str(tmp_path / "reuse.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        t.index("id")
        keep = t.insert((1, 30, "Ada"))
        old = t.insert((2, 40, "Grace"))
        assert keep >> 56 == 0 and old >> 56 == 0  # never reused: the plain offset
        assert t.find_loc("id", 2) == old and dict(t.items())[old] == (2, 40, "Grace")
        t.delete(old)
        with pytest.raises(eqx.NoRecordError):
            t.get(old)  # its head is free, not yet another row's
        new = t.insert((3, 50, "Edsger"))
        assert new & HEAD == old & HEAD and new != old  # the same head, told apart
        assert new >> 56 == 1
        for call in (lambda: t.get(old), lambda: t.set(old, "age", 99), lambda: t.update(old, age=99),
                     lambda: t.delete(old)):
            with pytest.raises(eqx.NoRecordError) as e:
                call()
            assert "location %d names no record" % old in e.value.reason
        assert t.get(new) == (3, 50, "Edsger")  # untouched by the stale calls
        assert t.get(keep) == (1, 30, "Ada") and len(t) == 2
        pairs = list(t.items())
        assert sorted(l for l, _ in pairs) == sorted([keep, new])
        assert all(t.get(l) == row for l, row in pairs)
        assert t.find_loc("id", 3) == new and t.find_loc("id", 2) is None
        assert t.get(t.find_loc("id", 1)) == (1, 30, "Ada")
        t.update(new, age=51)
        t.set(new, "name", "E. W. Dijkstra")
        assert t.find("id", 3) == (3, 51, "E. W. Dijkstra")
        db.begin()  # a delete and a reuse taken back: the old location names its row again
        t.delete(keep)
        again = t.insert((4, 60, "Barbara"))
        assert again & HEAD == keep & HEAD and t.get(again) == (4, 60, "Barbara")
        db.abort()
        assert t.get(keep) == (1, 30, "Ada")
        with pytest.raises(eqx.NoRecordError):
            t.get(again)
        assert db.verify() == 0
    with eqx.Database(path, readonly=True) as db:  # a handle that learns the records from the file
        t = db.table("people")
        assert t.get(new) == (3, 51, "E. W. Dijkstra") and t.get(keep) == (1, 30, "Ada")
        with pytest.raises(eqx.NoRecordError):
            t.get(old)
        with pytest.raises(eqx.NoRecordError):
            t.get(new & HEAD)  # the bare offset is the old record's location too
        assert sorted(l for l, _ in t.items()) == sorted([keep, new])


def test_a_head_is_reused_under_15_generations_then_retired():
    with eqx.Database() as db:
        t = db.create_table("t", [("x", "u32")])
        locs = [t.insert((0,))]
        for i in range(1, 17):
            t.delete(locs[-1])
            locs.append(t.insert((i,)))
        head = locs[0] & HEAD
        assert [l >> 56 for l in locs[:16]] == list(range(16))
        assert all(l & HEAD == head for l in locs[:16])
        assert locs[16] & HEAD != head and locs[16] >> 56 == 0  # a head 15 records old is not given again
        for stale in locs[:16]:
            with pytest.raises(eqx.NoRecordError):
                t.get(stale)
        assert t.get(locs[16]) == (16,) and list(t.items()) == [(locs[16], (16,))]


def allocated(db, tmp_path):
    """The header's allocation cursor (dataEnd, 8 bytes at 7) of the state db holds now, read from
    a copy of it (the file alone may be behind its commit log): every byte in use lies below it."""
    snap = str(tmp_path / "allocated.db")
    if os.path.exists(snap):
        os.remove(snap)
    db.copy(snap)
    with open(snap, "rb") as f:
        f.seek(7)
        return struct.unpack("<Q", f.read(8))[0]


def test_delete_and_insert_rounds_keep_the_file_flat(tmp_path):
    path = str(tmp_path / "churn.db")
    with eqx.Database(path) as db:
        t = db.create_table("people", FIELDS)
        t.index("id")
        t.index("name")
        live = {}
        next_id = 0

        def add(n):
            nonlocal next_id
            for _ in range(n):
                row = (next_id, next_id % 65536, "person %d %s" % (next_id, "x" * (next_id % 23)))
                live[t.insert(row)] = row
                next_id += 1

        def churn():
            for loc in list(live)[:500]:  # the oldest 500
                t.delete(loc)
                del live[loc]
            add(500)
            db.sync()

        add(2000)
        churn()  # the first round's rows take space beside what it frees: the steady size
        cursor, size = allocated(db, tmp_path), os.path.getsize(path)
        for _ in range(20):
            churn()
            assert allocated(db, tmp_path) <= cursor * 1.05
            assert os.path.getsize(path) <= size * 1.6  # the file grows in steps of half its size
        assert len(t) == 2000 and sorted(l for l, _ in t.items()) == sorted(live)
        assert all(t.get(l) == row for l, row in live.items())
        assert t.find("id", next_id - 1) == live[max(live, key=lambda l: live[l][0])]
        assert db.verify() == 0


def test_durable_commits_are_seen_at_once_and_others_at_sync(tmp_path):
    path = str(tmp_path / "durable.db")
    for durable in (True, False):
        with eqx.Database(path, durable=durable) as db:
            t = db.table("t") if "t" in db.tables() else db.create_table("t", [("n", "u64")])
            db.sync()
            reader = eqx.Database(path, readonly=True)
            before = len(reader.table("t"))
            with db.transaction():
                t.insert((7,))
            reader.refresh()
            assert len(reader.table("t")) == before + (1 if durable else 0), durable
            db.begin()
            t.insert((8,))
            db.commit()
            reader.refresh()
            assert len(reader.table("t")) == before + (2 if durable else 0), durable
            db.sync()
            reader.refresh()
            assert len(reader.table("t")) == before + 2
            reader.close()
    with eqx.Database(path) as db:
        assert sorted(row[0] for row in db.table("t")) == [7, 7, 8, 8]
