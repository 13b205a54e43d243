// Objects/unicode_formatter_fields.cpp: replacement-field expansion behind str.format and
// str.format_map: "{name.attr[key]!conv:spec}" fields, automatic and manual numbering, and nested
// format specs.
// Field names and format specs stay spans of the template; a substring is made only for keyword
// names, attribute names and format specs handed to a generic __format__.

#include "internal/format_spec.h"

#include "internal/ref.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Expands a template in one left-to-right scan that alternates literal text and fields: each field
// is split into spans, its value is looked up and converted, and the result goes into a string
// writer. A spec containing '{' is itself expanded by the same code one level down, with the
// numbering state shared by pointer across the levels. Lookup order therefore matters: a field's
// own value is resolved before its nested spec. Two iterators reuse the parsing steps without
// looking up values, so a change to the field parser affects both uses.
constexpr int kAutoUndecided = 0, kAutoAutomatic = 1, kAutoManual = 2;

Kv_UCS4 ch(KvObject *s, Kv_ssize_t i) { return KvUnicode_READ_CHAR(s, i); }

// A span that is all Unicode decimal digits is a number (>= 0); anything else, the empty span
// included, is -1. -2 with ValueError when the number overflows.
Kv_ssize_t _KvFormat_FieldIndex(KvObject *s, Kv_ssize_t start, Kv_ssize_t end) {
    if (start >= end) return -1;
    Kv_ssize_t value = 0;
    // Classify the whole span before computing anything, so that a very long run of digits
    // followed by a letter is a name (-1) and not an overflow error.
    for (Kv_ssize_t i = start; i < end; ++i) {
        int d = _KvUnicode_ToDecimalDigit(ch(s, i));
        if (d < 0) return -1;
    }
    for (Kv_ssize_t i = start; i < end; ++i) {
        int d = _KvUnicode_ToDecimalDigit(ch(s, i));
        // Tests value * 10 + d > KV_SSIZE_T_MAX without overflowing. With a 64-bit maximum ending
        // in 5807, the prefix 922337203685477580 accepts a final 7 but rejects 8, because (max -
        // 8) / 10 is one less than the prefix.
        if ((KV_SSIZE_T_MAX - d) / 10 < value) {
            KvErr_SetString(KvExc_ValueError, "Too many decimal digits in format string");
            return -2;
        }
        value = value * 10 + d;
    }
    return value;
}

// Result of parsing one field. All offsets index the template given to the parser, so they mean
// nothing against an expanded spec string. conversion is 0 when there is no '!' part, and the spec
// offsets count only if hasSpec is set.
struct Field {
    Kv_ssize_t nameStart = 0, nameEnd = 0;
    Kv_UCS4 conversion = 0;
    bool hasSpec = false;
    Kv_ssize_t specStart = 0, specEnd = 0;
    bool specNeedsExpansion = false;
};

int fail(const char *msg) {
    KvErr_SetString(KvExc_ValueError, msg);
    return -1;
}

