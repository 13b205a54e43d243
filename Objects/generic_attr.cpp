// Objects/generic_attr.cpp: the generic attribute lookup and assignment most types install
// (data descriptor on the type, then the instance dict, then non-data descriptor or class
// attribute), the instance dict pointer, and the method lookup of call sites.
// References to the name, the type and the dict are held across descriptor calls and dict
// lookups, which may run code that changes the type or the instance.

#include "type_deps.h"
#include "internal/call.h"

using namespace kv;

namespace {

// Accepts str subclasses too. Code that needs an exact str, such as the inline-value probe, tests
// for that separately. On false the TypeError is already set, so callers just return their own
// failure value.
bool requireStrName(KvObject *name) {
    if (KvUnicode_Check(name)) return true;
    KvErr_Format(KvExc_TypeError, "attribute name must be string, not '%.200s'", KV_TYPE(name)->tp_name);
    return false;
}

// A type whose dict is still null has not been readied, and a lookup through it would miss
// inherited attributes. Readying happens here on first use, and false means KvType_Ready failed.
bool ensureReady(KvTypeObject *tp) { return _KvType_PeekDict(tp) != nullptr || KvType_Ready(tp) == 0; }

// The managed dict slot lies three pointers before the object header, so with 8-byte pointers it
// is at obj minus 24 bytes. The address is meaningful just for types that pass usesManagedDict.
KvObject **managedDictPtr(KvObject *obj) { return reinterpret_cast<KvObject **>(obj) - 3; }

// Either flag is enough: a type with inline values also owns the slot before the header, where its
// dict goes once one is made.
bool usesManagedDict(KvTypeObject *tp) {
    return (tp->tp_flags & (Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_INLINE_VALUES)) != 0;
}

// The name and object are attached after formatting, because the context helper works on the
// exception that is currently set.
void raiseNoAttribute(KvObject *obj, KvObject *name) {
    KvErr_Format(KvExc_AttributeError, "'%.100s' object has no attribute '%U'", KV_TYPE(obj)->tp_name, name);
    _KvObject_SetAttributeErrorContext(obj, name);
}

// With suppress set, an unset object member of a __slots__ class reads as absent without
// calling the descriptor (and so without raising).
bool isUnsetSlotMember(KvObject *descr, KvObject *obj) {
    // An exact type test, so that a descriptor of any other type still goes through its own
    // tp_descr_get.
    if (KV_TYPE(descr) != &KvMemberDescr_Type) return false;
    auto *md = reinterpret_cast<KvMemberDescrObject *>(descr);
    KvMemberEntry *m = md->d_member;
    // Other member types have no null state to test, and members flagged for an audit on read must
    // go through the descriptor.
    if (m->type != Kv_T_OBJREF || (m->flags & Kv_AUDIT_ON_READ)) return false;
    KvTypeObject *tp = KV_TYPE(obj);
    KvTypeObject *cls = md->d_common.d_type;
    // The offset is valid just for instances of the class that defined the member. For another
    // object it would point into unrelated memory, so the descriptor is left to deal with it.
    if (tp != cls && !KvType_IsSubtype(tp, cls)) return false;
    char *addr = reinterpret_cast<char *>(obj) + m->offset;
    // Here the offset counts from the end of the variable-size items, rounded up to 8 bytes. Three
    // items of 4 bytes take 12, and (12 + 7) & ~7 moves the address on by 16.
    if (m->flags & Kv_OFFSET_AFTER_ITEMS) {
        Kv_ssize_t items = tp->tp_itemsize * KV_SIZE(obj);
        addr += (items + 7) & ~Kv_ssize_t{7};
    }
    return *reinterpret_cast<KvObject **>(addr) == nullptr;
}

// With suppress, null without an exception means the descriptor reported the attribute as absent.
// Any exception other than AttributeError stays set, so callers must test for one to tell the two
// apart.
KvObject *callGet(KvDescrGetFn get, KvObject *descr, KvObject *obj, int suppress) {
    KvObject *res = get(descr, obj, reinterpret_cast<KvObject *>(KV_TYPE(obj)));
    if (!res && suppress && KvErr_ExceptionMatches(KvExc_AttributeError)) KvErr_Clear();
    return res;
}

// kMiss is a final answer about the instance, so the dict can be skipped. kUseDict means that the
// inline values could not answer and the instance dict has to be consulted.
enum class Inline { kHit, kMiss, kUseDict };

// Probes an instance's inline values without making a dict. On a hit *out holds a new
// reference; a miss means the name is not an instance attribute at all.
Inline probeInline(KvObject *obj, KvObject *name, KvObject **out) {
    *out = nullptr;
    // A str subclass may define its own hash and equality, so it is sent to the dict lookup, which
    // honours them.
    if (!(KV_TYPE(obj)->tp_flags & Kv_TPFLAGS_INLINE_VALUES) || !KvUnicode_CheckExact(name)) return Inline::kUseDict;
    // A false return means the inline values cannot be used for this object. A true return with a
    // null *out means they were searched and the name is not set.
    if (!_KvObject_LookupInlineAttr(obj, name, out)) return Inline::kUseDict;
    return *out ? Inline::kHit : Inline::kMiss;
}

// The instance dict for reading, as a new reference; null without an error when there is none.
KvObject *instanceDictForRead(KvObject *obj) {
    KvTypeObject *tp = KV_TYPE(obj);
    if (usesManagedDict(tp)) {
        KvObject *d = *managedDictPtr(obj);
        if (d) return Kv_NEWREF(d);
        // Getting here means the inline probe gave no answer, for example because the name is a
        // str subclass. The dict is then built from the inline values, and a null result can carry
        // an error, which callers check with KvErr_Occurred.
        if (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) return Kv_XNEWREF(_KvObject_ManagedDictOrCreate(obj));
        return nullptr;
    }
    KvObject **ptr = _KvObject_ComputedDictPtr(obj);
    // The slot may exist and still be empty, because the dict is created on the first store.
    return ptr && *ptr ? Kv_NEWREF(*ptr) : nullptr;
}

// Stores or deletes name in the dict behind ptr, creating it when needed. A missing name
// on deletion raises KeyError, which the caller turns into AttributeError.
int storeThroughDictPtr(KvObject **ptr, KvObject *name, KvObject *value) {
    if (!*ptr) {
        // Deleting from an instance that has no dict must not create one just to find it empty, so
        // the KeyError is raised directly.
        if (!value) {
            KvErr_SetObject(KvExc_KeyError, name);
            return -1;
        }
        *ptr = KvDict_New();
        if (!*ptr) return -1;
    }
    // Hashing or comparing keys can run code that replaces the instance's dict. This extra
    // reference keeps the dict alive until the operation returns.
    Ref d = Ref::borrow(*ptr);
    return value ? KvDict_SetItem(d.get(), name, value) : KvDict_DelItem(d.get(), name);
}

}  // namespace

