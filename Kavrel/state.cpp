// Kavrel/state.cpp: the runtime record, interpreters and thread states: creation,
// linking, lookup, clearing and freeing.
// Invariant: interpreter and thread lists change only under the runtime lock; the first
// interpreter is the runtime's embedded main interpreter and is never freed.

#include "internal/state.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "dictobject.h"
#include "internal/legacy_tracing.h"
#include "internal/monitoring_engine.h"
#include "errors.h"
#include "kvmem.h"
#include "abstract.h"
#include "longobject.h"
#include "tolvane/crossinterp.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/obmalloc.h"
#include "frameobject.h"
#include "traceback.h"
#include "internal/frame.h"
#include "internal/sysmodule.h"
#include "sysmodule.h"
#include "internal/gil.h"
#include "internal/lifecycle.h"
#include "internal/lock.h"

extern "C" {
// Its own section, so that a debugger in another process finds it in the library file.
KV_EXPORT constinit KvProcessRuntime _KvRuntime __attribute__((section("KvRuntime"), used)){};
KV_EXPORT constinit thread_local KvThreadState *_Kv_tss_tstate KV_TLS_INITIAL_EXEC = nullptr;
}

void kv::RuntimeLock::lock() noexcept {
    while (locked.exchange(1, std::memory_order_acquire) != 0) sched_yield();
}

