// Modules/_apiprobe/bytes.cpp: the bytes area of _apiprobe: resizing and joining bytes objects,
// the bytes writer (as scenarios and as a type that Kavrel code drives call by call) and the
// probes that damage byte objects on purpose.
#include "apiprobe.h"
#include "internal/bytes.h"

#include <cstring>

namespace {

using kv::apiprobe::nullable;

// ---- module functions ------------------------------------------------------------------------

KvObject *bytes_resize(KvObject *, KvObject *args, KvObject *kwargs) noexcept {
    // The first three arguments are required and compute_hash may be left out, which is why only
    // computeHash needs a starting value.
    static const char *keywords[] = {"obj", "newsize", "new", "compute_hash", nullptr};
    KvObject *obj;
    Kv_ssize_t newsize;
    int makeNew, computeHash = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "Onp|p", keywords, &obj, &newsize,
                                     &makeNew, &computeHash))
        return nullptr;
    // From here obj may be null. With new false that null goes on to the resize call as it is,
    // while new true refuses it.
    obj = nullable(obj);
    KvObject *ref;
    if (makeNew) {
        // A fresh copy needs a bytes object to copy from.
        if (!obj || !KvBytes_CheckExact(obj)) {
            KvErr_SetString(KvExc_TypeError, "bytes_resize: new=True needs a bytes object");
            return nullptr;
        }
        // A null source asks for an object of the given size with its bytes not filled in, so the
        // copy below must cover the full size before anything reads it.
        ref = KvBytes_FromStringAndSize(nullptr, KV_SIZE(obj));
        if (!ref) return nullptr;
        std::memcpy(KvBytes_AS_STRING(ref), KvBytes_AS_STRING(obj), static_cast<size_t>(KV_SIZE(obj)));
    } else {
        // The resize works on a reference it may replace or drop, while args still owns obj, so
        // the function takes a reference of its own. A bytes object passed this way therefore has
        // more than one holder when it is resized.
        ref = Kv_XNewRef(obj);
    }
    // The hash is taken before the resize on purpose, so that the resize meets an object which has
    // already been hashed. A null ref is skipped because there is nothing to hash.
    if (computeHash && ref && KvObject_Hash(ref) == -1) {
        Kv_DECREF(ref);
        return nullptr;
    }
    // The old address is kept only to be compared at the end and must never be dereferenced, since
    // the resize may have released that object.
    KvObject *before = ref;
    // On failure the resize has already given up the reference and set ref to null, so this path
    // has nothing to release.
    if (_KvBytes_Resize(&ref, newsize) < 0) {
        KV_APIPROBE_ASSERT(ref == NULL);
        return nullptr;
    }
    // The result is a tuple of the resized object, its reference count and whether the object was
    // replaced by another one. N hands over our reference to the tuple, so no release follows. The
    // count is narrowed to 32 bits with its sign before it is widened for the n format.
    return Kv_BuildValue("Nnp", ref, static_cast<Kv_ssize_t>(static_cast<int32_t>(KV_REFCNT(ref))),
                         ref != before);
}

// Null for either argument is passed on to the join, so callers can probe how the join itself
// treats it.
KvObject *bytes_join(KvObject *, KvObject *args) noexcept {
    KvObject *sep, *iterable;
    if (!KvArg_ParseTuple(args, "OO", &sep, &iterable)) return nullptr;
    return KvBytes_Join(nullable(sep), nullable(iterable));
}

// The writer is created at its final size, so the three bytes fill it exactly and the plain finish
// needs no length.
KvObject *byteswriter_abc(KvObject *, KvObject *) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(3);
    if (!writer) return nullptr;
    std::memcpy(KvBytesWriter_GetData(writer), "abc", 3);
    return KvBytesWriter_Finish(writer);
}

