// Objects/dict_watch.cpp: dict watchers (per-interpreter callbacks, per-dict bits) and
// keys versions (numbers that stay while a table's keys and positions stay).

#include "dict_internal.h"

using namespace kv;

namespace kv {
namespace {

// KvDict_AddWatcher searches from slot 3, so ids 0 to 2 are never handed out by it; a callback
// there has to be placed in the table by other means.
constexpr int kFirstUserWatcher = 3;
// This is both the number of slots in the table and the number of low bits of ma_tagbits that
// _KvDict_SendEvent looks at.
constexpr int kWatcherCount = 8;

inline KvDictWatcherFn *watchers() noexcept {
    return reinterpret_cast<KvDictWatcherFn *>(_KvInterpreterState_GET()->dict_watchers);
}

const char *eventName(KvDict_WatchEvent event) noexcept {
    switch (event) {
    case KvDict_EVENT_MODIFIED: return "KvDict_EVENT_MODIFIED";
    case KvDict_EVENT_DELETED: return "KvDict_EVENT_DELETED";
    case KvDict_EVENT_CLONED: return "KvDict_EVENT_CLONED";
    case KvDict_EVENT_CLEARED: return "KvDict_EVENT_CLEARED";
    case KvDict_EVENT_DEALLOCATED: return "KvDict_EVENT_DEALLOCATED";
    default: return "KvDict_EVENT_ADDED";
    }
}

// The range test has to come first, because the second test reads the table at `id`.
int checkWatcherId(int id) noexcept {
    if (id < 0 || id >= kWatcherCount) {
        KvErr_Format(KvExc_ValueError, "Invalid dict watcher ID %d", id);
        return -1;
    }
    if (!watchers()[id]) {
        KvErr_Format(KvExc_ValueError, "No dict watcher set for ID %d", id);
        return -1;
    }
    return 0;
}

int checkWatchTarget(int id, KvObject *dict) noexcept {
    if (!dict || !KvDict_Check(dict)) {
        KvErr_SetString(KvExc_ValueError, "Cannot watch non-dictionary");
        return -1;
    }
    return checkWatcherId(id);
}

}  // namespace
}  // namespace kv

extern "C" {

// Takes the lowest empty slot from 3 to 7, so at most five callbacks fit and a cleared id is given
// out again.
int KvDict_AddWatcher(KvDictWatcherFn callback) noexcept {
    KvDictWatcherFn *w = watchers();
    for (int i = kFirstUserWatcher; i < kWatcherCount; i++) {
        if (!w[i]) {
            w[i] = callback;
            return i;
        }
    }
    KvErr_SetString(KvExc_RuntimeError, "no more dict watcher IDs available");
    return -1;
}

// Only the slot is emptied. Dicts keep their bit for this id, which is why _KvDict_SendEvent skips
// empty slots.
int KvDict_ClearWatcher(int watcher_id) noexcept {
    if (checkWatcherId(watcher_id) < 0) return -1;
    watchers()[watcher_id] = nullptr;
    return 0;
}

int KvDict_Watch(int watcher_id, KvObject *dict) noexcept {
    if (checkWatchTarget(watcher_id, dict) < 0) return -1;
    // Id 3 sets 0x8. Setting a bit that is already set changes nothing, so watching twice needs
    // only one unwatch.
    asDict(dict)->ma_tagbits |= uint64_t{1} << watcher_id;
    return 0;
}

int KvDict_Unwatch(int watcher_id, KvObject *dict) noexcept {
    if (checkWatchTarget(watcher_id, dict) < 0) return -1;
    asDict(dict)->ma_tagbits &= ~(uint64_t{1} << watcher_id);
    return 0;
}

void _KvDict_SendEvent(int watcher_bits, KvDict_WatchEvent event, KvDictObject *mp, KvObject *key,
                       KvObject *value) noexcept {
    KvDictWatcherFn *w = watchers();
    // Only the set bits are visited: module dicts always carry one watcher, so this runs
    // on every rebinding of a module-level name.
    for (unsigned bits = static_cast<unsigned>(watcher_bits) & ((1u << kWatcherCount) - 1); bits != 0;
         bits &= bits - 1) {
        // With bits 0b1001 the first pass calls slot 0, `bits &= bits - 1` leaves 0b1000, and the
        // second pass calls slot 3.
        int i = __builtin_ctz(bits);
        if (!w[i]) continue;
        // A failing callback is reported and the loop goes on, so the remaining watchers still
        // hear of the event.
        if (w[i](event, reinterpret_cast<KvObject *>(mp), key, value) < 0)
            KvErr_FormatUnraisable("Exception ignored in %s watcher callback for <dict at %p>",
                                   eventName(event), static_cast<void *>(mp));
    }
}

// Versions are given on first request and then stay with the table. A result of 0 means that no
// version is available.
uint32_t _KvDictKeys_GetVersionForCurrentState(KvInterpreterState *interp, KvDictKeysObject *keys) noexcept {
    if (keys->kt_version != 0) return keys->kt_version;
    uint32_t c = interp->dict_next_keys_version;
    // Once the counter has reached 0 it stays there, since starting again would give two tables
    // the same number.
    if (c == 0) return 0;
    keys->kt_version = c;
    interp->dict_next_keys_version = c + 1;  // wraps to 0 after the largest value: exhausted
    return c;
}

uint32_t _KvDict_GetKeysVersionForCurrentState(KvInterpreterState *interp, KvDictObject *mp) noexcept {
    return _KvDictKeys_GetVersionForCurrentState(interp, mp->ma_keytable);
}

}  // extern "C"
