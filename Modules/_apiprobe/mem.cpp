// Modules/_apiprobe/mem.cpp: the memory-allocator area of _apiprobe. Recording hooks prove that each
// domain reaches its installed allocator with the right context and arguments; failing hooks make a
// chosen range of allocations fail so tests can walk out-of-memory paths; the misuse probes exist
// for the debug allocator to catch.
#include "apiprobe.h"
#include "tracemalloc.h"

#include <cstring>

namespace {

// ---- recording hooks -------------------------------------------------------------------------

struct AllocHook {
    // The allocator that was installed before the hook. The hook functions forward to it, and
    // recordingTest puts it back at the end.
    KvAllocatorRecord saved;
    size_t last_size;
    // Kept apart from last_size, because calloc receives two factors and the test checks each one,
    // not their product.
    size_t last_count, last_elsize;
    void *last_old_ptr;
    size_t last_new_size;
    void *last_freed;
    void *last_context;
};

// The hook's context is the AllocHook itself, so the function finds its record through ctx. It
// must forward with saved.ctx and not its own ctx, since the saved allocator expects the context
// it was installed with.
void *hookMalloc(void *ctx, size_t size) noexcept {
    auto *hook = static_cast<AllocHook *>(ctx);
    hook->last_context = ctx;
    hook->last_size = size;
    return hook->saved.malloc(hook->saved.ctx, size);
}

void *hookCalloc(void *ctx, size_t count, size_t elsize) noexcept {
    auto *hook = static_cast<AllocHook *>(ctx);
    hook->last_context = ctx;
    hook->last_count = count;
    hook->last_elsize = elsize;
    return hook->saved.calloc(hook->saved.ctx, count, elsize);
}

// Notes the old pointer before forwarding, because the block behind it may be gone once the saved
// realloc returns.
void *hookRealloc(void *ctx, void *ptr, size_t size) noexcept {
    auto *hook = static_cast<AllocHook *>(ctx);
    hook->last_context = ctx;
    hook->last_old_ptr = ptr;
    hook->last_new_size = size;
    return hook->saved.realloc(hook->saved.ctx, ptr, size);
}

void hookFree(void *ctx, void *ptr) noexcept {
    auto *hook = static_cast<AllocHook *>(ctx);
    hook->last_context = ctx;
    hook->last_freed = ptr;
    hook->saved.free(hook->saved.ctx, ptr);
}

// The public entry points of one domain, so that recordingSteps can run the same sequence on each
// of the three.
struct DomainFunctions {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
};

// Indexed by the domain's enum value in recordingTest, so the rows must stay in the order raw,
// mem, object.
const DomainFunctions domainFunctions[3] = {
    {KvMem_RawMalloc, KvMem_RawCalloc, KvMem_RawRealloc, KvMem_RawFree},
    {KvMem_Malloc, KvMem_Calloc, KvMem_Realloc, KvMem_Free},
    {KvObject_Malloc, KvObject_Calloc, KvObject_Realloc, KvObject_Free},
};

/// The first failed step's message, or null when the domain behaved.
const char *recordingSteps(AllocHook &hook, const DomainFunctions &fn) noexcept {
    // The context is cleared before each allocator call in this function. Finding &hook there
    // afterwards therefore proves that this very call went through the hook, not an earlier one.
    hook.last_context = nullptr;
    void *ptr = fn.malloc(42);
    if (!ptr) return "malloc failed";
    if (hook.last_context != &hook) return "malloc wrong context";
    if (hook.last_size != 42) return "malloc invalid size";

    hook.last_context = nullptr;
    void *ptr2 = fn.realloc(ptr, 200);
    if (!ptr2) {
        // A failed realloc leaves the old block valid and still owned by the caller, so it is
        // freed before reporting.
        fn.free(ptr);
        return "realloc failed";
    }
    if (hook.last_context != &hook) return "realloc wrong context";
    // Growing from 42 to 200 bytes gives the two requests different sizes, so a mixed-up argument
    // shows.
    if (hook.last_old_ptr != ptr || hook.last_new_size != 200) return "realloc invalid parameters";

    hook.last_context = nullptr;
    fn.free(ptr2);
    if (hook.last_context != &hook) return "free wrong context";
    if (hook.last_freed != ptr2) return "free invalid pointer";

    hook.last_context = nullptr;
    ptr = fn.calloc(2, 5);
    if (!ptr) return "calloc failed";
    if (hook.last_context != &hook) return "calloc wrong context";
    if (hook.last_count != 2 || hook.last_elsize != 5) return "calloc invalid nelem or elsize";
    // The allocator may hand out the address of the block freed just before. Without this reset, a
    // last_freed left over from ptr2 could equal ptr and pass the check below even if the hook had
    // not recorded this free.
    hook.last_freed = nullptr;
    hook.last_context = nullptr;
    fn.free(ptr);
    if (hook.last_context != &hook) return "calloc free wrong context";
    if (hook.last_freed != ptr) return "calloc free invalid pointer";

    hook.last_context = nullptr;
    // Realloc of a null pointer has to act as an allocation and still arrive at the realloc hook.
    // If it were turned into a malloc on the way, hookMalloc would set last_context, but
    // last_old_ptr and last_new_size would keep the values 42-byte ptr and 200 from the earlier
    // step and fail the parameter check.
    ptr = fn.realloc(nullptr, 100);
    if (hook.last_context != &hook) {
        if (ptr) fn.free(ptr);
        return "realloc(NULL, size) wrong context";
    }
    if (!ptr) return "realloc(NULL, size) failed";
    if (hook.last_old_ptr != nullptr || hook.last_new_size != 100) return "realloc(NULL, size) invalid parameters";
    hook.last_freed = nullptr;
    hook.last_context = nullptr;
    fn.free(ptr);
    if (hook.last_context != &hook) return "realloc(NULL, size) free wrong context";
    if (hook.last_freed != ptr) return "unexpected pointer passed to free";
    return nullptr;
}

// Installs the recording hooks on one domain, runs the steps and restores the former allocator
// whatever the outcome. The hook record lives on this stack frame, so returning with the hooks
// still installed would leave the domain pointing at dead memory.
KvObject *recordingTest(KvMemAllocatorDomain domain) noexcept {
    AllocHook hook;
    std::memset(&hook, 0, sizeof hook);
    // Must come before KvMem_SetAllocator: the hooks forward to hook.saved from the first call on.
    KvMem_GetAllocator(domain, &hook.saved);
    KvAllocatorRecord hooked = {&hook, hookMalloc, hookCalloc, hookRealloc, hookFree};
    KvMem_SetAllocator(domain, &hooked);
    const char *failure = recordingSteps(hook, domainFunctions[domain]);
    KvMem_SetAllocator(domain, &hook.saved);
    // The exception is raised after the restore, so building it does not run through the recording
    // hooks.
    if (failure) {
        KvErr_SetString(KvExc_RuntimeError, failure);
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *test_kvmem_setrawallocators(KvObject *, KvObject *) noexcept { return recordingTest(KvMemDomain_Raw); }
KvObject *test_kvmem_setallocators(KvObject *, KvObject *) noexcept { return recordingTest(KvMemDomain_Mem); }
KvObject *test_kvobject_setallocators(KvObject *, KvObject *) noexcept { return recordingTest(KvMemDomain_Object); }

// ---- failing hooks ---------------------------------------------------------------------------

struct FailingHooks {
    // Allocations are numbered from 1 across the three domains together. Those above start and up
    // to stop fail; a stop of zero or less means there is no upper end.
    int start, stop;
    int64_t seen;
    bool installed;
    // Each entry also serves as the context of its domain's failing hook, so it must stay in place
    // while the hooks are installed. Static storage takes care of that, and it also makes
    // installed start as false.
    KvAllocatorRecord saved[3];
} failing;

// Counts one allocation and decides its fate. With start 2 and stop 4, calls 1 and 2 pass, 3 and 4
// fail, and 5 onwards pass again. With start 2 and stop 0, call 3 and each later one fail. With 0
// and 0 the very first already fails.
bool shouldFail() noexcept {
    failing.seen++;
    return failing.seen > failing.start && (failing.stop <= 0 || failing.seen <= failing.stop);
}

void *failMalloc(void *ctx, size_t size) noexcept {
    auto *kept = static_cast<KvAllocatorRecord *>(ctx);
    return shouldFail() ? nullptr : kept->malloc(kept->ctx, size);
}

void *failCalloc(void *ctx, size_t count, size_t elsize) noexcept {
    auto *kept = static_cast<KvAllocatorRecord *>(ctx);
    return shouldFail() ? nullptr : kept->calloc(kept->ctx, count, elsize);
}

// A resize counts as an allocation like the others. When it is made to fail, the saved realloc is
// not called, so the old block stays untouched and still belongs to the caller, as the realloc
// contract demands.
void *failRealloc(void *ctx, void *ptr, size_t size) noexcept {
    auto *kept = static_cast<KvAllocatorRecord *>(ctx);
    return shouldFail() ? nullptr : kept->realloc(kept->ctx, ptr, size);
}

// Releasing memory neither counts nor fails, so cleanup code on an out-of-memory path works and
// does not shift the numbering.
void failFree(void *ctx, void *ptr) noexcept {
    auto *kept = static_cast<KvAllocatorRecord *>(ctx);
    kept->free(kept->ctx, ptr);
}

// Sets the range and restarts the count; installs the hooks if they are not there yet. Calling it
// again while they are installed just moves the range.
void setupFailingHooks(int start, int stop) noexcept {
    failing.start = start;
    failing.stop = stop;
    failing.seen = 0;
    // Reading the allocators again at this point would store the failing hooks as the saved ones.
    // They would then forward to themselves without end, and the real allocators would be lost.
    if (failing.installed) return;
    failing.installed = true;
    for (int d = 0; d < 3; d++) KvMem_GetAllocator(static_cast<KvMemAllocatorDomain>(d), &failing.saved[d]);
    // The hooks go in after the three allocators have been saved, so each context already holds a
    // usable record when its domain is switched.
    for (int d = 0; d < 3; d++) {
        KvAllocatorRecord hooked = {&failing.saved[d], failMalloc, failCalloc, failRealloc, failFree};
        KvMem_SetAllocator(static_cast<KvMemAllocatorDomain>(d), &hooked);
    }
}

void removeFailingHooks() noexcept {
    // Makes a second removal harmless. Without hooks, failing.saved may be empty or out of date
    // and must not be installed.
    if (!failing.installed) return;
    failing.installed = false;
    for (int d = 0; d < 3; d++) KvMem_SetAllocator(static_cast<KvMemAllocatorDomain>(d), &failing.saved[d]);
}

KvObject *remove_mem_hooks(KvObject *, KvObject *) noexcept {
    removeFailingHooks();
    Kv_RETURN_NONE;
}

KvObject *set_nomemory(KvObject *, KvObject *args) noexcept {
    // A stop that is left out stays 0, which shouldFail reads as no upper end. The hooks stay in
    // place after the return until remove_mem_hooks or the end of a call_with_nomemory takes them
    // out.
    int32_t start, stop = 0;
    if (!KvArg_ParseTuple(args, "i|i", &start, &stop)) return nullptr;
    setupFailingHooks(start, stop);
    Kv_RETURN_NONE;
}

// Runs a callable with the failing hooks around just that call. Arguments are start, stop, the
// callable and then its own arguments. It shares the one global range with set_nomemory, so it
// replaces a range set earlier and leaves no hooks behind.
KvObject *call_with_nomemory(KvObject *, KvObject *args) noexcept {
    if (KvTuple_GET_SIZE(args) < 3) {
        KvErr_SetString(KvExc_TypeError, "call_with_nomemory() requires at least 3 arguments");
        return nullptr;
    }
    int32_t start = KvLong_AsInt(KvTuple_GET_ITEM(args, 0));
    // -1 is also a legal number, so it counts as a conversion error only with an exception
    // pending.
    if (start == -1 && KvErr_Occurred()) return nullptr;
    int32_t stop = KvLong_AsInt(KvTuple_GET_ITEM(args, 1));
    if (stop == -1 && KvErr_Occurred()) return nullptr;
    // The slice is built before the hooks go in, so its allocation can neither fail on purpose nor
    // use up a number of the range.
    KvObject *callArgs = KvTuple_GetSlice(args, 3, KvTuple_GET_SIZE(args));
    if (!callArgs) return nullptr;
    setupFailingHooks(start, stop);
    KvObject *result = KvObject_Call(KvTuple_GET_ITEM(args, 2), callArgs, nullptr);
    // Removed before the cleanup and on failure as well. A null result goes back unchanged
    // together with the callable's exception.
    removeFailingHooks();
    Kv_DECREF(callArgs);
    return result;
}

// ---- zero sizes and object creation ----------------------------------------------------------

KvObject *test_kvmem_alloc0(KvObject *, KvObject *) noexcept {
    // Each row pairs an allocation of zero bytes with the free function of the same domain. The
    // lambdas capture nothing, so they convert to plain function pointers and give malloc and
    // calloc one common signature.
    struct {
        void *(*alloc)();
        void (*free)(void *);
        const char *message;
    } cases[] = {
        {[]() noexcept { return KvMem_RawMalloc(0); }, KvMem_RawFree, "KvMem_RawMalloc(0) returns NULL"},
        {[]() noexcept { return KvMem_RawCalloc(0, 0); }, KvMem_RawFree, "KvMem_RawCalloc(0, 0) returns NULL"},
        {[]() noexcept { return KvMem_Malloc(0); }, KvMem_Free, "KvMem_Malloc(0) returns NULL"},
        {[]() noexcept { return KvMem_Calloc(0, 0); }, KvMem_Free, "KvMem_Calloc(0, 0) returns NULL"},
        {[]() noexcept { return KvObject_Malloc(0); }, KvObject_Free, "KvObject_Malloc(0) returns NULL"},
        {[]() noexcept { return KvObject_Calloc(0, 0); }, KvObject_Free, "KvObject_Calloc(0, 0) returns NULL"},
    };
    for (auto &c : cases) {
        void *p = c.alloc();
        // A zero-byte request must still yield a pointer that can be freed, since null is reserved
        // for failure.
        if (!p) {
            KvErr_SetString(KvExc_RuntimeError, c.message);
            return nullptr;
        }
        c.free(p);
    }
    Kv_RETURN_NONE;
}

KvObject *test_kvobject_new(KvObject *, KvObject *) noexcept {
    for (int i = 0; i < 2; i++) {
        KvObject *obj = _KvObject_New(&KvBaseObject_Type);
        if (!obj) return KvErr_NoMemory();
        Kv_DECREF(obj);
    }
    for (int i = 0; i < 2; i++) {
        KvObject *obj = reinterpret_cast<KvObject *>(_KvObject_NewVar(&KvBytes_Type, 3));
        if (!obj) return KvErr_NoMemory();
        // Three bytes of content plus the terminating zero that a bytes object keeps after them
        // make 4. The fresh object's contents are not set yet, so they are filled in before it is
        // released.
        std::memset(KvBytes_AS_STRING(obj), 0, 4);
        Kv_DECREF(obj);
    }
    Kv_RETURN_NONE;
}

// ---- misuse probes ---------------------------------------------------------------------------

using kv::apiprobe::debugAllocatorActive;

KvObject *kvmem_api_misuse(KvObject *, KvObject *) noexcept {
    // The misuse below runs only under the debug allocator, which is there to notice it. Otherwise
    // the probe ends here and nothing is damaged.
    if (!debugAllocatorActive("kvmem_api_misuse")) return nullptr;
    void *p = KvMem_Malloc(16);
    // The block comes from the mem domain and is deliberately given back to the raw domain.
    KvMem_RawFree(p);
    Kv_RETURN_NONE;
}

KvObject *kvmem_buffer_overflow(KvObject *, KvObject *) noexcept {
    if (!debugAllocatorActive("kvmem_buffer_overflow")) return nullptr;
    auto *p = static_cast<char *>(KvMem_Malloc(16));
    if (!p) return KvErr_NoMemory();
    // Valid indexes are 0 to 15, so this deliberately writes the first byte behind the block. The
    // free that follows gives the debug allocator its chance to inspect the block's end.
    p[16] = 'x';
    KvMem_Free(p);
    Kv_RETURN_NONE;
}

KvObject *kvmem_malloc_without_gil(KvObject *, KvObject *) noexcept {
    if (!debugAllocatorActive("kvmem_malloc_without_gil")) return nullptr;
    // Detaching the thread state gives up the interpreter lock, so the next allocation
    // deliberately breaks the rule that the mem domain needs it. The lock is taken again before
    // the free, which leaves the allocation as the single misuse.
    KvThreadState *save = KvEval_SaveThread();
    void *p = KvMem_Malloc(10);
    KvEval_RestoreThread(save);
    KvMem_Free(p);
    Kv_RETURN_NONE;
}

KvObject *kvobject_malloc_without_gil(KvObject *, KvObject *) noexcept {
    if (!debugAllocatorActive("kvobject_malloc_without_gil")) return nullptr;
    // Same sequence as in kvmem_malloc_without_gil, applied to the object domain.
    KvThreadState *save = KvEval_SaveThread();
    void *p = KvObject_Malloc(10);
    KvEval_RestoreThread(save);
    KvObject_Free(p);
    Kv_RETURN_NONE;
}

// ---- allocation tracking -------------------------------------------------------------------

KvObject *tracemalloc_track(KvObject *, KvObject *args) noexcept {
    uint32_t domain;
    KvObject *ptrObj;
    Kv_ssize_t size;
    int32_t releaseLock = 0;
    if (!KvArg_ParseTuple(args, "IOn|i", &domain, &ptrObj, &size, &releaseLock)) return nullptr;
    void *ptr = KvLong_AsVoidPtr(ptrObj);
    // Address 0 converts to a null pointer without being an error, so the pending exception is
    // asked and not the pointer.
    if (KvErr_Occurred()) return nullptr;
    int rc;
    if (releaseLock) {
        // Runs the call detached, to show that tracking works without holding the interpreter
        // lock. The thread state is back before rc is examined, because raising an exception needs
        // it.
        KvThreadState *save = KvEval_SaveThread();
        rc = KvTraceMalloc_Track(domain, reinterpret_cast<uintptr_t>(ptr), static_cast<size_t>(size));
        KvEval_RestoreThread(save);
    } else {
        rc = KvTraceMalloc_Track(domain, reinterpret_cast<uintptr_t>(ptr), static_cast<size_t>(size));
    }
    if (rc < 0) {
        KvErr_SetString(KvExc_RuntimeError, "KvTraceMalloc_Track error");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Counterpart of tracemalloc_track with the same choice of calling attached or detached. It needs
// no size, as domain and address identify the entry.
KvObject *tracemalloc_untrack(KvObject *, KvObject *args) noexcept {
    uint32_t domain;
    KvObject *ptrObj;
    int32_t releaseLock = 0;
    if (!KvArg_ParseTuple(args, "IO|i", &domain, &ptrObj, &releaseLock)) return nullptr;
    void *ptr = KvLong_AsVoidPtr(ptrObj);
    if (KvErr_Occurred()) return nullptr;
    int rc;
    if (releaseLock) {
        KvThreadState *save = KvEval_SaveThread();
        rc = KvTraceMalloc_Untrack(domain, reinterpret_cast<uintptr_t>(ptr));
        KvEval_RestoreThread(save);
    } else {
        rc = KvTraceMalloc_Untrack(domain, reinterpret_cast<uintptr_t>(ptr));
    }
    if (rc < 0) {
        KvErr_SetString(KvExc_RuntimeError, "KvTraceMalloc_Untrack error");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

constexpr int kRaceThreads = 50;

// Each thread adds and removes the same entry, domain 123 and address 10, so they collide on one
// key. Releasing the lock is the last step because it tells joinAndFree that this thread is done.
void trackRaceThread(void *arg) noexcept {
    KvTraceMalloc_Track(123, 10, 1);
    KvTraceMalloc_Untrack(123, 10);
    KvThread_release_lock(static_cast<KvThreadLock>(arg));
}

/// Waits, detached, for every started thread (each releases its lock last), then frees the locks.
void joinAndFree(KvThreadLock *locks, int allocated, int started) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    for (int i = 0; i < started; i++) {
        // The lock was taken before its thread started, so acquiring it here blocks until that
        // thread releases it. The wait happens detached, so a thread that needs the interpreter
        // lock meanwhile can have it.
        KvThread_acquire_lock(locks[i], 1);
        KvThread_release_lock(locks[i]);
    }
    KvEval_RestoreThread(save);
    // Counts allocated locks, not started threads: if the tenth thread cannot start, 9 are waited
    // for and 10 locks are freed.
    for (int i = 0; i < allocated; i++) KvThread_free_lock(locks[i]);
}

// Turns tracing on, starts threads that track and untrack the same entry, and calls stop without
// waiting for them, so tracing may end in the middle of their work.
KvObject *tracemalloc_track_race(KvObject *, KvObject *) noexcept {
    KvObject *tracemalloc = KvImport_ImportModule("tracemalloc");
    if (!tracemalloc) return nullptr;
    KvObject *result = KvObject_CallMethod(tracemalloc, "start", nullptr);
    if (!result) {
        Kv_DECREF(tracemalloc);
        return nullptr;
    }
    Kv_DECREF(result);
    // Fetched before the threads exist, so a failed lookup can still return without having
    // anything to wait for.
    KvObject *stop = KvObject_GetAttrString(tracemalloc, "stop");
    Kv_DECREF(tracemalloc);
    if (!stop) return nullptr;

    KvThreadLock locks[kRaceThreads];
    int allocated = 0, started = 0;
    bool failed = false;
    for (int i = 0; i < kRaceThreads; i++) {
        KvThreadLock lock = KvThread_allocate_lock();
        if (!lock) {
            KvErr_NoMemory();
            failed = true;
            break;
        }
        locks[allocated++] = lock;
        // Must happen before the thread starts. Otherwise joinAndFree could get the lock at once
        // and free it while the thread still needs it.
        KvThread_acquire_lock(lock, 1);
        if (KvThread_start_new_thread(trackRaceThread, lock) == static_cast<Kv_ulong>(-1)) {
            // No thread will release this lock, so its creator does. It is already counted in
            // allocated, and joinAndFree frees it without waiting for it.
            KvThread_release_lock(lock);
            KvErr_SetString(KvExc_RuntimeError, "can't start new thread");
            failed = true;
            break;
        }
        started++;
    }
    if (!failed) {
        result = KvObject_CallNoArgs(stop);
        if (result)
            Kv_DECREF(result);
        else
            failed = true;
    }
    Kv_DECREF(stop);
    // Threads already running still use their locks: wait for them before the locks go, on
    // failure as well as on success.
    KvObject *raised = KvErr_GetRaisedException();
    joinAndFree(locks, allocated, started);
    KvErr_SetRaisedException(raised);
    if (failed) return nullptr;
    Kv_RETURN_NONE;
}

// ---- the reference tracer around a bytes resize ------------------------------------------------

struct TracerRecord {
    // Holds the most recent object reported for each event. The tracer takes no references, so
    // these pointers may outlive their objects and are compared as addresses, not followed.
    KvObject *created;
    KvObject *destroyed;
};

// Notes creation and destruction of exact bytes objects; other types and subclasses are passed
// over, so unrelated objects do not overwrite the record.
int recordBytesEvents(KvObject *obj, KvRefTracerEvent event, void *data) noexcept {
    if (!obj || !KvBytes_CheckExact(obj)) return 0;  // a replaced tracer is told with no object
    auto *record = static_cast<TracerRecord *>(data);
    if (event == KvRefTracer_CREATE)
        record->created = obj;
    else if (event == KvRefTracer_DESTROY)
        record->destroyed = obj;
    return 0;
}

// Resizes a bytes object under a reference tracer, either normally or with allocations failing,
// and checks which events were reported. Returns 0, or -1 with an exception pending.
int bytesResizeRun(bool noMemory) noexcept {
    // Created before the tracer is installed, so its own creation is not in the record.
    KvObject *obj = KvBytes_FromString("hello");
    if (!obj) return -1;
    // A bytes object may be resized only while nobody else holds a reference to it.
    KV_APIPROBE_ASSERT(KvUnstable_Object_IsUniquelyReferenced(obj));
    void *savedData;
    KvRefTracer saved = KvRefTracer_GetTracer(&savedData);
    TracerRecord record = {nullptr, nullptr};
    if (KvRefTracer_SetTracer(recordBytesEvents, &record) < 0) {
        Kv_DECREF(obj);
        return -1;
    }
    // The resize may move the object and change obj, so the former address is kept for the
    // comparison.
    KvObject *old = obj;
    bool ok = true;
    if (noMemory) {
        // 0 and 0 make the first allocation fail and each one after it, which includes the one the
        // resize needs.
        setupFailingHooks(0, 0);
        int rc = _KvBytes_Resize(&obj, 100);
        KV_APIPROBE_ASSERT(rc < 0);
        // A failed resize has given up the reference already, so there is nothing left to release
        // below.
        obj = nullptr;
        // Taken out before the exception is examined, so the checks that follow can allocate
        // again.
        removeFailingHooks();
        KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_MemoryError));
        KvErr_Clear();
    } else if (_KvBytes_Resize(&obj, 100) < 0) {
        KV_APIPROBE_ASSERT(obj == NULL);
        ok = false;
    }
    if (ok && record.destroyed != old) {
        KvErr_SetString(KvExc_AssertionError, "KvRefTracer_DESTROY not seen");
        ok = false;
    }
    // After a successful resize, the creation must name the resized object. After a failed one it
    // must name the old object, which is reported as destroyed first and then as created again.
    if (ok && record.created != (noMemory ? old : obj)) {
        KvErr_SetString(KvExc_AssertionError, "KvRefTracer_CREATE not seen");
        ok = false;
    }
    Kv_XDECREF(obj);
    // Swapping tracers refuses while an exception is pending, so the failure waits aside.
    KvObject *raised = KvErr_GetRaisedException();
    // The record is a local variable, so the former tracer has to be back before this function
    // returns, on failure as well.
    int restored = KvRefTracer_SetTracer(saved, savedData);
    if (raised) KvErr_SetRaisedException(raised);
    return ok && restored == 0 ? 0 : -1;
}

KvObject *test_bytes_resize_tracer(KvObject *, KvObject *) noexcept {
    // The run with failing allocations starts only if the normal one succeeded, so the exception
    // that is reported belongs to the first failure.
    if (bytesResizeRun(false) < 0 || bytesResizeRun(true) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry memMethods[] = {
    {"kvmem_api_misuse", KV_CFUNC(kvmem_api_misuse), METH_ZEROARGS, nullptr},
    {"kvmem_buffer_overflow", KV_CFUNC(kvmem_buffer_overflow), METH_ZEROARGS, nullptr},
    {"kvmem_malloc_without_gil", KV_CFUNC(kvmem_malloc_without_gil), METH_ZEROARGS, nullptr},
    {"kvobject_malloc_without_gil", KV_CFUNC(kvobject_malloc_without_gil), METH_ZEROARGS, nullptr},
    {"remove_mem_hooks", KV_CFUNC(remove_mem_hooks), METH_ZEROARGS, "Remove memory hooks."},
    {"set_nomemory", KV_CFUNC(set_nomemory), METH_ARGTUPLE, "set_nomemory(start:int, stop:int = 0)"},
    {"call_with_nomemory", KV_CFUNC(call_with_nomemory), METH_ARGTUPLE,
     "call_with_nomemory(start:int, stop:int, func, /, *args)"},
    {"test_kvmem_alloc0", KV_CFUNC(test_kvmem_alloc0), METH_ZEROARGS, nullptr},
    {"test_kvmem_setallocators", KV_CFUNC(test_kvmem_setallocators), METH_ZEROARGS, nullptr},
    {"test_kvmem_setrawallocators", KV_CFUNC(test_kvmem_setrawallocators), METH_ZEROARGS, nullptr},
    {"test_kvobject_new", KV_CFUNC(test_kvobject_new), METH_ZEROARGS, nullptr},
    {"test_kvobject_setallocators", KV_CFUNC(test_kvobject_setallocators), METH_ZEROARGS, nullptr},
    {"test_bytes_resize_tracer", KV_CFUNC(test_bytes_resize_tracer), METH_ZEROARGS, nullptr},
    {"tracemalloc_track", KV_CFUNC(tracemalloc_track), METH_ARGTUPLE, nullptr},
    {"tracemalloc_untrack", KV_CFUNC(tracemalloc_untrack), METH_ARGTUPLE, nullptr},
    {"tracemalloc_track_race", KV_CFUNC(tracemalloc_track_race), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions and then two flags that are constantly true; stops with -1 at the first step
// that fails.
int apiprobe_init_mem(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, memMethods) < 0) return -1;
    if (KvModule_AddObjectRef(m, "WITH_KVMALLOC", Kv_True) < 0) return -1;
    if (KvModule_AddObjectRef(m, "WITH_MIMALLOC", Kv_True) < 0) return -1;
    return 0;
}
