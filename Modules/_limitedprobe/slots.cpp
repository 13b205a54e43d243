// Modules/_limitedprobe/slots.cpp: types and modules described by nothing but slot arrays.
// Each probe builds a fixed array chosen by its arguments (optional, static and pointer-sized
// records, nested arrays of both record forms, repeated and unknown ids), hands it to the
// runtime and returns what the runtime gives back, so that a test can compare the outcome.
#include "limitedprobe.h"
#include "structmember.h"

#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace {

// ---- building arrays ------------------------------------------------------------------------

constexpr uint16_t kNone = 0;
// Marks a record the runtime may skip when it does not know the id; without the flag an unknown id
// is an error.
constexpr uint16_t kOpt = KvSlot_OPTIONAL;
// Promises that the data pointed at outlives the type or module being built, so it fits file-level
// tables but not the arrays owned by Arrays.
constexpr uint16_t kStatic = KvSlot_STATIC;
// Says that the value is held in pointer-sized form, whatever the slot's own value type is.
constexpr uint16_t kPtr = KvSlot_INTPTR;

// Starts from a zeroed record so that fields not set here hold no stray bytes. The id is cut to 16
// bits, so 0x10001 becomes 1; const is dropped because the record's pointer field is not const.
KvSlotRecord rec(unsigned id, uint16_t flags, const void *value) noexcept {
    KvSlotRecord r{};
    r.sl_id = static_cast<uint16_t>(id);
    r.sl_flags = flags;
    r.sl_ptr = const_cast<void *>(value);
    return r;
}

// Carries a function of whatever signature in the record's data pointer. This relies on the
// platform letting function pointers pass through void pointers, as POSIX and Windows do.
template <typename Fn>
KvSlotRecord fn(unsigned id, uint16_t flags, Fn *f) noexcept {
    return rec(id, flags, reinterpret_cast<const void *>(f));
}

// Writes the 64-bit integer field instead of the pointer field. Some callers add kPtr, which asks
// the runtime to read the same value as a pointer-sized one.
KvSlotRecord num(unsigned id, uint16_t flags, int64_t value) noexcept {
    KvSlotRecord r{};
    r.sl_id = static_cast<uint16_t>(id);
    r.sl_flags = flags;
    r.sl_int64 = value;
    return r;
}

KvSlotRecord endRecord() noexcept { return rec(Kv_slot_end, kNone, nullptr); }

// The two-field form has no room for flags, so a nested array of this kind cannot mark an entry
// optional or static.
template <typename Fn>
KvSlotEntry old(int32_t id, Fn *f) noexcept {
    return KvSlotEntry{id, reinterpret_cast<void *>(f)};
}

KvSlotEntry oldPtr(int32_t id, const void *value) noexcept { return KvSlotEntry{id, const_cast<void *>(value)}; }

// Owns every array of one probe call so that nested arrays can point at each other; nothing is
// kept once the runtime has returned.
struct Arrays {
    // A deque does not move its existing elements when it grows at the end, and the vectors in it
    // are not changed once stored. Addresses handed out by add and addOld therefore stay good
    // until the Arrays object goes.
    std::deque<std::vector<KvSlotRecord>> records;
    std::deque<std::vector<KvSlotEntry>> entries;

    // Appends the terminator, so callers must not supply one; add({}) gives an array holding just
    // the end record. The address is taken last, because appending may move the vector's storage.
    KvSlotRecord *add(std::vector<KvSlotRecord> items) {
        items.push_back(endRecord());
        records.push_back(std::move(items));
        return records.back().data();
    }
    // The counterpart for two-field entries, which end with id 0 and a null value.
    KvSlotEntry *addOld(std::vector<KvSlotEntry> items) {
        items.push_back(KvSlotEntry{0, nullptr});
        entries.push_back(std::move(items));
        return entries.back().data();
    }
};

// ---- slot functions -------------------------------------------------------------------------

