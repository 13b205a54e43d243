// Modules/_apiprobe/apiprobemodule.cpp: the frame of _apiprobe, a test-only extension module whose
// functions each drive one corner of the native interface so that Kavrel tests can watch what it
// does. This file holds the entry point, the exec that registers every area, the module's own
// test types, the calling-convention probes and the thread probes; each area lives in its own file.
#include "apiprobe.h"
#include "structmember.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

using namespace kv::apiprobe;

namespace {

// Ends the process on a null state, so callers may use the result without a test.
ProbeState *stateOf(KvObject *module) noexcept {
    auto *state = static_cast<ProbeState *>(KvModule_GetState(module));
    KV_APIPROBE_ASSERT(state != NULL);
    return state;
}

// ---- calling-convention methods -------------------------------------------------------------

KvObject *boundOrNone(KvObject *self) noexcept { return self ? Kv_NewRef(self) : Kv_NewRef(Kv_None); }

// boundOrNone gives a new reference, which "N" hands over to the tuple. `args` is borrowed from
// the caller and therefore goes in with "O", which takes a reference of its own.
KvObject *meth_varargs(KvObject *self, KvObject *args) noexcept { return Kv_BuildValue("NO", boundOrNone(self), args); }

// A null `kwargs` is shown as None, so a test can tell "no keyword dict was passed" from an empty
// dict.
KvObject *meth_varargs_keywords(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    return Kv_BuildValue("NON", boundOrNone(self), args, kwargs ? Kv_NewRef(kwargs) : Kv_NewRef(Kv_None));
}

KvObject *meth_o(KvObject *self, KvObject *arg) noexcept { return Kv_BuildValue("NO", boundOrNone(self), arg); }

// The result is the bound object itself, not a tuple as in the other calling-convention probes.
KvObject *meth_noargs(KvObject *self, KvObject *) noexcept { return boundOrNone(self); }

// Copies the positional part of a C argument array into a new tuple. A null array is accepted for
// a count of zero, where the loop does not run.
KvObject *positionalTuple(KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KV_APIPROBE_ASSERT(args != NULL || nargs == 0);
    KvObject *tuple = KvTuple_New(nargs);
    if (!tuple) return nullptr;
    // KvTuple_SET_ITEM takes over the reference it is given, while the array's entries are
    // borrowed, hence the extra reference.
    for (Kv_ssize_t i = 0; i < nargs; i++) KvTuple_SET_ITEM(tuple, i, Kv_NewRef(args[i]));
    return tuple;
}

// The tuple was made here, so it is handed over with "N"; with "O" it would leak.
KvObject *meth_fastcall(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    KvObject *tuple = positionalTuple(args, nargs);
    if (!tuple) return nullptr;
    return Kv_BuildValue("NN", boundOrNone(self), tuple);
}

// Rebuilds what the caller wrote from the flat array. For the arguments 1, 2 and x=3 the array
// holds 1, 2, 3 with nargs 2 and kwnames ("x",), and the result is (self, (1, 2), {"x": 3}).
KvObject *meth_fastcall_keywords(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *tuple = positionalTuple(args, nargs);
    if (!tuple) return nullptr;
    // The keyword values begin right after the positional ones. Calling dict with that tail, no
    // positional arguments and the same `kwnames` pairs names with values without a loop.
    KvObject *kwargs = KvObject_Vectorcall(reinterpret_cast<KvObject *>(&KvDict_Type), args + nargs, 0, kwnames);
    return Kv_BuildValue("NNN", boundOrNone(self), tuple, kwargs);
}

// ---- test types ----------------------------------------------------------------------------

void hashTesterDealloc(KvObject *self) noexcept { KvObject_Free(self); }

// Defines no hash function of its own, as test_lazy_hash_inheritance checks the one the type ends
// up with. The header's type pointer stays null until the exec sets it.
KvTypeObject hashInheritanceTester = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "hashinheritancetester",
    .tp_basicsize = sizeof(KvObject),
    .tp_dealloc = hashTesterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_new = KvType_GenericNew,
};

// Frees through the object's actual type, which may have a different tp_free from the type that
// named this function.
void freeDealloc(KvObject *self) noexcept { Kv_TYPE(self)->tp_free(self); }

// Does no arithmetic: the tag shows which slot was called, and the operands show in which order
// they arrived.
KvObject *matmul(KvObject *left, KvObject *right) noexcept { return Kv_BuildValue("(sOO)", "matmul", left, right); }
KvObject *imatmul(KvObject *left, KvObject *right) noexcept { return Kv_BuildValue("(sOO)", "imatmul", left, right); }

KvNumberSuite matmulNumber = {.nb_matrix_multiply = matmul, .nb_inplace_matrix_multiply = imatmul};

KvTypeObject matmulType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "matmulType",
    .tp_basicsize = sizeof(KvObject),
    .tp_dealloc = freeDealloc,
    .tp_as_num = &matmulNumber,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_doc = "C level type with matrix operations defined",
    .tp_new = KvType_GenericNew,
    .tp_free = KvObject_Free,
};

// Returns the exponent and the third argument, leaving out the left operand, so a test can see
// what the in-place slot receives as `mod`.
KvObject *ipow(KvObject *, KvObject *other, KvObject *mod) noexcept { return KvTuple_Pack(2, other, mod); }

