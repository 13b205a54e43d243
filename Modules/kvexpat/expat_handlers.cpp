// Modules/kvexpat/expat_handlers.cpp: the 22 handler attributes of a parser object and the C
// trampolines expat calls for them. A trampoline converts expat's arguments, calls the Kavrel
// handler and, when that raises, stops expat and drops every handler, so the exception stays
// pending until the running Parse returns. Handlers run arbitrary Kavrel code: every step after a
// call re-reads the handler slot and the text buffer instead of trusting what it saw before.

#include "kvexpat_internal.h"
#include "internal/call.h"
#include "internal/gil.h"
#include "internal/traceback.h"

#include <initializer_list>
#include <string.h>

namespace kv::expat {
namespace {

// The trampolines depend on the parser object having been registered as expat's user data; this
// cast has no way to check it.
ExpatParserObject *parserOf(void *userData) noexcept { return static_cast<ExpatParserObject *>(userData); }

/// A tuple that takes over the given references; null (all of them released) when any is null.
KvObject *packArgs(std::initializer_list<KvObject *> items) noexcept {
    // The whole list is scanned before anything is allocated, because one null among the items
    // still leaves the others to be released.
    bool ok = true;
    for (KvObject *o : items)
        if (!o) ok = false;
    KvObject *tuple = ok ? KvTuple_New(static_cast<Kv_ssize_t>(items.size())) : nullptr;
    if (!tuple) {
        for (KvObject *o : items) Kv_XDECREF(o);
        return nullptr;
    }
    Kv_ssize_t i = 0;
    // KvTuple_SET_ITEM takes each reference over, so nothing is released on this path.
    for (KvObject *o : items) KvTuple_SET_ITEM(tuple, i++, o);
    return tuple;
}

// Makes a new str from a NUL-terminated string. Expat uses a null pointer for an absent part, such
// as a missing public id, and that becomes None. Malformed UTF-8 raises, since decoding is strict.
KvObject *textOrNone(const char *s) noexcept {
    if (!s) return Kv_NewRef(Kv_None);
    return KvUnicode_DecodeUTF8(s, static_cast<Kv_ssize_t>(strlen(s)), "strict");
}

// For text that expat delivers with a length and without a terminating NUL, where strlen would run
// past the end.
KvObject *textWithLength(const char *s, int len) noexcept {
    if (!s) return Kv_NewRef(Kv_None);
    return KvUnicode_DecodeUTF8(s, len, "strict");
}

/// A name through the parser's intern dictionary: new reference, or null with the error set.
/// A missing name is None, and is recorded like any other.
KvObject *internName(ExpatParserObject *self, const char *s) noexcept {
    Ref value{textOrNone(s)};
    if (!value) return nullptr;
    // No dictionary, as after intern=None: names are not shared and the fresh string is the
    // result.
    if (!self->intern) return value.release();
    KvObject *found = nullptr;
    // A name is stored as both key and value. On a hit the stored object replaces the new one, so
    // a later "item" element yields the same str object as the first.
    int r = KvDict_GetItemRef(self->intern, value.get(), &found);
    if (r < 0) return nullptr;
    if (r > 0) return found;
    if (KvDict_SetItem(self->intern, value.get(), value.get()) < 0) return nullptr;
    return value.release();
}

// Lets a C int stand in an argument list; a null from a failed allocation is dealt with by
// packArgs.
KvObject *intObject(int v) noexcept { return KvLong_FromLong(v); }

/// Calls a handler with `in_handler` set; on failure adds the handler's traceback entry and
/// stops expat. Consumes nothing. Runs Kavrel code.
KvObject *invokeHandler(const char *tracebackName, int line, KvObject *callable, KvObject *args,
                        ExpatParserObject *self) noexcept {
    // While this is set, setHandler leaves a real function in expat's character data slot instead
    // of null.
    self->in_handler = 1;
    // The handler may replace or remove itself through setHandler, which drops the slot's
    // reference; this one keeps the callable alive until the call returns.
    Ref hold = Ref::borrow(callable);
    KvObject *result = KvObject_Call(callable, args, nullptr);
    if (!result) {
        _KvTraceback_Add(tracebackName, __FILE__, line);
        // XML_FALSE makes the stop final. Expat can still deliver some events before it gives up,
        // which is one reason why mayDispatch looks for a pending exception.
        XML_StopParser(self->expat_parser, XML_FALSE);
    }
    self->in_handler = 0;
    return result;
}

/// The protocol's first steps: false when the trampoline has nothing to do.
bool mayDispatch(ExpatParserObject *self, int row) noexcept {
    if (!self->handler_objects[row]) return false;
    // An earlier handler or conversion has failed; calling another handler now would run it with
    // that exception pending.
    if (KvErr_Occurred()) return false;
    // Buffered text comes before this event in the document, so it is delivered first: for
    // <a>hi</a> the call with "hi" precedes EndElement. That call may remove row's handler, which
    // dispatch notices.
    return drainTextBuffer(self) >= 0;
}

/// Calls row's handler with `args` (consumed). 1 with *result set, 0 when the handler went away
/// meanwhile, -1 after a failure (handlers already dropped).
int dispatch(ExpatParserObject *self, int row, KvObject *args, int line, KvObject **result) noexcept {
    *result = nullptr;
    // A null tuple means that a conversion failed. Handling it like a raising handler lets the
    // trampolines pass the result of packArgs on unchecked.
    if (!args) {
        disableHandlersAfterError(self);
        return -1;
    }
    Ref owned{args};
    // Read again, since the text handler called by mayDispatch may have cleared the slot after it
    // was first tested.
    KvObject *callable = self->handler_objects[row];
    if (!callable) return 0;
    *result = invokeHandler(handlerTable[row].traceback_name, line, callable, args, self);
    // invokeHandler has already stopped expat; dropping the handlers keeps its remaining events
    // away from Kavrel code.
    if (!*result) {
        disableHandlersAfterError(self);
        return -1;
    }
    return 1;
}

/// A handler result that left an exception behind gets a note naming the event.
void noteBadReturn(int row) noexcept {
    if (!KvErr_Occurred()) return;
    // The exception is taken out first, because the note has to be built with a clear error state,
    // and is put back at the end. A failure to make the note is discarded so that the first error
    // survives.
    KvObject *exc = KvErr_GetRaisedException();
    KvObject *note = KvUnicode_FromFormat("invalid '%s' event handler return value", handlerTable[row].traceback_name);
    if (!note || _KvException_AddNote(exc, note) < 0) KvErr_Clear();
    Kv_XDECREF(note);
    KvErr_SetRaisedException(exc);
}

/// The common protocol for handlers whose result expat ignores.
void runVoid(ExpatParserObject *self, int row, KvObject *args, int line) noexcept {
    KvObject *result;
    if (dispatch(self, row, args, line, &result) > 0) {
        Kv_DECREF(result);
        noteBadReturn(row);
    }
}

/// The common protocol for handlers whose int result goes back to expat (0 on any failure).
int runInt(ExpatParserObject *self, int row, KvObject *args, int line) noexcept {
    KvObject *result;
    // A handler that has vanished ends here too. Expat reads the 0 as a refusal, both for a
    // document that is not standalone and for an external entity.
    if (dispatch(self, row, args, line, &result) <= 0) return 0;
    Kv_long value = KvLong_AsLong(result);
    Kv_DECREF(result);
    noteBadReturn(row);
    return static_cast<int>(value);
}

// The return leaves the trampoline itself, so the argument conversions in the second statement are
// not run when there is nothing to do. It needs a local named self, and __LINE__ becomes the line
// in the handler's traceback entry.
#define KV_DISPATCH_VOID(row, ...)                                    \
    do {                                                              \
        if (!mayDispatch(self, row)) return;                          \
        runVoid(self, row, packArgs({__VA_ARGS__}), __LINE__);        \
    } while (0)

// --- the trampolines, one per row ---

void startElement(void *ud, const XML_Char *name, const XML_Char **atts) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (!mayDispatch(self, kStartElement)) return;
    int count;
    if (self->specified_attributes) {
        // Expat puts defaulted attributes after the specified ones, and this count stops before
        // them. Names and values are counted separately, so two specified attributes give 4.
        count = XML_GetSpecifiedAttributeCount(self->expat_parser);
    } else {
        // atts alternates names and values up to a null: a="1" b="2" gives 4, the same unit as in
        // the other branch.
        count = 0;
        while (atts[count]) ++count;
    }
    // The list is created at full length and filled by index, with names and values alternating in
    // expat's order; the dict starts empty and maps names to values.
    Ref container{self->ordered_attributes ? KvList_New(count) : KvDict_New()};
    if (!container) {
        disableHandlersAfterError(self);
        return;
    }
    // Each step takes the name at i and its value at i + 1. Names go through the intern dictionary
    // because they recur; values are decoded anew.
    for (int i = 0; i + 1 < count; i += 2) {
        KvObject *key = internName(self, atts[i]);
        KvObject *value = key ? KvUnicode_DecodeUTF8(atts[i + 1], static_cast<Kv_ssize_t>(strlen(atts[i + 1])), "strict")
                              : nullptr;
        if (!value) {
            Kv_XDECREF(key);
            disableHandlersAfterError(self);
            return;
        }
        if (self->ordered_attributes) {
            // The list takes over both references. The dict branch has to release them, because
            // KvDict_SetItem does not consume its arguments.
            KvList_SET_ITEM(container.get(), i, key);
            KvList_SET_ITEM(container.get(), i + 1, value);
        } else {
            int r = KvDict_SetItem(container.get(), key, value);
            Kv_DECREF(key);
            Kv_DECREF(value);
            if (r < 0) {
                disableHandlersAfterError(self);
                return;
            }
        }
    }
    KvObject *n = internName(self, name);
    if (!n) return;
    KvObject *args = packArgs({n, container.release()});
    if (!args) return;
    KvObject *result;
    if (dispatch(self, kStartElement, args, __LINE__, &result) > 0) Kv_DECREF(result);
}

// Uses the same intern dictionary as startElement, so with interning on both handlers normally get
// the same str object for an element's name.
void endElement(void *ud, const XML_Char *name) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kEndElement, internName(self, name));
}

