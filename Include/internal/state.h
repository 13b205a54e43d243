// Include/internal/state.h: the process runtime, interpreter and thread state records,
// and the current thread state of the calling thread.
// Invariant: a thread's current thread state, when set, belongs to an interpreter on the
// runtime's list, and its interpreter pointer is never null.
#pragma once

#include <atomic>
#include <cstdint>

#include "object.h"
#include "exceptions.h"
#include "kvlock.h"
#include "kvstate.h"
#include "lifecycle.h"
#include "tolvane/initconfig.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/remote_debug.h"
#include "internal/typestate.h"
#include "internal/unicode_state.h"

struct KvEvalFrame;            // the evaluation loop's frame record (internal/frame.h)
typedef KvEvalFrame KvInterpreterFrame;
struct KvObmallocState;        // the small-object allocator's per-interpreter state
struct KvProcessRuntime;

/// One entry of the handled-exception stack. The thread state's own `exc_state` is the
/// outermost; running generators link theirs in front.
struct KvErrStackItem {
    KvObject *exc_value;               // an exception, None, or null
    KvErrStackItem *previous_item;     // next outer item, null for the outermost
};

/// A link of a circular doubly linked list of event-loop tasks. A list head is the same
/// record; an empty list points to itself in both fields (a record never yet set up holds
/// nulls, which counts as empty too). A task's link sits inside the task record.
struct KvTaskLink {
    KvTaskLink *next;
    KvTaskLink *prev;
};

inline void _KvTaskLink_InitHead(KvTaskLink *head) noexcept { head->next = head->prev = head; }
inline bool _KvTaskLink_IsEmpty(const KvTaskLink *head) noexcept {
    return head->next == nullptr || head->next == head;
}

/// Chunk of the per-thread data stack on which frames live.
struct KvDataStackChunk {
    KvDataStackChunk *previous;
    uint64_t size;                     // bytes, header included
    uint64_t top;                      // saved top (in words) while a newer chunk is current
    KvObject *data[1];
};

namespace kv {
/// The runtime lock: guards the interpreter list, the thread lists and the id counters.
/// Held only for short list walks, never while Kavrel code runs.
struct RuntimeLock {
    std::atomic<uint8_t> locked{0};
    KV_EXPORT void lock() noexcept;
    void unlock() noexcept { locked.store(0, std::memory_order_release); }
};
}  // namespace kv

/// Values of KvThreadState::status.
inline constexpr uint32_t kKvTstateInitialized = 0x1;
inline constexpr uint32_t kKvTstateBound = 0x2;
inline constexpr uint32_t kKvTstateUnbound = 0x4;
inline constexpr uint32_t kKvTstateBoundGilstate = 0x8;
inline constexpr uint32_t kKvTstateActive = 0x10;
inline constexpr uint32_t kKvTstateClearing = 0x20;
inline constexpr uint32_t kKvTstateCleared = 0x40;
inline constexpr uint32_t kKvTstateDeleted = 0x80;

/// Values of KvThreadState::attach_state.
inline constexpr int32_t kKvTstateDetached = 0;
inline constexpr int32_t kKvTstateAttached = 1;
inline constexpr int32_t kKvTstateSuspended = 2;
inline constexpr int32_t kKvTstateShuttingDown = 3;

inline constexpr int32_t kKvDefaultRecursionLimit = 1000;

/// Bits of KvInterpreterState::feature_flags.
#define KV_FEATURE_USE_MAIN_OBMALLOC 0x20u
#define KV_FEATURE_CHECK_MULTI_INTERP_EXTENSIONS 0x100u
#define KV_FEATURE_THREADS 0x400u
#define KV_FEATURE_DAEMON_THREADS 0x800u
#define KV_FEATURE_FORK 0x8000u
#define KV_FEATURE_EXEC 0x10000u

struct KvThreadState {
    KvThreadState *prev = nullptr;
    KvThreadState *next = nullptr;
    KvInterpreterState *interp = nullptr;
    uintptr_t eval_breaker = 0;                // the eval-breaker word; changed only by atomic builtins
    uint32_t status = 0;
    int32_t holds_gil = 0;
    int32_t gil_requested = 0;
    int32_t origin = -1;
    int32_t attach_state = kKvTstateDetached;

    // Evaluation-loop depth accounting.
    int32_t recursion_remaining = kKvDefaultRecursionLimit;
    int32_t recursion_limit = kKvDefaultRecursionLimit;
    int32_t recursion_headroom = 0;            // grace counter: no RecursionError while non-zero
    int32_t tracing = 0;
    int32_t what_event = -1;

