// tests/capi/unicode_test.cpp: the str object: kinds and narrowing, singletons,
// copying and resizing, the writer, interning, UTF-8 decoding under each handler,
// printf-like formatting, comparison/concatenation/slicing across kinds, substring
// search, hashing, conversions to C data, the single-byte codecs and the
// character-type database.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/unicode.h"
#include "internal/unicode_ctype.h"
#include "fail_alloc.h"

namespace {

// ---- helpers -----------------------------------------------------------------------

using U32 = std::vector<Kv_UCS4>;

// Reads each character through the str's own kind, so strs stored in one, two or four bytes per
// character compare by content alone. A test that cares about the storage must check the kind
// separately.
U32 codePoints(KvObject *s) {
    U32 out;
    for (Kv_ssize_t i = 0; i < KvUnicode_GET_LENGTH(s); ++i) out.push_back(KvUnicode_READ_CHAR(s, i));
    return out;
}

// Hands the characters over as four-byte units and relies on KvUnicode_FromKindAndData to narrow
// them, so {'a', 0xE9} comes back in one byte per character and {'a', 0x20AC} in two. An empty
// vector gives the empty str, and one character up to U+00FF gives its shared singleton. The
// caller owns the returned reference.
KvObject *fromCodePoints(const U32 &cps) {
    return KvUnicode_FromKindAndData(4, cps.data(), static_cast<Kv_ssize_t>(cps.size()));
}

// Copies by the reported size, so embedded null characters survive into the std::string. When the
// conversion fails the text is "<error>" and the exception stays pending, which the fixture's
// TearDown then reports.
std::string utf8(KvObject *s) {
    Kv_ssize_t n;
    const char *p = KvUnicode_AsUTF8AndSize(s, &n);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string("<error>");
}

// Takes the pending exception; returns its message text (or "" when none).
std::string takeError(KvObject *expectedType) {
    // Taking the exception also clears the pending state, so the next call under test starts
    // clean. The reference is now owned here and is dropped at the end.
    KvObject *exc = KvErr_GetRaisedException();
    // The empty text is also what an exception without a message gives. A test that expects ""
    // therefore has to check separately that something was raised, as FromFormatErrors does.
    if (!exc) return "";
    EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, expectedType)) << KV_TYPE(exc)->tp_name;
    std::string text;
    KvObject *s = KvObject_Str(exc);
    if (s) {
        text = utf8(s);
        Kv_DECREF(s);
    } else {
        // Turning the exception into text can itself raise. That second error is dropped so that
        // it does not surface in TearDown as if the test had left it.
        KvErr_Clear();
    }
    Kv_DECREF(exc);
    return text;
}

// What a test compares of a Unicode error: the half-open range [start, end) of offending units and
// the reason. The -1 defaults remain when nothing was raised or the exception was of another type,
// so a comparison with a real range then fails.
struct UnicodeError {
    Kv_ssize_t start = -1, end = -1;
    std::string reason;
};

// Counterpart of takeError for encode and decode errors: it consumes the pending exception and
// reads its fields instead of its message. A wrong type is recorded as a failure but does not stop
// the function, so the reference is still released.
UnicodeError takeUnicodeError(KvObject *expectedType) {
    UnicodeError out;
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_NE(exc, nullptr);
    if (!exc) return out;
    if (!KvErr_GivenExceptionMatches(exc, expectedType)) {
        KvObject *m = KvObject_Str(exc);
        ADD_FAILURE() << KV_TYPE(exc)->tp_name << ": " << (m ? KvUnicode_AsUTF8(m) : "?");
        Kv_XDECREF(m);
    }
    // The cast below is valid just for the UnicodeError family, and the mismatch branch above
    // falls through to here, so the type has to be tested again before the fields are read.
    if (KvErr_GivenExceptionMatches(exc, KvExc_UnicodeError)) {
        auto *ue = reinterpret_cast<KvUnicodeErrorObject *>(exc);
        out.start = ue->start;
        out.end = ue->end;
        if (ue->reason) out.reason = utf8(ue->reason);
    }
    Kv_DECREF(exc);
    return out;
}

// Shared by the tests that may raise. An exception left behind by one test would change the
// outcome of the next, so TearDown pins the blame on the test that left it.
class UnicodeTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(KvErr_Occurred(), nullptr) << "a test left an exception pending"; }
};

// ---- kinds, narrowing, singletons --------------------------------------------------

TEST_F(UnicodeTest, NewChoosesTheNarrowestKind) {
    // The rows sit on both sides of each storage boundary: 0x7F and 0x80 for ASCII, 0xFF and 0x100
    // for one byte, 0xFFFF and 0x10000 for two bytes. The ASCII flag and the kind are separate
    // facts, since 0x80 to 0xFF is still kind 1.
    struct Row {
        Kv_UCS4 maxchar;
        int kind;
        bool ascii;
    } rows[] = {{0, 1, true}, {0x7F, 1, true}, {0x80, 1, false}, {0xFF, 1, false},
                {0x100, 2, false}, {0xFFFF, 2, false}, {0x10000, 4, false}, {0x10FFFF, 4, false}};
    for (const Row &r : rows) {
        KvObject *s = KvUnicode_New(3, r.maxchar);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(KvUnicode_KIND(s), r.kind) << std::hex << r.maxchar;
        EXPECT_EQ(kv::strIsAscii(s), r.ascii);
        EXPECT_EQ(KvUnicode_GET_LENGTH(s), 3);
        // Index 3 is one past the three characters. The storage holds one more unit of the same
        // width, set to zero, and the read has to use the str's kind to look at the right bytes.
        EXPECT_EQ(KvUnicode_READ(r.kind, KvUnicode_DATA(s), 3), 0u) << "terminating unit";
        Kv_DECREF(s);
    }
}

TEST_F(UnicodeTest, NewEdgeCases) {
    // Length zero is answered before the maximum character is looked at, so 0x110000 raises
    // nothing here but is refused on the next line for length 1.
    EXPECT_EQ(KvUnicode_New(0, 0x110000), _Kv_EMPTY_STR());
    EXPECT_EQ(KvUnicode_New(1, 0x110000), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError), "invalid maximum character passed to KvUnicode_New");
    EXPECT_EQ(KvUnicode_New(-1, 65), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError), "Negative size passed to KvUnicode_New");
    // At four bytes per character this length needs about twice what Kv_ssize_t can express. It
    // has to end as a MemoryError before the byte size is computed with a wrapped value.
    EXPECT_EQ(KvUnicode_New(KV_SSIZE_T_MAX / 2, 0x10FFFF), nullptr);
    takeError(KvExc_MemoryError);
}

TEST_F(UnicodeTest, FromKindAndDataNarrowsToCanonicalKind) {
    struct Row {
        int kind;
        U32 units;
        int wantKind;
        bool wantAscii;
    } rows[] = {
        {4, {0x41, 0x42}, 1, true},    {2, {0xE9, 0x61}, 1, false},    {2, {0x20AC, 0x41}, 2, false},
        {4, {0x1F600, 0x41}, 4, false}, {4, {0xFFFF, 0x100}, 2, false}, {1, {0x41, 0xFF}, 1, false},
    };
    for (const Row &r : rows) {
        // A raw byte buffer holding the units in the row's own width: two units of kind 2 take 4
        // bytes. KvUnicode_WRITE stores each unit at that width, so one table can drive all three
        // input kinds.
        std::vector<unsigned char> buf(r.units.size() * r.kind);
        for (size_t i = 0; i < r.units.size(); ++i) KvUnicode_WRITE(r.kind, buf.data(), i, r.units[i]);
        KvObject *s = KvUnicode_FromKindAndData(r.kind, buf.data(), static_cast<Kv_ssize_t>(r.units.size()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(KvUnicode_KIND(s), r.wantKind);
        EXPECT_EQ(kv::strIsAscii(s), r.wantAscii);
        // Narrowing must change the storage and leave the characters alone. The row {0xFFFF,
        // 0x100} arrives in four-byte units and has to come back in kind 2, because 0xFFFF is the
        // last value two bytes can hold.
        EXPECT_EQ(codePoints(s), r.units);
        EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
        Kv_DECREF(s);
    }
    // A single character that fits Latin-1 is answered with the shared singleton even when it
    // arrives in wider units, hence the pointer comparison rather than one by content.
    Kv_UCS2 e9 = 0xE9;
    EXPECT_EQ(KvUnicode_FromKindAndData(2, &e9, 1), _KvUnicode_LatinSingleton(0xE9));
    EXPECT_EQ(KvUnicode_FromKindAndData(3, &e9, 1), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError), "invalid kind");
    EXPECT_EQ(KvUnicode_FromKindAndData(1, &e9, -1), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError), "size must be positive");
    Kv_UCS4 bad[] = {0x41, 0x110000};
    EXPECT_EQ(KvUnicode_FromKindAndData(4, bad, 2), nullptr) << "a unit beyond the code space";
    takeError(KvExc_ValueError);
}

TEST_F(UnicodeTest, SingletonsForEmptyAndOneLatinCharacter) {
    // Pointer equality is the point here: both ways of making "A" must give one object. The
    // singletons are static and immortal, so the references to them are not dropped in this test,
    // unlike those to the euro strs below.
    KvObject *a1 = KvUnicode_FromString("A");
    KvObject *a2 = KvUnicode_FromOrdinal(0x41);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(a1, _KvUnicode_LatinSingleton('A'));
    EXPECT_EQ(KvUnicode_FromString(""), _Kv_EMPTY_STR());
    EXPECT_EQ(KvUnicode_FromStringAndSize(nullptr, 0), _Kv_EMPTY_STR());
    KvObject *e9 = KvUnicode_FromString("\xC3\xA9");
    EXPECT_EQ(e9, _KvUnicode_LatinSingleton(0xE9));
    KvObject *euro = KvUnicode_FromOrdinal(0x20AC);
    ASSERT_NE(euro, nullptr);
    EXPECT_EQ(KvUnicode_KIND(euro), 2);
    KvObject *euro2 = KvUnicode_FromOrdinal(0x20AC);
    EXPECT_NE(euro, euro2) << "no singleton above U+00FF";
    Kv_DECREF(euro2);
    Kv_DECREF(euro);
    EXPECT_EQ(KvUnicode_FromOrdinal(0x110000), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError), "chr() arg not in range(0x110000)");
    // The four characters are the ends of the ASCII and the non-ASCII halves of the singleton
    // range. The two halves differ in their ASCII flag, which the consistency check covers.
    for (Kv_UCS4 c : {0u, 0x7Fu, 0x80u, 0xFFu}) EXPECT_EQ(_KvUnicode_CheckConsistency(_KvUnicode_LatinSingleton(c), 1), 1);
    Kv_ssize_t n;
    // The character takes one byte in storage but two in UTF-8, so the singleton needs a separate
    // UTF-8 form and the reported size is 2 rather than the str's length of 1.
    EXPECT_STREQ(KvUnicode_AsUTF8AndSize(e9, &n), "\xC3\xA9");
    EXPECT_EQ(n, 2);
}

TEST_F(UnicodeTest, FromWideCharJoinsPairsAndKeepsLoneSurrogates) {
    // The units are UTF-16. The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so two
    // units become one character and the result needs kind 4.
    const Kv_wchar pair[] = {0xD83D, 0xDE00};
    KvObject *s = KvUnicode_FromWideChar(pair, 2);
    EXPECT_EQ(codePoints(s), (U32{0x1F600}));
    EXPECT_EQ(KvUnicode_KIND(s), 4);
    Kv_DECREF(s);
    const Kv_wchar lone[] = {0xD83D, 0x41, 0};
    // Size -1 means read up to the zero unit. The high surrogate is followed by 0x41, which is no
    // low surrogate, so nothing is joined and the surrogate stays as a character of its own.
    s = KvUnicode_FromWideChar(lone, -1);
    EXPECT_EQ(codePoints(s), (U32{0xD83D, 0x41}));
    Kv_DECREF(s);
    const Kv_wchar a[] = {0x41};
    EXPECT_EQ(KvUnicode_FromWideChar(a, 1), _KvUnicode_LatinSingleton('A'));
    EXPECT_EQ(KvUnicode_FromWideChar(nullptr, 3), nullptr);
    takeError(KvExc_SystemError);
}

// ---- copying and resizing --------------------------------------------------------------

TEST_F(UnicodeTest, CopyCharactersChecksBoundsKindsAndModifiability) {
    // The leading 0xE9 makes the source Latin-1 while its other three characters are ASCII.
    // Whether a copy into the ASCII target is allowed therefore depends on which part is copied.
    KvObject *from = fromCodePoints({0xE9, 'a', 'b', 'c'});
    KvObject *to = KvUnicode_New(3, 127);
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 0, from, 1, 3), 3);
    EXPECT_EQ(utf8(to), "abc");
    // Now the range includes 0xE9, which an ASCII target cannot hold. The same call with start 1
    // succeeded above, so the check goes by the copied characters when the source is wider than
    // the target.
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 0, from, 0, 1), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "Cannot copy latin1 characters into a string of ascii characters");
    // The count of 100 is first cut to what the source has left, 4 - 2 = 2, and those two fit
    // behind position 1 of the three-character target.
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 1, from, 2, 100), 2) << "only what remains of from";
    // The cut is made against the source and not against the target. Four characters are
    // available, but 2 + 4 exceeds the target's length of 3, so the call fails instead of copying
    // a part.
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 2, from, 0, 4), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "Cannot write 4 characters at 2 in a string of 3 characters");
    EXPECT_EQ(KvUnicode_CopyCharacters(to, -1, from, 0, 1), -1);
    EXPECT_EQ(takeError(KvExc_IndexError), "string index out of range");
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 0, from, 0, -1), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "how_many cannot be negative");
    // Hashing stores the hash in the str. A later change of its characters would leave that hash
    // wrong, so from here on the str counts as in use and a copy into it is refused.
    KvObject_Hash(to);
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 0, from, 1, 1), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "Cannot modify a string currently used");
    EXPECT_EQ(KvUnicode_CopyCharacters(to, 0, from, 4, 1), 0) << "nothing to copy is fine even when shared";
    Kv_DECREF(to);
    Kv_DECREF(from);
}

TEST_F(UnicodeTest, ResizeInPlaceByCopyAndToEmpty) {
    KvObject *s = KvUnicode_FromString("abcdef");
    KvObject *same = s;
    // Asking for the current length has to leave the object alone, which the address comparison
    // shows. For other lengths the caller must go on with whatever pointer the call stores back.
    ASSERT_EQ(KvUnicode_Resize(&s, 6), 0);
    EXPECT_EQ(s, same);
    ASSERT_EQ(KvUnicode_Resize(&s, 3), 0);
    EXPECT_EQ(utf8(s), "abc");
    EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
    // The second reference makes s shared, so cutting it in place would also shorten what other
    // sees. The call moves s to a new str and gives up the reference s held, leaving other as the
    // sole owner of "abc".
    KvObject *other = Kv_NEWREF(s);  // shared: resized by copy
    ASSERT_EQ(KvUnicode_Resize(&s, 2), 0);
    EXPECT_NE(s, other);
    EXPECT_EQ(utf8(s), "ab");
    EXPECT_EQ(utf8(other), "abc");
    // Length zero swaps in the empty singleton. That object is shared and immortal, which is why s
    // is not released at the end while other is.
    ASSERT_EQ(KvUnicode_Resize(&s, 0), 0);
    EXPECT_EQ(s, _Kv_EMPTY_STR());
    Kv_DECREF(other);
    // The argument is the address of a null pointer. It must be reported as a SystemError rather
    // than followed.
    KvObject *null = nullptr;
    EXPECT_EQ(KvUnicode_Resize(&null, 1), -1);
    takeError(KvExc_SystemError);
}

