// Modules/_apiprobe/long.cpp: the integer area of _apiprobe: the compact-value accessors, text
// and native-byte conversions, sign tests, digit export and the digit writer, the native digit
// layout, and one probe that breaks an integer on purpose.
#include "apiprobe.h"

namespace {

using kv::apiprobe::nullable;

KvObject *call_long_compact_api(KvObject *, KvObject *arg) noexcept {
    // This check must precede the cast, since the fields read below exist only in integers.
    if (!KvLong_Check(arg)) {
        KvErr_SetString(KvExc_TypeError, "call_long_compact_api: expected an int");
        return nullptr;
    }
    auto *value = reinterpret_cast<KvLongObject *>(arg);
    // The first item of the pair tells the cases apart: an integer that is not compact gives (0,
    // -1), while the compact value -1 gives (1, -1).
    if (!KvUnstable_Long_IsCompact(value)) return Kv_BuildValue("in", 0, static_cast<Kv_ssize_t>(-1));
    Kv_ssize_t compact = KvUnstable_Long_CompactValue(value);
    // Sign bits equal to 1 mark zero, and zero must still have its first digit set to 0, because
    // code may read that digit without looking at the sign.
    if ((value->long_value.lv_tag & _KvLong_SIGN_MASK) == 1) KV_APIPROBE_ASSERT(value->long_value.ob_digit[0] == 0);
    return Kv_BuildValue("in", 1, compact);
}

KvObject *kvlong_fromunicodeobject(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    int base;
    if (!KvArg_ParseTuple(args, "Oi", &text, &base)) return nullptr;
    return KvLong_FromUnicodeObject(nullable(text), base);
}

KvObject *kvlong_asnativebytes(KvObject *, KvObject *args) noexcept {
    KvObject *value;
    KvBufferView view;
    Kv_ssize_t n, flags;
    // Once parsing succeeds the view holds on to the buffer, so each return below has to release
    // it first.
    if (!KvArg_ParseTuple(args, "Ow*nn", &value, &view, &n, &flags)) return nullptr;
    if (view.readonly) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_TypeError, "buffer must be writable");
        return nullptr;
    }
    // The conversion is told it may fill n bytes, so n must not exceed the buffer: n = 8 with a
    // 4-byte buffer is refused.
    if (view.byte_len < n) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_ValueError, "buffer must be at least 'n' bytes");
        return nullptr;
    }
    Kv_ssize_t res = KvLong_AsNativeBytes(value, view.data, n, static_cast<int>(flags));
    // Released before the result is tested, so that success and failure share one release.
    KvBuffer_Release(&view);
    if (res < 0) return nullptr;
    return KvLong_FromSsize_t(res);
}

KvObject *kvlong_fromnativebytes(KvObject *, KvObject *args) noexcept {
    KvBufferView view;
    Kv_ssize_t n, flags, isSigned;
    if (!KvArg_ParseTuple(args, "y*nnn", &view, &n, &flags, &isSigned)) return nullptr;
    // A negative n has to be caught here: the length check below would let -1 through, and the
    // cast to size_t would turn it into the largest possible size.
    if (n < 0) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_ValueError, "n must not be negative");
        return nullptr;
    }
    if (view.byte_len < n) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_ValueError, "buffer must be at least 'n' bytes");
        return nullptr;
    }
    // The choice decides how the top bit is read: the single byte 0xFF can stand for -1 when
    // signed and for 255 when unsigned.
    KvObject *res = isSigned ? KvLong_FromNativeBytes(view.data, static_cast<size_t>(n), static_cast<int>(flags))
                             : KvLong_FromUnsignedNativeBytes(view.data, static_cast<size_t>(n), static_cast<int>(flags));
    KvBuffer_Release(&view);
    return res;
}

KvObject *kvlong_getsign(KvObject *, KvObject *arg) noexcept {
    int sign = 0;
    // The sign arrives through the pointer and the return value is purely a status, so a sign of
    // -1 cannot be mistaken for an error.
    if (KvLong_GetSign(nullable(arg), &sign) == -1) return nullptr;
    return KvLong_FromLong(sign);
}

