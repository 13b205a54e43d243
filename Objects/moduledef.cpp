// Objects/moduledef.cpp: module definitions and the two ways of making a module from
// them: single-phase (the initialiser calls KvModule_Create2) and multi-phase (the
// runtime creates from a definition or a slot array and a spec, then executes).
// Invariant: a definition is initialised at most once per process and its index is
// never reused.

#include "moduleobject.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "Kavrel.h"
#include "internal/module.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/typeslots.h"

extern "C" KV_EXPORT int _KvImport_RejectLegacyExtensionInSubinterp(const char *name) KV_NOEXCEPT;
// The import system may be absent from a build; tested before use.

namespace kv {
namespace {

// Counts the indexes handed out so far. The first definition receives 0 + 1 = 1, which leaves 0 to
// mean untouched and -1 to mean being filled.
std::atomic<Kv_ssize_t> nextDefIndex{0};

/// The full dotted name of the single-phase module the extension loader is initialising.
thread_local const char *packageContext = nullptr;

KvModuleObject *asModule(KvObject *op) { return reinterpret_cast<KvModuleObject *>(op); }

// Interpreters under their own locks may load the same module at once: one thread claims the
// definition (-1 marks it being filled) and the others wait for its index. A definition is
// static data shared by every interpreter, so it is made immortal: counts from several
// interpreters never touch it.
void initDef(KvModuleDef *def) {
    // m_index is a plain field of a C structure, so atomic access is layered over it here. A
    // definition must start with it at 0, or no thread would claim it.
    std::atomic_ref<Kv_ssize_t> index(def->m_base.m_index);
    if (index.load(std::memory_order_acquire) > 0) return;
    Kv_ssize_t expected = 0;
    // Exactly one thread moves the index from 0 to -1 and fills in the object; a thread that loses
    // the exchange falls through to the wait loop below.
    if (index.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
        KvObject *op = reinterpret_cast<KvObject *>(def);
        op->ob_type = &KvModuleDef_Type;
        _Kv_SetImmortalUntracked(op);
        // The release store comes last and pairs with the acquire loads: a thread that sees a
        // positive index also sees the type and the immortal count written before it.
        index.store(nextDefIndex.fetch_add(1) + 1, std::memory_order_release);
        return;
    }
    while (index.load(std::memory_order_acquire) <= 0) std::this_thread::yield();
}

/// What a slot array describes when there is no definition to compare with.
struct Description {
    const char *name = nullptr;
    const char *doc = nullptr;
    Kv_ssize_t size = 0;
    KvMethodEntry *methods = nullptr;
    KvTraverseFn traverse = nullptr;
    KvInquiryFn clear = nullptr;
    KvFreeFn free = nullptr;
};

// Returns -1 with SystemError set, so that a mismatch can be reported and returned in one
// expression.
int conflict(const char *modname, int id, const char *field) {
    KvErr_Format(KvExc_SystemError, "module %s: %s conflicts with KvModuleDef.%s", modname, _KvSlot_Name(id), field);
    return -1;
}

/// Applies one description slot: fills `desc` without a definition, or checks that the
/// value is the definition's very own.
int applyDescriptionSlot(const KvSlotRecord &slot, KvModuleDef *def, Description *desc, const char *modname) {
    // With a definition, pointers are compared by address and not by content: a name slot with the
    // same text as m_name but at another address is a conflict. The size is compared by value.
    // Without a definition the value is simply recorded.
    void *ptr = slot.sl_ptr;
    switch (slot.sl_id) {
    case Kv_mod_name:
        if (def) return ptr == def->m_name ? 0 : conflict(modname, slot.sl_id, "m_name");
        desc->name = static_cast<const char *>(ptr);
        return 0;
    case Kv_mod_doc:
        if (def) return ptr == def->m_doc ? 0 : conflict(modname, slot.sl_id, "m_doc");
        desc->doc = static_cast<const char *>(ptr);
        return 0;
    case Kv_mod_state_size:
        if (def) return slot.sl_size == def->m_size ? 0 : conflict(modname, slot.sl_id, "m_size");
        desc->size = slot.sl_size;
        return 0;
    case Kv_mod_methods:
        if (def) return ptr == def->m_methods ? 0 : conflict(modname, slot.sl_id, "m_methods");
        desc->methods = static_cast<KvMethodEntry *>(ptr);
        return 0;
    case Kv_mod_state_traverse:
        if (def)
            return reinterpret_cast<void *>(def->m_traverse) == ptr ? 0 : conflict(modname, slot.sl_id, "m_traverse");
        desc->traverse = reinterpret_cast<KvTraverseFn>(slot.sl_func);
        return 0;
    case Kv_mod_state_clear:
        if (def) return reinterpret_cast<void *>(def->m_clear) == ptr ? 0 : conflict(modname, slot.sl_id, "m_clear");
        desc->clear = reinterpret_cast<KvInquiryFn>(slot.sl_func);
        return 0;
    case Kv_mod_state_free:
        if (def) return reinterpret_cast<void *>(def->m_free) == ptr ? 0 : conflict(modname, slot.sl_id, "m_free");
        desc->free = reinterpret_cast<KvFreeFn>(slot.sl_func);
        return 0;
    // Slots that describe nothing are accepted without effect, since the walk sends every id it
    // does not handle itself through here.
    default: return 0;
    }
}

typedef KvObject *(*CreateFn)(KvObject *spec, KvModuleDef *def);
typedef int (*ExecFn)(KvObject *module);

// Creates a module without executing it. It walks the slots to gather the hooks and check them,
// settles the module's properties, obtains the object from the create hook or by default, and then
// attaches the state layout, functions and doc. No state memory is allocated; that waits for
// _KvModule_AllocState.
KvObject *createFromSpecSlots(const void *slots, bool legacy, KvObject *spec, int apiver, KvModuleDef *def) {
    Ref nameObj{KvObject_GetAttrString(spec, "name")};
    if (!nameObj) return nullptr;
    // The name comes from the spec and not from the definition, so messages and the functions'
    // __module__ use the name the module is being imported under.
    const char *name = KvUnicode_AsUTF8(nameObj.get());
    if (name == nullptr) return nullptr;
    if (!_KvModule_CheckApiVersion(name, apiver)) return nullptr;

    KvSlotIterator it;
    // The flag must match the real element type behind slots, because the array arrives untyped:
    // KvSlotEntry when legacy is set, KvSlotRecord otherwise.
    if (legacy)
        _KvSlotIterator_InitLegacy(&it, static_cast<const KvSlotEntry *>(slots), KvSlotKind_LEGACY_MODULE);
    else
        _KvSlotIterator_Init(&it, static_cast<const KvSlotRecord *>(slots), 1);
    it.owner_name = name;

    Description desc;
    CreateFn create = nullptr;
    ExecFn exec = nullptr;
    int execCount = 0;
    // Stays 1 when no slot speaks about interpreters, which is then treated below exactly like an
    // explicit 1.
    long multiInterp = 1;
    void *token = nullptr;
    bool haveToken = false;
    bool haveAbi = false;
    while (_KvSlotIterator_Next(&it)) {
        const KvSlotRecord &slot = it.current;
        switch (slot.sl_id) {
        case Kv_slot_invalid: return nullptr;
        case Kv_mod_create: create = reinterpret_cast<CreateFn>(slot.sl_func); break;
        case Kv_mod_exec:
            // A slots-only module has room for one exec function: a second is refused on the
            // spot, ahead of the checks that follow the walk.
            if (def == nullptr && execCount > 0) {
                KvErr_Format(KvExc_SystemError, "module %s has multiple Kv_mod_exec slots", name);
                return nullptr;
            }
            // With a definition several exec slots are allowed. The pointer kept here is not used
            // then, since KvModule_ExecDef walks the slots again; the count still serves the check
            // on non-module objects.
            execCount++;
            exec = reinterpret_cast<ExecFn>(slot.sl_func);
            break;
        case Kv_mod_multiple_interpreters: multiInterp = static_cast<long>(slot.sl_int64); break;
        case Kv_mod_gil: break;
        case Kv_mod_abi:
            haveAbi = true;
            if (KvABIInfo_Check(static_cast<const KvABIInfo *>(slot.sl_ptr), name) < 0) return nullptr;
            break;
        case Kv_mod_token:
            // With a definition the token can only be the definition itself, because the module's
            // token field will hold the definition and KvModule_Exec casts it back.
            if (def != nullptr && slot.sl_ptr != def) {
                KvErr_Format(KvExc_SystemError, "module %s: arbitrary Kv_mod_token not allowed with KvModuleDef",
                             name);
                return nullptr;
            }
            token = slot.sl_ptr;
            // Recorded apart from the pointer, so that a token slot counts as present whatever its
            // value.
            haveToken = true;
            break;
        default:
            if (applyDescriptionSlot(slot, def, &desc, name) < 0) return nullptr;
            break;
        }
    }
    if (def == nullptr) {
        if (!haveAbi) {
            KvErr_Format(KvExc_SystemError,
                         "module %s does not define Kv_mod_abi, which is mandatory for modules defined from slots "
                         "only.",
                         name);
            return nullptr;
        }
    }
    // The definition's fields win when there is one; its slots were only checked for agreement
    // during the walk. Otherwise the collected description supplies the values, with 0 or null for
    // whatever was not given.
    Kv_ssize_t size = def ? def->m_size : desc.size;
    KvTraverseFn traverse = def ? def->m_traverse : desc.traverse;
    KvInquiryFn clear = def ? def->m_clear : desc.clear;
    KvFreeFn freeFn = def ? def->m_free : desc.free;
    KvMethodEntry *methods = def ? def->m_methods : desc.methods;
    const char *doc = def ? def->m_doc : desc.doc;
    if (size < 0) {
        KvErr_Format(KvExc_SystemError, "module %s: m_size may not be negative for multi-phase initialization", name);
        return nullptr;
    }
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // The main interpreter is exempt. Elsewhere a value of 0 leads to the legacy check in any
    // interpreter, 1 only in one with its own lock, and other values skip it. The check itself
    // decides whether the import fails.
    if ((multiInterp == 0 || (multiInterp == 1 && interp->own_gil)) && interp != _KvRuntime.interpreters_main) {
        if (_KvImport_RejectLegacyExtensionInSubinterp(name) < 0) return nullptr;
    }

    Ref module;
    if (create != nullptr) {
        // The hook receives a null def for a slots-only module.
        module.reset(create(spec, def));
        // An object returned together with a pending exception is a failure: the object is dropped
        // and the exception becomes the cause of a SystemError.
        if (module && KvErr_Occurred()) {
            module.reset();
            _KvErr_FormatFromCause(KvExc_SystemError, "creation of module %s raised unreported exception", name);
            return nullptr;
        }
        if (!module) {
            // An exception raised by the hook is kept as it is; the generic one is set only if the
            // hook returned null silently, so that null never leaves here without an error.
            if (!KvErr_Occurred())
                KvErr_Format(KvExc_SystemError, "creation of module %s failed without setting an exception", name);
            return nullptr;
        }
    } else {
        module.reset(KvModule_NewObject(nameObj.get()));
        if (!module) return nullptr;
    }

    if (KvModule_Check(module.get())) {
        KvModuleObject *m = asModule(module.get());
        // A null block marks the module as not yet executed. The size and hooks are stored now so
        // that _KvModule_AllocState can act without the definition.
        m->state_block = nullptr;
        m->state_size = size;
        m->state_traverse = traverse;
        m->state_clear = clear;
        m->state_free = freeFn;
        if (def) {
            m->module_token = def;
            // Tells KvModule_Exec that the token may be cast to a KvModuleDef. A token from a
            // slots-only module can be any pointer and must not be.
            m->token_is_def = 1;
        } else {
            m->module_token = haveToken ? token : nullptr;
            m->exec_func = exec;
        }
    } else {
        // A create hook may return any object, but one that is not a module has no fields for
        // state, exec function or token. Asking for any of them is refused here rather than
        // dropped silently. A size of 0 asks for nothing and passes.
        if (size > 0 || traverse || clear || freeFn) {
            KvErr_Format(KvExc_SystemError, "module %s is not a module object, but requests module state", name);
            return nullptr;
        }
        if (execCount > 0) {
            KvErr_Format(KvExc_SystemError,
                         "module %s specifies execution slots, but did not create a ModuleType instance", name);
            return nullptr;
        }
        if (haveToken) {
            KvErr_Format(KvExc_SystemError, "module %s specifies a token, but did not create a ModuleType instance",
                         name);
            return nullptr;
        }
    }
    // Functions and the doc are set as ordinary attributes, so these two steps also work for an
    // object that is not a module.
    if (methods != nullptr && _KvModule_AddFunctionsTo(module.get(), nameObj.get(), methods) < 0) return nullptr;
    if (doc != nullptr && KvModule_SetDocString(module.get(), doc) < 0) return nullptr;
    // Hands the reference to the caller; on the earlier returns Ref drops the unfinished module.
    return module.release();
}

}  // namespace
}  // namespace kv

