// Modules/_limitedprobe/codec.cpp: the name-replacing error handler and the conversions between
// text and the locale's encoding.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Preset into the size and error-position out-parameters, to see whether the call wrote them.
constexpr size_t kCanary = static_cast<size_t>(-123);

KvObject *codec_namereplace_errors(KvObject *, KvObject *exc) noexcept {
    KV_LIMITEDPROBE_ASSERT(exc != NULL);
    return KvCodec_NameReplaceErrors(exc);
}

// Only the pointer goes to Kv_DecodeLocale, so decoding ends at the first zero byte. The size
// parameter has two uses: the length on success, the reason on failure.
KvObject *decode_locale(KvObject *, KvObject *arg) noexcept {
    const char *data;
    Kv_ssize_t dataLen;
    if (!KvArg_Parse(arg, "y#", &data, &dataLen)) return nullptr;
    size_t size = kCanary;
    Kv_wchar *wide = Kv_DecodeLocale(data, &size);
    if (wide) {
        // Had the call left the preset in place, the next line would take -123 as the length of
        // the text.
        KV_LIMITEDPROBE_ASSERT(size != kCanary);
        KvObject *text = KvUnicode_FromWideChar(wide, static_cast<Kv_ssize_t>(size));
        KvMem_RawFree(wide);
        return text;
    }
    // With no buffer, size holds the reason: -1 is lack of memory, -2 is input that cannot be
    // decoded. Anything else is a SystemError showing the number, and an untouched preset would
    // print as -123.
    if (size == static_cast<size_t>(-1)) return KvErr_NoMemory();
    if (size == static_cast<size_t>(-2))
        KvErr_SetString(KvExc_RuntimeError, "decode error");
    else
        KvErr_Format(KvExc_SystemError, "unknown Kv_DecodeLocale() return value: %zd", static_cast<Kv_ssize_t>(size));
    return nullptr;
}

KvObject *encode_locale(KvObject *, KvObject *arg) noexcept {
    KvObject *text;
    if (!KvArg_Parse(arg, "U", &text)) return nullptr;
    Kv_wchar *wide = KvUnicode_AsWideCharString(text, nullptr);
    if (!wide) return nullptr;
    size_t errorPos = kCanary;
    char *encoded = Kv_EncodeLocale(wide, &errorPos);
    // Released before the outcome is looked at, so both paths are covered; errorPos is an index
    // and stays usable.
    KvMem_Free(wide);
    if (encoded) {
        // The reverse of decode_locale: here success must leave the preset alone, as only a
        // failure has a position to report.
        KV_LIMITEDPROBE_ASSERT(errorPos == kCanary);
        KvObject *bytes = KvBytes_FromString(encoded);
        KvMem_Free(encoded);
        return bytes;
    }
    // Tested ahead of the message, or lack of memory would be reported as an encode error at
    // pos=-1.
    if (errorPos == static_cast<size_t>(-1)) return KvErr_NoMemory();
    KV_LIMITEDPROBE_ASSERT(errorPos != kCanary);
    KvErr_Format(KvExc_RuntimeError, "encode error: pos=%zd", static_cast<Kv_ssize_t>(errorPos));
    return nullptr;
}

KvMethodEntry codecMethods[] = {
    {"codec_namereplace_errors", KV_CFUNC(codec_namereplace_errors), METH_ONEARG, nullptr},
    {"decode_locale", KV_CFUNC(decode_locale), METH_ONEARG, nullptr},
    {"encode_locale", KV_CFUNC(encode_locale), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_codec(KvObject *m) noexcept { return KvModule_AddFunctions(m, codecMethods) < 0 ? -1 : 0; }
