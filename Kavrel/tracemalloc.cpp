// Kavrel/tracemalloc.cpp: the allocation tracer. While tracing, hooks wrap the raw,
// memory and object domains and record every live block's size and traceback.
// Invariant: the tracer's own memory never passes through the hooks: its tables use the
// C library and its records come from the raw allocator saved before the hooks went in.
// A thread-local flag marks a thread that is inside the tracer, so allocations it makes
// there are forwarded untraced and never try to take the (non re-entrant) lock again.
// Tracebacks walk the thread's interpreter frames, most recent first; filenames and whole
// tracebacks are interned so equal ones share one record.

#include "internal/tracemalloc.h"

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "internal/code.h"
#include "internal/frame.h"
#include "internal/gc.h"
#include "internal/gil.h"
#include "internal/state.h"
#include "internal/utf8_unit.h"
#include "winapi.h"

namespace kv {
namespace {

// Single process-wide tracer state. The hooks, the query functions and the exported entry points
// all work on it; the tables, the two byte counters and the shared traceback buffer are protected
// by tm.lock while tracing is on.
KvTraceMallocState tm;

// Also serves as a marker: filenameObject compares a filename with this pointer, not with its
// text, and frames that hold it point at static storage that is never freed.
constexpr const char *kUnknown = "<unknown>";
// Byte sizes used to allocate and copy a traceback as header plus frames, so a record with 3
// frames takes 12 + 12 * 3 = 48 bytes. Both constants must match the layout of KvTraceback and
// KvTraceFrame.
constexpr size_t kTracebackHeader = 12;
constexpr size_t kFrameSize = 12;
constexpr size_t kMaxDumpedName = 500;

// --- lock and reentrancy flag ------------------------------------------------------------

void lock() noexcept {
    while (tm.lock.exchange(1, std::memory_order_acquire) != 0) sched_yield();
}

// The release exchange makes the table changes visible to the next thread whose acquire exchange
// in lock() reads 0. If the value taken out is already 0, nobody held the lock and the process is
// stopped.
void unlock() noexcept {
    if (tm.lock.exchange(0, std::memory_order_release) == 0) Kv_FatalError("unlocking mutex that is not locked");
}

// Reading the flag must not change the thread's last-error code: the hooks run inside
// arbitrary allocations, between a failing call and the caller's look at that code.
bool insideTracer() noexcept {
    // Before the TLS key exists there is no flag to read, so the answer is false; setInsideTracer
    // likewise does nothing then.
    if (!tm.tls_key_created) return false;
    DWORD err = win::GetLastError();
    void *v = win::TlsGetValue(tm.tls_key);
    win::SetLastError(err);
    return v != nullptr;
}

// Keeps the last-error code for the same reason as insideTracer. Callers that may already be
// inside save the old flag and put it back; the hooks can simply clear it, because they only get
// this far when it was clear.
void setInsideTracer(bool on) noexcept {
    if (!tm.tls_key_created) return;
    DWORD err = win::GetLastError();
    win::TlsSetValue(tm.tls_key, on ? reinterpret_cast<void *>(1) : nullptr);
    win::SetLastError(err);
}

// --- the tracer's own memory ---------------------------------------------------------------

KvAllocatorRecord &rawRecord() noexcept { return tm.saved[KvMemDomain_Raw]; }
void *rawMalloc(size_t size) noexcept { return rawRecord().malloc(rawRecord().ctx, size); }
void rawFree(void *p) noexcept { rawRecord().free(rawRecord().ctx, p); }
void rawFreeKey(void *p) noexcept { rawFree(p); }

void *libcMalloc(size_t size) noexcept { return std::malloc(size); }
void libcFree(void *p) noexcept { std::free(p); }
KvHashtableAllocator libcAllocator{libcMalloc, libcFree};

// --- table functions -------------------------------------------------------------------------

Kv_uhash_t hashFilename(const void *key) noexcept {
    const char *s = static_cast<const char *>(key);
    return static_cast<Kv_uhash_t>(Kv_HashBuffer(s, static_cast<Kv_ssize_t>(std::strlen(s))));
}

// Table comparison functions return nonzero for equal, the reverse of strcmp.
int filenameEqual(const void *a, const void *b) noexcept {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}

// Uses the hash stored in the record, so tb->hash must be set before any lookup or insertion in
// tm.tracebacks.
Kv_uhash_t hashTraceback(const void *key) noexcept { return static_cast<const KvTraceback *>(key)->hash; }

int tracebackEqual(const void *a, const void *b) noexcept {
    auto *x = static_cast<const KvTraceback *>(a);
    auto *y = static_cast<const KvTraceback *>(b);
    // frames_walked is part of the identity: two stacks whose kept frames match but whose full
    // depths differ stay separate records, since a snapshot reports the depth.
    if (x->nframe != y->nframe || x->frames_walked != y->frames_walked) return 0;
    for (int i = 0; i < x->nframe; i++) {
        if (x->frames[i].lineno != y->frames[i].lineno) return 0;
        // Comparing pointers is enough because filenames are interned: equal names share one copy
        // for as long as tm.filenames is not cleared.
        if (x->frames[i].filename != y->frames[i].filename) return 0;
    }
    return 1;
}

Kv_uhash_t hashDomain(const void *key) noexcept {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

void freeTrace(void *trace) noexcept { rawFree(trace); }
void destroyTracesTable(void *table) noexcept { _Kv_hashtable_destroy(static_cast<KvHashtable *>(table)); }

// Maps a block address to a KvTrace. The key is a bare address and is not owned; the value is
// owned and goes back to the raw allocator through freeTrace. The traceback a trace points to
// belongs to tm.tracebacks and is left alone.
KvHashtable *newTracesTable() noexcept {
    return _Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct, nullptr, freeTrace,
                                  &libcAllocator);
}

// The domain number itself is the key, stored in the pointer's bits and never dereferenced.
void *domainKey(unsigned int domain) noexcept { return reinterpret_cast<void *>(static_cast<uintptr_t>(domain)); }

// Domain 0, the one the allocator hooks use, has a table of its own, so the common case needs no
// lookup. Other domains get a table in tm.domains on their first addTrace; until then the result
// is null.
KvHashtable *tracesOf(unsigned int domain) noexcept {
    if (domain == 0) return tm.traces;
    return static_cast<KvHashtable *>(_Kv_hashtable_get(tm.domains, domainKey(domain)));
}

// --- tracebacks ------------------------------------------------------------------------------

// The filename's interned UTF-8 bytes, or "<unknown>" when it cannot be interned. Surrogate
// code points are written as 3-byte sequences so that any str has a byte form.
const char *internFilename(KvObject *name) noexcept {
    if (!name || !KvUnicode_Check(name)) return kUnknown;
    char *encoded = nullptr;
    const char *bytes;
    // Compact ASCII strings already hold their UTF-8 form, so their data is used in place and no
    // temporary copy is needed.
    if (_KvUnicode_IS_COMPACT(name) && _KvUnicode_IS_ASCII(name)) {
        bytes = static_cast<const char *>(_KvUnicode_DATA_ANY(name));
    } else {
        Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
        // Four bytes per code point is the longest UTF-8 form, plus one for the terminator: a name
        // of 10 characters reserves 41 bytes.
        encoded = static_cast<char *>(rawMalloc(static_cast<size_t>(n) * 4 + 1));
        if (!encoded) return kUnknown;
        char *o = encoded;
        for (Kv_ssize_t i = 0; i < n; ++i) o += writeUtf8(KvUnicode_READ_CHAR(name, i), o);
        *o = '\0';
        bytes = encoded;
    }
    const char *result = kUnknown;
    // The lookup uses the temporary bytes as key. Only a miss makes a lasting copy, which the
    // table then owns and frees through rawFreeKey, so the returned pointer is valid until
    // tm.filenames is cleared or destroyed.
    KvHashtableEntry *e = tm.filenames->get_entry_func(tm.filenames, bytes);
    if (e) {
        result = static_cast<const char *>(e->key);
    } else {
        size_t len = std::strlen(bytes);
        auto *copy = static_cast<char *>(rawMalloc(len + 1));
        if (copy) {
            std::memcpy(copy, bytes, len + 1);
            // The table did not take the copy, so it is freed here and the frame falls back to
            // "<unknown>"; a lost filename does not fail the allocation being traced.
            if (_Kv_hashtable_set(tm.filenames, copy, nullptr) < 0) rawFree(copy);
            else result = copy;
        }
    }
    if (encoded) rawFree(encoded);
    return result;
}

// A code word that may be read: not a small value, not a fill pattern, a live code object.
bool plausibleCode(KvObject *code) noexcept {
    // The checks on the pointer's value come first, because the later ones read memory through it.
    // With the limits used here, 255 is rejected and 256 goes on to the next test.
    auto word = reinterpret_cast<uintptr_t>(code);
    if (word <= 255 || word >= UINTPTR_MAX - 255) return false;
    if (word == 0xCDCDCDCDCDCDCDCDull || word == 0xDDDDDDDDDDDDDDDDull || word == 0xFDFDFDFDFDFDFDFDull) return false;
    if (_KvObject_IsFreed(code)) return false;
    return KV_TYPE(code) == &KvCode_Type;
}

void fillFrame(KvEvalFrame *f, KvTraceFrame *out) noexcept {
    out->filename = kUnknown;
    out->lineno = 0;
    if (!f->frame_globals || !f->frame_builtins) return;
    KvObject *code = kvRefObject(f->executable);
    if (!plausibleCode(code)) return;
    auto *co = reinterpret_cast<KvCodeObj *>(code);
    // The pointer difference counts 16-bit code units, while KvCode_Addr2Line is given bytes: an
    // instruction 10 units into the code gives offset 20. A negative offset, or a line that is not
    // positive, leaves lineno at 0.
    Kv_ssize_t offset = (f->instr_ptr - co->co_code_adaptive) * static_cast<Kv_ssize_t>(sizeof(uint16_t));
    if (offset >= 0) {
        int line = KvCode_Addr2Line(co, static_cast<int>(offset));
        if (line > 0) out->lineno = static_cast<uint32_t>(line);
    }
    out->filename = internFilename(co->co_filename);
}

// Returns an interned traceback for the calling thread, or null when memory for a new record runs
// out. The frames are first gathered in the one shared buffer, so the caller must hold the lock.
// When there are no frames to show, the result is tm.empty_traceback, which is not a failure.
KvTraceback *captureTraceback() noexcept {
    KvTraceback *tb = tm.traceback_buffer;
    if (tb == nullptr) return tm.empty_traceback;
    KvThreadState *tstate = _KvThreadState_GET();
    // A thread that let the interpreter lock go around a native call still has its frames:
    // those of the thread state bound to it. A guard on the main interpreter keeps them from
    // being torn down while they are read. It is taken without the runtime lock, which a
    // thread may hold while it allocates.
    KvInterpreterState *guarded = nullptr;
    if (tstate == nullptr) {
        KvInterpreterState *main = __atomic_load_n(&_KvRuntime.interpreters_main, __ATOMIC_ACQUIRE);
        // A refused guard means the main interpreter's frames can no longer be relied on, so the
        // block is still traced, but with the empty traceback.
        if (main == nullptr || !_KvInterpreterState_TakeGuard(main)) return tm.empty_traceback;
        guarded = main;
        tstate = KvGILState_GetThisThreadState();
        if (tstate == nullptr) {
            _KvInterpreterState_DropGuard(guarded);
            return tm.empty_traceback;
        }
    }
    tb->nframe = 0;
    tb->frames_walked = 0;
    for (KvEvalFrame *f = tstate->current_frame; f != nullptr; f = f->previous) {
        // Unfinished frames are neither stored nor counted in frames_walked.
        if (_KvFrame_IsUnfinished(f)) continue;
        // The walk goes on past frame_limit just to count. With a limit of 1 and three finished
        // frames, nframe ends as 1 and frames_walked as 3. The count stops at 65535 instead of
        // wrapping.
        if (tb->nframe < tm.frame_limit) fillFrame(f, &tb->frames[tb->nframe++]);
        if (tb->frames_walked != 65535) tb->frames_walked++;
    }
    // From here on only the buffer is used and no frame is read, so the guard can go before the
    // interning below.
    if (guarded) _KvInterpreterState_DropGuard(guarded);
    if (tb->nframe == 0) return tm.empty_traceback;

    tb->hash = _KvTraceMalloc_TracebackHash(tb);
    // The buffer doubles as the lookup key. On a hit the stored record is returned and nothing is
    // allocated, which is the usual case for a call site that allocates repeatedly.
    KvHashtableEntry *e = tm.tracebacks->get_entry_func(tm.tracebacks, tb);
    if (e != nullptr) return static_cast<KvTraceback *>(e->key);
    size_t size = kTracebackHeader + kFrameSize * tb->nframe;
    auto *copy = static_cast<KvTraceback *>(rawMalloc(size));
    if (copy == nullptr) return nullptr;
    // Copies only the frames in use, not the whole buffer, whose size is set by frame_limit. The
    // table owns the copy from the next call on, unless that call fails.
    std::memcpy(copy, tb, size);
    if (_Kv_hashtable_set(tm.tracebacks, copy, nullptr) < 0) {
        rawFree(copy);
        return nullptr;
    }
    return copy;
}

// --- traces (lock held) ----------------------------------------------------------------------

int addTrace(unsigned int domain, uintptr_t ptr, size_t size) noexcept {
    KvTraceback *tb = captureTraceback();
    if (tb == nullptr) return -1;
    KvHashtable *table = tracesOf(domain);
    if (table == nullptr) {
        table = newTracesTable();
        if (table == nullptr) return -1;
        // On success tm.domains owns the new table and destroys it through destroyTracesTable; on
        // failure it is still ours to destroy.
        if (_Kv_hashtable_set(tm.domains, domainKey(domain), table) < 0) {
            _Kv_hashtable_destroy(table);
            return -1;
        }
    }
    void *key = reinterpret_cast<void *>(ptr);
    KvHashtableEntry *e = table->get_entry_func(table, key);
    // The address is already known, as after a realloc in place or a second Track. The old size
    // leaves the total before the new one joins it: with 1000 bytes traced, a block going from 100
    // to 40 gives 1000 - 100 + 40 = 940, and the peak stays as it was.
    if (e != nullptr) {
        auto *trace = static_cast<KvTrace *>(e->value);
        tm.traced_size -= trace->size;
        trace->size = size;
        trace->traceback = tb;
    } else {
        auto *trace = static_cast<KvTrace *>(rawMalloc(sizeof(KvTrace)));
        if (trace == nullptr) return -1;
        trace->size = size;
        trace->traceback = tb;
        if (_Kv_hashtable_set(table, key, trace) < 0) {
            rawFree(trace);
            return -1;
        }
    }
    tm.traced_size += size;
    if (tm.traced_size > tm.peak_size) tm.peak_size = tm.traced_size;
    return 0;
}

// An address without a trace is ignored. That is normal for blocks allocated before tracing began
// or by a thread that was inside the tracer.
void removeTrace(unsigned int domain, uintptr_t ptr) noexcept {
    KvHashtable *table = tracesOf(domain);
    if (table == nullptr) return;
    // Steal takes the entry out without destroying its value, so the size can still be read before
    // the trace is freed here.
    auto *trace = static_cast<KvTrace *>(_Kv_hashtable_steal(table, reinterpret_cast<void *>(ptr)));
    if (trace == nullptr) return;
    tm.traced_size -= trace->size;
    rawFree(trace);
}

KvTrace *findTrace(unsigned int domain, uintptr_t ptr) noexcept {
    KvHashtable *table = tracesOf(domain);
    if (table == nullptr) return nullptr;
    KvHashtableEntry *e = table->get_entry_func(table, reinterpret_cast<void *>(ptr));
    return e ? static_cast<KvTrace *>(e->value) : nullptr;
}

// --- hooks -----------------------------------------------------------------------------------

void *allocHook(bool zeroed, void *ctx, size_t nelem, size_t elsize) noexcept {
    auto *rec = static_cast<KvAllocatorRecord *>(ctx);
    auto forward = [&]() { return zeroed ? rec->calloc(rec->ctx, nelem, elsize) : rec->malloc(rec->ctx, elsize); };
    if (insideTracer()) return forward();
    // Set before forwarding: if the allocator underneath gets its memory through another hooked
    // domain, that inner request passes straight through and the same bytes are not recorded
    // twice.
    setInsideTracer(true);
    // Runs outside the lock, so threads do not wait for each other's underlying allocations, only
    // for the bookkeeping.
    void *p = forward();
    if (p != nullptr) {
        lock();
        // Tested again under the lock, since _KvTraceMalloc_End may have cleared the tables while
        // this call was in the allocator. The block is then returned without a trace.
        if (tm.tracing.load(std::memory_order_relaxed) &&
            addTrace(0, reinterpret_cast<uintptr_t>(p), nelem * elsize) < 0) {
            // An untraceable block is not handed out: the caller sees an allocation failure.
            rec->free(rec->ctx, p);
            p = nullptr;
        }
        unlock();
    }
    setInsideTracer(false);
    return p;
}

void *mallocHook(void *ctx, size_t size) noexcept { return allocHook(false, ctx, 1, size); }
void *callocHook(void *ctx, size_t nelem, size_t elsize) noexcept { return allocHook(true, ctx, nelem, elsize); }

// A null ptr behaves as a fresh allocation. If the underlying realloc fails, nothing is changed
// here and the old block keeps its trace.
void *reallocHook(void *ctx, void *ptr, size_t size) noexcept {
    auto *rec = static_cast<KvAllocatorRecord *>(ctx);
    if (insideTracer()) return rec->realloc(rec->ctx, ptr, size);
    setInsideTracer(true);
    void *p = rec->realloc(rec->ctx, ptr, size);
    if (p != nullptr) {
        lock();
        if (tm.tracing.load(std::memory_order_relaxed)) {
            // A moved block loses its old trace before the new one is added, so the two never
            // count together. Moving 100 bytes into a 150-byte block with 1000 traced goes 1000,
            // 900, 1050, and the peak does not see 1150. A block that stays in place is updated by
            // addTrace instead.
            if (ptr != nullptr && ptr != p) removeTrace(0, reinterpret_cast<uintptr_t>(ptr));
            if (addTrace(0, reinterpret_cast<uintptr_t>(p), size) < 0) {
                if (ptr != nullptr) {
                    // The old block is gone and the new one cannot be traced.
                    _Kv_FatalErrorFunc("tracemalloc_realloc", "tracemalloc_realloc() failed to allocate a trace");
                }
                // Reached only when ptr was null: the new block holds no caller data yet, so it
                // can be freed and reported as a failed allocation.
                rec->free(rec->ctx, p);
                p = nullptr;
            }
        }
        unlock();
    }
    setInsideTracer(false);
    return p;
}

void freeHook(void *ctx, void *ptr) noexcept {
    if (ptr == nullptr) return;
    auto *rec = static_cast<KvAllocatorRecord *>(ctx);
    rec->free(rec->ctx, ptr);
    // With the flag set, this thread may already hold the lock, as when a snapshot drops temporary
    // objects; taking it again would spin forever.
    if (insideTracer()) return;
    lock();
    if (tm.tracing.load(std::memory_order_relaxed)) removeTrace(0, reinterpret_cast<uintptr_t>(ptr));
    unlock();
}

// An object taken from a free list is attributed to the code that created it, not to the
// code that first allocated its block.
int refTracerHook(KvObject *op, KvRefTracerEvent event, void *) noexcept {
    // Only creation matters here, because freeing the block is seen by freeHook. Returning 0 while
    // inside the tracer avoids taking the lock a second time.
    if (event != KvRefTracer_CREATE || insideTracer()) return 0;
    lock();
    if (tm.tracing.load(std::memory_order_relaxed)) {
        // Traces are keyed by the start of the block, not by the object's address, which may lie
        // after a GC header. An object whose block has no trace gets none here.
        KvTrace *trace = findTrace(0, _KvTraceMalloc_ObjectBlock(op));
        if (trace != nullptr) {
            KvTraceback *tb = captureTraceback();
            // If no traceback can be made, the earlier one stays. Only the attribution changes,
            // never the size, so the byte counters are untouched.
            if (tb != nullptr) trace->traceback = tb;
        }
    }
    unlock();
    return 0;
}

// Each domain's allocator is saved before its hook replaces it, and the hook's ctx points at that
// saved slot. The slots live in the static tm, so a thread still inside a hook after tracing stops
// keeps a valid record.
void installHooks() noexcept {
    static const KvMemAllocatorDomain order[] = {KvMemDomain_Raw, KvMemDomain_Mem, KvMemDomain_Object};
    for (KvMemAllocatorDomain d : order) {
        KvMem_GetAllocator(d, &tm.saved[d]);
        KvAllocatorRecord hook{&tm.saved[d], mallocHook, callocHook, reallocHook, freeHook};
        KvMem_SetAllocator(d, &hook);
    }
}

void restoreAllocators() noexcept {
    static const KvMemAllocatorDomain order[] = {KvMemDomain_Raw, KvMemDomain_Mem, KvMemDomain_Object};
    for (KvMemAllocatorDomain d : order) KvMem_SetAllocator(d, &tm.saved[d]);
}

// --- objects from traces (inside the tracer, lock held) ----------------------------------------

// Caches share one object between equal filenames and equal tracebacks in a snapshot.
void decrefValue(void *v) noexcept { Kv_DECREF(static_cast<KvObject *>(v)); }

// Keys are addresses of interned names or tracebacks, compared as pointers and not owned. Each
// value is a reference owned by the cache, dropped by decrefValue when the cache is destroyed.
KvHashtable *newObjectCache() noexcept {
    return _Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct, nullptr, decrefValue,
                                  &libcAllocator);
}

// Returns a new reference, or null with an exception set. cache may be null, in which case a
// string is made on each call.
KvObject *filenameObject(const char *name, KvHashtable *cache) noexcept {
    if (cache != nullptr) {
        if (auto *o = static_cast<KvObject *>(_Kv_hashtable_get(cache, name))) return Kv_NewRef(o);
    }
    // "surrogatepass" reverses the 3-byte surrogate form written by internFilename, so a name with
    // lone surrogates survives the round trip.
    KvObject *s = name == kUnknown ? KvUnicode_InternFromString(kUnknown)
                                   : KvUnicode_DecodeUTF8(name, static_cast<Kv_ssize_t>(std::strlen(name)),
                                                          "surrogatepass");
    if (s == nullptr) return nullptr;
    if (cache != nullptr) {
        if (_Kv_hashtable_set(cache, name, s) < 0) {
            Kv_DECREF(s);
            KvErr_NoMemory();
            return nullptr;
        }
        // The cache took over the first reference, so the caller needs one of its own.
        Kv_INCREF(s);
    }
    return s;
}

// Builds a tuple of (filename, lineno) pairs in the stored order, most recent first. Returns a new
// reference, or null with an exception set. Either cache may be null, as in the single lookup of
// _KvTraceMalloc_GetTraceback.
KvObject *tracebackToTuple(const KvTraceback *tb, KvHashtable *tbCache, KvHashtable *nameCache) noexcept {
    if (tbCache != nullptr) {
        if (auto *o = static_cast<KvObject *>(_Kv_hashtable_get(tbCache, tb))) return Kv_NewRef(o);
    }
    KvObject *frames = KvTuple_New(tb->nframe);
    if (frames == nullptr) return nullptr;
    for (int i = 0; i < tb->nframe; i++) {
        KvObject *name = filenameObject(tb->frames[i].filename, nameCache);
        // Each step runs only if the one before it succeeded, so a single test of frame covers all
        // three. The cleanup uses XDECREF because name and line may be null.
        KvObject *line = name ? KvLong_FromUnsignedLongLong(tb->frames[i].lineno) : nullptr;
        KvObject *frame = line ? KvTuple_New(2) : nullptr;
        if (frame == nullptr) {
            Kv_XDECREF(name);
            Kv_XDECREF(line);
            Kv_DECREF(frames);
            return nullptr;
        }
        // SET_ITEM takes over the references, so name, line and frame need no release after this.
        KvTuple_SET_ITEM(frame, 0, name);
        KvTuple_SET_ITEM(frame, 1, line);
        KvTuple_SET_ITEM(frames, i, frame);
    }
    if (tbCache != nullptr) {
        if (_Kv_hashtable_set(tbCache, tb, frames) < 0) {
            Kv_DECREF(frames);
            KvErr_NoMemory();
            return nullptr;
        }
        Kv_INCREF(frames);
    }
    return frames;
}

// The traceback pointer is borrowed from tm.tracebacks and stays valid only while the lock keeps
// that table from being cleared.
struct TraceCopy {
    unsigned int domain;
    size_t size;
    KvTraceback *traceback;
};

struct CopyCursor {
    TraceCopy *out;
    size_t count;
    unsigned int domain;
};

int copyTrace(KvHashtable *, const void *, const void *value, void *user) noexcept {
    auto *cur = static_cast<CopyCursor *>(user);
    auto *trace = static_cast<const KvTrace *>(value);
    cur->out[cur->count++] = TraceCopy{cur->domain, trace->size, trace->traceback};
    return 0;
}

// The outer key is the domain number, which the inner walk stamps on each copy. For tm.traces no
// such step is needed, as the cursor starts with domain 0.
int copyDomain(KvHashtable *, const void *key, const void *value, void *user) noexcept {
    auto *cur = static_cast<CopyCursor *>(user);
    cur->domain = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(key));
    return _Kv_hashtable_foreach(static_cast<KvHashtable *>(const_cast<void *>(value)), copyTrace, cur);
}

