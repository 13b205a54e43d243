/* Include/kvrun.h: running source text, streams and compiled files; compiling text. */
#ifndef KV_KVRUN_H
#define KV_KVRUN_H

#include <stdio.h>

#include "object.h"
#include "compile.h"

KV_BEGIN_DECLS

#define Kv_single_input 256
#define Kv_file_input 257
#define Kv_eval_input 258
#define Kv_func_type_input 345

struct KvThreadState;
struct KvAstMod;
struct KvArena;

/* Parse and run text with a start symbol: the result object, or null with the error set. */
KV_EXPORT KvObject *_KvRun_StringNamed(const char *str, KvObject *filename, int start, KvObject *globals,
                                       KvObject *locals, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_StringFlags(const char *str, int start, KvObject *globals, KvObject *locals,
                                      KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_String(const char *str, int start, KvObject *globals, KvObject *locals) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvRun_FileNamed(FILE *fp, KvObject *filename, int start, KvObject *globals, KvObject *locals,
                                     int closeit, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_FileExFlags(FILE *fp, const char *filename, int start, KvObject *globals,
                                      KvObject *locals, int closeit, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_File(FILE *fp, const char *filename, int start, KvObject *globals,
                               KvObject *locals) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_FileEx(FILE *fp, const char *filename, int start, KvObject *globals, KvObject *locals,
                                 int closeit) KV_NOEXCEPT;
KV_EXPORT KvObject *KvRun_FileFlags(FILE *fp, const char *filename, int start, KvObject *globals,
                                    KvObject *locals, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvRun_CompileAndRunTree(struct KvAstMod *mod, KvObject *filename, KvObject *globals,
                                             KvObject *locals, KvCompileFlags *flags, struct KvArena *arena,
                                             KvObject *interactive_src, int generate_new_source) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvRun_EvalCodeInGlobals(struct KvThreadState *tstate, KvObject *code, KvObject *globals,
                                             KvObject *locals) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvRun_CompiledFile(FILE *fp, KvObject *globals, KvObject *locals,
                                        KvCompileFlags *flags) KV_NOEXCEPT;
/* Flush sys.<name> / stderr then stdout; every error is cleared. */
KV_EXPORT void _KvRun_FlushSysStream(const char *name) KV_NOEXCEPT;
KV_EXPORT void _KvRun_FlushOutputs(void) KV_NOEXCEPT;

KV_EXPORT KvObject *Kv_CompileStringObject(const char *str, KvObject *filename, int start, KvCompileFlags *flags,
                                           int optimize) KV_NOEXCEPT;
KV_EXPORT KvObject *_Kv_CompileSourceWithModule(const char *str, KvObject *filename, int start,
                                                KvCompileFlags *flags, int optimize, KvObject *module) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_CompileStringExFlags(const char *str, const char *filename, int start, KvCompileFlags *flags,
                                            int optimize) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_CompileStringFlags(const char *str, const char *filename, int start,
                                          KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT KvObject *Kv_CompileString(const char *str, const char *filename, int start) KV_NOEXCEPT;
/* UTF-8 text of a str, bytes, bytearray or buffer source; *owner (may be set) keeps it alive. */
KV_EXPORT const char *_Kv_SourceTextFromObject(KvObject *obj, const char *funcname, const char *what,
                                               KvCompileFlags *flags, KvObject **owner) KV_NOEXCEPT;
KV_EXPORT int KvOS_CheckStack(void) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_KVRUN_H */
