// tests/capi/marshal_test.cpp: the marshal byte format (exact bytes of each type code, the
// reference flag and its renumbering, format versions), the reader's checks of malformed data,
// round trips, and the stream entry points.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "Kavrel.h"
#include "codeobject.h"
#include "marshal.h"
#include "fail_alloc.h"
#include "test_support.h"

namespace {

// Borrows bytes and never releases it. A null argument becomes "error: " plus the pending
// exception text, so a failed dump can be compared as a plain string like a successful one.
std::string hex(KvObject *bytes) {
    if (!bytes) return "error: " + kvtest::pendingMessage();
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The digits are indexed through unsigned bytes: where char is signed, a byte of 0x80 or more
    // would otherwise shift to a negative index.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(KvBytes_AS_STRING(bytes));
    for (Kv_ssize_t i = 0; i < KvBytes_GET_SIZE(bytes); ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Dumps v (stealing it) at version and renders the bytes as hex, or the error.
std::string dumpHex(KvObject *v, int version = Kv_MARSHAL_VERSION, int allowCode = 1) {
    // A null v means the constructor call written inside the argument list failed; its error is
    // reported instead of being passed on to the dump.
    if (!v) return "error: " + kvtest::pendingMessage();
    KvObject *b = _KvMarshal_DumpToBytes(v, version, allowCode);
    std::string s = hex(b);
    // b is null when the dump was refused, and v is released either way, so a caller that still
    // needs its object passes a new reference.
    Kv_XDECREF(b);
    Kv_DECREF(v);
    return s;
}

// Turns each pair of hex digits into one byte, so "6901" gives 0x69 0x01. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string &h) {
    std::string out;
    // Testing i + 1 against the size, rather than i against size() - 1, keeps the empty string
    // from wrapping around to a huge bound.
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Loads hex data and renders the value's repr, or the error.
std::string loadRepr(const std::string &h, int allowCode = 1) {
    std::string data = unhex(h);
    // The length is passed explicitly because the data holds zero bytes, for instance in every
    // small four-byte count.
    KvObject *v = _KvMarshal_LoadFromMemory(data.data(), static_cast<Kv_ssize_t>(data.size()), allowCode);
    if (!v) return "error: " + kvtest::pendingMessage();
    std::string r = kvtest::repr(v);
    Kv_DECREF(v);
    return r;
}

KvObject *bigInt(const char *text) { return KvLong_FromString(text, nullptr, 10); }

// An int that fits 32 signed bits is 0x69 and four little-endian bytes. A wider one is 0x6c, a
// signed digit count and 15-bit digits, lowest first: 2147483648 is 2 * 2^30, hence count 3 and
// digits 0, 0, 2.
TEST(MarshalFormat, ExactBytesOfScalars) {
    EXPECT_EQ(dumpHex(Kv_NewRef(Kv_True)), "54");
    EXPECT_EQ(dumpHex(Kv_NewRef(Kv_None)), "4e");
    EXPECT_EQ(dumpHex(KvLong_FromLong(-1)), "69ffffffff");
    EXPECT_EQ(dumpHex(bigInt("2147483648")), "6c03000000000000000200");
    // -2^31 is the lowest value that still takes the four-byte form; the next line, one lower,
    // needs three digits, and its sign is carried by the count, -3 (fdffffff).
    EXPECT_EQ(dumpHex(bigInt("-2147483648")), "6900000080");
    EXPECT_EQ(dumpHex(bigInt("-2147483649")), "6cfdffffff010000000200");
}

TEST(MarshalFormat, FloatsAndStringsFollowTheVersion) {
    // From version 2 a float is its eight IEEE bytes, little-endian; below that it is text behind
    // a one-byte length.
    EXPECT_EQ(dumpHex(KvFloat_FromDouble(1.5), 2), "67000000000000f83f");
    EXPECT_EQ(dumpHex(KvFloat_FromDouble(1.5), 1), "6603312e35");
    // 0x13 is 19, the length of "0.10000000000000001": the text form spells out 17 significant
    // digits, enough to get the same double back.
    EXPECT_EQ(dumpHex(KvFloat_FromDouble(0.1), 0), "6613" "302e3130303030303030303030303030303031");
    // Version 4 has a short ASCII form with a one-byte length; version 3 writes the same text with
    // a four-byte length.
    EXPECT_EQ(dumpHex(KvUnicode_FromString("ab"), 4), "7a026162");
    EXPECT_EQ(dumpHex(KvUnicode_FromString("ab"), 3), "75020000006162");
    // Out-of-range versions clamp.
    EXPECT_EQ(dumpHex(KvFloat_FromDouble(1.5), 100), dumpHex(KvFloat_FromDouble(1.5), 6));
    EXPECT_EQ(dumpHex(KvFloat_FromDouble(1.5), -1), dumpHex(KvFloat_FromDouble(1.5), 0));
}

TEST(MarshalFormat, ContainersAndSharedObjects) {
    KvObject *d = KvDict_New();
    KvObject *k = KvBytes_FromString("k");
    KvObject *one = KvLong_FromLong(1);
    KvDict_SetItem(d, k, one);
    Kv_DECREF(k);
    Kv_DECREF(one);
    // A dict carries no entry count: keys and values alternate until the null marker 0x30.
    EXPECT_EQ(dumpHex(d), "7b7301000000" "6b" "6901000000" "30");

    // The same string twice: the first occurrence is flagged and becomes entry 0.
    KvObject *s = KvUnicode_FromString("abc");
    KvObject *t = KvTuple_Pack(2, s, s);
    Kv_DECREF(s);
    // 0x29 is a tuple with a one-byte count. 0xfa is the short string code 0x7a with the flag bit
    // 0x80 set, and the second item is only 0x72 with the four-byte index 0.
    EXPECT_EQ(dumpHex(t), "2902fa0361626372" "00000000");

    // Sets are ordered by the elements' bytes, whatever order they were built in.
    KvObject *a = KvSet_New(nullptr);
    KvObject *b = KvSet_New(nullptr);
    for (int v : {2, 1, 300, 7}) {
        KvObject *o = KvLong_FromLong(v);
        KvSet_Add(a, o);
        Kv_DECREF(o);
    }
    for (int v : {7, 300, 1, 2}) {
        KvObject *o = KvLong_FromLong(v);
        KvSet_Add(b, o);
        Kv_DECREF(o);
    }
    // The two dumps are compared with each other, so the test pins that order of insertion has no
    // effect without spelling out which order the elements take.
    std::string ha = dumpHex(a), hb = dumpHex(b);
    EXPECT_EQ(ha, hb);
    // Ten hex digits cover the type byte and the four-byte count, here 4.
    EXPECT_EQ(ha.substr(0, 10), "3c04000000");
    // Empty ones have nothing to order. (Version 2: no reference flag on a shared empty set.)
    EXPECT_EQ(dumpHex(KvSet_New(nullptr), 2), "3c00000000");
    EXPECT_EQ(dumpHex(KvFrozenSet_New(nullptr), 2), "3e00000000");
}

TEST(MarshalFormat, SelfReferencesAndRecursion) {
    // A list that contains itself survives a round trip at version 3 and later.
    KvObject *l = KvList_New(0);
    KvList_Append(l, l);
    KvObject *b = _KvMarshal_DumpToBytes(l, 3, 1);
    ASSERT_NE(b, nullptr) << kvtest::pendingMessage();
    // 0xdb is the list code 0x5b plus the flag 0x80. The list takes entry 0 before its items are
    // written, so its only item can refer back to it.
    EXPECT_EQ(hex(b), "db01000000" "7200000000");
    KvObject *back = _KvMarshal_LoadFromMemory(KvBytes_AS_STRING(b), KvBytes_GET_SIZE(b), 1);
    ASSERT_NE(back, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(KvList_GET_ITEM(back, 0), back);
    // Emptying the list removes the reference it holds to itself; without this the release below
    // would leave it alive.
    KvList_SetSlice(back, 0, 1, nullptr);
    Kv_DECREF(back);
    Kv_DECREF(b);
    // Without references the same list nests without end.
    EXPECT_EQ(dumpHex(Kv_NewRef(l), 2), "error: ValueError: object too deeply nested to marshal");
    KvList_SetSlice(l, 0, 1, nullptr);
    Kv_DECREF(l);

    // A tuple reached again through a list inside it cannot be read back: refused.
    KvObject *inner = KvList_New(0);
    KvObject *t = KvTuple_Pack(1, inner);
    KvList_Append(inner, t);
    EXPECT_EQ(dumpHex(Kv_NewRef(t)), "error: ValueError: cannot marshal recursion tuple objects");
    // The tuple holds the list and the list holds the tuple, so the cycle has to be cut here
    // before the two releases can free them.
    KvList_SetSlice(inner, 0, 1, nullptr);
    Kv_DECREF(inner);
    Kv_DECREF(t);
}

TEST(MarshalFormat, VersionGatedTypesAndRefusals) {
    KvObject *one = KvLong_FromLong(1);
    EXPECT_EQ(dumpHex(KvSlice_New(one, nullptr, nullptr), 4),
              "error: ValueError: marshalling slice objects requires version 5 or higher");
    // The three parts follow as start, stop and step; the ones passed as null are written as None
    // (0x4e).
    EXPECT_EQ(dumpHex(KvSlice_New(one, nullptr, nullptr), 5), "3a" "6901000000" "4e" "4e");
    Kv_DECREF(one);
    EXPECT_EQ(dumpHex(KvFrozenDict_New(nullptr), 5),
              "error: ValueError: marshalling frozendict objects requires version 6 or higher");
    // An empty frozendict is just its code and the null marker that ends the entries.
    EXPECT_EQ(dumpHex(KvFrozenDict_New(nullptr), 6), "7d30");
    EXPECT_EQ(dumpHex(Kv_NewRef(reinterpret_cast<KvObject *>(&KvList_Type))),
              "error: ValueError: cannot marshal type objects");
    EXPECT_EQ(dumpHex(reinterpret_cast<KvObject *>(KvCode_NewEmpty("f.kv", "f", 3)), 6, 0),
              "error: ValueError: marshalling code objects is disallowed");
}

TEST(MarshalFormat, NestingLimit) {
    // depth 1000 is the deepest value written; one more level fails.
    for (int levels : {999, 1000}) {
        // Starts from one empty list, so wrapping it levels times gives levels + 1 nested lists:
        // 999 makes the 1000 that still pass, 1000 makes 1001.
        KvObject *v = KvList_New(0);
        for (int i = 0; i < levels; ++i) {
            KvObject *outer = KvList_New(0);
            KvList_Append(outer, v);
            // The append took its own reference, so dropping this one leaves the outer list as
            // sole holder, and the release of the outermost list frees the whole chain.
            Kv_DECREF(v);
            v = outer;
        }
        std::string h = dumpHex(v);
        if (levels == 999) {
            EXPECT_EQ(h.substr(0, 2), "5b");
        } else {
            EXPECT_EQ(h, "error: ValueError: object too deeply nested to marshal");
        }
    }
}

// One row of a read table: the input as hex digits, and the text loadRepr must give for it, either
// a repr or "error: " with the exception.
struct ReadCase {
    const char *hex;
    const char *result;
};

// Each input breaks one rule. In 6c010000000080 the digit is 0x8000, one more than 15 bits hold;
// in 6c0200000001000000 the top digit is zero; in a9017200000000 the flagged tuple has claimed
// entry 0, but is not complete when its own item asks for it.
TEST(MarshalRead, MalformedDataIsRefused) {
    const ReadCase cases[] = {
        {"", "error: EOFError: EOF read where object expected"},
        {"6901", "error: EOFError: marshal data too short"},
        {"7200000000", "error: ValueError: bad marshal data (invalid reference)"},
        {"6c00000080", "error: ValueError: bad marshal data (long size out of range)"},
        {"6c010000000080", "error: ValueError: bad marshal data (digit out of range in long)"},
        {"6c0200000001000000", "error: ValueError: bad marshal data (unnormalized long data)"},
        {"3f", "error: ValueError: bad marshal data (unknown type code)"},
        {"73ffffffff", "error: ValueError: bad marshal data (bytes object size out of range)"},
        {"28ffffffff", "error: ValueError: bad marshal data (tuple size out of range)"},
        {"290130", "error: TypeError: NULL object in marshal data for tuple"},
        {"30", "error: TypeError: NULL object in marshal data for object"},
        {"6603787878", "error: ValueError: could not convert string to float: 'xxx'"},
        // A back-reference to a tuple that is still being read.
        {"a9017200000000", "error: ValueError: bad marshal data (invalid reference)"},
        {"63", "error: ValueError: unmarshalling code objects is disallowed"},
    };
    // Only the row "63" runs with code disallowed. Testing the first character before the second
    // also keeps the empty row from being read past its terminator.
    for (const ReadCase &c : cases) EXPECT_EQ(loadRepr(c.hex, c.hex[0] == '6' && c.hex[1] == '3' ? 0 : 1), c.result) << c.hex;
}

// Includes forms that the dumps above do not produce, such as the 64-bit int 0x49. Code 0x41 reads
// each byte as one character, so c3 a9 gives two, while 0x75 decodes UTF-8. In the last tuple row
// the tuple itself is entry 0, so the string is entry 1.
TEST(MarshalRead, ValuesOfEveryCode) {
    const ReadCase cases[] = {
        {"54", "True"},
        {"2e", "Ellipsis"},
        {"49ffffffffffffffff", "-1"},
        {"6c03000000000000000200", "2147483648"},
        {"6cfdffffff010000000200", "-2147483649"},
        {"6603312e35", "1.5"},
        {"6603696e66", "inf"},
        {"7a026162", "'ab'"},
        {"4102000000c3a9", "'\xc3\x83\xc2\xa9'"},
        {"7504000000f0909080", "'\xf0\x90\x90\x80'"},
        {"5b020000004e54", "[None, True]"},
        // A null marker in value position ends the dict as well.
        {"7b7a01616901000000" "7a0162" "30", "{'a': 1}"},
        {"3e00000000", "frozenset()"},
        {"a902fa01787201000000", "('x', 'x')"},
        {"6c00000000", "0"},
    };
    for (const ReadCase &c : cases) EXPECT_EQ(loadRepr(c.hex), c.result) << c.hex;
    // Trailing bytes after the value are not part of it.
    EXPECT_EQ(loadRepr("4e4e4e"), "None");
}

TEST(MarshalRoundTrip, ValuesComeBackEqual) {
    KvObject *big = bigInt("-123456789012345678901234567890123456789");
    KvObject *items[] = {
        KvLong_FromLong(0), KvLong_FromLong(-7), big, KvFloat_FromDouble(-0.25),
        KvUnicode_FromString("h\xc3\xa9llo \xe2\x82\xac"), KvBytes_FromString("\x00\x01z"),
        KvFrozenSet_New(nullptr), Kv_NewRef(Kv_Ellipsis), Kv_NewRef(KvExc_StopIteration),
    };
    KvObject *t = KvTuple_New(sizeof items / sizeof items[0]);
    // The tuple takes over each reference, so the items are not released one by one; this is why
    // the shared constants are added through Kv_NewRef.
    for (size_t i = 0; i < sizeof items / sizeof items[0]; ++i) KvTuple_SET_ITEM(t, i, items[i]);
    KvObject *l = KvList_New(0);
    KvList_Append(l, t);
    KvList_Append(l, t);  // shared: written once
    // Covers every version, so floats pass through both the text and the binary form.
    for (int version = 0; version <= 6; ++version) {
        KvObject *b = _KvMarshal_DumpToBytes(l, version, 1);
        ASSERT_NE(b, nullptr) << kvtest::pendingMessage();
        KvObject *back = _KvMarshal_LoadFromMemory(KvBytes_AS_STRING(b), KvBytes_GET_SIZE(b), 1);
        ASSERT_NE(back, nullptr) << version << ": " << kvtest::pendingMessage();
        EXPECT_EQ(KvObject_RichCompareBool(back, l, KvCmp_EQUAL), 1) << version << ": " << kvtest::repr(back);
        // From version 3 the second item is a back-reference and must come back as the same
        // object; for earlier versions only equality is checked.
        if (version >= 3) {
            EXPECT_EQ(KvList_GET_ITEM(back, 0), KvList_GET_ITEM(back, 1));
        }
        Kv_DECREF(back);
        Kv_DECREF(b);
    }
    Kv_DECREF(l);
    Kv_DECREF(t);
}

TEST(MarshalRoundTrip, CodeObjects) {
    KvCodeObj *co = KvCode_NewEmpty("mod.kv", "fn", 42);
    ASSERT_NE(co, nullptr);
    KvObject *b = _KvMarshal_DumpToBytes(reinterpret_cast<KvObject *>(co), 6, 1);
    ASSERT_NE(b, nullptr) << kvtest::pendingMessage();
    // Masking with 0x7f drops the reference flag, so the check holds whether or not the code
    // object was flagged.
    EXPECT_EQ(static_cast<unsigned char>(KvBytes_AS_STRING(b)[0]) & 0x7f, 'c');
    KvObject *back = _KvMarshal_LoadFromMemory(KvBytes_AS_STRING(b), KvBytes_GET_SIZE(b), 1);
    ASSERT_NE(back, nullptr) << kvtest::pendingMessage();
    ASSERT_TRUE(KvCode_Check(back));
    auto *c2 = reinterpret_cast<KvCodeObj *>(back);
    EXPECT_EQ(kvtest::repr(c2->co_name), "'fn'");
    EXPECT_EQ(kvtest::repr(c2->co_filename), "'mod.kv'");
    EXPECT_EQ(c2->co_firstlineno, 42);
    // The same bytes again: nothing about the code object is lost.
    KvObject *b2 = _KvMarshal_DumpToBytes(back, 6, 1);
    // Only three fields are compared directly above; comparing the second dump with the first
    // covers the rest of what the format stores.
    EXPECT_EQ(hex(b2), hex(b));
    // Refused before the body is read when code is not allowed.
    KvObject *refused = _KvMarshal_LoadFromMemory(KvBytes_AS_STRING(b), KvBytes_GET_SIZE(b), 0);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: unmarshalling code objects is disallowed");
    Kv_XDECREF(b2);
    Kv_DECREF(back);
    Kv_DECREF(b);
    Kv_DECREF(reinterpret_cast<KvObject *>(co));
}

TEST(MarshalRoundTrip, AllocationFailuresAreMemoryErrors) {
    // Every allocation of a dump and of a load fails in turn: each call either gives the
    // right answer or fails with MemoryError, never a wrong result or a crash.
    KvObject *s = KvUnicode_FromString("shared");
    KvObject *big = bigInt("123456789012345678901234567890");
    KvObject *f = KvFloat_FromDouble(2.5);
    KvObject *v = KvTuple_Pack(4, s, s, big, f);
    Kv_DECREF(s);
    Kv_DECREF(big);
    Kv_DECREF(f);
    KvObject *l = KvList_New(0);
    // Forty references to one tuple, which itself holds one string twice, so both calls also go
    // through their back-reference handling while allocations fail.
    for (int i = 0; i < 40; ++i) KvList_Append(l, v);
    KvObject *good = _KvMarshal_DumpToBytes(l, 6, 1);
    ASSERT_NE(good, nullptr);
    const std::string want = hex(good);
    int64_t n = 1;
    // n counts allocations across both calls: low values strike in the dump, higher ones in the
    // load. The loop ends once n lies beyond the last allocation.
    for (;; ++n) {
        KvObject *b;
        KvObject *back;
        KvObject *dumpError = nullptr, *loadError = nullptr;
        bool fired;
        {
            kvtest::FailNthAllocation fail(n);
            b = _KvMarshal_DumpToBytes(l, 6, 1);
            // The exception is taken out at once, so the load starts with no error pending and
            // each failure can be judged on its own.
            if (!b) dumpError = KvErr_GetRaisedException();
            // Loads from the dump made before the loop, not from b, so the load is exercised even
            // when this round's dump failed.
            back = _KvMarshal_LoadFromMemory(KvBytes_AS_STRING(good), KvBytes_GET_SIZE(good), 1);
            if (!back) loadError = KvErr_GetRaisedException();
            // Read before the guard goes out of scope. The checks follow outside the block because
            // rendering and comparing may allocate too and must not be refused.
            fired = fail.fired();
        }
        if (b) {
            EXPECT_EQ(hex(b), want) << n;
        } else {
            EXPECT_TRUE(dumpError && KvErr_GivenExceptionMatches(dumpError, KvExc_MemoryError)) << n;
        }
        if (back) {
            EXPECT_EQ(KvObject_RichCompareBool(back, l, KvCmp_EQUAL), 1) << n;
        } else {
            EXPECT_TRUE(loadError && KvErr_GivenExceptionMatches(loadError, KvExc_MemoryError)) << n;
        }
        Kv_XDECREF(dumpError);
        Kv_XDECREF(loadError);
        Kv_XDECREF(b);
        Kv_XDECREF(back);
        // A round in which nothing was refused has shown both calls succeeding and ends the walk;
        // a failed check ends it too, rather than repeating for every later n.
        if (!fired || ::testing::Test::HasFailure()) break;
    }
    // Guards against a walk that ends almost at once, which would pass without having tested the
    // failure paths.
    EXPECT_GT(n, 10);
    Kv_DECREF(good);
    Kv_DECREF(l);
    Kv_DECREF(v);
}

// The built-in module over the same core.
TEST(MarshalModule, DumpsLoadsAndKeywordOnlyAllowCode) {
    // The init function returns a definition, not a finished module: the module is created from it
    // with a spec that supplies the name, and its contents are used only after KvModule_Exec.
    KvObject *def = KvInit_marshal();
    ASSERT_NE(def, nullptr);
    KvObject *spec = KvModule_New("spec");
    KvObject *name = KvUnicode_FromString("marshal");
    KvObject_SetAttrString(spec, "name", name);
    Kv_DECREF(name);
    KvObject *mod = KvModule_FromDefAndSpec(reinterpret_cast<KvModuleDef *>(def), spec);
    Kv_DECREF(spec);
    ASSERT_NE(mod, nullptr) << kvtest::pendingMessage();
    ASSERT_EQ(KvModule_Exec(mod), 0) << kvtest::pendingMessage();
    KvObject *version = KvObject_GetAttrString(mod, "version");
    EXPECT_EQ(kvtest::repr(version), "6");
    Kv_XDECREF(version);

    KvObject *dumps = KvObject_GetAttrString(mod, "dumps");
    KvObject *loads = KvObject_GetAttrString(mod, "loads");
    ASSERT_TRUE(dumps && loads);
    KvObject *data = KvObject_CallFunction(dumps, "(ii)", 300, 2);
    // 300 is 0x012c, so its four little-endian bytes are 2c 01 00 00. The second argument, 2, is
    // the version.
    EXPECT_EQ(hex(data), "692c010000");
    KvObject *back = KvObject_CallFunction(loads, "(O)", data);
    EXPECT_EQ(kvtest::repr(back), "300");
    Kv_XDECREF(back);
    Kv_XDECREF(data);

    EXPECT_EQ(KvObject_CallFunction(loads, "(i)", 5), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: a bytes-like object is required, not 'int'");

    // allow_code is keyword-only.
    KvObject *co = reinterpret_cast<KvObject *>(KvCode_NewEmpty("m.kv", "f", 1));
    KvObject *args = KvTuple_Pack(1, co);
    KvObject *kwargs = KvDict_New();
    KvDict_SetItemString(kwargs, "allow_code", Kv_False);
    // The same args tuple serves all three calls, so the outcome depends on the keywords alone:
    // refused with allow_code false, accepted with no keywords.
    EXPECT_EQ(KvObject_Call(dumps, args, kwargs), nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "ValueError: marshalling code objects is disallowed");
    KvObject *ok = KvObject_Call(dumps, args, nullptr);
    EXPECT_NE(ok, nullptr) << kvtest::pendingMessage();
    Kv_XDECREF(ok);
    KvDict_SetItemString(kwargs, "allow", Kv_False);
    EXPECT_EQ(KvObject_Call(dumps, args, kwargs), nullptr);
    // allow_code=False is still in kwargs, so this also shows that the unknown keyword is reported
    // ahead of the refusal of code. rfind from position 0 tests only the start of the message.
    EXPECT_EQ(kvtest::pendingMessage().rfind("TypeError: dumps() got an unexpected keyword argument", 0), 0u);
    Kv_DECREF(kwargs);
    Kv_DECREF(args);
    Kv_DECREF(co);
    Kv_DECREF(dumps);
    Kv_DECREF(loads);
    Kv_DECREF(mod);
}

TEST(MarshalStreams, FileEntryPoints) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Writes four bare bytes, fe ff ff ff, with no type code. Nothing in the stream marks them as
    // a number, so the reads must follow the order of the writes.
    KvMarshal_WriteLongToFile(-2, f, 6);
    KvObject *v = KvTuple_Pack(2, Kv_None, Kv_True);
    KvMarshal_WriteObjectToFile(v, f, 6);
    // The return of the write calls is not looked at, so a failure would show only as a pending
    // exception.
    ASSERT_EQ(KvErr_Occurred(), nullptr);
    // C requires a repositioning call between writing to and reading from an update stream; this
    // one also goes back to the start.
    rewind(f);
    // The four bytes of -2 are read as two signed little-endian shorts, 0xfffe and 0xffff, which
    // leaves the stream exactly at the tuple.
    EXPECT_EQ(KvMarshal_ReadShortFromFile(f), -2);
    EXPECT_EQ(KvMarshal_ReadShortFromFile(f), -1);
    KvObject *back = KvMarshal_ReadLastObjectFromFile(f);
    ASSERT_NE(back, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::repr(back), "(None, True)");
    Kv_DECREF(back);
    rewind(f);
    // Second pass over the same bytes, now with the long reader and the plain object reader.
    EXPECT_EQ(KvMarshal_ReadLongFromFile(f), -2);
    back = KvMarshal_ReadObjectFromFile(f);
    ASSERT_NE(back, nullptr) << kvtest::pendingMessage();
    EXPECT_EQ(kvtest::repr(back), "(None, True)");
    Kv_DECREF(back);
    // At the end of the stream.
    EXPECT_EQ(KvMarshal_ReadLongFromFile(f), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "EOFError: EOF read where not expected");
    EXPECT_EQ(KvMarshal_ReadObjectFromFile(f), nullptr);
    // The object reader words its end-of-file error differently from the number reader, and both
    // texts are pinned.
    EXPECT_EQ(kvtest::pendingMessage(), "EOFError: EOF read where object expected");
    Kv_DECREF(v);
    fclose(f);
}

}  // namespace
