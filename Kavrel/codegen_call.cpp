// Kavrel/codegen_call.cpp: call expressions: keyword checks, the method-call form, the
// inline fast paths for a few built-ins, and the plain and general argument passing.

#include "codegen_impl.h"

#include "tupleobject.h"
#include "internal/unicode.h"

namespace kv::cg {
namespace {

// Limits how many values a call pushes one by one before it switches to building containers. The
// tests differ at the boundary: methodCall gives up at exactly 30, while _KvEmit_CallArguments
// still accepts 30.
constexpr Kv_ssize_t kStackUseGuideline = 30;

bool anyStarred(KvAstExprSeq *args) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(args); i++) {
        if (args->elements[i]->kind == KvAstKind_Starred) return true;
    }
    return false;
}

// A keyword entry with a null name stands for a `**mapping` argument.
bool anyDoubleStar(KvAstKeywordSeq *kws) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(kws); i++) {
        if (kws->elements[i]->arg == nullptr) return true;
    }
    return false;
}

// Calling one of these can only fail: the callee is a display or a literal.
bool neverCallable(const KvAstExpr *e) {
    switch (e->kind) {
        case KvAstKind_Dict:
        case KvAstKind_Set:
        case KvAstKind_ListComp:
        case KvAstKind_SetComp:
        case KvAstKind_DictComp:
        case KvAstKind_GeneratorExp:
        case KvAstKind_FormattedValue:
        case KvAstKind_Interpolation:
        case KvAstKind_JoinedStr:
        case KvAstKind_TemplateStr:
        case KvAstKind_Constant:
        case KvAstKind_List:
        case KvAstKind_Tuple:
            return true;
        default:
            return false;
    }
}

// Builds the names tuple that CALL_KW expects on top of the stack. Each entry must have a name, so
// callers rule out `**` arguments with anyDoubleStar first.
int keywordNamesConst(KvCompiler *c, Loc loc, KvAstKeywordSeq *kws, Kv_ssize_t count) {
    KvObject *names = KvTuple_New(count);
    if (names == nullptr) return -1;
    for (Kv_ssize_t i = 0; i < count; i++) {
        KvObject *name = kws->elements[i]->arg;
        // KvTuple_SET_ITEM steals a reference, while the AST keeps its own, so an extra one is
        // taken here.
        Kv_INCREF(name);
        KvTuple_SET_ITEM(names, i, name);
    }
    return _KvEmit_LoadConstSteal(c, loc, names);
}

// Builds one dict from the named keywords in [first, end); the range must not contain a `**`
// entry. A short run pushes its pairs and builds the map at the end. A long one starts with an
// empty map and adds each pair at once, which keeps the stack shallow. With 15 keywords, 2 * 15 =
// 30 is not over the guideline; 16 keywords take the incremental path.
int keywordRun(KvCompiler *c, Loc loc, KvAstKeywordSeq *kws, Kv_ssize_t first, Kv_ssize_t end) {
    Kv_ssize_t n = end - first;
    bool big = 2 * n > kStackUseGuideline;
    if (big && emit(c, kNoLoc, BUILD_MAP, 0)) return -1;
    for (Kv_ssize_t i = first; i < end; i++) {
        KvAstKeyword *kw = kws->elements[i];
        if (_KvEmit_LoadConst(c, loc, kw->arg) || _KvEmit_Expression(c, kw->value, 0)) return -1;
        if (big && emit(c, kNoLoc, MAP_ADD, 1)) return -1;
    }
    if (!big && emit(c, loc, BUILD_MAP, static_cast<int>(n))) return -1;
    return 0;
}

int emitArgs(KvCompiler *c, KvAstExprSeq *args) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(args); i++) {
        if (_KvEmit_Expression(c, args->elements[i], 0) < 0) return -1;
    }
    return 0;
}

// Pushes the values in source order. The names follow separately as one constant tuple, so both
// must use the same order.
int emitKeywordValues(KvCompiler *c, KvAstKeywordSeq *kws) {
    for (Kv_ssize_t i = 0; i < kvAstSeqLen(kws); i++) {
        if (_KvEmit_Expression(c, kws->elements[i]->value, 0) < 0) return -1;
    }
    return 0;
}

