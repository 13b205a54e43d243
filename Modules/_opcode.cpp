// Modules/_opcode.cpp: the opcode support module: validity, properties and stack effects of
// opcodes, and the operator, intrinsic and special-method numbering, all answered from the
// generated instruction-set tables so that bytecode tools see what the compiler uses.

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/opcode.h"

namespace kv {
namespace {

// Answers questions about opcode numbers by parsing one integer and looking it up through the
// shared opcode helpers, keeping no state of its own. The predicates share one parser and one flag
// test, and the numbering functions share one list builder in which an item's position is its
// number. Stack effects are delegated to the compiler's own calculation, with this code only
// translating arguments and the failure marker. Failures travel as a null result with the
// exception already set.
constexpr const char kModuleDoc[] = "Opcode support module.";

// The opcode argument as a C int; errors propagate (OverflowError names "C int").
bool opcodeArg(KvObject *obj, int *out) {
    // -1 is both a valid integer and the error result, so the pending exception decides; an opcode
    // of -1 gets through and is left to the callers to judge.
    int v = KvLong_AsInt(obj);
    if (v == -1 && KvErr_Occurred()) return false;
    *out = v;
    return true;
}

// Parses the single `opcode` argument of the predicates.
bool parseOpcode(KvObject *args, KvObject *kwargs, const char *fmt, int *op) {
    // fmt comes from the caller because the text after its colon is the function name used in
    // argument errors. The && skips the conversion when parsing failed, so obj is not used while
    // still null.
    static const char *const kwlist[] = {"opcode", nullptr};
    KvObject *obj = nullptr;
    return KvArg_ParseTupleAndKeywords(args, kwargs, fmt, kwlist, &obj) && opcodeArg(obj, op);
}

KvObject *boolResult(bool v) { return Kv_NewRef(v ? Kv_True : Kv_False); }

// Predicates answer False for every number outside 0..266 without raising.
template <uint32_t Flag>
KvObject *hasFlag(KvObject *, KvObject *args, KvObject *kwargs, const char *fmt) {
    int op;
    if (!parseOpcode(args, kwargs, fmt, &op)) return nullptr;
    // Validity is tested first, and the short circuit means the flags are looked up only for a
    // valid opcode. An invalid number therefore gives False.
    return boolResult(opValid(op) && (opFlags(op) & Flag));
}

KvObject *isValid(KvObject *, KvObject *args, KvObject *kwargs) {
    int op;
    if (!parseOpcode(args, kwargs, "O:is_valid", &op)) return nullptr;
    return boolResult(opValid(op));
}
// The method table needs a function with the ordinary three-argument signature, so each wrapper
// binds one flag and the name shown in errors.
KvObject *hasArg(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::ARG>(m, a, k, "O:has_arg"); }
KvObject *hasConst(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::CONST>(m, a, k, "O:has_const"); }
KvObject *hasName(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::NAME>(m, a, k, "O:has_name"); }
KvObject *hasJump(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::JUMP>(m, a, k, "O:has_jump"); }
KvObject *hasFree(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::FREE>(m, a, k, "O:has_free"); }
KvObject *hasLocal(KvObject *m, KvObject *a, KvObject *k) { return hasFlag<OpFlag::LOCAL>(m, a, k, "O:has_local"); }

// Tested through opIsBlockPush instead of an OpFlag bit, which is why it does not go through
// hasFlag.
KvObject *hasExc(KvObject *, KvObject *args, KvObject *kwargs) {
    int op;
    if (!parseOpcode(args, kwargs, "O:has_exc", &op)) return nullptr;
    return boolResult(opValid(op) && opIsBlockPush(op));
}

// The empty names in kwlist make opcode and oparg positional-only, and the $ in the format makes
// jump keyword-only.
KvObject *stackEffect(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"", "", "jump", nullptr};
    KvObject *opObj = nullptr, *argObj = Kv_None, *jumpObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:stack_effect", kwlist, &opObj, &argObj, &jumpObj))
        return nullptr;
    int op;
    if (!opcodeArg(opObj, &op)) return nullptr;
    // Leaving oparg out and passing None both mean 0 here, even for an opcode that uses its
    // argument.
    int oparg = 0;
    if (argObj != Kv_None) {
        oparg = KvLong_AsLong(argObj);
        if (oparg == -1 && KvErr_Occurred()) return nullptr;
    }
    int jump;
    // Compared by identity, so only the three singletons are accepted: jump=1 raises ValueError
    // although 1 == True. The value -1 tells the compiler that no branch was chosen.
    if (jumpObj == Kv_None) jump = -1;
    else if (jumpObj == Kv_True) jump = 1;
    else if (jumpObj == Kv_False) jump = 0;
    else {
        KvErr_SetString(KvExc_ValueError, "stack_effect: jump must be False, True or None");
        return nullptr;
    }
    int effect = KvCompile_OpcodeStackEffectWithJump(op, oparg, jump);
    // A dedicated marker is needed because negative effects are normal results: an opcode that
    // pops one item has effect -1. The call reports a bad opcode or argument through this value,
    // and the exception is raised here.
    if (effect == kInvalidStackEffect) {
        KvErr_SetString(KvExc_ValueError, "invalid opcode or oparg");
        return nullptr;
    }
    return KvLong_FromLong(effect);
}

// Keeps the function callable for tools that ask, and always answers None.
KvObject *getSpecializationStats(KvObject *, KvObject *) { Kv_RETURN_NONE; }

// A new list built from `count` items made by `make(i)` (new references or null).
template <class Make>
KvObject *listOf(int count, Make make) {
    // The list is created at full length and each slot is filled by KvList_SET_ITEM, which takes
    // over the item's reference. If an item fails, dropping the list also frees the items stored
    // so far.
    KvObject *list = KvList_New(count);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        KvObject *item = make(i);
        if (item == nullptr) {
            Kv_DECREF(list);
            return nullptr;
        }
        KvList_SET_ITEM(list, i, item);
    }
    return list;
}