namespace kv {
namespace {

uint32_t currentThreadId() noexcept { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Set once the record has been used, so that a second start-up restores it first.
bool runtimeRecordUsed = false;
// Whether the main interpreter's record has been handed out since the runtime record was
// last in its initial image. Until then it needs no restoring: clearing its tens of KiB
// would only touch pages that the run may never use.
bool mainInterpreterUsed = false;

class RuntimeLockGuard {
public:
    explicit RuntimeLockGuard(KvProcessRuntime *rt) noexcept : rt_(rt) { rt_->interpreters_mutex.lock(); }
    ~RuntimeLockGuard() { rt_->interpreters_mutex.unlock(); }
    RuntimeLockGuard(const RuntimeLockGuard &) = delete;
    RuntimeLockGuard &operator=(const RuntimeLockGuard &) = delete;

private:
    KvProcessRuntime *rt_;
};

// A short pause for a thread that waits on another's pass or claim; the caller's thread
// state is detached meanwhile when `release` is set, since the other thread may need its lock.
void pauseForOthers(bool release) noexcept {
    KvThreadState *saved = release && _KvThreadState_GET() ? KvEval_SaveThread() : nullptr;
    struct timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    if (saved) KvEval_RestoreThread(saved);
}

// The passes the calling thread holds (runtime lock held to change them). A thread that is
// parked for good gives them back: the interpreters they are on could never be ended
// otherwise, since a claim waits for every pass. Past the table's size a pass is not noted
// and stays out.
constexpr int kMaxHeldPasses = 16;
thread_local KvInterpreterState *heldPasses[kMaxHeldPasses];
thread_local int heldPassCount = 0;

void notePass(KvInterpreterState *interp) noexcept {
    if (heldPassCount < kMaxHeldPasses) heldPasses[heldPassCount++] = interp;
}

void forgetPass(KvInterpreterState *interp) noexcept {
    for (int i = heldPassCount - 1; i >= 0; i--) {
        if (heldPasses[i] == interp) {
            heldPasses[i] = heldPasses[--heldPassCount];
            return;
        }
    }
}

// How many of its passes on interp the calling thread has noted (runtime lock held).
int64_t passesHeldHere(KvInterpreterState *interp) noexcept {
    int64_t n = 0;
    for (int i = 0; i < heldPassCount; i++) n += heldPasses[i] == interp ? 1 : 0;
    return n;
}

// Gives the calling thread a pass on interp (runtime lock held).
void givePass(KvInterpreterState *interp) noexcept {
    interp->outside_passes++;
    notePass(interp);
}

// The listed interpreter with the id, or null (runtime lock held; a negative id names none).
KvInterpreterState *listedInterpreter(int64_t requested) noexcept {
    if (requested < 0) return nullptr;
    for (KvInterpreterState *i = _KvRuntime.interpreters_head; i; i = i->next)
        if (i->id == requested) return i;
    return nullptr;
}

// Whether finalisation is ending sub-interpreters and interp is one (runtime lock held): a
// pass taken on it then could hold finalisation up for good.
bool closingSub(const KvInterpreterState *interp) noexcept {
    return _KvRuntime.subinterpreters_closing && interp != _KvRuntime.interpreters_main;
}

void raiseNotFound(int64_t requested) noexcept {
    KvObject *type = KvExc_InterpreterNotFoundError ? KvExc_InterpreterNotFoundError : KvExc_RuntimeError;
    KvErr_Format(type, "unrecognized interpreter ID %lld", static_cast<long long>(requested));
}

KvStatus okStatus() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
KvStatus errorStatus(const char *origin, const char *msg) noexcept { return KvStatus{1, origin, msg, 0}; }

// A sub-interpreter record lives in a raw block; the word before the record holds the
// block's address.
KvInterpreterState *allocInterpreter() noexcept {
    size_t size = sizeof(KvInterpreterState) + 15 + sizeof(void *);
    void *raw = KvMem_RawCalloc(1, size);
    if (!raw) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(raw) + sizeof(void *);
    p = (p + 15) & ~uintptr_t{15};
    reinterpret_cast<void **>(p)[-1] = raw;
    return std::construct_at(reinterpret_cast<KvInterpreterState *>(p));
}

// Drops one hold on a sub-interpreter's record and frees it with the last (the embedded main
// interpreter is never freed).
void dropInterpreterMemory(KvInterpreterState *interp) noexcept {
    if (interp == &_KvRuntime.main_interpreter) return;
    if (interp->memory_holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    void *raw = reinterpret_cast<void **>(interp)[-1];
    std::destroy_at(interp);
    KvMem_RawFree(raw);
}

void initInterpreter(KvInterpreterState *interp, KvProcessRuntime *runtime, int64_t id,
                     KvInterpreterState *next) noexcept {
    interp->whence = 0;
    interp->id = id;
    interp->runtime = runtime;
    interp->next = next;
    interp->threads_preallocated.store(&interp->initial_thread, std::memory_order_release);
    interp->id_refcount.store(0);
    _KvGC_InitState(&interp->gc);
    _KvTaskLink_InitHead(&interp->asyncloop_tasks_head);
    interp->code_object_generation = 0;
    interp->initialized = 1;
}

void freeChunkRaw(KvDataStackChunk *chunk) noexcept {
    KvArenaAllocatorRecord arena;
    KvObject_GetArenaAllocator(&arena);
    if (arena.free) arena.free(arena.ctx, chunk, chunk->size);
}

void freeDataStack(KvThreadState *tstate) noexcept {
    KvDataStackChunk *chunk = tstate->datastack_chunk;
    tstate->datastack_chunk = nullptr;
    while (chunk) {
        KvDataStackChunk *prev = chunk->previous;
        freeChunkRaw(chunk);
        chunk = prev;
    }
    if (tstate->datastack_cached_chunk) {
        freeChunkRaw(tstate->datastack_cached_chunk);
        tstate->datastack_cached_chunk = nullptr;
    }
    tstate->datastack_top = tstate->datastack_limit = nullptr;
}

// Hands a dying thread's pending event-loop tasks to its interpreter, so that they stay
// findable (and unlinkable) after the thread state's record is gone. The lock is taken
// with detaching: the thread may wait for it without blocking others.
void spliceTasksToInterpreter(KvThreadState *tstate, KvInterpreterState *interp) noexcept {
    KvTaskLink *from = &tstate->asyncloop_tasks_head;
    if (_KvTaskLink_IsEmpty(from)) return;
    KvMutex_Lock(&interp->asyncloop_tasks_mutex);
    KvTaskLink *to = &interp->asyncloop_tasks_head;
    if (to->next == nullptr) _KvTaskLink_InitHead(to);
    KvTaskLink *first = from->next;
    KvTaskLink *last = from->prev;
    KvTaskLink *tail = to->prev;
    tail->next = first;
    first->prev = tail;
    last->next = to;
    to->prev = last;
    _KvTaskLink_InitHead(from);
    KvMutex_Unlock(&interp->asyncloop_tasks_mutex);
}

// Tasks that outlive their interpreter must not unlink themselves from its freed record:
// each left on the list is cut loose (both links null, as for a task never linked).
void detachOrphanTasks(KvInterpreterState *interp) noexcept {
    KvTaskLink *head = &interp->asyncloop_tasks_head;
    if (head->next == nullptr) return;
    KvMutex_Lock(&interp->asyncloop_tasks_mutex);
    KvTaskLink *node = head->next;
    while (node != head) {
        KvTaskLink *next = node->next;
        node->next = node->prev = nullptr;
        node = next;
    }
    _KvTaskLink_InitHead(head);
    KvMutex_Unlock(&interp->asyncloop_tasks_mutex);
}

// The part of deletion after unlinking: the thread's own slot, the lock's memory of its
// last holder, the data stack.
void finishDelete(KvThreadState *tstate) noexcept {
    if (_Kv_tss_gilstate == tstate) {
        _Kv_tss_gilstate = nullptr;
        tstate->status &= ~kKvTstateBoundGilstate;
    }
    _KvEval_ForgetHolder(tstate);
    if (tstate->status & kKvTstateBound) tstate->status |= kKvTstateUnbound;
    freeDataStack(tstate);
    tstate->status |= kKvTstateDeleted;
}

// Unlinks the state from its interpreter and frees its data stack; the record stays.
void deleteCommon(KvThreadState *tstate) noexcept {
    KvInterpreterState *interp = tstate->interp;
    if (!interp) _Kv_FatalErrorFunc("tstate_delete_common", "NULL interpreter");
    spliceTasksToInterpreter(tstate, interp);
    {
        RuntimeLockGuard guard(interp->runtime);
        if (tstate->prev) tstate->prev->next = tstate->next;
        else interp->threads_head = tstate->next;
        if (tstate->next) tstate->next->prev = tstate->prev;
        tstate->prev = tstate->next = nullptr;
        KvThreadState *running = tstate;
        __atomic_compare_exchange_n(&interp->threads_main, &running, nullptr, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    finishDelete(tstate);
}

// Whether the record may still be used by an OS thread of its own that finalisation left
// behind: that thread drops the second reference when it finds itself shutting down.
bool ownedByOtherLiveThread(KvThreadState *tstate) noexcept {
    return (tstate->status & kKvTstateBound) && tstate->attach_state == kKvTstateShuttingDown &&
           tstate->thread_id != currentThreadId();
}

void releaseRecord(KvThreadState *tstate) noexcept {
    if (ownedByOtherLiveThread(tstate)) _KvThreadState_DropRecordRef(tstate);
    else _KvThreadState_FreeMemory(tstate);
}

// Verbose clearing shows an exception a thread state still holds. The printer works on the
// calling thread, so the exception is moved there for the print and the caller's own pending
// exception is put back afterwards. May run Kavrel code.
void printLeftException(KvThreadState *tstate) noexcept {
    KvThreadState *current = _KvThreadState_GET();
    if (!current) return;
    if (current == tstate) {
        KvErr_PrintEx(1);
        return;
    }
    KvObject *left = tstate->current_exception;
    tstate->current_exception = nullptr;
    KvObject *saved = KvErr_GetRaisedException();
    KvErr_SetRaisedException(left);
    KvErr_PrintEx(1);
    KvErr_SetRaisedException(saved);
}

}  // namespace
}  // namespace kv

extern "C" {

KvStatus _KvRuntimeState_Init(KvProcessRuntime *runtime) KV_NOEXCEPT {
    if (kv::runtimeRecordUsed) {
        // A second start-up in this process: back to the record's initial image.
        std::destroy_at(runtime);
        std::construct_at(runtime);
        kv::mainInterpreterUsed = false;
    }
    kv::runtimeRecordUsed = true;
    runtime->thread_support_initialized = 1;
    runtime->main_thread = kv::currentThreadId();
    runtime->interpreters_next_id = 0;
    if (runtime == &_KvRuntime) _KvRemoteDebug_PublishRecord();   // the cookie goes in last
    return kv::okStatus();
}

void _KvRuntimeState_Fini(KvProcessRuntime *runtime) KV_NOEXCEPT {
    runtime->interpreters_head = nullptr;
    runtime->interpreters_main = nullptr;
    runtime->main_tstate = nullptr;
    runtime->gilstate_interp = nullptr;
}

KvStatus _KvInterpreterState_New(KvThreadState *tstate, KvInterpreterState **pinterp) KV_NOEXCEPT {
    return _KvInterpreterState_NewMarked(tstate, pinterp, 0);
}

KvStatus _KvInterpreterState_NewMarked(KvThreadState *tstate, KvInterpreterState **pinterp, int creating) KV_NOEXCEPT {
    *pinterp = nullptr;
    if (tstate && _KvSys_AuditThread(tstate, "tolvane.KvInterpreterState_New", nullptr) < 0)
        return kv::errorStatus("_KvInterpreterState_New", "sys.audit failed");
    KvProcessRuntime *runtime = &_KvRuntime;
    KvInterpreterState *interp = nullptr;
    runtime->interpreters_mutex.lock();
    int64_t id = runtime->interpreters_next_id;
    if (id < 0) {
        runtime->interpreters_mutex.unlock();
        return kv::errorStatus("_KvInterpreterState_New", "failed to get an interpreter ID");
    }
    // Finalisation waits for every sub-interpreter being made: new ones would keep it waiting.
    if (creating && runtime->subinterpreters_closing) {
        runtime->interpreters_mutex.unlock();
        return kv::errorStatus("_KvInterpreterState_New", "the runtime is finalizing");
    }
    runtime->interpreters_next_id = id + 1;
    KvInterpreterState *old_head = runtime->interpreters_head;
    if (old_head == nullptr) {
        interp = &runtime->main_interpreter;
        // The embedded record may hold the leftovers of an earlier runtime, or collector
        // lists set up for objects made before any interpreter existed.
        if (kv::mainInterpreterUsed || interp->gc.young_head != nullptr) {
            std::destroy_at(interp);
            std::construct_at(interp);
        }
        kv::mainInterpreterUsed = true;
        runtime->interpreters_main = interp;
    } else {
        interp = kv::allocInterpreter();
        if (!interp) {
            runtime->interpreters_mutex.unlock();
            return kv::errorStatus("_KvInterpreterState_New", "memory allocation failed");
        }
    }
    runtime->interpreters_head = interp;
    kv::initInterpreter(interp, runtime, id, old_head);
    // Listed from here on: the mark keeps its users and finalisation away until it is made.
    interp->end_claimed = 0;
    interp->outside_passes = 0;
    interp->creating = creating && old_head ? 1 : 0;
    runtime->interpreters_mutex.unlock();
    *pinterp = interp;
    return kv::okStatus();
}

KvInterpreterState *KvInterpreterState_New(void) KV_NOEXCEPT {
    KvInterpreterState *interp = nullptr;
    KvStatus st = _KvInterpreterState_New(_KvThreadState_GET(), &interp);
    if (st.kind != 0) _Kv_FatalErrorFunc(st.origin, st.message);
    return interp;
}

KvThreadState *_KvThreadState_New(KvInterpreterState *interp, int origin) KV_NOEXCEPT {
    KvThreadState *tstate = interp->threads_preallocated.exchange(nullptr);
    if (!tstate) {
        void *mem = KvMem_RawCalloc(1, sizeof(KvThreadState));
        if (!mem) return nullptr;
        tstate = std::construct_at(static_cast<KvThreadState *>(mem));
    }
    kv::RuntimeLockGuard guard(interp->runtime);
    if (tstate->status & kKvTstateInitialized)
        _Kv_FatalErrorFunc("init_threadstate", "thread state already initialized");
    tstate->id = ++interp->next_unique_id;
    tstate->interp = interp;
    tstate->eval_breaker = static_cast<uintptr_t>(interp->instrumentation_version.load());
    tstate->origin = origin;
    tstate->recursion_limit = interp->recursion_limit;
    tstate->recursion_remaining = interp->recursion_limit;
    tstate->exc_info = &tstate->exc_state;
    _KvTaskLink_InitHead(&tstate->asyncloop_tasks_head);
    tstate->gilstate_counter = 1;
    tstate->status |= kKvTstateInitialized;
    tstate->next = interp->threads_head;
    if (interp->threads_head) interp->threads_head->prev = tstate;
    interp->threads_head = tstate;
    return tstate;
}

void _KvThreadState_Bind(KvThreadState *tstate) KV_NOEXCEPT {
    // Deallocation and recursion checks compare the stack pointer with the soft limit, so the
    // bounds of the calling thread's stack are set before any code runs on it.
    _Kv_InitializeRecursionLimits(tstate);
    _KvThreadState_BindToOsThread(tstate);
}

KvThreadState *_KvThreadState_NewBound(KvInterpreterState *interp, int origin) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_New(interp, origin);
    if (tstate) _KvThreadState_Bind(tstate);
    return tstate;
}

KvThreadState *KvThreadState_New(KvInterpreterState *interp) KV_NOEXCEPT {
    return _KvThreadState_NewBound(interp, 0);
}

int _KvThreadState_EnterMain(KvThreadState *caller, KvMainInterpreterStay *stay) KV_NOEXCEPT {
    stay->caller = caller;
    stay->temp = nullptr;
    stay->own_lock = 0;
    KvInterpreterState *main = _KvRuntime.interpreters_main;
    if (main == nullptr || caller == nullptr || caller->interp == main) return 0;
    // The caller's interpreter is not ended while its thread is away: what the thread brings
    // along lives there, and so does the state it comes back to. A pass keeps finalisation
    // off it until the thread is back; an interpreter already claimed for ending refuses.
    KvInterpreterState *own = caller->interp;
    {
        kv::RuntimeLockGuard guard(&_KvRuntime);
        if (own->end_claimed == kKvEndFinal) {
            KvErr_SetString(KvExc_KavrelFinalizationError,
                            "cannot enter the main interpreter at interpreter finalization");
            return -1;
        }
        kv::givePass(own);
    }
    KvThreadState *temp = _KvThreadState_NewBound(main, 0);
    if (temp == nullptr) {
        _KvInterpreterState_DropPass(own);
        KvErr_NoMemory();
        return -1;
    }
    stay->temp = temp;
    stay->own_lock = caller->interp->own_gil != 0;
    if (stay->own_lock) {
        _KvThreadState_Detach(caller);
        _KvThreadState_Attach(temp);
    } else {
        KvThreadState_Swap(temp);
    }
    return 0;
}

void _KvThreadState_LeaveMain(KvMainInterpreterStay *stay) KV_NOEXCEPT {
    KvThreadState *temp = stay->temp;
    if (temp == nullptr) return;
    KvThreadState_Clear(temp);
    if (stay->own_lock) {
        _KvThreadState_Detach(temp);
        _KvThreadState_Attach(stay->caller);
    } else {
        KvThreadState_Swap(stay->caller);
    }
    KvThreadState_Delete(temp);
    stay->temp = nullptr;
    _KvInterpreterState_DropPass(stay->caller->interp);
}

KvThreadState *_KvThreadState_Prealloc(KvInterpreterState *interp) KV_NOEXCEPT { return _KvThreadState_New(interp, 0); }

void _KvThreadState_Init(void) KV_NOEXCEPT {
    _Kv_FatalErrorFunc("_KvThreadState_Init", "_KvThreadState_Init() is for internal use only");
}

void _KvThreadState_FreeMemory(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    const bool holds = tstate->holds_interp_memory != 0;
    if (interp && tstate == &interp->initial_thread) {
        std::destroy_at(tstate);
        std::construct_at(tstate);
        interp->threads_preallocated.exchange(tstate);
    } else {
        std::destroy_at(tstate);
        KvMem_RawFree(tstate);
    }
    if (holds) kv::dropInterpreterMemory(interp);
}

void KvThreadState_Clear(KvThreadState *tstate) KV_NOEXCEPT {
    tstate->status |= kKvTstateClearing;
    const bool verbose = tstate->interp && tstate->interp->config.verbose > 0;
    if (verbose) {
        if (tstate->current_frame != tstate->base_frame)
            std::fputs("KvThreadState_Clear: warning: thread still has a frame\n", stderr);
        if (tstate->current_exception) {
            std::fputs("KvThreadState_Clear: warning: thread has an exception set\n", stderr);
            kv::printLeftException(tstate);
        }
    }
    // The sentinel's death removes this thread's dicts from every thread-local object; the
    // key goes first so that nothing finds the thread's entries meanwhile.
    Kv_CLEAR(tstate->local_dict_key);
    Kv_CLEAR(tstate->local_sentinel);
    Kv_CLEAR(tstate->delete_later);
    Kv_CLEAR(tstate->critical_section);
    Kv_CLEAR(tstate->asyncloop_running_loop);
    Kv_CLEAR(tstate->asyncloop_running_task);
    Kv_CLEAR(tstate->dict);
    KvObject *async = tstate->async_exc.exchange(nullptr);
    Kv_XDECREF(async);
    Kv_CLEAR(tstate->current_exception);
    Kv_CLEAR(tstate->exc_state.exc_value);
    if (verbose && tstate->exc_info != &tstate->exc_state)
        std::fputs("KvThreadState_Clear: warning: thread still has a generator\n", stderr);
    _KvLegacy_ForgetThread(tstate);
    Kv_CLEAR(tstate->c_profileobj);
    Kv_CLEAR(tstate->c_traceobj);
    Kv_CLEAR(tstate->async_gen_firstiter);
    Kv_CLEAR(tstate->async_gen_finalizer);
    Kv_CLEAR(tstate->context);
    Kv_CLEAR(tstate->extra_ref);
    tstate->status |= kKvTstateCleared;
}

void KvThreadState_Delete(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "KvThreadState_Delete");
    if (tstate == _KvThreadState_GET()) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "tstate %p is still current", static_cast<void *>(tstate));
        _Kv_FatalErrorFunc("tstate_delete_common", msg);
    }
    kv::deleteCommon(tstate);
    _KvThreadState_FreeMemory(tstate);
}

void KvThreadState_DeleteCurrent(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "_KvThreadState_DeleteCurrent");
    _Kv_tss_tstate = nullptr;
    _Kv_tss_interp = nullptr;
    tstate->status &= ~kKvTstateActive;
    KvInterpreterState *interp = tstate->interp;
    kv::deleteCommon(tstate);
    if (_KvEval_GilHeld(interp)) _KvEval_DropGIL(interp, tstate, 1);
    _KvThreadState_FreeMemory(tstate);
}

