// tests/capi/abc_test.cpp: the native abstract-class support module driven from Kavrel code
// through a small metaclass: abstract-method computation, registration of virtual
// subclasses, instance and subclass checks with their caches, the cache token, the debug
// and reset helpers, and the error texts.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;

// A minimal metaclass in the shape the abc module gives it, recording the classes its
// __subclasscheck__ is asked about.
constexpr const char kPrelude[] =
    "import _abc, gc\n"
    "asked = []\n"
    "class Meta(type):\n"
    "    def __new__(mcls, name, bases, ns, **kw):\n"
    "        cls = super().__new__(mcls, name, bases, ns, **kw)\n"
    "        _abc._abc_init(cls)\n"
    "        return cls\n"
    "    def register(cls, sub):\n"
    "        return _abc._abc_register(cls, sub)\n"
    "    def __instancecheck__(cls, inst):\n"
    "        return _abc._abc_instancecheck(cls, inst)\n"
    "    def __subclasscheck__(cls, sub):\n"
    "        asked.append(sub.__name__ if isinstance(sub, type) else sub)\n"
    "        return _abc._abc_subclasscheck(cls, sub)\n"
    "class ABC(metaclass=Meta):\n"
    "    @classmethod\n"
    "    def __subclasshook__(cls, sub):\n"
    "        return NotImplemented\n"
    "def abstract(f):\n"
    "    f.__isabstractmethod__ = True\n"
    "    return f\n"
    "def cached(cls, which):\n"
    "    return sorted(r().__name__ for r in _abc._get_dump(cls)[which] if r() is not None)\n";

// Gives each test the prelude's names: Meta, ABC, abstract, cached and asked. In cached and in the
// raw dumps, index 0 is the registry, 1 the positive cache, 2 the negative cache, and 3 the token
// value the negative cache was filled under. The tests compare tokens with one another and expect
// no absolute value, so registrations made earlier do not disturb them.
class Abc : public kvtest::KavrelCode {
public:
    void SetUp() override {
        KavrelCode::SetUp();
        // Needs the base set up first. Running the prelude for each test rebinds ABC to a new
        // class and asked to an empty list.
        exec(kPrelude);
    }
};
using Case = kvtest::KavrelCode::Case;

// A class's abstract names are those marked in its own body plus inherited ones that still resolve
// to something marked. B defines f, so only g remains; C's g = 1 clears that too, as any unmarked
// value will do, not just a function. D keeps g and makes h abstract again although A had it
// concrete.
TEST_F(Abc, AbstractMethodsComeFromTheClassAndItsBases) {
    exec(
        "class A(ABC):\n"
        "    @abstract\n"
        "    def f(self): pass\n"
        "    @abstract\n"
        "    def g(self): pass\n"
        "    def h(self): pass\n"
        "class B(A):\n"
        "    def f(self): pass\n"
        "class C(B):\n"
        "    g = 1\n"
        "class D(B):\n"
        "    @abstract\n"
        "    def h(self): pass\n");
    // The sets are sorted because a frozenset has no fixed order. The last two rows show that the
    // type of _abc_impl can be reached through a class but is not an attribute of the module.
    const Case cases[] = {
        {"sorted(A.__abstractmethods__)", "['f', 'g']"},
        {"sorted(B.__abstractmethods__)", "['g']"},
        {"sorted(C.__abstractmethods__)", "[]"},
        {"sorted(D.__abstractmethods__)", "['g', 'h']"},
        {"type(A.__abstractmethods__).__name__", "'frozenset'"},
        {"type(A._abc_impl).__name__", "'_abc_data'"},
        {"hasattr(_abc, '_abc_data')", "False"},
    };
    runTable(cases);
}

// The token moves only when a registration records something: Plain takes it up by 1, then Sub (a
// real subclass) and the repeated Plain leave it alone, hence (1, 0).
TEST_F(Abc, RegisterAddsVirtualSubclassesAndBumpsTheToken) {
    exec(
        "class A(ABC): pass\n"
        "class Sub(A): pass\n"
        "class Plain: pass\n"
        "t0 = _abc.get_cache_token()\n"
        "r = A.register(Plain)\n"
        "t1 = _abc.get_cache_token()\n"
        "A.register(Sub)\n"       // already a subclass: nothing recorded
        "A.register(Plain)\n"     // registered already: no change
        "t2 = _abc.get_cache_token()\n");
    // Later is accepted through its base Plain, which is in A's registry. Registering object on
    // ABC is refused because ABC already derives from object, so each would be a subclass of the
    // other.
    const Case cases[] = {
        {"r is Plain", "True"},
        {"(t1 - t0, t2 - t1)", "(1, 0)"},
        {"cached(A, 0)", "['Plain']"},
        {"issubclass(Plain, A), isinstance(Plain(), A)", "(True, True)"},
        {"class Later(Plain): pass\nissubclass(Later, A)", "True"},
        {"A.register(1)", "TypeError: Can only register classes"},
        {"ABC.register(object)", "RuntimeError: Refusing to create an inheritance cycle"},
        {"_abc._abc_register(A)", "TypeError: _abc_register expected 2 arguments, got 1"},
        {"_abc._abc_register(A, Plain, 1)", "TypeError: _abc_register expected 2 arguments, got 3"},
    };
    runTable(cases);
}

