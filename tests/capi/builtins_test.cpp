// tests/capi/builtins_test.cpp: the builtins module — its contents and the functions that
// do not need running Kavrel code: attributes, iteration, the lazy iterator types, numbers
// and reductions, print.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Builds a fresh builtins module for each test and calls its functions by name, comparing the
// rendered result or error text with the expected string. SetUp makes sure the interpreter has a
// module registry before creating the module, and TearDown undoes both in reverse order. The
// helper call covers functions that return a value, while listOf drains a lazy iterator so that
// the items before a failure show up together with the error. Both helpers release the arguments
// they are given, so a test builds new ones for each call.
class Builtins : public ::testing::Test {
protected:
    void SetUp() override {
        // Module creation needs the interpreter's module registry, which start-up makes.
        KvInterpreterState *interp = _KvInterpreterState_GET();
        // The registry belongs to the shared interpreter state. An existing one is used as it is,
        // and ownRegistry records whether TearDown has to remove it.
        if (interp->modules == nullptr) {
            interp->modules = KvDict_New();
            ownRegistry = true;
        }
        module = _KvBuiltins_CreateModule(nullptr);
        ASSERT_NE(module, nullptr) << pendingMessage();
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when module may still be null.
        Kv_XDECREF(module);
        if (ownRegistry) Kv_CLEAR(_KvInterpreterState_GET()->modules);
    }
    bool ownRegistry = false;

    /// Calls builtins.<name>(*args, **kw) and renders the result or the error.
    std::string call(const char *name, KvObject *args, KvObject *kw = nullptr) {
        KvObject *fn = KvObject_GetAttrString(module, name);
        if (fn == nullptr) return "<no " + std::string(name) + ">";
        KvObject *r = KvObject_Call(fn, args, kw);
        Kv_DECREF(fn);
        // The helper takes over the caller's references to args and kw, which lets tests pass
        // newly built values inline. A caller that needs one of them afterwards must hold a
        // reference of its own.
        Kv_DECREF(args);
        Kv_XDECREF(kw);
        if (r == nullptr) return pendingMessage();
        std::string s = repr(r);
        Kv_DECREF(r);
        return s;
    }
    /// list(builtins.<name>(*args, **kw)), or the error raised while building it.
    std::string listOf(const char *name, KvObject *args, KvObject *kw = nullptr) {
        KvObject *fn = KvObject_GetAttrString(module, name);
        KvObject *it = KvObject_Call(fn, args, kw);
        Kv_DECREF(fn);
        Kv_DECREF(args);
        Kv_XDECREF(kw);
        // Errors in the arguments show up here, before any item exists, so such a message has no
        // list in front of it.
        if (it == nullptr) return pendingMessage();
        KvObject *list = KvList_New(0);
        for (;;) {
            KvObject *item = KvIter_Next(it);
            // Null means either exhaustion or an error. The loop ends the same way for both, and
            // the check after it tells them apart.
            if (item == nullptr) break;
            KvList_Append(list, item);
            Kv_DECREF(item);
        }
        std::string s = repr(list);
        // Items produced before the failure stay in the text, as in "[2] then ValueError: ...", so
        // a test can pin both how far the iterator got and why it stopped.
        if (KvErr_Occurred()) s += " then " + pendingMessage();
        Kv_DECREF(list);
        Kv_DECREF(it);
        return s;
    }
    KvObject *module = nullptr;
};

// The N code hands the value's reference to the new dict instead of adding one. That is why tests
// pass a new object or wrap None in Kv_NEWREF.
KvObject *kw(const char *key, KvObject *value) { return Kv_BuildValue("{sN}", key, value); }

