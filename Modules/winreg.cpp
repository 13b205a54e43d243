// Modules/winreg.cpp: the `winreg` module, the registry for Kavrel code.
// Key handles are objects that own their handle until closed or detached; integers are
// accepted wherever a key is (the predefined roots are plain integers). Values cross as
// Kavrel objects converted by type; data that is shorter than its type needs (a DWORD of
// two bytes) reads as the bytes present, zero-extended, never past the end.

#include "Kavrel.h"
#include "structmember.h"
#include "winapi.h"
#include "winapi_registry.h"
#include "internal/alloc_guard.h"

#include <cstring>
#include <vector>

namespace kv {
namespace {

// Lets Kavrel code open, read, change and delete registry keys. A typical function checks its
// argument count, turns the key into an HKEY with objectToHkey and text into a WideArg, raises an
// audit event, and then makes the Windows call through unlocked; a status other than success
// becomes an OSError in winError. Opened keys go through wrapNewKey into an HkeyObject, which owns
// the handle until it is closed, detached or destroyed. valueToRegistry and valueFromRegistry
// translate data in the two directions. The state holds the handle type, which winregExec must
// create before other functions can recognise or make handle objects.
struct WinregState {
    KvTypeObject *hkeyType;
};

// A null handle means that the object owns nothing, either after a close or after a detach. Code
// that takes the handle out must store null here, or hkeyDealloc would close the same handle a
// second time.
struct HkeyObject {
    KvObject ob_base;
    HKEY handle;
};

// Declared early because stateOfType needs its address, while its definition needs the method and
// slot tables near the end.
extern KvModuleDef winregModuleDef;

WinregState *stateOf(KvObject *module) noexcept { return static_cast<WinregState *>(KvModule_GetState(module)); }

// Methods of the handle type receive the object but not the module, so the module is found from
// the type through the address of the definition. A null result is passed on and makes hkeyClose
// fail.
WinregState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &winregModuleDef);
    return module ? stateOf(module) : nullptr;
}

// Registry calls return their error as a status instead of leaving it in the last-error value, so
// the code is handed over explicitly. Callers return this result directly to signal the failure.
KvObject *winError(LSTATUS code) noexcept {
    return KvErr_SetExcFromWindowsErrWithFilenameObjects(KvExc_OSError, static_cast<int>(code), nullptr, nullptr);
}

// ---- handle conversion ----

bool isHkey(WinregState *st, KvObject *o) noexcept { return KV_TYPE(o) == st->hkeyType; }

// The handle is lent, not given: a handle object keeps ownership, so callers must not close what
// they get here. An integer is taken as the raw handle value without asking Windows whether it is
// open. A closed handle object converts successfully to null, leaving the outcome to the call that
// follows.
bool objectToHkey(WinregState *st, KvObject *o, HKEY *out, bool noneOk) noexcept {
    if (o == Kv_None) {
        if (!noneOk) {
            KvErr_SetString(KvExc_TypeError, "None is not a valid HKEY in this context");
            return false;
        }
        *out = nullptr;
        return true;
    }
    if (isHkey(st, o)) {
        *out = reinterpret_cast<HkeyObject *>(o)->handle;
        return true;
    }
    if (KvLong_Check(o)) {
        // The integer 0 converts to null as well, so null alone does not prove a failure. Clearing
        // an older exception first makes the test below speak for this conversion.
        KvErr_Clear();
        void *p = KvLong_AsVoidPtr(o);
        if (!p && KvErr_Occurred()) return false;
        *out = static_cast<HKEY>(p);
        return true;
    }
    KvErr_SetString(KvExc_TypeError, "The object is not a KvHKEY object");
    return false;
}

// Ownership of the handle moves into the object on success alone. On null the caller still owns it
// and has to close it, as wrapNewKey does.
KvObject *newHkey(WinregState *st, HKEY handle) noexcept {
    auto *o = KvObject_GC_New(HkeyObject, st->hkeyType);
    if (!o) return nullptr;
    // The field is filled before the object is shown to the collector, so the object is complete
    // when it becomes visible.
    o->handle = handle;
    KvObject_GC_Track(reinterpret_cast<KvObject *>(o));
    return reinterpret_cast<KvObject *>(o);
}

// Shared by CloseKey, the Close method and the end of a with block. None and null handles count as
// success, which makes a repeated close of one object harmless; an integer has no such memory and
// its handle is passed to Windows each time.
bool closeHkey(WinregState *st, KvObject *o) noexcept {
    HKEY handle = nullptr;
    if (o == Kv_None) return true;
    if (isHkey(st, o)) {
        handle = reinterpret_cast<HkeyObject *>(o)->handle;
        // Cleared before the lock is released. A second thread closing the same object meanwhile
        // finds null and returns, instead of closing the handle twice. The object also stays empty
        // if RegCloseKey fails.
        reinterpret_cast<HkeyObject *>(o)->handle = nullptr;
    } else if (KvLong_Check(o)) {
        KvErr_Clear();
        handle = static_cast<HKEY>(KvLong_AsVoidPtr(o));
        if (!handle && KvErr_Occurred()) return false;
    } else {
        KvErr_SetString(KvExc_TypeError, "The object is not a KvHKEY object");
        return false;
    }
    if (!handle) return true;
    KvThreadState *save = KvEval_SaveThread();
    LSTATUS rc = win::RegCloseKey(handle);
    KvEval_RestoreThread(save);
    // Tested after the lock is back, since winError creates an exception object and may not run
    // without the lock.
    if (rc != ERROR_SUCCESS) {
        winError(rc);
        return false;
    }
    return true;
}

// ---- value conversion ----

std::vector<Kv_wchar> wideOf(KvObject *text, bool *ok) noexcept {
    std::vector<Kv_wchar> out;
    // The length comes from the conversion and not from a search for the end, so text with NUL
    // characters inside is copied whole.
    Kv_ssize_t n;
    Kv_wchar *w = KvUnicode_AsWideCharString(text, &n);
    if (!w) {
        *ok = false;
        return out;
    }
    *ok = growOrNoMemory([&] { out.assign(w, w + n); });
    // The intermediate copy is freed whether or not the vector could grow; ok tells the caller
    // which it was.
    KvMem_Free(w);
    return out;
}

