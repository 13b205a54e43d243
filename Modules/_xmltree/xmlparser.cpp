// Modules/_xmltree/xmlparser.cpp: XMLParser drives an expat parser, reached only through the
// function table kvexpat lends, and hands what it finds to a target: a TreeBuilder's steps
// directly, or any object's start/data/end/comment/pi/start_ns/end_ns/doctype/close methods.
// Names arrive in the universal form "{namespace}local". On request (tag, object) pairs go to
// an event queue. A failure inside a callback stays pending: every later callback returns at once
// and the running feed/close/_parse_whole reports it.

#include "xmltree_internal.h"
#include "internal/codecs.h"

#include <stdio.h>
#include <string.h>

namespace kv::xmltree {
namespace {

// Expat takes its length as an int, so longer input is cut into slices of 1,048,576 bytes, which
// fit easily.
constexpr Kv_ssize_t kParseSlice = 1 << 20;
// The count handed to the file's read method. It means whatever that file counts, for example
// bytes in binary mode and characters in text mode.
constexpr int kReadChunk = 64 * 1024;

// One parser with its target and its optional event queue. The on_ and _event pointers double as
// switches: null means that the target lacks the method or that the event was not requested.
struct XMLParserObject {
    KvObject ob_base;
    XML_Parser expat_parser;
    // Null until parserInit has stored it, which is what checkInitialised tests.
    KvObject *target;
    // Maps entity names to replacement text for onDefault. It starts empty, and the read-only
    // attribute still lets the caller fill the dict.
    KvObject *entity;
    KvObject *name_cache;
    KvObject *on_start_ns, *on_end_ns;
    // The bound append method of the queue, called with one (event, object) pair at a time.
    KvObject *event_sink;
    // Each holds the name that was requested and becomes the first item of the queued pair.
    KvObject *start_event, *end_event, *start_ns_event, *end_ns_event, *comment_event, *pi_event;
    // Looked up once by parserInit, so methods put on the target afterwards are not noticed.
    KvObject *on_start, *on_data, *on_end, *on_comment, *on_pi, *on_doctype, *on_close;
    TreeModuleState *module_state;
    // Holds the module so that module_state, a plain pointer into it, stays valid for as long as
    // the parser does.
    KvObject *owner_module;
    // The table and the capsule that owns it, held by the parser itself: the module's state may
    // be cleared (by the collector, or at exit) before its last parser goes.
    const ExpatApiTable *api;
    KvObject *expat_capsule;
    int in_parse;   // expat must not be entered again, nor its parser replaced, from a callback
};

XMLParserObject *asParser(KvObject *op) noexcept { return reinterpret_cast<XMLParserObject *>(op); }
// Expat hands back the pointer set with SetUserData. It is not a counted reference; the expat
// parser is freed before the object that it points to.
XMLParserObject *parserOf(void *userData) noexcept { return static_cast<XMLParserObject *>(userData); }

const XML_Memory_Handling_Suite kMemorySuite = {KvMem_Malloc, KvMem_Realloc, KvMem_Free};

// Tests for the exact type. A TreeBuilder subclass is treated like any other target, so that its
// overridden methods run.
bool targetIsBuilder(XMLParserObject *self) noexcept {
    return KV_TYPE(self->target) == self->module_state->builder_type;
}
TreeBuilderObject *builderOf(XMLParserObject *self) noexcept {
    return reinterpret_cast<TreeBuilderObject *>(self->target);
}

KvObject *decodeStrict(const char *s, Kv_ssize_t length) noexcept { return KvUnicode_DecodeUTF8(s, length, "strict"); }
// A null pointer decodes to "", which is how the missing prefix of a default namespace declaration
// reaches the target.
KvObject *decodeStrict(const char *s) noexcept {
    return KvUnicode_DecodeUTF8(s ? s : "", s ? static_cast<Kv_ssize_t>(strlen(s)) : 0, "strict");
}

/// "{namespace}local" for expat's "namespace}local", cached per raw name. New reference or null.
KvObject *universalName(XMLParserObject *self, const char *raw) noexcept {
    Kv_ssize_t length = static_cast<Kv_ssize_t>(strlen(raw));
    // The raw bytes serve as the key, so a repeated name is found without being decoded again.
    Ref key{KvBytes_FromStringAndSize(raw, length)};
    if (!key) return nullptr;
    KvObject *cached = nullptr;
    // Gives a negative value on error, 0 when the name is missing and a positive value with a new
    // reference when it is found; that reference passes straight to the caller.
    int r = KvDict_GetItemRef(self->name_cache, key.get(), &cached);
    if (r < 0) return nullptr;
    if (r > 0) return cached;
    Ref name;
    // The separator is the "}" given to ParserCreate_MM, so its presence marks a name with a
    // namespace. "ns}a" has 4 bytes and becomes the 5 bytes "{ns}a"; a plain "a" is decoded as it
    // is.
    if (memchr(raw, '}', static_cast<size_t>(length))) {
        Ref braced{KvBytes_FromStringAndSize(nullptr, length + 1)};
        if (!braced) return nullptr;
        char *out = KvBytes_AS_STRING(braced.get());
        out[0] = '{';
        memcpy(out + 1, raw, static_cast<size_t>(length));
        name.reset(decodeStrict(out, length + 1));
    } else {
        name.reset(decodeStrict(raw, length));
    }
    if (!name || KvDict_SetItem(self->name_cache, key.get(), name.get()) < 0) return nullptr;
    return name.release();
}

// Returns null in every case, so that a caller can raise and return in one statement. With no
// message given, expat's own text for the code is used.
KvObject *raiseParseError(TreeModuleState *st, const ExpatApiTable *api, int code, XML_Size line, XML_Size column,
                          const char *message) noexcept {
    if (!message) message = api->ErrorString(static_cast<enum XML_Error>(code));
    Ref text{KvUnicode_FromFormat("%s: line %zd, column %zd", message ? message : "", static_cast<Kv_ssize_t>(line),
                                  static_cast<Kv_ssize_t>(column))};
    if (!text) return nullptr;
    // The exception object is built by hand, because its code and position attributes have to be
    // set before it is raised.
    Ref error{KvObject_CallOneArg(st->parse_error, text.get())};
    if (!error) return nullptr;
    Ref codeObj{KvLong_FromLong(code)};
    if (!codeObj || KvObject_SetAttrString(error.get(), "code", codeObj.get()) < 0) return nullptr;
    Ref position{Kv_BuildValue("(nn)", static_cast<Kv_ssize_t>(line), static_cast<Kv_ssize_t>(column))};
    if (!position || KvObject_SetAttrString(error.get(), "position", position.get()) < 0) return nullptr;
    KvErr_SetObject(st->parse_error, error.get());
    return nullptr;
}

/// One call of expat's parse. None, or null with the error set.
KvObject *parseChunk(XMLParserObject *self, const char *data, int length, int final) noexcept {
    const ExpatApiTable *api = self->api;
    // Expat is not reentrant. A callback that calls feed, close or flush on its own parser ends up
    // here and gets an exception instead.
    if (self->in_parse) {
        KvErr_SetString(KvExc_RuntimeError, "XMLParser cannot parse from within its own callbacks");
        return nullptr;
    }
    self->in_parse = 1;
    int status = api->Parse(self->expat_parser, data, length, final);
    self->in_parse = 0;
    // Checked before the status: callbacks cannot return a failure to expat, so the call may
    // report success with an exception pending. That exception also takes precedence over a syntax
    // error found later in the same chunk.
    if (KvErr_Occurred()) return nullptr;
    if (status == 0)
        return raiseParseError(self->module_state, api, api->GetErrorCode(self->expat_parser),
                               api->GetErrorLineNumber(self->expat_parser),
                               api->GetErrorColumnNumber(self->expat_parser), nullptr);
    Kv_RETURN_NONE;
}

// Cuts at fixed byte counts, even inside a tag or a character, because expat keeps its state
// between calls. An input of 2.5 MiB makes two full slices and one of half a MiB; an empty input
// still makes one call.
KvObject *feedChunks(XMLParserObject *self, const char *data, Kv_ssize_t length) noexcept {
    while (length > kParseSlice) {
        Ref r{parseChunk(self, data, static_cast<int>(kParseSlice), 0)};
        if (!r) return nullptr;
        data += kParseSlice;
        length -= kParseSlice;
    }
    return parseChunk(self, data, static_cast<int>(length), 0);
}

/// Sends (event, result) to the queue when that kind was asked for. Errors stay pending.
void emitEvent(XMLParserObject *self, KvObject *event, KvObject *result) noexcept {
    // A null result means that the step failed and its exception is pending, so nothing is queued.
    if (!self->event_sink || !event || !result) return;
    KvObject *pair = KvTuple_Pack(2, event, result);
    if (!pair) return;
    KvObject *r = KvObject_CallOneArg(self->event_sink, pair);
    Kv_DECREF(pair);
    // r is null when the append raised; parseChunk finds that exception once expat returns.
    Kv_XDECREF(r);
}

// --- the expat callbacks ---

void onStartElement(void *ud, const XML_Char *rawTag, const XML_Char **atts) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref tag{universalName(self, rawTag)};
    if (!tag) return;
    Ref attrib;
    // Expat gives attributes as alternating names and values with a null at the end. When there
    // are none, attrib stays null, which saves a dict for the builder.
    if (atts[0]) {
        attrib.reset(KvDict_New());
        if (!attrib) return;
        for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
            Ref key{universalName(self, atts[i])};
            if (!key) return;
            Ref value{decodeStrict(atts[i + 1])};
            if (!value || KvDict_SetItem(attrib.get(), key.get(), value.get()) < 0) return;
        }
    }
    Ref result;
    if (targetIsBuilder(self)) {
        result.reset(builderStart(builderOf(self), tag.get(), attrib.get()));
    } else if (self->on_start) {
        // A start method is called with a dict every time, empty when the element has no
        // attributes.
        if (!attrib && !(attrib = Ref{KvDict_New()})) return;
        result.reset(KvObject_CallFunctionObjArgs(self->on_start, tag.get(), attrib.get(), nullptr));
    } else {
        // No object was made, so there is nothing to queue; parserSetEvents refuses a start event
        // for such a target anyway.
        return;
    }
    if (result) emitEvent(self, self->start_event, result.get());
}