// ---- the writer ---------------------------------------------------------------------

TEST_F(UnicodeTest, WriterSharesSingletonsAndWholeStrs) {
    _KvUnicodeWriter w;
    _KvUnicodeWriter_Init(&w);
    // Finishing a writer that received nothing gives the empty singleton. Each Finish is followed
    // by a new Init before the writer is used again.
    EXPECT_EQ(_KvUnicodeWriter_Finish(&w), _Kv_EMPTY_STR());
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, 'x'), 0);
    EXPECT_EQ(_KvUnicodeWriter_Finish(&w), _KvUnicode_LatinSingleton('x'));
    KvObject *s = KvUnicode_FromString("whole");
    _KvUnicodeWriter_Init(&w);
    // A whole str written into an empty writer is kept by reference instead of being copied.
    // Finish then hands back that same object with a reference of its own, so both r and s have to
    // be released.
    ASSERT_EQ(_KvUnicodeWriter_WriteStr(&w, s), 0);
    KvObject *r = _KvUnicodeWriter_Finish(&w);
    EXPECT_EQ(r, s);
    Kv_DECREF(r);
    // A shared writer finished short yields the prefix.
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteStr(&w, s), 0);
    // The writer still only refers to s at this point. Cutting it to three characters must build a
    // new str, since s belongs to the test as well and keeps all five.
    r = _KvUnicodeWriter_FinishWithSize(&w, 3);
    EXPECT_EQ(utf8(r), "who");
    Kv_DECREF(r);
    Kv_DECREF(s);
}

TEST_F(UnicodeTest, WriterWidensAndNarrowsOnFinish) {
    _KvUnicodeWriter w;
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, 'a'), 0);
    // The writer's storage so far holds ASCII. This character does not fit, so the storage is
    // widened to two bytes per character and the 'a' already written is carried over.
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, 0x20AC), 0);
    KvObject *r = _KvUnicodeWriter_Finish(&w);
    EXPECT_EQ(KvUnicode_KIND(r), 2);
    EXPECT_EQ(codePoints(r), (U32{'a', 0x20AC}));
    Kv_DECREF(r);
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, 'a'), 0);
    ASSERT_EQ(_KvUnicodeWriter_WriteChar(&w, 0x20AC), 0);
    // Dropping the euro sign leaves one ASCII character in two-byte storage, so Finish has to
    // narrow it to keep the rule that a str uses its smallest kind. The result equals the
    // singleton in content but is another object, so identity cannot be counted on after
    // narrowing.
    r = _KvUnicodeWriter_FinishWithSize(&w, 1);
    EXPECT_NE(r, _KvUnicode_LatinSingleton('a')) << "narrowed into a new str";
    EXPECT_TRUE(kv::strIsAscii(r));
    EXPECT_EQ(utf8(r), "a");
    Kv_DECREF(r);
    // A kind-2 str whose slice holds only ASCII does not widen an ASCII writer.
    KvObject *k2 = fromCodePoints({0x20AC, 'b', 'c', 0x20AC});
    _KvUnicodeWriter_Init(&w);
    ASSERT_EQ(_KvUnicodeWriter_WriteASCIIString(&w, "a", 1), 0);
    // The slice from 1 to 3 is 'b', 'c'. The writer looks at the largest character in the slice
    // and not at the kind of the str it comes from, so its own limit stays at 127.
    ASSERT_EQ(_KvUnicodeWriter_WriteSubstring(&w, k2, 1, 3), 0);
    EXPECT_EQ(w.room_char, 127u);
    r = _KvUnicodeWriter_Finish(&w);
    EXPECT_EQ(utf8(r), "abc");
    Kv_DECREF(r);
    Kv_DECREF(k2);
}

TEST_F(UnicodeTest, PublicWriterGrowthAndErrors) {
    KvUnicodeWriter *pw = KvUnicodeWriter_Create(0);
    ASSERT_NE(pw, nullptr);
    // The public handle points to the internal writer, and the cast gives the test access to its
    // capacity and written fields.
    auto *w = reinterpret_cast<_KvUnicodeWriter *>(pw);
    std::vector<Kv_ssize_t> capacities;
    // Records the capacity each time it changes while ten letters are written one by one. The
    // first letter is held as the shared singleton, which is capacity 0, and the second gets
    // exactly 2. After that, the needed length plus half of it is reserved: 3 gives 4, 5 gives 7,
    // 8 gives 12.
    for (char c = 'a'; c < 'a' + 10; ++c) {
        ASSERT_EQ(KvUnicodeWriter_WriteChar(pw, static_cast<Kv_UCS4>(c)), 0);
        if (capacities.empty() || capacities.back() != w->capacity) capacities.push_back(w->capacity);
    }
    EXPECT_TRUE(w->written == 10);
    EXPECT_EQ(capacities, (std::vector<Kv_ssize_t>{0, 2, 4, 7, 12})) << "shared first, then half again";
    KvObject *s = KvUnicode_FromString("xyz");
    // The start is checked against the end and the end against the str's length of 3, each with
    // its own message. None of the failing calls in this block may add text, which the comparison
    // with the full expected text confirms at the end.
    EXPECT_EQ(KvUnicodeWriter_WriteSubstring(pw, s, 2, 1), -1);
    EXPECT_EQ(takeError(KvExc_ValueError), "invalid start argument");
    EXPECT_EQ(KvUnicodeWriter_WriteSubstring(pw, s, 0, 4), -1);
    EXPECT_EQ(takeError(KvExc_ValueError), "invalid end argument");
    EXPECT_EQ(KvUnicodeWriter_WriteChar(pw, 0x110000), -1);
    EXPECT_EQ(takeError(KvExc_ValueError), "character must be in range(0x110000)");
    const Kv_UCS4 bad[] = {0x41, 0x110000};
    // The first unit is valid and the second is beyond the code space. The expected text has no
    // 'A' after the ten letters, so a failing call must not leave its valid beginning in the
    // writer.
    EXPECT_EQ(KvUnicodeWriter_WriteUCS4(pw, bad, 2), -1);
    EXPECT_EQ(takeError(KvExc_ValueError), "character must be in range(0x110000)");
    // A null object is accepted here and written as the text <NULL>, which is why that text
    // appears in the expected result.
    ASSERT_EQ(KvUnicodeWriter_WriteRepr(pw, nullptr), 0);
    const Kv_wchar wide[] = {0xD83D, 0xDE00, 0};
    // Size -1 again means up to the terminator, for wide text as for the UTF-8 text on the next
    // line. The surrogate pair counts as one character in the result.
    ASSERT_EQ(KvUnicodeWriter_WriteWideChar(pw, wide, -1), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteUTF8(pw, "\xC3\xA9!", -1), 0);
    // Finish ends the writer's life as well as giving the str, so nothing discards it afterwards.
    // Discard is for the paths that give up before Finish, as in MemoryErrorPaths.
    KvObject *r = KvUnicodeWriter_Finish(pw);
    ASSERT_NE(r, nullptr);
    U32 want;
    for (char c = 'a'; c < 'a' + 10; ++c) want.push_back(static_cast<Kv_UCS4>(c));
    for (char c : std::string("<NULL>")) want.push_back(static_cast<Kv_UCS4>(c));
    want.insert(want.end(), {0x1F600, 0xE9, '!'});
    EXPECT_EQ(codePoints(r), want);
    EXPECT_EQ(_KvUnicode_CheckConsistency(r, 1), 1);
    Kv_DECREF(r);
    Kv_DECREF(s);
    EXPECT_EQ(KvUnicodeWriter_Create(-1), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError), "length must be positive");
}

TEST_F(UnicodeTest, PublicWriterWritesObjects) {
    KvUnicodeWriter *pw = KvUnicodeWriter_Create(0);
    // A number, not a str: WriteStr writes the str() text of an arbitrary object and WriteRepr its
    // repr. For a number the two agree, while for the str below they differ in the quotes.
    KvObject *big = KvLong_FromLongLong(-1234567890123LL);
    // The apostrophe makes the difference between the two forms visible: repr picks double quotes
    // around text that has an apostrophe and no double quote.
    KvObject *s = KvUnicode_FromString("it's");
    ASSERT_EQ(KvUnicodeWriter_WriteStr(pw, big), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteASCII(pw, " ", 1), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteRepr(pw, big), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteRepr(pw, Kv_None), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteRepr(pw, s), 0);
    ASSERT_EQ(KvUnicodeWriter_WriteStr(pw, s), 0);
    ASSERT_EQ(KvUnicodeWriter_Format(pw, "|%d|", 5), 0);
    KvObject *r = KvUnicodeWriter_Finish(pw);
    EXPECT_EQ(utf8(r), "-1234567890123 -1234567890123None\"it's\"it's|5|");
    Kv_DECREF(r);
    Kv_DECREF(s);
    Kv_DECREF(big);
}

TEST_F(UnicodeTest, WriterFormatRollsBackAndNarrows) {
    KvUnicodeWriter *pw = KvUnicodeWriter_Create(0);
    ASSERT_EQ(KvUnicodeWriter_WriteASCII(pw, "ok:", 3), 0);
    // The U+20AC widens the writer, then %c fails: the earlier text stays, ASCII again.
    KvObject *euro = KvUnicode_FromOrdinal(0x20AC);
    EXPECT_EQ(KvUnicodeWriter_Format(pw, "%U%c", euro, 0x110000), -1);
    takeError(KvExc_OverflowError);
    Kv_DECREF(euro);
    KvObject *r = KvUnicodeWriter_Finish(pw);
    EXPECT_EQ(utf8(r), "ok:");
    // The failed call had already moved the writer to two-byte storage. Going back to the earlier
    // length is not enough by itself, as the finished str must also be ASCII again to keep the
    // smallest-kind rule.
    EXPECT_TRUE(kv::strIsAscii(r));
    Kv_DECREF(r);
}

// ---- interning ------------------------------------------------------------------------

TEST_F(UnicodeTest, InterningReturnsStaticAndSingletonObjects) {
    KvObject *s = KvUnicode_FromString("utf-8");
    // Interning may replace the caller's pointer. The str made at run time gives way to the static
    // object with the same text, so s has to be read again after the call.
    KvUnicode_InternInPlace(&s);
    EXPECT_EQ(s, _Kv_STR(utf_8));
    EXPECT_EQ(kv::strInterned(s), unsigned{SSTATE_INTERNED_IMMORTAL_STATIC});
    KvObject *e = KvUnicode_New(0, 0);
    KvUnicode_InternInPlace(&e);
    EXPECT_EQ(e, _Kv_EMPTY_STR());
    // A single Latin-1 character already comes back as the singleton, so this shows that interning
    // an object which is itself the table's entry leaves it in place.
    KvObject *one = fromCodePoints({0xE9});
    KvUnicode_InternInPlace(&one);
    EXPECT_EQ(one, _KvUnicode_LatinSingleton(0xE9));
}

// Every one-character singleton is interned static from start-up on; a static row of one
// character once took the singleton's place in the table and left '.', ':' and '_' out.
TEST_F(UnicodeTest, EveryLatinSingletonIsInternedStatic) {
    for (Kv_UCS4 c = 0; c < 256; ++c) {
        KvObject *one = _KvUnicode_LatinSingleton(c);
        EXPECT_EQ(kv::strInterned(one), unsigned{SSTATE_INTERNED_IMMORTAL_STATIC}) << "U+" << std::hex << c;
        // A longer str is built first so that the one-character str comes from slicing, as it
        // would in ordinary use. After interning, the slice must be the singleton itself.
        KvObject *s = fromCodePoints({c, 'x'});
        KvObject *head = KvUnicode_Substring(s, 0, 1);
        KvUnicode_InternInPlace(&head);
        EXPECT_EQ(head, one) << "U+" << std::hex << c;
        Kv_DECREF(head);
        Kv_DECREF(s);
    }
}

TEST_F(UnicodeTest, MortalInterningSharesAndFrees) {
    KvObject *a = KvUnicode_InternFromString("text-interning-probe");
    KvObject *b = KvUnicode_FromString("text-interning-probe");
    ASSERT_NE(a, b);
    KvUnicode_InternInPlace(&b);
    EXPECT_EQ(a, b) << "the second intern returns the first object";
    EXPECT_EQ(kv::strInterned(a), unsigned{SSTATE_INTERNED_MORTAL});
    EXPECT_EQ(KV_REFCNT(a), 2) << "the dict's references are not counted";
    Kv_DECREF(b);
    Kv_DECREF(a);  // freed and removed from the interned dict
    KvObject *c = KvUnicode_FromString("text-interning-probe");
    // The address is kept because interning may replace c. If the table still had an entry for the
    // freed str, the call would answer with that entry and the addresses would differ.
    KvObject *cAddr = c;
    KvUnicode_InternInPlace(&c);
    EXPECT_EQ(c, cAddr) << "no stale entry answered";
    Kv_ssize_t before = _KvUnicode_CountImmortalInterned();
    // Turns an entry that is already interned as mortal into an immortal one. The count grows by
    // one, and c is not released afterwards because an immortal object is not freed by dropping
    // references.
    KvUnicode_InternImmortal(&c);
    EXPECT_EQ(kv::strInterned(c), unsigned{SSTATE_INTERNED_IMMORTAL});
    EXPECT_TRUE(KV_IS_IMMORTAL(c));
    EXPECT_EQ(_KvUnicode_CountImmortalInterned(), before + 1);
}

// Interning C text remembers the answer by the text's address; a buffer reused for other
// text (longer, shorter, a prefix, the old text again) must still get the str of what it holds.
TEST_F(UnicodeTest, InterningCTextFollowsTheBufferContents) {
    KvInterpreterState *interp = KvInterpreterState_Get();
    // One buffer at one address serves all the texts, which is what tempts an address-keyed cache
    // to give an old answer. The texts grow, shrink to a prefix, change entirely and return to the
    // first one.
    char buf[32];
    const char *texts[] = {"__buffer_probe__", "__buffer_probe__x", "__buffer", "other_name", "__buffer_probe__"};
    // In the second round all the texts are interned already, so the answers come from the tables
    // filled in the first round and must still follow what the buffer holds at that moment.
    for (int round = 0; round < 2; ++round) {
        for (const char *text : texts) {
            std::strcpy(buf, text);
            KvObject *s = _KvUnicode_InternCString(interp, buf, 1);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(utf8(s), text);
            // An independent route to the same object: the str is made from the literal instead of
            // the buffer and then interned. Comparing the addresses shows that s is the interned
            // object and not just a str of equal text.
            KvObject *fresh = KvUnicode_FromString(text);
            KvUnicode_InternImmortal(&fresh);
            EXPECT_EQ(s, fresh) << text << " is the interned object";
            Kv_DECREF(fresh);
            Kv_DECREF(s);
        }
    }
    // A mortal interned str is not remembered, so it can die and come back as another object.
    std::strcpy(buf, "__mortal_buffer_probe__");
    KvObject *m = KvUnicode_InternFromString(buf);
    EXPECT_EQ(kv::strInterned(m), unsigned{SSTATE_INTERNED_MORTAL});
    Kv_DECREF(m);
    KvObject *again = KvUnicode_InternFromString(buf);
    EXPECT_EQ(utf8(again), "__mortal_buffer_probe__");
    Kv_DECREF(again);
}

