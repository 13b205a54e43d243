// Modules/binascii/binascii_text.cpp: the older text forms: hexadecimal, quoted-printable (with the
// header variant that writes spaces as underscores) and single uuencoded lines.

#include "binascii_internal.h"

#include <cstring>

#include "internal/method_args.h"

namespace kv::binascii {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The digit table also gives values of 16 and above, for letters past 'f' and for non-digits, so
// the comparison keeps just the hex digits. Both cases work: 'a' and 'A' are 10, 'g' gives -1.
int hexValue(unsigned char c) noexcept { return _KvLong_DigitValue[c] < 16 ? _KvLong_DigitValue[c] : -1; }

bool isBlank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }

/// The quoted-printable encoder's two passes share one walk: a sink either counts or writes.
struct QpSink {
    unsigned char *out;   // null while counting
    Kv_ssize_t n = 0;
    // Tracks output rather than input: after an escape it is a hex digit, so an already escaped
    // blank is not taken for a bare one at a line end.
    int last = -1;        // the last byte written
    void put(unsigned char c) noexcept {
        if (out) out[n] = c;
        ++n;
        last = c;
    }
    void escape(unsigned char c) noexcept {
        put('=');
        put(static_cast<unsigned char>(kUpperHex[c >> 4]));
        put(static_cast<unsigned char>(kUpperHex[c & 15]));
    }
};

// Both passes of the encoder must see the same options, or the size counted by the first would not
// fit what the second writes.
struct QpOptions {
    bool quotetabs, istext, header, crlf;
};

// Encodes n bytes into the sink. Each step either escapes a byte, ends a line or copies a byte,
// and line holds the width of the current output line, which decides where a soft break is
// inserted.
void qpWalk(const unsigned char *in, Kv_ssize_t n, const QpOptions &o, QpSink &sink) noexcept {
    auto lineEnd = [&] {
        if (o.crlf) sink.put('\r');
        sink.put('\n');
    };
    Kv_ssize_t line = 0;
    for (Kv_ssize_t i = 0; i < n;) {
        unsigned char c = in[i];
        bool last = i + 1 == n;
        int next = last ? -1 : in[i + 1];
        // Escaped are bytes above 126, '=' itself, '_' in headers where it would mean a space, a
        // lone '.' on a line, line breaks outside text mode, a blank that ends the data, and
        // control characters. Tabs and spaces elsewhere join them only with quotetabs.
        bool escape = c > 126 || c == '=' || (o.header && c == '_') ||
                      (c == '.' && line == 0 && (last || next == '\n' || next == '\r' || next == 0)) ||
                      (!o.istext && (c == '\r' || c == '\n')) || (isBlank(c) && last) ||
                      (c < 33 && c != '\r' && c != '\n' && (o.quotetabs || !isBlank(c)));
        if (escape) {
            // An escape is never split. It goes on the current line only up to column 75, which
            // leaves room for the '=' of a soft break: at width 72 it still fits, at 73 a new line
            // starts.
            if (line + 3 >= 76) {
                sink.put('=');
                lineEnd();
                line = 0;
            }
            sink.escape(c);
            line += 3;
            ++i;
        } else if (o.istext && (c == '\n' || (c == '\r' && next == '\n'))) {
            // A blank was copied before it was known to end the line. It is taken back and written
            // as an escape, so "a " before a newline becomes "a=20". Earlier blanks of the run can
            // stay, as they no longer end the line.
            if (sink.last == ' ' || sink.last == '\t') {
                unsigned char blank = static_cast<unsigned char>(sink.last);
                --sink.n;
                sink.escape(blank);
            }
            lineEnd();
            line = 0;
            // A CR LF pair is consumed as one line end and written in the style chosen by o.crlf,
            // so mixed input comes out uniform.
            i += c == '\r' ? 2 : 1;
        } else {
            // Column 76 may be filled only by the last byte or one directly before a newline,
            // since no '=' has to follow it there.
            if (!last && next != '\n' && line + 1 >= 76) {
                sink.put('=');
                lineEnd();
                line = 0;
            }
            sink.put(o.header && c == ' ' ? '_' : c);
            ++line;
            ++i;
        }
    }
}

