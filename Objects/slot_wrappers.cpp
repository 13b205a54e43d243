// Objects/slot_wrappers.cpp: the wrapper kinds that expose a native slot function as a
// callable special method, and the constructor wrapper behind the built-in "__new__".
// Every kind checks its arguments completely before the slot function runs.

#include "internal/typeslots.h"

#include "Kavrel.h"
#include "internal/typeobject.h"
#include "internal/ref.h"
#include "internal/descr.h"

namespace kv {
namespace {

/// The exact-count check: `args` must be exactly a tuple of length n.
bool checkArgs(KvObject *args, Kv_ssize_t n) {
    // KvTuple_GET_SIZE reads the size directly, so the exact tuple type has to be established
    // first. A non-tuple is reported as SystemError because it points to a mistake in the calling
    // code, while a wrong count is an ordinary TypeError.
    if (!KvTuple_CheckExact(args)) {
        KvErr_SetString(KvExc_SystemError, "KvArg_UnpackTuple() argument list is not a tuple");
        return false;
    }
    Kv_ssize_t size = KvTuple_GET_SIZE(args);
    if (size == n) return true;
    // With n = 1 and an empty tuple this reads "expected 1 argument, got 0"; with n = 0 and two
    // items it reads "expected 0 arguments, got 2".
    KvErr_Format(KvExc_TypeError, "expected %d argument%s, got %zd", (int)n, n == 1 ? "" : "s", size);
    return false;
}

// Turns a status code into a wrapper result. A negative rc becomes null on the strength of the
// code alone, so the slot function must have set the exception itself.
KvObject *noneOrNull(int rc) {
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

/// -1 with an exception means failure; anything else is a bool.
KvObject *predicateResult(int rc) {
    // Both conditions are needed: a slot function returning -1 with no exception pending still
    // counts as true.
    if (rc == -1 && KvErr_Occurred()) return nullptr;
    return KvBool_FromLong(rc != 0);
}

// Shared body of the six comparison wrappers. One slot function serves them all, and op tells it
// which comparison is wanted.
KvObject *compare(KvObject *self, KvObject *args, void *wrapped, int op) {
    if (!checkArgs(args, 1)) return nullptr;
    return reinterpret_cast<KvRichCmpFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0), op);
}

/// The sequence index of arg, or -1 with the error set.
bool seqIndex(KvObject *self, KvObject *arg, Kv_ssize_t *out) {
    Kv_ssize_t i = _KvWrap_SeqIndex(self, arg);
    // -1 is also a possible index, for example -4 on a sequence of length 3, so only a pending
    // exception marks failure. *out is left unwritten in that case, and callers must not read it.
    if (i == -1 && KvErr_Occurred()) return false;
    *out = i;
    return true;
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns the number of arguments after self, 1 or 2, or -1 with the exception set. Both power
// wrappers use the count to tell whether a modulus was passed.
int _KvWrap_CheckPowArgs(KvObject *args) noexcept {
    if (!KvTuple_CheckExact(args)) {
        KvErr_SetString(KvExc_SystemError, "KvArg_UnpackTuple() argument list is not a tuple");
        return -1;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n == 1 || n == 2) return (int)n;
    KvErr_Format(KvExc_TypeError, "expected %d or %d arguments, got %zd", 1, 2, n);
    return -1;
}

// Converts arg to an index and adds the length once when it is negative. For length 5, -2 becomes
// 3, while -7 becomes -2 and is returned as it is, so range checking stays with the slot function.
// A result of -1 is ambiguous and callers must also test for a pending exception.
Kv_ssize_t _KvWrap_SeqIndex(KvObject *self, KvObject *arg) noexcept {
    Kv_ssize_t i = KvNumber_AsSsize_t(arg, KvExc_OverflowError);
    if (i == -1 && KvErr_Occurred()) return -1;
    if (i >= 0) return i;
    KvSequenceSuite *sq = KV_TYPE(self)->tp_as_seq;
    // Without a length function there is nothing to add, and the negative index reaches the slot
    // function unchanged.
    if (sq && sq->sq_length) {
        Kv_ssize_t n = sq->sq_length(self);
        // A negative length means the length function failed; adding it to i would hide that
        // failure behind a plausible index.
        if (n < 0) return -1;
        return i + n;
    }
    return i;
}

// Decides whether func may be applied to a type object: 1 allows the call, 0 refuses it with
// TypeError set. It stops a base type's setter from being used to bypass a more derived native
// setter. If the metatype's chain runs dispatcher, native A, native B, then func = A is allowed
// and func = B is refused at A.
int _KvWrap_SetAttrGuard(KvObject *self, void *func, const char *what) noexcept {
    if (!KvType_Check(self)) return 1;
    KvTypeObject *meta = KV_TYPE(self);
    KvObject *mro = meta->tp_mro;
    if (!mro) return 1;
    const auto dispatcher = reinterpret_cast<KvSetAttroFn>(&_KvSlot_SetAttr);
    KvTypeObject *defining = meta;
    // Walks the MRO from its far end to find the most basic type that has the metatype's own
    // native setter. Types using the dispatcher are passed over. If the metatype itself uses the
    // dispatcher, nothing matches and defining stays at the metatype.
    for (Kv_ssize_t i = KvTuple_GET_SIZE(mro) - 1; i >= 0; i--) {
        KvTypeObject *t = reinterpret_cast<KvTypeObject *>(KvTuple_GET_ITEM(mro, i));
        if (t->tp_setattro != dispatcher && t->tp_setattro == meta->tp_setattro) {
            defining = t;
            break;
        }
    }
    // Follows tp_base from there. The first setter that is not the dispatcher must be func;
    // meeting another one first means func would skip it. Running out of bases allows the call.
    for (KvTypeObject *t = defining; t; t = t->tp_base) {
        void *f = reinterpret_cast<void *>(t->tp_setattro);
        if (f == func) return 1;
        if (t->tp_setattro != dispatcher) {
            KvErr_Format(KvExc_TypeError, "can't apply this %s to %s object", what, meta->tp_name);
            return 0;
        }
    }
    return 1;
}

KvObject *_KvWrap_Unary(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    return reinterpret_cast<KvUnaryFn>(wrapped)(self);
}

KvObject *_KvWrap_OneArg(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    return reinterpret_cast<KvBinaryFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0));
}

