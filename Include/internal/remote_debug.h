// Include/internal/remote_debug.h: the debug-layout record other processes read to find
// this build's structures, and the process-access layer shared by the remote script
// writer and the remote inspection module.
// Invariant: every entry of the record is an offsetof/sizeof of this build, so a reader
// never needs this build's headers, only the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "object.h"

/// The record at the start of the runtime record (and so of the "KvRuntime" section).
/// 888 bytes; every entry after the cookie is an unsigned 64-bit value. An entry of 0
/// where a structure has no such field means "absent".
struct KvDebugLayoutRecord {
    char cookie[8];
    uint64_t version;
    uint64_t free_threaded;
    struct {
        uint64_t size, finalizing, interpreters_head;
    } runtime_state;
    struct {
        uint64_t size, id, next, threads_head, threads_main, gc, imports_modules, sysdict, builtins, ceval_gil,
            gil_runtime_state, reserved, gil_runtime_state_locked, gil_runtime_state_holder,
            code_object_generation, tlbc_generation;
    } interpreter_state;
    struct {
        uint64_t size, prev, next, interp, current_frame, base_frame, last_profiled_frame,
            last_profiled_frame_seq, thread_id, native_thread_id, datastack_chunk, status, holds_gil,
            gil_requested, current_exception, exc_state;
    } thread_state;
    struct {
        uint64_t exc_value;
    } err_stackitem;
    struct {
        uint64_t size, previous, executable, instr_ptr, localsplus, owner, stackpointer, tlbc_index;
    } interpreter_frame;
    struct {
        uint64_t size, filename, name, qualname, linetable, firstlineno, argcount, localsplusnames,
            localspluskinds, co_code_adaptive, co_tlbc;
    } code_object;
    struct {
        uint64_t size, ob_type;
    } kvobject;
    struct {
        uint64_t size, tp_name, tp_repr, tp_flags, tp_basicsize, tp_dictoffset;
    } type_object;
    struct {
        uint64_t size, ht_cached_keys;
    } heap_type_object;
    struct {
        uint64_t size, ob_item, ob_size;
    } tuple_object;
    struct {
        uint64_t size, ob_item, ob_size;
    } list_object;
    struct {
        uint64_t size, used, table, mask;
    } set_object;
    struct {
        uint64_t size, ma_keys, ma_values;
    } dict_object;
    struct {
        uint64_t size, ob_fval;
    } float_object;
    struct {
        uint64_t size, lv_tag, ob_digit;
    } long_object;
    struct {
        uint64_t size, ob_size, ob_sval;
    } bytes_object;
    struct {
        uint64_t size, state, length, asciiobject_size, compactunicodeobject_size;
    } unicode_object;
    struct {
        uint64_t size, collecting, frame, generation_stats_size, generation_stats;
    } gc;
    struct {
        uint64_t size, gi_name, gi_iframe, gi_frame_state;
    } gen_object;
    struct {
        uint64_t next, prev;
    } llist_node;
    struct {
        uint64_t eval_breaker, remote_debugger_support, remote_debugging_enabled, debugger_pending_call,
            debugger_script_path, debugger_script_path_size;
    } debugger_support;
};

static_assert(sizeof(KvDebugLayoutRecord) == 888, "the layout record is 888 bytes");
static_assert(offsetof(KvDebugLayoutRecord, thread_state) == 176, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, interpreter_frame) == 312, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, code_object) == 376, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, type_object) == 480, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, set_object) == 592, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, long_object) == 664, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, unicode_object) == 712, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, gc) == 752, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, gen_object) == 792, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, llist_node) == 824, "record layout");
static_assert(offsetof(KvDebugLayoutRecord, debugger_support) == 840, "record layout");

inline constexpr char kKvDebugCookie[8] = {'x', 'd', 'e', 'b', 'u', 'g', 'k', 'v'};
inline constexpr size_t kKvDebugRecordSize = 888;
inline constexpr size_t kKvRemoteScriptPathSize = 512;
/// The eval-breaker bit the remote script writer sets to make the target poll.
inline constexpr uintptr_t kKvRemoteRequestBit = 0x20;

