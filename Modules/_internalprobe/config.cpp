// Modules/_internalprobe/config.cpp: configuration records, the path settings, the locale
// conversions (whose out-parameters are checked against markers) and the allocator's
// diagnostics.
#include "internalprobe.h"

#include <cstring>

#include "internal/fileutils.h"
#include "internal/leak_check.h"
#include "internal/pathconfig.h"
#include "internal/state.h"
#include "internal/tracemalloc.h"
#include "tolvane/initconfig.h"

using namespace kv::internalprobe;

namespace {

KvObject *getConfigs(KvObject *, KvObject *) noexcept { return _Kv_GetConfigsAsDict(); }

// Without an argument number stays -1, and any negative number selects the current interpreter.
// Zero selects the main one, and a positive number raises NotImplementedError with the number as
// its text.
KvObject *getInterpSettings(KvObject *, KvObject *args) noexcept {
    int number = -1;
    if (!KvArg_ParseTuple(args, "|i:get_interp_settings", &number)) return nullptr;
    KvInterpreterState *interp;
    if (number < 0) {
        KvThreadState *tstate = _KvThreadState_GET();
        // With no current thread state there is no interpreter to follow, so the main one is used.
        interp = tstate ? tstate->interp : _KvInterpreterState_Main();
    } else if (number == 0) {
        interp = _KvInterpreterState_Main();
    } else {
        KvErr_Format(KvExc_NotImplementedError, "%d", number);
        return nullptr;
    }
    KvObject *settings = KvDict_New();
    if (settings == nullptr) return nullptr;
    KvObject *flags = KvLong_FromUnsignedLong(interp->feature_flags);
    // The dict keeps its own reference to flags, so the local one is dropped on success and on
    // failure alike. It may be null here, which the release below allows for.
    if (flags == nullptr || KvDict_SetItemString(settings, "feature_flags", flags) < 0 ||
        KvDict_SetItemString(settings, "own_gil", interp->own_gil ? Kv_True : Kv_False) < 0) {
        Kv_XDECREF(flags);
        Kv_DECREF(settings);
        return nullptr;
    }
    Kv_DECREF(flags);
    return settings;
}

KvObject *resetPathConfig(KvObject *, KvObject *) noexcept {
    _KvPathConfig_ClearGlobal();
    Kv_RETURN_NONE;
}

KvObject *normalizePath(KvObject *, KvObject *arg) noexcept {
    Kv_ssize_t size = 0;
    Kv_wchar *path = KvUnicode_AsWideCharString(arg, &size);
    if (path == nullptr) return nullptr;
    // The result is copied into a str before the buffer is freed, because the normalised path may
    // lie inside that buffer. The length -1 means up to the terminating null.
    KvObject *result = KvUnicode_FromWideChar(_Kv_normpath(path, size), -1);
    KvMem_Free(path);
    return result;
}

KvObject *getGetpathCodeobject(KvObject *, KvObject *) noexcept { return _Kv_Get_Getpath_CodeObject(); }

// Only the text is required: currentLocale defaults to 0 and errors to null. The result codes of
// the encoder become a bytes object or an exception, after a check of what each code left in the
// out-parameters.
KvObject *encodeLocale(KvObject *, KvObject *args) noexcept {
    KvObject *text = nullptr;
    int currentLocale = 0;
    const char *errors = nullptr;
    if (!KvArg_ParseTuple(args, "U|is", &text, &currentLocale, &errors)) return nullptr;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, nullptr);
    if (wide == nullptr) return nullptr;
    int handler = _Kv_GetErrorHandler(errors);
    // An address that is only compared and never read through. If str still equals it after the
    // call, the encoder did not write the parameter.
    char *const marker = reinterpret_cast<char *>(uintptr_t{0x1234});
    char *str = marker;
    // The negative numbers wrap to huge size_t values that no real length or position would reach,
    // so an untouched parameter can be recognised.
    size_t len = static_cast<size_t>(-456), pos = static_cast<size_t>(-123);
    int rc = _Kv_EncodeLocale(wide, &str, &len, &pos, currentLocale, handler);
    // Freed before the switch, so none of the return paths below has to do it.
    KvMem_Free(wide);
    switch (rc) {
        case 0: {
            KV_INTERNALPROBE_ASSERT(str != nullptr && str != marker);
            // Success must set the length but leave pos alone, which is why pos is expected to
            // hold its marker still.
            KV_INTERNALPROBE_ASSERT(len != static_cast<size_t>(-456) && pos == static_cast<size_t>(-123));
            KvObject *result = KvBytes_FromStringAndSize(str, static_cast<Kv_ssize_t>(len));
            // The encoder's buffer goes back through the raw allocator, unlike wide above; the
            // bytes object has its own copy by then.
            KvMem_RawFree(str);
            return result;
        }
        case -1:
            KV_INTERNALPROBE_ASSERT(str == nullptr && len == 0 && pos == 0);
            return KvErr_NoMemory();
        case -2:
            // Here pos must have been written, as it carries the position that the error message
            // reports.
            KV_INTERNALPROBE_ASSERT(str == nullptr && len == 0 && pos != static_cast<size_t>(-123));
            KvErr_Format(KvExc_RuntimeError, "encode error: pos=%zu", pos);
            return nullptr;
        case -3:
            KV_INTERNALPROBE_ASSERT(str == nullptr && len == 0 && pos == 0);
            KvErr_SetString(KvExc_ValueError, "unsupported error handler");
            return nullptr;
        default:
            KvErr_SetString(KvExc_SystemError, "unknown error code");
            return nullptr;
    }
}

