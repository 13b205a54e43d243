// windows/console_line_editor.cpp: the console's line input on a terminal: raw mode for the
// time a line is edited, keys decoded from the terminal's bytes and escape sequences, and
// the line redrawn with relative cursor moves.
// Invariant: termPos_ is where the terminal's cursor stands, in cells from the start of the
// line; a line that ends exactly at the right margin is followed by "\r\n", so that the
// cursor never sits in the terminal's pending-wrap state, where its column is ambiguous.

#include "console_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "internal/utf8_unit.h"

namespace kv::win {
namespace {

// The settings to put back, published for RestoreConsoleTerminal (which may run in a
// signal handler): savedSettings is written before rawFd is set.
std::atomic<int> rawFd{-1};
struct termios savedSettings;
std::atomic<bool> exitHookInstalled{false};

void restoreAtExit() noexcept { RestoreConsoleTerminal(); }

/// Raw mode for its lifetime: no line discipline, no echo, no signal keys (the editor
/// handles those itself, after the settings are back).
class RawMode {
public:
    explicit RawMode(int fd) noexcept {
        if (tcgetattr(fd, &saved_) < 0) return;
        struct termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        savedSettings = saved_;
        rawFd.store(fd, std::memory_order_release);
        if (!exitHookInstalled.exchange(true)) std::atexit(restoreAtExit);
        if (tcsetattr(fd, TCSANOW, &raw) < 0) {
            rawFd.store(-1);
            return;
        }
        active_ = true;
    }
    ~RawMode() {
        if (active_) RestoreConsoleTerminal();
    }
    RawMode(const RawMode &) = delete;
    RawMode &operator=(const RawMode &) = delete;
    /// The terminal's own key for `which` (VINTR, VQUIT, VEOF, VERASE), or -1 when disabled.
    int key(int which) const noexcept {
        cc_t c = saved_.c_cc[which];
        return c == _POSIX_VDISABLE ? -1 : c;
    }

private:
    struct termios saved_ {};
    bool active_ = false;
};

enum class KeyKind {
    Char, Enter, Left, Right, WordLeft, WordRight, Home, End, Backspace, Delete, Up, Down,
    Escape, Insert, Interrupt, Break, EndOfFile, Ignored, Cut, HungUp,
    KillToEnd, KillToStart, DeleteWordBack, ClearScreen,
};

struct Key {
    KeyKind kind;
    char32_t ch = 0;
};

enum class ByteRead { Got, Timeout, Cut, HungUp };

/// How long the rest of an escape sequence may take to arrive before Esc is taken alone.
constexpr int kSequenceWaitMs = 100;

ByteRead readByte(int fd, unsigned char *b, int timeoutMs) noexcept {
    for (;;) {
        if (timeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, timeoutMs);
            if (r == 0) return ByteRead::Timeout;
            if (r < 0) return errno == EINTR ? ByteRead::Cut : ByteRead::HungUp;
        }
        ssize_t n = ::read(fd, b, 1);
        if (n == 1) return ByteRead::Got;
        if (n < 0 && errno == EINTR) return ByteRead::Cut;
        if (n < 0 && errno == EAGAIN) {  // a non-blocking descriptor: wait for input
            timeoutMs = -1;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno == EINTR) return ByteRead::Cut;
            continue;
        }
        return ByteRead::HungUp;
    }
}

