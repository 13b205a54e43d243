// tests/capi/exceptions_test.cpp: the exception classes and the base exception object:
// the hierarchy, construction, args/str/repr, the chaining attributes and their
// setters, notes, the MemoryError free list and classes made at run time.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"

// Lists arrive with their own subsystem; tests that need them skip until then.
bool haveLists() { return dlsym(RTLD_DEFAULT, "KvList_New") != nullptr; }

namespace {

// Returns a new reference that the caller must release or hand on.
KvObject *str(const char *s) { return KvUnicode_FromString(s); }

// Takes over the reference. For null it drops the pending error and returns "<error>", so a failed
// conversion shows as a text mismatch and not as a leftover exception in TearDown.
std::string utf8(KvObject *s) {
    if (!s) {
        KvErr_Clear();
        return "<error>";
    }
    const char *u = KvUnicode_AsUTF8(s);
    // The text is copied before the string is released, since the pointer may refer to memory that
    // belongs to the string.
    std::string out = u ? u : "<error>";
    Kv_DECREF(s);
    return out;
}
// The new reference from KvObject_Str goes to utf8, which releases it. The argument itself stays
// with the caller.
std::string text(KvObject *o) { return utf8(KvObject_Str(o)); }
std::string repr(KvObject *o) { return utf8(KvObject_Repr(o)); }
// str() of a new reference, which it releases.
std::string textOf(KvObject *owned) {
    // Null means that the call producing the argument failed. It turns into "<error>" and the
    // exception is cleared, so lookups can be nested directly in a comparison.
    std::string s = owned ? text(owned) : "<error>";
    if (!owned) KvErr_Clear();
    Kv_XDECREF(owned);
    return s;
}

// Both casts are unchecked: rec needs an exception instance and tp needs a class.
KvBaseExceptionObject *rec(KvObject *o) { return reinterpret_cast<KvBaseExceptionObject *>(o); }
KvTypeObject *tp(KvObject *o) { return reinterpret_cast<KvTypeObject *>(o); }

// Calls cls with the given str arguments.
KvObject *make(KvObject *cls, std::initializer_list<const char *> args) {
    // The strings are created here and KvTuple_SET_ITEM takes over their references, so releasing
    // the tuple releases them too. The result is a new reference, or null with an exception
    // pending.
    KvObject *tuple = KvTuple_New(static_cast<Kv_ssize_t>(args.size()));
    Kv_ssize_t i = 0;
    for (const char *a : args) KvTuple_SET_ITEM(tuple, i++, str(a));
    KvObject *r = KvObject_Call(cls, tuple, nullptr);
    Kv_DECREF(tuple);
    return r;
}

// Takes the pending exception and checks its class and message.
void expectRaised(KvObject *cls, const std::string &message) {
    // The class must be exactly cls, a subclass does not do. A failed ASSERT leaves only this
    // helper, so the test goes on and the exception stays pending until TearDown reports it.
    ASSERT_EQ(KvErr_Occurred(), cls);
    KvObject *exc = KvErr_GetRaisedException();
    EXPECT_EQ(text(exc), message);
    Kv_DECREF(exc);
}

// The value's reference stays with the caller, and a null value deletes the attribute. Returns 0,
// or -1 with an exception pending.
int setAttr(KvObject *o, const char *name, KvObject *value) {
    KvObject *n = str(name);
    int r = KvObject_SetAttr(o, n, value);
    Kv_DECREF(n);
    return r;
}

// Returns a new reference, or null with an AttributeError or other exception left pending for the
// caller to check or clear.
KvObject *getAttr(KvObject *o, const char *name) {
    KvObject *n = str(name);
    KvObject *r = KvObject_GetAttr(o, n);
    Kv_DECREF(n);
    return r;
}

// Describes (and clears) the pending exception, for failure messages.
std::string pending() {
    // Taking the exception clears it, so a failure message built from this does not trigger the
    // TearDown check as well.
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "no exception";
    std::string s = std::string(KV_TYPE(exc)->tp_name) + ": " + text(exc);
    Kv_DECREF(exc);
    return s;
}

// Shared by all tests below. A test that provokes an error has to take or clear it before it ends.
struct ExceptionsTest : ::testing::Test {
    void TearDown() override {
        EXPECT_EQ(KvErr_Occurred(), nullptr) << "a test left an exception pending";
        // Clears after reporting, so that one careless test does not make the next one fail.
        KvErr_Clear();
    }
};

TEST_F(ExceptionsTest, EveryClassHasItsBaseNameAndFlags) {
    struct Row {
        KvObject *cls;
        const char *name;
        // The direct base. Longer chains are covered step by step: TabError names
        // IndentationError, whose own row names SyntaxError.
        KvObject *base;
    } rows[] = {
        {KvExc_BaseExceptionGroup, "BaseExceptionGroup", KvExc_BaseException},
        {KvExc_Exception, "Exception", KvExc_BaseException},
        {KvExc_GeneratorExit, "GeneratorExit", KvExc_BaseException},
        {KvExc_KeyboardInterrupt, "KeyboardInterrupt", KvExc_BaseException},
        {KvExc_SystemExit, "SystemExit", KvExc_BaseException},
        {KvExc_ArithmeticError, "ArithmeticError", KvExc_Exception},
        {KvExc_AssertionError, "AssertionError", KvExc_Exception},
        {KvExc_AttributeError, "AttributeError", KvExc_Exception},
        {KvExc_BufferError, "BufferError", KvExc_Exception},
        {KvExc_EOFError, "EOFError", KvExc_Exception},
        {KvExc_ImportError, "ImportError", KvExc_Exception},
        {KvExc_LookupError, "LookupError", KvExc_Exception},
        {KvExc_MemoryError, "MemoryError", KvExc_Exception},
        {KvExc_NameError, "NameError", KvExc_Exception},
        {KvExc_OSError, "OSError", KvExc_Exception},
        {KvExc_ReferenceError, "ReferenceError", KvExc_Exception},
        {KvExc_RuntimeError, "RuntimeError", KvExc_Exception},
        {KvExc_StopAsyncIteration, "StopAsyncIteration", KvExc_Exception},
        {KvExc_StopIteration, "StopIteration", KvExc_Exception},
        {KvExc_SyntaxError, "SyntaxError", KvExc_Exception},
        {KvExc_SystemError, "SystemError", KvExc_Exception},
        {KvExc_TypeError, "TypeError", KvExc_Exception},
        {KvExc_ValueError, "ValueError", KvExc_Exception},
        {KvExc_Warning, "Warning", KvExc_Exception},
        {KvExc_FloatingPointError, "FloatingPointError", KvExc_ArithmeticError},
        {KvExc_OverflowError, "OverflowError", KvExc_ArithmeticError},
        {KvExc_ZeroDivisionError, "ZeroDivisionError", KvExc_ArithmeticError},
        {KvExc_BytesWarning, "BytesWarning", KvExc_Warning},
        {KvExc_DeprecationWarning, "DeprecationWarning", KvExc_Warning},
        {KvExc_EncodingWarning, "EncodingWarning", KvExc_Warning},
        {KvExc_FutureWarning, "FutureWarning", KvExc_Warning},
        {KvExc_ImportWarning, "ImportWarning", KvExc_Warning},
        {KvExc_PendingDeprecationWarning, "PendingDeprecationWarning", KvExc_Warning},
        {KvExc_ResourceWarning, "ResourceWarning", KvExc_Warning},
        {KvExc_RuntimeWarning, "RuntimeWarning", KvExc_Warning},
        {KvExc_SyntaxWarning, "SyntaxWarning", KvExc_Warning},
        {KvExc_UnicodeWarning, "UnicodeWarning", KvExc_Warning},
        {KvExc_UserWarning, "UserWarning", KvExc_Warning},
        {KvExc_BlockingIOError, "BlockingIOError", KvExc_OSError},
        {KvExc_ChildProcessError, "ChildProcessError", KvExc_OSError},
        {KvExc_ConnectionError, "ConnectionError", KvExc_OSError},
        {KvExc_FileExistsError, "FileExistsError", KvExc_OSError},
        {KvExc_FileNotFoundError, "FileNotFoundError", KvExc_OSError},
        {KvExc_InterruptedError, "InterruptedError", KvExc_OSError},
        {KvExc_IsADirectoryError, "IsADirectoryError", KvExc_OSError},
        {KvExc_NotADirectoryError, "NotADirectoryError", KvExc_OSError},
        {KvExc_PermissionError, "PermissionError", KvExc_OSError},
        {KvExc_ProcessLookupError, "ProcessLookupError", KvExc_OSError},
        {KvExc_TimeoutError, "TimeoutError", KvExc_OSError},
        {KvExc_IndentationError, "IndentationError", KvExc_SyntaxError},
        {reinterpret_cast<KvObject *>(&_KvExc_IncompleteInputError), "_IncompleteInputError", KvExc_SyntaxError},
        {KvExc_IndexError, "IndexError", KvExc_LookupError},
        {KvExc_KeyError, "KeyError", KvExc_LookupError},
        {KvExc_ImportCycleError, "ImportCycleError", KvExc_ImportError},
        {KvExc_ModuleNotFoundError, "ModuleNotFoundError", KvExc_ImportError},
        {KvExc_NotImplementedError, "NotImplementedError", KvExc_RuntimeError},
        {KvExc_KavrelFinalizationError, "KavrelFinalizationError", KvExc_RuntimeError},
        {KvExc_RecursionError, "RecursionError", KvExc_RuntimeError},
        {KvExc_UnboundLocalError, "UnboundLocalError", KvExc_NameError},
        {KvExc_UnicodeError, "UnicodeError", KvExc_ValueError},
        {KvExc_BrokenPipeError, "BrokenPipeError", KvExc_ConnectionError},
        {KvExc_ConnectionAbortedError, "ConnectionAbortedError", KvExc_ConnectionError},
        {KvExc_ConnectionRefusedError, "ConnectionRefusedError", KvExc_ConnectionError},
        {KvExc_ConnectionResetError, "ConnectionResetError", KvExc_ConnectionError},
        {KvExc_TabError, "TabError", KvExc_IndentationError},
        {KvExc_UnicodeDecodeError, "UnicodeDecodeError", KvExc_UnicodeError},
        {KvExc_UnicodeEncodeError, "UnicodeEncodeError", KvExc_UnicodeError},
        {KvExc_UnicodeTranslateError, "UnicodeTranslateError", KvExc_UnicodeError},
    };
    // Guards against a row being dropped by accident. A new class needs both a row and a higher
    // number here.
    EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), 68u);   // plus BaseException
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.cls, nullptr);
        EXPECT_STREQ(tp(r.cls)->tp_name, r.name);
        // tp_base checks the direct parent only. The subtype test below checks that the whole
        // chain ends at BaseException.
        EXPECT_EQ(reinterpret_cast<KvObject *>(tp(r.cls)->tp_base), r.base);
        EXPECT_TRUE(KvExceptionClass_Check(r.cls));
        EXPECT_TRUE(KvType_IsSubtype(tp(r.cls), tp(KvExc_BaseException)));
        // The instance dictionary must sit at the same offset in every class, because code that
        // reaches it through the base record would otherwise read a different field.
        EXPECT_EQ(tp(r.cls)->tp_dictoffset, tp(KvExc_BaseException)->tp_dictoffset);
        EXPECT_NE(tp(r.cls)->tp_doc, nullptr);
    }
    // BaseException is the root and has no row, so its base and documentation are checked apart
    // from the table.
    EXPECT_EQ(tp(KvExc_BaseException)->tp_base, &KvBaseObject_Type);
    EXPECT_STREQ(tp(KvExc_BaseException)->tp_doc, "Common base class for all exceptions");
    EXPECT_STREQ(tp(KvExc_MemoryError)->tp_doc, "Out of memory.");
    EXPECT_STREQ(tp(KvExc_ImportWarning)->tp_doc,
                 "Base class for warnings about probable mistakes in module imports");
    // The old names are the very same class object, so catching or comparing with either name has
    // the same effect.
    for (KvObject *alias : {KvExc_EnvironmentError, KvExc_IOError, KvExc_WindowsError})
        EXPECT_EQ(alias, KvExc_OSError);
    // KeyboardInterrupt stands beside Exception, not below it, so a handler for Exception lets an
    // interrupt pass.
    EXPECT_FALSE(KvType_IsSubtype(tp(KvExc_KeyboardInterrupt), tp(KvExc_Exception)));
}

