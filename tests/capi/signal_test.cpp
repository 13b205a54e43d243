// tests/capi/signal_test.cpp: signals arriving from the host, simulated interrupts, the
// interrupt event, the main-thread rule and the wakeup descriptor, seen from native code.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "../../windows/winapi.h"
#include "Kavrel.h"
#include "internal/lifecycle.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::KavrelCode;

class Signals : public KavrelCode {
protected:
    void SetUp() override {
        KavrelCode::SetUp();
        exec("import _signal, sys\n"
             "calls = []\n"
             "def record(signum, frame):\n"
             "    calls.append(signum)\n"
             "reports = []\n"
             "saved_hook = sys.unraisablehook\n"
             "sys.unraisablehook = lambda u: reports.append(u.err_msg)\n");
    }
    void TearDown() override {
        run("_signal.signal(_signal.SIGTERM, _signal.SIG_DFL)\n"
            "_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"
            "_signal.set_wakeup_fd(-1)\n"
            "sys.unraisablehook = saved_hook\n");
        KavrelCode::TearDown();
    }
    /// The result of KvErr_CheckSignals and the name of the exception it left, if any.
    std::string check() {
        if (KvErr_CheckSignals() == 0) return "0";
        KvObject *exc = KvErr_GetRaisedException();
        std::string name = exc ? Kv_TYPE(exc)->tp_name : "no exception";
        Kv_XDECREF(exc);
        return "-1 " + name;
    }
};

TEST_F(Signals, HostSignalRunsKavrelHandlerAtNextCheck) {
    exec("_signal.signal(_signal.SIGTERM, record)\n");
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("calls"), "[15]");
    // From another thread: the handler still runs here, on the main thread.
    std::thread sender([] { kill(getpid(), SIGTERM); });
    sender.join();
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("calls"), "[15, 15]");
}

TEST_F(Signals, HostInterruptRaisesAndSetsTheEvent) {
    void *event = _KvOS_SigintEvent();
    ASSERT_NE(event, nullptr);
    kv::win::ResetEvent(event);
    EXPECT_EQ(kv::win::WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // Manual reset: the event stays set for every waiter until one resets it.
    EXPECT_EQ(kv::win::WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(kv::win::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    kv::win::ResetEvent(event);
    EXPECT_EQ(check(), "-1 KeyboardInterrupt");
    EXPECT_EQ(check(), "0");
    // The handler reinstalled itself: a second interrupt is caught again.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_EQ(check(), "-1 KeyboardInterrupt");
}

TEST_F(Signals, SetInterruptEx) {
    struct Case {
        int signum;
        int result;
        const char *checked;  // the next check afterwards
    };
    exec("_signal.signal(_signal.SIGTERM, _signal.SIG_DFL)\n");
    const Case cases[] = {
        {0, -1, "0"},  {23, -1, "0"}, {-2, -1, "0"},
        {15, 0, "0"},                         // default action: nothing trips
        {2, 0, "-1 KeyboardInterrupt"},       // the interrupt handler runs at the check
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KvErr_SetInterruptEx(c.signum), c.result) << c.signum;
        EXPECT_EQ(check(), c.checked) << c.signum;
    }
    exec("_signal.signal(_signal.SIGTERM, record)\n");
    EXPECT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("calls"), "[15]");
    EXPECT_EQ(KvErr_SetInterrupt(), 0);
    EXPECT_EQ(check(), "-1 KeyboardInterrupt");
}

TEST_F(Signals, InterruptOccurredConsumesTheInterrupt) {
    EXPECT_EQ(KvOS_InterruptOccurred(), 0);
    exec("_signal.signal(_signal.SIGINT, record)\n");
    ASSERT_EQ(KvErr_SetInterrupt(), 0);
    EXPECT_EQ(KvOS_InterruptOccurred(), 1);
    EXPECT_EQ(KvOS_InterruptOccurred(), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("calls"), "[]");  // consumed: its handler never ran
}

TEST_F(Signals, MainThreadTest) {
    EXPECT_EQ(_KvOS_IsMainThread(), 1);
    int other = -1;
    std::thread t([&other] { other = _KvOS_IsMainThread(); });
    t.join();
    EXPECT_EQ(other, 0);
}

TEST_F(Signals, SetWakeupFdFromNative) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    exec("_signal.signal(_signal.SIGTERM, record)\n");
    // C code hands its descriptor over to the C runtime first; the handler writes the signal
    // number to it through the table.
    ASSERT_EQ(kv::win::crtAdopt(fds[1]), 0);
    EXPECT_EQ(KvSignal_SetWakeupFd(fds[1]), -1);
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    unsigned char byte = 0;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 15);
    EXPECT_EQ(KvSignal_SetWakeupFd(-7), fds[1]);  // any negative value means none
    EXPECT_EQ(KvSignal_SetWakeupFd(-1), -1);
    close(fds[0]);
    kv::win::crtClose(fds[1]);
}