// 1 on success, 0 on failure, with or without an exception set. The data is as long as the
// value is: its growth fails with MemoryError.
int valueToRegistry(KvObject *value, DWORD type, std::vector<uint8_t> *data) noexcept {
    data->clear();
    auto putUnits = [&](const std::vector<Kv_wchar> &units) {
        // No reserve here: called once per item of a multi-string, an exact reserve each time
        // would defeat the vector's geometric growth and copy the data once per item.
        return growOrNoMemory([&] {
            // Units are stored low byte first and closed with a two-byte NUL: "Hi" becomes 48 00
            // 69 00 00 00.
            for (Kv_wchar u : units) {
                data->push_back(static_cast<uint8_t>(u & 0xFF));
                data->push_back(static_cast<uint8_t>(u >> 8));
            }
            data->push_back(0);
            data->push_back(0);
        });
    };
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        // None is stored as an empty string, which is just the two bytes of its NUL.
        if (value == Kv_None) return growOrNoMemory([&] { data->assign(2, 0); });
        // A wrong type returns 0 without an exception. setValueExFn notices that and raises its
        // general ValueError, whereas the conversion failures further down keep their own
        // exception.
        if (!KvUnicode_Check(value)) return 0;
        bool ok;
        std::vector<Kv_wchar> units = wideOf(value, &ok);
        if (!ok) return 0;
        return putUnits(units);
    }
    case REG_DWORD:
    case REG_QWORD: {
        unsigned long long v = 0;
        if (value != Kv_None) {
            if (!KvLong_Check(value)) return 0;
            if (type == REG_DWORD) {
                Kv_ulong d = KvLong_AsUnsignedLong(value);
                // The all-ones number is a legal value and also the error mark, so an exception
                // must be pending before it counts as a failure.
                if (d == static_cast<Kv_ulong>(-1) && KvErr_Occurred()) return 0;
                v = d;
            } else {
                v = KvLong_AsUnsignedLongLong(value);
                if (v == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return 0;
            }
        }
        int n = type == REG_DWORD ? 4 : 8;
        return growOrNoMemory([&] {
            // The lowest byte goes first: 258 as a REG_DWORD gives 02 01 00 00. None left v at 0
            // and is stored as zero bytes of the full width.
            for (int i = 0; i < n; ++i) data->push_back(static_cast<uint8_t>(v >> (8 * i)));
        });
    }
    case REG_MULTI_SZ: {
        if (value == Kv_None) return growOrNoMemory([&] { data->assign(2, 0); });
        if (!KvList_Check(value)) return 0;
        // Room for the whole value at once (characters beyond the basic plane take a second
        // unit, which the vector's own growth covers).
        size_t total = 1;
        // This first pass also refuses a list with an item that is not text before anything is
        // copied. For ["ab", "c"] the total is 1 + 3 + 2 = 6 units, so 12 bytes are reserved for
        // a, b, NUL, c, NUL and the closing NUL.
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(value); ++i) {
            KvObject *item = KvList_GET_ITEM(value, i);
            if (!KvUnicode_Check(item)) return 0;
            total += static_cast<size_t>(KvUnicode_GetLength(item)) + 1;
        }
        if (!growOrNoMemory([&] { data->reserve(2 * total); })) return 0;
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(value); ++i) {
            bool ok;
            std::vector<Kv_wchar> units = wideOf(KvList_GET_ITEM(value, i), &ok);
            if (!ok || !putUnits(units)) return 0;
        }
        // One more NUL ends the list after the last string's own. An empty list writes nothing
        // else, so it is stored in the same two bytes as None.
        return growOrNoMemory([&] {
            data->push_back(0);
            data->push_back(0);
        });
    }
    default: {
        // No bytes at all are stored for None under the types handled here, and valueFromRegistry
        // turns such empty data back into None.
        if (value == Kv_None) return 1;
        KvBufferView view;
        if (KvObject_GetBuffer(value, &view, KvBUF_SIMPLE) != 0) {
            // The buffer protocol's own exception is replaced by one that names the type of the
            // object, which tells the caller more about the refused value.
            KvErr_Clear();
            KvErr_Format(KvExc_TypeError, "Objects of type '%s' can not be used as binary registry values",
                         KV_TYPE(value)->tp_name);
            return 0;
        }
        const auto *p = static_cast<const uint8_t *>(view.data);
        // Copied while the view is held: after the release the object may change or free its
        // memory. The release follows on both outcomes of the copy.
        bool copied = growOrNoMemory([&] { data->assign(p, p + view.byte_len); });
        KvBuffer_Release(&view);
        return copied;
    }
    }
}

KvObject *unitsToStr(const uint8_t *data, size_t units) noexcept {
    std::vector<Kv_wchar> w;
    if (!growOrNoMemory([&] { w.resize(units); })) return nullptr;
    // Each unit is put together from two bytes, low one first, so the byte buffer is not read
    // through a wider pointer and its alignment does not matter.
    for (size_t i = 0; i < units; ++i) w[i] = static_cast<Kv_wchar>(data[2 * i] | (data[2 * i + 1] << 8));
    size_t n = 0;
    while (n < units && w[n]) ++n;
    // The text ends at the first NUL or at the end of the data, whichever comes first. Bytes 41 00
    // 00 00 42 00 give "A", and data without a NUL is used in full.
    return KvUnicode_FromWideChar(w.data(), static_cast<Kv_ssize_t>(n));
}

KvObject *valueFromRegistry(const uint8_t *data, DWORD length, DWORD type) noexcept {
    switch (type) {
    case REG_SZ:
    // The halving drops an odd last byte: 5 bytes are read as 2 units.
    case REG_EXPAND_SZ: return unitsToStr(data, length / 2);
    case REG_DWORD:
    case REG_QWORD: {
        // Only the bytes present are read; missing high bytes count as zero.
        size_t width = type == REG_DWORD ? 4 : 8;
        unsigned long long v = 0;
        // A REG_DWORD stored as 2C 01 gives 0x012C, which is 300. Bytes beyond the type's width
        // are ignored.
        for (size_t i = 0; i < width && i < length; ++i) v |= static_cast<unsigned long long>(data[i]) << (8 * i);
        return KvLong_FromUnsignedLongLong(v);
    }
    case REG_MULTI_SZ: {
        KvObject *list = KvList_New(0);
        // Covers two cases in one return: a failed list passes on null, and empty data gives an
        // empty list.
        if (!list || length == 0) return list;
        size_t units = length / 2;
        std::vector<Kv_wchar> w;
        if (!growOrNoMemory([&] { w.resize(units); })) {
            Kv_DECREF(list);
            return nullptr;
        }
        for (size_t i = 0; i < units; ++i) w[i] = static_cast<Kv_wchar>(data[2 * i] | (data[2 * i + 1] << 8));
        // Removes the NUL that closes the list. The units a, NUL, b, NUL, NUL shrink to four and
        // yield "a" and "b"; a value of one NUL shrinks to none and yields an empty list.
        if (units && w[units - 1] == 0) --units;
        size_t start = 0;
        // Each string runs up to its NUL or the end of the data, so a last string without a NUL is
        // kept. Two NULs in a row within the data yield an empty string and do not stop the loop.
        while (start < units) {
            size_t end = start;
            while (end < units && w[end]) ++end;
            KvObject *s = KvUnicode_FromWideChar(w.data() + start, static_cast<Kv_ssize_t>(end - start));
            if (!s || KvList_Append(list, s) < 0) {
                // Either the string or the append may have failed, so the string can be null here.
                Kv_XDECREF(s);
                Kv_DECREF(list);
                return nullptr;
            }
            Kv_DECREF(s);
            start = end + 1;
        }
        return list;
    }
    default:
        // Empty data of the remaining types reads as None rather than as empty bytes, so a stored
        // b"" comes back as None.
        if (length == 0) Kv_RETURN_NONE;
        return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(data), length);
    }
}

// ---- argument helpers ----

// A "str" or "str or None" argument as a NUL-terminated wide string; null for None.
struct WideArg {
    // Owned by this struct and freed by its destructor, which covers each early return of the
    // functions that use it. It is passed by pointer because a copy would free the same text
    // twice.
    Kv_wchar *text = nullptr;
    Kv_ssize_t length = 0;
    ~WideArg() {
        if (text) KvMem_Free(text);
    }
};

// None, where allowed, leaves the struct as it was built, so the Windows call receives a null
// pointer. The function name and label serve only the error message.
bool wideArg(const char *fname, const char *label, KvObject *o, bool noneOk, WideArg *out) noexcept {
    if (o == Kv_None && noneOk) return true;
    if (!KvUnicode_Check(o)) {
        _KvArg_BadArgument(fname, label, noneOk ? "str or None" : "str", o);
        return false;
    }
    out->text = KvUnicode_AsWideCharString(o, &out->length);
    if (!out->text) return false;
    // Windows reads the text up to its first NUL, so "a\0b" would silently name "a". Such text
    // raises ValueError; it stays in the struct and is freed there.
    for (Kv_ssize_t i = 0; i < out->length; ++i) {
        if (out->text[i] == 0) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return false;
        }
    }
    return true;
}

bool intArg(KvObject *o, int *out) noexcept {
    *out = KvLong_AsInt(o);
    // The number -1 is legal input, so it signals a failure only together with a pending
    // exception.
    return !(*out == -1 && KvErr_Occurred());
}

