// Objects/bytes_methods.cpp: the method tables of bytes and bytearray and the argument
// handling in front of each shared method; the work lives in bytes_ops.cpp, the methods
// only a bytearray has in bytearray_methods.cpp. Arguments are checked in order before any
// work, so the first bad argument is the one reported. A bytearray raises its export count
// while a method reads its contents and runs code that could otherwise resize it.

#include "internal/bytes.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/bytearray.h"
#include "internal/method_args.h"

extern "C" {
// Declared here by hand for bytesDecode, the one caller in this file, so the signature and C
// linkage have to stay in step with the function's definition.
KV_EXPORT KvObject *KvUnicode_FromEncodedObject(KvObject *obj, const char *encoding, const char *errors) KV_NOEXCEPT;
}

namespace kv {
namespace {

using Args = MethodArgs;

// Together with blen this is how the shared methods reach the contents. For a bytearray the
// pointer holds only until the next resize, so callers fetch it after converting arguments, or
// hold an export first.
inline const char *bdata(KvObject *self) noexcept { return _KvByteString_Data(self); }
// KvBytes_GET_SIZE is applied to bytearrays here too, so both kinds must keep their length where
// that macro reads it.
inline Kv_ssize_t blen(KvObject *self) noexcept { return KvBytes_GET_SIZE(self); }

// Relies on self being one of the two kinds or a subclass of them: whatever is not bytes is
// treated as a bytearray.
inline bool isArray(KvObject *self) noexcept { return !KvBytes_Check(self); }

// A new object of self's kind with n unset bytes at *data.
KvObject *newLike(KvObject *self, Kv_ssize_t n, char **data) noexcept {
    // Passing null data with a length asks for storage without contents. The caller must fill all
    // n bytes before the object leaves the method. An empty bytes result takes its own branch, so
    // _KvBytes_AllocRaw is called only with n above zero.
    KvObject *r = isArray(self) ? KvByteArray_FromStringAndSize(nullptr, n)
                  : n == 0     ? KvBytes_FromStringAndSize(nullptr, 0)
                               : _KvBytes_AllocRaw(static_cast<size_t>(n));
    // *data is left unset when the allocation fails, so callers test the returned object before
    // they use the pointer.
    if (r) *data = _KvByteString_Data(r);
    return r;
}

// Copies n bytes from p into a new object. Only the kind of self is looked at, not its exact type,
// so p may point into self, as it does for removeAffix and stripMethod.
KvObject *fromLike(KvObject *self, const char *p, Kv_ssize_t n) noexcept {
    return isArray(self) ? KvByteArray_FromStringAndSize(p, n) : _KvBytes_CopyFromData(p, n);
}

// A simple view released on scope exit.
struct View {
    // The destructor releases this view, so a View must not be copied: two copies would release
    // one export twice.
    KvBufferView view{};
    // True only after a successful get, which keeps the destructor from releasing a view that was
    // never filled.
    bool ok = false;
    bool get(KvObject *obj) noexcept {
        ok = KvObject_GetBuffer(obj, &view, KvBUF_SIMPLE) == 0;
        return ok;
    }
    // The pointer and the length are valid only after get has returned true, and only as long as
    // this View is in scope.
    const char *data() const noexcept { return static_cast<const char *>(view.data); }
    Kv_ssize_t len() const noexcept { return view.byte_len; }
    ~View() {
        if (ok) KvBuffer_Release(&view);
    }
};

// ---- conversions ------------------------------------------------------------------------

KvObject *bytesBytes(KvObject *self, KvObject *) noexcept {
    // An exact bytes object can stand for itself, so only a new reference is made. An instance of
    // a subclass is copied into plain bytes instead. Only the bytes table lists this function.
    if (KvBytes_CheckExact(self)) return Kv_NewRef(self);
    return _KvBytes_CopyFromData(bdata(self), blen(self));
}

// Gives pickling and copying the argument tuple from which a new object can be built: one plain
// bytes copy of the contents.
KvObject *bytesGetNewArgs(KvObject *self, KvObject *) noexcept {
    KvObject *copy = _KvBytes_CopyFromData(bdata(self), blen(self));
    if (!copy) return nullptr;
    KvObject *t = KvTuple_New(1);
    if (!t) {
        // Until the tuple exists the copy belongs to this function, so it has to be dropped on
        // this path.
        Kv_DECREF(copy);
        return nullptr;
    }
    // KvTuple_SET_ITEM takes over the reference to copy, so there is no release after it.
    KvTuple_SET_ITEM(t, 0, copy);
    return t;
}

KvObject *bytesDecode(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"encoding", "errors", nullptr};
    // The parser is static and points to keywords, so that array has to be static as well. The
    // other keyword methods below are built in the same way.
    static _KvArg_Parser parser = {nullptr, keywords, "decode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    // Both arguments are optional, by position or by name. An omitted one leaves a null slot in
    // argv.
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, 2, argv)) return nullptr;
    const char *encoding = nullptr, *errors = nullptr;
    // Turns the argument into C text and fails with an exception set if it cannot. The argument's
    // description is passed along so that an error can say which one was bad.
    if (!_KvByteString_TextArg("decode", "argument 'encoding'", argv[0], &encoding)) return nullptr;
    if (!_KvByteString_TextArg("decode", "argument 'errors'", argv[1], &errors)) return nullptr;
    ExportHold hold(self);  // the codec may run Kavrel code while it reads the contents
    return KvUnicode_FromEncodedObject(self, encoding, errors);
}

// ---- case mapping and predicates --------------------------------------------------------

