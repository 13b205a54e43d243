// tests/capi/descr_test.cpp: member access by type code, the descriptor kinds made from
// definition tables, and built-in function objects called through vectorcall.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "internal/state.h"

namespace {

// Asks the dynamic loader for the symbol at run time and reports only whether it was found, so the
// integer test can skip itself instead of failing where integers are absent.
bool haveInts() { return dlsym(RTLD_DEFAULT, "KvLong_FromLong") != nullptr; }

// Returns a new reference that the caller has to release. Passing the result straight into a call
// that takes its own reference would leave one count too many.
KvObject *str(const char *s) { return KvUnicode_FromString(s); }

// Borrows the object and copies its text. A null object and a failed conversion both give
// "<null>", so a comparison fails with readable output instead of building a std::string from a
// null pointer.
std::string utf8(KvObject *o) {
    const char *s = o ? KvUnicode_AsUTF8(o) : nullptr;
    return s ? s : "<null>";
}

// A failing repr gives "<null>" and its exception is dropped here. Otherwise the error would stay
// pending and trip the check in TearDown, far from the line that caused it.
std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    std::string out = utf8(r);
    if (r == nullptr) KvErr_Clear();
    Kv_XDECREF(r);
    return out;
}

// Takes the pending exception, so the error indicator is empty afterwards and the next call starts
// fresh. The class is compared by identity, so a subclass of the expected class fails, and the
// message has to match in full. The ASSERT leaves only this helper, not the test that called it.
void expectError(KvObject *cls, const std::string &message) {
    ASSERT_NE(KvErr_Occurred(), nullptr) << "expected: " << message;
    EXPECT_EQ(KvErr_Occurred(), cls) << message;
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *s = KvObject_Str(exc);
    EXPECT_EQ(utf8(s), message);
    Kv_XDECREF(s);
    Kv_DECREF(exc);
}

// ---- a native type with one member of every kind ----

struct Rec {
    // Has to stay the first field: the same address is used as a KvObject pointer and as a Rec
    // pointer, and the casts in recDealloc and raw() depend on that.
    KvObject ob_base;
    int16_t s16;
    int32_t i32;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    int64_t i64;
    double f64;
    char ch;
    uint8_t flag;
    // Owned reference or null. This field and objOrNone are both released by recDealloc. They
    // differ when null is read: this one raises AttributeError, while objOrNone gives None.
    KvObject *obj;
    KvObject *objOrNone;
    // Borrowed pointer that recDealloc does not free, so it may only point at text that outlives
    // the record, such as a string literal.
    const char *cstr;
    // The text lives inside the record itself. Eight bytes leave room for seven characters and the
    // terminator.
    char inl[8];
};

