// tests/capi/codecs_test.cpp: the codec registry (search functions, name normalisation,
// the cache, encoder/decoder result checks), the standard error handlers, the _codecs
// module, encoding by name from str and bytes, the code-page codecs and the native
// locale and file-system converters.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using Case = kvtest::KavrelCode::Case;

// Codecs and helpers the cases below use. Test codec names start with "kvtest" so the
// encodings package answers None for them and the search function below is reached.
constexpr const char *kPrelude = R"(
import codecs, _codecs
seen = []
def _enc(s, errors='strict'):
    return (s.encode('latin-1'), len(s))
def _dec(b, errors='strict'):
    return (str(b, 'latin-1'), len(b))
def _raising(s, errors='strict'):
    raise ValueError('boom')
def _three(s, errors='strict'):
    return (b'', 0, 0)
def _to_str(s, errors='strict'):
    return ('text', len(s))
def _to_bytes(b, errors='strict'):
    return (b'raw', len(b))
_answers = {
    'kvtest-one': codecs.CodecInfo(_enc, _dec, name='kvtest-one'),
    'kvtest-plain': (_enc, _dec, None, None),
    'kvtest-raise': codecs.CodecInfo(_raising, _raising),
    'kvtest-three': codecs.CodecInfo(_three, _three),
    'kvtest-str': codecs.CodecInfo(_to_str, _to_bytes),
    'kvtest-bin': codecs.CodecInfo(_enc, _dec, _is_text_encoding=False),
    'kvtest-list': [_enc, _dec, None, None],
    'kvtest-short': (_enc, _dec, None),
}
def search(name):
    seen.append(name)
    return _answers.get(name)
codecs.register(search)
def notes(f, *a):
    try:
        f(*a)
    except Exception as e:
        return (type(e).__name__, str(e), getattr(e, '__notes__', None))
    return 'no error'
def err(f, *a):
    try:
        f(*a)
    except Exception as e:
        return '%s: %s' % (type(e).__name__, e)
    return 'no error'
)";

// Runs each case with the prelude already executed, so its test codecs, the seen log and the
// helpers err and notes are globals that the table rows can use. The search function is registered
// before a test body and unregistered after it, so a test must leave the name search bound to that
// same function.
class Codecs : public kvtest::KavrelCode {
public:
    // The base set-up has to come first, because exec runs the prelude in the environment it
    // prepares. The prelude ends up registering search, which is what TearDown undoes.
    void SetUp() override {
        KavrelCode::SetUp();
        exec(kPrelude);
    }
    void TearDown() override {
        // The function is fetched by name from the test's globals, so this must happen before the
        // base class tears down. A null result means the prelude never got as far as defining
        // search, and then there is nothing to unregister.
        KvObject *search = KvDict_GetItemString(globals, "search");
        if (search) {
            // EXPECT rather than ASSERT matters here: a failing ASSERT would return from the
            // function at once and skip the base TearDown below.
            EXPECT_EQ(KvCodec_Unregister(search), 0);
        }
        KavrelCode::TearDown();
    }
};

// The seen list shows what the search function was really asked for. 'KVTEST_ONE' reaches it as
// 'kvtest_one', which has no entry because the underscore is kept, while the error text still
// quotes the caller's spelling. The cache shows in len(seen) staying the same when 'KvTest-ONE' is
// looked up after 'kvtest-one'. A list of four items and a tuple of three are both refused, but a
// plain 4-tuple is returned as it is and works for encoding.
TEST_F(Codecs, LookupNormalisesCachesAndChecksResults) {
    // A row holds source text and the expected repr of its last expression, or 'Type: message'
    // when the source raises. Strings therefore appear with their quotes. Rows depend on those
    // above them: seen[-1] reads the name logged by the lookup in the row before, so inserting a
    // lookup between the two changes the answer.
    const Case cases[] = {
        // Spaces become hyphens and ASCII capitals are lowered; underscores stay.
        {"codecs.lookup('KVTEST ONE').name", "'kvtest-one'"},
        {"seen[-1]", "'kvtest-one'"},
        {"codecs.lookup('Kvtest-One') is codecs.lookup('kvtest-one')", "True"},
        {"n = len(seen)\ncodecs.lookup('KvTest-ONE')\nlen(seen) == n", "True"},
        {"codecs.lookup('KVTEST_ONE')", "LookupError: unknown encoding: KVTEST_ONE"},
        {"seen[-1]", "'kvtest_one'"},
        {"codecs.lookup('kvtest-list')", "TypeError: codec search functions must return 4-tuples"},
        {"codecs.lookup('kvtest-short')", "TypeError: codec search functions must return 4-tuples"},
        {"type(codecs.lookup('kvtest-plain')).__name__", "'tuple'"},
        {"'x'.encode('kvtest-plain')", "b'x'"},
        {"codecs.lookup('a\\x00b')", "ValueError: embedded null character"},
        {"codecs.lookup(1)", "TypeError: lookup() argument must be str, not int"},
        {"codecs.register(1)", "TypeError: argument must be callable"},
        {"codecs.lookup('UTF8').name", "'utf-8'"},
        {"codecs.lookup('latin1').name", "'iso8859-1'"},
        {"codecs.lookup('US-ASCII').name", "'ascii'"},
        {"codecs.lookup('no-such-encoding-here')", "LookupError: unknown encoding: no-such-encoding-here"},
    };
    runTable(cases);
}

