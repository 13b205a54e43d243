// tests/capi/type_test.cpp: type objects: readiness and slot inheritance of static types,
// slot access by id, method resolution order (C3 and its exact failures), the lookup
// cache and version tags, watchers, type attributes, attribute access on instances,
// the type call and the object base type.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "fail_alloc.h"
#include "internal/dict.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"

using kv::Ref;

namespace {

// ---- helpers ----

KvObject *str(const char *s) { return KvUnicode_InternFromString(s); }
// Views a type as a plain object and leaves its reference count alone. Callers that hand the
// result to an owner add Kv_NEWREF themselves.
KvObject *asObj(KvTypeObject *t) { return reinterpret_cast<KvObject *>(t); }

// Takes the pending exception and checks its class and message.
::testing::AssertionResult raised(KvObject *excType, const char *message) {
    // Taking the exception also clears it, so each provoked error can be checked only once and
    // TearDown then finds nothing pending.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return ::testing::AssertionFailure() << "no exception pending";
    // From here on held owns the exception and every return below releases it; exc stays usable as
    // a borrowed pointer.
    Ref held{exc};
    if (!KvErr_GivenExceptionMatches(exc, excType))
        return ::testing::AssertionFailure() << "wrong exception class " << KV_TYPE(exc)->tp_name;
    // A null message asks for the class check alone, for errors whose wording the test does not
    // fix.
    if (!message) return ::testing::AssertionSuccess();
    Ref text{KvObject_Str(exc)};
    const char *utf8 = text ? KvUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
        // An error raised while making the text is not the one under test, so it is dropped here
        // and reported through the assertion result.
        KvErr_Clear();
        return ::testing::AssertionFailure() << "message not readable";
    }
    if (std::string(utf8) != message)
        return ::testing::AssertionFailure() << "message was \"" << utf8 << "\", expected \"" << message << "\"";
    return ::testing::AssertionSuccess();
}

// Accepts null and objects that are not str and gives "<null>" for both, so the result of a failed
// call can be compared as text without a check first.
std::string utf8Of(KvObject *o) {
    const char *s = o && KvUnicode_Check(o) ? KvUnicode_AsUTF8(o) : nullptr;
    return s ? s : "<null>";
}

// A class built the way class creation lays one out: a heap type with its own dict,
// bases, __module__, and (optionally) a managed instance dict.
KvTypeObject *makeClass(const char *name, std::vector<KvTypeObject *> bases, bool instanceDict = true,
                        const char *module = "m", std::vector<const char *> slots = {}) {
    // No bases means object, as in a class statement without a base list. The code below can then
    // rely on a tuple with at least one item.
    if (bases.empty()) bases.push_back(&KvBaseObject_Type);
    Ref basesT{KvTuple_New(static_cast<Kv_ssize_t>(bases.size()))};
    if (!basesT) return nullptr;
    // The tuple takes over the reference stored in it, so each base gets a new one.
    for (size_t i = 0; i < bases.size(); i++) KvTuple_SET_ITEM(basesT.get(), i, Kv_NEWREF(asObj(bases[i])));
    // The base whose instance layout the new class extends, which need not be the first in the
    // list. Its tp_basicsize is where the class's own slot members start.
    KvTypeObject *best = _KvType_BestBase(basesT.get());
    if (!best) return nullptr;
    Kv_ssize_t nslots = static_cast<Kv_ssize_t>(slots.size());
    // The slot count becomes the item count of the class object, which reserves room for one
    // KvMemberEntry per slot behind the heap type record.
    auto *ht = reinterpret_cast<KvHeapType *>(KvType_GenericAlloc(&KvType_Type, nslots));
    if (!ht) return nullptr;
    KvTypeObject *t = &ht->ht_type;
    // The pointer is kept, not the text, so callers must pass a string that outlives the class;
    // the tests pass literals.
    t->tp_name = name;
    ht->ht_name = KvUnicode_FromString(name);
    // ht_name may be null at this point. Kv_XNEWREF accepts that, and the combined check near the
    // end catches it.
    ht->ht_qualname = Kv_XNEWREF(ht->ht_name);
    t->tp_flags = Kv_TPFLAGS_HEAPTYPE | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC;
    // Each suite pointer leads into the class object itself, so the class has its own records to
    // fill and does not share those of a base.
    t->tp_as_async = &ht->as_async;
    t->tp_as_num = &ht->as_number;
    t->tp_as_map = &ht->as_mapping;
    t->tp_as_seq = &ht->as_sequence;
    t->tp_as_buf = &ht->as_buffer;
    // Hands the tuple over to the type. From here on releasing the class releases it too, and
    // basesT is empty.
    t->tp_bases = basesT.release();
    t->tp_base = reinterpret_cast<KvTypeObject *>(Kv_NEWREF(asObj(best)));
    t->tp_basicsize = best->tp_basicsize;
    // Passing false leaves the class without an instance dict. Tests use that to get a class that
    // adds nothing to its base's layout, or whose only fields are slot members.
    if (instanceDict) t->tp_flags |= Kv_TPFLAGS_MANAGED_DICT;
    // __slots__ members live in the class object's item area, as class creation lays them out.
    auto *members = reinterpret_cast<KvMemberEntry *>(reinterpret_cast<char *>(ht) + sizeof(KvHeapType));
    for (Kv_ssize_t i = 0; i < nslots; i++) {
        // Each member sits at the current end of the instance, and the size then grows by one
        // pointer. With 8-byte pointers, two slots on a base of size S get the offsets S and S +
        // 8, and the class ends at S + 16.
        members[i] = KvMemberEntry{slots[i], Kv_T_OBJREF, t->tp_basicsize, 0, nullptr};
        t->tp_basicsize += sizeof(KvObject *);
    }
    if (nslots) t->tp_members = members;
    t->tp_dealloc = _KvClassInstance_Dealloc;
    t->tp_traverse = _KvClassInstance_Traverse;
    t->tp_clear = _KvClassInstance_Clear;
    // The allocation and release functions have to match: an instance allocated with a collector
    // header must also be freed through the collector's function.
    t->tp_alloc = KvType_GenericAlloc;
    t->tp_free = KvObject_GC_Del;
    t->tp_attrs = KvDict_New();
    Ref mod{KvUnicode_FromString(module)};
    // The order matters: the null checks guard the dict store, and KvType_Ready comes last because
    // it works from the finished fields and dict. A failure at any step releases the half-built
    // class and leaves the exception for the caller.
    if (!ht->ht_name || !t->tp_attrs || !mod || KvDict_SetItemString(t->tp_attrs, "__module__", mod.get()) < 0 ||
        KvType_Ready(t) < 0) {
        Kv_DECREF(t);
        return nullptr;
    }
    return t;
}

// Owns the class returned by makeClass and tests false when creation failed. Locals are destroyed
// in reverse order, so a subclass declared after its base lets go first.
struct ClassRef {
    Ref ref;
    explicit ClassRef(KvTypeObject *t) : ref(asObj(t)) {}
    KvTypeObject *get() const { return reinterpret_cast<KvTypeObject *>(ref.get()); }
    explicit operator bool() const { return static_cast<bool>(ref); }
};

// ---- static types declared the way extension modules declare them ----

struct Widget {
    // First member again, so that a Widget can be viewed as a KvObject.
    KvObject ob_base;
    // Makes Widget one pointer larger than a bare object, so an inherited tp_basicsize can be told
    // from that of object.
    KvObject *payload;
};

// The tests look only at the addresses of these two functions. They are separate so that the add
// slot can be told from the subtract slot.
KvObject *widgetAdd(KvObject *a, KvObject *) { return Kv_NEWREF(a); }
KvObject *widgetSub(KvObject *a, KvObject *) { return Kv_NEWREF(a); }
// Filled by position: nb_add, then nb_subtract; the remaining slots are null.
KvNumberSuite gBaseNumber = {widgetAdd, widgetSub};
// Not const, because readying OwnSuiteWidgetType writes the inherited functions into this very
// record.
KvNumberSuite gOwnNumber = {nullptr, nullptr, widgetAdd};   // only nb_multiply

// Shared by many tests in no fixed order, so each one that needs it ready calls KvType_Ready
// first. It has no tp_new, which makes it a type that cannot be instantiated, and its tp_doc
// carries a signature ahead of the "--" line.
KvTypeObject BaseWidgetType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.BaseWidget",
    .tp_basicsize = sizeof(Widget),
    .tp_as_num = &gBaseNumber,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_doc = "BaseWidget(x)\n--\n\nText",
};

// It gives no tp_basicsize either, so the size has to come from the base as well.
KvTypeObject SharingWidgetType = {   // no number suite: shares the base's record
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.SharingWidget",
    .tp_base = &BaseWidgetType,
};

KvTypeObject OwnSuiteWidgetType = {   // its own, partly empty suite: filled in
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.OwnSuiteWidget",
    .tp_as_num = &gOwnNumber,
    .tp_base = &BaseWidgetType,
};

// Sets no flags of its own, so a tuple flag seen after readying can only have come from the base.
KvTypeObject TupleLikeType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.TupleLike",
    .tp_base = &KvTuple_Type,
};

// Has nothing but its header, so that readying fails on the missing name.
KvTypeObject NamelessType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0)};

// Lacks Kv_TPFLAGS_BASETYPE, and without that flag a class may not derive from it.
KvTypeObject FinalType = {   // not a base type
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.Final",
};

// This type and the next both extend object directly, to 32 and 40 bytes, and neither derives from
// the other. A class listing both would need two different layouts at the same offsets.
KvTypeObject WideAType = {   // two layouts that cannot be combined
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.WideA",
    .tp_basicsize = 32,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_new = KvType_GenericNew,
};
KvTypeObject WideBType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.WideB",
    .tp_basicsize = 40,
    .tp_flags = Kv_TPFLAGS_BASETYPE,
    .tp_new = KvType_GenericNew,
};

class TypeTest : public ::testing::Test {
protected:
    // Fails a test that leaves an exception behind and names the exception, which also clears it
    // for the next test.
    void TearDown() override {
        if (KvErr_Occurred()) {
            Ref exc{KvErr_GetRaisedException()};
            Ref text{KvObject_Str(exc.get())};
            // Turning the exception into text can raise an error of its own, which must not stay
            // pending either.
            KvErr_Clear();
            ADD_FAILURE() << "exception left pending: " << KV_TYPE(exc.get())->tp_name << ": " << utf8Of(text.get());
        }
    }
};

// ---- readiness and inheritance ----