template <char (*Map)(char, bool)>
KvObject *caseMap(KvObject *self, KvObject *) noexcept {
    // Shared body of lower, upper, swapcase and capitalize. The result always has the length of
    // self, since Map turns one byte into one byte, and self is never changed, not even when it is
    // a bytearray.
    Kv_ssize_t n = blen(self);
    char *q;
    KvObject *r = newLike(self, n, &q);
    if (!r) return nullptr;
    const char *s = bdata(self);
    // The flag passed to Map is true for the first byte only; capitalize is the mapping that uses
    // it. For "hELLO" it sees ('h', true) and then four calls with false, which gives "Hello".
    for (Kv_ssize_t i = 0; i < n; ++i) q[i] = Map(s[i], i == 0);
    return r;
}

// Plain char may be signed, and a byte such as 0x80 would then be a negative table index. The
// table lookups and the ASCII test go through this cast.
inline unsigned char ub(char c) noexcept { return static_cast<unsigned char>(c); }
// cls is a bit mask, so a byte passes when it has at least one of the bits in it.
inline bool has(char c, uint32_t cls) noexcept { return (_Kv_ctype_table[ub(c)] & cls) != 0; }
char mapLower(char c, bool) noexcept { return static_cast<char>(_Kv_ctype_tolower[ub(c)]); }
char mapUpper(char c, bool) noexcept { return static_cast<char>(_Kv_ctype_toupper[ub(c)]); }
// Bytes that are neither lower nor upper case pass through unchanged: "aB1" becomes "Ab1".
char mapSwap(char c, bool) noexcept {
    if (has(c, KV_BYTE_LOWER)) return mapUpper(c, false);
    return has(c, KV_BYTE_UPPER) ? mapLower(c, false) : c;
}
// Every byte after the first is lowered rather than kept, so existing capitals inside the value
// are lost.
char mapCapitalize(char c, bool first) noexcept { return first ? mapUpper(c, false) : mapLower(c, false); }

// Title case depends on the neighbouring bytes, which the caseMap mappings cannot see, so the
// whole run is handed to _KvByteString_Title, which writes n bytes into the new object.
KvObject *bytesTitle(KvObject *self, KvObject *) noexcept {
    Kv_ssize_t n = blen(self);
    char *q;
    KvObject *r = newLike(self, n, &q);
    if (!r) return nullptr;
    _KvByteString_Title(q, bdata(self), n);
    return r;
}

// Serves isalnum, isalpha, isdigit and isspace, with Cls as the class that each byte must belong
// to.
template <uint32_t Cls>
KvObject *classPredicate(KvObject *self, KvObject *) noexcept {
    Kv_ssize_t n = blen(self);
    const char *s = bdata(self);
    // Without this test the loop would run zero times and report an empty value as true.
    if (n == 0) return KvBool_FromLong(0);
    for (Kv_ssize_t i = 0; i < n; ++i)
        if (!has(s[i], Cls)) return KvBool_FromLong(0);
    return KvBool_FromLong(1);
}

// Unlike the class predicates, an empty value counts as ASCII: the loop finds no byte with the
// high bit set and the answer is true.
KvObject *bytesIsAscii(KvObject *self, KvObject *) noexcept {
    const char *s = bdata(self);
    for (Kv_ssize_t i = 0; i < blen(self); ++i)
        if (ub(s[i]) & 0x80) return KvBool_FromLong(0);
    return KvBool_FromLong(1);
}

// Wraps islower, isupper and istitle. Empty input is answered with false here, so Pred is only
// called with at least one byte.
template <KvObject *(*Pred)(const char *, Kv_ssize_t)>
KvObject *casePredicate(KvObject *self, KvObject *) noexcept {
    if (blen(self) == 0) return KvBool_FromLong(0);
    return Pred(bdata(self), blen(self));
}

// ---- padding ----------------------------------------------------------------------------

// The width and fill byte of ljust, rjust and center.
bool padArgs(const char *name, Args args, Kv_ssize_t nargs, Kv_ssize_t *width, char *fill) noexcept {
    // Checks the count before touching args[0], then converts the width before the fill byte is
    // looked at. On failure an exception is set and the outputs may be unset, so callers must
    // return at once.
    if (!countArgs(name, nargs, 1, 2) || !sizeArg(args[0], width)) return false;
    *fill = ' ';
    // The fill byte is already a space at this point, which is the default when only a width is
    // given.
    if (nargs < 2) return true;
    KvObject *f = args[1];
    // Only bytes and bytearray are accepted as fill; other objects that export a buffer, such as a
    // memoryview, go to the type error at the end.
    if (KvBytes_Check(f) || KvByteArray_Check(f)) {
        if (blen(f) == 1) {
            *fill = bdata(f)[0];
            return true;
        }
        // The right type with the wrong length gets its own message, which includes the length. An
        // empty fill ends up here too.
        KvErr_Format(KvExc_TypeError, "%s(): argument 2 must be a byte string of length 1, not a %s object of length %zd",
                     name, KvBytes_Check(f) ? "bytes" : "bytearray", blen(f));
        return false;
    }
    // None is spelled out by name in the message instead of by its type name. The precisions in
    // the format bound how much of each string is copied.
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", name, "argument 2",
                 "a byte string of length 1", f == Kv_None ? "None" : KV_TYPE(f)->tp_name);
    return false;
}

KvObject *bytesLJust(KvObject *self, Args a, Kv_ssize_t n) noexcept {
    Kv_ssize_t width;
    char fill;
    if (!padArgs("ljust", a, n, &width, &fill)) return nullptr;
    // A negative width, or one no larger than the length, needs no padding. Past this test width
    // is greater than the length, so the subtraction below is positive and cannot overflow.
    if (blen(self) >= width) return _KvByteString_ReturnSelf(self);
    return _KvByteString_Pad(self, 0, width - blen(self), fill);
}

