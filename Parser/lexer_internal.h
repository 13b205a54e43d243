// Parser/lexer_internal.h: what the normal lexer and the f-string/t-string lexer share.
#pragma once

#include "internal/tokenizer.h"

namespace kv {
/// The normal lexer; mode is the open string whose replacement field is being scanned, or null.
int lexNormal(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode);
/// Opens an f-string or t-string whose prefix (from tok->start) and opening quote were just read.
int fstringStart(KvTokenizer *tok, KvLexedToken *out, int quote, int kind);
/// Literal text or format-spec text of the top mode.
int fstringMiddle(KvTokenizer *tok, KvLexedToken *out, KvLexerMode *mode);
/// Closes the current field's expression text (once) and stores it as metadata when needed.
int recordExpressionText(KvTokenizer *tok, KvLexerMode *mode, KvLexedToken *out);
/// End of input inside a string in incomplete-input mode: the partial token, marked, status 30.
int incompleteAtEnd(KvTokenizer *tok, KvLexedToken *out, int type, int64_t start, int64_t stringStart,
                    int64_t startPos);
/// Fills *out; shared by both lexers.
int makeLexedToken(KvTokenizer *tok, KvLexedToken *out, int type, int64_t start, int64_t end);
void setTokenStartPos(KvTokenizer *tok, int64_t start);
inline char modeLetter(const KvLexerMode *m) { return m->kind >= 2 ? 't' : 'f'; }
/// The top mode while its replacement-field expression is being scanned, else null.
inline KvLexerMode *fieldMode(KvTokenizer *tok) {
    if (tok->mode_count == 0) return nullptr;
    KvLexerMode *m = &tok->mode_stack[tok->mode_count - 1];
    return m->state == 1 ? m : nullptr;
}
}  // namespace kv
