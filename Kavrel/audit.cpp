// Kavrel/audit.cpp: audit events, the native hook list and the Kavrel-level hooks.
// Invariant: native hook nodes are only ever appended at the tail (one pointer store
// under the lock) and freed all together at final teardown, so the dispatcher may walk
// the list without the lock.

#include "internal/audit.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"

using kv::Ref;

namespace kv {
namespace {

// Process-wide: the native list outlives a re-initialisation of the runtime record, so an
// embedder's hook installed before start-up survives until the final teardown.
KvAuditHookEntry *auditHead = nullptr;
RuntimeLock auditLock;

bool hooksPresent(KvThreadState *tstate) noexcept {
    return auditHead != nullptr || tstate->interp->audit_hooks != nullptr;
}

/// Calls the Kavrel-level hooks; tracing stays suspended unless a hook asks for it.
int callKavrelHooks(KvThreadState *tstate, const char *event, KvObject *args) {
    KvObject *hooks = tstate->interp->audit_hooks;
    Ref name{KvUnicode_FromString(event)};
    if (!name) return -1;
    Ref it{KvObject_GetIter(hooks)};
    if (!it) return -1;
    tstate->tracing++;
    for (;;) {
        Ref hook{KvIter_Next(it.get())};
        if (!hook) break;
        KvObject *cantraceObj = nullptr;
        if (KvObject_GetOptionalAttrString(hook.get(), "__cantrace__", &cantraceObj) < 0) break;
        int cantrace = 0;
        if (cantraceObj != nullptr) {
            cantrace = KvObject_IsTrue(cantraceObj);
            Kv_DECREF(cantraceObj);
            if (cantrace < 0) break;
        }
        if (cantrace) tstate->tracing--;
        KvObject *callArgs[2] = {name.get(), args};
        KvObject *res = KvObject_Vectorcall(hook.get(), callArgs, 2, nullptr);
        if (cantrace) tstate->tracing++;
        if (res == nullptr) break;
        Kv_DECREF(res);
    }
    tstate->tracing--;
    return KvErr_Occurred() ? -1 : 0;
}

}  // namespace
}  // namespace kv

extern "C" {

int _KvSys_DispatchAudit(KvThreadState *tstate, const char *event, const char *format,
                         va_list vargs) noexcept {
    if (tstate == nullptr || tstate->interp == nullptr) return 0;
    // Hot path: with no hooks nothing is built and the values are never looked at.
    if (!kv::hooksPresent(tstate)) return 0;

    KvObject *saved = KvErr_GetRaisedException();
    KvObject *args = nullptr;
    int status = -1;
    if (format != nullptr && *format != '\0') {
        args = Kv_VaBuildValue(format, vargs);
        if (args != nullptr && !KvTuple_Check(args)) {
            KvObject *wrapped = KvTuple_Pack(1, args);
            Kv_DECREF(args);
            args = wrapped;
        }
    } else {
        args = KvTuple_New(0);
    }
    if (args != nullptr) {
        status = 0;
        for (KvAuditHookEntry *e = kv::auditHead; e != nullptr; e = e->next) {
            if (e->hookCFunction(event, args, e->userData) < 0) {
                status = -1;
                break;
            }
        }
        if (status == 0 && tstate->interp->audit_hooks != nullptr)
            status = kv::callKavrelHooks(tstate, event, args);
        Kv_DECREF(args);
    }
    if (status == 0) {
        KvErr_SetRaisedException(saved);
        return 0;
    }
    if (!KvErr_Occurred()) KvErr_SetString(KvExc_SystemError, "audit hook failed without an exception");
    Kv_XDECREF(saved);
    return -1;
}

int _KvSys_AuditThread(KvThreadState *tstate, const char *event, const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    int r = _KvSys_DispatchAudit(tstate, event, format, vargs);
    va_end(vargs);
    return r;
}

int KvSys_Audit(const char *event, const char *format, ...) noexcept {
    va_list vargs;
    va_start(vargs, format);
    int r = _KvSys_DispatchAudit(_KvThreadState_GET(), event, format, vargs);
    va_end(vargs);
    return r;
}

int KvSys_AuditTuple(const char *event, KvObject *args) noexcept {
    if (args == nullptr) return KvSys_Audit(event, nullptr);
    if (!KvTuple_Check(args)) {
        KvErr_Format(KvExc_TypeError, "args must be tuple, got %s", Kv_TYPE(args)->tp_name);
        return -1;
    }
    // "O" with a tuple makes that tuple the argument tuple itself.
    return KvSys_Audit(event, "O", args);
}

int KvSys_AddAuditHook(Kv_AuditHookFunction hook, void *userData) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    if (Kv_IsInitialized() && tstate != nullptr) {
        if (_KvSys_AuditThread(tstate, "sys.addaudithook", nullptr) < 0) {
            // A hook refuses newcomers by raising RuntimeError: the caller sees success.
            if (KvErr_ExceptionMatches(KvExc_RuntimeError)) {
                KvErr_Clear();
                return 0;
            }
            return -1;
        }
    }
    KvAllocatorRecord raw;
    KvMem_GetAllocator(KvMemDomain_Raw, &raw);
    auto *node = static_cast<KvAuditHookEntry *>(raw.malloc(raw.ctx, sizeof(KvAuditHookEntry)));
    if (node == nullptr) {
        if (tstate != nullptr) KvErr_NoMemory();
        return -1;
    }
    node->next = nullptr;
    node->hookCFunction = hook;
    node->userData = userData;
    node->release = raw.free;
    node->releaseCtx = raw.ctx;
    kv::auditLock.lock();
    KvAuditHookEntry **tail = &kv::auditHead;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    kv::auditLock.unlock();
    return 0;
}

