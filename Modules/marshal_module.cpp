// Modules/marshal_module.cpp: the built-in `marshal` module over the serialisation core of
// Kavrel/marshal.cpp. dump serialises completely before it writes, so a value that cannot be
// serialised leaves the file untouched.

#include <string.h>

#include "Kavrel.h"
#include "marshal.h"

namespace kv::marshal {
// marshalLoad at the end of the chain calls this after its own checks. The parameter types must
// stay equal to those of the definition, because they are part of the name the linker looks for.
KvObject *loadFromReadable(KvObject *file, int allowCode) noexcept;
}

namespace kv {
namespace {

constexpr const char kModuleDoc[] =
    "This module contains functions that can read and write Kavrel values in\n"
    "a binary format. The format is specific to Kavrel, but independent of\n"
    "machine architecture issues.";

// Splits vectorcall arguments: `positional` gets at most maxPos values (the rest stay null),
// allow_code the keyword-only flag. 0 on success, -1 with TypeError.
int parseArgs(const char *fname, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, Kv_ssize_t minPos,
              Kv_ssize_t maxPos, KvObject **positional, int *allowCode) {
    // nargs counts positional values without the keyword ones. The check comes first so that the
    // copy loop below can rely on the range and no required slot is left null.
    if (nargs < minPos || nargs > maxPos) {
        // With three values dumps reports "takes from 1 to 2 positional arguments but 3 were
        // given"; loads, where both bounds are 1, reports "takes exactly 1 positional argument (0
        // given)" for an empty call.
        if (minPos != maxPos)
            KvErr_Format(KvExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given", fname,
                         minPos, maxPos, nargs);
        else
            KvErr_Format(KvExc_TypeError, "%s() takes exactly %zd positional argument%s (%zd given)", fname, minPos,
                         minPos == 1 ? "" : "s", nargs);
        return -1;
    }
    // The caller's array needs room for maxPos entries. The pointers are borrowed from args, and a
    // null marks an omitted optional value, which versionArg turns into the default.
    for (Kv_ssize_t i = 0; i < maxPos; ++i) positional[i] = i < nargs ? args[i] : nullptr;
    *allowCode = 1;
    // kwnames is null when the call has no keywords.
    Kv_ssize_t nkw = kwnames ? KvTuple_GET_SIZE(kwnames) : 0;
    for (Kv_ssize_t i = 0; i < nkw; ++i) {
        KvObject *name = KvTuple_GET_ITEM(kwnames, i);
        // allow_code is the one accepted name, so passing the version or the file by keyword ends
        // here with a TypeError.
        if (!_KvUnicode_EqualToASCIIString(name, "allow_code")) {
            KvErr_Format(KvExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname,
                         KvUnicode_AsUTF8(name));
            return -1;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames. For dumps(v,
        // 4, allow_code=False) nargs is 2 and the flag's value is args[2].
        int truth = KvObject_IsTrue(args[nargs + i]);
        // The truth test can run code of the object and fail; -1 then means that an exception is
        // already set.
        if (truth < 0) return -1;
        *allowCode = truth;
    }
    return 0;
}

// Turns the optional version argument into an int. The number is passed on without a range check
// here.
int versionArg(KvObject *v, int *out) {
    if (!v) {
        *out = Kv_MARSHAL_VERSION;
        return 0;
    }
    int r = KvLong_AsInt(v);
    // -1 is also a value the caller may pass, so the pending exception decides whether the
    // conversion failed.
    if (r == -1 && KvErr_Occurred()) return -1;
    *out = r;
    return 0;
}

// The left-to-right || matters: parseArgs must have filled pos before versionArg reads pos[1], and
// a failed parse leaves that slot unset.
KvObject *marshalDumps(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *pos[2];
    int allowCode, version;
    if (parseArgs("dumps", args, nargs, kwnames, 1, 2, pos, &allowCode) < 0 || versionArg(pos[1], &version) < 0)
        return nullptr;
    return _KvMarshal_DumpToBytes(pos[0], version, allowCode);
}

// Same scheme as marshalDumps, with the file in pos[1] and the version moved to pos[2]. The
// serialised bytes are held here for the length of the write call.
KvObject *marshalDump(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *pos[3];
    int allowCode, version;
    if (parseArgs("dump", args, nargs, kwnames, 2, 3, pos, &allowCode) < 0 || versionArg(pos[2], &version) < 0)
        return nullptr;
    KvObject *data = _KvMarshal_DumpToBytes(pos[0], version, allowCode);
    // The error of the serialiser is passed on, and write is not called at all.
    if (!data) return nullptr;
    // The result of the file's write method becomes the result of dump; if write raises, r is null
    // and that exception propagates. The bytes are released in both cases.
    KvObject *r = KvObject_CallMethod(pos[1], "write", "O", data);
    Kv_DECREF(data);
    return r;
}

// Reads straight from the memory of the argument through a buffer view, without building a bytes
// object first.
KvObject *marshalLoads(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *pos[1];
    int allowCode;
    if (parseArgs("loads", args, nargs, kwnames, 1, 1, pos, &allowCode) < 0) return nullptr;
    KvTypeObject *tp = KV_TYPE(pos[0]);
    // Asking the type first gives a message that names the offending type; tp_as_buf itself can be
    // null, so it is tested before the member behind it.
    if (!tp->tp_as_buf || !tp->tp_as_buf->bf_getbuffer) {
        KvErr_Format(KvExc_TypeError, "a bytes-like object is required, not '%.100s'", tp->tp_name);
        return nullptr;
    }
    KvBufferView view;
    // From here on the view is held and has to be released on every way out, which is why the
    // result is kept in r instead of being returned directly.
    if (KvObject_GetBuffer(pos[0], &view, KvBUF_SIMPLE) < 0) return nullptr;
    KvObject *r = _KvMarshal_LoadFromMemory(static_cast<const char *>(view.data), view.byte_len, allowCode);
    KvBuffer_Release(&view);
    return r;
}

// Checks the file object with a probe and then leaves the reading to loadFromReadable.
KvObject *marshalLoad(KvObject *, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *pos[1];
    int allowCode;
    if (parseArgs("load", args, nargs, kwnames, 1, 1, pos, &allowCode) < 0) return nullptr;
    // The file must be opened in binary mode: read(0) tells.
    KvObject *probe = KvObject_CallMethod(pos[0], "read", "i", 0);
    // An object without a usable read method fails here with the exception of the call itself.
    if (!probe) return nullptr;
    // A text file answers read(0) with a string. Since zero bytes were requested, the mismatch
    // shows up before any data is consumed.
    if (!KvBytes_Check(probe)) {
        // The message takes the type name from the probe, so the probe may be released only
        // afterwards.
        KvErr_Format(KvExc_TypeError, "file.read() returned not bytes but %.100s", KV_TYPE(probe)->tp_name);
        Kv_DECREF(probe);
        return nullptr;
    }
    Kv_DECREF(probe);
    return kv::marshal::loadFromReadable(pos[0], allowCode);
}

// The flags must agree with the four-parameter signatures above, since KV_CFUNC hides the real
// function type. The signature line in each text has to be kept in step with the limits given to
// parseArgs. The null entry ends the table.
KvMethodEntry marshalMethods[] = {
    {"dump", KV_CFUNC(marshalDump), METH_VECTOR | METH_KWARGS,
     "dump($module, value, file, version=version, /, *, allow_code=True)\n--\n\n"
     "Write the value on the open file.\n\n  value\n    Must be a supported type.\n  file\n"
     "    Must be a writeable binary file.\n  version\n    Indicates the data format that dump should use.\n"
     "  allow_code\n    Allow to write code objects.\n\n"
     "If the value has (or contains an object that has) an unsupported type, a\n"
     "ValueError exception is raised - but garbage data will also be written\n"
     "to the file. The object will not be properly read back by load()."},
    {"load", KV_CFUNC(marshalLoad), METH_VECTOR | METH_KWARGS,
     "load($module, file, /, *, allow_code=True)\n--\n\n"
     "Read one value from the open file and return it.\n\n  file\n    Must be readable binary file.\n"
     "  allow_code\n    Allow to load code objects.\n\n"
     "If no valid value is read (e.g. because the data has a different Kavrel\n"
     "version's incompatible marshal format), raise EOFError, ValueError or\n"
     "TypeError."},
    {"dumps", KV_CFUNC(marshalDumps), METH_VECTOR | METH_KWARGS,
     "dumps($module, value, version=version, /, *, allow_code=True)\n--\n\n"
     "Return the bytes object that would be written to a file by dump(value, file).\n\n"
     "  value\n    Must be a supported type.\n  version\n    Indicates the data format that dumps should use.\n"
     "  allow_code\n    Allow to write code objects.\n\n"
     "Raise a ValueError exception if value has (or contains an object that has) an\n"
     "unsupported type."},
    {"loads", KV_CFUNC(marshalLoads), METH_VECTOR | METH_KWARGS,
     "loads($module, bytes, /, *, allow_code=True)\n--\n\n"
     "Convert the bytes-like object to a value.\n\n  allow_code\n    Allow to load code objects.\n\n"
     "If no valid value is found, raise EOFError, ValueError or TypeError.  Extra\n"
     "bytes in the input are ignored."},
    {nullptr, nullptr, 0, nullptr},
};

// Publishes the same constant that versionArg uses as its default, so marshal.version tells which
// format an omitted version selects.
int marshalExec(KvObject *module) noexcept {
    return KvModule_AddIntConstant(module, "version", Kv_MARSHAL_VERSION);
}

KvABIInfo marshalAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

// marshalExec is reached through the exec slot, so it runs for each module object being set up.
// The multiple-interpreters entry declares support for a lock per interpreter, so shared mutable
// state added to this file would break that promise. The zero entry ends the list.
KvSlotEntry marshalSlots[] = {
    {Kv_mod_abi, &marshalAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(marshalExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef marshalModuleDef = {KvModuleDef_HEAD_INIT, "marshal", kModuleDoc, 0, marshalMethods, marshalSlots,
                                nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Hands back the definition; the constant is added later by the exec slot. C linkage keeps the
// name unmangled so that it can be found by name.
extern "C" KvObject *KvInit_marshal(void) noexcept { return KvModuleDef_Init(&kv::marshalModuleDef); }