KvObject *_KvWrap_LeftOperand(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    return reinterpret_cast<KvBinaryFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0));
}

// Reflected form: the argument goes first and self second, so the slot function still sees the
// operands in written order. For y - x handled by x, it receives (y, x).
KvObject *_KvWrap_RightOperand(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    return reinterpret_cast<KvBinaryFn>(wrapped)(KvTuple_GET_ITEM(args, 0), self);
}

KvObject *_KvWrap_Ternary(KvObject *self, KvObject *args, void *wrapped) noexcept {
    int n = _KvWrap_CheckPowArgs(args);
    if (n < 0) return nullptr;
    // An omitted modulus is passed as Kv_None, not null, so the slot function gets three real
    // objects in either case.
    KvObject *mod = n == 2 ? KvTuple_GET_ITEM(args, 1) : Kv_None;
    return reinterpret_cast<KvTernaryFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0), mod);
}

KvObject *_KvWrap_TernaryRight(KvObject *self, KvObject *args, void *wrapped) noexcept {
    int n = _KvWrap_CheckPowArgs(args);
    if (n < 0) return nullptr;
    KvObject *mod = n == 2 ? KvTuple_GET_ITEM(args, 1) : Kv_None;
    return reinterpret_cast<KvTernaryFn>(wrapped)(KvTuple_GET_ITEM(args, 0), self, mod);
}

KvObject *_KvWrap_Length(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    Kv_ssize_t n = reinterpret_cast<KvLenFn>(wrapped)(self);
    // -1 counts as failure only with an exception pending; the same convention is used for hashes
    // and for the item setters.
    if (n == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(n);
}

KvObject *_KvWrap_Hash(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    Kv_hash_t h = reinterpret_cast<KvHashFn>(wrapped)(self);
    if (h == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(h);
}

KvObject *_KvWrap_Predicate(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    return kv::predicateResult(reinterpret_cast<KvInquiryFn>(wrapped)(self));
}

KvObject *_KvWrap_ObjPredicate(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    return kv::predicateResult(reinterpret_cast<KvObjObjFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0)));
}

