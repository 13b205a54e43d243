// Modules/_cforeign/funcptr.cpp: function-pointer classes and their instances. A class
// describes a calling convention, argument types and a result type; an instance is bound to
// a library symbol, a raw address, a COM method slot, or a Kavrel callable wrapped in a
// thunk, and calling it converts the arguments, runs the native call, applies the error
// check and collects output parameters.

#include "cforeign.h"
#include "winapi.h"

#include <string.h>

namespace kv::cforeign {
namespace {

// Turns a class's declared signature into per-type data, binds instances to an address or a COM
// slot, and makes the native call. The metatype's init fills the StgInfo of a class with
// converters, argtypes, restype, retval_checker and flags; funcptrNew then picks a construction
// route from the type of its first argument. The address lives in the instance's ordinary data
// buffer, while restype, argtypes and the checker may be overridden per instance and otherwise
// come from the class. A call resolves the address, lays out the arguments by paramflags, hands
// them to callForeignFunction, and passes the result through errcheck and then buildResult.
// funcptrSetupMethods must run before the metatype is created.
CFuncPtrObject *asFunc(KvObject *op) noexcept { return reinterpret_cast<CFuncPtrObject *>(op); }

// Reads the code address out of the data buffer. The buffer holds the pointer's bytes, so the
// value is copied with memcpy rather than read through a cast pointer; storeAddress is the
// matching writer.
void *functionAddress(KvObject *op) noexcept {
    void *p;
    memcpy(&p, asFunc(op)->base.data, sizeof p);
    return p;
}

// Passes a function pointer as an argument by value: the code address is copied into the parameter
// now, so rebinding the instance later does not change it. The reference in obj keeps the
// instance, and with it any thunk it owns, alive as long as the parameter exists.
CArgObject *funcptrParam(ForeignState *st, KvObject *instance) noexcept {
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = "P";
    param->arg_ffi_type = &ffi_type_pointer;
    param->value.p = functionAddress(instance);
    param->obj = Kv_NewRef(instance);
    return param;
}

// Builds the tuple of from_param callables that parallels argtypes: converter i handles argument
// i. It serves both the class attribute _argtypes_ and the instance attribute argtypes, so both
// obey the same length limit. Returns a new reference, or null with an exception set. An empty
// sequence gives an empty tuple, which is not the same as having no converters: funcptrCall then
// still checks the argument count.
KvObject *convertersFor(ForeignState *st, KvObject *argtypes) noexcept {
    Ref items{KvSequence_Tuple(argtypes)};
    if (!items) {
        // The error from the failed conversion is dropped so that the caller sees one message
        // naming _argtypes_.
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "_argtypes_ must be a sequence of types");
        return nullptr;
    }
    Kv_ssize_t n = KvTuple_GET_SIZE(items.get());
    if (n > kMaxArgCount) {
        KvErr_Format(st->argument_error, "_argtypes_ has too many arguments (%zi), maximum is %i", n, kMaxArgCount);
        return nullptr;
    }
    Ref converters{KvTuple_New(n)};
    if (!converters) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *fromParam = nullptr;
        if (KvObject_GetOptionalAttrString(KvTuple_GET_ITEM(items.get(), i), "from_param", &fromParam) < 0)
            return nullptr;
        if (!fromParam) {
            // The position in the message counts from 1, so a bad first item is reported as item
            // 1.
            KvErr_Format(KvExc_TypeError, "item %zd in _argtypes_ has no from_param method", i + 1);
            return nullptr;
        }
        // The tuple takes over the reference obtained by the lookup, so fromParam needs no release
        // here or on a later early return.
        KvTuple_SET_ITEM(converters.get(), i, fromParam);
    }
    return converters.release();
}

// ---- the metatype ----

