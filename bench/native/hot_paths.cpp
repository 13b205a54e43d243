// bench/native/hot_paths.cpp: a few native hot paths the evaluation loop leans on,
// timed with Google Benchmark: dict lookup of an interned key, small-integer addition,
// an attribute load on an instance, and the greatest common divisor of big ints.

#include <benchmark/benchmark.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/long.h"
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

// The greatest common divisor of two unrelated ints of the given bit count (with a shared
// factor, so the answer is not 1), the cost of math.gcd on big operands.
KvObject *pseudoRandomInt(int64_t bits, uint64_t seed) {
    std::string hex;
    hex.reserve(static_cast<size_t>(bits / 4 + 1));
    uint64_t x = seed;
    for (int64_t i = 0; i < bits / 4; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        hex.push_back("0123456789abcdef"[(x >> 60) & 15]);
    }
    hex[0] = '8';
    return KvLong_FromString(hex.c_str(), nullptr, 16);
}

void bigIntGcd(benchmark::State &state) {
    runtime();
    KvObject *factor = pseudoRandomInt(1000, 3);
    KvObject *x = pseudoRandomInt(state.range(0), 1), *y = pseudoRandomInt(state.range(0), 2);
    KvObject *a = KvNumber_Multiply(x, factor), *b = KvNumber_Multiply(y, factor);
    for (auto _ : state) {
        KvObject *g = _KvLong_GCD(a, b);
        benchmark::DoNotOptimize(g);
        Kv_XDECREF(g);
    }
    for (KvObject *o : {factor, x, y, a, b}) Kv_XDECREF(o);
}
BENCHMARK(bigIntGcd)->Arg(3000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
