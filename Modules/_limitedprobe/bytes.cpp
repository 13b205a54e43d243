// Modules/_limitedprobe/bytes.cpp: the bytes functions of the stable interface, including the
// concatenations that replace or consume their operands.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// An optional size left at this value takes the length of the data given with it.
constexpr Kv_ssize_t kSizeNotGiven = -100;

// The caller picks how many bytes to copy out of the object; past the contents and their
// terminator that would read memory that is not the object's, so such a count is refused.
bool checkCount(Kv_ssize_t n, Kv_ssize_t length) noexcept {
    // For an object of three bytes the accepted counts run from 0 to 4, where 4 takes in the
    // terminator; -1 and 5 both raise ValueError.
    if (n < 0 || n > length + 1) {
        KvErr_Format(KvExc_ValueError, "byte count %zd outside the %zd bytes of the object and its terminator", n,
                     length);
        return false;
    }
    return true;
}

// Reads a flag of the argument's type instead of comparing types, so an instance of a class
// derived from bytes answers 1 too.
KvObject *bytes_check(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong((KvType_GetFlags(Kv_TYPE(arg)) & Kv_TPFLAGS_BYTES_SUBCLASS) != 0);
}

// Compares the type itself, so an instance of a derived class gives 0 here although bytes_check
// gives 1.
KvObject *bytes_checkexact(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(Kv_TYPE(arg) == &KvBytes_Type); }

KvObject *bytes_fromstringandsize(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t dataLen, size = kSizeNotGiven;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &dataLen, &size)) return nullptr;
    // An explicit -100 cannot be told from an omitted size, and both take dataLen. Other values,
    // -1 among them, go on to sizeWithin as given, which must accept them before the constructor
    // runs.
    if (size == kSizeNotGiven) size = dataLen;
    if (!sizeWithin(data, size, dataLen, "bytes_fromstringandsize")) return nullptr;
    return KvBytes_FromStringAndSize(data, size);
}

// The format delivers a length, but only the pointer is passed on, so the new object ends at the
// first zero byte of the data. bytes_fromstringandsize is the one that keeps such bytes.
KvObject *bytes_fromstring(KvObject *, KvObject *arg) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    if (!KvArg_Parse(arg, "z#", &data, &dataLen)) return nullptr;
    return KvBytes_FromString(data);
}

KvObject *bytes_fromobject(KvObject *, KvObject *arg) noexcept { return KvBytes_FromObject(nullable(arg)); }
KvObject *bytes_size(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? sizeResult(KvBytes_Size(arg)) : nullptr;
}

// Copies the first n bytes behind the object's internal pointer into a new bytes object. With a
// count one past the contents, 4 for a three-byte object, the result also shows the terminator.
KvObject *bytes_asstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &obj, &n)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    obj = nullable(obj);
    const char *data = KvBytes_AsString(obj);
    // The pointer is fetched before the size, so an object that has no bytes to give ends the call
    // here, and checkCount works with the length of an object already accepted.
    if (!data) return nullptr;
    if (!checkCount(n, KvBytes_Size(obj))) return nullptr;
    return KvBytes_FromStringAndSize(data, n);
}

// Returns a pair: the first n bytes, and the full length the interface reported. Three bytes of
// contents and n = 2 give two bytes and the number 3.
KvObject *bytes_asstringandsize(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &obj, &n)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    char *data = UNINITIALIZED_PTR;
    Kv_ssize_t length = UNINITIALIZED_SIZE;
    if (KvBytes_AsStringAndSize(nullable(obj), &data, &length) < 0) return nullptr;
    // A success that stores a null pointer is answered with None and the length. This comes before
    // checkCount because there is nothing to copy from.
    if (!data) return Kv_BuildValue("(On)", Kv_GetConstantBorrowed(Kv_CONSTANT_NONE), length);
    if (!checkCount(n, length)) return nullptr;
    return Kv_BuildValue("(y#n)", data, n, length);
}

// Leaves out the length pointer, so the limit for n has to come from a separate KvBytes_Size call,
// and only the bytes are returned, without a length.
KvObject *bytes_asstringandsize_null(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &obj, &n)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    obj = nullable(obj);
    char *data = UNINITIALIZED_PTR;
    if (KvBytes_AsStringAndSize(obj, &data, nullptr) < 0) return nullptr;
    if (!data) return noneRef();
    if (!checkCount(n, KvBytes_Size(obj))) return nullptr;
    return KvBytes_FromStringAndSize(data, n);
}

KvObject *bytes_repr(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    int smartquotes;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &smartquotes)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    return KvBytes_Repr(nullable(obj), smartquotes);
}

