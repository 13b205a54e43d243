// tests/capi/str_methods_test.cpp: the str methods seen from Kavrel code — searching,
// splitting, joining, replacing, padding, stripping, case conversion and the predicates,
// with their argument errors — plus the object-identity rules of unchanged results.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "internal/unicode.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// Each test but the last holds a table that pairs a Kavrel expression with the text expected of
// it: the repr of its value, or the exception type and message when it fails. The table goes to
// the inherited runTable. Identity checks need named objects, so those tests first bind names with
// exec and then ask eval about them, in that order. The last test calls a C function directly and
// releases its own references. Doubled backslashes in the tables leave the escape for Kavrel to
// read, not for the C++ compiler.
class StrMethods : public kvtest::KavrelCode {};
using Case = kvtest::KavrelCode::Case;

// An empty needle matches at every position up to and including the end, so 'abc' counts 4 and the
// one-character range 1 to 2 counts 2. A start of 4 lies beyond the length 3, so even the empty
// needle gives -1 there. Negative starts count from the end: -2 on 'abcabc' begins at 4 and finds
// 'c' at 5. Matches do not overlap, hence 2 for 'aa' in 'aaaa'.
TEST_F(StrMethods, SearchAndCount) {
    const Case cases[] = {
        {"'abcabc'.find('c')", "2"},
        {"'abcabc'.rfind('bc')", "4"},
        {"'abc'.find('', 1)", "1"},
        {"'abc'.rfind('')", "3"},
        {"'abc'.find('', 4)", "-1"},
        {"'abcabc'.find('c', -2)", "5"},
        {"'abc'.find('c', None, 2)", "-1"},
        {"'abc'.index('z')", "ValueError: substring not found"},
        {"'abc'.rindex('a')", "0"},
        {"'abc'.count('')", "4"},
        {"'abc'.count('', 1, 2)", "2"},
        {"'aaaa'.count('aa')", "2"},
        {"'h\\u00e9llo'.find('l')", "2"},
        {"'abc'.find('\\u20ac')", "-1"},
        {"'x\\u20acy\\u20ac'.count('\\u20ac')", "2"},
        {"'abc'.find()", "TypeError: find expected at least 1 argument, got 0"},
        {"'abc'.find('a', 1, 2, 3)", "TypeError: find expected at most 3 arguments, got 4"},
        {"'abc'.find(1)", "TypeError: find() argument 1 must be str, not int"},
        {"'abc'.count(None)", "TypeError: count() argument 1 must be str, not None"},
        {"'abc'.find('a', 'x')", "TypeError: slice indices must be integers or have an __index__ method"},
    };
    runTable(cases);
}

// A tuple of prefixes is tried from left to right and its items are type-checked only when
// reached: ('he', 1) succeeds before the int is seen, while ('x', 1) gets to it and raises. The
// range arguments cut the text first, so endswith('ll', 0, 4) looks at 'hell'.
TEST_F(StrMethods, PrefixesAndSuffixes) {
    const Case cases[] = {
        {"'hello'.startswith('he')", "True"},
        {"'hello'.startswith(('x', 'he'))", "True"},
        {"'hello'.startswith(())", "False"},
        {"'hello'.startswith(('he', 1))", "True"},
        {"'hello'.startswith(('x', 1))", "TypeError: tuple for startswith must only contain str, not int"},
        {"'hello'.endswith('lo', 0, 5)", "True"},
        {"'hello'.endswith('ll', 0, 4)", "True"},
        {"'hello'.endswith(5)", "TypeError: endswith first arg must be str or a tuple of str, not int"},
        {"'abc'.removeprefix('ab')", "'c'"},
        {"'abc'.removesuffix('')", "'abc'"},
        {"'abc'.removesuffix('bc')", "'a'"},
    };
    runTable(cases);
}

