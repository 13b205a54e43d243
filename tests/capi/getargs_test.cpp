// tests/capi/getargs_test.cpp: argument parsing by format units (conversions, nested
// groups, composed error texts, cleanup of partial parses), keyword matching by format,
// by parser record and by the wrappers' unpacking core, and the argument-count checks.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/getargs.h"

namespace {

// Integers arrive with their own subsystem; tests that need them skip until then.
bool haveInts() { return dlsym(RTLD_DEFAULT, "KvLong_FromLong") != nullptr; }
// Looks the symbol up at run time, so the test program links and runs even when that function was
// not built; tests whose expected text depends on it can then skip.
bool haveSuggestions() { return dlsym(RTLD_DEFAULT, "_Kv_CalculateSuggestions") != nullptr; }

// Returns a new reference that the caller has to release or hand on, for example to tup(), which
// takes it over. The text must end in a NUL, so strings with embedded NULs are made with an
// explicit size instead.
KvObject *str(const char *s) { return KvUnicode_FromString(s); }

/// New tuple owning the given new references.
KvObject *tup(std::vector<KvObject *> items) {
    KvObject *t = KvTuple_New(static_cast<Kv_ssize_t>(items.size()));
    // SET_ITEM moves the reference into the tuple without adding one. An object the test goes on
    // using, or a shared one such as Kv_None, therefore has to be passed as Kv_NEWREF(obj), or
    // releasing the tuple would drop a reference it was not given.
    for (size_t i = 0; i < items.size(); i++) KvTuple_SET_ITEM(t, static_cast<Kv_ssize_t>(i), items[i]);
    return t;
}

/// New dict from (name, new reference) pairs.
KvObject *dict(std::vector<std::pair<const char *, KvObject *>> items) {
    KvObject *d = KvDict_New();
    for (auto &[k, v] : items) {
        KvDict_SetItemString(d, k, v);
        // The dict holds its own reference to the value, so the one handed in is dropped here;
        // together the two steps move ownership into the dict.
        Kv_DECREF(v);
    }
    return d;
}

// Copies the text into a std::string, so the result stays valid after the object is released. A
// null object or a failed conversion becomes "<null>", which shows up as a readable mismatch
// instead of a crash.
std::string utf8(KvObject *o) {
    const char *s = o ? KvUnicode_AsUTF8(o) : nullptr;
    return s ? s : "<null>";
}

/// Takes the pending exception and checks its class and message.
void expectError(KvObject *cls, const std::string &message) {
    // A fatal assertion in a helper leaves only the helper. The calling test carries on, but the
    // code below is spared from working on a null exception.
    ASSERT_NE(KvErr_Occurred(), nullptr) << "expected: " << message;
    // Compares class identity, so a subclass of the expected exception counts as a mismatch.
    EXPECT_EQ(KvErr_Occurred(), cls) << message;
    // Taking the exception also clears the pending state. That lets KvObject_Str run without an
    // error set, lets the next parse in a table loop start fresh and keeps the check in TearDown
    // quiet.
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *s = KvObject_Str(exc);
    EXPECT_EQ(utf8(s), message);
    // The conversion to text may itself have failed and left null, hence the null-tolerant
    // release.
    Kv_XDECREF(s);
    Kv_DECREF(exc);
}

// Base of the tests here: each must consume every error it provokes, normally through expectError.
// One left pending fails the test in TearDown, and is then cleared so that it cannot leak into the
// next test.
class GetArgs : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        KvErr_Clear();
    }
};

// ---- argument counts of the tuple form ----

TEST_F(GetArgs, CountErrorsOfTupleForm) {
    struct Case {
        const char *format;
        int nargs;
        const char *message;
    };
    // Text after ':' names the function in the message, while text after ';' replaces the message.
    // "O|O" accepts 1 to 2 arguments, so 3 gives "at most 2" and 0 gives "at least 1"; where both
    // limits agree the wording is "exactly". A parenthesised group counts as one argument, so
    // "(OO)O" wants 2, not 3.
    const Case cases[] = {
        {"O|O:f", 3, "f() takes at most 2 arguments (3 given)"},
        {"O|O:f", 0, "f() takes at least 1 argument (0 given)"},
        {"O:g", 2, "g() takes exactly 1 argument (2 given)"},
        {"OO", 0, "function takes exactly 2 arguments (0 given)"},
        {"O;need one thing", 0, "need one thing"},
        {"(OO)O:h", 1, "h() takes exactly 2 arguments (1 given)"},
    };
    for (const Case &c : cases) {
        std::vector<KvObject *> items;
        for (int i = 0; i < c.nargs; i++) items.push_back(str("x"));
        KvObject *args = tup(items);
        // Three outputs cover the widest format in the table, "(OO)O", which has three object
        // units; shorter formats ignore the surplus addresses.
        KvObject *a = nullptr, *b = nullptr, *d = nullptr;
        EXPECT_EQ(KvArg_ParseTuple(args, c.format, &a, &b, &d), 0) << c.format;
        expectError(KvExc_TypeError, c.message);
        Kv_DECREF(args);
    }
}

TEST_F(GetArgs, TupleFormRequiresATuple) {
    KvObject *s = str("x");
    KvObject *o = nullptr;
    // A wrong container is the calling C code's mistake and not the script's, so it is a
    // SystemError where bad arguments give a TypeError.
    EXPECT_EQ(KvArg_ParseTuple(s, "O", &o), 0);
    expectError(KvExc_SystemError, "new style getargs format but argument is not a tuple");
    Kv_DECREF(s);
}

TEST_F(GetArgs, OptionalUnitsAreLeftUntouched) {
    KvObject *args = tup({str("a")});
    const char *first = nullptr;
    // A caller sets its default before the parse. The unit after '|' has no argument here, so its
    // address is skipped and the default survives.
    const char *second = "unchanged";
    ASSERT_EQ(KvArg_ParseTuple(args, "s|s:f", &first, &second), 1);
    EXPECT_STREQ(first, "a");
    EXPECT_STREQ(second, "unchanged");
    Kv_DECREF(args);
}

// ---- single units on str and object arguments ----

