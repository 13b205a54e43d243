// Objects/slot_dispatch.cpp: the native functions a class's slots receive when the class
// defines special methods in Kavrel. Each finds the method on the object's type (never in
// the instance dict), calls it, and converts the result to what the slot must return.
// Every dispatcher here may run Kavrel code.

#include "internal/typeslots.h"

#include <cstddef>

#include "Kavrel.h"
#include "internal/typeobject.h"
#include "internal/state.h"
#include "internal/ref.h"

namespace kv {
namespace {

/// An interned special-method name made on first use and kept for the process: the slot
/// table compares these names by identity.
struct SpecialName {
    const char *text;
    // Null until the first get(). The reference is then kept here, so callers must not release
    // what get() returns.
    KvObject *obj;

    /// Borrowed, or null with the error set.
    KvObject *get() { return _KvSlot_InternedName(&obj, text); }
};

// Dispatchers that need the same name share one entry: nGetItem serves both subscript slots and
// the fallback in _KvSlot_Iter, nLen serves both length and truth testing.
SpecialName nStr{"__str__", nullptr}, nGetAttribute{"__getattribute__", nullptr},
    nGetAttr{"__getattr__", nullptr}, nNext{"__next__", nullptr}, nNeg{"__neg__", nullptr},
    nPos{"__pos__", nullptr}, nAbs{"__abs__", nullptr}, nInvert{"__invert__", nullptr},
    nInt{"__int__", nullptr}, nFloat{"__float__", nullptr}, nIndex{"__index__", nullptr},
    nGetItem{"__getitem__", nullptr}, nSetItem{"__setitem__", nullptr},
    nDelItem{"__delitem__", nullptr}, nSetAttr{"__setattr__", nullptr},
    nDelAttr{"__delattr__", nullptr}, nSet{"__set__", nullptr}, nDelete{"__delete__", nullptr},
    nGet{"__get__", nullptr}, nCall{"__call__", nullptr}, nInit{"__init__", nullptr},
    nLen{"__len__", nullptr}, nBool{"__bool__", nullptr}, nHash{"__hash__", nullptr},
    nRepr{"__repr__", nullptr}, nContains{"__contains__", nullptr}, nIter{"__iter__", nullptr},
    nAwait{"__await__", nullptr}, nAIter{"__aiter__", nullptr}, nANext{"__anext__", nullptr},
    nNew{"__new__", nullptr}, nDel{"__del__", nullptr};

// Indexed by the comparison code in _KvSlot_RichCompare, so the entries must stay in the order of
// the codes 0 to 5.
SpecialName nCompare[6] = {{"__lt__", nullptr}, {"__le__", nullptr}, {"__eq__", nullptr},
                           {"__ne__", nullptr}, {"__gt__", nullptr}, {"__ge__", nullptr}};

// args[0] is the object whose method is called, and n counts it too.
KvObject *callVector(SpecialName &name, KvObject *const *args, size_t n) {
    KvObject *nm = name.get();
    if (!nm) return nullptr;
    return _KvObject_CallSpecialVector(nm, args, n);
}

KvObject *forward1(SpecialName &name, KvObject *self) {
    KvObject *args[1] = {self};
    return callVector(name, args, 1);
}

KvObject *forward2(SpecialName &name, KvObject *self, KvObject *arg) {
    KvObject *args[2] = {self, arg};
    return callVector(name, args, 2);
}

/// For the assignment-like slots: 0, or -1 when the call failed; the result is dropped.
int forwardStatus(KvObject *result) {
    if (!result) return -1;
    Kv_DECREF(result);
    return 0;
}

// A null value means deletion, so one slot covers two methods: obj[k] = v reaches the set name
// with three arguments, del obj[k] the delete name with two.
int forwardSetOrDelete(SpecialName &setName, SpecialName &delName, KvObject *self, KvObject *key,
                       KvObject *value) {
    if (value) {
        KvObject *args[3] = {self, key, value};
        return forwardStatus(callVector(setName, args, 3));
    }
    KvObject *args[2] = {self, key};
    return forwardStatus(callVector(delName, args, 2));
}

/// The special method called through the "maybe" form: present/absent/None per the flag.
KvObject *callNoArgs(SpecialName &name, KvObject *self, int *noneFlag) {
    // A null result can be read in two ways. With an error pending, the name or the call failed;
    // without one, no method gave a result and the caller applies its own default. Callers must
    // therefore test KvErr_Occurred before they fall back.
    KvObject *nm = name.get();
    if (!nm) return nullptr;
    return _KvObject_CallSpecialNoArgsCore(self, nm, noneFlag);
}

// ---- two-operand operators ----

struct BinaryOp {
    size_t offset;           // of the slot in KvNumberSuite
    void *dispatcher;        // the dispatcher that serves it
    // Tried on the left operand, such as __add__.
    SpecialName forward;
    // Tried on the right operand with the two swapped, such as __radd__.
    SpecialName reflected;
};

// Reads a slot by its byte offset, so that one binaryDispatch can serve every operator. A type
// without a number suite gives null, which matches no dispatcher.
void *numberSlot(KvTypeObject *t, size_t offset) {
    if (!t->tp_as_num) return nullptr;
    return *reinterpret_cast<void **>(reinterpret_cast<char *>(t->tp_as_num) + offset);
}

template <class F>
void *fnAddr(F f) {
    // The power slot takes three arguments and the others two; as plain addresses they fit the
    // same field and can be compared with a slot's content.
    return reinterpret_cast<void *>(f);
}

/// self OP other [mod]: the forward method of self, the reflected one of other, with a
/// subclass on the right getting the first chance when it overrides the reflected method.
KvObject *binaryDispatch(BinaryOp &op, KvObject *self, KvObject *other, KvObject *mod) {
    KvObject *fwd = op.forward.get();
    KvObject *rev = op.reflected.get();
    if (!fwd || !rev) return nullptr;
    const size_t n = mod ? 3 : 2;
    KvTypeObject *ts = KV_TYPE(self);
    KvTypeObject *to = KV_TYPE(other);
    // The right operand takes part only if its type differs and its slot holds this same
    // dispatcher, that is, if its class gets the operator from special methods. Any other function
    // in that slot is not called from here.
    bool doOther = to != ts && numberSlot(to, op.offset) == op.dispatcher;
    if (numberSlot(ts, op.offset) == op.dispatcher) {
        // With class B(A) overriding __radd__, a + b asks B.__radd__(b, a) before A.__add__(a, b).
        // If B merely inherits __radd__, the usual order applies.
        if (doOther && KvType_IsSubtype(to, ts)) {
            int r = _KvSlot_ReflectedIsOverridden(self, other, rev);
            if (r < 0) return nullptr;
            if (r > 0) {
                KvObject *args[3] = {other, self, mod};
                KvObject *res = _KvObject_CallSpecialVectorOrNotImplemented(rev, args, n);
                // A null result leaves here as well, so an exception in the method ends the
                // operation instead of leading to the next candidate.
                if (res != Kv_NotImplemented) return res;
                Kv_DECREF(res);
                // The reflected method has declined once and must not be asked again at the end.
                doOther = false;
            }
        }
        KvObject *args[3] = {self, other, mod};
        KvObject *res = _KvObject_CallSpecialVectorOrNotImplemented(fwd, args, n);
        // For operands of the same type the reflected method is not tried, so NotImplemented is
        // final here.
        if (res != Kv_NotImplemented || to == ts) return res;
        Kv_DECREF(res);
    }
    if (doOther) {
        // With no mod, n is 2 and the null in the third place is not passed on.
        KvObject *args[3] = {other, self, mod};
        return _KvObject_CallSpecialVectorOrNotImplemented(rev, args, n);
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

// Both names start without an object; the first dispatch through the entry interns them.
template <class D>
BinaryOp binaryOp(size_t offset, D dispatcher, const char *fwd, const char *rev) {
    return BinaryOp{offset, fnAddr(dispatcher), {fwd, nullptr}, {rev, nullptr}};
}

// In each entry the offset, the dispatcher and the names must belong together. With the wrong
// dispatcher the comparison in binaryDispatch matches neither operand, and the operator answers
// NotImplemented without calling a method.
BinaryOp opAdd = binaryOp(offsetof(KvNumberSuite, nb_add), &_KvSlot_Add, "__add__", "__radd__");
BinaryOp opSub = binaryOp(offsetof(KvNumberSuite, nb_subtract), &_KvSlot_Subtract, "__sub__", "__rsub__");
BinaryOp opMul = binaryOp(offsetof(KvNumberSuite, nb_multiply), &_KvSlot_Multiply, "__mul__", "__rmul__");
BinaryOp opMatMul = binaryOp(offsetof(KvNumberSuite, nb_matrix_multiply), &_KvSlot_MatrixMultiply, "__matmul__", "__rmatmul__");
BinaryOp opMod = binaryOp(offsetof(KvNumberSuite, nb_remainder), &_KvSlot_Remainder, "__mod__", "__rmod__");
BinaryOp opDivmod = binaryOp(offsetof(KvNumberSuite, nb_divmod), &_KvSlot_Divmod, "__divmod__", "__rdivmod__");
// The entry names _KvSlot_Power because that is the function found in the slot.
// _KvSlot_PowerTwoArgs shares the entry, so the comparison also holds for calls without a modulus.
BinaryOp opPow = binaryOp(offsetof(KvNumberSuite, nb_power), &_KvSlot_Power, "__pow__", "__rpow__");
BinaryOp opLshift = binaryOp(offsetof(KvNumberSuite, nb_lshift), &_KvSlot_Lshift, "__lshift__", "__rlshift__");
BinaryOp opRshift = binaryOp(offsetof(KvNumberSuite, nb_rshift), &_KvSlot_Rshift, "__rshift__", "__rrshift__");
BinaryOp opAnd = binaryOp(offsetof(KvNumberSuite, nb_and), &_KvSlot_And, "__and__", "__rand__");
BinaryOp opXor = binaryOp(offsetof(KvNumberSuite, nb_xor), &_KvSlot_Xor, "__xor__", "__rxor__");
BinaryOp opOr = binaryOp(offsetof(KvNumberSuite, nb_or), &_KvSlot_Or, "__or__", "__ror__");
BinaryOp opFloorDiv = binaryOp(offsetof(KvNumberSuite, nb_floor_divide), &_KvSlot_FloorDivide, "__floordiv__", "__rfloordiv__");
BinaryOp opTrueDiv = binaryOp(offsetof(KvNumberSuite, nb_true_divide), &_KvSlot_TrueDivide, "__truediv__", "__rtruediv__");

// In-place operators have no reflected partner, so a single name each is enough and they go
// through forward2 instead of binaryDispatch.
SpecialName nIAdd{"__iadd__", nullptr}, nISub{"__isub__", nullptr}, nIMul{"__imul__", nullptr},
    nIMatMul{"__imatmul__", nullptr}, nIMod{"__imod__", nullptr}, nIPow{"__ipow__", nullptr},
    nILshift{"__ilshift__", nullptr}, nIRshift{"__irshift__", nullptr}, nIAnd{"__iand__", nullptr},
    nIXor{"__ixor__", nullptr}, nIOr{"__ior__", nullptr}, nIFloorDiv{"__ifloordiv__", nullptr},
    nITrueDiv{"__itruediv__", nullptr};

}  // namespace
}  // namespace kv

using kv::binaryDispatch;
using kv::forward1;
using kv::forward2;

extern "C" {

// ---- forwarding ----

KvObject *_KvSlot_Str(KvObject *self) noexcept { return forward1(kv::nStr, self); }
// _KvSlot_GetAttrHook installs this simpler function on a type for which it finds no __getattr__.
KvObject *_KvSlot_GetAttribute(KvObject *self, KvObject *name) noexcept {
    return forward2(kv::nGetAttribute, self, name);
}
// The end of the iteration arrives as null with the StopIteration raised by __next__ still
// pending.
KvObject *_KvSlot_IterNext(KvObject *self) noexcept { return forward1(kv::nNext, self); }
KvObject *_KvSlot_Negative(KvObject *self) noexcept { return forward1(kv::nNeg, self); }
KvObject *_KvSlot_Positive(KvObject *self) noexcept { return forward1(kv::nPos, self); }
KvObject *_KvSlot_Absolute(KvObject *self) noexcept { return forward1(kv::nAbs, self); }
KvObject *_KvSlot_Invert(KvObject *self) noexcept { return forward1(kv::nInvert, self); }
KvObject *_KvSlot_Int(KvObject *self) noexcept { return forward1(kv::nInt, self); }
KvObject *_KvSlot_Float(KvObject *self) noexcept { return forward1(kv::nFloat, self); }
KvObject *_KvSlot_Index(KvObject *self) noexcept { return forward1(kv::nIndex, self); }

KvObject *_KvSlot_InplaceAdd(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIAdd, s, o); }
KvObject *_KvSlot_InplaceSubtract(KvObject *s, KvObject *o) noexcept { return forward2(kv::nISub, s, o); }
KvObject *_KvSlot_InplaceMultiply(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIMul, s, o); }
KvObject *_KvSlot_InplaceMatrixMultiply(KvObject *s, KvObject *o) noexcept {
    return forward2(kv::nIMatMul, s, o);
}
KvObject *_KvSlot_InplaceRemainder(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIMod, s, o); }
// The slot has three parameters, but the modulus is dropped: __ipow__ is called with the two
// operands only.
KvObject *_KvSlot_InplacePower(KvObject *s, KvObject *o, KvObject *) noexcept {
    return forward2(kv::nIPow, s, o);
}
KvObject *_KvSlot_InplaceLshift(KvObject *s, KvObject *o) noexcept { return forward2(kv::nILshift, s, o); }
KvObject *_KvSlot_InplaceRshift(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIRshift, s, o); }
KvObject *_KvSlot_InplaceAnd(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIAnd, s, o); }
KvObject *_KvSlot_InplaceXor(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIXor, s, o); }
KvObject *_KvSlot_InplaceOr(KvObject *s, KvObject *o) noexcept { return forward2(kv::nIOr, s, o); }
KvObject *_KvSlot_InplaceFloorDivide(KvObject *s, KvObject *o) noexcept {
    return forward2(kv::nIFloorDiv, s, o);
}
KvObject *_KvSlot_InplaceTrueDivide(KvObject *s, KvObject *o) noexcept {
    return forward2(kv::nITrueDiv, s, o);
}

