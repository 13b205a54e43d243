// Kavrel/codecs.cpp: the per-interpreter codec registry — search functions and the cache
// of their answers, calls through encoders and decoders, incremental codec factories, the
// registry of named error handlers and the interpreter's set-up and teardown of it all.

#include "internal/codecs.h"

#include <cstring>

#include "internal/pathconfig.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

namespace kv {
namespace {

// Turns an encoding name into a four-item tuple by asking registered search functions in order,
// and turns an error-handler name into a callable through a second table. Everything lives in the
// interpreter state: a list of search functions, a dict of earlier answers, a dict of handlers and
// flags recording how far set-up has gone. Most entry points first obtain a ready interpreter,
// which builds the tables on demand. Encode, decode, stream and incremental calls all go through
// the one lookup, then pick a tuple slot or an attribute and call it. Teardown drops the tables
// and resets the flags, so a later use outside finalisation builds them afresh.
KvObject *strictEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_StrictErrors(exc); }
KvObject *ignoreEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_IgnoreErrors(exc); }
KvObject *replaceEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_ReplaceErrors(exc); }
KvObject *xmlEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_XMLCharRefReplaceErrors(exc); }
KvObject *backslashEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_BackslashReplaceErrors(exc); }
KvObject *nameEntry(KvObject *, KvObject *exc) noexcept { return KvCodec_NameReplaceErrors(exc); }
KvObject *passEntry(KvObject *, KvObject *exc) noexcept { return _KvCodec_SurrogatePassErrors(exc); }
KvObject *escapeEntry(KvObject *, KvObject *exc) noexcept { return _KvCodec_SurrogateEscapeErrors(exc); }

// The function objects keep pointers to these records for their whole life, so they
// are static and shared by every interpreter.
struct HandlerRow {
    // Key under which the handler is registered; it can differ from the function's own name in the
    // entry, as "strict" does from "strict_errors".
    const char *name;
    KvMethodEntry entry;
};
// Each entry points to a wrapper that ignores its first argument and passes the exception on. The
// array is not const because the address of each entry is handed to the function object made from
// it.
HandlerRow handlerRows[] = {
    {"strict",
     {"strict_errors", KV_CFUNC(strictEntry), METH_ONEARG,
      "Implements the 'strict' error handling, which raises a UnicodeError on coding errors."}},
    {"ignore",
     {"ignore_errors", KV_CFUNC(ignoreEntry), METH_ONEARG,
      "Implements the 'ignore' error handling, which ignores malformed data and continues."}},
    {"replace",
     {"replace_errors", KV_CFUNC(replaceEntry), METH_ONEARG,
      "Implements the 'replace' error handling, which replaces malformed data with a replacement marker."}},
    {"xmlcharrefreplace",
     {"xmlcharrefreplace_errors", KV_CFUNC(xmlEntry), METH_ONEARG,
      "Implements the 'xmlcharrefreplace' error handling, which replaces an unencodable character with the "
      "appropriate XML character reference."}},
    {"backslashreplace",
     {"backslashreplace_errors", KV_CFUNC(backslashEntry), METH_ONEARG,
      "Implements the 'backslashreplace' error handling, which replaces malformed data with a backslashed "
      "escape sequence."}},
    {"namereplace",
     {"namereplace_errors", KV_CFUNC(nameEntry), METH_ONEARG,
      "Implements the 'namereplace' error handling, which replaces an unencodable character with a \\N{...} "
      "escape sequence."}},
    {"surrogatepass", {"surrogatepass", KV_CFUNC(passEntry), METH_ONEARG, nullptr}},
    {"surrogateescape", {"surrogateescape", KV_CFUNC(escapeEntry), METH_ONEARG, nullptr}},
};

