// Modules/_csv/csv_reader.cpp: _csv.reader, a character-driven state machine that turns lines of
// text into records. The end of each line is fed as a mark of its own, so that a quoted
// field spanning lines keeps exactly the line-break characters its lines carried.

#include <cstddef>
#include <cstring>

#include "csv_internal.h"
#include "internal/call.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::csvmod {
namespace {

// Turns the strings a source iterator yields into lists of field values, one list for each
// successful call to next. readerNext pulls a line, feeds its characters and then kEndOfLine to
// processChar, and repeats until the state is back at AWAITING_RECORD. processChar picks each step
// from parse_state and the dialect, collects text with addChar and hands a finished field to
// saveField, which appends it to row_fields. They all work on one CsvReaderObject whose buffer is
// reused from field to field, so a field has to be saved before the next one starts.
enum ParseState : int32_t {
    AWAITING_RECORD,
    AWAITING_FIELD,
    ESCAPED_UNQUOTED,
    UNQUOTED,
    QUOTED,
    ESCAPED_QUOTED,
    QUOTE_SEEN_IN_QUOTED,
    LINE_END_SEEN,
    ESCAPED_LINE_END,
};

// As an unsigned value this lies far above 0x10FFFF, the largest Unicode code point, so it cannot
// be mistaken for a character of the text.
constexpr Kv_UCS4 kEndOfLine = static_cast<Kv_UCS4>(-2);

struct CsvReaderObject {
    KvObject ob_base;
    KvObject *source_iter;
    KvObject *dialect;
    // The record being built. It is null once readerNext has handed a record out, which is also
    // how a nested advance is noticed.
    KvObject *row_fields;
    int32_t parse_state;
    // Grown by addChar and freed in readerDealloc; saveField resets field_used but keeps the
    // memory for the next field.
    Kv_UCS4 *field_buf;
    Kv_ssize_t field_cap;
    Kv_ssize_t field_used;
    // Set when a field starts and cleared by an opening quote; saveField turns text into None or a
    // float only when it is set.
    uint8_t field_was_unquoted;
    // Counts the strings taken from source_iter, not records: a quoted field that spans three
    // lines adds 3.
    uint32_t line_num;
};

CsvReaderObject *asReader(KvObject *op) noexcept { return reinterpret_cast<CsvReaderObject *>(op); }

/// Ends the field being read and appends it to the record.
int saveField(CsvReaderObject *r) noexcept {
    CsvDialectObject *d = asDialect(r->dialect);
    Ref field;
    // In these two modes an empty field without quotes becomes None, while a quoted empty one
    // stays an empty string. Under QUOTE_NOTNULL the line a,,"" gives 'a', None and ''.
    bool nullable = d->quoting == QUOTE_NOTNULL || d->quoting == QUOTE_STRINGS;
    if (r->field_was_unquoted && r->field_used == 0 && nullable) {
        field = Ref::borrow(Kv_None);
    } else {
        field = Ref{KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, r->field_buf, r->field_used)};
        if (!field) return -1;
        bool numeric = d->quoting == QUOTE_NONNUMERIC || d->quoting == QUOTE_STRINGS;
        // An unquoted 1.5 becomes a float, and text that is no number fails the record. Empty text
        // is left out, so QUOTE_NONNUMERIC yields an empty string for it.
        if (r->field_was_unquoted && r->field_used != 0 && numeric) {
            field = Ref{KvFloat_FromString(field.get())};
            if (!field) return -1;
        }
    }
    r->field_used = 0;
    return KvList_Append(r->row_fields, field.get());
}

// The limit is tested before storing, so a field may hold exactly field_char_limit characters and
// one more fails. Capacity starts at 4096 and then doubles.
int addChar(CsvReaderObject *r, CsvModuleState *st, Kv_UCS4 c) noexcept {
    if (r->field_used >= st->field_char_limit) {
        KvErr_Format(st->error_type, "field larger than field limit (%zd)", st->field_char_limit);
        return -1;
    }
    if (r->field_used == r->field_cap) {
        Kv_ssize_t cap = r->field_cap ? r->field_cap * 2 : 4096;
        // Keeps the doubled capacity, counted in bytes, within Kv_ssize_t.
        if (r->field_cap > KV_SSIZE_T_MAX / 2 / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4))) {
            KvErr_NoMemory();
            return -1;
        }
        auto *grown = static_cast<Kv_UCS4 *>(KvMem_Realloc(r->field_buf, static_cast<size_t>(cap) * sizeof(Kv_UCS4)));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        // Replaced only after success, so on failure field_buf still owns the old block and
        // readerDealloc can free it.
        r->field_buf = grown;
        r->field_cap = cap;
    }
    r->field_buf[r->field_used++] = c;
    return 0;
}