int countDomain(KvHashtable *, const void *, const void *value, void *user) noexcept {
    *static_cast<size_t *>(user) += _Kv_hashtable_len(static_cast<const KvHashtable *>(value));
    return 0;
}

int sumDomainSizes(KvHashtable *, const void *, const void *value, void *user) noexcept {
    *static_cast<size_t *>(user) += _Kv_hashtable_size(static_cast<const KvHashtable *>(value));
    return 0;
}

// (domain, size, traceback, frames_walked); steals the traceback tuple.
KvObject *traceTuple(const TraceCopy &c, KvObject *tb) noexcept {
    KvObject *item = KvTuple_New(4);
    KvObject *fields[3] = {KvLong_FromUnsignedLongLong(c.domain), KvLong_FromSize_t(c.size),
                           KvLong_FromUnsignedLongLong(c.traceback->frames_walked)};
    // All four objects are created before any is stored, so one branch can release everything. The
    // traceback is released on failure too, since this function owns it either way.
    if (item == nullptr || !fields[0] || !fields[1] || !fields[2]) {
        Kv_XDECREF(item);
        Kv_DECREF(tb);
        for (KvObject *f : fields) Kv_XDECREF(f);
        return nullptr;
    }
    KvTuple_SET_ITEM(item, 0, fields[0]);
    KvTuple_SET_ITEM(item, 1, fields[1]);
    KvTuple_SET_ITEM(item, 2, tb);
    KvTuple_SET_ITEM(item, 3, fields[2]);
    return item;
}