// The target is a name and is interned; the data is free text that would merely fill the
// dictionary. An instruction without data still gets a str, as expat passes an empty string.
void processingInstruction(void *ud, const XML_Char *target, const XML_Char *data) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kProcessingInstruction, internName(self, target), textOrNone(data));
}

// Parts that the declaration lacks, such as a base or a public id, arrive as null and reach the
// handler as None, so it gets five arguments in each case.
void unparsedEntityDecl(void *ud, const XML_Char *entity, const XML_Char *base, const XML_Char *systemId,
                        const XML_Char *publicId, const XML_Char *notation) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kUnparsedEntityDecl, internName(self, entity), internName(self, base),
                     internName(self, systemId), internName(self, publicId), internName(self, notation));
}

// A notation may have a system id, a public id or both; the absent one becomes None and the
// argument count stays at four.
void notationDecl(void *ud, const XML_Char *notation, const XML_Char *base, const XML_Char *systemId,
                  const XML_Char *publicId) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kNotationDecl, internName(self, notation), internName(self, base), internName(self, systemId),
                     internName(self, publicId));
}

// Expat passes a null prefix for the default namespace and a null uri for xmlns="", and both
// become None.
void startNamespaceDecl(void *ud, const XML_Char *prefix, const XML_Char *uri) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kStartNamespaceDecl, internName(self, prefix), internName(self, uri));
}

