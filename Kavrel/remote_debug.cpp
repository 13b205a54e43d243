// Kavrel/remote_debug.cpp: the debug-layout record, the process-access layer and remote
// script execution.
// A debugger in another process finds the runtime record through the "KvRuntime" section
// of this library, reads the layout record at its start, and from it every structure it
// walks. The script writer uses the same layer to leave a script path in the target's main
// thread state and poke its eval-breaker word; the target runs the script at its next poll.

#include "internal/remote_debug.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Kavrel.h"
#include "internal/codecs.h"
#include "internal/frame.h"
#include "internal/gen.h"
#include "internal/gil.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

constexpr const char *kSectionName = "KvRuntime";

// The record of this build. Absent fields (no such member here) are 0.
constexpr KvDebugLayoutRecord makeLayoutImage() noexcept {
    // Members not assigned below stay zero. The cookie is one of them:
    // _KvRemoteDebug_PublishRecord adds it to the live record as its last step.
    KvDebugLayoutRecord r{};
    r.version = KV_VERSION_HEX;
    r.free_threaded = 0;
    // These brace lists are positional, so their order has to follow the member order of the
    // record's sub-structures. Swapping two offsets would still compile and send readers to the
    // wrong field.
    r.runtime_state = {sizeof(KvProcessRuntime), offsetof(KvProcessRuntime, finalizing),
                       offsetof(KvProcessRuntime, interpreters_head)};
    auto &i = r.interpreter_state;
    i.size = sizeof(KvInterpreterState);
    i.id = offsetof(KvInterpreterState, id);
    i.next = offsetof(KvInterpreterState, next);
    i.threads_head = offsetof(KvInterpreterState, threads_head);
    i.threads_main = offsetof(KvInterpreterState, threads_main);
    i.gc = offsetof(KvInterpreterState, gc);
    i.imports_modules = offsetof(KvInterpreterState, modules);
    i.sysdict = offsetof(KvInterpreterState, sysdict);
    i.builtins = offsetof(KvInterpreterState, builtins);
    i.ceval_gil = offsetof(KvInterpreterState, gil);
    // The lock record is not embedded in the interpreter state here: its fields are absent
    // and readers take the holder from the thread states' holds_gil flags.
    i.gil_runtime_state = 0;
    i.gil_runtime_state_locked = 0;
    i.gil_runtime_state_holder = 0;
    i.code_object_generation = offsetof(KvInterpreterState, code_object_generation);
    i.tlbc_generation = 0;
    auto &t = r.thread_state;
    // The published size is the prefix a reader copies (its buffer is 880 bytes): every
    // published field lies in the public part inside it, the private fields are never read.
    t.size = 880;
    t.prev = offsetof(KvThreadState, prev);
    t.next = offsetof(KvThreadState, next);
    t.interp = offsetof(KvThreadState, interp);
    t.current_frame = offsetof(KvThreadState, current_frame);
    t.base_frame = offsetof(KvThreadState, base_frame);
    t.last_profiled_frame = offsetof(KvThreadState, last_profiled_frame);
    t.last_profiled_frame_seq = offsetof(KvThreadState, last_profiled_frame_seq);
    t.thread_id = offsetof(KvThreadState, thread_id);
    t.native_thread_id = offsetof(KvThreadState, native_thread_id);
    t.datastack_chunk = offsetof(KvThreadState, datastack_chunk);
    t.status = offsetof(KvThreadState, status);
    t.holds_gil = offsetof(KvThreadState, holds_gil);
    t.gil_requested = offsetof(KvThreadState, gil_requested);
    t.current_exception = offsetof(KvThreadState, current_exception);
    t.exc_state = offsetof(KvThreadState, exc_state);
    r.err_stackitem.exc_value = offsetof(KvErrStackItem, exc_value);
    auto &f = r.interpreter_frame;
    f.size = sizeof(KvEvalFrame);
    f.previous = offsetof(KvEvalFrame, previous);
    f.executable = offsetof(KvEvalFrame, executable);
    f.instr_ptr = offsetof(KvEvalFrame, instr_ptr);
    // The record keeps its own name for this slot array, which is called frame_slots here. The
    // same goes for localspluskinds and co_slotkinds below, so a renamed member has to be matched
    // by hand.
    f.localsplus = offsetof(KvEvalFrame, frame_slots);
    f.owner = offsetof(KvEvalFrame, owner);
    f.stackpointer = offsetof(KvEvalFrame, stackpointer);
    f.tlbc_index = 0;
    auto &c = r.code_object;
    c.size = sizeof(KvCodeObj);
    c.filename = offsetof(KvCodeObj, co_filename);
    c.name = offsetof(KvCodeObj, co_name);
    c.qualname = offsetof(KvCodeObj, co_qualname);
    c.linetable = offsetof(KvCodeObj, co_linetable);
    c.firstlineno = offsetof(KvCodeObj, co_firstlineno);
    c.argcount = offsetof(KvCodeObj, co_argcount);
    c.localsplusnames = offsetof(KvCodeObj, co_localsplusnames);
    c.localspluskinds = offsetof(KvCodeObj, co_slotkinds);
    c.co_code_adaptive = offsetof(KvCodeObj, co_code_adaptive);
    c.co_tlbc = 0;
    r.kvobject = {sizeof(KvObject), offsetof(KvObject, ob_type)};
    r.type_object = {sizeof(KvTypeObject), offsetof(KvTypeObject, tp_name), offsetof(KvTypeObject, tp_repr),
                     offsetof(KvTypeObject, tp_flags), offsetof(KvTypeObject, tp_basicsize),
                     offsetof(KvTypeObject, tp_dictoffset)};
    r.heap_type_object = {sizeof(KvHeapType), offsetof(KvHeapType, heap_shared_keys)};
    // The element count is taken from KvVarSizeObject, which holds as long as that header starts
    // the object. The list and bytes entries rely on the same layout.
    r.tuple_object = {sizeof(KvTupleObject), offsetof(KvTupleObject, ob_elems), offsetof(KvVarSizeObject, ob_size)};
    r.list_object = {sizeof(KvListObject), offsetof(KvListObject, ob_elems), offsetof(KvVarSizeObject, ob_size)};
    r.set_object = {sizeof(KvSetObj), offsetof(KvSetObj, used), offsetof(KvSetObj, table), offsetof(KvSetObj, mask)};
    r.dict_object = {sizeof(KvDictObject), offsetof(KvDictObject, ma_keytable), offsetof(KvDictObject, ma_splitvalues)};
    r.float_object = {sizeof(KvFloatObject), offsetof(KvFloatObject, ob_value)};
    // The size is computed up to the end of two digits instead of using sizeof. If the digits
    // began at offset 24 and took 4 bytes each, it would be 24 + 2 * 4 = 32. The member offsets
    // are sums because the tag and digits sit in a nested KvLongValue.
    r.long_object = {offsetof(KvLongObject, long_value) + offsetof(KvLongValue, ob_digit) + 2 * sizeof(kvdigit),
                     offsetof(KvLongObject, long_value) + offsetof(KvLongValue, lv_tag),
                     offsetof(KvLongObject, long_value) + offsetof(KvLongValue, ob_digit)};
    r.bytes_object = {sizeof(KvBytesObject), offsetof(KvVarSizeObject, ob_size), offsetof(KvBytesObject, ob_sval)};
    // The last two entries are header sizes, not member offsets.
    r.unicode_object = {sizeof(KvUnicodeObject), offsetof(KvAsciiStrHeader, state), offsetof(KvAsciiStrHeader, length),
                        sizeof(KvAsciiStrHeader), sizeof(KvCompactStrHeader)};
    r.gc = {sizeof(KvGCState), offsetof(KvGCState, collecting), offsetof(KvGCState, frame),
            sizeof(KvGCGenerationStats), offsetof(KvGCState, generation_stats)};
    // The size covers the generator up to the end of its embedded frame. The same sum is held to
    // 160 bytes by an assertion below.
    r.gen_object = {offsetof(KvGenObj, gi_iframe) + sizeof(KvEvalFrame), offsetof(KvGenObj, gen_name),
                    offsetof(KvGenObj, gi_iframe), offsetof(KvGenObj, gi_frame_state)};
    r.llist_node = {offsetof(KvTaskLink, next), offsetof(KvTaskLink, prev)};
    // The first two offsets count from the thread state and the third from the interpreter state.
    // The next two count from remote_debugger_pending: 0 for the flag itself and the distance to
    // the path buffer. With the flag at 400 and the buffer at 404 they would be 0 and 4, and
    // _KvRemoteDebug_SendScript would write the path at thread + 400 + 4. The buffer must follow
    // the flag, since the difference is unsigned.
    r.debugger_support = {offsetof(KvThreadState, eval_breaker),
                          offsetof(KvThreadState, remote_debugger_pending),
                          offsetof(KvInterpreterState, config) + offsetof(KvConfig, remote_debug),
                          0,
                          offsetof(KvThreadState, remote_debugger_script) -
                              offsetof(KvThreadState, remote_debugger_pending),
                          sizeof(KvThreadState::remote_debugger_script)};
    return r;
}

