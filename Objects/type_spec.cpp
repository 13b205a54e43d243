// Objects/type_spec.cpp: heap types built from a spec or a generic slot array, and the
// accessors extension modules use instead of reading the type record directly.
// The builder reads the slots twice: a checking pass that validates everything and collects
// sizes and names, then (once the type exists) a pass that stores the slots.

#include "internal/typeslots.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/typeobject.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Rounds up to the next multiple of 8: 20 becomes 24, while 24 stays 24. The builder and the
// type-data accessors must share this rounding, because both work out where a subclass's own data
// starts from the base's tp_basicsize.
constexpr Kv_ssize_t roundUp8(Kv_ssize_t n) { return (n + 7) & ~Kv_ssize_t{7}; }

void *slotPointer(const KvSlotRecord &r) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(r.sl_value));
}

/// A copy of text in the memory domain, or null with MemoryError.
char *copyText(const char *text) {
    // The extra byte is for the terminator, so the memcpy below copies a complete string. The text
    // must not be null; the Kv_tp_doc case tests for that before calling.
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(KvMem_Malloc(n));
    if (!copy) {
        KvErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, text, n);
    return copy;
}

/// Owns the memory-domain copies until the type takes them over.
struct TextCopy {
    char *text = nullptr;
    ~TextCopy() { KvMem_Free(text); }
    void reset(char *t) {
        KvMem_Free(text);
        text = t;
    }
    // Clearing the field hands ownership to the caller, since the destructor then no longer holds
    // the copy. Until this is called, an early return from the builder frees the text.
    char *release() {
        char *t = text;
        text = nullptr;
        return t;
    }
};

// One of the reserved names looked for in the member table. The entry points into the caller's own
// array, not a copy, and stays null if the table does not contain the name.
struct SpecialMember {
    const char *name;
    KvMemberEntry *entry = nullptr;
};

/// The offset a special member asks for, or -1 with SystemError for a malformed entry.
bool specialOffset(SpecialMember &m, Kv_ssize_t typeDataOffset, Kv_ssize_t *out) {
    *out = 0;
    // No entry is a success with offset 0, which the rest of the builder reads as "not present".
    if (!m.entry) return true;
    if (m.entry->type != Kv_T_KVSSIZET) {
        KvErr_Format(KvExc_SystemError, "type of %s must be Kv_T_KVSSIZET", m.name);
        return false;
    }
    // The flags are compared for equality, so a further flag beside these makes the entry
    // malformed. A relative offset counts from the start of the type's own data: offset 8 with
    // typeDataOffset 24 gives 32.
    if (m.entry->flags == Kv_READONLY) {
        *out = m.entry->offset;
    } else if (m.entry->flags == (Kv_READONLY | Kv_RELATIVE_OFFSET)) {
        *out = m.entry->offset + typeDataOffset;
    } else {
        KvErr_Format(KvExc_SystemError,
                     "flags for %s must be Kv_READONLY or (Kv_READONLY | Kv_RELATIVE_OFFSET)", m.name);
        return false;
    }
    return true;
}

// Tokens match by address only. A heap type built without a token stores null here, so a null
// token would match it; KvType_GetBaseByToken_DuringGC refuses null before searching. The heap
// test must come first because heap_token belongs to the heap type record.
bool typeHasToken(KvTypeObject *t, const void *token) {
    return isHeapType(t) && asHeap(t)->heap_token == token;
}

// Returns the type's module as a borrowed pointer. A static type, a type without a module and a
// failed token lookup all count as no match, which lets callers carry on with the next class.
KvObject *moduleWithToken(KvTypeObject *t, const void *token) {
    if (!isHeapType(t)) return nullptr;
    KvObject *m = asHeap(t)->heap_module;
    if (!m) return nullptr;
    void *mt = nullptr;
    if (KvModule_GetToken_DuringGC(m, &mt) < 0) return nullptr;
    return mt == token ? m : nullptr;
}

