// Include/internal/compiler.h: the compiler state, compilation units and the driver
// operations that code generation and the back end call.
//
// Conventions: every operation takes the KvCompiler first; int results are 0 (or an
// index) on success and -1 with the error set; object results are new references or
// null with the error set. The first failure ends the whole compilation.
#pragma once

#include <stdint.h>

#include "object.h"
#include "compile.h"

struct KvAstMod;
struct KvAstStmt;
struct KvArena;
struct KvSymtable;
struct KvSymtableEntry;
struct KvInstructionSequence;  // the instruction-sequence object (owned by its own header)

/// Source range of an instruction or diagnostic. Columns are 0-based here; errors and
/// warnings report them plus one. All -1: no location; all -2: the next instruction's.
struct KvSourceLocation {
    int32_t lineno;
    int32_t end_lineno;
    int32_t col_offset;
    int32_t end_col_offset;
};

inline constexpr KvSourceLocation kvNoLocation = {-1, -1, -1, -1};
inline constexpr KvSourceLocation kvNextLocation = {-2, -2, -2, -2};

/// Location of a node record (stmt, expr, arg, ...): node order is line, column, end
/// line, end column; the record's order is line, end line, column, end column.
template <class Node>
inline KvSourceLocation kvLocationOf(const Node *n) {
    return KvSourceLocation{n->lineno, n->end_lineno, n->col_offset, n->end_col_offset};
}

/// Future features of one module: the bits found (later or-ed with the compile flags)
/// and the location of the last leading `from __future__` import.
struct KvFutureSet {
    int32_t features;
    KvSourceLocation location;
};

// ---- nested blocks (kinds and the record live here because the unit embeds them) ----
enum KvNestKind : int32_t {
    KV_NEST_WHILE_LOOP = 0,
    KV_NEST_FOR_LOOP = 1,
    KV_NEST_ASYNC_FOR_LOOP = 2,
    KV_NEST_TRY_BODY = 3,
    KV_NEST_FINALLY_GUARD = 4,
    KV_NEST_FINALLY_RUN = 5,
    KV_NEST_WITH = 6,
    KV_NEST_ASYNC_WITH = 7,
    KV_NEST_HANDLER_BODY = 8,
    KV_NEST_HELD_VALUE = 9,
    KV_NEST_EXCEPT = 10,
    KV_NEST_EXCEPT_STAR = 11,
    KV_NEST_ASYNC_COMPREHENSION = 12,
    KV_NEST_INLINED_COMPREHENSION = 13,
    KV_NEST_GENERATOR_BODY = 14,
};

/// One open block of a unit; labels are -1 when absent, the payload is borrowed.
struct KvNestedBlock {
    int32_t kind;
    int32_t body_label;
    KvSourceLocation block_loc;
    int32_t exit_label;
    const void *block_payload;
};

inline constexpr int kvMaxNestedBlocks = 21;

// ---- scope kinds of a unit ----
enum KvUnitKind : int32_t {
    UNIT_MODULE = 0,
    UNIT_CLASS = 1,
    UNIT_FUNCTION = 2,
    UNIT_ASYNC_FUNCTION = 3,
    UNIT_LAMBDA = 4,
    UNIT_COMPREHENSION = 5,
    UNIT_ANNOTATIONS = 6,
};

// ---- code flags set by the compiler ----
namespace kv {
inline constexpr int32_t kCoOptimized = 0x1;
inline constexpr int32_t kCoNewLocals = 0x2;
inline constexpr int32_t kCoVarargs = 0x4;
inline constexpr int32_t kCoVarkeywords = 0x8;
inline constexpr int32_t kCoNested = 0x10;
inline constexpr int32_t kCoGenerator = 0x20;
inline constexpr int32_t kCoCoroutine = 0x80;
inline constexpr int32_t kCoAsyncGenerator = 0x200;
inline constexpr int32_t kCoHasDocstring = 0x4000000;
inline constexpr int32_t kCoMethod = 0x8000000;
}  // namespace kv

