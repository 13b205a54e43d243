// tests/capi/exc_matching_test.cpp: the exception services of the evaluation loop: handler
// search in exception tables, the raise statement, except/except* checks and the except*
// split, and the messages for names and argument unpacking.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/eval_exceptions.h"
#include "internal/state.h"
#include "test_support.h"

namespace {

// ---- exception tables ----

void putVarint(std::string &out, int value, bool first) {
    // Six-bit groups are written from the highest down, so shift is first raised to the top
    // non-zero group. Zero still yields one byte, because the loop below runs at least once. 2000
    // needs shift 6 and becomes 31 | 0x40 and then 16, that is 0x5F 0x10.
    int shift = 0;
    while ((value >> (shift + 6)) != 0) shift += 6;
    // Bit 0x80 marks only the first byte of an entry, which lets a search that lands in the middle
    // of the table find where an entry begins. Bit 0x40 says that another byte of the same number
    // follows.
    bool head = first;
    for (; shift >= 0; shift -= 6) {
        int b = (value >> shift) & 0x3f;
        if (shift > 0) b |= 0x40;
        if (head) b |= 0x80;
        head = false;
        out += static_cast<char>(b);
    }
}

// One table row covering the half-open range from start to start + length. lasti must be 0 or 1,
// because it shares a number with depth.
struct Entry {
    int start, length, target, depth, lasti;
};

// Returns a new reference to the encoded table. Entries are written in the order given, so callers
// list them by ascending start, which a binary search relies on.
KvObject *table(const std::vector<Entry> &entries) {
    std::string bytes;
    for (const Entry &e : entries) {
        // Only the start carries the entry mark. Setting it on one of the other three numbers
        // would make that number look like the beginning of a new entry.
        putVarint(bytes, e.start, true);
        putVarint(bytes, e.length, false);
        putVarint(bytes, e.target, false);
        // Depth and the flag travel as one number with the flag in the lowest bit: depth 300 with
        // lasti 1 is stored as 601.
        putVarint(bytes, e.depth * 2 + e.lasti, false);
    }
    return KvBytes_FromStringAndSize(bytes.data(), static_cast<Kv_ssize_t>(bytes.size()));
}

TEST(EvalExceptions, FindHandlerLinearAndBinary) {
    // Entries of one-byte numbers: 10 of them make 40 bytes (linear), 11 make 44 (binary
    // narrowing first); 60 have two-byte starts.
    for (int count : {10, 11, 60}) {
        std::vector<Entry> entries;
        // Entry i covers 10 + 4i to 12 + 4i and leaves 13 + 4i free, so every range is followed by
        // a one-index gap. For i = 7 that is 38 to 40, target 7, depth 2, lasti 1. Starts reach 64
        // and need a second byte from i = 14 on.
        for (int i = 0; i < count; ++i) entries.push_back({10 + 4 * i, 3, i, i % 5, i % 2});
        KvObject *t = table(entries);
        ASSERT_NE(t, nullptr);
        if (count == 10) {
            EXPECT_EQ(KvBytes_GET_SIZE(t), 40);
        }
        if (count == 11) {
            EXPECT_EQ(KvBytes_GET_SIZE(t), 44);
        }
        // The walk begins ahead of the first range and ends beyond the last one. With 10 entries
        // it visits 0 to 54, while the last range is 46 to 48.
        for (int index = 0; index < 10 + 4 * count + 5; ++index) {
            // No entry here encodes -1, so an output that the search forgot to fill shows up in
            // the comparisons below.
            int target = -1, depth = -1, lasti = -1;
            int found = _KvEval_FindHandler(t, index, &target, &depth, &lasti);
            int rel = index - 10;
            // The expected answer is computed without the table. Index 13 gives rel 3 and falls in
            // a gap, index 14 gives rel 4 and belongs to entry 1. The rel >= 0 test must stay,
            // since C++ truncates -1 / 4 to 0 and -1 % 4 is below 3, which would count index 9 as
            // covered.
            bool covered = rel >= 0 && rel / 4 < count && rel % 4 < 3;
            ASSERT_EQ(found, covered ? 1 : 0) << "count " << count << " index " << index;
            if (covered) {
                EXPECT_EQ(target, rel / 4);
                EXPECT_EQ(depth, (rel / 4) % 5);
                EXPECT_EQ(lasti, (rel / 4) % 2);
            }
        }
        Kv_DECREF(t);
    }
    // Multi-byte numbers, and an empty table.
    KvObject *big = table({{5, 2000, 70000, 300, 1}});
    int target, depth, lasti;
    // The single range is 5 to 2004, so 1999 lies inside and 2005, tried below, is the first index
    // past its end. Target 70000 takes three bytes, and 300 with its flag takes two.
    ASSERT_EQ(_KvEval_FindHandler(big, 1999, &target, &depth, &lasti), 1);
    EXPECT_EQ(target, 70000);
    EXPECT_EQ(depth, 300);
    EXPECT_EQ(lasti, 1);
    EXPECT_EQ(_KvEval_FindHandler(big, 2005, &target, &depth, &lasti), 0);
    Kv_DECREF(big);
    KvObject *empty = KvBytes_FromStringAndSize("", 0);
    // With no entries the answer is plain "not found", not an error.
    EXPECT_EQ(_KvEval_FindHandler(empty, 0, &target, &depth, &lasti), 0);
    Kv_DECREF(empty);
}

// ---- raise ----

TEST(EvalExceptions, RaiseStatement) {
    // The calls below pass the exception and then the cause, with null for a part the statement
    // lacks. Both references are handed over, which is why borrowed class globals go through
    // Kv_NewRef and nothing is released here after the call.
    KvThreadState *ts = _KvThreadState_GET();
    // A bare raise with nothing handled.
    EXPECT_EQ(_KvEval_DoRaise(ts, nullptr, nullptr), 0);
    EXPECT_EQ(kvtest::pendingMessage(), "RuntimeError: No active exception to reraise");

    // A bare raise re-raises the handled exception itself.
    KvObject *handled = KvObject_CallNoArgs(KvExc_KeyError);
    KvErr_SetHandledException(handled);
    // The result 1 tells a successful re-raise apart from a raise of a new exception or a failure,
    // which both give 0 and leave an exception pending.
    EXPECT_EQ(_KvEval_DoRaise(ts, nullptr, nullptr), 1);
    KvObject *got = KvErr_GetRaisedException();
    // Identity is compared, not text: a re-raise must hand back the same object, not a fresh
    // KeyError.
    EXPECT_EQ(got, handled);
    Kv_XDECREF(got);
    // The handled exception is thread state that would outlive this block, so it is reset before
    // the following raises.
    KvErr_SetHandledException(nullptr);
    // Two references are released in this block: the one taken from the error indicator and the
    // one from creating the object.
    Kv_DECREF(handled);

    // A class is instantiated; a cause class too, and the context is suppressed.
    EXPECT_EQ(_KvEval_DoRaise(ts, Kv_NewRef(KvExc_ValueError), Kv_NewRef(KvExc_TypeError)), 0);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(kvtest::repr(exc), "ValueError()");
    KvObject *cause = KvException_GetCause(exc);
    EXPECT_EQ(kvtest::repr(cause), "TypeError()");
    Kv_XDECREF(cause);
    // The flag is read straight from the object's record, because it has to be set along with the
    // cause.
    EXPECT_EQ(reinterpret_cast<KvBaseExceptionObject *>(exc)->suppress_context, 1);
    Kv_DECREF(exc);

    // raise E from None: no cause, context suppressed.
    KvObject *instance = KvObject_CallOneArg(KvExc_OSError, Kv_None);
    // The instance's only reference goes into the call and comes back through the error indicator,
    // so the single release below balances its creation.
    EXPECT_EQ(_KvEval_DoRaise(ts, instance, Kv_NewRef(Kv_None)), 0);
    exc = KvErr_GetRaisedException();
    // An instance is raised as it is, unlike a class, which is called first.
    ASSERT_EQ(exc, instance);
    EXPECT_EQ(KvException_GetCause(exc), nullptr);
    EXPECT_EQ(reinterpret_cast<KvBaseExceptionObject *>(exc)->suppress_context, 1);
    Kv_DECREF(exc);

    // Each row owns references that its one _KvEval_DoRaise call consumes, so a row can be used
    // only once. The rows cover an object that is no class, a good class with a bad cause, and a
    // class outside the exception hierarchy.
    struct Bad {
        KvObject *exc, *cause;
        const char *message;
    } bad[] = {
        {KvLong_FromLong(3), nullptr, "TypeError: exceptions must derive from BaseException"},
        {Kv_NewRef(KvExc_ValueError), KvLong_FromLong(3), "TypeError: exception causes must derive from BaseException"},
        {Kv_NewRef(reinterpret_cast<KvObject *>(&KvLong_Type)), nullptr,
         "TypeError: exceptions must derive from BaseException"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(_KvEval_DoRaise(ts, b.exc, b.cause), 0);
        EXPECT_EQ(kvtest::pendingMessage(), b.message);
    }
}

// ---- except and except* ----

TEST(EvalExceptions, ExceptClauseTypes) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *okTuple = KvTuple_Pack(2, KvExc_ValueError, KvExc_KeyError);
    // One unsuitable member is enough to refuse a tuple, even when the member before it is fine.
    KvObject *badTuple = KvTuple_Pack(2, KvExc_ValueError, Kv_None);
    KvObject *groupTuple = KvTuple_Pack(2, KvExc_ValueError, KvExc_BaseExceptionGroup);
    EXPECT_EQ(_KvEval_CheckExceptTypeValid(KvExc_ValueError), 0);
    EXPECT_EQ(_KvEval_CheckExceptTypeValid(okTuple), 0);
    // A plain except may name a group class. Only the except* check below refuses it.
    EXPECT_EQ(_KvEval_CheckExceptTypeValid(KvExc_BaseExceptionGroup), 0);
    for (KvObject *bad : {badTuple, Kv_None, reinterpret_cast<KvObject *>(&KvLong_Type)}) {
        EXPECT_EQ(_KvEval_CheckExceptTypeValid(bad), -1);
        EXPECT_EQ(kvtest::pendingMessage(),
                  "TypeError: catching classes that do not inherit from BaseException is not allowed");
    }
    // The except* check takes the thread state as well, and otherwise accepts the same ordinary
    // classes and tuples.
    EXPECT_EQ(_KvEval_CheckExceptStarTypeValid(ts, okTuple), 0);
    for (KvObject *bad : {KvExc_BaseExceptionGroup, groupTuple}) {
        EXPECT_EQ(_KvEval_CheckExceptStarTypeValid(ts, bad), -1);
        EXPECT_EQ(kvtest::pendingMessage(),
                  "TypeError: catching ExceptionGroup with except* is not allowed. Use except instead.");
    }
    // The except* check covers the ordinary rule too: None in the tuple gives the same message as
    // a plain except does.
    EXPECT_EQ(_KvEval_CheckExceptStarTypeValid(ts, badTuple), -1);
    EXPECT_EQ(kvtest::pendingMessage(),
              "TypeError: catching classes that do not inherit from BaseException is not allowed");
    Kv_DECREF(okTuple);
    Kv_DECREF(badTuple);
    Kv_DECREF(groupTuple);
}

// Takes over the reference of each item and returns a new reference to the group, or null with an
// exception pending when the group cannot be made.
KvObject *group(const char *message, std::initializer_list<KvObject *> items) {
    KvObject *list = KvList_New(0);
    for (KvObject *e : items) {
        KvList_Append(list, e);
        Kv_DECREF(e);
    }
    KvObject *g = _KvExc_CreateExceptionGroup(message, list);
    Kv_DECREF(list);
    return g;
}

// Gives "match | rest" as text, or the pending error's text when the split fails. The two outputs
// are read only after success, and both are new references that are released here.
std::string splitOf(KvObject *exc, KvObject *match_type) {
    KvObject *match, *rest;
    if (_KvEval_ExceptionGroupMatch(nullptr, exc, match_type, &match, &rest) < 0) return kvtest::pendingMessage();
    std::string s = kvtest::repr(match) + " | " + kvtest::repr(rest);
    Kv_DECREF(match);
    Kv_DECREF(rest);
    return s;
}

TEST(EvalExceptions, ExceptStarSplit) {
    // Plain groups become ExceptionGroup once the builtins made that class.
    std::string eg = _KvInterpreterState_GET()->exc_state.exception_group_type ? "ExceptionGroup" : "BaseExceptionGroup";
    KvObject *v = KvObject_CallOneArg(KvExc_ValueError, KvLong_FromLong(1));
    // None stands for "nothing left to handle", so both halves are None whatever the clause names.
    EXPECT_EQ(splitOf(Kv_None, KvExc_ValueError), "None | None");
    // A bare matching exception arrives wrapped in a group with an empty message.
    EXPECT_EQ(splitOf(v, KvExc_ValueError), eg + "('', (ValueError(1),)) | None");
    // Without a match the bare exception comes back as the rest, unwrapped. The wrapping group is
    // made only for a match.
    EXPECT_EQ(splitOf(v, KvExc_KeyError), "None | ValueError(1)");
    KvObject *g = group("g", {KvObject_CallNoArgs(KvExc_ValueError), KvObject_CallNoArgs(KvExc_TypeError)});
    ASSERT_NE(g, nullptr) << kvtest::pendingMessage();
    // When everything matches, the match prints like the original group and the rest is None, not
    // an empty group.
    EXPECT_EQ(splitOf(g, KvExc_Exception), kvtest::repr(g) + " | None");
    // A partial match yields two groups that both keep the message "g", each with its own share of
    // the members.
    EXPECT_EQ(splitOf(g, KvExc_TypeError), eg + "('g', [TypeError()]) | " + eg + "('g', [ValueError()])");
    EXPECT_EQ(splitOf(g, KvExc_KeyError), "None | " + kvtest::repr(g));
    Kv_DECREF(g);
    Kv_DECREF(v);
}

// ---- names and argument unpacking ----

TEST(EvalExceptions, NameAndUnpackingMessages) {
    KvThreadState *ts = _KvThreadState_GET();
    KvObject *name = KvUnicode_FromString("widget");
    // For a NameError the name goes into the message and also onto the exception's name attribute,
    // which the lines below read back.
    _KvEval_FormatExcCheckArg(ts, KvExc_NameError, "name '%.200s' is not defined", name);
    KvObject *exc = KvErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_EQ(kvtest::repr(exc), "NameError(\"name 'widget' is not defined\")");
    KvObject *attr = KvObject_GetAttrString(exc, "name");
    EXPECT_EQ(kvtest::repr(attr), "'widget'");
    Kv_XDECREF(attr);
    Kv_DECREF(exc);
    // A null object means its text could not be had, so the call raises nothing of its own.
    _KvEval_FormatExcCheckArg(ts, KvExc_NameError, "x", nullptr);
    EXPECT_FALSE(KvErr_Occurred());

    // Here 0 means iterable and -1 means a TypeError is pending. The operand tested is the last
    // argument, and a str passes because it iterates.
    EXPECT_EQ(_Kv_Check_ArgsIterable(ts, Kv_None, name), 0);
    KvObject *dict = KvDict_New();
    EXPECT_EQ(_Kv_Check_ArgsIterable(ts, Kv_None, dict), 0);  // dicts iterate
    KvObject *num = KvLong_FromLong(5);
    EXPECT_EQ(_Kv_Check_ArgsIterable(ts, Kv_None, num), -1);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: Value after * must be an iterable, not int");

    // f(**5): the failing "keys" lookup becomes the mapping message.
    KvErr_SetString(KvExc_AttributeError, "keys");
    _KvEval_FormatKwargsError(ts, Kv_None, num, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "TypeError: Value after ** must be a mapping, not int");
    // An operand that has keys keeps its AttributeError; other errors are left alone.
    KvErr_SetString(KvExc_AttributeError, "inner");
    _KvEval_FormatKwargsError(ts, Kv_None, dict, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "AttributeError: inner");
    KvErr_SetString(KvExc_KeyError, "k");
    // A KeyError passed without a key stays as it was. It becomes the duplicate-keyword message
    // only when the key is given, as in the calls further down.
    _KvEval_FormatKwargsError(ts, Kv_None, num, nullptr);
    EXPECT_EQ(kvtest::pendingMessage(), "KeyError: 'k'");
    // A duplicate keyword names the callable ("function" when it has no description).
    KvErr_SetString(KvExc_KeyError, "dup");
    KvObject *key = KvUnicode_FromString("a");
    // The keyword in the message comes from the key argument: the pending "dup" text is dropped
    // and 'a' is shown.
    _KvEval_FormatKwargsError(ts, nullptr, dict, key);
    std::string msg = kvtest::pendingMessage();
    // rfind with position 0 can match only at the very beginning, so it serves as a starts-with
    // test.
    EXPECT_EQ(msg.rfind("TypeError: ", 0), 0u) << msg;
    EXPECT_EQ(msg, "TypeError: function got multiple values for keyword argument 'a'");
    KvErr_SetString(KvExc_KeyError, "dup");
    _KvEval_FormatKwargsError(ts, reinterpret_cast<KvObject *>(&KvLong_Type), dict, key);
    msg = kvtest::pendingMessage();
    // Only the tail and the absence of the fallback word are checked, so the test does not depend
    // on how the callable describes itself.
    EXPECT_NE(msg.find(" got multiple values for keyword argument 'a'"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("function got"), std::string::npos) << msg;
    Kv_DECREF(key);
    Kv_DECREF(num);
    Kv_DECREF(dict);
    Kv_DECREF(name);
}

}  // namespace