// Evaluated at compile time, so publishing the record is a plain structure copy.
constexpr KvDebugLayoutRecord kLayoutImage = makeLayoutImage();

// What a reader in another process relies on: the structures fit its local buffers.
static_assert(offsetof(KvThreadState, record_refcount) <= 880 && sizeof(KvThreadState) >= 880,
              "a reader copies the first 880 bytes of a thread state");
// The 8 added here is the width of the field, so that its last byte also falls inside the copy. An
// offset of 7776 still passes (7776 + 8 = 7784), while 7784 stops the build.
static_assert(offsetof(KvInterpreterState, code_object_generation) + 8 <= 7784,
              "a reader copies the first 7784 bytes of an interpreter state");
static_assert(offsetof(KvInterpreterState, threads_main) + 8 <= 7784, "interpreter copy");
static_assert(offsetof(KvInterpreterState, gc) + sizeof(KvGCState) <= 7784, "interpreter copy");
static_assert(sizeof(KvCodeObj) <= 208, "a reader copies 208 bytes of a code object");
static_assert(sizeof(KvUnicodeObject) == 64 && sizeof(KvBytesObject) <= 40, "text headers");
static_assert(offsetof(KvGenObj, gi_iframe) + sizeof(KvEvalFrame) <= 160, "generator copy");
static_assert(sizeof(KvSetObj) <= 200 && sizeof(KvTypeObject) <= 432, "set and type copies");
// The sender limits the path by the size in the target's record, and
// _KvRemoteDebug_RunPendingScript copies kKvRemoteScriptPathSize bytes. This keeps both numbers
// equal within one build.
static_assert(sizeof(KvThreadState::remote_debugger_script) == kKvRemoteScriptPathSize, "script path buffer");
// The address found for the section then serves both as the record's address and as the base to
// which interpreters_head is added.
static_assert(offsetof(KvProcessRuntime, debug_offsets) == 0, "the record starts the runtime record");

