// Objects/call.cpp: the call protocol. Two conventions meet here: vectorcall (an argument
// array, a count word and a tuple of keyword names) and tp_call (a tuple and a dict).
// Every result that crosses from a callee back to a caller is checked against the
// thread's error state, so a faulty callee shows up as SystemError at the call site.
// Arrays of up to kSmallStack slots live on the native stack; larger ones are borrowed
// from the memory domain.

#include "internal/call.h"

#include <cstdarg>
#include <cstdio>

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"


namespace kv {
namespace {

// Counts every slot, including a prepended first argument: first plus four arguments fit in 5
// slots, while a fifth argument makes 6 and moves the array to allocSlots.
constexpr Kv_ssize_t kSmallStack = 5;
// The leading space is needed because the overflow messages print this text straight after "kB)".
constexpr const char kCallSuffix[] = " while calling a Kavrel object";

// Entry points that take a tstate accept null for it. They go through here before anything reads a
// field such as current_exception.
KvThreadState *orCurrent(KvThreadState *tstate) noexcept { return tstate ? tstate : _KvThreadState_GET(); }

bool errorPending(KvThreadState *tstate) noexcept { return tstate->current_exception != nullptr; }

/// A block of n pointer slots from the memory domain, or null with MemoryError.
KvObject **allocSlots(KvThreadState *tstate, Kv_ssize_t n) noexcept {
    // The bound is tested before the multiplication, so the byte count cannot wrap. With 8-byte
    // pointers the largest accepted n is KV_SSIZE_T_MAX / 8. A negative n is refused first because
    // the cast would turn it into a huge size.
    if (n < 0 || static_cast<size_t>(n) > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(KvObject *)) {
        _KvErr_NoMemory(tstate);
        return nullptr;
    }
    auto *p = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(KvObject *)));
    if (!p) _KvErr_NoMemory(tstate);
    return p;
}

/// tp_call behind the native-stack guard, result checked.
KvObject *guardedTpCall(KvThreadState *tstate, KvTernaryFn call, KvObject *callable, KvObject *args,
                        KvObject *kwargs) noexcept {
    // When the guard refuses the call its error is already set, so null goes back directly and the
    // callee is never entered.
    if (stackGuard(tstate, kCallSuffix)) return nullptr;
    KvObject *result = call(callable, args, kwargs);
    return _Kv_CheckFunctionResult(tstate, callable, result, nullptr);
}

}  // namespace
}  // namespace kv

// ---- result validation and the not-callable error -------------------------------------

extern "C" KvObject *_Kv_CheckFunctionResult(KvThreadState *tstate, KvObject *callable, KvObject *result,
                                             const char *where) noexcept {
    // Two combinations pass unchanged: a result with no error pending, and null with an error
    // pending. The other two become SystemError and return null. The function takes over the
    // reference in result and either returns it or drops it. When callable is null, where must
    // name the culprit, since it is printed instead.
    tstate = kv::orCurrent(tstate);
    if (result == nullptr) {
        if (!kv::errorPending(tstate)) {
            if (callable)
                _KvErr_Format(tstate, KvExc_SystemError, "%R returned NULL without setting an exception",
                              callable);
            else
                _KvErr_Format(tstate, KvExc_SystemError, "%s returned NULL without setting an exception",
                              where);
        }
        return nullptr;
    }
    if (kv::errorPending(tstate)) {
        // The stray result is released here because the caller will only see null. The exception
        // that was already pending becomes the cause of the new SystemError, so the original
        // failure stays visible.
        Kv_DECREF(result);
        if (callable)
            _KvErr_FormatFromCauseOnThread(tstate, KvExc_SystemError,
                                           "%R returned a result with an exception set", callable);
        else
            _KvErr_FormatFromCauseOnThread(tstate, KvExc_SystemError,
                                           "%s returned a result with an exception set", where);
        return nullptr;
    }
    return result;
}

