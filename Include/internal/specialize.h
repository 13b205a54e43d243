// Include/internal/specialize.h: the adaptive counter in the first cache unit of every
// instruction family that specialises, the cache layouts the specialisers write and the
// specialised handlers read, and the specialisers' entry points.
#pragma once

#include <stdint.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/frame.h"
#include "opcode_caches.h"

struct KvBinaryOpExtension;

namespace kv {

// ---- the adaptive counter: value in bits 3-15, back-off exponent in bits 0-2 ----

inline constexpr uint16_t kCounterWarmup = 9;       // value 1, back-off 1: the second run specialises
inline constexpr uint16_t kCounterCooldown = 416;   // value 52: the 53rd failing guard re-specialises
inline constexpr uint16_t kCounterNeverFire = 7;    // specialisation off: wraps to 8191/7, never fires

inline bool counterFires(uint16_t c) { return c < 7; }
inline uint16_t counterAdvance(uint16_t c) { return static_cast<uint16_t>(c - 8); }
/// The word after a failed attempt, by the back-off bits of the current one.
inline uint16_t counterBackoff(uint16_t c) {
    static constexpr uint16_t table[8] = {9, 50, 243, 1012, 4069, 16422, 65526, 65526};
    return table[c & 7];
}

// ---- cache units: 32-bit values and pointers may sit on any 2-byte boundary ----

inline uint32_t readU32(const uint16_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void writeU32(uint16_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
inline void *readPtr(const uint16_t *p) {
    void *v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void writePtr(uint16_t *p, const void *v) { memcpy(p, &v, sizeof v); }

// Layouts, counted from the first cache unit (the instruction's unit is not included).
struct LoadGlobalCache {
    uint16_t counter;
    uint16_t globals_version;
    uint16_t builtins_version;
    uint16_t index;
};
struct LoadAttrCache {
    uint16_t counter;
    uint16_t version[2];
    uint16_t index[2];
    uint16_t descr[4];
};
struct StoreAttrCache {
    uint16_t counter;
    uint16_t version[2];
    uint16_t index;
};
struct BinaryOpCache {
    uint16_t counter;
    uint16_t extension[4];
};
struct CallCache {
    uint16_t counter;
    uint16_t func_version[2];
};
struct ToBoolCache {
    uint16_t counter;
    uint16_t version[2];
};
struct CounterOnlyCache {
    uint16_t counter;
};

static_assert(sizeof(LoadGlobalCache) / 2 == OpCaches::LOAD_GLOBAL, "LOAD_GLOBAL cache layout");
static_assert(sizeof(LoadAttrCache) / 2 == OpCaches::LOAD_ATTR, "LOAD_ATTR cache layout");
static_assert(sizeof(StoreAttrCache) / 2 == OpCaches::STORE_ATTR, "STORE_ATTR cache layout");
static_assert(sizeof(BinaryOpCache) / 2 == OpCaches::BINARY_OP, "BINARY_OP cache layout");
static_assert(sizeof(CallCache) / 2 == OpCaches::CALL, "CALL cache layout");
static_assert(sizeof(CallCache) / 2 == OpCaches::CALL_KW, "CALL_KW cache layout");
static_assert(sizeof(ToBoolCache) / 2 == OpCaches::TO_BOOL, "TO_BOOL cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::COMPARE_OP, "COMPARE_OP cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::CONTAINS_OP, "CONTAINS_OP cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::FOR_ITER, "FOR_ITER cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::STORE_SUBSCR, "STORE_SUBSCR cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::UNPACK_SEQUENCE, "UNPACK_SEQUENCE cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::CALL_FUNCTION_EX, "CALL_FUNCTION_EX cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::GET_ITER, "GET_ITER cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::SEND, "SEND cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::LOAD_SUPER_ATTR, "LOAD_SUPER_ATTR cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::JUMP_BACKWARD, "JUMP_BACKWARD cache layout");
static_assert(sizeof(CounterOnlyCache) / 2 == OpCaches::RESUME, "RESUME cache layout");
// The extension pointer is written and read with memcpy: its four units need no alignment.
static_assert(sizeof(BinaryOpCache::extension) == sizeof(void *), "BINARY_OP extension pointer");
static_assert(sizeof(LoadAttrCache::descr) == sizeof(void *), "LOAD_ATTR descriptor pointer");

// Field positions in code units from the instruction, for the handlers.
inline constexpr int kCacheCounter = 1;
inline constexpr int kLoadGlobalGlobalsVersion = 1 + offsetof(LoadGlobalCache, globals_version) / 2;
inline constexpr int kLoadGlobalBuiltinsVersion = 1 + offsetof(LoadGlobalCache, builtins_version) / 2;
inline constexpr int kLoadGlobalIndex = 1 + offsetof(LoadGlobalCache, index) / 2;
inline constexpr int kLoadAttrVersion = 1 + offsetof(LoadAttrCache, version) / 2;
inline constexpr int kLoadAttrIndex = 1 + offsetof(LoadAttrCache, index) / 2;
inline constexpr int kLoadAttrDescr = 1 + offsetof(LoadAttrCache, descr) / 2;
// The getter or __getattribute__ function of the forms that enter a frame keeps its 32-bit
// version in the index field.
inline constexpr int kLoadAttrFuncVersion = kLoadAttrIndex;
inline constexpr int kStoreAttrVersion = 1 + offsetof(StoreAttrCache, version) / 2;
inline constexpr int kStoreAttrIndex = 1 + offsetof(StoreAttrCache, index) / 2;
inline constexpr int kBinaryOpExtension = 1 + offsetof(BinaryOpCache, extension) / 2;
inline constexpr int kCallFuncVersion = 1 + offsetof(CallCache, func_version) / 2;
inline constexpr int kToBoolVersion = 1 + offsetof(ToBoolCache, version) / 2;
static_assert(kLoadGlobalGlobalsVersion == 2 && kLoadGlobalBuiltinsVersion == 3 && kLoadGlobalIndex == 4);
static_assert(kLoadAttrVersion == 2 && kLoadAttrIndex == 4 && kLoadAttrDescr == 6);
static_assert(sizeof(LoadAttrCache::index) == sizeof(uint32_t), "a function version fits the index field");
static_assert(kStoreAttrVersion == 2 && kStoreAttrIndex == 4);
static_assert(kBinaryOpExtension == 2 && kCallFuncVersion == 2 && kToBoolVersion == 2);

}  // namespace kv

// Inline forms of the exported tagged-reference helpers (internal/frame.h), for the
// evaluation loop's hot paths; they behave exactly as those functions.
inline bool kvObjectIsImmortal(KvObject *o) { return (o->ob_refcount & 0x80000000u) != 0; }
inline KvTaggedRef kvRefSteal(KvObject *o) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(o);
    return KvTaggedRef{kvObjectIsImmortal(o) ? bits | kvTagBorrowed : bits};
}
KV_ALWAYS_INLINE KvTaggedRef kvRefNew(KvObject *o) {
    if (kvObjectIsImmortal(o)) return KvTaggedRef{reinterpret_cast<uintptr_t>(o) | kvTagBorrowed};
    Kv_INCREF(o);
    return KvTaggedRef{reinterpret_cast<uintptr_t>(o)};
}
inline KvTaggedRef kvRefBorrow(KvObject *o) { return KvTaggedRef{reinterpret_cast<uintptr_t>(o) | kvTagBorrowed}; }
KV_ALWAYS_INLINE void kvRefClose(KvTaggedRef r) {
    if ((r.bits & 1) || r.bits < 3) return;  // borrowed, immortal, tagged int, null or the error marker
    Kv_DECREF(reinterpret_cast<KvObject *>(r.bits));
}

// A reserved frame set up for a code object run without a function (a shim), its first
// stack slot counted as occupied: the exported push and the loop's in-line class call share it.
KV_ALWAYS_INLINE void kvFrameStartShim(KvEvalFrame *f, KvCodeObj *code, KvEvalFrame *previous) {
    f->previous = previous;
    f->func_ref = kvRefBorrow(Kv_None);
    f->executable = kvRefNew(reinterpret_cast<KvObject *>(code));
    f->frame_locals = nullptr;
    f->frame_bits &= ~1u;
    f->frame_object = nullptr;
    f->owner = KV_FRAME_OWNED_BY_THREAD;
    f->resume_offset = 0;
    f->stackpointer = f->frame_slots + code->co_slotcount + 1;
    f->instr_ptr = code->co_code_adaptive;
}

namespace kv {

/// A cached version matches only a live one: 0 means none, on the object as in code whose
/// caches were never filled.
inline bool versionMatches(uint32_t live, uint32_t cached) { return live == cached && cached != 0; }

/// Exactly an int of at most one digit.
inline bool isCompactInt(KvObject *o) {
    return KV_TYPE(o) == &KvLong_Type && _KvLong_IsCompact(reinterpret_cast<KvLongObject *>(o));
}

/// Exactly an int of magnitude below 2^62 (at most three digits, the top one below 4): the
/// sum or difference of two stays inside a signed machine word.
KV_ALWAYS_INLINE bool isWordInt(KvObject *o) {
    if (KV_TYPE(o) != &KvLong_Type) return false;
    const auto *v = reinterpret_cast<KvLongObject *>(o);
    uint64_t tag = v->long_value.lv_tag;
    return tag < (3 << _KvLong_NON_SIZE_BITS) || (tag < (4 << _KvLong_NON_SIZE_BITS) && v->long_value.ob_digit[2] < 4);
}

/// The value of an int that isWordInt accepts.
KV_ALWAYS_INLINE int64_t wordIntValue(const KvLongObject *v) {
    const kvdigit *d = v->long_value.ob_digit;
    uint64_t tag = v->long_value.lv_tag;
    // Zero has no digits: whatever d[0] holds, the sign factor 0 clears it.
    int64_t mag = d[0];
    if (tag >= (2 << _KvLong_NON_SIZE_BITS)) {
        mag |= static_cast<int64_t>(d[1]) << KvLong_SHIFT;
        if (tag >= (3 << _KvLong_NON_SIZE_BITS)) mag |= static_cast<int64_t>(d[2]) << (2 * KvLong_SHIFT);
    }
    return (1 - static_cast<int64_t>(tag & _KvLong_SIGN_MASK)) * mag;
}

}  // namespace kv

/// One row of the binary-operation extension table.
struct KvBinaryOpExtension {
    int32_t oparg;
    int (*guard)(KvObject *left, KvObject *right);
    KvObject *(*action)(KvObject *left, KvObject *right);
    KvTypeObject *result_type;
    int32_t result_is_new;
    KvTypeObject *left_type;
    KvTypeObject *right_type;
};

KV_BEGIN_DECLS
// The specialisers: called by a family's generic handler when its counter fires, with the
// instruction's unit and the operands (borrowed). They never raise; they rewrite the
// instruction to a specialised form (cooldown counter) or back to its base form (back-off).
KV_EXPORT void _Kv_Specialize_LoadGlobal(KvObject *globals, KvObject *builtins, uint16_t *instr,
                                         KvObject *name) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_LoadAttr(KvTaggedRef owner, uint16_t *instr, KvObject *name) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_StoreAttr(KvTaggedRef owner, uint16_t *instr, KvObject *name) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_BinaryOp(KvTaggedRef left, KvTaggedRef right, uint16_t *instr, int oparg,
                                       KvTaggedRef *locals) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_CompareOp(KvTaggedRef left, KvTaggedRef right, uint16_t *instr, int oparg) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_ContainsOp(KvTaggedRef container, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_ToBool(KvTaggedRef value, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_StoreSubscr(KvTaggedRef container, KvTaggedRef sub, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_UnpackSequence(KvTaggedRef seq, uint16_t *instr, int oparg) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_ForIter(KvTaggedRef iter, KvTaggedRef null_or_index, uint16_t *instr,
                                      int oparg) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_CallKw(KvTaggedRef callable, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_CallFunctionEx(KvTaggedRef callable, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_Call(KvTaggedRef callable, KvTaggedRef self_or_null, uint16_t *instr,
                                   int nargs) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_GetIter(KvTaggedRef iterable, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_Send(KvTaggedRef receiver, uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT void _Kv_Specialize_LoadSuperAttr(KvTaggedRef global_super, KvTaggedRef cls, uint16_t *instr,
                                            int load_method) KV_NOEXCEPT;
/// The first row of the binary-operation extension table that serves (oparg, left, right),
/// in table order, or null. Never raises.
KV_EXPORT const struct KvBinaryOpExtension *_KvBinaryOp_FindExtension(int oparg, KvObject *left,
                                                                       KvObject *right) KV_NOEXCEPT;
KV_END_DECLS
