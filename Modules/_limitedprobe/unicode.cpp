// Modules/_limitedprobe/unicode.cpp: the text functions of the stable interface, one probe per
// function, and the fixed self-tests for NUL-terminated comparison, wide characters outside the
// Basic Multilingual Plane and the formatted-text conversions.
#include "limitedprobe.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

using namespace kv::limitedprobe;

namespace {

// Tests a type flag, so subclasses of the text type count too. The type is read from the object,
// which therefore must not be null.
bool isText(KvObject *obj) noexcept { return (KvType_GetFlags(Kv_TYPE(obj)) & Kv_TPFLAGS_UNICODE_SUBCLASS) != 0; }

// A few text functions read their argument as a text object without testing its type: the probes
// that reach them refuse anything else (null included) the way the functions that do test it do.
bool textObjectGiven(KvObject *obj) noexcept {
    // The null test has to come first because isText reads the object's type.
    if (obj && isText(obj)) return true;
    KvErr_BadInternalCall();
    return false;
}

// A private copy that a probe may modify: non-text objects are passed on as they are.
KvObject *textCopy(KvObject *obj) noexcept {
    // Null comes back both for a null input and for a failed copy. Callers tell the two apart by
    // testing the input as well, as in "!copy && left".
    if (!obj) return nullptr;
    if (!isText(obj)) return Kv_NewRef(obj);
    // The copy is made by encoding to UTF-8 and decoding again, so a text that cannot be encoded,
    // such as one with a lone surrogate, gives null with the encoder's error set.
    KvObject *utf8 = KvUnicode_AsUTF8String(obj);
    if (!utf8) return nullptr;
    char *data = KvBytes_AsString(utf8);
    Kv_ssize_t size = KvBytes_Size(utf8);
    // The data pointer points into the utf8 object, so that object may be released only after
    // decoding.
    KvObject *copy = (data && size >= 0) ? KvUnicode_DecodeUTF8(data, size, nullptr) : nullptr;
    Kv_DECREF(utf8);
    return copy;
}

// ---- self-tests ---------------------------------------------------------------------------

KvObject *test_unicode_compare_with_ascii(KvObject *, KvObject *) noexcept {
    // The explicit length of 4 keeps the NUL as a real fourth character. The C string "str" ends
    // after three, so a comparison that stopped at the NUL would wrongly report 0, and that is the
    // result the test rejects.
    KvObject *text = KvUnicode_FromStringAndSize("str\0", 4);
    if (!text) return nullptr;
    int r = KvUnicode_CompareWithASCIIString(text, "str");
    Kv_DECREF(text);
    if (r == 0) {
        KvErr_SetString(KvExc_AssertionError, "Kavrel string ending in NULL should not compare equal to c string.");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *test_widechar(KvObject *, KvObject *) noexcept {
    // A surrogate pair: 0xDBEA - 0xD800 = 0x3EA and 0xDFCD - 0xDC00 = 0x3CD, so the code point is
    // 0x10000 + (0x3EA << 10) + 0x3CD = 0x10ABCD. The four UTF-8 bytes below encode the same code
    // point.
    const Kv_wchar wide[] = {0xDBEA, 0xDFCD};
    KvObject *fromWide = KvUnicode_FromWideChar(wide, 2);
    if (!fromWide) return nullptr;
    KvObject *fromUtf8 = KvUnicode_FromString("\xF4\x8A\xAF\x8D");
    if (!fromUtf8) {
        Kv_DECREF(fromWide);
        return nullptr;
    }
    // None serves as a borrowed success marker here. Failures replace it with null, and every path
    // from this point leaves through the two releases at the end, where the new reference is
    // taken.
    KvObject *result = Kv_None;
    // If the pair were not joined, the wide text would have length 2 against 1, and this test
    // would report it before the contents are compared.
    if (KvUnicode_GetLength(fromWide) != KvUnicode_GetLength(fromUtf8)) {
        KvErr_SetString(KvExc_AssertionError, "test_widechar: wide string and utf8 string have different length");
        result = nullptr;
    } else if (KvUnicode_Compare(fromWide, fromUtf8) != 0) {
        // A nonzero comparison may also be an error of the comparison itself. In that case the
        // error already set is kept and not replaced by the assertion message.
        if (!KvErr_Occurred())
            KvErr_SetString(KvExc_AssertionError, "test_widechar: wide string and utf8 string are different");
        result = nullptr;
    }
    Kv_DECREF(fromWide);
    Kv_DECREF(fromUtf8);
    return result ? Kv_NewRef(result) : nullptr;
}

// ---- creation, resizing and appending -----------------------------------------------------

KvObject *unicode_writechar(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"to", "index", "character", "incref", nullptr};
    KvObject *to;
    Kv_ssize_t index;
    unsigned int character;
    int incref = 0;
    // The first three arguments are required and incref is an optional truth value. The order of
    // kwlist must follow the order of the format.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OnI|p", kwlist, &to, &index, &character, &incref))
        return nullptr;
    to = nullable(to);
    KvObject *copy = textCopy(to);
    // A null copy is a failure only when an object was given. With None the null goes on to the
    // function under test.
    if (!copy && to) return nullptr;
    // The second reference makes the copy look shared during the write, so a test can see how the
    // function treats a text with other holders. It is dropped straight after the call, whatever
    // the result was.
    if (incref) Kv_XINCREF(copy);
    int r = KvUnicode_WriteChar(copy, index, character);
    if (incref) Kv_XDECREF(copy);
    // Both conditions are needed: a -1 without a pending error goes back to the test as an
    // ordinary result.
    if (r == -1 && KvErr_Occurred()) {
        Kv_XDECREF(copy);
        return nullptr;
    }
    // N hands the reference to the tuple, so the copy must not be released after this line.
    return Kv_BuildValue("(Ni)", copy, r);
}

KvObject *unicode_resize(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    Kv_ssize_t length;
    int copyFlag = 1, hashFlag = 0;
    if (!KvArg_ParseTuple(args, "On|pp", &obj, &length, &copyFlag, &hashFlag)) return nullptr;
    obj = nullable(obj);
    // The length is taken before the resize because it marks where the grown part will start.
    Kv_ssize_t oldLength = obj ? KvUnicode_GetLength(obj) : 0;
    if (obj) {
        // With copyFlag off, the caller's own object is resized under an additional reference,
        // which shows how the function treats a shared text. On both branches obj is a reference
        // owned here, so the later paths can release it.
        obj = copyFlag ? textCopy(obj) : Kv_NewRef(obj);
        if (!obj) return nullptr;
    }
    // Kept only to compare addresses at the end. The resize may have released this object, so it
    // must not be read through this pointer.
    KvObject *before = obj;
    // Hashing first puts the text in the state of one whose hash has already been asked for, and
    // the resize is then tried on that. A hash of -1 means the hashing failed.
    if (hashFlag && obj && KvObject_Hash(obj) == -1) {
        Kv_DECREF(obj);
        return nullptr;
    }
    // The function gets the address of obj because it may put another object there. From here on,
    // only obj holds the owned reference.
    int r = KvUnicode_Resize(&obj, length);
    if (r == -1 && KvErr_Occurred()) {
        Kv_XDECREF(obj);
        return nullptr;
    }
    if (obj && isText(obj) && length > oldLength) {
        // The grown part is not initialised by the interface; give it a fixed value to compare.
        KV_LIMITEDPROBE_ASSERT(oldLength >= 0);
        KV_LIMITEDPROBE_ASSERT(length <= KvUnicode_GetLength(obj));
        // Growing from 3 to 5 writes character 0 at indexes 3 and 4; without this the test would
        // compare undefined characters. Shrinking or keeping the length skips the loop.
        for (Kv_ssize_t i = oldLength; i < length; i++) {
            int w = KvUnicode_WriteChar(obj, i, 0);
            KV_LIMITEDPROBE_ASSERT(w == 0);
        }
    }
    // Read before the tuple is built, since N then takes over the reference. The tuple holds the
    // object, the return code, this count, and whether the resize replaced the object.
    Kv_ssize_t refcnt = obj ? Kv_REFCNT(obj) : 0;
    return Kv_BuildValue("(Ninp)", obj, r, refcnt, static_cast<int>(obj != before));
}

KvObject *unicode_resize_null(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t length;
    if (!KvArg_ParseTuple(args, "n", &length)) return nullptr;
    // Here the address itself is null, not the object behind it. None comes back only if the call
    // reports 0; any other result is passed on as a raised error.
    if (KvUnicode_Resize(nullptr, length) == 0) Kv_RETURN_NONE;
    return nullptr;
}

// Shared body of the two append probes. The append changes its left operand through a pointer, so
// it works on a copy and the caller's text keeps its value.
KvObject *appendCommon(KvObject *args, bool andDel) noexcept {
    KvObject *left, *right;
    if (!KvArg_ParseTuple(args, "OO", &left, &right)) return nullptr;
    left = nullable(left);
    right = nullable(right);
    KvObject *copy = textCopy(left);
    if (!copy && left) return nullptr;
    if (andDel) {
        // KvUnicode_AppendAndDel consumes a reference to its right operand, while the argument
        // tuple still owns its own. Without this extra one the object would be released once too
        // often.
        Kv_XINCREF(right);
        KvUnicode_AppendAndDel(&copy, right);
    } else {
        KvUnicode_Append(&copy, right);
    }
    // Returns whatever the append left in copy: the joined text with its reference, or null when
    // the append failed.
    return copy;
}

KvObject *unicode_append(KvObject *, KvObject *args) noexcept { return appendCommon(args, false); }
KvObject *unicode_appendanddel(KvObject *, KvObject *args) noexcept { return appendCommon(args, true); }

KvObject *unicode_fromstringandsize(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    // The value -100 means that no size was given. It is used instead of -1 so that a test can
    // pass -1 and other negative sizes on purpose. For "abc", leaving the size out gives 3.
    // Passing -100 explicitly acts like leaving it out.
    Kv_ssize_t size = -100;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &dataLen, &size)) return nullptr;
    if (size == -100) size = dataLen;
    // The interface trusts the size it is handed, so the size is checked against the bytes really
    // given before the call.
    if (!sizeWithin(data, size, dataLen, "unicode_fromstringandsize")) return nullptr;
    return KvUnicode_FromStringAndSize(data, size);
}