TEST_F(Builtins, ContentsAndThinFunctions) {
    KvObject *dict = KvModule_GetDict(module);
    for (const char *name : {"None", "True", "int", "str", "filter", "map", "zip", "super", "property", "__debug__"})
        EXPECT_NE(KvDict_GetItemString(dict, name), nullptr) << name;
    // The whole table is built before the first call, and each args tuple is used up by its one
    // call. The values 1LL << 31 and -(1LL << 31) - 1 lie one step outside the range of a 32-bit
    // int, so they catch a conversion that would silently truncate.
    struct Case {
        const char *fn;
        KvObject *args;
        std::string want;
    } cases[] = {
        {"getattr", Kv_BuildValue("(isO)", 1, "missing", Kv_None), "None"},
        {"getattr", Kv_BuildValue("(i)", 1), "TypeError: getattr expected at least 2 arguments, got 1"},
        {"hasattr", Kv_BuildValue("(is)", 1, "real"), "True"},
        {"hasattr", Kv_BuildValue("(i)", 1), "TypeError: hasattr expected 2 arguments, got 1"},
        {"format", Kv_BuildValue("(ii)", 1, 2), "TypeError: format() argument 2 must be str, not int"},
        {"format", Kv_BuildValue("(is)", 255, "x"), "'ff'"},
        {"len", Kv_BuildValue("((iii))", 1, 2, 3), "3"},
        {"isinstance", Kv_BuildValue("(iO)", 1, reinterpret_cast<KvObject *>(&KvLong_Type)), "True"},
        {"callable", Kv_BuildValue("(i)", 1), "False"},
        {"vars", Kv_BuildValue("(i)", 1), "TypeError: vars() argument must have __dict__ attribute"},
        {"ascii", Kv_BuildValue("(s)", "\xc3\xa9"), "\"'\\\\xe9'\""},
        // The int parameters of compile and the import entries are C ints.
        {"compile", Kv_BuildValue("(sssL)", "", "s", "exec", 1LL << 31),
         "OverflowError: Kavrel int too large to convert to C int"},
        {"compile", Kv_BuildValue("(sssiiL)", "", "s", "exec", 0, 0, -(1LL << 31) - 1),
         "OverflowError: Kavrel int too large to convert to C int"},
        {"__import__", Kv_BuildValue("(sOOOL)", "sys", Kv_None, Kv_None, Kv_None, 1LL << 31),
         "OverflowError: Kavrel int too large to convert to C int"},
        {"__lazy_import__", Kv_BuildValue("(sOOOL)", "sys", Kv_None, Kv_None, Kv_None, -(1LL << 31) - 1),
         "OverflowError: Kavrel int too large to convert to C int"},
    };
    for (Case &c : cases) EXPECT_EQ(call(c.fn, c.args), c.want) << c.fn;
    // Without any frame, locals() and globals() give None; vars() says so.
    EXPECT_EQ(call("globals", KvTuple_New(0)), "None");
    EXPECT_EQ(call("vars", KvTuple_New(0)), "SystemError: frame does not exist");
}

