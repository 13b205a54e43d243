// tests/capi/bytes_test.cpp: bytes objects (shared objects, slicing, ordering, hashing,
// repetition, concatenation, resizing, repr, iteration) and the bytes writer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;

// The tests call the native bytes functions directly and compare the results by identity, by
// fields or by text. reprOf carries the text checks: it takes over the reference it is given and
// turns a null into the pending error's text, so a call can be passed straight in, while an object
// still needed goes in through Kv_NEWREF. b, slice and num build arguments and hand new references
// to the caller. Writer tests follow the order create, fill, then finish or discard, and a writer
// is not touched after that.
std::string reprOf(KvObject *o) {
    if (!o) return "<error: " + pendingMessage() + ">";
    KvObject *r = KvObject_Repr(o);
    Kv_DECREF(o);
    if (!r) return "<error: " + pendingMessage() + ">";
    // The text is copied into s before r is released, since the pointer is borrowed from r.
    std::string s = KvUnicode_AsUTF8(r);
    Kv_DECREF(r);
    return s;
}

// The length comes from strlen, so data with a null inside must go through
// KvBytes_FromStringAndSize with an explicit length.
KvObject *b(const char *s) { return KvBytes_FromStringAndSize(s, static_cast<Kv_ssize_t>(std::strlen(s))); }

// The references passed in are used up, which lets callers write num(2) in place. A null stands
// for an omitted bound, hence the Kv_XDECREF calls.
KvObject *slice(KvObject *start, KvObject *stop, KvObject *step) {
    KvObject *r = KvSlice_New(start, stop, step);
    Kv_XDECREF(start);
    Kv_XDECREF(stop);
    Kv_XDECREF(step);
    return r;
}

KvObject *num(long v) { return KvLong_FromLong(static_cast<Kv_long>(v)); }

TEST(BytesTest, SharedObjectsAndSlices) {
    KvObject *abc = b("abc");
    KvObject *empty1 = b(""), *empty2 = KvBytes_FromStringAndSize(nullptr, 0);
    EXPECT_EQ(empty1, empty2);
    KvObject *x1 = b("x"), *x2 = KvBytes_FromString("x");
    EXPECT_EQ(x1, x2);
    KvObject *fresh = KvBytes_FromStringAndSize(nullptr, 1);  // to be filled: never shared
    EXPECT_NE(fresh, x1);

    KvObject *s = slice(nullptr, nullptr, num(2));
    KvObject *ac = KvObject_GetItem(abc, s);
    EXPECT_EQ(reprOf(Kv_NEWREF(ac)), "b'ac'");
    Kv_DECREF(ac);
    Kv_DECREF(s);
    // The slice is the single byte b, and it must be the same object that a plain constructor
    // returns for "b".
    s = slice(num(1), num(2), nullptr);
    KvObject *bb = KvObject_GetItem(abc, s);
    KvObject *shared = KvBytes_FromString("b");
    EXPECT_EQ(bb, shared);
    Kv_DECREF(bb);
    Kv_DECREF(shared);
    Kv_DECREF(s);
    // A slice of the whole object gives abc itself with one more reference, which is why whole is
    // released separately.
    s = slice(nullptr, nullptr, nullptr);
    KvObject *whole = KvObject_GetItem(abc, s);
    EXPECT_EQ(whole, abc);
    Kv_DECREF(whole);
    Kv_DECREF(s);
    s = slice(nullptr, nullptr, num(0));
    EXPECT_EQ(reprOf(KvObject_GetItem(abc, s)), "<error: ValueError: slice step cannot be zero>");
    Kv_DECREF(s);
    // A negative index has the length added once: -4 + 3 is still below 0 and fails, while -1 + 3
    // is 2, the c with value 99.
    KvObject *i = num(-4);
    EXPECT_EQ(reprOf(KvObject_GetItem(abc, i)), "<error: IndexError: index out of range>");
    Kv_DECREF(i);
    i = num(-1);
    EXPECT_EQ(reprOf(KvObject_GetItem(abc, i)), "99");
    Kv_DECREF(i);
    KvObject *key = KvUnicode_FromString("k");
    EXPECT_EQ(reprOf(KvObject_GetItem(abc, key)),
              "<error: TypeError: byte indices must be integers or slices, not str>");
    Kv_DECREF(key);
    // empty1 and empty2 are one object, as are x1 and x2, but each variable holds its own
    // reference, so each is released.
    for (KvObject *o : {abc, empty1, empty2, x1, x2, fresh}) Kv_DECREF(o);
}

