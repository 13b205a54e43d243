// tests/capi/strtype_test.cpp: calling the str type (plain, decoding and keyword forms),
// indexing and slicing across the three storage widths, the two str iterators, the
// for-loop's virtual iteration and instances of str subtypes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/state.h"
#include "internal/unicode_type.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// These tests drive str through its C-level entry points: calling the type, item access,
// iterators, the virtual iteration slot, subtypes, dedenting and formatting. Most build their
// arguments from UTF-8 or byte literals, make one call, and turn the result or the raised error
// into text that is compared with a table. Reference ownership runs through all of it: outcome()
// releases the result it is given, while the arguments stay with the test, which releases them
// itself. A test that checks a failure by its type clears the error before going on.
KvObject *strType() { return reinterpret_cast<KvObject *>(&KvUnicode_Type); }

// Returns a new reference that the caller must release. The hex escapes passed in are UTF-8 bytes,
// not code points.
KvObject *u8(const char *s) { return KvUnicode_FromString(s); }

/// "ok:<utf-8>" for a str result, "<Type>: <message>" for a failure; consumes the result.
std::string outcome(KvObject *r) {
    // A null result means an exception is pending, and its text becomes the outcome, so failures
    // and values can share one expected column.
    if (!r) return pendingMessage();
    std::string s;
    if (KvUnicode_Check(r)) {
        Kv_ssize_t n = 0;
        const char *p = KvUnicode_AsUTF8AndSize(r, &n);
        // The length is passed along so that a null character inside the text does not cut it
        // short. The copy has to be made before r is released, since p points at memory that
        // belongs to r.
        s = p ? "ok:" + std::string(p, static_cast<size_t>(n)) : "<no utf-8: " + pendingMessage() + ">";
    } else {
        // The prefix keeps a result of the wrong type from matching an expected "ok:" text.
        s = "not a str: " + kvtest::repr(r);
    }
    Kv_DECREF(r);
    return s;
}

/// Calls `callable` through vectorcall; the last `kwnames.size()` arguments are keywords.
KvObject *callWith(KvObject *callable, const std::vector<KvObject *> &args, const std::vector<const char *> &kwnames) {
    // names stays null for a purely positional call, which is how vectorcall is told that there
    // are no keywords.
    KvObject *names = nullptr;
    if (!kwnames.empty()) {
        names = KvTuple_New(static_cast<Kv_ssize_t>(kwnames.size()));
        // The tuple takes over the new reference from u8, so releasing names later releases the
        // strings too.
        for (size_t i = 0; i < kwnames.size(); ++i) KvTuple_SET_ITEM(names, i, u8(kwnames[i]));
    }
    // Only positional arguments are counted here; keyword values follow them in the same array.
    // Two arguments with one name give npos 1. There must be at least as many arguments as names,
    // or this unsigned subtraction wraps.
    size_t npos = args.size() - kwnames.size();
    KvObject *r = KvObject_Vectorcall(callable, args.data(), npos, names);
    Kv_XDECREF(names);
    return r;
}

// Looks the method up by name and calls it with one argument or none. Null with an error pending
// means that either the lookup or the call failed. The argument is only borrowed.
KvObject *callMethod(KvObject *o, const char *name, KvObject *arg = nullptr) {
    KvObject *m = KvObject_GetAttrString(o, name);
    if (!m) return nullptr;
    KvObject *r = arg ? KvObject_CallOneArg(m, arg) : KvObject_CallNoArgs(m);
    Kv_DECREF(m);
    return r;
}

/// The repr of a method's result, which it releases.
std::string callRepr(KvObject *o, const char *name, KvObject *arg = nullptr) {
    // A failed call leaves r null, so the release below has to be the form that accepts null.
    KvObject *r = callMethod(o, name, arg);
    std::string s = kvtest::repr(r);
    Kv_XDECREF(r);
    return s;
}