    KvInterpreterFrame *current_frame = nullptr;
    KvInterpreterFrame *base_frame = nullptr;
    KvInterpreterFrame *last_profiled_frame = nullptr;
    uint64_t last_profiled_frame_seq = 0;

    void *c_profilefunc = nullptr;
    void *c_tracefunc = nullptr;
    KvObject *c_profileobj = nullptr;
    KvObject *c_traceobj = nullptr;

    KvObject *current_exception = nullptr;     // the error indicator
    KvErrStackItem *exc_info = nullptr;        // innermost handled-exception item
    KvObject *dict = nullptr;                  // per-thread dict
    int32_t gilstate_counter = 1;
    std::atomic<KvObject *> async_exc{nullptr};
    uint32_t thread_id = 0;
    uint32_t native_thread_id = 0;

    void *cleared_at_creation = nullptr;
    KvObject *async_gen_firstiter = nullptr;
    KvObject *async_gen_finalizer = nullptr;
    KvObject *context = nullptr;
    uint64_t context_ver = 1;
    uint64_t id = 0;                           // unique within the interpreter, from 1

    KvDataStackChunk *datastack_chunk = nullptr;
    KvObject **datastack_top = nullptr;
    KvObject **datastack_limit = nullptr;
    KvDataStackChunk *datastack_cached_chunk = nullptr;

    KvErrStackItem exc_state{};                // outermost handled-exception item

    void *reserved_words[3] = {};
    KvObject *delete_later = nullptr;
    KvObject *critical_section = nullptr;

    int32_t remote_debugger_pending = 0;
    char remote_debugger_script[512] = {};

    uint64_t ensure_counter = 0;
    int32_t delete_on_release = 0;
    void *finalization_guard = nullptr;

    // Private part.
    std::atomic<int64_t> record_refcount{2};
    // Set by finalisation, before it marks the state shutting down, when the record holds
    // its interpreter's memory (see KvInterpreterState::memory_holds).
    int32_t holds_interp_memory = 0;
    int64_t state_a = 0;
    int64_t state_b = -1;
    uintptr_t c_stack_soft_limit = 0;
    uintptr_t c_stack_hard_limit = 0;
    uintptr_t c_stack_top = 0;
    // The system stack's bounds, kept so that a declared stack can be given up again.
    uintptr_t c_stack_init_base = 0;
    uintptr_t c_stack_init_top = 0;
    KvObject *asyncloop_running_loop = nullptr;   // the event loop running on this thread
    KvObject *asyncloop_running_task = nullptr;   // the event-loop task this thread executes
    KvObject *extra_ref = nullptr;
    KvObject *trash_head = nullptr;            // deferred deallocations
    KvTaskLink asyncloop_tasks_head{};         // the thread's pending event-loop tasks
    void *deferred_free_head[2] = {};          // list head of the thread's deferred frees
    int32_t gen_yielded = 0;                   // 1 after a yield left a generator frame, 0 after its end
    int32_t coro_origin_depth = 0;             // coroutine origin tracking depth (0 = off)

    // ---- tstate: main ----
    // ---- end tstate: main ----
    // ---- tstate: frames ----
    // ---- end tstate: frames ----
    // ---- tstate: sys ----
    // ---- end tstate: sys ----
    // ---- tstate: import ----
    KvObject *lazy_resolving = nullptr;        // set of lazy imports this thread is resolving

    // ---- end tstate: import ----
    // ---- tstate: io ----
    // ---- end tstate: io ----
    // ---- tstate: threads ----
    KvObject *local_dict_key = nullptr;        // key of this thread's dicts in every _thread._local
    KvObject *local_sentinel = nullptr;        // dies with the thread state; its death drops those dicts
    // ---- end tstate: threads ----
};

/// The per-interpreter exception state.
struct KvExcState {
    KvObject *errnomap = nullptr;                      // dict int -> OSError subclass
    KvBaseExceptionObject *memerrors_freelist = nullptr;
    int32_t memerrors_numfree = 0;
    KvObject *exception_group_type = nullptr;          // this interpreter's ExceptionGroup
};

inline constexpr int32_t kKvMaxMemErrorFree = 16;

/// The five saturating change counters.
struct KvChangeCounters {
    uint8_t type_class_assignments = 0;
    uint8_t type_bases_changes = 0;
    uint8_t eval_frame_changes = 0;
    uint8_t builtins_changes = 0;
    uint8_t function_changes = 0;
};

// Claims on the end of a sub-interpreter: a tentative one falls back when the interpreter
// turns out to be running; a final one makes its holder the owner.
constexpr int32_t kKvEndTentative = 1;
constexpr int32_t kKvEndFinal = 2;