TEST_F(UnicodeTest, InterningAnImmortalStrRecordsItImmortal) {
    KvObject *s = KvUnicode_FromString("text-immortal-before-interning");
    // The str is made immortal before it is interned. Interning has to record the matching state,
    // since a mortal entry is one that is removed when its str is freed, and that does not happen
    // to this one.
    _Kv_SetImmortal(s);
    KvUnicode_InternInPlace(&s);
    EXPECT_EQ(kv::strInterned(s), unsigned{SSTATE_INTERNED_IMMORTAL});
}

TEST_F(UnicodeTest, StaticIdentifiersAreCachedInterned) {
    // Two separate records with the same text. Each gets an index of its own, yet both must lead
    // to the one interned str, and asking a record twice must give the same object again.
    static KvIdentifierRecord id1 = KV_IDENTIFIER_INIT("text_identifier_probe");
    static KvIdentifierRecord id2 = KV_IDENTIFIER_INIT("text_identifier_probe");
    KvObject *a = _KvUnicode_FromId(&id1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(_KvUnicode_FromId(&id1), a);
    EXPECT_EQ(_KvUnicode_FromId(&id2), a);
    EXPECT_NE(id1.index, id2.index);
    EXPECT_EQ(kv::strInterned(a), unsigned{SSTATE_INTERNED_IMMORTAL});
}

// ---- UTF-8 decoding -----------------------------------------------------------------

struct DecodeRow {
    std::string bytes;
    const char *errors;
    U32 result;            // when no error is expected
    Kv_ssize_t start = -1;  // expected error range (start >= 0)
    Kv_ssize_t end = -1;
    const char *reason = nullptr;
};

TEST_F(UnicodeTest, DecodeUTF8UnderEachHandler) {
    // The bad range covers the bytes that could still begin a valid character. E2 82 41 gives 0 to
    // 2, because 82 can follow E2 and 41 cannot. ED A0 80 gives 0 to 1, because A0 after ED would
    // encode a surrogate and is refused at once. E2 82 alone is reported as ending too early.
    const DecodeRow rows[] = {
        {"\xC3\xA9", nullptr, {0xE9}},
        {"\xE2\x82\xAC", nullptr, {0x20AC}},
        {"\xF0\x9F\x98\x80", nullptr, {0x1F600}},
        {"ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr, {'a', 'b', 0xE9, 0x20AC, 0x1F600}},
        {"\x80", nullptr, {}, 0, 1, "invalid start byte"},
        {"\xC0\xAF", nullptr, {}, 0, 1, "invalid start byte"},
        {"\xE0\x80\x80", nullptr, {}, 0, 1, "invalid continuation byte"},
        {"\xED\xA0\x80", nullptr, {}, 0, 1, "invalid continuation byte"},
        {"\xF4\x90\x80\x80", nullptr, {}, 0, 1, "invalid continuation byte"},
        {"\xE2\x82\x41", nullptr, {}, 0, 2, "invalid continuation byte"},
        {"\xF0\x9F\x98\x41", nullptr, {}, 0, 3, "invalid continuation byte"},
        {"\xE2\x82", nullptr, {}, 0, 2, "unexpected end of data"},
        {"\xED\xA0", nullptr, {}, 0, 1, "invalid continuation byte"},
        {"xy\xFFz", "strict", {}, 2, 3, "invalid start byte"},
        {"a\xFF" "b", "surrogateescape", {'a', 0xDCFF, 'b'}},
        {"\xED\xA0\x80", "surrogateescape", {0xDCED, 0xDCA0, 0xDC80}},
        {"\xE2\x82\x41", "replace", {0xFFFD, 'A'}},
        {"a\x80\x80" "b\xF0\x9F", "replace", {'a', 0xFFFD, 0xFFFD, 'b', 0xFFFD}},
        {"\xE2\x82\x41", "ignore", {'A'}},
        {"a\xC3\xA9\xFF\xE2\x82\xAC", "ignore", {'a', 0xE9, 0x20AC}},
    };
    // The handler works once per bad range. Under "replace", E2 82 41 yields a single U+FFFD,
    // while two stray 80 bytes yield two. "surrogateescape" maps each byte of the range to 0xDC00
    // plus its value, so FF becomes U+DCFF and ED A0 80 becomes three characters.
    for (const DecodeRow &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes) + " errors=" + (r.errors ? r.errors : "null"));
        KvObject *s = KvUnicode_DecodeUTF8(r.bytes.data(), static_cast<Kv_ssize_t>(r.bytes.size()), r.errors);
        if (r.start >= 0) {
            EXPECT_EQ(s, nullptr);
            UnicodeError e = takeUnicodeError(KvExc_UnicodeDecodeError);
            EXPECT_EQ(e.start, r.start);
            EXPECT_EQ(e.end, r.end);
            EXPECT_EQ(e.reason, r.reason);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(codePoints(s), r.result);
        EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
        Kv_DECREF(s);
    }
}

TEST_F(UnicodeTest, DecodeUTF8StatefulLeavesIncompleteTails) {
    // An incomplete character at the end is left unread instead of being an error, and consumed
    // tells the caller where to resume: "a" followed by F0 9F gives 1. ED A0 is also left waiting
    // here, although the decoder without a consumed count rejects it.
    struct Row {
        std::string bytes;
        U32 result;
        Kv_ssize_t consumed;
    } rows[] = {
        {"", {}, 0}, {"A", {'A'}, 1}, {"\xE2\x82", {}, 0}, {"a\xF0\x9F", {'a'}, 1}, {"\xED\xA0", {}, 0},
    };
    for (const Row &r : rows) {
        // A value no call would report, so the comparison also proves that consumed is written for
        // empty input, where the right answer is 0.
        Kv_ssize_t consumed = -7;
        KvObject *s = KvUnicode_DecodeUTF8Stateful(r.bytes.data(), static_cast<Kv_ssize_t>(r.bytes.size()), nullptr,
                                                   &consumed);
        ASSERT_NE(s, nullptr) << testing::PrintToString(r.bytes);
        EXPECT_EQ(codePoints(s), r.result);
        EXPECT_EQ(consumed, r.consumed);
        Kv_DECREF(s);
    }
    EXPECT_EQ(KvUnicode_DecodeUTF8("A", 1, nullptr), _KvUnicode_LatinSingleton('A'));
    EXPECT_EQ(KvUnicode_DecodeUTF8("", 0, nullptr), _Kv_EMPTY_STR());
}

TEST_F(UnicodeTest, DecodeLongMixedInputMatchesItsCodePoints) {
    // Long enough for the word-wide ASCII paths; every width appears after them.
    std::string bytes(37, 'q');
    // The expected text is built next to the bytes. Each of the 20 rounds adds 19 bytes that make
    // 13 characters, so the totals are 37 + 380 = 417 bytes and 37 + 260 = 297 characters.
    U32 want(37, 'q');
    for (int i = 0; i < 20; ++i) {
        bytes += "\xC3\xA9" "abcdefghij\xE2\x82\xAC\xF0\x9F\x98\x80";
        want.insert(want.end(), {0xE9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x20AC, 0x1F600});
    }
    // The input is valid, so the choice of handler must make no difference to the result,
    // whichever way the decoder goes for each of them.
    for (const char *errors : {static_cast<const char *>(nullptr), "replace"}) {
        KvObject *s = KvUnicode_DecodeUTF8(bytes.data(), static_cast<Kv_ssize_t>(bytes.size()), errors);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(codePoints(s), want);
        EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
        EXPECT_EQ(utf8(s), bytes) << "round trip through the UTF-8 form";
        Kv_DECREF(s);
    }
    EXPECT_EQ(_KvUnicode_CountUTF8CodePoints(bytes.data(), bytes.data() + bytes.size()),
              static_cast<Kv_ssize_t>(want.size()));
    // The ASCII run ends at the first C3 byte, which comes right after the 37 letters.
    EXPECT_EQ(_KvUnicode_ASCIIPrefixLength(bytes.data(), bytes.data() + bytes.size()), 37);
}

// Random mixes of ASCII runs (long enough for the word-wide paths at any alignment)
// and 2-, 3- and 4-byte characters round-trip through decoding and the UTF-8 form.
TEST_F(UnicodeTest, RandomValidUTF8RoundTrips) {
    // A fixed seed makes each run use the same texts, so a failure can be repeated. The helper
    // takes the upper half of the state because the low bits of this kind of generator repeat
    // after short cycles.
    uint32_t seed = 99;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    // A separate encoder written out in the test, so the library is not checked against itself.
    // U+20AC, for example, splits into 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC. It
    // does not look for surrogates, so the caller must not pass them.
    auto encode = [](Kv_UCS4 c, std::string &out) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (int iter = 0; iter < 400; ++iter) {
        U32 cps;
        // Up to seven dots are put in front and then skipped, so the decoded data begins at
        // varying offsets within a machine word. Otherwise the word-wide paths would be tried at
        // one alignment.
        std::string bytes = std::string(next(8), '.');  // shifts the alignment
        const size_t skip = bytes.size();
        // One to six pieces, each a run of up to 39 letters followed by one non-ASCII character.
        // The runs are long enough to enter the word-wide path and are interrupted at varying
        // points.
        for (int piece = next(6); piece >= 0; --piece) {
            for (uint32_t k = next(40); k > 0; --k) cps.push_back('a' + next(26));
            // Picks a character from one of four ranges. The second ends at 0xD7FF and the third
            // begins at 0xE000, which leaves out the surrogates: strict UTF-8 cannot carry them
            // and the decode would fail.
            switch (next(4)) {
            case 0: cps.push_back(0x80 + next(0x80)); break;
            case 1: cps.push_back(0x100 + next(0xD700)); break;
            case 2: cps.push_back(0xE000 + next(0x2000)); break;
            default: cps.push_back(0x10000 + next(0x100000)); break;
            }
        }
        for (Kv_UCS4 c : cps) encode(c, bytes);
        const char *data = bytes.data() + skip;
        const Kv_ssize_t size = static_cast<Kv_ssize_t>(bytes.size() - skip);
        KvObject *s = KvUnicode_DecodeUTF8(data, size, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(codePoints(s), cps);
        EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
        EXPECT_EQ(utf8(s), std::string(data, static_cast<size_t>(size)));
        Kv_DECREF(s);
        // The same bytes go through the writer's decoder as well. The leading '<' means the
        // decoder has to append to existing text and widen it where needed, rather than start from
        // an empty writer.
        _KvUnicodeWriter w;
        _KvUnicodeWriter_Init(&w);
        ASSERT_EQ(_KvUnicodeWriter_WriteASCIIString(&w, "<", 1), 0);
        ASSERT_EQ(_KvUnicodeWriter_DecodeUTF8Into(&w, data, size, KV_ERROR_STRICT, nullptr, nullptr), 0);
        s = _KvUnicodeWriter_Finish(&w);
        U32 want{'<'};
        want.insert(want.end(), cps.begin(), cps.end());
        EXPECT_EQ(codePoints(s), want);
        EXPECT_EQ(_KvUnicode_CheckConsistency(s, 1), 1);
        Kv_DECREF(s);
        // Stops at the first text that fails, since further random texts would bury the one that
        // matters in output.
        if (HasFailure()) break;
    }
}

TEST_F(UnicodeTest, FromStringAndSizeArgumentErrors) {
    // A negative size and a null pointer with a positive size are both caller errors. A null
    // pointer with size 0 is allowed and gives the empty str, as the singleton test shows.
    EXPECT_EQ(KvUnicode_FromStringAndSize("a", -1), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError), "Negative size passed to KvUnicode_FromStringAndSize");
    EXPECT_EQ(KvUnicode_FromStringAndSize(nullptr, 2), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError),
              "NULL string with positive size with NULL passed to KvUnicode_FromStringAndSize");
}

TEST_F(UnicodeTest, ErrorHandlerCodes) {
    // The match is exact: "Strict", "strict " with a trailing space and the empty name all get 8,
    // the code for a name not handled inline, while a null name means strict. Other tests in the
    // file pass these codes as plain numbers.
    struct Row {
        const char *name;
        int code;
    } rows[] = {{nullptr, 1},         {"strict", 1},   {"Strict", 8},         {"surrogateescape", 2},
                {"replace", 3},       {"ignore", 4},   {"backslashreplace", 5}, {"surrogatepass", 6},
                {"xmlcharrefreplace", 7}, {"strict ", 8}, {"", 8}};
    for (const Row &r : rows) {
        EXPECT_EQ(_Kv_GetErrorHandler(r.name), r.code) << (r.name ? r.name : "null");
        // The same name in 16-bit units, copied character by character, which works because the
        // names are ASCII. Both lookups must agree on each name, including null.
        std::u16string wide;
        if (r.name)
            for (const char *p = r.name; *p; ++p) wide += static_cast<char16_t>(*p);
        EXPECT_EQ(_Kv_ErrorHandlerCodeFromWide(r.name ? wide.c_str() : nullptr), r.code);
    }
}

// ---- printf-like formatting -------------------------------------------------------------