// Whitespace splitting and separator splitting differ on empty pieces: ''.split() is an empty
// list, but ''.split(',') keeps one empty string. With maxsplit=0 the leading blanks still go and
// the trailing one stays, giving 'a b '. In splitlines a \r\n pair is one line end, \x0b followed
// by \n is two with an empty line between them, and \x1f is none.
TEST_F(StrMethods, SplitAndPartition) {
    const Case cases[] = {
        {"'a,b,,c'.split(',')", "['a', 'b', '', 'c']"},
        {"'a,'.split(',')", "['a', '']"},
        {"',a'.rsplit(',')", "['', 'a']"},
        {"'a b c'.split(None, 1)", "['a', 'b c']"},
        {"'a b c'.rsplit(maxsplit=1)", "['a b', 'c']"},
        {"'  a b '.split(maxsplit=0)", "['a b ']"},
        {"''.split()", "[]"},
        {"'   '.split()", "[]"},
        {"''.split(',')", "['']"},
        {"'a--b--c'.split('--')", "['a', 'b', 'c']"},
        {"'a--b--c'.rsplit('--', 1)", "['a--b', 'c']"},
        {"'x'.split('')", "ValueError: empty separator"},
        {"'x'.split(1)", "TypeError: must be str or None, not int"},
        {"len(','.join(['a'] * 20).split(','))", "20"},
        {"'abc'.partition('b')", "('a', 'b', 'c')"},
        {"'abc'.partition('x')", "('abc', '', '')"},
        {"'abc'.rpartition('x')", "('', '', 'abc')"},
        {"'abc'.partition('abcd')", "('abc', '', '')"},
        {"'a.b.c'.rpartition('.')", "('a.b', '.', 'c')"},
        {"''.partition('')", "ValueError: empty separator"},
        {"'a\\r\\nb'.splitlines()", "['a', 'b']"},
        {"'a\\r\\nb'.splitlines(True)", "['a\\r\\n', 'b']"},
        {"'a\\x0b\\nb\\x1fc'.splitlines()", "['a', '', 'b\\x1fc']"},
        {"'x\\u2028y\\x85z'.splitlines()", "['x', 'y', 'z']"},
        {"'abc\\n'.splitlines()", "['abc']"},
    };
    runTable(cases);
    // S is a subtype of str, so t tests the other side of the identity rule: a result equal to the
    // whole text may be the same object only when the source is an exact str.
    exec("s = 'no separator here'\nclass S(str): pass\nt = S('plain')\n");
    EXPECT_EQ(eval("s.split(',')[0] is s"), "True");
    EXPECT_EQ(eval("s.partition(',')[0] is s"), "True");
    EXPECT_EQ(eval("type(t.split(',')[0]) is str and t.split(',')[0] == 'plain'"), "True");
    exec("line = 'abc\\n'\n");
    // With line ends kept, the single line spans the whole text and the object itself comes back.
    // Without them the newline is cut off, so the piece has to be a new string.
    EXPECT_EQ(eval("(line.splitlines(True)[0] is line, line.splitlines()[0] is line)"), "(True, False)");
}

// An unlimited str split is bounded by the length (whitespace: (n - 1) / 2 + 1 splits; a
// separator: n / m + 1), so short texts get a list of fewer than 12 slots. A separator that
// cannot occur gives a one-slot list.
TEST_F(StrMethods, SplitListStartsWithItsPresetRoom) {
    // slots() measures allocated room, not length: the list's size beyond that of an empty list,
    // divided by the 8 bytes of a pointer. The 30 items in many go past the preset limit, so that
    // list has to grow while it is filled.
    exec("def slots(l): return (l.__sizeof__() - [].__sizeof__()) // 8\n"
         "many = ','.join(['x'] * 30)\n");
    // A list needs one slot more than its splits. 'a b' has length 3, so whitespace allows (3 - 1)
    // / 2 + 1 = 2 splits and 3 slots; 'a,b' allows 3 / 1 + 1 = 4 splits and 5 slots; 'a--b' with
    // '--' allows 4 / 2 + 1 = 3 splits and 4 slots. An explicit limit replaces the estimate: 0
    // gives 1 slot and 1 gives 2. The 36 slots for 30 items are spare room left by growth.
    const Case cases[] = {
        {"slots('a b'.split())", "3"},
        {"slots('a b'.rsplit())", "3"},
        {"slots(''.split())", "2"},
        {"slots('\\u20ac \\u20ac'.split())", "3"},
        {"slots('a,b'.split(','))", "5"},
        {"slots('a,b'.rsplit(','))", "5"},
        {"slots('a--b'.split('--'))", "4"},
        {"slots('a,b'.split(',', 0))", "1"},
        {"slots('x y z w'.split(None, 1))", "2"},
        {"slots('a b'.split('a b c'))", "1"},
        {"slots('ab'.rsplit('\\u20ac'))", "1"},
        {"slots(many.split(','))", "36"},
        {"slots(many.rsplit(','))", "36"},
        {"slots('a\\nb'.splitlines())", "4"},
    };
    runTable(cases);
}

