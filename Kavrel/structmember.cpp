// Kavrel/structmember.cpp: reading and writing a member of an object record by its
// entry's type code.
// Writes convert first and store only after the conversion succeeded, so a failed
// conversion leaves the slot as it was; truncation warnings come after the store.

#include "structmember.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/unaligned.h"


namespace kv {
namespace {

/// The member's address: offset, plus the item area rounded up to 8 for members that
/// live after the variable-size items.
char *memberAddress(const char *obj, const KvMemberEntry *m) {
    Kv_ssize_t offset = m->offset;
    if (m->flags & Kv_OFFSET_AFTER_ITEMS) {
        const KvObject *op = reinterpret_cast<const KvObject *>(obj);
        // Three items of 4 bytes take 12, rounded up to 16, so a member with offset 8 lies 24
        // bytes from the object's start.
        Kv_ssize_t items = KV_TYPE(op)->tp_itemsize * KV_SIZE(op);
        offset += (items + 7) & ~static_cast<Kv_ssize_t>(7);
    }
    return const_cast<char *>(obj) + offset;
}

/// RuntimeWarning after a store; -1 when the warning was raised as an error.
int warn(const char *text) {
    // Because callers have stored already, a -1 from here reaches the caller of KvMember_SetOne
    // although the slot has changed.
    return KvErr_WarnFormat(KvExc_RuntimeWarning, 1, "%s", text) < 0 ? -1 : 0;
}

/// Signed 32-bit conversion used by the narrow integer codes; false with the error set.
bool asInt32(KvObject *v, int32_t *out) {
    Kv_long x = KvLong_AsLong(v);
    // -1 is also a legitimate value, so only a pending error marks it as a failure.
    if (x == -1 && KvErr_Occurred()) return false;
    *out = x;
    return true;
}

/// Unsigned codes: a negative value is stored as its two's complement and warned about;
/// returns 0, 1 (stored, warning due) or -1.
template <class U>
int unsignedFromIndex(KvObject *v, U *out) {
    // Holds the integer for the whole function, since up to three conversions read from it.
    Ref idx{_KvNumber_Index(v)};
    if (!idx) return -1;
    // The signed conversion comes first to find negative values; non-negative ones go on to the
    // unsigned conversion below.
    long long wide = KvLong_AsLongLong(idx.get());
    if (wide == -1 && KvErr_Occurred()) {
        if (!KvErr_ExceptionMatches(KvExc_OverflowError)) return -1;
        KvErr_Clear();  // beyond 64 bits either way: the unsigned conversion decides
    } else if (wide < 0) {
        // Storing -1 in a 32-bit member yields 0xFFFFFFFF and returns 1. A negative value too low
        // for Kv_long fails here instead of being wrapped.
        Kv_long s = KvLong_AsLong(idx.get());
        if (s == -1 && KvErr_Occurred()) return -1;
        *out = static_cast<U>(static_cast<int64_t>(s));
        return 1;
    }
    if constexpr (sizeof(U) == 4) {
        Kv_ulong u = KvLong_AsUnsignedLong(idx.get());
        if (u == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return -1;
        *out = u;
    } else {
        unsigned long long u = KvLong_AsUnsignedLongLong(idx.get());
        if (u == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return -1;
        *out = u;
    }
    return 0;
}

// Takes a new reference to value and drops the slot's old one. A null value empties the slot,
// which is how deletion is done.
void replaceObject(char *addr, KvObject *value) {
    KvObject *old = load<KvObject *>(addr);
    store<KvObject *>(addr, Kv_XNEWREF(value));
    Kv_XDECREF(old);  // after the store: a finaliser run here sees the new value
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns a new reference, or null with an error set. How an empty slot reads depends on the type
// code, not on the slot.
KvObject *KvMember_GetOne(const char *obj, KvMemberEntry *m) noexcept {
    using namespace kv;
    // A relative offset cannot be used with the plain address computation below, so the entry is
    // refused before any memory is touched.
    if (m->flags & Kv_RELATIVE_OFFSET) {
        KvErr_SetString(KvExc_SystemError, "KvMember_GetOne used with Kv_RELATIVE_OFFSET");
        return nullptr;
    }
    const char *addr = memberAddress(obj, m);
    switch (m->type) {
    case Kv_T_INT16: return KvLong_FromLong(load<int16_t>(addr));
    case Kv_T_INT:
    case Kv_T_CLONG: return KvLong_FromLong(load<int32_t>(addr));
    case Kv_T_FLOAT32: return KvFloat_FromDouble(load<float>(addr));
    case Kv_T_FLOAT64: return KvFloat_FromDouble(load<double>(addr));
    case Kv_T_CSTRPTR: {
        const char *s = load<const char *>(addr);
        // A null string pointer reads as None, whereas the inline form below has no pointer to
        // test and uses the member's address as the text.
        if (s == nullptr) Kv_RETURN_NONE;
        return KvUnicode_FromString(s);
    }
    case Kv_T_OBJREF_OR_NONE: {
        KvObject *v = load<KvObject *>(addr);
        // An empty slot reads as None here; under Kv_T_OBJREF the same null raises AttributeError.
        return Kv_NEWREF(v ? v : Kv_None);
    }
    case Kv_T_CHAR1: return KvUnicode_DecodeUTF8(addr, 1, nullptr);
    case Kv_T_INT8: return KvLong_FromLong(load<int8_t>(addr));
    case Kv_T_UINT8: return KvLong_FromLong(load<uint8_t>(addr));
    case Kv_T_UINT16: return KvLong_FromLong(load<uint16_t>(addr));
    case Kv_T_UINT32:
    case Kv_T_CULONG: return KvLong_FromUnsignedLong(load<uint32_t>(addr));
    case Kv_T_CSTRINLINE: return KvUnicode_FromString(addr);
    // Any nonzero byte reads as true, though the setter writes only 0 or 1.
    case Kv_T_BOOLBYTE: return Kv_NEWREF(load<uint8_t>(addr) ? Kv_True : Kv_False);
    case Kv_T_OBJREF: {
        KvObject *v = load<KvObject *>(addr);
        if (v == nullptr) {
            KvErr_Format(KvExc_AttributeError, "'%T' object has no attribute '%s'",
                         reinterpret_cast<KvObject *>(const_cast<char *>(obj)), m->name);
            return nullptr;
        }
        return Kv_NEWREF(v);
    }
    case Kv_T_INT64: return KvLong_FromLongLong(load<int64_t>(addr));
    case Kv_T_UINT64: return KvLong_FromUnsignedLongLong(load<uint64_t>(addr));
    case Kv_T_KVSSIZET: return KvLong_FromSsize_t(load<Kv_ssize_t>(addr));
    case Kv_T_ALWAYSNONE: Kv_RETURN_NONE;
    default: KvErr_SetString(KvExc_SystemError, "bad memberdescr type"); return nullptr;
    }
}

// Returns 0 on success and -1 with an error set; a null v asks for deletion. The checks before the
// switch run in order, so a readonly member reports that even when the request is a deletion.
int KvMember_SetOne(char *obj, KvMemberEntry *m, KvObject *v) noexcept {
    using namespace kv;
    if (m->flags & Kv_RELATIVE_OFFSET) {
        KvErr_SetString(KvExc_SystemError, "KvMember_SetOne used with Kv_RELATIVE_OFFSET");
        return -1;
    }
    if (m->flags & Kv_READONLY) {
        KvErr_SetString(KvExc_AttributeError, "readonly attribute");
        return -1;
    }
    // Only object references have an empty state. This test also lets the other cases below use v
    // without checking it for null.
    if (v == nullptr && m->type != Kv_T_OBJREF_OR_NONE && m->type != Kv_T_OBJREF) {
        KvErr_SetString(KvExc_TypeError, "can't delete numeric/char attribute");
        return -1;
    }
    char *addr = memberAddress(obj, m);
    int32_t i32;
    switch (m->type) {
    case Kv_T_INT16:
        if (!asInt32(v, &i32)) return -1;
        // The low 16 bits are kept: 70000 is stored as 4464, then the range test on the full value
        // raises the warning.
        store<int16_t>(addr, static_cast<int16_t>(i32));
        if (i32 < INT16_MIN || i32 > INT16_MAX) return warn("Truncation of value to short");
        return 0;
    case Kv_T_INT:
    case Kv_T_CLONG:
        if (!asInt32(v, &i32)) return -1;
        store<int32_t>(addr, i32);
        return 0;
    case Kv_T_FLOAT32:
    case Kv_T_FLOAT64: {
        double d = KvFloat_AsDouble(v);
        if (d == -1.0 && KvErr_Occurred()) return -1;
        // Narrowing to float may lose precision, and unlike the integer codes it gives no warning.
        if (m->type == Kv_T_FLOAT32)
            store<float>(addr, static_cast<float>(d));
        else
            store<double>(addr, d);
        return 0;
    }
    case Kv_T_CSTRPTR:
    case Kv_T_CSTRINLINE:
        // String members are refused whatever their flags say, because the setter has no rule for
        // owning or sizing the text.
        KvErr_SetString(KvExc_TypeError, "readonly attribute");
        return -1;
    // Deleting a slot that is already empty succeeds here, while Kv_T_OBJREF refuses it with
    // AttributeError.
    case Kv_T_OBJREF_OR_NONE: replaceObject(addr, v); return 0;
    case Kv_T_OBJREF:
        // Matches the getter, which treats a null slot as a missing attribute: deleting it a
        // second time must fail. Assigning to an empty slot is still allowed.
        if (v == nullptr && load<KvObject *>(addr) == nullptr) {
            KvErr_SetString(KvExc_AttributeError, m->name);
            return -1;
        }
        replaceObject(addr, v);
        return 0;
    case Kv_T_CHAR1: {
        Kv_ssize_t len = 0;
        const char *s = KvUnicode_Check(v) ? KvUnicode_AsUTF8AndSize(v, &len) : nullptr;
        // The length counts UTF-8 bytes, not characters, so only a single ASCII character passes;
        // "é" takes two bytes and is refused.
        if (s == nullptr || len != 1) {
            // an encoding error of the str is replaced: the caller only learns the value is unusable
            KvErr_Clear();
            KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
            return -1;
        }
        store<char>(addr, s[0]);
        return 0;
    }
    case Kv_T_INT8:
        if (!asInt32(v, &i32)) return -1;
        // 200 is stored as -56 and warned about.
        store<int8_t>(addr, static_cast<int8_t>(i32));
        if (i32 < INT8_MIN || i32 > INT8_MAX) return warn("Truncation of value to char");
        return 0;
    case Kv_T_UINT8:
        if (!asInt32(v, &i32)) return -1;
        store<uint8_t>(addr, static_cast<uint8_t>(i32));
        // Negative values count as truncation too: -1 is stored as 255 with the warning.
        if (i32 < 0 || i32 > UINT8_MAX) return warn("Truncation of value to unsigned char");
        return 0;
    case Kv_T_UINT16:
        if (!asInt32(v, &i32)) return -1;
        store<uint16_t>(addr, static_cast<uint16_t>(i32));
        if (i32 < 0 || i32 > UINT16_MAX) return warn("Truncation of value to unsigned short");
        return 0;
    case Kv_T_UINT32:
    case Kv_T_CULONG: {
        uint32_t u;
        // A positive rc means the value was negative: the wrapped result is stored first and the
        // warning follows.
        int rc = unsignedFromIndex(v, &u);
        if (rc < 0) return -1;
        store<uint32_t>(addr, u);
        return rc ? warn("Writing negative value into unsigned field") : 0;
    }
    case Kv_T_BOOLBYTE:
        // The type must be exactly bool, so the integers 0 and 1 are refused. With that settled,
        // comparing against Kv_True is enough to pick the byte.
        if (KV_TYPE(v) != &KvBool_Type) {
            KvErr_SetString(KvExc_TypeError, "attribute value type must be bool");
            return -1;
        }
        store<uint8_t>(addr, v == Kv_True ? 1 : 0);
        return 0;
    case Kv_T_INT64: {
        // There is no truncating path for this width: a value outside the 64-bit range fails in
        // the conversion and the slot stays unchanged.
        long long x = KvLong_AsLongLong(v);
        if (x == -1 && KvErr_Occurred()) return -1;
        store<int64_t>(addr, x);
        return 0;
    }
    case Kv_T_UINT64: {
        uint64_t u;
        int rc = unsignedFromIndex(v, &u);
        if (rc < 0) return -1;
        store<uint64_t>(addr, u);
        return rc ? warn("Writing negative value into unsigned field") : 0;
    }
    case Kv_T_KVSSIZET: {
        Kv_ssize_t x = KvLong_AsSsize_t(v);
        if (x == -1 && KvErr_Occurred()) return -1;
        store<Kv_ssize_t>(addr, x);
        return 0;
    }
    // An unknown type code is an error in the member table, not in the assigned value, hence
    // SystemError with the member's name.
    default:
        KvErr_Format(KvExc_SystemError, "bad memberdescr type for %s", m->name);
        return -1;
    }
}

}  // extern "C"
