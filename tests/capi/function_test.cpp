// tests/capi/function_test.cpp: function objects — creation from a code object, the
// attribute rules, binding, and the watchers and version cache that track changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "codeobject.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Filled by recordEvent. It lives at namespace scope because a watcher is a plain function pointer
// with no user data. The stored pointers are not counted references, so they may only be compared.
std::vector<std::pair<int, KvObject *>> events;
// Records the event as a number, so tests can compare whole pairs, and returns 0 for success.
int recordEvent(KvFunction_WatchEvent event, KvFunctionObj *, KvObject *newValue) {
    events.emplace_back(static_cast<int>(event), newValue);
    return 0;
}
// Fails the way a watcher reports failure, with an exception set and a result of -1.
int failingWatcher(KvFunction_WatchEvent, KvFunctionObj *, KvObject *) {
    KvErr_SetString(KvExc_RuntimeError, "watcher failed");
    return -1;
}

class Function : public ::testing::Test {
protected:
    // Builds code, then globals, then the function made from both. The "mod" stored under __name__
    // is where the function's __module__ comes from.
    void SetUp() override {
        code = reinterpret_cast<KvObject *>(KvCode_NewEmpty("mod.kv", "f", 3));
        ASSERT_NE(code, nullptr) << pendingMessage();
        globals = KvDict_New();
        KvObject *name = KvUnicode_FromString("mod");
        KvDict_SetItemString(globals, "__name__", name);
        // Storing the dict in itself creates a reference cycle, so after TearDown drops its
        // reference only the cycle collector can reclaim this dict.
        KvDict_SetItemString(globals, "__builtins__", globals);  // any dict serves
        Kv_DECREF(name);
        func = KvFunction_New(code, globals);
        ASSERT_NE(func, nullptr) << pendingMessage();
    }
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so any of the three may
    // still be null, which the X form of the release accepts.
    void TearDown() override {
        Kv_XDECREF(func);
        Kv_XDECREF(globals);
        Kv_XDECREF(code);
    }
    // Returns text, not the object, so a test can compare attributes without having a reference to
    // release.
    std::string attr(const char *name) {
        KvObject *v = KvObject_GetAttrString(func, name);
        std::string s = repr(v);
        Kv_XDECREF(v);
        return s;
    }
    KvObject *code = nullptr, *globals = nullptr, *func = nullptr;
};

TEST_F(Function, CreationFieldsAndBinding) {
    // No name was passed to KvFunction_New, so both names come from the code object, which SetUp
    // created as "f".
    EXPECT_EQ(attr("__name__"), "'f'");
    EXPECT_EQ(attr("__qualname__"), "'f'");
    EXPECT_EQ(attr("__module__"), "'mod'");
    EXPECT_EQ(attr("__doc__"), "None");
    EXPECT_EQ(attr("__defaults__"), "None");
    EXPECT_EQ(attr("__type_params__"), "()");
    EXPECT_EQ(KvFunction_GetGlobals(func), globals);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the text is an address that differs from run to run.
    EXPECT_EQ(repr(func).rfind("<function f at ", 0), 0u);

    // Binding to None returns the function itself with a new reference; binding to a real instance
    // wraps both in a method object.
    KvObject *through = KvFunction_Type.tp_descr_get(func, Kv_None, nullptr);
    EXPECT_EQ(through, func);
    Kv_XDECREF(through);
    KvObject *inst = KvLong_FromLong(7);
    // Both methods stay alive until after the comparison, so differing addresses really mean two
    // objects and equal ones could not come from reused memory.
    KvObject *m1 = KvFunction_Type.tp_descr_get(func, inst, nullptr);
    KvObject *m2 = KvFunction_Type.tp_descr_get(func, inst, nullptr);
    EXPECT_TRUE(KvMethod_Check(m1));
    EXPECT_NE(m1, m2);  // a new bound method each time
    for (KvObject *o : {m1, m2, inst}) Kv_XDECREF(o);

    // A dict passed where a function is expected must give null with a SystemError, not be read as
    // a function.
    EXPECT_EQ(KvFunction_GetCode(globals), nullptr);
    EXPECT_NE(pendingMessage().find("SystemError"), std::string::npos);
}