TEST_F(TypeTest, ReadyStaticTypeInheritsFromObject) {
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    KvTypeObject *t = &BaseWidgetType;
    EXPECT_TRUE(t->tp_flags & Kv_TPFLAGS_READY);
    EXPECT_TRUE(t->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE);
    EXPECT_TRUE(KV_IS_IMMORTAL(t));
    EXPECT_EQ(t->tp_base, &KvBaseObject_Type);
    ASSERT_TRUE(t->tp_mro && KvTuple_Check(t->tp_mro));
    // The order of a direct child of object holds just the type and object.
    ASSERT_EQ(KvTuple_GET_SIZE(t->tp_mro), 2);
    EXPECT_EQ(KvTuple_GET_ITEM(t->tp_mro, 0), asObj(t));
    EXPECT_EQ(KvTuple_GET_ITEM(t->tp_mro, 1), asObj(&KvBaseObject_Type));
    // No constructor of its own and object as base: not instantiable.
    EXPECT_TRUE(t->tp_flags & Kv_TPFLAGS_DISALLOW_INSTANTIATION);
    EXPECT_EQ(t->tp_new, nullptr);
    // Slots it did not define come from object.
    EXPECT_EQ(t->tp_getattro, KvObject_GenericGetAttr);
    EXPECT_EQ(t->tp_repr, KvBaseObject_Type.tp_repr);
    EXPECT_EQ(t->tp_hash, KvBaseObject_Type.tp_hash);
    // Readying a ready type changes nothing.
    KvObject *mro = t->tp_mro;
    // Other tests depend on this: each readies the shared types for itself, whichever test happens
    // to run first.
    EXPECT_EQ(KvType_Ready(t), 0);
    EXPECT_EQ(t->tp_mro, mro);
}

TEST_F(TypeTest, SuitesAreSharedOrFilledFromTheBase) {
    ASSERT_EQ(KvType_Ready(&SharingWidgetType), 0);
    ASSERT_EQ(KvType_Ready(&OwnSuiteWidgetType), 0);
    // Comparing addresses shows which record is in use: the first type points at the base's
    // record, the second keeps its own.
    EXPECT_EQ(SharingWidgetType.tp_as_num, &gBaseNumber);
    EXPECT_EQ(OwnSuiteWidgetType.tp_as_num, &gOwnNumber);
    // The two empty slots were filled from the base, while nb_multiply, which the type defined
    // itself, was left alone.
    EXPECT_EQ(gOwnNumber.nb_add, widgetAdd);
    EXPECT_EQ(gOwnNumber.nb_subtract, widgetSub);
    EXPECT_EQ(gOwnNumber.nb_multiply, widgetAdd);
    EXPECT_EQ(SharingWidgetType.tp_basicsize, static_cast<Kv_ssize_t>(sizeof(Widget)));
}

TEST_F(TypeTest, FastSubclassFlagComesFromTheBase) {
    ASSERT_EQ(KvType_Ready(&TupleLikeType), 0);
    EXPECT_TRUE(TupleLikeType.tp_flags & Kv_TPFLAGS_TUPLE_SUBCLASS);
    // Only the flag of the base's own family is passed on; the dict flag stays clear.
    EXPECT_FALSE(TupleLikeType.tp_flags & Kv_TPFLAGS_DICT_SUBCLASS);
    EXPECT_TRUE(KvType_IsSubtype(&TupleLikeType, &KvTuple_Type));
}

TEST_F(TypeTest, ReadyFailures) {
    EXPECT_EQ(KvType_Ready(&NamelessType), -1);
    EXPECT_TRUE(raised(KvExc_SystemError, "Type does not define the tp_name field."));
    // A failed attempt must leave neither flag set. A stale READYING mark would make the type look
    // as if it were still in progress.
    EXPECT_FALSE(NamelessType.tp_flags & Kv_TPFLAGS_READY);
    EXPECT_FALSE(NamelessType.tp_flags & Kv_TPFLAGS_READYING);

    ClassRef heap{makeClass("HeapBase", {})};
    ASSERT_TRUE(heap);
    // A static type is never freed, so it must not rest on a class that can be. The error names
    // both types.
    KvTypeObject staticOnHeap = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                                 .tp_name = "tests.StaticOnHeap",
                                 .tp_base = heap.get()};
    EXPECT_EQ(KvType_Ready(&staticOnHeap), -1);
    EXPECT_TRUE(raised(KvExc_TypeError,
                       "type 'tests.StaticOnHeap' is not dynamically allocated but its base type 'HeapBase' is "
                       "dynamically allocated"));
    // The failed attempt may have filled some of these fields already. Since staticOnHeap is a
    // local variable, it is unlinked from its base and its objects are released by hand before it
    // goes out of scope.
    _KvType_LeaveBases(&staticOnHeap);
    Kv_CLEAR(staticOnHeap.tp_mro);
    Kv_CLEAR(staticOnHeap.tp_bases);
    Kv_CLEAR(staticOnHeap.tp_attrs);
}

// Instances of a static type smaller than its base would have no room for the base's fields.
TEST_F(TypeTest, ReadyRefusesBasicSizeBelowTheBase) {
    // The base is readied first, so a failure in the loop concerns the derived type and not its
    // base.
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    const Kv_ssize_t widget = sizeof(Widget);
    const Kv_ssize_t tuple = KvTuple_Type.tp_basicsize;
    // Builds the expected message from the sizes of this platform. For a Widget of 24 bytes, for
    // example, the first row says that 16 is too small for base 'tests.BaseWidget' (24).
    auto tooSmall = [](Kv_ssize_t size, const char *base, Kv_ssize_t baseSize) {
        return "tp_basicsize for type 'tests.Sized' (" + std::to_string(size) + ") is too small for base '" +
               base + "' (" + std::to_string(baseSize) + ")";
    };
    struct Case {
        KvTypeObject *base;
        Kv_ssize_t size;
        // Rows with the size of the base or more are accepted, so the limit itself is covered from
        // both sides.
        std::string message;   // empty: accepted
    } cases[] = {
        {&BaseWidgetType, widget - 8, tooSmall(widget - 8, "tests.BaseWidget", widget)},
        {&BaseWidgetType, 1, tooSmall(1, "tests.BaseWidget", widget)},
        {&KvTuple_Type, tuple - 8, tooSmall(tuple - 8, "tuple", tuple)},
        {&BaseWidgetType, widget, ""},
        {&BaseWidgetType, widget + 8, ""},
        {&KvTuple_Type, tuple, ""},
    };
    for (const Case &c : cases) {
        // A new record for each row, because readying changes the type it is given.
        KvTypeObject sized = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                              .tp_name = "tests.Sized",
                              .tp_basicsize = c.size,
                              .tp_base = c.base};
        if (!c.message.empty()) {
            EXPECT_EQ(KvType_Ready(&sized), -1) << c.size;
            EXPECT_TRUE(raised(KvExc_TypeError, c.message.c_str())) << c.size;
            EXPECT_FALSE(sized.tp_flags & (Kv_TPFLAGS_READY | Kv_TPFLAGS_READYING)) << c.size;
        } else {
            EXPECT_EQ(KvType_Ready(&sized), 0) << c.size;
            EXPECT_EQ(sized.tp_basicsize, c.size);
        }
        // Accepted rows need this as well: sized ends with this pass of the loop, and the base
        // must not keep a link to it.
        _KvType_LeaveBases(&sized);
        Kv_CLEAR(sized.tp_mro);
        Kv_CLEAR(sized.tp_bases);
        Kv_CLEAR(sized.tp_attrs);
    }
}

// Before readying there is no tp_mro to search, and here tp_base is null too. Even so, object has
// to count as a base, while an unrelated type such as tuple must not.
TEST_F(TypeTest, SubtypeTestWorksBeforeReadying) {
    KvTypeObject loose = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "tests.Loose"};
    EXPECT_EQ(KvType_IsSubtype(&loose, &KvBaseObject_Type), 1);
    EXPECT_EQ(KvType_IsSubtype(&loose, &KvTuple_Type), 0);
}

// ---- slot access by id ----

