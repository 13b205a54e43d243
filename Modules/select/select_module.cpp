// Modules/select/select_module.cpp: the select extension module: waits until any of the given
// sockets is ready for reading, for writing or has an exceptional condition.
#include "Kavrel.h"
#include "internal/module_slots.h"
#include "internal/kvtime.h"
#include "winapi.h"

#include <cstring>

namespace kv::select {
namespace {

// Module state that moduleExec fills. moduleTraverse and moduleClear walk the whole array, so an
// entry that is not used has to stay null.
struct SelectModuleState {
    KvObject *refs[4];   // only the first is used: the interned text "close"
};

// Most items one argument may hold. A table has one entry more, which leaves room for the end mark
// after a full list.
constexpr int kMaxHandles = FD_SETSIZE_WIN;

// One item of an argument. A table owns a reference to obj until readyList moves it out and leaves
// null behind.
struct FdEntry {
    KvObject *obj;
    SOCKET fd;
    int sentinel;   // 0 used, -1 the entry after the last one
};

// Drops the references a table still holds; entries emptied by readyList are null and are skipped.
// The index is tested before the entry is read, so the walk stays inside the table.
void clearTable(FdEntry *table) {
    for (int i = 0; i <= kMaxHandles && table[i].sentinel >= 0; i++) Kv_CLEAR(table[i].obj);
    table[0].sentinel = -1;
}

// Fills the table and set from one argument; its count contribution (0 or 1), or -1.
int fillTable(KvObject *seq, FdEntry *table, win::fd_set_win *set) {
    // The table is marked empty before anything can fail, so the caller can pass it to clearTable
    // after any return.
    table[0].sentinel = -1;
    set->fd_count = 0;
    KvObject *fast = KvSequence_Fast(seq, "arguments 1-3 must be sequences");
    if (!fast) return -1;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(fast);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = Kv_NewRef(KvList_Check(fast) ? KvList_GET_ITEM(fast, i) : KvTuple_GET_ITEM(fast, i));
        int fd = KvObject_AsFileDescriptor(item);
        if (fd == -1) {
            Kv_DECREF(item);
            Kv_DECREF(fast);
            return -1;
        }
        SOCKET s = static_cast<SOCKET>(static_cast<intptr_t>(fd));
        win::FdSetAdd(s, set);
        // With a limit of 512, index 511 is the last one accepted and its end mark goes to entry
        // 512, the last of the 513. The refused item is not in the table yet, so its reference is
        // dropped here.
        if (i >= kMaxHandles) {
            Kv_DECREF(item);
            Kv_DECREF(fast);
            KvErr_SetString(KvExc_ValueError, "too many file descriptors in select()");
            return -1;
        }
        table[i].obj = item;
        table[i].fd = s;
        table[i].sentinel = 0;
        // Moving the end mark after every item keeps the table walkable if a later item fails.
        table[i + 1].sentinel = -1;
    }
    Kv_DECREF(fast);
    // The number of items is not needed: the caller uses this to choose between passing the set
    // and passing null.
    return n > 0 ? 1 : 0;
}

// The ready items of one table, in table order; each reference moves to the list.
KvObject *readyList(FdEntry *table, const win::fd_set_win *set) {
    // The first pass counts so that the list gets its exact size. Matching goes by handle, so an
    // item given twice is counted and returned twice.
    Kv_ssize_t count = 0;
    for (int i = 0; table[i].sentinel >= 0; i++)
        if (win::FdIsSet(table[i].fd, set)) count++;
    KvObject *list = KvList_New(count);
    if (!list) return nullptr;
    Kv_ssize_t j = 0;
    for (int i = 0; table[i].sentinel >= 0; i++) {
        if (win::FdIsSet(table[i].fd, set)) {
            KvList_SET_ITEM(list, j++, table[i].obj);
            // The list owns the reference now; without the null, clearTable would drop it a second
            // time.
            table[i].obj = nullptr;
        }
    }
    return list;
}

// Reads the timeout, fills one table and one set per argument, waits, then builds the three lists.
// Once the tables exist, success and failure both run through the cleanup at the end.
KvObject *selectFn(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("select", nargs, 3, 4)) return nullptr;
    KvObject *timeoutObj = nargs > 3 ? args[3] : Kv_None;
    win::timeval_win tv{};
    const win::timeval_win *bound = nullptr;
    KvTime_t timeout = 0;
    if (timeoutObj != Kv_None) {
        if (_KvTime_FromSecondsObject(&timeout, timeoutObj, KvTime_ROUND_TIMEOUT) < 0) {
            // Only a TypeError is reworded; other conversion errors go to the caller unchanged.
            if (KvErr_ExceptionMatches(KvExc_TypeError)) {
                KvErr_Clear();
                KvErr_Format(KvExc_TypeError, "timeout must be a real number or None, not %T", timeoutObj);
            }
            return nullptr;
        }
        KvTimeval kt;
        if (_KvTime_AsTimeval(timeout, &kt, KvTime_ROUND_TIMEOUT) < 0) return nullptr;
        // Only the seconds are tested, so this counts on the conversion carrying a negative
        // fraction into them, as when -0.5 becomes -1 second and 500000 microseconds.
        if (kt.tv_sec < 0) {
            KvErr_SetString(KvExc_ValueError, "timeout must be non-negative");
            return nullptr;
        }
        tv.tv_sec = kt.tv_sec;
        tv.tv_usec = kt.tv_usec;
        bound = &tv;
    }
    // The tables are large (three times 513 entries): kept off the small stack frames. Each
    // call rewrites the sets to the ready handles, so a copy of the three is kept for a retry.
    auto *tables = static_cast<FdEntry *>(KvMem_Calloc(3 * (kMaxHandles + 1), sizeof(FdEntry)));
    // Sets 0 to 2 are handed to the wait, and sets 3 to 5 keep their original contents.
    auto *sets = static_cast<win::fd_set_win *>(KvMem_Calloc(6, sizeof(win::fd_set_win)));
    KvObject *result = nullptr;
    if (!tables || !sets) {
        KvMem_Free(tables);
        KvMem_Free(sets);
        return KvErr_NoMemory();
    }
    FdEntry *t[3] = {tables, tables + (kMaxHandles + 1), tables + 2 * (kMaxHandles + 1)};
    // All three are marked empty first, because a bad first argument leaves the other two unfilled
    // and the cleanup still walks them.
    for (int i = 0; i < 3; i++) t[i][0].sentinel = -1;
    int counts[3] = {0, 0, 0};
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
        counts[i] = fillTable(args[i], t[i], &sets[i]);
        ok = counts[i] >= 0;
    }
    if (ok) {
        int nfds = counts[0] > counts[1] ? counts[0] : counts[1];
        if (counts[2] > nfds) nfds = counts[2];
        std::memcpy(sets + 3, sets, 3 * sizeof *sets);
        // The end time is fixed once, so repeated interruptions cannot stretch the wait.
        KvTime_t deadline = bound ? _KvDeadline_Init(timeout) : 0;
        int rc, code;
        bool raised = false;
        for (;;) {
            // Other threads may run until the restore below, so no object may be touched in
            // between.
            KvThreadState *save = KvEval_SaveThread();
            rc = win::select(nfds, counts[0] ? &sets[0] : nullptr, counts[1] ? &sets[1] : nullptr,
                             counts[2] ? &sets[2] : nullptr, bound);
            // Read before the thread state is restored, since that step could change the thread's
            // last error.
            code = win::WSAGetLastError();
            KvEval_RestoreThread(save);
            if (rc != SOCKET_ERROR || code != WSAEINTR) break;
            // A signal cut the wait short: its handlers run now, and unless one raised (Ctrl+C
            // raises KeyboardInterrupt) the wait goes on for the time that is left.
            if (KvErr_CheckSignals() < 0) {
                raised = true;
                break;
            }
            if (bound) {
                // A 5 second wait interrupted after 2 seconds goes on for 3. If the time has
                // already run out, zero makes the next call a last poll.
                KvTime_t left = _KvDeadline_Get(deadline);
                KvTimeval kt;
                _KvTime_AsTimeval_clamp(left < 0 ? 0 : left, &kt, KvTime_ROUND_TIMEOUT);
                tv.tv_sec = kt.tv_sec;
                tv.tv_usec = kt.tv_usec;
            }
            std::memcpy(sets, sets + 3, 3 * sizeof *sets);
        }
        if (rc == SOCKET_ERROR) {
            if (!raised) KvErr_SetExcFromWindowsErr(KvExc_OSError, code);   // else the handler's exception stands
        } else {
            // A set that was not passed holds nothing ready.
            for (int i = 0; i < 3; i++)
                if (!counts[i]) sets[i].fd_count = 0;
            // Each list is built only if the one before it succeeded, so a non-null x means that
            // all three exist.
            KvObject *r = readyList(t[0], &sets[0]);
            KvObject *w = r ? readyList(t[1], &sets[1]) : nullptr;
            KvObject *x = w ? readyList(t[2], &sets[2]) : nullptr;
            if (x) result = KvTuple_Pack(3, r, w, x);
            Kv_XDECREF(r);
            Kv_XDECREF(w);
            Kv_XDECREF(x);
        }
    }
    // Releases the items that were not ready, and whatever a failed argument left behind. This
    // must come before the tables are freed.
    for (int i = 0; i < 3; i++) clearTable(t[i]);
    KvMem_Free(tables);
    KvMem_Free(sets);
    return result;
}