TEST_F(GetArgs, TextUnitsConvertAndComplain) {
    // Six bytes but five characters, as \xc3\xa9 encodes one. The "C" row's message says length 5,
    // which shows that characters are counted and not bytes.
    KvObject *plain = str("h\xc3\xa9llo");
    // The size is passed explicitly because a length taken from the literal would stop at the
    // first NUL and give "a".
    KvObject *withNul = KvUnicode_FromStringAndSize("a\0b", 3);
    KvObject *other = tup({});
    struct Case {
        const char *format;
        KvObject *arg;
        KvObject *exc;  // null: success
        const char *message;
    };
    // The last row has no ":f", so its message loses the "f() " prefix. The "y" row has no prefix
    // either, although its format names the function. A misused or unknown unit is an error in the
    // format itself and gives a SystemError.
    const Case cases[] = {
        {"s:f", plain, nullptr, ""},
        {"s:f", withNul, KvExc_ValueError, "embedded null character"},
        {"s:f", other, KvExc_TypeError, "f() argument 1 must be str, not tuple"},
        {"s:f", Kv_None, KvExc_TypeError, "f() argument 1 must be str, not None"},
        {"z:f", other, KvExc_TypeError, "f() argument 1 must be str or None, not tuple"},
        {"U:f", other, KvExc_TypeError, "f() argument 1 must be str, not tuple"},
        {"C:f", plain, KvExc_TypeError, "f() argument 1 must be a unicode character, not a string of length 5"},
        {"C:f", other, KvExc_TypeError, "f() argument 1 must be a unicode character, not tuple"},
        {"y:f", plain, KvExc_TypeError, "a bytes-like object is required, not 'str'"},
        {"w:f", plain, KvExc_SystemError, "f() argument 1 (invalid use of 'w' format character)"},
        {"Q:f", plain, KvExc_SystemError, "f() argument 1 (impossible<bad format char>)"},
        {"s", other, KvExc_TypeError, "argument 1 must be str, not tuple"},
    };
    for (const Case &c : cases) {
        // The objects are shared between rows and the tuple takes over a reference, so every row
        // adds one of its own before handing the object in.
        KvObject *args = tup({Kv_NEWREF(c.arg)});
        // Untyped slots serve units with different output types. Their contents are not read back;
        // this test looks at the return code and the error alone.
        void *out[2] = {nullptr, nullptr};
        int rc = KvArg_ParseTuple(args, c.format, &out[0], &out[1]);
        if (c.exc == nullptr) {
            EXPECT_EQ(rc, 1) << c.format;
        } else {
            EXPECT_EQ(rc, 0) << c.format;
            expectError(c.exc, c.message);
        }
        Kv_DECREF(args);
    }
    Kv_DECREF(plain);
    Kv_DECREF(withNul);
    Kv_DECREF(other);
}

TEST_F(GetArgs, TextUnitsStoreWhatTheyPromise) {
    KvObject *withNul = KvUnicode_FromStringAndSize("a\0b", 3);
    KvObject *eacute = str("\xc3\xa9");
    // One item for each unit of the format: the string with a NUL for "s#", None for "z", and the
    // same one-character string for both "C" and "O!".
    KvObject *args = tup({Kv_NEWREF(withNul), Kv_NewRef(Kv_None), Kv_NEWREF(eacute), Kv_NEWREF(eacute)});
    const char *data = nullptr;
    Kv_ssize_t len = -1;
    const char *maybe = "not null";
    int32_t ch = 0;
    KvObject *obj = nullptr;
    // Four units use six addresses: "s#" takes a pointer and a length, "O!" takes the required
    // type and then the output, the others take one each. The variadic list has no type checks, so
    // a wrong count or order would write through the wrong pointer.
    ASSERT_EQ(KvArg_ParseTuple(args, "s#zCO!", &data, &len, &maybe, &ch, &KvUnicode_Type, &obj), 1);
    EXPECT_EQ(len, 3);
    // "s#" reports the length, so it accepts the embedded NUL that plain "s" refuses. The pointer
    // leads into the string object's own storage and has to be read before the objects are
    // released.
    EXPECT_EQ(std::string(data, 3), std::string("a\0b", 3));
    // For "z", None is stored as a null pointer, overwriting the earlier value; it is not treated
    // as an absent argument.
    EXPECT_EQ(maybe, nullptr);
    // The bytes C3 A9 decode to (0x03 << 6) | 0x29 = 0xE9, so the unit stores the code point and
    // not the first byte.
    EXPECT_EQ(ch, 0xE9);
    // The very same object comes back as a borrowed pointer, which is why obj is not released
    // below.
    EXPECT_EQ(obj, eacute);
    Kv_DECREF(args);
    Kv_DECREF(withNul);
    Kv_DECREF(eacute);
}

TEST_F(GetArgs, TypeCheckedObjectNamesTheType) {
    // The inner empty tuple is the single argument, and the outer tuple owns it, so one release at
    // the end frees both.
    KvObject *args = tup({tup({})});
    KvObject *obj = nullptr;
    EXPECT_EQ(KvArg_ParseTuple(args, "O!:f", &KvUnicode_Type, &obj), 0);
    expectError(KvExc_TypeError, "f() argument 1 must be str, not tuple");
    // The type check comes before the store, so a refused argument leaves the output as it was.
    EXPECT_EQ(obj, nullptr);
    Kv_DECREF(args);
}