// 1 when the call went out in the method-call form, 0 when not (nothing emitted), -1.
int methodCall(KvCompiler *c, KvAstExpr *call) {
    KvAstExpr *func = call->v.Call.func;
    KvAstExprSeq *args = call->v.Call.args;
    KvAstKeywordSeq *kws = call->v.Call.keywords;
    // Each test that returns 0 comes before the first emit, because the caller then starts the
    // call afresh and would otherwise push the object twice.
    if (func->kind != KvAstKind_Attribute || func->v.Attribute.ctx != KvAst_Load) return 0;
    KvAstExpr *object = func->v.Attribute.value;
    if (object->kind == KvAstKind_Name) {
        // A module imported at top level: a plain attribute load lets the specialiser
        // cache the module attribute.
        int flags = _KvSymtable_LookupFlags(c->symtable->top, object->v.Name.id);
        if (flags < 0) return -1;
        if (flags & kv::DEF_IMPORT) return 0;
    }
    Kv_ssize_t npos = kvAstSeqLen(args), nkw = kvAstSeqLen(kws);
    // The extra 1 counts the slot for the keyword names tuple. Thus 28 positional arguments and
    // one keyword make 28 + 1 + 1 = 30 and are refused, while 29 positional arguments alone are
    // accepted.
    if (npos + nkw + (nkw ? 1 : 0) >= kStackUseGuideline) return 0;
    if (anyStarred(args) || anyDoubleStar(kws)) return 0;
    KvObject *names = c->unit->metadata.names;
    KvObject *attr = func->v.Attribute.attr;
    Loc adjusted = attributeStart(locOf(func), func);
    Loc method_loc = adjusted;
    int plain_super = _KvEmit_IsPlainSuper(c, func);
    if (plain_super < 0) return -1;
    // A plain super() call is folded into LOAD_SUPER_ATTR, so no super object has to be built. The
    // low operand bits are 3 when super has explicit arguments and 1 when it has none. The NOP
    // carries the adjusted location without touching the stack.
    if (plain_super) {
        int low = kvAstSeqLen(object->v.Call.args) ? 3 : 1;
        method_loc = locOf(func);
        if (_KvEmit_SuperOperands(c, object) ||
            _KvEmit_NameIndexed(c, method_loc, LOAD_SUPER_ATTR, names, attr, 2, low) ||
            emit(c, adjusted, NOP))
            return -1;
    } else if (_KvEmit_Expression(c, object, 0) ||
               _KvEmit_NameIndexed(c, adjusted, LOAD_ATTR, names, attr, 1, 1)) {
        return -1;
    }
    // The method form of the attribute load has filled both the callable and the self slot, so no
    // PUSH_NULL is needed before the arguments.
    if (emitArgs(c, args) < 0) return -1;
    Loc call_loc = attributeStart(locOf(call), func);
    if (nkw > 0) {
        // The operand counts positional and keyword values but not the names tuple, which sits on
        // top of them.
        if (emitKeywordValues(c, kws) || keywordNamesConst(c, method_loc, kws, nkw) ||
            emit(c, call_loc, CALL_KW, static_cast<int>(npos + nkw)))
            return -1;
    } else if (emit(c, call_loc, CALL, static_cast<int>(npos))) {
        return -1;
    }
    return 1;
}

// The loop bodies the fast path can emit. Tuple shares kList and frozenset shares kSet; both
// convert the finished container after the loop.
enum class FastLoop { kList, kSet, kAll, kAny };

