// Modules/_json/json_encoder.cpp: the encoding half of _json: the two string-escaping functions
// and the encoder object that writes a whole object tree into one str writer.
// A marker entered for a container is removed on every way out of it, failures included,
// so a markers dict the caller reuses never reports a cycle that is not there.

#include <cmath>
#include <cstddef>

#include "json_internal.h"
#include "internal/eval_entry.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::jsonmod {
namespace {

/// Output length of the escaped form, quotes included; -1 with OverflowError.
Kv_ssize_t escapedLength(KvObject *s, bool ascii) noexcept {
    int kind = static_cast<int>(_KvUnicode_STATE_KIND(s));
    const void *data = _KvUnicode_DATA_ANY(s);
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    // Starts at 2 for the surrounding quotes, then adds the escaped width of each character. With
    // `ascii` set, a quote costs 2, `a` costs 1, U+00E9 costs 6, and U+1F600 costs 12 because it
    // becomes a surrogate pair.
    Kv_ssize_t total = 2;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        Kv_ssize_t d;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') d = 2;
        else if (c < 0x20) d = 6;
        else if (!ascii || c < 0x7F) d = 1;
        else d = c >= 0x10000 ? 12 : 6;
        // Compared by subtraction before the addition, because signed overflow of `total` would be
        // undefined behaviour.
        if (total > KV_SSIZE_T_MAX - d) {
            KvErr_SetString(KvExc_OverflowError, "string is too long to escape");
            return -1;
        }
        total += d;
    }
    return total;
}

void writeHex4(Kv_UCS4 *&out, Kv_UCS4 v) noexcept {
    static const char digits[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4) *out++ = static_cast<unsigned char>(digits[(v >> shift) & 0xF]);
}

// Works in two passes: escapedLength fixes the exact size, then the loop fills a buffer of that
// many code points. Returns a new str, quotes included, or null with the error set.
KvObject *escape(KvObject *s, bool ascii) noexcept {
    Kv_ssize_t total = escapedLength(s, ascii);
    if (total < 0) return nullptr;
    int kind = static_cast<int>(_KvUnicode_STATE_KIND(s));
    const void *data = _KvUnicode_DATA_ANY(s);
    Kv_ssize_t n = KvUnicode_GET_LENGTH(s);
    // The result needs no wider storage than the source, since escaping adds ASCII characters
    // only; with `ascii` set, 0x7F is enough. An empty string has no character to measure, so it
    // also gets 0x7F.
    Kv_UCS4 maxchar = ascii ? 0x7F : (n ? _KvUnicode_MaxCharOfKind(s) : 0x7F);
    if (maxchar < 0x7F) maxchar = 0x7F;
    Ref result{KvUnicode_New(total, maxchar)};
    if (!result) return nullptr;
    // Built as code points, then stored in the result's own width.
    auto *buf = static_cast<Kv_UCS4 *>(KvMem_Malloc(static_cast<size_t>(total) * sizeof(Kv_UCS4)));
    if (!buf) return KvErr_NoMemory();
    Kv_UCS4 *out = buf;
    *out++ = '"';
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        // These cases must stay in step with the widths in escapedLength. The buffer holds exactly
        // `total` entries, so an escape longer here than counted there would write past its end.
        switch (c) {
        case '"': *out++ = '\\'; *out++ = '"'; continue;
        case '\\': *out++ = '\\'; *out++ = '\\'; continue;
        case '\b': *out++ = '\\'; *out++ = 'b'; continue;
        case '\f': *out++ = '\\'; *out++ = 'f'; continue;
        case '\n': *out++ = '\\'; *out++ = 'n'; continue;
        case '\r': *out++ = '\\'; *out++ = 'r'; continue;
        case '\t': *out++ = '\\'; *out++ = 't'; continue;
        default: break;
        }
        if (c < 0x20) {
            writeHex4(out, c);
        } else if (!ascii || c < 0x7F) {
            *out++ = c;
        } else if (c >= 0x10000) {
            // Characters above U+FFFF take two escapes. For U+1F600, 0xF600 >> 10 is 0x3D, so the
            // high half is d83d; the low ten bits are 0x200, so the low half is de00.
            writeHex4(out, 0xD800 + ((c - 0x10000) >> 10));
            writeHex4(out, 0xDC00 | (c & 0x3FF));
        } else {
            writeHex4(out, c);
        }
    }
    *out++ = '"';
    int rkind = static_cast<int>(_KvUnicode_STATE_KIND(result.get()));
    void *rdata = _KvUnicode_DATA_ANY(result.get());
    for (Kv_ssize_t i = 0; i < total; ++i) KvUnicode_WRITE(rkind, rdata, i, buf[i]);
    KvMem_Free(buf);
    return result.release();
}

