// Kavrel/traceback.cpp: traceback entries, one per frame an exception left, linked from the
// outermost frame towards the frame that raised.
// Invariant: tb_next is null or exactly a traceback object, and the chain that starts at an
// entry's tb_next never leads back to the entry.

#include "internal/traceback.h"

#include "Kavrel.h"
#include "structmember.h"
#include "internal/errors.h"
#include "internal/frameobject.h"
#include "internal/ref.h"

namespace kv {
namespace {

inline KvTracebackObject *asTb(KvObject *op) noexcept { return reinterpret_cast<KvTracebackObject *>(op); }
inline KvObject *asObj(void *p) noexcept { return reinterpret_cast<KvObject *>(p); }

// Takes its own references to next and frame, so callers keep theirs. next may be null for the
// last entry of a chain, but frame must not be. Returns a new reference, or null with the error
// set.
KvObject *makeEntry(KvObject *next, KvObject *frame, int lasti, int lineno) {
    KvTracebackObject *tb = KvObject_GC_New(KvTracebackObject, &KvTraceBack_Type);
    if (tb == nullptr) return nullptr;
    tb->tb_next = asTb(Kv_XNewRef(next));
    tb->tb_frame = reinterpret_cast<KvFrameObj *>(Kv_NewRef(frame));
    tb->tb_lasti = lasti;
    tb->tb_lineno = lineno;
    // Tracking comes last because the collector may call tbTraverse on a tracked object, and both
    // pointers must hold real values by then.
    KvObject_GC_Track(tb);
    return asObj(tb);
}

void tbDealloc(KvObject *op) {
    KvObject_GC_UnTrack(op);
    // A long chain would recurse once per entry: unlink it iteratively.
    KvTracebackObject *next = asTb(op)->tb_next;
    asTb(op)->tb_next = nullptr;
    // The frame may already be null here if tbClear ran first, hence the X form.
    Kv_XDECREF(asObj(asTb(op)->tb_frame));
    KvObject_GC_Del(op);
    // This entry's reference to next now belongs to the loop. With A -> B -> C and nothing else
    // holding B or C, freeing A takes C out of B, frees B with an empty link, then does the same
    // to C, so the nested tbDealloc calls never go deeper.
    while (next != nullptr && KV_REFCNT(asObj(next)) == 1) {
        KvTracebackObject *after = next->tb_next;
        next->tb_next = nullptr;
        Kv_DECREF(asObj(next));
        next = after;
    }
    // Either the chain ran out, or next is shared: then only our reference is dropped and the rest
    // of the chain stays intact for its other owner.
    Kv_XDECREF(asObj(next));
}

int tbTraverse(KvObject *op, KvVisitFn visit, void *arg) {
    Kv_VISIT(asObj(asTb(op)->tb_next));
    Kv_VISIT(asObj(asTb(op)->tb_frame));
    return 0;
}

// Both fields are emptied before either reference is dropped, since a release can run code that
// reaches this entry again.
int tbClear(KvObject *op) {
    KvObject *next = asObj(asTb(op)->tb_next);
    KvObject *frame = asObj(asTb(op)->tb_frame);
    asTb(op)->tb_next = nullptr;
    asTb(op)->tb_frame = nullptr;
    Kv_XDECREF(next);
    Kv_XDECREF(frame);
    return 0;
}

KvObject *getNext(KvObject *op, void *) {
    KvObject *next = asObj(asTb(op)->tb_next);
    return Kv_NewRef(next != nullptr ? next : Kv_None);
}

// Accepts None or a traceback; None is stored as null, which getNext turns back into None.
// Deletion arrives as a null value and is refused.
int setNext(KvObject *op, KvObject *value, void *) {
    if (value == nullptr) {
        KvErr_Format(KvExc_AttributeError, "attribute 'tb_next' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    if (value == Kv_None) value = nullptr;
    else if (!KvTraceBack_Check(value)) {
        KvErr_Format(KvExc_TypeError, "expected traceback object, got '%s'", KV_TYPE(value)->tp_name);
        return -1;
    }
    // The walk starts at value itself, so linking an entry to itself is refused too. It ends
    // because existing chains have no loops, which is the rule this check preserves.
    for (KvTracebackObject *cursor = asTb(value); cursor != nullptr; cursor = cursor->tb_next) {
        if (asObj(cursor) == op) {
            KvErr_SetString(KvExc_ValueError, "traceback loop detected");
            return -1;
        }
    }
    KvObject *old = asObj(asTb(op)->tb_next);
    asTb(op)->tb_next = asTb(Kv_XNewRef(value));
    // The old link is released only after the new one is in place, so assigning the same object
    // again is harmless.
    Kv_XDECREF(old);
    return 0;
}

KvObject *getLineno(KvObject *op, void *) {
    KvTracebackObject *tb = asTb(op);
    int line = tb->tb_lineno;
    // -1 means the line was not recorded: it is worked out from the instruction offset on each
    // read and not stored back. None is returned if the code has no line for that offset.
    if (line == -1) {
        KvCodeObj *code = kvFrameCode(_KvFrameObject_GetFrame(tb->tb_frame));
        line = KvCode_Addr2Line(code, tb->tb_lasti);
        if (line < 0) Kv_RETURN_NONE;
    }
    return KvLong_FromLong(line);
}

// A fixed list, to be kept in step with tbGetSet and tbMembers.
KvObject *tbDir(KvObject *, KvObject *) {
    return Kv_BuildValue("[ssss]", "tb_frame", "tb_next", "tb_lasti", "tb_lineno");
}

KvObject *tbNew(KvTypeObject *, KvObject *args, KvObject *kwds) {
    static const char *kwlist[] = {"tb_next", "tb_frame", "tb_lasti", "tb_lineno", nullptr};
    KvObject *next = nullptr, *frame = nullptr, *lastiObj = nullptr, *linenoObj = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "OOOO:traceback", const_cast<char **>(kwlist), &next, &frame,
                                     &lastiObj, &linenoObj))
        return nullptr;
    if (!KvFrame_Check(frame) && !KvType_IsSubtype(KV_TYPE(frame), &KvFrame_Type)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "traceback", "argument 'tb_frame'",
                     "frame", frame == Kv_None ? "None" : KV_TYPE(frame)->tp_name);
        return nullptr;
    }
    int lasti = KvLong_AsInt(lastiObj);
    // -1 is also a valid number, so only a pending error marks a failed conversion. A lineno of -1
    // passes and makes getLineno compute the line.
    if (lasti == -1 && KvErr_Occurred()) return nullptr;
    int lineno = KvLong_AsInt(linenoObj);
    if (lineno == -1 && KvErr_Occurred()) return nullptr;
    if (next == Kv_None) next = nullptr;
    else if (!KvTraceBack_Check(next)) {
        KvErr_Format(KvExc_TypeError, "expected traceback object or None, got '%s'", KV_TYPE(next)->tp_name);
        return nullptr;
    }
    // Reached with a frame that passed only the subtype test above; makeEntry needs one that
    // satisfies KvFrame_Check.
    if (!KvFrame_Check(frame)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    return makeEntry(next, frame, lasti, lineno);
}

KvGetSetEntry tbGetSet[] = {
    {"tb_next", getNext, setNext, nullptr, nullptr},
    {"tb_lineno", getLineno, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMemberEntry tbMembers[] = {
    {"tb_frame", Kv_T_OBJREF, offsetof(KvTracebackObject, tb_frame), Kv_READONLY | Kv_AUDIT_ON_READ, nullptr},
    {"tb_lasti", Kv_T_INT, offsetof(KvTracebackObject, tb_lasti), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry tbMethods[] = {
    {"__dir__", KV_CFUNC(tbDir), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// Kv_TPFLAGS_HAVE_GC ties several functions together: makeEntry must allocate with the GC
// allocator, and tbDealloc must untrack and free to match.
KvTypeObject KvTraceBack_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "traceback",
    .tp_basicsize = sizeof(KvTracebackObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::tbDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC,
    .tp_doc = "traceback(tb_next, tb_frame, tb_lasti, tb_lineno)\n--\n\nCreate a new traceback object.",
    .tp_traverse = kv::tbTraverse,
    .tp_clear = kv::tbClear,
    .tp_methods = kv::tbMethods,
    .tp_members = kv::tbMembers,
    .tp_getset = kv::tbGetSet,
    .tp_new = kv::tbNew,
};

// A negative offset is stored as 0, and the line is left at -1 for getLineno to derive later.
KvObject *_KvTraceBack_FromFrame(KvObject *next, KvObject *frame) noexcept {
    if ((next != nullptr && !KvTraceBack_Check(next)) || frame == nullptr || !KvFrame_Check(frame)) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    KvFrameObj *fo = reinterpret_cast<KvFrameObj *>(frame);
    int lasti = KvFrame_GetLasti(fo);
    return makeEntry(next, frame, lasti < 0 ? 0 : lasti, -1);
}

// Puts a new entry for frame ahead of the pending exception's traceback. The exception is taken
// off the thread meanwhile and put back on success.
int KvTraceBack_Here(KvObject *frame) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    KvObject *exc = _KvErr_GetRaisedException(tstate);
    if (exc == nullptr) {
        // Callers guarantee a pending exception; without one there is nothing to extend.
        KvErr_BadInternalCall();
        return -1;
    }
    KvObject *head = KvException_GetTraceback(exc);
    KvObject *entry = _KvTraceBack_FromFrame(head, frame);
    // The new entry holds its own reference to the old head.
    Kv_XDECREF(head);
    if (entry == nullptr) {
        // The failure just raised becomes the pending error, and exc is chained to it instead of
        // being lost.
        _KvErr_ChainContextOnThread(tstate, exc);
        return -1;
    }
    int r = KvException_SetTraceback(exc, entry);
    Kv_DECREF(entry);
    if (r < 0) {
        _KvErr_ChainContextOnThread(tstate, exc);
        return -1;
    }
    _KvErr_SetRaisedException(tstate, exc);
    return 0;
}

// Adds an entry for a place that has no real frame, by building an empty code object and a frame
// for it. The pending exception is set aside first so that these allocations run without one.
void _KvTraceback_Add(const char *funcname, const char *filename, int lineno) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    KvObject *saved = _KvErr_GetRaisedException(tstate);
    Ref globals{KvDict_New()};
    Ref code{reinterpret_cast<KvObject *>(globals ? KvCode_NewEmpty(filename, funcname, lineno) : nullptr)};
    // Each step runs only if the one before succeeded, so one test of frame covers all three.
    Ref frame{reinterpret_cast<KvObject *>(
        code ? KvFrame_New(tstate, reinterpret_cast<KvCodeObj *>(code.get()), globals.get(), nullptr) : nullptr)};
    if (!frame) {
        if (saved != nullptr) _KvErr_ChainContextOnThread(tstate, saved);
        return;
    }
    reinterpret_cast<KvFrameObj *>(frame.get())->f_lineno = lineno;
    _KvErr_Clear(tstate);
    // The exception must be back before KvTraceBack_Here, which takes it from the thread; with
    // none saved, no entry is added.
    _KvErr_SetRaisedException(tstate, saved);
    if (saved != nullptr) KvTraceBack_Here(frame.get());
}

}  // extern "C"