// The bytes' own length is not passed: the text ends at its first null byte.
KvObject *decodeLocale(KvObject *, KvObject *args) noexcept {
    const char *data = nullptr;
    Kv_ssize_t size = 0;
    int currentLocale = 0;
    const char *errors = nullptr;
    if (!KvArg_ParseTuple(args, "y#|is", &data, &size, &currentLocale, &errors)) return nullptr;
    int handler = _Kv_GetErrorHandler(errors);
    // The same marker technique as in encodeLocale, with one size fewer: the decoder has no
    // separate position parameter.
    Kv_wchar *const marker = reinterpret_cast<Kv_wchar *>(uintptr_t{0x12345});
    Kv_wchar *wstr = marker;
    size_t wlen = static_cast<size_t>(-123);
    int rc = _Kv_DecodeLocale(data, &wstr, &wlen, currentLocale, handler);
    switch (rc) {
        case 0: {
            // All three conditions matter: a buffer was handed over, it is not the marker, and its
            // length was written.
            KV_INTERNALPROBE_ASSERT(wstr != nullptr && wstr != marker && wlen != static_cast<size_t>(-123));
            KvObject *result = KvUnicode_FromWideChar(wstr, static_cast<Kv_ssize_t>(wlen));
            KvMem_RawFree(wstr);
            return result;
        }
        case -1:
            KV_INTERNALPROBE_ASSERT(wstr == nullptr && wlen == 0);
            return KvErr_NoMemory();
        case -2:
            // On a decoding error wlen holds the position of the failure and not a length, so it
            // is checked against its marker and then printed as pos.
            KV_INTERNALPROBE_ASSERT(wstr == nullptr && wlen != static_cast<size_t>(-123));
            KvErr_Format(KvExc_RuntimeError, "decode error: pos=%zu", wlen);
            return nullptr;
        case -3:
            KV_INTERNALPROBE_ASSERT(wstr == nullptr && wlen == 0);
            KvErr_SetString(KvExc_ValueError, "unsupported error handler");
            return nullptr;
        default:
            KvErr_SetString(KvExc_SystemError, "unknown error code");
            return nullptr;
    }
}

KvObject *allocatorsName(KvObject *, KvObject *) noexcept {
    const char *name = _KvMem_GetCurrentAllocatorName();
    if (name == nullptr) {
        KvErr_SetString(KvExc_RuntimeError, "cannot get allocators name");
        return nullptr;
    }
    return KvUnicode_FromString(name);
}

