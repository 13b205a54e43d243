// Modules/_cforeign/module.cpp: the _cforeign module: its definition, the creation of its
// types in dependency order, its state's collector hooks, and the module functions that
// work on foreign data (sizes, alignment, addresses, references, resizing, buffer
// information and unpickling).

#include "cforeign.h"
#include "internal/module_slots.h"

#include <string.h>

namespace kv::cforeign {

// Sets up the module's state at import and offers functions that inspect or alter foreign objects
// directly. moduleExec fills the method tables, then creates the metatypes, the base classes made
// from them and the helper types, storing each in ForeignState. The module functions fetch that
// state from their module argument and use it to recognise foreign types and instances. The
// collector hooks walk the same state through forEachField, so whatever moduleExec stores is also
// visited and released there.
void simpleSetupMethods() noexcept;
void arraySetupMethods() noexcept;
void pointerSetupMethods() noexcept;
void structSetupMethods() noexcept;
void funcptrSetupMethods() noexcept;

namespace {

CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

// Lets alignment and buffer_info accept a type or an instance: an instance is replaced by its
// class, where the layout data is kept.
KvObject *typeOrOwnType(KvObject *obj) noexcept {
    return KvType_Check(obj) ? obj : reinterpret_cast<KvObject *>(KV_TYPE(obj));
}

// A type reports its declared size, an instance its current one. After a 4-byte object is resized
// to 100, sizeof gives 100 for the object and still 4 for its class. The type test comes first
// because a class is not itself a foreign instance.
KvObject *modSizeof(KvObject *module, KvObject *obj) noexcept {
    ForeignState *st = stateOfModule(module);
    if (StgInfo *info = stginfoOfType(st, obj)) return KvLong_FromLongLong(info->size);
    if (isCData(st, obj)) return KvLong_FromLongLong(asCData(obj)->size);
    KvErr_SetString(KvExc_TypeError, "this type has no size");
    return nullptr;
}

KvObject *modAlignment(KvObject *module, KvObject *obj) noexcept {
    ForeignState *st = stateOfModule(module);
    if (StgInfo *info = stginfoOfType(st, typeOrOwnType(obj))) return KvLong_FromLongLong(info->align);
    KvErr_SetString(KvExc_TypeError, "no alignment info");
    return nullptr;
}

// Returns the address as a plain integer, which holds no reference: the caller must keep the
// object alive while using it. The audit event comes first, so a hook that raises an exception
// prevents the address from being handed out.
KvObject *modAddressof(KvObject *module, KvObject *obj) noexcept {
    ForeignState *st = stateOfModule(module);
    if (!isCData(st, obj)) {
        _KvArg_BadArgument("addressof", "argument", st->cdata_base->tp_name, obj);
        return nullptr;
    }
    if (KvSys_Audit("cforeign.addressof", "(O)", obj) < 0) return nullptr;
    return KvLong_FromVoidPtr(asCData(obj)->data);
}

// Builds the call parameter directly instead of creating a pointer instance. The parameter holds a
// reference to the object, so the memory it points into stays allocated while the parameter
// exists.
KvObject *modByref(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("byref", nargs, 1, 2)) return nullptr;
    ForeignState *st = stateOfModule(module);
    if (!isCData(st, args[0])) {
        _KvArg_BadArgument("byref", "argument 1", st->cdata_base->tp_name, args[0]);
        return nullptr;
    }
    Kv_ssize_t offset = 0;
    if (nargs > 1) {
        offset = KvNumber_AsSsize_t(args[1], KvExc_OverflowError);
        // -1 is a valid offset as well as the error value, so the error indicator decides.
        if (offset == -1 && KvErr_Occurred()) return nullptr;
    }
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = "P";
    param->arg_ffi_type = &ffi_type_pointer;
    param->obj = Kv_NewRef(args[0]);
    // The offset counts bytes, not elements: to reach the third item of an array of 4-byte
    // integers, pass 8.
    param->value.p = asCData(args[0])->data + offset;
    return reinterpret_cast<KvObject *>(param);
}

// Changes the memory size of one instance without touching its class. The buffer may move, so an
// address obtained earlier may not match the object afterwards.
KvObject *modResize(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("resize", nargs, 2, 2)) return nullptr;
    ForeignState *st = stateOfModule(module);
    KvObject *obj = args[0];
    if (!isCData(st, obj)) {
        _KvArg_BadArgument("resize", "argument 1", st->cdata_base->tp_name, obj);
        return nullptr;
    }
    Kv_ssize_t size = KvNumber_AsSsize_t(args[1], KvExc_OverflowError);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    StgInfo *info = stginfoOfObject(st, obj);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "expected cforeign instance");
        return nullptr;
    }
    // The class's size is the lower bound, because code that uses the type expects at least that
    // many bytes.
    if (size < info->size) {
        KvErr_Format(KvExc_ValueError, "minimum size is %zd", static_cast<Kv_ssize_t>(info->size));
        return nullptr;
    }
    CDataObject *cd = asCData(obj);
    // Memory that belongs to another object or to native code cannot be reallocated from here.
    if (!cd->owns_data) {
        KvErr_SetString(KvExc_ValueError, "Memory cannot be resized because this object doesn't own it");
        return nullptr;
    }
    // Sizes up to kInlineSize only change the recorded size; the data stays where it is, even if
    // an earlier resize moved it to the heap.
    if (size <= static_cast<Kv_ssize_t>(kInlineSize)) {
        cd->size = size;
        return Kv_NewRef(Kv_None);
    }
    char *fresh;
    // The inline buffer is part of the object and cannot be passed to realloc, so the first move
    // to the heap allocates a zeroed block and copies the old bytes into it.
    if (cd->data == cd->inline_buf) {
        fresh = static_cast<char *>(KvMem_Calloc(1, static_cast<size_t>(size)));
        if (!fresh) return KvErr_NoMemory();
        memcpy(fresh, cd->data, static_cast<size_t>(cd->size));
    } else {
        // The result goes into a separate variable: if realloc fails, the old block is still valid
        // and cd->data keeps pointing to it.
        fresh = static_cast<char *>(KvMem_Realloc(cd->data, static_cast<size_t>(size)));
        if (!fresh) return KvErr_NoMemory();
        // The grown part would otherwise show whatever the heap held before.
        if (size > cd->size) memset(fresh + cd->size, 0, static_cast<size_t>(size - cd->size));
    }
    cd->data = fresh;
    cd->size = size;
    return Kv_NewRef(Kv_None);
}

