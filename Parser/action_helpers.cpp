// Parser/action_helpers.cpp: node shapes the grammar actions cannot build with a single
// constructor: sequences and pairs, expression contexts and the invalid-target search, call
// arguments, parameter lists, decorators, type comments and the from-import.
// Helpers never change the nodes they are given: a changed node is always a new copy, because a
// memoized node may be shared by several alternatives.

#include <string.h>

#include <string>

#include "Kavrel.h"
#include "internal/alloc_guard.h"
#include "internal/parser.h"
#include "internal/unicode.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

// A null pointer passes through this cast unchanged, so an optional part the grammar did not match
// can go straight to the helpers that take `void *`.
KvAstSeq *asSeq(void *s) { return static_cast<KvAstSeq *>(s); }

// Raw arena memory for one record: no constructor runs, so the fields hold garbage until the
// caller assigns the whole struct. The result is null when the arena fails, which is why callers
// test it before assigning and pass the null on.
template <class T>
T *arenaRecord(KvPegParser *p) {
    return static_cast<T *>(_KvArena_Malloc(p->arena, sizeof(T)));
}

/// A new arena sequence (made by `make`) holding `field` of each element of `src`; null with
/// the error set when the arena fails.
template <class In, class Make, class Field>
auto projectSeq(KvPegParser *p, const In *src, Make make, Field field) {
    // An absent `src` is expected to count as length 0. The result is then an empty sequence
    // rather than null, which leaves null free to mean failure.
    Kv_ssize_t n = kvAstSeqLen(src);
    auto *out = make(n, p->arena);
    if (out) {
        for (Kv_ssize_t i = 0; i < n; i++) out->elements[i] = field(src->elements[i]);
    }
    return out;
}

bool isName(const KvAstExpr *e, const char *text) {
    if (!e || e->kind != KvAstKind_Name || !e->v.Name.id) return false;
    const char *s = KvUnicode_AsUTF8(e->v.Name.id);
    if (!s) {
        // The answer here is a plain yes or no, so a failed conversion counts as "no match" and
        // its error is dropped. Left pending, it would be mistaken for a real failure by code such
        // as _KvParser_BuildCallArguments, which checks KvErr_Occurred.
        KvErr_Clear();
        return false;
    }
    return strcmp(s, text) == 0;
}

// Same comparison as isName, but on a bare identifier object. Null is accepted and matches
// nothing, which _KvParser_BuildImportFrom needs for imports that have dots but no module name.
bool identifierIs(KvObject *id, const char *text) {
    if (!id) return false;
    const char *s = KvUnicode_AsUTF8(id);
    if (!s) {
        KvErr_Clear();
        return false;
    }
    return strcmp(s, text) == 0;
}

}  // namespace
}  // namespace kv::peg

using kv::peg::arenaRecord;
using kv::peg::asSeq;

extern "C" {

// ---- sequences and pairs ----

KvAstSeq *_KvParser_SeqOfOne(KvPegParser *p, void *a) KV_NOEXCEPT {
    KvAstSeq *seq = _KvArenaSeq_NewGeneric(1, p->arena);
    if (!seq) return nullptr;
    seq->elements[0] = a;
    return seq;
}

// Builds a fresh sequence one longer than `s`, with the old elements shifted by one: prepending x
// to [y, z] puts x at 0, y at 1 and z at 2. The element pointers are shared with the old sequence,
// not duplicated.
KvAstSeq *_KvParser_SeqPrepend(KvPegParser *p, void *a, void *s) KV_NOEXCEPT {
    KvAstSeq *old = asSeq(s);
    Kv_ssize_t n = kvAstSeqLen(old);
    KvAstSeq *seq = _KvArenaSeq_NewGeneric(n + 1, p->arena);
    if (!seq) return nullptr;
    seq->elements[0] = a;
    for (Kv_ssize_t i = 0; i < n; i++) seq->elements[i + 1] = old->elements[i];
    return seq;
}

KvAstSeq *_KvParser_SeqAppend(KvPegParser *p, void *s, void *a) KV_NOEXCEPT {
    KvAstSeq *old = asSeq(s);
    Kv_ssize_t n = kvAstSeqLen(old);
    KvAstSeq *seq = _KvArenaSeq_NewGeneric(n + 1, p->arena);
    if (!seq) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) seq->elements[i] = old->elements[i];
    seq->elements[n] = a;
    return seq;
}