KvNumberSuite ipowNumber = {.nb_inplace_power = ipow};

KvTypeObject ipowType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "ipowType",
    .tp_basicsize = sizeof(KvObject),
    .tp_as_num = &ipowNumber,
    .tp_new = KvType_GenericNew,
};

// The instance owns the object it was built from and gives it back when awaited.
struct AwaitObject {
    KvObject ob_base;
    KvObject *iterator;
};

// Takes exactly one positional argument; the keyword arguments are not looked at.
KvObject *awaitNew(KvTypeObject *type, KvObject *args, KvObject *) noexcept {
    KvObject *v;
    if (!KvArg_UnpackTuple(args, "awaitObject", 1, 1, &v)) return nullptr;
    auto *ao = reinterpret_cast<AwaitObject *>(type->tp_alloc(type, 0));
    if (!ao) return nullptr;
    ao->iterator = Kv_NewRef(v);
    return reinterpret_cast<KvObject *>(ao);
}

// The held reference is given up while the instance's memory is still valid; afterwards the field
// could not be read.
void awaitDealloc(KvObject *self) noexcept {
    Kv_CLEAR(reinterpret_cast<AwaitObject *>(self)->iterator);
    Kv_TYPE(self)->tp_free(self);
}

// Hands back the stored object without checking that it is an iterator, so a test can also supply
// something unsuitable and watch how the runtime reacts.
KvObject *awaitAwait(KvObject *self) noexcept { return Kv_NewRef(reinterpret_cast<AwaitObject *>(self)->iterator); }

KvAsyncSuite awaitAsync = {.am_await = awaitAwait};

KvTypeObject awaitType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "awaitType",
    .tp_basicsize = sizeof(AwaitObject),
    .tp_dealloc = awaitDealloc,
    .tp_as_async = &awaitAsync,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_doc = "C level type with tp_as_async",
    .tp_new = awaitNew,
    .tp_free = KvObject_Free,
};

// The list part has to stay first, because the list type's own functions are called on this object
// and expect its layout at the start.
struct MyListObject {
    KvListObject list;
    int32_t deallocated;
};

// The list type does the allocation, given `type` so that the size fits the object actually asked
// for; after that just the extra field needs a value.
KvObject *myListNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *op = KvList_Type.tp_new(type, args, kwds);
    if (op) reinterpret_cast<MyListObject *>(op)->deallocated = 0;
    return op;
}

// Catches a second deallocation of one instance by ending the process with a message.
void myListDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<MyListObject *>(op);
    if (self->deallocated) _Kv_FatalErrorFunc("MyList_dealloc", "MyList instance deallocated twice");
    // Raised before the list's dealloc runs, as the object must not be touched after that call.
    self->deallocated = 1;
    KvList_Type.tp_dealloc(op);
}

// The base is missing here and is set to the list type by the exec, which must happen before the
// type is readied.
KvTypeObject myListType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MyList",
    .tp_basicsize = sizeof(MyListObject),
    .tp_dealloc = myListDealloc,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_new = myListNew,
};

// What subscripting `Generic` returns: an object that owns the subscript.
struct GenericAliasObject {
    KvObject ob_base;
    KvObject *item;
};

void genericAliasDealloc(KvObject *self) noexcept {
    Kv_CLEAR(reinterpret_cast<GenericAliasObject *>(self)->item);
    Kv_TYPE(self)->tp_free(self);
}

// An alias made with X answers (X,), whatever bases are passed in, so X takes the alias's place
// among the bases.
KvObject *genericAliasMroEntries(KvObject *self, KvObject *) noexcept {
    return KvTuple_Pack(1, reinterpret_cast<GenericAliasObject *>(self)->item);
}