/// Builds the containers and registers the standard handlers. Null on success, else the
/// status message (an exception may be pending).
const char *buildRegistry(KvInterpreterState *interp) noexcept {
    const char *noMemory = "memory allocation failed";
    // Each container is made only if its pointer is still null, so a retry after a partial failure
    // keeps what exists and carries on from there.
    if (!interp->codec_search_functions && !(interp->codec_search_functions = KvList_New(0))) return noMemory;
    if (!interp->codec_lookup_cache && !(interp->codec_lookup_cache = KvDict_New())) return noMemory;
    if (!interp->codec_error_handlers && !(interp->codec_error_handlers = KvDict_New())) return noMemory;
    for (HandlerRow &row : handlerRows) {
        // The local reference is dropped at the end of each pass, leaving the handler dict to keep
        // the function alive. A retry simply overwrites names that were already inserted.
        Ref fn{KvCMethod_New(&row.entry, nullptr, nullptr, nullptr)};
        if (!fn) return noMemory;
        if (KvDict_SetItemString(interp->codec_error_handlers, row.name, fn.get()) < 0)
            return "Failed to insert into codec error registry";
    }
    // Set only once all the handlers are in place. After a failure above, the flag stays 0 and the
    // next caller runs the build again rather than using a half-filled table.
    interp->codec_registry_ready = 1;
    // Released with the interpreter even where the start-up's own teardown call is missing
    // (embedders); a second clear finds nothing to release.
    (void)KvUnstable_AtExit(
        interp, [](void *data) { _KvCodec_ClearInterpreter(static_cast<KvInterpreterState *>(data)); }, interp);
    return nullptr;
}

/// The current interpreter with a usable registry. The registry is normally made by the
/// start-up; embedders and tests that skip it still get one on first use. A finalising
/// interpreter that already dropped its registry does not get a new one.
KvInterpreterState *readyInterp() noexcept {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (interp->codec_registry_ready) return interp;
    // Both conditions matter: a finalising interpreter whose handler dict still exists may finish
    // its build, while one that has been cleared must not gain objects that teardown has already
    // passed.
    if (interp->finalizing && !interp->codec_error_handlers) {
        KvErr_SetString(KvExc_RuntimeError, "the codec registry is gone: the interpreter is finalising");
        return nullptr;
    }
    if (const char *failure = buildRegistry(interp)) {
        // A call that failed may have set a more precise exception, which is kept; the generic
        // message is used only when nothing is pending, so a null return always comes with an
        // exception.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_MemoryError, failure);
        return nullptr;
    }
    return interp;
}

/// Imports the encodings package once when nothing has registered a search function yet,
/// so that a registry made on demand finds the same codecs as one made at start-up.
void importEncodingsOnce(KvInterpreterState *interp) noexcept {
    if (interp->codec_encodings_imported) return;
    // Set before the import, because importing may itself look up a codec. Such a nested lookup
    // then finds the flag at 1 and reports an error instead of starting the import again. A failed
    // import is not retried while the flag stays set.
    interp->codec_encodings_imported = 1;
    KvObject *mod = KvImport_ImportModule("encodings");
    if (mod)
        Kv_DECREF(mod);
    else
        KvErr_Clear();  // the lookup then reports that no search function exists
}

// Accepts tuple subclasses as well, which lets search functions return richer objects with extra
// attributes as long as they hold exactly four items.
bool isFourTuple(KvObject *o) noexcept { return KvTuple_Check(o) && KvTuple_GET_SIZE(o) == 4; }