// One call of the type and its expected outcome. The names belong to the last arguments: two
// arguments with the single name "encoding" pass the first by position and the second by keyword.
// The struct has no destructor, so the loop that runs the cases must release args.
struct ConstructCase {
    std::vector<KvObject *> args;       // owned by the case, released after the call
    std::vector<const char *> kwnames;  // names of the trailing arguments
    std::string expected;
};

TEST(StrTypeTest, CallingTheType) {
    auto b = [](const char *s) { return KvBytes_FromString(s); };
    auto i = [](long v) { return KvLong_FromLong(v); };
    // Giving an encoding or errors argument switches from converting to decoding, so a str or an
    // int as the object then fails. Codec names match without regard to case, and Latin_1 works
    // with an underscore. Without an object the result is empty and the codec is never looked up,
    // so even an unknown name passes. Too many arguments are worded differently by the positional
    // route (got 4) and the keyword route (4 positional plus 1 keyword: 5 given).
    std::vector<ConstructCase> cases = {
        {{}, {}, "ok:"},
        {{i(42)}, {}, "ok:42"},
        {{u8("same")}, {}, "ok:same"},
        {{b("caf\xc3\xa9"), u8("utf-8")}, {}, "ok:caf\xc3\xa9"},
        {{b("abc"), u8("ASCII")}, {}, "ok:abc"},
        {{b("\xe9t\xe9"), u8("Latin_1")}, {}, "ok:\xc3\xa9t\xc3\xa9"},
        {{b("a\xff"), u8("utf-8"), u8("replace")}, {}, "ok:a\xef\xbf\xbd"},
        {{b("a\xffz"), u8("ascii"), u8("ignore")}, {}, "ok:az"},
        {{b("abc"), i(5)}, {}, "TypeError: str() argument 'encoding' must be str, not int"},
        {{b("abc"), u8("utf-8"), i(5)}, {}, "TypeError: str() argument 'errors' must be str, not int"},
        {{b("a"), u8("utf-8"), u8("strict"), u8("x")}, {}, "TypeError: str expected at most 3 arguments, got 4"},
        {{u8("abc"), u8("utf-8")}, {}, "TypeError: decoding str is not supported"},
        {{i(5), u8("utf-8")}, {}, "TypeError: decoding to str: need a bytes-like object, int found"},
        {{b("abc"), u8("cp1252")}, {}, "ok:abc"},
        {{b("abc"), u8("no-such-codec")}, {}, "LookupError: unknown encoding: no-such-codec"},
        // keyword forms go through the creation slot
        {{b("hi"), u8("utf-8")}, {"encoding"}, "ok:hi"},
        {{b("hi"), u8("ascii")}, {"object", "encoding"}, "ok:hi"},
        {{u8("utf-8")}, {"encoding"}, "ok:"},
        {{i(7)}, {"object"}, "ok:7"},
        {{b("x"), b("y")}, {"object"}, "TypeError: argument for str() given by name ('object') and position (1)"},
        {{i(1)}, {"bogus"}, "TypeError: str() got an unexpected keyword argument 'bogus'"},
        {{b("x"), i(3)}, {"errors"}, "TypeError: str() argument 'errors' must be str, not int"},
        // the creation slot parses its own arguments: None is named as such, a near keyword
        // gets a suggestion, and encoding is checked even without an object
        {{b("x"), Kv_NEWREF(Kv_None)}, {"encoding"}, "TypeError: str() argument 'encoding' must be str, not None"},
        {{b("x"), Kv_NEWREF(Kv_None)}, {"errors"}, "TypeError: str() argument 'errors' must be str, not None"},
        {{b("x"), u8("utf-8")}, {"ebcoding"}, "TypeError: str() got an unexpected keyword argument 'ebcoding'. Did you mean 'encoding'?"},
        {{i(1)}, {"encoding"}, "TypeError: str() argument 'encoding' must be str, not int"},
        {{u8("no-such-codec")}, {"encoding"}, "ok:"},
        {{b("a"), u8("utf-8"), u8("strict"), u8("x"), u8("y")}, {"errors"}, "TypeError: str() takes at most 3 arguments (5 given)"},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        ConstructCase &c = cases[n];
        EXPECT_EQ(outcome(callWith(strType(), c.args, c.kwnames)), c.expected) << "case " << n;
        // An error left pending here would show up in the next case and be blamed on the wrong
        // call.
        EXPECT_FALSE(KvErr_Occurred());
        for (KvObject *o : c.args) Kv_DECREF(o);
    }
    // A UTF-8 failure is the decoder's own error.
    KvObject *bad = KvBytes_FromString("\xff");
    KvObject *enc = u8("utf-8");
    // Only the exception type matters here, so the result is compared with null directly and the
    // error is cleared by hand.
    EXPECT_EQ(callWith(strType(), {bad, enc}, {}), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_UnicodeDecodeError));
    KvErr_Clear();
    Kv_DECREF(bad);
    Kv_DECREF(enc);
}

