// Include/internal/parser.h: the packrat parser's records (parser, token, memo entry), the runtime
// the generated rule functions call (token buffer, memo, lookahead, soft keywords, depth guard,
// positions), syntax-error reporting, the grammar action helpers, the string-literal parser and
// the parse entries.
//
// Conventions shared with the generated grammar:
// - Every node, sequence, memo entry and object made during a parse belongs to p->arena.
// - Positions are line numbers from 1 and 0-based byte columns; the raising functions turn them
//   into 1-based character offsets. An end line or end column of -5 means "the tokenizer's current
//   position" (KV_PARSER_CURRENT_POS).
// - A rule's node spans from the token at its start mark (lineno, col_offset) to the last solid
//   token before mark (end_lineno, end_col_offset): the EXTRA arguments of every `_KvAST_Make*`
//   constructor and of the builders below that take (lineno, col_offset, end_lineno,
//   end_col_offset, arena).
// - Every helper returns null (or -1) with an exception set on failure; callers treat null as
//   failure and the rule frame then sets error_indicator.
// - Names: where two names exist for one operation, the first is the real function and the second
//   an inline alias kept so that grammar actions may use either.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "Kavrel.h"
#include "compile.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/tokenizer.h"

struct KvThreadState;

// ---- start symbols and flags ------------------------------------------------------------------

#ifndef Kv_single_input   // the run layer's public header may define them first
inline constexpr int Kv_single_input = 256;      // one interactive statement
inline constexpr int Kv_file_input = 257;        // a module
inline constexpr int Kv_eval_input = 258;        // an expression
#endif
inline constexpr int Kv_signature_input = 345;   // a function-type comment

/// Parser flags (KvPegParser::flags).
inline constexpr int32_t KV_PARSER_DONT_IMPLY_DEDENT = 0x2;
inline constexpr int32_t KV_PARSER_IGNORE_COOKIE = 0x10;
inline constexpr int32_t KV_PARSER_ALT_NOT_EQUAL = 0x20;
inline constexpr int32_t KV_PARSER_TYPE_COMMENTS = 0x40;
inline constexpr int32_t KV_PARSER_ALLOW_INCOMPLETE = 0x100;

/// Compiler flags the parse entries read (KvCompileOptions::flags).
inline constexpr int32_t KV_CF_DONT_IMPLY_DEDENT = 0x200;
inline constexpr int32_t KV_CF_ONLY_AST = 0x400;
inline constexpr int32_t KV_CF_IGNORE_COOKIE = 0x800;
inline constexpr int32_t KV_CF_TYPE_COMMENTS = 0x1000;
inline constexpr int32_t KV_CF_ALLOW_INCOMPLETE_INPUT = 0x4000;
inline constexpr int32_t KV_CF_ALT_NOT_EQUAL = 0x400000;

inline constexpr int32_t KV_PARSER_DEFAULT_FEATURE_VERSION = 16;
inline constexpr int32_t KV_PARSER_MAX_LEVEL = 6000;       // rule nesting limit
inline constexpr int32_t KV_PARSER_CURRENT_POS = -5;       // "the tokenizer's current position"
inline constexpr int32_t KV_PARSER_STATUS_EOF = 11;        // *errcode at an empty interactive input

/// Memo keys the runtime itself uses; the grammar's keys lie between 1000 and 1300.
inline constexpr int32_t KV_MEMO_KEY_NAME = 1;
inline constexpr int32_t KV_MEMO_KEY_NUMBER = 2;

/// Expression contexts and target kinds of the invalid-target search.
inline constexpr int KV_TARGET_KIND_ASSIGN = 0;   // star targets
inline constexpr int KV_TARGET_KIND_DELETE = 1;
inline constexpr int KV_TARGET_KIND_FOR = 2;

// ---- records ---------------------------------------------------------------------------------

/// A remembered rule (or token-node) result at one token; arena memory.
struct KvMemoEntry {
    int32_t key;        // rule key, or KV_MEMO_KEY_NAME / KV_MEMO_KEY_NUMBER
    int32_t mark;       // mark after the result
    void *node;         // the result; null records a failure
    KvMemoEntry *next;  // older entries of the same token
};

/// One token as the rules see it. Owned by the parser (allocated in blocks); its objects belong
/// to the arena.
struct KvParserToken {
    int32_t type;          // KvTokenType, or a hard keyword's id (500..535)
    KvObject *bytes;       // token text (bytes) for NAME, keywords, NUMBER, STRING, NOTEQUAL,
                           // TYPE_COMMENT and the f-/t-string parts; else null
    int32_t level;         // brackets open when the token was read
    unsigned char raw;     // middle token of a raw f-/t-string
    unsigned char incomplete;  // literal piece cut off by the end of input
    int32_t lineno, col_offset, end_lineno, end_col_offset;  // byte columns, -1 when unknown
    KvMemoEntry *memo;     // newest first
    uint64_t memo_keys;    // bit (key & 63) set when an entry with that key may exist
    KvObject *metadata;    // expression text of a replacement field, or null (arena-owned)
};

struct KvParserTypeIgnore {
    int32_t lineno;
    char *tag;             // owned C string
};

/// Identifier cache slot (token text -> interned identifier).
struct KvParserIdentSlot {
    const char *text;      // borrowed from the token's bytes (arena keeps it)
    Kv_ssize_t length;
    Kv_hash_t hash;
    KvObject *identifier;  // arena-owned; null marks an empty slot
};
inline constexpr int KV_PARSER_IDENT_CACHE_SIZE = 2048;
inline constexpr int KV_PARSER_IDENT_CACHE_PROBES = 8;

