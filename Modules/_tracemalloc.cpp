// Modules/_tracemalloc.cpp: the _tracemalloc module, the Kavrel face of the allocation
// tracer. It keeps no state of its own: the tracer is process-wide, so every
// interpreter's module sees the same traces.

#include "Kavrel.h"
#include "internal/tracemalloc.h"

namespace kv {
namespace {

// Exposes an allocation tracer to Kavrel code through thin functions: each one converts its
// arguments if it has any, makes one main call into the tracer and converts the answer. tmStart
// and tmStop switch tracing on and off, and the others query or reset what has been recorded in
// between. The method table binds these functions to their public names, and the init function
// checks the ABI before it creates the module. Failures travel as a null result with the exception
// left by the call that failed.
KvObject *tmIsTracing(KvObject *, KvObject *) noexcept { return KvBool_FromLong(_KvTraceMalloc_IsTracing()); }

KvObject *tmClearTraces(KvObject *, KvObject *) noexcept {
    // The lock spans both the test and the clearing, so tracing cannot be switched by another
    // thread that takes this lock between the two. When tracing is off nothing is cleared.
    _KvTraceMalloc_Lock();
    if (_KvTraceMalloc_GetState()->tracing.load()) _KvTraceMalloc_ClearTraces();
    _KvTraceMalloc_Unlock();
    Kv_RETURN_NONE;
}

KvObject *tmGetTraces(KvObject *, KvObject *) noexcept { return _KvTraceMalloc_GetTraces(); }

KvObject *tmGetObjectTraceback(KvObject *, KvObject *obj) noexcept {
    // The lookup goes by the memory block that holds the object, so the object pointer is first
    // mapped to its block.
    return _KvTraceMalloc_GetTraceback(0, _KvTraceMalloc_ObjectBlock(obj));
}

// Takes no argument or one positional frame count, 1 by default. The range of the number is left
// to _KvTraceMalloc_Begin, whose negative result is passed on as a failure.
KvObject *tmStart(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("start", nargs, 0, 1)) return nullptr;
    int nframe = 1;
    if (nargs == 1) {
        nframe = KvLong_AsInt(args[0]);
        // -1 is both a possible number and the conversion's error mark, so the error indicator
        // decides. A genuine -1 goes on to _KvTraceMalloc_Begin.
        if (nframe == -1 && KvErr_Occurred()) return nullptr;
    }
    if (_KvTraceMalloc_Begin(nframe) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The call into the tracer reports no status, so the function returns None whether or not tracing
// was on.
KvObject *tmStop(KvObject *, KvObject *) noexcept {
    _KvTraceMalloc_End();
    Kv_RETURN_NONE;
}

KvObject *tmGetTracebackLimit(KvObject *, KvObject *) noexcept {
    // Reads the one field without taking the lock, unlike clear_traces.
    return KvLong_FromLong(_KvTraceMalloc_GetState()->frame_limit);
}

KvObject *tmGetTracemallocMemory(KvObject *, KvObject *) noexcept {
    return KvLong_FromSize_t(_KvTraceMalloc_GetMemory());
}

KvObject *tmGetTracedMemory(KvObject *, KvObject *) noexcept {
    // Both figures come from a single call, so they are read together. The casts matter: the "n"
    // code fetches a signed Kv_ssize_t from the variable arguments.
    size_t traced = 0, peak = 0;
    _KvTraceMalloc_GetTracedMemory(&traced, &peak);
    return Kv_BuildValue("nn", static_cast<Kv_ssize_t>(traced), static_cast<Kv_ssize_t>(peak));
}

KvObject *tmResetPeak(KvObject *, KvObject *) noexcept {
    _KvTraceMalloc_ResetPeak();
    Kv_RETURN_NONE;
}

// The flag must match the function's real signature, since KV_CFUNC casts it and the compiler
// cannot check: METH_VECTOR passes an array and a count, METH_ONEARG the object itself. The text
// before "--" in a docstring is read as the signature. The entry with a null name ends the table.
KvMethodEntry tmMethods[] = {
    {"is_tracing", KV_CFUNC(tmIsTracing), METH_ZEROARGS,
     "is_tracing($module, /)\n--\n\n"
     "Return True if the tracemalloc module is tracing Kavrel memory allocations."},
    {"clear_traces", KV_CFUNC(tmClearTraces), METH_ZEROARGS,
     "clear_traces($module, /)\n--\n\nClear traces of memory blocks allocated by Kavrel."},
    {"_get_traces", KV_CFUNC(tmGetTraces), METH_ZEROARGS,
     "_get_traces($module, /)\n--\n\n"
     "Get traces of all memory blocks allocated by Kavrel.\n\n"
     "Return a list of (size: int, traceback: tuple) tuples.\n"
     "traceback is a tuple of (filename: str, lineno: int) tuples.\n\n"
     "Return an empty list if the tracemalloc module is disabled."},
    {"_get_object_traceback", KV_CFUNC(tmGetObjectTraceback), METH_ONEARG,
     "_get_object_traceback($module, obj, /)\n--\n\n"
     "Get the traceback where the Kavrel object obj was allocated.\n\n"
     "Return a tuple of (filename: str, lineno: int) tuples.\n"
     "Return None if the tracemalloc module is disabled or did not\n"
     "trace the allocation of the object."},
    {"start", KV_CFUNC(tmStart), METH_VECTOR,
     "start($module, nframe=1, /)\n--\n\n"
     "Start tracing Kavrel memory allocations.\n\n"
     "Also set the maximum number of frames stored in the traceback of a\n"
     "trace to nframe."},
    {"stop", KV_CFUNC(tmStop), METH_ZEROARGS,
     "stop($module, /)\n--\n\n"
     "Stop tracing Kavrel memory allocations.\n\n"
     "Also clear traces of memory blocks allocated by Kavrel."},
    {"get_traceback_limit", KV_CFUNC(tmGetTracebackLimit), METH_ZEROARGS,
     "get_traceback_limit($module, /)\n--\n\n"
     "Get the maximum number of frames stored in the traceback of a trace.\n\n"
     "By default, a trace of an allocated memory block only stores\n"
     "the most recent frame: the limit is 1."},
    {"get_tracemalloc_memory", KV_CFUNC(tmGetTracemallocMemory), METH_ZEROARGS,
     "get_tracemalloc_memory($module, /)\n--\n\n"
     "Get the memory usage in bytes of the tracemalloc module.\n\n"
     "This memory is used internally to trace memory allocations."},
    {"get_traced_memory", KV_CFUNC(tmGetTracedMemory), METH_ZEROARGS,
     "get_traced_memory($module, /)\n--\n\n"
     "Get the current size and peak size of memory blocks traced by tracemalloc.\n\n"
     "Returns a tuple: (current: int, peak: int)."},
    {"reset_peak", KV_CFUNC(tmResetPeak), METH_ZEROARGS,
     "reset_peak($module, /)\n--\n\n"
     "Set the peak size of memory blocks traced by tracemalloc to the current size.\n\n"
     "Do nothing if the tracemalloc module is not tracing memory allocations."},
    {nullptr, nullptr, 0, nullptr},
};

// The state size is 0 and the slot table null, so the module is set up completely by the init
// function.
KvModuleDef tmModuleDef = {KvModuleDef_HEAD_INIT,
                           "_tracemalloc",
                           "Debug module to trace memory blocks allocated by Kavrel.",
                           0,
                           tmMethods,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

KvABIInfo tmAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

}  // namespace
}  // namespace kv

extern "C" KV_EXPORT KvObject *KvInit__tracemalloc(void) noexcept {
    // With no slot table to name the ABI record, it is checked by hand, before anything is
    // created.
    if (KvABIInfo_Check(&kv::tmAbiInfo, "_tracemalloc") < 0) return nullptr;
    return KvModule_Create2(&kv::tmModuleDef, 1013);
}
