// tests/capi/errors_test.cpp: the error indicator: raising with values and messages,
// fetch/restore, matching, out-of-memory raising, implicit and explicit chaining.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"

// Lists arrive with their own subsystem; tests that need them skip until then.
bool haveLists() { return dlsym(RTLD_DEFAULT, "KvList_New") != nullptr; }

namespace {

// Returns a new reference. The caller releases it, unless it goes straight into a call that takes
// ownership, as KvErr_Restore does further down.
KvObject *str(const char *s) { return KvUnicode_FromString(s); }

// The str() of an object as UTF-8; a failure shows as "<error>" and is cleared.
std::string text(KvObject *o) {
    KvObject *s = KvObject_Str(o);
    if (!s) {
        KvErr_Clear();
        return "<error>";
    }
    const char *u = KvUnicode_AsUTF8(s);
    // The characters are copied into `out` before the string object is released, so the result
    // does not depend on that object staying alive.
    std::string out = u ? u : "<error>";
    Kv_DECREF(s);
    return out;
}

// A plain cast with no type check, so `o` must already be an exception instance. It lets tests
// read args, context, cause and suppress_context directly from the record, without an attribute
// lookup that could itself raise.
KvBaseExceptionObject *excRecord(KvObject *o) { return reinterpret_cast<KvBaseExceptionObject *>(o); }

// Takes the pending exception and checks its exact class and message.
void expectRaised(KvObject *cls, const std::string &message) {
    // The class is compared by identity, so a subclass of `cls` does not pass. A failing ASSERT
    // here leaves only this helper, and the calling test carries on.
    ASSERT_EQ(KvErr_Occurred(), cls);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(text(exc), message);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    Kv_DECREF(exc);
}

// Each test has to consume or clear what it raises. TearDown reports a leftover exception and then
// resets both the pending and the handled exception, so one failing test does not upset the next.
struct ErrorsTest : ::testing::Test {
    void TearDown() override {
        EXPECT_EQ(KvErr_Occurred(), nullptr) << "a test left an exception pending";
        KvErr_Clear();
        KvErr_SetHandledException(nullptr);
    }
};

TEST_F(ErrorsTest, SetStringFetchAndRestoreRoundTrip) {
    KvErr_SetString(KvExc_ValueError, "boom");
    ASSERT_EQ(KvErr_Occurred(), KvExc_ValueError);
    KvObject *type, *value, *tb;
    // Fetch hands its three references to the caller and Restore takes them back, so nothing is
    // released in between. `same` is a bare pointer kept for the identity check, and only the
    // final `exc` is released.
    KvErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    EXPECT_EQ(type, KvExc_ValueError);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(value)), KvExc_ValueError);
    EXPECT_EQ(tb, nullptr);
    KvObject *same = value;
    KvErr_Restore(type, value, tb);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(exc, same);   // an instance of exactly the type is kept, not rebuilt
    EXPECT_EQ(text(exc), "boom");
    Kv_DECREF(exc);
}

TEST_F(ErrorsTest, FetchWithNothingPendingGivesThreeNulls) {
    // The variables start out non-null so that the checks prove Fetch wrote the nulls itself.
    KvObject *type = Kv_None, *value = Kv_None, *tb = Kv_None;
    KvErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(tb, nullptr);
    EXPECT_EQ(KvErr_GetRaisedException(), nullptr);
}

