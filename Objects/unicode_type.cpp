// Objects/unicode_type.cpp: the str type's own slots: calling the type, subtype instances,
// indexing and slicing, the two iterator types and the for-loop's virtual iteration.

#include <climits>
#include <cstring>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/eval_services.h"
#include "internal/unicode.h"
#include "internal/ref.h"

#include "internal/codecs.h"
#include "internal/unicode_type.h"
#include "internal/format_spec.h"
#include "internal/long.h"

namespace kv {
namespace {

// Makes str objects from calls, reads characters and slices out of them, walks over them and
// strips common indentation. Calls come in through _KvUnicode_Vectorcall, which handles plain
// positional calls of str itself and sends the rest to the type's tp_new; _KvUnicode_TypeNew first
// makes the text and then copies it into a subtype instance if one is wanted. _KvUnicode_Iter
// picks one of two iterator types that share this layout and most of their slots. An iterator owns
// a reference to its text until it runs out.
struct StrIter {
    KvObject ob_base;
    Kv_ssize_t index;   // next position
    KvObject *text;     // null once exhausted
};
// On a 64-bit build the index and the pointer take 8 bytes each, which leaves 16 for the object
// header. A new field makes this fail.
static_assert(sizeof(StrIter) == 32, "iterator objects are 32 bytes");

// ---- decoding the encoding/errors form ---------------------------------------------

/// The text of an encoding or errors argument, or null with TypeError naming it.
const char *textArgument(KvObject *arg, const char *which) noexcept {
    if (!KvUnicode_Check(arg)) {
        KvErr_Format(KvExc_TypeError, "str() argument '%s' must be str, not %T", which, arg);
        return nullptr;
    }
    return _KvUnicode_AsUTF8NoNUL(arg);
}

/// The exact str that str(object[, encoding[, errors]]) makes; encoding and errors may be null.
KvObject *makeExactStr(KvObject *obj, KvObject *encoding, KvObject *errors) noexcept {
    // Without an object the result is the shared empty string, and encoding and errors are not
    // looked at. With either of them given the object is decoded instead of being converted
    // through KvObject_Str.
    if (!obj) return Kv_NEWREF(_Kv_STR(empty));
    if (!encoding && !errors) return KvObject_Str(obj);
    const char *enc = nullptr;
    const char *err = nullptr;
    if (encoding && !(enc = textArgument(encoding, "encoding"))) return nullptr;
    if (errors && !(err = textArgument(errors, "errors"))) return nullptr;
    return KvUnicode_FromEncodedObject(obj, enc, err);
}

// ---- subscripting -------------------------------------------------------------------

KvObject *indexItem(KvObject *self, KvObject *item) noexcept {
    Kv_ssize_t n = KvNumber_AsSsize_t(item, KvExc_IndexError);
    // -1 is also a valid index, so the pending exception tells a failed conversion from a request
    // for the last character.
    if (n == -1 && KvErr_Occurred()) return nullptr;
    Kv_ssize_t len = strLength(self);
    // With a length of 5, -2 becomes 3, while -6 becomes -1 and is still rejected by the check
    // below.
    if (n < 0) n += len;
    if (n < 0 || n >= len) {
        KvErr_SetString(KvExc_IndexError, "string index out of range");
        return nullptr;
    }
    return _KvUnicode_CharObject(strReadChar(self, n));
}

/// The storage bound of the picked characters. The scan stops as soon as one needs the
/// source's own width, since no later character can widen the result any further.
Kv_UCS4 stridedMaxChar(KvObject *self, Kv_ssize_t start, Kv_ssize_t step, Kv_ssize_t count) noexcept {
    if (strIsAscii(self)) return 0x7F;
    int kind = strKind(self);
    const void *data = strData(self);
    // The smallest character that needs the source's own width: 0x80 for one-byte text that is not
    // ASCII, 0x100 for two-byte text and 0x10000 for four-byte text.
    Kv_UCS4 wide = kind == 1 ? 0x80 : kind == 2 ? 0x100 : 0x10000;
    Kv_UCS4 best = 0;
    for (Kv_ssize_t i = 0; i < count; ++i) {
        Kv_UCS4 ch = KvUnicode_READ(kind, data, start + i * step);
        if (ch > best) best = ch;
        if (ch >= wide) break;
    }
    return best;
}

// Handles three cases: an empty result, a contiguous range and a stride. For "abcdef"[4:0:-2] the
// adjusted start is 4 and the count 2, so the characters at 4 and 2 are copied and give "ec".
KvObject *sliceItem(KvObject *self, KvObject *item) noexcept {
    Kv_ssize_t start, stop, step;
    if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
    Kv_ssize_t len = strLength(self);
    Kv_ssize_t count = KvSlice_AdjustIndices(len, &start, &stop, step);
    if (count <= 0) return Kv_NEWREF(_Kv_STR(empty));
    if (step == 1) {
        if (start == 0 && count == len) {
            // A full slice of an exact str is the object itself. A subtype instance is copied, so
            // that slicing it does not hand back the instance.
            return KvUnicode_CheckExact(self) ? Kv_NEWREF(self) : _KvUnicode_Copy(self);
        }
        return KvUnicode_Substring(self, start, start + count);
    }
    // The picked characters may need less width than the source. Scanning them first gives the
    // result the storage that its own content calls for, which is why the copy below reads with
    // one kind and writes with another.
    KvObject *result = KvUnicode_New(count, stridedMaxChar(self, start, step, count));
    if (!result) return nullptr;
    int skind = strKind(self), rkind = strKind(result);
    const void *src = strData(self);
    void *dst = strData(result);
    for (Kv_ssize_t i = 0; i < count; ++i) {
        KvUnicode_WRITE(rkind, dst, i, KvUnicode_READ(skind, src, start + i * step));
    }
    return result;
}

// ---- iterators ------------------------------------------------------------------------

StrIter *asIter(KvObject *op) noexcept { return reinterpret_cast<StrIter *>(op); }

// Returns the next character, or null without an exception to signal the end.
KvObject *iterNext(KvObject *op) noexcept {
    StrIter *it = asIter(op);
    KvObject *text = it->text;
    if (!text) return nullptr;
    if (it->index < strLength(text)) return _KvUnicode_CharObject(strReadChar(text, it->index++));
    // The field is cleared before the reference is dropped, so any code run by that release
    // already sees an exhausted iterator. Later calls stop at the null check, even if the index is
    // set again.
    it->text = nullptr;
    Kv_DECREF(text);
    return nullptr;
}

// Variant for ASCII text: the units are read as bytes and each character is an existing shared
// object, so a step allocates nothing. _KvUnicode_Iter has to choose this type just for text that
// fits.
KvObject *asciiIterNext(KvObject *op) noexcept {
    StrIter *it = asIter(op);
    KvObject *text = it->text;
    if (!text) return nullptr;
    if (it->index < strLength(text)) {
        Kv_UCS1 ch = static_cast<const Kv_UCS1 *>(strData(text))[it->index++];
        return Kv_NEWREF(_KvUnicode_LatinSingleton(ch));
    }
    it->text = nullptr;
    Kv_DECREF(text);
    return nullptr;
}

// Untracking comes first, so the collector cannot visit the object while it is being taken apart.
// The text is null if the iterator ran to its end.
void iterDealloc(KvObject *op) noexcept {
    KvObject_GC_UnTrack(op);
    Kv_XDECREF(asIter(op)->text);
    KvObject_GC_Del(op);
}

// The text can be an instance of a subtype with attributes of its own, and so can be part of a
// reference cycle.
int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(asIter(op)->text);
    return 0;
}

KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept {
    StrIter *it = asIter(op);
    Kv_ssize_t n = it->text ? strLength(it->text) - it->index : 0;
    return KvLong_FromSsize_t(n < 0 ? 0 : n);
}

// Describes the iterator as a call that rebuilds it. A live one gives iter, a tuple with the text,
// and the index, which __setstate__ receives later; an exhausted one gives iter with an empty
// string and no state.
KvObject *iterReduce(KvObject *op, KvObject *) noexcept {
    StrIter *it = asIter(op);
    KvObject *name = KvUnicode_FromString("iter");
    if (!name) return nullptr;
    KvObject *iter = _KvEval_GetBuiltin(name);
    Kv_DECREF(name);
    if (!iter) return nullptr;
    // it->text is read after the builtin has been fetched, so the answer reflects the iterator's
    // state at this point. The "N" codes hand over the reference to iter, and "O" takes a new one
    // to the text.
    if (it->text) return Kv_BuildValue("N(O)n", iter, it->text, it->index);
    return Kv_BuildValue("N(N)", iter, Kv_NEWREF(_Kv_STR(empty)));
}

// Clamps the index to the range from 0 to the length, so a bad state cannot make iterNext read
// outside the text. For a text of 3, -5 becomes 0 and 9 becomes 3, which ends the iteration at the
// next step. An exhausted iterator ignores the new index.
KvObject *iterSetState(KvObject *op, KvObject *state) noexcept {
    StrIter *it = asIter(op);
    Kv_ssize_t index = KvLong_AsSsize_t(state);
    if (index == -1 && KvErr_Occurred()) return nullptr;
    if (it->text) {
        Kv_ssize_t len = strLength(it->text);
        it->index = index < 0 ? 0 : index > len ? len : index;
    }
    return Kv_NEWREF(Kv_None);
}

// Used by both iterator types, which works because they share the StrIter layout.
KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS,
     "Private method returning an estimate of len(list(it))."},
    {"__reduce__", KV_CFUNC(iterReduce), METH_ZEROARGS, "Return state information for pickling."},
    {"__setstate__", KV_CFUNC(iterSetState), METH_ONEARG, "Set state information for unpickling."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

KvObject *_KvUnicode_Vectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames) noexcept {
    // nargsf may carry a flag bit beside the count, so it is unpacked before being used as a
    // number.
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    // Only the exact type takes the short path: a subtype must get an instance of itself.
    if ((kwnames && KvTuple_GET_SIZE(kwnames) != 0) || type != reinterpret_cast<KvObject *>(&KvUnicode_Type)) {
        Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
        // Rebuilds the tuple and dict form that tp_new takes. The keyword values follow the
        // positional ones in args: with nargs 1 and one name in kwnames, args[0] is the object and
        // args[1] the keyword's value. Without keywords dict stays null.
        Ref tuple{KvTuple_FromArray(args, nargs)};
        if (!tuple) return nullptr;
        Ref dict;
        if (nkw) {
            dict.reset(_KvDict_FromItems(KvTuple_ITEMS(kwnames), 1, args + nargs, 1, nkw));
            if (!dict) return nullptr;
        }
        KvTypeObject *tp = reinterpret_cast<KvTypeObject *>(type);
        return tp->tp_new(tp, tuple.get(), dict.get());
    }
    if (nargs > 3) {
        // For four arguments the message reads "str expected at most 3 arguments, got 4".
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "str", "at most ",
                     static_cast<Kv_ssize_t>(3), "s", nargs);
        return nullptr;
    }
    // str(n) of an exact int is the commonest conversion when text is built: such a value has
    // no __str__ of its own, so its decimal text is made without the generic dispatch. The
    // stack guard of that dispatch stays; its signal poll is needed only for zero, since the
    // conversion polls once per digit of any other value.
    if (nargs == 1 && KvLong_CheckExact(args[0])) {
        if (kv::longIsZero(kv::asLong(args[0])) && KvErr_CheckSignals()) return nullptr;
        if (kv::stackGuard(_KvThreadState_GET(), " while getting the str of an object")) return nullptr;
        // The exact check above keeps int subtypes out of this path. A bool is one of them, and
        // its text is "True" or "False", not a number.
        return kv::longRepr(args[0]);
    }
    return makeExactStr(nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr,
                        nargs > 2 ? args[2] : nullptr);
}

