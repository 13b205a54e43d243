// Modules/_io/textio.cpp: `_io._TextIOBase` and the set-up side of `_io.TextIOWrapper`:
// construction (encoding, error handler, newline mode, encoder and decoder), reconfigure,
// flush/close/detach, the forwarding methods, attributes, repr and the object's life cycle.
// The data path is textio_rw.cpp; tell/seek are textio_cookie.cpp.

#include <string.h>

#include <utility>

#include "codecs.h"
#include "internal/state.h"
#include "textio_impl.h"

namespace kv::io {

// Guards each use of `buffer`. `ready` becomes 1 only at the very end of `textInit`, so an object
// whose construction stopped halfway is refused here. After `textDetach` the object stays ready
// but has no buffer, so it gets its own message. On false a ValueError is set and the caller must
// return at once.
bool textCheckAttached(TextIOObject *self) noexcept {
    if (self->ready <= 0) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
        return false;
    }
    if (self->detached) {
        KvErr_SetString(KvExc_ValueError, "underlying buffer has been detached");
        return false;
    }
    return true;
}

bool textCheckClosed(TextIOObject *self) noexcept {
    KvObject *me = reinterpret_cast<KvObject *>(self);
    // The exact type match means no subclass can have redefined `closed`, so the state can be read
    // directly. A subclass, or an object whose `state` is still null, takes the general route at
    // the end, which sets its own exception on failure.
    if (self->state && KV_TYPE(me) == self->state->TextIOWrapper) {
        int closed;
        // With a plain file at the bottom, a negative descriptor already means closed, which
        // spares an attribute lookup on the buffer. Otherwise the buffer is asked, and both a
        // failing lookup and a failing truth test count as an error, not as "open".
        if (self->raw_file) {
            closed = reinterpret_cast<FileIOObject *>(self->raw_file)->fd < 0;
        } else {
            KvObject *r = KvObject_GetAttrString(self->buffer, "closed");
            if (!r) return false;
            closed = KvObject_IsTrue(r);
            Kv_DECREF(r);
            if (closed < 0) return false;
        }
        if (closed) {
            KvErr_SetString(KvExc_ValueError, "I/O operation on closed file.");
            return false;
        }
        return true;
    }
    return _KvIOBase_CheckClosed(me) == 0;
}

namespace {

/* ---- _io._TextIOBase ---- */

KvObject *baseUnsupported(KvObject *self, const char *what) noexcept { return raiseUnsupported(stateOf(self), what); }

KvObject *baseDetach(KvObject *self, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!refuseArguments("detach() takes no arguments", nargs, kwnames)) return nullptr;
    return baseUnsupported(self, "detach");
}

// Shared body of `read` and `readline`. The arguments are checked before the operation is refused,
// so `read("x")` fails on the argument's type while `read(5)` reports an unsupported operation.
KvObject *baseReadN(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames,
                    const char *name) noexcept {
    if (!_KvArg_NoKwnames(name, kwnames) || !checkPositional(name, nargs, 0, 1)) return nullptr;
    // -1 is also a legal size, so the conversion has failed only if an exception is pending as
    // well. `read(-1)` therefore passes this line and ends in the unsupported error.
    if (nargs == 1 && KvLong_AsInt(args[0]) == -1 && KvErr_Occurred()) return nullptr;
    return baseUnsupported(self, name);
}
KvObject *baseRead(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return baseReadN(self, args, nargs, kwnames, "read");
}
KvObject *baseReadline(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return baseReadN(self, args, nargs, kwnames, "readline");
}
KvObject *baseWrite(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("write", kwnames) || !checkPositional("write", nargs, 1, 1)) return nullptr;
    if (!KvUnicode_Check(args[0])) {
        badArgument("write", "argument 1", "str", args[0]);
        return nullptr;
    }
    return baseUnsupported(self, "write");
}
// Getter shared by `encoding`, `newlines` and `errors`: the abstract base has no value for them,
// yet reading them gives None and does not raise.
KvObject *baseNone(KvObject *, void *) noexcept { Kv_RETURN_NONE; }