KvObject *_KvSlot_Subscript(KvObject *self, KvObject *key) noexcept {
    return forward2(kv::nGetItem, self, key);
}

// The sequence slot supplies a C integer, which is boxed so that the same __getitem__ serves both
// the sequence and the mapping slot. The Ref releases the box after the call.
KvObject *_KvSlot_SeqItem(KvObject *self, Kv_ssize_t i) noexcept {
    kv::Ref index{KvLong_FromSsize_t(i)};
    if (!index) return nullptr;
    return forward2(kv::nGetItem, self, index.get());
}

int _KvSlot_AssSubscript(KvObject *self, KvObject *key, KvObject *value) noexcept {
    return kv::forwardSetOrDelete(kv::nSetItem, kv::nDelItem, self, key, value);
}

// Like _KvSlot_AssSubscript with a boxed index: a null value reaches __delitem__.
int _KvSlot_SeqAssItem(KvObject *self, Kv_ssize_t i, KvObject *value) noexcept {
    kv::Ref index{KvLong_FromSsize_t(i)};
    if (!index) return -1;
    return kv::forwardSetOrDelete(kv::nSetItem, kv::nDelItem, self, index.get(), value);
}

int _KvSlot_SetAttr(KvObject *self, KvObject *name, KvObject *value) noexcept {
    return kv::forwardSetOrDelete(kv::nSetAttr, kv::nDelAttr, self, name, value);
}

