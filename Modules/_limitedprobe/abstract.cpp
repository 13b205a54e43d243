// Modules/_limitedprobe/abstract.cpp: the generic object, number, mapping and sequence operations
// of the stable interface, one probe per call. Every object argument may be None, which reaches
// the interface as a null pointer, so that tests see how each call treats null.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// ---- text conversions and attributes --------------------------------------------------------

KvObject *object_repr(KvObject *, KvObject *arg) noexcept { return KvObject_Repr(nullable(arg)); }
// None makes this a call with a null pointer, not a request for the ASCII form of the None object.
// The same holds for the repr, str and bytes probes beside it, whose results are passed back
// unchanged.
KvObject *object_ascii(KvObject *, KvObject *arg) noexcept { return KvObject_ASCII(nullable(arg)); }
KvObject *object_str(KvObject *, KvObject *arg) noexcept { return KvObject_Str(nullable(arg)); }
KvObject *object_bytes(KvObject *, KvObject *arg) noexcept { return KvObject_Bytes(nullable(arg)); }

// Both pointers are borrowed from the argument tuple, so no path here releases them. A null object
// or name stops at the guard and never reaches KvObject_GetAttr. Since a null return must come
// with an exception set, the guard has to have set one.
KvObject *object_getattr(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    if (!objectsGiven({nullable(obj), nullable(name)})) return nullptr;
    return KvObject_GetAttr(nullable(obj), nullable(name));
}

// The z# format stores a pointer and a length, so size must be passed to the parser although
// nothing reads it afterwards. The callee gets only the pointer and takes the name as a C string
// ending at its first zero byte. A None name arrives as null and is stopped by textGiven.
KvObject *object_getattrstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    if (!objectGiven(nullable(obj)) || !textGiven(name, "name")) return nullptr;
    return KvObject_GetAttrString(nullable(obj), name);
}

// Unlike object_getattr there is no guard, so a null object or name does reach the call. The
// answer becomes an integer as it is, with no separate branch for failure.
KvObject *object_hasattr(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    return KvLong_FromLong(KvObject_HasAttr(nullable(obj), nullable(name)));
}

// Object and name are both handed on even when null, so the call's own treatment of a missing name
// shows in the result.
KvObject *object_hasattrstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    return KvLong_FromLong(KvObject_HasAttrString(nullable(obj), name));
}

// Only the object and the name are guarded; the value may be null. Passing None as the value
// therefore makes exactly the call that object_delattr makes, and None itself cannot be stored as
// an attribute through this probe.
KvObject *object_setattr(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name, *value;
    if (!KvArg_ParseTuple(args, "OOO", &obj, &name, &value)) return nullptr;
    if (!objectsGiven({nullable(obj), nullable(name)})) return nullptr;
    return intResult(KvObject_SetAttr(nullable(obj), nullable(name), nullable(value)));
}

// The order of the output pointers follows the format: z# fills name and size before the final O
// fills value. As in object_setattr, a None value becomes null and turns this into the call made
// by object_delattrstring.
KvObject *object_setattrstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *value;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#O", &obj, &name, &size, &value)) return nullptr;
    if (!objectGiven(nullable(obj)) || !textGiven(name, "name")) return nullptr;
    return intResult(KvObject_SetAttrString(nullable(obj), name, nullable(value)));
}

// Deletion is expressed as setting the attribute to a null value, so this goes through
// KvObject_SetAttr and needs no separate delete function.
KvObject *object_delattr(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *name;
    if (!KvArg_ParseTuple(args, "OO", &obj, &name)) return nullptr;
    if (!objectsGiven({nullable(obj), nullable(name)})) return nullptr;
    return intResult(KvObject_SetAttr(nullable(obj), nullable(name), nullptr));
}

// The string form of the same technique: a fixed null value asks KvObject_SetAttrString to delete
// the attribute.
KvObject *object_delattrstring(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *name;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &obj, &name, &size)) return nullptr;
    if (!objectGiven(nullable(obj)) || !textGiven(name, "name")) return nullptr;
    return intResult(KvObject_SetAttrString(nullable(obj), name, nullptr));
}

