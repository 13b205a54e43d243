// Modules/_ffiprobe/layouts.cpp: get_generated_test_data, the reference layouts of the records
// in layouts.def as this platform's Windows compiler lays them out. The records take the
// Microsoft bit-field rules (a bit field never straddles a unit of its declared type, and a
// declared type of another size starts a new unit) through the ms_struct attribute, and
// explicit packing through #pragma pack, so that GCC and Clang give the Windows layouts here.
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

#include <cstdint>
#include <cstring>

#include "ffiprobe.h"

namespace kv::ffiprobe {

namespace layout {

#define KV_PACK_BEGIN_0
#define KV_PACK_END_0
#define KV_PACK_BEGIN_1 _Pragma("pack(push, 1)")
#define KV_PACK_BEGIN_2 _Pragma("pack(push, 2)")
#define KV_PACK_BEGIN_4 _Pragma("pack(push, 4)")
#define KV_PACK_BEGIN_8 _Pragma("pack(push, 8)")
#define KV_PACK_END_1 _Pragma("pack(pop)")
#define KV_PACK_END_2 _Pragma("pack(pop)")
#define KV_PACK_END_4 _Pragma("pack(pop)")
#define KV_PACK_END_8 _Pragma("pack(pop)")

#define M(T, n) T n;
#define B(T, n, w) T n : w;
#define H(T, n) T n;
#define LAYOUT(name, kind, pack, members) \
    KV_PACK_BEGIN_##pack kind __attribute__((ms_struct)) name { members }; KV_PACK_END_##pack
#include "layouts.def"

}  // namespace layout

namespace {

// Every field is also stored with this number, converted to the field's type (its low bits).
constexpr uint32_t testValue = 0xAE7596DBu;

// Appends item to list and drops the caller's reference to it; on failure (a null item
// included) the list is released too and false comes back.
bool appendStolen(KvObject *list, KvObject *item) noexcept {
    if (!item) {
        _Kv_DecRef(list);
        return false;
    }
    int rc = KvList_Append(list, item);
    _Kv_DecRef(item);
    if (rc < 0) {
        _Kv_DecRef(list);
        return false;
    }
    return true;
}

bool appendHeader(KvObject *list, const char *name, long size, long align) noexcept {
    return appendStolen(list, KvUnicode_FromString(name)) && appendStolen(list, KvLong_FromLong(size)) &&
           appendStolen(list, KvLong_FromLong(align));
}

bool appendSnapshot(KvObject *list, const void *value, size_t size) noexcept {
    return appendStolen(list, KvBytes_FromStringAndSize(static_cast<const char *>(value),
                                                        static_cast<Kv_ssize_t>(size)));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverflow"
#pragma GCC diagnostic ignored "-Wconversion"

// The four stores into one field, each followed by a snapshot of the whole value.
#define KV_STORE_FIELD(path)                                                           \
    v.path = static_cast<decltype(v.path)>(-1);                                           \
    if (!appendSnapshot(list, &v, sizeof v)) return nullptr;                              \
    v.path = 1;                                                                           \
    if (!appendSnapshot(list, &v, sizeof v)) return nullptr;                              \
    v.path = static_cast<decltype(v.path)>(testValue);                                    \
    if (!appendSnapshot(list, &v, sizeof v)) return nullptr;                              \
    v.path = 0;                                                                           \
    if (!appendSnapshot(list, &v, sizeof v)) return nullptr;

#define M(T, n) KV_STORE_FIELD(n)
#define B(T, n, w) KV_STORE_FIELD(n)
#define S(path) KV_STORE_FIELD(path)
#define LAYOUT(name, kind, pack, members)                                              \
    if (KvUnicode_CompareWithASCIIString(arg, #name) == 0) {                           \
        layout::name v;                                                                \
        std::memset(&v, 0, sizeof v);                                                  \
        long size = static_cast<long>(sizeof v), align = static_cast<long>(alignof(layout::name)); \
        if (!appendHeader(list, #name, size, align)) return nullptr;                   \
        members return list;                                                           \
    }

KvObject *runCase(KvObject *list, KvObject *arg) noexcept {
#include "layouts.def"
    return nullptr;
}

#undef KV_STORE_FIELD
#pragma GCC diagnostic pop

}  // namespace

KvObject *getGeneratedTestData(KvObject *, KvObject *arg) noexcept {
    if (!(KvType_GetFlags(Kv_TYPE(arg)) & Kv_TPFLAGS_UNICODE_SUBCLASS)) {
        KvErr_SetString(KvExc_TypeError, "need a string");
        return nullptr;
    }
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    if (KvObject *done = runCase(list, arg)) return done;
    if (KvErr_Occurred()) return nullptr;  // the list was released where the failure happened
    _Kv_DecRef(list);
    KvErr_Format(KvExc_ValueError, "unknown testcase %R", arg);
    return nullptr;
}

}  // namespace kv::ffiprobe