TEST_F(ExceptionsTest, StrAndReprFollowTheArgumentCount) {
    struct Case {
        std::initializer_list<const char *> args;
        const char *str;
        const char *repr;
    } cases[] = {
        {{}, "", "ValueError()"},
        {{"a"}, "a", "ValueError('a')"},
        {{"a", "b"}, "('a', 'b')", "ValueError('a', 'b')"},
    };
    // The count decides the text: no argument prints empty, one prints as itself, several print as
    // their tuple. repr always uses the call form, even with no arguments.
    for (const Case &c : cases) {
        KvObject *exc = make(KvExc_ValueError, c.args);
        ASSERT_NE(exc, nullptr);
        EXPECT_EQ(text(exc), c.str);
        EXPECT_EQ(repr(exc), c.repr);
        // A new reference, unlike reading the args field of the record directly.
        KvObject *args = KvException_GetArgs(exc);
        EXPECT_EQ(KvTuple_GET_SIZE(args), static_cast<Kv_ssize_t>(c.args.size()));
        Kv_DECREF(args);
        Kv_DECREF(exc);
    }
    // One argument that is itself a tuple prints as that tuple.
    KvObject *a = str("x");
    KvObject *inner = KvTuple_Pack(2, a, a);
    // The tuple is passed as the one argument and is not spread out. The text then looks like that
    // of two arguments, but it comes from the str of that single tuple.
    KvObject *exc = KvObject_CallOneArg(KvExc_Exception, inner);
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(text(exc), "('x', 'x')");
    Kv_DECREF(exc);
    Kv_DECREF(inner);
    Kv_DECREF(a);
}

TEST_F(ExceptionsTest, KeyErrorPrintsTheReprOfItsKey) {
    KvObject *empty = make(KvExc_KeyError, {""});
    KvObject *two = make(KvExc_KeyError, {"a", "b"});
    ASSERT_TRUE(empty && two);
    // The repr makes an empty key visible as two quotes, where other exceptions would print
    // nothing. With two arguments the general tuple form applies.
    EXPECT_EQ(text(empty), "''");
    EXPECT_EQ(text(two), "('a', 'b')");
    Kv_DECREF(empty);
    Kv_DECREF(two);
}