/// Depth-first search of the bases of a type still under construction.
KvTypeObject *baseByTokenInBases(KvTypeObject *type, void *token) {
    KvObject *bases = type->tp_bases;
    if (!bases) return nullptr;
    for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(bases); i++) {
        KvObject *b = KvTuple_GET_ITEM(bases, i);
        // Entries of tp_bases need not be types at this stage, so others are skipped before the
        // cast. Each base is tested before its own bases: for bases (A, B), A and all of A's
        // ancestors are tried before B.
        if (!KvType_Check(b)) continue;
        KvTypeObject *bt = reinterpret_cast<KvTypeObject *>(b);
        if (typeHasToken(bt, token)) return bt;
        if (KvTypeObject *found = baseByTokenInBases(bt, token)) return found;
    }
    return nullptr;
}

}  // namespace
}  // namespace kv

extern "C" {

// Shared builder behind the KvType_From* functions. With a non-null spec the slots argument is
// ignored; otherwise slots must be given. A null metaclass, module or bases means that the slots
// or the defaults decide. Returns a new reference, or null on failure.
KvObject *_KvType_MakeHeapType(const KvSlotRecord *slots, KvType_Spec *spec, KvTypeObject *metaclass,
                               KvObject *module, KvObject *bases) noexcept {
    using namespace kv;
    KvSlotIterator it;
    Kv_ssize_t basicsize = 0, extraBasicsize = 0, itemsize = 0;
    uint32_t flags = 0;
    const char *name = nullptr;
    const void *start;
    if (spec) {
        // The sign of spec->basicsize selects its meaning. A positive value is the total instance
        // size, a negative one is the number of bytes to add after the base (-20 asks for 20 extra
        // bytes), and zero leaves both sizes at 0 so that the base's size is inherited.
        basicsize = spec->basicsize > 0 ? spec->basicsize : 0;
        extraBasicsize = spec->basicsize < 0 ? -static_cast<Kv_ssize_t>(spec->basicsize) : 0;
        itemsize = spec->itemsize;
        flags = spec->flags;
        name = spec->name;
        _KvSlotIterator_InitLegacy(&it, spec->slots, KvSlotKind_LEGACY_TYPE);
        it.owner_name = spec->name;
        start = spec->slots;
    } else {
        _KvSlotIterator_Init(&it, slots, 0);
        start = slots;
    }

    // ---- checking pass ----
    KvObject *basesCandidate = nullptr;
    TextCopy doc;
    KvMemberEntry *members = nullptr;
    Kv_ssize_t nmembers = 0;
    Kv_ssize_t maxRelative = -1;
    bool anyRelative = false;
    SpecialMember weaklistMember{"__weaklistoffset__"}, dictMember{"__dictoffset__"},
        vectorcallMember{"__vectorcalloffset__"};
    void *token = nullptr;
    bool haveBasic = false, haveExtra = false;
    KvTypeObject *slotMeta = nullptr;
    KvObject *slotModule = nullptr;

    while (_KvSlotIterator_Next(&it)) {
        const KvSlotRecord &cur = it.current;
        switch (cur.sl_id) {
        case Kv_slot_invalid:
            return nullptr;
        case Kv_tp_base:
            // Kv_tp_bases wins over Kv_tp_base in either order: if it came earlier this slot is
            // ignored, and if it comes later it overwrites the candidate.
            if (!_KvSlotIterator_SawSlot(&it, Kv_tp_bases))
                basesCandidate = static_cast<KvObject *>(slotPointer(cur));
            break;
        case Kv_tp_bases:
            basesCandidate = static_cast<KvObject *>(slotPointer(cur));
            break;
        case Kv_tp_doc: {
            const char *text = static_cast<const char *>(slotPointer(cur));
            // The previous copy is dropped first, so a later null doc slot leaves the type without
            // a doc text.
            doc.reset(nullptr);
            if (text) {
                char *copy = copyText(text);
                if (!copy) return nullptr;
                doc.reset(copy);
            }
            break;
        }
        case Kv_tp_members: {
            members = static_cast<KvMemberEntry *>(slotPointer(cur));
            nmembers = 0;
            for (KvMemberEntry *m = members; m->name; m++, nmembers++) {
                // Relative offsets cannot be checked against the extra size yet, because the slot
                // that sets that size may come later. Only the largest one is kept, and the range
                // check runs after the loop.
                if (m->flags & Kv_RELATIVE_OFFSET) {
                    if (m->offset < 0) {
                        KvErr_SetString(KvExc_SystemError, "Member offset must not be negative");
                        return nullptr;
                    }
                    if (m->offset > maxRelative) maxRelative = m->offset;
                    anyRelative = true;
                }
                for (SpecialMember *s : {&weaklistMember, &dictMember, &vectorcallMember})
                    if (std::strcmp(m->name, s->name) == 0) s->entry = m;
            }
            break;
        }
        case Kv_tp_token:
            token = slotPointer(cur);
            if (!token) {
                if (!spec) {
                    KvErr_SetString(KvExc_SystemError,
                                    "Kv_tp_token: Kv_TP_USE_SPEC (NULL) can only be used with KvType_Spec");
                    return nullptr;
                }
                // A null token stands for the address of the spec itself, so the type can later be
                // found by passing that same spec pointer. Slot arrays have no such object, hence
                // the error above.
                token = spec;
            }
            break;
        case Kv_tp_name: case Kv_tp_basicsize: case Kv_tp_extra_basicsize: case Kv_tp_itemsize:
        case Kv_tp_flags: case Kv_tp_metaclass: case Kv_tp_module:
            // A spec has its own name, sizes and flags, and its metaclass and module come in as
            // arguments, so a slot for one of these would be a second, conflicting source.
            if (spec) {
                KvErr_Format(KvExc_SystemError, "%s must not be used with KvType_Spec",
                             _KvSlot_Name(cur.sl_id));
                return nullptr;
            }
            switch (cur.sl_id) {
            case Kv_tp_name:
                name = static_cast<const char *>(slotPointer(cur));
                it.owner_name = name;
                break;
            case Kv_tp_basicsize:
                if (cur.sl_size < 1) {
                    KvErr_SetString(KvExc_SystemError, "Kv_tp_basicsize must be positive");
                    return nullptr;
                }
                basicsize = cur.sl_size;
                haveBasic = true;
                break;
            case Kv_tp_extra_basicsize:
                if (cur.sl_size < 1) {
                    KvErr_SetString(KvExc_SystemError, "Kv_tp_extra_basicsize must be positive");
                    return nullptr;
                }
                extraBasicsize = cur.sl_size;
                haveExtra = true;
                break;
            case Kv_tp_itemsize:
                if (cur.sl_size < 1) {
                    KvErr_SetString(KvExc_SystemError, "Kv_tp_itemsize must be positive");
                    return nullptr;
                }
                itemsize = cur.sl_size;
                break;
            case Kv_tp_flags:
                flags = static_cast<uint32_t>(cur.sl_value);
                break;
            case Kv_tp_metaclass:
                slotMeta = static_cast<KvTypeObject *>(slotPointer(cur));
                break;
            case Kv_tp_module:
                slotModule = static_cast<KvObject *>(slotPointer(cur));
                break;
            }
            break;
        default:
            break;
        }
    }
    // The loop's end alone does not prove success, so a pending exception also stops the build.
    // This means the function must not be entered with an exception already set.
    if (KvErr_Occurred()) return nullptr;
    // Explicit arguments take precedence over slots. With a spec the slot values are still null
    // here, because the checking pass rejects those slots.
    if (!metaclass) metaclass = slotMeta;
    if (!module) module = slotModule;

    if (!name) {
        KvErr_SetString(KvExc_SystemError, spec ? "Type spec does not define the name field."
                                                : "Kv_tp_name slot is required.");
        return nullptr;
    }
    if (haveBasic && haveExtra) {
        KvErr_Format(KvExc_SystemError,
                     "type %s: Kv_tp_basicsize and Kv_tp_extra_basicsize are mutually exclusive", name);
        return nullptr;
    }
    if (anyRelative) {
        if (extraBasicsize == 0) {
            KvErr_SetString(KvExc_SystemError, "With Kv_RELATIVE_OFFSET, basicsize must be extended");
            return nullptr;
        }
        // The limit is the size as requested, before rounding: with 20 extra bytes, offset 19 is
        // accepted and 20 is refused, although 24 bytes will be reserved.
        if (maxRelative >= extraBasicsize) {
            KvErr_SetString(KvExc_SystemError, "Member offset out of range (0..extra_basicsize)");
            return nullptr;
        }
    }

    // ---- names ----
    const char *dot = std::strrchr(name, '.');
    // The short name is whatever follows the last dot: "pkg.mod.Thing" gives "Thing". A name
    // without a dot is used whole. The same dot later splits off the module name.
    Ref shortName{KvUnicode_FromString(dot ? dot + 1 : name)};
    if (!shortName) return nullptr;
    TextCopy fullName;
    fullName.reset(copyText(name));
    if (!fullName.text) return nullptr;

    // ---- bases, metaclass, sizes ----
    KvObject *basesIn = bases ? bases : basesCandidate;
    Ref basesTuple;
    // The bases argument overrides both base slots. With none given the type derives from
    // KvBaseObject_Type, and a single class is wrapped in a tuple so that the code below handles
    // just one form.
    if (!basesIn) {
        basesTuple.reset(KvTuple_Pack(1, reinterpret_cast<KvObject *>(&KvBaseObject_Type)));
    } else if (KvTuple_Check(basesIn)) {
        basesTuple = Ref::borrow(basesIn);
    } else {
        basesTuple.reset(KvTuple_Pack(1, basesIn));
    }
    if (!basesTuple) return nullptr;

    if (flags & Kv_TPFLAGS_IMMUTABLETYPE) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(basesTuple.get()); i++) {
            KvObject *b = KvTuple_GET_ITEM(basesTuple.get(), i);
            // The type check must precede the cast, since the tuple comes from the caller and has
            // not been validated yet. A single mutable base is enough to refuse, because changes
            // to it would show through the immutable type.
            if (!KvType_Check(b) ||
                !(reinterpret_cast<KvTypeObject *>(b)->tp_flags & Kv_TPFLAGS_IMMUTABLETYPE)) {
                KvErr_Format(KvExc_TypeError, "Creating immutable type %s from mutable base %N", name, b);
                return nullptr;
            }
        }
    }
    // The chosen base becomes tp_base and provides the default instance size as well as the point
    // where extra data begins.
    KvTypeObject *best = _KvType_BestBase(basesTuple.get());
    if (!best) return nullptr;

    KvTypeObject *meta = _KvType_PickMetaclass(metaclass ? metaclass : &KvType_Type, basesTuple.get());
    if (!meta) return nullptr;
    if (!KvType_Check(reinterpret_cast<KvObject *>(meta)) ||
        !KvType_IsSubtype(meta, &KvType_Type)) {
        KvErr_Format(KvExc_TypeError, "Metaclass '%R' is not a subclass of 'type'.", meta);
        return nullptr;
    }
    // The builder calls the metaclass's tp_alloc directly and never its tp_new, so a custom tp_new
    // would be silently bypassed.
    if (meta->tp_new && meta->tp_new != KvType_Type.tp_new) {
        KvErr_SetString(KvExc_TypeError, "Metaclasses with custom tp_new are not supported.");
        return nullptr;
    }

    // The items-at-end flag is a promise about where the item storage of every instance lies, and
    // subclasses inherit it and add their own data at tp_basicsize on its strength. A base whose
    // items sit right after its fixed header (tuple, int, bytes and the like) cannot keep that
    // promise for a subclass: data placed at tp_basicsize would overlap the base's items.
    if ((flags & Kv_TPFLAGS_ITEMS_AT_END) && best->tp_itemsize &&
        !(best->tp_flags & Kv_TPFLAGS_ITEMS_AT_END)) {
        KvErr_Format(KvExc_SystemError,
                     "type %s: Kv_TPFLAGS_ITEMS_AT_END cannot be set over base '%s', whose items "
                     "do not come at the end of its instances",
                     name, best->tp_name);
        return nullptr;
    }

    Kv_ssize_t typeDataOffset = 0;
    if (extraBasicsize) {
        // Example: a base of 20 bytes extended by 20 puts the new data at 24 and makes basicsize
        // 24 + 24 = 48. KvObject_GetTypeData recomputes the same 24 from tp_base, so the two
        // formulas must change together.
        typeDataOffset = roundUp8(best->tp_basicsize);
        basicsize = typeDataOffset + roundUp8(extraBasicsize);
        // With a variable-size base, the added data may only go at the end of the fixed part if
        // the items come after it. The flag may be set on the new type or already be present on
        // the base.
        if (best->tp_itemsize && !((flags | best->tp_flags) & Kv_TPFLAGS_ITEMS_AT_END)) {
            KvErr_SetString(KvExc_SystemError,
                            "Cannot extend variable-size class without Kv_TPFLAGS_ITEMS_AT_END.");
            return nullptr;
        }
    }
    // Only reached with 0 when neither a total nor an extra size was requested; the instance
    // layout size is then the base's.
    if (basicsize == 0) basicsize = best->tp_basicsize;

    Kv_ssize_t weaklistOffset, dictOffset, vectorcallOffset;
    if (!specialOffset(weaklistMember, typeDataOffset, &weaklistOffset) ||
        !specialOffset(dictMember, typeDataOffset, &dictOffset) ||
        !specialOffset(vectorcallMember, typeDataOffset, &vectorcallOffset))
        return nullptr;

    // ---- the type ----
    Ref typeRef{meta->tp_alloc(meta, nmembers)};
    // From here on typeRef owns the unfinished type, so each failing return below drops it along
    // with what has been stored in it.
    if (!typeRef) return nullptr;
    KvTypeObject *type = reinterpret_cast<KvTypeObject *>(typeRef.get());
    KvHeapType *ht = asHeap(type);
    type->tp_flags = flags | Kv_TPFLAGS_HEAPTYPE;
    // The type keeps its own reference to the module, which may be null. The module accessors
    // below lend this pointer out.
    Kv_XINCREF(module);
    ht->heap_module = module;
    type->tp_as_async = &ht->as_async;
    type->tp_as_num = &ht->as_number;
    type->tp_as_seq = &ht->as_sequence;
    type->tp_as_map = &ht->as_mapping;
    type->tp_as_buf = &ht->as_buffer;
    Kv_INCREF(best);
    type->tp_base = best;
    type->tp_bases = basesTuple.release();
    type->tp_doc = doc.release();
    // Both names start as the same string object, each with its own reference. The extra reference
    // has to be taken before release() empties shortName.
    ht->ht_name = Kv_NEWREF(shortName.get());
    ht->ht_qualname = shortName.release();
    ht->heap_name_copy = fullName.release();
    // tp_name points into the type's own copy, so the caller's name buffer need not outlive this
    // call.
    type->tp_name = ht->heap_name_copy;
    ht->heap_token = token;
    type->tp_basicsize = basicsize;
    type->tp_itemsize = itemsize;

    // ---- applying pass ----
    _KvSlotIterator_Rewind(&it, start);
    // This pass reads the same array again and relies on the member count and pointers gathered
    // earlier, so the caller's slots must not change in between.
    while (_KvSlotIterator_Next(&it)) {
        const KvSlotRecord &cur = it.current;
        switch (cur.sl_id) {
        case Kv_slot_invalid:
            return nullptr;
        case Kv_tp_base: case Kv_tp_bases: case Kv_tp_doc:
            break;
        case Kv_tp_members: {
            // The member entries live in the item storage of the type object itself, which is why
            // tp_alloc was given nmembers as its item count. This needs a metaclass with
            // Kv_TPFLAGS_ITEMS_AT_END; otherwise the lookup returns null without an exception and
            // one is set here.
            KvMemberEntry *copy = static_cast<KvMemberEntry *>(KvObject_GetItemData_DuringGC(typeRef.get()));
            if (!copy) {
                KvErr_SetString(KvExc_SystemError, "metaclass does not store member entries");
                return nullptr;
            }
            std::memcpy(copy, members, sizeof(KvMemberEntry) * static_cast<size_t>(nmembers));
            for (Kv_ssize_t i = 0; i < nmembers; i++) {
                // Only the copy is changed, so the caller's table can be used for another type.
                // The flag is cleared with the adjustment because the offset now counts from the
                // start of the object, and adding the base part twice would be wrong.
                if (copy[i].flags & Kv_RELATIVE_OFFSET) {
                    copy[i].offset += typeDataOffset;
                    copy[i].flags &= ~Kv_RELATIVE_OFFSET;
                }
            }
            type->tp_members = copy;
            break;
        }
        default: {
            KvSlotEntry entry{cur.sl_id, slotPointer(cur)};
            _KvType_StoreSlotById(ht, &entry);
            break;
        }
        }
    }
    if (KvErr_Occurred()) return nullptr;

    // Chosen before _KvType_ReadyCore runs, so the type enters that step with a deallocator
    // already in place. One supplied by a slot is kept.
    if (!type->tp_dealloc) type->tp_dealloc = _KvClassInstance_Dealloc;
    type->tp_vectorcall_off = vectorcallOffset;
    type->tp_weaklistoffset = weaklistOffset;
    type->tp_dictoffset = dictOffset;

    if (_KvType_ReadyCore(type, 1, 0) < 0) return nullptr;
    type->tp_flags |= Kv_TPFLAGS_READY;
    if (_KvType_RegisterWithBases(type) < 0) return nullptr;

    // These size checks apply only to types that use the generic allocator; a type with its own
    // tp_alloc skips them.
    if (type->tp_alloc == KvType_GenericAlloc) {
        if (type->tp_basicsize < best->tp_basicsize) {
            KvErr_Format(KvExc_TypeError, "tp_basicsize for type '%s' (%zd) is too small for base '%s' (%zd)",
                         type->tp_name, type->tp_basicsize, best->tp_name, best->tp_basicsize);
            return nullptr;
        }
        struct {
            Kv_ssize_t offset;
            const char *what;
        } checks[] = {{weaklistOffset, "weaklist"}, {dictOffset, "dict"}, {vectorcallOffset, "vectorcall"}};
        for (auto &c : checks) {
            // Each of these fields takes 8 bytes. With a tp_basicsize of 32, offset 24 just fits
            // (24 + 8 = 32), while 28 would end at 36 and is refused.
            if (c.offset + 8 > type->tp_basicsize) {
                KvErr_Format(KvExc_TypeError, "%s offset %zd is out of bounds for type '%s' (tp_basicsize = %zd)",
                             c.what, c.offset, type->tp_name, type->tp_basicsize);
                return nullptr;
            }
        }
    }

    KvObject *dict = _KvType_BorrowDict(type);
    if (type->tp_doc) {
        // tp_doc keeps the full text; only the __doc__ entry gets the version without the
        // signature.
        const char *text = _KvType_DocWithoutSignature(type->tp_name, type->tp_doc);
        Ref docStr{KvUnicode_FromString(text ? text : "")};
        if (!docStr || KvDict_SetItemString(dict, "__doc__", docStr.get()) < 0) return nullptr;
    }
    for (auto [offset, key] : {std::pair<Kv_ssize_t, const char *>{weaklistOffset, "__weaklistoffset__"},
                               std::pair<Kv_ssize_t, const char *>{dictOffset, "__dictoffset__"}}) {
        // Offset 0 means the special member was not given, so there is nothing to remove. The
        // containment test below avoids an error from deleting a key that is absent.
        if (!offset) continue;
        int has = KvDict_ContainsString(dict, key);
        if (has < 0 || (has && KvDict_DelItemString(dict, key) < 0)) return nullptr;
    }
    int hasModule = KvDict_ContainsString(dict, "__module__");
    if (hasModule < 0) return nullptr;
    // An existing __module__ entry is left alone. Otherwise everything before the last dot is
    // used, "pkg.mod" for "pkg.mod.Thing". Without a dot there is only a warning, but creation
    // fails if warnings are turned into exceptions.
    if (!hasModule) {
        if (dot) {
            Ref modName{KvUnicode_FromStringAndSize(name, dot - name)};
            if (!modName || KvDict_SetItemString(dict, "__module__", modName.get()) < 0) return nullptr;
        } else if (KvErr_WarnFormat(KvExc_DeprecationWarning, 1,
                                    "builtin type %.200s has no __module__ attribute", name) < 0) {
            return nullptr;
        }
    }
    if (KvErr_Occurred()) return nullptr;
    return typeRef.release();
}

