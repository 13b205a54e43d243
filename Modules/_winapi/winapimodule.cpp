// Modules/_winapi/winapimodule.cpp: the `_winapi` module — Windows handles, processes, file mappings,
// anonymous pipes, waits on a handle, path names, case mapping and the constants that go
// with them, over the stand-ins of windows/. Handles cross into Kavrel code as plain
// unsigned integers; the module never closes one on its caller's behalf.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/ref.h"
#include "structmember.h"
#include <stddef.h>
#include "../../windows/winapi.h"
#include "../../windows/winapi_iocp.h"
#include "../../windows/winapi_mapping.h"
#include "../../windows/winapi_pipe.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_registry.h"
#include "../../windows/winapi_sync.h"
#include "../../windows/winapi_system.h"
#include "internal/signals.h"

namespace kv::winapi {
namespace {



// ---- argument conversion ----

const char *typeNameOf(KvObject *obj) noexcept { return obj == Kv_None ? "None" : Kv_TYPE(obj)->tp_name; }

KvObject *wrongType(const char *func, const char *label, const char *wanted, KvObject *obj) noexcept {
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", func, label, wanted, typeNameOf(obj));
    return nullptr;
}

int toHandle(KvObject *obj, HANDLE *out) noexcept {
    void *value = KvLong_AsVoidPtr(obj);
    if (!value && KvErr_Occurred()) return -1;
    *out = value;
    return 0;
}

/// Any integer index; the low 32 bits, with a warning when the value needs more.
int toDword(KvObject *obj, const char *func, const char *label, DWORD *out) noexcept {
    if (!KvIndex_Check(obj)) {
        wrongType(func, label, "int", obj);
        return -1;
    }
    KvObject *index = KvNumber_Index(obj);
    if (!index) return -1;
    int overflow = 0;
    long long v = KvLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && KvErr_Occurred()) {
        Kv_DECREF(index);
        return -1;
    }
    if (overflow || v < -2147483648LL || v > 0xFFFFFFFFLL) {
        if (KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0) {
            Kv_DECREF(index);
            return -1;
        }
        *out = static_cast<DWORD>(KvLong_AsUnsignedLongLongMask(index));
    } else {
        *out = static_cast<DWORD>(static_cast<unsigned long long>(v));
    }
    Kv_DECREF(index);
    return 0;
}

/// A wide copy of a str (null for None when allowed); freed by the holder.
struct WideArg {
    Kv_wchar *text = nullptr;
    ~WideArg() { KvMem_Free(text); }
    int take(KvObject *obj, const char *func, const char *label, bool allowNone) noexcept {
        if (allowNone && obj == Kv_None) return 0;
        if (!KvUnicode_Check(obj)) {
            wrongType(func, label, allowNone ? "str or None" : "str", obj);
            return -1;
        }
        Kv_ssize_t size = 0;
        text = KvUnicode_AsWideCharString(obj, &size);
        if (!text) return -1;
        for (Kv_ssize_t i = 0; i < size; i++)
            if (text[i] == 0) {
                KvErr_SetString(KvExc_ValueError, "embedded null character");
                return -1;
            }
        return 0;
    }
};

bool countIs(KvObject *args, const char *func, Kv_ssize_t lo, Kv_ssize_t hi) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (n >= lo && n <= hi) return true;
    const char *qual = lo == hi ? "" : n < lo ? "at least " : "at most ";
    Kv_ssize_t bound = n < lo ? lo : hi;
    KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", func, qual, bound,
                 bound == 1 ? "" : "s", n);
    return false;
}

// ---- results and errors ----

KvObject *winError(DWORD code) noexcept {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, static_cast<int>(code), nullptr, nullptr);
}

KvObject *lastError() noexcept { return winError(kv::win::GetLastError()); }

/// A null handle is None, with no exception: its reason stays in GetLastError, which callers of
/// the event and mutex calls read after checking for None.
KvObject *handleResult(HANDLE h) noexcept {
    if (h == nullptr) Kv_RETURN_NONE;
    if (h == INVALID_HANDLE_VALUE && KvErr_Occurred()) return nullptr;
    return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
}

KvObject *wideResult(const Kv_wchar *text, Kv_ssize_t n) noexcept { return KvUnicode_FromWideChar(text, n); }

// Runs a blocking call with the lock released, keeping the call's last-error value.
template <typename F>
auto unlocked(F call) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    auto result = call();
    DWORD err = kv::win::GetLastError();
    KvEval_RestoreThread(save);
    kv::win::SetLastError(err);
    return result;
}

// ---- case mapping ----

KvObject *mapString(const Kv_wchar *locale, DWORD flags, KvObject *src) noexcept {
    constexpr DWORD kUnsupported = 0x400u | 0x800u | 0x40000u | 0x20000000u;
    if (flags & kUnsupported) {
        KvErr_SetString(KvExc_ValueError, "unsupported flags");
        return nullptr;
    }
    if (!KvUnicode_Check(src)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    Kv_ssize_t length = 0;
    Kv_wchar *wide = KvUnicode_AsWideCharString(src, &length);
    if (!wide) return nullptr;
    if (length > 2147483647) {
        KvMem_Free(wide);
        KvErr_SetString(KvExc_OverflowError, "input string is too long");
        return nullptr;
    }
    int n = kv::win::LCMapStringEx(locale, flags, wide, static_cast<int>(length), nullptr, 0);
    if (n <= 0) {
        KvMem_Free(wide);
        return lastError();
    }
    auto *out = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(Kv_wchar)));
    if (!out) {
        KvMem_Free(wide);
        return KvErr_NoMemory();
    }
    int m = kv::win::LCMapStringEx(locale, flags, wide, static_cast<int>(length), out, n);
    KvObject *result = m > 0 ? wideResult(out, m) : lastError();
    KvMem_Free(out);
    KvMem_Free(wide);
    return result;
}

// ---- the environment block ----

/// A name is legal unless empty or holding "=" after its first character.
bool legalName(KvObject *name) noexcept {
    Kv_ssize_t n = KvUnicode_GET_LENGTH(name);
    return n > 0 && KvUnicode_FindChar(name, '=', 1, n, 1) < 0;
}

KvObject *upperKey(KvObject *, KvObject *name) noexcept {
    static const Kv_wchar invariant[] = {0};
    return mapString(invariant, LCMAP_UPPERCASE, name);
}

KvMethodEntry sortKeyDef = {"sortenvironmentkey", KV_CFUNC(upperKey), METH_ONEARG, nullptr};

/// The names in the order Windows keeps them: sorted by their upper-case forms, and of
/// names equal but for case the one that came last in the mapping.
KvObject *normalizedEnvironment(KvObject *mapping) noexcept {
    KvObject *keys;
    if (KvDict_CheckExact(mapping)) {
        keys = KvDict_Keys(mapping);
    } else {
        KvObject *name = KvUnicode_FromString("keys");
        keys = name ? _KvMapping_MethodResultAsList(mapping, name) : nullptr;
        Kv_XDECREF(name);
    }
    if (!keys) return nullptr;
    KvObject *keyFunc = KvCFunction_New(&sortKeyDef, nullptr);
    KvObject *sort = keyFunc ? KvObject_GetAttrString(keys, "sort") : nullptr;
    KvObject *empty = sort ? KvTuple_New(0) : nullptr;
    KvObject *kw = empty ? KvDict_New() : nullptr;
    KvObject *sorted = nullptr;
    if (kw && KvDict_SetItemString(kw, "key", keyFunc) == 0) sorted = KvObject_Call(sort, empty, kw);
    Kv_XDECREF(keyFunc);
    Kv_XDECREF(sort);
    Kv_XDECREF(empty);
    Kv_XDECREF(kw);
    if (!sorted) {
        Kv_DECREF(keys);
        return nullptr;
    }
    Kv_DECREF(sorted);
    KvObject *result = KvDict_New();
    Kv_ssize_t n = KvList_GET_SIZE(keys);
    for (Kv_ssize_t i = 0; result && i < n; i++) {
        KvObject *name = KvList_GET_ITEM(keys, i);
        if (i + 1 < n) {
            KvObject *next = KvList_GET_ITEM(keys, i + 1);
            KvObject *a = upperKey(nullptr, name);
            KvObject *b = a ? upperKey(nullptr, next) : nullptr;
            int same = b ? KvObject_RichCompareBool(a, b, KvCmp_EQUAL) : -1;
            Kv_XDECREF(a);
            Kv_XDECREF(b);
            if (same < 0) {
                Kv_CLEAR(result);
                break;
            }
            if (same) continue;   // the later one of the two is kept
        }
        KvObject *value = KvObject_GetItem(mapping, name);
        if (!value || KvObject_SetItem(result, name, value) < 0) Kv_CLEAR(result);
        Kv_XDECREF(value);
    }
    Kv_DECREF(keys);
    return result;
}

Kv_wchar *environmentBlock(KvObject *mapping) noexcept {
    KvMappingSuite *m = Kv_TYPE(mapping)->tp_as_map;
    if (!m || !m->mp_subscript) {
        KvErr_SetString(KvExc_TypeError, "environment must be dictionary or None");
        return nullptr;
    }
    KvObject *env = normalizedEnvironment(mapping);
    if (!env) return nullptr;
    KvObject *keys = KvDict_Keys(env);
    KvObject *values = keys ? KvDict_Values(env) : nullptr;
    Kv_DECREF(env);
    Kv_wchar *block = nullptr;
    if (keys && values) {
        Kv_ssize_t count = KvList_GET_SIZE(keys);
        if (count == 0) {
            block = static_cast<Kv_wchar *>(KvMem_Calloc(2, sizeof(Kv_wchar)));
            if (!block) KvErr_NoMemory();
        } else if (count != KvList_GET_SIZE(values)) {
            KvErr_SetString(KvExc_RuntimeError, "environment changed size during iteration");
        } else {
            bool ok = true;
            int64_t size = 1;
            for (Kv_ssize_t i = 0; ok && i < count; i++) {
                KvObject *k = KvList_GET_ITEM(keys, i), *v = KvList_GET_ITEM(values, i);
                if (!KvUnicode_Check(k) || !KvUnicode_Check(v)) {
                    KvErr_SetString(KvExc_TypeError, "environment can only contain strings");
                    ok = false;
                } else if (KvUnicode_FindChar(k, 0, 0, KvUnicode_GET_LENGTH(k), 1) >= 0 ||
                           KvUnicode_FindChar(v, 0, 0, KvUnicode_GET_LENGTH(v), 1) >= 0) {
                    KvErr_SetString(KvExc_ValueError, "embedded null character");
                    ok = false;
                } else if (!legalName(k)) {
                    KvErr_SetString(KvExc_ValueError, "illegal environment variable name");
                    ok = false;
                } else {
                    Kv_ssize_t kn = 0, vn = 0;
                    Kv_wchar *kw = KvUnicode_AsWideCharString(k, &kn);
                    KvMem_Free(kw);
                    Kv_wchar *vw = kw ? KvUnicode_AsWideCharString(v, &vn) : nullptr;
                    KvMem_Free(vw);
                    if (!kw || !vw) ok = false;
                    else if (size > INT64_MAX - kn - vn - 2) {
                        KvErr_SetString(KvExc_OverflowError, "environment too long");
                        ok = false;
                    } else {
                        size += kn + vn + 2;
                    }
                }
            }
            if (ok) {
                block = static_cast<Kv_wchar *>(KvMem_Malloc(static_cast<size_t>(size) * sizeof(Kv_wchar)));
                if (!block) KvErr_NoMemory();
            }
            Kv_ssize_t at = 0;
            for (Kv_ssize_t i = 0; block && i < count; i++) {
                for (int part = 0; part < 2 && block; part++) {
                    Kv_ssize_t n = 0;
                    Kv_wchar *w = KvUnicode_AsWideCharString(KvList_GET_ITEM(part ? values : keys, i), &n);
                    if (!w) {
                        KvMem_Free(block);
                        block = nullptr;
                        break;
                    }
                    memcpy(block + at, w, static_cast<size_t>(n) * sizeof(Kv_wchar));
                    at += n;
                    block[at++] = part ? 0 : u'=';
                    KvMem_Free(w);
                }
            }
            if (block) block[at] = 0;
        }
    }
    Kv_XDECREF(keys);
    Kv_XDECREF(values);
    return block;
}

