// Kavrel/modsupport.cpp: building values from format strings, populating modules, the
// optional-index converters and the ABI record check.
// Invariant of the builder: every variadic value is consumed exactly once, also after a
// failure, so references handed over with "N" are always released.

#include "modsupport.h"

#include <cstdarg>
#include <cstring>

#include "Kavrel.h"
#include "internal/ref.h"
#include "internal/typeobject.h"

extern "C" {
KV_EXPORT KvObject *KvUnicode_DecodeUTF8(const char *s, Kv_ssize_t size, const char *errors) KV_NOEXCEPT;
}
// Owned by the number and byte subsystems, which may land later; tested before use.

extern "C" KV_EXPORT const uint32_t Kv_Version = KV_VERSION_HEX;

namespace kv {
namespace {

typedef KvObject *(*BuildConverter)(void *);

// The builder skips these characters between units, so "i,i", "i i" and "ii" describe the same two
// values.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ':'; }

// Counts the units at the current nesting depth up to endchar, without moving the caller's
// pointer. A nested group counts once: "i(ii)s#" gives 3. Reaching the terminator inside an open
// group sets SystemError and returns -1, which the callers test as n < 0.
Kv_ssize_t countFormatItems(const char *format, char endchar) {
    Kv_ssize_t count = 0;
    int level = 0;
    // While a nested group is open its closer must not end the scan, so endchar is looked at just
    // when level is back to 0. Scanning "(i)i)" for ')' therefore gives 2.
    while (level > 0 || *format != endchar) {
        switch (*format) {
        case '\0':
            KvErr_SetString(KvExc_SystemError, "unmatched paren in format");
            return -1;
        case '(':
        case '[':
        case '{':
            if (level == 0) count++;
            level++;
            break;
        case ')':
        case ']':
        case '}': level--; break;
        // '#' and '&' modify the unit before them and are not units themselves: "s#O&" counts as 2
        // although it takes four variadic arguments.
        case '#':
        case '&':
        case ',':
        case ':':
        case ' ':
        case '\t': break;
        default:
            if (level == 0) count++;
        }
        format++;
    }
    return count;
}

// Skips trailing separators and steps past the closer. When something else is found it sets
// SystemError and leaves the caller's pointer where it was.
int checkEnd(const char **p_format, char endchar) {
    const char *f = *p_format;
    while (*f != endchar) {
        if (!isSeparator(*f)) {
            KvErr_SetString(KvExc_SystemError, "Unmatched paren in format");
            return 0;
        }
        f++;
    }
    // With '\0' as the closer the pointer stays on the terminator, since stepping over it would
    // leave the string.
    if (endchar) f++;
    *p_format = f;
    return 1;
}

KvObject *makeValue(const char **p_format, va_list *va);

/// Consumes n items and the closer without producing anything; a pending exception
/// survives the items' own failures.
void ignoreItems(const char **p_format, va_list *va, char endchar, Kv_ssize_t n) {
    // Holding the values here delays their release until all n are read, so dropping one "N"
    // object cannot destroy something a later argument still points to. Without a holder the
    // values are released one at a time.
    Ref holder{KvTuple_New(n)};
    for (Kv_ssize_t i = 0; i < n; i++) {
        // The pending exception is set aside for each item because makeValue may raise its own
        // error, which is then cleared before the first one is put back.
        KvObject *exc = KvErr_GetRaisedException();
        KvObject *w = makeValue(p_format, va);
        KvErr_Clear();
        if (exc) KvErr_SetRaisedException(exc);
        if (w == nullptr) continue;
        if (holder)
            KvTuple_SET_ITEM(holder.get(), i, w);
        else
            Kv_DECREF(w);
    }
    if (holder) {
        // unfilled slots must not be read by the tuple's deallocator
        for (Kv_ssize_t i = 0; i < n; i++)
            if (KvTuple_GET_ITEM(holder.get(), i) == nullptr) KvTuple_SET_ITEM(holder.get(), i, Kv_NEWREF(Kv_None));
    }
    holder.reset();
    // Moving past the closer lets an enclosing group go on reading at its own next unit.
    checkEnd(p_format, endchar);
}

// Builds a list or tuple from n units and then consumes the closer. A negative n means the count
// failed and its error is already set.
KvObject *makeSequence(const char **p_format, va_list *va, char endchar, Kv_ssize_t n, bool list) {
    if (n < 0) return nullptr;
    Ref v{list ? KvList_New(n) : KvTuple_New(n)};
    if (!v) {
        ignoreItems(p_format, va, endchar, n);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *w = makeValue(p_format, va);
        if (w == nullptr) {
            // The failed unit has been read already, so n - i - 1 remain: with n = 4 and a failure
            // at i = 1, two more are consumed.
            ignoreItems(p_format, va, endchar, n - i - 1);
            if (!list) {
                // Slots from i onwards are still empty; they get None before v goes out of scope
                // and the tuple is destroyed.
                for (Kv_ssize_t j = i; j < n; j++) KvTuple_SET_ITEM(v.get(), j, Kv_NEWREF(Kv_None));
            }
            return nullptr;
        }
        // Either branch passes the reference in w to the container, which is why w is not released
        // afterwards.
        if (list) {
            if (KvList_SetItem(v.get(), i, w) < 0) return nullptr;
        } else {
            KvTuple_SET_ITEM(v.get(), i, w);
        }
    }
    if (!checkEnd(p_format, endchar)) return nullptr;
    return v.release();
}

// Keys and values are counted as separate units, with ':' and ',' as mere separators: "{s:i,s:i}"
// gives n = 4 and the loop runs for i = 0 and i = 2.
KvObject *makeDict(const char **p_format, va_list *va, Kv_ssize_t n) {
    if (n < 0) return nullptr;
    // An odd count leaves a key without a value, as in "{s:i,s}" with n = 3. The error is set
    // first because ignoreItems keeps a pending exception while it consumes the arguments.
    if (n % 2) {
        KvErr_SetString(KvExc_SystemError, "Bad dict format");
        ignoreItems(p_format, va, '}', n);
        return nullptr;
    }
    Ref d{KvDict_New()};
    if (!d) {
        ignoreItems(p_format, va, '}', n);
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < n; i += 2) {
        Ref k{makeValue(p_format, va)};
        if (!k) {
            // The key was read but its value was not, so that value is part of the rest: n = 4 and
            // i = 2 leaves 1.
            ignoreItems(p_format, va, '}', n - i - 1);
            return nullptr;
        }
        Ref v{makeValue(p_format, va)};
        if (!v || KvDict_SetItem(d.get(), k.get(), v.get()) < 0) {
            // Both halves of the pair were read by now. With n = 4 and i = 2 nothing is left, but
            // the call still moves past the '}'.
            ignoreItems(p_format, va, '}', n - i - 2);
            return nullptr;
        }
    }
    if (!checkEnd(p_format, '}')) return nullptr;
    return d.release();
}

// A null pointer gives None whatever the length, and a negative length means the text ends at its
// NUL. 'y' makes bytes and the other codes decode UTF-8: "abc" with n = 2 gives "ab", with n = -1
// all three letters.
KvObject *makeText(char c, const char *str, Kv_ssize_t n) {
    if (str == nullptr) Kv_RETURN_NONE;
    if (n < 0) n = static_cast<Kv_ssize_t>(strlen(str));
    if (c == 'y') {
        return KvBytes_FromStringAndSize(str, n);
    }
    return KvUnicode_DecodeUTF8(str, n, nullptr);
}

// Reads one unit from the format with the arguments it needs and returns a new reference, or null
// with an exception set. Groups recurse through makeSequence and makeDict, and both pointers are
// shared so that reading continues where the nested call stopped.
KvObject *makeValue(const char **p_format, va_list *va) {
    for (;;) {
        // The pointer moves on before the switch, so for a group the count below starts just
        // inside the opening bracket.
        char c = *(*p_format)++;
        switch (c) {
        case '(': return makeSequence(p_format, va, ')', countFormatItems(*p_format, ')'), false);
        case '[': return makeSequence(p_format, va, ']', countFormatItems(*p_format, ']'), true);
        case '{': return makeDict(p_format, va, countFormatItems(*p_format, '}'));
        // Variadic calls promote char and short to int, so the narrow codes have to be read as
        // int.
        case 'b':
        case 'B':
        case 'h':
        case 'H':
        case 'i':
        case 'l': return KvLong_FromLong(static_cast<Kv_long>(va_arg(*va, int)));
        case 'I':
        case 'k': return KvLong_FromUnsignedLong(va_arg(*va, unsigned int));
        case 'L': return KvLong_FromLongLong(va_arg(*va, long long));
        case 'K': return KvLong_FromUnsignedLongLong(va_arg(*va, unsigned long long));
        case 'n': return KvLong_FromSsize_t(va_arg(*va, Kv_ssize_t));
        case 'c': {
            char byte = static_cast<char>(va_arg(*va, int));
            // The explicit length 1 keeps a zero byte as a one-byte result, where strlen would
            // find nothing.
            return makeText('y', &byte, 1);
        }
        case 'C': return KvUnicode_FromOrdinal(static_cast<Kv_UCS4>(va_arg(*va, int)));
        case 'd':
        // A float argument reaches a variadic function as double, so both codes read the same
        // type.
        case 'f': return KvFloat_FromDouble(va_arg(*va, double));
        case 'D': {
            // The complex value is passed by address and read here, so the pointer must be valid
            // during the call.
            const KvComplexValue *value = va_arg(*va, const KvComplexValue *);
            return KvComplex_FromCComplex(*value);
        }
        case 'p': return Kv_NEWREF(va_arg(*va, int) ? Kv_True : Kv_False);
        case 's':
        case 'z':
        case 'U':
        case 'y': {
            const char *str = va_arg(*va, const char *);
            Kv_ssize_t n = -1;
            if (**p_format == '#') {
                ++*p_format;
                // The length must be passed as Kv_ssize_t; a plain int could be read with the
                // wrong size. It is taken before the null test in makeText, so a null string still
                // uses up both arguments.
                n = va_arg(*va, Kv_ssize_t);
            }
            return makeText(c, str, n);
        }
        case 'u': {
            const Kv_wchar *w = va_arg(*va, const Kv_wchar *);
            Kv_ssize_t n = -1;
            if (**p_format == '#') {
                ++*p_format;
                n = va_arg(*va, Kv_ssize_t);
            }
            // Tested after the optional length was read, to keep the argument list in step.
            if (w == nullptr) Kv_RETURN_NONE;
            if (n < 0) {
                n = 0;
                while (w[n]) n++;
            }
            return KvUnicode_FromWideChar(w, n);
        }
        case 'N':
        case 'S':
        case 'O': {
            if (**p_format == '&') {
                // Two arguments belong to this unit, the converter first and its argument second.
                // The converter's result is returned unchanged, so a null from it counts as a
                // failed unit.
                BuildConverter convert = va_arg(*va, BuildConverter);
                void *arg = va_arg(*va, void *);
                ++*p_format;
                return convert(arg);
            }
            KvObject *v = va_arg(*va, KvObject *);
            if (v != nullptr) {
                // "N" hands over the caller's reference, while "O" and "S" borrow the object and
                // need one of their own.
                if (c != 'N') Kv_INCREF(v);
            } else if (!KvErr_Occurred()) {
                KvErr_SetString(KvExc_SystemError, "NULL object passed to Kv_BuildValue");
            }
            return v;
        }
        case ':':
        case ',':
        case ' ':
        case '\t': break;
        default:
            KvErr_SetString(KvExc_SystemError, "bad format char passed to Kv_BuildValue");
            return nullptr;
        }
    }
}

// The number of top-level units decides the shape: "" gives None, "i" a bare int, "ii" a tuple of
// two and "(i)" a tuple of one.
KvObject *vaBuildValue(const char *format, va_list va) {
    Kv_ssize_t n = countFormatItems(format, '\0');
    if (n < 0) return nullptr;
    if (n == 0) Kv_RETURN_NONE;
    va_list lva;
    // The helpers advance the list through a pointer. On platforms where va_list is an array type,
    // the address of the parameter would have the wrong type, so a local copy is used.
    va_copy(lva, va);
    const char *f = format;
    KvObject *result = n == 1 ? makeValue(&f, &lva) : makeSequence(&f, &lva, '\0', n, false);
    va_end(lva);
    return result;
}

/// ImportError "<name>: <text>" (or just the text without a name).
int abiError(const char *module_name, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    Ref text{KvUnicode_FromFormatV(fmt, va)};
    va_end(va);
    // The formatting error stays pending instead of the ImportError.
    if (!text) return -1;
    Ref message;
    if (module_name != nullptr)
        message.reset(KvUnicode_FromFormat("%s: %U", module_name, text.get()));
    else
        message = std::move(text);
    if (!message) return -1;
    KvErr_SetObject(KvExc_ImportError, message.get());
    // The constant -1 lets KvABIInfo_Check return the result of this call directly.
    return -1;
}

}  // namespace
}  // namespace kv