// Only sets the error and returns nothing, so each caller must return null itself. The TypeError
// is raised on both exits, whatever happens while looking for a hint.
extern "C" void _KvObject_RaiseNotCallable(KvThreadState *tstate, KvObject *callable) noexcept {
    tstate = kv::orCurrent(tstate);
    KvTypeObject *tp = KV_TYPE(callable);
    // A module named like the function it holds is a common slip ("import m; m()").
    if (tp == &KvModule_Type) {
        // Errors met while looking for the hint are cleared, so that they cannot replace or
        // accompany the TypeError. For a module m holding a callable m, the message ends with "Did
        // you mean: 'm.m(...)'?".
        kv::Ref name{KvModule_GetNameObject(callable)};
        if (!name) {
            _KvErr_Clear(tstate);
        } else {
            KvObject *attr = nullptr;
            if (KvObject_GetOptionalAttr(callable, name.get(), &attr) < 0) _KvErr_Clear(tstate);
            kv::Ref a{attr};
            // A same-named attribute without tp_call gives no hint and falls through to the plain
            // message. The Ref releases the attribute on either path.
            if (a && KV_TYPE(a.get())->tp_call) {
                _KvErr_Format(tstate, KvExc_TypeError, "'%.200s' object is not callable. Did you mean: '%U.%U(...)'?",
                              tp->tp_name, name.get(), name.get());
                return;
            }
        }
    }
    _KvErr_Format(tstate, KvExc_TypeError, "'%.200s' object is not callable", tp->tp_name);
}

// ---- keyword conversions --------------------------------------------------------------

extern "C" KvObject *_KvStack_AsDict(KvObject *const *values, KvObject *kwnames) noexcept {
    // Name i is paired with values[i], so the caller passes an array already advanced past its
    // positionals, as _KvObject_MakeTpCall does with args + nargs.
    Kv_ssize_t nkw = KvTuple_GET_SIZE(kwnames);
    return _KvDict_FromItems(KvTuple_ITEMS(kwnames), 1, values, 1, nkw);
}

// Builds one block laid out as a spare slot, nargs positionals, then one value per keyword, and
// returns a pointer to the first positional. With nargs 2 and 3 keywords that is 6 slots.
// Positionals are borrowed from args, while the values and the kwnames tuple are owned, so the
// result must go back through one of the two _KvStack_UnpackDict_Free functions and never straight
// to KvMem_Free.
extern "C" KvObject *const *_KvStack_UnpackDict(KvThreadState *tstate, KvObject *const *args, Kv_ssize_t nargs,
                                                KvObject *kwargs, KvObject **p_kwnames) noexcept {
    tstate = kv::orCurrent(tstate);
    Kv_ssize_t nkw = KvDict_Size(kwargs);
    constexpr Kv_ssize_t kMaxSlots = KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvObject *));
    // Written as a subtraction so that 1 + nargs + nkw is only computed once it is known not to
    // overflow.
    if (nkw < 0 || nargs > kMaxSlots - 1 - nkw) {
        _KvErr_NoMemory(tstate);
        return nullptr;
    }
    KvObject **block = kv::allocSlots(tstate, 1 + nargs + nkw);
    if (!block) return nullptr;
    KvObject *kwnames = KvTuple_New(nkw);
    if (!kwnames) {
        // No references are stored in the block yet, so freeing the memory is enough.
        KvMem_Free(block);
        return nullptr;
    }
    KvObject **stack = block + 1;
    for (Kv_ssize_t i = 0; i < nargs; i++) stack[i] = args[i];
    KvObject **kwstack = stack + nargs;
    // The str-ness of keys is tested once after the walk; the walk itself stays branchless.
    uint32_t keysAreStr = Kv_TPFLAGS_UNICODE_SUBCLASS;
    Kv_ssize_t pos = 0, i = 0;
    KvObject *key, *value;
    // The i < nkw test keeps the writes inside the block and the tuple, both sized from the
    // earlier count, even if the dict has more entries by now.
    while (i < nkw && KvDict_Next(kwargs, &pos, &key, &value)) {
        // The mask starts as the single str flag and keeps it only while each key's type has it.
        // One key of another type clears it for the rest of the walk.
        keysAreStr &= KV_TYPE(key)->tp_flags;
        // Name and value each get their own reference, so they stay alive during the call even if
        // the callee changes or empties the dict.
        KvTuple_SET_ITEM(kwnames, i, Kv_NEWREF(key));
        kwstack[i] = Kv_NEWREF(value);
        i++;
    }
    // A dict that shrank under us leaves trailing slots; keep them consistent.
    for (Kv_ssize_t j = i; j < nkw; j++) {
        // The free function drops one value per name in kwnames, so each slot needs a real object.
        // If 3 keywords were counted and only 2 visited, slot 2 gets the empty string object and
        // None.
        KvTuple_SET_ITEM(kwnames, j, Kv_NEWREF(_Kv_EMPTY_STR()));
        kwstack[j] = Kv_NEWREF(Kv_None);
    }
    if (!keysAreStr) {
        _KvErr_Format(tstate, KvExc_TypeError, "keywords must be strings");
        // By now the tuple and all value slots are filled, so the ordinary free function can undo
        // everything, including the names that were not strings.
        _KvStack_UnpackDict_Free(stack, nargs, kwnames);
        return nullptr;
    }
    *p_kwnames = kwnames;
    return stack;
}