KvObject *unicode_fromstring(KvObject *, KvObject *arg) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    if (!KvArg_Parse(arg, "z#", &data, &dataLen)) return nullptr;
    if (!textGiven(data, "str")) return nullptr;
    // Only the pointer is passed, so the text ends at the first NUL: the bytes "ab\0c" give "ab".
    // The parsed length is not used.
    return KvUnicode_FromString(data);
}

KvObject *unicode_substring(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t start, end;
    if (!KvArg_ParseTuple(args, "Onn", &text, &start, &end)) return nullptr;
    // Only the object is checked; start and end go through unchanged, so the function's own
    // handling of odd ranges stays visible.
    if (!objectGiven(nullable(text))) return nullptr;
    return KvUnicode_Substring(nullable(text), start, end);
}

KvObject *unicode_getlength(KvObject *, KvObject *arg) noexcept { return sizeResult(KvUnicode_GetLength(nullable(arg))); }

KvObject *unicode_readchar(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t index;
    if (!KvArg_ParseTuple(args, "On", &text, &index)) return nullptr;
    Kv_UCS4 c = KvUnicode_ReadChar(nullable(text), index);
    // The error value is 0xFFFFFFFF, far above the last code point 0x10FFFF, so no real character
    // can be mistaken for it and the error state need not be asked.
    if (c == static_cast<Kv_UCS4>(-1)) return nullptr;
    return KvLong_FromUnsignedLong(c);
}