TEST_F(ExceptionsTest, KeywordArgumentsAreRefused) {
    KvObject *kwargs = KvDict_New();
    KvObject *one = str("v");
    KvDict_SetItemString(kwargs, "x", one);
    KvObject *args = KvTuple_New(0);
    // The general call path, with the keyword in a dictionary. The vectorcall below must refuse it
    // with the same wording.
    EXPECT_EQ(KvObject_Call(KvExc_ValueError, args, kwargs), nullptr);
    expectRaised(KvExc_TypeError, "ValueError() takes no keyword arguments");
    // KvTuple_Pack adds a reference of its own, so the one from str is still open and is released
    // through the tuple item near the end, before the tuple itself goes.
    KvObject *kwnames = KvTuple_Pack(1, str("x"));
    KvObject *stack[] = {one};
    // Zero positional arguments are passed, so stack[0] is the value that belongs to the keyword
    // "x".
    EXPECT_EQ(KvObject_Vectorcall(KvExc_TypeError, stack, 0, kwnames), nullptr);
    expectRaised(KvExc_TypeError, "TypeError() takes no keyword arguments");
    Kv_DECREF(KvTuple_GET_ITEM(kwnames, 0));
    Kv_DECREF(kwnames);
    Kv_DECREF(args);
    Kv_DECREF(one);
    Kv_DECREF(kwargs);
}

TEST_F(ExceptionsTest, CauseContextAndTracebackSetters) {
    KvObject *exc = make(KvExc_RuntimeError, {"e"});
    KvObject *other = make(KvExc_ValueError, {"o"});
    ASSERT_TRUE(exc && other);
    EXPECT_EQ(rec(exc)->suppress_context, 0);

    // Assigning None to __cause__ still suppresses the context.
    ASSERT_EQ(setAttr(exc, "__cause__", Kv_None), 0);
    // None is not stored: the field becomes null, and the getters treat null as "no cause".
    EXPECT_EQ(rec(exc)->cause, nullptr);
    EXPECT_EQ(rec(exc)->suppress_context, 1);
    // Reset by hand, because otherwise the next check would pass on the value left by the
    // assignment above.
    rec(exc)->suppress_context = 0;
    // KvException_SetCause takes over the reference, hence the extra one. The variable other keeps
    // its own, which is used again for the context and released at the end.
    KvException_SetCause(exc, Kv_NEWREF(other));
    EXPECT_EQ(rec(exc)->suppress_context, 1);
    KvObject *cause = KvException_GetCause(exc);
    EXPECT_EQ(cause, other);
    Kv_XDECREF(cause);

    // Unlike the C setter, attribute assignment leaves the caller's reference alone.
    ASSERT_EQ(setAttr(exc, "__context__", other), 0);
    EXPECT_EQ(rec(exc)->context, other);
    ASSERT_EQ(setAttr(exc, "__context__", Kv_None), 0);
    // As with the cause, None empties the field.
    EXPECT_EQ(rec(exc)->context, nullptr);

    struct Bad {
        const char *attr;
        KvObject *cls;
        const char *message;
    } bad[] = {
        {"__context__", KvExc_TypeError, "exception context must be None or derive from BaseException"},
        {"__cause__", KvExc_TypeError, "exception cause must be None or derive from BaseException"},
        {"__traceback__", KvExc_TypeError, "__traceback__ must be a traceback or None"},
    };
    KvObject *notExc = str("nope");
    // A str is neither an exception nor a traceback, so one object serves all three rows. The
    // message is compared as well, as the wording differs between attributes.
    for (const Bad &b : bad) {
        EXPECT_EQ(setAttr(exc, b.attr, notExc), -1) << b.attr;
        expectRaised(b.cls, b.message);
    }
    Kv_DECREF(notExc);
    for (const char *attr : {"args", "__traceback__", "__context__", "__cause__"}) {
        // A null value asks for deletion, which these attributes refuse. The message names the
        // instance's own class, not BaseException.
        EXPECT_EQ(setAttr(exc, attr, nullptr), -1) << attr;
        expectRaised(KvExc_AttributeError,
                     std::string("attribute '") + attr + "' of 'RuntimeError' objects cannot be deleted");
    }
    // with the validating setter, None empties the traceback.
    EXPECT_EQ(KvException_SetTraceback(exc, Kv_None), 0);
    KvObject *tb = KvException_GetTraceback(exc);
    // The getter returns null for "no traceback" without raising, so there is nothing to release
    // here and nothing to clear.
    EXPECT_EQ(tb, nullptr);
    Kv_DECREF(other);
    Kv_DECREF(exc);
}

TEST_F(ExceptionsTest, ArgsAcceptAnyIterableAsATuple) {
    KvObject *exc = make(KvExc_ValueError, {"x"});
    ASSERT_NE(exc, nullptr);
    KvObject *a = str("a"), *b = str("b");
    KvObject *pair = KvTuple_Pack(2, a, b);
    ASSERT_EQ(setAttr(exc, "args", pair), 0);
    KvObject *args = getAttr(exc, "args");
    ASSERT_NE(args, nullptr);
    // The stored value has to be an exact tuple, because other code reads args with the unchecked
    // tuple macros.
    EXPECT_TRUE(KvTuple_CheckExact(args));
    EXPECT_EQ(KvTuple_GET_SIZE(args), 2);
    // repr works from the current args, so the replaced pair appears and the original 'x' is gone.
    EXPECT_EQ(repr(exc), "ValueError('a', 'b')");
    Kv_DECREF(args);
    Kv_DECREF(pair);
    Kv_DECREF(a);
    Kv_DECREF(b);
    Kv_DECREF(exc);
}

TEST_F(ExceptionsTest, NotesAreAppendedToAList) {
    if (!haveLists()) GTEST_SKIP() << "lists are not available yet";
    KvObject *exc = make(KvExc_ValueError, {});
    KvObject *n1 = str("one"), *n2 = str("two");
    // The exception starts without __notes__. Two calls in a row check that the second appends to
    // the list and does not start a new one.
    ASSERT_EQ(_KvException_AddNote(exc, n1), 0);
    ASSERT_EQ(_KvException_AddNote(exc, n2), 0);
    KvObject *notes = getAttr(exc, "__notes__");
    EXPECT_EQ(repr(notes), "['one', 'two']");
    Kv_XDECREF(notes);
    // Notes must be str, so even None is refused. The message shows the type, or None by name.
    EXPECT_EQ(_KvException_AddNote(exc, Kv_None), -1);
    expectRaised(KvExc_TypeError, "add_note() argument must be str, not None");
    KvObject *empty = KvTuple_New(0);
    // A plain assignment to __notes__ is accepted with any value. The check comes only when a note
    // is added, and the foreign value is then reported, not replaced.
    ASSERT_EQ(setAttr(exc, "__notes__", empty), 0);
    EXPECT_EQ(_KvException_AddNote(exc, n1), -1);
    expectRaised(KvExc_TypeError, "Cannot add note: __notes__ is not a list");
    // The target is checked too: here a str takes the exception's place.
    EXPECT_EQ(_KvException_AddNote(n1, n2), -1);
    expectRaised(KvExc_TypeError, "exc must be an exception, not 'str'");
    Kv_DECREF(empty);
    Kv_DECREF(n1);
    Kv_DECREF(n2);
    Kv_DECREF(exc);
}