// ---- startup information ----

DWORD startupULong(KvObject *info, const char *name) noexcept {
    KvObject *v = KvObject_GetAttrString(info, name);
    if (!v) {
        KvErr_Clear();
        return 0;
    }
    unsigned long x = KvLong_AsUnsignedLong(v);
    Kv_DECREF(v);
    return static_cast<DWORD>(x);
}

HANDLE startupHandle(KvObject *info, const char *name) noexcept {
    KvObject *v = KvObject_GetAttrString(info, name);
    if (!v) {
        KvErr_Clear();
        return nullptr;
    }
    HANDLE h = nullptr;
    if (v != Kv_None) h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(KvLong_AsUnsignedLongLong(v)));
    Kv_DECREF(v);
    return h;
}

/// Reads lpAttributeList's handle_list; 0, or -1 with an exception.
int handleList(KvObject *info, uint64_t **out, size_t *count, int *present) noexcept {
    *out = nullptr;
    *count = 0;
    *present = 0;
    KvObject *attrs = KvObject_GetAttrString(info, "lpAttributeList");
    if (!attrs) {
        KvErr_Clear();
        return 0;
    }
    if (attrs == Kv_None) {
        Kv_DECREF(attrs);
        return 0;
    }
    KvMappingSuite *m = Kv_TYPE(attrs)->tp_as_map;
    if (!m || !m->mp_subscript) {
        Kv_DECREF(attrs);
        KvErr_Format(KvExc_TypeError, "%s must be a mapping or None", "lpAttributeList");
        return -1;
    }
    *present = 1;   // an initialised list, perhaps with no handles
    KvObject *list = KvMapping_GetItemString(attrs, "handle_list");
    Kv_DECREF(attrs);
    if (!list) {
        KvErr_Clear();
        return 0;
    }
    if (list == Kv_None) {
        Kv_DECREF(list);
        return 0;
    }
    KvObject *fast = KvSequence_Fast(list, "handle_list must be a sequence or None");
    Kv_DECREF(list);
    if (!fast) return -1;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(fast);
    if (n > 0) {
        *out = static_cast<uint64_t *>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(uint64_t)));
        if (!*out) {
            Kv_DECREF(fast);
            KvErr_NoMemory();
            return -1;
        }
        for (Kv_ssize_t i = 0; i < n; i++) {
            (*out)[i] = KvLong_AsUnsignedLongLong((KvList_Check(fast) ? KvList_GET_ITEM(fast, i) : KvTuple_GET_ITEM(fast, i)));
            if ((*out)[i] == static_cast<uint64_t>(-1) && KvErr_Occurred()) {
                KvMem_Free(*out);
                *out = nullptr;
                Kv_DECREF(fast);
                return -1;
            }
        }
        *count = static_cast<size_t>(n);
    }
    Kv_DECREF(fast);
    return 0;
}


// ---- the Overlapped type and named pipes ----

struct WinapiState {
    KvObject *overlappedType;
};

WinapiState *stateOf(KvObject *module) noexcept { return static_cast<WinapiState *>(KvModule_GetState(module)); }

struct OverlappedObject {
    KvObject ob_base;
    kv::win::KvOverlapped overlapped;
    HANDLE handle;
    int32_t pending;
    int32_t completed;
    KvObject *readBuffer;
    KvBufferView writeBuffer;
};

KvObject *newOverlapped(KvObject *module, HANDLE handle) noexcept {
    auto *type = reinterpret_cast<KvTypeObject *>(stateOf(module)->overlappedType);
    auto *self = reinterpret_cast<OverlappedObject *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    self->handle = handle;
    self->readBuffer = nullptr;
    self->pending = 0;
    self->completed = 0;
    memset(&self->overlapped, 0, sizeof self->overlapped);
    memset(&self->writeBuffer, 0, sizeof self->writeBuffer);
    self->overlapped.hEvent = kv::win::RegisterEvent(kv::win::CreateEventA(nullptr, 1, 0, nullptr));
    if (!self->overlapped.hEvent) {
        // An operation without its event could never be waited for.
        DWORD err = kv::win::GetLastError();
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        return winError(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    KvObject_GC_Track(self);
    return reinterpret_cast<KvObject *>(self);
}

int overlappedTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    auto *self = reinterpret_cast<OverlappedObject *>(op);
    if (self->readBuffer) {
        if (int r = visit(self->readBuffer, arg)) return r;
    }
    if (self->writeBuffer.obj) {
        if (int r = visit(self->writeBuffer.obj, arg)) return r;
    }
    return visit(reinterpret_cast<KvObject *>(Kv_TYPE(op)), arg);
}

void overlappedDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<OverlappedObject *>(op);
    DWORD saved = kv::win::GetLastError();
    KvObject_GC_UnTrack(op);
    // A cancelled operation may still be running: it writes its outcome into this record as it
    // ends, so the record stays until the operation says it has ended, whatever `pending` says.
    bool running = __atomic_load_n(&self->overlapped.Internal, __ATOMIC_ACQUIRE) == kv::win::kOverlappedPending;
    if (self->pending || running) {
        DWORD count = 0;
        bool stopped = (kv::win::CancelIoEx(self->handle, &self->overlapped) ||
                        kv::win::GetLastError() == ERROR_NOT_FOUND) &&
                       (kv::win::GetOverlappedResult(self->handle, &self->overlapped, &count, 1) ||
                        kv::win::GetLastError() != ERROR_IO_INCOMPLETE);
        if (!stopped) {
            if (!_Kv_IsInterpreterFinalizing(KvInterpreterState_Get())) {
                // The system may still write into the buffers: they stay for good.
                if (self->overlapped.hEvent) kv::win::CloseHandle(self->overlapped.hEvent);
                kv::win::SetLastError(saved);
                return;
            }
            KvErr_SetString(KvExc_KavrelFinalizationError,
                            "I/O operations still in flight while destroying Overlapped object, the process may crash");
            KvErr_FormatUnraisable("Exception ignored while deallocating overlapped operation %R", op);
        }
    }
    if (self->overlapped.hEvent) kv::win::CloseHandle(self->overlapped.hEvent);
    kv::win::SetLastError(saved);
    if (self->writeBuffer.obj) KvBuffer_Release(&self->writeBuffer);
    Kv_CLEAR(self->readBuffer);
    KvTypeObject *type = Kv_TYPE(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *overlappedResult(KvObject *op, KvObject *waitObj) noexcept {
    auto *self = reinterpret_cast<OverlappedObject *>(op);
    int wait = KvObject_IsTrue(waitObj);
    if (wait < 0) return nullptr;
    DWORD count = 0;
    BOOL ok = unlocked([&] { return kv::win::GetOverlappedResult(self->handle, &self->overlapped, &count, wait); });
    DWORD err = ok ? 0 : kv::win::GetLastError();
    if (ok) {
        self->completed = 1;
        self->pending = 0;
    } else if (err == 0 || err == ERROR_MORE_DATA || err == ERROR_OPERATION_ABORTED) {
        self->completed = 1;
        self->pending = 0;
    } else if (err != ERROR_IO_INCOMPLETE) {
        self->pending = 0;
        return winError(err);
    }
    if (self->completed && self->readBuffer && KvBytes_GET_SIZE(self->readBuffer) != static_cast<Kv_ssize_t>(count)) {
        if (_KvBytes_Resize(&self->readBuffer, static_cast<Kv_ssize_t>(count)) < 0) return nullptr;
    }
    return Kv_BuildValue("(kk)", static_cast<unsigned long>(count), static_cast<unsigned long>(err));
}

KvObject *overlappedGetbuffer(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<OverlappedObject *>(op);
    if (!self->completed) {
        KvErr_SetString(KvExc_ValueError,
                        "can't get read buffer before GetOverlappedResult() signals the operation completed");
        return nullptr;
    }
    if (!self->readBuffer) Kv_RETURN_NONE;
    return Kv_NewRef(self->readBuffer);
}

KvObject *overlappedCancel(KvObject *op, KvObject *) noexcept {
    auto *self = reinterpret_cast<OverlappedObject *>(op);
    if (self->pending) {
        BOOL ok = unlocked([&] { return kv::win::CancelIoEx(self->handle, &self->overlapped); });
        if (!ok && kv::win::GetLastError() != ERROR_NOT_FOUND) return lastError();
    }
    self->pending = 0;
    Kv_RETURN_NONE;
}

KvMethodEntry overlappedMethods[] = {
    {"GetOverlappedResult", KV_CFUNC(overlappedResult), METH_ONEARG, "GetOverlappedResult($self, wait, /)\n--\n\n"},
    {"getbuffer", KV_CFUNC(overlappedGetbuffer), METH_ZEROARGS, "getbuffer($self, /)\n--\n\n"},
    {"cancel", KV_CFUNC(overlappedCancel), METH_ZEROARGS, "cancel($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry overlappedMembers[] = {
    {"event", Kv_T_UINT64, static_cast<Kv_ssize_t>(offsetof(OverlappedObject, overlapped) +
                                                   offsetof(kv::win::KvOverlapped, hEvent)),
     Kv_READONLY, "overlapped event handle"},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry overlappedSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(overlappedTraverse)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(overlappedDealloc)},
    {Kv_tp_doc, const_cast<char *>("OVERLAPPED structure wrapper")},
    {Kv_tp_methods, overlappedMethods},
    {Kv_tp_members, overlappedMembers},
    {0, nullptr},
};

KvType_Spec overlappedSpec = {"_winapi.Overlapped", static_cast<int32_t>(sizeof(OverlappedObject)), 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                  Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                              overlappedSlots};

KvObject *wConnectNamedPipe(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"handle", "overlapped", nullptr};
    KvObject *handleObj = nullptr, *ovObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:ConnectNamedPipe", kwlist, &handleObj, &ovObj)) return nullptr;
    HANDLE h;
    if (toHandle(handleObj, &h) < 0) return nullptr;
    int overlapped = ovObj ? KvObject_IsTrue(ovObj) : 0;
    if (overlapped < 0) return nullptr;
    if (overlapped) {
        KvObject *ov = newOverlapped(module, h);
        if (!ov) return nullptr;
        auto *self = reinterpret_cast<OverlappedObject *>(ov);
        unlocked([&] { return kv::win::ConnectNamedPipe(h, &self->overlapped); });
        DWORD err = kv::win::GetLastError();
        if (err == ERROR_IO_PENDING) {
            self->pending = 1;
        } else if (err == ERROR_PIPE_CONNECTED) {
            kv::win::SetEvent(self->overlapped.hEvent);
        } else {
            Kv_DECREF(ov);
            return winError(err);
        }
        return ov;
    }
    BOOL ok = unlocked([&] { return kv::win::ConnectNamedPipe(h, nullptr); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

KvObject *wCreateNamedPipe(KvObject *, KvObject *args) noexcept {
    KvObject *nameObj = nullptr;
    unsigned long openMode = 0, pipeMode = 0, maxInstances = 0, outSize = 0, inSize = 0, timeout = 0;
    unsigned long long security = 0;
    if (!KvArg_ParseTuple(args, "OkkkkkkK:CreateNamedPipe", &nameObj, &openMode, &pipeMode, &maxInstances, &outSize,
                          &inSize, &timeout, &security))
        return nullptr;
    if (!KvUnicode_Check(nameObj)) {
        KvErr_Format(KvExc_TypeError, "argument must be str, not %.50s", Kv_TYPE(nameObj)->tp_name);
        return nullptr;
    }
    WideArg name;
    if (name.take(nameObj, "CreateNamedPipe", "argument 1", false) < 0) return nullptr;
    if (KvSys_Audit("_winapi.CreateNamedPipe", "Okk", nameObj, openMode, pipeMode) < 0) return nullptr;
    HANDLE h = unlocked([&] {
        return kv::win::CreateNamedPipeW(name.text, static_cast<DWORD>(openMode), static_cast<DWORD>(pipeMode),
                                         static_cast<DWORD>(maxInstances), static_cast<DWORD>(outSize),
                                         static_cast<DWORD>(inSize), static_cast<DWORD>(timeout),
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(security)));
    });
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return handleResult(h);
}

KvObject *wWaitNamedPipe(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "WaitNamedPipe", 2, 2)) return nullptr;
    WideArg name;
    DWORD timeout = 0;
    if (name.take(KvTuple_GET_ITEM(args, 0), "WaitNamedPipe", "argument 1", false) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 1), "WaitNamedPipe", "argument 2", &timeout) < 0)
        return nullptr;
    BOOL ok = unlocked([&] { return kv::win::WaitNamedPipeW(name.text, timeout); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

KvObject *wSetNamedPipeHandleState(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "SetNamedPipeHandleState", 4, 4)) return nullptr;
    HANDLE h;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &h) < 0) return nullptr;
    DWORD values[3];
    const DWORD *given[3];
    for (int i = 0; i < 3; i++) {
        KvObject *v = KvTuple_GET_ITEM(args, i + 1);
        given[i] = nullptr;
        if (v == Kv_None) continue;
        // The interface's unsigned long is 32 bits wide, so its error value is compared at
        // that width; at the host's wider width a failed conversion went unnoticed.
        Kv_ulong x = KvLong_AsUnsignedLongMask(v);
        if (x == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return nullptr;
        values[i] = static_cast<DWORD>(x);
        given[i] = &values[i];
    }
    BOOL ok = unlocked([&] { return kv::win::SetNamedPipeHandleState(h, given[0], given[1], given[2]); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}
// ---- module functions ----

KvObject *wCloseHandle(KvObject *, KvObject *arg) noexcept {
    HANDLE h;
    if (toHandle(arg, &h) < 0) return nullptr;
    BOOL ok = unlocked([&] { return kv::win::CloseAnyHandle(h); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

KvObject *wCreatePipe(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "CreatePipe", 2, 2)) return nullptr;
    DWORD size = 0;
    if (toDword(KvTuple_GET_ITEM(args, 1), "CreatePipe", "argument 2", &size) < 0) return nullptr;
    if (KvSys_Audit("_winapi.CreatePipe", nullptr) < 0) return nullptr;
    HANDLE r = nullptr, w = nullptr;
    BOOL ok = unlocked([&] { return kv::win::CreatePipe(&r, &w, nullptr, size); });
    if (!ok) return lastError();
    return Kv_BuildValue("(KK)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(r)),
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
}

KvObject *wCreateProcess(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "CreateProcess", 9, 9)) return nullptr;
    WideArg app, cwd;
    int inherit = 0;
    DWORD flags = 0;
    if (app.take(KvTuple_GET_ITEM(args, 0), "CreateProcess", "argument 1", true) < 0) return nullptr;
    KvObject *commandLine = KvTuple_GET_ITEM(args, 1);
    inherit = KvLong_AsInt(KvTuple_GET_ITEM(args, 4));
    if (inherit == -1 && KvErr_Occurred()) return nullptr;
    if (toDword(KvTuple_GET_ITEM(args, 5), "CreateProcess", "argument 6", &flags) < 0) return nullptr;
    KvObject *envMapping = KvTuple_GET_ITEM(args, 6);
    if (cwd.take(KvTuple_GET_ITEM(args, 7), "CreateProcess", "argument 8", true) < 0) return nullptr;
    KvObject *info = KvTuple_GET_ITEM(args, 8);

    KvObject *appObj = KvTuple_GET_ITEM(args, 0), *cwdObj = KvTuple_GET_ITEM(args, 7);
    if (KvSys_Audit("_winapi.CreateProcess", "OOO", appObj, KvUnicode_Check(commandLine) ? commandLine : Kv_None,
                    cwdObj) < 0)
        return nullptr;

    kv::win::KvStartupInfo si;
    memset(&si, 0, sizeof si);
    // A failed lookup is forgotten and leaves its field 0, but a failed conversion is kept
    // aside until all five are read: the lookup of a later absent field must not clear it
    // and let the process start with the bad field as all ones.
    kv::Ref failure;
    auto keepFailure = [&failure] {
        if (!KvErr_Occurred()) return;
        if (failure) KvErr_Clear();
        else failure.reset(KvErr_GetRaisedException());
    };
    si.dwFlags = startupULong(info, "dwFlags");
    keepFailure();
    si.wShowWindow = static_cast<uint16_t>(startupULong(info, "wShowWindow"));
    keepFailure();
    si.hStdInput = startupHandle(info, "hStdInput");
    keepFailure();
    si.hStdOutput = startupHandle(info, "hStdOutput");
    keepFailure();
    si.hStdError = startupHandle(info, "hStdError");
    keepFailure();
    if (failure) {
        KvErr_SetRaisedException(failure.release());
        return nullptr;
    }

    Kv_wchar *block = nullptr;
    if (envMapping != Kv_None) {
        block = environmentBlock(envMapping);
        if (!block) return nullptr;
    }
    uint64_t *handles = nullptr;
    size_t handleCount = 0;
    int present = 0;
    if (handleList(info, &handles, &handleCount, &present) < 0) {
        KvMem_Free(block);
        return nullptr;
    }
    si.handleList = handles;
    si.handleCount = handleCount;
    si.hasHandleList = handleCount > 0;   // a list without handles restricts nothing

    WideArg command;
    if (KvUnicode_Check(commandLine)) {
        if (command.take(commandLine, "CreateProcess", "argument 2", false) < 0) {
            KvMem_Free(block);
            KvMem_Free(handles);
            return nullptr;
        }
    } else if (commandLine != Kv_None) {
        KvMem_Free(block);
        KvMem_Free(handles);
        KvErr_Format(KvExc_TypeError, "CreateProcess() argument 2 must be str or None, not %s",
                     Kv_TYPE(commandLine)->tp_name);
        return nullptr;
    }
    kv::win::KvProcessInformation pi;
    memset(&pi, 0, sizeof pi);
    BOOL ok = unlocked([&] {
        return kv::win::CreateProcessW(app.text, command.text, inherit, flags | 0x80400u, block, cwd.text, &si, &pi);
    });
    KvMem_Free(block);
    KvMem_Free(handles);
    if (!ok) return lastError();
    return Kv_BuildValue("(KKkk)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pi.hProcess)),
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pi.hThread)),
                         static_cast<unsigned long>(pi.dwProcessId), static_cast<unsigned long>(pi.dwThreadId));
}