// Shows a writer that is made too large and cut at the end: 10 bytes grow by 10 to 20, yet only 6
// + 5 = 11 are written, and finishing at the pointer after them gives "Hello World".
KvObject *byteswriter_resize(KvObject *, KvObject *) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(10);
    if (!writer) return nullptr;
    char *buf = static_cast<char *>(KvBytesWriter_GetData(writer));
    std::memcpy(buf, "Hello ", 6);
    // Growing may move the data, so the old buf is invalid after this call. The returned pointer
    // keeps the same offset, here 6, in the new storage.
    buf = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, 10, buf + 6));
    if (!buf) {
        // A failed grow leaves the writer alive and still ours, unlike a finish, so it has to be
        // discarded here.
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    std::memcpy(buf, "World", 5);
    return KvBytesWriter_FinishWithPointer(writer, buf + 5);
}

KvObject *byteswriter_highlevel(KvObject *, KvObject *) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(0);
    if (!writer) return nullptr;
    // The length -1 makes the writer measure the text up to its NUL. Starting from size 0, both
    // calls append, which gives the 12 bytes "Hello World!". If the first call fails, the second
    // is not made and one discard covers both cases.
    if (KvBytesWriter_WriteBytes(writer, "Hello", -1) < 0 || KvBytesWriter_Format(writer, " %s!", "World") < 0) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_Finish(writer);
}

/// Finishing at a pointer outside the writer's data must fail with ValueError.
bool finishOutsideFails(bool pastEnd) noexcept {
    // With three bytes of data, buf + 3 is still a valid end, so the nearest bad positions are buf
    // + 4 and buf - 1. The function returns false only when the writer cannot be created, and that
    // error stays set for the caller.
    KvBytesWriter *writer = KvBytesWriter_Create(3);
    if (!writer) return false;
    char *buf = static_cast<char *>(KvBytesWriter_GetData(writer));
    std::memcpy(buf, "abc", 3);
    KvObject *res = KvBytesWriter_FinishWithPointer(writer, pastEnd ? buf + 4 : buf - 1);
    KV_APIPROBE_ASSERT(res == NULL);
    KV_APIPROBE_ASSERT(KvErr_ExceptionMatches(KvExc_ValueError));
    // The expected error is cleared so that the next check starts without one. There is no
    // discard, because the finish uses up the writer even when it fails.
    KvErr_Clear();
    return true;
}

// Checks the pointer-based calls in three steps: a finish exactly at the end, two grows that carry
// a pointer along, and finishes outside the data.
KvObject *test_byteswriter_ptr(KvObject *, KvObject *) noexcept {
    KvBytesWriter *writer = KvBytesWriter_Create(3);
    if (!writer) return nullptr;
    char *buf = static_cast<char *>(KvBytesWriter_GetData(writer));
    std::memcpy(buf, "abc", 3);
    KvObject *res = KvBytesWriter_FinishWithPointer(writer, buf + 3);
    if (!res) return nullptr;
    KV_APIPROBE_ASSERT(KvBytes_CheckExact(res));
    KV_APIPROBE_ASSERT(KvBytes_GET_SIZE(res) == 3);
    KV_APIPROBE_ASSERT(std::memcmp(KvBytes_AS_STRING(res), "abc", 3) == 0);
    Kv_DECREF(res);

    // 100 bytes fit the inline buffer; 300 do not, so the second grow moves the data.
    writer = KvBytesWriter_Create(0);
    if (!writer) return nullptr;
    buf = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, 100, KvBytesWriter_GetData(writer)));
    if (!buf) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    std::memset(buf, 'x', 100);
    // The start of the 100 bytes is remembered only for the comparison after the second grow, as
    // the storage it points to may be left behind.
    char *old = buf;
    buf = static_cast<char *>(KvBytesWriter_GrowAndUpdatePointer(writer, 200, buf + 100));
    if (!buf) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    // Had the data stayed in place, the updated pointer would be exactly old + 100. A different
    // address shows that the data moved while the offset of 100 was kept.
    KV_APIPROBE_ASSERT(buf != old + 100);
    std::memset(buf, 'y', 200);
    res = KvBytesWriter_FinishWithPointer(writer, buf + 200);
    if (!res) return nullptr;
    KV_APIPROBE_ASSERT(KvBytes_GET_SIZE(res) == 300);
    const char *data = KvBytes_AS_STRING(res);
    // Indexes 0 to 99 must hold x and 100 to 299 must hold y, so the first part has to survive the
    // move.
    for (int i = 0; i < 300; ++i) KV_APIPROBE_ASSERT(data[i] == (i < 100 ? 'x' : 'y'));
    Kv_DECREF(res);

    if (!finishOutsideFails(true) || !finishOutsideFails(false)) return nullptr;
    Kv_RETURN_NONE;
}