// Takes up to three arguments by position or keyword and makes the plain text first. For str
// itself that text is the result; for a subtype it is a temporary whose content is copied into a
// new instance.
KvObject *_KvUnicode_TypeNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const keywords[] = {"object", "encoding", "errors", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "str", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[3] = {nullptr, nullptr, nullptr};
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), nargs, kwargs, nullptr, &parser, 0, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // Without keywords the arguments are the tuple's own items, as many as were given.
    Kv_ssize_t have = kwargs && KvDict_GET_SIZE(kwargs) > 0 ? 3 : nargs;
    // With keywords argv has three entries and those not given are null, so str(errors="strict")
    // arrives here with no object. Without keywords, entries past the given count must not be
    // read.
    KvObject *obj = have > 0 ? argv[0] : nullptr;
    KvObject *encoding = have > 1 ? argv[1] : nullptr;
    KvObject *errors = have > 2 ? argv[2] : nullptr;
    // Unlike the short call path, this one names None as such in its complaint, and checks
    // encoding and errors even when no object is given.
    const char *enc = nullptr;
    const char *err = nullptr;
    if (encoding) {
        if (!KvUnicode_Check(encoding)) {
            _KvArg_BadArgument("str", "argument 'encoding'", "str", encoding);
            return nullptr;
        }
        if (!(enc = _KvUnicode_AsUTF8NoNUL(encoding))) return nullptr;
    }
    if (errors) {
        if (!KvUnicode_Check(errors)) {
            _KvArg_BadArgument("str", "argument 'errors'", "str", errors);
            return nullptr;
        }
        if (!(err = _KvUnicode_AsUTF8NoNUL(errors))) return nullptr;
    }
    // The checks above have already run, so a wrong type for encoding is reported even when the
    // missing object makes the result empty.
    Ref exact{!obj                   ? Kv_NEWREF(_Kv_STR(empty))
              : !encoding && !errors ? KvObject_Str(obj)
                                     : KvUnicode_FromEncodedObject(obj, enc, err)};
    if (!exact) return nullptr;
    if (type == &KvUnicode_Type) return exact.release();
    return _KvUnicode_NewSubtypeInstance(type, exact.get());
}

