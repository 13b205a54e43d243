// Objects/abstract_number.cpp: the number protocol. The core is the binary dispatch that
// decides which operand's slot runs first: the right operand's own slot goes first only
// when its type is a proper subtype of the left one's (so subclasses can override), and a
// slot shared by both operands runs once. NotImplemented from a slot means "not for this
// pair"; null ends the dispatch at once.

#include "internal/call.h"

#include <cmath>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/long.h"
#include "internal/ref.h"
#include "internal/state.h"


namespace kv {
namespace {

template <class Fn>
Fn numberSlot(KvTypeObject *tp, size_t offset) noexcept {
    if (!tp->tp_as_num) return nullptr;
    Fn fn;
    std::memcpy(&fn, reinterpret_cast<char *>(tp->tp_as_num) + offset, sizeof fn);
    return fn;
}

KvObject *unsupported(const char *name, KvObject *a, KvObject *b) noexcept {
    KvErr_Format(KvExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'", name,
                 KV_TYPE(a)->tp_name, KV_TYPE(b)->tp_name);
    return nullptr;
}

bool isIntOrSubclass(KvObject *o) noexcept { return KvType_FastSubclass(KV_TYPE(o), Kv_TPFLAGS_LONG_SUBCLASS); }

bool isFloatOrSubclass(KvObject *o) noexcept {
    return KV_TYPE(o) == &KvFloat_Type || KvType_IsSubtype(KV_TYPE(o), &KvFloat_Type);
}

}  // namespace
}  // namespace kv

extern "C" int _KvObject_HasTypeOrSubtype(KvObject *o, KvTypeObject *type) noexcept {
    KvTypeObject *tp = KV_TYPE(o);
    if (tp == type) return 1;
    if (tp->tp_mro) {
        KvObject *mro = tp->tp_mro;
        Kv_ssize_t n = KvTuple_GET_SIZE(mro);
        for (Kv_ssize_t i = 0; i < n; i++)
            if (KvTuple_GET_ITEM(mro, i) == reinterpret_cast<KvObject *>(type)) return 1;
        return 0;
    }
    for (KvTypeObject *t = tp; t; t = t->tp_base)
        if (t == type) return 1;
    return type == &KvBaseObject_Type;
}

// ---- dispatch ----------------------------------------------------------------------------