// Elements of `a` come first, then those of `b`, so source order holds if the caller passes them
// in that order. Two empty inputs still give a sequence of length 0, so callers can treat null as
// an allocation failure. The result is typed as generic, and callers cast it back to the sequence
// type of the pointers they put in.
KvAstSeq *_KvParser_JoinSequences(KvPegParser *p, void *a, void *b) KV_NOEXCEPT {
    KvAstSeq *sa = asSeq(a), *sb = asSeq(b);
    Kv_ssize_t na = kvAstSeqLen(sa), nb = kvAstSeqLen(sb);
    KvAstSeq *seq = _KvArenaSeq_NewGeneric(na + nb, p->arena);
    if (!seq) return nullptr;
    for (Kv_ssize_t i = 0; i < na; i++) seq->elements[i] = sa->elements[i];
    for (Kv_ssize_t i = 0; i < nb; i++) seq->elements[na + i] = sb->elements[i];
    return seq;
}

// Reads the Name member of the node union without looking at the kind, so `seq` must hold nothing
// but Name nodes.
KvAstIdentifierSeq *_KvParser_NamesToIdentifiers(KvPegParser *p, KvAstExprSeq *seq) KV_NOEXCEPT {
    return kv::peg::projectSeq(p, seq, _KvArenaSeq_NewIdentifier, [](KvAstExpr *e) { return e->v.Name.id; });
}

KvCompareOperand *_KvParser_CompareOperand(KvPegParser *p, int op, KvAstExpr *expr) KV_NOEXCEPT {
    auto *r = arenaRecord<KvCompareOperand>(p);
    if (r) *r = {op, expr};
    return r;
}

KvDictItem *_KvParser_DictItem(KvPegParser *p, KvAstExpr *key, KvAstExpr *value) KV_NOEXCEPT {
    auto *r = arenaRecord<KvDictItem>(p);
    if (r) *r = {key, value};
    return r;
}

KvMappingPatternItem *_KvParser_MappingPatternItem(KvPegParser *p, KvAstExpr *key, KvAstPattern *pattern) KV_NOEXCEPT {
    auto *r = arenaRecord<KvMappingPatternItem>(p);
    if (r) *r = {key, pattern};
    return r;
}

// Takes `void *` because it serves two record types. The elements are read as KvDictItem even when
// they are KvMappingPatternItem, so `key` has to stay the first field, with the same type, in both
// structs.
KvAstExprSeq *_KvParser_FirstMembers(KvPegParser *p, void *pairs) KV_NOEXCEPT {
    // dict items and mapping-pattern items both begin with their key
    return kv::peg::projectSeq(p, static_cast<KvDictItemSeq *>(pairs), _KvArenaSeq_NewExpr,
                               [](KvDictItem *d) { return d->key; });
}

KvAstPatternSeq *_KvParser_PatternMembers(KvPegParser *p, KvMappingPatternItemSeq *pairs) KV_NOEXCEPT {
    return kv::peg::projectSeq(p, pairs, _KvArenaSeq_NewPattern, [](KvMappingPatternItem *m) { return m->pattern; });
}

KvAstExprSeq *_KvParser_DictValues(KvPegParser *p, KvDictItemSeq *pairs) KV_NOEXCEPT {
    return kv::peg::projectSeq(p, pairs, _KvArenaSeq_NewExpr, [](KvDictItem *d) { return d->value; });
}

// Pairs up by index with _KvParser_CompareExprs over the same operands: for `a < b <= c` the
// operands are (<, b) and (<=, c), giving operators [<, <=] here and expressions [b, c] there. The
// elements are ints, not pointers, so this result must not go through the generic sequence
// helpers.
KvAstIntSeq *_KvParser_CompareOps(KvPegParser *p, KvCompareOperandSeq *seq) KV_NOEXCEPT {
    return kv::peg::projectSeq(p, seq, _KvArenaSeq_NewInt, [](KvCompareOperand *c) { return c->op; });
}

KvAstExprSeq *_KvParser_CompareExprs(KvPegParser *p, KvCompareOperandSeq *seq) KV_NOEXCEPT {
    return kv::peg::projectSeq(p, seq, _KvArenaSeq_NewExpr, [](KvCompareOperand *c) { return c->expr; });
}