// The inline form of all/any/tuple/list/set/frozenset over a generator expression (and
// frozenset over a set display), guarded by an identity test against the built-in.
int builtinFastPath(KvCompiler *c, KvAstExpr *call, int end) {
    // Runs with the callee already on the stack. Whether it returns 0 or 1, the callee is still
    // there for the ordinary call that _KvEmit_Call emits next; the inline path instead jumps to
    // `end` with its result in the callee's place.
    KvAstExpr *func = call->v.Call.func;
    KvAstExprSeq *args = call->v.Call.args;
    if (func->kind != KvAstKind_Name || kvAstSeqLen(args) != 1 || kvAstSeqLen(call->v.Call.keywords))
        return 0;
    KvObject *name = func->v.Name.id;
    KvAstExpr *arg = args->elements[0];
    Loc loc = locOf(func);
    if (!KvUnicode_Check(name) || !kv::strIsAscii(name)) return 0;
    if (isAsciiName(name, "frozenset") &&
        (arg->kind == KvAstKind_Set || arg->kind == KvAstKind_SetComp)) {
        int skip = newLabel(c);
        // The identity test works on a copy, so a name rebound to something else reaches `skip`
        // with the original callee intact. The set display is compiled here and again for the
        // ordinary call, but just one of the two runs.
        if (emit(c, loc, COPY, 1) || emit(c, loc, LOAD_COMMON_CONSTANT, kv::CONSTANT_BUILTIN_FROZENSET) ||
            _KvEmit_CompareOp(c, loc, KvAst_Is) || emit(c, loc, POP_JUMP_IF_FALSE, skip) ||
            emit(c, loc, POP_TOP) || _KvEmit_Expression(c, arg, 0) ||
            emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_BUILD_FROZENSET) || emit(c, loc, JUMP, end) ||
            useLabel(c, skip))
            return -1;
        return 1;
    }
    if (arg->kind != KvAstKind_GeneratorExp) return 0;
    KvSymtableEntry *ste = _KvSymtable_EntryForNode(c->symtable, arg);
    if (ste == nullptr) return -1;
    // The flag is read before the symbol table entry is released.
    bool coroutine = ste->coroutine;
    Kv_DECREF(reinterpret_cast<KvObject *>(ste));
    // An asynchronous generator cannot be driven by the plain FOR_ITER loop below, so it takes the
    // ordinary call.
    if (coroutine) return 0;
    int skip = newLabel(c);
    int constant;
    FastLoop kind;
    if (isAsciiName(name, "all")) {
        constant = kv::CONSTANT_BUILTIN_ALL;
        kind = FastLoop::kAll;
    } else if (isAsciiName(name, "any")) {
        constant = kv::CONSTANT_BUILTIN_ANY;
        kind = FastLoop::kAny;
    } else if (isAsciiName(name, "tuple")) {
        constant = kv::CONSTANT_BUILTIN_TUPLE;
        kind = FastLoop::kList;
    } else if (isAsciiName(name, "list")) {
        constant = kv::CONSTANT_BUILTIN_LIST;
        kind = FastLoop::kList;
    } else if (isAsciiName(name, "set")) {
        constant = kv::CONSTANT_BUILTIN_SET;
        kind = FastLoop::kSet;
    } else if (isAsciiName(name, "frozenset")) {
        constant = kv::CONSTANT_BUILTIN_FROZENSET;
        kind = FastLoop::kSet;
    } else {
        // The label was created before the name was recognised, so it is placed here even though
        // nothing jumps to it.
        return useLabel(c, skip) < 0 ? -1 : 0;
    }
    if (emit(c, loc, COPY, 1) || emit(c, loc, LOAD_COMMON_CONSTANT, constant) ||
        _KvEmit_CompareOp(c, loc, KvAst_Is) || emit(c, loc, POP_JUMP_IF_FALSE, skip) ||
        emit(c, loc, POP_TOP))
        return -1;
    // The container goes below the iterator so that it is left on top once the loop has been
    // cleaned up. All and any need no container.
    if (kind == FastLoop::kList && emit(c, loc, BUILD_LIST, 0)) return -1;
    if (kind == FastLoop::kSet && emit(c, loc, BUILD_SET, 0)) return -1;
    if (_KvEmit_Expression(c, arg, 0) < 0) return -1;
    int loop = newLabel(c), cleanup = newLabel(c);
    // The null fills the second slot that the loop keeps above the iterator; POP_ITER removes
    // both.
    if (emit(c, loc, PUSH_NULL) || useLabel(c, loop) || emit(c, loc, FOR_ITER, cleanup)) return -1;
    switch (kind) {
        case FastLoop::kList:
            // Once the item is popped, the null is at depth 1, the iterator at 2 and the list at
            // 3, hence the operand 3.
            if (emit(c, loc, LIST_APPEND, 3) || emit(c, loc, JUMP, loop)) return -1;
            break;
        case FastLoop::kSet:
            if (emit(c, loc, SET_ADD, 3) || emit(c, loc, JUMP, loop)) return -1;
            break;
        case FastLoop::kAll:
        case FastLoop::kAny: {
            bool all = kind == FastLoop::kAll;
            // Continues while the answer is undecided: all loops on a true item, any on a false
            // one. The first deciding item drops the iterator, pushes the result and leaves
            // through `end`.
            if (emit(c, loc, TO_BOOL) || emit(c, loc, all ? POP_JUMP_IF_TRUE : POP_JUMP_IF_FALSE, loop) ||
                emit(c, kNoLoc, POP_ITER) || _KvEmit_LoadConst(c, loc, all ? Kv_False : Kv_True) ||
                emit(c, loc, JUMP, end))
                return -1;
            break;
        }
    }
    if (useLabel(c, cleanup) || emit(c, kNoLoc, END_FOR) || emit(c, kNoLoc, POP_ITER)) return -1;
    if (isAsciiName(name, "tuple") && emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_LIST_TO_TUPLE))
        return -1;
    if (isAsciiName(name, "frozenset") && emit(c, loc, CALL_INTRINSIC_1, kv::INTRINSIC_BUILD_FROZENSET))
        return -1;
    // Exhausting the generator means no item decided the result, so all gives True and any gives
    // False. This also covers an empty generator.
    if (kind == FastLoop::kAll && _KvEmit_LoadConst(c, loc, Kv_True)) return -1;
    if (kind == FastLoop::kAny && _KvEmit_LoadConst(c, loc, Kv_False)) return -1;
    // The jump passes over the ordinary call, which begins at `skip`.
    if (emit(c, loc, JUMP, end) || useLabel(c, skip)) return -1;
    return 1;
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Compares each named keyword with those after it and reports the error at the later one. Entries
// for `**` are passed over, since their keys are unknown until run time.
int _KvEmit_CheckDuplicateKeywords(KvCompiler *c, KvAstKeywordSeq *kws) noexcept {
    Kv_ssize_t n = kvAstSeqLen(kws);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *name = kws->elements[i]->arg;
        if (name == nullptr) continue;
        for (Kv_ssize_t j = i + 1; j < n; j++) {
            KvAstKeyword *other = kws->elements[j];
            if (other->arg == nullptr) continue;
            if (KvUnicode_Compare(name, other->arg) == 0) {
                return _KvCompile_RaiseSyntaxError(c, locOf(other), "keyword argument repeated: %U",
                                                   other->arg);
            }
        }
    }
    return 0;
}

