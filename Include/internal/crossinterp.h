// Include/internal/crossinterp.h: cross-interpreter data records, the registry of the
// functions that make them, the record forms of the built-in shareable types, and the
// cross-interpreter state every interpreter gets at start-up.
// Invariant: a record's contents are made and released only in the interpreter whose id
// the record carries (`interpid`); any interpreter may rebuild from it while it is held.
#pragma once

#include <cstdint>

#include "object.h"
#include "kvlock.h"
#include "tolvane/crossinterp.h"
#include "tolvane/initconfig.h"
#include "lifecycle.h"

struct KvThreadState;
struct KvInterpreterState;
struct KvXIData;

/// Rebuilds an object in the current interpreter: new reference, or null with the error set.
typedef KvObject *(*KvXIData_NewObjectFn)(KvXIData *xidata);
/// Releases a record's payload; runs in the owning interpreter.
typedef void (*KvXIData_FreeFn)(void *data);

/// One value made shareable. Owned by whoever made it; lives by value in a larger record
/// or comes from _KvXIData_New. A zeroed record is "cleared".
struct KvXIData {
    void *data;                        // payload, read only by new_object and free
    KvObject *obj;                     // strong reference in the owner, keeps `data` valid
    int64_t interpid;                  // owner, -1 when none
    KvXIData_NewObjectFn new_object;
    KvXIData_FreeFn free;              // null when `data` needs no release
};

/// Handler pair of a registered type; at least one is set. Both return 0, or -1 with the
/// error set, leaving the record cleared on failure.
typedef int (*KvXIData_GetDataFn)(KvThreadState *tstate, KvObject *obj, KvXIData *xidata);
typedef int (*KvXIData_FallbackFn)(KvThreadState *tstate, KvObject *obj, int fallback, KvXIData *xidata);
struct KvXIDataGetData {
    KvXIData_GetDataFn basic;
    KvXIData_FallbackFn fallback;
};

/// Fallback modes of _KvObject_GetXIData.
inline constexpr int kKvXIDataOnly = 0;         // registered handlers only
inline constexpr int kKvXIDataFullFallback = 1; // handlers, then the function form, then pickling

/// Registry entry (raw domain). `cls` is compared by identity only; `weakref` (heap types
/// only) tells when the class has died.
struct KvXIRegistryEntry {
    KvXIRegistryEntry *prev;
    KvXIRegistryEntry *next;
    KvTypeObject *cls;
    KvObject *weakref;
    int64_t refcount;
    KvXIDataGetData getdata;
};

/// A registry of handlers: the runtime-wide one (global = 1, static classes, taken under
/// its mutex) or one per interpreter (heap classes, used under that interpreter's GIL).
struct KvXIRegistry {
    int32_t global;
    int32_t initialized;
    KvMutex mutex;
    KvXIRegistryEntry *head;           // newest first
};

/// Per-interpreter cross-interpreter state (raw domain), made by _KvXI_Init and freed by
/// _KvXI_Fini. Object fields are strong references.
struct KvXIState {
    KvXIRegistry registry;
    KvObject *not_shareable_error;     // this interpreter's NotShareableError class
    KvObject *pickle_dumps;            // cached pickle.dumps / pickle.loads, null until used
    KvObject *pickle_loads;
};

/// Payload of the bytes form: the characters of the source bytes object (kept alive by the
/// record's `obj`) and their count.
struct KvBytesXIData {
    const char *bytes;
    Kv_ssize_t len;
};

