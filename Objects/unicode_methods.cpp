// Objects/unicode_methods.cpp: the method table of str and the argument handling in front
// of each method; the work itself lives with the operations (search, split, case maps,
// formatting). Argument checks run before any work, in argument order, so the first bad
// argument is the one reported.

#include "internal/unicode.h"

#include <type_traits>

#include "Kavrel.h"

#include <cstring>
#include <iterator>

#include "internal/format_spec.h"
#include "internal/method_args.h"
#include "internal/unicode_type.h"

extern "C" {
// Called by strEncode, which passes null for an encoding or an error handler the caller left out,
// so this function has to accept null for either name.
KV_EXPORT KvObject *KvUnicode_AsEncodedString(KvObject *unicode, const char *encoding,
                                              const char *errors) KV_NOEXCEPT;
}

namespace kv {
namespace {

using Args = MethodArgs;

// Guard shared by the methods that take a str argument. It returns false with a TypeError already
// set, so callers return null straight away. None is reported as "None" instead of by its type's
// name, and the precisions in the format keep the message short whatever the names are.
bool needStr(const char *method, const char *what, KvObject *v) noexcept {
    if (KvUnicode_Check(v)) return true;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", method, what, "str",
                 v == Kv_None ? "None" : KV_TYPE(v)->tp_name);
    return false;
}

// Result for methods that found nothing to change. An exact str is handed back as itself with one
// more reference, while an instance of a subclass is copied into a plain str, so these methods
// don't leak the subclass to the caller. The caller owns the result in both cases.
KvObject *unchangedStr(KvObject *self) noexcept {
    return KvUnicode_CheckExact(self) ? Kv_NewRef(self) : _KvUnicode_Copy(self);
}

// ---- find family ----------------------------------------------------------------------

KvObject *findCommon(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int direction,
                     bool raise) noexcept {
    // The count check has to come first: it guarantees that args[0] exists before needStr reads
    // it. The short circuit also keeps needStr from running once an error is set.
    if (!countArgs(name, nargs, 1, 3) || !needStr(name, "argument 1", args[0])) return nullptr;
    Kv_ssize_t start, end;
    // Bounds are read from args[1] on, after the substring has been checked, so a bad substring is
    // reported ahead of a bad bound.
    if (!sliceArgs(args, nargs, 1, &start, &end)) return nullptr;
    Kv_ssize_t r = _KvUnicode_FindSliceCore(self, args[0], start, end, direction);
    if (r < 0) {
        // A result of -2 is a failure by itself. A result of -1 means either not found or an
        // error, and only the error indicator tells these apart, so both tests are needed before
        // -1 may be treated as an answer.
        if (r == -2 || KvErr_Occurred()) return nullptr;
        if (raise) {
            KvErr_SetString(KvExc_ValueError, "substring not found");
            return nullptr;
        }
    }
    // Reached with a real index, or with -1 when the caller is find or rfind; index and rindex
    // have already turned -1 into a ValueError above.
    return KvLong_FromSsize_t(r);
}

// The four searches differ in two settings only: direction 1 gives the lowest index and -1 the
// highest, and the last flag picks between returning -1 and raising when the substring is absent.
KvObject *strFind(KvObject *self, Args a, Kv_ssize_t n) noexcept { return findCommon("find", self, a, n, 1, false); }
KvObject *strRFind(KvObject *self, Args a, Kv_ssize_t n) noexcept { return findCommon("rfind", self, a, n, -1, false); }
KvObject *strIndex(KvObject *self, Args a, Kv_ssize_t n) noexcept { return findCommon("index", self, a, n, 1, true); }
KvObject *strRIndex(KvObject *self, Args a, Kv_ssize_t n) noexcept { return findCommon("rindex", self, a, n, -1, true); }

KvObject *strCount(KvObject *self, Args args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("count", nargs, 1, 3) || !needStr("count", "argument 1", args[0])) return nullptr;
    Kv_ssize_t start, end;
    if (!sliceArgs(args, nargs, 1, &start, &end)) return nullptr;
    Kv_ssize_t r = _KvUnicode_CountSliceCore(self, args[0], start, end);
    // The error indicator decides whether -1 is a failure, as in findCommon.
    if (r == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromSsize_t(r);
}

// ---- prefix and suffix ---------------------------------------------------------------

KvObject *tailMatch(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int direction) noexcept {
    // Shared body of startswith and endswith. The bounds are converted before the type of the
    // first argument is looked at, so when both are bad the error about the bound is the one
    // raised.
    if (!countArgs(name, nargs, 1, 3)) return nullptr;
    Kv_ssize_t start, end;
    if (!sliceArgs(args, nargs, 1, &start, &end)) return nullptr;
    KvObject *what = args[0];
    if (KvTuple_Check(what)) {
        // Items are checked as they are reached, not up front. With ("ab", 5) a str starting with
        // "ab" gives True and the 5 is not seen, while another str gets the TypeError. An empty
        // tuple runs no iteration and gives False.
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(what); ++i) {
            KvObject *item = KvTuple_GET_ITEM(what, i);
            if (!KvUnicode_Check(item)) {
                KvErr_Format(KvExc_TypeError, "tuple for %s must only contain str, not %.100s", name,
                             KV_TYPE(item)->tp_name);
                return nullptr;
            }
            if (_KvUnicode_TailMatchCore(self, item, start, end, direction)) return KvBool_FromLong(1);
        }
        return KvBool_FromLong(0);
    }
    if (!KvUnicode_Check(what)) {
        KvErr_Format(KvExc_TypeError, "%s first arg must be str or a tuple of str, not %.100s", name,
                     KV_TYPE(what)->tp_name);
        return nullptr;
    }
    return KvBool_FromLong(_KvUnicode_TailMatchCore(self, what, start, end, direction));
}