extern "C" {

// Turns tp_dictoffset into an address: a positive offset counts from the start of the object, zero
// means no dict slot, and a negative one counts back from the end of a variable-size object.
// Managed dicts are not handled here.
KvObject **_KvObject_ComputedDictPtr(KvObject *obj) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    Kv_ssize_t offset = tp->tp_dictoffset;
    if (offset == 0) return nullptr;
    if (offset < 0) {
        // Some types keep a sign in the size field, so the absolute value gives the number of
        // items.
        Kv_ssize_t size = KV_SIZE(obj) < 0 ? -KV_SIZE(obj) : KV_SIZE(obj);
        // With a basic size of 32, three items of 4 bytes and an offset of -8, the total 44 rounds
        // up to 48 and the slot is at byte 40.
        offset += (size * tp->tp_itemsize + tp->tp_basicsize + 7) & ~Kv_ssize_t{7};
    }
    return reinterpret_cast<KvObject **>(reinterpret_cast<char *>(obj) + offset);
}

// The returned address may hold null when no dict has been made yet. For types with inline values
// the dict is created first, since a caller looking at an empty slot would otherwise miss the
// values stored inline.
KvObject **_KvObject_GetDictPtr(KvObject *obj) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    if (!usesManagedDict(tp)) return _KvObject_ComputedDictPtr(obj);
    KvObject **ptr = managedDictPtr(obj);
    if (!*ptr && (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) && !_KvObject_ManagedDictOrCreate(obj)) {
        // The creation error is dropped, so a null return covers both a type without a dict slot
        // and a failure to make the dict.
        KvErr_Clear();
        return nullptr;
    }
    return ptr;
}