// Builds the snapshot list from copies of the traces, so that nothing the building does
// can change what is being walked.
KvObject *buildTraces(KvObject *list) noexcept {
    size_t count = _Kv_hashtable_len(tm.traces);
    _Kv_hashtable_foreach(tm.domains, countDomain, &count);
    if (count == 0) return list;
    auto *copies = static_cast<TraceCopy *>(rawMalloc(count * sizeof(TraceCopy)));
    KvHashtable *tbCache = newObjectCache();
    KvHashtable *nameCache = newObjectCache();
    bool ok = copies != nullptr && tbCache != nullptr && nameCache != nullptr;
    if (!ok) KvErr_NoMemory();
    if (ok) {
        CopyCursor cur{copies, 0, 0};
        _Kv_hashtable_foreach(tm.traces, copyTrace, &cur);
        _Kv_hashtable_foreach(tm.domains, copyDomain, &cur);
        for (size_t i = 0; ok && i < cur.count; i++) {
            const TraceCopy &c = copies[i];
            KvObject *tb = tracebackToTuple(c.traceback, tbCache, nameCache);
            KvObject *item = tb ? traceTuple(c, tb) : nullptr;
            // KvList_Append adds its own reference, so the item is released in both cases. The
            // first failure clears ok and ends the loop.
            ok = item != nullptr && KvList_Append(list, item) == 0;
            Kv_XDECREF(item);
        }
    }
    if (copies) rawFree(copies);
    if (tbCache) _Kv_hashtable_destroy(tbCache);
    if (nameCache) _Kv_hashtable_destroy(nameCache);
    if (!ok) {
        Kv_DECREF(list);
        return nullptr;
    }
    return list;
}