// An empty search string matches before each character and at the end, so 'ab' takes three
// insertions, and a count of 2 drops the last one. Replacements can change the storage width both
// ways: removing the only é leaves plain ASCII, and putting in a euro sign widens the text. A join
// error names the index of the offending item, counted from 0.
TEST_F(StrMethods, JoinAndReplace) {
    const Case cases[] = {
        {"'-'.join(['a', 'b', 'c'])", "'a-b-c'"},
        {"''.join([])", "''"},
        {"'-'.join(x for x in 'xyz')", "'x-y-z'"},
        {"'\\u20ac'.join(['a', 'b']) == 'a\\u20acb'", "True"},
        {"'-'.join(['a', 1])", "TypeError: sequence item 1: expected str instance, int found"},
        {"'-'.join(5)", "TypeError: can only join an iterable"},
        {"'ab'.replace('', '-')", "'-a-b-'"},
        {"'ab'.replace('', '-', 2)", "'-a-b'"},
        {"'aaa'.replace('a', 'bb', 2)", "'bbbba'"},
        {"'abcabc'.replace('bc', 'X')", "'aXaX'"},
        {"'abab'.replace('ab', 'cd')", "'cdcd'"},
        {"'abc'.replace('b', '')", "'ac'"},
        {"'caf\\u00e9'.replace('\\u00e9', 'e')", "'cafe'"},
        {"'abc'.replace('b', '\\u20ac') == 'a\\u20acc'", "True"},
        {"'abc'.replace('x', 'y', count=3)", "'abc'"},
        {"'abc'.replace(1, 'y')", "TypeError: replace() argument 1 must be str, not int"},
    };
    runTable(cases);
    // When nothing is replaced, or a join has just one exact str and so no separator to insert,
    // the source object is returned without a copy. A replacement that does change something must
    // leave s as it was, which the last check shows by reading both.
    exec("s = 'keep'\n");
    EXPECT_EQ(eval("s.replace('x', 'y') is s"), "True");
    EXPECT_EQ(eval("''.join([s]) is s"), "True");
    EXPECT_EQ(eval("(s.replace('e', 'o'), s)"), "('koop', 'keep')");
}

// When the padding is odd, the spare fill character goes right for an even width ('a' in 4: one
// left, two right) and left for an odd width ('ab' in 5: two left, one right). zfill puts its
// zeros after a sign, even when the sign is the whole text. strip takes a set of characters, not a
// prefix. A tab fills up to the next multiple of the tab size, and a newline restarts the column
// at 0.
TEST_F(StrMethods, PaddingStrippingAndTabs) {
    const Case cases[] = {
        {"'a'.center(4, '*')", "'*a**'"},
        {"'ab'.center(5, '*')", "'**ab*'"},
        {"'abc'.center(6)", "' abc  '"},
        {"'ab'.ljust(4, '.')", "'ab..'"},
        {"'ab'.rjust(-3)", "'ab'"},
        {"'ab'.center(5, 'xy')", "TypeError: The fill character must be exactly one character long"},
        {"'ab'.center(5, 1)", "TypeError: The fill character must be a unicode character, not int"},
        {"'ab'.center()", "TypeError: center expected at least 1 argument, got 0"},
        {"'-42'.zfill(5)", "'-0042'"},
        {"''.zfill(3)", "'000'"},
        {"'-'.zfill(3)", "'-00'"},
        {"'+'.zfill(3)", "'+00'"},
        {"'  x  '.strip()", "'x'"},
        {"'yxabcxy'.strip('xy')", "'abc'"},
        {"'abc'.strip('')", "'abc'"},
        {"'\\u3000\\u3000'.strip()", "''"},
        {"'xxa'.lstrip('x')", "'a'"},
        {"'axx'.rstrip('x')", "'a'"},
        {"'a'.strip(1)", "TypeError: strip arg must be None or str"},
        {"'a'.strip('a', 'b')", "TypeError: strip expected at most 1 argument, got 2"},
        {"'a\\tb'.expandtabs(4)", "'a   b'"},
        {"'a\\tb'.expandtabs(0)", "'ab'"},
        {"'ab\\n\\tc'.expandtabs(tabsize=2)", "'ab\\n  c'"},
    };
    runTable(cases);
    exec("s = 'same'\n");
    // A width no greater than the length, or nothing to strip, returns the same object.
    EXPECT_EQ(eval("s.center(2) is s and s.zfill(1) is s and s.strip() is s"), "True");
}