// Direction here means which end to match: -1 for the start, 1 for the end. It isn't the search
// direction of findCommon, where 1 looks for the lowest index.
KvObject *strStartsWith(KvObject *self, Args a, Kv_ssize_t n) noexcept { return tailMatch("startswith", self, a, n, -1); }
KvObject *strEndsWith(KvObject *self, Args a, Kv_ssize_t n) noexcept { return tailMatch("endswith", self, a, n, 1); }

// The end bound KV_SSIZE_T_MAX stands for the end of the str, whatever its length. On a match the
// rest is cut out by index: "prefix" without "pre" is the range 3 to 6, giving "fix". Without a
// match, unchangedStr supplies the result.
KvObject *strRemovePrefix(KvObject *self, KvObject *prefix) noexcept {
    if (!needStr("removeprefix", "argument", prefix)) return nullptr;
    if (_KvUnicode_TailMatchCore(self, prefix, 0, KV_SSIZE_T_MAX, -1))
        return KvUnicode_Substring(self, strLength(prefix), strLength(self));
    return unchangedStr(self);
}

KvObject *strRemoveSuffix(KvObject *self, KvObject *suffix) noexcept {
    if (!needStr("removesuffix", "argument", suffix)) return nullptr;
    // An empty suffix skips the match and goes to unchangedStr, which can return self without
    // cutting anything. For a real match the end index is the difference of the lengths:
    // "file.txt" without ".txt" keeps 0 to 8 - 4 = 4, giving "file".
    if (strLength(suffix) && _KvUnicode_TailMatchCore(self, suffix, 0, KV_SSIZE_T_MAX, 1))
        return KvUnicode_Substring(self, 0, strLength(self) - strLength(suffix));
    return unchangedStr(self);
}

// ---- justification, zero fill, tabs -------------------------------------------------------

KvObject *justify(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int side) noexcept {
    // Shared body of ljust, rjust and center; side is negative, positive or zero for them. Width
    // and fill character are both validated before the length is compared, so a bad fill character
    // raises even when no padding is needed.
    if (!countArgs(name, nargs, 1, 2)) return nullptr;
    Kv_ssize_t width;
    if (!sizeArg(args[0], &width)) return nullptr;
    Kv_UCS4 fill = ' ';
    if (nargs > 1) {
        KvObject *f = args[1];
        if (!KvUnicode_Check(f)) {
            KvErr_Format(KvExc_TypeError, "The fill character must be a unicode character, not %.100s",
                         KV_TYPE(f)->tp_name);
            return nullptr;
        }
        // Length is counted in characters, so one character of any storage width is accepted,
        // while an empty str is refused before READ_CHAR could read its terminator as the fill.
        if (strLength(f) != 1) {
            KvErr_SetString(KvExc_TypeError, "The fill character must be exactly one character long");
            return nullptr;
        }
        fill = KvUnicode_READ_CHAR(f, 0);
    }
    Kv_ssize_t len = strLength(self);
    // A zero or negative width ends here too, since a length is at least 0. After this line width
    // exceeds len, so the subtraction below is positive and can't overflow.
    if (len >= width) return unchangedStr(self);
    Kv_ssize_t m = width - len;
    // For center, an odd margin puts the spare character on the left only when width is odd as
    // well. "ab" in width 5 has m = 3, so left = 1 + 1 = 2 and right = 1; "abc" in width 6 also
    // has m = 3, but width is even, so left = 1 and right = 2.
    Kv_ssize_t left = side < 0 ? 0 : side > 0 ? m : m / 2 + ((m & width & 1) ? 1 : 0);
    return _KvUnicode_PadSides(self, left, m - left, fill);
}

