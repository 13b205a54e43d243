// tests/capi/winapi_test.cpp: the Windows API stand-ins: region allocation and release,
// thread-local slots, the per-thread last-error code, the random source and the system
// texts of error codes, the code-page conversions, the C runtime's calendar, the fault
// guards, the handle table (its lifetimes, also across signal handlers), process handles
// opened while their child is reaped, and the refusal of handle values that name no live
// object.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../windows/winapi.h"
#include "../../windows/winapi_iocp.h"
#include "../../windows/winapi_mapping.h"
#include "../../windows/winapi_names.h"
#include "../../windows/winapi_objects.h"
#include "../../windows/winapi_pipe.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_sync.h"
#include "../../windows/winapi_system.h"
#include "internal/codecs.h"
#include "internal/errors.h"
#include "Kavrel.h"
#include "test_support.h"

namespace {

using namespace kv::win;

TEST(WinApi, VirtualAllocGivesZeroedAlignedRegionsAndVirtualFreeReleasesThem) {
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{4096}, SIZE_T{1} << 20, (SIZE_T{1} << 20) + 123}) {
        auto *p = static_cast<unsigned char *>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
        for (SIZE_T i = 0; i < size; i += 509) ASSERT_EQ(p[i], 0);
        EXPECT_EQ(p[size - 1], 0);
        std::memset(p, 0x77, size);
        EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 1);
    }
}