// The descriptor form of the same split: assignment through obj calls __set__(self, obj, value),
// deletion calls __delete__(self, obj).
int _KvSlot_DescrSet(KvObject *self, KvObject *obj, KvObject *value) noexcept {
    return kv::forwardSetOrDelete(kv::nSet, kv::nDelete, self, obj, value);
}

// The argument tuple and the keyword dict are passed on as they came, since __call__ may have any
// signature.
KvObject *_KvSlot_Call(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvObject *name = kv::nCall.get();
    if (!name) return nullptr;
    return _KvObject_CallSpecialWithArgs(self, name, args, kwds);
}

int _KvSlot_Init(KvObject *self, KvObject *args, KvObject *kwds) noexcept {
    KvObject *name = kv::nInit.get();
    if (!name) return -1;
    KvObject *r = _KvObject_CallSpecialWithArgs(self, name, args, kwds);
    if (!r) return -1;
    // A result other than None is an error, so an __init__ that ends with "return 5" fails with a
    // TypeError although its body ran to the end.
    if (r != Kv_None) {
        KvErr_Format(KvExc_TypeError, "__init__() should return None, not '%.200s'", KV_TYPE(r)->tp_name);
        Kv_DECREF(r);
        return -1;
    }
    Kv_DECREF(r);
    return 0;
}

