// tests/capi/codecs2_test.cpp: the UTF-16/32, UTF-7, escape and charmap codecs, character
// translation, bytes %-formatting and bytes escape decoding. Each native entry point is
// exposed to Kavrel code as a probe function, so the cases read as tables of expressions
// whose results (or "Type: message" errors) are compared as text.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "bytes_format.h"
#include "internal/unicode.h"
#include "fail_alloc.h"
#include "kavrel_fixture.h"
#include "unicode_codecs.h"

namespace {

using kvtest::pendingMessage;
using Case = kvtest::KavrelCode::Case;

// Takes over one reference to every argument, so probes can pass freshly made objects without
// cleaning up. A null result means the native call failed: the extras are dropped and null is
// returned, which leaves the pending error to reach the Kavrel caller.
KvObject *wrap(KvObject *result, KvObject *a = nullptr, KvObject *b = nullptr, KvObject *c = nullptr) {
    if (!result) {
        Kv_XDECREF(a);
        Kv_XDECREF(b);
        Kv_XDECREF(c);
        return nullptr;
    }
    // With no extras the result is handed back bare rather than as a one-element tuple.
    if (!a) return result;
    // The last extra given decides the tuple size, so extras must be filled from the left: a, then
    // b, then c. The originals are released afterwards whether or not the packing worked.
    KvObject *t = c ? KvTuple_Pack(4, result, a, b, c) : b ? KvTuple_Pack(3, result, a, b) : KvTuple_Pack(2, result, a);
    Kv_DECREF(result);
    Kv_DECREF(a);
    Kv_XDECREF(b);
    Kv_XDECREF(c);
    return t;
}

// utf16_decode(data, errors, byteorder, final) -> (str, byteorder, consumed); utf32 alike.
template <KvObject *(*Fn)(const char *, Kv_ssize_t, const char *, int *, Kv_ssize_t *)>
KvObject *unitDecode(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    int bo, final;
    // In the format, y# fills a pointer and a length, so data may hold zero bytes; z turns None
    // into a null errors pointer; p stores a truth value as an int.
    if (!KvArg_ParseTuple(args, "y#zip", &data, &n, &errors, &bo, &final)) return nullptr;
    // The -1 marks "not reported". A final call passes no consumed pointer, so rows with
    // final=True end in -1, while utf16_decode(b'A\x00B', None, -1, False) ends in 2.
    Kv_ssize_t consumed = -1;
    // The byte order goes in and comes back through bo. The call stands in its own statement
    // because C++ does not fix the order in which arguments are evaluated: written inside wrap's
    // argument list, bo and consumed could be read before the decoder had set them.
    KvObject *s = Fn(data, n, errors, &bo, final ? nullptr : &consumed);
    return wrap(s, KvLong_FromLong(bo), KvLong_FromSsize_t(consumed));
}

// The codec is a template argument, so each instantiation is a plain function whose address can
// sit in the probe table, with no state to carry along.
template <KvObject *(*Fn)(KvObject *, const char *, int)>
KvObject *unitEncode(KvObject *, KvObject *args) {
    KvObject *str;
    const char *errors;
    int bo;
    // O accepts any object, which leaves the type check to the encoder itself. The row
    // utf16_encode(b'x', None, 0) depends on this: its TypeError has to come from the native
    // function and not from argument parsing.
    if (!KvArg_ParseTuple(args, "Ozi", &str, &errors, &bo)) return nullptr;
    return Fn(str, errors, bo);
}

// utf7_decode / raw_decode(data, errors, final) -> (str, consumed)
template <KvObject *(*Fn)(const char *, Kv_ssize_t, const char *, Kv_ssize_t *)>
KvObject *statefulDecode(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    int final;
    if (!KvArg_ParseTuple(args, "y#zp", &data, &n, &errors, &final)) return nullptr;
    // Starting from n makes a final call, which passes no pointer, report the whole input:
    // utf7_decode(b'+-', None, True) gives 2. A partial call gets a smaller number when the tail
    // is held back, as in b'a+AK' giving 1.
    Kv_ssize_t consumed = n;  // left alone when everything was decoded
    KvObject *s = Fn(data, n, errors, final ? nullptr : &consumed);
    return wrap(s, KvLong_FromSsize_t(consumed));
}

// For METH_ONEARG entries: the argument arrives as the object itself, not in a tuple, and goes on
// unchecked, so a wrong type is refused by the native function, as in ue_encode(5).
template <KvObject *(*Fn)(KvObject *)>
KvObject *oneArg(KvObject *, KvObject *arg) {
    return Fn(arg);
}

// ue_core(data, errors, final) -> (str, consumed, first invalid value, its offset or None)
KvObject *ueCore(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    int final;
    if (!KvArg_ParseTuple(args, "y#zp", &data, &n, &errors, &final)) return nullptr;
    Kv_ssize_t consumed = n;
    // Neither output has a starting value. The decoder is relied on to write both, with a null
    // firstPtr standing for "no invalid escape seen".
    int first;
    const char *firstPtr;
    KvObject *s = _KvUnicode_DecodeUnicodeEscapeInternal2(data, n, errors, final ? nullptr : &consumed, &first, &firstPtr);
    // The pointer becomes an offset into data so that it can be compared as text. For the four
    // bytes \777 it points at the first 7, giving 1. None needs a new reference because wrap
    // releases everything it is handed.
    KvObject *at = firstPtr ? KvLong_FromSsize_t(firstPtr - data) : Kv_NewRef(Kv_None);
    return wrap(s, KvLong_FromSsize_t(consumed), KvLong_FromLong(first), at);
}

// Goes through the public entry point, where an invalid escape ends up as a warning; ueCore
// instead returns the recorded value and offset, so the two probes check detection and reporting
// apart.
KvObject *ueDecode(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "y#z", &data, &n, &errors)) return nullptr;
    return KvUnicode_DecodeUnicodeEscape(data, n, errors);
}

// charmap_decode(data, errors, mapping or None)
KvObject *charmapDecode(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    KvObject *mapping;
    if (!KvArg_ParseTuple(args, "y#zO", &data, &n, &errors, &mapping)) return nullptr;
    // None stands for a null mapping, a case of its own: bytes then decode to the characters of
    // the same code, as the row for b'\xe9\xff' giving 'éÿ' shows.
    return KvUnicode_DecodeCharmap(data, n, mapping == Kv_None ? nullptr : mapping, errors);
}

KvObject *charmapEncode(KvObject *, KvObject *args) {
    KvObject *str, *mapping;
    const char *errors;
    // U lets only str through, so the encoder is not tried with other types here. The mapping
    // stays unchecked because dicts, encoding maps and plain objects with __getitem__ are all
    // passed in.
    if (!KvArg_ParseTuple(args, "UzO", &str, &errors, &mapping)) return nullptr;
    return _KvUnicode_CharmapEncodeWithErrors(str, mapping == Kv_None ? nullptr : mapping, errors);
}

KvObject *translate(KvObject *, KvObject *args) {
    KvObject *str, *mapping;
    const char *errors;
    // Both objects are parsed with O so that a bytes subject gets as far as KvUnicode_Translate,
    // whose own "must be str, not bytes" error is one of the rows.
    if (!KvArg_ParseTuple(args, "OOz", &str, &mapping, &errors)) return nullptr;
    return KvUnicode_Translate(str, mapping, errors);
}

// bfmt(format bytes, args, as_bytearray)
KvObject *bytesFormat(KvObject *, KvObject *args) {
    const char *fmt;
    Kv_ssize_t n;
    KvObject *fargs;
    // The flag is optional (after the | in the format), and parsing leaves the variable untouched
    // when it is missing, so it needs this default: a call with two arguments returns bytes.
    int asArray = 0;
    if (!KvArg_ParseTuple(args, "y#O|p", &fmt, &n, &fargs, &asArray)) return nullptr;
    return _KvBytes_PercentFormat(fmt, n, fargs, asArray);
}

