// Objects/property.cpp: property, the data descriptor behind computed attributes. Its
// copy methods rebuild through the instance's own type so subclasses survive decorator
// chains.

#include "Kavrel.h"
#include "internal/ref.h"

#include <cstddef>
#include <initializer_list>

namespace kv {
namespace {

// Instance layout behind every property. Each object field is an owned reference or null, and a
// null accessor means the property does not support that operation. The member table takes its
// offsets from this struct and the type object takes its size, so a field added here also needs
// handling in dealloc, traverse and clear.
struct PropertyObject {
    KvObject ob_base;
    KvObject *prop_get;
    KvObject *prop_set;
    KvObject *prop_del;
    KvObject *prop_doc;
    KvObject *prop_name;
    // propertyCopy reads this flag to decide whether the copy looks up its docstring afresh from
    // its getter or is handed the current one.
    int32_t getter_doc;  // 1 when prop_doc came from the getter's __doc__
};

inline PropertyObject *asProp(KvObject *op) noexcept { return reinterpret_cast<PropertyObject *>(op); }

// The exact type is tested first, so the subtype check runs only for other types.
inline bool isProperty(KvObject *op) noexcept {
    return KV_TYPE(op) == &KvProperty_Type || KvType_IsSubtype(KV_TYPE(op), &KvProperty_Type);
}

/// Optional attribute read by C name: 1 found (*out new ref), 0 absent, -1 error.
int optionalAttr(KvObject *obj, const char *id, KvObject **out) noexcept {
    *out = nullptr;
    KvObject *name = KvUnicode_InternFromString(id);
    if (name == nullptr) return -1;
    int rc = KvObject_GetOptionalAttr(obj, name, out);
    // The name is released before the result is returned, so found, absent and error all leave the
    // same reference balance.
    Kv_DECREF(name);
    return rc;
}

/// New reference to the qualified name of obj's type, or null (error left pending).
KvObject *ownerQualName(KvObject *obj) noexcept { return KvType_GetQualName(KV_TYPE(obj)); }

void propertyDealloc(KvObject *op) {
    PropertyObject *p = asProp(op);
    // Untracking comes first because the releases below can run arbitrary code, and a collection
    // started there must not traverse a half-released object. The releases accept null since any
    // field may be unset.
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(p->prop_get);
    Kv_XDECREF(p->prop_set);
    Kv_XDECREF(p->prop_del);
    Kv_XDECREF(p->prop_doc);
    Kv_XDECREF(p->prop_name);
    KV_TYPE(op)->tp_free(op);
}

// Visits every owned reference. A field left out would look to the collector like a reference from
// outside, and a cycle through it would never be freed.
int propertyTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    PropertyObject *p = asProp(op);
    Kv_VISIT(p->prop_get);
    Kv_VISIT(p->prop_set);
    Kv_VISIT(p->prop_del);
    Kv_VISIT(p->prop_doc);
    Kv_VISIT(p->prop_name);
    return 0;
}

// Breaks cycles by nulling each field as it is released, so a later propertyDealloc finds null and
// does not release it twice.
int propertyClear(KvObject *op) {
    PropertyObject *p = asProp(op);
    Kv_CLEAR(p->prop_get);
    Kv_CLEAR(p->prop_set);
    Kv_CLEAR(p->prop_del);
    Kv_CLEAR(p->prop_doc);
    Kv_CLEAR(p->prop_name);
    return 0;
}

KvObject *propertyDescrGet(KvObject *self, KvObject *obj, KvObject *) {
    // Access through the class has no instance to read from, so the descriptor itself is returned.
    if (obj == nullptr || obj == Kv_None) return Kv_NEWREF(self);
    PropertyObject *p = asProp(self);
    if (p->prop_get != nullptr) return KvObject_CallOneArg(p->prop_get, obj);
    // Only the recorded name is tried: with no getter there is no `__name__` to fall back on,
    // unlike in propertyDescrSet.
    KvObject *name = Kv_XNEWREF(p->prop_name);
    KvObject *qualname = ownerQualName(obj);
    if (name != nullptr && qualname != nullptr) {
        KvErr_Format(KvExc_AttributeError, "property %R of %R object has no getter", name, qualname);
    } else if (qualname != nullptr) {
        KvErr_Format(KvExc_AttributeError, "property of %R object has no getter", qualname);
    } else {
        // Without a type name the lookup error is dropped, so the caller sees AttributeError and
        // not the secondary failure.
        KvErr_Clear();
        KvErr_SetString(KvExc_AttributeError, "property has no getter");
    }
    Kv_XDECREF(name);
    Kv_XDECREF(qualname);
    return nullptr;
}

// Serves both assignment and deletion: a null value means delete and selects prop_del, anything
// else selects prop_set.
int propertyDescrSet(KvObject *self, KvObject *obj, KvObject *value) {
    PropertyObject *p = asProp(self);
    KvObject *func = value == nullptr ? p->prop_del : p->prop_set;
    if (func != nullptr) {
        KvObject *res = value == nullptr ? KvObject_CallOneArg(func, obj)
                                         : KvObject_CallFunctionObjArgs(func, obj, value, nullptr);
        if (res == nullptr) return -1;
        // The accessor's return value has no use here; only null, meaning an exception, matters.
        Kv_DECREF(res);
        return 0;
    }
    KvObject *name = Kv_XNEWREF(p->prop_name);
    // A property with no recorded name borrows the getter's `__name__` for the message. An absent
    // attribute leaves name null and continues, while a real lookup error replaces the message.
    if (name == nullptr && p->prop_get != nullptr && optionalAttr(p->prop_get, "__name__", &name) < 0)
        return -1;
    KvObject *qualname = nullptr;
    if (obj != nullptr) {
        qualname = ownerQualName(obj);
        // A failed type name only makes the message shorter, so its error is cleared before the
        // AttributeError is set.
        if (qualname == nullptr) KvErr_Clear();
    }
    const char *what = value == nullptr ? "deleter" : "setter";
    if (name != nullptr && qualname != nullptr) {
        KvErr_Format(KvExc_AttributeError, "property %R of %R object has no %s", name, qualname, what);
    } else if (qualname != nullptr) {
        KvErr_Format(KvExc_AttributeError, "property of %R object has no %s", qualname, what);
    } else {
        KvErr_Format(KvExc_AttributeError, "property has no %s", what);
    }
    Kv_XDECREF(name);
    Kv_XDECREF(qualname);
    return -1;
}

// Sets every field from the arguments. It also has to cope with an already filled object, because
// `__init__` can be called again, so old values are released and stale doc, name and flag are
// reset.
int propertyInitImpl(KvObject *self, KvObject *fget, KvObject *fset, KvObject *fdel, KvObject *doc) noexcept {
    PropertyObject *p = asProp(self);
    if (fget == Kv_None) fget = nullptr;
    if (fset == Kv_None) fset = nullptr;
    if (fdel == Kv_None) fdel = nullptr;
    // A warm attribute load may run the old getter straight from its cached version: drop
    // that version so the load notices the change.
    if (p->prop_get != nullptr && p->prop_get != fget && KvFunction_Check(p->prop_get)) {
        // Storing the same vectorcall changes no behaviour of the function; the call is made for
        // its side effect on the version.
        auto *old = reinterpret_cast<KvFunctionObj *>(p->prop_get);
        KvFunction_SetVectorcall(old, old->vectorcall);
    }
    // The new reference is taken before the old one is released, so passing the accessor already
    // stored keeps it alive.
    Kv_XSETREF(p->prop_get, Kv_XNEWREF(fget));
    Kv_XSETREF(p->prop_set, Kv_XNEWREF(fset));
    Kv_XSETREF(p->prop_del, Kv_XNEWREF(fdel));
    Kv_CLEAR(p->prop_doc);
    Kv_CLEAR(p->prop_name);
    p->getter_doc = 0;

    KvObject *propDoc = nullptr;
    if (doc != nullptr && doc != Kv_None) {
        propDoc = Kv_NEWREF(doc);
    } else if (fget != nullptr) {
        // A failure here returns with the new accessors already stored and no docstring.
        if (optionalAttr(fget, "__doc__", &propDoc) < 0) return -1;
        // A getter whose `__doc__` is None counts as having none, so getter_doc stays 0.
        if (propDoc == Kv_None) Kv_CLEAR(propDoc);
        if (propDoc != nullptr) p->getter_doc = 1;
    }

    if (KV_TYPE(self) == &KvProperty_Type) {
        // The field takes over the reference held in propDoc, so nothing is released on this path.
        Kv_XSETREF(p->prop_doc, propDoc);
        return 0;
    }
    // A subclass instance's own __doc__ must shadow the class attribute.
    KvObject *docName = KvUnicode_InternFromString("__doc__");
    if (docName == nullptr) {
        Kv_XDECREF(propDoc);
        return -1;
    }
    int rc = KvObject_SetAttr(self, docName, propDoc != nullptr ? propDoc : Kv_None);
    Kv_DECREF(docName);
    Kv_XDECREF(propDoc);
    // A subclass instance that cannot store attributes raises AttributeError here. That is ignored
    // for an explicit or missing doc, but when the text came from the getter the error is kept and
    // construction fails.
    if (rc < 0 && KvErr_ExceptionMatches(KvExc_AttributeError) && p->getter_doc == 0) {
        KvErr_Clear();
        rc = 0;
    }
    return rc;
}

int propertyInit(KvObject *self, KvObject *args, KvObject *kwargs) {
    // All four arguments are optional, and an omitted one stays null, which propertyInitImpl
    // treats like None.
    static const char *const kwlist[] = {"fget", "fset", "fdel", "doc", nullptr};
    KvObject *fget = nullptr, *fset = nullptr, *fdel = nullptr, *doc = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:property", const_cast<char **>(kwlist), &fget, &fset,
                                     &fdel, &doc))
        return -1;
    return propertyInitImpl(self, fget, fset, fdel, doc);
}