extern "C" {

KvTypeObject KvModuleDef_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "moduledef",
    .tp_basicsize = sizeof(KvModuleDef),
    .tp_itemsize = 0,
};

// Returns the previous context so that the caller can put it back, which lets one extension's
// initialiser load another. The value is per thread and the string is not copied, so it must
// outlive its use.
const char *_KvImport_SwapPackageContext(const char *context) noexcept {
    const char *old = kv::packageContext;
    kv::packageContext = context;
    return old;
}

// Returns the definition itself as an object. An extension's initialiser can hand this back
// instead of a module, leaving creation to the runtime. Repeated calls are harmless, since the
// index is assigned once.
KvObject *KvModuleDef_Init(KvModuleDef *def) noexcept {
    kv::initDef(def);
    return reinterpret_cast<KvObject *>(def);
}

int _KvModule_CheckApiVersion(const char *name, int apiver) noexcept {
    // Either the full API version or the stable ABI version is accepted. Any other value only
    // warns and the result is still 1, unless issuing the warning itself fails, as when warnings
    // are turned into errors; then it is 0 with an exception set.
    if (apiver == KAVREL_API_VERSION || apiver == KAVREL_ABI_VERSION) return 1;
    return KvErr_WarnFormat(KvExc_RuntimeWarning, 1,
                            "Kavrel C API version mismatch for module %.100s: This Kavrel has API version %d, "
                            "module %.100s has version %d.",
                            name, KAVREL_API_VERSION, name, apiver) < 0
               ? 0
               : 1;
}