void onEndElement(void *ud, const XML_Char *rawTag) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref result;
    if (targetIsBuilder(self)) {
        // The builder knows which node is open, so the raw tag is not even decoded here.
        result.reset(builderEnd(builderOf(self)));
    } else if (self->on_end) {
        Ref tag{universalName(self, rawTag)};
        if (!tag) return;
        result.reset(KvObject_CallOneArg(self->on_end, tag.get()));
    } else {
        return;
    }
    if (result) emitEvent(self, self->end_event, result.get());
}

/// Character data for the target. May run Kavrel code.
void deliverData(XMLParserObject *self, KvObject *text) noexcept {
    // The results of both branches are ignored on purpose: a failure leaves its exception pending,
    // and the next callback and parseChunk look for that.
    if (targetIsBuilder(self)) {
        builderData(builderOf(self), text);
    } else if (self->on_data) {
        KvObject *r = KvObject_CallOneArg(self->on_data, text);
        Kv_XDECREF(r);
    }
}

// Expat may split one run of text over several calls, for instance at line ends and entity
// references. The pieces are passed on singly; the builder collects them, other targets see each
// one.
void onCharacterData(void *ud, const XML_Char *s, int length) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref text{decodeStrict(s, length)};
    if (text) deliverData(self, text.get());
}

