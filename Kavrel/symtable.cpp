// Kavrel/symtable.cpp: symbol-table entries, the table, and the building pass that walks
// a module tree and records how every scope uses every name.
// Invariant during the pass: `stack` mirrors the nesting of the blocks being visited and
// `current` is its last item; flags words only gain bits.

#include "internal/symtable.h"

#include <cstring>
#include <initializer_list>

#include "Kavrel.h"
#include "compile_internal.h"
#include "internal/ast.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv {
namespace {

using compiler::recursionGuard;

// ---- entry object ----

KvSymtableEntry *asEntry(KvObject *o) { return reinterpret_cast<KvSymtableEntry *>(o); }

// Fields can still be null here, because newEntry drops a half-built entry through this function
// when an allocation fails; hence the null-tolerant macros. comp_parent is not released, as
// newEntry stores it without taking a reference.
void entryDealloc(KvObject *self) noexcept {
    KvSymtableEntry *e = asEntry(self);
    Kv_XDECREF(e->id);
    Kv_XDECREF(e->symbols);
    Kv_XDECREF(e->name);
    Kv_XDECREF(e->function_name);
    Kv_XDECREF(e->varnames);
    Kv_XDECREF(e->children);
    Kv_XDECREF(e->directives);
    Kv_XDECREF(e->mangled_names);
    Kv_XDECREF(reinterpret_cast<KvObject *>(e->annotation_block));
    KvObject_Free(self);
}

KvObject *entryRepr(KvObject *self) noexcept {
    KvSymtableEntry *e = asEntry(self);
    return KvUnicode_FromFormat("<symtable entry %U(%R), line %d>", e->name, e->id, e->lineno);
}

// The all-null row ends the table, so a new member has to go above it.
KvMemberEntry entryMembers[] = {
    {"id", Kv_T_OBJREF_OR_NONE, offsetof(KvSymtableEntry, id), Kv_READONLY, nullptr},
    {"name", Kv_T_OBJREF_OR_NONE, offsetof(KvSymtableEntry, name), Kv_READONLY, nullptr},
    {"symbols", Kv_T_OBJREF_OR_NONE, offsetof(KvSymtableEntry, symbols), Kv_READONLY, nullptr},
    {"varnames", Kv_T_OBJREF_OR_NONE, offsetof(KvSymtableEntry, varnames), Kv_READONLY, nullptr},
    {"children", Kv_T_OBJREF_OR_NONE, offsetof(KvSymtableEntry, children), Kv_READONLY, nullptr},
    {"nested", Kv_T_INT, offsetof(KvSymtableEntry, nested), Kv_READONLY, nullptr},
    {"type", Kv_T_INT, offsetof(KvSymtableEntry, type), Kv_READONLY, nullptr},
    {"lineno", Kv_T_INT, offsetof(KvSymtableEntry, lineno), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Decides nesting for newEntry: a block opened directly inside one of these types is marked
// nested. Module and class types are absent, so a method of a top-level class is not nested. A
// method of a class that sits inside a function is, because the class entry carries the bit on.
bool isFunctionLike(int type) {
    return type == TYPE_FUNCTION || type == TYPE_ANNOTATION || type == TYPE_TYPE_ALIAS ||
           type == TYPE_TYPE_PARAMETERS || type == TYPE_TYPE_VARIABLE || type == TYPE_INLINED_COMPREHENSION;
}

template <class Seq>
Kv_ssize_t len(const Seq *s) { return kvAstSeqLen(s); }

/// True when the statement list starts with an expression statement holding a str.
bool startsWithDocstring(const KvAstStmtSeq *body) {
    // The emptiness test has to come first, since elements[0] does not exist in an empty body.
    if (len(body) == 0) return false;
    const KvAstStmt *s = body->elements[0];
    if (s->kind != KvAstKind_Expr) return false;
    const KvAstExpr *v = s->v.Expr.value;
    return v->kind == KvAstKind_Constant && KvUnicode_CheckExact(v->v.Constant.value);
}

// ---- the building pass ----

class Builder {
public:
    // Every visit method returns 0 on success and -1 with an exception set, and callers pass -1
    // straight up. Blocks entered below a failure are mostly left on the stack, so after an error
    // the table is fit only for release. A method that enters a block has to leave it again before
    // it returns 0, or the names that follow would be recorded in the wrong scope.
    explicit Builder(KvSymtable *st) : st_(st) {}

    int visitModule(KvAstMod *mod);
    int enterBlock(KvObject *name, int type, const void *key, KvSourceLocation loc, KvSymtableEntry **out = nullptr);
    int enterBlock(const char *name, int type, const void *key, KvSourceLocation loc,
                   KvSymtableEntry **out = nullptr);
    void exitBlock();

private:
    KvSymtable *st_;

    KvSymtableEntry *cur() const { return st_->current; }
    // A table built without a future set counts as having no features, so callers can test bits
    // without a null check.
    int features() const { return st_->future ? st_->future->features : 0; }

    int raise(KvSourceLocation loc, const char *format, ...);
    KvSymtableEntry *newEntry(KvObject *name, int type, const void *key, KvSourceLocation loc);
    int enterExisting(KvSymtableEntry *ste, bool addToChildren);

    int addDefIn(KvObject *name, int flag, KvSymtableEntry *ste, KvSourceLocation loc);
    int addDef(KvObject *name, int flag, KvSourceLocation loc, int ctx = KvAst_Store);
    int addDef(const char *name, int flag, KvSourceLocation loc);
    int recordDirective(KvObject *name, KvSourceLocation loc);
    int currentFlags(KvObject *name);
    int checkDebugBinding(KvObject *name, KvSourceLocation loc, int ctx);

    int visitStmt(KvAstStmt *s);
    int visitStmts(KvAstStmtSeq *seq);
    int visitExpr(KvAstExpr *e);
    int visitExprs(KvAstExprSeq *seq);
    int visitPattern(KvAstPattern *p);
    int visitTypeParam(KvAstTypeParam *tp);
    int visitTypeParams(KvAstTypeParamSeq *seq);
    int visitTypeParamBound(KvAstExpr *e, KvObject *name, const void *key, const char *desc,
                            KvSourceLocation tpLoc);
    int enterTypeParamsBlock(KvObject *name, const void *key, bool defaults, bool kwDefaults, bool isClass,
                             KvSourceLocation loc);
    int visitArguments(KvAstArguments *a);
    int visitArgAnnotations(KvAstStmt *s, KvAstArguments *a, KvAstExpr *returns, KvObject *funcName);
    int visitAnnotation(KvAstExpr *annotation, const void *key);
    int visitKeywords(KvAstKeywordSeq *seq);
    int visitAlias(KvAstAlias *a);
    int visitHandler(KvAstExceptHandler *h);
    int visitFunction(KvAstStmt *s, bool isAsync);
    int visitClass(KvAstStmt *s);
    int visitImportFrom(KvAstStmt *s);
    int visitDirective(KvAstStmt *s, bool isGlobal);
    int checkLazyImport(KvAstStmt *s, const char *what);
    int withConditional(KvAstStmtSeq *body, KvAstStmtSeq *orelse);
    int handleComprehension(KvAstExpr *e, const char *name, KvAstComprehensionSeq *gens, KvAstExpr *elt,
                            KvAstExpr *value);
    int extendNamedExprScope(KvAstExpr *target);
    int raiseIfAnnotationBlock(const char *what, KvAstExpr *e);
};

// Gives back -1 in every case, so callers can write "return raise(...)". If formatting the message
// fails, the formatting error stays set in place of the SyntaxError. Columns are shifted by one
// for the report: an offset of 4 is shown as 5.
int Builder::raise(KvSourceLocation loc, const char *format, ...) {
    va_list va;
    va_start(va, format);
    KvObject *msg = KvUnicode_FromFormatV(format, va);
    va_end(va);
    if (msg == nullptr) return -1;
    KvErr_SetObject(KvExc_SyntaxError, msg);
    Kv_DECREF(msg);
    compiler::attachSyntaxLocation(st_->filename, loc.lineno, loc.col_offset + 1, loc.end_lineno,
                                   loc.end_col_offset + 1);
    return -1;
}

// Builds an entry and files it in blocks, but does not enter it; enterExisting does that. The id
// is the key's address, and blocks is indexed by it, so two blocks with the same key would replace
// one another. That is why callers derive a second key where one node owns two blocks. The caller
// receives its own reference besides the one blocks holds.
KvSymtableEntry *Builder::newEntry(KvObject *name, int type, const void *key, KvSourceLocation loc) {
    KvObject *self = _KvObject_New(&_KvSymtableEntry_Type);
    if (self == nullptr) return nullptr;
    KvSymtableEntry *e = asEntry(self);
    // Everything after the object header is zeroed before owner takes over. From then on an early
    // return runs entryDealloc, which would otherwise release whatever the raw memory contained.
    // It also gives all flags and counters their starting value of 0.
    std::memset(reinterpret_cast<char *>(e) + sizeof(KvObject), 0, sizeof *e - sizeof(KvObject));
    Ref owner(self);
    e->name = Kv_NewRef(name);
    e->type = type;
    e->lineno = loc.lineno;
    e->end_lineno = loc.end_lineno;
    e->col_offset = loc.col_offset;
    e->end_col_offset = loc.end_col_offset;
    e->id = KvLong_FromVoidPtr(const_cast<void *>(key));
    e->symbols = KvDict_New();
    e->varnames = KvList_New(0);
    e->children = KvList_New(0);
    if (!e->id || !e->symbols || !e->varnames || !e->children) return nullptr;
    KvSymtableEntry *prev = cur();
    // The enclosing block is taken from cur() at creation, not at entry, so an entry has to be
    // created while its parent is current. Example: for a lambda within a function, prev is the
    // function, so nested becomes 1; for a function at module level it stays 0.
    if (prev != nullptr && (prev->nested || isFunctionLike(prev->type))) e->nested = 1;
    if (type == TYPE_INLINED_COMPREHENSION) e->comp_parent = prev;
    if (prev != nullptr && prev->type == TYPE_CLASS && type == TYPE_FUNCTION) e->method = 1;
    if (KvDict_SetItem(st_->blocks, e->id, self) < 0) return nullptr;
    return asEntry(owner.release());
}

// Makes an entry the current block, whether it is new or was visited before. The push comes before
// current is changed, so prev is still the enclosing block for the inheritance below.
// addToChildren is false when a block is entered again, which keeps it from being listed twice
// under its parent.
int Builder::enterExisting(KvSymtableEntry *ste, bool addToChildren) {
    KvObject *obj = reinterpret_cast<KvObject *>(ste);
    if (KvList_Append(st_->stack, obj) < 0) return -1;
    KvSymtableEntry *prev = cur();
    if (prev != nullptr) {
        // The counter is inherited so that an assignment expression stays forbidden in a
        // comprehension's iterable even when it is wrapped in a lambda or another comprehension.
        // Without the copy, the new block would start at 0 and the test in visitExpr would let it
        // through.
        ste->comp_iter_expr = prev->comp_iter_expr;
        // Blocks inside a generic class's type parameter block share its set of names, so the same
        // names are mangled throughout. A class block does not inherit it: with a null set,
        // _KvSymtable_MaybeMangle hands every name to _Kv_Mangle. The old value is released
        // because an entry can be entered more than once.
        if (ste->type != TYPE_CLASS) Kv_XSETREF(ste->mangled_names, Kv_XNewRef(prev->mangled_names));
    }
    st_->current = ste;
    // Under the annotations feature annotation blocks are visited for their errors only.
    if ((features() & KV_CO_FUTURE_ANNOTATIONS) && ste->type == TYPE_ANNOTATION) return 0;
    // A borrowed pointer to the module's dict. It is set on entry to the module block, before any
    // statement is visited, because addDefIn writes to it for each global declaration at any
    // depth.
    if (ste->type == TYPE_MODULE) st_->global_symbols = ste->symbols;
    if (addToChildren && prev != nullptr && KvList_Append(prev->children, obj) < 0) return -1;
    return 0;
}

// Creates a block and enters it in one step. The pointer handed out through out is borrowed and
// stays good as long as the table holds the entry. The caller has to pair a successful call with
// exitBlock.
int Builder::enterBlock(KvObject *name, int type, const void *key, KvSourceLocation loc,
                        KvSymtableEntry **out) {
    KvSymtableEntry *ste = newEntry(name, type, key, loc);
    if (ste == nullptr) return -1;
    Ref owner(ste);  // blocks keeps it alive
    if (enterExisting(ste, true) < 0) return -1;
    // These blocks receive an implicit parameter. It is also marked as used, so it counts as
    // referenced even when the expression inside never names it. The leading dot keeps it apart
    // from any identifier that source code could spell.
    if (type == TYPE_ANNOTATION || type == TYPE_TYPE_ALIAS || type == TYPE_TYPE_VARIABLE) {
        if (addDef(".format", DEF_PARAM, loc) < 0 || addDef(".format", USE, loc) < 0) return -1;
    }
    if (out != nullptr) *out = ste;
    return 0;
}

int Builder::enterBlock(const char *name, int type, const void *key, KvSourceLocation loc,
                        KvSymtableEntry **out) {
    Ref n(KvUnicode_InternFromString(name));
    if (!n) return -1;
    return enterBlock(n.get(), type, key, loc, out);
}

// Restores current from the item below the top, or to null once the last block is gone. current is
// borrowed, and the popped entry survives because blocks still refers to it. An empty stack is
// left alone.
void Builder::exitBlock() {
    Kv_ssize_t n = KvList_GET_SIZE(st_->stack);
    if (n == 0) return;
    // Shrinking a list never allocates, so this cannot fail.
    if (KvList_SetSlice(st_->stack, n - 1, n, nullptr) < 0) KvErr_Clear();
    st_->current = n > 1 ? asEntry(KvList_GET_ITEM(st_->stack, n - 2)) : nullptr;
}

// Merges flag into the name's word in ste, which need not be the current block:
// extendNamedExprScope uses this to bind a name further out. Mangling still follows the current
// block and the active class name. Example: a name first read and later assigned ends with USE |
// DEF_LOCAL, as bits are added and none removed.
int Builder::addDefIn(KvObject *name, int flag, KvSymtableEntry *ste, KvSourceLocation loc) {
    Ref mangled(_KvSymtable_MaybeMangle(st_->private_name, cur(), name));
    if (!mangled) return -1;
    KvObject *old = nullptr;
    if (KvDict_GetItemRef(ste->symbols, mangled.get(), &old) < 0) return -1;
    long long val = 0;
    if (old != nullptr) {
        val = compiler::smallInt(old);
        Kv_DECREF(old);
        if (val < 0) return -1;
        // Only a repeated parameter is an error here. A parameter that is later assigned or read
        // simply collects more bits. These checks also keep varnames free of duplicates, since
        // each parameter name reaches the append below at most once.
        if ((val & DEF_PARAM) && (flag & DEF_PARAM))
            return raise(loc, "duplicate parameter '%U' in function definition", name);
        if ((val & DEF_TYPE_PARAM) && (flag & DEF_TYPE_PARAM))
            return raise(loc, "duplicate type parameter '%U'", name);
    }
    // Set while a comprehension target is being visited. The name is marked as an iteration
    // variable so that a later assignment expression can detect the clash. If an earlier
    // assignment expression in the same comprehension already declared it global or nonlocal, the
    // clash is reported here, which covers the opposite order.
    if (ste->comp_iter_target) {
        if ((val | flag) & (DEF_GLOBAL | DEF_NONLOCAL))
            return raise(loc, "comprehension inner loop cannot rebind assignment expression target '%U'", name);
        flag |= DEF_COMP_ITER;
    }
    val |= flag;
    Ref word(KvLong_FromLongLong(val));
    if (!word || KvDict_SetItem(ste->symbols, mangled.get(), word.get()) < 0) return -1;
    // varnames takes parameters in the order they are added, so callers must add them in the order
    // the function's argument slots expect.
    if (flag & DEF_PARAM) return KvList_Append(ste->varnames, mangled.get());
    // A global declaration in any block is mirrored in the module's own words, so the module scope
    // knows the name even if it never mentions it. The existing bits are kept: a name the module
    // only reads goes from USE to USE | DEF_GLOBAL.
    if (flag & DEF_GLOBAL) {
        KvObject *g = nullptr;
        if (KvDict_GetItemRef(st_->global_symbols, mangled.get(), &g) < 0) return -1;
        long long gval = 0;
        if (g != nullptr) {
            gval = compiler::smallInt(g);
            Kv_DECREF(g);
            if (gval < 0) return -1;
        }
        Ref gword(KvLong_FromLongLong(gval | DEF_GLOBAL));
        if (!gword || KvDict_SetItem(st_->global_symbols, mangled.get(), gword.get()) < 0) return -1;
    }
    return 0;
}

// Rejects binding and deleting, while a load context passes. Callers therefore have to give the
// real context, since the message depends on it.
int Builder::checkDebugBinding(KvObject *name, KvSourceLocation loc, int ctx) {
    if (!_KvUnicode_EqualToASCIIString(name, "__debug__")) return 0;
    if (ctx == KvAst_Store) return raise(loc, "cannot assign to __debug__");
    if (ctx == KvAst_Del) return raise(loc, "cannot delete __debug__");
    return 0;
}

// The context matters only for flags that bind; a plain USE skips the __debug__ test. Callers that
// omit it get KvAst_Store, which suits names bound by definitions, imports and parameters.
int Builder::addDef(KvObject *name, int flag, KvSourceLocation loc, int ctx) {
    if ((flag & DEF_BOUND) && checkDebugBinding(name, loc, ctx) < 0) return -1;
    // The name has to enter the set before addDefIn runs, because addDefIn mangles through that
    // same set. In the other order, a private type parameter of a generic class would be stored
    // unmangled here and looked up mangled later.
    if ((flag & DEF_TYPE_PARAM) && cur()->mangled_names != nullptr) {
        if (KvSet_Add(cur()->mangled_names, name) < 0) return -1;
    }
    return addDefIn(name, flag, cur(), loc);
}

int Builder::addDef(const char *name, int flag, KvSourceLocation loc) {
    Ref n(KvUnicode_InternFromString(name));
    if (!n) return -1;
    return addDef(n.get(), flag, loc);
}

// Keeps the location of each global or nonlocal declaration as (mangled name, line, column, end
// line, end column), so a later error can point at the statement. The list is created on first
// use; a null list means the block has no such declaration.
int Builder::recordDirective(KvObject *name, KvSourceLocation loc) {
    KvSymtableEntry *ste = cur();
    if (ste->directives == nullptr) {
        ste->directives = KvList_New(0);
        if (ste->directives == nullptr) return -1;
    }
    Ref mangled(_KvSymtable_MaybeMangle(st_->private_name, ste, name));
    if (!mangled) return -1;
    Ref item(Kv_BuildValue("(Oiiii)", mangled.get(), loc.lineno, loc.col_offset, loc.end_lineno,
                           loc.end_col_offset));
    if (!item) return -1;
    return KvList_Append(ste->directives, item.get());
}

/// The current block's flags for the (mangled) name; -1 on error.
int Builder::currentFlags(KvObject *name) {
    Ref mangled(_KvSymtable_MaybeMangle(st_->private_name, cur(), name));
    if (!mangled) return -1;
    return _KvSymtable_LookupFlags(cur(), mangled.get());
}

int Builder::visitStmts(KvAstStmtSeq *seq) {
    for (Kv_ssize_t i = 0; i < len(seq); i++)
        if (visitStmt(seq->elements[i]) < 0) return -1;
    return 0;
}

// Null elements are skipped because some sequences contain them by design: a keyword-only
// parameter without a default, or the key slot of a ** entry in a dict display.
int Builder::visitExprs(KvAstExprSeq *seq) {
    for (Kv_ssize_t i = 0; i < len(seq); i++)
        if (seq->elements[i] != nullptr && visitExpr(seq->elements[i]) < 0) return -1;
    return 0;
}

// Opens the module block, walks the body and closes one block. After a success the stack is empty
// again and top is the module entry. top is a borrowed pointer, kept alive by blocks, and later
// code compares against it to recognise module level.
int Builder::visitModule(KvAstMod *mod) {
    KvSymtableEntry *top = nullptr;
    if (enterBlock("top", TYPE_MODULE, mod, KvSourceLocation{0, 0, 0, 0}, &top) < 0) return -1;
    st_->top = top;
    int rc = 0;
    switch (mod->kind) {
        case KvAstKind_Module:
            if (startsWithDocstring(mod->v.Module.body)) top->has_docstring = 1;
            rc = visitStmts(mod->v.Module.body);
            break;
        case KvAstKind_Interactive:
            rc = visitStmts(mod->v.Interactive.body);
            break;
        case KvAstKind_Expression:
            rc = visitExpr(mod->v.Expression.body);
            break;
        case KvAstKind_FunctionType:
            KvErr_SetString(KvExc_RuntimeError, "this compiler does not handle FunctionTypes");
            rc = -1;
            break;
        default:
            break;
    }
    exitBlock();
    return rc;
}

// Visits two statement lists with the conditional mark set. The old value is put back instead of
// 0, so an if within a loop does not clear the loop's mark when it ends. visitAnnotation reads the
// mark to learn whether a class-level annotation may be skipped at run time.
int Builder::withConditional(KvAstStmtSeq *body, KvAstStmtSeq *orelse) {
    KvSymtableEntry *ste = cur();
    unsigned saved = ste->in_conditional_block;
    ste->in_conditional_block = 1;
    int rc = visitStmts(body) < 0 || visitStmts(orelse) < 0 ? -1 : 0;
    ste->in_conditional_block = saved;
    return rc;
}

// All names are checked before any value is visited, so a bad keyword is reported ahead of an
// error in an earlier value. A null arg is a ** argument and has no name to check.
int Builder::visitKeywords(KvAstKeywordSeq *seq) {
    for (Kv_ssize_t i = 0; i < len(seq); i++) {
        KvAstKeyword *k = seq->elements[i];
        if (k->arg != nullptr && _KvUnicode_EqualToASCIIString(k->arg, "__debug__"))
            return raise(kvLocationOf(k), "cannot assign to __debug__");
    }
    for (Kv_ssize_t i = 0; i < len(seq); i++)
        if (visitExpr(seq->elements[i]->value) < 0) return -1;
    return 0;
}

// The order follows where each part is evaluated. The name, defaults and decorators belong to the
// enclosing block, so they come before any new block is entered and cannot see the type
// parameters. Then come the type parameter block if there is one, the annotation block, and last
// the function's own block with parameters and body.
int Builder::visitFunction(KvAstStmt *s, bool isAsync) {
    // Both function kinds share one field layout.
    auto &f = s->v.FunctionDef;
    KvSourceLocation loc = kvLocationOf(s);
    if (addDef(f.name, DEF_LOCAL, loc) < 0) return -1;
    KvAstArguments *a = f.args;
    if (a != nullptr) {
        if (visitExprs(a->defaults) < 0 || visitExprs(a->kw_defaults) < 0) return -1;
    }
    if (visitExprs(f.decorator_list) < 0) return -1;
    bool generic = len(f.type_params) > 0;
    if (generic) {
        bool defaults = a != nullptr && len(a->defaults) > 0;
        bool kwDefaults = false;
        // Keyword-only defaults hold a null for each parameter without one, so the list's length
        // says nothing. For "def f(*, a, b=1)" the elements are null and 1, and the flag is set by
        // the second.
        for (Kv_ssize_t i = 0; a != nullptr && i < len(a->kw_defaults); i++)
            if (a->kw_defaults->elements[i] != nullptr) kwDefaults = true;
        if (enterTypeParamsBlock(f.name, f.type_params, defaults, kwDefaults, false, loc) < 0) return -1;
        if (visitTypeParams(f.type_params) < 0) return -1;
    }
    // Created while the enclosing or type parameter block is current, so its nested and method
    // bits come from the right parent. It is entered only after the annotations, which get a
    // sibling block of their own. The local reference keeps the entry alive in between.
    Ref entry(newEntry(f.name, TYPE_FUNCTION, s, loc));
    if (!entry) return -1;
    KvSymtableEntry *ste = asEntry(entry.get());
    if (startsWithDocstring(f.body)) ste->has_docstring = 1;
    if (visitArgAnnotations(s, a, f.returns, f.name) < 0) return -1;
    if (enterExisting(ste, true) < 0) return -1;
    if (isAsync) ste->coroutine = 1;
    if (a != nullptr && visitArguments(a) < 0) return -1;
    if (visitStmts(f.body) < 0) return -1;
    exitBlock();
    // A generic function has two blocks open at this point, its own and the type parameter block,
    // so it closes twice.
    if (generic) exitBlock();
    return 0;
}

// The body runs inside a one-pass loop so that every failure leaves through break and the class
// name used for mangling is restored in one place. A class nested in another class therefore gives
// the outer name back when it ends.
int Builder::visitClass(KvAstStmt *s) {
    auto &c = s->v.ClassDef;
    KvSourceLocation loc = kvLocationOf(s);
    if (addDef(c.name, DEF_LOCAL, loc) < 0) return -1;
    if (visitExprs(c.decorator_list) < 0) return -1;
    KvObject *savedPrivate = st_->private_name;
    bool generic = len(c.type_params) > 0;
    int rc = -1;
    do {
        if (generic) {
            if (enterTypeParamsBlock(c.name, c.type_params, false, false, true, loc) < 0) break;
            // Type parameters and bases of a generic class are visited with the class name active
            // but with an empty set of names to mangle. Only names added to the set, the type
            // parameters, are then mangled. An ordinary private name in a base list, such as
            // __Base, keeps its spelling.
            st_->private_name = c.name;
            Kv_XSETREF(cur()->mangled_names, KvSet_New(nullptr));
            if (cur()->mangled_names == nullptr) break;
            if (visitTypeParams(c.type_params) < 0) break;
        }
        if (visitExprs(c.bases) < 0 || visitKeywords(c.keywords) < 0) break;
        if (enterBlock(c.name, TYPE_CLASS, s, loc) < 0) break;
        // Set only after bases and keywords are visited: for a class without type parameters they
        // belong to the surrounding scope and are mangled by its rules. From here on every private
        // name in the body is mangled with this class.
        st_->private_name = c.name;
        if (generic) {
            // The class body stores the tuple of type parameters under the public name and reads
            // it from the hidden name that enterTypeParamsBlock defined, hence one binding and one
            // use.
            if (addDef("__type_params__", DEF_LOCAL, loc) < 0 || addDef(".type_params", USE, loc) < 0) break;
        }
        if (startsWithDocstring(c.body)) cur()->has_docstring = 1;
        if (visitStmts(c.body) < 0) break;
        exitBlock();
        if (generic) exitBlock();
        rc = 0;
    } while (false);
    st_->private_name = savedPrivate;
    return rc;
}

// The try test comes first, so a lazy import in a try block within a function is reported as being
// in a try. Only the current block is looked at: in_try_block starts at 0 in each new entry and is
// not inherited.
int Builder::checkLazyImport(KvAstStmt *s, const char *what) {
    KvSourceLocation loc = kvLocationOf(s);
    if (cur()->in_try_block) return raise(loc, "lazy %s not allowed inside try/except blocks", what);
    if (cur()->type == TYPE_FUNCTION) return raise(loc, "lazy %s not allowed inside functions", what);
    if (cur()->type == TYPE_CLASS) return raise(loc, "lazy %s not allowed inside classes", what);
    return 0;
}

int Builder::visitImportFrom(KvAstStmt *s) {
    auto &f = s->v.ImportFrom;
    KvSourceLocation loc = kvLocationOf(s);
    if (f.is_lazy) {
        if (checkLazyImport(s, "from ... import") < 0) return -1;
        for (Kv_ssize_t i = 0; i < len(f.names); i++)
            if (_KvUnicode_EqualToASCIIString(f.names->elements[i]->name, "*"))
                return raise(loc, "lazy from ... import * is not allowed");
    }
    for (Kv_ssize_t i = 0; i < len(f.names); i++)
        if (visitAlias(f.names->elements[i]) < 0) return -1;
    if (f.level == 0 && f.module != nullptr && _KvUnicode_EqualToASCIIString(f.module, "__future__")) {
        const KvSourceLocation &last = st_->future->location;
        if (s->lineno > last.lineno ||
            (s->lineno == last.end_lineno && s->col_offset > last.end_col_offset))
            return raise(loc, "from __future__ imports must occur at the beginning of the file");
    }
    return 0;
}

// Each name is checked against what the block has recorded so far, so the result depends on source
// order. A declaration has to come before any use, assignment or annotation of the name in the
// same block. Flags of outer blocks play no part.
int Builder::visitDirective(KvAstStmt *s, bool isGlobal) {
    KvAstIdentifierSeq *names = isGlobal ? s->v.Global.names : s->v.Nonlocal.names;
    KvSourceLocation loc = kvLocationOf(s);
    const char *word = isGlobal ? "global" : "nonlocal";
    for (Kv_ssize_t i = 0; i < len(names); i++) {
        KvObject *name = names->elements[i];
        int flags = currentFlags(name);
        if (flags < 0) return -1;
        if (flags & (DEF_PARAM | USE | DEF_ANNOT | DEF_LOCAL)) {
            // Several bits can be set at once and the first match picks the message. A name that
            // was assigned and then read has DEF_LOCAL and USE, and is reported as used prior to
            // the declaration.
            if (flags & DEF_PARAM) return raise(loc, "name '%U' is parameter and %s", name, word);
            if (flags & USE) return raise(loc, "name '%U' is used prior to %s declaration", name, word);
            if (flags & DEF_ANNOT) return raise(loc, "annotated name '%U' can't be %s", name, word);
            return raise(loc, "name '%U' is assigned to before %s declaration", name, word);
        }
        if (addDef(name, isGlobal ? DEF_GLOBAL : DEF_NONLOCAL, loc) < 0) return -1;
        if (recordDirective(name, loc) < 0) return -1;
    }
    return 0;
}

// The guard turns very deep nesting into an exception instead of a stack overflow. ste is read
// once at the start and goes on naming the enclosing block, even while a case has opened others.
int Builder::visitStmt(KvAstStmt *s) {
    if (recursionGuard() < 0) return -1;
    KvSourceLocation loc = kvLocationOf(s);
    KvSymtableEntry *ste = cur();
    switch (s->kind) {
        case KvAstKind_FunctionDef:
            return visitFunction(s, false);
        case KvAstKind_AsyncFunctionDef:
            return visitFunction(s, true);
        case KvAstKind_ClassDef:
            return visitClass(s);
        case KvAstKind_Return:
            return s->v.Return.value ? visitExpr(s->v.Return.value) : 0;
        case KvAstKind_Delete:
            return visitExprs(s->v.Delete.targets);
        case KvAstKind_Assign:
            if (visitExprs(s->v.Assign.targets) < 0) return -1;
            return visitExpr(s->v.Assign.value);
        case KvAstKind_TypeAlias: {
            auto &t = s->v.TypeAlias;
            if (visitExpr(t.name) < 0) return -1;
            // The type of the block around the alias is kept because a generic alias opens a type
            // parameter block first, and the alias block's direct parent is then no longer the
            // class. The class scope must stay visible to the value in both forms.
            int enclosingType = ste->type;
            KvObject *name = t.name->kind == KvAstKind_Name ? t.name->v.Name.id : nullptr;
            if (name == nullptr) {
                KvErr_SetString(KvExc_SystemError, "type alias name must be a Name");
                return -1;
            }
            bool generic = len(t.type_params) > 0;
            if (generic) {
                if (enterTypeParamsBlock(name, t.type_params, false, false, false, loc) < 0) return -1;
                if (visitTypeParams(t.type_params) < 0) return -1;
            }
            if (enterBlock(name, TYPE_TYPE_ALIAS, s, loc) < 0) return -1;
            if (enclosingType == TYPE_CLASS) {
                cur()->can_see_class_scope = 1;
                if (addDef("__classdict__", USE, kvLocationOf(t.value)) < 0) return -1;
            }
            if (visitExpr(t.value) < 0) return -1;
            exitBlock();
            if (generic) exitBlock();
            return 0;
        }
        case KvAstKind_AugAssign:
            if (visitExpr(s->v.AugAssign.target) < 0) return -1;
            return visitExpr(s->v.AugAssign.value);
        case KvAstKind_AnnAssign: {
            auto &a = s->v.AnnAssign;
            ste->annotations_used = 1;
            if (a.target->kind == KvAstKind_Name) {
                KvObject *name = a.target->v.Name.id;
                int flags = currentFlags(name);
                if (flags < 0) return -1;
                // At module level an earlier global declaration changes nothing, so annotating
                // such a name is accepted there. In other blocks a simple annotated target
                // conflicts with it. A parenthesised target, which is not simple, does not raise.
                if ((flags & (DEF_GLOBAL | DEF_NONLOCAL)) && ste != st_->top) {
                    if (a.simple) {
                        if (flags & DEF_GLOBAL) return raise(loc, "annotated name '%U' can't be global", name);
                        return raise(loc, "annotated name '%U' can't be nonlocal", name);
                    }
                } else if (a.simple) {
                    // For "x: int" the name becomes annotated and local even without a value. For
                    // "(x): int" neither this line nor the next definition runs, so the name is
                    // left undefined. With a value, as in "(x): int = 1", only DEF_LOCAL is added.
                    if (addDef(name, DEF_ANNOT | DEF_LOCAL, loc) < 0) return -1;
                }
                if (a.value != nullptr && addDef(name, DEF_LOCAL, loc) < 0) return -1;
            } else if (visitExpr(a.target) < 0) {
                return -1;
            }
            // The annotation block's key is derived from the enclosing entry's key because the
            // block belongs to the scope, not to one statement: later annotations in the scope
            // share it. It has to differ from the entry's own key, which is already taken in
            // blocks.
            if (visitAnnotation(a.annotation, kvSymtableKey(_KvSymtable_EntryKey(ste), 1)) < 0) return -1;
            return a.value ? visitExpr(a.value) : 0;
        }
        case KvAstKind_AsyncFor:
            // With top-level await allowed, the module itself becomes a coroutine at its first
            // asynchronous statement. The mark has to be set before the test below, which would
            // otherwise refuse the loop.
            if ((features() & KvCF_ALLOW_TOP_LEVEL_AWAIT) && ste == st_->top) ste->coroutine = 1;
            if (!ste->coroutine) return raise(loc, "'async for' outside async function");
            [[fallthrough]];
        case KvAstKind_For: {
            auto &f = s->v.For;
            if (visitExpr(f.target) < 0 || visitExpr(f.iter) < 0) return -1;
            return withConditional(f.body, f.orelse);
        }
        case KvAstKind_While:
            if (visitExpr(s->v.While.test) < 0) return -1;
            return withConditional(s->v.While.body, s->v.While.orelse);
        case KvAstKind_If:
            if (visitExpr(s->v.If.test) < 0) return -1;
            return withConditional(s->v.If.body, s->v.If.orelse);
        case KvAstKind_AsyncWith:
            if ((features() & KvCF_ALLOW_TOP_LEVEL_AWAIT) && ste == st_->top) ste->coroutine = 1;
            if (!ste->coroutine) return raise(loc, "'async with' outside async function");
            [[fallthrough]];
        case KvAstKind_With: {
            auto &w = s->v.With;
            // Marked as conditional because a context manager can swallow an exception, after
            // which the rest of the body has not run. The mark is put back on failure as well,
            // since rc is carried to the end instead of returning early.
            unsigned saved = ste->in_conditional_block;
            ste->in_conditional_block = 1;
            int rc = 0;
            for (Kv_ssize_t i = 0; rc == 0 && i < len(w.items); i++) {
                KvAstWithItem *item = w.items->elements[i];
                if (visitExpr(item->context_expr) < 0) rc = -1;
                else if (item->optional_vars && visitExpr(item->optional_vars) < 0) rc = -1;
            }
            if (rc == 0) rc = visitStmts(w.body);
            ste->in_conditional_block = saved;
            return rc;
        }
        case KvAstKind_Match: {
            auto &m = s->v.Match;
            if (visitExpr(m.subject) < 0) return -1;
            unsigned saved = ste->in_conditional_block;
            ste->in_conditional_block = 1;
            int rc = 0;
            for (Kv_ssize_t i = 0; rc == 0 && i < len(m.cases); i++) {
                KvAstMatchCase *mc = m.cases->elements[i];
                if (visitPattern(mc->pattern) < 0 || (mc->guard && visitExpr(mc->guard) < 0) ||
                    visitStmts(mc->body) < 0)
                    rc = -1;
            }
            ste->in_conditional_block = saved;
            return rc;
        }
        case KvAstKind_Raise:
            if (s->v.Raise.exc && visitExpr(s->v.Raise.exc) < 0) return -1;
            return s->v.Raise.cause ? visitExpr(s->v.Raise.cause) : 0;
        case KvAstKind_Try:
        case KvAstKind_TryStar: {
            auto &t = s->v.Try;  // both kinds share one field layout
            unsigned savedCond = ste->in_conditional_block, savedTry = ste->in_try_block;
            ste->in_conditional_block = 1;
            // Covers the handlers, else and finally parts as well as the body, so a lazy import is
            // refused in all four. Restoring the saved value keeps the mark when this try sits
            // inside another.
            ste->in_try_block = 1;
            int rc = visitStmts(t.body);
            for (Kv_ssize_t i = 0; rc == 0 && i < len(t.handlers); i++)
                rc = visitHandler(t.handlers->elements[i]);
            if (rc == 0) rc = visitStmts(t.orelse);
            if (rc == 0) rc = visitStmts(t.finalbody);
            ste->in_conditional_block = savedCond;
            ste->in_try_block = savedTry;
            return rc;
        }
        case KvAstKind_Assert:
            if (visitExpr(s->v.Assert.test) < 0) return -1;
            return s->v.Assert.msg ? visitExpr(s->v.Assert.msg) : 0;
        case KvAstKind_Import:
            if (s->v.Import.is_lazy && checkLazyImport(s, "import") < 0) return -1;
            for (Kv_ssize_t i = 0; i < len(s->v.Import.names); i++)
                if (visitAlias(s->v.Import.names->elements[i]) < 0) return -1;
            return 0;
        case KvAstKind_ImportFrom:
            return visitImportFrom(s);
        case KvAstKind_Global:
            return visitDirective(s, true);
        case KvAstKind_Nonlocal:
            return visitDirective(s, false);
        case KvAstKind_Expr:
            return visitExpr(s->v.Expr.value);
        case KvAstKind_Pass:
        case KvAstKind_Break:
        case KvAstKind_Continue:
            return 0;
        default:
            KvErr_Format(KvExc_SystemError, "unknown statement kind %d", s->kind);
            return -1;
    }
}

int Builder::visitHandler(KvAstExceptHandler *h) {
    if (h->v.ExceptHandler.type && visitExpr(h->v.ExceptHandler.type) < 0) return -1;
    // The handler's name becomes an ordinary local of the enclosing block; a handler has no scope
    // of its own.
    if (h->v.ExceptHandler.name && addDef(h->v.ExceptHandler.name, DEF_LOCAL, kvLocationOf(h)) < 0) return -1;
    return visitStmts(h->v.ExceptHandler.body);
}

int Builder::visitAlias(KvAstAlias *a) {
    KvSourceLocation loc = kvLocationOf(a);
    Ref stored;
    if (a->asname != nullptr) {
        stored = Ref::borrow(a->asname);
    } else {
        Kv_ssize_t n = KvUnicode_GET_LENGTH(a->name);
        // Without "as", an import binds only the part before the first dot: "import a.b.c" stops
        // at index 1 and records "a". With "as" the full alias is recorded. A name without a dot
        // is borrowed as it is, so no new string is made.
        Kv_ssize_t dot = 0;
        while (dot < n && KvUnicode_READ_CHAR(a->name, dot) != '.') dot++;
        stored = dot == n ? Ref::borrow(a->name) : Ref(KvUnicode_Substring(a->name, 0, dot));
        if (!stored) return -1;
    }
    if (_KvUnicode_EqualToASCIIString(stored.get(), "*")) {
        // The star is not recorded as a name, because what it brings in is unknown at this stage.
        // In function and class blocks it is an error.
        if (cur()->type != TYPE_MODULE) return raise(loc, "import * only allowed at module level");
        return 0;
    }
    return addDef(stored.get(), DEF_IMPORT, loc);
}

int Builder::visitPattern(KvAstPattern *p) {
    if (recursionGuard() < 0) return -1;
    KvSourceLocation loc = kvLocationOf(p);
    // Runs visitPattern on each element and stops at the first failure. It captures this, so
    // nested patterns bind their names in the same current block.
    auto patterns = [this](KvAstPatternSeq *seq) {
        for (Kv_ssize_t i = 0; i < len(seq); i++)
            if (visitPattern(seq->elements[i]) < 0) return -1;
        return 0;
    };
    switch (p->kind) {
        case KvAstKind_MatchValue:
            return visitExpr(p->v.MatchValue.value);
        case KvAstKind_MatchSingleton:
            return 0;
        case KvAstKind_MatchSequence:
            return patterns(p->v.MatchSequence.patterns);
        case KvAstKind_MatchMapping: {
            auto &m = p->v.MatchMapping;
            if (visitExprs(m.keys) < 0 || patterns(m.patterns) < 0) return -1;
            return m.rest ? addDef(m.rest, DEF_LOCAL, loc) : 0;
        }
        case KvAstKind_MatchClass: {
            auto &m = p->v.MatchClass;
            if (visitExpr(m.cls) < 0 || patterns(m.patterns) < 0) return -1;
            for (Kv_ssize_t i = 0; i < len(m.kwd_attrs); i++) {
                if (!_KvUnicode_EqualToASCIIString(m.kwd_attrs->elements[i], "__debug__")) continue;
                // The location of the matching sub-pattern is preferred since it points at the
                // offending keyword. The index is checked first, and the whole class pattern
                // serves as the fallback.
                KvSourceLocation at = i < len(m.kwd_patterns) ? kvLocationOf(m.kwd_patterns->elements[i]) : loc;
                return raise(at, "cannot assign to __debug__");
            }
            return patterns(m.kwd_patterns);
        }
        case KvAstKind_MatchStar:
            return p->v.MatchStar.name ? addDef(p->v.MatchStar.name, DEF_LOCAL, loc) : 0;
        case KvAstKind_MatchAs:
            // The inner pattern comes first, then the name it is bound to. Both are optional: the
            // wildcard has neither and records nothing.
            if (p->v.MatchAs.pattern && visitPattern(p->v.MatchAs.pattern) < 0) return -1;
            return p->v.MatchAs.name ? addDef(p->v.MatchAs.name, DEF_LOCAL, loc) : 0;
        case KvAstKind_MatchOr:
            return patterns(p->v.MatchOr.patterns);
        default:
            KvErr_Format(KvExc_SystemError, "unknown pattern kind %d", p->kind);
            return -1;
    }
}

// Opens the block between the enclosing scope and a generic function, class or alias, and leaves
// it open for the caller to close. The key is the type parameter sequence, because the statement
// itself is the key of the inner block and both have to exist in blocks together.
int Builder::enterTypeParamsBlock(KvObject *name, const void *key, bool defaults, bool kwDefaults, bool isClass,
                                  KvSourceLocation loc) {
    int enclosingType = cur()->type;
    if (enterBlock(name, TYPE_TYPE_PARAMETERS, key, loc) < 0) return -1;
    if (enclosingType == TYPE_CLASS) {
        cur()->can_see_class_scope = 1;
        if (addDef("__classdict__", USE, loc) < 0) return -1;
    }
    if (isClass) {
        // Each name is both set and read within this block: the parameters are collected into one
        // and the generic base built from them goes into the other. Recording both flags makes
        // them resolve as ordinary locals.
        for (const char *n : {".type_params", ".generic_base"})
            if (addDef(n, DEF_LOCAL, loc) < 0 || addDef(n, USE, loc) < 0) return -1;
    }
    // Defaults are evaluated outside this block but needed by the function created inside it, so
    // they are passed in as parameters. The order of the two additions fixes their order in
    // varnames.
    if (defaults && addDef(".defaults", DEF_PARAM, loc) < 0) return -1;
    if (kwDefaults && addDef(".kwdefaults", DEF_PARAM, loc) < 0) return -1;
    return 0;
}

int Builder::visitTypeParams(KvAstTypeParamSeq *seq) {
    for (Kv_ssize_t i = 0; i < len(seq); i++)
        if (visitTypeParam(seq->elements[i]) < 0) return -1;
    return 0;
}

// Each bound, constraint or default gets a block of its own, so it can be evaluated apart from the
// statement. The reserved name is refused before the null test, so it is caught even for a
// parameter without a bound or default.
int Builder::visitTypeParamBound(KvAstExpr *e, KvObject *name, const void *key, const char *desc,
                                 KvSourceLocation tpLoc) {
    if (_KvUnicode_EqualToASCIIString(name, "__classdict__"))
        return raise(tpLoc, "reserved name '%U' cannot be used for type parameter", name);
    if (e == nullptr) return 0;
    // Read before the new block is entered, as cur() changes then. Passing the bit on lets a bound
    // inside a class still reach the class namespace, even though the type parameter block lies
    // between them.
    bool seesClass = cur()->can_see_class_scope;
    if (enterBlock(name, TYPE_TYPE_VARIABLE, key, kvLocationOf(e)) < 0) return -1;
    cur()->can_see_class_scope = seesClass;
    if (seesClass && addDef("__classdict__", USE, kvLocationOf(e)) < 0) return -1;
    cur()->scope_description = desc;
    if (visitExpr(e) < 0) return -1;
    exitBlock();
    return 0;
}

int Builder::visitTypeParam(KvAstTypeParam *tp) {
    if (recursionGuard() < 0) return -1;
    KvSourceLocation loc = kvLocationOf(tp);
    switch (tp->kind) {
        case KvAstKind_TypeVar: {
            auto &t = tp->v.TypeVar;
            // The name is defined before its bound is visited, so a bound can refer to its own
            // parameter, and to earlier ones, as names of the enclosing type parameter block.
            if (addDef(t.name, DEF_TYPE_PARAM | DEF_LOCAL, loc) < 0) return -1;
            const char *desc = t.bound && t.bound->kind == KvAstKind_Tuple ? "a TypeVar constraint"
                                                                               : "a TypeVar bound";
            if (visitTypeParamBound(t.bound, t.name, tp, desc, loc) < 0) return -1;
            // A TypeVar can have a bound and a default at once, each with its own block. The
            // default uses a second key made from the node, as the same key would replace the
            // bound's entry in blocks. The other two kinds have only a default and use the node
            // itself.
            return visitTypeParamBound(t.default_value, t.name, kvSymtableKey(tp, 1), "a TypeVar default", loc);
        }
        case KvAstKind_ParamSpec: {
            auto &t = tp->v.ParamSpec;
            if (addDef(t.name, DEF_TYPE_PARAM | DEF_LOCAL, loc) < 0) return -1;
            return visitTypeParamBound(t.default_value, t.name, tp, "a ParamSpec default", loc);
        }
        case KvAstKind_TypeVarTuple: {
            auto &t = tp->v.TypeVarTuple;
            if (addDef(t.name, DEF_TYPE_PARAM | DEF_LOCAL, loc) < 0) return -1;
            return visitTypeParamBound(t.default_value, t.name, tp, "a TypeVarTuple default", loc);
        }
        default:
            KvErr_Format(KvExc_SystemError, "unknown type parameter kind %d", tp->kind);
            return -1;
    }
}

// The order here becomes the order of varnames: positional-only, ordinary, keyword-only, then
// *args and **kwargs. For "def f(a, *b, c, **d)" the list is a, c, b, d, not the order in the
// source. A repeated name is caught by addDefIn, across all groups.
int Builder::visitArguments(KvAstArguments *a) {
    for (KvAstArgSeq *seq : {a->posonlyargs, a->args, a->kwonlyargs}) {
        for (Kv_ssize_t i = 0; i < len(seq); i++) {
            KvAstArg *arg = seq->elements[i];
            if (addDef(arg->arg, DEF_PARAM, kvLocationOf(arg)) < 0) return -1;
        }
    }
    if (a->vararg != nullptr) {
        if (addDef(a->vararg->arg, DEF_PARAM, kvLocationOf(a->vararg)) < 0) return -1;
        cur()->varargs = 1;
    }
    if (a->kwarg != nullptr) {
        if (addDef(a->kwarg->arg, DEF_PARAM, kvLocationOf(a->kwarg)) < 0) return -1;
        cur()->varkeywords = 1;
    }
    return 0;
}

// Collects every annotation of one signature in a single block, which is entered even when the
// function has none, so each function has an entry under its arguments node. The block is a
// sibling of the function's block, which is why the annotations cannot see the function's locals.
int Builder::visitArgAnnotations(KvAstStmt *s, KvAstArguments *a, KvAstExpr *returns, KvObject *funcName) {
    KvSymtableEntry *enclosing = cur();
    KvSymtableEntry *block = nullptr;
    if (enterBlock("__annotate__", TYPE_ANNOTATION, a, kvLocationOf(s), &block) < 0) return -1;
    block->function_name = Kv_NewRef(funcName);
    // The enclosing block can be the class itself or a type parameter block inside one that
    // already sees it. In both cases the annotations may name class attributes, and the use of the
    // class namespace is recorded for that.
    if (enclosing->can_see_class_scope || enclosing->type == TYPE_CLASS) {
        block->can_see_class_scope = 1;
        if (addDef("__classdict__", USE, kvLocationOf(s)) < 0) return -1;
    }
    auto annotate = [&](KvAstArg *arg) {
        if (arg == nullptr || arg->annotation == nullptr) return 0;
        block->annotations_used = 1;
        return visitExpr(arg->annotation);
    };
    if (a != nullptr) {
        for (Kv_ssize_t i = 0; i < len(a->posonlyargs); i++)
            if (annotate(a->posonlyargs->elements[i]) < 0) return -1;
        for (Kv_ssize_t i = 0; i < len(a->args); i++)
            if (annotate(a->args->elements[i]) < 0) return -1;
        if (annotate(a->vararg) < 0) return -1;
        if (annotate(a->kwarg) < 0) return -1;
        for (Kv_ssize_t i = 0; i < len(a->kwonlyargs); i++)
            if (annotate(a->kwonlyargs->elements[i]) < 0) return -1;
    }
    if (returns != nullptr) {
        block->annotations_used = 1;
        if (visitExpr(returns) < 0) return -1;
    }
    exitBlock();
    return 0;
}

// All variable annotations of one scope share one block. The first creates it and stores it on the
// scope's entry; later ones enter it again without adding it to the children a second time. The
// value and target of the statement are not part of it.
int Builder::visitAnnotation(KvAstExpr *annotation, const void *key) {
    KvSymtableEntry *ste = cur();
    KvSourceLocation loc = kvLocationOf(annotation);
    // A module counts as conditional at all times, a class only within a conditional statement.
    // The last test keeps the implicit name from being recorded more than once. The use goes to
    // the enclosing scope, so this has to happen before the annotation block is entered.
    if (((ste->type == TYPE_CLASS && ste->in_conditional_block) || ste->type == TYPE_MODULE) &&
        !ste->has_conditional_annotations) {
        ste->has_conditional_annotations = 1;
        if (addDef("__conditional_annotations__", USE, loc) < 0) return -1;
    }
    if (ste->annotation_block == nullptr) {
        KvSymtableEntry *block = nullptr;
        if (enterBlock("__annotate__", TYPE_ANNOTATION, key, loc, &block) < 0) return -1;
        // The entry holds its own reference, which entryDealloc releases. The block in turn is
        // reachable from the scope without a search through its children.
        ste->annotation_block = asEntry(Kv_NewRef(reinterpret_cast<KvObject *>(block)));
        if (ste->type == TYPE_CLASS && !(features() & KV_CO_FUTURE_ANNOTATIONS)) {
            block->can_see_class_scope = 1;
            ste->needs_classdict = 1;
            if (addDef("__classdict__", USE, loc) < 0) return -1;
        }
    } else if (enterExisting(ste->annotation_block, false) < 0) {
        return -1;
    }
    KvSymtableEntry *block = cur();
    unsigned saved = block->in_unevaluated_annotation;
    // Annotations of local variables in a function are never evaluated, so their names must not
    // count as uses; otherwise they could turn outer variables into captured ones. The Name case
    // in visitExpr returns early on this mark, while errors such as a yield in the annotation are
    // still reported.
    if (ste->type == TYPE_FUNCTION) block->in_unevaluated_annotation = 1;
    int rc = visitExpr(annotation);
    block->in_unevaluated_annotation = saved;
    if (rc < 0) return -1;
    exitBlock();
    return 0;
}

// Guards constructs that would bind names or suspend execution in a lazily evaluated block. Only
// the current block's type is tested, and function, class and module blocks pass. The text for a
// type variable block comes from scope_description, which visitTypeParamBound sets before it
// visits the expression.
int Builder::raiseIfAnnotationBlock(const char *what, KvAstExpr *e) {
    KvSymtableEntry *ste = cur();
    KvSourceLocation loc = kvLocationOf(e);
    switch (ste->type) {
        case TYPE_ANNOTATION:
            return raise(loc, "%s cannot be used within an annotation", what);
        case TYPE_TYPE_ALIAS:
            return raise(loc, "%s cannot be used within a type alias", what);
        case TYPE_TYPE_PARAMETERS:
            return raise(loc, "%s cannot be used within the definition of a generic", what);
        case TYPE_TYPE_VARIABLE:
            return raise(loc, "%s cannot be used within %s", what,
                         ste->scope_description ? ste->scope_description : "a TypeVar bound");
        default:
            return 0;
    }
}

// An assignment expression in a comprehension binds in the nearest enclosing function or module,
// not in the comprehension. The stack is walked from the innermost block outwards, passing over
// comprehensions. For "[y := x for x in a]" in a function, y becomes nonlocal in the comprehension
// and local in the function.
int Builder::extendNamedExprScope(KvAstExpr *target) {
    KvObject *name = target->v.Name.id;
    KvSourceLocation loc = kvLocationOf(target);
    for (Kv_ssize_t i = KvList_GET_SIZE(st_->stack) - 1; i >= 0; i--) {
        KvSymtableEntry *ste = asEntry(KvList_GET_ITEM(st_->stack, i));
        if (ste->comprehension_kind != COMP_NONE) {
            int flags = _KvSymtable_LookupFlags(ste, name);
            if (flags < 0) return -1;
            // Checked at every comprehension on the way out, so an inner assignment cannot rebind
            // the loop variable of an outer one either. Both bits are required, because a name
            // merely read inside a target, such as an index, also carries DEF_COMP_ITER.
            if ((flags & DEF_COMP_ITER) && (flags & DEF_LOCAL))
                return raise(loc, "assignment expression cannot rebind comprehension iteration variable '%U'",
                             name);
            continue;
        }
        switch (ste->type) {
            case TYPE_FUNCTION: {
                int flags = _KvSymtable_LookupFlags(ste, name);
                if (flags < 0) return -1;
                // If the function declared the name global, the comprehension has to follow it; a
                // nonlocal mark would look for a function variable that does not exist.
                // recordDirective then stores the location, as for a written declaration.
                if (addDef(name, (flags & DEF_GLOBAL) ? DEF_GLOBAL : DEF_NONLOCAL, loc) < 0) return -1;
                if (recordDirective(name, loc) < 0) return -1;
                return addDefIn(name, DEF_LOCAL, ste, loc);
            }
            case TYPE_MODULE:
                if (addDef(name, DEF_GLOBAL, loc) < 0) return -1;
                if (recordDirective(name, loc) < 0) return -1;
                return addDefIn(name, DEF_GLOBAL, ste, loc);
            case TYPE_CLASS:
                return raise(loc, "assignment expression within a comprehension cannot be used in a class body");
            case TYPE_TYPE_ALIAS:
                return raise(loc, "assignment expression within a comprehension cannot be used in a type alias");
            case TYPE_TYPE_PARAMETERS:
                return raise(loc, "assignment expression within a comprehension cannot be used within the "
                                  "definition of a generic");
            case TYPE_TYPE_VARIABLE:
                return raise(loc, "assignment expression within a comprehension cannot be used in a TypeVar bound");
            default:
                continue;
        }
    }
    return 0;
}

// Handles all four comprehension kinds. For a dict comprehension elt is the key and value is set;
// for the others value is null. The caller's block is current again on success.
int Builder::handleComprehension(KvAstExpr *e, const char *name, KvAstComprehensionSeq *gens, KvAstExpr *elt,
                                 KvAstExpr *value) {
    if (len(gens) == 0) {
        KvErr_SetString(KvExc_SystemError, "comprehension without generators");
        return -1;
    }
    bool isGenexp = e->kind == KvAstKind_GeneratorExp;
    KvAstComprehension *outermost = gens->elements[0];
    KvSymtableEntry *parent = cur();
    // The first iterable is evaluated in the surrounding scope, so it is visited before the new
    // block is opened. A counter is used because comprehensions can nest within iterables; the
    // block is back in the normal state only when all of them are done.
    parent->comp_iter_expr++;
    int rc = visitExpr(outermost->iter);
    parent->comp_iter_expr--;
    if (rc < 0) return -1;

    // A generator expression runs later in its own frame and so needs a real function block. The
    // other kinds are inlined unless the parent can see a class namespace, such as an annotation
    // block in a class, where they also get a function block.
    bool inlined = !isGenexp && !parent->can_see_class_scope;
    KvSourceLocation loc = kvLocationOf(e);
    KvSymtableEntry *ste = nullptr;
    if (enterBlock(name, inlined ? TYPE_INLINED_COMPREHENSION : TYPE_FUNCTION, e, loc, &ste) < 0) return -1;
    switch (e->kind) {
        case KvAstKind_ListComp: ste->comprehension_kind = COMP_LIST; break;
        case KvAstKind_SetComp: ste->comprehension_kind = COMP_SET; break;
        case KvAstKind_DictComp: ste->comprehension_kind = COMP_DICT; break;
        default: ste->comprehension_kind = COMP_GENEXP; break;
    }
    if (outermost->is_async) ste->coroutine = 1;
    // A comprehension compiled as a function receives the already evaluated first iterable as its
    // only argument. An inlined one has no call and so no parameter.
    if (!inlined && addDef(".0", DEF_PARAM, loc) < 0) return -1;

    auto visitTarget = [&](KvAstExpr *target) {
        // The mark covers only the target. If it stayed on, names in the conditions and the
        // element would be flagged as iteration variables too.
        ste->comp_iter_target = 1;
        int r = visitExpr(target);
        ste->comp_iter_target = 0;
        return r;
    };
    if (visitTarget(outermost->target) < 0 || visitExprs(outermost->ifs) < 0) return -1;
    // Starts at 1 because the first generator was handled above. Later iterables are evaluated
    // inside the comprehension, so the counter is raised on ste and not on the parent, and their
    // names are recorded in ste.
    for (Kv_ssize_t i = 1; i < len(gens); i++) {
        KvAstComprehension *g = gens->elements[i];
        if (visitTarget(g->target) < 0) return -1;
        ste->comp_iter_expr++;
        int r = visitExpr(g->iter);
        ste->comp_iter_expr--;
        if (r < 0 || visitExprs(g->ifs) < 0) return -1;
        if (g->is_async) ste->coroutine = 1;
    }
    if (value != nullptr && visitExpr(value) < 0) return -1;
    if (visitExpr(elt) < 0) return -1;
    if (isGenexp) ste->generator = 1;
    // Read before the block is closed. A generator expression is left out because an asynchronous
    // one only creates an object and does not await in the surrounding block.
    bool isAsync = ste->coroutine && !isGenexp;
    exitBlock();
    if (isAsync) {
        KvSymtableEntry *now = cur();
        // A comprehension that awaits makes the surrounding block await as well. That is allowed
        // in an async function, in another comprehension, or at module level with the feature on.
        // Inside another comprehension the mark set below lets the same test run again one level
        // further out.
        bool allowed = (now->type == TYPE_FUNCTION && now->coroutine) || now->comprehension_kind != COMP_NONE ||
                       (now == st_->top && (features() & KvCF_ALLOW_TOP_LEVEL_AWAIT));
        if (!allowed) return raise(loc, "asynchronous comprehension outside of an asynchronous function");
        now->coroutine = 1;
    }
    return 0;
}

// Dispatches on the node kind and records names along the way. Cases without names of their own
// just visit their children, and ste remains the block in which the expression itself stands.
int Builder::visitExpr(KvAstExpr *e) {
    if (recursionGuard() < 0) return -1;
    KvSourceLocation loc = kvLocationOf(e);
    KvSymtableEntry *ste = cur();
    switch (e->kind) {
        case KvAstKind_BoolOp:
            return visitExprs(e->v.BoolOp.values);
        case KvAstKind_NamedExpr: {
            if (raiseIfAnnotationBlock("named expression", e) < 0) return -1;
            if (ste->comp_iter_expr > 0)
                return raise(loc, "assignment expression cannot be used in a comprehension iterable expression");
            KvAstExpr *target = e->v.NamedExpr.target;
            // The scopes are adjusted before the target is visited, so the visit below adds
            // DEF_LOCAL to a word that already says global or nonlocal. Outside comprehensions the
            // target is simply a local of the current block.
            if (ste->comprehension_kind != COMP_NONE && target->kind == KvAstKind_Name &&
                extendNamedExprScope(target) < 0)
                return -1;
            if (visitExpr(e->v.NamedExpr.value) < 0) return -1;
            return visitExpr(target);
        }
        case KvAstKind_BinOp:
            if (visitExpr(e->v.BinOp.left) < 0) return -1;
            return visitExpr(e->v.BinOp.right);
        case KvAstKind_Pipe:
            if (visitExpr(e->v.Pipe.left) < 0) return -1;
            return visitExpr(e->v.Pipe.right);
        case KvAstKind_UnaryOp:
            return visitExpr(e->v.UnaryOp.operand);
        case KvAstKind_Lambda: {
            KvAstArguments *a = e->v.Lambda.args;
            // Defaults belong to the enclosing scope, so they are visited before the lambda's
            // block opens. Annotations need no step here, as lambda parameters cannot have them.
            if (a != nullptr && (visitExprs(a->defaults) < 0 || visitExprs(a->kw_defaults) < 0)) return -1;
            if (enterBlock("<lambda>", TYPE_FUNCTION, e, loc) < 0) return -1;
            if (a != nullptr && visitArguments(a) < 0) return -1;
            if (visitExpr(e->v.Lambda.body) < 0) return -1;
            exitBlock();
            return 0;
        }
        case KvAstKind_IfExp:
            if (visitExpr(e->v.IfExp.test) < 0 || visitExpr(e->v.IfExp.body) < 0) return -1;
            return visitExpr(e->v.IfExp.orelse);
        case KvAstKind_Dict:
            if (visitExprs(e->v.Dict.keys) < 0) return -1;
            return visitExprs(e->v.Dict.values);
        case KvAstKind_Set:
            return visitExprs(e->v.Set.elts);
        case KvAstKind_ListComp:
            return handleComprehension(e, "<listcomp>", e->v.ListComp.generators, e->v.ListComp.elt, nullptr);
        case KvAstKind_SetComp:
            return handleComprehension(e, "<setcomp>", e->v.SetComp.generators, e->v.SetComp.elt, nullptr);
        case KvAstKind_DictComp:
            return handleComprehension(e, "<dictcomp>", e->v.DictComp.generators, e->v.DictComp.key,
                                       e->v.DictComp.value);
        case KvAstKind_GeneratorExp:
            return handleComprehension(e, "<genexpr>", e->v.GeneratorExp.generators, e->v.GeneratorExp.elt,
                                       nullptr);
        case KvAstKind_Await: {
            if (raiseIfAnnotationBlock("await expression", e) < 0) return -1;
            bool topLevel = (features() & KvCF_ALLOW_TOP_LEVEL_AWAIT) && ste == st_->top;
            if (!topLevel) {
                if (ste->type == TYPE_MODULE || ste->type == TYPE_CLASS) return raise(loc, "'await' outside function");
                // The coroutine bit of an async function is set before its body is visited, so it
                // can be relied on here. In a plain function or a lambda it is missing and the
                // await is refused. A comprehension is let through, and handleComprehension checks
                // its surroundings when it closes.
                bool asyncFunction = ste->type == TYPE_FUNCTION && ste->coroutine;
                if (!asyncFunction && ste->comprehension_kind == COMP_NONE)
                    return raise(loc, "'await' outside async function");
            }
            // The mark is set after the operand was visited. In a comprehension, this is what
            // tells handleComprehension that it is asynchronous although none of its generators
            // is.
            if (visitExpr(e->v.Await.value) < 0) return -1;
            ste->coroutine = 1;
            return 0;
        }
        case KvAstKind_Yield:
        case KvAstKind_YieldFrom: {
            if (raiseIfAnnotationBlock("yield expression", e) < 0) return -1;
            KvAstExpr *value = e->kind == KvAstKind_Yield ? e->v.Yield.value : e->v.YieldFrom.value;
            if (value != nullptr && visitExpr(value) < 0) return -1;
            ste->generator = 1;
            switch (ste->comprehension_kind) {
                case COMP_LIST: return raise(loc, "'yield' inside list comprehension");
                case COMP_SET: return raise(loc, "'yield' inside set comprehension");
                case COMP_DICT: return raise(loc, "'yield' inside dict comprehension");
                case COMP_GENEXP: return raise(loc, "'yield' inside generator expression");
                default: return 0;
            }
        }
        case KvAstKind_Compare:
            if (visitExpr(e->v.Compare.left) < 0) return -1;
            return visitExprs(e->v.Compare.comparators);
        case KvAstKind_Call:
            if (visitExpr(e->v.Call.func) < 0 || visitExprs(e->v.Call.args) < 0) return -1;
            return visitKeywords(e->v.Call.keywords);
        case KvAstKind_FormattedValue:
            if (visitExpr(e->v.FormattedValue.value) < 0) return -1;
            return e->v.FormattedValue.format_spec ? visitExpr(e->v.FormattedValue.format_spec) : 0;
        case KvAstKind_Interpolation:
            if (visitExpr(e->v.Interpolation.value) < 0) return -1;
            return e->v.Interpolation.format_spec ? visitExpr(e->v.Interpolation.format_spec) : 0;
        case KvAstKind_JoinedStr:
            return visitExprs(e->v.JoinedStr.values);
        case KvAstKind_TemplateStr:
            return visitExprs(e->v.TemplateStr.values);
        case KvAstKind_Constant:
            return 0;
        case KvAstKind_Attribute: {
            auto &a = e->v.Attribute;
            // Only the attribute's name is tested, as attributes are not scope names and are never
            // recorded. Reading x.__debug__ is allowed; assigning or deleting it is not.
            if (a.ctx != KvAst_Load && checkDebugBinding(a.attr, loc, a.ctx) < 0) return -1;
            return visitExpr(a.value);
        }
        case KvAstKind_Subscript:
            if (visitExpr(e->v.Subscript.value) < 0) return -1;
            return visitExpr(e->v.Subscript.slice);
        case KvAstKind_Starred:
            return visitExpr(e->v.Starred.value);
        case KvAstKind_Name: {
            if (ste->in_unevaluated_annotation) return 0;
            auto &n = e->v.Name;
            if (addDef(n.id, n.ctx == KvAst_Load ? USE : DEF_LOCAL, loc, n.ctx) < 0) return -1;
            if (n.ctx == KvAst_Load && (ste->type == TYPE_FUNCTION || ste->type >= TYPE_ANNOTATION) &&
                _KvUnicode_EqualToASCIIString(n.id, "super"))
                return addDef("__class__", USE, loc);
            return 0;
        }
        case KvAstKind_List:
            return visitExprs(e->v.List.elts);
        case KvAstKind_Tuple:
            return visitExprs(e->v.Tuple.elts);
        case KvAstKind_Slice:
            if (e->v.Slice.lower && visitExpr(e->v.Slice.lower) < 0) return -1;
            if (e->v.Slice.upper && visitExpr(e->v.Slice.upper) < 0) return -1;
            return e->v.Slice.step ? visitExpr(e->v.Slice.step) : 0;
        default:
            KvErr_Format(KvExc_SystemError, "unknown expression kind %d", e->kind);
            return -1;
    }
}

}  // namespace
}  // namespace kv

using kv::asEntry;

KvTypeObject _KvSymtableEntry_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "symtable entry",
    .tp_basicsize = sizeof(KvSymtableEntry),
    .tp_itemsize = 0,
    .tp_dealloc = kv::entryDealloc,
    .tp_repr = kv::entryRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_members = kv::entryMembers,
};