// Negative answers hold only for the token they were found under, since a later registration could
// turn them true. With the token at n, the checks store X and Y under version n; registering on
// Other makes it n + 1, though A itself was not touched.
TEST_F(Abc, SubclassChecksFillBothCachesAndRegistrationInvalidatesNegatives) {
    exec(
        "class A(ABC): pass\n"
        "class Other(ABC): pass\n"
        "class Sub(A): pass\n"
        "class X: pass\n"
        "class Y: pass\n"
        "results = [issubclass(Sub, A), issubclass(X, A), issubclass(Y, A)]\n"
        "version = _abc._get_dump(A)[3]\n"
        "Other.register(Y)\n");   // a registration anywhere makes A's negatives stale
    // The order of rows matters. The stale negatives still show in the dump until the next check
    // on A, which drops them, takes up the new token and stores Y alone.
    const Case cases[] = {
        {"results", "[True, False, False]"},
        {"cached(A, 1), cached(A, 2)", "(['Sub'], ['X', 'Y'])"},
        {"version == _abc.get_cache_token() - 1", "True"},
        {"issubclass(Y, A)", "False"},
        {"_abc._get_dump(A)[3] == _abc.get_cache_token()", "True"},
        {"cached(A, 2)", "['Y']"},   // emptied, then refilled by this one check
        {"A.register(X) is X", "True"},
        {"issubclass(X, A)", "True"},   // the cached negative is recomputed
        {"cached(A, 1)", "['Sub']"},     // a direct registry hit is not cached
        {"_abc._abc_subclasscheck(A, 1)", "TypeError: issubclass() arg 1 must be a class"},
        {"_abc._abc_subclasscheck(A)", "TypeError: _abc_subclasscheck expected 2 arguments, got 1"},
    };
    runTable(cases);
}

// Nothing is registered on A itself, so the answer has to come down through B. It is then cached
// on A, the class that was asked, under RegChild, the class asked about, not under Reg.
TEST_F(Abc, SubclassesAndRegistryOfBasesAreConsulted) {
    exec(
        "class A(ABC): pass\n"
        "class B(A): pass\n"
        "class Reg: pass\n"
        "class RegChild(Reg): pass\n"
        "B.register(Reg)\n");
    const Case cases[] = {
        // A finds RegChild through its subclass B, whose registry holds Reg.
        {"issubclass(RegChild, A)", "True"},
        {"cached(A, 1)", "['RegChild']"},
        {"issubclass(int, A)", "False"},
    };
    runTable(cases);
}

// A hook that returns True or False settles the check, and that answer is cached. NotImplemented
// lets the check go on to the real bases, the registry and the subclasses, which is how int ends
// among Sized's negatives.
TEST_F(Abc, SubclassHookResultsAndFaultyHooks) {
    exec(
        "class Sized(ABC):\n"
        "    @classmethod\n"
        "    def __subclasshook__(cls, sub):\n"
        "        return True if hasattr(sub, '__len__') else NotImplemented\n"
        "class Never(ABC):\n"
        "    @classmethod\n"
        "    def __subclasshook__(cls, sub):\n"
        "        return False\n"
        "class One(ABC):\n"
        "    @classmethod\n"
        "    def __subclasshook__(cls, sub):\n"
        "        return 1\n"
        "class NoneHook(ABC):\n"
        "    @classmethod\n"
        "    def __subclasshook__(cls, sub):\n"
        "        return None\n"
        "class TupleSubs(ABC):\n"
        "    __subclasses__ = staticmethod(lambda: ())\n"
        "class RaisingSubs(ABC):\n"
        "    __subclasses__ = staticmethod(lambda: 1 / 0)\n"
        "class NeverSub(Never): pass\n");
    // The hook's result is matched by identity, not truth: 1 equals True and None is falsy, yet
    // both raise. TupleSubs and RaisingSubs inherit ABC's NotImplemented hook, and int matches
    // neither class, so their checks get as far as calling __subclasses__.
    const Case cases[] = {
        {"issubclass(list, Sized), issubclass(int, Sized)", "(True, False)"},
        {"cached(Sized, 1), cached(Sized, 2)", "(['list'], ['int'])"},
        {"issubclass(NeverSub, Never)", "False"},   // the hook wins over the real hierarchy
        {"cached(Never, 2)", "['NeverSub']"},
        {"issubclass(int, One)",
         "AssertionError: __subclasshook__ must return either False, True, or NotImplemented"},
        {"issubclass(int, NoneHook)",
         "AssertionError: __subclasshook__ must return either False, True, or NotImplemented"},
        {"issubclass(int, TupleSubs)", "TypeError: __subclasses__() must return a list"},
        {"issubclass(int, RaisingSubs)", "ZeroDivisionError: division by zero"},
    };
    runTable(cases);
}