int _KvEmit_Call(KvCompiler *c, KvAstExpr *call) noexcept {
    KvAstExpr *func = call->v.Call.func;
    // Must come before methodCall, which emits its keywords without checking them for repeats.
    if (_KvEmit_CheckDuplicateKeywords(c, call->v.Call.keywords) < 0) return -1;
    int r = methodCall(c, call);
    if (r != 0) return r < 0 ? -1 : 0;
    int end = newLabel(c);
    // This is a warning, and compilation goes on unless issuing it fails, for instance when
    // warnings are turned into errors.
    if (neverCallable(func) &&
        _KvCompile_IssueWarning(c, locOf(func),
                                "'%.200s' object is not callable; perhaps you missed a comma?",
                                _KvEmit_StaticTypeName(func)) < 0)
        return -1;
    // The null fills the self slot between the callee and its arguments. The label `end` comes
    // after the ordinary call, so both routes meet there with one result on the stack.
    if (_KvEmit_Expression(c, func, 0) < 0 || builtinFastPath(c, call, end) < 0 ||
        emit(c, locOf(func), PUSH_NULL) ||
        _KvEmit_CallArguments(c, locOf(call), 0, call->v.Call.args, nullptr, call->v.Call.keywords) ||
        useLabel(c, end))
        return -1;
    return 0;
}