TEST(WinApi, UnsupportedRequestsFailWithTheirErrorCodes) {
    struct Case {
        LPVOID addr;
        SIZE_T size;
        DWORD type;
        DWORD protect;
    } bad[] = {{nullptr, 4096, MEM_RESERVE, PAGE_READWRITE},
               {reinterpret_cast<LPVOID>(0x10000), 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
               {nullptr, 4096, MEM_COMMIT | MEM_RESERVE, 0x02},
               {nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE}};
    for (const Case &c : bad) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.addr, c.size, c.type, c.protect), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(nullptr, SIZE_MAX - 100, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(VirtualFree(nullptr, 0, MEM_RELEASE), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    void *p = VirtualAlloc(nullptr, 100, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    EXPECT_EQ(VirtualFree(p, 100, MEM_RELEASE), 0);   // a size with MEM_RELEASE is refused
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 1);
}

TEST(WinApi, LargePageRegionsAreAlignedToTheLargePageSize) {
    const SIZE_T large = GetLargePageMinimum();
    ASSERT_EQ(large, SIZE_T{2} << 20);
    for (SIZE_T size : {large, 3 * large}) {
        auto *p = static_cast<unsigned char *>(
            VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES, PAGE_READWRITE));
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % large, 0u);
        for (SIZE_T i = 0; i < size; i += 4093) ASSERT_EQ(p[i], 0);
        std::memset(p, 0x33, size);
        EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 1);
    }
    struct Case {
        SIZE_T size;
        DWORD type;
    } bad[] = {{large + 4096, MEM_COMMIT | MEM_RESERVE | MEM_LARGE_PAGES},   // not a whole number of large pages
               {large, MEM_COMMIT | MEM_LARGE_PAGES},                        // large pages are reserved and committed at once
               {large, MEM_RESERVE | MEM_LARGE_PAGES}};
    for (const Case &c : bad) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(nullptr, c.size, c.type, PAGE_READWRITE), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(WinApi, ResetDiscardsExactlyThePagesTheRangeTouches) {
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    auto *p = static_cast<unsigned char *>(VirtualAlloc(nullptr, 4 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x55, 4 * page);
    // From inside page 1 to inside page 2: both pages go, their neighbours stay; the
    // protection argument is not looked at.
    EXPECT_EQ(VirtualAlloc(p + page + 10, page, MEM_RESET, 0x01), p + page + 10);
    for (SIZE_T i = 0; i < 4 * page; i += 97) {
        bool discarded = i >= page && i < 3 * page;
        ASSERT_EQ(p[i], discarded ? 0 : 0x55) << i;
    }
    p[page] = 7;   // still usable
    EXPECT_EQ(p[page], 7);
    EXPECT_EQ(VirtualFree(p, 0, MEM_RELEASE), 1);

    // A range with a hole in it is refused whole; so are a null address and an empty range.
    auto *three = static_cast<unsigned char *>(
        mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(three, MAP_FAILED);
    three[0] = three[2 * page] = 9;
    munmap(three + page, page);
    struct Case {
        LPVOID addr;
        SIZE_T size;
        DWORD error;
    } bad[] = {{three, 3 * page, ERROR_INVALID_ADDRESS},
               {nullptr, page, ERROR_INVALID_ADDRESS},
               {three, 0, ERROR_INVALID_PARAMETER}};
    for (const Case &c : bad) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.addr, c.size, MEM_RESET, PAGE_READWRITE), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(three[0], 9);
    EXPECT_EQ(three[2 * page], 9);
    munmap(three, page);
    munmap(three + 2 * page, page);
}

TEST(WinApi, ExecutableRegionsRunCodeAndThePageSizeIsTheSystems) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    auto *code = static_cast<unsigned char *>(VirtualAlloc(nullptr, 64, MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(code, nullptr);
    const unsigned char returns42[] = {0xB8, 42, 0, 0, 0, 0xC3};   // mov eax, 42; ret
    std::memcpy(code, returns42, sizeof returns42);
    EXPECT_EQ(reinterpret_cast<int (*)()>(code)(), 42);
    EXPECT_EQ(VirtualFree(code, 0, MEM_RELEASE), 1);
}

TEST(WinApi, AnOrdinalIsNeverFoundAndTheCOMStandInsAnswer) {
    HMODULE libc = LoadLibraryExW(u"libc.so.6", nullptr, 0);
    ASSERT_NE(libc, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(libc, reinterpret_cast<const char *>(uintptr_t{7})), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(libc, "strlen"), nullptr);
    FreeLibrary(libc);
    void *info = &info;
    EXPECT_EQ(GetErrorInfo(0, &info), 1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(DisableThreadLibraryCalls(nullptr), 1);
}

TEST(WinApi, AnArmedGuardTurnsAFaultIntoItsRecord) {
    InstallHostFaultHandler();
    for (int round = 0; round < 2; round++) {
        FaultGuard guard;
        ArmFaultGuard(&guard);
        volatile int *volatile target = reinterpret_cast<int *>(uintptr_t{16});
        if (sigsetjmp(guard.jump, 1) == 0) {
            if (round == 0)
                *target = 1;
            else
                (void)*target;
            DisarmFaultGuard(&guard);
        }
        EXPECT_EQ(guard.code, EXCEPTION_ACCESS_VIOLATION) << round;
        EXPECT_EQ(guard.information[0], round == 0 ? 1u : 0u);   // write, then read
        EXPECT_EQ(guard.information[1], 16u);
    }
}

EXCEPTION_RECORD seenByHandler;
LONG recordingHandler(EXCEPTION_POINTERS *info) {
    seenByHandler = *info->ExceptionRecord;
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(WinApi, VectoredHandlersSeeTheAccessKindAndAddressBeforeTheGuard) {
    InstallHostFaultHandler();
    void *handle = AddVectoredExceptionHandler(1, recordingHandler);
    ASSERT_NE(handle, nullptr);
    seenByHandler = {};
    FaultGuard guard;
    ArmFaultGuard(&guard);
    if (sigsetjmp(guard.jump, 1) == 0) {
        volatile uintptr_t target = 32;  // unknown to the compiler, so it cannot object
        *reinterpret_cast<volatile int *>(target) = 1;
        DisarmFaultGuard(&guard);
    }
    RemoveVectoredExceptionHandler(handle);
    EXPECT_EQ(seenByHandler.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
    ASSERT_EQ(seenByHandler.NumberParameters, 2u);
    EXPECT_EQ(seenByHandler.ExceptionInformation[0], 1u);
    EXPECT_EQ(seenByHandler.ExceptionInformation[1], 32u);
    EXPECT_EQ(guard.code, EXCEPTION_ACCESS_VIOLATION);
}


int vectoredCalls = 0;
LONG countingHandler(EXCEPTION_POINTERS *) {
    vectoredCalls++;
    return EXCEPTION_CONTINUE_SEARCH;
}
int crtHandlerCalls = 0;
void countingCrtHandler(int) { crtHandlerCalls++; }

// One guarded write to a null pointer; the code the guard recorded.
DWORD guardedNullWrite() {
    FaultGuard guard;
    ArmFaultGuard(&guard);
    if (sigsetjmp(guard.jump, 1) == 0) {
        volatile uintptr_t target = 0;
        *reinterpret_cast<volatile int *>(target) = 1;
        DisarmFaultGuard(&guard);
    }
    return guard.code;
}

TEST(WinApi, AGuardKeepsItsFaultWhateverTheCRuntimeActionOfTheSignal) {
    InstallHostFaultHandler();
    void *handle = AddVectoredExceptionHandler(1, countingHandler);
    ASSERT_NE(handle, nullptr);
    const CrtSignalHandler actions[] = {countingCrtHandler, CRT_SIG_IGN, CRT_SIG_DFL, countingCrtHandler};
    for (CrtSignalHandler action : actions) {
        ASSERT_NE(crtSignal(CRT_SIGSEGV, action), CRT_SIG_ERR);
        vectoredCalls = crtHandlerCalls = 0;
        EXPECT_EQ(guardedNullWrite(), EXCEPTION_ACCESS_VIOLATION);
        EXPECT_EQ(vectoredCalls, 1);      // the shared steps ran once
        EXPECT_EQ(crtHandlerCalls, 0);
        EXPECT_EQ(crtQuerySignal(CRT_SIGSEGV), action);
    }
    // A signal sent to the process is the C runtime's handler's alone.
    vectoredCalls = 0;
    EXPECT_EQ(crtRaise(CRT_SIGSEGV), 0);
    EXPECT_EQ(crtHandlerCalls, 1);
    EXPECT_EQ(vectoredCalls, 0);
    // The default action is the fault handler again, and the guard still works under it.
    EXPECT_EQ(crtSignal(CRT_SIGSEGV, CRT_SIG_DFL), CRT_SIG_DFL);   // the handler was one-shot
    EXPECT_EQ(HostFaultHandlerHolds(SIGSEGV), 1);
    EXPECT_EQ(guardedNullWrite(), EXCEPTION_ACCESS_VIOLATION);
    RemoveVectoredExceptionHandler(handle);
}

void readByte(void *at) { (void)*static_cast<volatile const char *>(at); }

TEST(WinApi, AMemoryGuardTakesOnlyFaultsInItsRangeAndAheadOfTheVectoredHandlers) {
    // A page of a file that then shrinks to nothing: reading it is an in-page error.
    int fd = memfd_create("kv-guard-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page)), 0);
    void *mapped = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char *view = static_cast<char *>(mapped);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    void *handle = AddVectoredExceptionHandler(1, recordingHandler);
    ASSERT_NE(handle, nullptr);

    // In its range: caught, and no vectored handler (a fault report) hears of it.
    seenByHandler = {};
    GuardedFault fault{};
    EXPECT_EQ(RunFaultGuarded(readByte, view + 10, view, page, &fault), EXCEPTION_IN_PAGE_ERROR);
    EXPECT_EQ(fault.address, reinterpret_cast<uintptr_t>(view + 10));
    EXPECT_EQ(seenByHandler.ExceptionCode, 0u);

    // Out of its range: as if it were not there, the vectored handlers and then the
    // ordinary guard around it.
    volatile DWORD inner = 12345;
    FaultGuard outer;
    ArmFaultGuard(&outer);
    if (sigsetjmp(outer.jump, 1) == 0) {
        inner = RunFaultGuarded(readByte, reinterpret_cast<void *>(uintptr_t{48}), view, page, &fault);
        DisarmFaultGuard(&outer);
    }
    EXPECT_EQ(inner, 12345u);
    EXPECT_EQ(outer.code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(outer.information[1], 48u);
    EXPECT_EQ(seenByHandler.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);

    // The jump left no guard armed; without a range every address is in it.
    seenByHandler = {};
    EXPECT_EQ(RunFaultGuarded(readByte, reinterpret_cast<void *>(uintptr_t{64}), nullptr, 0, &fault),
              EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(fault.address, 64u);
    EXPECT_EQ(seenByHandler.ExceptionCode, 0u);

    RemoveVectoredExceptionHandler(handle);
    munmap(mapped, page);
    close(fd);
}

TEST(WinApi, TlsSlotsAreLocalToEachThread) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int mine = 1, theirs = 2;
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(TlsSetValue(slot, &mine), 1);
    void *seenInThread = &mine;
    void *afterSetInThread = nullptr;
    std::thread t([&] {
        seenInThread = TlsGetValue(slot);
        TlsSetValue(slot, &theirs);
        afterSetInThread = TlsGetValue(slot);
    });
    t.join();
    EXPECT_EQ(seenInThread, nullptr);
    EXPECT_EQ(afterSetInThread, &theirs);
    EXPECT_EQ(TlsGetValue(slot), &mine);
    EXPECT_EQ(TlsFree(slot), 1);
}

TEST(WinApi, LastErrorIsPerThreadAndClearedBySuccessfulTlsGetValue) {
    SetLastError(1234);
    DWORD inThread = 99;
    std::thread t([&] { inThread = GetLastError(); SetLastError(5); });
    t.join();
    EXPECT_EQ(inThread, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
    DWORD slot = TlsAlloc();
    TlsGetValue(slot);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    TlsFree(slot);
}

TEST(WinApi, RandomBytesFillTheBuffer) {
    unsigned char a[4096] = {}, b[4096] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof a, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    size_t zeros = 0;
    for (unsigned char c : a) zeros += c == 0;
    EXPECT_LT(zeros, 64u);   // about 16 expected
    EXPECT_EQ(BCryptGenRandom(nullptr, a, 0, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, 16, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(reinterpret_cast<BCRYPT_ALG_HANDLE>(1), a, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
}

TEST(WinApi, CodePageConversionsCoverTheSystemsCodePages) {
    Kv_wchar wide[16];
    char narrow[16];
    // The OEM code page is 437; the ANSI one UTF-8.
    EXPECT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, "\xb0", 1, wide, 16), 1);
    EXPECT_EQ(wide[0], 0x2591);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\xc3\xa9", 2, wide, 16), 1);
    EXPECT_EQ(wide[0], 0xE9);
    // A size query counts what a conversion writes, the final shift of ISO 2022
    // included.
    const Kv_wchar hiragana[] = {'a', 0x3042};
    EXPECT_EQ(WideCharToMultiByte(50220, 0, hiragana, 2, nullptr, 0, nullptr, nullptr), 9);
    EXPECT_EQ(WideCharToMultiByte(50220, 0, hiragana, 2, narrow, 16, nullptr, nullptr), 9);
    EXPECT_EQ(std::memcmp(narrow, "a\x1b$B$\"\x1b(B", 9), 0);
    EXPECT_EQ(MultiByteToWideChar(932, 0, "\x82\xa0", 2, nullptr, 0), 1);
    // Characters without a mapping: best fit unless refused, else the default
    // character.
    const Kv_wchar macron[] = {0x101, 0x20AC};
    int used = -1;
    EXPECT_EQ(WideCharToMultiByte(437, 0, macron, 2, narrow, 16, nullptr, &used), 2);
    EXPECT_EQ(std::memcmp(narrow, "a?", 2), 0);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(WideCharToMultiByte(437, WC_NO_BEST_FIT_CHARS, macron, 1, narrow, 16, "#", &used), 1);
    EXPECT_EQ(narrow[0], '#');
    EXPECT_EQ(used, 1);
    EXPECT_EQ(WideCharToMultiByte(37, WC_NO_BEST_FIT_CHARS, macron + 1, 1, narrow, 16, nullptr, nullptr), 1);
    EXPECT_EQ(narrow[0], '\x6f');  // '?' in EBCDIC
    EXPECT_EQ(WideCharToMultiByte(437, 0, hiragana, 1, narrow, 16, nullptr, &used), 1);
    EXPECT_EQ(used, 0);

    struct Failure {
        const char *what;
        std::function<int()> call;
        DWORD error;
    };
    const Kv_wchar a[] = {'a'};
    Failure failures[] = {
        {"cut-short double-byte character, strict",
         [&] { return MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "\x82", 1, wide, 16); },
         ERROR_NO_UNICODE_TRANSLATION},
        {"output too short", [&] { return MultiByteToWideChar(437, 0, "abc", 3, wide, 2); }, ERROR_INSUFFICIENT_BUFFER},
        {"encoded output too short",
         [&] { return WideCharToMultiByte(932, 0, hiragana, 2, narrow, 2, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"flags with UTF-7", [&] { return MultiByteToWideChar(CP_UTF7, MB_ERR_INVALID_CHARS, "a", 1, wide, 16); },
         ERROR_INVALID_FLAGS},
        {"flags with ISO 2022",
         [&] { return WideCharToMultiByte(50220, WC_NO_BEST_FIT_CHARS, a, 1, narrow, 16, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"best fit with GB18030",
         [&] { return WideCharToMultiByte(54936, WC_NO_BEST_FIT_CHARS, a, 1, narrow, 16, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"UTF-8 only flag",
         [&] { return WideCharToMultiByte(437, WC_ERR_INVALID_CHARS, a, 1, narrow, 16, nullptr, nullptr); },
         ERROR_INVALID_FLAGS},
        {"default character with UTF-8",
         [&] { return WideCharToMultiByte(CP_UTF8, 0, a, 1, narrow, 16, "?", nullptr); }, ERROR_INVALID_PARAMETER},
        {"UTF-16 is for managed code", [&] { return MultiByteToWideChar(1200, 0, "a\0", 2, wide, 16); },
         ERROR_INVALID_PARAMETER},
        {"unknown code page", [&] { return WideCharToMultiByte(99999, 0, a, 1, narrow, 16, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"empty input", [&] { return MultiByteToWideChar(437, 0, "", 0, wide, 16); }, ERROR_INVALID_PARAMETER},
    };
    for (const Failure &f : failures) {
        SetLastError(0);
        EXPECT_EQ(f.call(), 0) << f.what;
        EXPECT_EQ(GetLastError(), f.error) << f.what;
    }
}

}  // namespace

// OSError texts for Windows codes come from the platform layer, not from errno's table
// (code 3 is "path not found" here, not the host's "No such process").
TEST(WinApi, WindowsErrorCodesCarryTheSystemTexts) {
    EXPECT_STREQ(kv::win::SystemMessageText(3), "The system cannot find the path specified.");
    EXPECT_STREQ(kv::win::SystemMessageText(183), "Cannot create a file when that file already exists.");
    EXPECT_EQ(kv::win::SystemMessageText(99999), nullptr);
    KvObject *r = KvErr_SetFromWindowsErr(3);
    EXPECT_EQ(r, nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *text = KvObject_Str(exc);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(text), "[WinError 3] The system cannot find the path specified");
    Kv_DECREF(text);
    Kv_DECREF(exc);
}

namespace {
int64_t monotonicMs() {
    int64_t ticks = 0;
    kv::win::QueryPerformanceCounter(&ticks);
    return ticks / 1000000;
}
}  // namespace

// A waitable timer is signalled once its due time has passed; a wait on a timer and an
// event wakes for whichever comes first, and a synchronisation timer is reset by the wait.
TEST(WinApi, WaitableTimersAndTwoHandleWaits) {
    using namespace kv::win;
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    ASSERT_NE(timer, nullptr);
    HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE both[2] = {timer, event};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_TIMEOUT);          // not armed yet

    int64_t due = -500000;  // 50 ms, relative
    ASSERT_TRUE(SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0));
    int64_t start = monotonicMs();
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(monotonicMs() - start, 49);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);                  // the wait reset it

    due = -600000000;  // a minute: the event set from another thread wins, however late it runs
    ASSERT_TRUE(SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0));
    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(event);
    });
    start = monotonicMs();
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_LT(monotonicMs() - start, 50000);
    setter.join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 10), WAIT_OBJECT_0 + 1);    // manual reset: still set

    HANDLE two[2] = {event, event};
    EXPECT_EQ(WaitForMultipleObjects(2, two, 0, 0), WAIT_FAILED);            // the same object twice
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 0), WAIT_TIMEOUT);          // all: the timer is not due
    EXPECT_FALSE(SetWaitableTimerEx(timer, &due, 10, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(timer));
    EXPECT_TRUE(CloseHandle(event));
}

// The kinds only native code makes (semaphores, threads, timers, unnamed events): once
// closed, a handle value names nothing, for every call that takes it, and a stray value is
// refused without being followed.
unsigned quickThread(void *) { return 7; }

TEST(WinApi, ClosedAndStrayHandlesFailWithInvalidHandle) {
    using namespace kv::win;
    auto invalid = [](BOOL ok) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    };
    unsigned tid = 0;
    auto thread = reinterpret_cast<HANDLE>(crtBeginThreadEx(nullptr, 0, quickThread, nullptr, 0, &tid));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObjectEx(thread, INFINITE, 0), WAIT_OBJECT_0);
    HANDLE made[] = {CreateSemaphoreW(nullptr, 0, 1, nullptr), thread,
                     CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS), CreateEventA(nullptr, 1, 0, nullptr)};
    for (HANDLE h : made) {
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(CloseHandle(h));
    }
    std::vector<HANDLE> stray(std::begin(made), std::end(made));
    for (uintptr_t v : {uintptr_t{0}, uintptr_t{1} << 31, uintptr_t{1} << 48, ~uintptr_t{0} >> 1,
                        reinterpret_cast<uintptr_t>(made[0]) + (uintptr_t{1} << 22)})   // its next generation
        stray.push_back(reinterpret_cast<HANDLE>(v));
    for (HANDLE h : stray) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        invalid(CloseHandle(h));
        invalid(CloseEventHandle(h));
        invalid(ReleaseSemaphore(h, 1, nullptr));
        invalid(ResetEvent(h));
        int64_t due = -1;
        invalid(SetWaitableTimerEx(h, &due, 0, nullptr, nullptr, nullptr, 0));
        EXPECT_EQ(WaitForSingleObjectEx(h, 0, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(WaitForMultipleObjects(1, &h, 0, 0), WAIT_FAILED);
        SetLastError(ERROR_SUCCESS);   // SetEvent must say why itself
        invalid(SetEvent(h));
    }
}

// Records of the handle-table tests count their destructions.
struct Counted {
    int destroyed = 0;
};
void destroyCounted(void *record) noexcept { static_cast<Counted *>(record)->destroyed++; }

bool closeRow(HANDLE h) {
    if (!TakeObject(h, ObjectType::Semaphore)) return false;
    ReleaseObject(h);
    return true;
}

// Makes new rows until one reuses the row of the closed handle h (the value differs only in
// its generation), leaving them in later; the last of them is that row's, if any was.
bool fillUntilRowReused(HANDLE h, std::vector<HANDLE> &later, Counted &others) {
    for (int i = 0; i < 10000; i++) {
        later.push_back(InsertObject(ObjectType::Semaphore, &others, nullptr));
        if (later.back() == nullptr) return false;
        if (((reinterpret_cast<uintptr_t>(later.back()) ^ reinterpret_cast<uintptr_t>(h)) & 0x3FFFFF) == 0)
            return true;
    }
    return false;
}

// Far more handles live than the rows taken in turn before any is reused, and many made
// and closed among them: every value stays distinct from the live ones, a closed value
// names nothing, rows are reused instead of the table growing, and each record is
// destroyed exactly once, when its handle closes.
TEST(WinApi, TheHandleTableReusesFreedRowsAmongManyLiveOnes) {
    constexpr size_t kLive = 6000, kCycles = 60000;
    std::vector<Counted> records(kLive + kCycles);
    std::vector<HANDLE> live;
    for (size_t i = 0; i < kLive; i++) {
        HANDLE h = InsertObject(ObjectType::Semaphore, &records[i], destroyCounted);
        ASSERT_NE(h, nullptr);
        live.push_back(h);
    }
    std::vector<HANDLE> closed;
    for (size_t i = 0; i < kCycles; i++) {
        HANDLE h = InsertObject(ObjectType::Semaphore, &records[kLive + i], destroyCounted);
        ASSERT_NE(h, nullptr);
        // A made handle takes the place of the oldest live one, closed now.
        size_t slot = i % kLive;
        HANDLE old = live[slot];
        ASSERT_TRUE(closeRow(old));
        live[slot] = h;
        if (i % 1000 == 0) closed.push_back(old);
    }
    std::vector<HANDLE> sorted(live);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (HANDLE h : closed) {
        EXPECT_EQ(ReferenceObject(h, ObjectType::Any), nullptr);
        EXPECT_FALSE(std::binary_search(sorted.begin(), sorted.end(), h));
    }
    // Rows are reused: the values name no more rows than were ever live at once, plus the
    // rotation that holds back closed ones.
    uintptr_t highestRow = 0;
    for (HANDLE h : live) highestRow = std::max(highestRow, (reinterpret_cast<uintptr_t>(h) >> 2) & 0xFFFFF);
    EXPECT_LT(highestRow, kLive + 4096 + 64);
    for (size_t i = 0; i < kCycles; i++) ASSERT_EQ(records[i].destroyed, 1) << i;
    for (HANDLE h : live) ASSERT_TRUE(closeRow(h));
    for (const Counted &r : records) ASSERT_EQ(r.destroyed, 1);
}

// Among more live handles than the rotation holds back, a row closed earlier is reused
// before one closed later, whatever their places: the value closed last stays dead longest.
TEST(WinApi, RowsAreReusedInTheOrderTheirHandlesClosed) {
    constexpr size_t kLive = 5000, kSpare = 20000;
    std::vector<Counted> records(kLive + kSpare);
    std::vector<HANDLE> handles;
    for (size_t i = 0; i < kLive; i++)
        handles.push_back(InsertObject(ObjectType::Semaphore, &records[i], destroyCounted));
    auto rowOf = [](HANDLE h) { return (reinterpret_cast<uintptr_t>(h) >> 2) & 0xFFFFF; };
    // The later row closes first.
    HANDLE first = handles[kLive - 10], second = handles[10];
    ASSERT_TRUE(closeRow(first));
    ASSERT_TRUE(closeRow(second));
    ptrdiff_t firstAt = -1, secondAt = -1;
    for (size_t k = 0; k < kSpare && (firstAt < 0 || secondAt < 0); k++) {
        HANDLE h = InsertObject(ObjectType::Semaphore, &records[kLive + k], destroyCounted);
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
        if (rowOf(h) == rowOf(first)) firstAt = static_cast<ptrdiff_t>(k);
        if (rowOf(h) == rowOf(second)) secondAt = static_cast<ptrdiff_t>(k);
    }
    ASSERT_GE(firstAt, 0);
    ASSERT_GE(secondAt, 0);
    EXPECT_LT(firstAt, secondAt);
    for (HANDLE h : handles)
        if (h != first && h != second) {
            ASSERT_TRUE(closeRow(h));
        }
}

// Duplicates name the same record; closing all but the last handle leaves it, in any order,
// and a reference held past the last close keeps it until it is given back.
TEST(WinApi, DuplicateHandlesShareTheirObjectUntilTheLastGoes) {
    for (int lastIndex = 0; lastIndex < 3; lastIndex++) {
        SCOPED_TRACE(lastIndex);
        Counted record;
        HANDLE first = InsertObject(ObjectType::Semaphore, &record, destroyCounted);
        ASSERT_NE(first, nullptr);
        HANDLE second = DuplicateObject(first);
        ASSERT_NE(second, nullptr);
        HANDLE third = DuplicateObject(second);   // a copy of a copy names the first's object
        ASSERT_NE(third, nullptr);
        HANDLE all[] = {first, second, third};
        EXPECT_NE(first, second);
        EXPECT_NE(second, third);
        for (HANDLE h : all) {
            EXPECT_EQ(ReferenceObject(h, ObjectType::Semaphore), &record);
            ReleaseObject(h);
            EXPECT_EQ(ObjectTypeOf(h), ObjectType::Semaphore);
        }
        HANDLE last = all[lastIndex];
        for (HANDLE h : all) {
            if (h == last) continue;
            EXPECT_EQ(CloseDuplicate(h), 1);
            EXPECT_EQ(CloseDuplicate(h), 0);   // closed already: nothing happens
            EXPECT_EQ(ReferenceObject(h, ObjectType::Any), nullptr);
        }
        EXPECT_EQ(record.destroyed, 0);
        EXPECT_EQ(CloseDuplicate(last), 0);    // the last handle: the kind's own close runs
        ASSERT_EQ(ReferenceObject(last, ObjectType::Semaphore), &record);
        ASSERT_TRUE(closeRow(last));
        EXPECT_EQ(record.destroyed, 0);        // the reference taken above still holds it
        ReleaseObject(last);
        EXPECT_EQ(record.destroyed, 1);
    }
    SetLastError(0);
    EXPECT_EQ(DuplicateObject(reinterpret_cast<HANDLE>(uintptr_t{1} << 48)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A record whose last reference a signal handler gives back is not destroyed inside the
// handler (freeing there can deadlock on the allocator's lock), but by the next ordinary
// call on the table; for a copy, the object behind it waits the same way.
struct SignalDrop {
    std::atomic<int> destroyed{0};
    std::atomic<int> destroyedInHandler{0};
};
std::atomic<bool> inSignalHandler{false};
std::atomic<HANDLE> droppedInHandler{nullptr};

void destroySignalDrop(void *record) noexcept {
    auto *r = static_cast<SignalDrop *>(record);
    r->destroyed++;
    if (inSignalHandler.load()) r->destroyedInHandler++;
}

void dropInHandler(int) {
    inSignalHandler.store(true);
    ReleaseObjectInSignal(droppedInHandler.load());
    inSignalHandler.store(false);
}

void dropInRealHandler(HANDLE h) {
    struct sigaction sa{}, old{};
    sa.sa_handler = dropInHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    droppedInHandler.store(h);
    raise(SIGUSR2);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(WinApi, TheLastReferenceGivenBackInASignalHandlerIsDestroyedOutsideIt) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        SignalDrop record;
        HANDLE first = InsertObject(ObjectType::Semaphore, &record, destroySignalDrop);
        ASSERT_NE(first, nullptr);
        HANDLE held = first;
        if (copy) {
            held = DuplicateObject(first);
            ASSERT_NE(held, nullptr);
        }
        ASSERT_EQ(ReferenceObject(held, ObjectType::Semaphore), &record);   // the handler's
        if (copy) {
            ASSERT_EQ(CloseDuplicate(first), 1);
        }
        ASSERT_TRUE(closeRow(held));
        EXPECT_EQ(record.destroyed.load(), 0);
        dropInRealHandler(held);
        EXPECT_EQ(record.destroyedInHandler.load(), 0);
        EXPECT_EQ(record.destroyed.load(), 0);
        EXPECT_EQ(ReferenceObject(held, ObjectType::Any), nullptr);
        // Any ordinary release finishes it: here one of an unrelated handle.
        Counted other;
        HANDLE h = InsertObject(ObjectType::Semaphore, &other, destroyCounted);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(closeRow(h));
        EXPECT_EQ(record.destroyed.load(), 1);
        EXPECT_EQ(record.destroyedInHandler.load(), 0);
        EXPECT_EQ(other.destroyed, 1);
    }
}

// A child whose handles all closed while it ran is reaped by a helper thread. Handles
// opened on its id over and over while it ends, each closed before the next, must report
// its real exit code once it has one, never a code lost to a reap between the open and
// the handle's record.
TEST(WinApi, ProcessesOpenedWhileTheReaperReapsThemKeepTheirExitCode) {
    constexpr int kChildren = 40;
    for (int round = 0; round < kChildren; round++) {
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char byte;
            close(gate[1]);
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(7);
        }
        close(gate[0]);
        HANDLE first = OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(pid));
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));   // running: handed to the reaper
        std::atomic<int> wrong{0}, ended{0};
        auto opener = [&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < until) {
                HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(pid));
                if (!h) return;   // reaped: the id names nothing any more
                DWORD code = 0;
                if (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE) {
                    ended++;
                    if (code != 7) wrong++;
                }
                CloseHandle(h);
            }
        };
        std::thread a(opener), b(opener);
        close(gate[1]);   // the child ends now, while both threads open it
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round << ", " << ended.load() << " ended opens";
        EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(pid)), nullptr);
    }
}