using FastWriter = int (*)(_KvUnicodeWriter *, KvObject *);

// Appends `s` in quoted form. The length is computed first so that a string with nothing to escape
// can go into the writer without a temporary copy.
int writeQuoted(_KvUnicodeWriter *w, KvObject *s, bool ascii) noexcept {
    Kv_ssize_t total = escapedLength(s, ascii);
    if (total < 0) return -1;
    // Every character costs at least 1, so a total of length plus 2 means that none of them needs
    // an escape.
    if (total == KvUnicode_GET_LENGTH(s) + 2) {
        if (_KvUnicodeWriter_WriteChar(w, '"') < 0 || _KvUnicodeWriter_WriteStr(w, s) < 0) return -1;
        return _KvUnicodeWriter_WriteChar(w, '"');
    }
    Ref escaped{escape(s, ascii)};
    return escaped ? _KvUnicodeWriter_WriteStr(w, escaped.get()) : -1;
}
// This wrapper and the next fix the `ascii` flag, so that both match the FastWriter signature
// stored in the encoder.
int writeAscii(_KvUnicodeWriter *w, KvObject *s) noexcept { return writeQuoted(w, s, true); }
int writeUnicode(_KvUnicodeWriter *w, KvObject *s) noexcept { return writeQuoted(w, s, false); }

// Instance layout of the encoder type. The six object fields are owned references, set in
// encoderNew, visited in encoderTraverse and dropped in encoderClear; a new object field has to be
// added to all three.
struct EncoderObject {
    KvObject ob_base;
    KvObject *markers;
    KvObject *defaultfn;
    KvObject *encoder;
    KvObject *indent;
    KvObject *key_separator;
    KvObject *item_separator;
    uint8_t sort_keys;
    uint8_t skipkeys;
    int32_t allow_nan;
    // Set when `encoder` is one of this module's own escaping functions; otherwise null, and
    // writeString calls `encoder` instead.
    FastWriter fast_writer;
};

EncoderObject *asEncoder(KvObject *op) noexcept { return reinterpret_cast<EncoderObject *>(op); }

/// Adds a note to the exception being raised.
void addNote(KvObject *note) noexcept {
    // Takes over the reference to `note`. The exception is taken out while the note is attached
    // and then put back, so it is still pending when the caller returns its failure.
    KvObject *exc = KvErr_GetRaisedException();
    if (note && exc) _KvException_AddNote(exc, note);
    Kv_XDECREF(note);
    KvErr_SetRaisedException(exc);
}

/// A marker entered for one container; its destructor removes it, keeping the pending error.
class Marker {
public:
    // Stores the pointers and nothing more; the dict is touched in enter(), which can report
    // failure as a constructor cannot.
    Marker(KvObject *markers, KvObject *obj) noexcept : markers_(markers), obj_(obj) {}
    Marker(const Marker &) = delete;
    Marker &operator=(const Marker &) = delete;
    /// 0, or -1 with ValueError for a cycle or another error.
    int enter() noexcept {
        if (markers_ == Kv_None) return 0;
        // The key is the object's address, so cycles are found by identity: equal but distinct
        // containers do not clash, and unhashable ones such as lists work too.
        key_ = Ref{KvLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(obj_))};
        if (!key_) return -1;
        int has = KvDict_Contains(markers_, key_.get());
        if (has < 0) return -1;
        // `entered_` stays false here, so this Marker's destructor leaves alone the entry that
        // belongs to the outer visit of the same object.
        if (has) {
            KvErr_SetString(KvExc_ValueError, "Circular reference detected");
            return -1;
        }
        if (KvDict_SetItem(markers_, key_.get(), obj_) < 0) return -1;
        entered_ = true;
        return 0;
    }
    /// Removes the marker on success; 0, or -1 with the error set.
    int leave() noexcept {
        // With no markers dict there is nothing to remove. Otherwise the flag is cleared before
        // the deletion, so the destructor does not try a second one even if this one fails.
        if (!entered_) return 0;
        entered_ = false;
        return KvDict_DelItem(markers_, key_.get());
    }
    // Covers the early returns. The pending exception is set aside during the deletion, and an
    // error from the deletion itself is dropped so that it cannot replace the original one.
    ~Marker() {
        if (!entered_) return;
        KvObject *exc = KvErr_GetRaisedException();
        if (KvDict_DelItem(markers_, key_.get()) < 0) KvErr_Clear();
        KvErr_SetRaisedException(exc);
    }