// Expat reports this after the end of the element that declared the prefix; None again means the
// default namespace.
void endNamespaceDecl(void *ud, const XML_Char *prefix) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kEndNamespaceDecl, internName(self, prefix));
}

void comment(void *ud, const XML_Char *data) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kComment, textOrNone(data));
}

// With no arguments to convert, an empty tuple goes straight to runVoid; if its allocation fails,
// dispatch handles the null like a failed conversion.
void startCdataSection(void *ud) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (!mayDispatch(self, kStartCdataSection)) return;
    runVoid(self, kStartCdataSection, KvTuple_New(0), __LINE__);
}

// The flush in mayDispatch delivers the section's buffered text before this event, so the start
// and end handlers enclose that text.
void endCdataSection(void *ud) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (!mayDispatch(self, kEndCdataSection)) return;
    runVoid(self, kEndCdataSection, KvTuple_New(0), __LINE__);
}

// Gets the raw text of events that have no handler of their own. Expat stops expanding internal
// entities when this one is set through XML_SetDefaultHandler.
void defaultHandler(void *ud, const XML_Char *s, int len) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kDefault, textWithLength(s, len));
}

// Same conversion under its own row. The difference lies in XML_SetDefaultHandlerExpand, which
// leaves the expansion of internal entities on.
void defaultHandlerExpand(void *ud, const XML_Char *s, int len) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kDefaultExpand, textWithLength(s, len));
}

