// Objects/baseobject.cpp: `object`, the root of every class hierarchy: its argument rules
// for __init__ and __new__, default repr/str/comparison, __format__, __sizeof__, __dir__,
// the two subclass hooks, and __class__ assignment with its layout-compatibility test.

#include "type_deps.h"

#include <algorithm>
#include <cstring>
#include "internal/alloc_guard.h"
#include "internal/frameobject.h"
#include "internal/gen.h"
#include "internal/long.h"
#include "internal/object_reduce.h"

using namespace kv;


namespace {

// Types are passed to the object API as plain objects; the cast changes no reference count.
KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

bool hasExcessArgs(KvObject *args, KvObject *kwds) {
    // Null, an empty tuple and an empty dict all count as no arguments. A `kwds` that is not a
    // dict is ignored rather than measured.
    return (args && KvTuple_GET_SIZE(args) > 0) || (kwds && KvDict_Check(kwds) && KvDict_Size(kwds) > 0);
}

// Declared ahead because objectInit and objectNew each test whether the type still has the other
// in its slot.
int objectInit(KvObject *self, KvObject *args, KvObject *kwds);
KvObject *objectNew(KvTypeObject *type, KvObject *args, KvObject *kwds);

// Works as a pair with objectNew: surplus arguments are an error unless the class overrides the
// other half of construction and so may have used them. A class with its own `__new__` and the
// inherited `__init__` reaches the final return 0, so `C(1)` passes here.
int objectInit(KvObject *self, KvObject *args, KvObject *kwds) {
    if (!hasExcessArgs(args, kwds)) return 0;
    KvTypeObject *type = KV_TYPE(self);
    // The type has its own tp_init, so this call came up from an override that handed its
    // arguments on. That is an error whatever tp_new is.
    if (type->tp_init != objectInit) {
        KvErr_SetString(KvExc_TypeError, "object.__init__() takes exactly one argument (the instance to initialize)");
        return -1;
    }
    // Neither slot is overridden, so nothing could have consumed the arguments.
    if (type->tp_new == objectNew) {
        KvErr_Format(KvExc_TypeError, "%.200s.__init__() takes exactly one argument (the instance to initialize)",
                     type->tp_name);
        return -1;
    }
    return 0;
}

// Sorted abstract method names joined with "', '"; also the count. New str or null.
KvObject *joinedAbstractNames(KvObject *names, Kv_ssize_t *count) {
    // Accepts whatever can be iterated. The order the iterator gives does not matter, since the
    // names are sorted below.
    Ref iter{KvObject_GetIter(names)};
    if (!iter) return nullptr;
    std::vector<Ref> items;
    // The names come from the class, as many as it has.
    while (KvObject *item = KvIter_Next(iter.get())) {
        // Takes ownership before the vector grows, so the item is released if the push fails.
        Ref held{item};
        if (!growOrNoMemory([&] { items.push_back(std::move(held)); })) return nullptr;
    }
    // KvIter_Next returns null both at the end and on failure; the error indicator is what tells
    // the two apart.
    if (KvErr_Occurred()) return nullptr;
    bool failed = false;
    // A comparison may raise, but the comparator has no way to stop the sort. After the first
    // failure it answers false without calling into the objects again, the sort runs out, and the
    // order is thrown away below.
    std::stable_sort(items.begin(), items.end(), [&](const Ref &a, const Ref &b) {
        if (failed) return false;
        int r = KvObject_RichCompareBool(a.get(), b.get(), KvCmp_LESS);
        if (r < 0) failed = true;
        return r > 0;
    });
    if (failed) return nullptr;
    *count = static_cast<Kv_ssize_t>(items.size());
    Ref joined{KvUnicode_FromString("")};
    // The separator carries the inner quotes and the caller's format the outer ones. Names `a` and
    // `b` are joined as `a', 'b`, which the message shows as `'a', 'b'`.
    Ref sep{KvUnicode_FromString("', '")};
    if (!joined || !sep) return nullptr;
    for (size_t i = 0; i < items.size(); i++) {
        // Sorting only needs items that compare with each other, so a list of non-strings can get
        // this far. The index in the message is the position after sorting.
        if (!KvUnicode_Check(items[i].get())) {
            KvErr_Format(KvExc_TypeError, "sequence item %zd: expected str instance, %.80s found",
                         static_cast<Kv_ssize_t>(i), KV_TYPE(items[i].get())->tp_name);
            return nullptr;
        }
        // The concatenation is evaluated before reset drops the old string, so its left operand is
        // still alive. If it fails, `joined` is null and the next line skips its own
        // concatenation.
        if (i > 0) joined.reset(KvUnicode_Concat(joined.get(), sep.get()));
        if (joined) joined.reset(KvUnicode_Concat(joined.get(), items[i].get()));
        if (!joined) return nullptr;
    }
    return joined.release();
}

// The mirror image of objectInit: arguments are let through when the class has its own tp_init,
// which will receive them. After that check comes the abstract test, and a concrete type simply
// gets its zero-item allocation from tp_alloc.
KvObject *objectNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    if (hasExcessArgs(args, kwds)) {
        // The type has its own tp_new, so an override passed its arguments up to this one.
        if (type->tp_new != objectNew) {
            KvErr_SetString(KvExc_TypeError, "object.__new__() takes exactly one argument (the type to instantiate)");
            return nullptr;
        }
        // With both slots inherited, `C(1)` stops here, before an instance is allocated.
        if (type->tp_init == objectInit) {
            KvErr_Format(KvExc_TypeError, "%.200s() takes no arguments", type->tp_name);
            return nullptr;
        }
    }
    // From here on the type is abstract, and every path ends in null with an error set; the code
    // below just builds the message.
    if (!(type->tp_flags & Kv_TPFLAGS_IS_ABSTRACT)) return type->tp_alloc(type, 0);
    KvObject *key = internedName("__abstractmethods__");
    if (!key) return nullptr;
    KvObject *names = nullptr;
    KvObject *dict = _KvType_BorrowDict(type);
    // A negative result is a failed lookup, while a missing key leaves `names` null. For `type`
    // itself, or a type without a dict, the lookup is skipped and `names` stays null too, which
    // ends in the AttributeError below.
    if (type != &KvType_Type && dict && KvDict_GetItemRef(dict, key, &names) < 0) return nullptr;
    // The lookup handed out a strong reference; `held` releases it on each return below.
    Ref held{names};
    if (!names) {
        KvErr_SetObject(KvExc_AttributeError, key);
        return nullptr;
    }
    Kv_ssize_t count = 0;
    Ref joined{joinedAbstractNames(names, &count)};
    if (!joined) return nullptr;
    // The count picks the plural: one name reads `abstract method 'a'`, two read `abstract methods
    // 'a', 'b'`.
    KvErr_Format(KvExc_TypeError,
                 "Can't instantiate abstract class %s without an implementation for abstract method%s '%U'",
                 type->tp_name, count >= 2 ? "s" : "", joined.get());
    return nullptr;
}