void onDefault(void *ud, const XML_Char *s, int length) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    // The default handler also receives markup that has no handler of its own, such as the XML
    // declaration. Only an entity reference, which starts with "&", matters here.
    if (length < 2 || s[0] != '&') return;
    // Strips the "&" and the ";": "&foo;" has length 5, so 3 characters from s + 1 give "foo".
    Ref name{decodeStrict(s + 1, length - 2)};
    if (!name) return;
    KvObject *value = nullptr;
    int r = KvDict_GetItemRef(self->entity, name.get(), &value);
    if (r < 0) return;
    if (r > 0) {
        // Takes ownership of the reference from the lookup, which keeps the value alive even if
        // the target's data method changes the entity dict.
        Ref hold{value};
        deliverData(self, value);
        return;
    }
    char message[128];
    // s is not null-terminated, hence the explicit precision. The 17 characters of the prefix, at
    // most 100 shown bytes and the terminator make 118, within the 128 of the buffer.
    int shown = length < 100 ? length : 100;
    snprintf(message, sizeof message, "undefined entity %.*s", shown, s);
    const ExpatApiTable *api = self->api;
    // The exception only becomes pending here. Expat carries on with the chunk while the callbacks
    // do nothing, and parseChunk then reports it.
    raiseParseError(self->module_state, api, XML_ERROR_UNDEFINED_ENTITY, api->GetErrorLineNumber(self->expat_parser),
                    api->GetErrorColumnNumber(self->expat_parser), message);
}

void onStartNamespace(void *ud, const XML_Char *prefixRaw, const XML_Char *uriRaw) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    // The handlers are installed as a pair, so this one can run when only the end of a namespace
    // is of interest.
    if (!self->on_start_ns && !self->start_ns_event) return;
    Ref prefix{decodeStrict(prefixRaw)};
    if (!prefix) return;
    Ref uri{decodeStrict(uriRaw)};
    if (!uri) return;
    // The event carries what start_ns returned or, when the target has no such method, the pair
    // (prefix, uri).
    Ref result{self->on_start_ns
                   ? KvObject_CallFunctionObjArgs(self->on_start_ns, prefix.get(), uri.get(), nullptr)
                   : KvTuple_Pack(2, prefix.get(), uri.get())};
    if (result) emitEvent(self, self->start_ns_event, result.get());
}