TEST(BytesTest, OrderingEqualityAndHash) {
    // The "\xff" row requires bytes to compare as unsigned values; as signed ones 0xff would be -1
    // and sort below 1. "a" before "ab" shows that a prefix sorts first, and "b" after "abc" that
    // the first differing byte outweighs the length.
    struct {
        const char *a, *b;
        int op;
        int expected;
    } cases[] = {
        {"a", "ab", KvCmp_LESS, 1},      {"\xff", "\x01", KvCmp_GREATER, 1}, {"", "", KvCmp_EQUAL, 1},
        {"abc", "abd", KvCmp_LESS, 1},   {"abc", "abc", KvCmp_GREATER_EQUAL, 1}, {"ab", "abc", KvCmp_EQUAL, 0},
        {"b", "abc", KvCmp_GREATER, 1},
    };
    for (auto &c : cases) {
        KvObject *x = b(c.a), *y = b(c.b);
        EXPECT_EQ(KvObject_RichCompareBool(x, y, c.op), c.expected) << c.a << " vs " << c.b;
        Kv_DECREF(x);
        Kv_DECREF(y);
    }
    KvObject *x = b("abc"), *s = KvUnicode_FromString("abc");
    KvObject *r = KvObject_RichCompare(x, s, KvCmp_EQUAL);
    EXPECT_EQ(r, Kv_False);  // NotImplemented both ways, then identity
    Kv_XDECREF(r);
    KvObject *e = b("");
    EXPECT_EQ(KvObject_Hash(e), 0);
    Kv_hash_t h = KvObject_Hash(x);
    EXPECT_EQ(KvObject_Hash(x), h);
    // The hash is kept in the object after the first call. x2 below is a separate object, so its
    // equal hash has to come from equal contents.
    EXPECT_EQ(reinterpret_cast<KvBytesObject *>(x)->ob_cachedhash, h);
    KvObject *x2 = b("abc");
    EXPECT_EQ(KvObject_Hash(x2), h);
    for (KvObject *o : {x, s, e, x2}) Kv_DECREF(o);
}

