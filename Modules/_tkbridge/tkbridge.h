// Modules/_tkbridge/tkbridge.h: what the three parts of the Tcl/Tk bridge share: the
// interpreter object, the value wrapper, the timer token, the module-wide state, the way in
// and out of Tcl, and the value converters.
//
// Tcl here is the 8.6 series: reference counts and sizes are int, a Tcl character unit is
// 16 bits (text crosses as UTF-16), and Tcl's own `long` and wide integers are the host's
// 64-bit ones, never the runtime's 32-bit Kv_long.
#pragma once

#include "Kavrel.h"

// The system Tcl library is built with threads; without this its headers would turn the
// mutex and condition calls into nothing.
#ifndef TCL_THREADS
#define TCL_THREADS 1
#endif
#include <tcl.h>
#include <tclTomMath.h>
#include <tk.h>

namespace kv::tkbridge {

/// The Tcl object types the converters recognise by pointer, looked up once per interpreter.
enum CachedType {
    kBoolean,
    kBooleanString,
    kByteArray,
    kDouble,
    kInt,
    kWideInt,
    kBignum,
    kList,
    kString,
    kPixel,
    kIndex,
    kColor,
    kBorder,
    kFont,
    kCursor,
    kWindow,
    kNsName,
    kParsedVarName,
    kDict,
    kCachedTypeCount
};

struct TkappObject {
    KvObject ob_base;
    Tcl_Interp *interp;
    int wantobjects;
    int threaded;
    Tcl_ThreadId thread_id;
    int dispatching;
    KvObject *trace;
    const Tcl_ObjType *types[kCachedTypeCount];
};

struct TclValueObject {
    KvObject ob_base;
    Tcl_Obj *value;
    KvObject *string;  // cached string form, filled by the `string` attribute
};

struct TimerTokenObject {
    KvObject ob_base;
    Tcl_TimerToken token;
    KvObject *func;
};

/// State kept once for the whole process (the module is single-phase). Everything but the
/// Tcl lock is used under the interpreter lock.
struct ModuleWide {
    KvThreadLock tclLock = nullptr;  // only until the first interpreter is made
    int commandError = 0;
    KvObject *storedError = nullptr;
    int quit = 0;
    int busyWait = 20;                 // milliseconds
    KvThreadState *hookState = nullptr;
    Tcl_ThreadId hookThread = nullptr;  // the thread whose prompt the hook serves
    KvObject *libraryPath = nullptr;  // Windows form, or null for "none found"
    bool libraryKnown = false;
    KvTypeObject *tkappType = nullptr;
    KvTypeObject *timerType = nullptr;
    KvTypeObject *valueType = nullptr;
    KvObject *TclError = nullptr;
};
extern ModuleWide g;

// ---- into and out of Tcl ----
/// Gives up the interpreter lock, takes the Tcl lock when it exists, and leaves this thread's
/// state where callbacks from Tcl find it.
void enterTcl() noexcept;
/// The reverse of enterTcl.
void leaveTcl() noexcept;
/// Inside enterTcl: takes the interpreter lock back to build a result ...
void retakeInsideTcl() noexcept;
/// ... and then leaves Tcl keeping it.
void leaveTclKeepingLock() noexcept;
/// In code Tcl calls back into: takes the interpreter lock with the state the caller left.
/// False when there was none: Tcl was called with the lock held (creating the interpreter,
/// starting Tk), which the callback then simply keeps. The result goes to leaveKavrel.
bool enterKavrel() noexcept;
void leaveKavrel(bool entered) noexcept;
/// Whether `self` belongs to another thread; with `refuse`, raises the apartment error too.
bool otherApartment(TkappObject *self, bool refuse) noexcept;
/// Waits up to about a second for the interpreter's thread to dispatch events; false with
/// RuntimeError set when it never does.
bool waitForMainloop(TkappObject *self) noexcept;
/// A waiting requester and the thread serving its request meet here: the server sets `done`
/// before it notifies, so that a wake-up without it is recognised and waited through.
struct Handshake {
    Tcl_Condition cond = nullptr;
    int done = 0;
};
/// Queues `event` to the interpreter's thread and waits, without the interpreter lock, until
/// it has been served.
void handOverAndWait(TkappObject *self, Tcl_Event *event, Tcl_Mutex *mutex, Handshake *h) noexcept;
void notify(Handshake *h, Tcl_Mutex *mutex) noexcept;
extern Tcl_Mutex commandMutex;

// ---- results and errors ----
/// Raises TclError with the interpreter's result as its value; returns null.
KvObject *raiseTclError(Tcl_Interp *interp) noexcept;
KvObject *stringResult(TkappObject *self) noexcept;
KvObject *objectResult(TkappObject *self) noexcept;
/// Calls the trace with `args` (a new reference, consumed); false when that failed.
bool callTrace(TkappObject *self, KvObject *args) noexcept;

// ---- values ----
Tcl_Obj *toTcl(KvObject *value) noexcept;
KvObject *fromTcl(TkappObject *self, Tcl_Obj *value) noexcept;
KvObject *textFromTclBytes(const char *s, Kv_ssize_t size) noexcept;
KvObject *textFromTclObject(TkappObject *self, Tcl_Obj *value) noexcept;
KvObject *fromBignum(TkappObject *self, Tcl_Obj *value) noexcept;
KvObject *wrapTclObject(Tcl_Obj *value) noexcept;
bool isTclValue(KvObject *op) noexcept;
void fillCachedTypes(TkappObject *self) noexcept;

// ---- text arguments ----
/// UTF-8 of a str without NUL characters, else the bad-argument error naming `fname`/`what`.
const char *strArgument(KvObject *arg, const char *fname, const char *what) noexcept;
/// False with OverflowError "string is too long" for text of 2^31 - 1 bytes or more.
bool shortEnough(const char *text) noexcept;

// ---- the three parts' entry points into each other ----
KvObject *createInterpreter(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *appCreateCommand(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *appDeleteCommand(KvObject *op, KvObject *arg) noexcept;
KvObject *appCreateTimerHandler(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *appMainloop(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *appDoOneEvent(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *appQuit(KvObject *op, KvObject *) noexcept;
int startTk(Tcl_Interp *interp) noexcept;
/// The Tcl script library's Windows path (a new reference), None when there is none, or
/// null with an error set.
KvObject *tclLibraryPath() noexcept;
/// Host path of a Windows path held in a str; null with an error set.
char *hostPathOf(KvObject *path) noexcept;
void installInputHook() noexcept;
void removeInputHookIfIdle() noexcept;
int addTypes(KvObject *module) noexcept;
KvTypeObject *makeValueType() noexcept;
KvTypeObject *makeTimerType() noexcept;
KvTypeObject *makeTkappType() noexcept;

}  // namespace kv::tkbridge
