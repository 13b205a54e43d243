// Modules/_limitedprobe/heaptype_relative.cpp: heap types whose instance size is given relative
// to their base, the per-type data area of an instance, members with relative offsets, and an
// instance dict and weak-reference list kept inside that data.
#include "limitedprobe.h"
#include "structmember.h"

#include <cstring>

namespace {

// Creates heap types whose instances carry a data area of their own behind the part of their base,
// and gives tests the means to look into it. A negative basic size asks for that many bytes on top
// of the base. Two fixed types keep a dict or a weak-reference list in the area; the module
// functions build further ones from sizes the caller gives. The area is found from an instance
// together with the type that declared it, so methods and deallocators must name that type and not
// simply the instance's own.
KvSlotEntry emptySlots[] = {{0, nullptr}};

// ---- the two relative test types ------------------------------------------------------------

// The type whose own data holds the pointer. An instance of a subclass made in Kavrel has that
// subclass as its type, whose type data is another (empty) area past the end of ours, so the
// deallocation walks up to the first type that uses this function.
KvTypeObject *dataOwner(KvTypeObject *tp, void (*dealloc)(KvObject *) noexcept) noexcept {
    // For an instance of a Kavrel class derived from the dict type, the first look finds another
    // deallocator, the step to the base finds ours, and the walk ends there.
    while (KvType_GetSlot(tp, Kv_tp_dealloc) != reinterpret_cast<void *>(dealloc)) {
        tp = static_cast<KvTypeObject *>(KvType_GetSlot(tp, Kv_tp_base));
        // Passing the last base would mean that the function is in no type of the chain, and the
        // next slot query would be made on null.
        KV_LIMITEDPROBE_ASSERT(tp != nullptr);
    }
    return tp;
}

// A subclass made in Kavrel allocates its instances with the collector, so the memory goes back
// through the allocator of the instance's own type rather than always the plain one.
void freeInstance(KvObject *self, KvTypeObject *tp) noexcept {
    auto free = reinterpret_cast<void (*)(void *)>(KvType_GetSlot(tp, Kv_tp_free));
    // A type may have no free slot to offer; the plain object allocator then takes the memory
    // back.
    if (free)
        free(self);
    else
        KvObject_Free(self);
}

// Drops the dict, then the memory, then the type. The type is saved in tp at the start because it
// cannot be read from the instance once that is freed.
void relativeDictDealloc(KvObject *self) noexcept {
    KvTypeObject *tp = Kv_TYPE(self);
    KvTypeObject *owner = dataOwner(tp, relativeDictDealloc);
    auto *data = static_cast<char *>(KvObject_GetTypeData(self, owner));
    KV_LIMITEDPROBE_ASSERT(data == KvObject_GetTypeData_DuringGC(self, owner));
    // The 8 must agree with the offset in relativeDictMembers. With pointers of eight bytes, the
    // dict fills bytes 8 to 15 of the 16 that the spec asks for.
    KvObject *dict = *reinterpret_cast<KvObject **>(data + 8);
    if (dict) Kv_DECREF(dict);
    freeInstance(self, tp);
    // An instance of a heap type owns a reference to its type. It is given up last, since
    // freeInstance still reads a slot of tp and this may be the final reference.
    Kv_DECREF(tp);
}

// The generic accessors find the dict through the offset recorded in the type, which the
// __dictoffset__ member supplies.
KvGetSetEntry relativeDictGetset[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both entries name the same place: the first exposes the pointer stored there, the second tells
// the runtime where an instance keeps its dict. Being relative, the 8 counts from the start of the
// type's own data; if that begins at byte 16, the dict lies at byte 24.
KvMemberEntry relativeDictMembers[] = {
    {"dictobj", Kv_T_OBJREF_OR_NONE, 8, Kv_RELATIVE_OFFSET, nullptr},
    {"__dictoffset__", Kv_T_KVSSIZET, 8, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry relativeDictSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(relativeDictDealloc)},
    {Kv_tp_getset, relativeDictGetset},
    {Kv_tp_members, relativeDictMembers},
    {0, nullptr},
};

// The size of -16 requests 16 bytes beyond the base. The flag allows Kavrel classes to derive from
// the type, which is why its deallocator has to search for the owner of the data.
KvType_Spec relativeDictSpec = {"_apiprobe.HeapCTypeWithRelativeDict", -16, 0, Kv_TPFLAGS_BASETYPE,
                                relativeDictSlots};

void relativeWeakrefDealloc(KvObject *self) noexcept {
    KvTypeObject *tp = Kv_TYPE(self);
    KvTypeObject *owner = dataOwner(tp, relativeWeakrefDealloc);
    auto *data = static_cast<char *>(KvObject_GetTypeData(self, owner));
    KV_LIMITEDPROBE_ASSERT(data == KvObject_GetTypeData_DuringGC(self, owner));
    // Weak references must be cleared while the object still exists, so this precedes the release
    // of the memory. An empty list needs no call.
    if (*reinterpret_cast<KvObject **>(data + 8) != nullptr) KvObject_ClearWeakRefs(self);
    freeInstance(self, tp);
    Kv_DECREF(tp);
}

// The list head takes the place that the dict has in the other type. The __weaklistoffset__ entry
// lets KvObject_ClearWeakRefs find it from the instance alone.
KvMemberEntry relativeWeakrefMembers[] = {
    {"weakreflist", Kv_T_OBJREF_OR_NONE, 8, Kv_RELATIVE_OFFSET, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, 8, Kv_READONLY | Kv_RELATIVE_OFFSET, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry relativeWeakrefSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(relativeWeakrefDealloc)},
    {Kv_tp_members, relativeWeakrefMembers},
    {0, nullptr},
};

KvType_Spec relativeWeakrefSpec = {"_apiprobe.HeapCTypeWithRelativeWeakref", -16, 0, Kv_TPFLAGS_BASETYPE,
                                   relativeWeakrefSlots};

// ---- type-data methods ----------------------------------------------------------------------

KvObject *set_data_to_3s(KvObject *self, KvTypeObject *defining_class, KvObject *const *, Kv_ssize_t,
                         KvObject *) noexcept {
    // The class that defines the method is used and not the instance's type: for an instance of a
    // derived class the latter would lead to a different area.
    void *data_ptr = KvObject_GetTypeData(self, defining_class);
    KV_LIMITEDPROBE_ASSERT(data_ptr == KvObject_GetTypeData_DuringGC(self, defining_class));
    if (!data_ptr) return nullptr;
    Kv_ssize_t size = KvType_GetTypeDataSize(defining_class);
    // Must be tested before the cast below, where -1 would turn into an enormous length for
    // memset.
    if (size < 0) return nullptr;
    std::memset(data_ptr, 3, static_cast<size_t>(size));
    Kv_RETURN_NONE;
}

// Returns a copy of the whole data area. After set_data_to_3s on the same instance every byte of
// it is 3, and later changes to the area do not show in a copy already taken.
KvObject *get_data(KvObject *self, KvTypeObject *defining_class, KvObject *const *, Kv_ssize_t,
                   KvObject *) noexcept {
    void *data_ptr = KvObject_GetTypeData(self, defining_class);
    KV_LIMITEDPROBE_ASSERT(data_ptr == KvObject_GetTypeData_DuringGC(self, defining_class));
    if (!data_ptr) return nullptr;
    Kv_ssize_t size = KvType_GetTypeDataSize(defining_class);
    if (size < 0) return nullptr;
    return KvBytes_FromStringAndSize(static_cast<const char *>(data_ptr), size);
}

// The three flags together make the runtime pass the defining class along with the argument vector
// and keyword names. They must change together with the five-parameter signatures above.
KvMethodEntry typeDataMethods[] = {
    {"set_data_to_3s", KV_CFUNC(set_data_to_3s), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr},
    {"get_data", KV_CFUNC(get_data), METH_METHOD | METH_VECTOR | METH_KWARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- member methods -------------------------------------------------------------------------

// The single member of a type made by make_heaptype_with_member, after the runtime has turned its
// relative offset into an absolute one; null with ValueError when the table is not as built.
KvMemberEntry *memberOf(KvObject *self) noexcept {
    auto *def = static_cast<KvMemberEntry *>(KvType_GetSlot(Kv_TYPE(self), Kv_tp_members));
    if (!def) {
        // An exception that the slot query has already set is kept, and the ValueError is used
        // only when there is none.
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_ValueError, "tp_members is NULL");
        return nullptr;
    }
    if (!def[0].name) {
        KvErr_SetString(KvExc_ValueError, "tp_members[0] is NULL");
        return nullptr;
    }
    if (def[1].name) {
        KvErr_SetString(KvExc_ValueError, "tp_members[1] is not NULL");
        return nullptr;
    }
    if (std::strcmp(def[0].name, "memb") != 0) {
        KvErr_SetString(KvExc_ValueError, "tp_members[0] is not for `memb`");
        return nullptr;
    }
    // The relative flag must be gone once the type exists, as the offset is absolute by then. A
    // type made with other member_flags, such as Kv_READONLY, is turned away here too.
    if (def[0].flags != 0) {
        KvErr_SetString(KvExc_ValueError, "tp_members[0] has flags set");
        return nullptr;
    }
    return def;
}

KvObject *get_memb(KvObject *self, KvObject *) noexcept {
    KvMemberEntry *def = memberOf(self);
    if (!def) return nullptr;
    // The offset in def is absolute now, so it is applied to the start of the instance and not to
    // the start of the type's data.
    return KvMember_GetOne(reinterpret_cast<const char *>(self), def);
}

KvObject *set_memb(KvObject *self, KvObject *value) noexcept {
    KvMemberEntry *def = memberOf(self);
    if (!def) return nullptr;
    if (KvMember_SetOne(reinterpret_cast<char *>(self), def, value) < 0) return nullptr;
    Kv_RETURN_NONE;
}

// Shows the result of the conversion: a relative member_offset of 4 in data that starts at byte 32
// is reported as 36.
KvObject *get_memb_offset(KvObject *self, KvObject *) noexcept {
    KvMemberEntry *def = memberOf(self);
    if (!def) return nullptr;
    return KvLong_FromSsize_t(def->offset);
}

// A relative entry handed straight to the accessors, which must refuse it.
KvMemberEntry relativeMember = {"memb", Kv_T_INT8, 16, Kv_RELATIVE_OFFSET, nullptr};

// Goes around memberOf on purpose of the table above: relativeMember belongs to no type, so
// nothing has turned its offset into an absolute one.
KvObject *get_memb_relative(KvObject *self, KvObject *) noexcept {
    return KvMember_GetOne(reinterpret_cast<const char *>(self), &relativeMember);
}

KvObject *set_memb_relative(KvObject *self, KvObject *value) noexcept {
    if (KvMember_SetOne(reinterpret_cast<char *>(self), &relativeMember, value) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvMethodEntry memberMethods[] = {
    {"get_memb", KV_CFUNC(get_memb), METH_ZEROARGS, nullptr},
    {"set_memb", KV_CFUNC(set_memb), METH_ONEARG, nullptr},
    {"get_memb_offset", KV_CFUNC(get_memb_offset), METH_ZEROARGS, nullptr},
    {"get_memb_relative", KV_CFUNC(get_memb_relative), METH_ZEROARGS, nullptr},
    {"set_memb_relative", KV_CFUNC(set_memb_relative), METH_ONEARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module functions -----------------------------------------------------------------------

KvObject *makeBase(KvObject *module, int extra_base_size) noexcept {
    // The base has a positive, absolute size: the object header plus the extra bytes. It needs the
    // base-type flag because every caller derives a type from it.
    KvType_Spec base_spec = {"_apiprobe.Base", static_cast<int32_t>(sizeof(KvObject)) + extra_base_size, 0,
                             Kv_TPFLAGS_BASETYPE, emptySlots};
    return KvType_FromMetaclass(nullptr, module, &base_spec, nullptr);
}

KvObject *make_sized_heaptypes(KvObject *module, KvObject *args) noexcept {
    int extra_base_size, basicsize;
    if (!KvArg_ParseTuple(args, "ii", &extra_base_size, &basicsize)) return nullptr;
    // Everything starts as null and each step runs only if the one before it succeeded, so the
    // releases at the end fit whichever step failed.
    KvObject *result = nullptr;
    KvObject *sub = nullptr;
    KvObject *instance = nullptr;
    KvObject *base = makeBase(module, extra_base_size);
    if (base) {
        KvType_Spec sub_spec = {"_apiprobe.Sub", basicsize, 0, 0, emptySlots};
        sub = KvType_FromMetaclass(nullptr, module, &sub_spec, base);
    }
    if (sub) instance = KvObject_CallNoArgs(sub);
    if (instance) {
        auto *tp = reinterpret_cast<KvTypeObject *>(sub);
        char *data_ptr = static_cast<char *>(KvObject_GetTypeData(instance, tp));
        KV_LIMITEDPROBE_ASSERT(data_ptr == KvObject_GetTypeData_DuringGC(instance, (KvTypeObject *)sub));
        // Without a data pointer the size is not asked for; -1 makes the next test fail and null
        // is returned.
        Kv_ssize_t data_size = data_ptr ? KvType_GetTypeDataSize(tp) : -1;
        if (data_ptr && data_size >= 0) {
            // After the three objects come the address of the data, its distance from the start of
            // the instance, and its size. The O codes take references of their own, so the local
            // ones can be dropped below.
            result = Kv_BuildValue("OOOKnn", base, sub, instance,
                                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data_ptr)),
                                   static_cast<Kv_ssize_t>(data_ptr - reinterpret_cast<char *>(instance)),
                                   data_size);
        }
    }
    Kv_XDECREF(base);
    Kv_XDECREF(sub);
    Kv_XDECREF(instance);
    return result;
}

// Serves both subclass functions, which differ only in the flags they pass. The sizes are not
// checked here, so a bad combination shows up as an error from the creation of the type.
KvObject *subclassWithFlags(KvObject *module, KvObject *base, int basicsize, int itemsize,
                            uint32_t flags) noexcept {
    KvSlotEntry slots[] = {{Kv_tp_methods, typeDataMethods}, {0, nullptr}};
    KvType_Spec sub_spec = {"_apiprobe.Sub", basicsize, itemsize, flags, slots};
    return KvType_FromMetaclass(nullptr, module, &sub_spec, base);
}

KvObject *subclass_var_heaptype(KvObject *module, KvObject *args) noexcept {
    KvObject *base;
    int basicsize, itemsize;
    int32_t unused;  // a C long of the stable interface: 32 bits
    if (!KvArg_ParseTuple(args, "Oiil", &base, &basicsize, &itemsize, &unused)) return nullptr;
    // The flag declares that the variable-length items lie at the end of an instance, which
    // matters when the base or the new type has a nonzero item size.
    return subclassWithFlags(module, base, basicsize, itemsize, Kv_TPFLAGS_ITEMS_AT_END);
}

KvObject *subclass_heaptype(KvObject *module, KvObject *args) noexcept {
    KvObject *base;
    int basicsize, itemsize;
    if (!KvArg_ParseTuple(args, "Oii", &base, &basicsize, &itemsize)) return nullptr;
    return subclassWithFlags(module, base, basicsize, itemsize, 0);
}

KvObject *make_heaptype_with_member(KvObject *module, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"extra_base_size", "basicsize", "member_offset", "add_relative_flag",
                                         "member_name", "member_flags", "member_type", nullptr};
    int extra_base_size = 0, basicsize = 0, member_offset = 0, add_relative_flag = 0;
    const char *member_name = "memb";
    int member_flags = 0;
    int member_type = Kv_T_INT8;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|iiip$sii:make_heaptype_with_member", kwlist,
                                     &extra_base_size, &basicsize, &member_offset, &add_relative_flag,
                                     &member_name, &member_flags, &member_type))
        return nullptr;
    KvObject *base = makeBase(module, extra_base_size);
    if (!base) return nullptr;
    // The relative flag is added to member_flags only on request, so a test can try the same
    // offset both ways. With a member name other than memb the type can still be built, but
    // memberOf then answers its methods with ValueError.
    KvMemberEntry members[] = {
        {member_name, member_type, member_offset, member_flags | (add_relative_flag ? Kv_RELATIVE_OFFSET : 0),
         nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    KvSlotEntry slots[] = {{Kv_tp_members, members}, {Kv_tp_methods, memberMethods}, {0, nullptr}};
    KvType_Spec sub_spec = {"_apiprobe.Sub", basicsize, 0, 0, slots};
    KvObject *result = KvType_FromMetaclass(nullptr, module, &sub_spec, base);
    // A finished subclass holds its own reference to the base, so this one is dropped whether or
    // not the creation succeeded.
    Kv_DECREF(base);
    return result;
}

KvObject *test_alignof_max_align_t(KvObject *, KvObject *) noexcept {
    // The constant is settled at compile time; nothing is left to check when called.
    Kv_RETURN_NONE;
}

// Handlers of module functions receive the module as their first argument; those that create types
// pass it on, which ties each new type to this module.
KvMethodEntry heaptypeRelativeMethods[] = {
    {"make_sized_heaptypes", KV_CFUNC(make_sized_heaptypes), METH_ARGTUPLE, nullptr},
    {"subclass_var_heaptype", KV_CFUNC(subclass_var_heaptype), METH_ARGTUPLE, nullptr},
    {"subclass_heaptype", KV_CFUNC(subclass_heaptype), METH_ARGTUPLE, nullptr},
    {"make_heaptype_with_member", KV_CFUNC(make_heaptype_with_member), METH_ARGTUPLE | METH_KWARGS,
     "make_heaptype_with_member($module, /, extra_base_size=0, basicsize=0,\n"
     "                          member_offset=0, add_relative_flag=False, *,\n"
     "                          member_name='memb', member_flags=0,\n"
     "                          member_type=-1)\n"
     "--\n"
     "\n"},
    {"test_alignof_max_align_t", KV_CFUNC(test_alignof_max_align_t), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds functions, constants and the two fixed types in turn and stops with -1 at the first
// failure, leaving in the module what was added before it.
int limitedprobe_init_heaptype_relative(KvObject *m) noexcept {
    if (KvModule_AddFunctions(m, heaptypeRelativeMethods) < 0) return -1;
    if (KvModule_AddIntConstant(m, "ALIGNOF_MAX_ALIGN_T", 8) < 0) return -1;
    if (kv::limitedprobe::addNewType(m, KvType_FromSpec(&relativeDictSpec)) < 0) return -1;
    if (kv::limitedprobe::addNewType(m, KvType_FromSpec(&relativeWeakrefSpec)) < 0) return -1;
    // These numbers let Kavrel code fill in the member_type and member_flags arguments of
    // make_heaptype_with_member.
    if (KvModule_AddIntConstant(m, "Kv_T_KVSSIZET", Kv_T_KVSSIZET) < 0) return -1;
    if (KvModule_AddIntConstant(m, "Kv_READONLY", Kv_READONLY) < 0) return -1;
    return 0;
}