private:
    KvObject *markers_;
    KvObject *obj_;
    Ref key_;
    bool entered_ = false;
};

// State shared by the write functions during one encoderCall. It holds plain pointers and owns
// nothing; encoderCall keeps the writer and the cache alive around it.
struct Call {
    EncoderObject *e;
    _KvUnicodeWriter *w;
    KvObject *cache;   // indent cache, or null without indent
};

int writeObj(Call &c, KvObject *o, Kv_ssize_t level) noexcept;

int writeText(Call &c, const char *ascii) noexcept {
    return _KvUnicodeWriter_WriteASCIIString(c.w, ascii, static_cast<Kv_ssize_t>(std::char_traits<char>::length(ascii)));
}

// Writes a str value or key through the fast writer if there is one. Otherwise `encoder` is
// called, and its result is written as it comes, so it must supply the quotes itself.
int writeString(Call &c, KvObject *s) noexcept {
    if (c.e->fast_writer) return c.e->fast_writer(c.w, s);
    Ref r{KvObject_CallOneArg(c.e->encoder, s)};
    if (!r) return -1;
    if (!KvUnicode_Check(r.get())) {
        KvErr_Format(KvExc_TypeError, "encoder() must return a string, not %.80s", _KvType_Name(KV_TYPE(r.get())));
        return -1;
    }
    return _KvUnicodeWriter_WriteStr(c.w, r.get());
}

// Finite values go through the base float repr, so a float subclass with its own repr still
// produces a plain number. Returns a new reference, or null with the error set.
KvObject *floatText(EncoderObject *e, KvObject *o) noexcept {
    double v = KvFloat_AsDouble(o);
    if (std::isfinite(v)) return KvFloat_Type.tp_repr(o);
    if (!e->allow_nan) {
        KvErr_Format(KvExc_ValueError, "Out of range float values are not JSON compliant: %R", o);
        return nullptr;
    }
    // NaN fails both comparisons and so ends up in the last branch.
    return KvUnicode_FromString(v > 0 ? "Infinity" : v < 0 ? "-Infinity" : "NaN");
}

/// The separator before items at `level` (2L-1) and the newline-and-indent of it (2L).
int ensureLevel(Call &c, Kv_ssize_t level) noexcept {
    // The cache always has odd size: slot 0 is the outermost newline, and each deeper level adds
    // two slots. With indent of two spaces and separator ",", level 1 puts a comma, newline and
    // two spaces in slot 1, and the newline and two spaces in slot 2. Each level is built from the
    // newline before it, so levels are filled in order.
    while (KvList_GET_SIZE(c.cache) < 2 * level + 1) {
        Kv_ssize_t have = (KvList_GET_SIZE(c.cache) - 1) / 2;
        Ref newline{KvUnicode_Concat(KvList_GET_ITEM(c.cache, 2 * have), c.e->indent)};
        if (!newline) return -1;
        Ref sep{KvUnicode_Concat(c.e->item_separator, newline.get())};
        if (!sep || KvList_Append(c.cache, sep.get()) < 0 || KvList_Append(c.cache, newline.get()) < 0) return -1;
    }
    return 0;
}

