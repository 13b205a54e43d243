// Modules/_csv/csv_writer.cpp: _csv.writer, which builds each record in a code-point buffer and
// hands it, terminator included, to the file's write method in one call. Each field is
// walked twice, once to size the record and once to copy it, so the buffer grows at most
// once per field.

#include <cstddef>

#include "csv_internal.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::csvmod {
namespace {

// Formats rows of items as delimited text and passes each finished record to the file's write
// method. writerow turns an item into text, asks quoteItem whether the mode demands quotes, and
// lets appendField add it to record_buf; it then adds the line terminator and makes the call.
// writerows repeats this for each row. record_len and fields_in_record carry the progress of a
// record from field to field, and writerow resets them first, so the remains of a failed row are
// overwritten. The buffer grows in steps of kRecordStep code points and is kept for later rows.
constexpr Kv_ssize_t kRecordStep = 32768;

struct CsvWriterObject {
    KvObject ob_base;
    KvObject *write_method;
    KvObject *dialect;
    Kv_UCS4 *record_buf;
    Kv_ssize_t record_cap;
    Kv_ssize_t record_len;
    // Decides whether a delimiter goes before the next field. record_len cannot tell, since an
    // empty first field leaves it at 0.
    int32_t fields_in_record;
    // A reference of its own, so that appendField and writerow can raise the module's error
    // without looking up the module state.
    KvObject *error_type;
};

CsvWriterObject *asWriter(KvObject *op) noexcept { return reinterpret_cast<CsvWriterObject *>(op); }

// ASCII is answered from a bitmap: a comma, code 44, is bit 4 of byte 5. Other characters are
// compared one by one, and only if the dialect sets needs_quote_nonascii.
bool isSpecial(CsvDialectObject *d, Kv_UCS4 c) noexcept {
    if (c < 128) return (d->needs_quote_ascii[c >> 3] >> (c & 7)) & 1;
    if (!d->needs_quote_nonascii) return false;
    if (c == d->delimiter || c == d->quotechar || c == d->escapechar) return true;
    KvObject *lt = d->lineterminator;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(lt);
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (KvUnicode_READ_CHAR(lt, i) == c) return true;
    return false;
}

// Rounds up to a multiple of kRecordStep above the need: 1 gives 32768, and 32768 gives 65536.
// Fields already copied survive, as the block is reallocated.
int growRecord(CsvWriterObject *w, Kv_ssize_t need) noexcept {
    if (need <= w->record_cap) return 0;
    Kv_ssize_t cap = (need / kRecordStep + 1) * kRecordStep;
    if (need > KV_SSIZE_T_MAX - kRecordStep || cap > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(Kv_UCS4))) {
        KvErr_NoMemory();
        return -1;
    }
    auto *grown = static_cast<Kv_UCS4 *>(KvMem_Realloc(w->record_buf, static_cast<size_t>(cap) * sizeof(Kv_UCS4)));
    if (!grown) {
        KvErr_NoMemory();
        return -1;
    }
    w->record_buf = grown;
    w->record_cap = cap;
    return 0;
}