TEST_F(ErrorsTest, ValuesBecomeArgumentsByTheirShape) {
    KvObject *a = str("a"), *b = str("b");
    KvObject *pair = KvTuple_Pack(2, a, b);
    struct Case {
        const char *what;
        KvObject *value;
        Kv_ssize_t nargs;
    } cases[] = {
        {"no value", nullptr, 0},
        {"None", Kv_None, 0},
        {"a tuple is unpacked", pair, 2},
        {"any other value is one argument", a, 1},
    };
    for (const Case &c : cases) {
        // SetObject leaves the caller's reference to the value alone, which is why the table can
        // reuse `pair` and `a` and release them once at the end.
        KvErr_SetObject(KvExc_ValueError, c.value);
        KvObject *exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr) << c.what;
        EXPECT_EQ(KvTuple_GET_SIZE(excRecord(exc)->args), c.nargs) << c.what;
        Kv_DECREF(exc);
    }
    // The key-error raiser keeps a tuple key as one argument.
    _KvErr_SetKeyError(pair);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), KvExc_KeyError);
    ASSERT_EQ(KvTuple_GET_SIZE(excRecord(exc)->args), 1);
    // Identity matters here: the key is the argument itself. Had the tuple been unpacked as in the
    // table above, args would hold two strings.
    EXPECT_EQ(KvTuple_GET_ITEM(excRecord(exc)->args, 0), pair);
    Kv_DECREF(exc);
    Kv_DECREF(pair);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(ErrorsTest, AnInstanceOfASubclassIsRaisedUnchanged) {
    KvObject *msg = str("inner");
    KvObject *inst = KvObject_CallOneArg(KvExc_ValueError, msg);
    ASSERT_NE(inst, nullptr);
    // The class asked for is Exception, but the value is already an instance of ValueError, a
    // subclass. The more specific class becomes the pending type and no new instance is made.
    KvErr_SetObject(KvExc_Exception, inst);
    EXPECT_EQ(KvErr_Occurred(), KvExc_ValueError);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(exc, inst);
    Kv_XDECREF(exc);
    // Two references exist by now: the one from the constructor call and the one that came back
    // with the raised exception. Both are released.
    Kv_DECREF(inst);
    Kv_DECREF(msg);
}

// Normalising a class and a loose value: a constructor that chooses a subclass, and a given
// instance of a subclass, both leave the subclass as the type, so that restoring the pair
// raises that very instance instead of wrapping it in one of the class asked for. Raising the
// same pair directly gives the same instance type.
TEST_F(ErrorsTest, NormalisingKeepsTheSubclassOfTheInstance) {
    // The first number of these pairs acts as an errno: OSError called with (2, "nf") yields a
    // FileNotFoundError, and with (13, "pd") a PermissionError. `one` is the contrast, a tuple
    // unpacked into two arguments for a class that does not choose a subclass.
    KvObject *nf = Kv_BuildValue("(is)", 2, "nf");
    KvObject *pd = Kv_BuildValue("(is)", 13, "pd");
    KvObject *one = Kv_BuildValue("(ii)", 1, 2);
    KvObject *message = str("inner");
    KvObject *inner = KvObject_CallOneArg(KvExc_ValueError, message);
    Kv_DECREF(message);
    ASSERT_TRUE(nf && pd && one && inner);
    struct Case {
        KvObject *type, *value, *expected;
        Kv_ssize_t nargs;
    } cases[] = {
        {KvExc_OSError, nf, KvExc_FileNotFoundError, 2},
        {KvExc_OSError, pd, KvExc_PermissionError, 2},
        {KvExc_OSError, nullptr, KvExc_OSError, 0},
        {KvExc_ValueError, one, KvExc_ValueError, 2},
        {KvExc_Exception, inner, KvExc_ValueError, 1},
    };
    for (const Case &c : cases) {
        std::string what = std::string(reinterpret_cast<KvTypeObject *>(c.type)->tp_name) + " with " +
                           (c.value ? text(c.value) : "nothing");
        // Normalising works in place on references it may replace, and Restore later consumes
        // them. The table's own pointers must survive for the direct raise below, so new
        // references are made here.
        KvObject *type = Kv_NEWREF(c.type), *value = Kv_XNEWREF(c.value), *tb = nullptr;
        KvErr_NormalizeException(&type, &value, &tb);
        ASSERT_EQ(KvErr_Occurred(), nullptr) << what;
        EXPECT_EQ(type, c.expected) << what;
        ASSERT_NE(value, nullptr) << what;
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(value)), c.expected) << what;
        EXPECT_EQ(KvTuple_GET_SIZE(excRecord(value)->args), c.nargs) << what;
        // Kept for comparison only. Restore takes over the reference in `value`, so `made` must
        // not be released separately.
        KvObject *made = value;
        KvErr_Restore(type, value, tb);
        KvObject *exc = KvErr_GetRaisedException();
        EXPECT_EQ(exc, made) << what << ": restoring the normalised pair rebuilt the instance";
        Kv_XDECREF(exc);

        KvErr_SetObject(c.type, c.value);
        exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr) << what;
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), c.expected) << what;
        EXPECT_EQ(KvTuple_GET_SIZE(excRecord(exc)->args), c.nargs) << what;
        Kv_DECREF(exc);
    }
    Kv_DECREF(nf);
    Kv_DECREF(pd);
    Kv_DECREF(one);
    Kv_DECREF(inner);
}

