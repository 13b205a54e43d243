// Objects/superobject.cpp: super — attribute lookup along the MRO of a bound object's class,
// starting after a given class, binding what it finds to that object.

#include "superobject.h"

#include "Kavrel.h"
#include "internal/frame.h"
#include "internal/ref.h"
#include "internal/typeobject.h"

#include <cstddef>

// Each super object holds three references: the class to start after, the bound object, and the
// class whose MRO is searched. Construction by direct call or by tp_init ends in one core
// initialiser, which fills missing arguments from the running frame and has the check function
// pick the search class. Attribute reads scan that MRO past the start class, bind what they find,
// and fall back to plain attribute lookup on the super object itself. A second entry does the same
// lookup from a class and an object, creating a super object only when the scan finds nothing.
struct KvEvalFrame;

using kv::Ref;

namespace {

KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }
KvTypeObject *asType(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }
KvSuperObject *asSuper(KvObject *o) { return reinterpret_cast<KvSuperObject *>(o); }

// Untracking comes first because dropping a reference can run arbitrary code, including a
// collection, which must not traverse a half-released object. The fields may be null, as in an
// unbound super, hence the X variants.
void superDealloc(KvObject *self) {
    KvSuperObject *su = asSuper(self);
    KvObject_GC_UnTrack(self);
    Kv_XDECREF(su->su_self);
    Kv_XDECREF(asObj(su->su_thisclass));
    Kv_XDECREF(asObj(su->su_self_class));
    KV_TYPE(self)->tp_free(self);
}

int superTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvSuperObject *su = asSuper(self);
    Kv_VISIT(su->su_self);
    Kv_VISIT(asObj(su->su_thisclass));
    Kv_VISIT(asObj(su->su_self_class));
    return 0;
}

// The object-or-none kind makes a null field read as None, so an unbound super shows None for
// `__self__` and `__self_class__`.
KvMemberEntry superMembers[] = {
    {"__thisclass__", Kv_T_OBJREF_OR_NONE, offsetof(KvSuperObject, su_thisclass), Kv_READONLY,
     "the class invoking super()"},
    {"__self__", Kv_T_OBJREF_OR_NONE, offsetof(KvSuperObject, su_self), Kv_READONLY,
     "the instance invoking super(); may be None"},
    {"__self_class__", Kv_T_OBJREF_OR_NONE, offsetof(KvSuperObject, su_self_class), Kv_READONLY,
     "the type of the instance invoking super(); may be None"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

// The type can be subclassed, so the functions below cannot assume that self is exactly a super.
// The descriptor slot lets an unbound super stored as a class attribute bind itself when read
// through an instance.
KvTypeObject KvSuper_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "super",
    .tp_basicsize = sizeof(KvSuperObject),
    .tp_itemsize = 0,
    .tp_dealloc = superDealloc,
    .tp_repr = _KvSuper_Repr,
    .tp_getattro = _KvSuper_GetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE,
    .tp_doc = "super() -> same as super(__class__, <first argument>)\n"
              "super(type) -> unbound super object\n"
              "super(type, obj) -> bound super object; requires isinstance(obj, type)\n"
              "super(type, type2) -> bound super object; requires\n"
              "    issubclass(type2, type)\n"
              "Typical use to call a cooperative superclass method:\n"
              "class C(B):\n"
              "    def meth(self, arg):\n"
              "        super().meth(arg)\n"
              "This works for class methods too:\n"
              "class C(B):\n"
              "    @classmethod\n"
              "    def cmeth(cls, arg):\n"
              "        super().cmeth(arg)\n",
    .tp_traverse = superTraverse,
    .tp_members = superMembers,
    .tp_descr_get = _KvSuper_DescrGet,
    .tp_init = _KvSuper_Init,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = KvType_GenericNew,
    .tp_free = KvObject_GC_Del,
    .tp_vectorcall = _KvSuper_Vectorcall,
};

// Does the work of tp_new and tp_init in one step, without building an argument tuple. With no
// arguments cls stays null, which sends the core initialiser to the frame.
KvObject *_KvSuper_Vectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("super", kwnames)) return nullptr;
    Kv_ssize_t n = KvVectorcall_NARGS(nargsf);
    if (!_KvArg_CheckPositional("super()", n, 0, 2)) return nullptr;
    KvTypeObject *t = asType(type);
    // The Ref owns the new object, so each early return below also frees it.
    Ref su{t->tp_alloc(t, 0)};
    if (!su) return nullptr;
    KvTypeObject *cls = nullptr;
    KvObject *obj = nullptr;
    if (n >= 1) {
        if (!KvType_Check(args[0])) {
            KvErr_Format(KvExc_TypeError, "super() argument 1 must be a type, not %.200s", KV_TYPE(args[0])->tp_name);
            return nullptr;
        }
        cls = asType(args[0]);
        if (n == 2) obj = args[1];
    }
    if (_KvSuper_InitCore(asSuper(su.get()), cls, obj) < 0) return nullptr;
    return su.release();
}

