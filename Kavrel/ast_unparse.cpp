// Kavrel/ast_unparse.cpp: the unparser. Used for annotations stored as text, which are
// evaluated later as source, so the printed text must read back as the same tree.
// Precedence levels are kept internally at twice their published value so that the pipe
// fits between `not` and the comparisons, where the grammar puts it.

#include "internal/ast_unparse.h"

#include <string.h>

#include "errors.h"
#include "exceptions.h"
#include "floatobject.h"
#include "longobject.h"
#include "objectops.h"
#include "tupleobject.h"
#include "internal/call.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Prints an expression tree as source text by recursive descent. expr switches on the node kind
// and hands the larger kinds to their own functions, which call expr again for the children with
// the lowest level that may stand there bare; a node whose own level is below the one asked for
// puts itself in parentheses. A writer passed down through the calls collects the text. Helpers
// give nonzero on failure, so the || chains stop at the first failed write with its exception
// still set. The two entry points at the end double the caller's level to fit this scale.
enum Level : int {
    kTuple = 0,
    kTest = 2,
    kOr = 4,
    kAnd = 6,
    kNot = 8,
    kPipe = 9,  // looser than comparisons, tighter than not
    kCmp = 10,
    kBitOr = 12,
    kBitXor = 14,
    kBitAnd = 16,
    kShift = 18,
    kArith = 20,
    kTerm = 22,
    kFactor = 24,
    kPower = 26,
    kAwait = 28,
    kAtom = 30,
};

int expr(KvUnicodeWriter *w, KvAstExpr *e, int level);

int ascii(KvUnicodeWriter *w, const char *s) { return KvUnicodeWriter_WriteASCII(w, s, static_cast<Kv_ssize_t>(strlen(s))); }

int str(KvUnicodeWriter *w, KvObject *s) { return KvUnicodeWriter_WriteStr(w, s); }

int openParen(KvUnicodeWriter *w, bool wrap) { return wrap ? ascii(w, "(") : 0; }
int closeParen(KvUnicodeWriter *w, bool wrap) { return wrap ? ascii(w, ")") : 0; }

int systemError(const char *message) {
    KvErr_SetString(KvExc_SystemError, message);
    return -1;
}

// A comma goes before each item but the first and none after the last, so a caller printing a
// one-element tuple has to add its own.
int exprList(KvUnicodeWriter *w, KvAstExprSeq *seq, int level) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(seq); i++) {
        if ((i > 0 && ascii(w, ", ")) || expr(w, seq->elements[i], level)) return -1;
    }
    return 0;
}

int boolOp(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    bool is_and = e->v.BoolOp.op == KvAst_And;
    int own = is_and ? kAnd : kOr;
    // An "or" under an "and" is asked for at level 8 against its own 4 and gets parentheses, while
    // an "and" under an "or" is asked for at 6, its own level, and prints bare.
    bool wrap = level > own;
    if (openParen(w, wrap)) return -1;
    KvAstExprSeq *values = e->v.BoolOp.values;
    // Values are asked for one step above this node's own level, so a nested node of the same
    // operator keeps its parentheses: a and (b and c) does not flatten into one three-value node
    // when read back.
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(values); i++) {
        if ((i > 0 && ascii(w, is_and ? " and " : " or ")) || expr(w, values->elements[i], own + 2)) return -1;
    }
    return closeParen(w, wrap);
}