TEST_F(Function, AttributeRules) {
    KvObject *list = KvList_New(0);
    KvObject *tuple = Kv_BuildValue("(i)", 1);
    // The values are borrowed from list and tuple, which are released at the end of the test. A
    // null value asks for deletion: __qualname__ answers it with the same TypeError as a wrong
    // type, while __annotate__ has an AttributeError of its own.
    struct Case {
        const char *name;
        KvObject *value;
        std::string message;
    } refusals[] = {
        {"__defaults__", list, "TypeError: __defaults__ must be set to a tuple object"},
        {"__kwdefaults__", list, "TypeError: __kwdefaults__ must be set to a dict object"},
        {"__annotations__", list, "TypeError: __annotations__ must be set to a dict object"},
        {"__annotate__", tuple, "TypeError: __annotate__ must be callable or None"},
        {"__type_params__", list, "TypeError: attribute '__type_params__' must be tuple, not list"},
        {"__name__", tuple, "TypeError: __name__ must be set to a string object"},
        {"__qualname__", nullptr, "TypeError: __qualname__ must be set to a string object"},
        {"__code__", tuple, "TypeError: __code__ must be set to a code object"},
        {"__annotate__", nullptr, "AttributeError: attribute '__annotate__' of 'function' objects cannot be deleted"},
    };
    // A refused assignment must return -1 and leave exactly the listed message. Reading the
    // message also empties the error state for the next case.
    for (const Case &c : refusals) {
        EXPECT_EQ(KvObject_SetAttrString(func, c.name, c.value), -1) << c.name;
        EXPECT_EQ(pendingMessage(), c.message);
    }

    ASSERT_EQ(KvObject_SetAttrString(func, "__defaults__", tuple), 0);
    EXPECT_EQ(attr("__defaults__"), "(1,)");
    // Deleting __defaults__ does not remove the attribute; it reads as None afterwards.
    ASSERT_EQ(KvObject_DelAttrString(func, "__defaults__"), 0);
    EXPECT_EQ(attr("__defaults__"), "None");

    // Annotations: an empty dict is made once and kept.
    KvObject *a1 = KvObject_GetAttrString(func, "__annotations__");
    // The first dict is still held during the second read, so equal pointers prove that it was
    // kept and not that a new one landed at the same address.
    KvObject *a2 = KvObject_GetAttrString(func, "__annotations__");
    EXPECT_EQ(repr(a1), "{}");
    EXPECT_EQ(a1, a2);
    Kv_XDECREF(a1);
    Kv_XDECREF(a2);
    // An __annotate__ that returns a non-dict fails the read.
    KvObject *strType = reinterpret_cast<KvObject *>(&KvUnicode_Type);
    // The str type is callable and returns a string for its argument, which makes it a handy
    // non-dict producer. Setting __annotate__ must also drop the empty dict kept from the reads
    // above; otherwise the next read would return that dict and never make the call.
    ASSERT_EQ(KvObject_SetAttrString(func, "__annotate__", strType), 0);
    EXPECT_EQ(KvObject_GetAttrString(func, "__annotations__"), nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: __annotate__() must return a dict, not str");

    // The C setters report a wrong type as SystemError, whereas the attribute assignments above
    // report TypeError.
    EXPECT_EQ(KvFunction_SetDefaults(func, list), -1);
    EXPECT_EQ(pendingMessage(), "SystemError: non-tuple default args");
    EXPECT_EQ(KvFunction_SetClosure(func, list), -1);
    EXPECT_EQ(pendingMessage(), "SystemError: expected tuple for closure, got 'list'");
    Kv_DECREF(tuple);
    Kv_DECREF(list);
}

TEST_F(Function, WatchersAndVersionCache) {
    // The display of the failing watcher's errors imports traceback once; that import's own
    // functions must not land among the events counted below.
    Kv_XDECREF(KvImport_ImportModule("traceback"));
    KvErr_Clear();
    // There are eight watcher slots and the lowest free one is handed out first. The checks for
    // IDs 0 and 1 therefore need a start with no function watchers registered.
    int ids[8];
    ids[0] = KvFunction_AddWatcher(failingWatcher);  // fails, yet later watchers still run
    ids[1] = KvFunction_AddWatcher(recordEvent);
    ASSERT_EQ(ids[0], 0);
    ASSERT_EQ(ids[1], 1);
    // Occupies slots 2 to 7, so the next request is the ninth and must be refused. They are then
    // cleared, leaving the failing watcher in slot 0 and the recorder in slot 1.
    for (int i = 2; i < 8; i++) ids[i] = KvFunction_AddWatcher(failingWatcher);
    EXPECT_EQ(KvFunction_AddWatcher(recordEvent), -1);
    EXPECT_EQ(pendingMessage(), "RuntimeError: no more func watcher IDs available");
    for (int i = 2; i < 8; i++) ASSERT_EQ(KvFunction_ClearWatcher(ids[i]), 0);

    // The report of a failing watcher imports the traceback module, whose functions would
    // show up among the events the first time.
    Kv_XDECREF(KvImport_ImportModule("traceback"));
    KvErr_Clear();
    // Drops whatever the recorder picked up during the setup and the import, so the count of four
    // below covers only the steps that follow.
    events.clear();
    KvObject *tuple = Kv_BuildValue("(i)", 2);
    // Assigning and deleting the defaults each give event 3, the first with the tuple as new value
    // and the second with null, although the attribute then reads as None.
    ASSERT_EQ(KvObject_SetAttrString(func, "__defaults__", tuple), 0);
    ASSERT_EQ(KvObject_DelAttrString(func, "__defaults__"), 0);
    // The only reference is dropped straight away, so creation and destruction follow each other
    // as the third and fourth events.
    KvObject *other = KvFunction_New(code, globals);
    Kv_DECREF(other);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], std::make_pair(3, tuple));
    EXPECT_EQ(events[1], std::make_pair(3, static_cast<KvObject *>(nullptr)));
    EXPECT_EQ(events[2].first, 0);  // create
    EXPECT_EQ(events[3].first, 1);  // destroy
    EXPECT_EQ(KvErr_Occurred(), nullptr);  // watcher failures never propagate

    // ID 8 lies outside the range 0 to 7, while 5 is a valid slot that was emptied above, so the
    // two errors differ.
    EXPECT_EQ(KvFunction_ClearWatcher(8), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: invalid func watcher ID 8");
    EXPECT_EQ(KvFunction_ClearWatcher(5), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: no func watcher set for ID 5");
    // Leaves no function watcher registered, a state that ModificationsAreCountedWithoutWatchers
    // asserts before it starts.
    ASSERT_EQ(KvFunction_ClearWatcher(0), 0);
    ASSERT_EQ(KvFunction_ClearWatcher(1), 0);

    // Versions 4096 apart share a cache entry; clearing the evicted one leaves it alone.
    KvObject *g = KvFunction_New(code, globals);
    auto *f1 = reinterpret_cast<KvFunctionObj *>(func);
    auto *f2 = reinterpret_cast<KvFunctionObj *>(g);
    // The slot is the version's low 12 bits: 7 gives 7, and 7 + 4096 = 4103 also gives 7. Taking a
    // reference to the entry lets the later checks see each change.
    auto &entry = _KvInterpreterState_GET()->func_version_cache[7];
    _KvFunction_SetVersion(f1, 7);
    // Must come after f1 has its version, because the point is that g pushes f1 out of the shared
    // entry.
    _KvFunction_SetVersion(f2, 7 + 4096);
    EXPECT_EQ(entry.func, g);
    ASSERT_EQ(KvFunction_SetDefaults(func, tuple), 0);  // clears f1's version
    // Changing the defaults took version 7 away from f1, and a function without a valid version
    // reports 1. The entry already belongs to g, so dropping f1's version must not empty it.
    EXPECT_EQ(_KvFunction_GetVersionForCurrentState(f1), 1u);
    EXPECT_EQ(entry.func, g);
    // This time the changed function is the one in the entry, so its pointer has to go; otherwise
    // a lookup by version could return a function whose defaults have changed.
    ASSERT_EQ(KvFunction_SetDefaults(g, tuple), 0);
    EXPECT_EQ(entry.func, nullptr);
    // The function leaves the entry; the code stays for lookups by code until it is freed.
    EXPECT_EQ(entry.code, code);
    Kv_DECREF(g);
    Kv_DECREF(tuple);
}

// The optimiser reads how often functions change; the count must not depend on watchers.
TEST_F(Function, ModificationsAreCountedWithoutWatchers) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // With a watcher registered the test could pass through the notification path alone and prove
    // nothing about the count itself.
    ASSERT_EQ(interp->active_func_watchers, 0);
    interp->counters.function_changes = 0;
    KvObject *tuple = Kv_BuildValue("(i)", 2);
    KvObject *name = KvUnicode_FromString("q");
    ASSERT_EQ(KvObject_SetAttrString(func, "__defaults__", tuple), 0);
    ASSERT_EQ(KvObject_SetAttrString(func, "__qualname__", name), 0);
    EXPECT_EQ(interp->counters.function_changes, 2);
    ASSERT_EQ(KvObject_SetAttrString(func, "__name__", name), 0);  // not a counted change
    EXPECT_EQ(interp->counters.function_changes, 2);
    // The counter stands at 2, so 300 more changes would make 302. It must stop at 255 and not
    // wrap round to 302 - 256 = 46.
    for (int i = 0; i < 300; i++) ASSERT_EQ(KvFunction_SetDefaults(func, tuple), 0);
    EXPECT_EQ(interp->counters.function_changes, 255);
    Kv_DECREF(name);
    Kv_DECREF(tuple);
}

