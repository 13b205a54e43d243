// bench/native/file_open.cpp: opening and closing a file through the C runtime and through
// CreateFileW, with and without other opens of the same file held meanwhile, timed with
// Google Benchmark. Each open is weighed against the opens already there, so this is the
// price of that look; removing a file, which weighs its own open the same way, is timed
// beside it. With thousands of opens of the file held by other programs, an open, a close and
// the end of those programs should cost what they cost with none.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "../../windows/winapi.h"

namespace {

using namespace kv::win;

std::string scratchName(const char *what) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kv-bench-" + what + "-" + std::to_string(getpid());
}

std::u16string wide(const std::string &host) { return std::u16string(host.begin(), host.end()); }

// Opens of the file held while the loop runs, as a busy program holds its own files.
std::vector<int> heldOpens(const std::string &name, int64_t n) {
    std::vector<int> held;
    for (int64_t i = 0; i < n; ++i) held.push_back(crtOpen(name.c_str(), CRT_O_RDONLY | CRT_O_BINARY, 0));
    return held;
}

void crtOpenClose(benchmark::State &state, int flags) {
    std::string name = scratchName("crt");
    int made = crtOpen(name.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_BINARY, 0666);
    crtClose(made);
    std::vector<int> held = heldOpens(name, state.range(0));
    for (auto _ : state) {
        int fd = crtOpen(name.c_str(), flags, 0);
        if (fd < 0) state.SkipWithError("open failed");
        crtClose(fd);
    }
    for (int fd : held) crtClose(fd);
    unlink(name.c_str());
}

void crtReadOpen(benchmark::State &state) { crtOpenClose(state, CRT_O_RDONLY | CRT_O_BINARY); }
BENCHMARK(crtReadOpen)->Arg(0)->Arg(16);

void crtWriteOpen(benchmark::State &state) { crtOpenClose(state, CRT_O_WRONLY | CRT_O_BINARY); }
BENCHMARK(crtWriteOpen)->Arg(0)->Arg(16);

void crtUpdateOpen(benchmark::State &state) { crtOpenClose(state, CRT_O_RDWR | CRT_O_BINARY); }
BENCHMARK(crtUpdateOpen)->Arg(0)->Arg(16);

void createFileHandle(benchmark::State &state) {
    std::string name = scratchName("handle");
    int made = crtOpen(name.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_BINARY, 0666);
    crtClose(made);
    std::vector<int> held = heldOpens(name, state.range(0));
    std::u16string path = wide(name);
    for (auto _ : state) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) state.SkipWithError("open failed");
        CloseFileHandle(h);
    }
    for (int fd : held) crtClose(fd);
    unlink(name.c_str());
}
BENCHMARK(createFileHandle)->Arg(0)->Arg(16);

// Programs that hold `opens` opens of the file between them, 16 of them (forked, each opening
// its share through the C runtime), until the object goes or end() kills them.
class HeldElsewhere {
public:
    HeldElsewhere(const std::string &name, int64_t opens) {
        constexpr int kPrograms = 16;
        for (int p = 0; p < kPrograms && opens > 0; ++p) {
            int64_t share = opens / kPrograms + (p < opens % kPrograms ? 1 : 0);
            int ready[2];
            if (pipe(ready) != 0) return;
            pid_t pid = fork();
            if (pid == 0) {
                ::close(ready[0]);
                for (int64_t i = 0; i < share; ++i)
                    if (crtOpen(name.c_str(), CRT_O_RDONLY | CRT_O_BINARY | CRT_O_NOINHERIT, 0) < 0) _exit(1);
                char byte = 1;
                if (::write(ready[1], &byte, 1) != 1) _exit(1);
                for (;;) pause();
            }
            ::close(ready[1]);
            char byte = 0;
            if (pid > 0) pids_.push_back(pid);
            if (pid < 0 || ::read(ready[0], &byte, 1) != 1) ok_ = false;
            ::close(ready[0]);
        }
    }
    ~HeldElsewhere() { end(); }
    bool ok() const { return ok_; }
    /// The programs are killed, and their opens go with them.
    void end() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        pids_.clear();
    }

private:
    std::vector<pid_t> pids_;
    bool ok_ = true;
};

std::string madeFile(const char *what) {
    std::string name = scratchName(what);
    int made = crtOpen(name.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_BINARY, 0666);
    crtClose(made);
    return name;
}

// An open and a close of a file of which 16 other programs hold 0, 2,000 or 32,000 opens: each
// weighs itself against the records of those opens, which should cost the same however many
// there are.
void crtOpenBesideHeld(benchmark::State &state) {
    std::string name = madeFile("beside");
    HeldElsewhere others(name, state.range(0));
    if (!others.ok()) state.SkipWithError("the holders could not open the file");
    for (auto _ : state) {
        int fd = crtOpen(name.c_str(), CRT_O_RDONLY | CRT_O_BINARY | CRT_O_NOINHERIT, 0);
        if (fd < 0) state.SkipWithError("open failed");
        crtClose(fd);
    }
    others.end();
    unlink(name.c_str());
}
BENCHMARK(crtOpenBesideHeld)->Arg(0)->Arg(2000)->Arg(32000)->Unit(benchmark::kMicrosecond);

// The same 16 programs, with as many opens between them, killed together: the time until the
// last has ended, each letting go of its opens as it ends.
void heldOpensEnd(benchmark::State &state) {
    std::string name = madeFile("ending");
    for (auto _ : state) {
        state.PauseTiming();
        HeldElsewhere others(name, state.range(0));
        if (!others.ok()) state.SkipWithError("the holders could not open the file");
        state.ResumeTiming();
        others.end();
    }
    unlink(name.c_str());
}
BENCHMARK(heldOpensEnd)->Arg(0)->Arg(2000)->Arg(32000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The nt module's remove, as Kavrel code calls it, of a file just made (the making is not
// timed), with handles of the file that let others delete it held meanwhile by another name
// (a hard link), so that the removal still weighs its own open against theirs.
void ntRemove(benchmark::State &state) {
    static bool started = (Kv_Initialize(), true);
    (void)started;
    KvObject *nt = KvImport_ImportModule("nt");
    KvObject *remove = nt ? KvObject_GetAttrString(nt, "remove") : nullptr;
    if (!remove) {
        KvErr_Clear();
        state.SkipWithError("no nt.remove");
        return;
    }
    std::string name = scratchName("remove"), other = name + "-other";
    int made = crtOpen(other.c_str(), CRT_O_RDWR | CRT_O_CREAT | CRT_O_BINARY, 0666);
    crtClose(made);
    std::u16string otherPath = wide(other);
    std::vector<HANDLE> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.push_back(CreateFileW(otherPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | 0x4u /* FILE_SHARE_DELETE */,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    KvObject *path = KvUnicode_FromString(name.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        bool linked = link(other.c_str(), name.c_str()) == 0;
        state.ResumeTiming();
        KvObject *done = linked ? KvObject_CallOneArg(remove, path) : nullptr;
        if (!done) {
            KvErr_Clear();
            state.SkipWithError("remove failed");
            break;
        }
        Kv_DECREF(done);
    }
    Kv_DECREF(path);
    for (HANDLE h : held) CloseFileHandle(h);
    unlink(name.c_str());
    unlink(other.c_str());
    Kv_DECREF(remove);
    Kv_DECREF(nt);
}
BENCHMARK(ntRemove)->Arg(0)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