// Records which name was looked up on which object in the current AttributeError. Returns 0 when
// there is nothing to do or it succeeded, with the exception still set, and 1 when recording
// failed.
int _KvObject_SetAttributeErrorContext(KvObject *obj, KvObject *name) noexcept {
    if (!KvErr_Occurred() || !KvErr_ExceptionMatches(KvExc_AttributeError)) return 0;
    // The exception is taken out of the thread state, so the attribute stores below start without
    // a pending error. Each path afterwards must either restore it or release it.
    KvObject *exc = KvErr_GetRaisedException();
    // The cast below relies on the AttributeError layout, so anything that is not an instance of
    // that type is put back untouched.
    if (!KvErr_GivenExceptionMatches(exc, KvExc_AttributeError) ||
        !KvType_IsSubtype(KV_TYPE(exc), reinterpret_cast<KvTypeObject *>(KvExc_AttributeError))) {
        KvErr_SetRaisedException(exc);
        return 0;
    }
    auto *ae = reinterpret_cast<KvAttributeErrorObject *>(exc);
    auto empty = [](KvObject *o) { return o == nullptr || o == Kv_None; };
    // Filled in just when both fields are empty. An error that came from a nested lookup keeps the
    // name and object of the place where it arose.
    if (empty(ae->name) && empty(ae->obj)) {
        KvObject *nameKey = internedName("name");
        KvObject *objKey = internedName("obj");
        if (!nameKey || !objKey || KvObject_SetAttr(exc, nameKey, name) < 0 ||
            KvObject_SetAttr(exc, objKey, obj) < 0) {
            // The original exception is given up here, and the error from the failed step takes
            // its place.
            Kv_DECREF(exc);
            return 1;
        }
    }
    KvErr_SetRaisedException(exc);
    return 0;
}

// Null with an exception is a failure. With suppress set, null without an exception means the
// attribute is absent, which spares callers the cost of raising and clearing an AttributeError.
KvObject *_KvObject_GenericGetAttrWithDict(KvObject *obj, KvObject *name, KvObject *dict,
                                           int suppress) noexcept {
    if (!requireStrName(name)) return nullptr;
    KvTypeObject *tp = KV_TYPE(obj);
    if (!ensureReady(tp)) return nullptr;
    Ref nameHold = Ref::borrow(name);
    Ref descr{_KvType_LookupRef(tp, name)};
    KvDescrGetFn get = nullptr;
    if (descr) {
        get = KV_TYPE(descr.get())->tp_descr_get;
        // A descriptor with both get and set takes priority over the instance dict, so it is
        // called before the instance is looked at.
        if (get && KV_TYPE(descr.get())->tp_descr_set) {
            if (suppress && isUnsetSlotMember(descr.get(), obj)) return nullptr;
            return callGet(get, descr.get(), obj, suppress);
        }
    }
    KvObject *inlineValue;
    // A dict passed by the caller replaces the instance's own storage entirely, so inline values
    // are not probed. inlineValue is written by the probe and read just on a hit.
    Inline probe = dict ? Inline::kUseDict : probeInline(obj, name, &inlineValue);
    if (probe == Inline::kHit) return inlineValue;
    Ref d;
    if (probe == Inline::kUseDict) {
        d = dict ? Ref::borrow(dict) : Ref{instanceDictForRead(obj)};
        // No dict is a normal case and the search goes on, while a failure to build one ends it.
        if (!d && KvErr_Occurred()) return nullptr;
    }
    if (d) {
        KvObject *res = nullptr;
        // The result is positive for found, zero for missing and negative for an error raised
        // while hashing or comparing the key.
        int r = KvDict_GetItemRef(d.get(), name, &res);
        if (r > 0) return res;
        if (r < 0) {
            // With suppress, an AttributeError from a key comparison counts as a miss, and the
            // search continues with the class attribute.
            if (!(suppress && KvErr_ExceptionMatches(KvExc_AttributeError))) return nullptr;
            KvErr_Clear();
        }
    }
    // The instance had no such name, so the non-data descriptor found earlier, typically a
    // function, is bound now.
    if (get) return callGet(get, descr.get(), obj, suppress);
    // A plain class attribute is returned as it is, and release hands the lookup's reference to
    // the caller.
    if (descr) return descr.release();
    if (!suppress) raiseNoAttribute(obj, name);
    return nullptr;
}

