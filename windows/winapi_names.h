// windows/winapi_names.h: the names of events, mutexes and paging-file mappings, shared by
// every process of the user (windows/winapi_names.cpp).
//
// A name is a shared-memory file of the user's, whose first page is the object's record (the
// state of an event or mutex as futex words, or the size of a mapping, whose bytes follow
// the record page). A name lives while some process holds a handle on its object: each such
// process marks itself a holder with a lock that the kernel drops when the process ends,
// however it ends, and a name whose holders have all gone counts as absent. Views of a
// mapping are no holders: they keep their bytes, not the name.
#pragma once

#include <stdint.h>

#include <atomic>

#include "winapi.h"

namespace kv::win {

enum class NameKind : uint32_t { Event = 1, Mutex = 2, Mapping = 3 };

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

/// The first page of a name's file.
struct NameRecord {
    uint32_t magic;
    NameKind kind;
    EventState event;
    MutexState mutex;
    int64_t mappingSize;
    DWORD mappingProtect;
};

/// What a new name starts as.
struct NameInit {
    BOOL manualReset;
    BOOL initialState;
    BOOL initialOwner;   // the calling thread owns a new mutex
    int64_t mappingSize;
    DWORD mappingProtect;
};

/// This process's hold on one name: a holder mark and the record, shared by every handle of
/// this process on objects of that name.
struct NamedObject;

/// A hold on the name (one reference), or null with the last error set. `init` null opens:
/// ERROR_FILE_NOT_FOUND when no process holds the name. `init` given creates the name when it
/// is absent, and sets *existed when it was not. ERROR_INVALID_HANDLE when the name is one of
/// another kind; ERROR_ACCESS_DENIED when its file is not this user's alone.
KV_EXPORT NamedObject *HoldName(const Kv_wchar *name, NameKind kind, const NameInit *init, bool *existed) noexcept;
/// Another reference on the hold.
void RetainName(NamedObject *named) noexcept;
/// Gives back a reference; with the last one this process stops holding the name, and when
/// no other process holds it either, the name goes.
void ReleaseName(NamedObject *named) noexcept;
/// The record, mapped for as long as the hold lasts.
NameRecord *RecordOf(NamedObject *named) noexcept;
/// The file's descriptor, for views; a mapping's bytes start at NameDataOffset(). Owned by
/// the hold: never closed by the caller.
int DescriptorOf(NamedObject *named) noexcept;
int64_t NameDataOffset() noexcept;

/// Called when the process ends (on its own, by exit or ExitProcess): it stops holding every
/// name, so that the names it held alone go at once. Handles stay usable for the threads
/// still running; their names are only no longer kept.
KV_EXPORT void ReleaseNamesAtExit() noexcept;

}  // namespace kv::win
