// tests/capi/abstract_test.cpp: generic object operations and the abstract protocols:
// binary dispatch order with subclasses on the right, the standard TypeError texts,
// comparison fallbacks, the singletons and constants, the repr guard, sequences and
// mappings over tuples, dicts and small hand-made types, isinstance/issubclass with a
// metaclass hook, iterators and the buffer record.
// The types used here are static types defined below, readied once; their instances are
// static immortal objects, so no test depends on allocation or deallocation details.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/state.h"
#include "internal/object_reduce.h"

namespace {

// ---- helpers ---------------------------------------------------------------------------

/// True when the library exports the named service (objects that land later).
bool have(const char *symbol) { return dlsym(RTLD_DEFAULT, symbol) != nullptr; }

// A null object and a failed conversion both come back as "<error>", so the result of a failed
// call can go straight into a comparison and give readable text instead of a crash. The reference
// stays with the caller, and an exception raised by the conversion stays pending for TearDown to
// report.
std::string utf8(KvObject *s) {
    const char *u = s ? KvUnicode_AsUTF8(s) : nullptr;
    return u ? u : "<error>";
}

/// Takes the pending exception and renders it as "Type: message".
std::string pendingMessage() {
    // Ownership of the exception passes to this function, so nothing is pending afterwards. The
    // type name and the text are copied into the returned string before both references are
    // dropped.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    KvObject *s = KvObject_Str(exc);
    std::string out = std::string(KV_TYPE(exc)->tp_name) + ": " + utf8(s);
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    return out;
}

// A failure is cleared and comes back as "<error>", so tests that look at the error itself call
// KvObject_Repr directly, as is done with badReprObj.
std::string reprOf(KvObject *o) {
    KvObject *r = KvObject_Repr(o);
    if (!r) {
        KvErr_Clear();
        return "<error>";
    }
    std::string out = utf8(r);
    Kv_DECREF(r);
    return out;
}

/// Takes the pending exception, checks its class and str(), and clears it.
void expectRaised(KvObject *cls, const std::string &message) {
    // The class is compared by identity, so a subclass of cls does not match. A failed ASSERT
    // leaves this helper but not the calling test, and here the exception is then still pending,
    // so TearDown reports it as well.
    ASSERT_EQ(KvErr_Occurred(), cls) << "expected an exception with message: " << message;
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *s = KvObject_Str(exc);
    EXPECT_EQ(utf8(s), message);
    Kv_XDECREF(s);
    Kv_DECREF(exc);
    // The exception was already taken above; this clears one that KvObject_Str may have raised
    // while making the text.
    KvErr_Clear();
}

/// Call log shared by the slot functions below.
std::vector<std::string> callLog;


// ---- number-dispatch types -------------------------------------------------------------

KvObject *baseAdd(KvObject *a, KvObject *b) {
    // Returning a real result ends the dispatch here. The slots that decline return NotImplemented
    // instead, which sends the dispatcher on to the next candidate.
    callLog.push_back("base");
    return Kv_NEWREF(Kv_True);
}
KvObject *subAddDeclines(KvObject *a, KvObject *b) {
    callLog.push_back("sub");
    return Kv_NEWREF(Kv_NotImplemented);
}
// SharedA and SharedB, two unrelated types, both point at this one function. A dispatcher that
// failed to notice the equal slots would log "shared" twice.
KvObject *sharedDeclines(KvObject *a, KvObject *b) {
    callLog.push_back("shared");
    return Kv_NEWREF(Kv_NotImplemented);
}
// ModOnly is the one type with this slot and is passed as the third operand of KvNumber_Power, so
// a "mod" entry proves that the modulus operand was consulted.
KvObject *modPower(KvObject *a, KvObject *b, KvObject *c) {
    callLog.push_back("mod");
    return Kv_NEWREF(Kv_False);
}
// The multiplication test expects no "repeat" entry: its count operand is an object that is not an
// integer, so the conversion fails before this slot is reached.
KvObject *repeatLogged(KvObject *self, Kv_ssize_t n) {
    callLog.push_back("repeat");
    return Kv_NEWREF(self);
}
// The value 3 is visible in the index tests: a request for item -1 arrives at the item slot as -1
// + 3 = 2.
Kv_ssize_t lenThree(KvObject *) { return 3; }
// Set by the test just before the call, so that one static type can be false (0) and true (5) in
// turn.
Kv_ssize_t lenValue = 0;
Kv_ssize_t lenFromGlobal(KvObject *) { return lenValue; }
// Logs the index as the slot receives it, after any adjustment by the caller. It accepts every
// index and raises nothing, so unlike itemBelowThree it gives no end to an iteration by index.
KvObject *itemLogged(KvObject *self, Kv_ssize_t i) {
    callLog.push_back("item:" + std::to_string(i));
    return Kv_NEWREF(Kv_None);
}
Kv_ssize_t mapLen(KvObject *) { return 1; }
KvObject *mapSub(KvObject *self, KvObject *key) { return Kv_NEWREF(Kv_None); }

// The suites below set just the slots a test needs. Designated initialisers leave the others null,
// and those missing slots are what push the dispatcher on to its fallbacks and error texts.
KvNumberSuite baseNum = {.nb_add = (KvBinaryFn)baseAdd};
KvNumberSuite subNum = {.nb_add = (KvBinaryFn)subAddDeclines};
KvNumberSuite sharedNum = {.nb_add = (KvBinaryFn)sharedDeclines};
KvNumberSuite modNum = {.nb_power = (KvTernaryFn)modPower};
// Makes a type that counts as a sequence but has no repeat slot, which is the left operand needed
// to tell plain from in-place multiplication.
KvSequenceSuite lenOnlySeq = {.sq_length = lenThree};
KvSequenceSuite repeaterSeq = {.sq_repeat = repeatLogged};
KvSequenceSuite seqOnly = {.sq_length = lenThree, .sq_item = itemLogged};
// Without sq_length there is no length to add, so a negative index has to reach the slot
// unchanged.
KvSequenceSuite itemNoLen = {.sq_item = itemLogged};
KvSequenceSuite truthLen = {.sq_length = lenFromGlobal};
KvMappingSuite mapOnly = {.mp_length = mapLen, .mp_subscript = mapSub};

// Defines a type whose instances are a bare object header. The extra fields have to be listed in
// the order in which KvTypeObject declares them, as C++ requires of designated initialisers, for
// example tp_as_num before tp_flags before tp_base.
#define KV_TEST_TYPE(var, name, ...) \
    KvTypeObject var = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = name, \
                        .tp_basicsize = sizeof(KvObject), __VA_ARGS__}

// The BASETYPE flag permits subclassing, which SubNum needs when it names this type as its
// tp_base.
KV_TEST_TYPE(NumType, "Num", .tp_as_num = &baseNum, .tp_flags = Kv_TPFLAGS_BASETYPE);
// Deriving from Num while supplying a different nb_add is the combination that gives this type
// priority when it stands on the right.
KV_TEST_TYPE(SubNumType, "SubNum", .tp_as_num = &subNum, .tp_base = &NumType);
KV_TEST_TYPE(SharedAType, "SharedA", .tp_as_num = &sharedNum);
KV_TEST_TYPE(SharedBType, "SharedB", .tp_as_num = &sharedNum);
// The three plain types differ in name alone. They supply no slots, so operations on them run
// through to the final error, and the distinct names show which operand is reported in which
// place.
KV_TEST_TYPE(Plain1Type, "Plain1", .tp_flags = Kv_TPFLAGS_DEFAULT);
KV_TEST_TYPE(Plain2Type, "Plain2", .tp_flags = Kv_TPFLAGS_DEFAULT);
KV_TEST_TYPE(Plain3Type, "Plain3", .tp_flags = Kv_TPFLAGS_DEFAULT);
KV_TEST_TYPE(ModOnlyType, "ModOnly", .tp_as_num = &modNum);
KV_TEST_TYPE(SeqNoRepeatType, "SeqNoRepeat", .tp_as_seq = &lenOnlySeq);
KV_TEST_TYPE(RepeaterType, "Repeater", .tp_as_seq = &repeaterSeq);
KV_TEST_TYPE(SeqOnlyType, "SeqOnly", .tp_as_seq = &seqOnly);
KV_TEST_TYPE(ItemNoLenType, "ItemNoLen", .tp_as_seq = &itemNoLen);
KV_TEST_TYPE(TruthLenType, "TruthLen", .tp_as_seq = &truthLen);
KV_TEST_TYPE(MapOnlyType, "MapOnly", .tp_as_map = &mapOnly);

// Tests pass these instances by address and do not own a reference to them. The headers can name
// types that are not yet readied because just the address of the type is stored.
KvObject numObj = KvObject_HEAD_INIT(&NumType);
KvObject subNumObj = KvObject_HEAD_INIT(&SubNumType);
KvObject sharedA = KvObject_HEAD_INIT(&SharedAType);
KvObject sharedB = KvObject_HEAD_INIT(&SharedBType);
KvObject plain1 = KvObject_HEAD_INIT(&Plain1Type);
KvObject plain2 = KvObject_HEAD_INIT(&Plain2Type);
KvObject plain3 = KvObject_HEAD_INIT(&Plain3Type);
KvObject modOnly = KvObject_HEAD_INIT(&ModOnlyType);
KvObject seqNoRepeat = KvObject_HEAD_INIT(&SeqNoRepeatType);
KvObject repeater = KvObject_HEAD_INIT(&RepeaterType);
KvObject seqOnlyObj = KvObject_HEAD_INIT(&SeqOnlyType);
KvObject itemNoLenObj = KvObject_HEAD_INIT(&ItemNoLenType);
KvObject truthLenObj = KvObject_HEAD_INIT(&TruthLenType);
KvObject mapOnlyObj = KvObject_HEAD_INIT(&MapOnlyType);

// ---- comparison types --------------------------------------------------------------------

KvObject *cmpBase(KvObject *a, KvObject *b, int op) {
    // The operator number goes into the log so that a test can tell a reflected call from a direct
    // one, for example 4 for the reflection of 0.
    callLog.push_back("base:" + std::to_string(op));
    return Kv_NEWREF(Kv_True);
}
KvObject *cmpSubDeclines(KvObject *a, KvObject *b, int op) {
    callLog.push_back("sub:" + std::to_string(op));
    return Kv_NEWREF(Kv_NotImplemented);
}
// Answers False for every operator, even for an object compared with itself. That makes a result
// of 1 from an equality test proof that the slot was bypassed.
KvObject *cmpNeverEqual(KvObject *, KvObject *, int) { return Kv_NEWREF(Kv_False); }

