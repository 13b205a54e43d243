// windows/winapi_library.cpp: library loading over dlopen/dlsym. Handles are dlopen
// handles; paths arrive as UTF-16 and are converted to UTF-8 here. A path with a folder is
// loaded as given. A bare name is looked for first in the folders added with
// AddDllDirectory when the flags ask for them (LOAD_LIBRARY_SEARCH_USER_DIRS or
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), then through the host's own search; the other search
// flags have no host meaning.

#include "winapi.h"
#include "internal/alloc_guard.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "internal/utf8_unit.h"
#include "winapi_conio.h"
#include "winapi_programs.h"
#include "winapi_system.h"

namespace kv::win {
namespace {

UINT errorMode = 0;

// The module handles this layer has handed out. A dlopen handle points into the loader's own
// records, which the loader follows without a check, so every call that takes a module looks
// the value up here first and refuses one it never handed out, or whose last reference is gone,
// the way Windows refuses a value that names no loaded module.
struct ModuleRefs {
    long counted = 0;       // loader references held for the program, each given back by FreeLibrary
    bool resident = false;  // found by address without a reference: loaded by the host for good
};
std::mutex modulesMutex;

std::unordered_map<void *, ModuleRefs> &modules() {
    // Never destroyed: libraries are still freed while the process winds down.
    static auto *table = new std::unordered_map<void *, ModuleRefs>;
    return *table;
}

/// Records one more reference to a loaded module; false when the table cannot grow.
bool rememberModule(void *handle, bool resident) {
    std::lock_guard<std::mutex> hold(modulesMutex);
    return kv::fitsInMemory([&] {
        ModuleRefs &refs = modules()[handle];
        if (resident) {
            // A module the program holds references to goes away with the last of them.
            if (refs.counted == 0) refs.resident = true;
        } else {
            refs.counted++;
        }
    });
}

/// Runs `use` on a module this layer handed out, holding the table so that no FreeLibrary on
/// another thread unloads it meanwhile; else ERROR_MOD_NOT_FOUND and `refused`.
template <typename Use, typename Result>
Result withModule(HMODULE module, Use use, Result refused) {
    std::lock_guard<std::mutex> hold(modulesMutex);
    if (module == nullptr || modules().find(module) == modules().end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return refused;
    }
    return use();
}

std::string toUtf8(const Kv_wchar *w) {
    std::string out;
    for (size_t i = 0; w[i] != 0; i++) {
        uint32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00);
            i++;
        }
        char unit[4];
        out.append(unit, static_cast<size_t>(kv::writeUtf8(c, unit)));
    }
    return out;
}

/// UTF-8 (valid, from the loader) into a UTF-16 buffer; units written, without NUL.
DWORD toUtf16(const char *s, Kv_wchar *buffer, DWORD size) {
    if (size == 0) return 0;
    DWORD n = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        uint32_t c = *p++;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= (0x3F >> extra);
        for (int k = 0; k < extra && (*p & 0xC0) == 0x80; k++) c = (c << 6) | (*p++ & 0x3F);
        if (c >= 0x10000) {
            if (n + 2 >= size) break;
            c -= 0x10000;
            buffer[n++] = static_cast<Kv_wchar>(0xD800 + (c >> 10));
            buffer[n++] = static_cast<Kv_wchar>(0xDC00 + (c & 0x3FF));
        } else {
            if (n + 1 >= size) break;
            buffer[n++] = static_cast<Kv_wchar>(c);
        }
    }
    buffer[n] = 0;
    return n;
}

}  // namespace

// The load; its copies may throw bad_alloc, the path (and the loader's message naming it) being
// the caller's, of any length.
static HMODULE loadLibrary(const Kv_wchar *path, DWORD flags) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The import system hands over Windows paths ("C:\...\x.kvd"); they name host files.
    std::string p;
    bool windowsForm = false;
    for (size_t i = 0; path[i] != 0; i++) windowsForm = windowsForm || path[i] == u'\\' || (i == 1 && path[i] == u':');
    if (windowsForm) {
        char *host = HostPathFromWide(path);
        if (!host) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        p = host;
        free(host);
    } else {
        p = toUtf8(path);
        // A bare name looked for in the folders the program added comes from there first.
        constexpr DWORD kSearchAdded = LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
        if ((flags & kSearchAdded) && p.find('/') == std::string::npos) {
            if (char *found = FindInDllDirectories(p.c_str())) {
                p = found;
                free(found);
            }
        }
    }
    void *handle = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        PublishHeldAfresh();   // the library maps its file and those it needs
        if (rememberModule(handle, false)) return handle;
        dlclose(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    dlerror();   // the loader keeps its reason until asked; a code is all Windows reports
    struct stat st;
    bool hasFolder = p.find('/') != std::string::npos;
    DWORD code = (hasFolder && stat(p.c_str(), &st) != 0) || !hasFolder ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
    SetLastError(code);
    return nullptr;
}