// `is_keyword` is the tag that says what `element` really points to: a KvAstKeyword when nonzero,
// a KvAstExpr when zero. The two filters below cast on the strength of it, so a wrong flag would
// make them read the wrong node type.
KvCallArgItem *_KvParser_CallArgItem(KvPegParser *p, void *element, int is_keyword) KV_NOEXCEPT {
    auto *r = arenaRecord<KvCallArgItem>(p);
    if (r) *r = {element, is_keyword};
    return r;
}

// Picks the items not flagged as keywords, in source order: for `*a, k=1, *b` it returns [*a, *b].
// A first pass counts them because an arena sequence is allocated at its final size.
KvAstExprSeq *_KvParser_StarredOfArgItems(KvPegParser *p, KvCallArgItemSeq *items) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(items), count = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (!items->elements[i]->is_keyword) count++;
    // Null here means "none found" and sets no error, while a failed allocation below also gives
    // null. The caller has to check KvErr_Occurred to tell the two apart.
    if (count == 0) return nullptr;
    KvAstExprSeq *out = _KvArenaSeq_NewExpr(count, p->arena);
    if (!out) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (!items->elements[i]->is_keyword) out->elements[k++] = static_cast<KvAstExpr *>(items->elements[i]->element);
    return out;
}

// The counterpart of _KvParser_StarredOfArgItems for flagged items, with the same double meaning
// of null. Between them the two filters place each item in exactly one result.
KvAstKeywordSeq *_KvParser_KeywordsOfArgItems(KvPegParser *p, KvCallArgItemSeq *items) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(items), count = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (items->elements[i]->is_keyword) count++;
    if (count == 0) return nullptr;
    KvAstKeywordSeq *out = _KvArenaSeq_NewKeyword(count, p->arena);
    if (!out) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (items->elements[i]->is_keyword)
            out->elements[k++] = static_cast<KvAstKeyword *>(items->elements[i]->element);
    return out;
}

KvNodeWithText *_KvParser_NodeWithText(KvPegParser *p, void *node, KvObject *metadata) KV_NOEXCEPT {
    auto *r = arenaRecord<KvNodeWithText>(p);
    if (r) *r = {node, metadata};
    return r;
}

// ---- expressions ----

KvAstExpr *_KvParser_PlaceholderName(void) KV_NOEXCEPT {
    // One node per thread, outside the arena, handed out again on each call. It must not be
    // changed by those who receive it, and its address says nothing about which call produced it.
    static thread_local KvAstExpr placeholder;
    placeholder.kind = KvAstKind_Name;
    // refreshed on every use: the runtime (and its static strings) may have been restarted
    placeholder.v.Name.id = _Kv_EMPTY_STR();
    placeholder.v.Name.ctx = KvAst_Load;
    placeholder.lineno = 1;
    placeholder.col_offset = 0;
    placeholder.end_lineno = 1;
    placeholder.end_col_offset = 0;
    return &placeholder;
}

// Null is returned both for an empty input and for a failure, so a caller has to compare against
// the input length, as the List and Tuple case of _KvParser_WithContext does.
KvAstExprSeq *_KvParser_SeqWithContext(KvPegParser *p, KvAstExprSeq *seq, int ctx) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(seq);
    if (n == 0) return nullptr;
    KvAstExprSeq *out = _KvArenaSeq_NewExpr(n, p->arena);
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        out->elements[i] = _KvParser_WithContext(p, seq->elements[i], ctx);
        if (!out->elements[i]) return nullptr;
    }
    return out;
}