TEST_F(UnicodeTest, FromFormatConversions) {
    KvObject *str = KvUnicode_FromString("abcdef");
    // The calls run while the table is built, before the first check. In the number rows the sign
    // comes before the zeros, so -42 at width 5 is -0042, and the zero flag still fills the width
    // when a precision is given, unlike in C. A negative width from an argument means
    // left-aligned.
    struct Row {
        std::string want;
        KvObject *got;
    } rows[] = {
        {"[   42]", KvUnicode_FromFormat("[%5d]", 42)},
        {"[42   ]", KvUnicode_FromFormat("[%-5d]", 42)},
        {"[-0042]", KvUnicode_FromFormat("[%05d]", -42)},
        {"[00042]", KvUnicode_FromFormat("[%.5d]", 42)},
        {"[00000005]", KvUnicode_FromFormat("[%08.3d]", 5)},
        {"[  007]", KvUnicode_FromFormat("[%5.3d]", 7)},
        {"9223372036854775807", KvUnicode_FromFormat("%zd", KV_SSIZE_T_MAX)},
        {"-9223372036854775808", KvUnicode_FromFormat("%lld", static_cast<long long>(INT64_MIN))},
        {"2147483647 -2147483648", KvUnicode_FromFormat("%d %ld", INT32_MAX, static_cast<Kv_long>(INT32_MIN))},
        {"4294967295 ff FF 17", KvUnicode_FromFormat("%u %x %X %o", 0xFFFFFFFFu, 255u, 255u, 15u)},
        {"18446744073709551615", KvUnicode_FromFormat("%llu", 0xFFFFFFFFFFFFFFFFull)},
        {"[  12]", KvUnicode_FromFormat("[%*d]", 4, 12)},
        {"[12  ]", KvUnicode_FromFormat("[%*d]", -4, 12)},
        {"[12]", KvUnicode_FromFormat("[%.*d]", -3, 12)},
        {"100%", KvUnicode_FromFormat("100%%")},
        {"\xE2\x82\xAC", KvUnicode_FromFormat("%c", 0x20AC)},
        {"a\xC3\xA9", KvUnicode_FromFormat("%.3s", "a\xC3\xA9z")},
        {"a", KvUnicode_FromFormat("%.2s", "a\xC3\xA9")},
        {"x\xEF\xBF\xBDy", KvUnicode_FromFormat("%s", "x\xFFy")},
        {"[  abc]", KvUnicode_FromFormat("[%5s]", "abc")},
        {"[    abcdef]", KvUnicode_FromFormat("[%10U]", str)},
        {"[abc       ]", KvUnicode_FromFormat("[%-10.3U]", str)},
        {"abcdef", KvUnicode_FromFormat("%.*U", -2, str)},
        // A negative `*` precision leaves C strings out and counts as none for 'c' and 'p'.
        {"[]", KvUnicode_FromFormat("[%.*s]", -1, "abc")},
        {"[   ]", KvUnicode_FromFormat("[%3.*s]", -1, "abc")},
        {"[]", KvUnicode_FromFormat("[%.*ls]", -1, u"abc")},
        {"[]", KvUnicode_FromFormat("[%.*V]", -1, static_cast<KvObject *>(nullptr), "abc")},
        {"[abcdef]", KvUnicode_FromFormat("[%.*V]", -1, str, "abc")},
        {"[A 0x1f]", KvUnicode_FromFormat("[%.*c %.*p]", -1, 65, -1, reinterpret_cast<void *>(0x1F))},
        {"abc", KvUnicode_FromFormat("%V", static_cast<KvObject *>(nullptr), "abc")},
        {"abcdef", KvUnicode_FromFormat("%V", str, "ignored")},
        {"'abcdef'", KvUnicode_FromFormat("%R", str)},
        {"abcdef", KvUnicode_FromFormat("%S", str)},
        {"18446744073709551615 ff", KvUnicode_FromFormat("%zu %zx", static_cast<size_t>(-1), static_cast<size_t>(255))},
        {"[ 'abcd]", KvUnicode_FromFormat("[%6.5R]", str)},
        {"str", KvUnicode_FromFormat("%T", str)},
        {"str", KvUnicode_FromFormat("%N", reinterpret_cast<KvObject *>(&KvUnicode_Type))},
        {"[\xF0\x9F\x98\x80!]", KvUnicode_FromFormat("[%ls!]", u"\U0001F600")},
        {"[  \xF0\x9F\x98\x80]", KvUnicode_FromFormat("[%3ls]", u"\U0001F600")},
        {"0x0", KvUnicode_FromFormat("%p", static_cast<void *>(nullptr))},
        {"0x1f", KvUnicode_FromFormat("%p", reinterpret_cast<void *>(0x1F))},
        {"", KvUnicode_FromFormat("")},
    };
    // For %s the precision counts bytes: two bytes of "a" plus C3 A9 cut the second character in
    // half, and the half is dropped. For %U, %V and %R it counts characters. Widths count
    // characters too, so a surrogate pair under %3ls takes one place and gets two spaces.
    for (Row &r : rows) {
        ASSERT_NE(r.got, nullptr) << r.want;
        EXPECT_EQ(utf8(r.got), r.want);
        Kv_DECREF(r.got);
    }
    Kv_DECREF(str);
}

TEST_F(UnicodeTest, FromFormatErrors) {
    EXPECT_EQ(KvUnicode_FromFormat("%c", 0x110000), nullptr);
    EXPECT_EQ(takeError(KvExc_OverflowError), "character argument not in range(0x110000)");
    // The message quotes the format from the failing percent sign on, so for "x%q" it starts at
    // %q. A fixed precision on %p is refused here, although FromFormatConversions shows a negative
    // one passed as an argument being accepted as none.
    struct Row {
        const char *format;
        const char *message;
    } rows[] = {
        {"%5c", "invalid format string: %5c"},
        {"%lc", "invalid format string: %lc"},
        {"%5%", "invalid format string: %5%"},
        {"x%q", "invalid format string: %q"},
        {"%lU", "invalid format string: %lU"},
        {"%.2p", "invalid format string: %.2p"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(KvUnicode_FromFormat(r.format, 65), nullptr) << r.format;
        EXPECT_EQ(takeError(KvExc_SystemError), r.message);
    }
    // The format text itself must be ASCII, whereas the text passed for %s may hold UTF-8. The
    // byte is named in the message because its character cannot be known.
    EXPECT_EQ(KvUnicode_FromFormat("caf\xE9 %d", 1), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError),
              "KvUnicode_FromFormatV() expects an ASCII-encoded format string, got a non-ASCII byte: 0xe9");
    // Width and precision digits may reach 2^63 - 1 (which then cannot be allocated) but not pass it.
    struct { const char *format; KvObject *error; const char *message; } sizes[] = {
        {"%9223372036854775807d", KvExc_MemoryError, ""},
        {"%9223372036854775808d", KvExc_ValueError, "width too big"},
        {"%99999999999999999999d", KvExc_ValueError, "width too big"},
        {"%.9223372036854775807d", KvExc_MemoryError, ""},
        {"%.9223372036854775808d", KvExc_ValueError, "precision too big"},
        {"%.99999999999999999999d", KvExc_ValueError, "precision too big"},
    };
    for (auto &s : sizes) {
        EXPECT_EQ(KvUnicode_FromFormat(s.format, 1), nullptr) << s.format;
        // takeError returns "" for an exception without text as well as for no exception, so the
        // MemoryError rows would also match if nothing had been raised. This check closes that
        // gap.
        EXPECT_NE(KvErr_Occurred(), nullptr) << s.format;
        EXPECT_EQ(takeError(s.error), s.message) << s.format;
    }
    EXPECT_EQ(KvUnicode_FromFormat("%N", Kv_None), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "%N argument must be a type");
}

// ---- comparison, concatenation, slicing -------------------------------------------------

TEST_F(UnicodeTest, OrderingAcrossKinds) {
    // The order goes by code point, whatever the storage: 0xFF in one byte sorts before 0x100 in
    // two. The first difference decides before the length does, so the single character 0x1F600 is
    // greater than the two characters 0xFF, 'z'. When one str is a prefix of the other, the
    // shorter one is less.
    struct Row {
        U32 a, b;
        int want;
    } rows[] = {
        {{'a', 'b', 'c'}, {'a', 'b', 'd'}, -1}, {{'a', 'b'}, {'a', 'b', 'c'}, -1}, {{'a', 'b', 'c'}, {'a', 'b', 'c'}, 0},
        {{'a', 0xFF}, {'a', 0x100}, -1},         {{'a', 0x20AC}, {'a', 0x1F600}, -1}, {{0x1F600}, {0xFF, 'z'}, 1},
        {{'b'}, {'a', 0x20AC}, 1},               {{}, {'a'}, -1},
    };
    for (const Row &r : rows) {
        KvObject *a = fromCodePoints(r.a), *b = fromCodePoints(r.b);
        EXPECT_EQ(KvUnicode_Compare(a, b), r.want);
        // Swapping the operands must just flip the sign. It also swaps which side has the wider
        // storage, so both mixed-kind directions are covered by each row.
        EXPECT_EQ(KvUnicode_Compare(b, a), -r.want);
        KvObject *lt = KvUnicode_RichCompare(a, b, KvCmp_LESS);
        EXPECT_EQ(lt, r.want < 0 ? Kv_True : Kv_False);
        KvObject *eq = KvUnicode_RichCompare(a, b, KvCmp_EQUAL);
        EXPECT_EQ(eq, r.want == 0 ? Kv_True : Kv_False);
        EXPECT_EQ(KvUnicode_Equal(a, b), r.want == 0);
        Kv_DECREF(lt);
        Kv_DECREF(eq);
        Kv_DECREF(a);
        Kv_DECREF(b);
    }
    KvObject *s = KvUnicode_FromString("same");
    // Indexed by the operator number, for a str compared with itself: the strict orders and "not
    // equal" are false, the others true.
    const KvObject *want[] = {Kv_False, Kv_True, Kv_True, Kv_False, Kv_False, Kv_True};
    for (int op = 0; op < 6; ++op) {
        KvObject *r = KvUnicode_RichCompare(s, s, op);
        EXPECT_EQ(r, want[op]) << op;
        Kv_DECREF(r);
    }
    // A foreign operand gives NotImplemented without raising, which lets the other type try the
    // comparison. KvUnicode_Compare and KvUnicode_Equal have no such answer and raise TypeError
    // below.
    KvObject *ni = KvUnicode_RichCompare(s, Kv_None, KvCmp_EQUAL);
    EXPECT_EQ(ni, Kv_NotImplemented);
    Kv_DECREF(ni);
    EXPECT_EQ(KvUnicode_RichCompare(s, s, 6), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "bad argument type for built-in operation");
    // Here -1 means failure, but it is also the normal result for "less". A caller can tell the
    // two apart only by looking for a pending exception.
    EXPECT_EQ(KvUnicode_Compare(s, Kv_None), -1);
    EXPECT_EQ(takeError(KvExc_TypeError), "Can't compare str and NoneType");
    EXPECT_EQ(KvUnicode_Equal(Kv_None, s), -1);
    EXPECT_EQ(takeError(KvExc_TypeError), "first argument must be str, not NoneType");
    Kv_DECREF(s);
}

TEST_F(UnicodeTest, ComparisonWithCStrings) {
    KvObject *e9 = fromCodePoints({'a', 0xE9});
    KvObject *euro = fromCodePoints({'a', 0x20AC});
    KvObject *sur = fromCodePoints({'a', 0xD800});
    KvObject *abc = KvUnicode_FromString("abc");
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(abc, "abc"), 0);
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(abc, "abd"), -1);
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(abc, "ab"), 1);
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(abc, "abcd"), -1);
    // The first characters agree and the str has one more, so it is greater. Against "b" on the
    // next line the first character already decides, and the wide second one plays no part.
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(euro, "a"), 1);
    EXPECT_EQ(KvUnicode_CompareWithASCIIString(euro, "b"), -1);
    EXPECT_EQ(_KvUnicode_EqualToASCIIString(abc, "abc"), 1);
    EXPECT_EQ(_KvUnicode_EqualToASCIIString(e9, "a\xE9"), 0) << "only an ASCII str can be equal";
    EXPECT_EQ(KvUnicode_EqualToUTF8(e9, "a\xC3\xA9"), 1);
    EXPECT_EQ(KvUnicode_EqualToUTF8(e9, "a\xC3\xA8"), 0);
    EXPECT_EQ(KvUnicode_EqualToUTF8(euro, "a\xE2\x82\xAC"), 1);
    EXPECT_EQ(KvUnicode_EqualToUTF8(euro, "a\xE2\x82"), 0);
    EXPECT_EQ(KvUnicode_EqualToUTF8(euro, "a\xE2\x82\xAC!"), 0);
    EXPECT_EQ(KvUnicode_EqualToUTF8(sur, "a\xED\xA0\x80"), 0) << "a surrogate never matches";
    // A truncated sequence is simply unequal. These comparisons are yes-or-no questions, so
    // malformed UTF-8 on the C side must not raise, which the check for a pending error below
    // confirms.
    EXPECT_EQ(KvUnicode_EqualToUTF8AndSize(e9, "a\xC3", 2), 0);
    EXPECT_EQ(KvUnicode_EqualToUTF8(abc, "abc"), 1);
    // The size limits the comparison to the first three bytes, so the 'd' behind them must not be
    // looked at.
    EXPECT_EQ(KvUnicode_EqualToUTF8AndSize(abc, "abcd", 3), 1);
    utf8(e9);  // the cached form answers afterwards
    EXPECT_EQ(KvUnicode_EqualToUTF8(e9, "a\xC3\xA9"), 1);
    // The calls above included malformed and truncated text as well as a str with a surrogate, and
    // none of them may have left an exception.
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    for (KvObject *o : {e9, euro, sur, abc}) Kv_DECREF(o);
    KvErr_Clear();
}

TEST_F(UnicodeTest, ContainsAcrossKinds) {
    KvObject *hay = fromCodePoints({'x', 0x20AC, 'a', 'b', 'c'});
    // The text is stored in two bytes per character, while needles such as 'a', 'b' arrive in one
    // and have to be matched across the widths. The needle 'b', 'c', 'd' agrees up to the end of
    // the text and must not be read past it, and the empty needle is contained everywhere.
    struct Row {
        U32 needle;
        int want;
    } rows[] = {{{}, 1}, {{'a', 'b'}, 1}, {{0x20AC}, 1}, {{'b', 'c', 'd'}, 0}, {{0x1F600}, 0}, {{'c'}, 1}, {{'q'}, 0}};
    for (const Row &r : rows) {
        KvObject *n = fromCodePoints(r.needle);
        EXPECT_EQ(KvUnicode_Contains(hay, n), r.want);
        Kv_DECREF(n);
    }
    KvObject *empty = _Kv_EMPTY_STR();
    EXPECT_EQ(KvUnicode_Contains(empty, empty), 1);
    KvObject *k2 = fromCodePoints({0x20AC});
    KvObject *k1 = KvUnicode_FromString("abc");
    EXPECT_EQ(KvUnicode_Contains(k1, k2), 0) << "a wider element is never contained";
    // The search gives 0 or 1, and -1 with a TypeError when an operand is no str. The two messages
    // differ by which operand is at fault.
    EXPECT_EQ(KvUnicode_Contains(k1, Kv_None), -1);
    EXPECT_EQ(takeError(KvExc_TypeError), "'in <string>' requires string as left operand, not NoneType");
    EXPECT_EQ(KvUnicode_Contains(Kv_None, k1), -1);
    EXPECT_EQ(takeError(KvExc_TypeError), "must be str, not NoneType");
    Kv_DECREF(k1);
    Kv_DECREF(k2);
    Kv_DECREF(hay);
}

TEST_F(UnicodeTest, ConcatAndAppend) {
    KvObject *a = KvUnicode_FromString("ab");
    KvObject *e = fromCodePoints({0x20AC});
    KvObject *r = KvUnicode_Concat(a, e);
    EXPECT_EQ(codePoints(r), (U32{'a', 'b', 0x20AC}));
    EXPECT_EQ(KvUnicode_KIND(r), 2);
    Kv_DECREF(r);
    // Joining with the empty str copies nothing and returns the other operand with a new
    // reference, so the result is released like any other.
    r = KvUnicode_Concat(a, _Kv_EMPTY_STR());
    EXPECT_EQ(r, a);
    Kv_DECREF(r);
    EXPECT_EQ(KvUnicode_Concat(a, Kv_None), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "can only concatenate str (not \"NoneType\") to str");
    EXPECT_EQ(KvUnicode_Concat(Kv_None, a), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "must be str, not NoneType");
    // In place while unshared; a fresh object once hashed.
    KvObject *acc = KvUnicode_FromString("xy");
    for (int i = 0; i < 3; ++i) KvUnicode_Append(&acc, a);
    EXPECT_EQ(utf8(acc), "xyababab");
    // The cached hash marks the str as in use, so the next append may no longer extend it in place
    // even though the test holds its sole reference.
    KvObject_Hash(acc);
    KvObject *before = acc;
    // The extra reference keeps the old object alive. Without it the old str could be freed by the
    // append, its text could not be checked, and a new object at the same address would spoil the
    // comparison.
    Kv_INCREF(before);
    KvUnicode_Append(&acc, e);
    EXPECT_NE(acc, before);
    EXPECT_EQ(utf8(before), "xyababab");
    EXPECT_EQ(codePoints(acc).back(), 0x20ACu);
    Kv_DECREF(before);
    // This form takes over the reference to its right operand, so it is given one of its own and a
    // stays usable. The length is 8 + 1 + 2 = 11.
    KvUnicode_AppendAndDel(&acc, Kv_NEWREF(a));
    EXPECT_EQ(KvUnicode_GET_LENGTH(acc), 11);
    // A failing append releases the left operand and sets the pointer to null. Nothing of acc is
    // left to release, and a caller cannot go on with the old text.
    KvUnicode_Append(&acc, Kv_None);
    EXPECT_EQ(acc, nullptr);
    takeError(KvExc_SystemError);
    KvObject *emptyLeft = _Kv_EMPTY_STR();
    // An empty left side is replaced by the right operand itself with a reference added, which is
    // why both emptyLeft and a are released below.
    KvUnicode_Append(&emptyLeft, a);
    EXPECT_EQ(emptyLeft, a);
    Kv_DECREF(emptyLeft);
    Kv_DECREF(a);
    Kv_DECREF(e);
}