KvObject *KvType_FromSpec(KvType_Spec *spec) noexcept {
    return _KvType_MakeHeapType(nullptr, spec, nullptr, nullptr, nullptr);
}

KvObject *KvType_FromSpecWithBases(KvType_Spec *spec, KvObject *bases) noexcept {
    return _KvType_MakeHeapType(nullptr, spec, nullptr, nullptr, bases);
}

KvObject *KvType_FromModuleAndSpec(KvObject *module, KvType_Spec *spec, KvObject *bases) noexcept {
    return _KvType_MakeHeapType(nullptr, spec, nullptr, module, bases);
}

KvObject *KvType_FromMetaclass(KvTypeObject *metaclass, KvObject *module, KvType_Spec *spec,
                               KvObject *bases) noexcept {
    return _KvType_MakeHeapType(nullptr, spec, metaclass, module, bases);
}

KvObject *KvType_FromSlots(const KvSlotRecord *slots) noexcept {
    return _KvType_MakeHeapType(slots, nullptr, nullptr, nullptr, nullptr);
}

// ---- accessors ----

KvObject *KvType_GetName(KvTypeObject *type) noexcept {
    // Returns a new reference on both paths. A heap type has its name as a string object, while a
    // static type only has tp_name, from which the part after the last dot is built on each call.
    if (kv::isHeapType(type)) return Kv_NEWREF(kv::asHeap(type)->ht_name);
    const char *dot = std::strrchr(type->tp_name, '.');
    return KvUnicode_FromString(dot ? dot + 1 : type->tp_name);
}

