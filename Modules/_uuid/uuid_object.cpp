// Modules/_uuid/uuid_object.cpp: the immutable 128-bit UUID value type of the _uuid module:
// construction from its five representations with their checks, the read-only views, text
// forms, hashing, ordering and pickling state, a small free list, and the module set-up.
#include "uuid_internal.h"
#include "internal/module_slots.h"

#include "winapi.h"

#include <cstring>

namespace kv::uuid {
namespace {

// Keeps a UUID as 16 big-endian bytes and converts between them and hex text, byte strings, field
// tuples and integers. Construction fills a local buffer through one of the parsers and copies it
// into the object once the checks have passed; the getters work their results out from the stored
// bytes. Allocation and deallocation share a free list in the module state, which serves exact
// instances of the module's own type and no subclasses. moduleExec has to set up that type and the
// integer limit before objects can be made, and moduleClear releases them together with the list.
constexpr char kHexDigits[] = "0123456789abcdef";

// Finds the module through moduleDef rather than the type's own module, so a subclass defined
// elsewhere still reaches this state.
UuidModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? stateOfModule(module) : nullptr;
}

// Bytes 01 02 with n = 2 give 0x0102, or 258. n may be at most 8, or the first bytes are shifted
// out of the result.
uint64_t readBig(const uint8_t *p, int n) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte back, so the lowest 8 bits land in p[n - 1]. Bits that do not fit in n
// bytes are dropped silently, which is why setFromFields checks the widths first.
void writeBig(uint8_t *p, int n, uint64_t v) noexcept {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

/// An attribute of the language-level module `uuid` (a new reference), or null.
KvObject *uuidModuleAttr(const char *name) noexcept { return KvImport_ImportModuleAttrString("uuid", name); }

/// 0 when `v` is an int in 0..2**128-1, else -1 with TypeError or ValueError.
int checkUuidInt(UuidModuleState *st, KvObject *v) noexcept {
    // The comparisons below would also work for a float, but writeInt casts to KvLongObject
    // without looking, so the type is settled first.
    if (!KvLong_Check(v)) {
        KvErr_SetString(KvExc_TypeError, "value must be an integer");
        return -1;
    }
    KvObject *zero = KvLong_FromLong(0);
    if (!zero) return -1;
    int negative = KvObject_RichCompareBool(v, zero, KvCmp_LESS);
    Kv_DECREF(zero);
    if (negative < 0) return -1;
    // A negative value needs no second comparison. The limit is inclusive: 2**128 - 1 passes and
    // 2**128 is refused.
    int too_big = negative ? 0 : KvObject_RichCompareBool(v, st->max_uuid_int, KvCmp_GREATER);
    if (too_big < 0) return -1;
    if (negative || too_big) {
        KvErr_SetString(KvExc_ValueError, "int is out of range (need a 128-bit value)");
        return -1;
    }
    return 0;
}

// Asks for big-endian, unsigned output with an exception on failure, the mirror of the call in
// intOf. Callers run checkUuidInt first.
int writeInt(KvObject *v, uint8_t out[16]) noexcept {
    return _KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(v), out, 16, 0, 0, 1);
}

// ---- construction --------------------------------------------------------------------------

int parseHex(KvObject *hex, uint8_t out[16]) noexcept {
    Kv_ssize_t size = 0;
    const char *text = KvUnicode_AsUTF8AndSize(hex, &size);
    if (!text) return -1;
    // text keeps the whole input for the error messages while p and n narrow down to the digits.
    const char *p = text;
    Kv_ssize_t n = size;
    if (n > 0 && p[0] == 'u') {
        // The nine-character prefixes are tried first: "urn:uuid:" also starts with "urn:", and
        // removing just four characters would leave "uuid:", whose 'u' is no hex digit. At most
        // one prefix is removed, and the match is case-sensitive.
        if (n > 8 && (std::memcmp(p, "urn:uuid:", 9) == 0 || std::memcmp(p, "uuid:urn:", 9) == 0)) {
            p += 9;
            n -= 9;
        } else if (n > 3 && std::memcmp(p, "urn:", 4) == 0) {
            p += 4;
            n -= 4;
        } else if (n > 4 && std::memcmp(p, "uuid:", 5) == 0) {
            p += 5;
            n -= 5;
        }
    }
    while (n > 0 && (p[0] == '{' || p[0] == '}')) {
        ++p;
        --n;
    }
    while (n > 0 && (p[n - 1] == '{' || p[n - 1] == '}')) --n;
    // Fewer than 32 characters cannot hold 32 digits, so an empty string ends here too. Passing
    // does not prove that there are enough digits, since dashes count towards n.
    if (n < 32) {
        KvErr_SetString(KvExc_ValueError, "badly formed hexadecimal UUID string");
        return -1;
    }
    int digits = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else {
            KvErr_SetString(KvExc_ValueError, "badly formed hexadecimal UUID string");
            return -1;
        }
        // Tested before the write, because digits / 2 is 16 here, one past the end of out.
        if (digits == 32) {
            KvErr_Format(KvExc_ValueError, "invalid UUID '%s': decodes to more than 16 bytes", text);
            return -1;
        }
        // An even-numbered digit assigns the high half and so clears the old byte; the next one
        // adds the low half. For "a7" the byte is first 0xA0, then 0xA7.
        if (digits % 2 == 0) out[digits / 2] = static_cast<uint8_t>(v << 4);
        else out[digits / 2] |= static_cast<uint8_t>(v);
        ++digits;
    }
    // Reached when dashes made up the length: 31 digits and one dash pass the test for n but stop
    // at digits = 31.
    if (digits < 32) {
        KvErr_Format(KvExc_ValueError, "invalid UUID '%s': decodes to less than 16 bytes", text);
        return -1;
    }
    return 0;
}