// Rebuilds an expression with a new context, keeping its source position. Starred, List and Tuple
// pass the context down to what they contain. Attribute and Subscript change just the outer node:
// in `a.b = 1` the attribute is stored to, while `a` is still loaded and keeps its own context.
KvAstExpr *_KvParser_WithContext(KvPegParser *p, KvAstExpr *e, int ctx) KV_NOEXCEPT {
    if (!e) return nullptr;
    int l = e->lineno, c = e->col_offset, el = e->end_lineno, ec = e->end_col_offset;
    KvArena *a = p->arena;
    switch (e->kind) {
    case KvAstKind_Name:
        return _KvAST_MakeName(e->v.Name.id, ctx, l, c, el, ec, a);
    case KvAstKind_Attribute:
        return _KvAST_MakeAttribute(e->v.Attribute.value, e->v.Attribute.attr, ctx, l, c, el, ec, a);
    case KvAstKind_Subscript:
        return _KvAST_MakeSubscript(e->v.Subscript.value, e->v.Subscript.slice, ctx, l, c, el, ec, a);
    case KvAstKind_Starred: {
        KvAstExpr *value = _KvParser_WithContext(p, e->v.Starred.value, ctx);
        if (!value) return nullptr;
        return _KvAST_MakeStarred(value, ctx, l, c, el, ec, a);
    }
    case KvAstKind_List:
    case KvAstKind_Tuple: {
        KvAstExprSeq *src = e->kind == KvAstKind_List ? e->v.List.elts : e->v.Tuple.elts;
        KvAstExprSeq *elts = _KvParser_SeqWithContext(p, src, ctx);
        // A null `elts` is a failure only if there was something to convert. For `()` or `[]` it
        // is the normal result, and the new node is built with null elements.
        if (!elts && kvAstSeqLen(src) > 0) return nullptr;
        return e->kind == KvAstKind_List ? _KvAST_MakeList(elts, ctx, l, c, el, ec, a)
                                             : _KvAST_MakeTuple(elts, ctx, l, c, el, ec, a);
    }
    default:
        // Kinds without a context come back as the same node, not a copy, so the result may be
        // shared with the input.
        return e;
    }
}

// Depth-first search, left to right, for the first subexpression that cannot be a target of the
// given kind; null means none was found. For `(a, f(), 1)` as a for target, `a` passes and the
// call `f()` is returned, so `1` is not looked at.
KvAstExpr *_KvParser_FindInvalidTarget(KvAstExpr *e, int kind) KV_NOEXCEPT {
    if (!e) return nullptr;
    switch (e->kind) {
    case KvAstKind_Name:
        // A plain name is a valid target for the other kinds; with kind 4 it is itself the
        // offending node.
        return kind == 4 ? e : nullptr;
    case KvAstKind_Attribute:
    case KvAstKind_Subscript:
        return nullptr;
    case KvAstKind_List:
    case KvAstKind_Tuple: {
        // Kinds above KV_TARGET_KIND_FOR allow no unpacking, so the whole list or tuple is the
        // answer and its elements are not searched.
        if (kind > KV_TARGET_KIND_FOR) return e;
        KvAstExprSeq *elts = e->kind == KvAstKind_List ? e->v.List.elts : e->v.Tuple.elts;
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(elts); i++)
            if (KvAstExpr *bad = _KvParser_FindInvalidTarget(elts->elements[i], kind)) return bad;
        return nullptr;
    }
    case KvAstKind_Starred:
        // A delete target cannot be starred, nor can the single-target kinds. For the rest the
        // star is fine and the value under it decides.
        if (kind == KV_TARGET_KIND_DELETE || kind > KV_TARGET_KIND_FOR) return e;
        return _KvParser_FindInvalidTarget(e->v.Starred.value, kind);
    case KvAstKind_Compare:
        // a for statement's target and iterable reach the search as one membership comparison
        if (kind == KV_TARGET_KIND_FOR) {
            // For `for x, f() in y` the comparison is `(x, f()) in y`, so the target is its left
            // side and the search goes on there. With another first operator the comparison is not
            // taken for a for header, and nothing is reported.
            KvAstIntSeq *ops = e->v.Compare.ops;
            if (kvAstSeqLen(ops) > 0 && ops->elements[0] == KvAst_In)
                return _KvParser_FindInvalidTarget(e->v.Compare.left, kind);
            return nullptr;
        }
        return e;
    default:
        return e;
    }
}

