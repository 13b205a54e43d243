// Kavrel/compile.cpp: the compiler driver. It owns the compiler state for one
// compilation: future scan, pre-compilation pass and symbol table at set-up; the stack
// of compilation units that code generation enters and leaves; and the hand-over of each
// finished unit to the flow graph and the assembler.
// Invariant: the current unit is never on unit_stack; once a second unit is entered the
// module unit lies at the bottom of it.

#include "Kavrel.h"
#include "compile_internal.h"
#include "internal/ast.h"
#include "internal/ast_precompile.h"
#include "internal/ast_validate.h"
#include "internal/code.h"
#include "internal/codegen.h"
#include "internal/flowgraph.h"
#include "internal/initconfig.h"
#include "internal/instruction_sequence.h"
#include "internal/ast_objects.h"
#include "internal/parser.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/symtable.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Takes a syntax tree to a code object in three steps: _KvCompiler_New prepares the tree and its
// symbol table, _KvCompile_CodegenModule fills an instruction sequence, and
// _KvCompile_OptimizeAndAssemble turns that sequence into code. Generators work on c->unit, which
// _KvCompile_PushScope and _KvCompile_PopScope switch in matched pairs; a unit must be assembled
// before it is popped. The units of one compilation share a constant cache. _KvCompile_CodeGen
// stops at the raw sequence, and _KvCompile_Assemble starts from such a sequence without a
// compiler. Failures come back as null or a negative value.
constexpr const char kUnitCapsuleName[] = "compile compiler unit";

/// The optimisation level used when the caller passes -1: the interpreter's configured
/// level (-O, -OO, KAVRELOPTIMIZE), or the default when no interpreter is running.
int configuredOptimizeLevel() {
    if (!_KvThreadState_GET()) return 0;
    const KvConfig *config = _Kv_GetConfig();
    // A missing configuration and a negative level both become 0, so the result is never negative
    // and cannot be mistaken for the -1 that asks for the default.
    return config && config->optimization_level > 0 ? config->optimization_level : 0;
}

// The returned pointer is borrowed. The capsule name must match the one used in
// _KvCompile_PushScope, or the lookup fails and gives null.
KvCompileUnit *unitAt(KvObject *stack, Kv_ssize_t i) {
    return static_cast<KvCompileUnit *>(KvCapsule_GetPointer(KvList_GET_ITEM(stack, i), kUnitCapsuleName));
}

/// Names of the entry (and, through inlined comprehensions, of their entries) whose
/// scope is CELL, sorted, as a new list; or free (FREE or DEF_FREE_CLASS) names.
int collectCells(KvSymtableEntry *ste, KvObject *into) {
    KvObject *name = nullptr, *value = nullptr;
    Kv_ssize_t pos = 0;
    while (KvDict_Next(ste->symbols, &pos, &name, &value)) {
        long long flags = compiler::smallInt(value);
        if (flags < 0) return -1;
        // The scope is a small field inside the flags, so it is shifted down and masked before the
        // comparison. A set is used because an inlined comprehension may hold the same name as its
        // owner, and the two must share one cell entry.
        if (((flags >> SCOPE_OFF) & SCOPE_MASK) == CELL && KvSet_Add(into, name) < 0) return -1;
    }
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(ste->children); i++) {
        auto *child = reinterpret_cast<KvSymtableEntry *>(KvList_GET_ITEM(ste->children, i));
        // An inlined comprehension runs in its owner's frame, so its cells belong to this unit.
        // Other children get units and cells of their own and are passed over.
        if (child->type == TYPE_INLINED_COMPREHENSION && collectCells(child, into) < 0) return -1;
    }
    return 0;
}

/// Dict of the sorted names of the set, numbered from offset.
KvObject *sortedIndexDict(KvObject *set, Kv_ssize_t offset) {
    // Sorting makes the numbering independent of the set's iteration order, so equal input gives
    // equal slots. The names {y, x} with offset 2 become x: 2, y: 3.
    Ref list(KvSequence_List(set));
    if (!list || KvList_Sort(list.get()) < 0) return nullptr;
    Ref dict(KvDict_New());
    if (!dict) return nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list.get()); i++) {
        Ref n(KvLong_FromSsize_t(offset + i));
        if (!n || KvDict_SetItem(dict.get(), KvList_GET_ITEM(list.get(), i), n.get()) < 0) return nullptr;
    }
    return dict.release();
}