TEST_F(ExceptionsTest, MemoryErrorReusesFreeListedInstances) {
    KvExcState *state = &_KvInterpreterState_GET()->exc_state;
    int32_t before = state->memerrors_numfree;
    // The test needs at least one spare instance, since otherwise the constructor would allocate
    // and there would be nothing to compare with head.
    ASSERT_GT(before, 0);
    KvBaseExceptionObject *head = state->memerrors_freelist;
    KvObject *exc = make(KvExc_MemoryError, {"big"});
    ASSERT_NE(exc, nullptr);
    // The constructor hands out the head of the list, so the address must be the one noted before
    // the call.
    EXPECT_EQ(rec(exc), head);
    EXPECT_EQ(state->memerrors_numfree, before - 1);
    EXPECT_EQ(repr(exc), "MemoryError('big')");
    // A recycled instance must start without a dictionary, or attributes of its earlier use would
    // show up again.
    EXPECT_EQ(rec(exc)->dict, nullptr);
    Kv_DECREF(exc);
    // The release puts the instance back on the list instead of freeing it, and at the front, so
    // the next MemoryError would get the same one.
    EXPECT_EQ(state->memerrors_numfree, before);
    EXPECT_EQ(state->memerrors_freelist, head);
}

TEST_F(ExceptionsTest, MemoryErrorFreeListHoldsAtMostSixteen) {
    KvExcState *state = &_KvInterpreterState_GET()->exc_state;
    std::vector<KvObject *> made;
    // One more than the list can hold, so whatever its fill level at least one instance has to be
    // allocated and the list ends up empty.
    for (int i = 0; i < 17; i++) made.push_back(_KvMemoryError_Obtain(1, nullptr));
    for (KvObject *o : made) ASSERT_NE(o, nullptr);
    EXPECT_EQ(state->memerrors_numfree, 0);
    for (KvObject *o : made) Kv_DECREF(o);
    // All 17 come back, but only 16 are kept and the last one is freed.
    EXPECT_EQ(state->memerrors_numfree, 16);
}

TEST_F(ExceptionsTest, NewExceptionNeedsADottedName) {
    // Making a class at run time calls the metaclass, so without its tp_new there is nothing to
    // test.
    if (!KvType_Type.tp_new) GTEST_SKIP() << "class creation is not available yet";
    EXPECT_EQ(KvErr_NewException("nodot", nullptr, nullptr), nullptr);
    expectRaised(KvExc_SystemError, "KvErr_NewException: name must be module.class");
    // The part before the dot becomes __module__ and the text becomes __doc__, both read back
    // below as ordinary attributes.
    KvObject *cls = KvErr_NewExceptionWithDoc("widget.GadgetError", "Gadget went wrong.", KvExc_ValueError, nullptr);
    ASSERT_NE(cls, nullptr) << pending();
    EXPECT_TRUE(KvExceptionClass_Check(cls));
    EXPECT_TRUE(KvType_IsSubtype(tp(cls), tp(KvExc_ValueError)));
    EXPECT_EQ(textOf(getAttr(cls, "__module__")), "widget");
    EXPECT_EQ(textOf(getAttr(cls, "__doc__")), "Gadget went wrong.");
    Kv_DECREF(cls);
}

}  // namespace

namespace {

// Calls cls with borrowed positional arguments and an optional keyword dict.
KvObject *callWith(KvObject *cls, std::initializer_list<KvObject *> args, KvObject *kwargs = nullptr) {
    // Unlike make, the arguments are borrowed. KvTuple_SET_ITEM takes over a reference, so each
    // one gets a new reference first and the caller's stays untouched. Returns a new reference, or
    // null with an exception pending.
    KvObject *tuple = KvTuple_New(static_cast<Kv_ssize_t>(args.size()));
    Kv_ssize_t i = 0;
    for (KvObject *a : args) KvTuple_SET_ITEM(tuple, i++, Kv_NEWREF(a));
    KvObject *r = KvObject_Call(cls, tuple, kwargs);
    Kv_DECREF(tuple);
    return r;
}

// Owns the temporaries a test builds.
struct Pool {
    // Each entry stands for one reference to release, so the same object may be held more than
    // once.
    std::vector<KvObject *> held;
    // Takes over one new reference and gives the same pointer back, so it can wrap a call inside
    // an expression. A borrowed object must not be passed, as it would be released once too often.
    // Null is accepted, since the destructor releases with Kv_XDECREF.
    KvObject *operator()(KvObject *o) {
        held.push_back(o);
        return o;
    }
    KvObject *s(const char *text) { return (*this)(KvUnicode_FromString(text)); }
    KvObject *i(long v) { return (*this)(KvLong_FromLong(static_cast<Kv_long>(v))); }
    ~Pool() {
        for (KvObject *o : held) Kv_XDECREF(o);
    }
};

// A missing attribute reads as "<error>" and leaves no exception pending.
std::string attrText(KvObject *o, const char *name) { return textOf(getAttr(o, name)); }

TEST_F(ExceptionsTest, OSErrorPicksTheSubclassAndFormsItsMessage) {
    Pool p;
    struct Case {
        const char *what;
        std::initializer_list<KvObject *> args;
        KvObject *cls;
        const char *str;
        // The expected length of args after construction. With a file name the tuple is cut to
        // errno and text: (2, "missing", "a.txt") keeps 2. With None in the file name's place
        // nothing is cut, so (0, text, None, 5) keeps all 4.
        Kv_ssize_t nargs;
    } cases[] = {
        {"errno 2 is FileNotFoundError", {p.i(2), p.s("No such file")}, KvExc_FileNotFoundError,
         "[Errno 2] No such file", 2},
        {"a Windows code converts", {p.i(0), p.s("Access is denied"), Kv_None, p.i(5)}, KvExc_PermissionError,
         "[WinError 5] Access is denied", 4},
        {"a file name is shown and cut from args", {p.i(2), p.s("missing"), p.s("a.txt")}, KvExc_FileNotFoundError,
         "[Errno 2] missing: 'a.txt'", 2},
        {"two file names", {p.i(1), p.s("denied"), p.s("a"), Kv_None, p.s("b")}, KvExc_PermissionError,
         "[Errno 1] denied: 'a' -> 'b'", 2},
        {"one argument sets no field", {p.s("plain")}, KvExc_OSError, "plain", 1},
        {"an unknown errno stays OSError", {p.i(9999), p.s("odd")}, KvExc_OSError, "[Errno 9999] odd", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KvObject *exc = callWith(KvExc_OSError, c.args);
        ASSERT_NE(exc, nullptr) << pending();
        // The call always goes to OSError, yet the object must be of the exact subclass that its
        // errno stands for.
        EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), c.cls);
        EXPECT_EQ(text(exc), c.str);
        EXPECT_EQ(KvTuple_GET_SIZE(rec(exc)->args), c.nargs);
        Kv_DECREF(exc);
    }
    KvObject *perm = callWith(KvExc_OSError, {p.i(0), p.s("Access is denied"), Kv_None, p.i(5)});
    ASSERT_NE(perm, nullptr);
    // The Windows code in fourth place overrides the errno passed first: 0 was given, 5 translates
    // to 13, and 13 in turn selects PermissionError.
    EXPECT_EQ(attrText(perm, "errno"), "13");
    EXPECT_EQ(attrText(perm, "winerror"), "5");
    Kv_DECREF(perm);
    // Only OSError itself is redirected by errno.
    KvObject *fnf = callWith(KvExc_FileNotFoundError, {p.i(13), p.s("m")});
    ASSERT_NE(fnf, nullptr);
    // errno 13 would lead from OSError to PermissionError, but a subclass that is called directly
    // keeps its own type.
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(fnf)), KvExc_FileNotFoundError);
    Kv_DECREF(fnf);
    // Six arguments are kept but fill nothing.
    KvObject *six = callWith(KvExc_OSError, {p.i(2), p.s("a"), p.s("b"), p.s("c"), p.s("d"), p.s("e")});
    ASSERT_NE(six, nullptr);
    // Beyond five arguments the errno is not interpreted, so the leading 2 does not select
    // FileNotFoundError either.
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(six)), KvExc_OSError);
    EXPECT_EQ(attrText(six, "errno"), "None");
    Kv_DECREF(six);
}

