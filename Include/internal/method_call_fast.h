// Include/internal/method_call_fast.h: the evaluation loop's direct call of a built-in
// method descriptor (dict.get, str.split, list.pop, ...). The general route packs the stack
// words into an object array, goes through the vector-call dispatch, the descriptor's own
// entry and its checks of the object and the argument count, then checks the result: a few
// hundred instructions around a method that often costs fewer. When the call site has the
// exact shape the method's convention takes, this does the same steps in one place: the
// same native-stack guard, the same result check, the same order of releases.
#pragma once

#include "descrobject.h"
#include "methodobject.h"
#include "internal/call.h"
#include "internal/frame.h"
#include "internal/int_fast.h"
#include "internal/specialize.h"

namespace kv {

/// Most stack words (the object included) a direct descriptor call passes.
inline constexpr int kDirectCallMaxWords = 4;

/// Calls the method descriptor `callable` (its type already checked) with the words above
/// `base` (callable, object-or-null, arguments: `oparg` of them) when its convention is
/// `convention`, the object's type is exactly the descriptor's and every tagged int among the
/// words is a cached one.
/// Then every word is consumed, *out holds the result (null with an exception set) and the
/// answer is true. Otherwise nothing is touched and the answer is false: the general path
/// takes the call, with all its error reporting.
KV_ALWAYS_INLINE bool callMethodDescrDirect(KvThreadState *tstate, KvObject *callable, KvTaggedRef *base,
                                            int oparg, int convention, KvObject **out) noexcept {
    auto *descr = reinterpret_cast<KvMethodDescrObject *>(callable);
    KvMethodEntry *ml = descr->d_method;
    if ((ml->ml_flags & METH_CONVENTION_MASK) != convention) return false;
    const bool hasSelf = !kvRefIsNull(base[1]);
    KvTaggedRef *words = hasSelf ? base + 1 : base + 2;
    const int total = oparg + (hasSelf ? 1 : 0);
    if (total < 1 || total > kDirectCallMaxWords) return false;
    if (convention == METH_ZEROARGS && total != 1) return false;
    if (convention == METH_ONEARG && total != 2) return false;
    KvObject *objs[kDirectCallMaxWords];
    for (int i = 0; i < total; i++) {
        if (__builtin_expect(kvRefIsTaggedInt(words[i]), 0)) {
            // A tagged int passes as its cached object; a larger one takes the general path.
            intptr_t v = kvRefTaggedIntValue(words[i]);
            if (!isSmallInt(v)) return false;
            objs[i] = smallIntInline(v);
        } else {
            objs[i] = kvRefObject(words[i]);
        }
    }
    if (KV_TYPE(objs[0]) != descr->d_common.d_type) return false;
    KvObject *res = nullptr;
    if (stackGuard(tstate, " while calling a Kavrel object") == 0) {
        void (*entry)(void) = reinterpret_cast<void (*)(void)>(ml->ml_meth);
        switch (convention) {
        case METH_ZEROARGS: res = ml->ml_meth(objs[0], nullptr); break;
        case METH_ONEARG: res = ml->ml_meth(objs[0], objs[1]); break;
        case METH_VECTOR: res = reinterpret_cast<KvCFunctionFast>(entry)(objs[0], objs + 1, total - 1); break;
        default:
            res = reinterpret_cast<KvCFunctionFastWithKeywords>(entry)(objs[0], objs + 1, total - 1, nullptr);
            break;
        }
    }
    if (res == nullptr || tstate->current_exception != nullptr)
        res = _Kv_CheckFunctionResult(tstate, callable, res, nullptr);
    *out = res;
    for (int i = total - 1; i >= 0; i--) {
        KvTaggedRef w = words[i];
        words[i] = kvRefNull;
        kvRefClose(w);
    }
    kvRefClose(base[0]);
    return true;
}

}  // namespace kv