// A key stands for the object whichever of its handles gave it, opens new handles on it
// while any handle is open (the first one included or not), and opens nothing once the
// object is gone, even after its row was handed out again.
TEST(WinApi, ObjectKeysOpenTheirObjectWhileItLives) {
    Counted record;
    HANDLE first = InsertObject(ObjectType::Semaphore, &record, destroyCounted);
    ASSERT_NE(first, nullptr);
    HANDLE copy = DuplicateObject(first);
    ASSERT_NE(copy, nullptr);
    HANDLE key = ObjectKeyOf(first);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(ObjectKeyOf(copy), key);
    EXPECT_EQ(CloseDuplicate(first), 1);
    HANDLE opened = OpenObjectByKey(key);
    ASSERT_NE(opened, nullptr);
    EXPECT_NE(opened, first);
    EXPECT_EQ(ObjectKeyOf(opened), key);
    EXPECT_EQ(ReferenceObject(opened, ObjectType::Semaphore), &record);
    ReleaseObject(opened);
    EXPECT_EQ(OpenObjectByKey(copy), nullptr);   // a copy's own value is no key
    EXPECT_EQ(CloseDuplicate(copy), 1);
    EXPECT_EQ(CloseDuplicate(opened), 0);        // the last handle
    ASSERT_TRUE(closeRow(opened));
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_EQ(ObjectKeyOf(opened), nullptr);
    EXPECT_EQ(OpenObjectByKey(key), nullptr);
    std::vector<HANDLE> later;   // enough new rows to reuse the key's
    Counted others;
    EXPECT_TRUE(fillUntilRowReused(key, later, others));
    EXPECT_EQ(OpenObjectByKey(key), nullptr);
    for (HANDLE h : later) ASSERT_TRUE(closeRow(h));
}


