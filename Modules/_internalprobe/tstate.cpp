// Modules/_internalprobe/tstate.cpp: what the thread state knows of recursion and the native
// stack, the declared-stack interface, where addresses lie, and internal layout facts of objects,
// dicts, types and modules. Layouts are read through the internal headers.
#include "internalprobe.h"

#include <dlfcn.h>

#include <cstring>

#include "internal/dict.h"
#include "internal/gc.h"
#include "internal/gil.h"
#include "internal/import.h"
#include "internal/state.h"
#include "internal/typeslots.h"

using namespace kv::internalprobe;

namespace {

// Lets scripts look at the runtime from inside: recursion and stack limits, which library an
// address belongs to, and fields of objects, dicts, types and modules. The functions are
// independent of each other and meet only in the method table at the end, which is handed to the
// caller instead of being added to a module here. Several give a fixed answer, such as an empty
// list, None, False or a RuntimeError. Others change live state that outlasts the call, such as a
// type's version or a function's vectorcall pointer, so the order in which a script calls them can
// matter.
uintptr_t stackPointer() noexcept { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

KvObject *getRecursionDepth(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The state counts down what is left, so the depth is the difference: a limit of 1000 with 990
    // remaining gives 10.
    return KvLong_FromLong(tstate->recursion_limit - tstate->recursion_remaining);
}

KvObject *getCRecursionRemaining(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    // The address of a local stands for the current stack position.
    char here = 0;
    // The subtraction is unsigned and then read as signed, so a position below the soft limit
    // gives a negative distance.
    auto distance = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(&here) - tstate->c_stack_soft_limit);
    // In 32 bits, wrapping as the machine does rather than overflowing.
    auto units = static_cast<uint32_t>(distance >> 14);
    // Each 16384 bytes counts as 50 calls: 1 MiB above the soft limit is 64 units, so 3200. One
    // byte below the limit shifts to -1 and gives -50.
    return KvLong_FromLong(static_cast<int32_t>(units * 50u));
}

// Reports a frame address, which lies near the stack pointer but need not equal it.
KvObject *getStackPointer(KvObject *, KvObject *) noexcept { return KvLong_FromUnsignedLongLong(stackPointer()); }

// A fixed figure, equal to the unit of 1 << 14 that getCRecursionRemaining divides by.
KvObject *getStackMargin(KvObject *, KvObject *) noexcept { return KvLong_FromLong(16384); }

// Stops nothing; it succeeds at once so that callers can run.
KvObject *testStopTheWorld(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

// Case-insensitive comparison of n 16-bit units, ASCII letters only folding.
int compareNoCase16(const char16_t *a, const char16_t *b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        char16_t x = a[i], y = b[i];
        // Both sides are folded to lower case before the comparison, so the order of unequal units
        // is that of the folded values.
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return x < y ? -1 : 1;
        // The units are equal here, so a zero means both strings ended together before n.
        if (x == 0) return 0;
    }
    return 0;
}

// Whether the loaded file that holds address is the core library: its base name, without the
// "lib" that shared libraries carry here, begins with "kavrel".
bool inCoreLibrary(uintptr_t address) noexcept {
    Dl_info info{};
    // Address 0 is turned away before the lookup, and dladdr returns 0 when no loaded file holds
    // the address. Either way the answer is false, not an error.
    if (address == 0 || dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_fname == nullptr)
        return false;
    size_t length = std::strlen(info.dli_fname);
    // A path longer than 259 bytes counts as not the core library, whatever its base name.
    if (length < 1 || length > 259) return false;
    const char *base = std::strrchr(info.dli_fname, '/');
    // Without a slash the whole name is the base name.
    base = base ? base + 1 : info.dli_fname;
    // The "lib" test is case-sensitive, unlike the one for the rest of the name.
    if (std::strncmp(base, "lib", 3) == 0) base += 3;
    // At most six of the seven units are filled, so the text stays zero-terminated. A shorter base
    // name meets a zero early and compares unequal.
    char16_t wide[7] = {};
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into large
    // 16-bit values.
    for (size_t i = 0; i < 6 && base[i]; ++i) wide[i] = static_cast<char16_t>(static_cast<unsigned char>(base[i]));
    // Six units are compared, so this is a prefix test: "libKavrel-x.so" passes, "libkav.so" does
    // not.
    return compareNoCase16(wide, u"kavrel", 6) == 0;
}

// Returns a list with "kavrel" or "other" for each address, in input order. One item that does not
// convert fails the whole call.
KvObject *classifyStackAddresses(KvObject *, KvObject *args) noexcept {
    KvObject *addresses = nullptr;
    int flag = 0;
    if (!KvArg_ParseTuple(args, "O|p:classify_stack_addresses", &addresses, &flag)) return nullptr;
    // Any iterable is accepted; the result is a list or a tuple, which is why the item access
    // below picks between two macros. It is a new reference, released on each path out.
    KvObject *seq = KvSequence_Fast(addresses, "addresses must be iterable");
    if (seq == nullptr) return nullptr;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(seq);
    KvObject *result = KvList_New(n);
    if (result == nullptr) {
        Kv_DECREF(seq);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; ++i) {
        unsigned long long address = KvLong_AsUnsignedLongLong((KvList_Check(seq) ? KvList_GET_ITEM(seq, i) : KvTuple_GET_ITEM(seq, i)));
        // Any number could be a real address, so a failed conversion is told by the pending
        // exception and not by the value.
        KvObject *kind = KvErr_Occurred() ? nullptr
                                          : KvUnicode_FromString(inCoreLibrary(address) ? "kavrel" : "other");
        if (kind == nullptr) {
            // Slots from i onwards are still unfilled when the list is dropped here.
            Kv_DECREF(result);
            Kv_DECREF(seq);
            return nullptr;
        }
        // The list takes over the reference to kind, so it is not released here.
        KvList_SET_ITEM(result, i, kind);
    }
    Kv_DECREF(seq);
    return result;
}

KvObject *getJitCodeRanges(KvObject *, KvObject *) noexcept { return KvList_New(0); }
KvObject *getJitBackend(KvObject *, KvObject *) noexcept { Kv_RETURN_NONE; }

KvObject *gnuBacktraceUnwind(KvObject *, KvObject *) noexcept {
    // Raises on each call, so a caller can tell a missing unwinder from an empty trace.
    KvErr_SetString(KvExc_RuntimeError, "gnu_backtrace_unwind is not supported on this platform");
    return nullptr;
}

KvObject *manualFramePointerUnwind(KvObject *, KvObject *) noexcept {
    KvErr_SetString(KvExc_RuntimeError, "manual_frame_pointer_unwind is not supported on this platform");
    return nullptr;
}

KvObject *testTstateCapi(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = KvThreadState_Get();
    KV_INTERNALPROBE_ASSERT(tstate != nullptr);
    KvObject *dict = KvThreadState_GetDict();
    // The two accessors, one for the current thread and one for a given state, have to agree on
    // the same dictionary object.
    KV_INTERNALPROBE_ASSERT(dict != nullptr && dict == _KvThreadState_GetDict(tstate));
    Kv_RETURN_NONE;
}

// Declares two stacks that end at a local variable, refuses one too small, and returns to the
// system's bounds.
KvObject *testSetStackProtection(KvObject *, KvObject *) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KV_INTERNALPROBE_ASSERT(!KvErr_Occurred());
    // Remembered because neither declaring a stack nor resetting may alter the initial bounds.
    const uintptr_t initBase = tstate->c_stack_init_base, initTop = tstate->c_stack_init_top;
    char local = 0;
    // The stack grows downwards, so the declared region starts size bytes below this address and
    // ends at it.
    auto x = reinterpret_cast<uintptr_t>(&local);
    for (size_t size : {size_t{0xC000}, size_t{7654321}}) {
        int rc = KvUnstable_ThreadState_SetStackProtection(tstate, reinterpret_cast<void *>(x - size), size);
        KV_INTERNALPROBE_ASSERT(rc == 0 && !KvErr_Occurred());
        // The top has to be exactly start plus size, even for the odd size 7654321, so it may not
        // be rounded.
        KV_INTERNALPROBE_ASSERT(tstate->c_stack_top == x);
        KV_INTERNALPROBE_ASSERT(tstate->c_stack_hard_limit <= tstate->c_stack_soft_limit);
        // Together with the check above this gives hard limit <= soft limit < top, which leaves
        // usable room above the soft limit.
        KV_INTERNALPROBE_ASSERT(tstate->c_stack_soft_limit < tstate->c_stack_top);
    }
    // Five bytes cannot hold the margins, so this has to be refused with ValueError.
    int rc = KvUnstable_ThreadState_SetStackProtection(tstate, reinterpret_cast<void *>(x - 5), 5);
    KV_INTERNALPROBE_ASSERT(rc == -1 && KvErr_ExceptionMatches(KvExc_ValueError));
    // The error was expected; left pending, it would clash with the None returned below.
    KvErr_Clear();
    KvUnstable_ThreadState_ResetStackProtection(tstate);
    KV_INTERNALPROBE_ASSERT(tstate->c_stack_init_base == initBase && tstate->c_stack_init_top == initTop);
    Kv_RETURN_NONE;
}

