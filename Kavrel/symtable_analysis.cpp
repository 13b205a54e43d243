// Kavrel/symtable_analysis.cpp: the second pass over a symbol table. Decides for every
// name of every entry whether it is local, an explicit or implicit global, free (taken
// from an enclosing function) or a cell (shared with nested blocks), and writes that
// into bits 12-15 of its flags word.
// Sets passed down to a child are always fresh copies, so a block may change the sets
// it receives without affecting its siblings.

#include "internal/symtable.h"

#include <initializer_list>

#include "Kavrel.h"
#include "compile_internal.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Walks the tree of entries from the top block downwards. A block first settles the names it
// declares or binds, then hands its children copies of the visible bindings, collects the names
// they need from outside, and last resolves names that are merely used. Scope numbers gather in a
// dict per block; a function's locals become cells once its children's needs are known, and then
// the numbers are merged into the flags words. Needs a block cannot meet travel up to its parent.
// Helpers return -1 with an exception set on failure, whereas the entry point returns 0 for
// failure and 1 for success.
KvSymtableEntry *asEntry(KvObject *o) { return reinterpret_cast<KvSymtableEntry *>(o); }

// Blocks whose bindings nested blocks can capture. The answer decides both whether a block's
// locals join the set its children see and whether its locals may turn into cells; class and
// module blocks get neither.
bool isFunctionLike(int type) {
    return type == TYPE_FUNCTION || type == TYPE_ANNOTATION || type == TYPE_TYPE_ALIAS ||
           type == TYPE_TYPE_PARAMETERS || type == TYPE_TYPE_VARIABLE || type == TYPE_INLINED_COMPREHENSION;
}

/// Adds every item of src (a set or null) to dst. 0 or -1.
int update(KvObject *dst, KvObject *src) {
    // The top block is analyzed with a null bound set, so null must count as empty here.
    if (src == nullptr) return 0;
    return _KvSet_Update(dst, src);
}

/// New set holding the items of src (null: empty).
KvObject *copySet(KvObject *src) { return KvSet_New(src); }

// Stores the bare scope number; the shift into the flags word happens later, in updateSymbols. A
// second call for the same name replaces the first, which is how LOCAL later becomes CELL.
int setScope(KvObject *scopes, KvObject *name, int scope) {
    Ref v(KvLong_FromLong(scope));
    if (!v) return -1;
    return KvDict_SetItem(scopes, name, v.get());
}

/// Gives the pending SyntaxError the location of the name's first global or nonlocal
/// declaration in the entry; without one the bookkeeping is broken.
int errorAtDirective(KvSymtableEntry *ste, KvObject *name, KvObject *filename) {
    Kv_ssize_t n = ste->directives ? KvList_GET_SIZE(ste->directives) : 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *d = KvList_GET_ITEM(ste->directives, i);
        int eq = KvUnicode_Compare(KvTuple_GET_ITEM(d, 0), name) == 0;
        if (!eq) continue;
        int line = KvLong_AsLong(KvTuple_GET_ITEM(d, 1));
        int col = KvLong_AsLong(KvTuple_GET_ITEM(d, 2));
        int endLine = KvLong_AsLong(KvTuple_GET_ITEM(d, 3));
        int endCol = KvLong_AsLong(KvTuple_GET_ITEM(d, 4));
        // The stored columns count from zero while the reported offsets count from one, so a name
        // at column 4 is reported at offset 5. Line numbers pass unchanged.
        compiler::attachSyntaxLocation(filename, line, col + 1, endLine, endCol + 1);
        return -1;
    }
    // This replaces the pending SyntaxError, because a name flagged global or nonlocal should have
    // a directive recorded in the same entry.
    KvErr_SetString(KvExc_RuntimeError, "BUG: internal directive bookkeeping broken");
    return -1;
}

// Holds just the file name that error locations need. The state of the analysis travels in
// parameters, so the recursion shares nothing through the object.
struct Analyzer {
    KvObject *filename;

    // Returns -1 in both outcomes of the lookup, so callers can return its result directly. A
    // format without %U simply ignores the name.
    int raiseAtDirective(KvSymtableEntry *ste, KvObject *name, const char *format) {
        KvErr_Format(KvExc_SyntaxError, format, name);
        return errorAtDirective(ste, name, filename);
    }