KvObject *KvType_GetQualName(KvTypeObject *type) noexcept {
    return _KvType_QualNameGetter(type);
}

KvObject *KvType_GetModuleName(KvTypeObject *type) noexcept {
    return _KvType_ComputeModuleName(type);
}

// Returns a borrowed reference to the module of exactly this type; bases are not searched. A
// subclass without a module of its own therefore gets TypeError even if its base has one.
KvObject *KvType_GetModule(KvTypeObject *type) noexcept {
    if (!kv::isHeapType(type)) {
        KvErr_Format(KvExc_TypeError, "KvType_GetModule: Type '%s' is not a heap type", type->tp_name);
        return nullptr;
    }
    KvObject *m = kv::asHeap(type)->heap_module;
    if (!m) {
        KvErr_Format(KvExc_TypeError, "KvType_GetModule: Type '%s' has no associated module", type->tp_name);
        return nullptr;
    }
    return m;
}

// Gives the same borrowed pointer as KvType_GetModule but reports both failures as plain null,
// with no exception set.
KvObject *KvType_GetModule_DuringGC(KvTypeObject *type) noexcept {
    return kv::isHeapType(type) ? kv::asHeap(type)->heap_module : nullptr;
}

void *KvType_GetModuleState(KvTypeObject *type) noexcept {
    KvObject *m = KvType_GetModule(type);
    return m ? KvModule_GetState(m) : nullptr;
}

