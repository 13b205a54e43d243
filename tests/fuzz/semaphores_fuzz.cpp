// tests/fuzz/semaphores_fuzz.cpp: arbitrary text as the list of semaphores a started program
// is handed, which reaches the runtime from the environment its parent (any program) gave
// it. The list reader must take only descriptors that hold a semaphore block and arrived
// open, never give one descriptor to two handles, and end quietly at anything malformed.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "winapi_sync.h"

namespace {

// The number the seeds list a real block under.
constexpr int kListed = 77;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static HANDLE semaphore = kv::win::CreateSemaphoreA(nullptr, 1, 4, nullptr);
    if (!semaphore) kvfuzz::finding("no semaphore to hand over");
    // A block handed over as a parent hands it, open without close-on-exec; once a handle
    // owns the descriptor (close-on-exec then), later inputs find it taken.
    int flags = fcntl(kListed, F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) {
        int copy = kv::win::SharedSemaphoreDescriptorCopy(semaphore);
        if (copy < 0 || dup2(copy, kListed) != kListed) kvfuzz::finding("no descriptor to hand over");
        close(copy);
    }
    std::string list(reinterpret_cast<const char *>(data), size);   // NUL-terminated, cut at the first NUL
    kv::win::SemaphoreAdoptInherited(list.c_str());
    return 0;
}
