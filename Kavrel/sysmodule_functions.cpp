// Kavrel/sysmodule_functions.cpp: the functions of the sys module and of sys._jit.
// Most are thin windows onto interpreter or thread state; the frame walk, object sizes,
// the Windows version record and the asynchronous-generator hooks carry real logic.

#include "sysmodule_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "structseq.h"
#include "funcobject.h"
#include "import.h"
#include "kvrun.h"
#include "internal/audit.h"
#include "internal/dict.h"
#include "internal/errors.h"
#include "internal/eval_entry.h"
#include "internal/eval_names.h"
#include "internal/frame.h"
#include "internal/freelist.h"
#include "internal/gc.h"
#include "internal/getargs.h"
#include "internal/late_bound.h"
#include "internal/obmalloc.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/sysmodule.h"
#include "internal/unicode.h"
#include "internal/codecs.h"
#include "../windows/winapi.h"
#include "../windows/winapi_system.h"

using kv::Ref;

namespace kv::sys {
namespace {

// A method has to give back a reference that its caller will own, or null with an exception
// pending. This helper and the next cover the None and bool results, so a method can end with them
// directly; a bare null in their place would be read as a failure.
KvObject *none() { Kv_RETURN_NONE; }
// The two bool singletons are shared objects, so each result takes its own reference for the
// caller to drop.
KvObject *boolObj(bool b) { return Kv_NewRef(b ? Kv_True : Kv_False); }

/// C int from an int object; OverflowError with the shared text when out of range.
bool toInt(KvObject *obj, int *out) {
    // A result of -1 is both a legal value and the error mark, so the pending exception decides.
    // For the int -1 nothing is pending, the range test passes and *out becomes -1.
    long long v = KvLong_AsLongLong(obj);
    if (v == -1 && KvErr_Occurred()) {
        // The wider conversion has its own overflow message. It is replaced here so that 2**70,
        // which fails in the conversion, and 2**31, which fails only in the range test below, give
        // the same text. Other exceptions are left as they are.
        if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
            KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        }
        return false;
    }
    // A long long holds values that a C int does not: 2147483648 gets this far without an error
    // and is refused here.
    if (v > INT_MAX || v < INT_MIN) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large to convert to C int");
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// Checks the type before the range, so a float or a str gets the bad-argument error and is never
// converted. On false an exception is pending and *out is untouched, so the caller only has to
// return null. The display text is how the error message refers to the argument.
bool intArg(const char *fname, const char *display, KvObject *obj, int *out) {
    if (!KvLong_Check(obj)) {
        _KvArg_BadArgument(fname, display, "int", obj);
        return false;
    }
    return toInt(obj, out);
}

// ---- simple state windows ----

KvObject *clearInternalCaches(KvObject *, KvObject *) { return none(); }

KvObject *clearTypeCache(KvObject *, KvObject *) {
    // A warning filter may turn this deprecation into an exception. The call then returns a
    // negative number, and null must go back to the caller so that the exception is raised.
    if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                         "sys._clear_type_cache() is deprecated and scheduled for removal in a future "
                         "version. Use sys._clear_internal_caches() instead.") < 0)
        return nullptr;
    return none();
}

KvObject *currentFrames(KvObject *, KvObject *) { return _KvThread_CurrentFrames(); }

KvObject *currentExceptions(KvObject *, KvObject *) { return _KvThread_CurrentExceptions(); }

/// The innermost handled-exception entry that has a value (or the outermost one).
KvErrStackItem *handledEntry(KvThreadState *tstate) {
    // Entries form a chain from the innermost handler outward. With a chain of A (no value) then B
    // (value) the result is B. If no entry has a value, the last one is returned with a null
    // exc_value, so callers must test the value as well as the item.
    KvErrStackItem *item = tstate->exc_info;
    while (item != nullptr && item->exc_value == nullptr && item->previous_item != nullptr)
        item = item->previous_item;
    return item;
}

KvObject *exception(KvObject *, KvObject *) {
    // No handled exception shows up either as a null value or as None, and both come out as None.
    // The entry keeps its own reference to the value, so a new one is taken for the result.
    KvErrStackItem *item = handledEntry(_KvThreadState_GET());
    KvObject *value = item != nullptr ? item->exc_value : nullptr;
    return Kv_NewRef(value != nullptr ? value : Kv_None);
}

// Only the value is stored; type and traceback are derived from it, so the three parts of the
// tuple belong together. The entry is picked by the same walk as in exception(), which keeps the
// two functions in agreement.
KvObject *excInfo(KvObject *, KvObject *) {
    KvErrStackItem *item = handledEntry(_KvThreadState_GET());
    KvObject *value = item != nullptr ? item->exc_value : nullptr;
    if (value == nullptr || value == Kv_None) return KvTuple_Pack(3, Kv_None, Kv_None, Kv_None);
    // A handled value that native code set need not be an exception: it has no traceback.
    Ref tb{KvExceptionInstance_Check(value) ? KvException_GetTraceback(value) : nullptr};
    // The tuple takes its own references to its members, so the borrowed type and value can be
    // passed as they are, and tb is released by its Ref on return.
    return KvTuple_Pack(3, reinterpret_cast<KvObject *>(Kv_TYPE(value)), value, tb ? tb.get() : Kv_None);
}

// Ending the program is an ordinary exception here: SystemExit is left pending and null is
// returned on every path, so callers up the stack can still run their cleanup or catch it. Without
// an argument the status is None.
KvObject *exit(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("exit", nargs, 0, 1)) return nullptr;
    KvErr_SetObject(KvExc_SystemExit, nargs == 1 ? args[0] : Kv_None);
    return nullptr;
}

KvObject *getdefaultencoding(KvObject *, KvObject *) { return KvUnicode_FromString("utf-8"); }

KvObject *getallocatedblocks(KvObject *, KvObject *) {
    // The count is taken over the whole runtime, not just the calling interpreter.
    return KvLong_FromLongLong(_KvMem_CountAllBlocks(&_KvRuntime));
}

KvObject *getunicodeinternedsize(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"_only_immortal", nullptr};
    int onlyImmortal = 0;
    // The dollar sign makes _only_immortal keyword-only, and p accepts an object of any type by
    // its truth value. Without the flag, the size of this interpreter's interned dictionary is
    // reported.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$p:getunicodeinternedsize", const_cast<char **>(kwlist),
                                     &onlyImmortal))
        return nullptr;
    if (onlyImmortal) return KvLong_FromSsize_t(_KvUnicode_CountImmortalInterned());
    // The dictionary pointer may be null, which counts as zero strings.
    KvObject *interned = _KvInterpreterState_GET()->unicode.interned;
    return KvLong_FromSsize_t(interned != nullptr ? KvDict_Size(interned) : 0);
}

