// Modules/nt/nt_volumes.cpp: volumes, their mount points, and the directories added to
// the DLL search path, over the Windows calls of windows/winapi_system.h.

#include "nt_internal.h"

#include <string.h>

#include "../windows/winapi.h"
#include "../windows/winapi_system.h"

namespace kv::nt {
namespace {

// Lists the volumes and their mount points as str lists, and adds directories to the DLL search
// path or takes them back. The Windows calls that find volumes, read mount points or change the
// search path run between KvEval_SaveThread and KvEval_RestoreThread, and the error code is read
// inside that span, because restoring the thread may replace it. The cookie made by
// ntAddDllDirectory travels to ntRemoveDllDirectory in a capsule, whose name tells whether it may
// still be used.
constexpr const char *kCookieName = "DLL directory cookie";

KvObject *wideText(const Kv_wchar *text) noexcept {
    Kv_ssize_t n = 0;
    while (text[n]) n++;
    return KvUnicode_FromWideChar(text, n);
}

}  // namespace

KvObject *ntListvolumes(KvObject *, KvObject *) noexcept {
    if (KvSys_Audit("os.listvolumes", nullptr) < 0) return nullptr;
    KvObject *result = KvList_New(0);
    if (!result) return nullptr;
    Kv_wchar buffer[261];
    uint32_t err = 0;
    KvThreadState *save = KvEval_SaveThread();
    HANDLE search = win::FindFirstVolumeW(buffer, 261);
    if (search == INVALID_HANDLE_VALUE) err = win::GetLastError();
    KvEval_RestoreThread(save);
    if (search == INVALID_HANDLE_VALUE) {
        Kv_DECREF(result);
        return raiseWinError(err, nullptr);
    }
    for (;;) {
        // FindFirstVolumeW has already put the first volume in the buffer, so each turn appends
        // first and asks for the next name afterwards.
        KvObject *name = wideText(buffer);
        if (!name || KvList_Append(result, name) < 0) {
            Kv_XDECREF(name);
            // Clearing result instead of returning keeps the path to FindVolumeClose below; the
            // null result then reports the error already set.
            Kv_CLEAR(result);
            break;
        }
        Kv_DECREF(name);
        save = KvEval_SaveThread();
        BOOL more = win::FindNextVolumeW(search, buffer, 261);
        err = more ? 0 : win::GetLastError();
        KvEval_RestoreThread(save);
        if (!more) {
            // ERROR_NO_MORE_FILES is the normal end of the search; another code drops the names
            // gathered so far and raises.
            if (err != ERROR_NO_MORE_FILES) {
                Kv_CLEAR(result);
                raiseWinError(err, nullptr);
            }
            break;
        }
    }
    win::FindVolumeClose(search);
    return result;
}

KvObject *ntListmounts(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"volume", nullptr};
    KvObject *volumeObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:listmounts", kwlist, &volumeObj)) return nullptr;
    KvPathArg volume;
    volume.func_name = "listmounts";
    volume.arg_name = "volume";
    if (!convertPathArg(volumeObj, &volume)) {
        releasePathArg(&volume);
        return nullptr;
    }
    KvObject *result = nullptr;
    // The audit hook receives the converted path. If it refuses, the block is skipped and the
    // argument is still released below.
    if (KvSys_Audit("os.listmounts", "O", volume.path_object) >= 0) {
        DWORD length = 261, needed = 0;
        Kv_wchar *buffer = static_cast<Kv_wchar *>(KvMem_Malloc(length * sizeof(Kv_wchar)));
        bool ok = buffer != nullptr;
        if (!ok) KvErr_NoMemory();
        // The call is repeated until it fits, since the set of mount points can grow between two
        // calls.
        while (ok) {
            KvThreadState *save = KvEval_SaveThread();
            BOOL done = win::GetVolumePathNamesForVolumeNameW(volume.wide_path, buffer, length, &needed);
            uint32_t err = done ? 0 : win::GetLastError();
            KvEval_RestoreThread(save);
            if (done) break;
            if (err != ERROR_MORE_DATA) {
                raiseWinError(err, nullptr);
                ok = false;
                break;
            }
            // A failed realloc leaves the old block alive, so the result goes to its own pointer
            // and buffer stays valid for KvMem_Free.
            auto *grown = static_cast<Kv_wchar *>(KvMem_Realloc(buffer, needed * sizeof(Kv_wchar)));
            if (!grown) {
                KvErr_NoMemory();
                ok = false;
                break;
            }
            buffer = grown;
            length = needed;
        }
        if (ok) {
            result = KvList_New(0);
            // The names, each ending in a NUL, the list in a second one.
            for (DWORD i = 0; result && needed > 1 && i < needed - 1 && buffer[i];) {
                KvObject *name = wideText(buffer + i);
                if (!name || KvList_Append(result, name) < 0) Kv_CLEAR(result);
                // Steps over the name and its NUL. For "C:\" and "D:\" needed is 9, and i goes 0,
                // 4, 8, where the loop ends.
                if (name) i += static_cast<DWORD>(KvUnicode_GET_LENGTH(name)) + 1;
                Kv_XDECREF(name);
            }
        }
        KvMem_Free(buffer);
    }
    releasePathArg(&volume);
    return result;
}

KvObject *ntAddDllDirectory(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"path", nullptr};
    KvObject *pathObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_add_dll_directory", kwlist, &pathObj)) return nullptr;
    KvPathArg path;
    path.func_name = "_add_dll_directory";
    if (!convertPathArg(pathObj, &path)) {
        releasePathArg(&path);
        return nullptr;
    }
    KvObject *result = nullptr;
    if (KvSys_Audit("os.add_dll_directory", "(O)", path.path_object) >= 0) {
        KvThreadState *save = KvEval_SaveThread();
        // The capsule made from this cookie has no destructor, so dropping it leaves the directory
        // on the search path; only an explicit removal takes it back.
        void *cookie = win::AddDllDirectory(path.wide_path);
        uint32_t err = cookie ? 0 : win::GetLastError();
        KvEval_RestoreThread(save);
        if (!cookie)
            raiseWinError(err, path.path_object);
        else
            result = KvCapsule_New(cookie, kCookieName, nullptr);
    }
    releasePathArg(&path);
    return result;
}

KvObject *ntRemoveDllDirectory(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"cookie", nullptr};
    KvObject *cookieObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:_remove_dll_directory", kwlist, &cookieObj)) return nullptr;
    void *cookie = nullptr;
    if (KvCapsule_CheckExact(cookieObj)) {
        const char *name = KvCapsule_GetName(cookieObj);
        // The name is compared by content before the pointer is read, so a capsule made for
        // another purpose is never passed on as a cookie.
        if (name && strcmp(name, kCookieName) == 0) cookie = KvCapsule_GetPointer(cookieObj, kCookieName);
    }
    if (!cookie) {
        // Drops an error the capsule calls may have set, so that the caller sees the TypeError
        // alone.
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "Provided cookie was not returned from os.add_dll_directory");
        return nullptr;
    }
    KvThreadState *save = KvEval_SaveThread();
    BOOL ok = win::RemoveDllDirectory(cookie);
    uint32_t err = ok ? 0 : win::GetLastError();
    KvEval_RestoreThread(save);
    if (!ok) return raiseWinError(err, nullptr);
    // A cleared name makes the same cookie refused the next time.
    if (KvCapsule_SetName(cookieObj, nullptr) < 0) return nullptr;
    Kv_RETURN_NONE;
}

}  // namespace kv::nt