int funcptrMetaInit(KvObject *self, KvObject *, KvObject *) noexcept {
    auto *type = reinterpret_cast<KvTypeObject *>(self);
    ForeignState *st = stateOfClass(type);
    if (!st) return -1;
    KvObject *dict = _KvType_GetDict(type);
    if (!dict) return -1;
    StgInfo *info = stginfoInit(st, type);
    if (!info) return -1;
    // Lets an instance be passed as a native argument through funcptrParam.
    info->param_maker = funcptrParam;
    if (!(info->format = copyText("X{}"))) return -1;
    info->flags |= STGFLAG_POINTER;
    info->size = sizeof(void *);
    info->align = formatLookup("P")->pffi->alignment;
    info->length = 1;
    info->ffi = ffi_type_pointer;
    info->ffi.elements = nullptr;
    // A lookup that fails with an exception keeps that exception; an absent or non-integer _flags_
    // gets the TypeError below.
    KvObject *flags = KvDict_GetItemString(dict, "_flags_");
    if (!flags || !KvLong_Check(flags)) {
        if (KvErr_Occurred()) return -1;
        KvErr_SetString(KvExc_TypeError, "class must define _flags_ which must be an integer");
        return -1;
    }
    // This assignment replaces the flags word, including the bit set above, so STGFLAG_POINTER has
    // to be added again. The FUNCFLAG bits kept here later decide how funcptrCall checks the
    // argument count.
    info->flags = static_cast<int32_t>(KvLong_AsUnsignedLongMask(flags)) | STGFLAG_POINTER;
    if (KvObject *argtypes = KvDict_GetItemString(dict, "_argtypes_")) {
        // The converters are built before either field is changed, so argtypes and converters are
        // replaced as a matching pair.
        KvObject *converters = convertersFor(st, argtypes);
        if (!converters) return -1;
        Kv_XSETREF(info->converters, converters);
        Kv_XSETREF(info->argtypes, Kv_NewRef(argtypes));
    } else if (KvErr_Occurred()) {
        return -1;
    }
    if (KvObject *restype = KvDict_GetItemString(dict, "_restype_")) {
        // Three kinds of result type are accepted: None, a class with StgInfo, or any other
        // callable.
        if (restype != Kv_None && !stginfoOfType(st, restype) && !KvCallable_Check(restype)) {
            KvErr_SetString(KvExc_TypeError, "_restype_ must be a type, a callable, or None");
            return -1;
        }
        Kv_XSETREF(info->restype, Kv_NewRef(restype));
        // An absent _check_retval_ leaves checker null, and storing that null means that the class
        // has no result checker.
        KvObject *checker = nullptr;
        if (KvObject_GetOptionalAttrString(restype, "_check_retval_", &checker) < 0) return -1;
        Kv_XSETREF(info->retval_checker, checker);
    } else if (KvErr_Occurred()) {
        return -1;
    }
    return 0;
}

KvObject *funcptrFromParam(KvObject *cls, KvObject *value) noexcept { return genericFromParam(cls, value); }

// Six entries: from_param, the four shared constructorMethods, and the terminator.
// funcptrSetupMethods fills them at run time; the slot table below holds the array's address, so
// the contents must be in place before the metatype is created from it.
KvMethodEntry funcptrMetaMethods[6];

KvSlotEntry funcptrMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(funcptrMetaInit)},
    {Kv_tp_methods, funcptrMetaMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for C function pointers")},
    {0, nullptr},
};

// ---- parameter flags ----

struct ParamEntry {
    int flag;
    KvObject *name;        // borrowed, may be null
    KvObject *defval;      // borrowed, may be null
};

// Decodes (flag), (flag, name) or (flag, name, default). A name of None becomes null, as if it
// were left out, but a default of None stays a real default: (1, "x", None) passes None when x is
// omitted.
int parseParamEntry(KvObject *item, ParamEntry *out) noexcept {
    out->name = out->defval = nullptr;
    if (!KvTuple_Check(item) || KvTuple_GET_SIZE(item) < 1 || KvTuple_GET_SIZE(item) > 3 ||
        !KvLong_Check(KvTuple_GET_ITEM(item, 0))) {
        KvErr_SetString(KvExc_TypeError, "paramflags must be a sequence of (int [,string [,value]]) tuples");
        return -1;
    }
    out->flag = KvLong_AsInt(KvTuple_GET_ITEM(item, 0));
    // -1 is also a legal integer value, so the error indicator decides whether the conversion
    // failed.
    if (out->flag == -1 && KvErr_Occurred()) return -1;
    if (KvTuple_GET_SIZE(item) > 1) {
        KvObject *name = KvTuple_GET_ITEM(item, 1);
        if (name != Kv_None && !KvUnicode_Check(name)) {
            KvErr_SetString(KvExc_TypeError, "paramflags must be a sequence of (int [,string [,value]]) tuples");
            return -1;
        }
        out->name = name == Kv_None ? nullptr : name;
    }
    if (KvTuple_GET_SIZE(item) > 2) out->defval = KvTuple_GET_ITEM(item, 2);
    return 0;
}

// Tells whether the callee could write through an argument of this type: pointer and array types,
// and the simple types whose code is P, z or Z. The simple ones pass this check but need an
// explicit default, because buildCallArgs cannot create a target for them.
bool isOutCapable(ForeignState *st, KvObject *type) noexcept {
    if (isPointerType(st, type) || isArrayType(st, type)) return true;
    if (!KvType_Check(type) || !KvType_IsSubtype(KV_TYPE(type), st->simple_meta)) return false;
    StgInfo *info = stginfoOfType(st, type);
    if (!info || !info->item_type || !KvUnicode_Check(info->item_type)) return false;
    const char *code = KvUnicode_AsUTF8AndSize(info->item_type, nullptr);
    return code && (code[0] == 'P' || code[0] == 'z' || code[0] == 'Z');
}