void onEndNamespace(void *ud, const XML_Char *prefixRaw) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref result;
    if (!self->on_end_ns) {
        if (!self->end_ns_event) return;
        // Without an end_ns method the event still needs an object, and None stands in for it.
        result = Ref::borrow(Kv_None);
    } else {
        Ref prefix{decodeStrict(prefixRaw)};
        if (!prefix) return;
        result.reset(KvObject_CallOneArg(self->on_end_ns, prefix.get()));
    }
    if (result) emitEvent(self, self->end_ns_event, result.get());
}

void onComment(void *ud, const XML_Char *data) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref text{decodeStrict(data)};
    if (!text) return;
    Ref result;
    if (targetIsBuilder(self))
        result.reset(builderComment(builderOf(self), text.get()));
    else if (self->on_comment)
        result.reset(KvObject_CallOneArg(self->on_comment, text.get()));
    else
        return;
    if (result) emitEvent(self, self->comment_event, result.get());
}

void onProcessingInstruction(void *ud, const XML_Char *targetRaw, const XML_Char *dataRaw) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    bool builder = targetIsBuilder(self);
    // A builder would create a node that nobody sees, so the work is skipped. No flush happens
    // either, and the text on both sides goes on collecting as one run.
    if (builder && !self->pi_event && !builderInsertsPis(builderOf(self))) return;
    if (!builder && !self->on_pi) return;
    Ref target{decodeStrict(targetRaw)};
    if (!target) return;
    Ref data{decodeStrict(dataRaw)};
    if (!data) return;
    Ref result{builder ? builderPi(builderOf(self), target.get(), data.get())
                       : KvObject_CallFunctionObjArgs(self->on_pi, target.get(), data.get(), nullptr)};
    if (result) emitEvent(self, self->pi_event, result.get());
}

void onStartDoctype(void *ud, const XML_Char *nameRaw, const XML_Char *sysidRaw, const XML_Char *pubidRaw,
                    int) noexcept {
    XMLParserObject *self = parserOf(ud);
    if (KvErr_Occurred()) return;
    Ref name{universalName(self, nameRaw)};
    if (!name) return;
    // Both identifiers are optional in a doctype; a missing one is passed as None rather than as
    // an empty string.
    Ref sysid{sysidRaw ? universalName(self, sysidRaw) : Kv_NewRef(Kv_None)};
    if (!sysid) return;
    Ref pubid{pubidRaw ? universalName(self, pubidRaw) : Kv_NewRef(Kv_None)};
    if (!pubid) return;
    if (self->on_doctype) {
        // The target takes the public identifier before the system one, the reverse of the order
        // in which expat supplies them.
        KvObject *r = KvObject_CallFunctionObjArgs(self->on_doctype, name.get(), pubid.get(), sysid.get(), nullptr);
        Kv_XDECREF(r);
        return;
    }
    // Reached only when the target has no doctype method. If the parser object has one, typically
    // from a subclass, the user is warned. A failed lookup, or a warning turned into an exception,
    // stays pending like other callback errors.
    int has = KvObject_HasAttrWithError(reinterpret_cast<KvObject *>(self), self->module_state->name_doctype);
    if (has > 0)
        KvErr_WarnEx(KvExc_RuntimeWarning,
                     "The doctype() method of XMLParser is ignored.  Define doctype() method on the TreeBuilder "
                     "target.",
                     1);
}

// Called from parserInit for a target with namespace methods and from parserSetEvents for
// requested events. Repeating it is harmless, as the callbacks decide for themselves what applies.
void installNamespaceCallbacks(XMLParserObject *self) noexcept {
    self->api->SetNamespaceDeclHandler(self->expat_parser, onStartNamespace, onEndNamespace);
}

// --- the type ---

bool checkInitialised(XMLParserObject *self) noexcept {
    // parserInit stores the target only after it has created the expat parser, so a non-null
    // target also means that expat_parser can be used.
    if (self->target) return true;
    KvErr_SetString(KvExc_ValueError, "XMLParser.__init__() wasn't called");
    return false;
}

// Fields not set here stay as tp_alloc left them. Both the early exits, which run parserDealloc,
// and checkInitialised count on those being null.
KvObject *parserNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    if (!module) {
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        return nullptr;
    }
    // The lookup gives a borrowed module, so the parser takes a reference of its own.
    self->owner_module = Kv_NewRef(module);
    self->module_state = static_cast<TreeModuleState *>(KvModule_GetState(module));
    // Table and capsule are copied together, since the table may be used only while the capsule is
    // held.
    self->api = self->module_state->expat_api;
    self->expat_capsule = Kv_XNewRef(self->module_state->expat_capsule);
    // A module state that was already cleared has no table left, and without it not one expat call
    // can be made.
    if (!self->api) {
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        KvErr_SetString(KvExc_RuntimeError, "the _xmltree module is no longer usable");
        return nullptr;
    }
    return reinterpret_cast<KvObject *>(self);
}

