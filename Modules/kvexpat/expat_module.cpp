// Modules/kvexpat/expat_module.cpp: the kvexpat module: ParserCreate and ErrorString, the error
// and content-model submodules, the feature list and version, encodings that expat does not know
// supplied by Kavrel codecs, and the capsule that lends this module's expat to other modules.

#include "kvexpat_internal.h"
#include "internal/module_slots.h"
#include "expat_capi.h"
#include "internal/codecs.h"
#include "internal/import.h"

#include <string.h>

namespace kv::expat {
namespace {

// Access for the exec step, the clearing and ParserCreate; moduleTraverse uses the separate call
// meant for a running collection.
ExpatModuleState *moduleState(KvObject *module) noexcept {
    return static_cast<ExpatModuleState *>(KvModule_GetState(module));
}

// The code itself is not stored: a row's position in kErrors supplies it, so rows cannot be
// reordered or left out.
struct ErrorRow {
    const char *name;
    const char *message;   // used only where expat has no text of its own
};

// Indexed by expat's error code; code 0 has no row.
const ErrorRow kErrors[] = {
    {nullptr, nullptr},
    {"XML_ERROR_NO_MEMORY", "out of memory"},
    {"XML_ERROR_SYNTAX", "syntax error"},
    {"XML_ERROR_NO_ELEMENTS", "no element found"},
    {"XML_ERROR_INVALID_TOKEN", "not well-formed (invalid token)"},
    {"XML_ERROR_UNCLOSED_TOKEN", "unclosed token"},
    {"XML_ERROR_PARTIAL_CHAR", "partial character"},
    {"XML_ERROR_TAG_MISMATCH", "mismatched tag"},
    {"XML_ERROR_DUPLICATE_ATTRIBUTE", "duplicate attribute"},
    {"XML_ERROR_JUNK_AFTER_DOC_ELEMENT", "junk after document element"},
    {"XML_ERROR_PARAM_ENTITY_REF", "illegal parameter entity reference"},
    {"XML_ERROR_UNDEFINED_ENTITY", "undefined entity"},
    {"XML_ERROR_RECURSIVE_ENTITY_REF", "recursive entity reference"},
    {"XML_ERROR_ASYNC_ENTITY", "asynchronous entity"},
    {"XML_ERROR_BAD_CHAR_REF", "reference to invalid character number"},
    {"XML_ERROR_BINARY_ENTITY_REF", "reference to binary entity"},
    {"XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF", "reference to external entity in attribute"},
    {"XML_ERROR_MISPLACED_XML_PI", "XML or text declaration not at start of entity"},
    {"XML_ERROR_UNKNOWN_ENCODING", "unknown encoding"},
    {"XML_ERROR_INCORRECT_ENCODING", "encoding specified in XML declaration is incorrect"},
    {"XML_ERROR_UNCLOSED_CDATA_SECTION", "unclosed CDATA section"},
    {"XML_ERROR_EXTERNAL_ENTITY_HANDLING", "error in processing external entity reference"},
    {"XML_ERROR_NOT_STANDALONE", "document is not standalone"},
    {"XML_ERROR_UNEXPECTED_STATE", "unexpected parser state - please send a bug report"},
    {"XML_ERROR_ENTITY_DECLARED_IN_PE", "entity declared in parameter entity"},
    {"XML_ERROR_FEATURE_REQUIRES_XML_DTD", "requested feature requires XML_DTD support in Expat"},
    {"XML_ERROR_CANT_CHANGE_FEATURE_ONCE_PARSING", "cannot change setting once parsing has begun"},
    {"XML_ERROR_UNBOUND_PREFIX", "unbound prefix"},
    {"XML_ERROR_UNDECLARING_PREFIX", "must not undeclare prefix"},
    {"XML_ERROR_INCOMPLETE_PE", "incomplete markup in parameter entity"},
    {"XML_ERROR_XML_DECL", "XML declaration not well-formed"},
    {"XML_ERROR_TEXT_DECL", "text declaration not well-formed"},
    {"XML_ERROR_PUBLICID", "illegal character(s) in public id"},
    {"XML_ERROR_SUSPENDED", "parser suspended"},
    {"XML_ERROR_NOT_SUSPENDED", "parser not suspended"},
    {"XML_ERROR_ABORTED", "parsing aborted"},
    {"XML_ERROR_FINISHED", "parsing finished"},
    {"XML_ERROR_SUSPEND_PE", "cannot suspend in external parameter entity"},
    {"XML_ERROR_RESERVED_PREFIX_XML",
     "reserved prefix (xml) must not be undeclared or bound to another namespace name"},
    {"XML_ERROR_RESERVED_PREFIX_XMLNS", "reserved prefix (xmlns) must not be declared or undeclared"},
    {"XML_ERROR_RESERVED_NAMESPACE_URI", "prefix must not be bound to one of the reserved namespace names"},
    {"XML_ERROR_INVALID_ARGUMENT", "invalid argument"},
    {"XML_ERROR_NO_BUFFER", "a successful prior call to function XML_GetBuffer is required"},
    {"XML_ERROR_AMPLIFICATION_LIMIT_BREACH", "limit on input amplification factor (from DTD and entities) breached"},
    {"XML_ERROR_NOT_STARTED", "parser not started"},
};
// Highest code published in kvexpat.errors. The assertion ties it to the table, so changing one
// without the other does not compile.
constexpr int kLastErrorCode = 44;
static_assert(sizeof kErrors / sizeof kErrors[0] == kLastErrorCode + 1);

// Published as ints in kvexpat.model, for reading the tuples given to the ElementDecl handler: the
// XML_CTYPE values match the first member of a node and the XML_CQUANT values the second.
const struct {
    const char *name;
    int value;
} kModelConstants[] = {
    {"XML_CTYPE_EMPTY", XML_CTYPE_EMPTY}, {"XML_CTYPE_ANY", XML_CTYPE_ANY},   {"XML_CTYPE_MIXED", XML_CTYPE_MIXED},
    {"XML_CTYPE_NAME", XML_CTYPE_NAME},   {"XML_CTYPE_CHOICE", XML_CTYPE_CHOICE}, {"XML_CTYPE_SEQ", XML_CTYPE_SEQ},
    {"XML_CQUANT_NONE", XML_CQUANT_NONE}, {"XML_CQUANT_OPT", XML_CQUANT_OPT}, {"XML_CQUANT_REP", XML_CQUANT_REP},
    {"XML_CQUANT_PLUS", XML_CQUANT_PLUS},
};

/// An error message as published: expat's own text, else the table's.
const char *errorMessage(int code) noexcept {
    // Expat returns null for a code it does not know, as an older library does for a newer code.
    // The table index is not checked, so code has to lie between 1 and kLastErrorCode.
    const char *text = XML_ErrorString(static_cast<enum XML_Error>(code));
    return text ? text : kErrors[code].message;
}

// --- module functions ---

const char *const kParserCreateKeywords[] = {"encoding", "namespace_separator", "intern", nullptr};
// The keyword order fixes the positions that moduleParserCreate reads: 0 is encoding, 1 the
// separator and 2 intern.
_KvArg_Parser parserCreateParser = {nullptr, kParserCreateKeywords, "ParserCreate", nullptr, 0, 0, 0, 0, 0,
                                    nullptr, nullptr};

/// A str-or-None argument as UTF-8 without NULs; false with the error set.
bool optionalText(KvObject *arg, const char *display, const char **out) noexcept {
    *out = nullptr;
    // An omitted argument and None both succeed with *out left null, so a caller has to go by the
    // return value to recognise an error.
    if (!arg || arg == Kv_None) return true;
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument("ParserCreate", display, "str or None", arg);
        return false;
    }
    Kv_ssize_t size;
    // The text belongs to the str object and is not copied here, so the pointer may be used just
    // as long as arg is alive.
    const char *text = KvUnicode_AsUTF8AndSize(arg, &size);
    if (!text) return false;
    // Expat takes NUL-terminated strings and would cut "a\0b" down to "a". Here strlen gives 1 but
    // size is 3, so the argument is refused.
    if (strlen(text) != static_cast<size_t>(size)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return false;
    }
    *out = text;
    return true;
}

// Checks and converts the three optional arguments, then leaves the creation to newExpatParser.
// The texts it passes on are borrowed from the argument objects, which the caller keeps alive
// during the call.
KvObject *moduleParserCreate(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[3] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parserCreateParser, 0, 3, 0, 0, buf);
    if (!argv) return nullptr;
    // If argv is the caller's own array, it has just nargs entries. Otherwise three slots can be
    // read, null where nothing was given: ParserCreate(intern=d) gives 3, with argv[0] and argv[1]
    // null.
    Kv_ssize_t have = argv == args ? nargs : 3;
    KvObject *encodingArg = have > 0 ? argv[0] : nullptr;
    KvObject *separatorArg = have > 1 ? argv[1] : nullptr;
    KvObject *internArg = have > 2 ? argv[2] : nullptr;
    const char *encoding, *separator;
    if (!optionalText(encodingArg, "argument 'encoding'", &encoding) ||
        !optionalText(separatorArg, "argument 'namespace_separator'", &separator))
        return nullptr;
    // Expat separates names with a single character, so a longer text is refused instead of being
    // cut. An empty text passes and, unlike None, arrives as a non-null pointer.
    if (separator && strlen(separator) > 1) {
        KvErr_SetString(KvExc_ValueError, "namespace_separator must be at most one character, omitted, or None");
        return nullptr;
    }
    // An omitted intern gives a new dictionary. None leaves this empty, and internName then shares
    // nothing. A dictionary from the caller is used itself, so several parsers can share names
    // through it.
    Ref intern;
    if (!internArg) {
        intern.reset(KvDict_New());
        if (!intern) return nullptr;
    } else if (internArg != Kv_None) {
        if (!KvDict_Check(internArg)) {
            KvErr_SetString(KvExc_TypeError, "intern must be a dictionary");
            return nullptr;
        }
        intern = Ref::borrow(internArg);
    }
    return newExpatParser(moduleState(module), encoding, separator, intern.get());
}

