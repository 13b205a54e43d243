// Objects/unicode_encoding_fs.cpp: the locale codec, the file-system codec of each
// interpreter, the two path-argument converters and the start-up step that canonicalises
// the configured codec names.

#include <cstring>

#include "internal/codecs.h"
#include "internal/fileutils.h"
#include "internal/pathconfig.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"


namespace kv {
namespace {

// Converts text and paths between str objects and the bytes a C library call takes or returns. The
// file-system functions read the interpreter's codec record: a UTF-8 record goes straight to the
// UTF-8 codec, another named codec goes through the general codec call, and without a usable
// record the work falls to the locale functions. The argument converters build on those functions
// and refuse embedded nulls. Start-up first replaces the configured encoding by the codec's own
// name, then fills the record, and for the main interpreter also publishes separate copies in
// process-wide globals.
constexpr int kConverterCleanup = 0x20000;

/// The C runtime's locale when asked, or when the legacy Windows file-system mode is on
/// without UTF-8 mode; UTF-8 otherwise.
int useCurrentLocale(int current_locale) noexcept {
    // An explicit request for the locale wins before the preconfiguration is read. The test for
    // UTF-8 mode is below 1, so a negative value counts as off just like 0.
    if (current_locale) return 1;
    const KvPreConfig &pre = _KvRuntime.preconfig;
    return pre.legacy_windows_fs_encoding && pre.utf8_mode < 1 ? 1 : 0;
}

KvObject *fspath(KvObject *obj) noexcept {
    return KvOS_FSPath(obj);
}

KvFsCodecRecord *fsRecord(KvInterpreterState *interp) noexcept {
    // The record is created on first use and zeroed, so is_utf8 starts as 0 and both name pointers
    // as null. The encode and decode functions treat such an unfilled record as absent.
    if (!interp->fs_codec) interp->fs_codec = static_cast<KvFsCodecRecord *>(KvMem_RawCalloc(1, sizeof(KvFsCodecRecord)));
    return interp->fs_codec;
}

/// UTF-8 copy of a wide configuration string in the raw domain; -2 (RuntimeError naming
/// the field) when it cannot be encoded, -1 for no memory.
int wideToUtf8(const Kv_wchar *w, char **out, const char *field) noexcept {
    size_t n = 0, pos = 0;
    int r = _Kv_WideToUTF8Alloc(w, out, &n, &pos, 1, KV_ERROR_STRICT);
    // Either kind of failure reaches the caller as -1 with an exception set, so a caller only
    // needs to test for a negative result; the exception type tells them apart.
    if (r == -2) {
        KvErr_Format(KvExc_RuntimeError, "cannot encode %s", field);
        return -1;
    }
    if (r != 0) {
        KvErr_NoMemory();
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *_KvUnicode_DecodeLocaleWithHandler(const char *s, Kv_ssize_t size, int handler,
                                             int current_locale) KV_NOEXCEPT {
    // The caller must make s[size] readable. Checking that byte first guarantees that strlen stops
    // within the buffer; the length comparison then catches an earlier null, as in "ab\0cd" with
    // size 5, where strlen gives 2.
    if (s[size] != '\0' || static_cast<Kv_ssize_t>(std::strlen(s)) != size) {
        KvErr_SetString(KvExc_ValueError, "embedded null byte");
        return nullptr;
    }
    Kv_wchar *w = nullptr;
    size_t wlen = 0;
    int r = _Kv_DecodeLocale(s, &w, &wlen, kv::useCurrentLocale(current_locale), handler);
    if (r == KV_LOCALE_OK) {
        KvObject *text = KvUnicode_FromWideChar(w, static_cast<Kv_ssize_t>(wlen));
        KvMem_RawFree(w);
        return text;
    }
    if (r == KV_LOCALE_BADDATA) {
        // The converter reports the position of the first byte it could not take.
        Kv_ssize_t pos = static_cast<Kv_ssize_t>(wlen);
        KvObject *exc = KvObject_CallFunction(KvExc_UnicodeDecodeError, "sy#nns", "locale", s, size, pos, pos + 1,
                                              "decode error");
        if (exc) {
            KvCodec_StrictErrors(exc);
            Kv_DECREF(exc);
        }
        return nullptr;
    }
    if (r == KV_LOCALE_BADHANDLER)
        KvErr_SetString(KvExc_ValueError, "unsupported error handler");
    else
        KvErr_NoMemory();
    return nullptr;
}

KvObject *_KvUnicode_EncodeLocaleWithHandler(KvObject *unicode, int handler, int current_locale) KV_NOEXCEPT {
    if (!unicode) {
        KvErr_BadInternalCall();
        return nullptr;
    }
    if (!KvUnicode_Check(unicode)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    Kv_ssize_t wlen = 0;
    Kv_wchar *w = KvUnicode_AsWideCharString(unicode, &wlen);
    if (!w) return nullptr;
    // The encoder takes a null-terminated string without a length, so a null inside the text would
    // silently cut the result short. It is refused before the conversion.
    for (Kv_ssize_t i = 0; i < wlen; ++i) {
        if (w[i] == 0) {
            KvMem_Free(w);
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return nullptr;
        }
    }
    char *out = nullptr;
    size_t len = 0, pos = 0;
    int r = _Kv_EncodeLocale(w, &out, &len, &pos, kv::useCurrentLocale(current_locale), handler);
    KvMem_Free(w);
    if (r == KV_LOCALE_OK) {
        // A zero length together with an output buffer is measured again with strlen, which yields
        // 0 once more if the text really was empty.
        if (len == 0 && out) len = std::strlen(out);
        KvObject *bytes = KvBytes_FromStringAndSize(out, static_cast<Kv_ssize_t>(len));
        KvMem_RawFree(out);
        return bytes;
    }
    KvMem_RawFree(out);
    if (r == KV_LOCALE_BADDATA) {
        // The converter counts UTF-16 units; the error names the character they belong to.
        Kv_ssize_t at = 0;
        // Walks the characters and adds up their units until pos is reached. For an ASCII letter,
        // a character above 0xFFFF and a bad third character, pos is 3: the sums run 1, then 3,
        // and the loop ends with at equal to 2.
        for (Kv_ssize_t u = 0; u < static_cast<Kv_ssize_t>(pos) && at < KvUnicode_GET_LENGTH(unicode); ++at)
            u += KvUnicode_READ_CHAR(unicode, at) > 0xFFFF ? 2 : 1;
        KvObject *exc = KvObject_CallFunction(KvExc_UnicodeEncodeError, "sOnns", "locale", unicode, at, at + 1,
                                              "encode error");
        if (exc) {
            KvCodec_StrictErrors(exc);
            Kv_DECREF(exc);
        }
        return nullptr;
    }
    if (r == KV_LOCALE_BADHANDLER)
        KvErr_SetString(KvExc_ValueError, "unsupported error handler");
    else
        KvErr_NoMemory();
    return nullptr;
}

KvObject *KvUnicode_DecodeLocaleAndSize(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT {
    return _KvUnicode_DecodeLocaleWithHandler(s, size, _Kv_GetErrorHandler(errors), 1);
}

// Since the size comes from strlen, the null check in the shared decoder cannot fail here; text
// after a null is simply not seen.
KvObject *KvUnicode_DecodeLocale(const char *s, const char *errors) KV_NOEXCEPT {
    return _KvUnicode_DecodeLocaleWithHandler(s, static_cast<Kv_ssize_t>(std::strlen(s)), _Kv_GetErrorHandler(errors),
                                              1);
}

KvObject *KvUnicode_EncodeLocale(KvObject *unicode, const char *errors) KV_NOEXCEPT {
    return _KvUnicode_EncodeLocaleWithHandler(unicode, _Kv_GetErrorHandler(errors), 1);
}

// The order of the cases matters: the UTF-8 shortcut avoids a codec lookup, and the locale branch
// serves calls made before _KvUnicode_InitFSEncoding has filled the record. That last branch takes
// its error handler from the configuration, because the record has none yet.
KvObject *KvUnicode_EncodeFSDefault(KvObject *unicode) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (KvFsCodecRecord *fs = interp->fs_codec) {
        if (fs->is_utf8) return _KvUnicode_EncodeUTF8WithHandler(unicode, fs->handler_code, fs->errors_name);
        if (fs->encoding_name) return KvUnicode_AsEncodedString(unicode, fs->encoding_name, fs->errors_name);
    }
    return _KvUnicode_EncodeLocaleWithHandler(unicode, _Kv_ErrorHandlerCodeFromWide(interp->config.filesystem_errors),
                                              0);
}

// Mirrors KvUnicode_EncodeFSDefault case by case. Keep the two in step, or a path decoded by one
// may not encode back to the same bytes through the other.
KvObject *KvUnicode_DecodeFSDefaultAndSize(const char *s, Kv_ssize_t size) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (KvFsCodecRecord *fs = interp->fs_codec) {
        if (fs->is_utf8) return _KvUnicode_DecodeUTF8WithHandler(s, size, fs->handler_code, fs->errors_name, nullptr);
        if (fs->encoding_name) return KvUnicode_Decode(s, size, fs->encoding_name, fs->errors_name);
    }
    return _KvUnicode_DecodeLocaleWithHandler(s, size, _Kv_ErrorHandlerCodeFromWide(interp->config.filesystem_errors),
                                              0);
}

KvObject *KvUnicode_DecodeFSDefault(const char *s) KV_NOEXCEPT {
    return KvUnicode_DecodeFSDefaultAndSize(s, static_cast<Kv_ssize_t>(std::strlen(s)));
}

// With a null arg this is the clean-up call: it drops the reference stored earlier by a successful
// conversion. Otherwise *out receives a new reference to a bytes object, and is left untouched on
// failure.
int KvUnicode_FSConverter(KvObject *arg, void *addr) KV_NOEXCEPT {
    auto **out = static_cast<KvObject **>(addr);
    if (!arg) {
        Kv_CLEAR(*out);
        return 1;
    }
    kv::Ref path{kv::fspath(arg)};
    if (!path) return 0;
    if (!KvBytes_Check(path.get())) {
        // The encoder runs on the old object before reset drops it, so the argument stays alive
        // for the whole call.
        path.reset(KvUnicode_EncodeFSDefault(path.get()));
        if (!path) return 0;
    }
    const char *data = KvBytes_AS_STRING(path.get());
    // A C function given this path would stop at the first null and act on a different, shorter
    // path, so a mismatch between strlen and the stored size is an error.
    if (std::strlen(data) != static_cast<size_t>(KvBytes_GET_SIZE(path.get()))) {
        KvErr_SetString(KvExc_ValueError, "embedded null byte");
        return 0;
    }
    *out = path.release();
    return kv::kConverterCleanup;
}

int KvUnicode_FSDecoder(KvObject *arg, void *addr) KV_NOEXCEPT {
    auto **out = static_cast<KvObject **>(addr);
    if (!arg) {
        Kv_CLEAR(*out);
        return 1;
    }
    kv::Ref path{kv::fspath(arg)};
    if (!path) return 0;
    if (KvBytes_Check(path.get())) {
        path.reset(KvUnicode_DecodeFSDefaultAndSize(KvBytes_AS_STRING(path.get()), KvBytes_GET_SIZE(path.get())));
        if (!path) return 0;
    }
    Kv_ssize_t n = KvUnicode_GET_LENGTH(path.get());
    // Any result other than -1 ends the conversion, whether a null was found or the search itself
    // failed; an exception that is already set is kept.
    if (KvUnicode_FindChar(path.get(), 0, 0, n, 1) != -1) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "embedded null character");
        return 0;
    }
    *out = path.release();
    return kv::kConverterCleanup;
}

// Looks the codec up in the registry and takes the name attribute of what it finds. The
// configuration string is replaced only after every step has succeeded, so a failure leaves the
// old name in place; after success, pointers to the old string are dangling.
int _KvConfig_NormalizeCodecName(Kv_wchar **config_encoding, const char *field_name) KV_NOEXCEPT {
    char *name = nullptr;
    if (kv::wideToUtf8(*config_encoding, &name, field_name) < 0) return -1;
    kv::Ref info{_KvCodec_SearchEncoding(name)};
    KvMem_RawFree(name);
    if (!info) return -1;
    kv::Ref canonical{KvObject_GetAttrString(info.get(), "name")};
    if (!canonical) return -1;
    Kv_wchar *w = KvUnicode_AsWideCharString(canonical.get(), nullptr);
    if (!w) return -1;
    // The wide string comes from the KvMem_Free allocator, while configuration strings are
    // released with KvMem_RawFree, so it has to be copied across before it can be stored.
    Kv_wchar *copy = _KvMem_RawCopyWideString(w);
    KvMem_Free(w);
    if (!copy) {
        KvErr_NoMemory();
        return -1;
    }
    KvMem_RawFree(*config_encoding);
    *config_encoding = copy;
    return 0;
}

KvStatus _KvUnicode_InitFSEncoding(KvThreadState *tstate) KV_NOEXCEPT {
    KvInterpreterState *interp = tstate->interp;
    KvConfig *config = &interp->config;
    auto fail = [](const char *message) {
        KvStatus st = KvStatus_Error(message);
        st.origin = "init_fs_encoding";
        return st;
    };
    if (config->filesystem_encoding && _KvConfig_NormalizeCodecName(&config->filesystem_encoding,
                                                                   "filesystem_encoding") < 0) {
        _Kv_PrintPathConfigReport(tstate);
        return fail("failed to get the Kavrel codec of the filesystem encoding");
    }
    int code = _Kv_ErrorHandlerCodeFromWide(config->filesystem_errors);
    static const Kv_wchar utf8[] = {'u', 't', 'f', '-', '8', 0};
    static const Kv_wchar surrogateescape[] = {'s', 'u', 'r', 'r', 'o', 'g', 'a', 't', 'e',
                                               'e', 's', 'c', 'a', 'p', 'e', 0};
    char *encoding = nullptr, *errors = nullptr;
    if (kv::wideToUtf8(config->filesystem_encoding ? config->filesystem_encoding : utf8, &encoding,
                       "filesystem_encoding") < 0)
        return fail("cannot initialize filesystem codec");
    if (kv::wideToUtf8(config->filesystem_errors ? config->filesystem_errors : surrogateescape, &errors,
                       "filesystem_errors") < 0) {
        KvMem_RawFree(encoding);
        return fail("cannot initialize filesystem codec");
    }
    // With no handler configured, the name used is the surrogateescape default, and the code is
    // set to match it. The record's name and code must always describe the same handler.
    if (!config->filesystem_errors) code = KV_ERROR_SURROGATEESCAPE;
    KvFsCodecRecord *fs = kv::fsRecord(interp);
    if (!fs) {
        KvMem_RawFree(encoding);
        KvMem_RawFree(errors);
        KvErr_NoMemory();
        return fail("cannot initialize filesystem codec");
    }
    // From here the record owns encoding and errors, so later failure paths must not free them.
    // The old strings go first, which also makes a repeated initialisation possible.
    KvMem_RawFree(fs->encoding_name);
    KvMem_RawFree(fs->errors_name);
    fs->encoding_name = encoding;
    // The comparison is exact, so an alias gets the UTF-8 shortcut only if the normalising step
    // above has turned it into "utf-8".
    fs->is_utf8 = std::strcmp(encoding, "utf-8") == 0;
    fs->errors_name = errors;
    fs->handler_code = code;
    if (interp == _KvInterpreterState_Main()) {
        // The globals get their own copies because the record frees its strings independently.
        // Both copies are made before the old globals are released, so running out of memory
        // leaves the previous pair valid.
        char *encCopy = _KvMem_RawCopyString(encoding);
        char *errCopy = _KvMem_RawCopyString(errors);
        if (!encCopy || !errCopy) {
            KvMem_RawFree(encCopy);
            KvMem_RawFree(errCopy);
            KvErr_NoMemory();
            return fail("cannot initialize filesystem codec");
        }
        _Kv_FreeFsEncodingGlobals();
        Kv_FileSystemDefaultEncoding = encCopy;
        Kv_FileSystemDefaultEncodeErrors = errCopy;
        Kv_HasFileSystemDefaultEncoding = 0;
        _Kv_HasFileSystemDefaultEncodeErrors = 0;
    }
    return KvStatus_Ok();
}

}  // extern "C"