/// The common tail of encoder and decoder calls; consumes `fn`.
KvObject *callCodec(KvObject *object, KvObject *fn, const char *encoding, const char *errors,
                    bool encoding_direction) noexcept {
    // Takes ownership at once, so the callable is released on every path out, including when the
    // arguments cannot be built.
    Ref func{fn};
    // With null `errors` the codec gets one argument and applies its own default; otherwise it
    // gets the pair (object, errors).
    Ref args{errors ? Kv_BuildValue("(Os)", object, errors) : KvTuple_Pack(1, object)};
    if (!args) return nullptr;
    Ref result{KvObject_Call(func.get(), args.get(), nullptr)};
    if (!result) {
        // Adds a note to the pending exception rather than replacing it, so the caller still sees
        // the codec's own exception type and message.
        _KvErr_FormatNote("%s with '%s' codec failed", encoding_direction ? "encoding" : "decoding", encoding);
        return nullptr;
    }
    if (!KvTuple_Check(result.get()) || KvTuple_GET_SIZE(result.get()) != 2) {
        KvErr_SetString(KvExc_TypeError, encoding_direction ? "encoder must return a tuple (object, integer)"
                                                            : "decoder must return a tuple (object,integer)");
        return nullptr;
    }
    // Only the first item is handed back; for a result such as (b"abc", 3) the caller gets b"abc"
    // and the 3 is discarded unchecked. The item is borrowed from the tuple, so it needs its own
    // reference before `result` goes away.
    return Kv_NewRef(KvTuple_GET_ITEM(result.get(), 0));
}

}  // namespace
}  // namespace kv

extern "C" {

// Returns a borrowed reference: the dict belongs to the interpreter and callers must not release
// it. Null means that the registry could not be made, with an exception set.
KvObject *_KvCodec_ErrorRegistry(void) KV_NOEXCEPT {
    KvInterpreterState *interp = kv::readyInterp();
    return interp ? interp->codec_error_handlers : nullptr;
}

int KvCodec_Register(KvObject *search_function) KV_NOEXCEPT {
    KvInterpreterState *interp = kv::readyInterp();
    if (!interp) return -1;
    if (!search_function) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return -1;
    }
    if (!KvCallable_Check(search_function)) {
        KvErr_SetString(KvExc_TypeError, "argument must be callable");
        return -1;
    }
    // Appending puts the function last, so earlier ones are asked first and names already cached
    // keep their answers. A function added before any lookup also makes the list non-empty, which
    // keeps the on-demand import of encodings from running.
    return KvList_Append(interp->codec_search_functions, search_function);
}

// Removes the first entry that is the very same object, compared by identity. An unknown function,
// or a registry not yet built, counts as success and returns 0; nothing is built just to remove
// from it.
int KvCodec_Unregister(KvObject *search_function) KV_NOEXCEPT {
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!interp->codec_registry_ready) return 0;
    KvObject *list = interp->codec_search_functions;
    Kv_ssize_t n = KvList_GET_SIZE(list);
    for (Kv_ssize_t i = 0; i < n; ++i) {
        if (KvList_GET_ITEM(list, i) != search_function) continue;
        int r = KvSequence_DelItem(list, i);
        // Cached answers do not record which function gave them, so the whole cache is emptied.
        // Otherwise a name resolved by the removed function would go on resolving.
        if (r == 0) KvDict_Clear(interp->codec_lookup_cache);
        return r;
    }
    return 0;
}

