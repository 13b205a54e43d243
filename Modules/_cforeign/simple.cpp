// Modules/_cforeign/simple.cpp: simple types, one scalar native value each, chosen by the
// one-letter code in `_type_`: their metatype (storage record, buffer format, the
// byte-swapped twin class), their instances and how they convert call arguments.

#include "cforeign.h"
#include "internal/eval_entry.h"

#include <string.h>

namespace kv::cforeign {
namespace {

// Casts without a check, so op must already be known to be a cforeign data instance.
CDataObject *asCData(KvObject *op) noexcept { return reinterpret_cast<CDataObject *>(op); }

// Builds the argument record for an existing instance. The tag skips the byte-order mark at the
// front of the format, so "<i" gives "i", and at most 16 bytes of the value are copied. Both the
// tag and arg_ffi_type point into the class's storage record rather than at copies. The reference
// in obj keeps the instance alive, and through it the class that owns them.
CArgObject *simpleParam(ForeignState *st, KvObject *instance) noexcept {
    StgInfo *info = stginfoOfObject(st, instance);
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = info->format ? info->format + 1 : "";
    param->arg_ffi_type = &info->ffi;
    memcpy(&param->value, asCData(instance)->data,
           static_cast<size_t>(info->size < 16 ? info->size : 16));
    param->obj = Kv_NewRef(instance);
    return param;
}

// Makes a pointer argument by letting the setter for the code write into the record's own value.
// The setter hands back an object that has to outlive the written pointer, and the record takes
// that reference over as obj. The tag is stored as a bare pointer, so callers pass string
// literals.
KvObject *paramWithSetter(ForeignState *st, const char *tag, char code, KvObject *value, int64_t size) noexcept {
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = tag;
    param->arg_ffi_type = &ffi_type_pointer;
    KvObject *keep = formatSetter(code)(&param->value, value, size);
    if (!keep) {
        Kv_DECREF(param);
        return nullptr;
    }
    param->obj = keep;
    return reinterpret_cast<KvObject *>(param);
}

// Retries a conversion with the object's `_as_parameter_`, calling back into the converter that
// asked. Callers must read *found before the result: false means there is no such attribute and no
// error is set, so the caller raises its own; true with null means an error is already raised and
// must be passed on.
KvObject *viaAsParameter(KvObject *cls, KvObject *value, KvObject *(*again)(KvObject *, KvObject *),
                         bool *found) noexcept {
    KvObject *asParam = nullptr;
    *found = false;
    if (KvObject_GetOptionalAttrString(value, "_as_parameter_", &asParam) < 0) {
        *found = true;
        return nullptr;
    }
    if (!asParam) return nullptr;
    *found = true;
    Ref holder{asParam};
    // An `_as_parameter_` may lead to another object with the same attribute, or back to itself.
    // The recursion guard turns such a cycle into an exception instead of exhausting the native
    // stack.
    if (Kv_EnterRecursiveCall(" while processing _as_parameter_")) return nullptr;
    KvObject *result = again(cls, asParam);
    Kv_LeaveRecursiveCall();
    return result;
}

// The general converter, tried in a fixed order: an instance of the class passes through
// unchanged, then the setter tries the value, then `_as_parameter_` is followed. If all of them
// fail, the setter's own error is the one reported.
KvObject *simpleFromParam(KvObject *cls, KvObject *value) noexcept {
    int isInst = KvObject_IsInstance(value, cls);
    if (isInst < 0) return nullptr;
    if (isInst) return Kv_NewRef(value);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    StgInfo *info = stginfoOfType(st, cls);
    if (!info) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    // A call argument travels in native byte order whatever the class stores, so the code's
    // plain setter fills it even for a byte-swapped class.
    const char *code = info->item_type && KvUnicode_Check(info->item_type)
                           ? KvUnicode_AsUTF8AndSize(info->item_type, nullptr)
                           : nullptr;
    // A null code has two causes. Without a string item_type no error is pending and the class's
    // own setter serves below; a failed text conversion leaves an error that must end the call
    // here.
    if (!code && KvErr_Occurred()) return nullptr;
    const FieldFormat *fmt = code ? formatLookup(code) : nullptr;
    Setter setter = fmt ? fmt->setter : info->setter;
    CArgObject *param = newCallParam(st);
    if (!param) return nullptr;
    param->tag = info->format ? info->format + 1 : "";
    param->arg_ffi_type = &info->ffi;
    KvObject *keep = setter ? setter(&param->value, value, info->size) : nullptr;
    if (keep) {
        param->obj = keep;
        return reinterpret_cast<KvObject *>(param);
    }
    Kv_DECREF(param);
    // The setter's error is taken aside because the attribute lookup that follows must not run
    // with an exception pending. It is dropped if `_as_parameter_` exists, whatever that
    // conversion gives, and raised again at the end if it does not.
    KvObject *held = KvErr_GetRaisedException();
    bool found;
    KvObject *result = viaAsParameter(cls, value, simpleFromParam, &found);
    if (found) {
        Kv_XDECREF(held);
        return result;
    }
    // Nothing is held when there was no setter to try, and then a plain TypeError is raised so
    // that null is not returned without an exception.
    if (held) KvErr_SetRaisedException(held);
    else KvErr_SetString(KvExc_TypeError, "wrong type");
    return nullptr;
}

// Tells whether obj is an array or pointer whose items use the given setter. Comparing setter
// functions rather than classes also accepts items of a subclass, since the setter is chosen by
// the type code.
bool itemSetterIs(ForeignState *st, KvObject *obj, Setter setter) noexcept {
    // This test has to come first: for arrays and pointers item_type is a class, while for simple
    // types it is the code string, which stginfoOfType could not look up as a type.
    if (!KvType_IsSubtype(KV_TYPE(obj), st->array_base) && !KvType_IsSubtype(KV_TYPE(obj), st->pointer_base))
        return false;
    StgInfo *info = stginfoOfObject(st, obj);
    if (!info || !info->item_type) return false;
    StgInfo *item = stginfoOfType(st, info->item_type);
    return item && item->setter == setter;
}

// Shared converter for the two text pointer classes; wide selects str with code Z, otherwise bytes
// with code z. None is handed back as itself, and arrays, pointers and argument records are
// accepted only when their items are characters of the matching width. The other text type is not
// converted: a str given to the narrow class ends in the TypeError unless it carries an
// `_as_parameter_`.
KvObject *textPtrFromParam(KvObject *cls, KvObject *value, bool wide) noexcept {
    if (value == Kv_None) return Kv_NewRef(Kv_None);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    if (wide ? KvUnicode_Check(value) : KvBytes_Check(value))
        return paramWithSetter(st, wide ? "Z" : "z", wide ? 'Z' : 'z', value, 0);
    int isInst = KvObject_IsInstance(value, cls);
    if (isInst < 0) return nullptr;
    if (isInst) return Kv_NewRef(value);
    Setter charSetter = formatSetter(wide ? 'u' : 'c');
    if (itemSetterIs(st, value, charSetter)) return Kv_NewRef(value);
    // An argument record made earlier is accepted if the object it refers to is a single character
    // of the right width, recognised again by its setter.
    if (KV_IS_TYPE(value, st->carg_type)) {
        auto *param = reinterpret_cast<CArgObject *>(value);
        StgInfo *info = param->obj ? stginfoOfObject(st, param->obj) : nullptr;
        if (info && info->setter == charSetter) return Kv_NewRef(value);
    }
    bool found;
    // The retry callback is a plain function pointer, so these lambdas cannot capture wide. Each
    // one fixes the flag as a constant instead.
    KvObject *result = viaAsParameter(cls, value, wide ? [](KvObject *c, KvObject *v) {
        return textPtrFromParam(c, v, true);
    } : [](KvObject *c, KvObject *v) { return textPtrFromParam(c, v, false); }, &found);
    if (found) return result;
    KvErr_Format(KvExc_TypeError,
                 wide ? "'%.200s' object cannot be interpreted as cforeign.c_wchar_p"
                      : "'%.200s' object cannot be interpreted as cforeign.c_char_p",
                 KV_TYPE(value)->tp_name);
    return nullptr;
}

KvObject *charPtrFromParam(KvObject *cls, KvObject *value) noexcept { return textPtrFromParam(cls, value, false); }
KvObject *widePtrFromParam(KvObject *cls, KvObject *value) noexcept { return textPtrFromParam(cls, value, true); }

// The most permissive of the pointer converters: besides None and its own instances it takes
// integers as addresses, bytes, str, arrays and pointers of whatever item type, function pointers
// and the text pointer instances. What is already usable is returned as a new reference to itself;
// the rest becomes a fresh argument record.
KvObject *voidPtrFromParam(KvObject *cls, KvObject *value) noexcept {
    if (value == Kv_None) return Kv_NewRef(Kv_None);
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(cls));
    if (!st) return nullptr;
    if (KvLong_Check(value)) {
        CArgObject *param = newCallParam(st);
        if (!param) return nullptr;
        param->tag = "P";
        param->arg_ffi_type = &ffi_type_pointer;
        KvObject *keep = formatSetter('P')(&param->value, value, sizeof(void *));
        if (!keep) {
            Kv_DECREF(param);
            return nullptr;
        }
        param->obj = keep;
        return reinterpret_cast<KvObject *>(param);
    }
    if (KvBytes_Check(value)) return paramWithSetter(st, "z", 'z', value, 0);
    if (KvUnicode_Check(value)) return paramWithSetter(st, "Z", 'Z', value, 0);
    int isInst = KvObject_IsInstance(value, cls);
    if (isInst < 0) return nullptr;
    if (isInst) return Kv_NewRef(value);
    if (KvType_IsSubtype(KV_TYPE(value), st->array_base) || KvType_IsSubtype(KV_TYPE(value), st->pointer_base))
        return Kv_NewRef(value);
    // Only a record whose tag is exactly "P" passes, such as the ones this converter builds for
    // integers and function pointers.
    if (KV_IS_TYPE(value, st->carg_type) && strcmp(reinterpret_cast<CArgObject *>(value)->tag, "P") == 0)
        return Kv_NewRef(value);
    // funcptr_base is tested for null before it is used as a base class. What goes into the record
    // is the address stored in the instance's memory, not the address of that memory, and obj
    // keeps the function object alive for as long as the record exists.
    if (st->funcptr_base && KvType_IsSubtype(KV_TYPE(value), st->funcptr_base)) {
        CArgObject *param = newCallParam(st);
        if (!param) return nullptr;
        param->tag = "P";
        param->arg_ffi_type = &ffi_type_pointer;
        memcpy(&param->value.p, asCData(value)->data, sizeof(void *));
        param->obj = Kv_NewRef(value);
        return reinterpret_cast<KvObject *>(param);
    }
    if (isCData(st, value)) {
        StgInfo *info = stginfoOfObject(st, value);
        // item_type is a string only for simple types, so this check keeps other data objects,
        // whose item_type may be a class, from being read as a code.
        if (info && info->item_type && KvUnicode_Check(info->item_type)) {
            const char *code = KvUnicode_AsUTF8AndSize(info->item_type, nullptr);
            if (code && (code[0] == 'z' || code[0] == 'Z')) {
                CArgObject *param = newCallParam(st);
                if (!param) return nullptr;
                param->tag = "Z";
                param->arg_ffi_type = &ffi_type_pointer;
                // As with function pointers, the pointer held by the instance is passed on.
                // Passing the address of the instance's data instead would hand over a pointer to
                // a pointer.
                memcpy(&param->value.p, asCData(value)->data, sizeof(void *));
                param->obj = Kv_NewRef(value);
                return reinterpret_cast<KvObject *>(param);
            }
        }
    }
    bool found;
    KvObject *result = viaAsParameter(cls, value, voidPtrFromParam, &found);
    if (found) return result;
    KvErr_Format(KvExc_TypeError, "'%.200s' object cannot be interpreted as cforeign.c_void_p",
                 KV_TYPE(value)->tp_name);
    return nullptr;
}

// A class method descriptor refers to its entry rather than copying it, so these entries have
// static storage and outlive the descriptors that simpleMetaInit creates from them.
KvMethodEntry charPtrFromParamEntry = {"from_param", KV_CFUNC(charPtrFromParam), METH_ONEARG, nullptr};
KvMethodEntry widePtrFromParamEntry = {"from_param", KV_CFUNC(widePtrFromParam), METH_ONEARG, nullptr};
KvMethodEntry voidPtrFromParamEntry = {"from_param", KV_CFUNC(voidPtrFromParam), METH_ONEARG, nullptr};

// Returns a new KvMem block holding the prefix, the code and the terminator. For the code "i", n
// is 1, so 3 bytes are allocated and the copy of n + 1 bytes brings the terminator along: "<i".
// The caller owns the block and releases it with KvMem_Free.
char *makeFormat(char prefix, const char *code) noexcept {
    size_t n = strlen(code);
    auto *text = static_cast<char *>(KvMem_Malloc(n + 2));
    if (!text) {
        KvErr_NoMemory();
        return nullptr;
    }
    text[0] = prefix;
    memcpy(text + 1, code, n + 1);
    return text;
}

// The byte-swapped twin: the same class statement under the name with "_be", its record
// filled here because the metatype's initialiser does not run for it.
KvObject *makeTwin(ForeignState *st, KvObject *cls, KvObject *args, KvObject *kwargs, const FieldFormat *fmt,
                   KvObject *code) noexcept {
    Ref name{KvUnicode_Concat(KvTuple_GET_ITEM(args, 0), st->byte_swap_suffix)};
    if (!name) return nullptr;
    // args is the name, bases and namespace triple of a class statement; only the name changes, so
    // the twin has the same bases and attributes as the class.
    Ref twinArgs{KvTuple_Pack(3, name.get(), KvTuple_GET_ITEM(args, 1), KvTuple_GET_ITEM(args, 2))};
    if (!twinArgs) return nullptr;
    KvTypeObject *meta = KV_TYPE(cls);
    Ref twin{meta->tp_new(meta, twinArgs.get(), kwargs)};
    if (!twin) return nullptr;
    StgInfo *info = stginfoInit(st, reinterpret_cast<KvTypeObject *>(twin.get()));
    if (!info) return nullptr;
    // Size, alignment and libffi record equal those of the plain class; only the accessors differ.
    // The format stays unset here, and simpleMetaInit fills it in once the twin is linked.
    info->ffi = *fmt->pffi;
    info->align = fmt->pffi->alignment;
    info->size = static_cast<int64_t>(fmt->pffi->size);
    info->length = 0;
    info->setter = fmt->setter_swapped;
    info->getter = fmt->getter_swapped;
    info->item_type = Kv_NewRef(code);
    return twin.release();
}

// Runs for each new simple class. It reads and checks `_type_`, fills the storage record from the
// matching table entry, gives pointer classes their own from_param and finally creates the
// byte-swapped twin. The ordinary type initialiser goes first, and each later failure returns -1
// with an exception set.
int simpleMetaInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    if (KvType_Type.tp_init(self, args, kwargs) < 0) return -1;
    ForeignState *st = stateOfClass(reinterpret_cast<KvTypeObject *>(self));
    if (!st) return -1;
    KvObject *code = nullptr;
    if (KvObject_GetOptionalAttrString(self, "_type_", &code) < 0) return -1;
    if (!code) {
        KvErr_SetString(KvExc_AttributeError, "class must define a '_type_' attribute");
        return -1;
    }
    Ref codeRef{code};
    if (!KvUnicode_Check(code)) {
        KvErr_SetString(KvExc_TypeError, "class must define a '_type_' string attribute");
        return -1;
    }
    const char *text = KvUnicode_AsUTF8AndSize(code, nullptr);
    if (!text) return -1;
    const FieldFormat *fmt = formatLookup(text);
    if (!fmt) {
        KvErr_Format(KvExc_AttributeError,
                     "class must define a '_type_' attribute which must be\none of these characters: '%s'.\n",
                     simpleTypeCodes);
        return -1;
    }
    auto *type = reinterpret_cast<KvTypeObject *>(self);
    StgInfo *info = stginfoInit(st, type);
    if (!info) return -1;
    // The libffi record is copied by value, so each class has its own and arg_ffi_type can point
    // at it.
    info->ffi = *fmt->pffi;
    info->align = fmt->pffi->alignment;
    info->size = static_cast<int64_t>(fmt->pffi->size);
    info->length = 0;
    info->setter = fmt->setter;
    info->getter = fmt->getter;
    if (!(info->format = makeFormat('<', text))) return -1;
    info->param_maker = simpleParam;
    // The reference moves into the record only after the format was allocated; until then codeRef
    // still releases it on an early return. From here on the record keeps the string alive, and
    // text, which points into that string, stays valid below.
    info->item_type = codeRef.release();
    // Only classes directly below the simple base get the entry in their own dict. Classes derived
    // from those find it by ordinary inheritance, and it takes precedence over the metatype's
    // general from_param.
    if (type->tp_base == st->simple_base) {
        KvMethodEntry *entry = nullptr;
        switch (text[0]) {
            case 'O': case 'X': case 's': info->flags |= STGFLAG_POINTER; break;
            case 'P': info->flags |= STGFLAG_POINTER; entry = &voidPtrFromParamEntry; break;
            case 'Z':
                // Only the one-character code counts as the wide text pointer. A longer code that
                // merely begins with Z gets neither the pointer flag nor the special converter.
                if (text[1] == '\0') {
                    info->flags |= STGFLAG_POINTER;
                    entry = &widePtrFromParamEntry;
                }
                break;
            case 'z': info->flags |= STGFLAG_POINTER; entry = &charPtrFromParamEntry; break;
            default: break;
        }
        if (entry) {
            Ref method{KvDescr_NewClassMethod(type, entry)};
            if (!method) return -1;
            Ref name{KvUnicode_InternFromString("from_param")};
            if (!name || KvDict_SetItem(_KvType_GetDict(type), name.get(), method.get()) < 0) return -1;
            // The dict was written directly rather than through attribute assignment, so cached
            // lookups for the class have to be invalidated by hand.
            KvType_Modified(type);
        }
    }
    // Twins are made only under the exact metatype, not a subclass of it, and only for codes whose
    // table entry has both swapped accessors.
    if (KV_TYPE(self) == st->simple_meta && fmt->setter_swapped && fmt->getter_swapped) {
        Ref twin{makeTwin(st, self, args, kwargs, fmt, info->item_type)};
        if (!twin) return -1;
        // The two classes are linked both ways, and each also names itself for its own byte order,
        // so either attribute can be followed from either class. The plain class is the
        // little-endian one, which matches the '<' in its format.
        if (KvObject_SetAttrString(self, "__ctype_be__", twin.get()) < 0 ||
            KvObject_SetAttrString(self, "__ctype_le__", self) < 0 ||
            KvObject_SetAttrString(twin.get(), "__ctype_le__", self) < 0 ||
            KvObject_SetAttrString(twin.get(), "__ctype_be__", twin.get()) < 0)
            return -1;
        StgInfo *twinInfo = stginfoOfType(st, twin.get());
        // The twin's format reuses the code after the mark, so "<i" on the class becomes ">i" on
        // the twin.
        if (!(twinInfo->format = makeFormat('>', info->format + 1))) return -1;
    }
    return 0;
}