// The first row puts 'kvtest-one' in the cache, and the third expects LookupError for the same
// name, which can happen only if unregistering also discards cached results. The fourth row
// unregisters search a second time and still expects None, so removing a function that is no
// longer registered is not an error. The last row registers search again, which restores the state
// SetUp left.
TEST_F(Codecs, UnregisterEmptiesTheCache) {
    const Case cases[] = {
        {"codecs.lookup('kvtest-one').name", "'kvtest-one'"},
        {"def other(name):\n    return None\ncodecs.register(other)\ncodecs.lookup('kvtest-one').name", "'kvtest-one'"},
        {"codecs.unregister(search)\ncodecs.lookup('kvtest-one')", "LookupError: unknown encoding: kvtest-one"},
        {"codecs.unregister(search)\ncodecs.unregister(other)", "None"},
        {"codecs.register(search)\ncodecs.lookup('kvtest-one').name", "'kvtest-one'"},
    };
    runTable(cases);
}

// A codec function must return a tuple of exactly two items, so the three items from
// 'kvtest-three' raise TypeError both ways. An exception raised inside a codec keeps its type and
// message and gains a note that names the codec as the caller spelled it, 'KVTEST-RAISE' included.
// The TypeError about the result tuple gets no note. codecs.encode and codecs.decode accept
// results of other types, which is why 'kvtest-str' passes there and fails through str.encode.
TEST_F(Codecs, EncoderAndDecoderResults) {
    // A doubled backslash here reaches the interpreter as a single one, so '\\xe9' in a row is the
    // one character U+00E9, and b'\\xc3\\xa9' is its two UTF-8 bytes. Calls that give no encoding
    // expect those bytes, so the default is UTF-8.
    const Case cases[] = {
        {"codecs.encode('abc', 'kvtest-one')", "b'abc'"},
        {"codecs.decode(b'\\xe9', 'kvtest-one') == '\\xe9'", "True"},
        {"_codecs.encode('abc')", "b'abc'"},
        {"_codecs.encode(obj='\\xe9', errors='strict')", "b'\\xc3\\xa9'"},
        {"_codecs.decode(b'\\xc3\\xa9', encoding='UTF-8') == '\\xe9'", "True"},
        {"_codecs.encode('x', encoding=1)", "TypeError: encode() argument 'encoding' must be str, not int"},
        {"_codecs.encode('x', 'utf-8', None)", "TypeError: encode() argument 'errors' must be str, not None"},
        {"codecs.encode('x', 'kvtest-three')", "TypeError: encoder must return a tuple (object, integer)"},
        {"codecs.decode(b'x', 'kvtest-three')", "TypeError: decoder must return a tuple (object,integer)"},
        {"notes(codecs.encode, 'x', 'kvtest-raise')",
         "('ValueError', 'boom', [\"encoding with 'kvtest-raise' codec failed\"])"},
        {"notes(codecs.decode, b'x', 'KVTEST-RAISE')",
         "('ValueError', 'boom', [\"decoding with 'KVTEST-RAISE' codec failed\"])"},
        {"notes(codecs.encode, 'x', 'kvtest-three')",
         "('TypeError', 'encoder must return a tuple (object, integer)', None)"},
        // str.encode and bytes.decode insist on text encodings and on str/bytes results.
        {"'x'.encode('kvtest-bin')",
         "LookupError: 'kvtest-bin' is not a text encoding; use codecs.encode() to handle arbitrary codecs"},
        {"b'x'.decode('kvtest-bin')",
         "LookupError: 'kvtest-bin' is not a text encoding; use codecs.decode() to handle arbitrary codecs"},
        {"codecs.encode('x', 'kvtest-bin')", "b'x'"},
        {"'x'.encode('kvtest-str')",
         "TypeError: 'kvtest-str' encoder returned 'str' instead of 'bytes'; use codecs.encode() to encode to "
         "arbitrary types"},
        {"b'x'.decode('kvtest-str')",
         "TypeError: 'kvtest-str' decoder returned 'bytes' instead of 'str'; use codecs.decode() to decode to "
         "arbitrary types"},
        {"codecs.decode(b'x', 'kvtest-str')", "b'raw'"},
    };
    runTable(cases);
}