KvObject *unicode_fromobject(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? KvUnicode_FromObject(arg) : nullptr;
}

KvObject *unicode_interninplace(KvObject *, KvObject *arg) noexcept {
    KvObject *text = nullable(arg);
    // The function may replace the object behind the pointer with the interned one and release the
    // old. The extra reference gives it one to release, and the one left in text passes to the
    // caller.
    Kv_XINCREF(text);
    KvUnicode_InternInPlace(&text);
    return text;
}

KvObject *unicode_internfromstring(KvObject *, KvObject *arg) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    if (!KvArg_Parse(arg, "z#", &data, &dataLen)) return nullptr;
    if (!textGiven(data, "str")) return nullptr;
    // As with unicode_fromstring, the text runs to its first NUL and the parsed length has no
    // effect.
    return KvUnicode_InternFromString(data);
}

// ---- wide characters, ordinals and UTF-8 access ---------------------------------------------

KvObject *unicode_fromwidechar(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    Kv_ssize_t size = -100;
    if (!KvArg_ParseTuple(args, "z#|n", &data, &dataLen, &size)) return nullptr;
    if (size == -100) {
        // Without a size the bytes must form whole units. With two-byte units, 6 bytes give size 3
        // and 7 bytes are refused. When a size is given, a leftover byte is simply not counted in
        // units.
        if (dataLen % static_cast<Kv_ssize_t>(sizeof(Kv_wchar))) {
            KvErr_SetString(KvExc_AssertionError, "invalid size in unicode_fromwidechar()");
            return nullptr;
        }
        size = dataLen / static_cast<Kv_ssize_t>(sizeof(Kv_wchar));
    }
    // With None there are no bytes to copy or to measure the size against, so the null pointer and
    // the size go straight to the function.
    if (!data) return KvUnicode_FromWideChar(nullptr, size);
    Kv_ssize_t units = dataLen / static_cast<Kv_ssize_t>(sizeof(Kv_wchar));
    if (!sizeWithin(data, size, units, "unicode_fromwidechar")) return nullptr;
    // The bytes end with a single NUL byte, not a whole NUL unit: a measuring call (size -1)
    // would read one byte past them. A copy that ends with a NUL unit bounds it.
    auto *wide = static_cast<Kv_wchar *>(KvMem_Calloc(static_cast<size_t>(units) + 1, sizeof(Kv_wchar)));
    if (!wide) return KvErr_NoMemory();
    // One unit more than the data was allocated and zeroed, and the copy leaves it alone. With 3
    // units the fourth stays NUL and stops a measuring call.
    std::memcpy(wide, data, static_cast<size_t>(units) * sizeof(Kv_wchar));
    KvObject *result = KvUnicode_FromWideChar(wide, size);
    // Freed before result is tested, so the buffer goes on the failing path too.
    KvMem_Free(wide);
    return result;
}