// Resetting the pointer makes a second call do nothing, which matters because both parserInit and
// parserClear come through here. The table must be present.
void freeExpatParser(XMLParserObject *self) noexcept {
    if (self->expat_parser) {
        self->api->ParserFree(self->expat_parser);
        self->expat_parser = nullptr;
    }
}

// Leaves owner_module, expat_capsule and api alone, because parserInit goes on to use them.
// Callers free the expat parser first.
void dropReferences(XMLParserObject *self) noexcept {
    Kv_CLEAR(self->target);
    Kv_CLEAR(self->entity);
    Kv_CLEAR(self->name_cache);
    Kv_CLEAR(self->on_start_ns);
    Kv_CLEAR(self->on_end_ns);
    Kv_CLEAR(self->event_sink);
    Kv_CLEAR(self->start_event);
    Kv_CLEAR(self->end_event);
    Kv_CLEAR(self->start_ns_event);
    Kv_CLEAR(self->end_ns_event);
    Kv_CLEAR(self->comment_event);
    Kv_CLEAR(self->pi_event);
    Kv_CLEAR(self->on_start);
    Kv_CLEAR(self->on_data);
    Kv_CLEAR(self->on_end);
    Kv_CLEAR(self->on_comment);
    Kv_CLEAR(self->on_pi);
    Kv_CLEAR(self->on_doctype);
    Kv_CLEAR(self->on_close);
}

/// The target's method `name` into *slot; a missing one leaves null. false on other errors.
bool lookupTargetMethod(KvObject *target, const char *name, KvObject **slot) noexcept {
    // The slot must be null on entry, as its old value is not released; parserInit sees to that
    // with dropReferences.
    KvObject *method = KvObject_GetAttrString(target, name);
    if (!method) {
        // Only AttributeError counts as a missing method. An exception of another kind, say from a
        // property of the target, makes the initialisation fail.
        if (!KvErr_ExceptionMatches(KvExc_AttributeError)) return false;
        KvErr_Clear();
    }
    *slot = method;
    return true;
}

int parserInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"target", "encoding", nullptr};
    KvObject *target = Kv_None, *encodingArg = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|$OO:XMLParser", kwlist, &target, &encodingArg)) return -1;
    // Starting over frees the expat parser, which must not happen while one of its callbacks is
    // still on the stack.
    if (asParser(op)->in_parse) {
        KvErr_SetString(KvExc_RuntimeError, "XMLParser cannot be initialised from within its own callbacks");
        return -1;
    }
    const char *encoding = nullptr;
    if (encodingArg != Kv_None) {
        if (!KvUnicode_Check(encodingArg)) {
            _KvArg_BadArgument("XMLParser", "argument 'encoding'", "str or None", encodingArg);
            return -1;
        }
        Kv_ssize_t size;
        encoding = KvUnicode_AsUTF8AndSize(encodingArg, &size);
        if (!encoding) return -1;
        // Expat reads the encoding as a C string and would stop at an embedded null: for "ab\0c"
        // the size is 4 but strlen gives 2, so the name is refused.
        if (strlen(encoding) != static_cast<size_t>(size)) {
            KvErr_SetString(KvExc_ValueError, "embedded null character");
            return -1;
        }
    }
    XMLParserObject *self = asParser(op);
    TreeModuleState *st = self->module_state;
    const ExpatApiTable *api = self->api;
    // A second initialisation starts over with a parser of its own.
    freeExpatParser(self);
    // Old state is dropped only after the arguments have been checked, so a call with bad
    // arguments leaves a working parser as it was. Requested events are forgotten too.
    dropReferences(self);
    self->entity = KvDict_New();
    self->name_cache = KvDict_New();
    if (!self->entity || !self->name_cache) return -1;
    // A null encoding leaves the choice to expat, which looks at the document itself. The last
    // argument turns on namespace processing and is the separator that universalName looks for.
    self->expat_parser = api->ParserCreate_MM(encoding, &kMemorySuite, "}");
    if (!self->expat_parser) {
        KvErr_NoMemory();
        return -1;
    }
    // Expat's hash tables are seeded from the runtime's own hash secret, so that names in a
    // document cannot be chosen to collide. The wider salt is preferred; either entry may be null
    // in the table. It has to be set before the first parse.
    if (api->SetHashSalt16Bytes) {
        api->SetHashSalt16Bytes(self->expat_parser, _Kv_HashSecret.uc);
    } else if (api->SetHashSalt) {
        uint32_t salt;
        // Copied with memcpy, since the byte array need not be aligned for a 32-bit read.
        memcpy(&salt, _Kv_HashSecret.uc + 16, sizeof salt);
        api->SetHashSalt(self->expat_parser, salt);
    }
    if (target != Kv_None) {
        // Either branch ends with one owned reference, which the target field then takes over.
        Kv_INCREF(target);
    } else {
        target = KvObject_CallNoArgs(reinterpret_cast<KvObject *>(st->builder_type));
        if (!target) return -1;
    }
    self->target = target;
    if (!lookupTargetMethod(target, "start_ns", &self->on_start_ns) ||
        !lookupTargetMethod(target, "end_ns", &self->on_end_ns) ||
        !lookupTargetMethod(target, "start", &self->on_start) || !lookupTargetMethod(target, "data", &self->on_data) ||
        !lookupTargetMethod(target, "end", &self->on_end) ||
        !lookupTargetMethod(target, "comment", &self->on_comment) || !lookupTargetMethod(target, "pi", &self->on_pi) ||
        !lookupTargetMethod(target, "close", &self->on_close) ||
        !lookupTargetMethod(target, "doctype", &self->on_doctype))
        return -1;
    XML_Parser p = self->expat_parser;
    api->SetUserData(p, self);
    if (self->on_start_ns || self->on_end_ns) installNamespaceCallbacks(self);
    api->SetElementHandler(p, onStartElement, onEndElement);
    // The Expand variant lets expat go on expanding internal entities, which installing a plain
    // default handler would stop. onDefault therefore sees only the references that expat could
    // not resolve.
    api->SetDefaultHandlerExpand(p, onDefault);
    api->SetCharacterDataHandler(p, onCharacterData);
    // Handlers for comments and processing instructions are set only when something will receive
    // them. Otherwise that markup goes to onDefault, which ignores it.
    if (self->on_comment) api->SetCommentHandler(p, onComment);
    if (self->on_pi) api->SetProcessingInstructionHandler(p, onProcessingInstruction);
    api->SetStartDoctypeDeclHandler(p, onStartDoctype);
    api->SetUnknownEncodingHandler(p, api->DefaultUnknownEncodingHandler, nullptr);
    return 0;
}