// ---- probes that damage objects ----------------------------------------------------------------

using kv::apiprobe::debugAllocatorActive;

KvObject *bytes_overflow(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t size, overflow = 1;
    if (!KvArg_ParseTuple(args, "n|n", &size, &overflow)) return nullptr;
    if (overflow < 0) {
        KvErr_SetString(KvExc_ValueError, "bytes_overflow: overflow must not be negative");
        return nullptr;
    }
    // One byte only overwrites the object's own terminator; a write further out leaves the object's
    // memory and needs the allocator that checks for it.
    if (overflow > 1 && !debugAllocatorActive("bytes_overflow")) return nullptr;
    // A failed creation, such as for a negative size, returns here, before size is converted to an
    // unsigned length below.
    KvObject *obj = KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvBytes_Type), "n", size);
    if (!obj) return nullptr;
    char *data = KvBytes_AS_STRING(obj);
    std::memset(data, 'x', static_cast<size_t>(size));
    // The write starts at the terminator: size 10 with overflow 1 changes only data[10], and with
    // overflow 3 it changes data[10] to data[12]. An overflow of 0 writes nothing.
    std::memset(data + size, '#', static_cast<size_t>(overflow));
    return obj;
}

// Unlike the bytes probe, this one must create the object before it can decide whether the
// allocator check is needed, because the limit depends on the storage the object received. The
// refusal path therefore has to release it.
KvObject *bytearray_overflow(KvObject *, KvObject *args) noexcept {
    Kv_ssize_t size, overflow = 1;
    if (!KvArg_ParseTuple(args, "n|n", &size, &overflow)) return nullptr;
    if (overflow < 0) {
        KvErr_SetString(KvExc_ValueError, "bytearray_overflow: overflow must not be negative");
        return nullptr;
    }
    KvObject *obj = KvObject_CallFunction(reinterpret_cast<KvObject *>(&KvByteArray_Type), "n", size);
    if (!obj) return nullptr;
    // Bytes written inside the storage the bytearray owns (its spare room and the terminator of the
    // bytes object that holds it) stay in its memory; past that the allocator that checks for it is
    // needed. An empty bytearray owns no storage: it shares the empty bytes object.
    auto *ba = reinterpret_cast<KvByteArrayObject *>(obj);
    // The bytes skipped before ob_first and the live bytes are taken off the storage, and 1 is
    // added for the terminator. With a storage of 10, no skipped bytes and size 10, room is 10 - 0
    // - 10 + 1 = 1, so overflow 1 passes and overflow 2 needs the checking allocator.
    Kv_ssize_t room = ba->ob_bufsize > 0 ? ba->ob_bufsize - (ba->ob_first - ba->ob_bufdata) - size + 1 : 0;
    if (overflow > room && !debugAllocatorActive("bytearray_overflow")) {
        Kv_DECREF(obj);
        return nullptr;
    }
    std::memset(KvByteArray_AS_STRING(obj) + size, '#', static_cast<size_t>(overflow));
    return obj;
}

