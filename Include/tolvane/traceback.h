/* Include/tolvane/traceback.h: writing Kavrel stacks straight to a file descriptor, for places
   where nothing else may run (a fatal-signal handler, a watchdog thread without the
   interpreter lock). These allocate nothing, take no lock, run no Kavrel code and raise
   nothing; write errors are ignored. The descriptor must be one of the C runtime's. */
#ifndef KV_TOLVANE_TRACEBACK_H
#define KV_TOLVANE_TRACEBACK_H

#ifdef Kv_LIMITED_INTERFACE
#  error "traceback.h is not part of the limited interface"
#endif

#include "../object.h"
#include "../kvstate.h"

KV_BEGIN_DECLS

/* Writes "Stack (most recent call first):\n" and the thread's frames (at most 100). */
KV_EXPORT void KvUnstable_DumpTraceback(int fd, KvThreadState *tstate) KV_NOEXCEPT;

/* Writes every thread of the interpreter, the current one marked "Current thread".
   interp null: the current thread state's interpreter; current null: the thread state bound
   to the calling thread, so it works in a signal handler on a thread without the lock.
   max_threads 0 or less: 100. Null on success, else a static error text that the caller may
   write itself. */
KV_EXPORT const char *KvUnstable_DumpTracebackThreads(int fd, KvInterpreterState *interp, KvThreadState *current,
                                                      int64_t max_threads) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TOLVANE_TRACEBACK_H */
