// Kavrel/compile_internal.h: helpers shared by the compiler driver, the symbol-table
// builder, the scope analysis and the future scan (not used outside Kavrel/).
#pragma once

#include <stdarg.h>

#include "object.h"
#include "internal/compiler.h"

namespace kv::compiler {

/// Gives the pending exception the location attributes (file name, line, column, end
/// line, end column; columns already one-based) and the source line when readable.
/// Never adds an error of its own.
void attachSyntaxLocation(KvObject *filename, int line, int col, int endLine, int endCol) noexcept;

/// Raises SyntaxError with the formatted message at loc (columns reported plus one).
/// Always -1.
int raiseSyntaxErrorV(KvObject *filename, KvSourceLocation loc, const char *format, va_list va) noexcept;
int raiseSyntaxError(KvObject *filename, KvSourceLocation loc, const char *format, ...) noexcept;

/// The machine-stack guard of the recursive visitors: 0, or -1 with RecursionError.
int recursionGuard() noexcept;

/// Integer value of an int object that the compiler itself stored (flags words,
/// indices); -1 with the error set when it is not one.
long long smallInt(KvObject *o) noexcept;

}  // namespace kv::compiler
