// tests/capi/bytes_methods_test.cpp: the bytes methods seen from Kavrel code — searching,
// prefix tests, splitting, joining, replacing, padding, stripping, translation, case
// mapping, the predicates and decode — with their argument errors and the rule that an
// unchanged exact bytes comes back as the very same object.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/bytes.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// Short expressions run as Kavrel code, and their printed result, or the error's type and message,
// is compared with the expected text. Tables of such pairs go to runTable, while exec defines
// names that later rows or eval calls in the same test rely on. Identity checks stand outside the
// tables and set an exact bytes object, which may be handed back as it is, against an instance of
// a subclass B, which is usually turned into plain bytes. The last test needs no interpreter code
// and calls the native search helpers on raw buffers.
class BytesMethods : public kvtest::KavrelCode {};
using Case = kvtest::KavrelCode::Case;

TEST_F(BytesMethods, SearchAndCount) {
    // Bounds work as in slices: find(b'c', -2) on six bytes starts at 4 and finds 5, and rfind(99,
    // 0, 5) leaves out the c at 5 and so gives 2. An empty needle matches at each gap, four in
    // b'abc', but not from a start past the end. Matches counted do not overlap, so b'aaa' holds
    // b'aa' once. The two rows that look into dir(__builtins__) expect 2 on either branch, so they
    // hold whether or not the name is there.
    const Case cases[] = {
        {"b'abc'.find(98)", "1"},
        {"b'abc'.find(b'b')", "1"},
        {"b'abcabc'.rfind(b'bc')", "4"},
        {"b'abcabc'.rfind(99, 0, 5)", "2"},
        {"b'abcabc'.find(b'c', -2)", "5"},
        {"b'abc'.find(b'c', None, 2)", "-1"},
        {"b'abc'.rfind(b'')", "3"},
        {"b'abc'.find(b'', 5)", "-1"},
        {"b'abc'.count(b'')", "4"},
        {"b'aaa'.count(b'aa')", "1"},
        {"b'aaaa'.count(97, 1)", "3"},
        {"b'\\xff\\x80\\xff'.count(b'\\xff')", "2"},
        {"b'abc'.find(bytearray(b'c')) if 'bytearray' in dir(__builtins__) else 2", "2"},
        {"b'abc'.find(memoryview(b'c')) if 'memoryview' in dir(__builtins__) else 2", "2"},
        {"b'abc'.index(b'x')", "ValueError: subsection not found"},
        {"b'abc'.rindex(b'x')", "ValueError: subsection not found"},
        {"b'abca'.rindex(b'a')", "3"},
        {"b'abc'.find(256)", "ValueError: byte must be in range(0, 256)"},
        {"b'abc'.count(-1)", "ValueError: byte must be in range(0, 256)"},
        {"b'abc'.find('b')", "TypeError: argument should be integer or bytes-like object, not 'str'"},
        {"b'abc'.find()", "TypeError: find expected at least 1 argument, got 0"},
        {"b'abc'.count(b'a', 1, 2, 3)", "TypeError: count expected at most 3 arguments, got 4"},
        {"b'abc'.find(b'a', 'x')", "TypeError: slice indices must be integers or have an __index__ method"},
        {"98 in b'abc'", "True"},
        {"b'' in b'abc'", "True"},
        {"b'bd' in b'abc'", "False"},
        {"300 in b'abc'", "ValueError: byte must be in range(0, 256)"},
        {"'a' in b'abc'", "TypeError: a bytes-like object is required, not 'str'"},
    };
    runTable(cases);
}