KvObject *unicode_aswidechar(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "On", &text, &size)) return nullptr;
    text = nullable(text);
    // The cast makes a negative size huge: -1 becomes 0xFFFFFFFFFFFFFFFF and ends here as a memory
    // error. The limit also keeps the byte count below from overflowing, as twice
    // 0x3FFFFFFFFFFFFFFF still fits a signed 64-bit size.
    if (static_cast<size_t>(size) > 0x3FFFFFFFFFFFFFFFull) return KvErr_NoMemory();
    auto *buffer = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(size) * sizeof(Kv_wchar)));
    if (!buffer) return KvErr_NoMemory();
    // n counts the units written without the terminator. For "abc" and size 10, n is 3 and the
    // result has 4 units, NUL included. For size 3, n is 3 and the result has only the 3 letters.
    Kv_ssize_t n = KvUnicode_AsWideChar(text, buffer, size);
    if (n == -1) {
        KvMem_Free(buffer);
        return nullptr;
    }
    // The terminator is part of the answer when the interface had room to write it.
    KvObject *result = KvUnicode_FromWideChar(buffer, n < size ? n + 1 : n);
    KvMem_Free(buffer);
    if (!result) return nullptr;
    return Kv_BuildValue("(Nn)", result, n);
}

KvObject *unicode_aswidechar_null(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "On", &text, &size)) return nullptr;
    // With no buffer nothing can be copied, so the probe returns just the number the function
    // reports, or its error.
    return sizeResult(KvUnicode_AsWideChar(nullable(text), nullptr, size));
}

KvObject *unicode_aswidecharstring(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    if (!KvArg_ParseTuple(args, "O", &text)) return nullptr;
    // The marker lets the assert below check that a failing call leaves the size untouched.
    Kv_ssize_t size = UNINITIALIZED_SIZE;
    Kv_wchar *buffer = KvUnicode_AsWideCharString(nullable(text), &size);
    if (!buffer) {
        KV_LIMITEDPROBE_ASSERT(size == UNINITIALIZED_SIZE);
        return nullptr;
    }
    // The size leaves out the terminator, and adding 1 brings it into the result, where a test can
    // see it: "abc" gives size 3 and a text of 4 characters.
    KvObject *result = KvUnicode_FromWideChar(buffer, size + 1);
    // The buffer belongs to this probe and was only copied from, so it is freed whether or not the
    // result could be built.
    KvMem_Free(buffer);
    if (!result) return nullptr;
    return Kv_BuildValue("(Nn)", result, size);
}

KvObject *unicode_aswidecharstring_null(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    if (!KvArg_ParseTuple(args, "O", &text)) return nullptr;
    Kv_wchar *buffer = KvUnicode_AsWideCharString(nullable(text), nullptr);
    if (!buffer) return nullptr;
    // No length was asked for, so -1 makes the builder measure up to the terminator.
    KvObject *result = KvUnicode_FromWideChar(buffer, -1);
    KvMem_Free(buffer);
    return result;
}

KvObject *unicode_fromordinal(KvObject *, KvObject *args) noexcept {
    int ordinal;
    if (!KvArg_ParseTuple(args, "i", &ordinal)) return nullptr;
    // A negative ordinal wraps in the cast, -1 to 0xFFFFFFFF, so it reaches the function as a
    // value above the Unicode range and the range check is left to the function.
    return KvUnicode_FromOrdinal(static_cast<Kv_UCS4>(ordinal));
}

// The caller picks how many bytes to copy; a count past the UTF-8 form and its terminator would
// read past the object, so it is refused. A negative count reads nothing extra: the builders
// take it as the length up to the terminator (or refuse it themselves), so it passes.
bool checkUtf8Count(Kv_ssize_t n, Kv_ssize_t utf8Length) noexcept {
    // For "abc" the length is 3: a count of 4 takes in the terminator and passes, while 5 is
    // refused.
    if (n > utf8Length + 1) {
        KvErr_Format(KvExc_ValueError, "byte count %zd outside the UTF-8 form of %zd bytes and its terminator", n,
                     utf8Length);
        return false;
    }
    return true;
}

KvObject *unicode_asutf8andsize(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &text, &n)) return nullptr;
    Kv_ssize_t size = UNINITIALIZED_SIZE;
    const char *utf8 = KvUnicode_AsUTF8AndSize(nullable(text), &size);
    if (!utf8) {
        // Unlike the wide-character call, a failing call here must store -1, so a marker still in
        // place would trip the assert.
        KV_LIMITEDPROBE_ASSERT(size == -1);
        return nullptr;
    }
    if (!checkUtf8Count(n, size)) return nullptr;
    // The bytes belong to the text and are not freed here. The argument tuple keeps that text
    // alive while they are copied.
    return Kv_BuildValue("(y#n)", utf8, n, size);
}