KvMethodEntry baseMethods[] = {
    {"detach", KV_CFUNC(baseDetach), METH_VECTOR | METH_KWARGS, nullptr},
    {"read", KV_CFUNC(baseRead), METH_VECTOR | METH_KWARGS, nullptr},
    {"readline", KV_CFUNC(baseReadline), METH_VECTOR | METH_KWARGS, nullptr},
    {"write", KV_CFUNC(baseWrite), METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry baseGetset[] = {
    {"encoding", baseNone, nullptr, nullptr, nullptr},
    {"newlines", baseNone, nullptr, nullptr, nullptr},
    {"errors", baseNone, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Instances hold a reference to their type, so the collector has to be shown the type as well as
// the dictionary; otherwise cycles running through the class could not be found.
int baseTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    Kv_VISIT(reinterpret_cast<IOBaseObject *>(self)->dict);
    return 0;
}

KvSlotEntry baseSlots[] = {
    {Kv_tp_traverse, reinterpret_cast<void *>(baseTraverse)},
    {Kv_tp_methods, baseMethods},
    {Kv_tp_getset, baseGetset},
    {0, nullptr},
};

/* ---- construction ---- */

/// Drops every reference field but the instance dictionary (re-construction; the GC clear
/// drops that too).
void clearFields(TextIOObject *self) noexcept {
    // Cleared first, because dropping the references below can run foreign code. If that code
    // reaches this wrapper again, `textCheckAttached` turns it away and no half-emptied state is
    // used.
    self->ready = 0;
    setInner(&self->buffer, nullptr);
    Kv_CLEAR(self->encoding);
    Kv_CLEAR(self->encoder);
    Kv_CLEAR(self->decoder);
    Kv_CLEAR(self->read_newline);
    Kv_CLEAR(self->decoded_text);
    Kv_CLEAR(self->pending_output);
    Kv_CLEAR(self->read_snapshot);
    Kv_CLEAR(self->errors);
    Kv_CLEAR(self->raw_file);
}

// Accepts null (None), the empty string and the three real line endings. The comparison covers the
// whole string, so "\n\n" or "\n\r" is rejected although it starts with a legal character.
bool validNewline(const char *nl) noexcept {
    return !nl || nl[0] == '\0' || strcmp(nl, "\n") == 0 || strcmp(nl, "\r") == 0 || strcmp(nl, "\r\n") == 0;
}

bool checkNewline(const char *nl) noexcept {
    if (validNewline(nl)) return true;
    KvErr_Format(KvExc_ValueError, "illegal newline value: %s", nl);
    return false;
}

/// Applies a (validated) newline setting; null means None.
bool applyNewline(TextIOObject *self, const char *nl) noexcept {
    // The new string is made before a field is touched, so running out of memory here leaves the
    // old newline mode whole.
    KvObject *text = nullptr;
    if (nl) {
        text = KvUnicode_FromString(nl);
        if (!text) return false;
    }
    Kv_XSETREF(self->read_newline, text);
    // The three flags follow from `nl` alone. Null: universal reading, translation on read and on
    // write. Empty: universal reading, but text passes unchanged both ways. "\r": neither
    // universal nor translated on reading, while writing translates "\n" to "\r". For "\n" the
    // write flag is on but `write_newline` is null, as there is nothing to replace.
    self->read_universal = !nl || nl[0] == '\0';
    self->read_translate = !nl;
    self->write_translate = !nl || nl[0] != '\0';
    // Text files of this platform end lines with CR LF.
    if (!nl || nl[0] == '\0') self->write_newline = "\r\n";
    else if (strcmp(nl, "\n") == 0) self->write_newline = nullptr;
    else if (strcmp(nl, "\r") == 0) self->write_newline = "\r";
    else self->write_newline = "\r\n";
    return true;
}

/// The locale's encoding name (the ANSI code page's codec).
KvObject *localeEncoding() noexcept { return _Kv_LocaleEncodingName(); }

// Builds the read side if the buffer says it is readable. A write-only buffer is no error: the
// function succeeds and leaves `decoder` as it was, which is null after `clearFields`.
// `self->state` and the newline flags must be set beforehand, since both are used below.
bool setupDecoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept {
    KvObject *r = callMethod(self->buffer, "readable");
    if (!r) return false;
    int readable = KvObject_IsTrue(r);
    Kv_DECREF(r);
    if (readable < 0) return false;
    if (!readable) return true;
    // The old decoder goes before the new one is built, so a failure leaves the field null and not
    // a decoder for the previous encoding.
    Kv_CLEAR(self->decoder);
    Ref decoder(makeIncrementalDecoder(self, codec, errors));
    if (!decoder) return false;
    // Universal mode wraps the codec's decoder in one that recognises all line endings. With
    // newline None it also translates: "a\r\nb" is read as "a\nb". With an empty newline the
    // wrapper gets False and the text keeps its "\r\n".
    if (self->read_universal) {
        decoder.reset(KvObject_CallFunction(reinterpret_cast<KvObject *>(self->state->IncrementalNewlineDecoder),
                                            "OO", decoder.get(), self->read_translate ? Kv_True : Kv_False));
        if (!decoder) return false;
    }
    self->decoder = decoder.release();
    return true;
}

// Counterpart of `setupDecoder` for writing; a buffer that is not writable leaves the encoder
// fields alone and still counts as success.
bool setupEncoder(TextIOObject *self, const TextCodec &codec, const char *errors) noexcept {
    KvObject *r = callMethod(self->buffer, "writable");
    if (!r) return false;
    int writable = KvObject_IsTrue(r);
    Kv_DECREF(r);
    if (writable < 0) return false;
    if (!writable) return true;
    Kv_CLEAR(self->encoder);
    // The shortcut is reset together with the encoder. If a later step fails, no fast function for
    // the former encoding stays behind.
    self->fast_encoder = nullptr;
    self->fast_ascii_compatible = false;
    self->encoder = makeIncrementalEncoder(self, codec, errors);
    if (!self->encoder) return false;
    // The shortcut is chosen by the encoder's own `name` attribute. An encoder without one is no
    // error: `name` then stays null and is passed on like that, hence the null-tolerant release
    // below.
    KvObject *name = nullptr;
    if (KvObject_GetOptionalAttrString(self->encoder, "name", &name) < 0) return false;
    bool ascii = false;
    self->fast_encoder = fastEncoderFor(name, &ascii);
    self->fast_ascii_compatible = ascii;
    Kv_XDECREF(name);
    return true;
}

/// A byte-order mark is due only when the first output lands at byte 0 of the stream.
bool fixStreamStart(TextIOObject *self) noexcept {
    // Without seeking there is no position to ask for, and without an encoder nothing will be
    // written, so both cases leave the state as it is.
    if (!self->can_seek || !self->encoder) return true;
    self->at_stream_start = 1;
    Ref pos(callMethod(self->buffer, "tell"));
    if (!pos) return false;
    Ref zero(KvLong_FromLong(0));
    if (!zero) return false;
    int atZero = KvObject_RichCompareBool(pos.get(), zero.get(), KvCmp_EQUAL);
    if (atZero < 0) return false;
    // Output starts in the middle of the stream, so the encoder is put in state 0, which for
    // codecs with a byte-order mark means that the mark is already written. Appending to a UTF-16
    // file of 10 bytes: `tell` gives 10, the flag drops to 0, and no second mark lands inside the
    // text.
    if (!atZero) {
        self->at_stream_start = 0;
        if (!callMethodVoid(self->encoder, "setstate", zero.get())) return false;
    }
    return true;
}

bool optionalStr(const char *fname, const char *what, KvObject *arg, const char **out) noexcept {
    *out = nullptr;
    // A missing argument and None both give success with a null `*out`. In the other case `*out`
    // points into the string object, so it is valid only as long as `arg` lives.
    if (!arg || arg == Kv_None) return true;
    if (!KvUnicode_Check(arg)) {
        badArgument(fname, what, "str or None", arg);
        return false;
    }
    *out = _KvUnicode_AsUTF8NoNUL(arg);
    return *out != nullptr;
}

/// Resolves an error-handler name in development mode so that a typo fails at once.
bool checkErrorsName(const char *errors) noexcept {
    // Outside development mode an unknown handler name is accepted here without a lookup.
    KvInterpreterState *interp = _KvInterpreterState_GET();
    if (!interp->config.dev_mode) return true;
    KvObject *handler = KvCodec_LookupError(errors);
    if (!handler) return false;
    Kv_DECREF(handler);
    return true;
}

// Runs in two stages. First the arguments are checked; then the old fields are dropped and the new
// ones built step by step. It may be called again on a live object, so nothing may assume empty
// fields. A return of -1 after `ready` is cleared leaves the object unusable until a later call
// succeeds.
int textInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"buffer", "encoding", "errors", "newline", "line_buffering", "write_through",
                                         nullptr};
    TextIOObject *self = asText(op);
    KvObject *buffer, *encodingObj = Kv_None, *errorsObj = Kv_None, *newlineObj = Kv_None;
    int lineBuffering = 0, writeThrough = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|OOOpp:TextIOWrapper", kwlist, &buffer, &encodingObj,
                                     &errorsObj, &newlineObj, &lineBuffering, &writeThrough))
        return -1;
    const char *encoding, *newline;
    if (!optionalStr("TextIOWrapper", "argument 'encoding'", encodingObj, &encoding) ||
        !optionalStr("TextIOWrapper", "argument 'newline'", newlineObj, &newline))
        return -1;
    // From here on the object counts as uninitialized. A wrong type for `encoding` or `newline`
    // was caught above, so in that case a wrapper that was already working keeps working.
    self->ready = 0;
    self->detached = 0;
    KvInterpreterState *interp = _KvInterpreterState_GET();
    // Warnings can be turned into exceptions, so a negative result must stop the construction.
    // Passing "locale" by name makes `encoding` non-null and so avoids the warning.
    if (!encoding && interp->config.warn_default_encoding &&
        KvErr_WarnFormat(KvExc_EncodingWarning, 1, "'encoding' argument not specified") < 0)
        return -1;
    Ref errorsName;
    if (errorsObj == Kv_None) {
        errorsName.reset(KvUnicode_FromString("strict"));
        if (!errorsName) return -1;
    } else if (!KvUnicode_Check(errorsObj)) {
        KvErr_Format(KvExc_TypeError, "TextIOWrapper() argument 'errors' must be str or None, not %.50s",
                     KV_TYPE(errorsObj)->tp_name);
        return -1;
    } else {
        errorsName = Ref::borrow(errorsObj);
    }
    // `errors` points into the string held by `errorsName`. That reference later moves to
    // `self->errors`, which keeps the pointer good for building the decoder and encoder.
    const char *errors = _KvUnicode_AsUTF8NoNUL(errorsName.get());
    if (!errors || !checkErrorsName(errors)) return -1;
    if (!checkNewline(newline)) return -1;

    clearFields(self);
    // `clearFields` handles references only, so the plain values left from an earlier construction
    // are reset by hand.
    self->decoded_consumed = 0;
    self->pending_size = 0;
    self->fast_encoder = nullptr;
    self->fast_ascii_compatible = false;
    self->bytes_per_char = 0.0;

    // Three outcomes: a real name is taken as given; no name under UTF-8 mode gives "utf-8"; the
    // rest uses the locale. An explicit "locale" therefore means the locale even when UTF-8 mode
    // is on.
    if (encoding && strcmp(encoding, "locale") != 0) {
        self->encoding = KvUnicode_FromString(encoding);
    } else if (!encoding && _KvRuntime.preconfig.utf8_mode) {
        self->encoding = KvUnicode_FromString("utf-8");
    } else {
        self->encoding = localeEncoding();
    }
    if (!self->encoding) return -1;
    const char *encodingText = KvUnicode_AsUTF8(self->encoding);
    TextCodec codec;
    // The lookup fails the construction before a buffer is attached. The name is dropped too, so
    // the `encoding` attribute does not show a codec that could not be used.
    if (!encodingText || !lookupTextCodec(encodingText, &codec)) {
        Kv_CLEAR(self->encoding);
        return -1;
    }
    self->errors = errorsName.release();
    self->line_buffering = lineBuffering ? 1 : 0;
    self->write_through = writeThrough ? 1 : 0;
    self->chunk_size = 8192;
    // Must come before `setupDecoder`, which reads the universal and translate flags set here.
    if (!applyNewline(self, newline)) return -1;
    setInner(&self->buffer, buffer);
    // Needed before the decoder is set up, because the newline decoder's type is taken from this
    // state.
    self->state = _KvIO_StateOfType(KV_TYPE(op));
    if (!self->state) return -1;
    if (!setupDecoder(self, codec, errors) || !setupEncoder(self, codec, errors)) return -1;
    codec.info.reset();

    KvTypeObject *bufferType = KV_TYPE(buffer);
    // Only the exact built-in buffered types qualify, and only a raw object that is exactly
    // `FileIO`: `textCheckClosed` later casts `raw_file` and reads its descriptor. The reference
    // from the lookup moves into the field on a match and is released otherwise.
    if (bufferType == self->state->BufferedReader || bufferType == self->state->BufferedWriter ||
        bufferType == self->state->BufferedRandom) {
        KvObject *raw = nullptr;
        if (KvObject_GetOptionalAttrString(buffer, "raw", &raw) < 0) return -1;
        if (raw && KV_TYPE(raw) == self->state->FileIO) self->raw_file = raw;
        else Kv_XDECREF(raw);
    }
    KvObject *r = callMethod(buffer, "seekable");
    if (!r) return -1;
    int seekable = KvObject_IsTrue(r);
    Kv_DECREF(r);
    if (seekable < 0) return -1;
    self->can_seek = self->tell_enabled = seekable ? 1 : 0;
    int hasRead1 = KvObject_HasAttrStringWithError(buffer, "read1");
    if (hasRead1 < 0) return -1;
    self->use_read1 = hasRead1 ? 1 : 0;
    // Set before `fixStreamStart`, which returns without touching the flag on a stream that cannot
    // seek; such a stream thus starts with 0.
    self->at_stream_start = 0;
    if (!fixStreamStart(self)) return -1;
    // The last step, so that no method accepts the object before all of its parts are in place.
    self->ready = 1;
    return 0;
}