/// Appends one field; `field` is null for a None item. 0, or -1 with the error set.
int appendField(CsvWriterObject *w, KvObject *field, bool quoted) noexcept {
    CsvDialectObject *d = asDialect(w->dialect);
    Kv_ssize_t n = field ? KvUnicode_GET_LENGTH(field) : 0;
    int kind = field ? static_cast<int>(_KvUnicode_STATE_KIND(field)) : KvUnicode_1BYTE_KIND;
    const void *data = field ? _KvUnicode_DATA_ANY(field) : nullptr;
    // With a space as delimiter and skipinitialspace set, a reader skips the spaces and the empty
    // field is lost, as processChar shows. It has to be quoted or refused.
    if (n == 0 && d->delimiter == ' ' && d->skipinitialspace) {
        // QUOTE_NONE allows no quotes, and under the other two modes quotes would turn a None into
        // an empty string when read back.
        if (d->quoting == QUOTE_NONE ||
            (!field && (d->quoting == QUOTE_STRINGS || d->quoting == QUOTE_NOTNULL))) {
            KvErr_SetString(w->error_type,
                            "empty field must be quoted if delimiter is a space and skipinitialspace is true");
            return -1;
        }
        quoted = true;
    }
    // Counting pass: how long the record becomes, and whether the field must be quoted.
    Kv_ssize_t count = w->record_len + (w->fields_in_record > 0 ? 1 : 0);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (isSpecial(d, c)) {
            bool escape = false;
            // Without quotes, the escape character is the one way left to protect a special
            // character.
            if (d->quoting == QUOTE_NONE) {
                escape = true;
            } else if (c == d->quotechar) {
                // The quote is doubled, which makes sense only inside quotes. After a
                // one-character first field, x"y counts 1 + 1 for the delimiter, 1 for x, 2 for
                // the quote, 1 for y and 2 for the outer quotes: 8, the length of a,"x""y".
                if (d->doublequote) {
                    ++count;
                    quoted = true;
                } else {
                    escape = true;
                }
            } else if (c == d->escapechar) {
                escape = true;
            } else {
                // A delimiter or line-terminator character needs no escape of its own once the
                // whole field is quoted.
                quoted = true;
            }
            if (escape) {
                if (d->escapechar == kCharUnset) {
                    KvErr_SetString(w->error_type, "need to escape, but no escapechar set");
                    return -1;
                }
                ++count;
            }
        }
        // Leaves room for this character and for the two quotes added after the loop.
        if (count > KV_SSIZE_T_MAX - 3) {
            KvErr_NoMemory();
            return -1;
        }
        ++count;
    }
    if (quoted) count += 2;
    if (growRecord(w, count) < 0) return -1;

    // The copying pass must make the same choices as the counting pass. An extra character here
    // that was not counted there would be written past the end of the buffer.
    Kv_UCS4 *out = w->record_buf + w->record_len;
    if (w->fields_in_record > 0) *out++ = d->delimiter;
    if (quoted) *out++ = d->quotechar;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (isSpecial(d, c)) {
            if (d->quoting == QUOTE_NONE) *out++ = d->escapechar;
            else if (c == d->quotechar) *out++ = d->doublequote ? d->quotechar : d->escapechar;
            else if (c == d->escapechar) *out++ = d->escapechar;
        }
        *out++ = c;
    }
    if (quoted) *out++ = d->quotechar;
    // Stored after the copy, so a field that fails leaves the record as it was.
    w->record_len = out - w->record_buf;
    ++w->fields_in_record;
    return 0;
}

// False does not forbid quotes: appendField still adds them when the content calls for them. Under
// QUOTE_NONNUMERIC a None is quoted, since it is not a number.
bool quoteItem(int32_t quoting, KvObject *item) noexcept {
    switch (quoting) {
    case QUOTE_ALL: return true;
    case QUOTE_NONNUMERIC: return !KvNumber_Check(item);
    case QUOTE_STRINGS: return KvUnicode_Check(item);
    case QUOTE_NOTNULL: return item != Kv_None;
    default: return false;
    }
}

KvObject *writerow(KvObject *op, KvObject *row) noexcept {
    CsvWriterObject *w = asWriter(op);
    CsvDialectObject *d = asDialect(w->dialect);
    Ref it{KvObject_GetIter(row)};
    if (!it) {
        // A TypeError is reworded as the module's own error; other exceptions from getting the
        // iterator pass through unchanged.
        if (KvErr_ExceptionMatches(KvExc_TypeError))
            KvErr_Format(w->error_type, "iterable expected, not %.200s", _KvType_Name(KV_TYPE(row)));
        return nullptr;
    }
    w->record_len = 0;
    w->fields_in_record = 0;
    bool lastWasNone = false;
    while (Ref item{KvIter_Next(it.get())}) {
        bool quoted = quoteItem(d->quoting, item.get());
        // text stays null for None, which appendField writes as an empty field. Other items that
        // are not strings go through str().
        lastWasNone = item.get() == Kv_None;
        Ref text;
        if (KvUnicode_Check(item.get())) text = Ref::borrow(item.get());
        else if (!lastWasNone && !(text = Ref{KvObject_Str(item.get())})) return nullptr;
        if (appendField(w, text.get(), quoted) < 0) return nullptr;
    }
    // The loop ends in the same way for an exhausted iterator and for a failing one, and the
    // pending error tells them apart.
    if (KvErr_Occurred()) return nullptr;
    // Just one empty, unquoted field gets here, since a second would have added a delimiter.
    // Written as it is, the line would be blank and read back as a record with no fields, so the
    // field is written again as a pair of quotes.
    if (w->fields_in_record > 0 && w->record_len == 0) {
        if (d->quoting == QUOTE_NONE ||
            (lastWasNone && (d->quoting == QUOTE_STRINGS || d->quoting == QUOTE_NOTNULL))) {
            KvErr_SetString(w->error_type, "single empty field record must be quoted");
            return nullptr;
        }
        // Taken back so that appendField treats the field as the first and writes no delimiter.
        --w->fields_in_record;
        if (appendField(w, nullptr, true) < 0) return nullptr;
    }
    KvObject *lt = d->lineterminator;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(lt);
    if (n > KV_SSIZE_T_MAX - w->record_len) {
        KvErr_NoMemory();
        return nullptr;
    }
    if (growRecord(w, w->record_len + n) < 0) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) w->record_buf[w->record_len++] = KvUnicode_READ_CHAR(lt, i);
    Ref line{KvUnicode_FromKindAndData(KvUnicode_4BYTE_KIND, w->record_buf, w->record_len)};
    if (!line) return nullptr;
    return KvObject_CallOneArg(w->write_method, line.get());
}