KvObject *corrupt_bytes(KvObject *, KvObject *args) noexcept {
    const char *target;
    const char *source;
    Kv_ssize_t sourceLen;
    if (!KvArg_ParseTuple(args, "yy#", &target, &source, &sourceLen)) return nullptr;
    // An immortal bytes object (the empty one, the one-byte ones) is shared by the whole process.
    if (KvUnstable_IsImmortal(KvTuple_GET_ITEM(args, 0))) {
        KvErr_SetString(KvExc_ValueError, "corrupt_bytes: the target is shared by the whole process");
        return nullptr;
    }
    // The target is one of the caller's bytes objects (with its terminator); the copy must end
    // inside it.
    Kv_ssize_t room = static_cast<Kv_ssize_t>(std::strlen(target)) + 1;
    // For the target "abc" room is 4, so a source of four bytes may replace the terminator too,
    // and one of five bytes is refused.
    if (sourceLen > room) {
        KvErr_SetString(KvExc_ValueError, "corrupt_bytes: source is longer than the target");
        return nullptr;
    }
    // The bytes are changed in place, so everyone who holds the target sees the new content. A
    // shorter source leaves the rest of the target as it was.
    std::memcpy(const_cast<char *>(target), source, static_cast<size_t>(sourceLen));
    Kv_RETURN_NONE;
}

// ---- the writer type ---------------------------------------------------------------------------

using WriterObject = kv::apiprobe::WriterHolder<KvBytesWriter, KvBytesWriter_Discard>;

// Can run more than once on the same object. The arguments are parsed before the held writer is
// dropped, so a call with bad arguments leaves that writer in place, whereas a failed creation
// leaves the object with none.
int writerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (kwargs && KvDict_Size(kwargs) > 0) {
        KvErr_SetString(KvExc_TypeError, "KvBytesWriter() takes exactly no keyword arguments");
        return -1;
    }
    Kv_ssize_t size;
    int bytearray = 0;
    if (!KvArg_ParseTuple(args, "n|i", &size, &bytearray)) return -1;
    // Without this drop, a second init would overwrite the pointer and leak the earlier writer.
    WriterObject::drop(self);
    WriterObject::of(self)->writer = bytearray ? _KvBytesWriter_CreateByteArray(size) : KvBytesWriter_Create(size);
    return WriterObject::of(self)->writer ? 0 : -1;
}

KvObject *writer_write(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"pos", "str", "check", nullptr};
    // Every method of the type starts this way: held gives the current writer, or null when the
    // method must stop at once.
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    Kv_ssize_t pos, len;
    const char *str;
    int check = 1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "ny#|i", keywords, &pos, &str, &len,
                                     &check))
        return nullptr;
    if (check) {
        // Taking len off the size avoids a sum of pos and len that could overflow. With size 10
        // and len 4 the last valid pos is 6. If len is larger than the size the limit is negative,
        // so every pos is refused.
        if (pos < 0 || pos > KvBytesWriter_GetSize(writer) - len) {
            KvErr_SetString(KvExc_ValueError, "invalid position or size");
            return nullptr;
        }
    } else if (pos < 0 || pos > _KvBytesWriter_GetAllocated(writer) - len) {
        // Without the check the copy may go past the writer's size, but never past its storage.
        KvErr_SetString(KvExc_ValueError, "position or size outside the writer's storage");
        return nullptr;
    }
    std::memcpy(static_cast<char *>(KvBytesWriter_GetData(writer)) + pos, str, static_cast<size_t>(len));
    Kv_RETURN_NONE;
}

// A size smaller than the bytes writes just the front part. For the five bytes a, b, NUL, c, d,
// size 5 writes them all and size -1 stops after two.
KvObject *writer_write_bytes(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *bytes;
    Kv_ssize_t len, size;
    if (!KvArg_ParseTuple(args, "y#n", &bytes, &len, &size)) return nullptr;
    // A negative size asks the writer to measure up to the NUL that ends every bytes object.
    if (size > len) {
        KvErr_SetString(KvExc_ValueError, "write_bytes: size is larger than the bytes");
        return nullptr;
    }
    if (KvBytesWriter_WriteBytes(writer, bytes, size) < 0) return nullptr;
    Kv_RETURN_NONE;
}

