// Modules/_tkbridge/tkvalues.cpp: values crossing between Kavrel and Tcl in both directions,
// the two rules that turn Tcl text into str, and the Tcl_Obj wrapper for Tcl values with no
// natural Kavrel counterpart.
#include "tkbridge.h"

#include <climits>
#include <cstring>


namespace kv::tkbridge {
namespace {

constexpr Kv_ssize_t kMaxTclItems = 0x1FFFFFFF;

Tcl_Obj *listToTcl(KvObject *tuple, const char *tooLong) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple);
    if (n == 0) return Tcl_NewListObj(0, nullptr);
    if (n > kMaxTclItems) {
        KvErr_SetString(KvExc_OverflowError, tooLong);
        return nullptr;
    }
    auto **items = static_cast<Tcl_Obj **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(Tcl_Obj *)));
    if (items == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        items[i] = toTcl(KvTuple_GET_ITEM(tuple, i));
        if (items[i] == nullptr) {
            // The items made so far have no references yet: a list frees nothing of them, so
            // they are released one by one.
            for (Kv_ssize_t j = 0; j < i; j++) {
                Tcl_IncrRefCount(items[j]);
                Tcl_DecrRefCount(items[j]);
            }
            KvMem_Free(items);
            return nullptr;
        }
    }
    Tcl_Obj *list = Tcl_NewListObj(static_cast<int>(n), items);
    KvMem_Free(items);
    return list;
}

Tcl_Obj *bigToTcl(KvObject *value) noexcept {
    KvObject *hex = _KvLong_Format(value, 16);
    if (hex == nullptr) return nullptr;
    const char *text = KvUnicode_AsUTF8AndSize(hex, nullptr);
    if (text == nullptr) {
        Kv_DECREF(hex);
        return nullptr;
    }
    bool negative = text[0] == '-';
    const char *digits = text + (negative ? 3 : 2);  // after "0x" or "-0x"
    mp_int big;
    Tcl_Obj *result = nullptr;
    if (mp_init(&big) == MP_OKAY) {
        if (mp_read_radix(&big, digits, 16) == MP_OKAY) {
            if (negative) big.sign = MP_NEG;
            result = Tcl_NewBignumObj(&big);  // moves the digits; big is left empty
        }
        mp_clear(&big);
    }
    Kv_DECREF(hex);
    if (result == nullptr) KvErr_NoMemory();
    return result;
}

Tcl_Obj *intToTcl(KvObject *value) noexcept {
    int overflow = 0;
    Kv_long small = KvLong_AsLongAndOverflow(value, &overflow);
    if (small == -1 && overflow == 0 && KvErr_Occurred()) return nullptr;
    if (overflow == 0) return Tcl_NewWideIntObj(small);
    unsigned char bytes[8];
    if (_KvLong_AsByteArray(reinterpret_cast<KvLongObject *>(value), bytes, 8, 1, 1, 1) == 0) {
        int64_t wide = 0;
        for (int i = 7; i >= 0; i--) wide = static_cast<int64_t>(static_cast<uint64_t>(wide) << 8 | bytes[i]);
        return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(wide));
    }
    KvErr_Clear();
    return bigToTcl(value);
}

Tcl_Obj *strToTcl(KvObject *value) noexcept {
    Kv_ssize_t length = KvUnicode_GET_LENGTH(value);
    if (length == 0) return Tcl_NewStringObj("", 0);
    if (length > 0x3FFFFFFF) {
        KvErr_SetString(KvExc_OverflowError, "string is too long");
        return nullptr;
    }
    if (_KvUnicode_IS_ASCII(value)) {
        const char *data = static_cast<const char *>(KvUnicode_DATA(value));
        if (static_cast<Kv_ssize_t>(std::strlen(data)) == length)
            return Tcl_NewStringObj(data, static_cast<int>(length));
    }
    // Tcl's character unit is 16 bits wide; lone surrogates pass through unchanged.
    KvObject *units = _KvUnicode_EncodeUTF16(value, "surrogatepass", -1);
    if (units == nullptr) return nullptr;
    Kv_ssize_t size = KvBytes_GET_SIZE(units);
    if (size > INT_MAX) {
        Kv_DECREF(units);
        KvErr_SetString(KvExc_OverflowError, "string is too long");
        return nullptr;
    }
    Tcl_Obj *result = Tcl_NewUnicodeObj(reinterpret_cast<const Tcl_UniChar *>(KvBytes_AS_STRING(units)),
                                        static_cast<int>(size / 2));
    Kv_DECREF(units);
    return result;
}

}  // namespace

