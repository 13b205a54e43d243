// Modules/_multiprocessing/semaphore.cpp: the `_multiprocessing` module — `SemLock`, a
// counting semaphore or recursive mutex over a semaphore handle that child processes can
// share, and three small socket helpers the process library uses on its pipes.

#include <float.h>
#include <string.h>

#include "Kavrel.h"
#include "internal/getargs.h"
#include "internal/signals.h"
#include "structmember.h"
#include <errno.h>
#include <stddef.h>
#include "../../windows/winapi.h"
#include "../../windows/winapi_sync.h"

namespace kv::multiprocessing {
namespace {

// Wraps a Windows semaphore handle in a Kavrel object whose bookkeeping lives on two levels: the
// kernel count, shared by every process holding a handle, and a per-object acquire count and owner
// thread that only this process sees. Acquire first settles re-entrant calls from the local
// fields, then polls the handle, and only then blocks with the interpreter lock released; release
// walks the same path backwards. Objects come either from creating a new semaphore or from
// rebuilding around a handle value that already exists, and both end in the same constructor. The
// socket helpers share none of this state and just wrap single calls on a handle passed as an
// integer.
constexpr int kRecursiveMutex = 0;
// The kind decides whether ownership matters. A recursive mutex checks the calling thread on
// acquire and release, while a plain semaphore may be released by a thread that never acquired it.
constexpr int kSemaphore = 1;
// Published to scripts as SemLock.SEM_VALUE_MAX; it is the largest value the 32-bit maxvalue field
// can hold.
constexpr long kSemValueMax = 2147483647;

// Only handle refers to something shared between processes. owner_thread and net_acquires describe
// this object in this process, so two objects around the same semaphore keep separate counts.
struct SemLockObject {
    KvObject ob_base;
    // Kept as a 64-bit integer, not a HANDLE, so that the member table can expose it directly as a
    // number; handleOf converts it back.
    uint64_t handle;
    // The thread of the latest successful wait. It is not cleared on release, so it means
    // something only while net_acquires is above zero.
    uint32_t owner_thread;
    // Acquires minus releases made through this object. For a plain semaphore it can go negative,
    // for instance when one process only releases what another acquires.
    int32_t net_acquires;
    int32_t maxvalue;
    int32_t kind;
    // Owned copy freed in semlockDealloc, or null, which the name attribute reports as None.
    char *name;
};

SemLockObject *asSemLock(KvObject *op) noexcept { return reinterpret_cast<SemLockObject *>(op); }
HANDLE handleOf(SemLockObject *self) noexcept { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(self->handle)); }

// The count is tested first because owner_thread keeps a stale id after the last release. The
// comparison relies on KvThread_get_thread_ident giving the same number that GetCurrentThreadId
// stored at acquire time.
bool isMine(SemLockObject *self) noexcept {
    return self->net_acquires > 0 && self->owner_thread == static_cast<uint32_t>(KvThread_get_thread_ident());
}

// Passing 0 asks for the calling thread's last error, so this must run before another Windows call
// can overwrite it.
KvObject *lastWindowsError() noexcept { return KvErr_SetFromWindowsErr(0); }

// The object around a handle it now owns; the name is copied. Null with an exception set.
KvObject *newSemLock(KvTypeObject *type, HANDLE handle, int kind, int maxvalue, const char *name) noexcept {
    // The name is copied before the object is allocated, so each failure has at most this one
    // buffer to undo. The handle is not closed on failure here; semlockNew does that for the
    // handle it created.
    char *copy = nullptr;
    if (name) {
        size_t n = strlen(name) + 1;
        copy = static_cast<char *>(KvMem_Malloc(n));
        if (!copy) return KvErr_NoMemory();
        memcpy(copy, name, n);
    }
    // Allocating through the given type lets subclasses of SemLock get instances of their own
    // size.
    KvObject *op = type->tp_alloc(type, 0);
    if (!op) {
        KvMem_Free(copy);
        return nullptr;
    }
    SemLockObject *self = asSemLock(op);
    self->handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    self->kind = kind;
    self->maxvalue = maxvalue;
    self->name = copy;
    self->net_acquires = 0;
    self->owner_thread = 0;
    return op;
}

// Checks all arguments before creating the kernel object, so the early error returns have no
// handle to close. The semaphore itself is created without a name; the name argument is only
// validated and perhaps remembered.
KvObject *semlockNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"kind", "value", "maxvalue", "name", "unlink", nullptr};
    int kind, value, maxvalue;
    KvObject *nameObj, *unlinkObj;
    // Each O& takes two arguments, a converter and the address it fills, while the plain O entries
    // leave name and unlink as borrowed objects to be checked below.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&O&O&OO:SemLock", kwlist, _KvArg_IntConverter, &kind,
                                     _KvArg_IntConverter, &value, _KvArg_IntConverter, &maxvalue, &nameObj,
                                     &unlinkObj))
        return nullptr;
    if (!KvUnicode_Check(nameObj)) {
        _KvArg_BadArgument("SemLock", "argument 'name'", "str", nameObj);
        return nullptr;
    }
    Kv_ssize_t length;
    const char *name = KvUnicode_AsUTF8AndSize(nameObj, &length);
    if (!name) return nullptr;
    // strlen stops at the first zero byte while length counts the whole string, so "a\0b" gives 1
    // against 3 and is refused instead of being cut short.
    if (strlen(name) != static_cast<size_t>(length)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    // The truth of unlink only after the name: a bad name is reported first.
    int unlink = KvObject_IsTrue(unlinkObj);
    if (unlink < 0) return nullptr;
    if (kind != kRecursiveMutex && kind != kSemaphore) {
        KvErr_SetString(KvExc_ValueError, "unrecognized kind");
        return nullptr;
    }
    // A successful call need not reset the last error, so it is cleared here; otherwise the check
    // below could mistake an older error for a failure of this call.
    win::SetLastError(0);
    HANDLE handle = win::CreateSemaphoreA(nullptr, value, maxvalue, nullptr);
    if (!handle || win::GetLastError() != 0) {
        // The exception is built before CloseHandle, which could change the last error it is read
        // from.
        if (!KvErr_Occurred()) lastWindowsError();
        if (handle) win::CloseHandle(handle);
        return nullptr;
    }
    // With unlink true the object keeps no name and its name attribute is None; with unlink false
    // the given name is stored for later use, such as passing it to _rebuild.
    KvObject *op = newSemLock(type, handle, kind, maxvalue, unlink ? nullptr : name);
    if (!op) win::CloseHandle(handle);
    return op;
}