/// Opens a container: the separator to use and, with indent, the first newline.
KvObject *openLevel(Call &c, Kv_ssize_t &level, bool writeNewline) noexcept {
    // Returns a borrowed reference, owned by the encoder or the cache. `level` is raised only when
    // there is a cache, so without indent it stays as it was and is not used as an index.
    if (!c.cache) return c.e->item_separator;
    ++level;
    if (ensureLevel(c, level) < 0) return nullptr;
    if (writeNewline && _KvUnicodeWriter_WriteStr(c.w, KvList_GET_ITEM(c.cache, 2 * level)) < 0) return nullptr;
    return KvList_GET_ITEM(c.cache, 2 * level - 1);
}

// Runs `write` inside the recursion guard, so deep nesting ends in an exception instead of
// exhausting the C stack. A refused entry returns at once, without the matching leave call.
template <typename F>
int guarded(F &&write) noexcept {
    if (Kv_EnterRecursiveCall(" while encoding a JSON object")) return -1;
    int r = write();
    Kv_LeaveRecursiveCall();
    return r;
}

int writeList(Call &c, KvObject *seq, Kv_ssize_t level) noexcept {
    Ref fast{KvSequence_Fast(seq, "encoder_listencode_list needs a sequence")};
    if (!fast) return -1;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(fast.get());
    // Returned before a marker is entered or a level opened, so an empty sequence stays on one
    // line even with indent.
    if (n == 0) return writeText(c, "[]");
    Marker marker(c.e->markers, seq);
    if (marker.enter() < 0 || writeText(c, "[") < 0) return -1;
    KvObject *sep = openLevel(c, level, true);
    if (!sep) return -1;
    // The size is read again on each pass, because writing an item can call `default` or
    // `encoder`, and that code may shorten the list.
    for (Kv_ssize_t i = 0; i < KvSequence_Fast_GET_SIZE(fast.get()); ++i) {
        if (i > 0 && _KvUnicodeWriter_WriteStr(c.w, sep) < 0) return -1;
        Ref item = Ref::borrow(KvList_Check(fast.get()) ? KvList_GET_ITEM(fast.get(), i) : KvTuple_GET_ITEM(fast.get(), i));
        if (writeObj(c, item.get(), level) < 0) {
            addNote(KvUnicode_FromFormat("when serializing %T item %zd", seq, i));
            return -1;
        }
    }
    if (marker.leave() < 0) return -1;
    // `level` now means the items' level, so the closing bracket goes one level back, to slot 2 *
    // (level - 1). At the top, level is 1 and slot 0 is written.
    if (c.cache && _KvUnicodeWriter_WriteStr(c.w, KvList_GET_ITEM(c.cache, 2 * (level - 1))) < 0) return -1;
    return writeText(c, "]");
}

