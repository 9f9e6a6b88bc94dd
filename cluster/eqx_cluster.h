/* eQX cluster: one eQX file replicated on several machines through Raft
 * (the C Raft library, over libuv). Each node keeps its own file; a commit is
 * made on the leader, proposed to Raft as one entry (the bytes it changed),
 * acknowledged once a majority holds it, and laid in the same order over
 * every node's file. Readers open a node's file read-only as usual
 * (eqx_open_v2 flag 1, eqx_refresh) and see a prefix of the committed
 * sequence.
 *
 * Durability on a node: Raft's log (its directory) is synced before the
 * node acknowledges an entry; the eQX file is synced (eqx_sync) at most
 * 50 ms or 256 entries after an entry is laid, and at a close: readers of
 * the file see an entry then. A node that restarts takes Raft's snapshot
 * and entries again and skips those its file holds already. */
#ifndef EQX_CLUSTER_H
#define EQX_CLUSTER_H

#include <stddef.h>
#include <stdint.h>

#include "eQX/eqx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct eqx_cluster eqx_cluster;

typedef struct eqx_clusterConfig {
  uint64_t id;           /* this node's id, 1 or more */
  const char *data;      /* the node's eQX file (a new file, or one of this cluster) */
  const char *raftDir;   /* Raft's directory, made when missing (null: data + "-raft") */
  const char *address;   /* HOST:PORT this node's Raft listens on */
  const char *peers;     /* "1=HOST:PORT,2=HOST:PORT,...": every voter's Raft address, this node's too;
                          * null or "" to join a running cluster (eqx_clusterAdd on its leader) */
  unsigned electionMs;   /* 0: 1000 */
  unsigned heartbeatMs;  /* 0: 100 */
  unsigned snapshotThreshold; /* entries between snapshots (0: 1024) */
  unsigned snapshotTrailing;  /* entries kept behind a snapshot (0: 128) */
  unsigned segmentMiB;   /* Raft's log segments, 1 to 1024 MiB (0: libraft's 8): a full one
                          * stalls the next write while the next file is made (tens of ms on
                          * a busy disk); Raft keeps up to three made ahead */
} eqx_clusterConfig;

/* Starts a node: opens its file and Raft, bootstraps Raft with peers when
 * its directory is new. Null on failure, with why in err. SIGPIPE is set
 * to be ignored when it is at its default: a peer that goes away mid-write
 * would otherwise end the process. */
eqx_cluster *eqx_clusterOpen(const eqx_clusterConfig *cfg, char *err, size_t errlen);
/* Stops the node cleanly (its file closed, Raft's state kept). */
void eqx_clusterClose(eqx_cluster *c);

/* Outcomes of a write. */
enum {
  EQX_CLUSTER_COMMITTED = 0, /* on a majority, and durable on this node */
  EQX_CLUSTER_NOTLEADER = 1, /* refused: not the leader (eqx_clusterStatus names it); nothing proposed */
  EQX_CLUSTER_ABORTED = 2,   /* the function returned 0, a call failed, or another commit came first: nothing made */
  EQX_CLUSTER_UNKNOWN = 3,   /* proposed, then leadership was lost: it may or may not commit; read to know */
  EQX_CLUSTER_HALTED = 4     /* this node's file failed; it applies nothing until it restarts */
};
/* fn(db, ctx) makes a commit's changes on the leader's writer, inside a
 * transaction: it returns nonzero to commit, 0 to abort. It runs on the
 * node's own thread (it must not call eqx_cluster functions) and may run
 * more than once only if eqx_clusterWrite is called again. Blocks until the
 * outcome; why (may be null) gets a reason for anything but COMMITTED.
 * Bytes fn writes straight through map (named with eqx_wrote) go with the
 * commit; an abort leaves them in place (as on one node), so they go with
 * this node's next commit instead, and a node that lays another leader's
 * entry before that halts rather than diverge. Make changes through the
 * library's calls where a write may give up. */
typedef int (*eqx_clusterWriteFn)(eQX *db, void *ctx);
int eqx_clusterWrite(eqx_cluster *c, eqx_clusterWriteFn fn, void *ctx, char *why, size_t whylen);

typedef struct eqx_clusterInfo {
  int role;                /* 0 unavailable, 1 follower, 2 candidate, 3 leader */
  uint64_t leader;         /* the leader's id, 0 when none is known */
  char leaderAddress[96];  /* its Raft address, "" when none */
  uint64_t cluster;        /* the cluster's identity (0 before its first commit) */
  uint64_t commit;         /* replicated commits this node's file holds */
  uint64_t applied;        /* Raft's last applied index here */
  uint64_t refused;        /* entries refused (malformed, of another cluster) since open */
  uint64_t restored;       /* snapshots taken in since open */
  int halted;              /* 1 when the file failed (see problem) */
  char problem[200];       /* the latest refusal or failure, "" when none */
} eqx_clusterInfo;
int eqx_clusterStatus(eqx_cluster *c, eqx_clusterInfo *out);
/* Syncs what the node has laid into its image, so that readers of its file
 * see every entry applied here so far (a read after one's own write, on any
 * node that applied it; on a leader with a write in flight, it answers
 * once that write has ended, its entry synced too when it committed).
 * 0 done; -1 the sync failed (the node halts) or the node is closing. */
int eqx_clusterSync(eqx_cluster *c);
/* The node's file, for read-only opens beside it. */
const char *eqx_clusterPath(eqx_cluster *c);

/* Membership, on the leader: a node joins as a voter (it catches up from a
 * snapshot and the entries after it), or leaves. 0 done; -1 with why. */
int eqx_clusterAdd(eqx_cluster *c, uint64_t id, const char *address, char *why, size_t whylen);
int eqx_clusterRemove(eqx_cluster *c, uint64_t id, char *why, size_t whylen);
/* Hands leadership to another voter (0: any); returns once it moved or an
 * election timeout passed: 0 when this node is no longer the leader. */
int eqx_clusterTransfer(eqx_cluster *c, uint64_t id);

#ifdef __cplusplus
}
#endif

#endif