// The type is the only object reference an instance holds; the name is a plain C string, so there
// is nothing else to visit.
int semlockTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-destroyed object. The type is
// read at the start and released last, because its tp_free is still needed to free the instance.
void semlockDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    SemLockObject *self = asSemLock(op);
    KvObject_GC_UnTrack(op);
    // This closes only this process's handle; the kernel semaphore lives on while another handle
    // to it remains open.
    if (self->handle) win::CloseHandle(handleOf(self));
    KvMem_Free(self->name);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Returns True when acquired, False when the time ran out, and null with an exception for a bad
// timeout, an interrupt or a failed wait. Only a successful return changes the owner and count.
KvObject *semlockAcquireImpl(SemLockObject *self, int blocking, KvObject *timeout) noexcept {
    DWORD limit;
    if (!blocking) {
        // A non-blocking call ignores timeout altogether, without even converting it to a number.
        limit = 0;
    } else if (timeout == Kv_None) {
        limit = INFINITE;
    } else {
        double seconds = KvFloat_AsDouble(timeout);
        // -1.0 is also a legitimate timeout, so only a pending exception marks a failed
        // conversion; a real -1.0 goes on and is clamped to 0.
        if (seconds == -1.0 && KvErr_Occurred()) return nullptr;
        double ms = seconds * 1000.0;
        if (ms < 0.0) ms = 0.0;
        // The bound allows for the rounding below: anything under 2147483647.5 rounds to at most
        // 2147483647, which also stays clear of INFINITE, so a finite timeout cannot turn into an
        // endless wait.
        if (ms >= 2147483647.5) {
            KvErr_SetString(KvExc_OverflowError, "timeout is too large");
            return nullptr;
        }
        // Rounds to the nearest millisecond: 0.0006 s is 0.6 ms and becomes 1, while 0.0004 s is
        // 0.4 ms and becomes 0, a plain poll.
        limit = static_cast<DWORD>(ms + 0.5);
    }
    // A nested acquire by the owner only raises the local count. Waiting on the semaphore here
    // would deadlock the thread against itself, since its first acquire already took the unit.
    if (self->kind == kRecursiveMutex && isMine(self)) {
        self->net_acquires++;
        Kv_RETURN_TRUE;
    }
    HANDLE handle = handleOf(self);
    // An uncontended acquire finishes here without giving up the interpreter lock. Any other
    // result, including a failure, falls through to the full wait, which reports it.
    if (win::WaitForSingleObjectEx(handle, 0, 0) == WAIT_OBJECT_0) {
        self->owner_thread = win::GetCurrentThreadId();
        self->net_acquires++;
        Kv_RETURN_TRUE;
    }
    HANDLE handles[2] = {handle, nullptr};
    DWORD count = 1;
    // Only the main thread also waits on the interrupt event; other threads wait on the semaphore
    // alone and are not woken by it.
    if (_KvOS_IsMainThread()) {
        handles[1] = _KvOS_SigintEvent();
        // Without an interrupt event there is nothing to wake on besides the semaphore.
        if (handles[1]) count = 2;
    }
    DWORD result;
    DWORD error = 0;
    // The interpreter lock is released for the wait, so other threads can run, including one that
    // may release this semaphore. The event is reset first so that an earlier interrupt does not
    // end this wait at once.
    Kv_BEGIN_ALLOW_THREADS
    if (count == 2) win::ResetEvent(handles[1]);
    // The third argument 0 means wait for either handle. If both are signalled, the lower index is
    // reported, so the semaphore wins over the interrupt.
    result = count == 2 ? win::WaitForMultipleObjects(2, handles, 0, limit) : win::WaitForSingleObjectEx(handle, limit, 0);
    // Saved at once, because taking the interpreter lock back may overwrite the thread's last
    // error.
    if (result == WAIT_FAILED) error = win::GetLastError();
    Kv_END_ALLOW_THREADS
    switch (result) {
    case WAIT_OBJECT_0:
        self->owner_thread = win::GetCurrentThreadId();
        self->net_acquires++;
        Kv_RETURN_TRUE;
    // Index 1 is the interrupt event, so the semaphore was not taken and the count stays as it
    // was. The caller sees an OSError with EINTR.
    case WAIT_OBJECT_0 + 1:
        errno = EINTR;
        return KvErr_SetFromErrno(KvExc_OSError);
    case WAIT_TIMEOUT:
        Kv_RETURN_FALSE;
    case WAIT_FAILED:
        return KvErr_SetFromWindowsErr(static_cast<int>(error));
    default:
        KvErr_Format(KvExc_RuntimeError,
                     "WaitForSingleObject() or WaitForMultipleObjects() gave unrecognized value %u", result);
        return nullptr;
    }
}

