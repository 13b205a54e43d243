// bench/native/name_sweeps.cpp: a call on a name of events or of pipes while another program
// holds many live ones, timed with Google Benchmark. The looks for what ended programs left
// start over once a second, so each timed call comes a little over a second after the last
// (the "due" rows, the untimed pause left out) and finds one due; the other rows make their
// calls back to back. Either way a call should cost about the same whatever the number of
// names held beside it.

#include <benchmark/benchmark.h>

#include <errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../../windows/winapi.h"
#include "../../windows/winapi_names.h"
#include "../../windows/winapi_pipe.h"
#include "../../windows/winapi_sync.h"

namespace {

using namespace kv::win;

std::u16string nameOf(const char *what, int64_t i) {
    std::string name = "kv-bench-sweep-";
    name += what;
    name += '-';
    name += std::to_string(getpid());
    name += '-';
    name += std::to_string(i);
    return std::u16string(name.begin(), name.end());
}

std::u16string pipeNameOf(const char *what, int64_t i) { return u"\\\\.\\pipe\\" + nameOf(what, i); }

const Kv_wchar *wide(const std::u16string &text) { return reinterpret_cast<const Kv_wchar *>(text.c_str()); }

/// Another program that holds names until the benchmark ends, then lets go of them as a
/// program does at its end.
class OtherProgram {
public:
    explicit OtherProgram(const std::function<bool()> &make) {
        int ready[2], quit[2];
        if (pipe(ready) != 0 || pipe(quit) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            rlimit limit{};
            if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                limit.rlim_cur = limit.rlim_max;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            char byte = make() ? 1 : 0;
            ssize_t ignored = write(ready[1], &byte, 1);
            (void)ignored;
            while (read(quit[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ReleaseNamesAtExit();
            RemovePipeNamesAtExit();
            _exit(0);
        }
        close(ready[1]);
        close(quit[0]);
        quit_ = quit[1];
        char byte = 0;
        ok_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
        close(ready[0]);
    }
    ~OtherProgram() {
        char byte = 1;
        if (quit_ >= 0) {
            ssize_t ignored = write(quit_, &byte, 1);
            (void)ignored;
            close(quit_);
        }
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool ok_ = false;
};

OtherProgram *holdEvents(int64_t n) {
    return new OtherProgram([n] {
        for (int64_t i = 0; i < n; ++i)
            if (!CreateEventW(nullptr, 1, 0, wide(nameOf("held", i)))) return false;
        return true;
    });
}

HANDLE serve(const std::u16string &name) {
    return CreateNamedPipeW(wide(name), PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 0, nullptr);
}

OtherProgram *servePipes(int64_t n) {
    return new OtherProgram([n] {
        for (int64_t i = 0; i < n; ++i)
            if (serve(pipeNameOf("held", i)) == INVALID_HANDLE_VALUE) return false;
        return true;
    });
}

/// Times `call` once an iteration; with `due`, each a little over a second after the last.
void run(benchmark::State &state, OtherProgram *other, bool due, const std::function<bool()> &call) {
    if (!other->ok()) state.SkipWithError("the other program could not hold its names");
    for (auto _ : state) {
        if (due) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            state.ResumeTiming();
        }
        if (!call()) state.SkipWithError("the call failed");
    }
    delete other;
}

bool createEvent() {
    static const std::u16string name = nameOf("made", 0);
    HANDLE h = CreateEventW(nullptr, 1, 0, wide(name));
    return h && CloseHandle(h);
}

void eventCreateWhenDue(benchmark::State &state) { run(state, holdEvents(state.range(0)), true, createEvent); }
BENCHMARK(eventCreateWhenDue)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

void eventCreate(benchmark::State &state) { run(state, holdEvents(state.range(0)), false, createEvent); }
BENCHMARK(eventCreate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void pipeCreateWhenDue(benchmark::State &state) {
    const std::u16string name = pipeNameOf("made", 0);
    run(state, servePipes(state.range(0)), true, [&] {
        HANDLE h = serve(name);
        return h != INVALID_HANDLE_VALUE && CloseHandle(h);
    });
}
BENCHMARK(pipeCreateWhenDue)->Arg(1000)->Arg(4000)->Iterations(5)->Unit(benchmark::kMillisecond);

void pipeOpenWhenDue(benchmark::State &state) {
    const std::u16string name = pipeNameOf("opened", 0);
    HANDLE server = INVALID_HANDLE_VALUE;
    run(state, servePipes(state.range(0)), true, [&] {
        // The instance is made afresh, untimed: a client's open is what is timed.
        state.PauseTiming();
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
        server = serve(name);
        state.ResumeTiming();
        HANDLE client = OpenNamedPipeClient(wide(name), GENERIC_READ | GENERIC_WRITE);
        return client != INVALID_HANDLE_VALUE && CloseHandle(client);
    });
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
}
BENCHMARK(pipeOpenWhenDue)->Arg(1000)->Arg(4000)->Iterations(5)->Unit(benchmark::kMillisecond);

void pipeWaitWhenDue(benchmark::State &state) {
    const std::u16string name = pipeNameOf("waited", 0);
    HANDLE server = serve(name);
    run(state, servePipes(state.range(0)), true, [&] { return WaitNamedPipeW(wide(name), 0) != 0; });
    CloseHandle(server);
}
BENCHMARK(pipeWaitWhenDue)->Arg(1000)->Arg(4000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