// ---- numbers and mappings ---------------------------------------------------------------------

KvObject *number_check(KvObject *, KvObject *arg) noexcept { return KvBool_FromLong(KvNumber_Check(nullable(arg))); }
// Null goes straight to the check here, whereas sequence_check stops it first.
KvObject *mapping_check(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(KvMapping_Check(nullable(arg))); }
// The size passes through sizeResult rather than a plain integer conversion, because the call can
// report failure through its return value. The method table also offers this function as
// mapping_length.
KvObject *mapping_size(KvObject *, KvObject *arg) noexcept { return sizeResult(KvMapping_Size(nullable(arg))); }

// There is no guard in the item probes, so a null container or key is left for the interface call
// to deal with. A None key cannot be looked up as a key, since it arrives as null.
KvObject *object_getitem(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *key;
    if (!KvArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return KvObject_GetItem(nullable(obj), nullable(key));
}

// The key is not checked with textGiven as the attribute names are, so None passes a null key
// string to the call. The length is again parsed only because z# requires a place for it.
KvObject *mapping_getitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *mapping;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &mapping, &key, &size)) return nullptr;
    return KvMapping_GetItemString(nullable(mapping), key);
}

// This returns the call's integer directly; mapping_haskeywitherror is the counterpart whose
// result can also carry a failure.
KvObject *mapping_haskey(KvObject *, KvObject *args) noexcept {
    KvObject *mapping, *key;
    if (!KvArg_ParseTuple(args, "OO", &mapping, &key)) return nullptr;
    return KvLong_FromLong(KvMapping_HasKey(nullable(mapping), nullable(key)));
}

// Same plain conversion as mapping_haskey, with the key given as text and handed on as a C string.
KvObject *mapping_haskeystring(KvObject *, KvObject *args) noexcept {
    KvObject *mapping;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &mapping, &key, &size)) return nullptr;
    return KvLong_FromLong(KvMapping_HasKeyString(nullable(mapping), key));
}

// The result goes through intResult because this variant can report an error besides yes and no,
// and that error has to come out as an exception instead of a number.
KvObject *mapping_haskeywitherror(KvObject *, KvObject *args) noexcept {
    KvObject *mapping, *key;
    if (!KvArg_ParseTuple(args, "OO", &mapping, &key)) return nullptr;
    return intResult(KvMapping_HasKeyWithError(nullable(mapping), nullable(key)));
}

// Text-key form of the probe above, with the same handling of the result through intResult.
KvObject *mapping_haskeystringwitherror(KvObject *, KvObject *args) noexcept {
    KvObject *mapping;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &mapping, &key, &size)) return nullptr;
    return intResult(KvMapping_HasKeyStringWithError(nullable(mapping), key));
}

// All three pointers may be null, the value included, so a None value tests how the call treats a
// missing value and is not stored as an item.
KvObject *object_setitem(KvObject *, KvObject *args) noexcept {
    KvObject *obj, *key, *value;
    if (!KvArg_ParseTuple(args, "OOO", &obj, &key, &value)) return nullptr;
    return intResult(KvObject_SetItem(nullable(obj), nullable(key), nullable(value)));
}

// Only the pointer of the key is passed on, so a key with a zero byte inside is cut there: "a\0b"
// would be used as "a".
KvObject *mapping_setitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *mapping, *value;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#O", &mapping, &key, &size, &value)) return nullptr;
    return intResult(KvMapping_SetItemString(nullable(mapping), key, nullable(value)));
}

// Mappings have no deletion functions of their own here: the generic ones serve them too.
KvObject *object_delitem(KvObject *, KvObject *args) noexcept {
    // Both the object_delitem and mapping_delitem table entries lead here, so a change to the
    // arguments or the result affects both names.
    KvObject *obj, *key;
    if (!KvArg_ParseTuple(args, "OO", &obj, &key)) return nullptr;
    return intResult(KvObject_DelItem(nullable(obj), nullable(key)));
}

