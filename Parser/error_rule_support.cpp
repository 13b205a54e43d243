// Parser/error_rule_support.cpp: the decisions of the second-pass error rules that do not fit
// in a one-line grammar action: which sub-expression an invalid target is, which text names an
// expression's kind, and the rules whose message depends on what the first pass built.

#include "internal/error_rules.h"

#include "Kavrel.h"

extern "C" {

const char *_KvParser_ErrorExprName(KvAstExpr *e) KV_NOEXCEPT {
    // A slice has no text of the common describer (a pipe is named like the other
    // operators there); a message must still read well rather than carry a SystemError.
    if (e->kind == KvAstKind_Slice) return "slice";
    const char *name = _KvParser_DescribeExpr(e);
    if (!name) {
        KvErr_Clear();
        return "expression";
    }
    return name;
}

void *_KvParser_RaiseInvalidTarget(KvPegParser *p, int kind, KvAstExpr *e) KV_NOEXCEPT {
    KvAstExpr *bad = _KvParser_FindInvalidTarget(e, kind);
    if (!bad) {
        if (KvErr_Occurred()) p->error_indicator = 1;
        return nullptr;
    }
    const char *format = kind == KV_TARGET_KIND_DELETE ? "cannot delete %s" : "cannot assign to %s";
    return kv::errorOver(p, bad, format, _KvParser_ErrorExprName(bad));
}

}  // extern "C"

namespace kv {

KvAstExpr *clausesEnd(KvAstComprehensionSeq *clauses) noexcept {
    Kv_ssize_t n = kvAstSeqLen(clauses);
    if (n == 0) return nullptr;
    KvAstComprehension *last = clauses->elements[n - 1];
    if (!last) return nullptr;
    Kv_ssize_t nifs = kvAstSeqLen(last->ifs);
    return nifs > 0 ? last->ifs->elements[nifs - 1] : last->iter;
}

std::nullptr_t missingComma(KvPegParser *p, KvAstExpr *a, KvAstExpr *b) noexcept {
    if (_KvParser_IsPrintOrExecName(p, a)) return nullptr;
    // Outside all brackets two juxtaposed expressions are some other mistake; the statement
    // rules report it.
    if (p->mark == 0 || p->tokens[p->mark - 1]->level == 0) return nullptr;
    const char *message = "invalid syntax. Perhaps you forgot a comma?";
    if (a->end_lineno > a->lineno) {
        // Only the last line of a multi-line first element is shown.
        _KvParser_RaiseErrorAtLocation(p, KvExc_SyntaxError, a->end_lineno, a->col_offset, a->end_lineno,
                                       a->end_col_offset, "%s", message);
        return nullptr;
    }
    return errorRange(p, a, b, "%s", message);
}

std::nullptr_t unparenthesizedGenerator(KvPegParser *p, KvAstExpr *args, KvAstComprehensionSeq *clauses) noexcept {
    if (!args || args->kind != KvAstKind_Call) return nullptr;
    Kv_ssize_t n = kvAstSeqLen(args->v.Call.args);
    if (n <= 1) return nullptr;
    return generatorNotParenthesized(p, args->v.Call.args->elements[n - 1], clauses);
}

std::nullptr_t generatorNotParenthesized(KvPegParser *p, KvAstExpr *first, KvAstComprehensionSeq *clauses) noexcept {
    KvAstExpr *end = clausesEnd(clauses);
    return errorRange(p, first, end ? end : first, "Generator expression must be parenthesized");
}

std::nullptr_t positionalAfterKeyword(KvPegParser *p, KvAstExpr *args) noexcept {
    bool unpacking = false;
    if (args && args->kind == KvAstKind_Call) {
        KvAstKeywordSeq *kws = args->v.Call.keywords;
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(kws); ++i)
            if (kws->elements[i] && !kws->elements[i]->arg) unpacking = true;
    }
    return errorAtToken(p, KvExc_SyntaxError, 0,
                        unpacking ? "positional argument follows keyword argument unpacking"
                                  : "positional argument follows keyword argument");
}

}  // namespace kv