// The engine switches strategy with the lengths; the answers must not change with it.
TEST_F(BytesMethods, LongHaystacks) {
    // The needle sits behind 20000 pairs, at 40000. b'ab' occurs 20000 times before it, three
    // times inside it and 100 times after it, hence the 20103 below. In big, a b follows each run
    // of 99 a's, so a needle of 100 a's comes close again and again without matching.
    exec("h = b'ab' * 20000 + b'abcabcabcx' + b'ab' * 100\n"
         "n = b'abcabcabcx'\n"
         "big = (b'a' * 99 + b'b') * 400\n");
    // The needle of 110 a's fits a run of 120 at eleven places: the first is 3000 and the last is
    // 3000 + 120 - 110 = 3010. In the last row 10000 a's hold 2500 matches of four, since the
    // count skips past each match.
    const Case cases[] = {
        {"h.find(n)", "40000"},
        {"h.rfind(n)", "40000"},
        {"h.count(n)", "1"},
        {"h.count(b'ab')", "20103"},
        {"big.count(b'a' * 99 + b'b')", "400"},
        {"big.find(b'a' * 100)", "-1"},
        {"(b'x' * 3000 + b'a' * 120).find(b'a' * 110)", "3000"},
        {"(b'x' * 3000 + b'a' * 120).rfind(b'a' * 110)", "3010"},
        {"(b'aa' * 5000).count(b'aaaa')", "2500"},
    };
    runTable(cases);
}

TEST_F(BytesMethods, PrefixesAndSuffixes) {
    // An empty prefix or suffix matches up to the length of the object and no further, so start 3
    // succeeds on b'abc' and start 4 fails. The window is cut first: endswith(b'll', 0, 4) looks
    // at b'hell'. A tuple is tried item by item, so the str in (b'x', 'a') raises once b'x' has
    // failed to match, and an empty tuple gives False.
    const Case cases[] = {
        {"b'abc'.startswith((b'x', b'ab'))", "True"},
        {"b'abc'.startswith(())", "False"},
        {"b'abc'.startswith(b'', 3)", "True"},
        {"b'abc'.startswith(b'', 4)", "False"},
        {"b'abc'.endswith(b'', 4)", "False"},
        {"b'hello'.endswith(b'll', 0, 4)", "True"},
        {"b'hello'.endswith(b'lo', -2)", "True"},
        {"b'abc'.startswith('a')", "TypeError: startswith first arg must be bytes or a tuple of bytes, not str"},
        {"b'abc'.endswith(1)", "TypeError: endswith first arg must be bytes or a tuple of bytes, not int"},
        {"b'abc'.startswith((b'x', 'a'))", "TypeError: a bytes-like object is required, not 'str'"},
        {"b'abc'.removeprefix(b'ab')", "b'c'"},
        {"b'abc'.removesuffix(b'bc')", "b'a'"},
        {"b'abc'.removesuffix(b'abcd')", "b'abc'"},
        {"b'abc'.removeprefix('a')", "TypeError: a bytes-like object is required, not 'str'"},
    };
    runTable(cases);
    exec("s = b'abc'\nclass B(bytes): pass\nt = B(b'abc')\n");
    // With nothing to remove, the result is the object itself and not an equal copy, whether the
    // affix is empty or simply absent.
    EXPECT_EQ(eval("s.removeprefix(b'') is s and s.removesuffix(b'x') is s"), "True");
    EXPECT_EQ(eval("s.removeprefix(b'ab') is b'abc'[2:]"), "True");  // the shared one-byte object
    // The subclass instance loses no bytes either, yet the result must be exact bytes, so it
    // cannot be t.
    EXPECT_EQ(eval("(type(t.removeprefix(b'')), t.removeprefix(b'') is t)"), "(<class 'bytes'>, False)");
}