void *KvType_GetModuleState_DuringGC(KvTypeObject *type) noexcept {
    KvObject *m = KvType_GetModule_DuringGC(type);
    return m ? KvModule_GetState_DuringGC(m) : nullptr;
}

// Tries the type itself, then its method resolution order from index 1, as entry 0 is the type
// again. The nearest match wins and is returned borrowed. Null means not found and sets no
// TypeError; the two wrappers below add that.
KvObject *KvType_GetModuleByToken_DuringGC(KvTypeObject *type, const void *token) noexcept {
    if (!kv::isHeapType(type)) return nullptr;
    if (KvObject *m = kv::moduleWithToken(type, token)) return m;
    KvObject *mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Kv_ssize_t i = 1; i < KvTuple_GET_SIZE(mro); i++) {
        KvTypeObject *t = reinterpret_cast<KvTypeObject *>(KvTuple_GET_ITEM(mro, i));
        if (KvObject *m = kv::moduleWithToken(t, token)) return m;
    }
    return nullptr;
}

// Unlike KvType_GetModuleByDef, this returns a new reference that the caller must release.
KvObject *KvType_GetModuleByToken(KvTypeObject *type, const void *token) noexcept {
    KvObject *m = KvType_GetModuleByToken_DuringGC(type, token);
    if (!m) {
        KvErr_Format(KvExc_TypeError, "KvType_GetModuleByDef: No superclass of '%s' has the given module",
                     type->tp_name);
        return nullptr;
    }
    return Kv_NEWREF(m);
}