KvObject *strLJust(KvObject *self, Args a, Kv_ssize_t n) noexcept { return justify("ljust", self, a, n, -1); }
KvObject *strRJust(KvObject *self, Args a, Kv_ssize_t n) noexcept { return justify("rjust", self, a, n, 1); }
KvObject *strCenter(KvObject *self, Args a, Kv_ssize_t n) noexcept { return justify("center", self, a, n, 0); }

KvObject *strZFill(KvObject *self, KvObject *arg) noexcept {
    Kv_ssize_t width;
    if (!sizeArg(arg, &width)) return nullptr;
    Kv_ssize_t len = strLength(self);
    if (len >= width) return unchangedStr(self);
    Kv_ssize_t fill = width - len;
    // The zeros go in front of the whole text first and a sign is moved afterwards, which saves
    // building the result from two pieces.
    KvObject *u = _KvUnicode_PadSides(self, fill, 0, '0');
    if (!u) return nullptr;
    int kind = strKind(u);
    void *data = strData(u);
    // Index fill is where the first original character landed. For an empty self it is the
    // terminator, which is no sign, so nothing gets moved.
    Kv_UCS4 c = KvUnicode_READ(kind, data, fill);
    // Swaps the sign with the first zero: "-5" in width 4 is padded to "00-5", then index 0
    // becomes '-' and index 2 becomes '0', giving "-005". Writing in place is possible because the
    // padded str has not been given to anyone yet.
    if (c == '+' || c == '-') {
        KvUnicode_WRITE(kind, data, 0, c);
        KvUnicode_WRITE(kind, data, fill, '0');
    }
    return u;
}

// Works in two passes: the first measures the result and checks for overflow, the second writes
// it. Both must follow the same rules for tabs and line ends, or the second would write past the
// size measured by the first.
KvObject *expandTabs(KvObject *self, int tabsize) noexcept {
    Kv_ssize_t n = strLength(self), total = 0, column = 0;
    int kind = strKind(self);
    const void *data = strData(self);
    bool found = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 c = KvUnicode_READ(kind, data, i);
        if (c == '\t') {
            found = true;
            if (tabsize > 0) {
                // Distance to the next tab stop, from 1 up to tabsize. With tabsize 8, "ab\t" is
                // at column 2 and adds 6 spaces, and a tab at column 8 adds a full 8. A tabsize of
                // zero or less skips this block, which drops the tabs and also avoids a modulo by
                // zero.
                Kv_ssize_t add = tabsize - (column % tabsize);
                // Compares against the room left instead of adding first, because signed overflow
                // in the sum would be undefined behaviour.
                if (add > KV_SSIZE_T_MAX - total) goto overflow;
                column += add;
                total += add;
            }
        } else {
            if (total == KV_SSIZE_T_MAX) goto overflow;
            ++total;
            // A line end counts towards the total but restarts the column, so tab stops are
            // measured from the start of each line.
            if (c == '\n' || c == '\r') column = 0;
            else ++column;
        }
    }
    if (!found) return unchangedStr(self);
    {
        // The block's braces keep these locals out of the scope of the overflow label, since C++
        // doesn't allow a goto to jump over initialised variables into their scope. The storage
        // width of self is reused because only ASCII tabs are removed and only ASCII spaces are
        // added.
        KvObject *u = KvUnicode_New(total, _KvUnicode_MaxCharOfKind(self));
        if (!u) return nullptr;
        int ok = strKind(u);
        void *out = strData(u);
        Kv_ssize_t j = 0;
        column = 0;
        for (Kv_ssize_t i = 0; i < n; ++i) {
            Kv_UCS4 c = KvUnicode_READ(kind, data, i);
            if (c == '\t') {
                if (tabsize > 0) {
                    Kv_ssize_t add = tabsize - (column % tabsize);
                    column += add;
                    while (add-- > 0) KvUnicode_WRITE(ok, out, j++, ' ');
                }
            } else {
                KvUnicode_WRITE(ok, out, j++, c);
                column = (c == '\n' || c == '\r') ? 0 : column + 1;
            }
        }
        // The result can shrink to nothing or to one character when tabs are dropped, and such
        // results are exchanged for the shared objects.
        return _KvUnicode_ResultSingleton(u);
    }