// Builds a str from a zero-terminated wide string of the configuration. A null pointer means that
// no encoding was configured and yields "utf-8", so this fallback suits encoding names only.
KvObject *wideText(const Kv_wchar *s) {
    if (s == nullptr) return KvUnicode_FromString("utf-8");
    // The length is counted by hand because Kv_wchar is the type of u"" literals, and the host's
    // wcslen works on wchar_t, which can have another width.
    Kv_ssize_t n = 0;
    while (s[n] != 0) n++;
    return KvUnicode_FromWideChar(s, n);
}

KvObject *getfilesystemencoding(KvObject *, KvObject *) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    KvObject *s = wideText(interp->config.filesystem_encoding);
    if (s == nullptr) return nullptr;
    // Interning may swap s for an equal string that is already interned, which is why it takes the
    // address. The pointer to return is the one in s after the call, not the one built before it.
    _KvUnicode_InternImmortal(interp, &s);
    return s;
}

KvObject *getfilesystemencodeerrors(KvObject *, KvObject *) {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    const Kv_wchar *errors = interp->config.filesystem_errors;
    // The null case has to be handled before wideText is called, as its own fallback is the name
    // of an encoding and not of an error handler.
    KvObject *s = errors != nullptr ? wideText(errors) : KvUnicode_FromString("surrogatepass");
    if (s == nullptr) return nullptr;
    _KvUnicode_InternImmortal(interp, &s);
    return s;
}

KvObject *getrefcount(KvObject *, KvObject *obj) {
    // The count is read as 32 unsigned bits, so one with the top bit set is reported as a large
    // positive number: 0x80000000 gives 2147483648 and not a negative value.
    return KvLong_FromUnsignedLong(static_cast<uint32_t>(obj->ob_refcount));
}

KvObject *isImmortal(KvObject *, KvObject *obj) {
    // An object counts as immortal when bit 31 of its count is set. A count of 5 gives False;
    // 0x80000000 and everything above it in 32 bits gives True.
    return boolObj((static_cast<uint32_t>(obj->ob_refcount) & 0x80000000u) != 0);
}

KvObject *getrecursionlimit(KvObject *, KvObject *) {
    return KvLong_FromLong(_KvInterpreterState_GET()->recursion_limit);
}

KvObject *getsizeof(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"object", "default", nullptr};
    KvObject *obj = nullptr;
    KvObject *dflt = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:getsizeof", const_cast<char **>(kwlist), &obj, &dflt))
        return nullptr;
    Kv_ssize_t size = _KvSys_GetSizeOf(obj);
    // A size of -1 is a failure only with an exception pending. The default replaces a TypeError
    // alone, which is what _KvSys_GetSizeOf raises for a type without __sizeof__. A ValueError for
    // a negative size, for example, still reaches the caller even if a default was given.
    if (size == -1 && KvErr_Occurred()) {
        if (dflt != nullptr && KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            // The parser hands out borrowed references, so the default needs one of its own before
            // it is returned.
            return Kv_NewRef(dflt);
        }
        return nullptr;
    }
    return KvLong_FromSsize_t(size);
}

/// The next outer complete frame, or null.
KvEvalFrame *outerComplete(KvEvalFrame *f) {
    // The step to the previous frame comes first, so f itself is never the result. f must not be
    // null.
    f = f->previous;
    while (f != nullptr && _KvFrame_IsUnfinished(f)) f = f->previous;
    return f;
}

// Depth counts complete frames only. With A (current), U (unfinished) and B on the stack, depth 0
// gives A, depth 1 gives B, and depth 2 runs off the end and raises ValueError.
KvObject *getframe(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("_getframe", nargs, 0, 1)) return nullptr;
    int depth = 0;
    if (nargs == 1 && !intArg("_getframe", "argument", args[0], &depth)) return nullptr;
    KvThreadState *tstate = _KvThreadState_GET();
    // The current frame may itself be unfinished, so the walk first moves to a complete one.
    // Otherwise depth 0 could hand out a frame that is not ready to be seen.
    KvEvalFrame *f = tstate->current_frame;
    while (f != nullptr && _KvFrame_IsUnfinished(f)) f = f->previous;
    // A negative depth never enters this loop and so acts like 0. The null test stops the walk at
    // the end of the stack, whatever depth is left over.
    for (; depth > 0 && f != nullptr; depth--) f = outerComplete(f);
    if (f == nullptr) {
        KvErr_SetString(KvExc_ValueError, "call stack is not deep enough");
        return nullptr;
    }
    // The returned frame object is borrowed. The next step takes a reference before the audit
    // hooks run, since they are free to execute code, and that same reference becomes the result.
    KvObject *fo = _KvFrame_EnsureFrameObject(f);
    if (fo == nullptr) return nullptr;
    Ref frame = Ref::borrow(fo);
    // The event carries the frame itself, so it can only be raised once the frame has been found.
    // A hook that objects makes the call fail, and the Ref drops the frame.
    if (KvSys_Audit("sys._getframe", "(O)", frame.get()) < 0) return nullptr;
    return frame.release();
}

KvObject *getframemodulename(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"depth", nullptr};
    KvObject *depthObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|O:_getframemodulename", const_cast<char **>(kwlist),
                                     &depthObj))
        return nullptr;
    int depth = 0;
    if (depthObj != nullptr && !intArg("_getframemodulename", "argument 'depth'", depthObj, &depth)) return nullptr;
    // Unlike in _getframe, the event comes before the walk and carries the depth, so hooks are
    // told even when no such frame exists.
    if (KvSys_Audit("sys._getframemodulename", "(i)", depth) < 0) return nullptr;
    // The order inside the loop condition matters: for an unfinished frame the first half is true
    // and depth is not decremented. With A, U (unfinished) and B, depth 1 is used up on A, U is
    // passed for free and the walk stops at B. Swapping the halves would count U as a level.
    KvEvalFrame *f = _KvThreadState_GET()->current_frame;
    while (f != nullptr && (_KvFrame_IsUnfinished(f) || depth-- > 0)) f = f->previous;
    // Running off the stack gives None here, where _getframe raises ValueError. A frame without a
    // function is treated in the same way.
    if (f == nullptr || kvRefIsNull(f->func_ref)) return none();
    KvObject *func = kvRefObject(f->func_ref);
    if (func == Kv_None || !KvFunction_Check(func)) return none();
    KvObject *module = KvFunction_GetModule(func);
    // A function with no module is not an error for the caller, so whatever exception the lookup
    // left is dropped. A pending exception next to a None result would break the calling
    // convention.
    if (module == nullptr) {
        KvErr_Clear();
        return none();
    }
    return Kv_NewRef(module);
}