// The handler's int decides: 0 makes expat end with XML_ERROR_NOT_STANDALONE. The same 0 goes back
// when mayDispatch refuses, for example because an exception is pending.
int notStandalone(void *ud) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (!mayDispatch(self, kNotStandalone)) return 0;
    return runInt(self, kNotStandalone, KvTuple_New(0), __LINE__);
}

// Expat passes the parser here instead of the user data, so the object is fetched through
// XML_GetUserData. A result of 0 makes expat report XML_ERROR_EXTERNAL_ENTITY_HANDLING.
int externalEntityRef(XML_Parser parser, const XML_Char *context, const XML_Char *base, const XML_Char *systemId,
                      const XML_Char *publicId) noexcept {
    ExpatParserObject *self = parserOf(XML_GetUserData(parser));
    if (!mayDispatch(self, kExternalEntityRef)) return 0;
    return runInt(self, kExternalEntityRef,
                  packArgs({textOrNone(context), internName(self, base), internName(self, systemId),
                            internName(self, publicId)}),
                  __LINE__);
}

// hasInternalSubset reaches the handler as an int, nonzero when the declaration has a part in
// square brackets.
void startDoctypeDecl(void *ud, const XML_Char *name, const XML_Char *systemId, const XML_Char *publicId,
                      int hasInternalSubset) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kStartDoctypeDecl, internName(self, name), internName(self, systemId),
                     internName(self, publicId), intObject(hasInternalSubset));
}

void endDoctypeDecl(void *ud) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (!mayDispatch(self, kEndDoctypeDecl)) return;
    runVoid(self, kEndDoctypeDecl, KvTuple_New(0), __LINE__);
}

// Expat does not terminate value, hence the length. A null value marks an entity without literal
// text, such as an external one, and becomes None, while an internal entity of length 0 becomes an
// empty str.
void entityDecl(void *ud, const XML_Char *entity, int isParameter, const XML_Char *value, int valueLength,
                const XML_Char *base, const XML_Char *systemId, const XML_Char *publicId,
                const XML_Char *notation) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kEntityDecl, internName(self, entity), intObject(isParameter), textWithLength(value, valueLength),
                     internName(self, base), internName(self, systemId), internName(self, publicId),
                     internName(self, notation));
}

// standalone keeps expat's coding: -1 when the declaration does not mention it, 0 for no and 1 for
// yes. version is null for a text declaration without one and becomes None.
void xmlDecl(void *ud, const XML_Char *version, const XML_Char *encoding, int standalone) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kXmlDecl, textOrNone(version), textOrNone(encoding), intObject(standalone));
}