KvObject *cellVarsDict(KvSymtableEntry *ste) {
    Ref cells(KvSet_New(nullptr));
    if (!cells || collectCells(ste, cells.get()) < 0) return nullptr;
    Ref dict(sortedIndexDict(cells.get(), 0));
    if (!dict) return nullptr;
    // These names come after the sorted ones, in this fixed order. With cells a and b and only the
    // class closure needed, __class__ gets index 2.
    const struct { bool on; const char *name; } implicit[] = {
        {static_cast<bool>(ste->needs_class_closure), "__class__"},
        {static_cast<bool>(ste->needs_classdict), "__classdict__"},
        {static_cast<bool>(ste->has_conditional_annotations), "__conditional_annotations__"},
    };
    for (const auto &i : implicit) {
        if (!i.on) continue;
        Ref n(KvUnicode_InternFromString(i.name));
        if (!n || _KvCompile_DictIndexAdd(dict.get(), n.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Takes names from this entry alone, without going into inlined comprehensions. A name flagged
// DEF_FREE_CLASS counts as free whatever its scope field says, because a class body can bind a
// name and also pass on the outer variable of that name.
KvObject *freeVarsDict(KvSymtableEntry *ste, Kv_ssize_t offset) {
    Ref names(KvSet_New(nullptr));
    if (!names) return nullptr;
    KvObject *name = nullptr, *value = nullptr;
    Kv_ssize_t pos = 0;
    while (KvDict_Next(ste->symbols, &pos, &name, &value)) {
        long long flags = compiler::smallInt(value);
        if (flags < 0) return nullptr;
        if ((((flags >> SCOPE_OFF) & SCOPE_MASK) == FREE || (flags & DEF_FREE_CLASS)) &&
            KvSet_Add(names.get(), name) < 0)
            return nullptr;
    }
    return sortedIndexDict(names.get(), offset);
}

/// The implicit return at the end of a unit, without location.
int emitReturnNoneAtEnd(KvCompiler *c, int addNone) {
    return _KvEmit_ReturnNoneAtEnd(c, addNone);
}

/// Tabs expanded to columns of eight, as the str method does.
KvObject *expandTabs(KvObject *doc) {
    KvObject *found = nullptr;
    // A negative result is an error; a missing method is not, and leaves found null.
    if (KvObject_GetOptionalAttrString(doc, "expandtabs", &found) < 0) return nullptr;
    Ref method(found);
    if (method) return KvObject_CallNoArgs(method.get());
    // The str type may not offer the method yet; expand here with the same rule.
    KvUnicodeWriter *w = KvUnicodeWriter_Create(KvUnicode_GET_LENGTH(doc));
    if (w == nullptr) return nullptr;
    Kv_ssize_t column = 0;
    for (Kv_ssize_t i = 0; i < KvUnicode_GET_LENGTH(doc); i++) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(doc, i);
        int rc = 0;
        if (ch == '\t') {
            // A tab fills up to the next multiple of eight: at column 2 it becomes 6 spaces, at
            // column 8 a full 8. The column restarts after a line break.
            Kv_ssize_t spaces = 8 - column % 8;
            for (Kv_ssize_t k = 0; rc == 0 && k < spaces; k++) rc = KvUnicodeWriter_WriteChar(w, ' ');
            column += spaces;
        } else {
            rc = KvUnicodeWriter_WriteChar(w, ch);
            column = (ch == '\n' || ch == '\r') ? 0 : column + 1;
        }
        // The writer has to be discarded on failure, since Finish, which otherwise ends its life,
        // is not reached.
        if (rc < 0) {
            KvUnicodeWriter_Discard(w);
            return nullptr;
        }
    }
    return KvUnicodeWriter_Finish(w);
}

}  // namespace
}  // namespace kv

using namespace kv;

// ---- set-up and tear-down ----

KvCompiler *_KvCompiler_New(KvAstMod *mod, KvObject *filename, KvCompileOptions *flags, int optimize,
                            KvArena *arena, KvObject *module_name) noexcept {
    // Zeroed memory matters: each failure below goes through _KvCompiler_Free, which must find
    // null in the fields not yet filled.
    auto *c = static_cast<KvCompiler *>(KvMem_Calloc(1, sizeof(KvCompiler)));
    if (c == nullptr) {
        KvErr_NoMemory();
        return nullptr;
    }
    c->const_cache = KvDict_New();
    c->unit_stack = KvList_New(0);
    c->filename = Kv_XNewRef(filename);
    c->future = KvFutureSet{0, kvNoLocation};
    bool ok = c->const_cache && c->unit_stack && _KvFuture_ScanModule(&c->future, mod, filename);
    if (ok) {
        c->module_name = Kv_XNewRef(module_name);
        KvCompileOptions local = {0, 16};
        if (flags == nullptr) flags = &local;
        // Features join from both sides: those the caller passes and those the source imports from
        // __future__. The union is written back to the caller's flags, so a later compilation with
        // the same flags inherits them. With null flags the local record takes the write.
        int32_t merged = c->future.features | flags->flags;
        c->future.features = merged;
        flags->flags = merged;
        c->flags = *flags;
        c->optimize = optimize == -1 ? configuredOptimizeLevel() : optimize;
        // Must come before the symbol table is built: the pass may change the tree, and the
        // table's entries are looked up by node, so they have to describe the final tree.
        ok = _KvAST_PreCompilePass(mod, arena, filename, c->optimize, merged, 0, 1, module_name) != 0;
    }
    if (ok) {
        c->symtable = _KvSymtable_FromModule(mod, filename, &c->future);
        if (c->symtable == nullptr) {
            // Makes sure that a null result never leaves without an exception.
            if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "no symtable");
            ok = false;
        }
    }
    if (!ok) {
        _KvCompiler_Free(c);
        return nullptr;
    }
    return c;
}

// Accepts null and a half-built compiler. The units go first, because popping them still uses
// unit_stack.
void _KvCompiler_Free(KvCompiler *c) noexcept {
    if (c == nullptr) return;
    // Units left behind by a failed generator would otherwise leak.
    while (c->unit != nullptr) _KvCompile_PopScope(c);
    _KvSymtable_Release(c->symtable);
    Kv_XDECREF(c->filename);
    Kv_XDECREF(c->module_name);
    Kv_XDECREF(c->const_cache);
    Kv_XDECREF(c->unit_stack);
    KvMem_Free(c);
}

