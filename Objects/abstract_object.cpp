// Objects/abstract_object.cpp: type-independent access to lengths, items and formatting.
// Items prefer the mapping suite (a dict-like type wins over its sequence side); lengths
// prefer the sequence suite.

#include "internal/call.h"

#include "Kavrel.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"
#include "internal/unicode.h"

#include "internal/typing.h"

namespace kv {
namespace {
// Answers type-independent requests by reading the suites hanging off an object's type and calling
// the first slot that fits, or raising TypeError when none does. Subscripting and item assignment
// try the mapping slot first, then convert an index-like key to a native integer and hand over to
// the KvSequence functions. Setting and deleting share one helper in which a null value means
// deletion. Length hints and formatting go through special methods and check the type of what
// those return. Failures come back as null or -1 with an exception set.
bool hasIndex(KvObject *o) noexcept {
    KvNumberSuite *nb = KV_TYPE(o)->tp_as_num;
    return nb && nb->nb_index;
}
}  // namespace
}  // namespace kv

extern "C" KvObject *KvObject_Type(KvObject *o) noexcept {
    if (!o) return kv::nullArgument();
    return Kv_NEWREF(KV_TYPE(o));
}

extern "C" Kv_ssize_t KvObject_Size(KvObject *o) noexcept {
    if (!o) return kv::nullArgumentInt();
    KvTypeObject *tp = KV_TYPE(o);
    if (tp->tp_as_seq && tp->tp_as_seq->sq_length) return tp->tp_as_seq->sq_length(o);
    if (tp->tp_as_map && tp->tp_as_map->mp_length) return tp->tp_as_map->mp_length(o);
    KvErr_Format(KvExc_TypeError, "object of type '%.200s' has no len()", tp->tp_name);
    return -1;
}

extern "C" Kv_ssize_t KvObject_Length(KvObject *o) noexcept { return KvObject_Size(o); }

// Tells only that a length slot exists; calling it may still fail. The object must not be null,
// since its type is read unchecked.
extern "C" int _KvObject_HasLen(KvObject *o) noexcept {
    KvTypeObject *tp = KV_TYPE(o);
    return (tp->tp_as_seq && tp->tp_as_seq->sq_length) || (tp->tp_as_map && tp->tp_as_map->mp_length);
}

// Tries the real length, then __length_hint__, then defaultvalue. A return of -1 is an error only
// if an exception is set, because the caller may pass -1 as the default.
extern "C" Kv_ssize_t KvObject_LengthHint(KvObject *o, Kv_ssize_t defaultvalue) noexcept {
    if (!o) return kv::nullArgumentInt();
    if (_KvObject_HasLen(o)) {
        Kv_ssize_t n = KvObject_Size(o);
        if (n >= 0) return n;
        // A TypeError from the length slot is treated as having no length, so the hint gets its
        // turn; other exceptions propagate.
        if (!KvErr_ExceptionMatches(KvExc_TypeError)) return -1;
        KvErr_Clear();
    }
    kv::Ref hint{_KvObject_LookupSpecial(o, _Kv_STR(__length_hint__))};
    // A null lookup means either that the method is absent or that the lookup raised; the error
    // indicator tells them apart.
    if (!hint) return KvErr_Occurred() ? -1 : defaultvalue;
    kv::Ref result{kv::callNoArgs(hint.get())};
    if (!result) {
        if (KvErr_ExceptionMatches(KvExc_TypeError)) {
            KvErr_Clear();
            return defaultvalue;
        }
        return -1;
    }
    if (result.get() == Kv_NotImplemented) return defaultvalue;
    if (!KvType_FastSubclass(KV_TYPE(result.get()), Kv_TPFLAGS_LONG_SUBCLASS)) {
        KvErr_Format(KvExc_TypeError, "%T.__length_hint__() must return an int, not %T", o, result.get());
        return -1;
    }
    Kv_ssize_t res = KvLong_AsSsize_t(result.get());
    if (res >= 0) return res;
    // A negative value is ambiguous: a failed conversion has set an exception, while a hint that
    // really returned -5 has not and gets the ValueError below.
    if (KvErr_Occurred()) return -1;
    KvErr_Format(KvExc_ValueError, "%T.__length_hint__() must return a non-negative int", o);
    return -1;
}