int binOp(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    const char *text;
    int own;
    switch (e->v.BinOp.op) {
        case KvAst_Add: text = " + "; own = kArith; break;
        case KvAst_Sub: text = " - "; own = kArith; break;
        case KvAst_Mult: text = " * "; own = kTerm; break;
        case KvAst_MatMult: text = " @ "; own = kTerm; break;
        case KvAst_Div: text = " / "; own = kTerm; break;
        case KvAst_Mod: text = " % "; own = kTerm; break;
        case KvAst_FloorDiv: text = " // "; own = kTerm; break;
        case KvAst_Pow: text = " ** "; own = kPower; break;
        case KvAst_LShift: text = " << "; own = kShift; break;
        case KvAst_RShift: text = " >> "; own = kShift; break;
        case KvAst_BitOr: text = " | "; own = kBitOr; break;
        case KvAst_BitXor: text = " ^ "; own = kBitXor; break;
        case KvAst_BitAnd: text = " & "; own = kBitAnd; break;
        default: return systemError("unknown binary operator");
    }
    // Only the power operator groups to the right. The operand on the grouping side is printed at
    // the node's own level and the other one step higher: a - (b - c) asks for its right side at
    // 22 against an own level of 20 and wraps it, while (a - b) - c loses its parentheses. For
    // power the sides swap, so (a ** b) ** c keeps them and a ** b ** c needs none.
    bool right_assoc = e->v.BinOp.op == KvAst_Pow;
    bool wrap = level > own;
    if (openParen(w, wrap) || expr(w, e->v.BinOp.left, right_assoc ? own + 2 : own) || ascii(w, text) ||
        expr(w, e->v.BinOp.right, right_assoc ? own : own + 2))
        return -1;
    return closeParen(w, wrap);
}

int unaryOp(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    const char *text;
    // Sign and inversion sit at 24, under power at 26, so the negation of a power prints bare as
    // -a ** b, whereas a negated base is asked for at 28 and comes out as (-a) ** b. Only "not"
    // moves down to 8.
    int own = kFactor;
    switch (e->v.UnaryOp.op) {
        case KvAst_Not: text = "not "; own = kNot; break;
        case KvAst_Invert: text = "~"; break;
        case KvAst_UAdd: text = "+"; break;
        case KvAst_USub: text = "-"; break;
        default: return systemError("unknown unary operator");
    }
    bool wrap = level > own;
    if (openParen(w, wrap) || ascii(w, text) || expr(w, e->v.UnaryOp.operand, own)) return -1;
    return closeParen(w, wrap);
}

int argWithAnnotation(KvUnicodeWriter *w, KvAstArg *a) {
    if (str(w, a->arg)) return -1;
    if (a->annotation != nullptr && (ascii(w, ": ") || expr(w, a->annotation, kTest))) return -1;
    return 0;
}

// Writes the parameters in the order the grammar fixes: positional-only, ordinary, star,
// keyword-only, double star. The sep lambda writes nothing on its first call and a comma on later
// ones, so whichever group comes first needs no special case.
int parameters(KvUnicodeWriter *w, KvAstArguments *args) {
    bool first = true;
    auto sep = [&]() {
        if (first) {
            first = false;
            return 0;
        }
        return ascii(w, ", ");
    };
    Kv_ssize_t nposonly = kvAstSeqLen(args->posonlyargs), nargs = kvAstSeqLen(args->args);
    Kv_ssize_t npos = nposonly + nargs, ndefaults = kvAstSeqLen(args->defaults);
    for (Kv_ssize_t i = 0; i < npos; i++) {
        KvAstArg *a = i < nposonly ? args->posonlyargs->elements[i] : args->args->elements[i - nposonly];
        if (sep() || argWithAnnotation(w, a)) return -1;
        // Defaults belong to the last positional parameters, so the index is shifted by the number
        // of parameters without one. With one positional-only parameter, two ordinary ones and one
        // default, npos is 3 and d runs -2, -1, 0: just the third parameter gets a default.
        Kv_ssize_t d = i - (npos - ndefaults);
        if (d >= 0 && (ascii(w, "=") || expr(w, args->defaults->elements[d], kTest))) return -1;
        // The slash follows the last positional-only parameter and its default. When nposonly is 0
        // this never matches, since i + 1 is at least 1.
        if (i + 1 == nposonly && ascii(w, ", /")) return -1;
    }
    // Keyword-only parameters need a star before them even when no vararg takes the extra
    // arguments; the star then stands alone as the marker, as in *, key.
    if (args->vararg != nullptr || kvAstSeqLen(args->kwonlyargs) > 0) {
        if (sep() || ascii(w, "*")) return -1;
        if (args->vararg != nullptr && argWithAnnotation(w, args->vararg)) return -1;
    }
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(args->kwonlyargs); i++) {
        if (sep() || argWithAnnotation(w, args->kwonlyargs->elements[i])) return -1;
        KvAstExpr *d = i < kvAstSeqLen(args->kw_defaults) ? args->kw_defaults->elements[i] : nullptr;
        if (d != nullptr && (ascii(w, "=") || expr(w, d, kTest))) return -1;
    }
    if (args->kwarg != nullptr && (sep() || ascii(w, "**") || argWithAnnotation(w, args->kwarg))) return -1;
    return 0;
}