// Returns pairs of constant name and operator text, where the list index is the BINARY_OP
// argument. The names must therefore stay in the order of the NB_ constants: NB_ADD comes first
// and NB_SUBSCR last, at index 26.
KvObject *getNbOps(KvObject *, KvObject *) {
    static const char *const names[] = {
        "NB_ADD", "NB_AND", "NB_FLOOR_DIVIDE", "NB_LSHIFT", "NB_MATRIX_MULTIPLY", "NB_MULTIPLY", "NB_REMAINDER",
        "NB_OR", "NB_POWER", "NB_RSHIFT", "NB_SUBTRACT", "NB_TRUE_DIVIDE", "NB_XOR", "NB_INPLACE_ADD",
        "NB_INPLACE_AND", "NB_INPLACE_FLOOR_DIVIDE", "NB_INPLACE_LSHIFT", "NB_INPLACE_MATRIX_MULTIPLY",
        "NB_INPLACE_MULTIPLY", "NB_INPLACE_REMAINDER", "NB_INPLACE_OR", "NB_INPLACE_POWER", "NB_INPLACE_RSHIFT",
        "NB_INPLACE_SUBTRACT", "NB_INPLACE_TRUE_DIVIDE", "NB_INPLACE_XOR", "NB_SUBSCR",
    };
    // Catches a missing or extra name, 27 being expected, but not two names in swapped order. The
    // loop below runs to _KvOpcode_BinaryOpCount, so that count must match the array as well.
    static_assert(sizeof names / sizeof names[0] == NB_SUBSCR + 1, "one name per BINARY_OP argument");
    return listOf(_KvOpcode_BinaryOpCount,
                  [&](int i) { return Kv_BuildValue("(ss)", names[i], _KvOpcode_BinaryOpText[i]); });
}

// The list index is the intrinsic's number, so a tool can turn an argument into a name by plain
// indexing. The unary and binary intrinsics are numbered separately, hence two functions.
KvObject *getIntrinsic1Descs(KvObject *, KvObject *) {
    return listOf(_KvOpcode_Intrinsic1Count, [](int i) { return KvUnicode_FromString(_KvOpcode_Intrinsic1Text[i]); });
}

KvObject *getIntrinsic2Descs(KvObject *, KvObject *) {
    return listOf(_KvOpcode_Intrinsic2Count, [](int i) { return KvUnicode_FromString(_KvOpcode_Intrinsic2Text[i]); });
}

// Same indexing rule as the intrinsic lists. Interning may replace the string with an existing
// equal one, so the pointer is passed by address and read again afterwards.
KvObject *getSpecialMethodNames(KvObject *, KvObject *) {
    return listOf(_KvOpcode_SpecialMethodCount, [](int i) {
        KvObject *s = KvUnicode_FromString(_KvOpcode_SpecialMethodText[i]);
        if (s) KvUnicode_InternInPlace(&s);  // the same objects the attribute lookups use
        return s;
    });
}

// Validates its arguments and then always raises RuntimeError. The offset is converted before the
// code object is checked, so when both are wrong the offset error is the one reported.
KvObject *getExecutor(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"code", "offset", nullptr};
    KvObject *code = nullptr, *offsetObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO:get_executor", kwlist, &code, &offsetObj)) return nullptr;
    int offset;
    if (!opcodeArg(offsetObj, &offset)) return nullptr;
    if (!KvCode_Check(code)) {
        KvErr_Format(KvExc_TypeError, "expected a code object, not '%.100s'", KV_TYPE(code)->tp_name);
        return nullptr;
    }
    KvErr_SetString(KvExc_RuntimeError, "Executors are not available in this build");
    return nullptr;
}