TEST_F(TypeTest, GetSlotById) {
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    KvTypeObject *t = &BaseWidgetType;
    // One id names a slot inside a suite and the next a slot of the type itself; both are fetched
    // through the same call.
    EXPECT_EQ(KvType_GetSlot(t, Kv_nb_add), reinterpret_cast<void *>(widgetAdd));
    EXPECT_EQ(KvType_GetSlot(t, Kv_tp_repr), reinterpret_cast<void *>(t->tp_repr));
    EXPECT_EQ(KvType_GetSlot(t, 1), KvType_GetSlot(t, Kv_bf_getbuffer));
    EXPECT_EQ(KvType_GetSlot(t, Kv_tp_token), nullptr);   // static types have no token
    EXPECT_FALSE(KvErr_Occurred());
    // A missing suite is a plain null.
    EXPECT_EQ(KvType_GetSlot(&KvBaseObject_Type, Kv_sq_length), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    // Null alone does not tell these cases apart: an empty slot gives null without an exception,
    // an unknown id gives null with SystemError. A caller has to look at the pending exception.
    for (int id : {84, 94, 100, 109, 200}) {
        EXPECT_EQ(KvType_GetSlot(t, id), nullptr) << id;
        EXPECT_TRUE(raised(KvExc_SystemError, "invalid slot (Kv_slot_invalid, 65535)")) << id;
    }
    // The name has an id of its own but cannot be read through this function, so its error differs
    // from the one for unknown ids.
    EXPECT_EQ(KvType_GetSlot(t, Kv_tp_name), nullptr);
    EXPECT_TRUE(raised(KvExc_SystemError, "invalid KvType_GetSlot slot 95 (Kv_tp_name)"));

    ClassRef heap{makeClass("Tokened", {})};
    ASSERT_TRUE(heap);
    // Serves only as a unique address; its value is never read.
    int token;
    reinterpret_cast<KvHeapType *>(heap.get())->heap_token = &token;
    EXPECT_EQ(KvType_GetSlot(heap.get(), Kv_tp_token), &token);
}

// ---- method resolution order ----

TEST_F(TypeTest, C3OrderOfTwoBases) {
    ClassRef a{makeClass("A", {})}, b{makeClass("B", {})};
    ASSERT_TRUE(a && b);
    // Both parents put object last, so the merge holds object back until A and B are placed: C, A,
    // B, object.
    ClassRef c{makeClass("C", {a.get(), b.get()})};
    ASSERT_TRUE(c);
    KvObject *mro = c.get()->tp_mro;
    ASSERT_EQ(KvTuple_GET_SIZE(mro), 4);
    KvObject *want[] = {asObj(c.get()), asObj(a.get()), asObj(b.get()), asObj(&KvBaseObject_Type)};
    for (int i = 0; i < 4; i++) EXPECT_EQ(KvTuple_GET_ITEM(mro, i), want[i]) << i;
    EXPECT_TRUE(KvType_IsSubtype(c.get(), b.get()));
    // Sharing a child does not make one parent a subtype of the other.
    EXPECT_FALSE(KvType_IsSubtype(a.get(), b.get()));
}

TEST_F(TypeTest, MroAndBaseFailures) {
    ClassRef a{makeClass("A", {})}, b{makeClass("B", {})};
    ASSERT_TRUE(a && b);
    // X puts A before B and Y puts B before A. A class derived from both would have to keep both
    // orders, which is impossible.
    ClassRef x{makeClass("X", {a.get(), b.get()})}, y{makeClass("Y", {b.get(), a.get()})};
    ASSERT_TRUE(x && y);
    // These three are readied in advance, so that their rows fail on the rule under test and not
    // because a base is unready.
    ASSERT_EQ(KvType_Ready(&WideAType), 0);
    ASSERT_EQ(KvType_Ready(&WideBType), 0);
    ASSERT_EQ(KvType_Ready(&FinalType), 0);
    struct Case {
        std::vector<KvTypeObject *> bases;
        const char *message;
    } cases[] = {
        {{x.get(), y.get()}, "Cannot create a consistent method resolution order (MRO) for bases A, B"},
        {{a.get(), a.get()}, "duplicate base class A"},
        {{&WideAType, &WideBType}, "multiple bases have instance lay-out conflict"},
        {{&FinalType}, "type 'tests.Final' is not an acceptable base type"},
    };
    for (const Case &c : cases) {
        // The refusal may come from choosing the best base or from readying the class. In either
        // case makeClass returns null and leaves the exception pending.
        KvTypeObject *t = makeClass("Z", c.bases);
        EXPECT_EQ(t, nullptr) << c.message;
        EXPECT_TRUE(raised(KvExc_TypeError, c.message));
    }
}

TEST_F(TypeTest, BestBaseAndSolidBase) {
    // Created without an instance dict, so it adds no fields to object. Its solid base, the
    // nearest type that changes the layout, is therefore object itself.
    ClassRef plain{makeClass("Plain", {}, false)};
    ASSERT_TRUE(plain);
    ASSERT_EQ(KvType_Ready(&WideAType), 0);
    EXPECT_EQ(_KvType_SolidBase(plain.get()), &KvBaseObject_Type);
    Ref bases{KvTuple_Pack(2, asObj(plain.get()), asObj(&WideAType))};
    // WideA wins although it is listed second, because its layout extends the one Plain rests on.
    EXPECT_EQ(_KvType_BestBase(bases.get()), &WideAType);
    // An item that is not a type has to be reported by the class of that item, here NoneType.
    Ref mixed{KvTuple_Pack(2, asObj(&WideAType), Kv_None)};
    EXPECT_EQ(_KvType_BestBase(mixed.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "bases must be types; got 'NoneType'"));
}

// ---- lookup, cache, version tags ----

TEST_F(TypeTest, LookupFollowsTheMroAndSeesModifications) {
    ClassRef a{makeClass("A", {})};
    ASSERT_TRUE(a);
    ClassRef c{makeClass("C", {a.get()})};
    ASSERT_TRUE(c);
    // str interns the text. The end of this test shows that an equal name that is not interned is
    // looked up without the cache.
    Ref name{str("colour")};
    Ref red{str("red")}, blue{str("blue")};
    // Stored on the base and looked up through the subclass, so each result has travelled along
    // the order of C.
    ASSERT_EQ(KvObject_SetAttr(asObj(a.get()), name.get(), red.get()), 0);

    uint32_t version = 0;
    Ref found{_KvType_LookupRefAndVersion(c.get(), name.get(), &version)};
    EXPECT_EQ(found.get(), red.get());
    EXPECT_GE(version, 131072u);   // a mutable class takes per-interpreter tags
    // The tag handed out with the result is also the one stored on the class. A caller can keep it
    // and later compare the two to see whether its result still holds.
    EXPECT_EQ(c.get()->tp_version_tag, version);

    // Changing the base invalidates the subclass, and the next lookup sees the change.
    ASSERT_EQ(KvObject_SetAttr(asObj(a.get()), name.get(), blue.get()), 0);
    // Zero means that no tag is valid, so anything remembered under the old tag no longer matches
    // the class.
    EXPECT_EQ(c.get()->tp_version_tag, 0u);
    // _KvType_Lookup lends its result, unlike the call above that returns a new reference held by
    // a Ref.
    EXPECT_EQ(_KvType_Lookup(c.get(), name.get()), blue.get());

    // A missing name is remembered as absent.
    Ref missing{str("no_such_name")};
    EXPECT_EQ(_KvType_Lookup(c.get(), missing.get()), nullptr);
    // Asked twice so that the second answer can come from the remembered miss; it must be null
    // again, and neither call may raise.
    EXPECT_EQ(_KvType_Lookup(c.get(), missing.get()), nullptr);
    EXPECT_FALSE(KvErr_Occurred());

    // A name that is not interned is found uncached, with version 0.
    Ref fresh{KvUnicode_FromString("colour")};
    // Guards the premise: the text is equal but the object is a different one, so an identity
    // match cannot explain the result.
    ASSERT_NE(fresh.get(), name.get());
    Ref again{_KvType_LookupRefAndVersion(c.get(), fresh.get(), &version)};
    EXPECT_EQ(again.get(), blue.get());
    // With version 0 the caller has no tag under which it could keep the result.
    EXPECT_EQ(version, 0u);
}

TEST_F(TypeTest, TagsRunOutAfterManyModifications) {
    ClassRef a{makeClass("Busy", {})};
    ASSERT_TRUE(a);
    Ref name{str("counter")};
    // Each round drops the tag and then has the lookup ask for a new one. After 1005 rounds the
    // class has used up the number of tags it may take.
    for (int i = 0; i < 1005; i++) {
        KvType_Modified(a.get());
        ASSERT_EQ(KvObject_SetAttr(asObj(a.get()), name.get(), name.get()), 0);
        ASSERT_EQ(_KvType_Lookup(a.get(), name.get()), name.get());
    }
    // From then on the class stays without a tag and a request for one returns 0. Lookups still
    // give the right answer, only without the cache.
    EXPECT_EQ(a.get()->tp_version_tag, 0u);
    EXPECT_EQ(KvUnstable_Type_AssignVersionTag(a.get()), 0);
    EXPECT_EQ(_KvType_Lookup(a.get(), name.get()), name.get());
}

TEST_F(TypeTest, StaticTypesTakeProcessWideTags) {
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    ASSERT_EQ(KvUnstable_Type_AssignVersionTag(&BaseWidgetType), 1);
    // Static types draw from the range 17 to 131071, below the 131072 at which the tags of
    // ordinary classes begin. One number therefore cannot stand for a type of each kind.
    EXPECT_GE(BaseWidgetType.tp_version_tag, 17u);
    EXPECT_LT(BaseWidgetType.tp_version_tag, 131072u);
    // A type that is not ready gets no tag. The call answers 0 and raises nothing, which TearDown
    // confirms.
    KvTypeObject notReady = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "tests.NotReady"};
    EXPECT_EQ(KvUnstable_Type_AssignVersionTag(&notReady), 0);
}

// The most used built-in types keep the tags of their static records, and lookups on them are
// valid for exactly that tag; the counter never hands those numbers to another type.
TEST_F(TypeTest, BuiltinTypesKeepTheirFixedTags) {
    struct Row {
        KvTypeObject *type;
        uint32_t tag;
    };
    const Row rows[] = {
        {&KvLong_Type, 1},      {&KvFloat_Type, 2},      {&KvList_Type, 3},   {&KvTuple_Type, 4},
        {&KvUnicode_Type, 5},   {&KvSet_Type, 6},        {&KvFrozenSet_Type, 7}, {&KvDict_Type, 8},
        {&KvByteArray_Type, 9}, {&KvBytes_Type, 10},     {&KvComplex_Type, 11}, {&KvFrozenDict_Type, 12},
    };
    Ref name{str("__repr__")};
    for (const Row &row : rows) {
        EXPECT_EQ(row.type->tp_version_tag, row.tag) << row.type->tp_name;
        // Set to zero for every row, so that a tag left from the previous row cannot pass.
        uint32_t version = 0;
        Ref found{_KvType_LookupRefAndVersion(row.type, name.get(), &version)};
        EXPECT_NE(found.get(), nullptr) << row.type->tp_name;
        EXPECT_EQ(version, row.tag) << row.type->tp_name;
    }
    ClassRef fresh{makeClass("Untagged", {})};
    ASSERT_TRUE(fresh);
    ASSERT_EQ(KvUnstable_Type_AssignVersionTag(fresh.get()), 1);
    // Tags handed out by the counter start at 17, clear of the twelve fixed numbers above.
    EXPECT_GE(fresh.get()->tp_version_tag, 17u);
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    ASSERT_EQ(KvUnstable_Type_AssignVersionTag(&BaseWidgetType), 1);
    EXPECT_GE(BaseWidgetType.tp_version_tag, 17u);
}

// Type names in the order in which the watcher was called. A test clears it right before the
// change it wants to observe.
std::vector<std::string> gWatchLog;
// Returns 0 to report success. Tests that only need some valid callback register it as well.
int watchA(KvTypeObject *t) {
    gWatchLog.push_back(t->tp_name);
    return 0;
}

TEST_F(TypeTest, WatchersAreToldSubclassesFirst) {
    int id = KvType_AddWatcher(watchA);
    // An id of at least 1 is expected: 0 lies in the valid range but is not handed out here.
    ASSERT_GE(id, 1);
    ClassRef base{makeClass("WBase", {})};
    ASSERT_TRUE(base);
    ClassRef sub{makeClass("WSub", {base.get()})};
    ASSERT_TRUE(sub);
    ASSERT_EQ(KvType_Watch(id, asObj(base.get())), 0);
    ASSERT_EQ(KvType_Watch(id, asObj(sub.get())), 0);
    // Drops whatever building and watching the classes has logged, so that only the attribute
    // change below counts.
    gWatchLog.clear();
    Ref name{str("attr")};
    ASSERT_EQ(KvObject_SetAttr(asObj(base.get()), name.get(), name.get()), 0);
    // Only the base was changed, yet both are reported, since the subclass may have cached what it
    // inherits. The subclass comes first.
    EXPECT_EQ(gWatchLog, (std::vector<std::string>{"WSub", "WBase"}));
    // Watching is undone before the id is given up, so that a later test that receives the same id
    // does not hear about these classes.
    ASSERT_EQ(KvType_Unwatch(id, asObj(sub.get())), 0);
    ASSERT_EQ(KvType_Unwatch(id, asObj(base.get())), 0);
    EXPECT_EQ(KvType_ClearWatcher(id), 0);
}

TEST_F(TypeTest, WatcherIdErrors) {
    std::vector<int> ids;
    for (;;) {
        int id = KvType_AddWatcher(watchA);
        if (id < 0) break;
        ids.push_back(id);
        // Bounds the loop: if the table never filled up, the test would stop after the seventh id
        // instead of running on.
        ASSERT_LE(ids.size(), 7u);
    }
    EXPECT_TRUE(raised(KvExc_RuntimeError, "no more type watcher IDs available"));
    EXPECT_EQ(ids.front() >= 1, true);
    // Gives back every id taken, because other tests in the same process need free ones.
    for (int id : ids) EXPECT_EQ(KvType_ClearWatcher(id), 0);
    struct Case {
        int id;
        // Id 0 is inside the range but has no watcher, while 8 and -1 lie outside it; the messages
        // keep the two cases apart.
        const char *message;
    } cases[] = {{0, "No type watcher set for ID 0"}, {8, "Invalid type watcher ID 8"}, {-1, "Invalid type watcher ID -1"}};
    for (const Case &c : cases) {
        EXPECT_EQ(KvType_ClearWatcher(c.id), -1);
        EXPECT_TRUE(raised(KvExc_ValueError, c.message));
    }
    // Id 1 has no watcher at this point either, yet the message is about the object, so the object
    // is checked before the id.
    EXPECT_EQ(KvType_Watch(1, Kv_None), -1);
    EXPECT_TRUE(raised(KvExc_ValueError, "Cannot watch non-type"));
}