int lambda(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    KvAstArguments *args = e->v.Lambda.args;
    bool wrap = level > kTest;
    // Without positional parameters no space is written here, so an empty list gives "lambda:
    // body". A star can follow the keyword directly, since it starts a new token.
    bool positional = kvAstSeqLen(args->posonlyargs) + kvAstSeqLen(args->args) > 0;
    if (openParen(w, wrap) || ascii(w, positional ? "lambda " : "lambda") || parameters(w, args) ||
        ascii(w, ": ") || expr(w, e->v.Lambda.body, kTest))
        return -1;
    return closeParen(w, wrap);
}

int generators(KvUnicodeWriter *w, KvAstComprehensionSeq *gens) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(gens); i++) {
        KvAstComprehension *g = gens->elements[i];
        // The target is asked for at kTuple so that "for k, v" prints without parentheses. The
        // iterable and the conditions are asked for at 4, which wraps a conditional expression;
        // its own "if" would otherwise be read as the start of a filter.
        if (ascii(w, g->is_async ? " async for " : " for ") || expr(w, g->target, kTuple) || ascii(w, " in ") ||
            expr(w, g->iter, kTest + 2))
            return -1;
        for (Kv_ssize_t j = 0; j < kvAstSeqLen(g->ifs); j++) {
            if (ascii(w, " if ") || expr(w, g->ifs->elements[j], kTest + 2)) return -1;
        }
    }
    return 0;
}

// Tuples are printed item by item instead of through their repr, so an infinity nested in one
// still gets the replacement made below.
int constantValue(KvUnicodeWriter *w, KvObject *v) {
    if (v == Kv_Ellipsis) return ascii(w, "...");
    if (KvTuple_CheckExact(v)) {
        Kv_ssize_t n = KvTuple_GET_SIZE(v);
        if (ascii(w, "(")) return -1;
        for (Kv_ssize_t i = 0; i < n; i++) {
            if ((i > 0 && ascii(w, ", ")) || constantValue(w, KvTuple_GET_ITEM(v, i))) return -1;
        }
        // One item needs the trailing comma, or (1,) would read back as the plain value 1.
        if (n == 1 && ascii(w, ",")) return -1;
        return ascii(w, ")");
    }
    KvObject *repr = KvObject_Repr(v);
    if (repr == nullptr) return -1;
    bool infinite_float = KvFloat_CheckExact(v) && __builtin_isinf(KvFloat_AS_DOUBLE(v));
    bool complex = strcmp(KV_TYPE(v)->tp_name, "complex") == 0;
    int r;
    if (infinite_float || complex) {
        // A literal that reads back as infinity: "inf" is a name, 1e309 overflows to inf.
        // Float and complex reprs are ASCII.
        Kv_ssize_t len = 0;
        const char *text = KvUnicode_AsUTF8AndSize(repr, &len);
        r = text ? 0 : -1;
        for (Kv_ssize_t i = 0; r == 0 && i < len;) {
            // Signs and the imaginary suffix are copied as they stand and only the three letters
            // are swapped, so -inf becomes -1e309 and infj becomes 1e309j. The length test keeps
            // memcmp inside the text.
            if (i + 3 <= len && memcmp(text + i, "inf", 3) == 0) {
                r = ascii(w, "1e309");
                i += 3;
            } else {
                r = KvUnicodeWriter_WriteChar(w, static_cast<unsigned char>(text[i]));
                i++;
            }
        }
    } else {
        r = str(w, repr);
    }
    Kv_DECREF(repr);
    return r;
}

