// Include/internal/typestate.h: where types keep per-interpreter and process-wide state.
// A static built-in type object is shared by every interpreter, so its dict, subclass
// registry, weak-reference list and lookup table live in a record of each interpreter.
// Kept light: the interpreter and runtime state records embed these by value.
#pragma once

#include <atomic>
#include <cstdint>

#include "object.h"

/// One entry of a type's attribute lookup table. `name` is an interned exact str
/// (strong reference, null = empty entry); `value` is not counted (the type dicts
/// along the MRO hold it) and null records that the name is absent.
struct KvTypeCacheEntry {
    KvObject *name;
    KvObject *value;
};

/// The open-addressing lookup table of one type. Entries count only while
/// `version` equals the type's current tag.
struct KvTypeCacheTable {
    uint32_t mask;      // capacity - 1; capacity is a power of two, 8..65536
    uint32_t usable;    // insertions left before the table must grow
    uint32_t used;
    uint32_t version;
    KvTypeCacheEntry entries[1];   // really mask + 1 entries
};

/// Per-interpreter record of one static type.
struct KvStaticTypeRecord {
    KvTypeObject *type;
    int32_t isbuiltin;
    int32_t readying;
    KvObject *dict;
    KvObject *subclasses;
    KvObject *weaklist;
    KvTypeCacheTable *typecache;
};

/// What one interpreter keeps of a static type that no interpreter registers (see
/// KvTypesState::shared_statics): the parts that hold that interpreter's objects.
struct KvSharedStaticTypeState {
    KvTypeObject *type;     // null: empty slot of the map
    KvTypeCacheTable *typecache;
    KvObject *subclasses;
    KvObject *weaklist;
};

typedef int (*KvTypeWatchCallback)(KvTypeObject *type);

inline constexpr int kKvMaxBuiltinStaticTypes = 203;
inline constexpr int kKvMaxExtensionStaticTypes = 10;
inline constexpr int kKvTypeMaxWatchers = 8;
inline constexpr uint32_t kKvFirstInterpVersionTag = 131072;
inline constexpr uint32_t kKvFirstGlobalVersionTagCounter = 16;   // last tag handed out

/// The type state of one interpreter. Value-initialise it (`KvTypesState s{}` or
/// `new KvInterpreterState{}`): the member initialisers set the starting tag.
struct KvTypesState {
    uint32_t next_version_tag = kKvFirstInterpVersionTag;
    int64_t num_builtins_initialized = 0;
    KvStaticTypeRecord builtins[kKvMaxBuiltinStaticTypes] = {};
    int64_t num_extensions = 0;
    int64_t next_extension_index = 0;
    KvStaticTypeRecord for_extensions[kKvMaxExtensionStaticTypes] = {};
    // Guards the two extension counters; a plain spin flag is enough because only
    // registration and release of extension static types take it.
    std::atomic<uint8_t> types_mutex{0};
    KvTypeWatchCallback type_watchers[kKvTypeMaxWatchers] = {};
    // The __dict__ and __weakref__ descriptors class creation gives every class that adds
    // an instance dict or weak references; made on first use, released at finalisation.
    KvObject *instance_dict_descr = nullptr;
    KvObject *instance_weakref_descr = nullptr;
    // Static types that no interpreter registers (those an extension readies once) are
    // reached by every interpreter, but their lookup table, subclass registry and weak
    // references hold one interpreter's objects. The type record keeps the main
    // interpreter's; every other interpreter keeps its own here, in an open-addressing map
    // keyed by the type, so nothing of them is grown, freed or walked under another lock or
    // allocator. Released at finalisation.
    KvSharedStaticTypeState *shared_statics = nullptr;
    uint32_t shared_statics_mask = 0;    // capacity - 1; 0 while there is no map
    uint32_t shared_statics_used = 0;
};

/// Process-wide entry of one static type index.
struct KvStaticTypeEntry {
    std::atomic<KvTypeObject *> type{nullptr};
    std::atomic<int64_t> interp_count{0};
    // Whether the type's definition gave it its own constructor. The first readying inherits
    // the base's into an empty slot, so a later interpreter cannot tell from the slot alone
    // whether the dict needs a "__new__" entry; it reads this instead.
    std::atomic<bool> defines_new{false};
};

/// The process-wide type state: the version-tag counter for immutable types and
/// the table of static type indexes (203 built-in first, then 10 extension ones).
struct KvRuntimeTypesState {
    std::atomic<uint32_t> next_version_tag{kKvFirstGlobalVersionTagCounter};
    KvStaticTypeEntry static_types[kKvMaxBuiltinStaticTypes + kKvMaxExtensionStaticTypes];
};

struct KvInterpreterState;

namespace kv {
/// The process-wide type state (one object, defined with the type code).
KvRuntimeTypesState &runtimeTypesState() noexcept;
/// For a static type that no interpreter registers, outside the main interpreter: the head
/// of this interpreter's list of weak references to it, made on first use. Null for any
/// other type and in the main interpreter, whose list is in the type record.
KvObject **sharedStaticWeaklist(KvTypeObject *type) noexcept;
}  // namespace kv