KvObject *semlockAcquire(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"block", "timeout", nullptr};
    int blocking = 1;
    KvObject *timeout = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|pO:acquire", kwlist, &blocking, &timeout)) return nullptr;
    return semlockAcquireImpl(asSemLock(op), blocking, timeout);
}

// A recursive mutex gives its unit back only on the outermost release: after three acquires the
// count goes 3, 2, 1 without touching the semaphore, and the third call posts it. A plain
// semaphore posts every time, with no ownership check.
KvObject *semlockRelease(KvObject *op, KvObject *) noexcept {
    SemLockObject *self = asSemLock(op);
    if (self->kind == kRecursiveMutex) {
        if (!isMine(self)) {
            KvErr_SetString(KvExc_AssertionError, "attempt to release recursive lock not owned by thread");
            return nullptr;
        }
        if (self->net_acquires > 1) {
            self->net_acquires--;
            Kv_RETURN_NONE;
        }
    }
    if (!win::ReleaseSemaphore(handleOf(self), 1, nullptr)) {
        // The kernel refuses to raise the count above the maximum set at creation, and leaves it
        // unchanged. This is how a surplus release is detected, and it is reported as ValueError.
        if (win::GetLastError() == ERROR_TOO_MANY_POSTS) {
            KvErr_SetString(KvExc_ValueError, "semaphore or lock released too many times");
            return nullptr;
        }
        return lastWindowsError();
    }
    // Lowered only after the post succeeded, so a failed release leaves the count as it was.
    self->net_acquires--;
    Kv_RETURN_NONE;
}