/// One cached page of the target.
struct KvRemotePage {
    uint64_t page_address;
    char *data;
    int32_t valid;
};

inline constexpr int kKvRemotePageCacheSize = 1024;

/// A process opened for memory access. On Linux "opening" checks the pid and the right
/// to read it; reads and writes go through process_vm_readv/process_vm_writev.
struct KvRemoteProcess {
    int32_t pid;
    intptr_t process;                  // the pid itself while open, 0 when closed
    KvRemotePage page_cache[kKvRemotePageCacheSize];
    int32_t page_count;
    int64_t page_size;
};

KV_BEGIN_DECLS
KV_EXPORT int _KvRemoteProcess_Open(KvRemoteProcess *handle, int pid) KV_NOEXCEPT;
KV_EXPORT void _KvRemoteProcess_Close(KvRemoteProcess *handle) KV_NOEXCEPT;
KV_EXPORT void _KvRemoteProcess_ClearCache(KvRemoteProcess *handle) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteProcess_Read(KvRemoteProcess *handle, uintptr_t address, size_t len, void *dst) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteProcess_Write(KvRemoteProcess *handle, uintptr_t address, size_t len,
                                     const void *src) KV_NOEXCEPT;
/// Target address of the "KvRuntime" section of the library file mapped at `base`, 0
/// when it has none; 0 with an exception when the file cannot be read or is malformed.
KV_EXPORT uintptr_t _KvRemoteDebug_FindSectionInFile(const char *path, uintptr_t base) KV_NOEXCEPT;
/// The same for the section called `section`.
KV_EXPORT uintptr_t _KvRemoteDebug_FindNamedSectionInFile(const char *path, uintptr_t base,
                                                          const char *section) KV_NOEXCEPT;
/// Target address of `section` in the first library mapped by the process whose file name
/// contains `file_part` and that has the section (and, with check_cookie, whose section
/// starts with the runtime cookie); 0 when there is none, with an exception when the
/// process cannot be searched (a PermissionError stops the search).
KV_EXPORT uintptr_t _KvRemoteDebug_FindModuleSection(KvRemoteProcess *handle, const char *file_part,
                                                     const char *section, int check_cookie) KV_NOEXCEPT;
KV_EXPORT uintptr_t _KvRemoteDebug_FindRuntime(KvRemoteProcess *handle) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteDebug_IsRuntimeAt(KvRemoteProcess *handle, uintptr_t address) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteDebug_ReadLayout(KvRemoteProcess *handle, uintptr_t *address,
                                        KvDebugLayoutRecord *record) KV_NOEXCEPT;
/// 1 when the pending exception passes through every wrapping step unchanged.
KV_EXPORT int _KvRemoteMem_IsPassThroughError(void) KV_NOEXCEPT;
/// Checks a layout record before sending a script; 0, or -1 with RuntimeError.
KV_EXPORT int _KvRemoteDebug_CheckSendRecord(const KvDebugLayoutRecord *record) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteDebug_SendScript(int pid, const char *path) KV_NOEXCEPT;
KV_EXPORT int _KvRemoteDebug_RunPendingScript(struct KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvRemoteDebug_RunScriptFile(KvObject *path) KV_NOEXCEPT;
/// Writes the cookie into the runtime record; the last step of (re)initialising it.
KV_EXPORT void _KvRemoteDebug_PublishRecord(void) KV_NOEXCEPT;
KV_END_DECLS

// The inspection module's names for the same operations.
#define _KvRemoteMem_Open _KvRemoteProcess_Open
#define _KvRemoteMem_Close _KvRemoteProcess_Close
#define _KvRemoteMem_Read _KvRemoteProcess_Read
#define _KvRemoteMem_Write _KvRemoteProcess_Write
#define _KvRemoteMem_FindRuntime _KvRemoteDebug_FindRuntime
#define _KvRemoteMem_ReadLayoutRecord _KvRemoteDebug_ReadLayout
#define _KvRemoteMem_CheckCookie _KvRemoteDebug_IsRuntimeAt