/// Feeds one character (or the end-of-line mark) to the state machine.
int processChar(CsvReaderObject *r, CsvModuleState *st, Kv_UCS4 c) noexcept {
    CsvDialectObject *d = asDialect(r->dialect);
    bool eol = c == kEndOfLine;
    bool lineBreak = c == '\n' || c == '\r' || eol;
    // Under QUOTE_NONE the quote character is ordinary text.
    bool isQuote = d->quoting != QUOTE_NONE && d->quotechar != kCharUnset && c == d->quotechar;
    bool isEscape = d->escapechar != kCharUnset && c == d->escapechar;
    // After a real line break the mark of that same line is still to come, and LINE_END_SEEN waits
    // for it. If the mark itself ended the field, the record is complete.
    auto end = [&] { r->parse_state = eol ? AWAITING_RECORD : LINE_END_SEEN; };

    switch (r->parse_state) {
    case AWAITING_RECORD:
        // An empty string sends its mark straight here; the state does not change and readerNext
        // returns an empty list.
        if (eol) return 0;
        if (c == '\n' || c == '\r') {
            r->parse_state = LINE_END_SEEN;
            return 0;
        }
        r->parse_state = AWAITING_FIELD;
        [[fallthrough]];
    case AWAITING_FIELD:
        // Taken as unquoted until an opening quote shows otherwise. A quote later in the field is
        // handled by UNQUOTED, which stores it as text.
        r->field_was_unquoted = 1;
        // A break right after a delimiter still closes a field, so "a," gives two fields, the
        // second empty.
        if (lineBreak) {
            if (saveField(r) < 0) return -1;
            end();
        } else if (isQuote) {
            r->field_was_unquoted = 0;
            r->parse_state = QUOTED;
        } else if (isEscape) {
            r->parse_state = ESCAPED_UNQUOTED;
        } else if (c == ' ' && d->skipinitialspace) {
        } else if (c == d->delimiter) {
            if (saveField(r) < 0) return -1;
        } else {
            if (addChar(r, st, c) < 0) return -1;
            r->parse_state = UNQUOTED;
        }
        return 0;
    case ESCAPED_UNQUOTED:
        // An escaped line break is kept as text. ESCAPED_LINE_END then swallows the mark, so the
        // record goes on with the next line.
        if (c == '\n' || c == '\r') {
            if (addChar(r, st, c) < 0) return -1;
            r->parse_state = ESCAPED_LINE_END;
            return 0;
        }
        // An escape character that ends a line without a break stands for a newline, and the
        // record goes on as well.
        if (addChar(r, st, eol ? '\n' : c) < 0) return -1;
        r->parse_state = UNQUOTED;
        return 0;
    case ESCAPED_LINE_END:
        if (eol) return 0;
        [[fallthrough]];
    case UNQUOTED:
        if (lineBreak) {
            if (saveField(r) < 0) return -1;
            end();
        } else if (isEscape) {
            r->parse_state = ESCAPED_UNQUOTED;
        } else if (c == d->delimiter) {
            if (saveField(r) < 0) return -1;
            r->parse_state = AWAITING_FIELD;
        } else {
            if (addChar(r, st, c) < 0) return -1;
            // Needed for the fall-through from ESCAPED_LINE_END, which would otherwise stay in
            // that state.
            r->parse_state = UNQUOTED;
        }
        return 0;
    case QUOTED:
        // The mark is dropped and the state stays QUOTED, which makes readerNext fetch another
        // line.
        if (eol) return 0;
        // With doublequote this quote may be the first of a pair, so the next character decides.
        // Without it the quoted part ends here and what follows is read as unquoted text.
        if (isEscape) r->parse_state = ESCAPED_QUOTED;
        else if (isQuote) r->parse_state = d->doublequote ? QUOTE_SEEN_IN_QUOTED : UNQUOTED;
        else return addChar(r, st, c);
        return 0;
    case ESCAPED_QUOTED:
        if (addChar(r, st, eol ? '\n' : c) < 0) return -1;
        r->parse_state = QUOTED;
        return 0;
    case QUOTE_SEEN_IN_QUOTED:
        // The second quote of a pair stores one: "a""b" is read as a"b.
        if (isQuote) {
            if (addChar(r, st, c) < 0) return -1;
            r->parse_state = QUOTED;
        } else if (c == d->delimiter) {
            if (saveField(r) < 0) return -1;
            r->parse_state = AWAITING_FIELD;
        } else if (lineBreak) {
            if (saveField(r) < 0) return -1;
            end();
        } else if (!d->strict) {
            // Outside strict mode text after the closing quote is joined on, so "ab"c is read as
            // abc.
            if (addChar(r, st, c) < 0) return -1;
            r->parse_state = UNQUOTED;
        } else {
            KvErr_Format(st->error_type, "'%c' expected after '%c'", static_cast<int>(d->delimiter),
                         static_cast<int>(d->quotechar));
            return -1;
        }
        return 0;
    case LINE_END_SEEN:
        // Lets \r\n count as a single break.
        if (c == '\n' || c == '\r') return 0;
        if (eol) {
            r->parse_state = AWAITING_RECORD;
            return 0;
        }
        // More text after a break in the same string means that the source did not split its lines
        // there.
        KvErr_SetString(st->error_type,
                        "new-line character seen in unquoted field - do you need to open the file with newline=''?");
        return -1;
    }
    return 0;
}