TEST_F(BytesMethods, SplitPartitionAndLines) {
    // Without a separator, runs of whitespace count as one and leave no empty pieces, whereas b','
    // keeps the empty piece between two commas. Once maxsplit is used up the rest stays as it was,
    // trailing blanks included: split(None, 1) leaves b'b c  '. The byte 0x1c does not split. For
    // splitlines, \r\n is one line end but \n\r is two, which puts an empty line between a and b.
    const Case cases[] = {
        {"b'a,b,,c'.split(b',')", "[b'a', b'b', b'', b'c']"},
        {"b'a,'.split(b',')", "[b'a', b'']"},
        {"b',a'.rsplit(b',')", "[b'', b'a']"},
        {"b'a,b,c'.rsplit(b',', 1)", "[b'a,b', b'c']"},
        {"b'a--b--c'.split(b'--')", "[b'a', b'b', b'c']"},
        {"b'a--b--c'.rsplit(b'--', maxsplit=1)", "[b'a--b', b'c']"},
        {"b'a b  c '.split()", "[b'a', b'b', b'c']"},
        {"b'a b c  '.split(None, 1)", "[b'a', b'b c  ']"},
        {"b'  a b c'.rsplit(maxsplit=1)", "[b'  a b', b'c']"},
        {"b''.split()", "[]"},
        {"b' \\t\\x0b\\x0c\\r\\n'.split()", "[]"},
        {"b'a\\x1cb'.split()", "[b'a\\x1cb']"},
        {"b''.split(b',')", "[b'']"},
        {"b'x'.split(b'')", "ValueError: empty separator"},
        {"b'x'.split('x')", "TypeError: a bytes-like object is required, not 'str'"},
        {"len(b','.join([b'a'] * 20).split(b','))", "20"},
        {"b'abc'.partition(b'b')", "(b'a', b'b', b'c')"},
        {"b'abc'.partition(b'x')", "(b'abc', b'', b'')"},
        {"b'abc'.rpartition(b'x')", "(b'', b'', b'abc')"},
        {"b'a.b.c'.rpartition(b'.')", "(b'a.b', b'.', b'c')"},
        {"b'a.b.c'.partition(b'.b')", "(b'a', b'.b', b'.c')"},
        {"b''.partition(b'')", "ValueError: empty separator"},
        {"b'a\\r\\nb'.splitlines()", "[b'a', b'b']"},
        {"b'a\\r\\nb'.splitlines(keepends=True)", "[b'a\\r\\n', b'b']"},
        {"b'a\\n\\rb'.splitlines()", "[b'a', b'', b'b']"},
        {"b'abc\\n'.splitlines()", "[b'abc']"},
        {"b''.splitlines()", "[]"},
    };
    runTable(cases);
    exec("s = b'no separator here'\nw = b'nospace'\nclass B(bytes): pass\nt = B(b'plain')\n");
    // A split that cuts nothing returns the subject as its one piece. s has spaces, so it needs a
    // limit of 0 to stay whole, while w has none and stays whole under the whitespace split.
    EXPECT_EQ(eval("s.split(b',')[0] is s and s.split(b' ', 0)[0] is s and w.split()[0] is w"), "True");
    EXPECT_EQ(eval("s.rsplit(b',')[0] is s and w.rsplit()[0] is w and w.splitlines()[0] is w"), "True");
    EXPECT_EQ(eval("s.partition(b',')[0] is s and s.rpartition(b',')[2] is s"), "True");
    // The two methods differ for a subclass: split turns the uncut piece into exact bytes, while
    // partition puts t itself into the tuple.
    EXPECT_EQ(eval("(type(t.split()[0]), t.partition(b',')[0] is t)"), "(<class 'bytes'>, True)");
    exec("line = b'abc\\n'\n");
    // With the line end kept, the piece spans all four bytes and can be the same object; without
    // it the piece is three bytes long and has to be a new one.
    EXPECT_EQ(eval("(line.splitlines(True)[0] is line, line.splitlines()[0] is line)"), "(True, False)");
}

// A split list starts with room for min(maxsplit + 1, 12) pieces and only grows past 12;
// splitlines starts empty and grows as lists do. The room shows through __sizeof__.
TEST_F(BytesMethods, SplitListStartsWithItsPresetRoom) {
    // slots takes the size of an empty list away and divides by 8, the bytes one item pointer
    // takes, so it gives the room reserved and not the number of items. many splits into 20
    // pieces, enough to outgrow the preset.
    exec("def slots(l): return (l.__sizeof__() - [].__sizeof__()) // 8\n"
         "many = b','.join([b'x'] * 20)\n");
    // A limit of 1 gives room for 2 pieces, 10 gives 11, and 11 reaches the cap of 12. The room
    // does not depend on the pieces found: b''.split() yields none and still has 12 slots. The
    // last row has two lines in 4 slots, which shows growth from an empty list.
    const Case cases[] = {
        {"slots(b'a b'.split())", "12"},
        {"slots(b'a b'.rsplit())", "12"},
        {"slots(b''.split())", "12"},
        {"slots(b'abc'.split())", "12"},
        {"slots(b'a,b'.split(b','))", "12"},
        {"slots(b'a,b'.rsplit(b','))", "12"},
        {"slots(b'a--b'.split(b'--'))", "12"},
        {"slots(b'a--b'.rsplit(b'--'))", "12"},
        {"slots(bytearray(b'a b').split())", "12"},
        {"slots(bytearray(b'a,b').rsplit(b','))", "12"},
        {"slots(b'a b c'.split(maxsplit=1))", "2"},
        {"slots(b'a b c'.rsplit(None, 0))", "1"},
        {"slots(b'a,b'.split(b',', 10))", "11"},
        {"slots(b'a,b'.split(b',', 11))", "12"},
        {"slots(many.split(b','))", "20"},
        {"slots(many.rsplit(b','))", "20"},
        {"many.rsplit(b',') == [b'x'] * 20", "True"},
        {"slots(b'a\\nb'.splitlines())", "4"},
    };
    runTable(cases);
}

