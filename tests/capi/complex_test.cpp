// tests/capi/complex_test.cpp: complex numbers: the value primitives (signed zeros,
// infinity recovery, errno reporting), construction from numbers and text, repr, hash and
// equality across int/float/complex, mixed arithmetic, powers, format() and the free list.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "Kavrel.h"
#include "complexobject.h"
#include "internal/state.h"
#include "kavrel_fixture.h"

namespace {

using kvtest::pendingMessage;
using Case = kvtest::KavrelCode::Case;

// %g prints six significant digits and keeps the sign of a zero, so -0.0 comes out as "-0".
// Comparing against "(0, 0)" therefore also rejects a negative zero, which == on doubles would let
// through.
std::string show(KvComplexValue v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%g, %g)", v.real, v.imag);
    return buf;
}

TEST(ComplexArith, InfinityRecoveryAndSignedZeros) {
    // The value primitives report failures through errno and not through their return value, so it
    // is cleared first to keep a stale code from being taken for a result.
    errno = 0;
    KvComplexValue p = _Kv_c_prod({1, 2}, {HUGE_VAL, 0});
    EXPECT_TRUE(std::isinf(p.real)) << show(p);
    // The textbook formula gives inf*1 - inf*0 for the real part and inf*0 + inf*1 for the
    // imaginary part, and both are NaN because inf*0 is NaN. The product has to recover an
    // infinity in at least one part.
    p = _Kv_c_prod({HUGE_VAL, HUGE_VAL}, {1, 0});
    EXPECT_TRUE(std::isinf(p.real) || std::isinf(p.imag)) << show(p);
    EXPECT_FALSE(std::isnan(p.real) && std::isnan(p.imag)) << show(p);

    // Division by zero returns a plain zero value, so EDOM is what tells it apart from a true zero
    // quotient.
    KvComplexValue q = _Kv_c_quot({1, 1}, {0, 0});
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(show(q), "(0, 0)");
    // The EDOM from the division above would otherwise linger and fail the check that a finite
    // value over infinity reports no error.
    errno = 0;
    q = _Kv_c_quot({1, 1}, {HUGE_VAL, 0});
    EXPECT_EQ(q.real, 0.0);
    EXPECT_EQ(errno, 0);
    q = _Kv_c_quot({HUGE_VAL, 0}, {1, 1});
    EXPECT_TRUE(std::isinf(q.real)) << show(q);
    q = _Kv_rc_quot(1.0, {0, 0});
    EXPECT_EQ(errno, EDOM);

    // Real minus complex must negate the imaginary part. Widening 0.0 to 0+0j first would compute
    // 0.0 - 0.0 = +0.0 and lose the sign. signbit is needed because -0.0 == 0.0 holds.
    KvComplexValue d = _Kv_rc_diff(0.0, {0.0, 0.0});
    EXPECT_TRUE(std::signbit(d.imag));
    KvComplexValue a{0.5, -0.0};
    // Power 1 must hand back the base untouched. Multiplying it by 1+0j would give an imaginary
    // part of 0.5*0 + (-0.0)*1 = +0.0.
    KvComplexValue one = _KvComplex_IntPower(a, 1);
    EXPECT_EQ(one.real, 0.5);
    EXPECT_TRUE(std::signbit(one.imag));
}

TEST(ComplexArith, PowerAndAbsoluteValueErrors) {
    // Zero to the power zero is 1, while a zero base with a negative or complex exponent is a
    // domain error. The last row has a null want: on overflow just the error code is checked,
    // since the value is not pinned down.
    const struct {
        KvComplexValue a, b;
        int err;
        const char *want;
    } pows[] = {
        {{0, 0}, {0, 0}, 0, "(1, 0)"},
        {{0, 0}, {-1, 0}, EDOM, "(0, 0)"},
        {{0, 0}, {0, 1}, EDOM, "(0, 0)"},
        {{0, 0}, {2, 0}, 0, "(0, 0)"},
        {{1e300, 1e300}, {3.5, 0}, ERANGE, nullptr},
    };
    for (const auto &c : pows) {
        errno = 0;
        KvComplexValue r = _Kv_c_pow(c.a, c.b);
        EXPECT_EQ(errno, c.err) << show(c.a) << "**" << show(c.b);
        if (c.want) {
            EXPECT_EQ(show(r), c.want);
        }
    }
    errno = 0;
    // An infinite part wins over a NaN in the other one. With no infinity present, as in the next
    // case, NaN propagates.
    EXPECT_TRUE(std::isinf(_Kv_c_abs({HUGE_VAL, NAN})));
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(std::isnan(_Kv_c_abs({NAN, 1})));
    // Both parts are finite, but the magnitude is about 1.5e308 * 1.414 = 2.12e308, above the
    // largest double of about 1.8e308, so this infinity is reported as ERANGE.
    EXPECT_TRUE(std::isinf(_Kv_c_abs({1.5e308, 1.5e308})));
    EXPECT_EQ(errno, ERANGE);
    errno = 7;
    EXPECT_EQ(_Kv_c_abs({3, 4}), 5.0);
    EXPECT_EQ(errno, 7);  // restored, not cleared
}

