// windows/winapi_debug.cpp: the debugger-output stand-in (see winapi_debug.h). Everything
// lives on the stack: the fatal-error path calls this after its own state may be broken.

#include "winapi_debug.h"
#include "winapi_utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace kv::win {
namespace {

constexpr size_t kPathMax = 4096;

// The sink's host path: drive C: is the root, and either slash separates.
bool sinkPath(char (&out)[kPathMax]) noexcept {
    const char *sink = std::getenv("KAVREL_DEBUG_SINK");
    if (sink == nullptr || *sink == 0) return false;
    if ((sink[0] == 'C' || sink[0] == 'c') && sink[1] == ':') sink += 2;
    size_t n = 0;
    for (; sink[n] != 0; n++) {
        if (n + 1 >= kPathMax) return false;
        out[n] = sink[n] == '\\' ? '/' : sink[n];
    }
    out[n] = 0;
    return n > 0;
}

void writeAll(int fd, const char *data, size_t size) noexcept {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return;  // a sink that refuses is ignored, as a debugger that went away
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void OutputDebugStringW(const Kv_wchar *text) noexcept {
    char path[kPathMax];
    if (text == nullptr || !sinkPath(path)) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char buf[512];
    size_t used = 0;
    for (size_t i = 0;; i++) {
        uint32_t c = text[i];
        if (c == 0) break;
        if (c >= 0xD800 && c < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
        if (used + 5 > sizeof buf) {  // room for the widest character and the NUL
            writeAll(fd, buf, used);
            used = 0;
        }
        used += writeUtf8(c, buf + used);
    }
    buf[used++] = 0;
    writeAll(fd, buf, used);
    close(fd);
}

}  // namespace kv::win