TEST_F(ErrorsTest, RaisingSomethingThatIsNotAnExceptionClassIsASystemError) {
    // The two calls cover different refusals: None is not a class at all, while the tuple type is
    // a class outside the exception hierarchy. Both end in the same SystemError, with the repr of
    // the offending object in the message.
    KvErr_SetObject(Kv_None, nullptr);
    expectRaised(KvExc_SystemError, "_KvErr_SetObject: exception None is not a BaseException subclass");
    KvErr_SetObject(reinterpret_cast<KvObject *>(&KvTuple_Type), nullptr);
    expectRaised(KvExc_SystemError,
                 "_KvErr_SetObject: exception <class 'tuple'> is not a BaseException subclass");
}

TEST_F(ErrorsTest, FormatBuildsTheMessageAndReturnsNull) {
    struct Case {
        KvObject *cls;
        const char *format;
        std::string expected;
    } cases[] = {
        {KvExc_TypeError, "%s: %d %c", "x: 42 y"},
        {KvExc_OverflowError, "%s=%d%%", "x=42%"},
        {KvExc_IndexError, "", ""},
    };
    for (const Case &c : cases) {
        // The same three arguments go to each format, and a format uses only as many as it names.
        // The second row takes "x" and 42 and turns %% into one percent sign, giving "x=42%"; the
        // empty format ignores all three.
        EXPECT_EQ(KvErr_Format(c.cls, c.format, "x", 42, 'y'), nullptr);
        expectRaised(c.cls, c.expected);
    }
}

TEST_F(ErrorsTest, FormatDiscardsAPendingExceptionInsteadOfChainingIt) {
    KvErr_SetString(KvExc_ValueError, "first");
    KvErr_Format(KvExc_TypeError, "second");
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), KvExc_TypeError);
    // Implicit context comes from the exception being handled, not from one that is merely
    // pending, so the ValueError leaves no trace on its successor.
    EXPECT_EQ(excRecord(exc)->context, nullptr);
    Kv_DECREF(exc);
}

// Parentheses round the name in the first call keep a function-like macro from expanding, so the
// function itself runs and its message has no location. The later plain call goes through the
// macro, which adds file and line.
TEST_F(ErrorsTest, InternalMisuseRaisersUseTheirFixedTexts) {
    (KvErr_BadInternalCall)();
    expectRaised(KvExc_SystemError, "bad argument to internal function");
    // This has to stay on the line directly above the macro call. Anything inserted between the
    // two makes the expected line number wrong.
    int line = __LINE__ + 1;
    KvErr_BadInternalCall();
    expectRaised(KvExc_SystemError,
                 std::string(__FILE__) + ":" + std::to_string(line) + ": bad argument to internal function");
    // The raiser returns 0, so a function that reports failure as 0 can return its result
    // directly.
    EXPECT_EQ(KvErr_BadArgument(), 0);
    expectRaised(KvExc_TypeError, "bad argument type for built-in operation");
}

// Inside the library, misuse reports name the source by its path in the tree, never by the
// folder the library happened to be built in or by the file's extension.
TEST_F(ErrorsTest, CoreMisuseReportsNameTheTreePath) {
    // The list stands in for a wrong argument: the dict merge below is given it as its target and
    // must refuse it.
    KvObject *list = KvList_New(0);
    const struct {
        const char *prefix;
        // Each lambda captures nothing, so it converts to this function pointer. It returns true
        // when the misused call gave its own failure value, which is null for two of them and -1
        // for the merge.
        bool (*misuse)(KvObject *list);
    } cases[] = {
        {"Objects/moduleobject:", [](KvObject *) { return KvModule_GetDict(Kv_None) == nullptr; }},
        {"Objects/dict_update:", [](KvObject *l) { return KvDict_Merge(l, l, 1) == -1; }},
        {"Kavrel/gc_link:", [](KvObject *) { return _KvObject_GC_NewVar(&KvTuple_Type, -1) == nullptr; }},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(c.misuse(list)) << c.prefix;
        KvObject *exc = KvErr_GetRaisedException();
        ASSERT_NE(exc, nullptr) << c.prefix;
        std::string message = text(exc);
        Kv_DECREF(exc);
        // rfind with position 0 can match only at the start, so this is a prefix test. The line
        // number after the colon is left unchecked, so edits to the library sources do not break
        // it.
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        EXPECT_NE(message.find(": bad argument to internal function"), std::string::npos) << message;
    }
    Kv_DECREF(list);
}

