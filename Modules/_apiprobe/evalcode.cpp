// Modules/_apiprobe/evalcode.cpp: probes of _apiprobe's main table that compile source text,
// make and inspect code objects, evaluate code with explicit arguments, and fill and copy
// buffer descriptions. Most hand their arguments through, None standing for a null pointer.
#include "apiprobe.h"
#include "internal/eval_entry.h"

#include <initializer_list>

using namespace kv::apiprobe;

namespace {

// Probes the compiler, code objects, the evaluator and buffer descriptions through thin wrappers
// that parse arguments, call one runtime function and pass its result or its pending error back. A
// few probes do more: one flattens a tuple and a dict into the arrays the evaluator takes, and two
// are self-contained tests that return None or raise. The functions share no state and can be
// called in any order. They are reached only through the table at the end, which the last function
// hands out.
KvObject *compile_string(KvObject *, KvObject *obj) noexcept {
    if (!KvBytes_CheckExact(obj)) {
        KvErr_SetString(KvExc_ValueError, "Argument must be a bytes object");
        return nullptr;
    }
    const char *source = KvBytes_AsString(obj);
    if (!source) return nullptr;
    // No flags record is passed here, whereas compile_string_ex_flags builds one from its caller's
    // argument.
    return Kv_CompileStringExFlags(source, "<string>", Kv_file_input, nullptr, -1);
}

// The source comes in as bytes and the file name as text, and the start symbol and flags are
// passed on as plain integers without a range check.
KvObject *compile_string_ex_flags(KvObject *, KvObject *args) noexcept {
    const char *source, *filename;
    int start, flags;
    if (!KvArg_ParseTuple(args, "ysii", &source, &filename, &start, &flags)) return nullptr;
    KvCompileFlags record = {flags, 16};
    return Kv_CompileStringExFlags(source, filename, start, &record, -1);
}

KvObject *code_newempty(KvObject *, KvObject *args) noexcept {
    const char *filename, *funcname;
    int firstline;
    if (!KvArg_ParseTuple(args, "ssi:code_newempty", &filename, &funcname, &firstline)) return nullptr;
    // A null result stays null through the cast, so a failure reaches the caller with its error
    // still set.
    return reinterpret_cast<KvObject *>(KvCode_NewEmpty(filename, funcname, firstline));
}

KvObject *eval_code_ex(KvObject *, KvObject *args) noexcept {
    KvObject *code, *globals, *locals = nullptr, *posargs = nullptr, *kwargs = nullptr, *defaults = nullptr;
    KvObject *kwdefaults = nullptr, *closure = nullptr;
    // Only code and globals are required. The three O! slots demand a real tuple, dict and tuple,
    // so None is refused there, and a caller who wants to reach a later parameter passes an empty
    // container instead.
    if (!KvArg_ParseTuple(args, "OO|OO!O!O!OO:eval_code_ex", &code, &globals, &locals, &KvTuple_Type, &posargs,
                          &KvDict_Type, &kwargs, &KvTuple_Type, &defaults, &kwdefaults, &closure))
        return nullptr;
    // The list holds addresses so that the variables themselves are rewritten. posargs, kwargs and
    // defaults are left out because the parser has already refused None for them.
    for (KvObject **slot : {&code, &globals, &locals, &kwdefaults, &closure})
        if (*slot == Kv_None) *slot = nullptr;

    KvObject *const *argItems = nullptr;
    Kv_ssize_t argCount = 0;
    if (posargs) {
        KV_APIPROBE_ASSERT(KvTuple_Check(posargs));
        // The address of the first item lets the tuple's own storage serve as the argument array.
        // Nothing is copied, and the tuple stays alive through args for the whole call.
        argItems = &KvTuple_GET_ITEM(posargs, 0);
        argCount = KvTuple_GET_SIZE(posargs);
    }
    KvObject **pairs = nullptr;
    Kv_ssize_t pairCount = 0;
    if (kwargs && KvDict_GET_SIZE(kwargs) > 0) {
        Kv_ssize_t entries = KvDict_GET_SIZE(kwargs);
        // Keeps the byte count below from overflowing. With 8-byte pointers each entry needs 16
        // bytes, so the limit is KV_SSIZE_T_MAX / 16 entries.
        if (entries > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(KvObject *)) / 2) {
            KvErr_NoMemory();
            return nullptr;
        }
        pairs = static_cast<KvObject **>(KvMem_Malloc(sizeof(KvObject *) * 2 * entries));
        if (!pairs) {
            KvErr_NoMemory();
            return nullptr;
        }
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        // Keys and values alternate in one flat array: {"a": 1, "b": 2} becomes a, 1, b, 2 with
        // pairCount 2. The count is tested first, so the loop cannot write past the allocation.
        // The pointers are stored without taking references.
        while (pairCount < entries && KvDict_Next(kwargs, &pos, &key, &value)) {
            pairs[2 * pairCount] = key;
            pairs[2 * pairCount + 1] = value;
            pairCount++;
        }
    }
    KvObject *const *defItems = nullptr;
    Kv_ssize_t defCount = 0;
    if (defaults) {
        KV_APIPROBE_ASSERT(KvTuple_Check(defaults));
        defItems = &KvTuple_GET_ITEM(defaults, 0);
        defCount = KvTuple_GET_SIZE(defaults);
    }
    KvObject *result = KvEval_EvalCodeEx(code, globals, locals, argItems, static_cast<int>(argCount), pairs,
                                         static_cast<int>(pairCount), defItems, static_cast<int>(defCount),
                                         kwdefaults, closure);
    // The result is kept in a variable so that the array is freed after success and failure alike.
    // pairs is still null here when kwargs was absent or empty.
    KvMem_Free(pairs);
    return result;
}