int fstringBody(KvUnicodeWriter *w, KvAstExprSeq *values, bool is_spec);
int fstring(KvUnicodeWriter *w, KvAstExprSeq *values, const char *prefix);

// A single brace in literal text would open or close a replacement field, so a brace is written
// once by the first call and again by the common one.
int doubledBraces(KvUnicodeWriter *w, KvObject *s) {
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    for (Kv_ssize_t i = 0; i < n; i++) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(s, i);
        if ((ch == '{' || ch == '}') && KvUnicodeWriter_WriteChar(w, ch) < 0) return -1;
        if (KvUnicodeWriter_WriteChar(w, ch) < 0) return -1;
    }
    return 0;
}

int replacementField(KvUnicodeWriter *w, KvObject *text, int conversion, KvAstExpr *spec) {
    // Expression text that starts with a brace, such as a dict or a set, is set off by a space,
    // because {{ would be read as an escaped literal brace.
    bool brace = KvUnicode_GET_LENGTH(text) > 0 && KvUnicode_READ_CHAR(text, 0) == '{';
    if (ascii(w, brace ? "{ " : "{") || str(w, text)) return -1;
    switch (conversion) {
        case -1: break;
        case 's': if (ascii(w, "!s")) return -1; break;
        case 'r': if (ascii(w, "!r")) return -1; break;
        case 'a': if (ascii(w, "!a")) return -1; break;
        default: return systemError("unknown f-value conversion kind");
    }
    if (spec != nullptr) {
        KvAstExprSeq *parts = spec->kind == KvAstKind_JoinedStr ? spec->v.JoinedStr.values : nullptr;
        if (ascii(w, ":") || fstringBody(w, parts, true)) return -1;
    }
    return ascii(w, "}");
}

int fstringPiece(KvUnicodeWriter *w, KvAstExpr *piece, bool is_spec) {
    switch (piece->kind) {
        case KvAstKind_Constant:
            if (!KvUnicode_Check(piece->v.Constant.value)) return systemError("unknown expression kind inside f-string or t-string");
            return doubledBraces(w, piece->v.Constant.value);
        case KvAstKind_FormattedValue: {
            // Level 2 is doubled to 4, one step above kTest, so a lambda, a conditional or a named
            // expression comes out in parentheses; the colon of a bare lambda would otherwise end
            // the expression and begin the format spec.
            KvObject *text = _KvUnparse_ExprToStr(piece->v.FormattedValue.value, 2);
            if (text == nullptr) return -1;
            int r = replacementField(w, text, piece->v.FormattedValue.conversion, piece->v.FormattedValue.format_spec);
            Kv_DECREF(text);
            return r;
        }
        case KvAstKind_Interpolation:
            return replacementField(w, piece->v.Interpolation.str, piece->v.Interpolation.conversion,
                                    piece->v.Interpolation.format_spec);
        // Only the format spec after a field's colon takes a nested string as raw text; anywhere
        // else it keeps its own prefix and quotes, so a "t" string nested in an "f" string stays a
        // template.
        case KvAstKind_JoinedStr:
            if (!is_spec) return fstring(w, piece->v.JoinedStr.values, "f");
            return fstringBody(w, piece->v.JoinedStr.values, true);
        case KvAstKind_TemplateStr:
            if (!is_spec) return fstring(w, piece->v.TemplateStr.values, "t");
            return fstringBody(w, piece->v.TemplateStr.values, true);
        default:
            return systemError("unknown expression kind inside f-string or t-string");
    }
}

int fstringBody(KvUnicodeWriter *w, KvAstExprSeq *values, bool is_spec) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(values); i++) {
        if (fstringPiece(w, values->elements[i], is_spec) < 0) return -1;
    }
    return 0;
}

