// Kavrel/ast_to_object.cpp: a syntax tree as a graph of node objects, for compile() asked for
// a tree. One walk over the node table serves every category: each record becomes an
// instance of its kind's class made without running __init__, with every field set (None
// for an absent one, a fresh list for a sequence) and then the positions.

#include "internal/ast_objects.h"

#include "internal/eval_entry.h"
#include "internal/ref.h"

namespace kv::ast {
namespace {

// Rebuilds a tree of C records as objects by mutual recursion. KvAST_ModuleToObject fetches the
// state and starts at the root; nodeToObject finds the record's row, then sends each field slot to
// seqToObject or leafToObject, and leafToObject comes back to nodeToObject for child records. The
// state supplies the classes, the shared enumeration instances and the attribute names, so it must
// exist before the walk starts. A null result means an exception is set, and the levels above give
// up in turn, dropping what they had built.
KvObject *nodeToObject(KvAstState *st, T type, const void *rec) noexcept;

/// The shared instance of an enumeration member; a number outside the enumeration is a
/// corrupt tree.
KvObject *enumToObject(KvAstState *st, T type, int32_t value) noexcept {
    // Separate enumerations can use the same numbers, so both the enumeration and the value must
    // match.
    for (int e = 0; e < kEnumeratorCount; ++e)
        if (kEnumerators[e].enumeration == type && kEnumerators[e].value == value)
            return Kv_NewRef(st->enumSingleton[e]);
    KvErr_BadInternalCall();
    return nullptr;
}

// Takes the address of the storage, not the value, because the type decides how to read it: as an
// object pointer, a 32-bit integer or a pointer to a child record.
KvObject *leafToObject(KvAstState *st, T type, const unsigned char *slot) noexcept {
    switch (type) {
    case T::identifier:
    case T::string:
    case T::constant: {
        KvObject *o = *reinterpret_cast<KvObject *const *>(slot);
        return Kv_NewRef(o ? o : Kv_None);
    }
    case T::int_:
        return KvLong_FromLong(*reinterpret_cast<const int32_t *>(slot));
    case T::expr_context:
    case T::boolop:
    case T::operator_:
    case T::unaryop:
    case T::cmpop:
        return enumToObject(st, type, *reinterpret_cast<const int32_t *>(slot));
    default:
        return nodeToObject(st, type, *reinterpret_cast<const void *const *>(slot));
    }
}

KvObject *seqToObject(KvAstState *st, const Field &f, const void *seqPtr) noexcept {
    // Comparison operators sit in an integer sequence, so the pointer loop below would take their
    // numbers for addresses.
    if (f.type == T::cmpop) {
        auto *seq = static_cast<const KvAstIntSeq *>(seqPtr);
        Kv_ssize_t n = kvAstSeqLen(seq);
        Ref list(KvList_New(n));
        if (!list) return nullptr;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            KvObject *item = enumToObject(st, T::cmpop, seq->elements[i]);
            if (!item) return nullptr;
            KvList_SET_ITEM(list.get(), i, item);
        }
        return list.release();
    }
    auto *seq = static_cast<const KvAstSeq *>(seqPtr);
    Kv_ssize_t n = kvAstSeqLen(seq);
    Ref list(KvList_New(n));
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        void *elem = seq->elements[i];
        // The address of the local copy is passed so that leafToObject can read the element as if
        // it were a field slot of a record.
        KvObject *item = leafToObject(st, f.type, reinterpret_cast<const unsigned char *>(&elem));
        if (!item) return nullptr;
        KvList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

KvObject *nodeToObject(KvAstState *st, T type, const void *rec) noexcept {
    if (!rec) Kv_RETURN_NONE;
    const Category &cat = category(type);
    // A sum category starts its record with a 32-bit kind that picks the row; for other shapes
    // nothing is read from the record and 0 is passed.
    int row = cat.shape == Category::Sum ? kindRow(type, *static_cast<const int32_t *>(rec)) : kindRow(type, 0);
    if (row < 0) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (Kv_EnterRecursiveCall("during  ast construction")) return nullptr;
    struct Leave {
        // Runs on every return below, so the enter above stays balanced even when a field fails
        // halfway.
        ~Leave() { Kv_LeaveRecursiveCall(); }
    } leave;
    auto *cls = reinterpret_cast<KvTypeObject *>(st->kindClass[row]);
    Ref obj(cls->tp_alloc(cls, 0));
    if (!obj) return nullptr;
    auto *base = static_cast<const unsigned char *>(rec);
    const Kind &k = kKinds[row];
    for (int i = 0; i < k.nfields; ++i) {
        const Field &f = k.fields[i];
        Ref value(f.seq ? seqToObject(st, f, *reinterpret_cast<const void *const *>(base + f.offset))
                        : leafToObject(st, f.type, base + f.offset));
        if (!value || KvObject_SetAttr(obj.get(), fieldName(st, row, i), value.get()) < 0) return nullptr;
    }
    if (cat.positions) {
        auto *pos = reinterpret_cast<const int32_t *>(base + cat.positionOffset);
        KvObject *names[] = {st->lineno, st->col_offset, st->end_lineno, st->end_col_offset};
        for (int i = 0; i < 4; ++i) {
            Ref value(KvLong_FromLong(pos[i]));
            if (!value || KvObject_SetAttr(obj.get(), names[i], value.get()) < 0) return nullptr;
        }
    }
    return obj.release();
}

}  // namespace
}  // namespace kv::ast

extern "C" KvObject *KvAST_ModuleToObject(KvAstMod *mod) noexcept {
    KvAstState *st = _KvAST_GetState();
    if (!st) return nullptr;
    return kv::ast::nodeToObject(st, kv::ast::T::mod, mod);
}
