// Modules/_apiprobe/marshal.cpp: the marshal area of _apiprobe: the native marshal interface on
// C streams and byte buffers. Each file function opens the file itself and reports the stream
// position where that shows how much the reader consumed.
#include "apiprobe.h"

#include <cstdio>

namespace {

// Opens the file for writing, which empties an existing one, and hands value to
// KvMarshal_WriteLongToFile. Nothing is taken back from that call, so a failure shows only as a
// pending exception; this is why none may be pending before the write.
KvObject *kvmarshal_write_long_to_file(KvObject *, KvObject *args) noexcept {
    int32_t value;
    KvObject *path;
    int version;
    if (!KvArg_ParseTuple(args, "lOi:kvmarshal_write_long_to_file", &value, &path, &version)) return nullptr;
    FILE *fp = Kv_fopen(path, "wb");
    if (!fp) return nullptr;
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    KvMarshal_WriteLongToFile(value, fp, version);
    std::fclose(fp);
    // Asked after fclose, so the stream is closed on the failing path too.
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *kvmarshal_write_object_to_file(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *path;
    int version;
    if (!KvArg_ParseTuple(args, "OOi:kvmarshal_write_object_to_file", &obj, &path, &version)) return nullptr;
    // None from the script becomes a null object for the writer, which lets a test reach the null
    // case. In return, None itself cannot be written as a top-level object through this function.
    if (obj == Kv_None) obj = nullptr;
    FILE *fp = Kv_fopen(path, "wb");
    if (!fp) return nullptr;
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    KvMarshal_WriteObjectToFile(obj, fp, version);
    std::fclose(fp);
    if (KvErr_Occurred()) return nullptr;
    Kv_RETURN_NONE;
}

// Shared body of the short and long readers. The format carries the caller's own name for argument
// errors, and width is the position the reader must leave the stream at: 2 for the short, 4 for
// the long.
KvObject *readNumber(KvObject *args, const char *format, int (*reader)(FILE *), long width) noexcept {
    KvObject *path;
    if (!KvArg_ParseTuple(args, format, &path)) return nullptr;
    FILE *fp = Kv_fopen(path, "rb");
    if (!fp) return nullptr;
    KV_APIPROBE_ASSERT(!KvErr_Occurred());
    int value = reader(fp);
    // The position has to be taken while the stream is still open. Reading starts at 0, so it
    // equals the number of bytes consumed.
    long pos = std::ftell(fp);
    std::fclose(fp);
    // A stored -1 is a valid number, so the pending exception decides, not the value. On failure
    // the value must still be -1.
    if (KvErr_Occurred()) {
        KV_APIPROBE_ASSERT(value == -1);
        return nullptr;
    }
    KV_APIPROBE_ASSERT(pos == width);
    return KvLong_FromLong(value);
}

KvObject *kvmarshal_read_short_from_file(KvObject *, KvObject *args) noexcept {
    return readNumber(args, "O:kvmarshal_read_short_from_file", KvMarshal_ReadShortFromFile, 2);
}

KvObject *kvmarshal_read_long_from_file(KvObject *, KvObject *args) noexcept {
    return readNumber(args, "O:kvmarshal_read_long_from_file", KvMarshal_ReadLongFromFile, 4);
}

// Shared body of the two object readers. It returns the object paired with the position reached
// and leaves the judgement to the caller, since an object has no fixed width to assert as
// readNumber does.
KvObject *readObject(KvObject *args, const char *format, KvObject *(*reader)(FILE *)) noexcept {
    KvObject *path;
    if (!KvArg_ParseTuple(args, format, &path)) return nullptr;
    FILE *fp = Kv_fopen(path, "rb");
    if (!fp) return nullptr;
    KvObject *obj = reader(fp);
    long pos = std::ftell(fp);
    std::fclose(fp);
    if (!obj) return nullptr;
    // The N code passes the reader's new reference on to the tuple, so no DECREF follows.
    return Kv_BuildValue("Nl", obj, static_cast<int32_t>(pos));
}

KvObject *kvmarshal_read_last_object_from_file(KvObject *, KvObject *args) noexcept {
    return readObject(args, "O:kvmarshal_read_last_object_from_file", KvMarshal_ReadLastObjectFromFile);
}

KvObject *kvmarshal_read_object_from_file(KvObject *, KvObject *args) noexcept {
    return readObject(args, "O:kvmarshal_read_object_from_file", KvMarshal_ReadObjectFromFile);
}

KvObject *kvmarshal_readobjectfromstring(KvObject *, KvObject *args) noexcept {
    const char *data;
    Kv_ssize_t size;
    // s# yields a pointer and a length, so zero bytes inside the data do not cut it short. The
    // buffer belongs to the argument, which args keeps alive during the call.
    if (!KvArg_ParseTuple(args, "s#:kvmarshal_readobjectfromstring", &data, &size)) return nullptr;
    return KvMarshal_ReadObjectFromString(data, size);
}

KvObject *kvmarshal_writeobjecttostring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    int version;
    if (!KvArg_ParseTuple(args, "Oi:kvmarshal_writeobjecttostring", &obj, &version)) return nullptr;
    // Same mapping as in kvmarshal_write_object_to_file: None reaches the writer as null.
    if (obj == Kv_None) obj = nullptr;
    return KvMarshal_WriteObjectToString(obj, version);
}

KvMethodEntry marshalMethods[] = {
    {"kvmarshal_write_long_to_file", KV_CFUNC(kvmarshal_write_long_to_file), METH_ARGTUPLE, nullptr},
    {"kvmarshal_write_object_to_file", KV_CFUNC(kvmarshal_write_object_to_file), METH_ARGTUPLE, nullptr},
    {"kvmarshal_read_short_from_file", KV_CFUNC(kvmarshal_read_short_from_file), METH_ARGTUPLE, nullptr},
    {"kvmarshal_read_long_from_file", KV_CFUNC(kvmarshal_read_long_from_file), METH_ARGTUPLE, nullptr},
    {"kvmarshal_read_last_object_from_file", KV_CFUNC(kvmarshal_read_last_object_from_file), METH_ARGTUPLE,
     nullptr},
    {"kvmarshal_read_object_from_file", KV_CFUNC(kvmarshal_read_object_from_file), METH_ARGTUPLE, nullptr},
    {"kvmarshal_readobjectfromstring", KV_CFUNC(kvmarshal_readobjectfromstring), METH_ARGTUPLE, nullptr},
    {"kvmarshal_writeobjecttostring", KV_CFUNC(kvmarshal_writeobjecttostring), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int apiprobe_init_marshal(KvObject *m) noexcept { return KvModule_AddFunctions(m, marshalMethods); }