// Passes the number through without adding the length, unlike the sequence item wrappers, so a
// negative value arrives negative. -1 is a valid argument, hence the extra test for a pending
// exception.
KvObject *_KvWrap_IndexArg(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    Kv_ssize_t n = KvNumber_AsSsize_t(KvTuple_GET_ITEM(args, 0), KvExc_OverflowError);
    if (n == -1 && KvErr_Occurred()) return nullptr;
    return reinterpret_cast<KvSsizeArgFn>(wrapped)(self, n);
}

KvObject *_KvWrap_SeqItem(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    Kv_ssize_t i;
    if (!kv::seqIndex(self, KvTuple_GET_ITEM(args, 0), &i)) return nullptr;
    return reinterpret_cast<KvSsizeArgFn>(wrapped)(self, i);
}

// The index is resolved before the slot function runs, so a bad key leaves the sequence untouched
// by this call.
KvObject *_KvWrap_SeqSetItem(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *key, *value;
    if (!KvArg_UnpackTuple(args, "__setitem__", 2, 2, &key, &value)) return nullptr;
    Kv_ssize_t i;
    if (!kv::seqIndex(self, key, &i)) return nullptr;
    int rc = reinterpret_cast<KvSsizeObjArgFn>(wrapped)(self, i, value);
    if (rc == -1 && KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *_KvWrap_SeqDelItem(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    Kv_ssize_t i;
    if (!kv::seqIndex(self, KvTuple_GET_ITEM(args, 0), &i)) return nullptr;
    // Deletion shares the slot function with assignment; a null value is what tells it to delete.
    // The mapping, attribute and descriptor deletion wrappers do the same.
    int rc = reinterpret_cast<KvSsizeObjArgFn>(wrapped)(self, i, nullptr);
    if (rc == -1 && KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *_KvWrap_SetItem(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *key, *value;
    if (!KvArg_UnpackTuple(args, "__setitem__", 2, 2, &key, &value)) return nullptr;
    int rc = reinterpret_cast<KvObjObjArgFn>(wrapped)(self, key, value);
    if (rc == -1 && KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *_KvWrap_DelItem(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    int rc = reinterpret_cast<KvObjObjArgFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0), nullptr);
    if (rc == -1 && KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *_KvWrap_SetAttr(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *name, *value;
    if (!KvArg_UnpackTuple(args, "__setattr__", 2, 2, &name, &value)) return nullptr;
    // The guard has to come before the slot function, since afterwards the attribute would already
    // be changed. It compares against wrapped, the very function about to be called.
    if (!_KvWrap_SetAttrGuard(self, wrapped, "__setattr__")) return nullptr;
    return kv::noneOrNull(reinterpret_cast<KvSetAttroFn>(wrapped)(self, name, value));
}

KvObject *_KvWrap_DelAttr(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    if (!_KvWrap_SetAttrGuard(self, wrapped, "__delattr__")) return nullptr;
    return kv::noneOrNull(reinterpret_cast<KvSetAttroFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0), nullptr));
}

KvObject *_KvWrap_CompareLt(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_LESS);
}
KvObject *_KvWrap_CompareLe(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_LESS_EQUAL);
}
KvObject *_KvWrap_CompareEq(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_EQUAL);
}
KvObject *_KvWrap_CompareNe(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_NOT_EQUAL);
}
KvObject *_KvWrap_CompareGt(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_GREATER);
}
KvObject *_KvWrap_CompareGe(KvObject *self, KvObject *args, void *wrapped) noexcept {
    return kv::compare(self, args, wrapped, KvCmp_GREATER_EQUAL);
}

