// Parser/tokenizer_readline.cpp: the readline input kind: a callable gives the text line by line
// (str, or bytes in the declared encoding); the lines are handed to the tokenizer one at a time.
// Runs Kavrel code (the callable) on every line request.

#include "tokenizer_internal.h"

#include <string.h>

#include <utility>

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

// The declared encoding's incremental decoder, made on first use. Null with the error set.
KvObject *decoderFor(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    if (!in->decoder) {
        in->decoder = KvCodec_IncrementalDecoder(in->encoding, "replace");
        if (!in->decoder) decodeFailed(tok);
    }
    return in->decoder;
}

// Bytes of a readline result decoded with the declared encoding: a new str, or null with the
// error set. A complete UTF-8 line needs no decoder; anything else goes through one, which may
// hold a split character (or a shift) until the next result.
KvObject *decodeBytes(KvTokenizer *tok, KvObject *bytes) {
    KvTokenizerInput *in = tok->input;
    const char *raw = KvBytes_AS_STRING(bytes);
    Kv_ssize_t rawLen = KvBytes_GET_SIZE(bytes);
    kv::Ref text;
    if (!in->decoder && strcmp(in->encoding, "utf-8") == 0 && raw[rawLen - 1] == '\n') {
        text = kv::Ref{KvUnicode_DecodeUTF8(raw, rawLen, "replace")};
    } else {
        KvObject *decoder = decoderFor(tok);
        if (!decoder) return nullptr;
        text = kv::Ref{KvObject_CallMethod(decoder, "decode", "Oi", bytes, 0)};
        if (!text) return nullptr;
        if (!KvUnicode_Check(text.get())) {
            KvErr_Format(KvExc_TypeError, "decoder should return a string result, not '%.200s'",
                         Kv_TYPE(text.get())->tp_name);
            tok->status = KV_TOKSTATUS_DECODE;
            return nullptr;
        }
    }
    if (!text) return nullptr;
    // A UTF-16 byte-order mark that the codec passed on as text is no part of the source.
    bool utf16Mark = rawLen >= 2 && ((raw[0] == '\xFF' && raw[1] == '\xFE') || (raw[0] == '\xFE' && raw[1] == '\xFF'));
    if (utf16Mark && KvUnicode_GET_LENGTH(text.get()) > 0 && KvUnicode_READ_CHAR(text.get(), 0) == 0xFEFF)
        return KvUnicode_Substring(text.get(), 1, KvUnicode_GET_LENGTH(text.get()));
    return text.release();
}

// Calls readline once and buffers its text. 1 called (the text, if any, is buffered), 0 end
// of input, -1 error set.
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
    kv::Ref text;
    if (in->encoding) {
        if (!KvBytes_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "readline() returned a non-bytes object");
            return -1;
        }
        if (KvBytes_GET_SIZE(result.get()) == 0) return endOfInput(tok);
        text = kv::Ref{decodeBytes(tok, result.get())};
        if (!text) return -1;
    } else {
        if (!KvUnicode_Check(result.get())) {
            KvErr_SetString(KvExc_TypeError, "readline() returned a non-string object");
            return -1;
        }
        if (KvUnicode_GET_LENGTH(result.get()) == 0) return endOfInput(tok);
        text = std::move(result);
    }
    Kv_ssize_t n = 0;
    const char *utf8 = KvUnicode_AsUTF8AndSize(text.get(), &n);
    if (!utf8) return -1;
    return bufferText(in, utf8, n) ? 1 : -1;
}

// Whether the decoder holds bytes of a character or sequence not yet complete: 1 yes, 0 no,
// -1 error set. Its getstate() must give (pending bytes, flag), whatever codec it is.
int decoderHoldsBytes(KvTokenizer *tok) {
    kv::Ref state{KvObject_CallMethod(tok->input->decoder, "getstate", nullptr)};
    if (!state) return -1;
    if (!KvTuple_Check(state.get()) || KvTuple_GET_SIZE(state.get()) != 2 ||
        !KvBytes_Check(KvTuple_GET_ITEM(state.get(), 0)) || !KvLong_Check(KvTuple_GET_ITEM(state.get(), 1))) {
        KvErr_SetString(KvExc_TypeError, "incremental decoder getstate() must return (bytes, int)");
        tok->status = KV_TOKSTATUS_DECODE;
        return -1;
    }
    return KvBytes_GET_SIZE(KvTuple_GET_ITEM(state.get(), 0)) > 0 ? 1 : 0;
}

// Hands the first `take` buffered bytes to the tokenizer as one line (a newline is added when
// they lack one) and drops them from the buffer.
int deliverBuffered(KvTokenizer *tok, int64_t take) {
    KvTokenizerInput *in = tok->input;
    int ok = deliverLine(tok, in->decoded, take, false);
    memmove(in->decoded, in->decoded + take, static_cast<size_t>(in->decoded_used - take));
    in->decoded_used -= take;
    return ok;
}

}  // namespace

// Each readline result is a line of its own: text after its last newline is given out with a
// newline added, unless the decoder holds the start of a character that the next result
// completes.
int readlineNextLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    for (;;) {
        const char *nl = in->decoded_used
                             ? static_cast<const char *>(memchr(in->decoded, '\n', static_cast<size_t>(in->decoded_used)))
                             : nullptr;
        if (nl) return deliverBuffered(tok, nl - in->decoded + 1);
        if (in->decoded_used && (in->eof_seen || !in->decoder)) return deliverBuffered(tok, in->decoded_used);
        if (in->decoded_used) {
            int held = decoderHoldsBytes(tok);
            if (held < 0) {
                if (tok->status == KV_TOKSTATUS_OK)
                    tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
                return 0;
            }
            if (!held) return deliverBuffered(tok, in->decoded_used);
        }
        int r = readMore(tok);
        if (r < 0) {
            if (tok->status == KV_TOKSTATUS_OK)
                tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
            return 0;
        }
        if (r == 0 && in->decoded_used == 0) {
            tok->status = KV_TOKSTATUS_EOF;
            return 0;
        }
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