// The mapping name is only the probe's: the call made is the generic KvObject_DelItemString.
KvObject *mapping_delitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *mapping;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &mapping, &key, &size)) return nullptr;
    return intResult(KvObject_DelItemString(nullable(mapping), key));
}

// The keys, values and items probes return the callee's object as it is; a null result passes
// through as the failure.
KvObject *mapping_keys(KvObject *, KvObject *arg) noexcept { return KvMapping_Keys(nullable(arg)); }
KvObject *mapping_values(KvObject *, KvObject *arg) noexcept { return KvMapping_Values(nullable(arg)); }
KvObject *mapping_items(KvObject *, KvObject *arg) noexcept { return KvMapping_Items(nullable(arg)); }

// ---- sequences ------------------------------------------------------------------------------

KvObject *sequence_check(KvObject *, KvObject *arg) noexcept {
    // The guard answers null with a failure before the check runs. Past it, arg is known not to be
    // None, so it can be passed without a second nullable.
    return objectGiven(nullable(arg)) ? KvLong_FromLong(KvSequence_Check(arg)) : nullptr;
}
KvObject *sequence_size(KvObject *, KvObject *arg) noexcept { return sizeResult(KvSequence_Size(nullable(arg))); }

// The operands are passed in the order given, which matters because concatenation is not
// symmetric.
KvObject *sequence_concat(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return KvSequence_Concat(nullable(a), nullable(b));
}

// The n format reads the count as a signed size, so zero and negative counts reach the call
// unchanged.
KvObject *sequence_repeat(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t count;
    if (!KvArg_ParseTuple(args, "On", &seq, &count)) return nullptr;
    return KvSequence_Repeat(nullable(seq), count);
}

// The result is the object the call returns, not a status. A test has to look at that object,
// since an in-place operation may hand back its first operand or a different object.
KvObject *sequence_inplaceconcat(KvObject *, KvObject *args) noexcept {
    KvObject *a, *b;
    if (!KvArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
    return KvSequence_InPlaceConcat(nullable(a), nullable(b));
}

// As with in-place concatenation, the returned object is the result to examine.
KvObject *sequence_inplacerepeat(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t count;
    if (!KvArg_ParseTuple(args, "On", &seq, &count)) return nullptr;
    return KvSequence_InPlaceRepeat(nullable(seq), count);
}

// The index is not adjusted here; a negative one is passed on, and its meaning is left to
// KvSequence_GetItem.
KvObject *sequence_getitem(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "On", &seq, &i)) return nullptr;
    return KvSequence_GetItem(nullable(seq), i);
}

// The index sits between the two objects in both the format and the call. A None value arrives as
// null, so this probe cannot store None in a sequence.
KvObject *sequence_setitem(KvObject *, KvObject *args) noexcept {
    KvObject *seq, *value;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "OnO", &seq, &i, &value)) return nullptr;
    return intResult(KvSequence_SetItem(nullable(seq), i, nullable(value)));
}

// A status comes back instead of an object, and intResult turns it into the probe's return value.
KvObject *sequence_delitem(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t i;
    if (!KvArg_ParseTuple(args, "On", &seq, &i)) return nullptr;
    return intResult(KvSequence_DelItem(nullable(seq), i));
}

// The bounds are passed on as parsed, without ordering or clipping them against the length, so
// tests can try reversed or out-of-range slices.
KvObject *sequence_setslice(KvObject *, KvObject *args) noexcept {
    KvObject *seq, *value;
    Kv_ssize_t low, high;
    if (!KvArg_ParseTuple(args, "OnnO", &seq, &low, &high, &value)) return nullptr;
    return intResult(KvSequence_SetSlice(nullable(seq), low, high, nullable(value)));
}