/* ---- reconfigure, flush, close, detach ---- */

KvObject *textReconfigure(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"encoding", "errors", "newline", "line_buffering", "write_through", nullptr};
    TextIOObject *self = asText(op);
    // `newline` starts as null and not as None, because None is a meaningful value for it. Null
    // means "not passed, keep the present mode"; None means "switch to universal newlines".
    KvObject *encodingObj = Kv_None, *errorsObj = Kv_None, *newlineObj = nullptr;
    KvObject *lineObj = Kv_None, *writeObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:reconfigure", kwlist, &encodingObj, &errorsObj,
                                     &newlineObj, &lineObj, &writeObj))
        return nullptr;
    if (!textCheckAttached(self)) return nullptr;
    struct {
        KvObject *obj;
        const char *name;
    } const texts[] = {{encodingObj, "encoding"}, {errorsObj, "errors"}, {newlineObj, "newline"}};
    for (const auto &t : texts) {
        if (t.obj && t.obj != Kv_None && !KvUnicode_Check(t.obj)) {
            KvErr_Format(KvExc_TypeError, "reconfigure() argument '%s' must be str or None, not %s", t.name,
                         KV_TYPE(t.obj)->tp_name);
            return nullptr;
        }
    }
    bool newlinePassed = newlineObj != nullptr;
    // Once decoded text is held, the bytes behind it were consumed under the old codec and newline
    // mode, so those can no longer change. `line_buffering` and `write_through` may still be
    // changed after a read.
    if (self->decoded_text && (encodingObj != Kv_None || errorsObj != Kv_None || newlinePassed))
        return raiseUnsupported(self->state,
                                "It is not possible to set the encoding or newline of stream after the first read");
    const char *newline = nullptr;
    if (newlinePassed && newlineObj != Kv_None) {
        newline = _KvUnicode_AsUTF8NoNUL(newlineObj);
        if (!newline || !checkNewline(newline)) return nullptr;
    }
    // The present values serve as defaults, and both arguments are converted into locals first. A
    // value that cannot be converted to an integer therefore fails before the flush and before a
    // setting has changed.
    int lineBuffering = self->line_buffering, writeThrough = self->write_through;
    for (auto [obj, out] : {std::pair<KvObject *, int *>{lineObj, &lineBuffering}, {writeObj, &writeThrough}}) {
        if (obj == Kv_None) continue;
        long v = KvLong_AsLong(obj);
        if (v == -1 && KvErr_Occurred()) return nullptr;
        *out = v != 0;
    }
    // Text written so far has to leave under the old settings, so the flush comes before the
    // newline mode and the encoder are replaced.
    if (_KvFile_CallFlush(op) < 0) return nullptr;
    self->bytes_per_char = 0.0;
    // Comes before the codec is set up again, since `setupDecoder` decides by the new flags
    // whether to wrap the decoder. This is also why a change of `newline` alone rebuilds both
    // sides.
    if (newlinePassed && !applyNewline(self, newline)) return nullptr;
    if (encodingObj != Kv_None || errorsObj != Kv_None || newlinePassed) {
        Ref encoding, errors;
        // The error handler survives only if the encoding is not named. From "ascii" with
        // "replace", passing only `newline` keeps both; passing only `encoding="utf-8"` puts the
        // handler back to "strict".
        if (encodingObj == Kv_None) {
            encoding = Ref::borrow(self->encoding);
            errors = Ref::borrow(errorsObj == Kv_None ? self->errors : errorsObj);
        } else {
            if (KvUnicode_EqualToUTF8(encodingObj, "locale")) encoding.reset(localeEncoding());
            else encoding = Ref::borrow(encodingObj);
            if (!encoding) return nullptr;
            if (errorsObj == Kv_None) errors.reset(KvUnicode_FromString("strict"));
            else errors = Ref::borrow(errorsObj);
            if (!errors) return nullptr;
        }
        const char *encodingText = _KvUnicode_AsUTF8NoNUL(encoding.get());
        // A failed first conversion leaves `errorsText` null too, so the one test below covers
        // both strings.
        const char *errorsText = encodingText ? _KvUnicode_AsUTF8NoNUL(errors.get()) : nullptr;
        if (!errorsText) return nullptr;
        TextCodec codec;
        if (!lookupTextCodec(encodingText, &codec)) return nullptr;
        if (!setupDecoder(self, codec, errorsText) || !setupEncoder(self, codec, errorsText)) return nullptr;
        // The visible names change only after decoder and encoder have both been built. The new
        // encoder has also lost the old one's state, hence the renewed check of the stream
        // position.
        Kv_SETREF(self->encoding, encoding.release());
        Kv_SETREF(self->errors, errors.release());
        if (!fixStreamStart(self)) return nullptr;
    }
    self->line_buffering = static_cast<char>(lineBuffering);
    self->write_through = static_cast<char>(writeThrough);
    Kv_RETURN_NONE;
}