// Makes an instance of a str subtype whose characters sit in a separate allocation instead of
// behind the header. The source is left untouched, and its length, hash, kind and ASCII flag carry
// over because the content is the same.
KvObject *_KvUnicode_NewSubtypeInstance(KvTypeObject *type, KvObject *unicode) noexcept {
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    Kv_ssize_t length = strLength(unicode);
    int kind = strKind(unicode);
    bool ascii = strIsAscii(unicode);
    KvUnicodeObject *u = _KvUnicodeObject_CAST(self.get());
    KvAsciiStrHeader *h = _KvASCIIObject_CAST(self.get());
    h->length = length;
    h->hash = strHash(unicode);
    h->state = (static_cast<uint32_t>(kind) << KV_STR_KIND_SHIFT) | (ascii ? KV_STR_ASCII : 0u);
    // Set before the steps that can fail: when self is released on an error, its pointers must not
    // look like buffers that need freeing.
    u->_base.utf8 = nullptr;
    u->_base.utf8_length = 0;
    u->data = nullptr;
    // Guards the multiplication below. Passing it means that length + 1 is less than
    // KV_SSIZE_T_MAX / kind, so the byte count fits.
    if (length >= (KV_SSIZE_T_MAX / kind) - 1) {
        KvErr_NoMemory();
        return nullptr;
    }
    // The extra unit is the terminator, copied along with the text: five characters of kind 2 take
    // 12 bytes.
    size_t bytes = static_cast<size_t>(length + 1) * static_cast<size_t>(kind);
    void *data = KvMem_Malloc(bytes);
    if (!data) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(data, strData(unicode), bytes);
    u->data = data;
    if (ascii) {
        // ASCII text is its own UTF-8 form, so both pointers refer to the same allocation. Code
        // that frees the instance must free that block once.
        u->_base.utf8 = static_cast<char *>(data);
        u->_base.utf8_length = length;
    }
    return self.release();
}