// Case mapping is not always one character to one: ß becomes SS, so six characters turn into
// seven. A capital sigma becomes the final form only after a letter and with none following, so it
// differs alone, at the end of a word and inside one. capitalize uses the title form U+01F2 for
// U+01F3, not the full capital. In title, the apostrophe starts a new word.
TEST_F(StrMethods, CaseConversion) {
    const Case cases[] = {
        {"'Hello World'.lower()", "'hello world'"},
        {"'hello'.upper()", "'HELLO'"},
        {"'stra\\u00dfe'.upper()", "'STRASSE'"},
        {"'\\u00df'.casefold()", "'ss'"},
        {"'\\u03a3'.lower() == '\\u03c3'", "True"},
        {"'A\\u03a3'.lower() == 'a\\u03c2'", "True"},
        {"'A\\u03a3b'.lower() == 'a\\u03c3b'", "True"},
        {"'\\u01f3xy'.capitalize() == '\\u01f2xy'", "True"},
        {"'hELLO'.capitalize()", "'Hello'"},
        {"'hello world'.title()", "'Hello World'"},
        {"\"they're\".title()", "\"They'Re\""},
        {"'aBc'.swapcase()", "'AbC'"},
    };
    runTable(cases);
    exec("s = 'abc'\n");
    // Unlike replace and strip, lower builds a new string even when every character stays the
    // same.
    EXPECT_EQ(eval("s.lower() is s"), "False");
    EXPECT_EQ(eval("''.capitalize() == ''"), "True");
}

// Empty text is False for these predicates except isprintable and isascii, which only look for an
// offending character. islower and isupper need at least one cased character, so '1' fails and
// '1a' passes. Superscript two is a digit but not a decimal; one half is numeric but not a digit.
TEST_F(StrMethods, Predicates) {
    const Case cases[] = {
        {"('1a'.islower(), '1'.islower(), 'A1'.isupper(), 'aB'.isupper())", "(True, False, True, False)"},
        {"('Hello World'.istitle(), 'HEllo'.istitle(), ''.istitle())", "(True, False, False)"},
        {"(''.isspace(), ' \\t'.isspace(), ''.isprintable(), ''.isascii())", "(False, True, True, True)"},
        {"('\\u00b2'.isdecimal(), '\\u00b2'.isdigit(), '\\u00bd'.isnumeric(), '\\u00bd'.isdigit())",
         "(False, True, True, False)"},
        {"(''.isalpha(), 'ab'.isalpha(), 'a1'.isalnum(), ''.isdecimal())", "(False, True, True, False)"},
        {"('_x1'.isidentifier(), '1x'.isidentifier(), 'caf\\u00e9'.isascii())", "(True, False, False)"},
        {"'\\x07'.isprintable()", "False"},
    };
    runTable(cases);
}

// Translation tables are keyed by code point: 97 maps 'a' to 'x', None deletes 'b', and the
// unlisted 'c' is kept. maketrans turns one-character string keys into code points and leaves int
// keys alone; its third argument lists characters to delete. The single-argument form accepts an
// exact dict or frozendict and refuses their subtypes.
TEST_F(StrMethods, EncodeTranslateAndSize) {
    const Case cases[] = {
        {"'h\\u00e9'.encode()", "b'h\\xc3\\xa9'"},
        {"'h\\u00e9'.encode(errors='strict')", "b'h\\xc3\\xa9'"},
        {"'abc'.encode(encoding=1)", "TypeError: encode() argument 'encoding' must be str, not int"},
        {"'abc'.translate({97: 'x', 98: None})", "'xc'"},
        {"'abc'.translate(str.maketrans('ab', 'AB', 'c'))", "'AB'"},
        {"str.maketrans({'a': 1})", "{97: 1}"},
        {"str.maketrans(frozendict({'a': 'b', 5: None}))", "{97: 'b', 5: None}"},
        {"str.maketrans(type('D', (dict,), {})(a=1))",
         "TypeError: if you give only one argument to maketrans it must be a dict"},
        {"str.maketrans(type('F', (frozendict,), {})(a=1))",
         "TypeError: if you give only one argument to maketrans it must be a dict"},
        {"str.maketrans({'ab': 1})", "ValueError: string keys in translatetable must be of length 1"},
        {"str.maketrans('ab', 'a')", "ValueError: the first two maketrans arguments must have equal length"},
        {"'abc'.__sizeof__()", "44"},
        {"'\\u20ac\\u20ac'.__sizeof__()", "62"},
    };
    runTable(cases);
}

}  // namespace