void _KvSys_ClearAuditHooks(KvThreadState *tstate) noexcept {
    if (tstate != nullptr && tstate->interp != nullptr) {
        // Every hook sees this event last, so it can flush or close what it keeps.
        if (_KvSys_AuditThread(tstate, "tolvane._KvSys_ClearAuditHooks", nullptr) < 0) KvErr_Clear();
        KvErr_Clear();
    }
    kv::auditLock.lock();
    KvAuditHookEntry *e = kv::auditHead;
    kv::auditHead = nullptr;
    kv::auditLock.unlock();
    while (e != nullptr) {
        KvAuditHookEntry *next = e->next;
        e->release(e->releaseCtx, e);
        e = next;
    }
}

// ---- the sys module's audit functions ----

KvObject *_KvSys_AddAuditHookImpl(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"hook", nullptr};
    KvObject *hook = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:addaudithook", const_cast<char **>(kwlist), &hook))
        return nullptr;
    KvThreadState *tstate = _KvThreadState_GET();
    if (_KvSys_AuditThread(tstate, "sys.addaudithook", nullptr) < 0) {
        if (KvErr_ExceptionMatches(KvExc_RuntimeError)) {
            KvErr_Clear();
            Kv_RETURN_NONE;
        }
        return nullptr;
    }
    KvInterpreterState *interp = tstate->interp;
    if (interp->audit_hooks == nullptr) {
        KvObject *list = KvList_New(0);
        if (list == nullptr) return nullptr;
        // The list lives as long as the interpreter; the collector need not look at it.
        KvObject_GC_UnTrack(list);
        interp->audit_hooks = list;
    }
    if (KvList_Append(interp->audit_hooks, hook) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *_KvSys_AuditImpl(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("audit", nargs, 1, KV_SSIZE_T_MAX)) return nullptr;
    if (!KvUnicode_Check(args[0])) {
        _KvArg_BadArgument("audit", "argument 1", "str", args[0]);
        return nullptr;
    }
    Kv_ssize_t len = 0;
    const char *event = KvUnicode_AsUTF8AndSize(args[0], &len);
    if (event == nullptr) return nullptr;
    if (static_cast<size_t>(len) != std::strlen(event)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) _Kv_FatalErrorFunc("sys_audit_impl", kKvNoTstateMessage);
    if (!kv::hooksPresent(tstate)) Kv_RETURN_NONE;
    Ref tuple{KvTuple_New(nargs - 1)};
    if (!tuple) return nullptr;
    for (Kv_ssize_t i = 1; i < nargs; i++) KvTuple_SET_ITEM(tuple.get(), i - 1, Kv_NewRef(args[i]));
    if (_KvSys_AuditThread(tstate, event, "O", tuple.get()) < 0) return nullptr;
    Kv_RETURN_NONE;
}

}  // extern "C"