struct KvInterpreterState {
    std::atomic<uint64_t> instrumentation_version{0};
    int32_t recursion_limit = kKvDefaultRecursionLimit;
    void *gil = nullptr;
    int32_t own_gil = 0;

    KvInterpreterState *next = nullptr;
    int64_t id = -1;
    std::atomic<int64_t> id_refcount{0};
    int32_t requires_idref = 0;
    int32_t whence = 0;
    int32_t initialized = 0;
    int32_t ready = 0;
    int32_t finalizing = 0;

    // Ending a sub-interpreter belongs to the one thread that claims it, and it is freed only
    // once no pass is out. Passes count the threads that hold it from outside its own thread
    // list (after a lookup by id, while switching back out of it); none is given once it is
    // claimed, nor while it is being made. All three are guarded by the runtime lock.
    int32_t end_claimed = 0;                   // kKvEnd*: 0, tentative or final
    int32_t creating = 0;
    int64_t outside_passes = 0;

    // Thread list; guarded by the runtime lock.
    uint64_t next_unique_id = 0;
    KvThreadState *threads_head = nullptr;
    std::atomic<KvThreadState *> threads_preallocated{nullptr};
    KvThreadState *threads_main = nullptr;
    KvProcessRuntime *runtime = nullptr;
    std::atomic<KvThreadState *> finalizing_tstate{nullptr};
    uint32_t finalizing_id = 0;

    KvGCState gc{};

    KvObject *sysdict = nullptr;
    KvObject *builtins = nullptr;
    int64_t interactive_src_count = 0;          // names each interactive statement's code
    KvObject *modules = nullptr;
    KvObject *dict = nullptr;                  // per-interpreter dict for extensions

    uint64_t code_object_generation = 0;
    uint32_t feature_flags = 0;
    void *eval_frame = nullptr;                // custom frame evaluator, null for the default
    int32_t eval_frame_allow_specialization = 0;

    // Event-loop tasks of thread states deleted while the tasks were pending, and the lock
    // that guards this list while a dying thread appends to it.
    KvTaskLink asyncloop_tasks_head{};
    KvMutex asyncloop_tasks_mutex{};

    KvObmallocState *obmalloc = nullptr;       // own small-object allocator state, if any
    int32_t use_main_obmalloc = 1;

    KvChangeCounters counters{};
    std::atomic<int64_t> finalization_guards{0};

    KvTypesState types{};
    KvFreeLists freelists{};
    KvExcState exc_state{};
    kv::UnicodeInterpState unicode{};
    int32_t int_max_str_digits = 4300;       // decimal int/text conversion limit; 0 or less: none

    // Object-protocol support.
    KvObject *object_reduce = nullptr;         // borrowed: the base object's __reduce__
    KvObject *typing_types[7] = {};            // Generic, TypeVar, TypeVarTuple, ParamSpec, P.args, P.kwargs, evaluator
    struct KvAstState *ast_state = nullptr;    // the syntax-tree classes, made on first use

    // Dict support.
    void *dict_watchers[8] = {};
    uint32_t dict_next_keys_version = 2;

    // Function support: watchers and the version cache (borrowed pointers; entry v & 0xFFF
    // belongs to version v).
    void *func_watchers[8] = {};
    uint8_t active_func_watchers = 0;
    struct FuncVersionEntry {
        KvObject *func;
        KvObject *code;
    } func_version_cache[4096] = {};

    // Code objects: versions, watchers, tool extra slots and the quickening settings.
    uint32_t next_code_version = 2;            // 0 once wrapped: later code is unversioned
    void *code_watchers[8] = {};
    uint8_t active_code_watchers = 0;
    // Context watchers: told of every switch of a thread's current context in this interpreter.
    void *context_watchers[8] = {};
    uint8_t active_context_watchers = 0;
    int32_t co_extra_user_count = 0;           // extra-slot indices handed out (at most 254)
    void (*co_extra_freefuncs[254])(void *) = {};
    int32_t code_tuning_read = 0;              // the KAVREL_* settings below were read
    int32_t specialization_enabled = 1;
    int32_t jump_backward_initial_value = 4000, jump_backward_initial_backoff = 6;
    int32_t resume_initial_value = 8190, resume_initial_backoff = 6;

    // The immortal MemoryError raised when nothing can be allocated. Like every exception
    // it is collectable, so a zeroed (untracked) collector link must lie right before it.
    KvGCLink last_resort_gc_link{};
    KvBaseExceptionObject last_resort_memory_error{};

