// tests/capi/winapi_test.cpp: the Windows API stand-ins: region allocation and release,
// thread-local slots, the per-thread last-error code, the random source and the system
// texts of error codes.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../../windows/winapi.h"
#include "Kavrel.h"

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
    } bad[] = {{nullptr, 4096, MEM_COMMIT, PAGE_READWRITE},
               {reinterpret_cast<LPVOID>(0x10000), 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE},
               {nullptr, 4096, MEM_COMMIT | MEM_RESERVE, 0x40},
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