KvObject *parserFeed(KvObject *op, KvObject *data) noexcept {
    XMLParserObject *self = asParser(op);
    if (!checkInitialised(self)) return nullptr;
    if (KvUnicode_Check(data)) {
        Kv_ssize_t length;
        // The bytes belong to the str, which the caller keeps alive during the call.
        const char *utf8 = KvUnicode_AsUTF8AndSize(data, &length);
        if (!utf8) return nullptr;
        (void)self->api->SetEncoding(self->expat_parser, "utf-8");
        return feedChunks(self, utf8, length);
    }
    KvBufferView view{};
    if (KvObject_GetBuffer(data, &view, KvBUF_SIMPLE) < 0) return nullptr;
    KvObject *r = feedChunks(self, static_cast<const char *>(view.data), view.byte_len);
    // Released after success and failure alike, before the result is returned; until then the
    // exporter must keep the memory in place.
    KvBuffer_Release(&view);
    return r;
}

/// What a finished parse returns: the builder's root, or None for other targets.
KvObject *closeResult(XMLParserObject *self, bool callClose) noexcept {
    // The builder's root is read directly, without a call to its close method.
    if (targetIsBuilder(self)) return builderRoot(builderOf(self));
    if (callClose && self->on_close) return KvObject_CallNoArgs(self->on_close);
    Kv_RETURN_NONE;
}

KvObject *parserClose(KvObject *op, KvObject *) noexcept {
    XMLParserObject *self = asParser(op);
    if (!checkInitialised(self)) return nullptr;
    // An empty final chunk tells expat that the input is over, so an unclosed element or an empty
    // document is reported as a parse error here.
    Ref r{parseChunk(self, "", 0, 1)};
    if (!r) return nullptr;
    return closeResult(self, true);
}

KvObject *parserFlush(KvObject *op, KvObject *) noexcept {
    XMLParserObject *self = asParser(op);
    if (!checkInitialised(self)) return nullptr;
    const ExpatApiTable *api = self->api;
    // A table without this entry makes flush do nothing and return None.
    if (!api->SetReparseDeferralEnabled) Kv_RETURN_NONE;
    // Expat may put off a token that is still incomplete until more data arrives. With deferral
    // off, the empty non-final chunk makes it try again on what it has buffered.
    api->SetReparseDeferralEnabled(self->expat_parser, XML_FALSE);
    KvObject *r = parseChunk(self, "", 0, 0);
    // Deferral is turned on again even when the parse failed, so the setting does not leak into
    // later feeds.
    api->SetReparseDeferralEnabled(self->expat_parser, XML_TRUE);
    return r;
}

