// Include/internal/tokenizer.h: token numbering, keyword tables, the tokenizer state, its source-text
// buffer and the lexer entry points. Positions are absolute byte offsets into the whole input
// (-1 = none); lines are UTF-8 and end in "\n" by the time the lexer sees them.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include "kvport.h"
#include "object.h"

enum KvTokenType : int32_t {
#define TOKEN(name, text) name,
#include "internal/tokens.def"
};

/// Reserved-word entry; a list ends with {nullptr, -1}.
struct KvKeywordEntry {
    const char *text;
    int32_t id;
};

inline constexpr int KV_KEYWORD_LIST_COUNT = 9;   // lists indexed by keyword length 0..8

enum KvTokStatus : int32_t {
    KV_TOKSTATUS_OK = 10,
    KV_TOKSTATUS_EOF = 11,
    KV_TOKSTATUS_INTERRUPTED = 12,
    KV_TOKSTATUS_NOMEM = 15,
    KV_TOKSTATUS_ERROR = 17,
    KV_TOKSTATUS_TABSPACE = 18,
    KV_TOKSTATUS_TOODEEP = 20,
    KV_TOKSTATUS_DEDENT = 21,
    KV_TOKSTATUS_DECODE = 22,
    KV_TOKSTATUS_EOF_TRIPLE = 23,
    KV_TOKSTATUS_EOF_STRING = 24,
    KV_TOKSTATUS_LINECONT = 25,
    KV_TOKSTATUS_STOP = 28,
    KV_TOKSTATUS_COLUMN_OVERFLOW = 29,
    KV_TOKSTATUS_REPORTED = 30,
};

enum KvTokInputKind : int32_t {
    KV_TOKINPUT_STRING = 0,
    KV_TOKINPUT_FILE = 1,
    KV_TOKINPUT_READLINE = 2,
    KV_TOKINPUT_INTERACTIVE = 3,
};

inline constexpr int KV_TOK_MAXINDENT = 100;   // indentation stack slots (level 0 included)
inline constexpr int KV_TOK_MAXLEVEL = 200;    // open brackets

/// Whole lines of source still needed. Invariant: every held line but possibly the last ends in
/// "\n"; offset p (base <= p < base + used) names data[p - base]; data is NUL-terminated.
struct KvTokSourceText {
    char *data;
    int64_t base;
    int64_t used;
    int64_t capacity;
    int32_t lines;
};

/// One lexer mode per open f-string or t-string.
struct KvLexerMode {
    int32_t state;
    int32_t kind;
    unsigned char quote, quote_size, debug, depth;
    int32_t start_level;
    int64_t start, start_pos, expr_start, expr_end;
    int64_t *comment_ranges;   // (start, end) pairs of comments inside the current field, owned
    int32_t comment_count, comment_capacity;   // pairs in use / allocated
};

struct KvTokenizerInput {
    int32_t kind;
    FILE *fp;                  // file kind: the stream read (not owned)
    KvObject *readline;        // readline kind: the callable (strong reference)
    char *decoded;             // readline and file kinds: UTF-8 text decoded but not yet handed out (owned)
    int64_t decoded_used, decoded_capacity;
    char *encoding;            // owned, null when none declared or given
    char *raw;                 // file kind: raw-line buffer (owned) and its capacity
    int64_t raw_capacity;
    char *pending[2];          // raw lines read while looking for a declaration (owned)
    int64_t pending_length[2];
    int32_t pending_count;
    int32_t final_newline_state;
    unsigned char started;     // encoding detection done
    unsigned char eof_seen;
    const char *prompt;        // interactive kind: prompt before the first line (borrowed)
    const char *next_prompt;   // interactive kind: prompt for the lines after it (borrowed)
    unsigned char stop;        // interactive kind: the reader answers "stop" without reading
    KvObject *decoder;         // file and readline kinds: the incremental decoder of a declared encoding (strong reference)
    unsigned char decoder_flushed;   // the decoder has seen the end of the input
};