// Parses the field after its '{' up to and including the closing '}'.
int _KvFormat_ParseField(KvObject *t, Kv_ssize_t *pos, Kv_ssize_t end, Field *f) {
    // Works on a local copy; *pos moves only on success, which leaves a caller's position at the
    // start of the field after an error.
    Kv_ssize_t p = *pos;
    f->nameStart = p;
    while (p < end) {
        Kv_UCS4 c = ch(t, p);
        // Bracketed text is skipped as a unit, so ':', '!' and braces inside it belong to the key:
        // in "{0[a:b]}" the colon does not start a spec. Without a closing ']' the scan reaches
        // the end and reports the missing '}'.
        if (c == '[') {
            while (p < end && ch(t, p) != ']') ++p;
            if (p < end) ++p;
            continue;
        }
        if (c == '{') return fail("unexpected '{' in field name");
        if (c == ':' || c == '}' || c == '!') break;
        ++p;
    }
    f->nameEnd = p;
    if (p >= end) return fail("expected '}' before end of string");
    Kv_UCS4 c = ch(t, p++);
    if (c == '!') {
        if (p >= end) return fail("end of string while looking for conversion specifier");
        // Any character is accepted here; whether it is a known conversion is decided when the
        // field is expanded. In "{!}" the '}' is taken as the conversion, and the error then comes
        // from the spec scan.
        f->conversion = ch(t, p++);
        if (p < end) {
            c = ch(t, p++);
            if (c != '}' && c != ':') return fail("expected ':' after conversion specifier");
        } else {
            c = ':';  // the empty spec scan below reports the missing brace
        }
    }
    if (c == ':') {
        f->hasSpec = true;
        f->specStart = p;
        // Depth starts at 1 for the field's own '{', so the spec ends at the '}' that balances it.
        // For "{:{w}}" the depth goes 2, 1, 0, giving the spec "{w}". Every brace counts, doubled
        // or not.
        Kv_ssize_t depth = 1;
        for (; p < end; ++p) {
            Kv_UCS4 s = ch(t, p);
            if (s == '{') {
                f->specNeedsExpansion = true;
                ++depth;
            } else if (s == '}' && --depth == 0) {
                break;
            }
        }
        if (p >= end) return fail("unmatched '{' in format spec");
        f->specEnd = p++;
    }
    *pos = p;
    return 0;
}

// One ".name" or "[key]" part of a field name. 1 with a part, 0 at the end, -1 on error.
int _KvFieldName_NextPart(KvObject *t, Kv_ssize_t *pos, Kv_ssize_t end, bool *isAttr, Kv_ssize_t *start, Kv_ssize_t *stop,
             Kv_ssize_t *index) {
    // As in the field parser, *pos advances only when a part is returned, so an iterator that hits
    // an error stays where it was and meets the same error again.
    Kv_ssize_t p = *pos;
    if (p >= end) return 0;
    Kv_UCS4 c = ch(t, p++);
    if (c == '.') {
        *isAttr = true;
        *start = p;
        while (p < end && ch(t, p) != '.' && ch(t, p) != '[') ++p;
        *stop = p;
    } else if (c == '[') {
        *isAttr = false;
        *start = p;
        while (p < end && ch(t, p) != ']') ++p;
        if (p >= end) return fail("Missing ']' in format string");
        *stop = p++;
    } else {
        // Reached only after a bracket part, as in "a[0]b": a first name or an attribute runs on
        // until '.' or '[', so it cannot leave another character here.
        return fail("Only '.' or '[' may follow ']' in format field specifier");
    }
    // Rejects "a.", "a..b" and "a[]" alike. Later code can rely on a part having at least one
    // character.
    if (*start == *stop) return fail("Empty attribute in format string");
    *index = -1;
    // Only bracket text can become a number; ".0" remains an attribute name.
    if (!*isAttr) {
        *index = _KvFormat_FieldIndex(t, *start, *stop);
        if (*index == -2) return -1;
    }
    *pos = p;
    return 1;
}

// Lookup sources and numbering state for one top-level call. The pointers are borrowed, and nested
// specs receive the same Context, so they continue the outer count and must follow the same
// numbering mode.
struct Context {
    KvObject *args;    // positional tuple or null
    KvObject *kwargs;  // keyword mapping or null
    int *autoMode;
    Kv_ssize_t *autoNext;
};

