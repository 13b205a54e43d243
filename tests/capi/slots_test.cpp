// tests/capi/slots_test.cpp: slot arrays and the slot iterator, the slot table, heap types
// from specs, slot wrappers and dispatchers kept in step in both directions, struct
// sequences, the mapping proxy and the method-wrapper.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/typeslots.h"
#include "internal/typeobject.h"
#include "internal/state.h"
#include "test_support.h"

// Ints arrive with the numbers subsystem; tests that need them skip until then.
#pragma weak KvLong_FromSsize_t

namespace {

bool haveInts() { return &KvLong_FromSsize_t != nullptr; }

// Takes over the reference it is given, so it can wrap a call that returns a new reference
// directly. A borrowed reference must go through Kv_NEWREF or Kv_XNEWREF first, otherwise the
// release here would take away a count that belongs to someone else.
std::string utf8(KvObject *owned) {
    // A null argument means the wrapped call failed. Its exception is dropped and the placeholder
    // text makes the comparison fail with a readable value, without leaving an error pending for
    // the next call.
    if (!owned) {
        KvErr_Clear();
        return "<error>";
    }
    const char *u = KvUnicode_AsUTF8(owned);
    // The characters are copied into the string before the reference is released, because u may
    // point into the object itself.
    std::string out = u ? u : "<error>";
    Kv_DECREF(owned);
    return out;
}

// The pending exception's class name and message ("" when none); the error is cleared.
std::string takeError() {
    // Fetching the exception also takes it out of the thread state, so exc is owned here and must
    // be released. Tests rely on this clearing: a call made with an old error still pending could
    // not be judged by its own error.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "";
    // The separator is added even when the message is empty, so a bare StopIteration comes out as
    // "StopIteration: " with a trailing space.
    std::string out = std::string(KV_TYPE(exc)->tp_name) + ": " + utf8(KvObject_Str(exc));
    Kv_DECREF(exc);
    return out;
}

// The record starts zeroed and only the id, flags and pointer are filled in. A size slot built
// with a null value therefore carries size 0, and a test that wants another size has to set
// sl_size afterwards.
KvSlotRecord rec(uint16_t id, const void *value, uint16_t flags = 0) {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_ptr = const_cast<void *>(value);
    return r;
}
KvSlotRecord recEnd() { return rec(Kv_slot_end, nullptr); }

// Makes distinct non-null values, for example fn(1) is 0x1010 and fn(2) is 0x1020. They are not
// real functions and must only go into arrays that are walked or rejected, never into a type whose
// slot gets called.
const void *fn(int i) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

// Runs a checking pass: the ids delivered, then "!" and the error when one was raised.
std::vector<std::string> drain(KvSlotIterator *it) {
    std::vector<std::string> out;
    // The iterator returns nonzero for an error too and marks it with the invalid id, so the id
    // has to be tested before it is recorded. The walk ends at the first error, which means an
    // error is the last item of the list.
    while (_KvSlotIterator_Next(it)) {
        if (it->current.sl_id == Kv_slot_invalid) {
            out.push_back("!" + takeError());
            return out;
        }
        out.push_back(std::to_string(it->current.sl_id));
    }
    // Reached only when the walk ran out of slots by itself; the iterator must then say it is
    // finished. The error path returns earlier and skips this check.
    EXPECT_TRUE(it->state & KvSlotIterator_FINISHED);
    return out;
}

using Ids = std::vector<std::string>;

// ---- the slot iterator ---------------------------------------------------------------

TEST(SlotIterator, LegacyEntriesMapByKindAndKeepLow16Bits) {
    // Old slot numbers mean different things by array kind: 2 becomes 89 in a type array and 85 in
    // a module array. Only the low 16 bits count, so 0x10005 is read as 5. The last row, 0xFFFF,
    // is 65535, the id the iterator itself uses to signal errors, and it has to be refused as
    // input.
    struct Case {
        const char *what;
        int kind;
        int32_t id;
        Ids expected;
    } cases[] = {
        {"high bits ignored", KvSlotKind_LEGACY_TYPE, 0x10005, {"5"}},
        {"type: 2 is bf_releasebuffer", KvSlotKind_LEGACY_TYPE, 2, {"89"}},
        {"module: 2 is mod_exec", KvSlotKind_LEGACY_MODULE, 2, {"85"}},
        {"type: 4 is mp_length", KvSlotKind_LEGACY_TYPE, 4, {"91"}},
        {"module: 1 is mod_create", KvSlotKind_LEGACY_MODULE, 1, {"84"}},
        {"module id in a type", KvSlotKind_LEGACY_TYPE, Kv_mod_exec,
         {"!SystemError: invalid type slot 85 (Kv_mod_exec)"}},
        {"type id in a module", KvSlotKind_LEGACY_MODULE, Kv_tp_repr,
         {"!SystemError: invalid module slot 66 (Kv_tp_repr)"}},
        {"beyond the table", KvSlotKind_LEGACY_TYPE, 500, {"!SystemError: unknown type slot ID 500"}},
        {"the invalid id", KvSlotKind_LEGACY_TYPE, 0xFFFF, {"!SystemError: invalid slot (Kv_slot_invalid, 65535)"}},
    };
    for (const Case &c : cases) {
        // The value is non-null so that a row can fail only because of its id. The entry with id 0
        // ends the array.
        KvSlotEntry entries[] = {{c.id, const_cast<void *>(fn(1))}, {0, nullptr}};
        KvSlotIterator it;
        _KvSlotIterator_InitLegacy(&it, entries, c.kind);
        EXPECT_EQ(drain(&it), c.expected) << c.what;
    }
}

TEST(SlotIterator, GenericRecordsNestingOptionalAndEndFlags) {
    // Nested arrays are walked at the place where they are named, so the order is repr (66), then
    // str (70) from inner, hash (59) from legacyInner, and last iter (62) from the outer array.
    // The null nested array and the optional unknown id 500 add nothing.
    KvSlotRecord inner[] = {rec(Kv_tp_str, fn(2)), recEnd()};
    KvSlotEntry legacyInner[] = {{Kv_tp_hash, const_cast<void *>(fn(3))}, {0, nullptr}};
    KvSlotRecord nested[] = {
        rec(Kv_tp_repr, fn(1)),
        rec(Kv_slot_subslots, inner),
        rec(Kv_slot_subslots, nullptr),          // a null nested array is skipped
        rec(Kv_tp_slots, legacyInner),
        rec(500, fn(4), KvSlot_OPTIONAL),        // unknown but optional: skipped
        rec(Kv_tp_iter, fn(5)),
        recEnd(),
    };
    KvSlotIterator it;
    _KvSlotIterator_Init(&it, nested, 0);
    // Seen slots are recorded while the walk goes on, so the same question that is answered no
    // here can be answered yes only after the array has been drained. Slots found in nested arrays
    // count as seen as well.
    EXPECT_FALSE(_KvSlotIterator_SawSlot(&it, Kv_tp_repr));
    EXPECT_EQ(drain(&it), (Ids{"66", "70", "59", "62"}));
    EXPECT_TRUE(_KvSlotIterator_SawSlot(&it, Kv_tp_str));
    EXPECT_FALSE(_KvSlotIterator_SawSlot(&it, Kv_tp_call));

    // The second pass sees the same slots in the same order, without checks.
    _KvSlotIterator_Rewind(&it, nested);
    EXPECT_FALSE(it.state & KvSlotIterator_CHECKING);
    EXPECT_EQ(drain(&it), (Ids{"66", "70", "59", "62"}));

    // The end marker takes no flags. The error comes only when the walk gets there, so the repr
    // slot before it has already been delivered and a caller must be ready to undo work done for
    // earlier slots.
    KvSlotRecord badEnd[] = {rec(Kv_tp_repr, fn(1)), rec(Kv_slot_end, nullptr, KvSlot_OPTIONAL)};
    _KvSlotIterator_Init(&it, badEnd, 0);
    EXPECT_EQ(drain(&it), (Ids{"66", "!SystemError: invalid flags for Kv_slot_end: 0x1"}));
}

TEST(SlotIterator, FourNestedLevelsWorkAFifthFails) {
    // levels[k] opens levels[k + 1]; the innermost holds one real slot.
    KvSlotRecord levels[6][2];
    // The second cell of each array is its end marker, so after returning from a nested array the
    // walk finds nothing more on that level.
    for (int k = 0; k < 6; k++) levels[k][1] = recEnd();
    levels[5][0] = rec(Kv_tp_repr, fn(1));
    for (int k = 4; k >= 0; k--) levels[k][0] = rec(Kv_slot_subslots, levels[k + 1]);
    KvSlotIterator it;
    // Starting at levels[1], the walk opens levels 2, 3, 4 and 5, which is four nested arrays.
    // Starting at levels[0] it would have to open five, and it fails before reaching the innermost
    // array, so the expected list holds no "66".
    _KvSlotIterator_Init(&it, levels[1], 0);   // outermost + four below
    EXPECT_EQ(drain(&it), (Ids{"66"}));
    _KvSlotIterator_Init(&it, levels[0], 0);   // one level too many
    EXPECT_EQ(drain(&it), (Ids{"!SystemError: Kv_slot_subslots (slot 92): too many levels of nested slots"}));
}

TEST(SlotIterator, NullAndDuplicateRules) {
    KvSlotIterator it;
    // Legacy arrays: a repeated or null function slot passes silently; a repeated doc fails.
    KvSlotEntry twoRepr[] = {{Kv_tp_repr, const_cast<void *>(fn(1))}, {Kv_tp_repr, nullptr}, {0, nullptr}};
    // The plain 0 and 1 given as the kind in this test select type and module arrays, as the
    // wording of the errors below shows.
    _KvSlotIterator_InitLegacy(&it, twoRepr, 0);
    EXPECT_EQ(drain(&it), (Ids{"66", "66"}));

    KvSlotEntry twoDoc[] = {{Kv_tp_doc, const_cast<char *>("a")}, {Kv_tp_doc, const_cast<char *>("b")}, {0, nullptr}};
    _KvSlotIterator_InitLegacy(&it, twoDoc, 0);
    // The owner's name has to be set after the iterator is initialised, because initialising
    // resets it: the next pass over the same array reports the duplicate without a name.
    it.owner_name = "mod.Point";
    EXPECT_EQ(drain(&it), (Ids{"56", "!SystemError: type mod.Point has multiple Kv_tp_doc (56) slots"}));
    _KvSlotIterator_InitLegacy(&it, twoDoc, 0);
    EXPECT_EQ(drain(&it), (Ids{"56", "!SystemError: type has multiple Kv_tp_doc (56) slots"}));

    // A null member table is refused even in a legacy array, unlike the null function slot above,
    // which passes without a warning.
    KvSlotEntry nullMembers[] = {{Kv_tp_members, nullptr}, {0, nullptr}};
    _KvSlotIterator_InitLegacy(&it, nullMembers, 0);
    EXPECT_EQ(drain(&it), (Ids{"!SystemError: NULL not allowed for slot Kv_tp_members"}));

    // Module arrays: exec may repeat, a second create may not.
    KvSlotEntry twoExec[] = {{Kv_mod_exec, const_cast<void *>(fn(1))}, {Kv_mod_exec, const_cast<void *>(fn(2))}, {0, nullptr}};
    _KvSlotIterator_InitLegacy(&it, twoExec, 1);
    EXPECT_EQ(drain(&it), (Ids{"85", "85"}));
    KvSlotEntry twoCreate[] = {{Kv_mod_create, const_cast<void *>(fn(1))}, {Kv_mod_create, const_cast<void *>(fn(2))}, {0, nullptr}};
    _KvSlotIterator_InitLegacy(&it, twoCreate, 1);
    EXPECT_EQ(drain(&it), (Ids{"84", "!SystemError: module has multiple Kv_mod_create (84) slots"}));

    // Generic arrays: tables must be static, and deprecated forms warn but pass.
    static KvMethodEntry methods[] = {{nullptr, nullptr, 0, nullptr}};
    // The table is the same static object in both records and only the flag differs. The check
    // goes by the flag alone, so a generic array must state it even for a table that is static.
    KvSlotRecord methodsNotStatic[] = {rec(Kv_tp_methods, methods), recEnd()};
    _KvSlotIterator_Init(&it, methodsNotStatic, 0);
    EXPECT_EQ(drain(&it), (Ids{"!SystemError: Kv_tp_methods requires KvSlot_STATIC"}));
    KvSlotRecord methodsStatic[] = {rec(Kv_tp_methods, methods, KvSlot_STATIC), recEnd()};
    _KvSlotIterator_Init(&it, methodsStatic, 0);
    EXPECT_EQ(drain(&it), (Ids{"64"}));

    // The second record breaks two rules at once, being a repeat and having a null value. Both
    // give a warning in generic arrays, and the slot is still delivered twice.
    KvSlotRecord repeated[] = {rec(Kv_tp_repr, fn(1)), rec(Kv_tp_repr, nullptr), recEnd()};
    _KvSlotIterator_Init(&it, repeated, 0);
    // The guard has to exist before the walk so that the deprecation warnings are not filtered
    // out. The flush comes before the capture is read, so that text still held in a buffer is part
    // of it.
    kvtest::ShowAllWarnings show;
    testing::internal::CaptureStderr();
    Ids got = drain(&it);
    kvtest::flushStderr();
    std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (Ids{"66", "66"}));
    EXPECT_NE(warned.find("NULL value in slot Kv_tp_repr is deprecated"), std::string::npos) << warned;
    EXPECT_NE(warned.find("type has multiple Kv_tp_repr (66) slots. This is deprecated."), std::string::npos)
        << warned;
}