// Used in two ways: tests pass single rows straight to KvMember_GetOne and KvMember_SetOne, and
// RecType lists the table so that readiness makes descriptors from it. "frozen" shares the storage
// of objOrNone and adds the read-only flag, so the flag is what makes the two rows behave
// differently. "bad" carries a type code that reads and writes both reject. The row with a null
// name ends the table.
KvMemberEntry recMembers[] = {
    {"s16", Kv_T_INT16, offsetof(Rec, s16), 0, nullptr},
    {"i32", Kv_T_INT, offsetof(Rec, i32), 0, "an int"},
    {"u8", Kv_T_UINT8, offsetof(Rec, u8), 0, nullptr},
    {"u16", Kv_T_UINT16, offsetof(Rec, u16), 0, nullptr},
    {"u32", Kv_T_UINT32, offsetof(Rec, u32), 0, nullptr},
    {"u64", Kv_T_UINT64, offsetof(Rec, u64), 0, nullptr},
    {"i64", Kv_T_INT64, offsetof(Rec, i64), 0, nullptr},
    {"f64", Kv_T_FLOAT64, offsetof(Rec, f64), 0, nullptr},
    {"ch", Kv_T_CHAR1, offsetof(Rec, ch), 0, nullptr},
    {"flag", Kv_T_BOOLBYTE, offsetof(Rec, flag), 0, nullptr},
    {"obj", Kv_T_OBJREF, offsetof(Rec, obj), 0, nullptr},
    {"objOrNone", Kv_T_OBJREF_OR_NONE, offsetof(Rec, objOrNone), 0, nullptr},
    {"frozen", Kv_T_OBJREF_OR_NONE, offsetof(Rec, objOrNone), Kv_READONLY, nullptr},
    {"cstr", Kv_T_CSTRPTR, offsetof(Rec, cstr), 0, nullptr},
    {"inl", Kv_T_CSTRINLINE, offsetof(Rec, inl), 0, nullptr},
    {"bad", 15, offsetof(Rec, i32), 0, nullptr},
    {"none", Kv_T_ALWAYSNONE, 0, 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Finds a row by name, so tests do not depend on the order of the table. An unknown name gives
// null, which callers pass on without a check, so the name has to be in recMembers.
KvMemberEntry *member(const char *name) {
    for (KvMemberEntry *m = recMembers; m->name; m++)
        if (std::strcmp(m->name, name) == 0) return m;
    return nullptr;
}

// The text comes from the closure pointer in the table row, not from the instance. Reading
// "closure text" back therefore shows that the closure was handed through to the getter.
KvObject *getComputed(KvObject *, void *closure) { return KvUnicode_FromString(static_cast<const char *>(closure)); }
// Reports success without storing anything. That is enough to show that an assignment reaches the
// setter of a row that has no getter.
int setWriteOnly(KvObject *, KvObject *, void *) { return 0; }
// A faulty setter: a failure status, with or without the exception it owes.
int setStatusOnly(KvObject *, KvObject *, void *closure) { return closure ? 1 : 0x7fffffff; }
// Pairs a positive status with an exception that is already set, so the test can tell whether the
// caller keeps the setter's own ValueError or puts a SystemError in its place.
int setStatusWithError(KvObject *, KvObject *, void *) {
    KvErr_SetString(KvExc_ValueError, "refused");
    return 1;
}

// A null getter makes an attribute unreadable and a null setter makes it unwritable. The closure
// also selects the status of setStatusOnly: the null closure of "statusonly" gives 0x7fffffff, and
// the non-null one of "statusone" gives 1. The const_cast is needed because the closure field is
// not const. getComputed only reads the text, and setStatusOnly only tests the pointer for null.
KvGetSetEntry recGetset[] = {
    {"computed", getComputed, nullptr, "a computed value", const_cast<char *>("closure text")},
    {"writeonly", nullptr, setWriteOnly, nullptr, nullptr},
    {"statusonly", nullptr, setStatusOnly, nullptr, nullptr},
    {"statusone", nullptr, setStatusOnly, nullptr, const_cast<char *>("1")},
    {"statuserror", nullptr, setStatusWithError, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns the argument itself with a new reference, so tests can check the result by identity
// rather than by value.
KvObject *recMethod(KvObject *self, KvObject *arg) { return Kv_NEWREF(arg); }
// Returns whatever the call was bound to. With METH_CLASS that is the type, which lets the tests
// compare the result with RecType directly.
KvObject *recClassMethod(KvObject *cls, KvObject *) { return Kv_NEWREF(cls); }

// The doc string of "m" holds two things, split at the "--" line: "($self, x, /)" becomes
// __text_signature__ and "Echo x." becomes __doc__. The null name ends the table.
KvMethodEntry recMethods[] = {
    {"m", KV_CFUNC(recMethod), METH_ONEARG, "m($self, x, /)\n--\n\nEcho x."},
    {"cm", KV_CFUNC(recClassMethod), METH_CLASS | METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Either object field can still be null, hence the XDECREF calls. The memory goes back last,
// through the tp_free of the object's own type, because the fields cannot be read after that. cstr
// is left alone since the record does not own it.
void recDealloc(KvObject *op) {
    Rec *r = reinterpret_cast<Rec *>(op);
    Kv_XDECREF(r->obj);
    Kv_XDECREF(r->objOrNone);
    KV_TYPE(op)->tp_free(op);
}

// A static type that cannot be used until KvType_Ready has run on it. tp_basicsize covers the
// whole of Rec, because the offsets in recMembers reach to its last field.
KvTypeObject RecType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "Rec",
    .tp_basicsize = sizeof(Rec),
    .tp_itemsize = 0,
    .tp_dealloc = recDealloc,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_methods = recMethods,
    .tp_members = recMembers,
    .tp_getset = recGetset,
};

// Gives each test a fresh record and checks afterwards that no exception was left behind. A test
// that provokes an error therefore has to consume it, with expectError or KvErr_Clear, before it
// ends.
class Descr : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Readiness builds the descriptors from the
    // three tables, so attribute lookups on RecType or on a record depend on it.
    static void SetUpTestSuite() { ASSERT_EQ(KvType_Ready(&RecType), 0); }
    void SetUp() override {
        // The record starts zeroed, and tests rely on that: TextMembers reads cstr before setting
        // it and expects the None that stands for a null pointer.
        rec_ = KvType_GenericAlloc(&RecType, 0);
        ASSERT_NE(rec_, nullptr);
    }
    void TearDown() override {
        // The record is released before the error check, so an exception raised during its
        // destruction is caught too. The final clear keeps a failure in one test from spilling
        // into the next.
        Kv_XDECREF(rec_);
        EXPECT_EQ(KvErr_Occurred(), nullptr);
        KvErr_Clear();
    }
    Rec *raw() { return reinterpret_cast<Rec *>(rec_); }
    // The member functions take the base address as a char pointer, since a row's offset is
    // counted in bytes from there.
    char *addr() { return reinterpret_cast<char *>(rec_); }
    KvObject *rec_ = nullptr;
};

// ---- member access by type code ----

TEST_F(Descr, ObjectMembersStoreDeleteAndReport) {
    KvObject *v = str("v");
    // Storing takes a reference of the member's own, so the test still owns v and releases it once
    // at the end.
    ASSERT_EQ(KvMember_SetOne(addr(), member("objOrNone"), v), 0);
    EXPECT_EQ(raw()->objOrNone, v);
    // A null value means deletion. For this kind of member that empties the slot, and the read
    // that follows turns the null into None instead of raising.
    ASSERT_EQ(KvMember_SetOne(addr(), member("objOrNone"), nullptr), 0);
    KvObject *got = KvMember_GetOne(addr(), member("objOrNone"));
    EXPECT_EQ(got, Kv_None);
    Kv_XDECREF(got);

    EXPECT_EQ(KvMember_GetOne(addr(), member("obj")), nullptr);
    expectError(KvExc_AttributeError, "'Rec' object has no attribute 'obj'");
    ASSERT_EQ(KvMember_SetOne(addr(), member("obj"), v), 0);
    got = KvMember_GetOne(addr(), member("obj"));
    EXPECT_EQ(got, v);
    Kv_XDECREF(got);
    ASSERT_EQ(KvMember_SetOne(addr(), member("obj"), nullptr), 0);
    // The first deletion left the slot null, so the second has nothing to remove and fails. Its
    // message is just the member name, unlike the full sentence that a read gives.
    EXPECT_EQ(KvMember_SetOne(addr(), member("obj"), nullptr), -1);
    expectError(KvExc_AttributeError, "obj");
    Kv_DECREF(v);
}

TEST_F(Descr, MemberRefusals) {
    KvObject *v = str("v");
    struct Case {
        const char *name;
        KvObject *value;
        KvObject *exc;
        const char *message;
    };
    // "frozen" fails with AttributeError, while the two text members fail with TypeError under the
    // same message. expectError compares the class exactly, so mixing the two up would be noticed.
    // "frozen" also appears with a null value, which shows that deletion is refused as well as
    // assignment.
    const Case cases[] = {
        {"frozen", v, KvExc_AttributeError, "readonly attribute"},
        {"frozen", nullptr, KvExc_AttributeError, "readonly attribute"},
        {"i32", nullptr, KvExc_TypeError, "can't delete numeric/char attribute"},
        {"cstr", v, KvExc_TypeError, "readonly attribute"},
        {"inl", v, KvExc_TypeError, "readonly attribute"},
        {"flag", v, KvExc_TypeError, "attribute value type must be bool"},
        {"bad", v, KvExc_SystemError, "bad memberdescr type for bad"},
        {"none", v, KvExc_SystemError, "bad memberdescr type for none"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KvMember_SetOne(addr(), member(c.name), c.value), -1) << c.name;
        expectError(c.exc, c.message);
    }
    EXPECT_EQ(KvMember_GetOne(addr(), member("bad")), nullptr);
    expectError(KvExc_SystemError, "bad memberdescr type");
    // The offset and type code are valid on their own, so the flag is the one reason for refusal.
    // The getter, the setter and the descriptor constructor each reject it and put their own name
    // in the message.
    KvMemberEntry relative = {"rel", Kv_T_INT, 0, Kv_RELATIVE_OFFSET, nullptr};
    EXPECT_EQ(KvMember_GetOne(addr(), &relative), nullptr);
    expectError(KvExc_SystemError, "KvMember_GetOne used with Kv_RELATIVE_OFFSET");
    EXPECT_EQ(KvMember_SetOne(addr(), &relative, v), -1);
    expectError(KvExc_SystemError, "KvMember_SetOne used with Kv_RELATIVE_OFFSET");
    EXPECT_EQ(KvDescr_NewMember(&RecType, &relative), nullptr);
    expectError(KvExc_SystemError, "KvDescr_NewMember used with Kv_RELATIVE_OFFSET");
    Kv_DECREF(v);
}

TEST_F(Descr, TextMembers) {
    KvObject *got = KvMember_GetOne(addr(), member("cstr"));
    EXPECT_EQ(got, Kv_None);  // null pointer
    Kv_XDECREF(got);
    raw()->cstr = "pointed";
    got = KvMember_GetOne(addr(), member("cstr"));
    EXPECT_EQ(utf8(got), "pointed");
    Kv_XDECREF(got);
    // "inline" needs seven bytes with its terminator, so it fits the eight-byte field.
    std::strcpy(raw()->inl, "inline");
    got = KvMember_GetOne(addr(), member("inl"));
    EXPECT_EQ(utf8(got), "inline");
    Kv_XDECREF(got);

    KvObject *a = str("a");
    // The two bytes are the UTF-8 form of one character outside ASCII. It is a single character,
    // yet it cannot be stored in a one-byte member, so the assignment is refused and the earlier
    // 'a' stays in place.
    KvObject *e = str("\xc3\xa9");
    ASSERT_EQ(KvMember_SetOne(addr(), member("ch"), a), 0);
    EXPECT_EQ(raw()->ch, 'a');
    EXPECT_EQ(KvMember_SetOne(addr(), member("ch"), e), -1);
    expectError(KvExc_TypeError, "bad argument type for built-in operation");
    EXPECT_EQ(raw()->ch, 'a');
    // Writes the byte directly, bypassing the setter's check. A lone 0xE9 is not complete UTF-8,
    // so reading it back has to raise a decode error instead of returning text.
    raw()->ch = static_cast<char>(0xE9);
    EXPECT_EQ(KvMember_GetOne(addr(), member("ch")), nullptr);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_UnicodeDecodeError));
    KvErr_Clear();
    Kv_DECREF(a);
    Kv_DECREF(e);
}

TEST_F(Descr, MemberAfterVariableItems) {
    // Only tp_itemsize is filled in. With tp_basicsize at zero, the 24 in the address sum can come
    // only from the member row's own offset.
    KvTypeObject itemType{};
    itemType.tp_itemsize = 4;
    // Plain aligned memory stands in for a variable-size object. It never goes through
    // deallocation, so the pointer copied into it is borrowed and marker keeps the one owned
    // reference.
    alignas(16) unsigned char storage[64] = {};
    auto *op = reinterpret_cast<KvVarSizeObject *>(storage);
    op->ob_base.ob_type = &itemType;
    op->ob_size = 3;
    KvObject *marker = str("at 40");
    std::memcpy(storage + 40, &marker, sizeof marker);  // 24 + round8(4 * 3)
    // Three items of four bytes take 12 bytes, which round up to 16 for alignment. Adding the
    // row's 24 gives byte 40, where the marker pointer was copied.
    KvMemberEntry after = {"after", Kv_T_OBJREF_OR_NONE, 24, Kv_OFFSET_AFTER_ITEMS, nullptr};
    KvObject *got = KvMember_GetOne(reinterpret_cast<char *>(storage), &after);
    EXPECT_EQ(got, marker);
    Kv_XDECREF(got);
    Kv_DECREF(marker);
}

TEST_F(Descr, IntegerMembersTruncateWarnAndOverflow) {
    if (!haveInts()) GTEST_SKIP() << "integers not built";
    // Makes the integer, stores it and drops the test's reference. It returns the status unread,
    // because the truncating cases may succeed or fail depending on how warnings are treated.
    auto set = [&](const char *name, long long value) {
        KvObject *v = KvLong_FromLongLong(value);
        int rc = KvMember_SetOne(addr(), member(name), v);
        Kv_DECREF(v);
        return rc;
    };
    // warnings may be raised as errors or just reported; the stored value is the same
    set("u8", 300);
    KvErr_Clear();
    // 300 does not fit in eight bits, so what remains is 300 - 256 = 44.
    EXPECT_EQ(raw()->u8, 44);
    set("u16", -1);
    KvErr_Clear();
    EXPECT_EQ(raw()->u16, 65535);
    ASSERT_EQ(set("s16", -1), 0);
    EXPECT_EQ(raw()->s16, -1);
    set("u32", -1);
    KvErr_Clear();
    EXPECT_EQ(raw()->u32, 4294967295u);
    set("u64", -5);
    KvErr_Clear();
    // -5 wraps to 2^64 - 5, which is the largest 64-bit value less 4.
    EXPECT_EQ(raw()->u64, ~0ULL - 4);
    // The value is -2147483649, one below the 32-bit minimum. Unlike -5 it is not wrapped but
    // refused with OverflowError, even though the member is 64 bits wide.
    EXPECT_EQ(set("u64", -(1LL << 31) - 1), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_OverflowError));
    KvErr_Clear();
    // Preset to a known value so the test can see that a refused store writes nothing. 2^31 is one
    // above the largest 32-bit signed integer.
    raw()->i32 = 7;
    EXPECT_EQ(set("i32", 1LL << 31), -1);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_OverflowError));
    KvErr_Clear();
    EXPECT_EQ(raw()->i32, 7);
    // Needs more than 32 bits, so getting the same number back shows that neither the store nor
    // the read narrows it.
    ASSERT_EQ(set("i64", -(1LL << 40)), 0);
    KvObject *got = KvMember_GetOne(addr(), member("i64"));
    EXPECT_EQ(KvLong_AsLongLong(got), -(1LL << 40));
    Kv_XDECREF(got);
    // An integer 1 is not accepted in place of True: the byte-sized boolean member wants a real
    // bool.
    KvObject *one = KvLong_FromLong(1);
    EXPECT_EQ(KvMember_SetOne(addr(), member("flag"), one), -1);
    expectError(KvExc_TypeError, "attribute value type must be bool");
    Kv_DECREF(one);
}

