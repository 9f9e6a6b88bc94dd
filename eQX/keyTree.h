// eQX/keyTree: the B+tree layout of key indexes: 4096-byte pages of whole
// keys in order, leaves chained for walks; searched, changed and built here.
#ifndef EQX_KEYTREE_H
#define EQX_KEYTREE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "internal.h"

namespace eqx::ktree {

// A key: its bytes, outside the image, and the record it names. A number
// key is the field's 8-byte ordered word (as image words are stored).
struct Key {
  const std::uint8_t *p = nullptr;
  std::uint32_t n = 0;
  std::uint64_t rec = 0;
};

// A tree: the word naming its root (the index head's) and its key kind.
struct Tree {
  eQX *db = nullptr;
  std::uint64_t rootWord = 0;
  bool num = false;
};

// True when loc holds the marker of a page of this layout.
bool isPage(const eQX *db, std::uint64_t loc);

// Files k (nothing when it is there); takes k out (nothing when it is not).
// False with code 16 for a damaged tree, or without space.
bool insert(const Tree &t, const Key &k);
bool remove(const Tree &t, const Key &k);

// The record of the first entry with k's bytes (k.rec is ignored), or 0.
std::uint64_t find(const Tree &t, const Key &k);

// Sets it (its db and index set) on the first entry not below k's bytes;
// false with code 16 for a damaged tree (the walk then gives nothing).
bool seek(const Tree &t, const Key &k, eqx_kiter *it);
// True when it walks a tree of this layout (set by seek).
bool walks(const eqx_kiter *it);
// The next up to n records of the walk; 0 at its end. last (if given)
// gets the last one's key (its bytes valid until the next allocation).
std::uint32_t next(const Tree &t, eqx_kiter *it, std::uint64_t *recs, std::uint32_t n, Key *last = nullptr);

// A tree of keys (in order, no two equal), built bottom-up of full pages:
// *root its root (0 for no keys). False without space (nothing names what
// was written).
bool build(eQX *db, bool num, const std::vector<Key> &keys, std::uint64_t *root);

// eqx_verify's walk of the tree rootWord names: every page and key block to
// block(), every leaf entry to entry() (false: stop), the first damage to
// bad(loc, short text). False when it found damage.
struct Checks {
  std::function<void(std::uint64_t loc, std::uint64_t len)> block;
  std::function<bool(std::uint64_t entry, const Key &k)> entry;
  std::function<void(std::uint64_t loc, const char *what)> bad;
};
bool check(eQX *db, std::uint64_t rootWord, bool num, const Checks &c);

}  // namespace eqx::ktree

#endif
