// windows/winapi_names.h: the names of events, mutexes and file mappings, shared by every
// process of the user (windows/winapi_names.cpp).
//
// A name is a shared-memory file of the user's, whose first page is the object's record: the
// state of an event or mutex as futex words, or the size of a mapping, whose bytes either
// follow the record page (paging-file memory) or are those of a file the name stands for. A
// name lives while some process holds a handle on its object: each such process marks itself
// a holder with a lock that the kernel drops when the process ends, however it ends, and a
// name whose holders have all gone counts as absent. Views of a mapping are no holders: they
// keep their bytes, not the name.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "winapi.h"

namespace kv::win {

enum class NameKind : uint32_t { Event = 1, Mutex = 2, Mapping = 3 };

enum class LockWait;   // winapi_sync.h

/// An event as futex words: in the event itself when unnamed, in its record when named.
struct EventState {
    std::atomic<int32_t> signalled;   // 1 set, 0 reset
    int32_t manualReset;
};

/// A mutex as futex words. The owner is a thread of some process, so that its end (or its
/// process's) can be seen by a waiter anywhere.
struct MutexState {
    std::atomic<uint64_t> owner;      // process id << 32 | thread id; 0 when free
    std::atomic<int32_t> releases;    // advanced by each release: what waiters sleep on
    uint32_t depth;                   // how often the owner took it; the owner's alone
};

/// The calling thread as a mutex owner word.
uint64_t CallerAsOwner() noexcept;

/// Where a holder of a name that stands for a file keeps that file open: process id << 32 |
/// descriptor, 0 when the slot is free. A slot is in use while its holder keeps the slot's
/// lock (see windows/winapi_names.cpp); what it says is only a hint, checked against the
/// file's identity before it is used.
constexpr int kFileHolderSlots = 384;

/// The first page of a name's file.
struct NameRecord {
    uint32_t magic;
    NameKind kind;
    // The process group of the program that made the name, which the test run's leftovers
    // check (tools/leftovers.sh) reads at byte 8: a name left by a program killed beside the
    // run is not the run's.
    int32_t makerGroup;
    EventState event;
    MutexState mutex;
    // Shared by every process and robust: held only for the few instructions of a change to
    // the object (see LockName), and given up by the kernel when its holder dies.
    pthread_mutex_t lock;
    int64_t mappingSize;
    DWORD mappingProtect;
    uint32_t hasFile;      // 1: a mapping of the file below, not of paging-file memory
    uint64_t fileDevice;   // the file's identity (st_dev, st_ino)
    uint64_t fileInode;
    std::atomic<uint64_t> fileHolders[kFileHolderSlots];
};
static_assert(offsetof(NameRecord, makerGroup) == 8, "tools/leftovers.sh reads the maker's group there");

/// What a new name starts as.
struct NameInit {
    BOOL manualReset;
    BOOL initialState;
    BOOL initialOwner;   // the calling thread owns a new mutex
    int64_t mappingSize;
    DWORD mappingProtect;
    int file = -1;       // a mapping's file (the caller's descriptor, not taken); -1: paging-file memory
};

/// This process's hold on one name: a holder mark and the record, shared by every handle of
/// this process on objects of that name.
struct NamedObject;

/// A hold on the name (one reference), or null with the last error set. `init` null opens:
/// ERROR_FILE_NOT_FOUND when no process holds the name. `init` given creates the name when it
/// is absent, and sets *existed when it was not. ERROR_INVALID_HANDLE when the name is one of
/// another kind; ERROR_ACCESS_DENIED when its shared-memory file is not this user's alone, or
/// when it stands for a file that no live holder shows this process or that this process may
/// not open; ERROR_PATH_NOT_FOUND for a name inside an object folder that does not exist.
/// "Local\X" and "X" are one name. A process that keeps the name's gate (stopped or frozen
/// while it opens, makes or lets go of the name) holds the call up for about a second at
/// most: then an open of a name nobody holds fails with ERROR_FILE_NOT_FOUND, and a call that
/// can neither join the name's holders nor tell whether anyone holds it with ERROR_BUSY (170).
KV_EXPORT NamedObject *HoldName(const Kv_wchar *name, NameKind kind, const NameInit *init, bool *existed) noexcept;
/// Another reference on the hold.
void RetainName(NamedObject *named) noexcept;
/// Gives back a reference; with the last one this process stops holding the name, and when
/// no other process holds it either, the name goes (or, when another process kept the gate
/// past the wait, its file is left to a later open or look of the sweep).
void ReleaseName(NamedObject *named) noexcept;
/// The record, mapped for as long as the hold lasts.
NameRecord *RecordOf(NamedObject *named) noexcept;
/// Holds the record's lock, shared by every process of the user, for the few instructions
/// of a change to the object's state; never across a wait. A holder that died holding it
/// leaves it free, its object as the holder's last atomic step left it. A thread that
/// holds several takes them in the order of NameOrder, the same in every process. False,
/// holding nothing, when the lock stayed held elsewhere (only with LockWait::UnlessStopped).
bool LockName(NamedObject *named, LockWait wait) noexcept;
void UnlockName(NamedObject *named) noexcept;
uint64_t NameOrder(const NamedObject *named) noexcept;
/// The file's descriptor, for views; a mapping's bytes start at NameDataOffset(). Owned by
/// the hold: never closed by the caller.
int DescriptorOf(NamedObject *named) noexcept;
int64_t NameDataOffset() noexcept;
/// The file a mapping name stands for, open in this process (read and write when its
/// permissions allow, else read-only), or -1 for paging-file memory. Owned by the hold.
int FileOf(NamedObject *named) noexcept;

/// Called by the host fault handler for a bus error at `address`: when the address is in the
/// record of a name this process holds, whose file another process cut short, the record is
/// put back in place (its object's state lost) and 1 returned, so that the touch is made
/// again. Signal-safe.
KV_EXPORT int RestoreCutNameRecord(const void *address) noexcept;

/// Called when the process ends (on its own, by exit or ExitProcess): it stops holding every
/// name, so that the names it held alone go at once. Handles stay usable for the threads
/// still running; their names are only no longer kept.
KV_EXPORT void ReleaseNamesAtExit() noexcept;

/// How many of the user's name files the sweeps of this process have looked at, so that a
/// test can see how much of that work one call does.
KV_EXPORT uint64_t NameFilesSwept() noexcept;

}  // namespace kv::win