// The product version of the system's own kernel library, read from its version resource, as
// (major, minor, build); null when any step fails (the caller falls back on the version record).
KvObject *kernelVersion() noexcept {
    // Null has two meanings for the caller. If a system call fails, no exception is set and the
    // version record can stand in; if building the tuple fails, an exception is pending.
    bool ok = false;
    uint32_t ms = 0, ls = 0;
    // The lock is released because these calls may read from disk. Until it is taken again no
    // object may be touched, which is why the buffer comes from the raw allocator and the tuple is
    // built after the block.
    Kv_BEGIN_ALLOW_THREADS
    DWORD saved = kv::win::GetLastError();
    Kv_wchar name[260];
    kv::win::HMODULE kernel = kv::win::GetModuleHandleW(u"kernel32.dll");
    // A size of 0 stands for failure of any step so far: no module handle, no file name or no
    // version resource. It leaves data null, and the test below then skips the rest.
    DWORD size = kernel && kv::win::GetModuleFileNameW(kernel, name, 260) ? kv::win::GetFileVersionInfoSizeW(name, nullptr)
                                                                            : 0;
    void *data = size ? KvMem_RawMalloc(size) : nullptr;
    void *root = nullptr;
    kv::win::UINT length = 0;
    // The fixed part of the resource: signature, layout version, file version (2 words), then
    // the product version, most significant half first.
    if (data && kv::win::GetFileVersionInfoW(name, 0, size, data) &&
        kv::win::VerQueryValueW(data, u"\\", &root, &length) && root && length >= 24) {
        // The length test guarantees 24 bytes, which just covers the two 4-byte words at offsets
        // 16 and 20. They are copied out here because root points into data, which is freed below.
        memcpy(&ms, static_cast<char *>(root) + 16, 4);
        memcpy(&ls, static_cast<char *>(root) + 20, 4);
        ok = true;
    }
    KvMem_RawFree(data);
    // The calls above may change the thread's last error. It is put back so that this probe leaves
    // no trace for code that reads GetLastError later.
    kv::win::SetLastError(saved);
    Kv_END_ALLOW_THREADS
    if (!ok) return nullptr;
    // Each word packs two 16-bit numbers. With ms = 0x000A0000 and ls = 0x585D0000 the result is
    // (10, 0, 22621). The low half of ls is not reported.
    return Kv_BuildValue("(iii)", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF), static_cast<int>(ls >> 16));
}

// The record is built once and kept as an attribute of the module; later calls return the stored
// object. Nothing is stored unless all fields were built, so a failed call can simply be repeated.
KvObject *getwindowsversion(KvObject *module, KvObject *) {
    KvObject *cached = nullptr;
    // A missing attribute is no error and leaves cached null; a negative result means that the
    // lookup itself failed.
    if (KvObject_GetOptionalAttrString(module, "_cached_windows_version", &cached) < 0) return nullptr;
    Ref cachedRef{cached};
    // Program code can assign to this attribute, so the stored object is returned only if it has
    // the right type. Anything else is released by cachedRef and replaced by a fresh record.
    if (cached != nullptr && KvType_IsSubtype(Kv_TYPE(cached), &windowsVersionType)) return cachedRef.release();
    KvErr_Clear();
    kv::win::OSVERSIONINFOEXW info{};
    // GetVersionExW reads this field to learn which form of the structure it was given, so it must
    // be filled in before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (!kv::win::GetVersionExW(&info)) return KvErr_SetFromWindowsErr(static_cast<int>(kv::win::GetLastError()));
    Ref record{KvStructSequence_New(&windowsVersionType)};
    if (!record) return nullptr;
    // Where the kernel library tells no version, the record's own numbers stand for it.
    KvObject *platformVersion = kernelVersion();
    // Only a null without a pending exception means that the version could not be found. With an
    // exception pending, platformVersion stays null and is caught together with the other fields
    // below.
    if (!platformVersion && !KvErr_Occurred())
        platformVersion = Kv_BuildValue("(kkk)", static_cast<unsigned long>(info.dwMajorVersion),
                                        static_cast<unsigned long>(info.dwMinorVersion),
                                        static_cast<unsigned long>(info.dwBuildNumber));
    // The order must match the field order of windowsVersionType, since the items are stored by
    // index. All of them are created before any is checked.
    KvObject *items[11] = {
        KvLong_FromUnsignedLong(info.dwMajorVersion),
        KvLong_FromUnsignedLong(info.dwMinorVersion),
        KvLong_FromUnsignedLong(info.dwBuildNumber),
        KvLong_FromUnsignedLong(info.dwPlatformId),
        KvUnicode_FromWideChar(info.szCSDVersion, -1),
        KvLong_FromLong(info.wServicePackMajor),
        KvLong_FromLong(info.wServicePackMinor),
        KvLong_FromLong(info.wSuiteMask),
        KvLong_FromLong(info.wProductType),
        platformVersion,
        KvUnicode_FromString("Desktop"),
    };
    bool okAll = true;
    for (int i = 0; i < 11; i++) {
        if (items[i] == nullptr) okAll = false;
        // Each slot takes over the reference to its item. The loop therefore runs to the end even
        // after a null was seen: every item that was created gets an owner, and dropping the
        // record frees them all.
        KvStructSequence_SetItem(record.get(), i, items[i]);
    }
    if (!okAll) return nullptr;
    // Storing takes a separate reference, so the one in record is still there to be returned.
    if (KvObject_SetAttrString(module, "_cached_windows_version", record.get()) < 0) return nullptr;
    return record.release();
}

// An interned string is shared by all users of equal text, so only exact str objects qualify. An
// instance of a subclass passes the first check and is refused by the second with its own message.
KvObject *intern(KvObject *, KvObject *s) {
    if (!KvUnicode_Check(s)) {
        _KvArg_BadArgument("intern", "argument", "str", s);
        return nullptr;
    }
    if (!KvUnicode_CheckExact(s)) {
        KvErr_Format(KvExc_TypeError, "can't intern %.400s", Kv_TYPE(s)->tp_name);
        return nullptr;
    }
    // Interning may replace result by an equal string interned earlier and drop the reference it
    // was given. The argument is only borrowed, so a reference is taken first.
    KvObject *result = Kv_NewRef(s);
    _KvUnicode_InternMortal(_KvInterpreterState_GET(), &result);
    return result;
}

KvObject *isInterned(KvObject *, KvObject *s) {
    if (!KvUnicode_Check(s)) {
        _KvArg_BadArgument("_is_interned", "argument", "str", s);
        return nullptr;
    }
    // The state is a number that can tell several kinds of interning apart; any kind but zero
    // counts as interned.
    return boolObj(_KvUnicode_INTERNED(s) != 0);
}

KvObject *isFinalizing(KvObject *, KvObject *) {
    // Only whether the pointer is null matters, and nothing is read through it, so the relaxed
    // load needs no ordering with other memory.
    return boolObj(_KvRuntime.finalizing.load(std::memory_order_relaxed) != nullptr);
}

