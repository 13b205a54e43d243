// Modules/_limitedprobe/dict.cpp: the dictionary functions of the stable interface. A lookup
// that finds nothing without raising hands back the class KeyError itself, so that a test can
// tell an absent key from an error.
#include "limitedprobe.h"

using namespace kv::limitedprobe;

namespace {

// Borrowed item, or null: a new reference to the item, null for an error, KeyError for absent.
KvObject *lookupResult(KvObject *item) noexcept {
    if (item) return Kv_NewRef(item);
    // This test has to come before the KeyError answer, or a lookup that failed would look like a
    // key that is absent.
    if (KvErr_Occurred()) return nullptr;
    // The class is returned as a plain value and not raised. A dictionary that stores the class
    // KeyError under a key therefore gives the same answer as one without the key.
    return Kv_NewRef(KvExc_KeyError);
}

// Goes by a flag of the type, so instances of classes derived from dict count; dict_checkexact
// turns those down.
KvObject *dict_check(KvObject *, KvObject *arg) noexcept {
    return KvLong_FromLong((KvType_GetFlags(Kv_TYPE(arg)) & Kv_TPFLAGS_DICT_SUBCLASS) != 0);
}

KvObject *dict_checkexact(KvObject *, KvObject *arg) noexcept { return KvLong_FromLong(Kv_TYPE(arg) == &KvDict_Type); }
KvObject *dict_new(KvObject *, KvObject *) noexcept { return KvDict_New(); }
KvObject *dictproxy_new(KvObject *, KvObject *arg) noexcept {
    return objectGiven(nullable(arg)) ? KvDictProxy_New(arg) : nullptr;
}

// Nothing is read back from KvDict_Clear, so a caller who wants to see the effect has to look at
// the dictionary afterwards.
KvObject *dict_clear(KvObject *, KvObject *arg) noexcept {
    KvDict_Clear(nullable(arg));
    return noneRef();
}

KvObject *dict_copy(KvObject *, KvObject *arg) noexcept { return KvDict_Copy(nullable(arg)); }
KvObject *dict_size(KvObject *, KvObject *arg) noexcept { return sizeResult(KvDict_Size(nullable(arg))); }

// The same steps as dict_getitemwitherror around a different lookup, so a test can give both the
// same key and compare. If the lookup leaves no exception behind, a failure comes out as KeyError.
KvObject *dict_getitem(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return lookupResult(KvDict_GetItem(nullable(dict), nullable(key)));
}

KvObject *dict_getitemwitherror(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return lookupResult(KvDict_GetItemWithError(nullable(dict), nullable(key)));
}

// The key travels as C text: its parsed length is not passed on, so a key with a zero byte inside
// is looked up only by the part before it.
KvObject *dict_getitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    // The dictionary is checked first, so when both operands are missing the complaint is about
    // the dictionary.
    if (!objectGiven(nullable(dict)) || !textGiven(key, "key")) return nullptr;
    return lookupResult(KvDict_GetItemString(nullable(dict), key));
}

KvObject *dict_contains(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    return intResult(KvDict_Contains(nullable(dict), nullable(key)));
}

// None of the three operands is checked here, so a null one reaches KvDict_SetItem itself.
// dict_delitem is stricter and checks both of its operands first.
KvObject *dict_setitem(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key, *value;
    if (!KvArg_ParseTuple(args, "OOO", &dict, &key, &value)) return nullptr;
    return intResult(KvDict_SetItem(nullable(dict), nullable(key), nullable(value)));
}

// The key's pointer and length sit between the two objects in the format, so the addresses must be
// listed in that same order. The value is not checked, unlike the dictionary and the key.
KvObject *dict_setitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *value;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#O", &dict, &key, &size, &value)) return nullptr;
    if (!objectGiven(nullable(dict)) || !textGiven(key, "key")) return nullptr;
    return intResult(KvDict_SetItemString(nullable(dict), key, nullable(value)));
}

KvObject *dict_delitem(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *key;
    if (!KvArg_ParseTuple(args, "OO", &dict, &key)) return nullptr;
    // Both operands must be present before the deletion is tried; a missing one ends the call with
    // null.
    if (!objectsGiven({nullable(dict), nullable(key)})) return nullptr;
    return intResult(KvDict_DelItem(nullable(dict), nullable(key)));
}

KvObject *dict_delitemstring(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    const char *key;
    Kv_ssize_t size;
    if (!KvArg_ParseTuple(args, "Oz#", &dict, &key, &size)) return nullptr;
    if (!objectGiven(nullable(dict)) || !textGiven(key, "key")) return nullptr;
    return intResult(KvDict_DelItemString(nullable(dict), key));
}

KvObject *dict_keys(KvObject *, KvObject *arg) noexcept { return KvDict_Keys(nullable(arg)); }
KvObject *dict_values(KvObject *, KvObject *arg) noexcept { return KvDict_Values(nullable(arg)); }
KvObject *dict_items(KvObject *, KvObject *arg) noexcept { return KvDict_Items(nullable(arg)); }

