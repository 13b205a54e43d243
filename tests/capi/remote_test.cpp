// tests/capi/remote_test.cpp: the debug-layout record, the process-access layer and remote
// script execution, against this process and against child console programs.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Kavrel.h"
#include "internal/frame.h"
#include "internal/remote_debug.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

std::string tempDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/kv_remote_XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    return dir;
}

std::string writeFile(const std::string &name, const std::string &text) {
    std::string path = tempDir() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

bool waitForFile(const std::string &path, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/// A console program running a script, stopped when the object goes.
class Child {
public:
    explicit Child(const std::string &script) {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("KAVRELHOME", KV_SOURCE_DIR, 1);
            alarm(60);   // never outlive a stuck test
            execl(KV_ULMAR_PATH, KV_ULMAR_PATH, script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The runtime record as the library holds it. Naming _KvRuntime here would give this
// program its own copy of the record (a copy relocation), which the library section never sees.
KvProcessRuntime &runtime() { return *static_cast<KvProcessRuntime *>(dlsym(RTLD_DEFAULT, "_KvRuntime")); }

std::string takeError() {
    std::string message = kvtest::pendingMessage();
    KvErr_Clear();
    return message;
}

TEST(LayoutRecord, EntriesAreThisBuildsOffsetsAndTheCookieIsSet) {
    const KvDebugLayoutRecord &r = runtime().debug_offsets;
    EXPECT_EQ(std::memcmp(r.cookie, "xdebugkv", 8), 0);
    EXPECT_EQ(r.version, Kv_Version);
    EXPECT_EQ(r.runtime_state.interpreters_head, offsetof(KvProcessRuntime, interpreters_head));
    EXPECT_EQ(r.interpreter_state.threads_main, offsetof(KvInterpreterState, threads_main));
    EXPECT_EQ(r.interpreter_state.code_object_generation, offsetof(KvInterpreterState, code_object_generation));
    EXPECT_EQ(r.thread_state.last_profiled_frame, offsetof(KvThreadState, last_profiled_frame));
    EXPECT_EQ(r.thread_state.native_thread_id, offsetof(KvThreadState, native_thread_id));
    EXPECT_LE(r.thread_state.size, 880u);
    EXPECT_EQ(r.interpreter_frame.owner, offsetof(KvEvalFrame, owner));
    EXPECT_EQ(r.code_object.qualname, offsetof(KvCodeObj, co_qualname));
    EXPECT_EQ(r.gc.generation_stats, offsetof(KvGCState, generation_stats));
    EXPECT_EQ(r.gc.generation_stats_size, 1120u);
    EXPECT_EQ(r.debugger_support.debugger_script_path_size, 512u);
    EXPECT_EQ(r.debugger_support.remote_debugger_support + r.debugger_support.debugger_script_path,
              offsetof(KvThreadState, remote_debugger_script));
    EXPECT_EQ(r.debugger_support.remote_debugging_enabled,
              offsetof(KvInterpreterState, config) + offsetof(KvConfig, remote_debug));
}

TEST(ProcessAccess, FindsItsOwnRuntimeSectionAndReadsTheRecord) {
    static KvRemoteProcess handle;
    ASSERT_EQ(_KvRemoteProcess_Open(&handle, getpid()), 0) << takeError();
    uintptr_t address = 0;
    KvDebugLayoutRecord record;
    ASSERT_EQ(_KvRemoteDebug_ReadLayout(&handle, &address, &record), 0) << takeError();
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(&runtime()));
    EXPECT_EQ(std::memcmp(&record, &runtime().debug_offsets, sizeof record), 0);
    EXPECT_EQ(_KvRemoteDebug_CheckSendRecord(&record), 0);
    _KvRemoteProcess_Close(&handle);
}

TEST(ProcessAccess, UnknownPidsAndVanishedTargetsAreProcessLookupErrors) {
    static KvRemoteProcess handle;
    EXPECT_EQ(_KvRemoteProcess_Open(&handle, 0x3FFFFFF0), -1);
    EXPECT_EQ(takeError().rfind("ProcessLookupError", 0), 0u);
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    handle.pid = pid;   // reaped: reads find no such process
    char buffer[8];
    EXPECT_EQ(_KvRemoteProcess_Read(&handle, 0x1000, sizeof buffer, buffer), -1);
    EXPECT_EQ(takeError().rfind("ProcessLookupError", 0), 0u);
}

TEST(ProcessAccess, TruncatedOrForeignLibraryFilesAreRefusedWithoutReadingPastThem) {
    std::ifstream library(KV_CORE_LIBRARY, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(library)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 4096u);
    for (size_t cut : {size_t{10}, size_t{64}, size_t{4096}, image.size() / 2}) {
        std::string path = writeFile("cut.so", image.substr(0, cut));
        EXPECT_EQ(_KvRemoteDebug_FindSectionInFile(path.c_str(), 0x10000), 0u) << cut;
        EXPECT_EQ(takeError().rfind("RuntimeError", 0), 0u) << cut;
    }
    std::string path = writeFile("text.so", std::string(200, 'x'));
    EXPECT_EQ(_KvRemoteDebug_FindSectionInFile(path.c_str(), 0x10000), 0u);
    EXPECT_NE(takeError().find("Invalid ELF header"), std::string::npos);
    std::string whole = writeFile("whole.so", image);
    EXPECT_NE(_KvRemoteDebug_FindSectionInFile(whole.c_str(), 0x10000), 0u);
}

TEST(SendScript, ForgedRecordsAreRefusedByCookieAndVersion) {
    struct Case {
        void (*forge)(KvDebugLayoutRecord &);
        const char *message;
    } cases[] = {
        {[](KvDebugLayoutRecord &r) { r.cookie[0] = 'y'; }, "Can't determine the Kavrel version of the remote process"},
        {[](KvDebugLayoutRecord &r) { r.version = 0x030F00F0; },
         "Can't send commands from a Kavrel 3.16 process to a Kavrel 3.15 process"},
        {[](KvDebugLayoutRecord &r) { r.version = 0x031000A1; }, "Can't send commands to a pre-release Kavrel"},
        {[](KvDebugLayoutRecord &r) { r.free_threaded = 1; }, "Cannot send commands to a free-threaded"},
        {[](KvDebugLayoutRecord &r) { r.version = 0x031005F0; }, nullptr},   // another micro version is fine
    };
    for (const Case &c : cases) {
        KvDebugLayoutRecord record = runtime().debug_offsets;
        c.forge(record);
        if (c.message == nullptr) {
            EXPECT_EQ(_KvRemoteDebug_CheckSendRecord(&record), 0);
            continue;
        }
        EXPECT_EQ(_KvRemoteDebug_CheckSendRecord(&record), -1);
        EXPECT_NE(takeError().find(c.message), std::string::npos) << c.message;
    }
}

TEST(SendScript, APathOfTheBufferSizeIsTooLong) {
    // An embedding program may not have named a main thread; the request goes to this one.
    KvInterpreterState *interp = runtime().interpreters_main;
    KvThreadState *savedMain = interp->threads_main;
    if (savedMain == nullptr) interp->threads_main = _KvThreadState_GET();
    std::string path(511, 'p');
    path[0] = '/';
    EXPECT_EQ(_KvRemoteDebug_SendScript(getpid(), (path + "q").c_str()), -1);
    EXPECT_EQ(takeError(), "ValueError: Debugger script path is too long");
    // 511 bytes fit: the request is written (and cleared again before anything polls).
    EXPECT_EQ(_KvRemoteDebug_SendScript(getpid(), path.c_str()), 0) << takeError();
    KvThreadState *main = interp->threads_main;
    EXPECT_EQ(main->remote_debugger_pending, 1);
    EXPECT_EQ(std::string(main->remote_debugger_script), path);
    main->remote_debugger_pending = 0;
    __atomic_and_fetch(&main->eval_breaker, ~kKvRemoteRequestBit, __ATOMIC_SEQ_CST);
    interp->threads_main = savedMain;
}

TEST(SendScript, AChildSpinningInALoopRunsTheScriptOnce) {
    std::string marker = tempDir() + "/ran";
    std::string ready = tempDir() + "/ready";
    std::string script = writeFile(
        "remote_payload.kv", "import sys\nsys.remote_runs = getattr(sys, 'remote_runs', 0) + 1\n"
                             "open(r'" + marker + "', 'a').write('x')\n");
    std::string spin = writeFile("spin.kv", "open(r'" + ready + "', 'w').close()\nwhile True:\n    pass\n");
    Child child(spin);
    ASSERT_TRUE(waitForFile(ready, 30));
    ASSERT_EQ(_KvRemoteDebug_SendScript(child.pid(), script.c_str()), 0) << takeError();
    ASSERT_TRUE(waitForFile(marker, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "x");
}

}  // namespace