int _KvSuper_Init(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (!_KvArg_NoKeywords("super", kwargs)) return -1;
    KvTypeObject *type = nullptr;
    KvObject *obj = nullptr;
    if (!KvArg_ParseTuple(args, "|O!O:super", &KvType_Type, &type, &obj)) return -1;
    return _KvSuper_InitCore(asSuper(self), type, obj);
}

// Works in local references and touches su only once everything has succeeded, so a failed call
// leaves an already initialised object as it was. Returns 0, or -1 with an exception set.
int _KvSuper_InitCore(KvSuperObject *su, KvTypeObject *type, KvObject *obj) noexcept {
    Ref typeRef, objRef;
    if (type == nullptr) {
        void *frame = _KvEval_CurrentCompleteFrame();
        if (frame == nullptr) {
            KvErr_SetString(KvExc_RuntimeError, "super(): no current frame");
            return -1;
        }
        KvTypeObject *t = nullptr;
        KvObject *o = nullptr;
        if (_KvSuper_FromFrame(frame, &t, &o) < 0) return -1;
        // The references from the frame are taken over here, while explicit arguments are borrowed
        // from the caller and get a reference of their own below.
        typeRef.reset(asObj(t));
        objRef.reset(o);
    } else {
        typeRef = Ref::borrow(asObj(type));
        if (obj != nullptr) objRef = Ref::borrow(obj);
    }
    // None means unbound: `super(C, None)` ends with the same null fields as `super(C)`.
    if (objRef.get() == Kv_None) objRef.reset(nullptr);
    Ref search;
    if (objRef) {
        search.reset(asObj(_KvSuper_Check(asType(typeRef.get()), objRef.get())));
        if (!search) return -1;
    }
    // `__init__` can be called again on a live object. The old values are released only after all
    // three new ones are stored, since a release can run code that looks at this object.
    KvTypeObject *oldThis = su->su_thisclass;
    KvObject *oldSelf = su->su_self;
    KvTypeObject *oldSearch = su->su_self_class;
    su->su_thisclass = asType(typeRef.release());
    su->su_self = objRef.release();
    su->su_self_class = asType(search.release());
    Kv_XDECREF(asObj(oldThis));
    Kv_XDECREF(oldSelf);
    Kv_XDECREF(asObj(oldSearch));
    return 0;
}

// Returns a new reference to the class whose MRO is to be searched, or null with an exception. A
// class that is a subtype of type is tried first, giving itself; then an instance, giving its
// type.
KvTypeObject *_KvSuper_Check(KvTypeObject *type, KvObject *obj) noexcept {
    if (KvType_Check(obj) && KvType_IsSubtype(asType(obj), type)) return asType(Kv_NEWREF(obj));
    if (KvType_IsSubtype(KV_TYPE(obj), type)) return asType(Kv_NEWREF(asObj(KV_TYPE(obj))));
    KvObject *cls = nullptr;
    KvObject *name = KvUnicode_InternFromString("__class__");
    if (name == nullptr) return nullptr;
    int found = KvObject_GetOptionalAttr(obj, name, &cls);
    Kv_DECREF(name);
    if (found < 0) return nullptr;
    // Last resort for objects such as proxies, whose `__class__` reports a class other than their
    // real type. The reference obtained by the attribute read is passed on to the caller.
    if (cls != nullptr && KvType_Check(cls) && asType(cls) != KV_TYPE(obj) && KvType_IsSubtype(asType(cls), type))
        return asType(cls);
    Kv_XDECREF(cls);
    bool isType = KvType_Check(obj);
    KvErr_Format(KvExc_TypeError,
                 "super(type, obj): obj (%s %.200s) is not an instance or subtype of type (%.200s).",
                 isType ? "type" : "instance of", isType ? asType(obj)->tp_name : KV_TYPE(obj)->tp_name,
                 type->tp_name);
    return nullptr;
}

// Null without an exception means not found, so callers must check for an error as well. With an
// MRO of (D, B, C, A, object) and thisclass B, the first loop stops at index 1 and the search
// begins at C, index 2.
KvObject *_KvSuper_FindInMro(KvTypeObject *thisclass, KvTypeObject *search, KvObject *name) noexcept {
    KvObject *mro = search->tp_mro;
    if (mro == nullptr) return nullptr;
    // Keeps the tuple alive during the loop, because a dict lookup can run key comparison code
    // that replaces the MRO of the class.
    Ref held{Kv_NEWREF(mro)};
    Kv_ssize_t n = KvTuple_GET_SIZE(mro);
    Kv_ssize_t i = 0;
    while (i + 1 < n && KvTuple_GET_ITEM(mro, i) != asObj(thisclass)) i++;
    // Reached when thisclass is the last entry or does not occur at all; either way nothing
    // follows it.
    if (i + 1 >= n) return nullptr;
    for (i++; i < n; i++) {
        KvObject *dict = _KvType_GetDict(asType(KvTuple_GET_ITEM(mro, i)));
        if (dict == nullptr) continue;
        KvObject *value = nullptr;
        int found = KvDict_GetItemRef(dict, name, &value);
        if (found != 0) return value;  // found, or null with the error
    }
    return nullptr;
}

