// Modules/_apiprobe/module.cpp: creation of extension modules from slot arrays and from module
// definitions, and the queries on the result. Each function builds one fixed array or definition,
// so the tests pin down which combinations the core accepts and which it refuses.
#include "apiprobe.h"

#include <cstdint>

namespace {

// Shared by the slot arrays and the definitions below. They store its address, so it has to have
// static storage.
KvABIInfo abiInfo = {1, 0, KvABIInfo_GIL, 0x031000F0u, 0x031000F0u};

// Its address serves as the token, not its text. apiprobe_init_module publishes that address for
// the tests to compare with.
const char testToken[2] = "t";

// These three do nothing, but their addresses matter: module_from_slots_gc publishes them, and
// finchDef names them both in its fields and in its slots.
int noopTraverse(KvObject *, KvVisitFn, void *) noexcept { return 0; }
int noopClear(KvObject *) noexcept { return 0; }
void noopFree(void *) noexcept {}

// Builds a record around a pointer; the fields not named here stay zero. The record's pointer is
// not const, hence the cast, which lets string literals and const data be passed.
KvSlotRecord rec(uint16_t id, uint16_t flags, const void *p) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_ptr = const_cast<void *>(p);
    return r;
}
KvSlotRecord intRec(uint16_t id, uint16_t flags, int64_t v) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_int64 = v;
    return r;
}
// Takes a function of whatever signature and stores it as a generic function pointer; the slot id
// tells the reader which type to cast it back to.
template <typename F>
KvSlotRecord fnRec(uint16_t id, uint16_t flags, F f) noexcept {
    KvSlotRecord r{};
    r.sl_id = id;
    r.sl_flags = flags;
    r.sl_func = reinterpret_cast<void (*)(void)>(f);
    return r;
}

KvSlotRecord abiRec() noexcept { return rec(Kv_mod_abi, KvSlot_INTPTR, &abiInfo); }

/// Creates from ABI, the given middle entries, the usual multiple-interpreter and lock entries.
template <size_t N>
KvObject *fromSlots(KvObject *spec, const KvSlotRecord (&middle)[N]) noexcept {
    // One entry in front and three behind the middle ones. For N = 1 that makes 5: ABI at 0, the
    // middle at 1, interpreters at 2, lock at 3, and a zeroed entry at 4 that ends the array.
    KvSlotRecord slots[N + 4] = {};
    slots[0] = abiRec();
    for (size_t i = 0; i < N; i++) slots[i + 1] = middle[i];
    slots[N + 1] = intRec(Kv_mod_multiple_interpreters, KvSlot_INTPTR, 2);
    slots[N + 2] = intRec(Kv_mod_gil, KvSlot_INTPTR, 1);
    return KvModule_FromSlotsAndSpec(slots, spec);
}

// Returns self and the argument as a pair, so a test can see which object the method was bound to.
KvObject *aMethod(KvObject *self, KvObject *arg) noexcept { return Kv_BuildValue("OO", self, arg); }