KvObject *setswitchinterval(KvObject *, KvObject *arg) {
    // An exact float is read directly; anything else goes through the general conversion, which
    // can fail. A real -1.0 has no exception pending, passes the next test and is refused as not
    // positive.
    double interval = KvFloat_CheckExact(arg) ? KvFloat_AS_DOUBLE(arg) : KvFloat_AsDouble(arg);
    if (interval == -1.0 && KvErr_Occurred()) return nullptr;
    // NaN fails every comparison, so it is refused here with the non-positive values.
    if (!(interval > 0.0)) {
        KvErr_SetString(KvExc_ValueError, "switch interval must be strictly positive");
        return nullptr;
    }
    // The interval is kept as whole microseconds: 0.005 seconds is stored as 5000, and
    // getswitchinterval turns that back into 0.005. The fraction is cut off, so the value read
    // back can be slightly smaller than the one set.
    double us = interval * 1.0e6;
    // A value too large for the 32-bit count saturates rather than wrapping to a tiny one.
    _KvInterpreterState_GET()->switch_interval_us = us >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(us);
    return none();
}

KvObject *getswitchinterval(KvObject *, KvObject *) {
    // Because the setter saturates at 4294967295 microseconds, the largest interval that can be
    // reported is about 4295 seconds.
    return KvFloat_FromDouble(1e-6 * _KvInterpreterState_GET()->switch_interval_us);
}

KvObject *getprofile(KvObject *, KvObject *) {
    KvObject *p = _KvThreadState_GET()->c_profileobj;
    // The slot is null while no profile function is set. That must come out as None, since a null
    // result without an exception is not allowed.
    return Kv_NewRef(p != nullptr ? p : Kv_None);
}

KvObject *gettrace(KvObject *, KvObject *) {
    KvObject *t = _KvThreadState_GET()->c_traceobj;
    return Kv_NewRef(t != nullptr ? t : Kv_None);
}

// The checks go from the argument to the state of the thread, and the limit changes only after all
// have passed, so a refused call leaves the old limit in force.
KvObject *setrecursionlimit(KvObject *, KvObject *arg) {
    int limit = 0;
    if (!intArg("setrecursionlimit", "argument", arg, &limit)) return nullptr;
    if (limit < 1) {
        KvErr_SetString(KvExc_ValueError, "recursion limit must be greater or equal than 1");
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // The remaining count goes down with each level, so the difference is the depth in use now.
    // With a limit of 1000 and 940 left the depth is 60: a new limit of 60 is refused and 61 is
    // accepted. A lower one would leave the running thread already past its limit.
    int depth = tstate->recursion_limit - tstate->recursion_remaining;
    if (depth >= limit) {
        KvErr_Format(KvExc_RecursionError,
                     "cannot set the recursion limit to %i at the recursion depth %i: the limit is too low",
                     limit, depth);
        return nullptr;
    }
    Kv_SetRecursionLimit(limit);
    return none();
}

// While a trace function runs, the tracing count is not zero and keeps it from being traced
// itself. Setting the count to 0 for this one call lets the called function be traced, which
// allows a debugger to step into code it runs itself.
KvObject *callTracing(KvObject *, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("call_tracing", nargs, 2, 2)) return nullptr;
    if (!KvTuple_Check(args[1])) {
        _KvArg_BadArgument("call_tracing", "argument 2", "tuple", args[1]);
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    int32_t saved = tstate->tracing;
    tstate->tracing = 0;
    KvObject *result = KvObject_Call(args[0], args[1], nullptr);
    // There is no early return between saving and restoring, so the count is put back when the
    // call fails too. A null result is passed on with its exception still pending.
    tstate->tracing = saved;
    return result;
}

// One line per free list of this interpreter: how many recycled objects wait in it and the
// size each one occupies, its collector pre-header included.
void printFreeListStats(FILE *out) {
    const KvFreeLists &lists = _KvInterpreterState_GET()->freelists;
    auto line = [out](const KvFreeList &list, const char *label, Kv_ssize_t size) {
        _KvObmalloc_PrintBlockStat(out, static_cast<int>(list.count), label, size);
    };
    // A block consists of the collector's header (if the type has one), the fixed part and room
    // for the items. The sizes come from the type objects, so these lines follow a change of
    // layout by themselves.
    auto blockSize = [](const KvTypeObject *tp, Kv_ssize_t items) {
        return static_cast<Kv_ssize_t>(kv::gcPreHeaderSize(tp)) + tp->tp_basicsize + items * tp->tp_itemsize;
    };
    line(lists.dicts, "free KvDictObject", blockSize(&KvDict_Type, 0));
    // A keys block is not an object with a type to ask, so its plain structure size is used.
    line(lists.dictkeys, "free KvDictKeysObject", static_cast<Kv_ssize_t>(sizeof(KvDictKeysObject)));
    line(lists.floats, "free KvFloatObject", blockSize(&KvFloat_Type, 0));
    line(lists.lists, "free KvListObject", blockSize(&KvList_Type, 0));
    // There is one list for each tuple length, starting at length 1, so length n sits at index n -
    // 1: the 3-item tuples are counted by tuples[2] and priced with three items.
    for (int n = 1; n <= KV_TUPLE_FREELIST_SIZES; n++) {
        char label[48];
        std::snprintf(label, sizeof label, "free %d-sized KvTupleObject", n);
        line(lists.tuples[n - 1], label, blockSize(&KvTuple_Type, n));
    }
}

// The output goes to the C stream stderr, not to the object in sys.stderr, so replacing that
// object does not redirect it. The empty line appears only if the allocator reports that it
// printed something.
KvObject *debugmallocstats(KvObject *, KvObject *) {
    if (_KvObject_DebugMallocStats(stderr)) std::fputc('\n', stderr);
    printFreeListStats(stderr);
    std::fflush(stderr);
    return none();
}

KvObject *setCoroutineOriginTrackingDepth(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"depth", nullptr};
    int depth = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&:set_coroutine_origin_tracking_depth",
                                     const_cast<char **>(kwlist), _KvArg_IntConverter, &depth))
        return nullptr;
    // The converter accepts any C int, so negative depths have to be refused separately. The
    // setting belongs to the calling thread and does not affect others.
    if (depth < 0) {
        KvErr_SetString(KvExc_ValueError, "depth must be >= 0");
        return nullptr;
    }
    _KvThreadState_GET()->coro_origin_depth = depth;
    return none();
}

KvObject *getCoroutineOriginTrackingDepth(KvObject *, KvObject *) {
    return KvLong_FromLong(_KvThreadState_GET()->coro_origin_depth);
}

/// Clears one asynchronous-generator hook after auditing that.
int clearAsyncgenHook(KvObject **slot, const char *event) {
    // The event comes first, so a hook that objects leaves the slot as it was. Kv_CLEAR then
    // empties the slot before it drops the reference, as the old hook's destruction may run code
    // that looks at the slot.
    if (KvSys_Audit(event, nullptr) < 0) return -1;
    Kv_CLEAR(*slot);
    return 0;
}