TEST_F(BytesMethods, Join) {
    // Any iterable will do, a generator included. The error names the position of the bad item
    // counted from zero, so the int after eleven good items is item 11.
    const Case cases[] = {
        {"b', '.join([b'a', b'b', b'c'])", "b'a, b, c'"},
        {"b''.join((b'x', b'y'))", "b'xy'"},
        {"b'-'.join([])", "b''"},
        {"b'-'.join(x for x in [b'a', b'b'])", "b'a-b'"},
        {"b'.'.join([b'x'] * 12)", "b'x.x.x.x.x.x.x.x.x.x.x.x'"},
        {"b'-'.join([b'a', 'b'])", "TypeError: sequence item 1: expected a bytes-like object, str found"},
        {"b'-'.join([b'a'] * 11 + [3])", "TypeError: sequence item 11: expected a bytes-like object, int found"},
        {"b'-'.join(5)", "TypeError: can only join an iterable"},
    };
    runTable(cases);
    exec("one = b'only'\nclass B(bytes): pass\nsub = B(b'sub')\n");
    // A single exact bytes item is returned without a copy, and the separator plays no part. A
    // subclass item is copied, because join must give exact bytes.
    EXPECT_EQ(eval("b'-'.join([one]) is one"), "True");
    EXPECT_EQ(eval("(b'-'.join([sub]) is sub, type(b'-'.join([sub])))"), "(False, <class 'bytes'>)");
}

TEST_F(BytesMethods, Replace) {
    // An empty pattern matches before each byte and once at the end, so three bytes take four
    // insertions, and a count of 2 stops after the second. The scan runs from the left without
    // overlap, which turns b'aaa' into b'ba'. The rows cover replacements that shorten, keep and
    // lengthen the text, each with a one-byte and a two-byte pattern.
    const Case cases[] = {
        {"b'aaa'.replace(b'aa', b'b')", "b'ba'"},
        {"b'abc'.replace(b'', b'-')", "b'-a-b-c-'"},
        {"b'abc'.replace(b'', b'-', 2)", "b'-a-bc'"},
        {"b''.replace(b'', b'xy')", "b'xy'"},
        {"b'a.b.c'.replace(b'.', b'')", "b'abc'"},
        {"b'a.b.c'.replace(b'.', b'', 1)", "b'ab.c'"},
        {"b'a--b--c'.replace(b'--', b'')", "b'abc'"},
        {"b'abab'.replace(b'a', b'x')", "b'xbxb'"},
        {"b'abab'.replace(b'ab', b'xy', 1)", "b'xyab'"},
        {"b'a.b'.replace(b'.', b'::')", "b'a::b'"},
        {"b'a--b--c'.replace(b'--', b'+++', count=1)", "b'a+++b--c'"},
        {"b'a'.replace('a', b'b')", "TypeError: a bytes-like object is required, not 'str'"},
        {"b'a'.replace(b'a')", "TypeError: replace expected at least 2 arguments, got 1"},
    };
    runTable(cases);
    exec("s = b'keep'\n");
    // Four ways to change nothing: no match, a count of 0, an empty pattern with an empty
    // replacement, and a pattern longer than the subject. Each must hand back s.
    EXPECT_EQ(eval("s.replace(b'x', b'y') is s and s.replace(b'e', b'E', 0) is s"), "True");
    EXPECT_EQ(eval("s.replace(b'', b'') is s and s.replace(b'longer!', b'') is s"), "True");
}