// Handlers are called directly on hand-made exceptions, with no codec running, so ranges can be
// tested that a codec would not produce. The result is a pair: the replacement and the position at
// which to resume. That position need not be the end given: surrogatepass is told 0 to 1 but
// consumes all three bytes of ED A0 80 and answers 3, and surrogateescape takes four of five bytes
// and answers 4, leaving the last for another call.
TEST_F(Codecs, StandardHandlers) {
    // h looks a handler up by name and applies it at once. E, D and T build the encode, decode and
    // translate exceptions with the fixed reason 'r', which is the text that ends the messages
    // expected below when a handler raises the exception it was given.
    exec(R"(
def h(name, exc):
    return codecs.lookup_error(name)(exc)
def E(obj, start, end, enc='x'):
    return UnicodeEncodeError(enc, obj, start, end, 'r')
def D(obj, start, end, enc='x'):
    return UnicodeDecodeError(enc, obj, start, end, 'r')
def T(obj, start, end):
    return UnicodeTranslateError(obj, start, end, 'r')
)");
    // The replace handler gives one '?' or U+FFFD per character when encoding or translating, but
    // a single U+FFFD for a whole byte range when decoding, so bytes 2 to 5 give just one. The
    // question marks are written ?\?\? because two of them followed by a quote form a trigraph in
    // older C++ standards; \? is the same character. In the character references, 0xE9 is 233 and
    // 0x10FFFF is 1114111.
    const Case cases[] = {
        {"h('ignore', E('abcd', 1, 3))", "('', 3)"},
        {"h('ignore', D(b'abcd', 1, 3))", "('', 3)"},
        {"h('replace', D(b'0123456789', 2, 5)) == ('\\ufffd', 5)", "True"},
        {"h('replace', E('0123456789', 2, 5))", "('?\?\?', 5)"},
        {"h('replace', T('abc', 0, 2)) == ('\\ufffd\\ufffd', 2)", "True"},
        // Out-of-range positions are clamped to the object.
        {"h('replace', E('abcd', -3, 100))", "('?\?\?\?', 4)"},
        {"h('replace', E('', -3, 100))", "('', 0)"},
        {"h('xmlcharrefreplace', E('\\xe9\\U0010ffff', 0, 2))", "('&#233;&#1114111;', 2)"},
        {"h('xmlcharrefreplace', D(b'x', 0, 1))",
         "TypeError: don't know how to handle UnicodeDecodeError in error callback"},
        {"h('backslashreplace', E('\\xe9\\u20ac\\U0001f600', 0, 3))", "('\\\\xe9\\\\u20ac\\\\U0001f600', 3)"},
        {"h('backslashreplace', D(b'a\\xff', 1, 2))", "('\\\\xff', 2)"},
        {"h('backslashreplace', T('\\u20ac', 0, 1))", "('\\\\u20ac', 1)"},
        {"h('surrogatepass', E('\\ud800', 0, 1, 'utf-16-be'))", "(b'\\xd8\\x00', 1)"},
        {"h('surrogatepass', E('\\ud800', 0, 1, 'UTF32LE'))", "(b'\\x00\\xd8\\x00\\x00', 1)"},
        {"h('surrogatepass', E('\\ud800', 0, 1, 'utf-8'))", "(b'\\xed\\xa0\\x80', 1)"},
        {"h('surrogatepass', E('\\ud800', 0, 1, 'latin-1'))", "UnicodeEncodeError: 'latin-1' codec can't encode "
                                                              "character '\\ud800' in position 0: r"},
        {"h('surrogatepass', E('a', 0, 1, 'utf-8'))", "UnicodeEncodeError: 'utf-8' codec can't encode "
                                                      "character '\\x61' in position 0: r"},
        {"h('surrogatepass', D(b'\\xed\\xa0\\x80', 0, 1, 'utf_8')) == ('\\ud800', 3)", "True"},
        {"h('surrogateescape', D(b'\\x80\\x81\\x82\\x83\\x84', 0, 5)) == ('\\udc80\\udc81\\udc82\\udc83', 4)",
         "True"},
        {"h('surrogateescape', E('\\udcff', 0, 1))", "(b'\\xff', 1)"},
        {"type(err(h, 'surrogateescape', E('\\udc7f', 0, 1))).__name__", "'str'"},
        {"err(h, 'surrogateescape', E('\\udc7f', 0, 1))[:18]", "'UnicodeEncodeError'"},
        {"h('strict', 'x')", "TypeError: codec must pass exception instance"},
        {"h('ignore', ValueError())", "TypeError: don't know how to handle ValueError in error callback"},
        {"isinstance(err(h, 'strict', E('a', 0, 1)), str)", "True"},
        {"codecs.lookup_error('nope')", "LookupError: unknown error handler name 'nope'"},
        {"codecs.lookup_error('strict').__name__", "'strict_errors'"},
    };
    runTable(cases);
}