// Each argument has three cases: left out (null) keeps the hook, None clears it and a callable
// replaces it. Both are checked before either slot is touched, so a wrong type for one cannot
// leave the other changed.
KvObject *setAsyncgenHooks(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"firstiter", "finalizer", nullptr};
    KvObject *firstiter = nullptr;
    KvObject *finalizer = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OO:set_asyncgen_hooks", const_cast<char **>(kwlist),
                                     &firstiter, &finalizer))
        return nullptr;
    if (finalizer != nullptr && finalizer != Kv_None && !KvCallable_Check(finalizer)) {
        KvErr_Format(KvExc_TypeError, "callable finalizer expected, got %.50s", Kv_TYPE(finalizer)->tp_name);
        return nullptr;
    }
    if (firstiter != nullptr && firstiter != Kv_None && !KvCallable_Check(firstiter)) {
        KvErr_Format(KvExc_TypeError, "callable firstiter expected, got %.50s", Kv_TYPE(firstiter)->tp_name);
        return nullptr;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // Replacing the hook drops the slot's reference, so a separate one is held here. It keeps the
    // old finalizer alive until it is certain that it will not be put back.
    Ref savedFinalizer = Ref::borrow(tstate->async_gen_finalizer);
    if (finalizer == Kv_None) {
        if (clearAsyncgenHook(&tstate->async_gen_finalizer, "sys.set_asyncgen_hook_finalizer") < 0) return nullptr;
    } else if (finalizer != nullptr && _KvEval_ReplaceAsyncGenFinalizerHook(finalizer) < 0) {
        return nullptr;
    }
    int r = 0;
    if (firstiter == Kv_None) r = clearAsyncgenHook(&tstate->async_gen_firstiter, "sys.set_asyncgen_hook_firstiter");
    else if (firstiter != nullptr) r = _KvEval_ReplaceAsyncGenFirstIterHook(firstiter);
    // The finalizer is changed first, so it is the one to undo when the firstiter step fails. The
    // saved reference moves into the slot. If no finalizer was passed, this merely stores the same
    // value again.
    if (r < 0) {
        // Either both hooks change or neither does.
        Kv_XSETREF(tstate->async_gen_finalizer, savedFinalizer.release());
        return nullptr;
    }
    return none();
}

KvObject *getAsyncgenHooks(KvObject *, KvObject *) {
    KvThreadState *tstate = _KvThreadState_GET();
    Ref record{KvStructSequence_New(&asyncgenHooksType)};
    if (!record) return nullptr;
    KvObject *first = tstate->async_gen_firstiter;
    KvObject *fin = tstate->async_gen_finalizer;
    // The record takes over the reference it is given, hence the new one for each hook. Index 0 is
    // firstiter and index 1 is finalizer, the reverse of the order in which the setter applies
    // them.
    KvStructSequence_SetItem(record.get(), 0, Kv_NewRef(first != nullptr ? first : Kv_None));
    KvStructSequence_SetItem(record.get(), 1, Kv_NewRef(fin != nullptr ? fin : Kv_None));
    return record.release();
}

// Every path ends in an exception. The argument is still checked first, so a wrong type or an
// embedded null is reported as such, and only a well-formed name gets the message that the
// trampoline is not available.
KvObject *activateStackTrampoline(KvObject *, KvObject *backend) {
    if (!KvUnicode_Check(backend)) {
        _KvArg_BadArgument("activate_stack_trampoline", "argument", "str", backend);
        return nullptr;
    }
    Kv_ssize_t len = 0;
    const char *text = KvUnicode_AsUTF8AndSize(backend, &len);
    if (text == nullptr) return nullptr;
    // strlen stops at the first zero byte while len counts them all. For "ab\0c" the two are 2 and
    // 4, which shows that the text cannot be used as a C string.
    if (static_cast<size_t>(len) != std::strlen(text)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    KvErr_SetString(KvExc_ValueError, "perf trampoline not available");
    return nullptr;
}

KvObject *deactivateStackTrampoline(KvObject *, KvObject *) { return none(); }
KvObject *isStackTrampolineActive(KvObject *, KvObject *) { return boolObj(false); }

// Returns a reference into the interpreter, not a copy, so it must not outlive that interpreter.
// Without a thread state there is nowhere to raise an exception, so the process is stopped; the
// message names _Kv_GetConfig rather than this function.
const KvConfig &configOrDie() {
    KvThreadState *tstate = _KvThreadState_GET();
    if (tstate == nullptr) _Kv_FatalErrorFunc("_Kv_GetConfig", kKvNoTstateMessage);
    return tstate->interp->config;
}

// Only a positive setting counts as enabled; zero and negative values both give False.
KvObject *isRemoteDebugEnabled(KvObject *, KvObject *) { return boolObj(configOrDie().remote_debug > 0); }

// The script path is taken through several forms: a str or bytes object, then bytes for the target
// process, and a wide and a host form used only for the file check. Nothing is sent until that
// check has passed.
KvObject *remoteExec(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"pid", "script", nullptr};
    int pid = 0;
    KvObject *script = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&O:remote_exec", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter, &pid, &script))
        return nullptr;
    Ref path;
    // str and bytes are used as they are. Any other object has to supply its path through the file
    // system protocol, and its failure to do so is the error reported.
    if (KvUnicode_Check(script) || KvBytes_Check(script)) {
        path = Ref::borrow(script);
    } else {
        path.reset(KvOS_FSPath(script));
        if (!path) return nullptr;
    }
    Ref bytes;
    // The target receives the path as bytes. A str is encoded as UTF-8, which can fail, for
    // instance on a lone surrogate; bytes are passed on unchanged.
    if (KvUnicode_Check(path.get())) bytes.reset(KvUnicode_AsUTF8String(path.get()));
    else bytes = Ref::borrow(path.get());
    if (!bytes) return nullptr;
    // The event carries the caller's original object, not the converted path, and comes before the
    // file is looked at. A hook that objects thus prevents the file check as well as the sending.
    if (KvSys_Audit("sys.remote_exec", "iO", pid, script) < 0) return nullptr;
    // This points into the buffer of the bytes object, so bytes must stay alive until the script
    // has been sent at the end.
    const char *text = KvBytes_AS_STRING(bytes.get());
    // The path is in this system's notation ("C:\\..." or relative), as the target will open it;
    // the check looks at the host file it names.
    Ref unicode(KvUnicode_Check(path.get()) ? Ref::borrow(path.get())
                                            : Ref(KvUnicode_DecodeFSDefaultAndSize(text, KvBytes_GET_SIZE(bytes.get()))));
    if (!unicode) return nullptr;
    // The wide text comes from the interpreter's allocator and the host path from the C one. Each
    // must go back through its own function: KvMem_Free for wide, free for host.
    Kv_wchar *wide = KvUnicode_AsWideCharString(unicode.get(), nullptr);
    if (wide == nullptr) return nullptr;
    // Only the file's attributes are asked for, as the target opens it itself: a file that
    // exists is sent whatever its read rights, and a failure is told by its Windows error.
    char *host = kv::win::HostPathFromWide(wide);
    KvMem_Free(wide);
    struct stat st;
    DWORD code = 0;
    // A code of 0 means that the file was found. A null host path failed before any file was asked
    // for, so errno can only separate lack of memory from a path that cannot be mapped.
    if (host == nullptr) code = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_PATH_NOT_FOUND;
    else if (::stat(host, &st) != 0) code = kv::win::WinErrorFromHostPath(errno, host);
    // The path is still needed to translate the stat error above, so it is freed only now. It may
    // be null here, which free accepts.
    free(host);
    // A missing file and a missing directory on the way to it have different Windows codes but
    // give the same exception.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        KvErr_SetString(KvExc_FileNotFoundError, "Script file does not exist");
        return nullptr;
    }
    if (code == ERROR_ACCESS_DENIED) {
        KvErr_SetString(KvExc_PermissionError, "Script file cannot be read");
        return nullptr;
    }
    if (code != 0) {
        KvErr_SetFromWindowsErr(static_cast<int>(code));
        return nullptr;
    }
    if (_KvRemoteDebug_SendScript(pid, text) < 0) return nullptr;
    return none();
}