TEST_F(GetArgs, TruthUnitTestsTruth) {
    KvObject *args = tup({str(""), str("x")});
    // Starting from -1, a value neither 0 nor 1, shows that both outputs were really written. The
    // empty string is false and "x" is true.
    int32_t a = -1, b = -1;
    ASSERT_EQ(KvArg_ParseTuple(args, "pp", &a, &b), 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    Kv_DECREF(args);
}

TEST_F(GetArgs, StrBufferViewOwnsTheString) {
    KvObject *s = str("abc");
    KvObject *args = tup({Kv_NEWREF(s)});
    KvBufferView view;
    ASSERT_EQ(KvArg_ParseTuple(args, "s*", &view), 1);
    EXPECT_EQ(view.byte_len, 3);
    // The view refers to the string itself and holds a reference to it, so after a successful
    // parse the caller must call KvBuffer_Release. That call gives the reference back and sets obj
    // to null.
    EXPECT_EQ(view.obj, s);
    EXPECT_EQ(view.readonly, 1);
    // The view is a pointer with a length, so the text is built from exactly 3 bytes without
    // relying on a terminator.
    EXPECT_EQ(std::string(static_cast<char *>(view.data), 3), "abc");
    KvBuffer_Release(&view);
    EXPECT_EQ(view.obj, nullptr);
    Kv_DECREF(args);
    Kv_DECREF(s);
}

// ---- nested groups ----

TEST_F(GetArgs, GroupComplaintsCarryItemPositions) {
    struct Case {
        // A new reference that moves into the argument tuple in the loop, so each row can be used
        // once and needs no release of its own.
        KvObject *arg;
        const char *message;
    };
    // Arguments are counted from 1 but items inside a group from 0: in ("a", ()) the second
    // element fails and is reported as "argument 1, item 1". Complaints about the group as a
    // whole, such as a wrong type or length, name just the argument.
    const Case cases[] = {
        {tup({str("a"), tup({})}), "f() argument 1, item 1 must be str, not tuple"},
        {str("ab"), "f() argument 1 must be 2-item tuple, not str"},
        {tup({str("a")}), "f() argument 1 must be tuple of length 2, not 1"},
        {tup({str("a"), tup({str("b"), str("c")})}), "f() argument 1, item 1 must be str, not tuple"},
    };
    for (const Case &c : cases) {
        KvObject *args = tup({c.arg});
        const char *a = nullptr, *b = nullptr;
        EXPECT_EQ(KvArg_ParseTuple(args, "(ss):f", &a, &b), 0);
        expectError(KvExc_TypeError, c.message);
        Kv_DECREF(args);
    }
    // deeper nesting reports every level
    KvObject *args = tup({tup({str("a"), tup({str("b"), tup({})})})});
    // "(s(ss))" flattens to three outputs, taken from the address list in the order the units are
    // written.
    const char *a = nullptr, *b = nullptr, *d = nullptr;
    EXPECT_EQ(KvArg_ParseTuple(args, "(s(ss)):f", &a, &b, &d), 0);
    expectError(KvExc_TypeError, "f() argument 1, item 1, item 1 must be str, not tuple");
    Kv_DECREF(args);
}

TEST_F(GetArgs, CustomMessageReplacesComposedComplaintButNotConverterErrors) {
    KvObject *args = tup({tup({})});
    const char *s = nullptr;
    // The text after ';' replaces the message the parser would compose for a type mismatch; the
    // exception class stays TypeError.
    EXPECT_EQ(KvArg_ParseTuple(args, "s;need text", &s), 0);
    expectError(KvExc_TypeError, "need text");
    Kv_DECREF(args);

    // Two bytes, 'a' and a NUL that belongs to the string. The argument has the right type, so the
    // failure arises inside the conversion, and its own ValueError is kept instead of "need text".
    KvObject *nul = tup({KvUnicode_FromStringAndSize("a\0", 2)});
    EXPECT_EQ(KvArg_ParseTuple(nul, "s;need text", &s), 0);
    expectError(KvExc_ValueError, "embedded null character");
    Kv_DECREF(nul);
}

// ---- cleanup of partial parses ----

std::vector<int> cleanupOrder;

// Returning Kv_CLEANUP_SUPPORTED reports success and asks the parser to call again, with a null
// object and the same address, if a later unit fails. That second call is where a real converter
// would free what it stored; this one logs its slot's number.
int cleanupConverter(KvObject *obj, void *addr) {
    int *slot = static_cast<int *>(addr);
    if (obj == nullptr) {  // the cleanup call
        cleanupOrder.push_back(*slot);
        return 0;
    }
    return Kv_CLEANUP_SUPPORTED;
}

// A converter reports failure by setting an exception and returning 0. The parser then passes that
// exception on unchanged.
int refusingConverter(KvObject *, void *) {
    KvErr_SetString(KvExc_ValueError, "refused");
    return 0;
}

TEST_F(GetArgs, FailureRunsEveryRecordedCleanupInOrder) {
    // twenty units need an allocated cleanup array
    constexpr int kUnits = 20;
    std::string format;
    std::vector<KvObject *> items;
    for (int i = 0; i < kUnits; i++) {
        format += "O&";
        items.push_back(str("x"));
    }
    // The 21st unit gets the refusing converter, so the parse fails after twenty conversions have
    // succeeded and recorded their cleanups.
    format += "O&:f";
    items.push_back(str("x"));
    KvObject *args = tup(items);
    int slots[kUnits];
    // Every slot holds its own index, so the numbers logged by the cleanup calls show both which
    // slots were cleaned and in what order.
    for (int i = 0; i < kUnits; i++) slots[i] = i;
    // The variadic list must be built per unit; a fixed-arity call keeps it explicit.
    cleanupOrder.clear();
// "O&" uses two variadic arguments, the converter and the address it is given. The casts to void *
// make both the pointer type the list is built from.
#define KV_CONV(i) (void *)cleanupConverter, (void *)&slots[i]
    int rc = KvArg_ParseTuple(args, format.c_str(), KV_CONV(0), KV_CONV(1), KV_CONV(2), KV_CONV(3), KV_CONV(4),
                              KV_CONV(5), KV_CONV(6), KV_CONV(7), KV_CONV(8), KV_CONV(9), KV_CONV(10), KV_CONV(11),
                              KV_CONV(12), KV_CONV(13), KV_CONV(14), KV_CONV(15), KV_CONV(16), KV_CONV(17),
                              KV_CONV(18), KV_CONV(19), (void *)refusingConverter, (void *)nullptr);
#undef KV_CONV
    EXPECT_EQ(rc, 0);
    expectError(KvExc_ValueError, "refused");
    // Fatal because the loop below indexes kUnits entries. Exactly 20 also shows that the refusing
    // unit, which completed nothing, got no cleanup call.
    ASSERT_EQ(cleanupOrder.size(), static_cast<size_t>(kUnits));
    // Cleanups run in the order the units were converted, 0 to 19, not in reverse.
    for (int i = 0; i < kUnits; i++) EXPECT_EQ(cleanupOrder[i], i);
    Kv_DECREF(args);
}

TEST_F(GetArgs, FailureReleasesBufferViews) {
    KvObject *s = str("abc");
    KvObject *args = tup({Kv_NEWREF(s), tup({})});
    // Taken after the tuple has its reference and before the parse, so any later difference comes
    // from the view.
    Kv_ssize_t before = KV_REFCNT(s);
    // The parser releases this view itself when the second unit fails. The test must not release
    // it again, which would drop a reference that is already gone.
    KvBufferView view;
    const char *t = nullptr;
    EXPECT_EQ(KvArg_ParseTuple(args, "s*s:f", &view, &t), 0);
    expectError(KvExc_TypeError, "f() argument 2 must be str, not tuple");
    EXPECT_EQ(KV_REFCNT(s), before);  // the view's reference went away
    Kv_DECREF(args);
    Kv_DECREF(s);
}

TEST_F(GetArgs, EncodedUnitAllocatesAndFreesOnFailure) {
    if (dlsym(RTLD_DEFAULT, "KvUnicode_AsEncodedString") == nullptr) GTEST_SKIP() << "codecs not built";
    KvObject *args = tup({str("abc"), tup({})});
    char *buffer = nullptr;
    const char *t = nullptr;
    // "es" takes the encoding's name before the address of the buffer pointer, so the two units
    // use three variadic arguments.
    EXPECT_EQ(KvArg_ParseTuple(args, "ess:f", "utf-8", &buffer, &t), 0);
    expectError(KvExc_TypeError, "f() argument 2 must be str, not tuple");
    EXPECT_EQ(buffer, nullptr);  // allocated for argument 1, freed by the cleanup

    KvObject *good = tup({str("abc")});
    // A null encoding name selects the default one. On success the allocated buffer belongs to the
    // caller, who frees it with KvMem_Free.
    ASSERT_EQ(KvArg_ParseTuple(good, "es", nullptr, &buffer), 1);
    EXPECT_STREQ(buffer, "abc");
    KvMem_Free(buffer);

    char small[3];
    // For "es#" a non-null pointer means the caller supplies the storage and cap gives its size;
    // nothing is allocated.
    char *into = small;
    Kv_ssize_t cap = sizeof small;
    EXPECT_EQ(KvArg_ParseTuple(good, "es#", "utf-8", &into, &cap), 0);
    // "abc" needs 3 bytes plus a terminator, and the buffer has 3 in all. The maximum in the
    // message is the capacity less the terminator, 3 - 1 = 2.
    expectError(KvExc_ValueError, "encoded string too long (3, maximum length 2)");
    Kv_DECREF(good);
    Kv_DECREF(args);
}

// ---- integer units ----

TEST_F(GetArgs, IntegerUnitsCheckTheirRanges) {
    if (!haveInts()) GTEST_SKIP() << "integers not built";
    struct Case {
        const char *format;
        long long value;
        KvObject *exc;
        const char *message;
    };
    // The rows sit on both sides of the limits: "b" takes 0 to 255, "h" takes -32768 to 32767. "L"
    // and "n" accept values around 2^40, which need more than 32 bits.
    const Case cases[] = {
        {"b", 255, nullptr, ""},
        {"b", 256, KvExc_OverflowError, "unsigned byte integer is greater than maximum"},
        {"b", -1, KvExc_OverflowError, "unsigned byte integer is less than minimum"},
        {"h", 32767, nullptr, ""},
        {"h", 32768, KvExc_OverflowError, "signed short integer is greater than maximum"},
        {"h", -32769, KvExc_OverflowError, "signed short integer is less than minimum"},
        {"i", 1LL << 31, KvExc_OverflowError, "Kavrel int too large to convert to C long"},
        {"L", -(1LL << 40), nullptr, ""},
        {"n", 1LL << 40, nullptr, ""},
    };
    for (const Case &c : cases) {
        KvObject *args = tup({KvLong_FromLongLong(c.value)});
        // Wide enough for the largest unit in the table, so one variable serves all formats. The
        // rows check acceptance and messages, not the stored value.
        long long out = 0;
        int rc = KvArg_ParseTuple(args, c.format, &out);
        if (c.exc) {
            EXPECT_EQ(rc, 0) << c.format << " " << c.value;
            expectError(c.exc, c.message);
        } else {
            EXPECT_EQ(rc, 1) << c.format << " " << c.value;
        }
        Kv_DECREF(args);
    }
}

// The converter for arguments taken as a C int: the whole C int range passes, and an
// overflow either way names a C int (the "i" unit's names a C long).
TEST_F(GetArgs, IntConverterNamesACInt) {
    if (!haveInts()) GTEST_SKIP() << "integers not built";
    struct Case {
        long long value;
        const char *message;  // null: accepted
    };
    // The limits are written as long long shifts because 1 << 31 would overflow an int: the
    // accepted range ends at 2147483647 and -2147483648, and the next value on either side is
    // refused.
    const Case cases[] = {
        {(1LL << 31) - 1, nullptr},
        {-(1LL << 31), nullptr},
        {1LL << 31, "Kavrel int too large to convert to C int"},
        {-(1LL << 31) - 1, "Kavrel int too large to convert to C int"},
        {1LL << 62, "Kavrel int too large to convert to C int"},
    };
    for (const Case &c : cases) {
        KvObject *args = tup({KvLong_FromLongLong(c.value)});
        // A value that no row passes in, so an accepted row proves that the converter wrote the
        // output.
        int out = 7;
        int rc = KvArg_ParseTuple(args, "O&:f", _KvArg_IntConverter, &out);
        if (c.message) {
            EXPECT_EQ(rc, 0) << c.value;
            expectError(KvExc_OverflowError, c.message);
        } else {
            EXPECT_EQ(rc, 1) << c.value;
            EXPECT_EQ(out, c.value);
        }
        Kv_DECREF(args);
    }
    KvObject *args = tup({str("1")});
    int out = 0;
    EXPECT_EQ(KvArg_ParseTuple(args, "O&:f", _KvArg_IntConverter, &out), 0);
    // The converter raises this error itself, so it lacks the "f() argument 1" prefix the parser
    // puts on its own complaints.
    expectError(KvExc_TypeError, "'str' object cannot be interpreted as an integer");
    Kv_DECREF(args);
}

TEST_F(GetArgs, UnsignedMaskUnitsRefuseNonIntegers) {
    // The argument is a string and is refused by its type, so this test works without integer
    // objects and has no skip.
    KvObject *args = tup({str("1")});
    uint32_t k = 0;
    EXPECT_EQ(KvArg_ParseTuple(args, "k:f", &k), 0);
    expectError(KvExc_TypeError, "f() argument 1 must be int, not str");
    Kv_DECREF(args);
}

// ---- single-argument form ----

TEST_F(GetArgs, SingleArgumentForm) {
    KvObject *o = nullptr;
    // This form takes one bare object instead of a tuple, and null stands for no argument at all.
    // A format with a unit then fails, while ":f", which has none, accepts null and refuses an
    // object.
    EXPECT_EQ(KvArg_Parse(nullptr, "O:f", &o), 0);
    expectError(KvExc_TypeError, "f() takes at least one argument");
    KvObject *s = str("x");
    EXPECT_EQ(KvArg_Parse(s, ":f"), 0);
    expectError(KvExc_TypeError, "f() takes no arguments");
    EXPECT_EQ(KvArg_Parse(nullptr, ":f"), 1);
    // One object cannot feed two units, so the format itself is at fault and the error is a
    // SystemError.
    EXPECT_EQ(KvArg_Parse(s, "OO", &o, &o), 0);
    expectError(KvExc_SystemError, "old style getargs format uses new features");
    KvObject *t = tup({});
    EXPECT_EQ(KvArg_Parse(t, "s:f", &o), 0);
    // With a single argument there is no position to report, so the message says "argument"
    // without a number.
    expectError(KvExc_TypeError, "f() argument must be str, not tuple");
    Kv_DECREF(t);
    EXPECT_EQ(KvArg_Parse(s, "s", &o), 1);
    Kv_DECREF(s);
}

// ---- keywords by format ----

const char *const kABC[] = {"a", "b", "c", nullptr};

// In "s|s$s" with the names a, b, c, 'a' is required, 'b' is optional after '|', and 'c' can be
// given by name only because it follows '$'.
TEST_F(GetArgs, KeywordsByFormatMatchNamesAndPositions) {
    KvObject *args = tup({str("1")});
    KvObject *kw = dict({{"c", str("3")}});
    const char *a = nullptr, *b = "default", *c = nullptr;
    ASSERT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "s|s$s:f", kABC, &a, &b, &c), 1);
    EXPECT_STREQ(a, "1");
    // The parser steps over b's address without writing and still finds c's, so a gap between
    // given parameters keeps its default.
    EXPECT_STREQ(b, "default");
    EXPECT_STREQ(c, "3");
    Kv_DECREF(args);
    Kv_DECREF(kw);
}