KvObject *readerNext(KvObject *op) noexcept {
    if (kv::iteratorStackGuard()) return nullptr;
    CsvReaderObject *r = asReader(op);
    CsvModuleState *st = stateOfType(KV_TYPE(op), "Reader.__next__");
    if (!st) return nullptr;
    KvObject *fresh = KvList_New(0);
    if (!fresh) return nullptr;
    // A new list for each call also discards whatever a failed call left behind.
    Kv_XSETREF(r->row_fields, fresh);
    r->field_used = 0;
    r->parse_state = AWAITING_RECORD;
    r->field_was_unquoted = 0;
    do {
        Ref line{KvIter_Next(r->source_iter)};
        if (!line) {
            if (KvErr_Occurred()) return nullptr;
            // Nothing is pending, so null without an error ends the iteration.
            if (r->field_used == 0 && r->parse_state != QUOTED) return nullptr;
            if (asDialect(r->dialect)->strict) {
                KvErr_SetString(st->error_type, "unexpected end of data");
                return nullptr;
            }
            // The input ended inside a field; outside strict mode the part read so far is saved
            // and the record is returned.
            if (saveField(r) < 0) return nullptr;
            break;
        }
        if (!KvUnicode_Check(line.get())) {
            KvErr_Format(st->error_type,
                         "iterator should return strings, not %.200s (the file should be opened in text mode)",
                         _KvType_Name(KV_TYPE(line.get())));
            return nullptr;
        }
        // Fetching the line can run code that calls next on this same reader. Such a nested call
        // gives row_fields away and leaves it null, and storing into it would fail.
        if (!r->row_fields) {
            KvErr_SetString(st->error_type, "iterator has already advanced the reader");
            return nullptr;
        }
        ++r->line_num;
        int kind = static_cast<int>(_KvUnicode_STATE_KIND(line.get()));
        const void *data = _KvUnicode_DATA_ANY(line.get());
        Kv_ssize_t n = KvUnicode_GET_LENGTH(line.get());
        for (Kv_ssize_t i = 0; i < n; ++i)
            if (processChar(r, st, KvUnicode_READ(kind, data, i)) < 0) return nullptr;
        if (processChar(r, st, kEndOfLine) < 0) return nullptr;
    } while (r->parse_state != AWAITING_RECORD);
    KvObject *record = r->row_fields;
    r->row_fields = nullptr;
    return record;
}

int readerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    CsvReaderObject *r = asReader(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(r->dialect);
    Kv_VISIT(r->source_iter);
    Kv_VISIT(r->row_fields);
    return 0;
}

int readerClear(KvObject *op) noexcept {
    CsvReaderObject *r = asReader(op);
    Kv_CLEAR(r->dialect);
    Kv_CLEAR(r->source_iter);
    Kv_CLEAR(r->row_fields);
    return 0;
}

void readerDealloc(KvObject *op) noexcept {
    // Read before tp_free releases op, because the reference to the type is dropped last.
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    readerClear(op);
    KvMem_Free(asReader(op)->field_buf);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMemberEntry readerMembers[] = {
    {"dialect", Kv_T_OBJREF, offsetof(CsvReaderObject, dialect), Kv_READONLY, nullptr},
    {"line_num", Kv_T_UINT32, offsetof(CsvReaderObject, line_num), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry readerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(readerDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>("CSV reader\n\nReader objects are responsible for reading and parsing tabular "
                                   "data\nin CSV format.\n")},
    {Kv_tp_traverse, reinterpret_cast<void *>(readerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(readerClear)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(readerNext)},
    {Kv_tp_members, readerMembers},
    {0, nullptr},
};

KvType_Spec readerSpec = {"_csv.reader", static_cast<int32_t>(sizeof(CsvReaderObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                              Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                          readerSlots};

}  // namespace

KvTypeObject *makeReaderType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &readerSpec, nullptr));
}

KvObject *csvReader(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("reader", nargs, 1, 2)) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    Ref self{reinterpret_cast<KvObject *>(KvObject_GC_New(CsvReaderObject, st->reader_cls))};
    if (!self) return nullptr;
    CsvReaderObject *r = asReader(self.get());
    // Everything readerDealloc looks at is set before the first step that can fail, since an early
    // return destroys self.
    r->source_iter = nullptr;
    r->dialect = nullptr;
    r->field_buf = nullptr;
    r->field_cap = 0;
    r->field_used = 0;
    r->field_was_unquoted = 0;
    r->line_num = 0;
    r->parse_state = AWAITING_RECORD;
    r->row_fields = KvList_New(0);
    if (!r->row_fields) return nullptr;
    r->source_iter = KvObject_GetIter(KvTuple_GET_ITEM(args, 0));
    if (!r->source_iter) return nullptr;
    r->dialect = makeDialect(st, nargs > 1 ? KvTuple_GET_ITEM(args, 1) : nullptr, kwargs);
    if (!r->dialect) return nullptr;
    // Tracked once complete, so the collector does not meet a half-built reader.
    KvObject_GC_Track(self.get());
    return self.release();
}

}  // namespace kv::csvmod
