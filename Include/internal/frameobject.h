// Include/internal/frameobject.h: the frame-object record and the runtime's side of frame
// objects: making one for a live frame, moving an ending frame into it, the locals
// mapping of an evaluation frame.
// Invariant: frame_ptr->frame_object is this object; the object owns frame_data's
// references only while frame_ptr is &frame_data and that frame's owner is 2.
#pragma once

#include "frameobject.h"
#include "internal/frame.h"

struct KvFrameObj {
    // A plain header, as in the generator: the slot count (co_slotcount + co_stacksize)
    // follows from the code object, and the record keeps its declared 160-byte basic size.
    KvObject ob_base;
    KvFrameObj *back_link;          // caller's frame object once the frame moved in; owned
    KvEvalFrame *frame_ptr;         // a live frame, a generator's frame, or &frame_data
    KvObject *f_trace;              // owned or null
    int32_t f_lineno;               // set by line tracing while it calls out, else 0
    uint8_t f_trace_lines;          // 1 at creation
    uint8_t f_trace_opcodes;        // 0 at creation
    KvObject *extra_locals;         // owned dict: names stored through the proxy that are no slot
    KvObject *locals_snapshot;      // owned dict lent out by the legacy locals query
    KvObject *overwritten_locals;   // owned tuple: values the proxy replaced in slots
    KvObject *frame_weakrefs;
    KvEvalFrame frame_data;         // followed by its slots (the variable part)
};

static_assert(offsetof(KvFrameObj, frame_data) + offsetof(KvEvalFrame, frame_slots) == 160,
              "the frame type declares a 160-byte basic size");

KV_BEGIN_DECLS

/// Untracked frame object sized for code, every field zero but f_trace_lines (1); frame_ptr
/// is not set. New reference or null with MemoryError.
KV_EXPORT KvFrameObj *_KvFrame_New_NoTrack(KvCodeObj *code) KV_NOEXCEPT;
/// 1 when the frame's caller is the loop's entry record (owner 3), else 0.
KV_EXPORT int _KvFrame_IsEntryFrame(KvFrameObj *frame) KV_NOEXCEPT;
/// The locals mapping of an evaluation frame (dict or proxy), new reference or null.
KV_EXPORT KvObject *_KvFrame_LocalsForFrame(KvEvalFrame *frame) KV_NOEXCEPT;
/// A FrameLocalsProxy for the frame object; new reference or null.
KV_EXPORT KvObject *_KvFrame_NewLocalsProxy(KvObject *frame) KV_NOEXCEPT;
/// The evaluation frame a frame object shows.
KV_EXPORT KvEvalFrame *_KvFrameObject_GetFrame(KvFrameObj *frame) KV_NOEXCEPT;
/// Points the frame object at another evaluation frame that took over frame_data's
/// contents (generator creation); that frame then holds a reference to the object.
KV_EXPORT void _KvFrameObject_SetFrame(KvFrameObj *frame, KvEvalFrame *target) KV_NOEXCEPT;
/// A new frame object showing frame (the caller links frame->frame_object); new reference
/// or null with MemoryError. The pending exception is kept.
KV_EXPORT KvObject *_KvFrameObject_NewForFrame(KvEvalFrame *frame) KV_NOEXCEPT;
/// Moves an ending frame into the frame object that shows it. Never fails.
KV_EXPORT void _KvFrame_MoveIntoFrameObject(KvObject *frame_object, KvEvalFrame *frame) KV_NOEXCEPT;
/// The same move, under the name the frame-teardown code looks up.
KV_EXPORT void _KvFrameObject_TakeFrame(KvObject *frame_object, KvEvalFrame *frame) KV_NOEXCEPT;
/// The frame object of an evaluation frame, made on demand (borrowed), or null with the error.
KV_EXPORT KvObject *_KvFrame_GetFrameObject(KvEvalFrame *frame) KV_NOEXCEPT;

KV_END_DECLS

KV_BEGIN_DECLS
/// The jump of an f_lineno assignment once the trace event allowed it: 0, or -1 with
/// ValueError (or the warning's error) and the frame unchanged.
KV_EXPORT int _KvFrame_JumpToLine(KvFrameObj *frame, KvObject *lineno) KV_NOEXCEPT;
KV_END_DECLS