// Returns a tuple with one item, a copy of the text, as the arguments for making the object anew.
// The tuple takes its own reference, so the local one is dropped even if packing failed.
KvObject *_KvUnicode_GetNewArgs(KvObject *self, KvObject *) noexcept {
    KvObject *copy = _KvUnicode_Copy(self);
    if (!copy) return nullptr;
    KvObject *t = KvTuple_Pack(1, copy);
    Kv_DECREF(copy);
    return t;
}

// The number protocol is asked first, so any object with nb_index works as an index, not just an
// int. Slices come next, and other types get the TypeError.
KvObject *_KvUnicode_Subscript(KvObject *self, KvObject *item) noexcept {
    if (KV_TYPE(item)->tp_as_num && KV_TYPE(item)->tp_as_num->nb_index) return indexItem(self, item);
    if (KvSlice_Check(item)) return sliceItem(self, item);
    KvErr_Format(KvExc_TypeError, "string indices must be integers, not '%.200s'", KV_TYPE(item)->tp_name);
    return nullptr;
}

KvObject *_KvUnicode_Iter(KvObject *seq) noexcept {
    if (!seq || !KvUnicode_Check(seq)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    // The byte-reading iterator is used for ASCII text in compact form; the rest, such as subtype
    // instances with a separate buffer, take the general one.
    KvTypeObject *tp = strIsCompact(seq) && strIsAscii(seq) ? &_KvUnicodeASCIIIter_Type : &KvUnicodeIter_Type;
    StrIter *it = reinterpret_cast<StrIter *>(_KvObject_GC_New(tp));
    if (!it) return nullptr;
    // Both fields are filled in before tracking, since the collector may read text from then on.
    it->index = 0;
    it->text = Kv_NEWREF(seq);
    KvObject_GC_Track(reinterpret_cast<KvObject *>(it));
    return reinterpret_cast<KvObject *>(it);
}

// Iterates without an iterator object: the caller keeps the index and passes back the one it
// received. On "ab", index 0 gives "a" and 1, index 1 gives "b" and 2, and index 2 gives null and
// 2 for the end. A null item with index -1 means an error. The index must not be negative, as only
// the upper bound is checked.
KvItemIndexPair _KvUnicode_ItemAtIndex(KvObject *seq, Kv_ssize_t index) noexcept {
    if (index < strLength(seq)) {
        KvObject *item = _KvUnicode_CharObject(strReadChar(seq, index));
        if (!item) return {nullptr, -1};
        return {item, index + 1};
    }
    return {nullptr, index};
}

KvTypeObject KvUnicodeIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "str_iterator",
    .tp_basicsize = sizeof(StrIter),
    .tp_dealloc = iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = iterNext,
    .tp_methods = iterMethods,
};