// A row's marks are its object's: copies and handles opened by key carry them, a closed
// handle has none, and a row handed out again starts without them.
TEST(WinApi, MarksFollowTheObjectsHandlesAndGoWithTheRow) {
    Counted record;
    HANDLE first = InsertObject(ObjectType::Semaphore, &record, destroyCounted);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ObjectMarksOf(first, ObjectType::Any), 0);
    MarkObject(first, kMarkForKavrel);
    HANDLE copy = DuplicateObject(first);
    HANDLE opened = OpenObjectByKey(ObjectKeyOf(first));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(opened, nullptr);
    for (HANDLE h : {first, copy, opened}) {
        EXPECT_EQ(ObjectMarksOf(h, ObjectType::Semaphore), kMarkForKavrel);
        EXPECT_EQ(ObjectMarksOf(h, ObjectType::Any), kMarkForKavrel);
        EXPECT_EQ(ObjectMarksOf(h, ObjectType::Event), 0);   // asked as another kind
    }
    EXPECT_EQ(CloseDuplicate(copy), 1);
    EXPECT_EQ(CloseDuplicate(opened), 1);
    ASSERT_TRUE(closeRow(first));
    for (HANDLE h : {first, copy, opened}) EXPECT_EQ(ObjectMarksOf(h, ObjectType::Any), 0);
    std::vector<HANDLE> later;
    Counted others;
    EXPECT_TRUE(fillUntilRowReused(first, later, others));
    EXPECT_EQ(ObjectMarksOf(later.back(), ObjectType::Any), 0);
    for (HANDLE h : later) ASSERT_TRUE(closeRow(h));
}
// Threads opening and closing a named event while its first handle closes: each open gives a
// working handle on the one event or fails with ERROR_FILE_NOT_FOUND once every handle has
// gone, and the name is gone after the last close whichever thread made it.
TEST(WinApi, NamedEventsOpenAndCloseFromManyThreads) {
    std::u16string text = u"kv-race-";   // this run's own: names are shared by the user's processes
    for (char c : std::to_string(getpid())) text += static_cast<char16_t>(c);
    const auto *name = reinterpret_cast<const Kv_wchar *>(text.c_str());
    for (int round = 0; round < 50; round++) {
        HANDLE first = CreateEventW(nullptr, 1, 0, name);
        ASSERT_NE(first, nullptr);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; i++) {
                    HANDLE h = OpenEventW(0x1F0003, 0, name);
                    if (!h) {
                        if (GetLastError() != ERROR_FILE_NOT_FOUND) wrong++;
                        continue;
                    }
                    if (!SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !CloseHandle(h)) wrong++;
                }
            });
        CloseHandle(first);
        for (auto &t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
        SetLastError(0);
        EXPECT_EQ(OpenEventW(0x1F0003, 0, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}


// Processes making, opening and closing one name at once. While one process holds the name
// throughout, every other process's last close leaves it in place, so each open finds it
// and sees its state. Once that holder lets go, each create either makes the name or finds
// it, and after the last close nothing of it is left.
TEST(WinApi, NamesStayWhileAnyProcessHoldsThemAndGoWithTheLast) {
    std::u16string text = u"kv-processes-";
    for (char c : std::to_string(getpid())) text += static_cast<char16_t>(c);
    const auto *name = reinterpret_cast<const Kv_wchar *>(text.c_str());
    std::string file = "/dev/shm/" + kvtest::nameFileLeaf(text);
    HANDLE kept = CreateEventW(nullptr, 1, 1, name);   // manual reset, set
    ASSERT_NE(kept, nullptr);
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    constexpr int kChildren = 4, kRounds = 300;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid < 0) break;
        if (pid == 0) {
            int wrong = 0;
            for (int i = 0; i < kRounds; i++) {   // the holder above keeps the name
                HANDLE h = OpenEventW(0x1F0003, 0, name);
                if (!h || WaitForSingleObject(h, 0) != WAIT_OBJECT_0) wrong++;
                if (h) CloseHandle(h);
            }
            char byte = 1;
            close(go[1]);
            close(done[0]);
            while (write(done[1], &byte, 1) < 0 && errno == EINTR) {
            }
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            for (int i = 0; i < kRounds; i++) {   // now made and let go by turns
                SetLastError(0);
                HANDLE h = CreateEventW(nullptr, 1, 0, name);
                DWORD err = GetLastError();
                if (!h || (err != 0 && err != ERROR_ALREADY_EXISTS) || !SetEvent(h) ||
                    WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
                    wrong++;
                if (h) CloseHandle(h);
            }
            _exit(wrong > 100 ? 100 : wrong);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(done[1]);
    for (size_t c = 0; c < children.size(); c++) {   // every first loop has ended
        char byte;
        ssize_t n;
        while ((n = read(done[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        EXPECT_EQ(n, 1);
    }
    close(done[0]);
    EXPECT_TRUE(CloseHandle(kept));
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    SetLastError(0);
    EXPECT_EQ(OpenEventW(0x1F0003, 0, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
}

// Processes and their threads making, taking, releasing and closing one named mutex at once,
// some of them ending while they own it: the mutex keeps every owner alone in its section
// (a count kept beside it in a named mapping never sees two owners), a waiter after an
// owner that ended finds it abandoned and owns it, and nothing of either name is left.
TEST(WinApi, NamedMutexExcludesAcrossProcessesThatComeAndGo) {
    std::u16string text = u"kv-mutex-churn-";
    for (char c : std::to_string(getpid())) text += static_cast<char16_t>(c);
    std::u16string mapText = text + u"-count";
    const auto *name = reinterpret_cast<const Kv_wchar *>(text.c_str());
    const auto *mapName = reinterpret_cast<const Kv_wchar *>(mapText.c_str());
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mapName);
    ASSERT_NE(map, nullptr);
    auto *shared = static_cast<volatile int64_t *>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 4096));
    ASSERT_NE(shared, nullptr);
    constexpr int kChildren = 4, kThreads = 2, kRounds = 200;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; c++) {
        pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid < 0) break;
        if (pid == 0) {
            std::atomic<int> wrong{0};
            auto work = [&](int t) {
                HANDLE m = OpenFileMappingW(FILE_MAP_WRITE, 0, mapName);
                auto *count = m ? static_cast<volatile int64_t *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 4096)) : nullptr;
                if (!count) {
                    wrong++;
                    return;
                }
                for (int i = 0; i < kRounds; i++) {
                    HANDLE h = CreateMutexW(nullptr, 0, name);
                    if (!h) {
                        wrong++;
                        continue;
                    }
                    DWORD r = WaitForSingleObject(h, 20000);
                    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) {
                        wrong++;
                    } else {
                        // Twice more, recursively, then a section no other owner may enter.
                        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0 || !ReleaseMutex(h)) wrong++;
                        if (count[1] != 0) wrong++;
                        count[1] = 1;
                        int64_t before = count[0];
                        sched_yield();
                        count[0] = before + 1;
                        count[1] = 0;
                        if (!ReleaseMutex(h) || ReleaseMutex(h)) wrong++;
                    }
                    CloseHandle(h);
                }
                UnmapViewOfFile(const_cast<int64_t *>(count));
                CloseHandle(m);
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++) threads.emplace_back(work, t);
            for (auto &t : threads) t.join();
            if (c % 2 == 1) {   // ends owning it, inside the section
                HANDLE h = CreateMutexW(nullptr, 0, name);
                if (!h || WaitForSingleObject(h, 20000) == WAIT_FAILED) wrong++;
                shared[2] = shared[2] + 1;
                _exit(wrong.load() > 100 ? 100 : wrong.load());
            }
            _exit(wrong.load() > 100 ? 100 : wrong.load());
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(shared[0], static_cast<int64_t>(children.size()) * kThreads * kRounds);
    EXPECT_EQ(shared[2], static_cast<int64_t>(children.size()) / 2);
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(0x1F0001, 0, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    UnmapViewOfFile(const_cast<int64_t *>(shared));
    CloseHandle(map);
}

// Two threads closing the same copy at once, as CloseHandle does: exactly one of them closes
// it, and the handle left is then the last one, whose own close still runs and destroys the
// record. A closer that lost the race must not count the copy as open again, nor take the
// object from under the handle left.
TEST(WinApi, ClosingOneCopyFromTwoThreadsClosesItOnce) {
    auto closeLikeCloseHandle = [](HANDLE h) -> int { return CloseDuplicate(h) || closeRow(h) ? 1 : 0; };
    std::atomic<HANDLE> target{nullptr};
    std::atomic<int> arrived{0}, closed{0};
    std::atomic<bool> quit{false};
    std::thread helper([&] {
        for (int round = 1;; round++) {
            while (arrived.load() != 4 * round - 3)
                if (quit.load()) return;
            arrived.fetch_add(1);
            closed.fetch_add(closeLikeCloseHandle(target.load()));
            arrived.fetch_add(1);
        }
    });
    int wrong = 0;
    for (int round = 1; round <= 20000 && wrong == 0; round++) {
        Counted record;
        HANDLE first = InsertObject(ObjectType::Semaphore, &record, destroyCounted);
        ASSERT_NE(first, nullptr);
        HANDLE copy = DuplicateObject(first);
        ASSERT_NE(copy, nullptr);
        target.store(copy);
        closed.store(0);
        arrived.fetch_add(1);   // go
        while (arrived.load() < 4 * round - 2) {
        }
        closed.fetch_add(closeLikeCloseHandle(copy));
        while (arrived.load() != 4 * round - 1) {
        }
        arrived.fetch_add(1);
        if (closed.load() != 1 || record.destroyed != 0 || CloseDuplicate(first) != 0) wrong = round;
        if (ReferenceObject(first, ObjectType::Semaphore) == &record) {
            ReleaseObject(first);
            closeRow(first);
        }
        if (record.destroyed != 1) wrong = round;
    }
    quit.store(true);
    helper.join();
    EXPECT_EQ(wrong, 0);
}

// The processor clocks count this process's and this thread's work in 100-ns units.
TEST(WinApi, ProcessAndThreadTimesGrowWithWork) {
    using namespace kv::win;
    auto total = [](BOOL (*query)(HANDLE, FILETIME *, FILETIME *, FILETIME *, FILETIME *), HANDLE h) {
        FILETIME c, e, k, u;
        EXPECT_TRUE(query(h, &c, &e, &k, &u));
        return ((static_cast<uint64_t>(k.dwHighDateTime) << 32) | k.dwLowDateTime) +
               ((static_cast<uint64_t>(u.dwHighDateTime) << 32) | u.dwLowDateTime);
    };
    uint64_t process = total(GetProcessTimes, GetCurrentProcess());
    uint64_t thread = total(GetThreadTimes, GetCurrentThread());
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 20000000; i++) sink = sink + i;
    EXPECT_GT(total(GetProcessTimes, GetCurrentProcess()), process);
    EXPECT_GT(total(GetThreadTimes, GetCurrentThread()), thread);
    FILETIME c, e, k, u;
    EXPECT_FALSE(GetThreadTimes(GetCurrentProcess(), &c, &e, &k, &u));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The 64-bit calendar conversions stop at the C runtime's last second, 3000-12-31 23:59:59
// UTC and start at the epoch, and a refusal leaves the caller's record as it was: mktime's
// callers tell a refusal by a field the call did not touch.
TEST(WinApi, CalendarConversionsStopAtTheLastSecondOfTheYear3000) {
    using namespace kv::win;
    struct tm tm {};
    int64_t last = kCrtMaxTime64;
    ASSERT_EQ(crtGmtime64s(&tm, &last), 0);
    EXPECT_EQ(tm.tm_year + 1900, 3000);
    EXPECT_EQ(tm.tm_yday, 364);
    EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 86399);
    ASSERT_EQ(crtLocaltime64s(&tm, &last), 0);
    for (int64_t bad : {kCrtMaxTime64 + 1, int64_t{-1}, INT64_MAX}) {
        tm.tm_year = 77;
        EXPECT_EQ(crtGmtime64s(&tm, &bad), CRT_EINVAL) << bad;
        EXPECT_EQ(crtLocaltime64s(&tm, &bad), CRT_EINVAL) << bad;
        EXPECT_EQ(tm.tm_year, 77);
    }
    EXPECT_EQ(crtGmtime64s(nullptr, &last), CRT_EINVAL);
    EXPECT_EQ(crtGmtime64s(&tm, nullptr), CRT_EINVAL);

    struct tm back {};
    ASSERT_EQ(crtLocaltime64s(&back, &last), 0);
    back.tm_wday = -1;
    back.tm_isdst = -1;
    EXPECT_EQ(crtMktime64(&back), kCrtMaxTime64);
    EXPECT_NE(back.tm_wday, -1);
    back.tm_sec += 1;
    back.tm_wday = -1;
    struct tm before = back;
    EXPECT_EQ(crtMktime64(&back), -1);
    EXPECT_EQ(std::memcmp(&back, &before, sizeof back), 0);

    // The first second is the epoch itself; the host's answer for the one before it, -1, and
    // any earlier instant are refusals too.
    int64_t epoch = 0;
    ASSERT_EQ(crtLocaltime64s(&back, &epoch), 0);
    back.tm_isdst = -1;
    EXPECT_EQ(crtMktime64(&back), 0);
    for (int shift : {-1, -3600, -86400 * 400}) {
        struct tm early = back;
        early.tm_sec += shift;
        early.tm_wday = -1;
        struct tm kept = early;
        EXPECT_EQ(crtMktime64(&early), -1) << shift;
        EXPECT_EQ(std::memcmp(&early, &kept, sizeof early), 0) << shift;
    }
}

// wcsftime on 16-bit units: the C99 conversions and the # flag, EINVAL for the rest.
TEST(WinApi, WideTimeFormattingChecksEachDirective) {
    using namespace kv::win;
    struct tm tm {};
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_wday = 5;
    tm.tm_yday = 4;
    auto format = [&tm](const char *fmt, size_t size = 64) {
        Kv_wchar in[64], out[64];
        size_t i = 0;
        for (; fmt[i]; i++) in[i] = static_cast<unsigned char>(fmt[i]);
        in[i] = 0;
        errno = 0;
        size_t n = crtWcsftime(out, size, in, &tm);
        std::string s;
        for (size_t k = 0; k < n; k++) s += static_cast<char>(out[k]);
        return n == 0 && errno == CRT_EINVAL ? std::string("EINVAL") : s;
    };
    EXPECT_EQ(format("%Y-%m-%d %H %a %b %j"), "2024-01-05 09 Fri Jan 005");
    EXPECT_EQ(format("%#d|%#H|%#m"), "5|9|1");
    EXPECT_EQ(format("%Ey|%Od"), "24|05");
    EXPECT_EQ(format("%Q"), "EINVAL");
    EXPECT_EQ(format("%Ea"), "EINVAL");
    EXPECT_EQ(format("%"), "EINVAL");
    EXPECT_EQ(format("%-d"), "EINVAL");                                     // a host-only flag
    EXPECT_EQ(format("%Y", 3), "");                                          // does not fit
}

namespace {

// A connected pair of loopback TCP sockets through the stand-in, and the listener.
struct LoopbackPair {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    LoopbackPair() {
        using namespace kv::win;
        listener = WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        unsigned char addr[16] = {AF_INET_WIN, 0, 0, 0, 127, 0, 0, 1};
        EXPECT_EQ(bind(listener, addr, 16), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        int length = 16;
        EXPECT_EQ(getsockname(listener, addr, &length), 0);
        EXPECT_EQ(addr[0], AF_INET_WIN);   // the record's family is the Windows value
        client = WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, 0);
        EXPECT_EQ(connect(client, addr, 16), 0);
        server = accept(listener, nullptr, nullptr);
        EXPECT_NE(server, INVALID_SOCKET);
    }
    ~LoopbackPair() {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET) kv::win::closesocket(s);
    }
};

}  // namespace

// A child forked (without exec) while other threads of its parent are inside one of the
// stand-ins' locks can take every one of those paths itself: no lock of its parent's stays
// held in it, and nothing it waits for is left half done. Each row keeps threads on one path
// while the main thread forks; each child walks every path and ends. A child still running
// after the bound is killed, counted, and the name it made removed.
namespace forkpaths {

struct Shared {
    const Kv_wchar *name;   // the name the threads make and let go of
    HANDLE mapping;         // an unnamed mapping to take views of
    HANDLE events[2];       // set manual-reset events to wait for all of
    SOCKET socket;          // a socket to share with this process itself
    HANDLE reactorSocket;   // a socket with a receive queued on the reactor
    const Kv_wchar *pipeName;   // a named pipe this process serves all along
    HANDLE port;            // a completion port to post to and take from
};

LONG passOver(EXCEPTION_POINTERS *) { return EXCEPTION_CONTINUE_SEARCH; }

/// One step on a path; false when it failed.
using Step = bool (*)(const Shared &);

bool namedEvent(const Shared &s) {
    HANDLE h = CreateEventW(nullptr, 1, 0, s.name);
    return h && CloseHandle(h);
}

bool unnamedEvent(const Shared &) {
    HANDLE h = CreateEventW(nullptr, 1, 0, nullptr);
    return h && CloseHandle(h);
}

bool vectoredHandler(const Shared &) {
    void *h = AddVectoredExceptionHandler(0, passOver);
    return h && RemoveVectoredExceptionHandler(h);
}

bool view(const Shared &s) {
    void *v = MapViewOfFile(s.mapping, FILE_MAP_WRITE, 0, 0, 4096);
    return v && UnmapViewOfFile(v);
}

bool waitForAll(const Shared &s) { return WaitForMultipleObjects(2, s.events, 1, 0) == WAIT_OBJECT_0; }

bool faultReader(const Shared &s) {
    // What the host fault handler asks first of a bus error: here no record of a name.
    return RestoreCutNameRecord(&s) == 0;
}

bool sharedSocket(const Shared &s) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(s.socket, static_cast<DWORD>(getpid()), &info) != 0) return false;
    SOCKET adopted = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, 0);
    return adopted != INVALID_SOCKET && closesocket(adopted) == 0;
}