overflow:
    KvErr_SetString(KvExc_OverflowError, "new string is too long");
    return nullptr;
}

KvObject *strExpandTabs(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"tabsize", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "expandtabs", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, static_cast<int>(std::size(argv)), argv)) return nullptr;
    int tabsize = 8;
    if (argv[0]) {
        // KvLong_AsInt gives -1 both for a real -1 and for a failure, so the error indicator is
        // consulted before -1 is accepted as a tab size.
        tabsize = KvLong_AsInt(argv[0]);
        if (tabsize == -1 && KvErr_Occurred()) return nullptr;
    }
    return expandTabs(self, tabsize);
}

// ---- stripping --------------------------------------------------------------------------

bool isSpace(Kv_UCS4 c) noexcept {
    // The table is indexed only below 128; characters above go to the Unicode lookup.
    return c < 128 ? _Kv_ascii_whitespace[c] != 0 : _KvUnicode_IsWhitespace(c) != 0;
}

KvObject *strip(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, int sides) noexcept {
    if (!countArgs(name, nargs, 0, 1)) return nullptr;
    // Leaving the argument out and passing None mean the same thing: strip whitespace.
    KvObject *chars = nargs ? args[0] : Kv_None;
    if (chars != Kv_None && !KvUnicode_Check(chars)) {
        KvErr_Format(KvExc_TypeError, "%s arg must be None or str", name);
        return nullptr;
    }
    // The kept part is the half-open range from i to j. It starts as the whole str and shrinks
    // from the sides selected: sides is negative for the left only, positive for the right only
    // and zero for both.
    Kv_ssize_t n = strLength(self), i = 0, j = n;
    int kind = strKind(self);
    const void *data = strData(self);
    if (chars == Kv_None) {
        if (sides <= 0)
            while (i < n && isSpace(KvUnicode_READ(kind, data, i))) ++i;
        // The bound j > i stops the right scan at the left one. In a str of spaces the left scan
        // ends with i == n, so j stays at n and the range is empty instead of reversed.
        if (sides >= 0)
            while (j > i && isSpace(KvUnicode_READ(kind, data, j - 1))) --j;
    } else {
        int ckind = strKind(chars);
        const void *cdata = strData(chars);
        Kv_ssize_t cn = strLength(chars);
        // A 32-bit summary of the set, one bit per value of the low five bits of a character. It
        // costs one pass over chars and saves a search for most characters that aren't in the set.
        uint32_t mask = _KvUnicode_CharMask(ckind, cdata, cn);
        auto inSet = [&](Kv_UCS4 c) {
            // A clear bit proves that the character is absent; a set bit proves nothing. 'a' (97)
            // and 'A' (65) share bit 1, for example, so a hit still has to be confirmed by the
            // search.
            return (mask & (1u << (c & 31))) && _KvUnicode_FindCharInKind(cdata, ckind, cn, c, 1) >= 0;
        };
        if (sides <= 0)
            while (i < n && inSet(KvUnicode_READ(kind, data, i))) ++i;
        if (sides >= 0)
            while (j > i && inSet(KvUnicode_READ(kind, data, j - 1))) --j;
    }
    // Nothing was stripped from an exact str, so the object itself is returned. A subclass
    // instance doesn't take this shortcut.
    if (i == 0 && j == n && KvUnicode_CheckExact(self)) return Kv_NewRef(self);
    return KvUnicode_Substring(self, i, j);
}

KvObject *strStrip(KvObject *self, Args a, Kv_ssize_t n) noexcept { return strip("strip", self, a, n, 0); }
KvObject *strLStrip(KvObject *self, Args a, Kv_ssize_t n) noexcept { return strip("lstrip", self, a, n, -1); }
KvObject *strRStrip(KvObject *self, Args a, Kv_ssize_t n) noexcept { return strip("rstrip", self, a, n, 1); }

// ---- split, partition, join, replace --------------------------------------------------------