// Builds the table in two stages: the walk records raw flags, then the analysis resolves scopes.
// The caller owns the result and gives it back through _KvSymtable_Release. The future set is only
// pointed to, so it has to outlive the table.
KvSymtable *_KvSymtable_FromModule(KvAstMod *mod, KvObject *filename, KvFutureSet *future) noexcept {
    KvSymtable *st = static_cast<KvSymtable *>(KvMem_Calloc(1, sizeof(KvSymtable)));
    if (st == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    st->blocks = KvDict_New();
    st->stack = KvList_New(0);
    st->filename = Kv_XNewRef(filename);
    st->future = future;
    if (st->blocks == nullptr || st->stack == nullptr) {
        _KvSymtable_Release(st);
        return nullptr;
    }
    kv::Builder b(st);
    if (b.visitModule(mod) < 0) {
        // The module block is closed by visitModule; a failure deeper down leaves the
        // stack partly filled, which Release drops.
        _KvSymtable_Release(st);
        return nullptr;
    }
    if (!_KvSymtable_Analyze(st)) {
        _KvSymtable_Release(st);
        return nullptr;
    }
    return st;
}

// Accepts null and a partly built table, since the table was allocated zeroed. Only owned fields
// are dropped: current, top and global_symbols point into entries that blocks or the stack hold,
// and future belongs to the caller.
void _KvSymtable_Release(KvSymtable *st) noexcept {
    if (st == nullptr) return;
    Kv_XDECREF(st->filename);
    Kv_XDECREF(st->blocks);
    Kv_XDECREF(st->stack);
    KvMem_Free(st);
}

// Finds the entry created for a tree node, using the node's address as newEntry did, so the tree
// has to be the same one the table was built from. The result is a new reference the caller has to
// release. An unknown key raises KeyError.
KvSymtableEntry *_KvSymtable_EntryForNode(KvSymtable *st, const void *key) noexcept {
    kv::Ref k(KvLong_FromVoidPtr(const_cast<void *>(key)));
    if (!k) return nullptr;
    KvObject *found = nullptr;
    if (KvDict_GetItemRef(st->blocks, k.get(), &found) < 0) return nullptr;
    if (found == nullptr) {
        KvErr_SetString(KvExc_KeyError, "unknown symbol table entry");
        return nullptr;
    }
    return asEntry(found);
}

const void *_KvSymtable_EntryKey(const KvSymtableEntry *ste) noexcept {
    if (ste == nullptr || ste->id == nullptr) return nullptr;
    void *p = KvLong_AsVoidPtr(ste->id);
    if (p == nullptr) KvErr_Clear();  // ids are made from addresses, so this cannot fail
    return p;
}

// Takes the name as stored, that is, already mangled. An absent name gives 0, which callers can
// tell from a failure, as that gives -1 with an exception set. Valid words are never negative,
// which keeps -1 free for errors.
int _KvSymtable_LookupFlags(KvSymtableEntry *ste, KvObject *name) noexcept {
    KvObject *v = nullptr;
    if (KvDict_GetItemRef(ste->symbols, name, &v) < 0) return -1;
    if (v == nullptr) return 0;
    long long flags = kv::compiler::smallInt(v);
    Kv_DECREF(v);
    if (flags < 0) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "invalid symbol");
        return -1;
    }
    return static_cast<int>(flags);
}