void KvInterpreterState_Clear(KvInterpreterState *interp) KV_NOEXCEPT {
    // A failing audit hook cannot stop the clearing.
    if (KvThreadState *current = _KvThreadState_GET()) {
        if (_KvSys_AuditThread(current, "tolvane.KvInterpreterState_Clear", nullptr) < 0) KvErr_Clear();
    }
    // Thread states first: their exceptions and dicts may refer to modules.
    for (KvThreadState *t = interp->threads_head; t; t = t->next) KvThreadState_Clear(t);
    KvThreadState *current = _KvThreadState_GET();
    bool own = current && current->interp == interp;
    if (own) current->status &= ~kKvTstateCleared;
    _KvMonitoring_ClearInterpreter(interp);
    Kv_CLEAR(interp->dict);
    Kv_CLEAR(interp->modules);
    // The sys and builtins dicts go last: finalisers run while they are being released.
    if (interp->sysdict) KvDict_Clear(interp->sysdict);
    if (interp->builtins) KvDict_Clear(interp->builtins);
    Kv_CLEAR(interp->sysdict);
    Kv_CLEAR(interp->builtins);
    interp->instrumentation_version.store(0);
    if (own) {
        __atomic_store_n(&current->eval_breaker, uintptr_t{0}, __ATOMIC_SEQ_CST);
        current->status |= kKvTstateCleared;
    }
}