// A wakeup socket gets the byte through send; when its buffer is full each failed send is
// reported as unraisable, unless warn_on_full_buffer is false.
TEST_F(Signals, WakeupSocketAndFullBuffer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    // Telling a socket from a descriptor imports the socket module, which is built next to
    // the console program, outside the library.
    KvObject *extDir = KvUnicode_FromString(KV_EXT_DIR);
    ASSERT_NE(extDir, nullptr);
    ASSERT_EQ(KvDict_SetItemString(globals, "ext_dir", extDir), 0);
    Kv_DECREF(extDir);
    exec("if ext_dir not in sys.path: sys.path.insert(0, ext_dir)\n");
    // Kavrel code names a socket by its handle, not by the host descriptor.
    KvObject *fdObject = KvLong_FromLong(static_cast<long>(kv::win::SocketOfDescriptor(sv[0])));
    ASSERT_EQ(KvDict_SetItemString(globals, "fd", fdObject), 0);
    Kv_DECREF(fdObject);
    exec("_signal.signal(_signal.SIGTERM, record)\n"
         "assert _signal.set_wakeup_fd(fd) == -1\n");
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    unsigned char byte = 0;
    ASSERT_EQ(read(sv[1], &byte, 1), 1);
    EXPECT_EQ(byte, 15);

    char fill[4096] = {};
    while (send(sv[0], fill, sizeof fill, MSG_DONTWAIT) > 0) {
    }
    exec("_signal.set_wakeup_fd(fd, warn_on_full_buffer=False)\n");
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("reports"), "[]");
    exec("_signal.set_wakeup_fd(fd)\n");
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("reports"), "['Exception ignored while trying to send to the signal wakeup fd', "
                               "'Exception ignored while trying to send to the signal wakeup fd']");
    EXPECT_EQ(eval("calls"), "[15, 15, 15]");  // the signals themselves still arrived
    exec("_signal.set_wakeup_fd(-1)\n");
    close(sv[0]);
    close(sv[1]);
}

// A handler changed back to a marker between arrival and check: reported, not run. The
// interrupt handler runs first (lower number) and resets the other one.
TEST_F(Signals, HandlerResetBeforeCheckIsReported) {
    exec("_signal.signal(_signal.SIGTERM, record)\n"
         "def reset(signum, frame):\n"
         "    calls.append(signum)\n"
         "    _signal.signal(_signal.SIGTERM, _signal.SIG_DFL)\n"
         "_signal.signal(_signal.SIGINT, reset)\n");
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    ASSERT_EQ(KvErr_SetInterruptEx(2), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("calls"), "[2]");
    EXPECT_EQ(eval("reports"), "['Exception ignored while calling signal handler']");
}

