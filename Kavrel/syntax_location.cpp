// Kavrel/syntax_location.cpp: source positions on exceptions: attaching a location (and the
// source line) to the pending exception, raising a SyntaxError at a location, the syntax-warning
// emitter, and the reader that fetches one decoded line of a source file.
// Adding a location and reading a line never add an error of their own: a failure there must not
// hide the exception being located.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "internal/ref.h"

extern "C" {
KV_EXPORT FILE *Kv_fopen(KvObject *path, const char *mode) KV_NOEXCEPT;
KV_EXPORT int KvErr_WarnExplicitObject(KvObject *category, KvObject *message, KvObject *filename, int lineno,
                                       KvObject *module, KvObject *registry) KV_NOEXCEPT;
}

namespace kv {
namespace {

constexpr int kChunk = 1000;   // buffer size; a chunk holds at most kChunk - 1 bytes

KvObject *intOrNone(int value) {
    if (value < 0) {
        Kv_INCREF(Kv_None);
        return Kv_None;
    }
    return KvLong_FromLong(value);
}

void setAttrQuietly(KvObject *obj, const char *name, KvObject *value) {
    if (!value || KvObject_SetAttrString(obj, name, value) < 0) KvErr_Clear();
}

FILE *openSource(KvObject *filename) {
    return Kv_fopen(filename, "rb");
}

/// One chunk: up to kChunk - 1 bytes, ending after a line feed; CR LF and lone CR read as LF.
int readChunk(FILE *fp, char *buf) {
    int n = 0;
    while (n < kChunk - 1) {
        int c = getc(fp);
        if (c == EOF) break;
        if (c == '\r') {
            int next = getc(fp);
            if (next != '\n' && next != EOF) ungetc(next, fp);
            c = '\n';
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

KvObject *decodeLine(const char *s, Kv_ssize_t n, const char *encoding) {
    // The codecs the runtime has built in are decoded directly, so a UTF-8, Latin-1 or ASCII
    // line is shown even when the import system is what failed; any other declared codec
    // (cp1252, shift_jis, ...) is looked up in the registry.
    if (strcmp(encoding, "utf-8") == 0 || strcmp(encoding, "utf8") == 0)
        return KvUnicode_DecodeUTF8(s, n, "replace");
    if (strcmp(encoding, "iso-8859-1") == 0 || strcmp(encoding, "latin-1") == 0 || strcmp(encoding, "latin1") == 0)
        return KvUnicode_DecodeLatin1(s, n, "replace");
    if (strcmp(encoding, "ascii") == 0) return KvUnicode_DecodeASCII(s, n, "replace");
    return KvUnicode_Decode(s, n, encoding, "replace");
}

// A C-string file name is read the way the file system names it, so that the name on the exception
// and the file opened for its line are the ones the caller meant; a name that does not decode fails.
KvObject *filenameFromCString(const char *filename) {
    if (!filename) return nullptr;
    return KvUnicode_DecodeFSDefaultAndSize(filename, static_cast<Kv_ssize_t>(strlen(filename)));
}

}  // namespace
}  // namespace kv

extern "C" {

void _KvErr_AttachSyntaxLocation(KvObject *filename, int lineno, int col_offset, int end_lineno,
                                 int end_col_offset) KV_NOEXCEPT {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return;
    kv::Ref value{KvLong_FromLong(lineno)};
    kv::setAttrQuietly(exc, "lineno", value.get());
    value.reset(kv::intOrNone(col_offset));
    kv::setAttrQuietly(exc, "offset", value.get());
    value.reset(kv::intOrNone(end_lineno));
    kv::setAttrQuietly(exc, "end_lineno", value.get());
    value.reset(kv::intOrNone(end_col_offset));
    kv::setAttrQuietly(exc, "end_offset", value.get());
    if (filename) {
        kv::setAttrQuietly(exc, "filename", filename);
        kv::Ref text{_KvErr_ProgramDecodedTextObject(filename, lineno, nullptr)};
        if (text) kv::setAttrQuietly(exc, "text", text.get());
    }
    if (KV_TYPE(exc) != reinterpret_cast<KvTypeObject *>(KvExc_SyntaxError)) {
        KvObject *existing = nullptr;
        int has = KvObject_GetOptionalAttrString(exc, "msg", &existing);
        Kv_XDECREF(existing);
        if (has < 0) KvErr_Clear();
        if (has == 0) {
            kv::Ref s{KvObject_Str(exc)};
            kv::setAttrQuietly(exc, "msg", s.get());
        }
        existing = nullptr;
        has = KvObject_GetOptionalAttrString(exc, "print_file_and_line", &existing);
        Kv_XDECREF(existing);
        if (has < 0) KvErr_Clear();
        if (has == 0) kv::setAttrQuietly(exc, "print_file_and_line", Kv_None);
    }
    KvErr_SetRaisedException(exc);
}

void KvErr_SyntaxLocationObject(KvObject *filename, int lineno, int col_offset) KV_NOEXCEPT {
    _KvErr_AttachSyntaxLocation(filename, lineno, col_offset, lineno, -1);
}

void KvErr_RangedSyntaxLocationObject(KvObject *filename, int lineno, int col_offset, int end_lineno,
                                      int end_col_offset) KV_NOEXCEPT {
    _KvErr_AttachSyntaxLocation(filename, lineno, col_offset, end_lineno, end_col_offset);
}

void KvErr_SyntaxLocationEx(const char *filename, int lineno, int col_offset) KV_NOEXCEPT {
    // the exception being located is set aside while the name is decoded: a decoding failure
    // is discarded and the location added without a file name
    KvObject *pending = KvErr_GetRaisedException();
    kv::Ref name{kv::filenameFromCString(filename)};
    if (!name) KvErr_Clear();
    KvErr_SetRaisedException(pending);
    _KvErr_AttachSyntaxLocation(name.get(), lineno, col_offset, lineno, -1);
}

void KvErr_SyntaxLocation(const char *filename, int lineno) KV_NOEXCEPT {
    KvErr_SyntaxLocationEx(filename, lineno, -1);
}

void _KvErr_SetSyntaxErrorAt(KvObject *msg, KvObject *filename, int lineno, int col_offset, int end_lineno,
                             int end_col_offset) KV_NOEXCEPT {
    kv::Ref text{_KvErr_ProgramDecodedTextObject(filename, lineno, nullptr)};
    kv::Ref args{Kv_BuildValue("O(OiiOii)", msg, filename ? filename : Kv_None, lineno, col_offset,
                               text ? text.get() : Kv_None, end_lineno, end_col_offset)};
    if (!args) return;
    kv::Ref exc{KvObject_Call(KvExc_SyntaxError, args.get(), nullptr)};
    if (exc) KvErr_SetObject(KvExc_SyntaxError, exc.get());
}

int _KvErr_EmitSyntaxWarning(KvObject *msg, KvObject *filename, int lineno, int col_offset, int end_lineno,
                             int end_col_offset, KvObject *module) KV_NOEXCEPT {
    int r = KvErr_WarnExplicitObject(KvExc_SyntaxWarning, msg, filename ? filename : Kv_None, lineno, module, nullptr);
    if (r == 0) return 0;
    if (KvErr_ExceptionMatches(KvExc_SyntaxWarning)) {
        // the filters made it an error: report it as a syntax error at the exact place
        KvErr_Clear();
        _KvErr_SetSyntaxErrorAt(msg, filename, lineno, col_offset, end_lineno, end_col_offset);
    }
    return -1;
}

KvObject *_KvErr_ProgramDecodedTextObject(KvObject *filename, int lineno, const char *encoding) KV_NOEXCEPT {
    if (!filename || lineno < 1 || !KvUnicode_Check(filename)) return nullptr;
    KvObject *pending = KvErr_GetRaisedException();
    FILE *fp = kv::openSource(filename);
    KvObject *result = nullptr;
    char *detected = nullptr;
    if (fp) {
        if (!encoding) {
            detected = _KvTokenizer_DetectFileEncoding(fileno(fp), filename);
            if (!detected) KvErr_Clear();
        }
        const char *enc = encoding ? encoding : detected ? detected : "utf-8";
        if (lseek(fileno(fp), 0, SEEK_SET) == 0 && fseek(fp, 0, SEEK_SET) == 0) {
            char buf[kv::kChunk];
            int line = 1;
            for (;;) {
                int n = kv::readChunk(fp, buf);
                if (n == 0) break;
                if (line == lineno) {
                    const char *s = buf;
                    if (lineno == 1 && n >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0) {
                        s += 3;
                        n -= 3;
                    }
                    result = kv::decodeLine(s, n, enc);
                    break;
                }
                if (n == kv::kChunk - 1 && buf[n - 1] != '\n') continue;   // the line goes on
                line++;
            }
        }
        fclose(fp);
    }
    KvMem_Free(detected);
    KvErr_Clear();
    KvErr_SetRaisedException(pending);
    return result;
}

KvObject *KvErr_ProgramTextObject(KvObject *filename, int lineno) KV_NOEXCEPT {
    return _KvErr_ProgramDecodedTextObject(filename, lineno, nullptr);
}

KvObject *KvErr_ProgramText(const char *filename, int lineno) KV_NOEXCEPT {
    KvObject *pending = KvErr_GetRaisedException();
    kv::Ref name{kv::filenameFromCString(filename)};
    if (!name) KvErr_Clear();
    KvErr_SetRaisedException(pending);
    if (!name) return nullptr;
    return _KvErr_ProgramDecodedTextObject(name.get(), lineno, nullptr);
}

}  // extern "C"
