// Modules/_csv/csv_dialect.cpp: _csv.Dialect, the formatting options every reader and writer
// reads directly. Every option is checked once here, so the reader and writer never do.

#include <cstddef>

#include "csv_internal.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::csvmod {
namespace {

// Turns the caller's formatting options into one checked record. dialectNew gathers each option
// from the keywords, then from a base dialect, then from a default; it converts them, checks them
// against each other and finally builds the table of characters that are special to the writer.
// The conversion helpers report bad types, and the later checks report clashing values, so the
// order of these stages matters. The getters and members then expose the result read-only, and
// __replace__ runs the same path with an existing dialect as the base.
const char *const kOptionNames[] = {"dialect",   "delimiter", "doublequote",      "escapechar", "lineterminator",
                                    "quotechar", "quoting",   "skipinitialspace", "strict",     nullptr};
constexpr int kOptions = 8;   // the options after `dialect`

/// A one-character option; `allowUnset` accepts None. 0, or -1 with TypeError.
int charOption(const char *name, KvObject *src, Kv_UCS4 dflt, bool allowUnset, Kv_UCS4 *out) noexcept {
    // Null means the option was not supplied, which differs from None: a missing quotechar becomes
    // '"', while None becomes kCharUnset. The delimiter does not allow None, so None falls through
    // to the TypeError.
    if (!src) {
        *out = dflt;
        return 0;
    }
    if (allowUnset && src == Kv_None) {
        *out = kCharUnset;
        return 0;
    }
    const char *orNone = allowUnset ? " or None" : "";
    if (!KvUnicode_Check(src)) {
        KvErr_Format(KvExc_TypeError, "\"%s\" must be a unicode character%s, not %T", name, orNone, src);
        return -1;
    }
    Kv_ssize_t len = KvUnicode_GET_LENGTH(src);
    // The empty string is refused here too, as its length is 0.
    if (len != 1) {
        KvErr_Format(KvExc_TypeError, "\"%s\" must be a unicode character%s, not a string of length %zd", name,
                     orNone, len);
        return -1;
    }
    *out = KvUnicode_READ_CHAR(src, 0);
    return 0;
}

int boolOption(KvObject *src, bool dflt, uint8_t *out) noexcept {
    if (!src) {
        *out = dflt;
        return 0;
    }
    // Any object is accepted for its truth value; evaluating it can fail, and that error is passed
    // on.
    int b = KvObject_IsTrue(src);
    if (b < 0) return -1;
    *out = static_cast<uint8_t>(b);
    return 0;
}

// Needs lineterminator to hold its final string. An empty terminator matches nothing.
bool inTerminator(CsvDialectObject *d, Kv_UCS4 c) noexcept {
    KvObject *lt = d->lineterminator;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(lt);
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (KvUnicode_READ_CHAR(lt, i) == c) return true;
    return false;
}

/// The ValueError checks of one character option; unset always passes.
int checkChar(CsvDialectObject *d, const char *name, Kv_UCS4 c, bool refuseSpace) noexcept {
    if (c == kCharUnset) return 0;
    // A space is refused only when the caller passes refuseSpace, which dialectNew ties to
    // skipinitialspace; quotechar ' ' is therefore valid while that option is off.
    if (c == '\n' || c == '\r' || (refuseSpace && c == ' ')) {
        KvErr_Format(KvExc_ValueError, "bad %s value", name);
        return -1;
    }
    if (inTerminator(d, c)) {
        KvErr_Format(KvExc_ValueError, "bad %s or lineterminator value", name);
        return -1;
    }
    return 0;
}

int checkPair(const char *a, Kv_UCS4 x, const char *b, Kv_UCS4 y) noexcept {
    // Two unset characters compare equal but do not clash, so escapechar and quotechar may both be
    // None. Testing x alone is enough, since equality covers y.
    if (x == kCharUnset || x != y) return 0;
    KvErr_Format(KvExc_ValueError, "bad %s or %s value", a, b);
    return -1;
}

void markSpecial(CsvDialectObject *d, Kv_UCS4 c) noexcept {
    if (c == kCharUnset) return;
    // Each ASCII character has one bit: ',' is 44, so it sets bit 4 of byte 5. Characters from 128
    // up share a single flag, which tells that one exists but not which.
    if (c < 128) d->needs_quote_ascii[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
    else d->needs_quote_nonascii = 1;
}

KvObject *dialectNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    // Slots follow kOptionNames: 0 is the dialect and 1 to 8 are the options. They hold borrowed
    // references, and null marks an option that was not supplied.
    KvObject *given[kOptions + 1] = {};
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOO", kOptionNames, &given[0], &given[1], &given[2],
                                     &given[3], &given[4], &given[5], &given[6], &given[7], &given[8]))
        return nullptr;
    CsvModuleState *st = stateOfType(type, "dialect_new");
    if (!st) return nullptr;

    Ref base;
    if (given[0]) {
        // A string is a name to look up in the registry; any other object is used directly as a
        // source of attributes.
        if (KvUnicode_Check(given[0])) {
            KvObject *found = nullptr;
            int r = KvDict_GetItemRef(st->dialect_registry, given[0], &found);
            if (r < 0) return nullptr;
            if (r == 0) {
                KvErr_SetString(st->error_type, "unknown dialect");
                return nullptr;
            }
            // The lookup returned an owned reference, which base now releases on every exit.
            base = Ref{found};
        } else {
            base = Ref::borrow(given[0]);
        }
        bool anyOther = false;
        for (int i = 1; i <= kOptions; ++i) anyOther = anyOther || given[i];
        int isDialect = KvType_IsSubtype(KV_TYPE(base.get()), st->dialect_cls);
        // With nothing to override, the existing dialect is returned itself, not a copy, whatever
        // type was requested.
        if (isDialect && !anyOther) return base.release();
    }

    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    CsvDialectObject *d = asDialect(self.get());
    // getLineterminator takes a reference without a null check, so the field gets a string before
    // the steps below, which may run the caller's code.
    d->lineterminator = KvUnicode_FromString("");
    if (!d->lineterminator) return nullptr;

    // Options the caller left out come from the base dialect's attributes, when it has them.
    Ref fromBase[kOptions + 1];
    if (base) {
        for (int i = 1; i <= kOptions; ++i) {
            if (given[i]) continue;
            KvObject *value = nullptr;
            if (KvObject_GetOptionalAttrString(base.get(), kOptionNames[i], &value) < 0) return nullptr;
            // given[] only borrows, so fromBase keeps each attribute value alive until the
            // function ends. A missing attribute leaves null, and the default applies later.
            fromBase[i] = Ref{value};
            given[i] = value;
        }
    }

    if (charOption("delimiter", given[1], ',', false, &d->delimiter) < 0) return nullptr;
    if (boolOption(given[2], true, &d->doublequote) < 0) return nullptr;
    if (charOption("escapechar", given[3], kCharUnset, true, &d->escapechar) < 0) return nullptr;
    if (given[4]) {
        if (!KvUnicode_Check(given[4])) {
            KvErr_Format(KvExc_TypeError, "\"%s\" must be a string, not %T", "lineterminator", given[4]);
            return nullptr;
        }
        Kv_SETREF(d->lineterminator, Kv_NewRef(given[4]));
    } else {
        // If this creation fails the field is left null, which dialectDealloc copes with through
        // Kv_CLEAR.
        Kv_SETREF(d->lineterminator, KvUnicode_FromString("\r\n"));
        if (!d->lineterminator) return nullptr;
    }
    if (charOption("quotechar", given[5], '"', true, &d->quotechar) < 0) return nullptr;
    d->quoting = QUOTE_MINIMAL;
    if (given[6]) {
        // The exact check refuses int subclasses, so True is a TypeError rather than 1.
        if (!KvLong_CheckExact(given[6])) {
            KvErr_Format(KvExc_TypeError, "\"%s\" must be an integer, not %T", "quoting", given[6]);
            return nullptr;
        }
        if (KvLong_AsInt32(given[6], &d->quoting) < 0) return nullptr;
    }
    if (boolOption(given[7], false, &d->skipinitialspace) < 0) return nullptr;
    if (boolOption(given[8], false, &d->strict) < 0) return nullptr;

    if (d->quoting < QUOTE_MINIMAL || d->quoting > QUOTE_NOTNULL) {
        KvErr_SetString(KvExc_TypeError, "bad \"quoting\" value");
        return nullptr;
    }
    // quotechar=None on its own turns quoting off. If quoting was also given, or came from the
    // base, it is kept, so quotechar=None with QUOTE_MINIMAL fails in the next check. This step
    // must therefore come first.
    if (given[5] == Kv_None && !given[6]) d->quoting = QUOTE_NONE;
    if (d->quoting != QUOTE_NONE && d->quotechar == kCharUnset) {
        KvErr_SetString(KvExc_TypeError, "quotechar must be set if quoting enabled");
        return nullptr;
    }
    // The delimiter has its own checks, which allow a space even with skipinitialspace on.
    if (d->delimiter == '\n' || d->delimiter == '\r') {
        KvErr_Format(KvExc_ValueError, "bad %s value", "delimiter");
        return nullptr;
    }
    if (inTerminator(d, d->delimiter)) {
        KvErr_Format(KvExc_ValueError, "bad %s or lineterminator value", "delimiter");
        return nullptr;
    }
    // These checks read the final terminator and skipinitialspace, so they must follow all
    // conversions. Evaluation stops at the first failure, so only one error is raised.
    if (checkChar(d, "escapechar", d->escapechar, d->skipinitialspace) < 0 ||
        checkChar(d, "quotechar", d->quotechar, d->skipinitialspace) < 0 ||
        checkPair("delimiter", d->delimiter, "escapechar", d->escapechar) < 0 ||
        checkPair("delimiter", d->delimiter, "quotechar", d->quotechar) < 0 ||
        checkPair("escapechar", d->escapechar, "quotechar", d->quotechar) < 0)
        return nullptr;

    // An unset quotechar or escapechar adds nothing to the table.
    markSpecial(d, d->delimiter);
    markSpecial(d, d->quotechar);
    markSpecial(d, d->escapechar);
    markSpecial(d, '\n');
    markSpecial(d, '\r');
    Kv_ssize_t n = KvUnicode_GET_LENGTH(d->lineterminator);
    // Terminator characters may already be marked, as with the default "\r\n"; setting a bit twice
    // changes nothing.
    for (Kv_ssize_t i = 0; i < n; ++i) markSpecial(d, KvUnicode_READ_CHAR(d->lineterminator, i));
    return self.release();
}