KvObject *wDuplicateHandle(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "DuplicateHandle", 5, 6)) return nullptr;
    HANDLE sp, s, tp;
    DWORD access = 0, options = 0;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &sp) < 0 || toHandle(KvTuple_GET_ITEM(args, 1), &s) < 0 ||
        toHandle(KvTuple_GET_ITEM(args, 2), &tp) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 3), "DuplicateHandle", "argument 4", &access) < 0)
        return nullptr;
    int inherit = KvLong_AsInt(KvTuple_GET_ITEM(args, 4));
    if (inherit == -1 && KvErr_Occurred()) return nullptr;
    if (KvTuple_GET_SIZE(args) > 5 && toDword(KvTuple_GET_ITEM(args, 5), "DuplicateHandle", "argument 6", &options) < 0)
        return nullptr;
    HANDLE target = nullptr;
    BOOL ok = unlocked([&] { return kv::win::DuplicateHandle(sp, s, tp, &target, access, inherit, options); });
    if (!ok) return lastError();
    return handleResult(target);
}

KvObject *wExitProcess(KvObject *, KvObject *args) noexcept {
    unsigned int code = 0;
    if (!KvArg_ParseTuple(args, "I:ExitProcess", &code)) return nullptr;
    kv::win::ExitProcess(code);
}

KvObject *wGetCurrentProcess(KvObject *, KvObject *) noexcept { return handleResult(INVALID_HANDLE_VALUE); }

KvObject *wGetExitCodeProcess(KvObject *, KvObject *arg) noexcept {
    HANDLE h;
    if (toHandle(arg, &h) < 0) return nullptr;
    DWORD code = 0;
    if (!kv::win::GetExitCodeProcess(h, &code)) return lastError();
    return KvLong_FromUnsignedLong(code);
}

KvObject *wGetLastError(KvObject *, KvObject *) noexcept { return KvLong_FromUnsignedLong(kv::win::GetLastError()); }

KvObject *pathQuery(KvObject *args, KvObject *kwargs, const char *name, bool longForm) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = nullptr;
    const char *format = longForm ? "O:GetLongPathName" : "O:GetShortPathName";
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, kwlist, &pathObj)) return nullptr;
    WideArg path;
    if (path.take(pathObj, name, "argument 'path'", false) < 0) return nullptr;
    auto query = [&](Kv_wchar *buffer, DWORD size) {
        return unlocked([&] {
            return longForm ? kv::win::GetLongPathNameW(path.text, buffer, size)
                            : kv::win::GetShortPathNameW(path.text, buffer, size);
        });
    };
    DWORD size = query(nullptr, 0);
    // The path may change between the two calls: ask again while the buffer is short.
    for (;;) {
        if (size == 0) return lastError();
        auto *buffer = static_cast<Kv_wchar *>(KvMem_Malloc(size * sizeof(Kv_wchar)));
        if (!buffer) return KvErr_NoMemory();
        DWORD got = query(buffer, size);
        if (got != 0 && got < size) {
            KvObject *result = wideResult(buffer, got);
            KvMem_Free(buffer);
            return result;
        }
        KvMem_Free(buffer);
        size = got;
    }
}

KvObject *wGetLongPathName(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return pathQuery(args, kwargs, "GetLongPathName", true);
}

KvObject *wGetShortPathName(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return pathQuery(args, kwargs, "GetShortPathName", false);
}

KvObject *wGetModuleFileName(KvObject *, KvObject *args) noexcept {
    unsigned long long module = 0;
    if (!KvArg_ParseTuple(args, "K:GetModuleFileName", &module)) return nullptr;
    kv::win::HMODULE h = reinterpret_cast<kv::win::HMODULE>(static_cast<uintptr_t>(module));
    // A fixed classic-length buffer: a longer name comes back cut, and the forced NUL keeps the
    // read inside it when the call fills it to the brim without one.
    constexpr DWORD kSize = 260;
    Kv_wchar buffer[kSize];
    DWORD n = unlocked([&] { return kv::win::GetModuleFileNameW(h, buffer, kSize); });
    if (n == 0) return lastError();
    buffer[kSize - 1] = 0;
    DWORD length = 0;
    while (length < kSize && buffer[length] != 0) ++length;
    return wideResult(buffer, length);
}

KvObject *wGetStdHandle(KvObject *, KvObject *arg) noexcept {
    DWORD which = 0;
    if (toDword(arg, "GetStdHandle", "argument", &which) < 0) return nullptr;
    HANDLE h = unlocked([&] { return kv::win::GetStdHandle(which); });
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return handleResult(h);
}

KvObject *wGetVersion(KvObject *, KvObject *) noexcept {
    return KvLong_FromLong(static_cast<Kv_long>(static_cast<int32_t>(kv::win::GetVersion())));
}

KvObject *wOpenProcess(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "OpenProcess", 3, 3)) return nullptr;
    DWORD access = 0, pid = 0;
    if (toDword(KvTuple_GET_ITEM(args, 0), "OpenProcess", "argument 1", &access) < 0) return nullptr;
    int inherit = KvLong_AsInt(KvTuple_GET_ITEM(args, 1));
    if (inherit == -1 && KvErr_Occurred()) return nullptr;
    if (toDword(KvTuple_GET_ITEM(args, 2), "OpenProcess", "argument 3", &pid) < 0) return nullptr;
    if (KvSys_Audit("_winapi.OpenProcess", "kk", static_cast<unsigned long>(pid), static_cast<unsigned long>(access)) < 0)
        return nullptr;
    HANDLE h = unlocked([&] { return kv::win::OpenProcess(access, inherit, pid); });
    if (!h) return lastError();
    return handleResult(h);
}

