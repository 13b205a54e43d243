// Modules/kvexpat/expat_parser.cpp: the parser object: it owns one expat parser, feeds it bytes,
// text or a file's contents, exposes expat's position, settings and protection limits, and turns
// expat's errors into ExpatError. A subparser for an external entity keeps its parent alive, so
// expat's child parser is always freed before the parent's.

#include "kvexpat_internal.h"
#include "kvhash.h"

#include <math.h>
#include <string.h>

namespace kv::expat {
namespace {

constexpr int kParseSlice = 1 << 20;   // keeps every length within expat's int
// Both the room requested from XML_GetBuffer and the amount requested from read(), so a chunk that
// passes the size check in parserParseFile fits expat's buffer exactly.
constexpr int kFileChunk = 2048;

ExpatParserObject *asParser(KvObject *op) noexcept { return reinterpret_cast<ExpatParserObject *>(op); }

// Routes expat's own allocations through the runtime's allocator. Parsers made with
// XML_ExternalEntityParserCreate take over the suite of the parser they come from, so only
// newExpatParser has to pass it.
const XML_Memory_Handling_Suite kMemorySuite = {KvMem_Malloc, KvMem_Realloc, KvMem_Free};

// One slot per entry of handlerTable, with null meaning no handler. Returns self as a borrowed
// success marker, or null with the memory error set; the caller must not release the result.
KvObject *allocHandlerSlots(ExpatParserObject *self) noexcept {
    self->handler_objects = static_cast<KvObject **>(KvMem_Malloc(sizeof(KvObject *) * kHandlerCount));
    if (!self->handler_objects) return KvErr_NoMemory();
    for (int i = 0; i < kHandlerCount; ++i) self->handler_objects[i] = nullptr;
    return reinterpret_cast<KvObject *>(self);
}

/// A fresh object with every field empty; the caller fills it. Not tracked yet.
ExpatParserObject *allocParser(KvTypeObject *type) noexcept {
    auto *self = reinterpret_cast<ExpatParserObject *>(_KvObject_GC_New(type));
    if (!self) return nullptr;
    // Every pointer is nulled before anything else can fail, because dropping a half-built object
    // runs parserDealloc, which tests or frees each of them.
    self->expat_parser = nullptr;
    self->parent_parser = nullptr;
    self->ordered_attributes = self->specified_attributes = self->in_handler = self->namespace_prefixes = 0;
    self->text_buffer = nullptr;
    // Only the capacity is recorded here. No text buffer exists until buffer_text is switched on,
    // buffer_size is changed, or a subparser copies a buffering parent.
    self->buffer_size = 8192;
    self->buffer_used = 0;
    self->reparse_deferral = true;
    self->intern = nullptr;
    self->handler_objects = nullptr;
    return self;
}

// Builds the exception instance first, hangs code, lineno and offset on it, then raises it. Takes
// over the reference to message, and accepts null so that a failed string creation passes straight
// through with its error still set. The result is null on every path, which lets callers return it
// directly.
KvObject *raiseWithMessage(ExpatModuleState *state, KvObject *message, int code, XML_Size line,
                           XML_Size column) noexcept {
    if (!message) return nullptr;
    Ref exc{KvObject_CallOneArg(state->ExpatError, message)};
    // Released before exc is tested, so the message is not leaked when the exception's constructor
    // fails.
    Kv_DECREF(message);
    if (!exc) return nullptr;
    Ref codeObj{KvLong_FromLong(code)};
    if (!codeObj || KvObject_SetAttrString(exc.get(), "code", codeObj.get()) < 0) return nullptr;
    Ref lineObj{KvLong_FromUnsignedLongLong(line)};
    if (!lineObj || KvObject_SetAttrString(exc.get(), "lineno", lineObj.get()) < 0) return nullptr;
    Ref colObj{KvLong_FromUnsignedLongLong(column)};
    if (!colObj || KvObject_SetAttrString(exc.get(), "offset", colObj.get()) < 0) return nullptr;
    KvErr_SetObject(state->ExpatError, exc.get());
    return nullptr;
}

// For refusals that expat reports only as a false result, without an error code of its own. The
// parser's current position is attached so that the exception has the same attributes as a real
// parse error.
KvObject *raiseInvalidArgument(ExpatModuleState *state, ExpatParserObject *self, const char *message) noexcept {
    return raiseWithMessage(state, KvUnicode_FromString(message), XML_ERROR_INVALID_ARGUMENT,
                            XML_GetCurrentLineNumber(self->expat_parser),
                            XML_GetCurrentColumnNumber(self->expat_parser));
}

/// The common end of Parse and ParseFile.
KvObject *finishParseCall(ExpatModuleState *state, ExpatParserObject *self, int status) noexcept {
    // An exception raised while expat was running takes precedence over expat's status, since
    // replacing it with an ExpatError would hide the cause. The text buffer is drained only after
    // both checks pass, and a failure in that step also turns the call into an error.
    if (KvErr_Occurred()) return nullptr;
    if (status == 0) return raiseExpatError(state, self, XML_GetErrorCode(self->expat_parser));
    if (drainTextBuffer(self) < 0) return nullptr;
    return KvLong_FromLong(status);
}

/// The str argument's UTF-8 form, refusing embedded NULs; null with the error set.
const char *strWithoutNul(KvObject *s) noexcept {
    Kv_ssize_t size;
    const char *text = KvUnicode_AsUTF8AndSize(s, &size);
    // Expat takes these strings as NUL-terminated, so an inner NUL would cut them short. For
    // "a\0b" the size is 3 but strlen gives 1, and the mismatch is refused. The returned pointer
    // belongs to s and must not be freed.
    if (text && strlen(text) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

// --- methods ---

KvObject *parserParse(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                      KvObject *kwnames) noexcept {
    ExpatParserObject *self = asParser(op);
    if (!_KvArg_NoKwnames("Parse", kwnames) || !_KvArg_CheckPositional("Parse", nargs, 1, 2)) return nullptr;
    int isFinal = 0;
    if (nargs > 1 && (isFinal = KvObject_IsTrue(args[1])) < 0) return nullptr;
    ExpatModuleState *state = stateOfType(cls);
    // Expat cannot be re-entered while it is delivering an event, so a nested call on the same
    // parser is refused. A subparser has its own flag and can be fed from inside its parent's
    // handler.
    if (self->in_handler) {
        KvErr_SetString(KvExc_RuntimeError, "cannot call Parse() from within a handler");
        return nullptr;
    }
    KvBufferView view{};
    bool haveView = false;
    const char *data;
    Kv_ssize_t length;
    // A str is handed over as its UTF-8 bytes, so expat is told to use that encoding whatever the
    // XML declaration says. Expat accepts the setting only before parsing starts; the result is
    // ignored because on later pieces a refusal is expected.
    if (KvUnicode_Check(args[0])) {
        data = KvUnicode_AsUTF8AndSize(args[0], &length);
        if (!data) return nullptr;
        (void)XML_SetEncoding(self->expat_parser, "utf-8");
    } else {
        // The view has to be held until the last XML_Parse call returns, since expat reads
        // straight from this memory while handlers run. From here to the release there is no early
        // return.
        if (KvObject_GetBuffer(args[0], &view, 0) < 0) return nullptr;
        haveView = true;
        data = static_cast<const char *>(view.data);
        length = view.byte_len;
    }
    int status = XML_STATUS_OK;
    // Slices go in as non-final, and the remainder goes in the call after the loop. With 2,621,440
    // bytes, two slices of 1,048,576 are fed here and 524,288 bytes are left; input of exactly
    // 1,048,576 bytes skips the loop.
    while (length > kParseSlice) {
        status = XML_Parse(self->expat_parser, data, kParseSlice, 0);
        if (status == XML_STATUS_ERROR) break;
        data += kParseSlice;
        length -= kParseSlice;
    }
    // Only this last piece carries isFinal. It runs even when length is 0, which is how an empty
    // argument with a true isfinal ends the document. After a failed slice it is skipped, so the
    // error stays that of the slice.
    if (status != XML_STATUS_ERROR) status = XML_Parse(self->expat_parser, data, static_cast<int>(length), isFinal);
    if (haveView) KvBuffer_Release(&view);
    return finishParseCall(state, self, status);
}

// Alternates between read() and expat, filling expat's own buffer, until an empty chunk marks the
// end of the document. A file of 5000 bytes read in full chunks gives 2048, 2048, 904 and then 0
// bytes, so expat is called four times and only the last call is final.
KvObject *parserParseFile(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                          KvObject *kwnames) noexcept {
    ExpatParserObject *self = asParser(op);
    if (!_KvArg_NoKwnames("ParseFile", kwnames) || !_KvArg_CheckPositional("ParseFile", nargs, 1, 1)) return nullptr;
    ExpatModuleState *state = stateOfType(cls);
    if (self->in_handler) {
        KvErr_SetString(KvExc_RuntimeError, "cannot call ParseFile() from within a handler");
        return nullptr;
    }
    KvObject *readRaw = nullptr;
    // A missing attribute is not an error for this lookup: it leaves readRaw null and gets the
    // clearer TypeError below. A negative result means the lookup itself raised.
    if (KvObject_GetOptionalAttr(args[0], state->str_read, &readRaw) < 0) return nullptr;
    Ref read{readRaw};
    if (!read) {
        KvErr_SetString(KvExc_TypeError, "argument must have 'read' attribute");
        return nullptr;
    }
    int status = XML_STATUS_ERROR;
    for (;;) {
        void *buf = XML_GetBuffer(self->expat_parser, kFileChunk);
        // Expat refuses a buffer when memory runs out or when the parser can take no more input,
        // for example after it has finished. Status 0 equals XML_STATUS_ERROR, so finishParseCall
        // raises whatever code expat recorded.
        if (!buf) {
            status = 0;
            break;
        }
        Ref chunk{KvObject_CallFunction(read.get(), "i", kFileChunk)};
        if (!chunk) return nullptr;
        if (!KvBytes_Check(chunk.get()) && !KvByteArray_Check(chunk.get())) {
            KvErr_Format(KvExc_TypeError, "read() did not return a bytes object (type=%.400s)",
                         KV_TYPE(chunk.get())->tp_name);
            return nullptr;
        }
        Kv_ssize_t n = KvBytes_Check(chunk.get()) ? KvBytes_GET_SIZE(chunk.get()) : KvByteArray_GET_SIZE(chunk.get());
        // A read() that ignores the requested size would overrun the 2048 bytes obtained from
        // expat, so the length is checked before the copy. Shorter chunks are fine and do not end
        // the loop.
        if (n > kFileChunk) {
            KvErr_Format(KvExc_ValueError, "read() returned too much data: %i bytes requested, %zd returned",
                         kFileChunk, n);
            return nullptr;
        }
        const char *src = KvBytes_Check(chunk.get()) ? KvBytes_AS_STRING(chunk.get()) : KvByteArray_AS_STRING(chunk.get());
        // read() ran Kavrel code, which may have fed this parser and so moved expat's buffer:
        // ask for it again rather than write through the old pointer.
        if (!(buf = XML_GetBuffer(self->expat_parser, kFileChunk))) {
            status = 0;
            break;
        }
        memcpy(buf, src, static_cast<size_t>(n));
        // An empty chunk is passed on as well, with the final flag set; without that call expat
        // would not notice a document that stops in the middle of an element.
        status = XML_ParseBuffer(self->expat_parser, static_cast<int>(n), n == 0);
        // Tested before the status, so that an exception raised during the parse stops the reading
        // at once instead of being followed by another read() call.
        if (KvErr_Occurred()) return nullptr;
        if (status == XML_STATUS_ERROR || n == 0) break;
    }
    read.reset();
    return finishParseCall(state, self, status);
}

// The string has to be free of NULs because expat sees only a C string. Expat keeps its own copy
// of the base, so arg need not outlive the call; a zero result means that copy could not be
// allocated.
KvObject *parserSetBase(KvObject *op, KvObject *arg) noexcept {
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("SetBase", "argument", "str", arg);
        return nullptr;
    }
    const char *base = strWithoutNul(arg);
    if (!base) return nullptr;
    if (!XML_SetBase(asParser(op)->expat_parser, base)) return KvErr_NoMemory();
    Kv_RETURN_NONE;
}

KvObject *parserGetBase(KvObject *op, KvObject *) noexcept {
    const char *base = XML_GetBase(asParser(op)->expat_parser);
    if (!base) Kv_RETURN_NONE;
    return KvUnicode_DecodeUTF8(base, static_cast<Kv_ssize_t>(strlen(base)), "strict");
}

KvObject *parserGetSpecifiedAttributeCount(KvObject *op, KvObject *) noexcept {
    return KvLong_FromLong(XML_GetSpecifiedAttributeCount(asParser(op)->expat_parser));
}

KvObject *parserGetInputContext(KvObject *op, KvObject *) noexcept {
    ExpatParserObject *self = asParser(op);
    // Outside a handler there is no current event whose text could be returned, so the answer is
    // None rather than an error.
    if (!self->in_handler) Kv_RETURN_NONE;
    int offset = 0, size = 0;
    const char *buffer = XML_GetInputContext(self->expat_parser, &offset, &size);
    if (!buffer) Kv_RETURN_NONE;
    // Expat returns its whole input buffer along with the event's offset in it. With size 100 and
    // offset 40 the result is the 60 bytes from the event to the end of the buffer, which may
    // reach past the event itself.
    return KvBytes_FromStringAndSize(buffer + offset, size - offset);
}

// Builds a second parser object around an expat child parser. The handlers and settings are copied
// as they are at this moment, so later changes on either object do not reach the other.
KvObject *parserExternalEntityParserCreate(KvObject *op, KvTypeObject *cls, KvObject *const *args,
                                           Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    ExpatParserObject *parent = asParser(op);
    if (!_KvArg_NoKwnames("ExternalEntityParserCreate", kwnames) ||
        !_KvArg_CheckPositional("ExternalEntityParserCreate", nargs, 1, 2))
        return nullptr;
    const char *context = nullptr;
    // None becomes a null context, which expat takes to mean the external DTD subset rather than a
    // general entity.
    if (args[0] != Kv_None) {
        if (!KvUnicode_Check(args[0])) {
            _KvArg_BadArgument("ExternalEntityParserCreate", "argument 1", "str or None", args[0]);
            return nullptr;
        }
        if (!(context = strWithoutNul(args[0]))) return nullptr;
    }
    const char *encoding = nullptr;
    if (nargs > 1) {
        if (!KvUnicode_Check(args[1])) {
            _KvArg_BadArgument("ExternalEntityParserCreate", "argument 2", "str", args[1]);
            return nullptr;
        }
        if (!(encoding = strWithoutNul(args[1]))) return nullptr;
    }
    ExpatModuleState *state = stateOfType(cls);
    ExpatParserObject *self = allocParser(state->parser_type);
    if (!self) return nullptr;
    // From here on each early return drops the object through owner, and parserDealloc frees
    // whatever has been filled in so far.
    Ref owner{self};
    // Settings are copied one by one, but in_handler is left at 0. The parent is normally inside
    // its external-entity handler at this point, and copying its flag would make the child refuse
    // Parse().
    self->buffer_size = parent->buffer_size;
    self->ordered_attributes = parent->ordered_attributes;
    self->specified_attributes = parent->specified_attributes;
    self->namespace_prefixes = parent->namespace_prefixes;
    self->reparse_deferral = parent->reparse_deferral;
    self->expat_parser = XML_ExternalEntityParserCreate(parent->expat_parser, context, encoding);
    // This reference makes the parent outlive the child, which expat requires because a child
    // parser can share data, such as the DTD, with the parser it came from. It is released only in
    // parserDealloc.
    self->parent_parser = Kv_NewRef(op);
    self->intern = Kv_XNewRef(parent->intern);
    if (!self->expat_parser) return KvErr_NoMemory();
    // An existing buffer on the parent means that it collects text, so the child gets one of the
    // same capacity. Its contents are not copied: buffer_used stays 0, and pending text remains
    // with the parent.
    if (parent->text_buffer) {
        self->text_buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(self->buffer_size)));
        if (!self->text_buffer) return KvErr_NoMemory();
    }
    // Expat gives a child its parent's user data, so without this line callbacks for the child
    // would arrive with the parent object.
    XML_SetUserData(self->expat_parser, self);
    if (!allocHandlerSlots(self)) return nullptr;
    // Slots and handlerTable share their indexes, so the table's named entries must match
    // kHandlerCount. Each handler is shared by a new reference, and expat's callback is switched
    // on only for slots that are filled.
    for (int i = 0; handlerTable[i].name; ++i) {
        if (KvObject *h = parent->handler_objects[i]) {
            self->handler_objects[i] = Kv_NewRef(h);
            handlerTable[i].install(self->expat_parser, true);
        }
    }
    // Tracking waits until the object is complete, so the garbage collector does not meet it
    // half-built.
    KvObject_GC_Track(owner.get());
    return owner.release();
}

KvObject *parserSetParamEntityParsing(KvObject *op, KvObject *arg) noexcept {
    int flag = KvLong_AsInt(arg);
    // A return of -1 can be a real argument or a failed conversion; only a pending error tells
    // them apart.
    if (flag == -1 && KvErr_Occurred()) return nullptr;
    return KvLong_FromLong(XML_SetParamEntityParsing(asParser(op)->expat_parser,
                                                     static_cast<enum XML_ParamEntityParsing>(flag)));
}

KvObject *parserUseForeignDTD(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                              KvObject *kwnames) noexcept {
    ExpatParserObject *self = asParser(op);
    if (!_KvArg_NoKwnames("UseForeignDTD", kwnames) || !_KvArg_CheckPositional("UseForeignDTD", nargs, 0, 1))
        return nullptr;
    int flag = 1;
    // A missing argument leaves the flag at 1, so calling the method with no argument switches the
    // feature on.
    if (nargs > 0 && (flag = KvObject_IsTrue(args[0])) < 0) return nullptr;
    enum XML_Error rc = XML_UseForeignDTD(self->expat_parser, flag ? XML_TRUE : XML_FALSE);
    // Expat accepts this setting only before parsing begins. Its refusal comes back as a return
    // value, so rc is passed on directly rather than read with XML_GetErrorCode.
    if (rc != XML_ERROR_NONE) return raiseExpatError(stateOfType(cls), self, rc);
    Kv_RETURN_NONE;
}

/// The float argument of the amplification setters.
bool floatArg(KvObject *arg, double *out) noexcept {
    *out = KvFloat_CheckExact(arg) ? KvFloat_AS_DOUBLE(arg) : KvFloat_AsDouble(arg);
    // -1.0 is both a possible value and the sign of a failed conversion, so it counts as a failure
    // only with an error pending.
    return !(*out == -1.0 && KvErr_Occurred());
}

// Shared body of the two threshold methods; the expat function is a template argument, and name
// appears in argument errors. Once the number has been converted, the reason for a refusal is that
// the parser is a subparser, hence the fixed message.
template <XML_Bool (*Setter)(XML_Parser, unsigned long long)>
KvObject *thresholdSetter(const char *name, KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                          KvObject *kwnames) noexcept {
    ExpatParserObject *self = asParser(op);
    if (!_KvArg_NoKwnames(name, kwnames) || !_KvArg_CheckPositional(name, nargs, 1, 1)) return nullptr;
    unsigned long long threshold;
    if (!_KvLong_UnsignedLongLong_Converter(args[0], &threshold)) return nullptr;
    if (!Setter(self->expat_parser, threshold))
        return raiseInvalidArgument(stateOfType(cls), self, "parser must be a root parser");
    Kv_RETURN_NONE;
}

template <XML_Bool (*Setter)(XML_Parser, float)>
KvObject *factorSetter(const char *name, KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                       KvObject *kwnames) noexcept {
    ExpatParserObject *self = asParser(op);
    if (!_KvArg_NoKwnames(name, kwnames) || !_KvArg_CheckPositional(name, nargs, 1, 1)) return nullptr;
    double factor;
    if (!floatArg(args[0], &factor)) return nullptr;
    // Expat reports only that it refused, so the cause is worked out from the value. On a root
    // parser 0.5 gives the max_factor message; on a subparser 2.0 gives the root-parser message,
    // while 0.5 still gives the max_factor one. NaN needs its own test because NaN < 1.0 is false.
    if (!Setter(self->expat_parser, static_cast<float>(factor))) {
        bool badFactor = isnan(factor) || factor < 1.0;
        return raiseInvalidArgument(stateOfType(cls), self,
                                    badFactor ? "'max_factor' must be at least 1.0" : "parser must be a root parser");
    }
    Kv_RETURN_NONE;
}

KvObject *parserSetBillionLaughsThreshold(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                          KvObject *kwnames) noexcept {
    return thresholdSetter<XML_SetBillionLaughsAttackProtectionActivationThreshold>(
        "SetBillionLaughsAttackProtectionActivationThreshold", op, cls, args, nargs, kwnames);
}

KvObject *parserSetBillionLaughsFactor(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                       KvObject *kwnames) noexcept {
    return factorSetter<XML_SetBillionLaughsAttackProtectionMaximumAmplification>(
        "SetBillionLaughsAttackProtectionMaximumAmplification", op, cls, args, nargs, kwnames);
}

KvObject *parserSetAllocThreshold(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                                  KvObject *kwnames) noexcept {
    return thresholdSetter<XML_SetAllocTrackerActivationThreshold>("SetAllocTrackerActivationThreshold", op, cls,
                                                                  args, nargs, kwnames);
}

KvObject *parserSetAllocFactor(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                               KvObject *kwnames) noexcept {
    return factorSetter<XML_SetAllocTrackerMaximumAmplification>("SetAllocTrackerMaximumAmplification", op, cls,
                                                                args, nargs, kwnames);
}

KvObject *parserSetReparseDeferralEnabled(KvObject *op, KvObject *arg) noexcept {
    int enabled = KvObject_IsTrue(arg);
    if (enabled < 0) return nullptr;
    ExpatParserObject *self = asParser(op);
    XML_SetReparseDeferralEnabled(self->expat_parser, enabled ? XML_TRUE : XML_FALSE);
    // The setting is also kept in the object, since that copy is what the getter reads and what a
    // new subparser starts from.
    self->reparse_deferral = enabled != 0;
    Kv_RETURN_NONE;
}

KvObject *parserGetReparseDeferralEnabled(KvObject *op, KvObject *) noexcept {
    return KvBool_FromLong(asParser(op)->reparse_deferral);
}

// --- attributes ---

int refuseDelete(KvObject *value) noexcept {
    if (value) return 0;
    KvErr_SetString(KvExc_RuntimeError, "Cannot delete attribute");
    return -1;
}

// This getter and the three position getters ask expat afresh at each access, so the values move
// on as parsing proceeds. The Error and Current attribute names in parserGetSets share the same
// position functions.
KvObject *getErrorCode(KvObject *op, void *) noexcept {
    return KvLong_FromLong(XML_GetErrorCode(asParser(op)->expat_parser));
}
KvObject *getLineNumber(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(XML_GetCurrentLineNumber(asParser(op)->expat_parser));
}
KvObject *getColumnNumber(KvObject *op, void *) noexcept {
    return KvLong_FromUnsignedLongLong(XML_GetCurrentColumnNumber(asParser(op)->expat_parser));
}
KvObject *getByteIndex(KvObject *op, void *) noexcept {
    return KvLong_FromLongLong(XML_GetCurrentByteIndex(asParser(op)->expat_parser));
}

KvObject *getBufferSize(KvObject *op, void *) noexcept { return KvLong_FromLong(asParser(op)->buffer_size); }

// Replaces the text buffer with one of the new capacity. Values of zero or less are refused, as is
// anything that is not an integer.
int setBufferSize(KvObject *op, KvObject *value, void *) noexcept {
    ExpatParserObject *self = asParser(op);
    if (refuseDelete(value) < 0) return -1;
    if (!KvLong_Check(value)) {
        KvErr_SetString(KvExc_TypeError, "buffer_size must be an integer");
        return -1;
    }
    Kv_long n = KvLong_AsLong(value);
    if (n == -1 && KvErr_Occurred()) return -1;
    if (n <= 0) {
        KvErr_SetString(KvExc_ValueError, "buffer_size must be greater than zero");
        return -1;
    }
    // Setting the present size changes nothing: nothing is drained and no buffer is created. Any
    // other size ends with a buffer in place, even if there was none before. With buffering off at
    // the initial 8192, assigning 8192 leaves buffer_text false, while assigning 4096 makes it
    // true.
    if (n == self->buffer_size) return 0;
    if (self->text_buffer) {
        // Text collected so far has to go out before its storage is freed. If that fails, the old
        // buffer and size stay as they were.
        if (drainTextBuffer(self) < 0) return -1;
        KvMem_Free(self->text_buffer);
        // Nulled at once, so that a failed allocation below leaves no pointer to freed memory. In
        // that case buffering is off and buffer_size keeps its old value.
        self->text_buffer = nullptr;
    }
    auto *fresh = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n)));
    if (!fresh) {
        KvErr_NoMemory();
        return -1;
    }
    self->text_buffer = fresh;
    self->buffer_size = n;
    self->buffer_used = 0;
    return 0;
}