TEST_F(ErrorsTest, RestoreInstantiatesAValueOfAnotherType) {
    // Restore owns all three arguments, hence the NEWREF on the class and the unreleased new
    // string. The string is not a ValueError, so the class is called with it to make the instance.
    KvErr_Restore(Kv_NEWREF(KvExc_ValueError), str("loose"), nullptr);
    expectRaised(KvExc_ValueError, "loose");
    // A traceback that is not a traceback object is refused by the validating setter.
    KvErr_Restore(Kv_NEWREF(KvExc_ValueError), str("loose"), str("not a traceback"));
    // The refusal replaces the exception being restored: the TypeError is pending and the
    // ValueError is gone.
    expectRaised(KvExc_TypeError, "__traceback__ must be a traceback or None");
    // A null type clears the indicator.
    KvErr_SetString(KvExc_ValueError, "x");
    KvErr_Restore(nullptr, nullptr, nullptr);
    EXPECT_EQ(KvErr_Occurred(), nullptr);
}

TEST_F(ErrorsTest, GivenExceptionMatchesByClassTupleAndIdentity) {
    KvObject *inst = KvObject_CallNoArgs(KvExc_FileNotFoundError);
    ASSERT_NE(inst, nullptr);
    KvObject *inner = KvTuple_Pack(2, KvExc_KeyError, KvExc_OSError);
    // Matching has to descend into nested tuples. The FileNotFoundError instance fails against
    // TypeError, then against KeyError in the inner tuple, and succeeds on OSError, its base
    // class.
    KvObject *outer = KvTuple_Pack(2, KvExc_TypeError, inner);
    KvObject *empty = KvTuple_New(0);
    struct Case {
        const char *what;
        KvObject *given;
        KvObject *against;
        int expected;
    } cases[] = {
        {"subclass", KvExc_FileNotFoundError, KvExc_OSError, 1},
        {"instance uses its class", inst, KvExc_Exception, 1},
        {"unrelated", KvExc_ValueError, KvExc_TypeError, 0},
        {"base does not match subclass", KvExc_OSError, KvExc_FileNotFoundError, 0},
        {"nested tuple", inst, outer, 1},
        {"empty tuple", inst, empty, 0},
        {"non-class by identity", Kv_None, Kv_None, 1},
        {"non-class differs", Kv_None, KvExc_TypeError, 0},
        {"null given", nullptr, KvExc_TypeError, 0},
        {"null class", KvExc_TypeError, nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KvErr_GivenExceptionMatches(c.given, c.against), c.expected) << c.what;
    EXPECT_EQ(KvErr_ExceptionMatches(KvExc_Exception), 0);   // nothing pending
    KvErr_SetObject(KvExc_FileNotFoundError, nullptr);
    // Here the pending exception's class is what gets matched, and it goes through the same nested
    // tuple.
    EXPECT_EQ(KvErr_ExceptionMatches(outer), 1);
    EXPECT_EQ(KvErr_ExceptionMatches(KvExc_ValueError), 0);
    KvErr_Clear();
    Kv_DECREF(empty);
    Kv_DECREF(outer);
    Kv_DECREF(inner);
    Kv_DECREF(inst);
}

TEST_F(ErrorsTest, NoMemoryRaisesWithoutAllocatingAndFallsBackToTheLastResort) {
    EXPECT_EQ(KvErr_NoMemory(), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_MemoryError);
    // Clearing drops the pending instance before the free list is drained, so that it does not
    // disturb the count checked at the end.
    KvErr_Clear();
    // Empty the free list, then two raises give the same last-resort instance.
    std::vector<KvObject *> held;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    while (interp->exc_state.memerrors_freelist) held.push_back(_KvMemoryError_Obtain(0, nullptr));
    // With the free list empty, raising must fall back to the one instance stored inside the
    // interpreter state. Both raises therefore hand out the same object, and it carries no
    // arguments.
    KvErr_NoMemory();
    KvObject *first = KvErr_GetRaisedException();
    KvErr_NoMemory();
    KvObject *second = KvErr_GetRaisedException();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, reinterpret_cast<KvObject *>(&interp->last_resort_memory_error));
    EXPECT_EQ(KvTuple_GET_SIZE(excRecord(first)->args), 0);
    Kv_DECREF(first);
    Kv_DECREF(second);
    for (KvObject *o : held) Kv_DECREF(o);
    // Each drained instance goes back to the free list when released. The count equals `held`
    // exactly, so releasing the last-resort instance twice added nothing to the list.
    EXPECT_EQ(interp->exc_state.memerrors_numfree, static_cast<int32_t>(held.size()));
}