KvObject *moduleErrorString(KvObject *, KvObject *arg) noexcept {
    Kv_long code = KvLong_AsLong(arg);
    // -1 can also be the caller's own number, so the error state decides whether the conversion
    // failed.
    if (code == -1 && KvErr_Occurred()) return nullptr;
    const char *text = XML_ErrorString(static_cast<enum XML_Error>(code));
    // There is no fallback to kErrors here, unlike in errorMessage: where expat has no text, the
    // result is None.
    if (!text) Kv_RETURN_NONE;
    return KvUnicode_DecodeUTF8(text, static_cast<Kv_ssize_t>(strlen(text)), "strict");
}

// --- encodings expat does not know ---

/// One allocation: the byte map, then the encoding's name with its NUL.
struct UnknownEncodingBlock {
    // Zero or more is the character that a single byte stands for, -1 an invalid byte, and -n the
    // first byte of a sequence of n bytes. It is kept here because codecCharConverter needs the
    // lengths again.
    int32_t map[256];
    // Extends past its declared size into the extra room that codecEncodingHandler allocates, so
    // it has to remain the last member.
    char name[1];
};

// Expat calls this for a byte whose map entry is below -1, with s at the start of the sequence. It
// returns the code point, or -1, which makes expat reject the input.
int codecCharConverter(void *data, const char *s) noexcept {
    // A codec must not be run while an exception from an earlier handler is pending.
    if (KvErr_Occurred()) return -1;
    auto *block = static_cast<UnknownEncodingBlock *>(data);
    // The cast keeps bytes above 127 from becoming negative indexes. If map[0x81] is -2, a
    // sequence starting with 0x81 is decoded from 2 bytes.
    int n = -block->map[static_cast<unsigned char>(s[0])];
    KvObject *text = KvUnicode_Decode(s, n, block->name, "strict");
    if (!text) return -1;
    int result = -1;
    // The sequence has to decode to exactly one character; none or several leave the result at -1
    // without raising anything.
    if (KvUnicode_GET_LENGTH(text) == 1) result = static_cast<int>(KvUnicode_READ_CHAR(text, 0));
    Kv_DECREF(text);
    return result;
}