KvObject *bytesRJust(KvObject *self, Args a, Kv_ssize_t n) noexcept {
    Kv_ssize_t width;
    char fill;
    if (!padArgs("rjust", a, n, &width, &fill)) return nullptr;
    if (blen(self) >= width) return _KvByteString_ReturnSelf(self);
    // The second and third arguments of _KvByteString_Pad are the counts of fill bytes on the left
    // and on the right; here all of them go left.
    return _KvByteString_Pad(self, width - blen(self), 0, fill);
}

KvObject *bytesCenter(KvObject *self, Args a, Kv_ssize_t n) noexcept {
    Kv_ssize_t width;
    char fill;
    if (!padArgs("center", a, n, &width, &fill)) return nullptr;
    if (blen(self) >= width) return _KvByteString_ReturnSelf(self);
    Kv_ssize_t marg = width - blen(self);
    // An odd margin cannot be halved evenly, and the spare byte goes left only when width is odd
    // too. Length 2 in width 5: marg is 3, left is 1 + 1 = 2, right is 1. Length 3 in width 6:
    // marg is again 3, left is 1 + 0 = 1, right is 2.
    Kv_ssize_t left = marg / 2 + (marg & width & 1);
    return _KvByteString_Pad(self, left, marg - left, fill);
}

KvObject *bytesZFill(KvObject *self, KvObject *arg) noexcept {
    Kv_ssize_t width;
    if (!sizeArg(arg, &width)) return nullptr;
    Kv_ssize_t n = blen(self);
    if (n >= width) return _KvByteString_ReturnSelf(self);
    Kv_ssize_t fill = width - n;
    // The padding is the digit character '0', not a byte of value zero. The original contents now
    // start at index fill.
    KvObject *r = _KvByteString_Pad(self, fill, 0, '0');
    if (!r) return nullptr;
    char *p = _KvByteString_Data(r);
    // Moves a leading sign in front of the zeros. "-42" in width 5 is first padded to "00-42" with
    // fill 2, then p[0] takes the '-' and p[2] becomes '0', giving "-0042". For an empty self,
    // p[fill] is the byte just past the padding, so this test relies on the terminator there.
    if (p[fill] == '+' || p[fill] == '-') {
        p[0] = p[fill];
        p[fill] = '0';
    }
    return r;
}

KvObject *bytesExpandTabs(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"tabsize", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "expandtabs", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, 1, argv)) return nullptr;
    // Used when tabsize is omitted; the signature text in the method entry repeats this number, so
    // the two must change together.
    int tabsize = 8;
    if (argv[0]) {
        tabsize = KvLong_AsInt(argv[0]);
        // -1 is also a legal tabsize, so it means failure only when an exception is pending.
        if (tabsize == -1 && KvErr_Occurred()) return nullptr;
    }
    // The pointer is taken after tabsize has been converted, because the conversion may run code
    // that resizes a bytearray. The last argument selects a bytearray result.
    return _KvByteString_ExpandTabs(bdata(self), blen(self), tabsize, isArray(self));
}

// ---- find family ------------------------------------------------------------------------

using FindFn = KvObject *(*)(const char *, Kv_ssize_t, KvObject *, Kv_ssize_t, Kv_ssize_t);

// Shared front of count, find, index, rfind and rindex. Fn gets raw contents plus the still
// unconverted args[0], so the search function itself decides which kinds of needle are valid.
template <FindFn Fn>
KvObject *findMethod(const char *name, KvObject *self, Args args, Kv_ssize_t nargs) noexcept {
    // Taken before the bounds are converted, so it covers both that conversion and the search. The
    // hold ends on each return path when it goes out of scope.
    ExportHold hold(self);
    if (!countArgs(name, nargs, 1, 3)) return nullptr;
    Kv_ssize_t start, end;
    // The 1 is the position in args where the optional bounds begin; args[0] is the value to look
    // for.
    if (!sliceArgs(args, nargs, 1, &start, &end)) return nullptr;
    return Fn(bdata(self), blen(self), args[0], start, end);
}

KvObject *bytesCount(KvObject *s, Args a, Kv_ssize_t n) noexcept {
    return findMethod<_KvByteString_CountArgs>("count", s, a, n);
}
KvObject *bytesFind(KvObject *s, Args a, Kv_ssize_t n) noexcept { return findMethod<_KvByteString_Find>("find", s, a, n); }
KvObject *bytesIndex(KvObject *s, Args a, Kv_ssize_t n) noexcept {
    return findMethod<_KvByteString_Index>("index", s, a, n);
}
KvObject *bytesRFind(KvObject *s, Args a, Kv_ssize_t n) noexcept {
    return findMethod<_KvByteString_RFind>("rfind", s, a, n);
}
KvObject *bytesRIndex(KvObject *s, Args a, Kv_ssize_t n) noexcept {
    return findMethod<_KvByteString_RIndex>("rindex", s, a, n);
}

// Follows the steps of findMethod but also passes name and a direction: -1 matches at the start of
// the slice, +1 at its end. args[0] goes on unconverted, since it may also be a tuple of
// candidates.
KvObject *tailMethod(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int direction) noexcept {
    ExportHold hold(self);
    if (!countArgs(name, nargs, 1, 3)) return nullptr;
    Kv_ssize_t start, end;
    if (!sliceArgs(args, nargs, 1, &start, &end)) return nullptr;
    return _KvByteString_TailMatch(bdata(self), blen(self), name, args[0], start, end, direction);
}
KvObject *bytesStartsWith(KvObject *s, Args a, Kv_ssize_t n) noexcept { return tailMethod("startswith", s, a, n, -1); }
KvObject *bytesEndsWith(KvObject *s, Args a, Kv_ssize_t n) noexcept { return tailMethod("endswith", s, a, n, +1); }