// The slot function may signal exhaustion by returning null with no exception. A caller of the
// special method needs a real exception, so StopIteration is set then; an exception already
// pending is kept.
KvObject *_KvWrap_Next(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    KvObject *r = reinterpret_cast<KvIterNextFn>(wrapped)(self);
    if (!r && !KvErr_Occurred()) KvErr_SetNone(KvExc_StopIteration);
    return r;
}

KvObject *_KvWrap_DescrGet(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *obj = nullptr, *owner = nullptr;
    if (!KvArg_UnpackTuple(args, "__get__", 1, 2, &obj, &owner)) return nullptr;
    // Callers write None for "no instance" or "no owner", while the slot function expects null. An
    // omitted owner is already null from its initialiser.
    if (obj == Kv_None) obj = nullptr;
    if (owner == Kv_None) owner = nullptr;
    // Tested after the conversion, so that (None, None) and a lone None are both refused.
    if (!obj && !owner) {
        KvErr_SetString(KvExc_TypeError, "__get__(None, None) is invalid");
        return nullptr;
    }
    return reinterpret_cast<KvDescrGetFn>(wrapped)(self, obj, owner);
}

KvObject *_KvWrap_DescrSet(KvObject *self, KvObject *args, void *wrapped) noexcept {
    KvObject *obj, *value;
    if (!KvArg_UnpackTuple(args, "__set__", 2, 2, &obj, &value)) return nullptr;
    return kv::noneOrNull(reinterpret_cast<KvDescrSetFn>(wrapped)(self, obj, value));
}

KvObject *_KvWrap_DescrDelete(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 1)) return nullptr;
    return kv::noneOrNull(reinterpret_cast<KvDescrSetFn>(wrapped)(self, KvTuple_GET_ITEM(args, 0), nullptr));
}

KvObject *_KvWrap_Del(KvObject *self, KvObject *args, void *wrapped) noexcept {
    if (!kv::checkArgs(args, 0)) return nullptr;
    // The destructor function returns nothing, so there is no status to turn into a failure.
    reinterpret_cast<KvDestructorFn>(wrapped)(self);
    Kv_RETURN_NONE;
}

// Positional and keyword arguments are handed on unexamined, because the accepted signature is
// known only to the slot function. This wrapper takes a fourth parameter and so must be registered
// with KvSlotDef_KEYWORDS.
KvObject *_KvWrap_Call(KvObject *self, KvObject *args, void *wrapped, KvObject *kwds) noexcept {
    return reinterpret_cast<KvTernaryFn>(wrapped)(self, args, kwds);
}

KvObject *_KvWrap_Init(KvObject *self, KvObject *args, void *wrapped, KvObject *kwds) noexcept {
    return kv::noneOrNull(reinterpret_cast<KvInitFn>(wrapped)(self, args, kwds));
}

// Common end of a wrapper call: picks the calling convention from the slot definition and supplies
// the stored slot function. It does not check that self suits that function, so callers must do so
// first, as wrapperDescrCall does.
KvObject *_KvWrapper_RawCall(KvWrapperDescrObject *descr, KvObject *self, KvObject *args,
                             KvObject *kwds) noexcept {
    const KvSlotDef *def = descr->d_base;
    // The wrapper is stored under the three-argument type and cast back here to its four-argument
    // form. The flag must match the wrapper's real signature, or the call goes through the wrong
    // function type.
    if (def->flags & KvSlotDef_KEYWORDS)
        return reinterpret_cast<KvWrapperKwFn>(reinterpret_cast<KvAnyFn>(def->wrapper))(self, args, descr->d_wrapped, kwds);
    // An empty dict is treated like null, so forwarding empty keywords is harmless; anything that
    // is not a dict is refused.
    if (kwds && (!KvDict_Check(kwds) || KvDict_GET_SIZE(kwds) != 0)) {
        KvErr_Format(KvExc_TypeError, "wrapper %s() takes no keyword arguments", def->name);
        return nullptr;
    }
    return def->wrapper(self, args, descr->d_wrapped);
}

