// Modules/_wmi/wmimodule.cpp: the `_wmi` module — one WMI query run on a worker thread that
// streams the result through a pipe, so that a slow service cannot hold the caller for long.

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/alloc_guard.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_process.h"
#include "../../windows/winapi_wmi.h"

namespace kv::wmi {
namespace {

constexpr size_t kBufferBytes = 16384;
constexpr DWORD kNotEnoughMemory = 0x80070008u;
// Each value is turned into text in a buffer of this many characters, its NUL included; a
// longer value fails the query with the conversion's code rather than being cut short.
constexpr size_t kValueChars = 8192;
constexpr DWORD kInsufficientBuffer = 0x8007007Au;

// Shared by the caller and the worker and freed by whichever lets go last, so a worker that
// outlives a timed-out call still has its events and its own pipe end to write into.
struct QueryRecord {
    std::atomic<int> refs{2};
    std::u16string query;
    HANDLE writeEnd = nullptr;   // the worker's; it closes it
    HANDLE initialised = nullptr;
    HANDLE connected = nullptr;
    HANDLE finished = nullptr;   // set by the worker as it ends, with `result` stored
    DWORD result = 0;
};

void release(QueryRecord *r) noexcept {
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (HANDLE h : {r->initialised, r->connected, r->finished})
        if (h) win::CloseHandle(h);
    delete r;
}

// The COM form of a Windows error code.
DWORD asComError(DWORD code) noexcept { return code == 0 ? 0 : (code & 0xFFFFu) | 0x80070000u; }

DWORD writeAll(HANDLE h, const std::u16string &text) noexcept {
    DWORD written = 0;
    if (!win::WriteFile(h, text.data(), static_cast<DWORD>(text.size() * sizeof(char16_t)), &written, nullptr))
        return asComError(win::GetLastError());
    return 0;
}

DWORD runWorker(QueryRecord *r) noexcept {
    if (!win::SetEvent(r->initialised)) return win::GetLastError();
    win::WmiConnect();
    if (!win::SetEvent(r->connected)) return win::GetLastError();
    std::vector<win::WmiObject> objects;
    DWORD rc = win::WmiExecQuery(r->query, &objects);
    // The items are as long as the answer's properties; this thread has no caller to pass an
    // exception to, so running out of memory ends the query with its COM error.
    bool fits = kv::fitsInMemory([&] {
        for (size_t i = 0; rc == 0 && i < objects.size(); i++) {
            if (i > 0) rc = writeAll(r->writeEnd, std::u16string(1, u'\0'));
            for (const auto &property : objects[i]) {
                if (rc != 0) break;
                if (property.second.size() >= kValueChars) {
                    rc = kInsufficientBuffer;
                    break;
                }
                std::u16string item = property.first + u"=" + property.second + std::u16string(1, u'\0');
                rc = writeAll(r->writeEnd, item);
            }
        }
    });
    return fits ? rc : kNotEnoughMemory;
}

unsigned workerMain(void *arg) noexcept {
    auto *r = static_cast<QueryRecord *>(arg);
    r->result = runWorker(r);
    win::CloseHandle(r->writeEnd);
    win::SetEvent(r->finished);
    release(r);
    return 0;
}

DWORD waitFor(HANDLE h, DWORD ms) noexcept {
    DWORD w = win::WaitForSingleObject(h, ms);
    if (w == WAIT_OBJECT_0) return 0;
    if (w == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    return win::GetLastError();
}

// Runs the whole exchange without the interpreter lock: the result code, and the text read.
DWORD runQuery(std::u16string query, std::u16string *text) noexcept {
    auto *r = new (std::nothrow) QueryRecord;
    if (!r) return kNotEnoughMemory;
    r->query = std::move(query);
    HANDLE readEnd = nullptr;
    DWORD err = 0;
    r->initialised = win::CreateEventA(nullptr, 1, 0, nullptr);
    r->connected = r->initialised ? win::CreateEventA(nullptr, 1, 0, nullptr) : nullptr;
    r->finished = r->connected ? win::CreateEventA(nullptr, 1, 0, nullptr) : nullptr;
    if (!r->finished || !win::CreatePipe(&readEnd, &r->writeEnd, nullptr, 0)) {
        err = win::GetLastError();
        r->refs.store(1);
        release(r);
        return err ? err : kNotEnoughMemory;
    }
    uintptr_t thread = win::crtBeginThreadEx(nullptr, 0, workerMain, r, 0, nullptr);
    if (!thread) {
        err = win::GetLastError();
        win::CloseHandle(r->writeEnd);
        win::CloseHandle(readEnd);
        r->refs.store(1);
        release(r);
        return err ? err : kNotEnoughMemory;
    }
    // The worker is waited for through its `finished` event; the thread runs on detached.
    win::CloseHandle(reinterpret_cast<HANDLE>(thread));
    err = waitFor(r->initialised, 1000);
    if (err == 0) err = waitFor(r->connected, 100);
    if (err == 0) {
        std::string bytes(kBufferBytes, '\0');
        size_t got = 0;
        for (;;) {
            got &= ~static_cast<size_t>(1);
            if (got >= kBufferBytes) {
                err = ERROR_MORE_DATA;
                break;
            }
            DWORD n = 0;
            if (!win::ReadFile(readEnd, bytes.data() + got, static_cast<DWORD>(kBufferBytes - got), &n, nullptr)) {
                err = win::GetLastError();
                break;
            }
            got += n;
        }
        if (err == 0 || err == ERROR_BROKEN_PIPE) {
            text->assign(reinterpret_cast<const char16_t *>(bytes.data()), got / 2);
        }
    }
    win::CloseHandle(readEnd);
    DWORD waited = waitFor(r->finished, 100);
    DWORD worker = waited == 0 ? r->result : waited;
    release(r);
    return err == 0 || err == ERROR_BROKEN_PIPE ? worker : err;
}

KvObject *execQuery(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"query", nullptr};
    KvObject *queryObj;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:exec_query", kwlist, &queryObj)) return nullptr;
    if (!KvUnicode_Check(queryObj)) {
        _KvArg_BadArgument("exec_query", "argument 'query'", "str", queryObj);
        return nullptr;
    }
    if (KvSys_Audit("_wmi.exec_query", "O", queryObj) < 0) return nullptr;
    Kv_ssize_t length = 0;
    Kv_wchar *wide = KvUnicode_AsWideCharString(queryObj, &length);
    if (!wide) return nullptr;
    static const char kSelect[] = "select ";
    bool select = length >= 7;
    for (int i = 0; select && i < 7; i++) {
        Kv_wchar c = wide[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<Kv_wchar>(c + 32);
        select = c == static_cast<Kv_wchar>(kSelect[i]);
    }
    if (!select) {
        KvMem_Free(wide);
        KvErr_SetString(KvExc_ValueError, "only SELECT queries are supported");
        return nullptr;
    }
    std::u16string query;
    std::u16string text;
    bool copied = kv::growOrNoMemory([&] { query.assign(wide, static_cast<size_t>(length)); });
    KvMem_Free(wide);
    if (!copied) return nullptr;
    DWORD rc;
    Kv_BEGIN_ALLOW_THREADS
    rc = runQuery(std::move(query), &text);
    Kv_END_ALLOW_THREADS
    if (rc == ERROR_MORE_DATA) {
        KvErr_Format(KvExc_OSError, "Query returns more than %zd characters", static_cast<Kv_ssize_t>(8192));
        return nullptr;
    }
    if (rc != 0) return KvErr_SetFromWindowsErr(static_cast<int>(rc));
    if (!text.empty()) text.pop_back();   // the last property's NUL
    return KvUnicode_FromWideChar(text.data(), static_cast<Kv_ssize_t>(text.size()));
}

KvMethodEntry methods[] = {
    {"exec_query", KV_CFUNC(execQuery), METH_ARGTUPLE | METH_KWARGS,
     "exec_query($module, /, query)\n--\n\nRuns a WMI query against the local machine.\n\n"
     "This returns a single string with 'name=value' pairs in a flat array separated\n"
     "by null characters."},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry slots[] = {
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_wmi", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv::wmi

extern "C" __attribute__((visibility("default"))) KvObject *KvInit__wmi(void) noexcept {
    return KvModuleDef_Init(&kv::wmi::moduleDef);
}
