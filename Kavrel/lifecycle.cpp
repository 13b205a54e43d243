// Kavrel/lifecycle.cpp: bringing the runtime up and tearing it down, and fatal errors.
// Start-up runs on one thread: runtime record, main interpreter, its first thread state,
// then each subsystem's per-interpreter step in dependency order. Teardown runs the
// subsystems' steps in reverse.

#include "lifecycle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "moduleobject.h"
#include "internal/abstract.h"
#include "internal/errors.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/hash.h"
#include "internal/floatobj.h"
#include "internal/long.h"
#include "internal/getargs.h"
#include "internal/obmalloc.h"
#include "internal/state.h"
#include "internal/tracemalloc.h"
#include "internal/typeslots.h"
#include "internal/unicode.h"

namespace kv {
namespace {

using StatusStep = KvStatus (*)(KvInterpreterState *) noexcept;

// Re-entry guard of the fatal path: a fault while reporting ends the process at once.
int fatalEntered = 0;

void writeAll(int fd, const char *text) noexcept {
    size_t n = std::strlen(text);
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void dumpRuntimeState(int fd) noexcept {
    writeAll(fd, "Kavrel runtime state: ");
    KvThreadState *finalizing = _KvRuntime.finalizing.load();
    if (finalizing) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "finalizing (tstate=0x%016llx)",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(finalizing)));
        writeAll(fd, buf);
    } else if (_KvRuntime.initialized.load()) {
        writeAll(fd, "initialized");
    } else if (_KvRuntime.core_initialized.load()) {
        writeAll(fd, "core initialized");
    } else {
        writeAll(fd, "unknown");
    }
    writeAll(fd, "\n");
}

[[noreturn]] void fatalReport(const char *func, const char *msg, int status) noexcept {
    int fd = STDERR_FILENO;
    if (fatalEntered++ == 0) {
        writeAll(fd, "Fatal Kavrel error: ");
        if (func) {
            writeAll(fd, func);
            writeAll(fd, ": ");
        }
        writeAll(fd, msg ? msg : "<message not set>");
        writeAll(fd, "\n");
        dumpRuntimeState(fd);
    }
    if (status < 0) std::abort();
    std::exit(status);
}

// The hash secret, once per process and before anything is hashed: cached str hashes
// depend on it. KAVRELHASHSEED gives a fixed seed ("random" or unset: random).
void initHashSecret() noexcept {
    static bool done = false;
    if (done) return;
    int useSeed = 0;
    uint32_t seed = 0;
    const char *env = std::getenv("KAVRELHASHSEED");
    if (env && *env && std::strcmp(env, "random") != 0) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(env, &end, 10);
        if (*end != '\0' || errno == ERANGE || v > 4294967295ull)
            fatalReport("config_init_hash_seed",
                        "KAVRELHASHSEED must be \"random\" or an integer in range [0; 4294967295]", 1);
        useSeed = 1;
        seed = static_cast<uint32_t>(v);
    }
    if (hashRandomizationInit(useSeed, seed) < 0)
        fatalReport("_Kv_HashRandomization_Init", "failed to get random numbers to initialize Kavrel", 1);
    done = true;
}

// Runs one status step (skipped when null); a failure ends start-up.
void runStep(StatusStep step, KvInterpreterState *interp) noexcept {
    if (!step) return;
    KvStatus st = step(interp);
    if (st.kind != 0) Kv_ExitStatusException(st);
}

}  // namespace
}  // namespace kv