/// (type, quantifier, name or None, children) for one model node, children converted the same
/// way; the native-stack guard bounds the nesting a document can force.
KvObject *contentModelToTuple(XML_Content *model) noexcept {
    // A model like ((((a)))) can recurse one level per group, so the check stands before anything
    // is allocated.
    if (kv::stackGuard(_KvThreadState_GetCurrent(), " in conv_content_model") < 0) return nullptr;
    Ref children{KvTuple_New(model->numchildren)};
    if (!children) return nullptr;
    // For (b,c?) the result is (6, 0, None, ((4, 0, 'b', ()), (4, 1, 'c', ()))): 6 is a sequence,
    // 4 a name and quantifier 1 the question mark. If a child fails, the Ref releases the tuple
    // with the children finished so far.
    for (unsigned i = 0; i < model->numchildren; ++i) {
        KvObject *child = contentModelToTuple(&model->children[i]);
        if (!child) return nullptr;
        KvTuple_SET_ITEM(children.get(), i, child);
    }
    return packArgs({intObject(model->type), intObject(model->quant), textOrNone(model->name), children.release()});
}

// Cannot use KV_DISPATCH_VOID, whose early return would skip done. Expat hands the model over to
// this function, so it has to be freed on every path, also when no handler is set or the flush
// fails.
void elementDecl(void *ud, const XML_Char *name, XML_Content *model) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (self->handler_objects[kElementDecl] && !KvErr_Occurred()) {
        if (drainTextBuffer(self) < 0) goto done;
        {
            KvObject *m = contentModelToTuple(model);
            KvObject *n = m ? internName(self, name) : nullptr;
            KvObject *result;
            // If just one of the two objects could be made, it is released here, and dispatch
            // receives a null and drops the handlers.
            if (dispatch(self, kElementDecl, m && n ? packArgs({n, m}) : (Kv_XDECREF(m), Kv_XDECREF(n), nullptr),
                         __LINE__, &result) > 0)
                Kv_DECREF(result);
        }
    }
done:
    // The handler's tuple holds copies of the names and numbers, so the model can go even if the
    // handler kept its argument.
    XML_FreeContentModel(self->expat_parser, model);
}

// dflt and isRequired work together: None with 0 is #IMPLIED, None with nonzero is #REQUIRED, and
// a default value with nonzero is #FIXED.
void attlistDecl(void *ud, const XML_Char *element, const XML_Char *attribute, const XML_Char *type,
                 const XML_Char *dflt, int isRequired) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kAttlistDecl, internName(self, element), internName(self, attribute), textOrNone(type),
                     textOrNone(dflt), intObject(isRequired));
}

// isParameter tells a parameter entity (nonzero) from a general entity, which may have the same
// name.
void skippedEntity(void *ud, const XML_Char *entity, int isParameter) noexcept {
    ExpatParserObject *self = parserOf(ud);
    KV_DISPATCH_VOID(kSkippedEntity, internName(self, entity), intObject(isParameter));
}

#undef KV_DISPATCH_VOID

/// Calls the CharacterData handler with one piece of text. 0, or -1: without a handler
/// (nothing raised), or after a failure (handlers dropped, character data discarded from then on).
int callTextHandler(ExpatParserObject *self, const char *s, int len) noexcept {
    if (!self->handler_objects[kCharacterData]) return -1;
    KvObject *text = KvUnicode_DecodeUTF8(s, len, "strict");
    KvObject *args = text ? packArgs({text}) : nullptr;
    // Stays 0 if the slot turns out to be empty on the second look below; the text is then dropped
    // without an error.
    int r = 0;
    if (!args) {
        r = -1;
    } else if (KvObject *callable = self->handler_objects[kCharacterData]) {
        KvObject *result = invokeHandler("CharacterData", __LINE__, callable, args, self);
        if (result)
            Kv_DECREF(result);
        else
            r = -1;
    }
    Kv_XDECREF(args);
    if (r < 0) {
        disableHandlersAfterError(self);
        // Has to follow disableHandlersAfterError, which puts null in this slot. Expat may be
        // delivering one run of text in several pieces and needs a function that it can go on
        // calling.
        XML_SetCharacterDataHandler(self->expat_parser, noopCharacterData);
    }
    return r;
}