// Takes the same unadjusted bounds as sequence_setslice but has no value argument.
KvObject *sequence_delslice(KvObject *, KvObject *args) noexcept {
    KvObject *seq;
    Kv_ssize_t low, high;
    if (!KvArg_ParseTuple(args, "Onn", &seq, &low, &high)) return nullptr;
    return intResult(KvSequence_DelSlice(nullable(seq), low, high));
}

// The count has the type of a size, hence sizeResult. Because None becomes null, occurrences of
// None cannot be counted this way.
KvObject *sequence_count(KvObject *, KvObject *args) noexcept {
    KvObject *seq, *value;
    if (!KvArg_ParseTuple(args, "OO", &seq, &value)) return nullptr;
    return sizeResult(KvSequence_Count(nullable(seq), nullable(value)));
}

// The membership answer is an int that can also report failure, so it uses intResult where the
// count and index probes use sizeResult.
KvObject *sequence_contains(KvObject *, KvObject *args) noexcept {
    KvObject *seq, *value;
    if (!KvArg_ParseTuple(args, "OO", &seq, &value)) return nullptr;
    return intResult(KvSequence_Contains(nullable(seq), nullable(value)));
}

// An index of 0 is a valid answer, so failure has to be told by a negative value, which sizeResult
// handles.
KvObject *sequence_index(KvObject *, KvObject *args) noexcept {
    KvObject *seq, *value;
    if (!KvArg_ParseTuple(args, "OO", &seq, &value)) return nullptr;
    return sizeResult(KvSequence_Index(nullable(seq), nullable(value)));
}

// None yields a call with null here, not an attempt to iterate over the None object.
KvObject *sequence_list(KvObject *, KvObject *arg) noexcept { return KvSequence_List(nullable(arg)); }
KvObject *sequence_tuple(KvObject *, KvObject *arg) noexcept { return KvSequence_Tuple(nullable(arg)); }

// The message is parsed with s rather than z, so None is refused by the parser and the call never
// sees a null message.
KvObject *sequence_fast(KvObject *, KvObject *args) noexcept {
    KvObject *obj;
    const char *message;
    if (!KvArg_ParseTuple(args, "Os", &obj, &message)) return nullptr;
    return KvSequence_Fast(nullable(obj), message);
}