// Strings in each storage width (the first is compact ASCII).
const char *const kAscii = "abc";
// Not ASCII, but each character is below U+0100, so one byte per character is enough.
const char *const kLatin = "a\xc3\xa9\xc3\xbf";               // a é ÿ
// The euro sign forces two bytes for every character. The literal is cut into pieces because b, c
// and d are hex digits and would be read as part of the escape before them.
const char *const kUcs2 = "a\xe2\x82\xac" "b" "c" "d";         // a € b c d
// The emoji lies above U+FFFF, so all four characters take four bytes each.
const char *const kUcs4 = "x\xf0\x9f\x98\x80y\xc3\xa9";        // x 😀 y é

TEST(StrTypeTest, IndexingAcrossKinds) {
    struct Case {
        const char *text;
        Kv_ssize_t index;
        std::string expected;
    };
    // A negative index has the length added once: -1 on "abc" becomes 2, while -4 becomes -1 and
    // is still out of range. Index 5 on the five-character text is the first one past the end.
    // Indexes count characters, not UTF-8 bytes, so index 1 of the emoji text is the whole emoji.
    const Case cases[] = {
        {kAscii, 0, "ok:a"},
        {kAscii, -1, "ok:c"},
        {kAscii, 3, "IndexError: string index out of range"},
        {kAscii, -4, "IndexError: string index out of range"},
        {kLatin, 2, "ok:\xc3\xbf"},
        {kLatin, -2, "ok:\xc3\xa9"},
        {kUcs2, 1, "ok:\xe2\x82\xac"},
        {kUcs2, 5, "IndexError: string index out of range"},
        {kUcs4, 1, "ok:\xf0\x9f\x98\x80"},
        {kUcs4, -1, "ok:\xc3\xa9"},
    };
    for (const Case &c : cases) {
        KvObject *s = u8(c.text);
        KvObject *idx = KvLong_FromSsize_t(c.index);
        EXPECT_EQ(outcome(KvObject_GetItem(s, idx)), c.expected) << c.text << "[" << c.index << "]";
        Kv_DECREF(idx);
        Kv_DECREF(s);
    }
    // Characters below U+0100 come back as the shared one-character strings.
    KvObject *s = u8(kLatin);
    KvObject *one = KvLong_FromLong(1);
    // Two separate lookups of é must give the same pointer, which equal text alone would not show.
    KvObject *a1 = KvObject_GetItem(s, one), *a2 = KvObject_GetItem(s, one);
    EXPECT_EQ(a1, a2);
    Kv_XDECREF(a1);
    Kv_XDECREF(a2);
    KvObject *f = KvFloat_FromDouble(1.0);
    EXPECT_EQ(outcome(KvObject_GetItem(s, f)), "TypeError: string indices must be integers, not 'float'");
    // The value is beyond 64 bits and cannot become an index at all; it must still be reported as
    // an IndexError, like any other index outside the string.
    KvObject *huge = KvLong_FromString("100000000000000000000", nullptr, 10);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(KvObject_GetItem(s, huge), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_IndexError));
    KvErr_Clear();
    for (KvObject *o : {s, one, f, huge}) Kv_DECREF(o);
}