KvObject *return_123(KvObject *, KvObject *) noexcept { return KvLong_FromLong(123); }
// Each function returns its own number so that a test can tell which slot was installed. In the
// nested type cases + gives 123, - 234, * 345, / 456, % 567 and ^ 678, one operator per level.
KvObject *return_234(KvObject *, KvObject *) noexcept { return KvLong_FromLong(234); }
KvObject *return_345(KvObject *, KvObject *) noexcept { return KvLong_FromLong(345); }
KvObject *return_456(KvObject *, KvObject *) noexcept { return KvLong_FromLong(456); }
KvObject *return_567(KvObject *, KvObject *) noexcept { return KvLong_FromLong(567); }
KvObject *return_678(KvObject *, KvObject *) noexcept { return KvLong_FromLong(678); }

// Four bytes with the closing zero, which is the length buf_getbuffer exports.
char bufText[] = "buf";

// Counts the exports still open in the type's own extra data. Kv_TYPE(self) finds that data
// because bufferCase does not set Kv_TPFLAGS_BASETYPE, so self cannot belong to a subclass with
// data of its own.
int buf_getbuffer(KvObject *self, KvBufferView *view, int flags) noexcept {
    // An extra reference for the time of the export, given back by buf_releasebuffer or by the
    // failure paths below.
    Kv_INCREF(self);
    auto *counter = static_cast<int32_t *>(KvObject_GetTypeData(self, Kv_TYPE(self)));
    if (!counter) {
        Kv_DECREF(self);
        return -1;
    }
    (*counter)++;
    // The 1 marks the memory read-only, so a request for a writable buffer fails here and takes
    // the undo path.
    int rc = KvBuffer_FillInfo(view, self, bufText, 4, 1, flags);
    if (rc < 0) {
        // No release will follow a failed export: undo what this call did.
        (*counter)--;
        Kv_DECREF(self);
    }
    return rc;
}

// Undoes one successful buf_getbuffer. A release has no way to return an error, so a failed lookup
// is reported as unraisable, and the reference is dropped in either case to keep the count
// balanced.
void buf_releasebuffer(KvObject *self, KvBufferView *) noexcept {
    auto *counter = static_cast<int32_t *>(KvObject_GetTypeData(self, Kv_TYPE(self)));
    if (!counter)
        KvErr_WriteUnraisable(self);
    else
        (*counter)--;
    Kv_DECREF(self);
}

// Refuses both assignment and deletion, whatever the key, with a message of its own by which a
// test can see that this slot was reached.
int ass_subscript_refuse(KvObject *, KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_KeyError, "I don't like that key");
    return -1;
}

Kv_ssize_t length_456(KvObject *) noexcept { return 456; }

// Returns the spec itself in place of a new module, so module_from_slots can get back an object
// that is no module. There is no definition structure when a module is built from slots, hence the
// null check.
KvObject *create_return_spec(KvObject *spec, KvModuleDef *def) noexcept {
    KV_LIMITEDPROBE_ASSERT(def == nullptr);
    return Kv_NewRef(spec);
}

// Leaves a visible mark on the module: the attribute exec_done exists once execution has run.
int exec_mark_done(KvObject *module) noexcept { return KvModule_AddStringConstant(module, "exec_done", "yes"); }

// ---- types from slots -----------------------------------------------------------------------

