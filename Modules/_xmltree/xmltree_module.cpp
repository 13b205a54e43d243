// Modules/_xmltree/xmltree_module.cpp: the _xmltree module: its state, ParseError, the factories
// tree builders take by default, and execution, which imports copy.deepcopy, the ElementPath
// module and kvexpat's function table, refusing a table this build cannot use.

#include "xmltree_internal.h"
#include "internal/module_slots.h"

#include <initializer_list>
#include <string.h>

namespace kv::xmltree {

// Keeps what the extension shares in one state record per module, filled by execution and emptied
// by the collector hooks. moduleExec works in a fixed order (types, imports, function table,
// interned names, exports) and stops with -1 at the first failure, leaving a partly filled record
// for moduleClear to release. The types are created against the module, so this lookup can go from
// a type back to the same record; it gives null when no module is found. At run time
// _set_factories swaps two fields of that record.
TreeModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? static_cast<TreeModuleState *>(KvModule_GetState(module)) : nullptr;
}

// Declared ahead of the unnamed namespace so that it keeps external linkage; the method table
// below takes its address.
KvObject *moduleSubElement(KvObject *module, KvObject *args, KvObject *kwds) noexcept;

namespace {

TreeModuleState *moduleState(KvObject *module) noexcept {
    return static_cast<TreeModuleState *>(KvModule_GetState(module));
}

// Both arguments are checked before anything changes, so a bad second factory leaves the first as
// it was. None from the caller is stored as null, and null is reported back as None.
KvObject *moduleSetFactories(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_set_factories", nargs, 2, 2)) return nullptr;
    KvObject *comment = args[0], *pi = args[1];
    if (comment != Kv_None && !KvCallable_Check(comment)) {
        KvErr_Format(KvExc_TypeError, "Comment factory must be callable, not %.100s", KV_TYPE(comment)->tp_name);
        return nullptr;
    }
    if (pi != Kv_None && !KvCallable_Check(pi)) {
        KvErr_Format(KvExc_TypeError, "PI factory must be callable, not %.100s", KV_TYPE(pi)->tp_name);
        return nullptr;
    }
    TreeModuleState *st = moduleState(module);
    // The return value is built before the swap: if the tuple cannot be made, both old factories
    // stay in place.
    KvObject *previous = KvTuple_Pack(2, st->comment_factory ? st->comment_factory : Kv_None,
                                      st->pi_factory ? st->pi_factory : Kv_None);
    if (!previous) return nullptr;
    // The old references are dropped only once both fields hold their new values, so code run by a
    // release finds no stale pointer in the state.
    KvObject *oldComment = st->comment_factory, *oldPi = st->pi_factory;
    st->comment_factory = comment == Kv_None ? nullptr : Kv_NewRef(comment);
    st->pi_factory = pi == Kv_None ? nullptr : Kv_NewRef(pi);
    Kv_XDECREF(oldComment);
    Kv_XDECREF(oldPi);
    return previous;
}

/// Accepts kvexpat's table only when it is the layout and expat release this module was built for.
bool tableUsable(const ExpatApiTable *api) noexcept {
    // The magic string is compared first, and a mismatch ends the test before the other fields are
    // read. A size above this build's passes, so a table with fields added at the end is accepted,
    // while major, minor and micro must each match.
    return strcmp(api->magic, KV_EXPAT_CAPI_MAGIC) == 0 &&
           static_cast<uint32_t>(api->size) >= sizeof(ExpatApiTable) && api->major == XML_MAJOR_VERSION &&
           api->minor == XML_MINOR_VERSION && api->micro == XML_MICRO_VERSION;
}

int moduleExec(KvObject *module) noexcept {
    TreeModuleState *st = moduleState(module);
    struct {
        KvType_Spec *spec;
        KvTypeObject **slot;
    } types[] = {{&iteratorSpec, &st->iterator_type},
                 {&builderSpec, &st->builder_type},
                 {&elementSpec, &st->element_type},
                 {&parserSpec, &st->parser_type}};
    for (auto &t : types) {
        // A slot that is already filled keeps its type; making another would overwrite the pointer
        // and lose its reference.
        if (*t.slot) continue;
        *t.slot = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, t.spec, nullptr));
        if (!*t.slot) return -1;
    }
    if (!(st->deepcopy_func = KvImport_ImportModuleAttrString("copy", "deepcopy"))) return -1;
    if (!(st->path_module = KvImport_ImportModule("xml.etree.ElementPath"))) return -1;
    if (!(st->expat_capsule = KvImport_ImportModuleAttrString("kvexpat", "expat_CAPI"))) return -1;
    // The pointer belongs to the capsule, which is why the capsule itself stays in the state
    // beside it.
    st->expat_api = static_cast<const ExpatApiTable *>(KvCapsule_GetPointer(st->expat_capsule, KV_EXPAT_CAPSULE_NAME));
    if (!st->expat_api) return -1;
    if (!tableUsable(st->expat_api)) {
        // A refused table is not left in the state, where later code could take it for a usable
        // one.
        st->expat_api = nullptr;
        KvErr_SetString(KvExc_ImportError, "kvexpat version is incompatible");
        return -1;
    }
    const struct {
        KvObject **slot;
        const char *text;
    } names[] = {{&st->name_append, "append"},     {&st->name_find, "find"},   {&st->name_findall, "findall"},
                 {&st->name_findtext, "findtext"}, {&st->name_iterfind, "iterfind"}, {&st->name_tail, "tail"},
                 {&st->name_text, "text"},         {&st->name_doctype, "doctype"}};
    for (const auto &n : names)
        if (!(*n.slot = KvUnicode_InternFromString(n.text))) return -1;
    if (!(st->parse_error = KvErr_NewException("xml.etree.XmlTree.ParseError", KvExc_SyntaxError, nullptr)))
        return -1;
    if (KvModule_AddObjectRef(module, "ParseError", st->parse_error) < 0) return -1;
    // The iterator type is left out of the exported names; code reaches it through the state.
    for (KvTypeObject *type : {st->element_type, st->builder_type, st->parser_type})
        if (KvModule_AddType(module, type) < 0) return -1;
    return 0;
}