TEST(SlotIterator, NamesTable) {
    EXPECT_STREQ(_KvSlot_names[0], "Kv_slot_end");
    // Low numbers that differ by array kind carry both names, joined by a slash. An id outside the
    // table, such as 111 below, gets a placeholder from _KvSlot_Name, while indexing the array
    // directly has no such protection.
    EXPECT_STREQ(_KvSlot_names[2], "Kv_bf_releasebuffer/Kv_mod_exec");
    EXPECT_STREQ(_KvSlot_names[Kv_nb_xor], "Kv_nb_xor");
    EXPECT_STREQ(_KvSlot_names[Kv_tp_alloc], "Kv_tp_alloc");
    EXPECT_STREQ(_KvSlot_names[Kv_tp_token], "Kv_tp_token");
    EXPECT_STREQ(_KvSlot_names[Kv_mod_token], "Kv_mod_token");
    EXPECT_STREQ(_KvSlot_Name(111), "<unknown_slot>");
}

// ---- the slot definition table --------------------------------------------------------

TEST(SlotTable, RowsDocsAndSharedNames) {
    // The row numbers used in this test (0, 4, 6, 23, 80 and 84) are positions in the table, so
    // inserting or moving a row means updating them here as well.
    EXPECT_STREQ(_KvSlotDefs[0].name, "__getattribute__");
    EXPECT_STREQ(_KvSlotDefs[KvSlotDef_COUNT - 1].name, "__imul__");
    // One extra row with a null name follows the counted ones, so the table can be walked either
    // by count or up to that null.
    EXPECT_EQ(_KvSlotDefs[KvSlotDef_COUNT].name, nullptr);
    EXPECT_STREQ(_KvSlotDefs[0].doc, "");
    EXPECT_STREQ(_KvSlotDefs[4].doc, "__repr__($self, /)\n--\n\nReturn repr(self).");
    EXPECT_EQ(_KvSlotDefs[6].flags, KvSlotDef_KEYWORDS);   // __call__
    EXPECT_EQ(_KvSlotDefs[23].flags, KvSlotDef_KEYWORDS);  // __init__

    // Exactly these names have two rows; every other name has one.
    std::vector<std::string> twice = {"__getattribute__", "__getattr__", "__setattr__", "__delattr__",
                                      "__add__", "__mul__", "__rmul__", "__iadd__", "__imul__",
                                      "__len__", "__getitem__", "__setitem__", "__delitem__"};
    for (int i = 0; i < KvSlotDef_COUNT; i++) {
        int n = 0;
        // Each row is also compared with itself, so a name that occurs once gives 1 and a name
        // with two rows gives 2.
        for (int j = 0; j < KvSlotDef_COUNT; j++)
            n += std::string(_KvSlotDefs[i].name) == _KvSlotDefs[j].name;
        bool expectTwo = std::find(twice.begin(), twice.end(), _KvSlotDefs[i].name) != twice.end();
        EXPECT_EQ(n, expectTwo ? 2 : 1) << _KvSlotDefs[i].name;
    }
    // Rows of one slot are adjacent.
    for (int i = 0; i < KvSlotDef_COUNT; i++)
        for (int j = i + 2; j < KvSlotDef_COUNT; j++)
            if (_KvSlotDefs[i].slot.suite == _KvSlotDefs[j].slot.suite &&
                _KvSlotDefs[i].slot.offset == _KvSlotDefs[j].slot.offset) {
                // Direct neighbours need no check, which is why j starts two rows on. If rows 10
                // and 12 served one slot, row 11 would have to have the same offset, so a row of
                // another offset cannot sit between them.
                EXPECT_EQ(_KvSlotDefs[j - 1].slot.offset, _KvSlotDefs[i].slot.offset) << i << " " << j;
            }
    // Shared names are one object.
    EXPECT_EQ(_KvSlotDef_NameObject(&_KvSlotDefs[80]), _KvSlotDef_NameObject(&_KvSlotDefs[84]));
    // Interning gives the one shared object for this text, so comparing pointers shows that the
    // table holds the interned name and that names can be matched by identity.
    KvObject *interned = KvUnicode_InternFromString("__len__");
    EXPECT_EQ(interned, _KvSlotDefs[80].name_object);
    Kv_XDECREF(interned);
}

// ---- a native type made from a spec ----------------------------------------------------

struct Point {
    // The object header comes first so that a Point pointer can be used as a KvObject pointer. The
    // spec takes its size from this struct and the member table takes the offset of label from it.
    KvObject ob_base;
    KvObject *label;
};

KvObject *pointRepr(KvObject *self) { return KvUnicode_FromString("<point>"); }
KvObject *pointStr(KvObject *self) { return KvUnicode_FromString("point-str"); }
// Allocates through the type it is given and touches neither label nor the arguments, so other
// types in these tests with a different layout can use it too. Calling it directly also means that
// no __init__ runs.
KvObject *pointNew(KvTypeObject *type, KvObject *, KvObject *) { return type->tp_alloc(type, 0); }