KvMethodEntry genericAliasMethods[] = {
    {"__mro_entries__", KV_CFUNC(genericAliasMroEntries), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvTypeObject genericAliasType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "GenericAlias",
    .tp_basicsize = sizeof(GenericAliasObject),
    .tp_dealloc = genericAliasDealloc,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_methods = genericAliasMethods,
};

// The class it is called on is ignored. `item` is filled in before the alias leaves this function,
// so genericAliasMroEntries finds an object there.
KvObject *genericClassGetItem(KvObject *, KvObject *item) noexcept {
    auto *alias = reinterpret_cast<GenericAliasObject *>(_KvObject_New(&genericAliasType));
    if (!alias) return nullptr;
    alias->item = Kv_NewRef(item);
    return reinterpret_cast<KvObject *>(alias);
}

// METH_CLASS makes the method callable on `Generic` itself, without an instance.
KvMethodEntry genericMethods[] = {
    {"__class_getitem__", KV_CFUNC(genericClassGetItem), METH_ONEARG | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvTypeObject genericType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "Generic",
    .tp_basicsize = sizeof(KvObject),
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_methods = genericMethods,
};

// The two "coexist" rows reuse the functions of the rows above them and differ in name and in the
// METH_REPLACE flag.
KvMethodEntry methInstanceMethods[] = {
    {"meth_varargs", KV_CFUNC(meth_varargs), METH_ARGTUPLE, nullptr},
    {"meth_varargs_keywords", KV_CFUNC(meth_varargs_keywords), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"meth_o", KV_CFUNC(meth_o), METH_ONEARG, nullptr},
    {"meth_noargs", KV_CFUNC(meth_noargs), METH_ZEROARGS, nullptr},
    {"meth_fastcall", KV_CFUNC(meth_fastcall), METH_VECTOR, nullptr},
    {"meth_fastcall_keywords", KV_CFUNC(meth_fastcall_keywords), METH_VECTOR | METH_KWARGS, nullptr},
    {"meth_fastcall_coexist", KV_CFUNC(meth_fastcall), METH_VECTOR | METH_REPLACE, nullptr},
    {"meth_fastcall_keywords_coexist", KV_CFUNC(meth_fastcall_keywords), METH_VECTOR | METH_KWARGS | METH_REPLACE,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Writes the same six rows with one more flag in each, so that the class and static tables cannot
// drift apart. A new calling convention added here reaches both tables, but not
// methInstanceMethods.
#define APIPROBE_SIX_METHODS(extra)                                                                      \
    {"meth_varargs", KV_CFUNC(meth_varargs), METH_ARGTUPLE | (extra), nullptr},                          \
        {"meth_varargs_keywords", KV_CFUNC(meth_varargs_keywords), METH_ARGTUPLE | METH_KWARGS | (extra), \
         nullptr},                                                                                       \
        {"meth_o", KV_CFUNC(meth_o), METH_ONEARG | (extra), nullptr},                                    \
        {"meth_noargs", KV_CFUNC(meth_noargs), METH_ZEROARGS | (extra), nullptr},                        \
        {"meth_fastcall", KV_CFUNC(meth_fastcall), METH_VECTOR | (extra), nullptr},                      \
        {"meth_fastcall_keywords", KV_CFUNC(meth_fastcall_keywords), METH_VECTOR | METH_KWARGS | (extra), nullptr}

// The same C functions now get the class as `self`, which is what their results show.
KvMethodEntry methClassMethods[] = {APIPROBE_SIX_METHODS(METH_CLASS), {nullptr, nullptr, 0, nullptr}};
// Where a static method is called with a null `self`, boundOrNone shows it as None.
KvMethodEntry methStaticMethods[] = {APIPROBE_SIX_METHODS(METH_STATIC), {nullptr, nullptr, 0, nullptr}};
#undef APIPROBE_SIX_METHODS

// This type and the two after it share one set of C functions; what differs is the table, and with
// it the binding flag.
KvTypeObject methInstanceType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethInstance",
    .tp_basicsize = sizeof(KvObject),
    .tp_doc = "Class with normal (instance) methods to test calling conventions",
    .tp_methods = methInstanceMethods,
    .tp_new = KvType_GenericNew,
};

KvTypeObject methClassType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethClass",
    .tp_basicsize = sizeof(KvObject),
    .tp_doc = "Class with class methods to test calling conventions",
    .tp_methods = methClassMethods,
    .tp_new = KvType_GenericNew,
};

KvTypeObject methStaticType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "MethStatic",
    .tp_basicsize = sizeof(KvObject),
    .tp_doc = "Class with static methods to test calling conventions",
    .tp_methods = methStaticMethods,
    .tp_new = KvType_GenericNew,
};

// Holds a reference to another object, yet its type does not set the garbage-collection flag, so
// the collector does not see a cycle that runs through `value`.
struct ContainerNoGCObject {
    KvObject ob_base;
    KvObject *value;
};

// Accepts the value by position or by the keyword "value", and fails without it.
KvObject *containerNoGCNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *value;
    // The const_cast is there because the parser takes an array of plain char pointers; the
    // literal must not be written to.
    char *names[] = {const_cast<char *>("value"), nullptr};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O", names, &value)) return nullptr;
    auto *self = reinterpret_cast<ContainerNoGCObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->value = Kv_NewRef(value);
    return reinterpret_cast<KvObject *>(self);
}

// Needs no null test: containerNoGCNew sets `value` right after the allocation, with no failing
// step in between.
void containerNoGCDealloc(KvObject *self) noexcept {
    Kv_DECREF(reinterpret_cast<ContainerNoGCObject *>(self)->value);
    Kv_TYPE(self)->tp_free(self);
}

KvMemberEntry containerNoGCMembers[] = {
    {"value", Kv_T_OBJREF_OR_NONE, offsetof(ContainerNoGCObject, value), Kv_READONLY,
     "a container value for test purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

KvTypeObject containerNoGCType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "_apiprobe.ContainerNoGC",
    .tp_basicsize = sizeof(ContainerNoGCObject),
    .tp_dealloc = containerNoGCDealloc,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_members = containerNoGCMembers,
    .tp_new = containerNoGCNew,
};

// A static type's storage serves for one readied type, so get_basic_static_type hands out a fresh
// element per call. Both carry the same name.
KvTypeObject basicStaticTypes[2] = {
    {.ob_base = KvVarObject_HEAD_INIT(nullptr, 0), .tp_name = "BasicStaticType", .tp_basicsize = sizeof(KvObject)},
    {.ob_base = KvVarObject_HEAD_INIT(nullptr, 0), .tp_name = "BasicStaticType", .tp_basicsize = sizeof(KvObject)},
};
// Index of the next unused element. It is shared by the whole process and is not reset when the
// module is imported again.
int basicStaticTypesUsed = 0;

// The hand-built heap type: an instance is the header and its instance dict.
struct ManualHeapObject {
    KvObject ob_base;
    KvObject *dict;
};

int manualHeapTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<ManualHeapObject *>(self)->dict);
    return 0;
}

