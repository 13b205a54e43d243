// Modules/kvexpat/kvexpat_internal.h: what the parts of the kvexpat extension share: the module
// state, the parser object record, the handler table and the operations one part offers another.
#ifndef KV_KVEXPAT_INTERNAL_H
#define KV_KVEXPAT_INTERNAL_H

#include "Kavrel.h"
#include "internal/ref.h"

#include <expat.h>
#include <stdint.h>

namespace kv::expat {

struct ExpatModuleState {
    KvTypeObject *parser_type;
    KvObject *ExpatError;
    KvObject *str_read;
};

struct ExpatParserObject {
    KvObject ob_base;
    XML_Parser expat_parser;
    KvObject *parent_parser;
    int ordered_attributes;
    int specified_attributes;
    int in_handler;
    int namespace_prefixes;
    char *text_buffer;        // null when buffering is off, else exactly buffer_size bytes
    int32_t buffer_size;
    int32_t buffer_used;      // never above buffer_size
    bool reparse_deferral;
    KvObject *intern;
    KvObject **handler_objects;   // one slot per handler row; non-null exactly when installed
};

/// One handler attribute: the expat slot it drives and how to (un)install this module's
/// trampoline there. `install` with false clears the slot.
struct HandlerRow {
    const char *name;
    const char *traceback_name;
    void (*install)(XML_Parser parser, bool on);
    KvGetSetEntry getset;     // filled by module execution
};

extern HandlerRow handlerTable[];   // ends with a row whose name is null
constexpr int kHandlerCount = 22;
enum HandlerIndex : int {
    kStartElement = 0, kEndElement, kProcessingInstruction, kCharacterData, kUnparsedEntityDecl,
    kNotationDecl, kStartNamespaceDecl, kEndNamespaceDecl, kComment, kStartCdataSection,
    kEndCdataSection, kDefault, kDefaultExpand, kNotStandalone, kExternalEntityRef,
    kStartDoctypeDecl, kEndDoctypeDecl, kEntityDecl, kXmlDecl, kElementDecl, kAttlistDecl,
    kSkippedEntity,
};

extern KvType_Spec parserTypeSpec;
extern KvModuleDef moduleDef;

inline ExpatModuleState *stateOfType(KvTypeObject *type) noexcept {
    return static_cast<ExpatModuleState *>(KvType_GetModuleState(type));
}

/// A new root parser object, or null with the error set.
KvObject *newExpatParser(ExpatModuleState *state, const char *encoding, const char *namespaceSeparator,
                         KvObject *intern) noexcept;
/// Raises ExpatError for `code` at the parser's position; always null.
KvObject *raiseExpatError(ExpatModuleState *state, ExpatParserObject *self, enum XML_Error code) noexcept;

/// Handler getters and setters (closure: the HandlerRow).
KvObject *getHandler(KvObject *op, void *closure) noexcept;
int setHandler(KvObject *op, KvObject *value, void *closure) noexcept;
/// Delivers buffered character data to the handler. 0, or -1 with the error set. Runs Kavrel code.
int drainTextBuffer(ExpatParserObject *self) noexcept;
/// Drops every handler after a failure and makes later external entities fail.
void disableHandlersAfterError(ExpatParserObject *self) noexcept;
/// The character-data handler that discards its input.
void noopCharacterData(void *userData, const XML_Char *s, int len) noexcept;

/// The codec-based unknown-encoding handler that every parser gets and the capsule lends.
int codecEncodingHandler(void *data, const XML_Char *name, XML_Encoding *info) noexcept;

}  // namespace kv::expat

#endif