bool processHandle(const Shared &) {
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(getpid()));
    return h && CloseHandle(h);
}

bool descriptorHandles(const Shared &) {
    HANDLE r = nullptr, w = nullptr;
    return CreatePipe(&r, &w, nullptr, 0) && CloseHandle(r) && CloseHandle(w);
}

bool completionPort(const Shared &) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    return port && CloseHandle(port);
}

bool pipeInstance(const Shared &s) {
    HANDLE h = CreateNamedPipeW(s.pipeName, PIPE_ACCESS_DUPLEX, 0, 255, 0, 0, 0, nullptr);
    return h != INVALID_HANDLE_VALUE && CloseHandle(h);
}

bool portQueue(const Shared &s) {
    if (!PostQueuedCompletionStatus(s.port, 1, 7, nullptr)) return false;
    DWORD bytes = 0;
    uintptr_t key = 0;
    KvOverlapped *ov = nullptr;
    // Another thread may take this packet first: an empty queue is no failure.
    if (GetQueuedCompletionStatus(s.port, &bytes, &key, &ov, 0)) return bytes == 1 && key == 7;
    return GetLastError() == WAIT_TIMEOUT;
}

bool reactorQueues(const Shared &s) {
    KvOverlapped none{};   // queued nowhere: the cancel only looks through the queues
    return !CancelIoEx(s.reactorSocket, &none);
}

void ignoreWait(void *, uint8_t) {}

bool registeredWait(const Shared &s) {
    HANDLE wait = nullptr;
    return RegisterWaitForSingleObject(&wait, s.events[0], ignoreWait, nullptr, INFINITE, WT_EXECUTEONLYONCE) &&
           UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
}

struct Path {
    const char *what;
    Step step;
};
constexpr Path kPaths[] = {
    {"named objects", namedEvent},     {"handle table", unnamedEvent}, {"vectored handlers", vectoredHandler},
    {"views", view},                   {"wait for all", waitForAll},   {"fault handler's readers", faultReader},
    {"shared sockets", sharedSocket},  {"process handles", processHandle}, {"descriptor handles", descriptorHandles},
    {"completion ports", completionPort}, {"reactor queues", reactorQueues}, {"registered waits", registeredWait},
    {"pipe instances", pipeInstance},  {"a port's queue", portQueue},
};

/// The child's walk: every path, then a name of its own used and let go of. It exits with 0,
/// or with 1 + the row of the first path that failed (1 + the count of rows for its name).
[[noreturn]] void childWalk(const Shared &s, const std::u16string &own) {
    for (size_t i = 0; i < std::size(kPaths); i++)
        if (!kPaths[i].step(s)) _exit(1 + static_cast<int>(i));
    HANDLE h = CreateEventW(nullptr, 1, 0, reinterpret_cast<const Kv_wchar *>(own.c_str()));
    bool ok = h && SetEvent(h) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && CloseHandle(h);
    _exit(ok ? 0 : 1 + static_cast<int>(std::size(kPaths)));
}

/// What a child's exit status says went wrong.
std::string childFailure(int status) {
    if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    size_t row = static_cast<size_t>(WEXITSTATUS(status)) - 1;
    return row < std::size(kPaths) ? std::string("failed on ") + kPaths[row].what : "failed on its own name";
}

/// How long a child's steps may take before it is taken as hung: generous, as a step may
/// wait its full bound for a name's record that the parent's threads keep busy, and a loaded
/// host stretches the rest.
constexpr auto kChildBound = std::chrono::seconds(60);

/// Waits for the child to end within the bound: true with its status, or false once it was
/// killed and reaped for running past it.
bool endedWithinBound(pid_t pid, int &status) {
    auto deadline = std::chrono::steady_clock::now() + kChildBound;
    pid_t r;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) usleep(1000);
    if (r != 0) return true;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

/// Threads that each repeat a step, given the thread's number, until stopped, counting the
/// steps that failed. They stop as the object goes too, so that an assertion that leaves the
/// test early leaves no thread running.
class BusyThreads {
public:
    BusyThreads(int count, std::function<bool(int)> step) : step_(std::move(step)) {
        for (int t = 0; t < count; t++)
            threads_.emplace_back([this, t] {
                while (!quit_.load())
                    if (!step_(t)) failed_.fetch_add(1);
            });
    }
    ~BusyThreads() { stop(); }
    BusyThreads(const BusyThreads &) = delete;
    BusyThreads &operator=(const BusyThreads &) = delete;

    /// Stops them; how many steps failed.
    int stop() {
        quit_.store(true);
        for (auto &t : threads_)
            if (t.joinable()) t.join();
        return failed_.load();
    }

private:
    std::function<bool(int)> step_;
    std::atomic<bool> quit_{false};
    std::atomic<int> failed_{0};
    std::vector<std::thread> threads_;
};

}  // namespace forkpaths