// Checks paramflags against argtypes, taking the class's argtypes when the argument is null. When
// either one is missing there is nothing to compare and paramflags are accepted unexamined;
// argtypesSet runs the check again once argtypes arrive. A class without StgInfo is rejected here
// as abstract, which also stops the constructors that call this first.
int validateParamflags(ForeignState *st, KvObject *cls, KvObject *paramflags, KvObject *argtypes) noexcept {
    StgInfo *info = stginfoOfType(st, cls);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return -1;
    }
    if (!argtypes) argtypes = info->argtypes;
    if (!paramflags || !argtypes) return 0;
    if (!KvTuple_Check(paramflags)) {
        KvErr_SetString(KvExc_TypeError, "paramflags must be a tuple or None");
        return -1;
    }
    Ref types{KvSequence_Tuple(argtypes)};
    if (!types) return -1;
    Kv_ssize_t n = KvTuple_GET_SIZE(paramflags);
    if (n != KvTuple_GET_SIZE(types.get())) {
        KvErr_SetString(KvExc_ValueError, "paramflags must have the same length as argtypes");
        return -1;
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        ParamEntry entry;
        if (parseParamEntry(KvTuple_GET_ITEM(paramflags, i), &entry) < 0) return -1;
        KvObject *type = KvTuple_GET_ITEM(types.get(), i);
        // Only the low three bits select the direction, so 10 is treated like 2. The accepted
        // values are 0, 1, 2, 3 and 5; 4, 6 and 7 are refused here. Just 2 is tested against the
        // type, since buildCallArgs may have to create that argument itself.
        switch (entry.flag & 7) {
            case 2:
                if (!isOutCapable(st, type)) {
                    KvErr_Format(KvExc_TypeError, "'out' parameter %d must be a pointer type, not %s",
                                 static_cast<int>(i + 1),
                                 KvType_Check(type) ? reinterpret_cast<KvTypeObject *>(type)->tp_name
                                                    : KV_TYPE(type)->tp_name);
                    return -1;
                }
                break;
            case 0: case 1: case 3: case 5:
                break;
            default:
                KvErr_Format(KvExc_TypeError, "paramflag value %d not supported", entry.flag);
                return -1;
        }
    }
    return 0;
}

// ---- construction ----

KvObject *newFunc(KvTypeObject *type) noexcept {
    KvObject *self = cdataNewOwned(type, nullptr, nullptr);
    if (!self) return nullptr;
    CFuncPtrObject *f = asFunc(self);
    f->thunk = f->callable = f->converters = f->argtypes = f->restype = f->checker = f->errcheck = nullptr;
    f->paramflags = nullptr;
    f->com_index = 0;
    f->has_iid = 0;
    return self;
}

void storeAddress(KvObject *self, void *address) noexcept { memcpy(asFunc(self)->base.data, &address, sizeof address); }

