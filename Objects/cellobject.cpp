// Objects/cellobject.cpp: the cell, a one-slot box shared by a defining frame and its closures.
// Invariant: ob_ref is an owned reference or null (empty); stores publish the new contents
// before the old ones are released, so a destructor run by the release sees the update.

#include "cellobject.h"

#include "Kavrel.h"

namespace kv {
namespace {

// Implements a type whose whole state is the slot ob_ref, together with the native functions that
// work on it. KvCell_New fills the slot before the collector can see the object; the cell_contents
// attribute and KvCell_Get and KvCell_Set then read and replace it. Readers receive their own
// reference, and stores take one of their own instead of consuming the caller's. An empty slot
// raises ValueError through the attribute, while KvCell_Get returns null for it without an
// exception.
inline KvCellObject *asCell(KvObject *op) noexcept { return reinterpret_cast<KvCellObject *>(op); }

// Untracking comes first because releasing the contents can run arbitrary code, and a collection
// during it must not visit a half-destroyed cell.
void cellDealloc(KvObject *op) {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asCell(op)->ob_ref);
    KvObject_GC_Del(op);
}

int cellTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    Kv_VISIT(asCell(op)->ob_ref);
    return 0;
}

// Emptying the slot breaks a cycle such as a closure whose cell holds the closure itself. The cell
// stays usable and simply reads as empty.
int cellClear(KvObject *op) {
    Kv_CLEAR(asCell(op)->ob_ref);
    return 0;
}

KvObject *cellRepr(KvObject *op) {
    KvObject *ref = asCell(op)->ob_ref;
    if (ref == nullptr) return KvUnicode_FromFormat("<cell at %p: empty>", op);
    return KvUnicode_FromFormat("<cell at %p: %.80s object at %p>", op, KV_TYPE(ref)->tp_name, ref);
}

// Empty cells order before full ones; the row is the outcome for each comparison code.
KvObject *cellRichCompare(KvObject *a, KvObject *b, int op) {
    if (!KvCell_Check(a) || !KvCell_Check(b)) Kv_RETURN_NOTIMPLEMENTED;
    // The comparison can run code that stores into either cell, so both contents are held by extra
    // references until it is done.
    KvObject *x = Kv_XNEWREF(asCell(a)->ob_ref);
    KvObject *y = Kv_XNEWREF(asCell(b)->ob_ref);
    KvObject *result;
    if (x != nullptr && y != nullptr) {
        result = KvObject_RichCompare(x, y, op);
    } else {
        // With a empty and b full, order is 0 - 1 = -1, so less, less-or-equal and not-equal
        // answer true. Two empty cells give 0 and compare equal.
        int order = (x != nullptr) - (y != nullptr);  // -1: a empty only, 1: b empty only
        bool answer = false;
        switch (op) {
        case KvCmp_LESS: answer = order < 0; break;
        case KvCmp_LESS_EQUAL: answer = order <= 0; break;
        case KvCmp_EQUAL: answer = order == 0; break;
        case KvCmp_NOT_EQUAL: answer = order != 0; break;
        case KvCmp_GREATER: answer = order > 0; break;
        case KvCmp_GREATER_EQUAL: answer = order >= 0; break;
        }
        result = Kv_NEWREF(answer ? Kv_True : Kv_False);
    }
    Kv_XDECREF(x);
    Kv_XDECREF(y);
    return result;
}

// No argument leaves contents null and makes an empty cell, whereas an explicit None makes a full
// one.
KvObject *cellNew(KvTypeObject *, KvObject *args, KvObject *kwargs) {
    KvObject *contents = nullptr;
    if (!_KvArg_NoKeywords("cell", kwargs)) return nullptr;
    if (!KvArg_UnpackTuple(args, "cell", 0, 1, &contents)) return nullptr;
    return KvCell_New(contents);
}

KvObject *cellGetContents(KvObject *op, void *) {
    KvObject *ref = asCell(op)->ob_ref;
    if (ref == nullptr) {
        KvErr_SetString(KvExc_ValueError, "Cell is empty");
        return nullptr;
    }
    return Kv_NEWREF(ref);
}

// Deleting the attribute arrives as a null value and empties the cell; doing so to an empty cell
// succeeds too.
int cellSetContents(KvObject *op, KvObject *value, void *) {
    Kv_XSETREF(asCell(op)->ob_ref, Kv_XNEWREF(value));
    return 0;
}

KvGetSetEntry cellGetSet[] = {
    {"cell_contents", cellGetContents, cellSetContents, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvCell_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "cell",
    .tp_basicsize = sizeof(KvCellObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::cellDealloc,
    .tp_repr = kv::cellRepr,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "cell([contents])\n--\n\n"
              "Create a new cell object.\n\n"
              "  contents\n"
              "    the contents of the cell. If not specified, the cell will be empty,\n"
              "    and further attempts to access its cell_contents attribute will\n"
              "    raise a ValueError.",
    .tp_traverse = kv::cellTraverse,
    .tp_clear = kv::cellClear,
    .tp_richcompare = kv::cellRichCompare,
    .tp_getset = kv::cellGetSet,
    .tp_new = kv::cellNew,
};

KvObject *KvCell_New(KvObject *obj) noexcept {
    KvCellObject *op = KvObject_GC_New(KvCellObject, &KvCell_Type);
    if (op == nullptr) return nullptr;
    // The slot is set before tracking starts, since a collection would otherwise traverse an
    // uninitialised pointer.
    op->ob_ref = Kv_XNEWREF(obj);
    KvObject_GC_Track(op);
    return reinterpret_cast<KvObject *>(op);
}

// Null means either an empty cell or a wrong argument; only the second sets an exception, so
// callers must check for one to tell them apart.
KvObject *KvCell_Get(KvObject *cell) noexcept {
    if (cell == nullptr || !KvCell_Check(cell)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return Kv_XNEWREF(kv::asCell(cell)->ob_ref);
}

// A null obj empties the cell. The caller keeps its own reference to obj in every case.
int KvCell_Set(KvObject *cell, KvObject *obj) noexcept {
    if (cell == nullptr || !KvCell_Check(cell)) {
        KvErr_BadInternalCall();
        return -1;
    }
    Kv_XSETREF(kv::asCell(cell)->ob_ref, Kv_XNEWREF(obj));
    return 0;
}

}  // extern "C"