// Returns (format, ndim, shape) from the type's layout data. A type with ndim 0 gives an empty
// shape tuple.
KvObject *modBufferInfo(KvObject *module, KvObject *obj) noexcept {
    ForeignState *st = stateOfModule(module);
    StgInfo *info = stginfoOfType(st, typeOrOwnType(obj));
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "not a cforeign type or object");
        return nullptr;
    }
    Ref shape{KvTuple_New(info->ndim)};
    if (!shape) return nullptr;
    for (int32_t i = 0; i < info->ndim; ++i) {
        KvObject *v = KvLong_FromLongLong(info->shape[i]);
        if (!v) return nullptr;
        KvTuple_SET_ITEM(shape.get(), i, v);
    }
    // The N code hands the shape reference to the new tuple, which is why it is released from its
    // guard.
    return Kv_BuildValue("siN", info->format, static_cast<int>(info->ndim), shape.release());
}

// Rebuilds a pickled instance by calling __new__ and then __setstate__, without running __init__.
// The state tuple is spread out as the positional arguments of __setstate__, so its length must
// match that method's parameters.
KvObject *modUnpickle(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_unpickle", nargs, 2, 2)) return nullptr;
    KvObject *cls = args[0];
    if (!KvTuple_Check(args[1])) {
        _KvArg_BadArgument("_unpickle", "argument 2", "tuple", args[1]);
        return nullptr;
    }
    Ref newMethod{KvObject_GetAttrString(cls, "__new__")};
    if (!newMethod) return nullptr;
    Ref obj{KvObject_CallOneArg(newMethod.get(), cls)};
    if (!obj) return nullptr;
    Ref setState{KvObject_GetAttrString(obj.get(), "__setstate__")};
    if (!setState) return nullptr;
    Ref done{KvObject_Call(setState.get(), args[1], nullptr)};
    if (!done) return nullptr;
    return obj.release();
}

