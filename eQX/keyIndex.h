// eQX/keyIndex: what the key index modules share: a record's key, an
// opened index, and the read-only reader of the burst-trie layout.
#ifndef EQX_KEYINDEX_H
#define EQX_KEYINDEX_H

#include <cstdint>
#include <string>

#include "internal.h"

namespace eqx::kidx {

bool corrupted(eQX *db, const char *what);
// The key text of len bytes of a byte string: each zero byte followed by
// 0xFF, and a zero byte at the end. It sorts as the bytes do.
std::string bytesKey(const char *p, std::size_t len);

// A full key: the value and the record. A text is held by the key itself,
// since texts read from the image move with it.
struct Key {
  bool text = false;
  bool none = false;  // a probe no key can equal (a text that is no number of the field's kind)
  std::uint64_t num = 0;
  std::string s;
  std::uint64_t rec = 0;

  // The burst trie's view: the key as one byte string (a number's 8 bytes
  // big-endian, or the text and a zero byte, then the record's 8 bytes).
  std::uint64_t length() const { return text ? s.size() + 9 : 16; }
  std::uint8_t byte(std::uint64_t i) const {
    if (!text) return i < 8 ? std::uint8_t(num >> (56 - 8 * i)) : i < 16 ? std::uint8_t(rec >> (56 - 8 * (i - 8))) : 0;
    if (i < s.size()) return static_cast<std::uint8_t>(s[i]);
    if (i == s.size()) return 0;
    i -= s.size() + 1;
    return i < 8 ? std::uint8_t(rec >> (56 - 8 * i)) : 0;
  }
  // The 8 key bytes from i on, as one big-endian word.
  std::uint64_t frag(std::uint64_t i) const {
    std::uint64_t f = 0;
    for (unsigned k = 0; k < 8; k++) f = f << 8 | byte(i + k);
    return f;
  }
};

int compare(const Key &a, const Key &b);

struct Index {
  eQX *db = nullptr;
  std::uint64_t head = 0;
  std::uint8_t table = 0, field = 0, type = 0;
  std::uint64_t tbl = 0;  // the table record
  int fields = 0;          // its field count, checked once per call
  bool text() const { return layout::isSlot(type); }  // keyed by a text or byte string
};

// The index head at loc, checked, with its table's record: false (code 16)
// for a damaged head, false without a code when its field changed type.
bool openIndex(eQX *db, std::uint64_t loc, Index *ix);
// True when rec is a record the index may hold: one of its table, filed.
bool filedIn(const Index &ix, std::uint64_t rec);
// The record's current key in this index; false when it has none (another
// table, deleted, unfiled, no text).
bool currentKey(const Index &ix, std::uint64_t rec, Key *k);
// True when the index keeps exact entries (made or built anew by a writer
// that takes a record's old entry out before it files the new one).
bool exact(const Index &ix);
// True when the index's root is a node of the burst-trie layout (a tree
// page or a bucket).
bool isTrie(const Index &ix);

}  // namespace eqx::kidx

// The burst-trie layout of earlier releases, read only: a writable open
// builds such an index anew in the B+tree layout (eQX/keyTree).
namespace eqx::ktrie {
// The first record holding p's value (checked against the record), or 0.
std::uint64_t find(const kidx::Index &ix, const kidx::Key &p);
// Sets it (zeroed, its db and index set) at the first entry not below from.
bool seek(const kidx::Index &ix, const kidx::Key &from, eqx_kiter *it);
std::uint32_t next(const kidx::Index &ix, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n);
}  // namespace eqx::ktrie

#endif
