// bench/native/handle_table.cpp: making and closing one event while many handles stay
// live, and the zero-timeout wait that _winapi makes on an event of Kavrel code among many
// others, timed with Google Benchmark. Neither cost may grow with the number of handles
// already open.

#include <benchmark/benchmark.h>

#include <vector>

#include "../../windows/winapi.h"
#include "../../windows/winapi_sync.h"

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

// Events of Kavrel code (CreateEventW) are the ones _winapi checks before each call.
std::vector<HANDLE> kavrelEvents(int64_t n) {
    std::vector<HANDLE> live;
    for (int64_t i = 0; i < n; ++i) live.push_back(CreateEventW(nullptr, 1, 0, nullptr));
    return live;
}

void kavrelEventMadeAndClosed(benchmark::State &state) {
    std::vector<HANDLE> live = kavrelEvents(state.range(0));
    for (auto _ : state) {
        HANDLE h = CreateEventW(nullptr, 1, 0, nullptr);
        benchmark::DoNotOptimize(IsEventObject(h));
        CloseHandle(h);
    }
    for (HANDLE h : live) CloseHandle(h);
}
BENCHMARK(kavrelEventMadeAndClosed)->Arg(0)->Arg(4096)->Arg(200000);

void kavrelEventZeroWait(benchmark::State &state) {
    std::vector<HANDLE> live = kavrelEvents(state.range(0) + 1);
    HANDLE h = live.back();
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsEventObject(h));
        benchmark::DoNotOptimize(WaitForSingleObject(h, 0));
    }
    for (HANDLE e : live) CloseHandle(e);
}
BENCHMARK(kavrelEventZeroWait)->Arg(0)->Arg(4096)->Arg(200000);

}  // namespace

BENCHMARK_MAIN();