/// The text of a key, or null with *skip set for a key skipkeys drops.
KvObject *keyText(Call &c, KvObject *key, bool *skip) noexcept {
    *skip = false;
    // Key kinds are tested in an order that matters: True and False come before int because bool
    // is a subclass of int, and the int repr would turn True into 1 instead of true.
    if (KvUnicode_Check(key)) return Kv_NewRef(key);
    if (KvFloat_Check(key)) return floatText(c.e, key);
    if (key == Kv_True) return KvUnicode_FromString("true");
    if (key == Kv_False) return KvUnicode_FromString("false");
    if (key == Kv_None) return KvUnicode_FromString("null");
    if (KvLong_Check(key)) return KvLong_Type.tp_repr(key);
    // Null without an exception is meaningful only together with *skip, so the caller has to look
    // at the flag before treating null as a failure.
    if (c.e->skipkeys) {
        *skip = true;
        return nullptr;
    }
    KvErr_Format(KvExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", _KvType_Name(KV_TYPE(key)));
    return nullptr;
}

// Writes a mapping in one of two ways: an exact dict or frozendict without sorting is walked in
// place; otherwise a list of items is built first.
int writeDict(Call &c, KvObject *d, Kv_ssize_t level) noexcept {
    Kv_ssize_t size = KvObject_Size(d);
    if (size < 0) return -1;
    if (size == 0) return writeText(c, "{}");
    Marker marker(c.e->markers, d);
    if (marker.enter() < 0 || writeText(c, "{") < 0) return -1;
    // No newline is written yet, because skipkeys may drop all the keys; writePair writes it in
    // front of the first key that is kept.
    KvObject *sep = openLevel(c, level, false);
    if (!sep) return -1;
    bool exact = KvDict_CheckExact(d) || KvFrozenDict_CheckExact(d);
    Ref items;
    // Subclasses go through KvMapping_Items so that an overridden items() is respected. Sorting
    // needs a list as well, and it compares whole (key, value) tuples.
    if (!(exact && !c.e->sort_keys)) {
        items = Ref{exact ? KvDict_Items(d) : KvMapping_Items(d)};
        if (!items) return -1;
        if (c.e->sort_keys && KvList_Sort(items.get()) < 0) return -1;
    }
    bool first = true;
    // Writes one key and value, used by both loops below. A dropped key returns 0 before a
    // separator is written, so it leaves no stray comma.
    auto writePair = [&](KvObject *key, KvObject *value) -> int {
        bool skip = false;
        Ref text{keyText(c, key, &skip)};
        if (!text) return skip ? 0 : -1;
        // Before the first kept key comes the newline with indent, or nothing without it; before
        // later keys comes `sep`. With separators ", " and ": ", a dict of a=1 and b=2 gives {"a":
        // 1, "b": 2}.
        KvObject *before = first ? (c.cache ? KvList_GET_ITEM(c.cache, 2 * level) : nullptr) : sep;
        if (before && _KvUnicodeWriter_WriteStr(c.w, before) < 0) return -1;
        first = false;
        if (writeString(c, text.get()) < 0 || _KvUnicodeWriter_WriteStr(c.w, c.e->key_separator) < 0) return -1;
        if (writeObj(c, value, level) < 0) {
            addNote(KvUnicode_FromFormat("when serializing %T item %R", d, key));
            return -1;
        }
        return 0;
    };
    if (!items) {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(d, &pos, &key, &value)) {
            Ref k = Ref::borrow(key), v = Ref::borrow(value);
            if (writePair(k.get(), v.get()) < 0) return -1;
        }
    } else {
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(items.get()); ++i) {
            Ref pair = Ref::borrow(KvList_GET_ITEM(items.get(), i));
            // An overridden items() can return anything, so the shape is checked before the tuple
            // slots are read.
            if (!KvTuple_Check(pair.get()) || KvTuple_GET_SIZE(pair.get()) != 2) {
                KvErr_SetString(KvExc_ValueError, "items must return 2-tuples");
                return -1;
            }
            if (writePair(KvTuple_GET_ITEM(pair.get(), 0), KvTuple_GET_ITEM(pair.get(), 1)) < 0) return -1;
        }
    }
    if (marker.leave() < 0) return -1;
    // `first` is still true when all keys were dropped; the closing newline is then left out and
    // the output is {}.
    if (c.cache && !first && _KvUnicodeWriter_WriteStr(c.w, KvList_GET_ITEM(c.cache, 2 * (level - 1))) < 0)
        return -1;
    return writeText(c, "}");
}

// Dispatches on the type of `o`. The True and False tests must precede the int test, since bool is
// a subclass of int. Subclasses of str, int, float, list, tuple and dict are handled like their
// base; other objects go to `default`.
int writeObj(Call &c, KvObject *o, Kv_ssize_t level) noexcept {
    if (o == Kv_None) return writeText(c, "null");
    if (o == Kv_True) return writeText(c, "true");
    if (o == Kv_False) return writeText(c, "false");
    if (KvUnicode_Check(o)) return writeString(c, o);
    if (KvLong_Check(o)) {
        // Uses the base int repr, so an int subclass with its own repr is still written as digits.
        Ref text{KvLong_Type.tp_repr(o)};
        return text ? _KvUnicodeWriter_WriteStr(c.w, text.get()) : -1;
    }
    if (KvFloat_Check(o)) {
        Ref text{floatText(c.e, o)};
        return text ? _KvUnicodeWriter_WriteStr(c.w, text.get()) : -1;
    }
    if (KvList_Check(o) || KvTuple_Check(o)) return guarded([&] { return writeList(c, o, level); });
    if (KvDict_Check(o) || KvType_IsSubtype(KV_TYPE(o), &KvFrozenDict_Type))
        return guarded([&] { return writeDict(c, o, level); });
    // The marker stays in place while the replacement is written, so a `default` that returns its
    // own argument, or something that leads back to it, is reported as a circular reference.
    Marker marker(c.e->markers, o);
    if (marker.enter() < 0) return -1;
    Ref replaced{KvObject_CallOneArg(c.e->defaultfn, o)};
    if (!replaced) return -1;
    if (guarded([&] { return writeObj(c, replaced.get(), level); }) < 0) {
        addNote(KvUnicode_FromFormat("when serializing %T object", o));
        return -1;
    }
    return marker.leave();
}

