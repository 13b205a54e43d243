// Modules/_io/textio_impl.h: what the text layer's files share: the TextIOWrapper
// instance layout, its guards, the pieces of the data path that construction, seeking
// and the in-memory text stream call, and the native fallback codecs.
#pragma once

#include "_iomodule.h"

namespace kv::io {

/// A built-in encoder picked by the incremental encoder's name; new bytes or null.
using FastEncoder = KvObject *(*)(KvObject *text, const char *errors, bool atStreamStart) noexcept;

// One flush of the pending output, from the moment it takes the queue until its write to the
// buffer returns; kept on the flushing thread's stack and listed in the wrapper in the order
// the flushes took the queue. Only the first may write, so that text taken earlier reaches
// the buffer before text taken later, whichever thread took it.
struct FlushTurn {
    FlushTurn *next;
    KvObject *bytes;  // borrowed: the flushing thread holds it until the flush is unlisted
    uint32_t thread;  // gettid of the flushing thread
    uint64_t forks;   // the process's fork count when listed: a child finds its parent's too
    bool writing;     // its write to the buffer has begun
    bool done;        // written by the finalising thread in its place
};

struct TextIOObject {
    KvObject ob_base;
    int ready;     // > 0 once construction succeeded
    int detached;  // 1 after detach()
    Kv_ssize_t chunk_size;
    KvObject *buffer;
    KvObject *encoding;
    KvObject *encoder;
    KvObject *decoder;
    KvObject *read_newline;  // null stands for None
    KvObject *errors;
    const char *write_newline;  // static text; null: no replacement
    char line_buffering;
    char write_through;
    char read_universal;
    char read_translate;
    char write_translate;
    char can_seek;
    char use_read1;
    char tell_enabled;
    char finalizing;
    char at_stream_start;
    bool fast_ascii_compatible;  // the fast encoder keeps ASCII bytes as they are
    FastEncoder fast_encoder;
    KvObject *decoded_text;
    Kv_ssize_t decoded_consumed;
    KvObject *pending_output;  // bytes, an ASCII str, or a list of them
    Kv_ssize_t pending_size;
    FlushTurn *flush_turns;  // the flushes under way, first taken first; null when none
    KvObject *read_snapshot;  // (flags, bytes) before the last chunk was decoded
    double bytes_per_char;
    KvObject *raw_file;
    KvObject *weakreflist;
    KvObject *dict;
    KvIOModuleState *state;
};

inline TextIOObject *asText(KvObject *o) noexcept { return reinterpret_cast<TextIOObject *>(o); }

/* Method calls by name with exact arguments (a tuple argument is never spread). May run
   Kavrel code; new reference or null with the error set. */
inline KvObject *callMethod(KvObject *obj, const char *name) noexcept {
    KvObject *fn = KvObject_GetAttrString(obj, name);
    if (!fn) return nullptr;
    KvObject *r = KvObject_CallNoArgs(fn);
    Kv_DECREF(fn);
    return r;
}
inline KvObject *callMethod(KvObject *obj, const char *name, KvObject *arg) noexcept {
    KvObject *fn = KvObject_GetAttrString(obj, name);
    if (!fn) return nullptr;
    KvObject *r = KvObject_CallOneArg(fn, arg);
    Kv_DECREF(fn);
    return r;
}
inline KvObject *callMethod(KvObject *obj, const char *name, KvObject *a, KvObject *b) noexcept {
    KvObject *fn = KvObject_GetAttrString(obj, name);
    if (!fn) return nullptr;
    KvObject *r = KvObject_CallFunctionObjArgs(fn, a, b, nullptr);
    Kv_DECREF(fn);
    return r;
}
/// Calls a method and drops its result; false with the error set.
template <class... A>
bool callMethodVoid(KvObject *obj, const char *name, A... args) noexcept {
    KvObject *r = callMethod(obj, name, args...);
    Kv_XDECREF(r);
    return r != nullptr;
}

extern KvType_Spec textIOBaseSpec, textIOWrapperSpec, stringIOSpec, nativeCodecSpec;

/* Guards; false with ValueError/UnsupportedOperation set. */
bool textCheckAttached(TextIOObject *self) noexcept;
bool textCheckClosed(TextIOObject *self) noexcept;

/* The data path (textio_rw.cpp). */
/// Hands the queued encoded output to the buffer; false with the error set.
bool textFlushPending(TextIOObject *self) noexcept;
KvObject *textWrite(KvObject *self, KvObject *text) noexcept;
KvObject *textRead(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *textReadline(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;
KvObject *textIternext(KvObject *self) noexcept;
/// Calls the decoder: directly for the module's newline decoder, else its decode method.
KvObject *textDecode(TextIOObject *self, KvObject *input, bool final) noexcept;

/* Position cookie (textio_cookie.cpp). */
KvObject *textTell(KvObject *self, KvObject *unused) noexcept;
KvObject *textSeek(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept;

/* Codec look-up with the native fallback (textio_codecs.cpp). */
struct TextCodec {
    Ref info;    // codec information from the registry, or empty
    int native;  // with no info: the built-in codec's kind (see textio_codecs.cpp)
};
/// Finds the text codec of `encoding`; false with LookupError (or the registry's error).
bool lookupTextCodec(const char *encoding, TextCodec *out) noexcept;
/// New incremental decoder/encoder for the codec, or null with the error set.
KvObject *makeIncrementalDecoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept;
KvObject *makeIncrementalEncoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept;
/// The built-in encoder for an encoder name, or null; *asciiCompatible tells whether ASCII
/// text may be queued unencoded.
FastEncoder fastEncoderFor(KvObject *name, bool *asciiCompatible) noexcept;
/// The codec's canonical-looking name of a native codec kind ("utf-8", ...).
const char *nativeCodecName(int kind) noexcept;

}  // namespace kv::io

extern "C" {
/// Index just past the first line end in text[start, end) (kind = bytes per character), or
/// -1 with *consumed = how many characters hold no line end. Reads the character at `end`
/// (the str's NUL or a caller's sentinel).
Kv_ssize_t _KvIO_ScanLineEnd(int translated, int universal, KvObject *readnl, int kind, const char *start,
                             const char *end, Kv_ssize_t *consumed) KV_NOEXCEPT;
/// First code unit equal to ch at or after s, or null when none before end.
const char *_KvIO_FindCodeUnit(int kind, const char *s, const char *end, Kv_UCS4 ch) KV_NOEXCEPT;
}