// The address of the definition serves as the token. The result is borrowed, so the caller must
// not release it.
KvObject *KvType_GetModuleByDef(KvTypeObject *type, KvModuleDef *def) noexcept {
    KvObject *m = KvType_GetModuleByToken_DuringGC(type, def);
    if (!m)
        KvErr_Format(KvExc_TypeError, "KvType_GetModuleByDef: No superclass of '%s' has the given module",
                     type->tp_name);
    return m;
}

// Returns 1 if found, 0 if not and -1 for a null token or a non-type, without setting an exception
// for these. The type stored in *result is borrowed, and result may be null if only the answer
// matters.
int KvType_GetBaseByToken_DuringGC(KvTypeObject *type, void *token, KvTypeObject **result) noexcept {
    if (result) *result = nullptr;
    if (!token || !KvType_Check(reinterpret_cast<KvObject *>(type))) return -1;
    if (!kv::isHeapType(type)) return 0;
    KvTypeObject *found = nullptr;
    if (kv::typeHasToken(type, token)) {
        found = type;
    } else if (KvObject *mro = type->tp_mro) {
        for (Kv_ssize_t i = 1; i < KvTuple_GET_SIZE(mro) && !found; i++) {
            KvTypeObject *t = reinterpret_cast<KvTypeObject *>(KvTuple_GET_ITEM(mro, i));
            if (kv::typeHasToken(t, token)) found = t;
        }
    } else {
        // A type that has no method resolution order yet is still being built, so its bases are
        // walked directly.
        found = kv::baseByTokenInBases(type, token);
    }
    if (result) *result = found;
    return found ? 1 : 0;
}