// The shared half of the two concatenations. With fresh set the left operand is first replaced
// by a private copy, which nothing else shares and which the interface may therefore grow in
// place.
KvObject *concatenate(KvObject *args, bool consumeRight) noexcept {
    KvObject *left, *right;
    int fresh = 0;
    if (!KvArg_ParseTuple(args, "OO|p", &left, &right, &fresh)) return nullptr;
    left = nullable(left);
    right = nullable(right);
    if (fresh) {
        // The operand to copy comes from the caller: anything but bytes is refused, not asserted.
        if (!objectGiven(left)) return nullptr;
        // The type must match exactly: an instance of a class derived from bytes is refused as
        // well.
        if (Kv_TYPE(left) != &KvBytes_Type) {
            KvErr_Format(KvExc_TypeError, "expected bytes to copy, not %T", left);
            return nullptr;
        }
        left = KvBytes_FromStringAndSize(KvBytes_AsString(left), KvBytes_Size(left));
        if (!left) return nullptr;
    } else if (left) {
        // The operand is only borrowed from the argument tuple, while the concatenation replaces
        // what left points at and gives up the reference held there. It needs one of its own; the
        // copy made above already is one.
        Kv_INCREF(left);
    }
    if (consumeRight) {
        // The consuming form releases a reference to right. The argument tuple still owns the one
        // it holds, so an extra one is taken for the call to use up.
        if (right) Kv_INCREF(right);
        KvBytes_ConcatAndDel(&left, right);
    } else {
        KvBytes_Concat(&left, right);
    }
    // Null with an exception set goes back as an error. Null without one becomes None, because a
    // function may not return null to its caller with no exception set.
    if (!left && !KvErr_Occurred()) return noneRef();
    return left;
}

KvObject *bytes_concat(KvObject *, KvObject *args) noexcept { return concatenate(args, false); }
KvObject *bytes_concatanddel(KvObject *, KvObject *args) noexcept { return concatenate(args, true); }

// In the format errors stands before size, so a caller who wants to give a size must give errors
// as well.
KvObject *bytes_decodeescape(KvObject *, KvObject *args) noexcept {
    const char *data;
    const char *errors = nullptr;
    Kv_ssize_t dataLen, size = kSizeNotGiven;
    if (!KvArg_ParseTuple(args, "z#|zn", &data, &dataLen, &errors, &size)) return nullptr;
    if (size == kSizeNotGiven) size = dataLen;
    if (!sizeWithin(data, size, dataLen, "bytes_decodeescape")) return nullptr;
    return KvBytes_DecodeEscape(data, size, errors, 0, nullptr);
}

// The flag of an entry must fit its handler: METH_ONEARG passes the bare argument, METH_ARGTUPLE a
// tuple for KvArg_ParseTuple. The null entry marks the end, since KvModule_AddFunctions is given
// no count.
KvMethodEntry bytesMethods[] = {
    {"bytes_check", KV_CFUNC(bytes_check), METH_ONEARG, nullptr},
    {"bytes_checkexact", KV_CFUNC(bytes_checkexact), METH_ONEARG, nullptr},
    {"bytes_fromstringandsize", KV_CFUNC(bytes_fromstringandsize), METH_ARGTUPLE, nullptr},
    {"bytes_fromstring", KV_CFUNC(bytes_fromstring), METH_ONEARG, nullptr},
    {"bytes_fromobject", KV_CFUNC(bytes_fromobject), METH_ONEARG, nullptr},
    {"bytes_size", KV_CFUNC(bytes_size), METH_ONEARG, nullptr},
    {"bytes_asstring", KV_CFUNC(bytes_asstring), METH_ARGTUPLE, nullptr},
    {"bytes_asstringandsize", KV_CFUNC(bytes_asstringandsize), METH_ARGTUPLE, nullptr},
    {"bytes_asstringandsize_null", KV_CFUNC(bytes_asstringandsize_null), METH_ARGTUPLE, nullptr},
    {"bytes_repr", KV_CFUNC(bytes_repr), METH_ARGTUPLE, nullptr},
    {"bytes_concat", KV_CFUNC(bytes_concat), METH_ARGTUPLE, nullptr},
    {"bytes_concatanddel", KV_CFUNC(bytes_concatanddel), METH_ARGTUPLE, nullptr},
    {"bytes_decodeescape", KV_CFUNC(bytes_decodeescape), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_bytes(KvObject *m) noexcept { return KvModule_AddFunctions(m, bytesMethods) < 0 ? -1 : 0; }