KvObject *semlockEnter(KvObject *op, KvObject *) noexcept { return semlockAcquireImpl(asSemLock(op), 1, Kv_None); }

// The exception details are accepted but ignored. The result is None on success, which is false,
// so an exception raised in the with block carries on.
KvObject *semlockExit(KvObject *op, KvObject *args) noexcept {
    KvObject *a = nullptr, *b = nullptr, *c = nullptr;
    if (!KvArg_UnpackTuple(args, "__exit__", 0, 3, &a, &b, &c)) return nullptr;
    return semlockRelease(op, nullptr);
}

KvObject *semlockCount(KvObject *op, KvObject *) noexcept { return KvLong_FromLong(asSemLock(op)->net_acquires); }

KvObject *semlockIsMine(KvObject *op, KvObject *) noexcept { return KvBool_FromLong(isMine(asSemLock(op))); }

// The value by taking one unit and giving it straight back; other processes may see the
// unit missing for that moment.
int probeValue(SemLockObject *self, long *value) noexcept {
    HANDLE handle = handleOf(self);
    // Leaves net_acquires and owner_thread alone, because the unit is returned before the function
    // ends. A timeout of 0 means the count is zero, and then there is nothing to give back.
    DWORD r = win::WaitForSingleObjectEx(handle, 0, 0);
    if (r == WAIT_TIMEOUT) {
        *value = 0;
        return 0;
    }
    if (r != WAIT_OBJECT_0) {
        lastWindowsError();
        return -1;
    }
    // ReleaseSemaphore reports the count from before the release, which already lacks the unit
    // taken here. With a value of 3 the wait leaves 2, previous is 2, and adding 1 gives 3.
    LONG previous = 0;
    if (!win::ReleaseSemaphore(handle, 1, &previous)) {
        lastWindowsError();
        return -1;
    }
    *value = static_cast<long>(previous) + 1;
    return 0;
}

KvObject *semlockGetValue(KvObject *op, KvObject *) noexcept {
    long value;
    if (probeValue(asSemLock(op), &value) < 0) return nullptr;
    return KvLong_FromLong(value < 0 ? 0 : value);
}

KvObject *semlockIsZero(KvObject *op, KvObject *) noexcept {
    long value;
    if (probeValue(asSemLock(op), &value) < 0) return nullptr;
    return KvBool_FromLong(value == 0);
}

// Class method that wraps an existing handle value without creating or duplicating anything. The
// number must already be valid in this process, and the new object closes it when destroyed. The z
// format lets name be None, and the acquire count starts at 0.
KvObject *semlockRebuild(KvObject *cls, KvObject *args) noexcept {
    unsigned long long handle;
    int kind, maxvalue;
    const char *name;
    if (!KvArg_ParseTuple(args, "Kiiz:_rebuild", &handle, &kind, &maxvalue, &name)) return nullptr;
    return newSemLock(reinterpret_cast<KvTypeObject *>(cls), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)),
                      kind, maxvalue, name);
}

// Clearing the count is enough to drop ownership, since isMine requires it to be above zero; the
// old owner_thread is then ignored. The semaphore itself is not posted.
KvObject *semlockAfterFork(KvObject *op, KvObject *) noexcept {
    asSemLock(op)->net_acquires = 0;
    Kv_RETURN_NONE;
}

KvObject *semlockName(KvObject *op, void *) noexcept {
    SemLockObject *self = asSemLock(op);
    if (!self->name) Kv_RETURN_NONE;
    return KvUnicode_FromString(self->name);
}