// Here self is the type whose constructor is being exposed, and args[0] is the class to
// instantiate. That class must be self's type or a subtype of it, and the remaining arguments go
// to the constructor.
KvObject *_KvType_ConstructorWrapper(KvObject *self, KvObject *const *args, Kv_ssize_t nargs,
                                     KvObject *kwnames) noexcept {
    if (!self || !KvType_Check(self)) {
        KvErr_SetString(KvExc_SystemError, "__new__() called with non-type 'self'");
        return nullptr;
    }
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(self);
    if (nargs < 1) {
        KvErr_Format(KvExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
        return nullptr;
    }
    KvObject *arg0 = args[0];
    if (!KvType_Check(arg0)) {
        KvErr_Format(KvExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                     KV_TYPE(arg0)->tp_name);
        return nullptr;
    }
    KvTypeObject *sub = reinterpret_cast<KvTypeObject *>(arg0);
    if (!KvType_IsSubtype(sub, type)) {
        KvErr_Format(KvExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name,
                     sub->tp_name, sub->tp_name, type->tp_name);
        return nullptr;
    }
    // The nearest native ancestor must create instances the same way, or the object would
    // miss the initialisation its real layout needs.
    for (KvTypeObject *b = sub; b; b = b->tp_base) {
        // Classes whose tp_new is the dispatcher are skipped, as they say nothing about the native
        // layout. The first other type decides: the same constructor ends the search, a null one
        // means no instances can be made, and a different one is refused with its name in the
        // message. If the chain runs out, creation goes ahead.
        if (b->tp_new == &_KvSlot_New) continue;
        if (b->tp_new == type->tp_new) break;
        if (!b->tp_new) {
            KvErr_Format(KvExc_TypeError, "cannot create '%s' instances", sub->tp_name);
            return nullptr;
        }
        KvErr_Format(KvExc_TypeError, "%s.__new__(%s) is not safe, use %s.__new__()", type->tp_name,
                     sub->tp_name, b->tp_name);
        return nullptr;
    }
    // Drops the class from the positional arguments. With nargs = 3 and one keyword name, the
    // tuple holds args[1] and args[2], and the keyword's value is args[3].
    kv::Ref tuple{KvTuple_FromArray(args + 1, nargs - 1)};
    if (!tuple) return nullptr;
    kv::Ref kwds;
    if (kwnames) {
        // Keyword values follow the positional ones in the same array, so they start at args +
        // nargs, in the order of kwnames.
        kwds.reset(_KvDict_FromItems(&KvTuple_GET_ITEM(kwnames, 0), 1, args + nargs, 1,
                                     KvTuple_GET_SIZE(kwnames)));
        if (!kwds) return nullptr;
    }
    // Runs the constructor of type but passes sub as the class to create. kwds is null when no
    // keyword names were given.
    return type->tp_new(sub, tuple.get(), kwds.get());
}

}  // extern "C"

// ---- the wrapper descriptor type ---------------------------------------------------------

