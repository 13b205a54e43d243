// Modules/_json/json_module.cpp: the built-in module _json, the native half of the json package.

#include "json_internal.h"

namespace kv::jsonmod {
namespace {

// Defines the _json module: a method table with the two escaping functions and scanstring, and an
// exec step that adds the scanner and encoder types. KvInit__json hands over the definition, and
// the runtime then creates the module and runs moduleExec through the slots.
KvMethodEntry moduleMethods[] = {
    {"encode_basestring_ascii", KV_CFUNC(encodeBasestringAscii), METH_ONEARG,
     "encode_basestring_ascii($module, kvstr, /)\n--\n\nReturn an ASCII-only JSON representation of a Kavrel string"},
    {"encode_basestring", KV_CFUNC(encodeBasestring), METH_ONEARG,
     "encode_basestring($module, kvstr, /)\n--\n\nReturn a JSON representation of a Kavrel string"},
    {"scanstring", KV_CFUNC(scanstring), METH_VECTOR,
     "scanstring($module, kvstr, end, strict=True, /)\n--\n\n"
     "Scan the string s for a JSON string.\n\n"
     "End is the index of the character in s after the quote that started the\n"
     "JSON string. Unescapes all valid JSON string escape sequences and raises\n"
     "ValueError on attempt to decode an invalid string. If strict is False\n"
     "then literal control characters are allowed in the string.\n\n"
     "Returns a tuple of the decoded string and the index of the character in s\n"
     "after the end quote."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes over the reference to `type`. The module gets its own reference, so this one is dropped
// whether or not the addition worked. A null type means its creation failed, and that error is
// passed on.
int addType(KvObject *module, const char *name, KvTypeObject *type) noexcept {
    if (!type) return -1;
    int r = KvModule_AddObjectRef(module, name, reinterpret_cast<KvObject *>(type));
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
    return r;
}

int moduleExec(KvObject *module) noexcept {
    if (addType(module, "make_scanner", makeScannerType()) < 0) return -1;
    return addType(module, "make_encoder", makeEncoderType());
}

KvABIInfo jsonAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// Initialization happens in the exec slot, so each module object gets its own pair of types.
KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &jsonAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The 0 is the size of the per-module state: the module keeps none.
KvModuleDef jsonModuleDef = {
    KvModuleDef_HEAD_INIT, "_json", "json speedups\n", 0, moduleMethods, moduleSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kv::jsonmod

extern "C" KV_EXPORT KvObject *KvInit__json(void) noexcept { return KvModuleDef_Init(&kv::jsonmod::jsonModuleDef); }
