// Include/internal/code.h: code-object construction, the location and exception tables
// (writers and readers) and the other runtime-internal code services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "object.h"
#include "codeobject.h"
#include "kvstate.h"
#include "internal/monitoring_engine.h"
#include "internal/opcode.h"

static_assert(offsetof(KvCodeObj, co_argcount) == 52, "debug offsets");
static_assert(offsetof(KvCodeObj, co_firstlineno) == 68, "debug offsets");
static_assert(offsetof(KvCodeObj, co_localsplusnames) == 96, "debug offsets");
static_assert(offsetof(KvCodeObj, co_slotkinds) == 104, "debug offsets");
static_assert(offsetof(KvCodeObj, co_filename) == 112, "debug offsets");
static_assert(offsetof(KvCodeObj, co_name) == 120, "debug offsets");
static_assert(offsetof(KvCodeObj, co_qualname) == 128, "debug offsets");
static_assert(offsetof(KvCodeObj, co_linetable) == 136, "debug offsets");
static_assert(offsetof(KvCodeObj, co_code_adaptive) == 200, "debug offsets");
static_assert(sizeof(KvCodeObj) == 208, "debug offsets");

/// The sixteen inputs of construction; every reference is borrowed.
struct KvCodeBuildRecord {
    KvObject *filename;   // str
    KvObject *name;       // str
    KvObject *qualname;   // str
    int32_t flags;
    KvObject *code;       // bytes, an even number of bytes
    int32_t firstlineno;
    KvObject *linetable;  // bytes
    KvObject *consts;     // tuple
    KvObject *names;      // tuple of str
    KvObject *slotnames;  // tuple of str
    KvObject *slotkinds;  // bytes, one per slot name
    int32_t argcount;
    int32_t posonlyargcount;
    int32_t kwonlyargcount;
    int32_t stacksize;
    KvObject *exceptiontable;  // bytes
};

/// Where a name of module-level code (or a global its code stores) was last found, kept
/// per name index. While `dict` still has the keys table of version `keys_version`, the
/// name keeps its entry, so `value_slot` is where its value lives. A name that was
/// missing from the namespace and found in the builtins has `dict` marked by
/// kvNameHintForBuiltins(namespace) and `value_slot` in the builtins' table, which must
/// have kept `builtins_version` too. `dict` is only compared with the dict at hand;
/// without a hint it holds kvNameHintVacant(), which no dict equals.
struct KvNameHint {
    KvObject *dict;
    KvObject **value_slot;
    uint32_t keys_version;
    uint32_t builtins_version;
    uint32_t misses;   // lookups that missed the hint: refills back off as they grow
};

/// The `dict` of a hint that describes nothing: an address no object has.
inline KvObject *kvNameHintVacant() { return reinterpret_cast<KvObject *>(uintptr_t{8}); }
/// The `dict` of a hint into the builtins for a name missing from `ns`: its address with
/// bit 0 set, which no dict has, so stores and plain loads never take it for `ns`.
inline KvObject *kvNameHintForBuiltins(KvObject *ns) {
    return reinterpret_cast<KvObject *>(reinterpret_cast<uintptr_t>(ns) | 1);
}

/// Values derived from a code object on first request; each owned or null. The block is
/// made with `name_hint_count` name hints after this header, one per name and at least one
/// (see kvCodeNameHints), so the loop reaches them with one load and no other test. Until a
/// code with few names needs a cache of its own, it points at a shared one, never written,
/// whose hints are all vacant and whose `name_hint_count` is 0.
struct KvCodeDerivedCache {
    KvObject *cached_code;
    KvObject *cached_varnames;
    KvObject *cached_cellvars;
    KvObject *cached_freevars;
    uint64_t name_hint_count;   // one per name, at least one; 0 in the shared cache
};

inline KvNameHint *kvCodeNameHints(KvCodeDerivedCache *cache) { return reinterpret_cast<KvNameHint *>(cache + 1); }

/// Tool data per extra index; `count` pointers follow.
struct KvCodeExtraSlots {
    int64_t count;
    void *slots[1];
};

/// A resumable walker over a location table (both directions).
struct KvLineTableCursor {
    int32_t range_start;   // byte offset of the current range (-1 before the first step)
    int32_t range_end;     // byte offset just past it
    int32_t range_line;    // line of the current range, -1 for none
    int32_t running_line;  // first line plus the deltas read so far
    const uint8_t *next_entry;
    const uint8_t *table_end;
};

/// A fully decoded location: -1 in any field that the table does not give.
struct KvCodePosition {
    int32_t line, end_line, column, end_column;
};

/// One decoded exception-table entry, offsets in code units.
struct KvExceptionTableEntry {
    int32_t start, end, target, depth, lasti;
};

KV_BEGIN_DECLS

