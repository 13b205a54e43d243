// bench/native/hot_paths.cpp: a few native hot paths the evaluation loop leans on,
// timed with Google Benchmark: dict lookup of an interned key, small-integer addition and
// an attribute load on an instance.

#include <benchmark/benchmark.h>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"

namespace {

// One runtime for the whole binary, with a builtins module so Kavrel source can run.
struct Runtime {
    Runtime() {
        Kv_Initialize();
        KvInterpreterState *interp = _KvInterpreterState_GET();
        if (!interp->modules) interp->modules = KvDict_New();
        builtins = _KvBuiltins_CreateModule(interp);
        if (builtins && _KvExc_RegisterInBuiltins(builtins) < 0) builtins = nullptr;
        globals = KvDict_New();
        if (builtins) KvDict_SetItemString(globals, "__builtins__", KvModule_GetDict(builtins));
    }
    KvObject *builtins = nullptr;
    KvObject *globals = nullptr;
};

Runtime &runtime() {
    static Runtime rt;
    return rt;
}

void dictLookupInternedKey(benchmark::State &state) {
    runtime();
    KvObject *d = KvDict_New();
    for (int i = 0; i < 64; ++i) {
        KvObject *k = KvUnicode_FromFormat("name%d", i);
        KvUnicode_InternInPlace(&k);
        KvDict_SetItem(d, k, k);
        Kv_DECREF(k);
    }
    KvObject *key = KvUnicode_InternFromString("name42");
    for (auto _ : state) benchmark::DoNotOptimize(KvDict_GetItemWithError(d, key));
    Kv_DECREF(key);
    Kv_DECREF(d);
}
BENCHMARK(dictLookupInternedKey);

void smallIntegerAdd(benchmark::State &state) {
    runtime();
    KvObject *a = KvLong_FromLong(1234), *b = KvLong_FromLong(5678);
    for (auto _ : state) {
        KvObject *r = KvNumber_Add(a, b);
        benchmark::DoNotOptimize(r);
        Kv_DECREF(r);
    }
    Kv_DECREF(a);
    Kv_DECREF(b);
}
BENCHMARK(smallIntegerAdd);

void instanceAttributeLoad(benchmark::State &state) {
    Runtime &rt = runtime();
    KvObject *r = KvRun_String("class C:\n    def __init__(self):\n        self.x = 1\n        self.y = 2\nc = C()\n",
                               Kv_file_input, rt.globals, rt.globals);
    if (!r) {
        KvErr_Clear();
        state.SkipWithError("the class could not be built");
        return;
    }
    Kv_DECREF(r);
    KvObject *inst = KvDict_GetItemString(rt.globals, "c");
    KvObject *name = KvUnicode_InternFromString("y");
    for (auto _ : state) {
        KvObject *v = KvObject_GetAttr(inst, name);
        benchmark::DoNotOptimize(v);
        Kv_XDECREF(v);
    }
    Kv_DECREF(name);
}
BENCHMARK(instanceAttributeLoad);

}  // namespace

BENCHMARK_MAIN();