// bescape(data, errors) -> (bytes, first invalid value, its offset or None)
KvObject *bytesEscape(KvObject *, KvObject *args) {
    const char *data, *errors;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "y#z", &data, &n, &errors)) return nullptr;
    // As in ueCore, the decoder fills both outputs, and the pointer is turned into an offset or
    // None.
    int first;
    const char *firstPtr;
    KvObject *b = _KvBytes_DecodeEscape2(data, n, errors, &first, &firstPtr);
    KvObject *at = firstPtr ? KvLong_FromSsize_t(firstPtr - data) : Kv_NewRef(Kv_None);
    return wrap(b, KvLong_FromLong(first), at);
}

// Takes the bytes apart with macros that do not check the type, so callers must pass a bytes
// object; the rows that use bdecode do. Unlike bescape, this route reports a bad escape as a
// warning.
KvObject *bytesDecodeWarn(KvObject *, KvObject *arg) {
    return KvBytes_DecodeEscape(KvBytes_AS_STRING(arg), KvBytes_GET_SIZE(arg), nullptr, 0, nullptr);
}

// The flag has to match how the function reads its second parameter: METH_ARGTUPLE for those that
// parse a tuple, METH_ONEARG for oneArg and bytesDecodeWarn, which use the object directly. The
// row of nulls ends the loop in SetUp and must stay last. The array has static storage, so entries
// outlive the function objects made from them.
KvMethodEntry probes[] = {
    {"utf16_decode", KV_CFUNC(unitDecode<KvUnicode_DecodeUTF16Stateful>), METH_ARGTUPLE, nullptr},
    {"utf32_decode", KV_CFUNC(unitDecode<KvUnicode_DecodeUTF32Stateful>), METH_ARGTUPLE, nullptr},
    {"utf16_encode", KV_CFUNC(unitEncode<_KvUnicode_EncodeUTF16>), METH_ARGTUPLE, nullptr},
    {"utf32_encode", KV_CFUNC(unitEncode<_KvUnicode_EncodeUTF32>), METH_ARGTUPLE, nullptr},
    {"utf7_decode", KV_CFUNC(statefulDecode<KvUnicode_DecodeUTF7Stateful>), METH_ARGTUPLE, nullptr},
    {"utf7_encode", KV_CFUNC(oneArg<_KvUnicode_EncodeUTF7Bytes>), METH_ONEARG, nullptr},
    {"ue_core", KV_CFUNC(ueCore), METH_ARGTUPLE, nullptr},
    {"ue_decode", KV_CFUNC(ueDecode), METH_ARGTUPLE, nullptr},
    {"ue_encode", KV_CFUNC(oneArg<KvUnicode_AsUnicodeEscapeString>), METH_ONEARG, nullptr},
    {"raw_decode", KV_CFUNC(statefulDecode<_KvUnicode_DecodeRawUnicodeEscapePartial>), METH_ARGTUPLE, nullptr},
    {"raw_encode", KV_CFUNC(oneArg<KvUnicode_AsRawUnicodeEscapeString>), METH_ONEARG, nullptr},
    {"charmap_decode", KV_CFUNC(charmapDecode), METH_ARGTUPLE, nullptr},
    {"charmap_encode", KV_CFUNC(charmapEncode), METH_ARGTUPLE, nullptr},
    {"build_map", KV_CFUNC(oneArg<KvUnicode_BuildEncodingMap>), METH_ONEARG, nullptr},
    {"translate", KV_CFUNC(translate), METH_ARGTUPLE, nullptr},
    {"bfmt", KV_CFUNC(bytesFormat), METH_ARGTUPLE, nullptr},
    {"bescape", KV_CFUNC(bytesEscape), METH_ARGTUPLE, nullptr},
    {"bdecode", KV_CFUNC(bytesDecodeWarn), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Puts each probe into the globals in which the cases run, under its table name. A new native
// function therefore needs only a probe and a table row before cases can call it.
class Codecs2 : public kvtest::KavrelCode {
public:
    void SetUp() override {
        // The base class goes first because the loop below writes into the globals it provides.
        KavrelCode::SetUp();
        for (KvMethodEntry *m = probes; m->ml_name; ++m) {
            KvObject *f = KvCFunction_New(m, nullptr);
            // A fatal failure in SetUp makes GoogleTest skip the test body, so cases do not run
            // with some probes missing.
            ASSERT_NE(f, nullptr) << pendingMessage();
            KvDict_SetItemString(globals, m->ml_name, f);
            // The dictionary takes its own reference, so the one from KvCFunction_New is given up
            // right after.
            Kv_DECREF(f);
        }
    }
};

// Covers byte order marks, surrogate pairs, and the difference between final and partial input. A
// cut-off unit or a lone high surrogate at the end is an error when final is True; when it is
// False, decoding stops before it and consumed says where to resume.
TEST_F(Codecs2, UTF16Decode) {
    const Case cases[] = {
        // marks: found and reported only when the order given is 0
        {"utf16_decode(b'\\xff\\xfeA\\x00', None, 0, True)", "('A', -1, -1)"},
        {"utf16_decode(b'\\xfe\\xff\\x00A', None, 0, True)", "('A', 1, -1)"},
        {"utf16_decode(b'A\\x00', None, 0, True)", "('A', 0, -1)"},
        {"utf16_decode(b'\\xff\\xfeA\\x00', None, -1, True)", "('\\ufeffA', -1, -1)"},
        {"utf16_decode(b'\\xff\\xfe', None, 0, False)", "('', -1, 2)"},
        {"utf16_decode(b'\\x00A\\x00\\xe9\\x20\\xac', None, 1, True)", "('Aé€', 1, -1)"},
        {"utf16_decode(b'=\\xd8\\x00\\xde', None, -1, True)", "('😀', -1, -1)"},
        {"utf16_decode(b'a\\x00=\\xd8\\x00\\xdeb\\x00', None, -1, True)", "('a😀b', -1, -1)"},
        // errors, with byte offsets from the start of the input
        {"utf16_decode(b'\\x00\\xdc', None, -1, True)",
         "UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 0-1: illegal encoding"},
        {"utf16_decode(b'=\\xd8A\\x00', None, -1, True)",
         "UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 0-1: illegal UTF-16 surrogate"},
        {"utf16_decode(b'=\\xd8', None, -1, True)",
         "UnicodeDecodeError: 'utf-16-le' codec can't decode bytes in position 0-1: unexpected end of data"},
        {"utf16_decode(b'=\\xd8', None, -1, False)", "('', -1, 0)"},
        {"utf16_decode(b'A\\x00B', None, -1, True)",
         "UnicodeDecodeError: 'utf-16-le' codec can't decode byte 0x42 in position 2: truncated data"},
        {"utf16_decode(b'A\\x00B', None, -1, False)", "('A', -1, 2)"},
        {"utf16_decode(b'\\xd8=', None, 1, True)",
         "UnicodeDecodeError: 'utf-16-be' codec can't decode bytes in position 0-1: unexpected end of data"},
        // through the registered handlers; the unit after a bad high surrogate is decoded again
        {"utf16_decode(b'=\\xd8A\\x00', 'replace', -1, True)", "('�A', -1, -1)"},
        {"utf16_decode(b'\\x00\\xdcA\\x00', 'ignore', -1, True)", "('A', -1, -1)"},
    };
    runTable(cases);
}

// Same result shape as UTF-16, with four-byte units. The limits are checked at their edges:
// 0x110000 is the first value past the Unicode range and 0xD800 the first surrogate.
TEST_F(Codecs2, UTF32Decode) {
    // In the last row only the bad middle unit is replaced and decoding goes on at the next four
    // bytes, so A and B both survive. The three-byte rows show a short unit reported as consumed 0
    // when partial and as truncated data when final.
    const Case cases[] = {
        {"utf32_decode(b'\\xff\\xfe\\x00\\x00A\\x00\\x00\\x00', None, 0, True)", "('A', -1, -1)"},
        {"utf32_decode(b'\\x00\\x00\\xfe\\xff\\x00\\x01\\xf6\\x00', None, 0, True)", "('😀', 1, -1)"},
        {"utf32_decode(b'\\xe9\\x00\\x00\\x00\\xac\\x20\\x00\\x00', None, -1, True)", "('é€', -1, -1)"},
        {"utf32_decode(b'\\x00\\x00\\x11\\x00', None, -1, True)",
         "UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-3: code point not in range(0x110000)"},
        {"utf32_decode(b'\\x00\\xd8\\x00\\x00', None, -1, True)",
         "UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-3: code point in surrogate code "
         "point range(0xd800, 0xe000)"},
        {"utf32_decode(b'A\\x00\\x00', None, -1, False)", "('', -1, 0)"},
        {"utf32_decode(b'A\\x00\\x00', None, -1, True)",
         "UnicodeDecodeError: 'utf-32-le' codec can't decode bytes in position 0-2: truncated data"},
        {"utf32_decode(b'A\\x00\\x00\\x00\\x00\\xd8\\x00\\x00B\\x00\\x00\\x00', 'replace', -1, True)",
         "('A�B', -1, -1)"},
    };
    runTable(cases);
}

// Order 0 writes a mark followed by the machine's own order, so the rows expecting \xff\xfe hold
// on little-endian hosts. An explicit order writes no mark, which is why the empty string gives
// two bytes for order 0 and none for order 1.
TEST_F(Codecs2, UTF16AndUTF32Encode) {
    const Case cases[] = {
        {"utf16_encode('A', None, 0)", "b'\\xff\\xfeA\\x00'"},
        {"utf16_encode('A', None, 1)", "b'\\x00A'"},
        {"utf16_encode('', None, 0)", "b'\\xff\\xfe'"},
        {"utf16_encode('', None, 1)", "b''"},
        {"utf16_encode('\\U0001f600', None, -1)", "b'=\\xd8\\x00\\xde'"},
        {"utf16_encode('\\u20ac\\U0001f600', None, 1)", "b' \\xac\\xd8=\\xde\\x00'"},
        {"utf32_encode('A', None, -1)", "b'A\\x00\\x00\\x00'"},
        {"utf32_encode('\\u20ac', None, 0)", "b'\\xff\\xfe\\x00\\x00\\xac \\x00\\x00'"},
        {"utf32_encode('\\U0001f600', None, 1)", "b'\\x00\\x01\\xf6\\x00'"},
        // lone surrogates go to the handler one character at a time
        {"utf16_encode('a\\ud800b', None, -1)",
         "UnicodeEncodeError: 'utf-16-le' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
        {"utf16_encode('a\\ud800\\udc00b', 'replace', -1)", "b'a\\x00?\\x00?\\x00b\\x00'"},
        {"utf16_encode('\\U0001f600\\udc00', 'ignore', -1)", "b'=\\xd8\\x00\\xde'"},
        {"utf32_encode('a\\ud800', 'backslashreplace', 1)",
         "b'\\x00\\x00\\x00a\\x00\\x00\\x00\\\\\\x00\\x00\\x00u\\x00\\x00\\x00d\\x00\\x00\\x008\\x00\\x00\\x000\\x00\\x00\\x000'"},
        {"utf32_encode('a\\ud800', None, 0)",
         "UnicodeEncodeError: 'utf-32' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
        {"utf16_encode(b'x', None, 0)", "TypeError: bad argument type for built-in operation"},
    };
    runTable(cases);
}

// Error handlers may return bytes or str and choose where encoding resumes. Bytes must fill whole
// units and str must be ASCII here; otherwise the original encode error is raised, as if the
// handler had given no answer.
TEST_F(Codecs2, EncodeHandlerResultsOfTheWrongShape) {
    // Three bytes fit neither a two-byte nor a four-byte unit, while four bytes fit both. The back
    // handler rewinds to 0 on its first call only; without the count in calls it would rewind for
    // ever. The list is not reset, so just one row may use that handler.
    exec("import codecs\n"
         "codecs.register_error('odd3', lambda e: (b'xyz', e.end))\n"
         "codecs.register_error('wide', lambda e: ('\\xe9', e.end))\n"
         "codecs.register_error('four', lambda e: (b'ABCD', e.end))\n"
         "calls = []\n"
         "def back(e):\n"
         "    calls.append(e.start)\n"
         "    return ('-', 0) if len(calls) == 1 else ('+', e.end)\n"
         "codecs.register_error('back', back)\n");
    // Bytes from a handler are copied as they are, with no swapping, so ABCD appears unchanged in
    // big-endian output. In the last row the input taken once needs 12 bytes, but the rewind
    // writes the two emoji twice: 16 bytes for them plus 2 each for '-', '+' and 'x', 22 in all.
    const Case cases[] = {
        {"utf16_encode('a\\ud800', 'odd3', -1)",
         "UnicodeEncodeError: 'utf-16-le' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
        {"utf32_encode('a\\ud800', 'odd3', -1)",
         "UnicodeEncodeError: 'utf-32-le' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
        {"utf16_encode('a\\ud800', 'wide', -1)",
         "UnicodeEncodeError: 'utf-16-le' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
        {"utf16_encode('a\\ud800', 'four', 1)", "b'\\x00aABCD'"},
        {"utf32_encode('a\\ud800', 'four', 1)", "b'\\x00\\x00\\x00aABCD'"},
        // resuming before the error re-encodes what was already written: the reserve must grow
        {"(utf16_encode('\\U0001f600\\U0001f600\\ud800x', 'back', 1), calls)",
         "(b'\\xd8=\\xde\\x00\\xd8=\\xde\\x00\\x00-\\xd8=\\xde\\x00\\xd8=\\xde\\x00\\x00+\\x00x', [2, 2])"},
    };
    runTable(cases);
}

// A shifted run holds UTF-16 units in base64, and bits left over after the last unit must be zero.
// AKM is 000000 001010 001100: sixteen bits give 0x00A3 and the last two are 00. AKN ends in 01
// instead and is refused.
TEST_F(Codecs2, UTF7) {
    // Partial input inside a shift is given back from the '+' on, so b'a+AK' consumes 1 and the
    // next call sees the whole run again. At the final end an open run is accepted if its last
    // character is complete (+AKM) but not with half a pair pending (+2D0). When encoding, '-'
    // closes a run only where the next character could be read as base64 or the text ends: '\xa3 '
    // needs none, '\xa3a' does.
    const Case cases[] = {
        {"utf7_decode(b'+-', None, True)", "('+', 2)"},
        {"utf7_decode(b'+AKM-', None, True)", "('£', 5)"},
        {"utf7_decode(b'+AKM', None, True)", "('£', 4)"},
        {"utf7_decode(b'+2D3eAA-', None, True)", "('😀', 8)"},
        {"utf7_decode(b'+2D0-x', None, True)", "('\\ud83dx', 6)"},
        {"utf7_decode(b'a+AK', None, False)", "('a', 1)"},
        {"utf7_decode(b'a+', None, True)", "('a', 2)"},
        {"utf7_decode(b'a+', None, False)", "('a', 1)"},
        // taking back a wide character left the rest in a wider kind than it needs
        {"utf7_decode(b'xy+IKwA6', None, False) == ('xy', 2)", "True"},
        {"utf7_decode(b'a~\\\\b', None, True)", "('a~\\\\b', 4)"},
        {"utf7_decode(b'', None, False)", "('', 0)"},
        {"utf7_decode(b'+A-', None, True)",
         "UnicodeDecodeError: 'utf7' codec can't decode bytes in position 0-2: partial character in shift sequence"},
        {"utf7_decode(b'+AKN-', None, True)",
         "UnicodeDecodeError: 'utf7' codec can't decode bytes in position 0-4: non-zero padding bits in shift sequence"},
        {"utf7_decode(b'+!', None, True)",
         "UnicodeDecodeError: 'utf7' codec can't decode bytes in position 0-1: ill-formed sequence"},
        {"utf7_decode(b'a\\x80', None, True)",
         "UnicodeDecodeError: 'utf7' codec can't decode byte 0x80 in position 1: unexpected special character"},
        {"utf7_decode(b'+2D0', None, True)",
         "UnicodeDecodeError: 'utf7' codec can't decode bytes in position 0-3: unterminated shift sequence"},
        {"utf7_decode(b'x+A-y', 'replace', True)", "('x�y', 5)"},
        {"utf7_encode('+')", "b'+-'"},
        {"utf7_encode('\\xa3')", "b'+AKM-'"},
        {"utf7_encode('\\xa3 ')", "b'+AKM '"},
        {"utf7_encode('\\xa3a')", "b'+AKM-a'"},
        {"utf7_encode('\\U0001f600')", "b'+2D3eAA-'"},
        {"utf7_encode('')", "b''"},
        {"utf7_encode('\\x00~\\\\')", "b'+AAAAfgBc-'"},
        {"utf7_encode('hi there!')", "b'hi there!'"},
    };
    runTable(cases);
}

// Checks encoder and decoder against each other on text that the table above does not spell out,
// including a lone surrogate and a '-' straight after a shifted run, which must not be swallowed
// as its terminator.
TEST_F(Codecs2, UTF7RoundTrip) {
    // The [0] takes the string out of the (str, consumed) pair.
    exec("texts = ['', 'plain', 'a+b', '\\xe9t\\xe9', '\\u20ac\\U0001f600-x', '~\\\\\\x00\\x7f', '\\ud800', 'A\\xa3-B']\n"
         "bad = [t for t in texts if utf7_decode(utf7_encode(t), None, True)[0] != t]\n");
    // Comparing the list of failures, not a boolean, makes a broken round trip show which texts
    // were affected.
    EXPECT_EQ(eval("bad"), "[]");
}

// Uses the core decoder, which records the first doubtful escape and still returns text. An octal
// escape above 0xFF keeps its full value: \777 is 7*64 + 7*8 + 7 = 511, so the character is
// U+01FF. Unknown escapes keep their backslash.
TEST_F(Codecs2, UnicodeEscapeDecode) {
    // Four backslashes here are one byte of input. In b'x\\8\\q' both escapes are unknown but just
    // the first is recorded: 56, the code of '8', at offset 2. Partial input stops before an
    // unfinished escape, so b'ab\\x4' consumes 2. An error covers the malformed part alone: after
    // \x4 is replaced, g is decoded as usual. The \N row expects the character database module to
    // be unavailable in the test run.
    const Case cases[] = {
        {"ue_core(b'', None, False)", "('', 0, -1, None)"},
        {"ue_core(b'\\\\101', None, True)", "('A', 4, -1, None)"},
        {"ue_core(b'\\\\777', None, True)", "('ǿ', 4, 511, 1)"},
        {"ue_core(b'\\\\400', None, True)", "('Ā', 4, 256, 1)"},
        {"ue_core(b'x\\\\8\\\\q', None, True)", "('x\\\\8\\\\q', 5, 56, 2)"},
        {"ue_core(b'a\\\\\\nb', None, True)", "('ab', 4, -1, None)"},
        {"ue_core(b'\\\\t\\\\\\'\\\\\"\\\\\\\\\\\\a\\\\v', None, True)", "('\\t\\'\"\\\\\\x07\\x0b', 12, -1, None)"},
        {"ue_core(b'\\\\xe9\\\\u20ac\\\\U0001F600\\xff', None, True)", "('é€😀ÿ', 21, -1, None)"},
        {"ue_core(b'ab\\\\x4', None, False)", "('ab', 2, -1, None)"},
        {"ue_core(b'ab\\\\', None, False)", "('ab', 2, -1, None)"},
        {"ue_core(b'\\\\x4', None, True)",
         "UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-2: truncated \\xXX escape"},
        {"ue_core(b'\\\\x4g', 'replace', True)", "('�g', 4, -1, None)"},
        {"ue_core(b'\\\\U00110000', None, True)",
         "UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-9: illegal Unicode character"},
        {"ue_core(b'\\\\u12', None, True)",
         "UnicodeDecodeError: 'unicodeescape' codec can't decode bytes in position 0-3: truncated \\uXXXX escape"},
        {"ue_core(b'x\\\\', None, True)",
         "UnicodeDecodeError: 'unicodeescape' codec can't decode byte 0x5c in position 1: \\ at end of string"},
        {"ue_core(b'\\\\N{LATIN SMALL LETTER A}', None, True)",
         "UnicodeError: \\N escapes not supported (can't load chardb module)"},
    };
    runTable(cases);
}

// However many bad escapes a string has, one warning is issued, for the first: \d followed by \777
// records a single entry, about \d.
TEST_F(Codecs2, UnicodeEscapeWarnsOnce) {
    // The rows use the warnings module by name, so it has to be in the globals before the table
    // runs.
    exec("import warnings\n");
    // Every row works inside catch_warnings, which restores the filters, so one row's 'always' or
    // 'error' does not leak into the next. 'always' matters in the loop over 0x80 to 0xFF, where
    // repeats from one place must all be recorded. Index 2 of a message skips the opening quote
    // and the backslash and lands on the offending character.
    const Case cases[] = {
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = ue_decode(b'\\\\d\\\\777', None)\n"
         "(r, len(w), str(w[0].message), w[0].category.__name__)",
         "('\\\\dǿ', 1, '\"\\\\d\" is an invalid escape sequence. Such sequences will not work in the future. ', "
         "'DeprecationWarning')"},
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = ue_decode(b'\\\\777', None)\n"
         "str(w[0].message)",
         "'\"\\\\777\" is an invalid octal escape sequence. Such sequences will not work in the future. '"},
        {"with warnings.catch_warnings():\n"
         "    warnings.simplefilter('error')\n"
         "    r = ue_decode(b'\\\\d', None)\n",
         "DeprecationWarning: \"\\d\" is an invalid escape sequence. Such sequences will not work in the future. "},
        // A byte above 0x7F after the backslash is shown as the character of that code.
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = ue_decode(b'\\\\\\xe9', None)\n"
         "(r, str(w[0].message))",
         "('\\\\é', '\"\\\\é\" is an invalid escape sequence. Such sequences will not work in the future. ')"},
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    for c in range(0x80, 0x100): ue_decode(b'\\\\' + bytes([c]), None)\n"
         "[str(m.message)[2] for m in w] == [chr(c) for c in range(0x80, 0x100)]",
         "True"},
    };
    runTable(cases);
}

TEST_F(Codecs2, RawUnicodeEscapeAndEscapeEncoders) {
    const Case cases[] = {
        {"raw_decode(b'\\\\t', None, True)", "('\\\\t', 2)"},
        {"raw_decode(b'\\\\u00e9', None, True)", "('é', 6)"},
        {"raw_decode(b'\\\\\\\\u0041', None, True)", "('\\\\\\\\u0041', 7)"},
        {"raw_decode(b'a\\\\', None, True)", "('a\\\\', 2)"},
        {"raw_decode(b'a\\\\', None, False)", "('a', 1)"},
        {"raw_decode(b'a\\\\U0001', None, False)", "('a', 1)"},
        {"raw_decode(b'\\\\U00110000', None, True)",
         "UnicodeDecodeError: 'rawunicodeescape' codec can't decode bytes in position 0-9: \\Uxxxxxxxx out of range"},
        {"raw_decode(b'\\\\u12x', None, True)",
         "UnicodeDecodeError: 'rawunicodeescape' codec can't decode bytes in position 0-3: truncated \\uXXXX escape"},
        {"ue_encode('\\t\\'\\\\\\xe9\\u20ac\\U0001f600\\x7f ')", "b\"\\\\t'\\\\\\\\\\\\xe9\\\\u20ac\\\\U0001f600\\\\x7f \""},
        {"ue_encode('')", "b''"},
        {"raw_encode('\\xe9\\\\')", "b'\\xe9\\\\'"},
        {"raw_encode('\\u20ac\\n\\U0001f600')", "b'\\\\u20ac\\n\\\\U0001f600'"},
        {"ue_encode(5)", "TypeError: bad argument type for built-in operation"},
    };
    runTable(cases);
}

// build_map inverts a decoding table: position in the string becomes the byte, character becomes
// the key. It returns either the compact EncodingMap or a dict, and both have to encode alike.
TEST_F(Codecs2, EncodingMap) {
    // Both latin and m stay in the globals because several rows share them.
    exec("latin = ''.join(map(chr, range(256)))\n"
         "m = build_map(latin)\n");
    // The figure 335 follows from the native layout of the map, so a change to that layout changes
    // the expected value. The table latin * 2 gives the same size, so repeated characters take no
    // extra room. For repeats the later index wins: in '\x00xyx' x stands at 1 and 3 and encodes
    // to b'\x03'.
    const Case cases[] = {
        {"(type(m).__name__, m.size())", "('EncodingMap', 335)"},
        {"charmap_encode('abc\\xff\\x00', None, m)", "b'abc\\xff\\x00'"},
        {"charmap_encode('a\\u0100', None, m)",
         "UnicodeEncodeError: 'charmap' codec can't encode character '\\u0100' in position 1: character maps to "
         "<undefined>"},
        // cases the three-level map cannot hold come back as a dict
        {"build_map('ab')", "{97: 0, 98: 1}"},
        {"build_map('\\x00a\\x00')", "{0: 2, 97: 1}"},
        {"build_map('\\x00\\U0001f600')", "{0: 0, 128512: 1}"},
        {"build_map('\\x00\\ufffex\\ufffe\\x00')", "{0: 4, 65534: 3, 120: 2}"},
        // a repeated character encodes to its later index in both forms
        {"charmap_encode('x', None, build_map('\\x00xyx'))", "b'\\x03'"},
        {"charmap_encode('x', None, build_map('axyx'))", "b'\\x03'"},
        {"build_map(latin * 2).size()", "335"},
        {"build_map('')", "TypeError: bad argument type for built-in operation"},
    };
    runTable(cases);
}

// A str mapping is indexed by byte value; a byte past its end, or one that meets U+FFFE, is
// undefined. Other mappings are looked up by integer and may yield a code point, a string of any
// length or None, where None and a missing key both mean undefined.
TEST_F(Codecs2, CharmapDecode) {
    // An empty string is a valid result that adds nothing, unlike None: {0x41: '', 0x42: 0x20ac}
    // turns b'AB' into the euro sign alone.
    const Case cases[] = {
        {"charmap_decode(b'\\x00\\x01\\x02', None, 'ab\\u20ac')", "'ab€'"},
        {"charmap_decode(b'\\x00\\x03', None, 'ab\\u20ac')",
         "UnicodeDecodeError: 'charmap' codec can't decode byte 0x03 in position 1: character maps to <undefined>"},
        {"charmap_decode(b'\\x00\\x01\\x00', 'replace', 'a\\ufffe')", "'a�a'"},
        {"charmap_decode(b'\\x41', None, {0x41: 'xyz'})", "'xyz'"},
        {"charmap_decode(b'\\x41B', None, {0x41: '', 0x42: 0x20ac})", "'€'"},
        {"charmap_decode(b'\\x41', None, {0x41: None})",
         "UnicodeDecodeError: 'charmap' codec can't decode byte 0x41 in position 0: character maps to <undefined>"},
        {"charmap_decode(b'\\x41', 'ignore', {})", "''"},
        {"charmap_decode(b'\\x41', None, {0x41: -1})", "TypeError: character mapping must be in range(0x110000)"},
        {"charmap_decode(b'\\x41', None, {0x41: 0x110000})", "TypeError: character mapping must be in range(0x110000)"},
        {"charmap_decode(b'\\x41', None, {0x41: 2.5})",
         "TypeError: character mapping must return integer, None or str"},
        {"charmap_decode(b'\\xe9\\xff', None, None)", "'éÿ'"},
        {"charmap_decode(b'', None, 'abc')", "''"},
    };
    runTable(cases);
}

// Here the keys are code points and the values are bytes, integers below 256 or None. Neighbouring
// characters without a mapping are gathered into one error range, such as 1-3.
TEST_F(Codecs2, CharmapEncode) {
    // The argument may be an exception class or an instance, since raise takes both. It separates
    // a failed lookup, which counts as undefined, from any other error, which must pass through
    // unchanged.
    exec("class Raising:\n"
         "    def __init__(self, exc): self.exc = exc\n"
         "    def __getitem__(self, key): raise self.exc\n");
    const Case cases[] = {
        {"charmap_encode('\\u20ac', None, {0x20ac: b'EUR'})", "b'EUR'"},
        {"charmap_encode('a\\u20ac' * 3, None, {0x20ac: b'EUR', 97: 1})", "b'\\x01EUR\\x01EUR\\x01EUR'"},
        {"charmap_encode('\\u20ac', None, {0x20ac: 256})", "TypeError: character mapping must be in range(256)"},
        {"charmap_encode('\\u20ac', None, {0x20ac: 'e'})",
         "TypeError: character mapping must return integer, bytes or None, not str"},
        {"charmap_encode('a\\u20ac\\u20ad\\u20aeb', None, {97: 1, 98: 2})",
         "UnicodeEncodeError: 'charmap' codec can't encode characters in position 1-3: character maps to <undefined>"},
        {"charmap_encode('a\\u20ac\\u20adb', 'replace', {97: 1, 98: 2})",
         "UnicodeEncodeError: 'charmap' codec can't encode characters in position 1-2: character maps to <undefined>"},
        {"charmap_encode('a\\u20ac\\u20adb', 'replace', {97: 1, 98: 2, 63: 0x3f})", "b'\\x01??\\x02'"},
        {"charmap_encode('a\\u20acb', 'ignore', {97: 1, 98: 2})", "b'\\x01\\x02'"},
        {"charmap_encode('\\u20ac', 'xmlcharrefreplace', {ord(c): ord(c) for c in '&#0123456789;'})", "b'&#8364;'"},
        {"charmap_encode('\\u20ac', 'backslashreplace', {ord(c): ord(c) for c in '\\\\u0123456789abc'})",
         "b'\\\\u20ac'"},
        {"charmap_encode('\\xe9\\u20ac', 'replace', None)", "b'\\xe9?'"},
        {"charmap_encode('', None, {})", "b''"},
        {"charmap_encode('\\u20ac', None, Raising(IndexError))",
         "UnicodeEncodeError: 'charmap' codec can't encode character '\\u20ac' in position 0: character maps to <undefined>"},
        {"charmap_encode('a', None, Raising(ValueError('no')))", "ValueError: no"},
    };
    runTable(cases);
}

// A missing key means something else here than in the charmap codecs: the character is kept
// unchanged, and only None sends it to the error handler.
TEST_F(Codecs2, Translate) {
    // The count sits on the class, so it adds up over all instances; the expected 4 holds because
    // a single row uses Counting.
    exec("class Counting(dict):\n"
         "    calls = 0\n"
         "    def __getitem__(self, key):\n"
         "        Counting.calls += 1\n"
         "        return dict.__getitem__(self, key)\n"
         "class Raising:\n"
         "    def __init__(self, exc): self.exc = exc\n"
         "    def __getitem__(self, key): raise self.exc\n");
    // In 'abcabcabd' there are four different characters and four lookups, so repeated ASCII
    // characters must not reach the mapping again. There a becomes b, b and d have no key and
    // stay, and c is dropped: 'bbbbbbd'. Out-of-range integers raise ValueError here, whereas the
    // same mistake in charmap_decode raises TypeError.
    const Case cases[] = {
        {"c = Counting({97: 0x62, 99: None})\n(translate('abcabcabd', c, 'ignore'), Counting.calls)",
         "('bbbbbbd', 4)"},
        {"s = 'abc'\ntranslate(s, {}, None) == s", "True"},
        {"s = ''\ntranslate(s, {}, None) is s", "True"},
        {"translate('abca', {98: '\\u20ac', 97: 'xy'}, None)", "'xy€cxy'"},
        {"translate('h\\xe9llo', {0xe9: 'e', 108: None}, 'ignore')", "'heo'"},
        {"translate('a\\U0001f600b', {0x1f600: ':)'}, None)", "'a:)b'"},
        {"translate('abc', {98: -1}, None)", "ValueError: character mapping must be in range(0x110000)"},
        {"translate('abc', {98: 0x110000}, None)", "ValueError: character mapping must be in range(0x110000)"},
        {"translate('abc', {98: 1.5}, None)", "TypeError: character mapping must return integer, None or str"},
        {"translate('xabcy', {97: None, 98: None, 99: None}, 'strict')",
         "UnicodeTranslateError: can't translate characters in position 1-3: character maps to <undefined>"},
        {"translate('xabcy', {97: None, 98: None, 99: None}, 'replace')", "'x���y'"},
        {"translate('abc', Raising(IndexError), None)", "'abc'"},
        {"translate('abc', Raising(ValueError('bad')), None)", "ValueError: bad"},
        {"translate(b'abc', {}, None)", "TypeError: must be str, not bytes"},
    };
    runTable(cases);
}

// Rows cover flags, width, precision, keys and '*'. Zero padding goes between the sign or prefix
// and the digits, and both count towards the width: '%05d' of -3 is -0003, and '%#08x' of 255 is
// 0x0000ff.
TEST_F(Codecs2, BytesPercentFormat) {
    // A '*' takes its value from the arguments before the item it formats. A negative width means
    // left alignment and a negative precision counts as 0, so -5 with 1 gives '1    ' and -2 with
    // 1.25 gives '1'. Keys may hold balanced parentheses, and an unused mapping is not an error,
    // as b'x' with {} shows.
    const Case cases[] = {
        {"bfmt(b'%s %d', (b'a', 5))", "b'a 5'"},
        {"bfmt(b'%5d|%-5d|%05d', (-3, 3, -3))", "b'   -3|3    |-0003'"},
        {"bfmt(b'%+.2f', 1.5)", "b'+1.50'"},
        {"bfmt(b'%#x|%#o|%#X', (255, 8, 255))", "b'0xff|0o10|0XFF'"},
        {"bfmt(b'%08.3f', -1.5)", "b'-001.500'"},
        {"bfmt(b'%#08x|% d|%+d|%.3d', (255, 5, 5, 7))", "b'0x0000ff| 5|+5|007'"},
        {"bfmt(b'%c%c', (65, b'B'))", "b'AB'"},
        {"bfmt(b'%3c|%-3c|', (65, 66))", "b'  A|B  |'"},
        {"bfmt(b'%a|%r|%.3s|%5b', ('\\xe9', 'x', b'abcdef', bytearray(b'ba')))",
         "b\"'\\\\xe9'|'x'|abc|   ba\""},
        {"bfmt(b'%(x)s-%(y)s', {b'x': b'1', b'y': b'2'})", "b'1-2'"},
        {"bfmt(b'%(a(b))s', {b'a(b)': b'!'})", "b'!'"},
        {"bfmt(b'%*d|%*d|%.*f', (5, 1, -5, 1, -2, 1.25))", "b'    1|1    |1'"},
        {"bfmt(b'%%|%ld', 7)", "b'%|7'"},
        {"bfmt(b'%d', 2 ** 100)", "b'1267650600228229401496703205376'"},
        {"bfmt(b'%x', True)", "b'1'"},
        {"bfmt(b'x', {})", "b'x'"},
        {"bfmt(b'%s', (b'a',), True)", "bytearray(b'a')"},
        {"bfmt(b'%s', memoryview(b'mv'))", "b'mv'"},
    };
    runTable(cases);
}

// Messages name the culprit according to how arguments were supplied: by number for a tuple, by
// key for a mapping, and without either for a single value. Positions are byte offsets of the '%',
// so in b'%(x)s %s' the second item is at 6.
TEST_F(Codecs2, BytesPercentFormatErrors) {
    // A __bytes__ that returns a str is needed to reach the check on that method's result type.
    exec("class B:\n"
         "    def __bytes__(self): return 'not bytes'\n");
    // The same limit gives different errors by source: a width written as digits in the format
    // raises ValueError, one passed through '*' raises OverflowError. A letter that is no known
    // conversion is called unsupported, while other characters get the "stray %" wording, with a
    // hex code if unprintable.
    const Case cases[] = {
        {"bfmt(b'%c', 256)", "OverflowError: format argument: %c argument not in range(256)"},
        {"bfmt(b'%c', b'AB')",
         "TypeError: format argument: %c requires an integer in range(256) or a single byte, not a bytes object of "
         "length 2"},
        {"bfmt(b'%c', 'A')",
         "TypeError: format argument: %c requires an integer in range(256) or a single byte, not str"},
        {"bfmt(b'%s', 'text')",
         "TypeError: format argument: %b requires a bytes-like object, or an object that implements __bytes__, not "
         "str"},
        {"bfmt(b'%s', B())", "TypeError: B.__bytes__() must return a bytes, not str"},
        {"bfmt(b'%d %d', (1, 'x'))", "TypeError: format argument 2: %d requires a real number, not str"},
        {"bfmt(b'%(k)x', {b'k': 1.5})", "TypeError: format argument b'k': %x requires an integer, not float"},
        {"bfmt(b'%f', 'x')", "TypeError: format argument: %f requires a real number, not str"},
        {"bfmt(b'%(x)s %s', {b'x': b'1'})", "ValueError: format requires a parenthesised mapping key at position 6"},
        {"bfmt(b'%(x)*d', {b'x': 1})", "ValueError: * cannot be used with a parenthesised mapping key at position 0"},
        {"bfmt(b'%(x', {})", "ValueError: stray % or incomplete format key at position 0"},
        {"bfmt(b'%(x)s', (1,))", "TypeError: format requires a mapping, not tuple"},
        {"bfmt(b'%(x)s', {})", "KeyError: b'x'"},
        {"bfmt(b'%d %d', (1,))", "TypeError: not enough arguments for format string (got 1)"},
        {"bfmt(b'%d', (1, 2))", "TypeError: not all arguments converted during bytes formatting (required 1, got 2)"},
        {"bfmt(b'x', 5)", "TypeError: not all arguments converted during bytes formatting (required 0, got 1)"},
        {"bfmt(b'%', ())", "ValueError: stray % at position 0"},
        {"bfmt(b'ab%5', (1,))", "ValueError: stray % at position 2"},
        {"bfmt(b'%y', 1)", "ValueError: unsupported format %y at position 0"},
        {"bfmt(b'%!', 1)", "ValueError: stray % at position 0 or unexpected format character '!' at position 1"},
        {"bfmt(b\"%'\", 1)",
         "ValueError: stray % at position 0 or unexpected format character \"'\" at position 1"},
        {"bfmt(b'%\\x01', 1)",
         "ValueError: stray % at position 0 or unexpected format character with code 0x01 at position 1"},
        {"bfmt(b'%*d', ('5', 1))", "TypeError: format argument 1: * requires int, not str"},
        {"bfmt(b'%*d', (2 ** 70, 1))", "OverflowError: format argument 1: too big for width"},
        {"bfmt(b'%.*d', (2 ** 40, 1))", "OverflowError: format argument 1: too big for precision"},
        {"bfmt(b'%*d', 5)", "TypeError: not enough arguments for format string (got 1)"},
        {"bfmt(b'%99999999999999999999d', 1)", "ValueError: width too big at position 0"},
        {"bfmt(b'%.99999999999d', 1)", "ValueError: precision too big at position 0"},
    };
    runTable(cases);
}

// Calls the C-style formatter directly, since a variadic function cannot be driven from Kavrel
// expressions. The array initialisers do the calls, so every result exists before the first
// comparison. The casts matter: a variadic argument must have exactly the type its conversion
// reads. In the "%5.1s" row the precision cuts the text to x, but the width adds no padding; in
// the "%lld" row the unknown conversion and all that follows it are copied literally.
TEST(Codecs2Native, BytesFromFormat) {
    struct Row {
        KvObject *got;
        const char *want;
    } rows[] = {
        {KvBytes_FromFormat("%d-%s-%c", 7, "ab", 65), "b'7-ab-A'"},
        {KvBytes_FromFormat("%5.1s|%%|%i|%x", "xyz", -4, 255u), "b'x|%|-4|ff'"},
        {KvBytes_FromFormat("%ld %lu %zd %zu", static_cast<Kv_long>(-2), static_cast<Kv_ulong>(3),
                            static_cast<Kv_ssize_t>(-1234567890123), static_cast<size_t>(9)),
         "b'-2 3 -1234567890123 9'"},
        {KvBytes_FromFormat("a%lldb%d", 1LL, 2), "b'a%lldb%d'"},
        {KvBytes_FromFormat("%u", 4000000000u), "b'4000000000'"},
        {KvBytes_FromFormat(""), "b''"},
    };
    for (const Row &r : rows) EXPECT_EQ(kvtest::repr(r.got), r.want);
    // Each row owns its result, and a failed call would have left null there, hence the X form.
    for (const Row &r : rows) Kv_XDECREF(r.got);

    KvObject *p = KvBytes_FromFormat("%p", reinterpret_cast<void *>(0xabc));
    ASSERT_NE(p, nullptr);
    // Only the prefix is compared for an ordinary pointer, whereas the null pointer below is held
    // to an exact text.
    EXPECT_EQ(std::string(KvBytes_AS_STRING(p), 2), "0x");
    Kv_DECREF(p);
    p = KvBytes_FromFormat("[%p]", static_cast<void *>(nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(KvBytes_AS_STRING(p)), "[0x0]");
    Kv_DECREF(p);

    // 256 is the first value that does not fit in a byte: the call must return null and leave an
    // error behind, which the next line reads.
    EXPECT_EQ(KvBytes_FromFormat("%c", 256), nullptr);
    EXPECT_EQ(pendingMessage(), "OverflowError: KvBytes_FromFormatV(): %c format expects an integer in range [0; 255]");
}

TEST_F(Codecs2, BytesEscapeDecode) {
    // The handler name is looked at only when something fails, so 'bogus' passes with a valid \x41
    // and is rejected with \xzz. In b'\\q\\777' the recorded value is 113, the code of q, because
    // the first doubtful escape is kept and the later octal one does not overwrite it.
    const Case cases[] = {
        {"bescape(b'\\\\x41\\\\x7', None)", "ValueError: invalid \\x escape at position 4"},
        {"bescape(b'\\\\x41\\\\x7', 'replace')", "(b'A?', -1, None)"},
        {"bescape(b'\\\\x41\\\\x7', 'ignore')", "(b'A', -1, None)"},
        {"bescape(b'\\\\x4g', 'replace')", "(b'?g', -1, None)"},
        {"bescape(b'\\\\x41', 'bogus')", "(b'A', -1, None)"},
        {"bescape(b'\\\\xzz', 'bogus')", "ValueError: decoding error; unknown error handling code: bogus"},
        {"bescape(b'\\\\777', None)", "(b'\\xff', 511, 1)"},
        {"bescape(b'\\\\q\\\\777', None)", "(b'\\\\q\\xff', 113, 1)"},
        {"bescape(b'a\\\\\\nb', None)", "(b'ab', -1, None)"},
        {"bescape(b'a\\\\', None)", "ValueError: Trailing \\ in string"},
        {"bescape(b'\\\\a\\\\b\\\\f\\\\n\\\\r\\\\t\\\\v\\\\\\'\\\\\"\\\\\\\\\\\\0', None)",
         "(b'\\x07\\x08\\x0c\\n\\r\\t\\x0b\\'\"\\\\\\x00', -1, None)"},
        {"bescape(b'\\\\N{x}\\\\u1', None)", "(b'\\\\N{x}\\\\u1', 78, 1)"},
        {"bescape(b'', None)", "(b'', -1, None)"},
    };
    runTable(cases);
}

// Mirrors the string version, with messages that show a b prefix. That shifts the offending
// character to index 3, after b, the quote and the backslash.
TEST_F(Codecs2, BytesEscapeWarns) {
    // Imported once for all the rows below, each of which sets up its own recording.
    exec("import warnings\n");
    const Case cases[] = {
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = bdecode(b'\\\\d')\n"
         "(r, str(w[0].message))",
         "(b'\\\\d', 'b\"\\\\d\" is an invalid escape sequence. Such sequences will not work in the future. ')"},
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = bdecode(b'\\\\777')\n"
         "str(w[0].message)",
         "'b\"\\\\777\" is an invalid octal escape sequence. Such sequences will not work in the future. '"},
        // A byte above 0x7F is shown as the character of that code.
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    r = bdecode(b'\\\\\\xe9')\n"
         "str(w[0].message)",
         "'b\"\\\\é\" is an invalid escape sequence. Such sequences will not work in the future. '"},
        {"with warnings.catch_warnings(record=True) as w:\n"
         "    warnings.simplefilter('always')\n"
         "    for c in range(0x80, 0x100): bdecode(b'\\\\' + bytes([c]))\n"
         "[str(m.message)[3] for m in w] == [chr(c) for c in range(0x80, 0x100)]",
         "True"},
    };
    runTable(cases);
}

}  // namespace