KvObject *splitMethod(const char *name, KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames,
                      bool right) noexcept {
    static const char *const keywords[] = {"sep", "maxsplit", nullptr};
    static _KvArg_Parser splitParser = {nullptr, keywords, "split", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    // The two methods share their keyword names but need separate parsers, because the parser
    // carries the method name.
    static _KvArg_Parser rsplitParser = {nullptr, keywords, "rsplit", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    (void)name;
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, right ? &rsplitParser : &splitParser, 0, 2, argv)) return nullptr;
    Kv_ssize_t maxsplit = -1;
    // Converted before sep is type-checked, so a bad maxsplit is reported first when both are
    // wrong. The initial -1 stands for no limit.
    if (argv[1] && !sizeArg(argv[1], &maxsplit)) return nullptr;
    KvObject *sep = argv[0];
    // None and an omitted sep both become null, which the split functions take as a request to cut
    // at whitespace.
    if (sep == Kv_None) sep = nullptr;
    if (sep && !KvUnicode_Check(sep)) {
        KvErr_Format(KvExc_TypeError, "must be str or None, not %.100s", KV_TYPE(sep)->tp_name);
        return nullptr;
    }
    return right ? _KvUnicode_RSplitCore(self, sep, maxsplit) : _KvUnicode_SplitCore(self, sep, maxsplit);
}

KvObject *strSplit(KvObject *self, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    return splitMethod("split", self, a, n, kw, false);
}
KvObject *strRSplit(KvObject *self, Args a, Kv_ssize_t n, KvObject *kw) noexcept {
    return splitMethod("rsplit", self, a, n, kw, true);
}

KvObject *strSplitLines(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"keepends", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "splitlines", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, static_cast<int>(std::size(argv)), argv)) return nullptr;
    int keep = 0;
    if (argv[0]) {
        // Any object is accepted through its truth value; a negative result means that evaluating
        // the truth value raised.
        keep = KvObject_IsTrue(argv[0]);
        if (keep < 0) return nullptr;
    }
    return KvUnicode_Splitlines(self, keep);
}

KvObject *strPartition(KvObject *self, KvObject *sep) noexcept { return KvUnicode_Partition(self, sep); }
KvObject *strRPartition(KvObject *self, KvObject *sep) noexcept { return KvUnicode_RPartition(self, sep); }
KvObject *strJoin(KvObject *self, KvObject *iterable) noexcept { return KvUnicode_Join(self, iterable); }

KvObject *strReplace(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // The empty names mark old and new as positional only, so count is the only argument that can
    // be given by keyword. The minimum of 2 below makes argv[0] and argv[1] certain to be filled,
    // while argv[2] is null when count is left out.
    static const char *const keywords[] = {"", "", "count", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "replace", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, &parser, 2, 3, argv)) return nullptr;
    if (!needStr("replace", "argument 1", argv[0]) || !needStr("replace", "argument 2", argv[1])) return nullptr;
    // With -1 the number of replacements is unlimited, matching the default shown in the method
    // table.
    Kv_ssize_t count = -1;
    if (argv[2] && !sizeArg(argv[2], &count)) return nullptr;
    return _KvUnicode_ReplaceCore(self, argv[0], argv[1], count);
}

// ---- encode and translate -------------------------------------------------------------------

KvObject *strEncode(KvObject *self, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"encoding", "errors", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "encode", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &parser, 0, static_cast<int>(std::size(argv)), argv)) return nullptr;
    // Null means not given and is passed on as it is, leaving the choice of defaults to
    // KvUnicode_AsEncodedString. The names are converted to C strings one at a time, so a bad
    // encoding is reported before errors is examined.
    const char *encoding = nullptr, *errors = nullptr;
    if (argv[0]) {
        if (!needStr("encode", "argument 'encoding'", argv[0])) return nullptr;
        if (!(encoding = _KvUnicode_AsUTF8NoNUL(argv[0]))) return nullptr;
    }
    if (argv[1]) {
        if (!needStr("encode", "argument 'errors'", argv[1])) return nullptr;
        if (!(errors = _KvUnicode_AsUTF8NoNUL(argv[1]))) return nullptr;
    }
    return KvUnicode_AsEncodedString(self, encoding, errors);
}

// Each code point looked up in the table: absent keeps it, None drops it, an int or a str
// replaces it.
KvObject *strTranslate(KvObject *self, KvObject *table) noexcept {
    // One translation engine for every caller: it keeps the exact error texts and the
    // cache of ASCII results.
    return _KvUnicode_TranslateWithErrors(self, table, "ignore");
}

