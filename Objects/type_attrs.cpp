// Objects/type_attrs.cpp: the attributes every type answers (__name__, __module__,
// __bases__, __doc__, ...), the methods of `type`, naming and documentation helpers, the
// representation of a type and the replacement of __bases__.

#include "type_deps.h"

#include <cstring>

#include "internal/alloc_guard.h"

using namespace kv;

namespace {

// Reads and writes the attributes of type objects through three tables, typeMethods, typeMembers
// and typeGetSets, whose callbacks sit above them. Heap types keep their names and most attributes
// in their own fields and dict, while other types have theirs parsed out of tp_name and tp_doc.
// Setters change the dict through small helpers and then have cached lookups dropped. Assigning
// __bases__ is the involved path: check, swap the bases, recompute the method resolution order
// down the subclass tree, then either relink the class or roll everything back. The exported
// functions at the end serve the getters and typeRepr too.
KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }
KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

// The pointer comparison settles the usual interned name cheaply; the text comparison catches an
// equal string that was never interned. A module name that is not a str simply gives false.
bool isBuiltinsName(KvObject *mod) {
    return mod == internedName("builtins") || (KvUnicode_Check(mod) && KvUnicode_EqualToUTF8(mod, "builtins"));
}

// The checks every mutating setter of a type attribute starts with.
int checkSettable(KvTypeObject *type, KvObject *value, const char *attr) {
    // A null value is how a deletion arrives. It is refused first because the audit call below
    // passes value on as an object.
    if (!value) {
        KvErr_Format(KvExc_TypeError, "cannot delete '%s' attribute of type '%s'", attr, type->tp_name);
        return -1;
    }
    // setName and setQualname write through asHeap(t) with no test of their own, so they count on
    // this refusal having turned away types without heap fields.
    if (type->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        KvErr_Format(KvExc_TypeError, "cannot set '%s' attribute of immutable type '%s'", attr, type->tp_name);
        return -1;
    }
    // The audit hook runs last, so it hears only of assignments that passed the checks above, and
    // it can still veto one by failing.
    if (KvSys_Audit("object.__setattr__", "OsO", asObj(type), attr, value) < 0) return -1;
    return 0;
}

// Dict lookup by name: 1 with a new reference, 0 absent, -1 error.
int dictGet(KvTypeObject *type, const char *key, KvObject **out) {
    *out = nullptr;
    KvObject *dict = _KvType_BorrowDict(type);
    KvObject *name = internedName(key);
    if (!name) return -1;
    // A type without a dict counts as not having the key, which lets getters fall through to their
    // default instead of failing.
    if (!dict) return 0;
    return KvDict_GetItemRef(dict, name, out);
}

// Stores under the interned key and leaves the caller's reference to value alone. It does not
// invalidate any cache, so callers pair it with KvType_Modified or _KvType_PropagateModified where
// lookups may be cached.
int dictSet(KvTypeObject *type, const char *key, KvObject *value) {
    KvObject *dict = _KvType_BorrowDict(type);
    KvObject *name = internedName(key);
    if (!dict || !name) return -1;
    return KvDict_SetItem(dict, name, value);
}

// Removes key; absence is fine. 0 or -1.
int dictDiscard(KvTypeObject *type, const char *key) {
    KvObject *dict = _KvType_BorrowDict(type);
    KvObject *name = internedName(key);
    if (!name) return -1;
    if (!dict) return 0;
    KvObject *old = nullptr;
    // The pop hands over the removed value, so it is released here, after the entry has left the
    // dict. A result of 0 (absent) and 1 (removed) both become 0.
    int r = KvDict_Pop(dict, name, &old);
    Kv_XDECREF(old);
    return r < 0 ? -1 : 0;
}

// Consumes the caller's reference to value and returns a new one, or null if the descriptor fails.
// The null instance argument means access through the class, so a descriptor stored as __doc__ or
// __annotate__ in a class dict answers as it would in ordinary attribute lookup.
KvObject *bindIfDescr(KvObject *value, KvTypeObject *type) {
    if (KvDescrGetFn get = KV_TYPE(value)->tp_descr_get) {
        KvObject *res = get(value, nullptr, asObj(type));
        Kv_DECREF(value);
        return res;
    }
    return value;
}

KvObject *newInt(Kv_ssize_t v) {
    return KvLong_FromSsize_t(v);
}

// ---- getset entries ----

KvObject *getName(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    // A heap type hands back the very str object it was named with; any other type gets a new str
    // made from the part of tp_name after the last dot.
    if (isHeapType(t)) return Kv_NEWREF(asHeap(t)->ht_name);
    return KvUnicode_FromString(_KvType_Name(t));
}