TEST(BytesTest, RepeatConcatAndResize) {
    KvObject *ab = b("ab");
    KvObject *r0 = _KvBytes_Repeat(ab, 0), *empty = b("");
    EXPECT_EQ(r0, empty);
    KvObject *r1 = _KvBytes_Repeat(ab, 1);
    EXPECT_EQ(r1, ab);
    EXPECT_EQ(reprOf(_KvBytes_Repeat(ab, 3)), "b'ababab'");
    // Two bytes repeated 2^62 times make 2^63, one more than a signed 64-bit size can hold, so the
    // length must be checked before anything is allocated.
    EXPECT_EQ(reprOf(_KvBytes_Repeat(ab, int64_t(1) << 62)), "<error: OverflowError: repeated bytes are too long>");
    EXPECT_EQ(reprOf(KvSequence_Concat(ab, empty)), "b'ab'");
    KvObject *l = KvList_New(0);
    EXPECT_EQ(reprOf(_KvBytes_ConcatBuffers(ab, l)), "<error: TypeError: can't concat list to bytes>");

    KvObject *held = b("xy");
    // KvBytes_Concat puts the result in held and takes care of the old reference. When it fails,
    // held becomes null, so it is missing from the release list at the end.
    KvBytes_Concat(&held, ab);
    EXPECT_EQ(reprOf(Kv_NEWREF(held)), "b'xyab'");
    KvBytes_Concat(&held, l);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: can't concat list to bytes");

    KvObject *v = KvBytes_FromStringAndSize(nullptr, 1000);
    std::memset(KvBytes_AS_STRING(v), 'q', 1000);
    // Resizing may replace the object, so v is passed by address. Shrinking from 1000 to 3 must
    // also put a terminator after the third byte, and a resize to 0 swaps v for the shared empty
    // object.
    ASSERT_EQ(_KvBytes_Resize(&v, 3), 0);
    EXPECT_EQ(reprOf(Kv_NEWREF(v)), "b'qqq'");
    EXPECT_EQ(KvBytes_AS_STRING(v)[3], 0);
    ASSERT_EQ(_KvBytes_Resize(&v, 0), 0);
    EXPECT_EQ(v, empty);
    KvObject *bad = num(5);
    // On failure this variant leaves the caller's object in place, so bad is still released below.
    EXPECT_EQ(_KvBytes_ResizeKeepOnError(&bad, 3), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError", 0), 0u);
    EXPECT_EQ(reprOf(KvBytes_FromStringAndSize(nullptr, -1)),
              "<error: SystemError: Negative size passed to KvBytes_FromStringAndSize>");
    EXPECT_EQ(reprOf(_KvBytes_AllocRaw(size_t(1) << 63)), "<error: OverflowError: byte string is too large>");
    for (KvObject *o : {ab, r0, r1, empty, l, v, bad}) Kv_DECREF(o);
}

TEST(BytesTest, AccessorsAndRepr) {
    KvObject *withNul = KvBytes_FromStringAndSize("a\0b", 3);
    char *data;
    Kv_ssize_t len;
    EXPECT_EQ(KvBytes_AsStringAndSize(withNul, &data, &len), 0);
    EXPECT_EQ(len, 3);
    // Without a length pointer the caller could not notice the null at index 1, so the call fails;
    // with one it reports 3.
    EXPECT_EQ(KvBytes_AsStringAndSize(withNul, &data, nullptr), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: embedded null byte");
    KvObject *n = num(1);
    EXPECT_EQ(KvBytes_Size(n), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: expected bytes, int found");
    // A null object is misuse, reported as such, not a type to name.
    EXPECT_EQ(KvBytes_Size(nullptr), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/bytesobject:", 0), 0u);
    EXPECT_EQ(KvBytes_AsString(nullptr), nullptr);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/bytesobject:", 0), 0u);
    EXPECT_EQ(KvBytes_AsStringAndSize(nullptr, &data, &len), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/bytesobject:", 0), 0u);
    // The lengths are explicit because the third row has a null inside. The repr uses double
    // quotes when the data has a single quote and no double one; with both present it keeps single
    // quotes and escapes the single one.
    struct {
        const char *data;
        Kv_ssize_t len;
        const char *repr;
    } cases[] = {
        {"it's", 4, "b\"it's\""},
        {"'\"", 2, "b'\\'\"'"},
        {"\t\n\r\\\x7f\x00\xff", 7, "b'\\t\\n\\r\\\\\\x7f\\x00\\xff'"},
        {"", 0, "b''"},
    };
    for (auto &c : cases) EXPECT_EQ(reprOf(KvBytes_FromStringAndSize(c.data, c.len)), c.repr);
    Kv_DECREF(withNul);
    Kv_DECREF(n);
}

TEST(BytesTest, IterationAndConstruction) {
    KvObject *abc = b("abc");
    KvObject *it = KvObject_GetIter(abc);
    ASSERT_NE(it, nullptr);
    std::string seen;
    KvObject *item;
    while ((item = KvIter_Next(it))) {
        seen += std::to_string(KvLong_AsLong(item)) + ",";
        Kv_DECREF(item);
    }
    EXPECT_EQ(seen, "97,98,99,");
    Kv_DECREF(it);
    KvObject *type = reinterpret_cast<KvObject *>(&KvBytes_Type);
    KvObject *list = KvList_New(0);
    // The list holds its own reference to the item, so x is released at once. The items 1 and 0
    // become the bytes 0x01 and 0x00.
    for (long v : {1L, 0L}) {
        KvObject *x = num(v);
        KvList_Append(list, x);
        Kv_DECREF(x);
    }
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, list)), "b'\\x01\\x00'");
    // An int argument is a length: 3 gives three zero bytes, not one byte with the value 3.
    KvObject *three = num(3);
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, three)), "b'\\x00\\x00\\x00'");
    EXPECT_EQ(reprOf(KvObject_CallOneArg(type, abc)), "b'abc'");
    EXPECT_EQ(reprOf(KvObject_CallNoArgs(type)), "b''");
    // 256 is one past the largest byte value, so the list of 1, 0 and 256 is rejected as a whole.
    KvObject *big = num(256);
    KvList_Append(list, big);
    EXPECT_EQ(reprOf(KvBytes_FromObject(list)), "<error: ValueError: bytes must be in range(0, 256)>");
    for (KvObject *o : {abc, list, three, big}) Kv_DECREF(o);
}