TEST_F(ErrorsTest, RaisingWhileHandlingChainsTheHandledExceptionAsContext) {
    KvObject *handled = KvObject_CallNoArgs(KvExc_KeyError);
    ASSERT_NE(handled, nullptr);
    KvErr_SetHandledException(handled);
    KvObject *got = KvErr_GetHandledException();
    EXPECT_EQ(got, handled);
    Kv_XDECREF(got);

    KvErr_SetString(KvExc_ValueError, "while handling");
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(excRecord(exc)->context, handled);
    // Implicit chaining leaves suppress_context at 0. Only an explicit cause sets it, as the
    // FormatFromCause test shows.
    EXPECT_EQ(excRecord(exc)->suppress_context, 0);

    // Raising the handled exception itself does not make it its own context.
    KvErr_SetObject(KvExc_KeyError, handled);
    KvObject *again = KvErr_GetRaisedException();
    EXPECT_EQ(again, handled);
    EXPECT_EQ(excRecord(handled)->context, nullptr);
    Kv_XDECREF(again);

    // A context chain of the handled exception that leads back to the new one is cut.
    KvException_SetContext(handled, Kv_NEWREF(exc));
    // At this point `exc` and `handled` have each other as context. Raising `exc` while `handled`
    // is being handled walks the chain from `handled`, meets `exc` there and cuts that link, so
    // what remains is exc -> handled -> null and no loop.
    KvErr_SetObject(KvExc_ValueError, exc);
    KvObject *raised = KvErr_GetRaisedException();
    EXPECT_EQ(raised, exc);
    EXPECT_EQ(excRecord(exc)->context, handled);
    EXPECT_EQ(excRecord(handled)->context, nullptr);
    Kv_XDECREF(raised);

    KvErr_SetHandledException(nullptr);
    EXPECT_EQ(KvErr_GetHandledException(), nullptr);
    KvException_SetContext(exc, nullptr);
    Kv_DECREF(exc);
    Kv_DECREF(handled);
}