// Drops what write returns, unlike writerow, which passes it on. The first failing row stops the
// loop, and the rows before it have already been written.
KvObject *writerows(KvObject *op, KvObject *rows) noexcept {
    Ref it{KvObject_GetIter(rows)};
    if (!it) return nullptr;
    while (Ref row{KvIter_Next(it.get())}) {
        Ref result{writerow(op, row.get())};
        if (!result) return nullptr;
    }
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

int writerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    CsvWriterObject *w = asWriter(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(w->dialect);
    Kv_VISIT(w->write_method);
    Kv_VISIT(w->error_type);
    return 0;
}

int writerClear(KvObject *op) noexcept {
    CsvWriterObject *w = asWriter(op);
    Kv_CLEAR(w->dialect);
    Kv_CLEAR(w->write_method);
    Kv_CLEAR(w->error_type);
    return 0;
}

void writerDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    writerClear(op);
    // Plain memory that writerClear does not touch, so it is freed here.
    KvMem_Free(asWriter(op)->record_buf);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry writerMethods[] = {
    {"writerow", KV_CFUNC(writerow), METH_ONEARG,
     "writerow($self, row, /)\n--\n\nConstruct and write a CSV record from an iterable of fields.\n\n"
     "Non-string elements will be converted to string."},
    {"writerows", KV_CFUNC(writerows), METH_ONEARG,
     "writerows($self, rows, /)\n--\n\nConstruct and write a series of iterables to a csv file.\n\n"
     "Non-string elements will be converted to string."},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry writerMembers[] = {
    {"dialect", Kv_T_OBJREF, offsetof(CsvWriterObject, dialect), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry writerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(writerDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>("CSV writer\n\nWriter objects are responsible for generating tabular data\n"
                                   "in CSV format from sequence input.\n")},
    {Kv_tp_traverse, reinterpret_cast<void *>(writerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(writerClear)},
    {Kv_tp_methods, writerMethods},
    {Kv_tp_members, writerMembers},
    {0, nullptr},
};

KvType_Spec writerSpec = {"_csv.writer", static_cast<int32_t>(sizeof(CsvWriterObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                              Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                          writerSlots};

}  // namespace

KvTypeObject *makeWriterType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &writerSpec, nullptr));
}

KvObject *csvWriter(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("writer", nargs, 1, 2)) return nullptr;
    CsvModuleState *st = stateOfModule(module);
    Ref self{reinterpret_cast<KvObject *>(KvObject_GC_New(CsvWriterObject, st->writer_cls))};
    if (!self) return nullptr;
    CsvWriterObject *w = asWriter(self.get());
    // Cleared before the steps that can fail, because writerDealloc reads these fields when an
    // early return destroys self.
    w->write_method = nullptr;
    w->dialect = nullptr;
    w->record_buf = nullptr;
    w->record_cap = 0;
    w->record_len = 0;
    w->fields_in_record = 0;
    w->error_type = Kv_NewRef(st->error_type);
    // A missing attribute is no failure at this point; it leaves write_method null for the
    // TypeError below.
    if (KvObject_GetOptionalAttr(KvTuple_GET_ITEM(args, 0), st->write_name, &w->write_method) < 0) return nullptr;
    if (!w->write_method || !KvCallable_Check(w->write_method)) {
        KvErr_SetString(KvExc_TypeError, "argument 1 must have a \"write\" method");
        return nullptr;
    }
    w->dialect = makeDialect(st, nargs > 1 ? KvTuple_GET_ITEM(args, 1) : nullptr, kwargs);
    if (!w->dialect) return nullptr;
    KvObject_GC_Track(self.get());
    return self.release();
}

}  // namespace kv::csvmod