TEST(BytesWriterTest, InlineThenObjectStorage) {
    KvBytesWriter *w = KvBytesWriter_Create(200);
    ASSERT_NE(w, nullptr);
    char *data = static_cast<char *>(KvBytesWriter_GetData(w));
    std::memset(data, 'a', 200);
    ASSERT_EQ(KvBytesWriter_Grow(w, 100), 0);
    EXPECT_EQ(KvBytesWriter_GetSize(w), 300);
    // Growing may move the storage, so the pointer has to be fetched again before more is written.
    // The bytes already there must survive, which data[199] checks.
    data = static_cast<char *>(KvBytesWriter_GetData(w));
    EXPECT_EQ(data[199], 'a');
    std::memset(data + 200, 'b', 100);
    // Taking 301 from a size of 300 would leave -1. The call is refused and the writer stays
    // usable, as the next write shows.
    EXPECT_EQ(KvBytesWriter_Grow(w, -301), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: invalid size");
    // A length of -1 makes the call measure the string itself, so 3 bytes bring the size to 303.
    // Reading from 298 then shows the last two b's and "xyz".
    ASSERT_EQ(KvBytesWriter_WriteBytes(w, "xyz", -1), 0);
    KvObject *r = KvBytesWriter_Finish(w);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KvBytes_Size(r), 303);
    EXPECT_EQ(std::string(KvBytes_AS_STRING(r) + 298), "bbxyz");
    Kv_DECREF(r);

    w = KvBytesWriter_Create(300);
    static_cast<char *>(KvBytesWriter_GetData(w))[0] = 'z';
    // Finishing with one byte or none gives the shared objects, even though the writer had
    // reserved 300 bytes.
    KvObject *one = KvBytesWriter_FinishWithSize(w, 1), *z = b("z");
    EXPECT_EQ(one, z);
    w = KvBytesWriter_Create(300);
    KvObject *zero = KvBytesWriter_FinishWithSize(w, 0), *empty = b("");
    EXPECT_EQ(zero, empty);
    w = KvBytesWriter_Create(10);
    EXPECT_EQ(reprOf(KvBytesWriter_FinishWithSize(w, 11)), "<error: ValueError: size larger than allocated size>");
    EXPECT_EQ(KvBytesWriter_Create(-1), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: size must be >= 0");
    w = KvBytesWriter_Create(4);
    char *p = static_cast<char *>(KvBytesWriter_GetData(w));
    std::memcpy(p, "abcd", 4);
    // The returned pointer marks the same offset, 4, in storage that may have moved, so "ef" lands
    // right after "abcd". Finishing at p + 2 cuts the 404 bytes down to 6.
    p = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(w, 400, p + 4));
    std::memcpy(p, "ef", 2);
    EXPECT_EQ(reprOf(KvBytesWriter_FinishWithPointer(w, p + 2)), "b'abcdef'");
    for (KvObject *o : {one, z, zero, empty}) Kv_DECREF(o);
}

TEST(BytesWriterTest, OneRecordIsRecycled) {
    // Both writers are open at once, so they are different records. That makes the comparison with
    // a below tell which of the two was kept.
    KvBytesWriter *a = KvBytesWriter_Create(1), *c = KvBytesWriter_Create(1);
    KvBytesWriter_Discard(a);
    KvBytesWriter_Discard(c);
    KvBytesWriter *again = KvBytesWriter_Create(1);
    EXPECT_EQ(again, a);  // the first released record stayed on the list
    KvBytesWriter_Discard(again);
}

}  // namespace

#include "fail_alloc.h"

namespace {

// Every allocation of these operations may fail: each failure is a MemoryError and
// nothing is left half-built.
TEST(BytesTest, MemoryErrorPaths) {
    KvObject *abc = KvBytes_FromStringAndSize("abcdefgh", 8);
    KvObject *xyz = KvBytes_FromStringAndSize("xyz-xyz-xyz", 11);
    struct Op {
        const char *name;
        // The lambdas capture nothing and so convert to a plain function pointer. They borrow both
        // arguments and return a new reference, or null with an error pending.
        KvObject *(*run)(KvObject *, KvObject *);
    } ops[] = {
        {"concat", [](KvObject *a, KvObject *b) { return _KvBytes_ConcatBuffers(a, b); }},
        {"repeat", [](KvObject *a, KvObject *) { return _KvBytes_Repeat(a, 3); }},
        {"repr", [](KvObject *a, KvObject *) { return KvObject_Repr(a); }},
        {"float repr", [](KvObject *, KvObject *) {
             KvObject *f = KvFloat_FromDouble(0.1);
             if (!f) return static_cast<KvObject *>(nullptr);
             KvObject *r = KvObject_Repr(f);
             Kv_DECREF(f);
             return r;
         }},
        {"writer", [](KvObject *a, KvObject *) {
             KvBytesWriter *w = KvBytesWriter_Create(0);
             if (!w) return static_cast<KvObject *>(nullptr);
             // Forty writes of 8 bytes add up to 320, so the writer has to grow along the way and
             // its growth is put to the test too.
             for (int i = 0; i < 40; i++) {
                 if (KvBytesWriter_WriteBytes(w, KvBytes_AS_STRING(a), 8) < 0) {
                     // A failed write leaves the writer with the caller, so it is discarded here
                     // before null is returned.
                     KvBytesWriter_Discard(w);
                     return static_cast<KvObject *>(nullptr);
                 }
             }
             return KvBytesWriter_Finish(w);
         }},
    };
    for (auto &op : ops) {
        // Run n makes the nth allocation fail. The loop ends at the first n that the operation
        // never reaches: fired is then false and the result must be complete.
        for (int n = 1;; n++) {
            KvObject *r;
            bool fired;
            {
                // The inner scope limits the failure to the operation itself, so the checks below
                // can allocate freely. fired is copied out before the object goes.
                kvtest::FailNthAllocation fail(n);
                r = op.run(abc, xyz);
                fired = fail.fired();
            }
            if (!fired) {
                EXPECT_NE(r, nullptr) << op.name;
                Kv_XDECREF(r);
                break;
            }
            if (r) {
                Kv_DECREF(r);  // the failed allocation was not on this path's critical line
                continue;
            }
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_MemoryError)) << op.name << " n=" << n;
            // The error is cleared so that the next round starts with nothing pending.
            KvErr_Clear();
        }
    }
    Kv_DECREF(abc);
    Kv_DECREF(xyz);
}