KvMethodEntry moduleMethods[] = {
    {"sizeof", KV_CFUNC(modSizeof), METH_ONEARG, "sizeof($module, obj, /)\n--\n\nReturn the size in bytes of a C instance."},
    {"alignment", KV_CFUNC(modAlignment), METH_ONEARG,
     "alignment($module, obj, /)\n--\n\nReturn the alignment requirements of a C instance.\n\n"
     "The argument is a C type or a C instance."},
    {"addressof", KV_CFUNC(modAddressof), METH_ONEARG,
     "addressof($module, obj, /)\n--\n\nReturn the address of the C instance internal buffer"},
    {"byref", KV_CFUNC(modByref), METH_VECTOR,
     "byref($module, obj, offset=0, /)\n--\n\nReturn a pointer lookalike to a C instance, only usable as function "
     "argument."},
    {"resize", KV_CFUNC(modResize), METH_VECTOR, "resize($module, obj, size, /)\n--\n\n"},
    {"buffer_info", KV_CFUNC(modBufferInfo), METH_ONEARG,
     "buffer_info($module, obj, /)\n--\n\nReturn buffer interface information."},
    {"_unpickle", KV_CFUNC(modUnpickle), METH_VECTOR, "_unpickle($module, cls, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object and fills its state. Any failure returns -1 and leaves the
// fields set so far in the state, where moduleClear releases them.
int moduleExec(KvObject *module) noexcept {
    ForeignState *st = stateOfModule(module);
    // A module that could never make a callback refuses to load rather than fail later.
    void *exec;
    void *probe = takeClosureSlot(sizeof(ffi_closure), &exec);
    if (!probe) {
        KvErr_NoMemory();
        return -1;
    }
    returnClosureSlot(probe);
    formatTableSetup();
    // These calls complete the method tables that the metatype specs point to, so they must come
    // before any of the types below is created.
    simpleSetupMethods();
    arraySetupMethods();
    pointerSetupMethods();
    structSetupMethods();
    funcptrSetupMethods();
    // Reads the function back from the module, so the entries of moduleMethods must already have
    // been added when this runs.
    if (!(st->unpickle_func = KvObject_GetAttrString(module, "_unpickle"))) return -1;
    if (!(st->argument_error = KvErr_NewException("cforeign.ArgumentError", nullptr, nullptr))) return -1;
    if (!(st->array_type_cache = KvDict_New())) return -1;
    if (!(st->byte_swap_suffix = KvUnicode_InternFromString("_be"))) return -1;
    if (!(st->error_store_key = KvUnicode_InternFromString("cforeign.error_object"))) return -1;

    // Creates one type and stores it in its state field before anything else can fail, so the
    // state owns it even if adding it to the module fails. With add false the type is reachable
    // through the state but gets no name in the module here.
    auto make = [&](KvTypeObject *meta, KvType_Spec *spec, KvObject *bases, KvTypeObject **slot, bool add) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromMetaclass(meta, module, spec, bases));
        if (!*slot) return false;
        return !add || KvModule_AddType(module, *slot) == 0;
    };
    auto base = [](KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); };
    // The order follows the dependencies: ctype_meta is the base of the six specific metatypes,
    // and each public base class needs both its own metatype and cdata_base. Moving a line up
    // would pass a field that is still null.
    if (!make(nullptr, &cargSpec, nullptr, &st->carg_type, false)) return -1;
    if (!make(nullptr, &cthunkSpec, nullptr, &st->cthunk_type, false)) return -1;
    if (!make(nullptr, &cdataSpec, nullptr, &st->cdata_base, false)) return -1;
    if (!make(nullptr, &ctypeMetaSpec, base(&KvType_Type), &st->ctype_meta, false)) return -1;
    if (!make(nullptr, &structMetaSpec, base(st->ctype_meta), &st->struct_meta, false) ||
        !make(nullptr, &unionMetaSpec, base(st->ctype_meta), &st->union_meta, false) ||
        !make(nullptr, &pointerMetaSpec, base(st->ctype_meta), &st->pointer_meta, false) ||
        !make(nullptr, &arrayMetaSpec, base(st->ctype_meta), &st->array_meta, false) ||
        !make(nullptr, &simpleMetaSpec, base(st->ctype_meta), &st->simple_meta, false) ||
        !make(nullptr, &funcptrMetaSpec, base(st->ctype_meta), &st->funcptr_meta, false))
        return -1;
    if (!make(st->struct_meta, &structureSpec, base(st->cdata_base), &st->structure_base, true) ||
        !make(st->union_meta, &unionSpec, base(st->cdata_base), &st->union_base, true) ||
        !make(st->pointer_meta, &pointerSpec, base(st->cdata_base), &st->pointer_base, true) ||
        !make(st->array_meta, &arraySpec, base(st->cdata_base), &st->array_base, true) ||
        !make(st->simple_meta, &simpleSpec, base(st->cdata_base), &st->simple_base, true) ||
        !make(st->funcptr_meta, &funcptrSpec, base(st->cdata_base), &st->funcptr_base, true))
        return -1;
    if (!make(nullptr, &cfieldSpec, nullptr, &st->cfield_type, true) ||
        !make(nullptr, &dictRemoverSpec, nullptr, &st->dict_remover_type, false) ||
        !make(nullptr, &structParamSpec, nullptr, &st->struct_param_type, false) ||
        !make(nullptr, &comErrorSpec, KvExc_Exception, &st->com_error_type, false))
        return -1;
    if (KvModule_AddFunctions(module, callMethods) < 0) return -1;
    struct Constant {
        const char *name;
        long long value;
    };
    const Constant constants[] = {
        {"FUNCFLAG_HRESULT", FUNCFLAG_HRESULT}, {"FUNCFLAG_STDCALL", FUNCFLAG_STDCALL},
        {"FUNCFLAG_CDECL", FUNCFLAG_CDECL},     {"FUNCFLAG_USE_ERRNO", FUNCFLAG_USE_ERRNO},
        {"FUNCFLAG_USE_LASTERROR", FUNCFLAG_USE_LASTERROR}, {"FUNCFLAG_KAVRELAPI", FUNCFLAG_KAVRELAPI},
        {"RTLD_LOCAL", 0}, {"RTLD_GLOBAL", 0}, {"CFOREIGN_MAX_ARGCOUNT", kMaxArgCount}, {"SIZEOF_TIME_T", 8},
    };
    for (const Constant &c : constants)
        if (KvModule_Add(module, c.name, KvLong_FromLongLong(c.value)) < 0) return -1;
    struct Address {
        const char *name;
        void *value;
    };
    // These addresses are published as integers. Kavrel code can pass one to a function pointer
    // class, which takes a single integer as a raw address, and call the routine that way.
    const Address addresses[] = {
        {"_memmove_addr", reinterpret_cast<void *>(memmove)},   {"_memset_addr", reinterpret_cast<void *>(memset)},
        {"_string_at_addr", stringAtAddress},                   {"_cast_addr", castAddress},
        {"_wstring_at_addr", wstringAtAddress},                 {"_memoryview_at_addr", memoryviewAtAddress},
    };
    for (const Address &a : addresses)
        if (KvModule_Add(module, a.name, KvLong_FromVoidPtr(a.value)) < 0) return -1;
    // COMError and ArgumentError are owned by the state, so the module is given references of its
    // own through the AddObjectRef form.
    if (KvModule_AddObjectRef(module, "COMError", reinterpret_cast<KvObject *>(st->com_error_type)) < 0) return -1;
    return KvModule_AddObjectRef(module, "ArgumentError", st->argument_error);
}