// Null stands for a bound left out of the slice.
KvObject *optInt(const Kv_ssize_t *v) { return v ? KvLong_FromSsize_t(*v) : nullptr; }

TEST(StrTypeTest, SlicingAcrossKinds) {
    // The flags say which bounds are present, because 0 is itself a valid bound and cannot mark a
    // missing one.
    struct Case {
        const char *text;
        bool hasStart, hasStop, hasStep;
        Kv_ssize_t start, stop, step;
        std::string expected;
        int kind;  // expected storage width of a str result (0: not checked)
    };
    // The result's width follows from the characters picked, not from the source: every second
    // character of a€bcd is a, b, d, so kind 2 yields kind 1, and x with é from the emoji text
    // also fits in kind 1. Bounds outside the text are clamped: -100 to 100 in steps of 4 picks
    // indexes 0 and 4. A negative step starts at the end: -3 over seven characters picks 6, 3 and
    // 0, giving "gda".
    const Case cases[] = {
        {kAscii, false, false, true, 0, 0, -1, "ok:cba", 1},
        {"abcdefg", false, false, true, 0, 0, -3, "ok:gda", 1},
        {"abcdefg", true, true, false, 1, -2, 0, "ok:bcde", 1},
        {"abcdefg", true, true, true, 5, 1, -2, "ok:fd", 1},
        {"abcdefg", true, true, false, 5, 10, 0, "ok:fg", 1},
        {"abcdefg", true, true, false, 10, 20, 0, "ok:", 1},
        {"abcdefg", true, true, true, -100, 100, 4, "ok:ae", 1},
        {kUcs2, false, false, true, 0, 0, 2, "ok:abd", 1},                    // only ASCII picked
        {kUcs2, true, false, true, 1, 0, 2, "ok:\xe2\x82\xac" "c", 2},
        {kUcs2, false, false, true, 0, 0, -1, "ok:dcb\xe2\x82\xac" "a", 2},
        {kLatin, true, false, true, 1, 0, 1, "ok:\xc3\xa9\xc3\xbf", 1},
        {"\xc3\xa9" "abc", true, false, true, 1, 0, 2, "ok:ac", 1},         // latin-1 source, ASCII result
        {kUcs4, false, false, true, 0, 0, -1, "ok:\xc3\xa9y\xf0\x9f\x98\x80x", 4},
        {kUcs4, false, false, true, 0, 0, 2, "ok:xy", 1},
        {kUcs4, true, false, true, 1, 0, 2, "ok:\xf0\x9f\x98\x80\xc3\xa9", 4},
        {kUcs4, false, false, true, 0, 0, 3, "ok:x\xc3\xa9", 1},                 // latin-1 result from kind 4
        {kAscii, false, false, true, 0, 0, 0, "ValueError: slice step cannot be zero", 0},
    };
    for (const Case &c : cases) {
        KvObject *s = u8(c.text);
        KvObject *start = optInt(c.hasStart ? &c.start : nullptr);
        KvObject *stop = optInt(c.hasStop ? &c.stop : nullptr);
        KvObject *step = optInt(c.hasStep ? &c.step : nullptr);
        KvObject *sl = KvSlice_New(start, stop, step);
        ASSERT_NE(sl, nullptr);
        KvObject *r = KvObject_GetItem(s, sl);
        // The width and consistency checks must come before outcome(), which releases r. The
        // zero-step case has no object to inspect.
        if (r && c.kind) {
            EXPECT_EQ(static_cast<int>(_KvUnicode_STATE_KIND(r)), c.kind) << c.text << " " << c.expected;
            EXPECT_TRUE(_KvUnicode_CheckConsistency(r, 1));
        }
        EXPECT_EQ(outcome(r), c.expected) << c.text << " " << c.start << ":" << c.stop << ":" << c.step;
        for (KvObject *o : {start, stop, step}) Kv_XDECREF(o);
        Kv_DECREF(sl);
        Kv_DECREF(s);
    }
    // The whole of an exact str is the str itself, with or without explicit bounds.
    KvObject *s = u8(kUcs2);
    KvObject *zero = KvLong_FromLong(0), *big = KvLong_FromLong(99), *one = KvLong_FromLong(1);
    KvObject *full = KvSlice_New(nullptr, nullptr, nullptr);
    // The stop of 99 is clamped to the length, so this slice also covers the whole text and must
    // give back the very same object.
    KvObject *bounded = KvSlice_New(zero, big, one);
    for (KvObject *sl : {full, bounded}) {
        KvObject *r = KvObject_GetItem(s, sl);
        EXPECT_EQ(r, s);
        Kv_XDECREF(r);
    }
    for (KvObject *o : {s, zero, big, one, full, bounded}) Kv_DECREF(o);
}