/// Whether a format takes at most one argument, of the one kind the probe passes ('i' for an
/// int, 's' for a text): the format comes from the caller, and a conversion that reads another
/// kind of argument than the one passed would read whatever lies on the stack.
bool formatTakesOnly(const char *f, char kind) noexcept {
    // Counts the conversions that would fetch an argument. A doubled percent sign fetches none, so
    // "100%%" passes for either kind.
    int taken = 0;
    while (*f) {
        if (*f++ != '%') continue;
        while ((*f >= '0' && *f <= '9') || *f == '.') ++f;
        while (*f && !((*f >= 'a' && *f <= 'z') || (*f >= 'A' && *f <= 'Z')) && *f != '%') ++f;
        if (*f == '%') {
            ++f;
            continue;
        }
        // These prefixes announce an integer of another width than the plain int the probe passes,
        // so they are refused whatever follows.
        if (*f == 'l' || *f == 'z') return false;
        char conv = *f;
        bool isInt = conv == 'c' || conv == 'd' || conv == 'u' || conv == 'i' || conv == 'x';
        // Since the writer stops interpreting the format at an unknown conversion, nothing after
        // it can fetch an argument and the scan may end. A format that ends right after a percent
        // sign also leaves here, with conv being the NUL.
        if (!isInt && conv != 's' && conv != 'p') return true;  // the rest is copied as it is
        // For kind 'i', "%d" passes, "%s" fails on the kind and "%d-%x" fails at the second
        // conversion, when taken reaches 2. A pointer conversion is refused for both kinds.
        if ((kind == 'i') != isInt || conv == 'p' || ++taken > 1) return false;
        ++f;
    }
    return true;
}

