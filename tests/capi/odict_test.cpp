// tests/capi/odict_test.cpp: the ordered dict: order-sensitive equality, reordering,
// iteration that detects changes of the order list or of the table behind it, plain dict
// functions that bypass the order list (must fail cleanly, never crash), the | operators,
// copies of subclasses, views and pickling support.

#include <gtest/gtest.h>

#include "Kavrel.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using Case = kvtest::KavrelCode::Case;

// Runs snippets of Kavrel source against the ordered dict type that SetUp binds in `globals`, each
// snippet paired with the text expected of its last expression or of the error it raises. Four of
// the tests hand a table of such pairs to runTable. The last one calls the KvODict functions
// directly, then uses exec and eval for what needs the collector.
class ODict : public kvtest::KavrelCode {
public:
    void SetUp() override {
        // An override replaces the base set-up, so it has to be called by hand, and before
        // `globals` is used below.
        KavrelCode::SetUp();
        // The type reaches Kavrel code through the namespace: no module publishes it yet.
        KvObject *od = KvODict_New();
        // A fatal failure here leaves SetUp at once, so KV_TYPE never reads through a null
        // pointer, and gtest then skips the test body.
        ASSERT_NE(od, nullptr) << pendingMessage();
        // The type is read off a live instance, so `od` may be released only after this line.
        KvDict_SetItemString(globals, "OrderedDict", reinterpret_cast<KvObject *>(KV_TYPE(od)));
        Kv_DECREF(od);
    }
};

// Covers the dict's own methods, where table and order list change together. Assigning to an
// existing key keeps its place, while deleting and setting it again puts it last.
TEST_F(ODict, OrderAndEquality) {
    // In the 200-key case the deletions leave the 100 odd keys and 40 more are added, giving 140.
    // Key 1 is already first and 3 goes last, so the list starts 1, 5, 7 and ends 339, 3. Every
    // key maps to itself, so the two sums agree unless an entry is lost or mismatched.
    const Case cases[] = {
        {"a = OrderedDict(x=1, y=2)\nb = OrderedDict(y=2, x=1)\n(a == b, a != b, a == dict(b), dict(b) == a)",
         "(False, True, True, True)"},
        {"OrderedDict([('x', 1)]) == OrderedDict([('x', 2)])", "False"},
        {"o = OrderedDict.fromkeys('abc')\no.move_to_end('a')\no.move_to_end('c', last=False)\nlist(o)",
         "['c', 'b', 'a']"},
        {"o = OrderedDict.fromkeys('abc', 0)\n(o.popitem(last=False), o.popitem(), list(o))",
         "(('a', 0), ('c', 0), ['b'])"},
        {"OrderedDict().popitem()", "KeyError: 'dictionary is empty'"},
        {"OrderedDict().move_to_end('q')", "KeyError: 'q'"},
        {"OrderedDict(a=1).move_to_end('q')", "KeyError: 'q'"},
        {"o = OrderedDict(a=1)\n(o.pop('a'), o.pop('a', 5))", "(1, 5)"},
        {"OrderedDict(a=1).pop('b')", "KeyError: 'b'"},
        {"o = OrderedDict(a=1)\n(o.setdefault('a', 9), o.setdefault('b', 2), o.setdefault(key='c'), list(o.items()))",
         "(1, 2, None, [('a', 1), ('b', 2), ('c', None)])"},
        {"o = OrderedDict(a=1, b=2)\ndel o['a']\no['a'] = 3\nlist(o.items())", "[('b', 2), ('a', 3)]"},
        {"o = OrderedDict(a=1, b=2)\no['a'] = 5\nlist(o.items())", "[('a', 5), ('b', 2)]"},
        {"o = OrderedDict()\nfor i in range(200): o[i] = i\nfor i in range(0, 200, 2): del o[i]\n"
         "for i in range(300, 340): o[i] = i\no.move_to_end(1, last=False)\no.move_to_end(3)\n"
         "(len(o), list(o)[:3], list(o)[-2:], sum(o.values()) == sum(o))",
         "(140, [1, 5, 7], [339, 3], True)"},
        {"o = OrderedDict(a=1)\no.clear()\no['b'] = 2\n(list(o), len(o))", "(['b'], 1)"},
        {"OrderedDict(1, 2)", "TypeError: expected at most 1 argument, got 2"},
        {"OrderedDict(a=1).update(1, 2)", "TypeError: update() takes at most 1 positional argument (2 given)"},
        {"OrderedDict([(1,)])", "ValueError: need more than 1 value to unpack"},
        {"OrderedDict([()])", "ValueError: need more than 0 values to unpack"},
        {"OrderedDict([(1, 2, 3)])", "ValueError: too many values to unpack (expected 2)"},
        {"OrderedDict([1])", "TypeError: 'int' object is not iterable"},
        {"OrderedDict({'b': 1, 'a': 2}, c=3)", "OrderedDict({'b': 1, 'a': 2, 'c': 3})"},
        {"class M:\n def keys(self): return ['k']\n def __getitem__(self, k): return k * 2\nOrderedDict(M())",
         "OrderedDict({'k': 'kk'})"},
        {"hash(OrderedDict())", "TypeError: unhashable type: 'collections.OrderedDict'"},
    };
    runTable(cases);
}