// --- the capsule ---

void capsuleDestructor(KvObject *capsule) noexcept {
    // The pointer is handed out under the name given at creation. A failure is reported as
    // unraisable, since a destructor has no caller that could receive an exception.
    void *table = KvCapsule_GetPointer(capsule, KV_EXPAT_CAPSULE_NAME);
    if (!table) {
        KvErr_FormatUnraisable("Exception ignored while destroying kvexact capsule");
        return;
    }
    KvMem_Free(table);
}

// Fills a table on the heap and wraps it in a capsule that owns it. KvMem_Malloc does not clear
// the block, so an entry added to ExpatApiTable has to be assigned here too, with an explicit null
// if it is unavailable.
KvObject *makeCapsule() noexcept {
    auto *api = static_cast<ExpatApiTable *>(KvMem_Malloc(sizeof(ExpatApiTable)));
    if (!api) return KvErr_NoMemory();
    api->magic = KV_EXPAT_CAPI_MAGIC;
    api->size = static_cast<int32_t>(sizeof(ExpatApiTable));
    api->major = XML_MAJOR_VERSION;
    api->minor = XML_MINOR_VERSION;
    api->micro = XML_MICRO_VERSION;
    api->ErrorString = XML_ErrorString;
    api->GetErrorCode = XML_GetErrorCode;
    // Expat has no separate error position: after a failed parse the current position is that of
    // the error.
    api->GetErrorColumnNumber = XML_GetCurrentColumnNumber;
    api->GetErrorLineNumber = XML_GetCurrentLineNumber;
    api->Parse = XML_Parse;
    api->ParserCreate_MM = XML_ParserCreate_MM;
    api->ParserFree = XML_ParserFree;
    api->SetCharacterDataHandler = XML_SetCharacterDataHandler;
    api->SetCommentHandler = XML_SetCommentHandler;
    api->SetDefaultHandlerExpand = XML_SetDefaultHandlerExpand;
    api->SetElementHandler = XML_SetElementHandler;
    api->SetNamespaceDeclHandler = XML_SetNamespaceDeclHandler;
    api->SetProcessingInstructionHandler = XML_SetProcessingInstructionHandler;
    api->SetUnknownEncodingHandler = XML_SetUnknownEncodingHandler;
    api->SetUserData = XML_SetUserData;
    api->SetStartDoctypeDeclHandler = XML_SetStartDoctypeDeclHandler;
    api->SetEncoding = XML_SetEncoding;
    // Lends the codec lookup below, so a borrowing module can read documents in Kavrel's encodings
    // as well.
    api->DefaultUnknownEncodingHandler = codecEncodingHandler;
    api->SetHashSalt = XML_SetHashSalt;
    api->SetReparseDeferralEnabled = XML_SetReparseDeferralEnabled;
    api->SetAllocTrackerActivationThreshold = XML_SetAllocTrackerActivationThreshold;
    api->SetAllocTrackerMaximumAmplification = XML_SetAllocTrackerMaximumAmplification;
    api->SetBillionLaughsAttackProtectionActivationThreshold = XML_SetBillionLaughsAttackProtectionActivationThreshold;
    api->SetBillionLaughsAttackProtectionMaximumAmplification =
        XML_SetBillionLaughsAttackProtectionMaximumAmplification;
    api->SetHashSalt16Bytes = nullptr;   // the linked expat has none
    KvObject *capsule = KvCapsule_New(api, KV_EXPAT_CAPSULE_NAME, capsuleDestructor);
    // The destructor takes over the table once a capsule exists; before that it has to be freed
    // here.
    if (!capsule) KvMem_Free(api);
    return capsule;
}