// The scope shares the word with the definition flags, so it is shifted down and masked. A name
// that is not in the block gives 0.
int _KvST_GetScope(KvSymtableEntry *ste, KvObject *name) noexcept {
    int flags = _KvSymtable_LookupFlags(ste, name);
    if (flags < 0) return -1;
    return (flags >> kv::SCOPE_OFF) & kv::SCOPE_MASK;
}

int _KvSymtable_IsClassImplicitName(KvObject *name) noexcept {
    if (!KvUnicode_Check(name)) return 0;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
    // The three names have 9, 13 and 27 characters, so the length rules out nearly all others
    // before any text is compared. A new name needs its length added here.
    if (n != 9 && n != 13 && n != 27) return 0;
    return _KvUnicode_EqualToASCIIString(name, "__class__") || _KvUnicode_EqualToASCIIString(name, "__classdict__") ||
           _KvUnicode_EqualToASCIIString(name, "__conditional_annotations__");
}

// Private means two leading underscores without two trailing ones: "__x" is private and "__init__"
// is not. Names of up to two characters cannot qualify, and "___" fails as it also ends in two
// underscores.
int _Kv_IsPrivateName(KvObject *name) noexcept {
    if (name == nullptr || !KvUnicode_Check(name)) return 0;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
    if (n <= 2) return 0;
    if (KvUnicode_READ_CHAR(name, 0) != '_' || KvUnicode_READ_CHAR(name, 1) != '_') return 0;
    return !(KvUnicode_READ_CHAR(name, n - 1) == '_' && KvUnicode_READ_CHAR(name, n - 2) == '_');
}