extern "C" {

// ---- start-up and finalisation (called by the life cycle) ----
/// Registries (the runtime-wide one with the main interpreter) and the NotShareableError
/// class. On failure the exception stays pending for the caller to print.
KV_EXPORT KvStatus _KvXI_Init(KvInterpreterState *interp) KV_NOEXCEPT;
/// Readies InterpreterError and InterpreterNotFoundError for the interpreter.
KV_EXPORT KvStatus _KvXI_InitTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvXI_FiniTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Drops the interpreter's objects and registry; the main interpreter also clears the
/// runtime-wide registry. Safe to call twice.
KV_EXPORT void _KvXI_Fini(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT int _KvXI_InitExceptionTypes(KvInterpreterState *interp) KV_NOEXCEPT;
KV_EXPORT void _KvXI_FiniExceptionTypes(KvInterpreterState *interp) KV_NOEXCEPT;
/// Marks the registry initialised; the runtime-wide one also gets the built-in handlers.
KV_EXPORT void _KvXI_RegisterBuiltinTypes(KvXIRegistry *registry) KV_NOEXCEPT;
KV_EXPORT void _KvXI_ClearRegistry(KvXIRegistry *registry) KV_NOEXCEPT;
/// The interpreter's state record, or null before _KvXI_Init / after _KvXI_Fini.
KV_EXPORT KvXIState *_KvXI_GetState(KvInterpreterState *interp) KV_NOEXCEPT;

// ---- record life cycle ----
/// A zeroed record from the raw allocator, or null with MemoryError.
KV_EXPORT KvXIData *_KvXIData_New(void) KV_NOEXCEPT;
/// Frees a record owned by the current interpreter after clearing it.
KV_EXPORT void _KvXIData_Free(KvXIData *xidata) KV_NOEXCEPT;
/// Zeroes the record, then sets data, a new reference to obj (may be null), the owner
/// (interp may be null: no owner) and the rebuild function.
KV_EXPORT void _KvXIData_Init(KvXIData *xidata, KvInterpreterState *interp, void *data, KvObject *obj,
                              KvXIData_NewObjectFn new_object) KV_NOEXCEPT;
/// As Init with a zeroed raw payload of `size` bytes freed by the raw allocator; -1 with
/// MemoryError when the payload cannot be allocated (obj and owner are kept).
KV_EXPORT int _KvXIData_InitWithSize(KvXIData *xidata, KvInterpreterState *interp, size_t size,
                                     KvObject *obj, KvXIData_NewObjectFn new_object) KV_NOEXCEPT;
/// Rebuilds in the current interpreter: new reference or null. May run Kavrel code.
KV_EXPORT KvObject *_KvXIData_NewObject(KvXIData *xidata) KV_NOEXCEPT;
/// Releases the payload and the object reference in the current interpreter.
KV_EXPORT void _KvXIData_Clear(KvInterpreterState *interp, KvXIData *xidata) KV_NOEXCEPT;
/// Releases the contents in the owner: now when it is current, else handed to the owner, to
/// be done by one of its threads (the record must stay valid until then). An owner takes it
/// while it is listed, also once its end is claimed, up to the point where that end has run
/// the last of what was handed to it: nothing is refused for want of room. 0, or -1 with the
/// error set (InterpreterNotFoundError when the owner is gone, is being made, or takes
/// nothing more: the contents are left untouched; or MemoryError).
KV_EXPORT int _KvXIData_Release(KvXIData *xidata) KV_NOEXCEPT;
/// As Release, and the record itself is freed with the raw allocator: by the owner once it
/// has released it, or here when the owner no longer takes it.
KV_EXPORT int _KvXIData_ReleaseAndRawFree(KvXIData *xidata) KV_NOEXCEPT;
/// Takes the value out of a record made in any interpreter: rebuilds it in the current one
/// while its owner is held, then releases the record in the owner and frees it. 1 with
/// *value a new reference (a failed release is reported as unraisable: the value is kept);
/// 0, no error, when the owner is ending or gone, so that nothing of the record may be
/// read: the record goes back to an owner that is ending, or is only freed; -1 with the error
/// set when the rebuild failed (the record is released all the same). May run Kavrel code.
KV_EXPORT int _KvXIData_NewObjectThenRelease(KvXIData *xidata, KvObject **value) KV_NOEXCEPT;
/// Calls fn(arg) and frees arg (raw) when the interpreter with that id is current, else hands
/// both to it as _KvXIData_Release hands a record. The call's result, 0 once handed over, -1
/// with the error set when it takes nothing more (InterpreterNotFoundError, arg untouched) or
/// on no memory.
KV_EXPORT int _KvInterp_CallThenRawFree(int64_t interpid, int (*fn)(void *), void *arg) KV_NOEXCEPT;

// ---- registry ----
KV_EXPORT int _KvXIData_RegisterClass(KvThreadState *tstate, KvTypeObject *cls,
                                      KvXIDataGetData getdata) KV_NOEXCEPT;
/// 1 when an entry was found (and its count lowered), 0 when none, -1 on error.
KV_EXPORT int _KvXIData_UnregisterClass(KvThreadState *tstate, KvTypeObject *cls) KV_NOEXCEPT;
/// The handlers of obj's exact type; both null when none.
KV_EXPORT KvXIDataGetData _KvXIData_Lookup(KvThreadState *tstate, KvObject *obj) KV_NOEXCEPT;
/// 0 when obj's type has handlers, else -1 with the not-shareable error.
KV_EXPORT int _KvObject_CheckXIData(KvThreadState *tstate, KvObject *obj) KV_NOEXCEPT;

// ---- making records (0, or -1 with the error set and the record cleared) ----
/// May run Kavrel code (pickling, handlers).
KV_EXPORT int _KvObject_GetXIData(KvThreadState *tstate, KvObject *obj, int fallback,
                                  KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvObject_GetXIDataNoFallback(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvBytes_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
/// The bytes form at the start of a zeroed payload of `size` bytes the caller fills in;
/// the payload, or null with the error set.
KV_EXPORT KvBytesXIData *_KvBytes_GetXIDataWrapped(KvThreadState *tstate, KvObject *obj, size_t size,
                                                   KvXIData_NewObjectFn new_object,
                                                   KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvBytes_GetData(KvObject *obj, KvBytesXIData *data) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_FromData(KvBytesXIData *data) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvBytes_FromXIData(KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvMarshal_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvMarshal_ReadObjectFromXIData(KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvCode_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCode_FromXIData(KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvFunction_GetXIData(KvThreadState *tstate, KvObject *func, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvFunction_FromXIData(KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvCode_GetScriptXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT int _KvCode_GetPureScriptXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
/// Runs Kavrel code (the pickle module).
KV_EXPORT int _KvPickle_GetXIData(KvThreadState *tstate, KvObject *obj, KvXIData *xidata) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvPickle_LoadFromXIData(KvXIData *xidata) KV_NOEXCEPT;

// ---- the not-shareable error ----
/// Borrowed; null before _KvXI_Init.
KV_EXPORT KvObject *_KvXIData_GetNotShareableErrorType(KvThreadState *tstate) KV_NOEXCEPT;
KV_EXPORT void _KvXIData_SetNotShareableError(KvThreadState *tstate, const char *message) KV_NOEXCEPT;
KV_EXPORT void _KvXIData_FormatNotShareableError(KvThreadState *tstate, const char *format, ...) KV_NOEXCEPT;

}  // extern "C"

namespace kv {
/// Raises the current interpreter's NotShareableError (TypeError when it has none) with a
/// formatted message. The pending exception, if any, becomes its __context__; `cause`
/// (stolen, may be null) becomes its __cause__. May run Kavrel code (%R).
void xiRaiseNotShareable(KvThreadState *tstate, KvObject *cause, const char *format, ...) noexcept;
}  // namespace kv

// ---- sessions: running work in another interpreter -------------------------------------

/// Failure codes of cross-interpreter work; only the raising step turns them into errors.
inline constexpr int32_t kKvXINoError = 0;
inline constexpr int32_t kKvXIUncaughtException = -1;
inline constexpr int32_t kKvXIOtherError = -2;
inline constexpr int32_t kKvXINoMemory = -3;
inline constexpr int32_t kKvXIAlreadyRunning = -4;
inline constexpr int32_t kKvXIMainNsFailure = -5;
inline constexpr int32_t kKvXIApplyNsFailure = -6;
inline constexpr int32_t kKvXIPreserveFailure = -7;
inline constexpr int32_t kKvXIExcPropagationFailure = -8;
inline constexpr int32_t kKvXINotShareable = -9;

/// What went wrong, by code; `msg` is UTF-8 (raw-allocated and freed with the record when
/// `msg_owned`).
struct KvXIFailure {
    int32_t code;
    const char *msg;
    int32_t msg_owned;
};

/// Snapshot of an exception: types and texts only, each a raw-allocated UTF-8 copy (null
/// when not recorded). Empty when it has neither `name` nor `msg`.
struct KvXIExcInfo {
    char *name;
    char *qualname;
    char *module;
    char *msg;
    char *errdisplay;
};

/// One thread's visit to another interpreter; zeroed when inactive.
struct KvXISession {
    int32_t status;                    // 1 while active
    int32_t switched;                  // entering changed the thread's interpreter
    KvThreadState *prev_tstate;
    KvThreadState *init_tstate;        // the thread state used in the target
    int32_t own_init_tstate;           // the session made init_tstate and deletes it
    int32_t running;                   // the session marked the target as running __main__
    KvObject *main_ns;                 // the target's __main__ dict, made on demand
    KvObject *preserved;               // dict of values kept across leaving, made on demand
    int32_t guest;                     // init_tstate is the main thread's registered guest
    KvThreadState *prev_guest;         // the guest registered before, put back on leaving
};

/// What leaving hands back to the caller (strong references).
struct KvXISessionResult {
    KvObject *preserved;
    KvObject *excinfo;
    int32_t errcode;
};

extern "C" {

KV_EXPORT KvXISession *_KvXI_NewSession(void) KV_NOEXCEPT;
KV_EXPORT void _KvXI_FreeSession(KvXISession *session) KV_NOEXCEPT;
/// Switches the thread into `interp`, marks it as running __main__ and binds the items of
/// `nsupdates` (may be null) there. 0, or -1 with the error raised in the caller.
KV_EXPORT int _KvXI_Enter(KvXISession *session, KvInterpreterState *interp, KvObject *nsupdates,
                          KvXISessionResult *result) KV_NOEXCEPT;
/// Captures what went wrong in the target, switches back and raises it in the caller (an
/// uncaught exception arrives as a snapshot object in `result` instead). 0 or -1.
KV_EXPORT int _KvXI_Exit(KvXISession *session, KvXIFailure *override, KvXISessionResult *result) KV_NOEXCEPT;
/// Borrowed; null with the error set (and code -5 in `failure`).
KV_EXPORT KvObject *_KvXI_GetMainNamespace(KvXISession *session, KvXIFailure *failure) KV_NOEXCEPT;
KV_EXPORT int _KvXI_Preserve(KvXISession *session, const char *name, KvObject *value,
                             KvXIFailure *failure) KV_NOEXCEPT;
/// New reference or null (no error when simply absent).
KV_EXPORT KvObject *_KvXI_GetPreserved(KvXISessionResult *result, const char *name) KV_NOEXCEPT;
KV_EXPORT void _KvXI_ClearResult(KvXISessionResult *result) KV_NOEXCEPT;

KV_EXPORT KvXIFailure *_KvXI_NewFailure(void) KV_NOEXCEPT;
KV_EXPORT void _KvXI_FreeFailure(KvXIFailure *failure) KV_NOEXCEPT;
KV_EXPORT int _KvXI_GetFailureCode(KvXIFailure *failure) KV_NOEXCEPT;
KV_EXPORT void _KvXI_InitFailureUTF8(KvXIFailure *failure, int code, const char *msg) KV_NOEXCEPT;
KV_EXPORT int _KvXI_InitFailure(KvXIFailure *failure, int code, KvObject *obj) KV_NOEXCEPT;
/// Turns a pending NotShareableError into a not-shareable failure, leaving its cause
/// pending instead. -1 (nothing changed) when the pending error is something else.
KV_EXPORT int _KvXI_UnwrapNotShareableError(KvThreadState *tstate, KvXIFailure *failure) KV_NOEXCEPT;

KV_EXPORT KvXIExcInfo *_KvXI_NewExcInfo(KvObject *exc) KV_NOEXCEPT;
KV_EXPORT void _KvXI_FreeExcInfo(KvXIExcInfo *info) KV_NOEXCEPT;
/// New str, None, or null with the error set.
KV_EXPORT KvObject *_KvXI_FormatExcInfo(KvXIExcInfo *info) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvXI_ExcInfoAsObject(KvXIExcInfo *info) KV_NOEXCEPT;

/// Creates a sub-interpreter (whence 4 unless given). With `p_tstate` its thread state
/// comes back attached and the caller's in `p_save`; otherwise the caller's stays current.
KV_EXPORT KvInterpreterState *_KvXI_NewInterpreter(const KvInterpreterConfig *config, const int32_t *whence,
                                                   KvThreadState **p_tstate, KvThreadState **p_save) KV_NOEXCEPT;
/// The same, but the interpreter stays marked as being made (out of reach of lookups,
/// destroy and finalisation) until the caller calls _KvInterpreterState_FinishCreating.
KV_EXPORT KvInterpreterState *_KvXI_NewInterpreterMarked(const KvInterpreterConfig *config, const int32_t *whence,
                                                         KvThreadState **p_tstate,
                                                         KvThreadState **p_save) KV_NOEXCEPT;
KV_EXPORT void _KvXI_EndInterpreter(KvInterpreterState *interp, KvThreadState *tstate,
                                    KvThreadState *save) KV_NOEXCEPT;

}  // extern "C"

namespace kv {
/// Releases and frees a record in its owner, keeping any pending error. A release whose
/// owner has gone is given up quietly; any other failure (no memory to hand it over, so the
/// contents stay held) is reported as unraisable.
void xiReleaseKeepingError(KvXIData *xidata) noexcept;
}  // namespace kv