// Handlers run from native code with no Kavrel frame get None for the frame.
TEST_F(Signals, HandlerWithoutAFrameGetsNone) {
    exec("frames = []\n"
         "_signal.signal(_signal.SIGTERM, lambda signum, frame: frames.append(frame))\n");
    ASSERT_EQ(KvErr_SetInterruptEx(15), 0);
    EXPECT_EQ(check(), "0");
    EXPECT_EQ(eval("frames"), "[None]");
}

// A sub-interpreter shares the process's signals but never sets or runs handlers; an
// interrupt simulated meanwhile waits for the main interpreter.
TEST_F(Signals, SubInterpreterNeitherSetsNorRuns) {
    KvThreadState *mainTs = KvThreadState_Get();
    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(_KvOS_IsMainThread(), 0);
    EXPECT_EQ(KvRun_SimpleString("import _signal\n"
                                 "try:\n"
                                 "    _signal.signal(_signal.SIGINT, _signal.SIG_IGN)\n"
                                 "except ValueError as e:\n"
                                 "    assert str(e) == 'signal only works in main thread of the main interpreter'\n"
                                 "else:\n"
                                 "    raise AssertionError('signal() worked in a sub-interpreter')\n"
                                 "assert _signal.SIG_DFL == 0 and _signal.NSIG == 23\n"),
              0);
    ASSERT_EQ(KvErr_SetInterrupt(), 0);
    EXPECT_EQ(KvErr_CheckSignals(), 0);
    EXPECT_EQ(KvOS_InterruptOccurred(), 0);
    Kv_EndInterpreter(sub);
    KvThreadState_Swap(mainTs);
    EXPECT_EQ(check(), "-1 KeyboardInterrupt");
}

// The C-runtime stand-in: Windows numbers, the unsupported ones refused with EINVAL.
TEST(CrtSignals, NumbersAndUnsupportedSignals) {
    using namespace kv::win;
    struct Row {
        int crt, host;
    };
    const Row rows[] = {{2, SIGINT},   {4, SIGILL},   {8, SIGFPE}, {11, SIGSEGV},
                        {15, SIGTERM}, {21, SIGQUIT}, {22, SIGABRT}};
    for (const Row &r : rows) {
        EXPECT_EQ(HostSignalFromCrt(r.crt), r.host) << r.crt;
        EXPECT_EQ(CrtSignalFromHost(r.host), r.crt) << r.crt;
    }
    for (int bad : {0, 1, 3, 6, 9, 23, -1}) {
        errno = 0;
        EXPECT_EQ(crtSignal(bad, CRT_SIG_IGN), CRT_SIG_ERR) << bad;
        EXPECT_EQ(errno, 22) << bad;
        EXPECT_EQ(crtRaise(bad), -1) << bad;
        EXPECT_EQ(crtQuerySignal(bad), CRT_SIG_ERR) << bad;
    }
    // Ignore, query and deliver: an ignored signal does nothing.
    EXPECT_EQ(crtSignal(CRT_SIGBREAK, CRT_SIG_IGN), CRT_SIG_DFL);
    EXPECT_EQ(crtQuerySignal(CRT_SIGBREAK), CRT_SIG_IGN);
    EXPECT_EQ(crtRaise(CRT_SIGBREAK), 0);
    EXPECT_EQ(crtSignal(CRT_SIGBREAK, CRT_SIG_DFL), CRT_SIG_IGN);
}

TEST(CrtEvents, ManualAndAutoReset) {
    using namespace kv::win;
    HANDLE manual = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE automatic = CreateEventA(nullptr, 0, 1, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(CreateEventA(nullptr, 1, 0, "named"), nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
    // Set from another thread while this one waits without a limit.
    std::thread setter([manual] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(manual);
    });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
    EXPECT_EQ(ResetEvent(manual), 1);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);  // the wait reset it
    EXPECT_EQ(CloseEventHandle(manual), 1);
    EXPECT_EQ(CloseEventHandle(automatic), 1);
}

}  // namespace
