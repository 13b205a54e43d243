// Modules/_apiprobe/frame.cpp: the frame area of _apiprobe: the public frame accessors, each
// refusing anything but a frame before the accessor reads it.
#include "apiprobe.h"

namespace {

// Exposes the frame accessors as module functions that take a frame as an ordinary object. Those
// that receive a frame first pass it through this check, which returns the same pointer under the
// frame type, without a new reference, or null with TypeError set. The callers return that null at
// once, so the accessor never sees a wrong object and the TypeError reaches the caller.
KvFrameObj *asFrame(KvObject *obj) noexcept {
    if (!KvFrame_Check(obj)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a frame");
        return nullptr;
    }
    return reinterpret_cast<KvFrameObj *>(obj);
}

KvObject *frame_getlocals(KvObject *, KvObject *obj) noexcept {
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetLocals(frame) : nullptr;
}

KvObject *frame_getglobals(KvObject *, KvObject *obj) noexcept {
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetGlobals(frame) : nullptr;
}

KvObject *frame_getgenerator(KvObject *, KvObject *obj) noexcept {
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetGenerator(frame) : nullptr;
}

KvObject *frame_getbuiltins(KvObject *, KvObject *obj) noexcept {
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetBuiltins(frame) : nullptr;
}

// A non-negative index is returned as an integer, so 0 stays 0 and is not confused with the -1
// that becomes None.
KvObject *frame_getlasti(KvObject *, KvObject *obj) noexcept {
    KvFrameObj *frame = asFrame(obj);
    if (!frame) return nullptr;
    int lasti = KvFrame_GetLasti(frame);
    if (lasti >= 0) return KvLong_FromLong(lasti);
    KV_APIPROBE_ASSERT(lasti == -1);
    Kv_RETURN_NONE;
}

// The one function here that makes a frame instead of reading one. The code argument is checked
// before the cast because a cast checks nothing itself; the frame is created for the current
// thread state.
KvObject *frame_new(KvObject *, KvObject *args) noexcept {
    KvObject *code, *globals, *locals;
    if (!KvArg_ParseTuple(args, "OOO", &code, &globals, &locals)) return nullptr;
    if (!KvCode_Check(code)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a code object");
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(
        KvFrame_New(KvThreadState_Get(), reinterpret_cast<KvCodeObj *>(code), globals, locals));
}

// The arguments are unpacked before the frame check, so a wrong argument count is reported ahead
// of a wrong type.
KvObject *frame_getvar(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetVar(frame, name) : nullptr;
}

// Same lookup as frame_getvar, but the name reaches the accessor as a C string instead of an
// object.
KvObject *frame_getvarstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    if (!KvArg_ParseTuple(args, "Oy", &obj, &name)) return nullptr;
    KvFrameObj *frame = asFrame(obj);
    return frame ? KvFrame_GetVarString(frame, name) : nullptr;
}

// The flag must match how the function reads its second parameter: METH_ONEARG passes the object
// itself, METH_ARGTUPLE a tuple to be parsed.
KvMethodEntry frameMethods[] = {
    {"frame_getlocals", KV_CFUNC(frame_getlocals), METH_ONEARG, nullptr},
    {"frame_getglobals", KV_CFUNC(frame_getglobals), METH_ONEARG, nullptr},
    {"frame_getgenerator", KV_CFUNC(frame_getgenerator), METH_ONEARG, nullptr},
    {"frame_getbuiltins", KV_CFUNC(frame_getbuiltins), METH_ONEARG, nullptr},
    {"frame_getlasti", KV_CFUNC(frame_getlasti), METH_ONEARG, nullptr},
    {"frame_new", KV_CFUNC(frame_new), METH_ARGTUPLE, nullptr},
    {"frame_getvar", KV_CFUNC(frame_getvar), METH_ARGTUPLE, nullptr},
    {"frame_getvarstring", KV_CFUNC(frame_getvarstring), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_frame(KvObject *m) noexcept { return KvModule_AddFunctions(m, frameMethods); }
