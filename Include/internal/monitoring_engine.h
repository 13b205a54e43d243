// Include/internal/monitoring_engine.h: the execution-monitoring engine. Tools (ids 0-7) register
// callables per event and switch events on for the interpreter or for single code objects;
// a code object is rewritten with instrumented opcodes only when it runs while some tool
// listens. Tools 6 and 7 are reserved for the legacy profile and trace functions, which are
// built over the same calls (callbacks through _KvMonitoring_SetToolCallback, events through
// _KvMonitoring_SetGlobalEvents and _KvMonitoring_SetCodeEvents). Everything here needs the
// interpreter lock.
#pragma once

#include <stdint.h>

#include "object.h"
#include "codeobject.h"
#include "kvstate.h"
#include "../monitoring.h"

struct KvEvalFrame;

inline constexpr int kKvMonitoringTools = 8;
inline constexpr int kKvMonitoringProgramTools = 6;  // ids 0-5 belong to programs
inline constexpr int kKvMonitoringProfilerTool = 6;  // legacy profile function
inline constexpr int kKvMonitoringTracerTool = 7;    // legacy trace function
inline constexpr int kKvMonitoringInstructionEvents = 11;  // 0-10: tied to an instruction
inline constexpr int kKvMonitoringLocalEvents = 16;        // 0-15: a tool mask of their own
inline constexpr int kKvMonitoringEvents = 19;             // 16-18 follow CALL or alias others

/// Per-code monitoring state, owned by the code object (zero-filled on creation).
struct KvCodeMonitoringData {
    uint8_t local_monitors[16];   // the code's own tool mask per event
    uint8_t active_monitors[16];  // global | local at the last instrumentation
    uint8_t *tools;               // tools per code unit at its instruction event, or null
    uint64_t tool_versions[8];    // each tool's version when it last set local events here
    uint8_t *lines;               // line data: entry size, then one entry per code unit
    uint8_t *line_tools;          // LINE tools per code unit, or null
    uint8_t *per_instruction_opcodes;  // opcode under INSTRUMENTED_INSTRUCTION, per unit
    uint8_t *per_instruction_tools;    // INSTRUCTION tools per code unit, or null
};

/// The C-level trace and profile function of a thread (tstate->c_tracefunc, c_profilefunc).
typedef int (*KvTraceFunction)(KvObject *arg, KvObject *frame, int what, KvObject *value);

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvObject) _KvInstrumentation_DISABLE;
KV_EXPORT_DATA(KvObject) _KvInstrumentation_MISSING;

// ---- for the evaluation loop ----

/// Brings the code's instrumentation up to the interpreter's version. 0, or -1 with the error.
KV_EXPORT int _Kv_Instrument(KvCodeObj *code, KvInterpreterState *interp) KV_NOEXCEPT;
/// Fire an instruction event with (code, byte offset[, extra arguments]). 0 or -1.
KV_EXPORT int _Kv_call_instrumentation(KvThreadState *tstate, int event, struct KvEvalFrame *frame,
                                       uint16_t *instr) KV_NOEXCEPT;
KV_EXPORT int _Kv_call_instrumentation_arg(KvThreadState *tstate, int event, struct KvEvalFrame *frame,
                                           uint16_t *instr, KvObject *arg) KV_NOEXCEPT;
KV_EXPORT int _Kv_call_instrumentation_2args(KvThreadState *tstate, int event, struct KvEvalFrame *frame,
                                             uint16_t *instr, KvObject *arg0, KvObject *arg1) KV_NOEXCEPT;
/// JUMP or a branch event from `src` to `dest`: where execution goes on, or null on error.
KV_EXPORT uint16_t *_Kv_call_instrumentation_jump(uint16_t *instr, KvThreadState *tstate, int event,
                                                  struct KvEvalFrame *frame, uint16_t *src,
                                                  uint16_t *dest) KV_NOEXCEPT;
/// An exception-related event fired while the pending exception is held aside; afterwards
/// the pending exception is back, or replaced by a failing callback's.
KV_EXPORT void _Kv_call_instrumentation_exc2(KvThreadState *tstate, int event, struct KvEvalFrame *frame,
                                             uint16_t *instr, KvObject *arg0, KvObject *arg1) KV_NOEXCEPT;
/// LINE at `instr`: the opcode to run in place of INSTRUMENTED_LINE, or -1.
KV_EXPORT int _Kv_call_instrumentation_line(KvThreadState *tstate, struct KvEvalFrame *frame, uint16_t *instr,
                                            uint16_t *prev) KV_NOEXCEPT;