// Returns a new reference to the four-item tuple for the name, or null with an exception. Only
// successful answers are cached, so a name that failed once can still be found after another
// search function is registered.
KvObject *_KvCodec_SearchEncoding(const char *encoding) KV_NOEXCEPT {
    if (!encoding) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return nullptr;
    }
    KvInterpreterState *interp = kv::readyInterp();
    if (!interp) return nullptr;
    size_t len = std::strlen(encoding);
    if (len > static_cast<size_t>(KV_SSIZE_T_MAX)) {
        KvErr_SetString(KvExc_OverflowError, "string is too large");
        return nullptr;
    }
    // Spaces become hyphens and only ASCII capitals are lowered, so "UTF 8" and "utf-8"
    // share one cache entry while other bytes keep their meaning for the search functions.
    char *buf = static_cast<char *>(KvMem_Malloc(len + 1));
    if (!buf) {
        KvErr_NoMemory();
        return nullptr;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = encoding[i];
        // For example, "Latin 1" becomes "latin-1": 'L' is 76 and gains 32 to give 'l', and the
        // space turns into '-'. The test covers ASCII letters only and does not depend on the
        // locale.
        buf[i] = c == ' ' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    buf[len] = '\0';
    KvObject *name = KvUnicode_FromString(buf);
    KvMem_Free(buf);
    if (!name) return nullptr;
    // Interning may swap the pointer for an existing equal string, so ownership passes to `key`
    // only afterwards. The mortal form is used here because the name may prove unknown, and such
    // names should not stay in memory for good.
    _KvUnicode_InternMortal(interp, &name);
    kv::Ref key{name};

    KvObject *cached = nullptr;
    if (KvDict_GetItemRef(interp->codec_lookup_cache, key.get(), &cached) < 0) return nullptr;
    if (cached) return cached;

    if (KvList_GET_SIZE(interp->codec_search_functions) == 0) kv::importEncodingsOnce(interp);
    // Read again after the import, which may have registered search functions. The count is then
    // fixed, so functions appended during the loop are not asked in this lookup.
    Kv_ssize_t n = KvList_GET_SIZE(interp->codec_search_functions);
    if (n == 0) {
        KvErr_SetString(KvExc_LookupError, "no codec search functions registered: can't find encoding");
        return nullptr;
    }
    kv::Ref result;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        // A search function may change the list: take each by index with a reference.
        kv::Ref fn{KvList_GetItemRef(interp->codec_search_functions, i)};
        if (!fn) return nullptr;
        kv::Ref r{KvObject_CallOneArg(fn.get(), key.get())};
        // An exception from a search function ends the lookup at once; only None means "not mine,
        // ask the next one".
        if (!r) return nullptr;
        if (r.get() == Kv_None) continue;
        if (!kv::isFourTuple(r.get())) {
            KvErr_SetString(KvExc_TypeError, "codec search functions must return 4-tuples");
            return nullptr;
        }
        result = std::move(r);
        break;
    }
    if (!result) {
        KvErr_Format(KvExc_LookupError, "unknown encoding: %s", encoding);
        return nullptr;
    }
    // The name is now known to be valid and will be a cache key, so it is made immortal. `key`
    // gives up the pointer first and takes back whatever the call leaves in `k`, since that may be
    // a different object.
    KvObject *k = key.release();
    _KvUnicode_InternImmortal(interp, &k);
    key.reset(k);
    if (KvDict_SetItem(interp->codec_lookup_cache, key.get(), result.get()) < 0) return nullptr;
    return result.release();
}

// Answers 1 or 0 and never leaves an exception behind. The 0 covers every failed lookup, including
// one where a search function raised.
int KvCodec_KnownEncoding(const char *encoding) KV_NOEXCEPT {
    KvObject *info = _KvCodec_SearchEncoding(encoding);
    if (!info) {
        KvErr_Clear();
        return 0;
    }
    Kv_DECREF(info);
    return 1;
}

// Precondition: `index` must be 0 to 3, as the tuple is read without a bounds check. The slots are
// used here as 0 encoder, 1 decoder, 2 stream reader and 3 stream writer.
KvObject *_KvCodec_GetInfoItem(const char *encoding, int index) KV_NOEXCEPT {
    kv::Ref info{_KvCodec_SearchEncoding(encoding)};
    if (!info) return nullptr;
    return Kv_NewRef(KvTuple_GET_ITEM(info.get(), index));
}

KvObject *KvCodec_Encoder(const char *encoding) KV_NOEXCEPT { return _KvCodec_GetInfoItem(encoding, 0); }
KvObject *KvCodec_Decoder(const char *encoding) KV_NOEXCEPT { return _KvCodec_GetInfoItem(encoding, 1); }

static KvObject *streamCodec(const char *encoding, int index, KvObject *stream, const char *errors) noexcept {
    kv::Ref factory{_KvCodec_GetInfoItem(encoding, index)};
    if (!factory) return nullptr;
    // Null `errors` is left out of the call instead of being passed as None, so the factory's own
    // default applies.
    if (errors) return KvObject_CallFunction(factory.get(), "Os", stream, errors);
    return KvObject_CallOneArg(factory.get(), stream);
}

