// Objects/codeobject_lines.cpp: the language-level views of a code object's location
// table: co_lines() (merged address ranges per line) and co_positions() (one position per
// code unit). Each iterator owns its code object, which keeps the table bytes alive for
// the walker's pointers.

#include "internal/code.h"

#include "Kavrel.h"

namespace kv {
namespace {

struct LineIterator {
    KvObject ob_base;
    KvCodeObj *code;
    KvLineTableCursor cursor;
};

struct PositionsIterator {
    KvObject ob_base;
    KvCodeObj *code;
    KvLineTableCursor cursor;
    // Byte address of the next code unit to report. It advances by 2 per item and is compared with
    // cursor.range_end to decide when a new entry is due.
    int32_t offset;
    // Decoded once per table entry and reused for each code unit in it. The start line is not kept
    // here because the cursor already holds it as range_line.
    int32_t end_line, column, end_column;
};

// Only -1 means "no information"; a table can compute other negative lines, which stay ints.
KvObject *intOrNone(int v) { return v == -1 ? Kv_NewRef(Kv_None) : KvLong_FromLong(v); }

void lineIterDealloc(KvObject *self) {
    Kv_XDECREF(reinterpret_cast<KvObject *>(reinterpret_cast<LineIterator *>(self)->code));
    KvObject_Free(self);
}

void positionsIterDealloc(KvObject *self) {
    Kv_XDECREF(reinterpret_cast<KvObject *>(reinterpret_cast<PositionsIterator *>(self)->code));
    KvObject_Free(self);
}

KvObject *selfIter(KvObject *self) { return Kv_NewRef(self); }

// Consecutive entries on one line come out as one (start, end, line) item.
KvObject *lineIterNext(KvObject *self) {
    KvLineTableCursor &c = reinterpret_cast<LineIterator *>(self)->cursor;
    if (!_KvLineTable_NextAddressRange(&c)) return nullptr;
    int start = c.range_start, line = c.range_line;
    while (_KvLineTable_NextAddressRange(&c)) {
        if (c.range_line != line) {
            _KvLineTable_PreviousAddressRange(&c);
            break;
        }
    }
    KvObject *l = intOrNone(line);
    if (l == nullptr) return nullptr;
    // N hands the reference to l over to the tuple, so no decref follows here.
    return Kv_BuildValue("(iiN)", start, c.range_end, l);
}

KvObject *positionsIterNext(KvObject *self) {
    auto *it = reinterpret_cast<PositionsIterator *>(self);
    KvLineTableCursor &c = it->cursor;
    // A new entry is decoded only once offset has reached the end of the current one. An entry
    // covering 0 to 6 yields the same position three times, at offsets 0, 2 and 4.
    if (it->offset >= c.range_end) {
        if (!_KvLineTable_NextAddressRange(&c)) return nullptr;
        KvCodePosition pos;
        _KvLineTable_DecodeCurrent(&c, &pos);
        it->end_line = pos.end_line;
        it->column = pos.column;
        it->end_column = pos.end_column;
    }
    it->offset += 2;
    KvObject *a = intOrNone(c.range_line), *b = intOrNone(it->end_line), *d = intOrNone(it->column),
             *e = intOrNone(it->end_column);
    // All four objects are created before the test, so on failure whichever exist have to be
    // released; the XDECREF form skips the null ones.
    if (!a || !b || !d || !e) {
        Kv_XDECREF(a);
        Kv_XDECREF(b);
        Kv_XDECREF(d);
        Kv_XDECREF(e);
        return nullptr;
    }
    return Kv_BuildValue("(NNNN)", a, b, d, e);
}

// The static iterator types are completed on first use; later calls stop at the flag. False means
// KvType_Ready failed.
bool ready(KvTypeObject *t) { return (t->tp_flags & Kv_TPFLAGS_READY) || KvType_Ready(t) == 0; }

}  // namespace
}  // namespace kv

KvTypeObject _KvLineIterator_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "line_iterator",
    .tp_basicsize = sizeof(kv::LineIterator),
    .tp_dealloc = kv::lineIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_iter = kv::selfIter,
    .tp_iternext = kv::lineIterNext,
};

KvTypeObject _KvPositionsIterator_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "positions_iterator",
    .tp_basicsize = sizeof(kv::PositionsIterator),
    .tp_dealloc = kv::positionsIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_iter = kv::selfIter,
    .tp_iternext = kv::positionsIterNext,
};

KvObject *_KvCode_Lines(KvObject *self, KvObject *) noexcept {
    if (!kv::ready(&_KvLineIterator_Type)) return nullptr;
    auto *it = KvObject_New(kv::LineIterator, &_KvLineIterator_Type);
    if (it == nullptr) return nullptr;
    it->code = reinterpret_cast<KvCodeObj *>(Kv_NewRef(self));
    _KvCode_InitAddressRange(it->code, &it->cursor);
    return reinterpret_cast<KvObject *>(it);
}

KvObject *_KvCode_Positions(KvObject *self, KvObject *) noexcept {
    if (!kv::ready(&_KvPositionsIterator_Type)) return nullptr;
    auto *it = KvObject_New(kv::PositionsIterator, &_KvPositionsIterator_Type);
    if (it == nullptr) return nullptr;
    it->code = reinterpret_cast<KvCodeObj *>(Kv_NewRef(self));
    _KvCode_InitAddressRange(it->code, &it->cursor);
    it->offset = 0;
    it->end_line = it->column = it->end_column = -1;
    return reinterpret_cast<KvObject *>(it);
}
