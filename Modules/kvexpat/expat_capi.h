// Modules/kvexpat/expat_capi.h: the table of expat functions that kvexpat lends to other
// native modules through its capsule. Its layout is a binary interface between two separately
// built modules: entries are only ever added at the end, and a user reads no entry beyond the
// ones it knows, whatever size the producer reports.
#ifndef KV_EXPAT_CAPI_H
#define KV_EXPAT_CAPI_H

#include <expat.h>
#include <stdint.h>

#define KV_EXPAT_CAPSULE_NAME "kvexpat.expat_CAPI"
#define KV_EXPAT_CAPI_MAGIC "kvexpat.expat_CAPI 1.1"

struct ExpatApiTable {
    const char *magic;
    int32_t size;   // of the producer's record, in bytes
    int32_t major;
    int32_t minor;
    int32_t micro;
    const XML_LChar *(*ErrorString)(enum XML_Error code);
    enum XML_Error (*GetErrorCode)(XML_Parser parser);
    XML_Size (*GetErrorColumnNumber)(XML_Parser parser);
    XML_Size (*GetErrorLineNumber)(XML_Parser parser);
    enum XML_Status (*Parse)(XML_Parser parser, const char *s, int len, int isFinal);
    XML_Parser (*ParserCreate_MM)(const XML_Char *encoding, const XML_Memory_Handling_Suite *memsuite,
                                  const XML_Char *namespaceSeparator);
    void (*ParserFree)(XML_Parser parser);
    void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
    void (*SetCommentHandler)(XML_Parser parser, XML_CommentHandler handler);
    void (*SetDefaultHandlerExpand)(XML_Parser parser, XML_DefaultHandler handler);
    void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start, XML_EndElementHandler end);
    void (*SetNamespaceDeclHandler)(XML_Parser parser, XML_StartNamespaceDeclHandler start,
                                    XML_EndNamespaceDeclHandler end);
    void (*SetProcessingInstructionHandler)(XML_Parser parser, XML_ProcessingInstructionHandler handler);
    void (*SetUnknownEncodingHandler)(XML_Parser parser, XML_UnknownEncodingHandler handler, void *data);
    void (*SetUserData)(XML_Parser parser, void *userData);
    void (*SetStartDoctypeDeclHandler)(XML_Parser parser, XML_StartDoctypeDeclHandler start);
    enum XML_Status (*SetEncoding)(XML_Parser parser, const XML_Char *encoding);
    int (*DefaultUnknownEncodingHandler)(void *encodingHandlerData, const XML_Char *name, XML_Encoding *info);
    // The optional entries: a user checks for null before calling them.
    int (*SetHashSalt)(XML_Parser parser, unsigned long hash_salt);
    XML_Bool (*SetReparseDeferralEnabled)(XML_Parser parser, XML_Bool enabled);
    XML_Bool (*SetAllocTrackerActivationThreshold)(XML_Parser parser, unsigned long long threshold);
    XML_Bool (*SetAllocTrackerMaximumAmplification)(XML_Parser parser, float max_factor);
    XML_Bool (*SetBillionLaughsAttackProtectionActivationThreshold)(XML_Parser parser, unsigned long long threshold);
    XML_Bool (*SetBillionLaughsAttackProtectionMaximumAmplification)(XML_Parser parser, float max_factor);
    int (*SetHashSalt16Bytes)(XML_Parser parser, const uint8_t entropy[16]);
};

#endif