KvObject *unicode_asutf8andsize_null(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    Kv_ssize_t n;
    if (!KvArg_ParseTuple(args, "On", &text, &n)) return nullptr;
    text = nullable(text);
    const char *utf8 = KvUnicode_AsUTF8AndSize(text, nullptr);
    if (!utf8) return nullptr;
    // The call under test reports no length; a second call, after it, bounds the count by the
    // whole form, embedded NULs included.
    Kv_ssize_t formLength = 0;
    // The pointer from the first call is still the one read below. This call supplies only the
    // length, and it must come second so that it cannot prepare the UTF-8 form for the call under
    // test.
    if (!KvUnicode_AsUTF8AndSize(text, &formLength)) return nullptr;
    if (!checkUtf8Count(n, formLength)) return nullptr;
    return KvBytes_FromStringAndSize(utf8, n);
}

KvObject *unicode_getdefaultencoding(KvObject *, KvObject *) noexcept {
    const char *name = KvUnicode_GetDefaultEncoding();
    if (!name) return nullptr;
    return KvBytes_FromString(name);
}

// ---- operations -----------------------------------------------------------------------------

KvObject *unicode_concat(KvObject *, KvObject *args) noexcept {
    KvObject *left, *right;
    if (!KvArg_ParseTuple(args, "OO", &left, &right)) return nullptr;
    // Both operands are checked before the call, so None in either place ends as an error and
    // never reaches the function as null.
    if (!objectsGiven({nullable(left), nullable(right)})) return nullptr;
    return KvUnicode_Concat(nullable(left), nullable(right));
}

KvObject *unicode_splitlines(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    int keepends = 0;
    if (!KvArg_ParseTuple(args, "O|i", &text, &keepends)) return nullptr;
    if (!objectGiven(nullable(text))) return nullptr;
    return KvUnicode_Splitlines(nullable(text), keepends);
}

KvObject *unicode_split(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sep;
    Kv_ssize_t maxsplit = -1;
    if (!KvArg_ParseTuple(args, "OO|n", &text, &sep, &maxsplit)) return nullptr;
    // Only the text is checked. The separator may be None, which arrives as null and asks for a
    // split on whitespace. The default maxsplit of -1 sets no limit.
    if (!objectGiven(nullable(text))) return nullptr;
    return KvUnicode_Split(nullable(text), nullable(sep), maxsplit);
}

KvObject *unicode_rsplit(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sep;
    Kv_ssize_t maxsplit = -1;
    if (!KvArg_ParseTuple(args, "OO|n", &text, &sep, &maxsplit)) return nullptr;
    if (!objectGiven(nullable(text))) return nullptr;
    // Differs from unicode_split only when the limit cuts the work short: "a b c" with maxsplit 1
    // gives "a b" and "c" here, but "a" and "b c" there.
    return KvUnicode_RSplit(nullable(text), nullable(sep), maxsplit);
}

KvObject *unicode_partition(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sep;
    if (!KvArg_ParseTuple(args, "OO", &text, &sep)) return nullptr;
    // Here the separator is checked as well, since a partition has no default separator to fall
    // back on.
    if (!objectsGiven({nullable(text), nullable(sep)})) return nullptr;
    return KvUnicode_Partition(nullable(text), nullable(sep));
}

KvObject *unicode_rpartition(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sep;
    if (!KvArg_ParseTuple(args, "OO", &text, &sep)) return nullptr;
    if (!objectsGiven({nullable(text), nullable(sep)})) return nullptr;
    return KvUnicode_RPartition(nullable(text), nullable(sep));
}

KvObject *unicode_translate(KvObject *, KvObject *args) noexcept {
    KvObject *text, *table;
    const char *errors = nullptr;
    if (!KvArg_ParseTuple(args, "OO|z", &text, &table, &errors)) return nullptr;
    // No check comes first, so None as text or table reaches the function as null and its own
    // refusal is what the test sees. Without an errors argument, null is passed.
    return KvUnicode_Translate(nullable(text), nullable(table), errors);
}

KvObject *unicode_join(KvObject *, KvObject *args) noexcept {
    KvObject *sep, *seq;
    if (!KvArg_ParseTuple(args, "OO", &sep, &seq)) return nullptr;
    // Null operands go through here too, leaving both the separator and the sequence for the
    // function to judge.
    return KvUnicode_Join(nullable(sep), nullable(seq));
}

