// windows/winapi_objects.h: the handle table. Every kernel object the stand-ins hand out
// as a HANDLE (events, waitable timers, semaphores, threads, mutexes, file mappings,
// processes, named-pipe ends, completion ports) is a row of one table, and its handle value
// names the row and the row's generation, never the object's address. A value that names
// no live row (a stray integer, a handle already closed, a descriptor handle) is refused
// without being followed.
//
// Lifetime: the table holds one reference on each live object; every call that works on an
// object holds another while it runs. Closing takes the object out of the table at once
// (later lookups of the value fail), and the object is destroyed when the last reference
// goes, so a close in one thread never frees what a wait or a signal in another thread
// still touches. A row's generation changes each time it is reused, so a closed value does
// not come to name a newer object.
#pragma once

#include <stdint.h>

#include "winapi.h"

namespace kv::win {

enum class ObjectType : uint8_t {
    Any = 0,   // lookups only: whatever the handle names
    Event,
    Timer,
    Semaphore,
    Thread,
    Mutex,
    Mapping,
    Process,
    PipeEnd,
    Port,
    SharedSemaphore,   // a semaphore whose count other processes can share (its record keeps
                       // the shared block), handed on to a started program by value
    Search,            // a directory search (FindFirstFileW)
};

/// Bits a kind keeps in the row beside the type, so that a question about one handle never
/// looks at other objects. A copy of a handle (DuplicateObject, OpenObjectByKey) has its marks,
/// except kMarkInherit: whether a copy is inherited is its maker's choice.
enum ObjectMark : uint8_t {
    kMarkForKavrel = 1,   // an event made for Kavrel code, which its calls and waits accept
    kMarkInherit = 2,     // the handle goes to a program started with inherited handles
};

/// Frees an object's record once nothing refers to it any more.
using ObjectDestroy = void (*)(void *record) noexcept;

/// A new handle on the record, or null with ERROR_NOT_ENOUGH_MEMORY when the table cannot
/// grow (the record is then still the caller's).
KV_EXPORT HANDLE InsertObject(ObjectType type, void *record, ObjectDestroy destroy) noexcept;
/// InsertObject under a given value, for an object a parent process handed on with its handle:
/// the child must know it by the value the parent gave it. Only a value of a row this process
/// has never used; null with ERROR_INVALID_HANDLE otherwise (the record is then still the
/// caller's). Meant for the start of the process, before rows are handed out.
KV_EXPORT HANDLE InsertObjectAt(HANDLE value, ObjectType type, void *record, ObjectDestroy destroy) noexcept;
/// The type of the live object the handle names, or ObjectType::Any when it names none.
/// Takes no lock.
KV_EXPORT ObjectType ObjectTypeOf(HANDLE h) noexcept;
/// The marks of the live object the handle names, when it is of the type (ObjectType::Any:
/// of any type); 0 otherwise. Takes no lock.
KV_EXPORT uint8_t ObjectMarksOf(HANDLE h, ObjectType type) noexcept;
/// Adds marks to the handle's row (not to other handles already open on its object). False
/// when the handle names no live object.
KV_EXPORT bool MarkObject(HANDLE h, uint8_t marks) noexcept;
/// Takes marks off the handle's row. False when the handle names no live object.
KV_EXPORT bool UnmarkObject(HANDLE h, uint8_t marks) noexcept;
/// The record with a reference taken, or null when the handle names no live object of the
/// type (ObjectType::Any: of any type). Takes no lock and allocates nothing, so it is safe
/// inside a signal handler; ReleaseObject (ReleaseObjectInSignal there) gives the reference
/// back.
KV_EXPORT void *ReferenceObject(HANDLE h, ObjectType type) noexcept;
/// Gives back a reference from ReferenceObject or TakeObject; the last one destroys the
/// record. Not inside a signal handler: it may also destroy records left by one.
KV_EXPORT void ReleaseObject(HANDLE h) noexcept;
/// ReleaseObject for a signal handler: the last reference destroys nothing here (freeing
/// memory or closing descriptors is not safe there), and the record is destroyed by the
/// next ReleaseObject or handle made on any thread.
KV_EXPORT void ReleaseObjectInSignal(HANDLE h) noexcept;
/// Closes the handle: it names nothing from now on, and the table's reference passes to
/// the caller (who ends with ReleaseObject). The record, or null when the handle names no
/// live object of the type; of two threads closing one handle, only one gets it.
KV_EXPORT void *TakeObject(HANDLE h, ObjectType type) noexcept;
/// A second handle on the object the handle names (a row of its own with the same type and
/// record), or null with ERROR_INVALID_HANDLE or ERROR_NOT_ENOUGH_MEMORY. The object lives
/// until every handle on it is closed and every reference given back.
KV_EXPORT HANDLE DuplicateObject(HANDLE h) noexcept;
/// Closes the handle when other handles on its object stay open (one made by
/// DuplicateObject, or the one it was made from): 1, and the object is theirs, left as it
/// is. 0, touching nothing, when the handle names no live object or is its last handle;
/// the kind's own close then runs.
KV_EXPORT int CloseDuplicate(HANDLE h) noexcept;
/// The value that stands for the object the handle names, the same for every handle on it
/// (its first handle's value, kept after that handle closed), or null when the handle names no
/// live object. It is no handle: only OpenObjectByKey takes it.
KV_EXPORT HANDLE ObjectKeyOf(HANDLE h) noexcept;
/// A new handle on the object a key stands for, or null when the object has gone (every
/// reference on it given back) or with ERROR_NOT_ENOUGH_MEMORY. The caller must know that a
/// handle on the object is still open somewhere, which is what keeps the key's meaning:
/// a name table that forgets the key when the last handle closes.
KV_EXPORT HANDLE OpenObjectByKey(HANDLE key) noexcept;
/// Calls visit for each live handle of the type whose row has every one of the marks, with a
/// reference on it held for the call, so that a close in another thread meanwhile cannot free
/// the record it is given. Handles made or closed while the walk runs may be left out.
/// visit must not close the handle.
KV_EXPORT void ForEachMarkedObject(ObjectType type, uint8_t marks,
                                   void (*visit)(HANDLE h, void *record, void *context) noexcept,
                                   void *context) noexcept;

/// A reference held for a scope; not for a signal handler, whose release must not destroy.
template <typename T>
class ObjectRef {
public:
    ObjectRef(HANDLE h, ObjectType type) noexcept : h_(h), p_(static_cast<T *>(ReferenceObject(h, type))) {}
    ~ObjectRef() {
        if (p_) ReleaseObject(h_);
    }
    ObjectRef(const ObjectRef &) = delete;
    ObjectRef &operator=(const ObjectRef &) = delete;
    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    HANDLE h_;
    T *p_;
};

}  // namespace kv::win