TEST_F(UnicodeTest, SubstringSliceRepeatAndItem) {
    KvObject *s = fromCodePoints({0x20AC, 'a', 'b', 'c'});
    KvObject *r = KvUnicode_Substring(s, 1, 4);
    EXPECT_TRUE(kv::strIsAscii(r)) << "a slice narrows to its own characters";
    EXPECT_EQ(utf8(r), "abc");
    Kv_DECREF(r);
    // The end is cut to the length of 4, and a slice that covers the whole str returns the same
    // object instead of a copy.
    r = KvUnicode_Substring(s, 0, 100);
    EXPECT_EQ(r, s);
    Kv_DECREF(r);
    // A start beyond the end is an empty slice, not an error. A negative index on the next line is
    // refused, because this function does not count from the end.
    EXPECT_EQ(KvUnicode_Substring(s, 5, 2), _Kv_EMPTY_STR());
    EXPECT_EQ(KvUnicode_Substring(s, 1, -1), nullptr);
    EXPECT_EQ(takeError(KvExc_IndexError), "string index out of range");
    EXPECT_EQ(KvUnicode_Substring(s, 2, 3), _KvUnicode_LatinSingleton('b'));
    KvObject *abc = KvUnicode_FromString("abc");
    KvObject *ab = KvUnicode_FromString("ab");
    r = _KvUnicode_Repeat(ab, 3);
    EXPECT_EQ(utf8(r), "ababab");
    Kv_DECREF(r);
    // Zero and negative counts give the empty singleton, and a count of 1 returns the operand
    // itself.
    EXPECT_EQ(_KvUnicode_Repeat(ab, 0), _Kv_EMPTY_STR());
    EXPECT_EQ(_KvUnicode_Repeat(ab, -2), _Kv_EMPTY_STR());
    r = _KvUnicode_Repeat(ab, 1);
    EXPECT_EQ(r, ab);
    Kv_DECREF(r);
    r = _KvUnicode_Repeat(s, 2);
    EXPECT_EQ(codePoints(r), (U32{0x20AC, 'a', 'b', 'c', 0x20AC, 'a', 'b', 'c'}));
    Kv_DECREF(r);
    // Two characters times 2^62 would be 2^63, one more than the largest length. The product has
    // to be checked before any memory is asked for, and the error is an OverflowError rather than
    // a MemoryError.
    EXPECT_EQ(_KvUnicode_Repeat(ab, KV_SSIZE_T_MAX / 2 + 1), nullptr);
    EXPECT_EQ(takeError(KvExc_OverflowError), "repeated string is too long");
    r = _KvUnicode_ItemAt(s, 0);
    EXPECT_EQ(codePoints(r), (U32{0x20AC}));
    Kv_DECREF(r);
    EXPECT_EQ(_KvUnicode_ItemAt(abc, 2), _KvUnicode_LatinSingleton('c'));
    EXPECT_EQ(_KvUnicode_ItemAt(abc, 3), nullptr);
    EXPECT_EQ(takeError(KvExc_IndexError), "string index out of range");
    Kv_DECREF(ab);
    Kv_DECREF(abc);
    Kv_DECREF(s);
}

TEST_F(UnicodeTest, HashIsCachedNeverMinusOneAndZeroForEmpty) {
    // The empty str hashes to 0, and so does an empty buffer at the end of the test, so both
    // routes agree. The value -1 is kept out of the results because it signals an error.
    EXPECT_EQ(_KvUnicode_HashSlot(_Kv_EMPTY_STR()), 0);
    KvObject *a = KvUnicode_FromString("hash me");
    KvObject *b = KvUnicode_FromString("hash me");
    Kv_hash_t h = _KvUnicode_HashSlot(a);
    EXPECT_NE(h, -1);
    EXPECT_EQ(h, _KvUnicode_HashSlot(b));
    // The hash must be stored in the str by the first call, so this reads the field directly
    // instead of hashing again.
    EXPECT_EQ(kv::strHash(a), h);
    EXPECT_EQ(h, Kv_HashBuffer("hash me", 7)) << "the hash of the storage bytes";
    KvObject *k2 = fromCodePoints({0x20AC, 'x'});
    // The same characters as raw two-byte units. The hash covers these four bytes, so it depends
    // on the storage width. Equal strs hash alike because each str is kept in its smallest kind.
    const Kv_UCS2 units[] = {0x20AC, 'x'};
    EXPECT_EQ(_KvUnicode_HashSlot(k2), Kv_HashBuffer(units, sizeof units));
    Kv_DECREF(k2);
    Kv_DECREF(a);
    Kv_DECREF(b);
    EXPECT_EQ(Kv_HashBuffer("", 0), 0);
}

TEST_F(UnicodeTest, ReprQuotesAndEscapes) {
    struct Row {
        U32 text;
        std::string want;
    } rows[] = {
        {{'a', 'b'}, "'ab'"},
        {{'i', 't', '\'', 's'}, "\"it's\""},
        {{'\'', '"'}, "'\\'\"'"},
        {{'\t', '\n', '\r', '\\'}, "'\\t\\n\\r\\\\'"},
        {{0x7F, 0x01}, "'\\x7f\\x01'"},
        {{0xE9}, "'\xC3\xA9'"},
        {{0xA0, 0xAD}, "'\\xa0\\xad'"},
        {{0x2028}, "'\\u2028'"},
        {{0xE000}, "'\\ue000'"},
        {{0x1F600}, "'\xF0\x9F\x98\x80'"},
        {{0xE0001}, "'\\U000e0001'"},
    };
    for (const Row &r : rows) {
        KvObject *s = fromCodePoints(r.text);
        KvObject *rep = _KvUnicode_ReprSlot(s);
        ASSERT_NE(rep, nullptr);
        EXPECT_EQ(utf8(rep), r.want);
        EXPECT_EQ(_KvUnicode_CheckConsistency(rep, 1), 1);
        Kv_DECREF(rep);
        Kv_DECREF(s);
    }
}

// Every allocation of these operations can fail: each failure must come back as
// MemoryError (or the operation's own error), never as a crash or a broken result.
TEST_F(UnicodeTest, MemoryErrorPaths) {
    // The operands are made before any allocation is set to fail, so the failures hit the
    // operations and not the setup. Together they cover one-byte and four-byte storage.
    KvObject *wide = fromCodePoints({'a', 0x20AC, 0x1F600, 'z'});
    KvObject *latin = fromCodePoints({'b', 0xE9});
    using Op = KvObject *(*)(KvObject *, KvObject *);
    // The operations capture nothing and so convert to plain function pointers. Each returns a new
    // reference, or null with an exception pending, and the loop below treats them all alike.
    const Op ops[] = {
        [](KvObject *w, KvObject *) { return KvUnicode_FromFormat("%s|%5U|%-3d|%R|%c", "x\xC3\xA9", w, 7, w, 0x1F600); },
        [](KvObject *, KvObject *) { return KvUnicode_DecodeUTF8("ab\xC3\xA9\xFF\xE2\x82\xAC" "cd", 9, "replace"); },
        [](KvObject *, KvObject *) { return KvUnicode_DecodeUTF8("ab\xFF\xF0\x9F\x98\x80", 7, "surrogateescape"); },
        [](KvObject *, KvObject *) { return KvUnicode_DecodeASCII("ab\x80" "cd", 5, "replace"); },
        [](KvObject *w, KvObject *l) { return KvUnicode_Concat(l, w); },
        [](KvObject *w, KvObject *) { return _KvUnicode_ReprSlot(w); },
        [](KvObject *w, KvObject *) { return _KvUnicode_Repeat(w, 5); },
        [](KvObject *w, KvObject *) { return KvUnicode_Substring(w, 1, 3); },
        [](KvObject *w, KvObject *l) {
            KvUnicodeWriter *pw = KvUnicodeWriter_Create(0);
            if (!pw) return static_cast<KvObject *>(nullptr);
            // Whichever write fails, the unfinished writer has to be discarded before returning;
            // Finish is reached just when all of them succeeded. The order Latin-1, then wider
            // text, makes the writer widen on the way.
            if (KvUnicodeWriter_WriteStr(pw, l) < 0 || KvUnicodeWriter_WriteStr(pw, w) < 0 ||
                KvUnicodeWriter_WriteUTF8(pw, "\xE2\x82\xAC!", -1) < 0) {
                KvUnicodeWriter_Discard(pw);
                return static_cast<KvObject *>(nullptr);
            }
            return KvUnicodeWriter_Finish(pw);
        },
        [](KvObject *w, KvObject *) {
            // The UTF-8 form is cached in the str. A new copy for each run makes the conversion
            // allocate again, whereas the shared operand would answer from its cache after the
            // first run.
            KvObject *copy = _KvUnicode_Copy(w);
            if (!copy) return copy;
            return KvUnicode_AsUTF8(copy) ? copy : (Kv_DECREF(copy), nullptr);
        },
    };
    for (size_t k = 0; k < sizeof ops / sizeof ops[0]; ++k) {
        // A run without failures gives the result to compare with and shows that the operation
        // works at all before its allocations are made to fail.
        KvObject *expected = ops[k](wide, latin);
        ASSERT_NE(expected, nullptr) << k;
        // Fails the first allocation, then the second, and so on. The loop ends when the operation
        // finishes without reaching the nth allocation, so each allocation it makes has been
        // failed once and no count has to be kept up to date here.
        for (int n = 1;; ++n) {
            kvtest::FailNthAllocation fail(n);
            KvObject *r = ops[k](wide, latin);
            if (!fail.fired()) {
                ASSERT_NE(r, nullptr);
                EXPECT_EQ(codePoints(r), codePoints(expected)) << k;
                Kv_DECREF(r);
                break;
            }
            if (r) {  // an allocation the operation could do without
                EXPECT_EQ(codePoints(r), codePoints(expected)) << k << " n=" << n;
                Kv_DECREF(r);
                continue;
            }
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << k << " n=" << n;
            KvErr_Clear();
        }
        Kv_DECREF(expected);
    }
    Kv_DECREF(wide);
    Kv_DECREF(latin);
}

// ---- substring search ---------------------------------------------------------------

template <class Unit>
std::vector<Unit> units(const std::string &s) {
    // Gives each byte of the text one unit of the chosen width, so the same literals can drive the
    // one-, two- and four-byte searches.
    return std::vector<Unit>(s.begin(), s.end());
}

TEST(UnicodeSearch, CountFindAndReverseFind) {
    auto t = units<Kv_UCS1>("aaaa");
    auto aa = units<Kv_UCS1>("aa");
    // Matches are counted without overlap: "aa" fits "aaaa" at 0 and 2, so the answer is 2, not 3.
    // The next line looks for the single 'a' and stops at its limit of 3 although there are four.
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 4, aa.data(), 2, KV_SSIZE_T_MAX), 2);
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 4, aa.data(), 1, 3), 3);
    // An empty pattern matches before each unit and once at the end, 4 + 1 = 5, and the limit
    // applies to it as well.
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 4, aa.data(), 0, KV_SSIZE_T_MAX), 5);
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 4, aa.data(), 0, 2), 2);
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 1, aa.data(), 2, KV_SSIZE_T_MAX), 0);
    EXPECT_EQ(_KvUCS1_CountMatches(t.data(), 4, aa.data(), 2, 0), 0);
    // The general search answers -1 for a count limited to zero, while _KvUCS1_CountMatches turns
    // the same request into 0 on the line above.
    EXPECT_EQ(_KvUCS1_Search(t.data(), 4, aa.data(), 2, 0, kv::kSearchCount), -1);
    EXPECT_EQ(_KvUCS1_Search(t.data(), 1, aa.data(), 2, -1, kv::kSearchFind), -1);
    // The last argument is added to the position found. An empty pattern is found at 0, so the
    // result is 7.
    EXPECT_EQ(_KvUCS1_FindFrom(t.data(), 4, aa.data(), 0, 7), 7);
    auto abab = units<Kv_UCS2>("abab");
    auto ab = units<Kv_UCS2>("ab");
    EXPECT_EQ(_KvUCS2_Search(abab.data(), 4, ab.data(), 2, -1, kv::kSearchReverse), 2);
    EXPECT_EQ(_KvUCS2_Search(abab.data(), 4, ab.data(), 1, -1, kv::kSearchReverse), 2);
    // The pattern is the single unit 'b', found at index 1, and the offset of 10 makes it 11.
    EXPECT_EQ(_KvUCS2_FindFrom(abab.data(), 4, ab.data() + 1, 1, 10), 11);
}

// Compares every algorithm with a plain search on texts that drive each choice.
TEST(UnicodeSearch, AlgorithmsAgreeWithPlainSearch) {
    // The reference search, simple enough to be checked by eye. The length test comes first
    // because a pattern longer than the text cannot match.
    auto plainFind = [](const std::vector<Kv_UCS4> &s, const std::vector<Kv_UCS4> &p) -> Kv_ssize_t {
        if (p.size() > s.size()) return -1;
        for (size_t i = 0; i + p.size() <= s.size(); ++i)
            if (std::equal(p.begin(), p.end(), s.begin() + static_cast<long>(i))) return static_cast<Kv_ssize_t>(i);
        return -1;
    };
    // The text is the filler repeated as often as it fits into textLen, followed by the tail. Many
    // 'a' against 98 'a' and a 'b' give near misses at each position, and the tail puts the one
    // match at the very end. For the last row the filler of 9 characters fits 444 times, so
    // "needle" starts at 3996.
    struct Case {
        size_t textLen;
        std::string pattern;
        std::string filler;
        std::string tail;
    } cases[] = {
        {10000, std::string(98, 'a') + "b", "a", ""},
        {40000, std::string(98, 'a') + "b", "a", ""},
        {40000, std::string(98, 'a') + "b", "a", std::string(98, 'a') + "b"},
        {3000, std::string(1000, 'a'), "a", ""},
        {30000, "abcabcabcx", "abc", "abcabcabcx"},
        {50000, "xyzzy_pattern_long_enough", "xyzzy_pattern_long_enougz ", "xyzzy_pattern_long_enough"},
        {4000, "needle", "haystack ", "needle"},
    };
    for (const Case &c : cases) {
        std::string text;
        while (text.size() + c.filler.size() <= c.textLen) text += c.filler;
        text += c.tail;
        std::vector<Kv_UCS4> s(text.begin(), text.end()), p(c.pattern.begin(), c.pattern.end());
        Kv_ssize_t want = plainFind(s, p);
        Kv_ssize_t n = static_cast<Kv_ssize_t>(s.size()), m = static_cast<Kv_ssize_t>(p.size());
        EXPECT_EQ(_KvUCS4_Search(s.data(), n, p.data(), m, -1, kv::kSearchFind), want) << c.pattern.substr(0, 12);
        // Each algorithm is also called directly, since the general search picks one of them by
        // the sizes and would leave the others untried on a given row.
        EXPECT_EQ(_KvUCS4_PreparedFind(s.data(), n, p.data(), m), want);
        EXPECT_EQ(_KvUCS4_SwitchingSearch(s.data(), n, p.data(), m, -1, kv::kSearchFind), want);
        EXPECT_EQ(_KvUCS4_SkipSearch(s.data(), n, p.data(), m, -1, kv::kSearchFind), want);
        // The same text in one-byte units runs the narrow versions of the functions, which must
        // find the same index as the four-byte ones.
        std::vector<Kv_UCS1> s1(text.begin(), text.end()), p1(c.pattern.begin(), c.pattern.end());
        EXPECT_EQ(_KvUCS1_Search(s1.data(), n, p1.data(), m, -1, kv::kSearchFind), want);
        Kv_ssize_t count = _KvUCS1_CountMatches(s1.data(), n, p1.data(), m, KV_SSIZE_T_MAX);
        EXPECT_EQ(_KvUCS1_PreparedCount(s1.data(), n, p1.data(), m, KV_SSIZE_T_MAX), count);
        EXPECT_EQ(count > 0, want >= 0);
    }
    // Units sharing their low six bits give a gap of 1 and still match exactly.
    std::vector<Kv_UCS2> s2(5000, 0x0141), p2{0x0141, 0x0041, 0x0141, 0x0041, 0x0141, 0x0041, 0x0041};
    // The pattern is put behind 5000 units of 0x0141. Both 0x0141 and 0x0041 end in the same six
    // bits, so a filter on those bits lets all of the filler through and the full comparison has
    // to reject it. The match begins at 5000 because its second unit differs from the filler.
    s2.insert(s2.end(), p2.begin(), p2.end());
    EXPECT_EQ(_KvUCS2_PreparedFind(s2.data(), static_cast<Kv_ssize_t>(s2.size()), p2.data(), 7), 5000);
}