// --- fatal-error dump: plain writes, no allocation ------------------------------------------------

void writeAll(int fd, const char *s, size_t n) noexcept {
    kv::win::CrtCall call(fd);   // lock-free, for the dump from a signal handler
    if (!call) return;   // a handle value, or a host descriptor kept by the runtime
    while (n > 0) {
        ssize_t w = ::write(call.host(), s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void writeStr(int fd, const char *s) noexcept { writeAll(fd, s, std::strlen(s)); }

// Printable ASCII is written as it is and other bytes as a hex escape, so the output stays plain
// text. Byte 0xC3 has the halves 12 and 3 and comes out as \xc3. After 500 source bytes the name
// is cut and "..." follows.
void writeFilename(int fd, const char *name) noexcept {
    static const char hex[] = "0123456789abcdef";
    size_t i = 0;
    for (; name[i] != '\0' && i < kMaxDumpedName; i++) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c <= 0x7E) {
            writeAll(fd, name + i, 1);
        } else {
            char esc[4] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
            writeAll(fd, esc, 4);
        }
    }
    if (name[i] != '\0') writeStr(fd, "...");
}

// Fills the buffer from its end, since the digits come out lowest first. For 305 the digits 5, 0
// and 3 go to indexes 15, 14 and 13, and three bytes are written from index 13. The do loop makes
// 0 print as one digit, and a 32-bit value needs at most 10.
void writeDecimal(int fd, uint32_t v) noexcept {
    char buf[16];
    int n = 0;
    do {
        buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    writeAll(fd, buf + sizeof buf - n, static_cast<size_t>(n));
}

KvStatus initError() noexcept { return KvStatus{1, "_KvTraceMalloc_Init", "memory allocation failed", 0}; }

}  // namespace
}  // namespace kv