TEST_F(BytesMethods, PaddingAndTabs) {
    // Three fill bytes cannot be halved: width 4 puts one on the left, width 5 puts two there.
    // zfill moves a sign to the front only if it is the first byte, so b'4-2' is padded like plain
    // text. For tabs the column starts again after \n and \r: in b'ab\rc\td' the c stands in
    // column 0, so the tab adds three blanks to reach 4. A tab size of 0 or less removes the tab.
    const Case cases[] = {
        {"b'a'.center(4)", "b' a  '"},
        {"b'ab'.center(5, b'*')", "b'**ab*'"},
        {"b'ab'.ljust(4, b'.')", "b'ab..'"},
        {"b'ab'.rjust(4)", "b'  ab'"},
        {"b'-42'.zfill(5)", "b'-0042'"},
        {"b'+'.zfill(5)", "b'+0000'"},
        {"b''.zfill(5)", "b'00000'"},
        {"b'4-2'.zfill(5)", "b'004-2'"},
        {"b'ab'.ljust()", "TypeError: ljust expected at least 1 argument, got 0"},
        {"b'ab'.center(4, b' ', 1)", "TypeError: center expected at most 2 arguments, got 3"},
        {"b'ab'.ljust(4, b'xy')",
         "TypeError: ljust(): argument 2 must be a byte string of length 1, not a bytes object of length 2"},
        {"b'ab'.rjust(4, 32)", "TypeError: rjust() argument 2 must be a byte string of length 1, not int"},
        {"b'ab'.center(4, None)", "TypeError: center() argument 2 must be a byte string of length 1, not None"},
        {"b'ab'.ljust('4')", "TypeError: 'str' object cannot be interpreted as an integer"},
        {"b'a\\tb'.expandtabs()", "b'a       b'"},
        {"b'a\\tb\\n\\tc'.expandtabs(4)", "b'a   b\\n    c'"},
        {"b'ab\\rc\\td'.expandtabs(tabsize=4)", "b'ab\\rc   d'"},
        {"b'a\\tb'.expandtabs(0)", "b'ab'"},
        {"b'a\\tb'.expandtabs(-3)", "b'ab'"},
    };
    runTable(cases);
    exec("s = b'same'\nclass B(bytes): pass\nt = B(b'same')\n");
    // A width no greater than the length asks for no padding, so s comes back. The subclass below
    // still gets a plain copy.
    EXPECT_EQ(eval("s.center(2) is s and s.ljust(4) is s and s.rjust(0) is s and s.zfill(1) is s"), "True");
    EXPECT_EQ(eval("(t.ljust(2) is t, type(t.ljust(2)), t.ljust(2) == t)"), "(False, <class 'bytes'>, True)");
    // expandtabs builds a new object even though s holds no tab, so callers cannot count on
    // identity here.
    EXPECT_EQ(eval("s.expandtabs() is s"), "False");
}

TEST_F(BytesMethods, StripAndTranslate) {
    // The argument of strip is a set of bytes, not a prefix, so the order in b'yx' does not
    // matter. translate leaves out the bytes to delete and maps the rest: b'abc' without c becomes
    // b'xy'. When maketrans meets the same source byte twice the later pair wins, so entry 97 is
    // 121, the y.
    const Case cases[] = {
        {"b'  ab  '.strip()", "b'ab'"},
        {"b'  ab  '.lstrip()", "b'ab  '"},
        {"b'  ab  '.rstrip(None)", "b'  ab'"},
        {"b'xxabxx'.strip(b'x')", "b'ab'"},
        {"b'xyabyx'.lstrip(b'yx')", "b'abyx'"},
        {"b'xxxx'.strip(b'x')", "b''"},
        {"b'\\x1c ab'.strip()", "b'\\x1c ab'"},
        {"b'ab'.strip('a')", "TypeError: a bytes-like object is required, not 'str'"},
        {"b'ab'.strip(b'a', b'b')", "TypeError: strip expected at most 1 argument, got 2"},
        {"b'abc'.translate(None, b'b')", "b'ac'"},
        {"b'abc'.translate(None, delete=b'ac')", "b'b'"},
        {"b'abc'.translate(bytes.maketrans(b'ab', b'xy'))", "b'xyc'"},
        {"b'abc'.translate(bytes.maketrans(b'ab', b'xy'), b'c')", "b'xy'"},
        {"b'abc'.translate(b'x' * 255)", "ValueError: translation table must be 256 characters long"},
        {"b'abc'.translate()", "TypeError: translate expected at least 1 argument, got 0"},
        {"len(bytes.maketrans(b'', b''))", "256"},
        {"bytes.maketrans(b'aa', b'xy')[97]", "121"},
        {"bytes.maketrans(b'ab', b'xyz')", "ValueError: maketrans arguments must have same length"},
        {"bytes.maketrans(b'ab')", "TypeError: maketrans expected 2 arguments, got 1"},
        {"bytes.maketrans(b'a', b'b', b'c')", "TypeError: maketrans expected 2 arguments, got 3"},
        {"bytes.maketrans('a', b'b')", "TypeError: a bytes-like object is required, not 'str'"},
    };
    runTable(cases);
    exec("s = b'ab'\nident = bytes.maketrans(b'', b'')\n");
    EXPECT_EQ(eval("s.strip() is s and s.strip(b'x') is s"), "True");
    // ident maps each byte to itself, so a table may be given and s still comes back: what counts
    // is whether a byte changed, not whether a table was passed.
    EXPECT_EQ(eval("s.translate(ident) is s and s.translate(None) is s and s.translate(None, b'z') is s"),
              "True");
    EXPECT_EQ(eval("s.translate(bytes.maketrans(b'a', b'A')) is s"), "False");
}