KvObject *wPeekNamedPipe(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "PeekNamedPipe", 1, 2)) return nullptr;
    HANDLE h;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &h) < 0) return nullptr;
    int size = 0;
    if (KvTuple_GET_SIZE(args) > 1) {
        size = KvLong_AsInt(KvTuple_GET_ITEM(args, 1));
        if (size == -1 && KvErr_Occurred()) return nullptr;
    }
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "negative size");
        return nullptr;
    }
    DWORD read = 0, available = 0, left = 0;
    if (size == 0) {
        BOOL ok = unlocked([&] { return kv::win::PeekNamedPipe(h, nullptr, 0, nullptr, &available, &left); });
        if (!ok) return lastError();
        return Kv_BuildValue("(kk)", static_cast<unsigned long>(available), static_cast<unsigned long>(left));
    }
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, size);
    if (!bytes) return nullptr;
    BOOL ok = unlocked([&] {
        return kv::win::PeekNamedPipe(h, KvBytes_AS_STRING(bytes), static_cast<DWORD>(size), &read, &available, &left);
    });
    if (!ok) {
        Kv_DECREF(bytes);
        return lastError();
    }
    if (_KvBytes_Resize(&bytes, static_cast<Kv_ssize_t>(read)) < 0) return nullptr;
    return Kv_BuildValue("(Nkk)", bytes, static_cast<unsigned long>(available), static_cast<unsigned long>(left));
}

KvObject *wLCMapStringEx(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"locale", "flags", "src", nullptr};
    KvObject *localeObj = nullptr, *flagsObj = nullptr, *src = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO:LCMapStringEx", kwlist, &localeObj, &flagsObj, &src))
        return nullptr;
    WideArg locale;
    DWORD flags = 0;
    if (locale.take(localeObj, "LCMapStringEx", "argument 'locale'", false) < 0 ||
        toDword(flagsObj, "LCMapStringEx", "argument 'flags'", &flags) < 0)
        return nullptr;
    if (!KvUnicode_Check(src)) return wrongType("LCMapStringEx", "argument 'src'", "str", src);
    return mapString(locale.text, flags, src);
}

KvObject *wReadFile(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"handle", "size", "overlapped", nullptr};
    KvObject *handleObj = nullptr, *sizeObj = nullptr, *overlappedObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:ReadFile", kwlist, &handleObj, &sizeObj, &overlappedObj))
        return nullptr;
    HANDLE h;
    DWORD size = 0;
    if (toHandle(handleObj, &h) < 0 || toDword(sizeObj, "ReadFile", "argument 'size'", &size) < 0) return nullptr;
    int overlapped = overlappedObj ? KvObject_IsTrue(overlappedObj) : 0;
    if (overlapped < 0) return nullptr;
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, static_cast<Kv_ssize_t>(size));
    if (!bytes) return nullptr;
    if (overlapped) {
        KvObject *ov = newOverlapped(module, h);
        if (!ov) {
            Kv_DECREF(bytes);
            return nullptr;
        }
        auto *self = reinterpret_cast<OverlappedObject *>(ov);
        self->readBuffer = bytes;
        BOOL ok = unlocked([&] {
            return kv::win::ReadFile(h, KvBytes_AS_STRING(bytes), size, nullptr, &self->overlapped);
        });
        DWORD err = ok ? 0 : kv::win::GetLastError();
        if (err == ERROR_IO_PENDING) {
            self->pending = 1;
        } else if (err != 0 && err != ERROR_MORE_DATA) {
            Kv_DECREF(ov);
            return winError(err);
        }
        return Kv_BuildValue("(Nk)", ov, static_cast<unsigned long>(err));
    }
    DWORD read = 0;
    BOOL ok = unlocked([&] { return kv::win::ReadFile(h, KvBytes_AS_STRING(bytes), size, &read, nullptr); });
    DWORD err = ok ? 0 : kv::win::GetLastError();
    if (!ok && err != ERROR_MORE_DATA) {
        Kv_DECREF(bytes);
        return winError(err);
    }
    if (_KvBytes_Resize(&bytes, static_cast<Kv_ssize_t>(read)) < 0) return nullptr;
    return Kv_BuildValue("(Nk)", bytes, static_cast<unsigned long>(err));
}

KvObject *wTerminateProcess(KvObject *, KvObject *args) noexcept {
    unsigned long long handle = 0;
    unsigned int code = 0;
    if (!KvArg_ParseTuple(args, "KI:TerminateProcess", &handle, &code)) return nullptr;
    if (KvSys_Audit("_winapi.TerminateProcess", "nI", static_cast<Kv_ssize_t>(handle), code) < 0) return nullptr;
    if (!kv::win::TerminateProcess(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), code))
        return lastError();
    Kv_RETURN_NONE;
}

KvObject *wWaitForSingleObject(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "WaitForSingleObject", 2, 2)) return nullptr;
    HANDLE h;
    DWORD ms = 0;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &h) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 1), "WaitForSingleObject", "argument 2", &ms) < 0)
        return nullptr;
    // Process handles are checked here, so that a stray integer is an error, not a crash.
    if (!kv::win::IsWaitableObject(h)) return winError(ERROR_INVALID_HANDLE);
    DWORD result = unlocked([&] { return kv::win::WaitForSingleObject(h, ms); });
    if (result == WAIT_FAILED) return lastError();
    return KvLong_FromUnsignedLong(result);
}

KvObject *wWriteFile(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"handle", "buffer", "overlapped", nullptr};
    KvObject *handleObj = nullptr, *bufferObj = nullptr, *overlappedObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:WriteFile", kwlist, &handleObj, &bufferObj, &overlappedObj))
        return nullptr;
    HANDLE h;
    if (toHandle(handleObj, &h) < 0) return nullptr;
    int overlapped = overlappedObj ? KvObject_IsTrue(overlappedObj) : 0;
    if (overlapped < 0) return nullptr;
    if (overlapped) {
        KvObject *ov = newOverlapped(module, h);
        if (!ov) return nullptr;
        auto *self = reinterpret_cast<OverlappedObject *>(ov);
        if (KvObject_GetBuffer(bufferObj, &self->writeBuffer, KvBUF_SIMPLE) < 0) {
            memset(&self->writeBuffer, 0, sizeof self->writeBuffer);
            Kv_DECREF(ov);
            return nullptr;
        }
        Kv_ssize_t len = self->writeBuffer.byte_len;
        DWORD length = len > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<DWORD>(len);
        BOOL ok = unlocked([&] {
            return kv::win::WriteFile(h, self->writeBuffer.data, length, nullptr, &self->overlapped);
        });
        DWORD err = ok ? 0 : kv::win::GetLastError();
        if (err == ERROR_IO_PENDING) {
            self->pending = 1;
        } else if (err != 0) {
            Kv_DECREF(ov);
            return winError(err);
        }
        return Kv_BuildValue("(Nk)", ov, static_cast<unsigned long>(err));
    }
    KvBufferView view;
    if (KvObject_GetBuffer(bufferObj, &view, KvBUF_SIMPLE) < 0) return nullptr;
    DWORD length = view.byte_len > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<DWORD>(view.byte_len);
    DWORD written = 0;
    BOOL ok = unlocked([&] { return kv::win::WriteFile(h, view.data, length, &written, nullptr); });
    DWORD err = ok ? 0 : kv::win::GetLastError();
    KvBuffer_Release(&view);
    if (!ok) return winError(err);
    return Kv_BuildValue("(kk)", static_cast<unsigned long>(written), 0ul);
}

KvObject *wGetACP(KvObject *, KvObject *) noexcept { return KvLong_FromUnsignedLong(kv::win::GetACP()); }
KvObject *wGetOEMCP(KvObject *, KvObject *) noexcept { return KvLong_FromUnsignedLong(kv::win::GetOEMCP()); }

KvObject *wGetFileType(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"handle", nullptr};
    KvObject *handleObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:GetFileType", kwlist, &handleObj)) return nullptr;
    HANDLE h;
    if (toHandle(handleObj, &h) < 0) return nullptr;
    kv::win::SetLastError(0);
    DWORD type = unlocked([&] { return kv::win::GetFileType(h); });
    if (type == 0 && kv::win::GetLastError() != 0) return lastError();
    return KvLong_FromUnsignedLong(type);
}

KvObject *wNeedCurrentDirectoryForExePath(KvObject *, KvObject *arg) noexcept {
    WideArg name;
    if (name.take(arg, "NeedCurrentDirectoryForExePath", "argument", false) < 0) return nullptr;
    BOOL need = unlocked([&] { return kv::win::NeedCurrentDirectoryForExePathW(name.text); });
    return KvBool_FromLong(need);
}

KvObject *wGetTickCount64(KvObject *, KvObject *) noexcept {
    return KvLong_FromUnsignedLongLong(kv::win::GetTickCount64());
}


// ---- events, mutexes and waits ----

KvObject *wCreateEventW(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"security_attributes", "manual_reset", "initial_state", "name", nullptr};
    unsigned long long security = 0;
    int manual = 0, initial = 0;
    KvObject *nameObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "KiiO:CreateEventW", kwlist, &security, &manual, &initial,
                                     &nameObj))
        return nullptr;
    if (nameObj != Kv_None && !KvUnicode_Check(nameObj)) {
        KvErr_Format(KvExc_TypeError, "argument must be str or None, not %.50s", Kv_TYPE(nameObj)->tp_name);
        return nullptr;
    }
    WideArg name;
    if (name.take(nameObj, "CreateEventW", "argument 'name'", true) < 0) return nullptr;
    if (KvSys_Audit("_winapi.CreateEventW", "bbO", manual, initial, nameObj) < 0) return nullptr;
    HANDLE h = unlocked([&] {
        return kv::win::CreateEventW(reinterpret_cast<void *>(static_cast<uintptr_t>(security)), manual, initial,
                                     name.text);
    });
    return handleResult(h);
}

KvObject *wCreateMutexW(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"security_attributes", "initial_owner", "name", nullptr};
    unsigned long long security = 0;
    int owner = 0;
    KvObject *nameObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "KiO:CreateMutexW", kwlist, &security, &owner, &nameObj))
        return nullptr;
    if (nameObj != Kv_None && !KvUnicode_Check(nameObj)) {
        KvErr_Format(KvExc_TypeError, "argument must be str or None, not %.50s", Kv_TYPE(nameObj)->tp_name);
        return nullptr;
    }
    WideArg name;
    if (name.take(nameObj, "CreateMutexW", "argument 'name'", true) < 0) return nullptr;
    if (KvSys_Audit("_winapi.CreateMutexW", "bO", owner, nameObj) < 0) return nullptr;
    // The mutex belongs to the thread that creates it: no lock release around this call.
    HANDLE h = kv::win::CreateMutexW(reinterpret_cast<void *>(static_cast<uintptr_t>(security)), owner, name.text);
    return handleResult(h);
}

KvObject *openNamed(KvObject *args, KvObject *kwargs, const char *func, const char *event, bool mutex) noexcept {
    static const char *const kwlist[] = {"desired_access", "inherit_handle", "name", nullptr};
    KvObject *accessObj = nullptr, *inheritObj = nullptr, *nameObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, mutex ? "OOO:OpenMutexW" : "OOO:OpenEventW", kwlist, &accessObj,
                                     &inheritObj, &nameObj))
        return nullptr;
    DWORD access = 0;
    if (toDword(accessObj, func, "argument 'desired_access'", &access) < 0) return nullptr;
    int inherit = KvLong_AsInt(inheritObj);
    if (inherit == -1 && KvErr_Occurred()) return nullptr;
    WideArg name;
    if (name.take(nameObj, func, "argument 'name'", false) < 0) return nullptr;
    if (KvSys_Audit(event, "kO", static_cast<unsigned long>(access), nameObj) < 0) return nullptr;
    HANDLE h = unlocked([&] {
        return mutex ? kv::win::OpenMutexW(access, inherit, name.text) : kv::win::OpenEventW(access, inherit, name.text);
    });
    return handleResult(h);
}

KvObject *wOpenEventW(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return openNamed(args, kwargs, "OpenEventW", "_winapi.OpenEventW", false);
}

KvObject *wOpenMutexW(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return openNamed(args, kwargs, "OpenMutexW", "_winapi.OpenMutexW", true);
}