extern "C" KvObject *KvObject_GetItem(KvObject *o, KvObject *key) noexcept {
    if (!o || !key) return kv::nullArgument();
    KvTypeObject *tp = KV_TYPE(o);
    if (tp->tp_as_map && tp->tp_as_map->mp_subscript) return tp->tp_as_map->mp_subscript(o, key);
    if (tp->tp_as_seq && tp->tp_as_seq->sq_item) {
        if (kv::hasIndex(key)) {
            Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
            // -1 is also a valid index for the last item, so it counts as failure only with an
            // exception set.
            if (i == -1 && KvErr_Occurred()) return nullptr;
            return KvSequence_GetItem(o, i);
        }
        KvErr_Format(KvExc_TypeError, "sequence index must be integer, not '%.200s'", KV_TYPE(key)->tp_name);
        return nullptr;
    }
    // Reached when the object's own type has no subscript or item slot; a class object can still
    // be subscripted through __class_getitem__.
    if (KvType_Check(o)) {
        if (o == reinterpret_cast<KvObject *>(&KvType_Type)) {
            return Kv_GenericAlias(o, key);
        }
        KvObject *meth = nullptr;
        if (KvObject_GetOptionalAttr(o, _Kv_STR(__class_getitem__), &meth) < 0) return nullptr;
        kv::Ref m{meth};
        // A class that sets __class_getitem__ to None is reported as not subscriptable, just as if
        // the attribute were absent.
        if (m && m.get() != Kv_None) return KvObject_CallOneArg(m.get(), key);
        KvErr_Format(KvExc_TypeError, "type '%.200s' is not subscriptable", reinterpret_cast<KvTypeObject *>(o)->tp_name);
        return nullptr;
    }
    KvErr_Format(KvExc_TypeError, "'%.200s' object is not subscriptable", tp->tp_name);
    return nullptr;
}

namespace kv {
namespace {
/// Assignment (value not null) or deletion (value null) by key.
int assignItem(KvObject *o, KvObject *key, KvObject *value) noexcept {
    KvTypeObject *tp = KV_TYPE(o);
    if (tp->tp_as_map && tp->tp_as_map->mp_ass_subscript) return tp->tp_as_map->mp_ass_subscript(o, key, value);
    if (tp->tp_as_seq) {
        if (hasIndex(key)) {
            Kv_ssize_t i = KvNumber_AsSsize_t(key, KvExc_IndexError);
            if (i == -1 && KvErr_Occurred()) return -1;
            // Either call raises its own TypeError if the type has no sq_ass_item, so the slot
            // isn't tested here.
            return value ? KvSequence_SetItem(o, i, value) : KvSequence_DelItem(o, i);
        }
        // The complaint about the key is used only if an integer key could have worked; otherwise
        // the general message below applies.
        if (tp->tp_as_seq->sq_ass_item) {
            KvErr_Format(KvExc_TypeError, "sequence index must be integer, not '%.200s'", KV_TYPE(key)->tp_name);
            return -1;
        }
    }
    KvErr_Format(KvExc_TypeError,
                 value ? "'%.200s' object does not support item assignment"
                       : "'%.200s' object does not support item deletion",
                 tp->tp_name);
    return -1;
}
}  // namespace
}  // namespace kv

extern "C" int KvObject_SetItem(KvObject *o, KvObject *key, KvObject *value) noexcept {
    // A null value must be stopped here, because assignItem would take it as a request to delete.
    if (!o || !key || !value) return kv::nullArgumentInt();
    return kv::assignItem(o, key, value);
}

extern "C" int KvObject_DelItem(KvObject *o, KvObject *key) noexcept {
    if (!o || !key) return kv::nullArgumentInt();
    return kv::assignItem(o, key, nullptr);
}

extern "C" int KvObject_DelItemString(KvObject *o, const char *key) noexcept {
    if (!o || !key) return kv::nullArgumentInt();
    kv::Ref okey{KvUnicode_FromString(key)};
    if (!okey) return -1;
    return KvObject_DelItem(o, okey.get());
}

extern "C" KvObject *KvObject_Format(KvObject *obj, KvObject *format_spec) noexcept {
    if (!obj) return kv::nullArgument();
    if (format_spec != nullptr && !KvUnicode_Check(format_spec)) {
        KvErr_Format(KvExc_SystemError, "Format specifier must be a string, not %.200s",
                     KV_TYPE(format_spec)->tp_name);
        return nullptr;
    }
    if (format_spec == nullptr || KvUnicode_GET_LENGTH(format_spec) == 0) {
        // With no spec, exact str and int objects skip the __format__ lookup. Subclasses don't
        // match these tests, so their overrides still run.
        if (KvUnicode_CheckExact(obj)) return Kv_NEWREF(obj);
        if (KV_IS_TYPE(obj, &KvLong_Type)) return KvObject_Str(obj);
    }
    if (format_spec == nullptr) format_spec = _Kv_EMPTY_STR();
    kv::Ref meth{_KvObject_LookupSpecial(obj, _Kv_STR(__format__))};
    if (!meth) {
        if (!KvErr_Occurred())
            KvErr_Format(KvExc_TypeError, "Type %.100s doesn't define __format__", KV_TYPE(obj)->tp_name);
        return nullptr;
    }
    KvObject *result = KvObject_CallOneArg(meth.get(), format_spec);
    if (result && !KvUnicode_Check(result)) {
        KvErr_Format(KvExc_TypeError, "%T.__format__() must return a str, not %T", obj, result);
        // Released only after the message has been formatted, since the message reads the result's
        // type.
        Kv_DECREF(result);
        return nullptr;
    }
    return result;
}
