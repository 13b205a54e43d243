// bench/native/pipe_names.cpp: making, opening and waiting for a named pipe while many other
// names are served, timed with Google Benchmark. What ended programs left in the pipe folder
// is swept now and then, not at every call, so a call should cost about the same whatever
// the number of names held beside it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../../windows/winapi.h"
#include "../../windows/winapi_pipe.h"

namespace {

using namespace kv::win;

std::u16string pipeName(const char *what, int64_t i) {
    std::string name = "\\\\.\\pipe\\kv-bench-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
                       std::to_string(i);
    return std::u16string(name.begin(), name.end());
}

HANDLE serve(const std::u16string &name) {
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
}

// Names served while the loop runs, as a busy machine serves others.
std::vector<HANDLE> heldNames(int64_t n) {
    std::vector<HANDLE> held;
    for (int64_t i = 0; i < n; ++i) held.push_back(serve(pipeName("held", i)));
    return held;
}

void release(std::vector<HANDLE> &held) {
    for (HANDLE h : held) CloseHandle(h);
}

void createAndClose(benchmark::State &state) {
    std::vector<HANDLE> held = heldNames(state.range(0));
    std::u16string name = pipeName("made", 0);
    for (auto _ : state) {
        HANDLE h = serve(name);
        if (h == INVALID_HANDLE_VALUE) state.SkipWithError("create failed");
        CloseHandle(h);
    }
    release(held);
}
BENCHMARK(createAndClose)->Arg(0)->Arg(1000)->Arg(4000);

void openClient(benchmark::State &state) {
    std::vector<HANDLE> held = heldNames(state.range(0));
    std::u16string name = pipeName("opened", 0);
    for (auto _ : state) {
        HANDLE server = serve(name);
        HANDLE client = OpenNamedPipeClient(name.c_str(), GENERIC_READ | GENERIC_WRITE);
        if (client == INVALID_HANDLE_VALUE) state.SkipWithError("open failed");
        CloseHandle(client);
        CloseHandle(server);
    }
    release(held);
}
BENCHMARK(openClient)->Arg(0)->Arg(1000)->Arg(4000);

void waitFree(benchmark::State &state) {
    std::vector<HANDLE> held = heldNames(state.range(0));
    std::u16string name = pipeName("waited", 0);
    HANDLE server = serve(name);
    for (auto _ : state) {
        if (!WaitNamedPipeW(name.c_str(), 0)) state.SkipWithError("wait failed");
    }
    CloseHandle(server);
    release(held);
}
BENCHMARK(waitFree)->Arg(0)->Arg(1000)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