KvMemberEntry bufCounterMembers[] = {
    {"buf_counter", Kv_T_INT, 0, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The relative offset counts from the start of the type's own extra data, so a case using this
// table must also ask for at least four extra bytes, the size of the integer.
KvMemberEntry attributeMembers[] = {
    {"attribute", Kv_T_INT, 0, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The name and module records that open the arrays built by type_from_slots and
// type_from_null_slot. The module pointer is not marked static, as the module object is not
// permanent.
std::vector<KvSlotRecord> typeHead(KvObject *module) {
    return {rec(Kv_tp_name, kPtr, "_limitedprobe.MyType"), rec(Kv_tp_module, kPtr, module)};
}

// The buffer and mapping cases differ only in whether the old or the new ids name the slots.
std::vector<KvSlotRecord> bufferCase(bool oldIds, KvMemberEntry *members) {
    // The four extra bytes hold the int32_t counter that the two buffer functions change and the
    // buf_counter member shows. With fewer bytes they would write past the type's data.
    return {
        fn(oldIds ? Kv_bf_getbuffer_legacy : Kv_bf_getbuffer, kNone, buf_getbuffer),
        fn(oldIds ? Kv_bf_releasebuffer_legacy : Kv_bf_releasebuffer, kNone, buf_releasebuffer),
        fn(oldIds ? Kv_mp_ass_subscript_legacy : Kv_mp_ass_subscript, kNone, ass_subscript_refuse),
        fn(oldIds ? Kv_mp_length_legacy : Kv_mp_length, kNone, length_456),
        num(Kv_tp_extra_basicsize, kNone, 4),
        rec(Kv_tp_members, kStatic, members),
    };
}

// The records after the head for a type case; false for an unknown case.
bool typeCase(std::string_view c, Arrays &a, std::vector<KvSlotRecord> &out) {
    // Adds nothing, so the type is built from the head records alone.
    if (c == "basic") return true;
    if (c == "foreign_slot") {
        out.push_back(rec(Kv_mod_name, kPtr, "this is not a module"));
    } else if (c == "basicsize") {
        out.push_back(num(Kv_tp_basicsize, kNone, 256));
    } else if (c == "extra_basicsize") {
        out.push_back(num(Kv_tp_extra_basicsize, kNone, 256));
    } else if (c == "itemsize") {
        out.push_back(num(Kv_tp_itemsize, kNone, 16));
    } else if (c == "flags") {
        out.push_back(num(Kv_tp_flags, kNone, Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE));
    } else if (c == "matmul_123") {
        out.push_back(fn(Kv_nb_matrix_multiply, kNone, return_123));
    } else if (c == "optional_end") {
        // This end record comes before the one that Arrays::add appends, so the runtime meets the
        // optional flag on the first end it reads.
        out.push_back(rec(Kv_slot_end, kOpt, nullptr));
    } else if (c == "invalid") {
        out.push_back(rec(Kv_slot_invalid, kNone, nullptr));
    } else if (c == "invalid_fbad") {
        out.push_back(rec(0xFBAD, kNone, nullptr));
    } else if (c == "optional_invalid" || c == "optional_invalid_fbad") {
        // A known record follows the optional unknown one, so a test can see from the type's size
        // whether reading went on after the skip.
        out.push_back(rec(c == "optional_invalid" ? Kv_slot_invalid : 0xFBAD, kOpt, nullptr));
        out.push_back(num(Kv_tp_extra_basicsize, kNone, 256));
    } else if (c == "old_slot_numbers" || c == "new_slot_numbers") {
        // Replaces the whole list instead of appending, which loses nothing because
        // type_from_slots passes an empty one.
        out = bufferCase(c == "old_slot_numbers", bufCounterMembers);
    } else if (c == "nonstatic_tp_members") {
        // Uses the same kind of table as the static case but without the static flag, so the
        // runtime gets no promise about the table's lifetime.
        out.push_back(num(Kv_tp_extra_basicsize, kNone, 4));
        out.push_back(rec(Kv_tp_members, kPtr, bufCounterMembers));
    } else if (c == "intptr_flags_macro" || c == "intptr_flags_struct") {
        // Both case names build the same record here: an integer value flagged as pointer-sized.
        out.push_back(num(Kv_tp_flags, kPtr, Kv_TPFLAGS_IMMUTABLETYPE));
    } else if (c == "intptr_static") {
        out.push_back(num(Kv_tp_extra_basicsize, kNone, 4));
        out.push_back(rec(Kv_tp_members, kStatic | kPtr, attributeMembers));
    } else if (c == "nested") {
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        out.push_back(rec(Kv_slot_subslots, kPtr, a.add({fn(Kv_nb_subtract, kNone, return_234)})));
    } else if (c == "nested_max" || c == "nested_over_limit") {
        // The top array leads to l1, l2, l3 and l4, which makes four nested levels. The over-limit
        // case hangs a fifth below l4, whose xor function would give 678 if it were accepted.
        std::vector<KvSlotRecord> inner = {fn(Kv_nb_remainder, kNone, return_567)};
        if (c == "nested_over_limit")
            inner.push_back(rec(Kv_slot_subslots, kPtr, a.add({fn(Kv_nb_xor, kNone, return_678)})));
        // Built from the inside out, because each outer array stores the address of the next inner
        // one. The extra record must be in inner before this call, as the array is not extended
        // afterwards.
        KvSlotRecord *l4 = a.add(std::move(inner));
        KvSlotRecord *l3 = a.add({fn(Kv_nb_true_divide, kNone, return_456), rec(Kv_slot_subslots, kPtr, l4)});
        KvSlotRecord *l2 = a.add({fn(Kv_nb_multiply, kNone, return_345), rec(Kv_slot_subslots, kPtr, l3)});
        KvSlotRecord *l1 = a.add({fn(Kv_nb_subtract, kNone, return_234), rec(Kv_slot_subslots, kPtr, l2)});
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        out.push_back(rec(Kv_slot_subslots, kPtr, l1));
    } else if (c == "nested_old") {
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        // The record is in the new form but its value is an array of two-field entries, so the two
        // forms meet at this link.
        out.push_back(rec(Kv_tp_slots, kPtr, a.addOld({old(Kv_nb_subtract, return_234)})));
    } else if (c == "nested_old_max" || c == "nested_old_over_limit") {
        // The same chain as nested_max, with two-field arrays on each level below the top.
        std::vector<KvSlotEntry> inner = {old(Kv_nb_remainder, return_567)};
        if (c == "nested_old_over_limit")
            inner.push_back(oldPtr(Kv_tp_slots, a.addOld({old(Kv_nb_xor, return_678)})));
        KvSlotEntry *l4 = a.addOld(std::move(inner));
        KvSlotEntry *l3 = a.addOld({old(Kv_nb_true_divide, return_456), oldPtr(Kv_tp_slots, l4)});
        KvSlotEntry *l2 = a.addOld({old(Kv_nb_multiply, return_345), oldPtr(Kv_tp_slots, l3)});
        KvSlotEntry *l1 = a.addOld({old(Kv_nb_subtract, return_234), oldPtr(Kv_tp_slots, l2)});
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        out.push_back(rec(Kv_tp_slots, kPtr, l1));
    } else if (c == "nested_pingpong") {
        // The forms alternate on the way down: new at the top, old in l1, new in l2, old in l3,
        // new in l4. Kv_slot_subslots leads into a new array and Kv_tp_slots into an old one,
        // whichever form the link itself has.
        KvSlotRecord *l4 = a.add({fn(Kv_nb_remainder, kNone, return_567)});
        KvSlotEntry *l3 = a.addOld({old(Kv_nb_true_divide, return_456), oldPtr(Kv_slot_subslots, l4)});
        KvSlotRecord *l2 = a.add({fn(Kv_nb_multiply, kNone, return_345), rec(Kv_tp_slots, kPtr, l3)});
        KvSlotEntry *l1 = a.addOld({old(Kv_nb_subtract, return_234), oldPtr(Kv_slot_subslots, l2)});
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        out.push_back(rec(Kv_tp_slots, kPtr, l1));
    } else if (c == "repeat_add") {
        // The two functions differ, so if the repeat is accepted the sum shows which record took
        // effect.
        out.push_back(fn(Kv_nb_add, kNone, return_123));
        out.push_back(fn(Kv_nb_add, kNone, return_456));
    } else if (c == "repeat_module") {
        // The head already names the module, so this id appears three times in the finished array.
        // The constants are borrowed and need no release.
        out.push_back(rec(Kv_tp_module, kPtr, Kv_GetConstantBorrowed(Kv_CONSTANT_TRUE)));
        out.push_back(rec(Kv_tp_module, kPtr, Kv_GetConstantBorrowed(Kv_CONSTANT_FALSE)));
    } else {
        return false;
    }
    return true;
}

KvObject *type_from_slots(KvObject *module, KvObject *args) noexcept {
    const char *name;
    if (!KvArg_ParseTuple(args, "s", &name)) return nullptr;
    // Must live until the runtime has returned, as the nested records point into it. The return
    // expression is evaluated before the locals are destroyed.
    Arrays a;
    std::vector<KvSlotRecord> body;
    if (!typeCase(name, a, body)) {
        KvErr_Format(KvExc_SystemError, "bad case: %s", name);
        return nullptr;
    }
    // The head goes first, so the records of a case come after the name and module and can repeat
    // them.
    std::vector<KvSlotRecord> top = typeHead(module);
    top.insert(top.end(), body.begin(), body.end());
    return KvType_FromSlots(a.add(std::move(top)));
}

KvObject *type_from_null_slot(KvObject *module, KvObject *args) noexcept {
    int32_t id;
    if (!KvArg_ParseTuple(args, "l", &id)) return nullptr;
    Arrays a;
    std::vector<KvSlotRecord> top = typeHead(module);
    // Passes a null value for an id of the caller's choice, to show how the runtime treats null
    // for that slot. The id is cut to 16 bits.
    top.push_back(rec(static_cast<uint16_t>(id), kStatic | kPtr, nullptr));
    return KvType_FromSlots(a.add(std::move(top)));
}

// The same question put through the older spec structure. Its entries keep the full 32-bit id and
// have no flags, and the sizes and flags of the spec are left at zero.
KvObject *type_from_null_spec_slot(KvObject *, KvObject *args) noexcept {
    int32_t id;
    if (!KvArg_ParseTuple(args, "l", &id)) return nullptr;
    KvSlotEntry slots[] = {{id, nullptr}, {0, nullptr}};
    KvType_Spec spec = {"_limitedprobe.MyType", 0, 0, 0, slots};
    return KvType_FromSpec(&spec);
}

KvObject *type_from_base_slots(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"base", "bases", nullptr};
    KvObject *base = nullptr;
    KvObject *bases = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OO", kwlist, &base, &bases)) return nullptr;
    Arrays a;
    // An argument left out becomes an empty nested array, so the top array keeps the same shape in
    // all four combinations. None counts as given and is passed on as an object.
    KvSlotRecord *baseArray = base ? a.add({rec(Kv_tp_base, kPtr, base)}) : a.add({});
    KvSlotRecord *basesArray = bases ? a.add({rec(Kv_tp_bases, kPtr, bases)}) : a.add({});
    // base and bases arrive through two separate nested arrays, so the runtime has to gather both
    // before it can settle the type's bases.
    return KvType_FromSlots(a.add({
        rec(Kv_tp_name, kStatic, "_apiprobe.HeapCTypeWithBases"),
        num(Kv_tp_flags, kNone, Kv_TPFLAGS_BASETYPE),
        rec(Kv_slot_subslots, kPtr, baseArray),
        rec(Kv_slot_subslots, kPtr, basesArray),
    }));
}

// ---- modules from slots ---------------------------------------------------------------------

KvABIInfo abiInfo = {1, 0, KvABIInfo_STABLE | KvABIInfo_GIL, 0x031000F0u, 0x030F0000u};

// Declared ahead because moduleCase uses the table as a slot value, while the table itself lists
// functions defined further down.
extern KvMethodEntry slotsMethods[];

// The records after the head for a module case; false for an unknown case.
bool moduleCase(std::string_view c, Arrays &a, std::vector<KvSlotRecord> &out) {
    if (c == "basic") return true;
    if (c == "foreign_slot") {
        out.push_back(rec(Kv_tp_name, kPtr, "this is not a type"));
    } else if (c == "state_size") {
        // module_from_slots reads this back and publishes it, so the finished module should show
        // state_size 42.
        out.push_back(num(Kv_mod_state_size, kNone, 42));
    } else if (c == "multi_interp") {
        out.push_back(num(Kv_mod_multiple_interpreters, kPtr, 2));
    } else if (c == "exec") {
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
    } else if (c == "optional_end") {
        out.push_back(rec(Kv_slot_end, kOpt, nullptr));
    } else if (c == "invalid") {
        out.push_back(rec(Kv_slot_invalid, kNone, nullptr));
    } else if (c == "invalid_fbad") {
        out.push_back(rec(0xFBAD, kNone, nullptr));
    } else if (c == "optional_invalid" || c == "optional_invalid_fbad") {
        out.push_back(rec(c == "optional_invalid" ? Kv_slot_invalid : 0xFBAD, kOpt, nullptr));
        // Execution is asked for after the optional unknown record, so exec_done shows whether the
        // runtime carried on.
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
    } else if (c == "old_slot_numbers") {
        // The literal ids 2 and 3 are the old numbers of the two slots that new_slot_numbers names
        // by constant.
        out.push_back(fn(2, kNone, exec_mark_done));
        out.push_back(num(3, kPtr, 2));
    } else if (c == "new_slot_numbers") {
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(num(Kv_mod_multiple_interpreters, kNone, 2));
    } else if (c == "old_slot_number_create") {
        out.push_back(fn(1, kNone, create_return_spec));
    } else if (c == "new_slot_number_create") {
        out.push_back(fn(Kv_mod_create, kNone, create_return_spec));
    } else if (c == "nonstatic_mod_methods") {
        // The table is not flagged static here, while intptr_methods below hands over the same
        // table with that promise.
        out.push_back(rec(Kv_mod_methods, kPtr, slotsMethods));
    } else if (c == "intptr_methods") {
        out.push_back(rec(Kv_mod_methods, kStatic | kPtr, slotsMethods));
    } else if (c == "nested") {
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(rec(Kv_slot_subslots, kPtr, a.add({rec(Kv_mod_doc, kPtr, "doc")})));
    } else if (c == "nested_max" || c == "nested_over_limit") {
        // Starts the innermost array. The over-limit case adds an empty array below it, which
        // brings no slot of its own, so just the depth can make a difference.
        std::vector<KvSlotRecord> inner = {rec(Kv_mod_doc, kPtr, "doc")};
        if (c == "nested_over_limit") inner.push_back(rec(Kv_slot_subslots, kPtr, a.add({})));
        KvSlotRecord *l4 = a.add(std::move(inner));
        // The state size sits in the third nested level and the doc string in the fourth, so both
        // can be seen on the module only if the whole chain was followed; l1 and l2 are mere
        // links.
        KvSlotRecord *l3 = a.add({num(Kv_mod_state_size, kNone, 53), rec(Kv_slot_subslots, kPtr, l4)});
        KvSlotRecord *l2 = a.add({rec(Kv_slot_subslots, kPtr, l3)});
        KvSlotRecord *l1 = a.add({rec(Kv_slot_subslots, kPtr, l2)});
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(rec(Kv_slot_subslots, kPtr, l1));
    } else if (c == "nested_old") {
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(rec(Kv_mod_slots, kPtr, a.addOld({oldPtr(Kv_mod_doc, "doc")})));
    } else if (c == "nested_old_max" || c == "nested_old_over_limit") {
        KvSlotEntry *innermost = a.addOld({oldPtr(Kv_mod_doc, "doc")});
        // One more two-field level around the innermost array passes the limit.
        if (c == "nested_old_over_limit") innermost = a.addOld({oldPtr(Kv_mod_slots, innermost)});
        KvSlotEntry *l3 = a.addOld({oldPtr(Kv_mod_slots, innermost)});
        // A two-field entry has a pointer as its sole value field, so the integer 53 travels as a
        // pointer that is not meant to be followed.
        KvSlotEntry *l2 = a.addOld({KvSlotEntry{Kv_mod_state_size, reinterpret_cast<void *>(53)},
                                    oldPtr(Kv_mod_slots, l3)});
        KvSlotEntry *l1 = a.addOld({oldPtr(Kv_mod_slots, l2)});
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(rec(Kv_mod_slots, kPtr, l1));
    } else if (c == "nested_pingpong") {
        // Alternates the two forms level by level as in the type case, here with the state size in
        // l3 and the doc string in l4.
        KvSlotRecord *l4 = a.add({rec(Kv_mod_doc, kPtr, "doc")});
        KvSlotEntry *l3 = a.addOld({KvSlotEntry{Kv_mod_state_size, reinterpret_cast<void *>(53)},
                                    oldPtr(Kv_slot_subslots, l4)});
        KvSlotRecord *l2 = a.add({rec(Kv_mod_slots, kPtr, l3)});
        KvSlotEntry *l1 = a.addOld({oldPtr(Kv_slot_subslots, l2)});
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(rec(Kv_mod_slots, kPtr, l1));
    } else if (c == "repeat_create") {
        // The three records are identical, so the repetition itself is what is tested, not a
        // conflict between values.
        for (int i = 0; i < 3; i++) out.push_back(fn(Kv_mod_create, kPtr, create_return_spec));
    } else if (c == "repeat_gil") {
        // The head built by module_from_slots already holds this id, which makes four lock records
        // with the same value.
        for (int i = 0; i < 3; i++) out.push_back(num(Kv_mod_gil, kPtr, 1));
    } else if (c == "repeat_exec") {
        // Running the function twice just sets exec_done again, so a repeat that is accepted does
        // no harm.
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
        out.push_back(fn(Kv_mod_exec, kNone, exec_mark_done));
    } else {
        return false;
    }
    return true;
}

KvObject *module_from_slots(KvObject *, KvObject *args) noexcept {
    const char *name;
    KvObject *spec;
    if (!KvArg_ParseTuple(args, "sO", &name, &spec)) return nullptr;
    Arrays a;
    std::vector<KvSlotRecord> body;
    KvObject *mod = nullptr;
    if (moduleCase(name, a, body)) {
        // Each module case starts with the ABI description and the lock slot, followed by the
        // records of the case.
        std::vector<KvSlotRecord> top = {rec(Kv_mod_abi, kPtr, &abiInfo), num(Kv_mod_gil, kPtr, 1)};
        top.insert(top.end(), body.begin(), body.end());
        mod = KvModule_FromSlotsAndSpec(a.add(std::move(top)), spec);
    }
    // mod is null for an unknown case and for a refusal by the runtime. The second has already set
    // an exception, which must be kept, so the message is written just when none is pending.
    if (!mod) {
        if (!KvErr_Occurred()) KvErr_Format(KvExc_SystemError, "bad case: %s", name);
        return nullptr;
    }
    // The creation cases can return the spec object, which need not be a module. Such an object
    // goes back as it is, since the steps below work on modules.
    if (!Kv_IS_TYPE(mod, &KvModule_Type) && !KvType_IsSubtype(Kv_TYPE(mod), &KvModule_Type)) return mod;
    Kv_ssize_t size;
    // The state size is published before execution, and the first step to fail stops the rest. The
    // new module is then released here, as nobody else owns it yet.
    if (KvModule_GetStateSize(mod, &size) < 0 ||
        KvModule_AddIntConstant(mod, "state_size", static_cast<int32_t>(size)) < 0 || KvModule_Exec(mod) < 0) {
        Kv_DECREF(mod);
        return nullptr;
    }
    return mod;
}

KvObject *module_from_gil_slot(KvObject *, KvObject *args) noexcept {
    int32_t id;
    KvObject *spec;
    if (!KvArg_ParseTuple(args, "lO", &id, &spec)) return nullptr;
    // The value is the integer 1: a slot whose value the runtime follows as a pointer or calls as
    // a function would read or jump to address 1.
    switch (static_cast<uint16_t>(id)) {
        case 1:  // creation and execution in the old numbering
        case 2:
        case Kv_mod_create:
        case Kv_mod_exec:
        case Kv_slot_subslots:
        case Kv_mod_slots:
        case Kv_mod_name:
        case Kv_mod_doc:
        case Kv_mod_methods:
        case Kv_mod_state_traverse:
        case Kv_mod_state_clear:
        case Kv_mod_state_free:
        case Kv_mod_abi:
            // Raised before the runtime is called. The id shown is the 16-bit one that the switch
            // tested, so 65537 is reported as slot 1.
            KvErr_Format(KvExc_ValueError, "module_from_gil_slot(): slot %d takes a pointer, not the integer 1",
                         static_cast<int>(static_cast<uint16_t>(id)));
            return nullptr;
        // Ids not listed above go on to the runtime, among them Kv_mod_gil and ids it may not
        // know.
        default:
            break;
    }
    Arrays a;
    // The id is narrowed just as in the switch, so the value that was tested is the one that goes
    // into the record.
    return KvModule_FromSlotsAndSpec(
        a.add({rec(Kv_mod_abi, kPtr, &abiInfo), num(static_cast<uint16_t>(id), kStatic | kPtr, 1)}), spec);
}

KvObject *module_from_null_slot(KvObject *, KvObject *args) noexcept {
    int32_t id;
    KvObject *spec;
    if (!KvArg_ParseTuple(args, "lO", &id, &spec)) return nullptr;
    // The trailing optional lock record must not name the lock slot a second time.
    unsigned gilId = (id == Kv_mp_length_legacy || id == Kv_mod_gil) ? Kv_slot_invalid : Kv_mod_gil;
    // The null record stands between a valid name and an optional lock record. When gilId is
    // Kv_slot_invalid, the optional flag is what lets the runtime pass over that last record.
    Arrays a;
    return KvModule_FromSlotsAndSpec(a.add({
                                         rec(Kv_mod_abi, kPtr, &abiInfo),
                                         rec(Kv_mod_name, kPtr, "mymod"),
                                         rec(static_cast<uint16_t>(id), kStatic | kPtr, nullptr),
                                         num(gilId, kOpt, 1),
                                     }),
                                     spec);
}

// Serves twice: as the list of functions added to the probe module, and as the method table that
// two module cases hand to the runtime. It has static storage, which the static flag in
// intptr_methods depends on.
KvMethodEntry slotsMethods[] = {
    {"type_from_slots", KV_CFUNC(type_from_slots), METH_ARGTUPLE, nullptr},
    {"module_from_gil_slot", KV_CFUNC(module_from_gil_slot), METH_ARGTUPLE, nullptr},
    {"type_from_null_slot", KV_CFUNC(type_from_null_slot), METH_ARGTUPLE, nullptr},
    {"type_from_null_spec_slot", KV_CFUNC(type_from_null_spec_slot), METH_ARGTUPLE, nullptr},
    {"module_from_slots", KV_CFUNC(module_from_slots), METH_ARGTUPLE, nullptr},
    {"module_from_null_slot", KV_CFUNC(module_from_null_slot), METH_ARGTUPLE, nullptr},
    {"type_from_base_slots", KV_CFUNC(type_from_base_slots), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions to the module being set up; -1 tells the caller that this failed.
int limitedprobe_init_slots(KvObject *m) noexcept { return KvModule_AddFunctions(m, slotsMethods) < 0 ? -1 : 0; }
