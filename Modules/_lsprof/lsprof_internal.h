// Modules/_lsprof/lsprof_internal.h: what the files of the _lsprof module share: the profiler object,
// its per-function and per-caller statistics, the stack of open calls, and the recording
// operations the monitoring callbacks run.
//
// Invariants: every FunctionStatsRecord in `entries` owns a reference to its user object;
// `current` is the innermost open call and links outwards through `previous`; records of
// `free_contexts` hold nothing and are only reused. All of it is touched with the
// interpreter lock held, by one profiler at a time.
#pragma once

#include <cstdint>

#include "Kavrel.h"
#include "internal/rotatingtree.h"

namespace kv::lsprof {

// Bits of ProfilerRecord::flags.
constexpr uint32_t kEnabled = 0x1;
constexpr uint32_t kSubcalls = 0x2;      // keep statistics per caller as well
constexpr uint32_t kBuiltins = 0x4;      // record calls of built-in functions
constexpr uint32_t kOutOfMemory = 0x100; // a record could not be allocated; reported once

// Counts are 64-bit: a long profiling run makes far more than 2^31 calls of a hot function.
struct CallerStatsRecord {
    RotNode node;  // key: the callee's FunctionStatsRecord
    int64_t total_time;
    int64_t inline_time;
    int64_t call_count;
    int64_t rec_call_count;
    int64_t rec_level;
};

struct FunctionStatsRecord {
    RotNode node;        // key: the code object, or the built-in's method entry
    KvObject *user_obj;  // owned: the code object, or a text naming the built-in
    int64_t total_time;  // added only when the outermost activation returns
    int64_t inline_time;
    int64_t call_count;
    int64_t rec_call_count;
    int64_t rec_level;   // activations open now
    RotNode *callees;    // CallerStatsRecord per function called from this one
};

struct ActiveCallRecord {
    int64_t start;
    int64_t sub_time;
    ActiveCallRecord *previous;  // the caller's call; in the free list, the next free record
    FunctionStatsRecord *entry;
};

struct ProfilerRecord {
    KvObject ob_base;
    RotNode *entries;
    ActiveCallRecord *current;
    ActiveCallRecord *free_contexts;
    uint32_t flags;
    int32_t timer_depth;  // calls of the external timer in progress: events inside are ignored
    KvObject *timer;      // owned, null: the built-in clock
    double timer_unit;    // seconds per integer unit of the timer; 0 or less: it returns seconds
    int32_t tool_id;
    KvObject *missing;    // owned: sys.monitoring.MISSING
};

inline ProfilerRecord *asProfiler(KvObject *self) noexcept { return reinterpret_cast<ProfilerRecord *>(self); }

/// True when the external timer's readings are integer counts of `timer_unit` seconds.
inline bool timerCountsUnits(const ProfilerRecord *p) noexcept { return p->timer != nullptr && p->timer_unit > 0.0; }

/// Opens a call of the function with `key`. Never fails: a missing record sets kOutOfMemory.
/// Keeps the pending exception. May run Kavrel code (the timer, reprs of built-ins).
void profEnter(ProfilerRecord *p, uintptr_t key, KvObject *userObj) noexcept;
/// Closes the innermost open call with the statistics of the function with `key`.
/// Keeps the pending exception. May run Kavrel code (the timer).
void profLeave(ProfilerRecord *p, uintptr_t key) noexcept;
/// Closes every open call as if it returned now, innermost first. May run Kavrel code.
void profCloseOpenCalls(ProfilerRecord *p) noexcept;
/// Frees every record; the profiler starts again with nothing recorded.
void profFreeAll(ProfilerRecord *p) noexcept;
/// The built-in function that a CALL of `callable` with `selfArg` runs, or null when it is
/// none (method descriptors are bound to selfArg). New reference; never sets an error.
KvObject *profBuiltinBehind(KvObject *callable, KvObject *selfArg, KvObject *missing) noexcept;

}  // namespace kv::lsprof