/// True for an exact empty tuple; otherwise false with TypeError or ValueError set.
bool emptyNameTuple(KvObject *names, const char *notTuple, const char *notEmpty) noexcept {
    if (!KvTuple_CheckExact(names)) {
        KvErr_SetString(KvExc_TypeError, notTuple);
        return false;
    }
    if (KvTuple_GET_SIZE(names) != 0) {
        KvErr_SetString(KvExc_ValueError, notEmpty);
        return false;
    }
    return true;
}

// Checks a freshly made empty code object: its bytecode must be non-empty, and its variable, cell
// and free name tuples must all be empty. Each failure jumps to done with an error set.
KvObject *test_code_api(KvObject *, KvObject *) noexcept {
    KvCodeObj *code = KvCode_NewEmpty("_apiprobe", "dummy", 1);
    if (!code) return nullptr;
    // Declared before the first goto and set to null, so the cleanup can release them whichever
    // step failed.
    KvObject *bytes = nullptr, *names = nullptr;
    bool ok = false;
    bytes = KvCode_GetCode(code);
    if (!bytes) goto done;
    KV_APIPROBE_ASSERT(KvBytes_CheckExact(bytes));
    {
        // The enclosing block keeps size out of scope at done, because C++ rejects a goto that
        // jumps past an initialised variable into its scope.
        Kv_ssize_t size = KvObject_Size(bytes);
        if (size < 0) goto done;
        if (size == 0) {
            KvErr_SetString(KvExc_ValueError, "empty co_code");
            goto done;
        }
    }
    if (!(names = KvCode_GetVarnames(code))) goto done;
    if (!emptyNameTuple(names, "co_varnames not tuple", "non-empty co_varnames")) goto done;
    // Drops the checked tuple before names is reused; otherwise the next getter would overwrite
    // the pointer and leak it.
    Kv_CLEAR(names);
    if (!(names = KvCode_GetCellvars(code))) goto done;
    if (!emptyNameTuple(names, "co_cellvars not tuple", "non-empty co_cellvars")) goto done;
    Kv_CLEAR(names);
    if (!(names = KvCode_GetFreevars(code))) goto done;
    if (!emptyNameTuple(names, "co_freevars not tuple", "non-empty co_freevars")) goto done;
    ok = true;
done:
    // Success and failure both arrive here. names and bytes may be null, while code was checked at
    // the top, and only ok tells the two outcomes apart.
    Kv_XDECREF(names);
    Kv_XDECREF(bytes);
    Kv_DECREF(code);
    if (!ok) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *code_offset_to_line(KvObject *, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 2) {
        KvErr_SetString(KvExc_TypeError, "code_offset_to_line takes 2 arguments");
        return nullptr;
    }
    int32_t offset;
    // The offset is converted before the first argument is checked, so when both are wrong the
    // offset's error is the one reported.
    if (KvLong_AsInt32(args[1], &offset) < 0) return nullptr;
    if (!KvCode_Check(args[0])) {
        KvErr_SetString(KvExc_TypeError, "first arg must be a code object");
        return nullptr;
    }
    return KvLong_FromInt32(KvCode_Addr2Line(reinterpret_cast<KvCodeObj *>(args[0]), offset));
}

KvObject *gen_get_code(KvObject *, KvObject *gen) noexcept {
    // The check has to come before the cast below, which reinterprets the pointer without testing
    // it.
    if (!KvGen_Check(gen)) {
        KvErr_SetString(KvExc_TypeError, "argument must be a generator object");
        return nullptr;
    }
    return KvGen_GetCode(reinterpret_cast<KvGenObj *>(gen));
}

KvObject *make_memoryview_from_NULL_pointer(KvObject *, KvObject *) noexcept {
    KvBufferView info;
    // Describes one read-only byte at a null address. An error from either call goes straight back
    // to the caller.
    if (KvBuffer_FillInfo(&info, nullptr, nullptr, 1, 1, KvBUF_FULL_RO) < 0) return nullptr;
    return KvMemoryView_FromBuffer(&info);
}