/// A new property of self's type with one accessor replaced (null `get`/`set`/`del`
/// keep the current ones).
KvObject *propertyCopy(KvObject *self, KvObject *get, KvObject *set, KvObject *del) noexcept {
    PropertyObject *p = asProp(self);
    // None counts as not given, so `p.setter(None)` keeps the current setter and does not remove
    // it.
    auto pick = [](KvObject *given, KvObject *current) -> KvObject * {
        if (given != nullptr && given != Kv_None) return given;
        return current != nullptr ? current : Kv_None;
    };
    KvObject *newGet = pick(get, p->prop_get);
    KvObject *newSet = pick(set, p->prop_set);
    KvObject *newDel = pick(del, p->prop_del);
    // When the doc came from the getter, None is passed so that the constructor reads it again
    // from the new getter. For example, `p.getter(g)` takes g's docstring, while a property built
    // with doc="x" passes "x" on.
    KvObject *doc = (p->getter_doc && newGet != Kv_None) ? Kv_None : (p->prop_doc ? p->prop_doc : Kv_None);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(self));
    // Calling the type runs a subclass's own constructor, which must therefore accept these four
    // positional arguments.
    KvObject *result = KvObject_CallFunctionObjArgs(type, newGet, newSet, newDel, doc, nullptr);
    // A subclass's `__new__` may return some other object, and writing prop_name into that would
    // corrupt it.
    if (result != nullptr && isProperty(result)) {
        Kv_XSETREF(asProp(result)->prop_name, Kv_XNEWREF(p->prop_name));
    }
    return result;
}

