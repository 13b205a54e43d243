// windows/winapi_console.cpp: the console calls over a terminal: handles and modes, line
// input through the line editor with the console's input buffer, and UTF-16 output.
// Invariant: `pending` holds the units of the last line that no ReadConsoleW has taken
// yet; a new line is edited only when it is empty. The input lock covers both.

#include "winapi.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

#include "console_internal.h"
#include "internal/codecs.h"
#include "internal/utf8_unit.h"
#include "winapi_handles.h"

namespace kv::win {
namespace {

std::mutex inputLock;
std::u16string pending;
std::deque<std::u32string> history;
std::atomic<int> column{0};
// The output line so far (see console::outputLine), under its own lock: writes do not take
// the input lock. A line longer than kLineKept is forgotten until the next line feed.
std::mutex lineLock;
std::string lineText;
bool lineKnown = true;
constexpr size_t kLineKept = 4096;

bool isTerminal(int fd) noexcept { return fd >= 0 && isatty(fd) == 1; }

/// Console input: a terminal descriptor open for reading only, or the standard input.
bool isConsoleInput(int fd) noexcept {
    if (!isTerminal(fd)) return false;
    int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    return access == O_RDONLY || (access == O_RDWR && fd == 0);
}

/// The descriptor of a console handle of the wanted direction, else -1 with the last error.
int consoleFd(HANDLE h, bool input) noexcept {
    int fd = fdOfHandle(h);
    if (!isTerminal(fd) || isConsoleInput(fd) != input) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return fd;
}

void appendUnits(std::u16string &out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

/// The column after `text` is shown from `col`: escape sequences take no room, a tab runs to
/// the next multiple of 8, a line feed or carriage return goes back to the margin.
int columnAfter(const std::string &text, int col) noexcept {
    enum { Plain, Esc, Csi } state = Plain;
    for (unsigned char b : text) {
        if (state == Esc) {
            state = b == '[' ? Csi : Plain;
            continue;
        }
        if (state == Csi) {
            if (b >= 0x40 && b <= 0x7E) state = Plain;
            continue;
        }
        if (b == 0x1B) state = Esc;
        else if (b == '\n' || b == '\r') col = 0;
        else if (b == '\b') col = col > 0 ? col - 1 : 0;
        else if (b == '\t') col += 8 - col % 8;
        else if (b >= 0x20 && (b & 0xC0) != 0x80 && b != 0x7F) col++;
    }
    return col;
}

/// Where the editor echoes: the input descriptor when it can be written, else the same
/// terminal opened for writing (closed by the caller when it differs from `in`).
int echoFd(int in) noexcept {
    if ((fcntl(in, F_GETFL) & O_ACCMODE) != O_RDONLY) return in;
    char name[256];
    if (ttyname_r(in, name, sizeof name) != 0) return -1;
    return ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

namespace console {
int outputColumn() noexcept { return column.load(std::memory_order_relaxed); }
void setOutputColumn(int c) noexcept {
    column.store(c, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lineLock);
    lineText.clear();
    lineKnown = c == 0;
}
bool outputLine(std::string &text) {
    std::lock_guard<std::mutex> hold(lineLock);
    if (!lineKnown) return false;
    text = lineText;
    return true;
}
}  // namespace console

HANDLE GetStdHandle(DWORD which) noexcept {
    int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : which == STD_ERROR_HANDLE ? 2 : -1;
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (fcntl(fd, F_GETFD) < 0) return nullptr;  // no such standard device
    return handleOfFd(fd);
}

BOOL GetConsoleMode(HANDLE h, DWORD *mode) noexcept {
    int fd = fdOfHandle(h);
    if (!isTerminal(fd) || !mode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    *mode = isConsoleInput(fd) ? ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE
                               : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
    return 1;
}

BOOL GetNumberOfConsoleInputEvents(HANDLE h, DWORD *count) noexcept {
    int fd = consoleFd(h, true);
    if (fd < 0 || !count) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) < 0) waiting = 0;
    std::lock_guard<std::mutex> hold(inputLock);
    *count = static_cast<DWORD>(pending.size()) + static_cast<DWORD>(waiting);
    return 1;
}

BOOL GetConsoleScreenBufferInfo(HANDLE h, CONSOLE_SCREEN_BUFFER_INFO *info) noexcept {
    int fd = consoleFd(h, false);
    struct winsize ws;
    if (fd < 0 || !info || ioctl(fd, TIOCGWINSZ, &ws) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    auto clamp = [](unsigned short n) { return static_cast<int16_t>(n > 0x7FFF ? 0x7FFF : n); };
    int16_t columns = clamp(ws.ws_col), lines = clamp(ws.ws_row);
    *info = CONSOLE_SCREEN_BUFFER_INFO{};
    info->dwSize = {columns, lines};
    info->wAttributes = 0x7;   // FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE
    info->srWindow = {0, 0, static_cast<int16_t>(columns - 1), static_cast<int16_t>(lines - 1)};
    info->dwMaximumWindowSize = {columns, lines};
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL ReadConsoleW(HANDLE h, Kv_wchar *buffer, DWORD count, DWORD *read, void *control) noexcept {
    int fd = consoleFd(h, true);
    if (fd < 0) return 0;
    if (!buffer || !read || control) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *read = 0;
    if (count == 0) return 1;
    std::lock_guard<std::mutex> hold(inputLock);
    if (pending.empty()) {
        int out = echoFd(fd);
        std::u32string line;
        console::LineEnd end = console::editLine(fd, out, history, line);
        if (out >= 0 && out != fd) ::close(out);
        if (end == console::LineEnd::Interrupted) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 1;
        }
        for (char32_t c : line) appendUnits(pending, c);
        pending += u"\r\n";
    }
    DWORD n = count < pending.size() ? count : static_cast<DWORD>(pending.size());
    pending.copy(buffer, n);
    pending.erase(0, n);
    *read = n;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL WriteConsoleW(HANDLE h, const Kv_wchar *buffer, DWORD count, DWORD *written, void *) noexcept {
    int fd = consoleFd(h, false);
    if (fd < 0) return 0;
    if (written) *written = 0;
    if (count == 0) return 1;
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text;
    text.reserve(static_cast<size_t>(count) * 3);
    for (DWORD i = 0; i < count; i++) {
        char32_t c = buffer[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && buffer[i + 1] >= 0xDC00 && buffer[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (buffer[++i] - 0xDC00u);
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;  // the console shows a lone surrogate as the replacement character
        char buf[4];
        text.append(buf, static_cast<size_t>(kv::writeUtf8(c, buf)));
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(WinErrorFromHost(errno));
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    column.store(columnAfter(text, column.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(lineLock);
        size_t feed = text.rfind('\n');
        if (feed != std::string::npos) {
            lineText.assign(text, feed + 1);
            lineKnown = true;
        } else if (lineKnown) {
            lineText += text;
        }
        if (lineText.size() > kLineKept) {
            lineText.clear();
            lineKnown = false;
        }
    }
    if (written) *written = count;
    return 1;
}

}  // namespace kv::win