// Joins the items with a bar after each, so that item boundaries show in the comparison. The loop
// ends on null, which means either the end or an error; callers that care must check for a pending
// error afterwards.
std::string drain(KvObject *it) {
    std::string out;
    while (KvObject *ch = KvIter_Next(it)) {
        out += KvUnicode_AsUTF8(ch);
        out += '|';
        Kv_DECREF(ch);
    }
    return out;
}

TEST(StrTypeTest, IteratorsPickIterTypeAndRunOnce) {
    struct Case {
        const char *text;
        const char *iterType;
        std::string items;
    };
    // The iterator type depends on whether the text is ASCII, not on its width: the Latin text
    // also uses one byte per character but gets the general iterator. The empty string counts as
    // ASCII.
    const Case cases[] = {
        {kAscii, "str_ascii_iterator", "a|b|c|"},
        {"", "str_ascii_iterator", ""},
        {kLatin, "str_iterator", "a|\xc3\xa9|\xc3\xbf|"},
        {kUcs4, "str_iterator", "x|\xf0\x9f\x98\x80|y|\xc3\xa9|"},
    };
    for (const Case &c : cases) {
        KvObject *s = u8(c.text);
        KvObject *it = KvObject_GetIter(s);
        ASSERT_NE(it, nullptr);
        EXPECT_STREQ(KV_TYPE(it)->tp_name, c.iterType);
        EXPECT_TRUE(KvObject_IS_GC(it));
        EXPECT_EQ(drain(it), c.items);
        EXPECT_FALSE(KvErr_Occurred());
        EXPECT_EQ(KvIter_Next(it), nullptr);  // stays exhausted
        EXPECT_FALSE(KvErr_Occurred());
        EXPECT_EQ(callRepr(it, "__length_hint__"), "0");
        Kv_DECREF(it);
        Kv_DECREF(s);
    }
    // An argument that is not a str is rejected with a SystemError. The message is searched for
    // its parts below rather than compared as a whole.
    EXPECT_EQ(_KvUnicode_Iter(KvLong_FromLong(3)), nullptr);  // small ints are immortal
    std::string msg = pendingMessage();
    EXPECT_NE(msg.find("SystemError: "), std::string::npos) << msg;
    EXPECT_NE(msg.find("bad argument to internal function"), std::string::npos) << msg;
}