// The handler returns '<1>' and the end position for the bad character at index 1, so 'a\xe9b'
// becomes b'a<1>b', and the same function serves decoding too. The table removes the handler
// itself because TearDown unregisters only the search function. A second removal answers False,
// whereas a built-in handler such as strict cannot be removed at all.
TEST_F(Codecs, RegisteringAndRemovingHandlers) {
    const Case cases[] = {
        {"def angle(e):\n    return ('<%d>' % e.start, e.end)\ncodecs.register_error('kvtest.angle', angle)\n"
         "'a\\xe9b'.encode('ascii', 'kvtest.angle')",
         "b'a<1>b'"},
        {"b'a\\xffb'.decode('utf-8', 'kvtest.angle')", "'a<1>b'"},
        {"_codecs._unregister_error('kvtest.angle')", "True"},
        {"_codecs._unregister_error('kvtest.angle')", "False"},
        {"codecs.lookup_error('kvtest.angle')", "LookupError: unknown error handler name 'kvtest.angle'"},
        {"_codecs._unregister_error('strict')", "ValueError: cannot un-register built-in error handler 'strict'"},
        {"codecs.register_error('kvtest.bad', 1)", "TypeError: handler must be callable"},
        {"codecs.register_error(1, len)", "TypeError: register_error() argument 1 must be str, not int"},
    };
    runTable(cases);
}

// The second item of a result counts consumed input: characters for utf_8_encode, so 1 for U+00E9,
// but bytes for readbuffer_encode, so 2. With final false, utf_8_decode stops before the
// unfinished byte C3 and reports 1, letting a caller pass that byte again with more data; with
// final true the same byte is an error. latin_1_decode accepts an unknown handler name because
// every byte maps to a character and no handler is needed.
TEST_F(Codecs, CodecsModuleFunctions) {
    // _normalize_encoding turns a run of separators into one underscore, drops runs at either end
    // and keeps case and dots, so '-+ -' leaves an empty string. In the code_page_encode(-1, 5)
    // row both arguments are bad and the TypeError wins, so argument types are checked before the
    // code page number.
    const Case cases[] = {
        {"_codecs.utf_8_decode(b'a\\xc3', None, False)", "('a', 1)"},
        {"err(_codecs.utf_8_decode, b'a\\xc3', None, True)[:18]", "'UnicodeDecodeError'"},
        {"_codecs.utf_8_decode(b'a\\xc3', 'replace', True) == ('a\\ufffd', 2)", "True"},
        {"_codecs.utf_8_encode('\\xe9')", "(b'\\xc3\\xa9', 1)"},
        {"_codecs.latin_1_decode(b'\\xe9', 'no-such-handler') == ('\\xe9', 1)", "True"},
        {"_codecs.ascii_decode(b'ab\\xff', 'ignore')", "('ab', 3)"},
        {"_codecs.escape_encode(b\"'\\n\\x80A\\\"\")", "(b'\\\\\\'\\\\n\\\\x80A\"', 5)"},
        {"_codecs.readbuffer_encode('\\xe9')", "(b'\\xc3\\xa9', 2)"},
        {"_codecs._normalize_encoding('  Latin 1 ')", "'Latin_1'"},
        {"_codecs._normalize_encoding('utf-8')", "'utf_8'"},
        {"_codecs._normalize_encoding(encoding='ISO--8859...1')", "'ISO_8859...1'"},
        {"_codecs._normalize_encoding('-+ -')", "''"},
        {"_codecs.utf_8_encode(1)", "TypeError: utf_8_encode() argument 1 must be str, not int"},
        {"_codecs.utf_8_encode('x', 1)", "TypeError: utf_8_encode() argument 2 must be str or None, not int"},
        {"_codecs.utf_8_decode('x')", "TypeError: a bytes-like object is required, not 'str'"},
        {"_codecs.ascii_decode()", "TypeError: ascii_decode expected at least 1 argument, got 0"},
        {"_codecs.ascii_decode(b'', None, 1)", "TypeError: ascii_decode expected at most 2 arguments, got 3"},
        {"_codecs.register_error('x')", "TypeError: register_error expected 2 arguments, got 1"},
        {"_codecs.escape_encode('x')", "TypeError: escape_encode() argument 1 must be bytes, not str"},
        {"_codecs.code_page_decode(-1, b'')", "ValueError: invalid code page number"},
        {"_codecs.code_page_encode(-1, 'x')", "ValueError: invalid code page number"},
        {"_codecs.code_page_encode(2**40, 'x')", "OverflowError: Kavrel int too large to convert to C int"},
        // The code page is argument 1, so the text and errors are 2 and 3 in the messages.
        {"_codecs.code_page_encode(-1, 5)", "TypeError: code_page_encode() argument 2 must be str, not int"},
        {"_codecs.code_page_encode(1252, 'x', 5)",
         "TypeError: code_page_encode() argument 3 must be str or None, not int"},
        {"_codecs.code_page_decode(1252, b'x', 5)",
         "TypeError: code_page_decode() argument 3 must be str or None, not int"},
        {"_codecs.mbcs_encode('x', 5)", "TypeError: mbcs_encode() argument 2 must be str or None, not int"},
        {"_codecs.mbcs_decode(b'x', 5)", "TypeError: mbcs_decode() argument 2 must be str or None, not int"},
    };
    runTable(cases);
}