    // Picks the scope of one name. The order of the tests is the precedence: explicit declarations
    // win over bindings, bindings over the visible class, the class over enclosing functions, and
    // implicit global is what remains. Besides recording the scope, it edits the sets, and
    // analyzeBlock later builds the children's view from them.
    int analyzeName(KvSymtableEntry *ste, KvObject *scopes, KvObject *name, int flags, KvObject *bound,
                    KvObject *local, KvObject *free, KvObject *global, KvObject *typeParams,
                    KvSymtableEntry *classEntry) {
        if (flags & DEF_GLOBAL) {
            if (flags & DEF_NONLOCAL) return raiseAtDirective(ste, name, "name '%U' is nonlocal and global");
            if (setScope(scopes, name, GLOBAL_EXPLICIT) < 0 || KvSet_Add(global, name) < 0) return -1;
            // Dropping the name hides an outer function's binding from blocks nested in this
            // function. If f binds x, g inside f declares it global and h inside g reads it, h no
            // longer finds x in bound and gets GLOBAL_IMPLICIT instead of FREE.
            if (bound != nullptr && KvSet_Discard(bound, name) < 0) return -1;
            return 0;
        }
        if (flags & DEF_NONLOCAL) {
            // Null marks the top block; children receive a real set, even if it is empty.
            if (bound == nullptr)
                return raiseAtDirective(ste, name, "nonlocal declaration not allowed at module level");
            int in = KvSet_Contains(bound, name);
            if (in < 0) return -1;
            if (!in) return raiseAtDirective(ste, name, "no binding for nonlocal '%U' found");
            int tp = KvSet_Contains(typeParams, name);
            if (tp < 0) return -1;
            if (tp) return raiseAtDirective(ste, name, "nonlocal binding not allowed for type parameter '%U'");
            if (setScope(scopes, name, FREE) < 0) return -1;
            // The name goes into the caller's set, not into this block's newFree, so analyzeCells
            // does not look for it here and the parent gets to supply it.
            return KvSet_Add(free, name);
        }
        if (flags & DEF_BOUND) {
            if (setScope(scopes, name, LOCAL) < 0 || KvSet_Add(local, name) < 0) return -1;
            if (KvSet_Discard(global, name) < 0) return -1;
            // Remembers type parameters so that a nonlocal in a nested block can be refused. An
            // ordinary binding of the same name further in removes the mark, and nonlocal is then
            // accepted again.
            if (flags & DEF_TYPE_PARAM) return KvSet_Add(typeParams, name);
            return KvSet_Discard(typeParams, name) < 0 ? -1 : 0;
        }
        // This must precede the bound test: a name that the visible class binds becomes an
        // implicit global even when an enclosing function binds it too. A name the class declares
        // nonlocal is not the class's own, so it falls through and can become FREE.
        if (classEntry != nullptr) {
            int cflags = _KvSymtable_LookupFlags(classEntry, name);
            if (cflags < 0) return -1;
            if (cflags & DEF_GLOBAL) return setScope(scopes, name, GLOBAL_EXPLICIT);
            if ((cflags & DEF_BOUND) && !(cflags & DEF_NONLOCAL)) return setScope(scopes, name, GLOBAL_IMPLICIT);
        }
        if (bound != nullptr) {
            int in = KvSet_Contains(bound, name);
            if (in < 0) return -1;
            if (in) {
                if (setScope(scopes, name, FREE) < 0) return -1;
                return KvSet_Add(free, name);
            }
        }
        return setScope(scopes, name, GLOBAL_IMPLICIT);
    }

    // Tells whether a block nested in entry takes name from outside: 1, 0, or -1 on error. Inlined
    // comprehensions are looked through, down to their own children. The children must have been
    // analyzed already, since their recorded scopes are read.
    static int isFreeInAnyChild(KvSymtableEntry *entry, KvObject *name) {
        Kv_ssize_t n = KvList_GET_SIZE(entry->children);
        for (Kv_ssize_t i = 0; i < n; i++) {
            KvSymtableEntry *child = asEntry(KvList_GET_ITEM(entry->children, i));
            if (child->type == TYPE_INLINED_COMPREHENSION) {
                int r = isFreeInAnyChild(child, name);
                if (r != 0) return r;
                continue;
            }
            int scope = _KvST_GetScope(child, name);
            if (scope < 0) return -1;
            if (scope == FREE) return 1;
        }
        return 0;
    }