bool isWide(char32_t c) noexcept {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
           (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool isControl(char32_t c) noexcept { return c < 0x20 || c == 0x7F; }

bool isBlank(char32_t c) noexcept { return c == U' ' || c == U'\t'; }

class Editor {
public:
    Editor(int in, int out, const RawMode &mode, std::deque<std::u32string> &history) noexcept
        : in_(in), out_(out), mode_(mode), history_(history), historyAt_(history.size()) {
        winsize ws{};
        if (ioctl(out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width_ = ws.ws_col;
        start_ = console::outputColumn() % width_;
    }

    console::LineEnd run(std::u32string &line) {
        for (;;) {
            Key k = nextKey();
            switch (k.kind) {
                case KeyKind::Char: insert(k.ch); break;
                case KeyKind::Left: if (cursor_ > 0) place(cursor_ - 1); break;
                case KeyKind::Right: if (cursor_ < text_.size()) place(cursor_ + 1); break;
                case KeyKind::Home: place(0); break;
                case KeyKind::End: place(text_.size()); break;
                case KeyKind::WordLeft: place(wordStartBefore(cursor_)); break;
                case KeyKind::WordRight: {
                    size_t at = cursor_;
                    while (at < text_.size() && !isBlank(text_[at])) at++;
                    while (at < text_.size() && isBlank(text_[at])) at++;
                    place(at);
                    break;
                }
                case KeyKind::Backspace:
                    if (cursor_ > 0) {
                        text_.erase(cursor_ - 1, 1);
                        cursor_--;
                        redraw();
                    }
                    break;
                case KeyKind::Delete:
                    if (cursor_ < text_.size()) {
                        text_.erase(cursor_, 1);
                        redraw();
                    }
                    break;
                case KeyKind::Up:
                    if (historyAt_ > 0) {
                        if (historyAt_ == history_.size()) draft_ = text_;
                        recall(history_[--historyAt_]);
                    }
                    break;
                case KeyKind::Down:
                    if (historyAt_ < history_.size()) {
                        historyAt_++;
                        recall(historyAt_ == history_.size() ? draft_ : history_[historyAt_]);
                    }
                    break;
                case KeyKind::KillToEnd:
                    if (cursor_ < text_.size()) {
                        text_.erase(cursor_);
                        redraw();
                    }
                    break;
                case KeyKind::KillToStart:
                    if (cursor_ > 0) {
                        text_.erase(0, cursor_);
                        cursor_ = 0;
                        redraw();
                    }
                    break;
                case KeyKind::DeleteWordBack: {
                    size_t at = wordStartBefore(cursor_);
                    if (at < cursor_) {
                        text_.erase(at, cursor_ - at);
                        cursor_ = at;
                        redraw();
                    }
                    break;
                }
                case KeyKind::ClearScreen: clearScreen(); break;
                case KeyKind::Escape: recall(std::u32string()); break;
                case KeyKind::Insert: overwrite_ = !overwrite_; break;
                case KeyKind::EndOfFile:
                    if (!text_.empty()) break;
                    insert(0x1A);  // what typing Ctrl+Z would show
                    [[fallthrough]];
                case KeyKind::Enter:
                    finishLine();
                    if (!text_.empty() && text_[0] != 0x1A && (history_.empty() || history_.back() != text_)) {
                        history_.push_back(text_);
                        if (history_.size() > kHistoryLines) history_.pop_front();
                    }
                    line = text_;
                    return console::LineEnd::Entered;
                case KeyKind::HungUp:
                    line.assign(1, U'\x1a');
                    return console::LineEnd::Entered;
                case KeyKind::Interrupt:
                case KeyKind::Break:
                    // The line is dropped, as the console drops it; the cursor goes past it so
                    // that whatever the program prints next starts below.
                    place(text_.size());
                    flush();
                    console::setOutputColumn((start_ + termPos_) % width_);
                    key_ = k.kind;
                    return console::LineEnd::Interrupted;
                case KeyKind::Cut:
                    flush();
                    console::setOutputColumn((start_ + termPos_) % width_);
                    key_ = k.kind;
                    return console::LineEnd::Interrupted;
                case KeyKind::Ignored: break;
            }
            flush();
        }
    }

    /// The key that interrupted the line (Interrupt, Break or Cut).
    KeyKind interruptKey() const noexcept { return key_; }

private:
    static constexpr size_t kHistoryLines = 50;

    Key nextKey() {
        unsigned char b;
        if (pushed_ >= 0) {
            b = static_cast<unsigned char>(pushed_);
            pushed_ = -1;
        } else {
            ByteRead r = readByte(in_, &b, -1);
            if (r == ByteRead::Cut) return {KeyKind::Cut};
            if (r != ByteRead::Got) return {KeyKind::HungUp};
        }
        if (b == '\r' || b == '\n') return {KeyKind::Enter};
        if (b == mode_.key(VINTR)) return {KeyKind::Interrupt};
        if (b == mode_.key(VQUIT)) return {KeyKind::Break};
        if (b == mode_.key(VEOF)) return {KeyKind::EndOfFile};
        if (b == mode_.key(VERASE) || b == 0x7F || b == 0x08) return {KeyKind::Backspace};
        if (b == 0x1B) return escapeSequence();
        if (b < 0x20) return controlKey(b);
        if (b < 0x80) return {KeyKind::Char, b};
        Key k = utf8Character(b);
        if (k.kind == KeyKind::Char && k.ch >= 0x80 && k.ch <= 0x9F) return {KeyKind::Ignored};
        return k;
    }

    /// The editing keys a terminal user expects. Tab and Ctrl+Z are typed into the line (Ctrl+Z
    /// alone on a line is the end of input); any other control key would only put a character
    /// into the line that the reader must then refuse, so it does nothing.
    static Key controlKey(unsigned char b) {
        switch (b) {
            case '\t': return {KeyKind::Char, b};
            case 0x1A: return {KeyKind::Char, b};
            case 0x01: return {KeyKind::Home};            // Ctrl+A
            case 0x05: return {KeyKind::End};             // Ctrl+E
            case 0x0B: return {KeyKind::KillToEnd};       // Ctrl+K
            case 0x15: return {KeyKind::KillToStart};     // Ctrl+U
            case 0x17: return {KeyKind::DeleteWordBack};  // Ctrl+W
            case 0x0C: return {KeyKind::ClearScreen};     // Ctrl+L
            default: return {KeyKind::Ignored};
        }
    }

    Key escapeSequence() {
        unsigned char b;
        ByteRead r = readByte(in_, &b, kSequenceWaitMs);
        if (r == ByteRead::Cut) return {KeyKind::Cut};
        if (r != ByteRead::Got) return {KeyKind::Escape};
        if (b == 'O') {  // SS3: the keypad's application mode
            if (readByte(in_, &b, kSequenceWaitMs) != ByteRead::Got) return {KeyKind::Ignored};
            return finalKey(b, "");
        }
        if (b != '[') {  // Esc, then another key pressed quickly
            pushed_ = b;
            return {KeyKind::Escape};
        }
        std::string params;
        for (;;) {
            if (readByte(in_, &b, kSequenceWaitMs) != ByteRead::Got) return {KeyKind::Ignored};
            if (b >= 0x40 && b <= 0x7E) return finalKey(b, params);
            if (params.size() < 16) params += static_cast<char>(b);
        }
    }

    static Key finalKey(unsigned char final, const std::string &params) {
        // "1;5C": the modifier after the semicolon; 5 is Ctrl.
        bool ctrl = params.size() >= 3 && params.compare(params.size() - 2, 2, ";5") == 0;
        switch (final) {
            case 'A': return {KeyKind::Up};
            case 'B': return {KeyKind::Down};
            case 'C': return {ctrl ? KeyKind::WordRight : KeyKind::Right};
            case 'D': return {ctrl ? KeyKind::WordLeft : KeyKind::Left};
            case 'H': return {KeyKind::Home};
            case 'F': return {KeyKind::End};
            case '~': {
                int n = std::atoi(params.c_str());
                if (n == 1 || n == 7) return {KeyKind::Home};
                if (n == 4 || n == 8) return {KeyKind::End};
                if (n == 3) return {KeyKind::Delete};
                if (n == 2) return {KeyKind::Insert};
                return {KeyKind::Ignored};
            }
            default: return {KeyKind::Ignored};
        }
    }

    Key utf8Character(unsigned char lead) {
        int more = (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        if (more < 0) return {KeyKind::Char, 0xFFFD};
        char32_t c = lead & (0x3F >> more);
        for (int i = 0; i < more; i++) {
            unsigned char b;
            ByteRead r = readByte(in_, &b, kSequenceWaitMs);
            if (r == ByteRead::Cut) return {KeyKind::Cut};
            if (r != ByteRead::Got) return {KeyKind::Char, 0xFFFD};
            if ((b & 0xC0) != 0x80) {
                pushed_ = b;
                return {KeyKind::Char, 0xFFFD};
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        return {KeyKind::Char, c};
    }

    /// Cells of `c` when it starts at absolute column `col`, and its look on the terminal.
    int cells(char32_t c, int col, std::string *look) const {
        if (c == U'\t') {
            int n = 8 - col % 8;
            if (look) look->append(static_cast<size_t>(n), ' ');
            return n;
        }
        if (isControl(c)) {  // shown as ^X, as the console shows Ctrl+Z
            if (look) {
                *look += '^';
                *look += static_cast<char>(c ^ 0x40);
            }
            return 2;
        }
        if (look) {
            char buf[4];
            look->append(buf, static_cast<size_t>(kv::writeUtf8(c, buf)));
        }
        return isWide(c) ? 2 : 1;
    }

    /// Cells from the start of the line to the character at `index`.
    int offsetOf(size_t index) const {
        int col = 0;
        for (size_t i = 0; i < index; i++) col += cells(text_[i], start_ + col, nullptr);
        return col;
    }

    void csi(int n, char final) {
        if (n <= 0) return;
        pending_ += "\x1b[" + std::to_string(n) + final;
    }

    void moveTo(int target) {
        int from = start_ + termPos_, to = start_ + target;
        int fromRow = from / width_, toRow = to / width_, toCol = to % width_;
        if (fromRow == toRow) {
            int delta = toCol - from % width_;
            csi(delta, 'C');
            csi(-delta, 'D');
        } else {
            csi(fromRow - toRow, 'A');
            csi(toRow - fromRow, 'B');
            pending_ += '\r';
            csi(toCol, 'C');
        }
        termPos_ = target;
    }

    /// After writing up to `end` cells: step off the right margin (see the invariant).
    void settle(int end) {
        termPos_ = end;
        if (end > 0 && (start_ + end) % width_ == 0) pending_ += "\r\n";
    }

    void place(size_t at) {
        cursor_ = at;
        moveTo(offsetOf(at));
    }

    void redraw() {
        moveTo(0);
        std::string look;
        int col = 0;
        for (char32_t c : text_) col += cells(c, start_ + col, &look);
        pending_ += look;
        settle(col);
        pending_ += "\x1b[J";  // whatever a longer line left behind
        moveTo(offsetOf(cursor_));
    }

    void insert(char32_t c) {
        if (overwrite_ && cursor_ < text_.size()) {
            text_[cursor_++] = c;
            redraw();
            return;
        }
        text_.insert(cursor_, 1, c);
        cursor_++;
        if (cursor_ < text_.size()) {
            redraw();
            return;
        }
        std::string look;  // typing at the end: only the new character is written
        int end = termPos_ + cells(c, start_ + termPos_, &look);
        pending_ += look;
        settle(end);
    }

    /// Where the word that ends at `at` starts, blanks after it included.
    size_t wordStartBefore(size_t at) const {
        while (at > 0 && isBlank(text_[at - 1])) at--;
        while (at > 0 && !isBlank(text_[at - 1])) at--;
        return at;
    }

    /// Clears the screen and draws the prompt (the text the console wrote on this line before
    /// the edit began) and the line at the top. A prompt the console did not keep is left out
    /// and the line starts at the margin.
    void clearScreen() {
        pending_ += "\x1b[H\x1b[2J";
        std::string prompt;
        if (console::outputLine(prompt)) pending_ += prompt;
        else start_ = 0;
        termPos_ = 0;
        redraw();
    }

    void recall(const std::u32string &text) {
        text_ = text;
        cursor_ = text_.size();
        redraw();
    }

    void finishLine() {
        place(text_.size());
        pending_ += "\r\n";
        flush();
        console::setOutputColumn(0);
    }

    void flush() {
        size_t done = 0;
        while (done < pending_.size()) {
            ssize_t n = ::write(out_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a terminal that cannot show the echo still takes the line
            done += static_cast<size_t>(n);
        }
        pending_.clear();
    }

    int in_, out_;
    const RawMode &mode_;
    std::deque<std::u32string> &history_;
    size_t historyAt_;
    std::u32string text_, draft_;
    size_t cursor_ = 0;
    int width_ = 80;
    int start_ = 0;
    int termPos_ = 0;
    bool overwrite_ = false;
    int pushed_ = -1;
    std::string pending_;
    KeyKind key_ = KeyKind::Cut;
};

/// Delivers the console's control event for a key, as the terminal would have: to the
/// terminal's foreground process group when this process leads it, else to this process.
void deliverControlEvent(int fd, int hostSignal) noexcept {
    pid_t group = tcgetpgrp(fd);
    if (group > 0 && group == getpgrp()) kill(-group, hostSignal);
    else kill(getpid(), hostSignal);
}

}  // namespace

void RestoreConsoleTerminal() noexcept {
    int fd = rawFd.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        int saved = errno;
        tcsetattr(fd, TCSANOW, &savedSettings);
        errno = saved;
    }
}

namespace console {

LineEnd editLine(int in, int out, std::deque<std::u32string> &history, std::u32string &line) {
    KeyKind key;
    {
        RawMode mode(in);
        Editor editor(in, out, mode, history);
        if (editor.run(line) == LineEnd::Entered) return LineEnd::Entered;
        key = editor.interruptKey();
    }  // the settings are back before any signal can end the process
    if (key == KeyKind::Interrupt) deliverControlEvent(in, HostSignalFromCrt(CRT_SIGINT));
    else if (key == KeyKind::Break) deliverControlEvent(in, HostSignalFromCrt(CRT_SIGBREAK));
    return LineEnd::Interrupted;
}

}  // namespace console
}  // namespace kv::win