KvMethodEntry selectMethods[] = {
    {"select", KV_CFUNC(selectFn), METH_VECTOR,
     "select($module, rlist, wlist, xlist, timeout=None, /)\n--\n\n"
     "Waits until sockets of rlist can be read, of wlist written, or of xlist have an exceptional\n"
     "condition, for at most timeout seconds (None: no limit). Items are sockets or their handles;\n"
     "the result is three lists of the ready items, as given and in their order. Only sockets\n"
     "can be waited for."},
    {nullptr, nullptr, 0, nullptr},
};

SelectModuleState *stateOf(KvObject *module) { return static_cast<SelectModuleState *>(KvModule_GetState(module)); }

// Makes the module's error attribute the OSError type itself. On failure the state keeps what it
// holds, for moduleClear to release.
int moduleExec(KvObject *module) noexcept {
    SelectModuleState *st = stateOf(module);
    st->refs[0] = KvUnicode_InternFromString("close");
    if (!st->refs[0]) return -1;
    return KvModule_AddObjectRef(module, "error", KvExc_OSError);
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<SelectModuleState *>(KvModule_GetState_DuringGC(module)))
        for (KvObject *o : st->refs) Kv_VISIT(o);
    return 0;
}

// Kv_CLEAR leaves null behind, so moduleFree can run this again after the collector has.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<SelectModuleState *>(KvModule_GetState_DuringGC(module)))
        for (KvObject *&o : st->refs) Kv_CLEAR(o);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "select",
                         "This module supports asynchronous I/O on multiple file descriptors.\n\n"
                         "*** IMPORTANT NOTICE ***\n"
                         "On Windows, only sockets are supported; on Unix, all file descriptors.",
                         sizeof(SelectModuleState), selectMethods, moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace
}  // namespace kv::select

// Returns the definition rather than a finished module; moduleExec is reached through its slots.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit_select(void) noexcept {
    return KvModuleDef_Init(&kv::select::moduleDef);
}
