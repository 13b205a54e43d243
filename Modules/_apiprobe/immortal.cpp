// Modules/_apiprobe/immortal.cpp: the immortality area of _apiprobe: the built-in singletons
// and the cached small integers must survive any number of releases unchanged.
#include "apiprobe.h"

namespace {

// Each object loses this many references without gaining one, so even a single release that
// reaches the count shows up in the comparison at the end of releaseManyTimes.
constexpr int kReleases = 10000;
// Mask for the bit in lv_tag that marks a cached small integer: the tests below expect it set from
// -5 to 1024 and clear from 1025 to 1030.
constexpr uint64_t kSmallIntTagBit = 4;

/// Releases an immortal object many times; its count must not move.
void releaseManyTimes(KvObject *obj) noexcept {
    // This check must come first: the loop below takes no references to match its releases, so an
    // ordinary object would be freed while still in use.
    KV_APIPROBE_ASSERT(KV_IS_IMMORTAL(obj));
    Kv_ssize_t before = Kv_REFCNT(obj);
    for (int i = 0; i < kReleases; i++) Kv_DECREF(obj);
    KV_APIPROBE_ASSERT(Kv_REFCNT(obj) == before);
}

KvObject *test_immortal_builtins(KvObject *, KvObject *) noexcept {
    KvObject *objects[] = {Kv_True, Kv_False, Kv_None, Kv_Ellipsis};
    for (KvObject *obj : objects) releaseManyTimes(obj);
    Kv_RETURN_NONE;
}

KvObject *test_immortal_small_ints(KvObject *, KvObject *) noexcept {
    // Both ends belong to the cached range, so -5 and 1024 are tested too.
    for (int i = -5; i <= 1024; i++) {
        KvObject *obj = KvLong_FromLong(i);
        KV_APIPROBE_ASSERT(obj != NULL);
        // The reference returned by KvLong_FromLong is covered by these releases. The object is
        // still read afterwards, which works because an immortal object outlives them.
        releaseManyTimes(obj);
        KV_APIPROBE_ASSERT(KvLong_CheckExact(obj));
        auto *value = reinterpret_cast<KvLongObject *>(obj);
        KV_APIPROBE_ASSERT(value->long_value.lv_tag & kSmallIntTagBit);
        KV_APIPROBE_ASSERT(_KvLong_IsCompact(value));
        Kv_ssize_t v = _KvLong_CompactValue(value);
        KV_APIPROBE_ASSERT(v >= -5 && v <= 1024);
    }
    // These six values lie just past the cached range and are ordinary objects, so each gets
    // exactly one release, matching the one reference received.
    for (int i = 1025; i <= 1030; i++) {
        KvObject *obj = KvLong_FromLong(i);
        KV_APIPROBE_ASSERT(obj != NULL);
        KV_APIPROBE_ASSERT(!(reinterpret_cast<KvLongObject *>(obj)->long_value.lv_tag & kSmallIntTagBit));
        Kv_DECREF(obj);
    }
    Kv_RETURN_NONE;
}

KvObject *is_immortal(KvObject *, KvObject *obj) noexcept { return KvBool_FromLong(KvUnstable_IsImmortal(obj)); }

KvMethodEntry immortalMethods[] = {
    {"test_immortal_builtins", KV_CFUNC(test_immortal_builtins), METH_ZEROARGS, nullptr},
    {"test_immortal_small_ints", KV_CFUNC(test_immortal_small_ints), METH_ZEROARGS, nullptr},
    {"is_immortal", KV_CFUNC(is_immortal), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_immortal(KvObject *m) noexcept { return KvModule_AddFunctions(m, immortalMethods); }