// The interned names are not visited because a str cannot be part of a reference cycle, and
// expat_api is not an object.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<TreeModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(st->parse_error);
        Kv_VISIT(st->deepcopy_func);
        Kv_VISIT(st->path_module);
        Kv_VISIT(st->comment_factory);
        Kv_VISIT(st->pi_factory);
        Kv_VISIT(reinterpret_cast<KvObject *>(st->element_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->iterator_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->builder_type));
        Kv_VISIT(reinterpret_cast<KvObject *>(st->parser_type));
        Kv_VISIT(st->expat_capsule);
    }
    return 0;
}

// Each cleared field becomes null, so a second run, as when moduleFree follows a collection,
// releases nothing twice.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = moduleState(module)) {
        Kv_CLEAR(st->parse_error);
        Kv_CLEAR(st->deepcopy_func);
        Kv_CLEAR(st->path_module);
        Kv_CLEAR(st->comment_factory);
        Kv_CLEAR(st->pi_factory);
        Kv_CLEAR(st->name_text);
        Kv_CLEAR(st->name_tail);
        Kv_CLEAR(st->name_append);
        Kv_CLEAR(st->name_find);
        Kv_CLEAR(st->name_findtext);
        Kv_CLEAR(st->name_findall);
        Kv_CLEAR(st->name_iterfind);
        Kv_CLEAR(st->name_doctype);
        Kv_CLEAR(st->element_type);
        Kv_CLEAR(st->iterator_type);
        Kv_CLEAR(st->builder_type);
        Kv_CLEAR(st->parser_type);
        Kv_CLEAR(st->expat_capsule);
        // The table lives only as long as the capsule released just above.
        st->expat_api = nullptr;
    }
    return 0;
}

// Picks up whatever the collector did not clear, including the names that moduleTraverse leaves
// out.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvMethodEntry moduleMethods[] = {
    {"SubElement", KV_CFUNC(moduleSubElement), METH_ARGTUPLE | METH_KWARGS,
     "SubElement(parent, tag, attrib={}, /, **extra)\n--\n\n"},
    {"_set_factories", KV_CFUNC(moduleSetFactories), METH_VECTOR,
     "_set_factories($module, comment_factory, pi_factory, /)\n--\n\n"
     "Sets the comment and processing-instruction factories that new tree builders take when\n"
     "given none; returns the pair it replaces."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

// The state size given here is what gives each module object its own TreeModuleState.
KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT, "_xmltree", nullptr, static_cast<Kv_ssize_t>(sizeof(TreeModuleState)), moduleMethods,
    moduleSlots,           moduleTraverse, moduleClear, moduleFree,
};

}  // namespace kv::xmltree

// Hands back the definition, not a filled module; moduleExec does its work later, through the
// slots. The default visibility lets the loader find the symbol.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__xmltree(void) noexcept {
    return KvModuleDef_Init(&kv::xmltree::moduleDef);
}
