// Modules/_apiprobe/tracers.cpp: probes of _apiprobe's main table for the per-thread trace
// function and the process-wide reference tracer. The list-destroy counter writes into the
// module state, so the module's free function removes it before the state goes away.
#include "apiprobe.h"
#include "frameobject.h"
#include "kvtrace.h"

#include <atomic>
#include <iterator>

using namespace kv::apiprobe;

namespace {

// ---- trace functions ----------------------------------------------------------------------------

int recordingTrace(KvObject *obj, KvObject *frame, int what, KvObject *arg) noexcept {
    // obj is the list that installTrace registered together with this function; each event appends
    // one (event, line, arg) tuple to it.
    KV_APIPROBE_ASSERT(KvList_Check(obj));
    KvObject *event = KvLong_FromLong(what);
    // Each step runs only if the one before gave an object, so the first failure leaves the rest
    // null and its exception pending. A null arg is recorded as None, because a tuple cannot be
    // packed from null.
    KvObject *line = event ? KvLong_FromLong(KvFrame_GetLineNumber(reinterpret_cast<KvFrameObj *>(frame))) : nullptr;
    KvObject *tuple = line ? KvTuple_Pack(3, event, line, arg ? arg : Kv_None) : nullptr;
    // This groups as (tuple && append succeeded) ? 0 : -1, so a failed creation and a failed
    // append both report -1.
    int result = tuple && KvList_Append(obj, tuple) == 0 ? 0 : -1;
    // The tuple and the list hold references of their own, so the local ones go on success and
    // failure alike. The X forms accept the nulls left by a broken chain.
    Kv_XDECREF(tuple);
    Kv_XDECREF(line);
    Kv_XDECREF(event);
    return result;
}

/// The first traced event raises; once the list holds an item every later event is ignored.
int erroringTrace(KvObject *obj, KvObject *, int, KvObject *) noexcept {
    KV_APIPROBE_ASSERT(KvList_Check(obj));
    // The list doubles as the "already raised" flag, which is why the item is appended before the
    // exception is set. If the append fails, its own exception stands instead.
    if (KvList_GET_SIZE(obj) != 0) return 0;
    if (KvList_Append(obj, Kv_None) == 0) KvErr_SetString(KvExc_Exception, "an exception");
    return -1;
}

// Both trace functions append to their object without a real type check, so a non-list is turned
// away before anything is installed.
KvObject *installTrace(KvObject *list, Kv_tracefunc func) noexcept {
    if (!KvList_Check(list)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a list");
        return nullptr;
    }
    KvEval_SetTrace(func, list);
    Kv_RETURN_NONE;
}

KvObject *settrace_to_record(KvObject *, KvObject *list) noexcept { return installTrace(list, recordingTrace); }
KvObject *settrace_to_error(KvObject *, KvObject *list) noexcept { return installTrace(list, erroringTrace); }

// ---- reference tracers ------------------------------------------------------------------------------

int printingTracer(KvObject *obj, KvRefTracerEvent event, void *) noexcept {
    // The object's type is read only for create and destroy events; other events pass silently
    // without touching obj.
    if (event == KvRefTracer_CREATE)
        std::printf("CREATE %s\n", Kv_TYPE(obj)->tp_name);
    else if (event == KvRefTracer_DESTROY)
        std::printf("DESTROY %s\n", Kv_TYPE(obj)->tp_name);
    return 0;
}

KvObject *toggle_reftrace_printer(KvObject *, KvObject *arg) noexcept {
    // The test is for the True object itself: any other argument, even 1, removes the current
    // tracer, whoever installed it.
    if (arg == Kv_True)
        KvRefTracer_SetTracer(printingTracer, nullptr);
    else
        KvRefTracer_SetTracer(nullptr, nullptr);
    Kv_RETURN_NONE;
}

int listCountingTracer(KvObject *obj, KvRefTracerEvent event, void *data) noexcept {
    // The exact type is compared, so instances of list subclasses are not counted. The addition is
    // atomic because lists may be destroyed on several threads at once.
    if (event == KvRefTracer_DESTROY && Kv_TYPE(obj) == &KvList_Type)
        std::atomic_ref<int64_t>(*static_cast<int64_t *>(data)).fetch_add(1);
    return 0;
}

KvObject *start_counting_list_destroys(KvObject *self, KvObject *) noexcept {
    ProbeState *state = probeState(self);
    // The counter is zeroed before the tracer goes in, so no counted destroy is lost to the reset.
    // The tracer keeps the address of this field, so the module state must outlive it.
    std::atomic_ref<int64_t>(state->list_destroy_count).exchange(0);
    if (KvRefTracer_SetTracer(listCountingTracer, &state->list_destroy_count) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *stop_counting_list_destroys(KvObject *self, KvObject *) noexcept {
    ProbeState *state = probeState(self);
    // The tracer is removed before the counter is read, so the tracer no longer adds to the
    // returned total.
    if (KvRefTracer_SetTracer(nullptr, nullptr) < 0) return nullptr;
    return KvLong_FromSsize_t(std::atomic_ref<int64_t>(state->list_destroy_count).load());
}

// Creates and destroys share one address array in order of arrival; the sum of the two counts is
// the next free index.
struct TraceRecord {
    int32_t create_count;
    int32_t destroy_count;
    int32_t tracker_removed;
    KvObject *addresses[10];
};

int recordingTracer(KvObject *obj, KvRefTracerEvent event, void *data) noexcept {
    auto *the_data = static_cast<TraceRecord *>(data);
    KV_APIPROBE_ASSERT(the_data->create_count + the_data->destroy_count < (int)std::size(the_data->addresses));
    // The address is stored before the count rises. After two creates and one destroy the next
    // event lands in addresses[3]. A REPLACED event writes to the free slot too, but does not
    // advance the index.
    the_data->addresses[the_data->create_count + the_data->destroy_count] = obj;
    switch (event) {
        case KvRefTracer_CREATE: the_data->create_count++; return 0;
        case KvRefTracer_DESTROY: the_data->destroy_count++; return 0;
        case KvRefTracer_REPLACED: the_data->tracker_removed++; return 0;
        default: return -1;
    }
}

// Installs recordingTracer, makes and drops one list and one dict, removes the tracer and then
// compares the record. The tracer found at the start is put back on success and failure.
KvObject *test_reftracer(KvObject *, KvObject *) noexcept {
    void *saved_data = nullptr;
    KvRefTracer saved = KvRefTracer_GetTracer(&saved_data);
    TraceRecord record = {};
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // declaration.
    KvObject *list = nullptr, *dict = nullptr;
    void *data = nullptr;
    if (KvRefTracer_SetTracer(recordingTracer, &record) < 0) goto failed;
    if (KvRefTracer_GetTracer(&data) != recordingTracer || data != &record) {
        KvErr_SetString(KvExc_AssertionError, "The reftracer not correctly installed");
        // record lives on this stack frame, so recordingTracer must not stay installed after the
        // function returns.
        KvRefTracer_SetTracer(nullptr, nullptr);
        goto failed;
    }
    list = KvList_New(0);
    if (!list) {
        KvRefTracer_SetTracer(nullptr, nullptr);
        goto failed;
    }
    dict = KvDict_New();
    if (!dict) {
        Kv_DECREF(list);
        KvRefTracer_SetTracer(nullptr, nullptr);
        goto failed;
    }
    // The release order matters: the check below expects the list in addresses[2] and the dict in
    // addresses[3].
    Kv_DECREF(list);
    Kv_DECREF(dict);
    KvRefTracer_SetTracer(nullptr, nullptr);
    // A non-null start value makes the next check meaningful: data can be null afterwards only if
    // KvRefTracer_GetTracer wrote it.
    data = UNINITIALIZED_PTR;
    if (KvRefTracer_GetTracer(&data) != nullptr || data != nullptr) {
        KvErr_SetString(KvExc_ValueError, "The reftracer was not correctly removed");
        goto failed;
    }
    // The addresses only identify the objects; both are gone by now.
    if (record.create_count != 2 || record.addresses[0] != list || record.addresses[1] != dict) {
        KvErr_SetString(KvExc_ValueError, "The object creation was not correctly traced");
        goto failed;
    }
    if (record.destroy_count != 2 || record.addresses[2] != list || record.addresses[3] != dict) {
        KvErr_SetString(KvExc_ValueError, "The object destruction was not correctly traced");
        goto failed;
    }
    // The one expected removal event comes from the KvRefTracer_SetTracer(nullptr, nullptr) call
    // above.
    if (record.tracker_removed != 1) {
        KvErr_SetString(KvExc_ValueError, "The tracker removal was not correctly traced");
        goto failed;
    }
    KvRefTracer_SetTracer(saved, saved_data);
    Kv_RETURN_NONE;
failed:
    KvRefTracer_SetTracer(saved, saved_data);
    return nullptr;
}

KvMethodEntry tracerMethods[] = {
    {"test_reftracer", KV_CFUNC(test_reftracer), METH_ZEROARGS, nullptr},
    {"start_counting_list_destroys", KV_CFUNC(start_counting_list_destroys), METH_ZEROARGS, nullptr},
    {"stop_counting_list_destroys", KV_CFUNC(stop_counting_list_destroys), METH_ZEROARGS, nullptr},
    {"settrace_to_error", KV_CFUNC(settrace_to_error), METH_ONEARG, nullptr},
    {"settrace_to_record", KV_CFUNC(settrace_to_record), METH_ONEARG, nullptr},
    {"toggle_reftrace_printer", KV_CFUNC(toggle_reftrace_printer), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has static storage and ends with a null entry, so the caller can keep the pointer and
// needs no length.
const KvMethodEntry *apiprobe_tracer_methods() noexcept { return tracerMethods; }

void apiprobe_stop_counting_into(ProbeState *state) noexcept {
    void *data = nullptr;
    // Both the function and the data pointer must match. A different tracer, or this one counting
    // into another module state, stays installed.
    if (KvRefTracer_GetTracer(&data) == listCountingTracer && data == &state->list_destroy_count)
        KvRefTracer_SetTracer(nullptr, nullptr);
}
