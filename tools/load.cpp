// eqx-load: makes a new database file from a dump of eqx-inspect --dump, or
// a new table from a CSV file. Builds in memory; the file appears only whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.h"

namespace {

using eqxtool::quoted;

// The command's exit statuses. The help text lists the same numbers for callers, so a change here
// has to be made there too. kUnwritable also serves when no memory database can be had.
enum Exit { kOk = 0, kUsage = 1, kUnreadable = 2, kMalformed = 3, kExists = 4, kUnwritable = 5 };

const char kHelp[] =
    "usage: eqx-load NEW.db < DUMP\n"
    "       eqx-load NEW.db --csv FILE --table NAME [--types TYPE,...] [--index FIELD]...\n"
    "                [--delimiter C] [--skip N] [--comment C] [--columns NAME,...]\n"
    "       eqx-load NEW.db --compact OLD.db\n"
    "       eqx-load NEW.db --salvage DAMAGED.db\n"
    "\n"
    "Makes a new eQX database file; it never writes over an existing file, and\n"
    "leaves no file behind when it refuses its input.\n"
    "\n"
    "  NEW.db < DUMP         the database a dump of eqx-inspect --dump describes:\n"
    "                        the same tables, fields, key indexes, values and filing\n"
    "  --csv FILE            a table from a CSV file (RFC 4180: a header line of field\n"
    "                        names unless --columns gives them, commas, fields in\n"
    "                        double quotes may hold commas,\n"
    "                        quotes written twice and line breaks; UTF-8), one record\n"
    "                        per line filed in root list 0. An empty field is a record\n"
    "                        without a text, \"\" an empty text. - reads standard input\n"
    "  --table NAME          the new table's name\n"
    "  --types TYPE,...      each column's type: u8, u16, u32, u64, s8, s16, s32, s64,\n"
    "                        f64, str (text) or bytes (the cell's bytes);\n"
    "                        without it, a column whose every value is a decimal number\n"
    "                        that fits 64 bits (no leading zeros) is u64, with a minus\n"
    "                        sign s64, with a point or an exponent f64, any other str\n"
    "                        (and so is a column empty in every row); an empty cell\n"
    "                        of a number column holds no value\n"
    "  --index FIELD         a key index on that field, built once the rows are in\n"
    "                        (repeatable)\n"
    "  --delimiter C         the character between fields (default ,; \\t for a tab)\n"
    "  --skip N              lines to skip before the header\n"
    "  --comment C           lines starting with C are skipped (not inside a quote)\n"
    "                        (the header's names must all be there and differ)\n"
    "  --columns NAME,...    the field names of a file without a header line: every\n"
    "                        line is a row (--skip 1 drops a header line not wanted)\n"
    "  --compact OLD.db      a dense copy of OLD.db: the same tables, records, filing\n"
    "                        and key indexes (built by sorting), each table's records\n"
    "                        together, nothing unreachable, the file as long as its\n"
    "                        data; a damaged OLD.db is refused (status 3)\n"
    "  --salvage DAMAGED.db  what can still be read of a damaged or cut-short file:\n"
    "                        the tables its catalog still describes and every record\n"
    "                        of theirs a sound list page names and that reads whole;\n"
    "                        says on standard error how many and what was lost\n"
    "  --help, --version\n"
    "\n"
    "On a terminal it shows its progress on standard error.\n"
    "\n"
    "exit status: 0 done, 1 bad command line, 2 input unreadable, 3 malformed\n"
    "input (the line and column are named), 4 NEW.db exists, 5 NEW.db cannot be\n"
    "written\n";

// A refusal of the input: where, and why.
struct Fault {
  std::uint64_t line = 0, column = 0;
  std::string why;
};

// Rows done and their rate on standard error, on a terminal only: twice a
// second while loading, and once at the end of a load that succeeded.
class Progress {
 public:
  Progress() : on_(isatty(2) == 1), start_(Clock::now()), last_(start_) {}
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  ~Progress() {
    if (on_ && shown_) std::fputc('\n', stderr);  // a refusal starts on a line of its own
  }
  // Counts a row, but looks at the clock just once in 1024 rows, so that a fast load does not
  // spend its time asking for it. Off a terminal nothing is counted at all.
  void row() {
    if (!on_ || (++rows_ & 1023) != 0) return;
    const auto now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(500)) return;
    last_ = now;
    show(now);
  }
  // Shows the final count whatever the time since the last display. Clearing shown_ after the line
  // break keeps the destructor from printing a second one.
  void done() {
    if (!on_) return;
    show(Clock::now());
    std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The carriage return rewrites the same terminal line on each call. The rate is the average
  // since construction, and 0 when no time has passed, which avoids a division by zero.
  void show(Clock::time_point now) {
    shown_ = true;
    const double s = std::chrono::duration<double>(now - start_).count();
    std::fprintf(stderr, "\r%" PRIu64 " rows, %.0f rows/s", rows_, s > 0 ? double(rows_) / s : 0.0);
  }
  bool on_, shown_ = false;
  std::uint64_t rows_ = 0;
  // start_ must stay declared before last_: members are initialised in the order of declaration,
  // and last_ is copied from start_.
  Clock::time_point start_, last_;
};

// A memory database, closed when done.
struct MemDb {
  // May be null when the library has no memory, which main tests before use. Copying is deleted
  // because two owners would close the same database twice.
  eQX *db = eqx_open(nullptr);
  MemDb() = default;
  MemDb(const MemDb &) = delete;
  MemDb &operator=(const MemDb &) = delete;
  ~MemDb() {
    if (db) eqx_close(db);
  }
};

// ---- the dump --------------------------------------------------------------

struct Table {
  // What later dump lines need of a finished table. types has one entry per field, in field order,
  // with 0 for a field without a type; recordLine reads it to parse each value, and keys waits for
  // the end line.
  std::uint8_t number = 0;
  std::uint64_t tbl = 0;
  std::vector<std::uint8_t> types;
  std::vector<std::uint8_t> keys;  // fields with a key index, built once the records are in
};

// Reads a dump line by line into the memory database.
class DumpReader {
 public:
  explicit DumpReader(eQX *db) : db_(db) {}
  // Feeds one line without its line break. After the first false the reader is in no state to go
  // on; after the last line the caller must still ask finish whether the dump was complete.
  bool line(const std::string &text, Fault *f);
  bool finish(Fault *f);