// Expects the callable and its self slot on the stack, followed by already_pushed positional
// arguments. The value of extra_name, if given, is passed as the last positional argument. Class
// statements use both: `class C[T](B)` has the body function and name pushed, one base and one
// extra, so the count is 2 + 1 + 1 = 4.
int _KvEmit_CallArguments(KvCompiler *c, KvSourceLocation loc, int already_pushed, KvAstExprSeq *args,
                          KvObject *extra_name, KvAstKeywordSeq *keywords) noexcept {
    if (_KvEmit_CheckDuplicateKeywords(c, keywords) < 0) return -1;
    Kv_ssize_t npos = kvAstSeqLen(args), nkw = kvAstSeqLen(keywords);
    int extra = extra_name ? 1 : 0;
    if (npos + nkw + (nkw ? 1 : 0) <= kStackUseGuideline && !anyStarred(args) && !anyDoubleStar(keywords)) {
        if (emitArgs(c, args) < 0) return -1;
        if (extra_name && _KvEmit_NameAccess(c, loc, extra_name, KvAst_Load) < 0) return -1;
        int count = static_cast<int>(already_pushed + npos + extra);
        if (nkw > 0) {
            if (emitKeywordValues(c, keywords) || keywordNamesConst(c, loc, keywords, nkw)) return -1;
            return emit(c, loc, CALL_KW, count + static_cast<int>(nkw));
        }
        return emit(c, loc, CALL, count);
    }
    // For `f(*a)` the iterable is handed over as it is, since there is nothing to combine it with.
    // Other shapes gather the arguments into one sequence first.
    if (already_pushed == 0 && npos == 1 && !extra_name && args->elements[0]->kind == KvAstKind_Starred) {
        if (_KvEmit_Expression(c, args->elements[0]->v.Starred.value, 0) < 0) return -1;
    } else if (_KvEmit_ElementsWithStars(c, loc, args, extra_name, already_pushed, BUILD_LIST,
                                         LIST_APPEND, LIST_EXTEND, 1) < 0) {
        return -1;
    }
    if (nkw == 0) {
        // CALL_FUNCTION_EX takes a keyword slot even when there are no keywords, and the null
        // marks it as empty.
        if (emit(c, loc, PUSH_NULL)) return -1;
    } else {
        // Counts the named keywords seen since the last `**`. For `f(a=1, b=2, **d, c=3)`, pending
        // is 2 at i = 2, so the run [0, 2) becomes the dict and d is merged into it. The leftover
        // run [3, 4) is built and merged after the loop.
        Kv_ssize_t pending = 0;
        bool have_dict = false;
        for (Kv_ssize_t i = 0; i < nkw; i++) {
            KvAstKeyword *kw = keywords->elements[i];
            if (kw->arg != nullptr) {
                pending++;
                continue;
            }
            if (pending > 0) {
                // The first run becomes the accumulated dict itself; a later one is a separate
                // dict that must be merged into it.
                if (keywordRun(c, loc, keywords, i - pending, i) ||
                    (have_dict && emit(c, loc, DICT_MERGE, 1)))
                    return -1;
                have_dict = true;
                pending = 0;
            }
            // A leading `**` starts from a fresh empty dict, so the caller's mapping is merged
            // from and not modified.
            if (!have_dict) {
                if (emit(c, loc, BUILD_MAP, 0)) return -1;
                have_dict = true;
            }
            if (_KvEmit_Expression(c, kw->value, 0) || emit(c, loc, DICT_MERGE, 1)) return -1;
        }
        if (pending > 0) {
            if (keywordRun(c, loc, keywords, nkw - pending, nkw) ||
                (have_dict && emit(c, loc, DICT_MERGE, 1)))
                return -1;
        }
    }
    return emit(c, loc, CALL_FUNCTION_EX, 0);
}
