// Kavrel/codegen_impl.h: helpers shared by the code-generator files (Kavrel/codegen*.cpp).
// Every generator takes the compiler state, appends to the current unit's instruction
// sequence and returns 0, or -1 with the exception set; nothing is rolled back on failure
// because the first failure abandons the whole compilation.
#pragma once

#include "internal/codegen.h"

#include "internal/ast.h"
#include "internal/compiler.h"
#include "internal/instruction_sequence.h"
#include "internal/opcode.h"
#include "internal/symtable.h"

#include "errors.h"
#include "exceptions.h"
#include "typeobject.h"
#include "unicodeobject.h"
#include "internal/call.h"
#include "internal/unicode.h"

#include <string.h>

namespace kv::cg {

using namespace kv::Op;

using Loc = KvSourceLocation;

inline constexpr Loc kNoLoc = kvNoLocation;

template <class Node>
inline Loc locOf(const Node *n) {
    return kvLocationOf(n);
}

inline KvCompileUnit *unit(KvCompiler *c) { return c->unit; }
inline KvSymtableEntry *entry(KvCompiler *c) { return c->unit->symtable_entry; }

/// Appends one instruction to the current unit; 0 or -1 (MemoryError).
[[nodiscard]] int emit(KvCompiler *c, Loc loc, int opcode, int oparg = 0);
/// A fresh label of the current unit's sequence (never fails).
int newLabel(KvCompiler *c);
/// Binds the label to the next appended instruction; 0 or -1.
[[nodiscard]] int useLabel(KvCompiler *c, int label);

/// Interned identifier for a fixed ASCII name; borrowed, or null with the error set.
KvObject *ident(KvIdentifierRecord *rec);

/// The block-stack operations; push fails with SyntaxError past the nesting limit; pop names
/// the kind it expects on top (-1: any).
[[nodiscard]] int pushBlock(KvCompiler *c, int kind, int body_label, Loc loc, int exit_label,
                            const void *payload);
void popBlock(KvCompiler *c, int kind);

/// Symbol-table facts used across the files.
bool isFunctionLike(int block_type);
bool isFunctionLike(KvSymtableEntry *e);

/// Node predicates.
bool isConstantExpr(const KvAstExpr *e);
bool isAsciiName(KvObject *name, const char *text);

/// Sequence helpers (a null sequence is empty).
template <class T>
inline T *at(KvAstTypedSeq<T> *seq, Kv_ssize_t i) {
    return seq->elements[i];
}

/// The native-stack check of the recursive generators: 0, or -1 with RecursionError.
inline int guardStack() { return kv::stackGuard(_KvThreadState_GET(), " during compilation"); }

/// Generates every statement of a sequence.
[[nodiscard]] int statements(KvCompiler *c, KvAstStmtSeq *body);

/// The location of an attribute name inside a multi-line attribute access.
Loc attributeStart(Loc loc, const KvAstExpr *attribute);

}  // namespace kv::cg