int KvType_GetBaseByToken(KvTypeObject *type, void *token, KvTypeObject **result) noexcept {
    if (result) *result = nullptr;
    if (!token) {
        KvErr_SetString(KvExc_SystemError, "KvType_GetBaseByToken called with token=NULL");
        return -1;
    }
    if (!KvType_Check(reinterpret_cast<KvObject *>(type))) {
        KvErr_Format(KvExc_TypeError, "expected a type, got a '%T' object", type);
        return -1;
    }
    KvTypeObject *found = nullptr;
    int r = KvType_GetBaseByToken_DuringGC(type, token, &found);
    // The quiet version lends its result, so a reference is added before it is handed out. If
    // result is null no reference is taken, and on 0 or -1 *result stays null from the reset at
    // the top.
    if (r > 0 && result) {
        Kv_INCREF(found);
        *result = found;
    }
    return r;
}

// Finds the data that cls itself adds, just past the rounded size of its base: with a base of 20
// bytes it starts at byte 24. Neither the object nor its relation to cls is checked, so obj must
// be an instance of cls.
void *KvObject_GetTypeData(KvObject *obj, KvTypeObject *cls) noexcept {
    return reinterpret_cast<char *>(obj) + kv::roundUp8(cls->tp_base->tp_basicsize);
}

