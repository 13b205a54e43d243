// Modules/remote_reader/remote_internal.h: shared records of the remote inspection
// module: the unwinder, the collector-statistics monitor and the readers they share.
// Invariant: nothing read from the target is trusted; every size and offset taken from it
// is checked before it indexes a local buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "Kavrel.h"
#include "hashtable.h"
#include "internal/asyncloop_debug.h"
#include "internal/remote_debug.h"

namespace kv::rinspect {

// Local copy sizes: how many bytes of each target structure are copied at most.
inline constexpr size_t kInterpCopy = 7784;
inline constexpr size_t kThreadCopy = 880;
inline constexpr size_t kGcCopy = 176;
inline constexpr size_t kFrameCopy = 88;
inline constexpr size_t kCodeCopy = 208;
inline constexpr size_t kStrCopy = 64;
inline constexpr size_t kBytesCopy = 40;
inline constexpr size_t kGcStatsSize = 1120;
inline constexpr int kMaxInterpreters = 256;
inline constexpr int kMaxThreads = 8192;
inline constexpr int kFrameCacheEntries = 32;
inline constexpr int kCachedAddresses = 1024;

struct ModuleState {
    KvTypeObject *unwinder_type;
    KvTypeObject *task_info_type;
    KvTypeObject *location_info_type;
    KvTypeObject *frame_info_type;
    KvTypeObject *coro_info_type;
    KvTypeObject *thread_info_type;
    KvTypeObject *interpreter_info_type;
    KvTypeObject *awaited_info_type;
    KvTypeObject *gc_stats_info_type;
    KvTypeObject *gc_monitor_type;
    KvTypeObject *binary_writer_type;
    KvTypeObject *binary_reader_type;
};

enum Counter {
    kTotalSamples, kFrameCacheHits, kFrameCacheMisses, kFrameCachePartialHits, kFramesFromCache, kFramesFromMemory,
    kMemoryReads, kMemoryBytesRead, kCodeCacheHits, kCodeCacheMisses, kStaleInvalidations, kBatchedAttempts,
    kBatchedSuccesses, kBatchedMisses, kBatchedSegmentsRequested, kBatchedSegmentsCompleted, kCounterCount
};

struct FrameCacheEntry {
    uint64_t thread_id;             // 0: free
    uint64_t thread_state;
    uint64_t profiled_seq;
    uint64_t addresses[kCachedAddresses];
    int64_t address_count;
    KvObject *thread_id_object;
    KvObject *frames;               // list of FrameInfo
};

struct GenerationSlot {
    uint64_t interp;
    uint64_t generation;
};

struct Unwinder {
    KvObject ob_base;
    KvRemoteProcess handle;
    uintptr_t runtime;
    KvDebugLayoutRecord record;
    uintptr_t main_interp;
    uintptr_t pinned_thread;
    KvHashtable *code_cache;
    int32_t debug, only_active_thread, mode, skip_non_matching, native, gc, opcodes, cache_frames, stats;
    int32_t sample_count;
    uint64_t last_interp, last_generation;
    GenerationSlot generations[32];
    ModuleState *state;
    FrameCacheEntry *frame_cache;
    uint64_t counters[kCounterCount];
    int32_t opened;
    void *pause_process;            // the process handle the pause stopped the target through, or null
    int32_t pause_active;
    int32_t paused;
    // The event-loop layout of the target, copied and checked once (async_ready then stays 1).
    KvAsyncloopDebugRecord async_layout;
    int32_t async_ready;
};

struct GCMonitor {
    KvObject ob_base;
    KvRemoteProcess handle;
    uintptr_t runtime;
    KvDebugLayoutRecord record;
    int32_t debug;
    int32_t opened;
};

/// True when the pending exception must reach the caller unwrapped.
bool passThrough() noexcept;
/// The debug-mode report rule: with `debug` on and an ordinary error pending (or none), a
/// new exception of `kind` with the message, the pending one as its cause.
void chainError(bool debug, KvObject *kind, const char *format, ...) noexcept __attribute__((format(printf, 3, 4)));
/// Refuses a record of another version or with entries outside the local buffers.
int checkPeerVersion(const KvDebugLayoutRecord &record) noexcept;

/// Opens the process and reads its layout record, checking it; the messages of the
/// constructor steps are added by the debug rule.
int attach(KvRemoteProcess *handle, int pid, bool debug, uintptr_t *runtime, KvDebugLayoutRecord *record) noexcept;

/// Reads through the unwinder's page cache.
int readCached(Unwinder *u, uintptr_t address, size_t len, void *dst) noexcept;
int readWord(Unwinder *u, uintptr_t address, uint64_t *out) noexcept;
KvObject *readText(Unwinder *u, uintptr_t address, Kv_ssize_t maxlen) noexcept;
KvObject *readBytes(Unwinder *u, uintptr_t address) noexcept;

/// The value of type T at a byte offset of a copied buffer, read without alignment.
template <class T>
T fieldAt(const unsigned char *buffer, uint64_t offset) noexcept {
    T value;
    std::memcpy(&value, buffer + offset, sizeof value);
    return value;
}

/// A new record of `type` holding the items (stolen, null allowed: then every item is
/// released and null is returned, with MemoryError unless an error is already set).
KvObject *newStructSeq(KvTypeObject *type, std::initializer_list<KvObject *> items) noexcept;
/// Reads the frame at `address`: 0 with *info (null for a frame without a code object or
/// owned by the interpreter, 2 for the latter) and *previous set, -1 with an error.
int frameFromRemote(Unwinder *u, KvObject **info, uintptr_t address, uintptr_t *previous) noexcept;

/// Event-loop tasks of the target: per thread, every pending task with its waiters.
KvObject *allAwaitedBy(Unwinder *u) noexcept;
/// Per thread running a task: that task, its stack from the thread's frames, its waiters.
KvObject *asyncStackTrace(Unwinder *u) noexcept;
/// The constructor's first look for the event-loop layout: -1 only for a refused record or
/// a PermissionError; a section not found is looked for again by the first method call.
int tryAsyncLayout(Unwinder *u) noexcept;

/// The list of InterpreterInfo records of one sample.
KvObject *sampleProcess(Unwinder *u) noexcept;
void resetProfiledMarkers(Unwinder *u) noexcept;
void releaseFrameCache(Unwinder *u) noexcept;
KvHashtable *newCodeCache() noexcept;
/// 1 when the location table covers the code-unit offset.
int findLocation(int64_t offset, const uint8_t *table, size_t len, int32_t firstline, int32_t *lineno,
                 int32_t *end_lineno, int32_t *col, int32_t *end_col) noexcept;

/// Statistics of every interpreter (or the main one) as GCStatsInfo records.
KvObject *readGcStats(KvRemoteProcess *handle, uintptr_t runtime, const KvDebugLayoutRecord &record, bool debug,
                      bool all_interpreters, KvTypeObject *type) noexcept;

/// Stops every thread of the target and waits until they are stopped; resumes it.
int suspendTarget(Unwinder *u) noexcept;
void resumeTarget(Unwinder *u) noexcept;

KvObject *childPids(int pid, bool recursive) noexcept;

/// Adds the BinaryWriter and BinaryReader types of the sample file.
int addBinaryTypes(KvObject *module, ModuleState *st) noexcept;
bool isKavrelProcess(int pid) noexcept;

}  // namespace kv::rinspect