TEST(BytesTest, FloatAndIntFromBytesText) {
    // Blanks at both ends are skipped and the underscore between digits is dropped, so the text
    // reads as 15.25e1, which is 152.5.
    KvObject *b = KvBytes_FromString(" 1_5.25e1 ");
    KvObject *f = KvFloat_FromString(b);
    ASSERT_NE(f, nullptr) << pendingMessage();
    EXPECT_EQ(KvFloat_AsDouble(f), 152.5);
    Kv_DECREF(f);
    Kv_DECREF(b);
    // The length of 4 takes in the null, so the parser must reject it and not stop at "1.5". The
    // message quotes the input as a bytes repr.
    b = KvBytes_FromStringAndSize("1.5\0", 4);
    EXPECT_EQ(KvFloat_FromString(b), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: could not convert string to float: b'1.5\\x00'");
    Kv_DECREF(b);
}

}  // namespace

namespace {

// Returns a new reference, or null with the error pending if the lookup or the call fails, so the
// result can go straight to reprOf.
KvObject *callNamed(KvObject *o, const char *name) {
    KvObject *m = KvObject_GetAttrString(o, name);
    if (!m) return nullptr;
    KvObject *r = KvObject_CallNoArgs(m);
    Kv_DECREF(m);
    return r;
}

TEST(BytesTest, IteratorStateAndVirtualIteration) {
    KvObject *abc = KvBytes_FromString("abc");
    KvObject *it = KvObject_GetIter(abc);
    ASSERT_NE(it, nullptr);
    KvObject *ten = KvLong_FromLong(10);
    KvObject *setstate = KvObject_GetAttrString(it, "__setstate__");
    KvObject *r = setstate ? KvObject_CallOneArg(setstate, ten) : nullptr;
    Kv_XDECREF(setstate);
    Kv_XDECREF(r);
    // Position 10 lies past the three bytes, so nothing is left: the hint is 0 and not 3 - 10 =
    // -7, and the next step ends the iteration without an error.
    EXPECT_EQ(reprOf(callNamed(it, "__length_hint__")), "0");
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    KvObject *red = callNamed(it, "__reduce__");
    if (!red) {
        // Needs the builtin iter, which only exists once the builtins module does.
        std::string msg = pendingMessage();
        EXPECT_NE(msg.find("iter"), std::string::npos) << msg;
    } else {
        // An exhausted iterator reduces to one over an empty tuple, so item 1, the arguments, is
        // ((),). The item is borrowed from red, hence the extra reference for reprOf.
        EXPECT_EQ(reprOf(Kv_NEWREF(KvTuple_GET_ITEM(red, 1))), "((),)");
        Kv_DECREF(red);
    }
    // The slot takes an index and returns the item with the index to use next: 2 gives 99, the c,
    // and 3. At the end the item is null and the index stays at 3.
    KvItemIndexPair p = KV_TYPE(abc)->tp_virtual_iter(abc, 2);
    EXPECT_EQ(reprOf(p.item), "99");
    EXPECT_EQ(p.index, 3);
    p = KV_TYPE(abc)->tp_virtual_iter(abc, 3);
    EXPECT_EQ(p.item, nullptr);
    EXPECT_EQ(p.index, 3);
    Kv_DECREF(it);
    Kv_DECREF(ten);
    Kv_DECREF(abc);
}

}  // namespace