KvObject *KvCodec_StreamReader(const char *encoding, KvObject *stream, const char *errors) KV_NOEXCEPT {
    return streamCodec(encoding, 2, stream, errors);
}

KvObject *KvCodec_StreamWriter(const char *encoding, KvObject *stream, const char *errors) KV_NOEXCEPT {
    return streamCodec(encoding, 3, stream, errors);
}

// Incremental factories are attributes of the codec info, not tuple slots. A plain four-item tuple
// passes the lookup but has no such attribute, so it fails here with an attribute error.
KvObject *_KvCodecInfo_MakeIncremental(KvObject *codec_info, const char *errors,
                                       const char *attribute_name) KV_NOEXCEPT {
    kv::Ref factory{KvObject_GetAttrString(codec_info, attribute_name)};
    if (!factory) return nullptr;
    if (errors) return KvObject_CallFunction(factory.get(), "s", errors);
    return KvObject_CallNoArgs(factory.get());
}

KvObject *_KvCodecInfo_GetIncrementalDecoder(KvObject *codec_info, const char *errors) KV_NOEXCEPT {
    return _KvCodecInfo_MakeIncremental(codec_info, errors, "incrementaldecoder");
}

KvObject *_KvCodecInfo_GetIncrementalEncoder(KvObject *codec_info, const char *errors) KV_NOEXCEPT {
    return _KvCodecInfo_MakeIncremental(codec_info, errors, "incrementalencoder");
}

KvObject *KvCodec_IncrementalEncoder(const char *encoding, const char *errors) KV_NOEXCEPT {
    kv::Ref info{_KvCodec_SearchEncoding(encoding)};
    if (!info) return nullptr;
    return _KvCodecInfo_MakeIncremental(info.get(), errors, "incrementalencoder");
}

KvObject *KvCodec_IncrementalDecoder(const char *encoding, const char *errors) KV_NOEXCEPT {
    kv::Ref info{_KvCodec_SearchEncoding(encoding)};
    if (!info) return nullptr;
    return _KvCodecInfo_MakeIncremental(info.get(), errors, "incrementaldecoder");
}

// Like the plain lookup, but refuses codecs whose `_is_text_encoding` attribute is false. A
// missing attribute counts as text, so only an explicit false value rejects the codec.
KvObject *_KvCodec_LookupTextEncoding(const char *encoding, const char *alternate_command) KV_NOEXCEPT {
    kv::Ref info{_KvCodec_SearchEncoding(encoding)};
    if (!info) return nullptr;
    // A plain tuple carries no marking: it is taken as a text encoding.
    if (KV_TYPE(info.get()) == &KvTuple_Type) return info.release();
    KvObject *flag = nullptr;
    int found = KvObject_GetOptionalAttrString(info.get(), "_is_text_encoding", &flag);
    if (found < 0) return nullptr;
    if (found == 0) return info.release();
    int truth = KvObject_IsTrue(flag);
    Kv_DECREF(flag);
    if (truth < 0) return nullptr;
    if (truth) return info.release();
    if (alternate_command)
        KvErr_Format(KvExc_LookupError, "'%.400s' is not a text encoding; use %s to handle arbitrary codecs",
                     encoding, alternate_command);
    else
        KvErr_Format(KvExc_LookupError, "'%.400s' is not a text encoding", encoding);
    return nullptr;
}

KvObject *_KvCodec_CallEncoder(KvObject *object, KvObject *encoder, const char *encoding,
                               const char *errors) KV_NOEXCEPT {
    return kv::callCodec(object, encoder, encoding, errors, true);
}

KvObject *_KvCodec_CallDecoder(KvObject *object, KvObject *decoder, const char *encoding,
                               const char *errors) KV_NOEXCEPT {
    return kv::callCodec(object, decoder, encoding, errors, false);
}