int setFromFields(KvObject *fields, uint8_t out[16]) noexcept {
    Kv_ssize_t len = KvObject_Size(fields);
    if (len < 0) return -1;
    if (len != 6) {
        KvErr_SetString(KvExc_ValueError, "fields is not a 6-tuple");
        return -1;
    }
    // Bits and bytes of the same six fields, in the order of the text form; the two tables must
    // stay in step. They add up to 128 bits and 16 bytes, so the writing loop fills out exactly.
    static const int kWidths[6] = {32, 16, 16, 8, 8, 48};
    static const int kBytes[6] = {4, 2, 2, 1, 1, 6};
    uint64_t values[6];
    for (int i = 0; i < 6; ++i) {
        KvObject *item = KvSequence_GetItem(fields, i);
        if (!item) return -1;
        if (!KvLong_Check(item)) {
            Kv_DECREF(item);
            KvErr_Format(KvExc_TypeError, "field %d must be an integer", i);
            return -1;
        }
        uint64_t v = KvLong_AsUnsignedLongLong(item);
        Kv_DECREF(item);
        // All ones is also a possible result, so the error indicator decides whether the
        // conversion failed.
        if (v == static_cast<uint64_t>(-1) && KvErr_Occurred()) return -1;
        // A value fits when nothing is left above its width: for an 8-bit field 255 >> 8 is 0 and
        // passes, while 256 >> 8 is 1 and is refused.
        if (kWidths[i] < 64 && v >> kWidths[i]) {
            KvErr_Format(KvExc_ValueError, "field %d out of range (need a%s %d-bit value)", i + 1,
                         kWidths[i] == 8 ? "n" : "", kWidths[i]);
            return -1;
        }
        values[i] = v;
    }
    uint8_t *p = out;
    for (int i = 0; i < 6; ++i) {
        writeBig(p, kBytes[i], values[i]);
        p += kBytes[i];
    }
    return 0;
}

// The size test has to precede the copy, which reads 16 bytes whatever the object holds. name is
// the keyword shown in the messages.
int bytesArg(KvObject *arg, const char *name, uint8_t out[16]) noexcept {
    if (!KvBytes_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "%s must be a bytes object", name);
        return -1;
    }
    if (KvBytes_GET_SIZE(arg) != 16) {
        KvErr_Format(KvExc_ValueError, "%s is not a 16-char string", name);
        return -1;
    }
    std::memcpy(out, KvBytes_AS_STRING(arg), 16);
    return 0;
}

