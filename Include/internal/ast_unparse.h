// Include/internal/ast_unparse.h: turning expression nodes back into source text, with the
// fewest parentheses that keep the text reading back as the same tree.
#pragma once

#include "object.h"
#include "unicodeobject.h"
#include "internal/ast.h"

extern "C" {

/// Appends the text of `e` as it must appear in a context of precedence `level` (0 tuple,
/// 1 test, 2 or, 3 and, 4 not, 5 comparison, 6 bitwise or, ... 15 atom). 0, or -1 with the
/// error set (the writer then holds a partial text for the caller to discard).
KV_EXPORT int _KvUnparse_AppendExpr(KvUnicodeWriter *writer, KvAstExpr *e, int level) KV_NOEXCEPT;
/// New str with the text of `e` at `level`, or null with the error set.
KV_EXPORT KvObject *_KvUnparse_ExprToStr(KvAstExpr *e, int level) KV_NOEXCEPT;

}  // extern "C"