 private:
  struct PendingField {
    std::string name;
    // Tells a field named null in the dump, which has no name, from one with a quoted name, since
    // both leave some text in name.
    bool hasName;
    std::uint8_t type;
    bool key;
  };
  // Fills in the fault at the current line and returns false, so a caller can refuse in one
  // statement. col is an offset from 0 into the line; the report counts from 1.
  bool fail(Fault *f, std::size_t col, const std::string &why) {
    f->line = lineNo_;
    f->column = col + 1;
    f->why = why;
    return false;
  }
  // Makes the table whose field lines have been collected. The library wants the field count when
  // a table is made, so nothing is created until a table, list or end line shows that the fields
  // are over.
  bool flushTable(Fault *f);
  bool tableLine(const std::string &t, Fault *f);
  bool fieldLine(const std::string &t, Fault *f);
  bool listLine(const std::string &t, Fault *f);
  bool recordLine(const std::string &t, Fault *f);
  // A word up to the next blank, or a quoted text (null: none).
  // bytes: a byte string's value, which may hold \x00.
  bool token(const std::string &t, std::size_t *pos, std::string *out, bool *isText, bool *isNull, Fault *f,
             bool bytes = false);

  // Borrowed: main's MemDb owns the database and has to outlive the reader.
  eQX *db_;
  std::uint64_t lineNo_ = 0;
  bool started_ = false, ended_ = false;
  std::string tableName_;
  bool inTable_ = false;
  std::vector<PendingField> fields_;
  std::map<std::string, Table> tables_;
  // Points into tables_. A std::map leaves its elements in place when others are added, so the
  // pointer stays good while later tables are read; a container that moves its elements would
  // break it.
  const Table *list_ = nullptr;
  std::uint8_t nol_ = 0;
  // Maps the dump's own record numbers to where the new records landed. The numbers are mere
  // labels here: a second line with just the number files the same record again instead of making
  // another.
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint8_t>> records_;  // id: location, table
  Progress progress_;
};

// Skips blanks, then reads one value and leaves *pos just after it, so successive calls walk along
// a line. Quoting decides the meaning: null bare sets isNull, while "null" in quotes is a text of
// four letters.
bool DumpReader::token(const std::string &t, std::size_t *pos, std::string *out, bool *isText, bool *isNull,
                       Fault *f, bool bytes) {
  while (*pos < t.size() && t[*pos] == ' ') ++*pos;
  *isText = false;
  *isNull = false;
  if (*pos >= t.size()) return fail(f, *pos, "a value is missing");
  if (t[*pos] == '"') {
    // Kept because unquote moves *pos: an unterminated text is reported at its opening quote, a
    // bad escape at the place where reading stopped.
    const std::size_t open = *pos;
    if (!eqxtool::unquote(t, pos, out, bytes))
      return fail(f, *pos >= t.size() ? open : *pos, *pos >= t.size() ? "unterminated text" : "bad escape in a text");
    *isText = true;
    // A raw zero byte would end the stored text early: refused, as \x00 is
    // (a byte string's zero bytes are written \x00).
    if (const std::size_t zero = t.find('\0', open); zero < *pos) return fail(f, zero, "a text cannot hold a zero byte");
    return true;
  }
  // A bare word runs to the next blank or the end of the line. For the line "field null u8" read
  // from offset 6, out becomes "null" and pos stops at 10, on the blank before the type.
  const std::size_t end = t.find(' ', *pos);
  *out = t.substr(*pos, end == std::string::npos ? std::string::npos : end - *pos);
  *isNull = *out == "null";
  *pos = end == std::string::npos ? t.size() : end;
  return true;
}

bool DumpReader::flushTable(Fault *f) {
  // Doing nothing without an open table lets table, list and end lines call this without asking
  // first. The flag is dropped before the checks, so the same table is not tried twice.
  if (!inTable_) return true;
  inTable_ = false;
  if (fields_.empty()) return fail(f, 0, "table " + quoted(tableName_) + " has no fields");
  // The count goes to the library as one byte, so a table of 256 fields would wrap to 0 if it got
  // past this test.
  if (fields_.size() > 255) return fail(f, 0, "table " + quoted(tableName_) + " has more than 255 fields");
  Table t;
  t.number = eqx_tableMk(db_, static_cast<std::uint8_t>(fields_.size()), tableName_.c_str());
  if (t.number == 0) return fail(f, 0, "table " + quoted(tableName_) + " cannot be made (a second table of that name, or the 256th)");
  t.tbl = eqx_tableLoc(db_, t.number);
  for (std::size_t i = 0; i < fields_.size(); i++) {
    const PendingField &p = fields_[i];
    // A field with neither type nor name is left as eqx_tableMk made it. Its 0 still goes into
    // types, because recordLine matches values to fields by position.
    if (p.type != 0 || p.hasName)
      eqx_tfieldSet(db_, t.tbl, static_cast<std::uint8_t>(i), p.type, p.hasName ? p.name.c_str() : nullptr);
    t.types.push_back(p.type);
  }
  // Key fields are just noted here. The indexes are built at the end line, after the records.
  for (std::size_t i = 0; i < fields_.size(); i++)
    if (fields_[i].key) t.keys.push_back(static_cast<std::uint8_t>(i));
  tables_[tableName_] = t;
  fields_.clear();
  return true;
}

bool DumpReader::tableLine(const std::string &t, Fault *f) {
  // The previous table has to be made first: its flush still needs tableName_, which the token
  // call below overwrites.
  if (!flushTable(f)) return false;
  // Six is the length of "table ", the prefix that line has already matched.
  std::size_t pos = 6;
  bool isText, isNull;
  if (!token(t, &pos, &tableName_, &isText, &isNull, f)) return false;
  if (!isText) return fail(f, 6, "a table name is a quoted text");
  // The earlier table was entered into tables_ by the flush above, so a repeated name is caught
  // here, at its own line and column, and not later when the table would be made.
  if (tables_.count(tableName_)) return fail(f, 6, "a second table named " + quoted(tableName_));
  if (pos != t.size()) return fail(f, pos, "unexpected text after the table name");
  inTable_ = true;
  return true;
}

bool DumpReader::fieldLine(const std::string &t, Fault *f) {
  if (!inTable_) return fail(f, 0, "a field outside a table");
  // Value-initialised, so key starts false and stays so unless the word key follows the type.
  PendingField p{};
  std::size_t pos = 6;
  bool isText, isNull;
  if (!token(t, &pos, &p.name, &isText, &isNull, f)) return false;
  if (!isText && !isNull) return fail(f, 6, "a field name is a quoted text or null");
  p.hasName = isText;
  std::string type;
  // One blank is assumed between name and type, so this is the offset of the type word, used for
  // the column in the refusals below.
  const std::size_t typeAt = pos + 1;
  if (!token(t, &pos, &type, &isText, &isNull, f)) return false;
  const int code = eqxtool::typeCode(type);
  // typeCode gives a negative number for an unknown word and 0 for a field without a type. The
  // word str is known to it but is refused in a dump, though --types accepts it.
  if (code < 0 || type == "str") return fail(f, typeAt, "unknown field type '" + type + "'");
  p.type = static_cast<std::uint8_t>(code);
  if (p.type == 0 && p.hasName) return fail(f, typeAt, "a field without a type has no name (null)");
  if (pos < t.size()) {
    std::string word;
    if (!token(t, &pos, &word, &isText, &isNull, f)) return false;
    if (word != "key" || pos != t.size()) return fail(f, typeAt, "after the type only 'key' may follow");
    if (p.type == 0) return fail(f, typeAt, "a field without a type cannot have a key index");
    p.key = true;
  }
  fields_.push_back(p);
  return true;
}

bool DumpReader::listLine(const std::string &t, Fault *f) {
  // A list line ends the field lines of the last table, and that table may be the very one named
  // here, so it must exist before the lookup.
  if (!flushTable(f)) return false;
  std::size_t pos = 5;
  std::string nol, name;
  bool isText, isNull;
  if (!token(t, &pos, &nol, &isText, &isNull, f)) return false;
  if (nol != "0" && nol != "1") return fail(f, 5, "the root list is 0 or 1");
  const std::size_t nameAt = pos + 1;
  if (!token(t, &pos, &name, &isText, &isNull, f)) return false;
  auto it = tables_.find(name);
  if (!isText || it == tables_.end()) return fail(f, nameAt, "no table named " + quoted(name) + " was given before");
  if (pos != t.size()) return fail(f, pos, "unexpected text after the table name");
  list_ = &it->second;
  // The text was checked to be "0" or "1", so subtracting the digit zero gives the list number.
  nol_ = static_cast<std::uint8_t>(nol[0] - '0');
  return true;
}

// Handles both forms of a record line. With values it makes a record and files it in the current
// list; a bare number files a record made earlier in the current list as well, provided it belongs
// to the same table.
bool DumpReader::recordLine(const std::string &t, Fault *f) {
  if (list_ == nullptr) return fail(f, 0, "a record outside a list");
  std::size_t pos = 1;
  while (pos < t.size() && t[pos] != ' ') pos++;
  std::uint64_t id;
  // For "#12 5" the loop stops at pos 3, and substr(1, 2) is "12". A line of # alone gives an
  // empty number to parse.
  if (!eqxtool::parseNumber(t.substr(1, pos - 1), UINT64_MAX, &id)) return fail(f, 1, "a record number after #");
  auto known = records_.find(id);
  if (pos == t.size()) {  // filed again
    if (known == records_.end()) return fail(f, 0, "record #" + std::to_string(id) + " was not given before");
    if (known->second.second != list_->number) return fail(f, 0, "record #" + std::to_string(id) + " is of another table");
    eqx_rlAdd(db_, known->second.first, nol_);
    progress_.row();
    return true;
  }
  if (known != records_.end()) return fail(f, 0, "record #" + std::to_string(id) + " is given twice");
  const std::vector<std::uint8_t> &types = list_->types;
  // Sized once for all fields, because vals keeps pointers into these strings. Growing the vector
  // could move them, and a short string carries its characters along with it.
  std::vector<std::string> texts(types.size());
  std::vector<eqx_value> vals(types.size());
  for (std::size_t i = 0; i < types.size(); i++) {
    const std::size_t at = pos + 1;
    bool isText, isNull;
    std::string v;
    if (!token(t, &pos, &v, &isText, &isNull, f, types[i] == EQX_TBYTES)) return false;
    if (types[i] == EQX_TSTR || types[i] == EQX_TBYTES) {
      if (!isText && !isNull) return fail(f, at, "field " + std::to_string(i) + " is a quoted text or null");
      // The text is copied out of v, which ends with this pass of the loop, before its pointer is
      // taken; the pointer has to last until eqx_dataInsert below.
      texts[i] = v;
      vals[i].text = isNull ? nullptr : texts[i].c_str();
      vals[i].len = static_cast<std::uint32_t>(texts[i].size());  // a byte string's length
    } else if (types[i] == 0) {
      // The dash holds the place of a field without a type, so the values after it still line up
      // with their fields. vals[i] keeps its initial zeros.
      if (v != "-" || isText) return fail(f, at, "field " + std::to_string(i) + " has no type: its value is -");
    } else if (isNull) {
      // Marks a number field as having no value, which a num of 0 could not express, since 0 is a
      // number like any other.
      vals[i].text = EQX_ABSENT;  // a number written null
    } else if (eqxtool::isStrictType(types[i])) {
      std::string what;
      if (isText || !eqxtool::strictValue(types[i], v, &what)) return fail(f, at, "field " + std::to_string(i) + " is " + what);
      texts[i] = v;
      vals[i].text = texts[i].c_str();  // the library parses it
    } else if (isText || !eqxtool::parseNumber(v, eqxtool::typeMax(types[i]), &vals[i].num)) {
      return fail(f, at, "field " + std::to_string(i) + " is a number from 0 to " +
                             std::to_string(eqxtool::typeMax(types[i])));
    }
  }
  while (pos < t.size() && t[pos] == ' ') pos++;
  // Too few values were already refused by token as missing. This catches the opposite case, after
  // blanks at the end of the line have been passed over.
  if (pos != t.size()) return fail(f, pos, "more values than the table has fields");
  const std::uint64_t rec = eqx_dataInsert(db_, list_->number, vals.data(), nol_);
  if (rec == 0) return fail(f, 0, "the record cannot be made (a field without a type, or no memory)");
  // Stored after the insert succeeded, so a number found in records_ stands for a record that
  // exists.
  records_[id] = {rec, list_->number};
  progress_.row();
  return true;
}

// Sends a line on by its first word, once the version line has been seen. The count goes up first,
// so the faults raised below name the line now being read.
bool DumpReader::line(const std::string &text, Fault *f) {
  lineNo_++;
  if (!started_) {
    started_ = true;
    if (text != "eqx-dump 1") return fail(f, 0, "not a dump of eqx-inspect --dump (its first line is 'eqx-dump 1')");
    return true;
  }
  if (ended_) return fail(f, 0, "text after the dump's end");
  if (text == "end") {
    ended_ = true;
    // The last table may have no list or record after it, and would be lost without this. It also
    // enters its keys into tables_ before the index loop reads them.
    if (!flushTable(f)) return false;
    // Each index sorted once over the records (bulk-built), not grown a
    // record at a time.
    for (const auto &[name, table] : tables_)
      for (std::uint8_t k : table.keys)
        if (eqx_kiMk(db_, table.tbl, k) == 0)
          return fail(f, 0, "the key index of field " + std::to_string(k) + " of table " + quoted(name) + " cannot be made");
    return true;
  }
  if (text.rfind("table ", 0) == 0) return tableLine(text, f);
  if (text.rfind("field ", 0) == 0) return fieldLine(text, f);
  if (text.rfind("list ", 0) == 0) return listLine(text, f);
  if (!text.empty() && text[0] == '#') return recordLine(text, f);
  return fail(f, 0, "expected table, field, list, a record (#N) or end");
}

// To be called once the input has run out. An incomplete dump has no faulty line to point to, so
// the fault is placed on the line after the last one read.
bool DumpReader::finish(Fault *f) {
  if (!started_) return fail(f, 0, "the dump is empty");
  if (!ended_) {
    f->line = lineNo_ + 1;
    f->column = 1;
    f->why = "the dump ends before its 'end' line (cut short?)";
    return false;
  }
  progress_.done();
  return true;
}

// ---- CSV -------------------------------------------------------------------

struct Cell {
  std::string text;
  // Separates "" from nothing between two delimiters. Both leave text empty, but the first is a
  // value and the second means no value.
  bool quoted = false;
  // Where the cell starts, for refusals that come after the reader has moved on. Names given by
  // --columns carry 0 here, so their faults are shown without a position.
  std::uint64_t line = 0, column = 0;
};

// How a CSV file is read: its delimiter, lines to skip before the header,
// a comment marker (a record line starting with it is skipped), and the
// fields to index once the rows are in.
struct CsvOptions {
  char delimiter = ',';
  std::uint64_t skip = 0;
  char comment = 0;  // 0: none
  std::vector<std::string> indexes;
  std::vector<std::string> columns;  // the field names of a file without a header line
};

// RFC 4180 records, one at a time: commas, CRLF or LF line ends, quoted
// fields with doubled quotes and line breaks; blank lines are skipped. A
// row's cells are reused from call to call.
class CsvReader {
 public:
  CsvReader(const std::string &in, const CsvOptions &o) : in_(in), sep_(o.delimiter), comment_(o.comment) {
    if (in.rfind("\xEF\xBB\xBF", 0) == 0) i_ = lineStart_ = 3;  // a byte-order mark
    for (std::uint64_t k = 0; k < o.skip && i_ < in_.size(); k++) {  // whole lines, before the header
      const std::size_t nl = in_.find('\n', i_);
      i_ = lineStart_ = nl == std::string::npos ? in_.size() : nl + 1;
      line_++;
    }
  }
  // The next record into *row: true; false at the end (f->why empty) or at
  // an unterminated quote or text after a closing quote.
  bool next(std::vector<Cell> *row, std::size_t *cells, Fault *f);

