// Include/internal/eval_exceptions.h: what the evaluation loop uses to raise, match and report
// exceptions: the exception-table search, the raise statement, except/except* checks and the
// except* split, name-error and argument-unpacking messages, and the exception events of
// monitoring.
#pragma once

#include "object.h"
#include "internal/eval_services.h"

struct KvThreadState;
struct KvEvalFrame;       // the evaluation frame (internal/frame.h)
struct KvCodeObj;

extern "C" {

/// Handler covering code unit `index` of a code object's exception table (bytes): 1 with
/// *target, *depth and *lasti set, 0 when none covers it. Never raises.
KV_EXPORT int _KvEval_FindHandler(KvObject *exception_table, int index, int *target, int *depth,
                                  int *lasti) KV_NOEXCEPT;
/// The raise statement; takes over `exc` and `cause` (each may be null). 1 when the handled
/// exception was re-raised (bare raise), 0 otherwise; an exception is set in both cases.
/// May run Kavrel code (exception classes are called).
KV_EXPORT int _KvEval_DoRaise(struct KvThreadState *tstate, KvObject *exc, KvObject *cause) KV_NOEXCEPT;
/// 0 when match_type may follow except* (classes of BaseException that are no exception
/// groups, or a tuple of them); -1 with TypeError. May run Kavrel code (subclass hooks).
KV_EXPORT int _KvEval_CheckExceptStarTypeValid(struct KvThreadState *tstate, KvObject *match_type) KV_NOEXCEPT;
/// The except* split of exc_value by match_type: 0 with *match_out and *rest_out set (new
/// references, None when empty), -1 on error. frame may be null (no traceback is added to a
/// wrapped bare exception then). May run Kavrel code (the group's split method).
KV_EXPORT int _KvEval_ExceptionGroupMatch(struct KvEvalFrame *frame, KvObject *exc_value, KvObject *match_type,
                                          KvObject **match_out, KvObject **rest_out) KV_NOEXCEPT;
/// Raises exc_type with `format` applied to name's UTF-8 text (NameError also gets its name
/// attribute); nothing when name is null or has no UTF-8 form.
KV_EXPORT void _KvEval_FormatExcCheckArg(struct KvThreadState *tstate, KvObject *exc_type, const char *format,
                                         KvObject *name) KV_NOEXCEPT;
/// UnboundLocalError or NameError for slot `slot` of code (a KvCodeObj); nothing when an
/// exception is already pending.
KV_EXPORT void _KvEval_FormatExcUnbound(struct KvThreadState *tstate, KvObject *code, int slot) KV_NOEXCEPT;
/// 0 when f(*args) can iterate args; -1 with TypeError.
KV_EXPORT int _Kv_Check_ArgsIterable(struct KvThreadState *tstate, KvObject *func, KvObject *args) KV_NOEXCEPT;
/// Rewrites the error of building the keyword dict of f(**kwargs). May run Kavrel code.
KV_EXPORT void _KvEval_FormatKwargsError(struct KvThreadState *tstate, KvObject *func, KvObject *kwargs,
                                         KvObject *duplicate_key) KV_NOEXCEPT;

// Exception events of monitoring: 0, or -1 when a callback failed (its error set).
KV_EXPORT int _KvEval_FireExceptionEvent(struct KvThreadState *tstate, struct KvEvalFrame *frame,
                                         KvObject *code, int instr, int event) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorRaise(struct KvThreadState *tstate, struct KvEvalFrame *frame, KvObject *code,
                                   int instr) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorReraise(struct KvThreadState *tstate, struct KvEvalFrame *frame, KvObject *code,
                                     int instr) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorThrow(struct KvThreadState *tstate, struct KvEvalFrame *frame, KvObject *code,
                                   int instr) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorUnwind(struct KvThreadState *tstate, struct KvEvalFrame *frame, KvObject *code,
                                    int instr) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorHandled(struct KvThreadState *tstate, struct KvEvalFrame *frame, KvObject *code,
                                     int instr, KvObject *exc) KV_NOEXCEPT;
KV_EXPORT int _KvEval_MonitorStopIteration(struct KvThreadState *tstate, struct KvEvalFrame *frame,
                                           KvObject *code, int instr, KvObject *value) KV_NOEXCEPT;
/// True when no tool listens for the unwind event of code.
KV_EXPORT int _KvEval_NoToolsForUnwind(struct KvThreadState *tstate, KvObject *code) KV_NOEXCEPT;

}  // extern "C"

/// Monitoring event numbers used here.
inline constexpr int KV_MONITOR_STOP_ITERATION = 10;
inline constexpr int KV_MONITOR_RAISE = 11;
inline constexpr int KV_MONITOR_EXCEPTION_HANDLED = 12;
inline constexpr int KV_MONITOR_KV_UNWIND = 13;
inline constexpr int KV_MONITOR_KV_THROW = 14;
inline constexpr int KV_MONITOR_RERAISE = 15;