// Puts "_" and the class name, without its leading underscores, in front of a private name: with
// class "__Foo", "__x" becomes "_Foo__x". Names that need no change come back as a new reference
// to the same object, so the caller releases the result in every case.
KvObject *_Kv_Mangle(KvObject *privateName, KvObject *name) noexcept {
    if (privateName == nullptr || !KvUnicode_Check(privateName) || !KvUnicode_Check(name)) return Kv_NewRef(name);
    Kv_ssize_t nlen = KvUnicode_GET_LENGTH(name);
    if (nlen < 2 || KvUnicode_READ_CHAR(name, 0) != '_' || KvUnicode_READ_CHAR(name, 1) != '_')
        return Kv_NewRef(name);
    if (KvUnicode_READ_CHAR(name, nlen - 1) == '_' && KvUnicode_READ_CHAR(name, nlen - 2) == '_')
        return Kv_NewRef(name);
    // A dotted name, as in "import __a.b", is a path to a module and not an identifier, so it is
    // left as written.
    for (Kv_ssize_t i = 0; i < nlen; i++)
        if (KvUnicode_READ_CHAR(name, i) == '.') return Kv_NewRef(name);
    Kv_ssize_t plen = KvUnicode_GET_LENGTH(privateName);
    Kv_ssize_t start = 0;
    while (start < plen && KvUnicode_READ_CHAR(privateName, start) == '_') start++;
    // A class name made only of underscores leaves nothing to insert, so names in such a class are
    // not mangled.
    if (start == plen) return Kv_NewRef(name);
    Kv_ssize_t kept = plen - start;
    constexpr Kv_ssize_t limit = INT64_MAX - 2;  // combined length must stay below
    // The comparison is arranged as a subtraction, so the sum of the two lengths cannot overflow
    // before it has been checked.
    if (kept >= limit - 1 - nlen) {
        KvErr_SetString(KvExc_OverflowError, "private identifier too large to be mangled");
        return nullptr;
    }
    KvUnicodeWriter *w = KvUnicodeWriter_Create(1 + kept + nlen);
    if (w == nullptr) return nullptr;
    if (KvUnicodeWriter_WriteChar(w, '_') < 0 || KvUnicodeWriter_WriteSubstring(w, privateName, start, plen) < 0 ||
        KvUnicodeWriter_WriteStr(w, name) < 0) {
        KvUnicodeWriter_Discard(w);
        return nullptr;
    }
    return KvUnicodeWriter_Finish(w);
}

// A set on the entry restricts mangling to the names it holds, which is the case in the type
// parameter block of a generic class and blocks below it. Without a set, _Kv_Mangle decides by the
// name alone. Both storing and looking up flags go through here, so they agree on the key.
KvObject *_KvSymtable_MaybeMangle(KvObject *privateName, KvSymtableEntry *ste, KvObject *name) noexcept {
    if (ste != nullptr && ste->mangled_names != nullptr) {
        int has = KvSet_Contains(ste->mangled_names, name);
        if (has < 0) return nullptr;
        if (!has) return Kv_NewRef(name);
    }
    return _Kv_Mangle(privateName, name);
}