// ---- two-operand operators ----

int _KvSlot_ReflectedIsOverridden(KvObject *left, KvObject *right, KvObject *rname) noexcept {
    // Returns 1 if the right type has its own version of the method, 0 if not, -1 on error. It
    // looks at the types, not the instances. Missing on the right gives 0, present only on the
    // right gives 1; if both have it, an inherited method compares equal to the left one and gives
    // 0.
    KvObject *onRight = nullptr;
    int r = KvObject_GetOptionalAttr(reinterpret_cast<KvObject *>(KV_TYPE(right)), rname, &onRight);
    if (r <= 0) return r;
    kv::Ref rightAttr{onRight};
    KvObject *onLeft = nullptr;
    r = KvObject_GetOptionalAttr(reinterpret_cast<KvObject *>(KV_TYPE(left)), rname, &onLeft);
    if (r < 0) return -1;
    if (r == 0) return 1;
    kv::Ref leftAttr{onLeft};
    return KvObject_RichCompareBool(leftAttr.get(), rightAttr.get(), KvCmp_NOT_EQUAL);
}

KvObject *_KvSlot_Add(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opAdd, s, o, nullptr); }
KvObject *_KvSlot_Subtract(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opSub, s, o, nullptr); }
KvObject *_KvSlot_Multiply(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opMul, s, o, nullptr); }
KvObject *_KvSlot_MatrixMultiply(KvObject *s, KvObject *o) noexcept {
    return binaryDispatch(kv::opMatMul, s, o, nullptr);
}
KvObject *_KvSlot_Remainder(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opMod, s, o, nullptr); }
KvObject *_KvSlot_Divmod(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opDivmod, s, o, nullptr); }
KvObject *_KvSlot_Lshift(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opLshift, s, o, nullptr); }
KvObject *_KvSlot_Rshift(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opRshift, s, o, nullptr); }
KvObject *_KvSlot_And(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opAnd, s, o, nullptr); }
KvObject *_KvSlot_Xor(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opXor, s, o, nullptr); }
KvObject *_KvSlot_Or(KvObject *s, KvObject *o) noexcept { return binaryDispatch(kv::opOr, s, o, nullptr); }
KvObject *_KvSlot_FloorDivide(KvObject *s, KvObject *o) noexcept {
    return binaryDispatch(kv::opFloorDiv, s, o, nullptr);
}
KvObject *_KvSlot_TrueDivide(KvObject *s, KvObject *o) noexcept {
    return binaryDispatch(kv::opTrueDiv, s, o, nullptr);
}

