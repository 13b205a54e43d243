// Kavrel/argcheck.cpp: positional-count checks, small unpackers and the guards that
// generated wrappers call before (or instead of) the format parsers.
// Messages cut function names to 200 bytes and type names to 50, like the parsers.

#include "modsupport.h"

#include <cstdarg>

#include "Kavrel.h"

namespace kv {
namespace {

/// Raises the count TypeError for `bound` ("at least"/"at most" chosen by the caller).
void countError(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max, const char *which,
                Kv_ssize_t bound) {
    // With min equal to max the bound is exact, so the qualifier is dropped: min 2, max 2 and
    // three arguments give "expected 2 arguments, got 3", while min 1 and max 2 give "expected at
    // most 2 arguments, got 3". The callers' qualifiers end in a space because the format puts
    // none before the number.
    const char *qualifier = min == max ? "" : which;
    if (name != nullptr)
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, qualifier, bound,
                     bound == 1 ? "" : "s", nargs);
    else
        KvErr_Format(KvExc_TypeError, "unpacked tuple should have %s%zd element%s, but has %zd", qualifier, bound,
                     bound == 1 ? "" : "s", nargs);
}

// Returns 1 when the count is acceptable and 0 with a TypeError set, the convention the unpackers
// below pass on to their own callers.
int checkPositional(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) {
    if (nargs < min) {
        countError(name, nargs, min, max, "at least ", min);
        return 0;
    }
    // The minimum has been met by now, so a call without arguments passes without max being
    // consulted.
    if (nargs == 0) return 1;
    if (nargs > max) {
        countError(name, nargs, min, max, "at most ", max);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvArg_CheckPositional(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    return kv::checkPositional(name, nargs, min, max);
}

// The variable arguments must be KvObject ** outputs, at least as many as the arguments that can
// pass the count check. Just the first nargs outputs are written, so callers preset those for
// optional arguments. The stored pointers are borrowed: no reference is taken.
int _KvArg_UnpackPositionalVa(KvObject *const *args, Kv_ssize_t nargs, const char *name, Kv_ssize_t min,
                              Kv_ssize_t max, va_list va) noexcept {
    if (!kv::checkPositional(name, nargs, min, max)) return 0;
    // Reading through a copy leaves the caller's va_list where it was; the caller still ends its
    // own.
    va_list lva;
    va_copy(lva, va);
    for (Kv_ssize_t i = 0; i < nargs; i++) *va_arg(lva, KvObject **) = args[i];
    va_end(lva);
    return 1;
}

int KvArg_UnpackTuple(KvObject *args, const char *name, Kv_ssize_t min, Kv_ssize_t max, ...) noexcept {
    if (args == nullptr || !KvTuple_Check(args)) {
        KvErr_SetString(KvExc_SystemError, "KvArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    va_list va;
    va_start(va, max);
    // The outputs point at the tuple's own items, so they stay valid only as long as something
    // keeps those items alive.
    int rc = _KvArg_UnpackPositionalVa(KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), name, min, max, va);
    va_end(va);
    return rc;
}

int _KvArg_UnpackPositionalArray(KvObject *const *args, Kv_ssize_t nargs, const char *name, Kv_ssize_t min,
                                 Kv_ssize_t max, ...) noexcept {
    va_list va;
    va_start(va, max);
    int rc = _KvArg_UnpackPositionalVa(args, nargs, name, min, max, va);
    va_end(va);
    return rc;
}

int _KvArg_NoKeywords(const char *funcname, KvObject *kwargs) noexcept {
    if (kwargs == nullptr) return 1;
    // The exact type is checked first because the size macro below reads the object as a dict.
    if (!KvDict_CheckExact(kwargs)) {
        _KvErr_BadInternalCall("Kavrel/getargs", __LINE__);
        return 0;
    }
    if (KvDict_GET_SIZE(kwargs) == 0) return 1;
    KvErr_Format(KvExc_TypeError, "%.200s() takes no keyword arguments", funcname);
    return 0;
}

int _KvArg_NoPositional(const char *funcname, KvObject *args) noexcept {
    if (args == nullptr) return 1;
    if (!KvTuple_CheckExact(args)) {
        _KvErr_BadInternalCall("Kavrel/getargs", __LINE__);
        return 0;
    }
    if (KvTuple_GET_SIZE(args) == 0) return 1;
    KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", funcname);
    return 0;
}

int _KvArg_NoPositionalStack(const char *funcname, Kv_ssize_t nargs) noexcept {
    if (nargs == 0) return 1;
    KvErr_Format(KvExc_TypeError, "%.200s() takes no positional arguments", funcname);
    return 0;
}

// Unlike the guards above, this one does not check the type: kwnames must be null or a tuple.
int _KvArg_NoKwnames(const char *funcname, KvObject *kwnames) noexcept {
    if (kwnames == nullptr || KvTuple_GET_SIZE(kwnames) == 0) return 1;
    KvErr_Format(KvExc_TypeError, "%s() takes no keyword arguments", funcname);
    return 0;
}

// Only sets the TypeError; the caller still has to return its own failure value. None is reported
// as "None" instead of by its type's name.
void _KvArg_BadArgument(const char *fname, const char *displayname, const char *expected, KvObject *arg) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, displayname, expected,
                 arg == Kv_None ? "None" : KV_TYPE(arg)->tp_name);
}

}  // extern "C"