TEST_F(GetArgs, KeywordsByFormatErrors) {
    struct Case {
        std::vector<const char *> positional;
        std::vector<const char *> keywords;
        KvObject *exc;
        const char *message;
    };
    // The format allows 2 positional arguments and 3 in total. Three positionals break the first
    // limit, four keywords the second. With "x" given positionally and a keyword 'a', the first
    // parameter is filled twice, and the message reports its position counted from 1.
    const Case cases[] = {
        {{"x", "y", "z"}, {}, KvExc_TypeError, "f() takes at most 2 positional arguments (3 given)"},
        {{"x"}, {"a"}, KvExc_TypeError, "argument for f() given by name ('a') and position (1)"},
        {{}, {"b"}, KvExc_TypeError, "f() missing required argument 'a' (pos 1)"},
        {{"x"}, {"zzzzzz"}, KvExc_TypeError, "f() got an unexpected keyword argument 'zzzzzz'"},
        {{}, {"a", "b", "c", "d"}, KvExc_TypeError, "f() takes at most 3 keyword arguments (4 given)"},
    };
    for (const Case &c : cases) {
        std::vector<KvObject *> items;
        for (const char *p : c.positional) items.push_back(str(p));
        KvObject *args = tup(items);
        KvObject *kw = KvDict_New();
        for (const char *k : c.keywords) {
            KvObject *v = str("v");
            KvDict_SetItemString(kw, k, v);
            Kv_DECREF(v);
        }
        const char *a = nullptr, *b = nullptr, *d = nullptr;
        EXPECT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "s|s$s:f", kABC, &a, &b, &d), 0);
        expectError(c.exc, c.message);
        Kv_DECREF(args);
        Kv_DECREF(kw);
    }
}

