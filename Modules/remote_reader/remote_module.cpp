// Modules/remote_reader/remote_module.cpp: the _remoteinspect module: the
// RemoteUnwinder and GCMonitor types, the result records and the module functions.

#include "remote_internal.h"
#include "internal/getargs.h"
#include "internal/module_slots.h"

#include <cstring>

#include "structseq.h"

namespace kv::rinspect {
namespace {

// The state block is a ModuleState because moduleDef asks for sizeof(ModuleState) bytes per
// module, so each module object has its own set of type pointers.
ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

// The cast works because ob_base is the first member of Unwinder, so the object header and the
// record share one address; GCMonitor is laid out the same way. A field placed before ob_base
// would break both helpers.
Unwinder *asUnwinder(KvObject *self) noexcept { return reinterpret_cast<Unwinder *>(self); }
GCMonitor *asMonitor(KvObject *self) noexcept { return reinterpret_cast<GCMonitor *>(self); }

// ---- RemoteUnwinder ----

int unwinderInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    // The names pair up by position with the format string and the output variables below, so a
    // new option has to be added at the same place in all three. Everything after pid is
    // keyword-only because of the $ in the format.
    static const char *const kwlist[] = {"pid", "all_threads", "only_active_thread", "mode", "debug",
                                         "skip_non_matching_threads", "native", "gc", "opcodes", "cache_frames",
                                         "stats", nullptr};
    // Options that are left out keep these initial values: skip_non_matching_threads is the one
    // that starts on, and mode starts as 0.
    int pid = 0, allThreads = 0, onlyActive = 0, mode = 0, debug = 0, skip = 1, native = 0, gc = 0, opcodes = 0,
        cacheFrames = 0, stats = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&|$ppO&ppppppp:RemoteUnwinder", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter, &pid, &allThreads, &onlyActive, _KvArg_IntConverter,
                                     &mode, &debug, &skip, &native, &gc, &opcodes, &cacheFrames, &stats))
        return -1;
    // Rejected before any field is written or the process is opened, so the same object can still
    // be initialised with other arguments.
    if (allThreads && onlyActive) {
        KvErr_SetString(KvExc_ValueError, "all_threads and only_active_thread cannot both be True");
        return -1;
    }
    Unwinder *u = asUnwinder(self);
    // Refuses a second __init__ call, which would overwrite the open process handle and the code
    // cache without releasing them. The test relies on a new instance starting out zeroed.
    if (u->opened || u->code_cache) {
        KvErr_SetString(KvExc_RuntimeError, "RemoteUnwinder is already initialised");
        return -1;
    }
    u->debug = debug;
    u->only_active_thread = onlyActive;
    u->mode = mode;
    u->skip_non_matching = skip;
    u->native = native;
    u->gc = gc;
    u->opcodes = opcodes;
    u->cache_frames = cacheFrames;
    u->stats = stats;
    // Only the pointer is kept, with no reference of its own. The instance owns a reference to its
    // type, and the type was created for this module, so the state can be found from the type at
    // any time.
    u->state = static_cast<ModuleState *>(KvType_GetModuleState(KV_TYPE(self)));
    if (u->state == nullptr) return -1;
    // Set before attach, not after it, so that unwinderDealloc closes the handle even when attach
    // fails half way. It also means that an object whose attach failed refuses another __init__; a
    // new one has to be created.
    u->opened = 1;
    if (attach(&u->handle, pid, debug, &u->runtime, &u->record) < 0) return -1;
    uint64_t head = 0;
    // The layout record gives the offset of the list head inside the runtime structure, so the
    // address read is runtime plus that offset. What comes back is an address in the target and
    // can only be used through further remote reads.
    if (_KvRemoteMem_Read(&u->handle, u->runtime + u->record.runtime_state.interpreters_head, 8, &head) < 0) {
        // The calls run from the innermost message to the outermost. With debug on, each takes the
        // pending exception as its cause, so the caller sees "Failed to populate initial state
        // data" on top and the read error at the bottom. With debug off the original read error
        // stays as it is.
        chainError(debug, KvExc_RuntimeError, "Failed to read interpreter state address");
        chainError(debug, KvExc_RuntimeError, "Failed to populate initial state data");
        return -1;
    }
    // A null head is a successful read of a runtime without interpreters, so no exception is
    // pending yet and a plain one is set first. That one reaches the caller when debug is off, and
    // becomes the innermost cause when it is on.
    if (head == 0) {
        KvErr_SetString(KvExc_RuntimeError, "No interpreter state found");
        chainError(debug, KvExc_RuntimeError, "Interpreter state is NULL");
        chainError(debug, KvExc_RuntimeError, "Failed to populate initial state data");
        return -1;
    }
    // The list starts with the newest interpreter; the main one has id 0.
    u->main_interp = head;
    // The walk follows the next links until it meets id 0. With ids 2, 1, 0 in the list, the third
    // round sets main_interp to the last entry and stops. If no id 0 turns up, main_interp keeps
    // the head assigned above.
    uint64_t interp = head;
    // The links come from the memory of another process, where a damaged or changing list could
    // form a cycle. The limit of 256 rounds makes the loop end in any case.
    for (int i = 0; i < kMaxInterpreters && interp != 0; i++) {
        int64_t id = -1;
        // From here on head serves as scratch space for the next link. The id and the link are
        // both read before the id is tested, so a failure of either one ends the constructor.
        if (_KvRemoteMem_Read(&u->handle, interp + u->record.interpreter_state.id, 8, &id) < 0 ||
            _KvRemoteMem_Read(&u->handle, interp + u->record.interpreter_state.next, 8, &head) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to populate initial state data");
            return -1;
        }
        if (id == 0) {
            u->main_interp = interp;
            break;
        }
        interp = head;
    }
    // The loop has overwritten head with next links, so it is set again to the chosen interpreter
    // before the thread offset is added to it.
    head = u->main_interp;
    // Without all_threads the main thread of the main interpreter is looked up once here and its
    // address kept in pinned_thread, also when only_active_thread is on. With all_threads the
    // field stays at its initial zero.
    if (!allThreads) {
        uint64_t main = 0;
        if (_KvRemoteMem_Read(&u->handle, head + u->record.interpreter_state.threads_main, 8, &main) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read main thread state address");
            chainError(debug, KvExc_RuntimeError, "Failed to populate initial state data");
            return -1;
        }
        u->pinned_thread = main;
    }
    if (tryAsyncLayout(u) < 0) return -1;
    // The code cache is created only after the attach, the first remote reads and the event-loop
    // check have succeeded. Its pointer doubles as the mark that ready() tests, so moving this
    // line up would let methods run on a half-built object.
    u->code_cache = newCodeCache();
    if (u->code_cache == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    if (cacheFrames) {
        // The table has to be zeroed because a thread_id of 0 marks a free entry. With 8-byte
        // pointers an entry takes 8240 bytes, 8192 of them for the 1024 addresses, so the 32
        // entries need 263680 bytes for each unwinder that caches frames.
        u->frame_cache = static_cast<FrameCacheEntry *>(KvMem_RawCalloc(kFrameCacheEntries, sizeof(FrameCacheEntry)));
        if (u->frame_cache == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        resetProfiledMarkers(u);
    }
    return 0;
}

// Also runs for objects whose __init__ failed or was never called, so the pause, the code cache
// and the handle are each tested before they are released. The type pointer is read first because
// self is gone after tp_free.
void unwinderDealloc(KvObject *self) noexcept {
    Unwinder *u = asUnwinder(self);
    KvTypeObject *type = KV_TYPE(self);
    // The target has to run again before the handle is closed below, or it would stay stopped with
    // nobody left to resume it. Either flag is enough to trigger the resume.
    if (u->paused || u->pause_active) resumeTarget(u);
    if (u->code_cache) _Kv_hashtable_destroy(u->code_cache);
    u->code_cache = nullptr;
    releaseFrameCache(u);
    if (u->opened) _KvRemoteMem_Close(&u->handle);
    u->opened = 0;
    type->tp_free(self);
    // Instances of a type created at run time own a reference to that type. It is dropped last,
    // since tp_free is still reached through the type on the line before.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Guard for the methods that read or stop the target: it returns false with RuntimeError set, and
// the caller then returns null. Calling a method on an object whose __init__ failed early
// therefore gives an exception and not a read through an unset handle.
bool ready(Unwinder *u) noexcept {
    if (u->code_cache != nullptr) return true;
    KvErr_SetString(KvExc_RuntimeError, "RemoteUnwinder is not initialised");
    return false;
}

KvObject *getStackTrace(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    if (!ready(u)) return nullptr;
    return sampleProcess(u);
}

KvObject *getAllAwaitedBy(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    if (!ready(u)) return nullptr;
    return allAwaitedBy(u);
}

KvObject *getAsyncStackTrace(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    if (!ready(u)) return nullptr;
    return asyncStackTrace(u);
}

KvObject *getStats(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    // Tests the stats option instead of calling ready(), because the method only reads local
    // counters and never touches the target. It therefore works the same while the target is
    // paused.
    if (!u->stats) {
        KvErr_SetString(KvExc_RuntimeError, "Statistics collection was not enabled. Create RemoteUnwinder with "
                                            "stats=True to collect statistics.");
        return nullptr;
    }
    // The order has to match the Counter enum, since the loop below uses one index for both
    // arrays. A counter added to the enum without a name here would leave a null pointer in its
    // place.
    static const char *const names[kCounterCount] = {
        "total_samples", "frame_cache_hits", "frame_cache_misses", "frame_cache_partial_hits",
        "frames_read_from_cache", "frames_read_from_memory", "memory_reads", "memory_bytes_read",
        "code_object_cache_hits", "code_object_cache_misses", "stale_cache_invalidations", "batched_read_attempts",
        "batched_read_successes", "batched_read_misses", "batched_read_segments_requested",
        "batched_read_segments_completed"};
    KvObject *dict = KvDict_New();
    if (dict == nullptr) return nullptr;
    // Takes over the reference to value and drops it whether or not the insertion worked. A null
    // value means that creating the number failed with an exception already set, so it only
    // reports false.
    auto put = [dict](const char *name, KvObject *value) {
        if (value == nullptr) return false;
        int set = KvDict_SetItemString(dict, name, value);
        Kv_DECREF(value);
        return set == 0;
    };
    const uint64_t *c = u->counters;
    // A percentage, with 0.0 when nothing was counted, which avoids a division by zero. The factor
    // 100.0 comes first, so the whole calculation is done in floating point.
    auto rate = [](uint64_t part, uint64_t whole) { return whole ? 100.0 * part / whole : 0.0; };
    bool ok = true;
    // Once ok is false, neither this loop nor the && chains below create another object, so the
    // first exception is the one the caller sees.
    for (int i = 0; ok && i < kCounterCount; i++) ok = put(names[i], KvLong_FromUnsignedLongLong(c[i]));
    // Partial hits count as hits. With 6 full hits, 2 partial hits and 2 misses the rate is 100.0
    // * 8 / 10 = 80.0.
    ok = ok && put("frame_cache_hit_rate",
                   KvFloat_FromDouble(rate(c[kFrameCacheHits] + c[kFrameCachePartialHits],
                                           c[kFrameCacheHits] + c[kFrameCachePartialHits] + c[kFrameCacheMisses])));
    ok = ok && put("code_object_cache_hit_rate",
                   KvFloat_FromDouble(rate(c[kCodeCacheHits], c[kCodeCacheHits] + c[kCodeCacheMisses])));
    ok = ok && put("batched_read_success_rate", KvFloat_FromDouble(rate(c[kBatchedSuccesses], c[kBatchedAttempts])));
    ok = ok && put("batched_read_segment_completion_rate",
                   KvFloat_FromDouble(rate(c[kBatchedSegmentsCompleted], c[kBatchedSegmentsRequested])));
    // A partly filled dict is released and set to null, so the return below hands back either the
    // complete result or null with an exception.
    if (!ok) Kv_CLEAR(dict);
    return dict;
}

KvObject *pauseThreads(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    if (!ready(u)) return nullptr;
    // A second pause must not reach suspendTarget, which would try to stop a target that this
    // unwinder already holds. False tells the caller that nothing changed.
    if (u->paused) return Kv_NewRef(Kv_False);
    if (suspendTarget(u) < 0) return nullptr;
    // Pages cached before the stop may show a state the threads have since left. They are dropped
    // after the threads have stopped, not before, so that nothing read while the target was still
    // running is used for the paused state.
    _KvRemoteProcess_ClearCache(&u->handle);
    u->paused = 1;
    return Kv_NewRef(Kv_True);
}

KvObject *resumeThreads(KvObject *self, KvObject *) noexcept {
    Unwinder *u = asUnwinder(self);
    // No ready() check is needed: paused is set only in pauseThreads, after that check has passed,
    // so on an object that was never initialised this simply returns False.
    if (!u->paused) return Kv_NewRef(Kv_False);
    resumeTarget(u);
    return Kv_NewRef(Kv_True);
}

// Each handler declared METH_ZEROARGS still has the two-argument signature and ignores the second
// one. The all-null entry ends the table.
KvMethodEntry unwinderMethods[] = {
    {"get_stack_trace", KV_CFUNC(getStackTrace), METH_ZEROARGS,
     "get_stack_trace($self, /)\n--\n\n"
     "Returns stack traces for all interpreters and threads in process.\n\n"
     "The result is a list of InterpreterInfo records, each holding the interpreter's id and a\n"
     "list of ThreadInfo records: the thread id, its status flags and its frames as FrameInfo\n"
     "records, innermost first. Without all_threads only the main thread of the main\n"
     "interpreter is sampled. A sample that raced with the target and did not reach the\n"
     "thread's base frame raises RuntimeError; the caller may retry."},
    {"get_all_awaited_by", KV_CFUNC(getAllAwaitedBy), METH_ZEROARGS,
     "get_all_awaited_by($self, /)\n--\n\n"
     "Get awaited_by relationships for tasks in the remote process.\n\n"
     "Returns a list of AwaitedInfo records, one per thread of the main interpreter in its\n"
     "list order (an empty list for a thread without pending tasks), then one with thread id\n"
     "0 for the tasks left behind by threads that ended. Each lists TaskInfo records: the\n"
     "task's address, its name, a CoroInfo with its coroutine frames innermost first, and a\n"
     "CoroInfo per object awaiting it. Raises RuntimeError when the target never imported\n"
     "the event-loop accelerator."},
    {"get_async_stack_trace", KV_CFUNC(getAsyncStackTrace), METH_ZEROARGS,
     "get_async_stack_trace($self, /)\n--\n\n"
     "Get the currently running async tasks and their dependency graphs from the remote process.\n\n"
     "Returns a list of AwaitedInfo records, one per thread running a task: the running task\n"
     "first, its call stack taken from the thread's frames innermost first down to the task's\n"
     "coroutine, then every task waiting for it, directly or through other tasks, each once.\n"
     "Threads without a running loop or task are left out."},
    {"get_stats", KV_CFUNC(getStats), METH_ZEROARGS,
     "get_stats($self, /)\n--\n\n"
     "Get collected statistics about profiling performance.\n\n"
     "Returns a dict of counters (samples, frame-cache and code-cache hits and misses, memory\n"
     "reads) and the derived hit rates in percent. Raises RuntimeError unless the unwinder\n"
     "was created with stats=True."},
    {"pause_threads", KV_CFUNC(pauseThreads), METH_ZEROARGS,
     "pause_threads($self, /)\n--\n\n"
     "Pause all threads in the target process.\n\n"
     "Returns True once every thread has stopped, or False when already paused. The target\n"
     "stays stopped until resume_threads() or until this unwinder is deleted."},
    {"resume_threads", KV_CFUNC(resumeThreads), METH_ZEROARGS,
     "resume_threads($self, /)\n--\n\n"
     "Resume all threads in the target process.\n\n"
     "Returns True, or False when the target was not paused by this unwinder."},
    {nullptr, nullptr, 0, nullptr},
};

// The list ends at slot 0. The dealloc slot is needed because an instance may own a process
// handle, two caches and a stopped target, none of which tp_free knows about.
KvSlotEntry unwinderSlots[] = {
    {Kv_tp_doc, const_cast<char *>("RemoteUnwinder(pid): Inspect stack of a remote Kavrel process.")},
    {Kv_tp_init, reinterpret_cast<void *>(unwinderInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(unwinderDealloc)},
    {Kv_tp_methods, unwinderMethods},
    {0, nullptr},
};

// The instance size is the full Unwinder, including the copied layout records. The flags do not
// allow subclassing, so KV_TYPE(self) in the methods is the very type made from this spec, and the
// module state can be reached through it.
KvType_Spec unwinderSpec = {"_remoteinspect.RemoteUnwinder", static_cast<int32_t>(sizeof(Unwinder)), 0,
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, unwinderSlots};

// ---- GCMonitor ----

int monitorInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"pid", "debug", nullptr};
    int pid = 0, debug = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&|$p:GCMonitor", const_cast<char **>(kwlist), _KvArg_IntConverter,
                                     &pid, &debug))
        return -1;
    GCMonitor *m = asMonitor(self);
    // Blocks a second __init__ on an attached monitor, which would overwrite the open handle. Here
    // opened is set only on success, so __init__ may be called again after a failed attach.
    if (m->opened) {
        KvErr_SetString(KvExc_RuntimeError, "GCMonitor is already initialised");
        return -1;
    }
    m->debug = debug;
    if (attach(&m->handle, pid, debug, &m->runtime, &m->record) < 0) {
        // The handle is closed here because opened is still 0 and monitorDealloc will therefore
        // skip it. This is the reverse of the unwinder, which sets its flag first and leaves the
        // closing to its dealloc.
        _KvRemoteMem_Close(&m->handle);
        return -1;
    }
    m->opened = 1;
    return 0;
}