// True when the pending exception must reach the caller unwrapped.
bool passThrough() noexcept {
    KvObject *exc = KvErr_Occurred();
    if (exc == nullptr) return false;
    // Exceptions outside the Exception tree, such as KeyboardInterrupt, are not failures of the
    // remote access and must not be buried under a RuntimeError.
    if (!KvErr_GivenExceptionMatches(exc, KvExc_Exception)) return true;
    // These three keep their type so that a caller can tell denied access, lack of memory and a
    // vanished process from a general failure.
    return KvErr_GivenExceptionMatches(exc, KvExc_PermissionError) ||
           KvErr_GivenExceptionMatches(exc, KvExc_MemoryError) ||
           KvErr_GivenExceptionMatches(exc, KvExc_ProcessLookupError);
}

// The wrapping rule: a pass-through error stays; anything else pending becomes the cause of
// a new exception of `cls` with the message.
void wrapError(KvObject *cls, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));
void wrapError(KvObject *cls, const char *format, ...) noexcept {
    // Returning here leaves the pending error as it is, so nested calls can each wrap without
    // hiding a PermissionError raised deep inside.
    if (passThrough()) return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut off and still terminated.
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign that came in with a section name is
    // not taken as a format directive.
    if (KvErr_Occurred()) _KvErr_FormatFromCause(cls, "%s", message);
    else KvErr_SetString(cls, message);
}

// Raises the OSError subclass of `err` (EPERM gives PermissionError, ESRCH ProcessLookupError).
void setErrno(int err) noexcept {
    // KvErr_SetFromErrno takes the code from errno, so it has to be assigned first.
    errno = err;
    KvErr_SetFromErrno(KvExc_OSError);
}