KvObject *charOrNone(Kv_UCS4 c) noexcept {
    if (c == kCharUnset) Kv_RETURN_NONE;
    return KvUnicode_FromOrdinal(c);
}

KvObject *getDelimiter(KvObject *op, void *) noexcept { return charOrNone(asDialect(op)->delimiter); }
KvObject *getEscapechar(KvObject *op, void *) noexcept { return charOrNone(asDialect(op)->escapechar); }
KvObject *getQuotechar(KvObject *op, void *) noexcept { return charOrNone(asDialect(op)->quotechar); }
KvObject *getLineterminator(KvObject *op, void *) noexcept { return Kv_NewRef(asDialect(op)->lineterminator); }
KvObject *getQuoting(KvObject *op, void *) noexcept { return KvLong_FromLong(asDialect(op)->quoting); }

// Both reduce methods lead here, because pickle and copy try __reduce_ex__ before __reduce__.
KvObject *refusePickle(KvObject *op) noexcept {
    const char *name = _KvType_Name(KV_TYPE(op));
    KvErr_Format(KvExc_TypeError, "cannot pickle '%.100s' instances", name);
    return nullptr;
}
KvObject *reduceMethod(KvObject *op, KvObject *) noexcept { return refusePickle(op); }
KvObject *reduceExMethod(KvObject *op, KvObject *) noexcept { return refusePickle(op); }