// Collects text while buffering is on and delivers it directly otherwise. It tests for a pending
// exception itself, because the flush in mayDispatch would empty the buffer at each piece and
// defeat the collecting.
void characterData(void *ud, const XML_Char *s, int len) noexcept {
    ExpatParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    // With buffer_size 10 and buffer_used 8, a piece of 5 bytes does not fit in the 2 left: the 8
    // are delivered and the 5 go to the start of the buffer. A piece of 12 does not fit even then
    // and is delivered directly at the end.
    if (self->text_buffer && self->buffer_size - self->buffer_used < len) {
        if (self->buffer_used > 0) {
            int32_t used = self->buffer_used;
            // Reset before the call, because a handler that sets CharacterDataHandler causes
            // another flush, which would deliver the same text again.
            self->buffer_used = 0;
            if (callTextHandler(self, self->text_buffer, used) < 0) return;
        }
        // The handler removed itself during the flush, so the new piece has no receiver and must
        // not wait in the buffer for a later one.
        if (!self->handler_objects[kCharacterData]) return;
    }
    // The handler may have switched buffering off or resized the buffer: read both again.
    if (self->text_buffer && self->buffer_size - self->buffer_used >= len) {
        memcpy(self->text_buffer + self->buffer_used, s, static_cast<size_t>(len));
        self->buffer_used += len;
        return;
    }
    // Reached without a buffer or with a piece larger than it. The result can be ignored, since
    // callTextHandler does its own cleanup after a failure.
    callTextHandler(self, s, len);
}

// Makes expat fail at an external entity reference. With a null handler it would pass over the
// reference and continue.
int alwaysFailExternalEntity(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *,
                             const XML_Char *) noexcept {
    return 0;
}

// --- installing a trampoline into its expat slot ---