// Frees through the type's own tp_free, so memory goes back the way that type prescribes, which
// may differ from KvObject_Free for a subclass.
void objectDealloc(KvObject *self) { KV_TYPE(self)->tp_free(self); }

KvObject *objectRepr(KvObject *self) {
    KvTypeObject *type = KV_TYPE(self);
    // The module is optional decoration: a failed lookup has its error cleared and a module that
    // is not a str is dropped, and both cases fall back to the short form. A failed qualified
    // name, in contrast, is passed on to the caller.
    Ref mod{_KvType_ComputeModuleName(type)};
    if (!mod)
        KvErr_Clear();
    else if (!KvUnicode_Check(mod.get()))
        mod.reset();
    Ref qual{_KvType_QualNameGetter(type)};
    if (!qual) return nullptr;
    // Class `A.B` in module `m` shows as `<m.A.B object at ...>`. Types from `builtins`, and those
    // with no usable module, show tp_name without a prefix.
    if (mod && !KvUnicode_EqualToUTF8(mod.get(), "builtins"))
        return KvUnicode_FromFormat("<%U.%U object at %p>", mod.get(), qual.get(), self);
    return KvUnicode_FromFormat("<%s object at %p>", type->tp_name, self);
}

KvObject *objectStr(KvObject *self) {
    // Going through the slot makes a class that overrides just its repr show the same text for
    // str. The fallback covers a type whose slot is null.
    KvReprFn repr = KV_TYPE(self)->tp_repr;
    return repr ? repr(self) : objectRepr(self);
}