struct KvTokenizerErrorLocation {
    int32_t lineno;
    int32_t col;
    const char *line;
    int64_t inp;
};

struct KvTokenizer {
    int64_t buf_start;
    int64_t cur;
    int64_t inp;
    int64_t start;
    int64_t line_start;
    KvTokSourceText source;
    int32_t status;
    int32_t indent;
    int32_t pendin;
    int32_t atbol;
    int32_t comment_newline;
    int32_t indstack[KV_TOK_MAXINDENT][2];   // col, altcol
    int32_t lineno;
    int64_t token_start_pos;                 // line (low 32 bits), byte column (high 32 bits)
    KvTokenizerErrorLocation error_location;
    int32_t level;
    char parenstack[KV_TOK_MAXLEVEL];
    int32_t parenlinenostack[KV_TOK_MAXLEVEL];
    int32_t parencolstack[KV_TOK_MAXLEVEL];
    KvObject *filename;
    KvObject *module;
    KvTokenizerInput *input;
    int32_t type_comments;
    KvLexerMode *mode_stack;
    KvLexerMode first_mode;
    int32_t mode_count, mode_capacity;
    int32_t extra_tokens;
    int32_t line_newline_state;
    int32_t alt_not_equal;
    unsigned char allow_incomplete;
    unsigned char incomplete_flags;
};

/// The lexer's output. Positions: line from 1, byte column from the line start, -1 when absent.
struct KvLexedToken {
    int32_t type;
    int32_t level;
    unsigned char raw;
    unsigned char incomplete;
    int64_t start, end;
    int32_t lineno, col_offset;
    int32_t end_lineno, end_col_offset;
    KvObject *metadata;    // owned by the caller once returned
};

/// A copy of the tokenizer state taken when an error is reported.
struct KvTokenizerSnapshot {
    int32_t status;
    int32_t line_newline_state;
    KvTokenizerErrorLocation error_location;
    int32_t lineno;
    int64_t col;
    int64_t cur, buf_start, inp, line_start;
    int32_t level;
    int32_t paren_char, paren_lineno, paren_col;
    int32_t in_string_mode;
    int32_t interactive;
    int32_t from_stream;
    KvObject *filename;    // borrowed
    KvObject *module;      // borrowed
    const char *encoding;  // borrowed
};