KvObject *propertyGetter(KvObject *self, KvObject *f) { return propertyCopy(self, f, nullptr, nullptr); }
KvObject *propertySetter(KvObject *self, KvObject *f) { return propertyCopy(self, nullptr, f, nullptr); }
KvObject *propertyDeleter(KvObject *self, KvObject *f) { return propertyCopy(self, nullptr, nullptr, f); }

// Takes the owner class and the attribute name; only the name, args[1], is stored. A later call
// replaces the earlier name.
KvObject *propertySetName(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "__set_name__", "",
                     static_cast<Kv_ssize_t>(2), "s", nargs);
        return nullptr;
    }
    Kv_XSETREF(asProp(self)->prop_name, Kv_NEWREF(args[1]));
    return Kv_NEWREF(Kv_None);
}

// Looks up the recorded name first, then the getter's `__name__`, and raises AttributeError if
// neither exists.
KvObject *propertyGetNameAttr(KvObject *self, void *) {
    PropertyObject *p = asProp(self);
    if (p->prop_name != nullptr) return Kv_NEWREF(p->prop_name);
    KvObject *name = nullptr;
    if (p->prop_get != nullptr && optionalAttr(p->prop_get, "__name__", &name) < 0) return nullptr;
    if (name != nullptr) return name;
    KvErr_SetString(KvExc_AttributeError, "'property' object has no attribute '__name__'");
    return nullptr;
}