TEST_F(ErrorsTest, ChainingWalkStopsOnAnExistingCycle) {
    KvObject *a = KvObject_CallNoArgs(KvExc_ValueError);
    KvObject *b = KvObject_CallNoArgs(KvExc_TypeError);
    ASSERT_TRUE(a && b);
    KvException_SetContext(a, Kv_NEWREF(b));
    KvException_SetContext(b, Kv_NEWREF(a));   // a <-> b, a cycle without the new exception
    KvErr_SetHandledException(a);
    // The walk from `a` looks for the new exception and meets neither it nor a null end, since it
    // only goes round a and b. Without cycle detection this call would never return.
    KvErr_SetString(KvExc_KeyError, "new");
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(excRecord(exc)->context, a);
    KvErr_SetHandledException(nullptr);
    // The two exceptions keep each other alive through their contexts. Dropping one link lets the
    // releases below free both.
    KvException_SetContext(a, nullptr);
    Kv_DECREF(exc);
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(ErrorsTest, ExcInfoReportsNoneWhenNothingIsHandled) {
    KvObject *type, *value, *tb;
    KvErr_GetExcInfo(&type, &value, &tb);
    // The empty state is not uniform: type and traceback are None, but the value is a null
    // pointer, so the releases below must accept null.
    EXPECT_EQ(type, Kv_None);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(tb, Kv_None);
    Kv_XDECREF(type);
    Kv_XDECREF(value);
    Kv_XDECREF(tb);
}

TEST_F(ErrorsTest, FormatFromCauseLinksThePreviousException) {
    KvErr_SetString(KvExc_KeyError, "original");
    KvObject *original = KvErr_Occurred() ? KvErr_GetRaisedException() : nullptr;
    ASSERT_NE(original, nullptr);
    // The exception is put back with an extra reference. The format call consumes the pending one,
    // and `original` must stay valid for the pointer checks.
    KvErr_SetRaisedException(Kv_NEWREF(original));
    EXPECT_EQ(_KvErr_FormatFromCause(KvExc_RuntimeError, "wrapped %s", "it"), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(text(exc), "wrapped it");
    EXPECT_EQ(excRecord(exc)->cause, original);
    EXPECT_EQ(excRecord(exc)->context, original);
    // Setting an explicit cause also sets this flag, even though the same exception is recorded as
    // context.
    EXPECT_EQ(excRecord(exc)->suppress_context, 1);
    Kv_DECREF(exc);
    Kv_DECREF(original);
}

TEST_F(ErrorsTest, ChainExceptionsPutsATakenExceptionBack) {
    KvErr_SetString(KvExc_ValueError, "taken");
    KvObject *taken = KvErr_GetRaisedException();
    // The call takes over the reference to `taken`, so there is no release here or after the
    // second use. Once the exception has become a context, `exc` keeps it alive for the
    // comparison.
    _KvErr_ChainExceptions1(taken);          // nothing pending: it becomes pending again
    EXPECT_EQ(KvErr_Occurred(), KvExc_ValueError);
    taken = KvErr_GetRaisedException();
    KvErr_SetString(KvExc_TypeError, "later failure");
    _KvErr_ChainExceptions1(taken);          // pending: it becomes the context
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), KvExc_TypeError);
    EXPECT_EQ(excRecord(exc)->context, taken);
    Kv_DECREF(exc);
}

TEST_F(ErrorsTest, FormatNoteAddsToThePendingException) {
    // Notes are kept in a list under `__notes__`, so the test cannot run without lists.
    if (!haveLists()) GTEST_SKIP() << "lists are not available yet";
    _KvErr_FormatNote("ignored %d", 1);   // nothing pending: nothing happens
    EXPECT_EQ(KvErr_Occurred(), nullptr);
    KvErr_SetString(KvExc_ValueError, "v");
    _KvErr_FormatNote("note %d", 7);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    KvObject *name = str("__notes__");
    KvObject *notes = KvObject_GetAttr(exc, name);
    Kv_DECREF(name);
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(text(notes), "['note 7']");
    Kv_DECREF(notes);
    Kv_DECREF(exc);
}

}  // namespace

namespace {

// A class whose constructor always fails, to see the failure of instantiation.
KvObject *failingNew(KvTypeObject *, KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "constructor failed");
    return nullptr;
}

// Built once at start-up by a lambda that runs immediately. Fields not set here stay zero, and the
// type cannot be used until the test has passed it to KvType_Ready.
KvTypeObject failingErrorType = [] {
    KvTypeObject t{};
    t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    t.ob_base.ob_base.ob_type = &KvType_Type;
    t.tp_name = "tests.FailingError";
    t.tp_basicsize = sizeof(KvBaseExceptionObject);
    t.tp_flags = Kv_TPFLAGS_BASETYPE;   // collector support is inherited from the base
    t.tp_base = reinterpret_cast<KvTypeObject *>(KvExc_ValueError);
    t.tp_new = failingNew;
    return t;
}();