KvObject *_KvModule_CreateFromDef(KvModuleDef *def, int apiver) noexcept {
    // Checked first, before the definition is touched, because modules cannot be created until the
    // interpreter has its module table.
    if (_KvInterpreterState_GET()->modules == nullptr) {
        KvErr_SetString(KvExc_SystemError, "Kavrel import machinery not initialized");
        return nullptr;
    }
    kv::initDef(def);
    const char *name = def->m_name;
    if (!_KvModule_CheckApiVersion(name, apiver)) return nullptr;
    // Slots belong to multi-phase initialisation. Nothing on this path would run them, so a
    // definition that has any is refused instead of losing them.
    if (def->m_slots != nullptr) {
        KvErr_Format(KvExc_SystemError, "module %s: KvModule_Create is incompatible with m_slots", name);
        return nullptr;
    }
    const char *context = kv::packageContext;
    if (context != nullptr) {
        const char *dot = std::strrchr(context, '.');
        // The initialiser knows only its short name. With context "pkg.sub.mod" and m_name "mod",
        // the last component matches and the module is named "pkg.sub.mod". With m_name "other"
        // the name stays "other" and the context is left for a later call.
        if (dot != nullptr && std::strcmp(dot + 1, name) == 0) {
            name = context;
            // Cleared once used, so that a second module created by the same initialiser does not
            // take the same full name.
            kv::packageContext = nullptr;
        }
    }
    kv::Ref module{KvModule_New(name)};
    if (!module) return nullptr;
    KvModuleObject *m = kv::asModule(module.get());
    // Single-phase modules get their state at once, zeroed, because the initialiser goes on to use
    // it as soon as this returns. A size of 0 or a negative one allocates nothing.
    if (def->m_size > 0) {
        m->state_block = KvMem_Malloc(static_cast<size_t>(def->m_size));
        if (m->state_block == nullptr) {
            KvErr_NoMemory();
            return nullptr;
        }
        std::memset(m->state_block, 0, static_cast<size_t>(def->m_size));
    }
    if (def->m_methods != nullptr && KvModule_AddFunctions(module.get(), def->m_methods) < 0) return nullptr;
    if (def->m_doc != nullptr && KvModule_SetDocString(module.get(), def->m_doc) < 0) return nullptr;
    // The definition and its hooks are attached after the last step that can fail, so a module
    // dropped on an earlier return has not been given them.
    m->module_token = def;
    m->token_is_def = 1;
    m->state_size = def->m_size;
    m->state_traverse = def->m_traverse;
    m->state_clear = def->m_clear;
    m->state_free = def->m_free;
    return module.release();
}