// ---- type attributes ----

TEST_F(TypeTest, ImmutableTypesRefuseAttributeChanges) {
    // Readying marks a static type as immutable. The refusal therefore comes even for 'x', an
    // attribute the type does not have.
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    KvObject *t = asObj(&BaseWidgetType);
    EXPECT_EQ(KvObject_SetAttrString(t, "x", Kv_None), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "cannot set 'x' attribute of immutable type 'tests.BaseWidget'"));
    // Deleting goes through the same check as setting, so the message speaks of setting here too.
    EXPECT_EQ(KvObject_DelAttrString(t, "x"), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "cannot set 'x' attribute of immutable type 'tests.BaseWidget'"));
    Ref value{str("Other")};
    EXPECT_EQ(KvObject_SetAttrString(t, "__name__", value.get()), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "cannot set '__name__' attribute of immutable type 'tests.BaseWidget'"));
}

TEST_F(TypeTest, NamesModuleDocAndRepr) {
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    KvObject *t = asObj(&BaseWidgetType);
    // The wanted values are cut out of two C strings. "tests.BaseWidget" splits at the dot into
    // module and name; in tp_doc the part before the "--" line gives the signature "(x)", and what
    // follows the blank line is the doc "Text".
    struct Case {
        const char *attr;
        const char *want;
    } cases[] = {
        {"__name__", "BaseWidget"},
        {"__qualname__", "BaseWidget"},
        {"__module__", "tests"},
        {"__doc__", "Text"},
        {"__text_signature__", "(x)"},
    };
    for (const Case &c : cases) {
        Ref v{KvObject_GetAttrString(t, c.attr)};
        EXPECT_EQ(utf8Of(v.get()), c.want) << c.attr;
    }
    Ref repr{KvObject_Repr(t)};
    EXPECT_EQ(utf8Of(repr.get()), "<class 'tests.BaseWidget'>");
    // For a type of the builtins module the repr leaves the module out, though __module__ still
    // reports it.
    Ref objRepr{KvObject_Repr(asObj(&KvBaseObject_Type))};
    EXPECT_EQ(utf8Of(objRepr.get()), "<class 'object'>");
    Ref objModule{KvObject_GetAttrString(asObj(&KvBaseObject_Type), "__module__")};
    EXPECT_EQ(utf8Of(objModule.get()), "builtins");

    ClassRef heap{makeClass("Q", {}, true, "pkg.mod")};
    ASSERT_TRUE(heap);
    Ref heapRepr{KvObject_Repr(asObj(heap.get()))};
    EXPECT_EQ(utf8Of(heapRepr.get()), "<class 'pkg.mod.Q'>");
    Ref full{KvType_GetFullyQualifiedName(heap.get())};
    EXPECT_EQ(utf8Of(full.get()), "pkg.mod.Q");

    // The full name, and the %T and %N conversions, by the class's __module__ entry (null:
    // the entry deleted). Only a str other than builtins and __main__ is named.
    Ref five{KvLong_FromLong(5)};
    struct NameCase {
        // Doubles as the module name with which the class is created, and marks the row that has
        // its entry deleted.
        const char *label;
        // A replacement for the __module__ entry; null leaves the entry as makeClass stored it.
        KvObject *module;
        const char *full;
        // %T names the type of its argument and %N names the type passed to it. The # form puts a
        // colon between module and qualified name, and it changes nothing when no module is shown.
        const char *formatted;  // "%T|%#T|%N|%#N"
    } names[] = {
        {"pkg.mod", nullptr, "pkg.mod.Q", "pkg.mod.Q|pkg.mod:Q|pkg.mod.Q|pkg.mod:Q"},
        {"builtins", nullptr, "Q", "Q|Q|Q|Q"},
        {"__main__", nullptr, "Q", "Q|Q|Q|Q"},
        {"not a str", five.get(), "Q", "Q|Q|Q|Q"},
        {"deleted", nullptr, "Q", "Q|Q|Q|Q"},
    };
    for (const NameCase &c : names) {
        // The two special rows start out with their label as an ordinary module string; the lines
        // below then replace or delete the entry.
        ClassRef cls{makeClass("Q", {}, true, std::strcmp(c.label, "pkg.mod") == 0 ? "pkg.mod" : c.label)};
        ASSERT_TRUE(cls) << c.label;
        if (c.module) ASSERT_EQ(KvDict_SetItemString(cls.get()->tp_attrs, "__module__", c.module), 0);
        if (std::strcmp(c.label, "deleted") == 0) ASSERT_EQ(KvDict_DelItemString(cls.get()->tp_attrs, "__module__"), 0);
        // The entry was changed directly in the dict, bypassing the attribute setter of the class,
        // so lookups cached for the class have to be invalidated by hand.
        KvType_Modified(cls.get());
        Ref fullName{KvType_GetFullyQualifiedName(cls.get())};
        ASSERT_TRUE(fullName) << c.label;
        EXPECT_EQ(utf8Of(fullName.get()), c.full) << c.label;
        Ref inst{KvObject_CallNoArgs(asObj(cls.get()))};
        ASSERT_TRUE(inst) << c.label;
        Ref formatted{KvUnicode_FromFormat("%T|%#T|%N|%#N", inst.get(), inst.get(), asObj(cls.get()), asObj(cls.get()))};
        ASSERT_TRUE(formatted) << c.label;
        EXPECT_EQ(utf8Of(formatted.get()), c.formatted) << c.label;
    }
}

TEST_F(TypeTest, HeapTypeNameAndClassAttributes) {
    ClassRef c{makeClass("Named", {})};
    ASSERT_TRUE(c);
    KvObject *t = asObj(c.get());
    // The size is given because a plain C string would end after "a". A name with such a character
    // is refused, since tp_name is a C string and could not hold all of it.
    Ref nul{KvUnicode_FromStringAndSize("a\0b", 3)};
    EXPECT_EQ(KvObject_SetAttrString(t, "__name__", nul.get()), -1);
    EXPECT_TRUE(raised(KvExc_ValueError, "type name must not contain null characters"));
    Ref renamed{str("Renamed")};
    ASSERT_EQ(KvObject_SetAttrString(t, "__name__", renamed.get()), 0);
    // Setting __name__ must also update the C name, which the error messages below are built from.
    EXPECT_STREQ(c.get()->tp_name, "Renamed");

    EXPECT_EQ(KvObject_GetAttrString(t, "missing"), nullptr);
    EXPECT_TRUE(raised(KvExc_AttributeError, "type object 'Renamed' has no attribute 'missing'"));
    EXPECT_EQ(KvObject_DelAttrString(t, "missing"), -1);
    EXPECT_TRUE(raised(KvExc_AttributeError, "type object 'Renamed' has no attribute 'missing'"));

    // A name given as an exact str that is not interned is stored interned.
    Ref loose{KvUnicode_FromString("loose_name")};
    ASSERT_EQ(KvObject_SetAttr(t, loose.get(), Kv_None), 0);
    Ref interned{str("loose_name")};
    // The search uses a different object with the same text. It succeeds because the class stored
    // the interned one as its key.
    EXPECT_EQ(_KvType_Lookup(c.get(), interned.get()), Kv_None);
}

TEST_F(TypeTest, AbstractMethodsFlag) {
    ClassRef c{makeClass("Abs", {})};
    ASSERT_TRUE(c);
    KvObject *t = asObj(c.get());
    // Given as b, a on purpose: the message further down lists the names in sorted order.
    Ref names{KvTuple_Pack(2, str("b"), str("a"))};
    ASSERT_EQ(KvObject_SetAttrString(t, "__abstractmethods__", names.get()), 0);
    // The flag follows the truth of the value assigned. A tuple with names sets it, and the empty
    // tuple assigned below clears it.
    EXPECT_TRUE(c.get()->tp_flags & Kv_TPFLAGS_IS_ABSTRACT);
    EXPECT_EQ(KvObject_CallNoArgs(t), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError,
                       "Can't instantiate abstract class Abs without an implementation for abstract methods 'a', 'b'"));
    Ref empty{KvTuple_New(0)};
    ASSERT_EQ(KvObject_SetAttrString(t, "__abstractmethods__", empty.get()), 0);
    EXPECT_FALSE(c.get()->tp_flags & Kv_TPFLAGS_IS_ABSTRACT);
    // type itself has no value for this attribute, so reading it must raise and not expose the
    // descriptor that serves other classes.
    EXPECT_EQ(KvObject_GetAttrString(asObj(&KvType_Type), "__abstractmethods__"), nullptr);
    // The error carries the name as its value and the context makes its text.
    EXPECT_TRUE(raised(KvExc_AttributeError, "type object 'type' has no attribute '__abstractmethods__'"));
}

// ---- the type call and instances ----

TEST_F(TypeTest, CallingTypes) {
    ClassRef c{makeClass("Plain", {})};
    ASSERT_TRUE(c);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    EXPECT_EQ(KV_TYPE(inst.get()), c.get());
    // With a single argument, calling type asks for the class of an object and creates nothing.
    Ref itsType{KvObject_CallOneArg(asObj(&KvType_Type), inst.get())};
    EXPECT_EQ(itsType.get(), asObj(c.get()));
    Ref two{KvTuple_Pack(2, Kv_None, Kv_None)};
    // Two arguments fit neither the query with one nor the class creation with three.
    EXPECT_EQ(KvObject_Call(asObj(&KvType_Type), two.get(), nullptr), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "type() takes 1 or 3 arguments"));
    ASSERT_EQ(KvType_Ready(&BaseWidgetType), 0);
    // This static type has no constructor, and the call has to report that instead of jumping
    // through a null slot.
    EXPECT_EQ(KvObject_CallNoArgs(asObj(&BaseWidgetType)), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "cannot create 'tests.BaseWidget' instances"));
    Ref one{KvTuple_Pack(1, Kv_None)};
    EXPECT_EQ(KvObject_Call(asObj(&KvBaseObject_Type), one.get(), nullptr), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "object() takes no arguments"));
}

TEST_F(TypeTest, GenericAllocZeroesAndReservesOneItem) {
    // Never readied; the allocation works from the sizes given here. The item size of 8 fits the
    // uint64_t read below.
    KvTypeObject varType = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
                            .tp_name = "tests.Var",
                            .tp_basicsize = sizeof(KvVarSizeObject),
                            .tp_itemsize = 8,
                            .tp_dealloc = [](KvObject *o) { KvObject_Free(o); }};
    // Asks for no items, but the block still has room for one spare item behind the header.
    KvObject *o = KvType_GenericAlloc(&varType, 0);
    ASSERT_TRUE(o);
    EXPECT_EQ(KV_REFCNT(o), 1);
    EXPECT_EQ(KV_SIZE(o), 0);
    // The spare item is there and zeroed.
    EXPECT_EQ(*reinterpret_cast<uint64_t *>(reinterpret_cast<char *>(o) + sizeof(KvVarSizeObject)), 0u);
    KvObject_Free(o);
}