// Works from the top down: pending text goes to the buffer first, then the buffer is flushed. In
// the other order the text would remain in the buffer. It also sets `tell_enabled` back to what
// the stream's seekability allows.
KvObject *textFlush(KvObject *op, KvObject *) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self) || !textCheckClosed(self)) return nullptr;
    self->tell_enabled = self->can_seek;
    if (!textFlushPending(self)) return nullptr;
    return callMethod(self->buffer, "flush");
}

KvObject *textClose(KvObject *op, KvObject *) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self)) return nullptr;
    Ref buffer = Ref::borrow(self->buffer);  // flush() may detach the wrapper
    KvObject *closedObj = KvObject_GetAttrString(buffer.get(), "closed");
    if (!closedObj) return nullptr;
    int closed = KvObject_IsTrue(closedObj);
    Kv_DECREF(closedObj);
    if (closed < 0) return nullptr;
    // Reading `closed` can run foreign code, so `detached` is looked at only afterwards. Closing a
    // closed stream is a quiet no-op.
    if (closed || self->detached) Kv_RETURN_NONE;
    // Set by `textDealloc`. The warning is a courtesy to the user, so a buffer without that
    // method, or one whose warning raises, must not prevent the close.
    if (self->finalizing) {
        KvObject *r = callMethod(buffer.get(), "_dealloc_warn", op);
        if (r) Kv_DECREF(r);
        else KvErr_Clear();
    }
    // The buffer is closed even if the flush fails, or its file would stay open. The flush error
    // is put aside meanwhile, as `close` must not run with an exception pending. If only the flush
    // failed, its error is raised again; if both failed, the two are chained; if only `close`
    // failed, `r` is null and its error stands.
    KvObject *flushExc = nullptr;
    if (_KvFile_CallFlush(op) < 0) flushExc = KvErr_GetRaisedException();
    KvObject *r = callMethod(buffer.get(), "close");
    if (flushExc) {
        if (r) {
            Kv_DECREF(r);
            KvErr_SetRaisedException(flushExc);
        } else {
            _KvErr_ChainExceptions1(flushExc);
        }
        return nullptr;
    }
    return r;
}