KvObject *parserParseWhole(KvObject *op, KvObject *file) noexcept {
    XMLParserObject *self = asParser(op);
    if (!checkInitialised(self)) return nullptr;
    Ref read{KvObject_GetAttrString(file, "read")};
    if (!read) return nullptr;
    bool first = true;
    for (;;) {
        Ref chunk{KvObject_CallFunction(read.get(), "i", kReadChunk)};
        if (!chunk) return nullptr;
        // A text file yields str. An empty one means the end of the input; any other is encoded to
        // bytes, so that both kinds share the code below.
        if (KvUnicode_CheckExact(chunk.get())) {
            if (KvUnicode_GET_LENGTH(chunk.get()) == 0) break;
            // The encoding can be overridden only before the first bytes are parsed, so later
            // chunks do not try.
            if (first) (void)self->api->SetEncoding(self->expat_parser, "utf-8");
            // With surrogatepass a lone surrogate is encoded instead of failing at this point, and
            // it is left to expat to judge the resulting bytes.
            chunk.reset(KvUnicode_AsEncodedString(chunk.get(), "utf-8", "surrogatepass"));
            if (!chunk) return nullptr;
        }
        first = false;
        // Empty bytes end the input, and so does an object that is neither an exact str nor exact
        // bytes.
        if (!KvBytes_CheckExact(chunk.get()) || KvBytes_GET_SIZE(chunk.get()) == 0) break;
        Ref r{feedChunks(self, KvBytes_AS_STRING(chunk.get()), KvBytes_GET_SIZE(chunk.get()))};
        if (!r) return nullptr;
    }
    read.reset();
    Ref r{parseChunk(self, "", 0, 1)};
    if (!r) return nullptr;
    // The target's close method is not called from here, so a target other than a builder gives
    // None.
    return closeResult(self, false);
}

KvObject *parserSetEvents(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    XMLParserObject *self = asParser(op);
    if (!_KvArg_CheckPositional("_setevents", nargs, 1, 2)) return nullptr;
    if (!checkInitialised(self)) return nullptr;
    KvObject *queue = args[0];
    KvObject *toReport = nargs > 1 ? args[1] : Kv_None;
    // Binding append once saves a lookup for each event and rejects an unsuitable queue right
    // away.
    KvObject *sink = KvObject_GetAttr(queue, self->module_state->name_append);
    if (!sink) return nullptr;
    KvObject *oldSink = self->event_sink;
    self->event_sink = sink;
    Kv_XDECREF(oldSink);
    // Each call replaces the earlier selection. Handlers installed before stay installed, but
    // emitEvent skips kinds whose name is null.
    Kv_CLEAR(self->start_event);
    Kv_CLEAR(self->end_event);
    Kv_CLEAR(self->start_ns_event);
    Kv_CLEAR(self->end_ns_event);
    Kv_CLEAR(self->comment_event);
    Kv_CLEAR(self->pi_event);
    // Without a list of events, only the ends of elements are reported.
    if (toReport == Kv_None) {
        if (!(self->end_event = KvUnicode_FromString("end"))) return nullptr;
        Kv_RETURN_NONE;
    }
    Ref seq{KvSequence_Fast(toReport, "events must be a sequence")};
    if (!seq) return nullptr;
    const ExpatApiTable *api = self->api;
    for (Kv_ssize_t i = 0; i < KvSequence_Fast_GET_SIZE(seq.get()); ++i) {
        KvObject *item = fastItem(seq.get(), i);
        const char *name = KvUnicode_Check(item) ? KvUnicode_AsUTF8(item) : nullptr;
        if (!name) {
            // For a str the conversion itself failed and has set its error; a non-str has not set
            // one yet, so the message below is needed.
            if (KvUnicode_Check(item)) return nullptr;
            KvErr_Format(KvExc_ValueError, "unknown event %R", item);
            return nullptr;
        }
        KvObject **slot;
        KvObject *required = Kv_None;   // Kv_None: no method needed
        if (strcmp(name, "start") == 0) {
            slot = &self->start_event;
            required = self->on_start;
        } else if (strcmp(name, "end") == 0) {
            slot = &self->end_event;
            required = self->on_end;
        } else if (strcmp(name, "comment") == 0) {
            slot = &self->comment_event;
            required = self->on_comment;
        } else if (strcmp(name, "pi") == 0) {
            slot = &self->pi_event;
            required = self->on_pi;
        } else if (strcmp(name, "start-ns") == 0) {
            slot = &self->start_ns_event;
        } else if (strcmp(name, "end-ns") == 0) {
            slot = &self->end_ns_event;
        } else {
            KvErr_Format(KvExc_ValueError, "unknown event %R", item);
            return nullptr;
        }
        // The object in a start, end, comment or pi event is what the target's method returns, so
        // without the method there is nothing to report. Namespace events have a substitute and
        // leave required at None.
        if (!required) {
            KvErr_Format(KvExc_TypeError, "the target does not support %R events", item);
            return nullptr;
        }
        // Naming an event twice only replaces the stored name, so each occurrence is still queued
        // once.
        KvObject *old = *slot;
        *slot = Kv_NewRef(item);
        Kv_XDECREF(old);
        // parserInit leaves out the namespace handlers when the target has no such methods, so a
        // request for these events must install them now.
        if (slot == &self->start_ns_event || slot == &self->end_ns_event)
            installNamespaceCallbacks(self);
        else if (slot == &self->comment_event)
            api->SetCommentHandler(self->expat_parser, onComment);
        else if (slot == &self->pi_event)
            api->SetProcessingInstructionHandler(self->expat_parser, onProcessingInstruction);
    }
    Kv_RETURN_NONE;
}

