// bench/native/compile_patterns.cpp: compiling a match statement whose sequence pattern
// captures n names, timed with Google Benchmark beside an unpacking assignment of as many
// names. Each capture rotates its value down through all n items, so the pattern's code
// before optimising grows with the square of n; compiling it should grow no faster.

#include <benchmark/benchmark.h>

#include <string>

#include "Kavrel.h"

namespace {

void initialiseOnce() {
    static bool done = [] {
        Kv_Initialize();
        return true;
    }();
    (void)done;
}

std::string names(int64_t n) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += (i ? ", a" : "a") + std::to_string(i);
    return out;
}

void compileOnce(benchmark::State &state, const std::string &src) {
    initialiseOnce();
    for (auto _ : state) {
        KvObject *code = Kv_CompileString(src.c_str(), "<bench>", Kv_file_input);
        if (!code) {
            KvErr_Clear();
            state.SkipWithError("the source did not compile");
            return;
        }
        Kv_DECREF(code);
    }
}

void sequencePatternCaptures(benchmark::State &state) {
    compileOnce(state, "match s:\n    case [" + names(state.range(0)) + "]:\n        pass\n");
}
BENCHMARK(sequencePatternCaptures)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

void unpackingAssignment(benchmark::State &state) {
    compileOnce(state, names(state.range(0)) + " = s\n");
}
BENCHMARK(unpackingAssignment)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
