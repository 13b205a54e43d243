/* Include/kvrun.h: running source text, streams and compiled files; compiling text. */
#ifndef KV_KVRUN_H
#define KV_KVRUN_H

#include <stdio.h>

#include "object.h"
#ifndef Kv_LIMITED_INTERFACE
#include "compile.h"
#endif

KV_BEGIN_DECLS

#define Kv_single_input 256
#define Kv_file_input 257
#define Kv_eval_input 258
#define Kv_func_type_input 345

struct KvThreadState;
struct KvAstMod;
struct KvArena;

#ifndef Kv_LIMITED_INTERFACE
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
#endif
KV_EXPORT KvObject *Kv_CompileString(const char *str, const char *filename, int start) KV_NOEXCEPT;
#ifndef Kv_LIMITED_INTERFACE
/* UTF-8 text of a str, bytes, bytearray or buffer source; *owner (may be set) keeps it alive. */
KV_EXPORT const char *_Kv_SourceTextFromObject(KvObject *obj, const char *funcname, const char *what,
                                               KvCompileFlags *flags, KvObject **owner) KV_NOEXCEPT;
KV_EXPORT int KvOS_CheckStack(void) KV_NOEXCEPT;

/* ---- Running files, standard input and the interactive loop ---- */

/* A console stream (or standard input with the interactive option) runs the interactive
   loop, anything else runs as the __main__ script. filename may be null ("???"). */
KV_EXPORT KvObject *_KvRun_FileOrInteractive(FILE *fp, KvObject *filename, int closeit,
                                             KvCompileFlags *flags) KV_NOEXCEPT;
/* The same with a C string name; 0, or -1 after printing the error. */
KV_EXPORT int KvRun_AnyFileExFlags(FILE *fp, const char *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_AnyFile(FILE *fp, const char *filename) KV_NOEXCEPT;
KV_EXPORT int KvRun_AnyFileEx(FILE *fp, const char *filename, int closeit) KV_NOEXCEPT;
KV_EXPORT int KvRun_AnyFileFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT;
/* Reads, compiles and runs statements until end of input (none); null with a SystemExit
   (unless inspecting) or after too many memory errors in a row. */
KV_EXPORT KvObject *_KvRun_ReadEvalPrintLoop(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_InteractiveLoopFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_InteractiveLoop(FILE *fp, const char *filename) KV_NOEXCEPT;
/* One statement: 0, 11 at end of input, -1 with the error set (the *One* forms print it). */
KV_EXPORT int _KvRun_ParseInteractiveStatement(FILE *fp, KvObject *filename, KvCompileFlags *flags,
                                               struct KvArena *arena, struct KvAstMod **tree,
                                               KvObject **interactive_src) KV_NOEXCEPT;
KV_EXPORT int _KvRun_RunInteractiveStatement(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_InteractiveOneObject(FILE *fp, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_InteractiveOneFlags(FILE *fp, const char *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_InteractiveOne(FILE *fp, const char *filename) KV_NOEXCEPT;
/* 1 compiled code, 0 source, -1 with the error set; may_read allows peeking at the magic. */
KV_EXPORT int _KvRun_IsCompiledFile(FILE *fp, KvObject *filename, int may_read) KV_NOEXCEPT;
KV_EXPORT int _KvRun_SetMainLoader(KvObject *main_dict, KvObject *filename, const char *loader_name) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvRun_MainScriptFile(FILE *fp, KvObject *filename, int closeit,
                                          KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_SimpleFileExFlags(FILE *fp, const char *filename, int closeit, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_SimpleFile(FILE *fp, const char *filename) KV_NOEXCEPT;
KV_EXPORT int KvRun_SimpleFileEx(FILE *fp, const char *filename, int closeit) KV_NOEXCEPT;
/* Runs text as a module in __main__ (filename null: "<string>"). */
KV_EXPORT KvObject *_KvRun_StringInMain(const char *str, KvObject *filename, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_SimpleStringFlags(const char *command, KvCompileFlags *flags) KV_NOEXCEPT;
KV_EXPORT int KvRun_SimpleString(const char *command) KV_NOEXCEPT;
/* The exit check: 1 (code stored, exception dropped) when the pending SystemExit must end
   the process; 0 otherwise (a KeyboardInterrupt is recorded for the exit status). */
KV_EXPORT int _KvErr_TakeExitRequest(int *exitcode) KV_NOEXCEPT;
/* The process-wide "a KeyboardInterrupt ended the run" mark. */
KV_EXPORT void _KvRuntime_SetExitByInterrupt(int value) KV_NOEXCEPT;
KV_EXPORT int _KvRuntime_ExitByInterrupt(void) KV_NOEXCEPT;
/* A configuration option of the current interpreter as an int (0 when unknown); keeps a
   pending exception. */
KV_EXPORT int _KvRun_ConfigFlag(const char *name) KV_NOEXCEPT;

/* ---- Interactive line reader ---- */

/* One line after the prompt (with its newline; "" at end of input), in KvMem_Malloc memory;
   null with the error set when interrupted. Gives up the interpreter lock while waiting. */
KV_EXPORT char *KvOS_Readline(FILE *in, FILE *out, const char *prompt) KV_NOEXCEPT;
/* The default reader; the line is in KvMem_RawMalloc memory. */
KV_EXPORT char *_KvOS_StdioReadline(FILE *in, FILE *out, const char *prompt) KV_NOEXCEPT;
/* The console reader: one line of console input (UTF-16 read, UTF-8 returned, its "\r\n"
   kept; "" for a line starting with Ctrl+Z) in KvMem_RawMalloc memory; null with the error
   set. Called without the interpreter lock; `tstate` is the caller's thread state. */
KV_EXPORT char *_KvOS_ConsoleReadline(struct KvThreadState *tstate, void *console_input) KV_NOEXCEPT;
#endif
/* Run before every read attempt (main interpreter only), e.g. a GUI event loop. */
extern KV_EXPORT void (*KvOS_InputHook)(void);
extern KV_EXPORT char *(*KvOS_ReadlineFunctionPointer)(FILE *, FILE *, const char *);
#ifndef Kv_LIMITED_INTERFACE
KV_EXPORT_DATA(struct KvThreadState *) _KvOS_ReadlineTState;
#endif

KV_END_DECLS

#endif /* KV_KVRUN_H */