void KvInterpreterState_Delete(KvInterpreterState *interp) KV_NOEXCEPT {
    KvThreadState *current = _KvThreadState_GET();
    bool heldByCaller = false;
    if (current && current->interp == interp) {
        heldByCaller = current->holds_gil != 0;
        _Kv_tss_tstate = nullptr;
        _Kv_tss_interp = nullptr;
        current->attach_state = kKvTstateDetached;
        current->holds_gil = 0;
    }
    while (KvThreadState *t = interp->threads_head) {
        if (t == _KvThreadState_GET()) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "tstate %p is still current", static_cast<void *>(t));
            _Kv_FatalErrorFunc("zapthreads", msg);
        }
        kv::deleteCommon(t);
        kv::releaseRecord(t);
    }
    // The lock goes free for good: threads still waiting for it find themselves shutting
    // down when they get it.
    // A sub-interpreter shares the main lock: it is released only when its own thread state
    // held it, never on behalf of another thread.
    kv::detachOrphanTasks(interp);
    bool isMain = interp == (interp->runtime ? interp->runtime : &_KvRuntime)->interpreters_main;
    if ((isMain || heldByCaller) && _KvEval_GilHeld(interp)) _KvEval_DropGIL(interp, nullptr, 1);
    _KvEval_FiniPendingCalls(interp);
    _KvObmalloc_ReleaseInterp(interp);
    KvProcessRuntime *runtime = interp->runtime ? interp->runtime : &_KvRuntime;
    {
        kv::RuntimeLockGuard guard(runtime);
        KvInterpreterState **p = &runtime->interpreters_head;
        while (*p && *p != interp) p = &(*p)->next;
        if (!*p) _Kv_FatalErrorFunc("KvInterpreterState_Delete", "NULL interpreter");
        if (interp->threads_head) _Kv_FatalErrorFunc("KvInterpreterState_Delete", "remaining threads");
        *p = interp->next;
        if (runtime->interpreters_main == interp) {
            if (runtime->interpreters_head)
                _Kv_FatalErrorFunc("KvInterpreterState_Delete", "remaining subinterpreters");
            runtime->interpreters_main = nullptr;
        }
    }
    // A sub-interpreter's own lock goes back for reuse (the main one is static).
    if (!isMain && interp->own_gil) _KvEval_FiniGIL(interp);
    kv::dropInterpreterMemory(interp);
}