// Only equality and inequality have a default; ordering operators give NotImplemented.
KvObject *objectRichCompare(KvObject *self, KvObject *other, int op) {
    switch (op) {
    case KvCmp_EQUAL:
        // Identity proves equality, but differing objects are not declared unequal. NotImplemented
        // leaves the other operand a chance to answer.
        if (self == other) Kv_RETURN_TRUE;
        Kv_RETURN_NOTIMPLEMENTED;
    case KvCmp_NOT_EQUAL: {
        // Inequality is derived from the type's own equality, so a class that overrides equality
        // alone gets a matching `!=`. The slot is asked, not the EQUAL case above, which would
        // ignore the override.
        KvRichCmpFn cmp = KV_TYPE(self)->tp_richcompare;
        if (!cmp) Kv_RETURN_NOTIMPLEMENTED;
        KvObject *res = cmp(self, other, KvCmp_EQUAL);
        // NotImplemented must be passed on as it is; taken as a truth value it would be turned
        // into an answer. Null carries the error from the comparison.
        if (!res || res == Kv_NotImplemented) return res;
        // An overridden equality may return any object, so its truth is tested, and that test can
        // fail as well. An equality result of 1 makes `!=` False.
        int truth = KvObject_IsTrue(res);
        Kv_DECREF(res);
        if (truth < 0) return nullptr;
        if (truth) Kv_RETURN_FALSE;
        Kv_RETURN_TRUE;
    }
    default:
        Kv_RETURN_NOTIMPLEMENTED;
    }
}

// Returns a new reference, as a getter must, since the caller will release it.
KvObject *getClass(KvObject *self, void *) { return Kv_NEWREF(asObj(KV_TYPE(self))); }

bool subclassOfModule(KvTypeObject *t) {
    return KvType_IsSubtype(t, &KvModule_Type);
}

// All refusals come before the object is touched: value checks, the audit hook, mutability, then
// layout. Only after these are inline attributes moved out and the type pointer swapped, so a
// refused assignment leaves the old class in place.
int setClass(KvObject *self, KvObject *value, void *) {
    // A setter receives null when the attribute is being deleted.
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "can't delete __class__ attribute");
        return -1;
    }
    if (!KvType_Check(value)) {
        KvErr_Format(KvExc_TypeError, "__class__ must be set to a class, not '%s' object", KV_TYPE(value)->tp_name);
        return -1;
    }
    auto *newto = reinterpret_cast<KvTypeObject *>(value);
    KvTypeObject *oldto = KV_TYPE(self);
    // The audit hook runs before any change and can veto the assignment by raising.
    if (KvSys_Audit("object.__setattr__", "OsO", self, "__class__", value) < 0) return -1;
    // The flags are or-ed, so one immutable type on either side is enough to refuse. The exception
    // needs both classes to be module subclasses; one alone does not lift the rule.
    if (!(subclassOfModule(newto) && subclassOfModule(oldto)) &&
        ((newto->tp_flags | oldto->tp_flags) & Kv_TPFLAGS_IMMUTABLETYPE)) {
        KvErr_SetString(KvExc_TypeError, "__class__ assignment only supported for mutable types or ModuleType subclasses");
        return -1;
    }
    if (!_KvType_CompatibleForAssignment(oldto, newto, "__class__", 1)) return -1;
    if (oldto->tp_flags & Kv_TPFLAGS_INLINE_VALUES) {
        // Attributes stored inline belong to the old layout: move them into a real dict.
        KvObject **slot = reinterpret_cast<KvObject **>(self) - 3;
        // A null slot means no dict object exists yet. KvObject_GenericGetDict creates one, and
        // the reference it returns is dropped at once because the code goes on through the slot.
        if (!*slot) {
            KvObject *d = KvObject_GenericGetDict(self, nullptr);
            if (!d) return -1;
            Kv_DECREF(d);
        }
        // Must run while ob_type is still the old type, whose layout describes the inline values.
        // On failure the class has not been changed.
        if (_KvDict_UnlinkInlineValues(reinterpret_cast<KvDictObject *>(*slot), self) < 0) return -1;
    }
    // The new type is retained before the object points to it, and the old one is released after
    // the object has stopped doing so; releasing first could free a type still in use. Only heap
    // types are counted per instance here.
    if (isHeapType(newto)) Kv_INCREF(newto);
    self->ob_type = newto;
    if (isHeapType(oldto)) Kv_DECREF(oldto);
    uint8_t &counter = _KvInterpreterState_GET()->counters.type_class_assignments;
    // Saturates at 255, since one more increment would wrap the 8-bit counter to 0 and make many
    // assignments look like none.
    if (counter < 255) counter++;
    return 0;
}