bool isTclValue(KvObject *op) noexcept { return g.valueType != nullptr && KV_TYPE(op) == g.valueType; }

Tcl_Obj *toTcl(KvObject *value) noexcept {
    if (KvBytes_Check(value)) {
        Kv_ssize_t size = KvBytes_GET_SIZE(value);
        if (size >= INT_MAX) {
            KvErr_SetString(KvExc_OverflowError, "bytes object is too long");
            return nullptr;
        }
        return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(value)),
                                   static_cast<int>(size));
    }
    if (KvBool_Check(value)) return Tcl_NewWideIntObj(KvObject_IsTrue(value) ? 1 : 0);
    if (KvLong_CheckExact(value)) return intToTcl(value);
    if (KvFloat_Check(value)) return Tcl_NewDoubleObj(KvFloat_AsDouble(value));
    if (KvTuple_Check(value)) return listToTcl(value, "tuple is too long");
    if (KvList_Check(value)) {
        KvObject *tuple = KvList_AsTuple(value);
        if (tuple == nullptr) return nullptr;
        Tcl_Obj *result = listToTcl(tuple, "list is too long");
        Kv_DECREF(tuple);
        return result;
    }
    if (KvUnicode_Check(value)) return strToTcl(value);
    if (isTclValue(value)) return reinterpret_cast<TclValueObject *>(value)->value;
    KvObject *text = KvObject_Str(value);
    if (text == nullptr) return nullptr;
    Tcl_Obj *result = strToTcl(text);
    Kv_DECREF(text);
    return result;
}

// Tcl writes NUL as C0 80 and may write a character beyond the Basic Multilingual Plane as
// two three-byte surrogate forms; both come back as the characters they stand for, and any
// other byte that is not UTF-8 is kept as an escaped surrogate rather than lost.
KvObject *textFromTclBytes(const char *s, Kv_ssize_t size) noexcept {
    KvObject *text = KvUnicode_DecodeUTF8(s, size, nullptr);
    if (text != nullptr || !KvErr_ExceptionMatches(KvExc_UnicodeDecodeError)) return text;
    KvErr_Clear();
    if (std::memchr(s, 0xC0, static_cast<size_t>(size)) != nullptr) {
        auto *copy = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size)));
        if (copy == nullptr) return KvErr_NoMemory();
        Kv_ssize_t n = 0;
        for (Kv_ssize_t i = 0; i < size; i++) {
            bool nul = static_cast<unsigned char>(s[i]) == 0xC0 && i + 1 < size &&
                       static_cast<unsigned char>(s[i + 1]) == 0x80;
            copy[n++] = nul ? 0 : s[i];
            if (nul) i++;
        }
        text = KvUnicode_DecodeUTF8(copy, n, "surrogateescape");
        KvMem_Free(copy);
    } else {
        text = KvUnicode_DecodeUTF8(s, size, "surrogateescape");
    }
    if (text == nullptr || KvUnicode_KIND(text) == KvUnicode_1BYTE_KIND) return text;
    Kv_ssize_t length = KvUnicode_GET_LENGTH(text);
    Kv_ssize_t first = KvUnicode_FindChar(text, 0xDCED, 0, length, 1);
    if (first == -2) {
        Kv_DECREF(text);
        return nullptr;
    }
    if (first < 0) return text;
    Kv_UCS4 *units = KvUnicode_AsUCS4Copy(text);
    Kv_DECREF(text);
    if (units == nullptr) return nullptr;
    Kv_ssize_t out = first;
    for (Kv_ssize_t i = first; i < length; i++) {
        const Kv_UCS4 *u = units + i;
        if (u[0] == 0xDCED && i + 5 < length && u[1] >= 0xDCA0 && u[1] <= 0xDCAF && u[2] >= 0xDC80 &&
            u[2] <= 0xDCBF && u[3] == 0xDCED && u[4] >= 0xDCB0 && u[4] <= 0xDCBF && u[5] >= 0xDC80 &&
            u[5] <= 0xDCBF) {
            units[out++] = 0x10000 + ((u[1] & 0x0F) << 16) + ((u[2] & 0x3F) << 10) + ((u[4] & 0x0F) << 6) +
                           (u[5] & 0x3F);
            i += 5;
        } else {
            units[out++] = u[0];
        }
    }
    text = KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, units, out);
    KvMem_Free(units);
    return text;
}