// An iterator notices a changed order and a changed table size separately. The order error ends
// it, so a later list(it) is empty, whereas the size error is raised again on the next call.
TEST_F(ODict, IterationDetectsChanges) {
    // Moving 'c', already last, does not count as a change, and neither does a new value for an
    // existing key. Deleting 'b' and adding 'z' behind the order list keeps the size at 3, so the
    // size check passes and the error comes from looking up 'b', the next key in order.
    const Case cases[] = {
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o)\nnext(it)\no.move_to_end('a')\nnext(it)",
         "RuntimeError: OrderedDict mutated during iteration"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o)\nnext(it)\no.move_to_end('a')\ntry: next(it)\n"
         "except RuntimeError: pass\nlist(it)",
         "[]"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o)\nnext(it)\no.move_to_end('c')\nlist(it)", "['b', 'c']"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o.items())\nnext(it)\ndict.__setitem__(o, 'z', 1)\nnext(it)",
         "RuntimeError: OrderedDict changed size during iteration"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o.values())\nnext(it)\ndict.__setitem__(o, 'z', 1)\n"
         "try: next(it)\nexcept RuntimeError: pass\nnext(it)",
         "RuntimeError: OrderedDict changed size during iteration"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o)\nnext(it)\ndict.__delitem__(o, 'b')\n"
         "dict.__setitem__(o, 'z', 1)\nnext(it)",
         "KeyError: 'b'"},
        {"o = OrderedDict.fromkeys('abc')\nit = iter(o)\no['a'] = 5\nlist(it)", "['a', 'b', 'c']"},
        {"o = OrderedDict(a=1, b=2)\n(list(reversed(o)), list(reversed(o.items())), list(reversed(o.values())))",
         "(['b', 'a'], [('b', 2), ('a', 1)], [2, 1])"},
        {"o = OrderedDict(a=1, b=2)\no.move_to_end('a')\n(o.keys(), o.items(), o.values())",
         "(odict_keys(['b', 'a']), odict_items([('b', 2), ('a', 1)]), odict_values([2, 1]))"},
        {"o = OrderedDict(a=1, b=2)\n('a' in o.keys(), ('b', 2) in o.items(), o.keys() & {'b'}, len(o.values()))",
         "(True, True, {'b'}, 2)"},
        {"o = OrderedDict(a=1, b=2)\ni = iter(o.items())\nnext(i)\ni.__reduce__()",
         "(<built-in function iter>, ([('b', 2)],))"},
    };
    runTable(cases);
}

// Calling dict's own methods on an ordered dict changes the table but not the order list, so the
// two disagree from then on.
TEST_F(ODict, BypassedTableNeverCrashes) {
    // After the bypassing insert of 'b', get and len see the table (2 and 2) while list follows
    // the order list and shows only 'a'. In the opposite case a key left in the order list but
    // gone from the table gives KeyError, or the default when pop has one.
    const Case cases[] = {
        {"o = OrderedDict(a=1, b=2)\ndict.__delitem__(o, 'a')\n(o.pop('a', 'gone'), len(o))", "('gone', 1)"},
        {"o = OrderedDict(a=1, b=2)\ndict.__delitem__(o, 'a')\no.pop('a')", "KeyError: 'a'"},
        {"o = OrderedDict(a=1)\ndict.__setitem__(o, 'b', 2)\n(o.get('b'), list(o), len(o))", "(2, ['a'], 2)"},
        {"o = OrderedDict(a=1)\ndict.__setitem__(o, 'b', 2)\no.move_to_end('b')", "KeyError: 'b'"},
        {"o = OrderedDict(a=1, b=2)\ndict.__delitem__(o, 'b')\no.popitem()", "KeyError: 'b'"},
        {"o = OrderedDict(a=1, b=2)\ndict.clear(o)\n(list(o), o.copy())", "KeyError: 'a'"},
        {"o = OrderedDict(a=1, b=2)\ndict.clear(o)\no['c'] = 3\n(o.pop('c'), o.pop('a', None))", "(3, None)"},
    };
    runTable(cases);
}