extern "C" {
KV_EXPORT_DATA(const char *const) _KvParser_TokenNames[N_TOKENS + 2];
/// Reserved words: 9 lists indexed by length, each ended by {nullptr, -1}.
KV_EXPORT_DATA(KvKeywordEntry *const) _KvParser_KeywordLists[KV_KEYWORD_LIST_COUNT];
/// Soft keywords, null-terminated.
KV_EXPORT_DATA(const char *const) _KvParser_SoftKeywords[];

KV_EXPORT int _KvToken_OneChar(int c) noexcept;
KV_EXPORT int _KvToken_TwoChars(int c1, int c2, int alt_not_equal) noexcept;
KV_EXPORT int _KvToken_ThreeChars(int c1, int c2, int c3) noexcept;
/// Keyword id of a NAME's text, or NAME when it is not a reserved word.
KV_EXPORT int _KvToken_KeywordType(const char *text, Kv_ssize_t length) noexcept;

KV_EXPORT void _KvTok_SourceInit(KvTokSourceText *source) noexcept;
KV_EXPORT void _KvTok_SourceClear(KvTokSourceText *source) noexcept;
KV_EXPORT void _KvTok_SourceDiscard(KvTokSourceText *source) noexcept;
/// Offset of the appended line's first byte, or -1 with the error set (record unchanged).
KV_EXPORT int64_t _KvTok_SourceAppendLine(KvTokSourceText *source, const char *bytes, int64_t length) noexcept;
KV_EXPORT int64_t _KvTok_SourceAppendLineWithNewline(KvTokSourceText *source, const char *bytes, int64_t length) noexcept;
/// Borrowed pointer to held line n (clamped to 1..lines), its length without "\n" in *out_length.
KV_EXPORT const char *_KvTok_SourceLineView(const KvTokSourceText *source, int64_t n, int64_t *out_length) noexcept;

/// New tokenizer of the kind, or nullptr with MemoryError.
KV_EXPORT KvTokenizer *_KvTokenizer_Create(int kind) noexcept;
/// String tokenizer over the NUL-terminated text, or nullptr with the error set.
/// newline_mode: 0 as is, 1 add a final newline, 2 also add an extra blank line.
KV_EXPORT KvTokenizer *_KvTokenizer_OverText(const char *text, int utf8, int newline_mode) noexcept;
/// File tokenizer reading fp (not owned) line by line; encoding may be null (declaration or UTF-8).
/// nullptr with MemoryError.
KV_EXPORT KvTokenizer *_KvTokenizer_FromFile(FILE *fp, const char *encoding) noexcept;
/// Declared encoding at the top of an open descriptor (newly allocated with KvMem_Malloc), or null.
/// Tokenizer calling readline() for each line: bytes decoded with encoding when one is given,
/// else str. nullptr with the error set.
KV_EXPORT KvTokenizer *_KvTokenizer_FromReadline(KvObject *readline, const char *encoding) noexcept;
KV_EXPORT char *_KvTokenizer_DetectFileEncoding(int fd, KvObject *filename) noexcept;
KV_EXPORT int _KvTokenizer_SetEncoding(KvTokenizer *tok, const char *name) noexcept;
KV_EXPORT void _KvTokenizer_SetFilename(KvTokenizer *tok, KvObject *filename, KvObject *module) noexcept;
/// 1 when a line was added, 0 at end of input or on error (the status tells which).
KV_EXPORT int _KvTokenizer_NextLine(KvTokenizer *tok) noexcept;
KV_EXPORT void _KvTokenizer_Release(KvTokenizer *tok) noexcept;
KV_EXPORT void _KvTokenizer_Snapshot(const KvTokenizer *tok, KvTokenizerSnapshot *out) noexcept;
KV_EXPORT const char *_KvTokenizer_SourceStart(const KvTokenizer *tok) noexcept;

/// Error builders: raise SyntaxError at a tokenizer position, set status 17, give ERRORTOKEN.
/// Nothing is raised when the status already is 17.
KV_EXPORT int _KvTokenizer_ErrorAt(KvTokenizer *tok, const char *text, int64_t text_len, int lineno,
                                   int64_t col, int64_t end_col, const char *format, ...) noexcept;
KV_EXPORT int _KvTokenizer_Error(KvTokenizer *tok, const char *format, ...) noexcept;
KV_EXPORT int _KvTokenizer_ErrorRange(KvTokenizer *tok, int64_t col, int64_t end_col, const char *format, ...) noexcept;
/// 0 when the warning was issued; -1 with the error set (status 17) otherwise. A warning turned
/// into an error of its category becomes a SyntaxError at the current position.
KV_EXPORT int _KvTokenizer_Warn(KvTokenizer *tok, KvObject *category, const char *format, ...) noexcept;

/// Next token into *out; returns its type (ERRORTOKEN once the status leaves OK/EOF/STOP/REPORTED).
KV_EXPORT int _KvTokenizer_NextToken(KvTokenizer *tok, KvLexedToken *out) noexcept;
KV_EXPORT int _KvLexer_NextChar(KvTokenizer *tok) noexcept;
KV_EXPORT void _KvLexer_backup(KvTokenizer *tok, int c) noexcept;
/// Raises the exception a status-only failure (tab/space mix, indentation, continuation, end of
/// input inside brackets, column overflow) stands for, unless one is already pending; for callers
/// without a parser to do it (tests, tools). Returns -1.
KV_EXPORT int _KvTokenizer_RaiseStatusError(KvTokenizer *tok) noexcept;
}

namespace kv {
/// Byte at absolute offset p (must be held).
inline unsigned char tokByte(const KvTokenizer *tok, int64_t p) {
    return static_cast<unsigned char>(tok->source.data[p - tok->source.base]);
}
}  // namespace kv