TEST_F(BytesMethods, CaseMappingAndPredicates) {
    // Case changes touch ASCII letters alone, so 0xe9 and 0xc9 pass through. The case predicates
    // need at least one letter: b'a1' is lower but b'1' is not. On empty input the predicates
    // tested give False, except isascii, which gives True.
    const Case cases[] = {
        {"b'aBC dEF'.title()", "b'Abc Def'"},
        {"b'hello World'.capitalize()", "b'Hello world'"},
        {"b'aB\\xe9\\xc9'.swapcase()", "b'Ab\\xe9\\xc9'"},
        {"b'aB\\xe9'.upper()", "b'AB\\xe9'"},
        {"b'aB\\xc9'.lower()", "b'ab\\xc9'"},
        {"(b'Ab Cd'.istitle(), b'AB'.istitle(), b''.istitle(), b'A'.istitle())", "(True, False, False, True)"},
        {"(b'a1'.islower(), b'1'.islower(), b'aB'.islower(), b''.islower())", "(True, False, False, False)"},
        {"(b'A1'.isupper(), b'a'.isupper())", "(True, False)"},
        {"(b'ab1'.isalnum(), b'ab'.isalpha(), b'a1'.isalpha(), b'09'.isdigit(), b''.isdigit())",
         "(True, True, False, True, False)"},
        {"(b' \\t\\n'.isspace(), b'\\x1c'.isspace(), b''.isspace())", "(True, False, False)"},
        {"(b''.isascii(), b'abc'.isascii(), b'a\\x80'.isascii())", "(True, True, False)"},
        {"b'ab'.upper(1)", "TypeError: bytes.upper() takes no arguments (1 given)"},
        {"(bytes.capitalize.__doc__, bytearray.capitalize.__doc__)",
         "('B.capitalize() -> copy of B', 'B.capitalize() -> copy of B')"},
    };
    runTable(cases);
    exec("s = b'abc'\ne = b''\n");
    // lower makes a new object even when no byte changes. The empty results below are identical
    // for another reason: empty bytes is one shared object.
    EXPECT_EQ(eval("s.lower() is s"), "False");
    EXPECT_EQ(eval("e.upper() is e and e.title() is e"), "True");
}

