// Modules/array/array_methods.cpp: the named methods of array.array (growing, searching,
// reversing, byte swapping, conversions to and from lists, bytes, strings and files) and
// pickling: the reduce method and the reconstructor that rebuilds an array pickled on a
// machine with another storage layout from its machine-format code.

#include <cstring>

#include "array_internal.h"

#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/floatpack.h"
#include "internal/ref.h"

namespace kv::array {
namespace {

// Implements the methods of the array type and both halves of pickling. Methods check their
// arguments here and leave growing, shrinking and bulk appending to the shared storage functions,
// which refuse to resize while buffers are exported. Comparisons, index conversions and file calls
// may run Kavrel code, so the loops around them read the array's size again instead of keeping it.
// For pickling, reduceExMethod emits either a typecode with a list or raw bytes with a
// machine-format code; arrayReconstructor hands bytes of the native layout straight to the
// constructor and decodes other layouts first.
ArrayObject *self(KvObject *op) noexcept { return asArray(op); }

bool isUnicodeArray(const ArrayObject *a) noexcept { return std::strcmp(a->descr->typecode, "w") == 0; }

/// An index argument through __index__; false with the error set.
bool indexArg(KvObject *arg, Kv_ssize_t *out) noexcept {
    Ref n{_KvNumber_Index(arg)};
    if (!n) return false;
    *out = KvLong_AsSsize_t(n.get());
    // -1 is a valid index, so it signals failure only together with a pending error.
    return !(*out == -1 && KvErr_Occurred());
}

KvObject *appendMethod(KvObject *op, KvObject *v) noexcept {
    // Appending is an insertion at the current length, so conversion and rollback follow
    // insertItem.
    if (insertItem(self(op), sizeOf(self(op)), v) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *insertMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("insert", nargs, 2, 2)) return nullptr;
    Kv_ssize_t i;
    // The position is converted before the value. Negative or too large positions are not rejected
    // here but passed on unchanged to insertItem.
    if (!indexArg(args[0], &i)) return nullptr;
    if (insertItem(self(op), i, args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *bufferInfo(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    // The address is 0 when the array has no storage, and any later resize may make it stale.
    Ref address{KvLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(a->storage))};
    if (!address) return nullptr;
    // "O" takes its own reference, so `address` still releases the one it holds.
    return Kv_BuildValue("On", address.get(), sizeOf(a));
}

void reverseBytes(char *p, int n) noexcept {
    // Pairs are swapped from the ends inward: for n = 4, bytes 0 and 3, then 1 and 2.
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

KvObject *byteswap(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    int itemsize = a->descr->itemsize;
    // Complex items swap each part on its own, so the real part stays first.
    int part = itemsize;
    if (std::strcmp(a->descr->typecode, "Zf") == 0) part = 4;
    if (std::strcmp(a->descr->typecode, "Zd") == 0) part = 8;
    // The rows of kDescriptors give parts of 1, 2, 4 or 8 bytes, so the default case is met only
    // if a row with another item size is added.
    switch (part) {
    case 1: break;
    case 2:
    case 4:
    case 8: {
        // Two 'Zf' items make 16 bytes, swapped as four 4-byte parts. An empty array gives 0
        // bytes, so its possibly null storage is not touched.
        Kv_ssize_t bytes = sizeOf(a) * itemsize;
        for (Kv_ssize_t off = 0; off < bytes; off += part) reverseBytes(a->storage + off, part);
        break;
    }
    default:
        KvErr_SetString(KvExc_RuntimeError, "don't know how to byteswap this array type");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *clearMethod(KvObject *op, KvObject *) noexcept {
    // Fails with BufferError while a buffer view is exported.
    if (resize(self(op), 0) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *copyMethod(KvObject *op, KvObject *) noexcept {
    ArrayState *st = stateOfType(KV_TYPE(op));
    if (!st) return nullptr;
    // slice builds the module's own array type, so copying an instance of a subclass yields a
    // plain array.
    return slice(st, self(op), 0, sizeOf(self(op)));
}

// Items are machine values with no references to other objects, so a plain copy is already deep
// and the memo argument can be ignored.
KvObject *deepcopyMethod(KvObject *op, KvObject *) noexcept { return copyMethod(op, nullptr); }

/// 1 when item i equals v, 0 when not, -1 with the error set. May run Kavrel code.
int itemEquals(ArrayObject *a, Kv_ssize_t i, KvObject *v) noexcept {
    // The item becomes a temporary object and is compared by the language's own equality, so an
    // integer item can match an equal float.
    Ref item{a->descr->get_item(a, i)};
    if (!item) return -1;
    return KvObject_RichCompareBool(item.get(), v, KvCmp_EQUAL);
}

KvObject *countMethod(KvObject *op, KvObject *v) noexcept {
    ArrayObject *a = self(op);
    Kv_ssize_t count = 0;
    // The size is read on every pass because a comparison may have shortened the array.
    for (Kv_ssize_t i = 0; i < sizeOf(a); ++i) {
        int r = itemEquals(a, i, v);
        if (r < 0) return nullptr;
        // r is 0 or 1 here, so it can be added directly.
        count += r;
    }
    return KvLong_FromSsize_t(count);
}

KvObject *indexMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("index", nargs, 1, 3)) return nullptr;
    ArrayObject *a = self(op);
    // The huge default for stop stands for no limit; the loop's own size check supplies the real
    // end.
    Kv_ssize_t start = 0, stop = INT64_MAX;
    if (nargs > 1 && !_KvEval_SliceIndexNotNone(args[1], &start)) return nullptr;
    if (nargs > 2 && !_KvEval_SliceIndexNotNone(args[2], &stop)) return nullptr;
    // Sizes are applied only after both arguments are converted, since those conversions may
    // change the array. With 5 items, start -2 becomes 3, and -9 becomes -4 and then 0.
    if (start < 0) {
        start += sizeOf(a);
        if (start < 0) start = 0;
    }
    // A stop that is still negative needs no clamping: with 5 items, -7 becomes -2 and the loop
    // does not run.
    if (stop < 0) stop += sizeOf(a);
    // stop stays fixed, but the size is read again after each comparison, so a shrinking array
    // ends the search early.
    for (Kv_ssize_t i = start; i < stop && i < sizeOf(a); ++i) {
        int r = itemEquals(a, i, args[0]);
        if (r < 0) return nullptr;
        if (r) return KvLong_FromSsize_t(i);
    }
    KvErr_SetString(KvExc_ValueError, "array.index(x): x not in array");
    return nullptr;
}

KvObject *removeMethod(KvObject *op, KvObject *v) noexcept {
    ArrayObject *a = self(op);
    for (Kv_ssize_t i = 0; i < sizeOf(a); ++i) {
        int r = itemEquals(a, i, v);
        if (r < 0) return nullptr;
        if (r) {
            // Finding a match is not enough to succeed: the deletion is refused while a buffer is
            // exported. deleteRange clamps the range, which covers an array shortened by the
            // comparison.
            if (deleteRange(a, i, i + 1) < 0) return nullptr;
            Kv_RETURN_NONE;
        }
    }
    KvErr_SetString(KvExc_ValueError, "array.remove(x): x not in array");
    return nullptr;
}

KvObject *popMethod(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("pop", nargs, 0, 1)) return nullptr;
    ArrayObject *a = self(op);
    Kv_ssize_t i = -1;
    // The index is converted before the size is looked at, because its __index__ may change the
    // array.
    if (nargs > 0 && !indexArg(args[0], &i)) return nullptr;
    if (sizeOf(a) == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from empty array");
        return nullptr;
    }
    // With 4 items the default -1 becomes 3, while -5 becomes -1 and is rejected below.
    if (i < 0) i += sizeOf(a);
    if (i < 0 || i >= sizeOf(a)) {
        KvErr_SetString(KvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // The item must be read before its slot is removed. If the deletion fails, the Ref drops the
    // object and the array keeps the item.
    Ref item{a->descr->get_item(a, i)};
    if (!item || deleteRange(a, i, i + 1) < 0) return nullptr;
    return item.release();
}

KvObject *extendMethod(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                       KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("extend", kwnames) || !_KvArg_CheckPositional("extend", nargs, 1, 1)) return nullptr;
    // The lookup starts from the class passed in by the calling convention, not from the type of
    // op, which may be a subclass.
    ArrayState *st = stateOfType(cls);
    if (!st || extend(st, self(op), args[0]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *reverseMethod(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    int itemsize = a->descr->itemsize;
    // Larger than any item needs, since kMaxItemSize is 16.
    char tmp[256];
    // Works in place without changing the length. The middle item of an odd count stays put, and
    // an empty array starts with j = -1, so nothing is touched.
    for (Kv_ssize_t i = 0, j = sizeOf(a) - 1; i < j; ++i, --j) {
        std::memcpy(tmp, itemPtr(a, i), static_cast<size_t>(itemsize));
        std::memcpy(itemPtr(a, i), itemPtr(a, j), static_cast<size_t>(itemsize));
        std::memcpy(itemPtr(a, j), tmp, static_cast<size_t>(itemsize));
    }
    Kv_RETURN_NONE;
}

KvObject *sizeofMethod(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    // Counts capacity, not length, so spare slots are included; the base size comes from the
    // object's actual type.
    return KvLong_FromSsize_t(KV_TYPE(op)->tp_basicsize + a->capacity * a->descr->itemsize);
}

KvObject *tolistMethod(KvObject *op, KvObject *) noexcept { return toList(self(op)); }

KvObject *tobytesMethod(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    Kv_ssize_t n = sizeOf(a);
    // Guards the multiplication below against overflow.
    if (n > INT64_MAX / a->descr->itemsize) return KvErr_NoMemory();
    // Storage may be null for an empty array, so a literal stands in for it; the length is then 0
    // and nothing is read from it.
    return KvBytes_FromStringAndSize(n ? a->storage : "", n * a->descr->itemsize);
}

KvObject *frombytesMethod(KvObject *op, KvObject *buffer) noexcept {
    if (fromBytes(self(op), buffer) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *fromlistMethod(KvObject *op, KvObject *list) noexcept {
    if (!KvList_Check(list)) {
        KvErr_SetString(KvExc_TypeError, "arg must be list");
        return nullptr;
    }
    ArrayObject *a = self(op);
    Kv_ssize_t n = KvList_GET_SIZE(list);
    // Returns before resize, so an empty list is accepted even while a buffer is exported.
    if (n == 0) Kv_RETURN_NONE;
    Kv_ssize_t old = sizeOf(a);
    // All n slots are opened up front and then filled by index, so the array already has its new
    // length while conversions run.
    if (resize(a, old + n) < 0) return nullptr;
    // Should the old length not come back (a conversion may export a buffer), the new
    // slots hold zeros rather than stale memory.
    std::memset(itemPtr(a, old), 0, static_cast<size_t>(n * a->descr->itemsize));
    for (Kv_ssize_t i = 0; i < n; ++i) {
        // The loop holds its own reference because converting the item may run code that removes
        // it from the list.
        Ref item = Ref::borrow(KvList_GET_ITEM(list, i));
        int rc = setItem(a, old + i, item.get());
        // Checked after each conversion, so the next KvList_GET_ITEM stays within the list. A
        // change made by the last conversion is reported too.
        if (rc == 0 && KvList_GET_SIZE(list) != n) {
            KvErr_SetString(KvExc_RuntimeError, "list changed size during iteration");
            rc = -1;
        }
        if (rc < 0) {
            // The conversion's exception is set aside while the array shrinks back, so that a
            // refused resize cannot replace it. Adding a list of 3 to 4 items grows the array to
            // 7; if the third item fails, the length returns to 4 and the two items already stored
            // go as well.
            Ref err{KvErr_GetRaisedException()};
            if (resize(a, old) < 0) KvErr_Clear();
            KvErr_SetRaisedException(err.release());
            return nullptr;
        }
    }
    Kv_RETURN_NONE;
}

KvObject *fromunicodeMethod(KvObject *op, KvObject *ustr) noexcept {
    if (!KvUnicode_Check(ustr)) {
        _KvArg_BadArgument("fromunicode", "argument", "str", ustr);
        return nullptr;
    }
    ArrayObject *a = self(op);
    if (!isUnicodeArray(a)) {
        KvErr_SetString(KvExc_ValueError, "fromunicode() may only be called on unicode type ('w') arrays");
        return nullptr;
    }
    Kv_ssize_t n = KvUnicode_GetLength(ustr);
    if (n == 0) Kv_RETURN_NONE;
    Kv_ssize_t old = sizeOf(a);
    // Written as a subtraction so the test itself cannot overflow. It bounds both old + n and that
    // count times the 4 bytes of a 'w' item.
    if (old > INT64_MAX / 4 - n) return KvErr_NoMemory();
    if (resize(a, old + n) < 0) return nullptr;
    // The final 0 asks for no terminator: exactly n slots were opened, and one more would run past
    // the new length.
    if (!KvUnicode_AsUCS4(ustr, reinterpret_cast<Kv_UCS4 *>(itemPtr(a, old)), n, 0)) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *tounicodeMethod(KvObject *op, KvObject *) noexcept {
    ArrayObject *a = self(op);
    if (!isUnicodeArray(a)) {
        KvErr_SetString(KvExc_ValueError, "tounicode() may only be called on unicode type ('w') arrays");
        return nullptr;
    }
    return toUnicode(a);
}

KvObject *fromfileMethod(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                         KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("fromfile", kwnames) || !_KvArg_CheckPositional("fromfile", nargs, 2, 2)) return nullptr;
    ArrayState *st = stateOfType(cls);
    if (!st) return nullptr;
    ArrayObject *a = self(op);
    Kv_ssize_t n;
    if (!indexArg(args[1], &n)) return nullptr;
    if (n < 0) {
        KvErr_SetString(KvExc_ValueError, "n cannot be negative");
        return nullptr;
    }
    // Keeps the byte count passed to read() from overflowing.
    if (n > INT64_MAX / a->descr->itemsize) return KvErr_NoMemory();
    Kv_ssize_t nbytes = n * a->descr->itemsize;
    // read() may run any code, so no storage pointer is held across the call.
    Ref data{_KvObject_CallMethod(args[0], st->str_read, "n", nbytes)};
    if (!data) return nullptr;
    if (!KvBytes_Check(data.get())) {
        KvErr_SetString(KvExc_TypeError, "read() didn't return bytes");
        return nullptr;
    }
    // Noted now but reported after the append, so the items that did arrive are kept. For 'i' and
    // n = 3, 12 bytes are requested: if 8 come back, two items are appended and EOFError follows.
    // If 10 come back, fromBytes refuses them because they are not a multiple of 4.
    bool short_read = KvBytes_GET_SIZE(data.get()) != nbytes;
    if (fromBytes(a, data.get()) < 0) return nullptr;
    if (short_read) {
        KvErr_SetString(KvExc_EOFError, "read() didn't return enough bytes");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *tofileMethod(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                       KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("tofile", kwnames) || !_KvArg_CheckPositional("tofile", nargs, 1, 1)) return nullptr;
    ArrayState *st = stateOfType(cls);
    if (!st) return nullptr;
    ArrayObject *a = self(op);
    constexpr Kv_ssize_t kBlock = 65536;   // bounds each temporary bytes object
    Kv_ssize_t total = sizeOf(a) * a->descr->itemsize;
    // The block size is a multiple of each item size in the table, so no item is split by a full
    // block. 10000 'd' items, 80000 bytes, go out as 65536 and then 14464.
    for (Kv_ssize_t off = 0; off < total; off += kBlock) {
        // The write may run code that shrinks the array: the bound is read again.
        total = sizeOf(a) * a->descr->itemsize;
        // A shrunken array ends the writing quietly; blocks already written stay written.
        if (off >= total) break;
        Kv_ssize_t len = total - off < kBlock ? total - off : kBlock;
        // The block is a copy, so the file object does not see the array's storage, which may move
        // during the write.
        Ref block{KvBytes_FromStringAndSize(a->storage + off, len)};
        if (!block) return nullptr;
        Ref res{KvObject_CallMethodObjArgs(args[0], st->str_write, block.get(), nullptr)};
        if (!res) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *reduceExMethod(KvObject *op, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs,
                         KvObject *kwnames) noexcept {
    if (!_KvArg_NoKwnames("__reduce_ex__", kwnames) || !_KvArg_CheckPositional("__reduce_ex__", nargs, 1, 1))
        return nullptr;
    ArrayState *st = stateOfType(cls);
    if (!st) return nullptr;
    // Looked up once and then kept in the module state, which owns the reference.
    if (!st->reconstructor) {
        st->reconstructor = KvImport_ImportModuleAttrString("array", "_array_reconstructor");
        if (!st->reconstructor) return nullptr;
    }
    if (!KvLong_Check(args[0])) {
        KvErr_SetString(KvExc_TypeError, "__reduce_ex__ argument should be an integer");
        return nullptr;
    }
    Kv_long protocol = KvLong_AsLong(args[0]);
    if (protocol == -1 && KvErr_Occurred()) return nullptr;
    KvObject *rawDict;
    if (KvObject_GetOptionalAttr(op, st->str_dict, &rawDict) < 0) return nullptr;
    // A missing attribute is not an error and leaves rawDict null, in which case None is pickled.
    // None gets a new reference because the Ref will release one.
    Ref dict{rawDict ? rawDict : Kv_NewRef(Kv_None)};
    ArrayObject *a = self(op);
    int code = nativeMachineCode(a->descr);
    KvObject *type = reinterpret_cast<KvObject *>(KV_TYPE(op));
    // The list form does not depend on a storage layout: unpickling calls the type with the
    // typecode and the list. It serves protocols below 3 and descriptors without a machine code.
    if (protocol < 3 || code == -1) {
        Ref list{toList(a)};
        if (!list) return nullptr;
        return Kv_BuildValue("O(sO)O", type, a->descr->typecode, list.get(), dict.get());
    }
    KvObject *bytes = tobytesMethod(op, nullptr);
    if (!bytes) return nullptr;
    // "N" hands over the reference to bytes, which is why it is not held in a Ref, while each "O"
    // adds a reference. An 'i' array is recorded with code 8.
    return Kv_BuildValue("O(OsiN)O", st->reconstructor, type, a->descr->typecode, code, bytes, dict.get());
}

}  // namespace

// The flags must match each function's parameters. Functions of different signatures share one
// field through KV_CFUNC, so the compiler does not catch a mismatch: the METH_METHOD entries
// receive the class and keyword names, whereas METH_ONEARG entries receive a single argument. The
// null entry ends the table.
KvMethodEntry arrayMethods[] = {
    {"append", KV_CFUNC(appendMethod), METH_ONEARG,
     "append($self, v, /)\n--\n\nAppend new value v to the end of the array."},
    {"buffer_info", KV_CFUNC(bufferInfo), METH_ZEROARGS,
     "buffer_info($self, /)\n--\n\nReturn a tuple (address, length) giving the current memory address and the length "
     "in items of the buffer used to hold array's contents.\n\nThe length should be multiplied by the itemsize "
     "attribute to calculate the buffer length in bytes."},
    {"byteswap", KV_CFUNC(byteswap), METH_ZEROARGS,
     "byteswap($self, /)\n--\n\nByteswap all items of the array.\n\nIf the items in the array are not 1, 2, 4, 8 or "
     "16 bytes in size, RuntimeError is raised."},
    {"clear", KV_CFUNC(clearMethod), METH_ZEROARGS, "clear($self, /)\n--\n\nRemove all items from the array."},
    {"__copy__", KV_CFUNC(copyMethod), METH_ZEROARGS, "__copy__($self, /)\n--\n\nReturn a copy of the array."},
    {"count", KV_CFUNC(countMethod), METH_ONEARG,
     "count($self, v, /)\n--\n\nReturn number of occurrences of v in the array."},
    {"__deepcopy__", KV_CFUNC(deepcopyMethod), METH_ONEARG,
     "__deepcopy__($self, unused, /)\n--\n\nReturn a copy of the array."},
    {"extend", KV_CFUNC(extendMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "extend($self, bb, /)\n--\n\nAppend items to the end of the array."},
    {"frombytes", KV_CFUNC(frombytesMethod), METH_ONEARG,
     "frombytes($self, buffer, /)\n--\n\nAppends items from the string, interpreting it as an array of machine "
     "values, as if it had been read from a file using the fromfile() method."},
    {"fromfile", KV_CFUNC(fromfileMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "fromfile($self, f, n, /)\n--\n\nRead n objects from the file object f and append them to the end of the "
     "array."},
    {"fromlist", KV_CFUNC(fromlistMethod), METH_ONEARG,
     "fromlist($self, list, /)\n--\n\nAppend items to array from list."},
    {"fromunicode", KV_CFUNC(fromunicodeMethod), METH_ONEARG,
     "fromunicode($self, ustr, /)\n--\n\nExtends this array with data from the unicode string ustr.\n\nThe array "
     "must be a unicode type array; otherwise a ValueError is raised."},
    {"index", KV_CFUNC(indexMethod), METH_VECTOR,
     "index($self, v, start=0, stop=sys.maxsize, /)\n--\n\nReturn index of first occurrence of v in the array.\n\n"
     "Raise ValueError if the value is not present."},
    {"insert", KV_CFUNC(insertMethod), METH_VECTOR,
     "insert($self, i, v, /)\n--\n\nInsert a new item v into the array before position i."},
    {"pop", KV_CFUNC(popMethod), METH_VECTOR,
     "pop($self, i=-1, /)\n--\n\nReturn the i-th element and delete it from the array.\n\ni defaults to -1."},
    {"__reduce_ex__", KV_CFUNC(reduceExMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "__reduce_ex__($self, value, /)\n--\n\nReturn state information for pickling."},
    {"remove", KV_CFUNC(removeMethod), METH_ONEARG,
     "remove($self, v, /)\n--\n\nRemove the first occurrence of v in the array."},
    {"reverse", KV_CFUNC(reverseMethod), METH_ZEROARGS,
     "reverse($self, /)\n--\n\nReverse the order of the items in the array."},
    {"tofile", KV_CFUNC(tofileMethod), METH_METHOD | METH_VECTOR | METH_KWARGS,
     "tofile($self, f, /)\n--\n\nWrite all items (as machine values) to the file object f."},
    {"tolist", KV_CFUNC(tolistMethod), METH_ZEROARGS,
     "tolist($self, /)\n--\n\nConvert array to an ordinary list with the same items."},
    {"tobytes", KV_CFUNC(tobytesMethod), METH_ZEROARGS,
     "tobytes($self, /)\n--\n\nConvert the array to an array of machine values and return the bytes "
     "representation."},
    {"tounicode", KV_CFUNC(tounicodeMethod), METH_ZEROARGS,
     "tounicode($self, /)\n--\n\nConvert the array to a unicode string.\n\nThe array must be a unicode type array; "
     "otherwise a ValueError is raised."},
    {"__sizeof__", KV_CFUNC(sizeofMethod), METH_ZEROARGS,
     "__sizeof__($self, /)\n--\n\nSize of the array in memory, in bytes."},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Arrays are generic over the type of their elements"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the reconstructor ------------------------------------------------------------------

namespace {

// The two text families are decoded as a whole into a str; the others are decoded item by item
// into a list.
enum class Family { Integer, Float, Complex, Utf16, Utf32 };

struct MachineFormat {
    // Bytes of a whole item; for Complex this covers both parts.
    int size;
    // Consulted for the Integer family only; the other families carry false.
    bool is_signed;
    bool big_endian;
    Family family;
};

// Expects a code from 0 to 27, which arrayReconstructor has checked; a larger one would fall into
// the default case.
MachineFormat machineFormat(int code) noexcept {
    // From 2 up, codes come in pairs with the odd one big-endian. 0 and 1 are excluded because
    // they are single bytes that differ in sign, not byte order. Code 9, for instance, is a signed
    // 4-byte big-endian integer.
    bool big = code >= 2 && (code & 1);
    switch (code) {
    case 0: return {1, false, false, Family::Integer};
    case 1: return {1, true, false, Family::Integer};
    case 2: case 3: return {2, false, big, Family::Integer};
    case 4: case 5: return {2, true, big, Family::Integer};
    case 6: case 7: return {4, false, big, Family::Integer};
    case 8: case 9: return {4, true, big, Family::Integer};
    case 10: case 11: return {8, false, big, Family::Integer};
    case 12: case 13: return {8, true, big, Family::Integer};
    case 14: case 15: return {4, false, big, Family::Float};
    case 16: case 17: return {8, false, big, Family::Float};
    case 18: case 19: return {2, false, big, Family::Utf16};
    case 20: case 21: return {4, false, big, Family::Utf32};
    case 22: case 23: return {8, false, big, Family::Complex};
    case 24: case 25: return {16, false, big, Family::Complex};
    default: return {2, false, big, Family::Float};   // 26, 27: half precision
    }
}

double unpackFloat(const char *p, int size, bool big) noexcept {
    // The unpack functions take a little-endian flag, the reverse of `big`.
    int le = big ? 0 : 1;
    switch (size) {
    case 2: return KvFloat_Unpack2(p, le);
    case 4: return KvFloat_Unpack4(p, le);
    default: return KvFloat_Unpack8(p, le);
    }
}

/// The items of a foreign layout as a list (numbers) or a str (text). Null with the error set.
KvObject *decodeItems(const char *p, Kv_ssize_t len, const MachineFormat &mf) noexcept {
    if (mf.family == Family::Utf16 || mf.family == Family::Utf32) {
        // The order comes from the format code: 1 for big-endian, -1 for little-endian.
        int byteorder = mf.big_endian ? 1 : -1;
        return mf.family == Family::Utf16 ? KvUnicode_DecodeUTF16Stateful(p, len, "strict", &byteorder, nullptr)
                                          : KvUnicode_DecodeUTF32Stateful(p, len, "strict", &byteorder, nullptr);
    }
    // The caller has checked that len is a multiple of the item size, so no bytes are left over.
    Kv_ssize_t n = len / mf.size;
    Ref list{KvList_New(n)};
    if (!list) return nullptr;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        const char *item = p + i * mf.size;
        KvObject *v;
        switch (mf.family) {
        case Family::Integer:
            // The last two arguments are the little-endian and signed flags. The bytes FF FE give
            // -2 under code 5, which is big-endian, and -257 under code 4.
            v = _KvLong_FromByteArray(reinterpret_cast<const unsigned char *>(item), static_cast<size_t>(mf.size),
                                      mf.big_endian ? 0 : 1, mf.is_signed ? 1 : 0);
            break;
        case Family::Float: v = KvFloat_FromDouble(unpackFloat(item, mf.size, mf.big_endian)); break;
        default: {
            // Each part is half the item: a 16-byte complex is read as two 8-byte floats, real
            // part first.
            int half = mf.size / 2;
            v = KvComplex_FromDoubles(unpackFloat(item, half, mf.big_endian),
                                      unpackFloat(item + half, half, mf.big_endian));
            break;
        }
        }
        // Returning here lets the Ref release the partly filled list.
        if (!v) return nullptr;
        // The list takes over the reference to v, so it is not released here.
        KvList_SET_ITEM(list.get(), i, v);
    }
    return list.release();
}

/// The last integer typecode in table order with the format's size and signedness.
const ArrayDescr *integerDescrFor(const MachineFormat &mf) noexcept {
    // Each integer size and signedness that machineFormat can return has a row, so the result is
    // not null for those formats. A signed 4-byte format matches 'i' first and ends as 'l'.
    const ArrayDescr *found = nullptr;
    for (const ArrayDescr *d = kDescriptors; d->typecode[0]; ++d)
        if (d->is_integer && d->itemsize == mf.size && (d->is_signed != 0) == mf.is_signed) found = d;
    return found;
}

/// Builds through the constructor, so its audit event and initializer rules apply.
KvObject *makeArray(KvTypeObject *arraytype, const char *typecode, KvObject *initial) noexcept {
    Ref args{Kv_BuildValue("(sO)", typecode, initial)};
    if (!args) return nullptr;
    return arrayNew(arraytype, args.get(), nullptr);
}

}  // namespace

KvObject *arrayReconstructor(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("_array_reconstructor", nargs, 4, 4)) return nullptr;
    KvObject *arraytype = args[0];
    if (!KvUnicode_Check(args[1])) {
        _KvArg_BadArgument("_array_reconstructor", "argument 2", "str", args[1]);
        return nullptr;
    }
    Kv_ssize_t tclen;
    const char *typecode = KvUnicode_AsUTF8AndSize(args[1], &tclen);
    if (!typecode) return nullptr;
    // strlen stops at the first null character, so a typecode with one inside would otherwise be
    // matched by its leading part alone.
    if (static_cast<size_t>(tclen) != std::strlen(typecode)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    int code = KvLong_AsInt(args[2]);
    // A code of -1 without a pending error passes here and is refused by the range check below.
    if (code == -1 && KvErr_Occurred()) return nullptr;
    KvObject *items = args[3];

    ArrayState *st = stateOfModule(module);
    if (!st) return nullptr;
    // Must come before the cast and the subtype test, which treat the object as a type.
    if (!KvType_Check(arraytype)) {
        KvErr_Format(KvExc_TypeError, "first argument must be a type object, not %.200s", KV_TYPE(arraytype)->tp_name);
        return nullptr;
    }
    auto *type = reinterpret_cast<KvTypeObject *>(arraytype);
    if (!KvType_IsSubtype(type, st->array_type)) {
        KvErr_Format(KvExc_TypeError, "%.200s is not a subtype of %.200s", type->tp_name, st->array_type->tp_name);
        return nullptr;
    }
    const ArrayDescr *descr = findDescr(typecode);
    if (!descr) {
        KvErr_SetString(KvExc_ValueError, "second argument must be a valid type code");
        return nullptr;
    }
    // The cast turns negative codes into large ones, so -1 becomes 4294967295 and a single
    // comparison rejects both ends.
    if (static_cast<unsigned>(code) > 27) {
        KvErr_SetString(KvExc_ValueError, "third argument must be a valid machine format code.");
        return nullptr;
    }
    if (!KvBytes_Check(items)) {
        KvErr_Format(KvExc_TypeError, "fourth argument should be bytes, not %.200s", KV_TYPE(items)->tp_name);
        return nullptr;
    }
    // The bytes already have this platform's layout for the typecode, so the constructor receives
    // them undecoded.
    if (code == nativeMachineCode(descr)) return makeArray(type, typecode, items);

    MachineFormat mf = machineFormat(code);
    Kv_ssize_t len = KvBytes_GET_SIZE(items);
    // decodeItems relies on this: 10 bytes of a 4-byte format would leave half an item over.
    if (len % mf.size != 0) {
        KvErr_SetString(KvExc_ValueError, "string length not a multiple of item size");
        return nullptr;
    }
    Ref decoded{decodeItems(KvBytes_AS_STRING(items), len, mf)};
    if (!decoded) return nullptr;
    // Integers take a typecode that fits the pickled width. An 'l' array saved with 8-byte items
    // arrives with code 12 and becomes 'q', because this platform's 4-byte 'l' could not hold
    // every value. Other families keep the typecode they came with.
    if (mf.family == Family::Integer) descr = integerDescrFor(mf);
    return makeArray(type, descr->typecode, decoded.get());
}

}  // namespace kv::array
