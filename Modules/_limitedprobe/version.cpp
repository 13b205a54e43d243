// Modules/_limitedprobe/version.cpp: the version-packing helpers of the stable interface, each
// checked against the packing done here by hand (one byte each for major, minor and micro, four
// bits each for the release level and serial, higher bits of every field dropped).
#include "limitedprobe.h"

#include <cstdint>

namespace {

constexpr uint32_t packByHand(int major, int minor, int micro, int level, int serial) noexcept {
    return (static_cast<uint32_t>(major) & 0xFF) << 24 | (static_cast<uint32_t>(minor) & 0xFF) << 16 |
           (static_cast<uint32_t>(micro) & 0xFF) << 8 | (static_cast<uint32_t>(level) & 0xF) << 4 |
           (static_cast<uint32_t>(serial) & 0xF);
}

// Converts every argument to a C int, stopping at the first that fails.
bool toInts(KvObject *const *args, Kv_ssize_t nargs, int *out) noexcept {
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        out[i] = KvLong_AsInt(args[i]);
        if (out[i] == -1 && KvErr_Occurred()) return false;
    }
    return true;
}

KvObject *pack_full_version(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 5) {
        KvErr_Format(KvExc_TypeError, "pack_full_version expected 5 arguments, got %zd", nargs);
        return nullptr;
    }
    int v[5];
    if (!toInts(args, nargs, v)) return nullptr;
    uint32_t packed = Kv_PACK_FULL_VERSION(v[0], v[1], v[2], v[3], v[4]);
    KV_LIMITEDPROBE_ASSERT(packed == packByHand(v[0], v[1], v[2], v[3], v[4]));
    return KvLong_FromUnsignedLong(packed);
}

KvObject *pack_version(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "pack_version expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    int v[2];
    if (!toInts(args, nargs, v)) return nullptr;
    uint32_t packed = Kv_PACK_VERSION(v[0], v[1]);
    KV_LIMITEDPROBE_ASSERT(packed == packByHand(v[0], v[1], 0, 0, 0));
    return KvLong_FromUnsignedLong(packed);
}

KvMethodEntry versionMethods[] = {
    {"pack_full_version", KV_CFUNC(pack_full_version), METH_VECTOR,
     "pack_full_version($module, major, minor, micro, level, serial, /)\n--\n\n"},
    {"pack_version", KV_CFUNC(pack_version), METH_VECTOR, "pack_version($module, major, minor, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_version(KvObject *m) noexcept { return KvModule_AddFunctions(m, versionMethods) < 0 ? -1 : 0; }
