// Modules/_asyncloop/asyncloop_module.cpp: set-up of the _asyncloop extension, its state,
// and the debug record it carries in a section of its own for readers in other processes.
#include "asyncloop_internal.h"
#include "internal/module_slots.h"

namespace kv::asyncloop {

namespace {

// Read from outside the process only: the section attribute places it where readers look
// for it, and `used` keeps the linker from dropping a variable nothing here refers to.
__attribute__((section(KV_ASYNCLOOP_SECTION), used)) DebugRecord debugRecord = {
    sizeof(TaskObj),
    offsetof(TaskObj, name),
    offsetof(TaskObj, awaited_by),
    offsetof(TaskObj, is_task),
    offsetof(TaskObj, awaited_by_is_set),
    offsetof(TaskObj, coro),
    offsetof(TaskObj, node),
    sizeof(KvInterpreterState),
    offsetof(KvInterpreterState, asyncloop_tasks_head),
    sizeof(KvThreadState),
    offsetof(KvThreadState, asyncloop_running_loop),
    offsetof(KvThreadState, asyncloop_running_task),
    offsetof(KvThreadState, asyncloop_tasks_head),
};

// Readers refuse a record whose pointer fields are not 8-aligned or lie outside their group.
static_assert(offsetof(TaskObj, name) % 8 == 0 && offsetof(TaskObj, awaited_by) % 8 == 0 &&
                  offsetof(TaskObj, coro) % 8 == 0 && offsetof(TaskObj, node) % 8 == 0 &&
                  offsetof(TaskObj, node) + sizeof(KvTaskLink) <= sizeof(TaskObj),
              "task fields as readers expect them");
// Checked at build time because a changed struct would otherwise still compile and only show up as
// readers rejecting the record. The second half makes the whole list head, not just its first
// byte, fall inside the interpreter state.
static_assert(offsetof(KvInterpreterState, asyncloop_tasks_head) % 8 == 0 &&
                  offsetof(KvInterpreterState, asyncloop_tasks_head) + sizeof(KvTaskLink) <=
                      sizeof(KvInterpreterState),
              "interpreter fields as readers expect them");
// The loop and task fields need no end check: they are followed here only for alignment, while the
// list head spans more than one pointer and must fit whole.
static_assert(offsetof(KvThreadState, asyncloop_running_loop) % 8 == 0 &&
                  offsetof(KvThreadState, asyncloop_running_task) % 8 == 0 &&
                  offsetof(KvThreadState, asyncloop_tasks_head) % 8 == 0 &&
                  offsetof(KvThreadState, asyncloop_tasks_head) + sizeof(KvTaskLink) <= sizeof(KvThreadState),
              "thread fields as readers expect them");
// A field added to TaskObj can trip this limit even when every offset is still aligned.
static_assert(sizeof(TaskObj) <= kKvAsyncloopMaxTaskSize, "readers refuse larger task records");

/// Imports `module` and stores a new reference to its attribute `name` in *slot.
int takeAttr(const char *module, const char *name, KvObject **slot) noexcept {
    KvObject *mod = KvImport_ImportModule(module);
    // On failure the import's exception stays set and *slot is left untouched.
    if (!mod) return -1;
    *slot = KvObject_GetAttrString(mod, name);
    // The attribute holds its own reference, so the module is released whether or not the lookup
    // worked.
    Kv_DECREF(mod);
    return *slot ? 0 : -1;
}

// Stores the new type in *slot, which then owns it. A null base leaves the choice of base to
// KvType_FromMetaclass.
int makeType(KvObject *module, KvTypeObject **slot, KvType_Spec *spec, KvTypeObject *base) noexcept {
    *slot = reinterpret_cast<KvTypeObject *>(KvType_FromMetaclass(nullptr, module, spec, obj(base)));
    return *slot ? 0 : -1;
}

// Fills the module state in dependency order and stops at the first failure with the exception
// set. Fields filled by then stay in the state, where moduleClear releases them.
int moduleExec(KvObject *module) noexcept {
    ModuleState *st = stateOfModule(module);
    // The future type must be built before the task type, which takes it as its base. Only these
    // two are added to the module; the step wrapper and the iterator are reachable through the
    // state alone.
    if (makeType(module, &st->step_wrapper_type, &stepWrapperSpec, nullptr) < 0 ||
        makeType(module, &st->future_iter_type, &futureIterSpec, nullptr) < 0 ||
        makeType(module, &st->future_type, &futureSpec, nullptr) < 0 ||
        makeType(module, &st->task_type, &taskSpec, st->future_type) < 0 ||
        KvModule_AddType(module, st->future_type) < 0 || KvModule_AddType(module, st->task_type) < 0)
        return -1;
    if (!(st->asyncloop_package = KvImport_ImportModule("asyncloop"))) return -1;
    if (!(st->coroutine_type_cache = KvSet_New(nullptr))) return -1;
    // A one-element tuple of keyword names, built once so that handleYield can pass `context` in a
    // vectorcall without making a tuple each time.
    if (!(st->context_kwnames = Kv_BuildValue("(s)", "context"))) return -1;
    if (takeAttr("asyncloop.events", "_get_event_loop", &st->get_event_loop_fn) < 0 ||
        takeAttr("asyncloop.base_futures", "_future_repr", &st->future_repr_fn) < 0 ||
        takeAttr("asyncloop.exceptions", "InvalidStateError", &st->invalid_state_error_class) < 0 ||
        takeAttr("asyncloop.exceptions", "CancelledError", &st->cancelled_error_class) < 0 ||
        takeAttr("asyncloop.base_tasks", "_task_repr", &st->task_repr_fn) < 0 ||
        takeAttr("asyncloop.base_tasks", "_task_get_stack", &st->task_get_stack_fn) < 0 ||
        takeAttr("asyncloop.base_tasks", "_task_print_stack", &st->task_print_stack_fn) < 0 ||
        takeAttr("asyncloop.coroutines", "iscoroutine", &st->iscoroutine_fn) < 0 ||
        takeAttr("traceback", "extract_stack", &st->extract_stack_fn) < 0)
        return -1;
    // Only the instance is kept, so the class reference is dropped right after the call, before
    // its result is tested.
    KvObject *weakset = nullptr;
    if (takeAttr("weakref", "WeakSet", &weakset) < 0) return -1;
    st->foreign_tasks = KvObject_CallNoArgs(weakset);
    Kv_DECREF(weakset);
    if (!st->foreign_tasks) return -1;
    // A plain set, unlike the WeakSet above: it keeps its members alive until they are
    // unregistered.
    if (!(st->eager_tasks = KvSet_New(nullptr))) return -1;
    st->debug_record = &debugRecord;
    return 0;
}

// Names each owned object in the state once, for moduleTraverse. A new object field must be added
// here and to moduleClear; missing here, the collector cannot see cycles through it.
#define KV_ASYNCLOOP_STATE_OBJECTS(X)                                                               \
    X(obj(st->future_iter_type)) X(obj(st->step_wrapper_type)) X(obj(st->future_type))             \
    X(obj(st->task_type)) X(st->asyncloop_package) X(st->context_kwnames) X(st->foreign_tasks)     \
    X(st->eager_tasks) X(st->coroutine_type_cache) X(st->get_event_loop_fn) X(st->future_repr_fn)  \
    X(st->cancelled_error_class) X(st->invalid_state_error_class) X(st->task_get_stack_fn)         \
    X(st->task_print_stack_fn) X(st->task_repr_fn) X(st->iscoroutine_fn) X(st->extract_stack_fn)

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    // With no state there is nothing to visit or clear, so both collector hooks report success.
    if (!st) return 0;
#define KV_VISIT_FIELD(f) Kv_VISIT(f);
    KV_ASYNCLOOP_STATE_OBJECTS(KV_VISIT_FIELD)
#undef KV_VISIT_FIELD
    return 0;
}

// Takes typed pointers such as KvTypeObject * as well as plain objects. The field is nulled before
// the reference is dropped, because dropping it can run code that looks at the field again.
template <typename T>
void clearField(T *&field) noexcept {
    KvObject *old = reinterpret_cast<KvObject *>(field);
    field = nullptr;
    Kv_XDECREF(old);
}

// Drops the references that KV_ASYNCLOOP_STATE_OBJECTS lists, field by field. It may run more than
// once, since moduleFree calls it too: a second pass finds null fields, which Kv_XDECREF skips.
int moduleClear(KvObject *module) noexcept {
    auto *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    if (!st) return 0;
    clearField(st->future_iter_type);
    clearField(st->step_wrapper_type);
    clearField(st->future_type);
    clearField(st->task_type);
    clearField(st->asyncloop_package);
    clearField(st->context_kwnames);
    clearField(st->foreign_tasks);
    clearField(st->eager_tasks);
    clearField(st->coroutine_type_cache);
    clearField(st->get_event_loop_fn);
    clearField(st->future_repr_fn);
    clearField(st->cancelled_error_class);
    clearField(st->invalid_state_error_class);
    clearField(st->task_get_stack_fn);
    clearField(st->task_print_stack_fn);
    clearField(st->task_repr_fn);
    clearField(st->iscoroutine_fn);
    clearField(st->extract_stack_fn);
    // The running loop and task go early, so that their finalisers still find a working runtime.
    if (KvThreadState *ts = _KvThreadState_GET()) {
        // These slots belong to the thread state, not to the module state, and only those of the
        // calling thread are cleared here.
        Kv_CLEAR(ts->asyncloop_running_loop);
        Kv_CLEAR(ts->asyncloop_running_task);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_asyncloop", "Accelerator module for asyncloop",
                         sizeof(ModuleState), registryFunctions, moduleSlots, moduleTraverse, moduleClear,
                         moduleFree};

}  // namespace kv::asyncloop

// The symbol is the prefix KvInit_ followed by the module name _asyncloop, hence the double
// underscore. It returns the definition rather than a finished module; the real set-up is in
// moduleExec.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__asyncloop(void) noexcept {
    return KvModuleDef_Init(&kv::asyncloop::moduleDef);
}