// Performs a single step of a walk. The caller passes 0 to begin, then hands the position from
// each result to the next call, until None says that the walk is over. The position is a cursor of
// the runtime and not an item number to calculate with.
KvObject *dict_next(KvObject *, KvObject *args) noexcept {
    KvObject *dict;
    Kv_ssize_t pos;
    if (!KvArg_ParseTuple(args, "On", &dict, &pos)) return nullptr;
    // Both pointers start at a marker, so that the assertions below can tell whether a step that
    // found nothing left them untouched.
    KvObject *key = reinterpret_cast<KvObject *>(UNINITIALIZED_PTR);
    KvObject *value = reinterpret_cast<KvObject *>(UNINITIALIZED_PTR);
    int r = KvDict_Next(nullable(dict), &pos, &key, &value);
    // KvDict_Next has moved pos by now, so the tuple carries the position for the next step. Key
    // and value are borrowed from the dictionary; the O codes give the tuple references of its
    // own.
    if (r != 0) return Kv_BuildValue("inOO", r, pos, key, value);
    KV_LIMITEDPROBE_ASSERT(key == reinterpret_cast<KvObject *>(UNINITIALIZED_PTR));
    KV_LIMITEDPROBE_ASSERT(value == reinterpret_cast<KvObject *>(UNINITIALIZED_PTR));
    // A zero result alone does not say whether the walk ended or failed; the exception state
    // decides between None and an error.
    if (KvErr_Occurred()) return nullptr;
    return noneRef();
}

// The override operand is parsed as an int and not as a truth value, so numbers other than 0 and 1
// also reach KvDict_Merge unchanged. dict_mergefromseq2 treats its own in the same way.
KvObject *dict_merge(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *other;
    int override;
    if (!KvArg_ParseTuple(args, "OOi", &dict, &other, &override)) return nullptr;
    return intResult(KvDict_Merge(nullable(dict), nullable(other), override));
}

KvObject *dict_update(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *other;
    if (!KvArg_ParseTuple(args, "OO", &dict, &other)) return nullptr;
    return intResult(KvDict_Update(nullable(dict), nullable(other)));
}

KvObject *dict_mergefromseq2(KvObject *, KvObject *args) noexcept {
    KvObject *dict, *seq;
    int override;
    if (!KvArg_ParseTuple(args, "OOi", &dict, &seq, &override)) return nullptr;
    return intResult(KvDict_MergeFromSeq2(nullable(dict), nullable(seq), override));
}

// An entry with METH_ZEROARGS, such as dict_new, still needs a handler with two parameters; the
// second one carries nothing.
KvMethodEntry dictMethods[] = {
    {"dict_check", KV_CFUNC(dict_check), METH_ONEARG, nullptr},
    {"dict_checkexact", KV_CFUNC(dict_checkexact), METH_ONEARG, nullptr},
    {"dict_new", KV_CFUNC(dict_new), METH_ZEROARGS, nullptr},
    {"dictproxy_new", KV_CFUNC(dictproxy_new), METH_ONEARG, nullptr},
    {"dict_clear", KV_CFUNC(dict_clear), METH_ONEARG, nullptr},
    {"dict_copy", KV_CFUNC(dict_copy), METH_ONEARG, nullptr},
    {"dict_size", KV_CFUNC(dict_size), METH_ONEARG, nullptr},
    {"dict_getitem", KV_CFUNC(dict_getitem), METH_ARGTUPLE, nullptr},
    {"dict_getitemwitherror", KV_CFUNC(dict_getitemwitherror), METH_ARGTUPLE, nullptr},
    {"dict_getitemstring", KV_CFUNC(dict_getitemstring), METH_ARGTUPLE, nullptr},
    {"dict_contains", KV_CFUNC(dict_contains), METH_ARGTUPLE, nullptr},
    {"dict_setitem", KV_CFUNC(dict_setitem), METH_ARGTUPLE, nullptr},
    {"dict_setitemstring", KV_CFUNC(dict_setitemstring), METH_ARGTUPLE, nullptr},
    {"dict_delitem", KV_CFUNC(dict_delitem), METH_ARGTUPLE, nullptr},
    {"dict_delitemstring", KV_CFUNC(dict_delitemstring), METH_ARGTUPLE, nullptr},
    {"dict_keys", KV_CFUNC(dict_keys), METH_ONEARG, nullptr},
    {"dict_values", KV_CFUNC(dict_values), METH_ONEARG, nullptr},
    {"dict_items", KV_CFUNC(dict_items), METH_ONEARG, nullptr},
    {"dict_next", KV_CFUNC(dict_next), METH_ARGTUPLE, nullptr},
    {"dict_merge", KV_CFUNC(dict_merge), METH_ARGTUPLE, nullptr},
    {"dict_update", KV_CFUNC(dict_update), METH_ARGTUPLE, nullptr},
    {"dict_mergefromseq2", KV_CFUNC(dict_mergefromseq2), METH_ARGTUPLE, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int limitedprobe_init_dict(KvObject *m) noexcept { return KvModule_AddFunctions(m, dictMethods) < 0 ? -1 : 0; }