const char *const kInitKeywords[] = {"hex", "bytes", "bytes_le", "fields", "int", "version", "is_safe", nullptr};

int uuidInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    // The value arguments start as None, so passing None counts as leaving one out. is_safe starts
    // as null, which keeps "not given" apart from an explicit None.
    KvObject *hex = Kv_None, *bytes = Kv_None, *bytes_le = Kv_None, *fields = Kv_None, *integer = Kv_None,
             *version = Kv_None, *is_safe = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOO$O:UUID", kInitKeywords, &hex, &bytes, &bytes_le, &fields,
                                     &integer, &version, &is_safe))
        return -1;
    // Each comparison adds 0 or 1, so hex and int together give 2 and are refused just as no
    // argument is.
    int given = (hex != Kv_None) + (bytes != Kv_None) + (bytes_le != Kv_None) + (fields != Kv_None) +
                (integer != Kv_None);
    if (given != 1) {
        KvErr_SetString(KvExc_TypeError, "one of the hex, bytes, bytes_le, fields, or int arguments must be given");
        return -1;
    }
    uint8_t b[16] = {};
    if (hex != Kv_None) {
        if (parseHex(hex, b) < 0) return -1;
    } else if (bytes != Kv_None) {
        if (bytesArg(bytes, "bytes", b) < 0) return -1;
    } else if (bytes_le != Kv_None) {
        uint8_t le[16];
        if (bytesArg(bytes_le, "bytes_le", le) < 0) return -1;
        // Each entry is the source index for one target byte, which undoes the little-endian
        // storage of the first three fields: 78 56 34 12 becomes 12 34 56 78. The last eight bytes
        // have the same order in both forms.
        static const int kOrder[8] = {3, 2, 1, 0, 5, 4, 7, 6};
        for (int i = 0; i < 8; ++i) b[i] = le[kOrder[i]];
        std::memcpy(b + 8, le + 8, 8);
    } else if (fields != Kv_None) {
        if (setFromFields(fields, b) < 0) return -1;
    } else {
        UuidModuleState *st = stateOfType(KV_TYPE(op));
        if (!st || checkUuidInt(st, integer) < 0 || writeInt(integer, b) < 0) return -1;
    }
    if (version != Kv_None) {
        Kv_long v = KvLong_AsLong(version);
        if (v == -1 && KvErr_Occurred()) return -1;
        if (v < 1 || v > 8) {
            KvErr_SetString(KvExc_ValueError, "illegal version number");
            return -1;
        }
        // Sets the top two bits of byte 8 to 10 and the upper half of byte 6 to the version,
        // leaving the other 122 bits alone. With version 4, 0xE7 in byte 6 becomes 0x47 and 0xFF
        // in byte 8 becomes 0xBF.
        b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
        b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (v << 4));
    }
    UuidObject *self = asUuid(op);
    // The object is first touched here, after the last check, so a failing call leaves it as it
    // was. The cached hash belongs to the old bytes and has to go with them.
    std::memcpy(self->uuid_bytes, b, 16);
    self->hash_cache = -1;
    Kv_XSETREF(self->is_safe, is_safe ? Kv_NEWREF(is_safe) : nullptr);
    return 0;
}

KvObject *uuidTypeAlloc(KvTypeObject *type, Kv_ssize_t) noexcept {
    UuidModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *op = uuidAlloc(st, type);
    // An object from the free list still carries the bytes of its former UUID, and uuidAlloc does
    // not reset them.
    if (op) std::memset(asUuid(op)->uuid_bytes, 0, 16);
    return op;
}