TEST_F(ExceptionsTest, WindowsErrorCodesMapToErrno) {
    struct Case {
        // Unsigned 32 bits, because codes such as 0x80070005 do not fit in an int. In that form
        // the low half is the plain Windows code, so it gives 13 just as 5 does.
        uint32_t code;
        // Codes without a mapping give 22, as 9999 shows. Socket codes are a case apart: 10054
        // stays as it is, while 10004 and 10013 come down to 4 and 13.
        int expected;
    } cases[] = {{2, 2},     {3, 2},      {5, 13},    {19, 13},         {36, 13},        {80, 17}, {188, 8},
                 {202, 8},   {109, 32},   {267, 20},  {258, 138},       {1816, 12},      {9999, 22},
                 {10004, 4}, {10054, 10054}, {10013, 13}, {0x80070005u, 13}, {0x80070002u, 2}};
    for (const Case &c : cases) EXPECT_EQ(_KvWin_ErrorToErrno(c.code), c.expected) << c.code;
}

TEST_F(ExceptionsTest, BlockingIOErrorCountsCharactersWritten) {
    Pool p;
    // For this class a number in third place is the count of characters written, where other
    // OSErrors would take it as the file name. That is why filename is None below.
    KvObject *exc = callWith(KvExc_OSError, {p.i(11), p.s("would block"), p.i(3)});
    ASSERT_NE(exc, nullptr) << pending();
    EXPECT_EQ(reinterpret_cast<KvObject *>(KV_TYPE(exc)), KvExc_BlockingIOError);
    EXPECT_EQ(attrText(exc, "characters_written"), "3");
    EXPECT_EQ(attrText(exc, "filename"), "None");
    Kv_DECREF(exc);
    KvObject *plain = callWith(KvExc_OSError, {p.i(1), p.s("x")});
    // The field exists on the record but was not set, and reading it then raises an AttributeError
    // instead of giving a default.
    EXPECT_EQ(getAttr(plain, "characters_written"), nullptr);
    // The message is the bare attribute name; str() may show it with the object's type.
    ASSERT_EQ(KvErr_Occurred(), KvExc_AttributeError);
    KvObject *err = KvErr_GetRaisedException();
    // The message is read from args, because str() of the error may be built from its name and
    // object instead. The item is borrowed from the tuple, which err keeps alive, and text does
    // not release its argument.
    EXPECT_EQ(text(KvTuple_GET_ITEM(rec(err)->args, 0)), "characters_written");
    Kv_DECREF(err);
    Kv_DECREF(plain);
}

TEST_F(ExceptionsTest, FieldsOfStopIterationSystemExitAndImportError) {
    Pool p;
    KvObject *stop = callWith(KvExc_StopIteration, {});
    KvObject *stop5 = callWith(KvExc_StopIteration, {p.i(5)});
    KvObject *exit0 = callWith(KvExc_SystemExit, {});
    KvObject *exit2 = callWith(KvExc_SystemExit, {p.i(1), p.i(2)});
    ASSERT_TRUE(stop && stop5 && exit0 && exit2) << pending();
    // Without an argument the value reads as None and not as an error.
    EXPECT_EQ(attrText(stop, "value"), "None");
    EXPECT_EQ(attrText(stop5, "value"), "5");
    EXPECT_EQ(attrText(exit0, "code"), "None");
    // Several arguments are gathered: one would be the code itself, two become the tuple (1, 2).
    EXPECT_EQ(attrText(exit2, "code"), "(1, 2)");
    for (KvObject *o : {stop, stop5, exit0, exit2}) Kv_DECREF(o);

    KvObject *kwargs = p(KvDict_New());
    KvDict_SetItemString(kwargs, "name", p.s("x"));
    // The keyword fills the name field and appears in the repr, but str() still shows only the
    // message.
    KvObject *imp = callWith(KvExc_ImportError, {p.s("m")}, kwargs);
    ASSERT_NE(imp, nullptr) << pending();
    EXPECT_EQ(attrText(imp, "msg"), "m");
    EXPECT_EQ(attrText(imp, "name"), "x");
    EXPECT_EQ(attrText(imp, "path"), "None");
    EXPECT_EQ(repr(imp), "ImportError('m', name='x')");
    EXPECT_EQ(text(imp), "m");
    Kv_DECREF(imp);
    KvObject *two = callWith(KvExc_ImportError, {p.s("a"), p.s("b")});
    ASSERT_NE(two, nullptr);
    // Only a single argument counts as the message. With two, msg stays None and the text falls
    // back to the tuple form.
    EXPECT_EQ(attrText(two, "msg"), "None");
    EXPECT_EQ(text(two), "('a', 'b')");
    Kv_DECREF(two);
    KvObject *bad = p(KvDict_New());
    KvDict_SetItemString(bad, "nope", p.s("x"));
    // Unlike ValueError, ImportError accepts keywords, but only the ones it knows.
    EXPECT_EQ(callWith(KvExc_ImportError, {p.s("m")}, bad), nullptr);
    // Only the class is checked, so the exact wording stays open. The clear that follows is needed
    // for TearDown.
    ASSERT_EQ(KvErr_Occurred(), KvExc_TypeError);
    KvErr_Clear();
}