// The type is read first, since `self` is gone after tp_free. Untracking comes before the dict is
// dropped, so the collector cannot visit a half-dismantled object. The type's reference goes last,
// because tp_free is still read from it.
void manualHeapDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(reinterpret_cast<ManualHeapObject *>(self)->dict);
    type->tp_free(self);
    Kv_DECREF(type);
}

// Builds a heap type without a spec: the metatype allocates it, the fields are filled by hand, and
// KvType_Ready completes it. The caller gets a new reference, or null with an error set.
KvObject *createManualHeapType() noexcept {
    KvObject *op = KvType_Type.tp_alloc(&KvType_Type, 0);
    if (!op) return nullptr;
    auto *type = reinterpret_cast<KvTypeObject *>(op);
    auto *ht = reinterpret_cast<KvHeapType *>(op);
    type->tp_new = KvType_GenericNew;
    type->tp_name = "ManualHeapType";
    type->tp_basicsize = sizeof(ManualHeapObject);
    type->tp_flags = Kv_TPFLAGS_HEAPTYPE | Kv_TPFLAGS_HAVE_GC;
    // Tells the runtime where the instance dict lies; it must name the same field that the
    // traverse and dealloc functions use.
    type->tp_dictoffset = offsetof(ManualHeapObject, dict);
    type->tp_traverse = manualHeapTraverse;
    type->tp_dealloc = manualHeapDealloc;
    KvObject *name = KvUnicode_FromString("ManualHeapType");
    if (!name) {
        Kv_DECREF(op);
        return nullptr;
    }
    // Name and qualified name are one string object held by two fields, so it needs two
    // references: the one from its creation and the one added here.
    ht->ht_name = Kv_NewRef(name);
    ht->ht_qualname = name;
    if (KvType_Ready(type) < 0) {
        // The string needs no release of its own here, since both of its references now belong to
        // the type.
        Kv_DECREF(op);
        return nullptr;
    }
    return op;
}


// Weak references are cleared while the object is still whole, then the memory is freed, and last
// the instance's reference to its heap type is given up.
void managedWeakrefNoGCDealloc(KvObject *self) noexcept {
    KvTypeObject *type = Kv_TYPE(self);
    KvObject_ClearWeakRefs(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

KvSlotEntry managedWeakrefNoGCSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(managedWeakrefNoGCDealloc)},
    {0, nullptr},
};

// Asks for runtime-managed weak references without the garbage-collection flag; that combination
// is what the type exists to test.
KvType_Spec managedWeakrefNoGCSpec = {"_apiprobe.ManagedWeakrefNoGCType", static_cast<int32_t>(sizeof(KvObject)), 0,
                                      Kv_TPFLAGS_MANAGED_WEAKREF, managedWeakrefNoGCSlots};

// An instance of a heap type holds a reference to its type, so the type is reported to the
// collector along with the managed dict.
int managedDictTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(Kv_TYPE(self));
    return KvObject_VisitManagedDict(self, visit, arg);
}

int managedDictClear(KvObject *self) noexcept {
    KvObject_ClearManagedDict(self);
    return 0;
}

// Makes the managed dict visible as an attribute through the generic getter and setter.
KvGetSetEntry managedDictGetSet[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry managedDictSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_getset, managedDictGetSet},
    {Kv_tp_traverse, reinterpret_cast<void *>(managedDictTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(managedDictClear)},
    {0, nullptr},
};

// The collection flag goes together with the traverse and clear slots above; with the flag removed
// they would have no use.
KvType_Spec managedDictSpec = {
    "_apiprobe.ManagedDictType", static_cast<int32_t>(sizeof(KvObject) + sizeof(void *)), 0,
    Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_HEAPTYPE | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC, managedDictSlots};

// ---- module functions of the test types ----------------------------------------------------