KvMethodEntry semlockMethods[] = {
    {"acquire", KV_CFUNC(semlockAcquire), METH_ARGTUPLE | METH_KWARGS,
     "acquire($self, /, block=True, timeout=None)\n--\n\nAcquire the semaphore/lock."},
    {"release", KV_CFUNC(semlockRelease), METH_ZEROARGS, "release($self, /)\n--\n\nRelease the semaphore/lock."},
    {"__enter__", KV_CFUNC(semlockEnter), METH_ZEROARGS, "__enter__($self, /)\n--\n\nEnter the semaphore/lock."},
    {"__exit__", KV_CFUNC(semlockExit), METH_ARGTUPLE,
     "__exit__($self, exc_type=None, exc_value=None, exc_tb=None, /)\n--\n\nExit the semaphore/lock."},
    {"_count", KV_CFUNC(semlockCount), METH_ZEROARGS,
     "_count($self, /)\n--\n\nNum of `acquire()`s minus num of `release()`s for this process."},
    {"_is_mine", KV_CFUNC(semlockIsMine), METH_ZEROARGS,
     "_is_mine($self, /)\n--\n\nWhether the lock is owned by this thread."},
    {"_get_value", KV_CFUNC(semlockGetValue), METH_ZEROARGS, "_get_value($self, /)\n--\n\nGet the value of the semaphore."},
    {"_is_zero", KV_CFUNC(semlockIsZero), METH_ZEROARGS, "_is_zero($self, /)\n--\n\nReturn whether semaphore has value zero."},
    {"_rebuild", KV_CFUNC(semlockRebuild), METH_ARGTUPLE | METH_CLASS,
     "_rebuild($type, handle, kind, maxvalue, name, /)\n--\n\n"},
    {"_after_fork", KV_CFUNC(semlockAfterFork), METH_ZEROARGS, "_after_fork($self, /)\n--\n\nRezero the net acquisition count after fork()."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, because replacing handle would make the object wait on and close something else, and
// changing kind would switch the ownership rules midway.
KvMemberEntry semlockMembers[] = {
    {"handle", Kv_T_UINT64, static_cast<Kv_ssize_t>(offsetof(SemLockObject, handle)), Kv_READONLY, ""},
    {"kind", Kv_T_INT, static_cast<Kv_ssize_t>(offsetof(SemLockObject, kind)), Kv_READONLY, ""},
    {"maxvalue", Kv_T_INT, static_cast<Kv_ssize_t>(offsetof(SemLockObject, maxvalue)), Kv_READONLY, ""},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry semlockGetset[] = {
    {"name", semlockName, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry semlockSlots[] = {
    {Kv_tp_doc, const_cast<char *>("Semaphore/Mutex type")},
    {Kv_tp_new, reinterpret_cast<void *>(semlockNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(semlockDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(semlockTraverse)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(KvObject_GenericSetAttr)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_free, reinterpret_cast<void *>(KvObject_GC_Del)},
    {Kv_tp_methods, semlockMethods},
    {Kv_tp_members, semlockMembers},
    {Kv_tp_getset, semlockGetset},
    {0, nullptr},
};

// The type is immutable to scripts, which is why moduleExec writes SEM_VALUE_MAX straight into its
// dictionary. The GC flag goes together with the traverse and GC_Del slots above.
KvType_Spec semlockSpec = {"_multiprocessing.SemLock", static_cast<int32_t>(sizeof(SemLockObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                           semlockSlots};

// ---- module functions ----

SOCKET toSocket(KvObject *obj, bool *ok) noexcept {
    // A null pointer is also what the integer 0 converts to, so the pending exception is what
    // tells an error from a zero handle.
    void *value = KvLong_AsVoidPtr(obj);
    *ok = !(value == nullptr && KvErr_Occurred());
    return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(value));
}

KvObject *socketError() noexcept { return KvErr_SetFromWindowsErr(win::WSAGetLastError()); }

// The interpreter lock is released around the call because closing a socket can block.
KvObject *mpCloseSocket(KvObject *, KvObject *arg) noexcept {
    bool ok;
    SOCKET s = toSocket(arg, &ok);
    if (!ok) return nullptr;
    int rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = win::closesocket(s);
    Kv_END_ALLOW_THREADS
    if (rc != 0) return socketError();
    Kv_RETURN_NONE;
}

// Receives straight into a new bytes object of the requested size, then shrinks it to what
// arrived: asking for 100 and getting 30 returns 30 bytes. A result of 0 gives empty bytes, which
// on a stream socket means the peer closed the connection.
KvObject *mpRecv(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("recv", nargs, 2, 2)) return nullptr;
    bool ok;
    SOCKET s = toSocket(args[0], &ok);
    if (!ok) return nullptr;
    int size = KvLong_AsInt(args[1]);
    if (size == -1 && KvErr_Occurred()) return nullptr;
    KvObject *buf = KvBytes_FromStringAndSize(nullptr, size);
    if (!buf) return nullptr;
    int n;
    Kv_BEGIN_ALLOW_THREADS
    n = win::recv(s, KvBytes_AS_STRING(buf), size, 0);
    Kv_END_ALLOW_THREADS
    if (n < 0) {
        Kv_DECREF(buf);
        return socketError();
    }
    if (_KvBytes_Resize(&buf, n) < 0) return nullptr;
    return buf;
}

// One send call, which may take only part of the data. The number of bytes accepted is returned,
// so the caller must send the rest itself.
KvObject *mpSend(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("send", nargs, 2, 2)) return nullptr;
    bool ok;
    SOCKET s = toSocket(args[0], &ok);
    if (!ok) return nullptr;
    KvBufferView view;
    if (KvObject_GetBuffer(args[1], &view, KvBUF_SIMPLE) < 0) return nullptr;
    // The length parameter of send is an int, so a larger buffer is offered only up to 2147483647
    // bytes; the returned count shows the caller what remains.
    int length = view.byte_len > INT32_MAX ? INT32_MAX : static_cast<int>(view.byte_len);
    int n;
    Kv_BEGIN_ALLOW_THREADS
    n = win::send(s, static_cast<const char *>(view.data), length, 0);
    Kv_END_ALLOW_THREADS
    KvBuffer_Release(&view);
    if (n < 0) return socketError();
    return KvLong_FromLong(n);
}

// Checks its argument as semlockNew checks a name, so bad input still raises, and otherwise does
// nothing.
KvObject *mpSemUnlink(KvObject *, KvObject *arg) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("sem_unlink", "argument", "str", arg);
        return nullptr;
    }
    Kv_ssize_t length;
    const char *name = KvUnicode_AsUTF8AndSize(arg, &length);
    if (!name) return nullptr;
    if (strlen(name) != static_cast<size_t>(length)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    Kv_RETURN_NONE;   // the semaphores here have no names to remove
}

KvMethodEntry moduleMethods[] = {
    {"closesocket", KV_CFUNC(mpCloseSocket), METH_ONEARG, "closesocket($module, handle, /)\n--\n\n"},
    {"recv", KV_CFUNC(mpRecv), METH_VECTOR, "recv($module, handle, size, /)\n--\n\n"},
    {"send", KV_CFUNC(mpSend), METH_VECTOR, "send($module, handle, buf, /)\n--\n\n"},
    {"sem_unlink", KV_CFUNC(mpSemUnlink), METH_ONEARG, "sem_unlink($module, name, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Fills a fresh module object. Both the type and the flags dictionary are added without handing
// over the local reference, so each is released here whether or not the add succeeded.
int moduleExec(KvObject *module) noexcept {
    KvObject *type = KvType_FromModuleAndSpec(module, &semlockSpec, nullptr);
    if (!type) return -1;
    int rc = KvModule_AddType(module, reinterpret_cast<KvTypeObject *>(type));
    if (rc == 0) {
        KvObject *max = KvLong_FromLong(kSemValueMax);
        // A null max means the integer could not be created; it becomes -1 here so that the shared
        // cleanup below still runs.
        rc = max ? KvDict_SetItemString(_KvType_GetDict(reinterpret_cast<KvTypeObject *>(type)), "SEM_VALUE_MAX", max) : -1;
        Kv_XDECREF(max);
    }
    Kv_DECREF(type);
    if (rc < 0) return -1;
    // flags is an empty dictionary; nothing here puts entries in it.
    KvObject *flags = KvDict_New();
    if (!flags) return -1;
    rc = KvModule_AddObjectRef(module, "flags", flags);
    Kv_DECREF(flags);
    return rc;
}

KvABIInfo abiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &abiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_multiprocessing", nullptr, 0, moduleMethods,
                         moduleSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::multiprocessing

// Returns only the definition; the module is populated later, when the import machinery runs the
// exec slot.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__multiprocessing(void) noexcept {
    return KvModuleDef_Init(&kv::multiprocessing::moduleDef);
}