void _Kv_EnsureTstateNotNULL(KvThreadState *tstate, const char *func) KV_NOEXCEPT {
    if (!tstate) _Kv_FatalErrorFunc(func, kKvNoTstateMessage);
}

KvThreadState *KvThreadState_Get(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvThreadState_Get");
    return tstate;
}

KvThreadState *KvThreadState_GetUnchecked(void) KV_NOEXCEPT { return _KvThreadState_GET(); }
KvThreadState *_KvThreadState_UncheckedGet(void) KV_NOEXCEPT { return _KvThreadState_GET(); }

KvThreadState *KvThreadState_Swap(KvThreadState *tstate) KV_NOEXCEPT {
    KvThreadState *old = _KvThreadState_GET();
    if (old) _KvThreadState_Detach(old);
    if (tstate) _KvThreadState_Attach(tstate);
    return old;
}

KvInterpreterState *KvInterpreterState_Get(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "KvInterpreterState_Get");
    return tstate->interp;
}

KvInterpreterState *KvInterpreterState_Head(void) KV_NOEXCEPT { return _KvRuntime.interpreters_head; }
KvInterpreterState *KvInterpreterState_Main(void) KV_NOEXCEPT { return _KvRuntime.interpreters_main; }
KvInterpreterState *_KvInterpreterState_Main(void) KV_NOEXCEPT { return _KvRuntime.interpreters_main; }
KvInterpreterState *KvInterpreterState_Next(KvInterpreterState *interp) KV_NOEXCEPT { return interp->next; }
KvThreadState *KvInterpreterState_ThreadHead(KvInterpreterState *interp) KV_NOEXCEPT {
    return interp->threads_head;
}
KvThreadState *KvThreadState_Next(KvThreadState *tstate) KV_NOEXCEPT { return tstate->next; }
KvInterpreterState *KvThreadState_GetInterpreter(KvThreadState *tstate) KV_NOEXCEPT {
    return tstate->interp;
}
uint64_t KvThreadState_GetID(KvThreadState *tstate) KV_NOEXCEPT { return tstate->id; }

int64_t KvInterpreterState_GetID(KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp) {
        KvErr_SetString(KvExc_RuntimeError, "no interpreter provided");
        return -1;
    }
    return interp->id;
}

int _KvInterpreterState_IsReady(KvInterpreterState *interp) KV_NOEXCEPT { return interp->ready; }
int32_t _KvInterpreterState_GetWhence(KvInterpreterState *interp) KV_NOEXCEPT { return interp->whence; }

KvObject *KvInterpreterState_GetDict(KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp->dict) {
        interp->dict = KvDict_New();
        if (!interp->dict) KvErr_Clear();
    }
    return interp->dict;
}

KvObject *KvThreadState_GetDict(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) return nullptr;
    if (!tstate->dict) {
        tstate->dict = KvDict_New();
        if (!tstate->dict) KvErr_Clear();
    }
    return tstate->dict;
}

}  // extern "C"

// ---- the per-thread data stack ---------------------------------------------------------

namespace kv {
namespace {

constexpr size_t kFirstChunkSize = 16 * 1024;

KvDataStackChunk *allocChunk(size_t size) noexcept {
    KvArenaAllocatorRecord arena;
    KvObject_GetArenaAllocator(&arena);
    void *mem = arena.alloc ? arena.alloc(arena.ctx, size) : nullptr;
    if (!mem) return nullptr;
    auto *chunk = static_cast<KvDataStackChunk *>(mem);
    chunk->previous = nullptr;
    chunk->size = size;
    chunk->top = 0;
    return chunk;
}

void freeChunk(KvDataStackChunk *chunk) noexcept {
    KvArenaAllocatorRecord arena;
    KvObject_GetArenaAllocator(&arena);
    if (arena.free) arena.free(arena.ctx, chunk, chunk->size);
}

KvObject **chunkData(KvDataStackChunk *chunk) noexcept { return chunk->data; }

}  // namespace
}  // namespace kv