using KvKeywordTable = KvKeywordEntry *const *;   // lists indexed by keyword length
using KvSoftKeywordTable = const char *const *;   // null-terminated

/// The parser, created per parse and freed before the arena.
struct KvPegParser {
    KvTokenizer *tok;                  // borrowed: freed by the entry that made it
    KvParserToken **tokens;
    int32_t mark;                      // next token to consume
    int32_t fill;                      // tokens read
    int32_t size;                      // slots allocated
    KvArena *arena;
    KvKeywordTable keywords;           // installed by the start-rule entry
    KvSoftKeywordTable soft_keywords;
    int32_t n_keyword_lists;           // -1 until installed
    int32_t start_rule;
    int32_t *errcode;                  // caller's status, may be null
    unsigned char parsing_started;     // single input: a non-ENDMARKER token was read
    unsigned char reached_end;
    KvObject *normalize;               // chardb.normalize, looked up on first need (strong)
    int32_t error_indicator;
    int32_t flags;
    int32_t feature_version;
    struct {
        KvParserTypeIgnore *items;
        int32_t size;
        int32_t count;
    } type_ignores;
    int32_t level;
    int32_t call_invalid_rules;        // second pass: error alternatives enabled
    struct {
        int32_t lineno;
        int32_t col_offset;
    } last_stmt_location;              // set by the statement rules; goes into _metadata
    KvParserIdentSlot *ident_cache;    // KV_PARSER_IDENT_CACHE_SIZE slots, made on first use
    KvThreadState *tstate;
    uintptr_t stack_threshold;         // the thread's soft stack limit + 16 KiB
    KvParserToken *known_err_token;    // when set, _KvParser_RaiseError reports at it
    KvParserToken *first_pass_last_token;  // last token the first pass read (error choice)
};

// ---- intermediate records of the actions (arena; never seen by the compiler) -----------------

struct KvCompareOperand { int32_t op; KvAstExpr *expr; };
struct KvDictItem { KvAstExpr *key; KvAstExpr *value; };
struct KvMappingPatternItem { KvAstExpr *key; KvAstPattern *pattern; };
struct KvParamWithDefault { KvAstArg *arg; KvAstExpr *value; };
using KvParamWithDefaultSeq = KvAstTypedSeq<KvParamWithDefault>;
struct KvPosOnlyParams { KvAstArgSeq *plain_names; KvParamWithDefaultSeq *names_with_defaults; };
struct KvStarParams { KvAstArg *vararg; KvParamWithDefaultSeq *kwonlyargs; KvAstArg *kwarg; };
struct KvCallArgItem { void *element; int32_t is_keyword; };  // KvAstKeyword* or starred KvAstExpr*
using KvCallArgItemSeq = KvAstTypedSeq<KvCallArgItem>;
struct KvNodeWithText { void *node; KvObject *metadata; };
using KvCompareOperandSeq = KvAstTypedSeq<KvCompareOperand>;
using KvDictItemSeq = KvAstTypedSeq<KvDictItem>;
using KvMappingPatternItemSeq = KvAstTypedSeq<KvMappingPatternItem>;