KvObject *textDetach(KvObject *op, KvObject *) noexcept {
    TextIOObject *self = asText(op);
    // Called as a method, so a subclass's own `flush` takes part. That code may itself detach the
    // wrapper, hence the check after it.
    KvObject *r = callMethod(op, "flush");
    if (!r) return nullptr;
    Kv_DECREF(r);
    if (!textCheckAttached(self)) return nullptr;
    // The wrapper's reference passes to the caller, and `buffer` is null from now on. Methods that
    // need it must go through `textCheckAttached` first.
    KvObject *buffer = takeInner(&self->buffer);
    self->detached = 1;
    return buffer;
}

KvObject *forward(KvObject *op, const char *name) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self)) return nullptr;
    return callMethod(self->buffer, name);
}
KvObject *textFileno(KvObject *op, KvObject *) noexcept { return forward(op, "fileno"); }
KvObject *textSeekable(KvObject *op, KvObject *) noexcept { return forward(op, "seekable"); }
KvObject *textReadable(KvObject *op, KvObject *) noexcept { return forward(op, "readable"); }
KvObject *textWritable(KvObject *op, KvObject *) noexcept { return forward(op, "writable"); }
KvObject *textIsatty(KvObject *op, KvObject *) noexcept { return forward(op, "isatty"); }

