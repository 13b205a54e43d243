// Modules/math/math_internal.h: what the files of the `math` module share: the argument
// conversions, the error policies that turn errno and non-finite results into
// exceptions, and the module functions that live outside mathmodule.cpp.
#pragma once

#include "Kavrel.h"

namespace kv::math {

using Args = KvObject *const *;

// ---- conversions ----

/// A float argument: an exact float's value, else KvFloat_AsDouble. False with the error set.
[[nodiscard]] bool argAsDouble(KvObject *arg, double *out) noexcept;
/// An item of a sum or norm: an exact float, an exact int through KvLong_AsDouble (so an
/// int beyond the double range is an OverflowError), anything else through KvFloat_AsDouble.
[[nodiscard]] bool itemAsDouble(KvObject *item, double *out) noexcept;

// ---- error policies ----

/// Classes a nonzero errno after computing r. True when an error was raised, or, for EDOM
/// with raiseDomain false, must be raised by the caller; false when r stands (an underflow).
[[nodiscard]] bool errnoToError(double r, bool raiseDomain) noexcept;
/// ValueError with the function's message filled with x's shortest text, or "math domain
/// error" without a message. Always nullptr.
KvObject *domainError(double x, const char *message) noexcept;
/// A one-argument C function of the C runtime: NaN from a non-NaN argument is a domain
/// error, an infinity from a finite one a range error (overflow) or a domain error.
KvObject *unaryPolicy(KvObject *arg, double (*f)(double), bool overflow, const char *message) noexcept;
/// A one-argument routine that reports through errno itself (gamma, lgamma).
KvObject *unaryErrnoPolicy(KvObject *arg, double (*f)(double), const char *message) noexcept;
/// A two-argument function called with exactly two positional arguments.
KvObject *pairPolicy(Args args, Kv_ssize_t nargs, double (*f)(double, double), const char *name) noexcept;

// ---- the routines of math_special.cpp ----

double gammaReal(double x) noexcept;
double lgammaReal(double x) noexcept;
double sinHalfturns(double x) noexcept;
double cosHalfturns(double x) noexcept;
double tanHalfturns(double x) noexcept;
double asinHalfturns(double x) noexcept;
double acosHalfturns(double x) noexcept;
double atanHalfturns(double x) noexcept;
double atan2Halfturns(double y, double x) noexcept;
double ieeeRemainder(double x, double y) noexcept;
double log1pSigned(double x) noexcept;

KvObject *mathLog(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathLog2(KvObject *module, KvObject *arg) noexcept;
KvObject *mathLog10(KvObject *module, KvObject *arg) noexcept;
KvObject *mathPow(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathLdexp(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathFmod(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathFma(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathNextafter(KvObject *module, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *mathUlp(KvObject *module, KvObject *arg) noexcept;

// ---- the routines of math_sums.cpp ----

KvObject *mathFsum(KvObject *module, KvObject *seq) noexcept;
KvObject *mathSumprod(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathProd(KvObject *module, Args args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *mathHypot(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *mathDist(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;

// ---- math.integer (math_integer.cpp, math_combinatorics.cpp) ----

KvObject *integerFactorial(KvObject *module, KvObject *arg) noexcept;
KvObject *integerPerm(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;
KvObject *integerComb(KvObject *module, Args args, Kv_ssize_t nargs) noexcept;

}  // namespace kv::math
