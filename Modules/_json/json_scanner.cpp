// Modules/_json/json_scanner.cpp: the decoding half of _json: scanstring and the scanner object,
// which decode JSON text straight from a str's storage of any width without copying it.

#include <cstddef>
#include <string>

#include "json_internal.h"
#include "internal/alloc_guard.h"
#include "internal/eval_entry.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::jsonmod {
namespace {

// Decodes JSON by recursive descent over a str. A call on the scanner enters scanValue, which
// picks a decoder from the first character; objects and arrays call back into scanValue for their
// contents. Each decoder returns a new reference and sets *end just past what it read, and the
// caller continues from there. Malformed text raises JSONDecodeError, while a place where no value
// starts raises StopIteration with the index. One memo dict per scanner call lets equal keys share
// one str. scanstring uses the string decoder directly, without a scanner.
struct ScannerObject {
    KvObject ob_base;
    int8_t strict;
    KvObject *object_hook;
    KvObject *object_pairs_hook;
    KvObject *array_hook;
    KvObject *parse_float;
    KvObject *parse_int;
    KvObject *parse_constant;
};

ScannerObject *asScanner(KvObject *op) noexcept { return reinterpret_cast<ScannerObject *>(op); }

/// The document being decoded, read in place.
struct Doc {
    // Borrowed, and `data` points into its storage, so a Doc must not outlive the str it was made
    // from.
    KvObject *str;
    int kind;
    const void *data;
    Kv_ssize_t len;
    // Does no bounds check; callers compare the index with `len` first.
    Kv_UCS4 at(Kv_ssize_t i) const noexcept { return KvUnicode_READ(kind, data, i); }
};

Doc docOf(KvObject *str) noexcept {
    return {str, static_cast<int>(_KvUnicode_STATE_KIND(str)), _KvUnicode_DATA_ANY(str), KvUnicode_GET_LENGTH(str)};
}

// Just the four characters that JSON allows as whitespace; others, such as U+00A0, are not skipped
// and end up as errors.
bool isSpace(Kv_UCS4 c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result can equal `len`, so it has to be checked before it is passed to at().
Kv_ssize_t skipSpace(const Doc &d, Kv_ssize_t i) noexcept {
    while (i < d.len && isSpace(d.at(i))) ++i;
    return i;
}

/// Raises json.decoder.JSONDecodeError(msg, doc, pos); whatever fails on the way stays set.
void decodeError(const char *msg, KvObject *doc, Kv_ssize_t pos) noexcept {
    Ref module{KvImport_ImportModule("json.decoder")};
    if (!module) return;
    Ref cls{KvObject_GetAttrString(module.get(), "JSONDecodeError")};
    if (!cls) return;
    Ref exc{KvObject_CallFunction(cls.get(), "(sOn)", msg, doc, pos)};
    if (!exc) return;
    KvErr_SetObject(cls.get(), exc.get());
}

// Signals that no value starts at `idx`, with the index as the exception's value.
void stopIteration(Kv_ssize_t idx) noexcept {
    Ref value{KvLong_FromSsize_t(idx)};
    if (value) KvErr_SetObject(KvExc_StopIteration, value.get());
}

int hexValue(Kv_UCS4 c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

/// Four hex digits at `at`; -1 when one is not a hex digit.
int32_t hex4(const Doc &d, Kv_ssize_t at) noexcept {
    // The caller makes sure that four characters are there. Upper and lower case are accepted;
    // 00e9 builds up 0, 0, 0xE, 0xE9.
    int32_t v = 0;
    for (Kv_ssize_t i = at; i < at + 4; ++i) {
        int h = hexValue(d.at(i));
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

/// Decodes a string body from `start` (just after the quote); sets *end past the closing quote.
KvObject *decodeString(const Doc &d, Kv_ssize_t start, bool strict, Kv_ssize_t *end) noexcept {
    *end = -1;
    // A start equal to the length passes this test and is reported below as an unterminated
    // string.
    if (start < 0 || start > d.len) {
        KvErr_SetString(KvExc_ValueError, "end is out of bounds");
        return nullptr;
    }
    // Start of the text not yet copied out. Each round handles the plain run from here up to the
    // next quote or backslash, then one escape.
    Kv_ssize_t chunk = start;
    _KvUnicodeWriter writer;
    bool writing = false;
    // The writer is left uninitialized until the first escape, so it may be released only when
    // `writing` is set.
    auto fail = [&]() -> KvObject * {
        if (writing) _KvUnicodeWriter_Dealloc(&writer);
        return nullptr;
    };
    for (;;) {
        Kv_ssize_t k = chunk;
        Kv_UCS4 c = 0;
        for (; k < d.len; ++k) {
            c = d.at(k);
            if (c == '"' || c == '\\') break;
            if (c <= 0x1F && strict) {
                decodeError("Invalid control character at", d.str, k);
                return fail();
            }
        }
        if (k >= d.len) {
            decodeError("Unterminated string starting at", d.str, start - 1);
            return fail();
        }
        // No escape was met, so the string is a plain slice of the document and the writer is
        // never set up.
        if (c == '"' && !writing) {
            *end = k + 1;
            return KvUnicode_Substring(d.str, chunk, k);
        }
        if (!writing) {
            _KvUnicodeWriter_Init(&writer);
            writer.grow_ahead = 1;
            writing = true;
        }
        // Copies the plain run in front of the quote or backslash; the run is empty when two
        // escapes follow each other.
        if (k > chunk && _KvUnicodeWriter_WriteSubstring(&writer, d.str, chunk, k) < 0) return fail();
        if (c == '"') {
            *end = k + 1;
            return _KvUnicodeWriter_Finish(&writer);
        }
        // The backslash is the last character, so there is no letter to read after it.
        if (k + 1 == d.len) {
            decodeError("Unterminated string starting at", d.str, start - 1);
            return fail();
        }
        Kv_UCS4 letter = d.at(k + 1);
        Kv_UCS4 out = 0;
        // Past the backslash and its letter; the u case moves it on past the digits.
        chunk = k + 2;
        switch (letter) {
        case '"': case '/': case '\\': out = letter; break;
        case 'b': out = 0x08; break;
        case 'f': out = 0x0C; break;
        case 'n': out = 0x0A; break;
        case 'r': out = 0x0D; break;
        case 't': out = 0x09; break;
        case 'u': {
            // The digits sit at k + 2 to k + 5, so k + 6 may equal the length but not exceed it.
            int32_t v = k + 6 > d.len ? -1 : hex4(d, k + 2);
            if (v < 0) {
                decodeError("Invalid \\uXXXX escape", d.str, k + 1);
                return fail();
            }
            chunk = k + 6;
            out = static_cast<Kv_UCS4>(v);
            // A high surrogate looks ahead for a second escape at k + 6 to k + 11. The strict
            // comparison asks for one more character after it; without that, the closing quote is
            // missing and the string fails anyway.
            if (v >= 0xD800 && v <= 0xDBFF && k + 12 < d.len && d.at(k + 6) == '\\' && d.at(k + 7) == 'u') {
                int32_t low = hex4(d, k + 8);
                if (low < 0) {
                    decodeError("Invalid \\uXXXX escape", d.str, k + 7);
                    return fail();
                }
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out = 0x10000 + (((static_cast<Kv_UCS4>(v) & 0x3FF) << 10) | (static_cast<Kv_UCS4>(low) & 0x3FF));
                    chunk = k + 12;
                }
            }
            break;
        }
        default:
            decodeError("Invalid \\escape", d.str, k);
            return fail();
        }
        if (_KvUnicodeWriter_WriteChar(&writer, out) < 0) return fail();
    }
}

KvObject *scanValue(ScannerObject *s, const Doc &d, Kv_ssize_t i, Kv_ssize_t *end, KvObject *memo) noexcept;

// Decodes from just after the opening brace. Pairs are collected in a list if object_pairs_hook is
// set, else in a dict.
KvObject *decodeObject(ScannerObject *s, const Doc &d, Kv_ssize_t i, Kv_ssize_t *end, KvObject *memo) noexcept {
    bool pairs = s->object_pairs_hook != Kv_None;
    Ref result{pairs ? KvList_New(0) : KvDict_New()};
    if (!result) return nullptr;
    const char *nameMsg = "Expecting property name enclosed in double quotes";
    i = skipSpace(d, i);
    if (i >= d.len) {
        decodeError(nameMsg, d.str, i);
        return nullptr;
    }
    if (d.at(i) != '}') {
        // At the top of each round `i` is inside the document and at the place where a key must
        // start.
        for (;;) {
            if (d.at(i) != '"') {
                decodeError(nameMsg, d.str, i);
                return nullptr;
            }
            Kv_ssize_t next;
            Ref rawKey{decodeString(d, i + 1, s->strict, &next)};
            if (!rawKey) return nullptr;
            KvObject *shared = nullptr;
            // Looks up the key in the memo, adding it if new, and takes back the stored str.
            // Repeated names in an array of objects thus share one str instead of keeping a copy
            // each.
            if (KvDict_SetDefaultRef(memo, rawKey.get(), rawKey.get(), &shared) < 0) return nullptr;
            Ref key{shared};
            i = skipSpace(d, next);
            if (i >= d.len || d.at(i) != ':') {
                decodeError("Expecting ':' delimiter", d.str, i);
                return nullptr;
            }
            i = skipSpace(d, i + 1);
            Ref value{scanValue(s, d, i, &next, memo)};
            if (!value) return nullptr;
            // The list keeps repeated names in document order; in the dict the last value for a
            // name wins.
            if (pairs) {
                Ref pair{KvTuple_Pack(2, key.get(), value.get())};
                if (!pair || KvList_Append(result.get(), pair.get()) < 0) return nullptr;
            } else if (KvDict_SetItem(result.get(), key.get(), value.get()) < 0) {
                return nullptr;
            }
            i = skipSpace(d, next);
            if (i >= d.len) {
                decodeError("Expecting ',' delimiter", d.str, i);
                return nullptr;
            }
            if (d.at(i) == '}') break;
            if (d.at(i) != ',') {
                decodeError("Expecting ',' delimiter", d.str, i);
                return nullptr;
            }
            // Remembered so that a trailing comma is reported at the comma itself and not at the
            // brace after it.
            Kv_ssize_t comma = i;
            i = skipSpace(d, i + 1);
            if (i >= d.len) {
                decodeError(nameMsg, d.str, i);
                return nullptr;
            }
            if (d.at(i) == '}') {
                decodeError("Illegal trailing comma before end of object", d.str, comma);
                return nullptr;
            }
        }
    }
    *end = i + 1;
    // object_pairs_hook takes precedence: when it is set, object_hook is not called.
    if (pairs) return KvObject_CallOneArg(s->object_pairs_hook, result.get());
    if (s->object_hook != Kv_None) return KvObject_CallOneArg(s->object_hook, result.get());
    return result.release();
}

// Decodes from just after the opening bracket. There is no end-of-text check before a value,
// because scanValue does it and raises StopIteration.
KvObject *decodeArray(ScannerObject *s, const Doc &d, Kv_ssize_t i, Kv_ssize_t *end, KvObject *memo) noexcept {
    Ref result{KvList_New(0)};
    if (!result) return nullptr;
    i = skipSpace(d, i);
    if (!(i < d.len && d.at(i) == ']')) {
        for (;;) {
            Kv_ssize_t next;
            Ref value{scanValue(s, d, i, &next, memo)};
            if (!value || KvList_Append(result.get(), value.get()) < 0) return nullptr;
            i = skipSpace(d, next);
            if (i >= d.len || (d.at(i) != ']' && d.at(i) != ',')) {
                decodeError("Expecting ',' delimiter", d.str, i);
                return nullptr;
            }
            if (d.at(i) == ']') break;
            Kv_ssize_t comma = i;
            i = skipSpace(d, i + 1);
            if (i < d.len && d.at(i) == ']') {
                decodeError("Illegal trailing comma before end of array", d.str, comma);
                return nullptr;
            }
        }
    }
    *end = i + 1;
    if (s->array_hook != Kv_None) return KvObject_CallOneArg(s->array_hook, result.get());
    return result.release();
}

// Reads the longest valid number at `start`, which must be inside the document. Characters it
// cannot use are left for the caller, so 012 yields 0 with *end after the first digit.
KvObject *decodeNumber(ScannerObject *s, const Doc &d, Kv_ssize_t start, Kv_ssize_t *end) noexcept {
    Kv_ssize_t last = d.len - 1;
    Kv_ssize_t i = start;
    auto digit = [&](Kv_ssize_t at) { return d.at(at) >= '0' && d.at(at) <= '9'; };
    if (d.at(i) == '-') {
        if (i == last) {
            stopIteration(start);
            return nullptr;
        }
        ++i;
    }
    if (d.at(i) >= '1' && d.at(i) <= '9') {
        ++i;
        while (i <= last && digit(i)) ++i;
    } else if (d.at(i) == '0') {
        ++i;
    } else {
        stopIteration(start);
        return nullptr;
    }
    bool isFloat = false;
    // The point counts only with a digit after it, and i < last makes that digit readable. For
    // "1." the result is the int 1, with *end at the point.
    if (i < last && d.at(i) == '.' && digit(i + 1)) {
        isFloat = true;
        i += 2;
        while (i <= last && digit(i)) ++i;
    }
    if (i < last && (d.at(i) == 'e' || d.at(i) == 'E')) {
        // Keeps the position of the e, so that an exponent without digits can be undone: "1e+x"
        // goes back to the int 1 with *end at the e, while "1e5" becomes a float.
        Kv_ssize_t e = i++;
        if (i < last && (d.at(i) == '+' || d.at(i) == '-')) ++i;
        while (i <= last && digit(i)) ++i;
        if (digit(i - 1)) isFloat = true;
        else i = e;
    }
    *end = i;
    KvObject *custom = isFloat ? s->parse_float : s->parse_int;
    KvObject *builtin = reinterpret_cast<KvObject *>(isFloat ? &KvFloat_Type : &KvLong_Type);
    // The text is passed to a custom parser as a str. When the field holds the built-in float or
    // int itself, the value is built directly below and that call is avoided.
    if (custom != builtin) {
        Ref text{KvUnicode_Substring(d.str, start, i)};
        return text ? KvObject_CallOneArg(custom, text.get()) : nullptr;
    }
    std::string text;  // the number's digits, as many as the document holds
    // Growing a std::string can throw, and this function is noexcept, so the growth runs inside
    // growOrNoMemory.
    bool copied = growOrNoMemory([&] {
        text.reserve(static_cast<size_t>(i - start));
        // The narrowing to char loses nothing, because the scan above accepted just ASCII digits,
        // signs, the point and e or E.
        for (Kv_ssize_t k = start; k < i; ++k) text.push_back(static_cast<char>(d.at(k)));
    });
    if (!copied) return nullptr;
    if (isFloat) {
        Ref bytes{KvBytes_FromStringAndSize(text.data(), static_cast<Kv_ssize_t>(text.size()))};
        return bytes ? KvFloat_FromString(bytes.get()) : nullptr;
    }
    return KvLong_FromString(text.c_str(), nullptr, 10);
}

// Compares the rest of a literal whose first letter the caller has already matched. The length is
// tested before each read, so a document that ends within the word gives false. What follows the
// word is not looked at.
bool matches(const Doc &d, Kv_ssize_t at, const char *word) noexcept {
    for (Kv_ssize_t k = 0; word[k]; ++k)
        if (at + k >= d.len || d.at(at + k) != static_cast<unsigned char>(word[k])) return false;
    return true;
}

// Handles NaN and the infinities. `name` equals the matched text, so its length gives the end:
// "-Infinity" at 0 ends at 9. The value is whatever parse_constant returns.
KvObject *constant(ScannerObject *s, const char *name, Kv_ssize_t i, Kv_ssize_t *end) noexcept {
    Ref text{KvUnicode_InternFromString(name)};
    if (!text) return nullptr;
    *end = i + KvUnicode_GET_LENGTH(text.get());
    return KvObject_CallOneArg(s->parse_constant, text.get());
}

/// Runs one nested decode inside the runtime's recursion guard.
template <typename F>
KvObject *guarded(const char *where, F &&decode) noexcept {
    if (Kv_EnterRecursiveCall(where)) return nullptr;
    KvObject *result = decode();
    Kv_LeaveRecursiveCall();
    return result;
}

KvObject *scanValue(ScannerObject *s, const Doc &d, Kv_ssize_t i, Kv_ssize_t *end, KvObject *memo) noexcept {
    *end = -1;
    if (i < 0) {
        KvErr_SetString(KvExc_ValueError, "idx cannot be negative");
        return nullptr;
    }
    // An index at or past the end, such as 0 for an empty document, means that there is no value.
    if (i >= d.len) {
        stopIteration(i);
        return nullptr;
    }
    // A literal that does not match leaves the switch and reaches decodeNumber, which raises
    // StopIteration for anything that is not a number. A minus sign is tried as -Infinity first
    // and then as a number.
    switch (d.at(i)) {
    case '"': return decodeString(d, i + 1, s->strict, end);
    case '{':
        return guarded(" while decoding a JSON object from a unicode string",
                       [&] { return decodeObject(s, d, i + 1, end, memo); });
    case '[':
        return guarded(" while decoding a JSON array from a unicode string",
                       [&] { return decodeArray(s, d, i + 1, end, memo); });
    case 'n':
        if (matches(d, i + 1, "ull")) {
            *end = i + 4;
            Kv_RETURN_NONE;
        }
        break;
    case 't':
        if (matches(d, i + 1, "rue")) {
            *end = i + 4;
            return Kv_NewRef(Kv_True);
        }
        break;
    case 'f':
        if (matches(d, i + 1, "alse")) {
            *end = i + 5;
            return Kv_NewRef(Kv_False);
        }
        break;
    case 'N':
        if (matches(d, i + 1, "aN")) return constant(s, "NaN", i, end);
        break;
    case 'I':
        if (matches(d, i + 1, "nfinity")) return constant(s, "Infinity", i, end);
        break;
    case '-':
        if (matches(d, i + 1, "Infinity")) return constant(s, "-Infinity", i, end);
        break;
    default: break;
    }
    return decodeNumber(s, d, i, end);
}

// Takes over the reference to `value`; null passes the pending error on. Scanning "ab", quotes
// included, from index 0 gives the str ab and the end 4.
KvObject *pairWithEnd(KvObject *value, Kv_ssize_t end) noexcept {
    if (!value) return nullptr;
    Ref v{value};
    Ref e{KvLong_FromSsize_t(end)};
    return e ? KvTuple_Pack(2, v.get(), e.get()) : nullptr;
}

const char *const kCallKeywords[] = {"string", "idx", nullptr};

KvObject *scannerCall(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *string = nullptr;
    Kv_ssize_t idx = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "On:scan_once", kCallKeywords, &string, &idx)) return nullptr;
    if (!KvUnicode_Check(string)) {
        KvErr_Format(KvExc_TypeError, "first argument must be a string, not %.80s", _KvType_Name(KV_TYPE(string)));
        return nullptr;
    }
    // Made anew for each call, so shared keys are not held by the scanner after the call returns.
    Ref memo{KvDict_New()};
    if (!memo) return nullptr;
    Kv_ssize_t end = -1;
    KvObject *value = scanValue(asScanner(op), docOf(string), idx, &end, memo.get());
    return pairWithEnd(value, end);
}

const char *const kNewKeywords[] = {"context", nullptr};

// Copies the settings from attributes of `context` once; later changes to that object have no
// effect on the scanner.
KvObject *scannerNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *ctx = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:make_scanner", kNewKeywords, &ctx)) return nullptr;
    Ref self{type->tp_alloc(type, 0)};
    if (!self) return nullptr;
    ScannerObject *s = asScanner(self.get());
    Ref strict{KvObject_GetAttrString(ctx, "strict")};
    if (!strict) return nullptr;
    int b = KvObject_IsTrue(strict.get());
    if (b < 0) return nullptr;
    s->strict = static_cast<int8_t>(b);
    // The two arrays are parallel: their order and the count of 6 in the loop must agree. If a
    // lookup fails, releasing `self` drops the fields already set, and the others are still null
    // from the allocation.
    KvObject **fields[] = {&s->object_hook, &s->object_pairs_hook, &s->array_hook,
                           &s->parse_float, &s->parse_int,         &s->parse_constant};
    const char *names[] = {"object_hook", "object_pairs_hook", "array_hook", "parse_float", "parse_int",
                           "parse_constant"};
    for (int k = 0; k < 6; ++k)
        if (!(*fields[k] = KvObject_GetAttrString(ctx, names[k]))) return nullptr;
    return self.release();
}

// Has to list the same owned fields as scannerClear, or a cycle through a hook could not be
// collected.
int scannerTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ScannerObject *s = asScanner(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(s->object_hook);
    Kv_VISIT(s->object_pairs_hook);
    Kv_VISIT(s->array_hook);
    Kv_VISIT(s->parse_float);
    Kv_VISIT(s->parse_int);
    Kv_VISIT(s->parse_constant);
    return 0;
}

int scannerClear(KvObject *op) noexcept {
    ScannerObject *s = asScanner(op);
    Kv_CLEAR(s->object_hook);
    Kv_CLEAR(s->object_pairs_hook);
    Kv_CLEAR(s->array_hook);
    Kv_CLEAR(s->parse_float);
    Kv_CLEAR(s->parse_int);
    Kv_CLEAR(s->parse_constant);
    return 0;
}

// Leaves the collector's tracking before the fields are cleared, and releases the type last
// because tp_free is still needed from it.
void scannerDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    scannerClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMemberEntry scannerMembers[] = {
    {"strict", Kv_T_BOOLBYTE, offsetof(ScannerObject, strict), Kv_READONLY, nullptr},
    {"object_hook", Kv_T_OBJREF, offsetof(ScannerObject, object_hook), Kv_READONLY, nullptr},
    {"object_pairs_hook", Kv_T_OBJREF, offsetof(ScannerObject, object_pairs_hook), Kv_READONLY, nullptr},
    {"array_hook", Kv_T_OBJREF, offsetof(ScannerObject, array_hook), Kv_READONLY, nullptr},
    {"parse_float", Kv_T_OBJREF, offsetof(ScannerObject, parse_float), Kv_READONLY, nullptr},
    {"parse_int", Kv_T_OBJREF, offsetof(ScannerObject, parse_int), Kv_READONLY, nullptr},
    {"parse_constant", Kv_T_OBJREF, offsetof(ScannerObject, parse_constant), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry scannerSlots[] = {
    {Kv_tp_doc, const_cast<char *>("JSON scanner object")},
    {Kv_tp_dealloc, reinterpret_cast<void *>(scannerDealloc)},
    {Kv_tp_call, reinterpret_cast<void *>(scannerCall)},
    {Kv_tp_traverse, reinterpret_cast<void *>(scannerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(scannerClear)},
    {Kv_tp_members, scannerMembers},
    {Kv_tp_new, reinterpret_cast<void *>(scannerNew)},
    {0, nullptr},
};

// The GC flag goes together with the traverse and clear slots above.
KvType_Spec scannerSpec = {"_json.Scanner", static_cast<int32_t>(sizeof(ScannerObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC, scannerSlots};


}  // namespace

KvTypeObject *makeScannerType() noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&scannerSpec));
}

// Module-level entry to decodeString. `end` is the index just after the opening quote, and the
// result is the decoded str with the index after the closing quote.
KvObject *scanstring(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("scanstring", nargs, 2, 3)) return nullptr;
    if (!KvUnicode_Check(args[0])) {
        _KvArg_BadArgument("scanstring", "argument 1", "str", args[0]);
        return nullptr;
    }
    Kv_ssize_t end = KvNumber_AsSsize_t(args[1], KvExc_OverflowError);
    // -1 is also a legal conversion result, so the pending error decides; a real -1 is refused by
    // decodeString's bounds check.
    if (end == -1 && KvErr_Occurred()) return nullptr;
    // Strict unless a third argument says otherwise.
    int strict = 1;
    if (nargs > 2 && (strict = KvObject_IsTrue(args[2])) < 0) return nullptr;
    Kv_ssize_t next = -1;
    KvObject *value = decodeString(docOf(args[0]), end, strict != 0, &next);
    return pairWithEnd(value, next);
}

}  // namespace kv::jsonmod