/// Copies the data into `out` (n bytes) without the runs of spaces and tabs that end a
/// line; returns the number of bytes copied.
Kv_ssize_t stripLineEndBlanks(const unsigned char *in, Kv_ssize_t n, unsigned char *out) noexcept {
    Kv_ssize_t w = 0;
    for (Kv_ssize_t i = 0; i < n;) {
        if (!isBlank(in[i])) {
            out[w++] = in[i++];
            continue;
        }
        Kv_ssize_t j = i;
        while (j < n && isBlank(in[j])) ++j;
        // The end of the data counts as a line end, but a CR without a following LF does not. "a
        // \t\nb " becomes "a\nb".
        bool atLineEnd = j == n || in[j] == '\n' || (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n');
        if (!atLineEnd) {
            std::memcpy(out + w, in + i, static_cast<size_t>(j - i));
            w += j - i;
        }
        i = j;
    }
    return w;
}


// Applies the same line-end test as stripLineEndBlanks and must change along with it. It lets
// qpDecode avoid the copy when there is nothing to strip.
bool hasLineEndBlanks(const unsigned char *in, Kv_ssize_t n) noexcept {
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (!isBlank(in[i])) continue;
        Kv_ssize_t j = i;
        while (j < n && isBlank(in[j])) ++j;
        if (j == n || in[j] == '\n' || (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n')) return true;
        i = j;
    }
    return false;
}

}  // namespace

// argv: hexstr, ignorechars
KvObject *hexDecode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data, ignorechars;
    if (data.fromAscii(argv[0]) < 0 || (argv[1] && ignorechars.fromBuffer(argv[1]) < 0)) return nullptr;
    IgnoreSet ignored(ignorechars, true);
    Output output;
    // Two digits make one byte, so half the input length is enough even before ignored characters
    // are taken out.
    unsigned char *out = output.open(data.len / 2);
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    int high = -1;
    for (Kv_ssize_t i = 0; i < data.len; ++i) {
        int v = hexValue(data.data[i]);
        if (v < 0) {
            // Reached only for non-digits, so listing a hex digit in ignorechars has no effect. An
            // ignored byte may also stand between the two digits of a pair: with ':' ignored,
            // "4:1" gives 0x41.
            if (ignored.contains(data.data[i])) continue;
            return codecError(st, "Non-hexadecimal digit found");
        }
        if (high < 0) {
            high = v;
        } else {
            out[w++] = static_cast<unsigned char>(high << 4 | v);
            high = -1;
        }
    }
    if (high >= 0) return codecError(st, "Odd number of hexadecimal digits");
    return output.finish(w);
}

// argv: data, sep, bytes_per_sep
KvObject *hexEncode(BinasciiModuleState *, KvObject *const *argv) noexcept {
    ByteArg data;
    if (data.fromBuffer(argv[0]) < 0) return nullptr;
    Kv_ssize_t perSep = 1;
    // The qualified name picks the helper outside this namespace, not the sizeArg of the binascii
    // module: it signals success by a true result and stores a signed value, which negative group
    // sizes need.
    if (argv[2] && !kv::sizeArg(argv[2], &perSep)) return nullptr;
    return _Kv_HexlifyWithSep(reinterpret_cast<const char *>(data.data), data.len, argv[1], perSep, 1);
}

// argv: data, header, strip_ws
KvObject *qpDecode(BinasciiModuleState *, KvObject *const *argv) noexcept {
    ByteArg data;
    bool header, stripWs;
    if (data.fromAscii(argv[0]) < 0 || truthArg(argv[1], false, &header) < 0 || truthArg(argv[2], false, &stripWs) < 0)
        return nullptr;
    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    unsigned char *stripped = nullptr;  // made only when there is something to strip
    if (stripWs && n > 0 && hasLineEndBlanks(in, n)) {
        stripped = static_cast<unsigned char *>(KvMem_Malloc(static_cast<size_t>(n)));
        if (!stripped) return KvErr_NoMemory();
        n = stripLineEndBlanks(in, n, stripped);
        in = stripped;
    }
    // Decoding never lengthens the data, as an escape turns three bytes into one, so n bytes are
    // enough. The minimum of 1 avoids a request for zero bytes.
    auto *out = static_cast<unsigned char *>(KvMem_Calloc(static_cast<size_t>(n > 0 ? n : 1), 1));
    if (!out) {
        KvMem_Free(stripped);
        return KvErr_NoMemory();
    }
    Kv_ssize_t w = 0;
    for (Kv_ssize_t i = 0; i < n;) {
        unsigned char c = in[i];
        if (c == '=') {
            // A lone '=' at the very end is dropped.
            if (i + 1 == n) break;
            unsigned char d = in[i + 1];
            if (d == '\n') {
                i += 2;
                continue;
            }
            // After "=\r" everything up to and including the next LF is skipped; without one,
            // decoding ends here.
            if (d == '\r') {
                const void *nl = std::memchr(in + i, '\n', static_cast<size_t>(n - i));
                if (!nl) break;
                i = static_cast<const unsigned char *>(nl) - in + 1;
                continue;
            }
            if (i + 2 < n && hexValue(d) >= 0 && hexValue(in[i + 2]) >= 0) {
                out[w++] = static_cast<unsigned char>(hexValue(d) << 4 | hexValue(in[i + 2]));
                i += 3;
                continue;
            }
            // Not a valid escape, so the '=' is kept and the bytes after it are read as ordinary
            // input: "=zz" stays "=zz".
            out[w++] = '=';
            ++i;
            continue;
        }
        // Only a literal underscore becomes a space. One written as "=5F" was decoded above and
        // stays an underscore.
        out[w++] = header && c == '_' ? ' ' : c;
        ++i;
    }
    KvObject *result = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), w);
    KvMem_Free(out);
    KvMem_Free(stripped);
    return result;
}