// --- execution ---

/// A submodule registered under its dotted name and added here under its last part.
KvObject *addSubmodule(KvObject *module, const char *fullName) noexcept {
    Ref sub{KvModule_New(fullName)};
    if (!sub || _KvImport_SetModuleString(fullName, sub.get()) < 0) return nullptr;
    // fullName has to contain a dot: "kvexpat.errors" is added as "errors", but without a dot
    // strrchr would return null.
    if (KvModule_AddObjectRef(module, strrchr(fullName, '.') + 1, sub.get()) < 0) return nullptr;
    return sub.release();
}

// Same order as parts in versionRecord, which sets the fields by index; the null row ends the
// list.
KvStructSequence_FieldDef versionFields[] = {
    {"major", "Major release number"},
    {"minor", "Minor release number"},
    {"micro", "Micro release number"},
    {nullptr, nullptr},
};

KvStructSequence_Description versionDesc = {
    "kvexpat.version_info", "kvexpat.version_info\n\nExpat version information as a named tuple.", versionFields, 3};

// Makes a new record at each call, so VERSION_INFO and version_info are equal but separate
// objects. If an int cannot be made, the Ref releases the partly filled record.
KvObject *versionRecord(KvTypeObject *type) noexcept {
    Ref record{KvStructSequence_New(type)};
    if (!record) return nullptr;
    // These numbers come from the header used at compile time, whereas EXPAT_VERSION is asked of
    // the library at run time.
    const int parts[] = {XML_MAJOR_VERSION, XML_MINOR_VERSION, XML_MICRO_VERSION};
    for (int i = 0; i < 3; ++i) {
        KvObject *v = KvLong_FromLong(parts[i]);
        if (!v) return nullptr;
        KvStructSequence_SetItem(record.get(), i, v);
    }
    return record.release();
}