// Returns a new reference, or null with an exception set. The first name picks the starting object
// from args or kwargs, then each following part replaces it with an attribute or item of itself.
KvObject *_KvFormat_ResolveField(KvObject *t, const Field &f, const Context &ctx) {
    Kv_ssize_t firstEnd = f.nameStart;
    while (firstEnd < f.nameEnd && ch(t, firstEnd) != '.' && ch(t, firstEnd) != '[') ++firstEnd;
    bool empty = firstEnd == f.nameStart;
    Kv_ssize_t index = _KvFormat_FieldIndex(t, f.nameStart, firstEnd);
    if (index == -2) return nullptr;
    KvObject *obj;
    // An empty first name counts as automatic even with parts after it, as in "{.real}". Keyword
    // names skip this branch, so they mix freely with either numbering mode.
    if (empty || index >= 0) {
        // The first positional field fixes the mode for the whole call: after "{}" a "{0}" fails,
        // and the reverse.
        if (*ctx.autoMode == kAutoUndecided) *ctx.autoMode = empty ? kAutoAutomatic : kAutoManual;
        if (empty && *ctx.autoMode == kAutoManual) {
            fail("cannot switch from manual field specification to automatic field numbering");
            return nullptr;
        }
        if (!empty && *ctx.autoMode == kAutoAutomatic) {
            fail("cannot switch from automatic field numbering to manual field specification");
            return nullptr;
        }
        // In "{:{}}" the value takes index 0 and the nested spec takes 1, because the outer field
        // is resolved first.
        if (empty) index = (*ctx.autoNext)++;
        if (!ctx.args) {
            fail("Format string contains positional fields");
            return nullptr;
        }
        obj = KvSequence_GetItem(ctx.args, index);
        if (!obj) {
            // Replaces the lookup's own exception with one that names the index the template asked
            // for.
            KvErr_Clear();
            KvErr_Format(KvExc_IndexError, "Replacement index %zd out of range for positional args tuple", index);
            return nullptr;
        }
    } else {
        kv::Ref name{KvUnicode_Substring(t, f.nameStart, firstEnd)};
        if (!name) return nullptr;
        // Without a mapping, every name is reported as a missing key.
        if (!ctx.kwargs) {
            KvErr_SetObject(KvExc_KeyError, name.get());
            return nullptr;
        }
        obj = KvObject_GetItem(ctx.kwargs, name.get());
        if (!obj) return nullptr;
    }
    kv::Ref cur{obj};
    Kv_ssize_t pos = firstEnd;
    for (;;) {
        bool isAttr = false;
        Kv_ssize_t s = 0, e = 0, key = -1;
        int rc = _KvFieldName_NextPart(t, &pos, f.nameEnd, &isAttr, &s, &e, &key);
        if (rc < 0) return nullptr;
        if (rc == 0) break;
        KvObject *next;
        // Bracket text that is not all digits is a string key, without quotes: "[-1]" looks up the
        // string "-1", not the last item.
        if (isAttr || key < 0) {
            kv::Ref name{KvUnicode_Substring(t, s, e)};
            if (!name) return nullptr;
            next = isAttr ? KvObject_GetAttr(cur.get(), name.get()) : KvObject_GetItem(cur.get(), name.get());
        } else {
            KvSequenceSuite *sq = KV_TYPE(cur.get())->tp_as_seq;
            // Objects with sequence item access take the index directly, with no int object made.
            // Dicts are kept out so that "[0]" looks up the int key 0.
            if (sq && sq->sq_item && !KvDict_Check(cur.get())) {
                next = KvSequence_GetItem(cur.get(), key);
            } else {
                kv::Ref k{KvLong_FromSsize_t(key)};
                if (!k) return nullptr;
                next = KvObject_GetItem(cur.get(), k.get());
            }
        }
        if (!next) return nullptr;
        // The assignment drops the previous object, so it must come after the lookup that reads
        // from it.
        cur = kv::Ref{next};
    }
    return cur.release();
}

KvObject *_KvFormat_BuildString(KvObject *t, Kv_ssize_t start, Kv_ssize_t end, const Context &ctx, int depth);

// spec with [s, e) is either a span of the template or an entire expanded spec, so the offsets
// must belong to the string passed with them.
int _KvFormat_RenderField(_KvUnicodeWriter *w, KvObject *value, KvObject *spec, Kv_ssize_t s, Kv_ssize_t e) {
    KvTypeObject *tp = KV_TYPE(value);
    // The tests are for the exact type. A subclass may define its own __format__, so it falls
    // through to the generic call below.
    if (tp == &KvUnicode_Type) return _KvUnicode_FormatSpecIntoWriter(w, value, spec, s, e);
    if (tp == &KvLong_Type) return _KvLong_FormatSpecIntoWriter(w, value, spec, s, e);
    if (tp == &KvFloat_Type) return _KvFloat_FormatSpecIntoWriter(w, value, spec, s, e);
    kv::Ref specText{s < e ? KvUnicode_Substring(spec, s, e) : KvUnicode_FromStringAndSize("", 0)};
    if (!specText) return -1;
    kv::Ref r{KvObject_Format(value, specText.get())};
    if (!r) return -1;
    return _KvUnicodeWriter_WriteStr(w, r.get());
}