// Spelling is forgiving: ' Utf_8 ' with spaces, capitals and an underscore still means UTF-8.
// Decoding empty bytes returns '' even for an unknown codec, so no lookup takes place in that
// case. The mbcs row expects UTF-8 bytes, which holds only where the system's ANSI code page is
// UTF-8. The incremental decoder keeps the lone C3 back, returns '' for it, and completes U+00E9
// when A9 arrives.
TEST_F(Codecs, EncodingByName) {
    const Case cases[] = {
        {"'\\xe9'.encode('UTF8')", "b'\\xc3\\xa9'"},
        {"'\\xe9'.encode(' Utf_8 ')", "b'\\xc3\\xa9'"},
        {"'\\xe9'.encode('ISO-8859-1')", "b'\\xe9'"},
        {"'\\xe9'.encode('Latin-1')", "b'\\xe9'"},
        {"'a'.encode('US-ASCII')", "b'a'"},
        {"'\\xe9'.encode('mbcs')", "b'\\xc3\\xa9'"},
        {"'x'.encode('utf-8-sig')", "b'\\xef\\xbb\\xbfx'"},
        {"b'\\xef\\xbb\\xbfx'.decode('utf-8-sig')", "'x'"},
        {"b'\\xe9'.decode('latin1') == '\\xe9'", "True"},
        {"b'a\\xffb'.decode('ascii', 'replace') == 'a\\ufffdb'", "True"},
        {"b'a\\xff'.decode('utf-8', 'surrogateescape') == 'a\\udcff'", "True"},
        {"'a\\udcff'.encode('utf-8', 'surrogateescape')", "b'a\\xff'"},
        {"'\\ud800'.encode('utf-8', 'surrogatepass')", "b'\\xed\\xa0\\x80'"},
        {"'\\u0101'.encode('ascii', 'xmlcharrefreplace')", "b'&#257;'"},
        {"'\\u0101'.encode('latin-1', 'backslashreplace')", "b'\\\\u0101'"},
        {"'\\u0101'.encode('latin-1', 'ignore')", "b''"},
        {"'\\u0101'.encode('ascii', 'kvtest-no-such')", "LookupError: unknown error handler name 'kvtest-no-such'"},
        {"'x'.encode('no-such-codec')", "LookupError: unknown encoding: no-such-codec"},
        {"b''.decode('no-such-codec')", "''"},
        {"d = codecs.getincrementaldecoder('utf-8')()\n(d.decode(b'\\xc3'), d.decode(b'\\xa9') == '\\xe9')",
         "('', True)"},
        {"e = codecs.getincrementalencoder('latin-1')()\ne.encode('\\xe9')", "b'\\xe9'"},
        {"list(codecs.iterdecode([b'a\\xc3', b'\\xa9'], 'utf-8')) == ['a', '\\xe9']", "True"},
    };
    runTable(cases);
}

