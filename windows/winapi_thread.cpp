// windows/winapi_thread.cpp: thread-local slots over pthread keys, and the per-thread
// last-error code (a thread_local of its own; errno is never read or written for it).

#include "winapi.h"

#include <pthread.h>

namespace kv::win {
namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() noexcept { return lastError; }
void SetLastError(DWORD code) noexcept { lastError = code; }

DWORD TlsAlloc() noexcept {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    // pthread keys are small integers on Linux; keep the Windows failure value free.
    if (static_cast<uint64_t>(key) >= TLS_OUT_OF_INDEXES) {
        pthread_key_delete(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD index) noexcept {
    if (pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

LPVOID TlsGetValue(DWORD index) noexcept {
    // As on Windows, success clears the last-error code, which is how a caller can tell
    // a stored null from a bad index.
    SetLastError(ERROR_SUCCESS);
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, LPVOID value) noexcept {
    if (pthread_setspecific(static_cast<pthread_key_t>(index), value) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

}  // namespace kv::win