// Fills the state first and then publishes from it. A failure returns -1 at once; the Refs release
// what is local, and objects already stored in the state are left to moduleClear.
int moduleExec(KvObject *module) noexcept {
    ExpatModuleState *st = moduleState(module);
    if (!(st->str_read = KvUnicode_InternFromString("read"))) return -1;
    st->parser_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &parserTypeSpec, nullptr));
    if (!st->parser_type) return -1;
    KvObject *typeDict = KvType_GetDict(st->parser_type);
    if (!typeDict) return -1;
    // KvType_GetDict returned a new reference, which this Ref releases on the way out.
    Ref dictRef{typeDict};
    // The handler attributes are made from handlerTable, so a new row gets its attribute without
    // further code here.
    for (HandlerRow *row = handlerTable; row->name; ++row) {
        // The descriptor is given a pointer to this entry, which therefore lives in the static
        // table and not on the stack. The row is its own closure, from which getHandler and
        // setHandler work out their index.
        row->getset = KvGetSetEntry{row->name, getHandler, setHandler, nullptr, row};
        Ref descr{KvDescr_NewGetSet(st->parser_type, &row->getset)};
        if (!descr) return -1;
        KvObject *existing = nullptr;
        KvObject *name = KvUnicode_FromString(row->name);
        if (!name) return -1;
        // Leaves an entry that the type already has under this name in place. existing receives a
        // reference to whatever is stored in the end and has to be released.
        int r = KvDict_SetDefaultRef(typeDict, name, descr.get(), &existing);
        Kv_DECREF(name);
        Kv_XDECREF(existing);
        if (r < 0) return -1;
    }
    // The loop wrote to the dictionary directly, so the type has to be told, or lookups cached
    // earlier could miss the new attributes.
    KvType_Modified(st->parser_type);

    if (!(st->ExpatError = KvErr_NewException("xml.parsers.expat.ExpatError", nullptr, nullptr))) return -1;
    // One exception class under two names, so catching either catches the same errors. The state
    // keeps its own reference next to those of the module.
    if (KvModule_AddObjectRef(module, "error", st->ExpatError) < 0 ||
        KvModule_AddObjectRef(module, "ExpatError", st->ExpatError) < 0 ||
        KvModule_AddObjectRef(module, "XMLParserType", reinterpret_cast<KvObject *>(st->parser_type)) < 0 ||
        KvModule_AddStringConstant(module, "EXPAT_VERSION", XML_ExpatVersion()) < 0)
        return -1;

    {
        Ref versionType{reinterpret_cast<KvObject *>(KvStructSequence_NewType(&versionDesc))};
        if (!versionType) return -1;
        auto *vt = reinterpret_cast<KvTypeObject *>(versionType.get());
        if (KvModule_Add(module, "VERSION_INFO", versionRecord(vt)) < 0 ||
            KvModule_Add(module, "version_info", versionRecord(vt)) < 0)
            return -1;
    }
    // Expat passes its strings to handlers in this encoding, on which the UTF-8 decoding in the
    // trampolines relies.
    if (KvModule_AddStringConstant(module, "native_encoding", "UTF-8") < 0) return -1;

    {
        Ref errors{addSubmodule(module, "kvexpat.errors")};
        if (!errors) return -1;
        // The two dictionaries run in opposite directions: codes from message to number, messages
        // from number to message.
        Ref codes{KvDict_New()};
        Ref messages{KvDict_New()};
        if (!codes || !messages) return -1;
        // Starts at 1 because row 0 has no name. Code 2 sets XML_ERROR_SYNTAX to "syntax error",
        // codes["syntax error"] to 2 and messages[2] to "syntax error"; the constant holds the
        // text, not the number.
        for (int code = 1; code <= kLastErrorCode; ++code) {
            Ref message{KvUnicode_FromString(errorMessage(code))};
            Ref codeObj{KvLong_FromLong(code)};
            if (!message || !codeObj) return -1;
            if (KvModule_AddObjectRef(errors.get(), kErrors[code].name, message.get()) < 0 ||
                KvDict_SetItem(codes.get(), message.get(), codeObj.get()) < 0 ||
                KvDict_SetItem(messages.get(), codeObj.get(), message.get()) < 0)
                return -1;
        }
        if (KvModule_AddStringConstant(errors.get(), "__doc__", "Constants used to describe error conditions.") < 0 ||
            KvModule_AddObjectRef(errors.get(), "codes", codes.get()) < 0 ||
            KvModule_AddObjectRef(errors.get(), "messages", messages.get()) < 0)
            return -1;
    }
    {
        Ref model{addSubmodule(module, "kvexpat.model")};
        if (!model) return -1;
        if (KvModule_AddStringConstant(model.get(), "__doc__",
                                       "Constants used to interpret content model information.") < 0)
            return -1;
        // Unlike the constants in kvexpat.errors, these are ints.
        for (const auto &c : kModelConstants)
            if (KvModule_AddIntConstant(model.get(), c.name, c.value) < 0) return -1;
    }
    {
        Ref features{KvList_New(0)};
        if (!features) return -1;
        // The linked library supplies the list, up to XML_FEATURE_END, so its contents depend on
        // how expat was built. An entry becomes a pair such as ("sizeof(XML_Char)", 1).
        for (const XML_Feature *f = XML_GetFeatureList(); f->feature != XML_FEATURE_END; ++f) {
            Ref pair{Kv_BuildValue("si", f->name, static_cast<int>(f->value))};
            if (!pair || KvList_Append(features.get(), pair.get()) < 0) return -1;
        }
        if (KvModule_AddObjectRef(module, "features", features.get()) < 0) return -1;
    }
    // Expat's own values for its parameter entity modes, published unchanged so that no
    // translation is needed when one is passed back.
    if (KvModule_AddIntConstant(module, "XML_PARAM_ENTITY_PARSING_NEVER", XML_PARAM_ENTITY_PARSING_NEVER) < 0 ||
        KvModule_AddIntConstant(module, "XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE",
                                XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE) < 0 ||
        KvModule_AddIntConstant(module, "XML_PARAM_ENTITY_PARSING_ALWAYS", XML_PARAM_ENTITY_PARSING_ALWAYS) < 0)
        return -1;
    // The last step, so its result is that of the whole execution. The reference to the new
    // capsule is handed over, not kept.
    return KvModule_Add(module, "expat_CAPI", makeCapsule());
}