// Runs the future scan and the tree pass without building a compiler or a symbol table. Unlike
// _KvCompiler_New it needs non-null flags and does not write the merged features back to them.
int _KvCompile_PrepareAst(KvAstMod *mod, KvObject *filename, KvCompileOptions *flags, int optimize,
                          KvArena *arena, int syntax_check_only, KvObject *module_name) noexcept {
    KvFutureSet future = {0, kvNoLocation};
    if (!_KvFuture_ScanModule(&future, mod, filename)) return -1;
    if (optimize == -1) optimize = configuredOptimizeLevel();
    if (!_KvAST_PreCompilePass(mod, arena, filename, optimize, future.features | flags->flags, syntax_check_only, 0,
                               module_name))
        return -1;
    return 0;
}

// Leaves the module unit current when it succeeds, since the caller still has to assemble it. The
// caller also pops it, after success and failure alike.
int _KvCompile_CodegenModule(KvCompiler *c, KvAstMod *mod) noexcept {
    if (_KvGen_EnterModuleScope(c, mod) < 0) return -1;
    auto body = [&](KvAstStmtSeq *stmts, int interactive) {
        KvSourceLocation loc = kvAstSeqLen(stmts) > 0 ? kvLocationOf(stmts->elements[0])
                                                      : KvSourceLocation{1, 1, 0, 0};
        return _KvGen_ModuleBody(c, loc, stmts, interactive);
    };
    switch (mod->kind) {
        case KvAstKind_Module:
            return body(mod->v.Module.body, 0);
        case KvAstKind_Interactive:
            // Set before the body is generated, because expressionStatement reads it to decide
            // whether to print a value.
            c->interactive = 1;
            return body(mod->v.Interactive.body, 1);
        case KvAstKind_Expression:
            // The value stays on the stack and becomes the result of the code object.
            return _KvEmit_Expression(c, mod->v.Expression.body, 0);
        default:
            KvErr_Format(KvExc_SystemError, "module kind %d should not be possible", mod->kind);
            return -1;
    }
}

KvObject *_KvAST_Compile(KvAstMod *mod, KvObject *filename, KvCompileOptions *flags, int optimize,
                         KvArena *arena, KvObject *module_name) noexcept {
    KvCompiler *c = _KvCompiler_New(mod, filename, flags, optimize, arena, module_name);
    if (c == nullptr) return nullptr;
    int kind = mod->kind;
    KvObject *code = nullptr;
    // For an expression the argument is 0: the implicit end then returns the value already on the
    // stack instead of None.
    if (_KvCompile_CodegenModule(c, mod) == 0)
        code = _KvCompile_OptimizeAndAssemble(c, kind != KvAstKind_Expression);
    if (c->unit != nullptr) _KvCompile_PopScope(c);
    _KvCompiler_Free(c);
    return code;
}

// ---- units ----

void _KvCompileUnit_Free(KvCompileUnit *u) noexcept {
    // Also used for a unit whose construction failed midway, hence the null-tolerant releases on
    // zeroed memory. A new owned field needs a release here.
    if (u == nullptr) return;
    Kv_XDECREF(reinterpret_cast<KvObject *>(u->symtable_entry));
    Kv_XDECREF(u->private_name);
    Kv_XDECREF(u->static_attributes);
    Kv_XDECREF(u->deferred_annotations);
    Kv_XDECREF(u->conditional_annotation_indices);
    Kv_XDECREF(reinterpret_cast<KvObject *>(u->instr_sequence));
    Kv_XDECREF(reinterpret_cast<KvObject *>(u->stashed_instr_sequence));
    KvCodeUnitMetadata &m = u->metadata;
    Kv_XDECREF(m.name);
    Kv_XDECREF(m.qualname);
    Kv_XDECREF(m.consts);
    Kv_XDECREF(m.names);
    Kv_XDECREF(m.varnames);
    Kv_XDECREF(m.cellvars);
    Kv_XDECREF(m.freevars);
    Kv_XDECREF(m.fast_hidden);
    KvMem_Free(u);
}