// Binds to an exported symbol given as ((name or ordinal, library), paramflags). The symbol is
// looked up before paramflags are validated, so a missing function is reported ahead of a bad
// signature. The instance is created last, when nothing but storing the references can still fail.
KvObject *fromLibrary(ForeignState *st, KvTypeObject *type, KvObject *args) noexcept {
    KvObject *spec = KvTuple_GET_ITEM(args, 0);
    KvObject *paramflags = KvTuple_GET_SIZE(args) > 1 ? KvTuple_GET_ITEM(args, 1) : nullptr;
    if (KvTuple_GET_SIZE(args) > 2) {
        KvErr_Format(KvExc_TypeError, "function spec takes at most 2 arguments (%zd given)", KvTuple_GET_SIZE(args));
        return nullptr;
    }
    if (paramflags == Kv_None) paramflags = nullptr;
    // The name text used below is owned by an item of this tuple, so the tuple has to stay alive
    // past the lookup, which runs while other threads may execute.
    Ref specTuple{KvSequence_Tuple(spec)};
    if (!specTuple) return nullptr;
    if (KvTuple_GET_SIZE(specTuple.get()) != 2) {
        KvErr_SetString(KvExc_TypeError, "illegal func_spec argument");
        return nullptr;
    }
    KvObject *nameObj = KvTuple_GET_ITEM(specTuple.get(), 0);
    KvObject *dll = KvTuple_GET_ITEM(specTuple.get(), 1);
    const char *name = nullptr;
    int ordinal = -1;
    // A name with an embedded NUL is refused: the lookup would stop at the NUL and find
    // another symbol than the one named.
    if (KvUnicode_Check(nameObj)) {
        if (!(name = _KvUnicode_AsUTF8NoNUL(nameObj))) return nullptr;
    } else if (KvBytes_Check(nameObj)) {
        char *bytes = nullptr;
        if (KvBytes_AsStringAndSize(nameObj, &bytes, nullptr) < 0) return nullptr;
        name = bytes;
    } else if (KvLong_Check(nameObj)) {
        // An ordinal keeps its low 16 bits: 0x10005 becomes 5. This fits the GetProcAddress
        // convention, where a pointer value below 0x10000 is an ordinal and not the address of a
        // name.
        ordinal = static_cast<int>(KvLong_AsUnsignedLongMask(nameObj) & 0xFFFF);
        if (KvErr_Occurred()) return nullptr;
    } else {
        KvErr_SetString(KvExc_TypeError, "function name must be string, bytes object or integer");
        return nullptr;
    }
    // The audit event is raised before the handle is read and the symbol resolved, so a hook that
    // raises an exception stops the binding.
    if ((name ? KvSys_Audit("cforeign.dlsym", "Os", dll, name) : KvSys_Audit("cforeign.dlsym", "On", dll,
                                                                           static_cast<Kv_ssize_t>(ordinal))) < 0)
        return nullptr;
    Ref handleObj{KvObject_GetAttrString(dll, "_handle")};
    if (!handleObj) return nullptr;
    if (!KvLong_Check(handleObj.get())) {
        KvErr_SetString(KvExc_TypeError, "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void *handle = KvLong_AsVoidPtr(handleObj.get());
    // A handle of zero is a legal conversion result, so the error indicator is tested and not the
    // pointer.
    if (KvErr_Occurred()) {
        KvErr_SetString(KvExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    void *address;
    const char *lookup = name ? name : reinterpret_cast<const char *>(static_cast<uintptr_t>(ordinal));
    // Only plain C values are touched between these two macros, because no Kavrel object may be
    // used while other threads are allowed to run.
    Kv_BEGIN_ALLOW_THREADS
    address = win::GetProcAddress(handle, lookup);
    Kv_END_ALLOW_THREADS
    if (!address) {
        if (name)
            KvErr_Format(KvExc_AttributeError, "function '%s' not found", name);
        else
            KvErr_Format(KvExc_AttributeError, "function ordinal %d not found", ordinal);
        return nullptr;
    }
    auto *cls = reinterpret_cast<KvObject *>(type);
    if (validateParamflags(st, cls, paramflags, nullptr) < 0) return nullptr;
    Ref self{newFunc(type)};
    if (!self) return nullptr;
    asFunc(self.get())->paramflags = Kv_XNewRef(paramflags);
    storeAddress(self.get(), address);
    // The instance holds a reference to the library object, so that object cannot be destroyed
    // while a function taken from it is in use.
    if (cdataKeepRef(&asFunc(self.get())->base, 0, Kv_NewRef(dll)) < 0) return nullptr;
    // The instance refers to itself, so its reference count cannot reach zero by itself. The
    // collector finds the cycle through funcptrTraverse and breaks it through funcptrClear.
    asFunc(self.get())->callable = Kv_NewRef(self.get());
    return self.release();
}

// Binds to a slot in a COM interface's method table, given as (index, name[, paramflags[, iid]]).
// No address is stored, because the table belongs to the object passed at call time; funcptrCall
// looks the method up then. The name is required by the argument format but is not stored.
KvObject *fromComMethod(ForeignState *st, KvTypeObject *type, KvObject *args) noexcept {
    int index;
    const char *name;
    KvObject *paramflags = Kv_None;
    KvObject *iidObj = Kv_None;
    if (!KvArg_ParseTuple(args, "is|OO", &index, &name, &paramflags, &iidObj)) return nullptr;
    if (paramflags == Kv_None) paramflags = nullptr;
    const char *iid = nullptr;
    Kv_ssize_t iidLen = 0;
    KvBufferView view{};
    bool haveView = false;
    if (KvUnicode_Check(iidObj)) {
        if (!(iid = KvUnicode_AsUTF8AndSize(iidObj, &iidLen))) return nullptr;
    } else if (iidObj != Kv_None) {
        if (KvObject_GetBuffer(iidObj, &view, KvBUF_SIMPLE) < 0) return nullptr;
        haveView = true;
        iid = static_cast<const char *>(view.data);
        iidLen = view.byte_len;
    }
    // Releases the buffer view on each return path below, including a failed validation. When no
    // view was taken, on is false and nothing is released.
    struct Release {
        KvBufferView *v;
        bool on;
        ~Release() {
            if (on) KvBuffer_Release(v);
        }
    } release{&view, haveView};
    if (validateParamflags(st, reinterpret_cast<KvObject *>(type), paramflags, nullptr) < 0) return nullptr;
    KvObject *self = newFunc(type);
    if (!self) return nullptr;
    CFuncPtrObject *f = asFunc(self);
    // The offset makes com_index nonzero even for slot 0, so zero can mean "not a COM method".
    // Index 3 is stored as 0x1003, and funcptrCall and funcptrRepr subtract 0x1000 again.
    f->com_index = index + 0x1000;
    f->paramflags = Kv_XNewRef(paramflags);
    // The bytes are copied because the view they come from is released on return. An identifier of
    // any other length is not recorded, and the call then passes a null iid.
    if (iid && iidLen == 16) {
        memcpy(f->iid, iid, 16);
        f->has_iid = 1;
    }
    return self;
}

// Chooses the route from the first argument: no arguments give an unbound instance, a tuple means
// a library symbol, a lone integer is a raw address, an integer followed by more is a COM slot,
// and anything else must be a single callable. The tuple and integer tests have to come before the
// check for exactly one argument, since those forms may take more.
KvObject *funcptrNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    ForeignState *st = stateOfClass(type);
    if (!st) return nullptr;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (nargs == 0) return newFunc(type);
    KvObject *first = KvTuple_GET_ITEM(args, 0);
    if (KvTuple_Check(first)) return fromLibrary(st, type, args);
    if (KvLong_Check(first)) {
        if (nargs == 1) {
            void *address = KvLong_AsVoidPtr(first);
            // Address 0 is allowed and gives a null function pointer; a null result counts as
            // failure only with an exception pending.
            if (!address && KvErr_Occurred()) return nullptr;
            KvObject *self = newFunc(type);
            if (self) storeAddress(self, address);
            return self;
        }
        return fromComMethod(st, type, args);
    }
    if (nargs != 1) {
        KvErr_Format(KvExc_TypeError, "CFuncPtr() takes exactly 1 argument (%zd given)", nargs);
        return nullptr;
    }
    (void)kwargs;
    if (!KvCallable_Check(first)) {
        KvErr_SetString(KvExc_TypeError, "argument must be callable or integer function address");
        return nullptr;
    }
    StgInfo *info = stginfoOfType(st, reinterpret_cast<KvObject *>(type));
    // A thunk must know how to decode the native arguments, so the class has to declare argtypes.
    // An empty sequence is enough for a callback without parameters. An undeclared restype is
    // passed on as None.
    if (!info || !info->argtypes) {
        KvErr_SetString(KvExc_TypeError, "cannot construct instance of this class: no argtypes");
        return nullptr;
    }
    Ref argtypes{KvSequence_Tuple(info->argtypes)};
    if (!argtypes) return nullptr;
    Ref thunk{makeCallbackThunk(st, first, argtypes.get(), info->restype ? info->restype : Kv_None, info->flags)};
    if (!thunk) return nullptr;
    Ref self{newFunc(type)};
    if (!self) return nullptr;
    CFuncPtrObject *f = asFunc(self.get());
    f->callable = Kv_NewRef(first);
    // The stored address comes from the thunk, so the instance must own the thunk. It holds one
    // reference in this field and hands the original one to the kept references below.
    f->thunk = Kv_NewRef(thunk.get());
    storeAddress(self.get(), thunkAddress(thunk.get()));
    if (cdataKeepRef(&f->base, 0, thunk.release()) < 0) return nullptr;
    return self.release();
}

// ---- attributes ----

KvObject *errcheckGet(KvObject *self, void *) noexcept {
    return Kv_NewRef(asFunc(self)->errcheck ? asFunc(self)->errcheck : Kv_None);
}

// Deleting the attribute removes the check. Assigning None is refused because None is not
// callable, although errcheckGet returns None when no check is set.
int errcheckSet(KvObject *self, KvObject *value, void *) noexcept {
    if (value && !KvCallable_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "the errcheck attribute must be callable");
        return -1;
    }
    Kv_XSETREF(asFunc(self)->errcheck, Kv_XNewRef(value));
    return 0;
}

KvObject *restypeGet(KvObject *self, void *) noexcept {
    if (asFunc(self)->restype) return Kv_NewRef(asFunc(self)->restype);
    ForeignState *st = stateOfObject(self);
    StgInfo *info = stginfoOfObject(st, self);
    return Kv_NewRef(info && info->restype ? info->restype : Kv_None);
}

// Deleting restype clears the override, so the class's value applies again. Assigning None is
// itself an override meaning "no result type". The checker is fetched before either field changes,
// so a failed lookup leaves the old pair in place.
int restypeSet(KvObject *self, KvObject *value, void *) noexcept {
    CFuncPtrObject *f = asFunc(self);
    if (!value) {
        Kv_CLEAR(f->restype);
        Kv_CLEAR(f->checker);
        return 0;
    }
    ForeignState *st = stateOfObject(self);
    if (value != Kv_None && !stginfoOfType(st, value) && !KvCallable_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "restype must be a type, a callable, or None");
        return -1;
    }
    KvObject *checker = nullptr;
    if (KvObject_GetOptionalAttrString(value, "_check_retval_", &checker) < 0) return -1;
    Kv_XSETREF(f->checker, checker);
    Kv_XSETREF(f->restype, Kv_NewRef(value));
    return 0;
}

KvObject *argtypesGet(KvObject *self, void *) noexcept {
    if (asFunc(self)->argtypes) return Kv_NewRef(asFunc(self)->argtypes);
    ForeignState *st = stateOfObject(self);
    StgInfo *info = stginfoOfObject(st, self);
    return Kv_NewRef(info && info->argtypes ? info->argtypes : Kv_None);
}

// Unlike restype, assigning None here does the same as deleting: both drop the override and expose
// the class's argtypes. A new value is converted and checked against the existing paramflags
// before anything is stored, so a rejected assignment leaves the previous argtypes and converters
// working together.
int argtypesSet(KvObject *self, KvObject *value, void *) noexcept {
    CFuncPtrObject *f = asFunc(self);
    if (!value || value == Kv_None) {
        Kv_CLEAR(f->argtypes);
        Kv_CLEAR(f->converters);
        return 0;
    }
    ForeignState *st = stateOfObject(self);
    Ref converters{convertersFor(st, value)};
    if (!converters) return -1;
    if (validateParamflags(st, reinterpret_cast<KvObject *>(KV_TYPE(self)), f->paramflags, value) < 0) return -1;
    Kv_XSETREF(f->converters, converters.release());
    Kv_XSETREF(f->argtypes, Kv_NewRef(value));
    return 0;
}

KvGetSetEntry funcptrGetSets[] = {
    {"errcheck", errcheckGet, errcheckSet, "a function to check for errors", nullptr},
    {"restype", restypeGet, restypeSet, "specify the result type", nullptr},
    {"argtypes", argtypesGet, argtypesSet, "specify the argument types", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- calling ----

struct OutState {
    uint32_t outmask = 0;
    uint32_t inoutmask = 0;
    int numretvals = 0;
};

void markResult(OutState *o, Kv_ssize_t i, bool inout) noexcept {
    // The masks have 32 bits and shifting by 32 or more is undefined in C++, so later positions
    // are not recorded. The count is raised only along with a bit, which lets buildResult trust it
    // as the tuple size.
    if (i < 32) {
        if (inout)
            o->inoutmask |= 1u << i;
        else
            o->outmask |= 1u << i;
        o->numretvals++;
    }
}

// The call arguments in parameter order; null with an error.
KvObject *buildCallArgs(ForeignState *st, KvObject *paramflags, KvObject *argtypes, KvObject *args, KvObject *kwargs,
                        bool com, OutState *o) noexcept {
    // For a COM method, args[0] is the interface pointer that funcptrCall has already taken out,
    // so reading starts at 1.
    Kv_ssize_t inargsIndex = com ? 1 : 0;
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    // The order of these tests matters: without argtypes the paramflags were never checked to be a
    // tuple, so their size may be read only after argtypes is known to exist.
    if (!paramflags || !argtypes || KvTuple_GET_SIZE(paramflags) == 0)
        return com ? KvTuple_GetSlice(args, 1, nargs) : Kv_NewRef(args);
    Ref types{KvSequence_Tuple(argtypes)};
    if (!types) return nullptr;
    Kv_ssize_t len = KvTuple_GET_SIZE(types.get());
    Ref callargs{KvTuple_New(len)};
    if (!callargs) return nullptr;
    Kv_ssize_t consumed = 0;
    Kv_ssize_t kwcount = kwargs ? KvDict_GET_SIZE(kwargs) : 0;
    for (Kv_ssize_t i = 0; i < len && i < KvTuple_GET_SIZE(paramflags); i++) {
        ParamEntry entry;
        if (parseParamEntry(KvTuple_GET_ITEM(paramflags, i), &entry) < 0) return nullptr;
        KvObject *value = nullptr;
        switch (entry.flag & 7) {
            case 3:
                markResult(o, i, true);
                [[fallthrough]];
            case 0: case 1:
                // Positional arguments are used up first, then a keyword with the parameter's
                // name, then the default. Only the first two count as consumed, since a default
                // was not supplied by the caller.
                if (inargsIndex < nargs) {
                    value = Kv_NewRef(KvTuple_GET_ITEM(args, inargsIndex++));
                    consumed++;
                } else if (kwargs && entry.name) {
                    KvObject *v = KvDict_GetItemWithError(kwargs, entry.name);
                    if (v) {
                        value = Kv_NewRef(v);
                        consumed++;
                    } else if (KvErr_Occurred()) {
                        return nullptr;
                    }
                }
                if (!value && entry.defval) value = Kv_NewRef(entry.defval);
                if (!value) {
                    if (entry.name)
                        KvErr_Format(KvExc_TypeError, "required argument '%S' missing", entry.name);
                    else
                        KvErr_SetString(KvExc_TypeError, "not enough arguments");
                    return nullptr;
                }
                break;
            // This parameter is not taken from the caller: it gets its default or 0, and consumes
            // nothing.
            case 5:
                value = entry.defval ? Kv_NewRef(entry.defval) : KvLong_FromLong(0);
                if (!value) return nullptr;
                break;
            case 2: {
                if (entry.defval) {
                    value = Kv_NewRef(entry.defval);
                } else {
                    KvObject *type = KvTuple_GET_ITEM(types.get(), i);
                    StgInfo *info = stginfoOfType(st, type);
                    if (!info) {
                        KvErr_SetString(KvExc_RuntimeError, "NULL stginfo unexpected");
                        return nullptr;
                    }
                    if (KvType_IsSubtype(KV_TYPE(type), st->simple_meta)) {
                        KvErr_Format(KvExc_TypeError, "%s 'out' parameter must be passed as default value",
                                     reinterpret_cast<KvTypeObject *>(type)->tp_name);
                        return nullptr;
                    }
                    // An array type is instantiated itself; for a pointer type the pointee is
                    // created, so a pointer to an int type yields a fresh int object. That object
                    // stays in callargs, where buildResult reads the value the callee wrote.
                    KvObject *made = isArrayType(st, type) ? type : info->item_type;
                    if (!made) {
                        KvErr_SetString(KvExc_RuntimeError, "NULL stginfo unexpected");
                        return nullptr;
                    }
                    value = KvObject_CallNoArgs(made);
                    if (!value) return nullptr;
                }
                markResult(o, i, false);
                break;
            }
            default:
                KvErr_Format(KvExc_ValueError, "paramflag %u not yet implemented", static_cast<unsigned>(entry.flag));
                return nullptr;
        }
        KvTuple_SET_ITEM(callargs.get(), i, value);
    }
    Kv_ssize_t given = nargs - (com ? 1 : 0) + kwcount;
    // Catches surplus positionals, unknown keywords and keywords that repeat a positional. With
    // flags (1, 2) the caller owes one argument: passing two makes given 2 and consumed 1, which
    // is an error. Passing parameter "a" both by position and by name gives the same 2 against 1.
    if (given != consumed) {
        KvErr_Format(KvExc_TypeError, "call takes exactly %d arguments (%zd given)", static_cast<int>(consumed), given);
        return nullptr;
    }
    return callargs.release();
}

// Replaces the native result with the output parameters, if there are any. It takes over the
// caller's reference to result. One output is returned bare and several as a tuple in parameter
// order: flags (1, 2, 3) set outmask to binary 010 and inoutmask to 100, giving a pair from
// positions 1 and 2.
KvObject *buildResult(KvObject *result, KvObject *callargs, const OutState &o) noexcept {
    if (!result || !callargs || o.numretvals == 0) return result;
    Ref dropped{result};
    Ref tuple{o.numretvals > 1 ? KvTuple_New(o.numretvals) : nullptr};
    if (o.numretvals > 1 && !tuple) return nullptr;
    int found = 0;
    for (Kv_ssize_t bit = 0; bit < 32 && found < o.numretvals; bit++) {
        KvObject *value;
        if (o.inoutmask & (1u << bit)) {
            // An in-out argument is returned as the very object that was passed, while an out
            // argument is asked to convert itself to its final value.
            value = Kv_NewRef(KvTuple_GET_ITEM(callargs, bit));
        } else if (o.outmask & (1u << bit)) {
            value = KvObject_CallMethod(KvTuple_GET_ITEM(callargs, bit), "__cforeign_from_outparam__", nullptr);
            if (!value) return nullptr;
        } else {
            continue;
        }
        if (o.numretvals == 1) return value;
        KvTuple_SET_ITEM(tuple.get(), found++, value);
    }
    return tuple.release();
}

// Runs one native call. Each setting falls back from the instance to the class separately, so an
// instance may override argtypes and still use the class's restype. The argument count is checked
// after buildCallArgs, so parameters filled in there count as given.
KvObject *funcptrCall(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfObject(st, self);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    CFuncPtrObject *f = asFunc(self);
    KvObject *restype = f->restype ? f->restype : info->restype;
    KvObject *converters = f->converters ? f->converters : info->converters;
    KvObject *checker = f->checker ? f->checker : info->retval_checker;
    KvObject *argtypes = f->argtypes ? f->argtypes : info->argtypes;
    void *address = functionAddress(self);
    void *iface = nullptr;
    if (f->com_index) {
        if (KvTuple_GET_SIZE(args) < 1) {
            KvErr_SetString(KvExc_ValueError, "native com method call without 'this' parameter");
            return nullptr;
        }
        KvObject *thisObj = KvTuple_GET_ITEM(args, 0);
        if (!isCData(st, thisObj)) {
            KvErr_SetString(KvExc_TypeError, "Expected a COM this pointer as first argument");
            return nullptr;
        }
        // The first argument's data holds the interface pointer, and the interface's first word
        // points to its method table. Both are tested for null before the slot is read.
        memcpy(&iface, reinterpret_cast<CDataObject *>(thisObj)->data, sizeof iface);
        if (!iface) {
            KvErr_SetString(KvExc_ValueError, "NULL COM pointer access");
            return nullptr;
        }
        void **vtable = *static_cast<void ***>(iface);
        if (!vtable) {
            KvErr_SetString(KvExc_ValueError, "COM method call without VTable");
            return nullptr;
        }
        address = vtable[f->com_index - 0x1000];
    }
    OutState outs;
    Ref callargs{buildCallArgs(st, f->paramflags, argtypes, args, kwargs, f->com_index != 0, &outs)};
    if (!callargs) return nullptr;
    if (converters) {
        Kv_ssize_t required = KvTuple_GET_SIZE(converters);
        Kv_ssize_t actual = KvTuple_GET_SIZE(callargs.get());
        // A cdecl function may receive extra arguments, as variadic functions need; other
        // conventions demand the exact count. With two converters and three arguments, cdecl goes
        // ahead and the others raise an error.
        if ((info->flags & FUNCFLAG_CDECL) ? actual < required : actual != required) {
            KvErr_Format(KvExc_TypeError,
                         (info->flags & FUNCFLAG_CDECL) ? "this function takes at least %d argument%s (%d given)"
                                                        : "this function takes %d argument%s (%d given)",
                         static_cast<int>(required), required == 1 ? "" : "s", static_cast<int>(actual));
            return nullptr;
        }
    }
    // The interface pointer travels separately because callargs no longer contains it.
    KvObject *result = callForeignFunction(st, address, callargs.get(), iface, f->has_iid ? f->iid : nullptr,
                                           info->flags, converters, restype, checker);
    if (result && f->errcheck) {
        Ref checked{KvObject_CallFunctionObjArgs(f->errcheck, result, self, callargs.get(), nullptr)};
        if (!checked) {
            Kv_DECREF(result);
            return nullptr;
        }
        // errcheck has two outcomes. Returning the very argument tuple it was given asks for
        // normal processing, so the outputs are still collected by buildResult. Any other object,
        // None included, becomes the final result, and output parameters are not unpacked.
        if (checked.get() != callargs.get()) {
            Kv_DECREF(result);
            return checked.release();
        }
    }
    return buildResult(result, callargs.get(), outs);
}

// ---- object slots ----

int funcptrTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    CFuncPtrObject *f = asFunc(op);
    Kv_VISIT(f->callable);
    Kv_VISIT(f->restype);
    Kv_VISIT(f->checker);
    Kv_VISIT(f->errcheck);
    Kv_VISIT(f->argtypes);
    Kv_VISIT(f->converters);
    Kv_VISIT(f->paramflags);
    Kv_VISIT(f->thunk);
    Kv_VISIT(f->base.objects);
    Kv_VISIT(reinterpret_cast<KvObject *>(f->base.base));
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

int funcptrClear(KvObject *op) noexcept {
    CFuncPtrObject *f = asFunc(op);
    Kv_CLEAR(f->callable);
    Kv_CLEAR(f->restype);
    Kv_CLEAR(f->checker);
    Kv_CLEAR(f->errcheck);
    Kv_CLEAR(f->argtypes);
    Kv_CLEAR(f->converters);
    Kv_CLEAR(f->paramflags);
    Kv_CLEAR(f->thunk);
    Kv_CLEAR(f->base.objects);
    Kv_CLEAR(f->base.base);
    return 0;
}

// Untracking comes first so that the collector does not visit a half-cleared object. The type is
// saved beforehand and released last, because op can no longer be read after tp_free.
void funcptrDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    funcptrClear(op);
    CDataObject *cd = &asFunc(op)->base;
    // Small data sits inside the object itself and must not be passed to KvMem_Free; only an
    // owned, separate block is.
    if (cd->owns_data && cd->data && cd->data != cd->inline_buf) KvMem_Free(cd->data);
    cd->data = nullptr;
    type->tp_free(op);
    Kv_DECREF(type);
}

KvObject *funcptrRepr(KvObject *op) noexcept {
    CFuncPtrObject *f = asFunc(op);
    if (f->com_index)
        return KvUnicode_FromFormat("<COM method offset %d: %s at %p>", static_cast<int>(f->com_index - 0x1000),
                                    KV_TYPE(op)->tp_name, op);
    return KvUnicode_FromFormat("<%s object at %p>", KV_TYPE(op)->tp_name, op);
}

// A COM method counts as true although it has no stored address, since its address is found at
// call time.
int funcptrBool(KvObject *op) noexcept { return functionAddress(op) != nullptr || asFunc(op)->com_index != 0; }

KvSlotEntry funcptrSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(funcptrNew)},
    {Kv_tp_call, reinterpret_cast<void *>(funcptrCall)},
    {Kv_tp_traverse, reinterpret_cast<void *>(funcptrTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(funcptrClear)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(funcptrDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(funcptrRepr)},
    {Kv_nb_bool, reinterpret_cast<void *>(funcptrBool)},
    {Kv_tp_getset, funcptrGetSets},
    {Kv_tp_doc, const_cast<char *>("Function Pointer")},
    {0, nullptr},
};

}  // namespace

// Fills the metatype's method table from constructorMethods, which is shared with the other
// metatypes' code, and terminates it. Repeating the call writes the same entries.
void funcptrSetupMethods() noexcept {
    funcptrMetaMethods[0] = {"from_param", KV_CFUNC(funcptrFromParam), METH_ONEARG,
                             "Convert a Kavrel object into a function call parameter."};
    for (int i = 0; i < 4; ++i) funcptrMetaMethods[i + 1] = constructorMethods[i];
    funcptrMetaMethods[5] = {nullptr, nullptr, 0, nullptr};
}

KvType_Spec funcptrMetaSpec = {"_cforeign.KvCFuncPtrType", 0, 0,
                               Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                               funcptrMetaSlots};
KvType_Spec funcptrSpec = {"_cforeign.CFuncPtr", static_cast<int32_t>(sizeof(CFuncPtrObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           funcptrSlots};

}  // namespace kv::cforeign