KvObject *textTruncate(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    TextIOObject *self = asText(op);
    if (!checkPositional("truncate", nargs, 0, 1)) return nullptr;
    if (!textCheckAttached(self)) return nullptr;
    // Pending text has to reach the buffer before the size is cut, or it would be written after
    // the cut. The second attachment check is needed because the flush can run foreign code.
    KvObject *r = callMethod(op, "flush");
    if (!r) return nullptr;
    Kv_DECREF(r);
    if (!textCheckAttached(self)) return nullptr;
    // Without an argument None is passed on, which leaves the choice of the size to the buffer.
    return callMethod(self->buffer, "truncate", nargs ? args[0] : Kv_None);
}

/* ---- attributes ---- */

KvObject *getName(KvObject *op, void *) noexcept {
    if (!textCheckAttached(asText(op))) return nullptr;
    return KvObject_GetAttrString(asText(op)->buffer, "name");
}

KvObject *getClosed(KvObject *op, void *) noexcept {
    TextIOObject *self = asText(op);
    // A wrapper that was never fully built reports itself as closed and does not raise, unlike the
    // other getters here.
    if (self->ready <= 0) Kv_RETURN_TRUE;
    if (!textCheckAttached(self)) return nullptr;
    return KvObject_GetAttrString(self->buffer, "closed");
}

KvObject *getNewlines(KvObject *op, void *) noexcept {
    TextIOObject *self = asText(op);
    if (!textCheckAttached(self)) return nullptr;
    // Line endings are recorded by the decoder. A write-only stream has none, and a decoder
    // without a `newlines` attribute has recorded nothing; both give None.
    if (!self->decoder) Kv_RETURN_NONE;
    KvObject *r = nullptr;
    if (KvObject_GetOptionalAttrString(self->decoder, "newlines", &r) < 0) return nullptr;
    return r ? r : Kv_NewRef(Kv_None);
}

