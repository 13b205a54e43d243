// bench/native/process_waits.cpp: a round trip between two processes through two shared
// semaphores: this process releases one, the other waits for it and releases the second,
// which this process waits for. Each side waits either on its semaphore alone or on it
// among other objects (an event nobody sets), the wait Kavrel code makes when it waits for
// a semaphore or a stop request. Both forms must cost about the same: a release in another
// process wakes a wait on several objects as it wakes a wait on one.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../windows/winapi.h"
#include "../../windows/winapi_sync.h"

namespace {

using namespace kv::win;

DWORD waitFor(HANDLE semaphore, HANDLE event, bool several) {
    if (!several) return WaitForSingleObject(semaphore, 10000);
    HANDLE both[2] = {event, semaphore};
    DWORD r = WaitForMultipleObjects(2, both, 0, 10000);
    return r == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : WAIT_FAILED;
}

void roundTripBetweenProcesses(benchmark::State &state) {
    const bool several = state.range(0) != 0;
    HANDLE there = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE back = CreateSemaphoreA(nullptr, 0, 1, nullptr);
    HANDLE never = CreateEventA(nullptr, 1, 0, nullptr);
    if (!there || !back || !never) {
        state.SkipWithError("no semaphore");
        return;
    }
    pid_t child = fork();
    if (child == 0) {   // answers until a wait times out: the parent is done or gone
        while (waitFor(there, never, several) == WAIT_OBJECT_0) ReleaseSemaphore(back, 1, nullptr);
        _exit(0);
    }
    bool ok = child > 0;
    for (auto _ : state) {
        if (!ok) break;
        ReleaseSemaphore(there, 1, nullptr);
        ok = waitFor(back, never, several) == WAIT_OBJECT_0;
    }
    if (!ok) state.SkipWithError("no answer");
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    CloseHandle(there);
    CloseHandle(back);
    CloseHandle(never);
}
BENCHMARK(roundTripBetweenProcesses)->ArgName("several")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
