// bench/native/in_use.cpp: the nt module's removals and renames that ask whether something is
// in use (a folder's rename, which looks at everything the programs hold; a folder's removal,
// which looks at their current folders; the removal of a file with an execute bit, which looks
// at the programs they run), as Kavrel code calls them, timed with Google Benchmark beside 0,
// 500 and 2,000 processes of two kinds: other processes, each working in a folder of its own
// and holding 200 descriptors there, which are no holders here; and idle programs of this
// runtime, each working in a folder of its own and holding a file there, which answer from what
// they publish in the register. Each call should cost about the same whatever the number of
// processes beside it: compare the rows of a call, not the calls. The register is one of the
// benchmark's own, so that the programs others run on the machine meanwhile do not change the
// rows. Last, a folder's rename beside idle and busy programs of this runtime together, against
// its cost alone.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "../../tests/capi/other_processes.h"
#include "../../windows/winapi_programs.h"

namespace {

std::string scratchName(const char *what) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kv-bench-inuse-" + what + "-" + std::to_string(getpid());
}

/// Copies of a host program, started apart from the runtime, each working in a folder of the
/// benchmark's and holding 200 descriptors of a file there, until the object goes.
class OtherProcesses {
public:
    explicit OtherProcesses(int64_t count, int descriptors = 200) : folder_(scratchName("others")) {
        mkdir(folder_.c_str(), 0755);
        std::string file = folder_ + "/held";
        int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
        ok_ = fd >= 0 && close(fd) == 0 && processes_.start(static_cast<int>(count), descriptors, folder_, file);
    }
    ~OtherProcesses() {
        // The host lets a folder go while processes still work in it; they end just after.
        unlink((folder_ + "/held").c_str());
        rmdir(folder_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string folder_;
    kvtest::OtherProcesses processes_;
    bool ok_ = false;
};

/// Idle programs of this runtime (forked copies of the benchmark that take their places in its
/// register), each working in a folder of its own and holding a file open, until the object
/// goes.
class RuntimePrograms {
public:
    explicit RuntimePrograms(int64_t count) : work_(scratchName("programs")), busy_(scratchName("held")) {
        ok_ = mkdir(work_.c_str(), 0755) == 0 && mkdir(busy_.c_str(), 0755) == 0 &&
              programs_.start(static_cast<int>(count), work_, busy_);
    }
    ~RuntimePrograms() {
        // The host lets folders and files go while processes still use them; they end just after.
        removeTree(work_);
        removeTree(busy_);
    }
    bool ok() const { return ok_; }

private:
    static void removeTree(const std::string &folder) {
        if (DIR *list = opendir(folder.c_str())) {
            while (struct dirent *entry = readdir(list))
                if (entry->d_name[0] != '.') {
                    std::string path = folder + "/" + entry->d_name;
                    if (rmdir(path.c_str()) != 0) unlink(path.c_str());
                }
            closedir(list);
        }
        rmdir(folder.c_str());
    }
    std::string work_, busy_;
    kvtest::IdleRuntimePrograms programs_;
    bool ok_ = false;
};

/// The nt module's function `name`, new reference, or null.
KvObject *ntFunction(const char *name) {
    static bool started = (Kv_Initialize(), true);
    (void)started;
    static bool ownRegister = (kv::win::UseProgramRegister(scratchName("register").c_str()), true);
    (void)ownRegister;
    KvObject *nt = KvImport_ImportModule("nt");
    KvObject *f = nt ? KvObject_GetAttrString(nt, name) : nullptr;
    Kv_XDECREF(nt);
    if (!f) KvErr_Clear();
    return f;
}

/// Calls f(path) or f(a, b); false when it raised.
bool call(KvObject *f, KvObject *a, KvObject *b = nullptr) {
    KvObject *done = b ? KvObject_CallFunctionObjArgs(f, a, b, nullptr) : KvObject_CallOneArg(f, a);
    if (!done) {
        KvErr_Clear();
        return false;
    }
    Kv_DECREF(done);
    return true;
}

template <class Crowd>
void folderRename(benchmark::State &state) {
    KvObject *rename = ntFunction("rename");   // first: the crowd forked from here takes it up
    Crowd others(state.range(0));
    std::string folder = scratchName("folder"), moved = folder + "-moved";
    mkdir(folder.c_str(), 0755);
    close(open((folder + "/file").c_str(), O_WRONLY | O_CREAT, 0644));   // so that it looks below
    KvObject *a = KvUnicode_FromString(folder.c_str()), *b = KvUnicode_FromString(moved.c_str());
    if (!others.ok() || !rename) state.SkipWithError("no setting");
    for (auto _ : state) {
        if (!call(rename, a, b) || !call(rename, b, a)) {
            state.SkipWithError("rename failed");
            break;
        }
    }
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_XDECREF(rename);
    unlink((folder + "/file").c_str());
    rmdir(folder.c_str());
}
BENCHMARK_TEMPLATE(folderRename, OtherProcesses)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(folderRename, RuntimePrograms)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

/// Idle programs of this runtime beside busy ones, which open and close files without pause
/// (state.range(0) idle, state.range(1) busy).
class MixedPrograms {
public:
    MixedPrograms(int64_t idle, int64_t busy) : idle_(idle), busyFolder_(scratchName("busy")) {
        ok_ = idle_.ok() && mkdir(busyFolder_.c_str(), 0755) == 0 && busy_.start(static_cast<int>(busy), busyFolder_);
    }
    ~MixedPrograms() {
        // The busy programs make no file again once it is gone; they end just after.
        if (DIR *list = opendir(busyFolder_.c_str())) {
            while (struct dirent *entry = readdir(list))
                if (entry->d_name[0] != '.') unlink((busyFolder_ + "/" + entry->d_name).c_str());
            closedir(list);
        }
        rmdir(busyFolder_.c_str());
    }
    bool ok() const { return ok_; }

private:
    RuntimePrograms idle_;
    std::string busyFolder_;
    kvtest::BusyRuntimePrograms busy_;
    bool ok_ = false;
};

// A folder's rename beside 2,000 idle programs and beside 8 busy ones, alone and together. The
// counter vs_alone is the row's time over the first row's, each measured over its timed loop:
// it should stay within 3 whatever runs beside (the opens of the busy programs and the renames
// pass one gate, and the summaries of the idle ones are read, not looked into).
double aloneNs = 0;

void folderRenameBeside(benchmark::State &state) {
    KvObject *rename = ntFunction("rename");
    MixedPrograms others(state.range(0), state.range(1));
    std::string folder = scratchName("beside"), moved = folder + "-moved";
    mkdir(folder.c_str(), 0755);
    close(open((folder + "/file").c_str(), O_WRONLY | O_CREAT, 0644));
    KvObject *a = KvUnicode_FromString(folder.c_str()), *b = KvUnicode_FromString(moved.c_str());
    if (!others.ok() || !rename) state.SkipWithError("no setting");
    auto begin = std::chrono::steady_clock::now();
    int64_t rounds = 0;
    for (auto _ : state) {
        if (!call(rename, a, b) || !call(rename, b, a)) {
            state.SkipWithError("rename failed");
            break;
        }
        rounds++;
    }
    double ns = rounds ? std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count() / rounds
                       : 0;
    if (state.range(0) == 0 && state.range(1) == 0) aloneNs = ns;
    if (aloneNs > 0) state.counters["vs_alone"] = ns / aloneNs;
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_XDECREF(rename);
    unlink((folder + "/file").c_str());
    rmdir(folder.c_str());
}
BENCHMARK(folderRenameBeside)
    ->Args({0, 0})
    ->Args({2000, 0})
    ->Args({0, 8})
    ->Args({2000, 8})
    ->ArgNames({"idle", "busy"})
    ->Unit(benchmark::kMicrosecond);

// Times an nt removal of `name` beside state.range(0) other processes; `make` puts the thing
// to remove back, untimed, and `cleanUp` takes away what a failed run left.
template <class Crowd, typename Make, typename CleanUp>
void timeRemovals(benchmark::State &state, const char *function, const char *name, Make make, CleanUp cleanUp) {
    KvObject *remove = ntFunction(function);
    Crowd others(state.range(0));
    std::string target = scratchName(name);
    KvObject *path = KvUnicode_FromString(target.c_str());
    if (!others.ok() || !remove) state.SkipWithError("no setting");
    for (auto _ : state) {
        state.PauseTiming();
        bool made = make(target);
        state.ResumeTiming();
        if (!made || !call(remove, path)) {
            state.SkipWithError("removal failed");
            break;
        }
    }
    Kv_DECREF(path);
    Kv_XDECREF(remove);
    cleanUp(target);
}

template <class Crowd>
void folderRemoval(benchmark::State &state) {
    timeRemovals<Crowd>(
        state, "rmdir", "removed", [](const std::string &folder) { return mkdir(folder.c_str(), 0755) == 0; },
        [](const std::string &folder) { rmdir(folder.c_str()); });
}
BENCHMARK_TEMPLATE(folderRemoval, OtherProcesses)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(folderRemoval, RuntimePrograms)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

template <class Crowd>
void programRemoval(benchmark::State &state) {
    timeRemovals<Crowd>(
        state, "remove", "program.exe",
        [](const std::string &file) {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0755);
            return fd >= 0 && close(fd) == 0 && chmod(file.c_str(), 0755) == 0;
        },
        [](const std::string &file) { unlink(file.c_str()); });
}
BENCHMARK_TEMPLATE(programRemoval, OtherProcesses)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(programRemoval, RuntimePrograms)->Arg(0)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