TEST_F(ErrorsTest, AFailingConstructorLeavesItsErrorWithANote) {
    // The type object outlives a single run of the test, so the flag is checked first to avoid
    // readying it again when tests are repeated in one process.
    if (!(failingErrorType.tp_flags & Kv_TPFLAGS_READY)) {
        int rc = KvType_Ready(&failingErrorType);
        if (rc < 0) {
            KvErr_Clear();
            GTEST_SKIP() << "the type machinery cannot ready a test class yet";
        }
    }
    KvObject *cls = reinterpret_cast<KvObject *>(&failingErrorType);
    KvObject *value = str("payload");
    // Raising has to build an instance, and the constructor fails. The constructor's RuntimeError
    // ends up pending in place of the class asked for, with a note naming the type and the
    // argument that could not be combined.
    KvErr_SetObject(cls, value);
    Kv_DECREF(value);
    ASSERT_EQ(KvErr_Occurred(), KvExc_RuntimeError);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(text(exc), "constructor failed");
    KvObject *name = str("__notes__");
    KvObject *notes = KvObject_GetAttr(exc, name);
    Kv_DECREF(name);
    ASSERT_NE(notes, nullptr);
    // The note contains single quotes, so its repr inside the list is wrapped in double quotes.
    EXPECT_EQ(text(notes), "[\"Normalization failed: type=tests.FailingError args='payload'\"]");
    Kv_DECREF(notes);
    Kv_DECREF(exc);
}

}  // namespace

namespace {

// A missing attribute reads as "<missing>", which keeps it apart from one that is present and set
// to None. The lookup error is cleared so that it cannot leak into later checks.
std::string attrOf(KvObject *o, const char *name) {
    KvObject *n = str(name);
    KvObject *v = KvObject_GetAttr(o, n);
    Kv_DECREF(n);
    if (!v) {
        KvErr_Clear();
        return "<missing>";
    }
    std::string s = text(v);
    Kv_DECREF(v);
    return s;
}

TEST_F(ErrorsTest, ErrnoRaisersBuildOSErrorsWithFileNames) {
    // Errno 0 is no real error, and the expected text is then plain "Error".
    errno = 0;
    EXPECT_EQ(KvErr_SetFromErrno(KvExc_OSError), nullptr);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(text(exc), "[Errno 0] Error");
    Kv_DECREF(exc);

    // The names are created before errno is set, because allocating them could change errno before
    // the raiser reads it.
    KvObject *a = str("a.txt"), *b = str("b.txt");
    errno = 2;
    KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, a, b);
    ASSERT_EQ(KvErr_Occurred(), KvExc_FileNotFoundError);
    exc = KvErr_GetRaisedException();
    EXPECT_EQ(attrOf(exc, "errno"), "2");
    EXPECT_EQ(attrOf(exc, "filename"), "a.txt");
    EXPECT_EQ(attrOf(exc, "filename2"), "b.txt");
    // The attribute exists on this path too, but holds None because no Windows code was given.
    EXPECT_EQ(attrOf(exc, "winerror"), "None");
    Kv_DECREF(exc);

    errno = 13;
    KvErr_SetFromErrnoWithFilename(KvExc_OSError, "c.txt");
    ASSERT_EQ(KvErr_Occurred(), KvExc_PermissionError);
    exc = KvErr_GetRaisedException();
    EXPECT_EQ(attrOf(exc, "filename"), "c.txt");
    Kv_DECREF(exc);
    // A name that is not in the file-system encoding fails the call with the decoding error.
    errno = 13;
    EXPECT_EQ(KvErr_SetFromErrnoWithFilename(KvExc_OSError, "c\xff.txt"), nullptr);
    EXPECT_EQ(KvErr_Occurred(), KvExc_UnicodeDecodeError);
    KvErr_Clear();
    EXPECT_EQ(KvErr_SetFromWindowsErrWithFilename(5, "c\xff.txt"), nullptr);
    EXPECT_EQ(KvErr_Occurred(), KvExc_UnicodeDecodeError);
    KvErr_Clear();
    Kv_DECREF(a);
    Kv_DECREF(b);
}

