// Modules/_sre/sre_module.cpp: the built-in module _sre: its state with the four types, the
// constants the language-level compiler reads, and the small case helpers it calls.

#include "internal/unicode_ctype.h"
#include "sre_objects.h"

namespace kv::sre {

RegexModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<RegexModuleState *>(KvModule_GetState(module));
}

// Looks the module up from the object's type by the address of sreModuleDef, so code that holds
// only an instance still reaches the state of the module which made that type. The lookup can
// fail, hence the null result.
RegexModuleState *stateOfObject(KvObject *self) noexcept {
    KvObject *module = KvType_GetModuleByDef(KV_TYPE(self), &sreModuleDef);
    return module ? stateOfModule(module) : nullptr;
}

namespace {

/// The `character` argument as a signed 32-bit value; false with the error set.
bool characterArg(KvObject *v, int *out) noexcept {
    *out = KvLong_AsInt(v);
    // -1 is both a legal argument and the failure value of the conversion, so only a pending error
    // tells them apart. Passing -1 itself gives true with *out == -1.
    return !(*out == -1 && KvErr_Occurred());
}

KvObject *getcodesize(KvObject *, KvObject *) noexcept { return KvLong_FromLong(4); }

KvObject *asciiIscased(KvObject *, KvObject *arg) noexcept {
    int c;
    if (!characterArg(arg, &c)) return nullptr;
    return KvBool_FromLong((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

KvObject *unicodeIscased(KvObject *, KvObject *arg) noexcept {
    int c;
    if (!characterArg(arg, &c)) return nullptr;
    auto ch = static_cast<Kv_UCS4>(c);
    // A character counts as cased when either mapping changes it: 'a' becomes 'A' in upper case
    // and gives True, while '5' maps to itself both ways and gives False.
    return KvBool_FromLong(ch != _KvUnicode_ToLowercase(ch) || ch != _KvUnicode_ToUppercase(ch));
}

KvObject *asciiTolower(KvObject *, KvObject *arg) noexcept {
    int c;
    if (!characterArg(arg, &c)) return nullptr;
    // Only the 26 ASCII capitals move: 'A' is 65 and becomes 97, 'a'. Every other value, negative
    // or beyond ASCII, is returned as it came.
    if (c >= 'A' && c <= 'Z') c += 32;
    return KvLong_FromLong(c);
}

KvObject *unicodeTolower(KvObject *, KvObject *arg) noexcept {
    int c;
    if (!characterArg(arg, &c)) return nullptr;
    // The mapping works on unsigned code points; the cast back to 32 signed bits makes a result
    // with its top bit set come out negative, the same form in which such an argument is taken in.
    return KvLong_FromLong(static_cast<int32_t>(_KvUnicode_ToLowercase(static_cast<Kv_UCS4>(c))));
}

// The flags must agree with each function's parameters: METH_VECTOR passes an argument array and a
// count, METH_KWARGS adds the keyword names, and METH_ONEARG passes the single object. The null
// entry ends the table.
KvMethodEntry moduleMethods[] = {
    {"compile", KV_CFUNC(compilePattern), METH_VECTOR | METH_KWARGS,
     "compile($module, /, pattern, flags, code, groups, groupindex,\n        indexgroup)\n--\n\n"},
    {"template", KV_CFUNC(templateFromList), METH_VECTOR,
     "template($module, pattern, template, /)\n--\n\n"
     "  template\n    A list containing interleaved literal strings (str or bytes) and group\n"
     "    indices (int), as returned by re._parser.parse_template():\n"
     "        [literal1, group1, literal2, ..., literalN].\n"},
    {"getcodesize", KV_CFUNC(getcodesize), METH_ZEROARGS, "getcodesize($module, /)\n--\n\n"},
    {"ascii_iscased", KV_CFUNC(asciiIscased), METH_ONEARG, "ascii_iscased($module, character, /)\n--\n\n"},
    {"unicode_iscased", KV_CFUNC(unicodeIscased), METH_ONEARG, "unicode_iscased($module, character, /)\n--\n\n"},
    {"ascii_tolower", KV_CFUNC(asciiTolower), METH_ONEARG, "ascii_tolower($module, character, /)\n--\n\n"},
    {"unicode_tolower", KV_CFUNC(unicodeTolower), METH_ONEARG, "unicode_tolower($module, character, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the state of a new module. Types stored before a failing step stay in the state, where
// moduleClear drops them, so the early returns need no cleanup. compile_template is left alone
// here because it is filled on first need.
int moduleExec(KvObject *module) noexcept {
    RegexModuleState *st = stateOfModule(module);
    if (!(st->pattern_type = makePatternType(module))) return -1;
    if (!(st->match_type = makeMatchType(module))) return -1;
    if (!(st->scanner_type = makeScannerType(module))) return -1;
    if (!(st->template_type = makeTemplateType(module))) return -1;
    if (KvModule_AddIntConstant(module, "MAGIC", kMagic) < 0) return -1;
    // The same 4 that getcodesize returns: the size in bytes of one uint32_t program word. The two
    // must change together with the type of PatternObject::code.
    if (KvModule_AddIntConstant(module, "CODESIZE", 4) < 0) return -1;
    KvObject *maxRepeat = KvLong_FromUnsignedLong(kMaxRepeat);
    if (KvModule_Add(module, "MAXREPEAT", maxRepeat) < 0) return -1;
    KvObject *maxGroups = KvLong_FromSsize_t(kMaxGroups);
    if (KvModule_Add(module, "MAXGROUPS", maxGroups) < 0) return -1;
    return KvModule_AddStringConstant(module, "copyright", "Ulmar regular-expression engine, written for this runtime.");
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    // Uses the lookup meant for a running collection. The state can still be absent at this point,
    // so null is accepted and nothing is visited.
    auto *st = static_cast<RegexModuleState *>(KvModule_GetState_DuringGC(module));
    if (st) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->pattern_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->match_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->scanner_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->template_type));
        // Each owned reference in the state needs a visit here and a clear in moduleClear; one
        // left out would keep cycles through it from being collected.
        Kv_VISIT(st->compile_template);
    }
    return 0;
}

// Kv_CLEAR nulls each field as it drops the reference, so a run by the collector followed by
// another from moduleFree releases nothing twice.
int moduleClear(KvObject *module) noexcept {
    if (RegexModuleState *st = stateOfModule(module)) {
        Kv_CLEAR(st->pattern_type);
        Kv_CLEAR(st->match_type);
        Kv_CLEAR(st->scanner_type);
        Kv_CLEAR(st->template_type);
        Kv_CLEAR(st->compile_template);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo sreAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &sreAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

}  // namespace

// Reserves one RegexModuleState per module object, which is what stateOfModule returns. The
// address of this definition is also the key stateOfObject searches by.
KvModuleDef sreModuleDef = {
    KvModuleDef_HEAD_INIT, "_sre", nullptr, sizeof(RegexModuleState),
    moduleMethods,         moduleSlots, moduleTraverse, moduleClear, moduleFree,
};

}  // namespace kv::sre

// Hands back the definition rather than a finished module; the import machinery creates the module
// from it and then runs moduleExec through the exec slot.
extern "C" KV_EXPORT KvObject *KvInit__sre(void) noexcept { return KvModuleDef_Init(&kv::sre::sreModuleDef); }