TEST(StrTypeTest, IteratorStateForPickling) {
    KvObject *s = u8(kLatin);
    KvObject *it = KvObject_GetIter(s);
    ASSERT_NE(it, nullptr);
    KvObject *m5 = KvLong_FromLong(-5), *big = KvLong_FromLong(100), *one = KvLong_FromLong(1);
    EXPECT_EQ(callRepr(it, "__length_hint__"), "3");
    // A negative position is clamped to 0, so all three characters remain.
    EXPECT_EQ(callRepr(it, "__setstate__", m5), "None");
    EXPECT_EQ(callRepr(it, "__length_hint__"), "3");
    // 100 is clamped to the length 3, which leaves nothing to yield. The iterator has not yet
    // reported its end, though, so the next call can still move it back to 1 and yield the last
    // two characters.
    EXPECT_EQ(callRepr(it, "__setstate__", big), "None");
    EXPECT_EQ(callRepr(it, "__length_hint__"), "0");
    EXPECT_EQ(callRepr(it, "__setstate__", one), "None");
    EXPECT_EQ(drain(it), "\xc3\xa9|\xc3\xbf|");
    EXPECT_EQ(callRepr(it, "__setstate__", one), "None");  // no effect once exhausted
    EXPECT_EQ(KvIter_Next(it), nullptr);
    KvObject *notInt = u8("x");
    // The argument's type is checked even though the iterator is exhausted and the position would
    // have no effect.
    EXPECT_EQ(callMethod(it, "__setstate__", notInt), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_TypeError));
    KvErr_Clear();

    KvObject *builtins = _KvInterpreterState_GET()->builtins;
    // The dictionary lookup gives a borrowed reference, so there is nothing to release. Reducing
    // an iterator depends on finding iter among the builtins, and the two branches cover both
    // situations.
    bool haveIter = builtins && KvDict_GetItemString(builtins, "iter") != nullptr;  // arrives with builtins
    if (haveIter) {
        // An exhausted iterator no longer holds its text, so it reduces to iter over an empty
        // string, without a position.
        EXPECT_EQ(callRepr(it, "__reduce__"), "(<built-in function iter>, ('',))");
        KvObject *fresh = KvObject_GetIter(s);
        // One step moves the position to 1, which must then appear after the text in the reduced
        // form.
        Kv_XDECREF(KvIter_Next(fresh));
        std::string r = callRepr(fresh, "__reduce__");
        EXPECT_NE(r.find("('a\xc3\xa9\xc3\xbf',), 1)"), std::string::npos) << r;
        Kv_DECREF(fresh);
    } else {
        EXPECT_EQ(callMethod(it, "__reduce__"), nullptr);
        KvErr_Clear();
    }
    for (KvObject *o : {it, s, m5, big, one, notInt}) Kv_DECREF(o);
}

TEST(StrTypeTest, VirtualIteration) {
    // The slot lets a loop walk the string without an iterator object: the caller keeps the index
    // and passes it back on each call.
    KvVirtualIterFn fn = KvUnicode_Type.tp_virtual_iter;
    ASSERT_NE(fn, nullptr);
    for (const char *text : {kAscii, kUcs2, kUcs4}) {
        KvObject *s = u8(text);
        std::string viaSlot;
        Kv_ssize_t i = 0;
        for (;;) {
            // Each call returns an item together with the index to use next. At the end the item
            // is null and the index comes back unchanged, with no error set.
            KvItemIndexPair p = fn(s, i);
            if (!p.item) {
                EXPECT_EQ(p.index, i);  // the end, not an error
                EXPECT_FALSE(KvErr_Occurred());
                break;
            }
            EXPECT_EQ(p.index, i + 1);
            viaSlot += KvUnicode_AsUTF8(p.item);
            viaSlot += '|';
            Kv_DECREF(p.item);
            i = p.index;
        }
        // The ordinary iterator serves as the reference: both routes must yield the same
        // characters, and the slot's last index must equal the length.
        KvObject *it = KvObject_GetIter(s);
        EXPECT_EQ(viaSlot, drain(it));
        EXPECT_EQ(i, KvUnicode_GET_LENGTH(s));
        Kv_DECREF(it);
        Kv_DECREF(s);
    }
}