// Visits the same three members that moduleClear drops. The two have to stay in step: an owned
// reference missing here could keep a cycle from being collected.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<ExpatModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->parser_type));
        Kv_VISIT(st->ExpatError);
        Kv_VISIT(st->str_read);
    }
    return 0;
}

// Also copes with a state that moduleExec left half filled, where the later members are still
// null.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = moduleState(module)) {
        Kv_CLEAR(st->parser_type);
        Kv_CLEAR(st->ExpatError);
        Kv_CLEAR(st->str_read);
    }
    return 0;
}

// Members that a collection has already cleared are null by now, so clearing again releases
// nothing twice.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

// The flags have to fit the C signatures: METH_VECTOR with METH_KWARGS passes an array, a count
// and the keyword names, METH_ONEARG a single object.
KvMethodEntry moduleMethods[] = {
    {"ParserCreate", KV_CFUNC(moduleParserCreate), METH_VECTOR | METH_KWARGS,
     "A new parser. encoding overrides the document's own declaration; namespace_separator (one\n"
     "character, or empty) switches namespace processing on; intern is the dict that names are\n"
     "shared through (a new one when omitted, none with None)."},
    {"ErrorString", KV_CFUNC(moduleErrorString), METH_ONEARG,
     "ErrorString($module, code, /)\n--\n\nThe message of an error code, or None for a code without one."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

}  // namespace

KvModuleDef moduleDef = {
    KvModuleDef_HEAD_INIT, "kvexpat", "Kavrel wrapper for Expat parser.",
    static_cast<Kv_ssize_t>(sizeof(ExpatModuleState)), moduleMethods, moduleSlots, moduleTraverse, moduleClear,
    moduleFree,
};

// Fills info for an encoding that expat does not know, and returns 1, or 0 to have it rejected. A
// codec with an _expat_decoding_table supplies the map itself, multi-byte sequences included;
// otherwise the map is found by decoding the 256 byte values, which works for single-byte
// encodings.
int codecEncodingHandler(void *, const XML_Char *name, XML_Encoding *info) noexcept {
    if (KvErr_Occurred()) return 0;
    Ref codec{_KvCodec_LookupTextEncoding(name, nullptr)};
    if (!codec) return 0;
    // A codec that is a plain tuple cannot carry the extra attribute, so it goes straight to the
    // trial decoding below.
    if (!KvTuple_CheckExact(codec.get())) {
        KvObject *tableRaw = nullptr;
        // Less than 0 is a real error. A missing attribute leaves tableRaw null and leads to the
        // trial decoding.
        if (KvObject_GetOptionalAttrString(codec.get(), "_expat_decoding_table", &tableRaw) < 0) return 0;
        Ref table{tableRaw};
        if (table) {
            // False is a codec's explicit refusal and gets its own message, apart from the one for
            // a table of the wrong shape.
            if (table.get() == Kv_False) {
                KvErr_Format(KvExc_ValueError, "encoding '%s' is not supported", name);
                return 0;
            }
            if (!KvTuple_Check(table.get()) || KvTuple_GET_SIZE(table.get()) != 256) {
                KvErr_SetString(KvExc_ValueError, "_expat_decoding_table must be a 256-tuple of integers");
                return 0;
            }
            size_t nameLength = strlen(name);
            // The offset of name, then the name and its NUL: for "cp932" that is 1024 + 5 + 1 =
            // 1030 bytes.
            auto *block = static_cast<UnknownEncodingBlock *>(
                KvMem_Malloc(offsetof(UnknownEncodingBlock, name) + nameLength + 1));
            if (!block) {
                KvErr_NoMemory();
                return 0;
            }
            for (int i = 0; i < 256; ++i) {
                int v = KvLong_AsInt(KvTuple_GET_ITEM(table.get(), i));
                // -1 is also a legal entry, meaning an invalid byte, so the error state decides.
                // info does not refer to the block yet, so it is freed here.
                if (v == -1 && KvErr_Occurred()) {
                    KvMem_Free(block);
                    return 0;
                }
                block->map[i] = v;
            }
            memcpy(block->name, name, nameLength + 1);
            // Expat needs info just until its own tables are set up, whereas the converter needs
            // the lengths during the whole parse, hence the two copies.
            for (int i = 0; i < 256; ++i) info->map[i] = block->map[i];
            // From here on the block belongs to expat, which passes it to convert and finally to
            // release; KvMem_Free matches the KvMem_Malloc above.
            info->data = block;
            info->convert = codecCharConverter;
            info->release = KvMem_Free;
            return 1;
        }
    }
    // The codec object was needed just for its attribute; the decoding below goes by name.
    codec.reset();
    char bytes[256];
    // Position i in the decoded text then belongs to byte i. With "replace", an undefined byte
    // turns into U+FFFD instead of ending the decoding.
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
    Ref text{KvUnicode_Decode(bytes, 256, name, "replace")};
    if (!text) return 0;
    // UTF-16, for example, makes far fewer than 256 characters of these bytes, so positions would
    // no longer correspond to byte values.
    if (KvUnicode_GET_LENGTH(text.get()) != 256) {
        KvErr_Format(KvExc_ValueError, "multi-byte encoding '%s' is not supported", name);
        return 0;
    }
    for (int i = 0; i < 256; ++i) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(text.get(), i);
        // In Windows-1252 byte 0x80 is U+20AC, so map[0x80] becomes 8364. A replacement character
        // becomes -1, which marks the byte as invalid for expat.
        info->map[i] = ch == 0xFFFD ? -1 : static_cast<int>(ch);
    }
    // The map now holds characters and -1 but nothing below that, so expat has no sequences to
    // convert, and there is no block to release.
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return 1;
}

}  // namespace kv::expat

// Exported explicitly so that the import machinery can find it by name. It returns the definition,
// and moduleExec does the building later.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit_kvexpat(void) noexcept {
    return KvModuleDef_Init(&kv::expat::moduleDef);
}