/// The object of a handle argument, checked against the live objects of its kind so that
/// a stray integer is refused instead of followed.
int syncHandle(KvObject *obj, HANDLE *out, bool mutex) noexcept {
    if (toHandle(obj, out) < 0) return -1;
    bool known = mutex ? kv::win::IsMutexObject(*out) : kv::win::IsEventObject(*out);
    if (!known) {
        winError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return 0;
}

KvObject *eventCall(KvObject *args, KvObject *kwargs, const char *format, int which) noexcept {
    static const char *const eventKw[] = {"event", nullptr};
    static const char *const mutexKw[] = {"mutex", nullptr};
    KvObject *obj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, format, which == 2 ? mutexKw : eventKw, &obj)) return nullptr;
    HANDLE h;
    if (syncHandle(obj, &h, which == 2) < 0) return nullptr;
    BOOL ok;
    if (which == 2) ok = kv::win::ReleaseMutex(h);   // the owner is the calling thread
    else ok = unlocked([&] { return which == 0 ? kv::win::SetEvent(h) : kv::win::ResetEvent(h); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

KvObject *wSetEvent(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return eventCall(args, kwargs, "O:SetEvent", 0);
}
KvObject *wResetEvent(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return eventCall(args, kwargs, "O:ResetEvent", 1);
}
KvObject *wReleaseMutex(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    return eventCall(args, kwargs, "O:ReleaseMutex", 2);
}

/// Reads the handles of a multiple-object wait; -1 with an exception.
int readHandleSeq(KvObject *seq, Kv_ssize_t limit, HANDLE **out, Kv_ssize_t *count) noexcept {
    auto *s = Kv_TYPE(seq)->tp_as_seq;
    if (KvDict_Check(seq) || !s || !s->sq_item) {
        KvErr_Format(KvExc_TypeError, "sequence type expected, got '%s'", Kv_TYPE(seq)->tp_name);
        return -1;
    }
    Kv_ssize_t n = KvSequence_Size(seq);
    if (n < 0) return -1;
    if (n > limit) {
        KvErr_Format(KvExc_ValueError, "need at most %zd handles, got a sequence of length %zd", limit, n);
        return -1;
    }
    *out = static_cast<HANDLE *>(KvMem_Malloc(static_cast<size_t>(n + 1) * sizeof(HANDLE)));
    if (!*out) {
        KvErr_NoMemory();
        return -1;
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = KvSequence_GetItem(seq, i);
        if (!item) {
            KvMem_Free(*out);
            return -1;
        }
        unsigned long long v = KvLong_AsUnsignedLongLongMask(item);
        Kv_DECREF(item);
        if (v == static_cast<unsigned long long>(-1) && KvErr_Occurred()) {
            KvMem_Free(*out);
            return -1;
        }
        (*out)[i] = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v));
    }
    *count = n;
    return 0;
}

KvObject *interrupted() noexcept {
    errno = EINTR;
    return KvErr_SetFromErrnoWithFilenameObjects(KvExc_OSError, nullptr, nullptr);
}

KvObject *wWaitForMultipleObjects(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "WaitForMultipleObjects", 2, 3)) return nullptr;
    int overflow = 0;
    long flag = KvLong_AsLongAndOverflow(KvTuple_GET_ITEM(args, 1), &overflow);
    if (flag == -1 && KvErr_Occurred()) return nullptr;
    if (overflow || flag > INT32_MAX || flag < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return nullptr;
    }
    DWORD ms = INFINITE;
    if (KvTuple_GET_SIZE(args) > 2 &&
        toDword(KvTuple_GET_ITEM(args, 2), "WaitForMultipleObjects", "argument 3", &ms) < 0)
        return nullptr;
    HANDLE *handles = nullptr;
    Kv_ssize_t n = 0;
    if (readHandleSeq(KvTuple_GET_ITEM(args, 0), 63, &handles, &n) < 0) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (!kv::win::IsWaitableObject(handles[i])) {
            KvMem_Free(handles);
            return winError(ERROR_INVALID_HANDLE);
        }
    HANDLE sigint = (!flag && _KvOS_IsMainThread()) ? static_cast<HANDLE>(_KvOS_SigintEvent()) : nullptr;
    Kv_ssize_t total = n;
    if (sigint) handles[total++] = sigint;
    DWORD result = unlocked([&] {
        if (sigint) kv::win::ResetEvent(sigint);
        return kv::win::WaitForMultipleObjects(static_cast<DWORD>(total), handles, flag != 0, ms);
    });
    KvMem_Free(handles);
    if (result == WAIT_FAILED) return lastError();
    if (sigint && result == WAIT_OBJECT_0 + static_cast<DWORD>(n)) return interrupted();
    return KvLong_FromLong(static_cast<Kv_long>(static_cast<int32_t>(result)));
}

KvObject *wBatchedWaitForMultipleObjects(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"handle_seq", "wait_all", "milliseconds", nullptr};
    KvObject *seq = nullptr, *allObj = nullptr, *msObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|O:BatchedWaitForMultipleObjects", kwlist, &seq, &allObj,
                                     &msObj))
        return nullptr;
    int overflow = 0;
    long waitAll = KvLong_AsLongAndOverflow(allObj, &overflow);
    if (waitAll == -1 && KvErr_Occurred()) return nullptr;
    if (overflow || waitAll > INT32_MAX || waitAll < INT32_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return nullptr;
    }
    DWORD ms = INFINITE;
    if (msObj && toDword(msObj, "BatchedWaitForMultipleObjects", "argument 'milliseconds'", &ms) < 0) return nullptr;
    HANDLE *handles = nullptr;
    Kv_ssize_t n = 0;
    if (readHandleSeq(seq, 63 * 63, &handles, &n) < 0) return nullptr;
    if (n == 0) {
        KvMem_Free(handles);
        if (waitAll) Kv_RETURN_NONE;
        return KvList_New(0);
    }
    for (Kv_ssize_t i = 0; i < n; i++)
        if (!kv::win::IsWaitableObject(handles[i])) {
            KvMem_Free(handles);
            return winError(ERROR_INVALID_HANDLE);
        }
    HANDLE sigint = _KvOS_IsMainThread() ? static_cast<HANDLE>(_KvOS_SigintEvent()) : nullptr;
    // One wait over every handle stands in for the helper threads of a batch each: the
    // result is the same, the lowest signalled index of each batch of 63, in batch order.
    auto found = static_cast<Kv_ssize_t *>(KvMem_Malloc(static_cast<size_t>(n / 63 + 1) * sizeof(Kv_ssize_t)));
    if (!found) {
        KvMem_Free(handles);
        return KvErr_NoMemory();
    }
    Kv_ssize_t foundCount = 0;
    DWORD code = unlocked([&]() -> DWORD {
        return kv::win::WaitForBatches(handles, static_cast<size_t>(n), waitAll != 0, ms, sigint, found, &foundCount);
    });
    KvMem_Free(handles);
    KvObject *result = nullptr;
    if (code == ERROR_CONTROL_C_EXIT && sigint) {
        interrupted();
    } else if (code != 0) {
        winError(code);
    } else if (waitAll) {
        result = Kv_NewRef(Kv_None);
    } else {
        result = KvList_New(0);
        for (Kv_ssize_t i = 0; result && i < foundCount; i++) {
            KvObject *index = KvLong_FromSsize_t(found[i]);
            if (!index || KvList_Append(result, index) < 0) Kv_CLEAR(result);
            Kv_XDECREF(index);
        }
    }
    KvMem_Free(found);
    return result;
}

// ---- files, memory counters, junctions and the event log ----

KvObject *wCreateFile(KvObject *, KvObject *args) noexcept {
    KvObject *nameObj = nullptr;
    unsigned long access = 0, share = 0, disposition = 0, flags = 0;
    unsigned long long security = 0, templ = 0;
    if (!KvArg_ParseTuple(args, "OkkKkkK:CreateFile", &nameObj, &access, &share, &security, &disposition, &flags,
                          &templ))
        return nullptr;
    if (!KvUnicode_Check(nameObj)) {
        KvErr_Format(KvExc_TypeError, "argument must be str, not %.50s", Kv_TYPE(nameObj)->tp_name);
        return nullptr;
    }
    WideArg name;
    if (name.take(nameObj, "CreateFile", "argument 1", false) < 0) return nullptr;
    if (KvSys_Audit("_winapi.CreateFile", "Okkkk", nameObj, access, share, disposition, flags) < 0) return nullptr;
    HANDLE h = unlocked([&] {
        return kv::win::CreateFileW(name.text, static_cast<DWORD>(access), static_cast<DWORD>(share),
                                    reinterpret_cast<void *>(static_cast<uintptr_t>(security)),
                                    static_cast<DWORD>(disposition), static_cast<DWORD>(flags),
                                    reinterpret_cast<HANDLE>(static_cast<uintptr_t>(templ)));
    });
    if (h == INVALID_HANDLE_VALUE) return lastError();
    return handleResult(h);
}

KvObject *wGetProcessMemoryInfo(KvObject *, KvObject *arg) noexcept {
    HANDLE h;
    if (toHandle(arg, &h) < 0) return nullptr;
    kv::win::KvProcessMemoryCounters c;
    if (!kv::win::K32GetProcessMemoryInfo(h, &c, sizeof c)) return lastError();
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    const struct {
        const char *name;
        size_t value;
    } fields[] = {
        {"PageFaultCount", c.PageFaultCount}, {"PeakWorkingSetSize", c.PeakWorkingSetSize},
        {"WorkingSetSize", c.WorkingSetSize}, {"QuotaPeakPagedPoolUsage", c.QuotaPeakPagedPoolUsage},
        {"QuotaPagedPoolUsage", c.QuotaPagedPoolUsage}, {"QuotaPeakNonPagedPoolUsage", c.QuotaPeakNonPagedPoolUsage},
        {"QuotaNonPagedPoolUsage", c.QuotaNonPagedPoolUsage}, {"PagefileUsage", c.PagefileUsage},
        {"PeakPagefileUsage", c.PeakPagefileUsage},
    };
    for (const auto &f : fields) {
        KvObject *v = KvLong_FromSize_t(f.value);
        if (!v || KvDict_SetItemString(dict, f.name, v) < 0) {
            Kv_XDECREF(v);
            Kv_DECREF(dict);
            return nullptr;
        }
        Kv_DECREF(v);
    }
    return dict;
}

KvObject *wCopyFile2(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"existing_file_name", "new_file_name", "flags", "progress_routine", nullptr};
    KvObject *srcObj = nullptr, *dstObj = nullptr, *flagsObj = nullptr, *progress = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:CopyFile2", kwlist, &srcObj, &dstObj, &flagsObj, &progress))
        return nullptr;
    WideArg src, dst;
    DWORD flags = 0;
    if (src.take(srcObj, "CopyFile2", "argument 'existing_file_name'", false) < 0 ||
        dst.take(dstObj, "CopyFile2", "argument 'new_file_name'", false) < 0 ||
        toDword(flagsObj, "CopyFile2", "argument 'flags'", &flags) < 0)
        return nullptr;
    if (KvSys_Audit("_winapi.CopyFile2", "OOk", srcObj, dstObj, static_cast<unsigned long>(flags)) < 0) return nullptr;
    int32_t hr = unlocked([&] { return kv::win::CopyFile2(src.text, dst.text, flags); });
    if (hr < 0) {
        uint32_t u = static_cast<uint32_t>(hr);
        return winError((u >> 16) == 0x8007u ? (u & 0xFFFFu) : u);
    }
    Kv_RETURN_NONE;
}