TEST_F(TypeTest, InstanceDictAndDescriptorPrecedence) {
    ClassRef c{makeClass("Obj", {})};
    ASSERT_TRUE(c);
    KvObject *cls = asObj(c.get());
    Ref inst{KvObject_CallNoArgs(cls)};
    ASSERT_TRUE(inst);
    Ref name{str("value")}, one{str("one")}, two{str("two")};

    // A plain class attribute is shadowed by the instance dict.
    ASSERT_EQ(KvObject_SetAttr(cls, name.get(), one.get()), 0);
    // The instance has no value of its own yet, so the one on the class is found.
    Ref fromClass{KvObject_GetAttr(inst.get(), name.get())};
    EXPECT_EQ(fromClass.get(), one.get());
    ASSERT_EQ(KvObject_SetAttr(inst.get(), name.get(), two.get()), 0);
    Ref fromInstance{KvObject_GetAttr(inst.get(), name.get())};
    EXPECT_EQ(fromInstance.get(), two.get());

    // A data descriptor on the class (object's __class__) wins over the instance dict.
    KvObject **dict = _KvObject_GetDictPtr(inst.get());
    // Gives the address of the place where the instance keeps its dict. The dict exists because
    // the attribute store above created it.
    ASSERT_TRUE(dict && *dict);
    Ref classKey{str("__class__")};
    // Written straight into the dict, since setting __class__ in the usual way would go to the
    // descriptor and try to change the class.
    ASSERT_EQ(KvDict_SetItem(*dict, classKey.get(), one.get()), 0);
    Ref klass{KvObject_GetAttr(inst.get(), classKey.get())};
    EXPECT_EQ(klass.get(), cls);

    // Deleting the instance value uncovers the class attribute again.
    ASSERT_EQ(KvObject_DelAttr(inst.get(), name.get()), 0);
    Ref after{KvObject_GetAttr(inst.get(), name.get())};
    EXPECT_EQ(after.get(), one.get());
}

TEST_F(TypeTest, InstanceAttributeErrors) {
    ClassRef c{makeClass("Obj", {})};
    ASSERT_TRUE(c);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    Ref name{str("zz")};
    EXPECT_EQ(KvObject_DelAttr(inst.get(), name.get()), -1);
    EXPECT_TRUE(raised(KvExc_AttributeError, "'Obj' object has no attribute 'zz'"));

    EXPECT_EQ(KvObject_GetAttr(inst.get(), name.get()), nullptr);
    // Taken by hand and not through raised, because the fields of the exception object are to be
    // examined.
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_TRUE(exc);
    auto *ae = reinterpret_cast<KvAttributeErrorObject *>(exc);
    // The error carries the very name and object of the failed access, not copies or text.
    EXPECT_EQ(ae->name, name.get());
    EXPECT_EQ(ae->obj, inst.get());
    Kv_DECREF(exc);

    // Starts as an invalid pointer that is not null, so the check below proves that the call
    // itself wrote the null.
    KvObject *res = reinterpret_cast<KvObject *>(1);
    // Returns 0 for an attribute that is absent and raises nothing, unlike KvObject_GetAttr above.
    EXPECT_EQ(KvObject_GetOptionalAttr(inst.get(), name.get(), &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_FALSE(KvErr_Occurred());

    Ref notAName{KvTuple_New(0)};
    EXPECT_EQ(KvObject_GetAttr(inst.get(), notAName.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "attribute name must be string, not 'tuple'"));

    // A null value normally asks for deletion. With an exception already pending it more likely
    // comes from a call that failed, so the store is refused and nothing is deleted.
    KvErr_SetString(KvExc_ValueError, "pending");
    EXPECT_EQ(KvObject_SetAttr(inst.get(), name.get(), nullptr), -1);
    EXPECT_TRUE(raised(KvExc_SystemError,
                       "KvObject_SetAttr() must not be called with NULL value and an exception set"));
}

TEST_F(TypeTest, BareObjectHasNoDict) {
    Ref o{KvObject_CallNoArgs(asObj(&KvBaseObject_Type))};
    ASSERT_TRUE(o);
    // A bare object has nowhere to keep an attribute, and the message says so in addition to
    // naming the attribute.
    EXPECT_EQ(KvObject_SetAttrString(o.get(), "x", Kv_None), -1);
    EXPECT_TRUE(raised(KvExc_AttributeError,
                       "'object' object has no attribute 'x' and no __dict__ for setting new attributes"));
    EXPECT_EQ(_KvObject_GetDictPtr(o.get()), nullptr);
}

TEST_F(TypeTest, GetMethodPrefersTheInstanceDict) {
    ClassRef c{makeClass("Meth", {})};
    ASSERT_TRUE(c);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    Ref name{str("__dir__")};
    KvObject *meth = nullptr;
    // A result of 1 means that meth is unbound and the caller has to pass the instance as first
    // argument. This saves creating a bound method for each call.
    EXPECT_EQ(_KvObject_GetMethod(inst.get(), name.get(), &meth), 1);   // object's method descriptor
    Ref held{meth};
    EXPECT_TRUE(KV_TYPE(meth)->tp_flags & Kv_TPFLAGS_METHOD_DESCRIPTOR);
    ASSERT_EQ(KvObject_SetAttr(inst.get(), name.get(), asObj(&KvType_Type)), 0);
    KvObject *own = nullptr;
    // The entry in the instance dict now hides the method of object. The result 0 means that own
    // is to be called as it is, without the instance.
    EXPECT_EQ(_KvObject_GetMethod(inst.get(), name.get(), &own), 0);
    Ref ownHeld{own};
    EXPECT_EQ(own, asObj(&KvType_Type));
}

// ---- the object base type ----

TEST_F(TypeTest, ObjectReprFormatAndComparison) {
    ClassRef c{makeClass("Q", {}, true, "m")};
    ASSERT_TRUE(c);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    Ref repr{KvObject_Repr(inst.get())};
    // The address differs from run to run, so only the start is compared: rfind limited to
    // position 0 succeeds only if the text begins with the prefix.
    EXPECT_EQ(utf8Of(repr.get()).rfind("<m.Q object at 0x", 0), 0u) << utf8Of(repr.get());
    Ref bare{KvObject_CallNoArgs(asObj(&KvBaseObject_Type))};
    Ref bareRepr{KvObject_Repr(bare.get())};
    EXPECT_EQ(utf8Of(bareRepr.get()).rfind("<object object at 0x", 0), 0u) << utf8Of(bareRepr.get());

    Ref empty{KvUnicode_FromString("")};
    Ref spec{KvUnicode_FromString("d")};
    Ref formatted{KvObject_CallMethod(inst.get(), "__format__", "O", empty.get())};
    // An empty format gives the same text as the repr, while any other format, such as "d", is
    // refused.
    EXPECT_EQ(utf8Of(formatted.get()), utf8Of(repr.get()));
    EXPECT_EQ(KvObject_CallMethod(inst.get(), "__format__", "O", spec.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "unsupported format string passed to Q.__format__"));

    // By default an object equals only itself, so two instances of the same class with no
    // attributes still differ.
    EXPECT_EQ(KvObject_RichCompareBool(inst.get(), inst.get(), KvCmp_EQUAL), 1);
    Ref other{KvObject_CallNoArgs(asObj(c.get()))};
    EXPECT_EQ(KvObject_RichCompareBool(inst.get(), other.get(), KvCmp_EQUAL), 0);
    EXPECT_EQ(KvObject_RichCompareBool(inst.get(), other.get(), KvCmp_NOT_EQUAL), 1);
}

TEST_F(TypeTest, ClassAssignment) {
    ClassRef a{makeClass("A", {})}, b{makeClass("B", {})};
    ASSERT_TRUE(a && b);
    // Has no instance dict, which is the layout difference that the last row relies on.
    ClassRef slim{makeClass("Slim", {}, false)};
    ASSERT_TRUE(slim);
    Ref inst{KvObject_CallNoArgs(asObj(a.get()))};
    ASSERT_TRUE(inst);
    Ref key{str("__class__")};
    // A and B are both mutable classes with the same layout, so the instance can change its class
    // in place.
    ASSERT_EQ(KvObject_SetAttr(inst.get(), key.get(), asObj(b.get())), 0);
    EXPECT_EQ(KV_TYPE(inst.get()), b.get());
    struct Case {
        KvObject *value;
        const char *message;
    } cases[] = {
        {Kv_None, "__class__ must be set to a class, not 'NoneType' object"},
        {asObj(&KvTuple_Type), "__class__ assignment only supported for mutable types or ModuleType subclasses"},
        {asObj(slim.get()), "__class__ assignment: 'Slim' object layout differs from 'B'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KvObject_SetAttr(inst.get(), key.get(), c.value), -1);
        EXPECT_TRUE(raised(KvExc_TypeError, c.message));
    }
    // A null value means deletion, which is refused because an object must have a class.
    EXPECT_EQ(KvObject_SetAttr(inst.get(), key.get(), nullptr), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "can't delete __class__ attribute"));
    // None of the refused changes may have altered the instance; it still has the class from the
    // one successful assignment.
    EXPECT_EQ(KV_TYPE(inst.get()), b.get());
}

TEST_F(TypeTest, InitAndNewArgumentRules) {
    ClassRef c{makeClass("Strict", {})};
    ASSERT_TRUE(c);
    Ref args{KvTuple_Pack(1, Kv_None)};
    // Neither the constructor nor the initialiser is overridden, so nobody would use the argument
    // and it is refused under the name of the class.
    EXPECT_EQ(KvObject_Call(asObj(c.get()), args.get(), nullptr), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, "Strict() takes no arguments"));
    // A class with its own initialiser accepts arguments at object's constructor.
    c.get()->tp_init = [](KvObject *, KvObject *, KvObject *) { return 0; };
    Ref inst{KvObject_Call(asObj(c.get()), args.get(), nullptr)};
    EXPECT_TRUE(inst);
    // ...and object's initialiser, called directly with them, refuses.
    ASSERT_TRUE(inst);
    // The class has its own initialiser, so arguments reaching the one of object must have been
    // passed on by mistake; it refuses them here.
    EXPECT_EQ(KvBaseObject_Type.tp_init(inst.get(), args.get(), nullptr), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "object.__init__() takes exactly one argument (the instance to initialize)"));
}

// ---- static type state ----

