// Modules/_apiprobe/codec.cpp: the codec area of _apiprobe: one thin wrapper per entry of the
// codec registry's native interface. None for an optional text passes null.
#include "apiprobe.h"

namespace {

// Exposes the codec registry's native calls to scripts so that tests can reach them with chosen
// arguments. A wrapper unpacks its arguments, makes one registry call and converts the outcome: an
// object result goes straight back, a null one meaning failure, while a negative status becomes
// null and success becomes None. Where a null encoding has to be kept from the registry,
// requireText() stands between parsing and the call. No state is kept here between calls; what
// lasts is whatever the registry itself records.
KvObject *codec_register(KvObject *, KvObject *func) noexcept {
    if (KvCodec_Register(func) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Takes the same function object that was given to codec_register(); a negative status is passed
// on as null with the registry's error.
KvObject *codec_unregister(KvObject *, KvObject *func) noexcept {
    if (KvCodec_Unregister(func) < 0) return nullptr;
    Kv_RETURN_NONE;
}

/// The registry functions read their text arguments; a null one is refused before the call.
bool requireText(const char *text, const char *what) noexcept {
    if (text) return true;
    // The message names the argument, so a None encoding gives "encoding must not be None".
    // Callers return null at once on false, leaving this error in place.
    KvErr_Format(KvExc_TypeError, "%s must not be None", what);
    return false;
}

// The "z" format lets None through as a null pointer, so the refusal comes from requireText() and
// not from the parser.
KvObject *codec_known_encoding(KvObject *, KvObject *args) noexcept {
    const char *encoding;
    if (!KvArg_ParseTuple(args, "z", &encoding)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvBool_FromLong(KvCodec_KnownEncoding(encoding));
}

KvObject *codec_encode(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    // Both texts start as null because the parser leaves omitted optional arguments untouched.
    // Leaving one out and passing None therefore look the same to the registry.
    const char *encoding = nullptr, *errors = nullptr;
    if (!KvArg_ParseTuple(args, "O|zz", &obj, &encoding, &errors)) return nullptr;
    // No requireText() here: a null encoding is handed on, unlike in the wrappers that look up a
    // codec by name.
    return KvCodec_Encode(obj, encoding, errors);
}

KvObject *codec_decode(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    // The null defaults matter for the same reason as in codec_encode(): with one argument given,
    // the parser writes neither text.
    const char *encoding = nullptr, *errors = nullptr;
    if (!KvArg_ParseTuple(args, "O|zz", &obj, &encoding, &errors)) return nullptr;
    return KvCodec_Decode(obj, encoding, errors);
}

KvObject *codec_encoder(KvObject *, KvObject *args) noexcept {
    const char *encoding;
    if (!KvArg_ParseTuple(args, "z", &encoding)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_Encoder(encoding);
}

KvObject *codec_decoder(KvObject *, KvObject *args) noexcept {
    const char *encoding;
    if (!KvArg_ParseTuple(args, "z", &encoding)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_Decoder(encoding);
}

// Both arguments must be given, so neither pointer needs a starting value. None is accepted for
// errors and passed on as null, but refused for encoding.
KvObject *codec_incremental_encoder(KvObject *, KvObject *args) noexcept {
    const char *encoding, *errors;
    if (!KvArg_ParseTuple(args, "zz", &encoding, &errors)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_IncrementalEncoder(encoding, errors);
}

KvObject *codec_incremental_decoder(KvObject *, KvObject *args) noexcept {
    const char *encoding, *errors;
    if (!KvArg_ParseTuple(args, "zz", &encoding, &errors)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_IncrementalDecoder(encoding, errors);
}

// The script order is encoding, stream, errors. The stream is a borrowed reference from the
// argument tuple, so there is nothing to release here.
KvObject *codec_stream_reader(KvObject *, KvObject *args) noexcept {
    const char *encoding, *errors;
    KvObject *stream;
    if (!KvArg_ParseTuple(args, "zOz", &encoding, &stream, &errors)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_StreamReader(encoding, stream, errors);
}

KvObject *codec_stream_writer(KvObject *, KvObject *args) noexcept {
    const char *encoding, *errors;
    KvObject *stream;
    if (!KvArg_ParseTuple(args, "zOz", &encoding, &stream, &errors)) return nullptr;
    if (!requireText(encoding, "encoding")) return nullptr;
    return KvCodec_StreamWriter(encoding, stream, errors);
}

// The "s" format rejects None while parsing, which is why name needs no requireText() check.
KvObject *codec_register_error(KvObject *, KvObject *args) noexcept {
    const char *name;
    KvObject *handler;
    if (!KvArg_ParseTuple(args, "sO", &name, &handler)) return nullptr;
    if (KvCodec_RegisterError(name, handler) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Here "z" is used without requireText(), so None reaches the lookup as a null name.
KvObject *codec_lookup_error(KvObject *, KvObject *args) noexcept {
    const char *name;
    if (!KvArg_ParseTuple(args, "z", &name)) return nullptr;
    return KvCodec_LookupError(name);
}

// This handler wrapper and the four after it take the exception object directly and return the
// handler's result unchanged, so an error raised by the handler reaches the script as it is.
KvObject *codec_strict_errors(KvObject *, KvObject *exc) noexcept { return KvCodec_StrictErrors(exc); }
KvObject *codec_ignore_errors(KvObject *, KvObject *exc) noexcept { return KvCodec_IgnoreErrors(exc); }
KvObject *codec_replace_errors(KvObject *, KvObject *exc) noexcept { return KvCodec_ReplaceErrors(exc); }
KvObject *codec_xmlcharrefreplace_errors(KvObject *, KvObject *exc) noexcept {
    return KvCodec_XMLCharRefReplaceErrors(exc);
}
KvObject *codec_backslashreplace_errors(KvObject *, KvObject *exc) noexcept {
    return KvCodec_BackslashReplaceErrors(exc);
}

// The flag has to match how the function reads its second parameter: METH_ONEARG passes the object
// itself, METH_ARGTUPLE a tuple for KvArg_ParseTuple. The null entry ends the table.
KvMethodEntry codecMethods[] = {
    {"codec_register", KV_CFUNC(codec_register), METH_ONEARG, nullptr},
    {"codec_unregister", KV_CFUNC(codec_unregister), METH_ONEARG, nullptr},
    {"codec_known_encoding", KV_CFUNC(codec_known_encoding), METH_ARGTUPLE, nullptr},
    {"codec_encode", KV_CFUNC(codec_encode), METH_ARGTUPLE, nullptr},
    {"codec_decode", KV_CFUNC(codec_decode), METH_ARGTUPLE, nullptr},
    {"codec_encoder", KV_CFUNC(codec_encoder), METH_ARGTUPLE, nullptr},
    {"codec_decoder", KV_CFUNC(codec_decoder), METH_ARGTUPLE, nullptr},
    {"codec_incremental_encoder", KV_CFUNC(codec_incremental_encoder), METH_ARGTUPLE, nullptr},
    {"codec_incremental_decoder", KV_CFUNC(codec_incremental_decoder), METH_ARGTUPLE, nullptr},
    {"codec_stream_reader", KV_CFUNC(codec_stream_reader), METH_ARGTUPLE, nullptr},
    {"codec_stream_writer", KV_CFUNC(codec_stream_writer), METH_ARGTUPLE, nullptr},
    {"codec_register_error", KV_CFUNC(codec_register_error), METH_ARGTUPLE, nullptr},
    {"codec_lookup_error", KV_CFUNC(codec_lookup_error), METH_ARGTUPLE, nullptr},
    {"codec_strict_errors", KV_CFUNC(codec_strict_errors), METH_ONEARG, nullptr},
    {"codec_ignore_errors", KV_CFUNC(codec_ignore_errors), METH_ONEARG, nullptr},
    {"codec_replace_errors", KV_CFUNC(codec_replace_errors), METH_ONEARG, nullptr},
    {"codec_xmlcharrefreplace_errors", KV_CFUNC(codec_xmlcharrefreplace_errors), METH_ONEARG, nullptr},
    {"codec_backslashreplace_errors", KV_CFUNC(codec_backslashreplace_errors), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_codec(KvObject *m) noexcept { return KvModule_AddFunctions(m, codecMethods); }