KvObject *_KvSlot_PowerTwoArgs(KvObject *self, KvObject *other) noexcept {
    return binaryDispatch(kv::opPow, self, other, nullptr);
}

// None counts as no modulus, so pow(a, b, None) calls __pow__ with two arguments, and a method
// that accepts only one operand besides self still works.
KvObject *_KvSlot_Power(KvObject *self, KvObject *other, KvObject *mod) noexcept {
    if (!mod || mod == Kv_None) return _KvSlot_PowerTwoArgs(self, other);
    return binaryDispatch(kv::opPow, self, other, mod);
}

// ---- converting or falling back ----

Kv_ssize_t _KvSlot_Length(KvObject *self) noexcept {
    kv::Ref r{forward1(kv::nLen, self)};
    if (!r) return -1;
    // The result is converted through __index__, so __len__ may return any object that stands for
    // an int.
    kv::Ref value{_KvNumber_Index(r.get())};
    r.reset();
    if (!value) return -1;
    int overflow = 0;
    // Only the sign matters here. A result of -3, or one too negative for a C long, gives the
    // ValueError; a huge positive one such as 2**70 passes this test and gets its OverflowError
    // from the conversion at the end.
    Kv_long small = KvLong_AsLongAndOverflow(value.get(), &overflow);
    if (small == -1 && !overflow && KvErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && small < 0)) {
        KvErr_SetString(KvExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return KvNumber_AsSsize_t(value.get(), KvExc_OverflowError);
}

// Asks __bool__ first, then __len__, and takes an object that has neither as true. Setting
// __bool__ to None does not lead on to __len__ but raises a TypeError.
int _KvSlot_Bool(KvObject *self) noexcept {
    int isNone = 0;
    KvObject *r = kv::callNoArgs(kv::nBool, self, &isNone);
    if (isNone) {
        KvErr_Format(KvExc_TypeError, "'%.200s' cannot be interpreted as a boolean", KV_TYPE(self)->tp_name);
        return -1;
    }
    if (r) {
        int result;
        // Only the two bool objects are accepted; a __bool__ that returns 1 is a TypeError.
        if (r == Kv_True) {
            result = 1;
        } else if (r == Kv_False) {
            result = 0;
        } else {
            KvErr_Format(KvExc_TypeError, "%T.__bool__() must return a bool, not %T", self, r);
            result = -1;
        }
        Kv_DECREF(r);
        return result;
    }
    // An exception raised by __bool__ must end the test here; going on to __len__ would call more
    // code with an error pending.
    if (KvErr_Occurred()) return -1;
    r = kv::callNoArgs(kv::nLen, self, nullptr);
    if (!r) return KvErr_Occurred() ? -1 : 1;
    int result = KvObject_IsTrue(r);
    Kv_DECREF(r);
    return result;
}

Kv_hash_t _KvSlot_Hash(KvObject *self) noexcept {
    int isNone = 0;
    KvObject *r = kv::callNoArgs(kv::nHash, self, &isNone);
    if (isNone || !r) {
        // An exception from __hash__ itself passes through unchanged. A __hash__ that is missing
        // or set to None gets the "unhashable" error instead.
        if (!isNone && KvErr_Occurred()) return -1;
        KvErr_Format(KvExc_TypeError, "unhashable type: '%.200s'", KV_TYPE(self)->tp_name);
        return -1;
    }
    kv::Ref result{r};
    if (!KvLong_Check(r)) {
        KvErr_SetString(KvExc_TypeError, "__hash__ method should return an integer");
        return -1;
    }
    Kv_hash_t h = KvLong_AsSsize_t(r);
    // -1 is reserved for errors. Here it is either a failed conversion of an int that is too
    // large, or a real -1, which becomes -2 below so that callers do not take it for a failure.
    if (h == -1) {
        if (KvErr_Occurred()) {
            // Too large for a hash value: reduce it the way int hashes itself.
            KvErr_Clear();
            h = KvLong_Type.tp_hash(r);
        }
        if (h == -1) h = -2;
    }
    return h;
}

// Without a __repr__ the text falls back to the type name and the address of the object.
KvObject *_KvSlot_Repr(KvObject *self) noexcept {
    KvObject *r = kv::callNoArgs(kv::nRepr, self, nullptr);
    if (r || KvErr_Occurred()) return r;
    return KvUnicode_FromFormat("<%s object at %p>", KV_TYPE(self)->tp_name, static_cast<void *>(self));
}

int _KvSlot_Contains(KvObject *self, KvObject *value) noexcept {
    KvObject *name = kv::nContains.get();
    if (!name) return -1;
    int isNone = 0;
    KvObject *r = _KvObject_CallSpecialOneArgCore(self, name, value, &isNone);
    // None switches the operator off: "x in obj" raises a TypeError and the scan below is not
    // tried.
    if (isNone) {
        KvErr_Format(KvExc_TypeError, "'%.200s' object is not a container", KV_TYPE(self)->tp_name);
        return -1;
    }
    if (!r) {
        if (KvErr_Occurred()) return -1;
        // No __contains__ exists, so the items are searched one by one.
        return static_cast<int>(_KvSequence_ScanForItem(self, value, KV_ITERSEARCH_CONTAINS));
    }
    int result = KvObject_IsTrue(r);
    Kv_DECREF(r);
    return result;
}

KvObject *_KvSlot_RichCompare(KvObject *self, KvObject *other, int op) noexcept {
    // The code is used as an index into nCompare, so it is checked before the access.
    if (op < 0 || op > 5) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvObject *name = kv::nCompare[op].get();
    if (!name) return nullptr;
    KvObject *r = _KvObject_CallSpecialOneArgCore(self, name, other, nullptr);
    if (r || KvErr_Occurred()) return r;
    // A missing method is no error but NotImplemented, which leaves the other operand its turn.
    Kv_RETURN_NOTIMPLEMENTED;
}

// Without __iter__, an object whose type has a usable __getitem__ still gets a sequence iterator.
// Setting __iter__ to None rules this out, even if __getitem__ exists.
KvObject *_KvSlot_Iter(KvObject *self) noexcept {
    int isNone = 0;
    KvObject *r = kv::callNoArgs(kv::nIter, self, &isNone);
    if (r) return r;
    if (KvErr_Occurred()) return nullptr;
    if (!isNone) {
        KvObject *getitem = kv::nGetItem.get();
        if (!getitem) return nullptr;
        KvObject *found = _KvType_LookupRef(KV_TYPE(self), getitem);
        if (found) {
            bool present = true;
            KvDescrGetFn get = KV_TYPE(found)->tp_descr_get;
            // Binding is only a test of whether the method can be reached, so the bound result is
            // dropped at once. An AttributeError from the descriptor counts as a missing method,
            // any other error goes to the caller. Method descriptors skip the test.
            if (get && !(KV_TYPE(found)->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR)) {
                KvObject *bound = get(found, self, reinterpret_cast<KvObject *>(KV_TYPE(self)));
                if (bound) {
                    Kv_DECREF(bound);
                } else if (KvErr_ExceptionMatches(KvExc_AttributeError)) {
                    KvErr_Clear();
                    present = false;
                } else {
                    Kv_DECREF(found);
                    return nullptr;
                }
            }
            Kv_DECREF(found);
            if (present) return KvSeqIter_New(self);
        }
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object is not iterable", KV_TYPE(self)->tp_name);
    return nullptr;
}

// Unlike comparison or iteration, the async slots have no fallback, so a missing method becomes an
// AttributeError that names it.
KvObject *_KvSlot_AsyncGeneric(KvObject *self, KvObject *name) noexcept {
    KvObject *r = _KvObject_CallSpecialNoArgsCore(self, name, nullptr);
    if (!r && !KvErr_Occurred())
        KvErr_Format(KvExc_AttributeError, "object %.50s does not have %U method", KV_TYPE(self)->tp_name, name);
    return r;
}

KvObject *_KvSlot_Await(KvObject *self) noexcept {
    KvObject *name = kv::nAwait.get();
    return name ? _KvSlot_AsyncGeneric(self, name) : nullptr;
}
KvObject *_KvSlot_AIter(KvObject *self) noexcept {
    KvObject *name = kv::nAIter.get();
    return name ? _KvSlot_AsyncGeneric(self, name) : nullptr;
}
KvObject *_KvSlot_ANext(KvObject *self) noexcept {
    KvObject *name = kv::nANext.get();
    return name ? _KvSlot_AsyncGeneric(self, name) : nullptr;
}

KvObject *_KvSlot_New(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *name = kv::nNew.get();
    if (!name) return nullptr;
    // Full attribute lookup on the type object, so a static method is unwrapped.
    kv::Ref func{KvObject_GetAttr(reinterpret_cast<KvObject *>(type), name)};
    if (!func) return nullptr;
    // A static __new__ does not receive the class by binding, so the type is put in front of the
    // arguments here.
    return _KvObject_CallWithFirst(_KvThreadState_GET(), func.get(), reinterpret_cast<KvObject *>(type),
                                   args, kwds);
}

// Runs __del__ and has no way to report failure: an error from the call is printed as unraisable
// and goes no further. A type without __del__ passes straight through to the restore at the end.
void _KvSlot_Finalize(KvObject *self) noexcept {
    // An object can die while an exception is on its way up. That exception is set aside, so that
    // __del__ starts without one and its own errors cannot be mixed up with it.
    KvObject *held = KvErr_GetRaisedException();
    KvObject *name = kv::nDel.get();
    KvTaggedRef ref = kv::kNullTaggedRef;
    if (name) _KvType_FindCached(KV_TYPE(self), name, &ref);
    KvObject *del = kv::taggedObject(ref);
    if (!kv::taggedIsNull(ref)) {
        KvObject *result = nullptr;
        bool failed = false;
        KvTypeObject *dt = KV_TYPE(del);
        // Three ways to call: a method descriptor gets self as its argument without a bound object
        // being made, another descriptor is bound first, and a plain callable is called with no
        // arguments at all.
        if (dt->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) {
            KvObject *args[1] = {self};
            result = KvObject_Vectorcall(del, args, 1, nullptr);
            failed = !result;
        } else if (dt->tp_descr_get) {
            KvObject *bound = dt->tp_descr_get(del, self, reinterpret_cast<KvObject *>(KV_TYPE(self)));
            if (bound) {
                result = KvObject_CallNoArgs(bound);
                failed = !result;
                Kv_DECREF(bound);
            } else if (KvErr_ExceptionMatches(KvExc_AttributeError)) {
                KvErr_Clear();
            }
            // Any other binding failure stays pending and is dropped below.
        } else {
            result = KvObject_CallNoArgs(del);
            failed = !result;
        }
        if (failed)
            KvErr_FormatUnraisable("Exception ignored while calling deallocator %R", del);
        Kv_XDECREF(result);
        kv::taggedClose(ref);
    }
    // Puts the earlier exception back, or clears the state if there was none. This must run on
    // every path, because it also discards errors left over from the name or the binding.
    KvErr_SetRaisedException(held);
}

// ---- self-replacing ----

KvObject *_KvSlot_CallAttribute(KvObject *self, KvObject *attr, KvObject *name) noexcept {
    // Calls an attribute found on the type as if it were a method of self, with name as the
    // argument. As in _KvSlot_Finalize, a method descriptor takes self directly, another
    // descriptor is bound first, and anything else is called without self.
    KvTypeObject *at = KV_TYPE(attr);
    if (at->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) {
        KvObject *args[2] = {self, name};
        return KvObject_Vectorcall(attr, args, 2, nullptr);
    }
    if (at->tp_descr_get) {
        kv::Ref bound{at->tp_descr_get(attr, self, reinterpret_cast<KvObject *>(KV_TYPE(self)))};
        if (!bound) return nullptr;
        return KvObject_CallOneArg(bound.get(), name);
    }
    return KvObject_CallOneArg(attr, name);
}

// Normal lookup runs first, and __getattr__ is called only when it finds nothing. A type without
// __getattr__ is switched over to _KvSlot_GetAttribute, so the search for it is not repeated on
// each access.
KvObject *_KvSlot_GetAttrHook(KvObject *self, KvObject *name) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject *getattrName = kv::nGetAttr.get();
    KvObject *getattributeName = kv::nGetAttribute.get();
    if (!getattrName || !getattributeName) return nullptr;
    KvTaggedRef getattrRef = kv::kNullTaggedRef;
    _KvType_FindCached(type, getattrName, &getattrRef);
    if (kv::taggedIsNull(getattrRef)) {
        // No "__getattr__" anywhere: stop paying for the hook on this type.
        type->tp_getattro = _KvSlot_GetAttribute;
        return _KvSlot_GetAttribute(self, name);
    }
    KvObject *getattr = kv::taggedObject(getattrRef);
    KvTaggedRef getattributeRef = kv::kNullTaggedRef;
    _KvType_FindCached(type, getattributeName, &getattributeRef);
    KvObject *getattribute = kv::taggedObject(getattributeRef);
    KvObject *r;
    // If __getattribute__ is missing or is just the wrapper around the generic lookup, that lookup
    // is called directly, without going through a Kavrel-level call.
    if (kv::taggedIsNull(getattributeRef) ||
        (KV_IS_TYPE(getattribute, &KvWrapperDescr_Type) &&
         reinterpret_cast<KvWrapperDescrObject *>(getattribute)->d_wrapped ==
             reinterpret_cast<void *>(&KvObject_GenericGetAttr))) {
        // The final 1 suppresses the AttributeError, so null without a pending error means "not
        // found". A miss that __getattr__ will answer then costs no exception object.
        r = _KvObject_GenericGetAttrWithDict(self, name, nullptr, 1);
        if (!r && !KvErr_Occurred()) r = _KvSlot_CallAttribute(self, getattr, name);
    } else {
        r = _KvSlot_CallAttribute(self, getattribute, name);
        // Only an AttributeError leads to __getattr__, and it is cleared before that call. Other
        // errors go out as they are.
        if (!r && KvErr_ExceptionMatches(KvExc_AttributeError)) {
            KvErr_Clear();
            r = _KvSlot_CallAttribute(self, getattr, name);
        }
    }
    // The references are held until here because the calls above can change the class and drop its
    // own references to these functions.
    kv::taggedClose(getattributeRef);
    kv::taggedClose(getattrRef);
    return r;
}

// Calls __get__ as looked up on the type, with self passed explicitly. If the type has none, the
// object itself is the result, as a new reference like the one returned by a call.
KvObject *_KvSlot_DescrGet(KvObject *self, KvObject *obj, KvObject *owner) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    KvObject *name = kv::nGet.get();
    if (!name) return nullptr;
    KvTaggedRef ref = kv::kNullTaggedRef;
    _KvType_FindCached(type, name, &ref);
    if (kv::taggedIsNull(ref)) {
        // Not a descriptor after all: let attribute lookup skip the call from now on.
        if (type->tp_descr_get == _KvSlot_DescrGet) type->tp_descr_get = nullptr;
        return Kv_NEWREF(self);
    }
    KvObject *get = kv::taggedObject(ref);
    // Access through the class arrives with a null obj, and __get__ sees None in its place. The
    // replacement is also needed because a null would end the argument list early.
    KvObject *r = KvObject_CallFunctionObjArgs(get, self, obj ? obj : Kv_None, owner ? owner : Kv_None,
                                               nullptr);
    kv::taggedClose(ref);
    return r;
}

}  // extern "C"