// ---- descriptors made by readiness ----

TEST_F(Descr, DescriptorsOnTheType) {
    KvObject *type = reinterpret_cast<KvObject *>(&RecType);
    // Looking the name up on the type returns the descriptor itself and does not run the getter.
    // The same name looked up on an instance would give the computed text.
    KvObject *getset = KvObject_GetAttrString(type, "computed");
    ASSERT_NE(getset, nullptr);
    EXPECT_EQ(KV_TYPE(getset), &KvGetSetDescr_Type);
    EXPECT_EQ(reprOf(getset), "<attribute 'computed' of 'Rec' objects>");
    // "computed" has no setter but still counts as a data descriptor. The method descriptor
    // further down does not.
    EXPECT_TRUE(KvDescr_IsData(getset));
    // Both results are held at the same time, so equal addresses mean one cached string and cannot
    // come from memory that was freed and reused.
    KvObject *q1 = KvObject_GetAttrString(getset, "__qualname__");
    KvObject *q2 = KvObject_GetAttrString(getset, "__qualname__");
    EXPECT_EQ(utf8(q1), "Rec.computed");
    EXPECT_EQ(q1, q2);  // cached
    Kv_XDECREF(q1);
    Kv_XDECREF(q2);
    KvObject *doc = KvObject_GetAttrString(getset, "__doc__");
    EXPECT_EQ(utf8(doc), "a computed value");
    Kv_XDECREF(doc);
    Kv_DECREF(getset);

    KvObject *memberDescr = KvObject_GetAttrString(type, "i32");
    ASSERT_NE(memberDescr, nullptr);
    EXPECT_EQ(reprOf(memberDescr), "<member 'i32' of 'Rec' objects>");
    Kv_DECREF(memberDescr);

    KvObject *method = KvObject_GetAttrString(type, "m");
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(KV_TYPE(method), &KvMethodDescr_Type);
    EXPECT_EQ(reprOf(method), "<method 'm' of 'Rec' objects>");
    EXPECT_FALSE(KvDescr_IsData(method));
    KvObject *sig = KvObject_GetAttrString(method, "__text_signature__");
    EXPECT_EQ(utf8(sig), "($self, x, /)");
    Kv_XDECREF(sig);
    doc = KvObject_GetAttrString(method, "__doc__");
    EXPECT_EQ(utf8(doc), "Echo x.");
    Kv_XDECREF(doc);
    Kv_DECREF(method);
}