extern "C" {

KvObject **_KvThreadState_PushFrame(KvThreadState *tstate, size_t slots) KV_NOEXCEPT {
    KvObject **top = tstate->datastack_top;
    // Strictly less, as the loop's own fit test asks: a frame never ends exactly at the chunk's
    // end, so both paths agree on when a new chunk starts.
    if (top && slots < static_cast<size_t>(tstate->datastack_limit - top)) {
        tstate->datastack_top = top + slots;
        return top;
    }
    if (slots > (SIZE_MAX / sizeof(KvObject *)) - 1000) return nullptr;
    size_t need = sizeof(KvObject *) * (slots + 1000);
    size_t size = kv::kFirstChunkSize;
    while (size < need) size *= 2;
    KvDataStackChunk *chunk = tstate->datastack_cached_chunk;
    if (chunk && chunk->size >= size) {
        tstate->datastack_cached_chunk = nullptr;
    } else {
        chunk = kv::allocChunk(size);
        if (!chunk) return nullptr;
    }
    KvDataStackChunk *current = tstate->datastack_chunk;
    if (current) current->top = static_cast<uint64_t>(tstate->datastack_top - kv::chunkData(current));
    chunk->previous = current;
    chunk->top = 0;
    tstate->datastack_chunk = chunk;
    // A reused spare larger than this push needs keeps its excess idle while it is current.
    tstate->datastack_limit = reinterpret_cast<KvObject **>(reinterpret_cast<char *>(chunk) + size);
    // The root chunk skips one slot so that popping never empties it.
    KvObject **first = kv::chunkData(chunk) + (current ? 0 : 1);
    tstate->datastack_top = first + slots;
    return first;
}

void _KvThreadState_PopFrame(KvThreadState *tstate, KvObject **frame) KV_NOEXCEPT {
    KvDataStackChunk *chunk = tstate->datastack_chunk;
    if (frame != kv::chunkData(chunk) || !chunk->previous) {
        tstate->datastack_top = frame;
        return;
    }
    KvDataStackChunk *previous = chunk->previous;
    tstate->datastack_chunk = previous;
    tstate->datastack_top = kv::chunkData(previous) + previous->top;
    tstate->datastack_limit =
        reinterpret_cast<KvObject **>(reinterpret_cast<char *>(previous) + previous->size);
    if (tstate->datastack_cached_chunk) kv::freeChunk(tstate->datastack_cached_chunk);
    chunk->previous = nullptr;
    tstate->datastack_cached_chunk = chunk;
}

// The running-main mark is read by threads of other interpreters (under other locks), so it
// is read and changed atomically.
int _KvInterpreterState_IsRunningMain(KvInterpreterState *interp) KV_NOEXCEPT {
    return __atomic_load_n(&interp->threads_main, __ATOMIC_ACQUIRE) != nullptr;
}

int _KvThreadState_RunsMainProgram(KvThreadState *tstate) KV_NOEXCEPT {
    return __atomic_load_n(&tstate->interp->threads_main, __ATOMIC_ACQUIRE) == tstate;
}

void _KvInterpreterState_SetNotRunningMain(KvInterpreterState *interp) KV_NOEXCEPT {
    __atomic_store_n(&interp->threads_main, nullptr, __ATOMIC_RELEASE);
}

int _KvErr_SetInterpreterAlreadyRunning(void) KV_NOEXCEPT {
    KvErr_SetString(KvExc_InterpreterError, "interpreter already running");
    return -1;
}

int _KvInterpreterState_SetRunningMain(KvInterpreterState *interp) KV_NOEXCEPT {
    if (__atomic_load_n(&interp->threads_main, __ATOMIC_ACQUIRE)) return _KvErr_SetInterpreterAlreadyRunning();
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "_KvInterpreterState_SetRunningMain");
    if (tstate->interp != interp) {
        KvErr_SetString(KvExc_RuntimeError, "current tstate has wrong interpreter");
        return -1;
    }
    KvThreadState *expected = nullptr;
    // Another thread of the interpreter may have claimed it since the test above.
    if (!__atomic_compare_exchange_n(&interp->threads_main, &expected, tstate, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        return _KvErr_SetInterpreterAlreadyRunning();
    return 0;
}

}  // extern "C"

// ---- ids, record references and evaluation settings ------------------------------------

extern "C" {

KvThreadState *_KvThreadState_RemoveOthers(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    kv::RuntimeLockGuard guard(interp->runtime);
    KvThreadState *list = interp->threads_head;
    // Unlink tstate from the old list; what remains is the list of the others.
    if (tstate->prev) tstate->prev->next = tstate->next;
    else list = tstate->next;
    if (tstate->next) tstate->next->prev = tstate->prev;
    if (list) list->prev = nullptr;
    tstate->prev = tstate->next = nullptr;
    interp->threads_head = tstate;
    return list;
}

void _KvThreadState_DropRecordRef(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate->record_refcount.fetch_sub(1) == 1) _KvThreadState_FreeMemory(tstate);
}

KvInterpreterState *_KvInterpreterState_LookUpID(int64_t requested) KV_NOEXCEPT {
    KvInterpreterState *found;
    {
        kv::RuntimeLockGuard guard(&_KvRuntime);
        found = kv::listedInterpreter(requested);
    }
    if (!found && !KvErr_Occurred()) kv::raiseNotFound(requested);
    return found;
}

void _KvInterpreterState_IDIncref(KvInterpreterState *interp) KV_NOEXCEPT { interp->id_refcount.fetch_add(1); }

void _KvInterpreterState_IDDecref(KvInterpreterState *interp) KV_NOEXCEPT {
    (void)_KvInterpreterState_IDDecrefHolding(interp, 0);
}

int _KvInterpreterState_IDDecrefHolding(KvInterpreterState *interp, int64_t own) KV_NOEXCEPT {
    if (interp->id_refcount.fetch_sub(1) != 1 || !interp->requires_idref) return 0;
    // Only when it can be claimed now: one that runs, is held by others or is already being
    // ended is left to whoever ends it, at the latest finalisation.
    if (_KvInterpreterState_ClaimEnd(interp, own, 0) != 1) return 0;
    // The last reference to an interpreter that lives by its references: end it here, on a
    // thread state of its own, and come back to whatever ran before.
    KvThreadState *tstate = _KvThreadState_New(interp, 2);
    if (!tstate) _Kv_FatalErrorFunc("_KvInterpreterState_IDDecref", "thread state allocation failed");
    _KvThreadState_Bind(tstate);
    KvThreadState *save = _KvThreadState_GET();
    if (save) _KvThreadState_Detach(save);
    _KvThreadState_Attach(tstate);
    Kv_EndInterpreter(tstate);
    if (KvThreadState *left = _KvThreadState_GET()) _KvThreadState_Detach(left);
    if (save) _KvThreadState_Attach(save);
    return 1;
}

int _KvInterpreterState_RequiresIDRef(KvInterpreterState *interp) KV_NOEXCEPT { return interp->requires_idref; }

void _KvInterpreterState_RequireIDRef(KvInterpreterState *interp, int required) KV_NOEXCEPT {
    interp->requires_idref = required ? 1 : 0;
}

// The core loop is kept as null so that every fast path can test for "no hook" with one load;
// callers asking for the evaluator still get a function they can call.
void *_KvInterpreterState_GetEvalFrameFunc(KvInterpreterState *interp) KV_NOEXCEPT {
    if (interp->eval_frame != nullptr) return interp->eval_frame;
    return reinterpret_cast<void *>(&_KvEval_EvalFrameDefault);
}

void _KvInterpreterState_SetEvalFrameFunc(KvInterpreterState *interp, void *eval_frame) KV_NOEXCEPT {
    if (eval_frame == reinterpret_cast<void *>(&_KvEval_EvalFrameDefault)) eval_frame = nullptr;
    if (eval_frame == interp->eval_frame) return;
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) _Kv_FatalErrorFunc("KvInterpreterState_Get", "no current interpreter");
    uint8_t &counter = tstate->interp->counters.eval_frame_changes;
    if (counter < 255) counter++;
    interp->eval_frame = eval_frame;
    interp->eval_frame_allow_specialization = 0;
}