KvObject *wCreateJunction(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "CreateJunction", 2, 2)) return nullptr;
    WideArg src, dst;
    if (src.take(KvTuple_GET_ITEM(args, 0), "CreateJunction", "argument 1", false) < 0 ||
        dst.take(KvTuple_GET_ITEM(args, 1), "CreateJunction", "argument 2", false) < 0)
        return nullptr;
    static const Kv_wchar ntPrefix[] = {u'\\', u'?', u'?', u'\\'};
    bool prefixed = true;
    for (int i = 0; i < 4; i++)
        if (src.text[i] != ntPrefix[i]) {
            prefixed = false;
            break;
        }
    if (prefixed) return winError(ERROR_INVALID_PARAMETER);
    if (KvSys_Audit("_winapi.CreateJunction", "OO", KvTuple_GET_ITEM(args, 0), KvTuple_GET_ITEM(args, 1)) < 0)
        return nullptr;
    // The target must exist; its full path goes into the link.
    char *host = kv::win::HostPathFromWide(src.text);
    struct stat st;
    bool exists = host && ::stat(host, &st) == 0;
    DWORD failure = exists ? 0 : kv::win::WinErrorFromHostPath(errno, host);
    free(host);
    if (!exists) return winError(failure);
    DWORD n = kv::win::GetFullPathNameW(src.text, 0, nullptr, nullptr);
    if (n == 0) return lastError();
    // The reparse record of a junction holds its lengths in 16 bits: a full path too long
    // for that is refused before anything is made.
    if ((static_cast<uint64_t>(n) + 6) * 4 > 0xFFFF) return winError(ERROR_INVALID_PARAMETER);
    auto *full = static_cast<Kv_wchar *>(KvMem_Malloc(n * sizeof(Kv_wchar)));
    if (!full) return KvErr_NoMemory();
    DWORD got = kv::win::GetFullPathNameW(src.text, n, full, nullptr);
    BOOL ok = got != 0 && got < n && kv::win::CreateJunctionLink(full, dst.text);
    DWORD code = ok ? 0 : (got == 0 || got >= n ? ERROR_INVALID_PARAMETER : kv::win::GetLastError());
    KvMem_Free(full);
    if (!ok) return winError(code);
    Kv_RETURN_NONE;
}

KvObject *wRegisterEventSource(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "RegisterEventSource", 2, 2)) return nullptr;
    WideArg server, source;
    if (server.take(KvTuple_GET_ITEM(args, 0), "RegisterEventSource", "argument 1", true) < 0 ||
        source.take(KvTuple_GET_ITEM(args, 1), "RegisterEventSource", "argument 2", false) < 0)
        return nullptr;
    HANDLE h = unlocked([&] { return kv::win::RegisterEventSourceW(server.text, source.text); });
    if (!h) return lastError();
    return handleResult(h);
}

KvObject *wDeregisterEventSource(KvObject *, KvObject *arg) noexcept {
    HANDLE h;
    if (toHandle(arg, &h) < 0) return nullptr;
    BOOL ok = unlocked([&] { return kv::win::DeregisterEventSource(h); });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

int toUnsigned(KvObject *obj, unsigned long long limit, const char *overflow, unsigned long long *out) noexcept {
    KvObject *index = KvNumber_Index(obj);
    if (!index) return -1;
    int sign = 0;
    if (KvLong_GetSign(index, &sign) == 0 && sign < 0) {
        Kv_DECREF(index);
        KvErr_SetString(KvExc_ValueError, "Cannot convert negative int");
        return -1;
    }
    unsigned long long v = KvLong_AsUnsignedLongLong(index);
    Kv_DECREF(index);
    bool tooBig = v == static_cast<unsigned long long>(-1) && KvErr_Occurred();
    if (tooBig) KvErr_Clear();
    if (tooBig || v > limit) {
        KvErr_SetString(KvExc_OverflowError, overflow);
        return -1;
    }
    *out = v;
    return 0;
}

KvObject *wReportEvent(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "ReportEvent", 5, 5)) return nullptr;
    HANDLE h;
    unsigned long long type = 0, category = 0, id = 0;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &h) < 0 ||
        toUnsigned(KvTuple_GET_ITEM(args, 1), 0xFFFF, "Kavrel int too large for C unsigned short", &type) < 0 ||
        toUnsigned(KvTuple_GET_ITEM(args, 2), 0xFFFF, "Kavrel int too large for C unsigned short", &category) < 0 ||
        toUnsigned(KvTuple_GET_ITEM(args, 3), 0xFFFFFFFF, "Kavrel int too large for C unsigned int", &id) < 0)
        return nullptr;
    WideArg text;
    if (text.take(KvTuple_GET_ITEM(args, 4), "ReportEvent", "argument 5", false) < 0) return nullptr;
    BOOL ok = unlocked([&] {
        return kv::win::ReportEventW(h, static_cast<uint16_t>(type), static_cast<uint16_t>(category),
                                     static_cast<DWORD>(id), text.text);
    });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

KvObject *wVirtualQuerySize(KvObject *, KvObject *args) noexcept {
    unsigned long long address = 0;
    if (!KvArg_ParseTuple(args, "K:VirtualQuerySize", &address)) return nullptr;
    kv::win::KvMemoryBasicInformation info;
    SIZE_T got = unlocked([&] {
        return kv::win::VirtualQuery(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), &info, sizeof info);
    });
    if (got == 0) return lastError();
    return KvLong_FromSize_t(info.RegionSize);
}

// ---- file mappings ----

/// OSError for a failed mapping call, naming the mapping.
KvObject *mappingError(KvObject *name) noexcept {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, static_cast<int>(kv::win::GetLastError()),
                                                         name, nullptr);
}

KvObject *wCreateFileMapping(KvObject *, KvObject *args) noexcept {
    unsigned long long file = 0, security = 0;
    unsigned long protect = 0, sizeHigh = 0, sizeLow = 0;
    KvObject *nameObj = nullptr;
    if (!KvArg_ParseTuple(args, "KKkkkO:CreateFileMapping", &file, &security, &protect, &sizeHigh, &sizeLow, &nameObj))
        return nullptr;
    if (!KvUnicode_Check(nameObj)) {
        KvErr_Format(KvExc_TypeError, "argument must be str, not %.50s", Kv_TYPE(nameObj)->tp_name);
        return nullptr;
    }
    WideArg name;
    if (name.take(nameObj, "CreateFileMapping", "argument 6", false) < 0) return nullptr;
    HANDLE h = unlocked([&] {
        return kv::win::CreateFileMappingW(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(file)),
                                           reinterpret_cast<void *>(static_cast<uintptr_t>(security)),
                                           static_cast<DWORD>(protect), static_cast<DWORD>(sizeHigh),
                                           static_cast<DWORD>(sizeLow), name.text);
    });
    if (!h) return mappingError(nameObj);
    return handleResult(h);
}

KvObject *wOpenFileMapping(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "OpenFileMapping", 3, 3)) return nullptr;
    DWORD access = 0;
    if (toDword(KvTuple_GET_ITEM(args, 0), "OpenFileMapping", "argument 1", &access) < 0) return nullptr;
    int inherit = KvLong_AsInt(KvTuple_GET_ITEM(args, 1));
    if (inherit == -1 && KvErr_Occurred()) return nullptr;
    KvObject *nameObj = KvTuple_GET_ITEM(args, 2);
    WideArg name;
    if (name.take(nameObj, "OpenFileMapping", "argument 3", false) < 0) return nullptr;
    HANDLE h = unlocked([&] { return kv::win::OpenFileMappingW(access, inherit, name.text); });
    if (!h) return mappingError(nameObj);
    return handleResult(h);
}

KvObject *wMapViewOfFile(KvObject *, KvObject *args) noexcept {
    if (!countIs(args, "MapViewOfFile", 5, 5)) return nullptr;
    HANDLE mapping;
    DWORD access = 0, offsetHigh = 0, offsetLow = 0;
    unsigned long long bytes = 0;
    if (toHandle(KvTuple_GET_ITEM(args, 0), &mapping) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 1), "MapViewOfFile", "argument 2", &access) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 2), "MapViewOfFile", "argument 3", &offsetHigh) < 0 ||
        toDword(KvTuple_GET_ITEM(args, 3), "MapViewOfFile", "argument 4", &offsetLow) < 0 ||
        toUnsigned(KvTuple_GET_ITEM(args, 4), SIZE_MAX, "Kavrel int too large for C size_t", &bytes) < 0)
        return nullptr;
    LPVOID address = unlocked([&] {
        return kv::win::MapViewOfFile(mapping, access, offsetHigh, offsetLow, static_cast<SIZE_T>(bytes));
    });
    if (!address) return lastError();
    return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
}

KvObject *wUnmapViewOfFile(KvObject *, KvObject *args) noexcept {
    unsigned long long address = 0;
    if (!KvArg_ParseTuple(args, "K:UnmapViewOfFile", &address)) return nullptr;
    BOOL ok = unlocked([&] {
        return kv::win::UnmapViewOfFile(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)));
    });
    if (!ok) return lastError();
    Kv_RETURN_NONE;
}

// ---- MIME types registered in the registry ----

// The walk gathers entries without the interpreter lock and hands them to the callback
// in groups, so a large registry does not hold the lock for its whole length.
constexpr int kMimeBatch = 64;

struct MimeEntry {
    Kv_wchar ext[128];
    Kv_wchar type[256];
};

/// Calls on_type_read(type, ext) for each entry; the lock must be held.
int reportMimeTypes(KvObject *onTypeRead, const MimeEntry *entries, int count) noexcept {
    for (int i = 0; i < count; i++) {
        KvObject *r = KvObject_CallFunction(onTypeRead, "uu", entries[i].type, entries[i].ext);
        if (!r) return -1;
        Kv_DECREF(r);
    }
    return 0;
}

