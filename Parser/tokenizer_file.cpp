// Parser/tokenizer_file.cpp: the file input kind: raw lines from a C stream (CR LF and lone CR
// become LF), encoding detection on the first one or two lines, and delivery of one line at a time.
// Finished lines are discarded whenever no token is open, so memory stays bounded by the longest
// token rather than the file.

#include "tokenizer_internal.h"

#include <string.h>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/ref.h"

namespace kv::tokread {
namespace {

// Reads one raw line into input->raw; its length, 0 at end of file, -1 with MemoryError.
int64_t readRawLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    int64_t n = 0;
    for (;;) {
        int c = getc(in->fp);
        if (c == EOF) break;
        if (c == '\r') {
            int d = getc(in->fp);
            if (d != '\n' && d != EOF) ungetc(d, in->fp);
            c = '\n';
        }
        if (n + 2 > in->raw_capacity) {
            if (in->raw_capacity > (INT64_MAX - 513) / 2) {
                KvErr_NoMemory();
                return -1;
            }
            int64_t cap = in->raw_capacity ? in->raw_capacity * 2 : 512;
            void *grown = KvMem_Realloc(in->raw, static_cast<size_t>(cap));
            if (!grown) {
                KvErr_NoMemory();
                return -1;
            }
            in->raw = static_cast<char *>(grown);
            in->raw_capacity = cap;
        }
        in->raw[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) in->eof_seen = 1;
    return n;
}

// Takes the next raw line (held-back lines first) into an owned copy; 1, 0 at the end, -1 error.
int takeRawLine(KvTokenizer *tok, char **line, int64_t *length) {
    KvTokenizerInput *in = tok->input;
    if (in->pending_count > 0) {
        *line = in->pending[0];
        *length = in->pending_length[0];
        in->pending[0] = in->pending[1];
        in->pending_length[0] = in->pending_length[1];
        in->pending[1] = nullptr;
        in->pending_count--;
        return 1;
    }
    int64_t n = readRawLine(tok);
    if (n <= 0) return static_cast<int>(n);
    char *copy = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
    if (!copy) {
        KvErr_NoMemory();
        return -1;
    }
    memcpy(copy, in->raw, static_cast<size_t>(n));
    copy[n] = '\0';
    *line = copy;
    *length = n;
    return 1;
}

bool holdBack(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    // read from the stream itself: the lines already held back must keep their order
    int64_t n = readRawLine(tok);
    if (n <= 0) return n == 0;
    char *line = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
    if (!line) {
        KvErr_NoMemory();
        return false;
    }
    memcpy(line, in->raw, static_cast<size_t>(n));
    line[n] = '\0';
    in->pending[in->pending_count] = line;
    in->pending_length[in->pending_count] = n;
    in->pending_count++;
    return true;
}

// Looks for a byte-order mark and a declaration in the first (and maybe second) line.
bool detectEncoding(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    in->started = 1;
    if (in->encoding) return true;
    if (!holdBack(tok)) return false;
    if (in->pending_count == 0) return true;
    char *l1 = in->pending[0];
    int64_t n1 = in->pending_length[0];
    bool bom = n1 >= 3 && memcmp(l1, "\xEF\xBB\xBF", 3) == 0;
    if (bom) {
        memmove(l1, l1 + 3, static_cast<size_t>(n1 - 3 + 1));
        in->pending_length[0] = n1 -= 3;
    }
    char *enc = nullptr;
    bool blank = false;
    int declLine = 1;
    int r = lineDeclaration(l1, l1 + n1, &enc, &blank);
    if (r == 0 && blank) {
        if (!holdBack(tok)) return false;
        if (in->pending_count == 2) {
            declLine = 2;
            r = lineDeclaration(in->pending[1], in->pending[1] + in->pending_length[1], &enc, &blank);
        }
    }
    if (r < 0) return false;
    if (r == 1) {
        if (bom && strcmp(enc, "utf-8") != 0) {
            const char *ls = in->pending[declLine - 1];
            int64_t len = in->pending_length[declLine - 1];
            if (len > 0 && ls[len - 1] == '\n') len--;
            _KvTokenizer_ErrorAt(tok, ls, len, declLine, 0, len + 1, "encoding problem: %s with BOM", enc);
            KvMem_Free(enc);
            return false;
        }
        in->encoding = enc;
    } else if (bom) {
        return _KvTokenizer_SetEncoding(tok, "utf-8") == 0;
    }
    return true;
}

}  // namespace

int deliverLine(KvTokenizer *tok, const char *line, int64_t n, bool checkUtf8) {
    if (tok->lineno >= INT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "too many tokenizer source lines");
        tok->status = KV_TOKSTATUS_ERROR;
        return 0;
    }
    bool missingNewline = n == 0 || line[n - 1] != '\n';
    bool noToken = tok->start < 0 && tok->mode_count == 0;
    if (noToken) {
        _KvTok_SourceDiscard(&tok->source);
        tok->buf_start = tok->cur = tok->inp = tok->line_start = tok->source.base;
    }
    int64_t offset = missingNewline ? _KvTok_SourceAppendLineWithNewline(&tok->source, line, n)
                                    : _KvTok_SourceAppendLine(&tok->source, line, n);
    if (offset < 0) {
        tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
        return 0;
    }
    if (noToken) tok->cur = tok->buf_start = tok->line_start = offset;
    tok->inp = tok->source.base + tok->source.used;
    tok->lineno++;
    tok->line_newline_state = missingNewline ? 1 : 0;
    if (checkUtf8) {
        const char *text = tok->source.data + (offset - tok->source.base);
        int64_t bad = firstInvalidUtf8(reinterpret_cast<const unsigned char *>(text), tok->inp - offset);
        if (bad >= 0) {
            nonUtf8Error(tok, text, bad, tok->lineno);
            return 0;
        }
    }
    return 1;
}