// A static method, so the first parameter is ignored. Only the second and third arguments are
// checked here; the first may be of another type and is left to _KvUnicode_MakeTrans, which
// receives null for arguments not given.
KvObject *strMakeTrans(KvObject *, Args args, Kv_ssize_t nargs) noexcept {
    if (!countArgs("maketrans", nargs, 1, 3)) return nullptr;
    if (nargs >= 2 && !needStr("maketrans", "argument 2", args[1])) return nullptr;
    if (nargs >= 3 && !needStr("maketrans", "argument 3", args[2])) return nullptr;
    return _KvUnicode_MakeTrans(args[0], nargs >= 2 ? args[1] : nullptr, nargs >= 3 ? args[2] : nullptr);
}

// ---- small ones ---------------------------------------------------------------------------

KvObject *strIsIdentifier(KvObject *self, KvObject *) noexcept { return KvBool_FromLong(KvUnicode_IsIdentifier(self)); }

KvObject *strFormatSpec(KvObject *self, KvObject *spec) noexcept {
    if (!needStr("__format__", "argument", spec)) return nullptr;
    return _KvUnicode_FormatMethod(self, spec);
}

// Adds up the blocks that belong to the str, by layout. The numbers 40, 56 and 64 are the header
// sizes asserted at the end of unicode_object.cpp and have to change with them. "abc" takes 40 + 3
// + 1 = 44 bytes, the last one for the terminator.
KvObject *strSizeOf(KvObject *self, KvObject *) noexcept {
    Kv_ssize_t len = strLength(self);
    Kv_ssize_t size;
    if (_KvUnicode_IS_COMPACT(self)) {
        if (strIsAscii(self)) {
            size = 40 + len + 1;
        } else {
            // Characters and terminator both take the storage width: three characters of kind 2
            // need 56 + 2 * 4 = 64 bytes. A cached UTF-8 form adds its own length and terminator.
            size = 56 + strKind(self) * (len + 1);
            KvCompactStrHeader *h = _KvCompactUnicodeObject_CAST(self);
            if (h->utf8) size += h->utf8_length + 1;
        }
    } else {
        KvUnicodeObject *u = _KvUnicodeObject_CAST(self);
        size = 64;
        if (u->data) size += strKind(self) * (len + 1);
        // The UTF-8 pointer may be the character buffer itself, in which case its bytes have been
        // counted already.
        if (u->_base.utf8 && u->_base.utf8 != u->data) size += u->_base.utf8_length + 1;
    }
    return KvLong_FromSsize_t(size);
}

// Adapts a function of one parameter to the two-parameter shape used by the methods without
// arguments. Fn is a template argument, so each instantiation is a distinct function that can be
// put in the table, with no pointer to look up at run time.
template <KvObject *(*Fn)(KvObject *)>
KvObject *noArgs(KvObject *self, KvObject *) noexcept {
    return Fn(self);
}

}  // namespace
}  // namespace kv

// Adjacent string literals are joined at compile time, so sig and text both have to be literals.
// The "--" line separates the signature from the description.
#define KV_SIG(sig, text) sig "\n--\n\n" text

