// Modules/_apiprobe/abiinfo.cpp: the ABI-information and array-parsing area of _apiprobe. Tests
// build an extension's ABI record from numbers and submit it to the runtime's check, and call
// the two parsers that read a C array of arguments instead of a tuple.
#include "apiprobe.h"

namespace {

// The five numbers arrive as unsigned longs and are packed into the record. The runtime's check
// gets that record together with the name; a negative answer is passed on as null, anything else
// gives None.
KvObject *kvabiinfo_check(KvObject *, KvObject *args) noexcept {
    const char *name;
    Kv_ulong major, minor, flags, build, abi;
    if (!KvArg_ParseTuple(args, "zkkkkk", &name, &major, &minor, &flags, &build, &abi)) return nullptr;
    // The casts keep just the low bits, so major 257 is submitted as 1 and flags 65537 as 1. A
    // test that wants an exact value must stay within 8, 8, 16, 32 and 32 bits.
    KvABIInfo info = {static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint16_t>(flags),
                      static_cast<uint32_t>(build), static_cast<uint32_t>(abi)};
    if (KvABIInfo_Check(&info, name) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The zero presets show through for an argument left out: two values 1 and 2 come back as (1, 2,
// 0).
KvObject *kvarg_parsearray(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    int a = 0, b = 0, c = 0;
    if (!KvArg_ParseArray(args, nargs, "ii|i", &a, &b, &c)) return nullptr;
    return Kv_BuildValue("iii", a, b, c);
}

// `nargs` counts the positional values; the keyword values follow them in `args`, named by
// `kwnames`. A call with 1 and b=2 gives nargs 1 and returns (1, 2, 0).
KvObject *kvarg_parsearrayandkeywords(KvObject *, KvObject *const *args, Kv_ssize_t nargs,
                                      KvObject *kwnames) noexcept {
    // The names stand in the order of the format units and of the output pointers, and the null
    // ends the list.
    static const char *const keywords[] = {"a", "b", "c", nullptr};
    int a = 0, b = 0, c = 0;
    if (!KvArg_ParseArrayAndKeywords(args, nargs, kwnames, "ii|i", keywords, &a, &b, &c)) return nullptr;
    return Kv_BuildValue("iii", a, b, c);
}

// The three probes have different C signatures behind one pointer field, so the flags must match
// the parameters of the function in the same row.
KvMethodEntry abiinfoMethods[] = {
    {"kvabiinfo_check", KV_CFUNC(kvabiinfo_check), METH_ARGTUPLE, nullptr},
    {"kvarg_parsearray", KV_CFUNC(kvarg_parsearray), METH_VECTOR, nullptr},
    {"kvarg_parsearrayandkeywords", KV_CFUNC(kvarg_parsearrayandkeywords), METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stops at the first constant that fails, which in turn makes the module's exec fail.
int apiprobe_init_abiinfo(KvObject *m) noexcept {
    if (KvModule_AddIntConstant(m, "KvABIInfo_STABLE", KvABIInfo_STABLE) < 0) return -1;
    if (KvModule_AddIntConstant(m, "KvABIInfo_INTERNAL", KvABIInfo_INTERNAL) < 0) return -1;
    if (KvModule_AddIntConstant(m, "KvABIInfo_GIL", KvABIInfo_GIL) < 0) return -1;
    if (KvModule_AddIntConstant(m, "KvABIInfo_FREETHREADED", KvABIInfo_FREETHREADED) < 0) return -1;
    if (KvModule_AddIntConstant(m, "KvABIInfo_FREETHREADING_AGNOSTIC", KvABIInfo_FREETHREADING_AGNOSTIC) < 0)
        return -1;
    return KvModule_AddFunctions(m, abiinfoMethods);
}