// ---- hexadecimal text --------------------------------------------------------------------

KvObject *bytesFromHex(KvObject *type, KvObject *string) noexcept {
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    bool array = KvType_IsSubtype(tp, &KvByteArray_Type);
    KvTypeObject *base = array ? &KvByteArray_Type : &KvBytes_Type;
    // Only an exact bytearray class asks for a bytearray directly. For a subclass of either kind
    // the flag is false, and the result serves as the constructor argument below.
    KvObject *r = _KvBytes_FromHex(string, tp == &KvByteArray_Type);
    if (r && tp != base) {
        // A subclass builds its own instance from the plain result.
        KvObject *inst = KvObject_CallOneArg(type, r);
        // The intermediate result is dropped whether or not the constructor succeeded; on failure
        // inst is null and the exception is passed on.
        Kv_DECREF(r);
        return inst;
    }
    return r;
}

KvObject *bytesHex(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"sep", "bytes_per_sep", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "hex", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, 2, argv)) return nullptr;
    Kv_ssize_t per = 1;
    // An omitted bytes_per_sep keeps the default of 1. The conversion is finished before the hold
    // is taken and before the contents are read.
    if (argv[1] && !sizeArg(argv[1], &per)) return nullptr;
    ExportHold hold(self);
    // A null argv[0] means that no separator was given; sep is passed on without being checked
    // here.
    return _Kv_HexlifyWithSep(bdata(self), blen(self), argv[0], per, 0);
}

// ---- join, maketrans, partition, split ----------------------------------------------------

KvObject *bytesJoin(KvObject *self, KvObject *iterable) noexcept {
    // Iterating can run arbitrary code, and self is needed as the separator the whole time, so the
    // hold spans the entire call.
    ExportHold hold(self);
    return _KvBytes_JoinIterable(self, iterable);
}

// A static method, so the first parameter carries nothing and is ignored. Each argument can be any
// object that gives a simple buffer.
KvObject *bytesMakeTrans(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("maketrans", nargs, 2, 2)) return nullptr;
    View frm, to;
    // If the second buffer cannot be had, the destructor of frm still releases the first one.
    if (!frm.get(args[0]) || !to.get(args[1])) return nullptr;
    return _KvByteString_MakeTrans(&frm.view, &to.view);
}

// For bytes, sep itself is passed on as the middle piece. For a bytearray a private copy takes its
// place, so the result does not share a mutable separator with the caller.
KvObject *partitionMethod(KvObject *self, KvObject *sep, bool reverse) noexcept {
    Ref copy;
    if (isArray(self)) {
        // The separator becomes a bytearray of its own: it is also the middle piece.
        KvBufferView full;
        // Asks for the full layout instead of a simple one, so separators whose memory is not
        // contiguous are accepted and flattened in C order below.
        if (KvObject_GetBuffer(sep, &full, KvBUF_FULL_RO) < 0) return nullptr;
        copy.reset(KvByteArray_FromStringAndSize(nullptr, full.byte_len));
        if (copy && KvBuffer_ToContiguous(_KvByteString_Data(copy.get()), &full, full.byte_len, 'C') < 0)
            copy.reset();
        // Reached whether the copy was made or not: a failed flattening resets copy first, so the
        // buffer is released in one place before the error return.
        KvBuffer_Release(&full);
        if (!copy) return nullptr;
        // sep is now borrowed from copy. v is declared later and therefore destroyed first, so its
        // export on the copy ends before the copy's own reference does.
        sep = copy.get();
    }
    View v;
    // self is read only after this call, so its pointer and length are current even if the export
    // ran other code.
    if (!v.get(sep)) return nullptr;
    return reverse ? _KvByteString_RPartition(self, bdata(self), blen(self), sep, v.data(), v.len())
                   : _KvByteString_Partition(self, bdata(self), blen(self), sep, v.data(), v.len());
}
KvObject *bytesPartition(KvObject *self, KvObject *sep) noexcept { return partitionMethod(self, sep, false); }
KvObject *bytesRPartition(KvObject *self, KvObject *sep) noexcept { return partitionMethod(self, sep, true); }

// Common body of split and rsplit. It converts maxsplit first, then picks whitespace splitting or
// splitting on a separator; right only selects the direction of the cut.
KvObject *splitMethod(const char *name, _KvArg_Parser *parser, KvObject *self, Args args, Kv_ssize_t nargs,
                      KvObject *kwnames, bool right) noexcept {
    (void)name;
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, parser, 0, 2, argv)) return nullptr;
    Kv_ssize_t maxsplit = -1;
    if (argv[1] && !sizeArg(argv[1], &maxsplit)) return nullptr;
    // Any negative limit means no limit, so the split functions never see a negative count.
    if (maxsplit < 0) maxsplit = KV_SSIZE_T_MAX;
    ExportHold hold(self);  // the separator's export may run code that would resize self
    const char *s = bdata(self);
    Kv_ssize_t n = blen(self);
    // An omitted separator and an explicit None both mean runs of whitespace. An empty separator
    // is not caught here but goes on to the split function with length 0.
    if (!argv[0] || argv[0] == Kv_None) {
        return right ? _KvByteString_RSplitWhitespace(self, s, n, maxsplit)
                     : _KvByteString_SplitWhitespace(self, s, n, maxsplit);
    }
    View v;
    if (!v.get(argv[0])) return nullptr;
    return right ? _KvByteString_RSplit(self, s, n, v.data(), v.len(), maxsplit)
                 : _KvByteString_Split(self, s, n, v.data(), v.len(), maxsplit);
}