KvObject *wReadMimeTypes(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"on_type_read", nullptr};
    KvObject *onTypeRead = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_mimetypes_read_windows_registry", kwlist, &onTypeRead))
        return nullptr;
    auto *entries = static_cast<MimeEntry *>(KvMem_Malloc(sizeof(MimeEntry) * kMimeBatch));
    if (!entries) return KvErr_NoMemory();
    int kept = 0;
    HKEY root = nullptr;
    KvThreadState *save = KvEval_SaveThread();
    LSTATUS status = kv::win::RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &root);
    for (DWORD i = 0; status == ERROR_SUCCESS || status == static_cast<LSTATUS>(ERROR_MORE_DATA); i++) {
        MimeEntry &entry = entries[kept];
        DWORD nameLength = 128;
        status = kv::win::RegEnumKeyExW(root, i, entry.ext, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) continue;
        if (entry.ext[0] != 0 && entry.ext[0] != u'.') continue;
        HKEY sub = nullptr;
        status = kv::win::RegOpenKeyExW(root, entry.ext, 0, KEY_READ, &sub);
        if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ||
            status == static_cast<LSTATUS>(ERROR_ACCESS_DENIED)) {
            status = ERROR_SUCCESS;
            continue;
        }
        if (status != ERROR_SUCCESS) continue;
        DWORD type = 0, size = sizeof entry.type - sizeof(Kv_wchar);
        static const Kv_wchar contentType[] = u"Content Type";
        status = kv::win::RegQueryValueExW(sub, contentType, nullptr, &type, reinterpret_cast<uint8_t *>(entry.type),
                                           &size);
        kv::win::RegCloseKey(sub);
        if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
            status = ERROR_SUCCESS;
            continue;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ || size == 0) continue;
        entry.type[size / 2] = 0;
        if (++kept == kMimeBatch) {
            KvEval_RestoreThread(save);
            if (reportMimeTypes(onTypeRead, entries, kept) < 0) {
                kv::win::RegCloseKey(root);
                KvMem_Free(entries);
                return nullptr;
            }
            save = KvEval_SaveThread();
            kept = 0;
        }
    }
    if (root) kv::win::RegCloseKey(root);
    KvEval_RestoreThread(save);
    KvObject *result = nullptr;
    if (status != static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS))
        winError(static_cast<DWORD>(status));
    else if (reportMimeTypes(onTypeRead, entries, kept) == 0)
        result = Kv_NewRef(Kv_None);
    KvMem_Free(entries);
    return result;
}
KvMethodEntry winapiMethods[] = {
    {"CloseHandle", KV_CFUNC(wCloseHandle), METH_ONEARG, "CloseHandle($module, handle, /)\n--\n\nClose a handle."},
    {"ConnectNamedPipe", KV_CFUNC(wConnectNamedPipe), METH_ARGTUPLE | METH_KWARGS,
     "ConnectNamedPipe($module, /, handle, overlapped=False)\n--\n\nWait for a client of a named pipe."},
    {"CreateEventW", KV_CFUNC(wCreateEventW), METH_ARGTUPLE | METH_KWARGS,
     "CreateEventW($module, /, security_attributes, manual_reset, initial_state, name)\n--\n\n"
     "Make an event, or open the one of that name; None when it cannot be made."},
    {"CreateFile", KV_CFUNC(wCreateFile), METH_ARGTUPLE,
     "CreateFile($module, file_name, desired_access, share_mode,\n           security_attributes, creation_disposition,\n"
     "           flags_and_attributes, template_file, /)\n--\n\nOpen or make a file; returns its handle."},
    {"CreateFileMapping", KV_CFUNC(wCreateFileMapping), METH_ARGTUPLE,
     "CreateFileMapping($module, file_handle, security_attributes, protect,\n"
     "                  max_size_high, max_size_low, name, /)\n--\n\n"
     "Make a mapping of a file, or of paging-file memory for INVALID_HANDLE_VALUE; returns its handle."},
    {"CreateMutexW", KV_CFUNC(wCreateMutexW), METH_ARGTUPLE | METH_KWARGS,
     "CreateMutexW($module, /, security_attributes, initial_owner, name)\n--\n\n"
     "Make a mutex, or open the one of that name; None when it cannot be made."},
    {"CreateNamedPipe", KV_CFUNC(wCreateNamedPipe), METH_ARGTUPLE,
     "CreateNamedPipe($module, name, open_mode, pipe_mode, max_instances,\n                out_buffer_size, "
     "in_buffer_size, default_timeout,\n                security_attributes, /)\n--\n\n"
     "Make an instance of a named pipe; returns its server handle."},
    {"CreatePipe", KV_CFUNC(wCreatePipe), METH_ARGTUPLE,
     "CreatePipe($module, pipe_attrs, size, /)\n--\n\nMake an anonymous pipe; returns (read handle, write handle)."},
    {"CreateProcess", KV_CFUNC(wCreateProcess), METH_ARGTUPLE,
     "CreateProcess($module, application_name, command_line, proc_attrs,\n              thread_attrs, inherit_handles, "
     "creation_flags,\n              env_mapping, current_directory, startup_info, /)\n--\n\n"
     "Start a program; returns (process handle, thread handle, process id, thread id)."},
    {"CreateJunction", KV_CFUNC(wCreateJunction), METH_ARGTUPLE,
     "CreateJunction($module, src_path, dst_path, /)\n--\n\nMake dst_path stand for the directory src_path."},
    {"DeregisterEventSource", KV_CFUNC(wDeregisterEventSource), METH_ONEARG,
     "DeregisterEventSource($module, handle, /)\n--\n\nClose an event-log source."},
    {"DuplicateHandle", KV_CFUNC(wDuplicateHandle), METH_ARGTUPLE,
     "DuplicateHandle($module, source_process_handle, source_handle,\n                target_process_handle, "
     "desired_access, inherit_handle,\n                options=0, /)\n--\n\nA second handle on the same object."},
    {"ExitProcess", KV_CFUNC(wExitProcess), METH_ARGTUPLE,
     "ExitProcess($module, ExitCode, /)\n--\n\nEnd the process at once, without running exit handlers."},
    {"GetCurrentProcess", KV_CFUNC(wGetCurrentProcess), METH_ZEROARGS,
     "GetCurrentProcess($module, /)\n--\n\nThe pseudo-handle of the current process."},
    {"GetExitCodeProcess", KV_CFUNC(wGetExitCodeProcess), METH_ONEARG,
     "GetExitCodeProcess($module, process, /)\n--\n\nThe process's exit code, STILL_ACTIVE while it runs."},
    {"GetLastError", KV_CFUNC(wGetLastError), METH_ZEROARGS,
     "GetLastError($module, /)\n--\n\nThe calling thread's last Windows error code."},
    {"GetLongPathName", KV_CFUNC(wGetLongPathName), METH_ARGTUPLE | METH_KWARGS,
     "GetLongPathName($module, /, path)\n--\n\nThe long form of a path."},
    {"GetModuleFileName", KV_CFUNC(wGetModuleFileName), METH_ARGTUPLE,
     "GetModuleFileName($module, module_handle, /)\n--\n\nThe file a module was loaded from; 0 names the program."},
    {"GetShortPathName", KV_CFUNC(wGetShortPathName), METH_ARGTUPLE | METH_KWARGS,
     "GetShortPathName($module, /, path)\n--\n\nThe short form of a path."},
    {"GetStdHandle", KV_CFUNC(wGetStdHandle), METH_ONEARG,
     "GetStdHandle($module, std_handle, /)\n--\n\nThe standard input, output or error handle, or None."},
    {"GetVersion", KV_CFUNC(wGetVersion), METH_ZEROARGS,
     "GetVersion($module, /)\n--\n\nThe system's version word."},
    {"MapViewOfFile", KV_CFUNC(wMapViewOfFile), METH_ARGTUPLE,
     "MapViewOfFile($module, file_map, desired_access, file_offset_high,\n"
     "              file_offset_low, number_bytes, /)\n--\n\n"
     "Map a view of a file mapping into memory; returns its address."},
    {"OpenEventW", KV_CFUNC(wOpenEventW), METH_ARGTUPLE | METH_KWARGS,
     "OpenEventW($module, /, desired_access, inherit_handle, name)\n--\n\n"
     "Open a named event; None when there is none."},
    {"OpenFileMapping", KV_CFUNC(wOpenFileMapping), METH_ARGTUPLE,
     "OpenFileMapping($module, desired_access, inherit_handle, name, /)\n--\n\nOpen a named file mapping."},
    {"OpenMutexW", KV_CFUNC(wOpenMutexW), METH_ARGTUPLE | METH_KWARGS,
     "OpenMutexW($module, /, desired_access, inherit_handle, name)\n--\n\n"
     "Open a named mutex; None when there is none."},
    {"OpenProcess", KV_CFUNC(wOpenProcess), METH_ARGTUPLE,
     "OpenProcess($module, desired_access, inherit_handle, process_id, /)\n--\n\nA handle on a running process."},
    {"PeekNamedPipe", KV_CFUNC(wPeekNamedPipe), METH_ARGTUPLE,
     "PeekNamedPipe($module, handle, size=0, /)\n--\n\nLook at the data waiting in a pipe without taking it."},
    {"RegisterEventSource", KV_CFUNC(wRegisterEventSource), METH_ARGTUPLE,
     "RegisterEventSource($module, unc_server_name, source_name, /)\n--\n\nOpen an event-log source."},
    {"ReportEvent", KV_CFUNC(wReportEvent), METH_ARGTUPLE,
     "ReportEvent($module, handle, type, category, event_id, string, /)\n--\n\nWrite an entry to the event log."},
    {"LCMapStringEx", KV_CFUNC(wLCMapStringEx), METH_ARGTUPLE | METH_KWARGS,
     "LCMapStringEx($module, /, locale, flags, src)\n--\n\nMap the case of a string."},
    {"ReadFile", KV_CFUNC(wReadFile), METH_ARGTUPLE | METH_KWARGS,
     "ReadFile($module, /, handle, size, overlapped=False)\n--\n\nRead up to size bytes; returns (bytes, error code)."},
    {"ReleaseMutex", KV_CFUNC(wReleaseMutex), METH_ARGTUPLE | METH_KWARGS,
     "ReleaseMutex($module, /, mutex)\n--\n\nGive up a mutex the calling thread owns."},
    {"ResetEvent", KV_CFUNC(wResetEvent), METH_ARGTUPLE | METH_KWARGS,
     "ResetEvent($module, /, event)\n--\n\nClear an event."},
    {"SetEvent", KV_CFUNC(wSetEvent), METH_ARGTUPLE | METH_KWARGS,
     "SetEvent($module, /, event)\n--\n\nSignal an event."},
    {"SetNamedPipeHandleState", KV_CFUNC(wSetNamedPipeHandleState), METH_ARGTUPLE,
     "SetNamedPipeHandleState($module, named_pipe, mode,\n                        max_collection_count, "
     "collect_data_timeout, /)\n--\n\nChange how a pipe end reads."},
    {"TerminateProcess", KV_CFUNC(wTerminateProcess), METH_ARGTUPLE,
     "TerminateProcess($module, handle, exit_code, /)\n--\n\nEnd a process with the given exit code."},
    {"UnmapViewOfFile", KV_CFUNC(wUnmapViewOfFile), METH_ARGTUPLE,
     "UnmapViewOfFile($module, address, /)\n--\n\nUnmap a view that MapViewOfFile returned."},
    {"VirtualQuerySize", KV_CFUNC(wVirtualQuerySize), METH_ARGTUPLE,
     "VirtualQuerySize($module, address, /)\n--\n\nThe size of the memory region at an address."},
    {"WaitNamedPipe", KV_CFUNC(wWaitNamedPipe), METH_ARGTUPLE,
     "WaitNamedPipe($module, name, timeout, /)\n--\n\nWait until a named pipe can be connected to."},
    {"WaitForMultipleObjects", KV_CFUNC(wWaitForMultipleObjects), METH_ARGTUPLE,
     "WaitForMultipleObjects($module, handle_seq, wait_flag,\n                       milliseconds=_winapi.INFINITE, /)\n"
     "--\n\nWait until one (or, with wait_flag true, every) object of up to 63 is signalled."},
    {"BatchedWaitForMultipleObjects", KV_CFUNC(wBatchedWaitForMultipleObjects), METH_ARGTUPLE | METH_KWARGS,
     "BatchedWaitForMultipleObjects($module, /, handle_seq, wait_all,\n                              "
     "milliseconds=_winapi.INFINITE)\n--\n\n"
     "Wait on up to 3969 handles, 63 at a time: more than WaitForMultipleObjects takes.\n\n"
     "Returns None when waiting for all of them, else the indices of signalled handles, at\n"
     "most one per batch of 63. The handles may be waited on by other threads, which matters\n"
     "for objects that become tied to the thread whose wait takes them, such as mutexes, and\n"
     "objects may be left signalled even when the wait fails. Prefer WaitForMultipleObjects\n"
     "wherever it will do, and keep this one for handles under the caller's control whose\n"
     "state a wait does not change: manual-reset events, threads, files and pipes. The\n"
     "Overlapped objects of this module use manual-reset events."},
    {"WaitForSingleObject", KV_CFUNC(wWaitForSingleObject), METH_ARGTUPLE,
     "WaitForSingleObject($module, handle, milliseconds, /)\n--\n\nWait until the object is signalled or the time "
     "runs out."},
    {"WriteFile", KV_CFUNC(wWriteFile), METH_ARGTUPLE | METH_KWARGS,
     "WriteFile($module, /, handle, buffer, overlapped=False)\n--\n\nWrite the buffer; returns (count, error code)."},
    {"GetACP", KV_CFUNC(wGetACP), METH_ZEROARGS, "GetACP($module, /)\n--\n\nThe ANSI code page."},
    {"GetOEMCP", KV_CFUNC(wGetOEMCP), METH_ZEROARGS, "GetOEMCP($module, /)\n--\n\nThe OEM code page."},
    {"GetFileType", KV_CFUNC(wGetFileType), METH_ARGTUPLE | METH_KWARGS,
     "GetFileType($module, /, handle)\n--\n\nThe kind of file behind a handle."},
    {"_mimetypes_read_windows_registry", KV_CFUNC(wReadMimeTypes), METH_ARGTUPLE | METH_KWARGS,
     "_mimetypes_read_windows_registry($module, /, on_type_read)\n--\n\n"
     "Call on_type_read(type, ext) for each extension with a content type in the registry."},
    {"NeedCurrentDirectoryForExePath", KV_CFUNC(wNeedCurrentDirectoryForExePath), METH_ONEARG,
     "NeedCurrentDirectoryForExePath($module, exe_name, /)\n--\n\n"
     "Whether the current directory is searched for the program."},
    {"CopyFile2", KV_CFUNC(wCopyFile2), METH_ARGTUPLE | METH_KWARGS,
     "CopyFile2($module, /, existing_file_name, new_file_name, flags,\n          progress_routine=None)\n--\n\n"
     "Copy a file."},
    {"GetProcessMemoryInfo", KV_CFUNC(wGetProcessMemoryInfo), METH_ONEARG,
     "GetProcessMemoryInfo($module, handle, /)\n--\n\nThe memory counters of a process, as a dict."},
    {"GetTickCount64", KV_CFUNC(wGetTickCount64), METH_ZEROARGS,
     "GetTickCount64($module, /)\n--\n\nMilliseconds since the system started."},
    {nullptr, nullptr, 0, nullptr},
};