// Gives the wording for error messages, as static strings the caller must not free. `e` must not
// be null. An unknown kind sets SystemError and returns null, so the result needs a check before
// it is used in a format.
const char *_KvParser_DescribeExpr(KvAstExpr *e) KV_NOEXCEPT {
    switch (e->kind) {
    case KvAstKind_BoolOp: case KvAstKind_BinOp: case KvAstKind_Pipe: case KvAstKind_UnaryOp:
        return "expression";
    case KvAstKind_NamedExpr: return "named expression";
    case KvAstKind_Lambda: return "lambda";
    case KvAstKind_IfExp: return "conditional expression";
    case KvAstKind_Dict: return "dict literal";
    case KvAstKind_Set: return "set display";
    case KvAstKind_ListComp: return "list comprehension";
    case KvAstKind_SetComp: return "set comprehension";
    case KvAstKind_DictComp: return "dict comprehension";
    case KvAstKind_GeneratorExp: return "generator expression";
    case KvAstKind_Await: return "await expression";
    case KvAstKind_Yield: case KvAstKind_YieldFrom: return "yield expression";
    case KvAstKind_Compare: return "comparison";
    case KvAstKind_Call: return "function call";
    case KvAstKind_FormattedValue: case KvAstKind_JoinedStr: return "f-string expression";
    case KvAstKind_Interpolation: case KvAstKind_TemplateStr: return "t-string expression";
    case KvAstKind_Constant: {
        // The singletons are recognised by identity; any other constant, such as a number or a
        // string, is a "literal".
        KvObject *v = e->v.Constant.value;
        if (v == Kv_None) return "None";
        if (v == Kv_False) return "False";
        if (v == Kv_True) return "True";
        if (v == Kv_Ellipsis) return "ellipsis";
        return "literal";
    }
    case KvAstKind_Attribute: return "attribute";
    case KvAstKind_Subscript: return "subscript";
    case KvAstKind_Starred: return "starred";
    case KvAstKind_Name: return "name";
    case KvAstKind_List: return "list";
    case KvAstKind_Tuple: return "tuple";
    default:
        KvErr_Format(KvExc_SystemError, "unexpected expression in assignment %d (line %d)", e->kind, e->lineno);
        return nullptr;
    }
}

int _KvParser_IsPrintOrExecName(KvPegParser *, KvAstExpr *e) KV_NOEXCEPT {
    return kv::peg::isName(e, "print") || kv::peg::isName(e, "exec");
}

// Tells whether the parser stands inside a t-string or an f-string by walking back over the tokens
// already read to the nearest start that is still open.
int _KvParser_StringKindLetter(KvPegParser *p) KV_NOEXCEPT {
    int depth = 0;
    // The smaller of `mark` and `fill` keeps the index within the tokens that have been filled in.
    for (int32_t i = (p->mark < p->fill ? p->mark : p->fill) - 1; i >= 0; i--) {
        int type = p->tokens[i]->type;
        // Going backwards, an end token opens a finished string that must be skipped up to its own
        // start. For tokens T-START, F-START, F-END, the end raises depth to 1, the F-START lowers
        // it to 0, and the T-START found at depth 0 gives 't'.
        if (type == FSTRING_END || type == TSTRING_END) {
            depth++;
        } else if (type == FSTRING_START || type == TSTRING_START) {
            if (depth == 0) return type == TSTRING_START ? 't' : 'f';
            depth--;
        }
    }
    return 'f';
}

// ---- calls, parameters, decorators ----

KvAstExpr *_KvParser_BuildCallArguments(KvPegParser *p, KvAstExprSeq *args, KvCallArgItemSeq *items, int lineno,
                                        int col_offset, int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    KvAstExprSeq *allArgs = args;
    KvAstKeywordSeq *keywords = nullptr;
    if (items) {
        KvAstExprSeq *starred = _KvParser_StarredOfArgItems(p, items);
        // A null result is fine when there were no such items, so the pending error decides. This
        // also means no unrelated error may be pending on entry, or the call fails for it.
        if (!starred && KvErr_Occurred()) return nullptr;
        keywords = _KvParser_KeywordsOfArgItems(p, items);
        if (!keywords && KvErr_Occurred()) return nullptr;
        allArgs = reinterpret_cast<KvAstExprSeq *>(_KvParser_JoinSequences(p, args, starred));
        if (!allArgs) return nullptr;
    }
    return _KvAST_MakeCall(_KvParser_PlaceholderName(), allArgs, keywords, lineno, col_offset, end_lineno,
                           end_col_offset, arena);
}

// Attaches the type comment before pairing, so the record holds the final argument node. `value`
// is stored as given, including null for a parameter without a default.
KvParamWithDefault *_KvParser_ParamWithDefault(KvPegParser *p, KvAstArg *arg, KvAstExpr *value,
                                               KvParserToken *type_comment) KV_NOEXCEPT {
    KvAstArg *a = _KvParser_ArgWithTypeComment(p, arg, type_comment);
    if (!a) return nullptr;
    auto *r = arenaRecord<KvParamWithDefault>(p);
    if (r) *r = {a, value};
    return r;
}