void uuidDealloc(KvObject *op) noexcept {
    UuidObject *self = asUuid(op);
    KvTypeObject *type = KV_TYPE(op);
    // Has to come before the free-list branch, which reuses weakrefs as the link to the next free
    // object.
    if (self->weakrefs) KvObject_ClearWeakRefs(op);
    Kv_CLEAR(self->is_safe);
    KvObject *module = KvType_GetModule_DuringGC(type);
    UuidModuleState *st = module ? static_cast<UuidModuleState *>(KvModule_GetState_DuringGC(module)) : nullptr;
    // The exact type match keeps out subclass instances, whose size may differ. Once moduleClear
    // has set uuid_type to null, late deallocations no longer refill the list.
    if (st && st->uuid_type == type && st->free_count < kFreeListMax) {
        self->weakrefs = reinterpret_cast<KvObject *>(st->free_list);
        st->free_list = self;
        st->free_count++;
    } else {
        type->tp_free(op);
    }
    // An instance owns a reference to its heap type and gives it up even when it goes to the free
    // list; KvObject_Init takes a new one on reuse.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Serves both setting and deleting, for any attribute name, so the functions here write to the
// struct directly.
int uuidSetattr(KvObject *, KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_TypeError, "UUID objects are immutable");
    return -1;
}

// ---- views ---------------------------------------------------------------------------------

KvObject *intOf(UuidObject *self) noexcept { return _KvLong_FromByteArray(self->uuid_bytes, 16, 0, 0); }

bool standardVariant(const UuidObject *self) noexcept { return (self->uuid_bytes[8] & 0xC0) == 0x80; }

KvObject *getInt(KvObject *op, void *) noexcept { return intOf(asUuid(op)); }

KvObject *getIsSafe(KvObject *op, void *) noexcept {
    // Both paths return a new reference. With nothing stored, the answer is looked up in the uuid
    // module at each read.
    if (asUuid(op)->is_safe) return Kv_NEWREF(asUuid(op)->is_safe);
    KvObject *cls = uuidModuleAttr("SafeUUID");
    if (!cls) return nullptr;
    KvObject *unknown = KvObject_GetAttrString(cls, "unknown");
    Kv_DECREF(cls);
    return unknown;
}

KvObject *getFields(KvObject *op, void *) noexcept {
    const uint8_t *b = asUuid(op)->uuid_bytes;
    // The order and sizes match the tables in setFromFields, so the tuple can be passed back as
    // the fields argument.
    return Kv_BuildValue("(kHHBBK)", static_cast<Kv_ulong>(readBig(b, 4)), static_cast<unsigned>(readBig(b + 4, 2)),
                         static_cast<unsigned>(readBig(b + 6, 2)), static_cast<unsigned>(b[8]),
                         static_cast<unsigned>(b[9]), static_cast<unsigned long long>(readBig(b + 10, 6)));
}

KvObject *getHex(KvObject *op, void *) noexcept {
    return _Kv_strhex(reinterpret_cast<const char *>(asUuid(op)->uuid_bytes), 16);
}

KvObject *uuidStr(KvObject *op) noexcept {
    char text[36];
    const uint8_t *b = asUuid(op)->uuid_bytes;
    int j = 0;
    for (int i = 0; i < 16; ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits: 32 digits
        // and 4 dashes fill the 36 characters exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[j++] = '-';
        text[j++] = kHexDigits[b[i] >> 4];
        text[j++] = kHexDigits[b[i] & 0xF];
    }
    return KvUnicode_FromStringAndSize(text, 36);
}

KvObject *uuidRepr(KvObject *op) noexcept {
    KvObject *name = KvType_GetName(KV_TYPE(op));
    if (!name) return nullptr;
    KvObject *res = KvUnicode_FromFormat("%U('%S')", name, op);
    Kv_DECREF(name);
    return res;
}

KvObject *getUrn(KvObject *op, void *) noexcept {
    KvObject *text = uuidStr(op);
    if (!text) return nullptr;
    KvObject *res = KvUnicode_FromFormat("urn:uuid:%U", text);
    Kv_DECREF(text);
    return res;
}

KvObject *getVariant(KvObject *op, void *) noexcept {
    uint8_t b = asUuid(op)->uuid_bytes[8];
    // The masks test for the bit prefixes 0, 10 and 110 in turn, and 111 is what remains. 0xC5
    // fails the first two tests, gives 0xC0 under 0xE0 and so is RESERVED_MICROSOFT.
    const char *name = (b & 0x80) == 0      ? "RESERVED_NCS"
                       : (b & 0xC0) == 0x80 ? "RFC_4122"
                       : (b & 0xE0) == 0xC0 ? "RESERVED_MICROSOFT"
                                            : "RESERVED_FUTURE";
    return uuidModuleAttr(name);
}

