// Objects/object_reduce.cpp: how any object is pickled and copied through the methods it
// inherits from object: __reduce_ex__, __reduce__ and __getstate__. Protocols 0 and 1 are
// left to the copyreg module of the library; protocol 2 and later build the reduction
// here, from __getnewargs_ex__/__getnewargs__ and the default state (instance dict and
// __slots__ values).

#include "internal/object_reduce.h"

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

// Yields a new reference to copyreg, or null with an exception set. The interned name is released
// on the way out whatever the result.
KvObject *copyregModule() noexcept {
    KvObject *name = KvUnicode_InternFromString("copyreg");
    if (!name) return nullptr;
    KvObject *mod = KvImport_GetModule(name);
    // A null module without an exception means copyreg has not been imported yet, so it is
    // imported now. When the lookup itself raised, the import is skipped and that exception
    // reaches the caller.
    if (!mod && !KvErr_Occurred()) mod = KvImport_Import(name);
    Kv_DECREF(name);
    return mod;
}

KvObject *copyregAttr(const char *attr) noexcept {
    KvObject *mod = copyregModule();
    if (!mod) return nullptr;
    KvObject *v = KvObject_GetAttrString(mod, attr);
    Kv_DECREF(mod);
    return v;
}

// True when the instance has at least one attribute of its own.
bool hasInstanceAttributes(KvObject *obj) noexcept {
    // A failure to get the dict counts as having no attributes, and its exception is cleared, so
    // callers need no error check.
    KvObject *dict = KvObject_GenericGetDict(obj, nullptr);
    if (!dict) {
        KvErr_Clear();
        return false;
    }
    bool any = KvDict_Check(dict) && KvDict_GET_SIZE(dict) > 0;
    Kv_DECREF(dict);
    return any;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *_KvImport_Copyreg(void) noexcept { return kv::copyregModule(); }

// Looks for a cached __slotnames__ in the class's own dict, so a list stored on a base class is
// not picked up, and otherwise asks copyreg._slotnames. The result is a new reference to a list or
// None, or null with an exception set. Callers rely on that check, because they use the list
// macros on whatever is not None.
KvObject *_KvType_GetSlotNames(KvTypeObject *cls) noexcept {
    KvObject *own = _KvType_GetDict(cls);
    KvObject *names = own ? KvDict_GetItemString(own, "__slotnames__") : nullptr;
    if (names) {
        if (names == Kv_None || KvList_Check(names)) return Kv_NewRef(names);
        KvErr_Format(KvExc_TypeError, "%.200s.__slotnames__ should be a list or None, not %.200s", cls->tp_name,
                     KV_TYPE(names)->tp_name);
        return nullptr;
    }
    // A null lookup can mean absent or failed; only an absent entry may go on to copyreg.
    if (KvErr_Occurred()) return nullptr;
    KvObject *fn = kv::copyregAttr("_slotnames");
    if (!fn) return nullptr;
    KvObject *result = KvObject_CallOneArg(fn, reinterpret_cast<KvObject *>(cls));
    Kv_DECREF(fn);
    if (result && result != Kv_None && !KvList_Check(result)) {
        Kv_DECREF(result);
        KvErr_SetString(KvExc_TypeError, "copyreg._slotnames didn't return a list or None");
        return nullptr;
    }
    return result;
}

// Builds one of three shapes: None, the instance dict, or a pair of either and a dict of slot
// values. With x=1 in the dict and y=2 in a slot the result is ({'x': 1}, {'y': 2}); with only the
// slot it is (None, {'y': 2}). A nonzero `required` adds checks that refuse objects whose C-level
// data this state would not carry.
KvObject *_KvObject_GetStateDefault(KvObject *obj, int required) noexcept {
    KvTypeObject *type = KV_TYPE(obj);
    if (required && type->tp_itemsize != 0) {
        KvErr_Format(KvExc_TypeError, "cannot pickle %.200s objects", type->tp_name);
        return nullptr;
    }
    KvObject *state = nullptr;
    if (type->tp_dictoffset != 0 && kv::hasInstanceAttributes(obj)) {
        state = KvObject_GenericGetDict(obj, nullptr);
        if (!state) return nullptr;
    } else {
        state = Kv_NewRef(Kv_None);
    }
    KvObject *slotNames = _KvType_GetSlotNames(type);
    if (!slotNames) {
        Kv_DECREF(state);
        return nullptr;
    }
    if (required) {
        // Adds up the instance size that the state can account for: the base object, a dict
        // pointer unless the dict is managed, a weak reference list, and 8 bytes per slot. If the
        // base size is 16, a class with a weak reference list and two slots reaches 16 + 8 + 16 =
        // 40. A tp_basicsize of 48 would then mean 8 bytes of unknown fields, and pickling is
        // refused rather than losing them silently.
        Kv_ssize_t expected = KvBaseObject_Type.tp_basicsize;
        if (type->tp_dictoffset != 0 && !(type->tp_flags & Kv_TPFLAGS_MANAGED_DICT)) expected += 8;
        if (type->tp_weaklistoffset > 0) expected += 8;
        if (slotNames != Kv_None) expected += 8 * KvList_GET_SIZE(slotNames);
        if (expected < type->tp_basicsize) {
            KvErr_Format(KvExc_TypeError, "cannot pickle '%.200s' object", type->tp_name);
            Kv_DECREF(slotNames);
            Kv_DECREF(state);
            return nullptr;
        }
    }
    if (slotNames != Kv_None && KvList_GET_SIZE(slotNames) > 0) {
        KvObject *slots = KvDict_New();
        if (!slots) {
            Kv_DECREF(slotNames);
            Kv_DECREF(state);
            return nullptr;
        }
        Kv_ssize_t count = KvList_GET_SIZE(slotNames);
        for (Kv_ssize_t i = 0; i < count; ++i) {
            // The attribute lookup below can run arbitrary code that changes the list, so the name
            // is held by its own reference meanwhile.
            KvObject *name = Kv_NewRef(KvList_GET_ITEM(slotNames, i));
            KvObject *value = nullptr;
            int found = KvObject_GetOptionalAttr(obj, name, &value);
            // A slot that was never assigned is left out and is not an error; only a negative
            // result stops the loop.
            int rc = found < 0 ? -1 : found == 0 ? 0 : KvDict_SetItem(slots, name, value);
            Kv_XDECREF(value);
            Kv_DECREF(name);
            if (rc < 0) {
                Kv_DECREF(slots);
                Kv_DECREF(slotNames);
                Kv_DECREF(state);
                return nullptr;
            }
            // The list may be the very one cached on the class. If a lookup shrank it, the next
            // index could lie past its end, so a changed length ends the loop with an error.
            if (KvList_GET_SIZE(slotNames) != count) {
                KvErr_SetString(KvExc_RuntimeError, "__slotnames__ changed size during iteration");
                Kv_DECREF(slots);
                Kv_DECREF(slotNames);
                Kv_DECREF(state);
                return nullptr;
            }
        }
        // With no slot filled, the state stays the bare dict or None. If packing fails, state
        // becomes null, and the normal exit below releases the rest and returns that null.
        if (KvDict_GET_SIZE(slots) > 0) {
            KvObject *pair = KvTuple_Pack(2, state, slots);
            Kv_DECREF(state);
            state = pair;
        }
        Kv_DECREF(slots);
    }
    Kv_DECREF(slotNames);
    return state;
}

// The lookup goes through the object, so an overriding __getstate__ wins. An override is called
// without arguments, so `required` has no effect on it and the size check is not made.
KvObject *_KvObject_CallGetState(KvObject *obj, int required) noexcept {
    KvObject *getstate = KvObject_GetAttrString(obj, "__getstate__");
    if (!getstate) return nullptr;
    // object's own __getstate__ bound to obj: compute directly, keeping `required`.
    if (KvCFunction_Check(getstate) && KvCFunction_GetSelf(getstate) == obj &&
        KvCFunction_GetFunction(getstate) == reinterpret_cast<KvCFunction>(_KvObject_GetStateMethod)) {
        Kv_DECREF(getstate);
        return _KvObject_GetStateDefault(obj, required);
    }
    KvObject *state = KvObject_CallNoArgs(getstate);
    Kv_DECREF(getstate);
    return state;
}

KvObject *_KvObject_GetState(KvObject *obj) noexcept { return _KvObject_CallGetState(obj, 0); }

// On success there are three outcomes: __getnewargs_ex__ fills both outputs, __getnewargs__ fills
// only args, and with neither method both stay null. The caller owns whatever is returned. A
// return of -1 comes with an exception set.
int _KvObject_GetNewArguments(KvObject *obj, KvObject **args, KvObject **kwargs) noexcept {
    if (!args || !kwargs) {
        _KvErr_BadInternalCall("Objects/typeobject", __LINE__);
        return -1;
    }
    *args = *kwargs = nullptr;
    KvObject *name = KvUnicode_InternFromString("__getnewargs_ex__");
    KvObject *fn = name ? _KvObject_LookupSpecial(obj, name) : nullptr;
    Kv_XDECREF(name);
    if (fn) {
        KvObject *r = KvObject_CallNoArgs(fn);
        Kv_DECREF(fn);
        if (!r) return -1;
        if (!KvTuple_Check(r)) {
            KvErr_Format(KvExc_TypeError, "__getnewargs_ex__ should return a tuple, not '%.200s'", KV_TYPE(r)->tp_name);
        } else if (KvTuple_GET_SIZE(r) != 2) {
            KvErr_Format(KvExc_ValueError, "__getnewargs_ex__ should return a tuple of length 2, not %zd",
                         KvTuple_GET_SIZE(r));
        } else if (!KvTuple_Check(KvTuple_GET_ITEM(r, 0))) {
            KvErr_Format(KvExc_TypeError,
                         "first item of the tuple returned by __getnewargs_ex__ must be a tuple, not '%.200s'",
                         KV_TYPE(KvTuple_GET_ITEM(r, 0))->tp_name);
        } else if (!KvDict_Check(KvTuple_GET_ITEM(r, 1))) {
            KvErr_Format(KvExc_TypeError,
                         "second item of the tuple returned by __getnewargs_ex__ must be a dict, not '%.200s'",
                         KV_TYPE(KvTuple_GET_ITEM(r, 1))->tp_name);
        } else {
            *args = Kv_NewRef(KvTuple_GET_ITEM(r, 0));
            *kwargs = Kv_NewRef(KvTuple_GET_ITEM(r, 1));
        }
        Kv_DECREF(r);
        // Each rejected shape above leaves *args null, so it doubles as the success flag.
        return *args ? 0 : -1;
    }
    // A null fn means either no such method or an error, including a failure to make the name.
    // Only a missing method falls through to __getnewargs__.
    if (KvErr_Occurred()) return -1;
    name = KvUnicode_InternFromString("__getnewargs__");
    fn = name ? _KvObject_LookupSpecial(obj, name) : nullptr;
    Kv_XDECREF(name);
    if (fn) {
        KvObject *r = KvObject_CallNoArgs(fn);
        Kv_DECREF(fn);
        if (!r) return -1;
        if (!KvTuple_Check(r)) {
            KvErr_Format(KvExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'", KV_TYPE(r)->tp_name);
            Kv_DECREF(r);
            return -1;
        }
        *args = r;
        return 0;
    }
    return KvErr_Occurred() ? -1 : 0;
}

// Gives list instances an iterator over their elements and dict instances one over their items();
// an output that does not apply is None, not null, so both can be packed directly.
int _KvObject_GetItemsIterators(KvObject *obj, KvObject **listitems, KvObject **dictitems) noexcept {
    if (!listitems || !dictitems) {
        _KvErr_BadInternalCall("Objects/typeobject", __LINE__);
        return -1;
    }
    *listitems = KvList_Check(obj) ? KvObject_GetIter(obj) : Kv_NewRef(Kv_None);
    if (!*listitems) return -1;
    if (!KvDict_Check(obj)) {
        *dictitems = Kv_NewRef(Kv_None);
        return 0;
    }
    KvObject *items = KvObject_CallMethod(obj, "items", nullptr);
    *dictitems = items ? KvObject_GetIter(items) : nullptr;
    Kv_XDECREF(items);
    if (!*dictitems) {
        // Dropping the first iterator here leaves the caller nothing to release after a failure.
        Kv_CLEAR(*listitems);
        return -1;
    }
    return 0;
}

// Returns the tuple (callable, newargs, state, listitems, dictitems). If the object gives new
// arguments (3, 4) and no keywords, the first two are copyreg.__newobj__ and (cls, 3, 4). With
// keywords {'k': 5} they are copyreg.__newobj_ex__ and (cls, (3, 4), {'k': 5}).
KvObject *_KvObject_ReduceNewObj(KvObject *obj) noexcept {
    KvTypeObject *type = KV_TYPE(obj);
    if (!type->tp_new) {
        KvErr_Format(KvExc_TypeError, "cannot pickle '%.200s' object", type->tp_name);
        return nullptr;
    }
    KvObject *args = nullptr, *kwargs = nullptr;
    if (_KvObject_GetNewArguments(obj, &args, &kwargs) < 0) return nullptr;
    // The holders take over both references, so the early returns below need no release; the raw
    // pointers stay usable while the holders live.
    kv::Ref argsHeld{args}, kwargsHeld{kwargs};
    kv::Ref copyreg{kv::copyregModule()};
    if (!copyreg) return nullptr;
    KvObject *cls = reinterpret_cast<KvObject *>(type);
    kv::Ref callable, newargs;
    // An empty keyword dict is treated like none, which keeps the simpler __newobj__ form.
    if (!kwargs || KvDict_GET_SIZE(kwargs) == 0) {
        callable = kv::Ref{KvObject_GetAttrString(copyreg.get(), "__newobj__")};
        if (!callable) return nullptr;
        Kv_ssize_t n = args ? KvTuple_GET_SIZE(args) : 0;
        newargs = kv::Ref{KvTuple_New(n + 1)};
        if (!newargs) return nullptr;
        KvTuple_SET_ITEM(newargs.get(), 0, Kv_NewRef(cls));
        for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(newargs.get(), i + 1, Kv_NewRef(KvTuple_GET_ITEM(args, i)));
    } else {
        if (!args) {
            KvErr_BadInternalCall();
            return nullptr;
        }
        callable = kv::Ref{KvObject_GetAttrString(copyreg.get(), "__newobj_ex__")};
        if (!callable) return nullptr;
        newargs = kv::Ref{KvTuple_Pack(3, cls, args, kwargs)};
        if (!newargs) return nullptr;
    }
    // Without new arguments, only the state can restore the object, so the strict checks apply.
    // List and dict instances are exempt because their contents travel through the iterators. An
    // empty tuple from __getnewargs__ is still non-null and turns the checks off.
    int required = !args && !KvList_Check(obj) && !KvDict_Check(obj);
    kv::Ref state{_KvObject_CallGetState(obj, required)};
    if (!state) return nullptr;
    KvObject *listitems = nullptr, *dictitems = nullptr;
    if (_KvObject_GetItemsIterators(obj, &listitems, &dictitems) < 0) return nullptr;
    KvObject *result = KvTuple_Pack(5, callable.get(), newargs.get(), state.get(), listitems, dictitems);
    Kv_DECREF(listitems);
    Kv_DECREF(dictitems);
    return result;
}

KvObject *_KvObject_CommonReduce(KvObject *self, int protocol) noexcept {
    if (protocol >= 2) return _KvObject_ReduceNewObj(self);
    kv::Ref copyreg{kv::copyregModule()};
    if (!copyreg) return nullptr;
    return KvObject_CallMethod(copyreg.get(), "_reduce_ex", "Oi", self, protocol);
}

// Gives way to a class's own __reduce__, so overriding that one method is enough to change
// pickling at each protocol; otherwise the default reduction for the protocol is used.
KvObject *_KvObject_ReduceEx(KvObject *self, int protocol) noexcept {
    KvObject *reduce = nullptr;
    if (KvObject_GetOptionalAttrString(self, "__reduce__", &reduce) < 0) return nullptr;
    if (reduce) {
        KvObject *clsReduce = nullptr;
        // The comparison needs the attribute as seen on the type, since the one fetched from the
        // instance may be bound. It also means that a __reduce__ set only on the instance is
        // ignored while its class keeps the default.
        if (KvObject_GetOptionalAttrString(reinterpret_cast<KvObject *>(KV_TYPE(self)), "__reduce__", &clsReduce) < 0) {
            Kv_DECREF(reduce);
            return nullptr;
        }
        bool overridden = clsReduce != _KvInterpreterState_GET()->object_reduce;
        Kv_XDECREF(clsReduce);
        if (overridden) {
            KvObject *r = KvObject_CallNoArgs(reduce);
            Kv_DECREF(reduce);
            return r;
        }
        Kv_DECREF(reduce);
    }
    return _KvObject_CommonReduce(self, protocol);
}

KvObject *_KvObject_ReduceExMethod(KvObject *self, KvObject *protocol) noexcept {
    int proto = KvLong_AsInt(protocol);
    // -1 is also a legal argument, so only a pending exception marks a failed conversion; a real
    // -1 goes on and takes the copyreg path.
    if (proto == -1 && KvErr_Occurred()) return nullptr;
    return _KvObject_ReduceEx(self, proto);
}

KvObject *_KvObject_ReduceMethod(KvObject *self, KvObject *) noexcept { return _KvObject_CommonReduce(self, 0); }

// _KvObject_CallGetState recognises the default __getstate__ by this function's address, so the
// method must stay bound to this function. Called directly, it passes 0 and skips the strict
// checks.
KvObject *_KvObject_GetStateMethod(KvObject *self, KvObject *) noexcept { return _KvObject_GetStateDefault(self, 0); }

}  // extern "C"