// Closes the handle only if attach succeeded, since monitorInit has already closed it on failure.
// The type is fetched before the object is freed and released after it.
void monitorDealloc(KvObject *self) noexcept {
    GCMonitor *m = asMonitor(self);
    KvTypeObject *type = KV_TYPE(self);
    if (m->opened) _KvRemoteMem_Close(&m->handle);
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Each call takes a new reading through the handle, runtime address and layout record saved by
// monitorInit, so repeated polling does not attach again.
KvObject *monitorGetGcStats(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"all_interpreters", nullptr};
    int all = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|p:get_gc_stats", const_cast<char **>(kwlist), &all))
        return nullptr;
    GCMonitor *m = asMonitor(self);
    if (!m->opened) {
        KvErr_SetString(KvExc_RuntimeError, "GCMonitor is not initialised");
        return nullptr;
    }
    // The record type is looked up through the type of the instance, because a method receives
    // self and not the module.
    auto *st = static_cast<ModuleState *>(KvType_GetModuleState(KV_TYPE(self)));
    if (st == nullptr) return nullptr;
    return readGcStats(&m->handle, m->runtime, m->record, m->debug, all, st->gc_stats_info_type);
}

KvMethodEntry monitorMethods[] = {
    {"get_gc_stats", KV_CFUNC(monitorGetGcStats), METH_ARGTUPLE | METH_KWARGS,
     "get_gc_stats($self, /, all_interpreters=False)\n--\n\n"
     "Get garbage collector statistics from external Kavrel process.\n\n"
     "Returns a list of GCStatsInfo records, 17 per interpreter read (11 for generation 0, 3\n"
     "each for generations 1 and 2), for the main interpreter only unless all_interpreters\n"
     "is true. Raises RuntimeError when the target changed the statistics while they were\n"
     "read twice in a row; call again."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry monitorSlots[] = {
    {Kv_tp_doc, const_cast<char *>("GCMonitor(pid): Monitor GC events of a remote Kavrel process.")},
    {Kv_tp_init, reinterpret_cast<void *>(monitorInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(monitorDealloc)},
    {Kv_tp_methods, monitorMethods},
    {0, nullptr},
};

// As with the unwinder, subclassing is not allowed, which keeps the state lookup through
// KV_TYPE(self) in monitorGetGcStats valid.
KvType_Spec monitorSpec = {"_remoteinspect.GCMonitor", static_cast<int32_t>(sizeof(GCMonitor)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, monitorSlots};

// ---- result records ----

KvStructSequence_FieldDef taskFields[] = {{"task_id", "Task ID (memory address)"},
                                          {"task_name", "Task name"},
                                          {"coroutine_stack", "Coroutine call stack"},
                                          {"awaited_by", "Tasks awaiting this task"},
                                          {nullptr, nullptr}};
// Records are filled by position, so the order of the fields here is the order in which
// newStructSeq must be given its items. Changing it changes what callers get when they unpack a
// record.
KvStructSequence_FieldDef locationFields[] = {{"lineno", "Line number"},
                                              {"end_lineno", "End line number"},
                                              {"col_offset", "Column offset"},
                                              {"end_col_offset", "End column offset"},
                                              {nullptr, nullptr}};
// All four fields are present in every record; location and opcode hold None when there is nothing
// to report, so the record keeps its length.
KvStructSequence_FieldDef frameFields[] = {{"filename", "Source code filename"},
                                           {"location", "LocationInfo structseq or None for synthetic frames"},
                                           {"funcname", "Function name"},
                                           {"opcode", "Opcode being executed (None if not gathered)"},
                                           {nullptr, nullptr}};
KvStructSequence_FieldDef coroFields[] = {
    {"call_stack", "Coroutine call stack"}, {"task_name", "Task name"}, {nullptr, nullptr}};
KvStructSequence_FieldDef threadFields[] = {{"thread_id", "Thread ID"},
                                            {"status", "Thread status (flags: HAS_GIL, ON_CPU, UNKNOWN or legacy enum)"},
                                            {"frame_info", "Frame information"},
                                            {nullptr, nullptr}};
KvStructSequence_FieldDef interpreterFields[] = {
    {"interpreter_id", "Interpreter ID"}, {"threads", "List of threads in this interpreter"}, {nullptr, nullptr}};
KvStructSequence_FieldDef awaitedFields[] = {
    {"thread_id", "Thread ID"}, {"awaited_by", "List of tasks awaited by this thread"}, {nullptr, nullptr}};
// Ten fields, matching the count in gcStatsDesc. The two timestamps are raw values from the
// target, while duration is in seconds, so they should not be mixed in calculations.
KvStructSequence_FieldDef gcStatsFields[] = {{"gen", "GC generation number"},
                                             {"iid", "Interpreter ID"},
                                             {"ts_start", "Raw timestamp at collection start"},
                                             {"ts_stop", "Raw timestamp at collection stop"},
                                             {"collections", "Total number of collections"},
                                             {"collected", "Total number of collected objects"},
                                             {"uncollectable", "Total number of uncollectable objects"},
                                             {"candidates", "Total objects considered and traversed"},
                                             {"heap_size", "Number of live objects"},
                                             {"duration", "Total collection time, in seconds"},
                                             {nullptr, nullptr}};

// The last number in each description is how many fields are visible when the record is used as a
// sequence. It equals the length of the field table without the null entry, so a new field needs
// both changed.
KvStructSequence_Description taskDesc = {"_remoteinspect.TaskInfo", "Information about an asyncloop task",
                                         taskFields, 4};
KvStructSequence_Description locationDesc = {
    "_remoteinspect.LocationInfo", "Source location information: (lineno, end_lineno, col_offset, end_col_offset)",
    locationFields, 4};
KvStructSequence_Description frameDesc = {"_remoteinspect.FrameInfo", "Information about a frame", frameFields, 4};
KvStructSequence_Description coroDesc = {"_remoteinspect.CoroInfo", "Information about a coroutine", coroFields, 2};
KvStructSequence_Description threadDesc = {"_remoteinspect.ThreadInfo", "Information about a thread", threadFields,
                                           3};
KvStructSequence_Description interpreterDesc = {"_remoteinspect.InterpreterInfo", "Information about an interpreter",
                                                interpreterFields, 2};
KvStructSequence_Description awaitedDesc = {"_remoteinspect.AwaitedInfo",
                                            "Information about what a thread is awaiting", awaitedFields, 2};
KvStructSequence_Description gcStatsDesc = {"_remoteinspect.GCStatsInfo",
                                            "Information about a garbage collector stats sample", gcStatsFields, 10};

// ---- module functions ----

KvObject *zstdAvailable(KvObject *, KvObject *) noexcept { return Kv_NewRef(Kv_False); }

KvObject *getChildPids(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"pid", "recursive", nullptr};
    // recursive starts as 1, so descendants at every level are included unless the caller passes
    // recursive=False, which must be given by keyword.
    int pid = 0, recursive = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&|$p:get_child_pids", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter, &pid, &recursive))
        return nullptr;
    return childPids(pid, recursive != 0);
}

KvObject *isKavrelProcessFunc(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"pid", nullptr};
    int pid = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&:is_kavrel_process", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter, &pid))
        return nullptr;
    return Kv_NewRef(isKavrelProcess(pid) ? Kv_True : Kv_False);
}

// One-shot form of the monitor: it attaches, reads once and closes again within the call. A caller
// that polls avoids the repeated attach by keeping a GCMonitor.
KvObject *getGcStats(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"pid", "all_interpreters", nullptr};
    int pid = 0, all = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&|$p:get_gc_stats", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter, &pid, &all))
        return nullptr;
    // Allocated with the raw allocator, so it has to be released with KvMem_RawFree. The memory is
    // not cleared; attach is what fills it in.
    auto *handle = static_cast<KvRemoteProcess *>(KvMem_RawMalloc(sizeof(KvRemoteProcess)));
    if (handle == nullptr) return KvErr_NoMemory();
    KvObject *result = nullptr;
    uintptr_t runtime = 0;
    KvDebugLayoutRecord record;
    // The debug argument is fixed to true in both calls, so errors from this function always carry
    // the chain of explaining messages. If attach fails, result stays null and its exception is
    // passed on.
    if (attach(handle, pid, true, &runtime, &record) == 0)
        result = readGcStats(handle, runtime, record, true, all != 0, stateOf(module)->gc_stats_info_type);
    // Success and failure both pass through here, so the handle is closed and its memory freed
    // exactly once, in that order.
    _KvRemoteMem_Close(handle);
    KvMem_RawFree(handle);
    return result;
}

KvMethodEntry moduleMethods[] = {
    {"zstd_available", KV_CFUNC(zstdAvailable), METH_ZEROARGS,
     "zstd_available($module, /)\n--\n\nCheck if zstd compression is available.\n\n"
     "Always False: this module is built without compression support."},
    {"get_child_pids", KV_CFUNC(getChildPids), METH_ARGTUPLE | METH_KWARGS,
     "get_child_pids($module, /, pid, *, recursive=True)\n--\n\n"
     "Get all child process IDs of the given process.\n\n"
     "With recursive true, the children's children follow, level by level. The list is a\n"
     "snapshot: processes may end or start right after it is returned. Raises OSError when\n"
     "the processes cannot be listed, and NotImplementedError where the platform does not support\n"
     "listing them; on Windows it always does."},
    {"is_kavrel_process", KV_CFUNC(isKavrelProcessFunc), METH_ARGTUPLE | METH_KWARGS,
     "is_kavrel_process($module, /, pid)\n--\n\nCheck if a process is a Kavrel process.\n\n"
     "True when the process maps a Kavrel core library whose runtime section carries the\n"
     "debug cookie; False otherwise, also for processes that do not exist or cannot be read."},
    {"get_gc_stats", KV_CFUNC(getGcStats), METH_ARGTUPLE | METH_KWARGS,
     "get_gc_stats($module, /, pid, *, all_interpreters=False)\n--\n\n"
     "Get garbage collector statistics from external Kavrel process.\n\n"
     "Returns a list of GCStatsInfo records, 17 per interpreter read, for the main\n"
     "interpreter only unless all_interpreters is true."},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the state of one module object and registers its types and constants. It stops at the
// first failure with the exception set; the types already stored in the state are released later
// by moduleClear.
int moduleExec(KvObject *module) noexcept {
    ModuleState *st = stateOf(module);
    // Creating the type from the module ties the two together, which is what lets unwinderInit and
    // monitorGetGcStats find the state through the type. The pointer is stored in the state before
    // the type is added to the module, so it has an owner even if adding it fails.
    auto addHeapType = [module](KvType_Spec *spec, KvTypeObject **slot) {
        *slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, spec, nullptr));
        return *slot != nullptr && KvModule_AddType(module, *slot) == 0;
    };
    // Record types are made without a link to the module, so code that builds them takes the type
    // from ModuleState instead of looking it up from an instance.
    auto addRecord = [module](KvStructSequence_Description *desc, KvTypeObject **slot) {
        *slot = KvStructSequence_NewType(desc);
        return *slot != nullptr && KvModule_AddType(module, *slot) == 0;
    };
    if (!addHeapType(&unwinderSpec, &st->unwinder_type) || !addHeapType(&monitorSpec, &st->gc_monitor_type) ||
        !addRecord(&taskDesc, &st->task_info_type) || !addRecord(&locationDesc, &st->location_info_type) ||
        !addRecord(&frameDesc, &st->frame_info_type) || !addRecord(&coroDesc, &st->coro_info_type) ||
        !addRecord(&threadDesc, &st->thread_info_type) || !addRecord(&interpreterDesc, &st->interpreter_info_type) ||
        !addRecord(&awaitedDesc, &st->awaited_info_type) || !addRecord(&gcStatsDesc, &st->gc_stats_info_type) ||
        addBinaryTypes(module, st) < 0)
        return -1;
    // The thread status values are single bits and can be combined: a main thread that holds the
    // GIL and is on a CPU has 1 + 2 + 32 = 35. Callers must test bits and not compare the whole
    // number.
    struct {
        const char *name;
        int value;
    } constants[] = {{"PROCESS_VM_READV_SUPPORTED", 0}, {"THREAD_STATUS_HAS_GIL", 1},
                     {"THREAD_STATUS_ON_CPU", 2},       {"THREAD_STATUS_UNKNOWN", 4},
                     {"THREAD_STATUS_GIL_REQUESTED", 8}, {"THREAD_STATUS_HAS_EXCEPTION", 16},
                     {"THREAD_STATUS_MAIN_THREAD", 32}};
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    return 0;
}