KvObject *simpleFromParamMethod(KvObject *cls, KvObject *value) noexcept { return simpleFromParam(cls, value); }

KvMethodEntry simpleMetaMethods[] = {
    {"from_param", KV_CFUNC(simpleFromParamMethod), METH_ONEARG,
     "Convert a Kavrel object into a function call parameter."},
    {nullptr, nullptr, 0, nullptr},
};

// Six slots: the from_param entry, the four shared constructors and the terminator.
// simpleSetupMethods fills them at run time.
KvMethodEntry simpleMethods[6];

KvSlotEntry simpleMetaSlots[] = {
    {Kv_tp_init, reinterpret_cast<void *>(simpleMetaInit)},
    {Kv_tp_methods, simpleMethods},
    {Kv_tp_doc, const_cast<char *>("metatype for the KvCSimpleType Objects")},
    {0, nullptr},
};

// ---- instances ----

int simpleInit(KvObject *self, KvObject *args, KvObject *) noexcept {
    KvObject *value = nullptr;
    if (!KvArg_UnpackTuple(args, "__init__", 0, 1, &value)) return -1;
    if (!value) return 0;
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    StgInfo *info = stginfoOfObject(st, self);
    if (!info || !info->setter) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return -1;
    }
    KvObject *keep = info->setter(asCData(self)->data, value, info->size);
    if (!keep) return -1;
    // Some setters store a pointer into the Kavrel object, for example into the buffer of a bytes
    // object. Recording the object the setter returned under index 0 keeps that buffer alive as
    // long as the instance needs it.
    return cdataKeepRef(asCData(self), 0, keep);
}