KvObject *KvCodec_Encode(KvObject *object, const char *encoding, const char *errors) KV_NOEXCEPT {
    KvObject *encoder = _KvCodec_GetInfoItem(encoding, 0);
    if (!encoder) return nullptr;
    // The reference to `encoder` is handed over to the call, which releases it even on failure;
    // releasing it here as well would free it twice.
    return _KvCodec_CallEncoder(object, encoder, encoding, errors);
}

KvObject *KvCodec_Decode(KvObject *object, const char *encoding, const char *errors) KV_NOEXCEPT {
    KvObject *decoder = _KvCodec_GetInfoItem(encoding, 1);
    if (!decoder) return nullptr;
    return _KvCodec_CallDecoder(object, decoder, encoding, errors);
}

int KvCodec_RegisterError(const char *name, KvObject *error) KV_NOEXCEPT {
    KvInterpreterState *interp = kv::readyInterp();
    if (!interp) return -1;
    if (!error || !KvCallable_Check(error)) {
        KvErr_SetString(KvExc_TypeError, "handler must be callable");
        return -1;
    }
    // An existing name is overwritten, built-in ones included, so registering "strict" again
    // changes what later lookups of that name return.
    return KvDict_SetItemString(interp->codec_error_handlers, name, error);
}

// Null `name` selects "strict". Returns a new reference, or null with a LookupError when the name
// is not registered.
KvObject *KvCodec_LookupError(const char *name) KV_NOEXCEPT {
    KvInterpreterState *interp = kv::readyInterp();
    if (!interp) return nullptr;
    if (!name) name = "strict";
    KvObject *handler = nullptr;
    if (KvDict_GetItemStringRef(interp->codec_error_handlers, name, &handler) < 0) return nullptr;
    if (!handler) KvErr_Format(KvExc_LookupError, "unknown error handler name '%.400s'", name);
    return handler;
}

KvStatus _KvCodec_SetupInterpreterRegistry(KvInterpreterState *interp) KV_NOEXCEPT {
    if (!interp->codec_registry_ready) {
        if (const char *failure = kv::buildRegistry(interp)) {
            // The failure travels in the returned status, so any pending exception is dropped.
            KvErr_Clear();
            return KvStatus_Error(failure);
        }
    }
    // Marks the import as done before running it, so that a codec lookup made while encodings is
    // loading does not import it a second time. Unlike the on-demand path, a failure here is
    // reported to the caller.
    interp->codec_encodings_imported = 1;
    KvObject *mod = KvImport_ImportModule("encodings");
    if (!mod) {
        _Kv_PrintPathConfigReport(_KvThreadState_GET());
        KvStatus st = KvStatus_Error(
            "Failed to import encodings module. Your environment probably has misconfigured variables! "
            "Please check KAVRELHOME otherwise refer to `--help-env`");
        st.origin = nullptr;
        return st;
    }
    Kv_DECREF(mod);
    return KvStatus_Ok();
}

// Can be called repeatedly: each released pointer is left null, so another pass finds nothing to
// free. The null handler dict is also what tells a finalising interpreter not to rebuild the
// registry.
void _KvCodec_ClearInterpreter(KvInterpreterState *interp) KV_NOEXCEPT {
    Kv_CLEAR(interp->codec_search_functions);
    Kv_CLEAR(interp->codec_lookup_cache);
    Kv_CLEAR(interp->codec_error_handlers);
    interp->codec_registry_ready = 0;
    interp->codec_encodings_imported = 0;
    interp->char_name_interface.store(nullptr);
    if (KvFsCodecRecord *fs = interp->fs_codec) {
        // The two names are freed before the record that holds their pointers.
        KvMem_RawFree(fs->encoding_name);
        KvMem_RawFree(fs->errors_name);
        KvMem_RawFree(fs);
        interp->fs_codec = nullptr;
    }
}

}  // extern "C"