// Small alphabets make periodic patterns and near misses common: every algorithm must
// agree with the plain definitions on find, reverse find and non-overlapping count.
TEST(UnicodeSearch, RandomTextsAgreeWithDefinitions) {
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    for (int iter = 0; iter < 3000; ++iter) {
        // Two or three letters, texts of 0 to 199 units and patterns of 1 to 10. The pattern may
        // be longer than the text, in which case neither loop below runs and the expected values
        // stay -1, -1 and 0.
        const uint32_t alphabet = 2 + next(2);
        const size_t n = next(200), m = 1 + next(10);
        std::vector<Kv_UCS1> s(n), p(m);
        for (auto &u : s) u = static_cast<Kv_UCS1>('a' + next(alphabet));
        for (auto &u : p) u = static_cast<Kv_UCS1>('a' + next(alphabet));
        Kv_ssize_t first = -1, last = -1, count = 0;
        // Writing the bound as i + m <= n avoids n - m, which would wrap for unsigned sizes when
        // the pattern is longer. This pass moves by one and so sees overlapping matches, as first
        // and last need.
        for (size_t i = 0; i + m <= n; ++i) {
            if (!std::equal(p.begin(), p.end(), s.begin() + static_cast<long>(i))) continue;
            if (first < 0) first = static_cast<Kv_ssize_t>(i);
            last = static_cast<Kv_ssize_t>(i);
        }
        // Counting needs a pass of its own, because a match moves on by the whole pattern. In
        // "aaa" the pattern "aa" has its first match at 0 and its last at 1, yet the count is 1.
        for (size_t i = 0; i + m <= n;) {
            if (std::equal(p.begin(), p.end(), s.begin() + static_cast<long>(i))) {
                ++count;
                i += m;
            } else {
                ++i;
            }
        }
        const Kv_ssize_t N = static_cast<Kv_ssize_t>(n), M = static_cast<Kv_ssize_t>(m);
        SCOPED_TRACE(std::string(s.begin(), s.end()) + " / " + std::string(p.begin(), p.end()));
        EXPECT_EQ(_KvUCS1_Search(s.data(), N, p.data(), M, -1, kv::kSearchFind), first);
        EXPECT_EQ(_KvUCS1_Search(s.data(), N, p.data(), M, -1, kv::kSearchReverse), last);
        EXPECT_EQ(_KvUCS1_CountMatches(s.data(), N, p.data(), M, KV_SSIZE_T_MAX), count);
        EXPECT_EQ(_KvUCS1_PreparedFind(s.data(), N, p.data(), M), first);
        EXPECT_EQ(_KvUCS1_PreparedCount(s.data(), N, p.data(), M, KV_SSIZE_T_MAX), count);
        // These two are called directly just for patterns of at least two units that are no longer
        // than the text. The general search above is given the other shapes as well.
        if (m >= 2 && n >= m) {
            EXPECT_EQ(_KvUCS1_SkipSearch(s.data(), N, p.data(), M, -1, kv::kSearchFind), first);
            EXPECT_EQ(_KvUCS1_SwitchingSearch(s.data(), N, p.data(), M, KV_SSIZE_T_MAX, kv::kSearchCount), count);
        }
        std::vector<Kv_UCS4> s4(s.begin(), s.end()), p4(p.begin(), p.end());
        EXPECT_EQ(_KvUCS4_PreparedFind(s4.data(), N, p4.data(), M), first);
        // The offset must be added to a real position but not to -1, or a missing pattern would
        // look like a match at 4.
        EXPECT_EQ(_KvUCS4_FindFrom(s4.data(), N, p4.data(), M, 5), first < 0 ? -1 : first + 5);
        if (HasFailure()) break;
    }
    // Long binary texts: the switching search does enough mismatch work to hand over
    // to the prepared scan part-way through.
    for (int iter = 0; iter < 60; ++iter) {
        // Texts of 2500 to 6499 units and patterns of 6 to 35 over two symbols. Nearly each
        // position matches for a few units before it fails, which adds up to a lot of comparison
        // work.
        const size_t n = 2500 + next(4000), m = 6 + next(30);
        std::vector<Kv_UCS2> s(n), p(m);
        for (auto &u : s) u = static_cast<Kv_UCS2>(0x100 + next(2));
        for (auto &u : p) u = static_cast<Kv_UCS2>(0x100 + next(2));
        Kv_ssize_t first = -1, count = 0;
        // One pass is enough here, since only the first match and the count without overlap are
        // compared. The first match of this pass is also the first match overall, because nothing
        // is skipped before it.
        for (size_t i = 0; i + m <= n;) {
            if (std::equal(p.begin(), p.end(), s.begin() + static_cast<long>(i))) {
                if (first < 0) first = static_cast<Kv_ssize_t>(i);
                ++count;
                i += m;
            } else {
                ++i;
            }
        }
        const Kv_ssize_t N = static_cast<Kv_ssize_t>(n), M = static_cast<Kv_ssize_t>(m);
        EXPECT_EQ(_KvUCS2_SwitchingSearch(s.data(), N, p.data(), M, -1, kv::kSearchFind), first) << iter;
        EXPECT_EQ(_KvUCS2_SwitchingSearch(s.data(), N, p.data(), M, KV_SSIZE_T_MAX, kv::kSearchCount), count);
        EXPECT_EQ(_KvUCS2_CountMatches(s.data(), N, p.data(), M, KV_SSIZE_T_MAX), count);
        EXPECT_EQ(_KvUCS2_Search(s.data(), N, p.data(), M, -1, kv::kSearchFind), first);
        if (HasFailure()) break;
    }
}

TEST(UnicodeSearch, SingleUnitSearches) {
    // The filler 0x0101 has the byte 01 in common with the target 0x1F601. A search that looks for
    // one byte of the unit meets candidates everywhere and has to compare the whole unit before it
    // reports index 77.
    std::vector<Kv_UCS4> t(100, 0x0101);
    t[77] = 0x1F601;
    EXPECT_EQ(_KvUCS4_FindUnit(t.data(), 100, 0x1F601), 77);
    EXPECT_EQ(_KvUCS4_FindUnit(t.data(), 100, 0x10000), -1);
    t[90] = 0x10000;
    EXPECT_EQ(_KvUCS4_FindUnit(t.data(), 100, 0x10000), 90);
    std::vector<Kv_UCS2> w(41, 'x');
    w[33] = 'y';
    // This form returns a pointer to the unit, or null when there is none, whereas the searches
    // above return an index or -1.
    EXPECT_EQ(_KvUCS2_FindChar(w.data(), 'y', 41), w.data() + 33);
    EXPECT_EQ(_KvUCS2_FindChar(w.data(), 'z', 41), nullptr);
    const Kv_UCS1 latin[] = {'a', 'b'};
    EXPECT_EQ(_KvUnicode_FindCharInKind(latin, 1, 2, 0x100, 1), -1);
    EXPECT_EQ(_KvUnicode_FindCharInKind(latin, 1, 2, 'a', -1), 0);
    const Kv_UCS2 wide[] = {'a', 0xFFFF};
    // The character does not fit in two bytes. Cut to 16 bits it would be 0xFFFF and match index
    // 1, so the range has to be checked before the search.
    EXPECT_EQ(_KvUnicode_FindCharInKind(wide, 2, 2, 0x1FFFF, 1), -1);
    const Kv_UCS4 big[] = {0x110000, 'a'};
    // The result is capped at the largest code point, so a unit outside the code space does not
    // yield an impossible maximum.
    EXPECT_EQ(_KvUCS4_MaxCharBound(big, big + 2), 0x10FFFFu);
    const Kv_UCS2 k2[] = {'a', 0xE9, 'b', 'c', 'd'};
    // The result is the upper limit of the storage class and not the exact maximum: 0xE9 gives
    // 0xFF. With just the first unit in range it is 127, so the scan must stop at the end pointer.
    EXPECT_EQ(_KvUCS2_MaxCharBound(k2, k2 + 5), 0xFFu);
    EXPECT_EQ(_KvUCS2_MaxCharBound(k2, k2 + 1), 127u);
    // Each character sets the bit given by its low five bits, which are 1 for 'a' and 2 for 'b',
    // so the mask here is 6. Characters that share those bits share a position, so a set bit means
    // "perhaps present" and a clear one "absent".
    EXPECT_EQ(_KvUnicode_CharMask(1, "ab", 2), (1u << ('a' & 31)) | (1u << ('b' & 31)));
}

// ---- conversions to C data -------------------------------------------------------------

TEST_F(UnicodeTest, UTF8FormAndEncodeErrors) {
    KvObject *ascii = KvUnicode_FromString("plain");
    Kv_ssize_t n;
    EXPECT_EQ(KvUnicode_AsUTF8AndSize(ascii, &n), KvUnicode_DATA(ascii)) << "an ASCII str is its own UTF-8";
    EXPECT_EQ(n, 5);
    // The two surrogates arrive as separate code points and are not joined into a pair, unlike in
    // wide text. UTF-8 cannot carry them, so the whole run from 1 to 3 is reported at once.
    KvObject *sur = fromCodePoints({'a', 0xD800, 0xDC00, 'b'});
    EXPECT_EQ(KvUnicode_AsUTF8AndSize(sur, &n), nullptr);
    // On failure the size is set as well, so a caller that looks at it without checking the
    // pointer does not meet a stale value.
    EXPECT_EQ(n, -1);
    UnicodeError e = takeUnicodeError(KvExc_UnicodeEncodeError);
    EXPECT_EQ(e.start, 1);
    EXPECT_EQ(e.end, 3) << "adjacent surrogates form one range";
    EXPECT_EQ(e.reason, "surrogates not allowed");
    KvObject *nul = fromCodePoints({'a', 0, 0xE9});
    // The plain form returns a pointer without a length, so a C reader would stop after the 'a'.
    // The form on the next line exists for callers that need the whole text and refuses such a
    // str.
    EXPECT_NE(KvUnicode_AsUTF8(nul), nullptr);
    EXPECT_EQ(_KvUnicode_AsUTF8NoNUL(nul), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError), "embedded null character");
    EXPECT_EQ(KvUnicode_AsUTF8(Kv_None), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "bad argument type for built-in operation");
    for (KvObject *o : {ascii, sur, nul}) Kv_DECREF(o);
}

TEST_F(UnicodeTest, WideCharCopies) {
    KvObject *s = fromCodePoints({0x1F600});
    // With a null buffer the call returns the space needed, terminator included: two units for the
    // pair and one for the zero. With a buffer it returns the units written without the
    // terminator, which is 2 below.
    EXPECT_EQ(KvUnicode_AsWideChar(s, nullptr, 0), 3);
    Kv_wchar buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(KvUnicode_AsWideChar(s, buf, 2), 2);
    EXPECT_EQ(buf[0], 0xD83D);
    EXPECT_EQ(buf[1], 0xDE00);
    EXPECT_EQ(buf[2], 1) << "no terminator when the buffer is full";
    buf[0] = buf[1] = 1;
    // A buffer of one unit gets the first half of the surrogate pair. The copy is cut by units and
    // not by characters, so the caller has to provide enough room to avoid a split.
    EXPECT_EQ(KvUnicode_AsWideChar(s, buf, 1), 1);
    EXPECT_EQ(buf[0], 0xD83D);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(KvUnicode_AsWideChar(s, buf, 4), 2);
    EXPECT_EQ(buf[2], 0);
    Kv_DECREF(s);
    KvObject *nul = fromCodePoints({'a', 0, 'b'});
    // Without a place for the size the caller could not notice the zero inside the text, so the
    // call fails. With one, as below, the same str is converted in full.
    EXPECT_EQ(KvUnicode_AsWideCharString(nul, nullptr), nullptr);
    EXPECT_EQ(takeError(KvExc_ValueError), "embedded null character");
    Kv_ssize_t size;
    Kv_wchar *w = KvUnicode_AsWideCharString(nul, &size);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(w[2], 'b');
    KvMem_Free(w);
    Kv_DECREF(nul);
    EXPECT_EQ(KvUnicode_AsWideChar(Kv_None, buf, 4), -1);
    takeError(KvExc_TypeError);
}

