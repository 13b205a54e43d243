// Modules/math/complex_kernel.h: the elementary functions of one complex argument behind
// `cmath`. Each takes and returns the value pair and reports only through errno: 0, EDOM
// for a domain error, ERANGE for a result that overflowed.
#pragma once

#include "Kavrel.h"

namespace kv::cmath {

using Complex = KvComplexValue;

/// The classes of one part, numbered as the rows and columns of the special-value tables.
enum PartClass : int { kNegInf, kNegFinite, kNegZero, kPosZero, kPosFinite, kPosInf, kNaN };
PartClass partClass(double x) noexcept;

/// One 7 x 7 table of special values: [class of the real part][class of the imaginary part].
using EdgeTable = Complex[7][7];

Complex acos(Complex z) noexcept;
Complex acosh(Complex z) noexcept;
Complex asin(Complex z) noexcept;
Complex asinh(Complex z) noexcept;
Complex atan(Complex z) noexcept;
Complex atanh(Complex z) noexcept;
Complex cos(Complex z) noexcept;
Complex cosh(Complex z) noexcept;
Complex exp(Complex z) noexcept;
Complex log(Complex z) noexcept;
Complex log10(Complex z) noexcept;
Complex sin(Complex z) noexcept;
Complex sinh(Complex z) noexcept;
Complex sqrt(Complex z) noexcept;
Complex tan(Complex z) noexcept;
Complex tanh(Complex z) noexcept;

}  // namespace kv::cmath