namespace {

// Every allocation of each operation is refused in turn: the operation must fail cleanly
// with the error set (no crash, no result with an error, no leak under valgrind).
TEST(Codecs2Native, MemoryErrorsFailCleanly) {
    // Holds characters of one, two, three and four UTF-8 bytes, plus '+', which UTF-7 must escape
    // and which the mapping below sends to None, so one string drives several operations into
    // their special cases.
    KvObject *wide = KvUnicode_FromString("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80+b");
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // \xd8b would be read as a single escape. The six bytes are the units 'a', 0xD800 and 'b' on a
    // little-endian host.
    KvObject *surrogate = KvUnicode_DecodeUTF16("a\0\0\xd8" "b\0", 6, "surrogatepass", nullptr);
    KvObject *table = KvUnicode_FromString("\x01\x02\x03\xe2\x82\xac");  // not U+0000 first: a dict
    KvObject *mapping = KvDict_New();
    KvObject *args = KvTuple_New(3);
    // The surrogate string is left out of this check because a null there has a fallback just
    // below.
    ASSERT_TRUE(wide && table && mapping && args) << pendingMessage();
    if (!surrogate) {
        // Without the registry's surrogatepass, build the lone surrogate directly.
        KvErr_Clear();
        // The maximum 0xFFFF selects two bytes per character, which the kind argument 2 in the
        // writes below has to match.
        surrogate = KvUnicode_New(3, 0xFFFF);
        ASSERT_NE(surrogate, nullptr);
        KvUnicode_WRITE(2, KvUnicode_DATA(surrogate), 0, 'a');
        KvUnicode_WRITE(2, KvUnicode_DATA(surrogate), 1, 0xD800);
        KvUnicode_WRITE(2, KvUnicode_DATA(surrogate), 2, 'b');
    }
    // Valid for both charmap encoding and translation: "?" and "a" map, the euro sign does
    // not, and "+" maps to None: both run their error paths.
    const long pairs[][2] = {{63, 63}, {97, 0x41}};
    // The entry 63 to 63 lets the '?' from the replace handler be encoded; without it the charmap
    // operation would raise an encode error even with no allocation refused, and the final success
    // check would fail.
    for (const auto &p : pairs) {
        KvObject *k = KvLong_FromLong(p[0]), *v = KvLong_FromLong(p[1]);
        KvDict_SetItem(mapping, k, v);
        // The dictionary keeps its own references, so the local ones are released after each
        // insertion.
        Kv_DECREF(k);
        Kv_DECREF(v);
    }
    KvObject *plus = KvLong_FromLong(43);
    KvDict_SetItem(mapping, plus, Kv_None);
    Kv_DECREF(plus);
    // SET_ITEM takes over the new reference, so these three objects are freed together with the
    // tuple and need no release of their own. Their types suit %s, %8d and %+.3f in the format
    // operation.
    KvTuple_SET_ITEM(args, 0, KvBytes_FromString("ab"));
    KvTuple_SET_ITEM(args, 1, KvLong_FromLong(-12345));
    KvTuple_SET_ITEM(args, 2, KvFloat_FromDouble(1.5));

    using Op = KvObject *(*)(KvObject *, KvObject *, KvObject *, KvObject *, KvObject *);
    // Lambdas without captures convert to the plain pointer type Op, so every one must accept all
    // five shared inputs in the same order: wide, surrogate, table, mapping, args. Those an
    // operation does not use stay unnamed.
    const Op ops[] = {
        [](KvObject *, KvObject *, KvObject *, KvObject *, KvObject *) {
            // Twelve bytes, six units: 'a', a surrogate pair, 'A', a lone low surrogate for the
            // replace handler, and 'B'. The literal is split before A and B since both are hex
            // digits and would otherwise join the escape before them.
            return KvUnicode_DecodeUTF16("a\0=\xd8\0\xde" "A\0\0\xdc" "B\0", 12, "replace", nullptr);
        },
        [](KvObject *w, KvObject *s, KvObject *, KvObject *, KvObject *) {
            KvObject *a = _KvUnicode_EncodeUTF16(w, "replace", 1);
            // Two encoders share one operation. A failure in the first has to return at once so
            // its error is what the walk sees; after a success its result is released, and the
            // allocation count simply runs on into the second.
            if (!a) return a;
            Kv_DECREF(a);
            return _KvUnicode_EncodeUTF32(s, "backslashreplace", -1);
        },
        [](KvObject *, KvObject *, KvObject *, KvObject *, KvObject *) {
            // The byte 0x80 is not valid in UTF-7, so the handler path is walked as well as both
            // shifted runs.
            return KvUnicode_DecodeUTF7("x+AKM-+2D3eAA-\x80y", 16, "replace");
        },
        [](KvObject *w, KvObject *, KvObject *, KvObject *, KvObject *) { return _KvUnicode_EncodeUTF7Bytes(w); },
        [](KvObject *, KvObject *, KvObject *, KvObject *, KvObject *) {
            // The last escape has a single hex digit, which brings in the replace handler after
            // each valid escape width has been decoded.
            return KvUnicode_DecodeUnicodeEscape("\\xe9\\u20ac\\U0001F600\\x4g", 24, "replace");
        },
        [](KvObject *w, KvObject *, KvObject *, KvObject *, KvObject *) { return KvUnicode_AsUnicodeEscapeString(w); },
        [](KvObject *, KvObject *, KvObject *t, KvObject *, KvObject *) { return KvUnicode_BuildEncodingMap(t); },
        [](KvObject *w, KvObject *, KvObject *, KvObject *m, KvObject *) {
            // Only 'a' has a usable entry in wide, so everything after it goes through the
            // handler.
            return _KvUnicode_CharmapEncodeWithErrors(w, m, "replace");
        },
        [](KvObject *, KvObject *, KvObject *t, KvObject *, KvObject *) {
            // The table has four characters and the data five bytes, so byte 4 falls past the end
            // and is replaced.
            return KvUnicode_DecodeCharmap("\0\1\2\3\4", 5, t, "replace");
        },
        [](KvObject *w, KvObject *, KvObject *, KvObject *m, KvObject *) { return KvUnicode_Translate(w, m, "replace"); },
        [](KvObject *, KvObject *, KvObject *, KvObject *, KvObject *a) {
            return _KvBytes_PercentFormat("[%s|%8d|%+.3f]", 15, a, 0);
        },
        [](KvObject *, KvObject *, KvObject *, KvObject *, KvObject *) {
            int c;
            const char *p;
            // The recorded escape is not needed here, but the function wants somewhere to store
            // it. No warning is raised on this route, so the walk stays within the decoder itself.
            return _KvBytes_DecodeEscape2("a\\x41\\777\\q", 11, nullptr, &c, &p);
        },
    };
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
        // For each operation, n picks which allocation is refused, and the walk moves on until the
        // operation completes untouched. With three allocations, n = 1, 2 and 3 fire and n = 4
        // ends the loop. The 2000 is just a cap against an endless walk.
        for (int n = 1; n < 2000; ++n) {
            KvObject *r;
            bool fired;
            {
                // The inner block ends the refusal before any check runs, as the checks and their
                // messages may allocate too.
                kvtest::FailNthAllocation fail(n);
                r = ops[i](wide, surrogate, table, mapping, args);
                // Has to be read here, because fail is destroyed at the closing brace.
                fired = fail.fired();
            }
            // The operation used fewer than n allocations, so nothing was refused: it must have
            // succeeded, and n must have passed 1, or the operation tested nothing.
            if (!fired) {
                EXPECT_NE(r, nullptr) << "op " << i << ": " << pendingMessage();
                EXPECT_GT(n, 1) << "op " << i << " allocates nothing the walk could refuse";
                Kv_XDECREF(r);
                break;
            }
            if (r) {
                // The refused allocation was one the operation could do without.
                EXPECT_FALSE(KvErr_Occurred()) << "op " << i << " n " << n;
                Kv_DECREF(r);
            } else {
                // A null result without a pending error would leave a caller with a failure it
                // cannot explain.
                EXPECT_TRUE(KvErr_Occurred()) << "op " << i << " n " << n;
            }
            // An error left over from this step would make the next KvErr_Occurred check report on
            // the wrong call.
            KvErr_Clear();
        }
    }
    // The inputs are shared by every operation and every step, so they are released only after the
    // whole walk.
    Kv_DECREF(wide);
    Kv_DECREF(surrogate);
    Kv_DECREF(table);
    Kv_DECREF(mapping);
    Kv_DECREF(args);
}

}  // namespace