bool hasValidInlineValues(KvObject *obj) noexcept {
    KvTypeObject *type = KV_TYPE(obj);
    // The flag comes first, because objects of other types have no inline values to read.
    if (!(type->tp_flags & Kv_TPFLAGS_INLINE_VALUES)) return false;
    // A type can provide inline values while those of this object are no longer valid.
    return kv::inlineValues(obj)->sv_valid != 0;
}

// Returns a tuple with one item for each entry of the type's shared keys, or None when the object
// has no valid inline values.
KvObject *getObjectDictValues(KvObject *, KvObject *obj) noexcept {
    if (!hasValidInlineValues(obj)) Kv_RETURN_NONE;
    // The cast relies on the check above: a type with inline values is taken to be a heap type,
    // which is where the shared keys are kept.
    auto *keys = reinterpret_cast<KvHeapType *>(KV_TYPE(obj))->heap_shared_keys;
    KV_INTERNALPROBE_ASSERT(keys != nullptr);
    Kv_ssize_t n = keys->kt_entrycount;
    KV_INTERNALPROBE_ASSERT(n >= 0);
    KvObject *values = KvTuple_New(n);
    if (values == nullptr) return nullptr;
    KvSplitValues *inlineVals = kv::inlineValues(obj);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        // The entry count comes from the type's keys and the capacity from this object, so the
        // index is bounded. With 5 keys and room for 4 values, the fifth reads as empty.
        KvObject *v = i < inlineVals->sv_capacity ? inlineVals->sv_values[i] : nullptr;
        if (v == nullptr) {
            // A tuple item cannot be null, so an empty slot shows as this text.
            v = KvUnicode_InternFromString("<NULL>");
            if (v == nullptr) {
                Kv_DECREF(values);
                return nullptr;
            }
        } else {
            // The object keeps its own reference, so the tuple needs another. The marker string
            // above already came with one.
            Kv_INCREF(v);
        }
        KvTuple_SET_ITEM(values, i, v);
    }
    return values;
}

