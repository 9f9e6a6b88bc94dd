// cluster/replica: one node's copy of a replicated database: the entries a
// leader's commit makes, their checks, and how a node lays them and snapshots.
//
// A replica is an eQX file whose table "eqx_replica" holds one record: the
// cluster's identity and the number of replicated commits the file holds.
// An entry is the bytes a commit changed (as eqx::commit::pending gives them)
// with the number of the commit it follows; a node lays an entry only over
// that commit, so every node's file goes through the same sequence of
// states, byte for byte below the cursor. Nothing here knows of Raft.
#ifndef EQX_CLUSTER_REPLICA_H
#define EQX_CLUSTER_REPLICA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eQX/eqx.h"

namespace eqx::replica {

// The replica's place in the sequence: commit 0 and cluster 0 in a file no
// replicated commit has reached yet.
struct Position {
  std::uint64_t cluster = 0, commit = 0;
  // A random mark each commit leaves: an entry names the mark of the state
  // it follows, so that a node whose state of that commit is another (a
  // node that diverged) stops rather than lay it.
  std::uint64_t state = 0;
};
// False when the file's "eqx_replica" table is there but not as a replica
// makes it (why in *why).
bool positionOf(eQX *db, Position *out, std::string *why);
// A file may become a replica when it already is one or holds nothing yet
// (no table, nothing allocated): a node never lays a cluster's state over
// data of its own.
bool mayJoin(eQX *db, std::string *why);

// The entry of the transaction open in db (a leader's writer): the next
// commit's number is written into the transaction first (the first commit
// makes the table, with a fresh identity). False with *why; the
// transaction stays open either way, for the caller to end.
bool makeEntry(eQX *db, std::vector<std::uint8_t> *out, std::string *why);

// What laying an entry did.
enum class Laid {
  kApplied,  // the image holds it (the file too, durably, once synced)
  kStale,    // it follows an older commit than the file's: skipped (on every node alike)
  kRefused,  // malformed, of another cluster, or ahead of the file: nothing laid
  kFailed,   // the file could not grow for it, the sync failed (the image ahead of its file), or this
             // node's state of the commit it follows is another (it diverged): the node must stop
};
// Lays an entry over db, a writer with no transaction open, and syncs
// (sync false: the caller syncs later; the image holds the entry, the file
// the commit before it until then). An entry of the open transaction's own
// (own: it is what makeEntry gave for it, so the image holds its bytes)
// commits that transaction instead.
Laid lay(eQX *db, const std::uint8_t *p, std::size_t n, bool own, std::string *why, bool sync = true);
// The header words of an entry that passes every check of its own bytes
// (magic, checksum, bounds): false when it does not.
struct Head {
  std::uint64_t cluster, base, length, cursor, prev, checksum;
  std::uint32_t count, flags;
};
bool parse(const std::uint8_t *p, std::size_t n, Head *out, std::string *why);
// Seals n bytes of an entry as a leader does: its checksum over the head
// and the ranges, as far as they lie inside n. For forged entries too (the
// tests, the fuzz target), so that the checks behind the checksum are met.
void seal(std::uint8_t *p, std::size_t n);

// A snapshot of db's committed state (no transaction open): the entry of
// the whole image up to its cursor. False with *why.
bool snapshot(eQX *db, std::vector<std::uint8_t> *out, std::string *why);
// Takes a snapshot in: kApplied when the file now holds it, kStale when the
// file holds that commit or a later one already (kept), kRefused for a
// snapshot that is damaged, of another cluster, or not a sound database.
Laid restore(eQX *db, const std::uint8_t *p, std::size_t n, std::string *why);

}  // namespace eqx::replica

#endif