TEST_F(ExceptionsTest, AttributeErrorNamesTheObjectWhenTheMessageIsTheName) {
    Pool p;
    KvObject *kwargs = p(KvDict_New());
    KvDict_SetItemString(kwargs, "name", p.s("foo"));
    KvDict_SetItemString(kwargs, "obj", p.i(5));
    // The message equals the name keyword, so it is taken as a bare attribute name and the full
    // sentence is built from the object's type, here int.
    KvObject *same = callWith(KvExc_AttributeError, {p.s("foo")}, kwargs);
    KvObject *other = callWith(KvExc_AttributeError, {p.s("custom message")}, kwargs);
    // With no message at all the same sentence is built from the two keywords.
    KvObject *bare = callWith(KvExc_AttributeError, {}, kwargs);
    ASSERT_TRUE(same && other && bare) << pending();
    EXPECT_EQ(text(same), "'int' object has no attribute 'foo'");
    EXPECT_EQ(text(bare), "'int' object has no attribute 'foo'");
    // A message that differs from the name is the caller's own text and is kept as it is.
    EXPECT_EQ(text(other), "custom message");
    EXPECT_EQ(attrText(same, "name"), "foo");
    for (KvObject *o : {same, other, bare}) Kv_DECREF(o);
    KvObject *nameKw = p(KvDict_New());
    KvDict_SetItemString(nameKw, "name", p.s("widget"));
    // UnboundLocalError has no handling of its own here: the name keyword comes from its base
    // NameError.
    KvObject *ne = callWith(KvExc_UnboundLocalError, {p.s("widget")}, nameKw);
    ASSERT_NE(ne, nullptr) << pending();
    EXPECT_EQ(attrText(ne, "name"), "widget");
    Kv_DECREF(ne);
}

TEST_F(ExceptionsTest, SyntaxErrorShowsTheBaseNameAndLine) {
    Pool p;
    struct Case {
        KvObject *filename;
        // None in place of a number leaves the line out of the text, just as None for the file
        // name leaves out the file.
        KvObject *lineno;
        // Only the backslash separates directories: "C:\src\prog.kv" is cut to prog.kv, while
        // "src/prog.kv" is shown whole. When both parts are None the brackets go as well.
        const char *expected;
    } cases[] = {
        {p.s("C:\\src\\prog.kv"), p.i(3), "bad (prog.kv, line 3)"},
        {p.s("src/prog.kv"), p.i(3), "bad (src/prog.kv, line 3)"},
        {p.s("prog.kv"), Kv_None, "bad (prog.kv)"},
        {Kv_None, p.i(7), "bad (line 7)"},
        {Kv_None, Kv_None, "bad"},
    };
    for (const Case &c : cases) {
        // The details travel as one tuple of file name, line, column and source text, and the pool
        // releases it after the test.
        KvObject *info = p(KvTuple_Pack(4, c.filename, c.lineno, Kv_None, Kv_None));
        KvObject *exc = callWith(KvExc_SyntaxError, {p.s("bad"), info});
        ASSERT_NE(exc, nullptr) << pending();
        EXPECT_EQ(text(exc), c.expected);
        Kv_DECREF(exc);
    }
    // A fifth item is the end line, which is accepted only together with a sixth, the end column.
    KvObject *info = p(KvTuple_Pack(5, p.s("f"), p.i(1), p.i(1), Kv_None, p.i(2)));
    // Called through TabError, two levels below SyntaxError, to show that the check is inherited.
    EXPECT_EQ(callWith(KvExc_TabError, {p.s("bad"), info}), nullptr);
    expectRaised(KvExc_TypeError, "end_offset must be provided when end_lineno is provided");
}

TEST_F(ExceptionsTest, UnicodeEncodeErrorNamesOneCharacterByItsSize) {
    Pool p;
    struct Case {
        const char *object;
        // Positions count characters, not UTF-8 bytes: the two bytes after "abc" are one character
        // at index 3. The end is exclusive.
        long start, end;
        // The escape grows with the character: two hex digits for e9, four for 20ac, eight for
        // 1f600. A range of several characters prints first and last index, so 1 to 3 gives "1-2".
        // Position 7 lies outside "abc", so there is no character to name and the range form "7-7"
        // is used.
        const char *expected;
    } cases[] = {
        {"abc\xC3\xA9", 3, 4, "'ascii' codec can't encode character '\\xe9' in position 3: nope"},
        {"abc\xE2\x82\xAC", 3, 4, "'ascii' codec can't encode character '\\u20ac' in position 3: nope"},
        {"abc\xF0\x9F\x98\x80", 3, 4, "'ascii' codec can't encode character '\\U0001f600' in position 3: nope"},
        {"abcde", 1, 3, "'ascii' codec can't encode characters in position 1-2: nope"},
        {"abc", 7, 8, "'ascii' codec can't encode characters in position 7-7: nope"},
    };
    for (const Case &c : cases) {
        KvObject *exc = callWith(KvExc_UnicodeEncodeError,
                                 {p.s("ascii"), p.s(c.object), p.i(c.start), p.i(c.end), p.s("nope")});
        ASSERT_NE(exc, nullptr) << pending();
        EXPECT_EQ(text(exc), c.expected);
        Kv_DECREF(exc);
    }
    // A translate error has no encoding argument, so the object comes first and four arguments are
    // enough.
    KvObject *tr = callWith(KvExc_UnicodeTranslateError, {p.s("x\xC3\xA9"), p.i(1), p.i(2), p.s("why")});
    ASSERT_NE(tr, nullptr) << pending();
    EXPECT_EQ(text(tr), "can't translate character '\\xe9' in position 1: why");
    EXPECT_EQ(attrText(tr, "start"), "1");
    // The encoding attribute still exists in this family and simply stays unset.
    EXPECT_EQ(attrText(tr, "encoding"), "None");
    Kv_DECREF(tr);
    // The encode family needs its five arguments. Only the class of the refusal is checked.
    EXPECT_EQ(callWith(KvExc_UnicodeEncodeError, {p.s("ascii")}), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_TypeError);
    KvErr_Clear();
}

}  // namespace

namespace {

TEST_F(ExceptionsTest, UnicodeErrorAccessorsClampAndCheck) {
    Pool p;
    // Both positions lie outside "abc" on purpose: 9 is past the end and 0 is too small for an
    // end. Construction accepts them, and only the getters bring them into range.
    KvObject *exc = callWith(KvExc_UnicodeEncodeError, {p.s("ascii"), p.s("abc"), p.i(9), p.i(0), p.s("r")});
    ASSERT_NE(exc, nullptr) << pending();
    // Neither clamped value can be -5, so an output left unwritten would be noticed.
    Kv_ssize_t start = -5, end = -5;
    ASSERT_EQ(KvUnicodeEncodeError_GetStart(exc, &start), 0);
    ASSERT_EQ(KvUnicodeEncodeError_GetEnd(exc, &end), 0);
    EXPECT_EQ(start, 2);   // past the object: its last index
    EXPECT_EQ(end, 1);     // below 1: 1
    ASSERT_EQ(KvUnicodeEncodeError_SetStart(exc, -3), 0);
    ASSERT_EQ(KvUnicodeEncodeError_GetStart(exc, &start), 0);
    // Below zero the start is read as 0, the counterpart of the upper limit checked above.
    EXPECT_EQ(start, 0);
    EXPECT_EQ(reinterpret_cast<KvUnicodeErrorObject *>(exc)->start, -3);   // stored as given
    ASSERT_EQ(KvUnicodeEncodeError_SetReason(exc, "new reason"), 0);
    EXPECT_EQ(textOf(KvUnicodeEncodeError_GetReason(exc)), "new reason");
    EXPECT_EQ(textOf(KvUnicodeEncodeError_GetEncoding(exc)), "ascii");
    // Any UnicodeError passes the class check of another family.
    KvObject *tr = callWith(KvExc_UnicodeTranslateError, {p.s(""), p.i(0), p.i(0), p.s("r")});
    ASSERT_NE(tr, nullptr) << pending();
    ASSERT_EQ(KvUnicodeTranslateError_GetStart(tr, &start), 0);
    EXPECT_EQ(start, 0);   // empty object
    // The class check lets a translate error through, but its encoding is null. The getter reports
    // that as a TypeError and does not return null without an exception.
    EXPECT_EQ(KvUnicodeEncodeError_GetEncoding(tr), nullptr);
    expectRaised(KvExc_TypeError, "UnicodeError 'encoding' attribute is not set");
    KvObject *notUnicode = make(KvExc_ValueError, {});
    // The class check comes first, and the message names the family whose getter was called and
    // the type it was given.
    EXPECT_EQ(KvUnicodeEncodeError_GetObject(notUnicode), nullptr);
    expectRaised(KvExc_TypeError, "expecting a UnicodeEncodeError object, got ValueError");
    Kv_DECREF(notUnicode);
    // A plain UnicodeError has none of the fields: refused, never read past its record.
    KvObject *plain = make(KvExc_UnicodeError, {});
    EXPECT_EQ(KvUnicodeDecodeError_GetStart(plain, &start), -1);
    expectRaised(KvExc_TypeError, "expecting a UnicodeDecodeError object, got UnicodeError");
    EXPECT_EQ(KvUnicodeTranslateError_SetEnd(plain, 4), -1);
    expectRaised(KvExc_TypeError, "expecting a UnicodeTranslateError object, got UnicodeError");
    EXPECT_EQ(KvUnicodeEncodeError_GetReason(plain), nullptr);
    expectRaised(KvExc_TypeError, "expecting a UnicodeEncodeError object, got UnicodeError");
    Kv_DECREF(plain);
    Kv_DECREF(tr);
    Kv_DECREF(exc);
}

}  // namespace