    // ---- init (start-up, finalisation, paths) ----
    KvObject *builtins_copy = nullptr;         // copy of the builtins dict as start-up left it
    KvObject *callable_isinstance = nullptr;   // borrowed shortcuts into builtins and the core types
    KvObject *callable_len = nullptr;
    KvObject *callable_list_append = nullptr;
    KvObject *callable_object_getattribute = nullptr;
    uintptr_t common_consts[14] = {};          // tagged borrowed references, see kvcore_init_builtins
    // Method and attribute accesses of sites that stay generic (they see several classes): for a
    // heap type whose instances have inline values and a name, under the type's version tag,
    // either the method its instances get (`method` set), or the inline-value slot that holds
    // the attribute, with `access` telling whether a load (kSlotLoad), a store (kSlotStore) or
    // both may use it. The names are immortal and the methods borrowed from the type, which
    // keeps them while its tag stands; a changed type takes a new tag, so an old entry just
    // stops matching.
    struct MethodCacheEntry {
        KvTypeObject *type;
        KvObject *name;
        KvObject *method;
        uint32_t version;
        uint16_t slot;
        uint8_t access;
    };
    static constexpr uint8_t kSlotLoad = 1, kSlotStore = 2;
    // Two ways per set: a polymorphic site's few classes and names then seldom evict each other
    // on every pass, as they could in a table of one way.
    static constexpr int kMethodCacheSize = 512;
    /// The first way of the set of (type, name); the second follows it.
    static int methodCacheIndex(const void *type, const void *name) {
        uint32_t h = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(type) >> 4) * 0x9E3779B1u ^
                     static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name) >> 4);
        return static_cast<int>((h ^ (h >> 16)) & (kMethodCacheSize - 2));
    }
    /// The entry of (type, name) made under version `tag` (which is not 0), or null.
    const MethodCacheEntry *findMethodCacheEntry(const void *type, const KvObject *name, uint32_t tag) const {
        const MethodCacheEntry *set = &method_cache[methodCacheIndex(type, name)];
        if (set[0].type == type && set[0].name == name && set[0].version == tag) return &set[0];
        if (set[1].type == type && set[1].name == name && set[1].version == tag) return &set[1];
        return nullptr;
    }
    /// Where a new entry of (type, name) goes: the set's first way, its old entry moving to the
    /// second (an older entry of the same pair there is dropped instead).
    MethodCacheEntry &methodCacheEntryForFill(const void *type, const KvObject *name) {
        MethodCacheEntry *set = &method_cache[methodCacheIndex(type, name)];
        if (!(set[0].type == type && set[0].name == name)) set[1] = set[0];
        return set[0];
    }
    MethodCacheEntry method_cache[kMethodCacheSize] = {};
    // ---- end init ----
    // ---- config ----
    KvConfig config{};                          // this interpreter's copy of the start-up configuration
    // ---- end config ----
    // ---- main (run modes) ----
    // ---- end main ----
    // ---- frames (frame objects, tracebacks, display) ----
    // ---- end frames ----
    // ---- sys ----
    KvObject *sysdict_copy = nullptr;          // sys dict as first made: the source for re-making sys
    KvObject *audit_hooks = nullptr;           // list of Kavrel-level audit hooks, null until the first
    KvObject *lazy_import_pending = nullptr;   // dict: pending submodules of lazy imports
    KvObject *lazy_modules = nullptr;          // set of lazily imported names (sys.lazy_modules)
    int32_t lazy_imports_mode = 0;             // 0 "normal", 1 "all"
    KvObject *lazy_imports_filter = nullptr;
    int32_t jit_enabled = 0;
    uint32_t switch_interval_us = 5000;        // GIL switch interval, microseconds
    // ---- end sys ----
    // ---- import ----
    // Import state; object fields are strong references, released by _KvImport_ReleaseCoreRefs.
    // The lazy-import mode, filter, sys.lazy_modules set and pending table are the sys block's.
    // The modules mapping is `modules` above.
    struct KvImportInterpState {
        KvObject *modules_by_index = nullptr;   // list: single-phase module per definition index
        KvObject *importlib = nullptr;          // the module _frozen_importlib
        int32_t override_frozen_modules = 0;    // > 0 on, < 0 off, 0 follow the configuration
        int32_t override_multi_interp_extensions_check = 0;
        KvObject *import_func = nullptr;        // builtins.__import__ as created
        KvObject *lazy_import_func = nullptr;   // builtins.__lazy_import__ as created
        int32_t lazy_imports_used = 0;
        std::atomic<uint8_t> lock_mutex{0};     // the import lock (recursive)
        uint64_t lock_owner = 0;
        int64_t lock_level = 0;
        int32_t import_depth = 0;
        int64_t accumulated_ns = 0;
        int32_t header_pending = 1;
    } imports;

    // ---- end import ----
    // ---- io ----
    // ---- end io ----
    // ---- errcodec (warnings, codecs) ----
    // ---- end errcodec ----
    // ---- codecs ----
    // Codec registry (Kavrel/codecs.cpp); strong references, released by _KvCodec_ClearInterpreter.
    KvObject *codec_search_functions = nullptr;   // list, registration order
    KvObject *codec_lookup_cache = nullptr;       // dict: normalised name -> codec info
    KvObject *codec_error_handlers = nullptr;     // dict: handler name -> callable
    int32_t codec_registry_ready = 0;
    int32_t codec_encodings_imported = 0;         // the encodings package import was attempted
    std::atomic<void *> char_name_interface{nullptr};  // borrowed from the character database capsule
    struct KvFsCodecRecord *fs_codec = nullptr;   // file-system codec (kv::FsCodecState), raw domain
    // ---- end codecs ----
    // ---- abcexit ----
    // Exit callbacks (Include/internal/atexit.h). The list holds (func, args, kwargs)
    // tuples, newest first; the native chain is newest first too.
    KvObject *atexit_callbacks = nullptr;
    struct KvAtExitCallback *atexit_native_callbacks = nullptr;
    // ---- end abcexit ----
    // ---- threads ----
    struct KvPendingCallRing *pending_calls = nullptr;   // made on first use, freed with the interpreter
    // Calls that other interpreters hand to this one, above all the release of values it lent
    // them (_KvInterpreterState_DeferCall). Unlike the ring this list never fills up, so what
    // is handed over is never refused for want of room; it closes once the interpreter's end
    // has run it for the last time. Guarded by deferred_mutex, which is taken after the
    // runtime lock, never before it, and held for a few stores only.
    KvMutex deferred_mutex{};
    struct KvDeferredCall *deferred_head = nullptr;   // newest first
    std::atomic<int64_t> deferred_count{0};
    int32_t deferred_closed = 0;
    size_t thread_stacksize = 0;               // stack size of new threads; 0 = the system default
    std::atomic<int64_t> threads_running{0};   // threads started by _thread still running
    // ---- end threads ----
    // ---- codecs2 ----
    // The character-name lookup record of the escape decoder; set once, then kept for the
    // interpreter's life (its module owns the record). Written with an atomic exchange.
    void *ucnhash_capi = nullptr;
    // ---- end codecs2 ----
    // ---- warnings ----
    // Filters, registries and the warnings lock (Include/internal/warnings.h); made at
    // start-up, or by the first warning when start-up did not.
    struct _KvInterpWarningState *warnings = nullptr;
    // ---- end warnings ----
    // ---- monitoring ----
    // Execution monitoring (Kavrel/instrumentation.cpp); the version itself is
    // instrumentation_version. Callables and names are owned, released by
    // _KvMonitoring_ClearInterpreter.
    uint8_t monitors[16] = {};                  // global tool mask per event 0-15
    uint64_t monitoring_restart_version = 0;    // version of the last restart_events()
    KvObject *monitoring_callables[8][19] = {};
    KvObject *monitoring_tool_names[8] = {};
    uint64_t monitoring_tool_versions[8] = {};  // version at which each tool was last cleared
    // Legacy trace and profile functions (Kavrel/legacy_tracing.cpp): how many threads have
    // one (their tool's global events are on while non-zero), and whether the tool's event
    // handlers are registered (cleared with the callbacks by _KvMonitoring_ClearInterpreter).
    int64_t profiling_threads = 0;
    int64_t tracing_threads = 0;
    uint8_t legacy_profiler_registered = 0;
    uint8_t legacy_tracer_registered = 0;
    // ---- end monitoring ----
    // ---- xidata ----
    // Cross-interpreter state (Kavrel/crossinterp.cpp): made by _KvXI_Init, freed by _KvXI_Fini.
    struct KvXIState *xi_state = nullptr;
    // ---- end xidata ----

    // Holds on this record's memory: one of the interpreter itself, dropped when it is
    // deleted, and one for each of its thread states that finalisation left shutting down,
    // dropped when that state's record is freed. A thread left behind still reads its
    // state (which may be the one embedded below) and the interpreter's lock on its way to
    // hanging, so a sub-interpreter is freed only when the last hold goes.
    std::atomic<int64_t> memory_holds{1};
    KvThreadState initial_thread{};            // storage of the first thread state
};