// The single list of references held by the state, shared by traversal and clearing. A field added
// to ForeignState that owns an object has to be added here too. The callback receives each field
// by reference, so it can set it to null.
template <class F>
void forEachField(ForeignState *st, F &&f) noexcept {
    f(st->unpickle_func);
    f(st->array_type_cache);
    f(st->error_store_key);
    f(st->byte_swap_suffix);
    f(st->argument_error);
    KvTypeObject **types[] = {&st->dict_remover_type, &st->carg_type,      &st->cfield_type,   &st->cthunk_type,
                              &st->struct_param_type, &st->struct_meta,    &st->union_meta,    &st->pointer_meta,
                              &st->array_meta,        &st->simple_meta,    &st->funcptr_meta,  &st->cdata_base,
                              &st->structure_base,    &st->union_base,     &st->array_base,    &st->simple_base,
                              &st->pointer_base,      &st->funcptr_base,   &st->com_error_type, &st->ctype_meta};
    for (KvTypeObject **t : types) f(*reinterpret_cast<KvObject **>(t));
}

// May run before the state exists, in which case there is nothing to visit. After the first
// nonzero result the remaining fields are skipped and that result is returned, as the visit
// protocol requires.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ForeignState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    int rc = 0;
    forEachField(st, [&](KvObject *&o) {
        if (!rc && o) rc = visit(o, arg);
    });
    return rc;
}

// Can run more than once, since Kv_CLEAR leaves each field null; moduleFree depends on this when
// the collector has already cleared the module.
int moduleClear(KvObject *module) noexcept {
    auto *st = stateOfModule(module);
    if (st) forEachField(st, [](KvObject *&o) { Kv_CLEAR(o); });
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

// Reserves sizeof(ForeignState) bytes for each module object, so the types and caches belong to a
// module instance and not to global variables.
KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT,
    "_cforeign",
    "Create and manipulate C compatible data types in Kavrel.",
    static_cast<Kv_ssize_t>(sizeof(ForeignState)),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

}  // namespace kv::cforeign

// Returns the definition rather than a finished module; the import machinery creates the module
// and then runs moduleExec through the slots. The C linkage and default visibility let the loader
// find this function by name.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__cforeign(void) noexcept {
    return KvModuleDef_Init(&kv::cforeign::moduleDef);
}
