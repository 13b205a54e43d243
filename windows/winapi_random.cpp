// windows/winapi_random.cpp: BCryptGenRandom over getrandom(2).

#include "winapi.h"

#include <cerrno>
#include <sys/random.h>

namespace kv::win {

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG length,
                         ULONG flags) noexcept {
    if (algorithm != nullptr || flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG ||
        (buffer == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    size_t done = 0;
    while (done < length) {
        // Large requests come back in pieces, and a signal can interrupt a read.
        ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += static_cast<size_t>(n);
    }
    return STATUS_SUCCESS;
}

}  // namespace kv::win