// Appends the expansion of [start, end) to w. On -1 the writer may already hold partial output,
// which the caller has to discard.
int _KvFormat_ExpandMarkup(_KvUnicodeWriter *w, KvObject *t, Kv_ssize_t start, Kv_ssize_t end, const Context &ctx,
                 int depth) {
    Kv_ssize_t pos = start;
    while (pos < end) {
        Kv_ssize_t litStart = pos;
        while (pos < end && ch(t, pos) != '{' && ch(t, pos) != '}') ++pos;
        Kv_ssize_t litEnd = pos;
        bool field = false;
        if (pos < end) {
            Kv_UCS4 c = ch(t, pos);
            bool doubled = pos + 1 < end && ch(t, pos + 1) == c;
            if (c == '}' && !doubled) return fail("Single '}' encountered in format string");
            if (c == '{' && pos + 1 >= end) return fail("Single '{' encountered in format string");
            // A doubled brace ends the literal just after its first brace. For "a{{b" this pass
            // writes "a{" and resumes at "b", so one stretch of text can take several passes.
            if (doubled) {
                litEnd = pos + 1;  // keep one brace
                pos += 2;
            } else {
                field = true;
                ++pos;
            }
        }
        // Nothing follows this literal, so the writer need not reserve room beyond it. The same is
        // done below once the last field has been parsed.
        if (pos >= end) w->grow_ahead = 0;
        if (litEnd > litStart && _KvUnicodeWriter_WriteSubstring(w, t, litStart, litEnd) < 0) return -1;
        if (!field) continue;
        Field f;
        if (_KvFormat_ParseField(t, &pos, end, &f) < 0) return -1;
        if (pos >= end) w->grow_ahead = 0;
        kv::Ref value{_KvFormat_ResolveField(t, f, ctx)};
        if (!value) return -1;
        // Conversion comes before formatting, so the spec is applied to the resulting string: with
        // "!r", an int is formatted under the rules for str.
        if (f.conversion) {
            KvObject *conv;
            switch (f.conversion) {
            case 'r': conv = KvObject_Repr(value.get()); break;
            case 's': conv = KvObject_Str(value.get()); break;
            case 'a': conv = KvObject_ASCII(value.get()); break;
            default:
                // Printable ASCII is shown as itself; other characters are given in hex to keep
                // the message readable.
                if (f.conversion >= 33 && f.conversion <= 126)
                    KvErr_Format(KvExc_ValueError, "Unknown conversion specifier %c", (int)f.conversion);
                else
                    KvErr_Format(KvExc_ValueError, "Unknown conversion specifier \\x%x", (unsigned)f.conversion);
                return -1;
            }
            if (!conv) return -1;
            value = kv::Ref{conv};
        }
        if (f.specNeedsExpansion) {
            // The spec is built as a separate string first, because the formatters need its final
            // text. Its length replaces the template offsets in the next call.
            kv::Ref spec{_KvFormat_BuildString(t, f.specStart, f.specEnd, ctx, depth - 1)};
            if (!spec) return -1;
            if (_KvFormat_RenderField(w, value.get(), spec.get(), 0, KvUnicode_GET_LENGTH(spec.get())) < 0) return -1;
        } else if (_KvFormat_RenderField(w, value.get(), t, f.specStart, f.hasSpec ? f.specEnd : f.specStart) < 0) {
            return -1;
        }
    }
    return 0;
}