KvPosOnlyParams *_KvParser_PosOnlyParams(KvPegParser *p, KvAstArgSeq *plain_names,
                                         KvParamWithDefaultSeq *names_with_defaults) KV_NOEXCEPT {
    auto *r = arenaRecord<KvPosOnlyParams>(p);
    if (r) *r = {plain_names, names_with_defaults};
    return r;
}

KvStarParams *_KvParser_StarParams(KvPegParser *p, KvAstArg *vararg, KvParamWithDefaultSeq *kwonly,
                                   KvAstArg *kwarg) KV_NOEXCEPT {
    auto *r = arenaRecord<KvStarParams>(p);
    if (r) *r = {vararg, kwonly, kwarg};
    return r;
}

KvAstArgSeq *_KvParser_ParamArgs(KvPegParser *p, KvParamWithDefaultSeq *pairs) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(pairs);
    KvAstArgSeq *out = _KvArenaSeq_NewArg(n, p->arena);
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) out->elements[i] = pairs->elements[i]->arg;
    return out;
}

// Keeps null values in place, so entry i belongs to argument i of _KvParser_ParamArgs over the
// same pairs. Keyword-only parameters depend on this: `*, a, b=1` gives arguments [a, b] and
// defaults [null, 1].
KvAstExprSeq *_KvParser_ParamDefaults(KvPegParser *p, KvParamWithDefaultSeq *pairs) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(pairs);
    KvAstExprSeq *out = _KvArenaSeq_NewExpr(n, p->arena);
    if (!out) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) out->elements[i] = pairs->elements[i]->value;
    return out;
}

// Merges the parameter groups into one arguments node. For `a, b=1, /, c=2` the slash group holds
// a and (b, 1) and the later group holds (c, 2), giving posonly [a, b], args [c] and defaults [1,
// 2]. Absent groups become empty sequences, not null, so null stays a sign of failure throughout.
KvAstArguments *_KvParser_BuildParameters(KvPegParser *p, KvAstArgSeq *slash_without_default,
                                          KvPosOnlyParams *slash_with_default, KvAstArgSeq *plain_names,
                                          KvParamWithDefaultSeq *names_with_default,
                                          KvStarParams *star_etc) KV_NOEXCEPT {
    KvArena *a = p->arena;
    KvAstArgSeq *posonly;
    if (slash_without_default) {
        posonly = slash_without_default;
    } else if (slash_with_default) {
        KvAstArgSeq *named = _KvParser_ParamArgs(p, slash_with_default->names_with_defaults);
        if (!named) return nullptr;
        posonly = reinterpret_cast<KvAstArgSeq *>(_KvParser_JoinSequences(p, slash_with_default->plain_names, named));
    } else {
        posonly = _KvArenaSeq_NewArg(0, a);
    }
    if (!posonly) return nullptr;

    KvAstArgSeq *args;
    if (plain_names || names_with_default) {
        KvAstArgSeq *named = _KvParser_ParamArgs(p, names_with_default);
        if (!named) return nullptr;
        args = reinterpret_cast<KvAstArgSeq *>(_KvParser_JoinSequences(p, plain_names, named));
    } else {
        args = _KvArenaSeq_NewArg(0, a);
    }
    if (!args) return nullptr;

    // Positional-only and ordinary parameters share one defaults sequence that lines up with the
    // end of both lists taken together, so the slash group's values must come first.
    KvAstExprSeq *defaults;
    if (slash_with_default || names_with_default) {
        // Without a slash group this asks for the defaults of null and gets an empty sequence, so
        // the join below needs no special case.
        KvAstExprSeq *first =
            _KvParser_ParamDefaults(p, slash_with_default ? slash_with_default->names_with_defaults : nullptr);
        KvAstExprSeq *second = first ? _KvParser_ParamDefaults(p, names_with_default) : nullptr;
        if (!second) return nullptr;
        defaults = reinterpret_cast<KvAstExprSeq *>(_KvParser_JoinSequences(p, first, second));
    } else {
        defaults = _KvArenaSeq_NewExpr(0, a);
    }
    if (!defaults) return nullptr;

    KvAstArg *vararg = star_etc ? star_etc->vararg : nullptr;
    KvAstArg *kwarg = star_etc ? star_etc->kwarg : nullptr;
    KvParamWithDefaultSeq *kwPairs = star_etc ? star_etc->kwonlyargs : nullptr;
    KvAstArgSeq *kwonly = _KvParser_ParamArgs(p, kwPairs);
    // Skipped if the previous step failed, so the one check of `kwDefaults` covers both
    // allocations.
    KvAstExprSeq *kwDefaults = kwonly ? _KvParser_ParamDefaults(p, kwPairs) : nullptr;
    if (!kwDefaults) return nullptr;
    return _KvAST_MakeArguments(posonly, args, vararg, kwonly, kwDefaults, kwarg, defaults, a);
}

