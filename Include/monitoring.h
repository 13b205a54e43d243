/* Include/monitoring.h: execution monitoring for tools written in native code. Such a tool
   runs no bytecode of its own; it fires events for code-like objects of its choosing, and
   the callbacks registered through sys.monitoring receive them as they would for Kavrel
   code. Every function here needs the interpreter lock. */
#ifndef KV_MONITORING_H
#define KV_MONITORING_H

#ifdef Kv_LIMITED_INTERFACE
#  error "monitoring.h is not part of the limited interface"
#endif

#include <stdint.h>

#include "object.h"

KV_BEGIN_DECLS

/* Event numbers; an event set is the mask of (1 << number). */
#define KV_MONITORING_EVENT_KV_START 0
#define KV_MONITORING_EVENT_KV_RESUME 1
#define KV_MONITORING_EVENT_KV_RETURN 2
#define KV_MONITORING_EVENT_KV_YIELD 3
#define KV_MONITORING_EVENT_CALL 4
#define KV_MONITORING_EVENT_LINE 5
#define KV_MONITORING_EVENT_INSTRUCTION 6
#define KV_MONITORING_EVENT_JUMP 7
#define KV_MONITORING_EVENT_BRANCH_LEFT 8
#define KV_MONITORING_EVENT_BRANCH_RIGHT 9
#define KV_MONITORING_EVENT_STOP_ITERATION 10
#define KV_MONITORING_EVENT_RAISE 11
#define KV_MONITORING_EVENT_EXCEPTION_HANDLED 12
#define KV_MONITORING_EVENT_KV_UNWIND 13
#define KV_MONITORING_EVENT_KV_THROW 14
#define KV_MONITORING_EVENT_RERAISE 15
#define KV_MONITORING_EVENT_C_RETURN 16
#define KV_MONITORING_EVENT_C_RAISE 17
#define KV_MONITORING_EVENT_BRANCH 18

/* The tools listening to one event, as a native tool caches them. */
typedef struct KvNativeToolState {
    uint8_t active;
    uint8_t opaque;
} KvNativeToolState;

/* Refreshes each state's active tools (state i for event event_types[i]) when *version is
   out of date, then stores the current version. Always 0. */
KV_EXPORT int KvMonitoring_EnterScope(KvNativeToolState *state_array, uint64_t *version,
                                      const uint8_t *event_types, Kv_ssize_t length) KV_NOEXCEPT;
KV_EXPORT int KvMonitoring_ExitScope(void) KV_NOEXCEPT;

/* The firing functions: 0, or -1 with the error set. `offset` must not be negative. */
KV_EXPORT int _KvMonitoring_FireKvStartEvent(KvNativeToolState *state, KvObject *codelike,
                                             int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireKvResumeEvent(KvNativeToolState *state, KvObject *codelike,
                                              int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireKvReturnEvent(KvNativeToolState *state, KvObject *codelike,
                                              int32_t offset, KvObject *retval) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireKvYieldEvent(KvNativeToolState *state, KvObject *codelike,
                                             int32_t offset, KvObject *retval) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireCallEvent(KvNativeToolState *state, KvObject *codelike, int32_t offset,
                                          KvObject *callable, KvObject *arg0) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireLineEvent(KvNativeToolState *state, KvObject *codelike, int32_t offset,
                                          int lineno) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireJumpEvent(KvNativeToolState *state, KvObject *codelike, int32_t offset,
                                          KvObject *target_offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireBranchLeftEvent(KvNativeToolState *state, KvObject *codelike,
                                                int32_t offset, KvObject *target_offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireBranchRightEvent(KvNativeToolState *state, KvObject *codelike,
                                                 int32_t offset, KvObject *target_offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireBranchEvent(KvNativeToolState *state, KvObject *codelike, int32_t offset,
                                            KvObject *target_offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireCReturnEvent(KvNativeToolState *state, KvObject *codelike, int32_t offset,
                                             KvObject *retval) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireKvThrowEvent(KvNativeToolState *state, KvObject *codelike,
                                             int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireRaiseEvent(KvNativeToolState *state, KvObject *codelike,
                                           int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireReraiseEvent(KvNativeToolState *state, KvObject *codelike,
                                             int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireExceptionHandledEvent(KvNativeToolState *state, KvObject *codelike,
                                                      int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireCRaiseEvent(KvNativeToolState *state, KvObject *codelike,
                                            int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireKvUnwindEvent(KvNativeToolState *state, KvObject *codelike,
                                              int32_t offset) KV_NOEXCEPT;
KV_EXPORT int _KvMonitoring_FireStopIterationEvent(KvNativeToolState *state, KvObject *codelike,
                                                   int32_t offset, KvObject *value) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_MONITORING_H */