KvObject *KvModule_Create2(KvModuleDef *def, int apiver) noexcept { return _KvModule_CreateFromDef(def, apiver); }

KvObject *_KvModule_CreateFromSpecSlots(const void *slots, KvObject *spec, int apiver, KvModuleDef *def) noexcept {
    static const KvSlotEntry noSlots[] = {{0, nullptr}};
    // A definition implies the older slot layout, and null slots then stand for an empty list.
    // Without a definition the array is read as KvSlotRecord.
    if (def != nullptr) return kv::createFromSpecSlots(slots ? slots : noSlots, true, spec, apiver, def);
    return kv::createFromSpecSlots(slots, false, spec, apiver, nullptr);
}

KvObject *KvModule_FromDefAndSpec2(KvModuleDef *def, KvObject *spec, int apiver) noexcept {
    // Must precede creation, since the definition is stored in the module as its token and has to
    // be a complete object by then.
    kv::initDef(def);
    static const KvSlotEntry noSlots[] = {{0, nullptr}};
    const KvSlotEntry *slots = def->m_slots ? def->m_slots : noSlots;
    return kv::createFromSpecSlots(slots, true, spec, apiver, def);
}

// Takes no version from the caller and passes the runtime's own, so the version check always
// succeeds. Compatibility rests on the Kv_mod_abi slot, which is mandatory without a definition.
KvObject *KvModule_FromSlotsAndSpec(const KvSlotRecord *slots, KvObject *spec) noexcept {
    if (slots == nullptr) {
        KvErr_SetString(KvExc_SystemError, "KvModule_FromSlotsAndSpec called with NULL slots");
        return nullptr;
    }
    return kv::createFromSpecSlots(slots, false, spec, KAVREL_API_VERSION, nullptr);
}