// A code object's own cache entry may name other code that is gone by now: the code
// compares it with itself and never reads through it, and clears it only when it is its own.
TEST_F(Function, CodeDeallocationComparesItsCacheEntry) {
    auto *co = KvCode_NewEmpty("mod.kv", "g", 5);
    ASSERT_NE(co, nullptr);
    // Finds the slot as the cache does, by the low 12 bits of the code's version. Other code whose
    // version has the same low bits would share it.
    auto &entry = _KvInterpreterState_GET()->func_version_cache[co->co_version_id & 0xFFF];
    // Address 16 holds no object, so code that read through this pointer would most likely crash
    // instead of passing unnoticed.
    auto *gone = reinterpret_cast<KvObject *>(uintptr_t{16});
    entry = {nullptr, gone};
    // Frees the code object while its slot names something else, so the entry must come out
    // unchanged.
    Kv_DECREF(reinterpret_cast<KvObject *>(co));
    EXPECT_EQ(entry.code, gone);
    co = KvCode_NewEmpty("mod.kv", "g", 5);
    ASSERT_NE(co, nullptr);
    // The slot is worked out again because the new code object may carry a different version from
    // the first one.
    auto &own = _KvInterpreterState_GET()->func_version_cache[co->co_version_id & 0xFFF];
    // Neither pointer is counted here. Freeing the code object must clear both, or the entry would
    // keep the address of freed memory.
    own = {func, reinterpret_cast<KvObject *>(co)};
    Kv_DECREF(reinterpret_cast<KvObject *>(co));
    EXPECT_EQ(own.func, nullptr);
    EXPECT_EQ(own.code, nullptr);
    // Removes the made-up address, which a later cache lookup could otherwise hand out as an
    // object.
    entry = {nullptr, nullptr};
}