TEST_F(UnicodeTest, UCS4CopiesAndCharacterAccess) {
    KvObject *s = fromCodePoints({'a', 0x20AC, 0x1F600});
    Kv_UCS4 buf[4] = {9, 9, 9, 9};
    // Three characters and the requested terminator need four units, so a buffer of three is
    // refused even though the characters alone would fit.
    EXPECT_EQ(KvUnicode_AsUCS4(s, buf, 3, 1), nullptr);
    EXPECT_EQ(takeError(KvExc_SystemError), "string is longer than the buffer");
    // The refused call still sets the first unit to zero, so a caller that ignores the error sees
    // an empty text instead of old contents.
    EXPECT_EQ(buf[0], 0u);
    EXPECT_EQ(KvUnicode_AsUCS4(s, buf, 4, 1), buf);
    EXPECT_EQ((U32(buf, buf + 4)), (U32{'a', 0x20AC, 0x1F600, 0}));
    Kv_UCS4 *copy = KvUnicode_AsUCS4Copy(s);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[2], 0x1F600u);
    EXPECT_EQ(copy[3], 0u);
    KvMem_Free(copy);
    // A non-str is refused rather than read as if it were one.
    EXPECT_EQ(KvUnicode_AsUCS4(Kv_None, buf, 4, 1), nullptr);
    takeError(KvExc_SystemError);
    EXPECT_EQ(KvUnicode_AsUCS4Copy(Kv_None), nullptr);
    takeError(KvExc_SystemError);
    EXPECT_EQ(KvUnicode_ReadChar(s, 1), 0x20ACu);
    // The error value is 0xFFFFFFFF, far outside the code space, so it cannot be mistaken for a
    // character that was read.
    EXPECT_EQ(KvUnicode_ReadChar(s, -1), static_cast<Kv_UCS4>(-1));
    EXPECT_EQ(takeError(KvExc_IndexError), "string index out of range");
    EXPECT_EQ(KvUnicode_GetLength(s), 3);
    EXPECT_EQ(KvUnicode_GetLength(Kv_None), -1);
    takeError(KvExc_TypeError);
    EXPECT_EQ(KvUnicode_GetSize(s), -1);
    EXPECT_EQ(takeError(KvExc_RuntimeError), "KvUnicode_GetSize has been removed.");
    EXPECT_STREQ(KvUnicode_GetDefaultEncoding(), "utf-8");
    // Asking a non-str for its kind gives -1 and raises TypeError, where a valid kind would be 1,
    // 2 or 4.
    EXPECT_EQ(KvUnicode_KIND(Kv_None), -1);
    EXPECT_EQ(takeError(KvExc_TypeError), "expect str, got NoneType");
    Kv_DECREF(s);
    KvObject *w = KvUnicode_New(2, 127);
    EXPECT_EQ(KvUnicode_WriteChar(w, 0, 'o'), 0);
    // The str was made for characters up to 127, and its storage cannot change under the caller. A
    // character beyond that is a ValueError, while a bad position is an IndexError.
    EXPECT_EQ(KvUnicode_WriteChar(w, 1, 0xE9), -1);
    EXPECT_EQ(takeError(KvExc_ValueError), "character out of range");
    EXPECT_EQ(KvUnicode_WriteChar(w, 2, 'k'), -1);
    takeError(KvExc_IndexError);
    EXPECT_EQ(KvUnicode_WriteChar(w, 1, 'k'), 0);
    // As with copying, the cached hash ends the time in which the str may be written. The text
    // "ok" checked afterwards shows that the refused write changed nothing.
    KvObject_Hash(w);
    EXPECT_EQ(KvUnicode_WriteChar(w, 1, 'x'), -1);
    EXPECT_EQ(takeError(KvExc_SystemError), "Cannot modify a string currently used");
    EXPECT_EQ(utf8(w), "ok");
    Kv_DECREF(w);
}

TEST(UnicodeWide, UTF8AndWideConversionsReportByCode) {
    // These functions report by return code instead of raising: 0 for success, -2 for undecodable
    // input and -3 for a handler they do not support. The last row has valid input and still gives
    // -3, so the handler is judged before the bytes. The handler numbers are those checked in
    // ErrorHandlerCodes.
    struct Row {
        std::string bytes;
        int handler;
        int rc;
        std::u16string want;
        size_t errorPos;
    } rows[] = {
        {"a\xC3\xA9\xF0\x9F\x98\x80", 1, 0, u"a\u00E9\U0001F600", 0},
        {"a\xFF", 1, -2, u"", 1},
        {"a\xFF", 2, 0, u"a\xDCFF", 0},
        {"\xED\xA0\x80", 6, 0, u"\xD800", 0},
        {"\xE0\x80\xAF", 6, -2, u"", 0},  // an overlong form is not a surrogate
        {"\xED\xA0", 6, -2, u"", 0},
        {"a", 3, -3, u"", 0},
    };
    for (const Row &r : rows) {
        Kv_wchar *w = nullptr;
        size_t len = 12345;
        int rc = _Kv_UTF8ToWideAlloc(r.bytes.data(), static_cast<Kv_ssize_t>(r.bytes.size()), &w, &len, r.handler);
        EXPECT_EQ(rc, r.rc) << testing::PrintToString(r.bytes);
        if (rc == 0) {
            EXPECT_EQ(std::u16string(w, len), r.want);
            EXPECT_EQ(w[len], 0);
            KvMem_RawFree(w);
        } else if (rc == -2) {
            EXPECT_EQ(len, r.errorPos);
        }
    }
    char *out = nullptr;
    size_t outLen = 0, pos = 99;
    const Kv_wchar lone[] = {'x', 0xDC80, 0};
    // The fifth argument selects the allocator: results made with 0 are released with KvMem_Free
    // and those made with 1 with KvMem_RawFree, and the two must not be mixed. The last argument
    // is the handler code; with 2, U+DC80 turns back into the byte 80.
    EXPECT_EQ(_Kv_WideToUTF8Alloc(lone, &out, &outLen, &pos, 0, 2), 0);
    EXPECT_EQ(std::string(out, outLen), "x\x80");
    KvMem_Free(out);
    EXPECT_EQ(_Kv_WideToUTF8Alloc(lone, &out, &outLen, &pos, 1, 1), -2);
    // The position is an index into the wide units, where the lone surrogate sits behind the 'x'.
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(_Kv_WideToUTF8Alloc(lone, &out, &outLen, &pos, 0, 3), -3);
    const Kv_wchar pair[] = {0xD83D, 0xDE00, 0xD800, 0};
    // The place for the error position may be null. The valid pair is joined into one four-byte
    // sequence, and the lone surrogate after it passes as the three bytes ED A0 80 under handler
    // 6.
    EXPECT_EQ(_Kv_WideToUTF8Alloc(pair, &out, &outLen, nullptr, 1, 6), 0);
    EXPECT_EQ(std::string(out, outLen), "\xF0\x9F\x98\x80\xED\xA0\x80");
    KvMem_RawFree(out);
}

// ---- single-byte codecs -----------------------------------------------------------

TEST_F(UnicodeTest, DecodeASCIIUnderHandlers) {
    EXPECT_EQ(KvUnicode_DecodeASCII("", 0, nullptr), _Kv_EMPTY_STR());
    EXPECT_EQ(KvUnicode_DecodeASCII("A", 1, nullptr), _KvUnicode_LatinSingleton('A'));
    // The replacement decides the storage: U+FFFD and U+DC80 need two bytes per character, while
    // dropping the bad byte leaves plain ASCII in one.
    struct Row {
        const char *errors;
        U32 want;
        int kind;
    } rows[] = {{"replace", {'a', 0xFFFD, 'b'}, 2}, {"surrogateescape", {'a', 0xDC80, 'b'}, 2}, {"ignore", {'a', 'b'}, 1}};
    for (const Row &r : rows) {
        KvObject *s = KvUnicode_DecodeASCII("a\x80" "b", 3, r.errors);
        ASSERT_NE(s, nullptr) << r.errors;
        EXPECT_EQ(codePoints(s), r.want);
        EXPECT_EQ(KvUnicode_KIND(s), r.kind);
        Kv_DECREF(s);
    }
    // Two bad bytes in a row, but the range covers the first alone. The encoders tested below do
    // the opposite and join neighbouring bad characters into one range.
    EXPECT_EQ(KvUnicode_DecodeASCII("a\x80\x81", 3, nullptr), nullptr);
    UnicodeError e = takeUnicodeError(KvExc_UnicodeDecodeError);
    EXPECT_EQ(e.start, 1);
    EXPECT_EQ(e.end, 2);
    EXPECT_EQ(e.reason, "ordinal not in range(128)");
    // Latin-1 decoding has no bad input, since each byte stands for the character of the same
    // number.
    KvObject *l = KvUnicode_DecodeLatin1("a\xE9", 2, nullptr);
    EXPECT_EQ(codePoints(l), (U32{'a', 0xE9}));
    Kv_DECREF(l);
}

// Errors are raised before any bytes object is made, so these run without bytes.
TEST_F(UnicodeTest, EncodeErrorRangesAndUnknownHandlers) {
    // The limit selects the encoder: 128 for ASCII, 256 for Latin-1, 0 for UTF-8. Neighbouring
    // characters that cannot be encoded form one range, so 0xE9 and 0xE8 give 1 to 3. In the
    // second row the 'x' ends the range, and the later 0x100 is not part of the report.
    struct Row {
        U32 text;
        Kv_UCS4 limit;  // 0: UTF-8
        Kv_ssize_t start, end;
        const char *reason;
    } rows[] = {
        {{'a', 0xE9, 0xE8, 'b'}, 128, 1, 3, "ordinal not in range(128)"},
        {{0x20AC, 'x', 0x100}, 256, 0, 1, "ordinal not in range(256)"},
        {{'a', 0xD800, 'b'}, 0, 1, 2, "surrogates not allowed"},
        {{0xD800, 0xDC00}, 0, 0, 2, "surrogates not allowed"},
    };
    for (const Row &r : rows) {
        KvObject *s = fromCodePoints(r.text);
        KvObject *b = r.limit == 0     ? KvUnicode_AsUTF8String(s)
                      : r.limit == 256 ? KvUnicode_AsLatin1String(s)
                                       : KvUnicode_AsASCIIString(s);
        EXPECT_EQ(b, nullptr);
        UnicodeError e = takeUnicodeError(KvExc_UnicodeEncodeError);
        EXPECT_EQ(e.start, r.start) << r.reason;
        EXPECT_EQ(e.end, r.end);
        EXPECT_EQ(e.reason, r.reason);
        Kv_DECREF(s);
    }
    // A name that is neither handled inline nor registered.
    EXPECT_EQ(KvUnicode_DecodeUTF8("a\xFF", 2, "no-such-handler"), nullptr);
    EXPECT_EQ(takeError(KvExc_LookupError), "unknown error handler name 'no-such-handler'");
    KvObject *s = fromCodePoints({0xE9});
    EXPECT_EQ(_KvUnicode_EncodeASCIIWithErrors(s, "no-such-handler"), nullptr);
    EXPECT_EQ(takeError(KvExc_LookupError), "unknown error handler name 'no-such-handler'");
    EXPECT_EQ(_KvUnicode_EncodeASCIIWithErrors(Kv_None, nullptr), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "bad argument type for built-in operation");
    Kv_DECREF(s);
}

TEST_F(UnicodeTest, BinarySliceAndShrink) {
    KvObject *s = KvUnicode_FromString("abc");
    // A start of -10 counts from the end and becomes -7 for three characters, which is then raised
    // to 0. Used as the stop further down, the same number gives an empty slice.
    KvObject *m10 = KvLong_FromSsize_t(-10);
    KvObject *one = KvLong_FromSsize_t(1);
    KvObject *r = _KvUnicode_BinarySlice(s, m10, Kv_None);
    EXPECT_EQ(r, s) << "from -10 to the end is the whole str";
    Kv_DECREF(r);
    EXPECT_EQ(_KvUnicode_BinarySlice(s, Kv_None, m10), _Kv_EMPTY_STR());
    // A null bound means the bound is absent, like None in the calls above, so the slice runs to
    // the end.
    r = _KvUnicode_BinarySlice(s, one, nullptr);
    EXPECT_EQ(utf8(r), "bc");
    Kv_DECREF(r);
    EXPECT_EQ(_KvUnicode_BinarySlice(s, s, Kv_None), nullptr);
    EXPECT_EQ(takeError(KvExc_TypeError), "slice indices must be integers or have an __index__ method");
    Kv_DECREF(one);
    Kv_DECREF(m10);
    // A kind-2 str holding only Latin-1 characters shrinks to one byte per character.
    KvObject *wide = KvUnicode_New(2, 0xFFFF);
    KvUnicode_WRITE(2, KvUnicode_DATA(wide), 0, 'a');
    KvUnicode_WRITE(2, KvUnicode_DATA(wide), 1, 0xE9);
    // Takes the address because the narrowed text is a new object that replaces the old one. The
    // pointer has to be checked and read again afterwards.
    _KvUnicode_ShrinkToMaxChar(&wide);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(KvUnicode_KIND(wide), 1);
    EXPECT_EQ(codePoints(wide), (U32{'a', 0xE9}));
    EXPECT_EQ(_KvUnicode_CheckConsistency(wide, 1), 1);
    Kv_DECREF(wide);
    Kv_DECREF(s);
}

TEST_F(UnicodeTest, WriterDecodeStatefulAndRollback) {
    KvUnicodeWriter *pw = KvUnicodeWriter_Create(0);
    Kv_ssize_t consumed = -1;
    ASSERT_EQ(KvUnicodeWriter_DecodeUTF8Stateful(pw, "ab\xE2\x82", 4, nullptr, &consumed), 0);
    // The last two bytes begin a character that is not complete yet, so just "ab" is written and 2
    // reported. The caller has to pass the remaining bytes again together with the next ones, as
    // the following call does.
    EXPECT_EQ(consumed, 2);
    ASSERT_EQ(KvUnicodeWriter_DecodeUTF8Stateful(pw, "\xE2\x82\xAC", 3, "strict", &consumed), 0);
    EXPECT_EQ(consumed, 3);
    // A failing decode drops its own output and leaves the earlier text.
    EXPECT_EQ(KvUnicodeWriter_WriteUTF8(pw, "\xF0\x9F\x98\x80z\xFF", 6), -1);
    takeUnicodeError(KvExc_UnicodeDecodeError);
    KvObject *r = KvUnicodeWriter_Finish(pw);
    EXPECT_EQ(codePoints(r), (U32{'a', 'b', 0x20AC}));
    EXPECT_EQ(KvUnicode_KIND(r), 2) << "narrowed back from the wider kind the failed call needed";
    Kv_DECREF(r);
}

// Uses the stored size and not the terminator, so bytes after a zero would be kept in the
// comparison.
std::string bytesText(KvObject *b) { return std::string(KvBytes_AsString(b), static_cast<size_t>(KvBytes_Size(b))); }

TEST_F(UnicodeTest, EncodeNarrowAndUTF8UnderHandlers) {
    struct Row {
        U32 text;
        Kv_UCS4 limit;  // 0: UTF-8
        const char *errors;
        std::string want;
    } rows[] = {
        {{'a', 0xE9, 0xE8, 'b'}, 256, nullptr, "a\xE9\xE8" "b"},
        {{0x20AC}, 256, "backslashreplace", "\\u20ac"},
        {{0x1F600}, 256, "backslashreplace", "\\U0001f600"},
        {{0xE9}, 128, "backslashreplace", "\\xe9"},
        {{0xE9}, 128, "xmlcharrefreplace", "&#233;"},
        {{0x10FFFF}, 128, "xmlcharrefreplace", "&#1114111;"},
        {{0xDC80, 'x'}, 128, "surrogateescape", "\x80x"},
        {{'a', 0xE9, 0x20AC, 'b'}, 128, "replace", "a??b"},
        {{'a', 0xE9, 'b'}, 128, "ignore", "ab"},
        {{'a', 0xD800, 'b'}, 0, "surrogatepass", "a\xED\xA0\x80" "b"},
        {{0xDCFF}, 0, "surrogateescape", "\xFF"},
        {{'a', 0xD800, 0xDFFF, 'b'}, 0, "replace", "a??b"},
        {{0xD800}, 0, "backslashreplace", "\\ud800"},
    };
    for (const Row &r : rows) {
        KvObject *s = fromCodePoints(r.text);
        KvObject *b = r.limit == 0   ? _KvUnicode_AsUTF8String(s, r.errors)
                      : r.limit == 256 ? _KvUnicode_EncodeLatin1WithErrors(s, r.errors)
                                       : _KvUnicode_EncodeASCIIWithErrors(s, r.errors);
        ASSERT_NE(b, nullptr) << r.want;
        EXPECT_EQ(bytesText(b), r.want);
        Kv_DECREF(b);
        Kv_DECREF(s);
    }
    KvObject *s = fromCodePoints({'a', 0xE9, 0xE8, 'b'});
    EXPECT_EQ(KvUnicode_AsASCIIString(s), nullptr);
    UnicodeError e = takeUnicodeError(KvExc_UnicodeEncodeError);
    EXPECT_EQ(e.start, 1);
    EXPECT_EQ(e.end, 3);
    EXPECT_EQ(e.reason, "ordinal not in range(128)");
    Kv_DECREF(s);
    KvObject *ascii = KvUnicode_FromFormat("%A", KvUnicode_FromOrdinal(0xE9));  // repr escaped through ASCII
    ASSERT_NE(ascii, nullptr);
    EXPECT_EQ(utf8(ascii), "'\\xe9'");
    Kv_DECREF(ascii);
    U32 many(300, 0x0100);
    s = fromCodePoints(many);
    KvObject *b = _KvUnicode_EncodeLatin1WithErrors(s, "backslashreplace");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bytesText(b).size(), 1800u);
    Kv_DECREF(b);
    Kv_DECREF(s);
}