KvObject *getVersion(KvObject *op, void *) noexcept {
    if (!standardVariant(asUuid(op))) Kv_RETURN_NONE;
    return KvLong_FromLong(asUuid(op)->uuid_bytes[6] >> 4);
}

KvObject *getTimeLow(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(readBig(asUuid(op)->uuid_bytes, 4));
}
KvObject *getTimeMid(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(readBig(asUuid(op)->uuid_bytes + 4, 2));
}
KvObject *getTimeHiVersion(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(readBig(asUuid(op)->uuid_bytes + 6, 2));
}
KvObject *getClockSeqHiVariant(KvObject *op, void *) noexcept { return KvLong_FromLong(asUuid(op)->uuid_bytes[8]); }
KvObject *getClockSeqLow(KvObject *op, void *) noexcept { return KvLong_FromLong(asUuid(op)->uuid_bytes[9]); }
KvObject *getClockSeq(KvObject *op, void *) noexcept {
    const uint8_t *b = asUuid(op)->uuid_bytes;
    // Drops the two variant bits and joins the other six with the next byte into 14 bits: BF 01
    // gives 0x3F01, or 16129.
    return KvLong_FromLong(((b[8] & 0x3F) << 8) | b[9]);
}
KvObject *getNode(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(readBig(asUuid(op)->uuid_bytes + 10, 6));
}

KvObject *getTime(KvObject *op, void *) noexcept {
    const uint8_t *b = asUuid(op)->uuid_bytes;
    uint64_t t;
    int version = b[6] >> 4;
    // Version 6 stores the time from its top bits down, so the first 48 bits move up by 12, and
    // bytes 6 and 7 add the rest without the version digit: 6A BC adds 0xABC. Version 7 has a
    // plain 48-bit number in front. Other versions and variants take the last branch, where the
    // lowest 32 bits come first and 1A BC supplies 0xABC as the top part.
    if (standardVariant(asUuid(op)) && version == 6) t = readBig(b, 6) << 12 | (b[6] & 0x0Full) << 8 | b[7];
    else if (standardVariant(asUuid(op)) && version == 7) t = readBig(b, 6);
    else t = (readBig(b + 6, 2) & 0x0FFF) << 48 | readBig(b + 4, 2) << 32 | readBig(b, 4);
    return KvLong_FromUnsignedLongLong(t);
}

KvObject *getBytes(KvObject *op, void *) noexcept {
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(asUuid(op)->uuid_bytes), 16);
}

KvObject *getBytesLe(KvObject *op, void *) noexcept {
    const uint8_t *b = asUuid(op)->uuid_bytes;
    uint8_t le[16] = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6]};
    std::memcpy(le + 8, b + 8, 8);
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(le), 16);
}

// ---- other slots and methods ---------------------------------------------------------------

Kv_hash_t uuidHash(KvObject *op) noexcept {
    UuidObject *self = asUuid(op);
    // Covers the bytes and not is_safe, just as uuidRichcompare does, so UUIDs that compare equal
    // also hash equal.
    if (self->hash_cache == -1) self->hash_cache = Kv_HashBuffer(self->uuid_bytes, 16);
    return self->hash_cache;
}

KvObject *uuidRichcompare(KvObject *op, KvObject *other, int cmp) noexcept {
    UuidModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    if (!KvType_IsSubtype(KV_TYPE(other), st->uuid_type)) Kv_RETURN_NOTIMPLEMENTED;
    // With the most significant byte first, memcmp orders the UUIDs as it would their integer
    // values.
    int c = std::memcmp(asUuid(op)->uuid_bytes, asUuid(other)->uuid_bytes, 16);
    bool r = false;
    switch (cmp) {
    case KvCmp_LESS: r = c < 0; break;
    case KvCmp_LESS_EQUAL: r = c <= 0; break;
    case KvCmp_EQUAL: r = c == 0; break;
    case KvCmp_NOT_EQUAL: r = c != 0; break;
    case KvCmp_GREATER: r = c > 0; break;
    case KvCmp_GREATER_EQUAL: r = c >= 0; break;
    default: Kv_RETURN_NOTIMPLEMENTED;
    }
    return KvBool_FromLong(r);
}