KvObject *_KvSuper_LookupCore(KvSuperObject *su, KvTypeObject *thisclass, KvObject *obj, KvTypeObject *search,
                              KvObject *name, int *method) noexcept {
    if (search != nullptr) {
        KvObject *r = _KvSuper_FindInMro(thisclass, search, name);
        if (r != nullptr) {
            // Callers that pass method get the function unbound and supply obj themselves, which
            // saves creating a bound method. The flag is written only on this path, so they must
            // set it to 0 beforehand.
            if (method != nullptr && (KV_TYPE(r)->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR)) {
                *method = 1;
                return r;
            }
            if (KvDescrGetFn get = KV_TYPE(r)->tp_descr_get) {
                // When obj is the search class itself, as in a class method, there is no instance
                // to bind: a plain function comes back unbound, while a classmethod still binds to
                // search.
                KvObject *bound = get(r, obj == asObj(search) ? nullptr : obj, asObj(search));
                Kv_DECREF(r);
                return bound;
            }
            return r;
        }
        // Separates a failed lookup from a plain miss; only a miss may go on to the generic
        // lookup.
        if (KvErr_Occurred()) return nullptr;
    }
    Ref temp;
    // The generic lookup needs a real super object, both to read its own attributes from and to
    // name in the AttributeError.
    if (su == nullptr) {
        temp.reset(KvObject_CallFunctionObjArgs(asObj(&KvSuper_Type), asObj(thisclass), obj, nullptr));
        if (!temp) return nullptr;
        su = asSuper(temp.get());
    }
    return KvObject_GenericGetAttr(reinterpret_cast<KvObject *>(su), name);
}

KvObject *_KvSuper_Lookup(KvTypeObject *type, KvObject *obj, KvObject *name, int *method) noexcept {
    KvTypeObject *search = _KvSuper_Check(type, obj);
    if (search == nullptr) return nullptr;
    // As on a super object: `__class__` is the super type, not the bound object's class.
    if (KvUnicode_Check(name) && KvUnicode_GET_LENGTH(name) == 9 && KvUnicode_EqualToUTF8(name, "__class__")) {
        Kv_DECREF(asObj(search));
        return Kv_NEWREF(asObj(&KvSuper_Type));
    }
    KvObject *r = _KvSuper_LookupCore(nullptr, type, obj, search, name, method);
    Kv_DECREF(asObj(search));
    return r;
}

KvObject *_KvSuper_GetAttr(KvObject *self, KvObject *name) noexcept {
    KvSuperObject *su = asSuper(self);
    // The super object's own class, not the bound object's.
    if (KvUnicode_Check(name) && KvUnicode_GET_LENGTH(name) == 9 && KvUnicode_EqualToUTF8(name, "__class__"))
        return KvObject_GenericGetAttr(self, name);
    return _KvSuper_LookupCore(su, su->su_thisclass, su->su_self, su->su_self_class, name, nullptr);
}

KvObject *_KvSuper_DescrGet(KvObject *self, KvObject *obj, KvObject *) noexcept {
    KvSuperObject *su = asSuper(self);
    // Nothing to bind to, or already bound: the same object is returned, so the first binding is
    // kept.
    if (obj == nullptr || obj == Kv_None || su->su_self != nullptr) return Kv_NEWREF(self);
    // A subclass is called like any class, so that its own constructor runs; only an exact super
    // takes the direct route below.
    if (KV_TYPE(self) != &KvSuper_Type)
        return KvObject_CallFunctionObjArgs(asObj(KV_TYPE(self)), asObj(su->su_thisclass), obj, nullptr);
    KvTypeObject *search = _KvSuper_Check(su->su_thisclass, obj);
    if (search == nullptr) return nullptr;
    KvObject *fresh = KvSuper_Type.tp_new(&KvSuper_Type, nullptr, nullptr);
    if (fresh == nullptr) {
        Kv_DECREF(asObj(search));
        return nullptr;
    }
    KvSuperObject *nsu = asSuper(fresh);
    nsu->su_thisclass = asType(Kv_NEWREF(asObj(su->su_thisclass)));
    nsu->su_self = Kv_NEWREF(obj);
    // Takes over the reference returned by the check, whereas the other two fields need new ones.
    nsu->su_self_class = search;
    return fresh;
}

// Shows the search class rather than the object's own repr: `super(B, d)` with d an instance of D
// gives `<super: <class 'B'>, <D object>>`.
KvObject *_KvSuper_Repr(KvObject *self) noexcept {
    KvSuperObject *su = asSuper(self);
    const char *thisName = su->su_thisclass ? su->su_thisclass->tp_name : "NULL";
    if (su->su_self_class != nullptr)
        return KvUnicode_FromFormat("<super: <class '%s'>, <%s object>>", thisName, su->su_self_class->tp_name);
    return KvUnicode_FromFormat("<super: <class '%s'>, NULL>", thisName);
}

}  // extern "C"