KvObject *unicode_count(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sub;
    Kv_ssize_t start, end;
    if (!KvArg_ParseTuple(args, "OOnn", &text, &sub, &start, &end)) return nullptr;
    if (!objectsGiven({nullable(text), nullable(sub)})) return nullptr;
    // sizeResult turns the count into an integer object, or passes on the error when the call
    // failed.
    return sizeResult(KvUnicode_Count(nullable(text), nullable(sub), start, end));
}

KvObject *unicode_tailmatch(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sub;
    Kv_ssize_t start, end;
    int direction;
    if (!KvArg_ParseTuple(args, "OOnni", &text, &sub, &start, &end, &direction)) return nullptr;
    if (!objectsGiven({nullable(text), nullable(sub)})) return nullptr;
    return sizeResult(KvUnicode_Tailmatch(nullable(text), nullable(sub), start, end, direction));
}

// Find reports errors as -2, since -1 already means "not found".
KvObject *findResult(Kv_ssize_t r) noexcept {
    // The two asserts keep the codes honest: -2 must come with an error, and every other value, -1
    // included, must come without one and is returned as a number.
    if (r == -2) {
        KV_LIMITEDPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(r);
}

KvObject *unicode_find(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sub;
    Kv_ssize_t start, end;
    int direction;
    if (!KvArg_ParseTuple(args, "OOnni", &text, &sub, &start, &end, &direction)) return nullptr;
    if (!objectsGiven({nullable(text), nullable(sub)})) return nullptr;
    return findResult(KvUnicode_Find(nullable(text), nullable(sub), start, end, direction));
}

KvObject *unicode_findchar(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    unsigned int ch;
    Kv_ssize_t start, end;
    int direction;
    if (!KvArg_ParseTuple(args, "OInni:unicode_findchar", &text, &ch, &start, &end, &direction)) return nullptr;
    // A plain null check would not do here: the search reads its argument as text without testing
    // the type, so other objects have to be stopped first.
    if (!textObjectGiven(nullable(text))) return nullptr;
    return findResult(KvUnicode_FindChar(nullable(text), ch, start, end, direction));
}

KvObject *unicode_replace(KvObject *, KvObject *args) noexcept {
    KvObject *text, *sub, *repl;
    // The default of -1 replaces every occurrence.
    Kv_ssize_t maxcount = -1;
    if (!KvArg_ParseTuple(args, "OOO|n", &text, &sub, &repl, &maxcount)) return nullptr;
    if (!objectsGiven({nullable(text), nullable(sub), nullable(repl)})) return nullptr;
    return KvUnicode_Replace(nullable(text), nullable(sub), nullable(repl), maxcount);
}

KvObject *compareResult(int r) noexcept {
    // -1 means both "less than" and "failed", so only the pending error tells them apart. An error
    // left over from earlier would turn a true "less than" into a failure, so none may be pending
    // before the comparison.
    if (r == -1 && KvErr_Occurred()) return nullptr;
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(r);
}

KvObject *unicode_compare(KvObject *, KvObject *args) noexcept {
    KvObject *left, *right;
    if (!KvArg_ParseTuple(args, "OO", &left, &right)) return nullptr;
    if (!objectsGiven({nullable(left), nullable(right)})) return nullptr;
    return compareResult(KvUnicode_Compare(nullable(left), nullable(right)));
}

KvObject *unicode_comparewithasciistring(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    const char *str = nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "O|y#", &text, &str, &size)) return nullptr;
    // str is optional and stays null when left out, which textGiven sees. The text is tested
    // first, and a failure there skips the second check, so only one error is set.
    if (!textObjectGiven(nullable(text)) || !textGiven(str, "str")) return nullptr;
    return compareResult(KvUnicode_CompareWithASCIIString(nullable(text), str));
}

KvObject *unicode_equaltoutf8(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    const char *str;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &text, &str, &size)) return nullptr;
    if (!objectGiven(nullable(text)) || !textGiven(str, "str")) return nullptr;
    int r = KvUnicode_EqualToUTF8(nullable(text), str);
    // The result has no value for "failed", so the probe asserts that no error was set, even for
    // an argument that is not text.
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(r);
}

KvObject *unicode_equaltoutf8andsize(KvObject *, KvObject *args) noexcept {
    KvObject *text;
    const char *str;
    Kv_ssize_t strLen;
    Kv_ssize_t size = -100;
    if (!KvArg_ParseTuple(args, "Oz#|n", &text, &str, &strLen, &size)) return nullptr;
    if (!objectGiven(nullable(text)) || !textGiven(str, "str")) return nullptr;
    // An omitted size means all the bytes given, so embedded NULs take part in the comparison,
    // unlike in unicode_equaltoutf8. A smaller size compares against a prefix of str: "abcd" with
    // size 3 stands for "abc".
    if (size == -100) size = strLen;
    if (!sizeWithin(str, size, strLen, "unicode_equaltoutf8andsize")) return nullptr;
    int r = KvUnicode_EqualToUTF8AndSize(nullable(text), str, size);
    KV_LIMITEDPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromLong(r);
}