void installStartElement(XML_Parser p, bool on) noexcept { XML_SetStartElementHandler(p, on ? startElement : nullptr); }
// The install functions share one signature so that handlerTable can hold them. Off stores null,
// after which expat skips the event or gives its text to a default handler.
void installEndElement(XML_Parser p, bool on) noexcept { XML_SetEndElementHandler(p, on ? endElement : nullptr); }
void installProcessingInstruction(XML_Parser p, bool on) noexcept {
    XML_SetProcessingInstructionHandler(p, on ? processingInstruction : nullptr);
}
void installCharacterData(XML_Parser p, bool on) noexcept { XML_SetCharacterDataHandler(p, on ? characterData : nullptr); }
void installUnparsedEntityDecl(XML_Parser p, bool on) noexcept {
    XML_SetUnparsedEntityDeclHandler(p, on ? unparsedEntityDecl : nullptr);
}
void installNotationDecl(XML_Parser p, bool on) noexcept { XML_SetNotationDeclHandler(p, on ? notationDecl : nullptr); }
// Expat reports namespace declarations just for parsers created with a namespace separator;
// without one the trampoline is set but not called.
void installStartNamespaceDecl(XML_Parser p, bool on) noexcept {
    XML_SetStartNamespaceDeclHandler(p, on ? startNamespaceDecl : nullptr);
}
void installEndNamespaceDecl(XML_Parser p, bool on) noexcept {
    XML_SetEndNamespaceDeclHandler(p, on ? endNamespaceDecl : nullptr);
}
void installComment(XML_Parser p, bool on) noexcept { XML_SetCommentHandler(p, on ? comment : nullptr); }
void installStartCdataSection(XML_Parser p, bool on) noexcept {
    XML_SetStartCdataSectionHandler(p, on ? startCdataSection : nullptr);
}
void installEndCdataSection(XML_Parser p, bool on) noexcept {
    XML_SetEndCdataSectionHandler(p, on ? endCdataSection : nullptr);
}
// Expat has a single default handler slot, which installDefaultExpand writes too. The later call
// decides, so switching one of the attributes off also silences the other.
void installDefault(XML_Parser p, bool on) noexcept { XML_SetDefaultHandler(p, on ? defaultHandler : nullptr); }
void installDefaultExpand(XML_Parser p, bool on) noexcept {
    XML_SetDefaultHandlerExpand(p, on ? defaultHandlerExpand : nullptr);
}
void installNotStandalone(XML_Parser p, bool on) noexcept { XML_SetNotStandaloneHandler(p, on ? notStandalone : nullptr); }
void installExternalEntityRef(XML_Parser p, bool on) noexcept {
    XML_SetExternalEntityRefHandler(p, on ? externalEntityRef : nullptr);
}
void installStartDoctypeDecl(XML_Parser p, bool on) noexcept {
    XML_SetStartDoctypeDeclHandler(p, on ? startDoctypeDecl : nullptr);
}
void installEndDoctypeDecl(XML_Parser p, bool on) noexcept {
    XML_SetEndDoctypeDeclHandler(p, on ? endDoctypeDecl : nullptr);
}
void installEntityDecl(XML_Parser p, bool on) noexcept { XML_SetEntityDeclHandler(p, on ? entityDecl : nullptr); }
void installXmlDecl(XML_Parser p, bool on) noexcept { XML_SetXmlDeclHandler(p, on ? xmlDecl : nullptr); }
void installElementDecl(XML_Parser p, bool on) noexcept { XML_SetElementDeclHandler(p, on ? elementDecl : nullptr); }
void installAttlistDecl(XML_Parser p, bool on) noexcept { XML_SetAttlistDeclHandler(p, on ? attlistDecl : nullptr); }
void installSkippedEntity(XML_Parser p, bool on) noexcept {
    XML_SetSkippedEntityHandler(p, on ? skippedEntity : nullptr);
}

}  // namespace

// Rows are addressed by the k constants, and the same index selects the slot in handler_objects,
// so a row's position must equal its constant. The empty last member is filled in when the module
// is executed, and the null row ends the loops over the table.
HandlerRow handlerTable[] = {
    {"StartElementHandler", "StartElement", installStartElement, {}},
    {"EndElementHandler", "EndElement", installEndElement, {}},
    {"ProcessingInstructionHandler", "ProcessingInstruction", installProcessingInstruction, {}},
    {"CharacterDataHandler", "CharacterData", installCharacterData, {}},
    {"UnparsedEntityDeclHandler", "UnparsedEntityDecl", installUnparsedEntityDecl, {}},
    {"NotationDeclHandler", "NotationDecl", installNotationDecl, {}},
    {"StartNamespaceDeclHandler", "StartNamespaceDecl", installStartNamespaceDecl, {}},
    {"EndNamespaceDeclHandler", "EndNamespaceDecl", installEndNamespaceDecl, {}},
    {"CommentHandler", "Comment", installComment, {}},
    {"StartCdataSectionHandler", "StartCdataSection", installStartCdataSection, {}},
    {"EndCdataSectionHandler", "EndCdataSection", installEndCdataSection, {}},
    {"DefaultHandler", "Default", installDefault, {}},
    {"DefaultHandlerExpand", "DefaultHandlerExpand", installDefaultExpand, {}},
    {"NotStandaloneHandler", "NotStandalone", installNotStandalone, {}},
    {"ExternalEntityRefHandler", "ExternalEntityRef", installExternalEntityRef, {}},
    {"StartDoctypeDeclHandler", "StartDoctypeDecl", installStartDoctypeDecl, {}},
    {"EndDoctypeDeclHandler", "EndDoctypeDecl", installEndDoctypeDecl, {}},
    {"EntityDeclHandler", "EntityDecl", installEntityDecl, {}},
    {"XmlDeclHandler", "XmlDecl", installXmlDecl, {}},
    {"ElementDeclHandler", "ElementDecl", installElementDecl, {}},
    {"AttlistDeclHandler", "AttlistDecl", installAttlistDecl, {}},
    {"SkippedEntityHandler", "SkippedEntity", installSkippedEntity, {}},
    {nullptr, nullptr, nullptr, {}},
};
// Catches a missing or surplus row, with the 1 standing for the end row; it cannot notice two rows
// in the wrong order.
static_assert(sizeof handlerTable / sizeof handlerTable[0] == kHandlerCount + 1);