extern "C" {

KvObject *Kv_VaBuildValue(const char *format, va_list va) noexcept { return kv::vaBuildValue(format, va); }
// Same builder as the plain name, because "#" lengths are read as Kv_ssize_t in both.
KvObject *_Kv_VaBuildValue_SizeT(const char *format, va_list va) noexcept { return kv::vaBuildValue(format, va); }

KvObject *Kv_BuildValue(const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *r = kv::vaBuildValue(format, va);
    va_end(va);
    return r;
}

KvObject *_Kv_BuildValue_SizeT(const char *format, ...) noexcept {
    va_list va;
    va_start(va, format);
    KvObject *r = kv::vaBuildValue(format, va);
    va_end(va);
    return r;
}

// Builds the values into an array instead of a tuple. The caller must provide at least five slots,
// owns the references on success, and must free the result with KvMem_Free when it differs from
// small_stack. The count stays 0 on failure.
KvObject **_Kv_VaBuildStack(KvObject **small_stack, const char *format, va_list va, Kv_ssize_t *p_nargs) noexcept {
    Kv_ssize_t n = kv::countFormatItems(format, '\0');
    *p_nargs = 0;
    if (n < 0) return nullptr;
    if (n == 0) return small_stack;
    KvObject **stack = small_stack;
    if (n > 5) {
        // Keeps the byte count of the allocation from wrapping round.
        if (static_cast<size_t>(n) > SIZE_MAX / sizeof(KvObject *)) {
            KvErr_NoMemory();
            return nullptr;
        }
        stack = static_cast<KvObject **>(KvMem_Malloc(static_cast<size_t>(n) * sizeof(KvObject *)));
        if (stack == nullptr) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    va_list lva;
    va_copy(lva, va);
    const char *f = format;
    Kv_ssize_t built = 0;
    bool ok = true;
    for (; built < n; built++) {
        KvObject *v = kv::makeValue(&f, &lva);
        if (v == nullptr) {
            // The failed unit is used up, so n - built - 1 remain to be consumed.
            kv::ignoreItems(&f, &lva, '\0', n - built - 1);
            ok = false;
            break;
        }
        stack[built] = v;
    }
    if (ok && !kv::checkEnd(&f, '\0')) ok = false;
    va_end(lva);
    if (!ok) {
        // Slots below built hold references and the others were not written. When just the end
        // check failed, built equals n and all are released.
        for (Kv_ssize_t i = 0; i < built; i++) Kv_DECREF(stack[i]);
        if (stack != small_stack) KvMem_Free(stack);
        return nullptr;
    }
    *p_nargs = n;
    return stack;
}

// Stores value under name without taking over the caller's reference. A null value is accepted as
// the result of a failed constructor, whose pending exception is then kept.
int KvModule_AddObjectRef(KvObject *mod, const char *name, KvObject *value) noexcept {
    if (mod == nullptr || !KvModule_Check(mod)) {
        KvErr_SetString(KvExc_TypeError, "KvModule_AddObjectRef() first argument must be a module");
        return -1;
    }
    if (value == nullptr) {
        if (!KvErr_Occurred())
            KvErr_SetString(KvExc_SystemError,
                            "KvModule_AddObjectRef() must be called with an exception raised if value is NULL");
        return -1;
    }
    KvObject *dict = KvModule_GetDict(mod);
    if (dict == nullptr) {
        // the name normally lives in the dict; the cached one outlives it
        KvObject *cached = reinterpret_cast<KvModuleObject *>(mod)->cached_name;
        const char *modname = cached ? KvUnicode_AsUTF8(cached) : nullptr;
        // Drops errors left by the dict or name lookup before the final one is formatted.
        KvErr_Clear();
        KvErr_Format(KvExc_SystemError, "module '%s' has no __dict__", modname ? modname : "?");
        return -1;
    }
    return KvDict_SetItemString(dict, name, value);
}

// Consumes value on success and on failure, null included, so callers can pass a freshly made
// object without checking it.
int KvModule_Add(KvObject *mod, const char *name, KvObject *value) noexcept {
    int rc = KvModule_AddObjectRef(mod, name, value);
    Kv_XDECREF(value);
    return rc;
}

// Consumes the reference on success alone; after -1 the caller still owns value and has to release
// it.
int KvModule_AddObject(KvObject *mod, const char *name, KvObject *value) noexcept {
    int rc = KvModule_AddObjectRef(mod, name, value);
    if (rc == 0) Kv_DECREF(value);
    return rc;
}

int KvModule_AddIntConstant(KvObject *mod, const char *name, Kv_long value) noexcept {
    return KvModule_Add(mod, name, KvLong_FromLong(value));
}

int KvModule_AddStringConstant(KvObject *mod, const char *name, const char *value) noexcept {
    return KvModule_Add(mod, name, KvUnicode_FromString(value));
}

// Readies the type if it has no dict yet, then adds it under the part of tp_name after the last
// dot: "pkg.mod.Point" is stored as "Point".
int KvModule_AddType(KvObject *mod, KvTypeObject *type) noexcept {
    if (_KvType_PeekDict(type) == nullptr && KvType_Ready(type) < 0) return -1;
    const char *name = type->tp_name;
    const char *dot = strrchr(name, '.');
    if (dot != nullptr) name = dot + 1;
    return KvModule_AddObjectRef(mod, name, reinterpret_cast<KvObject *>(type));
}

// Argument converter returning 1 for success and 0 with an exception set. None leaves *result
// untouched, so the caller must store its default there first.
int _Kv_convert_optional_to_ssize_t(KvObject *obj, void *result) noexcept {
    if (obj == Kv_None) return 1;
    KvNumberSuite *nb = KV_TYPE(obj)->tp_as_num;
    if (nb == nullptr || nb->nb_index == nullptr) {
        KvErr_Format(KvExc_TypeError, "argument should be integer or None, not '%.200s'", KV_TYPE(obj)->tp_name);
        return 0;
    }
    Kv_ssize_t v = KvNumber_AsSsize_t(obj, KvExc_OverflowError);
    // -1 is also a legitimate value, so the pending exception decides.
    if (v == -1 && KvErr_Occurred()) return 0;
    *static_cast<Kv_ssize_t *>(result) = v;
    return 1;
}

int _Kv_convert_optional_to_non_negative_ssize_t(KvObject *obj, void *result) noexcept {
    Kv_ssize_t v = -1;
    // None has to be caught here: the inner converter would leave v at -1, which would then be
    // rejected as negative.
    if (obj == Kv_None) return 1;
    if (!_Kv_convert_optional_to_ssize_t(obj, &v)) return 0;
    if (v < 0) {
        KvErr_SetString(KvExc_ValueError, "argument cannot be negative");
        return 0;
    }
    *static_cast<Kv_ssize_t *>(result) = v;
    return 1;
}

// Returns 0 when the record is acceptable and -1 with ImportError otherwise. A major version of 0
// skips the remaining checks, and an abi_version of 0 skips the version comparisons.
int KvABIInfo_Check(const KvABIInfo *info, const char *module_name) noexcept {
    if (info == nullptr) return kv::abiError(module_name, "NULL KvABIInfo");
    if (info->abiinfo_major_version == 0) return 0;
    if (info->abiinfo_major_version > 1) return kv::abiError(module_name, "KvABIInfo version too high");
    uint32_t abi = info->abi_version;
    uint16_t flags = info->flags;
    if ((flags & KvABIInfo_INTERNAL) && abi != 0 && abi != KV_VERSION_HEX)
        return kv::abiError(module_name, "incompatible internal ABI (0x%x != 0x%x)", abi, KV_VERSION_HEX);
    // The top byte is the major version and the next one the minor: 0x030E0000 reads as 3.14.
    int major = static_cast<int>(abi >> 24);
    int minor = static_cast<int>((abi >> 16) & 0xFF);
    if (flags & KvABIInfo_STABLE) {
        if (abi != 0) {
            // Shifting out the low 16 bits compares major and minor alone. Stable builds may range
            // from 3.2 to 3.16.
            if ((abi >> 16) > 0x0310u)
                return kv::abiError(module_name, "incompatible future stable ABI version (%d.%d)", major, minor);
            if (abi < 0x03020000u)
                return kv::abiError(module_name, "invalid stable ABI version (%d.%d)", major, minor);
        }
        if (flags & KvABIInfo_INTERNAL) return kv::abiError(module_name, "cannot use both internal and stable ABI");
    } else if (abi != 0 && (abi >> 16) != 0x0310u) {
        return kv::abiError(module_name, "incompatible ABI version (%d.%d)", major, minor);
    }
    // Setting both flags passes; the free-threaded flag without the GIL flag is refused.
    if ((flags & KvABIInfo_FREETHREADED) && !(flags & KvABIInfo_GIL))
        return kv::abiError(module_name, "only compatible with free-threaded Tolvane");
    return 0;
}

}  // extern "C"