KvObject *hasInlineValues(KvObject *, KvObject *obj) noexcept {
    KvTypeObject *type = KV_TYPE(obj);
    if (!(type->tp_flags & Kv_TPFLAGS_INLINE_VALUES)) Kv_RETURN_FALSE;
    // For a type with the flag, the size has to be a positive multiple of 8 and the dict has to be
    // managed; these hold for the type even when this object's values are no longer valid.
    KV_INTERNALPROBE_ASSERT(type->tp_basicsize > 0 && type->tp_basicsize % 8 == 0);
    KV_INTERNALPROBE_ASSERT(type->tp_flags & Kv_TPFLAGS_MANAGED_DICT);
    return KvBool_FromLong(hasValidInlineValues(obj));
}

KvObject *hasSplitTable(KvObject *, KvObject *obj) noexcept {
    // The dict check guards the cast, so anything that is not a dict gives False.
    return KvBool_FromLong(KvDict_Check(obj) && reinterpret_cast<KvDictObject *>(obj)->ma_splitvalues != nullptr);
}

// Refuses what is not a type instead of writing into it as if it were one.
KvObject *typeAssignSpecificVersion(KvObject *, KvObject *args) noexcept {
    KvObject *type = nullptr;
    int version = 0;
    if (!KvArg_ParseTuple(args, "Oi:type_assign_specific_version_unsafe", &type, &version)) return nullptr;
    // None raises SystemError, while any other object that is not a type raises TypeError.
    if (type == Kv_None) {
        KvErr_SetString(KvExc_SystemError, "type argument must not be None");
        return nullptr;
    }
    if (!KvType_Check(type)) {
        KvErr_Format(KvExc_TypeError, "expected a type, got %s", KV_TYPE(type)->tp_name);
        return nullptr;
    }
    auto *tp = reinterpret_cast<KvTypeObject *>(type);
    // An immutable type, the built-in ones among them, keeps the version the runtime gave it.
    if (tp->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        KvErr_Format(KvExc_TypeError, "expected a mutable type, got %s", tp->tp_name);
        return nullptr;
    }
    // The signed argument is reinterpreted as 32 unsigned bits, so -1 is stored as 0xFFFFFFFF.
    _KvType_SetVersion(tp, static_cast<uint32_t>(version));
    Kv_RETURN_NONE;
}

