// Modules/_zonecache/zone_object.cpp: the ZoneCache class, a tzinfo for one named zone, and
// the _zonecache module. Constructing a zone by key goes through two caches: a weak one, so
// that one key gives one object while anybody holds it, and a strong one that keeps the
// eight most recently used zones alive so that they are not reloaded each time.
#include "zone_internal.h"
#include "internal/module_slots.h"

#include <cstring>

namespace kv::zonecache {

// Turns a zone key or an open file into a zone object and answers tzinfo queries on it.
// Construction by key runs from zoneNew through cachedZone, which tries the strong cache, then the
// weak one, and calls loadZone only when both miss; no_cache goes straight to loadZone, and
// from_file reads the caller's stream. The queries find a local time type with typeAtLocal and
// hand out one of its fields. The caches and imported helpers live in the module state, reached
// through the type of the object or class at hand, so moduleExec must have filled that state
// before a zone can be made.
const KvDateTime_CAPI *datetimeApi = nullptr;

namespace {

constexpr int kStrongCacheSize = 8;

// Declared ahead of its definition at the end because stateOfType identifies the module by this
// address, while the definition itself needs moduleExec, moduleTraverse and the other functions in
// between.
extern KvModuleDef moduleDef;

// The cast works because ob_base is the first member of ZoneObject. Nothing is checked here, so
// the caller must already know that the object is a zone; cachedZone tests the type of what a weak
// cache returns for this reason.
ZoneObject *asZone(KvObject *op) noexcept { return reinterpret_cast<ZoneObject *>(op); }

ZoneModuleState *stateOfModule(KvObject *module) noexcept {
    return static_cast<ZoneModuleState *>(KvModule_GetState(module));
}

// The lookup by definition also searches the base classes, so a subclass written in Python still
// leads to this module's state. Null comes back with an error set, and callers just pass it on.
ZoneModuleState *stateOfType(KvTypeObject *type) noexcept {
    KvObject *module = KvType_GetModuleByDef(type, &moduleDef);
    return module ? stateOfModule(module) : nullptr;
}

// ---- the strong cache ----------------------------------------------------------------------

void freeNode(StrongCacheNode *node) noexcept {
    // The node must already be off the list. Dropping its reference may destroy the zone, if
    // nobody else holds it.
    Kv_XDECREF(node->key);
    Kv_XDECREF(node->zone);
    KvMem_Free(node);
}

// Takes a node out of the list but keeps its two references, so the caller must then either push
// it back or free it. A node without a predecessor is the head, in which case the state's pointer
// moves on instead.
void unlinkNode(ZoneModuleState *st, StrongCacheNode *node) noexcept {
    if (node->previous) node->previous->next = node->next;
    else st->strong_cache = node->next;
    if (node->next) node->next->previous = node->previous;
    node->next = node->previous = nullptr;
}

// The head is the most recently used zone and the tail the least recently used, an order that
// rememberStrongly relies on when it cuts off the tail.
void pushFront(ZoneModuleState *st, StrongCacheNode *node) noexcept {
    node->previous = nullptr;
    node->next = st->strong_cache;
    if (st->strong_cache) st->strong_cache->previous = node;
    st->strong_cache = node;
}

void clearStrongCache(ZoneModuleState *st) noexcept {
    StrongCacheNode *node = st->strong_cache;
    // The list is detached before any node is freed, since releasing a zone can run other code,
    // which then finds an empty cache rather than half-freed nodes.
    st->strong_cache = nullptr;
    while (node) {
        StrongCacheNode *next = node->next;
        freeNode(node);
        node = next;
    }
}

/// The strong cache's node for `key`, or null; -1 in *error when a comparison raised.
StrongCacheNode *findNode(ZoneModuleState *st, KvObject *key, int *error) noexcept {
    *error = 0;
    // A linear scan is enough for a list this short. The order is left alone; moving a hit to the
    // front is up to cachedZone.
    for (StrongCacheNode *node = st->strong_cache; node; node = node->next) {
        int eq = KvObject_RichCompareBool(key, node->key, KvCmp_EQUAL);
        if (eq < 0) {
            *error = -1;
            return nullptr;
        }
        if (eq) return node;
    }
    return nullptr;
}

// Adds a zone at the front and drops whatever lies beyond the size limit. The caller must have
// found no node for this key, as duplicates are not looked for here.
void rememberStrongly(ZoneModuleState *st, KvObject *key, KvObject *zone) noexcept {
    auto *node = static_cast<StrongCacheNode *>(KvMem_Malloc(sizeof(StrongCacheNode)));
    if (!node) return;   // the cache only speeds things up: go on without it
    node->key = Kv_NEWREF(key);
    node->zone = Kv_NEWREF(zone);
    pushFront(st, node);
    StrongCacheNode *last = st->strong_cache;
    // Walks from the first node to the eighth in seven steps. With nine nodes after the push, last
    // is the eighth and the ninth is cut off; with seven or fewer, last becomes null and nothing
    // needs trimming.
    for (int i = 1; i < kStrongCacheSize && last; ++i) last = last->next;
    if (!last) return;
    StrongCacheNode *extra = last->next;
    // Cutting the list before freeing keeps it well formed while the evicted zones are released.
    last->next = nullptr;
    while (extra) {
        StrongCacheNode *next = extra->next;
        freeNode(extra);
        extra = next;
    }
}

// ---- loading -------------------------------------------------------------------------------

KvObject *allocZone(KvTypeObject *cls) noexcept {
    KvObject *op = cls->tp_alloc(cls, 0);
    if (!op) return nullptr;
    ZoneObject *zone = asZone(op);
    // Zeroes all that follows the object header, leaving the reference count and type intact. Null
    // pointers let zoneDealloc run on a zone whose loading failed, and a zero origin equals
    // kOriginUncached.
    std::memset(reinterpret_cast<char *>(zone) + offsetof(ZoneObject, key), 0,
                sizeof(ZoneObject) - offsetof(ZoneObject, key));
    return op;
}

/// Calls the file object's close method, keeping an error already pending.
int closeFile(KvObject *file_obj) noexcept {
    // The pending error is set aside because close must not be called with an exception set. If
    // close raises as well, the two are chained; the result is -1 when either failed.
    KvObject *pending = KvErr_GetRaisedException();
    KvObject *res = KvObject_CallMethod(file_obj, "close", nullptr);
    Kv_XDECREF(res);
    if (pending) {
        _KvErr_ChainExceptions1(pending);
        return -1;
    }
    return res ? 0 : -1;
}

// Loads a zone without touching either cache and returns a new reference. The origin stays at its
// zero value, so the caller sets it to suit how the zone was asked for.
KvObject *loadZone(ZoneModuleState *st, KvTypeObject *cls, KvObject *key) noexcept {
    KvObject *path = KvObject_CallOneArg(st->find_tzfile_fn, key);
    if (!path) return nullptr;
    KvObject *file_obj = nullptr;
    // None from the path search means that no file was found, so the data comes from load_tzdata,
    // which already gives an open file object. Otherwise the path is opened further down, after
    // the zone is allocated.
    if (path == Kv_None) {
        file_obj = KvObject_CallMethod(st->common_module, "load_tzdata", "O", key);
        if (!file_obj) {
            Kv_DECREF(path);
            return nullptr;
        }
    }
    KvObject *zone = allocZone(cls);
    if (!zone) {
        Kv_DECREF(path);
        if (file_obj) (void)closeFile(file_obj);
        Kv_XDECREF(file_obj);
        return nullptr;
    }
    if (!file_obj) {
        file_obj = KvObject_CallFunction(st->io_open, "Os", path, "rb");
        if (!file_obj) {
            Kv_DECREF(path);
            Kv_DECREF(zone);
            return nullptr;
        }
    }
    Kv_DECREF(path);
    int rc = loadZoneData(st, asZone(zone), file_obj);
    // The file is closed whether or not loading worked. A failing close also fails the load, so
    // the zone is thrown away even if its data was read completely.
    if (closeFile(file_obj) < 0) rc = -1;
    Kv_DECREF(file_obj);
    if (rc < 0) {
        Kv_DECREF(zone);
        return nullptr;
    }
    asZone(zone)->key = Kv_NEWREF(key);
    return zone;
}

/// The weak cache of `cls`: the module's for the class itself, the class attribute
/// `_weak_cache` for a subclass (a new reference).
KvObject *weakCacheOf(ZoneModuleState *st, KvTypeObject *cls) noexcept {
    // The class itself is an immutable type that cannot take a `_weak_cache` attribute, so its
    // cache sits in the module state. Both branches give a new reference, which the caller
    // releases.
    if (cls == st->zone_type) return Kv_NEWREF(st->weak_cache);
    return KvObject_GetAttrString(reinterpret_cast<KvObject *>(cls), "_weak_cache");
}

// Returns the shared zone for a key as a new reference, loading it on a miss. Subclasses skip the
// strong cache at both ends, so their zones stay cached only while somebody else holds them.
KvObject *cachedZone(ZoneModuleState *st, KvTypeObject *cls, KvObject *key) noexcept {
    bool exact = cls == st->zone_type;
    if (exact) {
        int error;
        StrongCacheNode *node = findNode(st, key, &error);
        if (error) return nullptr;
        if (node) {
            // A hit moves to the front, so that eviction takes the zone unused for longest. The
            // node keeps its references throughout.
            unlinkNode(st, node);
            pushFront(st, node);
            return Kv_NEWREF(node->zone);
        }
    }
    KvObject *weak_cache = weakCacheOf(st, cls);
    if (!weak_cache) return nullptr;
    KvObject *zone = KvObject_CallMethod(weak_cache, "get", "O", key);
    // The dictionary's get gives None for a missing key and null for an error; the null skips this
    // block and is returned below.
    if (zone == Kv_None) {
        Kv_DECREF(zone);
        KvObject *loaded = loadZone(st, cls, key);
        if (!loaded) {
            Kv_DECREF(weak_cache);
            return nullptr;
        }
        asZone(loaded)->origin = kOriginCached;
        // Loading runs Python code, so another zone for the same key may have been stored
        // meanwhile. Using setdefault keeps the first one stored and returns it, and the zone just
        // loaded is then dropped, which preserves one object per key.
        zone = KvObject_CallMethod(weak_cache, "setdefault", "OO", key, loaded);
        Kv_DECREF(loaded);
    }
    Kv_DECREF(weak_cache);
    if (!zone) return nullptr;
    // A subclass's `_weak_cache` is an ordinary attribute that Python code can replace or fill, so
    // the result is checked before it is treated as a zone.
    if (!KvType_IsSubtype(KV_TYPE(zone), cls)) {
        KvErr_Format(KvExc_RuntimeError, "Unexpected instance of %T in %s weak cache for key %R", zone,
                     _KvType_Name(cls), key);
        Kv_DECREF(zone);
        return nullptr;
    }
    // Done only after the type check, so a foreign object never enters the strong cache through
    // here. It also covers a zone found in the weak cache after it had dropped out of the strong
    // one.
    if (exact) rememberStrongly(st, key, zone);
    return zone;
}

// ---- the class -----------------------------------------------------------------------------

const char *const kKeyKeywords[] = {"key", nullptr};

KvObject *zoneNew(KvTypeObject *cls, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *key;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:ZoneCache", kKeyKeywords, &key)) return nullptr;
    ZoneModuleState *st = stateOfType(cls);
    return st ? cachedZone(st, cls, key) : nullptr;
}

// Each call loads a separate object, so two calls with the same key give zones that are not
// identical, and neither is stored in a cache.
KvObject *zoneNoCache(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static _KvArg_Parser parser = {nullptr, kKeyKeywords, "no_cache", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 1, 0, 0, buf);
    if (!argv) return nullptr;
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    ZoneModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *zone = loadZone(st, type, argv[0]);
    if (zone) asZone(zone)->origin = kOriginUncached;
    return zone;
}

// Reads the zone from a stream that the caller owns: it is not closed here, and the zone keeps
// only its repr, not the object. The empty first keyword name makes file_obj positional only.
KvObject *zoneFromFile(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"", "key", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "from_file", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // When the arguments come back in place, only nargs of them exist: from_file(f) gives have =
    // 1, and argv[1] must not be read. Otherwise argv has two entries, with null for a key left
    // out.
    Kv_ssize_t have = argv == args ? nargs : 2;
    KvObject *file_obj = argv[0];
    KvObject *key = have > 1 && argv[1] ? argv[1] : Kv_None;
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    ZoneModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    KvObject *zone = allocZone(type);
    if (!zone) return nullptr;
    // If the repr fails, loading is not attempted. On success the zone takes over this reference,
    // hence no extra count where it is stored.
    KvObject *file_repr = KvObject_Repr(file_obj);
    if (!file_repr || loadZoneData(st, asZone(zone), file_obj) < 0) {
        Kv_XDECREF(file_repr);
        Kv_DECREF(zone);
        return nullptr;
    }
    asZone(zone)->origin = kOriginFile;
    asZone(zone)->file_repr = file_repr;
    asZone(zone)->key = Kv_NEWREF(key);
    return zone;
}

// Clearing does not harm zones still in use; it only means that the next construction by that key
// makes a new object, which is not identical to the old one.
KvObject *zoneClearCache(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"only_keys", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "clear_cache", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[1] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 0, 0, 0, buf);
    if (!argv) return nullptr;
    // Arguments returned in place mean that no keyword was given, and since positional ones are
    // refused there is then nothing to read at argv[0].
    KvObject *only_keys = argv == args ? nullptr : argv[0];
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    ZoneModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    bool exact = type == st->zone_type;
    KvObject *weak_cache = weakCacheOf(st, type);
    if (!weak_cache) return nullptr;
    int rc = 0;
    // None means the same as leaving the argument out and clears everything, whereas an empty
    // iterable clears nothing.
    if (only_keys && only_keys != Kv_None) {
        KvObject *it = KvObject_GetIter(only_keys);
        if (!it) rc = -1;
        while (rc == 0) {
            KvObject *key = KvIter_Next(it);
            if (!key) {
                // A null from the iterator means either the end or an error, and only the error
                // indicator tells them apart.
                if (KvErr_Occurred()) rc = -1;
                break;
            }
            if (exact) {
                int error;
                StrongCacheNode *node = findNode(st, key, &error);
                if (error) rc = -1;
                else if (node) {
                    // Dropping the strong node is not enough: a zone held elsewhere would still be
                    // found in the weak cache, so its entry is popped as well.
                    unlinkNode(st, node);
                    freeNode(node);
                }
            }
            if (rc == 0) {
                // The None default makes a key that is not cached pass without a KeyError.
                KvObject *popped = KvObject_CallMethod(weak_cache, "pop", "OO", key, Kv_None);
                if (!popped) rc = -1;
                Kv_XDECREF(popped);
            }
            Kv_DECREF(key);
        }
        Kv_XDECREF(it);
    } else {
        KvObject *res = KvObject_CallMethod(weak_cache, "clear", nullptr);
        if (!res) rc = -1;
        Kv_XDECREF(res);
        // Runs even when clearing the weak cache raised, so the strong references go in either
        // case. Subclasses have none here to drop.
        if (exact) clearStrongCache(st);
    }
    Kv_DECREF(weak_cache);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

// The local time type is borrowed, so the field gets its own reference before it is returned. A
// field left null is reported as None.
KvObject *zoneUtcoffset(KvObject *op, KvObject *dt) noexcept {
    ZoneModuleState *st = stateOfType(KV_TYPE(op));
    LocalType *t = st ? typeAtLocal(st, asZone(op), dt, "utcoffset") : nullptr;
    if (!t) return nullptr;
    return Kv_NEWREF(t->utc_offset ? t->utc_offset : Kv_None);
}

KvObject *zoneDst(KvObject *op, KvObject *dt) noexcept {
    ZoneModuleState *st = stateOfType(KV_TYPE(op));
    LocalType *t = st ? typeAtLocal(st, asZone(op), dt, "dst") : nullptr;
    if (!t) return nullptr;
    return Kv_NEWREF(t->dst_offset ? t->dst_offset : Kv_None);
}

KvObject *zoneTzname(KvObject *op, KvObject *dt) noexcept {
    ZoneModuleState *st = stateOfType(KV_TYPE(op));
    LocalType *t = st ? typeAtLocal(st, asZone(op), dt, "tzname") : nullptr;
    if (!t) return nullptr;
    return Kv_NEWREF(t->abbreviation ? t->abbreviation : Kv_None);
}

KvObject *zoneFromutc(KvObject *op, KvObject *dt) noexcept { return zoneFromUtc(asZone(op), dt); }

// A zone made by key is pickled as its key and a flag, not as its data, so unpickling reads the
// zone data of the machine it runs on. For the key Europe/Paris the arguments are ("Europe/Paris",
// 1) if it came from the cache and ("Europe/Paris", 0) if not.
KvObject *zoneReduce(KvObject *op, KvObject *) noexcept {
    ZoneObject *zone = asZone(op);
    // A zone from a stream is refused even if it was given a key, since that key is only a label
    // and need not lead back to the same data.
    if (zone->origin == kOriginFile) {
        KvObject *error = KvImport_ImportModuleAttrString("pickle", "PicklingError");
        if (!error) return nullptr;
        KvErr_SetString(error, "Cannot pickle a ZoneCache file from a file stream.");
        Kv_DECREF(error);
        return nullptr;
    }
    // Taken from the object's own type, so that a subclass instance comes back as that subclass
    // and through its own weak cache.
    KvObject *unpickle = KvObject_GetAttrString(reinterpret_cast<KvObject *>(KV_TYPE(op)), "_unpickle");
    if (!unpickle) return nullptr;
    KvObject *res = Kv_BuildValue("O(OB)", unpickle, zone->key ? zone->key : Kv_None,
                                  static_cast<unsigned>(zone->origin == kOriginCached ? 1 : 0));
    Kv_DECREF(unpickle);
    return res;
}

KvObject *zoneUnpickle(KvObject *cls, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "_unpickle expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    uint8_t from_cache = 0;
    // Reads the flag into a single byte and returns how many bytes the value needs. 255 fits in
    // one; 256 needs two, leaves 0 in the byte and gives a deprecation warning, after which the
    // zone is loaded uncached. If warnings are turned into errors, the call fails.
    Kv_ssize_t needed = KvLong_AsNativeBytes(args[1], &from_cache, 1, KV_NB_NATIVE_ENDIAN | KV_NB_UNSIGNED_OK |
                                                                         KV_NB_USE_INDEX);
    if (needed < 0) return nullptr;
    if (needed > 1 && KvErr_WarnEx(KvExc_DeprecationWarning, "integer value out of range", 1) < 0) return nullptr;
    auto *type = reinterpret_cast<KvTypeObject *>(cls);
    ZoneModuleState *st = stateOfType(type);
    if (!st) return nullptr;
    if (from_cache) return cachedZone(st, type, args[0]);
    KvObject *zone = loadZone(st, type, args[0]);
    if (zone) asZone(zone)->origin = kOriginUncached;
    return zone;
}

// Runs once for each new subclass, giving it a dictionary that weakCacheOf later reads. Without it
// a subclass would share its parent's cache and could be handed zones of the parent's type, which
// cachedZone rejects. Keyword arguments are accepted and ignored.
KvObject *zoneInitSubclass(KvObject *cls, KvObject *const *, Kv_ssize_t nargs, KvObject *) noexcept {
    if (!_KvArg_NoPositionalStack("__init_subclass__", nargs)) return nullptr;
    KvObject *cache = KvImport_ImportModuleAttrString("weakref", "WeakValueDictionary");
    KvObject *dict = cache ? KvObject_CallNoArgs(cache) : nullptr;
    Kv_XDECREF(cache);
    if (!dict) return nullptr;
    int rc = KvObject_SetAttrString(cls, "_weak_cache", dict);
    Kv_DECREF(dict);
    if (rc < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *zoneRepr(KvObject *op) noexcept {
    ZoneObject *zone = asZone(op);
    // A zone from a file that was given a key is shown by that key; only a missing key leads to
    // the from_file form.
    if (zone->key && zone->key != Kv_None) return KvUnicode_FromFormat("%T(key=%R)", op, zone->key);
    return KvUnicode_FromFormat("%T.from_file(%U)", op, zone->file_repr ? zone->file_repr : Kv_None);
}

KvObject *zoneStr(KvObject *op) noexcept {
    ZoneObject *zone = asZone(op);
    if (zone->key && zone->key != Kv_None) return KvObject_Str(zone->key);
    return zoneRepr(op);
}

int zoneTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    // Instances of a type created at run time own a reference to it, so the collector must be told
    // of it along with the key.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(asZone(op)->key);
    return 0;
}

int zoneClear(KvObject *op) noexcept {
    Kv_CLEAR(asZone(op)->key);
    Kv_CLEAR(asZone(op)->file_repr);
    return 0;
}

// The order matters: untracking keeps the collector away from a half-destroyed object, and weak
// references are cleared while the zone is still whole. The type is saved first because it is
// released only after tp_free has used it.
void zoneDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    if (asZone(op)->weakrefs) KvObject_ClearWeakRefs(op);
    freeZoneData(asZone(op));
    zoneClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry zoneMethods[] = {
    {"clear_cache", KV_CFUNC(zoneClearCache), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "clear_cache($type, /, *, only_keys=None)\n--\n\n"
     "Clears the cache of zones made by key: all of it, or only the zones of the given keys."},
    {"no_cache", KV_CFUNC(zoneNoCache), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "no_cache($type, /, key)\n--\n\nA new zone for the key, loaded afresh and never cached."},
    {"from_file", KV_CFUNC(zoneFromFile), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "from_file($type, file_obj, /, key=None)\n--\n\nA zone read from a binary file object holding a compiled zone "
     "file."},
    {"utcoffset", KV_CFUNC(zoneUtcoffset), METH_ONEARG,
     "utcoffset($self, dt, /)\n--\n\nThe offset from UTC in force at the local date-time dt."},
    {"dst", KV_CFUNC(zoneDst), METH_ONEARG,
     "dst($self, dt, /)\n--\n\nThe daylight-saving part of the offset in force at the local date-time dt."},
    {"tzname", KV_CFUNC(zoneTzname), METH_ONEARG,
     "tzname($self, dt, /)\n--\n\nThe abbreviation of the local time in force at the local date-time dt."},
    {"fromutc", KV_CFUNC(zoneFromutc), METH_ONEARG,
     "fromutc($self, dt, /)\n--\n\nThe UTC date-time dt, labelled with this zone, as local time."},
    {"__reduce__", KV_CFUNC(zoneReduce), METH_ZEROARGS, "__reduce__($self, /)\n--\n\nPickling support."},
    {"_unpickle", KV_CFUNC(zoneUnpickle), METH_VECTOR | METH_CLASS,
     "_unpickle($type, key, from_cache, /)\n--\n\nThe zone a pickle names: the cached one or a new uncached one."},
    {"__init_subclass__", KV_CFUNC(zoneInitSubclass), METH_VECTOR | METH_KWARGS | METH_CLASS,
     "__init_subclass__($type, /, **kwargs)\n--\n\nGives a subclass a weak cache of its own."},
    {nullptr, nullptr, 0, nullptr},
};

// The `__weaklistoffset__` entry is read when the type is created and makes zones weakly
// referenceable. Without it the weak caches could not store them.
KvMemberEntry zoneMembers[] = {
    {"key", Kv_T_OBJREF, offsetof(ZoneObject, key), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(ZoneObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry zoneSlots[] = {
    {Kv_tp_doc, const_cast<char *>("ZoneCache(key)\n--\n\nA time zone of the IANA database, named by its key.")},
    {Kv_tp_repr, reinterpret_cast<void *>(zoneRepr)},
    {Kv_tp_str, reinterpret_cast<void *>(zoneStr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_methods, zoneMethods},
    {Kv_tp_members, zoneMembers},
    {Kv_tp_new, reinterpret_cast<void *>(zoneNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(zoneDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(zoneTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(zoneClear)},
    {0, nullptr},
};

// The type can be subclassed but its own attributes cannot be changed. The garbage collection flag
// requires the traverse and clear slots above.
KvType_Spec zoneSpec = {"zonecache.ZoneCache", static_cast<int32_t>(sizeof(ZoneObject)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE,
                        zoneSlots};

// ---- the module ----------------------------------------------------------------------------

int moduleExec(KvObject *module) noexcept {
    ZoneModuleState *st = stateOfModule(module);
    if (!__atomic_load_n(&datetimeApi, __ATOMIC_ACQUIRE)) {
        auto *api = static_cast<const KvDateTime_CAPI *>(KvCapsule_Import(KvDateTime_CAPSULE_NAME, 0));
        const KvDateTime_CAPI *expected = nullptr;
        // The table is shared by the whole process, so when several imports race the first pointer
        // stored stays and the others use it.
        if (api) __atomic_compare_exchange_n(&datetimeApi, &expected, api, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        if (!__atomic_load_n(&datetimeApi, __ATOMIC_ACQUIRE)) return -1;
    }
    st->zone_type = reinterpret_cast<KvTypeObject *>(
        KvType_FromModuleAndSpec(module, &zoneSpec, reinterpret_cast<KvObject *>(datetimeApi->TZInfoType)));
    if (!st->zone_type || KvModule_AddType(module, st->zone_type) < 0) return -1;
    st->find_tzfile_fn = KvImport_ImportModuleAttrString("zonecache._tzpath", "find_tzfile");
    if (!st->find_tzfile_fn) return -1;
    st->io_open = KvImport_ImportModuleAttrString("io", "open");
    if (!st->io_open) return -1;
    st->common_module = KvImport_ImportModule("zonecache._common");
    if (!st->common_module) return -1;
    // All three object fields hold None, so a query answered with this type returns None without a
    // special case.
    if (!st->no_type.utc_offset) {
        st->no_type.utc_offset = Kv_NEWREF(Kv_None);
        st->no_type.dst_offset = Kv_NEWREF(Kv_None);
        st->no_type.abbreviation = Kv_NEWREF(Kv_None);
        st->no_type.utc_offset_seconds = 0;
    }
    st->timedelta_cache = KvDict_New();
    if (!st->timedelta_cache) return -1;
    KvObject *weak_dict = KvImport_ImportModuleAttrString("weakref", "WeakValueDictionary");
    if (!weak_dict) return -1;
    st->weak_cache = KvObject_CallNoArgs(weak_dict);
    Kv_DECREF(weak_dict);
    return st->weak_cache ? 0 : -1;
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<ZoneModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->zone_type));
        Kv_VISIT(st->io_open);
        Kv_VISIT(st->find_tzfile_fn);
        Kv_VISIT(st->common_module);
        Kv_VISIT(st->timedelta_cache);
        Kv_VISIT(st->weak_cache);
        // The nodes are plain memory that the collector cannot see, so the references they own are
        // reported here. Leaving them out would keep cycles through cached zones from being found.
        for (StrongCacheNode *node = st->strong_cache; node; node = node->next) {
            Kv_VISIT(node->key);
            Kv_VISIT(node->zone);
        }
        Kv_VISIT(st->no_type.utc_offset);
        Kv_VISIT(st->no_type.dst_offset);
        Kv_VISIT(st->no_type.abbreviation);
    }
    return 0;
}

// May run twice, once from the collector and once from moduleFree. The second run finds null
// pointers and an empty list and does nothing.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<ZoneModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->zone_type);
        Kv_CLEAR(st->io_open);
        Kv_CLEAR(st->find_tzfile_fn);
        Kv_CLEAR(st->common_module);
        Kv_CLEAR(st->timedelta_cache);
        Kv_CLEAR(st->weak_cache);
        clearStrongCache(st);
        Kv_CLEAR(st->no_type.utc_offset);
        Kv_CLEAR(st->no_type.dst_offset);
        Kv_CLEAR(st->no_type.abbreviation);
    }
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

// Giving a state size makes each module object carry its own caches and type instead of sharing
// them through globals.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_zonecache", "The native implementation of the zonecache module.",
                         sizeof(ZoneModuleState), nullptr, moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace
}  // namespace kv::zonecache

// Only hands over the definition; the import machinery then creates the module and runs
// moduleExec.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__zonecache(void) noexcept {
    return KvModuleDef_Init(&kv::zonecache::moduleDef);
}