// A failed open of a process, wrapped as the system's open reports it. A process id that names
// no process (`err` 0, ESRCH or ENOENT) fails with an invalid-parameter error: an ordinary
// OSError, rather than the pass-through ProcessLookupError that a process vanishing later in
// a read gives. -1.
int failOpen(int err) noexcept {
    // An unknown process id gives ESRCH, hence an ordinary OSError that the call below turns into
    // the cause of a RuntimeError. With EPERM the error is a PermissionError, which the same call
    // leaves alone.
    if (err == 0 || err == ESRCH || err == ENOENT) KvErr_SetFromWindowsErr(static_cast<int>(ERROR_INVALID_PARAMETER));
    else setErrno(err);
    wrapError(KvExc_RuntimeError, "Failed to initialize Windows process handle");
    return -1;
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means that
// it exists but belongs to somebody else.
bool processAlive(int pid) noexcept { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Answers for the exception pending at the time of the call, and gives 0 when there is none, so it
// must be asked before the error is cleared.
int _KvRemoteMem_IsPassThroughError(void) KV_NOEXCEPT { return passThrough() ? 1 : 0; }

// The offsets are stored first and the cookie last, with a full fence between them. A reader takes
// the cookie as the sign that the record is filled in, so moving it up would expose a record that
// is still being written.
void _KvRemoteDebug_PublishRecord(void) KV_NOEXCEPT {
    KvDebugLayoutRecord *record = &_KvRuntime.debug_offsets;
    *record = kLayoutImage;
    std::memset(record->cookie, 0, sizeof record->cookie);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    std::memcpy(record->cookie, kKvDebugCookie, sizeof record->cookie);
}

// Returns 0, or -1 with an exception. The fields are set before the first check because
// _KvRemoteDebug_SendScript passes raw memory. For the same reason old cache pointers are
// overwritten without being freed, so a handle that holds pages has to be closed before it is
// opened again. After a failure there is nothing to close.
int _KvRemoteProcess_Open(KvRemoteProcess *handle, int pid) KV_NOEXCEPT {
    long pagesize = ::sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, in which case 4096 is used.
    handle->page_size = pagesize > 0 ? pagesize : 4096;
    handle->page_count = 0;
    for (KvRemotePage &page : handle->page_cache) page = KvRemotePage{0, nullptr, 0};
    handle->pid = pid;
    handle->process = 0;
    // This must come before the kill below, where 0 and negative numbers address process groups
    // instead of a single process.
    if (pid <= 0) return failOpen(0);
    // EPERM is let through because it proves that the process exists. The ownership test further
    // down then gives the proper PermissionError.
    if (::kill(pid, 0) != 0 && errno != EPERM) return failOpen(errno);
    // Only the owner of a process (or a privileged caller) may read or change it; the kernel
    // checks the same again on every access.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d", pid);
    struct stat st{};
    // A process that exits between the two checks shows up here as ENOENT, which failOpen reports
    // like an id that was not in use.
    if (::stat(path, &st) != 0) return failOpen(errno);
    // A caller with effective uid 1000 that names a process of uid 1001 gets a PermissionError,
    // raised directly because wrapping would not change it. Effective uid 0 skips the comparison.
    if (::geteuid() != 0 && st.st_uid != ::geteuid()) {
        setErrno(EPERM);
        return -1;
    }
    // Set only on success, so a handle whose opening failed keeps 0 here.
    handle->process = pid;
    return 0;
}

// Marks the used slots invalid but leaves their buffers allocated; _KvRemoteProcess_Close is what
// frees them.
void _KvRemoteProcess_ClearCache(KvRemoteProcess *handle) KV_NOEXCEPT {
    // The second bound keeps the loop inside the array even if page_count is larger than the
    // cache.
    for (int i = 0; i < handle->page_count && i < kKvRemotePageCacheSize; i++) handle->page_cache[i].valid = 0;
    handle->page_count = 0;
}

void _KvRemoteProcess_Close(KvRemoteProcess *handle) KV_NOEXCEPT {
    handle->process = 0;
    handle->pid = 0;
    for (KvRemotePage &page : handle->page_cache) {
        KvMem_RawFree(page.data);
        // Dropping the pointer keeps a second close from freeing the same buffer again.
        page = KvRemotePage{0, nullptr, 0};
    }
    handle->page_count = 0;
}

// Returns 0 once all len bytes have arrived, or -1 with an exception, when dst may already be
// partly filled. A length of 0 succeeds without a system call. The page cache is not consulted.
int _KvRemoteProcess_Read(KvRemoteProcess *handle, uintptr_t address, size_t len, void *dst) KV_NOEXCEPT {
    size_t done = 0;
    while (done < len) {
        // Both vectors are rebuilt in each round because the kernel may transfer less than asked.
        // If 600 of 880 bytes arrive, the next round asks for 280 at address + 600.
        struct iovec local = {static_cast<char *>(dst) + done, len - done};
        struct iovec remote = {reinterpret_cast<void *>(address + done), len - done};
        ssize_t n = ::process_vm_readv(handle->pid, &local, 1, &remote, 1, 0);
        // Without this case a transfer of nothing would repeat the same request forever.
        if (n == 0) {
            KvErr_Format(KvExc_OSError,
                         "ReadProcessMemory returned 0 bytes for PID %d at address 0x%llx (size %zu, partial read %zu bytes)",
                         handle->pid, static_cast<unsigned long long>(address + done), len - done, done);
            return -1;
        }
        if (n < 0) {
            // Saved at once, since the kill inside processAlive may overwrite errno.
            int err = errno;
            // A target that died while being read is reported as ProcessLookupError whatever the
            // original code was. That type passes through the wrapping of the callers.
            if (err == ESRCH || !processAlive(handle->pid)) {
                setErrno(ESRCH);
                return -1;
            }
            // The system error is raised first so that wrapError can judge it. EPERM stays a
            // PermissionError, while EFAULT from an unmapped address becomes the cause of an
            // OSError naming the address.
            setErrno(err);
            wrapError(KvExc_OSError,
                      "ReadProcessMemory failed for PID %d at address 0x%llx (size %zu, partial read %zu bytes): Windows error %d",
                      handle->pid, static_cast<unsigned long long>(address + done), len - done, done, err);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Works in rounds like the read above. If a later round fails, the bytes of the earlier ones are
// already in the target, so the caller must order its writes with that in mind.
int _KvRemoteProcess_Write(KvRemoteProcess *handle, uintptr_t address, size_t len, const void *src) KV_NOEXCEPT {
    size_t done = 0;
    while (done < len) {
        // The cast is needed because iovec has no const form; the local side is only read from.
        struct iovec local = {const_cast<char *>(static_cast<const char *>(src)) + done, len - done};
        struct iovec remote = {reinterpret_cast<void *>(address + done), len - done};
        ssize_t n = ::process_vm_writev(handle->pid, &local, 1, &remote, 1, 0);
        if (n == 0) {
            KvErr_Format(KvExc_OSError,
                         "WriteProcessMemory wrote 0 bytes for PID %d at address 0x%llx (size %zu, partial write %zu bytes)",
                         handle->pid, static_cast<unsigned long long>(address + done), len - done, done);
            return -1;
        }
        if (n < 0) {
            int err = errno;
            setErrno(err);
            wrapError(KvExc_OSError,
                      "WriteProcessMemory failed for PID %d at address 0x%llx (size %zu, partial write %zu bytes): Windows error %d",
                      handle->pid, static_cast<unsigned long long>(address + done), len - done, done, err);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Returns the address the section has in the target, or 0. A zero comes with an exception if the
// file cannot be read or is malformed, and without one if it simply has no such section, so
// callers have to look at the pending error to tell the two apart.
uintptr_t _KvRemoteDebug_FindNamedSectionInFile(const char *path, uintptr_t base, const char *section) KV_NOEXCEPT {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        setErrno(errno);
        wrapError(KvExc_OSError, "Cannot open ELF file for section '%s' analysis (error %d)", section, errno);
        return 0;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Kept before close, which may change errno.
        int err = errno;
        ::close(fd);
        setErrno(err);
        wrapError(KvExc_OSError, "Cannot create file mapping for ELF file section '%s' analysis (error %d)",
                  section, err);
        return 0;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The header copy below needs this many bytes. It also keeps an empty file away from mmap,
    // which refuses a length of 0.
    if (size < sizeof(Elf64_Ehdr)) {
        ::close(fd);
        KvErr_Format(KvExc_RuntimeError, "Truncated ELF header (%zu bytes) in library file for section '%s' analysis",
                     size, section);
        return 0;
    }
    void *view = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Taken before the close. The descriptor can go right away because the mapping stays valid
    // without it.
    int mapErr = errno;
    ::close(fd);
    if (view == MAP_FAILED) {
        setErrno(mapErr);
        wrapError(KvExc_OSError, "Cannot map view of ELF file for section '%s' analysis (error %d)", section,
                  mapErr);
        return 0;
    }
    const auto *bytes = static_cast<const unsigned char *>(view);
    uintptr_t result = 0;
    // Every offset and count read from the file is checked against its size before use.
    auto fits = [size](uint64_t offset, uint64_t count) { return offset <= size && count <= size - offset; };
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        // The magic bytes 7f 45 4c 46 read as a little-endian word give 0x464c457f, the expected
        // value in the message.
        uint32_t magic;
        std::memcpy(&magic, eh.e_ident, 4);
        KvErr_Format(KvExc_RuntimeError,
                     "Invalid ELF header (0x%x) in library file for section '%s' analysis (expected 0x%x)", magic,
                     section, 0x464c457fu);
    } else if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
               !fits(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr)) ||
               eh.e_phentsize != sizeof(Elf64_Phdr) ||
               !fits(eh.e_phoff, static_cast<uint64_t>(eh.e_phnum) * sizeof(Elf64_Phdr))) {
        // Reached if the entry sizes differ from the 64-bit structures, the name table's index is
        // out of range, or a header table runs past the end of the file. The loops below index by
        // those structure sizes and do no further checks on the tables.
        KvErr_Format(KvExc_RuntimeError, "Truncated or malformed ELF file for section '%s' analysis", section);
    } else {
        // The load bias: `base` maps the page of the first loadable segment.
        uint64_t firstVaddr = 0;
        for (int i = 0; i < eh.e_phnum; i++) {
            Elf64_Phdr ph;
            // Copied instead of cast, since an offset taken from the file need not be aligned for
            // the structure.
            std::memcpy(&ph, bytes + eh.e_phoff + i * sizeof ph, sizeof ph);
            if (ph.p_type == PT_LOAD) {
                // Rounds down to a 4096-byte page, so 0x1234 gives 0x1000. Only the first loadable
                // segment counts, and without one the value stays 0.
                firstVaddr = ph.p_vaddr & ~static_cast<uint64_t>(0xFFF);
                break;
            }
        }
        Elf64_Shdr strtab;
        std::memcpy(&strtab, bytes + eh.e_shoff + eh.e_shstrndx * sizeof strtab, sizeof strtab);
        // fits subtracts instead of adding, so a huge offset cannot wrap around. For a file of
        // 1000 bytes, offset 900 with count 200 fails because 200 is more than 1000 - 900.
        if (!fits(strtab.sh_offset, strtab.sh_size)) {
            KvErr_Format(KvExc_RuntimeError, "Truncated or malformed ELF file for section '%s' analysis", section);
        } else {
            const char *names = reinterpret_cast<const char *>(bytes + strtab.sh_offset);
            // The terminator is part of the comparison, so a section whose name merely begins with
            // the wanted one does not match.
            size_t wanted = std::strlen(section) + 1;
            for (int i = 0; i < eh.e_shnum; i++) {
                Elf64_Shdr sh;
                std::memcpy(&sh, bytes + eh.e_shoff + i * sizeof sh, sizeof sh);
                // The first test keeps the subtraction from wrapping, and the second keeps the
                // comparison inside the name table.
                if (sh.sh_name >= strtab.sh_size || strtab.sh_size - sh.sh_name < wanted) continue;
                if (std::memcmp(names + sh.sh_name, section, wanted) == 0) {
                    // With base 0x7f0000000000, a first segment at 0 and the section at 0x5000 the
                    // result is 0x7f0000005000. For a program linked at 0x400000 and mapped there
                    // the bias is 0, so the section's own address comes out.
                    result = base - firstVaddr + sh.sh_addr;
                    break;
                }
            }
        }
    }
    ::munmap(view, size);
    return result;
}

// A yes or no test: an address that cannot be read counts as no, and its error is dropped. A
// PermissionError is the exception and stays pending, which is how the search in
// _KvRemoteDebug_FindModuleSection learns to stop.
int _KvRemoteDebug_IsRuntimeAt(KvRemoteProcess *handle, uintptr_t address) KV_NOEXCEPT {
    if (address == 0) return 0;
    char cookie[8];
    if (_KvRemoteProcess_Read(handle, address, sizeof cookie, cookie) < 0) {
        if (!KvErr_ExceptionMatches(KvExc_PermissionError)) KvErr_Clear();
        return 0;
    }
    return std::memcmp(cookie, kKvDebugCookie, sizeof cookie) == 0 ? 1 : 0;
}

uintptr_t _KvRemoteDebug_FindSectionInFile(const char *path, uintptr_t base) KV_NOEXCEPT {
    return _KvRemoteDebug_FindNamedSectionInFile(path, base, kSectionName);
}

// Walks the target's memory map and looks for the section in each file whose base name contains
// file_part. Returns 0 if nothing matched, perhaps with the last candidate's error pending. With
// check_cookie set, the address must also hold a published record in the target.
uintptr_t _KvRemoteDebug_FindModuleSection(KvRemoteProcess *handle, const char *file_part, const char *section,
                                           int check_cookie) KV_NOEXCEPT {
    char mapsPath[64];
    snprintf(mapsPath, sizeof mapsPath, "/proc/%d/maps", handle->pid);
    FILE *maps = std::fopen(mapsPath, "re");
    if (maps == nullptr) {
        int err = errno;
        // A missing maps file means that the process is gone, so it is reported as ESRCH, which
        // gives ProcessLookupError.
        setErrno(err == ENOENT ? ESRCH : err);
        wrapError(KvExc_OSError,
                  "Unable to create module snapshot for PID %d section '%s' search (error %d). Check permissions or PID validity",
                  handle->pid, section, err);
        return 0;
    }
    char line[4352];
    char lastPath[4096] = "";
    uintptr_t found = 0;
    while (found == 0 && std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0, offset = 0;
        int pathAt = 0;
        // Only the two addresses and the offset count as conversions; the starred fields and %n do
        // not, hence 3. If the line ends early pathAt stays 0, path is then the start of the line,
        // and the test for a leading slash rejects it.
        if (std::sscanf(line, "%llx-%llx %*s %llx %*s %*s%n", &start, &end, &offset, &pathAt) < 3) continue;
        char *path = line + pathAt;
        while (*path == ' ') path++;
        path[std::strcspn(path, "\n")] = '\0';
        // Skips entries that are not files, such as [heap], and mappings that do not start at file
        // offset 0, because the start address is passed on as the base. Comparing with the last
        // path avoids analysing a file again for its next segment.
        if (*path != '/' || offset != 0 || std::strcmp(path, lastPath) == 0) continue;
        snprintf(lastPath, sizeof lastPath, "%s", path);
        const char *slash = std::strrchr(path, '/');
        // Only the base name is searched, so /opt/kavrel/libc.so does not match "kavrel".
        if (std::strstr(slash ? slash + 1 : path, file_part) == nullptr) continue;
        // Drops the error of an earlier candidate, so that one unreadable file does not spoil a
        // later match.
        KvErr_Clear();
        uintptr_t candidate = _KvRemoteDebug_FindNamedSectionInFile(path, static_cast<uintptr_t>(start), section);
        if (candidate != 0 && (!check_cookie || _KvRemoteDebug_IsRuntimeAt(handle, candidate))) found = candidate;
        // Denied access ends the search, and the error is left pending for the caller.
        if (KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_PermissionError)) break;
    }
    std::fclose(maps);
    return found;
}

uintptr_t _KvRemoteDebug_FindRuntime(KvRemoteProcess *handle) KV_NOEXCEPT {
    return _KvRemoteDebug_FindModuleSection(handle, "kavrel", kSectionName, 1);
}

// Fills in both outputs and returns 0, or returns -1 with an exception. The version is not looked
// at here; a caller that wants to write has to pass the record to _KvRemoteDebug_CheckSendRecord
// first.
int _KvRemoteDebug_ReadLayout(KvRemoteProcess *handle, uintptr_t *address, KvDebugLayoutRecord *record) KV_NOEXCEPT {
    *address = _KvRemoteDebug_FindRuntime(handle);
    if (*address == 0) {
        if (!(KvErr_Occurred() && KvErr_ExceptionMatches(KvExc_PermissionError))) {
            // The search error is taken off before the new one is raised and then attached as its
            // context, so the reason the last candidate failed stays visible.
            KvObject *earlier = KvErr_GetRaisedException();
            KvErr_Format(KvExc_RuntimeError, "Failed to find the KvRuntime section in process %d on Windows platform",
                         handle->pid);
            if (earlier) {
                KvObject *now = KvErr_GetRaisedException();
                KvException_SetContext(now, earlier);
                KvErr_SetRaisedException(now);
            }
        }
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_RuntimeError, "Failed to locate KvRuntime address for PID %d", handle->pid);
        wrapError(KvExc_RuntimeError, "KvRuntime address lookup failed during debug offsets initialization");
        return -1;
    }
    if (_KvRemoteProcess_Read(handle, *address, sizeof *record, record) < 0) {
        wrapError(KvExc_RuntimeError, "Failed to read debug offsets structure from remote process");
        return -1;
    }
    return 0;
}

// Decides whether this build may write into the target. The cookie is tested first because the
// other fields mean nothing without it.
int _KvRemoteDebug_CheckSendRecord(const KvDebugLayoutRecord *record) KV_NOEXCEPT {
    if (std::memcmp(record->cookie, kKvDebugCookie, sizeof record->cookie) != 0) {
        KvErr_SetString(KvExc_RuntimeError, "Can't determine the Kavrel version of the remote process");
        return -1;
    }
    uint64_t v = record->version;
    // A target whose low byte has F as its high digit is a final release and passes. Anything else
    // must match this build's version number exactly.
    if ((v & 0xF0) != 0xF0 && v != KV_VERSION_HEX) {
        KvErr_SetString(KvExc_RuntimeError, "Can't send commands to a pre-release Kavrel interpreter from a process "
                                            "running a different Kavrel version");
        return -1;
    }
    // For 0x031000F0 the shifts give 0x03 = 3 and 0x10 = 16, the one pair accepted below.
    int major = static_cast<int>((v >> 24) & 0xFF), minor = static_cast<int>((v >> 16) & 0xFF);
    if (major != 3 || minor != 16) {
        KvErr_Format(KvExc_RuntimeError, "Can't send commands from a Kavrel %d.%d process to a Kavrel %d.%d process", 3,
                     16, major, minor);
        return -1;
    }
    if (record->free_threaded != 0) {
        KvErr_SetString(KvExc_RuntimeError, "Cannot send commands to a free-threaded Kavrel process from a process "
                                            "running a non-free-threaded version");
        return -1;
    }
    return 0;
}

// Returns 0 as soon as the request is stored in the target; it does not wait for the script, whose
// errors are reported over there. The path is opened by the target process, so it has to be valid
// from its point of view.
int _KvRemoteDebug_SendScript(int pid, const char *path) KV_NOEXCEPT {
    KvThreadState *tstate = _KvThreadState_GET();
    // The sending interpreter must have remote debugging enabled too, not just the target.
    if (tstate == nullptr || tstate->interp->config.remote_debug != 1) {
        KvErr_SetString(KvExc_RuntimeError, "Remote debugging is not enabled");
        return -1;
    }
    auto *handle = static_cast<KvRemoteProcess *>(KvMem_RawMalloc(sizeof(KvRemoteProcess)));
    if (handle == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    int result = -1;
    uintptr_t runtime = 0;
    KvDebugLayoutRecord record;
    if (_KvRemoteProcess_Open(handle, pid) < 0) {  // already wrapped: one RuntimeError over the OSError
        KvMem_RawFree(handle);
        return -1;
    }
    // A loop that runs once: each failing step breaks out with its exception set and result still
    // -1, so that the handle is closed and freed in one place.
    do {
        if (_KvRemoteDebug_ReadLayout(handle, &runtime, &record) < 0) break;
        if (_KvRemoteDebug_CheckSendRecord(&record) < 0) break;
        uintptr_t interp = 0;
        if (_KvRemoteProcess_Read(handle, runtime + record.runtime_state.interpreters_head, 8, &interp) < 0) break;
        if (interp == 0) {
            KvErr_SetString(KvExc_RuntimeError, "Can't find a running interpreter in the remote process");
            break;
        }
        int32_t enabled = 0;
        if (_KvRemoteProcess_Read(handle, interp + record.debugger_support.remote_debugging_enabled, 4, &enabled) < 0)
            break;
        if (enabled != 1) {
            KvErr_SetString(KvExc_RuntimeError, "Remote debugging is not enabled in the remote process");
            break;
        }
        uintptr_t thread = 0;
        if (_KvRemoteProcess_Read(handle, interp + record.interpreter_state.threads_main, 8, &thread) < 0) break;
        if (thread == 0) {
            KvErr_SetString(KvExc_RuntimeError, "Can't find the main thread in the remote process");
            break;
        }
        size_t len = std::strlen(path);
        // The limit comes from the target's record and includes the terminator. With a 512-byte
        // buffer a path of 511 bytes fits and one of 512 is refused.
        if (len >= record.debugger_support.debugger_script_path_size) {
            KvErr_SetString(KvExc_ValueError, "Debugger script path is too long");
            break;
        }
        // From here the order matters: first the path, then the pending flag, then the
        // eval-breaker bit. A target that polls in between must not see the flag before the path
        // is there.
        uintptr_t block = thread + record.debugger_support.remote_debugger_support;
        if (_KvRemoteProcess_Write(handle, block + record.debugger_support.debugger_script_path, len + 1, path) < 0)
            break;
        int32_t one = 1;
        if (_KvRemoteProcess_Write(handle, block + record.debugger_support.debugger_pending_call, 4, &one) < 0) break;
        uint64_t bits = 0;
        uintptr_t breaker = thread + record.debugger_support.eval_breaker;
        if (_KvRemoteProcess_Read(handle, breaker, 8, &bits) < 0) break;
        // Added to the bits just read, so that other requests found in the word are written back
        // with it.
        bits |= kKvRemoteRequestBit;
        if (_KvRemoteProcess_Write(handle, breaker, 8, &bits) < 0) break;
        result = 0;
    } while (false);
    _KvRemoteProcess_Close(handle);
    KvMem_RawFree(handle);
    return result;
}

// Errors have nowhere to go from here, as the running program did not ask for the script. Each one
// is reported as unraisable and the function returns normally.
void _KvRemoteDebug_RunScriptFile(KvObject *path) KV_NOEXCEPT {
    // Runs before the file is opened, so a hook can refuse the script without any of it being
    // read.
    if (KvSys_Audit("tolvane.remote_debugger_script", "O", path) < 0) {
        KvErr_FormatUnraisable("Audit hook failed for remote debugger script %U", path);
        return;
    }
    Ref file(KvFile_OpenCodeObject(path));
    if (!file) {
        KvErr_FormatUnraisable("Can't open debugger script %U", path);
        return;
    }
    Ref source(KvObject_CallMethod(file.get(), "read", nullptr));
    // Reported at once so that close does not run with an exception pending. The return for this
    // case waits until the file has been closed.
    if (!source) KvErr_FormatUnraisable("Error reading debugger script %U", path);
    Ref closed(KvObject_CallMethod(file.get(), "close", nullptr));
    if (!closed) KvErr_FormatUnraisable("Error closing debugger script %U", path);
    if (!source) return;
    if (!KvBytes_Check(source.get())) {
        // Raised only to give the report on the next line an exception to show.
        KvErr_Format(KvExc_TypeError, "expected bytes, %.200s found", KV_TYPE(source.get())->tp_name);
        KvErr_FormatUnraisable("Error executing debugger script %U", path);
        return;
    }
    // A fresh dictionary serves as globals and locals, so the script's names do not land in
    // __main__.
    Ref globals(KvDict_New());
    if (!globals) {
        KvErr_FormatUnraisable("Error executing debugger script %U", path);
        return;
    }
    Ref result(_KvRun_StringNamed(KvBytes_AS_STRING(source.get()), path, Kv_file_input, globals.get(), globals.get(),
                                  nullptr));
    if (!result) KvErr_FormatUnraisable("Error executing debugger script %U", path);
}

// The receiving end of _KvRemoteDebug_SendScript. It returns 0 in every case, so a failing script
// does not disturb the code that polled.
int _KvRemoteDebug_RunPendingScript(KvThreadState *tstate) KV_NOEXCEPT {
    if (tstate == nullptr || tstate->interp->config.remote_debug != 1) return 0;
    if (__atomic_load_n(&tstate->remote_debugger_pending, __ATOMIC_SEQ_CST) != 1) return 0;
    // Cleared before the path is copied, so a request that arrives while the script runs sets the
    // flag again and is picked up by a later poll.
    __atomic_store_n(&tstate->remote_debugger_pending, 0, __ATOMIC_SEQ_CST);
    auto *copy = static_cast<char *>(KvMem_Malloc(kKvRemoteScriptPathSize));
    if (copy == nullptr) return 0;
    // A private copy, because another process may write to the buffer while the script runs.
    std::memcpy(copy, tstate->remote_debugger_script, kKvRemoteScriptPathSize);
    // The bytes came from outside, so the terminator is forced to keep strlen inside the copy.
    copy[kKvRemoteScriptPathSize - 1] = '\0';
    if (copy[0] != '\0') {
        // The script runs with no exception pending and leaves none behind.
        KvObject *saved = KvErr_GetRaisedException();
        Ref path(KvUnicode_DecodeFSDefaultAndSize(copy, static_cast<Kv_ssize_t>(std::strlen(copy))));
        if (!path) KvErr_FormatUnraisable("Can't decode debugger script");
        else _KvRemoteDebug_RunScriptFile(path.get());
        KvErr_SetRaisedException(saved);
    }
    KvMem_Free(copy);
    return 0;
}

}  // extern "C"