// TEST_F takes the suite name from the fixture class, so this empty subclass groups the
// script-driven tests under Complex.
class Complex : public kvtest::KavrelCode {};

TEST_F(Complex, ConstructionFromTextAndNumbers) {
    const Case cases[] = {
        {"complex(' ( 1+2j ) ')", "(1+2j)"},
        {"complex('1+j')", "(1+1j)"},
        {"complex('-J')", "-1j"},
        {"complex('1e5')", "(100000+0j)"},
        {"complex('1_000j')", "1000j"},
        {"complex('-1.5e-3-infj')", "(-0.0015-infj)"},
        {"complex('nan+nanj')", "(nan+nanj)"},
        {"complex('\\u0661+\\u0662j')", "(1+2j)"},
        {"complex('1+2')", "ValueError: complex() arg is a malformed string"},
        {"complex('(1+2j')", "ValueError: complex() arg is a malformed string"},
        {"complex('')", "ValueError: complex() arg is a malformed string"},
        {"complex('1+2j\\x00')", "ValueError: complex() arg is a malformed string"},
        {"complex('1__0j')", "ValueError: could not convert string to complex: '1__0j'"},
        {"complex()", "0j"},
        {"complex(imag=2)", "2j"},
        {"complex(1, 2)", "(1+2j)"},
        {"complex(real=1.5)", "(1.5+0j)"},
        {"complex('1', 2)", "TypeError: complex() argument 'real' must be a real number, not str"},
        {"complex(1, '2')", "TypeError: complex() argument 'imag' must be a real number, not str"},
        {"complex(None)", "TypeError: complex() argument must be a string or a number, not NoneType"},
        {"complex(1, 2, 3)", "TypeError: complex() takes at most 2 arguments (3 given)"},
        {"complex(2**2000)", "OverflowError: int too large to convert to float"},
        {"c = 3+4j\ncomplex(c) is c", "True"},
        {"class C:\n def __complex__(self): return 1+2j\ncomplex(C())", "(1+2j)"},
        {"class C:\n def __complex__(self): return 1.5\ncomplex(C())",
         "TypeError: C.__complex__() must return a complex, not float"},
        {"class F:\n def __float__(self): return 2.5\ncomplex(F())", "(2.5+0j)"},
        {"class I:\n def __index__(self): return 7\ncomplex(I())", "(7+0j)"},
        {"class Z(complex): pass\nz = Z(1, 2)\n(type(z).__name__, z, type(+z).__name__, type(-z).__name__)",
         "('Z', (1+2j), 'complex', 'complex')"},
        {"complex.from_number(3)", "(3+0j)"},
        {"complex.from_number('3')", "TypeError: must be real number, not str"},
        {"(1+2j).conjugate(), (1+2j).real, (1+2j).imag, (1+2j).__getnewargs__()",
         "((1-2j), 1.0, 2.0, (1.0, 2.0))"},
    };
    runTable(cases);
}