TEST_F(Builtins, IterationFunctionsAndTypes) {
    EXPECT_EQ(call("next", Kv_BuildValue("(i)", 5)), "TypeError: 'int' object is not an iterator");
    EXPECT_EQ(call("all", Kv_BuildValue("([iii])", 1, 0, 1)), "False");
    EXPECT_EQ(call("any", Kv_BuildValue("([])")), "False");
    EXPECT_EQ(call("sorted", Kv_BuildValue("([iii])", 3, 1, 2), kw("reverse", KvBool_FromLong(1))), "[3, 2, 1]");
    // Only the exception type at the start of the text is compared, so the wording for an unknown
    // keyword is left open.
    EXPECT_EQ(call("sorted", Kv_BuildValue("([i])", 1), kw("bogus", KvLong_FromLong(1))).rfind("TypeError", 0), 0u);
    EXPECT_EQ(call("iter", Kv_BuildValue("(iO)", 5, Kv_None)), "TypeError: iter(): the first argument must be callable");

    // With None in place of a function, filter keeps the items that are themselves true, so 0 and
    // the empty strings drop out.
    EXPECT_EQ(listOf("filter", Kv_BuildValue("(O[isss])", Kv_None, 0, "", "a", "")), "['a']");
    EXPECT_EQ(listOf("filter", Kv_BuildValue("(O[ii])", Kv_None, 0, 1), kw("x", KvLong_FromLong(1))),
              "TypeError: filter() takes no keyword arguments");
    // The O code gives each argument tuple a reference of its own, so these functions survive the
    // release inside listOf and can be passed again.
    KvObject *absFn = KvObject_GetAttrString(module, "abs");
    KvObject *maxFn = KvObject_GetAttrString(module, "max");
    EXPECT_EQ(listOf("map", Kv_BuildValue("(O[ii])", absFn, -1, -2)), "[1, 2]");
    EXPECT_EQ(listOf("map", Kv_BuildValue("(O)", absFn)), "TypeError: map() must have at least two arguments.");
    // The first round gives max(1, 2) = 2. In the second, argument 1 has ended while argument 2
    // still holds 3, which strict mode reports after the good item was delivered.
    EXPECT_EQ(listOf("map", Kv_BuildValue("(O[i][ii])", maxFn, 1, 2, 3), kw("strict", KvBool_FromLong(1))),
              "[2] then ValueError: map() argument 2 is longer than argument 1");
    Kv_DECREF(absFn);
    Kv_DECREF(maxFn);

    EXPECT_EQ(listOf("zip", KvTuple_New(0)), "[]");
    // Argument 1 supplies 2 in the second round and argument 2 has nothing to pair with it, so the
    // later argument is reported as the shorter one.
    EXPECT_EQ(listOf("zip", Kv_BuildValue("([ii][i])", 1, 2, 3), kw("strict", KvBool_FromLong(1))),
              "[(1, 3)] then ValueError: zip() argument 2 is shorter than argument 1");
    // Here argument 1 ends first, so strict mode has to probe the others. The first one that still
    // has an item, argument 2, is named.
    EXPECT_EQ(listOf("zip", Kv_BuildValue("([i][ii][ii])", 1, 2, 3, 4, 5), kw("strict", KvBool_FromLong(1))),
              "[(1, 2, 4)] then ValueError: zip() argument 2 is longer than argument 1");
    // Arguments 1 and 2 both deliver a second item before argument 3 runs out, so the message
    // names them as the range 1-2.
    EXPECT_EQ(listOf("zip", Kv_BuildValue("([ii][ii][i])", 1, 2, 3, 4, 5), kw("strict", KvBool_FromLong(1))),
              "[(1, 3, 5)] then ValueError: zip() argument 3 is shorter than arguments 1-2");
}

