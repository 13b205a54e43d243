// Kavrel/crossinterp.cpp: cross-interpreter data records (life cycle and release in the
// owning interpreter), the handler registries, the handlers of the built-in shareable
// types, the not-shareable error, and each interpreter's cross-interpreter state with the
// exception classes of cross-interpreter work.
// Invariant: a record's payload and object reference are touched only in the interpreter
// that made it; every other interpreter hands the release over to it, and the owner takes
// what it is handed until its end has run the last of it.

#include "internal/crossinterp.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "Kavrel.h"
#include "internal/call.h"
#include "internal/errors.h"
#include "internal/gil.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeobject.h"

namespace kv {
namespace {

KvXIState *stateOf(KvInterpreterState *interp) noexcept { return interp->xi_state; }

// ---- registries -----------------------------------------------------------------------

// Handlers of static classes, shared by every interpreter.
KvXIRegistry globalRegistry{1, 0, KvMutex{0}, nullptr};

bool isHeapClass(KvTypeObject *cls) noexcept { return (cls->tp_flags & Kv_TPFLAGS_HEAPTYPE) != 0; }

/// The registry a class belongs in; null when the interpreter has no state (before start-up
/// or after finalisation).
KvXIRegistry *registryFor(KvThreadState *tstate, KvTypeObject *cls) noexcept {
    if (!isHeapClass(cls)) return &globalRegistry;
    KvXIState *st = tstate ? stateOf(tstate->interp) : nullptr;
    return st ? &st->registry : nullptr;
}

struct RegistryLock {
    explicit RegistryLock(KvXIRegistry *r) noexcept : r_(r) {
        if (r_->global) KvMutex_Lock(&r_->mutex);
    }
    ~RegistryLock() {
        if (r_->global) KvMutex_Unlock(&r_->mutex);
    }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

private:
    KvXIRegistry *r_;
};

void unlinkEntry(KvXIRegistry *r, KvXIRegistryEntry *e) noexcept {
    if (e->prev) {
        e->prev->next = e->next;
    } else {
        r->head = e->next;
    }
    if (e->next) e->next->prev = e->prev;
}

void freeEntry(KvXIRegistryEntry *e) noexcept {
    Kv_XDECREF(e->weakref);
    KvMem_RawFree(e);
}

/// True when the entry's heap class has died: its weak reference reads nothing, or the
/// class is already on its way out.
bool entryIsDead(KvXIRegistryEntry *e) noexcept {
    if (!e->weakref) return false;
    KvObject *cls = nullptr;
    if (KvWeakref_GetRef(e->weakref, &cls) <= 0) return true;
    // Our own reference is the one we just took: one more means someone else holds it.
    bool dead = Kv_REFCNT(cls) <= 1;
    Kv_DECREF(cls);
    return dead;
}

/// The entry of `cls`, dropping entries of dead classes on the way. Registry lock held.
KvXIRegistryEntry *findEntry(KvXIRegistry *r, KvTypeObject *cls) noexcept {
    KvXIRegistryEntry *e = r->head;
    while (e) {
        KvXIRegistryEntry *next = e->next;
        if (entryIsDead(e)) {
            unlinkEntry(r, e);
            freeEntry(e);
        } else if (e->cls == cls) {
            return e;
        }
        e = next;
    }
    return nullptr;
}

int addEntry(KvXIRegistry *r, KvTypeObject *cls, KvXIDataGetData getdata) noexcept {
    RegistryLock lock(r);
    if (KvXIRegistryEntry *e = findEntry(r, cls)) {
        e->refcount++;   // the first registration's handlers stay
        return 0;
    }
    KvObject *weakref = nullptr;
    if (isHeapClass(cls)) {
        weakref = KvWeakref_NewRef(reinterpret_cast<KvObject *>(cls), nullptr);
        if (!weakref) return -1;
    }
    auto *e = static_cast<KvXIRegistryEntry *>(KvMem_RawCalloc(1, sizeof(KvXIRegistryEntry)));
    if (!e) {
        Kv_XDECREF(weakref);
        KvErr_NoMemory();
        return -1;
    }
    e->cls = cls;
    e->weakref = weakref;
    e->refcount = 1;
    e->getdata = getdata;
    e->next = r->head;
    if (r->head) r->head->prev = e;
    r->head = e;
    return 0;
}

// ---- handlers of the built-in shareable types ------------------------------------------

KvObject *newNone(KvXIData *) noexcept { return Kv_NewRef(Kv_None); }

int noneShared(KvThreadState *tstate, KvObject *, KvXIData *xidata) noexcept {
    _KvXIData_Init(xidata, tstate->interp, nullptr, nullptr, newNone);
    return 0;
}

KvObject *newLong(KvXIData *xidata) noexcept {
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(reinterpret_cast<intptr_t>(xidata->data)));
}

int longShared(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    Kv_ssize_t value = KvLong_AsSsize_t(obj);
    if (value == -1 && KvErr_Occurred()) {
        if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
            KvErr_SetString(KvExc_OverflowError, "try sending as bytes");
        }
        return -1;
    }
    _KvXIData_Init(xidata, tstate->interp, reinterpret_cast<void *>(static_cast<intptr_t>(value)), nullptr,
                   newLong);
    return 0;
}