KvObject *unicode_richcompare(KvObject *, KvObject *args) noexcept {
    KvObject *left, *right;
    int op;
    if (!KvArg_ParseTuple(args, "OOi", &left, &right, &op)) return nullptr;
    if (!objectsGiven({nullable(left), nullable(right)})) return nullptr;
    // op is passed on untested. The result is already an object and goes back as it is, without a
    // conversion step.
    return KvUnicode_RichCompare(nullable(left), nullable(right), op);
}

KvObject *unicode_format(KvObject *, KvObject *args) noexcept {
    KvObject *format, *fargs;
    if (!KvArg_ParseTuple(args, "OO", &format, &fargs)) return nullptr;
    // A null format or null arguments are left for the function to refuse.
    return KvUnicode_Format(nullable(format), nullable(fargs));
}

KvObject *unicode_contains(KvObject *, KvObject *args) noexcept {
    KvObject *container, *element;
    if (!KvArg_ParseTuple(args, "OO", &container, &element)) return nullptr;
    if (!objectsGiven({nullable(container), nullable(element)})) return nullptr;
    // The order is container first, element second. intResult turns the yes or no answer into a
    // number, or passes on the error.
    return intResult(KvUnicode_Contains(nullable(container), nullable(element)));
}

KvObject *unicode_isidentifier(KvObject *, KvObject *arg) noexcept {
    // The check ensures that arg is a text object and not None, so the raw pointer can be passed
    // on.
    return textObjectGiven(nullable(arg)) ? intResult(KvUnicode_IsIdentifier(arg)) : nullptr;
}

KvObject *unicode_equal(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    // Neither a null check nor a type check comes first, so what the function does with None and
    // with objects that are not text can be tested directly.
    return intResult(KvUnicode_Equal(nullable(a), nullable(b)));
}

KvObject *unicode_check(KvObject *, KvObject *arg) noexcept {
    // isText reads the object's type, so the null check has to come first.
    return objectGiven(nullable(arg)) ? KvLong_FromLong(isText(arg) ? 1 : 0) : nullptr;
}

KvObject *unicode_checkexact(KvObject *, KvObject *arg) noexcept {
    if (!objectGiven(nullable(arg))) return nullptr;
    // Compares the type itself and not the flag, so an instance of a subclass gives 0 here but 1
    // from unicode_check.
    return KvLong_FromLong(Kv_TYPE(arg) == &KvUnicode_Type ? 1 : 0);
}

}  // namespace

// These names are declared outside the unnamed namespace because they are defined in another
// source file. Inside it they would name separate, file-local objects and would not link.
KvObject *limitedprobe_test_string_from_format(KvObject *, KvObject *) noexcept;
extern KvMethodEntry limitedprobe_codec_head[];
extern KvMethodEntry limitedprobe_codec_fromencoded[];
extern KvMethodEntry limitedprobe_codec_run[];