KvObject *buffer_fill_info(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t size;
    int readonly, flags;
    if (!KvArg_ParseTuple(args, "s#ii:buffer_fill_info", &data, &size, &readonly, &flags)) return nullptr;
    KvBufferView info;
    if (KvBuffer_FillInfo(&info, nullptr, const_cast<char *>(data), size, readonly, flags) < 0) return nullptr;
    return KvMemoryView_FromBuffer(&info);
}

KvObject *getbuffer_with_null_view(KvObject *, KvObject *obj) noexcept {
    if (KvObject_GetBuffer(obj, nullptr, KvBUF_SIMPLE) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *buffer_size_from_format(KvObject *, KvObject *args) noexcept {
    const char *format;
    if (!KvArg_ParseTuple(args, "s:test_KvBuffer_SizeFromFormat", &format)) return nullptr;
    Kv_ssize_t size = KvBuffer_SizeFromFormat(format);
    // Only -1 means failure, so a size of 0 is a valid answer. The two assertions tie the value to
    // the error indicator: set with -1, clear with anything else.
    if (size == -1) {
        KV_APIPROBE_ASSERT(KvErr_Occurred());
        return nullptr;
    }
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    return KvLong_FromSsize_t(size);
}

KvObject *test_from_contiguous(KvObject *self, KvObject *) noexcept {
    // The fill value -1 is not among the values copied in, so a slot that was never written cannot
    // pass for a correct one.
    int32_t data[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t init[5] = {0, 1, 2, 3, 4};
    Kv_ssize_t shape[1] = {5};
    // A stride of two items is 8 bytes, so item i lands in data[2 * i]. Five items use slots 0, 2,
    // 4, 6 and 8, which is why the array has nine.
    Kv_ssize_t strides[1] = {2 * sizeof(int32_t)};
    KvBufferView view = {};
    view.data = data;
    // The length counts the items alone, 5 * 4 = 20 bytes, and not the 36 bytes they are spread
    // over.
    view.byte_len = sizeof init;
    view.itemsize = sizeof(int32_t);
    view.readonly = 1;
    view.ndim = 1;
    view.shape = shape;
    view.strides = strides;

    bool ok = KvBuffer_FromContiguous(&view, init, view.byte_len, 'C') >= 0;
    for (int i = 0; ok && i < 5; i++)
        if (data[2 * i] != i) ok = false;
    if (ok) {
        // The second pass starts at the last slot and steps backwards, so item i lands in data[8 -
        // 2 * i]: data[8] gets 0 and data[0] gets 4. It overwrites the first pass, and only
        // data[4] holds 2 both times.
        view.data = &data[8];
        strides[0] = -static_cast<Kv_ssize_t>(2 * sizeof(int32_t));
        ok = KvBuffer_FromContiguous(&view, init, view.byte_len, 'C') >= 0;
        for (int i = 0; ok && i < 5; i++)
            if (data[8 - 2 * i] != i) ok = false;
    }
    if (!ok) {
        // A failed copy leaves its own error, while a wrong value leaves none. Clearing first
        // makes both end in the same module error.
        KvErr_Clear();
        KvErr_SetString(probeState(self)->error, "test_from_contiguous: incorrect result");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// The flag of each entry must match the parameter list of its function: METH_VECTOR goes with an
// argument array and a count. Some exposed names differ from the C++ ones, such as
// KvBuffer_SizeFromFormat for buffer_size_from_format.
KvMethodEntry evalcodeMethods[] = {
    {"test_from_contiguous", KV_CFUNC(test_from_contiguous), METH_ZEROARGS, nullptr},
    {"getbuffer_with_null_view", KV_CFUNC(getbuffer_with_null_view), METH_ONEARG, nullptr},
    {"KvBuffer_SizeFromFormat", KV_CFUNC(buffer_size_from_format), METH_ARGTUPLE, nullptr},
    {"code_newempty", KV_CFUNC(code_newempty), METH_ARGTUPLE, nullptr},
    {"eval_code_ex", KV_CFUNC(eval_code_ex), METH_ARGTUPLE, nullptr},
    {"make_memoryview_from_NULL_pointer", KV_CFUNC(make_memoryview_from_NULL_pointer), METH_ZEROARGS, nullptr},
    {"buffer_fill_info", KV_CFUNC(buffer_fill_info), METH_ARGTUPLE, nullptr},
    {"Kv_CompileString", KV_CFUNC(compile_string), METH_ONEARG, nullptr},
    {"Kv_CompileStringExFlags", KV_CFUNC(compile_string_ex_flags), METH_ARGTUPLE, nullptr},
    {"gen_get_code", KV_CFUNC(gen_get_code), METH_ONEARG, nullptr},
    {"test_code_api", KV_CFUNC(test_code_api), METH_ZEROARGS, nullptr},
    {"code_offset_to_line", KV_CFUNC(code_offset_to_line), METH_VECTOR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the table instead of adding it to a module. No length goes with it, so the all-null last
// entry is what marks its end.
const KvMethodEntry *apiprobe_evalcode_methods() noexcept { return evalcodeMethods; }