TEST_F(TypeTest, BuiltinStaticTypesKeepStateInTheInterpreter) {
    KvTypeObject *object = &KvBaseObject_Type;
    ASSERT_TRUE(object->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN);
    // The type record is shared by all interpreters in the process, so it holds no dict. Each
    // interpreter keeps its own in its state for the type.
    EXPECT_EQ(object->tp_attrs, nullptr);
    KvObject *dict = _KvType_BorrowDict(object);
    ASSERT_TRUE(dict && KvDict_Check(dict));
    EXPECT_EQ(_KvStaticType_GetState(_KvInterpreterState_GET(), object)->dict, dict);
    Ref builtins{_KvStaticType_GetBuiltins()};
    ASSERT_TRUE(builtins);
    EXPECT_EQ(KvSequence_Contains(builtins.get(), asObj(object)), 1);
    EXPECT_EQ(KvSequence_Contains(builtins.get(), asObj(&KvType_Type)), 1);
    // BaseWidgetType is static too, but it was readied as an extension's type and is not
    // registered as a built-in.
    EXPECT_EQ(KvSequence_Contains(builtins.get(), asObj(&BaseWidgetType)), 0);
}

TEST_F(TypeTest, BuiltinRegistryReadiesEveryListedTypeInOrder) {
    // The registry's rows, in the order each interpreter readies them (two slots stay
    // empty). Types readied later (exceptions, info records) follow them in the list.
    static const char *const expected[] = {
        "object", "type", "staticmethod", "builtin_function_or_method", "async_generator",
        "bytearray_iterator", "bytearray", "bytes_iterator", "bytes", "callable_iterator", "KvCapsule",
        "cell", "classmethod_descriptor", "classmethod", "code", "complex", "_contextvars.Token",
        "_contextvars.ContextVar", "_contextvars.Context", "coroutine", "dict_items", "dict_itemiterator",
        "dict_keyiterator", "dict_valueiterator", "dict_keys", "mappingproxy", "dict_reverseitemiterator",
        "dict_reversekeyiterator", "dict_reversevalueiterator", "dict_values", "dict", "ellipsis",
        "enumerate", "filter", "float", "FrameLocalsProxy", "frame", "frozendict", "frozenset", "function",
        "generator", "getset_descriptor", "instancemethod", "lazy_import", "list_iterator",
        "list_reverseiterator", "list", "longrange_iterator", "int", "map", "member_descriptor",
        "memoryview", "method_descriptor", "method", "moduledef", "module", "odict_iterator",
        "pickle.PickleBuffer", "property", "range_iterator", "range", "reversed", "symtable entry",
        "sentinel", "iterator", "set_iterator", "set", "slice", "stderrprinter", "super", "traceback",
        "tuple_iterator", "tuple", "str_iterator", "str", "wrapper_descriptor", "zip", "types.GenericAlias",
        "async_generator_asend", "async_generator_athrow", "async_generator_wrapped_value",
        "_buffer_wrapper", "Token.MISSING", "coroutine_wrapper", "generic_alias_iterator", "items", "keys",
        "values", "hamt_array_node", "hamt_bitmap_node", "hamt_collision_node", "hamt", "InstructionSequence",
        "string.templatelib.Interpolation", "sys.legacy_event_handler", "line_iterator", "managedbuffer",
        "memory_iterator", "method-wrapper", "types.SimpleNamespace", "NoneType", "NotImplementedType",
        "positions_iterator", "string.templatelib.Template", "string.templatelib.TemplateIter",
        "str_ascii_iterator", "typing.Union", "weakref.CallableProxyType", "weakref.ProxyType",
        "weakref.ReferenceType", "typing.TypeAliasType", "NoDefaultType", "bool", "builtin_method",
        "odict_items", "odict_keys", "odict_values", "collections.OrderedDict",
    };
    constexpr Kv_ssize_t n = sizeof expected / sizeof expected[0];
    // Catches a row added or lost by accident when the table above is edited.
    static_assert(n == 118);
    Ref builtins{_KvStaticType_GetBuiltins()};
    ASSERT_TRUE(builtins);
    // The list may be longer than the table, because types readied later are appended; only the
    // first n rows are compared.
    ASSERT_GE(KvList_GET_SIZE(builtins.get()), n);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvTypeObject *t = reinterpret_cast<KvTypeObject *>(KvList_GET_ITEM(builtins.get(), i));
        EXPECT_STREQ(t->tp_name, expected[i]) << "registry row " << i;
        EXPECT_TRUE(t->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN) << expected[i];
    }
}
TEST_F(TypeTest, ExtensionStaticTypesAreRefusedBeyondTheTable) {
    // One more than the table can hold, so at least one type is refused however many places
    // earlier tests have taken.
    static KvTypeObject exts[kKvMaxExtensionStaticTypes + 1];
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Places already in use. The number of types accepted below depends on it, so no fixed number
    // is expected.
    const int64_t before = interp->types.num_extensions;
    std::vector<KvTypeObject *> registered;
    int refused = 0;
    for (KvTypeObject &t : exts) {
        // Starts from an empty record on every run, because the array is static and keeps what an
        // earlier run left in it.
        t = KvTypeObject{};
        t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
        t.ob_base.ob_base.ob_type = &KvType_Type;
        t.tp_name = "tests.Ext";
        if (_KvStaticType_InitForExtension(interp, &t) == 0) {
            registered.push_back(&t);
            EXPECT_TRUE(t.tp_flags & Kv_TPFLAGS_READY);
            EXPECT_NE(_KvType_BorrowDict(&t), nullptr);
        } else {
            EXPECT_TRUE(raised(KvExc_SystemError, "too many static types of extension modules (at most 10)"));
            // A refused type must not keep the mark of a registered one.
            EXPECT_FALSE(t.tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN);
            refused++;
        }
    }
    EXPECT_EQ(static_cast<int64_t>(registered.size()), kKvMaxExtensionStaticTypes - before);
    EXPECT_GE(refused, 1);
    // Undone in the reverse order of registration, last in, first out.
    for (auto it = registered.rbegin(); it != registered.rend(); ++it)
        _KvStaticType_FiniForInterp(interp, *it, 0, 1);
    EXPECT_EQ(interp->types.num_extensions, before);
    // Without the flag the records count as not readied again.
    for (KvTypeObject *t : registered) EXPECT_FALSE(t->tp_flags & Kv_TPFLAGS_READY);
}

TEST_F(TypeTest, SubclassRegistry) {
    ClassRef parent{makeClass("Parent", {})};
    ASSERT_TRUE(parent);
    ClassRef child{makeClass("Child", {parent.get()})};
    ASSERT_TRUE(child);
    // The call returns a new list, so the one held here does not change when the child leaves
    // further down.
    Ref list{_KvType_SubclassList(parent.get())};
    ASSERT_TRUE(list);
    ASSERT_EQ(KvSequence_Size(list.get()), 1);
    Ref first{KvSequence_GetItem(list.get(), 0)};
    EXPECT_EQ(first.get(), asObj(child.get()));
    Ref viaMethod{KvObject_CallMethod(asObj(parent.get()), "__subclasses__", nullptr)};
    EXPECT_EQ(KvSequence_Size(viaMethod.get()), 1);
    // A class leaving its bases (as it does when it dies) is no longer listed.
    _KvType_LeaveBases(child.get());
    Ref after{_KvType_SubclassList(parent.get())};
    EXPECT_EQ(KvSequence_Size(after.get()), 0);
    // With its last subclass gone, the parent drops the whole registry and does not keep an empty
    // one.
    EXPECT_FALSE(_KvType_HasSubclassRegistry(parent.get()));
}

// ---- slot members of classes ----