KvObject *test_lazy_hash_inheritance(KvObject *self, KvObject *) noexcept {
    KvTypeObject *type = &hashInheritanceTester;
    // A borrowed pointer to the exception class that the exec stored, so it is not released here.
    KvObject *error = stateOf(self)->error;
    // A type that already has its attribute table can no longer show the lazy step, so the probe
    // returns None without hashing anything.
    if (type->tp_attrs != nullptr) Kv_RETURN_NONE;
    KvObject *obj = _KvObject_New(type);
    if (!obj) {
        KvErr_Clear();
        KvErr_SetString(error, "test_lazy_hash_inheritance: failed to create object");
        return nullptr;
    }
    // The first check that fails records its text; the object is then released in one place and
    // the error raised afterwards.
    const char *failure = nullptr;
    if (type->tp_attrs != nullptr) {
        failure = "test_lazy_hash_inheritance: type initialised too soon";
    } else if (KvObject_Hash(obj) == -1 && KvErr_Occurred()) {
        // The original exception is dropped so that the test sees the module's own error class.
        KvErr_Clear();
        failure = "test_lazy_hash_inheritance: could not hash object";
    } else if (type->tp_attrs == nullptr) {
        failure = "test_lazy_hash_inheritance: type not initialised by hash()";
    } else if (type->tp_hash != KvType_Type.tp_hash) {
        failure = "test_lazy_hash_inheritance: unexpected hash function";
    }
    Kv_DECREF(obj);
    if (failure) {
        KvErr_SetString(error, failure);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Declared ahead because the method entry and the function refer to each other.
KvObject *create_cfunction(KvObject *self, KvObject *) noexcept;

// Has static storage, so the pointer given to KvCMethod_New stays valid for as long as the
// function object may use it.
KvMethodEntry createCfunctionEntry = {"create_cfunction", KV_CFUNC(create_cfunction), METH_ZEROARGS, nullptr};

// The result is a new function object over the same entry, so calling it produces yet another one.
KvObject *create_cfunction(KvObject *self, KvObject *) noexcept {
    return KvCMethod_New(&createCfunctionEntry, self, nullptr, nullptr);
}

// The "O!" units check for a tuple and a dict before the call is made; a dict left out stays null.
KvObject *kvcfunction_call(KvObject *, KvObject *args) noexcept {
    KvObject *func, *funcargs, *kwargs = nullptr;
    if (!KvArg_ParseTuple(args, "OO!|O!", &func, &KvTuple_Type, &funcargs, &KvDict_Type, &kwargs)) return nullptr;
    return KvCFunction_Call(func, funcargs, kwargs);
}

// The first call hands out element 0, the second element 1, and a third raises RuntimeError.
KvObject *get_basic_static_type(KvObject *, KvObject *args) noexcept {
    KvObject *base = nullptr;
    if (!KvArg_ParseTuple(args, "|O", &base)) return nullptr;
    // The base comes from the caller; its layout is read below.
    if (base && !KvType_Check(base)) {
        KvErr_Format(KvExc_TypeError, "get_basic_static_type: expected a type, not %T", base);
        return nullptr;
    }
    if (basicStaticTypesUsed >= 2) {
        KvErr_SetString(KvExc_RuntimeError, "no more available basic static types");
        return nullptr;
    }
    // The counter moves on before the type is readied, so a call that fails later has still used
    // up its element.
    KvTypeObject *cls = &basicStaticTypes[basicStaticTypesUsed++];
    if (base) {
        // The base ends up with two references, one held by the tuple and one by tp_base; the
        // failure path below gives back both.
        cls->tp_bases = KvTuple_Pack(1, base);
        if (!cls->tp_bases) return nullptr;
        cls->tp_base = reinterpret_cast<KvTypeObject *>(Kv_NewRef(base));
    }
    if (KvType_Ready(cls) < 0) {
        Kv_CLEAR(cls->tp_bases);
        if (cls->tp_base) {
            KvObject *b = reinterpret_cast<KvObject *>(cls->tp_base);
            // The field is emptied before the reference is given up, so nothing can reach the base
            // through this type while it is being released.
            cls->tp_base = nullptr;
            Kv_DECREF(b);
        }
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(cls);
}

// Makes a new type object from the spec on each call; nothing is kept between calls.
KvObject *create_managed_weakref_nogc_type(KvObject *, KvObject *) noexcept {
    return KvType_FromSpec(&managedWeakrefNoGCSpec);
}

}  // namespace

namespace {

// Entries for probes defined in this file. The runtime does not read this table: findEntry looks
// the rows up and assembleMainMethods copies them. At module level the meth_ probes show the
// module as `self`.
KvMethodEntry frameMethods[] = {
    {"test_lazy_hash_inheritance", KV_CFUNC(test_lazy_hash_inheritance), METH_ZEROARGS, nullptr},
    {"create_cfunction", KV_CFUNC(create_cfunction), METH_ZEROARGS, nullptr},
    {"meth_varargs", KV_CFUNC(meth_varargs), METH_ARGTUPLE, nullptr},
    {"meth_varargs_keywords", KV_CFUNC(meth_varargs_keywords), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"meth_o", KV_CFUNC(meth_o), METH_ONEARG, nullptr},
    {"meth_noargs", KV_CFUNC(meth_noargs), METH_ZEROARGS, nullptr},
    {"meth_fastcall", KV_CFUNC(meth_fastcall), METH_VECTOR, nullptr},
    {"meth_fastcall_keywords", KV_CFUNC(meth_fastcall_keywords), METH_VECTOR | METH_KWARGS, nullptr},
    {"kvcfunction_call", KV_CFUNC(kvcfunction_call), METH_ARGTUPLE, nullptr},
    {"get_basic_static_type", KV_CFUNC(get_basic_static_type), METH_ARGTUPLE, nullptr},
    {"create_managed_weakref_nogc_type", KV_CFUNC(create_managed_weakref_nogc_type), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The definition's one table, in the order in which the module presents its main probes; the
// entries themselves stay beside the code they probe and are looked up here by name.
constexpr const char *kMainOrder[] = {
    "set_errno", "test_config", "test_sizeof_c_types", "test_lazy_hash_inheritance",
    "test_structseq_newtype_doesnt_leak", "test_structseq_newtype_null_descr_doc", "kvobject_repr_from_null",
    "kvobject_str_from_null", "kvobject_bytes_from_null", "test_capsule", "test_from_contiguous",
    "getbuffer_with_null_view", "KvBuffer_SizeFromFormat", "kv_buildvalue", "kv_buildvalue_ints",
    "test_buildvalue_N", "test_buildvalue_p", "test_reftracer", "start_counting_list_destroys",
    "stop_counting_list_destroys", "_test_thread_state", "gilstate_ensure_release", "_pending_threadfunc",
    "argparsing", "code_newempty", "eval_code_ex", "make_memoryview_from_NULL_pointer", "buffer_fill_info",
    "crash_no_current_thread", "test_current_tstate_matches", "run_in_subinterp", "create_cfunction",
    "call_in_temporary_c_thread", "join_temporary_c_thread", "return_null_without_error",
    "return_result_with_error", "getitem_with_error", "Kv_CompileString", "Kv_CompileStringExFlags",
    "raise_SIGINT_then_send_None", "stack_pointer", "sequence_repeat", "sequence_inplace_repeat",
    "test_kvthread_tss_key_state", "bad_get", "meth_varargs", "meth_varargs_keywords", "meth_o", "meth_noargs",
    "meth_fastcall", "meth_fastcall_keywords", "kvcfunction_call", "kvnumber_tobase", "get_basic_static_type",
    "test_tstate_capi", "gen_get_code", "get_feature_macros", "test_code_api", "settrace_to_error",
    "settrace_to_record", "test_macros", "test_weakref_capi", "function_set_warning", "test_critical_sections",
    "finalize_thread_hang", "test_atexit", "code_offset_to_line", "toggle_reftrace_printer",
    "create_managed_weakref_nogc_type", "test_soft_deprecated_macros", "test_interpreter_guards",
    "test_thread_state_ensure_nested", "test_thread_state_ensure_crossinterp", "test_interp_view_after_shutdown",
    "test_thread_state_ensure_view", "test_thread_state_ensure_detachment",
    "test_thread_state_ensure_detached_gilstate", "test_thread_state_release_with_destructor",
};
constexpr size_t kMainCount = sizeof kMainOrder / sizeof kMainOrder[0];
// Adding or removing a name in kMainOrder means changing this number as well, which stops an
// accidental loss at build time.
static_assert(kMainCount == 78, "the main table has 78 probes");

// One element longer than the list of names; the last stays zero and so ends the table for the
// runtime.
KvMethodEntry mainMethods[kMainCount + 1] = {};

// Searches the tables in the order given here, so the first match wins if a name occurs twice.
// Null means that no table has it.
const KvMethodEntry *findEntry(const char *name) noexcept {
    const KvMethodEntry *sources[] = {frameMethods,
                                      apiprobe_buildvalue_methods(),
                                      apiprobe_evalcode_methods(),
                                      apiprobe_guard_methods(),
                                      apiprobe_tracer_methods(),
                                      apiprobe_thread_methods()};
    for (const KvMethodEntry *table : sources)
        for (const KvMethodEntry *e = table; e->ml_name; e++)
            if (std::strcmp(e->ml_name, name) == 0) return e;
    return nullptr;
}

/// Fills the definition's table once; false when an entry is missing (a build fault).
bool assembleMainMethods() noexcept {
    // A function-local static is initialised once, even if several threads arrive together. The
    // outcome is remembered, so a failed assembly stays failed for later calls.
    static const bool ok = [] {
        for (size_t i = 0; i < kMainCount; i++) {
            const KvMethodEntry *e = findEntry(kMainOrder[i]);
            if (!e) return false;
            // Copies the whole row to the position its name has in kMainOrder, which gives the
            // finished table its order.
            mainMethods[i] = *e;
        }
        return true;
    }();
    return ok;
}

// ---- the exec --------------------------------------------------------------------------------

/// Adds a readied static type under its own name with one reference of its own; the result is
/// not checked (a failure leaves its exception pending for the end of the exec to report).
void addStaticType(KvObject *m, const char *name, KvTypeObject *type) noexcept {
    // Takes the reference that KvModule_AddObject consumes on success; on failure it was not
    // consumed and is given back.
    Kv_INCREF(type);
    if (KvModule_AddObject(m, name, reinterpret_cast<KvObject *>(type)) < 0) Kv_DECREF(type);
}

/// Additions whose result the exec does not stop on: a value that could not be made is skipped
/// with its exception left pending.
void addValue(KvObject *m, const char *name, KvObject *value) noexcept {
    // The null test lets callers pass the result of a constructor directly.
    if (!value) return;
    if (KvModule_AddObject(m, name, value) < 0) Kv_DECREF(value);
}

// Fills a new module in stages: static types, constants, the error class, the remaining types and
// then the areas. It returns -1 at the first checked failure and does not undo what was already
// added.
int apiprobe_exec(KvObject *m) noexcept {
    // The static initialiser left this null, and it is set by hand before the type is readied.
    hashInheritanceTester.ob_base.ob_base.ob_type = &KvType_Type;
    if (KvType_Ready(&hashInheritanceTester) < 0) return -1;

    struct {
        const char *name;
        KvTypeObject *type;
    } plain[] = {{"matmulType", &matmulType}, {"ipowType", &ipowType}, {"awaitType", &awaitType}};
    for (auto &entry : plain) {
        // Readying comes before publishing, so no type becomes reachable through the module half
        // built.
        if (KvType_Ready(entry.type) < 0) return -1;
        addStaticType(m, entry.name, entry.type);
    }
    // Must precede KvType_Ready, which reads the base to decide what the type inherits.
    myListType.tp_base = &KvList_Type;
    if (KvType_Ready(&myListType) < 0) return -1;
    addStaticType(m, "MyList", &myListType);
    struct {
        const char *name;
        KvTypeObject *type;
    } more[] = {{"GenericAlias", &genericAliasType},
                {"Generic", &genericType},
                {"MethInstance", &methInstanceType},
                {"MethClass", &methClassType},
                {"MethStatic", &methStaticType}};
    for (auto &entry : more) {
        if (KvType_Ready(entry.type) < 0) return -1;
        addStaticType(m, entry.name, entry.type);
    }

    addValue(m, "CHAR_MAX", KvLong_FromLong(CHAR_MAX));
    addValue(m, "CHAR_MIN", KvLong_FromLong(CHAR_MIN));
    addValue(m, "UCHAR_MAX", KvLong_FromLong(UCHAR_MAX));
    addValue(m, "SHRT_MAX", KvLong_FromLong(SHRT_MAX));
    addValue(m, "SHRT_MIN", KvLong_FromLong(SHRT_MIN));
    addValue(m, "USHRT_MAX", KvLong_FromLong(USHRT_MAX));
    addValue(m, "INT_MAX", KvLong_FromLong(INT32_MAX));
    addValue(m, "INT_MIN", KvLong_FromLong(INT32_MIN));
    addValue(m, "UINT_MAX", KvLong_FromUnsignedLong(UINT32_MAX));
    // The platform's C long is 32 bits wide, the same as its int.
    addValue(m, "LONG_MAX", KvLong_FromLong(INT32_MAX));
    addValue(m, "LONG_MIN", KvLong_FromLong(INT32_MIN));
    addValue(m, "ULONG_MAX", KvLong_FromUnsignedLong(UINT32_MAX));
    addValue(m, "FLT_MAX", KvFloat_FromDouble(FLT_MAX));
    addValue(m, "FLT_MIN", KvFloat_FromDouble(FLT_MIN));
    addValue(m, "DBL_MAX", KvFloat_FromDouble(DBL_MAX));
    addValue(m, "DBL_MIN", KvFloat_FromDouble(DBL_MIN));
    addValue(m, "LLONG_MAX", KvLong_FromLongLong(INT64_MAX));
    addValue(m, "LLONG_MIN", KvLong_FromLongLong(INT64_MIN));
    addValue(m, "ULLONG_MAX", KvLong_FromUnsignedLongLong(UINT64_MAX));
    addValue(m, "KV_SSIZE_T_MAX", KvLong_FromSsize_t(KV_SSIZE_T_MAX));
    addValue(m, "KV_SSIZE_T_MIN", KvLong_FromSsize_t(KV_SSIZE_T_MIN));
    addValue(m, "SIZE_MAX", KvLong_FromSize_t(SIZE_MAX));
    addValue(m, "SIZEOF_WCHAR_T", KvLong_FromSsize_t(sizeof(char16_t)));
    addValue(m, "SIZEOF_VOID_P", KvLong_FromSsize_t(sizeof(void *)));
    // Measured from fixed-width types: 8 bytes here and 4 for the process id.
    addValue(m, "SIZEOF_TIME_T", KvLong_FromSsize_t(sizeof(int64_t)));
    addValue(m, "SIZEOF_PID_T", KvLong_FromSsize_t(sizeof(int32_t)));
    addValue(m, "Kv_Version", KvLong_FromUnsignedLong(Kv_Version));
    Kv_INCREF(&KvInstanceMethod_Type);
    if (KvModule_AddObject(m, "instancemethod", reinterpret_cast<KvObject *>(&KvInstanceMethod_Type)) < 0)
        Kv_DECREF(&KvInstanceMethod_Type);

    // The result is not looked at; a failure stays pending and is caught by the KvErr_Occurred
    // test before the areas are registered.
    KvModule_AddIntConstant(m, "the_number_three", 3);
    addValue(m, "INT32_MIN", KvLong_FromInt32(INT32_MIN));
    addValue(m, "INT32_MAX", KvLong_FromInt32(INT32_MAX));
    addValue(m, "UINT32_MAX", KvLong_FromUInt32(UINT32_MAX));
    addValue(m, "INT64_MIN", KvLong_FromInt64(INT64_MIN));
    addValue(m, "INT64_MAX", KvLong_FromInt64(INT64_MAX));
    addValue(m, "UINT64_MAX", KvLong_FromUInt64(UINT64_MAX));

    // Here a failure stops the exec at once: the chain ends at the first call that returns
    // non-zero.
    if (KvModule_AddIntConstant(m, "_Kv_STACK_GROWS_DOWN", 1) ||
        KvModule_AddIntConstant(m, "Kv_single_input", 256) ||
        KvModule_AddIntConstant(m, "Kv_file_input", 257) || KvModule_AddIntConstant(m, "Kv_eval_input", 258))
        return -1;

    // The state's pointer is what the probes raise through, so it is set before any area
    // registers.
    ProbeState *state = stateOf(m);
    state->error = KvErr_NewException("_apiprobe.error", nullptr, nullptr);
    // On success the module attribute takes over the one reference and the state keeps a borrowed
    // pointer.
    if (state->error && KvModule_AddObject(m, "error", state->error) < 0) {
        Kv_DECREF(state->error);
        // With the reference given back the pointer would dangle, so it is reset; the pending
        // exception makes the exec fail further down.
        state->error = nullptr;
    }

    if (KvType_Ready(&containerNoGCType) < 0) return -1;
    Kv_INCREF(&containerNoGCType);
    if (KvModule_AddObject(m, "ContainerNoGC", reinterpret_cast<KvObject *>(&containerNoGCType)) < 0) {
        Kv_DECREF(&containerNoGCType);
        return -1;
    }
    KvObject *manual = createManualHeapType();
    // The new type's reference is handed to KvModule_Add, so no release follows, unlike with
    // KvModule_AddObject above.
    if (!manual || KvModule_Add(m, "ManualHeapType", manual) < 0) return -1;
    KvObject *managedDict = KvType_FromSpec(&managedDictSpec);
    if (!managedDict || KvModule_Add(m, "ManagedDictType", managedDict) < 0) return -1;

    // A step whose result is not checked may still have left an exception behind; the exec
    // must not report success over it.
    if (KvErr_Occurred()) return -1;

    // The areas register in this fixed order, and the first that fails ends the exec with its
    // error still set. A new area needs its call here as well as its declaration in the header.
    if (apiprobe_init_vectorcall(m) < 0) return -1;
    if (apiprobe_init_heaptype(m) < 0) return -1;
    if (apiprobe_init_abstract(m) < 0) return -1;
    if (apiprobe_init_bytes(m) < 0) return -1;
    if (apiprobe_init_unicode(m) < 0) return -1;
    if (apiprobe_init_getargs(m) < 0) return -1;
    if (apiprobe_init_datetime(m) < 0) return -1;
    if (apiprobe_init_docstring(m) < 0) return -1;
    if (apiprobe_init_mem(m) < 0) return -1;
    if (apiprobe_init_watchers(m) < 0) return -1;
    if (apiprobe_init_long(m) < 0) return -1;
    if (apiprobe_init_float(m) < 0) return -1;
    if (apiprobe_init_complex(m) < 0) return -1;
    if (apiprobe_init_number(m) < 0) return -1;
    if (apiprobe_init_dict(m) < 0) return -1;
    if (apiprobe_init_set(m) < 0) return -1;
    if (apiprobe_init_list(m) < 0) return -1;
    if (apiprobe_init_tuple(m) < 0) return -1;
    if (apiprobe_init_structmember(m) < 0) return -1;
    if (apiprobe_init_exceptions(m) < 0) return -1;
    if (apiprobe_init_code(m) < 0) return -1;
    if (apiprobe_init_buffer(m) < 0) return -1;
    if (apiprobe_init_file(m) < 0) return -1;
    if (apiprobe_init_codec(m) < 0) return -1;
    if (apiprobe_init_immortal(m) < 0) return -1;
    if (apiprobe_init_gc(m) < 0) return -1;
    if (apiprobe_init_kvatomic(m) < 0) return -1;
    if (apiprobe_init_run(m) < 0) return -1;
    if (apiprobe_init_hash(m) < 0) return -1;
    if (apiprobe_init_time(m) < 0) return -1;
    if (apiprobe_init_abiinfo(m) < 0) return -1;
    if (apiprobe_init_monitoring(m) < 0) return -1;
    if (apiprobe_init_object(m) < 0) return -1;
    if (apiprobe_init_config(m) < 0) return -1;
    if (apiprobe_init_import(m) < 0) return -1;
    if (apiprobe_init_frame(m) < 0) return -1;
    if (apiprobe_init_type(m) < 0) return -1;
    if (apiprobe_init_function(m) < 0) return -1;
    if (apiprobe_init_module(m) < 0) return -1;
    if (apiprobe_init_weakref(m) < 0) return -1;
    if (apiprobe_init_marshal(m) < 0) return -1;
    if (apiprobe_init_fpcast(m) < 0) return -1;
    // An area may have returned 0 and still left an exception behind, so the last word goes to the
    // pending error.
    return KvErr_Occurred() ? -1 : 0;
}

KvABIInfo abiInfo = {1, 0, KvABIInfo_GIL, 0x031000F0u, 0x031000F0u};

// The runtime reads these pairs up to the zero entry; the exec is reached through its slot and is
// not called directly by the entry point.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &abiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(apiprobe_exec)},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

/// A list-destroy counter left installed would go on writing into the freed state.
void apiprobe_free(void *module) noexcept {
    auto *state = static_cast<ProbeState *>(KvModule_GetState(static_cast<KvObject *>(module)));
    // The state can be null here, so it is tested and not asserted as in stateOf: a module without
    // state has no counter to remove.
    if (state) apiprobe_stop_counting_into(state);
}

// Refers to mainMethods by address, so the table may be filled after this object is initialised,
// but it must be full before the definition is handed to the runtime.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_apiprobe", nullptr, sizeof(ProbeState), mainMethods,
                         moduleSlots, nullptr, nullptr, apiprobe_free};

}  // namespace

// C linkage and default visibility keep the name unmangled and exported, so that the loader can
// find it by name.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__apiprobe(void) noexcept {
    // Has to come before KvModuleDef_Init, since the definition already points to the table filled
    // here. A missing entry becomes a SystemError and no module is made.
    if (!assembleMainMethods()) {
        KvErr_SetString(KvExc_SystemError, "_apiprobe: a main probe has no method entry");
        return nullptr;
    }
    // Returns the prepared definition and not a finished module; the types and constants are added
    // when the exec slot runs.
    return KvModuleDef_Init(&moduleDef);
}