bool typeArg(KvObject *o, DWORD *out) noexcept {
    // Accepts objects that can act as an index as well as plain integers. The result is a new
    // reference, dropped on each path below once the numbers have been read.
    KvObject *i = _KvNumber_Index(o);
    if (!i) return false;
    int overflow = 0;
    long long sign = KvLong_AsLongLongAndOverflow(i, &overflow);
    // A negative overflow means a number below the 64-bit range and is refused like -1. A large
    // positive number also exceeds the signed range, but its overflow is positive, so it goes on
    // to the unsigned conversion.
    if (overflow < 0 || (overflow == 0 && sign < 0)) {
        Kv_DECREF(i);
        KvErr_SetString(KvExc_ValueError, "Cannot convert negative int");
        return false;
    }
    unsigned long long v = KvLong_AsUnsignedLongLong(i);
    Kv_DECREF(i);
    // Numbers beyond 64 bits fail in the conversion, and those between 32 and 64 bits fail the
    // comparison. Clearing first gives both the same message: 4294967295 passes, while 2**32 and
    // 2**70 raise OverflowError.
    if ((v == static_cast<unsigned long long>(-1) && KvErr_Occurred()) || v > 0xFFFFFFFFull) {
        KvErr_Clear();
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C unsigned long");
        return false;
    }
    *out = static_cast<DWORD>(v);
    return true;
}

// Audit events take the handle as a signed number of pointer size, so the root 0xFFFFFFFF80000001
// appears to a hook as -2147483647.
Kv_ssize_t handleNumber(HKEY h) noexcept { return static_cast<Kv_ssize_t>(reinterpret_cast<intptr_t>(h)); }

// Runs a registry call with the interpreter lock released, keeping the last error.
template <typename Call>
LSTATUS unlocked(Call &&call) noexcept {
    KvThreadState *save = KvEval_SaveThread();
    LSTATUS rc = call();
    // Taken before the lock is regained, because that step can make system calls of its own.
    DWORD err = win::GetLastError();
    KvEval_RestoreThread(save);
    win::SetLastError(err);
    return rc;
}

// The new-key calls audit the result; a refusing hook gets the handle closed.
KvObject *wrapNewKey(WinregState *st, HKEY handle, bool auditResult) noexcept {
    // From here on the handle has a single owner: it ends up in the new object or is closed on the
    // way out. ConnectRegistry passes false and raises no result event.
    if (auditResult && KvSys_Audit("winreg.OpenKey/result", "n", handleNumber(handle)) < 0) {
        win::RegCloseKey(handle);
        return nullptr;
    }
    KvObject *o = newHkey(st, handle);
    if (!o) win::RegCloseKey(handle);
    return o;
}

// ---- module functions ----

