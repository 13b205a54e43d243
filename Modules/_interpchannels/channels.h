// Modules/_interpchannels/channels.h: the channel registry shared by every interpreter of
// the process, and the channel operations the _interpchannels module builds on.
// Lock order: the registry lock, then a channel lock, then a waiter lock (taken without
// waiting). Item data is never made, rebuilt or released under these locks: making and
// releasing can run Kavrel code.
#pragma once

#include <cstdint>

#include "Kavrel.h"
#include "internal/crossinterp.h"

namespace kv::channels {

// Result codes; 0 is success, -1 means an error is already pending.
inline constexpr int kErrNotFound = -2;
inline constexpr int kErrClosed = -3;
inline constexpr int kErrAlreadyClosed = -4;
inline constexpr int kErrEmpty = -5;
inline constexpr int kErrNotEmpty = -6;
inline constexpr int kErrMutexInit = -8;
inline constexpr int kErrNoNextId = -9;
inline constexpr int kErrClosedWaiting = -10;

inline constexpr int kDefaultUnboundOp = 3;
inline constexpr int kDefaultFallback = 1;

/// The snapshot get_info reports.
struct ChannelInfo {
    int status;                        // 1 open, 2 closing, 3 closed
    int64_t count;
    int64_t nsend_only, nsend_only_released;
    int64_t nrecv_only, nrecv_only_released;
    int64_t nboth, nboth_released, nboth_send_released, nboth_recv_released;
    int cur_send;                      // 1 open, -1 released, 0 none
    int cur_recv;
};

/// 0, or kErrMutexInit.
int startRegistry() noexcept;
void stopRegistry() noexcept;

/// A new channel's ID in *cid; 0 or a code.
int create(int unboundop, int fallback, int64_t *cid) noexcept;
int destroy(int64_t cid) noexcept;
/// `timeout_ns` negative: no limit; with `wait` false nothing waits.
int send(int64_t cid, KvObject *obj, int unboundop, int fallback, bool wait, int64_t timeout_ns) noexcept;
/// *value null with *unboundop set when the item lost its data, or when its sender is being
/// ended as it is taken (without being read; one that its end would remove is skipped).
int recv(int64_t cid, KvObject **value, int *unboundop) noexcept;
int close(int64_t cid, int end, int force) noexcept;
int release(int64_t cid, int end) noexcept;
int count(int64_t cid, int64_t *count) noexcept;
int defaults(int64_t cid, int *unboundop, int *fallback) noexcept;
int info(int64_t cid, ChannelInfo *info) noexcept;
/// Whether interpreter `interpid` has an open end on the selected side; a graceful close
/// counts as closed for the send side.
int hasOpenEnd(int64_t cid, int64_t interpid, bool send, bool *open) noexcept;

struct ChannelSummary {
    int64_t cid;
    int unboundop;
    int fallback;
};
/// Every channel that still exists, newest first; a raw array (KvMem_RawFree) or null.
ChannelSummary *listAll(size_t *n) noexcept;

/// Channel-ID object bookkeeping; -2 when the channel is unknown.
int idIncref(int64_t cid, bool force) noexcept;
void idDecref(int64_t cid) noexcept;

/// Registered with the interpreter's exit callbacks.
void clearInterpreter(void *) noexcept;

}  // namespace kv::channels