// The 0x prefix counts towards the width, so %#08x of 255 has four padding zeros. A star takes its
// width or precision from the arguments ahead of the value. Errors name the argument by how it was
// passed: no number for a lone value, a number for a tuple item, the key for a mapping. A missing
// argument is reported before an unknown format letter, so 'abc%y' fails differently with 1 and
// with ().
TEST_F(StrMethods, PercentFormatting) {
    const Case cases[] = {
        {"'%s-%d' % ('a', 3)", "'a-3'"},
        {"'%5d|%-5d|%05d' % (42, 42, -42)", "'   42|42   |-0042'"},
        {"'%+d % d' % (5, 5)", "'+5  5'"},
        {"'%x %X %#x %#o %o' % (255, 255, 255, 8, -8)", "'ff FF 0xff 0o10 -10'"},
        {"'%#08x|%-#8x|' % (255, 255)", "'0x0000ff|0xff    |'"},
        {"'%.3d' % 7", "'007'"},
        {"'%.2f %e %g' % (3.14159, 12345.678, 0.0001)", "'3.14 1.234568e+04 0.0001'"},
        {"'%8.3f|%-8.2f|%+.1f' % (3.14159, 2.5, 1.0)", "'   3.142|2.50    |+1.0'"},
        {"'%d' % 3.9", "'3'"},
        {"'%r %a' % ('x', '\\u00e9')", "\"'x' '\\\\xe9'\""},
        {"'%.2s|%5s|%-5s|' % ('abc', 'ab', 'ab')", "'ab|   ab|ab   |'"},
        {"'%c%c' % (65, 'b')", "'Ab'"},
        {"'%*d|%-*d|%.*f' % (4, 1, 3, 2, 1, 2.25)", "'   1|2  |2.2'"},
        {"'%(a)s and %(b)d' % {'a': 'x', 'b': 2}", "'x and 2'"},
        {"'%(a(b)c)s' % {'a(b)c': 1}", "'1'"},
        {"'100%%' % ()", "'100%'"},
        {"'%s' % [1, 2]", "'[1, 2]'"},
        {"'%s %s' % ('a',)", "TypeError: not enough arguments for format string (got 1)"},
        {"'%s' % ('a', 'b')", "TypeError: not all arguments converted during string formatting (required 1, got 2)"},
        {"'x' % 5", "TypeError: not all arguments converted during string formatting (required 0, got 1)"},
        {"'%d' % 'a'", "TypeError: format argument: %d requires a real number, not str"},
        {"'%x' % (1.5,)", "TypeError: format argument 1: %x requires an integer, not float"},
        {"'%(k)x' % {'k': 1.5}", "TypeError: format argument 'k': %x requires an integer, not float"},
        {"'%c' % 'ab'", "TypeError: format argument: %c requires an integer or a unicode character, not a string of length 2"},
        {"'%c' % -1", "OverflowError: format argument: %c argument not in range(0x110000)"},
        {"'abc%y' % 1", "ValueError: unsupported format %y at position 3"},
        {"'abc%y' % ()", "TypeError: not enough arguments for format string (got 0)"},
        {"'%s %y' % (1,)", "TypeError: not enough arguments for format string (got 1)"},
        {"'%\\x07' % ()", "TypeError: not enough arguments for format string (got 0)"},
        {"'%' % 1", "ValueError: stray % at position 0"},
        {"'%(a' % {}", "ValueError: stray % or incomplete format key at position 0"},
        {"'%(a)s %s' % {'a': 1}", "ValueError: format requires a parenthesised mapping key at position 6"},
        {"'%(a)s' % 1", "TypeError: format requires a mapping, not int"},
        {"'%*d' % ('a', 1)", "TypeError: format argument 1: * requires int, not str"},
    };
    runTable(cases);
}

TEST(StrNumberText, DecimalAndSpaceTransform) {
    // The third column of behaviour is the cut: the first character that is neither ASCII, a
    // decimal digit nor a space turns into '?' and the rest is dropped, so the 2 after é is
    // missing from the result. The literal is split before that 2 because a hex escape would
    // otherwise swallow it.
    struct {
        const char *utf8;
        const char *want;
    } cases[] = {
        {"\xd9\xa1\xc2\xa0", "1 "},          // ARABIC-INDIC DIGIT ONE, NO-BREAK SPACE
        {"1x\xc3\xa9" "2", "1x?"},           // a letter beyond ASCII ends the copy
        {"plain", "plain"},
    };
    for (const auto &c : cases) {
        KvObject *in = KvUnicode_FromString(c.utf8);
        ASSERT_NE(in, nullptr);
        KvObject *out = _KvUnicode_TransformDecimalAndSpaceToASCII(in);
        ASSERT_NE(out, nullptr) << pendingMessage();
        EXPECT_STREQ(KvUnicode_AsUTF8(out), c.want);
        if (std::string(c.utf8) == "plain") {
            // Text that is already ASCII comes back as the same object. The call still hands over
            // a reference of its own, which is why out and in are both released below even when
            // they are equal.
            EXPECT_EQ(out, in);
        }
        Kv_DECREF(out);
        Kv_DECREF(in);
    }
}
