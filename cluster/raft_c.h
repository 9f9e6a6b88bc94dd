// cluster/raft_c: the C Raft library's headers, which declare no C linkage
// of their own.
#ifndef EQX_CLUSTER_RAFT_C_H
#define EQX_CLUSTER_RAFT_C_H
extern "C" {
#include <raft.h>
#include <raft/uv.h>
}
#endif