// A null value means deletion: it clears the stored name, after which reads fall back to the
// getter's.
int propertySetNameAttr(KvObject *self, KvObject *value, void *) {
    Kv_XSETREF(asProp(self)->prop_name, Kv_XNEWREF(value));
    return 0;
}

// One abstract accessor is enough to make the property abstract, so the loop stops at the first
// one found.
KvObject *propertyIsAbstract(KvObject *self, void *) {
    PropertyObject *p = asProp(self);
    for (KvObject *f : {p->prop_get, p->prop_set, p->prop_del}) {
        int flag = _KvObject_HasAbstractFlag(f);
        if (flag < 0) return nullptr;
        if (flag) return Kv_NEWREF(Kv_True);
    }
    return Kv_NEWREF(Kv_False);
}

// The accessors are read-only, so replacing one goes through a copy or `__init__`; `__doc__` alone
// can be assigned.
KvMemberEntry propertyMembers[] = {
    {"fget", Kv_T_OBJREF_OR_NONE, offsetof(PropertyObject, prop_get), Kv_READONLY, nullptr},
    {"fset", Kv_T_OBJREF_OR_NONE, offsetof(PropertyObject, prop_set), Kv_READONLY, nullptr},
    {"fdel", Kv_T_OBJREF_OR_NONE, offsetof(PropertyObject, prop_del), Kv_READONLY, nullptr},
    {"__doc__", Kv_T_OBJREF_OR_NONE, offsetof(PropertyObject, prop_doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// These two are computed on each read, so they cannot be plain members.
KvGetSetEntry propertyGetSet[] = {
    {"__name__", propertyGetNameAttr, propertySetNameAttr, nullptr, nullptr},
    {"__isabstractmethod__", propertyIsAbstract, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry propertyMethods[] = {
    {"getter", KV_CFUNC(propertyGetter), METH_ONEARG, "Descriptor to obtain a copy of the property with a different getter."},
    {"setter", KV_CFUNC(propertySetter), METH_ONEARG, "Descriptor to obtain a copy of the property with a different setter."},
    {"deleter", KV_CFUNC(propertyDeleter), METH_ONEARG, "Descriptor to obtain a copy of the property with a different deleter."},
    {"__set_name__", KV_CFUNC(propertySetName), METH_VECTOR, "Method to set name of a property."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

// Having tp_descr_set makes this a data descriptor, so it takes precedence over an instance
// dictionary entry of the same name, even when there is no setter.
KvTypeObject KvProperty_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "property",
    .tp_basicsize = sizeof(kv::PropertyObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::propertyDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "property(fget=None, fset=None, fdel=None, doc=None)\n--\n\n"
              "Property attribute.\n\n"
              "  fget\n    function to be used for getting an attribute value\n"
              "  fset\n    function to be used for setting an attribute value\n"
              "  fdel\n    function to be used for del'ing an attribute\n"
              "  doc\n    docstring",
    .tp_traverse = kv::propertyTraverse,
    .tp_clear = kv::propertyClear,
    .tp_methods = kv::propertyMethods,
    .tp_members = kv::propertyMembers,
    .tp_getset = kv::propertyGetSet,
    .tp_descr_get = kv::propertyDescrGet,
    .tp_descr_set = kv::propertyDescrSet,
    .tp_init = kv::propertyInit,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = KvType_GenericNew,
    .tp_free = KvObject_GC_Del,
};

}  // extern "C"