 private:
  // A carriage return ends a line only when a line feed follows; alone it is part of the text. The
  // index must lie inside the input, which the callers test first.
  bool lineEnd(std::size_t i) const {
    return in_[i] == '\n' || (in_[i] == '\r' && i + 1 < in_.size() && in_[i + 1] == '\n');
  }
  bool cell(Cell *c, Fault *f);
  const std::string &in_;
  const char sep_, comment_;
  // i_ is the next byte to read and lineStart_ the start of its line; their difference plus 1 is
  // the column. Whatever moves i_ past a line feed must also move lineStart_ and line_, or
  // refusals name the wrong place.
  std::size_t i_ = 0, lineStart_ = 0;
  std::uint64_t line_ = 1;
};

// Reads one field and leaves i_ on the delimiter, on the line end or at the end of the input,
// without consuming it; next decides from that byte whether the row goes on.
bool CsvReader::cell(Cell *c, Fault *f) {
  c->text.clear();
  c->quoted = false;
  c->line = line_;
  c->column = i_ - lineStart_ + 1;
  // Being at the end of the input is no error here: after a last delimiter with nothing behind it,
  // the row gets one more empty cell.
  if (i_ >= in_.size() || in_[i_] != '"') {
    const std::size_t from = i_;
    while (i_ < in_.size() && in_[i_] != sep_ && !lineEnd(i_)) {
      if (in_[i_] == '"') {
        *f = {line_, i_ - lineStart_ + 1, "a quote inside an unquoted field"};
        return false;
      }
      i_++;
    }
    c->text.assign(in_, from, i_ - from);
    return true;
  }
  c->quoted = true;
  // Unlike an unquoted field, this one can run over delimiters and line breaks, so it is built
  // byte by byte. The input "a""b" in its quotes yields the text a"b: the pair adds one quote and
  // the loop's own step passes the second.
  for (i_++;; i_++) {
    if (i_ >= in_.size()) {
      *f = {c->line, c->column, "a quoted field is never closed"};
      return false;
    }
    if (in_[i_] == '"') {
      if (i_ + 1 < in_.size() && in_[i_ + 1] == '"') {
        c->text += '"';
        i_++;
        continue;
      }
      i_++;
      break;
    }
    // A line break inside the quotes stays in the text but still moves the line count, so that
    // faults further on are placed correctly.
    if (in_[i_] == '\n') {
      line_++;
      lineStart_ = i_ + 1;
    }
    c->text += in_[i_];
  }
  if (i_ < in_.size() && in_[i_] != sep_ && !lineEnd(i_)) {
    *f = {line_, i_ - lineStart_ + 1, "text after a closing quote (a quote inside a field is written twice)"};
    return false;
  }
  return true;
}

// Cells past *cells may hold leftovers of a longer row read before, as the vector is not shrunk.
// Callers must go by *cells and not by the vector's size.
bool CsvReader::next(std::vector<Cell> *row, std::size_t *cells, Fault *f) {
  f->why.clear();
  for (;;) {
    if (i_ >= in_.size()) return false;
    // Tested at the start of a record only, so a marker later in a row or on a continued line of a
    // quoted field is plain text.
    if (comment_ != 0 && in_[i_] == comment_) {  // a comment line
      const std::size_t nl = in_.find('\n', i_);
      i_ = lineStart_ = nl == std::string::npos ? in_.size() : nl + 1;
      line_++;
      continue;
    }
    std::size_t n = 0;
    for (;;) {
      if (n == row->size()) row->emplace_back();
      if (!cell(&(*row)[n++], f)) return false;
      if (i_ < in_.size() && in_[i_] == sep_) {
        // Having passed a delimiter, the loop reads another cell even if the line ends right
        // there: "a,b," makes three cells, the last one empty.
        i_++;
        continue;
      }
      break;
    }
    // cell stops at a carriage return only when a line feed follows, so stepping over two bytes
    // cannot split a pair or pass the end.
    if (i_ < in_.size()) i_ += in_[i_] == '\r' ? 2 : 1;
    line_++;
    lineStart_ = i_;
    // A line holding just "" is not blank: its cell is quoted, so it counts as a row with an empty
    // text.
    if (n == 1 && (*row)[0].text.empty() && !(*row)[0].quoted) continue;  // a blank line
    *cells = n;
    return true;
  }
}

// The narrowest of u64, s64, f64 and text that holds a cell as a CSV export
// writes numbers: digits without a leading zero (a code such as "007"
// stays text), a minus sign, a decimal point, an exponent.
std::uint8_t cellType(const Cell &c) {
  const std::string &t = c.text;
  // An empty text is allowed here, since t[0] is then the terminating zero of the string. That is
  // the quoted "", which the next test turns into text.
  const std::size_t digits = t[0] == '-' ? 1 : 0;
  if (digits >= t.size() || t[digits] < '0' || t[digits] > '9') return EQX_TSTR;
  if (t[digits] == '0' && digits + 1 < t.size() && t[digits + 1] >= '0' && t[digits + 1] <= '9') return EQX_TSTR;
  std::uint64_t v;
  // The order of the tests gives the narrowest type: 5 is already accepted as u64, and -5 skips
  // this test because of its sign and goes on to s64.
  if (digits == 0 && eqxtool::parseNumber(t, UINT64_MAX, &v)) return EQX_TU64;
  std::string what;
  if (eqxtool::strictValue(EQX_TS64, t, &what)) return EQX_TS64;
  // Neither whole-number test took the cell. A character outside digits, signs, point and exponent
  // settles it as text without asking strictValue about f64.
  for (char ch : t)
    if (!((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || ch == 'e' || ch == 'E')) return EQX_TSTR;
  return eqxtool::strictValue(EQX_TF64, t, &what) ? EQX_TF64 : EQX_TSTR;
}

// The type that holds both a and b: u64 < s64 < f64 < text.
std::uint8_t widen(std::uint8_t a, std::uint8_t b) {
  // The ranks give the order, whatever the values of the type constants. For the cells 7, -2 and
  // 1.5 a column goes from u64 to s64 to f64, and one cell of text then makes it text for good.
  const auto rank = [](std::uint8_t t) { return t == EQX_TU64 ? 0 : t == EQX_TS64 ? 1 : t == EQX_TF64 ? 2 : 3; };
  return rank(a) >= rank(b) ? a : b;
}

bool fault(Fault *f, std::uint64_t line, std::uint64_t column, const std::string &why) {
  *f = {line, column, why};
  return false;
}

// The column types of --types, or false.
bool givenTypes(const std::string &typeList, std::size_t n, std::vector<std::uint8_t> *types, Fault *f) {
  std::vector<std::string> names;
  std::stringstream ss(typeList);
  for (std::string t; std::getline(ss, t, ',');) names.push_back(t);
  if (names.size() != n)
    return fault(f, 0, 0, "--types names " + std::to_string(names.size()) + " types for " + std::to_string(n) + " columns");
  for (std::size_t k = 0; k < n; k++) {
    const int code = eqxtool::typeCode(names[k]);
    // Code 0, a field without a type, is refused along with unknown words, because each column of
    // a CSV table has to have a type.
    if (code <= 0) return fault(f, 0, 0, "--types: unknown type '" + names[k] + "' (u8, u16, u32, u64, s8, s16, s32, s64, f64, str or bytes)");
    (*types)[k] = static_cast<std::uint8_t>(code);
  }
  return true;
}

// Where the field names come from, as a refusal names it.
const char *namesFrom(const CsvOptions &o) { return o.columns.empty() ? "the header has" : "--columns names"; }

// Every row after the header (every line, with --columns): the right number
// of fields, no zero bytes; infer narrows the types to what every value
// allows, and makes a column without any value text (nothing says it holds
// numbers). False at the first fault.
bool checkRows(const std::string &in, const CsvOptions &o, std::size_t n, bool infer, std::vector<std::uint8_t> *types,
               Fault *f) {
  // A reader of its own starts again from the top of the text, so this pass leaves the readers of
  // loadCsv and insertRows alone. It runs before the table is made, and the types must be final by
  // then.
  CsvReader csv(in, o);
  std::vector<Cell> row;
  std::size_t cells;
  std::vector<bool> valued(n);
  if (o.columns.empty()) csv.next(&row, &cells, f);  // the header
  while (csv.next(&row, &cells, f)) {
    if (cells != n) {
      // Points to the last cell that both the row and the header have. With 3 columns expected, a
      // row of 5 is reported at its third cell and a row of 2 at its second.
      const Cell &c = row[std::min(cells, n) - 1];
      return fault(f, c.line, c.column, std::to_string(cells) + " fields where " + namesFrom(o) + " " + std::to_string(n));
    }
    for (std::size_t k = 0; k < n; k++) {
      if (row[k].text.find('\0') != std::string::npos) return fault(f, row[k].line, row[k].column, "a text cannot hold a zero byte");
      const bool empty = row[k].text.empty() && !row[k].quoted;  // absent in a number column
      // Types can only widen from the u64 that loadCsv put in. A quoted "" is a value and turns
      // the column into text, while an empty unquoted cell has no say.
      if (infer && !empty) (*types)[k] = widen((*types)[k], cellType(row[k]));
      valued[k] = valued[k] || !empty;
    }
  }
  for (std::size_t k = 0; k < n && infer; k++)
    if (!valued[k]) (*types)[k] = EQX_TSTR;
  // next returns false both at the end of the input and at a fault; the reason, which it clears on
  // each call, tells the two apart.
  return f->why.empty();
}

// Rows go in batches through the batch insert; their texts stay in the
// batch's cells until it is made.
bool insertRows(eQX *db, std::uint8_t t, const std::string &in, const CsvOptions &o, const std::vector<std::uint8_t> &types,
                Fault *f) {
  constexpr std::size_t kBatch = 256;
  const std::size_t n = types.size();
  // One row of cells for each place in the batch. A row is not read into again before the batch
  // insert has used the pointers that vals holds into its texts.
  std::vector<std::vector<Cell>> rows(kBatch);
  // Row after row: field k of row r is at r * n + k, so with 3 columns the values of row 2 begin
  // at index 6.
  std::vector<eqx_value> vals(kBatch * n);
  std::vector<std::uint64_t> recs(kBatch);
  std::size_t cells;
  CsvReader csv(in, o);
  if (o.columns.empty()) csv.next(&rows[0], &cells, f);  // the header
  Progress progress;
  for (bool more = true; more;) {
    std::uint32_t got = 0;
    // A full batch stops the loop before next is called, so more stays true and no row is dropped.
    // If the rows fill the last batch exactly, one more round follows with got at 0 and inserts
    // nothing.
    while (got < kBatch && (more = csv.next(&rows[got], &cells, f))) {
      std::vector<Cell> &row = rows[got];
      for (std::size_t k = 0; k < n; k++) {
        const Cell &c = row[k];
        eqx_value &v = vals[got * n + k];
        // The slot still holds the value of an earlier batch, so it is cleared first.
        v = eqx_value{};
        std::string what;
        if (types[k] == EQX_TSTR || types[k] == EQX_TBYTES) {
          // A null pointer means no text, for an empty unquoted cell; a quoted "" passes a pointer
          // to an empty text.
          v.text = c.text.empty() && !c.quoted ? nullptr : c.text.c_str();
          v.len = static_cast<std::uint32_t>(c.text.size());
        } else if (c.text.empty() && !c.quoted) {  // an empty cell: no value
          v.text = EQX_ABSENT;
        } else if (eqxtool::isStrictType(types[k])) {
          if (!eqxtool::strictValue(types[k], c.text, &what))
            return fault(f, c.line, c.column, quoted(c.text) + " is not " + what);
          v.text = c.text.c_str();  // the library parses it
        } else if (!eqxtool::parseNumber(c.text, eqxtool::typeMax(types[k]), &v.num)) {
          return fault(f, c.line, c.column,
                       quoted(c.text) + " is not a number from 0 to " + std::to_string(eqxtool::typeMax(types[k])) +
                           " (" + eqxtool::typeName(types[k]) + ")");
        }
      }
      got++;
      progress.row();
    }
    // Comes before the insert, so a batch cut off by a reader fault is not stored in part.
    if (!f->why.empty()) return false;
    if (got && eqx_dataInsertn(db, t, vals.data(), got, 0, recs.data()) != got)
      return fault(f, rows[0][0].line, 1, "the records cannot be made (no memory)");
  }
  progress.done();
  return true;
}

// Goes over the text several times: once for the names, once in checkRows for shape and types,
// once in insertRows for the values. The table needs its types before the first record, which is
// why the whole input is held in memory.
bool loadCsv(eQX *db, const std::string &in, const std::string &table, const std::string &typeList, const CsvOptions &o,
             Fault *f) {
  CsvReader csv(in, o);
  std::vector<Cell> header;
  std::size_t n = o.columns.size();
  for (const std::string &name : o.columns) header.push_back(Cell{name, false, 0, 0});
  // With an empty reason the input simply ended before any header; otherwise the reader has
  // already said what is wrong and where.
  if (n == 0 && !csv.next(&header, &n, f)) return f->why.empty() ? fault(f, 1, 1, "no header line of field names") : false;
  header.resize(n);
  // Index 255 is the 256th column, the first one too many. The limit comes before the casts to one
  // byte below, which would otherwise wrap.
  if (n > 255) return fault(f, header[255].line, header[255].column, "more than 255 columns");
  std::map<std::string, std::size_t> names;  // name: column
  for (std::size_t k = 0; k < n; k++) {
    const Cell &c = header[k];
    if (c.text.find('\0') != std::string::npos) return fault(f, c.line, c.column, "a field name cannot hold a zero byte");
    if (c.text.empty()) return fault(f, c.line, c.column, "column " + std::to_string(k + 1) + " has no name");
    if (const auto [it, fresh] = names.emplace(c.text, k); !fresh)
      return fault(f, c.line, c.column,
                   "the field name " + quoted(c.text) + " is given twice (columns " + std::to_string(it->second + 1) +
                       " and " + std::to_string(k + 1) + ")");
  }
  // Names are turned into column numbers now, so a wrong --index is refused before any row is
  // checked or stored.
  std::vector<std::uint8_t> indexed;
  for (const std::string &name : o.indexes) {
    const auto it = names.find(name);
    if (it == names.end()) return fault(f, header[0].line, 1, "--index " + quoted(name) + ": " + namesFrom(o) + " no such field");
    indexed.push_back(static_cast<std::uint8_t>(it->second));
  }
  // u64 is the lowest rank in widen, so under inference the first value of a column decides
  // freely. A list from --types replaces all entries.
  std::vector<std::uint8_t> types(n, EQX_TU64);
  if (!typeList.empty() && !givenTypes(typeList, n, &types, f)) return false;
  if (!checkRows(in, o, n, typeList.empty(), &types, f)) return false;
  const std::uint8_t t = eqx_tableMk(db, static_cast<std::uint8_t>(n), table.c_str());
  if (t == 0) return fault(f, 0, 0, "the table cannot be made");
  const std::uint64_t tbl = eqx_tableLoc(db, t);
  for (std::size_t k = 0; k < n; k++) eqx_tfieldSet(db, tbl, static_cast<std::uint8_t>(k), types[k], header[k].text.c_str());
  if (!insertRows(db, t, in, o, types, f)) return false;
  for (std::uint8_t k : indexed)  // each sorted once over the rows
    if (eqx_kiMk(db, tbl, k) == 0) return fault(f, 0, 0, "the key index of " + quoted(header[k].text) + " cannot be made (no memory)");
  return true;
}

// ---- the command -----------------------------------------------------------

// The whole of path (- for standard input); false with *why the system's
// reason (a directory, a device that fails) when it cannot be read.
bool readAll(const std::string &path, std::string *out, std::string *why) {
  const int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    // A read broken off by a signal is tried again, not taken for a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  *why = n < 0 ? std::strerror(errno) : "";
  // The close comes after the reason has been taken, because it may change errno. Standard input
  // is left open.
  if (fd != 0) close(fd);
  return n == 0;
}

// Turns a fault into the message and status for malformed input. The last line of the message
// holds because loading works on the database in memory, and the target has not been touched by
// then.
int refuse(const std::string &input, const Fault &f) {
  if (f.line == 0)
    std::fprintf(stderr, "eqx-load: %s: %s\n", input.c_str(), f.why.c_str());
  else
    std::fprintf(stderr, "eqx-load: %s: line %" PRIu64 ", column %" PRIu64 ": %s\n", input.c_str(), f.line, f.column,
                 f.why.c_str());
  std::fprintf(stderr, "eqx-load: nothing was written\n");
  return kMalformed;
}

int usage(const std::string &why) { return eqxtool::usage("eqx-load", why); }

bool exists(const char *path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link that leads nowhere also counts as an existing
  // target.
  return lstat(path, &st) == 0;
}

// --salvage DAMAGED.db: what can still be read of it, and what could not.
int salvageFile(const std::string &damaged, const char *target) {
  eqx_salvaged r;
  if (eqx_salvage(damaged.c_str(), target, &r) != 0) {
    // Copied into a string at once, so the message does not depend on what later calls do with the
    // library's text.
    const std::string why = eqx_openError();
    std::fprintf(stderr, "eqx-load: %s: %s\n", exists(target) ? target : damaged.c_str(), why.c_str());
    std::fprintf(stderr, "eqx-load: nothing was written\n");
    // main found no such file a moment ago, so if the target is there now it appeared in between,
    // and that is reported in place of the damaged input.
    return exists(target) ? kExists : kUnreadable;
  }
  std::fprintf(stderr, "eqx-load: %s: %" PRIu64 " records of %" PRIu64 " tables copied; %" PRIu64
                       " list slots named a record that could not be read whole\n",
               damaged.c_str(), r.records, r.tables, r.unread);
  return kOk;
}

// --compact OLD.db: a dense copy of a sound file, made by the library.
int compactFile(const std::string &old, const char *target) {
  eQX src{};
  // The check of the whole file comes first and the open is not tried if it fails. src lives on
  // the stack and is filled in by eqx_open_v2, hence the matching eqx_close_v2 below.
  if (eqx_checkFile(old.c_str()) != 0 || eqx_open_v2(&src, old.c_str(), 1) != 0) {
    const std::string why = eqx_openError();
    std::fprintf(stderr, "eqx-load: %s cannot be read as an eQX database%s%s\n", old.c_str(), why.empty() ? "" : ": ",
                 why.c_str());
    return kUnreadable;
  }
  const int8_t r = eqx_compact(&src, target);
  const std::string why = eqx_openError();
  // Tells a failure to read the source from one to write the target; it decides both the name in
  // the message and the status. It has to be asked before src is closed.
  const bool damaged = eqx_errGet(&src) == EQX_ECORRUPT;
  eqx_close_v2(&src);
  if (r == 0) return kOk;
  std::fprintf(stderr, "eqx-load: %s: %s\n", damaged ? old.c_str() : target, why.c_str());
  std::fprintf(stderr, "eqx-load: nothing was written\n");
  return damaged ? kMalformed : exists(target) ? kExists : kUnwritable;
}


}  // namespace

int main(int argc, char **argv) {
  eqxtool::silenceLog();
  const char *target = nullptr;
  std::string csv, table, types, compact, salvage;
  bool haveTable = false, haveTypes = false, haveCsvOption = false;
  CsvOptions options;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (eqxtool::answered(a, "eqx-load", kHelp)) {
      return kOk;
    } else if (a == "--csv" || a == "--table" || a == "--types") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--csv" ? csv : a == "--table" ? table : types) = argv[++i];
      // Remembered apart from the value, so that an option given with an empty value is still
      // noticed when the combinations are checked.
      haveTable |= a == "--table";
      haveTypes |= a == "--types";
    } else if (a == "--compact" || a == "--salvage") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      (a == "--compact" ? compact : salvage) = argv[++i];
    } else if (a == "--columns") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      const std::string v = argv[++i];
      // A second --columns replaces the first, whereas each --index adds to the list.
      options.columns.clear();
      for (std::size_t from = 0;;) {  // every name, empty ones too (refused with their column)
        const std::size_t comma = v.find(',', from);
        // Without a further comma the count is huge and substr stops at the end of the text. The
        // value "a,,b" gives a, an empty name and b.
        options.columns.push_back(v.substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else if (a == "--index" || a == "--delimiter" || a == "--skip" || a == "--comment") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      const std::string v = argv[++i];
      haveCsvOption = true;
      if (a == "--index") {
        options.indexes.push_back(v);
      } else if (a == "--skip") {
        if (!eqxtool::parseNumber(v, UINT64_MAX, &options.skip)) return usage("--skip takes a number of lines, not " + quoted(v));
      } else {
        // The two characters backslash and t stand for a tab. 0 marks a value that is not a single
        // character, and is refused below with the characters that already have a meaning in a CSV
        // file.
        const char c = v == "\\t" ? '\t' : v.size() == 1 ? v[0] : 0;
        if (c == 0 || c == '"' || c == '\n' || c == '\r')
          return usage(a + " takes one character (\\t for a tab) other than a quote or a line break, not " + quoted(v));
        (a == "--delimiter" ? options.delimiter : options.comment) = c;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else if (target == nullptr) {
      target = argv[i];
    } else {
      return usage("only one NEW.db can be made");
    }
  }
  if (target == nullptr) return usage("no NEW.db given");
  // Combinations are checked after all arguments are read, so the order of the options does not
  // matter.
  if (csv.empty() && (haveTable || haveTypes)) return usage("--table and --types go with --csv");
  if (csv.empty() && haveCsvOption) return usage("--index, --delimiter, --skip and --comment go with --csv");
  if (csv.empty() && !options.columns.empty()) return usage("--columns goes with --csv");
  // One character cannot be both. The delimiter is a comma by default, so --comment , is refused
  // unless --delimiter names something else.
  if (options.comment != 0 && options.comment == options.delimiter) return usage("--comment and --delimiter must differ");
  if (!csv.empty() && (!haveTable || table.empty())) return usage("--csv needs --table NAME");
  // Each comparison counts as 0 or 1, so the sum is the number of modes asked for. None at all
  // means a dump on standard input.
  if ((!compact.empty()) + (!salvage.empty()) + (!csv.empty()) > 1)
    return usage("--csv, --compact and --salvage go one at a time");
  // An early answer that spares reading a long input in vain. The file could still appear later,
  // so the failure paths ask again.
  if (exists(target)) {
    std::fprintf(stderr, "eqx-load: %s exists; it is left as it is (eqx-load only makes new files)\n", target);
    return kExists;
  }
  // These two leave the writing of the target to the library and need no database in memory.
  if (!compact.empty()) return compactFile(compact, target);
  if (!salvage.empty()) return salvageFile(salvage, target);
  const std::string input = csv.empty() || csv == "-" ? "standard input" : csv;
  MemDb mem;
  if (mem.db == nullptr) {
    std::fprintf(stderr, "eqx-load: no memory for a database\n");
    return kUnwritable;
  }
  Fault fault;
  if (!csv.empty()) {
    std::string in, why;
    if (!readAll(csv, &in, &why)) {
      std::fprintf(stderr, "eqx-load: %s: cannot be read: %s\n", input.c_str(), why.c_str());
      return kUnreadable;
    }
    if (!loadCsv(mem.db, in, table, types, options, &fault)) return refuse(input, fault);
  } else {
    DumpReader reader(mem.db);
    std::string line;
    while (std::getline(std::cin, line))
      if (!reader.line(line, &fault)) return refuse(input, fault);
    // getline ends the loop at the end of the input and at a read error alike. Asking here, before
    // finish, keeps a failed read from being reported as a dump cut short.
    if (std::cin.bad()) {
      std::fprintf(stderr, "eqx-load: standard input cannot be read\n");
      return kUnreadable;
    }
    if (!reader.finish(&fault)) return refuse(input, fault);
  }
  // The copy is made beside the target and linked into place only when
  // whole and synced; it never replaces a file that appeared meanwhile. It
  // is as long as the data, to the page: the memory image's growth slack
  // (zero, past the cursor) stays behind.
  std::uint64_t cursor;
  // Copied bytewise because offset 7 is not aligned for a 64-bit number, which must not be read
  // through a plain pointer there.
  std::memcpy(&cursor, mem.db->map + 7, 8);  // the header's dataEnd
  // A shallow copy that shares the map with mem.db. Its size can be shortened for eqx_copy while
  // the original keeps its own, with which MemDb later closes it; the view itself is not closed.
  eQX view = *mem.db;
  view.own = nullptr;
  const std::uint64_t page = eqx_getPageSize();
  // Rounds up to the end of the page that holds the cursor: with pages of 4096 bytes a cursor of
  // 10000 gives 2 + 1 pages, 12288 bytes. A cursor exactly on a boundary gets the page after it
  // too, and the minimum keeps the view inside the map.
  view.size = std::min<std::uint64_t>(mem.db->size, (cursor / page + 1) * page);
  if (isatty(2) == 1)  // the rows are in; what remains is the write (and its sync)
    std::fprintf(stderr, "eqx-load: writing %s (%" PRIu64 " bytes)\n", target, view.size);
  eQX *out = eqx_copy(&view, target);
  if (out == nullptr) {
    std::fprintf(stderr, "eqx-load: %s cannot be written: %s\n", target, eqx_openError());
    // A target that exists after the failure means another file took the name during the load,
    // which has its own status.
    return exists(target) ? kExists : kUnwritable;
  }
  eqx_close(out);
  return kOk;
}