// Treats the state as a plain array of type pointers, which holds only while every member of
// ModuleState is a KvTypeObject pointer. A member of another kind would be visited and released as
// if it were an object.
KvTypeObject **stateTypes(ModuleState *st) noexcept { return reinterpret_cast<KvTypeObject **>(st); }
// Comes to 12 for the present members. Because it is derived from the size, a type pointer added
// to ModuleState is covered by traverse and clear without further changes.
constexpr int kStateTypes = sizeof(ModuleState) / sizeof(KvTypeObject *);

// Reports every type held in the state, so the collector can find the cycle in which the module
// keeps its types alive and the types keep the module alive. The state may still be null if
// collection runs before it has been allocated.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (st)
        for (int i = 0; i < kStateTypes; i++) Kv_VISIT(reinterpret_cast<KvObject *>(stateTypes(st)[i]));
    return 0;
}

// Kv_CLEAR sets each pointer to null as it releases it, so a second run finds nothing to release.
// This matters because the collector may call it before moduleFree does.
int moduleClear(KvObject *module) noexcept {
    if (ModuleState *st = stateOf(module))
        for (int i = 0; i < kStateTypes; i++) Kv_CLEAR(stateTypes(st)[i]);
    return 0;
}

// Covers modules that are freed without the collector having cleared them first, including one
// whose moduleExec failed part of the way.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

// moduleExec is not called by name anywhere; it is reached through this slot list when the module
// is set up.
constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

// The state size given here makes the import system allocate one ModuleState per module object, in
// place of static variables shared between interpreters.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_remoteinspect", nullptr,     sizeof(ModuleState), moduleMethods,
                         moduleSlots,           moduleTraverse,   moduleClear, moduleFree};

}  // namespace
}  // namespace kv::rinspect

// Only hands back the definition; the types are created later, when moduleExec runs for the new
// module. The import system finds this function by name, so the part after KvInit_ has to match
// the module name, and the symbol has to stay visible and keep C linkage.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__remoteinspect(void) noexcept {
    return KvModuleDef_Init(&kv::rinspect::moduleDef);
}