struct KvProcessRuntime {
    KvDebugLayoutRecord debug_offsets{};       // layout record read by other processes
    std::atomic<int32_t> initialized{0};
    std::atomic<int32_t> core_initialized{0};
    std::atomic<KvThreadState *> finalizing{nullptr};
    uint32_t finalizing_id = 0;

    kv::RuntimeLock interpreters_mutex;
    KvInterpreterState *interpreters_head = nullptr;
    KvInterpreterState *interpreters_main = nullptr;
    int64_t interpreters_next_id = 0;
    // Set while finalisation ends the sub-interpreters: lookups by id take no new passes.
    int32_t subinterpreters_closing = 0;

    uint32_t main_thread = 0;
    KvThreadState *main_tstate = nullptr;

    int32_t thread_support_initialized = 0;
    int32_t gilstate_check_enabled = 1;
    KvInterpreterState *gilstate_interp = nullptr;
    int32_t tracer_installed = 0;


    // ---- runtime: init ----
    int32_t record_initialized = 0;            // the record was set up once (a reuse restores its image)
    std::atomic<int32_t> preinitializing{0};
    std::atomic<int32_t> preinitialized{0};
    void (*atexit_funcs[32])(void) = {};       // native exit functions, run last registered first
    int32_t atexit_count = 0;
    std::atomic<uint8_t> atexit_lock{0};
    // ---- end runtime: init ----
    // ---- runtime: config ----
    KvPreConfig preconfig{};                    // settled by pre-initialisation; read by the locale decoder
    // ---- end runtime: config ----
    // ---- runtime: import ----
    // ---- end runtime: import ----
    // ---- runtime: sys ----
    // ---- end runtime: sys ----
    // ---- runtime: threads ----
    int64_t perf_numer = 1;                    // nanoseconds = ticks * perf_numer / perf_denom
    int64_t perf_denom = 1;
    struct KvPendingCallRing *main_pending_calls = nullptr;   // calls for the main thread only
    // ---- end runtime: threads ----
    KvInterpreterState main_interpreter{};
};

