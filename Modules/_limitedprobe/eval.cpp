// Modules/_limitedprobe/eval.cpp: the stable interface's view of the running evaluation. The
// frame these calls see is that of the Kavrel code calling the probe: the probe runs none.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Lets Kavrel code ask about the evaluation that is running: its frame, its variables, the
// recursion limit, and the name and description of a function. The calls differ in who owns the
// result. Locals, globals, builtins and the frame come back borrowed and pass through
// newRefOrNull, while the calls with Frame before the last word return a reference the caller
// owns. Mixing the two up would either leak an object or release one still in use.
KvObject *eval_get_func_name(KvObject *, KvObject *func) noexcept { return KvUnicode_FromString(KvEval_GetFuncName(func)); }
KvObject *eval_get_func_desc(KvObject *, KvObject *func) noexcept { return KvUnicode_FromString(KvEval_GetFuncDesc(func)); }
KvObject *eval_getlocals(KvObject *, KvObject *) noexcept { return newRefOrNull(KvEval_GetLocals()); }
KvObject *eval_getglobals(KvObject *, KvObject *) noexcept { return newRefOrNull(KvEval_GetGlobals()); }
KvObject *eval_getbuiltins(KvObject *, KvObject *) noexcept { return newRefOrNull(KvEval_GetBuiltins()); }
KvObject *eval_getframe(KvObject *, KvObject *) noexcept { return newRefOrNull(KvEval_GetFrame()); }
// Goes out without newRefOrNull, as do the next two: the reference is already the caller's, and a
// second one would leak at each call.
KvObject *eval_getframe_builtins(KvObject *, KvObject *) noexcept { return KvEval_GetFrameBuiltins(); }
KvObject *eval_getframe_globals(KvObject *, KvObject *) noexcept { return KvEval_GetFrameGlobals(); }
KvObject *eval_getframe_locals(KvObject *, KvObject *) noexcept { return KvEval_GetFrameLocals(); }
KvObject *eval_get_recursion_limit(KvObject *, KvObject *) noexcept { return KvLong_FromLong(Kv_GetRecursionLimit()); }

// Changes the limit of the running interpreter and not just of the probe. A test should read the
// old value with eval_get_recursion_limit first and set it again when done.
KvObject *eval_set_recursion_limit(KvObject *, KvObject *args) noexcept {
    int limit;
    if (!KvArg_ParseTuple(args, "i", &limit)) return nullptr;
    Kv_SetRecursionLimit(limit);
    return noneRef();
}

KvMethodEntry evalMethods[] = {
    {"eval_get_func_name", KV_CFUNC(eval_get_func_name), METH_ONEARG, nullptr},
    {"eval_get_func_desc", KV_CFUNC(eval_get_func_desc), METH_ONEARG, nullptr},
    {"eval_getlocals", KV_CFUNC(eval_getlocals), METH_ZEROARGS, nullptr},
    {"eval_getglobals", KV_CFUNC(eval_getglobals), METH_ZEROARGS, nullptr},
    {"eval_getbuiltins", KV_CFUNC(eval_getbuiltins), METH_ZEROARGS, nullptr},
    {"eval_getframe", KV_CFUNC(eval_getframe), METH_ZEROARGS, nullptr},
    {"eval_getframe_builtins", KV_CFUNC(eval_getframe_builtins), METH_ZEROARGS, nullptr},
    {"eval_getframe_globals", KV_CFUNC(eval_getframe_globals), METH_ZEROARGS, nullptr},
    {"eval_getframe_locals", KV_CFUNC(eval_getframe_locals), METH_ZEROARGS, nullptr},
    {"eval_get_recursion_limit", KV_CFUNC(eval_get_recursion_limit), METH_ZEROARGS, nullptr},
    {"eval_set_recursion_limit", KV_CFUNC(eval_set_recursion_limit), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_eval(KvObject *m) noexcept { return KvModule_AddFunctions(m, evalMethods) < 0 ? -1 : 0; }
