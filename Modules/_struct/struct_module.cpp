// Modules/_struct/struct_module.cpp: the built-in module _struct: its state, the module functions
// that take a format first and reach a compiled Struct through the format cache, and the
// exec step that also lends the native routines to the little-endian table once per process.

#include "struct_internal.h"

#include "internal/lock.h"
#include "internal/method_args.h"
#include "internal/ref.h"

namespace kv::structmod {
namespace {

// Exposes pack, unpack and size functions that take a format first, and sets up the state they
// share. A call checks its argument count, turns the format into a Struct with cachedStruct, and
// hands the remaining arguments to the struct* operation that also serves the Struct methods. The
// cache, both types and the error class live in per-module state, which moduleExec fills before
// use and the traverse and clear hooks cover. This once flag is process-wide instead, because the
// table it guards is not per module.
_KvOnceFlag nativeRoutinesAdopted{};

// Empties the dict but keeps the dict object, so st->format_cache stays valid for later lookups.
// Calls already running hold their own reference to their Struct and are not disturbed.
KvObject *clearCache(KvObject *module, KvObject *) noexcept {
    StructModuleState *st = stateOfModule(module);
    if (!st) return nullptr;
    KvDict_Clear(st->format_cache);
    Kv_RETURN_NONE;
}

// Compiles or finds the Struct and reads its stored size, so nothing is packed. For "<hh" the
// answer is 4.
KvObject *calcsize(KvObject *module, KvObject *format) noexcept {
    Ref s{cachedStruct(module, format)};
    if (!s) return nullptr;
    return KvLong_FromSsize_t(reinterpret_cast<StructObject *>(s.get())->size);
}

// At least one argument is required because args[0] is read as the format. The shift by one leaves
// just the values: pack("<hh", 1, 2) arrives with nargs 3 and passes on 2, which structPack
// compares with the item count.
KvObject *pack(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("pack", nargs, 1, KV_SSIZE_T_MAX)) return nullptr;
    Ref s{cachedStruct(module, args[0])};
    if (!s) return nullptr;
    return structPack(s.get(), args + 1, nargs - 1);
}

// The minimum of 3 covers format, buffer and offset, so structPackInto can read its first two
// arguments unchecked. The buffer is named "argument 2" in errors because the format comes before
// it here; the Struct method says "argument 1".
KvObject *packInto(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("pack_into", nargs, 3, KV_SSIZE_T_MAX)) return nullptr;
    Ref s{cachedStruct(module, args[0])};
    if (!s) return nullptr;
    return structPackInto(s.get(), args + 1, nargs - 1, "argument 2");
}

KvObject *unpack(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("unpack", nargs, 2, 2)) return nullptr;
    // The reference is held until the function returns, so the Struct outlives the call even if
    // the cache drops it meanwhile.
    Ref s{cachedStruct(module, args[0])};
    if (!s) return nullptr;
    return structUnpack(s.get(), args[1]);
}

// Format and buffer are required, offset is optional. A null argv[2] is read as offset 0 by
// structUnpackFrom.
KvObject *unpackFrom(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "buffer", "offset", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "unpack_from", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 3, argv)) return nullptr;
    Ref s{cachedStruct(module, argv[0])};
    if (!s) return nullptr;
    return structUnpackFrom(s.get(), argv[1], argv[2]);
}

// The Ref here ends with the call, so the returned iterator has to hold its own reference to the
// Struct, which structIterUnpack gives it.
KvObject *iterUnpack(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("iter_unpack", nargs, 2, 2)) return nullptr;
    Ref s{cachedStruct(module, args[0])};
    if (!s) return nullptr;
    return structIterUnpack(s.get(), args[1]);
}