KvObject *writer_format_i(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *format;
    int value;
    if (!KvArg_ParseTuple(args, "yi", &format, &value)) return nullptr;
    if (!formatTakesOnly(format, 'i')) {
        KvErr_SetString(KvExc_ValueError, "format_i: the format must take one int at most");
        return nullptr;
    }
    // The format is used only after the check above, which ties it to the type of value. Changing
    // that type means changing the check as well.
    if (KvBytesWriter_Format(writer, format, value) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *writer_format_s(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    const char *format, *text;
    if (!KvArg_ParseTuple(args, "yy", &format, &text)) return nullptr;
    if (!formatTakesOnly(format, 's')) {
        KvErr_SetString(KvExc_ValueError, "format_s: the format must take one text at most");
        return nullptr;
    }
    if (KvBytesWriter_Format(writer, format, text) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Sets the total size, whereas writer_grow adds to the current one.
KvObject *writer_resize(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "n", &size)) return nullptr;
    if (KvBytesWriter_Resize(writer, size) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *writer_grow(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "n", &size)) return nullptr;
    if (KvBytesWriter_Grow(writer, size) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *writer_get_data(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    // The default is set before parsing, because an omitted optional argument leaves the variable
    // untouched.
    Kv_ssize_t size = KvBytesWriter_GetSize(writer);
    if (!KvArg_ParseTuple(args, "|n", &size)) return nullptr;
    // The limit is the allocated storage and not the writer's size, so a caller can also look at
    // bytes beyond the size, such as those stored by write with check off.
    if (size < 0 || size > _KvBytesWriter_GetAllocated(writer)) {
        KvErr_SetString(KvExc_ValueError, "size outside the writer's storage");
        return nullptr;
    }
    return KvBytes_FromStringAndSize(static_cast<const char *>(KvBytesWriter_GetData(writer)), size);
}

KvObject *writer_get_size(KvObject *self, KvObject *) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    return KvLong_FromSsize_t(KvBytesWriter_GetSize(writer));
}

KvObject *writer_finish(KvObject *self, KvObject *) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    KvObject *res = KvBytesWriter_Finish(writer);
    // The finish uses up the writer whether or not it returns a result, so the pointer is cleared
    // in both cases. Otherwise a later call would reach a writer that is gone.
    WriterObject::of(self)->writer = nullptr;
    return res;
}

KvObject *writer_finish_with_size(KvObject *self, KvObject *args) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    Kv_ssize_t size;
    // A parse error returns before the finish, so the writer stays held and can still be used.
    if (!KvArg_ParseTuple(args, "n", &size)) return nullptr;
    KvObject *res = KvBytesWriter_FinishWithSize(writer, size);
    WriterObject::of(self)->writer = nullptr;
    return res;
}

KvObject *writer_discard(KvObject *self, KvObject *) noexcept {
    KvBytesWriter *writer = WriterObject::held(self);
    if (!writer) return nullptr;
    KvBytesWriter_Discard(writer);
    WriterObject::of(self)->writer = nullptr;
    Kv_RETURN_NONE;
}

// Only write has the keyword flag, as it is the only function here that takes a third parameter.
// The null entry ends the table.
KvMethodEntry writerMethods[] = {
    {"write", KV_CFUNC(writer_write), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"write_bytes", KV_CFUNC(writer_write_bytes), METH_ARGTUPLE, nullptr},
    {"format_i", KV_CFUNC(writer_format_i), METH_ARGTUPLE, nullptr},
    {"format_s", KV_CFUNC(writer_format_s), METH_ARGTUPLE, nullptr},
    {"resize", KV_CFUNC(writer_resize), METH_ARGTUPLE, nullptr},
    {"grow", KV_CFUNC(writer_grow), METH_ARGTUPLE, nullptr},
    {"get_data", KV_CFUNC(writer_get_data), METH_ARGTUPLE, nullptr},
    {"get_size", KV_CFUNC(writer_get_size), METH_ZEROARGS, nullptr},
    {"finish", KV_CFUNC(writer_finish), METH_ZEROARGS, nullptr},
    {"finish_with_size", KV_CFUNC(writer_finish_with_size), METH_ARGTUPLE, nullptr},
    {"discard", KV_CFUNC(writer_discard), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Creation and release come from the shared holder, and only the init step is specific to this
// writer.
KvSlotEntry writerSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(WriterObject::tpNew)},
    {Kv_tp_init, reinterpret_cast<void *>(writerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(WriterObject::tpDealloc)},
    {Kv_tp_methods, writerMethods},
    {0, nullptr},
};

// The instance size is that of the holder, so each object has room for its writer pointer.
KvType_Spec writerSpec = {"_apiprobe.KvBytesWriter", static_cast<int32_t>(sizeof(WriterObject)), 0,
                          Kv_TPFLAGS_DEFAULT, writerSlots};

KvMethodEntry bytesMethods[] = {
    {"bytes_resize", KV_CFUNC(bytes_resize), METH_ARGTUPLE | METH_KWARGS, nullptr},
    {"bytes_join", KV_CFUNC(bytes_join), METH_ARGTUPLE, nullptr},
    {"byteswriter_abc", KV_CFUNC(byteswriter_abc), METH_ZEROARGS, nullptr},
    {"byteswriter_resize", KV_CFUNC(byteswriter_resize), METH_ZEROARGS, nullptr},
    {"byteswriter_highlevel", KV_CFUNC(byteswriter_highlevel), METH_ZEROARGS, nullptr},
    {"test_byteswriter_ptr", KV_CFUNC(test_byteswriter_ptr), METH_ZEROARGS, nullptr},
    {"bytes_overflow", KV_CFUNC(bytes_overflow), METH_ARGTUPLE, nullptr},
    {"bytearray_overflow", KV_CFUNC(bytearray_overflow), METH_ARGTUPLE, nullptr},
    {"corrupt_bytes", KV_CFUNC(corrupt_bytes), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the functions, then the type, then the constant, and stops with -1 at the first step that
// fails.
int apiprobe_init_bytes(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, bytesMethods) < 0) return -1;
    if (kv::apiprobe::addNewType(m, KvType_FromSpec(&writerSpec)) < 0) return -1;
    // Lets Kavrel code choose sizes on either side of the inline buffer. test_byteswriter_ptr
    // depends on the same limit, since its 100 bytes must fit and its 300 must not.
    return KvModule_AddIntConstant(m, "KvBytesWriter_small_buffer", 256) < 0 ? -1 : 0;
}