KvObject *getStaticBuiltinTypes(KvObject *, KvObject *) noexcept { return _KvStaticType_GetBuiltins(); }
KvObject *identifyTypeSlotWrappers(KvObject *, KvObject *) noexcept { return _KvType_GetSlotWrapperNames(); }
// The answer is False whatever object is passed.
KvObject *hasDeferredRefcount(KvObject *, KvObject *) noexcept { Kv_RETURN_FALSE; }

KvObject *getTrackedHeapSize(KvObject *, KvObject *) noexcept {
    // Reads the running counter of the current interpreter; no collection is started.
    return KvLong_FromInt64(KvInterpreterState_Get()->gc.heap_size);
}

KvObject *isStaticImmortal(KvObject *, KvObject *obj) noexcept {
    // The answer rests on the static flag bit alone; the reference count is not consulted.
    return KvBool_FromLong((obj->ob_lifeflags & KV_LIFEFLAG_STATIC) != 0);
}

KvObject *increfDecrefDelayed(KvObject *, KvObject *obj) noexcept {
    // The caller holds a reference during the call, so the pair leaves the count as it was and
    // cannot free the object.
    Kv_INCREF(obj);
    Kv_DECREF(obj);
    Kv_RETURN_NONE;
}

KvObject *getNextDictKeysVersion(KvObject *, KvObject *) noexcept {
    // Reads the next version without using it up, so two calls in a row can give the same number.
    return KvLong_FromUnsignedLong(KvInterpreterState_Get()->dict_next_keys_version);
}

// Ignores the callee and its arguments. It is installed by setVectorcallNop.
KvObject *vectorcallNop(KvObject *, KvObject *const *, size_t, KvObject *) noexcept { Kv_RETURN_NONE; }

KvObject *setVectorcallNop(KvObject *, KvObject *func) noexcept {
    // An exact type test, since the line below writes into the object as a KvFunctionObj.
    if (!Kv_IS_TYPE(func, &KvFunction_Type)) {
        KvErr_SetString(KvExc_TypeError, "expected function");
        return nullptr;
    }
    // Nothing here puts the old pointer back. From now on, calls made through it return None
    // without running the function's body.
    reinterpret_cast<KvFunctionObj *>(func)->vectorcall = vectorcallNop;
    Kv_RETURN_NONE;
}

// Refuses what is not a module instead of reading it as one.
KvObject *moduleGetGcHooks(KvObject *, KvObject *module) noexcept {
    if (module == Kv_None) {
        KvErr_SetString(KvExc_SystemError, "module argument must not be None");
        return nullptr;
    }
    if (!KvModule_Check(module)) {
        KvErr_Format(KvExc_TypeError, "expected a module, got %s", KV_TYPE(module)->tp_name);
        return nullptr;
    }
    auto *m = reinterpret_cast<KvModuleObject *>(module);
    KvObject *items[3] = {KvLong_FromVoidPtr(reinterpret_cast<void *>(m->state_traverse)),
                          KvLong_FromVoidPtr(reinterpret_cast<void *>(m->state_clear)),
                          KvLong_FromVoidPtr(reinterpret_cast<void *>(m->state_free))};
    // The tuple is built only if all three conversions worked; otherwise the exception of the
    // failed one is passed on.
    KvObject *result = items[0] && items[1] && items[2] ? KvTuple_FromArray(items, 3) : nullptr;
    // The tuple holds its own references, so the local ones go in either case. The null-tolerant
    // form is needed because a failed conversion leaves a null here.
    for (KvObject *item : items) Kv_XDECREF(item);
    return result;
}

