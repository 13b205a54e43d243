// Include/internal/tracemalloc.h: the allocation tracer's records and its interface to
// the runtime's life cycle, the _tracemalloc module and the fatal-error reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hashtable.h"
#include "kvmem.h"
#include "object.h"
#include "tolvane/initconfig.h"

#pragma pack(push, 1)
/// One frame of a captured traceback.
struct KvTraceFrame {
    const char *filename;   // interned UTF-8 text, or the static "<unknown>"
    uint32_t lineno;        // 0 when no line is known
};
/// A captured traceback; immutable once interned. Allocated 12 + 12 * nframe bytes long.
struct KvTraceback {
    Kv_uhash_t hash;
    uint16_t nframe;         // frames stored, most recent first
    uint16_t frames_walked;  // frames seen, saturating at 65535
    KvTraceFrame frames[1];
};
#pragma pack(pop)
static_assert(sizeof(KvTraceFrame) == 12);
static_assert(offsetof(KvTraceback, frames) == 12);

/// One traced block.
struct KvTrace {
    size_t size;
    KvTraceback *traceback;
};

inline constexpr int kKvTraceMallocMaxFrames = 65535;

/// The tracer's one process-wide state.
struct KvTraceMallocState {
    int init_state = 0;                  // 0 never initialised, 1 initialised, 2 finalised
    std::atomic<int> tracing{0};
    int frame_limit = 1;
    KvAllocatorRecord saved[3] = {};     // indexed by domain; saved[KvMemDomain_Raw] feeds the tracer itself
    std::atomic<uint8_t> lock{0};        // one-byte, not re-entrant
    size_t traced_size = 0;
    size_t peak_size = 0;
    KvHashtable *filenames = nullptr;
    KvTraceback *traceback_buffer = nullptr;
    KvHashtable *tracebacks = nullptr;
    KvHashtable *traces = nullptr;       // domain 0
    KvHashtable *domains = nullptr;      // domain number -> traces table
    KvTraceback *empty_traceback = nullptr;
    int tls_key_created = 0;
    uint32_t tls_key = 0xFFFFFFFFu;      // per-thread "inside the tracer" flag
};

KV_BEGIN_DECLS

/// The tracer's state (process-wide).
KV_EXPORT KvTraceMallocState *_KvTraceMalloc_GetState(void) KV_NOEXCEPT;
KV_EXPORT void _KvTraceMalloc_Lock(void) KV_NOEXCEPT;
KV_EXPORT void _KvTraceMalloc_Unlock(void) KV_NOEXCEPT;

/// Runtime start-up and finalisation. Init may run again after Fini.
KV_EXPORT KvStatus _KvTraceMalloc_Init(void) KV_NOEXCEPT;
KV_EXPORT void _KvTraceMalloc_Fini(void) KV_NOEXCEPT;

/// 0, or -1 with an exception set. Initialises the tracer first when start-up did not.
KV_EXPORT int _KvTraceMalloc_Begin(int max_nframe) KV_NOEXCEPT;
KV_EXPORT void _KvTraceMalloc_End(void) KV_NOEXCEPT;
KV_EXPORT int _KvTraceMalloc_IsTracing(void) KV_NOEXCEPT;
/// Drops every trace, traceback and filename and zeroes the sizes; the caller holds the lock.
KV_EXPORT void _KvTraceMalloc_ClearTraces(void) KV_NOEXCEPT;

/// New reference: the traceback tuple of the block, or None; null with an exception set.
KV_EXPORT KvObject *_KvTraceMalloc_GetTraceback(unsigned int domain, uintptr_t ptr) KV_NOEXCEPT;
/// New list of (domain, size, traceback, frames_walked) tuples; null with an exception set.
KV_EXPORT KvObject *_KvTraceMalloc_GetTraces(void) KV_NOEXCEPT;
/// Writes where the block was allocated to the descriptor; never allocates.
KV_EXPORT void _KvTraceMalloc_DumpTraceback(int fd, const void *ptr) KV_NOEXCEPT;

/// The traced and peak sizes under the lock: both 0 when not tracing.
KV_EXPORT void _KvTraceMalloc_GetTracedMemory(size_t *traced, size_t *peak) KV_NOEXCEPT;
/// Under the lock, when tracing: peak = traced.
KV_EXPORT void _KvTraceMalloc_ResetPeak(void) KV_NOEXCEPT;
/// Bytes the tracer's tables use, under the lock; 0 when not tracing.
KV_EXPORT size_t _KvTraceMalloc_GetMemory(void) KV_NOEXCEPT;
/// The start of the memory block of an object (its pre-header, when its type has one).
KV_EXPORT uintptr_t _KvTraceMalloc_ObjectBlock(KvObject *op) KV_NOEXCEPT;
KV_EXPORT Kv_uhash_t _KvTraceMalloc_TracebackHash(const KvTraceback *tb) KV_NOEXCEPT;

KV_END_DECLS
