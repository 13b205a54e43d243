// Include/internal/asyncloop_debug.h: the record the event-loop accelerator publishes in a
// section of its own image, so that a reader in another process can walk its tasks.
// Invariant: every value is an offsetof/sizeof of the building runtime; the record carries no
// version, so the writer and every reader take the layout from this one definition.
#pragma once

#include <cstdint>

/// Name of the image section that holds the record (and nothing else); a literal, because
/// the section attribute that places the record takes nothing else.
#define KV_ASYNCLOOP_SECTION "AsyncloopDebug"
inline constexpr char kKvAsyncloopSectionName[] = KV_ASYNCLOOP_SECTION;
/// Part of the file name of the accelerator's image that readers look for.
inline constexpr char kKvAsyncloopFileName[] = "_asyncloop";
/// Largest task record a reader copies.
inline constexpr uint64_t kKvAsyncloopMaxTaskSize = 4096;

/// Thirteen unsigned 64-bit values in three groups: the task record, the interpreter state
/// and the thread state. Each group starts with its size; the rest are byte offsets.
struct KvAsyncloopDebugRecord {
    uint64_t task_size;
    uint64_t task_name;                // pointer: an int until first formatted, then a str
    uint64_t task_awaited_by;          // pointer: null, one waiter or a set of waiters
    uint64_t task_is_task;             // byte: 1 in a task, 0 in a plain future
    uint64_t task_awaited_by_is_set;   // byte: 1 when task_awaited_by holds a set
    uint64_t task_coro;                // pointer: the coroutine the task drives, or null
    uint64_t task_node;                // link (next, previous) in a task list
    uint64_t interp_size;
    uint64_t interp_tasks_head;        // list head of tasks left by threads that ended
    uint64_t tstate_size;
    uint64_t tstate_running_loop;      // pointer: the thread's running loop, or null
    uint64_t tstate_running_task;      // pointer: the task the thread executes, or null
    uint64_t tstate_tasks_head;        // list head of the thread's pending tasks
};
static_assert(sizeof(KvAsyncloopDebugRecord) == 104, "the record is thirteen 64-bit values");
