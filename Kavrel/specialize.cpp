// Kavrel/specialize.cpp: the specialisers. A family's generic handler calls one when the
// counter in its first cache unit fires; it looks at the live operands and rewrites the
// instruction in place into a specialised form whose guards the cache units feed, or puts
// the family's base opcode back with a longer wait. Nothing here raises: a lookup that
// fails is a failed attempt and its exception is dropped.

#include "internal/specialize.h"

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/dict.h"
#include "internal/gc.h"
#include "internal/gen.h"
#include "internal/opcode.h"
#include "internal/ref.h"
#include "internal/long.h"
#include "internal/unicode.h"
#include "internal/state.h"
#include "internal/typeobject.h"
#include "internal/typeslots.h"

namespace kv {
namespace {

// Chooses a fast form for one instruction from the types and versions of the operands it has now.
// An entry point unpacks the tagged operands and either decides alone or asks a helper; attribute
// loads and stores share the descriptor analysis, and calls share the function checks. Guard data
// goes into the cache units first, and succeed then switches the opcode, so a chosen form finds
// its guards in place. Helpers return false without touching the opcode, and their entry point
// then calls fail or tries something else. A version of zero means that no guard can be built,
// which ends the attempt.
KvInterpreterState *interp() { return _KvInterpreterState_GET(); }

// The low byte holds the opcode and the high byte the argument, which is kept: 0x0325 with op 0x40
// becomes 0x0340.
void setOpcode(uint16_t *instr, int op) { *instr = static_cast<uint16_t>((*instr & 0xFF00) | op); }

// The two outcomes of an attempt.
void succeed(uint16_t *instr, int op) {
    // Must come after the cache units are written, because from here on the instruction is read as
    // the new form.
    setOpcode(instr, op);
    // A fixed wait, whereas fail works the next wait out from the previous counter.
    instr[kCacheCounter] = kCounterCooldown;
}
// The table leads from any member of a family to its base opcode, so this also undoes an earlier
// specialised form.
void fail(uint16_t *instr) {
    setOpcode(instr, _KvOpcode_Deopt[*instr & 0xFF]);
    instr[kCacheCounter] = counterBackoff(instr[kCacheCounter]);
}

// A cache unit has 16 bits: 65535 can be stored, and 65536 would be cut to 0 and pass for another
// value.
bool fitsU16(uint64_t v) { return v <= 0xFFFF; }

// True while a custom frame evaluator is installed that has not allowed specialisation. Forms that
// run a Kavrel function or generator ask this first, as they would otherwise go round that
// evaluator.
bool hookBlocks() {
    KvInterpreterState *in = interp();
    return in->eval_frame != nullptr && !in->eval_frame_allow_specialization;
}

KvDictKeysObject *sharedKeysOf(KvTypeObject *tp) {
    // Only heap types have the larger KvHeapType layout; the cast on a static type would read
    // beyond its end.
    if (!(tp->tp_flags & Kv_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<KvHeapType *>(tp)->heap_shared_keys;
}

// The dict pointer sits one word before the object's GC link. Valid only for types with
// Kv_TPFLAGS_MANAGED_DICT; the result is borrowed, and null while the instance has no dict.
KvObject *managedDict(KvObject *obj) { return *(reinterpret_cast<KvObject **>(gcLink(obj)) - 1); }

// Both conditions matter: str-only keys give the entry layout that dkStrEntries reads, and without
// split values the entry itself holds the value.
bool hasStrKeys(KvDictObject *d) { return d->ma_keytable->kt_kind == KEYS_STR && d->ma_splitvalues == nullptr; }

// Index of a str key in a combined str-keys table, or -1.
Kv_ssize_t strKeyIndex(KvDictObject *d, KvObject *name) {
    // A str subclass is turned away, since it may bring its own hash or equality.
    if (!KvUnicode_CheckExact(name)) return -1;
    Kv_ssize_t ix = _KvDictKeys_StringLookup(d->ma_keytable, name);
    // A missing key and a failed lookup are the same to callers: -1 with no exception left behind.
    if (ix < 0) KvErr_Clear();
    return ix < 0 ? -1 : ix;
}

// Holds for code without *args, **kwargs or keyword-only parameters. Defaults are not looked at:
// f(a, b=1) passes, and callers compare co_argcount with the number of values themselves.
bool isSimpleCode(KvCodeObj *co) {
    return !(co->co_flags & (KV_CO_VARARGS | KV_CO_VARKEYWORDS)) && co->co_kwonlyargcount == 0 &&
           (co->co_flags & KV_CO_OPTIMIZED);
}

// The exact function `f` when its frame can be filled from exactly `nargs` positional values
// and it has a usable version; *version receives that version.
KvFunctionObj *simpleFunctionOf(KvObject *f, int nargs, uint32_t *version) {
    // Null is accepted, so callers can pass on a failed lookup without testing it.
    if (f == nullptr || KV_TYPE(f) != &KvFunction_Type) return nullptr;
    auto *fn = reinterpret_cast<KvFunctionObj *>(f);
    auto *co = reinterpret_cast<KvCodeObj *>(fn->func_code);
    if (!isSimpleCode(co) || co->co_argcount != nargs) return nullptr;
    *version = _KvFunction_GetVersionForCurrentState(fn);
    // Versions 0 and 1 do not count as usable. *version is not written when an earlier test fails,
    // which is why callers start it at zero.
    return *version >= 2 ? fn : nullptr;
}

// ---- descriptor analysis ----

enum class Kind {
    // LookupOverridden, GetattributeFunction and ClassSlot come from analyse alone, because they
    // depend on the owner's type; the other kinds are decided by classify from the attribute's own
    // type.
    Absent, MutableClass, Method, BuiltinClassMethod, ClassMethod, NonOverriding, PlainValue,
    ObjectSlot, OtherSlot, Property, Overriding, LookupOverridden, GetattributeFunction, ClassSlot,
};

// Sorts an attribute by how its type takes part in lookup: without tp_descr_set an instance
// attribute of the same name wins, with it the descriptor does.
Kind classify(KvObject *d) {
    if (d == nullptr) return Kind::Absent;
    KvTypeObject *dt = KV_TYPE(d);
    // Tested before the slots are read: a class that can still change could gain or lose __get__
    // or __set__ later, and the owner's version would not show it.
    if (!(dt->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE)) return Kind::MutableClass;
    if (dt->tp_descr_set == nullptr) {
        if (dt->tp_descr_get == nullptr) return Kind::PlainValue;
        if (dt->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) return Kind::Method;
        if (dt == &KvClassMethodDescr_Type) return Kind::BuiltinClassMethod;
        if (dt == &KvClassMethod_Type) return Kind::ClassMethod;
        return Kind::NonOverriding;
    }
    if (dt == &KvMemberDescr_Type) {
        int code = reinterpret_cast<KvMemberDescrObject *>(d)->d_member->type;
        // Members with type code 6 or 16 can be loaded straight from their offset. OtherSlot is
        // specialised neither for loads nor for stores.
        return code == 6 || code == 16 ? Kind::ObjectSlot : Kind::OtherSlot;
    }
    if (dt == &KvProperty_Type) return Kind::Property;
    return Kind::Overriding;
}

// The kind of `name` on type `tp` for an attribute load; *descr is a new reference and
// *hasGetattr tells whether a `__getattr__` would catch a miss. A class's own
// `__getattribute__` decides before the name is looked at: a plain Kavrel function is a
// kind of its own, anything else (or one beside a `__getattr__`) is left to the generic
// path, as is every lookup slot other than the generic one and the two classes get.
Kind analyse(KvTypeObject *tp, KvObject *name, KvObject **descr, uint32_t *version, bool *hasGetattr) {
    *descr = nullptr;
    *hasGetattr = false;
    // These two slots are the ones whose behaviour can be worked out from __getattribute__ and
    // __getattr__ on the class, so the analysis goes on for them.
    bool hooked = tp->tp_getattro == _KvSlot_GetAttrHook || tp->tp_getattro == _KvSlot_GetAttribute;
    uint32_t hookVersion = 0;
    if (hooked) {
        Ref getattribute(_KvType_LookupRefAndVersion(tp, _Kv_STR(__getattribute__), &hookVersion));
        if (KvErr_Occurred()) KvErr_Clear();
        *hasGetattr = _KvType_Lookup(tp, _Kv_STR(__getattr__)) != nullptr;
        if (KvErr_Occurred()) KvErr_Clear();
        *version = hookVersion;
        // Finding the object class's own __getattribute__ means that the class overrides nothing
        // there, and the ordinary lookup of the name follows.
        if (getattribute && getattribute.get() != interp()->callable_object_getattribute) {
            if (*hasGetattr || KV_TYPE(getattribute.get()) != &KvFunction_Type) return Kind::LookupOverridden;
            *descr = getattribute.release();
            return Kind::GetattributeFunction;
        }
    } else if (tp->tp_getattro != KvObject_GenericGetAttr) {
        *version = tp->tp_version_tag;
        return Kind::LookupOverridden;
    }
    uint32_t nameVersion = 0;
    *descr = _KvType_LookupRefAndVersion(tp, name, &nameVersion);
    if (KvErr_Occurred()) KvErr_Clear();
    // For a hooked type the version read with __getattribute__ stays. It was taken before the name
    // was looked up, so a change of the type in between makes the guard fail instead of passing.
    if (!hooked) *version = nameVersion;
    // object.__class__ only reads the header's type pointer: a slot load at that offset, no call.
    if (*descr != nullptr && KvUnicode_Check(name) && _KvUnicode_Equal(name, _Kv_STR(__class__)) &&
        *descr == _KvType_Lookup(&KvBaseObject_Type, _Kv_STR(__class__)))
        return Kind::ClassSlot;
    Kind kind = classify(*descr);
    // A property that raises AttributeError hands the miss to __getattr__: not a plain call.
    if (kind == Kind::Property && *hasGetattr) return Kind::LookupOverridden;
    return kind;
}

// LOAD_ATTR_INSTANCE_VALUE / LOAD_ATTR_WITH_HINT and their STORE_ATTR counterparts.
bool specialiseDictAccess(KvObject *owner, KvTypeObject *tp, uint16_t *instr, KvObject *name, uint32_t version,
                          int instanceValueOp, int hintOp, bool store) {
    if (!(tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT)) return false;
    KvObject *dict = managedDict(owner);
    // Inline values serve a load only while the instance has no dict. A store enters this branch
    // with a dict too, but then falls through to the hint form below.
    if ((tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) && inlineValues(owner)->sv_valid && (store || dict == nullptr)) {
        if (!store || dict == nullptr) {
            KvDictKeysObject *keys = sharedKeysOf(tp);
            if (keys == nullptr || !KvUnicode_CheckExact(name)) return false;
            Kv_ssize_t ix = _KvDictKeys_StringLookupSplit(keys, name);
            if (ix < 0) {
                KvErr_Clear();
                return false;
            }
            // The slot's distance from the start of the object: with a basic size of 16 and index
            // 2 it is 16 + 8 + 16 = 40. The values begin 8 bytes after the fixed part.
            uint64_t offset = static_cast<uint64_t>(tp->tp_basicsize) + 8 + 8 * static_cast<uint64_t>(ix);
            if (!fitsU16(offset)) return false;
            // Stores pass through here as well, so the version and index units must lie at the
            // same places in the LOAD_ATTR and STORE_ATTR caches.
            writeU32(instr + kLoadAttrVersion, version);
            instr[kLoadAttrIndex] = static_cast<uint16_t>(offset);
            succeed(instr, instanceValueOp);
            return true;
        }
    }
    // The hint form needs a dict that exists, is no subclass and has a combined table of str keys,
    // so that the cached number is an index into its entries.
    if (dict == nullptr || !KvDict_CheckExact(dict) || !hasStrKeys(asDict(dict))) return false;
    Kv_ssize_t ix = strKeyIndex(asDict(dict), name);
    if (ix < 0 || !fitsU16(static_cast<uint64_t>(ix))) return false;
    writeU32(instr + kLoadAttrVersion, version);
    instr[kLoadAttrIndex] = static_cast<uint16_t>(ix);
    succeed(instr, hintOp);
    return true;
}

// The shadowing test of the instance rules; *keysVersion is the shared keys' version.
bool shadowedByInstance(KvObject *owner, KvTypeObject *tp, KvObject *name, uint32_t *keysVersion) {
    *keysVersion = 0;
    // With inline values the shared keys answer for all instances of the type. The lookup also
    // gives their version, which stays 0 when there are no keys or the name is not an exact str.
    if ((tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) && (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES)) {
        KvDictKeysObject *keys = sharedKeysOf(tp);
        if (keys == nullptr || !KvUnicode_CheckExact(name)) return false;
        Kv_ssize_t ix = _KvDictKeys_StringLookupAndVersion(keys, name, keysVersion);
        if (ix < 0 && KvErr_Occurred()) KvErr_Clear();
        return ix >= 0;
    }
    if (tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
        KvObject *dict = managedDict(owner);
        if (dict == nullptr || !KvDict_CheckExact(dict) || asDict(dict)->ma_splitvalues) return false;
        int found = KvDict_Contains(dict, name);
        if (found < 0) KvErr_Clear();
        return found > 0;
    }
    // Types that keep their dict at tp_dictoffset also end here with false; the method and plain
    // value cases below test that offset themselves.
    return false;
}

// Combines two questions, whether the instance holds the name and what the type has under it, and
// picks the form from both answers. False leaves the opcode to the caller.
bool specialiseInstanceLoad(KvObject *owner, uint16_t *instr, KvObject *name) {
    KvTypeObject *tp = KV_TYPE(owner);
    uint32_t keysVersion = 0;
    bool shadowed = shadowedByInstance(owner, tp, name, &keysVersion);
    KvObject *descr = nullptr;
    uint32_t version = 0;
    bool hasGetattr = false;
    Kind kind = analyse(tp, name, &descr, &version, &hasGetattr);
    // Owns the new reference from analyse until the function returns. The pointer written to the
    // cache is not counted; the type keeps the attribute alive while the cached version holds.
    Ref hold(descr);
    if (version == 0) return false;
    // The lowest bit of the argument marks a load that is about to be called: an argument of 7 has
    // it set, 6 does not.
    bool methodLoad = (*instr >> 8) & 1;
    auto dictAccess = [&] {
        return specialiseDictAccess(owner, tp, instr, name, version, Op::LOAD_ATTR_INSTANCE_VALUE,
                                    Op::LOAD_ATTR_WITH_HINT, false);
    };
    auto cacheDescr = [&](int op) {
        writeU32(instr + kLoadAttrVersion, version);
        writePtr(instr + kLoadAttrDescr, descr);
        succeed(instr, op);
        return true;
    };
    switch (kind) {
        case Kind::Method: {
            // A method is no overriding descriptor, so an instance attribute of that name wins and
            // is what must be loaded.
            if (shadowed) return dictAccess();
            // Without the method bit a bound method object has to be made, which these forms do
            // not do.
            if (!methodLoad) return false;
            if (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) {
                if (keysVersion == 0) return false;
                return cacheDescr(Op::LOAD_ATTR_METHOD_WITH_VALUES);
            }
            if (tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) {
                // An existing dict could hold the name, so the form is chosen only while there is
                // none. Index 0 marks a managed dict.
                if (managedDict(owner) != nullptr) return false;
                instr[kLoadAttrIndex] = 0;
                return cacheDescr(Op::LOAD_ATTR_METHOD_LAZY_DICT);
            }
            Kv_ssize_t off = tp->tp_dictoffset;
            // The limit comes from the sum stored below: 32743 + 24 = 32767, the largest signed
            // 16-bit value. Negative offsets are refused as well.
            if (off < 0 || off > 32743) return false;
            if (off == 0) return cacheDescr(Op::LOAD_ATTR_METHOD_NO_DICT);
            if (*reinterpret_cast<KvObject **>(reinterpret_cast<char *>(owner) + off) != nullptr) return false;
            // An offset of 16 is stored as 40. As the offset is above zero here, the result cannot
            // be the 0 that marks a managed dict.
            instr[kLoadAttrIndex] = static_cast<uint16_t>(off + 24);
            return cacheDescr(Op::LOAD_ATTR_METHOD_LAZY_DICT);
        }
        case Kind::ObjectSlot: {
            auto *member = reinterpret_cast<KvMemberDescrObject *>(descr)->d_member;
            KvTypeObject *defining = reinterpret_cast<KvDescrObject *>(descr)->d_type;
            // A slot descriptor can be assigned to a class it was not made for; its offset would
            // then point at unrelated memory in the owner.
            if (!KvType_IsSubtype(KV_TYPE(owner), defining)) return false;
            // Either of these two bits keeps the load generic. The store side tests 0x1 and 0x10
            // instead, so the two masks are not interchangeable.
            if (member->flags & (0x10 | 0x2)) return false;
            if (member->offset < 0 || !fitsU16(static_cast<uint64_t>(member->offset))) return false;
            writeU32(instr + kLoadAttrVersion, version);
            instr[kLoadAttrIndex] = static_cast<uint16_t>(member->offset);
            succeed(instr, Op::LOAD_ATTR_SLOT);
            return true;
        }
        case Kind::ClassSlot:
            writeU32(instr + kLoadAttrVersion, version);
            instr[kLoadAttrIndex] = static_cast<uint16_t>(offsetof(KvObject, ob_type));
            succeed(instr, Op::LOAD_ATTR_SLOT);
            return true;
        case Kind::NonOverriding:
        case Kind::BuiltinClassMethod:
        // These kinds are specialised only when the instance hides them; otherwise the attribute
        // has to be bound, which is left to the generic form.
        case Kind::ClassMethod: return shadowed && dictAccess();
        case Kind::PlainValue: {
            if (shadowed) return dictAccess();
            // A value from the class is not a method to call with self, so a load with the method
            // bit stays generic.
            if (methodLoad) return false;
            if (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) {
                if (keysVersion == 0) return false;
                return cacheDescr(Op::LOAD_ATTR_NONDESCRIPTOR_WITH_VALUES);
            }
            // A dict of either sort could receive the name later and hide the class value, and the
            // form without a dict has no guard for that.
            if (tp->tp_flags & Kv_TPFLAGS_MANAGED_DICT) return false;
            if (tp->tp_dictoffset != 0) return false;
            return cacheDescr(Op::LOAD_ATTR_NONDESCRIPTOR_NO_DICT);
        }
        case Kind::Absent:
            if (shadowed) return dictAccess();
            // Nothing to cache, but nothing to back off from either (a __getattr__ that answers
            // the miss changes nothing here: the generic form calls it).
            setOpcode(instr, Op::LOAD_ATTR);
            instr[kCacheCounter] = kCounterCooldown;
            return true;
        case Kind::Property: {
            // Only a getter whose frame takes the owner alone can be entered without binding.
            if (methodLoad || hookBlocks()) return false;
            Ref getter(KvObject_GetAttrString(descr, "fget"));
            if (KvErr_Occurred()) KvErr_Clear();
            uint32_t funcVersion = 0;
            // One value, the owner, fills the frame. A property without a getter gives None here,
            // which is no function, and the attempt ends.
            KvFunctionObj *fn = simpleFunctionOf(getter.get(), 1, &funcVersion);
            if (fn == nullptr) return false;
            // Borrowed: the property holds its getter while the type keeps the cached version.
            writeU32(instr + kLoadAttrVersion, version);
            writeU32(instr + kLoadAttrFuncVersion, funcVersion);
            writePtr(instr + kLoadAttrDescr, fn);
            succeed(instr, Op::LOAD_ATTR_PROPERTY);
            return true;
        }
        case Kind::GetattributeFunction: {
            uint32_t funcVersion = 0;
            // Two values fill this frame, the owner and the attribute's name. The version units
            // guard the type and the function separately.
            KvFunctionObj *fn = simpleFunctionOf(descr, 2, &funcVersion);
            if (fn == nullptr || methodLoad || hookBlocks()) return false;
            writeU32(instr + kLoadAttrVersion, version);
            writeU32(instr + kLoadAttrFuncVersion, funcVersion);
            writePtr(instr + kLoadAttrDescr, fn);
            succeed(instr, Op::LOAD_ATTR_GETATTRIBUTE_OVERRIDDEN);
            return true;
        }
        // Reached by MutableClass, OtherSlot, Overriding and LookupOverridden.
        default: return false;
    }
}

// Loads from a class itself, where two types matter: the metaclass, whose overriding descriptors
// come first, and the class with its bases, which supply the value.
bool specialiseClassLoad(KvObject *owner, uint16_t *instr, KvObject *name) {
    auto *cls = reinterpret_cast<KvTypeObject *>(owner);
    KvTypeObject *meta = KV_TYPE(owner);
    // A metaclass with its own lookup slot may answer in any way it likes, so nothing is assumed
    // about it.
    if (meta->tp_getattro != KvType_Type.tp_getattro) return false;
    uint32_t metaVersion = 0;
    {
        Ref metaAttr(_KvType_LookupRefAndVersion(meta, name, &metaVersion));
        if (KvErr_Occurred()) KvErr_Clear();
        // Kinds that outrank the class's own attribute, or could come to do so, end the attempt.
        // The rest give way to an attribute found on the class.
        switch (classify(metaAttr.get())) {
            case Kind::Overriding:
            case Kind::Property:
            case Kind::ObjectSlot:
            case Kind::OtherSlot:
            case Kind::MutableClass: return false;
            default: break;
        }
    }
    uint32_t version = 0;
    Ref descr(_KvType_LookupRefAndVersion(cls, name, &version));
    if (KvErr_Occurred()) KvErr_Clear();
    if (cls->tp_getattro != KvObject_GenericGetAttr && cls->tp_getattro != nullptr) {
        // The class's own lookup slot does not take part in loads from the class itself.
    }
    if (version == 0) return false;
    Kind kind = classify(descr.get());
    // A metaclass that can change could gain an overriding descriptor for the name later, so it
    // needs a version guard of its own.
    bool metaCheck = !(meta->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE);
    if (metaCheck && metaVersion == 0) return false;
    // A function or a plain value is returned as it stands when read from a class. A class method
    // has to be bound first and stays generic.
    bool ok = kind == Kind::Method || kind == Kind::PlainValue;
    // Accepts a value that is an instance of the class it is stored on, as enumeration members
    // are. Its type is the class already guarded by version, so a later __get__ or __set__ on it
    // would be noticed.
    if (kind == Kind::MutableClass && KV_TYPE(descr.get()) == cls && cls->tp_descr_get == nullptr &&
        cls->tp_descr_set == nullptr)
        ok = true;
    if (!ok) return false;
    writePtr(instr + kLoadAttrDescr, descr.get());
    if (metaCheck) {
        // In this form the version units hold the metaclass's version, and the class's own version
        // goes into the two units that start at kLoadAttrIndex. The form without the check keeps
        // the class's version in the first place.
        writeU32(instr + kLoadAttrVersion, metaVersion);
        writeU32(instr + kLoadAttrIndex, version);
        succeed(instr, Op::LOAD_ATTR_CLASS_WITH_METACLASS_CHECK);
    } else {
        writeU32(instr + kLoadAttrVersion, version);
        succeed(instr, Op::LOAD_ATTR_CLASS);
    }
    return true;
}

bool specialiseModuleLoad(KvObject *owner, uint16_t *instr, KvObject *name) {
    KvObject *dict = KvModule_GetDict(owner);
    if (dict == nullptr || !KvDict_CheckExact(dict) || !hasStrKeys(asDict(dict))) return false;
    Kv_ssize_t ix = strKeyIndex(asDict(dict), name);
    if (ix < 0 || !fitsU16(static_cast<uint64_t>(ix))) return false;
    // Reading the value straight from the entry is allowed because hasStrKeys has ruled out split
    // values.
    KvObject *value = dkStrEntries(asDict(dict)->ma_keytable)[ix].me_value;
    // A lazy import must first be turned into the real object, which is the generic path's work.
    if (value == nullptr || KV_TYPE(value) == &KvLazyImport_Type) return false;
    uint32_t version = _KvDict_GetKeysVersionForCurrentState(interp(), asDict(dict));
    if (version == 0) return false;
    writeU32(instr + kLoadAttrVersion, version);
    instr[kLoadAttrIndex] = static_cast<uint16_t>(ix);
    succeed(instr, Op::LOAD_ATTR_MODULE);
    return true;
}

// ---- calls ----

// The function rules of CALL and CALL_KW: true when a form was chosen. Code that is not
// optimised reads its globals as locals and stays with the generic call.
bool usableKvFunction(KvFunctionObj *fn, uint16_t *instr) {
    // A function whose vectorcall entry was replaced must be called through that entry, so it
    // cannot have its frame entered directly.
    if (hookBlocks() || fn->vectorcall != _KvFunction_Vectorcall) return false;
    if (!(reinterpret_cast<KvCodeObj *>(fn->func_code)->co_flags & KV_CO_OPTIMIZED)) return false;
    uint32_t version = _KvFunction_GetVersionForCurrentState(fn);
    if (version < 2) return false;
    // Written only after all tests have passed; both callers then switch the opcode without any
    // further way to fail.
    writeU32(instr + kCallFuncVersion, version);
    return true;
}

bool specialiseKvCall(KvFunctionObj *fn, uint16_t *instr, int nargs, bool bound) {
    if (!usableKvFunction(fn, instr)) return false;
    auto *co = reinterpret_cast<KvCodeObj *>(fn->func_code);
    // The bound self is not part of nargs: a method m(self, x) called with one argument gives 1 +
    // 1 = 2 = co_argcount and takes the exact form. Calls that need defaults or *args take the
    // general one.
    if (isSimpleCode(co) && nargs + (bound ? 1 : 0) == co->co_argcount)
        succeed(instr, bound ? Op::CALL_BOUND_METHOD_EXACT_ARGS : Op::CALL_KV_EXACT_ARGS);
    else
        succeed(instr, bound ? Op::CALL_BOUND_METHOD_GENERAL : Op::CALL_KV_GENERAL);
    return true;
}

bool specialiseCallKw(KvObject *callable, uint16_t *instr) {
    KvTypeObject *tp = KV_TYPE(callable);
    if (tp == &KvFunction_Type) {
        if (!usableKvFunction(reinterpret_cast<KvFunctionObj *>(callable), instr)) return false;
        return succeed(instr, Op::CALL_KW_KV), true;
    }
    if (tp == &KvMethod_Type) {
        KvObject *func = reinterpret_cast<KvMethodObject *>(callable)->im_func;
        // A method object can wrap any callable; one that wraps something other than a function
        // stays with the generic form.
        if (KV_TYPE(func) != &KvFunction_Type || !usableKvFunction(reinterpret_cast<KvFunctionObj *>(func), instr))
            return false;
        return succeed(instr, Op::CALL_KW_BOUND_METHOD), true;
    }
    return succeed(instr, Op::CALL_KW_NON_KV), true;
}
// Chooses by the exact type of the callable. False means another attempt later, while the
// CALL_NON_KV_GENERAL results settle on a form for callables that have no better one.
bool specialiseCall(KvObject *callable, KvTaggedRef selfOrNull, uint16_t *instr, int nargs) {
    // oparg and nargs can differ by the self value that stands beside the callable. Forms that
    // need that place empty or filled compare both numbers.
    int oparg = *instr >> 8;
    KvInterpreterState *in = interp();
    KvTypeObject *tp = KV_TYPE(callable);
    if (tp == &KvCFunction_Type) {
        auto *cf = reinterpret_cast<KvCFunctionObject *>(callable);
        if (cf->m_ml == nullptr) return false;
        switch (cf->m_ml->ml_flags & METH_CONVENTION_MASK) {
            case METH_ONEARG:
                // A wrong number of arguments stays generic, and the error is raised there.
                if (nargs != 1) return false;
                // len is recognised by identity with the interpreter's own object, so a different
                // function under the same name gets the ordinary one-argument form.
                succeed(instr, callable == in->callable_len && oparg == 1 ? Op::CALL_LEN : Op::CALL_BUILTIN_O);
                return true;
            case METH_VECTOR:
                succeed(instr, nargs == 2 && callable == in->callable_isinstance && oparg == 2 ? Op::CALL_ISINSTANCE
                                                                                           : Op::CALL_BUILTIN_FAST);
                return true;
            case METH_VECTOR | METH_KWARGS: succeed(instr, Op::CALL_BUILTIN_FAST_WITH_KEYWORDS); return true;
            default: succeed(instr, Op::CALL_NON_KV_GENERAL); return true;
        }
    }
    if (tp == &KvFunction_Type)
        return specialiseKvCall(reinterpret_cast<KvFunctionObj *>(callable), instr, nargs, false);
    if (tp == &KvMethodDescr_Type) {
        KvMethodEntry *ml = reinterpret_cast<KvMethodDescrObject *>(callable)->d_method;
        switch (ml->ml_flags & METH_CONVENTION_MASK) {
            case METH_ZEROARGS:
                // self is counted, so a method without arguments has nargs 1, and the one-argument
                // case below has 2.
                if (nargs != 1) return false;
                succeed(instr, Op::CALL_METHOD_DESCRIPTOR_NOARGS);
                return true;
            case METH_ONEARG:
                if (nargs != 2) return false;
                // Appending gets its own form when self stands in its separate place and is
                // exactly a list: oparg is then 1 and nargs 2.
                if (callable == in->callable_list_append && oparg == 1 && !kvRefIsNull(selfOrNull) &&
                    !kvRefIsTaggedInt(selfOrNull) && KvList_CheckExact(kvRefObject(selfOrNull)))
                    succeed(instr, Op::CALL_LIST_APPEND);
                else
                    succeed(instr, Op::CALL_METHOD_DESCRIPTOR_O);
                return true;
            case METH_VECTOR: succeed(instr, Op::CALL_METHOD_DESCRIPTOR_FAST); return true;
            case METH_VECTOR | METH_KWARGS: succeed(instr, Op::CALL_METHOD_DESCRIPTOR_FAST_WITH_KEYWORDS); return true;
            default: succeed(instr, Op::CALL_NON_KV_GENERAL); return true;
        }
    }
    if (tp == &KvMethod_Type) {
        KvObject *func = reinterpret_cast<KvMethodObject *>(callable)->im_func;
        if (KV_TYPE(func) != &KvFunction_Type) return false;
        return specialiseKvCall(reinterpret_cast<KvFunctionObj *>(func), instr, nargs, true);
    }
    if (tp->tp_flags & Kv_TPFLAGS_TYPE_SUBCLASS) {
        auto *cls = reinterpret_cast<KvTypeObject *>(callable);
        if (cls->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
            // Both numbers must be 1: one written argument and no self beside the class.
            if (nargs == 1 && oparg == 1) {
                if (cls == &KvUnicode_Type) return succeed(instr, Op::CALL_STR_1), true;
                if (cls == &KvType_Type) return succeed(instr, Op::CALL_TYPE_1), true;
                if (cls == &KvTuple_Type) return succeed(instr, Op::CALL_TUPLE_1), true;
            }
            succeed(instr, cls->tp_vectorcall ? Op::CALL_BUILTIN_CLASS : Op::CALL_NON_KV_GENERAL);
            return true;
        }
        // With the plain metaclass and the inherited __new__, creating an instance comes down to
        // allocating it and running __init__, which one form can do together.
        if (tp == &KvType_Type && cls->tp_new == KvBaseObject_Type.tp_new) {
            // An abstract class must still reach object.__new__, which refuses it.
            if (cls->tp_alloc != KvType_GenericAlloc || !(cls->tp_flags & Kv_TPFLAGS_HEAPTYPE) ||
                (cls->tp_flags & Kv_TPFLAGS_IS_ABSTRACT))
                return false;
            uint32_t version = 0;
            Ref init(_KvType_LookupRefAndVersion(cls, _Kv_STR(__init__), &version));
            if (KvErr_Occurred()) KvErr_Clear();
            KvObject *f = init.get();
            bool simple = f != nullptr && KV_TYPE(f) == &KvFunction_Type &&
                          isSimpleCode(reinterpret_cast<KvCodeObj *>(reinterpret_cast<KvFunctionObj *>(f)->func_code));
            if (version == 0) return false;
            // The version found with __init__ must still be the type's current one, otherwise the
            // function stored below could belong to an older state of the class.
            if (simple && version == cls->tp_version_tag && !hookBlocks()) {
                // Borrowed: the class holds it while its version stays the cached one.
                reinterpret_cast<KvHeapType *>(cls)->heap_spec_init = f;
                writeU32(instr + kCallFuncVersion, version);
                succeed(instr, Op::CALL_ALLOC_AND_ENTER_INIT);
                return true;
            }
        }
        // A class with its own __new__ or metaclass, or an __init__ that is not simple, is called
        // like any other object.
        succeed(instr, Op::CALL_NON_KV_GENERAL);
        return true;
    }
    succeed(instr, Op::CALL_NON_KV_GENERAL);
    return true;
}

// ---- subscripts through a class's __getitem__ ----

// BINARY_OP_SUBSCR_GETITEM for instances of the heap type `tp`: its __getitem__ must be a
// plain function of (self, key) found under the type's current version. The type keeps the
// function and its version for the handler; changing the type drops them.
bool specialiseGetItem(KvTypeObject *tp, uint16_t *instr) {
    if (!(tp->tp_flags & Kv_TPFLAGS_HEAPTYPE) || hookBlocks()) return false;
    uint32_t typeVersion = 0;
    Ref getitem(_KvType_LookupRefAndVersion(tp, _Kv_STR(__getitem__), &typeVersion));
    if (KvErr_Occurred()) KvErr_Clear();
    // Both tests are needed: zero means that no version could be had, and a different tag means
    // that the type changed after the lookup.
    if (typeVersion == 0 || typeVersion != tp->tp_version_tag) return false;
    uint32_t funcVersion = 0;
    KvFunctionObj *fn = simpleFunctionOf(getitem.get(), 2, &funcVersion);
    if (fn == nullptr) return false;
    auto *ht = reinterpret_cast<KvHeapType *>(tp);
    // Kept on the type rather than in the instruction, so all subscripts of this type share one
    // function.
    ht->heap_spec_getitem = reinterpret_cast<KvObject *>(fn);  // borrowed, as the version guard allows
    ht->heap_spec_getitem_version = funcVersion;
    succeed(instr, Op::BINARY_OP_SUBSCR_GETITEM);
    return true;
}

}  // namespace
}  // namespace kv

using namespace kv;

// Looks in the globals first and then in the builtins, as the running load does. Each failed test
// ends in fail, and the cache units are written after the last one.
void _Kv_Specialize_LoadGlobal(KvObject *globals, KvObject *builtins, uint16_t *instr, KvObject *name) noexcept {
    KvInterpreterState *in = interp();
    auto done = [&](bool ok) {
        if (!ok) fail(instr);
    };
    if (globals == nullptr || !KvDict_CheckExact(globals) || !hasStrKeys(asDict(globals))) return done(false);
    Kv_ssize_t ix = strKeyIndex(asDict(globals), name);
    if (ix >= 0) {
        KvObject *value = dkStrEntries(asDict(globals)->ma_keytable)[ix].me_value;
        // The entry may be empty, or hold a lazy import that has yet to be resolved; neither can
        // be served by index.
        if (value == nullptr || KV_TYPE(value) == &KvLazyImport_Type || !fitsU16(static_cast<uint64_t>(ix)))
            return done(false);
        uint32_t gv = _KvDict_GetKeysVersionForCurrentState(in, asDict(globals));
        // A keys version gets a single unit in this cache, so one above 65535 is refused even
        // though it is valid.
        if (gv == 0 || !fitsU16(gv)) return done(false);
        // The dict is put under watch once its version is known and before the form that relies on
        // it goes live.
        KvDict_Watch(2, globals);
        instr[kLoadGlobalGlobalsVersion] = static_cast<uint16_t>(gv);
        instr[kLoadGlobalIndex] = static_cast<uint16_t>(ix);
        succeed(instr, Op::LOAD_GLOBAL_MODULE);
        return;
    }
    if (builtins == nullptr || !KvDict_CheckExact(builtins) || !hasStrKeys(asDict(builtins))) return done(false);
    ix = strKeyIndex(asDict(builtins), name);
    if (ix < 0 || !fitsU16(static_cast<uint64_t>(ix))) return done(false);
    KvObject *value = dkStrEntries(asDict(builtins)->ma_keytable)[ix].me_value;
    if (value == nullptr || KV_TYPE(value) == &KvLazyImport_Type) return done(false);
    // The globals are guarded although the name is not in them: adding it there later must hide
    // the builtin, and that changes the version of their keys.
    uint32_t gv = _KvDict_GetKeysVersionForCurrentState(in, asDict(globals));
    if (gv == 0 || !fitsU16(gv)) return done(false);
    KvDict_Watch(2, globals);
    uint32_t bv = _KvDict_GetKeysVersionForCurrentState(in, asDict(builtins));
    if (bv == 0 || !fitsU16(bv)) return done(false);
    KvDict_Watch(2, builtins);
    instr[kLoadGlobalGlobalsVersion] = static_cast<uint16_t>(gv);
    instr[kLoadGlobalBuiltinsVersion] = static_cast<uint16_t>(bv);
    instr[kLoadGlobalIndex] = static_cast<uint16_t>(ix);
    succeed(instr, Op::LOAD_GLOBAL_BUILTIN);
}

void _Kv_Specialize_LoadAttr(KvTaggedRef ownerRef, uint16_t *instr, KvObject *name) noexcept {
    bool ok = false;
    // A tagged int has no object to inspect, so it is turned away before kvRefObject is used.
    if (!kvRefIsTaggedInt(ownerRef) && !kvRefIsNull(ownerRef)) {
        KvObject *owner = kvRefObject(ownerRef);
        KvTypeObject *tp = KV_TYPE(owner);
        // The test is for exactly the module type; an instance of a module subclass goes on to the
        // instance rules.
        if (tp == &KvModule_Type) ok = specialiseModuleLoad(owner, instr, name);
        else if (tp->tp_flags & Kv_TPFLAGS_TYPE_SUBCLASS) ok = specialiseClassLoad(owner, instr, name);
        else if (_KvType_GetDict(tp) != nullptr) ok = specialiseInstanceLoad(owner, instr, name);
    }
    // Drops what a failed lookup left behind, so that the instruction runs with no stray
    // exception.
    if (KvErr_Occurred()) KvErr_Clear();
    if (!ok) fail(instr);
}

void _Kv_Specialize_StoreAttr(KvTaggedRef ownerRef, uint16_t *instr, KvObject *name) noexcept {
    bool ok = false;
    if (!kvRefIsTaggedInt(ownerRef) && !kvRefIsNull(ownerRef)) {
        KvObject *owner = kvRefObject(ownerRef);
        KvTypeObject *tp = KV_TYPE(owner);
        // A type with its own tp_setattro decides for itself what a store means, and modules have
        // no specialised store here.
        if (_KvType_GetDict(tp) != nullptr && tp != &KvModule_Type && tp->tp_setattro == KvObject_GenericSetAttr) {
            uint32_t version = 0;
            Ref descr(_KvType_LookupRefAndVersion(tp, name, &version));
            if (KvErr_Occurred()) KvErr_Clear();
            Kind kind = classify(descr.get());
            if (version != 0 && kind == Kind::ObjectSlot) {
                auto *member = reinterpret_cast<KvMemberDescrObject *>(descr.get())->d_member;
                KvTypeObject *defining = reinterpret_cast<KvDescrObject *>(descr.get())->d_type;
                // The offset is trusted only for instances of the class that defined the slot, the
                // same rule as for loads.
                if (KvType_IsSubtype(KV_TYPE(owner), defining) && !(member->flags & (0x1 | 0x10)) && member->offset >= 0 &&
                    fitsU16(static_cast<uint64_t>(member->offset))) {
                    writeU32(instr + kStoreAttrVersion, version);
                    instr[kStoreAttrIndex] = static_cast<uint16_t>(member->offset);
                    succeed(instr, Op::STORE_ATTR_SLOT);
                    ok = true;
                }
            } else if (version != 0 && kind == Kind::Absent) {
                // Only for names the type does not have at all. Even a plain class value under the
                // same name keeps the store generic.
                ok = specialiseDictAccess(owner, tp, instr, name, version, Op::STORE_ATTR_INSTANCE_VALUE,
                                          Op::STORE_ATTR_WITH_HINT, true);
            }
        }
    }
    if (KvErr_Occurred()) KvErr_Clear();
    if (!ok) fail(instr);
}

void _Kv_Specialize_BinaryOp(KvTaggedRef leftRef, KvTaggedRef rightRef, uint16_t *instr, int oparg,
                             KvTaggedRef *locals) noexcept {
    // Removes the pointer left by the previous extension before a new form is chosen, so no later
    // form finds an old one in the cache.
    if ((*instr & 0xFF) == Op::BINARY_OP_EXTEND) writePtr(instr + kBinaryOpExtension, nullptr);
    // A tagged operand is a one-digit int: only the int forms can take it.
    bool lTagged = kvRefIsTaggedInt(leftRef), rTagged = kvRefIsTaggedInt(rightRef);
    // Handles pairs with at least one tagged operand. Once both are known to be ints the
    // arithmetic forms fit; the float and str forms are left out because a tagged value can be
    // neither.
    if (lTagged || rTagged) {
        bool lInt = lTagged || isCompactInt(kvRefObject(leftRef));
        bool rInt = rTagged || isCompactInt(kvRefObject(rightRef));
        switch (oparg) {
            case NB_ADD:
            case NB_INPLACE_ADD:
                if (lInt && rInt) return succeed(instr, Op::BINARY_OP_ADD_INT);
                break;
            case NB_MULTIPLY:
            case NB_INPLACE_MULTIPLY:
                if (lInt && rInt) return succeed(instr, Op::BINARY_OP_MULTIPLY_INT);
                break;
            case NB_SUBTRACT:
            case NB_INPLACE_SUBTRACT:
                if (lInt && rInt) return succeed(instr, Op::BINARY_OP_SUBTRACT_INT);
                break;
            case NB_SUBSCR:
                if (!lTagged && rTagged) {
                    KvTypeObject *lt = KV_TYPE(kvRefObject(leftRef));
                    // A negative index counts from the end and does not fit the index forms, but
                    // it can still be a dict key or an argument to __getitem__, tried next.
                    if (kvRefTaggedIntValue(rightRef) >= 0) {
                        if (lt == &KvList_Type) return succeed(instr, Op::BINARY_OP_SUBSCR_LIST_INT);
                        if (lt == &KvTuple_Type) return succeed(instr, Op::BINARY_OP_SUBSCR_TUPLE_INT);
                        if (lt == &KvUnicode_Type) {
                            KvObject *l = kvRefObject(leftRef);
                            return succeed(instr, strIsCompact(l) && strIsAscii(l) ? Op::BINARY_OP_SUBSCR_STR_INT
                                                                                   : Op::BINARY_OP_SUBSCR_USTR_INT);
                        }
                    }
                    // Compares the slot, not the type, so a dict subclass that keeps the inherited
                    // subscript qualifies too.
                    if (lt->tp_as_map && lt->tp_as_map->mp_subscript == _KvDict_Subscript)
                        return succeed(instr, Op::BINARY_OP_SUBSCR_DICT);
                    // True means that the helper has already switched the opcode; calling succeed
                    // again would be wrong here.
                    if (specialiseGetItem(lt, instr)) return;
                }
                break;
            default: break;
        }
        // The extension forms (an int with a float, say) look at objects: ask with the int
        // object the tagged word stands for; the chosen form gets its operands boxed.
        Ref lBox{lTagged ? KvLong_FromSsize_t(kvRefTaggedIntValue(leftRef)) : Kv_NewRef(kvRefObject(leftRef))};
        Ref rBox{rTagged ? KvLong_FromSsize_t(kvRefTaggedIntValue(rightRef)) : Kv_NewRef(kvRefObject(rightRef))};
        // Boxing can run out of memory. That counts as a failed attempt, so the exception is
        // dropped.
        if (!lBox || !rBox) {
            KvErr_Clear();
            return fail(instr);
        }
        if (const KvBinaryOpExtension *ext = _KvBinaryOp_FindExtension(oparg, lBox.get(), rBox.get())) {
            writePtr(instr + kBinaryOpExtension, ext);
            return succeed(instr, Op::BINARY_OP_EXTEND);
        }
        return fail(instr);
    }
    KvObject *l = kvRefObject(leftRef), *r = kvRefObject(rightRef);
    KvTypeObject *lt = KV_TYPE(l), *rt = KV_TYPE(r);
    bool sameType = lt == rt;
    bool compact = isCompactInt(l) && isCompactInt(r);
    switch (oparg) {
        case NB_ADD:
        case NB_INPLACE_ADD:
            if (!sameType) break;
            if (lt == &KvUnicode_Type) {
                // The instruction after this one, past its own cache units. If it stores into the
                // local that already holds the left operand, as in s = s + x, the form that can
                // grow the string in place is taken.
                uint16_t next = instr[1 + OpCaches::BINARY_OP];
                bool toSameLocal = (next & 0xFF) == Op::STORE_FAST && kvRefObject(locals[next >> 8]) == l &&
                                   !kvRefIsTaggedInt(locals[next >> 8]);
                return succeed(instr, toSameLocal ? Op::BINARY_OP_INPLACE_ADD_UNICODE : Op::BINARY_OP_ADD_UNICODE);
            }
            if (compact) return succeed(instr, Op::BINARY_OP_ADD_INT);
            if (lt == &KvFloat_Type) return succeed(instr, Op::BINARY_OP_ADD_FLOAT);
            break;
        case NB_MULTIPLY:
        case NB_INPLACE_MULTIPLY:
            if (!sameType) break;
            if (compact) return succeed(instr, Op::BINARY_OP_MULTIPLY_INT);
            if (lt == &KvFloat_Type) return succeed(instr, Op::BINARY_OP_MULTIPLY_FLOAT);
            break;
        case NB_SUBTRACT:
        case NB_INPLACE_SUBTRACT:
            if (!sameType) break;
            if (compact) return succeed(instr, Op::BINARY_OP_SUBTRACT_INT);
            if (lt == &KvFloat_Type) return succeed(instr, Op::BINARY_OP_SUBTRACT_FLOAT);
            break;
        case NB_SUBSCR:
            // Index forms come first and take a compact int that is not negative; bounds are not
            // tested here. Anything else falls through to the dict, slice and __getitem__ tests.
            if (rt == &KvLong_Type && isCompactInt(r) && !longIsNegative(reinterpret_cast<KvLongObject *>(r))) {
                if (lt == &KvList_Type) return succeed(instr, Op::BINARY_OP_SUBSCR_LIST_INT);
                if (lt == &KvTuple_Type) return succeed(instr, Op::BINARY_OP_SUBSCR_TUPLE_INT);
                if (lt == &KvUnicode_Type)
                    return succeed(instr, strIsCompact(l) && strIsAscii(l) ? Op::BINARY_OP_SUBSCR_STR_INT
                                                                           : Op::BINARY_OP_SUBSCR_USTR_INT);
            }
            if (lt->tp_as_map && lt->tp_as_map->mp_subscript == _KvDict_Subscript)
                return succeed(instr, Op::BINARY_OP_SUBSCR_DICT);
            if (lt == &KvList_Type && rt == &KvSlice_Type) return succeed(instr, Op::BINARY_OP_SUBSCR_LIST_SLICE);
            if (specialiseGetItem(lt, instr)) return;
            break;
        default: break;
    }
    // The last resort, for pairs of types without a form of their own. The entry found is cached
    // by pointer.
    if (const KvBinaryOpExtension *ext = _KvBinaryOp_FindExtension(oparg, l, r)) {
        writePtr(instr + kBinaryOpExtension, ext);
        return succeed(instr, Op::BINARY_OP_EXTEND);
    }
    fail(instr);
}

void _Kv_Specialize_CompareOp(KvTaggedRef leftRef, KvTaggedRef rightRef, uint16_t *instr, int oparg) noexcept {
    if (kvRefIsTaggedInt(leftRef) || kvRefIsTaggedInt(rightRef)) {
        bool ints = (kvRefIsTaggedInt(leftRef) || isCompactInt(kvRefObject(leftRef))) &&
                    (kvRefIsTaggedInt(rightRef) || isCompactInt(kvRefObject(rightRef)));
        return ints ? succeed(instr, Op::COMPARE_OP_INT) : fail(instr);
    }
    KvObject *l = kvRefObject(leftRef), *r = kvRefObject(rightRef);
    // Mixed types have no form here: an int compared with a float stays generic.
    if (KV_TYPE(l) != KV_TYPE(r)) return fail(instr);
    if (KV_TYPE(l) == &KvFloat_Type) return succeed(instr, Op::COMPARE_OP_FLOAT);
    if (isCompactInt(l) && isCompactInt(r)) return succeed(instr, Op::COMPARE_OP_INT);
    // The comparison code sits above the low five bits: 72 >> 5 = 2. Strings have a form for codes
    // 2 and 3 alone; other comparisons of strings stay generic.
    if (KV_TYPE(l) == &KvUnicode_Type && ((oparg >> 5) == 2 || (oparg >> 5) == 3))
        return succeed(instr, Op::COMPARE_OP_STR);
    fail(instr);
}

void _Kv_Specialize_ContainsOp(KvTaggedRef containerRef, uint16_t *instr) noexcept {
    if (kvRefIsTaggedInt(containerRef)) return fail(instr);
    KvObject *c = kvRefObject(containerRef);
    // Exact types only, since a subclass may define its own __contains__.
    if (KvDict_CheckExact(c) || KvFrozenDict_CheckExact(c)) return succeed(instr, Op::CONTAINS_OP_DICT);
    if (KvSet_CheckExact(c) || KvFrozenSet_CheckExact(c)) return succeed(instr, Op::CONTAINS_OP_SET);
    fail(instr);
}

void _Kv_Specialize_ToBool(KvTaggedRef valueRef, uint16_t *instr) noexcept {
    if (kvRefIsTaggedInt(valueRef)) return succeed(instr, Op::TO_BOOL_INT);
    KvObject *v = kvRefObject(valueRef);
    KvTypeObject *tp = KV_TYPE(v);
    if (tp == &KvBool_Type) return succeed(instr, Op::TO_BOOL_BOOL);
    // The size of the int does not matter for truth, so there is no compact test as in the
    // arithmetic forms.
    if (tp == &KvLong_Type) return succeed(instr, Op::TO_BOOL_INT);
    if (tp == &KvList_Type) return succeed(instr, Op::TO_BOOL_LIST);
    if (v == Kv_None) return succeed(instr, Op::TO_BOOL_NONE);
    if (tp == &KvUnicode_Type) return succeed(instr, Op::TO_BOOL_STR);
    // An object with neither a truth slot nor a length is always true. A heap type can gain
    // __bool__ or __len__ later, so its version is cached as the guard.
    if ((tp->tp_flags & Kv_TPFLAGS_HEAPTYPE) && (!tp->tp_as_num || !tp->tp_as_num->nb_bool) &&
        (!tp->tp_as_map || !tp->tp_as_map->mp_length) &&
        (!tp->tp_as_seq || !tp->tp_as_seq->sq_length)) {
        if (!KvUnstable_Type_AssignVersionTag(tp) || tp->tp_version_tag == 0) return fail(instr);
        writeU32(instr + kToBoolVersion, tp->tp_version_tag);
        return succeed(instr, Op::TO_BOOL_ALWAYS_TRUE);
    }
    fail(instr);
}

void _Kv_Specialize_StoreSubscr(KvTaggedRef containerRef, KvTaggedRef subRef, uint16_t *instr) noexcept {
    if (kvRefIsTaggedInt(containerRef)) return fail(instr);
    if (kvRefIsTaggedInt(subRef)) {
        KvObject *c = kvRefObject(containerRef);
        Kv_ssize_t i = kvRefTaggedIntValue(subRef);
        // With three items the indexes 0 to 2 pass; 3 and negative ones do not. For an exact list
        // these then reach fail, because its assignment slot is not the dict's.
        if (KvList_CheckExact(c) && i >= 0 && i < KvList_GET_SIZE(c)) return succeed(instr, Op::STORE_SUBSCR_LIST_INT);
    }
    KvObject *c = kvRefObject(containerRef), *s = kvRefIsTaggedInt(subRef) ? nullptr : kvRefObject(subRef);
    // A tagged small-int key reaches the dict form boxed, as every input of an untagged handler.
    if (s != nullptr && KvList_CheckExact(c) && isCompactInt(s) &&
        !longIsNegative(reinterpret_cast<KvLongObject *>(s)) &&
        _KvLong_CompactValue(reinterpret_cast<KvLongObject *>(s)) < KvList_GET_SIZE(c))
        return succeed(instr, Op::STORE_SUBSCR_LIST_INT);
    KvTypeObject *tp = KV_TYPE(c);
    // As with subscripts, the slot is compared, which lets in subclasses that inherit the dict's
    // assignment.
    if (tp->tp_as_map && tp->tp_as_map->mp_ass_subscript == KvDict_Type.tp_as_map->mp_ass_subscript)
        return succeed(instr, Op::STORE_SUBSCR_DICT);
    fail(instr);
}

void _Kv_Specialize_UnpackSequence(KvTaggedRef seqRef, uint16_t *instr, int oparg) noexcept {
    if (kvRefIsTaggedInt(seqRef)) return fail(instr);
    KvObject *s = kvRefObject(seqRef);
    // The length must match the number of targets; a mismatch stays generic, where the error is
    // raised. Pairs have a form of their own for tuples, not for lists.
    if (KvTuple_CheckExact(s) && KvTuple_GET_SIZE(s) == oparg)
        return succeed(instr, oparg == 2 ? Op::UNPACK_SEQUENCE_TWO_TUPLE : Op::UNPACK_SEQUENCE_TUPLE);
    if (KvList_CheckExact(s) && KvList_GET_SIZE(s) == oparg) return succeed(instr, Op::UNPACK_SEQUENCE_LIST);
    fail(instr);
}

void _Kv_Specialize_ForIter(KvTaggedRef iterRef, KvTaggedRef nullOrIndex, uint16_t *instr, int oparg) noexcept {
    KvObject *it = kvRefObject(iterRef);
    // Null beside the iterator means that it is a real iterator object. Otherwise the value there
    // is a position, and the list, tuple or other object is walked by index.
    if (kvRefIsNull(nullOrIndex)) {
        if (KV_TYPE(it) == &KvRangeIter_Type) return succeed(instr, Op::FOR_ITER_RANGE);
        // The generator's return lands oparg + 2 units on, which the frame's resume offset must hold.
        if (KV_TYPE(it) == &KvGen_Type && oparg <= 32767 && !hookBlocks()) return succeed(instr, Op::FOR_ITER_GEN);
        return fail(instr);
    }
    if (KvList_CheckExact(it)) return succeed(instr, Op::FOR_ITER_LIST);
    if (KvTuple_CheckExact(it)) return succeed(instr, Op::FOR_ITER_TUPLE);
    succeed(instr, Op::FOR_ITER_VIRTUAL);
}

void _Kv_Specialize_Call(KvTaggedRef callableRef, KvTaggedRef selfOrNull, uint16_t *instr, int nargs) noexcept {
    // The tagged test must come first, because kvRefObject is only meaningful for a reference to
    // an object.
    bool ok = !kvRefIsTaggedInt(callableRef) && specialiseCall(kvRefObject(callableRef), selfOrNull, instr, nargs);
    if (KvErr_Occurred()) KvErr_Clear();
    if (!ok) fail(instr);
}

void _Kv_Specialize_CallKw(KvTaggedRef callableRef, uint16_t *instr) noexcept {
    bool ok = !kvRefIsTaggedInt(callableRef) && specialiseCallKw(kvRefObject(callableRef), instr);
    if (KvErr_Occurred()) KvErr_Clear();
    if (!ok) fail(instr);
}

void _Kv_Specialize_CallFunctionEx(KvTaggedRef callableRef, uint16_t *instr) noexcept {
    KvObject *callable = kvRefIsTaggedInt(callableRef) ? nullptr : kvRefObject(callableRef);
    if (callable != nullptr && KV_TYPE(callable) == &KvFunction_Type &&
        reinterpret_cast<KvFunctionObj *>(callable)->vectorcall == _KvFunction_Vectorcall) {
        // The function would suit the fast form but for the evaluator hook, so the attempt fails
        // and can be made again, rather than settling on the form for other callables.
        if (hookBlocks()) return fail(instr);
        return succeed(instr, Op::CALL_EX_KV);
    }
    succeed(instr, Op::CALL_EX_NON_KV_GENERAL);
}

void _Kv_Specialize_GetIter(KvTaggedRef iterableRef, uint16_t *instr) noexcept {
    // A tagged int is an int: it has neither slot.
    if (kvRefIsTaggedInt(iterableRef)) return fail(instr);
    KvTypeObject *tp = KV_TYPE(kvRefObject(iterableRef));
    // Iterating by index is preferred when the type offers it; the other form suits objects that
    // are their own iterator and need no new one.
    if (tp->tp_virtual_iter != nullptr) return succeed(instr, Op::GET_ITER_VIRTUAL);
    if (tp->tp_iter == KvObject_SelfIter) return succeed(instr, Op::GET_ITER_SELF);
    fail(instr);
}

void _Kv_Specialize_Send(KvTaggedRef receiverRef, uint16_t *instr) noexcept {
    if (kvRefIsTaggedInt(receiverRef)) return fail(instr);
    KvObject *receiver = kvRefObject(receiverRef);
    KvTypeObject *tp = KV_TYPE(receiver);
    if (tp == &KvGen_Type || tp == &KvCoro_Type) {
        // A generator or coroutine is resumed as a frame, which the hook must be able to see.
        if (hookBlocks()) return fail(instr);
        return succeed(instr, Op::SEND_GEN);
    }
    if (tp->tp_virtual_iter != nullptr) return succeed(instr, Op::SEND_VIRTUAL);
    if (tp == &_KvAsyncGenASend_Type) return succeed(instr, Op::SEND_ASYNC_GEN);
    fail(instr);
}

void _Kv_Specialize_LoadSuperAttr(KvTaggedRef globalSuperRef, KvTaggedRef clsRef, uint16_t *instr,
                                  int loadMethod) noexcept {
    if (kvRefIsTaggedInt(globalSuperRef) || kvRefIsTaggedInt(clsRef)) return fail(instr);
    // Identity shows that the name super still means the built-in class, not a replacement or a
    // subclass. The second operand must be a real class for the lookup to start from.
    if (kvRefObject(globalSuperRef) != reinterpret_cast<KvObject *>(&KvSuper_Type) ||
        !KvType_Check(kvRefObject(clsRef)))
        return fail(instr);
    succeed(instr, loadMethod ? Op::LOAD_SUPER_ATTR_METHOD : Op::LOAD_SUPER_ATTR_ATTR);
}