KvObject *closeKeyFn(KvObject *module, KvObject *arg) noexcept {
    if (!closeHkey(stateOf(module), arg)) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *connectRegistryFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("ConnectRegistry", nargs, 2, 2)) return nullptr;
    WinregState *st = stateOf(module);
    WideArg computer;
    if (!wideArg("ConnectRegistry", "argument 1", args[0], true, &computer)) return nullptr;
    HKEY key;
    if (!objectToHkey(st, args[1], &key, false)) return nullptr;
    // The event comes after the arguments are converted and before Windows is called, so a hook
    // sees the values that will be used and can still prevent the call. The other functions that
    // audit keep the same order.
    if (KvSys_Audit("winreg.ConnectRegistry", "un", computer.text, handleNumber(key)) < 0) return nullptr;
    HKEY result = nullptr;
    // A computer argument of None arrives as a null pointer, which means the local machine to
    // Windows.
    LSTATUS rc = unlocked([&] { return win::RegConnectRegistryW(computer.text, key, &result); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    return wrapNewKey(st, result, false);
}

KvObject *createKeyFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("CreateKey", nargs, 2, 2)) return nullptr;
    WinregState *st = stateOf(module);
    HKEY key;
    if (!objectToHkey(st, args[0], &key, false)) return nullptr;
    WideArg sub;
    if (!wideArg("CreateKey", "argument 2", args[1], true, &sub)) return nullptr;
    // RegCreateKeyW takes no access argument, so the event reports the fixed value KEY_WRITE.
    // Hooks thus get the same three arguments as from CreateKeyEx.
    if (KvSys_Audit("winreg.CreateKey", "nun", handleNumber(key), sub.text, static_cast<Kv_ssize_t>(KEY_WRITE)) < 0)
        return nullptr;
    HKEY result = nullptr;
    LSTATUS rc = unlocked([&] { return win::RegCreateKeyW(key, sub.text, &result); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    return wrapNewKey(st, result, true);
}

// key, sub_key, reserved, access for CreateKeyEx, OpenKey and OpenKeyEx.
bool keyArgs(const char *fname, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser,
             KvObject *(&out)[4]) noexcept {
    KvObject *buf[4] = {};
    // Two arguments are required and four accepted. The result is the caller's own array if it can
    // be used directly, or buf with the keyword arguments sorted into their places.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, 2, 4, 0, 0, buf);
    if (!argv) return false;
    // The caller's array has just nargs entries and must not be read beyond them. For OpenKey(k,
    // "x") have is 2, and the last two outputs become null, which tells the caller to keep its
    // defaults.
    Kv_ssize_t have = argv == args ? nargs : 4;
    for (int i = 0; i < 4; ++i) out[i] = i < have ? argv[i] : nullptr;
    (void)fname;
    return true;
}

KvObject *openOrCreateEx(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                         const char *fname, bool create) noexcept {
    static const char *const keywords[] = {"key", "sub_key", "reserved", "access", nullptr};
    // The three parsers share their keywords and differ in the function name, which argument
    // errors quote.
    static _KvArg_Parser createParser = {nullptr, keywords, "CreateKeyEx", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    static _KvArg_Parser openParser = {nullptr, keywords, "OpenKey", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    static _KvArg_Parser openExParser = {nullptr, keywords, "OpenKeyEx", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    // OpenKey and OpenKeyEx part ways here and in the wording of errors alone; both go on to the
    // same Windows call with the same default access.
    _KvArg_Parser *parser = create ? &createParser : strcmp(fname, "OpenKey") == 0 ? &openParser : &openExParser;
    KvObject *a[4];
    if (!keyArgs(fname, args, nargs, kwnames, parser, a)) return nullptr;
    WinregState *st = stateOf(module);
    HKEY key;
    if (!objectToHkey(st, a[0], &key, false)) return nullptr;
    WideArg sub;
    if (!wideArg(fname, "argument 'sub_key'", a[1], true, &sub)) return nullptr;
    // Defaults for arguments left out: the null entries in a[2] and a[3] skip the conversions
    // below and leave these values in place.
    int reserved = 0, access = create ? static_cast<int>(KEY_WRITE) : static_cast<int>(KEY_READ);
    if (a[2] && !intArg(a[2], &reserved)) return nullptr;
    if (a[3] && !intArg(a[3], &access)) return nullptr;
    // The extended and plain functions share an event name, so a hook on winreg.CreateKey or
    // winreg.OpenKey covers both and sees the access that was asked for.
    if (KvSys_Audit(create ? "winreg.CreateKey" : "winreg.OpenKey", "nun", handleNumber(key), sub.text,
                    static_cast<Kv_ssize_t>(access)) < 0)
        return nullptr;
    HKEY result = nullptr;
    LSTATUS rc = unlocked([&] {
        // The last argument would report whether the key was created or already there. It is null,
        // so callers of CreateKeyEx cannot tell the two apart.
        return create ? win::RegCreateKeyExW(key, sub.text, static_cast<DWORD>(reserved), nullptr, 0,
                                             static_cast<DWORD>(access), nullptr, &result, nullptr)
                      : win::RegOpenKeyExW(key, sub.text, static_cast<DWORD>(reserved), static_cast<DWORD>(access),
                                           &result);
    });
    if (rc != ERROR_SUCCESS) return winError(rc);
    return wrapNewKey(st, result, true);
}

KvObject *createKeyExFn(KvObject *m, KvObject *const *args, Kv_ssize_t nargs, KvObject *kw) noexcept {
    return openOrCreateEx(m, args, nargs, kw, "CreateKeyEx", true);
}

KvObject *openKeyFn(KvObject *m, KvObject *const *args, Kv_ssize_t nargs, KvObject *kw) noexcept {
    return openOrCreateEx(m, args, nargs, kw, "OpenKey", false);
}

KvObject *openKeyExFn(KvObject *m, KvObject *const *args, Kv_ssize_t nargs, KvObject *kw) noexcept {
    return openOrCreateEx(m, args, nargs, kw, "OpenKeyEx", false);
}

KvObject *deleteKeyFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("DeleteKey", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg sub;
    // None is refused here although the create and open functions accept it, so a deletion has to
    // name its subkey.
    if (!wideArg("DeleteKey", "argument 2", args[1], false, &sub)) return nullptr;
    if (KvSys_Audit("winreg.DeleteKey", "nun", handleNumber(key), sub.text, static_cast<Kv_ssize_t>(0)) < 0)
        return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegDeleteKeyW(key, sub.text); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *deleteKeyExFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Access comes before reserved, the reverse of the open and create functions, so a[2] and a[3]
    // swap their meaning here.
    static const char *const keywords[] = {"key", "sub_key", "access", "reserved", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "DeleteKeyEx", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *a[4];
    if (!keyArgs("DeleteKeyEx", args, nargs, kwnames, &parser, a)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), a[0], &key, false)) return nullptr;
    WideArg sub;
    if (!wideArg("DeleteKeyEx", "argument 'sub_key'", a[1], false, &sub)) return nullptr;
    // The default is 256, the value published as KEY_WOW64_64KEY. Unlike DeleteKey, which reports
    // 0, the audit event carries this number.
    int access = 0x100, reserved = 0;
    if (a[2] && !intArg(a[2], &access)) return nullptr;
    if (a[3] && !intArg(a[3], &reserved)) return nullptr;
    if (KvSys_Audit("winreg.DeleteKey", "nun", handleNumber(key), sub.text, static_cast<Kv_ssize_t>(access)) < 0)
        return nullptr;
    LSTATUS rc = unlocked([&] {
        return win::RegDeleteKeyExW(key, sub.text, static_cast<DWORD>(access), static_cast<DWORD>(reserved));
    });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *deleteValueFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("DeleteValue", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg value;
    // None becomes a null name, which to Windows is the key's unnamed value.
    if (!wideArg("DeleteValue", "argument 2", args[1], true, &value)) return nullptr;
    if (KvSys_Audit("winreg.DeleteValue", "nu", handleNumber(key), value.text) < 0) return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegDeleteValueW(key, value.text); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *deleteTreeFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("DeleteTree", nargs, 1, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg sub;
    // A missing second argument and None have the same effect: sub.text stays null, and the key is
    // emptied but not removed. The count is tested first because args[1] does not exist when nargs
    // is 1.
    if (nargs > 1 && !wideArg("DeleteTree", "argument 2", args[1], true, &sub)) return nullptr;
    if (KvSys_Audit("winreg.DeleteTree", "nu", handleNumber(key), sub.text) < 0) return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegDeleteTreeW(key, sub.text); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

// The reflection calls exist only on 64-bit Windows' registry; this host has none.
KvObject *reflectionCommon(KvObject *module, KvObject *arg, const char *event) noexcept {
    HKEY key;
    // The argument is still checked and the event still raised before the refusal, so a bad key
    // gives TypeError and a hook's exception wins over NotImplementedError.
    if (!objectToHkey(stateOf(module), arg, &key, false)) return nullptr;
    if (KvSys_Audit(event, "n", handleNumber(key)) < 0) return nullptr;
    KvErr_SetString(KvExc_NotImplementedError, "not implemented on this platform");
    return nullptr;
}

KvObject *disableReflectionKeyFn(KvObject *m, KvObject *arg) noexcept {
    return reflectionCommon(m, arg, "winreg.DisableReflectionKey");
}

KvObject *enableReflectionKeyFn(KvObject *m, KvObject *arg) noexcept {
    return reflectionCommon(m, arg, "winreg.EnableReflectionKey");
}

KvObject *queryReflectionKeyFn(KvObject *m, KvObject *arg) noexcept {
    return reflectionCommon(m, arg, "winreg.QueryReflectionKey");
}

KvObject *enumKeyFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("EnumKey", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    int index;
    if (!intArg(args[1], &index)) return nullptr;
    if (KvSys_Audit("winreg.EnumKey", "ni", handleNumber(key), index) < 0) return nullptr;
    // Room for 256 units and the closing NUL. The length goes in as the size of the buffer and
    // comes back as the length of the name without its NUL, so it can be used directly for the
    // result.
    Kv_wchar name[257];
    DWORD length = 257;
    LSTATUS rc = unlocked([&] {
        return win::RegEnumKeyExW(key, static_cast<DWORD>(index), name, &length, nullptr, nullptr, nullptr, nullptr);
    });
    // An index past the last subkey also ends here: Windows reports that there are no more items,
    // and the resulting OSError is how a caller counting up from 0 learns to stop.
    if (rc != ERROR_SUCCESS) return winError(rc);
    return KvUnicode_FromWideChar(name, length);
}

KvObject *enumValueFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("EnumValue", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    int index;
    if (!intArg(args[1], &index)) return nullptr;
    if (KvSys_Audit("winreg.EnumValue", "ni", handleNumber(key), index) < 0) return nullptr;
    DWORD longestName = 0, longestData = 0;
    // Asks for the longest value name and the largest data in the key, so that the first read
    // below normally fits whichever index is wanted.
    LSTATUS rc = unlocked([&] {
        return win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                                     &longestData, nullptr, nullptr);
    });
    if (rc != ERROR_SUCCESS) return winError(rc);
    std::vector<Kv_wchar> name;
    std::vector<uint8_t> data;
    if (!growOrNoMemory([&] {
            // The reported name length leaves out the NUL, hence one more unit. The extra data
            // byte keeps the buffer from being empty when no value has data, so the read gets a
            // real pointer.
            name.resize(static_cast<size_t>(longestName) + 1);
            data.resize(static_cast<size_t>(longestData) + 1);
        }))
        return nullptr;
    DWORD type = 0, nameLength, dataLength;
    while (true) {
        // Both lengths are overwritten by the call, so they are set to the buffer sizes again for
        // each attempt.
        nameLength = static_cast<DWORD>(name.size());
        dataLength = static_cast<DWORD>(data.size());
        rc = unlocked([&] {
            return win::RegEnumValueW(key, static_cast<DWORD>(index), name.data(), &nameLength, nullptr, &type,
                                      data.data(), &dataLength);
        });
        if (rc != ERROR_MORE_DATA) break;
        // The value grew since the size was asked for.
        if (!growOrNoMemory([&] { data.resize(data.size() * 2); })) return nullptr;
    }
    if (rc != ERROR_SUCCESS) return winError(rc);
    // Decodes just the bytes that were returned, not the whole buffer, which is larger by at least
    // the extra byte.
    KvObject *value = valueFromRegistry(data.data(), dataLength, type);
    if (!value) return nullptr;
    KvObject *nameObj = KvUnicode_FromWideChar(name.data(), nameLength);
    if (!nameObj) {
        Kv_DECREF(value);
        return nullptr;
    }
    // The N codes hand both references to the tuple, so they are not dropped here. The data type
    // is added as a plain integer.
    return Kv_BuildValue("(NNi)", nameObj, value, static_cast<int>(type));
}

KvObject *expandFn(KvObject *, KvObject *arg) noexcept {
    WideArg source;
    if (!wideArg("ExpandEnvironmentStrings", "argument", arg, false, &source)) return nullptr;
    if (KvSys_Audit("winreg.ExpandEnvironmentStrings", "u", source.text) < 0) return nullptr;
    // With no buffer the call returns the size it needs, the closing NUL included: a result of 10
    // characters asks for 11 units.
    DWORD need = win::ExpandEnvironmentStringsW(source.text, nullptr, 0);
    if (need == 0) return winError(static_cast<LSTATUS>(win::GetLastError()));
    std::vector<Kv_wchar> out;
    if (!growOrNoMemory([&] { out.resize(need); })) return nullptr;
    DWORD got = win::ExpandEnvironmentStringsW(source.text, out.data(), need);
    if (got == 0) return winError(static_cast<LSTATUS>(win::GetLastError()));
    // Looks for the end of the text to leave out the NUL, and stops at the buffer's size in any
    // case.
    size_t n = 0;
    while (n < out.size() && out[n]) ++n;
    return KvUnicode_FromWideChar(out.data(), static_cast<Kv_ssize_t>(n));
}

KvObject *flushKeyFn(KvObject *module, KvObject *arg) noexcept {
    HKEY key;
    if (!objectToHkey(stateOf(module), arg, &key, false)) return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegFlushKey(key); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *loadKeyFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("LoadKey", nargs, 3, 3)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg sub, file;
    // The arguments are checked in order and the second is not looked at if the first fails.
    // Neither may be None, as a hive needs both a place and a file.
    if (!wideArg("LoadKey", "argument 2", args[1], false, &sub) ||
        !wideArg("LoadKey", "argument 3", args[2], false, &file))
        return nullptr;
    if (KvSys_Audit("winreg.LoadKey", "nuu", handleNumber(key), sub.text, file.text) < 0) return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegLoadKeyW(key, sub.text, file.text); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *queryValueFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("QueryValue", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg sub;
    if (!wideArg("QueryValue", "argument 2", args[1], true, &sub)) return nullptr;
    if (KvSys_Audit("winreg.QueryValue", "nuu", handleNumber(key), sub.text, static_cast<Kv_wchar *>(nullptr)) < 0)
        return nullptr;
    // Refused by hand after the audit event, with the error for an invalid handle, so the
    // performance data is not queried through this function.
    if (key == HKEY_PERFORMANCE_DATA) return winError(ERROR_INVALID_HANDLE);
    HKEY target = key;
    bool opened = false;
    // With None or empty text the key itself is read. Otherwise the subkey is opened with no more
    // than query access, and opened records that target belongs to this function; key belongs to
    // the caller and must stay open.
    if (sub.text && sub.length > 0) {
        LSTATUS rc = unlocked([&] { return win::RegOpenKeyExW(key, sub.text, 0, KEY_QUERY_VALUE, &target); });
        if (rc != ERROR_SUCCESS) return winError(rc);
        opened = true;
    }
    std::vector<uint8_t> data;
    DWORD type = 0, size;
    LSTATUS rc = ERROR_SUCCESS;
    bool fits = growOrNoMemory([&] { data.resize(512); });
    // An allocation failure ends the loop instead of returning, because an opened subkey still has
    // to be closed below.
    while (fits) {
        size = static_cast<DWORD>(data.size());
        rc = unlocked([&] { return win::RegQueryValueExW(target, nullptr, nullptr, &type, data.data(), &size); });
        if (rc != ERROR_MORE_DATA) break;
        // Takes the size Windows asks for if that is larger, and otherwise doubles. With 512
        // bytes, a reported size of 700 gives 700, while a size of 512 or less gives 1024, so each
        // pass makes the buffer grow.
        fits = growOrNoMemory([&] { data.resize(size > data.size() ? size : data.size() * 2); });
    }
    // Closed before any of the returns below. The status of the close is dropped, so rc still
    // holds the outcome of the query.
    if (opened) unlocked([&] { return win::RegCloseKey(target); });
    if (!fits) return nullptr;
    // A key whose unnamed value was never set reads as an empty string, not as an error.
    if (rc == ERROR_FILE_NOT_FOUND) return KvUnicode_FromString("");
    if (rc != ERROR_SUCCESS) return winError(rc);
    // Other types are refused, REG_EXPAND_SZ included, because the result is a bare string with no
    // type beside it. QueryValueEx is the way to read those.
    if (type != REG_SZ) return winError(ERROR_INVALID_DATA);
    return unitsToStr(data.data(), size / 2);
}

KvObject *queryValueExFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("QueryValueEx", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg name;
    if (!wideArg("QueryValueEx", "argument 2", args[1], true, &name)) return nullptr;
    if (KvSys_Audit("winreg.QueryValue", "nuu", handleNumber(key), static_cast<Kv_wchar *>(nullptr), name.text) < 0)
        return nullptr;
    DWORD size = 0;
    LSTATUS rc = unlocked([&] { return win::RegQueryValueExW(key, name.text, nullptr, nullptr, nullptr, &size); });
    // Even without a buffer the call can answer that there is more data, in which case its size is
    // no use. Reading then starts at 256 bytes and the loop below doubles from there.
    if (rc == ERROR_MORE_DATA) size = 256;
    else if (rc != ERROR_SUCCESS) return winError(rc);
    std::vector<uint8_t> data;
    // An empty value still gets one byte, so that the buffer has an address. The length set by the
    // query stays 0 and decides what is decoded.
    if (!growOrNoMemory([&] { data.resize(size ? size : 1); })) return nullptr;
    DWORD type = 0, length;
    while (true) {
        // The call overwrites the length with what it wrote or needs, so each attempt has to state
        // the full buffer size again.
        length = static_cast<DWORD>(data.size());
        rc = unlocked([&] { return win::RegQueryValueExW(key, name.text, nullptr, &type, data.data(), &length); });
        if (rc != ERROR_MORE_DATA) break;
        if (!growOrNoMemory([&] { data.resize(data.size() * 2); })) return nullptr;
    }
    if (rc != ERROR_SUCCESS) return winError(rc);
    KvObject *value = valueFromRegistry(data.data(), length, type);
    if (!value) return nullptr;
    return Kv_BuildValue("(Ni)", value, static_cast<int>(type));
}

KvObject *queryInfoKeyFn(KvObject *module, KvObject *arg) noexcept {
    HKEY key;
    if (!objectToHkey(stateOf(module), arg, &key, false)) return nullptr;
    if (KvSys_Audit("winreg.QueryInfoKey", "n", handleNumber(key)) < 0) return nullptr;
    DWORD subKeys = 0, values = 0;
    win::FILETIME written{};
    LSTATUS rc = unlocked([&] {
        return win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                     nullptr, nullptr, &written);
    });
    if (rc != ERROR_SUCCESS) return winError(rc);
    // The last write time counts 100-nanosecond units from the start of 1601, split into two
    // 32-bit halves. High 1 and low 0 give 4294967296 units, a little over 429 seconds.
    unsigned long long stamp =
        (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    KvObject *when = KvLong_FromUnsignedLongLong(stamp);
    if (!when) return nullptr;
    return Kv_BuildValue("(iiN)", static_cast<int>(subKeys), static_cast<int>(values), when);
}

KvObject *saveKeyFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("SaveKey", nargs, 2, 2)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg file;
    if (!wideArg("SaveKey", "argument 2", args[1], false, &file)) return nullptr;
    if (KvSys_Audit("winreg.SaveKey", "nu", handleNumber(key), file.text) < 0) return nullptr;
    LSTATUS rc = unlocked([&] { return win::RegSaveKeyW(key, file.text, nullptr); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *setValueFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("SetValue", nargs, 4, 4)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg sub, value;
    if (!wideArg("SetValue", "argument 2", args[1], true, &sub)) return nullptr;
    DWORD type;
    if (!typeArg(args[2], &type)) return nullptr;
    if (!wideArg("SetValue", "argument 4", args[3], false, &value)) return nullptr;
    // Checked after the value's text, so a fourth argument that is not a string is reported before
    // an unsuitable type.
    if (type != REG_SZ) {
        KvErr_SetString(KvExc_TypeError, "type must be winreg.REG_SZ");
        return nullptr;
    }
    // Windows takes the size in bytes as a 32-bit number, with two bytes per unit and the NUL
    // counted. A length of 2147483646 gives 4294967294 and passes; one unit more gives 4294967296
    // and is refused.
    if (static_cast<unsigned long long>(value.length + 1) * 2 > 0xFFFFFFFFull) {
        KvErr_SetString(KvExc_OverflowError, "value is too long");
        return nullptr;
    }
    if (KvSys_Audit("winreg.SetValue", "nunu#", handleNumber(key), sub.text, static_cast<Kv_ssize_t>(REG_SZ),
                    value.text, value.length) < 0)
        return nullptr;
    if (key == HKEY_PERFORMANCE_DATA) return winError(ERROR_INVALID_HANDLE);
    HKEY target = key;
    bool opened = false;
    // Creates the subkey if it does not exist, with just the right to set values. As in
    // queryValueFn, opened marks a handle that this function must close.
    if (sub.text && sub.length > 0) {
        LSTATUS rc = unlocked([&] {
            return win::RegCreateKeyExW(key, sub.text, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &target, nullptr);
        });
        if (rc != ERROR_SUCCESS) return winError(rc);
        opened = true;
    }
    std::vector<uint8_t> data;
    bool fits = growOrNoMemory([&] {
        data.reserve(2 * (static_cast<size_t>(value.length) + 1));
        // Runs one step past the text to add the NUL, so "ok" takes 6 bytes: 6F 00 6B 00 00 00.
        for (Kv_ssize_t i = 0; i <= value.length; ++i) {
            Kv_wchar u = i < value.length ? value.text[i] : 0;
            data.push_back(static_cast<uint8_t>(u & 0xFF));
            data.push_back(static_cast<uint8_t>(u >> 8));
        }
    });
    if (!fits) {
        // The subkey handle is closed on this early return as well; the exception for the failed
        // allocation is already set.
        if (opened) unlocked([&] { return win::RegCloseKey(target); });
        return nullptr;
    }
    LSTATUS rc = unlocked([&] {
        return win::RegSetValueExW(target, nullptr, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    });
    // Closed before the status is examined, so a failed write does not leave the handle open.
    if (opened) unlocked([&] { return win::RegCloseKey(target); });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

KvObject *setValueExFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("SetValueEx", nargs, 5, 5)) return nullptr;
    HKEY key;
    if (!objectToHkey(stateOf(module), args[0], &key, false)) return nullptr;
    WideArg name;
    if (!wideArg("SetValueEx", "argument 2", args[1], true, &name)) return nullptr;
    int reserved;  // a C int like every reserved argument, though the call is always given 0
    if (!intArg(args[2], &reserved)) return nullptr;
    DWORD type;
    if (!typeArg(args[3], &type)) return nullptr;
    std::vector<uint8_t> data;
    // Conversion comes before the audit event, so a value that does not fit its type raises
    // without a hook hearing of it. Failures that set no exception get the general ValueError
    // here.
    if (!valueToRegistry(args[4], type, &data)) {
        if (!KvErr_Occurred())
            KvErr_SetString(KvExc_ValueError, "Could not convert the data to the specified type.");
        return nullptr;
    }
    // The hook receives the caller's original object, not the converted bytes.
    if (KvSys_Audit("winreg.SetValue", "nunO", handleNumber(key), name.text, static_cast<Kv_ssize_t>(type),
                    args[4]) < 0)
        return nullptr;
    LSTATUS rc = unlocked([&] {
        return win::RegSetValueExW(key, name.text, 0, type, data.data(), static_cast<DWORD>(data.size()));
    });
    if (rc != ERROR_SUCCESS) return winError(rc);
    Kv_RETURN_NONE;
}

// ---- the key-handle type ----

KvObject *hkeyClose(KvObject *self, KvObject *) noexcept {
    // Needed because closeHkey recognises handle objects by the type kept in the module state.
    WinregState *st = stateOfType(KV_TYPE(self));
    if (!st || !closeHkey(st, self)) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *hkeyDetach(KvObject *self, KvObject *) noexcept {
    auto *k = reinterpret_cast<HkeyObject *>(self);
    // Asked before anything changes: if a hook refuses, the object still owns its handle.
    if (KvSys_Audit("winreg.KvHKEY.Detach", "n", handleNumber(k->handle)) < 0) return nullptr;
    HKEY old = k->handle;
    // Ownership passes to whoever holds the returned integer. The object will no longer close the
    // handle, so it stays open until that number is closed. A second Detach returns 0.
    k->handle = nullptr;
    return KvLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(old)));
}

KvObject *hkeyEnter(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }

KvObject *hkeyExit(KvObject *self, KvObject *const *, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("__exit__", nargs, 3, 3)) return nullptr;
    // The three exception arguments are counted but not looked at. The None returned on success
    // lets an exception from the with block go on, and a failed close raises in its turn.
    return hkeyClose(self, nullptr);
}

void hkeyDealloc(KvObject *self) noexcept {
    auto *k = reinterpret_cast<HkeyObject *>(self);
    // Kept aside because the object is gone after tp_free, while its reference to the type has to
    // be dropped last.
    KvTypeObject *type = KV_TYPE(self);
    // A failed close is ignored, since an object being destroyed has no caller to report to.
    // Closed and detached objects hold null and skip the call.
    if (k->handle) win::RegCloseKey(k->handle);
    KvObject_GC_UnTrack(self);
    type->tp_free(self);
    Kv_DECREF(type);
}

KvObject *hkeyStr(KvObject *self) noexcept {
    return KvUnicode_FromFormat("<KvHKEY:%p>", reinterpret_cast<HkeyObject *>(self)->handle);
}

Kv_hash_t hkeyHash(KvObject *self) noexcept {
    auto v = reinterpret_cast<size_t>(self);
    auto h = static_cast<Kv_hash_t>((v >> 4) | (v << (8 * sizeof(v) - 4)));
    // The value -1 is kept for reporting an error from a hash function, so a computed -1 is
    // replaced by -2.
    return h == -1 ? -2 : h;
}

KvObject *hkeyRichCompare(KvObject *a, KvObject *b, int op) noexcept {
    // Handles have no order, so just equality and inequality are answered, and only against the
    // same type. Anything else returns NotImplemented; a handle is thus not compared with an
    // integer here, even if the numbers agree.
    if (KV_TYPE(a) != KV_TYPE(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL)) Kv_RETURN_NOTIMPLEMENTED;
    bool same = reinterpret_cast<HkeyObject *>(a)->handle == reinterpret_cast<HkeyObject *>(b)->handle;
    return KvBool_FromLong(op == KvCmp_EQUAL ? same : !same);
}

int hkeyBool(KvObject *self) noexcept { return reinterpret_cast<HkeyObject *>(self)->handle != nullptr; }

KvObject *hkeyInt(KvObject *self) noexcept {
    // Going through uintptr_t gives the full handle as a non-negative number: 0xFFFFFFFF80000002
    // becomes 18446744071562067970.
    return KvLong_FromUnsignedLongLong(
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(reinterpret_cast<HkeyObject *>(self)->handle)));
}

// Fills the arithmetic slots, so h + 1 raises TypeError at once even though int(h) works. Raising,
// rather than returning NotImplemented, leaves no opening for the other operand to answer.
KvObject *badOperand() noexcept {
    KvErr_SetString(KvExc_TypeError, "bad operand type");
    return nullptr;
}
KvObject *badBinary(KvObject *, KvObject *) noexcept { return badOperand(); }
KvObject *badTernary(KvObject *, KvObject *, KvObject *) noexcept { return badOperand(); }
KvObject *badUnary(KvObject *) noexcept { return badOperand(); }

KvObject *hkeyHandleGet(KvObject *self, void *) noexcept {
    // Takes the low 32 bits as a signed number, so 0xFFFFFFFF80000002 reads as -2147483646 here,
    // where int() gives the unsigned 64-bit number.
    auto v = static_cast<int32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<HkeyObject *>(self)->handle));
    return KvLong_FromLong(v);
}

KvMethodEntry hkeyMethods[] = {
    {"Close", KV_CFUNC(hkeyClose), METH_ZEROARGS, "Closes the underlying Windows handle.\n\nIf the handle is already closed, no error is raised."},
    {"Detach", KV_CFUNC(hkeyDetach), METH_ZEROARGS,
     "Detaches the Windows handle from the handle object.\n\nThe result is the value of the handle before it is detached. If the\n"
     "handle is already detached, this will return zero."},
    {"__enter__", KV_CFUNC(hkeyEnter), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(hkeyExit), METH_VECTOR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry hkeyGetSets[] = {
    {"handle", hkeyHandleGet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kHkeyDoc[] =
    "KvHKEY Object - A Kavrel object, representing a win32 registry key.\n\n"
    "This object wraps a Windows HKEY object, automatically closing it when\n"
    "the object is destroyed.  To guarantee cleanup, you can call either\n"
    "the Close() method on the object, or the CloseKey() method.\n\n"
    "All registry functions in this module return one of these objects.\n\n"
    "All the registry functions in this module which accept a handle object\n"
    "also accept an integer, however, use of the handle object is encouraged.\n\n"
    "Handle objects provide the following methods:\n"
    "Close() - Closes the underlying handle.\n"
    "Detach() - Returns the integer Win32 handle, detaching it from the object\n\n"
    "Properties:\n"
    "handle - The integer Win32 handle.\n\n"
    "Operations:\n"
    "__bool__ - Handles with an open object return true, otherwise false.\n"
    "__int__ - Converting a handle to an integer returns the Win32 handle.\n"
    "__enter__, __exit__ - Context manager support for 'with' statement,\n"
    "automatically closes handle.\n"
    "__eq__, __ne__ - Compares handles by their Win32 handle values.";

// The handle itself is no object, so the traverse slot reports just the type, to which instances
// of a type made at run time hold a reference. The casts hide each function's signature, so a
// function must match its slot.
KvSlotEntry hkeySlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(hkeyDealloc)},
    {Kv_tp_str, reinterpret_cast<void *>(hkeyStr)},
    {Kv_tp_hash, reinterpret_cast<void *>(hkeyHash)},
    {Kv_tp_richcompare, reinterpret_cast<void *>(hkeyRichCompare)},
    {Kv_tp_doc, const_cast<char *>(kHkeyDoc)},
    {Kv_tp_methods, hkeyMethods},
    {Kv_tp_getset, hkeyGetSets},
    {Kv_tp_traverse, reinterpret_cast<void *>(_KvObject_VisitType)},
    {Kv_nb_bool, reinterpret_cast<void *>(hkeyBool)},
    {Kv_nb_int, reinterpret_cast<void *>(hkeyInt)},
    {Kv_nb_add, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_subtract, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_multiply, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_remainder, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_divmod, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_power, reinterpret_cast<void *>(badTernary)},
    {Kv_nb_negative, reinterpret_cast<void *>(badUnary)},
    {Kv_nb_positive, reinterpret_cast<void *>(badUnary)},
    {Kv_nb_absolute, reinterpret_cast<void *>(badUnary)},
    {Kv_nb_invert, reinterpret_cast<void *>(badUnary)},
    {Kv_nb_lshift, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_rshift, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_and, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_xor, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_or, reinterpret_cast<void *>(badBinary)},
    {Kv_nb_float, reinterpret_cast<void *>(badUnary)},
    {0, nullptr},
};

// Direct calls of the type are ruled out by the flags, which leaves newHkey as the source of
// instances: a handle object starts with a handle that the module opened.
KvType_Spec hkeySpec = {"winreg.KvHKEY", static_cast<int32_t>(sizeof(HkeyObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_DISALLOW_INSTANTIATION |
                            Kv_TPFLAGS_IMMUTABLETYPE,
                        hkeySlots};

// ---- the module ----

#define KV_WINREG_VEC(name, fn, doc) {name, KV_CFUNC(fn), METH_VECTOR, doc}
#define KV_WINREG_KW(name, fn, doc) {name, KV_CFUNC(fn), METH_VECTOR | METH_KWARGS, doc}
#define KV_WINREG_ONE(name, fn, doc) {name, KV_CFUNC(fn), METH_ONEARG, doc}

// The macro chosen for an entry must fit the function: ONE passes a single object, VEC an array
// and a count, and KW adds the keyword names. A wrong choice would call the function with the
// wrong arguments.
KvMethodEntry winregMethods[] = {
    KV_WINREG_ONE("CloseKey", closeKeyFn, "CloseKey($module, hkey, /)\n--\n\nCloses a previously opened registry key."),
    KV_WINREG_VEC("ConnectRegistry", connectRegistryFn,
                  "ConnectRegistry($module, computer_name, key, /)\n--\n\n"
                  "Establishes a connection to the registry on another computer."),
    KV_WINREG_VEC("CreateKey", createKeyFn,
                  "CreateKey($module, key, sub_key, /)\n--\n\nCreates or opens the specified key."),
    KV_WINREG_KW("CreateKeyEx", createKeyExFn,
                 "CreateKeyEx($module, /, key, sub_key, reserved=0, access=winreg.KEY_WRITE)\n--\n\n"
                 "Creates or opens the specified key."),
    KV_WINREG_VEC("DeleteKey", deleteKeyFn, "DeleteKey($module, key, sub_key, /)\n--\n\nDeletes the specified key."),
    KV_WINREG_KW("DeleteKeyEx", deleteKeyExFn,
                 "DeleteKeyEx($module, /, key, sub_key, access=winreg.KEY_WOW64_64KEY, reserved=0)\n--\n\n"
                 "Deletes the specified key (intended for 64-bit OS)."),
    KV_WINREG_VEC("DeleteValue", deleteValueFn,
                  "DeleteValue($module, key, value, /)\n--\n\nRemoves a named value from a registry key."),
    KV_WINREG_VEC("DeleteTree", deleteTreeFn,
                  "DeleteTree($module, key, sub_key=None, /)\n--\n\n"
                  "Deletes the subkeys and values of a key, and the key itself when sub_key is given."),
    KV_WINREG_ONE("DisableReflectionKey", disableReflectionKeyFn,
                  "DisableReflectionKey($module, key, /)\n--\n\nDisables registry reflection for 32bit processes."),
    KV_WINREG_ONE("EnableReflectionKey", enableReflectionKeyFn,
                  "EnableReflectionKey($module, key, /)\n--\n\nRestores registry reflection for the specified disabled key."),
    KV_WINREG_VEC("EnumKey", enumKeyFn, "EnumKey($module, key, index, /)\n--\n\nEnumerates subkeys of an open registry key."),
    KV_WINREG_VEC("EnumValue", enumValueFn,
                  "EnumValue($module, key, index, /)\n--\n\nEnumerates values of an open registry key."),
    KV_WINREG_ONE("ExpandEnvironmentStrings", expandFn,
                  "ExpandEnvironmentStrings($module, string, /)\n--\n\nExpand environment vars."),
    KV_WINREG_ONE("FlushKey", flushKeyFn, "FlushKey($module, key, /)\n--\n\nWrites all the attributes of a key to the registry."),
    KV_WINREG_VEC("LoadKey", loadKeyFn,
                  "LoadKey($module, key, sub_key, file_name, /)\n--\n\n"
                  "Insert data into the registry from a file."),
    KV_WINREG_KW("OpenKey", openKeyFn,
                 "OpenKey($module, /, key, sub_key, reserved=0, access=winreg.KEY_READ)\n--\n\nOpens the specified key."),
    KV_WINREG_KW("OpenKeyEx", openKeyExFn,
                 "OpenKeyEx($module, /, key, sub_key, reserved=0, access=winreg.KEY_READ)\n--\n\nOpens the specified key."),
    KV_WINREG_VEC("QueryValue", queryValueFn,
                  "QueryValue($module, key, sub_key, /)\n--\n\nRetrieves the unnamed value for a key."),
    KV_WINREG_VEC("QueryValueEx", queryValueExFn,
                  "QueryValueEx($module, key, name, /)\n--\n\n"
                  "Retrieves the type and value of a specified sub-key."),
    KV_WINREG_ONE("QueryInfoKey", queryInfoKeyFn, "QueryInfoKey($module, key, /)\n--\n\nReturns information about a key."),
    KV_WINREG_ONE("QueryReflectionKey", queryReflectionKeyFn,
                  "QueryReflectionKey($module, key, /)\n--\n\nReturns the reflection state for the specified key."),
    KV_WINREG_VEC("SaveKey", saveKeyFn,
                  "SaveKey($module, key, file_name, /)\n--\n\n"
                  "Saves the specified key, and all its subkeys to the specified file."),
    KV_WINREG_VEC("SetValue", setValueFn,
                  "SetValue($module, key, sub_key, type, value, /)\n--\n\nAssociates a value with a specified key."),
    KV_WINREG_VEC("SetValueEx", setValueExFn,
                  "SetValueEx($module, key, value_name, reserved, type, value, /)\n--\n\n"
                  "Stores data in the value field of an open registry key."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_WINREG_VEC
#undef KV_WINREG_KW
#undef KV_WINREG_ONE

constexpr const char kWinregDoc[] =
    "This module provides access to the Windows registry API.\n\n"
    "Functions:\n\n"
    "CloseKey() - Closes a registry key.\n"
    "ConnectRegistry() - Establishes a connection to a predefined registry handle\n"
    "                    on another computer.\n"
    "CreateKey() - Creates the specified key, or opens it if it already exists.\n"
    "DeleteKey() - Deletes the specified key.\n"
    "DeleteValue() - Removes a named value from the specified registry key.\n"
    "DeleteTree() - Deletes a key with its subkeys and values.\n"
    "EnumKey() - Enumerates subkeys of the specified open registry key.\n"
    "EnumValue() - Enumerates values of the specified open registry key.\n"
    "ExpandEnvironmentStrings() - Expand the env strings in a REG_EXPAND_SZ\n"
    "                             string.\n"
    "FlushKey() - Writes all the attributes of the specified key to the registry.\n"
    "LoadKey() - Creates a subkey under HKEY_USER or HKEY_LOCAL_MACHINE and\n"
    "            stores registration information from a specified file into that\n"
    "            subkey.\n"
    "OpenKey() - Opens the specified key.\n"
    "OpenKeyEx() - Alias of OpenKey().\n"
    "QueryValue() - Retrieves the value associated with the unnamed value for a\n"
    "               specified key in the registry.\n"
    "QueryValueEx() - Retrieves the type and data for a specified value name\n"
    "                 associated with an open registry key.\n"
    "QueryInfoKey() - Returns information about the specified key.\n"
    "SaveKey() - Saves the specified key, and all its subkeys a file.\n"
    "SetValue() - Associates a value with a specified key.\n"
    "SetValueEx() - Stores data in the value field of an open registry key.\n\n"
    "Special objects:\n\n"
    "HKEYType -- type object for HKEY objects\n"
    "error -- exception raised for Win32 errors\n\n"
    "Integer constants:\n"
    "Many constants are defined - see the documentation for each function\n"
    "to see what constants are used, and where.";

int addInt(KvObject *module, const char *name, long long value) noexcept {
    KvObject *v = KvLong_FromLongLong(value);
    if (!v) return -1;
    // The module takes a reference of its own, so the local one is dropped whether or not the name
    // could be added.
    int rc = KvModule_AddObjectRef(module, name, v);
    Kv_DECREF(v);
    return rc;
}

int winregExec(KvObject *module) noexcept {
    WinregState *st = stateOf(module);
    // Creating the type with the module is what lets stateOfType find its way back later. The
    // state keeps this reference, and the HKEYType attribute below adds another.
    st->hkeyType = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &hkeySpec, nullptr));
    if (!st->hkeyType) return -1;
    if (KvModule_AddObjectRef(module, "HKEYType", reinterpret_cast<KvObject *>(st->hkeyType)) < 0 ||
        KvModule_AddObjectRef(module, "error", KvExc_OSError) < 0)
        return -1;
    static const char *const roots[] = {"HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE",
                                        "HKEY_USERS",            "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG",
                                        "HKEY_DYN_DATA"};
    // The number of a root follows from its place in the list, so the order of the names matters.
    // Index 2, HKEY_LOCAL_MACHINE, gives 0xFFFFFFFF80000002: the 32-bit root value 0x80000002 with
    // its sign carried into 64 bits.
    for (int n = 0; n < 7; ++n) {
        KvObject *v = KvLong_FromUnsignedLongLong(0xFFFFFFFF80000000ull + static_cast<unsigned>(n));
        if (!v) return -1;
        int rc = KvModule_AddObjectRef(module, roots[n], v);
        Kv_DECREF(v);
        if (rc < 0) return -1;
    }
    static const struct {
        const char *name;
        long long value;
    } constants[] = {
        {"KEY_QUERY_VALUE", 1}, {"KEY_SET_VALUE", 2}, {"KEY_CREATE_SUB_KEY", 4}, {"KEY_ENUMERATE_SUB_KEYS", 8},
        {"KEY_NOTIFY", 16}, {"KEY_CREATE_LINK", 32}, {"KEY_READ", 131097}, {"KEY_WRITE", 131078},
        {"KEY_EXECUTE", 131097}, {"KEY_ALL_ACCESS", 983103}, {"KEY_WOW64_64KEY", 256}, {"KEY_WOW64_32KEY", 512},
        {"REG_OPTION_RESERVED", 0}, {"REG_OPTION_NON_VOLATILE", 0}, {"REG_OPTION_VOLATILE", 1},
        {"REG_OPTION_CREATE_LINK", 2}, {"REG_OPTION_BACKUP_RESTORE", 4}, {"REG_OPTION_OPEN_LINK", 8},
        {"REG_LEGAL_OPTION", 31}, {"REG_CREATED_NEW_KEY", 1}, {"REG_OPENED_EXISTING_KEY", 2},
        {"REG_WHOLE_HIVE_VOLATILE", 1}, {"REG_REFRESH_HIVE", 2}, {"REG_NO_LAZY_FLUSH", 4},
        {"REG_NOTIFY_CHANGE_NAME", 1}, {"REG_NOTIFY_CHANGE_ATTRIBUTES", 2}, {"REG_NOTIFY_CHANGE_LAST_SET", 4},
        {"REG_NOTIFY_CHANGE_SECURITY", 8}, {"REG_LEGAL_CHANGE_FILTER", 268435471}, {"REG_NONE", 0},
        {"REG_SZ", 1}, {"REG_EXPAND_SZ", 2}, {"REG_BINARY", 3}, {"REG_DWORD", 4}, {"REG_DWORD_LITTLE_ENDIAN", 4},
        {"REG_DWORD_BIG_ENDIAN", 5}, {"REG_QWORD", 11}, {"REG_QWORD_LITTLE_ENDIAN", 11}, {"REG_LINK", 6},
        {"REG_MULTI_SZ", 7}, {"REG_RESOURCE_LIST", 8}, {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
        {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    };
    // Some names are aliases with equal numbers, such as REG_DWORD and REG_DWORD_LITTLE_ENDIAN
    // with 4. The first failure ends the import with its exception set.
    for (const auto &c : constants)
        if (addInt(module, c.name, c.value) < 0) return -1;
    return 0;
}

// Module and handle type refer to each other, so the collector has to see this reference to
// recognise the cycle and free it.
int winregTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<WinregState *>(KvModule_GetState_DuringGC(module));
    if (st) Kv_VISIT(reinterpret_cast<KvObject *>(st->hkeyType));
    return 0;
}

// Breaks that cycle. The field is null afterwards, so a second clear finds nothing to drop.
int winregClear(KvObject *module) noexcept {
    auto *st = static_cast<WinregState *>(KvModule_GetState_DuringGC(module));
    if (st) Kv_CLEAR(st->hkeyType);
    return 0;
}

KvSlotEntry winregSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(winregExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The state size makes room for one WinregState per module object, so each interpreter that loads
// the module has a handle type of its own.
KvModuleDef winregModuleDef = {KvModuleDef_HEAD_INIT, "winreg", kWinregDoc, sizeof(WinregState), winregMethods,
                               winregSlots, winregTraverse, winregClear, nullptr};

}  // namespace
}  // namespace kv

// Hands back the definition; the type and the constants are added later by winregExec, once for
// each module object.
extern "C" KV_EXPORT KvObject *KvInit_winreg(void) noexcept { return KvModuleDef_Init(&kv::winregModuleDef); }