TEST_F(Descr, GetSetThroughInstances) {
    KvObject *v = KvObject_GetAttrString(rec_, "computed");
    EXPECT_EQ(utf8(v), "closure text");
    Kv_XDECREF(v);
    KvObject *x = str("x");
    EXPECT_EQ(KvObject_SetAttrString(rec_, "computed", x), -1);
    expectError(KvExc_AttributeError, "attribute 'computed' of 'Rec' objects is not writable");
    EXPECT_EQ(KvObject_GetAttrString(rec_, "writeonly"), nullptr);
    expectError(KvExc_AttributeError, "attribute 'writeonly' of 'Rec' objects is not readable");
    EXPECT_EQ(KvObject_SetAttrString(rec_, "writeonly", x), 0);
    // The member takes its own reference, so x can be released right after the check. The record's
    // share goes away in TearDown, through recDealloc.
    ASSERT_EQ(KvObject_SetAttrString(rec_, "objOrNone", x), 0);
    EXPECT_EQ(raw()->objOrNone, x);
    Kv_DECREF(x);
}

// Any non-zero status from a setter is a failure; without an exception the caller still gets one.
TEST_F(Descr, SetterStatusWithoutExceptionIsSystemError) {
    KvObject *x = str("x");
    // The two names give 0x7fffffff and 1, neither of them the usual -1. Both have to come out as
    // -1 with a SystemError, so a caller that only tested for negative values would fail here.
    for (const char *name : {"statusonly", "statusone"}) {
        EXPECT_EQ(KvObject_SetAttrString(rec_, name, x), -1) << name;
        ASSERT_NE(KvErr_Occurred(), nullptr) << name;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_SystemError)) << name;
        KvErr_Clear();
    }
    EXPECT_EQ(KvObject_SetAttrString(rec_, "statuserror", x), -1);
    expectError(KvExc_ValueError, "refused");
    Kv_DECREF(x);
}