/// 0 when the record is valid, -1 with the error set.
KV_EXPORT int _KvCode_CheckConstructorArgs(const KvCodeBuildRecord *rec) KV_NOEXCEPT;
/// New code object (does not validate; callers do), or null with the error set.
KV_EXPORT KvCodeObj *_KvCode_NewFromConstructor(KvCodeBuildRecord *rec) KV_NOEXCEPT;
/// Validates the record and builds the code object, the instructions being `size` bytes at
/// `code` (any alignment) instead of rec->code, which is not read: the marshal reader hands
/// over its input without making a bytes object that would be dropped at once. New
/// reference, or null with the error set.
KV_EXPORT KvCodeObj *_KvCode_NewFromInstructions(KvCodeBuildRecord *rec, const char *code,
                                                 Kv_ssize_t size) KV_NOEXCEPT;
/// 1 when the str is ASCII letters, digits and underscores only, else 0.
KV_EXPORT int _KvCode_IsAsciiNameLike(KvObject *str) KV_NOEXCEPT;
/// New reference to the constant's identity key, or null with the error set.
KV_EXPORT KvObject *_KvCode_MakeConstIdentityKey(KvObject *obj) KV_NOEXCEPT;
/// New reference to the unspecialised code bytes (cached), or null.
KV_EXPORT KvObject *_KvCode_UnspecializedBytes(KvCodeObj *code) KV_NOEXCEPT;
/// The name hints of the code (one per name, vacant until filled), or null when memory is
/// short (nothing raised: the caller does without).
KV_EXPORT KvNameHint *_KvCode_NameHints(KvCodeObj *code) KV_NOEXCEPT;
/// tp_dealloc of code objects (watchers, extra slots, derived cache, weak references).
KV_EXPORT void _KvCode_Dealloc(KvObject *code) KV_NOEXCEPT;
/// Hands out the next extra-slot index (0..253) with its free function; -1 when all are taken.
KV_EXPORT Kv_ssize_t _KvCode_RequestExtraIndex(KvFreeFn free_fn) KV_NOEXCEPT;

// ---- variable analysis and statelessness ----

/// Counts of a code object's variables by kind (all int32, in this order).
struct KvCodeVarCounts {
    int32_t total;
    int32_t locals_total, args_total, posonly, posorkw, kwonly, varargs, varkwargs;
    int32_t purelocals, cells_total, cells_args, cells_other;
    int32_t hidden_total, hidden_purelocals, hidden_cells;
    int32_t numfree;
    int32_t unbound_total, globals_total, globals_numglobal, globals_numbuiltin, globals_numunknown;
    int32_t numattrs, numunknown;
};

KV_EXPORT void _KvCode_GetVarCounts(KvCodeObj *code, KvCodeVarCounts *counts) KV_NOEXCEPT;
/// Classifies the names of LOAD_GLOBAL/LOAD_ATTR; the sets (or null) are updated. 0 or -1.
KV_EXPORT int _KvCode_SetUnboundVarCounts(KvThreadState *tstate, KvCodeObj *code, KvCodeVarCounts *counts,
                                          KvObject *globalnames, KvObject *attrnames, KvObject *globalsns,
                                          KvObject *builtinsns) KV_NOEXCEPT;
/// 1 when clean, else 0 with *message (when given) naming the obstacle; never raises.
KV_EXPORT int _KvCode_CheckNoInternalState(KvCodeObj *code, const char **message) KV_NOEXCEPT;
KV_EXPORT int _KvCode_CheckNoExternalState(KvCodeObj *code, KvCodeVarCounts *counts,
                                           const char **message) KV_NOEXCEPT;
KV_EXPORT int _KvCode_CheckPureFunction(KvCodeObj *code, const char **message) KV_NOEXCEPT;
/// 0, or -1 with ValueError naming what ties the code to its interpreter.
KV_EXPORT int _KvCode_VerifyStateless(KvThreadState *tstate, KvCodeObj *code, KvObject *globalnames,
                                      KvObject *globalsns, KvObject *builtinsns) KV_NOEXCEPT;
/// 1 when every return of a plain function returns None, else 0.
KV_EXPORT int _KvCode_ReturnsOnlyNone(KvCodeObj *code) KV_NOEXCEPT;

// ---- reading location tables ----
/// Starts a walker over the code's table; returns -1 (the initial range line).
KV_EXPORT int _KvCode_InitAddressRange(KvCodeObj *code, KvLineTableCursor *cursor) KV_NOEXCEPT;
KV_EXPORT int _KvLineTable_InitAddressRange(const uint8_t *table, Kv_ssize_t length, int firstlineno,
                                            KvLineTableCursor *cursor) KV_NOEXCEPT;