// Each flag must match how its function reads the second parameter: METH_ONEARG functions use it
// as the object itself, METH_ARGTUPLE ones unpack it with KvArg_ParseTuple. The entry of nulls at
// the end stops the scan and must stay last.
KvMethodEntry abstractMethods[] = {
    {"object_repr", KV_CFUNC(object_repr), METH_ONEARG, nullptr},
    {"object_ascii", KV_CFUNC(object_ascii), METH_ONEARG, nullptr},
    {"object_str", KV_CFUNC(object_str), METH_ONEARG, nullptr},
    {"object_bytes", KV_CFUNC(object_bytes), METH_ONEARG, nullptr},
    {"object_getattr", KV_CFUNC(object_getattr), METH_ARGTUPLE, nullptr},
    {"object_getattrstring", KV_CFUNC(object_getattrstring), METH_ARGTUPLE, nullptr},
    {"object_hasattr", KV_CFUNC(object_hasattr), METH_ARGTUPLE, nullptr},
    {"object_hasattrstring", KV_CFUNC(object_hasattrstring), METH_ARGTUPLE, nullptr},
    {"object_setattr", KV_CFUNC(object_setattr), METH_ARGTUPLE, nullptr},
    {"object_setattrstring", KV_CFUNC(object_setattrstring), METH_ARGTUPLE, nullptr},
    {"object_delattr", KV_CFUNC(object_delattr), METH_ARGTUPLE, nullptr},
    {"object_delattrstring", KV_CFUNC(object_delattrstring), METH_ARGTUPLE, nullptr},
    {"number_check", KV_CFUNC(number_check), METH_ONEARG, nullptr},
    {"mapping_check", KV_CFUNC(mapping_check), METH_ONEARG, nullptr},
    {"mapping_size", KV_CFUNC(mapping_size), METH_ONEARG, nullptr},
    {"mapping_length", KV_CFUNC(mapping_size), METH_ONEARG, nullptr},
    {"object_getitem", KV_CFUNC(object_getitem), METH_ARGTUPLE, nullptr},
    {"mapping_getitemstring", KV_CFUNC(mapping_getitemstring), METH_ARGTUPLE, nullptr},
    {"mapping_haskey", KV_CFUNC(mapping_haskey), METH_ARGTUPLE, nullptr},
    {"mapping_haskeystring", KV_CFUNC(mapping_haskeystring), METH_ARGTUPLE, nullptr},
    {"mapping_haskeywitherror", KV_CFUNC(mapping_haskeywitherror), METH_ARGTUPLE, nullptr},
    {"mapping_haskeystringwitherror", KV_CFUNC(mapping_haskeystringwitherror), METH_ARGTUPLE, nullptr},
    {"object_setitem", KV_CFUNC(object_setitem), METH_ARGTUPLE, nullptr},
    {"mapping_setitemstring", KV_CFUNC(mapping_setitemstring), METH_ARGTUPLE, nullptr},
    {"object_delitem", KV_CFUNC(object_delitem), METH_ARGTUPLE, nullptr},
    {"mapping_delitem", KV_CFUNC(object_delitem), METH_ARGTUPLE, nullptr},
    {"mapping_delitemstring", KV_CFUNC(mapping_delitemstring), METH_ARGTUPLE, nullptr},
    {"mapping_keys", KV_CFUNC(mapping_keys), METH_ONEARG, nullptr},
    {"mapping_values", KV_CFUNC(mapping_values), METH_ONEARG, nullptr},
    {"mapping_items", KV_CFUNC(mapping_items), METH_ONEARG, nullptr},
    {"sequence_check", KV_CFUNC(sequence_check), METH_ONEARG, nullptr},
    {"sequence_size", KV_CFUNC(sequence_size), METH_ONEARG, nullptr},
    {"sequence_length", KV_CFUNC(sequence_size), METH_ONEARG, nullptr},
    {"sequence_concat", KV_CFUNC(sequence_concat), METH_ARGTUPLE, nullptr},
    {"sequence_repeat", KV_CFUNC(sequence_repeat), METH_ARGTUPLE, nullptr},
    {"sequence_inplaceconcat", KV_CFUNC(sequence_inplaceconcat), METH_ARGTUPLE, nullptr},
    {"sequence_inplacerepeat", KV_CFUNC(sequence_inplacerepeat), METH_ARGTUPLE, nullptr},
    {"sequence_getitem", KV_CFUNC(sequence_getitem), METH_ARGTUPLE, nullptr},
    {"sequence_setitem", KV_CFUNC(sequence_setitem), METH_ARGTUPLE, nullptr},
    {"sequence_delitem", KV_CFUNC(sequence_delitem), METH_ARGTUPLE, nullptr},
    {"sequence_setslice", KV_CFUNC(sequence_setslice), METH_ARGTUPLE, nullptr},
    {"sequence_delslice", KV_CFUNC(sequence_delslice), METH_ARGTUPLE, nullptr},
    {"sequence_count", KV_CFUNC(sequence_count), METH_ARGTUPLE, nullptr},
    {"sequence_contains", KV_CFUNC(sequence_contains), METH_ARGTUPLE, nullptr},
    {"sequence_index", KV_CFUNC(sequence_index), METH_ARGTUPLE, nullptr},
    {"sequence_list", KV_CFUNC(sequence_list), METH_ONEARG, nullptr},
    {"sequence_tuple", KV_CFUNC(sequence_tuple), METH_ONEARG, nullptr},
    {"sequence_fast", KV_CFUNC(sequence_fast), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Any negative result is reduced to -1, and everything else becomes 0.
int limitedprobe_init_abstract(KvObject *m) noexcept { return KvModule_AddFunctions(m, abstractMethods) < 0 ? -1 : 0; }
