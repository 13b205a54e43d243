// Modules/_internalprobe/evalframe.cpp: installs and removes frame evaluators (two recording ones,
// and the module's own build of the loop), reads that build's counters, and exposes the perf-map
// interface and the interpreter's rare-event counters.
#include "internalprobe.h"

#include <cerrno>

#include "internal/frame.h"
#include "internal/state.h"

using namespace kv::internalprobe;

uint32_t kvEvalLoopResumeCount = 0;
uint32_t kvEvalLoopLoadConstCount = 0;

namespace {

using EvalFn = KvObject *(*)(KvThreadState *, KvEvalFrame *, int);

// Appends the running function's name to the module's list; false when that failed. An evaluator
// can outlive its module (code run while the interpreter shuts down, after the module table was
// cleared): the frame is then evaluated without a record instead of ending the process.
bool recordFrame(KvEvalFrame *frame) noexcept {
    uintptr_t bits = frame->func_ref.bits;
    if ((bits & 3) == 3) return true;   // a tagged small integer names no function
    auto *fn = reinterpret_cast<KvObject *>(bits & ~uintptr_t{1});
    if (fn == nullptr || !Kv_IS_TYPE(fn, &KvFunction_Type)) return true;
    // Module and class bodies run through a function object too; only code compiled as a
    // function body (with optimised locals) is recorded.
    if (!(kvFrameCode(frame)->co_flags & KV_CO_OPTIMIZED)) return true;
    // A throw into a generator arrives with its exception set: keep it aside while looking.
    KvObject *pending = KvErr_GetRaisedException();
    KvObject *m = currentModule();
    ProbeState *state = m != nullptr && KvModule_Check(m) ? stateOf(m) : nullptr;
    Kv_XDECREF(m);   // the module table keeps it alive
    if (state == nullptr || state->record_list == nullptr) {
        KvErr_Clear();   // nothing to record into
    } else if (KvList_Append(state->record_list, reinterpret_cast<KvFunctionObj *>(fn)->func_name) < 0) {
        Kv_XDECREF(pending);
        return false;
    }
    if (pending != nullptr) KvErr_SetRaisedException(pending);
    return true;
}

// A frame that is not run is still cleared and popped, as the loop does when it cannot start one.
KvObject *unevaluated(KvThreadState *tstate, KvEvalFrame *frame) noexcept {
    _KvEval_FrameClearAndPop(tstate, frame);
    return nullptr;
}

KvObject *recordEvalFrame(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) noexcept {
    if (!recordFrame(frame)) return unevaluated(tstate, frame);
    return _KvEval_EvalFrameDefault(tstate, frame, throwflag);
}

KvObject *recordEvalFrameOwnLoop(KvThreadState *tstate, KvEvalFrame *frame, int throwflag) noexcept {
    if (!recordFrame(frame)) return unevaluated(tstate, frame);
    return Test_EvalFrame(tstate, frame, throwflag);
}

void install(EvalFn fn) noexcept {
    _KvInterpreterState_SetEvalFrameFunc(KvInterpreterState_Get(), reinterpret_cast<void *>(fn));
}

bool setRecordList(KvObject *m, KvObject *list) noexcept {
    if (!KvList_Check(list)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a list");
        return false;
    }
    Kv_XSETREF(stateOf(m)->record_list, Kv_NewRef(list));
    return true;
}

KvObject *setEvalFrameDefault(KvObject *m, KvObject *) noexcept {
    _KvInterpreterState_SetEvalFrameFunc(KvInterpreterState_Get(), nullptr);
    Kv_CLEAR(stateOf(m)->record_list);
    Kv_RETURN_NONE;
}

KvObject *setEvalFrameRecord(KvObject *m, KvObject *list) noexcept {
    if (!setRecordList(m, list)) return nullptr;
    install(recordEvalFrame);
    Kv_RETURN_NONE;
}

KvObject *setEvalFrameInterp(KvObject *m, KvObject *args) noexcept {
    if (KvTuple_GET_SIZE(args) == 1) {
        if (!setRecordList(m, KvTuple_GET_ITEM(args, 0))) return nullptr;
        install(recordEvalFrameOwnLoop);
    } else {
        install(Test_EvalFrame);
    }
    _KvInterpreterState_SetEvalFrameAllowSpecialization(KvInterpreterState_Get(), 1);
    Kv_RETURN_NONE;
}

KvObject *getEvalFrameStats(KvObject *, KvObject *) noexcept {
    KvObject *stats = KvDict_New();
    if (stats == nullptr) return nullptr;
    KvObject *resumes = KvLong_FromUnsignedLong(kvEvalLoopResumeCount);
    KvObject *loads = resumes ? KvLong_FromUnsignedLong(kvEvalLoopLoadConstCount) : nullptr;
    bool ok = loads && KvDict_SetItemString(stats, "resumes", resumes) == 0 &&
              KvDict_SetItemString(stats, "loads", loads) == 0;
    Kv_XDECREF(resumes);
    Kv_XDECREF(loads);
    if (!ok) {
        Kv_DECREF(stats);
        return nullptr;
    }
    kvEvalLoopResumeCount = 0;
    kvEvalLoopLoadConstCount = 0;
    return stats;
}

KvObject *isSpecializationEnabled(KvObject *, KvObject *) noexcept {
    return KvBool_FromLong(_KvInterpreterState_IsSpecializationEnabled(KvInterpreterState_Get()));
}

KvObject *writePerfMapEntry(KvObject *, KvObject *args) noexcept {
    KvObject *address = nullptr, *size = nullptr;
    const char *name = nullptr;
    if (!KvArg_ParseTuple(args, "OOs", &address, &size, &name)) return nullptr;
    void *code = KvLong_AsVoidPtr(address);
    if (code == nullptr) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "code address must not be 0");
        return nullptr;
    }
    size_t codeSize = KvLong_AsSize_t(size);
    if (codeSize == static_cast<size_t>(-1) && KvErr_Occurred()) return nullptr;
    int rc = KvUnstable_WritePerfMapEntry(code, static_cast<unsigned int>(codeSize), name);
    if (rc < 0) return KvErr_SetFromErrno(KvExc_OSError);
    return KvLong_FromLong(rc);
}

