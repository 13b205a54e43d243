// tests/capi/remote_test.cpp: the debug-layout record, the process-access layer and remote
// script execution, against this process and against child console programs.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Kavrel.h"
#include "internal/frame.h"
#include "internal/remote_debug.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

std::string tempDir() {
    static std::string dir = [] {
        std::string pattern = kvtest::tempPath("kv_remote_XXXXXX");
        return std::string(mkdtemp(pattern.data()));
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
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            kvtest::endWithParent(parent);   // never outlive a stuck test, however long it runs
            setenv("KAVRELHOME", KV_SOURCE_DIR, 1);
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

TEST(ProcessAccess, UnknownPidsFailToOpenAndVanishedTargetsAreProcessLookupErrors) {
    static KvRemoteProcess handle;
    // Opening a pid that names no process is refused as an invalid parameter, which the open
    // wraps; only a target that vanishes after the open passes ProcessLookupError through.
    EXPECT_EQ(_KvRemoteProcess_Open(&handle, 0x3FFFFFF0), -1);
    EXPECT_EQ(takeError().rfind("RuntimeError: Failed to initialize Windows process handle", 0), 0u);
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
    // The file is made before the script writes to it: its first text is waited for, and a
    // while after it no second run has added to it.
    auto text = [&] {
        std::ifstream in(marker);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(text(), "x");
}


// ---- the inspection module ----------------------------------------------------------------

/// Runs Kavrel code with _remoteinspect imported as `ri`.
class Inspector : public ::testing::Test {
protected:
    void SetUp() override {
        KvObject *path = KvSys_GetObject("path");
        ASSERT_NE(path, nullptr);
        KvObject *dir = KvUnicode_FromString(KV_EXT_DIR);
        ASSERT_EQ(KvList_Insert(path, 0, dir), 0);
        Kv_DECREF(dir);
        globals = KvDict_New();
        KvDict_SetItemString(globals, "__builtins__", KvThreadState_Get()->interp->builtins);
        run("import _remoteinspect as ri, os\n");
    }
    void TearDown() override { Kv_XDECREF(globals); }

    void run(const std::string &code) {
        KvObject *result = KvRun_String(code.c_str(), Kv_file_input, globals, globals);
        ASSERT_NE(result, nullptr) << takeError() << "\nin:\n" << code;
        Kv_DECREF(result);
    }
    /// The str() of an expression, or the pending error's message.
    std::string eval(const std::string &expr) {
        KvObject *result = KvRun_String(expr.c_str(), Kv_eval_input, globals, globals);
        if (result == nullptr) return takeError();
        KvObject *text = KvObject_Str(result);
        Kv_DECREF(result);
        std::string s = KvUnicode_AsUTF8(text);
        Kv_DECREF(text);
        return s;
    }
    void setPid(pid_t pid) {
        KvObject *value = KvLong_FromLong(pid);
        KvDict_SetItemString(globals, "pid", value);
        Kv_DECREF(value);
    }

    KvObject *globals = nullptr;
};

char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A sample may race with the running target and come back incomplete; tries for a while
// settle it, however seldom a loaded machine lets the sampler run.
constexpr const char *kSampleWithRetries =
    "import time\n"
    "def sample(u):\n"
    "    deadline = time.monotonic() + 30\n"
    "    while time.monotonic() < deadline:\n"
    "        try:\n"
    "            return u.get_stack_trace()\n"
    "        except RuntimeError:\n"
    "            pass\n"
    "    return u.get_stack_trace()\n";

TEST_F(Inspector, ForgedRecordsAreRefusedBeforeAnythingIsRead) {
    KvDebugLayoutRecord saved = runtime().debug_offsets;
    setPid(getpid());
    runtime().debug_offsets.thread_state.size = 881;
    EXPECT_EQ(eval("ri.RemoteUnwinder(pid)"),
              "RuntimeError: Invalid debug offsets: thread_state.size=881 exceeds local buffer size 880");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.interpreter_state.next = 7784;
    EXPECT_EQ(eval("ri.GCMonitor(pid)"),
              "RuntimeError: Invalid debug offsets: interpreter_state.next=7784 with width 8 exceeds local buffer size 7784");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.err_stackitem.exc_value = 8;
    EXPECT_NE(eval("ri.RemoteUnwinder(pid)").find("err_stackitem.exc_value=8 with width 16"), std::string::npos);
    runtime().debug_offsets = saved;
    // With several faults the earliest entry of the record is the one reported, a group's
    // size being judged where the group begins.
    runtime().debug_offsets.runtime_state.interpreters_head = 4;
    runtime().debug_offsets.gen_object.size = 0;
    EXPECT_EQ(eval("ri.RemoteUnwinder(pid)"),
              "RuntimeError: Invalid debug offsets: runtime_state.interpreters_head=4 is not aligned to 8 bytes");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.thread_state.interp = 3;
    runtime().debug_offsets.long_object.size = 33;
    EXPECT_EQ(eval("ri.GCMonitor(pid)"),
              "RuntimeError: Invalid debug offsets: thread_state.interp=3 is not aligned to 8 bytes");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.set_object.table = 12;
    runtime().debug_offsets.gc.size = 177;
    EXPECT_EQ(eval("ri.RemoteUnwinder(pid)"),
              "RuntimeError: Invalid debug offsets: gc.size=177 exceeds local buffer size 176");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.version = 0x030F00F0;
    EXPECT_EQ(eval("ri.RemoteUnwinder(pid)"),
              "RuntimeError: Can't attach from a Kavrel 3.16 process to a Kavrel 3.15 process");
    // With debug on, the outer step's message comes on top, the cause below it.
    EXPECT_EQ(eval("ri.RemoteUnwinder(pid, debug=True)"), "RuntimeError: Invalid debug offsets found");
    run("try:\n    ri.RemoteUnwinder(pid, debug=True)\nexcept RuntimeError as e:\n    cause = str(e.__cause__)\n");
    EXPECT_EQ(eval("cause"), "Can't attach from a Kavrel 3.16 process to a Kavrel 3.15 process");
    runtime().debug_offsets = saved;
    runtime().debug_offsets.version = 0x031007F0;   // another micro version attaches
    EXPECT_EQ(eval("type(ri.RemoteUnwinder(pid)).__name__"), "RemoteUnwinder");
    runtime().debug_offsets.gc.generation_stats_size = 1112;
    EXPECT_EQ(eval("ri.GCMonitor(pid).get_gc_stats()"),
              "RuntimeError: Remote gc_stats size (1112) does not match local size (1120)");
    runtime().debug_offsets = saved;
    EXPECT_EQ(eval("ri.is_kavrel_process(pid)"), "True");
}

TEST_F(Inspector, ASpinningChildIsSampledPausedAndResumed) {
    std::string ready = tempDir() + "/spin_ready";
    Child child(writeFile("spin_fn.kv", "def spin():\n    open(r'" + ready + "', 'w').close()\n"
                                        "    while True:\n        pass\nspin()\n"));
    ASSERT_TRUE(waitForFile(ready, 30));
    setPid(child.pid());
    run(kSampleWithRetries);
    EXPECT_EQ(eval("ri.is_kavrel_process(pid)"), "True");
    // The marker is there once the child has opened it, before the child closes it and gets
    // to its loop; on that way it makes system calls that may sleep (a wait for a lock that
    // another program holds, a read of the disk), and a sleeping thread is rightly not running.
    // The checks below wait until a sample shows the child on the loop's lines, where it
    // only spins.
    run("import time\n"
        "u = ri.RemoteUnwinder(pid)\n"
        "deadline = time.monotonic() + 30\n"
        "while True:\n"
        "    t = sample(u)[0].threads[0]\n"
        "    if t.frame_info[0].location.lineno >= 3 or time.monotonic() > deadline:\n"
        "        break\n"
        "    time.sleep(0.001)\n");
    EXPECT_EQ(eval("t.frame_info[0].location.lineno in (3, 4)"), "True");
    EXPECT_EQ(eval("t.frame_info[0].funcname"), "spin");
    EXPECT_EQ(eval("[f.funcname for f in t.frame_info]"), "['spin', '<module>']");
    EXPECT_EQ(eval("bool(t.status & ri.THREAD_STATUS_MAIN_THREAD)"), "True");
    // Mode 3 asks the system whether the thread runs: a spinning thread does.
    run("t3 = sample(ri.RemoteUnwinder(pid, mode=3))[0].threads[0]\n");
    EXPECT_EQ(eval("(t3.status & (ri.THREAD_STATUS_UNKNOWN | ri.THREAD_STATUS_ON_CPU)) != 0"), "True");

    EXPECT_EQ(eval("u.resume_threads()"), "False");
    EXPECT_EQ(eval("u.pause_threads()"), "True");
    EXPECT_EQ(eval("u.pause_threads()"), "False");
    EXPECT_EQ(processState(child.pid()), 'T');
    // Paused, the samples are always complete.
    EXPECT_EQ(eval("u.get_stack_trace()[0].threads[0].frame_info[0].funcname"), "spin");
    EXPECT_EQ(eval("u.resume_threads()"), "True");
    auto goesOn = [&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (processState(child.pid()) == 'T' && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return processState(child.pid()) != 'T';
    };
    EXPECT_TRUE(goesOn());
    // An unwinder deleted while it holds the target paused lets it go.
    EXPECT_EQ(eval("u.pause_threads()"), "True");
    EXPECT_EQ(processState(child.pid()), 'T');
    run("del u\n");
    EXPECT_TRUE(goesOn());
    // A target that has ended is no process to pause, though its parent has not yet reaped it.
    run("u = ri.RemoteUnwinder(pid)\n");
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto ended = [&] {
        char state = processState(child.pid());
        return state == 'Z' || state == 'X' || state == '?';
    };
    while (!ended() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(eval("u.pause_threads()"), "ProcessLookupError: Process " + std::to_string(child.pid()) + " has terminated");
}

TEST_F(Inspector, AnIdleChildIsAFrameCacheHitTheSecondTime) {
    std::string ready = tempDir() + "/idle_ready";
    Child child(writeFile("idle.kv", "import time\ndef idle():\n    open(r'" + ready + "', 'w').close()\n"
                                     "    while True:\n        time.sleep(0.05)\nidle()\n"));
    ASSERT_TRUE(waitForFile(ready, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setPid(child.pid());
    run(kSampleWithRetries);
    run("u = ri.RemoteUnwinder(pid, cache_frames=True, stats=True)\n"
        "first = sample(u)\nsecond = sample(u)\n");
    EXPECT_EQ(eval("[f.funcname for f in second[0].threads[0].frame_info]"), "['idle', '<module>']");
    EXPECT_EQ(eval("u.get_stats()['frame_cache_hits'] >= 1"), "True");
}

// The messages of a failed read in the event-loop thread walk, outermost first.
std::vector<std::string> errorChain() {
    std::vector<std::string> messages;
    KvObject *exc = KvErr_GetRaisedException();
    while (exc != nullptr) {
        KvObject *text = KvObject_Str(exc);
        messages.push_back(text ? KvUnicode_AsUTF8(text) : "?");
        Kv_XDECREF(text);
        KvObject *cause = KvException_GetCause(exc);
        Kv_DECREF(exc);
        exc = cause;
    }
    return messages;
}

TEST_F(Inspector, AThreadStateThatCannotBeReadIsNamedInTheEventLoopWalk) {
    run("import _asyncloop\nu = ri.RemoteUnwinder(os.getpid(), debug=True)\n");
    KvObject *u = KvDict_GetItemString(globals, "u");
    ASSERT_NE(u, nullptr);
    long page = sysconf(_SC_PAGESIZE);
    void *hole = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(hole, MAP_FAILED);
    // The list head now leads to memory that cannot be read; put back before anything else
    // of the runtime can walk the list.
    KvInterpreterState *interp = KvThreadState_Get()->interp;
    KvThreadState *saved = interp->threads_head;
    interp->threads_head = static_cast<KvThreadState *>(hole);
    KvObject *result = KvObject_CallMethod(u, "get_all_awaited_by", nullptr);
    interp->threads_head = saved;
    munmap(hole, page);
    ASSERT_EQ(result, nullptr);
    std::vector<std::string> chain = errorChain();
    EXPECT_NE(std::find(chain.begin(), chain.end(), "Failed to read thread ID"), chain.end())
        << ::testing::PrintToString(chain);
}

TEST_F(Inspector, ProcessesThatAreNotKavrelOrThatEndAreToldApart) {
    // Until its exec the child is a copy of this process, runtime and all. The pipe's write
    // end closes as the exec succeeds: only then is the child another program.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(gate[1]);
    char byte;
    while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    setPid(sleeper);
    EXPECT_EQ(eval("ri.is_kavrel_process(pid)"), "False");
    EXPECT_NE(eval("ri.RemoteUnwinder(pid)").find("Failed to find the KvRuntime section in process"),
              std::string::npos);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(eval("ri.is_kavrel_process(pid)"), "False");

    std::string ready = tempDir() + "/gone_ready";
    auto *child = new Child(writeFile("gone.kv", "import time\nopen(r'" + ready + "', 'w').close()\ntime.sleep(30)\n"));
    ASSERT_TRUE(waitForFile(ready, 30));
    setPid(child->pid());
    run("u = ri.RemoteUnwinder(pid)\n");
    delete child;   // killed and reaped
    EXPECT_EQ(eval("type(u).__name__"), "RemoteUnwinder");
    EXPECT_EQ(eval("u.get_stack_trace()").rfind("ProcessLookupError", 0), 0u);
}

TEST_F(Inspector, ChildPidsFollowTheTreeLevelByLevel) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Each process of the tree ends with the one that made it, and the first with the test.
    pid_t test = getpid();
    pid_t parent = fork();
    if (parent == 0) {
        kvtest::endWithParent(test);
        pid_t top = getpid();
        pid_t a = fork();
        if (a == 0) {
            kvtest::endWithParent(top);
            pid_t middle = getpid();
            pid_t b = fork();
            if (b == 0) {
                kvtest::endWithParent(middle);
                pause();
                _exit(0);
            }
            int ids[2] = {getpid(), b};
            (void)!write(fds[1], ids, sizeof ids);
            pause();
            _exit(0);
        }
        pause();
        _exit(0);
    }
    int ids[2] = {};
    ASSERT_EQ(read(fds[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    close(fds[0]);
    close(fds[1]);
    setPid(parent);
    EXPECT_EQ(eval("ri.get_child_pids(pid)"), "[" + std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + "]");
    EXPECT_EQ(eval("ri.get_child_pids(pid, recursive=False)"), "[" + std::to_string(ids[0]) + "]");
    kill(ids[1], SIGKILL);
    kill(ids[0], SIGKILL);
    kill(parent, SIGKILL);
    waitpid(parent, nullptr, 0);
}

}  // namespace
