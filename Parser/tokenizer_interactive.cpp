// Parser/tokenizer_interactive.cpp: the interactive input kind — each line is read from the
// console with a prompt (the follow-on prompt after the first line of a statement). Unlike
// the file kind it keeps every line of the statement, so the statement's text can be
// registered and errors can quote it.

#include "tokenizer_internal.h"

#include "Kavrel.h"

#include <cstdio>
#include <cstring>

namespace kv::tokread {
namespace {

/// "\r\n" and a lone "\r" become "\n", in place; the new length.
size_t normaliseLineEnds(char *s, size_t n) {
    size_t w = 0;
    for (size_t r = 0; r < n; r++) {
        if (s[r] == '\r') {
            s[w++] = '\n';
            if (r + 1 < n && s[r + 1] == '\n') r++;
        } else {
            s[w++] = s[r];
        }
    }
    s[w] = '\0';
    return w;
}

}  // namespace

int interactiveNextLine(KvTokenizer *tok) {
    KvTokenizerInput *in = tok->input;
    if (in->stop) {
        tok->status = KV_TOKSTATUS_STOP;
        return 0;
    }
    if (in->eof_seen) {
        tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    const char *prompt = in->prompt;
    if (tok->lineno > 0 && in->next_prompt != nullptr) prompt = in->next_prompt;
    char *line = KvOS_Readline(in->fp ? in->fp : stdin, stdout, prompt);
    if (line == nullptr) {
        std::fputc('\n', stderr);
        tok->status = KV_TOKSTATUS_INTERRUPTED;
        return 0;
    }
    size_t n = normaliseLineEnds(line, std::strlen(line));
    if (n == 0) {
        KvMem_Free(line);
        std::fputc('\n', stderr);
        in->eof_seen = 1;
        tok->status = KV_TOKSTATUS_EOF;
        return 0;
    }
    const char *enc = in->encoding;
    if (enc != nullptr && std::strcmp(enc, "utf-8") != 0) {
        size_t len = 0;
        char *converted = decodeToUtf8(tok, enc, line, n, "strict", &len);
        KvMem_Free(line);
        if (converted == nullptr) return 0;
        line = converted;
        n = len;
    }
    if (tok->lineno >= INT32_MAX) {
        KvMem_Free(line);
        KvErr_SetString(KvExc_OverflowError, "too many tokenizer source lines");
        tok->status = KV_TOKSTATUS_ERROR;
        return 0;
    }
    // The statement's lines are all kept: nothing is discarded before appending.
    bool missingNewline = line[n - 1] != '\n';
    bool noToken = tok->start < 0 && tok->mode_count == 0;
    int64_t offset = missingNewline ? _KvTok_SourceAppendLineWithNewline(&tok->source, line, static_cast<int64_t>(n))
                                    : _KvTok_SourceAppendLine(&tok->source, line, static_cast<int64_t>(n));
    KvMem_Free(line);
    if (offset < 0) {
        tok->status = KvErr_ExceptionMatches(KvExc_MemoryError) ? KV_TOKSTATUS_NOMEM : KV_TOKSTATUS_ERROR;
        return 0;
    }
    if (noToken) tok->cur = tok->buf_start = tok->line_start = offset;
    tok->inp = tok->source.base + tok->source.used;
    tok->lineno++;
    tok->line_newline_state = missingNewline ? 1 : 0;
    const char *text = tok->source.data + (offset - tok->source.base);
    int64_t bad = firstInvalidUtf8(reinterpret_cast<const unsigned char *>(text), tok->inp - offset);
    if (bad >= 0) {
        nonUtf8Error(tok, text, bad, tok->lineno);
        return 0;
    }
    return 1;
}

}  // namespace kv::tokread