KV_BEGIN_DECLS
/// The one runtime record of the process.
KV_EXPORT_DATA(KvProcessRuntime) _KvRuntime;
KV_END_DECLS

/// The calling thread's current thread state, or null.
extern "C" KV_EXPORT constinit thread_local KvThreadState *_Kv_tss_tstate KV_TLS_INITIAL_EXEC;

/// The calling thread's current thread state, or null; one thread-local load, no check.
inline KvThreadState *_KvThreadState_GET() noexcept { return _Kv_tss_tstate; }

/// The current interpreter; requires a current thread state.
inline KvInterpreterState *_KvInterpreterState_GET() noexcept { return _Kv_tss_tstate->interp; }

KV_BEGIN_DECLS

/// Status-returning steps of start-up and teardown of the state layer.
KV_EXPORT KvStatus _KvRuntimeState_Init(KvProcessRuntime *runtime) KV_NOEXCEPT;
KV_EXPORT void _KvRuntimeState_Fini(KvProcessRuntime *runtime) KV_NOEXCEPT;
/// Creates an interpreter; the first one is the runtime's embedded main interpreter.
KV_EXPORT KvStatus _KvInterpreterState_New(KvThreadState *tstate, KvInterpreterState **pinterp) KV_NOEXCEPT;
/// The same; with `creating` set a sub-interpreter is listed as being made, out of reach
/// of lookups and claims until _FinishCreating.
KV_EXPORT KvStatus _KvInterpreterState_NewMarked(KvThreadState *tstate, KvInterpreterState **pinterp,
                                                 int creating) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_FinishCreating(KvInterpreterState *interp) KV_NOEXCEPT;