KvMemberEntry pointMembers[] = {
    {"label", Kv_T_OBJREF_OR_NONE, offsetof(Point, label), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The doc text begins with a signature line closed by "--" and a blank line. That part is cut off,
// so the type's __doc__ is only "A point.".
KvSlotEntry pointSlots[] = {
    {Kv_tp_repr, reinterpret_cast<void *>(pointRepr)},
    {Kv_tp_str, reinterpret_cast<void *>(pointStr)},
    {Kv_tp_new, reinterpret_cast<void *>(pointNew)},
    {Kv_tp_members, pointMembers},
    {Kv_tp_doc, const_cast<char *>("Point(x)\n--\n\nA point.")},
    {0, nullptr},
};

// The name is split at its last dot: "pkg.mod.Point" gives the module "pkg.mod" and the name
// "Point", while tp_name keeps the whole text. The base-type flag is needed because tests derive
// subclasses from it.
KvType_Spec pointSpec = {"pkg.mod.Point", sizeof(Point), 0, Kv_TPFLAGS_BASETYPE, pointSlots};

// Builds a new type for every test, so a test may replace special methods in its dict without
// disturbing the next one. On the way out it also fails a test that left an exception pending.
struct SpecTypes : ::testing::Test {
    KvTypeObject *point = nullptr;
    void SetUp() override {
        point = reinterpret_cast<KvTypeObject *>(KvType_FromSpec(&pointSpec));
        ASSERT_NE(point, nullptr) << takeError();
    }
    void TearDown() override {
        Kv_XDECREF(point);
        EXPECT_EQ(KvErr_Occurred(), nullptr) << takeError();
    }
    // The dict is borrowed from the type and must not be released. Entries read from it with
    // KvDict_GetItemString are borrowed too.
    KvObject *dict() { return _KvType_BorrowDict(point); }
    KvObject *newPoint() { return point->tp_new(point, nullptr, nullptr); }
};

TEST_F(SpecTypes, NamesModuleDocAndSlots) {
    EXPECT_TRUE(point->tp_flags & Kv_TPFLAGS_HEAPTYPE);
    EXPECT_TRUE(point->tp_flags & Kv_TPFLAGS_READY);
    EXPECT_STREQ(point->tp_name, "pkg.mod.Point");
    EXPECT_EQ(utf8(KvType_GetName(point)), "Point");
    EXPECT_EQ(utf8(KvType_GetQualName(point)), "Point");
    // The dict lookup gives a borrowed reference, so one is added for utf8 to release. The X form
    // lets a missing key through as null, which then shows up as "<error>".
    EXPECT_EQ(utf8(Kv_XNEWREF(KvDict_GetItemString(dict(), "__module__"))), "pkg.mod");
    EXPECT_EQ(utf8(Kv_XNEWREF(KvDict_GetItemString(dict(), "__doc__"))), "A point.");
    EXPECT_EQ(point->tp_repr, pointRepr);
    EXPECT_EQ(point->tp_base, &KvBaseObject_Type);
    EXPECT_EQ(point->tp_basicsize, (Kv_ssize_t)sizeof(Point));
    // The member table was copied into the type.
    EXPECT_NE(point->tp_members, pointMembers);
    EXPECT_STREQ(point->tp_members[0].name, "label");
    // Accessors that need a module fail for a type made without one.
    EXPECT_EQ(KvType_GetModule(point), nullptr);
    EXPECT_EQ(takeError(), "TypeError: KvType_GetModule: Type 'pkg.mod.Point' has no associated module");
    EXPECT_EQ(KvType_GetModule(&KvBaseObject_Type), nullptr);
    EXPECT_EQ(takeError(), "TypeError: KvType_GetModule: Type 'object' is not a heap type");
    EXPECT_EQ(utf8(KvType_GetName(&KvDictProxy_Type)), "mappingproxy");
}

TEST_F(SpecTypes, NativeSlotsBecomeWrapperDescriptors) {
    // Borrowed from the type's dict and used until the end of the test, so nothing in this test
    // may replace or delete the __repr__ entry.
    KvObject *descr = KvDict_GetItemString(dict(), "__repr__");
    ASSERT_NE(descr, nullptr);
    ASSERT_EQ(KV_TYPE(descr), &KvWrapperDescr_Type);
    // The descriptor keeps the native function it was made from. Slot updates can use this to put
    // the function itself back into a slot instead of a dispatcher that would look the method up
    // by name.
    EXPECT_EQ(reinterpret_cast<KvWrapperDescrObject *>(descr)->d_wrapped, reinterpret_cast<void *>(pointRepr));
    EXPECT_EQ(utf8(KvObject_Repr(descr)), "<slot wrapper '__repr__' of 'pkg.mod.Point' objects>");

    KvObject *p = newPoint();
    ASSERT_NE(p, nullptr) << takeError();
    // Through the descriptor and through a method-wrapper bound to the instance.
    KvObject *args = KvTuple_Pack(1, p);
    // Called through the descriptor, the first item of the tuple is the object to work on. The
    // method-wrapper below already holds its object and is called with an empty tuple.
    EXPECT_EQ(utf8(KvObject_Call(descr, args, nullptr)), "<point>");
    Kv_DECREF(args);
    KvObject *bound = KvObject_GetAttrString(p, "__str__");
    ASSERT_NE(bound, nullptr) << takeError();
    EXPECT_EQ(KV_TYPE(bound), &_KvMethodWrapper_Type);
    KvObject *noArgs = KvTuple_New(0);
    EXPECT_EQ(utf8(KvObject_Call(bound, noArgs, nullptr)), "point-str");
    // A slot wrapper without keywords refuses them.
    KvObject *kw = KvDict_New();
    // The value is of no interest; any non-empty keyword dict must be refused before the wrapped
    // function is called.
    KvDict_SetItemString(kw, "x", noArgs);
    EXPECT_EQ(KvObject_Call(bound, noArgs, kw), nullptr);
    EXPECT_EQ(takeError(), "TypeError: wrapper __str__() takes no keyword arguments");
    Kv_DECREF(kw);
    // Two method-wrappers of one slot and one object are equal; of different objects not.
    KvObject *bound2 = KvObject_GetAttrString(p, "__str__");
    KvObject *q = newPoint();
    KvObject *other = KvObject_GetAttrString(q, "__str__");
    EXPECT_EQ(KvObject_RichCompareBool(bound, bound2, KvCmp_EQUAL), 1);
    EXPECT_EQ(KvObject_RichCompareBool(bound, other, KvCmp_EQUAL), 0);
    // Equal objects must have equal hashes, otherwise two method-wrappers that compare equal could
    // end up as separate dict keys.
    EXPECT_EQ(KvObject_Hash(bound), KvObject_Hash(bound2));
    Kv_XDECREF(other);
    Kv_XDECREF(q);
    Kv_XDECREF(bound2);
    // A wrapper descriptor applied to the wrong kind of object.
    args = KvTuple_Pack(1, noArgs);
    EXPECT_EQ(KvObject_Call(descr, args, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: descriptor '__repr__' requires a 'pkg.mod.Point' object but received a 'tuple'");
    Kv_DECREF(args);
    Kv_DECREF(noArgs);
    Kv_DECREF(bound);
    Kv_DECREF(p);
}

// A method written "in Kavrel" for these tests: a method descriptor whose native function
// stands in for a Kavrel-level special method.
KvObject *greet(KvObject *self, KvObject *) { return KvUnicode_FromString("from-dict"); }
// Gets the name that was not found as its single argument and puts it into the result, so a test
// can see both that the hook ran and which name it was asked for.
KvObject *fallback(KvObject *self, KvObject *name) {
    return KvUnicode_FromFormat("missing:%U", name);
}
KvMethodEntry greetEntry = {"__str__", KV_CFUNC(greet), METH_ZEROARGS, nullptr};
KvMethodEntry fallbackEntry = {"__getattr__", KV_CFUNC(fallback), METH_ONEARG, nullptr};

// Does the steps of a class attribute assignment one by one: change the dict, mark the type as
// modified, then recompute the slots for that name. A null value deletes the entry. The caller
// keeps its own reference to value, and a failure in the dict step returns before the slots are
// touched.
int setSpecial(KvTypeObject *type, const char *name, KvObject *value) {
    // The key is interned, as the names in the slot table are, so the slot update gets the same
    // object for a special name that the table holds.
    KvObject *key = KvUnicode_InternFromString(name);
    int rc = value ? KvDict_SetItem(_KvType_BorrowDict(type), key, value)
                   : KvDict_DelItem(_KvType_BorrowDict(type), key);
    if (rc == 0) {
        // The type is marked as modified before the slots are updated, so that the lookups made by
        // the update see the new dict content and not a remembered older result.
        KvType_Modified(type);
        rc = _KvType_UpdateSlot(type, key);
    }
    Kv_DECREF(key);
    return rc;
}

TEST_F(SpecTypes, SpecialMethodsInTheDictReachNativeSlots) {
    // A subclass that inherits __str__ and one that defines its own.
    KvSlotEntry noSlots[] = {{0, nullptr}};
    KvType_Spec subSpec = {"pkg.mod.Sub", 0, 0, Kv_TPFLAGS_BASETYPE, noSlots};
    KvObject *sub = KvType_FromSpecWithBases(&subSpec, reinterpret_cast<KvObject *>(point));
    ASSERT_NE(sub, nullptr) << takeError();
    KvTypeObject *subT = reinterpret_cast<KvTypeObject *>(sub);
    // The subclass deliberately uses pointRepr for its str slot. Its value then differs from the
    // inherited pointStr, so the later check can tell an own definition from an inherited one.
    KvSlotEntry ownStr[] = {{Kv_tp_str, reinterpret_cast<void *>(pointRepr)}, {0, nullptr}};
    KvType_Spec ownSpec = {"pkg.mod.Own", 0, 0, 0, ownStr};
    KvObject *own = KvType_FromSpecWithBases(&ownSpec, reinterpret_cast<KvObject *>(point));
    ASSERT_NE(own, nullptr) << takeError();
    KvTypeObject *ownT = reinterpret_cast<KvTypeObject *>(own);
    EXPECT_EQ(subT->tp_str, pointStr);

    KvObject *method = KvDescr_NewMethod(point, &greetEntry);
    ASSERT_NE(method, nullptr) << takeError();
    ASSERT_EQ(setSpecial(point, "__str__", method), 0) << takeError();
    Kv_DECREF(method);
    // The method is not a wrapper around a native str function, so there is no function to copy
    // into the slot. The slot gets the general dispatcher, which looks __str__ up on the type when
    // called.
    EXPECT_EQ(point->tp_str, _KvSlot_Str);
    EXPECT_EQ(subT->tp_str, _KvSlot_Str);      // follows its base
    EXPECT_EQ(ownT->tp_str, pointRepr);        // defines __str__ itself: untouched
    KvObject *p = newPoint();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(utf8(KvObject_Str(p)), "from-dict");

    // Deleting it gives back the inherited native slot of object.
    ASSERT_EQ(setSpecial(point, "__str__", nullptr), 0) << takeError();
    // Storing the method replaced the descriptor for pointStr in the dict, so after the deletion
    // nothing leads back to pointStr. The search goes on to object, and the subclass follows
    // again.
    EXPECT_EQ(point->tp_str, KvBaseObject_Type.tp_str);
    EXPECT_EQ(subT->tp_str, KvBaseObject_Type.tp_str);

    // "__hash__" = None makes instances unhashable.
    ASSERT_EQ(setSpecial(point, "__hash__", Kv_None), 0) << takeError();
    EXPECT_EQ(point->tp_hash, KvObject_HashNotImplemented);
    EXPECT_EQ(KvObject_Hash(p), -1);
    EXPECT_EQ(takeError(), "TypeError: unhashable type: 'pkg.mod.Point'");

    // "__getattr__" installs the hook; it runs only for missing attributes.
    KvObject *hook = KvDescr_NewMethod(point, &fallbackEntry);
    ASSERT_EQ(setSpecial(point, "__getattr__", hook), 0) << takeError();
    Kv_DECREF(hook);
    EXPECT_EQ(point->tp_getattro, _KvSlot_GetAttrHook);
    // The normal lookup fails for this name first and only then is the hook called, giving
    // "missing:" followed by the name.
    EXPECT_EQ(utf8(KvObject_GetAttrString(p, "nothing")), "missing:nothing");
    EXPECT_EQ(utf8(KvObject_GetAttrString(p, "__class__") ? KvObject_Str(KvObject_GetAttrString(p, "__class__")) : nullptr),
              "<class 'pkg.mod.Point'>");
    // Once "__getattr__" is gone the hook replaces itself on first use.
    ASSERT_EQ(setSpecial(point, "__getattr__", nullptr), 0) << takeError();
    // No attribute is read between the deletion and this check, so the slot update itself has
    // already taken the hook out of the type.
    EXPECT_NE(point->tp_getattro, _KvSlot_GetAttrHook);

    // A name that is not in the table changes no slot.
    auto before = point->tp_repr;
    ASSERT_EQ(setSpecial(point, "plain", Kv_None), 0);
    EXPECT_EQ(point->tp_repr, before);

    Kv_DECREF(p);
    Kv_DECREF(own);
    Kv_DECREF(sub);
}

TEST_F(SpecTypes, InstallDispatchersFillsEveryGroup) {
    // The pointer only has to be non-null, to show that the old-style slot is emptied. Its type
    // does not match and it is never called; the cast goes through a plain function type because
    // the two signatures differ.
    point->tp_getattr = reinterpret_cast<KvGetAttrFn>(reinterpret_cast<void (*)(void)>(pointRepr));   // legacy slots are emptied
    point->tp_iternext = nullptr;
    _KvType_InstallDispatchers(point);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(point->tp_getattr, nullptr);
    EXPECT_EQ(point->tp_setattr, nullptr);
    // The slot is filled with a placeholder function and not left null, so code that tests for an
    // iterator must compare with this placeholder as well as with null.
    EXPECT_EQ(point->tp_iternext, _KvObject_IterNextUnsupported);   // no __next__ anywhere
    EXPECT_EQ(point->tp_repr, pointRepr);                           // own native slot kept
    EXPECT_EQ(point->tp_as_num->nb_add, nullptr);
}

// ---- heap types: sizes, tokens and errors ------------------------------------------------

TEST(HeapTypes, ExtraBasicSizeAndRelativeOffsets) {
    // Relative offsets count from the end of the base's part. With a base of 16 bytes, value is
    // placed at 16 + 0 and the dict pointer at 16 + 8 = 24, inside an instance of 32 bytes.
    static KvMemberEntry members[] = {
        {"__dictoffset__", Kv_T_KVSSIZET, 8, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
        {"value", Kv_T_OBJREF_OR_NONE, 0, Kv_RELATIVE_OFFSET, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    KvSlotEntry slots[] = {{Kv_tp_members, members}, {Kv_tp_token, nullptr}, {0, nullptr}};
    // A negative size asks for that many bytes on top of the base, here 16, so the spec need not
    // know how large the base is.
    KvType_Spec spec = {"m.Extra", -16, 0, 0, slots};
    KvObject *t = KvType_FromSpec(&spec);
    ASSERT_NE(t, nullptr) << takeError();
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(t);
    // Rounds the base size up to a multiple of 8: 16 stays 16, and 20 would become 24. The added
    // part starts at this rounded position, so pointers in it are aligned.
    Kv_ssize_t base = (KvBaseObject_Type.tp_basicsize + 7) & ~7;
    EXPECT_EQ(type->tp_basicsize, base + 16);
    EXPECT_EQ(KvType_GetTypeDataSize(type), 16);
    EXPECT_EQ(type->tp_dictoffset, base + 8);
    EXPECT_EQ(type->tp_members[1].offset, base);                // made absolute in the copy
    EXPECT_EQ(type->tp_members[1].flags & Kv_RELATIVE_OFFSET, 0);
    // The special member only tells the type where its dict pointer lies. It is consumed while the
    // type is built and does not become an attribute.
    EXPECT_EQ(KvDict_GetItemString(_KvType_BorrowDict(type), "__dictoffset__"), nullptr);
    // The token of a null Kv_tp_token slot is the type spec itself.
    EXPECT_EQ(kv::asHeap(type)->heap_token, &spec);
    KvTypeObject *found = nullptr;
    // The search includes the type itself, not only its bases. It returns 1 and hands out a new
    // reference when the token is found, 0 without an error when it is not, and -1 with an
    // exception for a null token.
    EXPECT_EQ(KvType_GetBaseByToken(type, &spec, &found), 1);
    EXPECT_EQ(found, type);
    Kv_XDECREF(found);
    EXPECT_EQ(KvType_GetBaseByToken(&KvBaseObject_Type, &spec, &found), 0);
    EXPECT_EQ(KvType_GetBaseByToken(type, nullptr, &found), -1);
    EXPECT_EQ(takeError(), "SystemError: KvType_GetBaseByToken called with token=NULL");
    Kv_DECREF(t);
}

TEST(HeapTypes, NameWithoutDotWarnsAndHasNoModule) {
    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec spec = {"Lonely", 0, 0, 0, slots};
    kvtest::ShowAllWarnings show;
    testing::internal::CaptureStderr();
    KvObject *t = KvType_FromSpec(&spec);
    kvtest::flushStderr();
    std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_NE(t, nullptr) << takeError();
    EXPECT_NE(warned.find("builtin type Lonely has no __module__ attribute"), std::string::npos) << warned;
    EXPECT_EQ(KvDict_GetItemString(_KvType_BorrowDict(reinterpret_cast<KvTypeObject *>(t)), "__module__"), nullptr);
    Kv_DECREF(t);
}

TEST(HeapTypes, SlotsOnlyTypesAndBasesPrecedence) {
    static char name[] = "m.FromSlots";
    KvSlotRecord slots[] = {
        rec(Kv_tp_name, name),
        rec(Kv_tp_bases, nullptr),   // replaced below
        rec(Kv_tp_base, &KvDictProxy_Type),
        recEnd(),
    };
    KvObject *bases = KvTuple_Pack(1, reinterpret_cast<KvObject *>(&KvBaseObject_Type));
    slots[1] = rec(Kv_tp_bases, bases);
    KvObject *t = KvType_FromSlots(slots);
    ASSERT_NE(t, nullptr) << takeError();
    EXPECT_EQ(reinterpret_cast<KvTypeObject *>(t)->tp_base, &KvBaseObject_Type);   // bases won
    Kv_DECREF(t);
    Kv_DECREF(bases);
}

TEST(HeapTypes, ErrorsBeforeTheTypeExists) {
    // With 16 added bytes the valid relative offsets stop before 16, so offset 16 is just past the
    // end. The same table serves the case without added bytes, where a relative offset has nothing
    // to refer to.
    static KvMemberEntry relTooFar[] = {{"x", Kv_T_OBJREF, 16, Kv_RELATIVE_OFFSET, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    static KvMemberEntry relNegative[] = {{"x", Kv_T_OBJREF, -8, Kv_RELATIVE_OFFSET, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    // Offset 16 fits into the 32 bytes that its case asks for, so only the member's type is wrong
    // and the error cannot come from the range check.
    static KvMemberEntry badSpecial[] = {{"__dictoffset__", Kv_T_INT, 16, Kv_READONLY, nullptr}, {nullptr, 0, 0, 0, nullptr}};
    static char typeName[] = "m.T";
    struct Case {
        const char *what;
        const char *name;
        int32_t basicsize;
        std::vector<KvSlotEntry> slots;
        const char *error;
    } cases[] = {
        {"no name", nullptr, 0, {}, "SystemError: Type spec does not define the name field."},
        {"two docs", "m.T", 0, {{Kv_tp_doc, const_cast<char *>("a")}, {Kv_tp_doc, const_cast<char *>("b")}},
         "SystemError: type m.T has multiple Kv_tp_doc (56) slots"},
        {"name slot in a spec", "m.T", 0, {{Kv_tp_name, typeName}}, "SystemError: Kv_tp_name must not be used with KvType_Spec"},
        {"relative offset at the end", "m.T", -16, {{Kv_tp_members, relTooFar}},
         "SystemError: Member offset out of range (0..extra_basicsize)"},
        {"relative offset without extension", "m.T", 0, {{Kv_tp_members, relTooFar}},
         "SystemError: With Kv_RELATIVE_OFFSET, basicsize must be extended"},
        {"negative relative offset", "m.T", -16, {{Kv_tp_members, relNegative}},
         "SystemError: Member offset must not be negative"},
        {"special member of the wrong type", "m.T", 32, {{Kv_tp_members, badSpecial}},
         "SystemError: type of __dictoffset__ must be Kv_T_KVSSIZET"},
        {"module slot in a type", "m.T", 0, {{Kv_mod_exec, const_cast<void *>(fn(1))}},
         "SystemError: invalid type slot 85 (Kv_mod_exec)"},
    };
    for (Case &c : cases) {
        // The end marker has to be appended before data() is taken, because growing the vector may
        // move its storage and leave the spec with a stale pointer.
        c.slots.push_back({0, nullptr});
        KvType_Spec spec = {c.name, c.basicsize, 0, 0, c.slots.data()};
        EXPECT_EQ(KvType_FromSpec(&spec), nullptr) << c.what;
        EXPECT_EQ(takeError(), c.error) << c.what;
    }

    // In the last case both sizes are 0, because the records are built from null values. The size
    // is therefore refused as not positive before the rule that the two slots exclude each other
    // is looked at; that rule gets its own array below.
    struct SlotsCase {
        const char *what;
        std::vector<KvSlotRecord> slots;
        const char *error;
    } slotCases[] = {
        {"no name", {rec(Kv_tp_doc, "d")}, "SystemError: Kv_tp_name slot is required."},
        {"token null without a spec", {rec(Kv_tp_name, typeName), rec(Kv_tp_token, nullptr)},
         "SystemError: Kv_tp_token: Kv_TP_USE_SPEC (NULL) can only be used with KvType_Spec"},
        {"both sizes", {rec(Kv_tp_name, typeName), rec(Kv_tp_basicsize, nullptr), rec(Kv_tp_extra_basicsize, nullptr)},
         "SystemError: Kv_tp_basicsize must be positive"},
    };
    for (SlotsCase &c : slotCases) {
        c.slots.push_back(recEnd());
        EXPECT_EQ(KvType_FromSlots(c.slots.data()), nullptr) << c.what;
        EXPECT_EQ(takeError(), c.error) << c.what;
    }
    std::vector<KvSlotRecord> both = {rec(Kv_tp_name, typeName), rec(Kv_tp_basicsize, nullptr),
                                      rec(Kv_tp_extra_basicsize, nullptr), recEnd()};
    // Both sizes are made positive here, so each record is valid by itself and only the
    // combination is left to be refused.
    both[1].sl_size = 32;
    both[2].sl_size = 8;
    EXPECT_EQ(KvType_FromSlots(both.data()), nullptr);
    EXPECT_EQ(takeError(), "SystemError: type m.T: Kv_tp_basicsize and Kv_tp_extra_basicsize are mutually exclusive");
}

// ---- wrapper kinds ------------------------------------------------------------------------

KvObject *returnsNullQuietly(KvObject *) { return nullptr; }
// Returns its second parameter, that is, the first argument after self. Which object comes back
// thus shows the order in which a wrapper passed the operands.
KvObject *echoFirst(KvObject *self, KvObject *other) { return Kv_NEWREF(other); }

TEST(SlotWrappers, ArgumentChecksComeFirst) {
    KvObject *empty = KvTuple_New(0);
    KvObject *one = KvTuple_Pack(1, empty);
    KvObject *three = KvTuple_Pack(3, empty, empty, empty);
    KvObject *twoNones = KvTuple_Pack(2, Kv_None, Kv_None);
    KvObject *notTuple = reinterpret_cast<KvObject *>(&KvBaseObject_Type);
    void *binary = reinterpret_cast<void *>(echoFirst);
    void *quiet = reinterpret_cast<void *>(returnsNullQuietly);
    struct Case {
        // Each call is held in a lambda so that it runs inside the loop, with its error taken
        // before the next one starts. The wrapped function does not fit the signature of every
        // kind listed, which is acceptable only because each argument check must fail before the
        // call.
        const char *what;
        std::function<KvObject *()> call;
        const char *error;
    } cases[] = {
        {"one-arg kind given none", [&] { return _KvWrap_OneArg(empty, empty, binary); },
         "TypeError: expected 1 argument, got 0"},
        {"unary kind given one", [&] { return _KvWrap_Unary(empty, one, binary); },
         "TypeError: expected 0 arguments, got 1"},
        {"power kind given three", [&] { return _KvWrap_Ternary(empty, three, binary); },
         "TypeError: expected 1 or 2 arguments, got 3"},
        {"argument list not a tuple", [&] { return _KvWrap_LeftOperand(empty, notTuple, binary); },
         "SystemError: KvArg_UnpackTuple() argument list is not a tuple"},
        {"next returning null quietly", [&] { return _KvWrap_Next(empty, empty, quiet); }, "StopIteration: "},
        {"__get__(None, None)", [&] { return _KvWrap_DescrGet(empty, twoNones, binary); },
         "TypeError: __get__(None, None) is invalid"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(takeError(), c.error) << c.what;
    }
    // A reflected operand kind swaps the operands.
    KvObject *r = _KvWrap_RightOperand(three, one, binary);
    EXPECT_EQ(r, three);
    Kv_XDECREF(r);
    Kv_DECREF(twoNones);
    Kv_DECREF(three);
    Kv_DECREF(one);
    Kv_DECREF(empty);
}

TEST(SlotWrappers, ConstructorWrapperSafetyChecks) {
    KvObject *object = reinterpret_cast<KvObject *>(&KvBaseObject_Type);
    KvObject *str = reinterpret_cast<KvObject *>(&KvUnicode_Type);
    KvObject *tuple = reinterpret_cast<KvObject *>(&KvTuple_Type);
    KvObject *proxyType = reinterpret_cast<KvObject *>(&KvDictProxy_Type);
    KvObject *text = KvUnicode_FromString("x");
    // The first case passes a count of 0 with a vector whose data pointer may be null, so the
    // count must be checked before the first argument is read. In the last case self is a string,
    // so it has to be checked before it is used as a type.
    struct Case {
        KvObject *self;
        std::vector<KvObject *> args;
        const char *error;
    } cases[] = {
        {object, {}, "TypeError: object.__new__(): not enough arguments"},
        {object, {text}, "TypeError: object.__new__(X): X is not a type object (str)"},
        {object, {proxyType}, "TypeError: object.__new__(mappingproxy) is not safe, use mappingproxy.__new__()"},
        {str, {tuple}, "TypeError: str.__new__(tuple): tuple is not a subtype of str"},
        {text, {str}, "SystemError: __new__() called with non-type 'self'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_KvType_ConstructorWrapper(c.self, c.args.data(), (Kv_ssize_t)c.args.size(), nullptr), nullptr);
        EXPECT_EQ(takeError(), c.error);
    }
    Kv_DECREF(text);
}

// ---- dispatchers: Kavrel-level special methods seen through native slots ----------------

// What the stand-in methods return next (a new reference is handed out each call), and a
// log of which ran.
KvObject *gResult = nullptr;
std::string gLog;

// Records the call and then hands out a new reference to the chosen result, or None when none was
// chosen. The entries end in a semicolon, so the log shows the number and order of calls, as in
// "B.radd;A.add;".
KvObject *logged(const char *what) {
    gLog += what;
    gLog += ";";
    return Kv_NEWREF(gResult ? gResult : Kv_None);
}
KvObject *mAdd(KvObject *, KvObject *) { return logged("A.add"); }
KvObject *mRadd(KvObject *, KvObject *) { return logged("A.radd"); }
KvObject *mSubRadd(KvObject *, KvObject *) { return logged("B.radd"); }
KvObject *mUnary(KvObject *, KvObject *) { return logged("unary"); }
KvObject *mInit(KvObject *, KvObject *) { return logged("init"); }

// Owns every object passed to keep and releases them after the test, null ones included, so a
// failed creation does not break the cleanup. The shared result is dropped there too, so that it
// cannot be returned in the next test.
struct Dispatchers : ::testing::Test {
    std::vector<KvObject *> owned;
    void SetUp() override {
        if (!haveInts()) GTEST_SKIP() << "ints not available";
        gLog.clear();
    }
    void TearDown() override {
        for (KvObject *o : owned) Kv_XDECREF(o);
        Kv_CLEAR(gResult);
        EXPECT_EQ(KvErr_Occurred(), nullptr) << takeError();
    }
    // Takes over the reference and returns the same pointer, which the caller may use until the
    // end of the test but must not release.
    KvObject *keep(KvObject *o) {
        owned.push_back(o);
        return o;
    }
    // A heap class with a trivial tp_new; base may be null (object).
    KvTypeObject *makeClass(const char *name, KvTypeObject *base = nullptr) {
        static KvSlotEntry slots[] = {{Kv_tp_new, reinterpret_cast<void *>(pointNew)}, {0, nullptr}};
        // Every class gets the same size with or without a base, so a subclass made here adds no
        // storage of its own.
        KvType_Spec spec = {name, sizeof(KvObject) + 8, 0, Kv_TPFLAGS_BASETYPE, slots};
        KvObject *t = KvType_FromSpecWithBases(&spec, reinterpret_cast<KvObject *>(base));
        EXPECT_NE(t, nullptr) << takeError();
        return reinterpret_cast<KvTypeObject *>(keep(t));
    }
    // Installs a method descriptor under `name` as a class body would.
    void define(KvTypeObject *type, KvMethodEntry *entry) {
        // A fatal assertion in this helper leaves only the helper, not the test that called it, so
        // a test goes on after a failed definition and may report follow-up failures.
        KvObject *m = KvDescr_NewMethod(type, entry);
        ASSERT_NE(m, nullptr) << takeError();
        ASSERT_EQ(setSpecial(type, entry->ml_name, m), 0) << takeError();
        Kv_DECREF(m);
    }
    KvObject *instance(KvTypeObject *t) { return keep(t->tp_new(t, nullptr, nullptr)); }
    // Takes over the reference passed in and releases the previous result, so the caller must not
    // release it as well.
    void willReturn(KvObject *owned) { Kv_XSETREF(gResult, owned); }
};

TEST_F(Dispatchers, BinaryOperatorsTryTheReflectedMethodOfASubclassFirst) {
    static KvMethodEntry add = {"__add__", KV_CFUNC(mAdd), METH_ONEARG, nullptr};
    static KvMethodEntry radd = {"__radd__", KV_CFUNC(mRadd), METH_ONEARG, nullptr};
    static KvMethodEntry subRadd = {"__radd__", KV_CFUNC(mSubRadd), METH_ONEARG, nullptr};
    KvTypeObject *A = makeClass("m.A");
    define(A, &add);
    define(A, &radd);
    KvTypeObject *B = makeClass("m.B", A);
    define(B, &subRadd);
    ASSERT_EQ(A->tp_as_num->nb_add, _KvSlot_Add);
    ASSERT_EQ(B->tp_as_num->nb_add, _KvSlot_Add);
    // The table has two rows for __add__, one for the number slot and one for the sequence slot. A
    // method defined in the class fills only the number slot.
    EXPECT_EQ(A->tp_as_seq->sq_concat, nullptr);
    KvObject *a = instance(A), *b = instance(B), *a2 = instance(A);

    // For a + b the right operand's class is a subclass with its own __radd__, so that method goes
    // first. If it declines, A's __add__ is tried and __radd__ is not asked again. For b + a, B
    // has only inherited __add__, so the log shows A.add and nothing else.
    struct Case {
        const char *what;
        KvObject *left, *right;
        KvObject *result;   // what every method returns
        const char *log;
    } cases[] = {
        {"subclass on the right goes first", a, b, KvUnicode_FromString("r"), "B.radd;"},
        {"then the left's __add__", a, b, Kv_NEWREF(Kv_NotImplemented), "B.radd;A.add;"},
        {"same class: no reflected call", a, a2, Kv_NEWREF(Kv_NotImplemented), "A.add;"},
        {"subclass on the left", b, a, KvUnicode_FromString("r"), "A.add;"},
    };
    for (const Case &c : cases) {
        gLog.clear();
        // The reference held by the table moves into the shared result here. It stays alive until
        // the next case replaces it, so comparing r with c.result by pointer is still valid in
        // this round.
        willReturn(c.result);
        KvObject *r = _KvSlot_Add(c.left, c.right);
        EXPECT_EQ(gLog, c.log) << c.what;
        EXPECT_EQ(r, c.result) << c.what;
        Kv_XDECREF(r);
    }
}

TEST_F(Dispatchers, LengthBoolHashAndInitConvertResults) {
    static KvMethodEntry len = {"__len__", KV_CFUNC(mUnary), METH_ZEROARGS, nullptr};
    static KvMethodEntry hash = {"__hash__", KV_CFUNC(mUnary), METH_ZEROARGS, nullptr};
    static KvMethodEntry boolean = {"__bool__", KV_CFUNC(mUnary), METH_ZEROARGS, nullptr};
    static KvMethodEntry init = {"__init__", KV_CFUNC(mInit), METH_ARGTUPLE, nullptr};
    KvTypeObject *C = makeClass("m.C");
    define(C, &len);
    define(C, &hash);
    define(C, &init);
    KvObject *c = instance(C);
    // One __len__ method serves both the mapping and the sequence protocol, so both length slots
    // must point to the same dispatcher.
    EXPECT_EQ(C->tp_as_map->mp_length, _KvSlot_Length);
    EXPECT_EQ(C->tp_as_seq->sq_length, _KvSlot_Length);

    // This is 2 to the power of 63, one more than the largest signed 64-bit value, so it cannot be
    // returned as a length. The next number is 2 to the power of 64, too large for a native hash
    // value too.
    KvObject *huge = KvLong_FromString("9223372036854775808", nullptr, 10);
    KvObject *hugeHash = KvLong_FromString("18446744073709551616", nullptr, 10);
    struct LenCase {
        KvObject *result;
        Kv_ssize_t expected;
        const char *error;
    } lens[] = {
        {KvLong_FromLong(3), 3, ""},
        {KvLong_FromLong(-1), -1, "ValueError: __len__() should return >= 0"},
        {Kv_NEWREF(huge), -1, "OverflowError: "},
        {KvUnicode_FromString("3"), -1, "TypeError: "},
    };
    for (const LenCase &l : lens) {
        willReturn(l.result);
        EXPECT_EQ(KvObject_Size(c), l.expected);
        std::string err = takeError();
        // Only the beginning of the message is compared, so "OverflowError: " stands for that
        // exception with whatever text follows.
        EXPECT_EQ(err.substr(0, std::string(l.error).size()), l.error) << err;
    }

    // Hash: -1 becomes -2; ints beyond 64 bits hash as int does; non-ints fail.
    willReturn(KvLong_FromLong(-1));
    // A native hash function returns -1 to signal an error, so a method that really answers -1
    // must be given another value, and -2 is used.
    EXPECT_EQ(KvObject_Hash(c), -2);
    willReturn(Kv_NEWREF(hugeHash));
    // The expected value is taken from the int itself and not written as a number, so the test
    // holds for whatever hash the int type gives.
    EXPECT_EQ(KvObject_Hash(c), KvObject_Hash(hugeHash));
    willReturn(KvUnicode_FromString("h"));
    EXPECT_EQ(KvObject_Hash(c), -1);
    EXPECT_EQ(takeError(), "TypeError: __hash__ method should return an integer");

    // Truth: only __len__ -> its truth; __bool__ must return a bool; None refuses.
    willReturn(KvLong_FromLong(0));
    // At this point the class has no __bool__, so the truth comes from __len__, and a length of 0
    // means false. This check has to stay before the next definition, which takes precedence over
    // __len__.
    EXPECT_EQ(KvObject_IsTrue(c), 0);
    define(C, &boolean);
    willReturn(KvLong_FromLong(1));
    EXPECT_EQ(KvObject_IsTrue(c), -1);
    EXPECT_EQ(takeError(), "TypeError: m.C.__bool__() must return a bool, not int");
    willReturn(Kv_NEWREF(Kv_True));
    EXPECT_EQ(KvObject_IsTrue(c), 1);
    ASSERT_EQ(setSpecial(C, "__bool__", Kv_None), 0);
    EXPECT_EQ(KvObject_IsTrue(c), -1);
    EXPECT_EQ(takeError(), "TypeError: 'm.C' cannot be interpreted as a boolean");
    KvTypeObject *plain = makeClass("m.Plain");
    // The dispatcher is called directly, so it is tested even if the class itself has no such slot
    // filled. With neither method present the object counts as true.
    EXPECT_EQ(_KvSlot_Bool(instance(plain)), 1);   // neither __bool__ nor __len__

    // __init__ must return None.
    KvObject *noArgs = KvTuple_New(0);
    willReturn(KvLong_FromLong(0));
    // A value of 0 might look like success, but the method's result must be None itself. The int
    // is refused with -1 and an exception, while None gives 0.
    EXPECT_EQ(C->tp_init(c, noArgs, nullptr), -1);
    EXPECT_EQ(takeError(), "TypeError: __init__() should return None, not 'int'");
    willReturn(Kv_NEWREF(Kv_None));
    EXPECT_EQ(C->tp_init(c, noArgs, nullptr), 0);
    Kv_DECREF(noArgs);
    Kv_DECREF(huge);
    Kv_DECREF(hugeHash);
}

// A native sequence of length 3 whose item slot reports the index it was given.
Kv_ssize_t threeLength(KvObject *) { return 3; }
// Returns the index it was called with and does no range check, so the test sees exactly what the
// wrapper passed on.
KvObject *indexEcho(KvObject *, Kv_ssize_t i) { return KvLong_FromSsize_t(i); }

TEST(SlotWrappersWithInts, SequenceIndexesAndSizes) {
    if (!haveInts()) GTEST_SKIP() << "ints not available";
    KvSlotEntry slots[] = {{Kv_sq_length, reinterpret_cast<void *>(threeLength)},
                           {Kv_sq_item, reinterpret_cast<void *>(indexEcho)},
                           {Kv_tp_new, reinterpret_cast<void *>(pointNew)},
                           {0, nullptr}};
    KvType_Spec spec = {"m.Three", 0, 0, 0, slots};
    KvObject *t = KvType_FromSpec(&spec);
    ASSERT_NE(t, nullptr) << takeError();
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(t);
    KvObject *seq = type->tp_new(type, nullptr, nullptr);
    void *item = reinterpret_cast<void *>(indexEcho);
    // A negative index gets the length added once: -1 + 3 is 2, and -5 + 3 is -2, which is passed
    // on still negative, so an item function has to do its own range check. The last number does
    // not fit a native index and fails before the item function is called.
    struct Case {
        const char *index;
        const char *expected;
    } cases[] = {{"-1", "2"}, {"-5", "-2"}, {"1", "1"}, {"99999999999999999999", "OverflowError"}};
    for (const Case &c : cases) {
        KvObject *i = KvLong_FromString(c.index, nullptr, 10);
        KvObject *args = KvTuple_Pack(1, i);
        KvObject *r = _KvWrap_SeqItem(seq, args, item);
        // On failure KvErr_Occurred gives the type of the pending exception without taking it, so
        // its name can be read here; the error is cleared on the next line.
        std::string got = r ? utf8(KvObject_Str(r)) : std::string(reinterpret_cast<KvTypeObject *>(KvErr_Occurred())->tp_name);
        KvErr_Clear();
        EXPECT_EQ(got, c.expected) << c.index;
        Kv_XDECREF(r);
        Kv_DECREF(args);
        Kv_DECREF(i);
    }
    // "__len__" of the native type is a wrapper answering an int.
    KvObject *len = KvObject_GetAttrString(seq, "__len__");
    ASSERT_NE(len, nullptr) << takeError();
    KvObject *n = KvObject_CallNoArgs(len);
    EXPECT_EQ(utf8(KvObject_Str(n)), "3");
    Kv_XDECREF(n);
    Kv_DECREF(len);
    Kv_DECREF(seq);
    Kv_DECREF(t);
}

TEST(SlotTableNames, WrapperNamesInTableOrder) {
    KvObject *names = _KvType_GetSlotWrapperNames();
    ASSERT_NE(names, nullptr) << takeError();
    // The list has one entry for each row and not one for each name, which is why __len__ is
    // counted twice below.
    ASSERT_EQ(KvList_Size(names), KvSlotDef_COUNT);
    EXPECT_EQ(utf8(Kv_NEWREF(KvList_GetItem(names, 0))), "__getattribute__");
    EXPECT_EQ(utf8(Kv_NEWREF(KvList_GetItem(names, KvSlotDef_COUNT - 1))), "__imul__");
    int lens = 0;
    for (Kv_ssize_t i = 0; i < KvSlotDef_COUNT; i++)
        lens += utf8(Kv_NEWREF(KvList_GetItem(names, i))) == "__len__";
    EXPECT_EQ(lens, 2);
    Kv_DECREF(names);
}

// ---- mapping proxy ------------------------------------------------------------------------

TEST(MappingProxy, ReadOnlyViewOfAMapping) {
    KvObject *d = KvDict_New();
    KvObject *value = KvUnicode_FromString("v");
    ASSERT_EQ(KvDict_SetItemString(d, "k", value), 0);
    KvObject *proxy = KvDictProxy_New(d);
    ASSERT_NE(proxy, nullptr) << takeError();
    EXPECT_EQ(KvObject_Size(proxy), 1);
    KvObject *key = KvUnicode_FromString("k");
    KvObject *got = KvObject_GetItem(proxy, key);
    // The proxy hands out the very object stored in the dict, not a copy, so a mutable value could
    // still be changed through it. Only the mapping itself is read-only.
    EXPECT_EQ(got, value);
    Kv_XDECREF(got);
    EXPECT_EQ(KvSequence_Contains(proxy, key), 1);
    EXPECT_EQ(utf8(KvObject_Repr(proxy)), "mappingproxy({'k': 'v'})");
    // No way to write through it.
    EXPECT_EQ(KvObject_SetItem(proxy, key, value), -1);
    EXPECT_EQ(KV_TYPE(KvErr_Occurred()), KV_TYPE(KvExc_TypeError));
    // The text is not compared here; the call only clears the exception so that the next operation
    // starts without one.
    takeError();
    EXPECT_EQ(KvNumber_InPlaceOr(proxy, d), nullptr);
    EXPECT_EQ(takeError(), "TypeError: '|=' is not supported by mappingproxy; use '|' instead");
    // Equal to the dict it shows.
    EXPECT_EQ(KvObject_RichCompareBool(proxy, d, KvCmp_EQUAL), 1);
    // Sequences with a subscript slot are refused.
    KvObject *t = KvTuple_Pack(1, value);
    EXPECT_EQ(KvDictProxy_New(t), nullptr);
    EXPECT_EQ(takeError(), "TypeError: mappingproxy() argument must be a mapping, not tuple");
    Kv_DECREF(t);
    Kv_DECREF(key);
    Kv_DECREF(proxy);
    Kv_DECREF(value);
    Kv_DECREF(d);
}

// ---- struct sequences ---------------------------------------------------------------------

KvStructSequence_FieldDef tFields[] = {{"a", "first"}, {"b", nullptr}, {"c", "hidden"}, {nullptr, nullptr}};
// The last number is how many fields belong to the visible sequence. Fields a and b are at
// positions 0 and 1, while c is hidden: it has slot 2 and can be read by name, but does not count
// in the length.
KvStructSequence_Description tDesc = {"T", "doc of T", tFields, 2};

struct StructSeq : ::testing::Test {
    KvTypeObject *type = nullptr;
    void SetUp() override {
        if (!haveInts()) GTEST_SKIP() << "ints not available";
        type = KvStructSequence_NewType(&tDesc);
        ASSERT_NE(type, nullptr) << takeError();
    }
    void TearDown() override { Kv_XDECREF(type); }
    // Calls the type with a tuple of new strings and, if given, a dict that supplies hidden fields
    // by name. Returns a new reference, or null with the exception still pending, so error tests
    // can read it with takeError.
    KvObject *make(std::vector<const char *> items, KvObject *dict = nullptr) {
        KvObject *seq = KvTuple_New((Kv_ssize_t)items.size());
        // Setting an item in the new tuple takes over the string's reference, so only the tuple
        // has to be released later.
        for (size_t i = 0; i < items.size(); i++) KvTuple_SET_ITEM(seq, i, KvUnicode_FromString(items[i]));
        KvObject *args = dict ? KvTuple_Pack(2, seq, dict) : KvTuple_Pack(1, seq);
        KvObject *r = KvObject_Call(reinterpret_cast<KvObject *>(type), args, nullptr);
        Kv_DECREF(args);
        Kv_DECREF(seq);
        return r;
    }
};

TEST_F(StructSeq, VisibleAndHiddenFieldsReprAndIndexing) {
    KvObject *extra = KvDict_New();
    KvObject *c = KvUnicode_FromString("z");
    KvDict_SetItemString(extra, "c", c);
    KvObject *r = make({"x", "y"}, extra);
    ASSERT_NE(r, nullptr) << takeError();
    EXPECT_EQ(KvObject_Size(r), 2);
    EXPECT_EQ(utf8(KvObject_Repr(r)), "T(a='x', b='y')");
    // KvStructSequence_GetItem returns a borrowed reference and also reaches hidden slots. Slot 2
    // holds the object from the dict, because the two items given fill only slots 0 and 1.
    EXPECT_EQ(KvStructSequence_GetItem(r, 2), c);
    EXPECT_EQ(utf8(KvObject_GetAttrString(r, "c")), "z");
    EXPECT_EQ(utf8(KvObject_GetAttrString(r, "a")), "x");
    KvObject *matchArgs = KvObject_GetAttrString(reinterpret_cast<KvObject *>(type), "__match_args__");
    ASSERT_NE(matchArgs, nullptr) << takeError();
    EXPECT_EQ(utf8(KvObject_Repr(matchArgs)), "('a', 'b')");
    Kv_DECREF(matchArgs);
    Kv_DECREF(r);
    Kv_DECREF(c);
    Kv_DECREF(extra);
}

TEST_F(StructSeq, ConstructionErrors) {
    KvObject *unexpected = KvDict_New();
    KvDict_SetItemString(unexpected, "d", Kv_None);
    // The lower limit is the number of visible fields, 2, and the upper limit is the number of all
    // fields, 3. In the last case the third item already fills c, and the dict still has the name
    // d, which no field has.
    struct Case {
        std::vector<const char *> items;
        KvObject *dict;
        const char *error;
    } cases[] = {
        {{"x"}, nullptr, "TypeError: T() takes an at least 2-sequence (1-sequence given)"},
        {{"w", "x", "y", "z"}, nullptr, "TypeError: T() takes an at most 3-sequence (4-sequence given)"},
        {{"x", "y"}, unexpected, "TypeError: T() got duplicate or unexpected field name(s)"},
        {{"x", "y", "z"}, unexpected, "TypeError: T() got duplicate or unexpected field name(s)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(make(c.items, c.dict), nullptr);
        EXPECT_EQ(takeError(), c.error);
    }
    Kv_DECREF(unexpected);
}

TEST(StructSeqStatic, InitTypeOnlyOnce) {
    if (!haveInts()) GTEST_SKIP() << "ints not available";
    static KvTypeObject record = {};
    ASSERT_EQ(KvStructSequence_InitType2(&record, &tDesc), 0) << takeError();
    EXPECT_TRUE(record.tp_flags & Kv_TPFLAGS_IMMUTABLETYPE);
    // The storage belongs to the caller and is already set up, so building it again is refused.
    // The expected message contains a position, structseq:682, and is compared in full.
    EXPECT_EQ(KvStructSequence_InitType2(&record, &tDesc), -1);
    EXPECT_EQ(takeError(), "SystemError: Objects/structseq:682: bad argument to internal function");
}

}  // namespace

namespace {

// ---- more struct sequences, proxies and module accessors ----------------------------------

TEST_F(StructSeq, ReduceAndReplace) {
    KvObject *extra = KvDict_New();
    KvObject *z = KvUnicode_FromString("z");
    KvDict_SetItemString(extra, "c", z);
    KvObject *r = make({"x", "y"}, extra);
    ASSERT_NE(r, nullptr) << takeError();
    KvObject *reduced = KvObject_CallMethod(r, "__reduce__", nullptr);
    ASSERT_NE(reduced, nullptr) << takeError();
    // Reducing gives the type and its arguments: the tuple of visible items and a dict of hidden
    // ones by name. This is the form the constructor accepts, so calling the first item with the
    // second rebuilds the instance.
    EXPECT_EQ(KvTuple_GET_ITEM(reduced, 0), reinterpret_cast<KvObject *>(type));
    EXPECT_EQ(utf8(KvObject_Repr(KvTuple_GET_ITEM(reduced, 1))), "(('x', 'y'), {'c': 'z'})");
    // The reduced form rebuilds an equal instance, hidden field included.
    KvObject *again = KvObject_Call(reinterpret_cast<KvObject *>(type), KvTuple_GET_ITEM(reduced, 1), nullptr);
    ASSERT_NE(again, nullptr) << takeError();
    EXPECT_EQ(KvStructSequence_GetItem(again, 2), z);
    Kv_DECREF(again);
    Kv_DECREF(reduced);

    KvObject *noArgs = KvTuple_New(0);
    KvObject *replace = KvObject_GetAttrString(r, "__replace__");
    ASSERT_NE(replace, nullptr) << takeError();
    KvObject *changes = KvDict_New();
    KvObject *five = KvUnicode_FromString("5");
    KvDict_SetItemString(changes, "b", five);
    KvObject *replaced = KvObject_Call(replace, noArgs, changes);
    ASSERT_NE(replaced, nullptr) << takeError();
    EXPECT_EQ(utf8(KvObject_Repr(replaced)), "T(a='x', b='5')");
    EXPECT_EQ(KvStructSequence_GetItem(replaced, 2), z);   // hidden fields are copied too
    Kv_DECREF(replaced);
    // The valid change to b is still in the dict, yet only x is reported. The letter x is the
    // value of field a here and not the name of a field.
    KvDict_SetItemString(changes, "x", five);
    EXPECT_EQ(KvObject_Call(replace, noArgs, changes), nullptr);
    EXPECT_EQ(takeError(), "TypeError: Got unexpected field name(s): ['x']");
    KvObject *positional = KvTuple_Pack(1, five);
    EXPECT_EQ(KvObject_Call(replace, positional, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: __replace__() takes no positional arguments");
    Kv_DECREF(positional);
    Kv_DECREF(five);
    Kv_DECREF(changes);
    Kv_DECREF(replace);
    Kv_DECREF(noArgs);
    Kv_DECREF(r);
    Kv_DECREF(z);
    Kv_DECREF(extra);
}


// The counts live in the type dict, which Kavrel code can rewrite on a heap type; the slot
// layout was fixed when the type was built. Counts that disagree with it must be refused,
// never used to size or index an instance.
TEST_F(StructSeq, CountsThatDisagreeWithTheLayoutAreRefused) {
    const std::string refused =
        "TypeError: T: n_fields, n_sequence_fields and n_unnamed_fields do not match the layout of the type";
    KvObject *t = reinterpret_cast<KvObject *>(type);
    // Writes the counts as ordinary class attributes, the way Kavrel code could. The type was
    // built with 3 fields, 2 of them visible and none unnamed, written 3/2/0 in the notes below.
    auto setCounts = [&](Kv_ssize_t fields, Kv_ssize_t visible, Kv_ssize_t unnamed) {
        const std::pair<const char *, Kv_ssize_t> counts[] = {
            {"n_fields", fields}, {"n_sequence_fields", visible}, {"n_unnamed_fields", unnamed}};
        for (auto &[name, value] : counts) {
            KvObject *v = KvLong_FromSsize_t(value);
            ASSERT_EQ(KvObject_SetAttrString(t, name, v), 0) << takeError();
            Kv_DECREF(v);
        }
    };
    // Made while the counts are still right, so later steps can try to copy and reduce a valid
    // instance under wrong counts. The third item fills the hidden field by position.
    KvObject *before = make({"x", "y", "z"});
    ASSERT_NE(before, nullptr) << takeError();
    // The changed counts accepted further down, 4/3/1 and 5/4/2, keep fields minus unnamed at 3
    // and fields minus visible at 1. These cases break one of the two or hold a negative number.
    // 2/1/-1 satisfies both, as 2 + 1 is 3 and 2 - 1 is 1, so negative counts need a check of
    // their own.
    struct Case {
        Kv_ssize_t fields, visible, unnamed;
        std::vector<const char *> items;
    } cases[] = {
        {3, 3, 0, {"x", "y", "z"}},        // every field visible: no room left for the hidden one
        {2, 1, 0, {"x"}},                  // too few slots for member c
        {1000, 2, 0, {"x", "y"}},          // more slots than the layout has
        {3, 2, -1, {"x", "y"}},            // would name slots from past the member table
        {2, 1, -1, {"x"}},
        {3, -1, 0, {"x", "y"}},
    };
    for (const Case &c : cases) {
        setCounts(c.fields, c.visible, c.unnamed);
        SCOPED_TRACE(testing::Message() << c.fields << "/" << c.visible << "/" << c.unnamed);
        // The constructor, the native maker and __replace__ each size a new instance from the
        // counts, so each must refuse them by itself. Its error is taken before the next call.
        KvObject *r = make(c.items);
        EXPECT_EQ(r, nullptr);
        Kv_XDECREF(r);
        EXPECT_EQ(takeError(), refused);
        EXPECT_EQ(KvStructSequence_New(type), nullptr);
        EXPECT_EQ(takeError(), refused);
        KvObject *copy = KvObject_CallMethod(before, "__replace__", nullptr);
        EXPECT_EQ(copy, nullptr);
        Kv_XDECREF(copy);
        EXPECT_EQ(takeError(), refused);
        // Reducing reads only the instance's own slots and names the hidden one when it can.
        KvObject *reduced = KvObject_CallMethod(before, "__reduce__", nullptr);
        ASSERT_NE(reduced, nullptr) << takeError();
        Kv_DECREF(reduced);
    }

    // Counts that fit the layout (one more visible field, counted as unnamed) make instances
    // with one more slot; copying such an instance once the counts are back must not write
    // past the smaller copy.
    setCounts(4, 3, 1);
    // Under 4/3/1 the three strings fill three visible slots and a fourth, hidden slot is added.
    // The instance keeps this size when the counts in the dict change back.
    KvObject *grown = make({"x", "y", "z"});
    ASSERT_NE(grown, nullptr) << takeError();
    EXPECT_EQ(KvObject_Size(grown), 3);
    setCounts(3, 2, 0);
    KvObject *copy = KvObject_CallMethod(grown, "__replace__", nullptr);
    EXPECT_EQ(copy, nullptr);
    Kv_XDECREF(copy);
    EXPECT_EQ(takeError(), refused);
    KvObject *reduced = KvObject_CallMethod(grown, "__reduce__", nullptr);
    ASSERT_NE(reduced, nullptr) << takeError();
    // The instance still shows its three visible items, but with 3/2/0 back in the dict no hidden
    // slot is named, so the dict in the reduced form is empty.
    EXPECT_EQ(utf8(KvObject_Repr(KvTuple_GET_ITEM(reduced, 1))), "(('x', 'y', 'z'), {})");
    Kv_DECREF(reduced);
    Kv_DECREF(grown);

    // A native maker fills only the slots of the usual layout. Under grown counts the slots
    // past them, hidden (4/3/1) or even visible (5/4/2), must not be left empty for the tuple
    // operations and for reducing, which names the first hidden slot "c" under both.
    struct Grown {
        Kv_ssize_t fields, visible, unnamed;
        const char *items, *reducedArgs;
    } grownCases[] = {
        {4, 3, 1, "('x', 'y', 'z')", "(('x', 'y', 'z'), {'c': None})"},
        {5, 4, 2, "('x', 'y', 'z', None)", "(('x', 'y', 'z', None), {'c': None})"},
    };
    for (const Grown &g : grownCases) {
        setCounts(g.fields, g.visible, g.unnamed);
        // The maker must give every slot a value before returning. Only slots 0 to 2 are set
        // below, so under 5/4/2 slot 3 is read as a visible None and slot 4 as the hidden c, also
        // None.
        KvObject *partial = KvStructSequence_New(type);
        ASSERT_NE(partial, nullptr) << takeError();
        const char *texts[] = {"x", "y", "z"};
        for (int i = 0; i < 3; i++) KvStructSequence_SetItem(partial, i, KvUnicode_FromString(texts[i]));
        KvObject *items = KvSequence_Tuple(partial);
        ASSERT_NE(items, nullptr) << takeError();
        EXPECT_EQ(utf8(KvObject_Repr(items)), g.items);
        Kv_DECREF(items);
        reduced = KvObject_CallMethod(partial, "__reduce__", nullptr);
        ASSERT_NE(reduced, nullptr) << takeError();
        EXPECT_EQ(utf8(KvObject_Repr(KvTuple_GET_ITEM(reduced, 1))), g.reducedArgs);
        Kv_DECREF(reduced);
        Kv_DECREF(partial);
    }
    setCounts(3, 2, 0);

    // Restored counts work as before.
    copy = KvObject_CallMethod(before, "__replace__", nullptr);
    ASSERT_NE(copy, nullptr) << takeError();
    EXPECT_EQ(KvStructSequence_GetItem(copy, 2), KvStructSequence_GetItem(before, 2));
    Kv_DECREF(copy);
    Kv_DECREF(before);
}
TEST(StructSeqShape, CountsAndUnnamedFields) {
    if (!haveInts()) GTEST_SKIP() << "ints not available";
    static KvStructSequence_FieldDef fields[] = {
        {"a", nullptr}, {KvStructSequence_UnnamedField, nullptr}, {"c", nullptr}, {nullptr, nullptr}};
    static KvStructSequence_Description desc = {"m.U", nullptr, fields, 3};
    KvTypeObject *t = KvStructSequence_NewType(&desc);
    ASSERT_NE(t, nullptr) << takeError();
    KvObject *name = KvUnicode_InternFromString("n_unnamed_fields");
    // The count is read from the type by attribute name. The unnamed field counts as a field of
    // the sequence but is left out of __match_args__, which lists names only.
    EXPECT_EQ(_KvStructSequence_FieldCount(t, name), 1);
    Kv_DECREF(name);
    EXPECT_EQ(utf8(KvObject_Repr(KvDict_GetItemString(_KvType_BorrowDict(t), "__match_args__"))),
              "('a', 'c')");
    // Constructing needs exactly three items when every field is visible.
    KvObject *seq = KvTuple_Pack(2, Kv_None, Kv_None);
    KvObject *args = KvTuple_Pack(1, seq);
    EXPECT_EQ(KvObject_Call(reinterpret_cast<KvObject *>(t), args, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: m.U() takes a 3-sequence (2-sequence given)");
    Kv_DECREF(args);
    Kv_DECREF(seq);
    KvObject *inst = KvStructSequence_New(t);
    ASSERT_NE(inst, nullptr);
    for (int i = 0; i < 3; i++) KvStructSequence_SetItem(inst, i, Kv_NEWREF(Kv_None));
    KvObject *replace = KvObject_GetAttrString(inst, "__replace__");
    KvObject *noArgs = KvTuple_New(0);
    EXPECT_EQ(KvObject_Call(replace, noArgs, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: __replace__() is not supported for m.U because it has unnamed field(s)");
    Kv_DECREF(noArgs);
    Kv_XDECREF(replace);
    Kv_DECREF(inst);
    Kv_DECREF(t);
}

// An object that keeps whatever it is compared with.
KvObject *gKept = nullptr;
// Keeps a new reference to the other operand, as foreign comparison code might, and declines the
// comparison. The stored object outlives the call, so the test can look at what was handed over.
KvObject *keepingCompare(KvObject *self, KvObject *other, int) {
    Kv_XSETREF(gKept, Kv_NEWREF(other));
    Kv_RETURN_NOTIMPLEMENTED;
}

TEST(MappingProxy, ForeignComparisonSeesACopy) {
    KvSlotEntry slots[] = {{Kv_tp_richcompare, reinterpret_cast<void *>(keepingCompare)},
                           {Kv_tp_new, reinterpret_cast<void *>(pointNew)},
                           {0, nullptr}};
    KvType_Spec spec = {"m.Keeper", 0, 0, 0, slots};
    KvObject *t = KvType_FromSpec(&spec);
    ASSERT_NE(t, nullptr) << takeError();
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(t);
    KvObject *keeper = type->tp_new(type, nullptr, nullptr);
    KvObject *d = KvDict_New();
    KvObject *proxy = KvDictProxy_New(d);
    // The result does not matter, so both it and any error are thrown away. What counts is the
    // operand the foreign comparison received: given the dict itself, it could change the mapping
    // behind a read-only view.
    KvObject *r = KvObject_RichCompare(proxy, keeper, KvCmp_EQUAL);
    Kv_XDECREF(r);
    KvErr_Clear();
    ASSERT_NE(gKept, nullptr);
    EXPECT_NE(gKept, d);                 // never the proxied dict itself
    EXPECT_TRUE(KvDict_CheckExact(gKept));
    Kv_CLEAR(gKept);
    Kv_DECREF(proxy);
    Kv_DECREF(d);
    Kv_DECREF(keeper);
    Kv_DECREF(t);
}

// Used as a token, so its address is what identifies it and not its name or contents.
KvModuleDef tokenDef = {KvModuleDef_HEAD_INIT, "tokmod", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(TypeAccessors, ModulesAndTokensAlongTheMro) {
    // A plain module given the definition as its token (as creation from the definition does).
    KvObject *module = KvModule_New("tokmod");
    ASSERT_NE(module, nullptr) << takeError();
    reinterpret_cast<KvModuleObject *>(module)->module_token = &tokenDef;
    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec baseSpec = {"tokmod.Base", 0, 0, Kv_TPFLAGS_BASETYPE, slots};
    KvObject *base = KvType_FromModuleAndSpec(module, &baseSpec, nullptr);
    ASSERT_NE(base, nullptr) << takeError();
    // The subclass names another module and is created without a module object. A search for
    // tokenDef therefore has to go on to the base, which was made with one.
    KvType_Spec subSpec = {"other.Sub", 0, 0, 0, slots};
    KvObject *sub = KvType_FromSpecWithBases(&subSpec, base);
    ASSERT_NE(sub, nullptr) << takeError();
    KvTypeObject *baseT = reinterpret_cast<KvTypeObject *>(base);
    KvTypeObject *subT = reinterpret_cast<KvTypeObject *>(sub);

    EXPECT_EQ(KvType_GetModule(baseT), module);
    EXPECT_EQ(KvType_GetModuleByDef(subT, &tokenDef), module);   // found on the base, borrowed
    KvObject *byToken = KvType_GetModuleByToken(subT, &tokenDef);
    EXPECT_EQ(byToken, module);                                  // a new reference
    Kv_XDECREF(byToken);
    EXPECT_EQ(KvType_GetModuleByToken_DuringGC(&KvTuple_Type, &tokenDef), nullptr);
    EXPECT_EQ(KvType_GetModuleByDef(&KvTuple_Type, &tokenDef), nullptr);
    EXPECT_EQ(takeError(), "TypeError: KvType_GetModuleByDef: No superclass of 'tuple' has the given module");
    KvTypeObject *found = nullptr;
    // A module object is passed where a type is expected, to show that the argument's kind is
    // checked before any type field is read from it.
    EXPECT_EQ(KvType_GetBaseByToken(reinterpret_cast<KvTypeObject *>(module), &tokenDef, &found), -1);
    EXPECT_EQ(takeError(), "TypeError: expected a type, got a 'module' object");
    // Items at the end of the instance.
    EXPECT_EQ(KvObject_GetItemData(module), nullptr);
    EXPECT_EQ(takeError(), "TypeError: type 'module' does not have Kv_TPFLAGS_ITEMS_AT_END");
    // The variant for use during garbage collection reports the same failure with null alone. It
    // sets no exception, so its caller must not expect one.
    EXPECT_EQ(KvObject_GetItemData_DuringGC(module), nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(sub);
    Kv_DECREF(base);
    Kv_DECREF(module);
}

}  // namespace

namespace {

// If this were called, its message would replace the expected one and the test would fail, so the
// refusal must come before the metaclass is asked to create anything.
KvObject *customMetaNew(KvTypeObject *, KvObject *, KvObject *) {
    KvErr_SetString(KvExc_RuntimeError, "never called");
    return nullptr;
}

TEST(HeapTypes, MetaclassWithItsOwnNewIsRefused) {
    KvSlotEntry metaSlots[] = {{Kv_tp_new, reinterpret_cast<void *>(customMetaNew)}, {0, nullptr}};
    KvType_Spec metaSpec = {"m.Meta", 0, 0, Kv_TPFLAGS_BASETYPE, metaSlots};
    KvObject *meta = KvType_FromSpecWithBases(&metaSpec, reinterpret_cast<KvObject *>(&KvType_Type));
    ASSERT_NE(meta, nullptr) << takeError();
    KvSlotEntry slots[] = {{0, nullptr}};
    KvType_Spec spec = {"m.WithMeta", 0, 0, 0, slots};
    EXPECT_EQ(KvType_FromMetaclass(reinterpret_cast<KvTypeObject *>(meta), nullptr, &spec, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: Metaclasses with custom tp_new are not supported.");
    Kv_DECREF(meta);
}

}  // namespace

namespace {

TEST(SlotWrappers, SetAttrGuardStopsObjectSetattrOnTypes) {
    // This is the setter that plain objects use. Applied to a type it would go around the type's
    // own setter, which also keeps the slots in step with the dict, so the guard answers 0 with an
    // exception.
    void *generic = reinterpret_cast<void *>(KvBaseObject_Type.tp_setattro);
    KvObject *tupleType = reinterpret_cast<KvObject *>(&KvTuple_Type);
    EXPECT_EQ(_KvWrap_SetAttrGuard(tupleType, generic, "__setattr__"), 0);
    EXPECT_EQ(takeError(), "TypeError: can't apply this __setattr__ to type object");
    // Instances that are not types are always allowed.
    KvObject *t = KvTuple_New(0);
    EXPECT_EQ(_KvWrap_SetAttrGuard(t, generic, "__delattr__"), 1);
    Kv_DECREF(t);
}

TEST(SlotIterator, ModuleDefinitionsOnlyIncludeStaticGenericArrays) {
    // The arrays included from the definition differ only in the flag on their nested record. The
    // exec record inside carries no flag in either case and still passes, so the rule concerns the
    // record that names the nested array.
    KvSlotRecord innermost[] = {rec(Kv_mod_exec, fn(1)), recEnd()};
    KvSlotRecord generic[] = {rec(Kv_slot_subslots, innermost), recEnd()};
    KvSlotRecord genericStatic[] = {rec(Kv_slot_subslots, innermost, KvSlot_STATIC), recEnd()};
    KvSlotEntry def[] = {{Kv_slot_subslots, generic}, {0, nullptr}};
    KvSlotEntry defStatic[] = {{Kv_slot_subslots, genericStatic}, {0, nullptr}};
    KvSlotIterator it;
    _KvSlotIterator_InitLegacy(&it, def, KvSlotKind_LEGACY_MODULE);
    EXPECT_EQ(drain(&it), (Ids{"!SystemError: slots included from KvModuleDef must be static"}));
    _KvSlotIterator_InitLegacy(&it, defStatic, KvSlotKind_LEGACY_MODULE);
    EXPECT_EQ(drain(&it), (Ids{"85"}));
}

TEST(MappingProxy, GetTakesOneOrTwoPositionalArguments) {
    KvObject *d = KvDict_New();
    KvObject *proxy = KvDictProxy_New(d);
    ASSERT_NE(proxy, nullptr);
    KvObject *get = KvObject_GetAttrString(proxy, "get");
    ASSERT_NE(get, nullptr) << takeError();
    KvObject *k = KvUnicode_FromString("k");
    KvObject *dflt = KvUnicode_FromString("dflt");
    // The dict is empty, so the lookup fails and the second argument comes back. A third argument
    // is refused by the count check.
    KvObject *args = KvTuple_Pack(2, k, dflt);
    EXPECT_EQ(utf8(KvObject_Call(get, args, nullptr)), "dflt");
    Kv_DECREF(args);
    args = KvTuple_Pack(3, k, dflt, dflt);
    EXPECT_EQ(KvObject_Call(get, args, nullptr), nullptr);
    EXPECT_EQ(takeError(), "TypeError: get expected at most 2 arguments, got 3");
    Kv_DECREF(args);
    Kv_DECREF(dflt);
    Kv_DECREF(k);
    Kv_DECREF(get);
    Kv_DECREF(proxy);
    Kv_DECREF(d);
}

}  // namespace

namespace {

std::string gSeenArgs;
// Stores the argument tuple as text; self is not part of it. The text shows what a dispatcher
// passed on, and callers clear it first so that an earlier value cannot satisfy the check.
KvObject *recordArgs(KvObject *self, KvObject *args) {
    gSeenArgs = utf8(KvObject_Repr(args));
    Kv_RETURN_NONE;
}

TEST_F(Dispatchers, ThreeArgumentPowerReachesTheReflectedMethodWithTheModulusLast) {
    static KvMethodEntry rpow = {"__rpow__", KV_CFUNC(recordArgs), METH_ARGTUPLE, nullptr};
    KvTypeObject *P = makeClass("m.P");
    define(P, &rpow);
    ASSERT_EQ(P->tp_as_num->nb_power, _KvSlot_Power);
    KvObject *inst = instance(P);
    KvObject *two = keep(KvLong_FromLong(2));
    KvObject *five = keep(KvLong_FromLong(5));
    gSeenArgs.clear();
    // The left operand is an int that cannot work with this class, so the dispatcher is entered
    // for the right operand and must call its __rpow__ with the left operand and the modulus.
    KvObject *r = _KvSlot_Power(two, inst, five);
    EXPECT_EQ(r, Kv_None) << takeError();
    Kv_XDECREF(r);
    EXPECT_EQ(gSeenArgs, "(2, 5)");   // self is the instance, then the int, then the modulus
}

}  // namespace

namespace {

TEST(StructSeqShape, MoreUnnamedThanVisibleFieldsStaysInBounds) {
    if (!haveInts()) GTEST_SKIP() << "ints not available";
    // Only c has a member entry, at position 0. Taking the slot number minus the two unnamed
    // fields gives 2 - 2 = 0 for c, but 1 - 2 = -1 for the hidden slot 1, so reducing must not
    // look up a name for that slot.
    static KvStructSequence_FieldDef fields[] = {{KvStructSequence_UnnamedField, nullptr},
                                                 {KvStructSequence_UnnamedField, nullptr},
                                                 {"c", nullptr},
                                                 {nullptr, nullptr}};
    static KvStructSequence_Description desc = {"m.Odd", nullptr, fields, 1};
    KvTypeObject *t = KvStructSequence_NewType(&desc);
    ASSERT_NE(t, nullptr) << takeError();
    KvObject *c = KvUnicode_FromString("c-value");
    KvObject *dict = KvDict_New();
    KvDict_SetItemString(dict, "c", c);
    KvObject *seq = KvTuple_Pack(1, Kv_None);
    KvObject *args = KvTuple_Pack(2, seq, dict);
    KvObject *r = KvObject_Call(reinterpret_cast<KvObject *>(t), args, nullptr);
    ASSERT_NE(r, nullptr) << takeError();
    EXPECT_EQ(KvStructSequence_GetItem(r, 1), Kv_None);   // no member names this slot
    EXPECT_EQ(KvStructSequence_GetItem(r, 2), c);
    KvObject *reduced = KvObject_CallMethod(r, "__reduce__", nullptr);
    EXPECT_NE(reduced, nullptr) << takeError();
    Kv_XDECREF(reduced);
    Kv_DECREF(r);
    Kv_DECREF(args);
    Kv_DECREF(seq);
    Kv_DECREF(dict);
    Kv_DECREF(c);
    Kv_DECREF(t);
}

}  // namespace

namespace {

KvObject *nativeConcat(KvObject *a, KvObject *) { return Kv_NEWREF(a); }

TEST_F(SpecTypes, InheritedNativeMethodsKeepTheirNativeSlots) {
    // Only the sequence slot is given, so __add__ in the base's dict wraps the concat function.
    // Installing dispatchers by name alone would wrongly fill the number slot in the subclass too.
    KvSlotEntry baseSlots[] = {{Kv_sq_concat, reinterpret_cast<void *>(nativeConcat)},
                               {Kv_tp_repr, reinterpret_cast<void *>(pointRepr)},
                               {0, nullptr}};
    KvType_Spec baseSpec = {"m.Seq", 0, 0, Kv_TPFLAGS_BASETYPE, baseSlots};
    KvObject *base = KvType_FromSpec(&baseSpec);
    ASSERT_NE(base, nullptr) << takeError();
    KvSlotEntry none[] = {{0, nullptr}};
    KvType_Spec subSpec = {"m.SubSeq", 0, 0, 0, none};
    KvObject *sub = KvType_FromSpecWithBases(&subSpec, base);
    ASSERT_NE(sub, nullptr) << takeError();
    KvTypeObject *s = reinterpret_cast<KvTypeObject *>(sub);
    // What class creation does once the class is ready.
    _KvType_InstallDispatchers(s);
    EXPECT_EQ(s->tp_as_seq->sq_concat, nativeConcat);   // "__add__" found as the native wrapper
    EXPECT_EQ(s->tp_as_num->nb_add, nullptr);           // its only filled slot is sq_concat
    EXPECT_EQ(s->tp_repr, pointRepr);                   // not the dispatcher
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(sub);
    Kv_DECREF(base);
}

}  // namespace

namespace {

TEST_F(Dispatchers, CallDefinedInTheClassDropsVectorcall) {
    static KvMethodEntry call = {"__call__", KV_CFUNC(recordArgs), METH_ARGTUPLE, nullptr};
    KvTypeObject *K = makeClass("m.K");
    // The flag is set by hand so that there is something to clear. Left in place, it would let a
    // call take the vectorcall path and pass by the newly defined __call__.
    K->tp_flags |= Kv_TPFLAGS_HAVE_VECTORCALL;
    define(K, &call);
    EXPECT_EQ(K->tp_call, _KvSlot_Call);
    EXPECT_FALSE(K->tp_flags & Kv_TPFLAGS_HAVE_VECTORCALL);
    KvObject *k = instance(K);
    KvObject *args = keep(KvTuple_Pack(1, Kv_None));
    gSeenArgs.clear();
    KvObject *r = KvObject_Call(k, args, nullptr);
    EXPECT_EQ(r, Kv_None) << takeError();
    Kv_XDECREF(r);
    EXPECT_EQ(gSeenArgs, "(None,)");
}

}  // namespace

namespace {

TEST(StructSeqStatic, BuiltinRecordsAreReadiedPerInterpreter) {
    if (!haveInts()) GTEST_SKIP() << "ints not available";
    static KvStructSequence_FieldDef fields[] = {{"major", nullptr}, {"minor", nullptr}, {nullptr, nullptr}};
    static KvStructSequence_Description desc = {"sys.probe_info", "probe", fields, 2};
    // The storage is static because the type becomes immortal and is never freed, so it must not
    // live on the stack of the test.
    static KvTypeObject record = {};
    ASSERT_EQ(_KvStructSequence_ReadyBuiltin(_KvInterpreterState_GET(), &record, &desc,
                                             Kv_TPFLAGS_DISALLOW_INSTANTIATION), 0)
        << takeError();
    EXPECT_TRUE(record.tp_flags & Kv_TPFLAGS_READY);
    EXPECT_TRUE(KV_IS_IMMORTAL(&record));
    // The native maker still creates instances although the type was set up with the flag against
    // instantiation, so native code can fill in such a record.
    KvObject *inst = KvStructSequence_New(&record);
    ASSERT_NE(inst, nullptr) << takeError();
    KvStructSequence_SetItem(inst, 0, KvLong_FromLong(3));
    KvStructSequence_SetItem(inst, 1, KvLong_FromLong(16));
    EXPECT_EQ(utf8(KvObject_Repr(inst)), "sys.probe_info(major=3, minor=16)");
    EXPECT_EQ(utf8(KvObject_Str(KvObject_GetAttrString(inst, "minor"))), "16");
    Kv_DECREF(inst);
}

}  // namespace

namespace {

// The IndexError from index 2 on is the signal by which iteration over the item protocol ends, so
// an object of this kind has the two items item0 and item1.
KvObject *itemAt(KvObject *, KvObject *index) {
    Kv_ssize_t i = KvLong_AsSsize_t(index);
    if (i >= 2) {
        KvErr_SetNone(KvExc_IndexError);
        return nullptr;
    }
    return KvUnicode_FromFormat("item%zd", i);
}

TEST_F(Dispatchers, GetitemAloneMakesAClassIterableUnlessIterIsNone) {
    static KvMethodEntry getitem = {"__getitem__", KV_CFUNC(itemAt), METH_ONEARG, nullptr};
    KvTypeObject *S = makeClass("m.S");
    define(S, &getitem);
    KvObject *s = instance(S);
    EXPECT_EQ(S->tp_iter, nullptr);   // no "__iter__": iteration falls back to the item protocol
    // The class slot is null, so the dispatcher is called directly. It finds no __iter__ but does
    // find __getitem__, and returns an iterator that asks for index 0 first.
    KvObject *it = _KvSlot_Iter(s);
    ASSERT_NE(it, nullptr) << takeError();
    KvObject *first = KvIter_Next(it);
    // utf8 releases the item, so only the iterator is left to release.
    EXPECT_EQ(utf8(first), "item0");
    Kv_DECREF(it);
    // None as __iter__ is an explicit refusal and not the same as a missing method: __getitem__ is
    // still there but is no longer used as a fallback.
    ASSERT_EQ(setSpecial(S, "__iter__", Kv_None), 0);
    EXPECT_EQ(KvObject_GetIter(s), nullptr);
    EXPECT_EQ(takeError(), "TypeError: 'm.S' object is not iterable");
}

}  // namespace
