// Modules/_struct/struct_type.cpp: _struct.Struct (a compiled format with its pack and unpack
// methods, and the lenient construction protocol for subclasses) and the iterator that
// iter_unpack returns.
// Every method holds the layout it started with until it returns, and the iterator checks
// each record against the view's length, because __init__ may recompile a Struct that a
// call or an iterator is still using.

#include "struct_internal.h"

#include <cstddef>
#include <cstring>

#include "internal/method_args.h"
#include "internal/ref.h"
#include "structmember.h"

namespace kv::structmod {
namespace {

// Implements the Struct type, the iterator over repeated records, and the operations behind both
// the Struct methods and the module functions. An operation checks that a format is compiled,
// finds the module state from the object's type, takes hold of the current layout, checks item
// count or buffer bounds against it, and then lets packValues or unpackValues walk the runs
// without checks of their own. Construction is split: __new__ normally compiles the format and
// __init__ confirms or replaces it. The iterator keeps its Struct and its buffer until the records
// run out.
StructObject *asStruct(KvObject *op) noexcept { return reinterpret_cast<StructObject *>(op); }

/// RuntimeError for a Struct that has no compiled format yet.
bool uninitialised(StructObject *s) noexcept {
    // The test is on the layout, not on the initialised flag, because __new__ compiles the format
    // before __init__ has run. A true result comes with the exception set, so callers just return.
    if (s->layout) return false;
    KvErr_SetString(KvExc_RuntimeError, "Struct object is not initialized");
    return true;
}

/// Owns one buffer export for the length of a call.
struct HeldBuffer {
    KvBufferView view{};
    bool held = false;
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer() {
        if (held) KvBuffer_Release(&view);
    }
    int get(KvObject *obj, int flags) noexcept {
        if (KvObject_GetBuffer(obj, &view, flags) < 0) return -1;
        // Set only after success, so that a failed request is not followed by a release.
        held = true;
        return 0;
    }
};

// Returns -1 so that a caller can raise and return in one statement. The format must take exactly
// two %zd values, in the order a, b.
int structError(StructModuleState *st, const char *format, Kv_ssize_t a, Kv_ssize_t b) noexcept {
    KvErr_Format(st->error_class, format, a, b);
    return -1;
}

/// A negative offset counted from the end of a buffer of `length` bytes for a record of
/// `size` bytes; the messages differ between packing and unpacking. 0, or -1 with struct.error.
int resolveOffset(StructModuleState *st, Kv_ssize_t *offset, Kv_ssize_t size, Kv_ssize_t length,
                  bool packing) noexcept {
    Kv_ssize_t o = *offset;
    if (o < 0) {
        // A negative offset must leave room for the whole record before the buffer's end. With
        // size 8, offset -4 gives 4 and is refused, while -8 gives 0 and passes.
        if (o + size > 0)
            return structError(st, packing ? "no space to pack %zd bytes at offset %zd"
                                           : "not enough data to unpack %zd bytes at offset %zd",
                               size, o);
        // With a 20-byte buffer, offset -24 gives -4 and lies before the start; offset -8 becomes
        // 12.
        if (o + length < 0) return structError(st, "offset %zd out of range for %zd-byte buffer", o, length);
        o += length;
    }
    // By now o is not negative, so the subtraction cannot overflow, whereas o + size could for a
    // huge offset. For size 4 and length 10, offset 6 leaves exactly 4 and passes, and offset 7
    // leaves 3 and fails.
    if (length - o < size) {
        // The sum is done in size_t because a large offset plus the size may exceed the signed
        // range.
        KvErr_Format(st->error_class,
                     packing ? "pack_into requires a buffer of at least %zu bytes for packing %zd bytes at offset "
                               "%zd (actual buffer size is %zd)"
                             : "unpack_from requires a buffer of at least %zu bytes for unpacking %zd bytes at "
                               "offset %zd (actual buffer size is %zd)",
                     static_cast<size_t>(o) + static_cast<size_t>(size), size, o, length);
        return -1;
    }
    *offset = o;
    return 0;
}

// ---- construction -----------------------------------------------------------------------------

const char *const kFormatKeywords[] = {"format", nullptr};
// Shared by __new__ and __init__ through strictFormatArg, so both report argument errors under the
// name "Struct".
_KvArg_Parser formatParser = {nullptr, kFormatKeywords, "Struct", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

/// The one `format` argument, parsed strictly; borrowed, or null with TypeError.
KvObject *strictFormatArg(KvObject *args, KvObject *kwargs) noexcept {
    // Scratch space for the parser. Only the object pointer is returned, and it stays valid as
    // long as the caller's args and kwargs do.
    KvObject *buf[1] = {nullptr};
    KvObject *const *argv = _KvArg_UnpackKeywords(KvTuple_ITEMS(args), KvTuple_GET_SIZE(args), kwargs, nullptr,
                                                  &formatParser, 1, 1, 0, 0, buf);
    return argv ? argv[0] : nullptr;
}

KvObject *structNew(KvTypeObject *cls, KvObject *args, KvObject *kwargs) noexcept;
// Declared early because structNew compares a class's tp_init with it.
int structInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept;

// Makes a Struct without a format. The null layout is what uninitialised() looks for, and size
// reads -1 until setFormat succeeds.
StructObject *allocStruct(KvTypeObject *cls) noexcept {
    auto *s = reinterpret_cast<StructObject *>(cls->tp_alloc(cls, 0));
    if (!s) return nullptr;
    s->size = -1;
    s->item_count = -1;
    s->layout = nullptr;
    s->format = nullptr;
    s->initialised = 0;
    return s;
}

KvObject *structNew(KvTypeObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    // True when no subclass has replaced __init__. In that case structInit will see the same
    // arguments, which decides below whether a bad argument is an error or just a warning.
    bool ownInit = cls->tp_init == structInit;
    // A class with its own __new__ reaches this function by an explicit call, so the arguments
    // were chosen for it and are parsed strictly: exactly one format, or the call fails.
    if (cls->tp_new != structNew) {
        KvObject *format = strictFormatArg(args, kwargs);
        if (!format) return nullptr;
        Ref self{allocStruct(cls)};
        if (!self || setFormat(asStruct(self.get()), format) < 0) return nullptr;
        return self.release();
    }

    // From here on the arguments may be meant for a subclass's __init__, so they are counted by
    // hand instead of parsed. Only a single argument, positional or named format, is taken as the
    // format.
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    Kv_ssize_t nkw = kwargs ? KvDict_Size(kwargs) : 0;
    Ref format;
    if (nargs == 1 && nkw == 0) {
        format = Ref::borrow(KvTuple_GET_ITEM(args, 0));
    } else if (nargs == 0 && nkw == 1) {
        // A single keyword with another name leaves value null without an error, and the call goes
        // on as if no format was given.
        KvObject *value = nullptr;
        if (KvDict_GetItemStringRef(kwargs, "format", &value) < 0) return nullptr;
        format.reset(value);
    }

    // No usable format: the object is returned uncompiled. For a subclass with its own __init__,
    // the warning depends on the total: none, or one misnamed keyword, gives "missing", and two or
    // more give "at most 1".
    if (!format) {
        if (!ownInit) {
            // A subclass whose __init__ supplies the format later.
            int r = nargs + nkw < 2
                        ? KvErr_WarnEx(KvExc_DeprecationWarning, "Struct() missing required argument 'format' (pos 1)", 1)
                        : KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "Struct() takes at most 1 argument (%zd given)",
                                           nargs + nkw);
            if (r < 0) return nullptr;
        }
        // With our own __init__, it reports the argument error.
        return reinterpret_cast<KvObject *>(allocStruct(cls));
    }

    Ref self{allocStruct(cls)};
    if (!self) return nullptr;
    if (setFormat(asStruct(self.get()), format.get()) == 0) return self.release();
    // Without a custom __init__ nothing can supply a better format later, so the error from
    // setFormat goes to the caller.
    if (ownInit) return nullptr;
    // A subclass may give its argument another meaning and pass the real format in its __init__,
    // so the error is taken down and its text put into a warning. A negative r means the warning
    // itself was raised as an exception.
    KvObject *exc = KvErr_GetRaisedException();
    int r = KvErr_WarnFormat(KvExc_DeprecationWarning, 1, "Invalid 'format' argument for Struct.__new__(): %S", exc);
    Kv_DECREF(exc);
    if (r < 0) return nullptr;
    return self.release();
}

/// Whether `arg` spells the Struct's current (ASCII) format.
bool sameFormat(KvObject *arg, KvObject *current) noexcept {
    // The current format is ASCII, so its length in characters is also its length in bytes and one
    // memcmp serves both str and bytes. "<i" and b"<i" match; "<i " does not, although the space
    // changes nothing in the layout. Other types count as different and are left to setFormat.
    Kv_ssize_t n = KvUnicode_GET_LENGTH(current);
    const void *chars = KvUnicode_DATA(current);
    if (KvUnicode_Check(arg))
        return _KvUnicode_IS_ASCII(arg) && KvUnicode_GET_LENGTH(arg) == n &&
               std::memcmp(KvUnicode_DATA(arg), chars, static_cast<size_t>(n)) == 0;
    if (KvBytes_Check(arg))
        return KvBytes_GET_SIZE(arg) == n && std::memcmp(KvBytes_AS_STRING(arg), chars, static_cast<size_t>(n)) == 0;
    return false;
}

int structInit(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    StructObject *self = asStruct(op);
    // Right after Struct(format) the arguments were already used by __new__.
    if (!self->initialised && KV_TYPE(op)->tp_init == structInit && self->format) {
        self->initialised = 1;
        return 0;
    }
    KvObject *format = strictFormatArg(args, kwargs);
    if (!format) return -1;
    // With no format yet, as when __new__ was given none, the new one is compiled without a
    // warning.
    if (self->format) {
        // A subclass that passes the same format to both __new__ and __init__ gets neither a
        // warning nor a second compile.
        if (sameFormat(format, self->format)) {
            self->initialised = 1;
            return 0;
        }
        const char *msg = self->initialised ? "Re-initialization of Struct by calling the __init__() method will not "
                                              "work in future Kavrel versions"
                                            : "Different format arguments for __new__() and __init__() methods of Struct";
        // The warning comes before setFormat, so if it is raised as an exception the Struct keeps
        // its old format and layout.
        if (KvErr_WarnEx(KvExc_FutureWarning, msg, 1) < 0) return -1;
    }
    if (setFormat(self, format) < 0) return -1;
    self->initialised = 1;
    return 0;
}

// The order matters: the object leaves the collector's lists before its fields go, weak references
// are cleared while it is still whole, and the type is released last because tp_free is reached
// through it.
void structDealloc(KvObject *op) noexcept {
    StructObject *self = asStruct(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (self->weakrefs) KvObject_ClearWeakRefs(op);
    releaseLayout(self->layout);
    self->layout = nullptr;
    Kv_CLEAR(self->format);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int structTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Each instance owns a reference to its type, dropped in structDealloc, so the collector has
    // to be told about it.
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(asStruct(op)->format);
    return 0;
}

int structClear(KvObject *op) noexcept {
    Kv_CLEAR(asStruct(op)->format);
    return 0;
}

KvObject *structRepr(KvObject *op) noexcept {
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    const char *name = KV_TYPE(op)->tp_name;
    // The type name may carry a module prefix: "_struct.Struct" becomes "Struct", and the result
    // reads Struct('<i'). A name without a dot is used whole.
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    return KvUnicode_FromFormat("%s(%R)", name, self->format);
}

// ---- methods ---------------------------------------------------------------------------------

KvObject *packMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    return structPack(self, args, nargs);
}

KvObject *packIntoMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    // The minimum of 2 is what allows structPackInto to read buffer and offset without checking.
    if (!_KvArg_CheckPositional("pack_into", nargs, 2, KV_SSIZE_T_MAX)) return nullptr;
    return structPackInto(self, args, nargs, "argument 1");
}

// Only buffer is required; structUnpackFrom takes a null offset as 0.
KvObject *unpackFromMethod(KvObject *self, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"buffer", "offset", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "unpack_from", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &parser, 1, 2, argv)) return nullptr;
    return structUnpackFrom(self, argv[0], argv[1]);
}

