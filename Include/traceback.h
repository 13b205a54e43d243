/* Include/traceback.h: traceback entries (one per frame an exception left), traceback
   printing, and the top-level exception display: printing the pending exception through
   sys.excepthook, and reporting exceptions nobody can receive (unraisable). */
#ifndef KV_TRACEBACK_H
#define KV_TRACEBACK_H

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT_DATA(KvTypeObject) KvTraceBack_Type;
#define KvTraceBack_Check(op) KV_IS_TYPE((op), &KvTraceBack_Type)

/* Adds an entry for the frame object to the pending exception's traceback (one must be
   pending). 0, or -1 with the error set. */
KV_EXPORT int KvTraceBack_Here(KvObject *frame_object) KV_NOEXCEPT;
/* Prints "Traceback (most recent call last):" and the entries to the file object, honouring
   sys.tracebacklimit. 0, or -1 with the error set. Runs Kavrel code (the file's write). */
KV_EXPORT int KvTraceBack_Print(KvObject *traceback, KvObject *file) KV_NOEXCEPT;

/* Prints and clears the pending exception through sys.excepthook; a non-zero flag also
   stores it in sys.last_exc/last_type/last_value/last_traceback. A SystemExit that ends
   the program exits the process instead. Never raises. */
KV_EXPORT void KvErr_PrintEx(int set_sys_last_vars) KV_NOEXCEPT;
KV_EXPORT void KvErr_Print(void) KV_NOEXCEPT;
/* Prints value (with its traceback and chain) to sys.stderr; the first argument is
   ignored, traceback may be null. Never raises. */
KV_EXPORT void KvErr_Display(KvObject *unused, KvObject *value, KvObject *traceback) KV_NOEXCEPT;
KV_EXPORT void KvErr_DisplayException(KvObject *value) KV_NOEXCEPT;

/* Reports the pending exception as unraisable for obj (may be null) and clears it. */
KV_EXPORT void KvErr_WriteUnraisable(KvObject *obj) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TRACEBACK_H */