// The number of values comes from the size of kwnames, so it must be read before that tuple is
// released. Positionals are left alone because the block only borrowed them.
extern "C" void _KvStack_UnpackDict_Free(KvObject *const *stack, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    Kv_ssize_t n = KvTuple_GET_SIZE(kwnames);
    for (Kv_ssize_t i = 0; i < n; i++) Kv_DECREF(stack[nargs + i]);
    _KvStack_UnpackDict_FreeNoDecRef(stack, kwnames);
}

// For a caller that has already disposed of the value references. The allocation starts one slot
// before stack, hence the step back by 1.
extern "C" void _KvStack_UnpackDict_FreeNoDecRef(KvObject *const *stack, KvObject *kwnames) noexcept {
    KvMem_Free(const_cast<KvObject **>(stack) - 1);
    Kv_DECREF(kwnames);
}

// ---- core dispatch --------------------------------------------------------------------

extern "C" KvVectorcallFn KvVectorcall_Function(KvObject *callable) noexcept {
    return kv::vectorcallFunction(callable);
}

// Turns an argument array into the tuple and dict that tp_call expects. The keywords parameter
// takes either convention: a dict is handed on as it is, while a tuple of names refers to values
// stored in args directly after the nargs positionals.
extern "C" KvObject *_KvObject_MakeTpCall(KvThreadState *tstate, KvObject *callable, KvObject *const *args,
                                          Kv_ssize_t nargs, KvObject *keywords) noexcept {
    tstate = kv::orCurrent(tstate);
    KvTernaryFn call = KV_TYPE(callable)->tp_call;
    if (!call) {
        _KvObject_RaiseNotCallable(tstate, callable);
        return nullptr;
    }
    kv::Ref argstuple{KvTuple_FromArray(args, nargs)};
    if (!argstuple) return nullptr;
    kv::Ref built;
    KvObject *kwdict = nullptr;
    // Null keywords also take this branch and leave kwdict null. An empty tuple of names matches
    // neither branch, so tp_call then receives null and not an empty dict.
    if (keywords == nullptr || KvType_FastSubclass(KV_TYPE(keywords), Kv_TPFLAGS_DICT_SUBCLASS)) {
        kwdict = keywords;
    } else if (KvTuple_GET_SIZE(keywords) != 0) {
        built.reset(_KvStack_AsDict(args + nargs, keywords));
        if (!built) return nullptr;
        kwdict = built.get();
    }
    KvObject *result = nullptr;
    // If the guard refuses, result stays null with an error pending, which the check below passes
    // through untouched.
    if (!kv::stackGuard(tstate, kv::kCallSuffix)) result = call(callable, argstuple.get(), kwdict);
    return _Kv_CheckFunctionResult(tstate, callable, result, nullptr);
}

extern "C" KvObject *_KvObject_VectorcallWithThread(KvThreadState *tstate, KvObject *callable,
                                                    KvObject *const *args, size_t nargsf,
                                                    KvObject *kwnames) noexcept {
    return kv::vectorcall(kv::orCurrent(tstate), callable, args, nargsf, kwnames);
}

extern "C" KvObject *KvObject_Vectorcall(KvObject *callable, KvObject *const *args, size_t nargsf,
                                         KvObject *kwnames) noexcept {
    return kv::vectorcall(_KvThreadState_GET(), callable, args, nargsf, kwnames);
}

extern "C" KvObject *_KvVectorcall_CallTupleDict(KvThreadState *tstate, KvVectorcallFn func, KvObject *callable,
                                                 KvObject *tuple, KvObject *kwargs) noexcept {
    tstate = kv::orCurrent(tstate);
    // Without keywords the tuple's own item array goes to func, with no copy. The offset flag is
    // left out there because the memory before the items belongs to the tuple and the callee must
    // not write to it.
    Kv_ssize_t nargs = KvTuple_GET_SIZE(tuple);
    // Checked like the keyword path: a native function that fails without an error, or returns
    // with one pending, must not pass for a success here either.
    if (kwargs == nullptr || KvDict_Size(kwargs) == 0)
        return _Kv_CheckFunctionResult(
            tstate, callable, func(callable, KvTuple_ITEMS(tuple), static_cast<size_t>(nargs), nullptr), nullptr);
    KvObject *kwnames = nullptr;
    KvObject *const *stack = _KvStack_UnpackDict(tstate, KvTuple_ITEMS(tuple), nargs, kwargs, &kwnames);
    if (!stack) return nullptr;
    // The flag may be set here because the unpacked block has a spare slot in front of stack.
    KvObject *result = func(callable, stack, static_cast<size_t>(nargs) | KV_VECTORCALL_OFFSET_FLAG, kwnames);
    // The block is released whether or not func succeeded, and only then is the result judged.
    _KvStack_UnpackDict_Free(stack, nargs, kwnames);
    return _Kv_CheckFunctionResult(tstate, callable, result, nullptr);
}