const char *const kCallKeywords[] = {"obj", "_current_indent_level", nullptr};

// Encodes one object into a fresh writer and returns the whole text as a one-element tuple.
KvObject *encoderCall(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *obj = nullptr;
    Kv_ssize_t level = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "On:_iterencode", kCallKeywords, &obj, &level)) return nullptr;
    EncoderObject *e = asEncoder(op);
    _KvUnicodeWriter writer;
    _KvUnicodeWriter_Init(&writer);
    writer.grow_ahead = 1;
    Ref cache;
    // Slot 0 already includes the starting indentation. With `_current_indent_level` 2 and a
    // two-space indent it is a newline and four spaces, which is why writeObj below starts at
    // level 0 and not at `level`.
    if (e->indent != Kv_None) {
        Ref first{KvUnicode_FromString("\n")};
        if (!first) return nullptr;
        if (level != 0) {
            Ref repeated{KvNumber_Multiply(e->indent, Ref{KvLong_FromSsize_t(level)}.get())};
            if (!repeated) return nullptr;
            first = Ref{KvUnicode_Concat(first.get(), repeated.get())};
            if (!first) return nullptr;
        }
        cache = Ref{KvList_New(0)};
        if (!cache || KvList_Append(cache.get(), first.get()) < 0) return nullptr;
    }
    Call c{e, &writer, cache.get()};
    if (writeObj(c, obj, 0) < 0) {
        _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    }
    Ref text{_KvUnicodeWriter_Finish(&writer)};
    return text ? KvTuple_Pack(1, text.get()) : nullptr;
}

const char *const kNewKeywords[] = {"markers", "default", "encoder", "indent", "key_separator", "item_separator",
                                    "sort_keys", "skipkeys", "allow_nan", nullptr};


// Declared ahead of its definition because the slot table below takes its address.
KvObject *encoderNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept;

// Reports the owned references to the cycle collector. The type is included because instances of a
// heap type hold a reference to it.
int encoderTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    EncoderObject *e = asEncoder(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(e->markers);
    Kv_VISIT(e->defaultfn);
    Kv_VISIT(e->encoder);
    Kv_VISIT(e->indent);
    Kv_VISIT(e->key_separator);
    Kv_VISIT(e->item_separator);
    return 0;
}

int encoderClear(KvObject *op) noexcept {
    EncoderObject *e = asEncoder(op);
    Kv_CLEAR(e->markers);
    Kv_CLEAR(e->defaultfn);
    Kv_CLEAR(e->encoder);
    Kv_CLEAR(e->indent);
    Kv_CLEAR(e->key_separator);
    Kv_CLEAR(e->item_separator);
    return 0;
}

