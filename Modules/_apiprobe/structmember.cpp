// Modules/_apiprobe/structmember.cpp: the struct-member area of _apiprobe: two types with one
// writable member of every scalar kind, one static and one made from a type description, so
// that tests can read and write each C width through attribute access.
#include "apiprobe.h"

#include <cstddef>
#include <cstring>

namespace {

// The object header must come first, because the code casts between KvObject pointers and this
// struct. Each field's width has to agree with its code in structMembers and with its letter in
// the parse format of structMembersNew.
struct AllStructMembers {
    KvObject ob_base;
    char bool_member;
    signed char byte_member;
    unsigned char ubyte_member;
    int16_t short_member;
    uint16_t ushort_member;
    int32_t int_member;
    uint32_t uint_member;
    int32_t long_member;   // the C long of the interface is 32 bits wide
    uint32_t ulong_member;
    Kv_ssize_t kvssizet_member;
    float float_member;
    double double_member;
    // Holds five bytes of text and the terminating zero.
    char inplace_member[6];
    int64_t longlong_member;
    uint64_t ulonglong_member;
    char char_member;
};

// The 0 after the offset is the flags field; no read-only flag is set, so the member can be
// assigned.
#define MEMBER(NAME, CODE, FIELD) {NAME, CODE, offsetof(AllStructMembers, FIELD), 0, nullptr}

// Both types share this table, so a change here shows in each. The null entry ends it.
KvMemberEntry structMembers[] = {
    MEMBER("T_BOOL", Kv_T_BOOLBYTE, bool_member),
    MEMBER("T_BYTE", Kv_T_INT8, byte_member),
    MEMBER("T_UBYTE", Kv_T_UINT8, ubyte_member),
    MEMBER("T_SHORT", Kv_T_INT16, short_member),
    MEMBER("T_USHORT", Kv_T_UINT16, ushort_member),
    MEMBER("T_INT", Kv_T_INT, int_member),
    MEMBER("T_UINT", Kv_T_UINT32, uint_member),
    MEMBER("T_LONG", Kv_T_CLONG, long_member),
    MEMBER("T_ULONG", Kv_T_CULONG, ulong_member),
    MEMBER("T_KVSSIZET", Kv_T_KVSSIZET, kvssizet_member),
    MEMBER("T_FLOAT", Kv_T_FLOAT32, float_member),
    MEMBER("T_DOUBLE", Kv_T_FLOAT64, double_member),
    MEMBER("T_STRING_INPLACE", Kv_T_CSTRINLINE, inplace_member),
    MEMBER("T_LONGLONG", Kv_T_INT64, longlong_member),
    MEMBER("T_ULONGLONG", Kv_T_UINT64, ulonglong_member),
    MEMBER("T_CHAR", Kv_T_CHAR1, char_member),
    {nullptr, 0, 0, 0, nullptr},
};

// Constructor of both types. The keyword list, the format letters and the target pointers run in
// the same order, sixteen in each, with "s#" filling two pointers; a new member has to be added at
// the same place in all three.
KvObject *structMembersNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"T_BOOL",  "T_BYTE",     "T_UBYTE",  "T_SHORT",          "T_USHORT",
                                     "T_INT",   "T_UINT",     "T_LONG",   "T_ULONG",          "T_KVSSIZET",
                                     "T_FLOAT", "T_DOUBLE",   "T_STRING_INPLACE", "T_LONGLONG", "T_ULONGLONG",
                                     "T_CHAR",  nullptr};
    KvObject *obj = _KvObject_New(type);
    if (!obj) return nullptr;
    auto *rec = reinterpret_cast<AllStructMembers *>(obj);
    // Clears only what follows the header, which _KvObject_New has already filled in. Members
    // whose argument is left out thus read as zero.
    std::memset(reinterpret_cast<char *>(rec) + sizeof(KvObject), 0, sizeof(AllStructMembers) - sizeof(KvObject));
    const char *text = nullptr;
    Kv_ssize_t length = 0;
    // Values are written straight into the new object, except the text, which needs a length check
    // first. A parse error can leave some members set, so the whole object is dropped.
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|bbBhHiIlknfds#LKc", const_cast<char **>(keywords),
                                     &rec->bool_member, &rec->byte_member, &rec->ubyte_member,
                                     &rec->short_member, &rec->ushort_member, &rec->int_member,
                                     &rec->uint_member, &rec->long_member, &rec->ulong_member,
                                     &rec->kvssizet_member, &rec->float_member, &rec->double_member, &text,
                                     &length, &rec->longlong_member, &rec->ulonglong_member,
                                     &rec->char_member)) {
        Kv_DECREF(obj);
        return nullptr;
    }
    if (text) {
        // The terminator needs one of the six bytes: length 5 fits, length 6 is refused.
        if (length >= static_cast<Kv_ssize_t>(sizeof(rec->inplace_member))) {
            Kv_DECREF(obj);
            KvErr_SetString(KvExc_ValueError, "string too long");
            return nullptr;
        }
        std::memcpy(rec->inplace_member, text, static_cast<size_t>(length));
        rec->inplace_member[length] = '\0';
    }
    return obj;
}

// No member owns a reference or a separate buffer, so freeing the object's storage is enough.
void structMembersDealloc(KvObject *self) noexcept { KvObject_Free(self); }

// Static type with a null type pointer in its head; KvType_Ready has to complete it before use.
KvTypeObject oldApiType = {
    .ob_base = KvVarObject_HEAD_INIT(nullptr, 0),
    .tp_name = "test_structmembersType_OldAPI",
    .tp_basicsize = sizeof(AllStructMembers),
    .tp_dealloc = structMembersDealloc,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT,
    .tp_doc = "Type containing all structmember types",
    .tp_members = structMembers,
    .tp_new = structMembersNew,
};

// Carries the same constructor and members as the static type, but not structMembersDealloc.
KvSlotEntry newApiSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(structMembersNew)},
    {Kv_tp_members, structMembers},
    {0, nullptr},
};

KvType_Spec newApiSpec = {"_apiprobe._test_structmembersType_NewAPI",
                          static_cast<int32_t>(sizeof(AllStructMembers)), 0, Kv_TPFLAGS_DEFAULT, newApiSlots};

}  // namespace

// The static type is made ready before it is put in the module, so no caller can reach it half
// built. The second type is created anew for the module passed in.
int apiprobe_init_structmember(KvObject *m) noexcept {
    if (KvType_Ready(&oldApiType) < 0) return -1;
    if (KvModule_AddObjectRef(m, "_test_structmembersType_OldAPI", reinterpret_cast<KvObject *>(&oldApiType)) < 0)
        return -1;
    return kv::apiprobe::addNewType(m, KvType_FromModuleAndSpec(m, &newApiSpec, nullptr));
}