using kv::tm;

extern "C" {

KvTraceMallocState *_KvTraceMalloc_GetState(void) noexcept { return &tm; }
// For callers that use the state from _KvTraceMalloc_GetState or call _KvTraceMalloc_ClearTraces.
// A thread holding the lock must not call the functions below that take it.
void _KvTraceMalloc_Lock(void) noexcept { kv::lock(); }
void _KvTraceMalloc_Unlock(void) noexcept { kv::unlock(); }

// Hashes the filename pointers, not their text, so the names must be interned first. The
// multiplier changes with the position, so the same frames in another order hash differently: with
// two frames it is 1000003, then 1000003 + 82520 + 1 + 1 = 1082525. The depth is mixed in last,
// matching tracebackEqual.
Kv_uhash_t _KvTraceMalloc_TracebackHash(const KvTraceback *tb) noexcept {
    Kv_uhash_t x = 0x345678;
    Kv_uhash_t mult = 1000003;
    for (int i = 0; i < tb->nframe; i++) {
        Kv_uhash_t n = static_cast<Kv_uhash_t>(tb->nframe - 1 - i);
        Kv_uhash_t y = _Kv_hashtable_hash_ptr(tb->frames[i].filename);
        if (y == ~Kv_uhash_t{0}) y = ~Kv_uhash_t{0} - 1;
        y ^= tb->frames[i].lineno;
        x = (x ^ y) * mult;
        mult += 82520 + n + n;
    }
    return (x ^ tb->frames_walked) + 97531;
}

// Can be called again after a failure: each part is created only if it is still absent, and
// init_state becomes 1 only when all of them exist. It also rebuilds everything after
// _KvTraceMalloc_Fini.
KvStatus _KvTraceMalloc_Init(void) noexcept {
    if (tm.init_state == 1) return KvStatus{0, nullptr, nullptr, 0};
    KvMem_GetAllocator(KvMemDomain_Raw, &tm.saved[KvMemDomain_Raw]);
    if (!tm.tls_key_created) {
        DWORD key = kv::win::TlsAlloc();
        if (key == TLS_OUT_OF_INDEXES) return kv::initError();
        tm.tls_key = key;
        tm.tls_key_created = 1;
    }
    using namespace kv;
    if (!tm.filenames)
        tm.filenames = _Kv_hashtable_new_full(hashFilename, filenameEqual, rawFreeKey, nullptr, &libcAllocator);
    if (!tm.tracebacks)
        tm.tracebacks = _Kv_hashtable_new_full(hashTraceback, tracebackEqual, rawFreeKey, nullptr, &libcAllocator);
    if (!tm.traces) tm.traces = newTracesTable();
    if (!tm.domains)
        tm.domains = _Kv_hashtable_new_full(hashDomain, _Kv_hashtable_compare_direct, nullptr, destroyTracesTable,
                                            &libcAllocator);
    if (!tm.filenames || !tm.tracebacks || !tm.traces || !tm.domains) return initError();
    // Shared by all blocks without a visible stack. It is not entered in tm.tracebacks, so
    // clearing the tables leaves it valid; _KvTraceMalloc_Fini frees it.
    if (!tm.empty_traceback) {
        auto *tb = static_cast<KvTraceback *>(rawMalloc(kTracebackHeader + kFrameSize));
        if (tb == nullptr) return initError();
        tb->nframe = 1;
        tb->frames_walked = 1;
        tb->frames[0].filename = kUnknown;
        tb->frames[0].lineno = 0;
        tb->hash = _KvTraceMalloc_TracebackHash(tb);
        tm.empty_traceback = tb;
    }
    tm.init_state = 1;
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvTraceMalloc_Fini(void) noexcept {
    if (tm.init_state != 1) return;
    // Set first so that a second call returns at once. Tracing is then stopped while the tables
    // and the TLS key still exist, because clearing the traces uses both.
    tm.init_state = 2;
    _KvTraceMalloc_End();
    _Kv_hashtable_destroy(tm.domains);
    _Kv_hashtable_destroy(tm.traces);
    _Kv_hashtable_destroy(tm.tracebacks);
    _Kv_hashtable_destroy(tm.filenames);
    tm.domains = tm.traces = tm.tracebacks = tm.filenames = nullptr;
    if (tm.tls_key_created) {
        kv::win::TlsFree(tm.tls_key);
        tm.tls_key = 0xFFFFFFFFu;
        tm.tls_key_created = 0;
    }
    kv::rawFree(tm.empty_traceback);
    tm.empty_traceback = nullptr;
}

int _KvTraceMalloc_Begin(int max_nframe) noexcept {
    if (max_nframe < 1 || max_nframe > kKvTraceMallocMaxFrames) {
        KvErr_Format(KvExc_ValueError, "the number of frames must be in range [1; %i]", kKvTraceMallocMaxFrames);
        return -1;
    }
    if (tm.init_state != 1 && _KvTraceMalloc_Init().kind != 0) {
        KvErr_NoMemory();
        return -1;
    }
    // Starting twice succeeds without effect: the running trace keeps its first frame limit, and
    // max_nframe is ignored.
    if (tm.tracing.load()) return 0;
    tm.frame_limit = max_nframe;
    // The buffer comes from the raw allocator as it is now: the hooks are not in yet.
    KvMem_GetAllocator(KvMemDomain_Raw, &tm.saved[KvMemDomain_Raw]);
    tm.traceback_buffer =
        static_cast<KvTraceback *>(kv::rawMalloc(kv::kTracebackHeader + kv::kFrameSize * max_nframe));
    if (tm.traceback_buffer == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    // From here to the store below, the hooks already run but find tracing off and only forward.
    // Tracing is switched on last, once the buffer, the hooks and the reference tracer are all in
    // place.
    kv::installHooks();
    if (KvRefTracer_SetTracer(kv::refTracerHook, nullptr) < 0) {
        // Leave nothing installed: a later start must save the real allocators, not
        // these hooks, or it would wrap the hooks in themselves.
        kv::restoreAllocators();
        kv::rawFree(tm.traceback_buffer);
        tm.traceback_buffer = nullptr;
        return -1;
    }
    kv::lock();
    tm.tracing.store(1);
    kv::unlock();
    return 0;
}

void _KvTraceMalloc_End(void) noexcept {
    kv::lock();
    bool was = tm.tracing.load() != 0;
    if (was) {
        // Cleared before the tables are emptied, so a hook waiting for the lock finds tracing off
        // and adds nothing to them afterwards.
        tm.tracing.store(0);
        kv::restoreAllocators();
        _KvTraceMalloc_ClearTraces();
        kv::rawFree(tm.traceback_buffer);
        tm.traceback_buffer = nullptr;
    }
    kv::unlock();
    // Done after the lock is released. A refTracerHook call that arrives in between takes the
    // lock, sees tracing off and does nothing.
    if (was) KvRefTracer_SetTracer(nullptr, nullptr);
}

int _KvTraceMalloc_IsTracing(void) noexcept {
    kv::lock();
    int r = tm.tracing.load();
    kv::unlock();
    return r;
}

// Takes no lock itself: _KvTraceMalloc_End calls it with the lock held, and a second attempt would
// spin forever. The tables are emptied from user to used, traces before tracebacks before
// filenames, so no remaining record points at a freed one.
void _KvTraceMalloc_ClearTraces(void) noexcept {
    bool inside = kv::insideTracer();
    kv::setInsideTracer(true);
    if (tm.traces) _Kv_hashtable_clear(tm.traces);
    if (tm.domains) _Kv_hashtable_clear(tm.domains);
    if (tm.tracebacks) _Kv_hashtable_clear(tm.tracebacks);
    if (tm.filenames) _Kv_hashtable_clear(tm.filenames);
    tm.traced_size = 0;
    tm.peak_size = 0;
    kv::setInsideTracer(inside);
}

// Returns 0 on success, -1 when memory runs out and -2 when tracing is off. The first test avoids
// the lock when there is nothing to do; the second, under the lock, decides, as tracing may stop
// in between.
int KvTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size) noexcept {
    if (!tm.tracing.load(std::memory_order_relaxed)) return -2;
    kv::lock();
    int r = tm.tracing.load() ? kv::addTrace(domain, ptr, size) : -2;
    kv::unlock();
    return r;
}

// Returns 0 even if the address has no trace, and -2 when tracing is off.
int KvTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr) noexcept {
    if (!tm.tracing.load(std::memory_order_relaxed)) return -2;
    kv::lock();
    int r = -2;
    if (tm.tracing.load()) {
        kv::removeTrace(domain, ptr);
        r = 0;
    }
    kv::unlock();
    return r;
}

// Returns None when tracing is off or the address is unknown, and null with an exception set if
// building the tuple fails.
KvObject *_KvTraceMalloc_GetTraceback(unsigned int domain, uintptr_t ptr) noexcept {
    kv::lock();
    KvTrace *trace = tm.tracing.load() ? kv::findTrace(domain, ptr) : nullptr;
    KvObject *r = Kv_None;
    if (trace != nullptr && trace->traceback != nullptr) {
        bool inside = kv::insideTracer();
        // Building the tuple allocates Kavrel objects while the lock is held. Without the flag,
        // those allocations would enter the hooks and wait for the lock this thread already has.
        kv::setInsideTracer(true);
        r = kv::tracebackToTuple(trace->traceback, nullptr, nullptr);
        kv::setInsideTracer(inside);
    }
    kv::unlock();
    return r == Kv_None ? Kv_NewRef(Kv_None) : r;
}

KvObject *_KvTraceMalloc_GetTraces(void) noexcept {
    kv::lock();
    bool inside = kv::insideTracer();
    // The flag also covers the list itself, so a snapshot's own objects do not show up as traced
    // blocks. With tracing off the result is an empty list.
    kv::setInsideTracer(true);
    KvObject *list = KvList_New(0);
    if (list != nullptr && tm.tracing.load()) list = kv::buildTraces(list);
    kv::setInsideTracer(inside);
    kv::unlock();
    return list;
}

// Looks only in domain 0 and writes nothing when tracing is on but the block has no trace.
void _KvTraceMalloc_DumpTraceback(int fd, const void *ptr) noexcept {
    kv::lock();
    if (!tm.tracing.load()) {
        kv::writeStr(fd, "Enable tracemalloc to get the memory block allocation traceback\n\n");
    } else {
        KvTrace *trace = kv::findTrace(0, reinterpret_cast<uintptr_t>(ptr));
        if (trace != nullptr && trace->traceback != nullptr) {
            kv::writeStr(fd, "Memory block allocated at (most recent call first):\n");
            const KvTraceback *tb = trace->traceback;
            for (int i = 0; i < tb->nframe; i++) {
                kv::writeStr(fd, "  File \"");
                kv::writeFilename(fd, tb->frames[i].filename);
                kv::writeStr(fd, "\", line ");
                kv::writeDecimal(fd, tb->frames[i].lineno);
                kv::writeStr(fd, "\n");
            }
            kv::writeStr(fd, "\n");
        }
    }
    kv::unlock();
}

void _KvTraceMalloc_GetTracedMemory(size_t *traced, size_t *peak) noexcept {
    kv::lock();
    bool on = tm.tracing.load() != 0;
    *traced = on ? tm.traced_size : 0;
    *peak = on ? tm.peak_size : 0;
    kv::unlock();
}

void _KvTraceMalloc_ResetPeak(void) noexcept {
    kv::lock();
    // The peak restarts from what is live now, not from zero: with 300 bytes traced and a peak of
    // 900, it becomes 300.
    if (tm.tracing.load()) tm.peak_size = tm.traced_size;
    kv::unlock();
}

// Adds up the sizes the tables report, including one table for each extra domain, and gives 0 when
// tracing is off.
size_t _KvTraceMalloc_GetMemory(void) noexcept {
    kv::lock();
    size_t size = 0;
    if (tm.tracing.load()) {
        size = _Kv_hashtable_size(tm.filenames) + _Kv_hashtable_size(tm.tracebacks) + _Kv_hashtable_size(tm.traces);
        _Kv_hashtable_foreach(tm.domains, kv::sumDomainSizes, &size);
    }
    kv::unlock();
    return size;
}

// Turns an object's address into the address its allocator returned. If the type's pre-header is
// 16 bytes, an object at 0x1010 has its block at 0x1000. The type must already be set, since it
// determines the header size.
uintptr_t _KvTraceMalloc_ObjectBlock(KvObject *op) noexcept {
    return reinterpret_cast<uintptr_t>(op) - kv::gcPreHeaderSize(KV_TYPE(op));
}

}  // extern "C"
