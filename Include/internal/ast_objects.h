// Include/internal/ast_objects.h: syntax trees as objects. The node classes of the `_ast`
// module and the two converters (records to objects, objects to records) all read one table
// made from the rows of internal/ast_nodes.def: names, field order, field types, kind
// numbers and record offsets cannot drift apart between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kavrel.h"
#include "internal/ast.h"

namespace kv::ast {

/// Every type a field can have: the leaves, the enumerations, then the node categories and
/// single records in the order the module publishes them.
enum class T : uint8_t {
    identifier, string, constant, int_,
    mod, stmt, expr, expr_context, boolop, operator_, unaryop, cmpop, comprehension, excepthandler,
    arguments, arg, keyword, alias, withitem, match_case, pattern, type_ignore, type_param,
};
inline constexpr int kTypeCount = static_cast<int>(T::type_param) + 1;
inline constexpr int kFirstNodeType = static_cast<int>(T::mod);

/// REQ and OPT as in the rows; NUM a plain `int`; OPTSEQ a list whose entries may be None.
enum class Card : uint8_t { REQ, OPT, NUM, OPTSEQ };

struct Field {
    const char *name;
    T type;
    bool seq;
    Card card;
    uint16_t offset;  // in the record
};

/// A kind of a sum category (kind number from 1) or a single record (kind 0).
struct Kind {
    T category;
    const char *name;
    int32_t kind;
    uint8_t nfields;
    Field fields[8];
};

/// A member of an enumeration, numbered from 1.
struct Enumerator {
    T enumeration;
    const char *name;
    int32_t value;
};

/// What the converters need of a category: its record size and where its positions are.
struct Category {
    T type;
    const char *name;
    enum Shape : uint8_t { Sum, Product, Enumeration } shape;
    bool positions;          // lineno, col_offset, end_lineno, end_col_offset
    uint16_t recordSize;
    uint16_t positionOffset;  // of lineno; the four are consecutive 32-bit ints
};

extern const Kind kKinds[];
extern const int kKindCount;
extern const Enumerator kEnumerators[];
extern const int kEnumeratorCount;
extern const Category kCategories[kTypeCount];  // indexed by T; leaves have a zero record size

inline const Category &category(T t) { return kCategories[static_cast<int>(t)]; }

}  // namespace kv::ast

/// One interpreter's node classes, enumerator singletons and interned names.
struct KvAstState {
    KvObject *AST;
    KvObject *categoryClass[kv::ast::kTypeCount];  // null for the leaf types
    KvObject **kindClass;                          // per row of kKinds (single records: their class)
    KvObject **enumClass;                          // per row of kEnumerators
    KvObject **enumSingleton;
    KvObject *abstractClasses;                     // set
    KvObject **fieldNames;                         // kKindCount * 8: by kind row, then field
    KvObject *fieldsName, *attributesName, *fieldTypesName, *matchArgsName, *dictName;
    KvObject *lineno, *col_offset, *end_lineno, *end_col_offset;
};

extern "C" {
/// The calling interpreter's state, made on first use; null with the error set.
KV_EXPORT KvAstState *_KvAST_GetState(void) KV_NOEXCEPT;
/// Releases an interpreter's state when it is cleared.
KV_EXPORT void _KvAST_FiniState(KvInterpreterState *interp) KV_NOEXCEPT;
// KvAST_IsNode, KvAST_ModuleToObject and KvAST_ObjectToModule are in tolvane/ast.h.
KV_EXPORT KvObject *KvInit__ast(void) KV_NOEXCEPT;
}

namespace kv::ast {
/// Interned name of field `field` of kind row `kind` (borrowed from the state).
inline KvObject *fieldName(KvAstState *state, int kind, int field) noexcept {
    return state->fieldNames[kind * 8 + field];
}
/// The kind row of a category's kind number, or -1.
int kindRow(T category, int32_t kind) noexcept;
}  // namespace kv::ast
