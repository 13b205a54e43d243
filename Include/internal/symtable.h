// Include/internal/symtable.h: symbol tables. One entry per scope of a module tree, each
// mapping the names the scope uses to a flags word; after the analysis bits 12-15 of the
// word hold the name's scope.
#pragma once

#include <stdint.h>

#include "object.h"
#include "internal/compiler.h"

// ---- flags word of a name ----
namespace kv {
enum SymbolFlag : int32_t {
    DEF_GLOBAL = 1,        // declared global (also or-ed into the module's symbols)
    DEF_LOCAL = 2,         // assigned, deleted or otherwise bound
    DEF_PARAM = 4,         // parameter
    DEF_NONLOCAL = 8,      // declared nonlocal
    USE = 16,              // read
    DEF_FREE_CLASS = 64,   // free in a class body (set by the analysis)
    DEF_IMPORT = 128,      // bound by an import
    DEF_ANNOT = 256,       // annotated by a simple annotated assignment
    DEF_COMP_ITER = 512,   // bound as a comprehension's iteration target
    DEF_TYPE_PARAM = 1024, // a type parameter
    DEF_BOUND = DEF_LOCAL | DEF_PARAM | DEF_IMPORT,
};

inline constexpr int SCOPE_OFF = 12;
inline constexpr int SCOPE_MASK = 15;

/// Scope of a name: bits 12-15 of its flags word; 0 before the analysis.
enum SymbolScope : int32_t {
    LOCAL = 1,
    GLOBAL_EXPLICIT = 2,
    GLOBAL_IMPLICIT = 3,
    FREE = 4,
    CELL = 5,
};

/// Block types of entries.
enum BlockType : int32_t {
    TYPE_FUNCTION = 0,
    TYPE_CLASS = 1,
    TYPE_MODULE = 2,
    TYPE_ANNOTATION = 3,
    TYPE_TYPE_ALIAS = 4,
    TYPE_TYPE_PARAMETERS = 5,
    TYPE_TYPE_VARIABLE = 6,
    TYPE_INLINED_COMPREHENSION = 7,
};

/// comprehension_kind of an entry.
enum ComprehensionKind : int32_t {
    COMP_NONE = 0,
    COMP_LIST = 1,
    COMP_DICT = 2,
    COMP_SET = 3,
    COMP_GENEXP = 4,
};
}  // namespace kv

/// One scope: an object of type "symtable entry" (not tracked by the collector).
struct KvSymtableEntry {
    KvObject ob_base;
    KvObject *id;               // int: the key; key of the table's blocks dict
    KvObject *symbols;          // dict name -> flags word (int), in order of first mention
    KvObject *name;             // str: block name
    KvObject *function_name;    // str or null: the function of an annotation block
    KvObject *varnames;         // list: parameters in order
    KvObject *children;         // list: child entries in the order opened
    KvObject *directives;       // list or null: (name, line, col, end line, end col)
    KvObject *mangled_names;    // set or null: only these names are mangled
    int32_t type;               // kv::BlockType
    const char *scope_description;  // TYPE_TYPE_VARIABLE: what it evaluates, else null
    int32_t nested;
    unsigned generator : 1;
    unsigned coroutine : 1;
    unsigned annotations_used : 1;
    int32_t comprehension_kind;  // kv::ComprehensionKind
    unsigned varargs : 1;
    unsigned varkeywords : 1;
    unsigned unused_bit2_ : 1;
    unsigned needs_class_closure : 1;
    unsigned needs_classdict : 1;
    unsigned comp_iter_target : 1;
    unsigned can_see_class_scope : 1;
    unsigned has_docstring : 1;
    unsigned method : 1;
    unsigned has_conditional_annotations : 1;
    unsigned in_conditional_block : 1;
    unsigned in_try_block : 1;
    unsigned in_unevaluated_annotation : 1;
    int32_t comp_iter_expr;
    int32_t lineno;
    int32_t end_lineno;
    int32_t col_offset;
    int32_t end_col_offset;
    KvSymtableEntry *annotation_block;  // owned, or null
    KvSymtableEntry *comp_parent;       // borrowed, or null
};

/// The table of one compilation.
struct KvSymtable {
    KvObject *filename;          // owned; for error locations
    KvSymtableEntry *current;    // the entry being filled (borrowed)
    KvSymtableEntry *top;        // the module's entry (borrowed; blocks owns it)
    KvObject *blocks;            // dict: entry id -> entry
    KvObject *stack;             // list: open entries, innermost last
    KvObject *global_symbols;    // borrowed: the module entry's symbols
    KvObject *private_name;      // borrowed: class name for mangling, or null
    KvFutureSet *future;         // the compiler's record (features also carry the flags)
};

extern "C" {
KV_EXPORT_DATA(KvTypeObject) _KvSymtableEntry_Type;  // "symtable entry"

/// New table with every entry analysed, or null with the error set.
KV_EXPORT KvSymtable *_KvSymtable_FromModule(KvAstMod *mod, KvObject *filename, KvFutureSet *future) KV_NOEXCEPT;
/// Releases the file name, blocks and stack and frees the table; null is fine. Entries
/// live on while someone else holds them.
KV_EXPORT void _KvSymtable_Release(KvSymtable *st) KV_NOEXCEPT;
/// New reference to the entry registered under key; KeyError "unknown symbol table
/// entry" when there is none. Keys are node addresses (see kvSymtableKey).
KV_EXPORT KvSymtableEntry *_KvSymtable_EntryForNode(KvSymtable *st, const void *key) KV_NOEXCEPT;
/// The name's flags word, 0 when absent, -1 on error.
KV_EXPORT int _KvSymtable_LookupFlags(KvSymtableEntry *ste, KvObject *name) KV_NOEXCEPT;
/// (flags >> 12) & 15 of the name, 0 when absent, -1 on error.
KV_EXPORT int _KvST_GetScope(KvSymtableEntry *ste, KvObject *name) KV_NOEXCEPT;
/// 1 for "__class__", "__classdict__" and "__conditional_annotations__", else 0.
KV_EXPORT int _KvSymtable_IsClassImplicitName(KvObject *name) KV_NOEXCEPT;
/// Mangles name with private_name unless the entry's mangled_names set exists and lacks
/// it. New reference or null. private_name and ste may be null.
KV_EXPORT KvObject *_KvSymtable_MaybeMangle(KvObject *private_name, KvSymtableEntry *ste,
                                            KvObject *name) KV_NOEXCEPT;
/// Decides every name's scope; 1, or 0 with the error set. Called by FromModule.
KV_EXPORT int _KvSymtable_Analyze(KvSymtable *st) KV_NOEXCEPT;
}

/// Key under which an entry is registered: a node's address, plus one for the second
/// entry of one node (a TypeVar's default). Module/class annotation blocks use the
/// owner entry's id value plus one: kvSymtableKey(_KvSymtable_EntryKey(ste), 1).
inline const void *kvSymtableKey(const void *node, int plus = 0) {
    return reinterpret_cast<const char *>(node) + plus;
}
/// The integer key of an entry (its id), as an address; null when ste is null.
extern "C" KV_EXPORT const void *_KvSymtable_EntryKey(const KvSymtableEntry *ste) KV_NOEXCEPT;