namespace {

// Returns a new reference. If the method is missing, the lookup error stays pending, so null means
// failure in both cases.
KvObject *callMethod(KvObject *obj, const char *name, KvObject *arg) {
    KvObject *m = getAttr(obj, name);
    if (!m) return nullptr;
    KvObject *r = KvObject_CallOneArg(m, arg);
    Kv_DECREF(m);
    return r;
}

// Reads the group's member tuple without a check or a new reference, so it is valid only while the
// group is alive and the argument must be a group.
KvObject *excsOf(KvObject *group) { return reinterpret_cast<KvBaseExceptionGroupObject *>(group)->excs; }

TEST_F(ExceptionsTest, ExceptionGroupsCheckTheirArgumentsAndPrint) {
    Pool p;
    KvObject *v = p(make(KvExc_ValueError, {"v"}));
    KvObject *t = p(make(KvExc_TypeError, {"t"}));
    KvObject *one = p(KvList_New(0));
    KvList_Append(one, v);
    // A list is accepted as well as a tuple. The repr shows the sequence in the form it was
    // passed, so square brackets here and round ones for the pair below.
    KvObject *g1 = p(callWith(KvExc_BaseExceptionGroup, {p.s("msg"), one}));
    ASSERT_NE(g1, nullptr) << pending();
    EXPECT_EQ(text(g1), "msg (1 sub-exception)");
    // Plain exceptions only: the interpreter's ExceptionGroup class is chosen (start-up makes it).
    EXPECT_EQ(repr(g1), "ExceptionGroup('msg', [ValueError('v')])");
    KvObject *pair = p(KvTuple_Pack(2, v, t));
    KvObject *g2 = p(callWith(KvExc_BaseExceptionGroup, {p.s("two"), pair}));
    ASSERT_NE(g2, nullptr) << pending();
    // The count goes into the text, with a plural ending from two on.
    EXPECT_EQ(text(g2), "two (2 sub-exceptions)");
    EXPECT_EQ(repr(g2), "ExceptionGroup('two', (ValueError('v'), TypeError('t')))");
    EXPECT_EQ(attrText(g2, "message"), "two");

    // An empty group is refused with a ValueError, since a group must hold at least one exception.
    EXPECT_EQ(callWith(KvExc_BaseExceptionGroup, {p.s("m"), p(KvList_New(0))}), nullptr);
    expectRaised(KvExc_ValueError, "second argument (exceptions) must be a non-empty sequence");
    KvObject *bad = p(KvList_New(0));
    KvList_Append(bad, p.i(1));
    // The offending item is named by its index, counted from 0.
    EXPECT_EQ(callWith(KvExc_BaseExceptionGroup, {p.s("m"), bad}), nullptr);
    expectRaised(KvExc_ValueError, "Item 0 of second argument (exceptions) is not an exception");
    // Something that is no sequence at all gives a TypeError, while a sequence with wrong content
    // gives a ValueError.
    EXPECT_EQ(callWith(KvExc_BaseExceptionGroup, {p.s("m"), p.i(3)}), nullptr);
    expectRaised(KvExc_TypeError, "second argument (exceptions) must be a sequence");

    // The class method that makes generic aliases carries the groups' own documentation.
    KvObject *getitem = p(getAttr(KvExc_BaseExceptionGroup, "__class_getitem__"));
    ASSERT_NE(getitem, nullptr) << pending();
    EXPECT_EQ(attrText(getitem, "__doc__"), "Exception groups are generic over the type of their contained exceptions");
}

TEST_F(ExceptionsTest, SplitAndSubgroupKeepTheShapeAndMetadata) {
    Pool p;
    KvObject *v = p(make(KvExc_ValueError, {"v"}));
    KvObject *t = p(make(KvExc_TypeError, {"t"}));
    KvObject *cause = p(make(KvExc_KeyError, {"c"}));
    KvObject *items = p(KvList_New(0));
    KvList_Append(items, v);
    KvList_Append(items, t);
    KvObject *g = p(callWith(KvExc_BaseExceptionGroup, {p.s("eg"), items}));
    ASSERT_NE(g, nullptr) << pending();
    // The group gets a reference of its own, because the pool still holds the first one. The cause
    // serves as the metadata to look for in the parts.
    KvException_SetCause(g, Kv_NEWREF(cause));

    // The result is a pair of matching part and rest. Both items are borrowed from it, and the
    // pool keeps the pair alive for the checks that follow.
    KvObject *parts = p(callMethod(g, "split", KvExc_ValueError));
    ASSERT_NE(parts, nullptr) << pending();
    KvObject *match = KvTuple_GET_ITEM(parts, 0);
    KvObject *rest = KvTuple_GET_ITEM(parts, 1);
    ASSERT_TRUE(KvExceptionInstance_Check(match) && KvExceptionInstance_Check(rest));
    EXPECT_EQ(KvTuple_GET_SIZE(excsOf(match)), 1);
    // The leaves are compared by identity: a split builds new groups but puts the original
    // exceptions into them.
    EXPECT_EQ(KvTuple_GET_ITEM(excsOf(match), 0), v);
    EXPECT_EQ(KvTuple_GET_ITEM(excsOf(rest), 0), t);
    EXPECT_EQ(rec(match)->cause, cause);
    // The flag must be carried over along with the cause, or the part would print differently from
    // the group it came from.
    EXPECT_EQ(rec(match)->suppress_context, 1);
    EXPECT_EQ(text(match), "eg (1 sub-exception)");

    KvObject *all = p(callMethod(g, "split", KvExc_BaseException));
    ASSERT_NE(all, nullptr);
    // When everything matches, the group itself is returned and no copy is made.
    EXPECT_EQ(KvTuple_GET_ITEM(all, 0), g);
    EXPECT_EQ(KvTuple_GET_ITEM(all, 1), Kv_None);
    KvObject *none = p(callMethod(g, "subgroup", KvExc_KeyError));
    // The group's cause is a KeyError, but only the contained exceptions are searched, so nothing
    // matches. subgroup then returns None and not an empty group.
    EXPECT_EQ(none, Kv_None);
    KvObject *empty = p(KvTuple_New(0));
    KvObject *nothing = p(callMethod(g, "split", empty));
    ASSERT_NE(nothing, nullptr);
    // An empty tuple is a valid condition that matches nothing, so the whole original group is the
    // rest.
    EXPECT_EQ(KvTuple_GET_ITEM(nothing, 0), Kv_None);
    EXPECT_EQ(KvTuple_GET_ITEM(nothing, 1), g);
    // One member that is no exception class spoils the tuple, even though ValueError alone would
    // have matched.
    KvObject *badTuple = p(KvTuple_Pack(2, KvExc_ValueError, reinterpret_cast<KvObject *>(&KvTuple_Type)));
    EXPECT_EQ(callMethod(g, "subgroup", badTuple), nullptr);
    ASSERT_EQ(KvErr_Occurred(), KvExc_TypeError);
    KvErr_Clear();
}

TEST_F(ExceptionsTest, ReraiseAfterExceptStarCombinesNewAndReraisedParts) {
    Pool p;
    KvObject *v = p(make(KvExc_ValueError, {"v"}));
    KvObject *t = p(make(KvExc_TypeError, {"t"}));
    KvObject *items = p(KvList_New(0));
    KvList_Append(items, v);
    KvList_Append(items, t);
    KvObject *orig = p(callWith(KvExc_BaseExceptionGroup, {p.s("eg"), items}));
    ASSERT_NE(orig, nullptr) << pending();
    // Stands for a clause that raised its part again: the part shares its metadata with orig,
    // which marks it as re-raised rather than new.
    KvObject *matched = p(callMethod(orig, "subgroup", KvExc_ValueError));
    ASSERT_NE(matched, nullptr) << pending();
    KvObject *fresh = p(make(KvExc_KeyError, {"new"}));
    KvException_SetContext(fresh, Kv_NEWREF(orig));   // raised while handling: other metadata
    KvObject *clauses = p(KvList_New(0));
    KvList_Append(clauses, matched);
    KvList_Append(clauses, fresh);
    // None comes from a clause that finished without raising and adds nothing, so three entries
    // give two members.
    KvList_Append(clauses, Kv_None);
    KvObject *result = p(_KvExc_BuildReraiseStarGroup(orig, clauses));
    ASSERT_NE(result, nullptr) << pending();
    // The combining group has an empty message, which explains the space at the beginning.
    EXPECT_EQ(text(result), " (2 sub-exceptions)");
    // New exceptions come before the re-raised part, although the list had them the other way
    // round.
    EXPECT_EQ(KvTuple_GET_ITEM(excsOf(result), 0), fresh);
    // The re-raised share stays a group inside the result, and its first member is the original
    // ValueError.
    KvObject *reraised = KvTuple_GET_ITEM(excsOf(result), 1);
    EXPECT_EQ(KvTuple_GET_ITEM(excsOf(reraised), 0), v);
    KvObject *noneList = p(KvList_New(0));
    // With nothing to raise again the result is None, which tells the caller that everything was
    // handled.
    EXPECT_EQ(p(_KvExc_BuildReraiseStarGroup(orig, noneList)), Kv_None);
    // The public entry point adds a condition of its own. orig was only constructed and carries no
    // traceback, so the arguments that worked above are refused.
    EXPECT_EQ(KvUnstable_Exc_PrepReraiseStar(orig, clauses), nullptr);
    expectRaised(KvExc_ValueError, "orig must be a raised exception");
}

}  // namespace

