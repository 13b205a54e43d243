/* Include/tolvane/ast.h: syntax trees as objects. The compiler works on trees whose nodes live
   in an arena; Kavrel code sees the same trees as instances of the node classes of the ast
   module. These convert between the two. */
#ifndef KV_TOLVANE_AST_H
#define KV_TOLVANE_AST_H

#ifdef Kv_LIMITED_INTERFACE
#  error "ast.h is not part of the limited interface"
#endif

#include "../object.h"

KV_BEGIN_DECLS

struct KvAstMod;
struct KvArena;

/* 1 when obj is an instance of ast.AST, 0 when not, -1 with the error set. */
KV_EXPORT int KvAST_IsNode(KvObject *obj) KV_NOEXCEPT;
/* The tree as node objects (new reference), or null with the error set. */
KV_EXPORT KvObject *KvAST_ModuleToObject(struct KvAstMod *mod) KV_NOEXCEPT;
/* The node objects as a tree in the arena, or null with the error set. mode selects the
   root class: 0 Module, 1 Expression, 2 Interactive, 3 FunctionType. Raises the audit event
   "compile"; may run Kavrel code. */
KV_EXPORT struct KvAstMod *KvAST_ObjectToModule(KvObject *obj, struct KvArena *arena, int mode) KV_NOEXCEPT;

KV_END_DECLS

#endif /* KV_TOLVANE_AST_H */