// Differs from KvUnicodeIter_Type in its name and its tp_iternext.
KvTypeObject _KvUnicodeASCIIIter_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "str_ascii_iterator",
    .tp_basicsize = sizeof(StrIter),
    .tp_dealloc = iterDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = iterTraverse,
    .tp_iter = KvObject_SelfIter,
    .tp_iternext = asciiIterNext,
    .tp_methods = iterMethods,
};

}  // extern "C"

namespace kv {
namespace {

// One line of the UTF-8 text. The pointers lead into the caller's buffer and own nothing.
struct DedentLine {
    const char *begin;
    const char *end;     // excludes the '\n'
    Kv_ssize_t indent;   // run of ' ' and '\t'
    // True for a line that is empty or holds just spaces and tabs. Other whitespace counts as
    // content, so a line with a lone '\r' is not blank.
    bool blank() const noexcept { return begin + indent == end; }
};

// Describes the line that starts at p, which must lie before limit. Without a further '\n' the
// line runs to limit, and the scan for indentation stops at the line's end.
DedentLine dedentLineAt(const char *p, const char *limit) noexcept {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(limit - p)));
    const char *end = nl ? nl : limit;
    const char *q = p;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    return {p, end, q - p};
}

}  // namespace
}  // namespace kv

// Removes the indentation shared by the non-blank lines in two passes: the first measures it, the
// second copies the lines without it. Blank lines do not count for the margin and come out empty.
// When a line shows that there is nothing to remove, the same object is returned with a new
// reference.
extern "C" KvObject *_KvUnicode_DedentLines(KvObject *unicode) noexcept {
    if (!unicode || !KvUnicode_Check(unicode)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    Kv_ssize_t size = 0;
    const char *text = KvUnicode_AsUTF8AndSize(unicode, &size);
    if (!text) return nullptr;
    if (size == 0) return Kv_NEWREF(unicode);
    const char *limit = text + size;

    // The margin is the common prefix of every non-blank line's indentation.
    const char *margin = nullptr;
    Kv_ssize_t marginLen = 0;
    for (const char *p = text; p < limit;) {
        DedentLine line = dedentLineAt(p, limit);
        if (!line.blank()) {
            if (line.indent == 0) return Kv_NEWREF(unicode);
            if (!margin) {
                margin = line.begin;
                marginLen = line.indent;
            } else {
                // Compares the indentation byte by byte, so a tab and a space do not match. After
                // a line indented by four spaces, one with two cuts marginLen to 2, and one that
                // starts with a tab leaves nothing in common. margin keeps pointing at the first
                // non-blank line; just its length shrinks.
                Kv_ssize_t n = 0;
                Kv_ssize_t cap = marginLen < line.indent ? marginLen : line.indent;
                while (n < cap && margin[n] == line.begin[n]) ++n;
                if (n == 0) return Kv_NEWREF(unicode);
                marginLen = n;
            }
        }
        p = line.end < limit ? line.end + 1 : limit;
    }

    // The output is never longer than the input, since the second pass drops bytes and adds none,
    // so size bytes are enough.
    char *out = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(size)));
    if (!out) return KvErr_NoMemory();
    char *w = out;
    for (const char *p = text; p < limit;) {
        DedentLine line = dedentLineAt(p, limit);
        if (!line.blank()) {
            // Cannot go negative: the first pass left marginLen no larger than the indentation of
            // each non-blank line.
            size_t n = static_cast<size_t>(line.end - line.begin - marginLen);
            std::memcpy(w, line.begin + marginLen, n);
            w += n;
        }
        // A newline is written only where the input had one, so a last line without it stays that
        // way. A text of blank lines such as "  \n  " becomes "\n".
        if (line.end < limit) *w++ = '\n';
        p = line.end < limit ? line.end + 1 : limit;
    }
    // The bytes cut away are spaces and tabs, which are not part of any multi-byte UTF-8 sequence,
    // so the remaining text still decodes. The buffer is freed whether or not decoding succeeds.
    KvObject *result = KvUnicode_DecodeUTF8(out, w - out, nullptr);
    KvMem_Free(out);
    return result;
}