/// What the assembler turns into code-object fields. Dicts map key -> int index.
struct KvCodeUnitMetadata {
    KvObject *name;         // str, owned
    KvObject *qualname;     // str or null, owned
    KvObject *consts;       // constant identity key -> index
    KvObject *names;        // global, attribute and imported names -> index
    KvObject *varnames;     // fast locals -> index; parameters first, in order
    KvObject *cellvars;     // cells -> index
    KvObject *freevars;     // free names -> index, numbered after the cells
    KvObject *fast_hidden;  // set or null (module and class units)
    int64_t argcount;       // without the positional-only ones
    int64_t posonlyargcount;
    int64_t kwonlyargcount;
    int32_t firstlineno;
};

/// One scope being compiled to one code object. Zero-filled when made; every object
/// field is owned.
struct KvCompileUnit {
    KvSymtableEntry *symtable_entry;
    int32_t scope_kind;  // KvUnitKind
    KvObject *private_name;
    KvObject *static_attributes;               // set or null (class units)
    KvObject *deferred_annotations;            // list or null: int addresses of AnnAssign nodes
    KvObject *conditional_annotation_indices;  // list or null, parallel to the above
    int32_t next_conditional_annotation_index;
    KvInstructionSequence *instr_sequence;
    KvInstructionSequence *stashed_instr_sequence;
    int32_t frame_block_count;
    int32_t conditional_block_depth;
    KvNestedBlock frame_blocks[kvMaxNestedBlocks];
    KvCodeUnitMetadata metadata;
};

/// The state of one compilation. Everything owned is released by _KvCompiler_Free.
struct KvCompiler {
    KvObject *filename;
    KvSymtable *symtable;
    KvFutureSet future;      // features found, or-ed with the caller's flags word
    KvCompileOptions flags;  // the caller's record after that merge
    int32_t optimize;
    int32_t interactive;
    KvObject *const_cache;  // dict: identity key -> itself
    KvCompileUnit *unit;    // current unit, or null
    KvObject *unit_stack;   // list of capsules "compile compiler unit", innermost last
    int32_t save_nested_sequences;
    int32_t suppress_warnings;
    KvObject *module_name;  // or null
};