KvObject *_KvFormat_BuildString(KvObject *t, Kv_ssize_t start, Kv_ssize_t end, const Context &ctx, int depth) {
    // The top level starts at 2 and each nested spec passes one less. "{:{}}" therefore works at
    // depth 1, while "{:{:{}}}" reaches 0 and fails.
    if (depth <= 0) {
        fail("Max string recursion exceeded");
        return nullptr;
    }
    _KvUnicodeWriter w;
    _KvUnicodeWriter_Init(&w);
    w.min_capacity = (end - start) + 100;
    w.grow_ahead = 1;
    // Exactly one of Dealloc and Finish ends the writer's use: Dealloc drops partial output,
    // Finish turns the buffer into the result.
    if (_KvFormat_ExpandMarkup(&w, t, start, end, ctx, depth) < 0) {
        _KvUnicodeWriter_Dealloc(&w);
        return nullptr;
    }
    return _KvUnicodeWriter_Finish(&w);
}

KvObject *formatTop(KvObject *self, KvObject *args, KvObject *kwargs) {
    if (!KvUnicode_Check(self)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // Numbering state lives on this stack frame, so each call starts undecided and from index 0.
    int mode = kAutoUndecided;
    Kv_ssize_t next = 0;
    Context ctx{args, kwargs, &mode, &next};
    return _KvFormat_BuildString(self, 0, KvUnicode_GET_LENGTH(self), ctx, 2);
}


// ---- iterators of the string helper module -----------------------------------------------------

struct ScanIterObject {
    KvObject ob_base;
    KvObject *str;  // owned template or field name
    Kv_ssize_t pos;
    Kv_ssize_t end;
};

ScanIterObject *asScan(KvObject *op) { return reinterpret_cast<ScanIterObject *>(op); }

void scanIterDealloc(KvObject *op) noexcept {
    Kv_XDECREF(asScan(op)->str);
    KvObject_Free(op);
}

KvObject *spanOrNone(KvObject *s, Kv_ssize_t start, Kv_ssize_t end, bool present) {
    if (!present) return Kv_NewRef(Kv_None);
    return KvUnicode_Substring(s, start, end);
}

// (literal, field name, spec, conversion); the last three are None when no field follows.
KvObject *formatterIterNext(KvObject *op) noexcept {
    ScanIterObject *it = asScan(op);
    KvObject *t = it->str;
    Kv_ssize_t pos = it->pos, end = it->end;
    // Null with no exception set is the iterator protocol's signal for exhaustion; the error paths
    // below return null with one set.
    if (pos >= end) return nullptr;
    Kv_ssize_t litStart = pos;
    while (pos < end && ch(t, pos) != '{' && ch(t, pos) != '}') ++pos;
    Kv_ssize_t litEnd = pos;
    bool field = false;
    if (pos < end) {
        Kv_UCS4 c = ch(t, pos);
        bool doubled = pos + 1 < end && ch(t, pos + 1) == c;
        if (c == '}' && !doubled) {
            fail("Single '}' encountered in format string");
            return nullptr;
        }
        if (c == '{' && pos + 1 >= end) {
            fail("Single '{' encountered in format string");
            return nullptr;
        }
        // Literal text is split at a doubled brace, so "a{{b" yields "a{" and then "b", each with
        // no field.
        if (doubled) {
            litEnd = pos + 1;
            pos += 2;
        } else {
            field = true;
            ++pos;
        }
    }
    Field f;
    if (field && _KvFormat_ParseField(t, &pos, end, &f) < 0) return nullptr;
    it->pos = pos;
    kv::Ref lit{KvUnicode_Substring(t, litStart, litEnd)};
    kv::Ref name{spanOrNone(t, f.nameStart, f.nameEnd, field)};
    // A field without a spec gives an empty string here, while None is kept for the case of no
    // field at all.
    kv::Ref spec{spanOrNone(t, f.specStart, f.hasSpec ? f.specEnd : f.specStart, field)};
    kv::Ref conv{field && f.conversion ? KvUnicode_FromOrdinal(f.conversion) : Kv_NewRef(Kv_None)};
    if (!lit || !name || !spec || !conv) return nullptr;
    return KvTuple_Pack(4, lit.get(), name.get(), spec.get(), conv.get());
}

// (is-attribute, key): the key is an int for all-digit bracket text.
KvObject *fieldNameIterNext(KvObject *op) noexcept {
    ScanIterObject *it = asScan(op);
    bool isAttr = false;
    Kv_ssize_t s = 0, e = 0, key = -1;
    int rc = _KvFieldName_NextPart(it->str, &it->pos, it->end, &isAttr, &s, &e, &key);
    // Covers both the end (0, no exception) and an error (-1, exception set).
    if (rc <= 0) return nullptr;
    kv::Ref k{key >= 0 ? KvLong_FromSsize_t(key) : KvUnicode_Substring(it->str, s, e)};
    if (!k) return nullptr;
    return KvTuple_Pack(2, isAttr ? Kv_True : Kv_False, k.get());
}

KvObject *newScanIter(KvTypeObject *tp, KvObject *str, Kv_ssize_t pos, Kv_ssize_t end) {
    // The static iterator types are readied on first use, which must happen before an object of
    // the type is created.
    if (!(tp->tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(tp) < 0) return nullptr;
    ScanIterObject *it = KvObject_New(ScanIterObject, tp);
    if (!it) return nullptr;
    // The iterator holds its own reference, since it can outlive the call that received the
    // string; the dealloc function releases it.
    it->str = Kv_NewRef(str);
    it->pos = pos;
    it->end = end;
    return reinterpret_cast<KvObject *>(it);
}

bool checkStrArg(KvObject *arg) {
    if (KvUnicode_Check(arg)) return true;
    KvErr_Format(KvExc_TypeError, "expected str, got %s", KV_TYPE(arg)->tp_name);
    return false;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *_KvUnicode_FormatFields(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    // An empty dict is treated like no keywords; a named field then raises KeyError with its name.
    if (kwargs && KvDict_Check(kwargs) && KvDict_Size(kwargs) == 0) kwargs = nullptr;
    return kv::formatTop(self, args, kwargs);
}

KvObject *_KvUnicode_FormatMapFields(KvObject *self, KvObject *mapping) noexcept {
    // With no positional tuple, "{}" and "{0}" raise ValueError. The mapping is passed on
    // unchecked, and names are looked up through its own item access.
    return kv::formatTop(self, nullptr, mapping);
}

}  // extern "C"

extern "C" {

KvTypeObject _KvFormatterIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "formatteriterator",
    .tp_basicsize = sizeof(kv::ScanIterObject),
    .tp_dealloc = kv::scanIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::formatterIterNext,
};

KvTypeObject _KvFieldNameIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "fieldnameiterator",
    .tp_basicsize = sizeof(kv::ScanIterObject),
    .tp_dealloc = kv::scanIterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = kv::fieldNameIterNext,
};

KvObject *_KvString_FormatterParser(KvObject *module, KvObject *str) noexcept {
    if (!kv::checkStrArg(str)) return nullptr;
    return kv::newScanIter(&_KvFormatterIter_Type, str, 0, KvUnicode_GET_LENGTH(str));
}

// Splits "0.a[1]" into the int 0 and an iterator giving (True, "a") and (False, 1). The rest is
// parsed lazily, so a malformed tail raises during iteration and not here.
KvObject *_KvString_FieldNameSplit(KvObject *module, KvObject *str) noexcept {
    if (!kv::checkStrArg(str)) return nullptr;
    Kv_ssize_t len = KvUnicode_GET_LENGTH(str), firstEnd = 0;
    while (firstEnd < len && kv::ch(str, firstEnd) != '.' && kv::ch(str, firstEnd) != '[') ++firstEnd;
    Kv_ssize_t index = kv::_KvFormat_FieldIndex(str, 0, firstEnd);
    if (index == -2) return nullptr;
    kv::Ref first{index >= 0 ? KvLong_FromSsize_t(index) : KvUnicode_Substring(str, 0, firstEnd)};
    if (!first) return nullptr;
    kv::Ref rest{kv::newScanIter(&_KvFieldNameIter_Type, str, firstEnd, len)};
    if (!rest) return nullptr;
    return KvTuple_Pack(2, first.get(), rest.get());
}

}  // extern "C"