KvObject *KvObject_GenericGetAttr(KvObject *obj, KvObject *name) noexcept {
    return _KvObject_GenericGetAttrWithDict(obj, name, nullptr, 0);
}

// A null value means deletion, here and in the calls below. A non-null dict is used in place of
// the instance's own storage, but data descriptors on the type still come first.
int _KvObject_GenericSetAttrWithDict(KvObject *obj, KvObject *name, KvObject *value,
                                     KvObject *dict) noexcept {
    if (!requireStrName(name)) return -1;
    KvTypeObject *tp = KV_TYPE(obj);
    if (!ensureReady(tp)) return -1;
    Ref nameHold = Ref::borrow(name);
    Ref typeHold = Ref::borrow(reinterpret_cast<KvObject *>(tp));
    Ref descr{_KvType_LookupRef(tp, name)};
    if (descr) {
        // The descriptor's result is returned directly, so a KeyError raised by a setter is not
        // turned into AttributeError by the code at the end.
        if (KvDescrSetFn set = KV_TYPE(descr.get())->tp_descr_set) return set(descr.get(), obj, value);
    }
    int res;
    if (dict) {
        res = value ? KvDict_SetItem(dict, name, value) : KvDict_DelItem(dict, name);
    } else if ((tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) && inlineValues(obj)->sv_valid) {
        // A dict made from the inline values still views them, so storing there serves both.
        res = _KvObject_StoreInlineAttr(obj, inlineValues(obj), name, value);
    } else if (usesManagedDict(tp)) {
        KvObject **ptr = managedDictPtr(obj);
        // The inline values are no longer valid and the slot is empty, so a dict has to be made
        // before storing. If that fails, the store fails too.
        if (!*ptr && (tp->tp_flags & Kv_TPFLAGS_INLINE_VALUES) && !_KvObject_ManagedDictOrCreate(obj)) return -1;
        res = storeThroughDictPtr(ptr, name, value);
    } else if (KvObject **ptr = _KvObject_ComputedDictPtr(obj)) {
        res = storeThroughDictPtr(ptr, name, value);
    } else {
        // The instance has nowhere to store the name. A class attribute that exists without a
        // setter is reported as read-only, and otherwise the text depends on whether the type uses
        // this generic setter directly.
        if (descr) {
            KvErr_Format(KvExc_AttributeError, "'%.100s' object attribute '%U' is read-only", tp->tp_name, name);
        } else if (tp->tp_setattro == KvObject_GenericSetAttr) {
            KvErr_Format(KvExc_AttributeError,
                         "'%.100s' object has no attribute '%U' and no __dict__ for setting new attributes",
                         tp->tp_name, name);
            _KvObject_SetAttributeErrorContext(obj, name);
        } else {
            raiseNoAttribute(obj, name);
        }
        return -1;
    }
    // The dict reports deletion of a missing key as KeyError, but callers of attribute functions
    // expect AttributeError with the name and object attached.
    if (res < 0 && KvErr_ExceptionMatches(KvExc_KeyError)) {
        KvErr_Clear();
        raiseNoAttribute(obj, name);
    }
    return res;
}