KvObject *getVersion(KvObject *op, void *) noexcept {
    const ExpatApiTable *api = asParser(op)->api;
    // Reads numbers from the table stored by parserNew, so it works before __init__ has run.
    return KvUnicode_FromFormat("Expat %d.%d.%d", api->major, api->minor, api->micro);
}

int parserTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    XMLParserObject *self = asParser(op);
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->on_start_ns);
    Kv_VISIT(self->on_end_ns);
    Kv_VISIT(self->on_start);
    Kv_VISIT(self->on_data);
    Kv_VISIT(self->on_end);
    Kv_VISIT(self->on_comment);
    Kv_VISIT(self->on_pi);
    Kv_VISIT(self->on_doctype);
    Kv_VISIT(self->on_close);
    Kv_VISIT(self->event_sink);
    Kv_VISIT(self->start_event);
    Kv_VISIT(self->end_event);
    Kv_VISIT(self->start_ns_event);
    Kv_VISIT(self->end_ns_event);
    Kv_VISIT(self->comment_event);
    Kv_VISIT(self->pi_event);
    // The target may refer back to the parser, for instance when its methods use it; visiting it
    // lets the collector find such a cycle.
    Kv_VISIT(self->target);
    Kv_VISIT(self->entity);
    Kv_VISIT(self->name_cache);
    Kv_VISIT(self->owner_module);
    Kv_VISIT(self->expat_capsule);
    return 0;
}

int parserClear(KvObject *op) noexcept {
    XMLParserObject *self = asParser(op);
    // Expat's parser is freed through the table while the capsule that owns it is still held.
    if (self->api) freeExpatParser(self);
    // The target becomes null here, so a method called on a cleared parser reports that it is not
    // initialised instead of using the freed expat parser.
    dropReferences(self);
    Kv_CLEAR(self->owner_module);
    Kv_CLEAR(self->expat_capsule);
    return 0;
}

void parserDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Same order as for the builder: untrack, clear, free the memory, and only then release the
    // type.
    KvObject_GC_UnTrack(op);
    parserClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry parserMethods[] = {
    {"feed", KV_CFUNC(parserFeed), METH_ONEARG, "feed($self, data, /)\n--\n\n"},
    {"close", KV_CFUNC(parserClose), METH_ZEROARGS, "close($self, /)\n--\n\n"},
    {"flush", KV_CFUNC(parserFlush), METH_ZEROARGS, "flush($self, /)\n--\n\n"},
    {"_parse_whole", KV_CFUNC(parserParseWhole), METH_ONEARG, "_parse_whole($self, file, /)\n--\n\n"},
    {"_setevents", KV_CFUNC(parserSetEvents), METH_VECTOR,
     "_setevents($self, events_queue, events_to_report=None, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes read as None while their field is null, which is the case before __init__.
KvMemberEntry parserMembers[] = {
    {"entity", Kv_T_OBJREF_OR_NONE, offsetof(XMLParserObject, entity), Kv_READONLY, nullptr},
    {"target", Kv_T_OBJREF_OR_NONE, offsetof(XMLParserObject, target), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry parserGetSets[] = {
    {"version", getVersion, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry parserSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(parserDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(parserTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(parserClear)},
    {Kv_tp_methods, parserMethods},
    {Kv_tp_members, parserMembers},
    {Kv_tp_getset, parserGetSets},
    {Kv_tp_init, reinterpret_cast<void *>(parserInit)},
    {Kv_tp_new, reinterpret_cast<void *>(parserNew)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_doc, const_cast<char *>("XMLParser(*, target=None, encoding=None)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

KvType_Spec parserSpec = {"xml.etree.XmlTree.XMLParser", static_cast<int32_t>(sizeof(XMLParserObject)), 0,
                          Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, parserSlots};

}  // namespace kv::xmltree