KvObject *valueGet(KvObject *self, void *) noexcept {
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    StgInfo *info = stginfoOfObject(st, self);
    if (!info || !info->getter) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return nullptr;
    }
    return info->getter(asCData(self)->data, info->size);
}

// A null value is how the runtime asks for deletion. That is refused because the memory always
// holds some value.
int valueSet(KvObject *self, KvObject *value, void *) noexcept {
    if (!value) {
        KvErr_Format(KvExc_AttributeError, "attribute 'value' of '%.100s' objects cannot be deleted",
                     KV_TYPE(self)->tp_name);
        return -1;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return -1;
    StgInfo *info = stginfoOfObject(st, self);
    if (!info || !info->setter) {
        KvErr_SetString(KvExc_TypeError, "abstract class");
        return -1;
    }
    KvObject *keep = info->setter(asCData(self)->data, value, info->size);
    if (!keep) return -1;
    return cdataKeepRef(asCData(self), 0, keep);
}

// Decides what an output argument looks like to the caller: an instance of a class that
// simpleIsDerived reports as derived comes back as the object itself, others are unwrapped to
// their plain value.
KvObject *simpleFromOutparam(KvObject *self, KvTypeObject *, KvObject *const *, Kv_ssize_t nargs,
                             KvObject *kwnames) noexcept {
    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {
        KvErr_SetString(KvExc_TypeError, "__cforeign_from_outparam__() takes no arguments");
        return nullptr;
    }
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    if (simpleIsDerived(st, reinterpret_cast<KvObject *>(KV_TYPE(self)))) return Kv_NewRef(self);
    return valueGet(self, nullptr);
}

KvObject *simpleRepr(KvObject *self) noexcept {
    ForeignState *st = stateOfObject(self);
    if (!st) return nullptr;
    // The value is shown only for classes directly below the simple base, as in c_int(5). Further
    // derived classes get the neutral form with the address, and their getter is not called.
    if (KV_TYPE(self)->tp_base != st->simple_base)
        return KvUnicode_FromFormat("<%s object at %p>", KV_TYPE(self)->tp_name, self);
    Ref value{valueGet(self, nullptr)};
    if (!value) return nullptr;
    return KvUnicode_FromFormat("%s(%R)", KV_TYPE(self)->tp_name, value.get());
}

// Truth is decided on the raw bytes, not on the converted value: one non-zero byte is enough. This
// works for either byte order, but a floating -0.0 is true because its sign bit is set.
int simpleBool(KvObject *self) noexcept {
    CDataObject *cd = asCData(self);
    for (int64_t i = 0; i < cd->size; ++i)
        if (cd->data[i]) return 1;
    return 0;
}

KvGetSetEntry simpleGetSets[] = {
    {"value", valueGet, valueSet, "current value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvMethodEntry simpleInstanceMethods[] = {
    {"__cforeign_from_outparam__", KV_CFUNC(simpleFromOutparam), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry simpleSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(cdataNewOwned)},
    {Kv_tp_init, reinterpret_cast<void *>(simpleInit)},
    {Kv_tp_repr, reinterpret_cast<void *>(simpleRepr)},
    {Kv_nb_bool, reinterpret_cast<void *>(simpleBool)},
    {Kv_tp_getset, simpleGetSets},
    {Kv_tp_methods, simpleInstanceMethods},
    {Kv_tp_doc, const_cast<char *>(
                    "This non-public class is the base class of all fundamental cforeign data types.\n"
                    "It contains the common attributes of the fundamental cforeign data types.\n"
                    "_SimpleCData is a subclass of _CData, so it inherits their methods and attributes.")},
    {0, nullptr},
};

}  // namespace

// Must run before a type is created from simpleMetaSpec, because its slots point at simpleMethods,
// which is still all zero until then and would read as an empty method list.
void simpleSetupMethods() noexcept {
    simpleMethods[0] = simpleMetaMethods[0];
    for (int i = 0; i < 4; ++i) simpleMethods[i + 1] = constructorMethods[i];
    simpleMethods[5] = {nullptr, nullptr, 0, nullptr};
}

KvType_Spec simpleMetaSpec = {"_cforeign.KvCSimpleType", 0, 0,
                              Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                              simpleMetaSlots};
KvType_Spec simpleSpec = {"_cforeign._SimpleCData", 0, 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE,
                          simpleSlots};

}  // namespace kv::cforeign