extern "C" {

void _Kv_FatalErrorFunc(const char *func, const char *msg) KV_NOEXCEPT { kv::fatalReport(func, msg, -1); }

void Kv_FatalError(const char *msg) KV_NOEXCEPT { kv::fatalReport(nullptr, msg, -1); }

void Kv_ExitStatusException(KvStatus status) KV_NOEXCEPT {
    if (status.kind == 2) std::exit(status.exit_value);
    if (status.kind == 1) kv::fatalReport(status.origin, status.message, 1);
    Kv_FatalError("Kv_ExitStatusException() must not be called on success");
}

int Kv_IsInitialized(void) KV_NOEXCEPT { return _KvRuntime.initialized.load(); }

int Kv_IsFinalizing(void) KV_NOEXCEPT { return _KvRuntime.finalizing.load() != nullptr; }

void Kv_InitializeEx(int install_sigs) KV_NOEXCEPT {
    (void)install_sigs;
    if (_KvRuntime.initialized.load()) return;
    KvStatus st = _KvRuntimeState_Init(&_KvRuntime);
    if (st.kind != 0) Kv_ExitStatusException(st);
    (void)Kv_GetVersion();   // fills the version text once per process
    kv::initHashSecret();

    KvInterpreterState *interp = nullptr;
    st = _KvInterpreterState_New(nullptr, &interp);
    if (st.kind != 0) Kv_ExitStatusException(st);
    interp->whence = 1;
    interp->ready = 1;
    interp->feature_flags = 0x18C20;   // everything allowed except the extension check
    interp->dict_watchers[2] = reinterpret_cast<void *>(&_KvModule_DictWatcher);
    _KvRuntime.gilstate_interp = interp;
    if (_KvObmalloc_SetupInterp(interp) < 0)
        kv::fatalReport("kvcore_create_interpreter", "memory allocation failed", 1);

    KvThreadState *tstate = _KvThreadState_New(interp, 1);
    if (!tstate) kv::fatalReport("kvcore_create_interpreter", "can't make first thread", 1);
    _KvRuntime.main_tstate = tstate;
    _KvThreadState_Bind(tstate);
    KvThreadState_Swap(tstate);
    KvStatus tracer = _KvTraceMalloc_Init();  // its tables exist before any object is made
    if (tracer.kind != 0) Kv_ExitStatusException(tracer);

    // Per-interpreter objects, in dependency order.
    kv::runStep(_KvGC_Init, interp);
    kv::runStep(_KvTypes_InitTypes, interp);
    kv::runStep(_KvUnicode_InitGlobalObjects, interp);
    if (_KvTypes_PrepareSlotTable(interp) < 0)
        kv::fatalReport("kvcore_init_builtins", "failed to init slotdefs", 1);
    kv::runStep(_KvLong_InitTypes, interp);
    kv::runStep(_KvFloat_InitTypes, interp);
    kv::runStep(_KvExc_InitTypes, interp);
    kv::runStep(_KvExc_InitGlobalObjects, interp);
    kv::runStep(_KvExc_InitState, interp);

    _KvRuntime.core_initialized.store(1);
    _KvRuntime.initialized.store(1);
}

void Kv_Initialize(void) KV_NOEXCEPT { Kv_InitializeEx(1); }

int Kv_FinalizeEx(void) KV_NOEXCEPT {
    if (!_KvRuntime.initialized.load()) return 0;
    KvThreadState *tstate = _KvThreadState_GET();
    if (!tstate) {
        tstate = _KvRuntime.main_tstate;
        KvThreadState_Swap(tstate);
    }
    KvInterpreterState *interp = tstate->interp;
    interp->finalizing_tstate.store(tstate);
    interp->finalizing = 1;
    _KvRuntime.finalizing.store(tstate);
    _KvRuntime.finalizing_id = tstate->thread_id;
    _KvRuntime.initialized.store(0);
    _KvRuntime.core_initialized.store(0);

    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
    _KvGC_ReportShutdownGarbage(interp);
    KvInterpreterState_Clear(interp);
    _KvGC_CollectGeneration(tstate, 2, KV_GC_REASON_SHUTDOWN);
    _KvGC_ReleaseState(interp);
    _KvArg_Fini();

    // Interpreter objects: the types that hold per-interpreter state, then the strings
    // every other object may still refer to, then the free lists.
    _KvExc_Fini(interp);
    _KvFloat_FiniInfoType(interp);
    _KvLong_FiniInfoType(interp);
    _KvTypes_FiniTypes(interp);
    _KvUnicode_ReleaseInterned(interp);
    _KvUnicode_Fini(interp);
    _KvObject_DrainFreeLists(&interp->freelists, 1);

    _KvRuntime.gilstate_interp = nullptr;
    KvInterpreterState_Delete(interp);
    _KvTraceMalloc_Fini();
    _KvMem_RecordFinalBlocks();
    _KvRuntimeState_Fini(&_KvRuntime);
    _KvRuntime.finalizing.store(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

void Kv_Finalize(void) KV_NOEXCEPT { (void)Kv_FinalizeEx(); }

}  // extern "C"