KvObject *clearExtension(KvObject *, KvObject *args) noexcept {
    KvObject *name = nullptr, *filename = nullptr;
    if (!KvArg_ParseTuple(args, "OO:clear_extension", &name, &filename)) return nullptr;
    // The exception is already set on failure, so it is passed on unchanged.
    if (_KvImport_ClearExtension(name, filename) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Each flag has to match how the function reads its second parameter: those marked METH_ARGTUPLE
// parse a tuple, those marked METH_ONEARG use the object itself. The all-null entry ends the
// table.
KvMethodEntry methods[] = {
    {"get_recursion_depth", KV_CFUNC(getRecursionDepth), METH_ZEROARGS, nullptr},
    {"get_c_recursion_remaining", KV_CFUNC(getCRecursionRemaining), METH_ZEROARGS, nullptr},
    {"get_stack_pointer", KV_CFUNC(getStackPointer), METH_ZEROARGS, nullptr},
    {"get_stack_margin", KV_CFUNC(getStackMargin), METH_ZEROARGS, nullptr},
    {"test_stop_the_world", KV_CFUNC(testStopTheWorld), METH_ZEROARGS, nullptr},
    {"classify_stack_addresses", KV_CFUNC(classifyStackAddresses), METH_ARGTUPLE, nullptr},
    {"get_jit_code_ranges", KV_CFUNC(getJitCodeRanges), METH_ZEROARGS, nullptr},
    {"get_jit_backend", KV_CFUNC(getJitBackend), METH_ZEROARGS, nullptr},
    {"gnu_backtrace_unwind", KV_CFUNC(gnuBacktraceUnwind), METH_ZEROARGS, nullptr},
    {"manual_frame_pointer_unwind", KV_CFUNC(manualFramePointerUnwind), METH_ZEROARGS, nullptr},
    {"clear_extension", KV_CFUNC(clearExtension), METH_ARGTUPLE, nullptr},
    {"test_tstate_capi", KV_CFUNC(testTstateCapi), METH_ZEROARGS, nullptr},
    {"get_object_dict_values", KV_CFUNC(getObjectDictValues), METH_ONEARG, nullptr},
    {"has_inline_values", KV_CFUNC(hasInlineValues), METH_ONEARG, nullptr},
    {"has_split_table", KV_CFUNC(hasSplitTable), METH_ONEARG, nullptr},
    {"type_assign_specific_version_unsafe", KV_CFUNC(typeAssignSpecificVersion), METH_ARGTUPLE,
     "forcefully assign type->tp_version_tag"},
    {"get_static_builtin_types", KV_CFUNC(getStaticBuiltinTypes), METH_ZEROARGS, nullptr},
    {"identify_type_slot_wrappers", KV_CFUNC(identifyTypeSlotWrappers), METH_ZEROARGS, nullptr},
    {"has_deferred_refcount", KV_CFUNC(hasDeferredRefcount), METH_ONEARG, nullptr},
    {"get_tracked_heap_size", KV_CFUNC(getTrackedHeapSize), METH_ZEROARGS, nullptr},
    {"is_static_immortal", KV_CFUNC(isStaticImmortal), METH_ONEARG, nullptr},
    {"incref_decref_delayed", KV_CFUNC(increfDecrefDelayed), METH_ONEARG, nullptr},
    {"get_next_dict_keys_version", KV_CFUNC(getNextDictKeysVersion), METH_ZEROARGS,
     "get_next_dict_keys_version($module, /)\n--\n\n"},
    {"set_vectorcall_nop", KV_CFUNC(setVectorcallNop), METH_ONEARG, nullptr},
    {"module_get_gc_hooks", KV_CFUNC(moduleGetGcHooks), METH_ONEARG, nullptr},
    {"test_threadstate_set_stack_protection", KV_CFUNC(testSetStackProtection), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The table has static storage, so the pointer stays valid for the life of the program. Adding the
// entries to a module is left to the caller.
const KvMethodEntry *internalprobe_tstate_methods() noexcept { return methods; }