// Insists on vectorcall: unlike KvObject_Call it does not fall back to tp_call. A type without an
// offset and an object whose slot holds null both end in the TypeError. The pointer is copied out
// with memcpy because it sits at a byte offset inside the object.
extern "C" KvObject *KvVectorcall_Call(KvObject *callable, KvObject *tuple, KvObject *kwargs) noexcept {
    KvThreadState *tstate = _KvThreadState_GET();
    KvTypeObject *tp = KV_TYPE(callable);
    KvVectorcallFn func = nullptr;
    if (tp->tp_vectorcall_off > 0)
        std::memcpy(&func, reinterpret_cast<char *>(callable) + tp->tp_vectorcall_off, sizeof func);
    if (!func) {
        _KvErr_Format(tstate, KvExc_TypeError, "'%.200s' object does not support vectorcall", tp->tp_name);
        return nullptr;
    }
    return _KvVectorcall_CallTupleDict(tstate, func, callable, tuple, kwargs);
}

// Prefers vectorcall and falls back to tp_call. args must already be a tuple, since its size is
// read without a check further down; the public entry points that accept null or other objects
// test for that first.
extern "C" KvObject *_KvObject_CallWithThread(KvThreadState *tstate, KvObject *callable, KvObject *args,
                                              KvObject *kwargs) noexcept {
    tstate = kv::orCurrent(tstate);
    if (KvVectorcallFn func = kv::vectorcallFunction(callable))
        return _KvVectorcall_CallTupleDict(tstate, func, callable, args, kwargs);
    KvTernaryFn call = KV_TYPE(callable)->tp_call;
    if (!call) {
        _KvObject_RaiseNotCallable(tstate, callable);
        return nullptr;
    }
    return kv::guardedTpCall(tstate, call, callable, args, kwargs);
}

extern "C" KvObject *KvObject_Call(KvObject *callable, KvObject *args, KvObject *kwargs) noexcept {
    return _KvObject_CallWithThread(_KvThreadState_GET(), callable, args, kwargs);
}

// Takes the same path as KvObject_Call and does not require callable to be a native function.
extern "C" KvObject *KvCFunction_Call(KvObject *callable, KvObject *args, KvObject *kwargs) noexcept {
    return _KvObject_CallWithThread(_KvThreadState_GET(), callable, args, kwargs);
}

extern "C" KvObject *_KvObject_VectorcallDictWithThread(KvThreadState *tstate, KvObject *callable,
                                                        KvObject *const *args, size_t nargsf,
                                                        KvObject *kwargs) noexcept {
    tstate = kv::orCurrent(tstate);
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    KvVectorcallFn func = kv::vectorcallFunction(callable);
    // kwargs can be passed on unconverted because _KvObject_MakeTpCall accepts a dict or null as
    // its keywords.
    if (!func) return _KvObject_MakeTpCall(tstate, callable, args, nargs, kwargs);
    KvObject *result;
    if (kwargs == nullptr || KvDict_Size(kwargs) == 0) {
        // nargsf is passed on whole, so an offset flag set by the caller still describes the
        // caller's own array. In the other branch the positionals are copied, and the flag refers
        // to the new block's spare slot.
        result = func(callable, args, nargsf, nullptr);
    } else {
        KvObject *kwnames = nullptr;
        KvObject *const *stack = _KvStack_UnpackDict(tstate, args, nargs, kwargs, &kwnames);
        if (!stack) return nullptr;
        result = func(callable, stack, static_cast<size_t>(nargs) | KV_VECTORCALL_OFFSET_FLAG, kwnames);
        _KvStack_UnpackDict_Free(stack, nargs, kwnames);
    }
    return _Kv_CheckFunctionResult(tstate, callable, result, nullptr);
}