// Expected values include the system's own behaviour: the English 'No mapping' text, and the
// best-fit letter 'a' for U+0101 under replace where a '?' might be expected. A strict failure
// reports start 0 and end 0, and since the message prints end minus one, it reads '0--1'.
TEST_F(Codecs, CodePages) {
    // With final false, decoding b'a\xffb' stops at the bad byte and returns ('a', 1) even under
    // replace; with final true the byte is replaced and all three are consumed. U+1F600 counts as
    // one consumed character. A handler's string must be ASCII, so '\xe9' is refused although code
    // page 1252 can represent it. For page 99999 only the exception type is compared, not the text
    // after it.
    const Case cases[] = {
        {"_codecs.code_page_decode(65001, b'\\xc3\\xa9') == ('\\xe9', 2)", "True"},
        {"_codecs.code_page_decode(65001, b'')", "('', 0)"},
        {"_codecs.code_page_decode(65001, b'\\xc3', None, False)", "('', 0)"},
        {"e = err(_codecs.code_page_decode, 65001, b'\\xc3', 'strict', True)\ne",
         "\"UnicodeDecodeError: 'cp65001' codec can't decode bytes in position 0--1: No mapping for the "
         "Unicode character exists in the target code page.\""},
        {"_codecs.code_page_decode(65001, b'\\xc3', 'replace', True) == ('\\ufffd', 1)", "True"},
        {"_codecs.code_page_decode(65001, b'a\\xffb', 'replace', True) == ('a\\ufffdb', 3)", "True"},
        {"_codecs.code_page_decode(65001, b'a\\xffb', 'replace', False)", "('a', 1)"},
        {"_codecs.code_page_decode(1252, b'\\x80') == ('\\u20ac', 1)", "True"},
        {"_codecs.code_page_encode(1252, '\\u20ac')", "(b'\\x80', 1)"},
        {"_codecs.code_page_encode(1252, '')", "(b'', 0)"},
        {"try:\n    _codecs.code_page_encode(1252, 'x\\u0101')\nexcept UnicodeEncodeError as e:\n"
         "    r = (e.encoding, e.start, e.end, e.reason)\nr",
         "('cp1252', 0, 0, 'invalid character')"},
        {"_codecs.code_page_encode(1252, '\\u0101', 'replace')", "(b'a', 1)"},
        {"_codecs.code_page_encode(1252, 'x\\u0101', 'backslashreplace')", "(b'x\\\\u0101', 2)"},
        {"_codecs.code_page_encode(1252, '\\U0001f600', 'backslashreplace')", "(b'\\\\U0001f600', 1)"},
        {"codecs.register_error('kvtest.wide', lambda e: ('\\xe9', e.end))\n"
         "try:\n    _codecs.code_page_encode(1252, '\\u0101', 'kvtest.wide')\nexcept UnicodeEncodeError as e:\n"
         "    r = (e.start, e.end, e.reason)\nr",
         "(0, 1, 'unable to encode error handler result to ASCII')"},
        {"_codecs.mbcs_encode('\\xe9')", "(b'\\xc3\\xa9', 1)"},
        {"_codecs.mbcs_decode(b'\\xc3\\xa9\\xc3', None, False) == ('\\xe9', 2)", "True"},
        {"'\\u20ac'.encode('cp1252')", "b'\\x80'"},
        {"err(_codecs.code_page_decode, 99999, b'x')[:8]", "'OSError:'"},
    };
    runTable(cases);
}

// The decoder's wide buffer doubles for a replacement while it holds fewer than 2^62 units
// and takes just what is needed otherwise; any length past 2^62 - 1 units is refused. So a
// buffer of 2^61 units or more can no longer double into the range.
TEST(CodecsNative, CodePageDecoderGrowthLimits) {
    // The braces give the 1 the type Kv_ssize_t before it is shifted; a plain 1 << 61 would shift
    // an int, which is too narrow for it.
    constexpr Kv_ssize_t k61 = Kv_ssize_t{1} << 61, k62 = Kv_ssize_t{1} << 62;
    // length is the present size, required the size needed, and want the new size or -1 for
    // refusal. From 2^61 - 1, doubling gives 2^62 - 2, which is within the limit; from 2^61 it
    // gives 2^62, one too many. Doubling only below 2^62 also keeps the product inside a signed
    // 64-bit value, since 2 * (2^62 - 1) is 2^63 - 2.
    const struct {
        Kv_ssize_t length, required, want;
    } cases[] = {
        {0, 5, 5},                       // doubling nothing gives nothing
        {16, 17, 32},
        {16, 40, 40},                    // twice is not enough: what is needed
        {k61 - 1, k61, 2 * k61 - 2},     // the last doubling that fits
        {k61, k61 + 1, -1},              // twice would be 2^62
        {k62 - 2, k62 - 1, -1},          // still below 2^62: doubles, and so passes the limit
        {k61 - 1, k62 - 1, k62 - 1},     // needed beyond twice: exactly the limit
        {k61 - 1, k62, -1},              // one past it
        {k62, k62 + 1, -1},              // not below 2^62: the required length, past the limit
    };
    // Only sizes are passed in, so limits near 2^62 can be tested without a buffer that large.
    // EXPECT lets the remaining rows run after a failure, and the two inputs are printed to
    // identify the row.
    for (const auto &c : cases)
        EXPECT_EQ(kv::codePageHandlerGrowth(c.length, c.required), c.want) << c.length << " " << c.required;
}