int countVisit(KvObject *, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(TypeTest, SlotMembersTraverseClearAndSuppressedReads) {
    // Two slots and no instance dict, so the slot members are the only places where instances can
    // hold references.
    ClassRef c{makeClass("Slotted", {}, false, "m", {"a", "b"})};
    ASSERT_TRUE(c);
    EXPECT_EQ(KV_SIZE(c.get()), 2);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    Ref a{str("a")};
    // An unset member reads as absent without raising when suppressing...
    EXPECT_EQ(_KvObject_GenericGetAttrWithDict(inst.get(), a.get(), nullptr, 1), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    // ...and raises AttributeError otherwise.
    EXPECT_EQ(KvObject_GetAttr(inst.get(), a.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_AttributeError, nullptr));

    ASSERT_EQ(KvObject_SetAttr(inst.get(), a.get(), inst.get()), 0);   // a cycle through a slot
    int visits = 0;
    // The member b was never set, so it is passed over: the two visits are a and the class.
    EXPECT_EQ(_KvClassInstance_Traverse(inst.get(), countVisit, &visits), 0);
    EXPECT_EQ(visits, 2);   // the member and the instance's class
    Kv_ssize_t before = KV_REFCNT(inst.get());
    EXPECT_EQ(_KvClassInstance_Clear(inst.get()), 0);
    // The member held one reference to the instance itself. Clearing it breaks the cycle, so the
    // instance can die when inst goes out of scope.
    EXPECT_EQ(KV_REFCNT(inst.get()), before - 1);
    EXPECT_EQ(_KvObject_GenericGetAttrWithDict(inst.get(), a.get(), nullptr, 1), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
}

// ---- special methods ----

KvObject *hiddenGetter(KvObject *, void *) {
    KvErr_SetString(KvExc_AttributeError, "hidden");
    return nullptr;
}
KvGetSetEntry gHiddenEntry = {"__hook__", hiddenGetter, nullptr, nullptr, nullptr};

TEST_F(TypeTest, SpecialMethodLookupAndCalls) {
    ClassRef c{makeClass("Special", {})};
    ASSERT_TRUE(c);
    KvObject *cls = asObj(c.get());
    Ref inst{KvObject_CallNoArgs(cls)};
    ASSERT_TRUE(inst);
    Ref name{str("__hook__")};
    // These calls take the instance as the first argument of the array, so a count of 1 means no
    // further arguments.
    KvObject *args[] = {inst.get()};

    // Absent.
    EXPECT_EQ(_KvObject_MaybeCallSpecialNoArgs(inst.get(), name.get()), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    // The strict form raises for a method that is absent, where the Maybe form above returns null
    // in silence.
    EXPECT_EQ(_KvObject_CallSpecialVector(name.get(), args, 1), nullptr);
    EXPECT_TRUE(raised(KvExc_AttributeError, "__hook__"));

    // A descriptor whose getter raises AttributeError counts as absent, except for the
    // plain lookup.
    Ref hidden{KvDescr_NewGetSet(c.get(), &gHiddenEntry)};
    ASSERT_TRUE(hidden);
    ASSERT_EQ(KvObject_SetAttr(cls, name.get(), hidden.get()), 0);
    EXPECT_EQ(_KvObject_MaybeCallSpecialNoArgs(inst.get(), name.get()), nullptr);
    EXPECT_FALSE(KvErr_Occurred());
    // Absence becomes NotImplemented here, the form that operators need in order to try the other
    // operand.
    Ref notImpl{_KvObject_CallSpecialVectorOrNotImplemented(name.get(), args, 1)};
    EXPECT_EQ(notImpl.get(), Kv_NotImplemented);
    EXPECT_EQ(_KvObject_LookupSpecial(inst.get(), name.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_AttributeError, "hidden"));

    // None: reported through the flag without a call; without the flag, None is called.
    ASSERT_EQ(KvObject_SetAttr(cls, name.get(), Kv_None), 0);
    int isNone = 0;
    // With the flag the caller learns that the class set the method to None, the usual way to
    // switch it off, and can tell this from a method that is absent.
    EXPECT_EQ(_KvObject_CallSpecialNoArgsCore(inst.get(), name.get(), &isNone), nullptr);
    EXPECT_EQ(isNone, 1);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(_KvObject_MaybeCallSpecialNoArgs(inst.get(), name.get()), nullptr);
    EXPECT_TRUE(raised(KvExc_TypeError, nullptr));

    // A plain callable in the class is called without the instance.
    ASSERT_EQ(KvObject_SetAttr(cls, name.get(), asObj(&KvBaseObject_Type)), 0);
    // A type is no method descriptor and does not bind, so it is called with no arguments and
    // creates a bare object.
    Ref made{_KvObject_MaybeCallSpecialNoArgs(inst.get(), name.get())};
    ASSERT_TRUE(made);
    EXPECT_EQ(KV_TYPE(made.get()), &KvBaseObject_Type);

    // The unbound convention: object's __sizeof__ is called with the instance first.
    Ref dirName{str("__dir__")};
    // __dir__ is a method descriptor of object, so the call has to put the instance in front as
    // its argument.
    Ref dir{_KvObject_MaybeCallSpecialNoArgs(inst.get(), dirName.get())};
    EXPECT_TRUE(dir);
}

// ---- __bases__, class namespace helpers ----

TEST_F(TypeTest, ReplacingBases) {
    ClassRef a{makeClass("A", {})}, b{makeClass("B", {})};
    ASSERT_TRUE(a && b);
    ClassRef c{makeClass("C", {a.get()})};
    ASSERT_TRUE(c);
    ClassRef d{makeClass("D", {c.get()})};
    ASSERT_TRUE(d);
    KvObject *cls = asObj(c.get());
    Ref list{KvList_New(0)};
    ASSERT_TRUE(list);
    Ref empty{KvTuple_New(0)};
    // D already derives from C, so making it a base of C would close a loop.
    Ref cycle{KvTuple_Pack(1, asObj(d.get()))};
    Ref notClass{KvTuple_Pack(1, Kv_None)};
    struct Case {
        KvObject *value;
        const char *message;
    } cases[] = {
        {list.get(), "can only assign tuple to C.__bases__, not list"},
        {empty.get(), "can only assign non-empty tuple to C.__bases__, not ()"},
        {cycle.get(), "a __bases__ item causes an inheritance cycle"},
        {notClass.get(), "C.__bases__ must be tuple of classes, not 'NoneType'"},
        {nullptr, "cannot delete '__bases__' attribute of type 'C'"},
    };
    for (const Case &k : cases) {
        // The row with a null value stands for deletion, which goes through the same setter.
        EXPECT_EQ(KvObject_SetAttrString(cls, "__bases__", k.value), -1) << k.message;
        EXPECT_TRUE(raised(KvExc_TypeError, k.message));
    }
    // Five refused changes must leave the class with its original base.
    EXPECT_EQ(c.get()->tp_base, a.get());

    Ref newBases{KvTuple_Pack(1, asObj(b.get()))};
    ASSERT_EQ(KvObject_SetAttrString(cls, "__bases__", newBases.get()), 0);
    EXPECT_EQ(c.get()->tp_base, b.get());
    // The subclass's order was recomputed too, and the registries follow the change.
    KvObject *dmro = d.get()->tp_mro;
    ASSERT_EQ(KvTuple_GET_SIZE(dmro), 4);
    // The order of D was D, C, A, object and must now be D, C, B, object, so position 2 shows
    // whether the change reached the subclass.
    EXPECT_EQ(KvTuple_GET_ITEM(dmro, 2), asObj(b.get()));
    Ref ofA{_KvType_SubclassList(a.get())}, ofB{_KvType_SubclassList(b.get())};
    // C has moved from the registry of A to that of B. If it had stayed with A, changes to A would
    // go on invalidating C.
    EXPECT_EQ(KvSequence_Size(ofA.get()), 0);
    EXPECT_EQ(KvSequence_Size(ofB.get()), 1);
}

TEST_F(TypeTest, PrepareDirAndAnnotations) {
    ClassRef base{makeClass("Base", {})};
    ASSERT_TRUE(base);
    ClassRef c{makeClass("Derived", {base.get()})};
    ASSERT_TRUE(c);
    Ref x{str("x_attr")}, y{str("y_attr")};
    ASSERT_EQ(KvObject_SetAttr(asObj(base.get()), x.get(), Kv_None), 0);
    ASSERT_EQ(KvObject_SetAttr(asObj(c.get()), y.get(), Kv_None), 0);
    Ref dirName{str("__dir__")};
    // The class is itself the instance here, so the method found is the one of type, which also
    // gathers the names from the bases.
    Ref names{_KvObject_MaybeCallSpecialNoArgs(asObj(c.get()), dirName.get())};   // type.__dir__
    ASSERT_TRUE(names);
    EXPECT_EQ(KvSequence_Contains(names.get(), x.get()), 1);
    EXPECT_EQ(KvSequence_Contains(names.get(), y.get()), 1);
    Ref modName{str("__module__")};
    // Both Base and Derived have this entry in their dicts, so merging them must not list it
    // twice.
    EXPECT_EQ(KvSequence_Count(names.get(), modName.get()), 1);   // each name once

    // Arguments are accepted but have no effect, and each call returns a new empty dict: a shared
    // one would mix the names of different classes.
    Ref ns1{KvObject_CallMethod(asObj(&KvType_Type), "__prepare__", "OO", x.get(), y.get())};
    Ref ns2{KvObject_CallMethod(asObj(&KvType_Type), "__prepare__", nullptr)};
    ASSERT_TRUE(ns1 && ns2);
    EXPECT_TRUE(KvDict_Check(ns1.get()));
    EXPECT_EQ(KvDict_Size(ns1.get()), 0);
    EXPECT_NE(ns1.get(), ns2.get());

    // The class was given no annotations. The first read creates an empty dict, and the second
    // read below must return that same dict, since callers may store into it.
    Ref ann{KvObject_GetAttrString(asObj(c.get()), "__annotations__")};
    ASSERT_TRUE(ann && KvDict_Check(ann.get()));
    EXPECT_EQ(KvDict_Size(ann.get()), 0);
    Ref again{KvObject_GetAttrString(asObj(c.get()), "__annotations__")};
    EXPECT_EQ(again.get(), ann.get());   // cached
    EXPECT_EQ(KvObject_GetAttrString(asObj(&BaseWidgetType), "__annotations__"), nullptr);
    EXPECT_TRUE(raised(KvExc_AttributeError, nullptr));
}

// A class whose instances get a dict owns the keys table those dicts share, and its size
// counts that table: the fixed record, the index bytes and two thirds of the slots as 16-byte
// str entries. A class without one, and a static type, is its record alone.
TEST_F(TypeTest, SizeofCountsTheSharedKeysTable) {
    ClassRef withDict{makeClass("WithDict", {})};
    ClassRef slotsOnly{makeClass("SlotsOnly", {}, false)};
    ASSERT_TRUE(withDict && slotsOnly);
    auto *keys = reinterpret_cast<KvHeapType *>(withDict.get())->heap_shared_keys;
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(reinterpret_cast<KvHeapType *>(slotsOnly.get())->heap_shared_keys, nullptr);
    // The table stores its size as a power of two. With 32 slots, two thirds rounded down is 21
    // entries, or 336 bytes at 16 bytes each, to which the header and the index bytes are added.
    Kv_ssize_t slots = Kv_ssize_t{1} << keys->kt_log2size;
    Kv_ssize_t keysSize = static_cast<Kv_ssize_t>(offsetof(KvDictKeysObject, kt_index)) +
                          (Kv_ssize_t{1} << keys->kt_log2indexbytes) + (2 * slots / 3) * 16;
    const struct {
        KvTypeObject *type;
        Kv_ssize_t want;
    } cases[] = {
        {withDict.get(), static_cast<Kv_ssize_t>(sizeof(KvHeapType)) + keysSize},
        {slotsOnly.get(), static_cast<Kv_ssize_t>(sizeof(KvHeapType))},
        {&KvLong_Type, static_cast<Kv_ssize_t>(sizeof(KvTypeObject))},
    };
    for (const auto &c : cases) {
        // Looked up on type, the method comes back unbound, so the class to measure is passed as
        // its argument.
        Ref size{KvObject_CallMethod(asObj(&KvType_Type), "__sizeof__", "O", asObj(c.type))};
        ASSERT_TRUE(size) << c.type->tp_name;
        EXPECT_EQ(KvLong_AsSsize_t(size.get()), c.want) << c.type->tp_name;
    }
}

// Raises ValueError and not AttributeError, so the failure cannot be taken for an attribute that
// is absent.
KvObject *failingGetter(KvObject *, void *) {
    KvErr_SetString(KvExc_ValueError, "broken");
    return nullptr;
}
KvGetSetEntry gFailingEntry = {"fragile", failingGetter, nullptr, nullptr, nullptr};

TEST_F(TypeTest, HasAttrSwallowsErrors) {
    ClassRef c{makeClass("Fragile", {})};
    ASSERT_TRUE(c);
    Ref descr{KvDescr_NewGetSet(c.get(), &gFailingEntry)};
    ASSERT_TRUE(descr);
    Ref name{str("fragile")};
    ASSERT_EQ(KvObject_SetAttr(asObj(c.get()), name.get(), descr.get()), 0);
    Ref inst{KvObject_CallNoArgs(asObj(c.get()))};
    ASSERT_TRUE(inst);
    // This form has a third result: -1 with the exception still pending. The plain form below can
    // answer only yes or no and has to turn the same failure into 0.
    EXPECT_EQ(KvObject_HasAttrWithError(inst.get(), name.get()), -1);
    EXPECT_TRUE(raised(KvExc_ValueError, "broken"));
    EXPECT_EQ(KvObject_HasAttr(inst.get(), name.get()), 0);   // reported as unraisable
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(KvObject_HasAttrString(inst.get(), "__class__"), 1);
}

// ---- filling the dict ----

KvObject *plainRepr(KvObject *) { return KvUnicode_FromString("plain"); }
// Never needs to run: the test looks at the kind of descriptor stored in the dict and not at the
// text.
KvObject *reprMethod(KvObject *, KvObject *) { return KvUnicode_FromString("method"); }
// The table has the same name as the tp_repr slot of its type, so one entry has to give way.
// METH_REPLACE lets the method win; the next table lacks the flag. A row with a null name ends
// each table.
KvMethodEntry gReplacingMethods[] = {
    {"__repr__", KV_CFUNC(reprMethod), METH_ZEROARGS | METH_REPLACE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry gKeepingMethods[] = {
    {"__repr__", KV_CFUNC(reprMethod), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvTypeObject ReplacingType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.Replacing",
    .tp_basicsize = sizeof(KvObject),
    .tp_repr = plainRepr,
    .tp_methods = gReplacingMethods,
};
KvTypeObject KeepingType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.Keeping",
    .tp_basicsize = sizeof(KvObject),
    .tp_repr = plainRepr,
    .tp_methods = gKeepingMethods,
};
// Sets neither comparison nor hash, so what it ends up with is decided by the dict that the test
// gives it before readying.
KvTypeObject EqOnlyType = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "tests.EqOnly",
    .tp_basicsize = sizeof(KvObject),
};

TEST_F(TypeTest, FillDictOrderAndTheHashRule) {
    ASSERT_EQ(KvType_Ready(&ReplacingType), 0);
    ASSERT_EQ(KvType_Ready(&KeepingType), 0);
    Ref name{str("__repr__")};
    // Both lookups lend their result, so neither is released.
    KvObject *replaced = KvDict_GetItem(_KvType_BorrowDict(&ReplacingType), name.get());
    KvObject *kept = KvDict_GetItem(_KvType_BorrowDict(&KeepingType), name.get());
    ASSERT_TRUE(replaced && kept);
    EXPECT_EQ(KV_TYPE(replaced), &KvMethodDescr_Type);   // the method entry won
    EXPECT_NE(KV_TYPE(kept), &KvMethodDescr_Type);       // the slot wrapper stayed

    // A dict that defines __eq__ blocks inheriting comparison and hash: instances are unhashable.
    EqOnlyType.tp_attrs = KvDict_New();
    ASSERT_TRUE(EqOnlyType.tp_attrs);
    // Only the presence of the key counts here; the value is never called.
    ASSERT_EQ(KvDict_SetItemString(EqOnlyType.tp_attrs, "__eq__", Kv_None), 0);
    // The dict has to be complete before this call, since readying decides at this point what is
    // inherited.
    ASSERT_EQ(KvType_Ready(&EqOnlyType), 0);
    EXPECT_EQ(EqOnlyType.tp_richcompare, nullptr);
    EXPECT_EQ(EqOnlyType.tp_hash, KvObject_HashNotImplemented);
    // The decision is also made visible in the dict, where None marks instances as unhashable.
    EXPECT_EQ(KvDict_GetItemString(EqOnlyType.tp_attrs, "__hash__"), Kv_None);
}

TEST_F(TypeTest, WatchingATypeThatIsNotReady) {
    int id = KvType_AddWatcher(watchA);
    ASSERT_GE(id, 1);
    KvTypeObject loose = {.ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0), .tp_name = "tests.Unready"};
    ASSERT_EQ(KvType_Watch(id, asObj(&loose)), 0);
    // The watcher's id is the number of its bit in the mask.
    EXPECT_TRUE(loose.tp_watcher_bits & (1u << id));
    EXPECT_EQ(loose.tp_version_tag, 0u);
    gWatchLog.clear();
    // The type was never readied and has no tag, so nothing can have been cached for it, and the
    // watcher is not called.
    KvType_Modified(&loose);
    EXPECT_TRUE(gWatchLog.empty());
    EXPECT_EQ(KvType_ClearWatcher(id), 0);
}

// ---- running out of memory ----

TEST_F(TypeTest, MemoryErrorsWhileBuildingAndUsingAClass) {
    ClassRef base{makeClass("OomBase", {})};
    ASSERT_TRUE(base);
    Ref name{str("attr")};
    int failures = 0;
    // Each pass makes a later allocation fail, so every step from building the class to reading
    // the attribute gets its turn. The upper limit only keeps a fault from looping on.
    for (int n = 1; n < 5000; n++) {
        bool ok = false;
        bool fired;
        {
            // The failure is limited to this block, so the checks after it run with a working
            // allocator; fired is read before fail is destroyed.
            kvtest::FailNthAllocation fail(n);
            if (KvTypeObject *t = makeClass("Oom", {base.get()})) {
                if (KvObject *inst = KvObject_CallNoArgs(asObj(t))) {
                    if (KvObject_SetAttr(inst, name.get(), name.get()) == 0) {
                        KvObject *v = KvObject_GetAttr(inst, name.get());
                        // v may be null after a failed read. The comparison is then false, and the
                        // release below accepts null.
                        ok = v == name.get();
                        Kv_XDECREF(v);
                    }
                    Kv_DECREF(inst);
                }
                Kv_DECREF(t);
            }
            fired = fail.fired();
        }
        if (ok) {
            EXPECT_FALSE(KvErr_Occurred()) << n;   // a refused allocation the code absorbed
            // Success without a refused allocation means that the whole sequence makes fewer than
            // n allocations, so all of them have been tried.
            if (!fired) break;
            continue;
        }
        // A failure in a pass where no allocation was refused would have another cause and is an
        // error in its own right.
        EXPECT_TRUE(fired) << n;
        EXPECT_TRUE(KvErr_Occurred()) << n;   // every failure surfaces as an exception
        KvErr_Clear();
        failures++;
    }
    // Shows that the injection really hit the code; a loop that ended at once would prove nothing.
    EXPECT_GE(failures, 5);
}

}  // namespace

// ---- descriptors made on first access ----

namespace {

KvObject *lazyEq(KvObject *, KvObject *) { Kv_RETURN_TRUE; }
KvObject *lazyPing(KvObject *, KvObject *) { return KvUnicode_FromString("pong"); }

// Defines __eq__ through the method table only, while tp_richcompare stays null.
KvMethodEntry lazyEqMethods[] = {
    {"__eq__", KV_CFUNC(lazyEq), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
KvMethodEntry lazyPlainMethods[] = {
    {"ping", KV_CFUNC(lazyPing), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type registered like the runtime's own (the extension table may be used up by
// earlier tests): its dict waits for its descriptors.
void initStatic(KvTypeObject *t, const char *name, KvMethodEntry *methods) {
    *t = KvTypeObject{};
    // The assignment above wiped the header along with everything left from an earlier run, so the
    // reference word and the type are set again by hand.
    t->ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    t->ob_base.ob_base.ob_type = &KvType_Type;
    t->tp_name = name;
    t->tp_basicsize = sizeof(KvObject);
    // With a constructor the tests can create instances, and the dict gets a "__new__" entry.
    t->tp_new = KvType_GenericNew;
    t->tp_methods = methods;
}

// Collects the names in the order in which the dict yields them, which lets a test compare the
// order of filling too. The keys are borrowed and copied as text.
std::vector<std::string> keysOf(KvObject *dict) {
    std::vector<std::string> keys;
    Kv_ssize_t pos = 0;
    KvObject *k, *v;
    while (KvDict_Next(dict, &pos, &k, &v)) keys.push_back(KvUnicode_AsUTF8(k));
    return keys;
}

}  // namespace

TEST_F(TypeTest, StaticTypeDictIsFilledWhenReadied) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    static KvTypeObject t;
    initStatic(&t, "tests.LazyPlain", lazyPlainMethods);
    ASSERT_EQ(_KvStaticType_RegisterForInterp(interp, &t, 1, 1), 0);
    // Readying makes every descriptor at once, __new__ first, as for any other type.
    EXPECT_EQ(keysOf(_KvType_PeekDict(&t)), (std::vector<std::string>{"__new__", "ping", "__doc__"}));
    // No comparison is defined here, so the hash still comes from object, in contrast to the next
    // test.
    EXPECT_EQ(t.tp_hash, KvBaseObject_Type.tp_hash);
    Ref inst{KvObject_CallNoArgs(asObj(&t))};
    ASSERT_TRUE(inst);
    Ref got{KvObject_CallMethod(inst.get(), "ping", nullptr)};
    ASSERT_TRUE(got);
    EXPECT_EQ(utf8Of(got.get()), "pong");
    // Undoes the registration, since the static record outlives the test.
    _KvStaticType_FiniForInterp(interp, &t, 1, 1);
}

TEST_F(TypeTest, StaticTypeWithEqInItsTablesKeepsItsOwnHashDecision) {
    // Neither slot is set, but the method table defines __eq__: the hash must not come from
    // object, and "__hash__" follows the descriptors as None.
    KvInterpreterState *interp = _KvInterpreterState_GET();
    static KvTypeObject t;
    initStatic(&t, "tests.LazyEq", lazyEqMethods);
    ASSERT_EQ(_KvStaticType_RegisterForInterp(interp, &t, 1, 1), 0);
    EXPECT_EQ(t.tp_hash, KvObject_HashNotImplemented);
    // The slot stays null although the table has an "__eq__". Inheriting the one of object would
    // contradict the type's own method.
    EXPECT_EQ(t.tp_richcompare, nullptr);
    KvObject *dict = _KvType_BorrowDict(&t);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(keysOf(dict), (std::vector<std::string>{"__new__", "__eq__", "__doc__", "__hash__"}));
    EXPECT_EQ(KvDict_GetItemString(dict, "__hash__"), Kv_None);
    Ref inst{KvObject_CallNoArgs(asObj(&t))};
    ASSERT_TRUE(inst);
    // Inherited from object, the hash would go by identity, and two instances that compare equal
    // could hash differently. So hashing has to fail.
    EXPECT_EQ(KvObject_Hash(inst.get()), -1);
    EXPECT_TRUE(raised(KvExc_TypeError, "unhashable type: 'tests.LazyEq'"));
    _KvStaticType_FiniForInterp(interp, &t, 1, 1);
}

TEST_F(TypeTest, BuiltinTypeDictsFillPerInterpreter) {
    // A built-in type that nothing looks into at start-up: every interpreter's own dict holds its
    // descriptors from readying on, the same names in each.
    KvTypeObject *rare = &KvCallIter_Type;
    ASSERT_TRUE(rare->tp_flags & _Kv_TPFLAGS_STATIC_BUILTIN);
    // Kept for two uses: to reach the main interpreter's state while the other one is current, and
    // to switch back at the end.
    KvThreadState *mainTs = KvThreadState_Get();
    Ref mainKeys{KvDict_Keys(_KvType_PeekDict(rare))};
    ASSERT_TRUE(mainKeys);
    // More than a couple of entries shows that the dict has been filled and was not merely
    // created.
    EXPECT_GT(KvList_GET_SIZE(mainKeys.get()), 2);

    KvThreadState *sub = Kv_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    // Creating the interpreter also made its thread state current, so this call now gives the new
    // interpreter's dict for the same type record.
    KvObject *subDict = _KvType_PeekDict(rare);
    ASSERT_NE(subDict, nullptr);
    EXPECT_NE(subDict, _KvStaticType_GetState(mainTs->interp, rare)->dict);
    Ref subKeys{KvDict_Keys(subDict)};
    ASSERT_TRUE(subKeys);
    EXPECT_EQ(KvObject_RichCompareBool(mainKeys.get(), subKeys.get(), KvCmp_EQUAL), 1);
    // The list belongs to the second interpreter and has to be released while that interpreter
    // still exists.
    subKeys = Ref{};
    Kv_EndInterpreter(sub);
    // Ending an interpreter leaves no thread state current, and the Refs of this test still have
    // to be released under the main one.
    KvThreadState_Swap(mainTs);
}