extern "C" KvObject *KvObject_VectorcallDict(KvObject *callable, KvObject *const *args, size_t nargsf,
                                             KvObject *kwargs) noexcept {
    return _KvObject_VectorcallDictWithThread(_KvThreadState_GET(), callable, args, nargsf, kwargs);
}

// ---- calls with an added first argument ---------------------------------------------------

extern "C" KvObject *_KvObject_CallWithFirst(KvThreadState *tstate, KvObject *callable, KvObject *first,
                                             KvObject *args, KvObject *kwargs) noexcept {
    // The array holds borrowed pointers only: first and args keep the objects alive for the call,
    // so cleanup frees memory and drops no references.
    tstate = kv::orCurrent(tstate);
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    KvObject *small[kv::kSmallStack];
    KvObject **stack = small;
    // Four tuple items plus first fill the native array exactly; five items need 6 slots and a
    // block.
    if (n + 1 > kv::kSmallStack) {
        stack = kv::allocSlots(tstate, n + 1);
        if (!stack) return nullptr;
    }
    stack[0] = first;
    for (Kv_ssize_t i = 0; i < n; i++) stack[i + 1] = KvTuple_GET_ITEM(args, i);
    // The count carries no offset flag, because nothing in front of stack[0] may be overwritten.
    KvObject *result = _KvObject_VectorcallDictWithThread(tstate, callable, stack, static_cast<size_t>(n + 1), kwargs);
    if (stack != small) KvMem_Free(stack);
    return result;
}

extern "C" KvObject *_KvObject_VectorcallWithFirst(KvThreadState *tstate, KvObject *callable, KvObject *first,
                                                   KvObject *const *args, size_t nargsf,
                                                   KvObject *kwnames) noexcept {
    // Puts first in front in the cheapest way available: through the caller's spare slot, as the
    // address of a single argument, or by copying the array.
    tstate = kv::orCurrent(tstate);
    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);
    if (nargsf & KV_VECTORCALL_OFFSET_FLAG) {
        // The slot before the array is ours for the call; the caller gets it back intact.
        KvObject **newargs = const_cast<KvObject **>(args) - 1;
        // With args holding a and b, newargs becomes first, a, b and the count goes from 2 to 3,
        // without copying. Keyword values follow the positionals in the same array, so they stay
        // in place too.
        KvObject *saved = newargs[0];
        newargs[0] = first;
        // The flag is not passed further, since the one spare slot is now in use. The old content
        // is put back after success and failure alike.
        KvObject *result = kv::vectorcall(tstate, callable, newargs, static_cast<size_t>(nargs + 1), kwnames);
        newargs[0] = saved;
        return result;
    }
    // Keyword values have to be copied but are not part of the count. With 2 positionals and 3
    // names, total is 5, the array needs 6 slots, and the callee is told 3.
    Kv_ssize_t total = nargs + (kwnames ? KvTuple_GET_SIZE(kwnames) : 0);
    // args may be null here, as it is when _KvObject_CallMethodByFormat gets an empty format. An
    // empty kwnames tuple is replaced by null.
    if (total == 0) return kv::vectorcall(tstate, callable, &first, 1, nullptr);
    KvObject *small[kv::kSmallStack];
    KvObject **stack = small;
    if (total + 1 > kv::kSmallStack) {
        stack = kv::allocSlots(tstate, total + 1);
        if (!stack) return nullptr;
    }
    stack[0] = first;
    for (Kv_ssize_t i = 0; i < total; i++) stack[i + 1] = args[i];
    KvObject *result = kv::vectorcall(tstate, callable, stack, static_cast<size_t>(nargs + 1), kwnames);
    if (stack != small) KvMem_Free(stack);
    return result;
}

// ---- the native-stack guard's slow path ----------------------------------------------------