/// INSTRUCTION at `instr`: the opcode to run in place of INSTRUMENTED_INSTRUCTION, or -1.
KV_EXPORT int _Kv_call_instrumentation_instruction(KvThreadState *tstate, struct KvEvalFrame *frame,
                                                   uint16_t *instr) KV_NOEXCEPT;
/// The opcode the unit at `index` held before INSTRUMENTED_LINE/INSTRUCTION replaced it
/// (0 when the unit holds neither or the code has no side tables for it).
KV_EXPORT int _KvMonitoring_SideTableOpcode(KvCodeObj *code, Kv_ssize_t index) KV_NOEXCEPT;
/// The code unit as compiled: instrumentation and specialisation undone.
KV_EXPORT uint16_t _Kv_GetBaseCodeUnit(KvCodeObj *code, Kv_ssize_t index) KV_NOEXCEPT;
/// The base opcode of an instrumented form, 0 otherwise.
KV_EXPORT int _KvCode_Deinstrument(int opcode) KV_NOEXCEPT;
/// Takes the tools in `tools` off instruction event `event` (0-10) at one code unit.
KV_EXPORT void _KvMonitoring_RemoveTools(KvCodeObj *code, Kv_ssize_t index, int event, int tools) KV_NOEXCEPT;
/// The line the line data records for a unit, -1 for none.
KV_EXPORT int _KvMonitoring_LineOf(KvCodeObj *code, const uint8_t *lines, Kv_ssize_t index) KV_NOEXCEPT;
/// Whether some tool listens for `event` (0-15) on `code` as last instrumented.
KV_EXPORT int _KvMonitoring_CodeListens(KvCodeObj *code, int event) KV_NOEXCEPT;
/// Frees a code object's monitoring data (code deallocation).
KV_EXPORT void _KvMonitoring_FreeCodeData(KvCodeObj *code) KV_NOEXCEPT;
/// Releases an interpreter's callbacks and tool names (interpreter clearing).
KV_EXPORT void _KvMonitoring_ClearInterpreter(KvInterpreterState *interp) KV_NOEXCEPT;

// ---- for sys.monitoring, native tools and legacy tracing (0, or -1 with the error) ----

/// Sets a tool's global events (a set of events 0-15).
KV_EXPORT int _KvMonitoring_SetGlobalEvents(int tool, uint32_t events) KV_NOEXCEPT;
/// The tool's global event set.
KV_EXPORT uint32_t _KvMonitoring_GetGlobalEvents(int tool) KV_NOEXCEPT;
/// Unregisters the tool's callbacks, switches its global events off, drops its local events.
KV_EXPORT int _KvMonitoring_ClearTool(int tool) KV_NOEXCEPT;
/// Sets a tool's local events (events 0-15) on one code object.
KV_EXPORT int _KvMonitoring_SetCodeEvents(KvCodeObj *code, int tool, uint32_t events) KV_NOEXCEPT;
/// The tool's local event set on the code (0 without monitoring data).
KV_EXPORT uint32_t _KvMonitoring_GetCodeEvents(KvCodeObj *code, int tool) KV_NOEXCEPT;
/// Makes every location switched off with DISABLE fire again.
KV_EXPORT int _KvMonitoring_Restart(void) KV_NOEXCEPT;
/// The name of event 0-18 ("KV_START" ... "BRANCH"), null outside.
KV_EXPORT const char *_KvMonitoring_EventName(int event) KV_NOEXCEPT;
/// Calls one registered callback: 0, 1 for DISABLE, -1 on error.
KV_EXPORT int _KvMonitoring_CallOne(KvInterpreterState *interp, KvThreadState *tstate, KvObject *const *args,
                                    Kv_ssize_t nargs, int tool, int event) KV_NOEXCEPT;
/// Stores a callable (or null) for a tool and event (BRANCH fills BRANCH_LEFT and
/// BRANCH_RIGHT); the previous one as a new reference, or null.
KV_EXPORT KvObject *_KvMonitoring_SetToolCallback(int tool, int event, KvObject *callable) KV_NOEXCEPT;
/// The module sys.monitoring (new reference), or null with the error set.
KV_EXPORT KvObject *_KvMonitoring_CreateModule(void) KV_NOEXCEPT;

KV_END_DECLS
