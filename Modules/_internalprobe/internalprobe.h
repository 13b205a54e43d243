// Modules/_internalprobe/internalprobe.h: what the areas of the _internalprobe test module share:
// the module state, the assertion that stays on in every build type, the output markers, the
// tables of the areas that make up the main table and the registration routines of the others.
#pragma once

#include "Kavrel.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct KvThreadState;
struct KvEvalFrame;

namespace kv::internalprobe {

struct ProbeState {
    KvObject *record_list;   // owned list the recording evaluators append to, or null
};

inline ProbeState *stateOf(KvObject *m) noexcept { return static_cast<ProbeState *>(KvModule_GetState(m)); }

/// The module object of the current interpreter, found by name: a new reference, or null with
/// the lookup's error set.
KvObject *currentModule() noexcept;

/// A broken promise of an internal interface is the fault these probes exist to catch, so even
/// release builds end the process loudly with the expression and its place.
[[noreturn]] inline void assertFailed(const char *expr, const char *file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

/// Raises AssertionError "<probe>: <what>" and returns null.
KvObject *fail(const char *probe, const char *what) noexcept;

/// Sleeps at least ms milliseconds, resuming after a signal cuts the wait short.
void sleepMs(int ms) noexcept;

// Output markers: an out-parameter still holding one was never written.
extern const char kUninitialized[];
inline constexpr Kv_ssize_t kUninitializedSize = 0x0E1EB01F;

}  // namespace kv::internalprobe

#define KV_INTERNALPROBE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::kv::internalprobe::assertFailed(#expr, __FILE__, __LINE__))

// The module's own build of the evaluation loop and its two counters.
extern "C" {
extern uint32_t kvEvalLoopResumeCount;
extern uint32_t kvEvalLoopLoadConstCount;
KvObject *Test_EvalFrame(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) noexcept;
}

// The areas whose functions make up the module's main table, which the definition carries in one
// fixed order: each hands out its own table, ended by the null entry.
const KvMethodEntry *internalprobe_compiler_methods() noexcept;
const KvMethodEntry *internalprobe_config_methods() noexcept;
const KvMethodEntry *internalprobe_bits_methods() noexcept;
const KvMethodEntry *internalprobe_evalframe_methods() noexcept;
const KvMethodEntry *internalprobe_interp_methods() noexcept;
const KvMethodEntry *internalprobe_tstate_methods() noexcept;

// The other areas add their method table (and anything else they own) to the module in the exec:
// 0, or -1 with an error set.
int internalprobe_init_test_lock(KvObject *m) noexcept;
int internalprobe_init_time(KvObject *m) noexcept;
int internalprobe_init_set(KvObject *m) noexcept;
int internalprobe_init_complex(KvObject *m) noexcept;
int internalprobe_init_test_critical_sections(KvObject *m) noexcept;
int internalprobe_init_tokenizer(KvObject *m) noexcept;
int internalprobe_init_tuple(KvObject *m) noexcept;
int internalprobe_init_typecache(KvObject *m) noexcept;