// Makes the node for an empty parameter list. Each allocation runs only if the one before it
// succeeded, so testing the last pointer is enough to know that all five exist.
KvAstArguments *_KvParser_NoParameters(KvPegParser *p) KV_NOEXCEPT {
    KvArena *a = p->arena;
    KvAstArgSeq *posonly = _KvArenaSeq_NewArg(0, a);
    KvAstArgSeq *args = posonly ? _KvArenaSeq_NewArg(0, a) : nullptr;
    KvAstArgSeq *kwonly = args ? _KvArenaSeq_NewArg(0, a) : nullptr;
    KvAstExprSeq *kwDefaults = kwonly ? _KvArenaSeq_NewExpr(0, a) : nullptr;
    KvAstExprSeq *defaults = kwDefaults ? _KvArenaSeq_NewExpr(0, a) : nullptr;
    if (!defaults) return nullptr;
    return _KvAST_MakeArguments(posonly, args, nullptr, kwonly, kwDefaults, nullptr, defaults, a);
}

// The length is measured with strlen, so `text` must end in a NUL byte.
KvObject *_KvParser_TypeCommentText(KvPegParser *p, const char *text) KV_NOEXCEPT {
    return kv::peg::toArena(p, KvUnicode_DecodeUTF8(text, static_cast<Kv_ssize_t>(strlen(text)), nullptr));
}

// Null has two meanings: without a token there is no comment and no error, while a failure also
// sets `error_indicator`, which makes the parser stop instead of trying another alternative.
KvObject *_KvParser_TypeCommentOfToken(KvPegParser *p, KvParserToken *tc) KV_NOEXCEPT {
    if (!tc) return nullptr;
    const char *s = kv::peg::tokenText(tc);
    if (!s) {
        KvErr_Format(KvExc_TypeError, "expected bytes, %.200s found", tc->bytes ? KV_TYPE(tc->bytes)->tp_name : "NULL");
        p->error_indicator = 1;
        return nullptr;
    }
    KvObject *text = _KvParser_TypeCommentText(p, s);
    if (!text) p->error_indicator = 1;
    return text;
}

// Without a type comment the argument is returned as it is. With one, a copy is made that carries
// the comment and keeps the name, annotation and position. Because `tc` is tested first, a null
// comment afterwards can only mean failure.
KvAstArg *_KvParser_ArgWithTypeComment(KvPegParser *p, KvAstArg *arg, KvParserToken *tc) KV_NOEXCEPT {
    if (!tc) return arg;
    KvObject *comment = _KvParser_TypeCommentOfToken(p, tc);
    if (!comment) return nullptr;
    return _KvAST_MakeArg(arg->arg, arg->annotation, comment, arg->lineno, arg->col_offset, arg->end_lineno,
                          arg->end_col_offset, p->arena);
}

// Copies the definition with `decorators` in place of whatever list it had. The position stays
// that of `fd` and is not widened to take in the decorators. Any kind other than AsyncFunctionDef
// is read as FunctionDef, so the caller must pass one of these two.
KvAstStmt *_KvParser_DecorateFunction(KvPegParser *p, KvAstExprSeq *decorators, KvAstStmt *fd) KV_NOEXCEPT {
    if (!fd) return nullptr;
    int l = fd->lineno, c = fd->col_offset, el = fd->end_lineno, ec = fd->end_col_offset;
    if (fd->kind == KvAstKind_AsyncFunctionDef) {
        auto &f = fd->v.AsyncFunctionDef;
        return _KvAST_MakeAsyncFunctionDef(f.name, f.args, f.body, decorators, f.returns, f.type_comment,
                                           f.type_params, l, c, el, ec, p->arena);
    }
    auto &f = fd->v.FunctionDef;
    return _KvAST_MakeFunctionDef(f.name, f.args, f.body, decorators, f.returns, f.type_comment, f.type_params, l, c,
                                  el, ec, p->arena);
}