void _KvInterpreterState_SetEvalFrameAllowSpecialization(KvInterpreterState *interp, int allow) KV_NOEXCEPT {
    int value = allow ? 1 : 0;
    if (value == interp->eval_frame_allow_specialization) return;
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate) {
        uint8_t &counter = tstate->interp->counters.eval_frame_changes;
        if (counter < 255) counter++;
    }
    interp->eval_frame_allow_specialization = value;
}

int _KvInterpreterState_IsSpecializationEnabled(KvInterpreterState *interp) KV_NOEXCEPT {
    return interp->eval_frame == nullptr || interp->eval_frame_allow_specialization;
}

}  // extern "C"

// ---- handled exceptions of every thread ------------------------------------------------

extern "C" {

KvObject *_KvThread_CurrentExceptions(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "_KvThread_CurrentExceptions");
    if (KvSys_Audit("sys._current_exceptions", nullptr) < 0) return nullptr;
    KvObject *result = KvDict_New();
    if (!result) return nullptr;
    KvInterpreterState *interp = tstate->interp;
    bool failed = false;
    {
        // The walk creates objects under the runtime lock; nothing here runs Kavrel code.
        kv::RuntimeLockGuard guard(interp->runtime);
        for (KvThreadState *t = interp->threads_head; t && !failed; t = t->next) {
            KvObject *exc = _KvErr_GetTopmostException(t)->exc_value;
            KvObject *id = KvLong_FromUnsignedLong(t->thread_id);
            failed = !id || KvDict_SetItem(result, id, exc ? exc : Kv_None) < 0;
            Kv_XDECREF(id);
        }
    }
    if (failed) Kv_CLEAR(result);
    return result;
}

}  // extern "C"

// ---- the innermost frame of every thread ---------------------------------------------

namespace kv {
namespace {

/// The innermost frame of tstate that has started running its own code, or null.
KvEvalFrame *innermostCompleteFrame(KvThreadState *tstate) noexcept {
    for (KvEvalFrame *f = tstate->current_frame; f; f = f->previous)
        if (!_KvFrame_IsUnfinished(f)) return f;
    return nullptr;
}

}  // namespace
}  // namespace kv

extern "C" {

KvFrameObj *KvThreadState_GetFrame(KvThreadState *tstate) KV_NOEXCEPT {
    _Kv_EnsureTstateNotNULL(tstate, "KvThreadState_GetFrame");
    KvEvalFrame *f = kv::innermostCompleteFrame(tstate);
    if (!f) return nullptr;
    KvObject *frame = _KvFrame_EnsureFrameObject(f);
    if (!frame) {
        // The answer is "no frame"; a failed allocation must not surface as a stray error.
        KvErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<KvFrameObj *>(Kv_NewRef(frame));
}

KvObject *_KvThread_CurrentFrames(void) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    _Kv_EnsureTstateNotNULL(tstate, "_KvThread_CurrentFrames");
    if (KvSys_Audit("sys._current_frames", nullptr) < 0) return nullptr;
    KvObject *result = KvDict_New();
    if (!result) return nullptr;
    KvInterpreterState *interp = tstate->interp;
    bool failed = false;
    {
        // Other threads are detached (this one holds the interpreter lock), so their frame
        // chains stand still; the lock keeps their records from leaving the list meanwhile.
        // Creating a frame object runs no Kavrel code.
        kv::RuntimeLockGuard guard(interp->runtime);
        for (KvThreadState *t = interp->threads_head; t && !failed; t = t->next) {
            KvEvalFrame *f = kv::innermostCompleteFrame(t);
            if (!f) continue;
            KvObject *frame = _KvFrame_EnsureFrameObject(f);
            KvObject *id = frame ? KvLong_FromUnsignedLong(t->thread_id) : nullptr;
            failed = !id || KvDict_SetItem(result, id, frame) < 0;
            Kv_XDECREF(id);
        }
    }
    if (failed) Kv_CLEAR(result);
    return result;
}

}  // extern "C"

// ---- interpreter ids as objects ----------------------------------------------------------

extern "C" {

KvObject *_KvInterpreterState_GetIDObject(KvInterpreterState *interp) KV_NOEXCEPT {
    int64_t id = KvInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    return KvLong_FromLongLong(id);
}

int64_t _KvInterpreterState_ObjectToID(KvObject *idobj) KV_NOEXCEPT {
    if (!KvIndex_Check(idobj)) {
        KvErr_Format(KvExc_TypeError, "interpreter ID must be an int, got %.100s", KV_TYPE(idobj)->tp_name);
        return -1;
    }
    KvObject *index = KvNumber_Index(idobj);
    if (!index) return -1;
    long long id = KvLong_AsLongLong(index);
    Kv_DECREF(index);
    if (id == -1 && KvErr_Occurred()) return -1;
    if (id < 0) {
        KvErr_Format(KvExc_ValueError, "interpreter ID must be a non-negative int, got %R", idobj);
        return -1;
    }
    return id;
}

KvInterpreterState *_KvInterpreterState_LookUpIDObject(KvObject *requested) KV_NOEXCEPT {
    int64_t id = _KvInterpreterState_ObjectToID(requested);
    if (id < 0) return nullptr;
    return _KvInterpreterState_LookUpID(id);
}

KvInterpreterState *_KvInterpreterState_LookUpIDWithPass(int64_t requested) KV_NOEXCEPT {
    for (;;) {
        KvInterpreterState *found = nullptr;
        bool undecided = false;
        {
            kv::RuntimeLockGuard guard(&_KvRuntime);
            // One being made or ended is not there for its users; nor is any sub-interpreter
            // once finalisation ends them.
            if (KvInterpreterState *i = kv::listedInterpreter(requested); i && !kv::closingSub(i)) {
                // A claim still deciding waits for the passes out, this thread's among them when
                // it holds one already (it reads a value of that interpreter, say): waiting for
                // that claim here would wait for this thread itself, so it gets its pass at once.
                const bool tentative = i->end_claimed == kKvEndTentative;
                if (tentative && kv::passesHeldHere(i) == 0) {
                    undecided = true;
                } else if ((!i->end_claimed || tentative) && !i->creating) {
                    kv::givePass(i);
                    found = i;
                }
            }
        }
        if (found) return found;
        if (!undecided) break;
        kv::pauseForOthers(true);
    }
    kv::raiseNotFound(requested);
    return nullptr;
}

int _KvInterpreterState_TakeLeavingPass(KvInterpreterState *interp) KV_NOEXCEPT {
    for (;;) {
        {
            kv::RuntimeLockGuard guard(&_KvRuntime);
            if (interp->end_claimed == kKvEndFinal) return 0;
            // With a pass of this thread out, the claim cannot be decided before it leaves.
            if (!interp->end_claimed || kv::passesHeldHere(interp) > 0) {
                kv::givePass(interp);
                return 1;
            }
        }
        // A tentative claim falls back as soon as its holder sees this run; the lock is
        // let go meanwhile for a thread that would switch in and holds a pass.
        kv::pauseForOthers(true);
    }
}

void _KvInterpreterState_DropPass(KvInterpreterState *interp) KV_NOEXCEPT {
    kv::RuntimeLockGuard guard(&_KvRuntime);
    interp->outside_passes--;
    kv::forgetPass(interp);
}

void _KvInterpreterState_GiveBackThreadPasses(void) KV_NOEXCEPT {
    if (kv::heldPassCount == 0) return;
    kv::RuntimeLockGuard guard(&_KvRuntime);
    for (int i = 0; i < kv::heldPassCount; i++) kv::heldPasses[i]->outside_passes--;
    kv::heldPassCount = 0;
}

KvInterpreterState *_KvInterpreterState_HoldID(int64_t requested, int *passed) KV_NOEXCEPT {
    *passed = 0;
    // A thread's own interpreter is not ended under it while it runs there; once it is
    // claimed it refuses passes, so asking for one would only lose the thread its own data.
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate && tstate->interp && tstate->interp->id == requested) return tstate->interp;
    {
        kv::RuntimeLockGuard guard(&_KvRuntime);
        // Unlike a lookup for a caller that means to run there, this one does not wait
        // for a tentative claim to be decided: that claim waits for this pass in turn,
        // and the thread may already hold another pass on the interpreter.
        KvInterpreterState *i = kv::listedInterpreter(requested);
        if (i && i->end_claimed != kKvEndFinal && !i->creating && !kv::closingSub(i)) {
            kv::givePass(i);
            *passed = 1;
            return i;
        }
    }
    kv::raiseNotFound(requested);
    return nullptr;
}