struct Constant {
    const char *name;
    unsigned long long value;
};

const Constant kConstants[] = {
    {"CREATE_NEW_CONSOLE", 0x10}, {"CREATE_NEW_PROCESS_GROUP", 0x200}, {"DUPLICATE_SAME_ACCESS", 2},
    {"DUPLICATE_CLOSE_SOURCE", 1}, {"ERROR_ACCESS_DENIED", 5}, {"ERROR_ALREADY_EXISTS", 183},
    {"ERROR_BROKEN_PIPE", 109}, {"ERROR_IO_PENDING", 997}, {"ERROR_MORE_DATA", 234},
    {"ERROR_NETNAME_DELETED", 64}, {"ERROR_NO_SYSTEM_RESOURCES", 1450}, {"ERROR_NO_DATA", 232},
    {"ERROR_OPERATION_ABORTED", 995}, {"ERROR_PIPE_BUSY", 231}, {"ERROR_PIPE_CONNECTED", 535},
    {"ERROR_PRIVILEGE_NOT_HELD", 1314}, {"ERROR_SEM_TIMEOUT", 121}, {"EVENTLOG_SUCCESS", 0},
    {"EVENTLOG_AUDIT_FAILURE", 16}, {"EVENTLOG_AUDIT_SUCCESS", 8}, {"EVENTLOG_ERROR_TYPE", 1},
    {"EVENTLOG_INFORMATION_TYPE", 4}, {"EVENTLOG_WARNING_TYPE", 2}, {"FILE_FLAG_FIRST_PIPE_INSTANCE", 0x80000},
    {"FILE_FLAG_OVERLAPPED", 0x40000000}, {"FILE_GENERIC_READ", 0x120089}, {"FILE_GENERIC_WRITE", 0x120116},
    {"FILE_MAP_ALL_ACCESS", 0xF001F}, {"FILE_MAP_COPY", 0x1}, {"FILE_MAP_EXECUTE", 0x20}, {"FILE_MAP_READ", 0x4},
    {"FILE_MAP_WRITE", 0x2}, {"GENERIC_READ", 0x80000000}, {"GENERIC_WRITE", 0x40000000},
    {"INFINITE", 0xFFFFFFFF}, {"INVALID_HANDLE_VALUE", 0xFFFFFFFFFFFFFFFFull}, {"MEM_COMMIT", 0x1000},
    {"MEM_FREE", 0x10000}, {"MEM_IMAGE", 0x1000000}, {"MEM_MAPPED", 0x40000}, {"MEM_PRIVATE", 0x20000},
    {"MEM_RESERVE", 0x2000}, {"NMPWAIT_WAIT_FOREVER", 0xFFFFFFFF}, {"OPEN_EXISTING", 3}, {"PAGE_EXECUTE", 0x10},
    {"PAGE_EXECUTE_READ", 0x20}, {"PAGE_EXECUTE_READWRITE", 0x40}, {"PAGE_EXECUTE_WRITECOPY", 0x80},
    {"PAGE_GUARD", 0x100}, {"PAGE_NOACCESS", 0x1}, {"PAGE_NOCACHE", 0x200}, {"PAGE_READONLY", 0x2},
    {"PAGE_READWRITE", 0x4}, {"PAGE_WRITECOMBINE", 0x400}, {"PAGE_WRITECOPY", 0x8}, {"PIPE_ACCESS_DUPLEX", 0x3},
    {"PIPE_ACCESS_INBOUND", 0x1}, {"PIPE_READMODE_MESSAGE", 0x2}, {"PIPE_TYPE_MESSAGE", 0x4},
    {"PIPE_UNLIMITED_INSTANCES", 255}, {"PIPE_WAIT", 0}, {"PROCESS_ALL_ACCESS", 0x1FFFFF},
    {"SYNCHRONIZE", 0x100000}, {"PROCESS_DUP_HANDLE", 0x40}, {"PROCESS_QUERY_LIMITED_INFORMATION", 0x1000},
    {"SEC_COMMIT", 0x8000000}, {"SEC_IMAGE", 0x1000000}, {"SEC_LARGE_PAGES", 0x80000000},
    {"SEC_NOCACHE", 0x10000000}, {"SEC_RESERVE", 0x4000000}, {"SEC_WRITECOMBINE", 0x40000000},
    {"STARTF_USESHOWWINDOW", 0x1}, {"STARTF_USESIZE", 0x2}, {"STARTF_USEPOSITION", 0x4},
    {"STARTF_USECOUNTCHARS", 0x8}, {"STARTF_USEFILLATTRIBUTE", 0x10}, {"STARTF_RUNFULLSCREEN", 0x20},
    {"STARTF_FORCEONFEEDBACK", 0x40}, {"STARTF_FORCEOFFFEEDBACK", 0x80}, {"STARTF_USESTDHANDLES", 0x100},
    {"STARTF_USEHOTKEY", 0x200}, {"STARTF_TITLEISLINKNAME", 0x800}, {"STARTF_TITLEISAPPID", 0x1000},
    {"STARTF_PREVENTPINNING", 0x2000}, {"STARTF_UNTRUSTEDSOURCE", 0x8000}, {"STD_INPUT_HANDLE", 0xFFFFFFF6},
    {"STD_OUTPUT_HANDLE", 0xFFFFFFF5}, {"STD_ERROR_HANDLE", 0xFFFFFFF4}, {"STILL_ACTIVE", 259}, {"SW_HIDE", 0},
    {"WAIT_OBJECT_0", 0}, {"WAIT_ABANDONED_0", 128}, {"WAIT_TIMEOUT", 258},
    {"ABOVE_NORMAL_PRIORITY_CLASS", 0x8000}, {"BELOW_NORMAL_PRIORITY_CLASS", 0x4000},
    {"HIGH_PRIORITY_CLASS", 0x80}, {"IDLE_PRIORITY_CLASS", 0x40}, {"NORMAL_PRIORITY_CLASS", 0x20},
    {"REALTIME_PRIORITY_CLASS", 0x100}, {"CREATE_NO_WINDOW", 0x8000000}, {"DETACHED_PROCESS", 0x8},
    {"CREATE_DEFAULT_ERROR_MODE", 0x4000000}, {"CREATE_BREAKAWAY_FROM_JOB", 0x1000000}, {"FILE_TYPE_UNKNOWN", 0},
    {"FILE_TYPE_DISK", 1}, {"FILE_TYPE_CHAR", 2}, {"FILE_TYPE_PIPE", 3}, {"FILE_TYPE_REMOTE", 0x8000},
};

// After the locale names: the case-mapping and file-copy constants, then NULL.
const Constant kLaterConstants[] = {
    {"LCMAP_FULLWIDTH", 0x800000}, {"LCMAP_HALFWIDTH", 0x400000}, {"LCMAP_HIRAGANA", 0x100000},
    {"LCMAP_KATAKANA", 0x200000}, {"LCMAP_LINGUISTIC_CASING", 0x1000000}, {"LCMAP_LOWERCASE", 0x100},
    {"LCMAP_SIMPLIFIED_CHINESE", 0x2000000}, {"LCMAP_TITLECASE", 0x300}, {"LCMAP_TRADITIONAL_CHINESE", 0x4000000},
    {"LCMAP_UPPERCASE", 0x200}, {"COPY_FILE_ALLOW_DECRYPTED_DESTINATION", 0x8}, {"COPY_FILE_COPY_SYMLINK", 0x800},
    {"COPY_FILE_FAIL_IF_EXISTS", 0x1}, {"COPY_FILE_NO_BUFFERING", 0x1000}, {"COPY_FILE_NO_OFFLOAD", 0x40000},
    {"COPY_FILE_OPEN_SOURCE_FOR_WRITE", 0x4}, {"COPY_FILE_RESTARTABLE", 0x2},
    {"COPY_FILE_REQUEST_SECURITY_PRIVILEGES", 0x2000}, {"COPY_FILE_RESUME_FROM_PAUSE", 0x4000},
    {"COPY_FILE_REQUEST_COMPRESSED_TRAFFIC", 0x10000000}, {"COPY_FILE_DIRECTORY", 0x80},
    {"COPYFILE2_CALLBACK_CHUNK_STARTED", 1}, {"COPYFILE2_CALLBACK_CHUNK_FINISHED", 2},
    {"COPYFILE2_CALLBACK_STREAM_STARTED", 3}, {"COPYFILE2_CALLBACK_STREAM_FINISHED", 4},
    {"COPYFILE2_CALLBACK_POLL_CONTINUE", 5}, {"COPYFILE2_CALLBACK_ERROR", 6}, {"COPYFILE2_PROGRESS_CONTINUE", 0},
    {"COPYFILE2_PROGRESS_CANCEL", 1}, {"COPYFILE2_PROGRESS_STOP", 2}, {"COPYFILE2_PROGRESS_QUIET", 3},
    {"COPYFILE2_PROGRESS_PAUSE", 4}, {"NULL", 0},
};

int addConstants(KvObject *dict, const Constant *table, size_t n) noexcept {
    for (size_t i = 0; i < n; i++) {
        KvObject *v = KvLong_FromUnsignedLongLong(table[i].value);
        if (!v || KvDict_SetItemString(dict, table[i].name, v) < 0) {
            Kv_XDECREF(v);
            return -1;
        }
        Kv_DECREF(v);
    }
    return 0;
}

int setObject(KvObject *dict, const char *name, KvObject *value) noexcept {
    if (!value) return -1;
    int rc = KvDict_SetItemString(dict, name, value);
    Kv_DECREF(value);
    return rc;
}

int winapiExec(KvObject *module) noexcept {
    KvObject *type = KvType_FromModuleAndSpec(module, &overlappedSpec, nullptr);
    if (!type) return -1;
    stateOf(module)->overlappedType = type;
    if (KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(type)) < 0) return -1;
    KvObject *dict = KvModule_GetDict(module);
    if (addConstants(dict, kConstants, sizeof kConstants / sizeof kConstants[0]) < 0) return -1;
    if (setObject(dict, "LOCALE_NAME_INVARIANT", KvUnicode_FromString("")) < 0) return -1;
    if (setObject(dict, "LOCALE_NAME_MAX_LENGTH", KvLong_FromLong(85)) < 0) return -1;
    if (setObject(dict, "LOCALE_NAME_SYSTEM_DEFAULT", KvUnicode_FromString("!x-sys-default-locale")) < 0) return -1;
    if (KvDict_SetItemString(dict, "LOCALE_NAME_USER_DEFAULT", Kv_None) < 0) return -1;
    return addConstants(dict, kLaterConstants, sizeof kLaterConstants / sizeof kLaterConstants[0]);
}

KvABIInfo winapiAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry winapiSlots[] = {
    {Kv_mod_abi, &winapiAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(winapiExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

int winapiTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    WinapiState *st = stateOf(module);
    return st && st->overlappedType ? visit(st->overlappedType, arg) : 0;
}

int winapiClear(KvObject *module) noexcept {
    if (WinapiState *st = stateOf(module)) Kv_CLEAR(st->overlappedType);
    return 0;
}

void winapiFree(void *module) noexcept { winapiClear(static_cast<KvObject *>(module)); }

KvModuleDef winapiModuleDef = {KvModuleDef_HEAD_INIT, "_winapi", nullptr, sizeof(WinapiState), winapiMethods,
                               winapiSlots, winapiTraverse, winapiClear, winapiFree};

}  // namespace
}  // namespace kv::winapi

extern "C" KV_EXPORT KvObject *KvInit__winapi(void) noexcept { return KvModuleDef_Init(&kv::winapi::winapiModuleDef); }