TEST_F(Descr, MethodDescriptorCalls) {
    KvObject *type = reinterpret_cast<KvObject *>(&RecType);
    KvObject *method = KvObject_GetAttrString(type, "m");
    ASSERT_NE(method, nullptr);
    KvObject *x = str("x");
    // Slot 0 is the instance and the call's count includes it, so a count of 2 means the instance
    // plus one argument. With a count of 3 the error says "2 given", because the message leaves
    // the instance out.
    KvObject *args[] = {rec_, x, x};
    KvObject *r = KvObject_Vectorcall(method, args, 2, nullptr);
    EXPECT_EQ(r, x);
    Kv_XDECREF(r);

    KvObject *wrong[] = {x, x};
    EXPECT_EQ(KvObject_Vectorcall(method, wrong, 2, nullptr), nullptr);
    expectError(KvExc_TypeError, "descriptor 'm' for 'Rec' objects doesn't apply to a 'str' object");
    EXPECT_EQ(KvObject_Vectorcall(method, args, 0, nullptr), nullptr);
    expectError(KvExc_TypeError, "unbound method Rec.m() needs an argument");
    EXPECT_EQ(KvObject_Vectorcall(method, args, 3, nullptr), nullptr);
    expectError(KvExc_TypeError, "Rec.m() takes exactly one argument (2 given)");
    // With a count of 1, args[0] is the instance and args[1] becomes the value of the one keyword:
    // keyword values follow the positional ones in the same array.
    KvObject *kwnames = KvTuple_Pack(1, x);
    EXPECT_EQ(KvObject_Vectorcall(method, args, 1, kwnames), nullptr);
    expectError(KvExc_TypeError, "Rec.m() takes no keyword arguments");
    Kv_DECREF(kwnames);

    // binding through an instance gives a built-in method bound to it
    KvObject *bound = KvObject_GetAttrString(rec_, "m");
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(KV_TYPE(bound), &KvCFunction_Type);
    EXPECT_EQ(KvCFunction_GetSelf(bound), rec_);
    // rfind with position 0 can match only at the start of the string. Only the prefix is compared
    // because the address after it changes from run to run.
    EXPECT_EQ(reprOf(bound).rfind("<built-in method m of Rec object at ", 0), 0u);
    r = KvObject_CallOneArg(bound, x);
    EXPECT_EQ(r, x);
    Kv_XDECREF(r);
    Kv_DECREF(bound);
    Kv_DECREF(method);
    Kv_DECREF(x);
}