int bytesShared(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    return _KvBytes_GetXIData(tstate, obj, xidata);
}

// The str form points at the source object's characters, which the record keeps alive.
struct StrData {
    int64_t kind;
    const void *buffer;
    Kv_ssize_t len;
};

KvObject *newStr(KvXIData *xidata) noexcept {
    auto *d = static_cast<StrData *>(xidata->data);
    return KvUnicode_FromKindAndData(static_cast<int>(d->kind), d->buffer, d->len);
}

int strShared(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    if (_KvXIData_InitWithSize(xidata, tstate->interp, sizeof(StrData), obj, newStr) < 0) {
        _KvXIData_Clear(tstate->interp, xidata);
        return -1;
    }
    auto *d = static_cast<StrData *>(xidata->data);
    d->kind = KvUnicode_KIND(obj);
    d->buffer = KvUnicode_DATA(obj);
    d->len = KvUnicode_GET_LENGTH(obj);
    return 0;
}

KvObject *newBool(KvXIData *xidata) noexcept { return KvBool_FromLong(xidata->data ? 1 : 0); }

int boolShared(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    _KvXIData_Init(xidata, tstate->interp, reinterpret_cast<void *>(static_cast<intptr_t>(obj == Kv_True)),
                   nullptr, newBool);
    return 0;
}

KvObject *newFloat(KvXIData *xidata) noexcept {
    double value;
    std::memcpy(&value, xidata->data, sizeof value);
    return KvFloat_FromDouble(value);
}

int floatShared(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) noexcept {
    double value = KvFloat_AsDouble(obj);
    if (value == -1.0 && KvErr_Occurred()) return -1;
    if (_KvXIData_InitWithSize(xidata, tstate->interp, sizeof(double), nullptr, newFloat) < 0) {
        _KvXIData_Clear(tstate->interp, xidata);
        return -1;
    }
    std::memcpy(xidata->data, &value, sizeof value);
    return 0;
}

// Depth of tuple items being made on this thread. Inside an item, a RecursionError is
// passed up unwrapped: wrapping it at every level would format the repr of every nested
// tuple, which takes time quadratic in the depth.
thread_local int tupleItemDepth = 0;

// Tuple form: a header (raw) with an array (mem domain) of item records (raw).
struct TupleData {
    Kv_ssize_t count;
    KvXIData **items;
};

void freeTupleData(void *data) noexcept {
    auto *hdr = static_cast<TupleData *>(data);
    if (!hdr) return;
    if (hdr->items) {
        for (Kv_ssize_t i = 0; i < hdr->count; i++) {
            KvXIData *item = hdr->items[i];
            if (!item) continue;
            // Items are owned by the interpreter the tuple record belongs to, which is the
            // one running this: the release happens at once.
            if (_KvXIData_Release(item) < 0) KvErr_Clear();
            KvMem_RawFree(item);
        }
        KvMem_Free(hdr->items);
    }
    KvMem_RawFree(hdr);
}