int _KvModule_AllocState(KvObject *module) noexcept {
    if (module == nullptr || !KvModule_Check(module)) {
        KvErr_Format(KvExc_TypeError, "expected module, got %T", module);
        return -1;
    }
    KvModuleObject *m = kv::asModule(module);
    // A block that already exists is kept, so calling this again does not wipe live state. A
    // negative size means the module has no state of this kind and is left alone.
    if (m->state_size >= 0 && m->state_block == nullptr) {
        // also for size 0: the state pointer marks an executed module
        size_t size = static_cast<size_t>(m->state_size);
        // For size 0 one byte is requested, because an allocation of 0 bytes may return null,
        // which would look like a failure and leave the module unmarked.
        m->state_block = KvMem_Malloc(size ? size : 1);
        if (m->state_block == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        std::memset(m->state_block, 0, size ? size : 1);
    }
    return 0;
}

// Holds exec functions to a strict rule: either 0 with no exception pending, or nonzero with one
// set. Each broken combination becomes a SystemError, so callers can rely on -1 always coming with
// an exception.
int _KvModule_RunExec(KvObject *module, int (*exec)(KvObject *)) noexcept {
    int rc = exec(module);
    if (rc != 0) {
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_SystemError, "execution of %R failed without setting an exception", module);
        return -1;
    }
    if (KvErr_Occurred()) {
        // The function claimed success but left an exception behind. It is kept as the cause of
        // the new error instead of surfacing later in unrelated code.
        _KvErr_FormatFromCause(KvExc_SystemError, "execution of module %R raised unreported exception", module);
        return -1;
    }
    return 0;
}