TEST_F(Descr, ClassMethodDescriptor) {
    KvObject *type = reinterpret_cast<KvObject *>(&RecType);
    // Reading the attribute already binds the class method to the type, so the call passes nothing
    // and still gets RecType back.
    KvObject *bound = KvObject_GetAttrString(type, "cm");
    ASSERT_NE(bound, nullptr);
    KvObject *r = KvObject_CallNoArgs(bound);
    EXPECT_EQ(r, type);
    Kv_XDECREF(r);
    Kv_DECREF(bound);

    // The raw descriptor has to come from the type's dict, because attribute lookup would return
    // the bound form. The dict itself is borrowed and is not released here.
    KvObject *dict = _KvType_GetDict(&RecType);
    KvObject *descr = nullptr;
    ASSERT_EQ(KvDict_GetItemStringRef(dict, "cm", &descr), 1);
    EXPECT_EQ(KV_TYPE(descr), &KvClassMethodDescr_Type);
    KvObject *s = str("s");
    KvObject *args = KvTuple_Pack(1, s);
    EXPECT_EQ(KvObject_Call(descr, args, nullptr), nullptr);
    expectError(KvExc_TypeError, "descriptor 'cm' for type 'Rec' needs a type, not a 'str' as arg 2");
    // Called unbound, the descriptor takes the type as its first positional argument. A str in
    // that place or an empty tuple is refused, each with its own message.
    KvObject *viaType = KvTuple_Pack(1, type);
    r = KvObject_Call(descr, viaType, nullptr);
    EXPECT_EQ(r, type);
    Kv_XDECREF(r);
    KvObject *empty = KvTuple_New(0);
    EXPECT_EQ(KvObject_Call(descr, empty, nullptr), nullptr);
    expectError(KvExc_TypeError, "descriptor 'cm' of 'Rec' object needs an argument");
    Kv_DECREF(empty);
    Kv_DECREF(viaType);
    Kv_DECREF(args);
    Kv_DECREF(s);
    Kv_DECREF(descr);
}

// ---- built-in function objects ----

KvObject *vecKw(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) {
    // kwnames is null when the call has no keywords. The argument array holds nargs positional
    // values and then one value per keyword name. The result spells the layout out: one positional
    // "a" and key="b" give "1/1 a b key=".
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    std::string out = std::to_string(nargs) + "/" + std::to_string(nkw);
    for (Kv_ssize_t i = 0; i < nargs + nkw; i++) out += " " + utf8(args[i]);
    for (Kv_ssize_t i = 0; i < nkw; i++) out += " " + utf8(KvTuple_GET_ITEM(kwnames, i)) + "=";
    return KvUnicode_FromString(out.c_str());
}
KvObject *oneArg(KvObject *, KvObject *arg) { return Kv_NEWREF(arg); }
// A null result without an exception would count as a failure, so a null self is reported as None.
// This lets tests see which self the function was given.
KvObject *noArgs(KvObject *self, KvObject *) { return Kv_NEWREF(self ? self : Kv_None); }
// Hands back the argument tuple itself, so a test can check whether the caller's tuple was passed
// through or rebuilt.
KvObject *tupleArgs(KvObject *, KvObject *args) { return Kv_NEWREF(args); }

// Tests pick rows by index, so new rows belong at the end. There is no ending row because nothing
// walks this array. "bad" has flags that the function constructor refuses.
KvMethodEntry fnEntries[] = {
    {"vk", KV_CFUNC(vecKw), METH_VECTOR | METH_KWARGS, nullptr},
    {"one", KV_CFUNC(oneArg), METH_ONEARG, nullptr},
    {"none", KV_CFUNC(noArgs), METH_ZEROARGS, nullptr},
    {"tup", KV_CFUNC(tupleArgs), METH_ARGTUPLE, nullptr},
    {"bad", KV_CFUNC(oneArg), 0x83, nullptr},
    {"stat", KV_CFUNC(noArgs), METH_ZEROARGS | METH_STATIC, nullptr},
};

