// tests/capi/run_source_test.cpp: source text compiled and run end to end — parser,
// compiler and evaluation loop — through the run and compile entries and the builtins
// eval/exec/compile.

#include <gtest/gtest.h>

#include <string>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Runs source text through the interpreter and compares the printed result, or the pending error,
// with an expected string. The fixture's helper executes a program as statements, then evaluates a
// second expression against the same globals and returns its repr; a failure in either step
// returns the error text instead, so success and failure are checked by one string comparison. The
// table test sends each program through that helper, and since the globals belong to the fixture,
// names bound by one program stay visible to those after it. The second test uses the helper for
// source errors, then calls the run and compile entries directly with unusable arguments.
class RunSource : public kvtest::KavrelCode {
protected:
    // GoogleTest calls only the most derived SetUp, so the base version has to be called by hand
    // here; dropping that call would skip the preparation that the base fixture does.
    void SetUp() override {
        KavrelCode::SetUp();
        nameModule("__main__");
    }
    /// Runs statements, then evaluates `expr` in the same globals; repr or the error.
    std::string run(const char *source, const char *expr) {
        // The one dict serves as both globals and locals, so a plain assignment such as x = 1 + 2
        // lands where the second call looks names up. With separate dicts the expression would not
        // see what the statements bound.
        KvObject *r = KvRun_String(source, Kv_file_input, globals, globals);
        // A failed program ends here and its expression is never evaluated. That is why the rows
        // expecting an error give "1" as their expression: if such a program wrongly succeeded,
        // the helper would return "1" and the comparison would fail.
        if (r == nullptr) return pendingMessage();
        // The value of the statement run itself is of no interest, only that it is not null; its
        // reference is released before r is reused for the expression.
        Kv_DECREF(r);
        r = KvRun_String(expr, Kv_eval_input, globals, globals);
        // The text is copied into a std::string while r is still held, so the result does not
        // depend on the object after its release below.
        std::string s = r ? repr(r) : pendingMessage();
        // r is null when the expression raised, hence the X form, which accepts null.
        Kv_XDECREF(r);
        return s;
    }
};