KvMethodEntry aMethodTable[] = {
    {"a_method", KV_CFUNC(aMethod), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int execA(KvObject *m) noexcept { return KvModule_AddIntConstant(m, "a_number", 456); }

// Relies on execA having run before it. The first run sets another_number to 789; a further run on
// the same module negates it to -789, so the value shows how often the function has run.
int execB(KvObject *m) noexcept {
    KV_APIPROBE_ASSERT(KvObject_HasAttrStringWithError(m, "a_number") == 1);
    KvObject *present = nullptr;
    // Tells a missing attribute from a failed lookup: missing leaves present null without an
    // exception, failure returns a negative number.
    if (KvObject_GetOptionalAttrString(m, "another_number", &present) < 0) return -1;
    if (!present) return KvModule_AddIntConstant(m, "another_number", 789);
    KvObject *negated = KvNumber_Negative(present);
    Kv_DECREF(present);
    if (!negated) return -1;
    int rv = KvObject_SetAttrString(m, "another_number", negated);
    Kv_DECREF(negated);
    return rv;
}

// Lets the description supply the module object itself, from its _gimme_this attribute. def must
// be null, because this function is used with slot arrays, where no definition exists.
KvObject *createFromSpec(KvObject *spec, KvModuleDef *def) noexcept {
    KV_APIPROBE_ASSERT(def == nullptr);
    return KvObject_GetAttrString(spec, "_gimme_this");
}

// ---- static definitions ------------------------------------------------------------------

KvSlotEntry finchSlots[12] = {};
// Name, doc, size 123, methods and state functions are repeated as slots with the same values. The
// m_slots field stays null until module_from_def_slot_finch sets it.
KvModuleDef finchDef = {KvModuleDef_HEAD_INIT, "apiprobe/finch", "created from redundant information", 123,
                        aMethodTable, nullptr, noopTraverse, noopClear, noopFree};

// execA stands before execB because execB asserts that a_number is already there.
KvSlotEntry multipleExecSlots[] = {
    {Kv_mod_abi, &abiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(execA)},
    {Kv_mod_exec, reinterpret_cast<void *>(execB)},
    {Kv_mod_multiple_interpreters, reinterpret_cast<void *>(2)},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};
KvModuleDef multipleExecDef = {KvModuleDef_HEAD_INIT, "currently ignored", nullptr, 0, nullptr, multipleExecSlots,
                               nullptr, nullptr, nullptr};

// The first entry gets its id from module_from_null_def_slot at each call; the second ends the
// array whatever that id is.
KvSlotEntry nullSlotSlots[] = {{0, nullptr}, {0, nullptr}};
KvModuleDef nullSlotDef = {KvModuleDef_HEAD_INIT, "mymod", nullptr, 0, nullptr, nullSlotSlots,
                           nullptr, nullptr, nullptr};

// Three levels deep: the definition's slot points to nestedInner, whose entry points to
// nestedInnermost, which holds the lock entry. Neither nested pointer carries KvSlot_STATIC, and
// that is the case being probed.
KvSlotRecord nestedInnermost[] = {intRec(Kv_mod_gil, KvSlot_INTPTR, 1), KvSlotRecord{}};
KvSlotRecord nestedInner[] = {rec(Kv_mod_slots, KvSlot_INTPTR, nestedInnermost), KvSlotRecord{}};
KvSlotEntry nestedSlots[] = {{Kv_slot_subslots, nestedInner}, {0, nullptr}};
KvModuleDef nestedDef = {KvModuleDef_HEAD_INIT, "mymod", nullptr, 0, nullptr, nestedSlots,
                         nullptr, nullptr, nullptr};

/// The slot id the test put on the type description: -1 when it is missing or unusable (negative sets no error).
int slotIdOf(KvObject *spec) noexcept {
    KvObject *attr = KvObject_GetAttrString(spec, "_test_slot_id");
    if (!attr) return -1;
    int id = KvLong_AsInt(attr);
    Kv_DECREF(attr);
    return id;
}

// ---- test functions ----------------------------------------------------------------------

KvObject *module_from_slots_empty(KvObject *, KvObject *spec) noexcept {
    // A lone zeroed record, so the array ends before it says anything, not even an ABI.
    KvSlotRecord slots[] = {KvSlotRecord{}};
    return KvModule_FromSlotsAndSpec(slots, spec);
}

KvObject *module_from_slots_minimal(KvObject *, KvObject *spec) noexcept {
    // The ABI entry alone, without the interpreter and lock entries that fromSlots would add.
    KvSlotRecord slots[] = {abiRec(), KvSlotRecord{}};
    return KvModule_FromSlotsAndSpec(slots, spec);
}

KvObject *module_from_slots_null(KvObject *, KvObject *spec) noexcept {
    return KvModule_FromSlotsAndSpec(nullptr, spec);
}

KvObject *module_from_slots_name(KvObject *, KvObject *spec) noexcept {
    return fromSlots(spec, {rec(Kv_mod_name, KvSlot_INTPTR, "currently ignored...")});
}

KvObject *module_from_slots_doc(KvObject *, KvObject *spec) noexcept {
    return fromSlots(spec, {rec(Kv_mod_doc, KvSlot_INTPTR, "the docstring")});
}

KvObject *module_from_slots_size(KvObject *, KvObject *spec) noexcept {
    return fromSlots(spec, {intRec(Kv_mod_state_size, 0, 123)});
}

KvObject *module_from_slots_methods(KvObject *, KvObject *spec) noexcept {
    // Marked KvSlot_STATIC because aMethodTable lasts as long as the program, unlike the slot
    // array, which ends with the call.
    return fromSlots(spec, {rec(Kv_mod_methods, KvSlot_STATIC, aMethodTable)});
}

KvObject *module_from_slots_gc(KvObject *, KvObject *spec) noexcept {
    KvObject *m = fromSlots(spec, {fnRec(Kv_mod_state_traverse, 0, noopTraverse),
                                   fnRec(Kv_mod_state_clear, 0, noopClear), fnRec(Kv_mod_state_free, 0, noopFree)});
    if (!m) return nullptr;
    // KvModule_Add takes over the new integer, which is why it is not released here. The three
    // addresses let a test compare what the module reports with what was asked for.
    if (KvModule_Add(m, "traverse", KvLong_FromVoidPtr(reinterpret_cast<void *>(noopTraverse))) < 0 ||
        KvModule_Add(m, "clear", KvLong_FromVoidPtr(reinterpret_cast<void *>(noopClear))) < 0 ||
        KvModule_Add(m, "free", KvLong_FromVoidPtr(reinterpret_cast<void *>(noopFree))) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}

KvObject *module_from_slots_token(KvObject *, KvObject *spec) noexcept {
    // Passes an explicit token and then reads it back through both queries, which must give the
    // same address.
    KvObject *m = fromSlots(spec, {rec(Kv_mod_token, KvSlot_INTPTR, testToken)});
    if (!m) return nullptr;
    void *token = nullptr;
    if (KvModule_GetToken(m, &token) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(token == testToken);
    void *gcToken = nullptr;
    KV_APIPROBE_ASSERT(KvModule_GetToken_DuringGC(m, &gcToken) >= 0);
    KV_APIPROBE_ASSERT(gcToken == testToken);
    return m;
}

KvObject *module_from_slots_exec(KvObject *, KvObject *spec) noexcept {
    KvObject *m = fromSlots(spec, {fnRec(Kv_mod_exec, 0, execA)});
    if (!m) return nullptr;
    int has = KvObject_HasAttrStringWithError(m, "a_number");
    if (has < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    // Creation must not run the exec function: a_number is still missing here and appears, as 456,
    // after KvModule_Exec.
    KV_APIPROBE_ASSERT(has == 0);
    if (KvModule_Exec(m) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    return m;
}

// The slots that hold a nested slot array read their value as an array of records: given the
// probes' text, they would read past its end. Such a slot is refused before any array is made.
bool textFitsSlot(const char *probe, int id) noexcept {
    if (id != Kv_slot_subslots && id != Kv_tp_slots && id != Kv_mod_slots) return true;
    KvErr_Format(KvExc_ValueError, "%s(): slot %d holds a nested slot array, not a text", probe, id);
    return false;
}

KvObject *module_from_slots_create(KvObject *, KvObject *spec) noexcept {
    // The create function takes the place of the default creation, so the result is whatever
    // object createFromSpec finds on the description.
    return fromSlots(spec, {fnRec(Kv_mod_create, 0, createFromSpec)});
}

KvObject *module_from_slots_repeat_slot(KvObject *, KvObject *spec) noexcept {
    int id = slotIdOf(spec);
    if (id < 0) return nullptr;
    if (!textFitsSlot("module_from_slots_repeat_slot", id)) return nullptr;
    auto sid = static_cast<uint16_t>(id);
    // The same id twice with different texts, so a core that tolerated the repeat would have to
    // pick one of them.
    return fromSlots(spec, {rec(sid, KvSlot_STATIC | KvSlot_INTPTR, "anything"),
                            rec(sid, KvSlot_STATIC | KvSlot_INTPTR, "anything_else")});
}

KvObject *module_from_slots_null_slot(KvObject *, KvObject *spec) noexcept {
    int id = slotIdOf(spec);
    if (id < 0) return nullptr;
    // A null value is no text that could be read as an array, so textFitsSlot is not consulted.
    return fromSlots(spec, {rec(static_cast<uint16_t>(id), KvSlot_STATIC | KvSlot_INTPTR, nullptr)});
}

KvObject *module_from_def_multiple_exec(KvObject *, KvObject *spec) noexcept {
    // Returns the module without running its exec slots; a test does that through kvmodule_exec,
    // and twice if it wants to see execB negate its number.
    return KvModule_FromDefAndSpec2(&multipleExecDef, spec, 1013);
}

KvObject *module_from_def_slot(KvObject *, KvObject *spec) noexcept {
    int id = slotIdOf(spec);
    if (id < 0) return nullptr;
    if (!textFitsSlot("module_from_def_slot", id)) return nullptr;
    // The test wants a slot that a definition may not carry. The end, create and exec slots (in
    // either numbering) are fine in a definition, so the module would be made, which the check
    // below refuses; a create slot would first call the text "anything" as its function.
    if (id == 0 || id == 1 || id == 2 || id == Kv_mod_create || id == Kv_mod_exec) {
        KvErr_Format(KvExc_ValueError, "module_from_def_slot(): slot %d may be used with a definition", id);
        return nullptr;
    }
    // The slots and the definition may live on the stack here because no module is expected to
    // come out and keep pointing to them; the assertion below insists on that.
    KvSlotEntry slots[] = {
        {id, const_cast<char *>("anything")},
        {Kv_mod_abi, &abiInfo},
        {Kv_mod_multiple_interpreters, reinterpret_cast<void *>(2)},
        {Kv_mod_gil, reinterpret_cast<void *>(1)},
        {0, nullptr},
    };
    KvModuleDef def = {KvModuleDef_HEAD_INIT, "currently ignored", nullptr, 0, nullptr, slots,
                       nullptr, nullptr, nullptr};
    KvObject *m = KvModule_FromDefAndSpec2(&def, spec, 1013);
    KV_APIPROBE_ASSERT(m == nullptr);
    return nullptr;
}

KvObject *module_from_def_slot_finch(KvObject *, KvObject *spec) noexcept {
    // Says again in slots what finchDef already holds in its fields, and names finchDef itself as
    // the token, so each pair agrees.
    KvSlotEntry slots[] = {
        {Kv_mod_abi, &abiInfo},
        {Kv_mod_name, const_cast<char *>("apiprobe/finch")},
        {Kv_mod_doc, const_cast<char *>("created from redundant information")},
        {Kv_mod_state_size, reinterpret_cast<void *>(123)},
        {Kv_mod_methods, aMethodTable},
        {Kv_mod_state_traverse, reinterpret_cast<void *>(noopTraverse)},
        {Kv_mod_state_clear, reinterpret_cast<void *>(noopClear)},
        {Kv_mod_state_free, reinterpret_cast<void *>(noopFree)},
        {Kv_mod_multiple_interpreters, reinterpret_cast<void *>(2)},
        {Kv_mod_token, &finchDef},
        {Kv_mod_gil, reinterpret_cast<void *>(1)},
        {0, nullptr},
    };
    // Entries are copied by the count of the local array, so both must have the same length. A
    // slot added here needs finchSlots enlarged.
    static_assert(sizeof(slots) == sizeof(finchSlots));
    for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); i++) finchSlots[i] = slots[i];
    // Set before the module is made. The definition and its array are static because the module
    // keeps pointing to the definition, as the KvModule_GetDef check shows.
    finchDef.m_slots = finchSlots;
    KvObject *m = KvModule_FromDefAndSpec2(&finchDef, spec, 1013);
    if (!m) return nullptr;
    if (KvModule_Exec(m) < 0) {
        Kv_DECREF(m);
        return nullptr;
    }
    Kv_ssize_t size = 0;
    KV_APIPROBE_ASSERT(KvModule_GetStateSize(m, &size) == 0);
    KV_APIPROBE_ASSERT(size == 123);
    KV_APIPROBE_ASSERT(KvModule_GetDef(m) == &finchDef);
    return m;
}

KvObject *module_from_bad_abiinfo(KvObject *, KvObject *spec) noexcept {
    static KvABIInfo bad = {1, 0, 0, 0, 0x02080000u};
    // Comes after the ordinary ABI entry that fromSlots puts first, so the array holds one
    // matching and one deviating record.
    return fromSlots(spec, {rec(Kv_mod_abi, KvSlot_INTPTR, &bad)});
}

KvObject *module_from_multiple_abiinfo(KvObject *, KvObject *spec) noexcept {
    static KvABIInfo other = {1, 0, 0x7, 0, 0x03040000u};
    // With the entry that fromSlots adds, the array carries four ABI records: abiInfo twice and
    // then other twice.
    return fromSlots(spec, {abiRec(), rec(Kv_mod_abi, KvSlot_INTPTR, &other),
                            rec(Kv_mod_abi, KvSlot_INTPTR, &other)});
}

KvObject *kvmodule_get_token(KvObject *, KvObject *m) noexcept {
    void *token = nullptr;
    int rv = KvModule_GetToken(m, &token);
    void *gcToken = nullptr;
    int gcRv = KvModule_GetToken_DuringGC(m, &gcToken);
    // The ordinary query and the one for use during garbage collection must agree on success or
    // failure and on the token. Both variables start as null, so they also compare equal when
    // neither query sets them.
    KV_APIPROBE_ASSERT((rv < 0) == (gcRv < 0) && token == gcToken);
    if (rv < 0) return nullptr;
    return KvLong_FromVoidPtr(token);
}

KvObject *kvmodule_get_def(KvObject *, KvObject *m) noexcept {
    KvModuleDef *def = KvModule_GetDef(m);
    // Null without an exception means that the module has no definition. That is a valid answer
    // and goes back as the integer for a null pointer.
    if (!def && KvErr_Occurred()) return nullptr;
    return KvLong_FromVoidPtr(def);
}

KvObject *kvmodule_get_state_size(KvObject *, KvObject *m) noexcept {
    Kv_ssize_t size = 0;
    if (KvModule_GetStateSize(m, &size) < 0) return nullptr;
    return KvLong_FromSsize_t(size);
}

KvObject *kvmodule_exec(KvObject *, KvObject *m) noexcept {
    if (KvModule_Exec(m) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *module_from_null_def_slot(KvObject *, KvObject *args) noexcept {
    int32_t id = 0;
    KvObject *spec = nullptr;
    if (!KvArg_ParseTuple(args, "lO", &id, &spec)) return nullptr;
    // Changes the shared static array, so the id stays there until the next call overwrites it.
    // The value remains null.
    nullSlotSlots[0].slot = id;
    return KvModule_FromDefAndSpec2(&nullSlotDef, spec, 1013);
}

KvObject *module_from_def_nonstatic_nested(KvObject *, KvObject *spec) noexcept {
    return KvModule_FromDefAndSpec2(&nestedDef, spec, 1013);
}

// Builds the script name and the function pointer from one token, so the two cannot drift apart.
#define KV_MOD_ONEARG(name) {#name, KV_CFUNC(name), METH_ONEARG, nullptr}

KvMethodEntry moduleMethods[] = {
    KV_MOD_ONEARG(module_from_slots_empty),
    KV_MOD_ONEARG(module_from_slots_minimal),
    KV_MOD_ONEARG(module_from_slots_null),
    KV_MOD_ONEARG(module_from_slots_name),
    KV_MOD_ONEARG(module_from_slots_doc),
    KV_MOD_ONEARG(module_from_slots_size),
    KV_MOD_ONEARG(module_from_slots_methods),
    KV_MOD_ONEARG(module_from_slots_gc),
    KV_MOD_ONEARG(module_from_slots_token),
    KV_MOD_ONEARG(module_from_slots_exec),
    KV_MOD_ONEARG(module_from_slots_create),
    KV_MOD_ONEARG(module_from_slots_repeat_slot),
    KV_MOD_ONEARG(module_from_slots_null_slot),
    KV_MOD_ONEARG(module_from_def_multiple_exec),
    KV_MOD_ONEARG(module_from_def_slot),
    KV_MOD_ONEARG(module_from_def_slot_finch),
    KV_MOD_ONEARG(module_from_bad_abiinfo),
    KV_MOD_ONEARG(module_from_multiple_abiinfo),
    KV_MOD_ONEARG(kvmodule_get_token),
    KV_MOD_ONEARG(kvmodule_get_def),
    KV_MOD_ONEARG(kvmodule_get_state_size),
    KV_MOD_ONEARG(kvmodule_exec),
    {"module_from_null_def_slot", KV_CFUNC(module_from_null_def_slot), METH_ARGTUPLE, nullptr},
    KV_MOD_ONEARG(module_from_def_nonstatic_nested),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_module(KvObject *m) noexcept {
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"Kv_mod_create", Kv_mod_create},
        {"Kv_mod_exec", Kv_mod_exec},
        {"Kv_mod_multiple_interpreters", Kv_mod_multiple_interpreters},
        {"Kv_mod_gil", Kv_mod_gil},
        {"Kv_mod_name", Kv_mod_name},
        {"Kv_mod_doc", Kv_mod_doc},
        {"Kv_mod_state_size", Kv_mod_state_size},
        {"Kv_mod_methods", Kv_mod_methods},
        {"Kv_mod_state_traverse", Kv_mod_state_traverse},
        {"Kv_mod_state_clear", Kv_mod_state_clear},
        {"Kv_mod_state_free", Kv_mod_state_free},
        {"Kv_mod_token", Kv_mod_token},
    };
    // The slot ids are published so that the tests can name a slot by its constant when they
    // choose the one to probe.
    for (const auto &c : constants)
        if (KvModule_AddIntConstant(m, c.name, c.value) < 0) return -1;
    // The token's address as an integer, in the same form that kvmodule_get_token returns.
    if (KvModule_Add(m, "module_test_token", KvLong_FromVoidPtr(const_cast<char *>(testToken))) < 0) return -1;
    return KvModule_AddFunctions(m, moduleMethods);
}