TEST_F(Function, ConstructorChecks) {
    KvObject *fnType = reinterpret_cast<KvObject *>(&KvFunction_Type);
    KvObject *one = KvLong_FromLong(1);
    // Each tuple fills the earlier optional places with None so that just one argument is wrong
    // and the error can only be about that one. In the last case the closure has the right type
    // but the wrong length: f has no free variables, so it needs 0 cells and gets 1.
    struct Case {
        KvObject *args;
        std::string message;
    } cases[] = {
        {Kv_BuildValue("(OO)", one, globals), "TypeError: function() argument 'code' must be code, not int"},
        {Kv_BuildValue("(OO)", code, one), "TypeError: function() argument 'globals' must be dict, not int"},
        {Kv_BuildValue("(OOO)", code, globals, one), "TypeError: arg 3 (name) must be None or string"},
        {Kv_BuildValue("(OOOO)", code, globals, Kv_None, one), "TypeError: arg 4 (defaults) must be None or tuple"},
        {Kv_BuildValue("(OOOOO)", code, globals, Kv_None, Kv_None, one),
         "TypeError: arg 5 (closure) must be None or tuple"},
        {Kv_BuildValue("(OOOOOO)", code, globals, Kv_None, Kv_None, Kv_None, one),
         "TypeError: arg 6 (kwdefaults) must be None or dict"},
        {Kv_BuildValue("(OOOO(O))", code, globals, Kv_None, Kv_None, one),
         "ValueError: f requires closure of length 0, not 1"},
    };
    for (const Case &c : cases) {
        // The loop owns the argument tuples and releases each after its call; one stays alive
        // until the end of the test.
        EXPECT_EQ(KvObject_Call(fnType, c.args, nullptr), nullptr);
        EXPECT_EQ(pendingMessage(), c.message);
        Kv_DECREF(c.args);
    }
    // A string as third argument replaces the name "f" that would otherwise be taken from the code
    // object.
    KvObject *args = Kv_BuildValue("(OOs)", code, globals, "renamed");
    KvObject *made = KvObject_Call(fnType, args, nullptr);
    ASSERT_NE(made, nullptr) << pendingMessage();
    KvObject *name = KvObject_GetAttrString(made, "__name__");
    EXPECT_EQ(repr(name), "'renamed'");
    for (KvObject *o : {name, made, args, one}) Kv_DECREF(o);
}

}  // namespace
