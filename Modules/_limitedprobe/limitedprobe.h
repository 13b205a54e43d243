// Modules/_limitedprobe/limitedprobe.h: what the areas of the _limitedprobe test module share:
// the assertion that stays on in every build type and one registration routine per area.
#pragma once

// The module is written against the limited interface alone; the headers hold it to that.
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

#include <cstdio>
#include <cstdlib>

namespace kv::limitedprobe {

/// A broken promise of the interface is the fault these probes exist to catch, so even release
/// builds end the process loudly with the expression and its place.
[[noreturn]] inline void assertFailed(const char *expr, const char *file, int line) noexcept {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kv::limitedprobe

#define KV_LIMITEDPROBE_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::kv::limitedprobe::assertFailed(#expr, __FILE__, __LINE__))

// Each area adds its table, types and constants to the module: 0, or -1 with an error set.
int limitedprobe_init_heaptype_relative(KvObject *m) noexcept;
int limitedprobe_init_long(KvObject *m) noexcept;
int limitedprobe_init_slots(KvObject *m) noexcept;
int limitedprobe_init_sys(KvObject *m) noexcept;
int limitedprobe_init_threadstate(KvObject *m) noexcept;
int limitedprobe_init_tuple(KvObject *m) noexcept;
int limitedprobe_init_unicode(KvObject *m) noexcept;
int limitedprobe_init_vectorcall(KvObject *m) noexcept;
int limitedprobe_init_version(KvObject *m) noexcept;
int limitedprobe_init_file(KvObject *m) noexcept;
int limitedprobe_init_weakref(KvObject *m) noexcept;
int limitedprobe_init_run(KvObject *m) noexcept;
int limitedprobe_init_type(KvObject *m) noexcept;
int limitedprobe_init_hash(KvObject *m) noexcept;
int limitedprobe_init_build(KvObject *m) noexcept;