int setName(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (checkSettable(t, value, "__name__") < 0) return -1;
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "can only assign string to %s.__name__, not '%s'", t->tp_name,
                     KV_TYPE(value)->tp_name);
        return -1;
    }
    Kv_ssize_t size;
    const char *utf8 = KvUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) return -1;
    // tp_name is a C string, so an embedded null would cut the name short. For "A\0B" the size is
    // 3 but strlen gives 1, and the mismatch is refused.
    if (static_cast<Kv_ssize_t>(std::strlen(utf8)) != size) {
        KvErr_SetString(KvExc_ValueError, "type name must not contain null characters");
        return -1;
    }
    // utf8 points into a buffer owned by value, so it stays valid only while ht_name holds value.
    // tp_name is switched first because releasing the old ht_name may free the buffer that tp_name
    // pointed to until now.
    t->tp_name = utf8;
    Kv_SETREF(asHeap(t)->ht_name, Kv_NEWREF(value));
    return 0;
}

KvObject *getQualname(KvObject *self, void *) { return _KvType_QualNameGetter(asType(self)); }

int setQualname(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (checkSettable(t, value, "__qualname__") < 0) return -1;
    if (!KvUnicode_Check(value)) {
        KvErr_Format(KvExc_TypeError, "can only assign string to %s.__qualname__, not '%s'", t->tp_name,
                     KV_TYPE(value)->tp_name);
        return -1;
    }
    // Only the heap field changes: tp_name follows __name__ and not __qualname__.
    Kv_SETREF(asHeap(t)->ht_qualname, Kv_NEWREF(value));
    return 0;
}

KvObject *getModule(KvObject *self, void *) { return _KvType_ComputeModuleName(asType(self)); }

int setModule(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (checkSettable(t, value, "__module__") < 0) return -1;
    KvType_Modified(t);
    // The recorded first line refers to the source of the module the class was defined in, so it
    // means nothing once the class claims another module.
    if (dictDiscard(t, "__firstlineno__") < 0) return -1;
    return dictSet(t, "__module__", value);
}

KvObject *getBases(KvObject *self, void *) {
    KvObject *b = asType(self)->tp_bases;
    // tp_bases can be null on a type that has not been set up fully, and None stands in for it.
    // getMro does the same for tp_mro.
    return Kv_NEWREF(b ? b : Kv_None);
}

KvObject *getMro(KvObject *self, void *) {
    KvObject *m = asType(self)->tp_mro;
    return Kv_NEWREF(m ? m : Kv_None);
}

KvObject *getDict(KvObject *self, void *) {
    KvObject *d = _KvType_BorrowDict(asType(self));
    if (!d) Kv_RETURN_NONE;
    // The dict goes out behind a read-only proxy, because a direct write would bypass the setters
    // and the cache invalidation they do.
    return KvDictProxy_New(d);
}

KvObject *getDoc(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    // Types that are not heap types carry their text in tp_doc, possibly with a signature block in
    // front. Heap types, and types with no tp_doc, are answered from the dict below.
    if (!isHeapType(t) && t->tp_doc) {
        const char *doc = _KvType_DocWithoutSignature(t->tp_name, t->tp_doc);
        // A doc that holds nothing but a signature leaves an empty string, which is reported as
        // None.
        if (!doc || !*doc) Kv_RETURN_NONE;
        return KvUnicode_FromString(doc);
    }
    KvObject *v;
    int r = dictGet(t, "__doc__", &v);
    if (r < 0) return nullptr;
    if (r == 0) Kv_RETURN_NONE;
    return bindIfDescr(v, t);
}

int setDoc(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (checkSettable(t, value, "__doc__") < 0) return -1;
    KvType_Modified(t);
    return dictSet(t, "__doc__", value);
}

KvObject *getTextSignature(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    // Flags of 0 select none of the calling conventions, so a type whose tp_doc has no signature
    // block gives None and not a made-up signature.
    return _KvType_TextSignatureFromDoc(t->tp_name, t->tp_doc, 0);
}

KvObject *getAbstract(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    KvObject *v = nullptr;
    // The dict of `type` itself holds the getset entry for this very name, so a lookup there would
    // return the descriptor. It is skipped, and `type` reports AttributeError.
    if (t != &KvType_Type) {
        int r = dictGet(t, "__abstractmethods__", &v);
        if (r < 0) return nullptr;
    }
    if (!v) KvErr_SetObject(KvExc_AttributeError, internedName("__abstractmethods__"));
    return v;
}