TEST(StrTypeTest, SubtypeInstances) {
    // The slot list holds nothing but its terminator, so whatever the subtype does comes from str.
    // Its instances have the size of the full string structure.
    static KvSlotEntry slots[] = {{0, nullptr}};
    static KvType_Spec spec = {"strtypetest.Sub", static_cast<int32_t>(sizeof(KvUnicodeObject)), 0,
                               Kv_TPFLAGS_BASETYPE, slots};
    KvObject *sub = KvType_FromSpecWithBases(&spec, strType());
    ASSERT_NE(sub, nullptr) << pendingMessage();
    KvObject *enc = u8("latin-1");
    struct Case {
        KvObject *arg;
        bool decode;
        const char *utf8;
        int kind;
        bool ascii;
    };
    KvObject *latin = KvBytes_FromString("\xe9t\xe9");
    KvObject *ascii = u8("plain");
    KvObject *wide = u8(kUcs4);
    const Case cases[] = {
        {latin, true, "\xc3\xa9t\xc3\xa9", 1, false},
        {ascii, false, "plain", 1, true},
        {wide, false, kUcs4, 4, false},
    };
    for (const Case &c : cases) {
        // Both values are always in the array; the tuple size decides whether the encoding is
        // passed, since giving one for a str would raise.
        KvObject *args[2] = {c.arg, enc};
        KvObject *t = KvTuple_FromArray(args, c.decode ? 2 : 1);
        KvObject *inst = KvObject_Call(sub, t, nullptr);
        Kv_DECREF(t);
        ASSERT_NE(inst, nullptr) << pendingMessage();
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(inst)), sub);
        // The characters are not stored in the compact form, yet the width and the ASCII flag must
        // be the same as for an exact str with that text.
        EXPECT_FALSE(_KvUnicode_IS_COMPACT(inst));
        EXPECT_EQ(static_cast<int>(_KvUnicode_STATE_KIND(inst)), c.kind);
        EXPECT_EQ(_KvUnicode_IS_ASCII(inst) != 0, c.ascii);
        EXPECT_EQ(_KvUnicode_INTERNED(inst), 0u);
        EXPECT_TRUE(_KvUnicode_CheckConsistency(inst, 1));
        EXPECT_STREQ(KvUnicode_AsUTF8(inst), c.utf8);

        // __getnewargs__ and the whole slice both give an exact copy.
        KvObject *na = callMethod(inst, "__getnewargs__");
        ASSERT_NE(na, nullptr) << pendingMessage();
        ASSERT_EQ(KvTuple_GET_SIZE(na), 1);
        // The item is borrowed from the tuple, so it has to be checked before na is released.
        KvObject *copy = KvTuple_GET_ITEM(na, 0);
        EXPECT_TRUE(KvUnicode_CheckExact(copy));
        EXPECT_STREQ(KvUnicode_AsUTF8(copy), c.utf8);
        Kv_DECREF(na);
        KvObject *full = KvSlice_New(nullptr, nullptr, nullptr);
        KvObject *whole = KvObject_GetItem(inst, full);
        ASSERT_NE(whole, nullptr);
        // An exact str returns itself for a full slice. A subtype instance must not, because the
        // result has to be an exact str.
        EXPECT_NE(whole, inst);
        EXPECT_TRUE(KvUnicode_CheckExact(whole));
        EXPECT_STREQ(KvUnicode_AsUTF8(whole), c.utf8);
        Kv_DECREF(whole);
        Kv_DECREF(full);

        // A subtype instance is never compact, so it always gets the general iterator.
        KvObject *it = KvObject_GetIter(inst);
        ASSERT_NE(it, nullptr);
        EXPECT_STREQ(KV_TYPE(it)->tp_name, "str_iterator");
        Kv_DECREF(it);
        Kv_DECREF(inst);
    }
    // Even handed the str type's vectorcall, a subtype gets an instance of itself.
    KvObject *args[2] = {latin, enc};
    // The first pass gives the encoding by position, the second by keyword. The same two-element
    // array serves both; only the positional count changes, from 2 to 1, with the name tuple
    // covering the second value.
    for (KvObject *names : {static_cast<KvObject *>(nullptr), KvTuple_Pack(1, u8("encoding"))}) {
        KvObject *inst = _KvUnicode_Vectorcall(sub, args, names ? 1 : 2, names);
        ASSERT_NE(inst, nullptr) << pendingMessage();
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(inst)), sub);
        EXPECT_STREQ(KvUnicode_AsUTF8(inst), "\xc3\xa9t\xc3\xa9");
        Kv_DECREF(inst);
        if (names) {
            Kv_DECREF(KvTuple_GET_ITEM(names, 0));  // KvTuple_Pack took its own reference
            Kv_DECREF(names);
        }
    }
    for (KvObject *o : {enc, latin, ascii, wide, sub}) Kv_DECREF(o);
}