// The native interface: converters, locale codec, by-name decoding and the lookups.
TEST(CodecsNative, ConvertersAndLocale) {
    // One native call and its expected outcome. The call returns either a reference that the loop
    // below releases or null with an exception pending. The lambdas capture by reference, so the
    // objects they use must stay alive until the loop has finished.
    struct Probe {
        const char *what;
        std::function<KvObject *()> call;
        const char *error;   // null: success expected
    };
    // The length is passed explicitly because the text contains a NUL; a function that measures
    // the string itself would stop after 'a'.
    KvObject *nulStr = KvUnicode_FromStringAndSize("a\0b", 3);
    KvObject *nulBytes = KvBytes_FromStringAndSize("a\0b", 3);
    KvObject *number = KvLong_FromLong(5);
    ASSERT_TRUE(nulStr && nulBytes && number);
    KvObject *out = nullptr;
    // The converter reports failure by returning 0 with an exception pending, not by returning
    // null. The wording differs by direction: str to bytes complains of a null byte, and bytes to
    // str of a null character.
    EXPECT_EQ(KvUnicode_FSConverter(nulStr, &out), 0);
    EXPECT_EQ(pendingMessage(), "ValueError: embedded null byte");
    EXPECT_EQ(KvUnicode_FSDecoder(nulBytes, &out), 0);
    EXPECT_EQ(pendingMessage(), "ValueError: embedded null character");
    KvObject *ok = KvUnicode_FromString("p\xc3\xa9");
    // Success is 0x20000 here rather than 1, so a caller should test for non-zero. The converter
    // leaves a bytes object in out, which the caller must release.
    ASSERT_EQ(KvUnicode_FSConverter(ok, &out), 0x20000) << pendingMessage();
    ASSERT_TRUE(KvBytes_Check(out));
    EXPECT_EQ(std::string(KvBytes_AS_STRING(out)), "p\xc3\xa9");
    // Passing null with the same out pointer asks the converter to let go of the bytes object and
    // reset the pointer, so out needs no release at the end of the test.
    EXPECT_EQ(KvUnicode_FSConverter(nullptr, &out), 1);  // the clean-up call
    EXPECT_EQ(out, nullptr);

    // In the 'short' probe the length 1 stops at 'b' instead of the terminator of "ab", and that
    // mismatch is reported with the null byte message. EncodeCodePage gets both a bad page and a
    // non-string, and the type error is the one raised. Decoding zero bytes succeeds although the
    // codec does not exist, because nothing has to be decoded.
    const Probe probes[] = {
        {"FromEncodedObject(int)", [&] { return KvUnicode_FromEncodedObject(number, nullptr, nullptr); },
         "TypeError: decoding to str: need a bytes-like object, int found"},
        {"FromEncodedObject(str)", [&] { return KvUnicode_FromEncodedObject(ok, nullptr, nullptr); },
         "TypeError: decoding str is not supported"},
        {"AsEncodedString(int)", [&] { return KvUnicode_AsEncodedString(number, "utf-8", nullptr); },
         "TypeError: bad argument type for built-in operation"},
        {"DecodeLocaleAndSize short", [&] { return KvUnicode_DecodeLocaleAndSize("ab", 1, nullptr); },
         "ValueError: embedded null byte"},
        {"DecodeLocaleAndSize replace", [&] { return KvUnicode_DecodeLocaleAndSize("ab", 2, "replace"); },
         "ValueError: unsupported error handler"},
        {"EncodeLocale NUL", [&] { return KvUnicode_EncodeLocale(nulStr, nullptr); },
         "ValueError: embedded null character"},
        {"EncodeCodePage(int)", [&] { return KvUnicode_EncodeCodePage(-1, number, nullptr); },
         "TypeError: bad argument type for built-in operation"},
        {"SearchEncoding(null)", [&] { return _KvCodec_SearchEncoding(nullptr); },
         "TypeError: bad argument type for built-in operation"},
        {"LookupError(null) is strict", [&] { return KvCodec_LookupError(nullptr); }, nullptr},
        {"Decode size 0", [&] { return KvUnicode_Decode("", 0, "no-such-codec", nullptr); }, nullptr},
        {"DecodeLocale", [&] { return KvUnicode_DecodeLocale("abc", "strict"); }, nullptr},
        {"EncodeFSDefault", [&] { return KvUnicode_EncodeFSDefault(ok); }, nullptr},
    };
    for (const Probe &p : probes) {
        KvObject *result = p.call();
        if (p.error) {
            EXPECT_EQ(result, nullptr) << p.what;
            EXPECT_EQ(pendingMessage(), p.error) << p.what;
        } else {
            // The message is streamed, and so pendingMessage is evaluated, only when this
            // expectation fails; it then shows why the call returned null.
            EXPECT_NE(result, nullptr) << p.what << ": " << pendingMessage();
        }
        // The X form accepts null, so one release covers expected failures, successes and a call
        // that succeeds when it should have failed.
        Kv_XDECREF(result);
    }
    EXPECT_EQ(KvCodec_KnownEncoding("utf-8"), 1);
    EXPECT_EQ(KvCodec_KnownEncoding("no-such-codec"), 0);
    // Asking about an unknown encoding must answer 0 without leaving the LookupError from the
    // search pending, or it would surface in a later, unrelated call.
    EXPECT_FALSE(KvErr_Occurred());
    // Null and "strict" must yield the very same object, so the pointers are compared rather than
    // the behaviour. Each lookup returns its own reference, hence two releases even though both
    // point to one handler.
    KvObject *strict = KvCodec_LookupError(nullptr);
    KvObject *named = KvCodec_LookupError("strict");
    EXPECT_EQ(strict, named);
    Kv_XDECREF(strict);
    Kv_XDECREF(named);
    // Plain releases are enough here because the ASSERTs above stop the test if any of these is
    // null; for ok, a null would have made the converter return 1 instead of 0x20000.
    Kv_DECREF(ok);
    Kv_DECREF(nulStr);
    Kv_DECREF(nulBytes);
    Kv_DECREF(number);
}

