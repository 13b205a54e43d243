// Modules/_sqlite3/sqlite_row.cpp: the Row type, a row factory whose rows answer to column
// positions and (ASCII case-insensitive) column names, hash and compare by value.
#include "sqlite_internal.h"

#include <cstring>

namespace kv::sqlite {
namespace {

// Wraps a tuple of values together with the cursor's column description, so that one row can be
// read by position, name or slice. rowNew takes the description from the cursor once and holds its
// own reference; the other methods work from these two fields alone. Access by name goes from
// rowSubscript through nameMatches to a position, and tupleItem then does the bounds check. A None
// description means there are no column names: lookup by name then fails and keys() is empty.
Row *asRow(KvObject *op) noexcept { return reinterpret_cast<Row *>(op); }

KvObject *rowNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    ModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    // Keywords are for a subclass that initialises its rows itself; one that keeps our initialisation passes none.
    if ((type == st->RowType || type->tp_init == st->RowType->tp_init) && kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", "Row");
        return nullptr;
    }
    // Exactly two arguments, the cursor and the data tuple. Both are checked before allocation, so
    // no half-filled row has to be undone.
    if (!_KvArg_CheckPositional("Row", KvTuple_GET_SIZE(args), 2, 2)) return nullptr;
    KvObject *cursor = KvTuple_GET_ITEM(args, 0);
    KvObject *data = KvTuple_GET_ITEM(args, 1);
    if (!KvObject_IsInstance(cursor, reinterpret_cast<KvObject *>(st->CursorType))) {
        if (!KvErr_Occurred()) _KvArg_BadArgument("Row", "argument 1", st->CursorType->tp_name, cursor);
        return nullptr;
    }
    if (!KvTuple_Check(data)) {
        _KvArg_BadArgument("Row", "argument 2", "tuple", data);
        return nullptr;
    }
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) return nullptr;
    KvObject *desc = reinterpret_cast<Cursor *>(cursor)->description;
    asRow(op)->data = Kv_NEWREF(data);
    // A cursor without a description is recorded as None, never as null, so the other methods need
    // to test for one case only.
    asRow(op)->description = Kv_NEWREF(desc ? desc : Kv_None);
    return op;
}

int rowClear(KvObject *op) noexcept {
    Kv_CLEAR(asRow(op)->data);
    Kv_CLEAR(asRow(op)->description);
    return 0;
}

// An instance of a heap type owns a reference to its type, so the type is visited along with the
// fields. rowDealloc drops that reference.
int rowTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asRow(op)->data);
    Kv_VISIT(asRow(op)->description);
    return 0;
}

// The order matters: the type is saved before the object goes, the row is untracked before its
// fields are cleared so the collector can't meet it half torn down, and the type is released last
// because its tp_free is still needed.
void rowDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    rowClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

Kv_ssize_t rowLength(KvObject *op) noexcept { return KvTuple_GET_SIZE(asRow(op)->data); }

/// The item at a position already adjusted by the caller (no second wrap-around).
KvObject *tupleItem(KvObject *data, Kv_ssize_t i) noexcept { return Kv_XNEWREF(KvTuple_GetItem(data, i)); }

KvObject *rowItem(KvObject *op, Kv_ssize_t i) noexcept { return tupleItem(asRow(op)->data, i); }

/// 1 when `name` matches `key` (== first, then ASCII case-insensitively), 0 if not, -1 on error.
int nameMatches(KvObject *name, KvObject *key) noexcept {
    int eq = KvObject_RichCompareBool(name, key, KvCmp_EQUAL);
    // Passes on both a match (1) and an error (-1); only a plain "not equal" goes on to the
    // case-insensitive comparison.
    if (eq != 0) return eq;
    if (!KvUnicode_Check(name) || !KvUnicode_Check(key)) return 0;
    Kv_ssize_t n1, n2;
    const char *a = KvUnicode_AsUTF8AndSize(name, &n1);
    if (!a) return -1;
    const char *b = KvUnicode_AsUTF8AndSize(key, &n2);
    if (!b) return -1;
    // Folding ASCII case never changes the number of bytes, so names of different length can't
    // match.
    if (n1 != n2) return 0;
    for (Kv_ssize_t i = 0; i < n1; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded. A name with any other character matches solely through
        // the exact comparison above, so "É" does not find "é".
        if (x >= 0x80 || y >= 0x80) return 0;
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return 0;
    }
    return 1;
}