extern "C" KvObject *_KvNumber_BinarySlotDispatch(KvObject *v, KvObject *w, size_t slot) noexcept {
    if (!v || !w) return kv::nullArgument();
    KvTypeObject *tv = KV_TYPE(v);
    KvTypeObject *tw = KV_TYPE(w);
    KvBinaryFn slotv = kv::numberSlot<KvBinaryFn>(tv, slot);
    KvBinaryFn slotw = nullptr;
    if (tw != tv) {
        slotw = kv::numberSlot<KvBinaryFn>(tw, slot);
        if (slotw == slotv) slotw = nullptr;
    }
    KvObject *x;
    if (slotv) {
        if (slotw && KvType_IsSubtype(tw, tv)) {
            x = slotw(v, w);
            if (x != Kv_NotImplemented) return x;
            Kv_DECREF(x);
            slotw = nullptr;
        }
        x = slotv(v, w);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    if (slotw) {
        x = slotw(v, w);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    return Kv_NEWREF(Kv_NotImplemented);
}

extern "C" KvObject *_KvNumber_BinaryOpChecked(KvObject *v, KvObject *w, size_t slot, const char *name) noexcept {
    KvObject *result = _KvNumber_BinarySlotDispatch(v, w, slot);
    if (result == Kv_NotImplemented) {
        Kv_DECREF(result);
        return kv::unsupported(name, v, w);
    }
    return result;
}

extern "C" KvObject *_KvNumber_TernaryOpChecked(KvObject *v, KvObject *w, KvObject *z, const char *name) noexcept {
    if (!v || !w || !z) return kv::nullArgument();
    constexpr size_t slot = KV_NB_SLOT(nb_power);
    KvTypeObject *tv = KV_TYPE(v);
    KvTypeObject *tw = KV_TYPE(w);
    KvTernaryFn slotv = kv::numberSlot<KvTernaryFn>(tv, slot);
    KvTernaryFn slotw = nullptr;
    if (tw != tv) {
        slotw = kv::numberSlot<KvTernaryFn>(tw, slot);
        if (slotw == slotv) slotw = nullptr;
    }
    KvObject *x;
    if (slotv) {
        if (slotw && KvType_IsSubtype(tw, tv)) {
            x = slotw(v, w, z);
            if (x != Kv_NotImplemented) return x;
            Kv_DECREF(x);
            slotw = nullptr;
        }
        x = slotv(v, w, z);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    if (slotw) {
        x = slotw(v, w, z);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    KvTernaryFn slotz = kv::numberSlot<KvTernaryFn>(KV_TYPE(z), slot);
    if (slotz && slotz != slotv && slotz != slotw) {
        x = slotz(v, w, z);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    if (z == Kv_None) return kv::unsupported(name, v, w);
    KvErr_Format(KvExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s', '%.100s', '%.100s'", name,
                 tv->tp_name, tw->tp_name, KV_TYPE(z)->tp_name);
    return nullptr;
}

extern "C" KvObject *_KvNumber_InPlaceSlotDispatch(KvObject *v, KvObject *w, size_t islot, size_t slot) noexcept {
    if (!v || !w) return kv::nullArgument();
    if (KvBinaryFn f = kv::numberSlot<KvBinaryFn>(KV_TYPE(v), islot)) {
        KvObject *x = f(v, w);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    return _KvNumber_BinarySlotDispatch(v, w, slot);
}

extern "C" KvObject *_KvNumber_InPlaceOpChecked(KvObject *v, KvObject *w, size_t islot, size_t slot,
                                                const char *name) noexcept {
    KvObject *result = _KvNumber_InPlaceSlotDispatch(v, w, islot, slot);
    if (result == Kv_NotImplemented) {
        Kv_DECREF(result);
        return kv::unsupported(name, v, w);
    }
    return result;
}

extern "C" KvObject *_KvNumber_RepeatSequence(KvSsizeArgFn repeat, KvObject *seq, KvObject *n) noexcept {
    if (kv::numberSlot<KvUnaryFn>(KV_TYPE(n), KV_NB_SLOT(nb_index)) == nullptr) {
        KvErr_Format(KvExc_TypeError, "can't multiply sequence by non-int of type '%.200s'", KV_TYPE(n)->tp_name);
        return nullptr;
    }
    Kv_ssize_t count = KvNumber_AsSsize_t(n, KvExc_OverflowError);
    if (count == -1 && KvErr_Occurred()) return nullptr;
    return repeat(seq, count);
}

// ---- binary operations ------------------------------------------------------------------

#define KV_BINARY_OP(func, slot, name)                                      \
    extern "C" KvObject *func(KvObject *v, KvObject *w) noexcept {          \
        return _KvNumber_BinaryOpChecked(v, w, KV_NB_SLOT(slot), name);     \
    }
KV_BINARY_OP(KvNumber_Or, nb_or, "|")
KV_BINARY_OP(KvNumber_Xor, nb_xor, "^")
KV_BINARY_OP(KvNumber_And, nb_and, "&")
KV_BINARY_OP(KvNumber_Lshift, nb_lshift, "<<")
KV_BINARY_OP(KvNumber_Rshift, nb_rshift, ">>")
KV_BINARY_OP(KvNumber_Subtract, nb_subtract, "-")
KV_BINARY_OP(KvNumber_Divmod, nb_divmod, "divmod()")
KV_BINARY_OP(KvNumber_MatrixMultiply, nb_matrix_multiply, "@")
KV_BINARY_OP(KvNumber_FloorDivide, nb_floor_divide, "//")
KV_BINARY_OP(KvNumber_TrueDivide, nb_true_divide, "/")
KV_BINARY_OP(KvNumber_Remainder, nb_remainder, "%")
#undef KV_BINARY_OP

extern "C" KvObject *KvNumber_Add(KvObject *v, KvObject *w) noexcept {
    KvObject *result = _KvNumber_BinarySlotDispatch(v, w, KV_NB_SLOT(nb_add));
    if (result != Kv_NotImplemented) return result;
    Kv_DECREF(result);
    KvSequenceSuite *m = KV_TYPE(v)->tp_as_seq;
    if (m && m->sq_concat) return m->sq_concat(v, w);
    return kv::unsupported("+", v, w);
}

extern "C" KvObject *KvNumber_Multiply(KvObject *v, KvObject *w) noexcept {
    KvObject *result = _KvNumber_BinarySlotDispatch(v, w, KV_NB_SLOT(nb_multiply));
    if (result != Kv_NotImplemented) return result;
    Kv_DECREF(result);
    KvSequenceSuite *mv = KV_TYPE(v)->tp_as_seq;
    KvSequenceSuite *mw = KV_TYPE(w)->tp_as_seq;
    if (mv && mv->sq_repeat) return _KvNumber_RepeatSequence(mv->sq_repeat, v, w);
    if (mw && mw->sq_repeat) return _KvNumber_RepeatSequence(mw->sq_repeat, w, v);
    return kv::unsupported("*", v, w);
}

extern "C" KvObject *KvNumber_Power(KvObject *v, KvObject *w, KvObject *z) noexcept {
    return _KvNumber_TernaryOpChecked(v, w, z, "** or pow()");
}

extern "C" KvObject *_KvNumber_PowerNoMod(KvObject *v, KvObject *w) noexcept { return KvNumber_Power(v, w, Kv_None); }

// ---- in-place operations --------------------------------------------------------------------

#define KV_INPLACE_OP(func, islot, slot, name)                                                  \
    extern "C" KvObject *func(KvObject *v, KvObject *w) noexcept {                              \
        return _KvNumber_InPlaceOpChecked(v, w, KV_NB_SLOT(islot), KV_NB_SLOT(slot), name);     \
    }
KV_INPLACE_OP(KvNumber_InPlaceOr, nb_inplace_or, nb_or, "|=")
KV_INPLACE_OP(KvNumber_InPlaceXor, nb_inplace_xor, nb_xor, "^=")
KV_INPLACE_OP(KvNumber_InPlaceAnd, nb_inplace_and, nb_and, "&=")
KV_INPLACE_OP(KvNumber_InPlaceLshift, nb_inplace_lshift, nb_lshift, "<<=")
KV_INPLACE_OP(KvNumber_InPlaceRshift, nb_inplace_rshift, nb_rshift, ">>=")
KV_INPLACE_OP(KvNumber_InPlaceSubtract, nb_inplace_subtract, nb_subtract, "-=")
KV_INPLACE_OP(KvNumber_InPlaceMatrixMultiply, nb_inplace_matrix_multiply, nb_matrix_multiply, "@=")
KV_INPLACE_OP(KvNumber_InPlaceFloorDivide, nb_inplace_floor_divide, nb_floor_divide, "//=")
KV_INPLACE_OP(KvNumber_InPlaceTrueDivide, nb_inplace_true_divide, nb_true_divide, "/=")
KV_INPLACE_OP(KvNumber_InPlaceRemainder, nb_inplace_remainder, nb_remainder, "%=")
#undef KV_INPLACE_OP

extern "C" KvObject *KvNumber_InPlaceAdd(KvObject *v, KvObject *w) noexcept {
    KvObject *result = _KvNumber_InPlaceSlotDispatch(v, w, KV_NB_SLOT(nb_inplace_add), KV_NB_SLOT(nb_add));
    if (result != Kv_NotImplemented) return result;
    Kv_DECREF(result);
    if (KvSequenceSuite *m = KV_TYPE(v)->tp_as_seq) {
        KvBinaryFn f = m->sq_inplace_concat ? m->sq_inplace_concat : m->sq_concat;
        if (f) return f(v, w);
    }
    return kv::unsupported("+=", v, w);
}

extern "C" KvObject *KvNumber_InPlaceMultiply(KvObject *v, KvObject *w) noexcept {
    KvObject *result =
        _KvNumber_InPlaceSlotDispatch(v, w, KV_NB_SLOT(nb_inplace_multiply), KV_NB_SLOT(nb_multiply));
    if (result != Kv_NotImplemented) return result;
    Kv_DECREF(result);
    KvSequenceSuite *mv = KV_TYPE(v)->tp_as_seq;
    KvSequenceSuite *mw = KV_TYPE(w)->tp_as_seq;
    if (mv) {
        KvSsizeArgFn f = mv->sq_inplace_repeat ? mv->sq_inplace_repeat : mv->sq_repeat;
        if (f) return _KvNumber_RepeatSequence(f, v, w);
    } else if (mw && mw->sq_repeat) {
        // Never the right operand's in-place repeat: it must not change.
        return _KvNumber_RepeatSequence(mw->sq_repeat, w, v);
    }
    return kv::unsupported("*=", v, w);
}

extern "C" KvObject *KvNumber_InPlacePower(KvObject *v, KvObject *w, KvObject *z) noexcept {
    if (!v || !w || !z) return kv::nullArgument();
    if (KvTernaryFn f = kv::numberSlot<KvTernaryFn>(KV_TYPE(v), KV_NB_SLOT(nb_inplace_power))) {
        KvObject *x = f(v, w, z);
        if (x != Kv_NotImplemented) return x;
        Kv_DECREF(x);
    }
    return _KvNumber_TernaryOpChecked(v, w, z, "**=");
}

extern "C" KvObject *_KvNumber_InPlacePowerNoMod(KvObject *v, KvObject *w) noexcept {
    return KvNumber_InPlacePower(v, w, Kv_None);
}

// ---- unary operations -----------------------------------------------------------------------

#define KV_UNARY_OP(func, slot, message)                                                   \
    extern "C" KvObject *func(KvObject *o) noexcept {                                      \
        if (!o) return kv::nullArgument();                                                 \
        if (KvUnaryFn f = kv::numberSlot<KvUnaryFn>(KV_TYPE(o), KV_NB_SLOT(slot))) return f(o); \
        KvErr_Format(KvExc_TypeError, message, KV_TYPE(o)->tp_name);                       \
        return nullptr;                                                                    \
    }
KV_UNARY_OP(KvNumber_Negative, nb_negative, "bad operand type for unary -: '%.200s'")
KV_UNARY_OP(KvNumber_Positive, nb_positive, "bad operand type for unary +: '%.200s'")
KV_UNARY_OP(KvNumber_Invert, nb_invert, "bad operand type for unary ~: '%.200s'")
KV_UNARY_OP(KvNumber_Absolute, nb_absolute, "bad operand type for abs(): '%.200s'")
#undef KV_UNARY_OP

// ---- checks and conversions -------------------------------------------------------------------

extern "C" int KvNumber_Check(KvObject *o) noexcept {
    if (!o) return 0;
    KvNumberSuite *nb = KV_TYPE(o)->tp_as_num;
    if (!nb) return 0;
    if (nb->nb_index || nb->nb_int || nb->nb_float) return 1;
    return KV_TYPE(o) == &KvComplex_Type || KvType_IsSubtype(KV_TYPE(o), &KvComplex_Type);
}

extern "C" int KvIndex_Check(KvObject *o) noexcept {
    KvNumberSuite *nb = KV_TYPE(o)->tp_as_num;
    return nb != nullptr && nb->nb_index != nullptr;
}

extern "C" KvObject *_KvNumber_Index(KvObject *item) noexcept {
    if (!item) return kv::nullArgument();
    if (kv::isIntOrSubclass(item)) return Kv_NEWREF(item);
    if (!KvIndex_Check(item)) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object cannot be interpreted as an integer", KV_TYPE(item)->tp_name);
        return nullptr;
    }
    KvObject *result = KV_TYPE(item)->tp_as_num->nb_index(item);
    if (!result || KV_IS_TYPE(result, &KvLong_Type)) return result;
    if (!kv::isIntOrSubclass(result)) {
        KvErr_Format(KvExc_TypeError, "%T.__index__() must return an int, not %T", item, result);
        Kv_DECREF(result);
        return nullptr;
    }
    if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                         "%T.__index__() must return an int, not %T.  The ability to return an instance of a "
                         "strict subclass of int is deprecated, and may be removed in a future version of Kavrel.",
                         item, result) < 0) {
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}

extern "C" KvObject *KvNumber_Index(KvObject *item) noexcept {
    KvObject *result = _KvNumber_Index(item);
    if (result && !KV_IS_TYPE(result, &KvLong_Type)) {
        Kv_SETREF(result, _KvLong_Copy(reinterpret_cast<KvLongObject *>(result)));
    }
    return result;
}

extern "C" Kv_ssize_t KvNumber_AsSsize_t(KvObject *item, KvObject *err) noexcept {
    kv::Ref value{_KvNumber_Index(item)};
    if (!value) return -1;
    Kv_ssize_t n = KvLong_AsSsize_t(value.get());
    if (n != -1 || !KvErr_Occurred()) return n;
    if (!KvErr_ExceptionMatches(KvExc_OverflowError)) return -1;
    KvErr_Clear();
    if (err) {
        KvErr_Format(err, "cannot fit '%.200s' into an index-sized integer", KV_TYPE(item)->tp_name);
        return -1;
    }
    // The sign code sits in the low bits of the int's tag word (2 = negative).
    uint64_t tag = reinterpret_cast<KvLongObject *>(value.get())->long_value.lv_tag;
    return (tag & _KvLong_SIGN_MASK) == 2 ? KV_SSIZE_T_MIN : KV_SSIZE_T_MAX;
}

namespace kv {
namespace {
/// The int parsed from the text of a bytes-like exporter (through its own slot); null
/// with *refused set when the exporter declined the view.
KvObject *longFromBuffer(KvObject *o, bool *refused) noexcept {
    KvBufferView view;
    if (KV_TYPE(o)->tp_as_buf->bf_getbuffer(o, &view, KvBUF_SIMPLE) < 0) {
        *refused = true;
        return nullptr;
    }
    KvObject *result = nullptr;
    // A copy makes the text NUL-terminated for the parser.
    Ref copy{_KvBytes_CopyFromData(view.data, view.byte_len)};
    if (copy) result = _KvLong_FromByteText(KvBytes_AS_STRING(copy.get()), view.byte_len, 10);
    KvBuffer_Release(&view);
    return result;
}
}  // namespace
}  // namespace kv

extern "C" KvObject *KvNumber_Long(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    if (KV_IS_TYPE(o, &KvLong_Type)) return Kv_NEWREF(o);
    KvNumberSuite *m = KV_TYPE(o)->tp_as_num;
    if (m && m->nb_int) {
        KvObject *result = m->nb_int(o);
        if (!result || KV_IS_TYPE(result, &KvLong_Type)) return result;
        if (!kv::isIntOrSubclass(result)) {
            KvErr_Format(KvExc_TypeError, "%T.__int__() must return an int, not %T", o, result);
            Kv_DECREF(result);
            return nullptr;
        }
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "%T.__int__() must return an int, not %T.  The ability to return an instance of a "
                             "strict subclass of int is deprecated, and may be removed in a future version of Kavrel.",
                             o, result) < 0) {
            Kv_DECREF(result);
            return nullptr;
        }
        Kv_SETREF(result, _KvLong_Copy(reinterpret_cast<KvLongObject *>(result)));
        return result;
    }
    if (m && m->nb_index) return KvNumber_Index(o);
    if (KvUnicode_Check(o)) return KvLong_FromUnicodeObject(o, 10);
    if (KvType_FastSubclass(KV_TYPE(o), Kv_TPFLAGS_BYTES_SUBCLASS))
        return _KvLong_FromByteText(KvBytes_AS_STRING(o), KV_SIZE(o), 10);
    if (KV_TYPE(o)->tp_as_buf && KV_TYPE(o)->tp_as_buf->bf_getbuffer) {
        // bytearray and the other exporters: their current contents.
        bool refused = false;
        KvObject *result = kv::longFromBuffer(o, &refused);
        if (!refused) return result;
        KvErr_Clear();
    }
    KvErr_Format(KvExc_TypeError, "int() argument must be a string, a bytes-like object or a real number, not '%.200s'",
                 KV_TYPE(o)->tp_name);
    return nullptr;
}

extern "C" KvObject *KvNumber_Float(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    if (KV_IS_TYPE(o, &KvFloat_Type)) return Kv_NEWREF(o);
    KvNumberSuite *m = KV_TYPE(o)->tp_as_num;
    if (m && m->nb_float) {
        KvObject *res = m->nb_float(o);
        if (!res || KV_IS_TYPE(res, &KvFloat_Type)) return res;
        if (!kv::isFloatOrSubclass(res)) {
            KvErr_Format(KvExc_TypeError, "%T.__float__() must return a float, not %T", o, res);
            Kv_DECREF(res);
            return nullptr;
        }
        if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                             "%T.__float__() must return a float, not %T.  The ability to return an instance of a "
                             "strict subclass of float is deprecated, and may be removed in a future version of "
                             "Kavrel.",
                             o, res) < 0) {
            Kv_DECREF(res);
            return nullptr;
        }
        double val = KvFloat_AsDouble(res);
        Kv_DECREF(res);
        if (val == -1.0 && KvErr_Occurred()) return nullptr;
        return KvFloat_FromDouble(val);
    }
    if (m && m->nb_index) {
        kv::Ref i{_KvNumber_Index(o)};
        if (!i) return nullptr;
        double val = KvLong_AsDouble(i.get());
        if (val == -1.0 && KvErr_Occurred()) return nullptr;
        return KvFloat_FromDouble(val);
    }
    if (kv::isFloatOrSubclass(o)) {
        double val = KvFloat_AsDouble(o);
        if (val == -1.0 && KvErr_Occurred()) return nullptr;
        return KvFloat_FromDouble(val);
    }
    return KvFloat_FromString(o);
}

extern "C" KvObject *KvNumber_ToBase(KvObject *n, int base) noexcept {
    if (!(base == 2 || base == 8 || base == 10 || base == 16)) {
        KvErr_SetString(KvExc_SystemError, "KvNumber_ToBase: base must be 2, 8, 10 or 16");
        return nullptr;
    }
    kv::Ref index{_KvNumber_Index(n)};
    if (!index) return nullptr;
    return _KvLong_Format(index.get(), base);
}