extern "C" int _Kv_CheckRecursiveCall(KvThreadState *tstate, const char *where) noexcept {
    // The address of a local stands in for the stack pointer. The stack is taken to grow
    // downwards, so a smaller sp means deeper nesting.
    char here;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
    if (!tstate) return 0;
    if (!where) where = "";
    int usedKb = static_cast<int32_t>(tstate->c_stack_top - sp) / 1024;
    // Expects a caller that has already found the stack running low, because any sp at or above
    // the hard limit is reported as an overflow. With a hard limit of 0x100000, sp 0x100000 raises
    // RecursionError, 0xFC000 to 0xFFFFF is fatal, and 0xFBFFF returns 0.
    if (sp >= tstate->c_stack_hard_limit) {
        // While a stack overflow is already being raised, the handlers get the headroom.
        if (tstate->recursion_headroom) return 0;
        // Set only while the error is built. If formatting makes guarded calls of its own, they
        // are let through above and do not start a second overflow report.
        tstate->recursion_headroom = 1;
        _KvErr_Format(tstate, KvExc_RecursionError, "Stack overflow (used %d kB)%s", usedKb, where);
        tstate->recursion_headroom = 0;
        return -1;
    }
    // Within one unit below the hard limit no handler could run: stopping is the only safe
    // answer. Further below, the thread runs on a stack these bounds do not describe.
    if (sp >= tstate->c_stack_hard_limit - 16 * 1024) {
        // snprintf cuts the text at 79 characters, so a long where cannot overrun the buffer.
        char msg[80];
        snprintf(msg, sizeof msg, "Unrecoverable stack overflow (used %d kB)%s", usedKb, where);
        _Kv_FatalErrorFunc("_Kv_CheckRecursiveCall", msg);
    }
    return 0;
}

// ---- convenience calls ----------------------------------------------------------------------

extern "C" KvObject *KvObject_CallNoArgs(KvObject *callable) noexcept {
    if (!callable) return kv::nullArgument();
    return kv::vectorcall(_KvThreadState_GET(), callable, nullptr, 0, nullptr);
}