KvObject *uuidIndex(KvObject *op) noexcept { return intOf(asUuid(op)); }

KvObject *fromInt(KvObject *cls, KvObject *value) noexcept {
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    UuidModuleState *st = stateOfType(type);
    if (!st || checkUuidInt(st, value) < 0) return nullptr;
    KvObject *op = uuidAlloc(st, type);
    if (!op) return nullptr;
    // Dropping op is possible this early because uuidAlloc has already set is_safe and weakrefs to
    // null, the fields uuidDealloc looks at.
    if (writeInt(value, asUuid(op)->uuid_bytes) < 0) {
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}

KvObject *uuidGetstate(KvObject *op, KvObject *) noexcept {
    KvObject *value = intOf(asUuid(op));
    if (!value) return nullptr;
    KvObject *safe = asUuid(op)->is_safe ? asUuid(op)->is_safe : Kv_None;
    KvObject *state = Kv_BuildValue("{sOsO}", "int", value, "is_safe", safe);
    Kv_DECREF(value);
    return state;
}

KvObject *uuidSetstate(KvObject *op, KvObject *state) noexcept {
    UuidModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    KvObject *key = KvUnicode_FromString("int");
    if (!key) return nullptr;
    KvObject *value = KvObject_GetItem(state, key);
    Kv_DECREF(key);
    if (!value) return nullptr;
    uint8_t b[16];
    if (checkUuidInt(st, value) < 0 || writeInt(value, b) < 0) {
        Kv_DECREF(value);
        return nullptr;
    }
    Kv_DECREF(value);
    key = KvUnicode_FromString("is_safe");
    if (!key) return nullptr;
    int has = KvSequence_Contains(state, key);
    // A state without "is_safe" counts as one holding None, whereas a missing "int" is an error. A
    // failed lookup gives has = -1 and ends in null.
    KvObject *safe_value = has > 0 ? KvObject_GetItem(state, key) : has == 0 ? Kv_NEWREF(Kv_None) : nullptr;
    Kv_DECREF(key);
    if (!safe_value) return nullptr;
    if (!st->safe_uuid_class) {
        st->safe_uuid_class = uuidModuleAttr("SafeUUID");
        if (!st->safe_uuid_class) {
            Kv_DECREF(safe_value);
            return nullptr;
        }
    }
    KvObject *safe = KvObject_CallOneArg(st->safe_uuid_class, safe_value);
    Kv_DECREF(safe_value);
    if (!safe) return nullptr;
    // The steps that can fail are done, so the bytes, the hash and is_safe change together or not
    // at all. is_safe takes over the reference held in safe.
    std::memcpy(asUuid(op)->uuid_bytes, b, 16);
    asUuid(op)->hash_cache = -1;
    Kv_XSETREF(asUuid(op)->is_safe, safe);
    Kv_RETURN_NONE;
}

KvGetSetEntry uuidGetSets[] = {
    {"int", getInt, nullptr, nullptr, nullptr},
    {"is_safe", getIsSafe, nullptr, nullptr, nullptr},
    {"fields", getFields, nullptr, nullptr, nullptr},
    {"hex", getHex, nullptr, nullptr, nullptr},
    {"urn", getUrn, nullptr, nullptr, nullptr},
    {"variant", getVariant, nullptr, nullptr, nullptr},
    {"version", getVersion, nullptr, nullptr, nullptr},
    {"time_low", getTimeLow, nullptr, nullptr, nullptr},
    {"time_mid", getTimeMid, nullptr, nullptr, nullptr},
    {"time_hi_version", getTimeHiVersion, nullptr, nullptr, nullptr},
    {"clock_seq_hi_variant", getClockSeqHiVariant, nullptr, nullptr, nullptr},
    {"clock_seq_low", getClockSeqLow, nullptr, nullptr, nullptr},
    {"time", getTime, nullptr, nullptr, nullptr},
    {"clock_seq", getClockSeq, nullptr, nullptr, nullptr},
    {"node", getNode, nullptr, nullptr, nullptr},
    {"bytes", getBytes, nullptr, nullptr, nullptr},
    {"bytes_le", getBytesLe, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type where the head of an instance's weak reference list lies; without this entry
// instances could not be weakly referenced.
KvMemberEntry uuidMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(UuidObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry uuidMethods[] = {
    {"_from_int", KV_CFUNC(fromInt), METH_ONEARG | METH_CLASS,
     "_from_int($type, value, /)\n--\n\nA UUID of this class from its 128-bit integer, without running __init__."},
    {"__getstate__", KV_CFUNC(uuidGetstate), METH_ZEROARGS, "__getstate__($self, /)\n--\n\nThe pickling state."},
    {"__setstate__", KV_CFUNC(uuidSetstate), METH_ONEARG,
     "__setstate__($self, state, /)\n--\n\nRestores the pickling state."},
    {nullptr, nullptr, 0, nullptr},
};

// uuidTypeAlloc and uuidDealloc belong together: one takes from the free list what the other puts
// there.
KvSlotEntry uuidSlots[] = {
    {Kv_tp_doc, const_cast<char *>(
                    "UUID(hex=None, bytes=None, bytes_le=None, fields=None, int=None, version=None, *, is_safe)\n--\n\n"
                    "An immutable 128-bit universally unique identifier.\n\n"
                    "Exactly one of hex (the text form, with optional braces, dashes and urn prefix),\n"
                    "bytes (16 bytes, big-endian), bytes_le (16 bytes, the first three fields\n"
                    "little-endian), fields (a 6-tuple of the fields) or int (a 128-bit integer)\n"
                    "gives the value; version, when given, sets the version and the standard variant.")},
    {Kv_tp_alloc, reinterpret_cast<void *>(uuidTypeAlloc)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(uuidDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(uuidSetattr)},
    {Kv_tp_getset, uuidGetSets},
    {Kv_tp_members, uuidMembers},
    {Kv_tp_methods, uuidMethods},
    {Kv_tp_init, reinterpret_cast<void *>(uuidInit)},
    {Kv_tp_str, reinterpret_cast<void *>(uuidStr)},
    {Kv_tp_repr, reinterpret_cast<void *>(uuidRepr)},
    {Kv_tp_hash, reinterpret_cast<void *>(uuidHash)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(uuidRichcompare)},
    {Kv_nb_int, reinterpret_cast<void *>(uuidIndex)},
    {0, nullptr},
};

// ---- the module ----------------------------------------------------------------------------

int moduleExec(KvObject *module) noexcept {
    UuidModuleState *st = stateOfModule(module);
    if (KvModule_AddIntConstant(module, "has_uuid_generate_time_safe", 0) < 0) return -1;
    win::GUID probe;
    // Other threads may run during the system call. The identifier itself is not used; its status
    // alone decides the constant below.
    KvThreadState *saved = KvEval_SaveThread();
    win::RPC_STATUS status = win::UuidCreateSequential(&probe);
    KvEval_RestoreThread(saved);
    if (KvModule_AddIntConstant(module, "has_stable_extractable_node", status == RPC_S_OK) < 0) return -1;
    st->uuid_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &uuidSpec, nullptr));
    if (!st->uuid_type || KvModule_AddType(module, st->uuid_type) < 0) return -1;
    st->safe_uuid_class = nullptr;
    uint8_t ones[16];
    // Sixteen 0xFF bytes read as an unsigned number are 2**128 - 1, the upper limit in
    // checkUuidInt.
    std::memset(ones, 0xFF, sizeof ones);
    st->max_uuid_int = _KvLong_FromByteArray(ones, 16, 0, 0);
    if (!st->max_uuid_int) return -1;
    st->last_timestamp_ms = 0;
    st->last_counter = 0;
    st->v7_initialised = 0;
    st->pool_pid = win::crtGetpid();
    st->random_func = nullptr;
    st->time_func = nullptr;
    st->random_request_size = KvLong_FromSsize_t(kPoolSize);
    if (!st->random_request_size) return -1;
    // The position starts at the end of the pool because no random bytes have been put in it yet.
    st->pool_position = kPoolSize;
    st->free_list = nullptr;
    st->free_count = 0;
    return 0;
}

// Visits the same six references that moduleClear drops; a new object field in the state belongs
// in both. Objects on the free list hold no references and are not visited.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<UuidModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->uuid_type));
        Kv_VISIT(st->safe_uuid_class);
        Kv_VISIT(st->max_uuid_int);
        Kv_VISIT(st->random_func);
        Kv_VISIT(st->time_func);
        Kv_VISIT(st->random_request_size);
    }
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<UuidModuleState *>(KvModule_GetState_DuringGC(module))) {
        // Cleared before the free list is emptied, so that an object deallocated in between is not
        // added to it.
        Kv_CLEAR(st->uuid_type);
        Kv_CLEAR(st->safe_uuid_class);
        Kv_CLEAR(st->max_uuid_int);
        Kv_CLEAR(st->random_func);
        Kv_CLEAR(st->time_func);
        Kv_CLEAR(st->random_request_size);
        while (UuidObject *free_op = st->free_list) {
            st->free_list = reinterpret_cast<UuidObject *>(free_op->weakrefs);
            // The memory alone is released, as uuidDealloc has already dropped is_safe and the
            // type reference. The link has to be read before this call.
            KvObject_Free(free_op);
        }
        st->free_count = 0;
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvMethodEntry moduleMethods[] = {
    {"uuid4", KV_CFUNC(uuid4Fn), METH_ZEROARGS, "uuid4($module, /)\n--\n\nA random UUID (version 4)."},
    {"uuid7", KV_CFUNC(uuid7Fn), METH_ZEROARGS,
     "uuid7($module, /)\n--\n\nA time-ordered UUID (version 7): a millisecond time stamp, a counter that keeps\n"
     "UUIDs made in one millisecond in order, and random bits."},
    {"UuidCreate", KV_CFUNC(uuidCreateFn), METH_ZEROARGS,
     "UuidCreate($module, /)\n--\n\nThe 16 bytes of a time-based identifier from the system, in the memory order\n"
     "of its GUID record."},
    {"_install_c_hooks", KV_CFUNC(installHooksFn), METH_VECTOR | METH_KWARGS,
     "_install_c_hooks($module, /, *, random_func, time_func)\n--\n\n"
     "Replaces the random source (called with 256, returning 256 bytes) and the clock (returning\n"
     "nanoseconds since 1970) of the generators; None restores the built-in one."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

KvType_Spec uuidSpec = {"uuid.UUID", static_cast<int32_t>(sizeof(UuidObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, uuidSlots};

// The state size gives each module object its own type, free list and generator state.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_uuid", nullptr, sizeof(UuidModuleState), moduleMethods,
                         moduleSlots, moduleTraverse, moduleClear, moduleFree};

KvObject *uuidAlloc(UuidModuleState *st, KvTypeObject *type) noexcept {
    KvObject *op;
    // Takes the head of the list, whose weakrefs field holds the next free object; that field is
    // reset to null below before the object is handed out. Callers must fill the 16 bytes
    // themselves.
    if (type == st->uuid_type && st->free_list) {
        UuidObject *reused = st->free_list;
        st->free_list = reinterpret_cast<UuidObject *>(reused->weakrefs);
        st->free_count--;
        op = KvObject_Init(reinterpret_cast<KvObject *>(reused), type);
    } else {
        op = KvType_GenericAlloc(type, 0);
    }
    if (!op) return nullptr;
    asUuid(op)->hash_cache = -1;
    asUuid(op)->is_safe = nullptr;
    asUuid(op)->weakrefs = nullptr;
    return op;
}

KvObject *uuidFromBytes(UuidModuleState *st, const uint8_t bytes[16]) noexcept {
    KvObject *op = uuidAlloc(st, st->uuid_type);
    if (op) std::memcpy(asUuid(op)->uuid_bytes, bytes, 16);
    return op;
}

}  // namespace kv::uuid

// Returns the definition alone; the module object is created from it afterwards, and moduleExec
// then fills its state.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__uuid(void) noexcept {
    return KvModuleDef_Init(&kv::uuid::moduleDef);
}