extern "C" {

// ---- set-up and tear-down ----
/// New compiler state with the future scan, pre-compilation pass and symbol table done,
/// or null with the error set. flags may be null (a local {0, 16} is used).
KV_EXPORT KvCompiler *_KvCompiler_New(KvAstMod *mod, KvObject *filename, KvCompileOptions *flags,
                                      int optimize, KvArena *arena, KvObject *module_name) KV_NOEXCEPT;
/// Releases the table, names, cache and unit stack and frees the state; null is fine.
KV_EXPORT void _KvCompiler_Free(KvCompiler *c) KV_NOEXCEPT;
/// Future scan + pre-compilation pass only; the flags record is only read. 0 or -1.
KV_EXPORT int _KvCompile_PrepareAst(KvAstMod *mod, KvObject *filename, KvCompileOptions *flags, int optimize,
                                    KvArena *arena, int syntax_check_only, KvObject *module_name) KV_NOEXCEPT;
/// Generates the module unit's code (enters the module unit, which stays current).
KV_EXPORT int _KvCompile_CodegenModule(KvCompiler *c, KvAstMod *mod) KV_NOEXCEPT;

// ---- units ----
/// Makes a new current unit for the scope keyed by key (the node that keyed its
/// symbol-table entry). private_name null inherits the current unit's; metadata may be
/// null (only its counts and qualname are taken). 0, or -1 (the old unit stays current).
KV_EXPORT int _KvCompile_PushScope(KvCompiler *c, KvObject *name, int scope_kind, const void *key,
                                   int firstlineno, KvObject *private_name,
                                   const KvCodeUnitMetadata *metadata) KV_NOEXCEPT;
/// Frees the current unit; the enclosing one becomes current. Never fails, and keeps a
/// pending exception pending.
KV_EXPORT void _KvCompile_PopScope(KvCompiler *c) KV_NOEXCEPT;
/// Releases every owned field of the unit and the unit itself; null is fine.
KV_EXPORT void _KvCompileUnit_Free(KvCompileUnit *u) KV_NOEXCEPT;
/// Sets the current unit's qualname. 0 or -1.
KV_EXPORT int _KvCompile_SetQualname(KvCompiler *c) KV_NOEXCEPT;

// ---- name and constant tables ----
/// Index of key in dict, adding it with the next index when absent; -1 on error.
KV_EXPORT Kv_ssize_t _KvCompile_DictIndexAdd(KvObject *dict, KvObject *key) KV_NOEXCEPT;
/// Stored index, or -1 when absent (no error) or when the lookup failed (error set).
KV_EXPORT Kv_ssize_t _KvCompile_DictIndex(KvObject *dict, KvObject *key) KV_NOEXCEPT;
/// New dict mapping each item of the list to its position.
KV_EXPORT KvObject *_KvCompile_ListToIndexDict(KvObject *list) KV_NOEXCEPT;
/// Index of o (borrowed) in the current unit's consts, merged through the cache; -1.
KV_EXPORT Kv_ssize_t _KvCompile_AddConst(KvCompiler *c, KvObject *o) KV_NOEXCEPT;
/// New reference to the cache's key for o (None/Ellipsis come back as themselves).
KV_EXPORT KvObject *_KvCompile_MergeConst(KvObject *cache, KvObject *o, int recursive) KV_NOEXCEPT;
/// Replaces *obj (a reference the caller owns) by its canonical instance. 0 or -1.
KV_EXPORT int _KvCompile_MergeIntoConstCache(KvObject *cache, KvObject **obj) KV_NOEXCEPT;
/// New list with each key's canonical instance at the key's index.
KV_EXPORT KvObject *_KvCompile_ConstsDictToList(KvObject *consts) KV_NOEXCEPT;
/// New reference: o with identifier-like strings interned and containers canonical.
KV_EXPORT KvObject *_KvCompile_InternConst(KvObject *cache, KvObject *o) KV_NOEXCEPT;

// ---- scope queries ----
/// Scope (1..5) of name in the current unit, or -1 (SystemError for an unknown name).
KV_EXPORT int _KvCompile_GetScope(KvCompiler *c, KvObject *name) KV_NOEXCEPT;
/// Scope (0..5) of name, looking through inlined comprehensions into their parents;
/// *entry (borrowed) becomes the entry that answered. -1 on error.
KV_EXPORT int _KvCompile_ScopeThroughInlined(KvSymtableEntry **entry, KvObject *name) KV_NOEXCEPT;
/// 1 while a try/finally/handler block of the current unit is open, else 0.
KV_EXPORT int _KvCompile_InImportRestrictingBlock(KvCompiler *c) KV_NOEXCEPT;
/// Records an annotated assignment for the unit's annotate function. When the entry is
/// conditional, *index receives a new reference to its index (an int); else untouched.
KV_EXPORT int _KvCompile_DeferAnnotation(KvCompiler *c, KvAstStmt *s, KvObject **index) KV_NOEXCEPT;

// ---- diagnostics ----
/// Raises SyntaxError at loc with the KvUnicode_FromFormat message; always -1.
KV_EXPORT int _KvCompile_RaiseSyntaxError(KvCompiler *c, KvSourceLocation loc, const char *format,
                                          ...) KV_NOEXCEPT;
/// SyntaxWarning at loc (nothing while suppress_warnings); 0, or -1 when it became an
/// error. May run Kavrel code.
KV_EXPORT int _KvCompile_IssueWarning(KvCompiler *c, KvSourceLocation loc, const char *format,
                                      ...) KV_NOEXCEPT;

// ---- assembly ----
/// Code flags, implicit return, graph, optimisation, lowering and assembly of the
/// current unit. New code object, or null.
KV_EXPORT KvObject *_KvCompile_OptimizeAndAssemble(KvCompiler *c, int add_none) KV_NOEXCEPT;
/// Steps after the flags for unit u: graph, optimise, lower, intern constants, build.
KV_EXPORT KvObject *_KvCompile_OptimizeAndAssembleUnit(KvCompileUnit *u, KvObject *const_cache,
                                                       int32_t code_flags, KvObject *filename) KV_NOEXCEPT;

// ---- future features ----
/// Scans the leading `from __future__` imports of a Module or Interactive tree into ff.
/// 1, or 0 with SyntaxError set.
KV_EXPORT int _KvFuture_ScanModule(KvFutureSet *ff, KvAstMod *mod, KvObject *filename) KV_NOEXCEPT;
/// Checks the names of one `from __future__ import` statement. 1, or 0 with the error.
KV_EXPORT int _KvFuture_CheckFeatures(KvFutureSet *ff, KvAstStmt *s, KvObject *filename) KV_NOEXCEPT;

}  // extern "C"
