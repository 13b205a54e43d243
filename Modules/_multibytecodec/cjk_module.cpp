// Modules/_multibytecodec/cjk_module.cpp: the shared body of the CJK codec modules: building
// the lists of maps and codec records, publishing each map as a capsule, and getcodec, which
// hands a record to _multibytecodec to wrap in a codec object.

#include "cjk_module.h"

#include <cstring>
#include <string>

namespace kv::cjk {
namespace {

/// The payload of a "multibytecodec.codec" capsule (the layout _multibytecodec reads).
struct CodecCapsulePayload {
    // Points into the codecs array of the module state, so it is valid only while that module
    // lives.
    const KvMultibyteCodecDef *definition;
    // A strong reference, owned by the payload, that keeps the module and so the definition alive
    // as long as the capsule exists.
    KvObject *module;
};

// Runs when the last reference to the capsule goes. If the pointer cannot be fetched, the error is
// cleared, because a destructor has no caller to report it to.
void destroyCodecCapsule(KvObject *capsule) noexcept {
    auto *payload = static_cast<CodecCapsulePayload *>(KvCapsule_GetPointer(capsule, "multibytecodec.codec"));
    if (!payload) {
        KvErr_Clear();
        return;
    }
    Kv_XDECREF(payload->module);
    KvMem_Free(payload);
}

KvCJKModuleState *stateOf(KvObject *module) noexcept {
    return static_cast<KvCJKModuleState *>(KvModule_GetState(module));
}

}  // namespace

// Copies the spec's constant lists into per-module state, then publishes the maps. A failure part
// way returns -1 and leaves what was allocated in the state, where freeModule finds it.
int execModule(KvObject *module, const ModuleSpec &spec) noexcept {
    KvCJKModuleState *st = stateOf(module);
    st->map_count = spec.map_count;
    // Asks for at least one entry, so that a module with no maps of its own does not make a
    // zero-size request whose null result would look like lack of memory.
    st->maps = static_cast<KvCodecMapEntry *>(KvMem_Calloc(spec.map_count ? spec.map_count : 1, sizeof(KvCodecMapEntry)));
    if (!st->maps) {
        KvErr_NoMemory();
        return -1;
    }
    for (int32_t i = 0; i < spec.map_count; ++i) st->maps[i] = spec.maps[i];
    st->codec_count = spec.codec_count;
    st->codecs = static_cast<KvMultibyteCodecDef *>(KvMem_Calloc(spec.codec_count, sizeof(KvMultibyteCodecDef)));
    if (!st->codecs) {
        KvErr_NoMemory();
        return -1;
    }
    for (int32_t i = 0; i < spec.codec_count; ++i) {
        st->codecs[i] = spec.codecs[i];
        // This write is why the records are copied: the spec's records are const and shared, while
        // the state pointer belongs to one module object.
        st->codecs[i].module_state = st;
    }
    for (int32_t i = 0; i < spec.map_count; ++i) {
        // The capsule borrows the entry inside the state's array and has no destructor, so the
        // array must not be moved or resized after this point.
        KvObject *capsule = KvCapsule_New(&st->maps[i], "multibytecodec.map", nullptr);
        if (!capsule) return -1;
        std::string name = std::string("__map_") + st->maps[i].name;
        // Adds its own reference, so ours is dropped on success and failure alike. A map named
        // "gbcommon" becomes the attribute "__map_gbcommon".
        int rc = KvModule_AddObjectRef(module, name.c_str(), capsule);
        Kv_DECREF(capsule);
        if (rc < 0) return -1;
    }
    return 0;
}

// Also copes with a module whose execution failed early: either array may still be null, and both
// pointers are cleared after the release.
void freeModule(void *module) noexcept {
    auto *st = static_cast<KvCJKModuleState *>(KvModule_GetState(static_cast<KvObject *>(module)));
    if (!st) return;
    KvMem_Free(st->maps);
    KvMem_Free(st->codecs);
    st->maps = nullptr;
    st->codecs = nullptr;
}

KvObject *getCodec(KvObject *module, KvObject *encoding) noexcept {
    if (!KvUnicode_Check(encoding)) {
        KvErr_SetString(KvExc_TypeError, "encoding name must be a string.");
        return nullptr;
    }
    Kv_ssize_t size = 0;
    const char *name = KvUnicode_AsUTF8AndSize(encoding, &size);
    if (!name) return nullptr;
    KvCJKModuleState *st = stateOf(module);
    const KvMultibyteCodecDef *def = nullptr;
    // The whole name must match, length included: "euc_jp\0..." is no name of ours.
    for (int32_t i = 0; i < st->codec_count; ++i)
        if (std::strlen(st->codecs[i].encoding) == static_cast<size_t>(size) &&
            std::memcmp(st->codecs[i].encoding, name, static_cast<size_t>(size)) == 0) {
            def = &st->codecs[i];
            break;
        }
    if (!def) {
        KvErr_SetString(KvExc_LookupError, "no such codec is supported.");
        return nullptr;
    }
    // The import comes after the name lookup, so an unknown encoding is reported without loading
    // _multibytecodec.
    KvObject *create = KvImport_ImportModuleAttrString("_multibytecodec", "__create_codec");
    if (!create) return nullptr;
    auto *payload = static_cast<CodecCapsulePayload *>(KvMem_Malloc(sizeof(CodecCapsulePayload)));
    if (!payload) {
        Kv_DECREF(create);
        return KvErr_NoMemory();
    }
    payload->definition = def;
    payload->module = Kv_NEWREF(module);
    KvObject *capsule = KvCapsule_New(payload, "multibytecodec.codec", destroyCodecCapsule);
    // No capsule exists yet to run the destructor, so the payload and its module reference are
    // released by hand. Once the capsule is made it owns both, and freeing them here as well would
    // be a double free.
    if (!capsule) {
        Kv_DECREF(payload->module);
        KvMem_Free(payload);
        Kv_DECREF(create);
        return nullptr;
    }
    KvObject *codec = KvObject_CallOneArg(create, capsule);
    Kv_DECREF(capsule);
    Kv_DECREF(create);
    return codec;
}

KvMethodEntry codecModuleMethods[] = {
    {"getcodec", KV_CFUNC(getCodec), METH_ONEARG, ""},
    {nullptr, nullptr, 0, nullptr},
};

// Either output pointer may be null when the caller wants only one direction. On failure neither
// is written.
int importMap(const char *moduleName, const char *attribute, const void **encode, const void **decode) noexcept {
    KvObject *module = KvImport_ImportModule(moduleName);
    if (!module) return -1;
    KvObject *capsule = KvObject_GetAttrString(module, attribute);
    if (!capsule) {
        Kv_DECREF(module);
        return -1;
    }
    if (!KvCapsule_IsValid(capsule, "multibytecodec.map")) {
        KvErr_SetString(KvExc_ValueError, "map data must be a Capsule.");
        Kv_DECREF(capsule);
        Kv_DECREF(module);
        return -1;
    }
    auto *entry = static_cast<const KvCodecMapEntry *>(KvCapsule_GetPointer(capsule, "multibytecodec.map"));
    // The table pointers are copied out before the capsule and module references are dropped,
    // since entry lies in the other module's state.
    if (encode) *encode = entry->encode;
    if (decode) *decode = entry->decode;
    Kv_DECREF(capsule);
    Kv_DECREF(module);
    return 0;
}

}  // namespace kv::cjk