// Builds a unit completely before making it current. The key is the node under which the symbol
// table filed the scope. The name tables start from the symbol table, while the tables of
// constants and global names start empty.
int _KvCompile_PushScope(KvCompiler *c, KvObject *name, int scope_kind, const void *key, int firstlineno,
                         KvObject *private_name, const KvCodeUnitMetadata *metadata) noexcept {
    auto *u = static_cast<KvCompileUnit *>(KvMem_Calloc(1, sizeof(KvCompileUnit)));
    if (u == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    u->scope_kind = scope_kind;
    KvCodeUnitMetadata &m = u->metadata;
    // Only the argument counts and the qualified name are taken over; the rest of the record is
    // computed here.
    if (metadata != nullptr) {
        m.argcount = metadata->argcount;
        m.posonlyargcount = metadata->posonlyargcount;
        m.kwonlyargcount = metadata->kwonlyargcount;
        m.qualname = Kv_XNewRef(metadata->qualname);
    }
    bool ok = false;
    do {
        u->symtable_entry = _KvSymtable_EntryForNode(c->symtable, key);
        if (u->symtable_entry == nullptr) break;
        KvSymtableEntry *ste = u->symtable_entry;
        m.name = Kv_NewRef(name);
        if (!(m.varnames = _KvCompile_ListToIndexDict(ste->varnames))) break;
        if (!(m.cellvars = cellVarsDict(ste))) break;
        // Cells and free variables share one numbering: with 2 cells the first free variable gets
        // 2. The cells must therefore be complete, implicit names included, before this line.
        if (!(m.freevars = freeVarsDict(ste, KvDict_Size(m.cellvars)))) break;
        // Holds the names that inlined comprehensions turn into fast locals; function-like units
        // do not get this set.
        if (scope_kind == UNIT_MODULE || scope_kind == UNIT_CLASS) {
            if (!(m.fast_hidden = KvSet_New(nullptr))) break;
        }
        m.firstlineno = firstlineno;
        if (!(m.consts = KvDict_New()) || !(m.names = KvDict_New())) break;
        if (scope_kind == UNIT_CLASS && !(u->static_attributes = KvSet_New(nullptr))) break;
        if (!(u->instr_sequence = _KvInstructionSequence_New())) break;
        // The last step that can fail. Until it succeeds neither unit_stack nor c->unit has
        // changed, so a failed push leaves the enclosing unit current. The capsule has no
        // destructor and does not own the unit.
        if (c->unit != nullptr) {
            Ref capsule(KvCapsule_New(c->unit, kUnitCapsuleName, nullptr));
            if (!capsule || KvList_Append(c->unit_stack, capsule.get()) < 0) break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        _KvCompileUnit_Free(u);
        return -1;
    }
    // Without a name of its own the unit inherits the enclosing one, so that __x in a method, or
    // in a function nested in it, is mangled with the class name. c->unit must still be the
    // enclosing unit here.
    if (private_name != nullptr) u->private_name = Kv_NewRef(private_name);
    else if (c->unit != nullptr) u->private_name = Kv_XNewRef(c->unit->private_name);
    c->unit = u;
    return 0;
}

void _KvCompile_PopScope(KvCompiler *c) noexcept {
    // Popping also happens while an error is on its way out. The exception is set aside so that
    // the calls below run without it, and is put back at the end.
    KvObject *pending = KvErr_GetRaisedException();
    KvInstructionSequence *kept = nullptr;
    // Freeing the unit drops its reference to the sequence, so another is taken first if the
    // parent is to receive it.
    if (c->save_nested_sequences && c->unit != nullptr)
        kept = reinterpret_cast<KvInstructionSequence *>(Kv_XNewRef(reinterpret_cast<KvObject *>(c->unit->instr_sequence)));
    _KvCompileUnit_Free(c->unit);
    c->unit = nullptr;
    Kv_ssize_t n = KvList_GET_SIZE(c->unit_stack);
    if (n > 0) {
        c->unit = unitAt(c->unit_stack, n - 1);
        // The function returns nothing, so a failure here can only be reported as unraisable.
        if (c->unit == nullptr || KvList_SetSlice(c->unit_stack, n - 1, n, nullptr) < 0)
            KvErr_FormatUnraisable("Exception ignored while removing the last compiler stack item");
        if (kept != nullptr && c->unit != nullptr &&
            _KvInstructionSequence_AddNestedSeq(c->unit->instr_sequence, kept) < 0)
            KvErr_FormatUnraisable("Exception ignored while appending nested instruction sequence");
    }
    Kv_XDECREF(reinterpret_cast<KvObject *>(kept));
    KvErr_SetRaisedException(pending);
}

// Reads the unit from c->unit and its parents from unit_stack, so the unit must have been pushed
// and its parents must already have their qualified names. A method m of class C inside function f
// gets "f.<locals>.C.m".
int _KvCompile_SetQualname(KvCompiler *c) noexcept {
    KvCompileUnit *u = c->unit;
    if (u->scope_kind == UNIT_MODULE) return 0;
    Kv_ssize_t n = KvList_GET_SIZE(c->unit_stack);
    Ref base;
    // With a single unit on the stack the parent is the module, which adds no prefix.
    if (n >= 2) {
        KvCompileUnit *parent = unitAt(c->unit_stack, n - 1);
        if (parent == nullptr) return -1;
        // An annotation scope does not show in the name, so the unit around it acts as the parent.
        // If that is the module, which is the case for n == 2, the plain name is enough.
        if (parent->scope_kind == UNIT_ANNOTATIONS) {
            if (n == 2) {
                Kv_XSETREF(u->metadata.qualname, Kv_NewRef(u->metadata.name));
                return 0;
            }
            parent = unitAt(c->unit_stack, n - 2);
            if (parent == nullptr) return -1;
        }
        bool forceGlobal = false;
        if (u->scope_kind == UNIT_CLASS || u->scope_kind == UNIT_FUNCTION || u->scope_kind == UNIT_ASYNC_FUNCTION) {
            // The symbol table stores mangled names, so a private name has to be mangled the same
            // way before its scope is asked for.
            Ref mangled(_Kv_Mangle(parent->private_name, u->metadata.name));
            if (!mangled) return -1;
            int scope = _KvST_GetScope(parent->symtable_entry, mangled.get());
            if (scope < 0) return -1;
            // A name declared global in the parent is bound at module level, so its qualified name
            // carries no prefix from the parent.
            forceGlobal = scope == GLOBAL_EXPLICIT;
        }
        if (!forceGlobal && parent->metadata.qualname != nullptr) {
            int pk = parent->scope_kind;
            if (pk == UNIT_FUNCTION || pk == UNIT_ASYNC_FUNCTION || pk == UNIT_LAMBDA)
                base = Ref(KvUnicode_FromFormat("%U.<locals>", parent->metadata.qualname));
            else
                base = Ref::borrow(parent->metadata.qualname);
            if (!base) return -1;
        }
    }
    // A scope tied to a function puts that function's name before its own: base C, function f and
    // unit name g give "C.f.g", and without a base "f.g".
    KvObject *fn = u->symtable_entry->function_name;
    if (fn != nullptr) {
        if (n >= 2 && base) base = Ref(KvUnicode_FromFormat("%U.%U", base.get(), fn));
        else base = Ref::borrow(fn);
        if (!base) return -1;
    }
    KvObject *q = base ? KvUnicode_FromFormat("%U.%U", base.get(), u->metadata.name) : Kv_NewRef(u->metadata.name);
    if (q == nullptr) return -1;
    // Interning may replace the object behind q, so the field is set only afterwards.
    if (!_KvCode_IsAsciiNameLike(q)) _KvUnicode_InternMortal(_KvInterpreterState_GET(), &q);
    Kv_XSETREF(u->metadata.qualname, q);
    return 0;
}

// ---- scope queries ----

int _KvCompile_ScopeThroughInlined(KvSymtableEntry **entry, KvObject *name) noexcept {
    // Climbs from an inlined comprehension to its parents until an entry settles the name. The
    // entry pointer is moved along, so the caller learns where the search stopped. The result is 0
    // when the name is unknown there and -1 on error.
    for (;;) {
        int flags = _KvSymtable_LookupFlags(*entry, name);
        if (flags < 0) return -1;
        int scope = (flags >> SCOPE_OFF) & SCOPE_MASK;
        KvSymtableEntry *ste = *entry;
        // A scope other than unknown or FREE is settled by the comprehension itself, such as its
        // loop variable, and shadows the parents.
        if (ste->type != TYPE_INLINED_COMPREHENSION || (scope != 0 && scope != FREE)) return scope;
        KvSymtableEntry *parent = ste->comp_parent;
        if (parent == nullptr) return scope;
        // The search does not enter a class, because comprehensions do not see names bound in a
        // class body. Implicit class names are treated as globals here; for others the scope found
        // so far stands.
        if (parent->type == TYPE_CLASS) {
            if (_KvSymtable_IsClassImplicitName(name)) return GLOBAL_IMPLICIT;
            return scope;
        }
        *entry = parent;
    }
}

int _KvCompile_GetScope(KvCompiler *c, KvObject *name) noexcept {
    KvCompileUnit *u = c->unit;
    // These names live in cells that cellVarsDict adds outside the symbol table's own symbols, so
    // the ordinary lookup is bypassed.
    if (u->scope_kind == UNIT_CLASS && _KvSymtable_IsClassImplicitName(name)) return CELL;
    KvSymtableEntry *ste = u->symtable_entry;
    int scope = _KvCompile_ScopeThroughInlined(&ste, name);
    if (scope < 0) return -1;
    // Scope 0 means the symbol table does not know the name, which points to an internal mismatch,
    // not to an error in the source. The message shows the entry where the search ended.
    if (scope == 0) {
        KvErr_Format(KvExc_SystemError,
                     "_KvST_GetScope(name=%R) failed: unknown scope in unit %S (%R); symbols: %R; locals: %R; "
                     "globals: %R",
                     name, u->metadata.name, ste->id, ste->symbols, u->metadata.varnames, u->metadata.names);
        return -1;
    }
    return scope;
}

// Checks all open blocks of the unit, not just the innermost: an import in a with statement inside
// a try still counts. Blocks of enclosing units are not looked at.
int _KvCompile_InImportRestrictingBlock(KvCompiler *c) noexcept {
    KvCompileUnit *u = c->unit;
    for (int i = 0; i < u->frame_block_count; i++) {
        switch (u->frame_blocks[i].kind) {
            case KV_NEST_TRY_BODY:
            case KV_NEST_FINALLY_GUARD:
            case KV_NEST_FINALLY_RUN:
            case KV_NEST_HANDLER_BODY:
            case KV_NEST_EXCEPT:
            case KV_NEST_EXCEPT_STAR:
                return 1;
            default:
                break;
        }
    }
    return 0;
}

// Records the annotation for later generation in two parallel lists: item i of one holds the
// statement's address, item i of the other its index. The tree must stay alive until the addresses
// are used. *index is written only for a conditional annotation, as a new reference, so the caller
// has to preset it.
int _KvCompile_DeferAnnotation(KvCompiler *c, KvAstStmt *s, KvObject **index) noexcept {
    KvCompileUnit *u = c->unit;
    if (u->deferred_annotations == nullptr) {
        u->deferred_annotations = KvList_New(0);
        if (u->deferred_annotations == nullptr) return -1;
    }
    if (u->conditional_annotation_indices == nullptr) {
        u->conditional_annotation_indices = KvList_New(0);
        if (u->conditional_annotation_indices == nullptr) return -1;
    }
    Ref address(KvLong_FromVoidPtr(s));
    if (!address || KvList_Append(u->deferred_annotations, address.get()) < 0) return -1;
    // In a module every annotation counts as conditional, elsewhere only those inside a compound
    // statement. A class body with a plain annotation, then two under an if, records -1, 0, 1.
    bool conditional = u->scope_kind == UNIT_MODULE || u->conditional_block_depth != 0;
    Ref idx(KvLong_FromLong(conditional ? u->next_conditional_annotation_index : -1));
    if (!idx || KvList_Append(u->conditional_annotation_indices, idx.get()) < 0) return -1;
    if (conditional) {
        *index = idx.release();
        u->next_conditional_annotation_index++;
    }
    return 0;
}

// ---- diagnostics ----

int _KvCompile_RaiseSyntaxError(KvCompiler *c, KvSourceLocation loc, const char *format, ...) noexcept {
    // Callers return this result directly as their own failure value.
    va_list va;
    va_start(va, format);
    int rc = compiler::raiseSyntaxErrorV(c->filename, loc, format, va);
    va_end(va);
    return rc;
}

int _KvCompile_IssueWarning(KvCompiler *c, KvSourceLocation loc, const char *format, ...) noexcept {
    if (c->suppress_warnings) return 0;
    va_list va;
    va_start(va, format);
    Ref msg(KvUnicode_FromFormatV(format, va));
    va_end(va);
    if (!msg) return -1;
    // Columns are kept from 0 and reported from 1, so 0 becomes 1; a negative column means unknown
    // and passes through unchanged.
    int col = loc.col_offset < 0 ? loc.col_offset : loc.col_offset + 1;
    int endCol = loc.end_col_offset < 0 ? loc.end_col_offset : loc.end_col_offset + 1;
    return _KvErr_EmitSyntaxWarning(msg.get(), c->filename, loc.lineno, col, loc.end_lineno, endCol, c->module_name);
}

// ---- assembly ----

KvObject *_KvCompile_OptimizeAndAssembleUnit(KvCompileUnit *u, KvObject *const_cache, int32_t code_flags,
                                             KvObject *filename) noexcept {
    // The list follows the indices in the table, so the constant arguments already emitted stay
    // valid.
    Ref consts(_KvCompile_ConstsDictToList(u->metadata.consts));
    if (!consts) return nullptr;
    // From here on the exits go through the end of the block, where the graph is released.
    KvCfgBuilder *g = _KvCfgBuilder_FromSequence(u->instr_sequence);
    if (g == nullptr) return nullptr;
    KvObject *code = nullptr;
    KvInstructionSequence *lowered = nullptr;
    do {
        // The two counts differ in source: the unit's table can hold more names than the symbol
        // table's list from which it was first filled.
        int nlocals = static_cast<int>(KvDict_Size(u->metadata.varnames));
        int nparams = static_cast<int>(KvList_GET_SIZE(u->symtable_entry->varnames));
        if (_KvCfg_OptimizeUnitGraph(g, consts.get(), const_cache, nlocals, nparams) < 0) break;
        lowered = _KvInstructionSequence_New();
        if (lowered == nullptr) break;
        int depth = 0, nlocalsplus = 0;
        if (_KvCfg_LowerToSequence(g, &u->metadata, &depth, &nlocalsplus, lowered) < 0) break;
        bool ok = true;
        // Follows the optimiser, which works on the same list, so that the constants it leaves are
        // the ones replaced. Equal constants of different units thereby become one object.
        for (Kv_ssize_t i = 0; ok && i < KvList_GET_SIZE(consts.get()); i++) {
            KvObject *item = KvList_GET_ITEM(consts.get(), i);
            KvObject *done = _KvCompile_InternConst(const_cache, item);
            if (done == nullptr) ok = false;
            else KvList_SET_ITEM(consts.get(), i, done), Kv_DECREF(item);
        }
        if (!ok) break;
        code = _KvAssemble_BuildCode(&u->metadata, const_cache, consts.get(), depth, lowered, nlocalsplus, code_flags, filename);
    } while (false);
    if (lowered != nullptr) {
        _KvInstructionSequence_Clear(lowered);
        Kv_DECREF(reinterpret_cast<KvObject *>(lowered));
    }
    _KvCfgBuilder_Release(g);
    return code;
}

KvObject *_KvCompile_OptimizeAndAssemble(KvCompiler *c, int add_none) noexcept {
    KvCompileUnit *u = c->unit;
    KvSymtableEntry *e = u->symtable_entry;
    int32_t flags = 0;
    int t = e->type;
    // Function-like scopes run with fast locals and a new namespace. Modules and classes skip this
    // block and keep their names in a dictionary.
    if (t == TYPE_FUNCTION || t == TYPE_ANNOTATION || t == TYPE_TYPE_ALIAS || t == TYPE_TYPE_PARAMETERS ||
        t == TYPE_TYPE_VARIABLE) {
        flags = kCoOptimized | kCoNewLocals;
        if (e->nested) flags |= kCoNested;
        // Both marks together mean an async generator, so this test must precede the one for a
        // plain generator. A coroutine that does not yield is handled after the block.
        if (e->generator && e->coroutine) flags |= kCoAsyncGenerator;
        else if (e->generator) flags |= kCoGenerator;
        if (e->varargs) flags |= kCoVarargs;
        if (e->varkeywords) flags |= kCoVarkeywords;
        if (e->has_docstring) flags |= kCoHasDocstring;
        if (e->method) flags |= kCoMethod;
    }
    // Stands outside the block so that a module with a top-level await is marked as well.
    if (e->coroutine && !e->generator) flags |= kCoCoroutine;
    // Of the compile flags only the future features are carried into the code object.
    flags |= c->flags.flags & KV_CO_FUTURE_MASK;
    // Must precede the building of the flow graph, since the sequence needs its closing return by
    // then.
    if (emitReturnNoneAtEnd(c, add_none) < 0) return nullptr;
    return _KvCompile_OptimizeAndAssembleUnit(u, c->const_cache, flags, c->filename);
}

// ---- exported entries ----

KvObject *_KvCompile_CleanDoc(KvObject *doc) noexcept {
    // Removes the common indentation: "Sum.\\n    Add.\\n      More." has margin 4 and becomes
    // "Sum.\\nAdd.\\n  More.". Tabs are expanded first, so that counting spaces is enough. The
    // scan goes by bytes, which works because a space or newline byte never occurs inside a longer
    // UTF-8 character.
    Ref expanded(expandTabs(doc));
    if (!expanded) return nullptr;
    Kv_ssize_t size = 0;
    const char *text = KvUnicode_AsUTF8AndSize(expanded.get(), &size);
    if (text == nullptr) return nullptr;
    const char *end = text + size;
    // Margin: the smallest indentation of the lines after the first that hold text.
    const char *p = text;
    while (p < end && *p != '\n') p++;
    // The first line follows the opening quotes, so its indentation says nothing about the margin
    // and is treated separately as lead.
    if (p < end) p++;
    Kv_ssize_t margin = -1;
    while (p < end) {
        const char *line = p;
        while (p < end && *p == ' ') p++;
        // A last line of nothing but spaces does not count, and neither do blank lines in between;
        // otherwise they could shrink the margin.
        if (p == end) break;
        if (*p != '\n') {
            Kv_ssize_t indent = p - line;
            if (margin < 0 || indent < margin) margin = indent;
        }
        while (p < end && *p != '\n') p++;
        if (p < end) p++;
    }
    if (margin < 0) margin = 0;
    Kv_ssize_t lead = 0;
    while (text + lead < end && text[lead] == ' ') lead++;
    // Nothing to strip, so the expanded string itself is returned without a copy.
    if (lead == 0 && margin == 0) return expanded.release();

    // Text is only removed, so the input size is enough for the output. At least one byte is
    // requested for an empty string.
    char *buf = static_cast<char *>(KvMem_Malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buf == nullptr) return KvErr_NoMemory();
    Kv_ssize_t w = 0;
    p = text + lead;
    while (p < end && *p != '\n') buf[w++] = *p++;
    if (p < end) buf[w++] = *p++;
    while (p < end) {
        // Stops at the first character that is not a space, so a blank line shorter than the
        // margin keeps its newline.
        for (Kv_ssize_t k = 0; k < margin && p < end && *p == ' '; k++) p++;
        while (p < end && *p != '\n') buf[w++] = *p++;
        if (p < end) buf[w++] = *p++;
    }
    KvObject *result = KvUnicode_DecodeUTF8(buf, w, "strict");
    KvMem_Free(buf);
    return result;
}

// Returns the given code unchanged as a new reference and ignores the other arguments.
KvObject *KvCode_Optimize(KvObject *code, KvObject *consts, KvObject *names, KvObject *lnotab) noexcept {
    return Kv_NewRef(code);
}

// Returns a pair of the module's instruction sequence and a metadata dict, before any
// optimisation. Nested units are not in the pair directly but hang on their parent's sequence.
KvObject *_KvCompile_CodeGen(KvObject *ast, KvObject *filename, KvCompileOptions *flags, int optimize,
                             int compile_mode) noexcept {
    int is = KvAST_IsNode(ast);
    if (is < 0) return nullptr;
    if (!is) {
        KvErr_SetString(KvExc_TypeError, "expected an AST");
        return nullptr;
    }
    // The converted tree lives in this arena, so the arena is freed last, after the compiler that
    // refers to the tree.
    KvArena *arena = _KvArena_New();
    if (arena == nullptr) return nullptr;
    KvObject *result = nullptr;
    KvCompiler *c = nullptr;
    do {
        KvAstMod *mod = KvAST_ObjectToModule(ast, arena, compile_mode);
        if (mod == nullptr || !_KvAST_CheckModule(mod)) break;
        c = _KvCompiler_New(mod, filename, flags, optimize, arena, nullptr);
        if (c == nullptr) break;
        // Must be set before generation: _KvCompile_PopScope reads it whenever a nested unit ends.
        c->save_nested_sequences = 1;
        if (_KvCompile_CodegenModule(c, mod) < 0) break;
        KvCodeUnitMetadata &m = c->unit->metadata;
        Ref metadata(Kv_BuildValue("{sLsLsL}", "argcount", static_cast<long long>(m.argcount), "posonlyargcount",
                                   static_cast<long long>(m.posonlyargcount), "kwonlyargcount",
                                   static_cast<long long>(m.kwonlyargcount)));
        if (!metadata) break;
        if (emitReturnNoneAtEnd(c, mod->kind != KvAstKind_Expression) < 0) break;
        // Jumps refer to labels until this call; it comes after the closing return, when no
        // further instructions are added.
        _KvInstructionSequence_ResolveLabels(c->unit->instr_sequence);
        Ref consts(_KvCompile_ConstsDictToList(m.consts));
        if (!consts || KvDict_SetItemString(metadata.get(), "consts", consts.get()) < 0) break;
        // The tuple takes its own references, so the sequence outlives the pop of its unit below.
        result = KvTuple_Pack(2, reinterpret_cast<KvObject *>(c->unit->instr_sequence), metadata.get());
    } while (false);
    if (c != nullptr) {
        if (c->unit != nullptr) _KvCompile_PopScope(c);
        _KvCompiler_Free(c);
    }
    _KvArena_Free(arena);
    return result;
}

// Builds code from a sequence and metadata supplied by the caller. The seven tables and names are
// required, while the counts default to 0 and the first line to 1. The caller's arguments are only
// borrowed.
KvObject *_KvCompile_Assemble(KvObject *metadata, KvObject *filename, KvObject *seq) noexcept {
    if (!_KvInstructionSequence_Check(seq)) {
        KvErr_SetString(KvExc_TypeError, "expected an instruction sequence");
        return nullptr;
    }
    if (!KvDict_Check(metadata)) {
        KvErr_SetString(KvExc_TypeError, "expected a metadata dict");
        return nullptr;
    }
    // The record's fields, borrowed from the dict; the dicts of names must be present.
    KvCodeUnitMetadata m = {};
    const struct { const char *key; KvObject **slot; } objects[] = {
        {"name", &m.name},         {"qualname", &m.qualname}, {"consts", &m.consts},
        {"names", &m.names},       {"varnames", &m.varnames}, {"cellvars", &m.cellvars},
        {"freevars", &m.freevars},
    };
    for (const auto &o : objects) {
        *o.slot = KvDict_GetItemString(metadata, o.key);
        if (*o.slot == nullptr) {
            KvErr_Format(KvExc_KeyError, "metadata lacks '%s'", o.key);
            return nullptr;
        }
    }
    const struct { const char *key; int64_t *slot; } counts[] = {
        {"argcount", &m.argcount}, {"posonlyargcount", &m.posonlyargcount}, {"kwonlyargcount", &m.kwonlyargcount}};
    for (const auto &n : counts) {
        KvObject *v = KvDict_GetItemString(metadata, n.key);
        *n.slot = v ? KvLong_AsLongLong(v) : 0;
        // A converted -1 could be a real value, so the error indicator decides. It also catches a
        // failed lookup.
        if (KvErr_Occurred()) return nullptr;
    }
    KvObject *first = KvDict_GetItemString(metadata, "firstlineno");
    m.firstlineno = first ? KvLong_AsLong(first) : 1;
    if (KvErr_Occurred()) return nullptr;
    // Names that inlined comprehensions made fast locals: without them the slots lose their
    // hidden mark. Absent and None both mean none.
    KvObject *hidden = KvDict_GetItemString(metadata, "fasthidden");
    if (hidden == nullptr && KvErr_Occurred()) return nullptr;
    if (hidden != nullptr && hidden != Kv_None) {
        if (!KvSet_Check(hidden)) {
            KvErr_SetString(KvExc_TypeError, "metadata 'fasthidden' must be a set or None");
            return nullptr;
        }
        // Borrowed like the other fields of m, so the record must not be released.
        m.fast_hidden = hidden;
    }

    Ref cache(KvDict_New());
    // The dict maps each constant to its index, as a unit's own table does: the constants
    // stand in index order, whatever order the dict keeps. A list is taken as it is.
    Ref consts(KvDict_Check(m.consts) ? _KvCompile_ConstsDictToList(m.consts) : KvSequence_List(m.consts));
    if (!cache || !consts) return nullptr;
    // Slot arguments may index any of the three name tables at this stage.
    Kv_ssize_t nslots = KvObject_Size(m.varnames) + KvObject_Size(m.cellvars) + KvObject_Size(m.freevars);
    Kv_ssize_t nnames = KvObject_Size(m.names);
    // One check covers the four size calls above, whose -1 on error would distort the sums.
    if (KvErr_Occurred()) return nullptr;
    // Arguments in a sequence from outside may point past the tables, so they are checked against
    // the table sizes before the graph is built.
    if (_KvInstructionSequence_ValidateExternal(reinterpret_cast<KvInstructionSequence *>(seq),
                                                KvList_GET_SIZE(consts.get()), nnames, nslots, nslots) < 0)
        return nullptr;
    KvCfgBuilder *g = _KvCfgBuilder_FromSequence(reinterpret_cast<KvInstructionSequence *>(seq));
    if (g == nullptr) return nullptr;
    KvObject *code = nullptr;
    KvInstructionSequence *lowered = nullptr;
    do {
        // Takes the place of the optimiser: the instructions are only prepared for lowering.
        if (_KvCfg_PrepareForAssembly(g) < 0) break;
        lowered = _KvInstructionSequence_New();
        if (lowered == nullptr) break;
        int depth = 0, nlocalsplus = 0;
        if (_KvCfg_LowerToSequence(g, &m, &depth, &nlocalsplus, lowered) < 0) break;
        // The code flags are 0 here, because there is no symbol table entry to derive them from.
        code = _KvAssemble_BuildCode(&m, cache.get(), consts.get(), depth, lowered, nlocalsplus, 0, filename);
    } while (false);
    if (lowered != nullptr) {
        _KvInstructionSequence_Clear(lowered);
        Kv_DECREF(reinterpret_cast<KvObject *>(lowered));
    }
    _KvCfgBuilder_Release(g);
    return code;
}