// Shared by both parsers below. Each method still has a parser of its own, because the parser
// carries the method's name.
const char *const kSplitKeywords[] = {"sep", "maxsplit", nullptr};

KvObject *bytesSplit(KvObject *self, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    static _KvArg_Parser parser = {nullptr, kSplitKeywords, "split", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    return splitMethod("split", &parser, self, a, n, kw, false);
}
KvObject *bytesRSplit(KvObject *self, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    static _KvArg_Parser parser = {nullptr, kSplitKeywords, "rsplit", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    return splitMethod("rsplit", &parser, self, a, n, kw, true);
}

KvObject *bytesSplitLines(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"keepends", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "splitlines", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, 1, argv)) return nullptr;
    int keep = 0;
    if (argv[0]) {
        // The truth test can run code and can fail, so it comes before the contents are read; a
        // negative result means that an exception is set.
        keep = KvObject_IsTrue(argv[0]);
        if (keep < 0) return nullptr;
    }
    return _KvByteString_SplitLines(self, bdata(self), blen(self), keep);
}

// ---- replace, prefix/suffix removal, strip, translate ----------------------------------------

KvObject *bytesReplace(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The empty names make the first two arguments positional only, while count may also be passed
    // by name.
    static const char *const keywords[] = {"", "", "count", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "replace", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3];
    // Counts positional arguments only, ahead of the parser, so a call with fewer than two is
    // refused here even when it also passes count by name.
    if (!countArgs("replace", nargs, 2, 3)) return nullptr;
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 3, argv)) return nullptr;
    View old, repl;
    // Both views stay open until the method returns, so the memory of old and new cannot be
    // resized away while the result is being built.
    if (!old.get(argv[0]) || !repl.get(argv[1])) return nullptr;
    Kv_ssize_t count = -1;
    // An omitted count stays at -1, the default shown in the signature. It is converted last, in
    // line with its position.
    if (argv[2] && !sizeArg(argv[2], &count)) return nullptr;
    return _KvByteString_Replace(self, old.data(), old.len(), repl.data(), repl.len(), count);
}

KvObject *removeAffix(KvObject *self, KvObject *affix, bool suffix) noexcept {
    // The view comes before the read of self, since getting it may run code. If affix is self,
    // both pointers refer to the same memory, which is only read.
    View v;
    if (!v.get(affix)) return nullptr;
    const char *s = bdata(self);
    Kv_ssize_t n = blen(self), m = v.len();
    // m <= n keeps s + n - m from pointing before the contents, and an empty affix never reaches
    // memcmp. For "foobar" without the prefix "foo", n is 6 and m is 3, so the 3 bytes from s + 3
    // remain; without the suffix "bar" it is the 3 bytes from s.
    if (m >= 1 && m <= n && std::memcmp(suffix ? s + n - m : s, v.data(), static_cast<size_t>(m)) == 0)
        return fromLike(self, suffix ? s : s + m, n - m);
    return _KvByteString_ReturnSelf(self);
}
KvObject *bytesRemovePrefix(KvObject *self, KvObject *p) noexcept { return removeAffix(self, p, false); }
KvObject *bytesRemoveSuffix(KvObject *self, KvObject *p) noexcept { return removeAffix(self, p, true); }

// mode 0 strips the left end, 1 the right end and 2 both. An explicit set of bytes is handled
// entirely by _KvBytes_StripChars; the loops here deal only with whitespace, for no argument or
// None.
KvObject *stripMethod(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int mode) noexcept {
    if (!countArgs(name, nargs, 0, 1)) return nullptr;
    if (nargs == 1 && args[0] != Kv_None) return _KvBytes_StripChars(self, mode, args[0]);
    const char *s = bdata(self);
    Kv_ssize_t n = blen(self), i = 0, j = n;
    // Here i is the first byte to keep and j is one past the last. The bound i < j stops the scan
    // when everything is whitespace.
    if (mode != 1)
        while (i < j && has(s[i], KV_BYTE_SPACE)) ++i;
    // Testing j > i keeps the ends from crossing. For three spaces with mode 2, i is already 3, so
    // this loop does not run and the result is empty.
    if (mode != 0)
        while (j > i && has(s[j - 1], KV_BYTE_SPACE)) --j;
    if (i == 0 && j == n) return _KvByteString_ReturnSelf(self);
    return fromLike(self, s + i, j - i);
}
KvObject *bytesStrip(KvObject *s, Args a, Kv_ssize_t n) noexcept { return stripMethod("strip", s, a, n, 2); }
KvObject *bytesLStrip(KvObject *s, Args a, Kv_ssize_t n) noexcept { return stripMethod("lstrip", s, a, n, 0); }
KvObject *bytesRStrip(KvObject *s, Args a, Kv_ssize_t n) noexcept { return stripMethod("rstrip", s, a, n, 1); }

KvObject *bytesTranslate(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The table is positional only; delete may be given by name or as the second position, and is
    // passed on as null when omitted.
    static const char *const keywords[] = {"", "delete", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "translate", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!countArgs("translate", nargs, 1, 2)) return nullptr;
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 2, argv)) return nullptr;
    return _KvBytes_Translate(self, argv[0], argv[1]);
}

}  // namespace
}  // namespace kv

// Builds the doc string by joining literals, so both parameters must be string literals. The "--"
// line marks where the signature ends and the description begins.
#define KV_SIG(sig, text) sig "\n--\n\n" text

