// windows/winapi_sync.h: mutexes owned by threads, names of events and mutexes (shared by
// the user's processes, windows/winapi_names.h), and the wake-up that every wait on several
// objects sleeps on.
#pragma once

#include <stdint.h>

#include <atomic>

#include "winapi.h"

#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define WAIT_ABANDONED_0 0x80u

namespace kv::win {

/// Wakes every wait on several objects so that it looks at them again. Safe inside a
/// signal handler (an atomic add and a futex wake).
KV_EXPORT void NotifyWaiters() noexcept;
/// The counter NotifyWaiters advances, for a waiter to sleep on (a futex word).
int32_t *WaitGenerationWord() noexcept;

/// A mutex, owned at once by the calling thread when initialOwner is true. A name that is
/// in use, in any process, gives a new handle on the same mutex with ERROR_ALREADY_EXISTS as
/// last error (and initialOwner is ignored); a name of an event or mapping fails with
/// ERROR_INVALID_HANDLE.
KV_EXPORT HANDLE CreateMutexW(void *attributes, BOOL initialOwner, const Kv_wchar *name) noexcept;
KV_EXPORT HANDLE OpenMutexW(DWORD access, BOOL inherit, const Kv_wchar *name) noexcept;
/// ERROR_NOT_OWNER unless the calling thread owns it. Waiters in every process see it.
KV_EXPORT BOOL ReleaseMutex(HANDLE mutex) noexcept;
/// Events with names, shared as mutexes are; a null name is CreateEventA's unnamed event.
KV_EXPORT HANDLE CreateEventW(void *attributes, BOOL manualReset, BOOL initialState, const Kv_wchar *name) noexcept;
KV_EXPORT HANDLE OpenEventW(DWORD access, BOOL inherit, const Kv_wchar *name) noexcept;

/// The kernel-object layer's hooks for mutexes, the record of ObjectType::Mutex.
struct MutexObject;
int IsMutexObject(HANDLE h) noexcept;
/// Takes the mutex for the calling thread when free or already its own: WAIT_OBJECT_0,
/// WAIT_ABANDONED_0 when its owner (a thread of any process) ended without releasing it,
/// WAIT_TIMEOUT when another live thread owns it. `take` false only looks.
DWORD TryTakeMutex(MutexObject *m, bool take) noexcept;
/// Gives back one taking by the calling thread (a release, or a wait that could not take
/// everything it waited for); false when the thread does not own the mutex.
bool GiveBackMutex(MutexObject *m) noexcept;
/// The futex word every release advances, and whether it is shared between processes.
std::atomic<int32_t> *MutexReleaseWord(MutexObject *m, bool *shared) noexcept;

struct NamedObject;
/// An event over the state in the name's record; the handle's object keeps the hold, which
/// passes to it (or is given back on failure, null with the last error).
HANDLE CreateNamedEvent(NamedObject *named) noexcept;

}  // namespace kv::win

#define ERROR_CONTROL_C_EXIT 572u
#define ERROR_ABANDONED_WAIT_0 735u

namespace kv::win {

/// Whether the handle is an event made by CreateEventW (still open).
KV_EXPORT int IsEventObject(HANDLE h) noexcept;
/// Whether a wait may be given the handle: an open event of CreateEventW, mutex, process or
/// shared semaphore.
int IsWaitableObject(HANDLE h) noexcept;
/// A wait over any number of handles taken as batches of 63. Waiting for any: each batch
/// gives at most its lowest signalled index, in batch order, into `found`. Waiting for all:
/// the batches are waited on one after the other within the time. 0, or the Windows error:
/// WAIT_TIMEOUT, ERROR_CONTROL_C_EXIT when the interrupt event was set (it is watched
/// while waiting for any, and between batches while waiting for all), ERROR_ABANDONED_WAIT_0.
KV_EXPORT DWORD WaitForBatches(const HANDLE *handles, size_t count, bool waitAll, DWORD milliseconds,
                               HANDLE interrupt, Kv_ssize_t *found, Kv_ssize_t *foundCount) noexcept;

}  // namespace kv::win

namespace kv::win {
/// Marks the handle as an event made for Kavrel code, which IsEventObject then accepts, as it
/// accepts every copy made of it from now on; returns the handle.
HANDLE RegisterEvent(HANDLE h) noexcept;
}  // namespace kv::win

namespace kv::win {
/// A semaphore that other processes can share: a kernel-object handle (ObjectType::
/// SharedSemaphore) over a shared memory block, which CreateProcessW hands to a started
/// program when the handle is in its handle list. Unnamed only (name must be null);
/// ERROR_INVALID_PARAMETER for a bad count or maximum.
KV_EXPORT HANDLE CreateSemaphoreA(void *attributes, LONG initial, LONG maximum, const char *name) noexcept;
/// Whether the handle is such a semaphore.
int IsSharedSemaphore(HANDLE h) noexcept;
/// ReleaseSemaphore and WaitForSingleObjectEx for such a semaphore.
BOOL ReleaseSharedSemaphore(HANDLE h, LONG count, LONG *previous) noexcept;
DWORD WaitSharedSemaphore(HANDLE h, DWORD milliseconds) noexcept;
/// The environment entry's name through which a started program learns the semaphores it is
/// handed: "value:descriptor;" pairs, the handle value in hex. The library takes each handle
/// under its value as it loads and removes the entry from the environment.
inline constexpr char kSemaphoreInheritanceName[] = "__KV_SEMAPHORES_INHERITED";
/// A close-on-exec copy (numbered 3 or above) of the descriptor of the semaphore's block, for
/// a started program; -1 when the handle names no shared semaphore.
int SharedSemaphoreDescriptorCopy(HANDLE h) noexcept;
}  // namespace kv::win
