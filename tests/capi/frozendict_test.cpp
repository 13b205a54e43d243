// tests/capi/frozendict_test.cpp: the immutable dict: order-independent cached hash,
// refusal of every changing entry (native and Kavrel), construction paths, repr of
// subclasses, pickling arguments, and the recursion guard of the hash.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using Case = kvtest::KavrelCode::Case;

// Adds nothing of its own to the base fixture. The runTable and exec helpers and the globals dict
// that the tests use without a prefix come from KavrelCode.
class FrozenDict : public kvtest::KavrelCode {};

// Each case pairs source text with the outcome expected from it: the repr of the final expression,
// or "Type: message" when the code raises. Statements may come before that expression, so a case
// can set up names first.
TEST_F(FrozenDict, HashReprAndEquality) {
    // The list-valued case hashes the same object twice on purpose. The first TypeError is
    // swallowed, and the second call must raise again, so a failed hash must not leave anything
    // behind that passes for a cached one. In the last case, building 200000 nested levels hashes
    // only the key 'k'. The deep recursion starts at hash(x), which has to end in a RecursionError
    // instead of exhausting the C stack.
    const Case cases[] = {
        {"hash(frozendict(a=1, b=2)) == hash(frozendict(b=2, a=1))", "True"},
        {"frozendict(a=1, b=2) == frozendict(b=2, a=1), frozendict(a=1) == {'a': 1}, {'a': 1} == frozendict(a=1)",
         "(True, True, True)"},
        {"hash(frozendict(a=1)) != hash(frozendict(a=2)), hash(frozendict()) == hash(frozendict())", "(True, True)"},
        {"{frozendict(k=1): 'v'}[frozendict(k=1)], frozenset([frozendict(k=1)]) == {frozendict(k=1)}",
         "('v', True)"},
        {"bad = frozendict(a=[1])\ntry: hash(bad)\nexcept TypeError: pass\nhash(bad)", "TypeError: unhashable type: 'list'"},
        {"frozendict(), frozendict(x=1)", "(frozendict(), frozendict({'x': 1}))"},
        {"class S(frozendict): pass\n(S(), S(x=1))", "(S(), S({'x': 1}))"},
        {"frozendict(a=1).__getnewargs__(), type(frozendict(a=1).__getnewargs__()[0]).__name__",
         "(({'a': 1},), 'dict')"},
        {"x = frozendict()\nfor i in range(200000): x = frozendict(k=x)\ntry: hash(x)\n"
         "except RecursionError as e: r = str(e).endswith(' while hashing a frozendict')\nr",
         "True"},
    };
    runTable(cases);
}

TEST_F(FrozenDict, ConstructionAndReadMethods) {
    // Copying an exact frozendict may hand back the same object because nothing can change it. A
    // subclass instance is different: copy() gives an equal object of the plain base type, while
    // fromkeys called on the subclass keeps the subclass. An unhashable key must raise TypeError,
    // not KeyError, even though it could not be present. The hasattr case requires the changing
    // methods to be absent, not present and refusing.
    const Case cases[] = {
        {"x = frozendict(a=1)\n(frozendict(x) is x, x.copy() is x)", "(True, True)"},
        {"class S(frozendict): pass\ns = S(a=1)\n(type(s.copy()).__name__, s.copy() == s)", "('frozendict', True)"},
        {"frozendict([('a', 1), ('b', 2)], c=3)", "frozendict({'a': 1, 'b': 2, 'c': 3})"},
        {"frozendict({}, {})", "TypeError: frozendict expected at most 1 argument, got 2"},
        {"frozendict([(1, 2, 3)])", "ValueError: dictionary update sequence element #0 has length 3; 2 is required"},
        {"frozendict.fromkeys('ab', 0)", "frozendict({'a': 0, 'b': 0})"},
        {"class S(frozendict): pass\nS.fromkeys('ab')", "S({'a': None, 'b': None})"},
        {"f = frozendict(a=1, b=2)\n(f.get('a'), f.get('z', 0), 'b' in f, f['b'], list(reversed(f)), list(f.items()))",
         "(1, 0, True, 2, ['b', 'a'], [('a', 1), ('b', 2)])"},
        {"frozendict(a=1)['z']", "KeyError: 'z'"},
        {"frozendict(a=1)[[1]]", "TypeError: cannot use 'list' as a frozendict key (unhashable type: 'list')"},
        {"frozendict(a=1) | {'b': 2}", "frozendict({'a': 1, 'b': 2})"},
        {"[hasattr(frozendict, m) for m in ('setdefault', 'pop', 'popitem', 'clear', 'update', '__setitem__')]",
         "[False, False, False, False, False, False]"},
    };
    runTable(cases);
}