int _KvInterpreterState_DeferCall(int64_t requested, int (*fn)(void *), void *arg, int32_t flags) KV_NOEXCEPT {
    auto *call = static_cast<KvDeferredCall *>(KvMem_RawMalloc(sizeof(KvDeferredCall)));
    if (!call) {
        KvErr_NoMemory();
        return -1;
    }
    *call = KvDeferredCall{nullptr, fn, arg, flags};
    bool taken = false;
    {
        // The list lives in the interpreter's record, which outlives its listing; a claimed
        // end still runs the list before it closes it.
        kv::RuntimeLockGuard guard(&_KvRuntime);
        KvInterpreterState *i = kv::listedInterpreter(requested);
        if (i && !i->creating) {
            _KvMutex_LockFast(&i->deferred_mutex, 0);
            if (!i->deferred_closed) {
                call->next = i->deferred_head;
                i->deferred_head = call;
                i->deferred_count.fetch_add(1);
                taken = true;
            }
            KvMutex_Unlock(&i->deferred_mutex);
            // Whichever of its threads looks next runs it: a sleeping one when it wakes (the
            // lock it takes back sees the count), a busy one at its next check.
            if (taken)
                for (KvThreadState *t = i->threads_head; t; t = t->next) _KvThreadState_SetBreakerBits(t, kKvCallsToDoBit);
        }
    }
    if (taken) return 0;
    KvMem_RawFree(call);
    kv::raiseNotFound(requested);
    return -1;
}

void _KvInterpreterState_FinishCreating(KvInterpreterState *interp) KV_NOEXCEPT {
    kv::RuntimeLockGuard guard(&_KvRuntime);
    interp->creating = 0;
}

int _KvInterpreterState_ClaimEnd(KvInterpreterState *interp, int64_t own, int wait) KV_NOEXCEPT {
    {
        kv::RuntimeLockGuard guard(&_KvRuntime);
        if (interp->end_claimed || interp->creating) return -1;
        // Any further pass of this thread is in use further up its own stack (a value of that
        // interpreter being rebuilt, say): waiting for it would never end, and ending the
        // interpreter under that reader is no better, so the interpreter counts as running.
        if (kv::passesHeldHere(interp) > own) return 0;
        if (!wait && (interp->outside_passes > own || _KvInterpreterState_IsRunningMain(interp))) return 0;
        interp->end_claimed = kKvEndTentative;
    }
    // No new pass is given now; the ones out are held for short steps only (a lookup, the
    // switch into a run that then marks it running).
    for (;;) {
        {
            kv::RuntimeLockGuard guard(&_KvRuntime);
            if (interp->outside_passes <= own) {
                if (_KvInterpreterState_IsRunningMain(interp)) {
                    interp->end_claimed = 0;
                    return 0;
                }
                interp->end_claimed = kKvEndFinal;
                interp->outside_passes -= own;
                for (int64_t k = 0; k < own; k++) kv::forgetPass(interp);
                return 1;
            }
        }
        kv::pauseForOthers(true);
    }
}

KvInterpreterState *_KvInterpreterState_ClaimNextSub(int *listed) KV_NOEXCEPT {
    kv::RuntimeLockGuard guard(&_KvRuntime);
    _KvRuntime.subinterpreters_closing = 1;
    *listed = 0;
    for (KvInterpreterState *i = _KvRuntime.interpreters_head; i; i = i->next) {
        if (i == _KvRuntime.interpreters_main) continue;
        *listed = 1;
        if (i->end_claimed || i->creating || i->outside_passes > 0) continue;
        i->end_claimed = kKvEndFinal;
        return i;
    }
    return nullptr;
}

}  // extern "C"

// ---- finalisation and the other threads ------------------------------------------------

extern "C" {

void _KvThreadState_ShutdownOthers(KvThreadState *tstate) KV_NOEXCEPT {
    KvThreadState *others = _KvThreadState_RemoveOthers(tstate);
    for (KvThreadState *t = others; t; t = t->next) {
        // The hold is taken before the mark: the state's thread may see the mark and free its
        // record at once.
        if (t->interp != _KvRuntime.interpreters_main) {
            t->holds_interp_memory = 1;
            t->interp->memory_holds.fetch_add(1, std::memory_order_relaxed);
        }
        __atomic_store_n(&t->attach_state, kKvTstateShuttingDown, __ATOMIC_RELEASE);
    }
    while (KvThreadState *t = others) {
        others = t->next;
        t->prev = t->next = nullptr;
        kv::spliceTasksToInterpreter(t, t->interp);
        KvThreadState_Clear(t);
        kv::finishDelete(t);
        kv::releaseRecord(t);
    }
}

}  // extern "C"
