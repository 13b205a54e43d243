// tests/capi/fail_alloc.h: makes exactly the Nth allocation of the given domains (by
// default the memory and object domains) fail, to walk a function's MemoryError paths one allocation at a time:
//
//   for (int n = 1;; n++) {
//       FailNthAllocation fail(n);
//       kv::Ref r{operationUnderTest()};
//       if (!fail.fired()) { ASSERT_TRUE(r); break; }      // ran out of allocations to fail
//       EXPECT_FALSE(r); EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)); KvErr_Clear();
//   }
//
// Frees always go to the allocator that made the block, so the wrapper may come and go
// while objects live. Not reentrant: one instance at a time.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "Kavrel.h"

namespace kvtest {

/// The step of a sweep that fails each allocation of a long run in turn. Such a sweep costs the
/// square of the run's allocations; under the address sanitizer, which slows every one of them
/// down several times, it tries every kSweepStep-th allocation instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int64_t kSweepStep = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int64_t kSweepStep = 16;
#else
inline constexpr int64_t kSweepStep = 1;
#endif
#else
inline constexpr int64_t kSweepStep = 1;
#endif

class FailNthAllocation {
public:
    explicit FailNthAllocation(int64_t n, std::initializer_list<KvMemAllocatorDomain> domains =
                                               {KvMemDomain_Mem, KvMemDomain_Object}) {
        state() = State{n, 0, false};
        for (KvMemAllocatorDomain d : domains) {
            wrapped_[d] = true;
            KvMem_GetAllocator(d, &saved_[d]);
            KvAllocatorRecord wrap{&saved_[d], wrapMalloc, wrapCalloc, wrapRealloc, wrapFree};
            KvMem_SetAllocator(d, &wrap);
        }
    }
    ~FailNthAllocation() {
        for (int d = 0; d < 3; ++d)
            if (wrapped_[d]) KvMem_SetAllocator(static_cast<KvMemAllocatorDomain>(d), &saved_[d]);
    }
    FailNthAllocation(const FailNthAllocation &) = delete;
    FailNthAllocation &operator=(const FailNthAllocation &) = delete;

    /// True once the Nth allocation has been refused.
    bool fired() const { return state().fired; }
    /// Allocation requests seen so far (malloc, calloc and realloc).
    int64_t requests() const { return state().seen; }

private:
    struct State {
        int64_t failAt;
        int64_t seen;
        bool fired;
    };
    static State &state() {
        static State s{0, 0, false};
        return s;
    }
    static bool refuse() {
        State &s = state();
        if (++s.seen != s.failAt) return false;
        s.fired = true;
        return true;
    }
    static void *wrapMalloc(void *ctx, size_t n) {
        auto *r = static_cast<KvAllocatorRecord *>(ctx);
        return refuse() ? nullptr : r->malloc(r->ctx, n);
    }
    static void *wrapCalloc(void *ctx, size_t a, size_t b) {
        auto *r = static_cast<KvAllocatorRecord *>(ctx);
        return refuse() ? nullptr : r->calloc(r->ctx, a, b);
    }
    static void *wrapRealloc(void *ctx, void *p, size_t n) {
        auto *r = static_cast<KvAllocatorRecord *>(ctx);
        return refuse() ? nullptr : r->realloc(r->ctx, p, n);
    }
    static void wrapFree(void *ctx, void *p) {
        auto *r = static_cast<KvAllocatorRecord *>(ctx);
        r->free(r->ctx, p);
    }

    KvAllocatorRecord saved_[3] = {};
    bool wrapped_[3] = {};
};

}  // namespace kvtest