HMODULE LoadLibraryExW(const Kv_wchar *path, HANDLE, DWORD flags) noexcept {
    HMODULE module = nullptr;
    if (!kv::fitsInMemory([&] { module = loadLibrary(path, flags); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return module;
}

void *GetProcAddress(HMODULE module, const char *name) noexcept {
    if (module == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return withModule(module, [&]() -> void * {
        // An ordinal travels in the name's place; shared objects export by name only.
        if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        dlerror();
        void *address = dlsym(module, name);
        if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
        return address;
    }, static_cast<void *>(nullptr));
}

BOOL FreeLibrary(HMODULE module) noexcept {
    bool unload = false;
    BOOL ok = withModule(module, [&]() -> BOOL {
        auto it = modules().find(module);
        // A resident module the program holds no reference to stays, as a module the
        // program was linked with does on Windows.
        if (it->second.counted == 0) return 1;
        unload = true;
        if (--it->second.counted == 0 && !it->second.resident) modules().erase(it);
        return 1;
    }, BOOL{0});
    // Outside the table's lock: the library's finalizers may load or free libraries. The
    // reference given back was the program's own, so no other entry loses its module here.
    if (unload) dlclose(module);
    return ok;
}

BOOL DisableThreadLibraryCalls(void *) noexcept { return 1; }

int32_t GetErrorInfo(DWORD, void **info) noexcept {
    if (info) *info = nullptr;
    return 1;
}

HMODULE GetModuleHandleW(const Kv_wchar *name) noexcept {
    void *h = nullptr;
    bool fits = name && kv::fitsInMemory([&] { h = dlopen(toUtf8(name).c_str(), RTLD_NOW | RTLD_NOLOAD); });
    // A module already loaded is found without a reference of the caller's, as on Windows.
    if (h && !rememberModule(h, true)) fits = false;
    if (h) dlclose(h);
    if (!h || !fits) {
        SetLastError(!name ? ERROR_INVALID_PARAMETER : fits ? ERROR_MOD_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return h;
}

BOOL GetModuleHandleExW(DWORD flags, const Kv_wchar *name, HMODULE *module) noexcept {
    if (module == nullptr || !(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(name), &info) == 0 || info.dli_fname == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // RTLD_NOLOAD hands out a handle to an already loaded object (a reference the
    // caller gives back with FreeLibrary unless it asked for an unchanged count).
    void *h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    bool unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    if (!rememberModule(h, unchanged)) {
        dlclose(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (unchanged) dlclose(h);
    *module = h;
    return 1;
}

/// Copies the Windows form of an absolute host path: what fits, NUL-terminated. The length,
/// or `size` with ERROR_INSUFFICIENT_BUFFER when the buffer is short; 0 on failure.
static DWORD copyWindowsPath(const char *hostPath, Kv_wchar *buffer, DWORD size) noexcept {
    Kv_wchar *wide = WidePathFromHost(hostPath);
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    DWORD length = 0;
    while (wide[length]) length++;
    // A short buffer gets what fits, NUL-terminated, and the call reports its size.
    DWORD copied = length < size ? length : (size ? size - 1 : 0);
    for (DWORD i = 0; i < copied; i++) buffer[i] = wide[i];
    if (size) buffer[copied] = 0;
    free(wide);
    if (length >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return length;
}

/// The program's own file, as Windows names it for the null module.
static DWORD programFileName(Kv_wchar *buffer, DWORD size) noexcept {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    exe[n] = '\0';
    return copyWindowsPath(exe, buffer, size);
}

DWORD GetModuleFileNameW(HMODULE module, Kv_wchar *buffer, DWORD size) noexcept {
    if (module == nullptr) return programFileName(buffer, size);
    return withModule(module, [&]() -> DWORD {
        struct link_map *map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // The loader gives the program itself an empty name, and keeps a library's name as it
        // was asked for, which may be relative to the folder of that time.
        if (map->l_name[0] == '\0') return programFileName(buffer, size);
        if (map->l_name[0] == '/') return copyWindowsPath(map->l_name, buffer, size);
        char *absolute = realpath(map->l_name, nullptr);
        DWORD n = absolute ? copyWindowsPath(absolute, buffer, size) : toUtf16(map->l_name, buffer, size);
        free(absolute);
        return n;
    }, DWORD{0});
}

UINT SetErrorMode(UINT mode) noexcept {
    UINT old = errorMode;
    errorMode = mode;
    return old;
}

UINT GetErrorMode() noexcept { return errorMode; }


const char *SystemMessageText(DWORD code) noexcept {
    switch (code) {
    case 1: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case 4: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case 14: return "Not enough memory resources are available to complete this operation.";
    case 31: return "A device attached to the system is not functioning.";
    case 32: return "The process cannot access the file because it is being used by another process.";
    case 80: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case 109: return "The pipe has been ended.";
    case 112: return "There is not enough space on the disk.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case 145: return "The directory is not empty.";
    case 183: return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
    case 206: return "The filename or extension is too long.";
    case ERROR_NO_DATA: return "The pipe is being closed.";
    case 38: return "Reached the end of the file.";
    case 53: return "The network path was not found.";
    case 64: return "The specified network name is no longer available.";
    case 121: return "The semaphore timeout period has expired.";
    case 231: return "All pipe instances are busy.";
    case 233: return "No process is on the other end of the pipe.";
    case 234: return "More data is available.";
    case 258: return "The wait operation timed out.";
    case 259: return "No more data is available.";
    case 535: return "There is a process on other end of the pipe.";
    case 536: return "Waiting for a process to open the other end of the pipe.";
    case 995: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case 996: return "Overlapped I/O event is not in a signaled state.";
    case 997: return "Overlapped I/O operation is in progress.";
    case 1168: return "Element not found.";
    case 998: return "Invalid access to memory location.";
    case 999: return "Error performing inpage operation.";
    case 1224: return "The requested operation cannot be performed on a file with a user-mapped section open.";
    case 1225: return "The remote computer refused the network connection.";
    case 1231: return "The network location cannot be reached. For information about network troubleshooting, see Windows Help.";
    case 1232: return "The network location cannot be reached. For information about network troubleshooting, see Windows Help.";
    case 1234: return "No service is operating at the destination network endpoint on the remote system.";
    case 1236: return "The network connection was aborted by the local system.";
    case 13: return "The data is invalid.";
    case 17: return "The system cannot move the file to a different disk drive.";
    case 19: return "The media is write protected.";
    case 20: return "The system cannot find the device specified.";
    case 50: return "The request is not supported.";
    case 89: return "The system cannot start another process at this time.";
    case 120: return "This function is not supported on this system.";
    case 122: return "The data area passed to a system call is too small.";
    case 128: return "There are no child processes to wait for.";
    case 132: return "The file pointer cannot be set on the specified device or file.";
    case 167: return "Unable to lock a region of a file.";
    case 170: return "The requested resource is in use.";
    case 223: return "The file size exceeds the limit allowed and cannot be saved.";
    case 534: return "Arithmetic result exceeded 32 bits.";
    case 1113: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case 1117: return "The request could not be performed because of an I/O device error.";
    case 1131: return "A potential deadlock condition has been detected.";
    case 1142: return "An attempt was made to create more links on a file than the file system supports.";
    case 1450: return "Insufficient system resources exist to complete the requested service.";
    case 1813: return "The specified resource type cannot be found in the image file.";
    case 1920: return "The file cannot be accessed by the system.";
    case 1921: return "The name of the file cannot be resolved by the system.";
    case 4390: return "The file or directory is not a reparse point.";
    case 267: return "The directory name is invalid.";
    case 18: return "There are no more files.";
    case 288: return "Attempt to release mutex not owned by caller.";
    case 298: return "Too many posts were made to a semaphore.";
    case 1004: return "Invalid flags.";
    case 1006: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case 1132: return "The base address or the file offset specified does not have the proper alignment.";
    case 1150: return "The specified program requires a newer version of Windows.";
    case ERROR_INVALID_ADDRESS: return "Attempt to access invalid address.";
    case WSAEINTR: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case WSAEBADF: return "The file handle supplied is not valid.";
    case WSAEACCES: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case WSAEFAULT: return "The system detected an invalid pointer address in attempting to use a pointer argument in a call.";
    case WSAEINVAL: return "An invalid argument was supplied.";
    case WSAEMFILE: return "Too many open sockets.";
    case WSAEWOULDBLOCK: return "A non-blocking socket operation could not be completed immediately.";
    case WSAEINPROGRESS: return "A blocking operation is currently executing.";
    case WSAEALREADY: return "An operation was attempted on a non-blocking socket that already had an operation in progress.";
    case WSAENOTSOCK: return "An operation was attempted on something that is not a socket.";
    case WSAEDESTADDRREQ: return "A required address was omitted from an operation on a socket.";
    case WSAEMSGSIZE: return "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself.";
    case WSAEPROTOTYPE: return "A protocol was specified in the socket function call that does not support the semantics of the socket type requested.";
    case WSAENOPROTOOPT: return "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call.";
    case WSAEPROTONOSUPPORT: return "The requested protocol has not been configured into the system, or no implementation for it exists.";
    case WSAESOCKTNOSUPPORT: return "The support for the specified socket type does not exist in this address family.";
    case WSAEOPNOTSUPP: return "The attempted operation is not supported for the type of object referenced.";
    case WSAEPFNOSUPPORT: return "The protocol family has not been configured into the system or no implementation for it exists.";
    case WSAEAFNOSUPPORT: return "An address incompatible with the requested protocol was used.";
    case WSAEADDRINUSE: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case WSAEADDRNOTAVAIL: return "The requested address is not valid in its context.";
    case WSAENETDOWN: return "A socket operation encountered a dead network.";
    case WSAENETUNREACH: return "A socket operation was attempted to an unreachable network.";
    case WSAENETRESET: return "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress.";
    case WSAECONNABORTED: return "An established connection was aborted by the software in your host machine.";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host.";
    case WSAENOBUFS: return "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full.";
    case WSAEISCONN: return "A connect request was made on an already connected socket.";
    case WSAENOTCONN: return "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied.";
    case WSAESHUTDOWN: return "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call.";
    case WSAETOOMANYREFS: return "Too many references to some kernel object.";
    case WSAETIMEDOUT: return "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond.";
    case WSAECONNREFUSED: return "No connection could be made because the target machine actively refused it.";
    case WSAELOOP: return "Cannot translate name.";
    case WSAENAMETOOLONG: return "Name component or name was too long.";
    case WSAEHOSTDOWN: return "A socket operation failed because the destination host was down.";
    case WSAEHOSTUNREACH: return "A socket operation was attempted to an unreachable host.";
    case WSASYSNOTREADY: return "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable.";
    case WSAVERNOTSUPPORTED: return "The Windows Sockets version requested is not supported.";
    case WSANOTINITIALISED: return "Either the application has not called WSAStartup, or WSAStartup failed.";
    case WSATYPE_NOT_FOUND: return "The specified class was not found.";
    case WSAHOST_NOT_FOUND: return "No such host is known.";
    case WSATRY_AGAIN: return "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server.";
    case WSANO_RECOVERY: return "A non-recoverable error occurred during a database lookup.";
    case WSANO_DATA: return "The requested name is valid, but no data of the requested type was found.";
    // The common COM results; those that wrap a Windows error code (E_ACCESSDENIED,
    // E_INVALIDARG, E_OUTOFMEMORY) read as that code in FormatMessageW.
    case 0x80004001u: return "Not implemented";              // E_NOTIMPL
    case 0x80004002u: return "No such interface supported";  // E_NOINTERFACE
    case 0x80004003u: return "Invalid pointer";              // E_POINTER
    case 0x80004004u: return "Operation aborted";            // E_ABORT
    case 0x80004005u: return "Unspecified error";            // E_FAIL
    case 0x8000FFFFu: return "Catastrophic failure";         // E_UNEXPECTED
    default: return nullptr;
    }
}
static DWORD formatMessage(DWORD flags, DWORD messageId, Kv_wchar *buffer, DWORD size) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) return 0;
    std::string text;
    if (const char *known = SystemMessageText(messageId)) text = known;
    // An HRESULT that wraps a Windows error code (facility 7) reads as that code.
    else if ((messageId & 0xFFFF0000u) == 0x80070000u && (known = SystemMessageText(messageId & 0xFFFFu))) text = known;
    else return 0;
    text += "\r\n";
    return toUtf16(text.c_str(), buffer, size);
}

DWORD FormatMessageW(DWORD flags, const void *, DWORD messageId, DWORD, Kv_wchar *buffer, DWORD size,
                     void *) noexcept {
    DWORD n = 0;
    if (!kv::fitsInMemory([&] { n = formatMessage(flags, messageId, buffer, size); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return n;
}

void EnumImportedLibraries(HMODULE module, void (*visit)(const char *name, void *ctx), void *ctx) noexcept {
    if (visit == nullptr) return;
    // The names are copied out under the table's lock and visited after it, so that a visitor
    // may use the library calls.
    std::vector<std::string> names;
    bool copied = withModule(module, [&] {
        return kv::fitsInMemory([&] {
            struct link_map *map = nullptr;
            if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return;
            const ElfW(Dyn) *dyn = map->l_ld;
            const char *strtab = nullptr;
            for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; d++)
                if (d->d_tag == DT_STRTAB) strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
            if (strtab == nullptr) return;
            for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; d++)
                if (d->d_tag == DT_NEEDED) names.emplace_back(strtab + d->d_un.d_val);
        });
    }, false);
    if (!copied) return;
    for (const std::string &name : names) visit(name.c_str(), ctx);
}

}  // namespace kv::win