KvObject *sizeofMethod(KvObject *op, KvObject *) noexcept {
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    // Starts at 1 to count the entry with a null code that ends the array. Two runs are thus
    // counted as three ItemRun entries on top of the object's basic size.
    Kv_ssize_t runs = 1;
    for (const ItemRun *r = self->layout->runs; r->entry; ++r) ++runs;
    return KvLong_FromSsize_t(KV_TYPE(op)->tp_basicsize + runs * static_cast<Kv_ssize_t>(sizeof(ItemRun)));
}

// The unpack and iter_unpack entries point straight at the shared operations, whose
// object-plus-one-argument signature already fits METH_ONEARG. The others go through small
// adapters or parse arguments first.
KvMethodEntry structMethods[] = {
    {"pack", KV_CFUNC(packMethod), METH_VECTOR,
     "pack($self, /, *values)\n--\n\n"
     "S.pack(v1, v2, ...) -> bytes\n\n"
     "Return a bytes object containing values v1, v2, ... packed according\n"
     "to the format string S.format.  See help(struct) for more on format\n"
     "strings."},
    {"pack_into", KV_CFUNC(packIntoMethod), METH_VECTOR,
     "pack_into($self, buffer, offset, /, *values)\n--\n\n"
     "S.pack_into(buffer, offset, v1, v2, ...)\n\n"
     "Pack the values v1, v2, ... according to the format string S.format\n"
     "and write the packed bytes into the writable buffer buf starting at\n"
     "offset.  Note that the offset is a required argument.  See\n"
     "help(struct) for more on format strings."},
    {"unpack", KV_CFUNC(structUnpack), METH_ONEARG,
     "unpack($self, buffer, /)\n--\n\n"
     "Return a tuple containing unpacked values.\n\n"
     "Unpack according to the format string Struct.format. The buffer's size\n"
     "in bytes must be Struct.size.\n\n"
     "See help(struct) for more on format strings."},
    {"unpack_from", KV_CFUNC(unpackFromMethod), METH_VECTOR | METH_KWARGS,
     "unpack_from($self, /, buffer, offset=0)\n--\n\n"
     "Return a tuple containing unpacked values.\n\n"
     "Values are unpacked according to the format string Struct.format.\n\n"
     "The buffer's size in bytes, starting at position offset, must be\n"
     "at least Struct.size.\n\n"
     "See help(struct) for more on format strings."},
    {"iter_unpack", KV_CFUNC(structIterUnpack), METH_ONEARG,
     "iter_unpack($self, buffer, /)\n--\n\n"
     "Return an iterator yielding tuples.\n\n"
     "Tuples are unpacked from the given bytes source, like a repeated\n"
     "invocation of unpack_from().\n\n"
     "Requires that the bytes length be a multiple of the struct size."},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nS.__sizeof__() -> size of S in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// All are read-only because format and size must agree with the compiled layout, which only
// setFormat replaces.
KvMemberEntry structMembers[] = {
    {"format", Kv_T_OBJREF, offsetof(StructObject, format), Kv_READONLY, "struct format string"},
    {"size", Kv_T_KVSSIZET, offsetof(StructObject, size), Kv_READONLY, "struct size in bytes"},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(StructObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry structSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(structDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_setattro, reinterpret_cast<void *>(KvObject_GenericSetAttr)},
    {Kv_tp_repr, reinterpret_cast<void *>(structRepr)},
    {Kv_tp_doc, const_cast<char *>("Struct(format)\n--\n\n"
                                   "Create a compiled struct object.\n\n"
                                   "Return a new Struct object which writes and reads binary data according\n"
                                   "to the format string.  See help(struct) for more on format strings.")},
    {Kv_tp_traverse, reinterpret_cast<void *>(structTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(structClear)},
    {Kv_tp_methods, structMethods},
    {Kv_tp_members, structMembers},
    {Kv_tp_init, reinterpret_cast<void *>(structInit)},
    {Kv_tp_new, reinterpret_cast<void *>(structNew)},
    {0, nullptr},
};

// BASETYPE allows subclasses, which is why structNew and structInit compare the type's slots
// instead of assuming their own.
KvType_Spec structSpec = {"_struct.Struct", static_cast<int32_t>(sizeof(StructObject)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                          structSlots};

// ---- the unpack iterator ---------------------------------------------------------------------

struct UnpackIterObject {
    KvObject ob_base;
    KvObject *owner;       // the Struct; null once exhausted
    KvBufferView view;     // held from creation until exhausted or freed
    Kv_ssize_t position;
    Kv_ssize_t busy;       // records being unpacked; a warning handler may step the iterator
};

UnpackIterObject *asIter(KvObject *op) noexcept { return reinterpret_cast<UnpackIterObject *>(op); }

void iterFinish(UnpackIterObject *it) noexcept {
    // Clearing the owner marks the end: later iterNext calls stop at once, and a read still in
    // progress sees the null and releases the view itself.
    Kv_CLEAR(it->owner);
    // A record still being read keeps the view until that read is done.
    if (it->busy == 0) KvBuffer_Release(&it->view);
}

KvObject *iterNext(KvObject *op) noexcept {
    UnpackIterObject *it = asIter(op);
    // Null without an exception set is how the end of the iteration is signalled.
    if (!it->owner) return nullptr;
    // An own reference is needed because a nested step can reach iterFinish, which drops the
    // iterator's reference while this call still uses the Struct.
    Ref owner = Ref::borrow(it->owner);
    StructObject *s = asStruct(owner.get());
    LayoutHold layout(s->layout);
    Kv_ssize_t size = layout->size;
    // The Struct may have been recompiled since the iterator was made: never read past the view.
    if (size <= 0 || it->position > it->view.byte_len - size) {
        iterFinish(it);
        return nullptr;
    }
    StructModuleState *st = stateOfType(KV_TYPE(owner.get()));
    if (!st) return nullptr;
    const char *record = static_cast<const char *>(it->view.data) + it->position;
    // Advanced before unpacking, so a nested step takes the next record instead of this one again.
    // It also means that a record that fails to unpack is skipped by the following call.
    it->position += size;
    ++it->busy;
    KvObject *result = unpackValues(st, layout.get(), record);
    // The outermost read does the release that iterFinish put off. If a nested step ends the
    // iteration while busy is 1, the view stays valid here until the count returns to 0 with the
    // owner gone.
    if (--it->busy == 0 && !it->owner) KvBuffer_Release(&it->view);
    return result;
}

// Estimates with the Struct's present size: 24 bytes at position 8 with size 8 give 2. The checks
// keep the division away from a size that is zero or negative.
KvObject *iterLengthHint(KvObject *op, KvObject *) noexcept {
    UnpackIterObject *it = asIter(op);
    if (!it->owner) return KvLong_FromLong(0);
    Kv_ssize_t size = asStruct(it->owner)->size;
    Kv_ssize_t left = it->view.byte_len - it->position;
    return KvLong_FromSsize_t(size > 0 && left > 0 ? left / size : 0);
}

void iterDealloc(KvObject *op) noexcept {
    UnpackIterObject *it = asIter(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(it->owner);
    // Covers an iterator that is dropped before it reaches its end.
    KvBuffer_Release(&it->view);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    UnpackIterObject *it = asIter(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(it->owner);
    // The view keeps the object that exported it alive, so a reference cycle can run through the
    // buffer as well as through the Struct.
    Kv_VISIT(it->view.obj);
    return 0;
}

KvMethodEntry iterMethods[] = {
    {"__length_hint__", KV_CFUNC(iterLengthHint), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry iterSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iterNext)},
    {Kv_tp_methods, iterMethods},
    {0, nullptr},
};

// Direct instantiation is disabled because iterNext depends on the view and owner that
// structIterUnpack sets up.
KvType_Spec iterSpec = {"_struct.unpack_iterator", static_cast<int32_t>(sizeof(UnpackIterObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                            Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                        iterSlots};

}  // namespace

// ---- the operations the module functions share ------------------------------------------------

KvObject *structPack(KvObject *op, KvObject *const *values, Kv_ssize_t count) noexcept {
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    StructModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    LayoutHold layout(self->layout);
    // packValues takes one value per item without looking at the count, so this check keeps it
    // inside the array. "<3s2h" needs 3 values: one byte string and two integers.
    if (count != layout->item_count) {
        KvErr_Format(st->error_class, "pack expected %zd items for packing (got %zd)", layout->item_count, count);
        return nullptr;
    }
    KvBytesWriter *writer = KvBytesWriter_Create(layout->size);
    if (!writer) return nullptr;
    // The writer's memory needs no clearing first, since packValues zeroes the whole record. On
    // failure the writer must be discarded; on success KvBytesWriter_Finish turns it into the
    // result.
    if (packValues(st, layout.get(), values, static_cast<char *>(KvBytesWriter_GetData(writer))) < 0) {
        KvBytesWriter_Discard(writer);
        return nullptr;
    }
    return KvBytesWriter_Finish(writer);
}

KvObject *structPackInto(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, const char *argName) noexcept {
    HeldBuffer buffer;
    if (buffer.get(args[0], KvBUF_WRITABLE) < 0) {
        // The error from the buffer request is replaced by one that names the argument as the
        // caller numbered it.
        KvErr_Clear();
        _KvArg_BadArgument("pack_into", argName, "read-write bytes-like object", args[0]);
        return nullptr;
    }
    Kv_ssize_t offset;
    if (!sizeArg(args[1], &offset)) return nullptr;
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    StructModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    // Taken after the buffer and offset have been read, so the item count, bounds check and
    // packing all use one layout, the one current at this point.
    LayoutHold layout(self->layout);
    if (nargs - 2 != layout->item_count) {
        KvErr_Format(st->error_class, "pack_into expected %zd items for packing (got %zd)", layout->item_count,
                     nargs - 2);
        return nullptr;
    }
    if (resolveOffset(st, &offset, layout->size, buffer.view.byte_len, true) < 0) return nullptr;
    // Values are written straight into the caller's buffer. If one is refused, the record's range
    // has already been zeroed and the earlier fields filled in.
    if (packValues(st, layout.get(), args + 2, static_cast<char *>(buffer.view.data) + offset) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *structUnpack(KvObject *op, KvObject *bufferArg) noexcept {
    HeldBuffer buffer;
    if (buffer.get(bufferArg, KvBUF_SIMPLE) < 0) return nullptr;
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    StructModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    LayoutHold layout(self->layout);
    // The length has to match exactly; a longer buffer is refused too, unlike in structUnpackFrom.
    // This is the only bounds check before unpackValues reads.
    if (buffer.view.byte_len != layout->size) {
        KvErr_Format(st->error_class, "unpack requires a buffer of %zd bytes", layout->size);
        return nullptr;
    }
    return unpackValues(st, layout.get(), static_cast<const char *>(buffer.view.data));
}

KvObject *structUnpackFrom(KvObject *op, KvObject *bufferArg, KvObject *offsetObj) noexcept {
    HeldBuffer buffer;
    if (buffer.get(bufferArg, KvBUF_SIMPLE) < 0) return nullptr;
    Kv_ssize_t offset = 0;
    if (offsetObj && !sizeArg(offsetObj, &offset)) return nullptr;
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    StructModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    LayoutHold layout(self->layout);
    // Turns a negative offset into one from the start and makes sure a whole record follows it, so
    // the pointer arithmetic below stays in the buffer.
    if (resolveOffset(st, &offset, layout->size, buffer.view.byte_len, false) < 0) return nullptr;
    return unpackValues(st, layout.get(), static_cast<const char *>(buffer.view.data) + offset);
}

KvObject *structIterUnpack(KvObject *op, KvObject *bufferArg) noexcept {
    StructObject *self = asStruct(op);
    if (uninitialised(self)) return nullptr;
    StructModuleState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    // A record of no bytes cannot divide a buffer into records, so such a format is refused before
    // an iterator is allocated.
    if (self->size == 0) {
        KvErr_SetString(st->error_class, "cannot iteratively unpack with a struct of length 0");
        return nullptr;
    }
    KvTypeObject *type = st->unpack_iterator_type;
    auto *it = reinterpret_cast<UnpackIterObject *>(type->tp_alloc(type, 0));
    if (!it) return nullptr;
    // Owns the half-built iterator, so the early returns below free it through iterDealloc.
    Ref keep{it};
    if (KvObject_GetBuffer(bufferArg, &it->view, KvBUF_SIMPLE) < 0) return nullptr;
    // With size 8, 24 bytes pass and 20 leave 4 over and fail. An empty buffer passes and gives an
    // iterator that ends at its first step.
    if (it->view.byte_len % self->size != 0) {
        KvErr_Format(st->error_class, "iterative unpacking requires a buffer of a multiple of %zd bytes", self->size);
        return nullptr;
    }
    // The iterator's own reference keeps the Struct alive after the caller lets go, as the module
    // function does on return.
    it->owner = Kv_NewRef(op);
    it->position = 0;
    return keep.release();
}

// Creating the type from the module ties the two together, which stateOfType relies on. The result
// is kept in the module state and is null on failure.
KvTypeObject *makeStructType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &structSpec, nullptr));
}

// Same link to the module, but moduleExec stores this type only in the state and does not add it
// to the module's names.
KvTypeObject *makeUnpackIteratorType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &iterSpec, nullptr));
}

}  // namespace kv::structmod