extern "C" KvObject *KvObject_CallOneArg(KvObject *callable, KvObject *arg) noexcept {
    if (!callable) return kv::nullArgument();
    // The empty slot in front lets the callee prepend an argument in place, as
    // _KvObject_VectorcallWithFirst does, and avoid a copy.
    KvObject *stack[2] = {nullptr, arg};
    return kv::vectorcall(_KvThreadState_GET(), callable, stack + 1, 1 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
}

extern "C" KvObject *KvObject_CallObject(KvObject *callable, KvObject *args) noexcept {
    if (!callable) return kv::nullArgument();
    KvThreadState *tstate = _KvThreadState_GET();
    // Null args means a call without arguments. Anything else must be a tuple, because the code
    // below reads its size and items unchecked.
    if (args == nullptr) return kv::vectorcall(tstate, callable, nullptr, 0, nullptr);
    if (!KvTuple_Check(args)) {
        _KvErr_Format(tstate, KvExc_TypeError, "argument list must be a tuple");
        return nullptr;
    }
    return _KvObject_CallWithThread(tstate, callable, args, nullptr);
}

extern "C" KvObject *KvEval_CallObjectWithKeywords(KvObject *callable, KvObject *args, KvObject *kwargs) noexcept {
    if (!callable) return kv::nullArgument();
    KvThreadState *tstate = _KvThreadState_GET();
    if (args != nullptr && !KvTuple_Check(args)) {
        _KvErr_Format(tstate, KvExc_TypeError, "argument list must be a tuple");
        return nullptr;
    }
    if (kwargs != nullptr && !KvType_FastSubclass(KV_TYPE(kwargs), Kv_TPFLAGS_DICT_SUBCLASS)) {
        _KvErr_Format(tstate, KvExc_TypeError, "keyword list must be a dictionary");
        return nullptr;
    }
    // Null args cannot go to _KvObject_CallWithThread, which needs a tuple. The array form accepts
    // no positionals together with keywords.
    if (args == nullptr) return _KvObject_VectorcallDictWithThread(tstate, callable, nullptr, 0, kwargs);
    return _KvObject_CallWithThread(tstate, callable, args, kwargs);
}

namespace kv {
namespace {

/// Values built from a format into `small` (or a block); null with the error set.
/// One built tuple is spread into its items by the caller.
struct BuiltArgs {
    KvObject *small[kSmallStack];
    // Stays null for an empty format and after a failed build. The destructor then has nothing to
    // release, and callers must test it before calling args().
    KvObject **stack = nullptr;
    // Number of owned references in stack, which the destructor drops.
    Kv_ssize_t n = 0;

    int build(const char *format, va_list va) noexcept {
        // A null or empty format counts as success with no arguments, so success does not imply
        // that stack is set.
        if (!format || !*format) return 0;
        stack = _Kv_VaBuildStack(small, format, va, &n);
        return stack ? 0 : -1;
    }
    /// The arguments to pass: one tuple becomes its items.
    KvObject *const *args(Kv_ssize_t *count) const noexcept {
        // A single built tuple (1, 2) is passed as two arguments, and an empty one as none. With
        // two or more values, tuples among them are passed whole. The returned items are borrowed
        // from the tuple, so this object must outlive the call.
        if (n == 1 && KvTuple_Check(stack[0])) {
            *count = KvTuple_GET_SIZE(stack[0]);
            return KvTuple_ITEMS(stack[0]);
        }
        *count = n;
        return stack;
    }
    ~BuiltArgs() {
        if (!stack) return;
        // Walks the built values and not the spread items: a tuple that became several arguments
        // is still one reference here.
        for (Kv_ssize_t i = 0; i < n; i++) Kv_DECREF(stack[i]);
        if (stack != small) KvMem_Free(stack);
    }
};

}  // namespace
}  // namespace kv

extern "C" KvObject *_KvObject_CallByFormat(KvThreadState *tstate, KvObject *callable, const char *format,
                                            va_list va) noexcept {
    tstate = kv::orCurrent(tstate);
    if (!callable) return kv::nullArgument();
    // Being a local, it is destroyed only after the return expression has been evaluated, which
    // keeps the arguments alive throughout the call.
    kv::BuiltArgs built;
    if (built.build(format, va) < 0) return nullptr;
    Kv_ssize_t n = 0;
    KvObject *const *args = built.stack ? built.args(&n) : nullptr;
    return kv::vectorcall(tstate, callable, args, static_cast<size_t>(n), nullptr);
}

extern "C" KvObject *KvObject_CallFunction(KvObject *callable, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = _KvObject_CallByFormat(_KvThreadState_GET(), callable, format, va);
    va_end(va);
    return result;
}

// Behaves exactly like KvObject_CallFunction.
extern "C" KvObject *KvEval_CallFunction(KvObject *callable, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = _KvObject_CallByFormat(_KvThreadState_GET(), callable, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *_KvObject_CallFunction_SizeT(KvObject *callable, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = _KvObject_CallByFormat(_KvThreadState_GET(), callable, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *_KvObject_CallMethodByFormat(KvThreadState *tstate, KvObject *obj, KvObject *name,
                                                  const char *format, va_list va) noexcept {
    tstate = kv::orCurrent(tstate);
    KvObject *method = nullptr;
    // A non-zero return means method is a plain function that still needs obj as its first
    // argument. Otherwise method can be called without it.
    int unbound = _KvObject_GetMethod(obj, name, &method);
    if (!method) return nullptr;
    // Owns the method reference until after the call, including on the early returns.
    kv::Ref callable{method};
    // Tested before the format is processed, so no arguments are built for an attribute that
    // cannot be called.
    if (!KV_TYPE(method)->tp_call) {
        _KvErr_Format(tstate, KvExc_TypeError, "attribute of type '%.200s' is not callable",
                      KV_TYPE(method)->tp_name);
        return nullptr;
    }
    kv::BuiltArgs built;
    if (built.build(format, va) < 0) return nullptr;
    Kv_ssize_t n = 0;
    KvObject *const *args = built.stack ? built.args(&n) : nullptr;
    // n carries no offset flag, so the callee copies the arguments and does not write before the
    // array. That matters because args may point into the items of a tuple.
    if (unbound) return _KvObject_VectorcallWithFirst(tstate, method, obj, args, static_cast<size_t>(n), nullptr);
    return kv::vectorcall(tstate, method, args, static_cast<size_t>(n), nullptr);
}

namespace kv {
namespace {
KvObject *callMethodByText(KvObject *obj, const char *name, const char *format, va_list va) noexcept {
    if (!obj || !name) return nullArgument();
    // Holds the temporary name object until the lookup and the call are finished.
    Ref nameObj{KvUnicode_FromString(name)};
    if (!nameObj) return nullptr;
    return _KvObject_CallMethodByFormat(_KvThreadState_GET(), obj, nameObj.get(), format, va);
}
}  // namespace
}  // namespace kv

extern "C" KvObject *KvObject_CallMethod(KvObject *obj, const char *name, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = kv::callMethodByText(obj, name, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *KvEval_CallMethod(KvObject *obj, const char *name, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = kv::callMethodByText(obj, name, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *_KvObject_CallMethod_SizeT(KvObject *obj, const char *name, const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *result = kv::callMethodByText(obj, name, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *_KvObject_CallMethod(KvObject *obj, KvObject *name, const char *format, ...) noexcept {
    // Rejected before va_start, so this return needs no va_end.
    if (!obj || !name) return kv::nullArgument();
    va_list va;
    va_start(va, format);
    KvObject *result = _KvObject_CallMethodByFormat(_KvThreadState_GET(), obj, name, format, va);
    va_end(va);
    return result;
}

extern "C" KvObject *_KvObject_CallMethodId(KvObject *obj, KvIdentifierRecord *id, const char *format, ...) noexcept {
    if (!obj || !id) return kv::nullArgument();
    // Unlike the name built in callMethodByText, this one is not released here.
    KvObject *name = _KvUnicode_FromId(id);
    if (!name) return nullptr;
    va_list va;
    va_start(va, format);
    KvObject *result = _KvObject_CallMethodByFormat(_KvThreadState_GET(), obj, name, format, va);
    va_end(va);
    return result;
}

namespace kv {
namespace {
/// Calls callable with [first?] + the null-terminated objects of va.
KvObject *callWithObjList(KvThreadState *tstate, KvObject *callable, KvObject *first, va_list va) noexcept {
    // The list is walked twice, once to count and once to fill, and a va_list cannot be rewound,
    // so counting uses a copy. A null among the intended arguments ends the list early.
    va_list count;
    va_copy(count, va);
    Kv_ssize_t n = first ? 1 : 0;
    while (va_arg(count, KvObject *) != nullptr) n++;
    va_end(count);
    KvObject *small[kSmallStack];
    KvObject **stack = small;
    if (n > kSmallStack) {
        stack = allocSlots(tstate, n);
        if (!stack) return nullptr;
    }
    // i starts at 1 when first is present. For first, a, b and the closing null, n is 3 and the
    // loop reads two arguments, never the terminator.
    Kv_ssize_t i = 0;
    if (first) stack[i++] = first;
    for (; i < n; i++) stack[i] = va_arg(va, KvObject *);
    KvObject *result = vectorcall(tstate, callable, stack, static_cast<size_t>(n), nullptr);
    if (stack != small) KvMem_Free(stack);
    return result;
}
}  // namespace
}  // namespace kv

// first comes before callable in this signature, the reverse of callWithObjList, and null means
// nothing is prepended.
extern "C" KvObject *_KvObject_CallObjArgList(KvThreadState *tstate, KvObject *first, KvObject *callable,
                                              va_list va) noexcept {
    tstate = kv::orCurrent(tstate);
    if (!callable) return kv::nullArgument();
    return kv::callWithObjList(tstate, callable, first, va);
}

extern "C" KvObject *KvObject_CallFunctionObjArgs(KvObject *callable, ...) noexcept {
    va_list va;
    va_start(va, callable);
    KvObject *result = _KvObject_CallObjArgList(_KvThreadState_GET(), nullptr, callable, va);
    va_end(va);
    return result;
}

extern "C" KvObject *KvObject_CallMethodObjArgs(KvObject *obj, KvObject *name, ...) noexcept {
    if (!obj || !name) return kv::nullArgument();
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *method = nullptr;
    int unbound = _KvObject_GetMethod(obj, name, &method);
    if (!method) return nullptr;
    kv::Ref callable{method};
    va_list va;
    va_start(va, name);
    // An already bound method carries its object, so adding obj as well would pass it twice.
    KvObject *result = kv::callWithObjList(tstate, method, unbound ? obj : nullptr, va);
    va_end(va);
    return result;
}

extern "C" KvObject *KvObject_VectorcallMethod(KvObject *name, KvObject *const *args, size_t nargsf,
                                               KvObject *kwnames) noexcept {
    // args[0] is the object the method is looked up on and is included in the count of nargsf, so
    // that count must be at least 1.
    if (!name || !args || !args[0]) return kv::nullArgument();
    KvThreadState *tstate = _KvThreadState_GET();
    KvObject *method = nullptr;
    int unbound = _KvObject_GetMethod(args[0], name, &method);
    if (!method) return nullptr;
    kv::Ref callable{method};
    // With args holding self and x and a count of 2, an unbound method receives both, while a
    // bound one receives only x with a count of 1. Subtracting 1 from nargsf changes the count and
    // leaves the flag bit alone, as the count is not zero.
    if (unbound) {
        // The slot before args[0] is not ours to lend.
        return kv::vectorcall(tstate, method, args, nargsf & ~KV_VECTORCALL_OFFSET_FLAG, kwnames);
    }
    // args[0] becomes the spare slot of the onward call, so the flag may stay.
    return kv::vectorcall(tstate, method, args + 1, nargsf - 1, kwnames);
}