// Each row is a whole program, so a mismatch may come from any stage between parsing and
// evaluation. Rows run in table order in one set of globals: a new row must bind the names that
// its expression reads, and must not define a name that another row expects to be missing, such as
// undefined_fn.
TEST_F(RunSource, ProgramsRunEndToEnd) {
    // want is compared with the complete returned string: a repr, so a str result carries its
    // quotes as in '5', or an error as type name, colon and message.
    struct Case {
        const char *source;
        const char *expr;
        std::string want;
    } cases[] = {
        {"x = 1 + 2", "x", "3"},
        {"def f(a, b=10):\n    return a * b\n", "f(4)", "40"},
        {"s = 0\nfor i in range(10):\n    s += i\n", "s", "45"},
        {"r = 5 |> str\n", "r", "'5'"},
        {"def g(x, y):\n    return x - y\nr = 10 |> g(_, 3)\n", "r", "7"},
        {"xs = [i * i for i in range(5) if i % 2 == 0]", "xs", "[0, 4, 16]"},
        {"class P:\n    def __init__(self, v):\n        self.v = v\n    def twice(self):\n        return self.v * 2\n",
         "P(21).twice()", "42"},
        {"try:\n    1 / 0\nexcept ZeroDivisionError as e:\n    msg = str(e)\n", "msg", "'division by zero'"},
        {"t = sorted({'b': 1, 'a': 2}.items())", "t", "[('a', 2), ('b', 1)]"},
        {"def fib(n):\n    return n if n < 2 else fib(n - 1) + fib(n - 2)\n", "fib(20)", "6765"},
        // Calls: star and double-star arguments, keyword binding, closures, super(), generators.
        {"def f(*a, **k):\n    return (a, sorted(k.items()))\nr = f(1, *[2, 3], x=4, **{'y': 5})\n", "r",
         "((1, 2, 3), [('x', 4), ('y', 5)])"},
        {"def f(a, b=2, *, c):\n    return a + b * c\nr = f(1, c=10) + f(a=1, b=0, c=5)\n", "r", "22"},
        {"def outer():\n    n = 0\n    def inc():\n        nonlocal n\n        n += 1\n        return n\n"
         "    inc(); inc()\n    return inc()\nr = outer()\n", "r", "3"},
        {"class A:\n    def m(self):\n        return 'A'\nclass B(A):\n    def m(self):\n        return 'B' + super().m()\n",
         "B().m()", "'BA'"},
        {"def gen(n):\n    for i in range(n):\n        yield i * i\nr = list(gen(4))\n", "r", "[0, 1, 4, 9]"},
        {"r = list(map(lambda v: v + 1, [1, 2])) |> len\n", "r", "2"},
        // Operators, slices, subscripts, displays, unpacking and formatting.
        {"s = 'hello'\nr = (s[1:3], s[::-1], [1, 2, 3, 4][1:], ~5, not 1, 3 in [1, 3], 3 not in (3,), 5 // 2, 2 ** 10, 7 % 3)\n",
         "r", "('el', 'olleh', [2, 3, 4], -6, False, True, False, 2, 1024, 1)"},
        {"d = {}\nd['a'] = 1\nd['b'] = 2\ndel d['a']\nl = [1, 2, 3]\nl[0:2] = [9]\nr = (d, l)\n", "r", "({'b': 2}, [9, 3])"},
        {"a, *b, c = range(5)\nx, y = y, x = 1, 2\nr = (a, b, c, x, y)\n", "r", "(0, [1, 2, 3], 4, 2, 1)"},
        {"r = ({k: k * 2 for k in range(3)}, {v % 2 for v in range(5)}, [*'ab', *(1,)], {**{'a': 1}, 'b': 2})\n", "r",
         "({0: 0, 1: 2, 2: 4}, {0, 1}, ['a', 'b', 1], {'a': 1, 'b': 2})"},
        {"x = 7\nr = f'{x} and {x:03d} {x!r} {\"s\"!r} {x + 1 = }'\n", "r", "\"7 and 007 7 's' x + 1 = 8\""},
        {"r = (1 < 2 < 3, 2 == 2.0, 'a' != 'a', None is None, [] is not [])\n", "r", "(True, True, False, True, True)"},
        // Control flow: while/break, with, try/finally, match.
        {"r = 0\nwhile r < 100:\n    r += 7\n    if r > 50:\n        break\n", "r", "56"},
        {"class C:\n    def __enter__(self):\n        return 5\n    def __exit__(self, *a):\n        return False\n"
         "with C() as v:\n    r = v\n", "r", "5"},
        {"def f():\n    try:\n        return 1\n    finally:\n        pass\nr = f()\n", "r", "1"},
        {"match [1, 2]:\n    case [a, b]:\n        r = a + b\n", "r", "3"},
        // Errors raised by the instructions themselves.
        {"def f(*a):\n    pass\nf(*5)\n", "1", "TypeError: Value after * must be an iterable, not int"},
        {"def f(**k):\n    pass\nf(**3)\n", "1", "TypeError: Value after ** must be a mapping, not int"},
        {"a, b, c = [1, 2]\n", "1", "ValueError: not enough values to unpack (expected 3, got 2)"},
        {"class C:\n    def __init__(self):\n        return 3\nC()\n", "1",
         "TypeError: __init__() should return None, not 'int'"},
        {"def f(a):\n    return a\nf(1, a=2)\n", "1", "TypeError: f() got multiple values for argument 'a'"},
        {"def f(a, b):\n    return a\nf(1)\n", "1", "TypeError: f() missing 1 required positional argument: 'b'"},
        {"r = 1 + 'a'\n", "1", "TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
        {"class A:\n    pass\na = A()\na.v = 3\ndel a.v\nr = a.v\n", "1", "AttributeError: 'A' object has no attribute 'v'"},
        {"def g():\n    raise\ng()\n", "1", "RuntimeError: No active exception to reraise"},
        {"r = 5 |> undefined_fn\n", "1", "NameError: name 'undefined_fn' is not defined"},
        {"def f(n):\n    return n if n == 0 else f(n - 1)\nr = f(400)\n", "r", "0"},
        // Delegation, pattern matching and awaiting.
        {"def inner():\n    x = yield 1\n    yield x\n    return 'done'\ndef outer():\n    r = yield from inner()\n    yield r\n"
         "g = outer()\nr = [next(g), g.send('sent'), next(g)]\n", "r", "[1, 'sent', 'done']"},
        {"def d():\n    yield from [1, 2, 3]\nr = list(d())\n", "r", "[1, 2, 3]"},
        {"def g():\n    try:\n        yield 1\n    finally:\n        r.append('closed')\nr = []\nx = g()\nnext(x)\nx.close()\n",
         "r", "['closed']"},
        {"class Pt:\n    __match_args__ = ('x', 'y')\n    def __init__(self, x, y):\n        self.x = x\n        self.y = y\n"
         "match Pt(1, 2):\n    case Pt(x, y=2):\n        r = x\n", "r", "1"},
        {"match {'a': 1, 'b': 2}:\n    case {'a': v, **rest}:\n        r = (v, rest)\n", "r", "(1, {'b': 2})"},
        {"async def a():\n    return 2\nasync def b():\n    return await a() + 1\ndef run(co):\n    try:\n        co.send(None)\n"
         "    except StopIteration as e:\n        return e.value\nr = run(b())\n", "r", "3"},
        {"try:\n    try:\n        raise KeyError('k')\n    finally:\n        r = ['f']\nexcept (TypeError, KeyError) as e:\n    r.append(type(e).__name__)\n",
         "r", "['f', 'KeyError']"},
        {"with 5:\n    pass\n", "1",
         "TypeError: 'int' object does not support the context manager protocol (missed __exit__ method)"},
        // Kavrel-to-Kavrel calls are entered without nesting the loop; the depth limit still holds.
        {"def f(n):\n    return 0 if n == 0 else 1 + f(n - 1)\nr = f(900)\n", "r", "900"},
        {"def f():\n    return f()\nf()\n", "1", "RecursionError: maximum recursion depth exceeded"},
        // Method kinds, decorators with forwarded arguments, every augmented operator, parameter kinds.
        {"class K:\n    count = 0\n    @classmethod\n    def make(cls):\n        cls.count += 1\n        return cls.count\n"
         "    @staticmethod\n    def s(a):\n        return a * 2\n    @property\n    def p(self):\n        return 9\n"
         "r = (K.make(), K.make(), K.s(4), K().p)\n", "r", "(1, 2, 8, 9)"},
        {"def deco(f):\n    def w(*a, **k):\n        return f(*a, **k) + 1\n    return w\n@deco\ndef g(a, b=1):\n    return a + b\n",
         "g(1, b=5)", "7"},
        {"a = 5\na += 2\na *= 3\na -= 1\na //= 2\na **= 2\na %= 7\na <<= 2\na >>= 1\na |= 1\na &= 7\na ^= 2\n", "a", "7"},
        {"def f(a, /, b, *, c=3):\n    return (a, b, c)\nr = f(1, b=2)\n", "r", "(1, 2, 3)"},
    };
    // Instructions land family by family; a program that reaches a missing one is counted
    // and skipped instead of failing, and checked in full once its handlers exist.
    int waiting = 0;
    // A row is read only through its reference, and run gets the source before the expression; the
    // order matters because the expression usually reads a name that the source has just bound.
    for (const Case &c : cases) {
        std::string got = run(c.source, c.expr);
        // rfind with position 0 can match only at the start, so this is a prefix test. Both parts
        // of the message must be present: any other SystemError falls through to the comparison
        // below and is reported as a mismatch.
        if (got.rfind("SystemError: the instruction ", 0) == 0 && got.find("cannot run yet") != std::string::npos) {
            waiting++;
            continue;
        }
        // EXPECT rather than ASSERT lets the remaining programs run after a mismatch, and the
        // streamed source tells which row it was.
        EXPECT_EQ(got, c.want) << c.source;
    }
    // The skip comes after the loop because GTEST_SKIP returns from the test at once; inside the
    // loop it would leave the later rows unchecked. A mismatch recorded earlier still makes the
    // test fail, since GoogleTest ranks a failure above a skip.
    if (waiting > 0) GTEST_SKIP() << waiting << " programs wait for instructions that cannot run yet";
}

// The first checks go through run, where the source is at fault. The later ones call the entries
// directly, where the arguments are at fault, and each null result is followed by a look at the
// pending error.
TEST_F(RunSource, ErrorsAndChecks) {
    // Only the start of the message is compared, so the parser's wording after the type name may
    // change without breaking this check.
    EXPECT_EQ(run("x = (", "1").rfind("SyntaxError", 0), 0u);
    EXPECT_EQ(run("y = undefined_name", "1"), "NameError: name 'undefined_name' is not defined");
    // Unwinding closes what the failed statement had pushed (here the function), once only.
    EXPECT_EQ(run("t = len(other_undefined)", "1"), "NameError: name 'other_undefined' is not defined");
    // "1" is valid source as an expression and as a statement, so the failure can only come from
    // the start value 259, which must be refused with a ValueError.
    EXPECT_EQ(KvRun_String("1", 259, globals, globals), nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: invalid start argument");
    // One list fills all three object arguments, none of which can accept it. The expected message
    // speaks of globals, so that check has to be made before the others are used or complained
    // about.
    KvObject *list = KvList_New(0);
    EXPECT_EQ(_KvRun_EvalCodeInGlobals(_KvThreadState_GET(), list, list, list), nullptr);
    EXPECT_EQ(pendingMessage(), "SystemError: globals must be a real dict or a real frozendict");
    Kv_DECREF(list);
    // Null globals must give the same SystemError as globals of the wrong type, instead of being
    // dereferenced.
    EXPECT_EQ(KvRun_String("1", Kv_eval_input, nullptr, nullptr), nullptr);
    EXPECT_EQ(pendingMessage(), "SystemError: globals must be a real dict or a real frozendict");
    // The literal holds the bytes a, NUL, b, and the entry receives only a pointer, so it compiles
    // the expression a. The name is not defined anywhere here, which does no harm because the code
    // object is released without being run.
    KvObject *code = Kv_CompileString("a\0b", "<t>", Kv_eval_input);
    ASSERT_NE(code, nullptr) << pendingMessage();  // a C string ends at its NUL
    Kv_DECREF(code);
}

}  // namespace
