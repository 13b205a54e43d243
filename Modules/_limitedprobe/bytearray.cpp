// Modules/_limitedprobe/bytearray.cpp: the bytearray functions of the stable interface.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// An optional size left at this value takes the length of the data given with it.
constexpr Kv_ssize_t kSizeNotGiven = -100;

// Here None is not turned into null: it is tested as an ordinary object and gives 0.
KvObject *bytearray_check(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong(isTypeOrSubtype(arg, &KvByteArray_Type));
}

// An instance of a bytearray subclass gives 0 here but 1 from bytearray_check.
KvObject *bytearray_checkexact(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong(Kv_TYPE(arg) == &KvByteArray_Type);
}

// The size is preset because the parser leaves an omitted optional argument untouched. With b"abc"
// alone it becomes 3; with b"abc" and 2 it stays 2 and goes through sizeWithin against the data
// length.
KvObject *bytearray_fromstringandsize(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t dataLen, size = kSizeNotGiven;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &dataLen, &size)) return nullptr;
    if (size == kSizeNotGiven) size = dataLen;
    if (!sizeWithin(data, size, dataLen, "bytearray_fromstringandsize")) return nullptr;
    return KvByteArray_FromStringAndSize(data, size);
}

KvObject *bytearray_fromobject(KvObject *, KvObject *arg) noexcept { return KvByteArray_FromObject(nullable(arg)); }
KvObject *bytearray_size(KvObject *, KvObject *arg) noexcept {
    // Null is stopped first, so the size is asked only of an object that was given.
    return objectGiven(nullable(arg)) ? sizeResult(KvByteArray_Size(arg)) : nullptr;
}

KvObject *bytearray_asstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &obj, &n)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    obj = nullable(obj);
    // The function reads the object's storage as a bytearray's without a test.
    if (!KvByteArray_Check(obj)) {
        // An object of another type is reported as a bad internal call before its storage is
        // touched.
        KvErr_BadInternalCall();
        return nullptr;
    }
    const char *data = KvByteArray_AsString(obj);
    if (!data) return nullptr;
    // The count comes from the caller: past the contents and their terminator it would read
    // memory that is not the object's.
    Kv_ssize_t length = KvByteArray_Size(obj);
    // A negative length is a failure, and must be caught before it is used as a bound.
    if (length < 0) return nullptr;
    // For an object of 3 bytes, counts 0 to 4 pass, 4 taking in the terminator; -1 and 5 raise
    // ValueError.
    if (n < 0 || n > length + 1) {
        KvErr_Format(KvExc_ValueError, "byte count %zd outside the %zd bytes of the object and its terminator", n,
                     length);
        return nullptr;
    }
    // The bytes are returned as a new bytearray of n bytes, separate from the object read.
    return KvByteArray_FromStringAndSize(data, n);
}

// Neither operand may be null, so both are guarded before the call.
KvObject *bytearray_concat(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    if (!objectsGiven({nullable(a), nullable(b)})) return nullptr;
    return KvByteArray_Concat(nullable(a), nullable(b));
}

// The caller's own object is resized, and only a status is returned; the new contents are seen by
// looking at that object.
KvObject *bytearray_resize(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "On", &obj, &size)) return nullptr;
    if (!objectGiven(nullable(obj))) return nullptr;
    return intResult(KvByteArray_Resize(nullable(obj), size));
}

// The closing entry of nulls marks the end of the table.
KvMethodEntry bytearrayMethods[] = {
    {"bytearray_check", KV_CFUNC(bytearray_check), METH_ONEARG, nullptr},
    {"bytearray_checkexact", KV_CFUNC(bytearray_checkexact), METH_ONEARG, nullptr},
    {"bytearray_fromstringandsize", KV_CFUNC(bytearray_fromstringandsize), METH_ARGTUPLE, nullptr},
    {"bytearray_fromobject", KV_CFUNC(bytearray_fromobject), METH_ONEARG, nullptr},
    {"bytearray_size", KV_CFUNC(bytearray_size), METH_ONEARG, nullptr},
    {"bytearray_asstring", KV_CFUNC(bytearray_asstring), METH_ARGTUPLE, nullptr},
    {"bytearray_concat", KV_CFUNC(bytearray_concat), METH_ARGTUPLE, nullptr},
    {"bytearray_resize", KV_CFUNC(bytearray_resize), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success and -1 when the functions could not be added.
int limitedprobe_init_bytearray(KvObject *m) noexcept { return KvModule_AddFunctions(m, bytearrayMethods) < 0 ? -1 : 0; }