int KvObject_GenericSetAttr(KvObject *obj, KvObject *name, KvObject *value) noexcept {
    return _KvObject_GenericSetAttrWithDict(obj, name, value, nullptr);
}

int KvObject_GenericSetDict(KvObject *obj, KvObject *value, void *closure) noexcept {
    // The setter of a getset entry receives null when the attribute is deleted.
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "cannot delete __dict__");
        return -1;
    }
    return _KvObject_StoreDict(obj, value);
}

// Returns 1 when *method is an unbound method, and the caller must then pass obj as first
// argument. Returns 0 when the attribute is complete and obj must not be added. Failures return 0
// as well, so the return value alone does not show success.
int _KvObject_GetMethod(KvObject *obj, KvObject *name, KvObject **method) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    if (!ensureReady(tp)) return 0;
    // A custom tp_getattro has to see the lookup, and a str subclass needs the full path, so both
    // give up the shortcut.
    if (tp->tp_getattro != KvObject_GenericGetAttr || !KvUnicode_CheckExact(name)) {
        *method = KvObject_GetAttr(obj, name);
        return 0;
    }
    Ref descr{_KvType_LookupRef(tp, name)};
    bool methFound = false;
    KvDescrGetFn get = nullptr;
    if (descr) {
        // Binding is put off so that no bound method object is made for a call. The instance is
        // still searched first, because an instance attribute of the same name hides a method.
        if (KV_TYPE(descr.get())->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) {
            methFound = true;
        } else {
            get = KV_TYPE(descr.get())->tp_descr_get;
            if (get && KV_TYPE(descr.get())->tp_descr_set) {
                *method = get(descr.get(), obj, reinterpret_cast<KvObject *>(tp));
                return 0;
            }
        }
    }
    KvObject *inlineValue;
    Inline probe = probeInline(obj, name, &inlineValue);
    if (probe == Inline::kHit) {
        *method = inlineValue;
        return 0;
    }
    Ref d{probe == Inline::kUseDict ? instanceDictForRead(obj) : nullptr};
    if (!d && KvErr_Occurred()) {
        *method = nullptr;
        return 0;
    }
    if (d) {
        KvObject *res = nullptr;
        int r = KvDict_GetItemRef(d.get(), name, &res);
        // Covers both found and failed lookups: res started as null and holds a value just when
        // one was found.
        if (r != 0) {
            *method = res;
            return 0;
        }
    }
    if (methFound) {
        *method = descr.release();
        return 1;
    }
    if (get) {
        *method = get(descr.get(), obj, reinterpret_cast<KvObject *>(tp));
        return 0;
    }
    if (descr) {
        *method = descr.release();
        return 0;
    }
    raiseNoAttribute(obj, name);
    *method = nullptr;
    return 0;
}

}  // extern "C"

// ---- object-level entry points ----


namespace {

// 1 value, 0 missing (AttributeError cleared), -1 other error.
int optionalFromResult(KvObject *res, KvObject **out) {
    *out = res;
    if (res) return 1;
    if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return -1;
    KvErr_Clear();
    return 0;
}

// The text is passed as an argument to a fixed format, so a percent sign in it would not be taken
// as a directive.
void reportHasAttr(const char *text) {
    writeUnraisable("%s", text);
}

}  // namespace

