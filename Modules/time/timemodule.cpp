// Modules/time/timemodule.cpp: the `time` module's definition and exec, its clocks and `sleep`.
// The calendar functions live in Modules/time_calendar.cpp.
// Invariant: every path out of sleepFor after the timer exists closes the timer.

#include <atomic>
#include <cstring>

#include "time_internal.h"

#include "Kavrel.h"
#include "internal/kvtime.h"
#include "internal/signals.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv::timemod {

// Builds the `time` module: its exec step fills each module instance, and its method table joins
// the clock functions here to the calendar functions declared in the shared header. Clock calls
// end in secondsOrNs, which turns one nanosecond count into either a float of seconds or an
// integer. A sleep goes from timeSleep, which checks the length, to sleepFor, which arms a
// waitable timer and waits with the interpreter lock released. The struct_time type is held per
// module instance, while the timer creation flags are shared by the whole process and are settled
// by the first exec, before sleeps read them.
TimeState *stateOf(KvObject *module) noexcept { return static_cast<TimeState *>(KvModule_GetState(module)); }

namespace {

// Probed by the first exec of any instance: the creation flags every sleep uses.
std::atomic<int32_t> timerFlags{-1};

// The count is in nanoseconds. The float form loses the last digits for wall-clock times: a
// present-day count is near 1.7e18, past the 2^53 (about 9.0e15) up to which a double holds each
// integer exactly, so the ns variants hand the integer over unchanged.
KvObject *secondsOrNs(KvTime_t t, bool ns) noexcept {
    return ns ? KvLong_FromLongLong(t) : KvFloat_FromDouble(KvTime_AsSecondsDouble(t));
}

KvObject *wallClock(bool ns) noexcept {
    KvTime_t t = 0;
    (void)KvTime_Time(&t);
    return secondsOrNs(t, ns);
}

// Serves both the monotonic and the perf_counter functions, so their readings lie on one time line
// and may be subtracted from each other.
KvObject *perfClock(bool ns) noexcept {
    KvTime_t t = 0;
    (void)KvTime_PerfCounter(&t);
    return secondsOrNs(t, ns);
}

// Processor time of the process or the calling thread; OSError from the Windows error.
int cpuTime(bool thread, KvTime_t *t) noexcept {
    win::FILETIME creation, exit, kernel, user;
    // Both Windows calls fill four times and need a place for each, so creation and exit are
    // passed although just the kernel and user times are used.
    BOOL ok = thread ? win::GetThreadTimes(win::GetCurrentThread(), &creation, &exit, &kernel, &user)
                     : win::GetProcessTimes(win::GetCurrentProcess(), &creation, &exit, &kernel, &user);
    if (!ok) {
        KvErr_SetFromWindowsErr(static_cast<int>(win::GetLastError()));
        return -1;
    }
    // A FILETIME holds a 64-bit count of 100-nanosecond units in two halves: high 1 and low 5 give
    // 4294967301 units. The sum of kernel and user time is multiplied by 100 to get nanoseconds,
    // so 3 units of kernel and 2 of user time make 500 ns.
    auto units = [](const win::FILETIME &f) {
        return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    *t = (units(kernel) + units(user)) * 100;
    return 0;
}

KvObject *cpuClock(bool thread, bool ns) noexcept {
    KvTime_t t = 0;
    if (cpuTime(thread, &t) < 0) return nullptr;
    return secondsOrNs(t, ns);
}

KvObject *timeTime(KvObject *, KvObject *) noexcept { return wallClock(false); }
KvObject *timeTimeNs(KvObject *, KvObject *) noexcept { return wallClock(true); }
KvObject *timeMonotonic(KvObject *, KvObject *) noexcept { return perfClock(false); }
KvObject *timeMonotonicNs(KvObject *, KvObject *) noexcept { return perfClock(true); }
KvObject *timePerfCounter(KvObject *, KvObject *) noexcept { return perfClock(false); }
KvObject *timePerfCounterNs(KvObject *, KvObject *) noexcept { return perfClock(true); }
KvObject *timeProcessTime(KvObject *, KvObject *) noexcept { return cpuClock(false, false); }
KvObject *timeProcessTimeNs(KvObject *, KvObject *) noexcept { return cpuClock(false, true); }
KvObject *timeThreadTime(KvObject *, KvObject *) noexcept { return cpuClock(true, false); }
KvObject *timeThreadTimeNs(KvObject *, KvObject *) noexcept { return cpuClock(true, true); }

KvObject *getClockInfo(KvObject *, KvObject *name) noexcept {
    // A METH_ONEARG function gets its argument unchecked, so the type test and its message are
    // made here, before the text is read.
    if (!KvUnicode_Check(name)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "get_clock_info", "argument",
                     "str", name == Kv_None ? "None" : KV_TYPE(name)->tp_name);
        return nullptr;
    }
    const char *text = _KvUnicode_AsUTF8NoNUL(name);
    if (text == nullptr) return nullptr;
    KvClockInfo info{};
    KvTime_t t = 0;
    // The counter's tick is the resolution of both counter clocks and of the wall clock.
    (void)_KvTime_PerfCounterWithInfo(&t, &info);
    // Saved now because the "time" branch lets a second call overwrite info, and the tick must
    // then be put back as the resolution.
    double tick = info.resolution;
    if (std::strcmp(text, "time") == 0) {
        (void)_KvTime_TimeWithInfo(&t, &info);
        info.resolution = tick;
    } else if (std::strcmp(text, "monotonic") == 0 || std::strcmp(text, "perf_counter") == 0) {
        // already filled by the counter read
    } else if (std::strcmp(text, "process_time") == 0 || std::strcmp(text, "thread_time") == 0) {
        // The two names that reach this branch differ in their first letter, which is enough to
        // choose between the thread and the process clock.
        bool thread = text[0] == 't';
        if (cpuTime(thread, &t) < 0) return nullptr;
        // The reading in t is thrown away; the call above just proves that the clock works, and
        // raises if it does not. The resolution 1e-07 is the 100-nanosecond unit of the CPU times.
        info = {thread ? "GetThreadTimes()" : "GetProcessTimes()", 1, 0, 1e-07};
    } else {
        KvErr_SetString(KvExc_ValueError, "unknown clock");
        return nullptr;
    }
    KvObject *dict = KvDict_New();
    if (dict == nullptr) return nullptr;
    // The four objects are created before any of them is checked. The loop below therefore runs to
    // its end even after a failure: r stops further inserts, while each value that was created
    // still has its reference dropped.
    KvObject *values[4] = {KvUnicode_FromString(info.implementation), KvBool_FromLong(info.monotonic),
                           KvBool_FromLong(info.adjustable), KvFloat_FromDouble(info.resolution)};
    const char *keys[4] = {"implementation", "monotonic", "adjustable", "resolution"};
    int r = 0;
    for (int i = 0; i < 4; i++) {
        if (r == 0 && (values[i] == nullptr || KvDict_SetItemString(dict, keys[i], values[i]) < 0)) r = -1;
        Kv_XDECREF(values[i]);
    }
    KvObject *ns = r == 0 ? _KvNamespace_New(dict) : nullptr;
    Kv_DECREF(dict);
    return ns;
}

// Runs a blocking Windows wait with the interpreter lock released, keeping the wait's
// last-error value for the caller.
template <typename Wait>
DWORD waitUnlocked(Wait wait) noexcept {
    KvThreadState *ts = KvEval_SaveThread();
    DWORD r = wait();
    // Read before the lock is taken back, since regaining the lock may run system calls that
    // change the thread's last-error value.
    DWORD err = win::GetLastError();
    KvEval_RestoreThread(ts);
    win::SetLastError(err);
    return r;
}

int raiseLastWinError() noexcept {
    KvErr_SetFromWindowsErr(static_cast<int>(win::GetLastError()));
    return -1;
}

// Hands the result through so that a return statement can close the timer in the same step.
int closeTimerAnd(HANDLE timer, int result) noexcept {
    win::CloseHandle(timer);
    return result;
}

// The Windows error is taken before the close can change it.
int failAndClose(HANDLE timer) noexcept {
    raiseLastWinError();
    return closeTimerAnd(timer, -1);
}

int sleepFor(KvTime_t ns) noexcept {
    // Timer units are 100 ns, and a remainder rounds up so that a sleep is not cut short: 250 ns
    // becomes 3 units and 1 ns becomes 1. The length must not be negative, which timeSleep has
    // checked.
    int64_t units = ns / 100 + (ns % 100 != 0 ? 1 : 0);
    // A zero length arms no timer; SleepEx(0) just offers the rest of the time slice to other
    // threads.
    if (units == 0) {
        (void)waitUnlocked([] { return win::SleepEx(0, 0); });
        return 0;
    }
    int32_t flags = timerFlags.load();
    HANDLE timer = win::CreateWaitableTimerExW(nullptr, nullptr, flags < 0 ? 0 : static_cast<DWORD>(flags),
                                               TIMER_ALL_ACCESS);
    if (timer == nullptr) return raiseLastWinError();
    // A negative due time is relative to now, a positive one would be an absolute date. A sleep of
    // 1.5 seconds is armed as -15000000.
    int64_t due = -units;
    if (!win::SetWaitableTimerEx(timer, &due, 0, nullptr, nullptr, nullptr, 0)) return failAndClose(timer);
    // The interrupt event is asked for on the main thread alone; other threads get null and take
    // the plain wait below.
    HANDLE event = _KvOS_IsMainThread() ? _KvOS_SigintEvent() : nullptr;
    // Without the interrupt event (other threads, or after finalisation closed it) the sleep
    // cannot be cut short and waits on the timer alone.
    if (event == nullptr) {
        DWORD r = waitUnlocked([timer] { return win::WaitForSingleObject(timer, INFINITE); });
        if (r == WAIT_FAILED) return failAndClose(timer);
        return closeTimerAnd(timer, 0);
    }
    // The timer is armed once, outside the loop, so a wake-up by the event does not restart the
    // sleep. Each pass runs pending signal handlers first, and a handler that raises ends the
    // sleep with its exception.
    for (;;) {
        // A handler that returns lets the sleep go on to the due time it was armed with.
        if (KvErr_CheckSignals() < 0) return closeTimerAnd(timer, -1);
        // An event still set from an earlier interrupt would end the next wait at once.
        win::ResetEvent(event);
        HANDLE handles[2] = {timer, event};
        DWORD r = waitUnlocked([&handles] { return win::WaitForMultipleObjects(2, handles, 0, INFINITE); });
        if (r == WAIT_FAILED) return failAndClose(timer);
        // The timer stands first in the array, and the wait reports the lowest signalled index, so
        // a sleep that is due ends even if the event is set as well. An event alone gives the next
        // index and starts another pass.
        if (r == WAIT_OBJECT_0) return closeTimerAnd(timer, 0);
    }
}

KvObject *timeSleep(KvObject *, KvObject *arg) noexcept {
    // The hook gets the caller's object as it was passed, before conversion, and can stop the
    // sleep by raising.
    if (KvSys_Audit("time.sleep", "O", arg) < 0) return nullptr;
    KvTime_t ns = 0;
    // Rounding up keeps a tiny positive length from becoming zero, which would turn the sleep into
    // a mere yield.
    if (_KvTime_FromSecondsObject(&ns, arg, KvTime_ROUND_UP) < 0) return nullptr;
    if (ns < 0) {
        KvErr_SetString(KvExc_ValueError, "sleep length must be non-negative");
        return nullptr;
    }
    if (sleepFor(ns) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The flag of an entry must match the parameters of its function: METH_VECTOR functions take an
// argument array and a count, the METH_ZEROARGS and METH_ONEARG ones a single object. The null
// entry ends the table.
KvMethodEntry timeMethods[] = {
    {"time", KV_CFUNC(timeTime), METH_ZEROARGS,
     "Return the current time in seconds since the Epoch.\n\n"
     "Fractions of a second may be present if the system clock provides them."},
    {"time_ns", KV_CFUNC(timeTimeNs), METH_ZEROARGS,
     "Return the current time in nanoseconds since the Epoch."},
    {"sleep", KV_CFUNC(timeSleep), METH_ONEARG,
     "sleep($module, seconds, /)\n--\n\nDelay execution for a given number of seconds.\n\n"
     "The argument may be a floating-point number for subsecond precision."},
    {"gmtime", KV_CFUNC(gmtime), METH_VECTOR,
     "gmtime($module, seconds=None, /)\n--\n\nConvert seconds since the Epoch to a time tuple expressing UTC.\n\n"
     "The tuple is (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec, tm_wday, tm_yday, tm_isdst).\n"
     "When seconds is not given, the current time is used."},
    {"localtime", KV_CFUNC(localtime), METH_VECTOR,
     "localtime($module, seconds=None, /)\n--\n\n"
     "Convert seconds since the Epoch to a time tuple expressing local time.\n\n"
     "The tuple is (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec, tm_wday, tm_yday, tm_isdst).\n"
     "When seconds is not given, the current time is used."},
    {"asctime", KV_CFUNC(asctime), METH_VECTOR,
     "Convert a time tuple to a string, e.g. 'Sat Jun 06 16:26:11 1998'.\n\n"
     "When the time tuple is not given, the current time as returned by localtime() is used."},
    {"ctime", KV_CFUNC(ctime), METH_VECTOR,
     "ctime($module, seconds=None, /)\n--\n\nConvert a time in seconds since the Epoch to a string in local time.\n\n"
     "This is equivalent to asctime(localtime(seconds)). When seconds is not given, the current\n"
     "time is used."},
    {"mktime", KV_CFUNC(mktime), METH_ONEARG,
     "mktime($module, time_tuple, /)\n--\n\nConvert a time tuple in local time to seconds since the Epoch.\n\n"
     "The result is a floating-point number, for compatibility with time()."},
    {"strftime", KV_CFUNC(strftime), METH_ARGTUPLE, kStrftimeDoc},
    {"strptime", KV_CFUNC(strptime), METH_ARGTUPLE, kStrptimeDoc},
    {"monotonic", KV_CFUNC(timeMonotonic), METH_ZEROARGS,
     "Monotonic clock, cannot go backward."},
    {"monotonic_ns", KV_CFUNC(timeMonotonicNs), METH_ZEROARGS,
     "Monotonic clock, cannot go backward, as nanoseconds."},
    {"process_time", KV_CFUNC(timeProcessTime), METH_ZEROARGS,
     "Process time for profiling.\n\nThe sum of the kernel and user-space CPU time."},
    {"process_time_ns", KV_CFUNC(timeProcessTimeNs), METH_ZEROARGS,
     "Process time for profiling as nanoseconds.\n\nThe sum of the kernel and user-space CPU time."},
    {"thread_time", KV_CFUNC(timeThreadTime), METH_ZEROARGS,
     "Thread time for profiling.\n\nThe sum of the kernel and user-space CPU time."},
    {"thread_time_ns", KV_CFUNC(timeThreadTimeNs), METH_ZEROARGS,
     "Thread time for profiling as nanoseconds.\n\nThe sum of the kernel and user-space CPU time."},
    {"perf_counter", KV_CFUNC(timePerfCounter), METH_ZEROARGS,
     "Performance counter for benchmarking."},
    {"perf_counter_ns", KV_CFUNC(timePerfCounterNs), METH_ZEROARGS,
     "Performance counter for benchmarking as nanoseconds."},
    {"get_clock_info", KV_CFUNC(getClockInfo), METH_ONEARG,
     "get_clock_info($module, name, /)\n--\n\nGet information of the specified clock."},
    {nullptr, nullptr, 0, nullptr},
};

const char kModuleDoc[] =
    "This module provides various functions to manipulate time values.\n\n"
    "There are two standard representations of time.  One is the number\n"
    "of seconds since the Epoch, in UTC (a.k.a. GMT).  It may be an integer\n"
    "or a floating-point number (to represent fractions of seconds).\n"
    "The epoch is the point where the time starts, the return value of time.gmtime(0).\n"
    "It is January 1, 1970, 00:00:00 (UTC) on all platforms.\n\n"
    "The other representation is a tuple of 9 integers giving local time.\n"
    "The tuple items are:\n"
    "  year (including century, e.g. 1998)\n"
    "  month (1-12)\n"
    "  day (1-31)\n"
    "  hours (0-23)\n"
    "  minutes (0-59)\n"
    "  seconds (0-59)\n"
    "  weekday (0-6, Monday is 0)\n"
    "  Julian day (day in the year, 1-366)\n"
    "  DST (Daylight Savings Time) flag (-1, 0 or 1)\n"
    "If the DST flag is 0, the time is given in the regular time zone;\n"
    "if it is 1, the time is given in the DST time zone;\n"
    "if it is -1, mktime() should guess based on the date and time.\n";

int timeExec(KvObject *module) noexcept {
    if (addZoneAttributes(module) < 0) return -1;
    if (KvModule_AddIntConstant(module, "_STRUCT_TM_ITEMS", 11) < 0) return -1;
    TimeState *st = stateOf(module);
    if (st == nullptr || addStructTimeType(module, st) < 0) return -1;
    // The high-resolution flag is tried on a throwaway timer, because systems that do not know it
    // refuse to create one. Success stores the flag and failure stores 0, so later execs skip the
    // probe. Execs running at once may each probe, and each closes its own handle.
    if (timerFlags.load() == -1) {
        HANDLE probe = win::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                   TIMER_ALL_ACCESS);
        if (probe != nullptr) win::CloseHandle(probe);
        timerFlags.store(probe != nullptr ? static_cast<int32_t>(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) : 0);
    }
    return 0;
}

// The collector must see the reference to struct_time, or a cycle through that type could not be
// found. The state may be null here, so it is tested first.
int timeTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<TimeState *>(KvModule_GetState_DuringGC(module));
    if (st != nullptr) Kv_VISIT(st->struct_time);
    return 0;
}

int timeClear(KvObject *module) noexcept {
    auto *st = static_cast<TimeState *>(KvModule_GetState_DuringGC(module));
    if (st != nullptr) Kv_CLEAR(st->struct_time);
    return 0;
}

// Freeing reuses the clear step. Kv_CLEAR leaves null behind, so it does no harm if the collector
// has cleared the state before.
void timeFree(void *module) noexcept { timeClear(static_cast<KvObject *>(module)); }

KvABIInfo timeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot runs for each new module object. Interpreters with their own locks can load the
// module side by side because struct_time is kept per instance and timerFlags is atomic.
KvSlotEntry timeSlots[] = {
    {Kv_mod_abi, &timeAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(timeExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef timeModuleDef = {KvModuleDef_HEAD_INIT, "time", kModuleDoc, sizeof(TimeState), timeMethods,
                             timeSlots, timeTraverse, timeClear, timeFree};

}  // namespace
}  // namespace kv::timemod

extern "C" KV_EXPORT KvObject *KvInit_time(void) noexcept { return KvModuleDef_Init(&kv::timemod::timeModuleDef); }