// There is no separate flag for buffering: the presence of the buffer is the setting.
KvObject *getBufferText(KvObject *op, void *) noexcept { return KvBool_FromLong(asParser(op)->text_buffer != nullptr); }

int setBufferText(KvObject *op, KvObject *value, void *) noexcept {
    ExpatParserObject *self = asParser(op);
    if (refuseDelete(value) < 0) return -1;
    int on = KvObject_IsTrue(value);
    if (on < 0) return -1;
    if (on) {
        // Switching on a parser that already buffers is a no-op, which preserves the text
        // collected so far.
        if (!self->text_buffer) {
            self->text_buffer = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(self->buffer_size)));
            if (!self->text_buffer) {
                KvErr_NoMemory();
                return -1;
            }
            self->buffer_used = 0;
        }
    } else if (self->text_buffer) {
        // Drained before the free so that collected text is not lost. On failure the buffer stays,
        // and buffering remains on.
        if (drainTextBuffer(self) < 0) return -1;
        KvMem_Free(self->text_buffer);
        self->text_buffer = nullptr;
    }
    return 0;
}

KvObject *getBufferUsed(KvObject *op, void *) noexcept { return KvLong_FromLong(asParser(op)->buffer_used); }

KvObject *getNamespacePrefixes(KvObject *op, void *) noexcept {
    return KvBool_FromLong(asParser(op)->namespace_prefixes);
}
int setNamespacePrefixes(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    int v = KvObject_IsTrue(value);
    if (v < 0) return -1;
    asParser(op)->namespace_prefixes = v;
    // Expat itself builds the names, so it must be told as well; with the flag on it adds the
    // prefix to namespace-qualified names. The next two settings are kept in the object alone and
    // need no expat call here.
    XML_SetReturnNSTriplet(asParser(op)->expat_parser, v);
    return 0;
}

