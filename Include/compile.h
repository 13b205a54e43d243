/* Include/compile.h: entries into the bytecode compiler.
   A module tree is compiled in one call; the tree and its arena stay the caller's. */
#ifndef KV_COMPILE_H
#define KV_COMPILE_H

#include "object.h"

KV_BEGIN_DECLS

#ifndef Kv_LIMITED_INTERFACE
/* Caller's compile flags (the low part of the flags word). */
#define KvCF_ONLY_AST 0x400
#define KvCF_IGNORE_COOKIE 0x800
#define KvCF_TYPE_COMMENTS 0x1000
#define KvCF_ALLOW_TOP_LEVEL_AWAIT 0x2000
#define KvCF_OPTIMIZED_AST 0x8400
/* Future-feature bits, or-ed into the same word by the future scan. */
#define KV_CO_FUTURE_ALT_NE 0x400000
#define KV_CO_FUTURE_ANNOTATIONS 0x1000000
/* The bits of the flags word that every code object inherits. */
#define KV_CO_FUTURE_MASK 0x1FE0000

/* The flags record: the flags word and the grammar's minor version (16 when unset). */
typedef struct KvCompileOptions {
    int32_t flags;
    int32_t feature_version;
} KvCompileOptions;
typedef KvCompileOptions KvCompileFlags;
#endif

struct KvAstMod;
struct KvArena;

#ifndef Kv_LIMITED_INTERFACE
/* New code object for the module tree, or null with the error set. flags may be null;
   when given, the module's future features are or-ed into its flags word (so a later
   compilation with the same record keeps them). optimize -1 takes the configured level.
   module_name may be null. May run Kavrel code (warning filters). */
KV_EXPORT KvObject *_KvAST_Compile(struct KvAstMod *mod, KvObject *filename, KvCompileOptions *flags,
                                   int optimize, struct KvArena *arena, KvObject *module_name) KV_NOEXCEPT;

/* The docstring with tabs expanded and the common indentation of its lines after the
   first removed. New reference, or null with the error set. */
KV_EXPORT KvObject *_KvCompile_CleanDoc(KvObject *doc) KV_NOEXCEPT;

/* Returns code with a new reference; the other arguments are ignored. */
KV_EXPORT KvObject *KvCode_Optimize(KvObject *code, KvObject *consts, KvObject *names,
                                    KvObject *lnotab) KV_NOEXCEPT;

/* Probe entries. CodeGen: (instruction sequence, metadata dict) for a syntax-tree object
   of the mode (0 Module, 1 Expression, 2 Interactive). Assemble: a code object from a
   metadata dict and an instruction sequence. New reference, or null with the error set. */
KV_EXPORT KvObject *_KvCompile_CodeGen(KvObject *ast, KvObject *filename, KvCompileOptions *flags,
                                       int optimize, int compile_mode) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCompile_Assemble(KvObject *metadata, KvObject *filename, KvObject *seq) KV_NOEXCEPT;

/* Private-name mangling: "_" + class name without leading underscores + name, for a
   name "__x" that does not end in "__" and has no dot; otherwise the name itself.
   New reference, or null with the error set (OverflowError for absurd lengths). */
KV_EXPORT KvObject *_Kv_Mangle(KvObject *private_name, KvObject *name) KV_NOEXCEPT;
/* 1 for a str longer than two characters that starts with "__" and does not end with
   "__", else 0. Never fails. */
KV_EXPORT int _Kv_IsPrivateName(KvObject *name) KV_NOEXCEPT;
#endif

KV_END_DECLS

#endif /* KV_COMPILE_H */
