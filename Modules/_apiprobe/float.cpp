// Modules/_apiprobe/float.cpp: the float area of _apiprobe: packing doubles into the 2-, 4- and
// 8-byte IEEE 754 forms and back, and the strict text-to-double conversion.
#include "apiprobe.h"
#include "internal/floatpack.h"

namespace {

// Turns doubles into packed bytes and back, and checks the text parser against fixed tables.
// Packing picks its helper from an explicit size, unpacking from the length of the bytes, and both
// pass the le flag on unchanged. A -1 or -1.0 coming out of a conversion is a legal value as well
// as the failure signal, so it counts as an error only when an exception is pending too.
KvObject *float_pack(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("float_pack", nargs, 3, 3)) return nullptr;
    int size = KvLong_AsInt(args[0]);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    double value;
    if (KvFloat_CheckExact(args[1])) {
        value = KvFloat_AS_DOUBLE(args[1]);
    } else {
        value = KvFloat_AsDouble(args[1]);
        if (value == -1.0 && KvErr_Occurred()) return nullptr;
    }
    int le = KvLong_AsInt(args[2]);
    if (le == -1 && KvErr_Occurred()) return nullptr;
    // Sized for the widest form; only the first size bytes are returned, so a 2-byte pack yields
    // data[0] and data[1].
    char data[8] = {0};
    int rc;
    switch (size) {
    case 2: rc = KvFloat_Pack2(value, data, le); break;
    case 4: rc = KvFloat_Pack4(value, data, le); break;
    case 8: rc = KvFloat_Pack8(value, data, le); break;
    default: KvErr_SetString(KvExc_ValueError, "size must 2, 4 or 8"); return nullptr;
    }
    if (rc < 0) return nullptr;
    return KvBytes_FromStringAndSize(data, size);
}

KvObject *float_unpack(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    const char *data;
    Kv_ssize_t size;
    int le;
    if (!KvArg_ParseArray(args, nargs, "y#i:float_unpack", &data, &size, &le)) return nullptr;
    // The -1.0 test below can't tell an old exception from a new one, so none may be pending here.
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    double value;
    switch (size) {
    case 2: value = KvFloat_Unpack2(data, le); break;
    case 4: value = KvFloat_Unpack4(data, le); break;
    case 8: value = KvFloat_Unpack8(data, le); break;
    default: KvErr_SetString(KvExc_ValueError, "data length must 2, 4 or 8 bytes"); return nullptr;
    }
    if (value == -1.0 && KvErr_Occurred()) return nullptr;
    return KvFloat_FromDouble(value);
}

// Takes no input: returns None when both tables behave, otherwise raises AssertionError naming the
// first text that did not.
KvObject *test_string_to_double(KvObject *, KvObject *) noexcept {
    struct Good {
        const char *text;
        double value;
    };
    // The comparison is exact, with no tolerance, so each parsed text must give the same double as
    // the literal beside it; ".1e01" is 0.1 times 10, hence 1.0.
    static const Good good[] = {{"0.1", 0.1}, {"1.234", 1.234}, {"-1.35", -1.35}, {".1e01", 1.0}, {"2.e-2", 0.02}};
    for (const Good &g : good) {
        double got = KvOS_string_to_double(g.text, nullptr, nullptr);
        if (got == -1.0 && KvErr_Occurred()) return nullptr;
        if (got != g.value) {
            KvErr_Format(KvExc_AssertionError, "test_string_to_double: conversion of %s to float failed", g.text);
            return nullptr;
        }
    }
    // Blanks at either end and trailing letters must be refused: "123abc" may not come back as
    // 123.
    static const char *const bad[] = {" 0.1", "\t\n-3", ".123 ", "3\n", "123abc"};
    for (const char *text : bad) {
        double got = KvOS_string_to_double(text, nullptr, nullptr);
        if (got == -1.0 && KvErr_Occurred()) {
            if (!KvErr_ExceptionMatches(KvExc_ValueError)) return nullptr;
            // The expected ValueError is dropped so that the next text starts with no exception
            // pending; any other exception has already been passed to the caller.
            KvErr_Clear();
            continue;
        }
        KvErr_Format(KvExc_AssertionError, "test_string_to_double: conversion of %s didn't raise ValueError", text);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvMethodEntry floatMethods[] = {
    {"float_pack", KV_CFUNC(float_pack), METH_VECTOR,
     "float_pack($module, size, d, le, /)\n--\n\nTest KvFloat_Pack2(), KvFloat_Pack4() and KvFloat_Pack8()"},
    {"float_unpack", KV_CFUNC(float_unpack), METH_VECTOR,
     "float_unpack($module, data, le, /)\n--\n\nTest KvFloat_Unpack2(), KvFloat_Unpack4() and KvFloat_Unpack8()"},
    {"test_string_to_double", KV_CFUNC(test_string_to_double), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0, or -1 as soon as either step fails; nan_msb_is_signaling is added as a constant
// false.
int apiprobe_init_float(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, floatMethods) < 0) return -1;
    return KvModule_Add(m, "nan_msb_is_signaling", KvBool_FromLong(0)) < 0 ? -1 : 0;
}