// Turns the allocator's verdict into a result: None when the object is seen as freed,
// AssertionError when it is not.
KvObject *reportFreed(KvObject *op) noexcept {
    if (!_KvObject_IsFreed(op)) {
        KvErr_SetString(KvExc_AssertionError, "object is not seen as freed");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

// Reading behind a block or inside a freed one means something only under the debug allocator,
// which fills those bytes with known patterns; under any other the probe refuses.
bool debugAllocator(const char *probe) noexcept {
    const char *name = _KvMem_GetCurrentAllocatorName();
    // A missing name counts as length 0 and so is refused below.
    size_t n = name ? std::strlen(name) : 0;
    // Compares the last five characters: "malloc_debug" has 12, so the comparison starts at offset
    // 7. The length test comes first, as a shorter name would put the start before the string.
    if (n >= 5 && std::strcmp(name + n - 5, "debug") == 0) return true;
    KvErr_Format(KvExc_RuntimeError, "%s needs the debug memory allocator", probe);
    return false;
}

// Leaves the count alone when its low 32 bits are negative as a signed number, that is from
// 0x80000000 up; any other count becomes 1.
void setRefcountOne(KvObject *op) noexcept {
    if (static_cast<int32_t>(op->ob_refcount) >= 0) op->ob_refcount = 1;
}

// Hands a null pointer to the check itself, so the outcome rests entirely on how _KvObject_IsFreed
// treats null.
KvObject *checkNullIsFreed(KvObject *, KvObject *) noexcept { return reportFreed(nullptr); }

// A fresh block's type word was never written: any allocator gives it some value, which only the
// debug one makes recognisable. A block shorter than a header is read behind its end, which only
// the debug allocator's guard bytes make safe, so that probe refuses under any other.
KvObject *checkBlockIsFreed(const char *probe, size_t size) noexcept {
    // A block of full header size skips the allocator test, so the uninitialised probe runs under
    // any allocator.
    if (size < sizeof(KvObject) && !debugAllocator(probe)) return nullptr;
    auto *op = static_cast<KvObject *>(KvObject_Malloc(size));
    if (op == nullptr) return nullptr;
    setRefcountOne(op);
#ifdef KV_LEAK_CHECKED
    // The block is left allocated on purpose; the leak checker is told so.
    __lsan_ignore_object(op);
#endif
    return reportFreed(op);   // the block is not freed: the allocator's checks would object
}

KvObject *checkUninitializedIsFreed(KvObject *, KvObject *) noexcept {
    return checkBlockIsFreed("check_kvobject_uninitialized_is_freed", sizeof(KvObject));
}

// Half a header is allocated, so the rest of the header lies behind the block's end. With a
// 16-byte header the block has 8 bytes and the other 8 are beyond it.
KvObject *checkForbiddenBytesIsFreed(KvObject *, KvObject *) noexcept {
    return checkBlockIsFreed("check_kvobject_forbidden_bytes_is_freed", sizeof(KvObject) / 2);
}

KvObject *checkFreedIsFreed(KvObject *, KvObject *) noexcept {
    // Tested before the object is made, so a refusal leaves nothing to clean up.
    if (!debugAllocator("check_kvobject_freed_is_freed")) return nullptr;
    KvObject *op = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(&KvBaseObject_Type));
    if (op == nullptr) return nullptr;
    // Runs the deallocator directly, without going through the reference count. From here on op
    // points to released memory, and what follows depends on the debug allocator tested above.
    KV_TYPE(op)->tp_dealloc(op);
    setRefcountOne(op);
    return reportFreed(op);
}

KvObject *tracemallocGetTraceback(KvObject *, KvObject *args) noexcept {
    unsigned int domain = 0;
    KvObject *address = nullptr;
    if (!KvArg_ParseTuple(args, "IO", &domain, &address)) return nullptr;
    void *ptr = KvLong_AsVoidPtr(address);
    // Address 0 converts to a null pointer without any error, so the pending exception is tested
    // and not the pointer.
    if (KvErr_Occurred()) return nullptr;
    return _KvTraceMalloc_GetTraceback(domain, reinterpret_cast<uintptr_t>(ptr));
}

KvMethodEntry methods[] = {
    {"get_configs", KV_CFUNC(getConfigs), METH_ZEROARGS, nullptr},
    {"reset_path_config", KV_CFUNC(resetPathConfig), METH_ZEROARGS, nullptr},
    {"normalize_path", KV_CFUNC(normalizePath), METH_ONEARG, nullptr},
    {"get_getpath_codeobject", KV_CFUNC(getGetpathCodeobject), METH_ZEROARGS, nullptr},
    {"encode_locale", KV_CFUNC(encodeLocale), METH_ARGTUPLE, nullptr},
    {"decode_locale", KV_CFUNC(decodeLocale), METH_ARGTUPLE, nullptr},
    {"get_interp_settings", KV_CFUNC(getInterpSettings), METH_ARGTUPLE, nullptr},
    {"_KvTraceMalloc_GetTraceback", KV_CFUNC(tracemallocGetTraceback), METH_ARGTUPLE, nullptr},
    {"check_kvobject_forbidden_bytes_is_freed", KV_CFUNC(checkForbiddenBytesIsFreed), METH_ZEROARGS, nullptr},
    {"check_kvobject_freed_is_freed", KV_CFUNC(checkFreedIsFreed), METH_ZEROARGS, nullptr},
    {"check_kvobject_null_is_freed", KV_CFUNC(checkNullIsFreed), METH_ZEROARGS, nullptr},
    {"check_kvobject_uninitialized_is_freed", KV_CFUNC(checkUninitializedIsFreed), METH_ZEROARGS, nullptr},
    {"kvmem_getallocatorsname", KV_CFUNC(allocatorsName), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the file's static table, whose end is marked by the null entry and not by a separate
// count.
const KvMethodEntry *internalprobe_config_methods() noexcept { return methods; }