// Decodes raw lines through the declared encoding's incremental decoder until a complete line
// is buffered or the input has ended; a codec that keeps state between lines (a shift opened
// on one line and closed on the next) sees the whole byte stream. 1 text ready, 0 nothing
// left, -1 with the status set.
int fillDecoded(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    for (;;) {
        if (in->decoded_used && memchr(in->decoded, '\n', static_cast<size_t>(in->decoded_used))) return 1;
        if (in->decoder_flushed) return in->decoded_used ? 1 : 0;
        char *line = nullptr;
        int64_t n = 0;
        int r = takeRawLine(tok, &line, &n);
        if (r < 0) {
            tok->status = KV_TOKSTATUS_NOMEM;
            return -1;
        }
        kv::Ref bytes{KvBytes_FromStringAndSize(r > 0 ? line : "", r > 0 ? static_cast<Kv_ssize_t>(n) : 0)};
        KvMem_Free(line);
        if (!bytes) {
            tok->status = KV_TOKSTATUS_NOMEM;
            return -1;
        }
        if (r == 0) in->decoder_flushed = 1;
        kv::Ref text{KvObject_CallMethod(in->decoder, "decode", "Oi", bytes.get(), r == 0 ? 1 : 0)};
        if (!text) {
            decodeFailed(tok);
            return -1;
        }
        if (!KvUnicode_Check(text.get())) {
            KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                         Kv_TYPE(text.get())->tp_name);
            tok->status = KV_TOKSTATUS_DECODE;
            return -1;
        }
        Kv_ssize_t len = 0;
        const char *utf8 = KvUnicode_AsUTF8AndSize(text.get(), &len);
        if (!utf8 || !bufferText(in, utf8, len)) {
            decodeFailed(tok);
            return -1;
        }
    }
}

// The next line of a file in a declared encoding other than UTF-8 and Latin-1.
int decodedNextLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    if (!in->decoder) {
        in->decoder = KvCodec_IncrementalDecoder(in->encoding, "strict");
        if (!in->decoder) {
            decodeFailed(tok);
            return 0;
        }
    }
    int r = fillDecoded(tok);
    if (r <= 0) {
        if (r == 0) tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    const char *nl = static_cast<const char *>(memchr(in->decoded, '\n', static_cast<size_t>(in->decoded_used)));
    int64_t take = nl ? nl - in->decoded + 1 : in->decoded_used;   // a last line without its newline
    int ok = deliverLine(tok, in->decoded, take, false);
    memmove(in->decoded, in->decoded + take, static_cast<size_t>(in->decoded_used - take));
    in->decoded_used -= take;
    return ok;
}

bool detectEncodingFor(KvTokenizer *tok) { return detectEncoding(tok); }

int fileNextLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    if (!in->fp) {
        tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    if (!in->started && !detectEncoding(tok)) {
        if (tok->status == KV_TOKSTATUS_OK) tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
        return 0;
    }
    const char *enc = in->encoding;
    bool decode = enc && strcmp(enc, "utf-8") != 0;
    if (decode && strcmp(enc, "iso-8859-1") != 0) return decodedNextLine(tok);
    char *line = nullptr;
    int64_t n = 0;
    int r = takeRawLine(tok, &line, &n);
    if (r <= 0) {
        if (r < 0) tok->status = KV_TOKSTATUS_NOMEM;
        else tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    if (decode) {
        size_t len = 0;
        char *converted = decodeToUtf8(tok, enc, line, static_cast<size_t>(n), "strict", &len);
        KvMem_Free(line);
        if (!converted) return 0;
        line = converted;
        n = static_cast<int64_t>(len);
    }
    int ok = deliverLine(tok, line, n, !decode);
    KvMem_Free(line);
    return ok;
}

}  // namespace kv::tokread

extern "C" {

KvTokenizer *_KvTokenizer_FromFile(FILE *fp, const char *encoding) noexcept {
    KvTokenizer *tok = _KvTokenizer_Create(KV_TOKINPUT_FILE);
    if (!tok) return nullptr;
    tok->input->fp = fp;
    if (encoding && _KvTokenizer_SetEncoding(tok, encoding) < 0) {
        _KvTokenizer_Release(tok);
        return nullptr;
    }
    tok->line_start = tok->source.base;
    return tok;
}

char *_KvTokenizer_DetectFileEncoding(int fd, KvObject *filename) noexcept {
    int copy = dup(fd);
    if (copy < 0) return nullptr;
    FILE *fp = fdopen(copy, "r");
    if (!fp) {
        close(copy);
        return nullptr;
    }
    KvTokenizer *tok = _KvTokenizer_FromFile(fp, nullptr);
    char *result = nullptr;
    if (tok) {
        if (filename) _KvTokenizer_SetFilename(tok, filename, nullptr);
        if (kv::tokread::detectEncodingFor(tok)) {
            result = tok->input->encoding;
            tok->input->encoding = nullptr;
        }
        _KvTokenizer_Release(tok);
    }
    fclose(fp);
    return result;
}

}  // extern "C"
