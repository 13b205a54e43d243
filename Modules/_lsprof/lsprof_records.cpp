// Modules/_lsprof/lsprof_records.cpp: what the profiler does on each event: read the clock, open a
// call (finding or making the function's record and its record under the caller), close
// the innermost call and charge its time, and release everything at once.
//
// Recording never raises: a record that cannot be allocated is skipped and remembered in a
// flag reported later; a failing timer is reported as unraisable and reads 0.

#include "lsprof_internal.h"

#include "internal/kvtime.h"
#include "internal/ref.h"

namespace kv::lsprof {
namespace {

/// Keeps the profiled code's pending exception aside while the profiler works, so that the
/// timer and reprs run with none pending and the exception reaches its handler unchanged.
class HeldException {
public:
    HeldException() noexcept : exc_(KvErr_GetRaisedException()) {}
    ~HeldException() { KvErr_SetRaisedException(exc_); }
    HeldException(const HeldException &) = delete;
    HeldException &operator=(const HeldException &) = delete;

private:
    KvObject *exc_;
};

/// The clock: nanoseconds, or the timer's own units when it counts them. May run Kavrel code.
int64_t profNow(ProfilerRecord *p) noexcept {
    if (p->timer == nullptr) {
        KvTime_t now;
        return KvTime_PerfCounterRaw(&now) < 0 ? 0 : now;
    }
    Ref timer = Ref::borrow(p->timer);  // the timer may drop the profiler's reference to itself
    ++p->timer_depth;
    Ref reading{KvObject_CallNoArgs(timer.get())};
    --p->timer_depth;
    int64_t value = 0;
    if (reading) {
        int status = timerCountsUnits(p) ? KvLong_AsInt64(reading.get(), &value)
                                         : _KvTime_FromSecondsObject(&value, reading.get(), KvTime_ROUND_FLOOR);
        if (status == 0) return value;
    }
    KvErr_FormatUnraisable("Exception ignored while calling _lsprof timer %R", timer.get());
    return 0;
}

/// "<module.name>" for a module's function, "<name>" for one of builtins, or the repr of the
/// method found on the bound object's type. New reference, or null with the error set.
KvObject *profUserObject(KvObject *callable) noexcept {
    if (!KvCFunction_Check(callable)) return Kv_NewRef(callable);
    auto *fn = reinterpret_cast<KvCFunctionObject *>(callable);
    const char *name = fn->m_ml->ml_name;
    KvObject *module = fn->m_module;
    if (fn->m_self == nullptr) {
        Ref moduleName;
        if (module != nullptr && KvUnicode_Check(module)) {
            moduleName = Ref::borrow(module);
        } else if (module != nullptr && KvModule_Check(module)) {
            moduleName.reset(KvModule_GetNameObject(module));
            if (!moduleName) KvErr_Clear();
        }
        if (moduleName && KvUnicode_Check(moduleName.get()) &&
            KvUnicode_CompareWithASCIIString(moduleName.get(), "builtins") != 0)
            return KvUnicode_FromFormat("<%U.%s>", moduleName.get(), name);
        return KvUnicode_FromFormat("<%s>", name);
    }
    // A bound built-in method: prefer how its type shows it ("<method 'append' of 'list'
    // objects>"), so that calls on every instance of the type read alike.
    if (Ref nameObj{KvUnicode_FromString(name)}) {
        if (KvObject *found = _KvType_Lookup(KV_TYPE(fn->m_self), nameObj.get())) {
            Ref keep = Ref::borrow(found);  // the repr may run code that changes the type
            if (KvObject *r = KvObject_Repr(keep.get())) return r;
        }
    }
    KvErr_Clear();
    if (module != nullptr && KvUnicode_Check(module))
        return KvUnicode_FromFormat("<built-in method %S.%s>", module, name);
    return KvUnicode_FromFormat("<built-in method %s>", name);
}

/// Counts one return in a function's or a caller pair's statistics.
template <class Stats>
void countReturn(Stats *s, int64_t total, int64_t inlineTime) noexcept {
    if (--s->rec_level == 0)
        s->total_time += total;  // recursive activations are inside the outermost one's time
    else
        ++s->rec_call_count;
    s->inline_time += inlineTime;
    ++s->call_count;
}

void profStop(ProfilerRecord *p, ActiveCallRecord *ctx, FunctionStatsRecord *entry) noexcept {
    int64_t total = profNow(p) - ctx->start;
    int64_t inlineTime = total - ctx->sub_time;
    ActiveCallRecord *caller = ctx->previous;
    if (caller != nullptr) caller->sub_time += total;
    p->current = caller;
    countReturn(entry, total, inlineTime);
    if ((p->flags & kSubcalls) && caller != nullptr) {
        auto *sub = reinterpret_cast<CallerStatsRecord *>(
            RotTree_Find(&caller->entry->callees, reinterpret_cast<uintptr_t>(entry)));
        if (sub != nullptr) countReturn(sub, total, inlineTime);
    }
}

int freeCallerRecord(RotNode *node, void *) noexcept {
    KvMem_Free(node);
    return 0;
}

int freeFunctionRecord(RotNode *node, void *) noexcept {
    auto *entry = reinterpret_cast<FunctionStatsRecord *>(node);
    RotTree_Walk(entry->callees, freeCallerRecord, nullptr);
    Kv_DECREF(entry->user_obj);
    KvMem_Free(entry);
    return 0;
}

void freeContexts(ActiveCallRecord *ctx) noexcept {
    while (ctx != nullptr) {
        ActiveCallRecord *next = ctx->previous;
        KvMem_Free(ctx);
        ctx = next;
    }
}

}  // namespace

void profEnter(ProfilerRecord *p, uintptr_t key, KvObject *userObj) noexcept {
    if (p->timer_depth > 0) return;
    HeldException held;
    auto *entry = reinterpret_cast<FunctionStatsRecord *>(RotTree_Find(&p->entries, key));
    if (entry == nullptr) {
        // The user object first: making it may run Kavrel code, which may record calls of
        // its own, so the tree is searched again before the new record goes in.
        Ref user{profUserObject(userObj)};
        if (!user) {
            KvErr_Clear();
            p->flags |= kOutOfMemory;
            return;
        }
        entry = reinterpret_cast<FunctionStatsRecord *>(RotTree_Find(&p->entries, key));
        if (entry == nullptr) {
            entry = static_cast<FunctionStatsRecord *>(KvMem_Calloc(1, sizeof(FunctionStatsRecord)));
            if (entry == nullptr) {
                p->flags |= kOutOfMemory;
                return;
            }
            entry->node.key = key;
            entry->user_obj = user.release();
            RotTree_Insert(&p->entries, &entry->node);
        }
    }
    ActiveCallRecord *ctx = p->free_contexts;
    if (ctx != nullptr) {
        p->free_contexts = ctx->previous;
    } else if ((ctx = static_cast<ActiveCallRecord *>(KvMem_Malloc(sizeof(ActiveCallRecord)))) == nullptr) {
        p->flags |= kOutOfMemory;
        return;
    }
    ctx->entry = entry;
    ctx->sub_time = 0;
    ctx->previous = p->current;
    p->current = ctx;
    ++entry->rec_level;
    if ((p->flags & kSubcalls) && ctx->previous != nullptr) {
        FunctionStatsRecord *caller = ctx->previous->entry;
        auto calleeKey = reinterpret_cast<uintptr_t>(entry);
        auto *sub = reinterpret_cast<CallerStatsRecord *>(RotTree_Find(&caller->callees, calleeKey));
        if (sub == nullptr) {
            sub = static_cast<CallerStatsRecord *>(KvMem_Calloc(1, sizeof(CallerStatsRecord)));
            if (sub != nullptr) {
                sub->node.key = calleeKey;
                RotTree_Insert(&caller->callees, &sub->node);
            } else {
                p->flags |= kOutOfMemory;  // the call itself is still recorded
            }
        }
        if (sub != nullptr) ++sub->rec_level;
    }
    ctx->start = profNow(p);  // last, so that the bookkeeping above is not charged to the call
}

void profLeave(ProfilerRecord *p, uintptr_t key) noexcept {
    if (p->timer_depth > 0 || p->current == nullptr) return;
    HeldException held;
    ActiveCallRecord *ctx = p->current;
    // The event's function need not be the innermost open call (profiling may have begun
    // inside it); the innermost call is closed either way.
    if (auto *entry = reinterpret_cast<FunctionStatsRecord *>(RotTree_Find(&p->entries, key)))
        profStop(p, ctx, entry);
    else
        p->current = ctx->previous;
    ctx->previous = p->free_contexts;
    p->free_contexts = ctx;
}

void profCloseOpenCalls(ProfilerRecord *p) noexcept {
    while (ActiveCallRecord *ctx = p->current) {
        if (ctx->entry != nullptr)
            profStop(p, ctx, ctx->entry);
        else
            p->current = ctx->previous;
        KvMem_Free(ctx);
    }
}

void profFreeAll(ProfilerRecord *p) noexcept {
    // Detached first: releasing a user object may run code that looks at the profiler.
    RotNode *entries = p->entries;
    ActiveCallRecord *current = p->current, *freeList = p->free_contexts;
    p->entries = nullptr;
    p->current = p->free_contexts = nullptr;
    RotTree_Walk(entries, freeFunctionRecord, nullptr);
    freeContexts(current);
    freeContexts(freeList);
}

KvObject *profBuiltinBehind(KvObject *callable, KvObject *selfArg, KvObject *missing) noexcept {
    if (KvCFunction_Check(callable)) return Kv_NewRef(callable);
    if (KV_TYPE(callable) != &KvMethodDescr_Type || selfArg == missing) return nullptr;
    KvObject *bound = KV_TYPE(callable)->tp_descr_get(callable, selfArg, reinterpret_cast<KvObject *>(KV_TYPE(selfArg)));
    if (bound == nullptr) {
        KvErr_Clear();
        return nullptr;
    }
    if (KvCFunction_Check(bound)) return bound;
    Kv_DECREF(bound);
    return nullptr;
}

}  // namespace kv::lsprof
