// Kavrel/traceback_print.cpp: the native traceback printer: header, one file-and-line line
// per entry with its stripped source line, runs of identical entries collapsed.
// Source files are read afresh for every entry through io, as any program reads them (its
// open is audited and shares the file as other opens do); nothing is cached.

#include "internal/traceback.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Kavrel.h"
#include "fileobject.h"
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

/// The file opened in binary mode with io's own open; failures are cleared (null).
KvObject *openBinary(KvObject *io, KvObject *name) {
    KvObject *f = KvObject_CallMethod(io, "open", "Os", name, "rb");
    if (f == nullptr) KvErr_Clear();
    return f;
}

/// The file opened by name, or else the part of its name after the last backslash in each
/// str directory of sys.path; null when nothing opens (no error is left).
KvObject *openSource(KvObject *io, KvObject *filename) {
    if (KvObject *f = openBinary(io, filename)) return f;
    Ref encoded{KvUnicode_EncodeFSDefault(filename)};
    if (!encoded) {
        KvErr_Clear();
        return nullptr;
    }
    const char *name = KvBytes_AS_STRING(encoded.get());
    Kv_ssize_t nameLen = KvBytes_GET_SIZE(encoded.get());
    const char *tail = name;
    for (Kv_ssize_t i = 0; i < nameLen; ++i)
        if (name[i] == '\\') tail = name + i + 1;
    Kv_ssize_t tailLen = nameLen - (tail - name);
    KvObject *sysdict = KvThreadState_Get()->interp->sysdict;
    KvObject *path = sysdict ? KvDict_GetItemString(sysdict, "path") : nullptr;
    if (path == nullptr || !KvList_Check(path)) return nullptr;
    Ref hold = Ref::borrow(path);
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(path); ++i) {
        Ref item = Ref::borrow(KvList_GET_ITEM(path, i));
        if (!KvUnicode_Check(item.get())) continue;
        Ref dirBytes{KvUnicode_EncodeFSDefault(item.get())};
        if (!dirBytes) {
            KvErr_Clear();
            continue;
        }
        const char *dir = KvBytes_AS_STRING(dirBytes.get());
        Kv_ssize_t len = KvBytes_GET_SIZE(dirBytes.get());
        if (len + 1 + tailLen >= 256 || strlen(dir) != static_cast<size_t>(len)) continue;
        std::string candidate(dir, static_cast<size_t>(len));
        if (len > 0 && candidate.back() != '\\') candidate += '\\';
        candidate.append(tail, static_cast<size_t>(tailLen));
        Ref candidateObj{KvBytes_FromStringAndSize(candidate.data(), static_cast<Kv_ssize_t>(candidate.size()))};
        if (!candidateObj) {
            KvErr_Clear();
            continue;
        }
        if (KvObject *f = openBinary(io, candidateObj.get())) return f;
    }
    return nullptr;
}

/// Calls close() of a file, clearing any failure.
void closeQuietly(KvObject *f) {
    Ref r{KvObject_CallMethod(f, "close", nullptr)};
    if (!r) KvErr_Clear();
}

/// Line `lineno` of the source file without its line end, read through io in the file's
/// declared encoding (UTF-8 when it declares none); null when there is no such line, the
/// file cannot be opened, read or decoded (errors cleared), or io cannot be imported (error
/// set). *gaveUp is set instead when the file opened but could not be set up for reading as
/// text: the caller then shows nothing and succeeds.
KvObject *readSourceLine(KvObject *filename, int lineno, bool *gaveUp) {
    *gaveUp = false;
    Ref io{KvImport_ImportModule("io")};
    if (!io) return nullptr;
    Ref binary{openSource(io.get(), filename)};
    if (!binary) return nullptr;
    int fd = KvObject_AsFileDescriptor(binary.get());
    if (fd < 0) {
        KvErr_Clear();
        *gaveUp = true;
        return nullptr;
    }
    // The declaration is looked for through the host descriptor behind the C runtime's, which
    // shares its offset; the descriptor is then rewound for the text layer.
    char *declared = _KvTokenizer_DetectFileEncoding(win::CrtHostDescriptor(fd), filename);
    if (declared == nullptr) KvErr_Clear();
    Ref encoding{KvUnicode_FromString(declared != nullptr ? declared : "utf-8")};
    if (declared != nullptr) KvMem_Free(declared);
    if (!encoding || win::crtLseeki64(fd, 0, SEEK_SET) < 0) {
        KvErr_Clear();
        *gaveUp = true;
        return nullptr;
    }
    Ref text{KvObject_CallMethod(io.get(), "TextIOWrapper", "OO", binary.get(), encoding.get())};
    if (!text) {
        KvErr_Clear();
        closeQuietly(binary.get());
        *gaveUp = true;
        return nullptr;
    }
    Ref line;
    for (int current = 1; current <= lineno; ++current) {
        line.reset(KvFile_GetLine(text.get(), -1));
        if (!line) {
            KvErr_Clear();
            break;
        }
    }
    closeQuietly(text.get());
    return line.release();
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
    bool gaveUp = false;
    Ref line{readSourceLine(filename, lineno, &gaveUp)};
    if (gaveUp) return 0;
    if (!line || !KvUnicode_Check(line.get())) return -1;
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