int KvModule_ExecDef(KvObject *module, KvModuleDef *def) noexcept {
    // State comes first because exec functions expect to find their zeroed block. It is allocated
    // even for a definition without slots, which marks that module as executed too.
    if (_KvModule_AllocState(module) < 0) return -1;
    if (def->m_slots == nullptr) return 0;
    KvSlotIterator it;
    _KvSlotIterator_InitLegacy(&it, def->m_slots, KvSlotKind_LEGACY_MODULE);
    it.owner_name = def->m_name;
    while (_KvSlotIterator_Next(&it)) {
        if (it.current.sl_id == Kv_slot_invalid) return -1;
        // Exec slots run in array order and the first failure stops the rest. The other slots had
        // their effect when the module was created.
        if (it.current.sl_id != Kv_mod_exec) continue;
        auto exec = reinterpret_cast<int (*)(KvObject *)>(it.current.sl_func);
        if (_KvModule_RunExec(module, exec) < 0) return -1;
    }
    return 0;
}

int KvModule_Exec(KvObject *module) noexcept {
    if (_KvModule_AllocState(module) < 0) return -1;
    KvModuleObject *m = kv::asModule(module);
    // exec_func is set for slots-only modules, where a single function is allowed. Modules made
    // from a definition take the next branch, which can run several.
    if (m->exec_func != nullptr) return _KvModule_RunExec(module, m->exec_func);
    if (m->token_is_def) return KvModule_ExecDef(module, static_cast<KvModuleDef *>(m->module_token));
    // Nothing to run is a success: the module has neither an exec function nor a definition, and
    // its state is already in place.
    return 0;
}

// Binds each entry to the module as self and stores name as its __module__. The array ends at the
// entry with a null ml_name. A failure midway leaves the functions already added in place, so the
// caller is expected to discard the module.
int _KvModule_AddFunctionsTo(KvObject *module, KvObject *name, KvMethodEntry *functions) noexcept {
    for (KvMethodEntry *fdef = functions; fdef->ml_name != nullptr; fdef++) {
        // Both flags describe how a method relates to a class, which a module function does not
        // have.
        if (fdef->ml_flags & (METH_CLASS | METH_STATIC)) {
            KvErr_SetString(KvExc_ValueError, "module functions cannot set METH_CLASS or METH_STATIC");
            return -1;
        }
        // The null class means that an entry with METH_METHOD is refused by KvCMethod_New. The
        // entry is kept by pointer, so the array must outlive the functions made from it.
        kv::Ref func{KvCMethod_New(fdef, module, name, nullptr)};
        if (!func) return -1;
        if (KvObject_SetAttrString(module, fdef->ml_name, func.get()) < 0) return -1;
    }
    return 0;
}

int KvModule_AddFunctions(KvObject *module, KvMethodEntry *functions) noexcept {
    // For modules that already exist: the name is read back from the module, whereas creation from
    // a spec passes the spec's name directly.
    kv::Ref name{KvModule_GetNameObject(module)};
    if (!name) return -1;
    return _KvModule_AddFunctionsTo(module, name.get(), functions);
}

// doc must not be null; the callers here test for that first. The text becomes a new string object
// under __doc__, replacing any earlier value.
int KvModule_SetDocString(KvObject *module, const char *doc) noexcept {
    kv::Ref text{KvUnicode_FromString(doc)};
    if (!text) return -1;
    return KvObject_SetAttrString(module, "__doc__", text.get());
}

}  // extern "C"
