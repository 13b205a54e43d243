// Modules/_typesmodule.cpp: the built-in module _types, which names the types of built-in
// objects that have no built-in name of their own; the language-level types module
// re-exports them.

#include "Kavrel.h"

#include "internal/gen.h"
#include "internal/typing.h"

namespace kv {
namespace {

// Publishes runtime types under fixed names by walking one table. typesExec runs when a module
// object is set up and adds each pair of name and type to it. To offer another type, add a row; no
// other code has to change. Two names may share one type object, as FunctionType and LambdaType
// do, so comparing them by identity gives true.
struct TypeName {
    const char *name;
    KvTypeObject *type;
};

/// In the order they are added.
const TypeName kTypeNames[] = {
    {"AsyncGeneratorType", &KvAsyncGen_Type},
    {"BuiltinFunctionType", &KvCFunction_Type},
    {"BuiltinMethodType", &KvCFunction_Type},
    {"CapsuleType", &KvCapsule_Type},
    {"CellType", &KvCell_Type},
    {"ClassMethodDescriptorType", &KvClassMethodDescr_Type},
    {"CodeType", &KvCode_Type},
    {"CoroutineType", &KvCoro_Type},
    {"EllipsisType", &KvEllipsis_Type},
    {"FrameType", &KvFrame_Type},
    {"FrameLocalsProxyType", &KvFrameLocalsProxy_Type},
    {"FunctionType", &KvFunction_Type},
    {"GeneratorType", &KvGen_Type},
    {"GenericAlias", &Kv_GenericAliasType},
    {"GetSetDescriptorType", &KvGetSetDescr_Type},
    {"LambdaType", &KvFunction_Type},
    {"LazyImportType", &KvLazyImport_Type},
    {"MappingProxyType", &KvDictProxy_Type},
    {"MemberDescriptorType", &KvMemberDescr_Type},
    {"MethodDescriptorType", &KvMethodDescr_Type},
    {"MethodType", &KvMethod_Type},
    {"MethodWrapperType", &_KvMethodWrapper_Type},
    {"ModuleType", &KvModule_Type},
    {"NoneType", &_KvNone_Type},
    {"NotImplementedType", &_KvNotImplemented_Type},
    {"SimpleNamespace", &_KvNamespace_Type},
    {"TracebackType", &KvTraceBack_Type},
    {"UnionType", &_KvUnion_Type},
    {"WrapperDescriptorType", &KvWrapperDescr_Type},
};

// Adding takes a reference of the module's own, so the table's pointers are left untouched and
// serve later modules too. The first failure ends the loop and fails the import with that error.
int typesExec(KvObject *module) noexcept {
    for (const TypeName &t : kTypeNames)
        if (KvModule_AddObjectRef(module, t.name, reinterpret_cast<KvObject *>(t.type)) < 0) return -1;
    return 0;
}

KvABIInfo typesAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// The exec slot is what fills the module; the definition itself carries no methods and no state.
KvSlotEntry typesSlots[] = {
    {Kv_mod_abi, &typesAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(typesExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0},
};

KvModuleDef typesModuleDef = {KvModuleDef_HEAD_INIT, "_types", "Define names for built-in types.", 0, nullptr,
                              typesSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Hands back the definition, so typesExec runs later, on each module object made from it.
extern "C" KV_EXPORT KvObject *KvInit__types(void) noexcept { return KvModuleDef_Init(&kv::typesModuleDef); }