TEST_F(Descr, BuiltinFunctionVectorcallWithKeywords) {
    KvObject *f = KvCFunction_New(&fnEntries[0], nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reprOf(f), "<built-in function vk>");
    KvObject *a = str("a");
    KvObject *b = str("b");
    KvObject *kwnames = KvTuple_Pack(1, str("key"));
    // The tuple holds its own reference to the name, so the one from str is dropped here and the
    // string lives as long as kwnames.
    Kv_DECREF(KvTuple_GET_ITEM(kwnames, 0));
    KvObject *args[] = {a, b};
    KvObject *r = KvObject_Vectorcall(f, args, 1, kwnames);
    EXPECT_EQ(utf8(r), "1/1 a b key=");
    Kv_XDECREF(r);
    // through the call slot with a keyword dict
    KvObject *targs = KvTuple_Pack(1, a);
    KvObject *kw = KvDict_New();
    KvDict_SetItemString(kw, "key", b);
    // The keyword dict has to be turned into the flat array plus a tuple of names before vecKw can
    // run. The same text as in the direct vectorcall shows that both routes deliver the same
    // layout.
    r = KvObject_Call(f, targs, kw);
    EXPECT_EQ(utf8(r), "1/1 a b key=");
    Kv_XDECREF(r);
    Kv_DECREF(f);

    KvObject *tf = KvCFunction_New(&fnEntries[3], nullptr);
    r = KvObject_Call(tf, targs, nullptr);
    // Identity, not equality: for this calling convention the caller's tuple reaches the function
    // without being copied.
    EXPECT_EQ(r, targs);
    Kv_XDECREF(r);
    EXPECT_EQ(KvObject_Call(tf, targs, kw), nullptr);
    expectError(KvExc_TypeError, "tup() takes no keyword arguments");
    Kv_DECREF(tf);
    Kv_DECREF(kw);
    Kv_DECREF(targs);
    Kv_DECREF(kwnames);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(Descr, BuiltinFunctionArgumentChecks) {
    KvObject *one = KvCFunction_New(&fnEntries[1], nullptr);
    KvObject *none = KvCFunction_New(&fnEntries[2], nullptr);
    KvObject *a = str("a");
    KvObject *args[] = {a, a};
    KvObject *kwnames = KvTuple_Pack(1, a);
    EXPECT_EQ(KvObject_Vectorcall(one, args, 2, nullptr), nullptr);
    expectError(KvExc_TypeError, "one() takes exactly one argument (2 given)");
    EXPECT_EQ(KvObject_Vectorcall(one, args, 1, kwnames), nullptr);  // keywords are refused first
    expectError(KvExc_TypeError, "one() takes no keyword arguments");
    EXPECT_EQ(KvObject_Vectorcall(none, args, 1, nullptr), nullptr);
    expectError(KvExc_TypeError, "none() takes no arguments (1 given)");
    KvObject *r = KvObject_Vectorcall(none, args, 0, nullptr);
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);

    EXPECT_EQ(KvCFunction_New(&fnEntries[4], nullptr), nullptr);
    expectError(KvExc_SystemError, "bad() method: bad call flags");
    // The opposite mismatch to the one in DefiningClassReachesMethodFunctions: here a class is
    // given, but the row lacks the METH_METHOD flag.
    EXPECT_EQ(KvCMethod_New(&fnEntries[1], nullptr, nullptr, &RecType), nullptr);
    expectError(KvExc_SystemError, "attempting to create KvCFunction with class but no METH_METHOD flag");
    EXPECT_EQ(KvCFunction_GetFlags(a), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    KvErr_Clear();
    Kv_DECREF(kwnames);
    Kv_DECREF(a);
    Kv_DECREF(one);
    Kv_DECREF(none);
}

TEST_F(Descr, BuiltinFunctionIdentitySelfAndFreeList) {
    KvObject *s1 = str("one");
    KvObject *s2 = str("two");
    // f1 and f1b are separate objects made from the same row and the same self, so they compare
    // equal and have to hash alike. f2 differs only in self, which is enough to make it unequal.
    KvObject *f1 = KvCFunction_New(&fnEntries[1], s1);
    KvObject *f1b = KvCFunction_New(&fnEntries[1], s1);
    KvObject *f2 = KvCFunction_New(&fnEntries[1], s2);
    EXPECT_EQ(KvObject_RichCompareBool(f1, f1b, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_Hash(f1), KvObject_Hash(f1b));
    EXPECT_EQ(KvObject_RichCompareBool(f1, f2, KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(f1, f2, KvCmp_NOT_EQUAL), 1);

    // a static method keeps its self field but reports None and passes null
    KvObject *st = KvCFunction_New(&fnEntries[5], s1);
    EXPECT_EQ(KvCFunction_GetSelf(st), nullptr);
    KvObject *self = KvObject_GetAttrString(st, "__self__");
    EXPECT_EQ(self, Kv_None);
    Kv_XDECREF(self);
    KvObject *r = KvObject_CallNoArgs(st);
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);

    // A reference to the live counter, not a copy, so the later checks see it move as functions
    // are released and created.
    KvFreeList &list = _KvInterpreterState_GET()->freelists.cfunctions;
    KvObject *many[20];
    for (KvObject *&m : many) m = KvCFunction_New(&fnEntries[1], nullptr);
    // All twenty exist before the first is released, so none of them can be a recycled one. The
    // count then stops at the cap, whatever the list held before.
    for (KvObject *m : many) Kv_DECREF(m);
    EXPECT_EQ(list.count, KV_CFUNCTION_FREELIST_MAX);
    // Uses the row without arguments, although the released functions came from the one-argument
    // row. A leftover field would make the call below complain about a missing argument.
    KvObject *recycled = KvCFunction_New(&fnEntries[2], nullptr);
    EXPECT_EQ(list.count, KV_CFUNCTION_FREELIST_MAX - 1);
    r = KvObject_CallNoArgs(recycled);  // every field was rewritten
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);
    Kv_DECREF(recycled);

    for (KvObject *o : {st, f1, f1b, f2, s1, s2}) Kv_DECREF(o);
}

}  // namespace

