/* Include/tolvane/compile.h: what native tools ask of the compiler's view of the instruction
   set, and the compile flags that code compiled from running code inherits. */
#ifndef KV_TOLVANE_COMPILE_H
#define KV_TOLVANE_COMPILE_H

#ifdef Kv_LIMITED_INTERFACE
#  error "compile.h is not part of the limited interface"
#endif

#include "../compile.h"

KV_BEGIN_DECLS

/* Net stack effect (pushed - popped) of the opcode with this argument; a block push gives the
   effect on its jump path. 2147483647 for a negative, specialised, unassigned or
   out-of-range opcode. Pure; sets no error. */
KV_EXPORT int KvCompile_OpcodeStackEffect(int opcode, int oparg) KV_NOEXCEPT;
/* As above, but for a block push: 0 when jump is 0 (the fall-through path), the full effect
   otherwise (1 asks for the jump path, -1 leaves the path open). */
KV_EXPORT int KvCompile_OpcodeStackEffectWithJump(int opcode, int oparg, int jump) KV_NOEXCEPT;

/* Or-s the future features of the running code into the record; non-zero when the record
   then holds any flag. */
KV_EXPORT int KvEval_MergeCompilerFlags(KvCompileOptions *flags) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TOLVANE_COMPILE_H */