// Several float cases tell careful arithmetic from plain addition. Adding 1e100, 1.0 and -1e100
// naively loses the 1.0 and gives 0.0, and ten naive additions of .1 give 0.9999999999999999, yet
// both sums must be 1.0. Rounding 2.675 to two digits gives 2.67 because the nearest double lies
// slightly below 2.675.
TEST_F(Builtins, NumbersAndReductions) {
    // The integer sum passes the 64-bit range: twice 9223372036854775807 plus 2 is 2 to the power
    // 64, so it must not wrap. For max, 3 comes before the equal 3.0 and the first one wins. For
    // chr, 0x110000 is one past the last code point, and 1LL << 40 must give the same error
    // although it does not fit a 32-bit int.
    struct Case {
        const char *fn;
        KvObject *args;
        // Null when the case passes no keywords. Otherwise call releases it along with args.
        KvObject *kwargs;
        std::string want;
    } cases[] = {
        {"sum", Kv_BuildValue("([ddd])", 1e100, 1.0, -1e100), nullptr, "1.0"},
        {"sum", Kv_BuildValue("([dddddddddd])", .1, .1, .1, .1, .1, .1, .1, .1, .1, .1), nullptr, "1.0"},
        {"sum", Kv_BuildValue("([LLL])", 9223372036854775807LL, 9223372036854775807LL, 2LL), nullptr,
         "18446744073709551616"},
        {"sum", Kv_BuildValue("([id])", 1, 2.5), nullptr, "3.5"},
        {"sum", Kv_BuildValue("([[i][i]][])", 1, 2), nullptr, "[1, 2]"},
        {"sum", Kv_BuildValue("([]s)", ""), nullptr, "TypeError: sum() can't sum strings [use ''.join(seq) instead]"},
        {"sum", Kv_BuildValue("([])"), nullptr, "0"},
        {"max", Kv_BuildValue("(iid)", 1, 3, 3.0), nullptr, "3"},
        {"min", Kv_BuildValue("([])"), kw("default", Kv_NEWREF(Kv_None)), "None"},
        {"min", Kv_BuildValue("(ii)", 1, 2), kw("default", Kv_NEWREF(Kv_None)),
         "TypeError: Cannot specify a default for min() with multiple positional arguments"},
        {"max", Kv_BuildValue("([])"), nullptr, "ValueError: max() iterable argument is empty"},
        {"max", KvTuple_New(0), nullptr, "TypeError: max expected at least 1 argument, got 0"},
        {"chr", Kv_BuildValue("(i)", 0x110000), nullptr, "ValueError: chr() arg not in range(0x110000)"},
        {"chr", Kv_BuildValue("(L)", 1LL << 40), nullptr, "ValueError: chr() arg not in range(0x110000)"},
        {"chr", Kv_BuildValue("(i)", 97), nullptr, "'a'"},
        {"ord", Kv_BuildValue("(s)", ""), nullptr, "TypeError: ord() expected a character, but string of length 0 found"},
        {"ord", Kv_BuildValue("(i)", 5), nullptr, "TypeError: ord() expected string of length 1, but int found"},
        {"ord", Kv_BuildValue("(y)", "A"), nullptr, "65"},
        {"pow", Kv_BuildValue("(ii)", 2, 10), kw("mod", KvLong_FromLong(1000)), "24"},
        {"round", Kv_BuildValue("(d)", 2.675), kw("ndigits", KvLong_FromLong(2)), "2.67"},
        {"round", Kv_BuildValue("(O)", Kv_None), nullptr, "TypeError: type NoneType doesn't define __round__ method"},
        {"abs", Kv_BuildValue("(s)", "x"), nullptr, "TypeError: bad operand type for abs(): 'str'"},
        {"divmod", Kv_BuildValue("(ii)", 7, 2), nullptr, "(3, 1)"},
        {"hex", Kv_BuildValue("(i)", 255), nullptr, "'0xff'"},
    };
    for (Case &c : cases) EXPECT_EQ(call(c.fn, c.args, c.kwargs), c.want) << c.fn;
}

// Three arguments with "-" between them reach the stream as six separate writes: three texts, two
// separators and the line end. The test depends on print not joining them first.
TEST_F(Builtins, PrintWritesThroughTheStream) {
    // Any object with a write method is a stream: a list's append collects the pieces.
    KvObject *pieces = KvList_New(0);
    KvObject *append = KvObject_GetAttrString(pieces, "append");
    // Calls type("Sink", (), {"write": append}). A built-in bound method stored on a class is not
    // bound again to the instance, so stream.write(x) appends x to pieces without passing the
    // stream along.
    KvObject *sinkType = KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvType_Type), "s(){sO}", "Sink",
                                               "write", append);
    ASSERT_NE(sinkType, nullptr) << pendingMessage();
    KvObject *stream = KvObject_CallNoArgs(sinkType);
    KvObject *kwargs = Kv_BuildValue("{sOss}", "file", stream, "sep", "-");
    EXPECT_EQ(call("print", Kv_BuildValue("(isi)", 1, "a", 2), kwargs), "None");
    // Checked before the later calls, since they write to the same list.
    EXPECT_EQ(repr(pieces), "['1', '-', 'a', '-', '2', '\\n']");
    EXPECT_EQ(call("print", Kv_BuildValue("(i)", 1), Kv_BuildValue("{sOsi}", "file", stream, "sep", 5)),
              "TypeError: sep must be None or a string, not int");
    EXPECT_EQ(call("print", KvTuple_New(0), Kv_BuildValue("{sOss}", "file", stream, "end", "")), "None");
    // Sink has no flush method. The earlier prints succeed without one, so the attribute is needed
    // only when flush is true.
    EXPECT_EQ(call("print", KvTuple_New(0), Kv_BuildValue("{sOsO}", "file", stream, "flush", Kv_True)),
              "AttributeError: 'Sink' object has no attribute 'flush'");
    Kv_DECREF(stream);
    Kv_DECREF(sinkType);
    Kv_DECREF(append);
    Kv_DECREF(pieces);
}

}  // namespace