// Untracks the object first, so the collector cannot visit it half cleared. The type is read
// before the memory is freed and released last, since tp_free is reached through it.
void encoderDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    encoderClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Read-only views of the fields. The two flags are exposed as single bytes, which matches their
// uint8_t type in EncoderObject.
KvMemberEntry encoderMembers[] = {
    {"markers", Kv_T_OBJREF, offsetof(EncoderObject, markers), Kv_READONLY, nullptr},
    {"default", Kv_T_OBJREF, offsetof(EncoderObject, defaultfn), Kv_READONLY, nullptr},
    {"encoder", Kv_T_OBJREF, offsetof(EncoderObject, encoder), Kv_READONLY, nullptr},
    {"indent", Kv_T_OBJREF, offsetof(EncoderObject, indent), Kv_READONLY, nullptr},
    {"key_separator", Kv_T_OBJREF, offsetof(EncoderObject, key_separator), Kv_READONLY, nullptr},
    {"item_separator", Kv_T_OBJREF, offsetof(EncoderObject, item_separator), Kv_READONLY, nullptr},
    {"sort_keys", Kv_T_BOOLBYTE, offsetof(EncoderObject, sort_keys), Kv_READONLY, nullptr},
    {"skipkeys", Kv_T_BOOLBYTE, offsetof(EncoderObject, skipkeys), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry encoderSlots[] = {
    {Kv_tp_doc, const_cast<char *>("Encoder(markers, default, encoder, indent, key_separator, item_separator, "
                                   "sort_keys, skipkeys, allow_nan)")},
    {Kv_tp_dealloc, reinterpret_cast<void *>(encoderDealloc)},
    {Kv_tp_call, reinterpret_cast<void *>(encoderCall)},
    {Kv_tp_traverse, reinterpret_cast<void *>(encoderTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(encoderClear)},
    {Kv_tp_members, encoderMembers},
    {Kv_tp_new, reinterpret_cast<void *>(encoderNew)},
    {0, nullptr},
};

KvType_Spec encoderSpec = {"_json.Encoder", static_cast<int32_t>(sizeof(EncoderObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC, encoderSlots};

// Checks the arguments, then fills a new instance. After the allocation nothing here can fail, so
// no half-filled encoder is returned.
KvObject *encoderNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *markers, *defaultfn, *encoder, *indent, *keySep, *itemSep;
    int sortKeys, skipKeys, allowNan;
    // Both separators must be str, which the U codes enforce; the p codes reduce the three flags
    // to 0 or 1, so they fit the byte fields.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOOOUUppp:make_encoder", kNewKeywords, &markers, &defaultfn,
                                     &encoder, &indent, &keySep, &itemSep, &sortKeys, &skipKeys, &allowNan))
        return nullptr;
    // Marker uses dict calls on this object directly, so anything but None or a dict is refused
    // here.
    if (markers != Kv_None && !KvDict_Check(markers)) {
        KvErr_Format(KvExc_TypeError, "make_encoder() argument 1 must be dict or None, not %.200s",
                     _KvType_Name(KV_TYPE(markers)));
        return nullptr;
    }
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    EncoderObject *e = asEncoder(self.get());
    e->markers = Kv_NewRef(markers);
    e->defaultfn = Kv_NewRef(defaultfn);
    e->encoder = Kv_NewRef(encoder);
    e->indent = Kv_NewRef(indent);
    e->key_separator = Kv_NewRef(keySep);
    e->item_separator = Kv_NewRef(itemSep);
    e->sort_keys = static_cast<uint8_t>(sortKeys);
    e->skipkeys = static_cast<uint8_t>(skipKeys);
    e->allow_nan = allowNan;
    e->fast_writer = nullptr;
    // Compares the C function behind `encoder`, not its name. On a match, strings go straight into
    // the writer and no intermediate call is made per string.
    if (KvCFunction_Check(encoder)) {
        KvCFunction f = KvCFunction_GetFunction(encoder);
        if (f == reinterpret_cast<KvCFunction>(encodeBasestringAscii)) e->fast_writer = writeAscii;
        else if (f == reinterpret_cast<KvCFunction>(encodeBasestring)) e->fast_writer = writeUnicode;
    }
    return self.release();
}

// Shared type check for the two module functions; `name` is used for the error message. escape()
// reads the str storage directly, so the check has to come first.
KvObject *escapeArg(const char *name, KvObject *s, bool ascii) noexcept {
    if (!KvUnicode_Check(s)) {
        _KvArg_BadArgument(name, "argument", "str", s);
        return nullptr;
    }
    return escape(s, ascii);
}

}  // namespace

// Builds a new type on each call and hands its reference to the caller; null means that creation
// failed.
KvTypeObject *makeEncoderType() noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&encoderSpec));
}

KvObject *encodeBasestringAscii(KvObject *, KvObject *s) noexcept {
    return escapeArg("encode_basestring_ascii", s, true);
}

KvObject *encodeBasestring(KvObject *, KvObject *s) noexcept { return escapeArg("encode_basestring", s, false); }

}  // namespace kv::jsonmod
