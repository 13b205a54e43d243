// Kavrel/traceback_print.cpp: the native traceback printer: header, one file-and-line line
// per entry with its stripped source line, runs of identical entries collapsed.
// Source files are read afresh for every entry; nothing is cached.

#include "internal/traceback.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Kavrel.h"
#include "fileobject.h"
#include "internal/alloc_guard.h"
#include "internal/errors.h"
#include "internal/frameobject.h"
#include "internal/ref.h"
#include "internal/tokenizer.h"
#include "winapi.h"

namespace kv {
namespace {

constexpr long kDefaultLimit = 1000;
constexpr int kRepeatShown = 3;

/// sys.tracebacklimit as the printer uses it: 0 means print nothing; -1 on a lookup error.
long tracebackLimit(KvThreadState *tstate) {
    KvObject *sysdict = tstate->interp->sysdict;
    if (sysdict == nullptr) return kDefaultLimit;
    Ref key{KvUnicode_FromString("tracebacklimit")};
    if (!key) return -1;
    KvObject *value = nullptr;
    if (KvDict_GetItemRef(sysdict, key.get(), &value) < 0) return -1;
    Ref limitObj{value};
    if (!limitObj || !KvLong_Check(limitObj.get())) return kDefaultLimit;
    int overflow = 0;
    Kv_long limit = KvLong_AsLongAndOverflow(limitObj.get(), &overflow);
    if (overflow > 0) return 2147483647L;
    if (overflow < 0 || limit <= 0) return 0;
    return limit;
}

int writeRepeated(KvObject *file, long count) {
    long extra = count - kRepeatShown;
    Ref text{KvUnicode_FromFormat(extra == 1 ? "  [Previous line repeated %ld more time]\n"
                                             : "  [Previous line repeated %ld more times]\n",
                                  extra)};
    if (!text) return -1;
    return KvFile_WriteObject(text.get(), file, Kv_PRINT_RAW);
}

/// The source line under an entry; only a keyboard interrupt makes it fail.
int writeEntrySource(KvObject *file, KvObject *filename, int line) {
    if (_Kv_DisplaySourceLine(file, filename, line, 4, nullptr, nullptr) == 0) return 0;
    if (KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) return -1;
    KvErr_Clear();
    return 0;
}

int printEntries(KvObject *file, KvTracebackObject *head, long limit) {
    long depth = 0;
    for (KvTracebackObject *t = head; t != nullptr; t = t->tb_next) ++depth;
    KvTracebackObject *tb = head;
    while (tb != nullptr && depth > limit) {
        tb = tb->tb_next;
        --depth;
    }
    KvObject *lastFile = nullptr;
    KvObject *lastName = nullptr;
    int lastLine = -1;
    long count = 0;
    for (; tb != nullptr; tb = tb->tb_next) {
        Ref code{reinterpret_cast<KvObject *>(KvFrame_GetCode(tb->tb_frame))};
        auto *co = reinterpret_cast<KvCodeObj *>(code.get());
        int line = tb->tb_lineno != -1 ? tb->tb_lineno : KvCode_Addr2Line(co, tb->tb_lasti);
        bool repeat = lastFile != nullptr && co->co_filename == lastFile && lastLine != -1 && line == lastLine &&
                      co->co_name == lastName;
        if (repeat) {
            if (++count > kRepeatShown) continue;
        } else {
            if (count > kRepeatShown && writeRepeated(file, count) < 0) return -1;
            lastFile = co->co_filename;
            lastName = co->co_name;
            lastLine = line;
            count = 1;
        }
        Ref text{KvUnicode_FromFormat("  File \"%U\", line %d, in %U\n", co->co_filename, line, co->co_name)};
        if (!text || KvFile_WriteObject(text.get(), file, Kv_PRINT_RAW) < 0) return -1;
        if (writeEntrySource(file, co->co_filename, line) < 0) return -1;
        if (KvErr_CheckSignals() < 0) return -1;
    }
    if (count > kRepeatShown && writeRepeated(file, count) < 0) return -1;
    return 0;
}

bool isPseudoFileName(const char *name, size_t len) {
    return len >= 2 && name[0] == '<' && name[len - 1] == '>';
}

/// The text of one source line in the file's declared encoding, undecodable bytes shown as
/// U+FFFD. The codecs that need no registry are decoded here, so a UTF-8, Latin-1 or ASCII
/// file shows its lines even when the import system is what failed; any other codec is looked
/// up, and null (no error) when it cannot be.
KvObject *decodeLine(const std::string &buf, const char *encoding) {
    auto n = static_cast<Kv_ssize_t>(buf.size());
    auto is = [encoding](const char *name) {
        // The declared name compared ignoring case, with "_" read as "-".
        const char *p = encoding;
        for (; *p && *name; ++p, ++name)
            if ((*p == '_' ? '-' : static_cast<char>(*p | 0x20)) != *name) return false;
        return *p == '\0' && *name == '\0';
    };
    KvObject *text;
    if (is("utf-8") || is("utf8")) text = KvUnicode_DecodeUTF8(buf.data(), n, "replace");
    else if (is("latin-1") || is("iso-8859-1") || is("latin1") || is("iso8859-1"))
        text = KvUnicode_DecodeLatin1(buf.data(), n, "replace");
    else if (is("ascii") || is("us-ascii")) text = KvUnicode_DecodeASCII(buf.data(), n, "replace");
    else text = KvUnicode_Decode(buf.data(), n, encoding, "replace");
    if (text == nullptr) KvErr_Clear();
    return text;
}

/// Line `lineno` of the file read into `buf` without its line end; false when the file has fewer
/// lines. Lines end as in a text file read with universal newlines: at LF, CR LF or a lone CR.
/// The line's length is the file's to decide, so its growth may throw bad_alloc.
bool readLine(FILE *fp, int lineno, std::string &buf) {
    for (int current = 1;; ++current) {
        buf.clear();
        int c;
        while ((c = fgetc(fp)) != EOF && c != '\n' && c != '\r') {
            if (buf.size() > (64u << 20)) break;  // a line this long is no source line
            buf.push_back(static_cast<char>(c));
        }
        if (c == '\r') {
            int next = fgetc(fp);
            if (next != '\n' && next != EOF) ungetc(next, fp);
        }
        if (c == EOF && buf.empty()) return false;  // past the last line
        if (current == lineno) return true;
        if (c == EOF) return false;
    }
}

/// One line of an open source file, decoded with its declared encoding (UTF-8 by default),
/// without its line end; null (no error) when the file has fewer lines, or null with
/// MemoryError when the line does not fit in memory.
KvObject *readLineOfFile(FILE *fp, KvObject *filename, int lineno) {
    const char *encoding = "utf-8";
    char *declared = _KvTokenizer_DetectFileEncoding(fileno(fp), filename);
    if (declared == nullptr) KvErr_Clear();
    else encoding = declared;
    KvObject *result = nullptr;
    if (fseek(fp, 0, SEEK_SET) == 0) {
        std::string buf;
        bool found = false;
        if (growOrNoMemory([&] { found = readLine(fp, lineno, buf); }) && found) {
            result = decodeLine(buf, encoding);
            if (result == nullptr) KvErr_Clear();
        }
    }
    if (declared != nullptr) KvMem_Free(declared);
    return result;
}

/// Opens a file named in the platform's notation ("C:\dir\x.kv") or the host's for reading;
/// null when it cannot be opened (no error is left).
FILE *openNamed(const char *utf8) {
    KvObject *name = KvUnicode_FromString(utf8);
    Kv_wchar *wide = name ? KvUnicode_AsWideCharString(name, nullptr) : nullptr;
    Kv_XDECREF(name);
    if (wide == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    char *host = kv::win::HostPathFromWide(wide);
    KvMem_Free(wide);
    if (host == nullptr) return nullptr;
    FILE *fp = fopen(host, "rb");
    free(host);
    return fp;
}

/// Opens the file, or the part of its name after the last backslash in each str directory of
/// sys.path.
FILE *openSource(KvObject *filename) {
    const char *name = KvUnicode_AsUTF8(filename);
    if (name == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    if (FILE *fp = openNamed(name)) return fp;
    // Only the platform separator cuts the name: a name written with "/" is looked for as
    // that relative path below each directory, not by its last component alone.
    const char *tail = name;
    for (const char *p = name; *p; ++p)
        if (*p == '\\') tail = p + 1;
    KvObject *sysdict = KvThreadState_Get()->interp->sysdict;
    KvObject *path = sysdict ? KvDict_GetItemString(sysdict, "path") : nullptr;
    if (path == nullptr || !KvList_Check(path)) return nullptr;
    Ref hold = Ref::borrow(path);
    size_t tailLen = strlen(tail);
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(path); ++i) {
        KvObject *item = KvList_GET_ITEM(path, i);
        if (!KvUnicode_Check(item)) continue;
        Kv_ssize_t len = 0;
        const char *dir = KvUnicode_AsUTF8AndSize(item, &len);
        if (dir == nullptr) {
            KvErr_Clear();
            continue;
        }
        if (static_cast<size_t>(len) + 1 + tailLen >= 256 || strlen(dir) != static_cast<size_t>(len)) continue;
        // The length test above bounds the joined name, so a fixed buffer holds it.
        char candidate[256];
        size_t at = static_cast<size_t>(len);
        memcpy(candidate, dir, at);
        if (at > 0 && candidate[at - 1] != '\\') candidate[at++] = '\\';
        memcpy(candidate + at, tail, tailLen + 1);
        if (FILE *fp = openNamed(candidate)) return fp;
    }
    return nullptr;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

int _KvTraceBack_PrintWithHeader(KvObject *tb, KvObject *file) noexcept {
    if (tb == nullptr) return 0;
    if (!KvTraceBack_Check(tb)) {
        KvErr_BadInternalCall();
        return -1;
    }
    long limit = tracebackLimit(KvThreadState_Get());
    if (limit < 0) return -1;
    if (limit == 0) return 0;
    if (KvFile_WriteString("Traceback (most recent call last):\n", file) < 0) return -1;
    return printEntries(file, reinterpret_cast<KvTracebackObject *>(tb), limit);
}

int KvTraceBack_Print(KvObject *tb, KvObject *file) noexcept { return _KvTraceBack_PrintWithHeader(tb, file); }

int _Kv_DisplaySourceLine(KvObject *file, KvObject *filename, int lineno, int indent, int *truncation,
                          KvObject **lineOut) noexcept {
    if (filename == nullptr) return 0;
    Kv_ssize_t nameLen = 0;
    const char *name = KvUnicode_AsUTF8AndSize(filename, &nameLen);
    if (name == nullptr) return -1;
    if (isPseudoFileName(name, static_cast<size_t>(nameLen))) return 0;
    if (lineno <= 0) return 0;
    // Source is read natively: this keeps tracebacks free of imports, so they also work
    // while the import system or the I/O stack is the thing that failed.
    FILE *fp = openSource(filename);
    if (fp == nullptr) return -1;
    Ref line{readLineOfFile(fp, filename, lineno)};
    fclose(fp);
    if (!line) return -1;
    if (lineOut) *lineOut = Kv_NewRef(line.get());
    Kv_ssize_t len = KvUnicode_GetLength(line.get());
    Kv_ssize_t start = 0;
    while (start < len) {
        Kv_UCS4 ch = KvUnicode_ReadChar(line.get(), start);
        if (ch != ' ' && ch != '\t' && ch != '\f') break;
        ++start;
    }
    Ref stripped{start > 0 ? KvUnicode_Substring(line.get(), start, len) : Kv_NewRef(line.get())};
    if (!stripped) {
        KvErr_Clear();
        stripped = Ref::borrow(line.get());
        start = 0;
    }
    if (truncation) *truncation = static_cast<int>(start) - indent;
    if (file == nullptr) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "null file for KvFile_WriteString");
        return -1;
    }
    static const char kSpaces[] = "          ";
    for (int left = indent; left > 0; left -= 10) {
        int chunk = left < 10 ? left : 10;
        if (KvFile_WriteString(kSpaces + (10 - chunk), file) < 0) return -1;
    }
    if (KvFile_WriteObject(stripped.get(), file, Kv_PRINT_RAW) < 0) return -1;
    return KvFile_WriteString("\n", file);
}

}  // extern "C"