extern "C" {

// ---- creation, run and entries -----------------------------------------------------------------

/// New parser over tok (borrowed), or null with MemoryError.
KV_EXPORT KvPegParser *_KvParser_Create(KvTokenizer *tok, int start_rule, int flags, int feature_version,
                                        int *errcode, KvArena *arena) KV_NOEXCEPT;
KV_EXPORT void _KvParser_Destroy(KvPegParser *p) KV_NOEXCEPT;
/// Both passes; the tree or null with the final syntax error (or other exception) set.
KV_EXPORT KvAstMod *_KvParser_RunPasses(KvPegParser *p) KV_NOEXCEPT;
/// Generated grammar entry: installs the keyword tables and runs the start rule of
/// p->start_rule; null (nothing raised) for an unknown start symbol.
KV_EXPORT KvAstMod *_KvParser_RunStartRule(KvPegParser *p) KV_NOEXCEPT;

/// Parses an open C stream. ps1/ps2 non-null make the input interactive. flags may be null.
/// interactive_src (may be null) receives the statement text of an interactive parse.
KV_EXPORT KvAstMod *_KvParser_ParseFileStream(FILE *fp, int start_rule, KvObject *filename, const char *enc,
                                              const char *ps1, const char *ps2, KvCompileOptions *flags,
                                              int *errcode, KvObject **interactive_src,
                                              KvArena *arena) KV_NOEXCEPT;
/// Parses NUL-terminated text. flags may be null. incomplete (may be null) receives an
/// _IncompleteInputError in incomplete-input mode, the tree still being returned.
KV_EXPORT KvAstMod *_KvParser_ParseString(const char *str, int start_rule, KvObject *filename,
                                          KvCompileOptions *flags, KvArena *arena, KvObject *module,
                                          KvObject **incomplete) KV_NOEXCEPT;
/// The same after the audit event "compile" (source bytes, filename). May run Kavrel code.
KV_EXPORT KvAstMod *_KvParser_ParseStringAudited(const char *str, KvObject *filename, int start_rule,
                                                 KvCompileOptions *flags, KvArena *arena, KvObject *module,
                                                 KvObject **incomplete) KV_NOEXCEPT;

// ---- runtime for the rule functions --------------------------------------------------------------

/// Reads the next token into tokens[fill]: 0, or -1 with the error set (error_indicator not set).
KV_EXPORT int _KvParser_ReadToken(KvPegParser *p) KV_NOEXCEPT;
/// The token at mark, consumed, when its type is `type`; else null. A failed read sets
/// error_indicator and gives null.
KV_EXPORT KvParserToken *_KvParser_TakeToken(KvPegParser *p, int type) KV_NOEXCEPT;
/// 1 when (the next token has that type) == positive; mark unchanged.
KV_EXPORT int _KvParser_PeekTokenType(int positive, KvPegParser *p, int type) KV_NOEXCEPT;
/// `Name` node (Load) for a NAME token whose text is exactly `text`, consumed; else null.
KV_EXPORT KvAstExpr *_KvParser_TakeSoftKeyword(KvPegParser *p, const char *text) KV_NOEXCEPT;
/// The forced token: the token when present, else SyntaxError "expected '<expected>'" at the
/// token found instead (whatever the pass) and null.
KV_EXPORT KvParserToken *_KvParser_ForceToken(KvPegParser *p, int type, const char *expected) KV_NOEXCEPT;
/// 1 with mark and *out restored from the memo of (tokens[mark], key); 0 when absent; -1 with
/// error_indicator set when the token at mark cannot be read. `out` points at a result pointer.
KV_EXPORT int _KvParser_MemoLookup(KvPegParser *p, int key, void *out) KV_NOEXCEPT;
/// 0, or -1 with MemoryError: entry {key, mark, node} at the head of tokens[start_mark].
KV_EXPORT int _KvParser_MemoStore(KvPegParser *p, int start_mark, int key, void *node) KV_NOEXCEPT;
/// Scanning back from mark - 1, the first token that is not ENDMARKER/NEWLINE/INDENT/DEDENT (the
/// first token when all are); null when mark is 0.
KV_EXPORT KvParserToken *_KvParser_LastSolidToken(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_TakeName(KvPegParser *p) KV_NOEXCEPT;
/// `Name` node for a consumed NAME token (memoized per token, identifiers cached).
KV_EXPORT KvAstExpr *_KvParser_NameNode(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
KV_EXPORT KvParserToken *_KvParser_TakeString(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_TakeNumber(KvPegParser *p) KV_NOEXCEPT;
/// `Constant` for an already consumed NUMBER token (memoized per token); null with error_indicator.
KV_EXPORT KvAstExpr *_KvParser_NumberNode(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
/// Identifier of a consumed NAME token (through _KvParser_NameNode); null with error_indicator.
KV_EXPORT KvObject *_KvParser_TokenIdentifier(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
/// 1 with *out a Name or Constant for a lone NAME/NUMBER before a closing or separating token;
/// 0 when that shape does not hold; 1 with *out null and error_indicator on a failed read.
KV_EXPORT int _KvParser_FastAtom(KvPegParser *p, KvAstExpr **out) KV_NOEXCEPT;
/// Interned identifier (NFKC-normalised when non-ASCII) owned by the arena; null with
/// error_indicator set.
KV_EXPORT KvObject *_KvParser_MakeIdentifier(KvPegParser *p, const char *text) KV_NOEXCEPT;
/// The depth guard: increments level; 0 to go on, -1 with MemoryError "Parser stack overflowed..."
/// and error_indicator set. Every call is paired with _KvParser_LeaveRule, failure included.
KV_EXPORT int _KvParser_EnterRule(KvPegParser *p) KV_NOEXCEPT;
/// 1 when the NAME token's text is in the soft-keyword table.
KV_EXPORT int _KvParser_IsSoftKeywordToken(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;

// ---- syntax errors ------------------------------------------------------------------------------

/// Raises at 0-based byte columns (adds 1, keeps -5). Returns null.
KV_EXPORT void *_KvParser_RaiseErrorKnownLocation(KvPegParser *p, KvObject *type, int lineno, int col_offset,
                                                  int end_lineno, int end_col_offset, const char *format,
                                                  ...) KV_NOEXCEPT;
/// Raises at the token at mark (use_mark) or the last token read. Returns null.
KV_EXPORT void *_KvParser_RaiseError(KvPegParser *p, KvObject *type, int use_mark, const char *format, ...) KV_NOEXCEPT;
/// The core: columns already 1-based byte columns (end <= 0: none). Returns null.
KV_EXPORT void *_KvParser_RaiseErrorAt(KvPegParser *p, KvObject *type, int lineno, int col_offset, int end_lineno,
                                       int end_col_offset, const char *format, va_list va) KV_NOEXCEPT;
/// Replaces a pending UnicodeError/ValueError by SyntaxError "(%s) %U"; -1.
KV_EXPORT int _KvParser_RaiseDecodeError(KvPegParser *p, KvAstExpr *node) KV_NOEXCEPT;
KV_EXPORT void *_KvParser_RaiseUnclosedBracket(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT void *_KvParser_RaiseIncompleteInput(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT void _KvParser_SetSyntaxErrorMetadata(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT int _KvParser_TokenizeRestForErrors(KvPegParser *p) KV_NOEXCEPT;
/// New str: the held text of line `lineno` without its newline (empty str when not held), or null.
KV_EXPORT KvObject *_KvParser_LineText(KvPegParser *p, int lineno) KV_NOEXCEPT;
/// Characters in the first byte_offset bytes of str's UTF-8 form, or -1 with the error set.
KV_EXPORT Kv_ssize_t _KvParser_CharOffset(KvObject *str, Kv_ssize_t byte_offset) KV_NOEXCEPT;
/// Characters whose UTF-8 lead bytes lie in [start, end), or -1 with ValueError.
KV_EXPORT Kv_ssize_t _KvParser_CharCountBetween(KvObject *str, Kv_ssize_t start, Kv_ssize_t end) KV_NOEXCEPT;
KV_EXPORT Kv_UCS4 _KvParser_CharAt(KvObject *str, Kv_ssize_t index) KV_NOEXCEPT;
/// Raises "%s only supported in Kavrel 3.%i and greater" at the last token when feature_version
/// is below `version`; returns node, or null after raising.
KV_EXPORT void *_KvParser_CheckVersion(KvPegParser *p, int version, const char *what, void *node) KV_NOEXCEPT;

// ---- sequences and pairs --------------------------------------------------------------------------

KV_EXPORT KvAstSeq *_KvParser_SeqOfOne(KvPegParser *p, void *a) KV_NOEXCEPT;
KV_EXPORT KvAstSeq *_KvParser_SeqPrepend(KvPegParser *p, void *a, void *seq) KV_NOEXCEPT;
KV_EXPORT KvAstSeq *_KvParser_SeqAppend(KvPegParser *p, void *seq, void *a) KV_NOEXCEPT;
KV_EXPORT KvAstSeq *_KvParser_JoinSequences(KvPegParser *p, void *a, void *b) KV_NOEXCEPT;
KV_EXPORT KvAstIdentifierSeq *_KvParser_NamesToIdentifiers(KvPegParser *p, KvAstExprSeq *seq) KV_NOEXCEPT;
KV_EXPORT KvCompareOperand *_KvParser_CompareOperand(KvPegParser *p, int op, KvAstExpr *expr) KV_NOEXCEPT;
KV_EXPORT KvDictItem *_KvParser_DictItem(KvPegParser *p, KvAstExpr *key, KvAstExpr *value) KV_NOEXCEPT;
KV_EXPORT KvMappingPatternItem *_KvParser_MappingPatternItem(KvPegParser *p, KvAstExpr *key,
                                                             KvAstPattern *pattern) KV_NOEXCEPT;
/// First members of {key, x} pairs (dict items or mapping-pattern items); empty for null.
KV_EXPORT KvAstExprSeq *_KvParser_FirstMembers(KvPegParser *p, void *pairs) KV_NOEXCEPT;
KV_EXPORT KvAstPatternSeq *_KvParser_PatternMembers(KvPegParser *p, KvMappingPatternItemSeq *pairs) KV_NOEXCEPT;
/// Second members of dict items (values); empty for null.
KV_EXPORT KvAstExprSeq *_KvParser_DictValues(KvPegParser *p, KvDictItemSeq *pairs) KV_NOEXCEPT;
/// Comparison operators / operands of a KvCompareOperand sequence.
KV_EXPORT KvAstIntSeq *_KvParser_CompareOps(KvPegParser *p, KvCompareOperandSeq *seq) KV_NOEXCEPT;
KV_EXPORT KvAstExprSeq *_KvParser_CompareExprs(KvPegParser *p, KvCompareOperandSeq *seq) KV_NOEXCEPT;
KV_EXPORT KvCallArgItem *_KvParser_CallArgItem(KvPegParser *p, void *element, int is_keyword) KV_NOEXCEPT;
KV_EXPORT KvAstExprSeq *_KvParser_StarredOfArgItems(KvPegParser *p, KvCallArgItemSeq *items) KV_NOEXCEPT;
KV_EXPORT KvAstKeywordSeq *_KvParser_KeywordsOfArgItems(KvPegParser *p, KvCallArgItemSeq *items) KV_NOEXCEPT;
KV_EXPORT KvNodeWithText *_KvParser_NodeWithText(KvPegParser *p, void *node, KvObject *metadata) KV_NOEXCEPT;

// ---- expressions -----------------------------------------------------------------------------------

/// The shared placeholder Name (empty identifier, Load, 1:0-1:0). Never null.
KV_EXPORT KvAstExpr *_KvParser_PlaceholderName(void) KV_NOEXCEPT;
/// Copy of e with context ctx (Name/Attribute/Subscript, Starred, List/Tuple recursively).
KV_EXPORT KvAstExpr *_KvParser_WithContext(KvPegParser *p, KvAstExpr *e, int ctx) KV_NOEXCEPT;
KV_EXPORT KvAstExprSeq *_KvParser_SeqWithContext(KvPegParser *p, KvAstExprSeq *seq, int ctx) KV_NOEXCEPT;
/// First sub-expression that cannot be a target of kind (KV_TARGET_KIND_*), or null.
KV_EXPORT KvAstExpr *_KvParser_FindInvalidTarget(KvAstExpr *e, int kind) KV_NOEXCEPT;
/// Text naming e's kind in messages; null with SystemError for kinds that have none.
KV_EXPORT const char *_KvParser_DescribeExpr(KvAstExpr *e) KV_NOEXCEPT;
KV_EXPORT int _KvParser_IsPrintOrExecName(KvPegParser *p, KvAstExpr *e) KV_NOEXCEPT;
/// 't' or 'f' for the innermost f-/t-string open at mark.
KV_EXPORT int _KvParser_StringKindLetter(KvPegParser *p) KV_NOEXCEPT;

// ---- calls, parameters, decorators ------------------------------------------------------------------

/// Call with the placeholder function: args + starred items, keywords of items.
KV_EXPORT KvAstExpr *_KvParser_BuildCallArguments(KvPegParser *p, KvAstExprSeq *args, KvCallArgItemSeq *items,
                                                  int lineno, int col_offset, int end_lineno, int end_col_offset,
                                                  KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvParamWithDefault *_KvParser_ParamWithDefault(KvPegParser *p, KvAstArg *arg, KvAstExpr *value,
                                                         KvParserToken *type_comment) KV_NOEXCEPT;
KV_EXPORT KvPosOnlyParams *_KvParser_PosOnlyParams(KvPegParser *p, KvAstArgSeq *plain_names,
                                                   KvParamWithDefaultSeq *names_with_defaults) KV_NOEXCEPT;
KV_EXPORT KvStarParams *_KvParser_StarParams(KvPegParser *p, KvAstArg *vararg, KvParamWithDefaultSeq *kwonly,
                                             KvAstArg *kwarg) KV_NOEXCEPT;
KV_EXPORT KvAstArgSeq *_KvParser_ParamArgs(KvPegParser *p, KvParamWithDefaultSeq *pairs) KV_NOEXCEPT;
KV_EXPORT KvAstExprSeq *_KvParser_ParamDefaults(KvPegParser *p, KvParamWithDefaultSeq *pairs) KV_NOEXCEPT;
KV_EXPORT KvAstArguments *_KvParser_BuildParameters(KvPegParser *p, KvAstArgSeq *slash_without_default,
                                                    KvPosOnlyParams *slash_with_default, KvAstArgSeq *plain_names,
                                                    KvParamWithDefaultSeq *names_with_default,
                                                    KvStarParams *star_etc) KV_NOEXCEPT;
KV_EXPORT KvAstArguments *_KvParser_NoParameters(KvPegParser *p) KV_NOEXCEPT;
KV_EXPORT KvAstArg *_KvParser_ArgWithTypeComment(KvPegParser *p, KvAstArg *arg, KvParserToken *tc) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvParser_TypeCommentText(KvPegParser *p, const char *text) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvParser_TypeCommentOfToken(KvPegParser *p, KvParserToken *tc) KV_NOEXCEPT;
KV_EXPORT KvAstStmt *_KvParser_DecorateFunction(KvPegParser *p, KvAstExprSeq *decorators,
                                                KvAstStmt *function_def) KV_NOEXCEPT;
/// Copy of a ClassDef with that decorator list.
KV_EXPORT KvAstStmt *_KvParser_DecorateClass(KvPegParser *p, KvAstExprSeq *decorators,
                                             KvAstStmt *class_def) KV_NOEXCEPT;

// ---- strings ---------------------------------------------------------------------------------------

/// Value of a STRING token (str or bytes), new reference or null.
KV_EXPORT KvObject *_KvParser_StringTokenValue(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
/// Decodes escapes of a str body; t (may be null) places warnings. New reference or null.
KV_EXPORT KvObject *_KvParser_DecodeEscapes(KvPegParser *p, const char *s, Kv_ssize_t len,
                                            KvParserToken *t) KV_NOEXCEPT;
/// Warns about the invalid escape at `first` (text starts at `start`): 0, or -1 with the error set.
KV_EXPORT int _KvParser_WarnInvalidEscape(KvPegParser *p, const char *start, const char *first,
                                          KvParserToken *t) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_LiteralPartConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_FormatSpecPartConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_StringConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_DecodeLiteralPart(KvPegParser *p, int is_raw, KvAstExpr *constant,
                                                 KvParserToken *t) KV_NOEXCEPT;
/// The values of one f-string (is_tstring 0) or t-string.
KV_EXPORT KvAstExprSeq *_KvParser_FinishStringValues(KvPegParser *p, KvParserToken *start, KvAstExprSeq *values,
                                                     KvParserToken *end, int is_tstring) KV_NOEXCEPT;
/// debug: the "=" token or null; conversion / format_spec: KvNodeWithText or null.
KV_EXPORT KvAstExpr *_KvParser_BuildFormattedValue(KvPegParser *p, KvAstExpr *value, KvParserToken *debug,
                                                   KvNodeWithText *conversion, KvNodeWithText *format_spec,
                                                   KvParserToken *closing_brace, int lineno, int col_offset,
                                                   int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_BuildInterpolation(KvPegParser *p, KvAstExpr *value, KvParserToken *debug,
                                                  KvNodeWithText *conversion, KvNodeWithText *format_spec,
                                                  KvParserToken *closing_brace, int lineno, int col_offset,
                                                  int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT;
/// New reference: the debug text trimmed for an Interpolation's str.
KV_EXPORT KvObject *_KvParser_TrimDebugText(KvObject *text) KV_NOEXCEPT;
KV_EXPORT KvNodeWithText *_KvParser_BuildFormatSpec(KvPegParser *p, KvParserToken *colon, KvAstExprSeq *parts,
                                                    int lineno, int col_offset, int end_lineno,
                                                    int end_col_offset, KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_JoinAdjacentStrings(KvPegParser *p, KvAstExprSeq *parts, int lineno, int col_offset,
                                                   int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_JoinBytesLiterals(KvPegParser *p, KvAstExprSeq *parts, int lineno, int col_offset,
                                                 int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvAstExprSeq *_KvParser_FlattenStringParts(KvPegParser *p, KvAstExprSeq *parts) KV_NOEXCEPT;

// ---- imports, pipe, checkpoint ---------------------------------------------------------------------

/// dots: sequence of "." / "..." tokens (may be null); module: Name or null; lazy_token or null.
KV_EXPORT KvAstStmt *_KvParser_BuildImportFrom(KvPegParser *p, KvAstSeq *dots, KvAstExpr *module,
                                               KvAstAliasSeq *names, KvParserToken *lazy_token, int lineno,
                                               int col_offset, int end_lineno, int end_col_offset,
                                               KvArena *arena) KV_NOEXCEPT;
/// 0, or -1 with the error set.
KV_EXPORT int _KvParser_LazyImportWarning(KvPegParser *p, KvAstSeq *dots, KvAstExpr *module) KV_NOEXCEPT;
KV_EXPORT KvAstExpr *_KvParser_PipeCall(KvPegParser *p, KvAstExpr *left, KvAstExpr *right, int lineno,
                                        int col_offset, int end_lineno, int end_col_offset,
                                        KvArena *arena) KV_NOEXCEPT;
KV_EXPORT KvAstStmt *_KvParser_CheckpointStatement(KvPegParser *p, KvAstExpr *value, KvAstExpr *alias,
                                                   KvAstExpr *ledger, int lineno, int col_offset, int end_lineno,
                                                   int end_col_offset, KvArena *arena) KV_NOEXCEPT;

// ---- syntax-error locations and program text -------------------------------------------------------

// The public forms are in errors.h.
KV_EXPORT void _KvErr_AttachSyntaxLocation(KvObject *filename, int lineno, int col_offset, int end_lineno,
                                           int end_col_offset) KV_NOEXCEPT;
KV_EXPORT void _KvErr_SetSyntaxErrorAt(KvObject *msg, KvObject *filename, int lineno, int col_offset,
                                       int end_lineno, int end_col_offset) KV_NOEXCEPT;
/// 0, or -1 with an exception (a SyntaxError when the filters made the warning an error).
KV_EXPORT int _KvErr_EmitSyntaxWarning(KvObject *msg, KvObject *filename, int lineno, int col_offset,
                                       int end_lineno, int end_col_offset, KvObject *module) KV_NOEXCEPT;
/// New str or null; never leaves an exception pending.
KV_EXPORT KvObject *_KvErr_ProgramDecodedTextObject(KvObject *filename, int lineno, const char *encoding) KV_NOEXCEPT;

}  // extern "C"

// ---- inline helpers for rule functions and actions ----------------------------------------------

inline void _KvParser_LeaveRule(KvPegParser *p) noexcept { p->level--; }

/// 0 when tokens[mark] exists (reading it if needed); -1 with error_indicator set.
inline int _KvParser_EnsureToken(KvPegParser *p) noexcept {
    if (p->mark == p->fill && _KvParser_ReadToken(p) < 0) {
        p->error_indicator = 1;
        return -1;
    }
    return 0;
}


/// Raising at the span of a node or token: from a's start to b's end.
template <class A, class B>
inline void *_KvParser_SyntaxErrorRange(KvPegParser *p, const A *a, const B *b, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int end_col = b->end_col_offset == KV_PARSER_CURRENT_POS ? KV_PARSER_CURRENT_POS : b->end_col_offset + 1;
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, b->end_lineno, end_col, format, va);
    va_end(va);
    return nullptr;
}
template <class A>
inline void *_KvParser_SyntaxErrorOn(KvPegParser *p, const A *a, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, a->end_lineno, a->end_col_offset + 1,
                           format, va);
    va_end(va);
    return nullptr;
}
/// From a's start to the tokenizer's current position.
template <class A>
inline void *_KvParser_SyntaxErrorFrom(KvPegParser *p, const A *a, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, KV_PARSER_CURRENT_POS,
                           KV_PARSER_CURRENT_POS, format, va);
    va_end(va);
    return nullptr;
}

/// Typed forms of the sequence helpers (no casts in actions).
template <class T>
inline KvAstTypedSeq<T> *_KvParser_SeqOfOneT(KvPegParser *p, T *a) noexcept {
    return reinterpret_cast<KvAstTypedSeq<T> *>(_KvParser_SeqOfOne(p, a));
}
template <class T>
inline KvAstTypedSeq<T> *_KvParser_SeqPrependT(KvPegParser *p, T *a, KvAstTypedSeq<T> *seq) noexcept {
    return reinterpret_cast<KvAstTypedSeq<T> *>(_KvParser_SeqPrepend(p, a, seq));
}
template <class T>
inline KvAstTypedSeq<T> *_KvParser_SeqAppendT(KvPegParser *p, KvAstTypedSeq<T> *seq, T *a) noexcept {
    return reinterpret_cast<KvAstTypedSeq<T> *>(_KvParser_SeqAppend(p, seq, a));
}
template <class T>
inline KvAstTypedSeq<T> *_KvParser_JoinSequencesT(KvPegParser *p, KvAstTypedSeq<T> *a, KvAstTypedSeq<T> *b) noexcept {
    return reinterpret_cast<KvAstTypedSeq<T> *>(_KvParser_JoinSequences(p, a, b));
}
/// The feature-version check, keeping the node type.
template <class T>
inline T *_KvParser_CheckVersionT(KvPegParser *p, int version, const char *what, T *node) noexcept {
    return static_cast<T *>(_KvParser_CheckVersion(p, version, what, node));
}

// ---- second names (aliases) ----------------------------------------------------------------------

using KvCmpopExprPair = KvCompareOperand;
using KvKeyValuePair = KvDictItem;
using KvKeyPatternPair = KvMappingPatternItem;
using KvNameDefaultPair = KvParamWithDefault;
using KvSlashWithDefault = KvPosOnlyParams;
using KvStarEtc = KvStarParams;
using KvKeywordOrStarred = KvCallArgItem;
using KvResultWithMetadata = KvNodeWithText;

inline KvAstMod *_KvParser_ParseStart(KvPegParser *p) noexcept { return _KvParser_RunStartRule(p); }
inline int _KvParser_FillToken(KvPegParser *p) noexcept { return _KvParser_ReadToken(p); }
inline KvParserToken *_KvParser_ExpectToken(KvPegParser *p, int type) noexcept { return _KvParser_TakeToken(p, type); }
inline int _KvParser_LookaheadToken(int wanted, KvPegParser *p, int type) noexcept {
    return _KvParser_PeekTokenType(wanted, p, type);
}
inline KvAstExpr *_KvParser_ExpectSoftKeyword(KvPegParser *p, const char *w) noexcept {
    return _KvParser_TakeSoftKeyword(p, w);
}
inline int _KvParser_IsMemoized(KvPegParser *p, int key, void *out) noexcept { return _KvParser_MemoLookup(p, key, out); }
inline int _KvParser_InsertMemo(KvPegParser *p, int mark, int key, void *node) noexcept {
    return _KvParser_MemoStore(p, mark, key, node);
}
inline KvParserToken *_KvParser_LastNonWhitespaceToken(KvPegParser *p) noexcept { return _KvParser_LastSolidToken(p); }
inline int _KvParser_QuickAtom(KvPegParser *p, KvAstExpr **out) noexcept { return _KvParser_FastAtom(p, out); }
inline KvObject *_KvParser_NewIdentifier(KvPegParser *p, const char *s) noexcept { return _KvParser_MakeIdentifier(p, s); }
inline KvAstExpr *_KvParser_NameFromToken(KvPegParser *p, KvParserToken *t) noexcept {
    return t ? _KvParser_NameNode(p, t) : nullptr;
}
inline KvAstExpr *_KvParser_NameToken(KvPegParser *p) noexcept { return _KvParser_TakeName(p); }
inline KvParserToken *_KvParser_StringToken(KvPegParser *p) noexcept { return _KvParser_TakeString(p); }
inline KvAstExpr *_KvParser_NumberToken(KvPegParser *p) noexcept { return _KvParser_TakeNumber(p); }
template <class... A>
inline KvAstExpr *_KvParser_DummyName(A...) noexcept { return _KvParser_PlaceholderName(); }

/// 0-based columns (adds 1, keeps -5); varargs.
inline void *_KvParser_RaiseErrorAtLocation(KvPegParser *p, KvObject *type, int lineno, int col_offset,
                                            int end_lineno, int end_col_offset, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int c = col_offset == KV_PARSER_CURRENT_POS ? col_offset : col_offset + 1;
    int e = end_col_offset == KV_PARSER_CURRENT_POS ? end_col_offset : end_col_offset + 1;
    _KvParser_RaiseErrorAt(p, type, lineno, c, end_lineno, e, format, va);
    va_end(va);
    return nullptr;
}
/// Characters in the first n bytes of the str's UTF-8 form: a count past the end gives the length.
inline Kv_ssize_t _KvParser_ByteToCharOffset(KvObject *s, Kv_ssize_t n) noexcept {
    Kv_ssize_t len = 0;
    if (!KvUnicode_AsUTF8AndSize(s, &len)) return -1;
    return _KvParser_CharOffset(s, n < len ? n : len);
}
inline Kv_ssize_t _KvParser_CharCountInRange(KvObject *s, Kv_ssize_t a, Kv_ssize_t b) noexcept {
    return _KvParser_CharCountBetween(s, a, b);
}

inline KvAstSeq *_KvParser_SingletonSeq(KvPegParser *p, void *a) noexcept { return _KvParser_SeqOfOne(p, a); }
inline KvAstSeq *_KvParser_SeqInsertInFront(KvPegParser *p, void *a, void *seq) noexcept {
    return _KvParser_SeqPrepend(p, a, seq);
}
inline KvAstSeq *_KvParser_SeqAppendToEnd(KvPegParser *p, void *seq, void *a) noexcept {
    return _KvParser_SeqAppend(p, seq, a);
}
inline KvAstIdentifierSeq *_KvParser_MapNamesToIds(KvPegParser *p, KvAstExprSeq *seq) noexcept {
    return _KvParser_NamesToIdentifiers(p, seq);
}
inline KvCompareOperand *_KvParser_CmpopExprPair(KvPegParser *p, int op, KvAstExpr *e) noexcept {
    return _KvParser_CompareOperand(p, op, e);
}
inline KvDictItem *_KvParser_KeyValuePair(KvPegParser *p, KvAstExpr *k, KvAstExpr *v) noexcept {
    return _KvParser_DictItem(p, k, v);
}
inline KvMappingPatternItem *_KvParser_KeyPatternPair(KvPegParser *p, KvAstExpr *k, KvAstPattern *v) noexcept {
    return _KvParser_MappingPatternItem(p, k, v);
}
inline KvAstExprSeq *_KvParser_GetKeys(KvPegParser *p, void *pairs) noexcept { return _KvParser_FirstMembers(p, pairs); }
inline KvAstPatternSeq *_KvParser_GetValues(KvPegParser *p, KvMappingPatternItemSeq *pairs) noexcept {
    return _KvParser_PatternMembers(p, pairs);
}
inline KvAstExpr *_KvParser_SetExprContext(KvPegParser *p, KvAstExpr *e, int ctx) noexcept {
    return _KvParser_WithContext(p, e, ctx);
}
inline KvObject *_KvParser_NewTypeComment(KvPegParser *p, const char *s) noexcept { return _KvParser_TypeCommentText(p, s); }
inline KvParamWithDefault *_KvParser_NameDefaultPair(KvPegParser *p, KvAstArg *a, KvAstExpr *v,
                                                     KvParserToken *tc) noexcept {
    return _KvParser_ParamWithDefault(p, a, v, tc);
}
inline KvAstArg *_KvParser_AddTypeCommentToArg(KvPegParser *p, KvAstArg *a, KvParserToken *tc) noexcept {
    return _KvParser_ArgWithTypeComment(p, a, tc);
}
inline KvPosOnlyParams *_KvParser_SlashWithDefault(KvPegParser *p, KvAstArgSeq *a, KvParamWithDefaultSeq *b) noexcept {
    return _KvParser_PosOnlyParams(p, a, b);
}
inline KvStarParams *_KvParser_StarEtc(KvPegParser *p, KvAstArg *v, KvParamWithDefaultSeq *k, KvAstArg *kw) noexcept {
    return _KvParser_StarParams(p, v, k, kw);
}
inline KvAstArguments *_KvParser_MakeArguments(KvPegParser *p, KvAstArgSeq *a, KvPosOnlyParams *b, KvAstArgSeq *c,
                                               KvParamWithDefaultSeq *d, KvStarParams *e) noexcept {
    return _KvParser_BuildParameters(p, a, b, c, d, e);
}
inline KvAstArguments *_KvParser_EmptyArguments(KvPegParser *p) noexcept { return _KvParser_NoParameters(p); }
inline KvCallArgItem *_KvParser_KeywordOrStarred(KvPegParser *p, void *e, int is_keyword) noexcept {
    return _KvParser_CallArgItem(p, e, is_keyword);
}
inline KvAstExprSeq *_KvParser_SeqExtractStarredExprs(KvPegParser *p, KvCallArgItemSeq *s) noexcept {
    return _KvParser_StarredOfArgItems(p, s);
}
inline KvAstKeywordSeq *_KvParser_SeqDeleteStarredExprs(KvPegParser *p, KvCallArgItemSeq *s) noexcept {
    return _KvParser_KeywordsOfArgItems(p, s);
}
inline KvAstExpr *_KvParser_CollectCallSeqs(KvPegParser *p, KvAstExprSeq *a, KvCallArgItemSeq *b, int l, int c,
                                            int el, int ec, KvArena *arena) noexcept {
    return _KvParser_BuildCallArguments(p, a, b, l, c, el, ec, arena);
}
inline KvNodeWithText *_KvParser_ResultWithMetadata(KvPegParser *p, void *n, KvObject *m) noexcept {
    return _KvParser_NodeWithText(p, n, m);
}
inline KvNodeWithText *_KvParser_FormatSpec(KvPegParser *p, KvParserToken *colon, KvAstExprSeq *parts, int l, int c,
                                            int el, int ec, KvArena *arena) noexcept {
    return _KvParser_BuildFormatSpec(p, colon, parts, l, c, el, ec, arena);
}
inline KvAstExpr *_KvParser_MiddleConstant(KvPegParser *p, KvParserToken *t) noexcept {
    return _KvParser_LiteralPartConstant(p, t);
}
inline KvAstExpr *_KvParser_DecodedMiddleConstant(KvPegParser *p, KvParserToken *t) noexcept {
    return _KvParser_FormatSpecPartConstant(p, t);
}
inline KvAstExpr *_KvParser_DecodeStringPart(KvPegParser *p, int raw, KvAstExpr *c, KvParserToken *t) noexcept {
    return _KvParser_DecodeLiteralPart(p, raw, c, t);
}
inline KvAstExprSeq *_KvParser_CollectStringParts(KvPegParser *p, KvParserToken *s, KvAstExprSeq *v, KvParserToken *e,
                                                  int is_tstring) noexcept {
    return _KvParser_FinishStringValues(p, s, v, e, is_tstring);
}
inline KvAstExpr *_KvParser_FormattedValue(KvPegParser *p, KvAstExpr *v, KvParserToken *d, KvNodeWithText *c,
                                           KvNodeWithText *f, KvParserToken *r, int l, int co, int el, int ec,
                                           KvArena *arena) noexcept {
    return _KvParser_BuildFormattedValue(p, v, d, c, f, r, l, co, el, ec, arena);
}
inline KvAstExpr *_KvParser_Interpolation(KvPegParser *p, KvAstExpr *v, KvParserToken *d, KvNodeWithText *c,
                                          KvNodeWithText *f, KvParserToken *r, int l, int co, int el, int ec,
                                          KvArena *arena) noexcept {
    return _KvParser_BuildInterpolation(p, v, d, c, f, r, l, co, el, ec, arena);
}
inline KvAstExpr *_KvParser_ConcatenateStrings(KvPegParser *p, KvAstExprSeq *parts, int l, int c, int el, int ec,
                                               KvArena *arena) noexcept {
    return _KvParser_JoinAdjacentStrings(p, parts, l, c, el, ec, arena);
}
inline KvAstExpr *_KvParser_ConstantFromString(KvPegParser *p, KvParserToken *t) noexcept {
    return _KvParser_StringConstant(p, t);
}
inline KvObject *_KvParser_ParseStringLiteral(KvPegParser *p, KvParserToken *t) noexcept {
    return _KvParser_StringTokenValue(p, t);
}
inline KvObject *_KvParser_DecodeUnicodeWithEscapes(KvPegParser *p, const char *s, Kv_ssize_t n,
                                                    KvParserToken *t) noexcept {
    return _KvParser_DecodeEscapes(p, s, n, t);
}
inline const char *_KvParser_ExprName(KvAstExpr *e) noexcept { return _KvParser_DescribeExpr(e); }
inline KvAstExpr *_KvParser_InvalidTarget(KvAstExpr *e, int kind) noexcept { return _KvParser_FindInvalidTarget(e, kind); }
inline int _KvParser_CheckLegacyStmt(KvPegParser *p, KvAstExpr *e) noexcept { return _KvParser_IsPrintOrExecName(p, e); }