KvObject *newTuple(KvXIData *xidata) noexcept {
    auto *hdr = static_cast<TupleData *>(xidata->data);
    kv::Ref tuple{KvTuple_New(hdr->count)};
    if (!tuple) return nullptr;
    for (Kv_ssize_t i = 0; i < hdr->count; i++) {
        KvObject *item = _KvXIData_NewObject(hdr->items[i]);
        if (!item) return nullptr;
        KvTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

int tupleShared(KvThreadState *tstate, KvObject *obj, int fallback, KvXIData *xidata) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(obj);
    if (static_cast<size_t>(n) > SIZE_MAX / sizeof(KvXIData *)) {
        KvErr_NoMemory();
        return -1;
    }
    auto *hdr = static_cast<TupleData *>(KvMem_RawCalloc(1, sizeof(TupleData)));
    if (!hdr) {
        KvErr_NoMemory();
        return -1;
    }
    hdr->items = static_cast<KvXIData **>(KvMem_Calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(KvXIData *)));
    if (!hdr->items) {
        KvMem_RawFree(hdr);
        KvErr_NoMemory();
        return -1;
    }
    hdr->count = n;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // A deeply nested tuple must fail cleanly instead of overflowing the native stack.
        if (kv::stackGuard(tstate, " while sharing a tuple") < 0) {
            freeTupleData(hdr);
            return -1;
        }
        KvXIData *item = _KvXIData_New();
        if (!item) {
            freeTupleData(hdr);
            return -1;
        }
        hdr->items[i] = item;
        tupleItemDepth++;
        int made = _KvObject_GetXIData(tstate, KvTuple_GET_ITEM(obj, i), fallback, item);
        tupleItemDepth--;
        if (made < 0) {
            freeTupleData(hdr);
            return -1;
        }
    }
    _KvXIData_Init(xidata, tstate->interp, hdr, nullptr, newTuple);
    xidata->free = freeTupleData;
    return 0;
}

struct BuiltinHandler {
    KvTypeObject *type;
    const char *name;
    KvXIDataGetData getdata;
};

/// The record is left half made by a failing handler that does not follow the contract:
/// clear it here so that every making function leaves it cleared.
void clearAfterFailure(KvThreadState *tstate, KvXIData *xidata) noexcept {
    if (!xidata->data && !xidata->obj) return;
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    _KvXIData_Clear(tstate->interp, xidata);
    _KvErr_SetRaisedException(tstate, exc);
}

/// Steps 2-4 of making a record: the registered handlers only.
int getFromHandlers(KvThreadState *tstate, KvObject *obj, int fallback, KvXIData *xidata) noexcept {
    kv::Ref hold = kv::Ref::borrow(obj);   // a handler may drop the caller's last reference
    KvXIDataGetData getdata = _KvXIData_Lookup(tstate, obj);
    if (!getdata.basic && !getdata.fallback) {
        if (!KvErr_Occurred()) xiRaiseNotShareable(tstate, nullptr, "%R does not support cross-interpreter data", obj);
        return -1;
    }
    int res = getdata.basic ? getdata.basic(tstate, obj, xidata) : getdata.fallback(tstate, obj, fallback, xidata);
    if (res != 0) {
        clearAfterFailure(tstate, xidata);
        if (tupleItemDepth > 0 && KvErr_ExceptionMatches(KvExc_RecursionError)) return -1;
        KvObject *cause = _KvErr_GetRaisedException(tstate);
        xiRaiseNotShareable(tstate, cause, "%R does not support cross-interpreter data", obj);
        return -1;
    }
    xidata->interpid = tstate->interp->id;
    if (!xidata->new_object) {
        _KvXIData_Clear(tstate->interp, xidata);
        *xidata = KvXIData{};
        KvErr_SetString(KvExc_SystemError, "missing new_object func");
        return -1;
    }
    return 0;
}

// ---- releasing in the owner -------------------------------------------------------------

int clearPendingRecord(void *arg) noexcept {
    _KvXIData_Clear(nullptr, static_cast<KvXIData *>(arg));
    return 0;
}

bool hasNothingToRelease(const KvXIData *xidata) noexcept { return (!xidata->data || !xidata->free) && !xidata->obj; }

bool isCurrentId(int64_t interpid) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    return tstate && tstate->interp && tstate->interp->id == interpid;
}

