/* Include/warnings.h: issuing warnings from native code. Every function answers 0, or -1
   with an exception pending, which includes a warning that a filter turned into an error;
   none of them prints anything itself when it fails. A null category means RuntimeWarning
   (except for KvErr_WarnExplicitFormat, which takes the category as given). */
#ifndef KV_WARNINGS_H
#define KV_WARNINGS_H

#include "object.h"

KV_BEGIN_DECLS

KV_EXPORT int KvErr_WarnEx(KvObject *category, const char *message, Kv_ssize_t stack_level) KV_NOEXCEPT;
KV_EXPORT int KvErr_WarnFormat(KvObject *category, Kv_ssize_t stack_level, const char *format, ...) KV_NOEXCEPT;
/* A ResourceWarning about source (an object being finalised without having been closed). */
KV_EXPORT int KvErr_ResourceWarning(KvObject *source, Kv_ssize_t stack_level, const char *format,
                                    ...) KV_NOEXCEPT;
/* A warning at an explicit location; module may be null (filters then match the file name),
   registry null, None or a dict. */
KV_EXPORT int KvErr_WarnExplicitObject(KvObject *category, KvObject *message, KvObject *filename, int lineno,
                                       KvObject *module, KvObject *registry) KV_NOEXCEPT;
/* filename is in the file-system encoding; message and module are UTF-8. */
KV_EXPORT int KvErr_WarnExplicit(KvObject *category, const char *message, const char *filename, int lineno,
                                 const char *module, KvObject *registry) KV_NOEXCEPT;
KV_EXPORT int KvErr_WarnExplicitFormat(KvObject *category, const char *filename, int lineno, const char *module,
                                       KvObject *registry, const char *format, ...) KV_NOEXCEPT;

#ifndef Kv_LIMITED_INTERFACE
/* Reports of coroutines and asynchronous-generator methods that were never awaited; called
   while such an object is finalised. They never leave an exception behind. */
KV_EXPORT void _KvWarn_CoroutineNeverAwaited(KvObject *coro) KV_NOEXCEPT;
KV_EXPORT void _KvWarn_AsyncGenMethodNeverAwaited(KvObject *agen, KvObject *method) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_WARNINGS_H */