KvObject *textFromTclObject(TkappObject *self, Tcl_Obj *value) noexcept {
    if (self != nullptr && value->typePtr != nullptr && value->typePtr == self->types[kString]) {
        int count = 0;
        Tcl_UniChar *units = Tcl_GetUnicodeFromObj(value, &count);
        int byteorder = -1;
        return KvUnicode_DecodeUTF16(reinterpret_cast<const char *>(units), static_cast<Kv_ssize_t>(count) * 2,
                                     "surrogatepass", &byteorder);
    }
    int size = 0;
    const char *s = Tcl_GetStringFromObj(value, &size);
    return textFromTclBytes(s, size);
}

KvObject *fromBignum(TkappObject *self, Tcl_Obj *value) noexcept {
    mp_int big;
    if (Tcl_GetBignumFromObj(self->interp, value, &big) != TCL_OK) return raiseTclError(self->interp);
    size_t size = mp_ubin_size(&big);
    auto *bytes = static_cast<unsigned char *>(KvMem_Malloc(size ? size : 1));
    KvObject *result = nullptr;
    if (bytes == nullptr || mp_to_ubin(&big, bytes, size, nullptr) != MP_OKAY) {
        KvErr_NoMemory();
    } else {
        result = _KvLong_FromByteArray(bytes, size, 0, 0);
        if (result != nullptr && big.sign == MP_NEG) {
            KvObject *negated = KvNumber_Negative(result);
            Kv_DECREF(result);
            result = negated;
        }
    }
    KvMem_Free(bytes);
    mp_clear(&big);
    return result;
}

namespace {

KvObject *fromList(TkappObject *self, Tcl_Obj *value) noexcept {
    int size = 0;
    if (Tcl_ListObjLength(self->interp, value, &size) == TCL_ERROR) return raiseTclError(self->interp);
    KvObject *result = KvTuple_New(size);
    if (result == nullptr) return nullptr;
    for (int i = 0; i < size; i++) {
        Tcl_Obj *item = nullptr;
        if (Tcl_ListObjIndex(self->interp, value, i, &item) == TCL_ERROR) {
            Kv_DECREF(result);
            return raiseTclError(self->interp);
        }
        KvObject *converted = fromTcl(self, item);
        if (converted == nullptr) {
            Kv_DECREF(result);
            return nullptr;
        }
        KvTuple_SET_ITEM(result, i, converted);
    }
    return result;
}

KvObject *fromPixel(TkappObject *self, Tcl_Obj *value) noexcept {
    Tcl_WideInt wide = 0;
    if (Tcl_GetWideIntFromObj(self->interp, value, &wide) == TCL_OK) return KvLong_FromLongLong(wide);
    if (KvErr_Occurred()) return nullptr;
    Tcl_ResetResult(self->interp);
    double d = 0;
    if (Tcl_GetDoubleFromObj(nullptr, value, &d) == TCL_OK) return KvFloat_FromDouble(d);
    return wrapTclObject(value);
}

KvObject *internedText(TkappObject *self, Tcl_Obj *value) noexcept {
    KvObject *text = textFromTclObject(self, value);
    if (text != nullptr) KvUnicode_InternInPlace(&text);
    return text;
}

}  // namespace