/// Creates a thread state without binding it to the OS thread; null when memory runs out.
KV_EXPORT KvThreadState *_KvThreadState_New(KvInterpreterState *interp, int origin) KV_NOEXCEPT;
/// Creates a thread state and binds it to the calling thread; null when memory runs out.
KV_EXPORT KvThreadState *_KvThreadState_NewBound(KvInterpreterState *interp, int origin) KV_NOEXCEPT;
/// A thread state made ahead of its thread: unbound, origin 0; null when memory runs out.
KV_EXPORT KvThreadState *_KvThreadState_Prealloc(KvInterpreterState *interp) KV_NOEXCEPT;
/// Kept for old callers; thread states are set up by the constructors, so this stops the process.
KV_EXPORT void _KvThreadState_Init(void) KV_NOEXCEPT;
/// A stay of the calling thread in the main interpreter, on a temporary thread state of its
/// own: a thread of an interpreter with its own lock takes the main lock for it and lets go of
/// its own meanwhile.
typedef struct KvMainInterpreterStay {
    KvThreadState *caller;
    KvThreadState *temp;   /* null when the caller already ran the main interpreter */
    int own_lock;
} KvMainInterpreterStay;
/// Enters the main interpreter; 0, or -1 with an error set in the caller's interpreter: MemoryError
/// when no thread state could be made, KavrelFinalizationError when the caller's interpreter is
/// being ended. Until the matching leave, the caller's interpreter is not ended. A caller of the
/// main interpreter stays where it is.
KV_EXPORT int _KvThreadState_EnterMain(KvThreadState *caller, KvMainInterpreterStay *stay) KV_NOEXCEPT;
/// Back to the caller's thread state; the temporary one is cleared and deleted. Whatever is
/// pending in the main interpreter must be dealt with before.
KV_EXPORT void _KvThreadState_LeaveMain(KvMainInterpreterStay *stay) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_Bind(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_FreeMemory(KvThreadState *tstate) KV_NOEXCEPT;
/// Stops the process with the standard message when no thread state is current.
/// Reserves `slots` words of the thread's data stack; null when memory runs out (no error set).
KV_EXPORT KvObject **_KvThreadState_PushFrame(KvThreadState *tstate, size_t slots) KV_NOEXCEPT;
/// Releases the data stack from `frame` (a result of PushFrame) upwards.
KV_EXPORT void _KvThreadState_PopFrame(KvThreadState *tstate, KvObject **frame) KV_NOEXCEPT;
/// `__main__` bookkeeping: which thread state runs the interpreter's main program.
/// Raises InterpreterError "interpreter already running"; always -1.
KV_EXPORT int _KvErr_SetInterpreterAlreadyRunning(void) KV_NOEXCEPT;
/// 0, or -1 with InterpreterError when another thread state already runs it, RuntimeError when
/// the caller belongs to another interpreter.
KV_EXPORT int _KvInterpreterState_SetRunningMain(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_SetNotRunningMain(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvInterpreterState_IsRunningMain(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvThreadState_RunsMainProgram(KvThreadState *tstate) KV_NOEXCEPT;
/// Makes tstate the only member of its interpreter's thread list; returns the others.
KV_EXPORT KvThreadState *_KvThreadState_RemoveOthers(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvThreadState_DropRecordRef(KvThreadState *tstate) KV_NOEXCEPT;
/// The interpreter with that id, or null with an error set.
KV_EXPORT KvInterpreterState *_KvInterpreterState_LookUpID(int64_t id) KV_NOEXCEPT;
/// The id as an int (null for a negative id); an object as an id (-1 with an error);
/// the interpreter of an id object (null with an error).
KV_EXPORT KvObject *_KvInterpreterState_GetIDObject(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int64_t _KvInterpreterState_ObjectToID(KvObject *idobj) KV_NOEXCEPT;
KV_EXPORT KvInterpreterState *_KvInterpreterState_LookUpIDObject(KvObject *requested) KV_NOEXCEPT;
/// The interpreter with that id, with a pass the caller gives back with _DropPass; null with
/// an error set when none is listed, or when it is being ended.
KV_EXPORT KvInterpreterState *_KvInterpreterState_LookUpIDWithPass(int64_t id) KV_NOEXCEPT;
/// A pass for a thread about to switch back out of the interpreter: 1, or 0 (no pass) when
/// another thread has claimed its end and so owns it; the caller must then leave it alone.
KV_EXPORT int _KvInterpreterState_TakeLeavingPass(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_DropPass(KvInterpreterState *interp) KV_NOEXCEPT;
/// The interpreter with that id, held for a caller that reaches into it from outside (to
/// queue work there, or to read objects that data records point into): the calling thread's
/// own interpreter as it is (*passed 0), any other with a pass (*passed 1) that the caller
/// gives back with _DropPass. Null with InterpreterNotFoundError when none is listed or it is
/// being made or ended. Never waits: a destroy still deciding waits for this pass instead.
KV_EXPORT KvInterpreterState *_KvInterpreterState_HoldID(int64_t id, int *passed) KV_NOEXCEPT;
/// Hands fn(arg) to the interpreter with that id, to run on one of its own threads the next
/// time one of them looks at its pending calls, or at the latest while it ends; `flags` as
/// for pending calls (kKvPendingRawFree frees arg after the call). Needs no pass: it is taken
/// while the interpreter is listed, also once its end is claimed, until that end has run its
/// handed-over calls for the last time. Never refused for want of room. 0; -1 with
/// InterpreterNotFoundError when no such interpreter is listed, it is being made, or it no
/// longer takes calls (arg untouched), or with MemoryError.
KV_EXPORT int _KvInterpreterState_DeferCall(int64_t id, int (*fn)(void *), void *arg, int32_t flags) KV_NOEXCEPT;
/// For a thread about to be parked for good: gives back every pass it holds, since it will
/// never use, nor drop, them.
KV_EXPORT void _KvInterpreterState_GiveBackThreadPasses(void) KV_NOEXCEPT;
/// Claims the end of the interpreter for the calling thread, which holds `own` passes on it
/// (given back with a successful claim): 1 claimed; 0 when its main program runs, when the
/// calling thread holds further passes on it (it would wait for itself), or, without `wait`,
/// when other passes are out; -1 when it is being made or another thread claimed it first.
/// With `wait` it waits, its thread state detached, for the other passes. No error set.
KV_EXPORT int _KvInterpreterState_ClaimEnd(KvInterpreterState *interp, int64_t own, int wait) KV_NOEXCEPT;
/// For finalisation: claims the first sub-interpreter that nobody else has claimed and on
/// which no pass is out, and stops lookups from taking new passes. `*listed` tells whether
/// any sub-interpreter is still listed; null when none could be claimed now.
KV_EXPORT KvInterpreterState *_KvInterpreterState_ClaimNextSub(int *listed) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_IDIncref(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_IDDecref(KvInterpreterState *interp) KV_NOEXCEPT;
/// The same for a caller holding `own` passes on the interpreter: 1 when it was ended (the
/// passes went with it), else 0.
KV_EXPORT int _KvInterpreterState_IDDecrefHolding(KvInterpreterState *interp, int64_t own) KV_NOEXCEPT;
KV_EXPORT int _KvInterpreterState_RequiresIDRef(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_RequireIDRef(KvInterpreterState *interp, int required) KV_NOEXCEPT;
/// The custom frame evaluator (null: the default) and the specialisation switch.
KV_EXPORT void *_KvInterpreterState_GetEvalFrameFunc(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_SetEvalFrameFunc(KvInterpreterState *interp, void *eval_frame) KV_NOEXCEPT;
KV_EXPORT void _KvInterpreterState_SetEvalFrameAllowSpecialization(KvInterpreterState *interp,
                                                                   int allow) KV_NOEXCEPT;
KV_EXPORT int _KvInterpreterState_IsSpecializationEnabled(KvInterpreterState *interp) KV_NOEXCEPT;
/// Dict: each thread id of the current interpreter -> its innermost complete frame (threads
/// without one are left out); audited as "sys._current_frames".
KV_EXPORT KvObject *_KvThread_CurrentFrames(void) KV_NOEXCEPT;
/// Dict: each thread id of the current interpreter -> its innermost handled exception or None.
KV_EXPORT KvObject *_KvThread_CurrentExceptions(void) KV_NOEXCEPT;
KV_EXPORT void _Kv_EnsureTstateNotNULL(KvThreadState *tstate, const char *func) KV_NOEXCEPT;

KV_END_DECLS

/// The text of the fatal error raised when a function needs an attached thread state.
inline constexpr const char kKvNoTstateMessage[] =
    "the function must be called with the GIL held, after Kavrel initialization and before "
    "Kavrel finalization, but the GIL is released (the current Kavrel thread state is NULL)";

static_assert(offsetof(KvInterpreterState, last_resort_memory_error) ==
                  offsetof(KvInterpreterState, last_resort_gc_link) + sizeof(KvGCLink),
              "the last-resort MemoryError needs its collector link right before it");

namespace kv {
/// The interpreter with an id, kept from being ended (and freed) while this lives
/// (_KvInterpreterState_HoldID); empty, with InterpreterNotFoundError set, when it is gone or
/// being made or ended.
class OwnerHold {
public:
    explicit OwnerHold(int64_t id) noexcept : interp_(_KvInterpreterState_HoldID(id, &passed_)) {}
    ~OwnerHold() {
        if (passed_) _KvInterpreterState_DropPass(interp_);
    }
    OwnerHold(const OwnerHold &) = delete;
    OwnerHold &operator=(const OwnerHold &) = delete;
    KvInterpreterState *get() const noexcept { return interp_; }
    explicit operator bool() const noexcept { return interp_ != nullptr; }

private:
    int passed_ = 0;
    KvInterpreterState *interp_;
};
}  // namespace kv