KvObject *getIntMaxStrDigits(KvObject *, KvObject *) {
    return KvLong_FromLong(_KvInterpreterState_GET()->int_max_str_digits);
}

KvObject *setIntMaxStrDigits(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"maxdigits", nullptr};
    int maxdigits = 0;
    // The converter stores a C int straight into maxdigits, so a value outside that range fails
    // while the arguments are parsed.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O&:set_int_max_str_digits", const_cast<char **>(kwlist),
                                     _KvArg_IntConverter,
                                     &maxdigits))
        return nullptr;
    if (_KvSys_ApplyIntMaxStrDigits(maxdigits) < 0) return nullptr;
    return none();
}

KvObject *getLazyImports(KvObject *, KvObject *) {
    // The numbers are the ones setLazyImports stores: 0 for "normal" and 1 for "all". A new mode
    // has to be added in both functions, or reading it back raises RuntimeError.
    switch (_KvInterpreterState_GET()->lazy_imports_mode) {
        case 0: return KvUnicode_FromString("normal");
        case 1: return KvUnicode_FromString("all");
        default: KvErr_SetString(KvExc_RuntimeError, "unknown lazy imports mode"); return nullptr;
    }
}

KvObject *setLazyImports(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"mode", nullptr};
    KvObject *mode = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:set_lazy_imports", const_cast<char **>(kwlist), &mode))
        return nullptr;
    // The type is checked first because the comparisons below work on str objects only. The match
    // is exact, so "ALL" is refused with ValueError, and a refused call leaves the mode unchanged.
    if (!KvUnicode_Check(mode)) {
        KvErr_SetString(KvExc_TypeError, "mode must be a string: 'normal' or 'all'");
        return nullptr;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (KvUnicode_CompareWithASCIIString(mode, "normal") == 0) {
        interp->lazy_imports_mode = 0;
    } else if (KvUnicode_CompareWithASCIIString(mode, "all") == 0) {
        interp->lazy_imports_mode = 1;
    } else {
        KvErr_SetString(KvExc_ValueError, "mode must be 'normal' or 'all'");
        return nullptr;
    }
    return none();
}

KvObject *getLazyImportsFilter(KvObject *, KvObject *) {
    // A null filter means that none is set and is reported as None.
    KvObject *filter = _KvInterpreterState_GET()->lazy_imports_filter;
    return Kv_NewRef(filter != nullptr ? filter : Kv_None);
}

KvObject *setLazyImportsFilter(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"filter", nullptr};
    KvObject *filter = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:set_lazy_imports_filter", const_cast<char **>(kwlist),
                                     &filter))
        return nullptr;
    if (KvImport_SetLazyImportsFilter(filter) < 0) return nullptr;
    return none();
}

KvObject *baserepl(KvObject *, KvObject *) {
    Ref name{KvUnicode_FromString("<stdin>")};
    if (name) {
        KvCompileFlags flags{0, 16};
        // The result object itself is of no interest; null or not null tells whether the loop
        // ended with an exception.
        KvObject *result = _KvRun_FileOrInteractive(stdin, name.get(), 0, &flags);
        if (result != nullptr) {
            Kv_DECREF(result);
            return none();
        }
    }
    // Reached when the name could not be created as well as when the loop failed. The exception is
    // printed here and not passed on, so the method returns None in this case too.
    KvErr_PrintEx(1);
    return none();
}

KvObject *getCpuCountConfig(KvObject *, KvObject *) { return KvLong_FromLong(configOrDie().cpu_count); }
KvObject *isGilEnabled(KvObject *, KvObject *) { return boolObj(true); }

KvObject *dumpTracelets(KvObject *, KvObject *args, KvObject *kwargs) {
    static const char *const kwlist[] = {"outpath", nullptr};
    KvObject *outpath = nullptr;
    // The arguments are parsed although the path is not used, so a wrong call is still reported as
    // a wrong call and not as a missing JIT.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_dump_tracelets", const_cast<char **>(kwlist), &outpath))
        return nullptr;
    // Without a JIT there is nothing to write; the named file is left as it was rather
    // than truncated by an open whose result would only be thrown away.
    KvErr_SetString(KvExc_NotImplementedError, "No JIT available");
    return nullptr;
}

// ---- sys._jit ----

KvObject *jitIsAvailable(KvObject *, KvObject *) { return boolObj(false); }
// This reads the interpreter's setting, while the functions on either side return a constant. It
// can therefore be True although is_available is False.
KvObject *jitIsEnabled(KvObject *, KvObject *) { return boolObj(_KvInterpreterState_GET()->jit_enabled != 0); }
KvObject *jitIsActive(KvObject *, KvObject *) { return boolObj(false); }

}  // namespace

const char kSysDoc[] =
    "This module provides access to some objects used or maintained by the\n"
    "interpreter and to functions that interact strongly with the interpreter.\n"
    "\n"
    "Dynamic objects:\n"
    "\n"
    "argv -- command line arguments; argv[0] is the script pathname if known\n"
    "path -- module search path; path[0] is the script directory, else ''\n"
    "modules -- dictionary of loaded modules\n"
    "\n"
    "displayhook -- called to show results in an interactive session\n"
    "excepthook -- called to handle any uncaught exception other than SystemExit\n"
    "unraisablehook -- called to report exceptions that cannot be raised\n"
    "breakpointhook -- called by the built-in breakpoint()\n"
    "\n"
    "stdin -- standard input file object; used by input()\n"
    "stdout -- standard output file object; used by print()\n"
    "stderr -- standard error object; used for error messages\n"
    "\n"
    "last_exc -- the last uncaught exception, kept for post-mortem inspection\n"
    "\n"
    "Static objects:\n"
    "\n"
    "builtin_module_names -- tuple of module names built into this interpreter\n"
    "copyright -- copyright notice pertaining to this interpreter\n"
    "flags -- the command-line and environment settings in force\n"
    "float_info, int_info, hash_info -- numeric implementation details\n"
    "hexversion -- version information encoded as a single integer\n"
    "implementation -- details of this runtime\n"
    "maxsize -- the largest supported length of containers\n"
    "maxunicode -- the value of the largest Unicode code point\n"
    "platform -- platform identifier\n"
    "version -- the version banner of this runtime\n"
    "version_info -- the language version as a named tuple\n"
    "dllhandle -- handle of the runtime library\n"
    "winver -- the version number as a text\n"
    "\n"
    "Functions:\n"
    "\n"
    "displayhook(), excepthook(), exc_info(), exception(), exit(),\n"
    "getrecursionlimit(), setrecursionlimit(), getsizeof(), getrefcount(),\n"
    "settrace(), gettrace(), setprofile(), getprofile(), audit(), addaudithook()\n";