// The flags must match each function's signature: METH_VECTOR functions take an array and a count,
// and unpack_from alone adds METH_KWARGS and the kwnames parameter. The null entry ends the table.
KvMethodEntry moduleMethods[] = {
    {"_clearcache", KV_CFUNC(clearCache), METH_ZEROARGS, "_clearcache($module, /)\n--\n\nClear the internal cache."},
    {"calcsize", KV_CFUNC(calcsize), METH_ONEARG,
     "calcsize($module, format, /)\n--\n\nReturn size in bytes of the struct described by the format string."},
    {"pack", KV_CFUNC(pack), METH_VECTOR,
     "pack($module, format, /, *values)\n--\n\n"
     "pack(format, v1, v2, ...) -> bytes\n\n"
     "Return a bytes object containing the values v1, v2, ... packed according\n"
     "to the format string.  See help(struct) for more on format strings."},
    {"pack_into", KV_CFUNC(packInto), METH_VECTOR,
     "pack_into($module, format, buffer, offset, /, *values)\n--\n\n"
     "pack_into(format, buffer, offset, v1, v2, ...)\n\n"
     "Pack the values v1, v2, ... according to the format string and write\n"
     "the packed bytes into the writable buffer buf starting at offset.  Note\n"
     "that the offset is a required argument.  See help(struct) for more\n"
     "on format strings."},
    {"unpack", KV_CFUNC(unpack), METH_VECTOR,
     "unpack($module, format, buffer, /)\n--\n\n"
     "Return a tuple containing values unpacked according to the format string.\n\n"
     "The buffer's size in bytes must be calcsize(format).\n\n"
     "See help(struct) for more on format strings."},
    {"unpack_from", KV_CFUNC(unpackFrom), METH_VECTOR | METH_KWARGS,
     "unpack_from($module, format, /, buffer, offset=0)\n--\n\n"
     "Return a tuple containing values unpacked according to the format string.\n\n"
     "The buffer's size, minus offset, must be at least calcsize(format).\n\n"
     "See help(struct) for more on format strings."},
    {"iter_unpack", KV_CFUNC(iterUnpack), METH_VECTOR,
     "iter_unpack($module, format, buffer, /)\n--\n\n"
     "Return an iterator yielding tuples unpacked from the given bytes.\n\n"
     "The bytes are unpacked according to the format string, like\n"
     "a repeated invocation of unpack_from().\n\n"
     "Requires that the bytes length be a multiple of the format struct size."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the state step by step and returns -1 at the first failure. Whatever was stored by then
// stays in the state, where moduleClear can drop it. The types are made from this module so that
// stateOfType can get back from an instance's type to this state.
int moduleExec(KvObject *module) noexcept {
    StructModuleState *st = stateOfModule(module);
    if (!st) return -1;
    st->format_cache = KvDict_New();
    if (!st->format_cache) return -1;
    st->struct_type = makeStructType(module);
    if (!st->struct_type || KvModule_AddType(module, st->struct_type) < 0) return -1;
    st->unpack_iterator_type = makeUnpackIteratorType(module);
    if (!st->unpack_iterator_type) return -1;
    // Before this module compiles any format: the table is shared by every interpreter.
    if (_KvOnceFlag_CallOnce(&nativeRoutinesAdopted, adoptNativeRoutines, nullptr) < 0) return -1;
    st->error_class = KvErr_NewException("struct.error", nullptr, nullptr);
    if (!st->error_class) return -1;
    // The state keeps its own pointer to the class, so errors raised here do not depend on the
    // module's "error" attribute, which user code can rebind.
    return KvModule_AddObjectRef(module, "error", st->error_class);
}

// Must visit the same references that moduleClear drops; a new object field in the state needs a
// line in both. A null state means there is nothing to visit.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<StructModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(st->format_cache);
        Kv_VISIT(st->struct_type);
        Kv_VISIT(st->unpack_iterator_type);
        Kv_VISIT(st->error_class);
    }
    return 0;
}

// Kv_CLEAR leaves each field null, so running this again from moduleFree after a collector pass
// does no harm.
int moduleClear(KvObject *module) noexcept {
    if (StructModuleState *st = stateOfModule(module)) {
        Kv_CLEAR(st->format_cache);
        Kv_CLEAR(st->struct_type);
        Kv_CLEAR(st->unpack_iterator_type);
        Kv_CLEAR(st->error_class);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo structAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Support for one GIL per interpreter rests on keeping objects in module state. A static that
// holds objects would be shared between interpreters and break that promise.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &structAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// Besides describing the module, the address of this definition is the key by which stateOfType
// finds the module, so it has to be the same object that KvInit__struct returns.
KvModuleDef structModuleDef = {
    KvModuleDef_HEAD_INIT,
    "_struct",
    "Functions to convert between Kavrel values and C structs.\n"
    "Kavrel bytes objects are used to hold the data representing the C struct.\n"
    "The format string (explained below) describes the layout of data\n"
    "in the C struct.\n\n"
    "The optional first format char indicates byte order, size and alignment:\n"
    "  @: native order, size & alignment (default)\n"
    "  =: native order, std. size & alignment\n"
    "  <: little-endian, std. size & alignment\n"
    "  >: big-endian, std. size & alignment\n"
    "  !: same as >\n\n"
    "The remaining characters indicate types of args and must match exactly;\n"
    "these can be preceded by a decimal repeat count:\n"
    "  x: pad byte (no data); c: char; b: signed byte; B: unsigned byte;\n"
    "  ?: _Bool; h: short; H: unsigned short; i: int; I: unsigned int;\n"
    "  l: long; L: unsigned long; q: long long; Q: unsigned long long;\n"
    "  f: float; d: double; e: half-float;\n"
    "  F: float complex; D: double complex.\n"
    "Special cases (preceding decimal count indicates length):\n"
    "  s: byte string (array of char); p: Pascal string (with count byte).\n"
    "Special cases (only available in native format):\n"
    "  n: ssize_t; N: size_t;\n"
    "  P: an integer type that is wide enough to hold a pointer.\n"
    "Whitespace between formats is ignored.\n\n"
    "The variable struct.error is an exception raised on errors.\n",
    sizeof(StructModuleState),
    moduleMethods,
    moduleSlots,
    moduleTraverse,
    moduleClear,
    moduleFree,
};

// Lets code that has just a Struct reach the error class and the iterator type. It returns null
// when no module is found, and callers then return at once.
StructModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &structModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

}  // namespace kv::structmod

// Only hands over the definition. The state is filled later, when the exec slot runs moduleExec.
extern "C" KV_EXPORT KvObject *KvInit__struct(void) noexcept { return KvModuleDef_Init(&kv::structmod::structModuleDef); }