namespace kv {
namespace {

KvWrapperDescrObject *asWrapperDescr(KvObject *op) { return reinterpret_cast<KvWrapperDescrObject *>(op); }

KvObject *wrapperDescrRepr(KvObject *self) {
    return descrRepr(reinterpret_cast<KvDescrObject *>(self), "slot wrapper");
}

// Access without an instance returns the descriptor itself as a new reference. With one, obj is
// checked against the descriptor before being bound, because the bound wrapper will hand it to the
// native function.
KvObject *wrapperDescrGet(KvObject *self, KvObject *obj, KvObject *owner) {
    if (!obj) return Kv_NEWREF(self);
    if (descrCheck(reinterpret_cast<KvDescrObject *>(self), obj) < 0) return nullptr;
    return KvWrapper_New(self, obj);
}

// Calls the descriptor unbound, with the instance as first argument. For (x, 1, 2), x becomes self
// and (1, 2) the wrapper's arguments, so the wrapper's own count check does not include self.
KvObject *wrapperDescrCall(KvObject *self, KvObject *args, KvObject *kwds) {
    KvWrapperDescrObject *d = asWrapperDescr(self);
    KvTypeObject *objclass = d->d_common.d_type;
    KvObject *name = d->d_common.d_name;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n < 1) {
        // The %V conversion takes two arguments, the name object and a C string, which is why "?"
        // follows name.
        KvErr_Format(KvExc_TypeError, "descriptor '%V' of '%.100s' object needs an argument", name, "?",
                     objclass->tp_name);
        return nullptr;
    }
    KvObject *first = KvTuple_GET_ITEM(args, 0);
    // The native function relies on the layout of objclass, so the instance's type must be that
    // type or a subtype before anything is called.
    if (!KvType_IsSubtype(KV_TYPE(first), objclass)) {
        KvErr_Format(KvExc_TypeError, "descriptor '%V' requires a '%.100s' object but received a '%.100s'",
                     name, "?", objclass->tp_name, KV_TYPE(first)->tp_name);
        return nullptr;
    }
    Ref rest{KvTuple_GetSlice(args, 1, n)};
    if (!rest) return nullptr;
    return _KvWrapper_RawCall(d, first, rest.get(), kwds);
}

KvObject *wrapperDescrDoc(KvObject *self, void *) {
    const KvSlotDef *def = asWrapperDescr(self)->d_base;
    return methodDoc(def->name, def->doc);
}

KvObject *wrapperDescrTextSignature(KvObject *self, void *) {
    const KvSlotDef *def = asWrapperDescr(self)->d_base;
    return methodTextSignature(def->name, def->doc, 0);
}

KvObject *wrapperDescrQualname(KvObject *self, void *closure) {
    // Forwards to the getter in the shared table's first entry, so that entry must remain the
    // qualified name getter.
    return descrQualnameGetset[0].get(self, closure);
}

KvGetSetEntry wrapperDescrGetset[] = {
    {"__doc__", wrapperDescrDoc, nullptr, nullptr, nullptr},
    {"__qualname__", wrapperDescrQualname, nullptr, nullptr, nullptr},
    {"__text_signature__", wrapperDescrTextSignature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry wrapperDescrMethods[] = {
    {"__reduce__", KV_CFUNC(descrReduce), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A new wrapper descriptor (or null, passed on) made to call `wrapped` for the slot `base`.
KvObject *wrapperFrom(KvDescrObject *d, KvSlotDef *base, void *wrapped) {
    if (!d) return nullptr;
    KvWrapperDescrObject *w = reinterpret_cast<KvWrapperDescrObject *>(d);
    // _KvWrapper_RawCall reads both fields without a null check, so they are filled in before the
    // descriptor is handed out. Only the pointer to base is kept, and the slot definition must
    // outlive the descriptor.
    w->d_base = base;
    w->d_wrapped = wrapped;
    return reinterpret_cast<KvObject *>(d);
}

}  // namespace
}  // namespace kv

extern "C" {

// Calling an instance goes through wrapperDescrCall, and attribute access goes through
// wrapperDescrGet, which binds. Both apply the type check before the native function can be
// reached.
KvTypeObject KvWrapperDescr_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "wrapper_descriptor",
    .tp_basicsize = sizeof(KvWrapperDescrObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::descrDealloc,
    .tp_repr = kv::wrapperDescrRepr,
    .tp_call = kv::wrapperDescrCall,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = kv::descrTraverse,
    .tp_methods = kv::wrapperDescrMethods,
    .tp_members = kv::descrMembers,
    .tp_getset = kv::wrapperDescrGetset,
    .tp_descr_get = kv::wrapperDescrGet,
};

// Takes the name separately from the slot definition. The documentation getters and the keyword
// error still use base->name, so the two names can differ.
KvObject *_KvDescr_NewWrapperNamed(KvTypeObject *type, KvSlotDef *base, void *wrapped, KvObject *name) noexcept {
    return kv::wrapperFrom(kv::descrNewNamed(&KvWrapperDescr_Type, type, name), base, wrapped);
}

KvObject *KvDescr_NewWrapper(KvTypeObject *type, KvSlotDef *base, void *wrapped) noexcept {
    return kv::wrapperFrom(kv::descrNew(&KvWrapperDescr_Type, type, base->name), base, wrapped);
}

}  // extern "C"