TEST(StrTypeTest, DedentingCommandText) {
    struct Case {
        const char *in;
        const char *out;   // null: the very same object comes back
    };
    // The longest indentation shared by the non-blank lines is removed, compared character by
    // character, so two spaces and a tab have nothing in common. In the tab case the shared part
    // is one tab, which leaves " x", a tab with y, and " z". Blank lines do not limit the shared
    // part and lose all their blanks.
    const Case cases[] = {
        {"    a\n      b\n", "a\n  b\n"},
        {"  a\n\tb\n", nullptr},                          // no common prefix
        {"    a\nb", nullptr},                            // a line without indentation
        {"", nullptr},
        {"    a\n  ", "a\n"},                             // short blank last line becomes empty
        {"\t x\n\t\ty\n\n   \n\t z", " x\n\ty\n\n\n z"},  // blank lines of any width become empty
        {"  \xc3\xa9t\xc3\xa9\n  \xe2\x82\xac", "\xc3\xa9t\xc3\xa9\n\xe2\x82\xac"},
        {"   \n \t", "\n"},                               // only blank lines
    };
    for (const Case &c : cases) {
        KvObject *s = u8(c.in);
        KvObject *r = _KvUnicode_DedentLines(s);
        if (!c.out) {
            // Equality would not be enough here: the input object itself must come back. It
            // carries a new reference, released next, separate from the one held by s.
            EXPECT_EQ(r, s) << c.in;
            Kv_XDECREF(r);
        } else {
            EXPECT_EQ(outcome(r), std::string("ok:") + c.out) << c.in;
        }
        Kv_DECREF(s);
    }
    KvObject *notStr = KvBytes_FromString("  a");
    EXPECT_EQ(outcome(_KvUnicode_DedentLines(notStr)), "TypeError: bad argument type for built-in operation");
    Kv_DECREF(notStr);
}

}  // namespace

namespace {

// The first field takes positional argument 0 and the second the keyword x, right-aligned in three
// columns, so "a" becomes two spaces and an a. The tuple and the dictionary hold their own
// references to the values, so one and a are still released at the end.
TEST(StrType, FormatMethodsFillTemplates) {
    KvObject *tmpl = KvUnicode_FromString("{0}-{x:>3}");
    KvObject *method = KvObject_GetAttrString(tmpl, "format");
    ASSERT_NE(method, nullptr);
    KvObject *one = KvLong_FromLong(1);
    KvObject *args = KvTuple_Pack(1, one);
    KvObject *kwargs = KvDict_New();
    KvObject *a = KvUnicode_FromString("a");
    KvDict_SetItemString(kwargs, "x", a);
    KvObject *r = KvObject_Call(method, args, kwargs);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(r), "1-  a");
    KvObject *mapTmpl = KvUnicode_FromString("[{x}]");
    KvObject *formatMap = KvObject_GetAttrString(mapTmpl, "format_map");
    // format_map takes the mapping as its single argument, where format receives the same
    // dictionary as keywords.
    KvObject *r2 = KvObject_CallOneArg(formatMap, kwargs);
    ASSERT_NE(r2, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(r2), "[a]");
    for (KvObject *o : {tmpl, method, one, args, kwargs, a, r, mapTmpl, formatMap, r2}) Kv_DECREF(o);
}

}  // namespace