// An instance check asks about the object's __class__ first and about its real type only if that
// fails. Liar claims int, so a miss asks about both, in that order; once int is registered, the
// first question is enough. B accepts the same object through its real type.
TEST_F(Abc, InstanceChecksAskTheClaimedClassFirst) {
    // The list asked is emptied in place, so order must be a copy. It is emptied after
    // A.register(int), not before, so that second holds only the questions of the instance check.
    exec(
        "class A(ABC): pass\n"
        "class Liar:\n"
        "    __class__ = int\n"
        "class Odd:\n"
        "    __class__ = 5\n"
        "del asked[:]\n"
        "first = isinstance(Liar(), A)\n"
        "order = list(asked)\n"
        "A.register(int)\n"
        "del asked[:]\n"
        "second = isinstance(Liar(), A), list(asked)\n"
        "class B(ABC): pass\n"
        "B.register(Liar)\n"
        "third = isinstance(Liar(), B)\n");
    // Odd's __class__ is 5, which is not a class, so the check raises instead of falling back to
    // the real type.
    const Case cases[] = {
        {"first, order", "(False, ['int', 'Liar'])"},
        {"second", "(True, ['int'])"},
        {"third", "True"},
        {"isinstance(1.5, A), isinstance(1.5, A)", "(False, False)"},   // second answer from the negative cache
        {"isinstance(Odd(), A)", "TypeError: issubclass() arg 1 must be a class"},
        {"_abc._abc_instancecheck(A)", "TypeError: _abc_instancecheck expected 2 arguments, got 1"},
    };
    runTable(cases);
}

// The mask 0x60 covers the sequence and mapping flags together, and 0x20 & 0x60 gives 32. The
// attribute is taken out of the class's dict once read, even when its value is a string and sets
// no flag. PlainChild exists before Plain is registered, so the flag has to reach subclasses
// already made.
TEST_F(Abc, TpflagsMarkCollectionKindsAndRegistrationPropagatesThem) {
    exec(
        "class Seq(ABC):\n"
        "    __abc_tpflags__ = 0x20\n"
        "class Text(ABC):\n"
        "    __abc_tpflags__ = 'x'\n"
        "class Plain: pass\n"
        "class PlainChild(Plain): pass\n"
        "Seq.register(Plain)\n");
    // Setting both bits fails while the class is being made, so the error comes from the class
    // statement itself.
    const Case cases[] = {
        {"Seq.__flags__ & 0x60, '__abc_tpflags__' in Seq.__dict__", "(32, False)"},
        {"Text.__flags__ & 0x60, '__abc_tpflags__' in Text.__dict__", "(0, False)"},
        {"Plain.__flags__ & 0x60, PlainChild.__flags__ & 0x60", "(32, 32)"},
        {"class Both(ABC):\n    __abc_tpflags__ = 0x60\n",
         "TypeError: __abc_tpflags__ cannot be both Kv_TPFLAGS_SEQUENCE and Kv_TPFLAGS_MAPPING"},
    };
    runTable(cases);
}

// The registry and caches hold classes weakly. Gone is part of a reference cycle, as classes are,
// so it goes only when the collector runs, not when make returns.
TEST_F(Abc, DeadClassesLeaveTheSetsAndResetsClearThem) {
    exec(
        "class A(ABC): pass\n"
        "class Keep: pass\n"
        "A.register(Keep)\n"
        "def make():\n"
        "    class Gone: pass\n"
        "    A.register(Gone)\n"
        "    issubclass(Gone, A)\n"
        "make()\n"
        "gc.collect()\n"
        "issubclass(int, A)\n"
        "class Sub(A): pass\n"
        "issubclass(Sub, A)\n"
        "token = _abc.get_cache_token()\n"
        "version = _abc._get_dump(A)[3]\n");
    // The raw length is checked beside cached because cached skips dead references and would hide
    // one left behind. The rows build on one another: resetting the caches empties both sets but
    // keeps the version, and resetting the registry leaves the token as it was, after which
    // nothing ties Keep to A. A wrong _abc_impl is a TypeError, a missing one an AttributeError.
    const Case cases[] = {
        {"len(_abc._get_dump(A)[0]), cached(A, 0)", "(1, ['Keep'])"},
        {"cached(A, 1), cached(A, 2)", "(['Sub'], ['int'])"},
        {"_abc._reset_caches(A)", "None"},
        {"_abc._get_dump(A)[1:] == (set(), set(), version)", "True"},
        {"_abc._reset_registry(A)", "None"},
        {"_abc._get_dump(A)[0], _abc.get_cache_token() == token", "(set(), True)"},
        {"issubclass(Keep, A)", "False"},
        {"class Bad: _abc_impl = 5\n", "None"},
        {"_abc._get_dump(Bad)", "TypeError: _abc_impl is set to a wrong type"},
        {"_abc._reset_caches(Bad)", "TypeError: _abc_impl is set to a wrong type"},
        {"_abc._abc_subclasscheck(Bad, int)", "TypeError: _abc_impl is set to a wrong type"},
        {"_abc._get_dump(int)", "AttributeError: type object 'int' has no attribute '_abc_impl'"},
    };
    runTable(cases);
}

}  // namespace