KvObject *getOrderedAttributes(KvObject *op, void *) noexcept {
    return KvBool_FromLong(asParser(op)->ordered_attributes);
}
int setOrderedAttributes(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    int v = KvObject_IsTrue(value);
    if (v < 0) return -1;
    asParser(op)->ordered_attributes = v;
    return 0;
}

KvObject *getSpecifiedAttributes(KvObject *op, void *) noexcept {
    return KvBool_FromLong(asParser(op)->specified_attributes);
}
int setSpecifiedAttributes(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    int v = KvObject_IsTrue(value);
    if (v < 0) return -1;
    asParser(op)->specified_attributes = v;
    return 0;
}

// --- life cycle ---

int parserTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ExpatParserObject *self = asParser(op);
    // The slot array is null when construction stopped before allocHandlerSlots.
    if (self->handler_objects)
        for (int i = 0; i < kHandlerCount; ++i) Kv_VISIT(self->handler_objects[i]);
    Kv_VISIT(self->parent_parser);
    // The type is created from a spec and each instance holds a reference to it, the one
    // parserDealloc gives back at its end.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

// Empties each slot and switches off the matching expat callback, so that expat does not call into
// a slot without a handler. It can run twice, first from parserClear and then from parserDealloc;
// on empty slots it has no further effect.
void dropHandlers(ExpatParserObject *self) noexcept {
    if (!self->handler_objects) return;
    for (int i = 0; i < kHandlerCount; ++i) {
        Kv_CLEAR(self->handler_objects[i]);
        if (self->expat_parser) handlerTable[i].install(self->expat_parser, false);
    }
}

