// Include/internal/method_args.h: argument handling shared by the methods of the text and
// byte-string types — positional counts with their standard message, index-convertible
// sizes, optional start/end slice arguments and keyword unpacking into a fixed array.
#pragma once

#include <cstddef>

#include "Kavrel.h"

namespace kv {

using MethodArgs = KvObject *const *;

/// TypeError "NAME expected at least/at most N argument(s), got M" outside [min, max]. A fixed
/// count drops the qualifier ("NAME expected 2 arguments, got 1"): "at least" would promise
/// that more are welcome.
inline bool countArgs(const char *name, Kv_ssize_t nargs, Kv_ssize_t min, Kv_ssize_t max) noexcept {
    if (nargs < min || nargs > max) {
        Kv_ssize_t bound = nargs < min ? min : max;
        const char *qualifier = min == max ? "" : nargs < min ? "at least " : "at most ";
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", name, qualifier, bound,
                     bound == 1 ? "" : "s", nargs);
        return false;
    }
    return true;
}

/// An index-convertible integer argument as a size.
inline bool sizeArg(KvObject *v, Kv_ssize_t *out) noexcept {
    KvObject *i = _KvNumber_Index(v);
    if (!i) return false;
    *out = KvLong_AsSsize_t(i);
    Kv_DECREF(i);
    return !(*out == -1 && KvErr_Occurred());
}

/// The optional start/end pair from args[first]: absent or None keeps 0 and the maximum.
inline bool sliceArgs(MethodArgs args, Kv_ssize_t nargs, Kv_ssize_t first, Kv_ssize_t *start,
                      Kv_ssize_t *end) noexcept {
    *start = 0;
    *end = KV_SSIZE_T_MAX;
    if (nargs > first && args[first] != Kv_None && !_KvEval_SliceIndexNotNone(args[first], start)) return false;
    if (nargs > first + 1 && args[first + 1] != Kv_None && !_KvEval_SliceIndexNotNone(args[first + 1], end))
        return false;
    return true;
}

/// The parameters in order, absent ones null. The keyword parser's fast path hands back
/// the caller's own array, which holds only the positional arguments.
template <size_t N>
bool unpackArgs(MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser, int minpos, int maxpos,
                KvObject *(&out)[N]) noexcept {
    if (!kwnames && minpos <= nargs && nargs <= maxpos) {
        // Positional arguments alone, as many as allowed: the keyword parser would hand back
        // the caller's array as it is.
        for (size_t i = 0; i < N; ++i) out[i] = static_cast<Kv_ssize_t>(i) < nargs ? args[i] : nullptr;
        return true;
    }
    KvObject *buf[N] = {};
    MethodArgs argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, minpos, maxpos, 0, 0, buf);
    if (!argv) return false;
    Kv_ssize_t have = argv == args ? nargs : static_cast<Kv_ssize_t>(N);
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<Kv_ssize_t>(i) < have ? argv[i] : nullptr;
    return true;
}

}  // namespace kv