TEST_F(GetArgs, MisspelledKeywordGetsASuggestion) {
    if (!haveSuggestions()) GTEST_SKIP() << "name suggestions not built";
    KvObject *args = tup({str("x")});
    // "bb" is one letter away from the parameter 'b', close enough for a suggestion, unlike the
    // 'zzzzzz' used in the error table.
    KvObject *kw = dict({{"bb", str("v")}});
    const char *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "s|s$s:f", kABC, &a, &b, &c), 0);
    expectError(KvExc_TypeError, "f() got an unexpected keyword argument 'bb'. Did you mean 'b'?");
    Kv_DECREF(args);
    Kv_DECREF(kw);
}

TEST_F(GetArgs, KeywordKeysMustBeStrings) {
    KvObject *args = tup({str("x")});
    KvObject *kw = KvDict_New();
    // An empty tuple can be hashed, so the dict accepts it as a key, and the parser is what has to
    // reject it.
    KvObject *key = tup({});
    KvObject *v = str("v");
    KvDict_SetItem(kw, key, v);
    const char *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "s|s$s:f", kABC, &a, &b, &c), 0);
    expectError(KvExc_TypeError, "keywords must be strings");
    // The standalone check finds the same fault without a format, with the same message.
    EXPECT_EQ(KvArg_ValidateKeywordArguments(kw), 0);
    expectError(KvExc_TypeError, "keywords must be strings");
    Kv_DECREF(key);
    Kv_DECREF(v);
    Kv_DECREF(args);
    Kv_DECREF(kw);
}

TEST_F(GetArgs, PositionalOnlyParametersRefuseKeywords) {
    // An empty name marks a parameter that can be given by position only. Such names have to come
    // before all named ones.
    static const char *const names[] = {"", "b", nullptr};
    KvObject *args = tup({});
    KvObject *kw = dict({{"b", str("v")}});
    const char *a = nullptr, *b = nullptr;
    EXPECT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "ss:f", names, &a, &b), 0);
    // The keyword fills 'b', but the nameless first parameter cannot be filled that way, so the
    // message counts positional arguments alone.
    expectError(KvExc_TypeError, "f() takes at least 1 positional argument (0 given)");
    Kv_DECREF(kw);
    Kv_DECREF(args);

    // Here the empty name follows a named parameter. That is an error in the table itself, so it
    // is a SystemError even though both arguments are present.
    static const char *const bad[] = {"a", "", nullptr};
    KvObject *one = tup({str("x"), str("y")});
    EXPECT_EQ(KvArg_ParseTupleAndKeywords(one, nullptr, "ss:f", bad, &a, &b), 0);
    expectError(KvExc_SystemError, "Empty keyword parameter name");
    Kv_DECREF(one);
}

TEST_F(GetArgs, KeywordsFromAVectorcallArray) {
    KvObject *x = str("x");
    KvObject *z = str("z");
    KvObject *kwnames = tup({str("c")});
    // Vectorcall layout: the positional values come first, then the keyword values in the order of
    // kwnames. The count passed below is 1 and covers the positionals alone, so stack[1] is the
    // value for 'c'.
    KvObject *stack[] = {x, z};
    const char *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(KvArg_ParseArrayAndKeywords(stack, 1, kwnames, "s|s$s:f", kABC, &a, &b, &c), 1);
    EXPECT_STREQ(a, "x");
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(c, "z");
    Kv_DECREF(kwnames);
    Kv_DECREF(x);
    Kv_DECREF(z);
}