int fstring(KvUnicodeWriter *w, KvAstExprSeq *values, const char *prefix) {
    // The pieces are gathered in a writer of their own because quoting applies to the text as a
    // whole: quotes and escapes can be chosen only once everything between them is known.
    KvUnicodeWriter *body = KvUnicodeWriter_Create(256);
    if (body == nullptr) return -1;
    if (fstringBody(body, values, false) < 0) {
        KvUnicodeWriter_Discard(body);
        return -1;
    }
    KvObject *text = KvUnicodeWriter_Finish(body);
    if (text == nullptr) return -1;
    int r = (ascii(w, prefix) || KvUnicodeWriter_WriteRepr(w, text)) ? -1 : 0;
    Kv_DECREF(text);
    return r;
}

int call(KvUnicodeWriter *w, KvAstExpr *e) {
    KvAstExprSeq *args = e->v.Call.args;
    KvAstKeywordSeq *kws = e->v.Call.keywords;
    if (expr(w, e->v.Call.func, kAtom)) return -1;
    // A generator that is the only argument prints its own parentheses, and they serve as the
    // call's: f(x for x in y). With a second argument or a keyword the general path runs and the
    // generator keeps its pair inside the call's.
    if (kvAstSeqLen(args) == 1 && kvAstSeqLen(kws) == 0 && args->elements[0]->kind == KvAstKind_GeneratorExp)
        return expr(w, args->elements[0], kAtom);
    if (ascii(w, "(") || exprList(w, args, kTest)) return -1;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(kws); i++) {
        KvAstKeyword *kw = kws->elements[i];
        if ((i > 0 || kvAstSeqLen(args) > 0) && ascii(w, ", ")) return -1;
        // A keyword without a name is a double-star unpacking.
        if (kw->arg != nullptr ? (str(w, kw->arg) || ascii(w, "=")) : ascii(w, "**")) return -1;
        if (expr(w, kw->value, kTest)) return -1;
    }
    return ascii(w, ")");
}

int dict(KvUnicodeWriter *w, KvAstExpr *e) {
    if (ascii(w, "{")) return -1;
    KvAstExprSeq *keys = e->v.Dict.keys, *values = e->v.Dict.values;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(values); i++) {
        // A null key marks a double-star unpacking. Its value is asked for at kBitOr, because the
        // grammar takes nothing looser than a bitwise-or expression after the stars.
        KvAstExpr *key = i < kvAstSeqLen(keys) ? keys->elements[i] : nullptr;
        if (i > 0 && ascii(w, ", ")) return -1;
        if (key != nullptr) {
            if (expr(w, key, kTest) || ascii(w, ": ") || expr(w, values->elements[i], kTest)) return -1;
        } else if (ascii(w, "**") || expr(w, values->elements[i], kBitOr)) {
            return -1;
        }
    }
    return ascii(w, "}");
}

int compare(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    bool wrap = level > kCmp;
    KvAstIntSeq *ops = e->v.Compare.ops;
    KvAstExprSeq *cmps = e->v.Compare.comparators;
    // Operands are asked for at 12, above this node's 10, so a comparison nested as an operand
    // gets parentheses; (a < b) < c must not be read back as the chain a < b < c.
    if (openParen(w, wrap) || expr(w, e->v.Compare.left, kBitOr)) return -1;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(ops); i++) {
        const char *text;
        switch (ops->elements[i]) {
            case KvAst_Eq: text = " == "; break;
            case KvAst_NotEq: text = " != "; break;
            case KvAst_Lt: text = " < "; break;
            case KvAst_LtE: text = " <= "; break;
            case KvAst_Gt: text = " > "; break;
            case KvAst_GtE: text = " >= "; break;
            case KvAst_Is: text = " is "; break;
            case KvAst_IsNot: text = " is not "; break;
            case KvAst_In: text = " in "; break;
            case KvAst_NotIn: text = " not in "; break;
            default: return systemError("unexpected comparison kind");
        }
        if (ascii(w, text) || expr(w, cmps->elements[i], kBitOr)) return -1;
    }
    return closeParen(w, wrap);
}