extern "C" {

KvObject *KvObject_GetAttr(KvObject *obj, KvObject *name) noexcept {
    if (!requireStrName(name)) return nullptr;
    KvTypeObject *tp = KV_TYPE(obj);
    KvObject *res;
    // The slot that takes a str object is preferred, and the older one that takes a C string is
    // the fallback.
    if (tp->tp_getattro) {
        res = tp->tp_getattro(obj, name);
    } else if (tp->tp_getattr) {
        const char *utf8 = KvUnicode_AsUTF8(name);
        if (!utf8) return nullptr;
        res = tp->tp_getattr(obj, const_cast<char *>(utf8));
    } else {
        KvErr_Format(KvExc_AttributeError, "'%.100s' object has no attribute '%U'", tp->tp_name, name);
        res = nullptr;
    }
    // Does nothing unless an AttributeError is set whose name and object are both empty, so it can
    // be called after any failure.
    if (!res) _KvObject_SetAttributeErrorContext(obj, name);
    return res;
}

KvObject *KvObject_GetAttrString(KvObject *obj, const char *name) noexcept {
    KvTypeObject *tp = KV_TYPE(obj);
    // The C string slot comes first here, the reverse of KvObject_GetAttr, because it needs no str
    // object to be made.
    if (tp->tp_getattr) return tp->tp_getattr(obj, const_cast<char *>(name));
    Ref n{KvUnicode_FromString(name)};
    if (!n) return nullptr;
    return KvObject_GetAttr(obj, n.get());
}

KvObject *_KvObject_GetAttrId(KvObject *obj, KvIdentifierRecord *id) noexcept {
    // The name is borrowed from the identifier record, so it is not released here.
    KvObject *name = _KvUnicode_FromId(id);
    if (!name) return nullptr;
    return KvObject_GetAttr(obj, name);
}

KvTaggedRef _KvObject_GetAttrStackRef(KvObject *obj, KvObject *name) noexcept {
    // Lookups on type objects go straight to the core function, which returns a tagged reference
    // itself.
    if (KV_TYPE(obj)->tp_getattro == typeGetAttro) {
        KvTaggedRef r = _KvType_GetAttrCore(reinterpret_cast<KvTypeObject *>(obj), name, nullptr);
        if (taggedIsNull(r)) _KvObject_SetAttributeErrorContext(obj, name);
        return r;
    }
    KvObject *res = KvObject_GetAttr(obj, name);
    if (!res) return kNullTaggedRef;
    // Aligned object pointers have a zero low bit, which leaves it free as a tag. An immortal
    // object at 0x1000 is returned as 0x1001, and other objects keep their address unchanged.
    if (KV_IS_IMMORTAL(res)) return KvTaggedRef{reinterpret_cast<uintptr_t>(res) | 1};
    return KvTaggedRef{reinterpret_cast<uintptr_t>(res)};
}

// Returns 1 with a new reference, 0 for an absent attribute with no exception set, or -1 with one
// set. The types with known lookup functions are handled first, without creating an AttributeError
// that would be cleared at once.
int KvObject_GetOptionalAttr(KvObject *obj, KvObject *name, KvObject **result) noexcept {
    *result = nullptr;
    if (!obj || !name) return kv::nullArgumentInt();
    KvTypeObject *tp = KV_TYPE(obj);
    if (tp->tp_getattro == KvObject_GenericGetAttr) {
        *result = _KvObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
        if (*result) return 1;
        // The suppressing lookup returns null in both cases, so a pending exception is what
        // separates failure from absence.
        return KvErr_Occurred() ? -1 : 0;
    }
    if (tp->tp_getattro == typeGetAttro) {
        if (!requireStrName(name)) return -1;
        int missing = 0;
        *result = typeGetAttrSuppress(reinterpret_cast<KvTypeObject *>(obj), name, &missing);
        if (*result) return 1;
        if (missing) return 0;
        // A descriptor on the type that raises AttributeError also means "absent".
        return optionalFromResult(nullptr, result);
    }
    if (tp->tp_getattro == _KvModule_GetAttro) {
        *result = _KvModule_GetAttroImpl(obj, name, 1);
        if (*result) return 1;
        return KvErr_Occurred() ? -1 : 0;
    }
    KvObject *res;
    if (tp->tp_getattro) {
        // An unknown lookup function may raise AttributeError to say the name is missing, and
        // optionalFromResult then clears it.
        res = tp->tp_getattro(obj, name);
    } else if (tp->tp_getattr) {
        if (!requireStrName(name)) return -1;
        const char *utf8 = KvUnicode_AsUTF8(name);
        if (!utf8) return -1;
        res = tp->tp_getattr(obj, const_cast<char *>(utf8));
    } else {
        // A type with neither slot has no attributes at all, so the name is absent rather than an
        // error.
        return 0;
    }
    return optionalFromResult(res, result);
}

int KvObject_GetOptionalAttrString(KvObject *obj, const char *name, KvObject **result) noexcept {
    *result = nullptr;
    if (!obj || !name) return kv::nullArgumentInt();
    KvTypeObject *tp = KV_TYPE(obj);
    if (tp->tp_getattr) return optionalFromResult(tp->tp_getattr(obj, const_cast<char *>(name)), result);
    Ref n{KvUnicode_FromString(name)};
    if (!n) return -1;
    return KvObject_GetOptionalAttr(obj, n.get(), result);
}

int KvObject_HasAttrWithError(KvObject *obj, KvObject *name) noexcept {
    KvObject *res;
    int r = KvObject_GetOptionalAttr(obj, name, &res);
    // The callee sets res to null before anything can fail, so releasing it is valid for every
    // return code.
    Kv_XDECREF(res);
    return r;
}

int KvObject_HasAttrStringWithError(KvObject *obj, const char *name) noexcept {
    KvObject *res;
    int r = KvObject_GetOptionalAttrString(obj, name, &res);
    Kv_XDECREF(res);
    return r;
}

int KvObject_HasAttr(KvObject *obj, KvObject *name) noexcept {
    int r = KvObject_HasAttrWithError(obj, name);
    // The result of this older interface has no room for errors, so an exception is reported as
    // unraisable and the answer becomes "no attribute".
    if (r < 0) {
        reportHasAttr("Exception ignored in KvObject_HasAttr(); consider using KvObject_HasAttrWithError(), "
                      "KvObject_GetOptionalAttr() or KvObject_GetAttr()");
        return 0;
    }
    return r;
}

int KvObject_HasAttrString(KvObject *obj, const char *name) noexcept {
    int r = KvObject_HasAttrStringWithError(obj, name);
    if (r < 0) {
        reportHasAttr("Exception ignored in KvObject_HasAttrString(); consider using "
                      "KvObject_HasAttrStringWithError(), KvObject_GetOptionalAttrString() or "
                      "KvObject_GetAttrString()");
        return 0;
    }
    return r;
}

// A null object counts as not abstract. Otherwise the truth value of the attribute is returned,
// and -1 when the lookup or the truth test fails.
int _KvObject_HasAbstractFlag(KvObject *obj) noexcept {
    if (!obj) return 0;
    KvObject *name = internedName("__isabstractmethod__");
    if (!name) return -1;
    KvObject *res;
    int r = KvObject_GetOptionalAttr(obj, name, &res);
    if (r <= 0) return r;
    r = KvObject_IsTrue(res);
    Kv_DECREF(res);
    return r;
}

int KvObject_SetAttr(KvObject *obj, KvObject *name, KvObject *value) noexcept {
    // A null value would delete the attribute. With an exception pending it more likely comes from
    // a failed call, so nothing is deleted and a SystemError is raised with the earlier exception
    // chained to it.
    if (!value && KvErr_Occurred()) {
        KvObject *exc = KvErr_GetRaisedException();
        KvErr_SetString(KvExc_SystemError,
                        "KvObject_SetAttr() must not be called with NULL value and an exception set");
        _KvErr_ChainExceptions1(exc);
        return -1;
    }
    if (!requireStrName(name)) return -1;
    KvObject *n = Kv_NEWREF(name);
    // Interning may replace n with the canonical string and move the reference to it, so the Ref
    // that releases it is built afterwards.
    KvUnicode_InternInPlace(&n);
    Ref interned{n};
    KvTypeObject *tp = KV_TYPE(obj);
    if (tp->tp_setattro) return tp->tp_setattro(obj, n, value);
    if (tp->tp_setattr) {
        const char *utf8 = KvUnicode_AsUTF8(n);
        if (!utf8) return -1;
        return tp->tp_setattr(obj, const_cast<char *>(utf8), value);
    }
    const char *what = value ? "assign to" : "del";
    // A type that can be read but has no setter gets a different message from one without any
    // attribute slots.
    if (tp->tp_getattr || tp->tp_getattro)
        KvErr_Format(KvExc_TypeError, "'%.100s' object has only read-only attributes (%s .%U)", tp->tp_name, what, n);
    else
        KvErr_Format(KvExc_TypeError, "'%.100s' object has no attributes (%s .%U)", tp->tp_name, what, n);
    return -1;
}

int KvObject_SetAttrString(KvObject *obj, const char *name, KvObject *value) noexcept {
    // Checked here as well as in KvObject_SetAttr, because a type with tp_setattr is served below
    // without reaching that function.
    if (!value && KvErr_Occurred()) {
        KvObject *exc = KvErr_GetRaisedException();
        KvErr_SetString(KvExc_SystemError,
                        "KvObject_SetAttrString() must not be called with NULL value and an exception set");
        _KvErr_ChainExceptions1(exc);
        return -1;
    }
    KvTypeObject *tp = KV_TYPE(obj);
    if (tp->tp_setattr) return tp->tp_setattr(obj, const_cast<char *>(name), value);
    KvObject *n = KvUnicode_InternFromString(name);
    if (!n) return -1;
    Ref held{n};
    return KvObject_SetAttr(obj, n, value);
}

int KvObject_DelAttr(KvObject *obj, KvObject *name) noexcept { return KvObject_SetAttr(obj, name, nullptr); }

int KvObject_DelAttrString(KvObject *obj, const char *name) noexcept {
    return KvObject_SetAttrString(obj, name, nullptr);
}

// The call-site form of the method lookup, where *self_slot owns the object. On 1 the object stays
// there as first argument for the unbound method. On 0 the slot is cleared because *method_slot
// needs no self, and on -1 both slots end up null.
int _KvObject_LookupMethodRef(KvThreadState *tstate, KvObject **self_slot, KvObject *name,
                              KvObject **method_slot) noexcept {
    KvObject *obj = *self_slot;
    KvTypeObject *tp = KV_TYPE(obj);
    auto fail = [&]() {
        Kv_CLEAR(*self_slot);
        *method_slot = nullptr;
        return -1;
    };
    // The argument is computed before this runs, so the object stays alive through the lookup.
    // Self is released last, since that may destroy the object and run its cleanup code.
    auto value = [&](KvObject *v) {
        if (!v) return fail();
        *method_slot = v;
        Kv_CLEAR(*self_slot);
        return 0;
    };
    if (!ensureReady(tp)) return fail();
    if (tp->tp_getattro != KvObject_GenericGetAttr || !KvUnicode_CheckExact(name))
        return value(KvObject_GetAttr(obj, name));
    Ref descr{_KvType_LookupRef(tp, name)};
    KvDescrGetFn get = nullptr;
    bool methFound = false;
    if (descr) {
        if (KV_TYPE(descr.get())->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR) {
            // As in _KvObject_GetMethod, the method is kept unbound while the instance is searched
            // for an attribute that hides it.
            methFound = true;
        } else {
            get = KV_TYPE(descr.get())->tp_descr_get;
            if (get && KV_TYPE(descr.get())->tp_descr_set)
                return value(get(descr.get(), obj, reinterpret_cast<KvObject *>(tp)));
        }
    }
    KvObject *inlineValue;
    Inline probe = probeInline(obj, name, &inlineValue);
    if (probe == Inline::kHit) return value(inlineValue);
    Ref d{probe == Inline::kUseDict ? instanceDictForRead(obj) : nullptr};
    if (!d && KvErr_Occurred()) return fail();
    if (d) {
        KvObject *res = nullptr;
        int r = KvDict_GetItemRef(d.get(), name, &res);
        if (r < 0) return fail();
        if (r > 0) return value(res);
    }
    // The self slot is deliberately left filled here, unlike on the other ways out.
    if (methFound) {
        *method_slot = descr.release();
        return 1;
    }
    if (get) return value(get(descr.get(), obj, reinterpret_cast<KvObject *>(tp)));
    if (descr) return value(descr.release());
    raiseNoAttribute(obj, name);
    return fail();
}

}  // extern "C"