KvObject *getErrors(KvObject *op, void *) noexcept {
    TextIOObject *self = asText(op);
    // Tests only `ready`, not the buffer, so the handler's name can still be read after `detach`.
    if (self->ready <= 0) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
        return nullptr;
    }
    return Kv_NewRef(self->errors);
}

KvObject *getChunkSize(KvObject *op, void *) noexcept {
    if (!textCheckAttached(asText(op))) return nullptr;
    return KvLong_FromSsize_t(asText(op)->chunk_size);
}

int setChunkSize(KvObject *op, KvObject *value, void *) noexcept {
    // A null value is how `del` reaches a setter.
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute '_CHUNK_SIZE' of '%.100s' objects cannot be deleted",
                     KV_TYPE(op)->tp_name);
        return -1;
    }
    // A number too large for the size type raises ValueError here. A plain -1 sets no exception,
    // gets past the next test and is refused below together with 0.
    Kv_ssize_t n = KvNumber_AsSsize_t(value, KvExc_ValueError);
    if (n == -1 && KvErr_Occurred()) return -1;
    if (!textCheckAttached(asText(op))) return -1;
    if (n <= 0) {
        KvErr_SetString(KvExc_ValueError, "a strictly positive integer is required");
        return -1;
    }
    asText(op)->chunk_size = n;
    return 0;
}

KvObject *getBuffer(KvObject *op, void *) noexcept {
    if (!textCheckAttached(asText(op))) return nullptr;
    return Kv_NewRef(asText(op)->buffer);
}

/* ---- repr and life cycle ---- */

KvObject *textRepr(KvObject *op) noexcept {
    TextIOObject *self = asText(op);
    if (self->ready <= 0) {
        KvErr_SetString(KvExc_ValueError, "I/O operation on uninitialized object");
        return nullptr;
    }
    // Guards against a name or mode whose own repr leads back to this object. A positive result
    // means it is already being printed; a negative one means an exception is already set. Only a
    // result of 0 must be matched by `Kv_ReprLeave`.
    int entered = Kv_ReprEnter(op);
    if (entered != 0) {
        if (entered > 0)
            KvErr_Format(KvExc_RuntimeError, "reentrant call inside %.100s.__repr__", KV_TYPE(op)->tp_name);
        return nullptr;
    }
    KvObject *result = nullptr;
    KvUnicodeWriter *w = KvUnicodeWriter_Create(0);
    if (w && KvUnicodeWriter_Format(w, "<%.100s", KV_TYPE(op)->tp_name) == 0) {
        // Name and mode are optional parts. A complete result looks like <_io.TextIOWrapper
        // name='a.txt' mode='r' encoding='utf-8'>; after `detach` the name getter raises
        // ValueError and that part is left out. Other errors end the repr through `ok`.
        KvObject *name = nullptr;
        int ok = 1;
        if (KvObject_GetOptionalAttrString(op, "name", &name) < 0) {
            if (KvErr_ExceptionMatches(KvExc_ValueError)) KvErr_Clear();  // detached: no name part
            else ok = 0;
        }
        if (ok && name) ok = KvUnicodeWriter_Format(w, " name=%R", name) == 0;
        Kv_XDECREF(name);
        KvObject *mode = nullptr;
        if (ok && KvObject_GetOptionalAttrString(op, "mode", &mode) < 0) ok = 0;
        if (ok && mode) ok = KvUnicodeWriter_Format(w, " mode=%R", mode) == 0;
        Kv_XDECREF(mode);
        if (ok && KvUnicodeWriter_Format(w, " encoding=%R>", self->encoding ? self->encoding : Kv_None) == 0) {
            result = KvUnicodeWriter_Finish(w);
            // Finishing uses up the writer, so the pointer is nulled to keep the discard below
            // from releasing it again.
            w = nullptr;
        }
    }
    if (w) KvUnicodeWriter_Discard(w);
    Kv_ReprLeave(op);
    return result;
}

// Has to show the collector every reference the object owns. A new reference field must be added
// here and in `clearFields`, or cycles through it are never collected.
int textTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    TextIOObject *self = asText(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->buffer);
    Kv_VISIT(self->encoding);
    Kv_VISIT(self->encoder);
    Kv_VISIT(self->decoder);
    Kv_VISIT(self->read_newline);
    Kv_VISIT(self->decoded_text);
    Kv_VISIT(self->pending_output);
    Kv_VISIT(self->read_snapshot);
    Kv_VISIT(self->errors);
    Kv_VISIT(self->raw_file);
    Kv_VISIT(self->dict);
    return 0;
}