/// Releases the contents in the owner: at once when it is current, else handed to it, to be
/// done by one of its threads (the owner then owns the record too when `rawFree`). -1 with
/// the error set when the owner no longer takes it: its objects are gone or going, so the
/// contents stay as they are, and with `rawFree` only the record itself is freed.
int releaseInOwner(KvXIData *xidata, bool rawFree) noexcept {
    if (isCurrentId(xidata->interpid)) {
        _KvXIData_Clear(nullptr, xidata);
        if (rawFree) KvMem_RawFree(xidata);
        return 0;
    }
    if (_KvInterpreterState_DeferCall(xidata->interpid, clearPendingRecord, xidata,
                                      rawFree ? kKvPendingRawFree : 0) == 0)
        return 0;
    if (rawFree) KvMem_RawFree(xidata);
    return -1;
}

// ---- the exception classes of cross-interpreter work -----------------------------------

constexpr KvTypeObject makeXIExcType(const char *name, const char *doc) {
    KvTypeObject t{};
    t.ob_base.ob_base.ob_refword = KV_STATIC_REFWORD;
    t.ob_base.ob_base.ob_type = nullptr;   // set when first readied
    t.tp_name = name;
    t.tp_doc = doc;
    // The collector flag and its traverse/clear come from the base when readied.
    t.tp_flags = Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_BASE_EXC_SUBCLASS;
    return t;
}

}  // namespace
}  // namespace kv

extern "C" {

constinit KvTypeObject _KvExc_InterpreterError_Type =
    kv::makeXIExcType("concurrent.interpreters.InterpreterError", "A cross-interpreter operation failed");
constinit KvTypeObject _KvExc_InterpreterNotFoundError_Type =
    kv::makeXIExcType("concurrent.interpreters.InterpreterNotFoundError", "An interpreter was not found");

KV_EXPORT KvObject *KvExc_InterpreterError = reinterpret_cast<KvObject *>(&_KvExc_InterpreterError_Type);
KV_EXPORT KvObject *KvExc_InterpreterNotFoundError =
    reinterpret_cast<KvObject *>(&_KvExc_InterpreterNotFoundError_Type);

}  // extern "C"

namespace kv {
namespace {

bool stopsProgram(KvObject *exc) noexcept { return exc && !KvErr_GivenExceptionMatches(exc, KvExc_Exception); }

void raiseNotShareableV(KvThreadState *tstate, KvObject *cause, const char *format, va_list va) noexcept {
    // Taken before formatting: %R runs Kavrel code, which must not see a pending error.
    KvObject *context = _KvErr_GetRaisedException(tstate);
    // What stops the program (Ctrl+C's KeyboardInterrupt, SystemExit) says nothing about the
    // value: it goes on as it is, or a program that handles values it cannot send would
    // swallow it.
    if (stopsProgram(cause)) {
        Kv_XDECREF(context);
        _KvErr_SetRaisedException(tstate, cause);
        return;
    }
    if (!cause && stopsProgram(context)) {
        _KvErr_SetRaisedException(tstate, context);
        return;
    }
    KvXIState *st = stateOf(tstate->interp);
    KvObject *type = st && st->not_shareable_error ? st->not_shareable_error : KvExc_TypeError;
    kv::Ref msg{KvUnicode_FromFormatV(format, va)};
    kv::Ref exc;
    if (msg) exc.reset(KvObject_CallOneArg(type, msg.get()));
    if (!exc) {
        // The formatting error stands; what we were given is dropped.
        Kv_XDECREF(context);
        Kv_XDECREF(cause);
        return;
    }
    if (context) KvException_SetContext(exc.get(), context);
    if (cause) KvException_SetCause(exc.get(), cause);
    _KvErr_SetRaisedException(tstate, exc.release());
}

}  // namespace
}  // namespace kv

void kv::xiRaiseNotShareable(KvThreadState *tstate, KvObject *cause, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    raiseNotShareableV(tstate, cause, format, va);
    va_end(va);
}