// argv: data, quotetabs, istext, header
KvObject *qpEncode(BinasciiModuleState *, KvObject *const *argv) noexcept {
    ByteArg data;
    QpOptions o{};
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], false, &o.quotetabs) < 0 ||
        truthArg(argv[2], true, &o.istext) < 0 || truthArg(argv[3], false, &o.header) < 0)
        return nullptr;
    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    const void *nl = n ? std::memchr(in, '\n', static_cast<size_t>(n)) : nullptr;
    // The first newline sets the style for the whole output. The comparison with in keeps the
    // look-back from reading before the buffer when the data starts with a newline.
    o.crlf = nl && nl != in && static_cast<const unsigned char *>(nl)[-1] == '\r';
    // The first walk only counts, which gives the exact size for the buffer that the second walk
    // fills.
    QpSink count{nullptr};
    qpWalk(in, n, o, count);
    auto *out = static_cast<unsigned char *>(KvMem_Calloc(static_cast<size_t>(count.n > 0 ? count.n : 1), 1));
    if (!out) return KvErr_NoMemory();
    QpSink write{out};
    qpWalk(in, n, o, write);
    KvObject *result = KvBytes_FromStringAndSize(reinterpret_cast<const char *>(out), write.n);
    KvMem_Free(out);
    return result;
}

KvObject *uuDecode(BinasciiModuleState *st, KvObject *arg) noexcept {
    ByteArg data;
    if (data.fromAscii(arg) < 0) return nullptr;
    const unsigned char *in = data.data;
    Kv_ssize_t n = data.len;
    if (n == 0) return codecError(st, "Missing length byte");
    // The mask maps both space and '`' to 0, so either can stand for an empty line; '#' gives 3.
    Kv_ssize_t length = (in[0] - 0x20) & 0x3F;
    Output output;
    unsigned char *out = output.open(length);
    if (!out) return nullptr;
    Kv_ssize_t i = 1, w = 0;
    uint32_t bits = 0;
    int held = 0;
    while (w < length) {
        uint32_t v = 0;  // a short line is completed with zero values
        if (i < n) {
            unsigned char c = in[i++];
            if (c == '\n' || c == '\r') v = 0;
            else if (c >= 0x20 && c <= 0x60) v = (c - 0x20) & 0x3F;
            else return codecError(st, "Illegal char");
        }
        // Six bits come in per character and a byte goes out once eight are held. For "#0V%T" the
        // values 16 and 54 give 1078 with 12 bits held; shifted right by 4 that is 67, 'C', and
        // the 4 bits left over start the next byte.
        bits = bits << 6 | v;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[w++] = static_cast<unsigned char>(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    // Once the announced bytes are decoded, only zero padding and line ends may follow; other
    // characters mean the length byte and the data disagree.
    for (; i < n; ++i) {
        unsigned char c = in[i];
        if (c != ' ' && c != '`' && c != '\n' && c != '\r') return codecError(st, "Trailing garbage");
    }
    return output.finish(w);
}

// argv: data, backtick
KvObject *uuEncode(BinasciiModuleState *st, KvObject *const *argv) noexcept {
    ByteArg data;
    bool backtick;
    if (data.fromBuffer(argv[0]) < 0 || truthArg(argv[1], false, &backtick) < 0) return nullptr;
    Kv_ssize_t n = data.len;
    // The length must fit in a single character; 45 bytes give 'M', 0x20 + 45.
    if (n > 45) return codecError(st, "At most 45 bytes at once");
    auto charOf = [backtick](unsigned v) { return static_cast<unsigned char>(v == 0 && backtick ? '`' : 0x20 + v); };
    Output output;
    // One length character, four characters per started group of three bytes, and the newline: 4
    // bytes need 2 + 4 * 2 = 10.
    unsigned char *out = output.open(2 + 4 * ((n + 2) / 3));
    if (!out) return nullptr;
    Kv_ssize_t w = 0;
    out[w++] = charOf(static_cast<unsigned>(n));
    for (Kv_ssize_t i = 0; i < n; i += 3) {
        uint32_t x = 0;
        // A short last group is filled with zero bytes. The length character tells the decoder how
        // many bytes are real.
        for (int k = 0; k < 3; ++k) x = x << 8 | (i + k < n ? data.data[i + k] : 0);
        for (int k = 3; k >= 0; --k) out[w++] = charOf((x >> (6 * k)) & 0x3F);
    }
    out[w++] = '\n';
    return output.finish(w);
}

}  // namespace kv::binascii