KvObject *perfMapStateTeardown(KvObject *, KvObject *) noexcept {
    KvUnstable_PerfMapState_Fini();
    Kv_RETURN_NONE;
}

KvObject *compilePerfTrampolineEntry(KvObject *, KvObject *args) noexcept {
    KvObject *code = nullptr;
    if (!KvArg_ParseTuple(args, "O!", &KvCode_Type, &code)) return nullptr;
    if (KvUnstable_PerfTrampoline_CompileCode(code) != 0) {
        KvErr_SetString(KvExc_AssertionError, "Failed to compile trampoline");
        return nullptr;
    }
    return KvLong_FromLong(0);
}

KvObject *perfTrampolineSetPersistAfterFork(KvObject *, KvObject *args) noexcept {
    int enable = 0;
    if (!KvArg_ParseTuple(args, "i", &enable)) return nullptr;
    int rc = KvUnstable_PerfTrampoline_SetPersistAfterFork(enable);
    if (rc == 0) {
        KvErr_SetString(KvExc_AssertionError, "Failed to set persist_after_fork");
        return nullptr;
    }
    return KvLong_FromLong(rc);
}

KvObject *getRareEventCounters(KvObject *, KvObject *) noexcept {
    const KvChangeCounters &c = KvInterpreterState_Get()->counters;
    return Kv_BuildValue("{sksksksksk}", "set_class", static_cast<Kv_ulong>(c.type_class_assignments), "set_bases",
                         static_cast<Kv_ulong>(c.type_bases_changes), "set_eval_frame_func",
                         static_cast<Kv_ulong>(c.eval_frame_changes), "builtin_dict",
                         static_cast<Kv_ulong>(c.builtins_changes), "func_modification",
                         static_cast<Kv_ulong>(c.function_changes));
}

KvObject *resetRareEventCounters(KvObject *, KvObject *) noexcept {
    KvInterpreterState_Get()->counters = KvChangeCounters{};
    Kv_RETURN_NONE;
}

KvMethodEntry methods[] = {
    {"get_eval_frame_stats", KV_CFUNC(getEvalFrameStats), METH_ZEROARGS, nullptr},
    {"set_eval_frame_default", KV_CFUNC(setEvalFrameDefault), METH_ZEROARGS, nullptr},
    {"set_eval_frame_interp", KV_CFUNC(setEvalFrameInterp), METH_ARGTUPLE, nullptr},
    {"set_eval_frame_record", KV_CFUNC(setEvalFrameRecord), METH_ONEARG, nullptr},
    {"is_specialization_enabled", KV_CFUNC(isSpecializationEnabled), METH_ZEROARGS, nullptr},
    {"write_perf_map_entry", KV_CFUNC(writePerfMapEntry), METH_ARGTUPLE, nullptr},
    {"perf_map_state_teardown", KV_CFUNC(perfMapStateTeardown), METH_ZEROARGS, nullptr},
    {"compile_perf_trampoline_entry", KV_CFUNC(compilePerfTrampolineEntry), METH_ARGTUPLE, nullptr},
    {"perf_trampoline_set_persist_after_fork", KV_CFUNC(perfTrampolineSetPersistAfterFork), METH_ARGTUPLE, nullptr},
    {"get_rare_event_counters", KV_CFUNC(getRareEventCounters), METH_ZEROARGS, nullptr},
    {"reset_rare_event_counters", KV_CFUNC(resetRareEventCounters), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const KvMethodEntry *internalprobe_evalframe_methods() noexcept { return methods; }