namespace {

// The codec probes of unicode_codec.cpp sit between these three runs of the table.
KvMethodEntry unicodeMethods[] = {
    {"test_unicode_compare_with_ascii", KV_CFUNC(test_unicode_compare_with_ascii), METH_ZEROARGS, nullptr},
    {"test_string_from_format", KV_CFUNC(limitedprobe_test_string_from_format), METH_ZEROARGS, nullptr},
    {"test_widechar", KV_CFUNC(test_widechar), METH_ZEROARGS, nullptr},
    {"unicode_writechar", KV_CFUNC(unicode_writechar), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"unicode_resize", KV_CFUNC(unicode_resize), METH_ARGTUPLE, nullptr},
    {"unicode_resize_null", KV_CFUNC(unicode_resize_null), METH_ARGTUPLE, nullptr},
    {"unicode_append", KV_CFUNC(unicode_append), METH_ARGTUPLE, nullptr},
    {"unicode_appendanddel", KV_CFUNC(unicode_appendanddel), METH_ARGTUPLE, nullptr},
    {"unicode_fromstringandsize", KV_CFUNC(unicode_fromstringandsize), METH_ARGTUPLE, nullptr},
    {"unicode_fromstring", KV_CFUNC(unicode_fromstring), METH_ONEARG, nullptr},
    {"unicode_substring", KV_CFUNC(unicode_substring), METH_ARGTUPLE, nullptr},
    {"unicode_getlength", KV_CFUNC(unicode_getlength), METH_ONEARG, nullptr},
    {"unicode_readchar", KV_CFUNC(unicode_readchar), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each part of the split table needs its own null entry at the end, because it is registered by a
// separate call that reads up to that entry.
KvMethodEntry unicodeMethodsAfterRead[] = {
    {"unicode_fromobject", KV_CFUNC(unicode_fromobject), METH_ONEARG, nullptr},
    {"unicode_interninplace", KV_CFUNC(unicode_interninplace), METH_ONEARG, nullptr},
    {"unicode_internfromstring", KV_CFUNC(unicode_internfromstring), METH_ONEARG, nullptr},
    {"unicode_fromwidechar", KV_CFUNC(unicode_fromwidechar), METH_ARGTUPLE, nullptr},
    {"unicode_aswidechar", KV_CFUNC(unicode_aswidechar), METH_ARGTUPLE, nullptr},
    {"unicode_aswidechar_null", KV_CFUNC(unicode_aswidechar_null), METH_ARGTUPLE, nullptr},
    {"unicode_aswidecharstring", KV_CFUNC(unicode_aswidecharstring), METH_ARGTUPLE, nullptr},
    {"unicode_aswidecharstring_null", KV_CFUNC(unicode_aswidecharstring_null), METH_ARGTUPLE, nullptr},
    {"unicode_fromordinal", KV_CFUNC(unicode_fromordinal), METH_ARGTUPLE, nullptr},
    {"unicode_asutf8andsize", KV_CFUNC(unicode_asutf8andsize), METH_ARGTUPLE, nullptr},
    {"unicode_asutf8andsize_null", KV_CFUNC(unicode_asutf8andsize_null), METH_ARGTUPLE, nullptr},
    {"unicode_getdefaultencoding", KV_CFUNC(unicode_getdefaultencoding), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvMethodEntry unicodeMethodsAfterCodecs[] = {
    {"unicode_concat", KV_CFUNC(unicode_concat), METH_ARGTUPLE, nullptr},
    {"unicode_splitlines", KV_CFUNC(unicode_splitlines), METH_ARGTUPLE, nullptr},
    {"unicode_split", KV_CFUNC(unicode_split), METH_ARGTUPLE, nullptr},
    {"unicode_rsplit", KV_CFUNC(unicode_rsplit), METH_ARGTUPLE, nullptr},
    {"unicode_partition", KV_CFUNC(unicode_partition), METH_ARGTUPLE, nullptr},
    {"unicode_rpartition", KV_CFUNC(unicode_rpartition), METH_ARGTUPLE, nullptr},
    {"unicode_translate", KV_CFUNC(unicode_translate), METH_ARGTUPLE, nullptr},
    {"unicode_join", KV_CFUNC(unicode_join), METH_ARGTUPLE, nullptr},
    {"unicode_count", KV_CFUNC(unicode_count), METH_ARGTUPLE, nullptr},
    {"unicode_tailmatch", KV_CFUNC(unicode_tailmatch), METH_ARGTUPLE, nullptr},
    {"unicode_find", KV_CFUNC(unicode_find), METH_ARGTUPLE, nullptr},
    {"unicode_findchar", KV_CFUNC(unicode_findchar), METH_ARGTUPLE, nullptr},
    {"unicode_replace", KV_CFUNC(unicode_replace), METH_ARGTUPLE, nullptr},
    {"unicode_compare", KV_CFUNC(unicode_compare), METH_ARGTUPLE, nullptr},
    {"unicode_comparewithasciistring", KV_CFUNC(unicode_comparewithasciistring), METH_ARGTUPLE, nullptr},
    {"unicode_equaltoutf8", KV_CFUNC(unicode_equaltoutf8), METH_ARGTUPLE, nullptr},
    {"unicode_equaltoutf8andsize", KV_CFUNC(unicode_equaltoutf8andsize), METH_ARGTUPLE, nullptr},
    {"unicode_richcompare", KV_CFUNC(unicode_richcompare), METH_ARGTUPLE, nullptr},
    {"unicode_format", KV_CFUNC(unicode_format), METH_ARGTUPLE, nullptr},
    {"unicode_contains", KV_CFUNC(unicode_contains), METH_ARGTUPLE, nullptr},
    {"unicode_isidentifier", KV_CFUNC(unicode_isidentifier), METH_ONEARG, nullptr},
    {"unicode_equal", KV_CFUNC(unicode_equal), METH_ARGTUPLE, nullptr},
    {"unicode_check", KV_CFUNC(unicode_check), METH_ONEARG, nullptr},
    {"unicode_checkexact", KV_CFUNC(unicode_checkexact), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_unicode(KvObject *m) noexcept {
    // The tables are registered in the order listed, with codec tables and local ones taking
    // turns. The first failure stops the loop and returns -1; functions added by earlier tables
    // are not removed.
    for (KvMethodEntry *table : {limitedprobe_codec_head, unicodeMethods, limitedprobe_codec_fromencoded,
                                 unicodeMethodsAfterRead, limitedprobe_codec_run, unicodeMethodsAfterCodecs})
        if (KvModule_AddFunctions(m, table) < 0) return -1;
    return 0;
}