TEST_F(Complex, DeprecatedComplexArguments) {
    // The table below calls this helper, so it must be defined first. The 'always' filter matters
    // for the last row, which converts twice and expects two warnings.
    exec("import warnings\n"
         "def caught(f):\n"
         "    with warnings.catch_warnings(record=True) as w:\n"
         "        warnings.simplefilter('always')\n"
         "        r = f()\n"
         "    return r, [x.category.__name__ for x in w]\n");
    // A complex argument is still combined arithmetically: complex(1, 2j) is 1 + 2j*1j = -1, and
    // complex(1j, 1) is 1j + 1*1j = 2j.
    const Case cases[] = {
        {"caught(lambda: complex(1, 2j))", "((-1+0j), ['DeprecationWarning'])"},
        {"caught(lambda: complex(1j, 1))", "(2j, ['DeprecationWarning'])"},
        {"caught(lambda: complex(1, 2))", "((1+2j), [])"},
        {"class Z(complex): pass\nclass C:\n def __complex__(self): return Z(1, 1)\ncaught(lambda: (complex(C()), type(complex(C())).__name__))",
         "(((1+1j), 'complex'), ['DeprecationWarning', 'DeprecationWarning'])"},
    };
    runTable(cases);
}

TEST_F(Complex, ReprHashAndEquality) {
    // The repr drops the real part when it is positive zero, but keeps a negative one. Equality
    // with an int is exact: 2**53 + 1 rounds to 2**53 when stored as a double, so the two sides
    // differ. Numbers that compare equal across types must hash alike, or the dict lookup with
    // 1+0j would miss the key 1.
    const Case cases[] = {
        {"complex(0.0, 1)", "1j"},
        {"complex(-0.0, 1)", "(-0+1j)"},
        {"complex(1, -0.0)", "(1-0j)"},
        {"complex(float('nan'), 1)", "(nan+1j)"},
        {"complex(1e16, 1.5)", "(1e+16+1.5j)"},
        {"str(2j) == repr(2j)", "True"},
        {"1j == 1j, complex(1, 0) == 1, complex(1, 0) == 1.0, 1 == complex(1, 0), 2j != 2j", "(True, True, True, True, False)"},
        {"complex(2**53 + 1, 0) == 2**53 + 1", "False"},
        {"hash(complex(1, 0)) == hash(1) == hash(1.0), hash(complex(1.5, 0)) == hash(1.5)", "(True, True)"},
        {"hash(complex(0, 1)) == 1000003, hash(-1+0j)", "(True, -2)"},
        {"{1: 'a'}[1+0j]", "'a'"},
        {"complex(1, 0) < 2", "TypeError: '<' not supported between instances of 'complex' and 'int'"},
        {"bool(0j), bool(-0.0+0j), bool(1e-300j), bool(complex(float('nan'), 0))", "(False, False, True, True)"},
    };
    runTable(cases);
}

TEST_F(Complex, MixedArithmetic) {
    // The signed-zero rows show that a real operand is not widened to complex. Adding 1+0j to 1-0j
    // would yield an imaginary part of -0.0 + 0.0 = +0.0, whereas adding a real leaves it at -0.0.
    const Case cases[] = {
        {"1j * 1j, 2 + 3j, 3j - 1.5, 1 / 2j, (1+2j) / (3-4j)", "((-1+0j), (2+3j), (-1.5+3j), -0.5j, (-0.2+0.4j))"},
        {"(complex(1, -0.0) + 1.0).imag, (complex(1, 0) + 1.0).imag", "(-0.0, 0.0)"},
        {"(1.0 - complex(0, 0)).imag, (complex(2, -0.0) * 2).imag", "(-0.0, -0.0)"},
        {"1j / 0", "ZeroDivisionError: division by zero"},
        {"1 / 0j", "ZeroDivisionError: division by zero"},
        {"1j / 0.0", "ZeroDivisionError: division by zero"},
        {"1j + 2**2000", "OverflowError: int too large to convert to float"},
        {"1j + 'a'", "TypeError: unsupported operand type(s) for +: 'complex' and 'str'"},
        {"1j % 2", "TypeError: unsupported operand type(s) for %: 'complex' and 'int'"},
        {"1j // 2", "TypeError: unsupported operand type(s) for //: 'complex' and 'int'"},
        {"abs(3+4j), abs(complex(float('inf'), float('nan')))", "(5.0, inf)"},
        {"abs(complex(1.5e308, 1.5e308))", "OverflowError: absolute value too large"},
        {"int(1j)", "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'complex'"},
        {"sum([1, 2.5, 1j, 2j])", "(3.5+3j)"},
    };
    runTable(cases);
}