extern "C" {

// ---- start-up and finalisation -----------------------------------------------------------

KvXIState *_KvXI_GetState(KvInterpreterState *interp) KV_NOEXCEPT { return interp ? kv::stateOf(interp) : nullptr; }

void _KvXI_RegisterBuiltinTypes(KvXIRegistry *registry) KV_NOEXCEPT {
    if (registry->initialized) return;
    registry->initialized = 1;
    if (!registry->global) return;
    const kv::BuiltinHandler handlers[] = {
        {&_KvNone_Type, "None", {kv::noneShared, nullptr}},
        {&KvLong_Type, "int", {kv::longShared, nullptr}},
        {&KvBytes_Type, "bytes", {kv::bytesShared, nullptr}},
        {&KvUnicode_Type, "str", {kv::strShared, nullptr}},
        {&KvBool_Type, "bool", {kv::boolShared, nullptr}},
        {&KvFloat_Type, "float", {kv::floatShared, nullptr}},
        {&KvTuple_Type, "tuple", {nullptr, kv::tupleShared}},
    };
    for (const kv::BuiltinHandler &h : handlers) {
        if (kv::addEntry(registry, h.type, h.getdata) < 0) {
            _Kv_FatalErrorPrintf("_register_builtins_for_crossinterpreter_data",
                                 "could not register %s for cross-interpreter sharing", h.name);
        }
    }
}

void _KvXI_ClearRegistry(KvXIRegistry *registry) KV_NOEXCEPT {
    kv::RegistryLock lock(registry);
    registry->initialized = 0;
    // Entries registered after a clear are freed too, so nothing outlives the registry.
    while (KvXIRegistryEntry *e = registry->head) {
        registry->head = e->next;
        kv::freeEntry(e);
    }
}

KvStatus _KvXI_Init(KvInterpreterState *interp) KV_NOEXCEPT {
    constexpr KvStatus failure{1, "_KvXI_Init", "failed to initialize interpreter's cross-interpreter state", 0};
    KvXIState *st = kv::stateOf(interp);
    if (!st) {
        st = static_cast<KvXIState *>(KvMem_RawCalloc(1, sizeof(KvXIState)));
        if (!st) {
            KvErr_NoMemory();
            return failure;
        }
        interp->xi_state = st;
    }
    Kv_CLEAR(st->pickle_dumps);
    Kv_CLEAR(st->pickle_loads);
    if (interp == _KvInterpreterState_Main()) _KvXI_RegisterBuiltinTypes(&kv::globalRegistry);
    _KvXI_RegisterBuiltinTypes(&st->registry);
    if (!st->not_shareable_error) {
        st->not_shareable_error =
            KvErr_NewException("concurrent.interpreters.NotShareableError", KvExc_TypeError, nullptr);
        if (!st->not_shareable_error) return failure;
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvXI_Fini(KvInterpreterState *interp) KV_NOEXCEPT {
    KvXIState *st = kv::stateOf(interp);
    if (st) {
        Kv_CLEAR(st->pickle_dumps);
        Kv_CLEAR(st->pickle_loads);
        Kv_CLEAR(st->not_shareable_error);
        _KvXI_ClearRegistry(&st->registry);
        interp->xi_state = nullptr;
        KvMem_RawFree(st);
    }
    if (interp == _KvInterpreterState_Main()) _KvXI_ClearRegistry(&kv::globalRegistry);
}

int _KvXI_InitExceptionTypes(KvInterpreterState *interp) KV_NOEXCEPT {
    KvTypeObject *base = reinterpret_cast<KvTypeObject *>(KvExc_Exception);
    struct Row {
        KvTypeObject *type;
        KvTypeObject *base;
    };
    const Row rows[] = {{&_KvExc_InterpreterError_Type, base},
                        {&_KvExc_InterpreterNotFoundError_Type, &_KvExc_InterpreterError_Type}};
    for (const Row &row : rows) {
        if (!KV_TYPE(row.type)) row.type->ob_base.ob_base.ob_type = &KvType_Type;
        if (!(row.type->tp_flags & Kv_TPFLAGS_READY)) row.type->tp_base = row.base;
        if (_KvStaticType_ReadyForInterp(interp, row.type) < 0) {
            if (row.type != rows[0].type) {
                KvObject *exc = KvErr_GetRaisedException();
                _KvStaticType_FiniForInterp(interp, rows[0].type, 1, interp == _KvInterpreterState_Main());
                KvErr_SetRaisedException(exc);
            }
            return -1;
        }
    }
    return 0;
}

void _KvXI_FiniExceptionTypes(KvInterpreterState *interp) KV_NOEXCEPT {
    const int final = interp == _KvInterpreterState_Main() ? 1 : 0;
    // Subclass before its base, the reverse of readying.
    for (KvTypeObject *t : {&_KvExc_InterpreterNotFoundError_Type, &_KvExc_InterpreterError_Type}) {
        if (t->tp_flags & Kv_TPFLAGS_READY) _KvStaticType_FiniForInterp(interp, t, 1, final);
    }
}

KvStatus _KvXI_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT {
    if (_KvXI_InitExceptionTypes(interp) < 0) {
        return KvStatus{1, "_KvXI_InitTypes", "failed to initialize the cross-interpreter exception types", 0};
    }
    return KvStatus{0, nullptr, nullptr, 0};
}

void _KvXI_FiniTypes(KvInterpreterState *interp) KV_NOEXCEPT { _KvXI_FiniExceptionTypes(interp); }

// ---- record life cycle -------------------------------------------------------------------

KvXIData *_KvXIData_New(void) KV_NOEXCEPT {
    auto *xidata = static_cast<KvXIData *>(KvMem_RawCalloc(1, sizeof(KvXIData)));
    if (!xidata) KvErr_NoMemory();
    return xidata;
}

void _KvXIData_Free(KvXIData *xidata) KV_NOEXCEPT {
    _KvXIData_Clear(nullptr, xidata);
    KvMem_RawFree(xidata);
}

void _KvXIData_Init(KvXIData *xidata, KvInterpreterState *interp, void *data, KvObject *obj,
                    KvXIData_NewObjectFn new_object) KV_NOEXCEPT {
    *xidata = KvXIData{};
    xidata->data = data;
    xidata->obj = Kv_XNewRef(obj);
    xidata->interpid = interp ? interp->id : -1;
    xidata->new_object = new_object;
}

int _KvXIData_InitWithSize(KvXIData *xidata, KvInterpreterState *interp, size_t size, KvObject *obj,
                           KvXIData_NewObjectFn new_object) KV_NOEXCEPT {
    _KvXIData_Init(xidata, interp, nullptr, obj, new_object);
    xidata->data = KvMem_RawCalloc(1, size > 0 ? size : 1);
    if (!xidata->data) {
        KvErr_NoMemory();
        return -1;
    }
    xidata->free = KvMem_RawFree;
    return 0;
}

KvObject *_KvXIData_NewObject(KvXIData *xidata) KV_NOEXCEPT {
    if (!xidata->new_object) {
        KvErr_SetString(KvExc_SystemError, "missing new_object func");
        return nullptr;
    }
    return xidata->new_object(xidata);
}

void _KvXIData_Clear(KvInterpreterState *, KvXIData *xidata) KV_NOEXCEPT {
    // Always the current interpreter: the caller guarantees it owns the contents.
    if (xidata->data && xidata->free) xidata->free(xidata->data);
    xidata->data = nullptr;
    Kv_CLEAR(xidata->obj);
}

int _KvInterp_CallThenRawFree(int64_t interpid, int (*fn)(void *), void *arg) KV_NOEXCEPT {
    if (kv::isCurrentId(interpid)) {
        int res = fn(arg);
        KvMem_RawFree(arg);
        return res;
    }
    // Handed over, never dropped for want of room: that interpreter's objects are released
    // only by its own threads, but whatever it has lent out must come back to it.
    return _KvInterpreterState_DeferCall(interpid, fn, arg, kKvPendingRawFree);
}

int _KvXIData_Release(KvXIData *xidata) KV_NOEXCEPT {
    if (kv::hasNothingToRelease(xidata)) {
        xidata->data = nullptr;
        return 0;
    }
    return kv::releaseInOwner(xidata, false);
}

int _KvXIData_ReleaseAndRawFree(KvXIData *xidata) KV_NOEXCEPT {
    if (kv::hasNothingToRelease(xidata)) {
        KvMem_RawFree(xidata);
        return 0;
    }
    return kv::releaseInOwner(xidata, true);
}

int _KvXIData_NewObjectThenRelease(KvXIData *xidata, KvObject **value) KV_NOEXCEPT {
    *value = nullptr;
    // A record with nothing to release carries its value in itself; any other may point into
    // objects of its owner, which stays held while they are read.
    if (kv::hasNothingToRelease(xidata)) {
        KvObject *obj = _KvXIData_NewObject(xidata);
        KvMem_RawFree(xidata);
        if (!obj) return -1;
        *value = obj;
        return 1;
    }
    {
        kv::OwnerHold owner(xidata->interpid);
        if (owner) {
            KvObject *obj = _KvXIData_NewObject(xidata);
            // The value is the caller's whatever happens to the release.
            kv::xiReleaseKeepingError(xidata);
            if (!obj) return -1;
            *value = obj;
            return 1;
        }
    }
    // The owner is ending or gone: nothing of the record is read. One that is ending still
    // takes the record back, to release it before its objects go.
    KvErr_Clear();
    if (kv::releaseInOwner(xidata, true) < 0) KvErr_Clear();
    return 0;
}

// ---- registry ----------------------------------------------------------------------------

int _KvXIData_RegisterClass(KvThreadState *tstate, KvTypeObject *cls, KvXIDataGetData getdata) KV_NOEXCEPT {
    if (!cls || !KvType_Check(reinterpret_cast<KvObject *>(cls))) {
        KvErr_SetString(KvExc_ValueError, "only classes may be registered");
        return -1;
    }
    if (!getdata.basic && !getdata.fallback) {
        KvErr_SetString(KvExc_ValueError, "missing 'getdata' func");
        return -1;
    }
    KvXIRegistry *r = kv::registryFor(tstate, cls);
    if (!r) {
        KvErr_SetString(KvExc_RuntimeError, "the interpreter has no cross-interpreter state");
        return -1;
    }
    return kv::addEntry(r, cls, getdata);
}

int _KvXIData_UnregisterClass(KvThreadState *tstate, KvTypeObject *cls) KV_NOEXCEPT {
    KvXIRegistry *r = kv::registryFor(tstate, cls);
    if (!r) return 0;
    kv::RegistryLock lock(r);
    KvXIRegistryEntry *e = kv::findEntry(r, cls);
    if (!e) return 0;
    if (--e->refcount == 0) {
        kv::unlinkEntry(r, e);
        kv::freeEntry(e);
    }
    return 1;
}

KvXIDataGetData _KvXIData_Lookup(KvThreadState *tstate, KvObject *obj) KV_NOEXCEPT {
    KvTypeObject *cls = KV_TYPE(obj);
    KvXIRegistry *r = kv::registryFor(tstate, cls);
    if (!r) return KvXIDataGetData{nullptr, nullptr};
    kv::RegistryLock lock(r);
    KvXIRegistryEntry *e = kv::findEntry(r, cls);
    return e ? e->getdata : KvXIDataGetData{nullptr, nullptr};
}

int _KvObject_CheckXIData(KvThreadState *tstate, KvObject *obj) KV_NOEXCEPT {
    KvXIDataGetData getdata = _KvXIData_Lookup(tstate, obj);
    if (getdata.basic || getdata.fallback) return 0;
    if (!KvErr_Occurred()) kv::xiRaiseNotShareable(tstate, nullptr, "%R does not support cross-interpreter data", obj);
    return -1;
}

// ---- making records ----------------------------------------------------------------------

int _KvObject_GetXIData(KvThreadState *tstate, KvObject *obj, int fallback, KvXIData *xidata) KV_NOEXCEPT {
    if (fallback != kKvXIDataOnly && fallback != kKvXIDataFullFallback) {
        KvErr_SetString(KvExc_SystemError, "unsupported xidata fallback option");
        return -1;
    }
    if (xidata->data || xidata->obj) {
        KvErr_SetString(KvExc_ValueError, "xidata not cleared");
        return -1;
    }
    if (kv::getFromHandlers(tstate, obj, fallback, xidata) == 0) return 0;
    if (fallback == kKvXIDataOnly) return -1;

    KvObject *first = _KvErr_GetRaisedException(tstate);
    if (KV_TYPE(obj) == &KvFunction_Type) {
        if (_KvFunction_GetXIData(tstate, obj, xidata) == 0) {
            Kv_XDECREF(first);
            return 0;
        }
        _KvErr_Clear(tstate);
    }
    if (_KvPickle_GetXIData(tstate, obj, xidata) == 0) {
        Kv_XDECREF(first);
        return 0;
    }
    // Ctrl+C (or an exit) while pickling stops the program, whatever made the handlers fail.
    if (KvErr_Occurred() && !KvErr_ExceptionMatches(KvExc_Exception)) {
        Kv_XDECREF(first);
        return -1;
    }
    _KvErr_Clear(tstate);
    _KvErr_SetRaisedException(tstate, first);
    return -1;
}

int _KvObject_GetXIDataNoFallback(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    return _KvObject_GetXIData(tstate, obj, kKvXIDataOnly, xidata);
}

int _KvBytes_GetData(KvObject *obj, KvBytesXIData *data) KV_NOEXCEPT {
    if (!KvBytes_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expected bytes, got %R", obj);
        return -1;
    }
    data->bytes = KvBytes_AS_STRING(obj);
    data->len = KvBytes_GET_SIZE(obj);
    return 0;
}

KvObject *_KvBytes_FromData(KvBytesXIData *data) KV_NOEXCEPT {
    return KvBytes_FromStringAndSize(data->bytes, data->len);
}

KvObject *_KvBytes_FromXIData(KvXIData *xidata) KV_NOEXCEPT {
    return _KvBytes_FromData(static_cast<KvBytesXIData *>(xidata->data));
}

KvBytesXIData *_KvBytes_GetXIDataWrapped(KvThreadState *tstate, KvObject *obj, size_t size,
                                         KvXIData_NewObjectFn new_object, KvXIData *xidata) KV_NOEXCEPT {
    if (!KvBytes_Check(obj)) {
        KvErr_Format(KvExc_TypeError, "expected bytes, got %R", obj);
        return nullptr;
    }
    if (size < sizeof(KvBytesXIData)) {
        KvErr_Format(KvExc_ValueError, "expected size >= %zu, got %zu", sizeof(KvBytesXIData), size);
        return nullptr;
    }
    if (!new_object) {
        if (size == sizeof(KvBytesXIData)) {
            KvErr_SetString(KvExc_ValueError, "missing new_object func");
            return nullptr;
        }
        new_object = _KvBytes_FromXIData;
    }
    if (_KvXIData_InitWithSize(xidata, tstate->interp, size, obj, new_object) < 0) {
        _KvXIData_Clear(tstate->interp, xidata);
        return nullptr;
    }
    auto *data = static_cast<KvBytesXIData *>(xidata->data);
    (void)_KvBytes_GetData(obj, data);   // cannot fail: obj is bytes
    return data;
}

int _KvBytes_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT {
    return _KvBytes_GetXIDataWrapped(tstate, obj, sizeof(KvBytesXIData), _KvBytes_FromXIData, xidata) ? 0 : -1;
}

// ---- the not-shareable error -------------------------------------------------------------

KvObject *_KvXIData_GetNotShareableErrorType(KvThreadState *tstate) KV_NOEXCEPT {
    KvXIState *st = kv::stateOf(tstate->interp);
    return st ? st->not_shareable_error : nullptr;
}

void _KvXIData_SetNotShareableError(KvThreadState *tstate, const char *message) KV_NOEXCEPT {
    kv::xiRaiseNotShareable(tstate, nullptr, "%s", message);
}

void _KvXIData_FormatNotShareableError(KvThreadState *tstate, const char *format, ...) KV_NOEXCEPT {
    va_list va;
    va_start(va, format);
    kv::raiseNotShareableV(tstate, nullptr, format, va);
    va_end(va);
}

}  // extern "C"

void kv::xiReleaseKeepingError(KvXIData *xidata) noexcept {
    if (!xidata) return;
    KvObject *pending = KvErr_GetRaisedException();
    if (_KvXIData_ReleaseAndRawFree(xidata) < 0) {
        if (KvErr_ExceptionMatches(KvExc_InterpreterNotFoundError)) {
            KvErr_Clear();
        } else {
            KvErr_FormatUnraisable("Exception ignored while releasing cross-interpreter data");
        }
    }
    KvErr_SetRaisedException(pending);
}