// The bytes-writer form grows the writer only by the difference to the one byte per
// character it already counted, and continues where the caller left off.
TEST_F(UnicodeTest, ReplacementWritersOnABytesWriter) {
    KvObject *s = fromCodePoints({'a', 0x20AC, 0x1F600, 'b'});
    struct Row {
        char *(*fn)(KvBytesWriter *, char *, KvObject *, Kv_ssize_t, Kv_ssize_t);
        std::string want;
    } rows[] = {{_KvUnicode_WriteBackslashReplace, "a\\u20ac\\U0001f600b"},
                {_KvUnicode_WriteXmlCharRef, "a&#8364;&#128512;b"}};
    for (const Row &r : rows) {
        // Starts with one byte per character of s, four in all. This is the count that the
        // replacement functions expect to find and add to.
        KvBytesWriter *w = KvBytesWriter_Create(4);
        ASSERT_NE(w, nullptr);
        char *p = static_cast<char *>(KvBytesWriter_GetData(w));
        *p++ = 'a';
        // Replaces characters 1 and 2 and returns where to go on writing. The buffer may have
        // moved while it grew, so the old pointer must not be used again.
        p = r.fn(w, p, s, 1, 3);
        ASSERT_NE(p, nullptr);
        *p++ = 'b';
        // The two replacements take 6 + 10 bytes in the first form and 7 + 9 in the second. Both
        // add 16 - 2 = 14 to the 4 bytes counted at the start, which gives 18.
        EXPECT_EQ(KvBytesWriter_GetSize(w), static_cast<Kv_ssize_t>(r.want.size()));
        KvObject *b = KvBytesWriter_FinishWithPointer(w, p);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(KvBytes_AsString(b), static_cast<size_t>(KvBytes_Size(b))), r.want);
        Kv_DECREF(b);
    }
    Kv_DECREF(s);
}

// ---- hash primitives -------------------------------------------------------------------

TEST(UnicodeHash, DoublesPointersAndSeeds) {
    // Numbers are reduced modulo 2^61 - 1. The half hashes to 2^60, since twice that is 2^61,
    // which leaves 1. The long literal is rounded to 2^61 as a double and so hashes to 1. For -1.0
    // the result is -2, because -1 is reserved for errors.
    struct Row {
        double v;
        Kv_hash_t want;
    } rows[] = {{0.0, 0}, {-0.0, 0}, {1.0, 1}, {-1.0, -2}, {0.5, Kv_hash_t{1} << 60},
                {2305843009213693951.0, 1}, {INFINITY, 314159}, {-INFINITY, -314159}, {3.0, 3}, {-7.0, -7}};
    for (const Row &r : rows) EXPECT_EQ(_Kv_HashDouble(nullptr, r.v), r.want) << r.v;
    int dummy;
    // NaN is hashed by the address of its object, so a plain int can stand in for the object here.
    // For the other values no address is needed, and null is passed.
    EXPECT_EQ(_Kv_HashDouble(reinterpret_cast<KvObject *>(&dummy), NAN), Kv_HashPointer(&dummy));
    // An address whose hash would come out as -1 is moved to -2 as well. The address 16 hashes to
    // 1, which is 16 shifted down by four bits.
    EXPECT_EQ(Kv_HashPointer(reinterpret_cast<void *>(~uintptr_t{0})), -2);
    EXPECT_EQ(Kv_HashPointer(reinterpret_cast<void *>(16)), 1);
    // The secret is one global for the whole process, so the test puts it back once the seeded
    // values have been compared. The checks in between do not return early, so the restoring line
    // is reached even when one of them fails.
    _Kv_HashSecret_t saved = _Kv_HashSecret;
    _KvRandom_FillHashSecretFromSeed(1);
    // One step of the generator from seed 1 gives 214013 + 2531011 = 2745024. Shifted down by 16
    // bits this is 41, the expected first byte.
    uint32_t x = 1 * 214013u + 2531011u;
    EXPECT_EQ(_Kv_HashSecret.uc[0], (x >> 16) & 0xFF) << "byte 0 comes from the first step";
    _Kv_HashSecret_t first = _Kv_HashSecret;
    // The same seed must fill the whole secret with the same bytes again, or hashes could not be
    // repeated between runs with a fixed seed.
    _KvRandom_FillHashSecretFromSeed(1);
    EXPECT_EQ(std::memcmp(&first, &_Kv_HashSecret, sizeof first), 0);
    _Kv_HashSecret = saved;
    EXPECT_STREQ(KvHash_GetFuncDef()->name, "siphash13");
    // SipHash keyed by zero differs from a keyed one and depends on every byte.
    Kv_hash_t h0 = _KvHash_SipHash13Bytes(0, 0, "abcdefghi", 9);
    EXPECT_NE(h0, _KvHash_SipHash13Bytes(1, 0, "abcdefghi", 9));
    EXPECT_NE(h0, _KvHash_SipHash13Bytes(0, 0, "abcdefghj", 9));
    EXPECT_NE(h0, _KvHash_SipHash13Bytes(0, 0, "abcdefghi", 8));
}

// ---- character-type database --------------------------------------------------------

TEST(UnicodeCtype, TellingRows) {
    // The rows separate properties that are easily taken for one. U+00B2 is a digit but no
    // decimal, and U+00BD has just a numeric value. U+01C5 has different upper, lower and title
    // forms. U+2160 is uppercase without being alphabetic. 0x110000 lies beyond the code space and
    // maps to itself without flags.
    struct Row {
        Kv_UCS4 cp;
        uint16_t flags;
        Kv_UCS4 upper, lower, title;
        int decimal, digit;
    } rows[] = {
        {0x41, CP_ALPHA | CP_UPPER | CP_XID_START | CP_XID_CONTINUE | CP_PRINTABLE | CP_CASED, 0x41, 0x61, 0x41, -1, -1},
        {0x61, CP_ALPHA | CP_LOWER | CP_XID_START | CP_XID_CONTINUE | CP_PRINTABLE | CP_CASED, 0x41, 0x61, 0x41, -1, -1},
        {0x31, CP_DECIMAL | CP_DIGIT | CP_XID_CONTINUE | CP_PRINTABLE | CP_NUMERIC, 0x31, 0x31, 0x31, 1, 1},
        {0x20, CP_SPACE | CP_PRINTABLE, 0x20, 0x20, 0x20, -1, -1},
        {0x09, CP_SPACE, 0x09, 0x09, 0x09, -1, -1},
        {0x5F, CP_XID_CONTINUE | CP_PRINTABLE, 0x5F, 0x5F, 0x5F, -1, -1},
        {0xAD, CP_CASE_IGNORABLE, 0xAD, 0xAD, 0xAD, -1, -1},
        {0xB2, CP_DIGIT | CP_PRINTABLE | CP_NUMERIC, 0xB2, 0xB2, 0xB2, -1, 2},
        {0xBD, CP_PRINTABLE | CP_NUMERIC, 0xBD, 0xBD, 0xBD, -1, -1},
        {0x1C5, CP_ALPHA | CP_TITLE | CP_XID_START | CP_XID_CONTINUE | CP_PRINTABLE | CP_CASED, 0x1C4, 0x1C6, 0x1C5,
         -1, -1},
        {0x2160, CP_UPPER | CP_XID_START | CP_XID_CONTINUE | CP_PRINTABLE | CP_NUMERIC | CP_CASED, 0x2160, 0x2170,
         0x2160, -1, -1},
        {0x4E00, CP_ALPHA | CP_XID_START | CP_XID_CONTINUE | CP_PRINTABLE | CP_NUMERIC, 0x4E00, 0x4E00, 0x4E00, -1, -1},
        {0xE000, 0, 0xE000, 0xE000, 0xE000, -1, -1},
        {0x110000, 0, 0x110000, 0x110000, 0x110000, -1, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << r.cp);
        // Two flags are masked out so that the rows need not list them: line breaks have a test of
        // their own, and the full case mappings are tested through their functions.
        EXPECT_EQ(kvCharProps(r.cp)->flags & ~CP_EXTENDED_CASE & ~CP_LINEBREAK, r.flags);
        EXPECT_EQ(_KvUnicode_ToUppercase(r.cp), r.upper);
        EXPECT_EQ(_KvUnicode_ToLowercase(r.cp), r.lower);
        EXPECT_EQ(_KvUnicode_ToTitlecase(r.cp), r.title);
        EXPECT_EQ(_KvUnicode_ToDecimalDigit(r.cp), r.decimal);
        EXPECT_EQ(_KvUnicode_ToDigit(r.cp), r.digit);
        EXPECT_EQ(_KvUnicode_IsAlpha(r.cp), (r.flags & CP_ALPHA) != 0);
        EXPECT_EQ(_KvUnicode_IsPrintable(r.cp), (r.flags & CP_PRINTABLE) != 0);
    }
    // U+0345 counts as lowercase without being alphabetic, so neither property can be derived from
    // the other. A titlecase character such as U+01C5 is neither lowercase nor uppercase.
    EXPECT_FALSE(_KvUnicode_IsAlpha(0x345));
    EXPECT_TRUE(_KvUnicode_IsLowercase(0x345));
    EXPECT_FALSE(_KvUnicode_IsLowercase(0x1C5));
    EXPECT_FALSE(_KvUnicode_IsUppercase(0x1C5));
}

TEST(UnicodeCtype, FullMappingsAndFolding) {
    // A full mapping may give several characters: U+00DF becomes "SS" in upper case but "Ss" in
    // title case. The function returns how many it wrote, and a character without a mapping, such
    // as U+00DF in lower case, gives itself.
    struct Row {
        int (*fn)(Kv_UCS4, Kv_UCS4 *);
        Kv_UCS4 cp;
        U32 want;
    } rows[] = {
        {_KvUnicode_FullUpper, 0xDF, {'S', 'S'}}, {_KvUnicode_FullTitle, 0xDF, {'S', 's'}},
        {_KvUnicode_FullFold, 0xDF, {'s', 's'}},  {_KvUnicode_FullLower, 0xDF, {0xDF}},
        {_KvUnicode_FullLower, 0x130, {'i', 0x307}}, {_KvUnicode_FullFold, 0x130, {'i', 0x307}},
        {_KvUnicode_FullFold, 0xB5, {0x3BC}},     {_KvUnicode_FullFold, 0x1E9E, {'s', 's'}},
        {_KvUnicode_FullFold, 'A', {'a'}},        {_KvUnicode_FullUpper, 0x390, {0x399, 0x308, 0x301}},
        {_KvUnicode_FullUpper, 'a', {'A'}},
    };
    for (const Row &r : rows) {
        // Three places are enough for the longest row, U+0390, whose upper case form has three
        // characters.
        Kv_UCS4 out[3] = {};
        int n = r.fn(r.cp, out);
        EXPECT_EQ(U32(out, out + n), r.want) << std::hex << r.cp;
    }
    // The single-character function can return just one code point. For U+00DF that is the 'S'
    // with which the full mapping begins, and for U+0130 it is the 'i'.
    EXPECT_EQ(_KvUnicode_ToUppercase(0xDF), 0x53u);
    EXPECT_EQ(_KvUnicode_ToLowercase(0x130), 0x69u);
}

TEST(UnicodeCtype, WhitespaceLineBreaksAndNumericValues) {
    for (Kv_UCS4 c : {0x09u, 0x0Du, 0x1Cu, 0x1Fu, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x202Fu,
                      0x205Fu, 0x3000u})
        EXPECT_TRUE(_KvUnicode_IsWhitespace(c)) << std::hex << c;
    // Characters that are easily mistaken for spaces: U+200B, U+180E and U+FEFF are not
    // whitespace, and a value beyond the code space must give false instead of reading past the
    // tables.
    for (Kv_UCS4 c : {0x08u, 0x200Bu, 0x180Eu, 0xFEFFu, 0x110000u}) EXPECT_FALSE(_KvUnicode_IsWhitespace(c)) << c;
    for (Kv_UCS4 c : {0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x1Cu, 0x1Du, 0x1Eu, 0x85u, 0x2028u, 0x2029u})
        EXPECT_TRUE(_KvUnicode_IsLinebreak(c)) << std::hex << c;
    // U+001F is whitespace but does not break a line, while its neighbours 0x1C to 0x1E do both.
    // The two properties therefore need separate answers.
    for (Kv_UCS4 c : {0x1Fu, 0x09u, 0x20u, 0xA0u}) EXPECT_FALSE(_KvUnicode_IsLinebreak(c)) << c;
    // The small ASCII tables are shortcuts for the database and have to give the same answers for
    // all 128 entries. Both sides are reduced to true or false, since a table may mark a member
    // with any non-zero value.
    for (Kv_UCS4 c = 0; c < 128; ++c) {
        EXPECT_EQ(_Kv_ascii_whitespace[c] != 0, _KvUnicode_IsWhitespace(c) != 0) << c;
        EXPECT_EQ(kv_ascii_linebreak[c] != 0, _KvUnicode_IsLinebreak(c) != 0) << c;
    }
    // U+00A0 and U+2028 are whitespace but not printable, unlike the ordinary space, so repr
    // escapes them.
    EXPECT_FALSE(_KvUnicode_IsPrintable(0xA0));
    EXPECT_FALSE(_KvUnicode_IsPrintable(0x2028));
    // A character without a numeric value gives -1.0, as 'A' does. A plain test for a negative
    // result would be wrong, because U+0F33 has the value -0.5.
    struct Row {
        Kv_UCS4 cp;
        double v;
    } rows[] = {{0x31, 1.0},      {0xBD, 0.5},        {0x2160, 1.0},   {0x4E00, 1.0},        {0x16B61, 1e12},
                {0x11FC0, 0.003125}, {0x2153, 1.0 / 3}, {0x2155, 0.2}, {0x0F33, -0.5},       {0x41, -1.0}};
    // Compared exactly and not within a tolerance, so 1/3 and 1/5 must come out as the same
    // doubles the compiler computes.
    for (const Row &r : rows) EXPECT_EQ(_KvUnicode_ToNumeric(r.cp), r.v) << std::hex << r.cp;
    // A digit that is neither a letter nor a decimal still counts as alphanumeric. The underscore
    // does not, although it may continue an identifier.
    EXPECT_TRUE(_KvUnicode_IsAlnumChar(0xB2));
    EXPECT_FALSE(_KvUnicode_IsAlnumChar('_'));
}

}  // namespace