TEST_F(BytesMethods, DecodeAndConversions) {
    // Codec names are matched loosely, so 'UTF_8' works. A name with a null character is refused
    // instead of being cut short at it. None is not accepted as a default for errors.
    const Case cases[] = {
        {"b'abc'.decode()", "'abc'"},
        {"b'\\xc3\\xa9'.decode() == '\\xe9'", "True"},
        {"b'\\xc3\\xa9'.decode('UTF_8') == b'\\xe9'.decode('latin-1')", "True"},
        {"ord(b'\\xe9'.decode(encoding='latin1'))", "233"},
        {"b'x'.decode('no-such-codec')", "LookupError: unknown encoding: no-such-codec"},
        {"b'\\xe9'.decode('ascii')",
         "UnicodeDecodeError: 'ascii' codec can't decode byte 0xe9 in position 0: ordinal not in range(128)"},
        {"b'abc'.decode('ascii')", "'abc'"},
        {"b'a\\xffb'.decode('utf-8', 'replace') == 'a\\ufffdb'", "True"},
        {"b'a\\xffb'.decode(errors='ignore')", "'ab'"},
        {"b'x'.decode(1)", "TypeError: decode() argument 'encoding' must be str, not int"},
        {"b'x'.decode('utf-8', None)", "TypeError: decode() argument 'errors' must be str, not None"},
        {"b'x'.decode('utf-8\\x00')", "ValueError: embedded null character"},
        {"b'abc'.__bytes__()", "b'abc'"},
        {"b'abc'.__getnewargs__()", "(b'abc',)"},
    };
    runTable(cases);
    exec("s = b'xyz'\nclass B(bytes): pass\nt = B(b'xyz')\n");
    EXPECT_EQ(eval("s.__bytes__() is s"), "True");
    EXPECT_EQ(eval("(type(t.__bytes__()), t.__bytes__() is t, type(t.__getnewargs__()[0]))"),
              "(<class 'bytes'>, False, <class 'bytes'>)");
}

TEST_F(BytesMethods, HexText) {
    // Blanks may stand between pairs of digits but not inside one, so '0 1' fails at position 1.
    // An odd number of digits has its own message, while a bad character is reported by its
    // position, 3 in '01a\xe9'. For hex, a positive group size counts from the right, giving
    // b9:01ef, and a negative one from the left, giving b901:ef.
    const Case cases[] = {
        {"bytes.fromhex('B9 01EF')", "b'\\xb9\\x01\\xef'"},
        {"bytes.fromhex(' 01 ')", "b'\\x01'"},
        {"bytes.fromhex(b'\\tab\\n')", "b'\\xab'"},
        {"bytes.fromhex('')", "b''"},
        {"bytes.fromhex('0 1')", "ValueError: non-hexadecimal number found in fromhex() arg at position 1"},
        {"bytes.fromhex('zz')", "ValueError: non-hexadecimal number found in fromhex() arg at position 0"},
        {"bytes.fromhex('abc')", "ValueError: fromhex() arg must contain an even number of hexadecimal digits"},
        {"bytes.fromhex('01a\\xe9')", "ValueError: non-hexadecimal number found in fromhex() arg at position 3"},
        {"bytes.fromhex(5)", "TypeError: fromhex() argument must be str or bytes-like, not int"},
        {"b'\\xb9\\x01\\xef'.hex()", "'b901ef'"},
        {"b'\\xb9\\x01\\xef'.hex(':', 2)", "'b9:01ef'"},
        {"b'\\xb9\\x01\\xef'.hex(':', bytes_per_sep=-2)", "'b901:ef'"},
        {"b''.hex('-')", "''"},
    };
    runTable(cases);
    exec("class B(bytes): pass\n");
    // fromhex is called on the class and builds an instance of that class, though the repr still
    // shows plain bytes.
    EXPECT_EQ(eval("(type(B.fromhex('ab')).__name__, B.fromhex('ab'))"), "('B', b'\\xab')");
}

TEST(BytesHelpers, FindInRawBuffers) {
    const char hay[] = "xyzab";
    // offset is added to a position that was found but not to the -1 of a miss: "ab" at 3 with
    // offset 10 gives 13. The empty needle is found at 0 from the left and at 5 from the right,
    // hence 7 and 12 with offset 7. In the last row the needle is longer than the five bytes
    // searched.
    struct {
        const char *needle;
        Kv_ssize_t m, offset, find, rfind;
    } cases[] = {
        {"ab", 2, 10, 13, 13},  // a needle that ends the haystack
        {"xy", 2, 0, 0, 0},
        {"", 0, 7, 7, 12},
        {"q", 1, 0, -1, -1},
        {"xyzabc", 6, 0, -1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_KvBytes_Find(hay, 5, c.needle, c.m, c.offset), c.find) << c.needle;
        EXPECT_EQ(_KvBytes_ReverseFind(hay, 5, c.needle, c.m, c.offset), c.rfind) << c.needle;
    }
}

}  // namespace