TEST_F(FrozenDict, ChangesAreRefused) {
    // With |= the name g is rebound to a new merged object, so f, which shared the old one, must
    // still show only 'a'. The dict.__setitem__ case shows that the descriptor's type check turns
    // a frozendict away before any store is tried.
    const Case cases[] = {
        {"exec(\"f = frozendict(a=1)\\nf['b'] = 2\")", "TypeError: 'frozendict' object does not support item assignment"},
        {"exec(\"f = frozendict(a=1)\\ndel f['a']\")", "TypeError: 'frozendict' object does not support item deletion"},
        {"f = frozendict(a=1)\ng = f\ng |= {'b': 2}\n(f, g)", "(frozendict({'a': 1}), frozendict({'a': 1, 'b': 2}))"},
        {"dict.__setitem__(frozendict(), 'a', 1)",
         "TypeError: descriptor '__setitem__' requires a 'dict' object but received a 'frozendict'"},
    };
    runTable(cases);

    // From here the same refusals are checked through the C interface, which could otherwise
    // bypass the type's own slots. A null argument gives an empty frozendict.
    KvObject *f = KvFrozenDict_New(nullptr);
    ASSERT_NE(f, nullptr) << pendingMessage();
    KvObject *pairs = KvRun_String("[('a', 1), ('b', 2)]", Kv_eval_input, globals, globals);
    ASSERT_NE(pairs, nullptr) << pendingMessage();
    KvObject *g = KvFrozenDict_New(pairs);
    ASSERT_NE(g, nullptr) << pendingMessage();
    EXPECT_EQ(kvtest::repr(f), "frozendict()");
    EXPECT_EQ(kvtest::repr(g), "frozendict({'a': 1, 'b': 2})");
    // Passing an exact frozendict returns that object with a new reference, so the release below
    // balances this call and g keeps its own reference.
    KvObject *same = KvFrozenDict_New(g);
    EXPECT_EQ(same, g);
    Kv_XDECREF(same);

    KvObject *key = KvUnicode_FromString("a");
    // The C entry points word their errors without quotes around the type name, unlike the
    // messages in the table above. pendingMessage also has to clear the error it reads, or the
    // KvErr_Occurred check after KvDict_Clear would see an old one.
    EXPECT_EQ(KvDict_SetItem(g, key, Kv_None), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: frozendict object does not support item assignment");
    EXPECT_EQ(KvDict_DelItem(g, key), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: frozendict object does not support item deletion");
    // Starting from a non-null value proves that a failed pop writes null to out; with a null
    // start the check would pass even if out were never touched.
    KvObject *out = Kv_None;
    EXPECT_EQ(KvDict_Pop(g, key, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pendingMessage(), "TypeError: frozendict object does not support item deletion");
    // KvDict_Clear returns no status, so a refusal shows only in the unchanged contents, and no
    // error may be left pending.
    KvDict_Clear(g);
    EXPECT_FALSE(KvErr_Occurred());
    EXPECT_EQ(kvtest::repr(g), "frozendict({'a': 1, 'b': 2})");
    // A properly registered watcher makes sure that the failure of KvDict_Watch comes from the
    // frozendict and not from a bad watcher ID. Its slot is given back right after.
    int watcher = KvDict_AddWatcher([](KvDict_WatchEvent, KvObject *, KvObject *, KvObject *) { return 0; });
    ASSERT_GE(watcher, 0);
    EXPECT_EQ(KvDict_Watch(watcher, g), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: Cannot watch non-dictionary");
    EXPECT_EQ(KvDict_ClearWatcher(watcher), 0);
    Kv_DECREF(key);
    Kv_DECREF(g);
    Kv_DECREF(pairs);
    Kv_DECREF(f);
}

TEST_F(FrozenDict, GlobalsOfRunningCode) {
    // Runs in the globals that the cases below evaluate in, so they can refer to B.
    exec("import builtins\nB = builtins.__dict__\n");
    // Reading names from frozendict globals works as long as __builtins__ is already there. When
    // it is missing, the interpreter would have to insert it, which is refused with a message of
    // its own. Storing a global fails as an ordinary item assignment.
    const Case cases[] = {
        {"eval('a + 1', frozendict(a=1, __builtins__=B))", "2"},
        {"eval('a + 1', frozendict(a=1))", "TypeError: cannot assign __builtins__ to frozendict globals"},
        {"exec('b = 1', frozendict(__builtins__=B))", "TypeError: 'frozendict' object does not support item assignment"},
    };
    runTable(cases);
}

}  // namespace