// Also resets `ready` through `clearFields`, so a method called on the object while its cycle is
// being torn down gets a ValueError.
int textClear(KvObject *op) noexcept {
    clearFields(asText(op));
    Kv_CLEAR(asText(op)->dict);
    return 0;
}

void textDealloc(KvObject *op) noexcept {
    TextIOObject *self = asText(op);
    // Must be set before the finalizer, whose `close` uses it to decide on the warning about an
    // unclosed stream.
    self->finalizing = 1;
    if (_KvIOBase_Finalize(op) < 0) return;  // close() brought it back to life
    // The type is remembered because the object's memory is gone by the time the type's reference
    // is released. Untracking comes before the fields are cleared, so a collection started by that
    // clearing does not visit a half-destroyed object.
    KvTypeObject *tp = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->weakreflist) KvObject_ClearWeakRefs(op);
    clearFields(self);
    Kv_CLEAR(self->dict);
    tp->tp_free(op);
    Kv_DECREF(tp);
}

KvMethodEntry textMethods[] = {
    {"detach", KV_CFUNC(textDetach), METH_ZEROARGS, nullptr},
    {"reconfigure", KV_CFUNC(textReconfigure), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"write", KV_CFUNC(textWrite), METH_ONEARG, nullptr},
    {"read", KV_CFUNC(textRead), METH_VECTOR, nullptr},
    {"readline", KV_CFUNC(textReadline), METH_VECTOR, nullptr},
    {"flush", KV_CFUNC(textFlush), METH_ZEROARGS, nullptr},
    {"close", KV_CFUNC(textClose), METH_ZEROARGS, nullptr},
    {"fileno", KV_CFUNC(textFileno), METH_ZEROARGS, nullptr},
    {"seekable", KV_CFUNC(textSeekable), METH_ZEROARGS, nullptr},
    {"readable", KV_CFUNC(textReadable), METH_ZEROARGS, nullptr},
    {"writable", KV_CFUNC(textWritable), METH_ZEROARGS, nullptr},
    {"isatty", KV_CFUNC(textIsatty), METH_ZEROARGS, nullptr},
    {"seek", KV_CFUNC(textSeek), METH_VECTOR, nullptr},
    {"tell", KV_CFUNC(textTell), METH_ZEROARGS, nullptr},
    {"truncate", KV_CFUNC(textTruncate), METH_VECTOR, nullptr},
    {"__getstate__", KV_CFUNC(_KvIOBase_GetStateRefusal), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry textGetset[] = {
    {"name", getName, nullptr, nullptr, nullptr},
    {"closed", getClosed, nullptr, nullptr, nullptr},
    {"newlines", getNewlines, nullptr, nullptr, nullptr},
    {"errors", getErrors, nullptr, nullptr, nullptr},
    {"_CHUNK_SIZE", getChunkSize, setChunkSize, nullptr, nullptr},
    {"buffer", getBuffer, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `_finalizing` is the one writable entry. The two offset entries tell the type where an instance
// keeps its dictionary and its list of weak references.
KvMemberEntry textMembers[] = {
    {"encoding", Kv_T_OBJREF, offsetof(TextIOObject, encoding), Kv_READONLY, nullptr},
    {"line_buffering", Kv_T_BOOLBYTE, offsetof(TextIOObject, line_buffering), Kv_READONLY, nullptr},
    {"write_through", Kv_T_BOOLBYTE, offsetof(TextIOObject, write_through), Kv_READONLY, nullptr},
    {"_finalizing", Kv_T_BOOLBYTE, offsetof(TextIOObject, finalizing), 0, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(TextIOObject, dict), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(TextIOObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Creation and `textInit` are separate steps, so an object can exist without having been
// initialized; the `ready` tests in the methods cover that case.
KvSlotEntry textSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(textDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(textRepr)},
    {Kv_tp_init, reinterpret_cast<void *>(textInit)},
    {Kv_tp_new, reinterpret_cast<void *>(KvType_GenericNew)},
    {Kv_tp_traverse, reinterpret_cast<void *>(textTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(textClear)},
    {Kv_tp_iternext, reinterpret_cast<void *>(textIternext)},
    {Kv_tp_methods, textMethods},
    {Kv_tp_members, textMembers},
    {Kv_tp_getset, textGetset},
    {0, nullptr},
};

}  // namespace

KvType_Spec textIOBaseSpec = {"_io._TextIOBase", 0, 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                  Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_FINALIZE,
                              baseSlots};
KvType_Spec textIOWrapperSpec = {"_io.TextIOWrapper", static_cast<int32_t>(sizeof(TextIOObject)), 0,
                                 Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC |
                                     Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_HAVE_FINALIZE,
                                 textSlots};

}  // namespace kv::io