KvObject *subclasshookMethod(KvObject *, KvObject *) { Kv_RETURN_NOTIMPLEMENTED; }
KvObject *initSubclassMethod(KvObject *, KvObject *) { Kv_RETURN_NONE; }

// The default formatter knows no format codes: an empty spec gives the str of the object, and a
// spec such as `>10` raises TypeError.
KvObject *formatMethod(KvObject *self, KvObject *spec) {
    if (!KvUnicode_Check(spec)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "__format__", "argument", "str",
                     spec == Kv_None ? "None" : KV_TYPE(spec)->tp_name);
        return nullptr;
    }
    if (KvUnicode_GetLength(spec) > 0) {
        KvErr_Format(KvExc_TypeError, "unsupported format string passed to %.200s.__format__", KV_TYPE(self)->tp_name);
        return nullptr;
    }
    // Goes through KvObject_Str, so an overridden `__str__` decides the text.
    return KvObject_Str(self);
}

/// The item count of a variable-size object. Ints, generators and frame objects have a
/// plain header, so the word where others keep the count is a tag or a field there (a
/// generator's weak-reference list, a frame's caller); their counts come from their records.
Kv_ssize_t itemCount(KvObject *self) {
    // Tested first and with a subtype-aware check, so int subclasses and bools are counted in
    // digits too.
    if (KvLong_Check(self)) return longDigitCount(reinterpret_cast<KvLongObject *>(self));
    KvTypeObject *t = KV_TYPE(self);
    // These are exact type comparisons. The frame size is in words and includes the header, so a
    // frame of kvFrameHeaderWords + 6 words counts as 6 items.
    if (t == &KvGen_Type || t == &KvCoro_Type || t == &KvAsyncGen_Type)
        return kvFrameCode(&reinterpret_cast<KvGenObj *>(self)->gi_iframe)->co_framesize - kvFrameHeaderWords;
    if (t == &KvFrame_Type)
        return kvFrameCode(reinterpret_cast<KvFrameObj *>(self)->frame_ptr)->co_framesize - kvFrameHeaderWords;
    return KV_SIZE(self);
}

// Fixed part plus items: an itemsize of 8 and 3 items add 24 bytes to tp_basicsize. Memory the
// object merely points to is not included.
KvObject *sizeofMethod(KvObject *self, KvObject *) {
    KvTypeObject *t = KV_TYPE(self);
    Kv_ssize_t size = t->tp_basicsize;
    // The count is read just for types with items; a fixed-size object need not have a count word
    // at all.
    if (t->tp_itemsize > 0) size += t->tp_itemsize * itemCount(self);
    return KvLong_FromSsize_t(size);
}

// Uses a dict as a set of names: the instance's own attributes first, then those merged in from
// its class. A name found in both appears once, and the keys are returned without sorting.
KvObject *dirMethod(KvObject *self, KvObject *) {
    KvObject *dictName = internedName("__dict__");
    KvObject *className = internedName("__class__");
    if (!dictName || !className) return nullptr;
    KvObject *own = nullptr;
    if (KvObject_GetOptionalAttr(self, dictName, &own) < 0) return nullptr;
    Ref ownHeld{own};
    // A copy is needed because the merge below writes into this dict; without it, class attributes
    // would end up in the object's own `__dict__`. A `__dict__` that is not a dict is treated as
    // empty.
    Ref dict{own && KvDict_Check(own) ? KvDict_Copy(own) : KvDict_New()};
    if (!dict) return nullptr;
    KvObject *cls = nullptr;
    // Reads the `__class__` attribute instead of KV_TYPE, so an object that reports another class
    // lists that class's names. A missing attribute is not an error and just skips the merge.
    if (KvObject_GetOptionalAttr(self, className, &cls) < 0) return nullptr;
    Ref clsHeld{cls};
    if (cls && _KvType_MergeClassDict(dict.get(), cls) < 0) return nullptr;
    return KvDict_Keys(dict.get());
}