KV_TEST_TYPE(CmpType, "Cmp", .tp_flags = Kv_TPFLAGS_BASETYPE, .tp_richcompare = cmpBase);
// The subclass declines after logging, so both the priority of the right operand and the fall back
// to the base slot show up in one comparison.
KV_TEST_TYPE(SubCmpType, "SubCmp", .tp_richcompare = cmpSubDeclines, .tp_base = &CmpType);
KV_TEST_TYPE(NeverEqualType, "NeverEqual", .tp_richcompare = cmpNeverEqual);
KvObject cmpObj = KvObject_HEAD_INIT(&CmpType);
KvObject subCmpObj = KvObject_HEAD_INIT(&SubCmpType);
KvObject neverEqualObj = KvObject_HEAD_INIT(&NeverEqualType);

// ---- text-form and hash types (NoRepr is never readied, so it keeps its null tp_repr) ------

KvObject *reprReturnsTuple(KvObject *) { return KvTuple_New(0); }

KV_TEST_TYPE(NoReprType, "NoRepr", .tp_flags = Kv_TPFLAGS_DEFAULT);
// The slot succeeds but yields the wrong kind of object, so the error in the test has to come from
// the caller's check of the result and not from the slot.
KV_TEST_TYPE(BadReprType, "BadRepr", .tp_repr = reprReturnsTuple);
// Also serves as an unhashable key in the dict lookup test.
KV_TEST_TYPE(UnhashableType, "Unhashable", .tp_hash = KvObject_HashNotImplemented);
KvObject noReprObj = KvObject_HEAD_INIT(&NoReprType);
KvObject badReprObj = KvObject_HEAD_INIT(&BadReprType);
KvObject unhashableObj = KvObject_HEAD_INIT(&UnhashableType);

// ---- iterator types ------------------------------------------------------------------------

KvObject *iterReturnsTuple(KvObject *) { return KvTuple_New(0); }
// A tuple can be iterated but is not itself an iterator, which is exactly the difference the check
// on the result of tp_iter has to notice.
KV_TEST_TYPE(BadIterType, "BadIter", .tp_iter = iterReturnsTuple);
KvObject badIterObj = KvObject_HEAD_INIT(&BadIterType);

// ---- isinstance: a metaclass with __instancecheck__, and a small hierarchy ------------------