// An int is a position, a str a column name, and a slice goes to the tuple and yields what the
// tuple returns, not a Row. Other key types raise IndexError.
KvObject *rowSubscript(KvObject *op, KvObject *key) noexcept {
    Row *self = asRow(op);
    if (KvLong_Check(key)) {
        // An int too large for Kv_ssize_t is reported as IndexError, like any other position out
        // of range.
        Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // With three columns, -1 becomes 2, while -4 becomes -1 and fails in tupleItem, which does
        // not wrap a second time.
        if (i < 0) i += KvTuple_GET_SIZE(self->data);
        return tupleItem(self->data, i);
    }
    if (KvUnicode_Check(key)) {
        if (self->description == Kv_None) {
            KvErr_Format(KvExc_IndexError, "No item with key %R", key);
            return nullptr;
        }
        Kv_ssize_t n = KvTuple_GET_SIZE(self->description);
        // The first match from the left wins, and an exact match gets no preference over an
        // earlier one that differs in case: with columns "a" and "A", row["A"] returns the value
        // of "a".
        for (Kv_ssize_t i = 0; i < n; i++) {
            KvObject *name = KvTuple_GET_ITEM(KvTuple_GET_ITEM(self->description, i), 0);
            int m = nameMatches(name, key);
            if (m < 0) return nullptr;
            if (m) return tupleItem(self->data, i);
        }
        KvErr_SetString(KvExc_IndexError, "No item with that key");
        return nullptr;
    }
    if (KvSlice_Check(key)) return KvObject_GetItem(self->data, key);
    KvErr_SetString(KvExc_IndexError, "Index must be int or string");
    return nullptr;
}

// Builds a new list on each call, in column order, with duplicate names kept and their case
// unchanged.
KvObject *rowKeys(KvObject *op, KvObject *) noexcept {
    Row *self = asRow(op);
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    if (self->description == Kv_None) return list.release();
    Kv_ssize_t n = KvTuple_GET_SIZE(self->description);
    for (Kv_ssize_t i = 0; i < n; i++) {
        if (KvList_Append(list.get(), KvTuple_GET_ITEM(KvTuple_GET_ITEM(self->description, i), 0)) < 0) return nullptr;
    }
    return list.release();
}

// Iterates over the values, not the names, unlike a dict.
KvObject *rowIter(KvObject *op) noexcept { return KvObject_GetIter(asRow(op)->data); }

// Combines the same two fields that rowRichcompare compares, so equal rows get equal hashes. A row
// holding an unhashable value fails with that value's error.
Kv_hash_t rowHash(KvObject *op) noexcept {
    Kv_hash_t a = KvObject_Hash(asRow(op)->description);
    if (a == -1) return -1;
    Kv_hash_t b = KvObject_Hash(asRow(op)->data);
    if (b == -1) return -1;
    Kv_hash_t h = a ^ b;
    // -1 is reserved for errors, so a real result of -1 is moved to -2.
    return h == -1 ? -2 : h;
}

// Only == and != against another Row are answered here; ordering and other operands, plain tuples
// included, give NotImplemented. Rows with equal values but different descriptions are unequal.
KvObject *rowRichcompare(KvObject *op, KvObject *other, int opid) noexcept {
    if (opid != KvCmp_EQUAL && opid != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    ModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    int isRow = KvObject_IsInstance(other, reinterpret_cast<KvObject *>(st->RowType));
    if (isRow < 0) return nullptr;
    if (!isRow) Kv_RETURN_NOTIMPLEMENTED;
    int eq = KvObject_RichCompareBool(asRow(op)->description, asRow(other)->description, KvCmp_EQUAL);
    if (eq < 0) return nullptr;
    // With equal descriptions the data decides, and passing opid on lets the tuple comparison
    // answer != directly. With different ones the result below is False for == and True for !=.
    if (eq) return KvObject_RichCompare(asRow(op)->data, asRow(other)->data, opid);
    return KvBool_FromLong(opid == KvCmp_NOT_EQUAL);
}

KvMethodEntry rowMethods[] = {
    {"keys", KV_CFUNC(rowKeys), METH_ZEROARGS, "keys($self, /)\n--\n\nReturns the keys of the row."},
    {nullptr, nullptr, 0, nullptr},
};

// Length is given in both the mapping and the sequence slots. Subscripts in the language go
// through rowSubscript, which accepts names and slices; rowItem serves callers of the sequence
// interface, which pass a plain position.
KvSlotEntry rowSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(rowNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(rowDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(rowTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(rowClear)},
    {Kv_tp_hash, reinterpret_cast<void *>(rowHash)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(rowRichcompare)},
    {Kv_tp_iter, reinterpret_cast<void *>(rowIter)},
    {Kv_tp_methods, rowMethods},
    {Kv_mp_length, reinterpret_cast<void *>(rowLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(rowSubscript)},
    {Kv_sq_length, reinterpret_cast<void *>(rowLength)},
    {Kv_sq_item, reinterpret_cast<void *>(rowItem)},
    {0, nullptr},
};

}  // namespace

// Kv_TPFLAGS_HAVE_GC goes with the traverse and clear slots and the untracking in rowDealloc.
// Kv_TPFLAGS_BASETYPE permits subclasses, which is why rowNew looks at the type it is given.
KvType_Spec rowSpec = {"sqlite3.Row", static_cast<int32_t>(sizeof(Row)), 0,
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                       rowSlots};

}  // namespace kv::sqlite