// Start-up canonicalised the configured file-system codec through the registry.
TEST(CodecsNative, FileSystemCodec) {
    // The test only reads what interpreter start-up has already stored, so it depends on the
    // configuration the test program starts with and changes nothing itself.
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // This has to be an ASSERT because the lines below dereference fs_codec.
    ASSERT_NE(interp->fs_codec, nullptr);
    EXPECT_STREQ(interp->fs_codec->encoding_name, "utf-8");
    EXPECT_EQ(interp->fs_codec->is_utf8, 1);
    ASSERT_NE(Kv_FileSystemDefaultEncoding, nullptr);
    EXPECT_STREQ(Kv_FileSystemDefaultEncoding, "utf-8");

    // The configured handler (surrogatepass on this system) lets a lone surrogate round trip.
    EXPECT_STREQ(interp->fs_codec->errors_name, "surrogatepass");
    // ED A0 80 is the three-byte pattern for D800: 0xD000 from the first byte plus 0x20 shifted
    // left by 6, which is 0x800. Strict UTF-8 refuses surrogates, so the decode succeeds only
    // through the handler, giving two characters with the surrogate at index 1.
    KvObject *text = KvUnicode_DecodeFSDefault("a\xed\xa0\x80");
    ASSERT_NE(text, nullptr) << pendingMessage();
    EXPECT_EQ(KvUnicode_READ_CHAR(text, 1), 0xD800u);
    // Encoding must restore the same four bytes, so a file name holding such a sequence survives
    // the trip through str and back.
    KvObject *back = KvUnicode_EncodeFSDefault(text);
    ASSERT_NE(back, nullptr) << pendingMessage();
    EXPECT_EQ(std::string(KvBytes_AS_STRING(back)), "a\xed\xa0\x80");
    Kv_DECREF(back);
    Kv_DECREF(text);

    struct NameCase {
        const char *given;
        const char *canonical;   // null: the lookup fails
    };
    const NameCase names[] = {{"UTF8", "utf-8"}, {"Latin-1", "iso8859-1"}, {"no such codec", nullptr}};
    for (const NameCase &n : names) {
        Kv_wchar *field = nullptr;
        size_t len = 0;
        ASSERT_EQ(_Kv_UTF8ToWideAlloc(n.given, static_cast<Kv_ssize_t>(std::strlen(n.given)), &field, &len, 1), 0);
        // The function gets the address of field so that it can put the canonical spelling in
        // place of the given one: 'Latin-1' goes in and 'iso8859-1' comes out. Afterwards field
        // must be read again, not any earlier copy of the pointer.
        int r = _KvConfig_NormalizeCodecName(&field, "filesystem_encoding");
        if (n.canonical) {
            ASSERT_EQ(r, 0) << n.given << ": " << pendingMessage();
            char *utf8 = nullptr;
            size_t n8 = 0, pos = 0;
            // The wide result is converted back to UTF-8 so that EXPECT_STREQ can compare it with
            // the narrow literal; the temporary buffer is freed as soon as that is done.
            ASSERT_EQ(_Kv_WideToUTF8Alloc(field, &utf8, &n8, &pos, 1, 1), 0);
            EXPECT_STREQ(utf8, n.canonical) << n.given;
            KvMem_RawFree(utf8);
        } else {
            EXPECT_EQ(r, -1) << n.given;
            // The expected text is written out for the single failing name, spaces included, so
            // another failing row would need its own message.
            EXPECT_EQ(pendingMessage(), "LookupError: unknown encoding: no such codec");
        }
        // The caller owns field whether normalising succeeded or failed, so it is freed on both
        // paths, once per row.
        KvMem_RawFree(field);
    }
}

}  // namespace