TEST(WinApi, NamesWorkInAChildForkedWhileThreadsUseThem) {
    if (!kvtest::forkSafeAllocator()) GTEST_SKIP() << kvtest::kNotForkSafe;
    using namespace forkpaths;
    std::u16string text = u"kv-fork-busy-";
    for (char c : std::to_string(getpid())) text += static_cast<char16_t>(c);
    Shared s{};
    s.name = reinterpret_cast<const Kv_wchar *>(text.c_str());
    s.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(s.mapping, nullptr);
    for (HANDLE &e : s.events) {
        e = CreateEventW(nullptr, 1, 1, nullptr);
        ASSERT_NE(e, nullptr);
    }
    LoopbackPair pair;
    s.socket = pair.client;
    // A receive that waits for the other end starts the reactor.
    s.reactorSocket = SocketHandle(pair.server);
    char byte = 0;
    WSABUF buffer{1, &byte};
    DWORD flags = 0;
    KvOverlapped queued{};
    ASSERT_EQ(WSARecv(pair.server, &buffer, 1, nullptr, &flags, &queued, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    std::u16string pipeName = u"\\\\.\\pipe\\" + text;
    s.pipeName = reinterpret_cast<const Kv_wchar *>(pipeName.c_str());
    HANDLE served = CreateNamedPipeW(s.pipeName, PIPE_ACCESS_DUPLEX, 0, 255, 0, 0, 0, nullptr);
    ASSERT_NE(served, INVALID_HANDLE_VALUE);
    s.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(s.port, nullptr);
    constexpr int kThreads = 3, kRounds = 12;
    for (const Path &path : kPaths) {
        SCOPED_TRACE(path.what);
        BusyThreads busy(kThreads, [&](int) { return path.step(s); });
        int hung = 0;
        std::vector<std::string> failures;
        for (int round = 0; round < kRounds && hung == 0; round++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            std::u16string own = text + u"-child-";
            if (pid == 0) {
                for (char c : std::to_string(getpid())) own += static_cast<char16_t>(c);
                childWalk(s, own);
            }
            for (char c : std::to_string(pid)) own += static_cast<char16_t>(c);
            int status = 0;
            if (!endedWithinBound(pid, status)) {
                hung++;
                // A name nobody holds goes at the next open: the killed child's goes now.
                EXPECT_EQ(OpenEventW(0x1F0003, 0, reinterpret_cast<const Kv_wchar *>(own.c_str())), nullptr);
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                failures.push_back(childFailure(status));
            }
        }
        int busyFailed = busy.stop();
        EXPECT_EQ(hung, 0);
        EXPECT_TRUE(failures.empty()) << failures.size() << " children, the first " << failures.front();
        EXPECT_EQ(busyFailed, 0);
    }
    // A killed child may have held the threads' name last: that goes at this open too.
    EXPECT_EQ(OpenEventW(0x1F0003, 0, s.name), nullptr);
    EXPECT_TRUE(CancelIoEx(s.reactorSocket, &queued));
    CloseHandle(s.port);
    CloseHandle(served);
    for (HANDLE e : s.events) CloseHandle(e);
    CloseHandle(s.mapping);
}

// Some tables of this process are looked at under a lock of their own by calls a forked child
// makes as well: the records of pipe names its threads hold, and the marks of sockets. With
// threads changing such a table all the time, a fork comes often while one of them holds its
// lock; each child still makes its call. Each row gives the threads' step, on a thread's own
// object, and the child's.
TEST(WinApi, TablesWorkInAChildForkedWhileThreadsChangeThem) {
    if (!kvtest::forkSafeAllocator()) GTEST_SKIP() << kvtest::kNotForkSafe;
    using forkpaths::BusyThreads, forkpaths::endedWithinBound;
    // Forks go on for a few seconds a row, or up to a count on a quick host: enough that a lock
    // held across the fork shows at once.
    constexpr int kThreads = 8, kForks = 1000;
    constexpr auto kForking = std::chrono::seconds(3);
    auto wide = [](const std::u16string &s) { return reinterpret_cast<const Kv_wchar *>(s.c_str()); };

    // A name for each thread and the last for the children, each served by one free
    // instance, so that a look finds it at once.
    std::u16string stem = u"\\\\.\\pipe\\kv-fork-look-";
    for (char c : std::to_string(getpid())) stem += static_cast<char16_t>(c);
    std::vector<std::u16string> names;
    std::vector<HANDLE> served;
    // A socket for each thread to mark and unmark, and the last kept marked for the children.
    std::vector<SOCKET> sockets;
    for (int i = 0; i <= kThreads; i++) {
        names.push_back(stem + u"-" + static_cast<char16_t>(u'a' + i));
        served.push_back(CreateNamedPipeW(wide(names.back()), PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr));
        ASSERT_NE(served.back(), INVALID_HANDLE_VALUE);
        sockets.push_back(kv::win::WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, 0));
        ASSERT_NE(sockets.back(), INVALID_SOCKET);
    }
    auto look = [&](int i) { return WaitNamedPipeW(wide(names[i]), 1) != 0; };
    auto mark = [&](int i, int on) {
        return kv::win::setsockopt(sockets[i], SOL_SOCKET_WIN, SO_EXCLUSIVEADDRUSE_WIN,
                                   reinterpret_cast<const char *>(&on), sizeof on) == 0;
    };
    auto marked = [&](int i) {
        int value = 0, length = sizeof value;
        return kv::win::getsockopt(sockets[i], SOL_SOCKET_WIN, SO_EXCLUSIVEADDRUSE_WIN,
                                   reinterpret_cast<char *>(&value), &length) == 0 &&
               value == 1;
    };
    ASSERT_TRUE(mark(kThreads, 1));

    struct Row {
        const char *what;
        std::function<bool(int)> busy;   // a thread's step on its own object
        std::function<bool()> child;
    };
    const Row rows[] = {
        {"pipe records held", look, [&] { return look(kThreads); }},
        {"socket marks", [&](int t) { return mark(t, 1) && mark(t, 0); }, [&] { return marked(kThreads); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        BusyThreads busy(kThreads, row.busy);
        int hung = 0, failed = 0;
        auto stopForking = std::chrono::steady_clock::now() + kForking;
        for (int i = 0; i < kForks && hung == 0 && std::chrono::steady_clock::now() < stopForking; i++) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) _exit(row.child() ? 0 : 1);
            int status = 0;
            if (!endedWithinBound(pid, status)) hung++;
            else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
        }
        int busyFailed = busy.stop();
        EXPECT_EQ(hung, 0);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(busyFailed, 0);
    }
    for (HANDLE h : served) CloseHandle(h);
    for (SOCKET s : sockets) kv::win::closesocket(s);
}

// The stand-in's failures are Windows socket codes for WSAGetLastError, and errno is left as
// it was (the wake-up send runs inside signal handlers).
TEST(WinApi, SocketCallsReportWindowsCodesAndKeepErrno) {
    using namespace kv::win;
    LoopbackPair p;
    uint32_t on = 1;
    ASSERT_EQ(ioctlsocket(p.server, FIONBIO_WIN, &on), 0);
    char buf[4];
    errno = 1234;
    EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(send(p.client, "ab", 2, 0), 2);
    fd_set_win readable{};
    FdSetAdd(p.server, &readable);
    FdSetAdd(p.server, &readable);
    EXPECT_EQ(readable.fd_count, 1u);
    timeval_win tv{5, 0};
    EXPECT_EQ(select(0, &readable, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FdIsSet(p.server, &readable));
    EXPECT_EQ(recv(p.server, buf, sizeof buf, 0), 2);

    // SO_TYPE and SO_ERROR answer Windows values; an unknown option is WSAENOPROTOOPT.
    int value = 0, length = sizeof value;
    EXPECT_EQ(getsockopt(p.server, SOL_SOCKET_WIN, SO_TYPE_WIN, reinterpret_cast<char *>(&value), &length), 0);
    EXPECT_EQ(value, SOCK_STREAM_WIN);
    EXPECT_EQ(getsockopt(p.server, SOL_SOCKET_WIN, SO_ERROR_WIN, reinterpret_cast<char *>(&value), &length), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(getsockopt(p.server, SOL_SOCKET_WIN, 0x7777, reinterpret_cast<char *>(&value), &length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);

    // select: no handles at all, or one that is not a socket.
    EXPECT_EQ(select(0, nullptr, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    fd_set_win notSocket{};
    FdSetAdd(SocketOfDescriptor(0), &notSocket);   // standard input is no socket
    EXPECT_EQ(select(0, &notSocket, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(static_cast<SOCKET>(INT32_MAX) + 5), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(errno, 1234);
}

TEST(WinApi, ResolverAnswersWithWindowsFamiliesAndCodes) {
    using namespace kv::win;
    addrinfo_win hints{};
    hints.ai_family = AF_INET6_WIN;
    hints.ai_socktype = SOCK_STREAM_WIN;
    hints.ai_flags = AI_NUMERICHOST_WIN;
    addrinfo_win *res = nullptr;
    ASSERT_EQ(getaddrinfo("::1", "80", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET6_WIN);
    EXPECT_EQ(res->ai_addrlen, 28u);
    uint16_t family;
    std::memcpy(&family, res->ai_addr, 2);
    EXPECT_EQ(family, AF_INET6_WIN);
    freeaddrinfo(res);
    hints.ai_family = AF_INET_WIN;
    EXPECT_EQ(getaddrinfo("127.0.0.1", "no-such-service-here", &hints, &res), WSATYPE_NOT_FOUND);
    EXPECT_EQ(getaddrinfo("no-such-host.invalid", nullptr, nullptr, &res), WSAHOST_NOT_FOUND);
    // The texts behind the codes are the Windows ones.
    EXPECT_STREQ(SystemMessageText(WSAHOST_NOT_FOUND), "No such host is known.");
    EXPECT_STREQ(SystemMessageText(WSAECONNREFUSED),
                 "No connection could be made because the target machine actively refused it.");
}

// Windows hands an accepted socket the listener's non-blocking mode; the host would not.
TEST(WinApi, AcceptedSocketsTakeTheListenersMode) {
    using namespace kv::win;
    SOCKET listener = WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, 0);
    unsigned char addr[16] = {AF_INET_WIN, 0, 0, 0, 127, 0, 0, 1};
    ASSERT_EQ(bind(listener, addr, 16), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    int length = 16;
    ASSERT_EQ(getsockname(listener, addr, &length), 0);
    uint32_t on = 1;
    ASSERT_EQ(ioctlsocket(listener, FIONBIO_WIN, &on), 0);
    EXPECT_EQ(accept(listener, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    SOCKET client = WSASocketW(AF_INET_WIN, SOCK_STREAM_WIN, 0, nullptr, 0, 0);
    ASSERT_EQ(connect(client, addr, 16), 0);
    fd_set_win readable{};
    FdSetAdd(listener, &readable);
    timeval_win tv{5, 0};
    ASSERT_EQ(select(0, &readable, nullptr, nullptr, &tv), 1);
    unsigned char peer[28] = {};
    int peerLength = sizeof peer;
    SOCKET server = accept(listener, peer, &peerLength);
    ASSERT_NE(server, INVALID_SOCKET);
    EXPECT_EQ(peerLength, 16);
    EXPECT_EQ(peer[0], AF_INET_WIN);
    char buf[1];
    EXPECT_EQ(recv(server, buf, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    for (SOCKET s : {listener, client, server}) closesocket(s);
}

TEST(WinApi, BstrKeepsItsLengthInTheFourBytesBeforeTheText) {
    const Kv_wchar text[] = {u'a', 0, u'\u00e9', u'z'};   // an inner zero unit counts
    BSTR s = SysAllocStringLen(text, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char *>(s) - 4, sizeof prefix);
    EXPECT_EQ(prefix, 8u);                                  // bytes, terminator excluded
    EXPECT_EQ(std::memcmp(s, text, sizeof text), 0);
    EXPECT_EQ(s[4], 0);
    SysFreeString(s);
    BSTR empty = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocStringLen(text, 0x80000000u), nullptr);   // the byte count would not fit
}

// Narrowing splits a voiced katakana in two and widening joins the pair again, so the size
// asked for first is the result's: a buffer as long as the source is too short one way, and
// the NUL counted with a length of -1 lands after the longer text.
TEST(WinApi, KanaWidthMappingSizesTheResultNotTheSource) {
    using namespace kv::win;
    const Kv_wchar voiced[] = {0x30AC, 0x30D1, u'a', 0};            // GA, PA, a
    const Kv_wchar narrow[] = {0xFF76, 0xFF9E, 0xFF8A, 0xFF9F, u'a', 0};
    Kv_wchar out[8];
    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_HALFWIDTH, voiced, 3, nullptr, 0), 5);
    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_HALFWIDTH, voiced, -1, nullptr, 0), 6);
    SetLastError(0);
    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_HALFWIDTH, voiced, 3, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_EQ(LCMapStringEx(nullptr, LCMAP_HALFWIDTH, voiced, -1, out, 6), 6);
    EXPECT_EQ(std::memcmp(out, narrow, sizeof narrow), 0);

    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_FULLWIDTH, narrow, 5, nullptr, 0), 3);
    ASSERT_EQ(LCMapStringEx(nullptr, LCMAP_FULLWIDTH | LCMAP_HIRAGANA, narrow, -1, out, 4), 4);
    const Kv_wchar hiragana[] = {0x304C, 0x3071, 0xFF41, 0};       // ga, pa, wide a
    EXPECT_EQ(std::memcmp(out, hiragana, sizeof hiragana), 0);
    // A letter cut off from its mark by the length given stays on its own.
    ASSERT_EQ(LCMapStringEx(nullptr, LCMAP_FULLWIDTH, narrow, 1, out, 1), 1);
    EXPECT_EQ(out[0], 0x30AB);
    // No text at all is a parameter the system refuses, not an empty result.
    SetLastError(0);
    EXPECT_EQ(LCMapStringEx(nullptr, LCMAP_HALFWIDTH, voiced, 0, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Every code a stand-in leaves as the last error has the system's text, so that the OSError
// made from it reads as on Windows rather than as a bare number.
TEST(WinApi, EveryLastErrorTheStandInsSetHasItsText) {
    const DWORD codes[] = {1,   2,   5,   6,   8,   18,  87,  109,  122,  123,  126,  127,  183,  206,  231, 232,
                           234, 288, 298, 487, 535, 995, 996, 997, 1004, 1006, 1113, 1132, 1150, 1168, 1224,
                           50,  267, 1813, 1920};
    for (DWORD code : codes) EXPECT_NE(kv::win::SystemMessageText(code), nullptr) << code;
}

// A host failure reaches Kavrel code as the C runtime's errno and the system's error code
// for the same failure. Rows: the host errno, then the errno and the Windows code expected.
TEST(WinApi, HostErrorsBecomeTheirWindowsCounterparts) {
    using namespace kv::win;
    struct Row {
        int host, crt;
        DWORD win;
    };
    const Row rows[] = {
        {EMFILE, 24, 4},           {ENFILE, 23, 4},          {ENAMETOOLONG, 2, 206},
        {ENOENT, 2, 2},            {ENOTDIR, 2, 3},          {EACCES, 13, 5},
        {EPERM, 1, 5},             {EISDIR, 21, 5},          {EEXIST, 17, 80},
        {ENOTEMPTY, 41, 145},      {ELOOP, 114, 1921},       {EXDEV, 18, 17},
        {EROFS, 30, 19},           {ETXTBSY, 13, 32},        {EBUSY, 16, 170},
        {ENOSPC, 28, 112},         {EDQUOT, 28, 112},        {EFBIG, 27, 223},
        {EIO, 5, 1117},            {ENOMEM, 12, 8},          {EAGAIN, 11, 89},
        {EBADF, 9, 6},             {EINVAL, 22, 87},         {ESPIPE, 29, 132},
        {EPIPE, 32, 109},          {ECONNRESET, 108, 109},   {ENOTCONN, 126, 233},
        {ECONNREFUSED, 107, 1225}, {ETIMEDOUT, 138, 121},    {EOPNOTSUPP, 130, 50},
        {ENOSYS, 40, 120},         {EDEADLK, 36, 1131},      {ENOLCK, 39, 167},
        {EILSEQ, 42, 1113},        {ENOEXEC, 8, 193},        {E2BIG, 7, 206},
        {ECHILD, 10, 128},         {EMLINK, 31, 1142},       {EADDRINUSE, 100, WSAEADDRINUSE},
        {ENOTSOCK, 128, WSAENOTSOCK}, {0, 0, 1},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(CrtErrnoFromHost(r.host), r.crt) << r.host;
        if (r.host != 0) {
            EXPECT_EQ(WinErrorFromHost(r.host), r.win) << r.host;
        }
    }
    // The descriptor table full and a name too long read back, through the conversion every
    // OSError with a Windows code makes, as the errno the C runtime sets for them.
    EXPECT_EQ(_KvWin_ErrorToErrno(WinErrorFromHost(EMFILE)), 24);
    EXPECT_EQ(_KvWin_ErrorToErrno(WinErrorFromHost(ENAMETOOLONG)), 2);

    // Every host errno: a code the system has words for, never the device failure that used
    // to stand for anything unknown, and an errno in the C runtime's own ranges.
    for (int e = 1; e < 134; e++) {
        DWORD win = WinErrorFromHost(e);
        EXPECT_NE(win, 31u) << e;
        EXPECT_NE(SystemMessageText(win), nullptr) << e << " -> " << win;
        int crt = CrtErrnoFromHost(e);
        bool known = (crt >= 1 && crt <= 42 && crt != 15 && crt != 26 && crt != 35 && crt != 37) ||
                     (crt >= 100 && crt <= 140);
        EXPECT_TRUE(known) << e << " -> " << crt;
    }
}

// The list of semaphores a parent hands a started program: a descriptor listed twice goes
// to the first handle only (two handles owning one descriptor would close it twice, the
// second time whatever file took its number meanwhile), and a descriptor that holds no
// semaphore block, or is this process's own (close-on-exec), is left alone.
TEST(WinApi, AHandedDescriptorBecomesOneSemaphoreHandleOnly) {
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 4, nullptr);
    ASSERT_NE(sem, nullptr);
    int copy = SharedSemaphoreDescriptorCopy(sem);
    ASSERT_GE(copy, 3);
    constexpr int kHanded = 300, kOwn = 301, kPlain = 302;
    ASSERT_EQ(dup2(copy, kHanded), kHanded);   // as a parent hands it: no close-on-exec
    ASSERT_EQ(fcntl(copy, F_DUPFD_CLOEXEC, kOwn), kOwn);
    ASSERT_EQ(dup2(STDERR_FILENO, kPlain), kPlain);
    close(copy);
    // Rows far above any this test makes, so the values are free here.
    auto value = [](uint64_t row) { return reinterpret_cast<HANDLE>((uint64_t{1} << 48) | row << 2); };
    char list[160];
    snprintf(list, sizeof list, "%llx:%d;%llx:%d;%llx:%d;%llx:%d;",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value(1000000))), kHanded,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value(1000001))), kHanded,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value(1000002))), kOwn,
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value(1000003))), kPlain);
    SemaphoreAdoptInherited(list);
    EXPECT_EQ(WaitForSingleObject(value(1000000), 0), WAIT_OBJECT_0);   // the count of `sem`
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    for (uint64_t row : {1000001, 1000002, 1000003}) {
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(value(row), 0), WAIT_FAILED) << row;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << row;
    }
    EXPECT_GE(fcntl(kOwn, F_GETFD), 0);
    EXPECT_GE(fcntl(kPlain, F_GETFD), 0);
    EXPECT_TRUE(CloseHandle(value(1000000)));
    EXPECT_EQ(fcntl(kHanded, F_GETFD), -1);   // the handle owned it
    close(kOwn);
    close(kPlain);
    EXPECT_TRUE(CloseHandle(sem));
}

