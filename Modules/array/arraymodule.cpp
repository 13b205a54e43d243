// Modules/array/arraymodule.cpp: the built-in module array: its state, the exec step that builds
// the array and iterator types, registers the array type as a mutable sequence and
// publishes the typecodes, and the module definition.

#include <cstring>

#include "array_internal.h"

#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv::array {
namespace {

// Interning may swap s for an equal string that already exists, so the slot is written only
// afterwards. The slot owns its reference until arrayClear drops it.
int internedString(KvObject **slot, const char *text) noexcept {
    KvObject *s = KvUnicode_FromString(text);
    if (!s) return -1;
    _KvUnicode_InternMortal(_KvInterpreterState_GET(), &s);
    *slot = s;
    return 0;
}

// Fills the module state step by step. A failure returns -1 without undoing earlier steps; what is
// already stored in the state is left for arrayClear to release.
int arrayExec(KvObject *module) noexcept {
    ArrayState *st = stateOfModule(module);
    if (!st) return -1;
    st->reconstructor = nullptr;
    if (internedString(&st->str_read, "read") < 0 || internedString(&st->str_write, "write") < 0 ||
        internedString(&st->str_dict, "__dict__") < 0 || internedString(&st->str_iter, "iter") < 0)
        return -1;
    st->array_type = makeArrayType(module);
    if (!st->array_type) return -1;
    st->array_iterator_type = makeArrayIterType(module);
    if (!st->array_iterator_type) return -1;
    KvObject *arrayType = reinterpret_cast<KvObject *>(st->array_type);
    // The module takes its own reference, so the state keeps the one it owns. The same type is
    // published again below under its own name.
    if (KvModule_AddObjectRef(module, "ArrayType", arrayType) < 0) return -1;

    Ref mutableSequence{KvImport_ImportModuleAttrString("collections.abc", "MutableSequence")};
    if (!mutableSequence) return -1;
    // Registration makes isinstance checks against MutableSequence succeed without the type
    // inheriting from it.
    Ref registered{KvObject_CallMethod(mutableSequence.get(), "register", "O", arrayType)};
    if (!registered) return -1;

    if (KvModule_AddType(module, st->array_type) < 0) return -1;
    Ref codes{KvList_New(0)};
    if (!codes) return -1;
    // The descriptor table ends at an entry with an empty typecode, so a new entry must go before
    // that one. Codes keep the table's order.
    for (const ArrayDescr *d = kDescriptors; d->typecode[0]; ++d) {
        Ref code{KvUnicode_DecodeASCII(d->typecode, static_cast<Kv_ssize_t>(std::strlen(d->typecode)),
                                       nullptr)};
        if (!code || KvList_Append(codes.get(), code.get()) < 0) return -1;
    }
    // The state owns the tuple and the module adds a second reference, so the state's copy
    // survives the module attribute being rebound.
    st->typecodes = KvList_AsTuple(codes.get());
    if (!st->typecodes) return -1;
    return KvModule_AddObjectRef(module, "typecodes", st->typecodes);
}

// The strings in the state are not visited because a string refers to no other objects and cannot
// form a cycle. The state pointer is tested since it may be null.
int arrayTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<ArrayState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(st->array_type);
        Kv_VISIT(st->array_iterator_type);
        Kv_VISIT(st->reconstructor);
        Kv_VISIT(st->typecodes);
    }
    return 0;
}

// Kv_CLEAR nulls each field as it drops the reference, so running this again is harmless. That
// matters because arrayFree calls it too, possibly after the collector already has. New owned
// fields in the state need a line here.
int arrayClear(KvObject *module) noexcept {
    if (auto *st = static_cast<ArrayState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->array_type);
        Kv_CLEAR(st->array_iterator_type);
        Kv_CLEAR(st->reconstructor);
        Kv_CLEAR(st->str_read);
        Kv_CLEAR(st->str_write);
        Kv_CLEAR(st->str_dict);
        Kv_CLEAR(st->str_iter);
        Kv_CLEAR(st->typecodes);
    }
    return 0;
}

void arrayFree(void *module) noexcept { arrayClear(static_cast<KvObject *>(module)); }

KvMethodEntry moduleMethods[] = {
    {"_array_reconstructor", KV_CFUNC(arrayReconstructor), METH_VECTOR,
     "_array_reconstructor($module, arraytype, typecode, mformat_code, items, /)\n--\n\n"
     "Internal. Used for pickling support."},
    {nullptr, nullptr, 0, nullptr},
};

KvABIInfo arrayAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &arrayAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(arrayExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// The state size makes each module object carry its own ArrayState, so separate interpreters do
// not share types or strings through it.
KvModuleDef arrayModuleDef = {
    KvModuleDef_HEAD_INIT,
    "array",
    "This module defines an object type which can efficiently represent\n"
    "an array of basic values: characters, integers, floating-point\n"
    "numbers, complex numbers.  Arrays are sequence types and behave very much\n"
    "like lists, except that the type of objects stored in them is constrained.\n",
    sizeof(ArrayState),
    moduleMethods,
    moduleSlots,
    arrayTraverse,
    arrayClear,
    arrayFree,
};

}  // namespace kv::array

// Only hands back the definition; the types are built later, when the import machinery runs the
// exec slot on the new module.
extern "C" KV_EXPORT KvObject *KvInit_array(void) noexcept { return KvModuleDef_Init(&kv::array::arrayModuleDef); }