int expr(KvUnicodeWriter *w, KvAstExpr *e, int level) {
    switch (e->kind) {
        case KvAstKind_BoolOp: return boolOp(w, e, level);
        case KvAstKind_NamedExpr: {
            bool wrap = level > kTuple;
            if (openParen(w, wrap) || expr(w, e->v.NamedExpr.target, kAtom) || ascii(w, " := ") ||
                expr(w, e->v.NamedExpr.value, kAtom))
                return -1;
            return closeParen(w, wrap);
        }
        case KvAstKind_BinOp: return binOp(w, e, level);
        case KvAstKind_Pipe: {
            bool wrap = level > kPipe;
            // The left side is asked for at the pipe's own level and the right at kCmp, so a |> b
            // |> c groups to the left and a |> (b |> c) keeps its parentheses. A pipe used as a
            // comparison operand is asked for at 12 and is wrapped.
            if (openParen(w, wrap) || expr(w, e->v.Pipe.left, kPipe) || ascii(w, " |> ") ||
                expr(w, e->v.Pipe.right, kCmp))
                return -1;
            return closeParen(w, wrap);
        }
        case KvAstKind_UnaryOp: return unaryOp(w, e, level);
        case KvAstKind_Lambda: return lambda(w, e, level);
        case KvAstKind_IfExp: {
            bool wrap = level > kTest;
            // Only the else branch may hold another conditional bare: a if b else c if d else e
            // nests to the right. The body and the test are asked for at 4, which wraps a
            // conditional there.
            if (openParen(w, wrap) || expr(w, e->v.IfExp.body, kTest + 2) || ascii(w, " if ") ||
                expr(w, e->v.IfExp.test, kTest + 2) || ascii(w, " else ") || expr(w, e->v.IfExp.orelse, kTest))
                return -1;
            return closeParen(w, wrap);
        }
        case KvAstKind_Dict: return dict(w, e);
        case KvAstKind_Set:
            return (ascii(w, "{") || exprList(w, e->v.Set.elts, kTest) || ascii(w, "}")) ? -1 : 0;
        case KvAstKind_List:
            return (ascii(w, "[") || exprList(w, e->v.List.elts, kTest) || ascii(w, "]")) ? -1 : 0;
        case KvAstKind_Tuple: {
            KvAstExprSeq *elts = e->v.Tuple.elts;
            Kv_ssize_t n = kvAstSeqLen(elts);
            if (n == 0) return ascii(w, "()");
            bool wrap = level > kTuple;
            if (openParen(w, wrap) || exprList(w, elts, kTest) || (n == 1 && ascii(w, ","))) return -1;
            return closeParen(w, wrap);
        }
        case KvAstKind_ListComp:
            return (ascii(w, "[") || expr(w, e->v.ListComp.elt, kTest) || generators(w, e->v.ListComp.generators) ||
                    ascii(w, "]")) ? -1 : 0;
        case KvAstKind_SetComp:
            return (ascii(w, "{") || expr(w, e->v.SetComp.elt, kTest) || generators(w, e->v.SetComp.generators) ||
                    ascii(w, "}")) ? -1 : 0;
        case KvAstKind_DictComp: {
            if (ascii(w, "{")) return -1;
            if (e->v.DictComp.value != nullptr) {
                if (expr(w, e->v.DictComp.key, kTest) || ascii(w, ": ") || expr(w, e->v.DictComp.value, kTest))
                    return -1;
            } else if (ascii(w, "**") || expr(w, e->v.DictComp.key, kTest)) {
                return -1;
            }
            return (generators(w, e->v.DictComp.generators) || ascii(w, "}")) ? -1 : 0;
        }
        case KvAstKind_GeneratorExp:
            return (ascii(w, "(") || expr(w, e->v.GeneratorExp.elt, kTest) ||
                    generators(w, e->v.GeneratorExp.generators) || ascii(w, ")")) ? -1 : 0;
        case KvAstKind_Await: {
            bool wrap = level > kAwait;
            if (openParen(w, wrap) || ascii(w, "await ") || expr(w, e->v.Await.value, kAtom)) return -1;
            return closeParen(w, wrap);
        }
        case KvAstKind_Yield:
            if (e->v.Yield.value == nullptr) return ascii(w, "(yield)");
            return (ascii(w, "(yield ") || expr(w, e->v.Yield.value, kTest) || ascii(w, ")")) ? -1 : 0;
        case KvAstKind_YieldFrom:
            return (ascii(w, "(yield from ") || expr(w, e->v.YieldFrom.value, kTest) || ascii(w, ")")) ? -1 : 0;
        case KvAstKind_Compare: return compare(w, e, level);
        case KvAstKind_Call: return call(w, e);
        case KvAstKind_Constant:
            // The kind is written straight before the literal as its prefix. An ellipsis skips it,
            // because the dots it prints as take no prefix.
            if (e->v.Constant.value != Kv_Ellipsis && e->v.Constant.kind != nullptr && str(w, e->v.Constant.kind))
                return -1;
            return constantValue(w, e->v.Constant.value);
        case KvAstKind_Attribute: {
            KvAstExpr *v = e->v.Attribute.value;
            // An integer followed directly by a dot would be read as a float, so a space is put
            // in, as in 1 .real. The exact check leaves out True and False, which print as words
            // and have no such trouble.
            bool int_constant = v->kind == KvAstKind_Constant && KvLong_CheckExact(v->v.Constant.value);
            if (expr(w, v, kAtom) || ascii(w, int_constant ? " ." : ".")) return -1;
            return str(w, e->v.Attribute.attr);
        }
        case KvAstKind_Subscript:
            // Asking for kTuple leaves a[b, c] without inner parentheses, which also lets slices
            // stand among the items, as in a[1:2, 3].
            return (expr(w, e->v.Subscript.value, kAtom) || ascii(w, "[") || expr(w, e->v.Subscript.slice, kTuple) ||
                    ascii(w, "]")) ? -1 : 0;
        case KvAstKind_Starred:
            return (ascii(w, "*") || expr(w, e->v.Starred.value, kBitOr)) ? -1 : 0;
        case KvAstKind_Name: return str(w, e->v.Name.id);
        case KvAstKind_Slice: {
            if (e->v.Slice.lower && expr(w, e->v.Slice.lower, kTest)) return -1;
            if (ascii(w, ":") || (e->v.Slice.upper && expr(w, e->v.Slice.upper, kTest))) return -1;
            if (e->v.Slice.step && (ascii(w, ":") || expr(w, e->v.Slice.step, kTest))) return -1;
            return 0;
        }
        case KvAstKind_JoinedStr: return fstring(w, e->v.JoinedStr.values, "f");
        case KvAstKind_TemplateStr: return fstring(w, e->v.TemplateStr.values, "t");
        case KvAstKind_FormattedValue:
        case KvAstKind_Interpolation:
            return fstringPiece(w, e, false);
        default:
            return systemError("unknown expression kind");
    }
}

}  // namespace
}  // namespace kv

int _KvUnparse_AppendExpr(KvUnicodeWriter *writer, KvAstExpr *e, int level) noexcept {
    // Callers use the published scale, so 1 becomes kTest and 2 becomes kOr. Doubling gives even
    // numbers only, so the odd level of the pipe cannot be asked for from outside.
    return kv::expr(writer, e, 2 * level);
}

KvObject *_KvUnparse_ExprToStr(KvAstExpr *e, int level) noexcept {
    KvUnicodeWriter *w = KvUnicodeWriter_Create(256);
    if (w == nullptr) return nullptr;
    if (_KvUnparse_AppendExpr(w, e, level) < 0) {
        KvUnicodeWriter_Discard(w);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(w);
}