namespace {

using namespace kv::win;

// The calls that name files: what each gives back when it works, and the error each gives for
// what Windows refuses.
TEST(WinApi, FileCallsByNameAndHandleKeepTheirContracts) {
    kvtest::TempDir dir("kv_winapi_files");
    auto wide = [](const std::string &host) {
        std::u16string w(host.begin(), host.end());
        return w;
    };
    const std::string file = dir.file("f"), link = dir.file("l"), owned = dir.file("owned");
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink("f", link.c_str()), 0);

    // Only the owner-only access list is known, and only at revision 1.
    void *sd = nullptr;
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;FA;;;WD)", 1, &sd, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const Kv_wchar *ownerOnly = u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnly, 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), 1305u);
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(ownerOnly, 1, &sd, nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, sd, 0};
    EXPECT_TRUE(CreateDirectoryW(wide(owned).c_str(), &security));
    LocalFree(sd);
    struct stat st;
    ASSERT_EQ(stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(CreateDirectoryW(wide(owned).c_str(), nullptr));
    EXPECT_EQ(GetLastError(), 183u);   // ERROR_ALREADY_EXISTS

    // A handle's final name: the size with its NUL when the buffer is short.
    HANDLE h = CreateFileW(wide(link).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::u16string expected = u"\\\\?\\C:" + wide(file);
    Kv_wchar small[4];
    EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, 0), expected.size() + 1);
    std::u16string got(expected.size() + 1, u'\0');
    ASSERT_EQ(GetFinalPathNameByHandleW(h, got.data(), static_cast<DWORD>(got.size()), 0), expected.size());
    got.resize(expected.size());
    std::replace(got.begin(), got.end(), u'\\', u'/');
    std::u16string want = expected;
    std::replace(want.begin(), want.end(), u'\\', u'/');
    EXPECT_EQ(got, want);
    EXPECT_EQ(GetFinalPathNameByHandleW(h, got.data(), static_cast<DWORD>(got.size()), 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A file followed through its link has no reparse data; other controls are unknown.
    unsigned char data[512];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(DeviceIoControl(h, 0x90000, nullptr, 0, data, sizeof data, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Times: a null one stays, one with the top bit set is refused.
    FILETIME at{0, 0x019DB1DEu};   // shortly before 1970, in 100 ns units since 1601
    FILETIME bad{0, 0x80000000u};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(SetFileTime(h, nullptr, &at, nullptr));
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_LT(after.st_atime, 0);
    EXPECT_EQ(after.st_mtime, st.st_mtime);
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A file has no pipe state, and only the state itself is kept.
    DWORD state = 0, instances = 0;
    EXPECT_FALSE(GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseFileHandle(h);
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    EXPECT_TRUE(GetNamedPipeHandleStateW(r, &state, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(state, 0u);
    EXPECT_FALSE(GetNamedPipeHandleStateW(r, &state, &instances, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD noWait = PIPE_NOWAIT;
    EXPECT_TRUE(SetNamedPipeHandleState(r, &noWait, nullptr, nullptr));
    EXPECT_TRUE(GetNamedPipeHandleStateW(r, &state, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(state, PIPE_NOWAIT);
    CloseHandle(r);
    CloseHandle(w);

    // The link opened as itself gives its reparse data: a relative target as written.
    h = CreateFileW(wide(link).c_str(), 0, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, sizeof data, &returned, nullptr));
    uint32_t tag, flags;
    uint16_t subOffset, subLength;
    memcpy(&tag, data, 4);
    memcpy(&subOffset, data + 8, 2);
    memcpy(&subLength, data + 10, 2);
    memcpy(&flags, data + 16, 4);
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(flags, 1u);   // relative
    ASSERT_EQ(subLength, 2);
    char16_t first;
    memcpy(&first, data + 20 + subOffset, 2);
    EXPECT_EQ(first, u'f');
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseFileHandle(h);
}

// What a name and a handle tell without the file's data: the record a name query gives (a
// link as itself, file-system objects only), the classes a handle gives, the read-only
// attribute written through a handle that only looks at the file, and directory searches in
// the file system's order with their errors.
TEST(WinApi, FileInformationAndSearchesTellTheWindowsRecord) {
    kvtest::TempDir dir("kv_winapi_info");
    auto wide = [](const std::string &host) { return std::u16string(host.begin(), host.end()); };
    const std::string file = dir.file("f.txt"), sub = dir.file("Sub"), link = dir.file("l");
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("hello", f);
    std::fclose(f);
    ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
    ASSERT_EQ(symlink("Sub", link.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);

    FILE_STAT_BASIC_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByName(wide(file).c_str(), FileStatBasicByNameInfo, &info, sizeof info));
    EXPECT_EQ(info.EndOfFile, 5);
    EXPECT_EQ(info.FileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(info.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(static_cast<uint64_t>(info.FileId), static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(info.VolumeSerialNumber, static_cast<uint64_t>(st.st_dev));
    // A link is told as itself: a reparse point of no size, a folder's link when its target is one.
    ASSERT_TRUE(GetFileInformationByName(wide(link).c_str(), FileStatBasicByNameInfo, &info, sizeof info));
    EXPECT_EQ(info.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(info.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(info.EndOfFile, 0);
    struct Refusal {
        std::u16string name;
        int infoClass;
        DWORD error;
    };
    const Refusal refusals[] = {
        {wide(dir.file("missing")), FileStatBasicByNameInfo, ERROR_FILE_NOT_FOUND},
        {wide(dir.file("missing/deeper")), FileStatBasicByNameInfo, ERROR_PATH_NOT_FOUND},
        {u"Q:\\x", FileStatBasicByNameInfo, ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\pipe\\kv_no_such_pipe", FileStatBasicByNameInfo, ERROR_NOT_SUPPORTED},
        {u"CONOUT$", FileStatBasicByNameInfo, ERROR_NOT_SUPPORTED},
        {u"C:\\dev\\null", FileStatBasicByNameInfo, ERROR_NOT_SUPPORTED},   // a device keeps no record
        {wide(file), 4, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(GetFileInformationByName(r.name.c_str(), r.infoClass, &info, sizeof info));
        EXPECT_EQ(GetLastError(), r.error) << std::string(r.name.begin(), r.name.end());
    }

    // The link opened as itself is a disk object whose tag the handle gives; its target's
    // identity comes through a handle that follows it.
    HANDLE h = CreateFileW(wide(link).c_str(), 0x80, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), FILE_TYPE_DISK);
    FILE_ATTRIBUTE_TAG_INFO tagged;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tagged, sizeof tagged));
    EXPECT_EQ(tagged.FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(tagged.ReparseTag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, 4, &tagged, sizeof tagged));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileIdInfo, &tagged, sizeof tagged));   // too short
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseFileHandle(h);
    h = CreateFileW(wide(file).c_str(), 0x80, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILE_STANDARD_INFO standard;
    FILE_ID_INFO id;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard));
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id));
    EXPECT_EQ(standard.EndOfFile, 5);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    EXPECT_EQ(standard.Directory, 0);
    uint64_t ino;
    memcpy(&ino, id.FileId, sizeof ino);
    EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(id.VolumeSerialNumber, static_cast<uint64_t>(st.st_dev));
    // The read-only attribute goes through a handle that cannot write the data; 0 leaves it.
    FILE_BASIC_INFO basic;
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    basic.FileAttributes = 0;
    ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_READONLY);
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_TRUE(SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0200, 0u);
    EXPECT_FALSE(SetFileInformationByHandle(h, FileStandardInfo, &basic, sizeof basic));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseFileHandle(h);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A search lists "." and ".." first, then by upper-cased name, whatever the host's order.
    for (const char *name : {"b", "A", "c.dat"}) {
        FILE *made = std::fopen(dir.file(name).c_str(), "w");
        ASSERT_NE(made, nullptr);
        std::fclose(made);
    }
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(wide(dir.path() + "/*.*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        names.emplace_back(data.cFileName, data.cFileName + std::char_traits<char16_t>::length(data.cFileName));
        if (names.back() == "f.txt") {
            EXPECT_EQ(data.nFileSizeLow, 5u);
            EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
        }
        if (names.back() == "l") {
            EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
        }
        if (names.back() == "b") {   // a name that goes while the search runs is passed over
            ASSERT_EQ(unlink(dir.file("c.dat").c_str()), 0);
        }
    } while (FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A", "b", "f.txt", "l", "Sub"}));
    EXPECT_FALSE(CloseHandle(search));   // a search ends with FindClose alone
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A plain name finds itself; the errors tell a missing name, folder and a file as folder.
    search = FindFirstFileW(wide(file).c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"f.txt");
    FindClose(search);
    const std::pair<std::string, DWORD> failures[] = {
        {dir.file("zz*"), ERROR_FILE_NOT_FOUND},
        {dir.file("missing"), ERROR_FILE_NOT_FOUND},
        {dir.file("missing/*"), ERROR_PATH_NOT_FOUND},
        {dir.file("f.txt/*"), ERROR_DIRECTORY},
        {dir.file("f.txt/x/*"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto &[pattern, error] : failures) {
        EXPECT_EQ(FindFirstFileW(wide(pattern).c_str(), &data), INVALID_HANDLE_VALUE) << pattern;
        EXPECT_EQ(GetLastError(), error) << pattern;
    }
}

// The order of a search's names: only ASCII letters fold, so a name's other bytes keep their
// place between them ("[" after "Z", "_" after both cases of every letter), a name comes
// before those it begins, and a byte past ASCII after every ASCII one. A pattern that does
// not match every name keeps that order and leaves the dots out where they do not match.
TEST(WinApi, SearchesListInTheFileSystemsOrder) {
    kvtest::TempDir dir("kv_winapi_order");
    const std::vector<std::string> byOrder = {"A", "ab", "a_", "Zeta", "[1]", "_z", "~", "\xC3\xA9t\xC3\xA9"};
    for (size_t i = byOrder.size(); i-- > 0;) {   // made in reverse, so no host order helps
        FILE *made = std::fopen(dir.file(byOrder[i].c_str()).c_str(), "w");
        ASSERT_NE(made, nullptr);
        std::fclose(made);
    }
    auto widen = [](const std::string &host) {
        std::u16string wide(host.size(), u'\0');
        wide.resize(WidenHostBytes(host.data(), host.size(), wide.data(), false));
        return wide;
    };
    auto search = [&](const std::string &pattern) {
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(widen(dir.path() + "/" + pattern).c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        do names.emplace_back(data.cFileName);
        while (FindNextFileW(h, &data));
        FindClose(h);
        return names;
    };
    auto names = [&](std::vector<std::string> hosts) {
        std::vector<std::u16string> wide;
        for (const std::string &h : hosts) wide.push_back(widen(h));
        return wide;
    };
    std::vector<std::string> all = {".", ".."};
    all.insert(all.end(), byOrder.begin(), byOrder.end());
    EXPECT_EQ(search("*"), names(all));
    EXPECT_EQ(search("a*"), names({"A", "ab", "a_"}));
    EXPECT_EQ(search("?"), names({".", "A", "~"}));
}

// A search for names alone lists what a full search lists, in the same order, across the
// blocks its names are kept in (hundreds of long names), and its entries carry nothing but
// the name. An empty pattern names no folder to either.
TEST(WinApi, NamesOnlySearchesListWhatFullSearchesList) {
    kvtest::TempDir dir("kv_winapi_names_only");
    auto wide = [](const std::string &host) { return std::u16string(host.begin(), host.end()); };
    std::vector<std::string> made;
    for (int i = 0; i < 400; i++) {
        // Long names in a scrambled order, both cases, so that neither the host's order nor
        // the order they were made in gives the answer.
        int k = (i * 7919) % 400;
        std::string name = (k % 2 ? "Name_" : "name_") + std::string(180, static_cast<char>('a' + k % 26)) +
                           "_" + std::to_string(k);
        made.push_back(name);
        FILE *f = std::fopen(dir.file(name.c_str()).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(mkdir(dir.file("Sub").c_str(), 0777), 0);
    auto list = [&](const std::string &pattern, bool namesOnly) {
        std::vector<std::u16string> names;
        std::u16string w = wide(pattern);
        WIN32_FIND_DATAW data;
        HANDLE h = namesOnly ? FindFirstFileNamesW(w.c_str(), &data) : FindFirstFileW(w.c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            names.emplace_back(data.cFileName);
            if (namesOnly) {
                EXPECT_EQ(data.dwFileAttributes, 0u);
                EXPECT_EQ(data.nFileSizeLow | data.nFileSizeHigh | data.dwReserved0, 0u);
                EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime | data.ftLastWriteTime.dwHighDateTime, 0u);
            }
        } while (FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        FindClose(h);
        return names;
    };
    for (const char *pattern : {"*.*", "*", "name_a*", "N*_1?", "Sub", "*9"}) {
        std::vector<std::u16string> full = list(dir.path() + "/" + pattern, false);
        EXPECT_FALSE(full.empty()) << pattern;
        EXPECT_EQ(list(dir.path() + "/" + pattern, true), full) << pattern;
    }
    EXPECT_EQ(list(dir.path() + "/*", true).size(), made.size() + 3);   // with ".", ".." and Sub
    WIN32_FIND_DATAW data;
    for (bool namesOnly : {false, true}) {
        SetLastError(0);
        EXPECT_EQ(namesOnly ? FindFirstFileNamesW(u"", &data) : FindFirstFileW(u"", &data), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << namesOnly;
        EXPECT_EQ(namesOnly ? FindFirstFileNamesW(wide(dir.path() + "/zz*").c_str(), &data)
                            : FindFirstFileW(wide(dir.path() + "/zz*").c_str(), &data),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << namesOnly;
    }
}

// Names taken away by the Windows calls: each refuses what Windows keeps (a folder to
// DeleteFileW, a file to RemoveDirectoryW, a name taken to a plain move) and removes a folder's
// link as a link, its target kept.
TEST(WinApi, DeleteRemoveAndMoveRefuseWhatWindowsKeeps) {
    kvtest::TempDir dir("kv_winapi_remove");
    auto wide = [&](const char *name) {
        std::string host = dir.file(name);
        return std::u16string(host.begin(), host.end());
    };
    for (const char *name : {"f", "g"}) {
        FILE *f = std::fopen(dir.file(name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0777), 0);
    ASSERT_EQ(symlink("d", dir.file("dl").c_str()), 0);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(wide("dl").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(GetFileAttributesExW(wide("f").c_str(), 1, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    struct Refusal {
        const char *call;
        std::function<BOOL()> run;
        DWORD error;
    };
    const Refusal refusals[] = {
        {"DeleteFileW(d)", [&] { return DeleteFileW(wide("d").c_str()); }, ERROR_ACCESS_DENIED},
        {"DeleteFileW(dl)", [&] { return DeleteFileW(wide("dl").c_str()); }, ERROR_ACCESS_DENIED},
        {"DeleteFileW(missing)", [&] { return DeleteFileW(wide("missing").c_str()); }, ERROR_FILE_NOT_FOUND},
        {"RemoveDirectoryW(f)", [&] { return RemoveDirectoryW(wide("f").c_str()); }, ERROR_DIRECTORY},
        {"RemoveDirectoryW(f/x)", [&] { return RemoveDirectoryW(wide("f/x").c_str()); }, ERROR_PATH_NOT_FOUND},
        {"MoveFileExW(f, g)", [&] { return MoveFileExW(wide("f").c_str(), wide("g").c_str(), 0); }, ERROR_ALREADY_EXISTS},
        {"MoveFileExW(f, d, replace)",
         [&] { return MoveFileExW(wide("f").c_str(), wide("d").c_str(), MOVEFILE_REPLACE_EXISTING); },
         ERROR_ACCESS_DENIED},
        {"MoveFileExW(f, h, 2)", [&] { return MoveFileExW(wide("f").c_str(), wide("h").c_str(), 2); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Refusal &r : refusals) {
        EXPECT_FALSE(r.run()) << r.call;
        EXPECT_EQ(GetLastError(), r.error) << r.call;
    }
    struct stat st;
    EXPECT_TRUE(MoveFileExW(wide("f").c_str(), wide("g").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_NE(lstat(dir.file("f").c_str(), &st), 0);
    EXPECT_TRUE(RemoveDirectoryW(wide("dl").c_str()));
    EXPECT_NE(lstat(dir.file("dl").c_str(), &st), 0);
    EXPECT_EQ(lstat(dir.file("d").c_str(), &st), 0);
    EXPECT_TRUE(DeleteFileW(wide("g").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(wide("d").c_str()));
}

// Drive C: is the one fixed volume, and no developer volume; a name's volume is told by its
// drive letter, and a drive that is not there has no root.
TEST(WinApi, TheVolumeOfANameIsItsDrivesRoot) {
    Kv_wchar root[8];
    struct Row {
        const char16_t *path;
        const char16_t *volume;
    };
    const Row rows[] = {{u"C:\\tmp\\x", u"C:\\"}, {u"/tmp", u"C:\\"}, {u"rel", u"C:\\"}, {u"q:/x", u"Q:\\"},
                        {u"\\\\?\\c:\\x", u"C:\\"}};
    for (const Row &r : rows) {
        ASSERT_TRUE(GetVolumePathNameW(r.path, root, 8));
        EXPECT_EQ(std::u16string(root), std::u16string(r.volume));
    }
    EXPECT_FALSE(GetVolumePathNameW(u"\\\\server\\share\\x", root, 8));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(GetVolumePathNameW(u"C:\\x", root, 3));
    EXPECT_EQ(GetLastError(), 206u);
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), 3u);
    EXPECT_EQ(GetDriveTypeW(u"Q:\\"), 1u);
    HANDLE h = CreateFileW(u"C:\\", 0x80, 3, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t state[4] = {0xFFFF, 0x2000, 1, 0};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_QUERY_PERSISTENT_VOLUME_STATE, state, sizeof state, state, sizeof state, &got,
                                nullptr));
    EXPECT_EQ(got, 16u);
    EXPECT_EQ(state[0], 0u);
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_QUERY_PERSISTENT_VOLUME_STATE, state, 8, state, sizeof state, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseFileHandle(h);
}

// A variable is set, emptied and removed by its wide name; a name may begin with "=" (a drive's
// folder) but hold no other, and an escaped host byte reaches the host as that byte.
TEST(WinApi, EnvironmentVariablesBySetEnvironmentVariableW) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"KV_TEST_VAR", u"\u00e9\xdcff"));
    ASSERT_NE(getenv("KV_TEST_VAR"), nullptr);
    EXPECT_EQ(std::string(getenv("KV_TEST_VAR")), "\xc3\xa9\xff");
    ASSERT_TRUE(SetEnvironmentVariableW(u"KV_TEST_VAR", u""));
    ASSERT_NE(getenv("KV_TEST_VAR"), nullptr);
    EXPECT_EQ(std::string(getenv("KV_TEST_VAR")), "");
    ASSERT_TRUE(SetEnvironmentVariableW(u"KV_TEST_VAR", nullptr));
    EXPECT_EQ(getenv("KV_TEST_VAR"), nullptr);
    ASSERT_TRUE(SetEnvironmentVariableW(u"=Q:", u"Q:\\x"));
    ASSERT_NE(getenv("=Q:"), nullptr);
    EXPECT_EQ(std::string(getenv("=Q:")), "Q:\\x");
    ASSERT_TRUE(SetEnvironmentVariableW(u"=Q:", nullptr));
    EXPECT_EQ(getenv("=Q:"), nullptr);
    for (const char16_t *bad : {u"", u"A=B"}) {
        EXPECT_FALSE(SetEnvironmentVariableW(bad, u"x"));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

}  // namespace

namespace {

using namespace kv::win;

// The screen buffer of a terminal is its size, for console output only.
TEST(WinApi, AConsoleScreenBufferIsTheTerminalsWindow) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    struct winsize ws{};
    ws.ws_col = 132;
    ws.ws_row = 43;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    int output = open(ptsname(master), O_RDWR | O_NOCTTY);
    int input = open(ptsname(master), O_RDONLY | O_NOCTTY);
    ASSERT_GE(output, 0);
    ASSERT_GE(input, 0);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(HandleOfDescriptor(output), &info));
    EXPECT_EQ(info.dwSize.X, 132);
    EXPECT_EQ(info.dwSize.Y, 43);
    EXPECT_EQ(info.srWindow.Right - info.srWindow.Left + 1, 132);
    EXPECT_EQ(info.srWindow.Bottom - info.srWindow.Top + 1, 43);
    EXPECT_FALSE(GetConsoleScreenBufferInfo(HandleOfDescriptor(input), &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_FALSE(GetConsoleScreenBufferInfo(HandleOfDescriptor(pipeEnds[1]), &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    for (int fd : {output, input, master, pipeEnds[0], pipeEnds[1]}) close(fd);
}

}  // namespace