// Breaks cycles by dropping the handlers. parent_parser is deliberately left in place: releasing
// it here could let the parent's expat parser be freed while this child still exists. A cycle
// between parent and child through a handler is broken by the handler side.
int parserClear(KvObject *op) noexcept {
    ExpatParserObject *self = asParser(op);
    dropHandlers(self);
    Kv_CLEAR(self->intern);
    return 0;
}

// The order matters: untrack first, so the collector does not visit an object being taken apart;
// drop the handlers while the expat parser still exists, since uninstalling needs it; free that
// parser; and only then release the parent.
void parserDealloc(KvObject *op) noexcept {
    ExpatParserObject *self = asParser(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    dropHandlers(self);
    Kv_CLEAR(self->intern);
    if (self->expat_parser) {
        XML_ParserFree(self->expat_parser);
        self->expat_parser = nullptr;
    }
    // This may be the last reference to the parent and free its expat parser on the spot, so it
    // has to follow XML_ParserFree for the child.
    Kv_CLEAR(self->parent_parser);
    KvMem_Free(self->handler_objects);
    self->handler_objects = nullptr;
    KvMem_Free(self->text_buffer);
    self->text_buffer = nullptr;
    // The type was saved at the top because op cannot be read after this line; the instance's
    // reference to its type is released last.
    KvObject_GC_Del(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Entries with METH_METHOD receive the defining class, which their functions use to reach the
// module state. The others get only the object and, at most, one argument.
KvMethodEntry parserMethods[] = {
    {"Parse", KV_CFUNC(parserParse), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "Parse($self, data, isfinal=False, /)\n--\n\n"
     "Feeds a piece of the document (bytes-like, or str taken as UTF-8); a true isfinal ends it."},
    {"ParseFile", KV_CFUNC(parserParseFile), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "ParseFile($self, file, /)\n--\n\nFeeds the whole document that file.read() returns, chunk by chunk."},
    {"SetBase", KV_CFUNC(parserSetBase), METH_ONEARG,
     "SetBase($self, base, /)\n--\n\nSets the base that relative system identifiers are reported against."},
    {"GetBase", KV_CFUNC(parserGetBase), METH_ZEROARGS,
     "GetBase($self, /)\n--\n\nThe base set with SetBase(), or None."},
    {"GetSpecifiedAttributeCount", KV_CFUNC(parserGetSpecifiedAttributeCount), METH_ZEROARGS,
     "GetSpecifiedAttributeCount($self, /)\n--\n\n"
     "Inside a start-element handler: how many name and value entries came from the tag itself."},
    {"GetInputContext", KV_CFUNC(parserGetInputContext), METH_ZEROARGS,
     "GetInputContext($self, /)\n--\n\n"
     "Inside a handler: the raw input from the current event on, as bytes; otherwise None."},
    {"ExternalEntityParserCreate", KV_CFUNC(parserExternalEntityParserCreate), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "A parser for an external entity, sharing this parser's handlers and settings: the context\n"
     "is what the external-entity handler received; an encoding may follow."},
    {"SetParamEntityParsing", KV_CFUNC(parserSetParamEntityParsing), METH_ONEARG,
     "SetParamEntityParsing($self, flag, /)\n--\n\n"
     "Chooses when parameter entities and the external subset are read; 0 when refused."},
    {"UseForeignDTD", KV_CFUNC(parserUseForeignDTD), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "UseForeignDTD($self, flag=True, /)\n--\n\n"
     "Asks for an external subset through the external-entity handler even when the document names none."},
    {"SetBillionLaughsAttackProtectionActivationThreshold", KV_CFUNC(parserSetBillionLaughsThreshold),
     METH_METHOD | METH_VECTOR | METH_KWARGS,
     "SetBillionLaughsAttackProtectionActivationThreshold($self, threshold, /)\n--\n\n"
     "Output size in bytes from which entity expansion is checked against its limit (root parsers only)."},
    {"SetBillionLaughsAttackProtectionMaximumAmplification", KV_CFUNC(parserSetBillionLaughsFactor),
     METH_METHOD | METH_VECTOR | METH_KWARGS,
     "SetBillionLaughsAttackProtectionMaximumAmplification($self, max_factor, /)\n--\n\n"
     "Largest ratio of expanded output to input that entity expansion may reach (at least 1.0)."},
    {"SetAllocTrackerActivationThreshold", KV_CFUNC(parserSetAllocThreshold), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "SetAllocTrackerActivationThreshold($self, threshold, /)\n--\n\n"
     "Bytes of memory the parser may take before its use is checked against its limit (root parsers only)."},
    {"SetAllocTrackerMaximumAmplification", KV_CFUNC(parserSetAllocFactor), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "SetAllocTrackerMaximumAmplification($self, max_factor, /)\n--\n\n"
     "Largest ratio of memory taken to input that the parser may reach (at least 1.0)."},
    {"SetReparseDeferralEnabled", KV_CFUNC(parserSetReparseDeferralEnabled), METH_ONEARG,
     "SetReparseDeferralEnabled($self, enabled, /)\n--\n\n"
     "Whether expat may hold back an unfinished token until more input arrives (on by default)."},
    {"GetReparseDeferralEnabled", KV_CFUNC(parserGetReparseDeferralEnabled), METH_ZEROARGS,
     "GetReparseDeferralEnabled($self, /)\n--\n\nThe setting made by SetReparseDeferralEnabled()."},
    {nullptr, nullptr, 0, nullptr},
};

// Entries with a null setter are read-only. The array ends with an all-null entry, as do the other
// tables here.
KvGetSetEntry parserGetSets[] = {
    {"ErrorCode", getErrorCode, nullptr, nullptr, nullptr},
    {"ErrorLineNumber", getLineNumber, nullptr, nullptr, nullptr},
    {"ErrorColumnNumber", getColumnNumber, nullptr, nullptr, nullptr},
    {"ErrorByteIndex", getByteIndex, nullptr, nullptr, nullptr},
    {"CurrentLineNumber", getLineNumber, nullptr, nullptr, nullptr},
    {"CurrentColumnNumber", getColumnNumber, nullptr, nullptr, nullptr},
    {"CurrentByteIndex", getByteIndex, nullptr, nullptr, nullptr},
    {"buffer_size", getBufferSize, setBufferSize, nullptr, nullptr},
    {"buffer_text", getBufferText, setBufferText, nullptr, nullptr},
    {"buffer_used", getBufferUsed, nullptr, nullptr, nullptr},
    {"namespace_prefixes", getNamespacePrefixes, setNamespacePrefixes, nullptr, nullptr},
    {"ordered_attributes", getOrderedAttributes, setOrderedAttributes, nullptr, nullptr},
    {"specified_attributes", getSpecifiedAttributes, setSpecifiedAttributes, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Exposes the intern field directly by its offset, read-only, with None standing in for a null
// pointer.
KvMemberEntry parserMembers[] = {
    {"intern", Kv_T_OBJREF_OR_NONE, offsetof(ExpatParserObject, intern), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry parserSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(parserDealloc)},
    {Kv_tp_doc, const_cast<char *>("XML parser")},
    {Kv_tp_traverse, reinterpret_cast<void *>(parserTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(parserClear)},
    {Kv_tp_methods, parserMethods},
    {Kv_tp_members, parserMembers},
    {Kv_tp_getset, parserGetSets},
    {0, nullptr},
};

}  // namespace

// Instances cannot be made by calling the type; they come from newExpatParser or
// ExternalEntityParserCreate, which fill in the expat parser that the methods use without checking
// for null.
KvType_Spec parserTypeSpec = {
    "kvexpat.xmlparser", static_cast<int32_t>(sizeof(ExpatParserObject)), 0,
    Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, parserSlots};

KvObject *raiseExpatError(ExpatModuleState *state, ExpatParserObject *self, enum XML_Error code) noexcept {
    XML_Size line = XML_GetCurrentLineNumber(self->expat_parser);
    XML_Size column = XML_GetCurrentColumnNumber(self->expat_parser);
    const char *text = XML_ErrorString(code);
    // Expat has no text for some codes and returns null for them, which must not reach %s.
    KvObject *message = KvUnicode_FromFormat("%s: line %llu, column %llu", text ? text : "",
                                             static_cast<unsigned long long>(line),
                                             static_cast<unsigned long long>(column));
    return raiseWithMessage(state, message, code, line, column);
}

// Creates a root parser. A null encoding leaves detection to expat, and a null separator turns
// namespace processing off. The caller keeps its own reference to intern, which may be null.
KvObject *newExpatParser(ExpatModuleState *state, const char *encoding, const char *namespaceSeparator,
                         KvObject *intern) noexcept {
    ExpatParserObject *self = allocParser(state->parser_type);
    if (!self) return nullptr;
    Ref owner{self};
    self->intern = Kv_XNewRef(intern);
    self->expat_parser = XML_ParserCreate_MM(encoding, &kMemorySuite, namespaceSeparator);
    if (!self->expat_parser) {
        KvErr_SetString(KvExc_RuntimeError, "XML_ParserCreate failed");
        return nullptr;
    }
    // The linked expat has no 16-byte salt setter: its 32-bit one gets the secret's word at 16.
    uint32_t salt;
    // Copied bytewise, so neither the alignment nor the declared type of the secret matters.
    memcpy(&salt, reinterpret_cast<const unsigned char *>(&_Kv_HashSecret) + 16, sizeof salt);
    // The salt has to be set before the first parse call, because expat fixes its hash seed when
    // parsing starts.
    XML_SetHashSalt(self->expat_parser, salt);
    // Expat hands this pointer to its callbacks, which is how they find the object. It is not a
    // counted reference; it stays valid because parserDealloc frees the expat parser before the
    // object.
    XML_SetUserData(self->expat_parser, self);
    XML_SetUnknownEncodingHandler(self->expat_parser, codecEncodingHandler, nullptr);
    if (!allocHandlerSlots(self)) return nullptr;
    KvObject_GC_Track(owner.get());
    return owner.release();
}

}  // namespace kv::expat