// An ordered dict on either side of | makes the result ordered, and |= keeps the same object.
TEST_F(ODict, OperatorsCopiesAndPickling) {
    // In the first case 'b' takes the right side's value 3 but keeps its place from the left. The
    // logging subclass expects x, y, x, y: one entry from the assignment, one from update, and two
    // from copy, which therefore goes through the overridden __setitem__.
    const Case cases[] = {
        {"r = {'a': 1, 'b': 2} | OrderedDict(b=3, c=4)\n(type(r).__name__, r)",
         "('OrderedDict', OrderedDict({'a': 1, 'b': 3, 'c': 4}))"},
        {"r = OrderedDict(b=3) | {'a': 1}\n(type(r).__name__, list(r))", "('OrderedDict', ['b', 'a'])"},
        {"o = OrderedDict(a=1)\np = o\no |= [('z', 0)]\n(p is o, list(o))", "(True, ['a', 'z'])"},
        {"OrderedDict() | 1", "TypeError: unsupported operand type(s) for |: 'collections.OrderedDict' and 'int'"},
        {"class S(OrderedDict):\n pass\n(repr(S()), repr(S(a=1)))", "('S()', \"S({'a': 1})\")"},
        {"class S(OrderedDict):\n log = []\n def __setitem__(self, k, v):\n  S.log.append(k)\n"
         "  OrderedDict.__setitem__(self, k, v)\ns = S()\ns['x'] = 1\ns.update(y=2)\nc = s.copy()\n"
         "(type(c).__name__, list(c), S.log)",
         "('S', ['x', 'y'], ['x', 'y', 'x', 'y'])"},
        {"o = OrderedDict(b=1, a=2)\nc = o.copy()\no['z'] = 0\n(list(c), type(c).__name__)", "(['b', 'a'], 'OrderedDict')"},
        {"o = OrderedDict(b=1, a=2)\nr = o.__reduce__()\n(r[0].__name__, r[1], r[2], r[3], list(r[4]))",
         "('OrderedDict', (), None, None, [('b', 1), ('a', 2)])"},
        {"o = OrderedDict(b=1)\no.extra = 5\n(o.__dict__, o.__reduce__()[2])", "({'extra': 5}, {'extra': 5})"},
        {"o = OrderedDict()\no['self'] = o\nrepr(o)", "\"OrderedDict({'self': ...})\""},
        {"o = OrderedDict(a=1)\no.__sizeof__() > dict(a=1).__sizeof__()", "True"},
    };
    runTable(cases);
}

// Exercises the C functions without the interpreter in between: success returns 0, failure returns
// -1 with an exception pending.
TEST_F(ODict, NativeEntryPointsAndCollection) {
    KvObject *od = KvODict_New();
    ASSERT_NE(od, nullptr) << pendingMessage();
    KvObject *k1 = KvUnicode_FromString("one");
    KvObject *k2 = KvUnicode_FromString("two");
    // "two" goes in before "one", so the repr below shows insertion order and could not pass with
    // sorted keys.
    ASSERT_EQ(KvODict_SetItem(od, k2, Kv_None), 0) << pendingMessage();
    ASSERT_EQ(KvODict_SetItem(od, k1, Kv_True), 0) << pendingMessage();
    EXPECT_EQ(kvtest::repr(od), "OrderedDict({'two': None, 'one': True})");
    ASSERT_EQ(KvODict_DelItem(od, k2), 0) << pendingMessage();
    // The key went with the call above, so a second delete must report it as missing.
    EXPECT_EQ(KvODict_DelItem(od, k2), -1);
    EXPECT_EQ(pendingMessage(), "KeyError: 'two'");
    KvObject *unhashable = KvList_New(0);
    EXPECT_EQ(KvODict_SetItem(od, unhashable, Kv_None), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: unhashable type: 'list'");
    // The refused insert must leave nothing behind: the one remaining entry is still all there is.
    EXPECT_EQ(kvtest::repr(od), "OrderedDict({'one': True})");
    // A plain dict is refused, not misread as an ordered one.
    KvObject *plain = KvDict_New();
    EXPECT_EQ(KvODict_SetItem(plain, k1, Kv_None), -1);
    // Only the kind of error is checked, not its wording.
    EXPECT_NE(pendingMessage().find("SystemError"), std::string::npos);
    Kv_DECREF(plain);
    Kv_DECREF(unhashable);
    Kv_DECREF(k1);
    Kv_DECREF(k2);
    Kv_DECREF(od);

    // Cycles through the order list, the table and the attribute dict are collected.
    exec("import gc, _weakref\n"
         "class Box: pass\n"
         "o = OrderedDict()\nb = Box()\no[b] = o\no.me = o\nb.o = o\n"
         "r = _weakref.ref(o)\ndel o, b\ngc.collect()\n");
    // The weak reference does not keep `o` alive. After the del, `o` is held only by itself (as a
    // value and through `me`) and by `b.o`, while `b` is held as a key of `o`, so r() gives None
    // only if the collector can follow all of these links.
    EXPECT_EQ(eval("r() is None"), "True");
}

}  // namespace