namespace {

// Like callMethod, for methods without an argument: a new reference, or null with an exception
// pending.
KvObject *callMethodNoArgs(KvObject *obj, const char *name) {
    KvObject *m = getAttr(obj, name);
    if (!m) return nullptr;
    KvObject *r = KvObject_CallNoArgs(m);
    Kv_DECREF(m);
    return r;
}

TEST_F(ExceptionsTest, PicklingSupportAndWithTraceback) {
    Pool p;
    KvObject *exc = p(make(KvExc_ValueError, {"a"}));
    KvObject *reduced = p(callMethodNoArgs(exc, "__reduce__"));
    ASSERT_NE(reduced, nullptr) << pending();
    // Without an instance dictionary the reduction is just the class and its arguments. A third
    // item appears only later, after attributes have been set.
    ASSERT_EQ(KvTuple_GET_SIZE(reduced), 2);
    EXPECT_EQ(KvTuple_GET_ITEM(reduced, 0), KvExc_ValueError);
    // The args tuple is passed on as the same object, not as a copy.
    EXPECT_EQ(KvTuple_GET_ITEM(reduced, 1), rec(exc)->args);

    // __setstate__ applies a dict's items as attributes, in order; None does nothing.
    KvObject *state = p(KvDict_New());
    KvDict_SetItemString(state, "x", p.s("1"));
    KvDict_SetItemString(state, "y", p.s("2"));
    EXPECT_EQ(p(callMethod(exc, "__setstate__", state)), Kv_None);
    // Unknown names are fine as state: they are set as attributes and so end up in the instance
    // dictionary, which the second reduction returns.
    EXPECT_EQ(attrText(exc, "x"), "1");
    EXPECT_EQ(attrText(exc, "y"), "2");
    EXPECT_EQ(p(callMethod(exc, "__setstate__", Kv_None)), Kv_None);
    // Any state other than a dictionary or None is refused with a TypeError.
    EXPECT_EQ(callMethod(exc, "__setstate__", p.s("no")), nullptr);
    expectRaised(KvExc_TypeError, "state is not a dictionary");
    // With an instance dictionary the reduction carries it.
    KvObject *withDict = p(callMethodNoArgs(exc, "__reduce__"));
    ASSERT_NE(withDict, nullptr);
    ASSERT_EQ(KvTuple_GET_SIZE(withDict), 3);
    EXPECT_EQ(KvTuple_GET_ITEM(withDict, 2), rec(exc)->dict);

    // The method returns its own object so that it can be used inside a raise statement. That is a
    // new reference, so the pool may release it besides the one from make.
    EXPECT_EQ(p(callMethod(exc, "with_traceback", Kv_None)), exc);
    // A refused value goes through the same check as assignment to __traceback__ and gives the
    // same message.
    EXPECT_EQ(callMethod(exc, "with_traceback", p.s("tb")), nullptr);
    expectRaised(KvExc_TypeError, "__traceback__ must be a traceback or None");
    EXPECT_EQ(p(callMethod(exc, "add_note", p.s("n"))), Kv_None);
    // For other types the message shows the type's name, here int, where None was shown by its own
    // name.
    EXPECT_EQ(callMethod(exc, "add_note", p.i(1)), nullptr);
    expectRaised(KvExc_TypeError, "add_note() argument must be str, not int");
}

}  // namespace
