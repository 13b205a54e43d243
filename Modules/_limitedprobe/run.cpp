// Modules/_limitedprobe/run.cpp: compiling source text through the stable interface.
#include "limitedprobe.h"

namespace {

// The source is read as a zero-terminated string, so "y" refuses bytes holding a zero byte.
KvObject *run_compilestring(KvObject *, KvObject *args) noexcept {
    const char *source, *filename;
    int start;
    if (!KvArg_ParseTuple(args, "yyi", &source, &filename, &start)) return nullptr;
    return Kv_CompileString(source, filename, start);
}

KvMethodEntry runMethods[] = {
    {"run_compilestring", KV_CFUNC(run_compilestring), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_run(KvObject *m) noexcept { return KvModule_AddFunctions(m, runMethods) < 0 ? -1 : 0; }