    // Reconciles an analyzed comprehension with the block it is inlined into. It has to run before
    // compFree is merged into the host's newFree: a name discarded here no longer forces the host
    // to make a cell or to look further out.
    static int inlineComprehension(KvSymtableEntry *ste, KvSymtableEntry *comp, KvObject *compFree,
                                   KvObject *newFree, KvObject *inlinedCells) {
        KvObject *name = nullptr, *value = nullptr;
        Kv_ssize_t pos = 0;
        while (KvDict_Next(comp->symbols, &pos, &name, &value)) {
            long long flags = compiler::smallInt(value);
            if (flags < 0) return -1;
            int scope = (flags >> SCOPE_OFF) & SCOPE_MASK;
            // A cell of the comprehension makes a host local of the same name a cell too;
            // analyzeCells applies this later.
            if (scope == CELL && KvSet_Add(inlinedCells, name) < 0) return -1;
            // For names such as __class__, a use by the comprehension alone does not count as a
            // need for the closure, so the class does not get its needs flag from it. If a
            // function nested in the comprehension needs the name, it stays in compFree.
            if (scope == FREE && ste->type == TYPE_CLASS && _KvSymtable_IsClassImplicitName(name)) {
                int inChild = isFreeInAnyChild(comp, name);
                if (inChild < 0) return -1;
                if (!inChild && KvSet_Discard(compFree, name) < 0) return -1;
                continue;
            }
            // The host now uses the name itself. Marking it, or adding it when the host had no
            // such symbol, lets the second sweep give it a scope there.
            if (scope == FREE && (flags & USE)) {
                int old = _KvSymtable_LookupFlags(ste, name);
                if (old < 0) return -1;
                Ref word(KvLong_FromLong(old | USE));
                if (!word || KvDict_SetItem(ste->symbols, name, word.get()) < 0) return -1;
            }
            int own = _KvSymtable_LookupFlags(ste, name);
            if (own < 0) return -1;
            // The host binds the name, so the comprehension can read it as a plain local: with x =
            // 1 and [x for _ in y] in a function, x leaves compFree and stays LOCAL. With [lambda:
            // x for _ in y] the lambda still needs it, so it stays and x becomes a cell. A need
            // from an earlier child also keeps it.
            if ((own & DEF_BOUND) && ste->type != TYPE_CLASS) {
                int inChild = isFreeInAnyChild(comp, name);
                if (inChild < 0) return -1;
                int already = KvSet_Contains(newFree, name);
                if (already < 0) return -1;
                if (!inChild && !already && KvSet_Discard(compFree, name) < 0) return -1;
            }
        }
        return 0;
    }

    // Turns locals that nested blocks need into cells. It wants the free names of every child in
    // newFree, so it runs after the loop over the children and before updateSymbols copies the
    // scopes out.
    static int analyzeCells(KvObject *scopes, KvObject *newFree, KvObject *inlinedCells) {
        KvObject *name = nullptr, *value = nullptr;
        Kv_ssize_t pos = 0;
        while (KvDict_Next(scopes, &pos, &name, &value)) {
            if (KvLong_AsLong(value) != LOCAL) continue;
            int inFree = KvSet_Contains(newFree, name);
            if (inFree < 0) return -1;
            int inCells = inFree ? 0 : KvSet_Contains(inlinedCells, name);
            if (inCells < 0) return -1;
            if (!inFree && !inCells) continue;
            Ref cell(KvLong_FromLong(CELL));
            // Replacing the value of an existing key does not disturb the iteration.
            if (!cell || KvDict_SetItem(scopes, name, cell.get()) < 0) return -1;
            // The need is met in this block, so it must not be passed on to the enclosing one.
            if (KvSet_Discard(newFree, name) < 0) return -1;
        }
        return 0;
    }

