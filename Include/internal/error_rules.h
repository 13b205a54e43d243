// Include/internal/error_rules.h: helpers for the second-pass error rules of the grammar
// (Parser/grammar/errors_*.kvg). Those rules recognise a known wrong construct after the
// first parse failed and raise a SyntaxError with a precise message and place.
//
// The inline raisers return std::nullptr_t so that an action can return their value as the
// result of a rule of any pointer type (the error rules always end with null). Columns are
// the 0-based byte columns stored in tokens and nodes; KV_PARSER_CURRENT_POS (-5) stands for
// the tokenizer's current position and is passed on unchanged.
#pragma once

#include <stdarg.h>

#include <cstddef>

#include "internal/parser.h"

extern "C" {

/// Raises "cannot assign to %s" (assignment and loop targets) or "cannot delete %s" over the
/// first part of `e` that cannot be a target of `kind` (KV_TARGET_KIND_*). When every part can
/// be, nothing is raised (the error indicator is set only when an exception is already
/// pending). Always null.
KV_EXPORT void *_KvParser_RaiseInvalidTarget(KvPegParser *p, int kind, KvAstExpr *e) KV_NOEXCEPT;
/// The text naming e's kind in messages ("function call", "literal", ...), also for
/// a slice, which the common describer leaves out. Never null.
KV_EXPORT const char *_KvParser_ErrorExprName(KvAstExpr *e) KV_NOEXCEPT;

}  // extern "C"

/// The other spelling of the invalid-target raiser (argument order of that spelling).
inline void *_KvParser_RaiseBadTarget(KvPegParser *p, int kind, KvAstExpr *e) noexcept {
    return _KvParser_RaiseInvalidTarget(p, kind, e);
}

namespace kv {

/// SyntaxError from a's start to b's end (tokens or nodes).
template <class A, class B>
inline std::nullptr_t errorRange(KvPegParser *p, const A *a, const B *b, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    int endCol = b->end_col_offset == KV_PARSER_CURRENT_POS ? KV_PARSER_CURRENT_POS : b->end_col_offset + 1;
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, b->end_lineno, endCol, format, va);
    va_end(va);
    return nullptr;
}

/// SyntaxError over the span of one token or node.
template <class A>
inline std::nullptr_t errorOver(KvPegParser *p, const A *a, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, a->end_lineno, a->end_col_offset + 1,
                           format, va);
    va_end(va);
    return nullptr;
}

/// SyntaxError from a's start to the tokenizer's current position.
template <class A>
inline std::nullptr_t errorToCurrent(KvPegParser *p, const A *a, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    _KvParser_RaiseErrorAt(p, KvExc_SyntaxError, a->lineno, a->col_offset + 1, KV_PARSER_CURRENT_POS,
                           KV_PARSER_CURRENT_POS, format, va);
    va_end(va);
    return nullptr;
}

/// `message` (no format arguments) at the current token (use_mark 1) or the last token read.
inline std::nullptr_t errorAtToken(KvPegParser *p, KvObject *type, int use_mark, const char *message) noexcept {
    _KvParser_RaiseError(p, type, use_mark, "%s", message);
    return nullptr;
}

inline std::nullptr_t invalidTarget(KvPegParser *p, int kind, KvAstExpr *e) noexcept {
    _KvParser_RaiseInvalidTarget(p, kind, e);
    return nullptr;
}

/// A non-null value for a group whose value nobody reads (a null value would fail it).
inline void *matched(KvPegParser *p) noexcept { return p; }

inline const char *exprName(KvAstExpr *e) noexcept { return _KvParser_ErrorExprName(e); }

/// The last expression of a run of comprehension clauses: the last condition of the last
/// clause, else its iterable. Null for an empty run.
KV_EXPORT KvAstExpr *clausesEnd(KvAstComprehensionSeq *clauses) noexcept;

/// "Generator expression must be parenthesized" from `first` to the end of `clauses`.
KV_EXPORT std::nullptr_t generatorNotParenthesized(KvPegParser *p, KvAstExpr *first,
                                                   KvAstComprehensionSeq *clauses) noexcept;

/// Runs `rule` with the second pass switched off, restoring the flag on every path, so that
/// an error rule can read an ordinary expression without recursing into error rules.
template <class F>
inline auto withoutErrorRules(KvPegParser *p, F rule) noexcept -> decltype(rule(p)) {
    int saved = p->call_invalid_rules;
    p->call_invalid_rules = 0;
    auto result = rule(p);
    p->call_invalid_rules = saved;
    return result;
}

/// Two expressions side by side: "Perhaps you forgot a comma?" inside brackets, nothing
/// outside them or after a legacy print/exec name.
KV_EXPORT std::nullptr_t missingComma(KvPegParser *p, KvAstExpr *a, KvAstExpr *b) noexcept;
/// A generator expression as an argument among others (args: the placeholder Call of the
/// argument list): raises from the last positional argument to the end of the clauses when
/// there are at least two positional arguments; nothing otherwise.
KV_EXPORT std::nullptr_t unparenthesizedGenerator(KvPegParser *p, KvAstExpr *args,
                                                  KvAstComprehensionSeq *clauses) noexcept;
/// A positional argument after keyword arguments (args: the placeholder Call before it),
/// raised at the last token read.
KV_EXPORT std::nullptr_t positionalAfterKeyword(KvPegParser *p, KvAstExpr *args) noexcept;

}  // namespace kv
