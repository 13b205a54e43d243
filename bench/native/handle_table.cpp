// bench/native/handle_table.cpp: making and closing one event while many handles stay
// live, timed with Google Benchmark. The cost of a new handle must not grow with the
// number of handles already open.

#include <benchmark/benchmark.h>

#include <vector>

#include "../../windows/winapi.h"

namespace {

using namespace kv::win;

void eventAmongLiveHandles(benchmark::State &state) {
    std::vector<HANDLE> live;
    for (int64_t i = 0; i < state.range(0); ++i) live.push_back(CreateEventA(nullptr, 1, 0, nullptr));
    for (auto _ : state) {
        HANDLE h = CreateEventA(nullptr, 1, 0, nullptr);
        benchmark::DoNotOptimize(h);
        CloseHandle(h);
    }
    for (HANDLE h : live) CloseHandle(h);
}
BENCHMARK(eventAmongLiveHandles)->Arg(0)->Arg(4096)->Arg(80000);

}  // namespace

BENCHMARK_MAIN();