TEST_F(GetArgs, MalformedRecordFormatsAreSystemErrors) {
    KvObject *args = tup({str("x")});
    // Four outputs, since the longest format in the table, "ssss", has one unit more than there
    // are names.
    const char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    struct Case {
        const char *format;
        const char *message;
    };
    // Three names are matched against each format. "ss" leaves a name without a unit, and "ssss"
    // leaves one unit over, quoted in the message as the remaining format 's'.
    const Case cases[] = {
        {"s|s|s", "Invalid format string (| specified twice)"},
        {"s$s|s", "Invalid format string ($ before |)"},
        {"s$s$s", "Invalid format string ($ specified twice)"},
        {"ss", "More keyword list entries (3) than format specifiers (2)"},
        {"ssss", "more argument specifiers than keyword list entries (remaining format:'s')"},
    };
    for (const Case &cs : cases) {
        // a record that fails to initialise never joins the runtime-wide list
        _KvArg_Parser parser = {cs.format, kABC, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
        EXPECT_EQ(_KvArg_ParseTupleAndKeywordsFast(args, nullptr, &parser, &a, &b, &c, &d), 0) << cs.format;
        expectError(KvExc_SystemError, cs.message);
        // A failed set-up leaves the record marked as not initialised, so a later call would try
        // again instead of using half-filled fields.
        EXPECT_EQ(parser.init_once, 0);
    }
    // the format-driven parser finds a surplus name while matching
    KvObject *kw = dict({{"c", str("v")}});
    EXPECT_EQ(KvArg_ParseTupleAndKeywords(args, kw, "s|s", kABC, &a, &b), 0);
    expectError(KvExc_SystemError, "More keyword list entries (3) than format specifiers (2)");
    Kv_DECREF(kw);
    Kv_DECREF(args);
}

// ---- keywords by parser record ----

TEST_F(GetArgs, ParserRecordDrivenParsing) {
    // Must outlive the test: the first successful use links the record into the list that
    // _KvArg_Fini goes through later. The zero and null fields are filled in by that first use.
    static _KvArg_Parser parser = {"s|s$s:g", kABC, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *args = tup({str("1"), str("2")});
    KvObject *kw = dict({{"c", str("3")}});
    const char *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(_KvArg_ParseTupleAndKeywordsFast(args, kw, &parser, &a, &b, &c), 1);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "2");
    EXPECT_STREQ(c, "3");
    EXPECT_STREQ(parser.function_name, "g");
    // Derived from the format "s|s$s": one unit before '|' gives a minimum of 1, and two units
    // before '$' give at most 2 positionals.
    EXPECT_EQ(parser.min_args, 1);
    EXPECT_EQ(parser.max_positional, 2);
    // Kept to compare after the next parse. The same pointer then shows that the record was reused
    // and its names tuple not built again.
    KvObject *kwtuple = parser.kwtuple;
    Kv_DECREF(kw);

    KvObject *dup = dict({{"a", str("again")}});
    EXPECT_EQ(_KvArg_ParseTupleAndKeywordsFast(args, dup, &parser, &a, &b, &c), 0);
    expectError(KvExc_TypeError, "argument for g() given by name ('a') and position (1)");
    EXPECT_EQ(parser.kwtuple, kwtuple);  // initialised once
    Kv_DECREF(dup);

    KvObject *none = tup({});
    EXPECT_EQ(_KvArg_ParseTupleAndKeywordsFast(none, nullptr, &parser, &a, &b, &c), 0);
    expectError(KvExc_TypeError, "g() missing required argument 'a' (pos 1)");
    Kv_DECREF(none);
    Kv_DECREF(args);
}

// ---- the unpacking core of generated wrappers ----

class Unpack : public GetArgs {
protected:
    // Three parameters: a nameless positional-only one, then 'a' and 'b'. The parser record points
    // to this array for as long as it is in use, so the array is static too. The record has no
    // format and gives the function name "h" directly.
    static const char *const *names() {
        static const char *const n[] = {"", "a", "b", nullptr};
        return n;
    }
    // static: an initialised record stays on the runtime-wide list until finalisation
    static inline _KvArg_Parser parser_ = {nullptr, names(), "h", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *x_ = str("x");
    KvObject *y_ = str("y");
    KvObject *z_ = str("z");
    void TearDown() override {
        Kv_DECREF(x_);
        Kv_DECREF(y_);
        Kv_DECREF(z_);
        // Runs last, so the base check also sees an error left pending by the test body or by the
        // releases above.
        GetArgs::TearDown();
    }
};

TEST_F(Unpack, FastPathReturnsTheCallersArray) {
    KvObject *stack[] = {x_, y_};
    KvObject *buf[3];
    // With no keywords and a count inside the limits 1 to 2 nothing needs moving, so the caller's
    // array comes back and buf stays unwritten. That array has no slot for the absent 'b', so a
    // wrapper must go by the argument count before reading further.
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 2, nullptr, nullptr, &parser_, 1, 2, 0, 0, buf), stack);
}

TEST_F(Unpack, KeywordsArePlacedInParameterOrder) {
    KvObject *kwnames = tup({str("b")});
    KvObject *stack[] = {x_, z_};
    KvObject *buf[3] = {nullptr, nullptr, nullptr};
    // After the record come the minimum and maximum of positionals, the number of required keyword
    // parameters and the variadic flag. One positional is given, so stack[1] belongs to 'b' and
    // lands in slot 2, its place in the parameter list.
    KvObject *const *out = _KvArg_UnpackKeywords(stack, 1, nullptr, kwnames, &parser_, 1, 3, 0, 0, buf);
    ASSERT_EQ(out, buf);
    // The slots hold borrowed pointers: nothing here is released through buf, and the objects must
    // stay alive while it is read.
    EXPECT_EQ(buf[0], x_);
    EXPECT_EQ(buf[1], nullptr);  // absent optional
    EXPECT_EQ(buf[2], z_);
    Kv_DECREF(kwnames);

    KvObject *kw = dict({{"a", Kv_NEWREF(y_)}});
    // Same call with the keywords in a dict instead of a names tuple. The count is still 1, so the
    // leftover z_ in stack[1] is not looked at.
    out = _KvArg_UnpackKeywords(stack, 1, kw, nullptr, &parser_, 1, 3, 0, 0, buf);
    ASSERT_EQ(out, buf);
    EXPECT_EQ(buf[1], y_);
    Kv_DECREF(kw);
}