/// 1 when the walker moved to the next entry, 0 at the end of the table.
KV_EXPORT int _KvLineTable_NextAddressRange(KvLineTableCursor *cursor) KV_NOEXCEPT;
/// 1 when the walker stepped back one entry, 0 when it was at the first.
KV_EXPORT int _KvLineTable_PreviousAddressRange(KvLineTableCursor *cursor) KV_NOEXCEPT;
/// Line covering the byte offset, -1 when none; moves the walker there.
KV_EXPORT int _KvCode_CheckLineNumber(int offset, KvLineTableCursor *cursor) KV_NOEXCEPT;
KV_EXPORT int _KvCode_Addr2LineChecked(KvCodeObj *code, int offset) KV_NOEXCEPT;
/// Full position of the walker's current entry (the walker is not moved); 0, with every
/// field -1, when the walker has not reached an entry yet.
KV_EXPORT int _KvLineTable_DecodeCurrent(const KvLineTableCursor *cursor, KvCodePosition *out) KV_NOEXCEPT;
/// New bytes with only line information kept, or null with the error set.
KV_EXPORT KvObject *_KvLineTable_StripColumns(KvObject *linetable) KV_NOEXCEPT;

// ---- the code type's location views ----
KV_EXPORT_DATA(KvTypeObject) _KvLineIterator_Type;
KV_EXPORT_DATA(KvTypeObject) _KvPositionsIterator_Type;
/// co_lines(): iterator of (start, end, line or None), byte offsets; merged per line.
KV_EXPORT KvObject *_KvCode_Lines(KvObject *code, KvObject *unused) KV_NOEXCEPT;
/// co_positions(): iterator of (line, end line, column, end column) per code unit.
KV_EXPORT KvObject *_KvCode_Positions(KvObject *code, KvObject *unused) KV_NOEXCEPT;

// ---- exception tables ----
/// Finds the entry covering the code-unit index; 1 found, 0 none. Never fails. Entries are
/// not validated (a code object may come from any bytes): callers check the target and
/// depth against the code and frame before using them.
KV_EXPORT int _KvExceptionTable_Find(const uint8_t *table, Kv_ssize_t length, int index,
                                     KvExceptionTableEntry *out) KV_NOEXCEPT;

KV_END_DECLS

namespace kv {

/// The opcode as compiled: table-mapped instrumentation, then specialisation, undone.
/// INSTRUMENTED_LINE and INSTRUMENTED_INSTRUCTION keep the opcode they replaced in the
/// code's monitoring data: read whole code units through baseCodeUnit.
inline int baseOpcode(int op) {
    if (op >= Op::kMinInstrumented && op <= 253 && _KvOpcode_Deinstrument[op]) op = _KvOpcode_Deinstrument[op];
    return _KvOpcode_Deopt[op];
}

/// The code unit at `index` as the compiler wrote it (argument byte and base opcode).
inline uint16_t baseCodeUnit(KvCodeObj *co, Kv_ssize_t index) {
    uint16_t u = co->co_code_adaptive[index];
    int op = u & 0xFF;
    if (op == Op::INSTRUMENTED_LINE || op == Op::INSTRUMENTED_INSTRUCTION) return _Kv_GetBaseCodeUnit(co, index);
    return static_cast<uint16_t>((u & 0xFF00) | baseOpcode(op));
}

/// The code units of a code object (live, possibly specialised).
inline uint16_t *codeUnits(KvCodeObj *co) { return co->co_code_adaptive; }
inline Kv_ssize_t codeUnitCount(KvCodeObj *co) { return co->ob_base.ob_size; }

// ---- location-table writing (shared by the assembler and the tests) ----

/// Growing byte buffer for table writers (memory domain). Errors are MemoryError.
struct KV_EXPORT TableWriter {
    uint8_t *data = nullptr;
    Kv_ssize_t size = 0;
    Kv_ssize_t capacity = 0;
    TableWriter() = default;
    TableWriter(const TableWriter &) = delete;
    TableWriter &operator=(const TableWriter &) = delete;
    ~TableWriter();
    /// Makes room for `room` more bytes, doubling. 0, or -1 with MemoryError.
    [[nodiscard]] int reserve(Kv_ssize_t room) noexcept;
    void put(uint8_t b) noexcept { data[size++] = b; }
    /// New bytes object of the contents, or null with the error set.
    KvObject *toBytes() const noexcept;
};

/// Location-table writer state: bytes so far and the current line.
struct KV_EXPORT LocationWriter {
    TableWriter out;
    int32_t currentLine = 0;
    /// One group of `units` code units at one location (split into entries of <= 8).
    [[nodiscard]] int writeEntries(int32_t line, int32_t endLine, int32_t col, int32_t endCol,
                                   int units) noexcept;
};

/// Appends one exception-table entry (offsets in code units). 0, or -1 with MemoryError.
[[nodiscard]] KV_EXPORT int writeExceptionEntry(TableWriter &w, int start, int end, int handler, int depth,
                                      int preserveLasti) noexcept;

}  // namespace kv