KvObject *kvlong_aspid(KvObject *, KvObject *arg) noexcept {
    int pid = KvLong_AsInt(nullable(arg));
    // -1 is also a legitimate value, so it counts as a failure only when an exception is pending.
    if (pid == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromLong(pid);
}

KvObject *kvlong_export(KvObject *, KvObject *arg) noexcept {
    KvLongExportRecord rec;
    // After a successful export the record must be freed exactly once, on the error paths as well.
    if (KvLong_Export(arg, &rec) < 0) return nullptr;
    // The export takes one of two forms. A null digits pointer means the number fits in rec.value
    // and is returned as an integer; otherwise the digits array holds it and the result is a pair
    // of the negative flag and the digit list.
    if (!rec.digits) {
        KV_APIPROBE_ASSERT(rec.negative == 0);
        KV_APIPROBE_ASSERT(rec.ndigits == 0);
        KvObject *res = KvLong_FromInt64(rec.value);
        KvLong_FreeExport(&rec);
        return res;
    }
    KV_APIPROBE_ASSERT(KvLong_GetNativeLayout()->digit_size == 4);
    KvObject *digits = KvList_New(0);
    if (!digits) {
        KvLong_FreeExport(&rec);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < rec.ndigits; ++i) {
        KvObject *digit = KvLong_FromUnsignedLong(rec.digits[i]);
        // Appending takes its own reference, so digit is released on both paths. In the error path
        // digit may be null, hence the X form.
        if (!digit || KvList_Append(digits, digit) < 0) {
            Kv_XDECREF(digit);
            Kv_DECREF(digits);
            KvLong_FreeExport(&rec);
            return nullptr;
        }
        Kv_DECREF(digit);
    }
    KV_APIPROBE_ASSERT(rec.value == 0);
    // The N code hands the reference to digits over to the tuple, so it is not released here
    // afterwards.
    KvObject *res = Kv_BuildValue("(iN)", static_cast<int>(rec.negative), digits);
    KvLong_FreeExport(&rec);
    KV_APIPROBE_ASSERT(rec._reserved == NULL);
    return res;
}

KvObject *kvlongwriter_create(KvObject *, KvObject *args) noexcept {
    int negative;
    KvObject *list;
    // O! rejects anything but a list, which the unchecked size and item accessors below depend on.
    if (!KvArg_ParseTuple(args, "iO!", &negative, &KvList_Type, &list)) return nullptr;
    Kv_ssize_t ndigits = KvList_GET_SIZE(list);
    // An empty list still asks for one element, so the request is never for zero bytes. Collecting
    // the digits here first means the writer is created only after the whole list has been
    // checked, and no error path has to discard a half-filled writer.
    auto *digits = static_cast<uint32_t *>(KvMem_Malloc(static_cast<size_t>(ndigits ? ndigits : 1) * sizeof(uint32_t)));
    if (!digits) return KvErr_NoMemory();
    for (Kv_ssize_t i = 0; i < ndigits; ++i) {
        Kv_long value = KvLong_AsLong(KvList_GET_ITEM(list, i));
        if (value == -1 && KvErr_Occurred()) {
            KvMem_Free(digits);
            return nullptr;
        }
        auto digit = static_cast<uint32_t>(value);
        // A digit has 30 bits, so 1073741823 is the largest accepted and 1073741824 is refused.
        if (digit >= (1u << 30)) {
            KvMem_Free(digits);
            KvErr_SetString(KvExc_ValueError, "digit doesn't fit into digit");
            return nullptr;
        }
        digits[i] = digit;
    }
    void *out = UNINITIALIZED_PTR;
    // On success out points at the writer's own storage for ndigits digits, and its earlier value
    // is gone. That storage must be filled completely before Finish.
    KvLongWriter *writer = KvLongWriter_Create(negative, ndigits, &out);
    if (!writer) {
        KvMem_Free(digits);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(KvLong_GetNativeLayout()->digit_size == 4);
    for (Kv_ssize_t i = 0; i < ndigits; ++i) static_cast<uint32_t *>(out)[i] = digits[i];
    // Finish uses up the writer whether or not it succeeds, so the writer must not be touched
    // afterwards; the temporary array is still ours to free.
    KvObject *res = KvLongWriter_Finish(writer);
    KvMem_Free(digits);
    return res;
}

KvObject *kvlongwriter_finish_bug(KvObject *, KvObject *) noexcept {
    void *out = UNINITIALIZED_PTR;
    // Room is requested for three digits but just indices 0 and 1 are written, so Finish meets a
    // digit 2 that this code never set. Filling it in would make this an ordinary write like the
    // one in kvlongwriter_create.
    KvLongWriter *writer = KvLongWriter_Create(0, 3, &out);
    if (!writer) return nullptr;
    KV_APIPROBE_ASSERT(KvLong_GetNativeLayout()->digit_size == 4);
    static_cast<uint32_t *>(out)[0] = 1;
    static_cast<uint32_t *>(out)[1] = 1;
    return KvLongWriter_Finish(writer);
}

KvObject *get_kvlong_layout(KvObject *, KvObject *) noexcept {
    const KvLongLayoutRecord *layout = KvLong_GetNativeLayout();
    // The format pairs a text key with an int four times to build a dictionary. The casts make
    // each field the int that the i code reads. The layout record is only borrowed and is not
    // freed.
    return Kv_BuildValue("{sisisisi}", "bits_per_digit", static_cast<int>(layout->bits_per_digit), "digit_size",
                         static_cast<int>(layout->digit_size), "digits_order", static_cast<int>(layout->digits_order),
                         "digit_endianness", static_cast<int>(layout->digit_endianness));
}

using kv::apiprobe::statusResult;

// This and the next two probes differ only in the test they call; the raw status goes to
// statusResult, which builds the answer.
KvObject *kvlong_ispositive(KvObject *, KvObject *arg) noexcept {
    return statusResult(KvLong_IsPositive(nullable(arg)));
}
KvObject *kvlong_isnegative(KvObject *, KvObject *arg) noexcept {
    return statusResult(KvLong_IsNegative(nullable(arg)));
}
KvObject *kvlong_iszero(KvObject *, KvObject *arg) noexcept { return statusResult(KvLong_IsZero(nullable(arg))); }

KvObject *corrupt_long(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    int value;
    if (!KvArg_ParseTuple(args, "Oi", &obj, &value)) return nullptr;
    if (!KvLong_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "corrupt_long: expected an int");
        return nullptr;
    }
    // An immortal integer (the small ones are) is one object for the whole process: corrupting it
    // would change that number everywhere, not just in the caller's test.
    if (KvUnstable_IsImmortal(obj)) {
        // test_immortal_small_ints expects the integers from -5 to 1024 to be immortal, so a
        // caller has to pass a number outside that range.
        KvErr_SetString(KvExc_ValueError, "corrupt_long: the integer is shared by the whole process");
        return nullptr;
    }
    // Changes the object in place, so every holder of this reference sees the new number. Just the
    // lowest digit is replaced; the tag with the sign and digit count stays. For 2^30 + 5, whose
    // digits are 5 and 1, a value of 9 gives 2^30 + 9.
    reinterpret_cast<KvLongObject *>(obj)->long_value.ob_digit[0] = static_cast<uint32_t>(value);
    Kv_RETURN_NONE;
}

// The first entry's text follows the signature convention: the part before the "--" line is shown
// as the call signature, and the description after it is empty.
KvMethodEntry longMethods[] = {
    {"call_long_compact_api", KV_CFUNC(call_long_compact_api), METH_ONEARG,
     "call_long_compact_api($module, arg, /)\n--\n\n"},
    {"kvlong_fromunicodeobject", KV_CFUNC(kvlong_fromunicodeobject), METH_ARGTUPLE, nullptr},
    {"kvlong_asnativebytes", KV_CFUNC(kvlong_asnativebytes), METH_ARGTUPLE, nullptr},
    {"kvlong_fromnativebytes", KV_CFUNC(kvlong_fromnativebytes), METH_ARGTUPLE, nullptr},
    {"kvlong_getsign", KV_CFUNC(kvlong_getsign), METH_ONEARG, nullptr},
    {"kvlong_aspid", KV_CFUNC(kvlong_aspid), METH_ONEARG, nullptr},
    {"kvlong_export", KV_CFUNC(kvlong_export), METH_ONEARG, nullptr},
    {"kvlongwriter_create", KV_CFUNC(kvlongwriter_create), METH_ARGTUPLE, nullptr},
    {"kvlongwriter_finish_bug", KV_CFUNC(kvlongwriter_finish_bug), METH_ZEROARGS, nullptr},
    {"get_kvlong_layout", KV_CFUNC(get_kvlong_layout), METH_ZEROARGS, nullptr},
    {"kvlong_ispositive", KV_CFUNC(kvlong_ispositive), METH_ONEARG, nullptr},
    {"kvlong_isnegative", KV_CFUNC(kvlong_isnegative), METH_ONEARG, nullptr},
    {"kvlong_iszero", KV_CFUNC(kvlong_iszero), METH_ONEARG, nullptr},
    {"corrupt_long", KV_CFUNC(corrupt_long), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_long(KvObject *m) noexcept { return KvModule_AddFunctions(m, longMethods); }