TEST_F(Unpack, ArgumentErrors) {
    KvObject *buf[4];
    KvObject *stack[] = {x_, y_, z_, x_};
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 4, nullptr, nullptr, &parser_, 1, 3, 0, 0, buf), nullptr);
    expectError(KvExc_TypeError, "h() takes at most 3 arguments (4 given)");
    // Three arguments fit the three parameters in total but exceed the limit of 2 positionals, so
    // the message adds the word "positional", unlike the one above.
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 3, nullptr, nullptr, &parser_, 1, 2, 0, 0, buf), nullptr);
    expectError(KvExc_TypeError, "h() takes at most 2 positional arguments (3 given)");

    KvObject *kwA = tup({str("a")});
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 0, nullptr, kwA, &parser_, 1, 2, 0, 0, buf), nullptr);
    expectError(KvExc_TypeError, "h() takes at least 1 positional argument (0 given)");
    // stack[0] and stack[1] fill the first two parameters and stack[2] is the value for the
    // keyword 'a', which is the second parameter and so already taken.
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 2, nullptr, kwA, &parser_, 1, 3, 0, 0, buf), nullptr);
    expectError(KvExc_TypeError, "argument for h() given by name ('a') and position (2)");
    Kv_DECREF(kwA);

    KvObject *kwZ = tup({str("zz")});
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 1, nullptr, kwZ, &parser_, 1, 3, 0, 0, buf), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *s = KvObject_Str(exc);
    // Compares the start of the message only, because a "Did you mean" hint may follow when name
    // suggestions are built.
    EXPECT_EQ(utf8(s).rfind("h() got an unexpected keyword argument 'zz'", 0), 0u) << utf8(s);
    Kv_DECREF(s);
    Kv_DECREF(exc);
    Kv_DECREF(kwZ);

    // keyword-only minimum: "b" must come by name
    KvObject *kwNone = tup({});
    // The required-keyword count of 1 makes 'b' mandatory beyond the 2 parameters that may be
    // positional. The names tuple is empty, so 'b' is missing; the message counts it as position
    // 3, nameless first parameter included.
    EXPECT_EQ(_KvArg_UnpackKeywords(stack, 1, nullptr, kwNone, &parser_, 1, 2, 1, 0, buf), nullptr);
    expectError(KvExc_TypeError, "h() missing required argument 'b' (pos 3)");
    Kv_DECREF(kwNone);
}

TEST_F(Unpack, VariadicPositionalsKeepOnlyTheDeclaredOnes) {
    KvObject *stack[] = {x_, y_, z_};
    KvObject *buf[3] = {nullptr, nullptr, nullptr};
    KvObject *kw = dict({{"b", Kv_NEWREF(z_)}});
    // The last flag allows any number of extra positionals, so three pass although the maximum is
    // 1. Only x_ goes into the buffer; y_ and z_ are left for the caller to pick up from the
    // stack, and y_ does not fill 'a'.
    KvObject *const *out = _KvArg_UnpackKeywords(stack, 3, kw, nullptr, &parser_, 1, 1, 0, 1, buf);
    ASSERT_EQ(out, buf);
    EXPECT_EQ(buf[0], x_);
    EXPECT_EQ(buf[2], z_);
    Kv_DECREF(kw);
}

// ---- argument-count checks and guards ----

TEST_F(GetArgs, PositionalCountMessages) {
    struct Case {
        const char *name;
        Kv_ssize_t nargs, min, max;
        const char *message;  // null: accepted
    };
    // Equal limits drop "at least" and "at most", and a limit of 1 gives the singular "argument"
    // or "element". A null name switches to the wording for an unpacked tuple.
    const Case cases[] = {
        {"f", 3, 1, 2, "f expected at most 2 arguments, got 3"},
        {"f", 1, 2, 2, "f expected 2 arguments, got 1"},
        {"f", 0, 1, 1, "f expected 1 argument, got 0"},
        {"f", 0, 0, 0, nullptr},
        {"f", 2, 1, 3, nullptr},
        {nullptr, 2, 1, 1, "unpacked tuple should have 1 element, but has 2"},
        {nullptr, 0, 2, 3, "unpacked tuple should have at least 2 elements, but has 0"},
    };
    for (const Case &c : cases) {
        int rc = _KvArg_CheckPositional(c.name, c.nargs, c.min, c.max);
        if (c.message == nullptr) {
            EXPECT_EQ(rc, 1);
        } else {
            EXPECT_EQ(rc, 0);
            expectError(KvExc_TypeError, c.message);
        }
    }
}

TEST_F(GetArgs, UnpackTupleAndGuards) {
    KvObject *args = tup({str("a"), str("b")});
    // An address that is never dereferenced, used as a mark: if it is still there after the call,
    // the missing third item did not overwrite the output with null.
    KvObject *p = nullptr, *q = nullptr, *r = reinterpret_cast<KvObject *>(1);
    ASSERT_EQ(KvArg_UnpackTuple(args, "f", 1, 3, &p, &q, &r), 1);
    // The outputs are borrowed from the tuple, so p and q are not released and are good only while
    // args lives.
    EXPECT_EQ(p, KvTuple_GET_ITEM(args, 0));
    EXPECT_EQ(q, KvTuple_GET_ITEM(args, 1));
    EXPECT_EQ(r, reinterpret_cast<KvObject *>(1));  // absent optional untouched
    KvObject *s = str("a");
    EXPECT_EQ(KvArg_UnpackTuple(s, "f", 0, 1, &p), 0);
    expectError(KvExc_SystemError, "KvArg_UnpackTuple() argument list is not a tuple");

    KvObject *empty = KvDict_New();
    EXPECT_EQ(_KvArg_NoKeywords("f", empty), 1);
    // An empty dict counts as no keywords and passed above. One entry is enough for the same guard
    // to refuse it.
    KvDict_SetItemString(empty, "k", s);
    EXPECT_EQ(_KvArg_NoKeywords("f", empty), 0);
    expectError(KvExc_TypeError, "f() takes no keyword arguments");
    EXPECT_EQ(_KvArg_NoPositional("f", args), 0);
    expectError(KvExc_TypeError, "f() takes no positional arguments");
    EXPECT_EQ(_KvArg_NoPositionalStack("f", 0), 1);
    // The two-item tuple serves here as a names tuple; it is refused because it is not empty.
    EXPECT_EQ(_KvArg_NoKwnames("f", args), 0);
    expectError(KvExc_TypeError, "f() takes no keyword arguments");
    EXPECT_EQ(_KvArg_NoKeywords("f", s), 0);  // not a dict: misuse
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    {
        KvObject *exc = KvErr_GetRaisedException();
        KvObject *text = KvObject_Str(exc);
        // Only the start of the text is compared, so the rest of the message is free to change.
        EXPECT_EQ(utf8(text).rfind("Kavrel/getargs:", 0), 0u) << utf8(text);
        Kv_XDECREF(text);
        Kv_DECREF(exc);
    }

    _KvArg_BadArgument("f", "argument 'x'", "str", Kv_None);
    // None is shown as "None" and not by its type's name, while other values are described by
    // their type, like the tuple below.
    expectError(KvExc_TypeError, "f() argument 'x' must be str, not None");
    std::string longName(300, 'n');
    _KvArg_BadArgument(longName.c_str(), "argument 1", "str", args);
    // The function name is cut to 200 characters, so 300 letters 'n' come out as 200; the
    // remainder of the message is kept whole.
    expectError(KvExc_TypeError, std::string(200, 'n') + "() argument 1 must be str, not tuple");
    Kv_DECREF(empty);
    Kv_DECREF(s);
    Kv_DECREF(args);
}

}  // namespace

