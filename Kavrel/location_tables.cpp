// Kavrel/location_tables.cpp: the byte formats of the location table and the exception
// table: writers (used by the assembler) and readers (line lookups, positions, handler
// search). Both formats are marshalled, so the writers must reproduce bytes exactly.
//
// Location entries start with a byte that has bit 7 set (code in bits 3-6, units - 1 in
// bits 0-2); every other byte has bit 7 clear, which is what lets the walker step back.

#include "internal/code.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/monitoring_engine.h"

namespace kv {
namespace {

constexpr int kCodeShort0 = 0, kCodeOneLine0 = 10, kCodeNoColumn = 13, kCodeLong = 14, kCodeNone = 15;

constexpr int entryCode(uint8_t first) { return (first >> 3) & 15; }
constexpr int entryUnits(uint8_t first) { return (first & 7) + 1; }

// ---- varints of the location table: 6-bit groups, least significant first ----

void putVarint(TableWriter &w, uint32_t v) {
    while (v >= 64) {
        w.put(static_cast<uint8_t>(0x40 | (v & 63)));
        v >>= 6;
    }
    w.put(static_cast<uint8_t>(v));
}

void putSignedVarint(TableWriter &w, int32_t v) {
    // Zig-zag; computed in 32-bit unsigned so the most negative delta cannot overflow.
    uint32_t u = v < 0 ? ((0u - static_cast<uint32_t>(v)) << 1) | 1u : static_cast<uint32_t>(v) << 1;
    putVarint(w, u);
}

// Readers never run past `end`: a truncated table reads as if it ended there.
uint32_t readVarint(const uint8_t *&p, const uint8_t *end) {
    uint32_t v = 0;
    unsigned shift = 0;
    while (p < end) {
        uint8_t b = *p++;
        if (shift < 32) v |= static_cast<uint32_t>(b & 63) << shift;
        shift += 6;
        if (!(b & 64)) break;
    }
    return v;
}

int32_t readSignedVarint(const uint8_t *&p, const uint8_t *end) {
    uint32_t u = readVarint(p, end);
    return (u & 1) ? -static_cast<int32_t>(u >> 1) : static_cast<int32_t>(u >> 1);
}

// Line delta of the entry whose first byte is at p.
int32_t lineDelta(const uint8_t *p, const uint8_t *end) {
    int code = entryCode(*p);
    const uint8_t *q = p + 1;
    if (code == kCodeNoColumn || code == kCodeLong) return readSignedVarint(q, end);
    if (code >= kCodeOneLine0 && code < kCodeNoColumn) return code - kCodeOneLine0;
    return 0;
}

// Start of the entry that ends right before p (there must be one).
const uint8_t *entryStartBefore(const uint8_t *p) {
    do {
        --p;
    } while (!(*p & 0x80));
    return p;
}

const uint8_t *nextEntryStart(const uint8_t *p, const uint8_t *end) {
    ++p;
    while (p < end && !(*p & 0x80)) ++p;
    return p;
}

void writeOneEntry(LocationWriter &lw, int32_t line, int32_t endLine, int32_t col, int32_t endCol, int n) {
    TableWriter &w = lw.out;
    const uint8_t len = static_cast<uint8_t>(n - 1);
    auto first = [&](int code) { w.put(static_cast<uint8_t>(0x80 | (code << 3) | len)); };
    if (line < 0) {
        first(kCodeNone);
        return;
    }
    if (col < 0 || endCol < 0) {
        if (endLine == line || endLine < 0) {
            first(kCodeNoColumn);
            putSignedVarint(w, line - lw.currentLine);
            lw.currentLine = line;
            return;
        }
    } else if (endLine == line) {
        int32_t delta = line - lw.currentLine;
        if (delta == 0 && col < 80 && endCol >= col && endCol < col + 16) {
            first(kCodeShort0 + (col >> 3));
            w.put(static_cast<uint8_t>(((col & 7) << 4) | (endCol - col)));
            return;
        }
        if (delta >= 0 && delta <= 2 && col < 128 && endCol < 128) {
            first(kCodeOneLine0 + delta);
            w.put(static_cast<uint8_t>(col));
            w.put(static_cast<uint8_t>(endCol));
            lw.currentLine = line;
            return;
        }
    }
    first(kCodeLong);
    putSignedVarint(w, line - lw.currentLine);
    // Malformed ranges (end before start) still terminate: the value is taken modulo 2^32.
    putVarint(w, static_cast<uint32_t>(endLine - line));
    putVarint(w, static_cast<uint32_t>(col + 1));
    putVarint(w, static_cast<uint32_t>(endCol + 1));
    lw.currentLine = line;
}

void putExceptionValue(TableWriter &w, uint32_t x, uint8_t mark) {
    if (x >= (1u << 24)) { w.put(static_cast<uint8_t>((x >> 24) | 0x40 | mark)); mark = 0; }
    if (x >= (1u << 18)) { w.put(static_cast<uint8_t>(((x >> 18) & 0x3F) | 0x40 | mark)); mark = 0; }
    if (x >= (1u << 12)) { w.put(static_cast<uint8_t>(((x >> 12) & 0x3F) | 0x40 | mark)); mark = 0; }
    if (x >= (1u << 6)) { w.put(static_cast<uint8_t>(((x >> 6) & 0x3F) | 0x40 | mark)); mark = 0; }
    w.put(static_cast<uint8_t>((x & 0x3F) | mark));
}

// One exception-table value: most significant group first, bit 6 on all but the last.
uint32_t readExceptionValue(const uint8_t *&p, const uint8_t *end) {
    uint32_t v = 0;
    while (p < end) {
        uint8_t b = *p++;
        v = (v << 6) | (b & 0x3F);
        if (!(b & 0x40)) break;
    }
    return v;
}

}  // namespace

TableWriter::~TableWriter() { KvMem_Free(data); }

int TableWriter::reserve(Kv_ssize_t room) noexcept {
    if (capacity - size >= room) return 0;
    Kv_ssize_t cap = capacity ? capacity : 16;
    while (cap - size < room) {
        if (cap > (INT64_MAX >> 2)) {
            KvErr_NoMemory();
            return -1;
        }
        cap *= 2;
    }
    auto *grown = static_cast<uint8_t *>(KvMem_Realloc(data, static_cast<size_t>(cap)));
    if (grown == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    data = grown;
    capacity = cap;
    return 0;
}

KvObject *TableWriter::toBytes() const noexcept {
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), size);
}