int setAbstract(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    int truth = 0;
    if (value) {
        // Truth is tested before anything is stored, since it can run Python code and fail; a
        // failure then leaves the class as it was.
        truth = KvObject_IsTrue(value);
        if (truth < 0) return -1;
        if (dictSet(t, "__abstractmethods__", value) < 0) return -1;
    } else {
        KvObject *dict = _KvType_BorrowDict(t);
        KvObject *key = internedName("__abstractmethods__");
        KvObject *old = nullptr;
        // Without a dict or key, r is -1 and nothing is popped. A result of 0 means there was no
        // entry to delete, which becomes AttributeError.
        int r = dict && key ? KvDict_Pop(dict, key, &old) : -1;
        if (r < 0) return -1;
        if (r == 0) {
            KvErr_SetObject(KvExc_AttributeError, key);
            return -1;
        }
        Kv_DECREF(old);
    }
    _KvType_PropagateModified(t);
    // The flag mirrors the truth of the stored value, so that instantiation can test one bit. A
    // non-empty set marks the class abstract; an empty set, or a deletion (truth stays 0), clears
    // the mark.
    if (truth)
        t->tp_flags |= Kv_TPFLAGS_IS_ABSTRACT;
    else
        t->tp_flags &= ~Kv_TPFLAGS_IS_ABSTRACT;
    return 0;
}

KvObject *getAnnotate(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    if (!isHeapType(t)) {
        KvErr_Format(KvExc_AttributeError, "type object '%s' has no attribute '__annotate__'", t->tp_name);
        return nullptr;
    }
    KvObject *v;
    int r = dictGet(t, "__annotate__", &v);
    // An entry named __annotate__ in the class dict wins; __annotate_func__, the key setAnnotate
    // writes, is tried only when that is absent.
    if (r == 0) r = dictGet(t, "__annotate_func__", &v);
    if (r < 0) return nullptr;
    if (r > 0) return bindIfDescr(v, t);
    // None is stored on the first miss, so later reads find an entry and stop at the lookup above.
    if (dictSet(t, "__annotate_func__", Kv_None) < 0) return nullptr;
    Kv_RETURN_NONE;
}