void *KvObject_GetTypeData_DuringGC(KvObject *obj, KvTypeObject *cls) noexcept {
    return KvObject_GetTypeData(obj, cls);
}

Kv_ssize_t KvType_GetTypeDataSize(KvTypeObject *cls) noexcept {
    // A type that adds nothing can come out negative because only the base size is rounded: 20 -
    // 24 = -4. That is reported as 0.
    Kv_ssize_t n = cls->tp_basicsize - kv::roundUp8(cls->tp_base->tp_basicsize);
    return n < 0 ? 0 : n;
}

void *KvObject_GetItemData(KvObject *obj) noexcept {
    KvTypeObject *t = KV_TYPE(obj);
    if (!(t->tp_flags & Kv_TPFLAGS_ITEMS_AT_END)) {
        KvErr_Format(KvExc_TypeError, "type '%T' does not have Kv_TPFLAGS_ITEMS_AT_END", obj);
        return nullptr;
    }
    // The object's actual type is used, not a base, because a subclass that adds data has a larger
    // tp_basicsize and its items start further on.
    return reinterpret_cast<char *>(obj) + t->tp_basicsize;
}

// Same calculation as KvObject_GetItemData, but a type without the flag yields null with no
// exception. The builder depends on this when it stores member entries and sets its own error.
void *KvObject_GetItemData_DuringGC(KvObject *obj) noexcept {
    KvTypeObject *t = KV_TYPE(obj);
    if (!(t->tp_flags & Kv_TPFLAGS_ITEMS_AT_END)) return nullptr;
    return reinterpret_cast<char *>(obj) + t->tp_basicsize;
}

}  // extern "C"