namespace {

// Prints the type of self, the class it was handed and the argument count, so one string shows how
// a call was split up.
KvObject *withClass(KvObject *self, KvTypeObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *) {
    return KvUnicode_FromFormat("%s %s %zd", self ? KV_TYPE(self)->tp_name : "null", cls->tp_name, nargs);
}

KvMethodEntry methodEntry = {"wc", KV_CFUNC(withClass), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr};

TEST_F(Descr, DefiningClassReachesMethodFunctions) {
    // The flag promises the function a class, so creating the object without one fails at once
    // instead of passing null to withClass later.
    EXPECT_EQ(KvCMethod_New(&methodEntry, rec_, nullptr, nullptr), nullptr);
    expectError(KvExc_SystemError, "attempting to create KvCMethod with a METH_METHOD flag but no class");
    KvObject *f = KvCMethod_New(&methodEntry, rec_, nullptr, &RecType);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KV_TYPE(f), &KvCMethod_Type);
    KvObject *args[] = {rec_, rec_};
    KvObject *r = KvObject_Vectorcall(f, args, 2, nullptr);
    EXPECT_EQ(utf8(r), "Rec Rec 2");
    Kv_XDECREF(r);
    Kv_DECREF(f);

    // through a method descriptor the defining class is the descriptor's type
    KvObject *descr = KvDescr_NewMethod(&RecType, &methodEntry);
    ASSERT_NE(descr, nullptr);
    // The descriptor takes args[0] as self, which leaves zero arguments. The bound function above
    // already had its self, so the same array with a count of 2 gave 2.
    r = KvObject_Vectorcall(descr, args, 1, nullptr);
    EXPECT_EQ(utf8(r), "Rec Rec 0");
    Kv_XDECREF(r);
    Kv_DECREF(descr);
}

TEST_F(Descr, ReducingAModuleFunctionGivesItsName) {
    KvObject *m = KvModule_New("red");
    // The module is passed as self, and that is what lets __reduce__ answer with the bare name and
    // __self__ return the module.
    KvObject *f = KvCFunction_NewEx(&fnEntries[2], m, nullptr);
    KvObject *r = KvObject_CallMethod(f, "__reduce__", nullptr);
    EXPECT_EQ(utf8(r), "none");
    Kv_XDECREF(r);
    KvObject *self = KvObject_GetAttrString(f, "__self__");
    EXPECT_EQ(self, m);
    Kv_XDECREF(self);
    KvObject *qual = KvObject_GetAttrString(f, "__qualname__");
    EXPECT_EQ(utf8(qual), "none");
    Kv_XDECREF(qual);
    // The row has no doc string, so the signature cannot have been cut out of one. It still reads
    // "($self, /)", matching a function that takes no arguments.
    KvObject *sig = KvObject_GetAttrString(f, "__text_signature__");
    EXPECT_EQ(utf8(sig), "($self, /)");
    Kv_XDECREF(sig);
    Kv_DECREF(f);
    Kv_DECREF(m);
}

}  // namespace

namespace {

KvObject *tupleAndDict(KvObject *self, KvObject *args, KvObject *kwargs) {
    // A null kwargs is printed as -1, which keeps it apart from an empty dict that would print 0.
    // The tests use this to see whether a dict was built at all.
    return KvUnicode_FromFormat("%s %zd %zd", KV_TYPE(self)->tp_name, KvTuple_GET_SIZE(args),
                                kwargs ? KvDict_GET_SIZE(kwargs) : static_cast<Kv_ssize_t>(-1));
}

KvObject *tupleOnly(KvObject *self, KvObject *args) { return tupleAndDict(self, args, nullptr); }

// Picked by index like fnEntries. The last row combines two calling conventions that exclude each
// other, and is refused when the descriptor is made rather than when it is called.
KvMethodEntry tupleEntries[] = {
    {"td", KV_CFUNC(tupleAndDict), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"t", KV_CFUNC(tupleOnly), METH_ARGTUPLE, nullptr},
    {"bad", KV_CFUNC(tupleAndDict), METH_ARGTUPLE | METH_ONEARG, nullptr},
};

TEST_F(Descr, ArgumentTupleConventionsThroughDescriptors) {
    KvObject *td = KvDescr_NewMethod(&RecType, &tupleEntries[0]);
    KvObject *t = KvDescr_NewMethod(&RecType, &tupleEntries[1]);
    ASSERT_TRUE(td && t);
    KvObject *x = str("x");
    KvObject *kwnames = KvTuple_Pack(1, x);
    KvObject *args[] = {rec_, x, x};
    // Count 2 is the instance plus one positional value, and the third slot is the keyword's
    // value. The function sees a tuple of one and a dict of one, "Rec 1 1". Without keywords it
    // gets a null dict, shown as -1.
    KvObject *r = KvObject_Vectorcall(td, args, 2, kwnames);
    EXPECT_EQ(utf8(r), "Rec 1 1");
    Kv_XDECREF(r);
    r = KvObject_Vectorcall(td, args, 1, nullptr);
    EXPECT_EQ(utf8(r), "Rec 0 -1");
    Kv_XDECREF(r);
    r = KvObject_Vectorcall(t, args, 3, nullptr);
    EXPECT_EQ(utf8(r), "Rec 2 -1");
    Kv_XDECREF(r);
    EXPECT_EQ(KvObject_Vectorcall(t, args, 2, kwnames), nullptr);
    expectError(KvExc_TypeError, "Rec.t() takes no keyword arguments");
    EXPECT_EQ(KvDescr_NewMethod(&RecType, &tupleEntries[2]), nullptr);
    expectError(KvExc_SystemError, "bad() method: bad call flags");
    Kv_DECREF(kwnames);
    Kv_DECREF(x);
    Kv_DECREF(td);
    Kv_DECREF(t);
}

}  // namespace