// The entry with a null name ends the table, so new methods go before it.
KvMethodEntry gObjectMethods[] = {
    {"__reduce_ex__", KV_CFUNC(_KvObject_ReduceExMethod), METH_ONEARG,
     "__reduce_ex__($self, protocol, /)\n--\n\nHelper for pickle."},
    {"__reduce__", KV_CFUNC(_KvObject_ReduceMethod), METH_ZEROARGS, "__reduce__($self, /)\n--\n\nHelper for pickle."},
    {"__getstate__", KV_CFUNC(_KvObject_GetStateMethod), METH_ZEROARGS,
     "__getstate__($self, /)\n--\n\nHelper for pickle."},
    {"__subclasshook__", KV_CFUNC(subclasshookMethod), METH_CLASS | METH_ONEARG,
     "Abstract classes can override this to customize issubclass().\n\n"
     "This is invoked early on by abc.ABCMeta.__subclasscheck__().\n"
     "It should return True, False or NotImplemented.  If it returns\n"
     "NotImplemented, the normal algorithm is used.  Otherwise, it\n"
     "overrides the normal algorithm (and the outcome is cached).\n"},
    {"__init_subclass__", KV_CFUNC(initSubclassMethod), METH_CLASS | METH_ZEROARGS,
     "This method is called when a class is subclassed.\n\n"
     "The default implementation does nothing. It may be\n"
     "overridden to extend subclasses.\n"},
    {"__format__", KV_CFUNC(formatMethod), METH_ONEARG,
     "__format__($self, format_spec, /)\n--\n\nDefault object formatter.\n\n"
     "Return str(self) if format_spec is empty. Raise TypeError otherwise."},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nSize of object in memory, in bytes."},
    {"__dir__", KV_CFUNC(dirMethod), METH_ZEROARGS, "__dir__($self, /)\n--\n\nDefault dir() implementation."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry gObjectGetSets[] = {
    {"__class__", getClass, setClass, "the object's class", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Equal sizes alone do not prove equal layouts; the callers combine this with deallocator, offset
// and slot checks.
bool sameShape(KvTypeObject *a, KvTypeObject *b) {
    return a->tp_basicsize == b->tp_basicsize && a->tp_itemsize == b->tp_itemsize;
}

// Walks up while the base has the same shape and the deallocator is the default heap
// one or the base's own.
KvTypeObject *layoutBase(KvTypeObject *t) {
    // Skips classes that add no storage of their own. With basic sizes 48, 48 and 16 going up the
    // chain, equal item sizes and the default heap deallocator, the walk starts at the first type
    // and stops at the second, the one that introduced the extra 32 bytes.
    while (t->tp_base && sameShape(t, t->tp_base) &&
           (t->tp_dealloc == _KvClassInstance_Dealloc || t->tp_dealloc == t->tp_base->tp_dealloc))
        t = t->tp_base;
    return t;
}

}  // namespace


extern "C" {

// Returns 1 if compatible and 0 with an exception set. In class mode `subject` is an object's
// present class, to be swapped for `newto`; otherwise `newto` is weighed against the present base
// of `subject`. Class mode demands exact agreement, the other mode only that `subject` has what
// `newto` brings.
int _KvType_CompatibleForAssignment(KvTypeObject *subject, KvTypeObject *newto, const char *attr,
                                    int class_mode) noexcept {
    KvTypeObject *oldto = class_mode ? subject : subject->tp_base;
    uint32_t differing;
    if (class_mode) {
        // An existing object will later be freed through its new type, so both types must use the
        // same tp_free.
        if (newto->tp_free != oldto->tp_free) {
            KvErr_Format(KvExc_TypeError, "%s assignment: '%s' deallocator differs from '%s'", attr, newto->tp_name,
                         oldto->tp_name);
            return 0;
        }
        // Exclusive or marks a flag that either side has alone. The other branch marks just those
        // `newto` has and `subject` lacks: a `subject` with Kv_TPFLAGS_HAVE_GC and a `newto`
        // without it fails in class mode but passes there.
        differing = newto->tp_flags ^ oldto->tp_flags;
    } else {
        differing = newto->tp_flags & ~subject->tp_flags;
    }
    bool ok = !(differing & (Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_INLINE_VALUES | Kv_TPFLAGS_MANAGED_WEAKREF |
                             Kv_TPFLAGS_MANAGED_DICT));
    // Outside class mode a zero offset in `newto` asks for nothing, so `subject` may have a dict,
    // and likewise a weak-reference list, of its own.
    if (ok && (class_mode || newto->tp_dictoffset != 0)) ok = subject->tp_dictoffset == newto->tp_dictoffset;
    if (ok && (class_mode || newto->tp_weaklistoffset != 0))
        ok = subject->tp_weaklistoffset == newto->tp_weaklistoffset;
    // `oldto` can be null only outside class mode, when `subject` has no base; there is then no
    // old layout to compare.
    if (ok && oldto) {
        KvTypeObject *newbase = layoutBase(newto);
        KvTypeObject *oldbase = layoutBase(oldto);
        // Reaching the same base means neither class added storage beyond it. Otherwise the two
        // may still match as siblings: heap types over one common parent that added the same
        // fields. The null test keeps two parentless types from passing as siblings.
        if (newbase != oldbase) {
            ok = newbase->tp_base && newbase->tp_base == oldbase->tp_base && isHeapType(newbase) &&
                 isHeapType(oldbase);
            if (ok) {
                // Rebuilds the expected size from the parent up: 8 bytes for a dict and 8 for a
                // weak-reference list where both types put them at the current end, then 8 per
                // slot. With a 16-byte parent and two equal slot names the result is 16 + 16 = 32,
                // and both types must be exactly that size.
                Kv_ssize_t size = newbase->tp_base->tp_basicsize;
                if (newbase->tp_dictoffset == size && oldbase->tp_dictoffset == size) size += 8;
                if (newbase->tp_weaklistoffset == size && oldbase->tp_weaklistoffset == size) size += 8;
                KvObject *ns = asHeap(newbase)->heap_slots;
                KvObject *os = asHeap(oldbase)->heap_slots;
                // If only one type has a slot tuple, nothing is added and the size test below
                // decides.
                if (ns && os) {
                    int eq = KvObject_RichCompareBool(ns, os, KvCmp_EQUAL);
                    // The comparison's own error is already set, so the layout message must not
                    // replace it.
                    if (eq < 0) return 0;
                    if (!eq) ok = false;
                    size += 8 * KvTuple_GET_SIZE(ns);
                }
                ok = ok && size == newbase->tp_basicsize && size == oldbase->tp_basicsize;
            }
        }
    }
    if (!ok) {
        KvErr_Format(KvExc_TypeError, "%s assignment: '%s' object layout differs from '%s'", attr, newto->tp_name,
                     oldto ? oldto->tp_name : "object");
        return 0;
    }
    return 1;
}

// The root of the hierarchy: its null tp_base is what ends walks such as the one in layoutBase. It
// holds just the KvObject header, with no dict, weak-reference list or items.
KvTypeObject KvBaseObject_Type = {
    KvVarObject_HEAD_INIT(&KvType_Type, 0),
    "object",                       // tp_name
    sizeof(KvObject),               // tp_basicsize
    0,                              // tp_itemsize
    objectDealloc,                  // tp_dealloc
    0,                              // tp_vectorcall_off
    nullptr,                        // tp_getattr
    nullptr,                        // tp_setattr
    nullptr,                        // tp_as_async
    objectRepr,                     // tp_repr
    nullptr,                        // tp_as_num
    nullptr,                        // tp_as_seq
    nullptr,                        // tp_as_map
    KvObject_GenericHash,           // tp_hash
    nullptr,                        // tp_call
    objectStr,                      // tp_str
    KvObject_GenericGetAttr,        // tp_getattro
    KvObject_GenericSetAttr,        // tp_setattro
    nullptr,                        // tp_as_buf
    Kv_TPFLAGS_BASETYPE,            // tp_flags
    "object()\n--\n\nThe base class of the class hierarchy.\n\n"
    "When called, it accepts no arguments and returns a new featureless\n"
    "instance that has no instance attributes and cannot be given any.\n",  // tp_doc
    nullptr,                        // tp_traverse
    nullptr,                        // tp_clear
    objectRichCompare,              // tp_richcompare
    0,                              // tp_weaklistoffset
    nullptr,                        // tp_iter
    nullptr,                        // tp_iternext
    gObjectMethods,                 // tp_methods
    nullptr,                        // tp_members
    gObjectGetSets,                 // tp_getset
    nullptr,                        // tp_base
    nullptr,                        // tp_attrs
    nullptr,                        // tp_descr_get
    nullptr,                        // tp_descr_set
    0,                              // tp_dictoffset
    objectInit,                     // tp_init
    KvType_GenericAlloc,            // tp_alloc
    objectNew,                      // tp_new
    KvObject_Free,                  // tp_free
};

}  // extern "C"