int setAnnotate(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (!value) {
        KvErr_SetString(KvExc_TypeError, "cannot delete __annotate__ attribute");
        return -1;
    }
    if (t->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        KvErr_Format(KvExc_TypeError, "cannot set '__annotate__' attribute of immutable type '%s'", t->tp_name);
        return -1;
    }
    // None is accepted as "no annotate function"; getAnnotations then treats it as not callable
    // and produces an empty dict.
    if (value != Kv_None && !KV_TYPE(value)->tp_call) {
        KvErr_SetString(KvExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    if (dictSet(t, "__annotate_func__", value) < 0) return -1;
    // A new function makes the cached annotations stale, so they go and the next read calls it.
    // Assigning None keeps whatever is cached.
    int r = value != Kv_None ? dictDiscard(t, "__annotations_cache__") : 0;
    KvType_Modified(t);
    return r;
}

KvObject *getAnnotations(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    if (!isHeapType(t)) {
        KvErr_Format(KvExc_AttributeError, "type object '%s' has no attribute '__annotations__'", t->tp_name);
        return nullptr;
    }
    KvObject *v;
    int r = dictGet(t, "__annotations__", &v);
    // An explicit __annotations__ entry comes before the cache. Only when both are missing is the
    // annotate function asked.
    if (r == 0) r = dictGet(t, "__annotations_cache__", &v);
    if (r < 0) return nullptr;
    if (r > 0) return bindIfDescr(v, t);
    KvObject *name = internedName("__annotate__");
    if (!name) return nullptr;
    // Going through normal attribute access reaches getAnnotate unless a metaclass overrides it,
    // so both storage keys and descriptor binding are taken care of there.
    Ref annotate{KvObject_GetAttr(self, name)};
    if (!annotate) return nullptr;
    Ref result;
    if (!KvCallable_Check(annotate.get())) {
        result.reset(KvDict_New());
    } else {
        Ref one{newInt(1)};
        if (!one) return nullptr;
        result.reset(KvObject_CallOneArg(annotate.get(), one.get()));
        if (result && !KvDict_Check(result.get())) {
            KvErr_Format(KvExc_TypeError, "__annotate__() must return a dict, not %T", result.get());
            return nullptr;
        }
    }
    if (!result) return nullptr;
    // Caching keeps the annotate function from running on every read, and makes repeated reads
    // return the same dict, so a change made to that dict stays visible.
    if (dictSet(t, "__annotations_cache__", result.get()) < 0) return nullptr;
    KvType_Modified(t);
    return result.release();
}

int setAnnotations(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    // The immutability test is made here and not through checkSettable, because that helper
    // refuses deletion and this attribute may be deleted.
    if (t->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        KvErr_Format(KvExc_TypeError, "cannot set '__annotations__' attribute of immutable type '%s'", t->tp_name);
        return -1;
    }
    KvObject *dict = _KvType_BorrowDict(t);
    KvObject *annKey = internedName("__annotations__");
    KvObject *cacheKey = internedName("__annotations_cache__");
    if (!dict || !annKey || !cacheKey) return -1;
    int has = KvDict_Contains(dict, annKey);
    if (has < 0) return -1;
    // The change goes to the key that getAnnotations would read first. With an explicit entry
    // present that entry is replaced or deleted, and a cache beside it is dropped so that it
    // cannot surface afterwards.
    if (has) {
        if (value ? KvDict_SetItem(dict, annKey, value) < 0 : KvDict_DelItem(dict, annKey) < 0) return -1;
        if (dictDiscard(t, "__annotations_cache__") < 0) return -1;
    } else if (value) {
        if (KvDict_SetItem(dict, cacheKey, value) < 0) return -1;
    } else {
        KvObject *old = nullptr;
        int r = KvDict_Pop(dict, cacheKey, &old);
        if (r < 0) return -1;
        if (r == 0) {
            // The key that was missing is the cache key, but the error names the attribute the
            // user tried to delete.
            KvErr_SetObject(KvExc_AttributeError, annKey);
            return -1;
        }
        Kv_DECREF(old);
    }
    // The annotate functions described the old annotations. If they stayed, a read after a
    // deletion would call them and bring the deleted values back; without them it yields an empty
    // dict.
    int r1 = dictDiscard(t, "__annotate_func__");
    int r2 = r1 < 0 ? -1 : dictDiscard(t, "__annotate__");
    // Runs even when a discard failed, because the dict has already been changed by then.
    KvType_Modified(t);
    return r1 < 0 || r2 < 0 ? -1 : 0;
}

KvObject *getTypeParams(KvObject *self, void *) {
    KvTypeObject *t = asType(self);
    KvObject *v = nullptr;
    // `type` is left out because its own dict holds the getset entry under this name. A class with
    // no entry gives an empty tuple.
    if (t != &KvType_Type && dictGet(t, "__type_params__", &v) < 0) return nullptr;
    return v ? v : KvTuple_New(0);
}

int setTypeParams(KvObject *self, KvObject *value, void *) {
    KvTypeObject *t = asType(self);
    if (checkSettable(t, value, "__type_params__") < 0) return -1;
    if (dictSet(t, "__type_params__", value) < 0) return -1;
    KvType_Modified(t);
    return 0;
}

// Declared ahead because typeGetSets needs its address before the definition further down. Both
// unnamed namespace blocks are one namespace within this source, so the two name the same
// function.
int setBases(KvObject *self, KvObject *value, void *);

// ---- methods ----

KvObject *mroMethod(KvObject *self, KvObject *) { return defaultMroList(asType(self)); }
KvObject *subclassesMethod(KvObject *self, KvObject *) { return _KvType_SubclassList(asType(self)); }
// Ignores the class name, bases and keywords it is called with; each class statement starts from a
// new, empty dict.
KvObject *prepareMethod(KvObject *, KvObject *const *, Kv_ssize_t, KvObject *) { return KvDict_New(); }

// Turns the 1, 0, -1 convention into True, False or null, the last with the error already set by
// the callee.
KvObject *boolResult(int r) {
    if (r < 0) return nullptr;
    if (r) Kv_RETURN_TRUE;
    Kv_RETURN_FALSE;
}
KvObject *instancecheckMethod(KvObject *self, KvObject *inst) {
    // The helper takes the instance first and the class second, the reverse of the method's own
    // order; the subclass check below swaps in the same way.
    return boolResult(_KvObject_InstanceOfPlain(inst, self));
}
KvObject *subclasscheckMethod(KvObject *self, KvObject *sub) {
    return boolResult(_KvObject_SubclassOfPlain(sub, self));
}

// Merges the dicts of the class and of its bases into a scratch dict and returns just the keys, so
// a name defined at several levels appears once. Names from the metaclass are not gathered.
KvObject *dirMethod(KvObject *self, KvObject *) {
    Ref dict{KvDict_New()};
    if (!dict || _KvType_MergeClassDict(dict.get(), self) < 0) return nullptr;
    return KvDict_Keys(dict.get());
}

KvObject *sizeofMethod(KvObject *self, KvObject *) {
    KvTypeObject *t = asType(self);
    if (!isHeapType(t)) return newInt(static_cast<Kv_ssize_t>(sizeof(KvTypeObject)));
    // The keys table a class shares with its instances' dicts is the class's own memory.
    Kv_ssize_t size = static_cast<Kv_ssize_t>(sizeof(KvHeapType));
    auto *shared = reinterpret_cast<KvHeapType *>(t)->heap_shared_keys;
    if (shared) size += static_cast<Kv_ssize_t>(dictKeysSize(reinterpret_cast<KvDictKeysObject *>(shared)));
    return newInt(size);
}

}  // namespace

// Each doc string opens with "name(...)", a line of two dashes and a blank line, the layout
// _KvType_FindSignatureEnd looks for. Keep it exact when editing, or the signature becomes part of
// the visible doc. The null entry ends the table.
KvMethodEntry kv::typeMethods[] = {
    {"mro", KV_CFUNC(mroMethod), METH_ZEROARGS, "mro($self, /)\n--\n\nReturn a type's method resolution order."},
    {"__subclasses__", KV_CFUNC(subclassesMethod), METH_ZEROARGS,
     "__subclasses__($self, /)\n--\n\nReturn a list of immediate subclasses."},
    {"__prepare__", KV_CFUNC(prepareMethod), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "__prepare__($cls, name, bases, /, **kwds)\n--\n\nCreate the namespace for the class statement"},
    {"__instancecheck__", KV_CFUNC(instancecheckMethod), METH_ONEARG,
     "__instancecheck__($self, instance, /)\n--\n\nCheck if an object is an instance."},
    {"__subclasscheck__", KV_CFUNC(subclasscheckMethod), METH_ONEARG,
     "__subclasscheck__($self, subclass, /)\n--\n\nCheck if a class is a subclass."},
    {"__dir__", KV_CFUNC(dirMethod), METH_ZEROARGS,
     "__dir__($self, /)\n--\n\nSpecialized __dir__ implementation for types."},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nReturn memory consumption of the type object."},
    {nullptr, nullptr, 0, nullptr},
};

// These are read straight from the struct at the given offsets with no getter, so each type code
// must match the field's real type. A null tp_base, as `object` has, reads as None.
KvMemberEntry kv::typeMembers[] = {
    {"__basicsize__", Kv_T_KVSSIZET, offsetof(KvTypeObject, tp_basicsize), Kv_READONLY, nullptr},
    {"__itemsize__", Kv_T_KVSSIZET, offsetof(KvTypeObject, tp_itemsize), Kv_READONLY, nullptr},
    {"__flags__", Kv_T_UINT32, offsetof(KvTypeObject, tp_flags), Kv_READONLY, nullptr},
    {"__weakrefoffset__", Kv_T_KVSSIZET, offsetof(KvTypeObject, tp_weaklistoffset), Kv_READONLY, nullptr},
    {"__base__", Kv_T_OBJREF_OR_NONE, offsetof(KvTypeObject, tp_base), Kv_READONLY, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(KvTypeObject, tp_dictoffset), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A null in the setter column makes the attribute read-only. Deletion reaches the same setter with
// a null value, so each setter has to deal with null itself.
KvGetSetEntry kv::typeGetSets[] = {
    {"__name__", getName, setName, nullptr, nullptr},
    {"__qualname__", getQualname, setQualname, nullptr, nullptr},
    {"__bases__", getBases, setBases, nullptr, nullptr},
    {"__mro__", getMro, nullptr, nullptr, nullptr},
    {"__module__", getModule, setModule, nullptr, nullptr},
    {"__abstractmethods__", getAbstract, setAbstract, nullptr, nullptr},
    {"__dict__", getDict, nullptr, nullptr, nullptr},
    {"__doc__", getDoc, setDoc, nullptr, nullptr},
    {"__text_signature__", getTextSignature, nullptr, nullptr, nullptr},
    {"__annotations__", getAnnotations, setAnnotations, nullptr, nullptr},
    {"__annotate__", getAnnotate, setAnnotate, nullptr, nullptr},
    {"__type_params__", getTypeParams, setTypeParams, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvObject *kv::typeRepr(KvObject *self) noexcept {
    KvTypeObject *t = asType(self);
    if (!t->tp_name) return KvUnicode_FromFormat("<class at %p>", self);
    // A missing or odd __module__ must not stop a class from being printed: a lookup error is
    // cleared, and a value that is not a str is dropped.
    Ref mod{_KvType_ComputeModuleName(t)};
    if (!mod)
        KvErr_Clear();
    else if (!KvUnicode_Check(mod.get()))
        mod.reset();
    Ref qual{_KvType_QualNameGetter(t)};
    if (!qual) return nullptr;
    // A class Inner nested in Outer of module m prints as <class 'm.Outer.Inner'>. With no usable
    // module, or with builtins, tp_name alone is printed, as in <class 'int'>.
    if (mod && !isBuiltinsName(mod.get())) return KvUnicode_FromFormat("<class '%U.%U'>", mod.get(), qual.get());
    return KvUnicode_FromFormat("<class '%s'>", t->tp_name);
}

// ---- __bases__ replacement ----

namespace {

// One class whose order has changed: the class, the order just installed and the one it replaced.
// Holding fresh lets the rollback tell whether that order is still in place.
struct MroUndo {
    Ref type;
    Ref fresh;
    Ref old;   // may be null
};

// Recomputes the order of type and then, depth first, of its subclasses, appending an entry to
// undo per change. On -1 the entries made so far stay in undo, and the caller must roll them back.
// The room asked for grows as 8, 24, 56.
int recomputeMroTree(KvTypeObject *type, std::vector<MroUndo> &undo) {
    // Room for this class's undo entry comes first: once its order has changed the entry must
    // be kept. The tree below is the program's, of any size.
    if (undo.size() == undo.capacity() && !growOrNoMemory([&] { undo.reserve(2 * undo.size() + 8); }))
        return -1;
    KvObject *old = nullptr;
    int r = _KvType_UpdateMro(type, &old);
    if (r < 0) return -1;
    // Zero means there is no new order to record, so the subclasses are not visited from here.
    if (r == 0) return 0;
    undo.push_back(MroUndo{Ref::borrow(asObj(type)), Ref::borrow(type->tp_mro), Ref{old}});  // room reserved
    std::vector<Ref> subs;
    // The walk uses a snapshot of owned references, since computing an order can run a Python
    // mro() that adds or drops subclasses meanwhile.
    if (!subclassSnapshot(type, subs)) return -1;
    for (Ref &sub : subs)
        if (recomputeMroTree(asType(sub.get()), undo) < 0) return -1;
    return 0;
}

// Makes every check before setBases changes anything, so a refusal needs no undoing. On success
// best holds the base whose layout the class will build on.
int checkNewBases(KvTypeObject *type, KvObject *value, KvTypeObject **best) {
    if (checkSettable(type, value, "__bases__") < 0) return -1;
    if (!KvTuple_Check(value)) {
        KvErr_Format(KvExc_TypeError, "can only assign tuple to %s.__bases__, not %s", type->tp_name,
                     KV_TYPE(value)->tp_name);
        return -1;
    }
    if (KvTuple_GET_SIZE(value) == 0) {
        KvErr_Format(KvExc_TypeError, "can only assign non-empty tuple to %s.__bases__, not ()", type->tp_name);
        return -1;
    }
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(value); i++) {
        KvObject *item = KvTuple_GET_ITEM(value, i);
        if (!KvType_Check(item)) {
            KvErr_Format(KvExc_TypeError, "%s.__bases__ must be tuple of classes, not '%s'", type->tp_name,
                         KV_TYPE(item)->tp_name);
            return -1;
        }
        // A class counts as its own subtype, so this also refuses the class itself. With B derived
        // from A, setting A.__bases__ to (B,) is refused because B is a subtype of A.
        if (KvType_IsSubtype(asType(item), type)) {
            KvErr_SetString(KvExc_TypeError, "a __bases__ item causes an inheritance cycle");
            return -1;
        }
    }
    *best = _KvType_BestBase(value);
    if (!*best) return -1;
    // Instances that already exist keep their memory layout, so the new best base has to be
    // compatible with the present one.
    if (!_KvType_CompatibleForAssignment(type, *best, "__bases__", 0)) return -1;
    return 0;
}

int setBases(KvObject *self, KvObject *value, void *) {
    KvTypeObject *type = asType(self);
    KvTypeObject *best;
    if (checkNewBases(type, value, &best) < 0) return -1;
    // The two Refs take over the references the type held, so the fields can be overwritten
    // without a release. They either go back into the type on failure or are dropped on return.
    Ref oldBases{type->tp_bases};
    Ref oldBase{asObj(type->tp_base)};
    _KvType_StoreBases(type, Kv_NEWREF(value));
    type->tp_base = asType(Kv_NEWREF(asObj(best)));
    std::vector<MroUndo> undo;
    int res = recomputeMroTree(type, undo);
    if (res < 0) {
        // Newest first matters when a class was recorded twice. If D derives from B and C, both
        // below A, D may change once through each; undoing the second change and then the first
        // brings back its original order.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            KvTypeObject *t = asType(it->type.get());
            // If the order is no longer the one installed here, other code replaced it in the
            // meantime, and that newer order is left alone.
            if (t->tp_mro != it->fresh.get()) continue;
            KvObject *restored = it->old.release();
            if (restored && isStaticBuiltin(t)) _Kv_SetImmortal(restored);
            // The field gets its restored value before the old reference is released, so the type
            // never points at an object that has been given up.
            KvObject *dropped = t->tp_mro;
            t->tp_mro = restored;
            Kv_DECREF(dropped);
        }
        // Python code run during the recomputation may have assigned __bases__ again. The old
        // bases return only if this call's tuple is still in place; otherwise the Refs just
        // release them.
        if (type->tp_bases == value) {
            KvObject *newBases = type->tp_bases;
            KvTypeObject *newBase = type->tp_base;
            type->tp_bases = oldBases.release();
            type->tp_base = asType(oldBase.release());
            Kv_DECREF(newBases);
            Kv_DECREF(newBase);
        }
        return -1;
    }
    // The same test on success: if a nested assignment has taken over, the subclass links are its
    // business and this call must not touch them.
    if (type->tp_bases == value) {
        // The old tuple is needed to find the bases that still list this class as a subclass,
        // which is why oldBases was kept until now.
        _KvType_UnlinkFromBases(type, oldBases.get());
        res = _KvType_RegisterWithAllBases(type, value);
        {
            Ref names{_KvType_GetSlotWrapperNames()};
            if (names) {
                Kv_ssize_t n = KvSequence_Size(names.get());
                for (Kv_ssize_t i = 0; i < n; i++) {
                    Ref name{KvSequence_GetItem(names.get(), i)};
                    // Different bases can supply different special methods, so each slot is worked
                    // out again. A failure for one name is cleared and the loop goes on with the
                    // next.
                    if (name && _KvType_UpdateSlot(type, name.get()) < 0) KvErr_Clear();
                }
            }
            if (KvErr_Occurred() && res == 0) KvErr_Clear();
        }
        _KvType_PropagateModified(type);
    }
    // A saturating tally: programs that rebase classes make the specialiser's caches less useful.
    uint8_t &counter = _KvInterpreterState_GET()->counters.type_bases_changes;
    // Stops at 255, where another increment of the 8-bit counter would wrap to 0.
    if (counter < 255) counter++;
    return res;
}

}  // namespace

// ---- naming and documentation ----

extern "C" {

// Returns a pointer into tp_name, not a copy, so it is valid only as long as that name. "a.b.C"
// gives "C", and a name without a dot is returned whole.
const char *_KvType_Name(KvTypeObject *type) noexcept {
    const char *dot = std::strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

KvObject *_KvType_QualNameGetter(KvTypeObject *type) noexcept {
    if (isHeapType(type)) return Kv_NEWREF(asHeap(type)->ht_qualname);
    return KvUnicode_FromString(_KvType_Name(type));
}

KvObject *_KvType_ComputeModuleName(KvTypeObject *type) noexcept {
    if (isHeapType(type)) {
        KvObject *v;
        int r = dictGet(type, "__module__", &v);
        if (r < 0) return nullptr;
        // A heap type has no fallback: its tp_name is the bare class name, so a missing entry is
        // an AttributeError. The value returned otherwise need not be a str, and callers check.
        if (r == 0) {
            KvErr_SetObject(KvExc_AttributeError, internedName("__module__"));
            return nullptr;
        }
        return v;
    }
    const char *dot = std::strrchr(type->tp_name, '.');
    if (!dot) return Kv_XNEWREF(internedName("builtins"));
    // Everything before the last dot is the module: in "a.b.C" that dot is at index 3, so three
    // characters, "a.b", are taken.
    KvObject *mod = KvUnicode_FromStringAndSize(type->tp_name, dot - type->tp_name);
    if (mod) KvUnicode_InternInPlace(&mod);
    return mod;
}

KvObject *_KvType_JoinedQualName(KvTypeObject *type, char sep) noexcept {
    // The name of such a type already carries its module, so it is returned as it stands and sep
    // is not used.
    if (!isHeapType(type)) return KvUnicode_FromString(type->tp_name);
    Ref qual{_KvType_QualNameGetter(type)};
    if (!qual) return nullptr;
    // A class without a __module__ entry (its dict lost it, or a spec's name had no dot)
    // names no module, as one whose module name is not a str: it is its qualified name
    // alone, so that messages about it can still be made.
    KvObject *modRaw = nullptr;
    int found = dictGet(type, "__module__", &modRaw);
    if (found < 0) return nullptr;
    Ref mod{modRaw};
    // The test for an absent entry must come first, since mod is then null and the checks after it
    // would use it.
    if (found == 0 || !KvUnicode_Check(mod.get()) || isBuiltinsName(mod.get()) ||
        mod.get() == internedName("__main__") || KvUnicode_EqualToUTF8(mod.get(), "__main__"))
        return qual.release();
    return KvUnicode_FromFormat("%U%c%U", mod.get(), static_cast<int>(sep), qual.get());
}

KvObject *KvType_GetFullyQualifiedName(KvTypeObject *type) noexcept { return _KvType_JoinedQualName(type, '.'); }

// Returns the position just past the signature marker, or null. A blank line met before the marker
// ends the search, so a marker deeper in the prose is not mistaken for a signature.
const char *_KvType_FindSignatureEnd(const char *text) noexcept {
    for (const char *p = text; *p; p++) {
        if (*p == '\n' && p[1] == '\n') return nullptr;
        if (*p == ')' && std::strncmp(p, ")\n--\n\n", 6) == 0) return p + 6;   // no call for most characters
    }
    return nullptr;
}

// Start of the signature block ("(" after the short name), or null.
static const char *signatureStart(const char *name, const char *doc) {
    if (!doc || !name) return nullptr;
    const char *dot = std::strrchr(name, '.');
    const char *shortName = dot ? dot + 1 : name;
    size_t n = std::strlen(shortName);
    // The doc must open with the short name directly followed by "(". doc[n] is read only after n
    // characters matched, so it cannot lie beyond the terminating null.
    if (std::strncmp(doc, shortName, n) != 0 || doc[n] != '(') return nullptr;
    return _KvType_FindSignatureEnd(doc + n) ? doc + n : nullptr;
}

const char *_KvType_DocWithoutSignature(const char *name, const char *doc) noexcept {
    if (!doc) return nullptr;
    const char *start = signatureStart(name, doc);
    // signatureStart has already found the end once, so this second search cannot return null.
    // "mro($self, /)\n--\n\nReturn a type's..." yields "Return a type's...".
    return start ? _KvType_FindSignatureEnd(start) : doc;
}

KvObject *_KvType_TextSignatureFromDoc(const char *name, const char *doc, int flags) noexcept {
    if (const char *start = signatureStart(name, doc)) {
        const char *end = _KvType_FindSignatureEnd(start);
        // Keep the ")" that the end marker begins with.
        return KvUnicode_FromStringAndSize(start, (end - 6 + 1) - start);
    }
    // METH_REPLACE has no bearing on the arguments and is masked out, since the comparisons below
    // need an exact match. Conventions that do not fix the parameters match none of them and give
    // None.
    int f = flags & ~METH_REPLACE;
    const char *sig = nullptr;
    if (f == METH_ZEROARGS) sig = "($self, /)";
    else if (f == METH_ONEARG) sig = "($self, object, /)";
    else if (f == (METH_CLASS | METH_ZEROARGS)) sig = "($type, /)";
    else if (f == (METH_CLASS | METH_ONEARG)) sig = "($type, object, /)";
    else if (f == (METH_STATIC | METH_ZEROARGS)) sig = "()";
    else if (f == (METH_STATIC | METH_ONEARG)) sig = "(object, /)";
    if (!sig) Kv_RETURN_NONE;
    return KvUnicode_FromString(sig);
}

// Adds the names of cls and, recursively, of its bases to dict. It works through attributes, so
// cls need not be a real type, and a missing __dict__ or __bases__ is skipped. Bases merge later
// and overwrite, so only the keys of the result are meaningful, not the values.
int _KvType_MergeClassDict(KvObject *dict, KvObject *cls) noexcept {
    KvObject *dictName = internedName("__dict__");
    KvObject *basesName = internedName("__bases__");
    if (!dictName || !basesName) return -1;
    KvObject *clsDict = nullptr;
    if (KvObject_GetOptionalAttr(cls, dictName, &clsDict) < 0) return -1;
    Ref held{clsDict};
    if (clsDict) {
        // The attribute is a read-only proxy; a type answers with its real dict directly.
        KvObject *src = KvType_Check(cls) ? _KvType_BorrowDict(asType(cls)) : clsDict;
        // A dict source is merged directly; if there is none, whatever the __dict__ attribute
        // returned is merged as a general mapping.
        if (src && KvDict_Check(src) ? KvDict_Merge(dict, src, 1) < 0 : KvDict_Merge(dict, clsDict, 1) < 0)
            return -1;
    }
    KvObject *bases = nullptr;
    if (KvObject_GetOptionalAttr(cls, basesName, &bases) < 0) return -1;
    Ref basesHeld{bases};
    if (!bases) return 0;
    Kv_ssize_t n = KvSequence_Size(bases);
    if (n < 0) return -1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        Ref base{KvSequence_GetItem(bases, i)};
        // A base reached along two paths is merged twice, which does no harm to the set of keys.
        // Any failure stops the walk and leaves dict partly filled.
        if (!base || _KvType_MergeClassDict(dict, base.get()) < 0) return -1;
    }
    return 0;
}

}  // extern "C"