KvObject *fromTcl(TkappObject *self, Tcl_Obj *value) noexcept {
    const Tcl_ObjType *type = value->typePtr;
    const Tcl_ObjType *const *t = self->types;
    if (type == nullptr) {
        int size = 0;
        const char *s = Tcl_GetStringFromObj(value, &size);
        return textFromTclBytes(s, size);
    }
    if (type == t[kBoolean] || type == t[kBooleanString]) {
        int b = 0;
        if (Tcl_GetBooleanFromObj(self->interp, value, &b) == TCL_ERROR) return raiseTclError(self->interp);
        return KvBool_FromLong(b);
    }
    if (type == t[kByteArray]) {
        int size = 0;
        unsigned char *data = Tcl_GetByteArrayFromObj(value, &size);
        return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
    }
    if (type == t[kDouble]) return KvFloat_FromDouble(value->internalRep.doubleValue);
    if (type == t[kInt] || type == t[kWideInt]) {
        Tcl_WideInt wide = 0;
        if (Tcl_GetWideIntFromObj(self->interp, value, &wide) == TCL_OK) return KvLong_FromLongLong(wide);
        if (KvErr_Occurred()) return nullptr;
        Tcl_ResetResult(self->interp);  // wider than 64 bits
    }
    type = value->typePtr;
    if (type == t[kInt] || type == t[kWideInt] || type == t[kBignum]) return fromBignum(self, value);
    if (type == t[kList]) return fromList(self, value);
    if (type == t[kString]) return textFromTclObject(self, value);
    if (type == t[kPixel]) return fromPixel(self, value);
    if (type == t[kIndex]) return internedText(self, value);
    if (type == t[kDict] || type == t[kColor] || type == t[kBorder] || type == t[kFont] || type == t[kCursor])
        return wrapTclObject(value);
    if (type == t[kWindow] || type == t[kNsName] || type == t[kParsedVarName])
        return textFromTclObject(self, value);
    // A type met for the first time: remembered by name, then converted as above.
    struct Late {
        CachedType slot;
        const char *name;
    };
    static const Late late[] = {{kBignum, "bignum"}, {kDict, "dict"},       {kPixel, "pixel"},
                                {kIndex, "index"},   {kWindow, "window"},   {kNsName, "nsName"},
                                {kParsedVarName, "parsedVarName"},         {kColor, "color"},
                                {kBorder, "border"}, {kFont, "font"},       {kCursor, "cursor"}};
    for (const Late &l : late) {
        if (self->types[l.slot] != nullptr || type->name == nullptr || std::strcmp(type->name, l.name) != 0) continue;
        self->types[l.slot] = type;
        return fromTcl(self, value);
    }
    return wrapTclObject(value);
}

void fillCachedTypes(TkappObject *self) noexcept {
    static const char *const names[kCachedTypeCount] = {
        "boolean", nullptr, nullptr, "double", "int",   "wideInt", "bignum", "list",   "string",        "pixel",
        "index",   "color", "border", "font",  "cursor", "window", "nsName", "parsedVarName", "dict"};
    for (int i = 0; i < kCachedTypeCount; i++)
        if (names[i] != nullptr) self->types[i] = Tcl_GetObjType(names[i]);
    Tcl_Obj *probe = Tcl_NewStringObj("true", -1);
    int b = 0;
    Tcl_IncrRefCount(probe);
    (void)Tcl_GetBooleanFromObj(nullptr, probe, &b);
    self->types[kBooleanString] = probe->typePtr;
    Tcl_DecrRefCount(probe);
    probe = Tcl_NewByteArrayObj(nullptr, 0);
    Tcl_IncrRefCount(probe);
    self->types[kByteArray] = probe->typePtr;
    Tcl_DecrRefCount(probe);
    if (self->types[kInt] == nullptr) {
        probe = Tcl_NewWideIntObj(0);
        Tcl_IncrRefCount(probe);
        self->types[kInt] = probe->typePtr;
        Tcl_DecrRefCount(probe);
    }
}

// ---- the Tcl_Obj wrapper ----