KvObject *replaceMethod(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    if (KvTuple_GET_SIZE(args) != 0) {
        KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", "__replace__");
        return nullptr;
    }
    // Passing the object as the dialect argument makes it the base: replacing only the delimiter
    // copies the other seven options and checks the whole set again. With no keywords, the same
    // object comes back.
    Ref one{KvTuple_Pack(1, op)};
    if (!one) return nullptr;
    return dialectNew(KV_TYPE(op), one.get(), kwargs);
}

// Also runs for a half-built object when dialectNew fails. Tracking stops before the field is
// cleared, and the type is released after tp_free has been called through it.
void dialectDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(asDialect(op)->lineterminator);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int dialectTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // An instance owns a reference to its type, so the collector must be told of it.
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(asDialect(op)->lineterminator);
    return 0;
}

int dialectClear(KvObject *op) noexcept {
    Kv_CLEAR(asDialect(op)->lineterminator);
    return 0;
}

// These options need conversion on reading, such as kCharUnset to None. The null setters make them
// read-only.
KvGetSetEntry dialectGetSet[] = {
    {"delimiter", getDelimiter, nullptr, nullptr, nullptr},
    {"escapechar", getEscapechar, nullptr, nullptr, nullptr},
    {"lineterminator", getLineterminator, nullptr, nullptr, nullptr},
    {"quotechar", getQuotechar, nullptr, nullptr, nullptr},
    {"quoting", getQuoting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags are read straight from their bytes in the record, so each field must stay one byte
// wide.
KvMemberEntry dialectMembers[] = {
    {"skipinitialspace", Kv_T_BOOLBYTE, offsetof(CsvDialectObject, skipinitialspace), Kv_READONLY, nullptr},
    {"doublequote", Kv_T_BOOLBYTE, offsetof(CsvDialectObject, doublequote), Kv_READONLY, nullptr},
    {"strict", Kv_T_BOOLBYTE, offsetof(CsvDialectObject, strict), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry dialectMethods[] = {
    {"__reduce__", KV_CFUNC(reduceMethod), METH_ZEROARGS, nullptr},
    {"__reduce_ex__", KV_CFUNC(reduceExMethod), METH_ONEARG, nullptr},
    {"__replace__", KV_CFUNC(replaceMethod), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry dialectSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(dialectDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_doc, const_cast<char *>("CSV dialect\n\nThe Dialect type records CSV parsing and generation options.\n")},
    {Kv_tp_traverse, reinterpret_cast<void *>(dialectTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(dialectClear)},
    {Kv_tp_methods, dialectMethods},
    {Kv_tp_members, dialectMembers},
    {Kv_tp_getset, dialectGetSet},
    {Kv_tp_new, reinterpret_cast<void *>(dialectNew)},
    {0, nullptr},
};

// BASETYPE lets Python code subclass Dialect, which is why dialectNew allocates through the type
// it receives.
KvType_Spec dialectSpec = {"_csv.Dialect", static_cast<int32_t>(sizeof(CsvDialectObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                           dialectSlots};

}  // namespace

KvTypeObject *makeDialectType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &dialectSpec, nullptr));
}

}  // namespace kv::csvmod