// The flags have to agree with the parameter list of the function named. METH_VECTOR takes self,
// args and nargs, adding METH_KWARGS adds kwnames, and METH_ONEARG and METH_ZEROARGS take two
// parameters. KvUnicode_Type refers to this array by address without a length, so the row of nulls
// must stay last.
KvMethodEntry _KvUnicode_TypeMethods[] = {
    {"encode", KV_CFUNC(kv::strEncode), METH_VECTOR | METH_KWARGS,
     KV_SIG("encode($self, /, encoding='utf-8', errors='strict')", "The str encoded to bytes by the codec.")},
    {"replace", KV_CFUNC(kv::strReplace), METH_VECTOR | METH_KWARGS,
     KV_SIG("replace($self, old, new, /, count=-1)", "A copy with occurrences of old replaced by new.")},
    {"split", KV_CFUNC(kv::strSplit), METH_VECTOR | METH_KWARGS,
     KV_SIG("split($self, /, sep=None, maxsplit=-1)", "The words of the str, cut at sep or at whitespace.")},
    {"rsplit", KV_CFUNC(kv::strRSplit), METH_VECTOR | METH_KWARGS,
     KV_SIG("rsplit($self, /, sep=None, maxsplit=-1)", "As split, counting the splits from the right.")},
    {"join", KV_CFUNC(kv::strJoin), METH_ONEARG,
     KV_SIG("join($self, iterable, /)", "The strings of the iterable with this str between them.")},
    {"capitalize", KV_CFUNC(kv::noArgs<_KvUnicode_Capitalize>), METH_ZEROARGS,
     KV_SIG("capitalize($self, /)", "The str with its first character in title case, the rest lower case.")},
    {"casefold", KV_CFUNC(kv::noArgs<_KvUnicode_Casefold>), METH_ZEROARGS,
     KV_SIG("casefold($self, /)", "The str in a form suitable for caseless comparison.")},
    {"title", KV_CFUNC(kv::noArgs<_KvUnicode_Title>), METH_ZEROARGS,
     KV_SIG("title($self, /)", "The str with each word in title case.")},
    {"center", KV_CFUNC(kv::strCenter), METH_VECTOR,
     KV_SIG("center($self, width, fillchar=' ', /)", "The str centred in a field of the given width.")},
    {"count", KV_CFUNC(kv::strCount), METH_VECTOR,
     KV_SIG("count($self, sub[, start[, end]], /)", "The number of non-overlapping occurrences of sub.")},
    {"expandtabs", KV_CFUNC(kv::strExpandTabs), METH_VECTOR | METH_KWARGS,
     KV_SIG("expandtabs($self, /, tabsize=8)", "A copy with tabs expanded to spaces.")},
    {"find", KV_CFUNC(kv::strFind), METH_VECTOR,
     KV_SIG("find($self, sub[, start[, end]], /)", "The lowest index of sub, or -1.")},
    {"partition", KV_CFUNC(kv::strPartition), METH_ONEARG,
     KV_SIG("partition($self, sep, /)", "The parts before, at and after the first sep.")},
    {"index", KV_CFUNC(kv::strIndex), METH_VECTOR,
     KV_SIG("index($self, sub[, start[, end]], /)", "The lowest index of sub; ValueError when absent.")},
    {"ljust", KV_CFUNC(kv::strLJust), METH_VECTOR,
     KV_SIG("ljust($self, width, fillchar=' ', /)", "The str left-justified in a field of the given width.")},
    {"lower", KV_CFUNC(kv::noArgs<_KvUnicode_Lower>), METH_ZEROARGS,
     KV_SIG("lower($self, /)", "The str in lower case.")},
    {"lstrip", KV_CFUNC(kv::strLStrip), METH_VECTOR,
     KV_SIG("lstrip($self, chars=None, /)", "A copy without leading whitespace or chars.")},
    {"rfind", KV_CFUNC(kv::strRFind), METH_VECTOR,
     KV_SIG("rfind($self, sub[, start[, end]], /)", "The highest index of sub, or -1.")},
    {"rindex", KV_CFUNC(kv::strRIndex), METH_VECTOR,
     KV_SIG("rindex($self, sub[, start[, end]], /)", "The highest index of sub; ValueError when absent.")},
    {"rjust", KV_CFUNC(kv::strRJust), METH_VECTOR,
     KV_SIG("rjust($self, width, fillchar=' ', /)", "The str right-justified in a field of the given width.")},
    {"rstrip", KV_CFUNC(kv::strRStrip), METH_VECTOR,
     KV_SIG("rstrip($self, chars=None, /)", "A copy without trailing whitespace or chars.")},
    {"rpartition", KV_CFUNC(kv::strRPartition), METH_ONEARG,
     KV_SIG("rpartition($self, sep, /)", "The parts before, at and after the last sep.")},
    {"splitlines", KV_CFUNC(kv::strSplitLines), METH_VECTOR | METH_KWARGS,
     KV_SIG("splitlines($self, /, keepends=False)", "The lines of the str.")},
    {"strip", KV_CFUNC(kv::strStrip), METH_VECTOR,
     KV_SIG("strip($self, chars=None, /)", "A copy without leading and trailing whitespace or chars.")},
    {"swapcase", KV_CFUNC(kv::noArgs<_KvUnicode_Swapcase>), METH_ZEROARGS,
     KV_SIG("swapcase($self, /)", "The str with upper and lower case swapped.")},
    {"translate", KV_CFUNC(kv::strTranslate), METH_ONEARG,
     KV_SIG("translate($self, table, /)", "Each character replaced through the table.")},
    {"upper", KV_CFUNC(kv::noArgs<_KvUnicode_Upper>), METH_ZEROARGS,
     KV_SIG("upper($self, /)", "The str in upper case.")},
    {"startswith", KV_CFUNC(kv::strStartsWith), METH_VECTOR,
     KV_SIG("startswith($self, prefix[, start[, end]], /)", "True when the str starts with the prefix.")},
    {"endswith", KV_CFUNC(kv::strEndsWith), METH_VECTOR,
     KV_SIG("endswith($self, suffix[, start[, end]], /)", "True when the str ends with the suffix.")},
    {"removeprefix", KV_CFUNC(kv::strRemovePrefix), METH_ONEARG,
     KV_SIG("removeprefix($self, prefix, /)", "The str without the prefix, when it has it.")},
    {"removesuffix", KV_CFUNC(kv::strRemoveSuffix), METH_ONEARG,
     KV_SIG("removesuffix($self, suffix, /)", "The str without the suffix, when it has it.")},
    {"isascii", KV_CFUNC(kv::noArgs<_KvUnicode_IsAsciiStr>), METH_ZEROARGS,
     KV_SIG("isascii($self, /)", "True when every character is ASCII.")},
    {"islower", KV_CFUNC(kv::noArgs<_KvUnicode_IsLowerStr>), METH_ZEROARGS,
     KV_SIG("islower($self, /)", "True when the cased characters are all lower case.")},
    {"isupper", KV_CFUNC(kv::noArgs<_KvUnicode_IsUpperStr>), METH_ZEROARGS,
     KV_SIG("isupper($self, /)", "True when the cased characters are all upper case.")},
    {"istitle", KV_CFUNC(kv::noArgs<_KvUnicode_IsTitleStr>), METH_ZEROARGS,
     KV_SIG("istitle($self, /)", "True when the str is in title case.")},
    {"isspace", KV_CFUNC(kv::noArgs<_KvUnicode_IsSpaceStr>), METH_ZEROARGS,
     KV_SIG("isspace($self, /)", "True when every character is whitespace.")},
    {"isdecimal", KV_CFUNC(kv::noArgs<_KvUnicode_IsDecimalStr>), METH_ZEROARGS,
     KV_SIG("isdecimal($self, /)", "True when every character is a decimal digit.")},
    {"isdigit", KV_CFUNC(kv::noArgs<_KvUnicode_IsDigitStr>), METH_ZEROARGS,
     KV_SIG("isdigit($self, /)", "True when every character is a digit.")},
    {"isnumeric", KV_CFUNC(kv::noArgs<_KvUnicode_IsNumericStr>), METH_ZEROARGS,
     KV_SIG("isnumeric($self, /)", "True when every character is numeric.")},
    {"isalpha", KV_CFUNC(kv::noArgs<_KvUnicode_IsAlphaStr>), METH_ZEROARGS,
     KV_SIG("isalpha($self, /)", "True when every character is alphabetic.")},
    {"isalnum", KV_CFUNC(kv::noArgs<_KvUnicode_IsAlnumStr>), METH_ZEROARGS,
     KV_SIG("isalnum($self, /)", "True when every character is alphanumeric.")},
    {"isidentifier", KV_CFUNC(kv::strIsIdentifier), METH_ZEROARGS,
     KV_SIG("isidentifier($self, /)", "True when the str is a valid identifier.")},
    {"isprintable", KV_CFUNC(kv::noArgs<_KvUnicode_IsPrintableStr>), METH_ZEROARGS,
     KV_SIG("isprintable($self, /)", "True when every character is printable.")},
    {"zfill", KV_CFUNC(kv::strZFill), METH_ONEARG,
     KV_SIG("zfill($self, width, /)", "The str padded on the left with zeros, after any sign.")},
    {"format", KV_CFUNC(_KvUnicode_FormatFields), METH_ARGTUPLE | METH_KWARGS,
     KV_SIG("format($self, /, *args, **kwargs)", "The str with each replacement field filled from the arguments.")},
    {"format_map", KV_CFUNC(_KvUnicode_FormatMapFields), METH_ONEARG,
     KV_SIG("format_map($self, mapping, /)", "The str with each replacement field filled from the mapping.")},
    {"__format__", KV_CFUNC(kv::strFormatSpec), METH_ONEARG,
     KV_SIG("__format__($self, format_spec, /)", "The str laid out by the format spec.")},
    {"maketrans", KV_CFUNC(kv::strMakeTrans), METH_VECTOR | METH_STATIC,
     KV_SIG("maketrans(x, y=<unrepresentable>, z=<unrepresentable>, /)", "A translation table for translate.")},
    {"__sizeof__", KV_CFUNC(kv::strSizeOf), METH_ZEROARGS,
     KV_SIG("__sizeof__($self, /)", "The size of the str in memory, in bytes.")},
    {"__getnewargs__", KV_CFUNC(_KvUnicode_GetNewArgs), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