TEST_F(ErrorsTest, WindowsCodesBecomeErrnoAndSubclass) {
    // Windows code 5 is translated to errno 13, and that errno then selects PermissionError. Both
    // numbers stay readable on the instance.
    KvErr_SetFromWindowsErr(5);
    ASSERT_EQ(KvErr_Occurred(), KvExc_PermissionError);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(attrOf(exc, "errno"), "13");
    EXPECT_EQ(attrOf(exc, "winerror"), "5");
    // Only the prefix is compared, which leaves the wording of the description open.
    EXPECT_EQ(text(exc).rfind("[WinError 5] ", 0), 0u);
    Kv_DECREF(exc);
    // For a code without a known description, strerror falls back to the number in hexadecimal.
    KvErr_SetExcFromWindowsErr(KvExc_OSError, 0x12345);
    exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(attrOf(exc, "strerror"), "Windows Error 0x12345");
    Kv_DECREF(exc);
}

TEST_F(ErrorsTest, ImportErrorRaisersFillTheFields) {
    KvObject *name = str("x");
    // The return value tells whether the intended exception was raised, not whether one is
    // pending: 0 means ModuleNotFoundError is set, while -1 means the name was null and a
    // TypeError is set instead.
    EXPECT_EQ(_KvErr_RaiseModuleNotFound(name), 0);
    ASSERT_EQ(KvErr_Occurred(), KvExc_ModuleNotFoundError);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(attrOf(exc, "name"), "x");
    EXPECT_EQ(attrOf(exc, "path"), "None");
    EXPECT_EQ(text(exc), "x module not found");
    Kv_DECREF(exc);
    EXPECT_EQ(_KvErr_RaiseModuleNotFound(nullptr), -1);
    expectRaised(KvExc_TypeError, "expected a name argument");
    KvObject *msg = str("boom");
    // ValueError is not derived from ImportError, so the request itself is rejected and neither
    // the message nor the name is used.
    KvErr_SetImportErrorSubclass(KvExc_ValueError, msg, name, nullptr);
    expectRaised(KvExc_TypeError, "expected a subclass of ImportError");
    KvErr_SetImportError(nullptr, name, nullptr);
    expectRaised(KvExc_TypeError, "expected a message argument");
    Kv_DECREF(msg);
    Kv_DECREF(name);
}

}  // namespace

namespace {

TEST_F(ErrorsTest, AnUndecodableMessageLeavesTheDecodingErrorPending) {
    // The byte 0xFF cannot occur in valid UTF-8, so the message string cannot be built. The
    // decoding error is what stays pending, not the requested ValueError.
    KvErr_SetString(KvExc_ValueError, "bad \xff byte");
    ASSERT_NE(KvErr_Occurred(), nullptr);
    EXPECT_EQ(KvErr_Occurred(), KvExc_UnicodeDecodeError);
    KvErr_Clear();
}

}  // namespace

namespace {

TEST_F(ErrorsTest, ADeeplyNestedClassTupleCountsAsNoMatchInsteadOfOverflowing) {
    KvObject *t = KvTuple_Pack(1, KvExc_ValueError);
    ASSERT_NE(t, nullptr);
    KvObject *shallow = KvTuple_Pack(1, t);
    // A control case: one extra level of nesting still matches, so the 0 further down comes from
    // the depth and not from nesting as such.
    EXPECT_EQ(KvErr_GivenExceptionMatches(KvExc_ValueError, shallow), 1);
    Kv_DECREF(shallow);
    for (int i = 0; i < 300000; i++) {
        // Each new tuple holds its own reference to the previous one, so the local reference is
        // dropped and `t` moves outwards. After the loop the ValueError sits 300001 levels deep,
        // with `t` owning only the outermost tuple.
        KvObject *outer = KvTuple_Pack(1, t);
        ASSERT_NE(outer, nullptr);
        Kv_DECREF(t);
        t = outer;
    }
    KvErr_SetString(KvExc_KeyError, "pending");
    testing::internal::CaptureStderr();
    // The class is in there, but the check gives up before reaching it. The failure is printed to
    // stderr as an ignored exception and the answer is 0, so callers never see an error from
    // matching.
    EXPECT_EQ(KvErr_GivenExceptionMatches(KvExc_ValueError, t), 0);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Exception ignored while checking exception tuple"), std::string::npos) << report;
    // The message has quotes because KeyError shows a single argument by its repr.
    expectRaised(KvExc_KeyError, "'pending'");   // the pending exception survives
    // Each level holds the only reference to the next, so this one release takes down the whole
    // nest.
    Kv_DECREF(t);
}

}  // namespace