// The flags in each row tell the interpreter how to call the function, and KV_CFUNC hides the real
// signature from the compiler. METH_VECTOR goes with an argument array and a count, METH_ONEARG
// with a single object, METH_ARGTUPLE | METH_KWARGS with a tuple and a dict. A mismatch would
// compile and then pass the wrong arguments. The row of nulls ends the table.
KvMethodEntry sysMethods[] = {
    {"addaudithook", KV_CFUNC(_KvSys_AddAuditHookImpl), METH_ARGTUPLE | METH_KWARGS,
     "addaudithook($module, /, hook)\n--\n\nAdds a new audit hook callback."},
    {"audit", KV_CFUNC(_KvSys_AuditImpl), METH_VECTOR,
     "audit($module, event, /, *args)\n--\n\nPasses the event to any audit hooks that are attached."},
    {"breakpointhook", KV_CFUNC(breakpointhook), METH_VECTOR | METH_KWARGS,
     "breakpointhook(*args, **kws)\n\nThis hook function is called by built-in breakpoint()."},
    {"_clear_internal_caches", KV_CFUNC(clearInternalCaches), METH_ZEROARGS, "Clear all internal performance-related caches."},
    {"_clear_type_cache", KV_CFUNC(clearTypeCache), METH_ZEROARGS, "Clear the internal type lookup cache."},
    {"_current_frames", KV_CFUNC(currentFrames), METH_ZEROARGS, "Return a dict mapping each thread's thread id to its current stack frame."},
    {"_current_exceptions", KV_CFUNC(currentExceptions), METH_ZEROARGS, "Return a dict mapping each thread's identifier to its current raised exception."},
    {"displayhook", KV_CFUNC(displayhook), METH_ONEARG, "Print an object to sys.stdout and also save it in builtins._"},
    {"exception", KV_CFUNC(exception), METH_ZEROARGS, "Return the current exception."},
    {"exc_info", KV_CFUNC(excInfo), METH_ZEROARGS, "Return current exception information: (type, value, traceback)."},
    {"excepthook", KV_CFUNC(excepthook), METH_VECTOR, "Handle an exception by displaying it with a traceback on sys.stderr."},
    {"exit", KV_CFUNC(exit), METH_VECTOR, "Exit the interpreter by raising SystemExit(status)."},
    {"getdefaultencoding", KV_CFUNC(getdefaultencoding), METH_ZEROARGS, "Return the current default encoding used by the Unicode implementation."},
    {"getallocatedblocks", KV_CFUNC(getallocatedblocks), METH_ZEROARGS, "Return the number of memory blocks currently allocated."},
    {"getunicodeinternedsize", KV_CFUNC(getunicodeinternedsize), METH_ARGTUPLE | METH_KWARGS, "Return the number of elements of the unicode interned dictionary"},
    {"getfilesystemencoding", KV_CFUNC(getfilesystemencoding), METH_ZEROARGS, "Return the encoding used to convert Unicode filenames to OS filenames."},
    {"getfilesystemencodeerrors", KV_CFUNC(getfilesystemencodeerrors), METH_ZEROARGS, "Return the error mode used Unicode to OS filename conversion."},
    {"getrefcount", KV_CFUNC(getrefcount), METH_ONEARG, "Return the reference count of object."},
    {"getrecursionlimit", KV_CFUNC(getrecursionlimit), METH_ZEROARGS, "Return the current value of the recursion limit."},
    {"getsizeof", KV_CFUNC(getsizeof), METH_ARGTUPLE | METH_KWARGS, "getsizeof(object [, default]) -> int\n\nReturn the size of object in bytes."},
    {"_getframe", KV_CFUNC(getframe), METH_VECTOR, "Return a frame object from the call stack."},
    {"_getframemodulename", KV_CFUNC(getframemodulename), METH_ARGTUPLE | METH_KWARGS, "Return the name of the module for a calling frame."},
    {"getwindowsversion", KV_CFUNC(getwindowsversion), METH_ZEROARGS, "Return info about the running version of Windows as a named tuple."},
    {"_is_immortal", KV_CFUNC(isImmortal), METH_ONEARG,
     "Return True if the object is immortal: its reference count never changes and it is never freed."},
    {"intern", KV_CFUNC(intern), METH_ONEARG, "``Intern'' the given string."},
    {"_is_interned", KV_CFUNC(isInterned), METH_ONEARG, "Return True if the given string is \"interned\"."},
    {"is_finalizing", KV_CFUNC(isFinalizing), METH_ZEROARGS, "Return True if the interpreter is shutting down."},
    {"setswitchinterval", KV_CFUNC(setswitchinterval), METH_ONEARG, "Set the ideal thread switching delay inside the interpreter."},
    {"getswitchinterval", KV_CFUNC(getswitchinterval), METH_ZEROARGS, "Return the current thread switch interval; see sys.setswitchinterval()."},
    {"setprofile", KV_CFUNC(setprofile), METH_ONEARG, "Set the profiling function."},
    {"_setprofileallthreads", KV_CFUNC(setprofileAllThreads), METH_ONEARG, "Set the profiling function in all running threads."},
    {"getprofile", KV_CFUNC(getprofile), METH_ZEROARGS, "Return the profiling function set with sys.setprofile."},
    {"setrecursionlimit", KV_CFUNC(setrecursionlimit), METH_ONEARG, "Set the maximum depth of the interpreter stack to n."},
    {"settrace", KV_CFUNC(settrace), METH_ONEARG, "Set the global debug tracing function."},
    {"_settraceallthreads", KV_CFUNC(settraceAllThreads), METH_ONEARG, "Set the global debug tracing function in all running threads."},
    {"gettrace", KV_CFUNC(gettrace), METH_ZEROARGS, "Return the global debug tracing function set with sys.settrace."},
    {"call_tracing", KV_CFUNC(callTracing), METH_VECTOR, "Call func(*args), while tracing is enabled."},
    {"_debugmallocstats", KV_CFUNC(debugmallocstats), METH_ZEROARGS, "Print summary info to stderr about the state of the allocator."},
    {"set_coroutine_origin_tracking_depth", KV_CFUNC(setCoroutineOriginTrackingDepth), METH_ARGTUPLE | METH_KWARGS, "Enable or disable origin tracking for coroutine objects in this thread."},
    {"get_coroutine_origin_tracking_depth", KV_CFUNC(getCoroutineOriginTrackingDepth), METH_ZEROARGS, "Check status of origin tracking for coroutine objects in this thread."},
    {"set_asyncgen_hooks", KV_CFUNC(setAsyncgenHooks), METH_ARGTUPLE | METH_KWARGS, "Set the global hooks for asynchronous generators."},
    {"get_asyncgen_hooks", KV_CFUNC(getAsyncgenHooks), METH_ZEROARGS, "Return the installed asynchronous generators hooks."},
    {"activate_stack_trampoline", KV_CFUNC(activateStackTrampoline), METH_ONEARG, "Activate stack profiler trampoline *backend*."},
    {"deactivate_stack_trampoline", KV_CFUNC(deactivateStackTrampoline), METH_ZEROARGS, "Deactivate the current stack profiler trampoline backend."},
    {"is_stack_trampoline_active", KV_CFUNC(isStackTrampolineActive), METH_ZEROARGS, "Return *True* if a stack profiler trampoline is active."},
    {"is_remote_debug_enabled", KV_CFUNC(isRemoteDebugEnabled), METH_ZEROARGS, "Return True if remote debugging is enabled, False otherwise."},
    {"remote_exec", KV_CFUNC(remoteExec), METH_ARGTUPLE | METH_KWARGS, "Executes a file containing Kavrel code in a given remote process."},
    {"unraisablehook", KV_CFUNC(unraisablehook), METH_ONEARG, "Handle an unraisable exception."},
    {"get_int_max_str_digits", KV_CFUNC(getIntMaxStrDigits), METH_ZEROARGS, "Return the maximum string digits limit for non-binary int<->str conversions."},
    {"set_int_max_str_digits", KV_CFUNC(setIntMaxStrDigits), METH_ARGTUPLE | METH_KWARGS, "Set the maximum string digits limit for non-binary int<->str conversions."},
    {"get_lazy_imports", KV_CFUNC(getLazyImports), METH_ZEROARGS, "Gets the global lazy imports mode."},
    {"set_lazy_imports", KV_CFUNC(setLazyImports), METH_ARGTUPLE | METH_KWARGS, "Sets the global lazy imports mode."},
    {"get_lazy_imports_filter", KV_CFUNC(getLazyImportsFilter), METH_ZEROARGS, "Get the current lazy imports filter function."},
    {"set_lazy_imports_filter", KV_CFUNC(setLazyImportsFilter), METH_ARGTUPLE | METH_KWARGS, "Set the lazy imports filter callback."},
    {"_baserepl", KV_CFUNC(baserepl), METH_ZEROARGS, "Private function for getting into the basic interactive loop."},
    {"_get_cpu_count_config", KV_CFUNC(getCpuCountConfig), METH_ZEROARGS, "Private function for getting the configured cpu count."},
    {"_is_gil_enabled", KV_CFUNC(isGilEnabled), METH_ZEROARGS, "Return True if the GIL is currently enabled and False otherwise."},
    {"_dump_tracelets", KV_CFUNC(dumpTracelets), METH_ARGTUPLE | METH_KWARGS, "Dump the graph of tracelets in graphviz format."},
    {nullptr, nullptr, 0, nullptr},
};