// Drops text at times when expat needs a function to call but no Kavrel handler is left.
void noopCharacterData(void *, const XML_Char *, int) noexcept {}

int drainTextBuffer(ExpatParserObject *self) noexcept {
    if (!self->text_buffer || self->buffer_used <= 0) return 0;
    int32_t used = self->buffer_used;
    // Emptied first, for the same reason as in characterData: the handler can cause another flush
    // while it runs.
    self->buffer_used = 0;
    // Without a handler there is nothing to deliver, and nothing is wrong.
    if (callTextHandler(self, self->text_buffer, used) < 0) return KvErr_Occurred() ? -1 : 0;
    return 0;
}

// Called once an exception is pending. Each row loses its Kavrel handler and its trampoline
// together, so a slot in expat is not left pointing at a trampoline whose handler is gone.
void disableHandlersAfterError(ExpatParserObject *self) noexcept {
    for (int i = 0; handlerTable[i].name; ++i) {
        Kv_CLEAR(self->handler_objects[i]);
        handlerTable[i].install(self->expat_parser, false);
    }
    // Has to come after the loop, which sets this slot to null.
    XML_SetExternalEntityRefHandler(self->expat_parser, alwaysFailExternalEntity);
}

// closure is the row that the attribute was built from, and its distance from the start of
// handlerTable is the index, so one pair of accessors serves all rows. An unset handler reads as
// None, which is also the value that unsets it.
KvObject *getHandler(KvObject *op, void *closure) noexcept {
    auto *self = reinterpret_cast<ExpatParserObject *>(op);
    int row = static_cast<int>(static_cast<HandlerRow *>(closure) - handlerTable);
    KvObject *h = self->handler_objects[row];
    return Kv_NewRef(h ? h : Kv_None);
}

int setHandler(KvObject *op, KvObject *value, void *closure) noexcept {
    auto *self = reinterpret_cast<ExpatParserObject *>(op);
    int row = static_cast<int>(static_cast<HandlerRow *>(closure) - handlerTable);
    // A null value is how deletion arrives, as in del parser.CommentHandler; unsetting is done by
    // assigning None.
    if (!value) {
        KvErr_SetString(KvExc_RuntimeError, "Cannot delete attribute");
        return -1;
    }
    // Text collected so far belongs to the old handler. If that handler raises, the assignment is
    // abandoned and the exception goes to the caller.
    if (row == kCharacterData && drainTextBuffer(self) < 0) return -1;
    bool on = value != Kv_None;
    KvObject *old = self->handler_objects[row];
    self->handler_objects[row] = on ? Kv_NewRef(value) : nullptr;
    // Released after the slot has its new value, because the release can run a destructor that
    // reads this attribute.
    Kv_XDECREF(old);
    // Expat may be in the middle of delivering text when a handler unsets itself, so its slot gets
    // a function that does nothing instead of null.
    if (!on && row == kCharacterData && self->in_handler)
        XML_SetCharacterDataHandler(self->expat_parser, noopCharacterData);
    else
        handlerTable[row].install(self->expat_parser, on);
    return 0;
}

}  // namespace kv::expat