KvObject *hookAnswer = nullptr;   // what __instancecheck__ returns (null: raise)
// Returns a new reference to hookAnswer, which stays owned by the test. The test must keep that
// object alive for as long as the hook can be called.
KvObject *instanceCheck(KvObject *cls, KvObject *arg) {
    callLog.push_back("hook");
    if (!hookAnswer) {
        KvErr_SetString(KvExc_ValueError, "hook failed");
        return nullptr;
    }
    return Kv_NEWREF(hookAnswer);
}
// The entry with a null name ends the table, so new methods go before it. METH_ONEARG hands the
// single argument over directly, without a tuple around it.
KvMethodEntry metaMethods[] = {
    {"__instancecheck__", KV_CFUNC(instanceCheck), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Instances of this type are classes, so it derives from KvType_Type. It is written without the
// macro because the macro would set tp_basicsize to that of a bare object header.
KvTypeObject MetaType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                         .tp_name = "Meta",
                         .tp_flags = Kv_TPFLAGS_BASETYPE,
                         .tp_methods = metaMethods,
                         .tp_base = &KvType_Type};
// The header names MetaType instead of KvType_Type. That makes Meta the type of this class, and it
// is there that an isinstance check against Checked finds the hook.
KvTypeObject CheckedType = {.ob_base = KvVarObject_HEAD_INIT(&MetaType, 0),
                            .tp_name = "Checked",
                            .tp_basicsize = sizeof(KvObject)};
KvObject checkedObj = KvObject_HEAD_INIT(&CheckedType);

// This pair defines no instance check hook, so results between them come from the ordinary
// inheritance chain.
KV_TEST_TYPE(BaseClsType, "BaseCls", .tp_flags = Kv_TPFLAGS_BASETYPE);
KV_TEST_TYPE(SubClsType, "SubCls", .tp_base = &BaseClsType);
KvObject baseClsObj = KvObject_HEAD_INIT(&BaseClsType);
KvObject subClsObj = KvObject_HEAD_INIT(&SubClsType);

// ---- special methods found on the type: __length_hint__, __dir__, __format__ ------------------

KvObject *hintResult = nullptr;   // null: raise TypeError
// Gives out a new reference, so the test keeps its own reference to hintResult and must release it
// separately. The second parameter is unused because the method is registered with METH_ZEROARGS.
KvObject *lengthHint(KvObject *, KvObject *) {
    if (!hintResult) {
        KvErr_SetString(KvExc_TypeError, "no hint");
        return nullptr;
    }
    return Kv_NEWREF(hintResult);
}
// A length slot reports failure as -1 with an exception set. The TypeError matters here: it is the
// failure that lets KvObject_LengthHint go on to __length_hint__.
Kv_ssize_t lenRaisesTypeError(KvObject *) {
    KvErr_SetString(KvExc_TypeError, "no len");
    return -1;
}
// The names come back unsorted and in a tuple, so a sorted list out of KvObject_Dir shows that it
// did the conversion and the sorting itself: zeta, alpha, mu becomes alpha, mu, zeta. The tuple
// holds its own references, which is why the three local ones are released.
KvObject *dirAsTuple(KvObject *, KvObject *) {
    KvObject *z = KvUnicode_FromString("zeta");
    KvObject *a = KvUnicode_FromString("alpha");
    KvObject *m = KvUnicode_FromString("mu");
    KvObject *t = KvTuple_Pack(3, z, a, m);
    Kv_DECREF(z);
    Kv_DECREF(a);
    Kv_DECREF(m);
    return t;
}
KvObject *formatReturnsTuple(KvObject *, KvObject *) { return KvTuple_New(0); }
KvMethodEntry specialMethods[] = {
    {"__length_hint__", KV_CFUNC(lengthHint), METH_ZEROARGS, nullptr},
    {"__dir__", KV_CFUNC(dirAsTuple), METH_ZEROARGS, nullptr},
    {"__format__", KV_CFUNC(formatReturnsTuple), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvSequenceSuite failingLen = {.sq_length = lenRaisesTypeError};
// One type carries the failing length and all the special methods, so the length hint, dir and
// format checks can share a single instance.
KV_TEST_TYPE(SpecialType, "Special", .tp_as_seq = &failingLen, .tp_methods = specialMethods);
KvObject specialObj = KvObject_HEAD_INIT(&SpecialType);

// ---- an iterator with a send method ----------------------------------------------------------

KvObject *nextTrue(KvObject *) { return Kv_NEWREF(Kv_True); }
// Kv_False plays the part of the last value: StopIteration without a value is how an iterator says
// that it returned, and KvIter_Send reports it as status 0 with None. Other values are echoed
// back.
KvObject *sendEcho(KvObject *, KvObject *value) {
    callLog.push_back("send");
    if (value == Kv_False) {
        KvErr_SetNone(KvExc_StopIteration);
        return nullptr;
    }
    return Kv_NEWREF(value);
}
KvMethodEntry senderMethods[] = {
    {"send", KV_CFUNC(sendEcho), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// The two ways forward give different results: tp_iternext yields True and logs nothing, while
// send echoes its argument and logs. A test can therefore tell which one KvIter_Send chose.
KV_TEST_TYPE(SenderType, "Sender", .tp_iter = KvObject_SelfIter, .tp_iternext = nextTrue, .tp_methods = senderMethods);
KvObject senderObj = KvObject_HEAD_INIT(&SenderType);

// Items 0, 1 and 2 are False, True and False; index 3 raises IndexError, which is what ends an
// iteration by index. Searching for True therefore gives index 1, and counting False gives 2.
KvObject *itemBelowThree(KvObject *, Kv_ssize_t i) {
    if (i >= 3) {
        KvErr_SetString(KvExc_IndexError, "out of range");
        return nullptr;
    }
    return Kv_NEWREF(i % 2 ? Kv_True : Kv_False);
}
// There is no length slot, so the end of the sequence can be found just by asking for items until
// the IndexError.
KvSequenceSuite countedSeq = {.sq_item = itemBelowThree};
KV_TEST_TYPE(CountedType, "Counted", .tp_as_seq = &countedSeq);
KvObject countedObj = KvObject_HEAD_INIT(&CountedType);

// ---- buffer exporter -------------------------------------------------------------------------

/// An exporter over static memory with a given layout; records the flags it was asked for.
struct ExporterObject {
    // Must stay the first member, because exporterGet and the tests cast between KvObject pointers
    // and ExporterObject pointers.
    KvObject ob_base;
    // Borrowed memory: the exporter neither allocates nor frees it, and the layout fields below
    // have to describe it correctly.
    char *data;
    // Tells how many entries of shape and strides count, at most two. One-dimensional exporters
    // fill the second entry with 0.
    int ndim;
    Kv_ssize_t itemsize;
    Kv_ssize_t shape[2];
    Kv_ssize_t strides[2];
    // Given by hand and not computed, so it has to equal the product of the shape times itemsize.
    // It counts the elements and not the memory they span: a 2 x 3 view of single bytes has 6,
    // even with gaps between them.
    Kv_ssize_t byte_len;
    int lastFlags;
};

// The request flags are recorded but do not change the answer: shape and strides are filled in for
// each request. Any refusal a test sees for this type therefore comes from the library and not
// from the exporter.
int exporterGet(KvObject *self, KvBufferView *view, int flags) {
    auto *e = reinterpret_cast<ExporterObject *>(self);
    e->lastFlags = flags;
    // The view holds its own reference to the exporter, and KvBuffer_Release gives it back and
    // sets the field to null.
    view->obj = Kv_NEWREF(self);
    view->data = e->data;
    view->byte_len = e->byte_len;
    view->itemsize = e->itemsize;
    view->readonly = 0;
    view->ndim = e->ndim;
    view->format = nullptr;
    // Both pointers lead into the exporter itself, so nothing is allocated per view and the suite
    // needs no release function. It also means that the exporter must outlive the view.
    view->shape = e->shape;
    view->strides = e->strides;
    view->suboffsets = nullptr;
    view->private_slot = nullptr;
    return 0;
}
KvBufferSuite exporterBuf = {.bf_getbuffer = exporterGet};
// Spelled out without the macro because instances are larger than a bare header, and tp_basicsize
// has to say so.
KvTypeObject ExporterType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                             .tp_name = "Exporter",
                             .tp_basicsize = sizeof(ExporterObject),
                             .tp_as_buf = &exporterBuf};

struct AbstractTest : ::testing::Test {
    static void SetUpTestSuite() {
        // Bases stand before the types derived from them: Num before SubNum, Cmp before SubCmp,
        // BaseCls before SubCls. A new test type has to be added here unless a test readies it
        // itself, as happens with Meta and Checked.
        KvTypeObject *types[] = {&NumType, &SubNumType, &SharedAType, &SharedBType, &Plain1Type, &Plain2Type,
                                 &Plain3Type, &ModOnlyType, &SeqNoRepeatType, &RepeaterType, &SeqOnlyType,
                                 &ItemNoLenType, &TruthLenType, &MapOnlyType, &CmpType, &SubCmpType,
                                 &NeverEqualType, &BadReprType, &UnhashableType, &BadIterType, &BaseClsType, &SubClsType, &ExporterType, &SpecialType, &SenderType, &CountedType};
        for (KvTypeObject *t : types) {
            // A type that cannot be readied is recorded as a failure without stopping the loop, so
            // the others still get their turn. Taking the exception out leaves none pending for
            // the next KvType_Ready.
            if (KvType_Ready(t) != 0) {
                KvObject *exc = KvErr_GetRaisedException();
                KvObject *s = exc ? KvObject_Str(exc) : nullptr;
                ADD_FAILURE() << t->tp_name << ": " << utf8(s);
                Kv_XDECREF(s);
                Kv_XDECREF(exc);
            }
        }
    }
    // Tests compare the whole log, so entries from an earlier test must be gone. The other
    // globals, hookAnswer, hintResult and lenValue, are not reset here, so a test that depends on
    // one has to set it first.
    void SetUp() override { callLog.clear(); }
    void TearDown() override {
        // The check comes before the clearing, so the failure is charged to the test that left the
        // exception, and the next test starts without one.
        EXPECT_EQ(KvErr_Occurred(), nullptr) << "a test left an exception pending";
        KvErr_Clear();
    }
};

// ---- number protocol ----------------------------------------------------------------------------

TEST_F(AbstractTest, SubclassOnTheRightRunsFirstAndIsNotRetried) {
    // SubNum derives from Num, so its slot is tried first although it stands on the right. It
    // declines, then Num answers True. A second "sub" in the log would mean that the right operand
    // was asked again.
    KvObject *r = KvNumber_Add(&numObj, &subNumObj);
    ASSERT_EQ(r, Kv_True);
    Kv_DECREF(r);
    EXPECT_EQ(callLog, (std::vector<std::string>{"sub", "base"}));

    // The other way round the left (subclass) slot runs first and the base slot second.
    callLog.clear();
    r = KvNumber_Add(&subNumObj, &numObj);
    ASSERT_EQ(r, Kv_True);
    Kv_DECREF(r);
    EXPECT_EQ(callLog, (std::vector<std::string>{"sub", "base"}));
}

TEST_F(AbstractTest, SharedSlotRunsOnceAndUnsupportedTextNamesBothTypes) {
    // Both operands offer the same function, so once it has declined on behalf of the left there
    // is nothing new to ask on the right, and the error follows after a single call.
    EXPECT_EQ(KvNumber_Add(&sharedA, &sharedB), nullptr);
    expectRaised(KvExc_TypeError, "unsupported operand type(s) for +: 'SharedA' and 'SharedB'");
    EXPECT_EQ(callLog, (std::vector<std::string>{"shared"}));

    // Pairs each operation with the symbol its error text must show. The in-place forms have to
    // report their own symbol, such as "+=", even though they fall back to the plain operation.
    struct Case {
        KvObject *(*op)(KvObject *, KvObject *);
        const char *symbol;
    } cases[] = {
        {KvNumber_Subtract, "-"},   {KvNumber_Multiply, "*"},      {KvNumber_TrueDivide, "/"},
        {KvNumber_FloorDivide, "//"}, {KvNumber_Remainder, "%"},   {KvNumber_Divmod, "divmod()"},
        {KvNumber_Lshift, "<<"},    {KvNumber_Rshift, ">>"},       {KvNumber_And, "&"},
        {KvNumber_Xor, "^"},        {KvNumber_Or, "|"},            {KvNumber_MatrixMultiply, "@"},
        {KvNumber_InPlaceAdd, "+="}, {KvNumber_InPlaceSubtract, "-="}, {KvNumber_InPlaceOr, "|="},
        {KvNumber_InPlaceMatrixMultiply, "@="}, {KvNumber_InPlaceFloorDivide, "//="},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(&plain1, &plain2), nullptr) << c.symbol;
        // Besides checking the text, this takes the exception away, so the next operation starts
        // with none pending.
        expectRaised(KvExc_TypeError,
                     std::string("unsupported operand type(s) for ") + c.symbol + ": 'Plain1' and 'Plain2'");
    }
}

TEST_F(AbstractTest, PowerTriesTheModulusAndNamesTwoOrThreeTypes) {
    // Neither the base nor the exponent has a power slot, so the result can come only from the
    // third operand.
    KvObject *r = KvNumber_Power(&plain1, &plain2, &modOnly);
    EXPECT_EQ(r, Kv_False);
    Kv_XDECREF(r);
    EXPECT_EQ(callLog, (std::vector<std::string>{"mod"}));

    // None as the modulus means that there is none, and the text then names two types. With plain3
    // in its place it names three.
    EXPECT_EQ(KvNumber_Power(&plain1, &plain2, Kv_None), nullptr);
    expectRaised(KvExc_TypeError, "unsupported operand type(s) for ** or pow(): 'Plain1' and 'Plain2'");
    EXPECT_EQ(KvNumber_Power(&plain1, &plain2, &plain3), nullptr);
    expectRaised(KvExc_TypeError, "unsupported operand type(s) for ** or pow(): 'Plain1', 'Plain2', 'Plain3'");
    EXPECT_EQ(KvNumber_InPlacePower(&plain1, &plain2, Kv_None), nullptr);
    expectRaised(KvExc_TypeError, "unsupported operand type(s) for **=: 'Plain1' and 'Plain2'");
}

TEST_F(AbstractTest, FloatConversionOfInts) {
    if (!have("KvFloat_FromDouble") || !have("KvLong_FromLong")) GTEST_SKIP() << "floats are not in the library yet";
    KvObject *three = KvLong_FromLong(3);
    KvObject *f = KvNumber_Float(three);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KvFloat_AsDouble(f), 3.0);
    // An object that is already a float comes back itself with an added reference, which is why it
    // is released separately from f.
    KvObject *same = KvNumber_Float(f);
    EXPECT_EQ(same, f);
    Kv_XDECREF(same);
    // 3 << 1100 lies far above the largest double, which is just below 2 to the power 1024, so the
    // conversion has to raise OverflowError instead of giving infinity.
    KvObject *shift = KvLong_FromLong(1100);
    KvObject *huge = KvNumber_Lshift(three, shift);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(KvNumber_Float(huge), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_OverflowError);
    KvErr_Clear();
    EXPECT_EQ(KvNumber_Float(&plain1), nullptr);   // neither a number nor text
    ASSERT_NE(KvErr_Occurred(), nullptr);
    KvErr_Clear();
    Kv_DECREF(huge);
    Kv_DECREF(shift);
    Kv_DECREF(f);
    Kv_DECREF(three);
}

TEST_F(AbstractTest, InPlaceMultiplyDoesNotConsultTheRightOperandWhenTheLeftIsASequence) {
    // Plain multiplication reaches the right operand's repeat (which then wants an index).
    EXPECT_EQ(KvNumber_Multiply(&seqNoRepeat, &repeater), nullptr);
    // The type named is that of the left operand, because there it has the part of the repeat
    // count for the Repeater on the right.
    expectRaised(KvExc_TypeError, "can't multiply sequence by non-int of type 'SeqNoRepeat'");
    // The in-place form stops at the left operand's sequence suite.
    EXPECT_EQ(KvNumber_InPlaceMultiply(&seqNoRepeat, &repeater), nullptr);
    expectRaised(KvExc_TypeError, "unsupported operand type(s) for *=: 'SeqNoRepeat' and 'Repeater'");
    // Neither form got as far as calling the repeat slot: the first failed on the count, the
    // second did not look at the right operand.
    EXPECT_TRUE(callLog.empty());
}

TEST_F(AbstractTest, UnaryAndIndexErrorsAndToBase) {
    // Each operation has its own wording, so the texts are listed in full and not built from a
    // symbol.
    struct Case {
        KvObject *(*op)(KvObject *);
        const char *message;
    } cases[] = {
        {KvNumber_Negative, "bad operand type for unary -: 'Plain1'"},
        {KvNumber_Positive, "bad operand type for unary +: 'Plain1'"},
        {KvNumber_Invert, "bad operand type for unary ~: 'Plain1'"},
        {KvNumber_Absolute, "bad operand type for abs(): 'Plain1'"},
        {KvNumber_Index, "'Plain1' object cannot be interpreted as an integer"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(&plain1), nullptr);
        expectRaised(KvExc_TypeError, c.message);
    }
    EXPECT_EQ(KvNumber_Negative(nullptr), nullptr);
    expectRaised(KvExc_SystemError, "null argument to internal routine");
    // Plain1 is no integer either, yet the error is about the base. The base has to be checked
    // before the operand is converted.
    EXPECT_EQ(KvNumber_ToBase(&plain1, 3), nullptr);
    expectRaised(KvExc_SystemError, "KvNumber_ToBase: base must be 2, 8, 10 or 16");
    EXPECT_EQ(KvNumber_Check(&plain1), 0);
    EXPECT_EQ(KvIndex_Check(&plain1), 0);
}

TEST_F(AbstractTest, IntConversionsClampAndFormat) {
    if (!have("KvLong_FromLong") || !have("_KvLong_Format")) GTEST_SKIP() << "ints are not in the library yet";
    KvObject *one = KvLong_FromLong(1);
    KvObject *hundred = KvLong_FromLong(100);
    KvObject *big = KvNumber_Lshift(one, hundred);
    Kv_DECREF(one);
    Kv_DECREF(hundred);
    ASSERT_NE(big, nullptr);
    // With a null exception class a value out of range is clamped without an error: 2 to the power
    // 100 becomes the maximum and its negative the minimum. With a class given, as further down,
    // the call returns -1 and raises that class.
    EXPECT_EQ(KvNumber_AsSsize_t(big, nullptr), KV_SSIZE_T_MAX);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvObject *neg = KvNumber_Negative(big);
    EXPECT_EQ(KvNumber_AsSsize_t(neg, nullptr), KV_SSIZE_T_MIN);
    EXPECT_EQ(KvNumber_AsSsize_t(big, KvExc_OverflowError), -1);
    expectRaised(KvExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    KvObject *n255 = KvLong_FromLong(255);
    KvObject *hex = KvNumber_ToBase(n255, 16);
    // Base 16 brings the 0x prefix with it, while base 10 has none.
    EXPECT_EQ(utf8(hex), "0xff");
    KvObject *dec = KvNumber_ToBase(n255, 10);
    EXPECT_EQ(utf8(dec), "255");
    Kv_XDECREF(hex);
    Kv_XDECREF(dec);
    Kv_DECREF(n255);
    Kv_DECREF(neg);
    Kv_DECREF(big);
}

// ---- comparison -----------------------------------------------------------------------------------

TEST_F(AbstractTest, ComparisonFallsBackToIdentityForEquality) {
    // Neither operand has a comparison of its own, so equality rests on identity: two distinct
    // objects are unequal and an object equals itself. The ordering operators have no such
    // fallback and raise.
    struct Case {
        KvObject *a, *b;
        int op;
        KvObject *expected;
    } cases[] = {
        {&plain1, &plain2, KvCmp_EQUAL, Kv_False},
        {&plain1, &plain2, KvCmp_NOT_EQUAL, Kv_True},
        {&plain1, &plain1, KvCmp_EQUAL, Kv_True},
        {&plain1, &plain1, KvCmp_NOT_EQUAL, Kv_False},
    };
    for (const Case &c : cases) {
        KvObject *r = KvObject_RichCompare(c.a, c.b, c.op);
        EXPECT_EQ(r, c.expected) << c.op;
        Kv_XDECREF(r);
    }
    // Indexed directly by the operator number, so the order has to follow the values of the KvCmp
    // constants, with "<" at 0 and ">" at 4.
    const char *symbols[] = {"<", "<=", "==", "!=", ">", ">="};
    for (int op : {KvCmp_LESS, KvCmp_LESS_EQUAL, KvCmp_GREATER, KvCmp_GREATER_EQUAL}) {
        EXPECT_EQ(KvObject_RichCompare(&plain1, &plain2, op), nullptr);
        expectRaised(KvExc_TypeError, std::string("'") + symbols[op] +
                                          "' not supported between instances of 'Plain1' and 'Plain2'");
    }
    EXPECT_EQ(KvObject_RichCompare(nullptr, &plain1, KvCmp_EQUAL), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    // A search by rfind limited to position 0 tests for a prefix. The rest of the text is left out
    // of the comparison.
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/object:", 0), 0u);
}

TEST_F(AbstractTest, ComparisonTriesTheSubclassReflectionOnce) {
    // The right operand is of a subclass, so it is asked first, with the operator turned round:
    // LESS (0) arrives as GREATER (4). It declines, then the base slot gets the original 0 and
    // answers. Two entries in all show that the subclass is not asked again.
    KvObject *r = KvObject_RichCompare(&cmpObj, &subCmpObj, KvCmp_LESS);
    EXPECT_EQ(r, Kv_True);
    Kv_XDECREF(r);
    EXPECT_EQ(callLog, (std::vector<std::string>{"sub:4", "base:0"}));
}

TEST_F(AbstractTest, RichCompareBoolTakesIdentityAsEquality) {
    // The boolean form answers equality of an object with itself without calling the slot. The
    // full comparison below does call it and gets False.
    EXPECT_EQ(KvObject_RichCompareBool(&neverEqualObj, &neverEqualObj, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_RichCompareBool(&neverEqualObj, &neverEqualObj, KvCmp_NOT_EQUAL), 0);
    KvObject *r = KvObject_RichCompare(&neverEqualObj, &neverEqualObj, KvCmp_EQUAL);
    EXPECT_EQ(r, Kv_False);
    Kv_XDECREF(r);
}

// ---- text forms, hash, truth, singletons and constants ------------------------------------------------

TEST_F(AbstractTest, ReprWithoutSlotAndWrongResultType) {
    char addr[32];
    // The expected address is printed with %p here, so the comparison does not depend on how the
    // platform writes pointers.
    std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(&noReprObj));
    EXPECT_EQ(reprOf(&noReprObj), std::string("<NoRepr object at ") + addr + ">");
    EXPECT_EQ(KvObject_Repr(&badReprObj), nullptr);
    expectRaised(KvExc_TypeError, "BadRepr.__repr__() must return a str, not tuple");
    // A null object is not an error for repr: a real str comes back, and it has to be released
    // like any other.
    KvObject *nul = KvObject_Repr(nullptr);
    EXPECT_EQ(utf8(nul), "<NULL>");
    Kv_XDECREF(nul);

    KvObject *s = KvUnicode_FromString("text");
    // Text that is already an exact str is returned itself with an added reference, not copied.
    KvObject *same = KvObject_Str(s);
    EXPECT_EQ(same, s);
    Kv_XDECREF(same);
    Kv_DECREF(s);
}

TEST_F(AbstractTest, LengthHintDirAndFormatUseTheTypesSpecialMethods) {
    // A failing __len__ with TypeError falls back to __length_hint__.
    hintResult = Kv_NotImplemented;
    // NotImplemented from the hint means that there is no estimate, so the caller's default of 42
    // comes back.
    EXPECT_EQ(KvObject_LengthHint(&specialObj, 42), 42);
    hintResult = nullptr;   // __length_hint__ raising TypeError also gives the default
    EXPECT_EQ(KvObject_LengthHint(&specialObj, 7), 7);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // None, unlike NotImplemented, counts as an answer, and one of the wrong type, so the call
    // fails with -1 instead of using the default.
    hintResult = Kv_None;
    EXPECT_EQ(KvObject_LengthHint(&specialObj, 7), -1);
    expectRaised(KvExc_TypeError, "Special.__length_hint__() must return an int, not NoneType");
    EXPECT_EQ(KvObject_LengthHint(&plain1, 5), 5);
    if (have("KvLong_FromLong")) {
        hintResult = KvLong_FromLong(-1);
        EXPECT_EQ(KvObject_LengthHint(&specialObj, 7), -1);
        expectRaised(KvExc_ValueError, "Special.__length_hint__() must return a non-negative int");
        // Here hintResult holds a reference owned by the test, so it is released before the next
        // value replaces it. Setting it to null at the end keeps the global from pointing at a
        // released object.
        Kv_DECREF(hintResult);
        hintResult = KvLong_FromLong(9);
        EXPECT_EQ(KvObject_LengthHint(&specialObj, 7), 9);
        Kv_DECREF(hintResult);
        hintResult = nullptr;
    }

    if (have("KvList_Sort")) {
        KvObject *names = KvObject_Dir(&specialObj);
        ASSERT_NE(names, nullptr);
        ASSERT_EQ(KvObject_Size(names), 3);
        // KvList_GetItem lends its reference, so these items are not released.
        EXPECT_EQ(utf8(KvList_GetItem(names, 0)), "alpha");
        EXPECT_EQ(utf8(KvList_GetItem(names, 2)), "zeta");
        Kv_DECREF(names);
    }

    KvObject *spec = KvUnicode_FromString("x");
    EXPECT_EQ(KvObject_Format(&specialObj, spec), nullptr);
    expectRaised(KvExc_TypeError, "Special.__format__() must return a str, not tuple");
    KvObject *notText = KvTuple_New(0);
    // The specifier is checked before the type's __format__ gets a say: the error speaks of the
    // specifier, not of the tuple that method would have returned.
    EXPECT_EQ(KvObject_Format(&specialObj, notText), nullptr);
    expectRaised(KvExc_SystemError, "Format specifier must be a string, not tuple");
    // A null specifier counts as an empty one, and an exact str formatted that way is returned
    // itself.
    KvObject *same = KvObject_Format(spec, nullptr);
    EXPECT_EQ(same, spec);
    Kv_XDECREF(same);
    Kv_DECREF(notText);
    Kv_DECREF(spec);
}

TEST_F(AbstractTest, PrintWritesReprOrStrAndFreedPointersAreRecognised) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    KvObject *s = KvUnicode_FromString("hi");
    // The four prints go to one stream without separators, so the text read back is their results
    // in a row: None, then hi as plain text, then 'hi' as its repr, then <nil> for the null
    // object.
    ASSERT_EQ(KvObject_Print(Kv_None, f, 0), 0);
    ASSERT_EQ(KvObject_Print(s, f, KvPrint_AS_STR), 0);
    ASSERT_EQ(KvObject_Print(s, f, 0), 0);
    ASSERT_EQ(KvObject_Print(nullptr, f, 0), 0);
    std::rewind(f);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "Nonehi'hi'<nil>");
    std::fclose(f);
    Kv_DECREF(s);

    // a stream that refuses the write gives an OSError carrying the C library's error number
    FILE *readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    // The stream was opened for reading, so the write fails in the C library. The call has to
    // notice this and return -1.
    EXPECT_EQ(KvObject_Print(Kv_None, readOnly, 0), -1);
    std::fclose(readOnly);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    // This check also accepts subclasses of OSError, unlike the identity comparison in
    // expectRaised. The exception is taken by hand because its errno attribute is needed
    // afterwards.
    EXPECT_TRUE(KvErr_GivenExceptionMatches(exc, KvExc_OSError));
    KvObject *errnoValue = KvObject_GetAttrString(exc, "errno");
    ASSERT_NE(errnoValue, nullptr);
    EXPECT_EQ(KvLong_AsLong(errnoValue), 9);   // EBADF
    Kv_DECREF(errnoValue);
    Kv_DECREF(exc);

    // Imitates the start of an object header, a reference word followed by the type pointer. The
    // reference word stays 1 in every round, so the verdict depends on the type field alone.
    struct FakeObject {
        uint64_t refword;
        uintptr_t type;
    };
    for (uintptr_t pattern : {uintptr_t{0xDDDDDDDDDDDDDDDDull}, uintptr_t{0xCDCDCDCDCDCDCDCDull}, uintptr_t{0},
                              uintptr_t{200}, static_cast<uintptr_t>(-5)}) {
        FakeObject fake{1, pattern};
        EXPECT_EQ(_KvObject_IsFreed(reinterpret_cast<KvObject *>(&fake)), 1) << std::hex << pattern;
    }
    EXPECT_EQ(_KvObject_IsFreed(&plain1), 0);
    // Here the object pointer itself is invalid. It has to be rejected by its value, because
    // reading a header at address 16 would crash.
    EXPECT_EQ(_KvObject_IsFreed(reinterpret_cast<KvObject *>(uintptr_t{16})), 1);
}

TEST_F(AbstractTest, AsciiEscapesNonAsciiCharacters) {
    if (!have("KvBytes_FromStringAndSize")) GTEST_SKIP() << "bytes are not in the library yet";
    // The bytes c3 a9 are the UTF-8 form of the character U+00E9, which the ASCII form writes as
    // the escape \xe9 within the quotes of the repr.
    KvObject *s = KvUnicode_FromString("caf\xc3\xa9");
    KvObject *a = KvObject_ASCII(s);
    EXPECT_EQ(utf8(a), "'caf\\xe9'");
    Kv_XDECREF(a);
    Kv_DECREF(s);
}

TEST_F(AbstractTest, BytesOfNullAndOfBytes) {
    if (!have("_KvBytes_CopyFromData")) GTEST_SKIP() << "bytes are not in the library yet";
    KvObject *b = KvObject_Bytes(nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(KV_SIZE(b), 6);
    KvBufferView view;
    // The content is read through the buffer protocol. The view holds a reference of its own, so
    // it is released before the test lets go of the bytes object.
    ASSERT_EQ(KvObject_GetBuffer(b, &view, KvBUF_SIMPLE), 0);
    EXPECT_EQ(std::string(static_cast<char *>(view.data), view.byte_len), "<NULL>");
    KvBuffer_Release(&view);
    KvObject *same = KvObject_Bytes(b);
    EXPECT_EQ(same, b);
    Kv_XDECREF(same);
    Kv_DECREF(b);
}

TEST_F(AbstractTest, NoneAndNotImplemented) {
    // The hash of None is a fixed number and does not depend on the object's address, so it is the
    // same in every run.
    EXPECT_EQ(KvObject_Hash(Kv_None), static_cast<Kv_hash_t>(0xFCA86420));
    EXPECT_EQ(KvObject_IsTrue(Kv_None), 0);
    EXPECT_EQ(reprOf(Kv_None), "None");
    EXPECT_EQ(reprOf(Kv_NotImplemented), "NotImplemented");
    // A truth test has three results: 0, 1 and -1 for an error. KvObject_Not must pass the -1 on
    // and not turn it into a truth value.
    EXPECT_EQ(KvObject_IsTrue(Kv_NotImplemented), -1);
    expectRaised(KvExc_TypeError, "NotImplemented should not be used in a boolean context");
    EXPECT_EQ(KvObject_Not(Kv_NotImplemented), -1);
    KvErr_Clear();

    KvObject *noneType = reinterpret_cast<KvObject *>(KV_TYPE(Kv_None));
    // Calling the type of None creates nothing: the one existing None comes back. Any argument is
    // refused, even None itself.
    KvObject *r = KvObject_CallNoArgs(noneType);
    EXPECT_EQ(r, Kv_None);
    Kv_XDECREF(r);
    EXPECT_EQ(KvObject_CallOneArg(noneType, Kv_None), nullptr);
    expectRaised(KvExc_TypeError, "NoneType takes no arguments");
    // Pickling refers to the global of that name.
    KvObject *reduced = KvObject_CallMethod(Kv_NotImplemented, "__reduce__", nullptr);
    EXPECT_EQ(utf8(reduced), "NotImplemented");
    Kv_XDECREF(reduced);
}

TEST_F(AbstractTest, HashAndTruthOfHandMadeTypes) {
    // -1 is kept for errors, so the caller has to look at the pending exception when it sees it.
    EXPECT_EQ(KvObject_Hash(&unhashableObj), -1);
    expectRaised(KvExc_TypeError, "unhashable type: 'Unhashable'");
    // The type has no truth slot, so its length decides: 0 is false and 5 is true. Plain1 has
    // neither and counts as true.
    lenValue = 0;
    EXPECT_EQ(KvObject_IsTrue(&truthLenObj), 0);
    lenValue = 5;
    EXPECT_EQ(KvObject_IsTrue(&truthLenObj), 1);
    EXPECT_EQ(KvObject_IsTrue(&plain1), 1);
    EXPECT_EQ(KvCallable_Check(&plain1), 0);
    EXPECT_EQ(KvCallable_Check(nullptr), 0);
}

TEST_F(AbstractTest, StartUpReadiedTheRegistryTypes) {
    for (KvTypeObject *t : {&KvBaseObject_Type, &KvType_Type, &_KvNone_Type, &_KvNotImplemented_Type, &KvTuple_Type,
                            &KvDict_Type, &KvUnicode_Type})
        EXPECT_TRUE(t->tp_flags & Kv_TPFLAGS_READY) << t->tp_name;
    // NoneType inherits attribute access from the base object when readied.
    EXPECT_EQ(_KvNone_Type.tp_base, &KvBaseObject_Type);
    EXPECT_NE(_KvNone_Type.tp_getattro, nullptr);
}

TEST_F(AbstractTest, ConstantsTable) {
    EXPECT_EQ(Kv_GetConstant(Kv_CONSTANT_NONE), Kv_None);
    EXPECT_EQ(Kv_GetConstant(Kv_CONSTANT_NOT_IMPLEMENTED), Kv_NotImplemented);
    EXPECT_EQ(Kv_GetConstant(Kv_CONSTANT_TRUE), Kv_True);
    // The empty tuple is shared, so KvTuple_New(0) and the constants table have to give the same
    // object.
    KvObject *empty = KvTuple_New(0);
    EXPECT_EQ(Kv_GetConstant(Kv_CONSTANT_TUPLE_EMPTY), empty);
    Kv_DECREF(empty);
    KvObject *text = Kv_GetConstant(Kv_CONSTANT_TEXT_EMPTY);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(KvUnicode_GET_LENGTH(text), 0);
    // An index outside the table returns null with a SystemError, so callers have to check for
    // null.
    EXPECT_EQ(Kv_GetConstant(10), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/object:", 0), 0u);
}

TEST_F(AbstractTest, ReduceHelpersRefuseNullOutPointers) {
    KvObject *out = nullptr;
    // Each helper gets one null output pointer, in the second place here and in the first place
    // below, so that both positions are covered.
    EXPECT_EQ(_KvObject_GetNewArguments(Kv_None, &out, nullptr), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/typeobject:", 0), 0u);
    EXPECT_EQ(_KvObject_GetItemsIterators(Kv_None, nullptr, &out), -1);
    EXPECT_EQ(pendingMessage().rfind("SystemError: Objects/typeobject:", 0), 0u);
}

TEST_F(AbstractTest, ReprGuardRecordsAndKeepsPendingErrors) {
    if (!have("KvList_New")) GTEST_SKIP() << "lists are not in the library yet";
    KvObject *o = KvUnicode_FromString("guarded");
    // 0 means that the object was not being printed and is now recorded; 1 means that its repr is
    // already under way. After Kv_ReprLeave the next entry gives 0 again.
    EXPECT_EQ(Kv_ReprEnter(o), 0);
    EXPECT_EQ(Kv_ReprEnter(o), 1);
    // Leaving has to keep an error that is already pending, because a repr that fails halfway
    // leaves the guard with its exception still set.
    KvErr_SetString(KvExc_ValueError, "pending");
    Kv_ReprLeave(o);
    expectRaised(KvExc_ValueError, "pending");
    EXPECT_EQ(Kv_ReprEnter(o), 0);
    Kv_ReprLeave(o);
    Kv_DECREF(o);

    // A list that contains itself.
    KvObject *list = KvList_New(0);
    ASSERT_EQ(KvList_Append(list, list), 0);
    EXPECT_EQ(reprOf(list), "[[...]]");
    KvObject *outer = KvList_New(0);
    KvList_Append(outer, list);
    KvList_Append(outer, list);
    // The same list stands here twice side by side and is written out in full both times. The
    // guard marks objects being printed, not objects already printed, so the second one is not
    // shortened.
    EXPECT_EQ(reprOf(outer), "[[[...]], [[...]]]");
    Kv_DECREF(outer);
    // Replacing the item breaks the cycle; otherwise the list would hold a reference to itself and
    // outlive the release below. KvList_SetItem takes over the reference it is given, hence the
    // new one.
    KvList_SetItem(list, 0, Kv_NEWREF(Kv_None));
    Kv_DECREF(list);
}

// ---- object, sequence and mapping protocols -----------------------------------------------------------

TEST_F(AbstractTest, LengthsAndItemsChooseTheRightSuite) {
    // Object, sequence and mapping lengths look at different suites. The wrong suite gives "is not
    // a sequence" or "is not a mapping", while a type with neither gives the text about len().
    struct SizeCase {
        Kv_ssize_t (*op)(KvObject *);
        KvObject *obj;
        const char *message;   // null: expect 3
    } sizes[] = {
        {KvObject_Size, &seqOnlyObj, nullptr},
        {KvSequence_Size, &seqOnlyObj, nullptr},
        {KvSequence_Size, &mapOnlyObj, "MapOnly is not a sequence"},
        {KvMapping_Size, &seqOnlyObj, "SeqOnly is not a mapping"},
        {KvMapping_Size, &plain1, "object of type 'Plain1' has no len()"},
        {KvObject_Size, &plain1, "object of type 'Plain1' has no len()"},
    };
    for (const SizeCase &c : sizes) {
        Kv_ssize_t n = c.op(c.obj);
        if (!c.message) {
            EXPECT_EQ(n, 3);
        } else {
            EXPECT_EQ(n, -1);
            expectRaised(KvExc_TypeError, c.message);
        }
    }

    KvObject *key = KvUnicode_FromString("k");
    EXPECT_EQ(KvObject_GetItem(&seqOnlyObj, key), nullptr);
    expectRaised(KvExc_TypeError, "sequence index must be integer, not 'str'");
    EXPECT_EQ(KvObject_GetItem(&plain1, key), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object is not subscriptable");
    // SeqOnly can be read by index but has no assignment slot. The error is about assignment
    // although the key is a str as well, so the missing slot is reported before the key is looked
    // at.
    EXPECT_EQ(KvObject_SetItem(&seqOnlyObj, key, Kv_None), -1);
    expectRaised(KvExc_TypeError, "'SeqOnly' object does not support item assignment");
    EXPECT_EQ(KvObject_DelItem(&plain1, key), -1);
    expectRaised(KvExc_TypeError, "'Plain1' object does not support item deletion");
    EXPECT_EQ(KvSequence_GetItem(&mapOnlyObj, 0), nullptr);
    expectRaised(KvExc_TypeError, "MapOnly is not a sequence");
    EXPECT_EQ(KvSequence_GetItem(&plain1, 0), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object does not support indexing");
    // The sequence functions word their errors differently from the object functions above,
    // "doesn't" against "does not", so the texts cannot be shared between the two groups.
    EXPECT_EQ(KvSequence_DelItem(&plain1, 0), -1);
    expectRaised(KvExc_TypeError, "'Plain1' object doesn't support item deletion");
    EXPECT_EQ(KvSequence_GetSlice(&plain1, 0, 1), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object is unsliceable");
    EXPECT_EQ(KvSequence_Concat(&plain1, &plain2), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object can't be concatenated");
    EXPECT_EQ(KvSequence_Repeat(&plain1, 2), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object can't be repeated");
    Kv_DECREF(key);
}

TEST_F(AbstractTest, NegativeIndexesCountFromTheEndOnlyWithALength) {
    // The log carries the point of this test. With a length of 3 the index -1 becomes 2 before the
    // slot is called; without a length it is passed on as -1.
    KvObject *r = KvSequence_GetItem(&seqOnlyObj, -1);
    Kv_XDECREF(r);
    r = KvSequence_GetItem(&itemNoLenObj, -1);
    Kv_XDECREF(r);
    EXPECT_EQ(callLog, (std::vector<std::string>{"item:2", "item:-1"}));
    EXPECT_EQ(KvSequence_Check(&seqOnlyObj), 1);
    EXPECT_EQ(KvSequence_Check(&mapOnlyObj), 0);
    EXPECT_EQ(KvMapping_Check(&mapOnlyObj), 1);
}

TEST_F(AbstractTest, SequenceOperationsOnTuples) {
    KvObject *a = KvUnicode_FromString("a");
    KvObject *b = KvUnicode_FromString("b");
    KvObject *c = KvUnicode_FromString("c");
    // The first string stands at positions 0 and 2 and the third at position 3, so the count is 2,
    // the index 3, and item -1 becomes 4 - 1 = 3.
    KvObject *t = KvTuple_Pack(4, a, b, a, c);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KvSequence_Check(t), 1);
    EXPECT_EQ(KvObject_Size(t), 4);
    KvObject *last = KvSequence_GetItem(t, -1);
    EXPECT_EQ(last, c);
    Kv_XDECREF(last);
    EXPECT_EQ(KvSequence_Count(t, a), 2);
    EXPECT_EQ(KvSequence_Index(t, c), 3);
    EXPECT_EQ(KvSequence_Contains(t, b), 1);
    KvObject *missing = KvUnicode_FromString("zz");
    EXPECT_EQ(KvSequence_Contains(t, missing), 0);
    EXPECT_EQ(KvSequence_Index(t, missing), -1);
    expectRaised(KvExc_ValueError, "sequence.index(x): x not in sequence");
    EXPECT_EQ(KvSequence_Contains(&plain1, a), -1);
    expectRaised(KvExc_TypeError, "argument of type 'Plain1' is not a container or iterable");
    EXPECT_EQ(KvSequence_Count(&plain1, a), -1);
    expectRaised(KvExc_TypeError, "argument of type 'Plain1' is not iterable");

    // An exact tuple comes back itself, and KvSequence_Fast likewise accepts it unchanged, so
    // neither makes a copy.
    KvObject *same = KvSequence_Tuple(t);
    EXPECT_EQ(same, t);
    Kv_XDECREF(same);
    KvObject *fast = KvSequence_Fast(t, "unused");
    EXPECT_EQ(fast, t);
    Kv_XDECREF(fast);
    // For an object that cannot be iterated the caller's text replaces the usual one. For the
    // tuple above the text was not used.
    EXPECT_EQ(KvSequence_Fast(&plain1, "custom message"), nullptr);
    expectRaised(KvExc_TypeError, "custom message");
    Kv_DECREF(missing);
    Kv_DECREF(t);
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_DECREF(c);
}

TEST_F(AbstractTest, TupleFromIteratorsOfEveryLength) {
    // Iterables of 0, 7, 8 and 100 items cross the on-stack part of the collector.
    for (Kv_ssize_t n : {0, 7, 8, 9, 100}) {
        KvObject *src = KvTuple_New(n);
        ASSERT_NE(src, nullptr);
        // KvTuple_SET_ITEM takes over the reference, so each slot gets a new one. The alternating
        // values make a shifted or swapped item visible.
        for (Kv_ssize_t i = 0; i < n; i++) KvTuple_SET_ITEM(src, i, Kv_NEWREF(i % 2 ? Kv_True : Kv_False));
        // The copy is made from an iterator because KvSequence_Tuple would hand an exact tuple
        // straight back and skip the collecting code.
        KvObject *it = KvObject_GetIter(src);
        ASSERT_NE(it, nullptr);
        KvObject *copy = KvSequence_Tuple(it);
        ASSERT_NE(copy, nullptr) << n;
        ASSERT_EQ(KvTuple_GET_SIZE(copy), n);
        for (Kv_ssize_t i = 0; i < n; i++) EXPECT_EQ(KvTuple_GET_ITEM(copy, i), KvTuple_GET_ITEM(src, i));
        Kv_DECREF(copy);
        Kv_DECREF(it);
        Kv_DECREF(src);
    }
}

TEST_F(AbstractTest, ItemOnlySequencesIterateThroughASequenceIterator) {
    // The type has no tp_iter, so items are asked for by index from 0 until the IndexError at 3.
    // That error ends the iteration and does not reach the caller.
    KvObject *it = KvObject_GetIter(&countedObj);
    ASSERT_NE(it, nullptr);
    KvObject *t = KvSequence_Tuple(it);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(KvTuple_GET_SIZE(t), 3);
    EXPECT_EQ(KvTuple_GET_ITEM(t, 1), Kv_True);
    // Each of these searches starts again from index 0 and does not depend on the iterator used
    // above.
    EXPECT_EQ(KvSequence_Contains(&countedObj, Kv_True), 1);
    EXPECT_EQ(KvSequence_Index(&countedObj, Kv_True), 1);
    EXPECT_EQ(KvSequence_Count(&countedObj, Kv_False), 2);
    Kv_DECREF(t);
    Kv_DECREF(it);
}

TEST_F(AbstractTest, MappingLookupsOnDicts) {
    KvObject *d = KvDict_New();
    KvObject *k = KvUnicode_FromString("k");
    KvObject *v = KvUnicode_FromString("v");
    ASSERT_EQ(KvDict_SetItem(d, k, v), 0);
    EXPECT_EQ(KvSequence_Check(d), 0);
    EXPECT_EQ(KvMapping_Check(d), 1);
    EXPECT_EQ(KvMapping_Size(d), 1);

    KvObject *out = nullptr;
    EXPECT_EQ(KvMapping_GetOptionalItem(d, k, &out), 1);
    EXPECT_EQ(out, v);
    Kv_XDECREF(out);
    KvObject *other = KvUnicode_FromString("other");
    // A missing key is no error here: the result is 0 and the output is set to null, replacing the
    // pointer left by the lookup before. KvObject_GetItem raises KeyError for the same key.
    EXPECT_EQ(KvMapping_GetOptionalItem(d, other, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KvMapping_GetOptionalItemString(d, "k", &out), 1);
    Kv_XDECREF(out);
    EXPECT_EQ(KvMapping_HasKeyWithError(d, other), 0);
    EXPECT_EQ(KvMapping_HasKeyString(d, "k"), 1);
    KvObject *item = KvMapping_GetItemString(d, "k");
    EXPECT_EQ(item, v);
    Kv_XDECREF(item);
    EXPECT_EQ(KvObject_GetItem(d, other), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_KeyError);
    KvErr_Clear();

    // An unhashable key: the legacy test reports it as unraisable and answers 0.
    EXPECT_EQ(KvMapping_HasKey(d, &unhashableObj), 0);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // The same lookup through the newer function returns -1 and leaves the TypeError pending, so a
    // caller can tell a failure from a missing key.
    EXPECT_EQ(KvMapping_HasKeyWithError(d, &unhashableObj), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_TypeError);
    KvErr_Clear();

    EXPECT_EQ(KvMapping_SetItemString(d, "x", v), 0);
    EXPECT_EQ(KvObject_DelItemString(d, "x"), 0);
    EXPECT_EQ(KvMapping_Size(d), 1);
    if (have("KvList_New")) {
        KvObject *keys = KvMapping_Keys(d);
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(KvObject_Size(keys), 1);
        Kv_DECREF(keys);
    }
    Kv_DECREF(other);
    Kv_DECREF(v);
    Kv_DECREF(k);
    Kv_DECREF(d);
}

TEST_F(AbstractTest, ListsThroughTheNumberAndSequenceProtocols) {
    if (!have("KvList_New") || !have("KvLong_FromLong")) GTEST_SKIP() << "lists or ints are not in the library yet";
    KvObject *x = KvUnicode_FromString("x");
    KvObject *y = KvUnicode_FromString("y");
    KvObject *list = KvList_New(0);
    KvList_Append(list, x);
    KvList_Append(list, y);
    KvObject *three = KvLong_FromLong(3);

    // int * list reaches the list's repeat through the right operand.
    KvObject *rep = KvNumber_Multiply(three, list);
    ASSERT_NE(rep, nullptr);
    // Two items repeated three times make six.
    EXPECT_EQ(KvObject_Size(rep), 6);
    Kv_DECREF(rep);
    // list + tuple: the list's own concatenation error, not the operand-type text.
    KvObject *tuple = KvTuple_Pack(1, x);
    EXPECT_EQ(KvNumber_Add(list, tuple), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_TypeError);
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *text = KvObject_Str(exc);
    // The wording of the list's error is left open. The check is that the general operand-type
    // text did not replace it.
    EXPECT_EQ(utf8(text).find("unsupported operand type(s)"), std::string::npos) << utf8(text);
    Kv_XDECREF(text);
    Kv_DECREF(exc);
    // list * (1 << 70) does not fit an index.
    KvObject *seventy = KvLong_FromLong(70);
    KvObject *one = KvLong_FromLong(1);
    KvObject *huge = KvNumber_Lshift(one, seventy);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(KvNumber_Multiply(list, huge), nullptr);
    expectRaised(KvExc_OverflowError, "cannot fit 'int' into an index-sized integer");

    // Items by index and conversions.
    KvObject *minusOne = KvLong_FromLong(-1);
    KvObject *last = KvObject_GetItem(list, minusOne);
    EXPECT_EQ(last, y);
    Kv_XDECREF(last);
    // The list goes from x, y to x, x. The deletion of item -1 then leaves a single x, so index 5
    // below is out of range.
    EXPECT_EQ(KvObject_SetItem(list, minusOne, x), 0);
    EXPECT_EQ(KvList_GetItem(list, 1), x);
    EXPECT_EQ(KvSequence_DelItem(list, -1), 0);
    EXPECT_EQ(KvObject_Size(list), 1);
    EXPECT_EQ(KvSequence_SetItem(list, 5, x), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_IndexError);
    KvErr_Clear();
    KvObject *asTuple = KvSequence_Tuple(list);
    ASSERT_NE(asTuple, nullptr);
    EXPECT_TRUE(KvTuple_CheckExact(asTuple));
    EXPECT_EQ(KvTuple_GET_SIZE(asTuple), 1);
    KvObject *asList = KvSequence_List(asTuple);
    ASSERT_NE(asList, nullptr);
    EXPECT_EQ(KvObject_Size(asList), 1);
    KvObject *fast = KvSequence_Fast(list, "unused");
    EXPECT_EQ(fast, list);
    Kv_XDECREF(fast);
    if (have("_KvSlice_FromIndices")) {
        // With the list at x, y again, the slice from 1 to 2 holds the one item y, and deleting
        // the slice from 0 to 1 leaves y at the front.
        KvList_Append(list, y);
        KvObject *slice = KvSequence_GetSlice(list, 1, 2);
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(KvObject_Size(slice), 1);
        Kv_DECREF(slice);
        EXPECT_EQ(KvSequence_DelSlice(list, 0, 1), 0);
        EXPECT_EQ(KvList_GetItem(list, 0), y);
    }
    Kv_DECREF(asList);
    Kv_DECREF(asTuple);
    Kv_DECREF(minusOne);
    Kv_DECREF(huge);
    Kv_DECREF(one);
    Kv_DECREF(seventy);
    Kv_DECREF(tuple);
    Kv_DECREF(three);
    Kv_DECREF(list);
    Kv_DECREF(y);
    Kv_DECREF(x);
}

// ---- instance and subclass checks, iterators -------------------------------------------------------------

TEST_F(AbstractTest, IsInstanceWithNestedTuplesAndPlainClasses) {
    // A type object is itself an object, but the functions take a plain object pointer, hence the
    // cast.
    auto cls = [](KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); };
    EXPECT_EQ(KvObject_IsInstance(&subClsObj, cls(&BaseClsType)), 1);
    EXPECT_EQ(KvObject_IsInstance(&baseClsObj, cls(&SubClsType)), 0);
    // BaseCls is reachable only through the inner tuple, so a result of 1 needs the check to
    // descend into nested tuples. An empty tuple has nothing to match and gives 0.
    KvObject *inner = KvTuple_Pack(2, cls(&Plain1Type), cls(&BaseClsType));
    KvObject *outer = KvTuple_Pack(2, cls(&Plain2Type), inner);
    EXPECT_EQ(KvObject_IsInstance(&subClsObj, outer), 1);
    EXPECT_EQ(KvObject_IsInstance(&plain3, outer), 0);
    KvObject *empty = KvTuple_New(0);
    EXPECT_EQ(KvObject_IsInstance(&subClsObj, empty), 0);
    EXPECT_EQ(KvObject_IsSubclass(cls(&SubClsType), cls(&BaseClsType)), 1);
    EXPECT_EQ(KvObject_IsSubclass(cls(&BaseClsType), outer), 1);
    EXPECT_EQ(KvObject_IsSubclass(cls(&Plain3Type), outer), 0);

    KvObject *notAClass = KvUnicode_FromString("x");
    EXPECT_EQ(KvObject_IsInstance(&plain1, notAClass), -1);
    expectRaised(KvExc_TypeError, "isinstance() arg 2 must be a type, a tuple of types, or a union");
    // The two arguments have separate texts, so each is given the wrong kind of object in turn
    // while the other one is valid.
    EXPECT_EQ(KvObject_IsSubclass(notAClass, cls(&BaseClsType)), -1);
    expectRaised(KvExc_TypeError, "issubclass() arg 1 must be a class");
    EXPECT_EQ(KvObject_IsSubclass(cls(&BaseClsType), notAClass), -1);
    expectRaised(KvExc_TypeError, "issubclass() arg 2 must be a class, a tuple of classes, or a union");
    Kv_DECREF(notAClass);
    Kv_DECREF(empty);
    Kv_DECREF(outer);
    Kv_DECREF(inner);
}

TEST_F(AbstractTest, MetaclassInstanceCheckHookDecides) {
    // Readied here so that a failure stays with this test.
    ASSERT_EQ(KvType_Ready(&MetaType), 0);
    // Meta has to be ready first, since it is the type of Checked.
    ASSERT_EQ(KvType_Ready(&CheckedType), 0);
    KvObject *checked = reinterpret_cast<KvObject *>(&CheckedType);
    KvObject *nonEmpty = KvTuple_Pack(1, Kv_None);
    KvObject *empty = KvTuple_New(0);
    // The hook's result is taken for its truth value.
    hookAnswer = nonEmpty;
    // A tuple holding None is not empty and so counts as true, although its content is None. The
    // empty tuple below counts as false.
    EXPECT_EQ(KvObject_IsInstance(&plain1, checked), 1);
    hookAnswer = empty;
    EXPECT_EQ(KvObject_IsInstance(&plain1, checked), 0);
    hookAnswer = nullptr;
    EXPECT_EQ(KvObject_IsInstance(&plain1, checked), -1);
    expectRaised(KvExc_ValueError, "hook failed");
    EXPECT_EQ(callLog.size(), 3u);
    // An exact type match answers before any hook.
    EXPECT_EQ(KvObject_IsInstance(&checkedObj, checked), 1);
    EXPECT_EQ(callLog.size(), 3u);
    Kv_DECREF(empty);
    Kv_DECREF(nonEmpty);
}

TEST_F(AbstractTest, IteratorProtocol) {
    KvObject *t = KvTuple_Pack(2, Kv_True, Kv_False);
    KvObject *item = nullptr;
    // A tuple can be iterated but is no iterator, so the call returns -1. The output is still
    // null, which lets the caller release it without a check.
    EXPECT_EQ(KvIter_NextItem(t, &item), -1);
    EXPECT_EQ(item, nullptr);
    expectRaised(KvExc_TypeError, "expected an iterator, got 'tuple'");
    EXPECT_EQ(KvIter_Check(t), 0);

    KvObject *it = KvObject_GetIter(t);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(KvIter_Check(it), 1);
    KvObject *result = nullptr;
    // The tuple iterator is sent None, which just advances it. The call takes the first item, so
    // the next one below is the second.
    EXPECT_EQ(KvIter_Send(it, Kv_None, &result), 1);
    EXPECT_EQ(result, Kv_True);
    Kv_XDECREF(result);
    EXPECT_EQ(KvIter_NextItem(it, &item), 1);
    EXPECT_EQ(item, Kv_False);
    Kv_XDECREF(item);
    EXPECT_EQ(KvIter_NextItem(it, &item), 0);
    // KvIter_Next returns null both at the end and on an error, so the pending exception has to be
    // checked to tell them apart. KvIter_NextItem separates them as 0 and -1.
    EXPECT_EQ(KvIter_Next(it), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(it);
    Kv_DECREF(t);

    EXPECT_EQ(KvObject_GetIter(&plain1), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object is not iterable");
    EXPECT_EQ(KvObject_GetIter(&badIterObj), nullptr);
    expectRaised(KvExc_TypeError, "BadIter.__iter__() must return an iterator, not tuple");
    EXPECT_EQ(KvObject_GetAIter(&plain1), nullptr);
    expectRaised(KvExc_TypeError, "'Plain1' object is not an async iterable");
}

// Native callers that pass a null object get the SystemError, never a crash; an error
// already pending (the usual reason for the null) is left as it was.
TEST_F(AbstractTest, NullObjectsGiveTheNullArgumentError) {
    // A valid class for the other argument, so that the null is the one thing wrong with each
    // call.
    KvObject *intType = reinterpret_cast<KvObject *>(&KvLong_Type);
    KvObject *out = Kv_True;
    // The lambdas capture nothing and therefore convert to plain function pointers. Each one
    // returns true when its call gave the error value, and for NextItem and Send also when the
    // output was set to null.
    struct Case {
        const char *name;
        bool (*failed)(KvObject *intType, KvObject **out);
    } cases[] = {
        {"LengthHint", [](KvObject *, KvObject **) { return KvObject_LengthHint(nullptr, 5) == -1; }},
        {"Format", [](KvObject *, KvObject **) { return KvObject_Format(nullptr, nullptr) == nullptr; }},
        {"IsInstance object", [](KvObject *t, KvObject **) { return KvObject_IsInstance(nullptr, t) == -1; }},
        {"IsInstance class", [](KvObject *t, KvObject **) { return KvObject_IsInstance(t, nullptr) == -1; }},
        {"IsSubclass derived", [](KvObject *t, KvObject **) { return KvObject_IsSubclass(nullptr, t) == -1; }},
        {"IsSubclass class", [](KvObject *t, KvObject **) { return KvObject_IsSubclass(t, nullptr) == -1; }},
        {"GetIter", [](KvObject *, KvObject **) { return KvObject_GetIter(nullptr) == nullptr; }},
        {"GetAIter", [](KvObject *, KvObject **) { return KvObject_GetAIter(nullptr) == nullptr; }},
        {"Next", [](KvObject *, KvObject **) { return KvIter_Next(nullptr) == nullptr; }},
        {"NextItem", [](KvObject *, KvObject **o) { return KvIter_NextItem(nullptr, o) == -1 && *o == nullptr; }},
        {"Send", [](KvObject *, KvObject **o) { return KvIter_Send(nullptr, Kv_None, o) == -1 && *o == nullptr; }},
    };
    for (const Case &c : cases) {
        // The output starts as a non-null pointer, so finding null afterwards proves that the call
        // wrote it.
        out = Kv_True;
        EXPECT_TRUE(c.failed(intType, &out)) << c.name;
        expectRaised(KvExc_SystemError, "null argument to internal routine");
        // Second round with an error already pending: the call must fail the same way but leave
        // the KeyError in place and not replace it with its own.
        KvErr_SetString(KvExc_KeyError, "pending");
        out = Kv_True;
        EXPECT_TRUE(c.failed(intType, &out)) << c.name;
        // The str() of a KeyError is the repr of its key, which is where the inner quotes come
        // from.
        expectRaised(KvExc_KeyError, "'pending'");
    }
}

TEST_F(AbstractTest, SendAdvancesWithNoneAndCallsSendOtherwise) {
    KvObject *result = nullptr;
    EXPECT_EQ(KvIter_Send(&senderObj, Kv_None, &result), 1);   // plain advance
    EXPECT_EQ(result, Kv_True);
    Kv_XDECREF(result);
    EXPECT_TRUE(callLog.empty());
    KvObject *value = KvUnicode_FromString("v");
    EXPECT_EQ(KvIter_Send(&senderObj, value, &result), 1);
    EXPECT_EQ(result, value);
    Kv_XDECREF(result);
    EXPECT_EQ(KvIter_Send(&senderObj, Kv_False, &result), 0);   // the iterator returned
    EXPECT_EQ(result, Kv_None);
    Kv_XDECREF(result);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    // Two entries, for the string and for False. The first call, with None, advanced the iterator
    // without using the send method.
    EXPECT_EQ(callLog, (std::vector<std::string>{"send", "send"}));
    // This variant returns the status and the object together instead of through an output
    // pointer. The object is a new reference and has to be released as before.
    KvIterSendPair pair = _KvIter_Send(&senderObj, value);
    EXPECT_EQ(pair.status, 1);
    EXPECT_EQ(pair.object, value);
    Kv_XDECREF(pair.object);
    Kv_DECREF(value);
}

// ---- buffers ------------------------------------------------------------------------------------------------

TEST_F(AbstractTest, FillInfoFollowsTheRequest) {
    char bytes[6] = "hello";
    KvBufferView view;
    // For a request with shape and strides these point at the view's own byte_len and itemsize,
    // here 5 and 1, so nothing is allocated. A copied view would still point into the original
    // one.
    ASSERT_EQ(KvBuffer_FillInfo(&view, Kv_None, bytes, 5, 0, KvBUF_FULL_RO), 0);
    EXPECT_STREQ(view.format, "B");
    EXPECT_EQ(view.ndim, 1);
    EXPECT_EQ(view.shape, &view.byte_len);
    EXPECT_EQ(view.strides, &view.itemsize);
    EXPECT_EQ(view.obj, Kv_None);
    KvBuffer_Release(&view);
    EXPECT_EQ(view.obj, nullptr);
    KvBuffer_Release(&view);   // a second release does nothing

    // Without an owner there is no reference to hold. Strides and format were not asked for and
    // have to be null, not left over from the earlier use of the same view.
    ASSERT_EQ(KvBuffer_FillInfo(&view, nullptr, bytes, 5, 0, KvBUF_ND), 0);
    EXPECT_EQ(view.shape, &view.byte_len);
    EXPECT_EQ(view.strides, nullptr);
    EXPECT_EQ(view.format, nullptr);
    // The fifth argument marks the memory as read-only, which conflicts with the request for a
    // writable view.
    EXPECT_EQ(KvBuffer_FillInfo(&view, nullptr, bytes, 5, 1, KvBUF_WRITABLE), -1);
    expectRaised(KvExc_BufferError, "Object is not writable.");
    EXPECT_EQ(KvBuffer_FillInfo(nullptr, nullptr, bytes, 5, 0, 0), -1);
    expectRaised(KvExc_BufferError, "KvBuffer_FillInfo: view==NULL argument is obsolete");
    EXPECT_EQ(KvBuffer_FillInfo(&view, nullptr, bytes, 5, 0, KvBUF_READ), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    KvErr_Clear();
}

TEST_F(AbstractTest, ContiguityOfHandMadeViews) {
    // For 2 x 3 elements of 4 bytes, row-major strides are 3 * 4 = 12 and 4, column-major ones are
    // 4 and 2 * 4 = 8. In the last case both strides are doubled row-major values, which leaves
    // gaps, so no order fits.
    struct Case {
        Kv_ssize_t shape[2], strides[2], byte_len;
        bool rowMajor, columnMajor;
    } cases[] = {
        {{2, 3}, {12, 4}, 24, true, false},
        {{2, 3}, {4, 8}, 24, false, true},
        {{1, 3}, {100, 4}, 12, true, true},   // extent-1 dimensions never decide
        {{2, 3}, {100, 200}, 0, true, true},  // empty views are contiguous in every order
        {{2, 3}, {24, 8}, 24, false, false},
    };
    for (const Case &c : cases) {
        // Zeroing the view leaves the fields that are not set below, such as the owner and the
        // suboffsets, null.
        KvBufferView v{};
        Kv_ssize_t shape[2] = {c.shape[0], c.shape[1]}, strides[2] = {c.strides[0], c.strides[1]};
        v.itemsize = 4;
        v.ndim = 2;
        v.byte_len = c.byte_len;
        v.shape = shape;
        v.strides = strides;
        EXPECT_EQ(KvBuffer_IsContiguous(&v, 'C'), c.rowMajor) << c.strides[0] << "," << c.strides[1];
        EXPECT_EQ(KvBuffer_IsContiguous(&v, 'F'), c.columnMajor) << c.strides[0] << "," << c.strides[1];
        EXPECT_EQ(KvBuffer_IsContiguous(&v, 'A'), c.rowMajor || c.columnMajor);
        // An unknown order letter gives 0 even for a view that is contiguous in both orders.
        EXPECT_EQ(KvBuffer_IsContiguous(&v, 'X'), 0);
    }
    Kv_ssize_t shape[2] = {2, 3}, strides[2];
    KvBuffer_FillContiguousStrides(2, shape, strides, 4, 'C');
    EXPECT_EQ(strides[0], 12);
    EXPECT_EQ(strides[1], 4);
    KvBuffer_FillContiguousStrides(2, shape, strides, 4, 'F');
    EXPECT_EQ(strides[0], 4);
    EXPECT_EQ(strides[1], 8);
}

TEST_F(AbstractTest, GetPointerOnAShapeOnlyViewUsesRowMajorStrides) {
    char data[24];
    Kv_ssize_t shape[2] = {2, 3};
    KvBufferView v{};
    v.data = data;
    v.itemsize = 4;
    v.ndim = 2;
    v.byte_len = 24;
    v.shape = shape;
    // Element (1, 2) with row-major strides of 12 and 4 lies at 1 * 12 + 2 * 4 = 20. The strides
    // of the view are null, so the call has to work them out from the shape.
    Kv_ssize_t index[2] = {1, 2};
    EXPECT_EQ(KvBuffer_GetPointer(&v, index), data + 20);
}

TEST_F(AbstractTest, GetBufferRejectsDirectionFlagsAlone) {
    char data[4] = {};
    static ExporterObject exporter = {KvObject_HEAD_INIT(&ExporterType), data, 1, 1, {4, 0}, {1, 0}, 4, 0};
    KvBufferView view;
    EXPECT_EQ(KvObject_GetBuffer(reinterpret_cast<KvObject *>(&exporter), &view, KvBUF_READ), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_SystemError);
    KvErr_Clear();
    ASSERT_EQ(KvObject_GetBuffer(reinterpret_cast<KvObject *>(&exporter), &view, KvBUF_READ | KvBUF_WRITE), 0);
    // The exporter saw both direction flags combined, so the library passed the request on
    // unchanged.
    EXPECT_EQ(exporter.lastFlags, 0x300);
    KvBuffer_Release(&view);
    EXPECT_EQ(KvObject_GetBuffer(&plain1, &view, KvBUF_SIMPLE), -1);
    expectRaised(KvExc_TypeError, "a bytes-like object is required, not 'Plain1'");
    EXPECT_EQ(KvObject_CheckBuffer(&plain1), 0);
}

TEST_F(AbstractTest, ReleaseForAnotherInterpreterReportsARefusedQueue) {
    if (have("_KvEval_AddPendingCall")) GTEST_SKIP() << "needs a pending-call queue that refuses";
    // Without a pending-call queue nothing can be scheduled: the release must say so and
    // leave the view held.
    alignas(64) static unsigned char otherInterp[64];
    char data[4] = {};
    static ExporterObject exporter = {KvObject_HEAD_INIT(&ExporterType), data, 1, 1, {4, 0}, {1, 0}, 4, 0};
    KvBufferView view;
    ASSERT_EQ(KvObject_GetBuffer(reinterpret_cast<KvObject *>(&exporter), &view, KvBUF_SIMPLE), 0);
    // The zeroed block only has to be a different interpreter pointer from the current one, which
    // sends the release to the queue instead of doing it at once.
    EXPECT_EQ(_KvBuffer_ReleaseInInterpreter(reinterpret_cast<KvInterpreterState *>(otherInterp), &view), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_BufferError);
    KvErr_Clear();
    // After the refusal the view still names its exporter, so the reference is not lost and the
    // release can be repeated, as happens next.
    EXPECT_EQ(view.obj, reinterpret_cast<KvObject *>(&exporter));
    // In its own interpreter the release happens at once.
    EXPECT_EQ(_KvBuffer_ReleaseInInterpreter(_KvThreadState_GET()->interp, &view), 0);
    EXPECT_EQ(view.obj, nullptr);
}

TEST_F(AbstractTest, CopyDataWalksStridedViewsAndRefusesMismatchedShapes) {
    // Source: 2 x 3 contiguous bytes. Destination: 2 x 3 with every other byte skipped.
    static char src[6] = {1, 2, 3, 4, 5, 6};
    static char dst[12] = {};
    static char small[6] = {};
    // Strides of 3 and 1 place the rows directly after each other, so element (1, 0) is byte 3 of
    // the source, with the value 4.
    static ExporterObject source = {KvObject_HEAD_INIT(&ExporterType), src, 2, 1, {2, 3}, {3, 1}, 6, 0};
    // Element (i, j) lies at 6 * i + 2 * j, so the value 4 from (1, 0) goes to byte 6 and the last
    // one to byte 10. The odd bytes belong to no element and must stay 0.
    static ExporterObject strided = {KvObject_HEAD_INIT(&ExporterType), dst, 2, 1, {2, 3}, {6, 2}, 6, 0};
    static ExporterObject transposed = {KvObject_HEAD_INIT(&ExporterType), small, 2, 1, {3, 2}, {1, 6}, 6, 0};
    // The destination comes first and the source second.
    ASSERT_EQ(KvObject_CopyData(reinterpret_cast<KvObject *>(&strided), reinterpret_cast<KvObject *>(&source)), 0);
    const char expected[12] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    EXPECT_EQ(std::memcmp(dst, expected, 12), 0);

    // Same byte count, different shape, not contiguous: nothing is written.
    EXPECT_EQ(KvObject_CopyData(reinterpret_cast<KvObject *>(&transposed), reinterpret_cast<KvObject *>(&source)), -1);
    ASSERT_EQ(KvErr_Occurred(), KvExc_BufferError);
    KvErr_Clear();
    const char zeros[6] = {};
    EXPECT_EQ(std::memcmp(small, zeros, 6), 0);

    // The message names both sides, whichever of them lacks the buffer suite; here it is the
    // destination.
    EXPECT_EQ(KvObject_CopyData(&plain1, reinterpret_cast<KvObject *>(&source)), -1);
    expectRaised(KvExc_TypeError, "both destination and source must be bytes-like objects");
}

TEST_F(AbstractTest, FromContiguousLeavesAPartialElementUnwritten) {
    char data[16];
    // The fill value does not occur in the source, so any byte that is written shows up.
    std::memset(data, 0x55, sizeof data);
    // Two elements of 4 bytes placed 8 apart use bytes 0 to 3 and 8 to 11. That is 8 bytes of
    // content, although they span more of the array.
    Kv_ssize_t shape[1] = {2}, strides[1] = {8};
    KvBufferView v{};
    v.data = data;
    v.itemsize = 4;
    v.ndim = 1;
    v.byte_len = 8;
    v.shape = shape;
    v.strides = strides;
    const char src[6] = {1, 2, 3, 4, 5, 6};
    // Six bytes hold one whole element of 4 and 2 left over. The call succeeds all the same and
    // copies whole elements only, here one.
    ASSERT_EQ(KvBuffer_FromContiguous(&v, src, 6, 'C'), 0);
    const char first[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(data, first, 4), 0);
    // This range covers the gap after the first element, the second element, which received just
    // half its bytes from the source, and the tail of the array.
    for (int i = 4; i < 16; i++) EXPECT_EQ(data[i], 0x55) << i;
}

}  // namespace