// The rows follow the same rules as sysMethods, including the closing row of nulls, without which
// a reader of the table would run past its end.
KvMethodEntry jitMethods[] = {
    {"is_available", KV_CFUNC(jitIsAvailable), METH_ZEROARGS, "Return True if the current Kavrel build has a JIT."},
    {"is_enabled", KV_CFUNC(jitIsEnabled), METH_ZEROARGS, "Return True if the JIT is enabled for this interpreter."},
    {"is_active", KV_CFUNC(jitIsActive), METH_ZEROARGS, "Return True if the topmost frame is running JIT code."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::sys

// Asks the object for its own size and adds what lies in front of it in memory. Every failure is
// -1 with an exception pending, which getsizeof relies on; a valid size is never negative.
extern "C" Kv_ssize_t _KvSys_GetSizeOf(KvObject *o) noexcept {
    KvTypeObject *type = Kv_TYPE(o);
    // A type that has not been set up yet may lack the inherited entries that the lookup below
    // depends on.
    if (!(type->tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(type) < 0) return -1;
    Ref sizeofName{KvUnicode_FromString("__sizeof__")};
    if (!sizeofName) return -1;
    // The method is looked up on the type, as for other special methods, so an attribute of that
    // name on the instance has no effect.
    Ref method{_KvObject_LookupSpecial(o, sizeofName.get())};
    if (!method) {
        // A null without an exception means that the method does not exist, and only then is the
        // TypeError set. An error raised by the lookup itself must not be overwritten.
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_TypeError, "Type %.100s doesn't define __sizeof__", type->tp_name);
        return -1;
    }
    Ref res{KvObject_CallNoArgs(method.get())};
    if (!res) return -1;
    Kv_ssize_t size = KvLong_AsSsize_t(res.get());
    // A __sizeof__ that really returns -1 has no exception pending here and falls through to the
    // next test, which refuses it with ValueError like other negative sizes.
    if (size == -1 && KvErr_Occurred()) return -1;
    if (size < 0) {
        KvErr_SetString(KvExc_ValueError, "__sizeof__() should return >= 0");
        return -1;
    }
    // A type object that is not a heap type is static data and was not allocated with headers in
    // front of it, so its size is complete as reported.
    if (KvType_Check(o) && !(reinterpret_cast<KvTypeObject *>(o)->tp_flags & Kv_TPFLAGS_HEAPTYPE)) return size;
    // The header sizes added below must not overflow the index type for a __sizeof__ that
    // reports a size near its maximum.
    if (size > KV_SSIZE_T_MAX - 32) {
        // The bound of 32 is the sum of the two additions below, 16 each, so a size that passes
        // this test can take both.
        KvErr_SetString(KvExc_OverflowError, "size does not fit in an index-sized integer");
        return -1;
    }
    // An object tracked by the collector has a 16-byte header in front of it that __sizeof__ does
    // not count.
    if (type->tp_flags & Kv_TPFLAGS_HAVE_GC) size += 16;
    // The managed dictionary and the managed weak reference list share one 16-byte block, so
    // having both adds 16 only once. A collected object that reports 56 and has both comes to 56 +
    // 16 + 16 = 88.
    if (type->tp_flags & (Kv_TPFLAGS_MANAGED_DICT | Kv_TPFLAGS_MANAGED_WEAKREF)) size += 16;
    return size;
}