KvObject *wrapTclObject(Tcl_Obj *value) noexcept {
    auto *self = reinterpret_cast<TclValueObject *>(_KvObject_New(g.valueType));
    if (self == nullptr) return nullptr;
    Tcl_IncrRefCount(value);
    self->value = value;
    self->string = nullptr;
    return reinterpret_cast<KvObject *>(self);
}

namespace {

TclValueObject *asValue(KvObject *op) noexcept { return reinterpret_cast<TclValueObject *>(op); }

KvObject *freshString(TclValueObject *self) noexcept {
    int size = 0;
    const char *s = Tcl_GetStringFromObj(self->value, &size);
    return textFromTclBytes(s, size);
}

void valueDealloc(KvObject *op) noexcept {
    TclValueObject *self = asValue(op);
    KvTypeObject *type = KV_TYPE(op);
    Tcl_DecrRefCount(self->value);
    Kv_XDECREF(self->string);
    KvObject_Free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *valueStr(KvObject *op) noexcept {
    TclValueObject *self = asValue(op);
    if (self->string != nullptr) return Kv_NewRef(self->string);
    return freshString(self);
}

KvObject *valueRepr(KvObject *op) noexcept {
    TclValueObject *self = asValue(op);
    KvObject *text = valueStr(op);
    if (text == nullptr) return nullptr;
    const char *typeName = self->value->typePtr != nullptr ? self->value->typePtr->name : "string";
    KvObject *result = KvUnicode_FromFormat("<%s object: %R>", typeName, text);
    Kv_DECREF(text);
    return result;
}

KvObject *valueCompare(KvObject *a, KvObject *b, int op) noexcept {
    if (a == nullptr || b == nullptr) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (!isTclValue(a) || !isTclValue(b)) Kv_RETURN_NOTIMPLEMENTED;
    int cmp = 0;
    if (a != b) {
        const auto *x = reinterpret_cast<const unsigned char *>(Tcl_GetString(asValue(a)->value));
        const auto *y = reinterpret_cast<const unsigned char *>(Tcl_GetString(asValue(b)->value));
        while (*x != 0 && *x == *y) {
            x++;
            y++;
        }
        cmp = *x < *y ? -1 : *x > *y ? 1 : 0;
    }
    bool r = false;
    switch (op) {
    case KvCmp_LESS: r = cmp < 0; break;
    case KvCmp_LESS_EQUAL: r = cmp <= 0; break;
    case KvCmp_EQUAL: r = cmp == 0; break;
    case KvCmp_NOT_EQUAL: r = cmp != 0; break;
    case KvCmp_GREATER: r = cmp > 0; break;
    default: r = cmp >= 0; break;
    }
    return KvBool_FromLong(r);
}

KvObject *valueTypename(KvObject *op, void *) noexcept {
    // A value Tcl has left with only a string form has no type to name.
    const Tcl_ObjType *type = asValue(op)->value->typePtr;
    if (type == nullptr) Kv_RETURN_NONE;
    return textFromTclBytes(type->name, static_cast<Kv_ssize_t>(std::strlen(type->name)));
}

KvObject *valueString(KvObject *op, void *) noexcept {
    TclValueObject *self = asValue(op);
    if (self->string == nullptr) {
        self->string = freshString(self);
        if (self->string == nullptr) return nullptr;
    }
    return Kv_NewRef(self->string);
}

KvGetSetEntry valueGetSet[] = {
    {"typename", valueTypename, nullptr, "name of the Tcl type", nullptr},
    {"string", valueString, nullptr, "the string representation of this object, either as str or bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry valueSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(valueDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(valueRepr)},
    {Kv_tp_str, reinterpret_cast<void *>(valueStr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(valueCompare)},
    {Kv_tp_getset, valueGetSet},
    {0, nullptr},
};

KvType_Spec valueSpec = {"_tkbridge.Tcl_Obj", static_cast<int32_t>(sizeof(TclValueObject)), 0,
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_DISALLOW_INSTANTIATION | Kv_TPFLAGS_IMMUTABLETYPE,
                         valueSlots};

}  // namespace

KvTypeObject *makeValueType() noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&valueSpec));
}

}  // namespace kv::tkbridge