// Calling convention shared by the entries that take keyword arguments; the functions listed with
// it must accept the extra kwargs parameter.
constexpr int kKw = METH_ARGTUPLE | METH_KWARGS;

// The names here are what scripts see, and they should match the names after the colon in the
// format strings so that error messages agree. The all-null row ends the table.
KvMethodEntry opcodeMethods[] = {
    {"stack_effect", KV_CFUNC(stackEffect), kKw,
     "stack_effect($module, opcode, oparg=None, /, *, jump=None)\n--\n\nCompute the stack effect of the opcode."},
    {"is_valid", KV_CFUNC(isValid), kKw,
     "is_valid($module, /, opcode)\n--\n\nReturn True if opcode is valid, False otherwise."},
    {"has_arg", KV_CFUNC(hasArg), kKw,
     "has_arg($module, /, opcode)\n--\n\nReturn True if the opcode uses its oparg, False otherwise."},
    {"has_const", KV_CFUNC(hasConst), kKw,
     "has_const($module, /, opcode)\n--\n\nReturn True if the opcode accesses a constant, False otherwise."},
    {"has_name", KV_CFUNC(hasName), kKw,
     "has_name($module, /, opcode)\n--\n\nReturn True if the opcode accesses an attribute by name, False otherwise."},
    {"has_jump", KV_CFUNC(hasJump), kKw,
     "has_jump($module, /, opcode)\n--\n\nReturn True if the opcode has a jump target, False otherwise."},
    {"has_free", KV_CFUNC(hasFree), kKw,
     "has_free($module, /, opcode)\n--\n\nReturn True if the opcode accesses a free variable, False otherwise.\n\n"
     "Note that 'free' in this context refers to names in the current scope\n"
     "that are referenced by inner scopes or names in outer scopes that are\n"
     "referenced from this scope. It does not include references to global\n"
     "or builtin scopes."},
    {"has_local", KV_CFUNC(hasLocal), kKw,
     "has_local($module, /, opcode)\n--\n\nReturn True if the opcode accesses a local variable, False otherwise."},
    {"has_exc", KV_CFUNC(hasExc), kKw,
     "has_exc($module, /, opcode)\n--\n\nReturn True if the opcode sets an exception handler, False otherwise."},
    {"get_specialization_stats", KV_CFUNC(getSpecializationStats), METH_ZEROARGS,
     "get_specialization_stats($module, /)\n--\n\nReturn the specialization stats"},
    {"get_nb_ops", KV_CFUNC(getNbOps), METH_ZEROARGS,
     "get_nb_ops($module, /)\n--\n\nReturn array of symbols of binary ops.\n\nIndexed by the BINARY_OP oparg value."},
    {"get_intrinsic1_descs", KV_CFUNC(getIntrinsic1Descs), METH_ZEROARGS,
     "get_intrinsic1_descs($module, /)\n--\n\nReturn a list of names of the unary intrinsics."},
    {"get_intrinsic2_descs", KV_CFUNC(getIntrinsic2Descs), METH_ZEROARGS,
     "get_intrinsic2_descs($module, /)\n--\n\nReturn a list of names of the binary intrinsics."},
    {"get_special_method_names", KV_CFUNC(getSpecialMethodNames), METH_ZEROARGS,
     "get_special_method_names($module, /)\n--\n\nReturn a list of special method names."},
    {"get_executor", KV_CFUNC(getExecutor), kKw,
     "get_executor($module, /, code, offset)\n--\n\n"
     "Return the executor object at offset in code if exists, None otherwise."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once for each module object created and adds its single constant; a nonzero result makes
// the import fail.
int opcodeExec(KvObject *module) { return KvModule_AddIntConstant(module, "ENABLE_SPECIALIZATION", 1); }

KvABIInfo opcodeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot fills the module after creation, and the interpreter slot declares support for
// interpreters that each have their own lock. That fits because the code above keeps no mutable
// static data of its own.
KvSlotEntry opcodeSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(opcodeExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {Kv_mod_abi, &opcodeAbiInfo},
    {0, nullptr},
};

// The 0 is the per-module state size: no state is needed, so the traverse, clear and free hooks at
// the end are null.
KvModuleDef opcodeModuleDef = {KvModuleDef_HEAD_INIT, "_opcode", kModuleDoc, 0, opcodeMethods, opcodeSlots,
                               nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Entry point found by its name, hence the C linkage. It hands back the definition, and opcodeExec
// runs later when the module is executed.
extern "C" KV_EXPORT KvObject *KvInit__opcode(void) noexcept { return KvModuleDef_Init(&kv::opcodeModuleDef); }