namespace {

bool haveLists() { return dlsym(RTLD_DEFAULT, "KvList_New") != nullptr; }

TEST_F(GetArgs, ByteUnitsTruncateWithAWarning) {
    if (dlsym(RTLD_DEFAULT, "KvLong_AsNativeBytes") == nullptr) GTEST_SKIP() << "byte conversion not built";
    struct Case {
        const char *format;
        long long value;
        uint32_t stored;
    };
    // The stored value is the input cut to the unit's width: 0x1FF keeps its low 8 bits, 0xFF, and
    // 65536 keeps 16 zero bits. In 1LL << 32 | 5 the shift binds first, giving 2^32 + 5, of which
    // 32 bits leave 5.
    const Case cases[] = {{"B", 256, 0}, {"B", 0x1FF, 0xFF}, {"H", 65536, 0}, {"I", 1LL << 32 | 5, 5}};
    for (const Case &c : cases) {
        KvObject *args = tup({KvLong_FromLongLong(c.value)});
        // A recognisable filler: "B" writes one byte and "H" two, so the remaining bytes keep this
        // pattern and have to be masked out before comparing.
        uint32_t out = 0xDEADBEEF;
        int rc = KvArg_ParseTuple(args, c.format, &out);
        // the DeprecationWarning may be reported or raised; the truncated value is stored either way
        if (rc == 0) {
            // The only failure accepted is the warning turned into an exception. Any other error
            // fails the test, and the clear keeps TearDown quiet.
            EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_DeprecationWarning)) << c.format;
            KvErr_Clear();
        }
        uint32_t mask = c.format[0] == 'B' ? 0xFF : c.format[0] == 'H' ? 0xFFFF : 0xFFFFFFFF;
        EXPECT_EQ(out & mask, c.stored) << c.format << " " << c.value;
        Kv_DECREF(args);
    }
}

TEST_F(GetArgs, GroupsAcceptOtherSequences) {
    if (!haveInts() || !haveLists()) GTEST_SKIP() << "integers or lists not built";
    KvObject *list = KvList_New(0);
    KvObject *one = KvLong_FromLong(1);
    KvObject *two = KvLong_FromLong(2);
    KvList_Append(list, one);
    KvList_Append(list, two);
    // The tuple gets its own reference because the test still needs the list, to lengthen it
    // further down.
    KvObject *args = tup({Kv_NEWREF(list)});
    int32_t a = 0, b = 0;
    ASSERT_EQ(KvArg_ParseTuple(args, "(ii):f", &a, &b), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // a group that borrows from its items wants a real tuple: a list still converts after
    // the DeprecationWarning, unless the warning is raised
    KvObject *x = nullptr, *y = nullptr;
    if (KvArg_ParseTuple(args, "(OO):f", &x, &y)) {
        // x is borrowed from the list's item, and the list keeps that item alive, so the pointer
        // can be compared with the original.
        EXPECT_EQ(x, one);
    } else {
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_DeprecationWarning));
        KvErr_Clear();
    }
    KvObject *three = tup({Kv_NEWREF(list)});
    // The tuple refers to the list and holds no copy, so this append makes its argument three
    // items long. The message then says "sequence" where a wrong-sized tuple is called "tuple".
    KvList_Append(list, one);
    EXPECT_EQ(KvArg_ParseTuple(three, "(ii):f", &a, &b), 0);
    expectError(KvExc_TypeError, "f() argument 1 must be sequence of length 2, not 3");
    Kv_DECREF(three);
    Kv_DECREF(args);
    Kv_DECREF(one);
    Kv_DECREF(two);
    Kv_DECREF(list);
}

}  // namespace

namespace {

TEST_F(GetArgs, StackFormsAndRecordReset) {
    static const char *const names[] = {"", "b", nullptr};
    // Static, as _KvArg_Fini below still has to find the record through the list it joined when
    // first used.
    static _KvArg_Parser parser = {"s|s:k", names, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *x = str("x");
    KvObject *y = str("y");
    KvObject *kwnames = tup({str("b")});
    KvObject *stack[] = {x, y};
    const char *a = nullptr, *b = nullptr;
    ASSERT_EQ(_KvArg_ParseStackAndKeywords(stack, 1, kwnames, &parser, &a, &b), 1);
    EXPECT_STREQ(a, "x");
    EXPECT_STREQ(b, "y");
    // Counts the leading empty names: one here, so 'b' is the first parameter that can be given by
    // keyword.
    EXPECT_EQ(parser.positional_only, 1);
    EXPECT_EQ(parser.owns_kwtuple, 1);
    // The array form needs neither a tuple nor a names table. It takes the count from its caller
    // and gives the same count messages as the tuple form.
    EXPECT_EQ(KvArg_ParseArray(stack, 2, "ss", &a, &b), 1);
    EXPECT_EQ(KvArg_ParseArray(stack, 2, "s:arr", &a), 0);
    expectError(KvExc_TypeError, "arr() takes exactly 1 argument (2 given)");

    // finalisation resets every initialised record so that it can start afresh
    _KvArg_Fini();
    EXPECT_EQ(parser.init_once, 0);
    EXPECT_EQ(parser.kwtuple, nullptr);
    EXPECT_EQ(parser.function_name, nullptr);
    EXPECT_EQ(parser.positional_only, 0);
    // Parsing with the reset record must work as on first use. The name "k" is read from the
    // format again, which the next check confirms.
    ASSERT_EQ(_KvArg_ParseStackAndKeywords(stack, 2, nullptr, &parser, &a, &b), 1);
    EXPECT_STREQ(parser.function_name, "k");
    Kv_DECREF(kwnames);
    Kv_DECREF(x);
    Kv_DECREF(y);
}

}  // namespace