TEST_F(Complex, Powers) {
    // The 101st power has parts of size 2**50, where neighbouring doubles are 0.25 apart, so the
    // int and float exponents are compared with a relative tolerance. In the last row the tiny
    // real part is the cosine of a rounded pi/2, not an exact zero.
    const Case cases[] = {
        {"(1+1j) ** 2, 1j ** 3, (1+1j) ** -1, (2+0j) ** 0", "(2j, (-0-1j), (0.5-0.5j), (1+0j))"},
        {"abs((1+1j) ** 101 - (1+1j) ** 101.0) < 1e-3 * abs((1+1j) ** 101)", "True"},
        {"abs((1+1j) ** 2.5 - complex(-0.910179721124455, 2.1973682269356157)) < 1e-6", "True"},
        {"0j ** -1", "ZeroDivisionError: zero to a negative or complex power"},
        {"0j ** 1j", "ZeroDivisionError: zero to a negative or complex power"},
        {"0j ** 0, 0j ** 2", "((1+0j), 0j)"},
        {"pow(1j, 2, 3)", "ValueError: complex modulo"},
        {"(1e300+1e300j) ** 2", "OverflowError: complex exponentiation"},
        {"(1e200+1e200j) ** 2.5", "OverflowError: complex exponentiation"},
        {"2 ** 1j == complex(2) ** 1j, (-8) ** 0.5 == (-8+0j) ** 0.5", "(True, True)"},
        {"(-1.0) ** 0.5", "(6.123233995736766e-17+1j)"},
    };
    runTable(cases);
}

TEST_F(Complex, Format) {
    // Without a type code the result follows repr, with parentheses and a positive zero real part
    // dropped; with 'f', 'g' or 'E' both parts appear bare. Width is a minimum: '>12' pads the six
    // characters of (1+1j) with six spaces, while '8.2f' leaves its ten characters alone. A zero
    // fill is refused even when spelled out as '0<10', yet 'x<010' passes because its fill is x.
    const Case cases[] = {
        {"format(1+2j, '')", "'(1+2j)'"},
        {"format(2j, '')", "'2j'"},
        {"format(1.5+2j, '.2f')", "'1.50+2.00j'"},
        {"format(complex(-0.0, 2), 'g')", "'-0+2j'"},
        {"format(2j, '.3')", "'2j'"},
        {"format(1+2j, '.3')", "'(1+2j)'"},
        {"format(0.0+2j, 'f')", "'0.000000+2.000000j'"},
        {"format(1234.5+1j, ',')", "'(1,234.5+1j)'"},
        {"format(1234567.25-2j, '_.2f')", "'1_234_567.25-2.00j'"},
        {"format(1+1j, '>12')", "'      (1+1j)'"},
        {"format(1+1j, '*^11')", "'**(1+1j)***'"},
        {"format(1+1j, '<9')", "'(1+1j)   '"},
        {"format(1+1j, '+')", "'(+1+1j)'"},
        {"format(1j, '+')", "'+1j'"},
        {"format(complex(0, 1), ' ')", "' 1j'"},
        {"format(1.5+2.25j, 'E')", "'1.500000E+00+2.250000E+00j'"},
        {"format(complex(-0.0, -0.0), 'z.1f')", "'0.0+0.0j'"},
        {"format(1+1j, '#.0f')", "'1.+1.j'"},
        {"format(1+1j, '.2fx')", "ValueError: Invalid format specifier '.2fx' for object of type 'complex'"},
        {"format(1+1j, '010')", "ValueError: Zero padding is not allowed in complex format specifier"},
        {"format(1+1j, 'x<010')", "'(1+1j)xxxx'"},
        {"format(1+1j, '0<10')", "ValueError: Zero padding is not allowed in complex format specifier"},
        {"format(1+1j, '=10')", "ValueError: '=' alignment flag is not allowed in complex format specifier"},
        {"format(1+1j, 'd')", "ValueError: Unknown format code 'd' for object of type 'complex'"},
        {"format(1+1j, '%')", "ValueError: Unknown format code '%' for object of type 'complex'"},
        {"format(1+1j, ',n')", "ValueError: Cannot specify ',' with 'n'."},
        {"format(1+1j, '.3n')", "'1+1j'"},
        {"(1+1j).__format__(None)", "TypeError: __format__() argument must be str, not None"},
        {"'{:.1f}|{}'.format(1+2j, 3j)", "'1.0+2.0j|3j'"},
        {"f'{1.25+1j:8.2f}'", "'1.25+1.00j'"},
        {"f'{2j:_>6}'", "'____2j'"},
    };
    runTable(cases);
}