    // Writes the decisions into the entry's symbols, then deals with the names its descendants
    // need. Each symbol must have a scope by now; one the two sweeps missed raises KeyError.
    static int updateSymbols(KvObject *symbols, KvObject *scopes, KvObject *bound, KvObject *newFree,
                             bool classFlag) {
        KvObject *name = nullptr, *value = nullptr;
        Kv_ssize_t pos = 0;
        while (KvDict_Next(symbols, &pos, &name, &value)) {
            KvObject *scope = nullptr;
            if (KvDict_GetItemRef(scopes, name, &scope) < 0) return -1;
            if (scope == nullptr) {
                _KvErr_SetKeyError(name);
                return -1;
            }
            long long flags = compiler::smallInt(value);
            long s = KvLong_AsLong(scope);
            Kv_DECREF(scope);
            if (flags < 0) return -1;
            // The scope bits are expected to be zero beforehand, since OR would blend two numbers.
            // Flags of 2 with scope number 1 give 2 | 4096 = 4098.
            Ref word(KvLong_FromLongLong(flags | (static_cast<long long>(s) << SCOPE_OFF)));
            if (!word || KvDict_SetItem(symbols, name, word.get()) < 0) return -1;
        }
        // Names that descendants need from outside pass through this block.
        Ref names(KvSequence_List(newFree));
        if (!names) return -1;
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(names.get()); i++) {
            KvObject *n = KvList_GET_ITEM(names.get(), i);
            KvObject *old = nullptr;
            if (KvDict_GetItemRef(symbols, n, &old) < 0) return -1;
            if (old != nullptr) {
                long long flags = compiler::smallInt(old);
                Kv_DECREF(old);
                if (flags < 0) return -1;
                // The block has its own symbol of this name while a nested block means an outer
                // one, as when a class binds x and its method reads the enclosing function's x.
                // The extra flag records that second role without changing the scope.
                if (classFlag) {
                    Ref word(KvLong_FromLongLong(flags | DEF_FREE_CLASS));
                    if (!word || KvDict_SetItem(symbols, n, word.get()) < 0) return -1;
                }
                continue;
            }
            if (bound != nullptr) {
                int in = KvSet_Contains(bound, n);
                if (in < 0) return -1;
                if (!in) continue;
            }
            // The entry carries a scope but no definition or use bits: the block merely relays the
            // name to its descendants.
            Ref word(KvLong_FromLong(FREE << SCOPE_OFF));
            if (!word || KvDict_SetItem(symbols, n, word.get()) < 0) return -1;
        }
        return 0;
    }

    // Analyzes one block and, recursively, its children. It may edit bound, global and typeParams,
    // and it returns through free the names that this block and its descendants still need from
    // outside.
    int analyzeBlock(KvSymtableEntry *ste, KvObject *bound, KvObject *free, KvObject *global, KvObject *typeParams,
                     KvSymtableEntry *classEntry) {
        // Blocks nest as deeply as the tree allows; the frames here are larger than the
        // building pass's, so the guard is repeated.
        if (compiler::recursionGuard() < 0) return -1;
        Ref local(KvSet_New(nullptr)), scopes(KvDict_New()), newGlobal(KvSet_New(nullptr)),
            newFree(KvSet_New(nullptr)), newBound(KvSet_New(nullptr)), inlinedCells(KvSet_New(nullptr));
        if (!local || !scopes || !newGlobal || !newFree || !newBound || !inlinedCells) return -1;
        bool isClass = ste->type == TYPE_CLASS;
        if (isClass) {
            // Copied before the first sweep, so that declarations in a class body do not alter
            // what its methods see. Other blocks are merged after the sweep for the opposite
            // reason.
            if (update(newGlobal.get(), global) < 0 || update(newBound.get(), bound) < 0) return -1;
        }
        // Flags that settle a name without the children. Names lacking them wait for the second
        // sweep, which also catches symbols that inlining adds in between.
        constexpr int decided = DEF_GLOBAL | DEF_LOCAL | DEF_PARAM | DEF_NONLOCAL | DEF_IMPORT;
        auto sweep = [&](bool first) -> int {
            // Snapshot the names: the inlining of comprehensions may add symbols.
            Ref names(KvDict_Keys(ste->symbols));
            if (!names) return -1;
            for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(names.get()); i++) {
                KvObject *name = KvList_GET_ITEM(names.get(), i);
                int flags = _KvSymtable_LookupFlags(ste, name);
                if (flags < 0) return -1;
                if (first) {
                    if (!(flags & decided)) continue;
                } else {
                    int has = KvDict_Contains(scopes.get(), name);
                    if (has < 0) return -1;
                    if (has) continue;
                }
                if (analyzeName(ste, scopes.get(), name, flags, bound, local.get(), free, global, typeParams,
                                classEntry) < 0)
                    return -1;
            }
            return 0;
        };
        if (sweep(true) < 0) return -1;
        if (isFunctionLike(ste->type)) {
            if (update(newBound.get(), local.get()) < 0) return -1;
        } else if (isClass) {
            // Ordinary class bindings stay out of newBound, so methods do not capture them; these
            // implicit names are the exception.
            for (const char *n : {"__class__", "__classdict__", "__conditional_annotations__"}) {
                Ref s(KvUnicode_InternFromString(n));
                if (!s || KvSet_Add(newBound.get(), s.get()) < 0) return -1;
            }
        }
        if (!isClass) {
            if (update(newBound.get(), bound) < 0 || update(newGlobal.get(), global) < 0) return -1;
        }
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(ste->children); i++) {
            KvSymtableEntry *child = asEntry(KvList_GET_ITEM(ste->children, i));
            KvSymtableEntry *childClass = nullptr;
            // A class offers itself to its children, while other blocks hand on the class they
            // were given. A child that cannot see class scope gets null, which cuts the chain for
            // its descendants as well.
            if (child->can_see_class_scope) childClass = isClass ? ste : classEntry;
            Ref childBound(copySet(newBound.get())), childFree(copySet(newFree.get())),
                childGlobal(copySet(newGlobal.get())), childTypeParams(copySet(typeParams));
            if (!childBound || !childFree || !childGlobal || !childTypeParams) return -1;
            if (analyzeBlock(child, childBound.get(), childFree.get(), childGlobal.get(), childTypeParams.get(),
                             childClass) < 0)
                return -1;
            if (child->type == TYPE_INLINED_COMPREHENSION &&
                inlineComprehension(ste, child, childFree.get(), newFree.get(), inlinedCells.get()) < 0)
                return -1;
            if (update(newFree.get(), childFree.get()) < 0) return -1;
        }
        if (sweep(false) < 0) return -1;
        if (isFunctionLike(ste->type) && analyzeCells(scopes.get(), newFree.get(), inlinedCells.get()) < 0)
            return -1;
        bool classFlag;
        if (isClass) {
            const char *const implicit[] = {"__class__", "__classdict__", "__conditional_annotations__"};
            for (int k = 0; k < 3; k++) {
                Ref s(KvUnicode_InternFromString(implicit[k]));
                if (!s) return -1;
                // The class supplies these names itself, so they are taken out before the
                // remaining needs go to the parent. Discard reports 1 only if the name was
                // present, and that is what sets the matching flag.
                int had = KvSet_Discard(newFree.get(), s.get());
                if (had < 0) return -1;
                if (!had) continue;
                if (k == 0) ste->needs_class_closure = 1;
                else if (k == 1) ste->needs_classdict = 1;
                else ste->has_conditional_annotations = 1;
            }
            classFlag = true;
        } else {
            classFlag = ste->can_see_class_scope;
        }
        if (updateSymbols(ste->symbols, scopes.get(), bound, newFree.get(), classFlag) < 0) return -1;
        // What is left was not met here and becomes the parent's concern.
        return update(free, newFree.get());
    }
};

}  // namespace
}  // namespace kv

// Starts at the top block with no enclosing bindings and no visible class. The result is inverted
// from the helpers' convention: 1 is success, 0 means an exception is set.
int _KvSymtable_Analyze(KvSymtable *st) noexcept {
    kv::Ref free(KvSet_New(nullptr)), global(KvSet_New(nullptr)), typeParams(KvSet_New(nullptr));
    if (!free || !global || !typeParams) return 0;
    kv::Analyzer a{st->filename};
    return a.analyzeBlock(st->top, nullptr, free.get(), global.get(), typeParams.get(), nullptr) < 0 ? 0 : 1;
}
