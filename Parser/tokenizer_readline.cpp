// Parser/tokenizer_readline.cpp: the readline input kind: a callable gives the text piece by piece
// (str, or bytes in the declared encoding); complete lines are handed to the tokenizer one at a time.
// Runs Kavrel code (the callable) on every line request.

#include "tokenizer_internal.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/ref.h"

namespace kv::tokread {

bool bufferText(KvTokenizerInput *in, const char *s, int64_t n) {
    int64_t need = in->decoded_used + n + 1;
    if (need > in->decoded_capacity) {
        int64_t cap = in->decoded_capacity ? in->decoded_capacity : 256;
        while (cap < need) {
            if (cap > INT64_MAX / 4) {
                KvErr_NoMemory();
                return false;
            }
            cap *= 2;
        }
        void *grown = KvMem_Realloc(in->decoded, static_cast<size_t>(cap));
        if (!grown) {
            KvErr_NoMemory();
            return false;
        }
        in->decoded = static_cast<char *>(grown);
        in->decoded_capacity = cap;
    }
    for (int64_t i = 0; i < n; i++) {
        char c = s[i];
        if (c == '\r') {
            if (i + 1 < n && s[i + 1] == '\n') i++;
            c = '\n';
        }
        in->decoded[in->decoded_used++] = c;
    }
    return true;
}

namespace {

// The end of the callable's input: a decoder still holding bytes gives them up now. 1 text
// added, 0 nothing more, -1 error set.
int endOfInput(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    in->eof_seen = 1;
    if (!in->decoder || in->decoder_flushed) return 0;
    in->decoder_flushed = 1;
    kv::Ref empty{KvBytes_FromStringAndSize("", 0)};
    if (!empty) return -1;
    kv::Ref rest{KvObject_CallMethod(in->decoder, "decode", "Oi", empty.get(), 1)};
    if (!rest) return -1;
    Kv_ssize_t n = 0;
    const char *text = KvUnicode_Check(rest.get()) ? KvUnicode_AsUTF8AndSize(rest.get(), &n) : "";
    if (!text) return -1;
    if (n == 0) return 0;
    return bufferText(in, text, n) ? 1 : -1;
}

// Calls readline once and buffers its text. 1 text added, 0 end of input, -1 error set.
int readMore(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    if (in->eof_seen) return 0;
    kv::Ref result{KvObject_CallNoArgs(in->readline)};
    if (!result) {
        if (KvErr_ExceptionMatches(KvExc_StopIteration)) {
            KvErr_Clear();
            return endOfInput(tok);
        }
        return -1;
    }
    const char *text = nullptr;
    Kv_ssize_t n = 0;
    kv::Ref utf8;
    if (in->encoding) {
        if (!KvBytes_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "readline() returned a non-bytes object");
            return -1;
        }
        const char *raw = KvBytes_AS_STRING(result.get());
        Kv_ssize_t rawLen = KvBytes_GET_SIZE(result.get());
        if (strcmp(in->encoding, "utf-8") == 0) {
            utf8 = kv::Ref{KvUnicode_DecodeUTF8(raw, rawLen, "replace")};
        } else if (strcmp(in->encoding, "iso-8859-1") != 0) {
            // Other encodings go through one incremental decoder, which may keep state (a
            // shift, a split character) from one line to the next.
            if (rawLen == 0) return endOfInput(tok);
            if (!in->decoder) {
                in->decoder = KvCodec_IncrementalDecoder(in->encoding, "replace");
                if (!in->decoder) {
                    decodeFailed(tok);
                    return -1;
                }
            }
            utf8 = kv::Ref{KvObject_CallMethod(in->decoder, "decode", "Oi", result.get(), 0)};
            if (!utf8) return -1;
            if (!KvUnicode_Check(utf8.get())) {
                KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                             Kv_TYPE(utf8.get())->tp_name);
                tok->status = KV_TOKSTATUS_DECODE;
                return -1;
            }
            text = KvUnicode_AsUTF8AndSize(utf8.get(), &n);
            if (!text) return -1;
            // Bytes the decoder holds back give no text yet; the caller reads on.
            return n == 0 || bufferText(in, text, n) ? 1 : -1;
        } else {
            size_t len = 0;
            char *converted = decodeToUtf8(tok, in->encoding, raw, static_cast<size_t>(rawLen), "replace", &len);
            if (!converted) return -1;
            utf8 = kv::Ref{KvUnicode_FromStringAndSize(converted, static_cast<Kv_ssize_t>(len))};
            KvMem_Free(converted);
        }
        if (!utf8) return -1;
        text = KvUnicode_AsUTF8AndSize(utf8.get(), &n);
    } else {
        if (!KvUnicode_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "readline() returned a non-string object");
            return -1;
        }
        text = KvUnicode_AsUTF8AndSize(result.get(), &n);
    }
    if (!text) return -1;
    if (n == 0) return endOfInput(tok);
    return bufferText(in, text, n) ? 1 : -1;
}

}  // namespace

int readlineNextLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    for (;;) {
        const char *nl = in->decoded_used
                             ? static_cast<const char *>(memchr(in->decoded, '\n', static_cast<size_t>(in->decoded_used)))
                             : nullptr;
        int64_t take = nl ? nl - in->decoded + 1 : 0;
        if (!nl) {
            int r = readMore(tok);
            if (r > 0) continue;
            if (r < 0) {
                if (tok->status == KV_TOKSTATUS_OK)
                    tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
                return 0;
            }
            if (in->decoded_used == 0) {
                tok->status = KV_TOKSTATUS_EOF;
                return 0;
            }
            take = in->decoded_used;   // a last line without its newline: one is added
        }
        int ok = deliverLine(tok, in->decoded, take, false);
        memmove(in->decoded, in->decoded + take, static_cast<size_t>(in->decoded_used - take));
        in->decoded_used -= take;
        return ok;
    }
}

}  // namespace kv::tokread

extern "C" KvTokenizer *_KvTokenizer_FromReadline(KvObject *readline, const char *encoding) noexcept {
    if (!readline) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvTokenizer *tok = _KvTokenizer_Create(KV_TOKINPUT_READLINE);
    if (!tok) return nullptr;
    tok->input->readline = Kv_NewRef(readline);
    if (encoding && _KvTokenizer_SetEncoding(tok, encoding) < 0) {
        _KvTokenizer_Release(tok);
        return nullptr;
    }
    tok->line_start = tok->source.base;
    return tok;
}