extern "C" {
// The methods bytes and bytearray share: one set of sources serves both kinds.
#define KV_BM_capitalize \
    {"capitalize", KV_CFUNC(kv::caseMap<kv::mapCapitalize>), METH_ZEROARGS, \
     "B.capitalize() -> copy of B"}
// The flags decide how a function is called, so they must fit its parameters: METH_VECTOR
// functions take an argument array and a count.
#define KV_BM_center \
    {"center", KV_CFUNC(kv::bytesCenter), METH_VECTOR, \
     KV_SIG("center($self, width, fillchar=b' ', /)", "The value centred in a field of the given width.")}
#define KV_BM_count \
    {"count", KV_CFUNC(kv::bytesCount), METH_VECTOR, \
     KV_SIG("count($self, sub[, start[, end]], /)", "The number of non-overlapping occurrences of sub.")}
// METH_KWARGS added to METH_VECTOR brings the fourth parameter, kwnames, which the function passes
// to unpackArgs.
#define KV_BM_decode \
    {"decode", KV_CFUNC(kv::bytesDecode), METH_VECTOR | METH_KWARGS, \
     KV_SIG("decode($self, /, encoding='utf-8', errors='strict')", "The text the bytes encode.")}
#define KV_BM_endswith \
    {"endswith", KV_CFUNC(kv::bytesEndsWith), METH_VECTOR, \
     KV_SIG("endswith($self, suffix[, start[, end]], /)", "Whether the value ends with suffix (or one of a tuple).")}
#define KV_BM_expandtabs \
    {"expandtabs", KV_CFUNC(kv::bytesExpandTabs), METH_VECTOR | METH_KWARGS, \
     KV_SIG("expandtabs($self, /, tabsize=8)", "A copy with tabs replaced by spaces.")}
#define KV_BM_find \
    {"find", KV_CFUNC(kv::bytesFind), METH_VECTOR, \
     KV_SIG("find($self, sub[, start[, end]], /)", "The lowest index of sub, or -1.")}
// sep has no default value that could be written down: leaving it out is passed on as a null slot,
// not as an object.
#define KV_BM_hex \
    {"hex", KV_CFUNC(kv::bytesHex), METH_VECTOR | METH_KWARGS, \
     KV_SIG("hex($self, /, sep=<unrepresentable>, bytes_per_sep=1)", "The value as hexadecimal digit pairs.")}
#define KV_BM_index \
    {"index", KV_CFUNC(kv::bytesIndex), METH_VECTOR, \
     KV_SIG("index($self, sub[, start[, end]], /)", "The lowest index of sub; ValueError when absent.")}
// The predicates and case methods take no arguments, and their doc strings are plain text without
// the signature marker of KV_SIG.
#define KV_BM_isalnum \
    {"isalnum", KV_CFUNC(kv::classPredicate<KV_BYTE_ALNUM>), METH_ZEROARGS, "B.isalnum() -> bool"}
#define KV_BM_isalpha \
    {"isalpha", KV_CFUNC(kv::classPredicate<KV_BYTE_ALPHA>), METH_ZEROARGS, "B.isalpha() -> bool"}
#define KV_BM_isascii \
    {"isascii", KV_CFUNC(kv::bytesIsAscii), METH_ZEROARGS, "B.isascii() -> bool"}
#define KV_BM_isdigit \
    {"isdigit", KV_CFUNC(kv::classPredicate<KV_BYTE_DIGIT>), METH_ZEROARGS, "B.isdigit() -> bool"}
#define KV_BM_islower \
    {"islower", KV_CFUNC(kv::casePredicate<_KvByteString_IsLower>), METH_ZEROARGS, "B.islower() -> bool"}
#define KV_BM_isspace \
    {"isspace", KV_CFUNC(kv::classPredicate<KV_BYTE_SPACE>), METH_ZEROARGS, "B.isspace() -> bool"}
#define KV_BM_istitle \
    {"istitle", KV_CFUNC(kv::casePredicate<_KvByteString_IsTitle>), METH_ZEROARGS, "B.istitle() -> bool"}
#define KV_BM_isupper \
    {"isupper", KV_CFUNC(kv::casePredicate<_KvByteString_IsUpper>), METH_ZEROARGS, "B.isupper() -> bool"}
#define KV_BM_join \
    {"join", KV_CFUNC(kv::bytesJoin), METH_ONEARG, \
     KV_SIG("join($self, iterable_of_bytes, /)", "The items joined with the value between them.")}
#define KV_BM_ljust \
    {"ljust", KV_CFUNC(kv::bytesLJust), METH_VECTOR, \
     KV_SIG("ljust($self, width, fillchar=b' ', /)", "The value left-justified in a field of the given width.")}
#define KV_BM_lower \
    {"lower", KV_CFUNC(kv::caseMap<kv::mapLower>), METH_ZEROARGS, "B.lower() -> copy of B"}
#define KV_BM_lstrip \
    {"lstrip", KV_CFUNC(kv::bytesLStrip), METH_VECTOR, \
     KV_SIG("lstrip($self, bytes=None, /)", "A copy without the given leading bytes (ASCII whitespace by default).")}
// METH_STATIC goes with the unused first parameter of bytesMakeTrans; no instance is needed to
// build a table.
#define KV_BM_maketrans \
    {"maketrans", KV_CFUNC(kv::bytesMakeTrans), METH_VECTOR | METH_STATIC, \
     KV_SIG("maketrans(frm, to, /)", "A translation table mapping each byte of frm to the byte of to.")}
#define KV_BM_partition \
    {"partition", KV_CFUNC(kv::bytesPartition), METH_ONEARG, \
     KV_SIG("partition($self, sep, /)", "The parts before, at and after the first sep.")}
#define KV_BM_replace \
    {"replace", KV_CFUNC(kv::bytesReplace), METH_VECTOR | METH_KWARGS, \
     KV_SIG("replace($self, old, new, /, count=-1)", "A copy with occurrences of old replaced by new.")}
#define KV_BM_removeprefix \
    {"removeprefix", KV_CFUNC(kv::bytesRemovePrefix), METH_ONEARG, \
     KV_SIG("removeprefix($self, prefix, /)", "The value without the given prefix.")}
#define KV_BM_removesuffix \
    {"removesuffix", KV_CFUNC(kv::bytesRemoveSuffix), METH_ONEARG, \
     KV_SIG("removesuffix($self, suffix, /)", "The value without the given suffix.")}
#define KV_BM_rfind \
    {"rfind", KV_CFUNC(kv::bytesRFind), METH_VECTOR, \
     KV_SIG("rfind($self, sub[, start[, end]], /)", "The highest index of sub, or -1.")}
#define KV_BM_rindex \
    {"rindex", KV_CFUNC(kv::bytesRIndex), METH_VECTOR, \
     KV_SIG("rindex($self, sub[, start[, end]], /)", "The highest index of sub; ValueError when absent.")}
#define KV_BM_rjust \
    {"rjust", KV_CFUNC(kv::bytesRJust), METH_VECTOR, \
     KV_SIG("rjust($self, width, fillchar=b' ', /)", "The value right-justified in a field of the given width.")}
#define KV_BM_rpartition \
    {"rpartition", KV_CFUNC(kv::bytesRPartition), METH_ONEARG, \
     KV_SIG("rpartition($self, sep, /)", "The parts before, at and after the last sep.")}
// The defaults in the text are documentation only. The real ones are set in splitMethod, where -1
// turns into the largest possible count.
#define KV_BM_rsplit \
    {"rsplit", KV_CFUNC(kv::bytesRSplit), METH_VECTOR | METH_KWARGS, \
     KV_SIG("rsplit($self, /, sep=None, maxsplit=-1)", "The pieces between separators, cut from the right.")}
#define KV_BM_rstrip \
    {"rstrip", KV_CFUNC(kv::bytesRStrip), METH_VECTOR, \
     KV_SIG("rstrip($self, bytes=None, /)", "A copy without the given trailing bytes (ASCII whitespace by default).")}
#define KV_BM_split \
    {"split", KV_CFUNC(kv::bytesSplit), METH_VECTOR | METH_KWARGS, \
     KV_SIG("split($self, /, sep=None, maxsplit=-1)", "The pieces between separators.")}
#define KV_BM_splitlines \
    {"splitlines", KV_CFUNC(kv::bytesSplitLines), METH_VECTOR | METH_KWARGS, \
     KV_SIG("splitlines($self, /, keepends=False)", "The lines of the value.")}
#define KV_BM_startswith \
    {"startswith", KV_CFUNC(kv::bytesStartsWith), METH_VECTOR, \
     KV_SIG("startswith($self, prefix[, start[, end]], /)", "Whether the value starts with prefix (or one of a tuple).")}
#define KV_BM_strip \
    {"strip", KV_CFUNC(kv::bytesStrip), METH_VECTOR, \
     KV_SIG("strip($self, bytes=None, /)", "A copy without the given leading and trailing bytes.")}
#define KV_BM_swapcase \
    {"swapcase", KV_CFUNC(kv::caseMap<kv::mapSwap>), METH_ZEROARGS, "B.swapcase() -> copy of B"}
#define KV_BM_title \
    {"title", KV_CFUNC(kv::bytesTitle), METH_ZEROARGS, "B.title() -> copy of B"}
#define KV_BM_translate \
    {"translate", KV_CFUNC(kv::bytesTranslate), METH_VECTOR | METH_KWARGS, \
     KV_SIG("translate($self, table, /, delete=b'')", "A copy mapped through table, without the bytes in delete.")}
#define KV_BM_upper \
    {"upper", KV_CFUNC(kv::caseMap<kv::mapUpper>), METH_ZEROARGS, "B.upper() -> copy of B"}
#define KV_BM_zfill \
    {"zfill", KV_CFUNC(kv::bytesZFill), METH_ONEARG, \
     KV_SIG("zfill($self, width, /)", "The value padded on the left with zero bytes, after any sign.")}

// The order bytes lists them in.
#define KV_BYTESLIKE_SHARED_METHODS \
    KV_BM_capitalize, \
    KV_BM_center, \
    KV_BM_count, \
    KV_BM_decode, \
    KV_BM_endswith, \
    KV_BM_expandtabs, \
    KV_BM_find, \
    KV_BM_hex, \
    KV_BM_index, \
    KV_BM_isalnum, \
    KV_BM_isalpha, \
    KV_BM_isascii, \
    KV_BM_isdigit, \
    KV_BM_islower, \
    KV_BM_isspace, \
    KV_BM_istitle, \
    KV_BM_isupper, \
    KV_BM_join, \
    KV_BM_ljust, \
    KV_BM_lower, \
    KV_BM_lstrip, \
    KV_BM_maketrans, \
    KV_BM_partition, \
    KV_BM_replace, \
    KV_BM_removeprefix, \
    KV_BM_removesuffix, \
    KV_BM_rfind, \
    KV_BM_rindex, \
    KV_BM_rjust, \
    KV_BM_rpartition, \
    KV_BM_rsplit, \
    KV_BM_rstrip, \
    KV_BM_split, \
    KV_BM_splitlines, \
    KV_BM_startswith, \
    KV_BM_strip, \
    KV_BM_swapcase, \
    KV_BM_title, \
    KV_BM_translate, \
    KV_BM_upper, \
    KV_BM_zfill,

// Adds three entries of its own ahead of the shared list; fromhex is also in the bytearray table,
// but with its own doc string. The shared list macro ends with a comma, so the null entry can
// follow it directly. That entry marks the end of the table and has to stay last.
KvMethodEntry _KvBytes_Methods[] = {
    {"__bytes__", KV_CFUNC(kv::bytesBytes), METH_ZEROARGS,
     KV_SIG("__bytes__($self, /)", "The value as an exact bytes object.")},
    {"__getnewargs__", KV_CFUNC(kv::bytesGetNewArgs), METH_ZEROARGS, nullptr},
    {"fromhex", KV_CFUNC(kv::bytesFromHex), METH_ONEARG | METH_CLASS,
     KV_SIG("fromhex($type, string, /)", "The bytes that a string of hexadecimal digit pairs describes.")},
    KV_BYTESLIKE_SHARED_METHODS
    {nullptr, nullptr, 0, nullptr},
};

// In the order of its own table: the shared entries sit among bytearray's own ones.
KvMethodEntry _KvByteArray_Methods[] = {
    {"__alloc__", KV_CFUNC(kv::byteArrayAlloc), METH_ZEROARGS,
     "B.__alloc__() -> int\n\nReturn the number of bytes actually allocated."},
    {"__reduce__", KV_CFUNC(kv::byteArrayReduce), METH_ZEROARGS,
     KV_SIG("__reduce__($self, /)", "Return state information for pickling.")},
    {"__reduce_ex__", KV_CFUNC(kv::byteArrayReduceEx), METH_VECTOR,
     KV_SIG("__reduce_ex__($self, proto=0, /)", "Return state information for pickling.")},
    {"__sizeof__", KV_CFUNC(kv::byteArraySizeOf), METH_ZEROARGS,
     KV_SIG("__sizeof__($self, /)", "Returns the size of the bytearray object in memory, in bytes.")},
    {"append", KV_CFUNC(kv::byteArrayAppend), METH_ONEARG,
     KV_SIG("append($self, item, /)", "Append a single item to the end of the bytearray.")},
    KV_BM_capitalize,
    KV_BM_center,
    {"clear", KV_CFUNC(kv::byteArrayClear), METH_ZEROARGS,
     KV_SIG("clear($self, /)", "Remove all items from the bytearray.")},
    {"copy", KV_CFUNC(kv::byteArrayCopy), METH_ZEROARGS, KV_SIG("copy($self, /)", "Return a copy of B.")},
    KV_BM_count,
    KV_BM_decode,
    KV_BM_endswith,
    KV_BM_expandtabs,
    {"extend", KV_CFUNC(kv::byteArrayExtend), METH_ONEARG,
     KV_SIG("extend($self, iterable_of_ints, /)", "Append all the items from the iterator or sequence to the end of the bytearray.")},
    KV_BM_find,
    {"fromhex", KV_CFUNC(kv::bytesFromHex), METH_ONEARG | METH_CLASS,
     KV_SIG("fromhex($type, string, /)", "The bytearray that a string of hexadecimal digit pairs describes.")},
    KV_BM_hex,
    KV_BM_index,
    {"insert", KV_CFUNC(kv::byteArrayInsert), METH_VECTOR,
     KV_SIG("insert($self, index, item, /)", "Insert a single item into the bytearray before the given index.")},
    KV_BM_isalnum,
    KV_BM_isalpha,
    KV_BM_isascii,
    KV_BM_isdigit,
    KV_BM_islower,
    KV_BM_isspace,
    KV_BM_istitle,
    KV_BM_isupper,
    KV_BM_join,
    KV_BM_ljust,
    KV_BM_lower,
    KV_BM_lstrip,
    KV_BM_maketrans,
    KV_BM_partition,
    {"pop", KV_CFUNC(kv::byteArrayPop), METH_VECTOR,
     KV_SIG("pop($self, index=-1, /)", "Remove and return a single item from B.")},
    {"remove", KV_CFUNC(kv::byteArrayRemove), METH_ONEARG,
     KV_SIG("remove($self, value, /)", "Remove the first occurrence of a value in the bytearray.")},
    KV_BM_replace,
    KV_BM_removeprefix,
    KV_BM_removesuffix,
    {"resize", KV_CFUNC(kv::byteArrayResizeMethod), METH_ONEARG,
     KV_SIG("resize($self, size, /)", "Resize the internal buffer of bytearray to len; new bytes are zero.")},
    {"reverse", KV_CFUNC(kv::byteArrayReverse), METH_ZEROARGS,
     KV_SIG("reverse($self, /)", "Reverse the order of the values in B in place.")},
    KV_BM_rfind,
    KV_BM_rindex,
    KV_BM_rjust,
    KV_BM_rpartition,
    KV_BM_rsplit,
    KV_BM_rstrip,
    KV_BM_split,
    KV_BM_splitlines,
    KV_BM_startswith,
    KV_BM_strip,
    KV_BM_swapcase,
    {"take_bytes", KV_CFUNC(kv::byteArrayTakeBytes), METH_VECTOR,
     KV_SIG("take_bytes($self, n=None, /)", "Take the first n bytes (all by default) out of the bytearray as bytes.")},
    KV_BM_title,
    KV_BM_translate,
    KV_BM_upper,
    KV_BM_zfill,
    {nullptr, nullptr, 0, nullptr},
};
}  // extern "C"