int LocationWriter::writeEntries(int32_t line, int32_t endLine, int32_t col, int32_t endCol, int units) noexcept {
    while (units > 0) {
        int n = units > 8 ? 8 : units;
        // The longest entry is 1 + 4 varints of up to 6 bytes: 25 bytes always suffice.
        if (out.reserve(25) < 0) return -1;
        writeOneEntry(*this, line, endLine, col, endCol, n);
        units -= n;
    }
    return 0;
}

int writeExceptionEntry(TableWriter &w, int start, int end, int handler, int depth, int preserveLasti) noexcept {
    if (w.reserve(20) < 0) return -1;
    uint32_t depthLasti = (static_cast<uint32_t>(depth - 1 - preserveLasti) << 1) | static_cast<uint32_t>(preserveLasti);
    putExceptionValue(w, static_cast<uint32_t>(start), 0x80);
    putExceptionValue(w, static_cast<uint32_t>(end - start), 0);
    putExceptionValue(w, static_cast<uint32_t>(handler), 0);
    putExceptionValue(w, depthLasti, 0);
    return 0;
}

}  // namespace kv

// ---- readers ----

int _KvLineTable_InitAddressRange(const uint8_t *table, Kv_ssize_t length, int firstlineno,
                                  KvLineTableCursor *c) noexcept {
    c->range_start = -1;
    c->range_end = 0;
    c->range_line = -1;
    c->running_line = firstlineno;
    c->next_entry = table;
    c->table_end = table + length;
    return -1;
}

int _KvCode_InitAddressRange(KvCodeObj *co, KvLineTableCursor *c) noexcept {
    return _KvLineTable_InitAddressRange(reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(co->co_linetable)),
                                         KvBytes_GET_SIZE(co->co_linetable), co->co_firstlineno, c);
}

int _KvLineTable_NextAddressRange(KvLineTableCursor *c) noexcept {
    // A byte without bit 7 where an entry should start means a malformed table (code objects
    // can be built from any bytes): it ends the walk, so stepping back never leaves the
    // entries already read.
    if (c->next_entry >= c->table_end || !(*c->next_entry & 0x80)) return 0;
    const uint8_t *p = c->next_entry;
    c->running_line += kv::lineDelta(p, c->table_end);
    c->range_line = kv::entryCode(*p) == kv::kCodeNone ? -1 : c->running_line;
    c->range_start = c->range_end;
    c->range_end += 2 * kv::entryUnits(*p);
    c->next_entry = kv::nextEntryStart(p, c->table_end);
    return 1;
}

int _KvLineTable_PreviousAddressRange(KvLineTableCursor *c) noexcept {
    if (c->range_start <= 0) return 0;
    const uint8_t *cur = kv::entryStartBefore(c->next_entry);
    c->running_line -= kv::lineDelta(cur, c->table_end);
    c->next_entry = cur;
    const uint8_t *prev = kv::entryStartBefore(cur);
    c->range_end = c->range_start;
    c->range_start -= 2 * kv::entryUnits(*prev);
    c->range_line = kv::entryCode(*prev) == kv::kCodeNone ? -1 : c->running_line;
    return 1;
}

int _KvCode_CheckLineNumber(int offset, KvLineTableCursor *c) noexcept {
    while (offset >= c->range_end)
        if (!_KvLineTable_NextAddressRange(c)) return -1;
    while (offset < c->range_start)
        if (!_KvLineTable_PreviousAddressRange(c)) return -1;
    return c->range_line;
}

