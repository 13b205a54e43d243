// tests/capi/cstring_test.cpp: bounded formatting, 32-bit parsing, case-insensitive
// comparison and hexadecimal rendering.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

TEST(CStringTest, BoundedFormatting) {
    // The array starts full of z's, so without a terminator after the cut EXPECT_STREQ would read
    // on into them. Size 4 leaves room for "abc" and the zero, and the cut is reported as -1.
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(KvOS_snprintf(buf, 4, "%s", "abcdef"), -1);
    EXPECT_STREQ(buf, "abc");
    // Size 0 means no write at all, not even a terminator.
    char untouched[2] = {'q', 'q'};
    KvOS_snprintf(untouched, 0, "%d", 12);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(KvOS_snprintf(buf, 8, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(buf, "42-x");
}

// Sizes from 2^31 - 1 up are refused whole: nothing is formatted, only the last byte is cleared.
// The buffer is reserved but never written beyond its first page and its last byte.
TEST(CStringTest, BoundedFormattingSizeLimit) {
    char *big = static_cast<char *>(std::malloc(0x80000000));
    ASSERT_NE(big, nullptr);
    struct { size_t size; int result; const char *text; } cases[] = {
        {0x7FFFFFFE, 2, "42"},   // one below: formats as usual
        {0x7FFFFFFF, -666, "q"},
        {0x80000000, -666, "q"},
    };
    for (auto &c : cases) {
        big[0] = 'q';
        big[1] = '\0';
        // The marker makes the clearing visible in each row. Even at the accepted size 0x7FFFFFFE,
        // where "42" ends at index 2, byte 0x7FFFFFFD must become zero.
        big[c.size - 1] = 'z';
        EXPECT_EQ(KvOS_snprintf(big, c.size, "%d", 42), c.result) << c.size;
        EXPECT_STREQ(big, c.text) << c.size;
        EXPECT_EQ(big[c.size - 1], '\0') << c.size;
    }
    std::free(big);
}

TEST(CStringTest, ParsingTable) {
    // The used column counts characters consumed from the start of text, blanks included, so "
    // 0x1F" gives 5. A prefix without digits, as in "0x", consumes just the 0, and "0b102" stops
    // before the 2. Base 0 does not read "012" as octal, while "-1" and the out-of-range base 40
    // consume nothing.
    struct {
        const char *text;
        int base;
        uint32_t value;
        size_t used;
        bool range;
    } cases[] = {
        {" 0x1F", 0, 31, 5, false},  {"0x", 0, 0, 1, false},           {"0b102", 0, 2, 4, false},
        {"4294967295", 0, 0xFFFFFFFFu, 10, false}, {"4294967296", 0, 0xFFFFFFFFu, 10, true},
        {"012", 0, 0, 1, false},     {"0o17", 8, 15, 4, false},        {"ff", 16, 255, 2, false},
        {"-1", 10, 0, 0, false},     {"zz", 36, 1295, 2, false},       {"7", 40, 0, 0, false},
    };
    for (auto &c : cases) {
        char *end;
        // Cleared for each row, since a leftover ERANGE from the "4294967296" row would fail the
        // rows after it.
        errno = 0;
        uint32_t v = KvOS_strtoul(c.text, &end, c.base);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
        EXPECT_EQ(errno == ERANGE, c.range) << c.text;
    }
    errno = 0;
    EXPECT_EQ(KvOS_strtol("-2147483648", nullptr, 10), INT32_MIN);
    EXPECT_EQ(errno, 0);
    // Overflow on the negative side also gives the positive maximum, so errno is what tells it
    // from a real 2147483647.
    EXPECT_EQ(KvOS_strtol("-2147483649", nullptr, 10), 0x7FFFFFFF);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(KvOS_strtol("- 7", nullptr, 10), -7);
}

TEST(CStringTest, CaseInsensitiveCompare) {
    EXPECT_EQ(KvOS_mystrnicmp("ABC", "abd", 2), 0);
    EXPECT_LT(KvOS_mystrnicmp("ABC", "abd", 3), 0);
    EXPECT_EQ(KvOS_mystricmp("abc", "ABC"), 0);
    EXPECT_GT(KvOS_mystricmp("abcd", "ABC"), 0);
}

std::string hex(KvObject *sep, Kv_ssize_t per, int asBytes) {
    const char data[] = {1, 2, 3, 4, 5};
    KvObject *r = _Kv_HexlifyWithSep(data, 5, sep, per, asBytes);
    if (!r) return "<error: " + pendingMessage() + ">";
    // Bytes are copied by length and text up to its terminator. Both copies are made before r is
    // released, since the pointers come from r.
    std::string s = asBytes ? std::string(KvBytes_AS_STRING(r), KvBytes_GET_SIZE(r)) : KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return s;
}

TEST(CStringTest, HexWithSeparators) {
    KvObject *colon = KvUnicode_FromString(":");
    // The sign of per picks the end from which groups are counted: -2 counts from the left and
    // leaves the short group 05 last, 2 counts from the right and leaves 01 first.
    EXPECT_EQ(hex(colon, -2, 0), "0102:0304:05");
    EXPECT_EQ(hex(colon, 2, 0), "01:0203:0405");
    EXPECT_EQ(hex(colon, 0, 0), "0102030405");
    EXPECT_EQ(hex(colon, 9, 0), "0102030405");
    // group sizes beyond the data at both ends of the range, the smallest having no negation
    EXPECT_EQ(hex(colon, KV_SSIZE_T_MIN, 0), "0102030405");
    EXPECT_EQ(hex(colon, KV_SSIZE_T_MIN + 1, 1), "0102030405");
    EXPECT_EQ(hex(colon, KV_SSIZE_T_MAX, 0), "0102030405");
    EXPECT_EQ(hex(colon, -4, 0), "01020304:05");
    EXPECT_EQ(hex(colon, 1, 1), "01:02:03:04:05");
    // The one-item list passes the length check and so reaches the type check.
    KvObject *two = KvUnicode_FromString("::"), *list = KvList_New(1), *num = KvLong_FromLong(3);
    KvList_SetItem(list, 0, KvLong_FromLong(1));
    EXPECT_EQ(hex(two, 1, 0), "<error: ValueError: sep must be length 1.>");
    EXPECT_EQ(hex(list, 1, 0), "<error: TypeError: sep must be str or bytes.>");
    // the length is judged before the type: a wrong length is refused as such whatever the type
    KvObject *list2 = KvList_New(0), *tuple0 = KvTuple_New(0), *ba2 = KvByteArray_FromStringAndSize("ab", 2);
    KvList_Append(list2, colon);
    KvList_Append(list2, colon);
    for (KvObject *o : {list2, tuple0, ba2}) EXPECT_EQ(hex(o, 1, 0), "<error: ValueError: sep must be length 1.>");
    for (KvObject *o : {list2, tuple0, ba2}) Kv_DECREF(o);
    EXPECT_EQ(hex(num, 1, 0).rfind("<error: TypeError", 0), 0u);
    KvObject *e = KvUnicode_FromString("\xc3\xa9");
    EXPECT_EQ(hex(e, 1, 0), "<error: ValueError: sep must be ASCII.>");
    // The separator is one character though two bytes in UTF-8, and in a bytes result it appears
    // as the single byte E9. The literal is split because the \xe9 escape would otherwise take in
    // the hex digits after it.
    EXPECT_EQ(hex(e, 4, 1), std::string("01\xe9" "02030405"));
    KvObject *empty = _Kv_strhex("", 0);
    EXPECT_EQ(KvUnicode_GET_LENGTH(empty), 0);
    for (KvObject *o : {colon, two, list, num, e, empty}) Kv_DECREF(o);
}

}  // namespace