// `cd` must be a ClassDef, since the union is read without checking the kind. As with functions,
// the position is kept and the decorator list is replaced.
KvAstStmt *_KvParser_DecorateClass(KvPegParser *p, KvAstExprSeq *decorators, KvAstStmt *cd) KV_NOEXCEPT {
    if (!cd) return nullptr;
    auto &k = cd->v.ClassDef;
    return _KvAST_MakeClassDef(k.name, k.bases, k.keywords, k.body, decorators, k.type_params, cd->lineno,
                               cd->col_offset, cd->end_lineno, cd->end_col_offset, p->arena);
}

// ---- imports ----

int _KvParser_LazyImportWarning(KvPegParser *p, KvAstSeq *dots, KvAstExpr *module) KV_NOEXCEPT {
    // With `call_invalid_rules` set nothing is emitted, so a parse repeated in that mode does not
    // warn a second time for the same line.
    if (p->call_invalid_rules || !module) return 0;
    Kv_ssize_t n = kvAstSeqLen(dots);
    if (n == 0) return 0;
    auto *last = static_cast<KvParserToken *>(dots->elements[n - 1]);
    // In `from .lazy import x` the dot ends at column 6 and the name starts at column 6, so the
    // relative module is clearly meant. In `from . lazy import x` the name starts at 7, and the
    // check falls through to the warning.
    if (last->end_lineno == module->lineno && last->end_col_offset == module->col_offset) return 0;
    std::string written;  // as many dots as the source wrote
    // Growing the string can throw, so it runs inside the guard, which reports failure as false
    // and keeps the exception from leaving this function.
    bool built = kv::growOrNoMemory([&] {
        for (Kv_ssize_t i = 0; i < n; i++)
            written += static_cast<KvParserToken *>(dots->elements[i])->type == ELLIPSIS ? "..." : ".";
    });
    if (!built) return -1;
    kv::Ref msg{KvUnicode_FromFormat(
        "'from %s lazy import' is the same as 'from %slazy import'; did you mean 'lazy from %s import'?",
        written.c_str(), written.c_str(), written.c_str())};
    if (!msg) return -1;
    KvTokenizer *tok = p->tok;
    // Token columns count from 0 and the warning's from 1, hence the added 1 on both ends.
    return _KvErr_EmitSyntaxWarning(msg.get(), tok->filename ? tok->filename : Kv_None, module->lineno,
                                    module->col_offset + 1, module->end_lineno, module->end_col_offset + 1,
                                    tok->module);
}

KvAstStmt *_KvParser_BuildImportFrom(KvPegParser *p, KvAstSeq *dots, KvAstExpr *module, KvAstAliasSeq *names,
                                     KvParserToken *lazy_token, int lineno, int col_offset, int end_lineno,
                                     int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    // The tokenizer joins three dots into one ELLIPSIS token, so it counts as 3: `from ....pkg`
    // arrives as ELLIPSIS and one dot, giving level 4.
    int level = 0;
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(dots); i++)
        level += static_cast<KvParserToken *>(dots->elements[i])->type == ELLIPSIS ? 3 : 1;
    // `from . import x` has no module, so the id stays null and both name checks below fail
    // quietly.
    KvObject *moduleId = module ? module->v.Name.id : nullptr;
    if (level > 0 && !lazy_token && kv::peg::identifierIs(moduleId, "lazy")) {
        // A negative result means an error is already set, for example when the message could not
        // be built, so the import is abandoned.
        if (_KvParser_LazyImportWarning(p, dots, module) < 0) return nullptr;
    }
    // Level 0 is required because `from .__future__ import x` names an ordinary module in the
    // package and must not switch on any parser behaviour.
    if (level == 0 && kv::peg::identifierIs(moduleId, "__future__")) {
        if (lazy_token) {
            _KvParser_SyntaxErrorOn(p, lazy_token, "lazy from __future__ import is not allowed");
            return nullptr;
        }
        for (Kv_ssize_t i = 0; i < kvAstSeqLen(names); i++) {
            if (kv::peg::identifierIs(names->elements[i]->name, "dravik_as_QWUMP")) {
                // "<>" reads as not-equal from the next token on
                p->flags |= KV_PARSER_ALT_NOT_EQUAL;
                p->tok->alt_not_equal = 1;
            }
        }
    }
    return _KvAST_MakeImportFrom(moduleId, names, level, lazy_token ? 1 : 0, lineno, col_offset, end_lineno,
                                 end_col_offset, arena);
}

}  // extern "C"