int KvCode_Addr2Line(KvCodeObj *co, int offset) noexcept {
    if (offset < 0) return co->co_firstlineno;
    // Code that line monitoring has seen keeps every instruction's line decoded; units it
    // records no line for (caches, the prologue, lines before the header) take the walk.
    auto *data = static_cast<const KvCodeMonitoringData *>(co->co_monitoring_data);
    Kv_ssize_t unit = offset / 2;
    if (data != nullptr && data->lines != nullptr && unit >= co->co_first_traceable && unit < co->ob_base.ob_size) {
        int line = _KvMonitoring_LineOf(co, data->lines, unit);
        if (line >= 0) return line;
    }
    KvLineTableCursor c;
    _KvCode_InitAddressRange(co, &c);
    return _KvCode_CheckLineNumber(offset, &c);
}

int _KvCode_Addr2LineChecked(KvCodeObj *co, int offset) noexcept {
    if (offset < 0) return co->co_firstlineno;
    if (offset >= 2 * co->ob_base.ob_size) return -1;
    return KvCode_Addr2Line(co, offset);
}

int _KvLineTable_DecodeCurrent(const KvLineTableCursor *c, KvCodePosition *out) noexcept {
    *out = KvCodePosition{-1, -1, -1, -1};
    if (c->range_end <= 0) return 0;  // not on an entry yet (also: an empty table)
    const uint8_t *p = kv::entryStartBefore(c->next_entry);
    const uint8_t *end = c->table_end;
    int code = kv::entryCode(*p);
    const uint8_t *q = p + 1;
    int32_t line = c->range_line;
    if (code == kv::kCodeNone) return 1;
    out->line = line;
    out->end_line = line;
    if (code < kv::kCodeOneLine0) {
        uint8_t d = q < end ? *q : 0;
        out->column = code * 8 + ((d >> 4) & 7);
        out->end_column = out->column + (d & 15);
    } else if (code < kv::kCodeNoColumn) {
        out->column = q < end ? q[0] : -1;
        out->end_column = q + 1 < end ? q[1] : -1;
    } else if (code == kv::kCodeLong) {
        kv::readSignedVarint(q, end);
        out->end_line = line + static_cast<int32_t>(kv::readVarint(q, end));
        out->column = static_cast<int32_t>(kv::readVarint(q, end)) - 1;
        out->end_column = static_cast<int32_t>(kv::readVarint(q, end)) - 1;
    }
    return 1;
}

int KvCode_Addr2Location(KvCodeObj *co, int offset, int *startLine, int *startCol, int *endLine,
                         int *endCol) noexcept {
    if (offset < 0) {
        *startLine = *endLine = co->co_firstlineno;
        *startCol = *endCol = 0;
        return 1;
    }
    KvLineTableCursor c;
    _KvCode_InitAddressRange(co, &c);
    _KvCode_CheckLineNumber(offset, &c);
    KvCodePosition pos;
    _KvLineTable_DecodeCurrent(&c, &pos);
    *startLine = pos.line;
    *startCol = pos.column;
    *endLine = pos.end_line;
    *endCol = pos.end_column;
    return 1;
}

KvObject *_KvLineTable_StripColumns(KvObject *linetable) noexcept {
    const auto *p = reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(linetable));
    const uint8_t *end = p + KvBytes_GET_SIZE(linetable);
    kv::TableWriter w;
    if (w.reserve(32) < 0) return nullptr;
    while (p < end) {
        if (!(*p & 0x80)) {  // not an entry start: a malformed table; skip the byte
            ++p;
            continue;
        }
        if (w.capacity - w.size <= 16 && w.reserve(w.capacity) < 0) return nullptr;
        if (kv::entryCode(*p) == kv::kCodeNone) {
            w.put(*p);
        } else {
            w.put(static_cast<uint8_t>(0xE8 | (*p & 7)));
            kv::putSignedVarint(w, kv::lineDelta(p, end));
        }
        p = kv::nextEntryStart(p, end);
    }
    return w.toBytes();
}

int _KvExceptionTable_Find(const uint8_t *table, Kv_ssize_t length, int index, KvExceptionTableEntry *out) noexcept {
    const uint8_t *p = table, *end = table + length;
    while (p < end) {
        if (!(*p & 0x80)) {
            ++p;
            continue;
        }
        uint32_t start = kv::readExceptionValue(p, end);
        uint32_t size = kv::readExceptionValue(p, end);
        uint32_t target = kv::readExceptionValue(p, end);
        uint32_t dl = kv::readExceptionValue(p, end);
        if (static_cast<int64_t>(index) < start) return 0;  // entries ascend
        if (static_cast<int64_t>(index) < static_cast<int64_t>(start) + size) {
            *out = KvExceptionTableEntry{static_cast<int32_t>(start), static_cast<int32_t>(start + size),
                                         static_cast<int32_t>(target), static_cast<int32_t>(dl >> 1),
                                         static_cast<int32_t>(dl & 1)};
            return 1;
        }
    }
    return 0;
}