TEST_F(Complex, ImaginaryLiteralsAndConstants) {
    // -0j is unary minus applied to 0j, so both parts become negative zero. The second lambda
    // holds two constants that compare equal but print differently, so merging constants by
    // equality alone would break it.
    const Case cases[] = {
        {"1j, 1.5J, 1_0j, 0j, -0j", "(1j, 1.5j, 10j, 0j, (-0-0j))"},
        {"(lambda: 2 * 3j + 1)()", "(1+6j)"},
        {"(lambda: (0j, -0j))()", "(0j, (-0-0j))"},
        {"eval('1e400j')", "infj"},
    };
    runTable(cases);
}

TEST_F(Complex, MarshalRoundTrip) {
    // The default format starts with 'y' and version 1 with 'x'. The 'y' form needs two eight-byte
    // doubles, so 15 bytes fall one short. The co_consts row tests membership by equality, which
    // ignores the sign of zero; the first row covers that sign through repr.
    const Case cases[] = {
        {"import marshal\nmarshal.loads(marshal.dumps(complex(1.5, -0.0)))", "(1.5-0j)"},
        {"import marshal\nmarshal.dumps(1j)[:1]", "b'y'"},
        {"import marshal\nmarshal.dumps(1j, 1)[:1]", "b'x'"},
        {"import marshal\nmarshal.loads(marshal.dumps(complex(-2.5, 1e300), 1))", "(-2.5+1e+300j)"},
        {"import marshal\nc = compile('x = (2+3j, -0j)', 'f', 'exec')\n(2+3j, -0j) in marshal.loads(marshal.dumps(c)).co_consts", "True"},
        {"import marshal\nmarshal.loads(b'y' + bytes(15))", "EOFError: marshal data too short"},
    };
    runTable(cases);
}

TEST(ComplexApi, ConversionsAndFreeList) {
    KvObject *z = KvComplex_FromDoubles(1.5, -2.0);
    ASSERT_NE(z, nullptr) << pendingMessage();
    KvComplexValue v = KvComplex_AsCComplex(z);
    EXPECT_EQ(v.real, 1.5);
    EXPECT_EQ(v.imag, -2.0);
    EXPECT_EQ(KvComplex_RealAsDouble(z), 1.5);
    EXPECT_EQ(KvComplex_ImagAsDouble(z), -2.0);
    Kv_DECREF(z);

    // A float is accepted wherever a complex is read, with an imaginary part of zero.
    KvObject *f = KvFloat_FromDouble(4.0);
    EXPECT_EQ(KvComplex_ImagAsDouble(f), 0.0);
    EXPECT_EQ(KvComplex_AsCComplex(f).real, 4.0);
    Kv_DECREF(f);
    // -1.0 is also a legitimate real part, so a caller has to look at the pending exception to
    // recognise a failure.
    EXPECT_EQ(KvComplex_RealAsDouble(Kv_None), -1.0);
    EXPECT_EQ(pendingMessage(), "TypeError: must be real number, not NoneType");
    EXPECT_EQ(KvComplex_ImagAsDouble(Kv_None), -1.0);
    EXPECT_EQ(pendingMessage(), "TypeError: must be real number, not NoneType");

    // Many short-lived numbers never leave more than the limit on the free list.
    KvObject *held[300];
    for (int round = 0; round < 30; ++round) {
        // All 300 objects must be alive together before the release loop starts. Freeing each one
        // straight after creating it would let the next creation reuse it, and the list would
        // never be pushed towards its limit of 100.
        for (auto &h : held) h = KvComplex_FromDoubles(round, 1);
        for (auto &h : held) Kv_DECREF(h);
    }
    EXPECT_LE(_KvInterpreterState_GET()->freelists.complexes.count, 100);
}

}  // namespace
