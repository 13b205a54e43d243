// windows/winapi_mapping.cpp: file mappings over mmap, and the fault guard for views.
//
// Names of mappings are those of windows/winapi_names.cpp: the bytes of paging-file memory
// follow the name's record page in its shared file, those of a named file are the file's as
// the hold keeps it open. Only handles hold the name: a name goes when the last handle on its
// mapping closes, in whichever process, and a view left mapped keeps its bytes, not the name,
// so that a later create of that name makes a new mapping.
//
// The guard is a memory guard of the fault layer (windows/winapi_fault.cpp), so there is
// one host fault handler in the process: it takes the guarded routine's expected faults
// before the vectored handlers and any fault report see them, and hands every other fault
// on exactly as it would without the guard (to the vectored handlers, an outer guard, then
// whatever held the signal before: the default action or a sanitizer's handler).

#include "winapi_mapping.h"

#include "winapi_fork.h"
#include "winapi_handles.h"
#include "winapi_names.h"
#include "winapi_objects.h"
#include "winapi_share.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

namespace kv::win {

BOOL CloseHandle(HANDLE handle) noexcept;

namespace {

struct MappingObject {
    int fd;               // what views map: the name's (owned by the hold) when named, else the handle's own
    int64_t size;
    DWORD protect;
    NamedObject *named;   // null unless named
    DWORD rights;         // what views through this handle may do: kMapRead, kMapWrite, kMapExecute
    int64_t dataOffset;   // where the bytes start in the file
    void *hold;           // keeps a temporary file the mapping was made of (HoldTemporaryFile)
};

constexpr DWORD kMapRead = FILE_MAP_READ, kMapWrite = FILE_MAP_WRITE, kMapExecute = 0x20u;
constexpr DWORD kMapAll = kMapRead | kMapWrite | kMapExecute;

/// The view rights an access mask asks for. Write access reads too, as a write view does.
DWORD rightsOf(DWORD access) noexcept {
    DWORD rights = access & kMapAll;
    if (access & 0x80000000u) rights |= kMapRead;            // GENERIC_READ
    if (access & 0x40000000u) rights |= kMapRead | kMapWrite;  // GENERIC_WRITE
    if (access & 0x20000000u) rights |= kMapExecute;         // GENERIC_EXECUTE
    if (access & 0x10000000u) rights |= kMapAll;             // GENERIC_ALL
    if (rights & kMapWrite) rights |= kMapRead;
    return rights;
}

// A view of a mapping: its extent, how it was mapped, and the file behind it (device and
// inode, so that a truncation through any descriptor of that file finds it).
struct ViewRecord {
    size_t length;
    int prot;
    dev_t dev;
    ino_t ino;
    int64_t fileEnd;       // the file offset just past the view
    uintptr_t lostFrom;    // pages from here to the view's end stand in for vanished ones
};

std::mutex tableMutex;
std::map<uintptr_t, ViewRecord> views;      // by base address
std::atomic<bool> anyViewLost{false};       // some view ever had pages replaced

uintptr_t viewEnd(uintptr_t base, const ViewRecord &v) noexcept {
    uintptr_t page = MappingGranularity();
    return base + (v.length + page - 1) / page * page;
}
void destroyMapping(void *record) noexcept {
    auto *m = static_cast<MappingObject *>(record);
    if (m->named) ReleaseName(m->named);
    else ::close(m->fd);
    ReleaseTemporaryFile(m->hold);
    delete m;
}

BOOL failWith(DWORD code) noexcept {
    SetLastError(code);
    return 0;
}

/// A handle on a new record. An unnamed mapping's descriptor passes to the record; a named
/// one's reference on its name does, and so does a hold on a temporary file.
HANDLE newMapping(int fd, int64_t size, DWORD protect, NamedObject *named, DWORD rights, int64_t dataOffset,
                  void *hold = nullptr) noexcept {
    auto *m = new (std::nothrow) MappingObject{fd, size, protect, named, rights, dataOffset, hold};
    if (!m) {
        if (named) ReleaseName(named);
        else ::close(fd);
        ReleaseTemporaryFile(hold);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE h = InsertObject(ObjectType::Mapping, m, destroyMapping);
    if (!h) destroyMapping(m);
    return h;
}

/// Waits out any cut of the file under way, once the mapping's open `own` shows its reach, and
/// sizes the mapping by the file as the cuts left it: a mapping of the whole file takes its new
/// length (none left: ERROR_FILE_INVALID); one of a size given grows the file back where its
/// protection allows, as making it after the cut would have. 0 or the error. A cut kept
/// under way by a program that does not go on is answered as for a busy file.
DWORD sizedAfterCuts(int own, bool whole, DWORD protect, int64_t *size) noexcept {
    if (!AwaitCuts(own)) return ERROR_SHARING_VIOLATION;
    struct stat st{};
    if (fstat(own, &st) != 0) return WinErrorFromHost(errno);
    if (st.st_size >= *size) return 0;
    if (whole) {
        if (st.st_size == 0) return ERROR_FILE_INVALID;
        *size = st.st_size;
        MarkReach(own, *size, true);
        return 0;
    }
    if (protect != PAGE_READWRITE) return ERROR_NOT_ENOUGH_MEMORY;
    bool mapped = false;
    return SetLengthUnlessMapped(own, *size, &mapped, -1, true) == 0 ? 0 : WinErrorFromHost(errno);
}

/// A handle on the mapping a name stands for: paging-file memory after its record, or the
/// file it was made of, whichever kind of mapping the caller asked for.
HANDLE namedMapping(NamedObject *named, DWORD rights) noexcept {
    const NameRecord *r = RecordOf(named);
    int file = FileOf(named);
    int fd = file >= 0 ? file : DescriptorOf(named);
    int64_t dataOffset = file >= 0 ? 0 : NameDataOffset();
    // A mapping of a file shows how far it may reach before it looks at the file, as an unnamed
    // one does; the name's open is shared by every mapping of it here, so the mark only grows.
    if (file >= 0) {
        MarkReach(file, r->mappingSize, false);
        if (!AwaitCuts(file)) {
            ReleaseName(named);
            SetLastError(ERROR_SHARING_VIOLATION);
            return nullptr;
        }
    }
    // The record is another process's word, and another process may have cut the file
    // short: views never reach past the file's bytes.
    struct stat st{};
    int64_t have = fstat(fd, &st) == 0 ? st.st_size - dataOffset : 0;
    int64_t size = r->mappingSize < have ? r->mappingSize : have;
    // A file this process could only open for reading gives views that only read.
    if (file >= 0 && (fcntl(file, F_GETFL) & O_ACCMODE) != O_RDWR) rights &= ~kMapWrite;
    return newMapping(fd, size > 0 ? size : 0, r->mappingProtect, named, rights, dataOffset);
}

/// Creates the name for a mapping of the size and protection given (of the file, when file
/// is a descriptor; else of paging-file memory) or, when the name is in use, takes the
/// mapping it stands for as it is, with ERROR_ALREADY_EXISTS, as on Windows.
HANDLE createNamedMapping(const Kv_wchar *name, int64_t size, DWORD protect, int file) noexcept {
    NameInit init{};
    init.mappingSize = size;
    init.mappingProtect = protect;
    init.file = file;
    bool existed = false;
    NamedObject *named = HoldName(name, NameKind::Mapping, &init, &existed);
    if (!named) return nullptr;
    HANDLE h = namedMapping(named, kMapAll);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE createPagingMapping(DWORD protect, int64_t size, const Kv_wchar *name) noexcept {
    if (size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!name) {
        int fd = memfd_create("kv-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, size) != 0) {
            DWORD err = WinErrorFromHost(errno);
            if (fd >= 0) ::close(fd);
            SetLastError(err);
            return nullptr;
        }
        return newMapping(fd, size, protect, nullptr, kMapAll, 0);
    }
    return createNamedMapping(name, size, protect, -1);
}

}  // namespace

HANDLE CreateFileMappingW(HANDLE file, void *security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          const Kv_wchar *name) noexcept {
    if (security || (protect != PAGE_READONLY && protect != PAGE_READWRITE && protect != PAGE_WRITECOPY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int64_t size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
    if (file == INVALID_HANDLE_VALUE) return createPagingMapping(protect, size, name);
    int fd = fdOfHandle(file);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int accessMode = fcntl(fd, F_GETFL) & O_ACCMODE;
    if (accessMode == O_WRONLY || (protect == PAGE_READWRITE && accessMode != O_RDWR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const bool whole = size == 0;   // the file as long as it is
    if (whole) size = st.st_size;
    if (size == 0) {
        SetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    // A name in use is its mapping as it stands, of whatever file or memory it was made, and
    // this file is left as it is.
    if (name) {
        NamedObject *named = HoldName(name, NameKind::Mapping, nullptr, nullptr);
        if (named) {
            HANDLE h = namedMapping(named, kMapAll);
            if (h) SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    }
    if (size > st.st_size) {
        if (protect != PAGE_READWRITE) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        bool mapped = false;
        if (SetLengthUnlessMapped(fd, size, &mapped, -1, true) != 0) {
            SetLastError(WinErrorFromHost(errno));
            return nullptr;
        }
    }
    if (name) {
        // The name stands for the file from now on: whoever opens it maps this file's bytes
        // (unless another process made the name meanwhile).
        return createNamedMapping(name, size, protect, fd);
    }
    // An open of the mapping's own: the handle's open lets go of its share as it closes, and the
    // mapping and its views hold the file as a view does.
    int own = OpenForViews(fd, accessMode == O_RDWR);
    if (own < 0) {
        SetLastError(WinErrorFromHost(errno));
        return nullptr;
    }
    // The mapping shows how far it reaches before it looks at the file again: a cut that got in
    // before that is over by the look, and the mapping is made as if it came after the cut.
    MarkReach(own, size, true);
    if (DWORD err = sizedAfterCuts(own, whole, protect, &size)) {
        ::close(own);
        SetLastError(err);
        return nullptr;
    }
    // The mapping keeps a temporary file as a descriptor on it would.
    HANDLE h = newMapping(own, size, protect, nullptr, kMapAll, 0, HoldTemporaryFile(own));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingW(DWORD access, BOOL, const Kv_wchar *name) noexcept {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The handle keeps the access asked for; its views may do no more.
    NamedObject *named = HoldName(name, NameKind::Mapping, nullptr, nullptr);
    if (!named) return nullptr;
    HANDLE h = namedMapping(named, rightsOf(access));
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) noexcept {
    ObjectRef<MappingObject> m(mapping, ObjectType::Mapping);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int64_t offset = static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
    if (offset % MappingGranularity() != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    if (offset > m->size) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (bytes == 0) bytes = static_cast<SIZE_T>(m->size - offset);
    bool wantsWrite = access & FILE_MAP_WRITE;
    bool copy = (access & FILE_MAP_COPY) && !wantsWrite;
    // A view may do no more than its handle was opened for.
    DWORD needs = kMapRead | (wantsWrite ? kMapWrite : 0) | (access & kMapExecute);
    if ((needs & ~m->rights) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (bytes == 0 || static_cast<int64_t>(bytes) > m->size - offset ||
        (wantsWrite && m->protect != PAGE_READWRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int prot = PROT_READ | (wantsWrite || copy ? PROT_WRITE : 0);
    void *base = mmap(nullptr, bytes, prot, copy ? MAP_PRIVATE : MAP_SHARED, m->fd, m->dataOffset + offset);
    if (base == MAP_FAILED) {
        SetLastError(WinErrorFromHost(errno));
        return nullptr;
    }
    struct stat st{};
    fstat(m->fd, &st);
    InstallHostFaultHandler();   // from now on a vanished page of this view is replaced
    std::lock_guard<std::mutex> guard(tableMutex);
    auto b = reinterpret_cast<uintptr_t>(base);
    views[b] = ViewRecord{bytes, prot, st.st_dev, st.st_ino, m->dataOffset + offset + static_cast<int64_t>(bytes), 0};
    views[b].lostFrom = viewEnd(b, views[b]);
    return base;
}

BOOL UnmapViewOfFile(const void *base) noexcept {
    size_t length;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        auto it = views.find(reinterpret_cast<uintptr_t>(base));
        if (it == views.end()) return failWith(ERROR_INVALID_ADDRESS);
        length = it->second.length;
        views.erase(it);
    }
    munmap(const_cast<void *>(base), length);
    return 1;
}

BOOL FlushViewOfFile(const void *address, SIZE_T bytes) noexcept {
    auto a = reinterpret_cast<uintptr_t>(address);
    uintptr_t end;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        auto it = views.upper_bound(a);
        if (it == views.begin()) return failWith(ERROR_INVALID_ADDRESS);
        --it;
        uintptr_t last = it->first + it->second.length;
        if (a >= last) return failWith(ERROR_INVALID_ADDRESS);
        end = bytes == 0 || bytes > last - a ? last : a + bytes;
    }
    uintptr_t page = MappingGranularity();
    uintptr_t start = a - a % page;
    if (end > start && msync(reinterpret_cast<void *>(start), end - start, MS_SYNC) != 0)
        return failWith(WinErrorFromHost(errno));
    return 1;
}

BOOL GetFileSizeEx(HANDLE file, int64_t *size) noexcept {
    int fd = fdOfHandle(file);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) return failWith(ERROR_INVALID_HANDLE);
    *size = st.st_size;
    return 1;
}

BOOL DuplicateFileHandle(HANDLE file, HANDLE *duplicate) noexcept {
    int fd = fdOfHandle(file);
    if (fd >= 0) PinSharing(fd);   // the copy may outlive the count of the open
    int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return failWith(ERROR_INVALID_HANDLE);
    HoldTemporaryForHandle(copy);
    *duplicate = handleOfFd(copy);
    return 1;
}

BOOL SetFileLengthByHandle(HANDLE file, int64_t length) noexcept {
    int fd = fdOfHandle(file);
    if (fd < 0) return failWith(ERROR_INVALID_HANDLE);
    if (length < 0) return failWith(ERROR_INVALID_PARAMETER);
    bool mapped = false;
    if (SetLengthUnlessMapped(fd, length, &mapped) != 0)
        return failWith(mapped ? ERROR_USER_MAPPED_FILE : WinErrorFromHost(errno));
    return 1;
}

// Cached without a guarded static: the fault handler asks for it, and a child forked while
// another thread ran a guarded first call would wait on that guard for ever.
DWORD MappingGranularity() noexcept {
    static std::atomic<DWORD> page{0};
    DWORD bytes = page.load(std::memory_order_relaxed);
    if (bytes == 0) {
        bytes = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
        page.store(bytes, std::memory_order_relaxed);
    }
    return bytes;
}

HANDLE DuplicateMappingHandle(HANDLE handle, DWORD access, BOOL sameAccess) noexcept {
    ObjectRef<MappingObject> m(handle, ObjectType::Mapping);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD rights = sameAccess ? m->rights : rightsOf(access);
    if ((rights & ~m->rights) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (m->named) {   // one descriptor per name in a process: the copy shares it
        RetainName(m->named);
        return newMapping(m->fd, m->size, m->protect, m->named, rights, m->dataOffset);
    }
    int fd = fcntl(m->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(WinErrorFromHost(errno));
        return nullptr;
    }
    return newMapping(fd, m->size, m->protect, nullptr, rights, 0, HoldTemporaryFile(fd));
}

BOOL CloseMappingHandle(HANDLE handle) noexcept {
    if (!TakeObject(handle, ObjectType::Mapping)) return 0;
    ReleaseObject(handle);
    return 1;
}

DWORD RunFaultGuarded(void (*fn)(void *context), void *context, const void *within, size_t length,
                      GuardedFault *fault) noexcept {
    InstallHostFaultHandler();
    FaultGuard guard;
    ArmMemoryFaultGuard(&guard, within, length);
    if (sigsetjmp(guard.jump, 1) == 0) {
        fn(context);
        DisarmFaultGuard(&guard);
        return 0;
    }
    if (fault) *fault = {guard.code, guard.information[1]};
    return guard.code;
}

}  // namespace kv::win

namespace kv::win {

int64_t MappedFileExtent(int fd) noexcept {
    struct stat st{};
    if (fstat(fd, &st) != 0) return 0;
    int64_t extent = 0;
    std::lock_guard<std::mutex> guard(tableMutex);
    for (const auto &[base, v] : views)
        if (v.dev == st.st_dev && v.ino == st.st_ino && v.fileEnd > extent) extent = v.fileEnd;
    return extent;
}

int SetLengthUnlessMapped(int fd, int64_t length, bool *mapped, int writer, bool growOnly) noexcept {
    *mapped = false;
    if (writer < 0) writer = fd;
    // Marked before anything is looked at: a mapping made meanwhile either is seen below or
    // waits for this cut to end and takes the file as it leaves it.
    const bool marked = MarkCut(fd);
    int rc = 0;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        rc = -1;
    } else if (length >= st.st_size) {
        if (length > st.st_size || !growOnly) rc = ftruncate(writer, length);
    } else if (growOnly) {
        // Long enough already.
    } else if (length < MappedFileExtent(fd) || ReachedPast(fd, length) == 1) {
        *mapped = true;
        errno = EACCES;
        rc = -1;
    } else {
        rc = ftruncate(writer, length);
    }
    if (marked) UnmarkCut(fd);
    return rc;
}

int ReplaceVanishedViewPages(const void *address) noexcept {
    // A signal handler cannot wait for a lock its own thread may hold; the table's lock is
    // only ever held for short bookkeeping, so a busy lock is tried again a while.
    int savedErrno = errno;
    int tries = 0;
    while (!tableMutex.try_lock()) {
        if (++tries > 100000) {
            errno = savedErrno;
            return 0;
        }
        sched_yield();
    }
    auto a = reinterpret_cast<uintptr_t>(address);
    int replaced = 0;
    auto it = views.upper_bound(a);
    if (it != views.begin()) {
        --it;
        ViewRecord &v = it->second;
        uintptr_t page = MappingGranularity();
        uintptr_t from = a - a % page;
        // Every page past the one that vanished lies past the file's end too.
        if (a < it->first + v.length && from < v.lostFrom &&
            mmap(reinterpret_cast<void *>(from), v.lostFrom - from, v.prot, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0) != MAP_FAILED) {
            v.lostFrom = from;
            anyViewLost.store(true, std::memory_order_release);
            replaced = 1;
        }
    }
    tableMutex.unlock();
    errno = savedErrno;
    return replaced;
}

// A fork waits until no other thread is changing the table of views, which the child keeps
// (its views are the parent's, mapped alike).
void ViewTableAtFork(ForkStep step) noexcept {
    switch (step) {
    case ForkStep::Prepare: tableMutex.lock(); break;
    case ForkStep::Parent:
    case ForkStep::Child: tableMutex.unlock(); break;
    }
}

int ViewLostPages(const void *base) noexcept {
    if (!anyViewLost.load(std::memory_order_acquire)) return 0;   // the common case, without the lock
    std::lock_guard<std::mutex> guard(tableMutex);
    auto it = views.find(reinterpret_cast<uintptr_t>(base));
    return it != views.end() && it->second.lostFrom < viewEnd(it->first, it->second);
}

int ViewMapsFile(const void *base, HANDLE file) noexcept {
    int fd = fdOfHandle(file);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    std::lock_guard<std::mutex> guard(tableMutex);
    auto it = views.find(reinterpret_cast<uintptr_t>(base));
    return it != views.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
}

}  // namespace kv::win
