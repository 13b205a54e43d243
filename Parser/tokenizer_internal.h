// Parser/tokenizer_internal.h: helpers the input readers share (encoding declarations, UTF-8 check).
#pragma once

#include "internal/tokenizer.h"

namespace kv::tokread {
/// Declared encoding of the line [p, end): 1 found (*out owned, KvMem_Malloc), 0 none, -1 error
/// set. *blank tells whether the line is blank or comment-only.
int lineDeclaration(const char *p, const char *end, char **out, bool *blank);
/// Offset of the first invalid UTF-8 sequence in [s, s+n), or -1 when valid.
int64_t firstInvalidUtf8(const unsigned char *s, int64_t n);
/// The bytes decoded with a declared encoding (any the codec registry knows) and re-encoded
/// as UTF-8 (KvMem_Malloc, NUL-terminated); null with the status set and the error raised as
/// a SyntaxError naming the tokenizer's file.
char *decodeToUtf8(KvTokenizer *tok, const char *encoding, const char *s, size_t n, const char *errors,
                   size_t *outLen);
/// Raises the non-UTF-8 syntax error for the byte at bad within the line [line, line + bad].
void nonUtf8Error(KvTokenizer *tok, const char *line, int64_t bad, int lineno);
/// Next line of a file tokenizer, with the same contract as _KvTokenizer_NextLine.
int fileNextLine(KvTokenizer *tok);
/// Next line of a readline tokenizer, same contract.
int readlineNextLine(KvTokenizer *tok);
/// Next line of an interactive tokenizer (prompts, console reader), same contract.
int interactiveNextLine(KvTokenizer *tok);
/// Appends one UTF-8 line to the source text (discarding finished lines when no token is open) and
/// exposes it; 1, or 0 with the status set.
int deliverLine(KvTokenizer *tok, const char *line, int64_t n, bool checkUtf8);
/// Appends decoded UTF-8 text to the input's pending buffer, CR LF and lone CR becoming LF; false on
/// MemoryError.
bool bufferText(KvTokenizerInput *in, const char *s, int64_t n);
/// Sets the status for a failed decoder call or creation and, unless it was MemoryError, raises
/// the error as a SyntaxError naming the tokenizer's file.
void decodeFailed(KvTokenizer *tok);
/// Runs the file kind's encoding detection; false with the error set.
bool detectEncodingFor(KvTokenizer *tok);
}  // namespace kv::tokread
