// Modules/_functools/functools_lru.cpp: functools._lru_cache_wrapper, the result cache behind the caching
// decorator, and the link type of its recency list. The user function may re-enter the
// wrapper, clear it, or make keys vanish while it runs, so the bounded update re-checks the
// cache after the call and links a link only once its dict entry is stored.

#include <cstddef>
#include <utility>

#include "functools_internal.h"

#include "internal/dict.h"
#include "internal/ref.h"

namespace kv::functools {
namespace {

// Results are kept in a dict keyed by the call's arguments, and calls go through the strategy
// chosen at construction: uncached, unbounded or bounded. Unbounded dict values are the results
// themselves; bounded ones are links that hold key, hash and result and also sit in a circular
// list around root, from oldest to newest. A hit moves its link to the newest end; a miss calls
// the function, then adds a link or refills the oldest. Since releasing objects can run user code,
// an evicted key and result are dropped only after list and dict agree again.
struct LruLink {
    KvObject ob_base;
    LruLink *prev;     // the list holds a reference to each link, as the cache dict does
    LruLink *next;
    Kv_hash_t hash;
    KvObject *key;
    KvObject *result;
};

struct LruCacheObject;
using Strategy = KvObject *(*)(LruCacheObject *self, KvObject *args, KvObject *kwargs);

// The object begins with a whole LruLink, so the list sentinel is part of it and needs no
// allocation. An empty list is root pointing at itself both ways, which spares the list operations
// any null checks.
struct LruCacheObject {
    LruLink root;      // only prev and next are used: next is the least recently used link
    Strategy strategy;
    int32_t typed;
    KvObject *cache;
    Kv_ssize_t hits;
    KvObject *func;
    Kv_ssize_t maxsize;   // -1 unbounded, 0 uncached
    Kv_ssize_t misses;
    KvObject *keyword_mark;
    KvTypeObject *lru_link_type;
    KvObject *cache_info_type;
    KvObject *dict;
    KvObject *weakrefs;
};

static_assert(offsetof(LruLink, prev) == sizeof(KvObject) && offsetof(LruLink, next) < offsetof(LruLink, hash) &&
              offsetof(LruLink, hash) < offsetof(LruLink, key) && offsetof(LruLink, key) < offsetof(LruLink, result));
// Ties the layout to the field order: a field that is moved or inserted before strategy stops the
// build.
static_assert(offsetof(LruCacheObject, root) == 0 && offsetof(LruCacheObject, strategy) == sizeof(LruLink) &&
              offsetof(LruCacheObject, typed) < offsetof(LruCacheObject, cache) &&
              offsetof(LruCacheObject, cache) < offsetof(LruCacheObject, hits) &&
              offsetof(LruCacheObject, hits) < offsetof(LruCacheObject, func) &&
              offsetof(LruCacheObject, func) < offsetof(LruCacheObject, maxsize) &&
              offsetof(LruCacheObject, maxsize) < offsetof(LruCacheObject, misses) &&
              offsetof(LruCacheObject, misses) < offsetof(LruCacheObject, keyword_mark) &&
              offsetof(LruCacheObject, keyword_mark) < offsetof(LruCacheObject, lru_link_type) &&
              offsetof(LruCacheObject, lru_link_type) < offsetof(LruCacheObject, cache_info_type) &&
              offsetof(LruCacheObject, cache_info_type) < offsetof(LruCacheObject, dict) &&
              offsetof(LruCacheObject, dict) < offsetof(LruCacheObject, weakrefs));

LruCacheObject *asCache(KvObject *op) noexcept { return reinterpret_cast<LruCacheObject *>(op); }

// Leaves the link's own prev and next stale and changes no reference count. The list's reference
// passes to the caller, who must relink the link or release it.
void unlink(LruLink *link) noexcept {
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

/// Puts the link at the most recently used end, just before the root; the list keeps the
/// reference that its caller held.
void appendRecent(LruCacheObject *self, LruLink *link) noexcept {
    LruLink *root = &self->root, *last = root->prev;
    last->next = root->prev = link;
    link->prev = last;
    link->next = root;
}

/// Puts the link back at the least recently used end, just after the root.
void prependOldest(LruCacheObject *self, LruLink *link) noexcept {
    LruLink *root = &self->root, *first = root->next;
    first->prev = root->next = link;
    link->prev = root;
    link->next = first;
}

bool exactStrOrInt(KvObject *o) noexcept { return KvUnicode_CheckExact(o) || KvLong_CheckExact(o); }

// Returns a new reference to a key under which equal calls meet. Keywords are taken in the order
// KvDict_Next yields them, without sorting.
KvObject *makeKey(KvObject *mark, KvObject *args, KvObject *kwargs, bool typed) noexcept {
    Kv_ssize_t k = kwargs ? KvDict_GET_SIZE(kwargs) : 0;
    Kv_ssize_t n = KvTuple_GET_SIZE(args);
    if (!typed && k == 0) {
        // A lone exact str or int is its own key, so f(5) is stored under 5 without a tuple. Other
        // single arguments keep their tuple; unwrapping them would make f((1, 2)) share a key with
        // f(1, 2).
        if (n == 1 && exactStrOrInt(KvTuple_GET_ITEM(args, 0))) return Kv_NewRef(KvTuple_GET_ITEM(args, 0));
        return Kv_NewRef(args);
    }
    // The size must match the items filled in below exactly. f(1, a=2) needs 1 + 3 = 4 slots, (1,
    // mark, "a", 2); typed adds the types of 1 and 2 for 6.
    Kv_ssize_t size = n + (k > 0 ? 2 * k + 1 : 0) + (typed ? n + k : 0);
    KvObject *key = KvTuple_New(size);
    if (!key) return nullptr;
    Kv_ssize_t at = 0;
    for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(key, at++, Kv_NewRef(KvTuple_GET_ITEM(args, i)));
    Kv_ssize_t pos = 0;
    KvObject *name, *value;
    if (k > 0) {
        // The mark keeps positional and keyword arguments apart: without it f(1, "a", 2) and f(1,
        // a=2) would both give (1, "a", 2).
        KvTuple_SET_ITEM(key, at++, Kv_NewRef(mark));
        while (KvDict_Next(kwargs, &pos, &name, &value)) {
            KvTuple_SET_ITEM(key, at++, Kv_NewRef(name));
            KvTuple_SET_ITEM(key, at++, Kv_NewRef(value));
        }
    }
    if (typed) {
        for (Kv_ssize_t i = 0; i < n; ++i)
            KvTuple_SET_ITEM(key, at++, Kv_NewRef(reinterpret_cast<KvObject *>(KV_TYPE(KvTuple_GET_ITEM(args, i)))));
        // The iteration position is reset because the first walk over kwargs left it at the end.
        pos = 0;
        while (k > 0 && KvDict_Next(kwargs, &pos, &name, &value))
            KvTuple_SET_ITEM(key, at++, Kv_NewRef(reinterpret_cast<KvObject *>(KV_TYPE(value))));
    }
    return key;
}

// Makes no key, so arguments need not be hashable here, and counts a miss even if the function
// then fails.
KvObject *uncachedCall(LruCacheObject *self, KvObject *args, KvObject *kwargs) noexcept {
    ++self->misses;
    return KvObject_Call(self->func, args, kwargs);
}

/// Builds the call's key and looks it up: 1 with the borrowed entry in *found, 0 when
/// absent, -1 with the error set. May run Kavrel code (hashing and comparing the key).
int lookupCall(LruCacheObject *self, KvObject *args, KvObject *kwargs, Ref &key, Kv_hash_t &hash,
               KvObject **found) noexcept {
    key.reset(makeKey(self->keyword_mark, args, kwargs, self->typed));
    if (!key) return -1;
    // The hash is handed back to the caller so that the later store need not compute it again. -1
    // is reserved for failure, as with an unhashable argument.
    hash = KvObject_Hash(key.get());
    if (hash == -1) return -1;
    *found = nullptr;
    Kv_ssize_t ix = _Kv_dict_lookup(self->cache, key.get(), hash, found);
    // -3 means that the lookup itself failed, for instance in a key comparison; other negative
    // values mean that the key is absent.
    if (ix == -3) return -1;
    return ix >= 0 && *found ? 1 : 0;
}

KvObject *unboundedCall(LruCacheObject *self, KvObject *args, KvObject *kwargs) noexcept {
    Ref key;
    Kv_hash_t hash;
    KvObject *found;
    int hit = lookupCall(self, args, kwargs, key, hash, &found);
    if (hit < 0) return nullptr;
    if (hit) {
        ++self->hits;
        // In this strategy the dict value is the result itself, and the lookup only lent it, so
        // the caller needs a new reference.
        return Kv_NewRef(found);
    }
    ++self->misses;
    // The call may run code that clears the wrapper, so the function is held for as long as it
    // runs.
    Ref func = Ref::borrow(self->func);
    Ref result{KvObject_Call(func.get(), args, kwargs)};
    if (!result) return nullptr;
    if (_KvDict_SetItem_KnownHash(self->cache, key.get(), result.get(), hash) < 0) return nullptr;
    return result.release();
}

/// Stores a finished call's result; the call may have changed the cache meanwhile.
KvObject *boundedUpdate(LruCacheObject *self, Ref result, Ref key, Kv_hash_t hash) noexcept {
    // A failed call stores nothing, so the same arguments will run the function again.
    if (!result) return nullptr;
    KvObject *found = nullptr;
    Kv_ssize_t ix = _Kv_dict_lookup(self->cache, key.get(), hash, &found);
    if (ix == -3) return nullptr;
    // The list must have one link per key, so a second link is not added. This call's own result
    // is returned, not the stored one.
    if (ix >= 0 && found) return result.release();   // a nested call stored it first
    LruLink *root = &self->root;
    // The second test covers a dict that counts as full while the list is empty: there is no
    // oldest link to reuse, so a new one is made.
    if (KvDict_GET_SIZE(self->cache) < self->maxsize || root->next == root) {
        auto *link = reinterpret_cast<LruLink *>(_KvObject_New(self->lru_link_type));
        if (!link) return nullptr;
        Ref linkRef{reinterpret_cast<KvObject *>(link)};
        link->hash = hash;
        // Key and result are set before the store can fail, because linkDealloc releases both.
        // prev and next stay unset until appendRecent, so no earlier step may follow them.
        link->key = key.release();
        link->result = Kv_NewRef(result.get());
        // The dict takes its own reference, and the one in linkRef becomes the list's in the next
        // step. On failure linkRef drops the link, which was never in the list.
        if (_KvDict_SetItem_KnownHash(self->cache, link->key, linkRef.get(), hash) < 0) return nullptr;
        appendRecent(self, reinterpret_cast<LruLink *>(linkRef.release()));
        return result.release();
    }
    // Reuse the least recently used link for the new entry. The list's reference passes to
    // us and keeps it alive whatever the pop finds, even when its key no longer matches.
    LruLink *link = root->next;
    // With maxsize 2 and links A, B, storing C takes A out, removes A's key from the dict, refills
    // the same link with C's data and appends it, leaving B, C.
    unlink(link);
    Ref linkHold{reinterpret_cast<KvObject *>(link)};
    KvObject *popped = nullptr;
    int rv = _KvDict_PopWithHash(reinterpret_cast<KvDictObject *>(self->cache), link->key, link->hash, &popped);
    if (rv < 0) {
        // A failed pop left the entry in place, so the link returns to the oldest end together
        // with the list's reference and stays next in line for eviction.
        prependOldest(self, reinterpret_cast<LruLink *>(linkHold.release()));
        return nullptr;
    }
    if (rv == 0) return result.release();   // the cache ends one link short
    // The dict's reference to the link arrives here, and linkHold has the list's. Once the new
    // entry is stored the dict has its own again, so poppedRef may go.
    Ref poppedRef{popped};
    // The old key and result are released on return, not when overwritten. Their destructors may
    // call the wrapper again and must find the link refilled and back in the list.
    Ref oldKey{link->key}, oldResult{link->result};
    link->hash = hash;
    link->key = key.release();
    link->result = Kv_NewRef(result.get());
    if (_KvDict_SetItem_KnownHash(self->cache, link->key, reinterpret_cast<KvObject *>(link), hash) < 0)
        return nullptr;   // the link goes with our references: one link fewer
    appendRecent(self, reinterpret_cast<LruLink *>(linkHold.release()));
    return result.release();
}

KvObject *boundedCall(LruCacheObject *self, KvObject *args, KvObject *kwargs) noexcept {
    Ref key;
    Kv_hash_t hash;
    KvObject *found;
    int hit = lookupCall(self, args, kwargs, key, hash, &found);
    if (hit < 0) return nullptr;
    if (hit) {
        auto *link = reinterpret_cast<LruLink *>(found);
        // In this strategy the dict value is a link, not a result. Moving it changes no list
        // reference; the extra hold keeps it alive until its result has been given a reference of
        // its own.
        Ref hold = Ref::borrow(found);
        unlink(link);
        appendRecent(self, link);
        ++self->hits;
        return Kv_NewRef(link->result);
    }
    ++self->misses;
    // Nothing looked up before this call is reused after it except the key and its hash;
    // boundedUpdate searches the cache again.
    Ref func = Ref::borrow(self->func);
    Ref result{KvObject_Call(func.get(), args, kwargs)};
    return boundedUpdate(self, std::move(result), std::move(key), hash);
}

KvObject *lruCall(KvObject *op, KvObject *args, KvObject *kwargs) noexcept {
    LruCacheObject *self = asCache(op);
    return self->strategy(self, args, kwargs);
}

/// Detaches the whole recency list and returns its links, with the list's references, as a
/// null-terminated chain, so that the cache is consistent before any is dropped.
LruLink *detachLinks(LruCacheObject *self) noexcept {
    LruLink *root = &self->root, *first = root->next;
    if (first == root) return nullptr;
    // Cutting the last link's next turns the circle into a chain that ends in null. Root is then
    // made empty, so a call that comes in while the chain is dropped sees a valid list.
    root->prev->next = nullptr;
    root->prev = root->next = root;
    return first;
}

void dropLinks(LruLink *chain) noexcept {
    while (chain) {
        // next is read first because dropping the reference may free the link.
        LruLink *next = chain->next;
        Kv_DECREF(reinterpret_cast<KvObject *>(chain));
        chain = next;
    }
}

KvObject *cacheInfo(KvObject *op, KvObject *) noexcept {
    LruCacheObject *self = asCache(op);
    // The size comes from the dict, which every caching strategy uses; the unbounded one has no
    // links to count. A maxsize of -1 is reported as None.
    Kv_ssize_t size = KvDict_GET_SIZE(self->cache);
    if (self->maxsize == -1)
        return KvObject_CallFunction(self->cache_info_type, "nnOn", self->hits, self->misses, Kv_None, size);
    return KvObject_CallFunction(self->cache_info_type, "nnnn", self->hits, self->misses, self->maxsize, size);
}

KvObject *cacheClear(KvObject *op, KvObject *) noexcept {
    LruCacheObject *self = asCache(op);
    // Detach, reset, clear, then drop: the dict's references to the links go first, and the last
    // ones, with keys and results, go when list and dict are both empty.
    LruLink *chain = detachLinks(self);
    self->hits = self->misses = 0;
    KvDict_Clear(self->cache);
    dropLinks(chain);
    Kv_RETURN_NONE;
}

// A string from __reduce__ tells the pickling protocol to store the object by its global name, so
// the cached results are not pickled.
KvObject *lruReduce(KvObject *op, KvObject *) noexcept { return KvObject_GetAttrString(op, "__qualname__"); }
KvObject *lruCopy(KvObject *op, KvObject *) noexcept { return Kv_NewRef(op); }
KvObject *lruDeepCopy(KvObject *op, KvObject *) noexcept { return Kv_NewRef(op); }

KvObject *lruGet(KvObject *self, KvObject *obj, KvObject *type) noexcept { return bindToInstance(self, obj, type); }

KvObject *lruNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    static const char *keywords[] = {"user_function", "maxsize", "typed", "cache_info_type", nullptr};
    KvObject *func, *maxsizeObj, *infoType;
    int typed;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OOpO:lru_cache", const_cast<char **>(keywords), &func, &maxsizeObj,
                                     &typed, &infoType))
        return nullptr;
    if (!KV_TYPE(func)->tp_call) {
        KvErr_SetString(KvExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    FunctoolsState *st = stateOfType(type);
    if (!st) return nullptr;
    Strategy strategy;
    Kv_ssize_t maxsize;
    if (maxsizeObj == Kv_None) {
        strategy = unboundedCall;
        maxsize = -1;
    } else if (KvIndex_Check(maxsizeObj)) {
        maxsize = KvNumber_AsSsize_t(maxsizeObj, KvExc_OverflowError);
        // -1 is also a legal input, so the error indicator decides whether the conversion failed.
        if (maxsize == -1 && KvErr_Occurred()) return nullptr;
        // Negative sizes become 0, which selects uncachedCall and keeps -1 free to mean unbounded.
        // For example, -5 disables caching and 128 selects boundedCall.
        if (maxsize < 0) maxsize = 0;
        strategy = maxsize == 0 ? uncachedCall : boundedCall;
    } else {
        KvErr_SetString(KvExc_TypeError, "maxsize should be integer or None");
        return nullptr;
    }
    Ref cache{KvDict_New()};
    if (!cache) return nullptr;
    KvObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    LruCacheObject *self = asCache(obj);
    // Root must point at itself before any list function runs; detachLinks and appendRecent follow
    // these pointers unchecked.
    self->root.prev = self->root.next = &self->root;
    self->strategy = strategy;
    self->typed = typed;
    self->cache = cache.release();
    self->func = Kv_NewRef(func);
    self->hits = self->misses = 0;
    self->maxsize = maxsize;
    // The mark and link type are copied from the module state with their own references, so calls
    // need not look the state up.
    self->keyword_mark = Kv_NewRef(st->keyword_mark);
    self->lru_link_type = reinterpret_cast<KvTypeObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(st->lru_link_type)));
    self->cache_info_type = Kv_NewRef(infoType);
    self->dict = nullptr;
    self->weakrefs = nullptr;
    return obj;
}

int lruTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    LruCacheObject *self = asCache(op);
    Kv_VISIT(KV_TYPE(op));
    // Links are not collector objects themselves, so the cache reports what they hold on their
    // behalf; otherwise a cycle through a cached result would stay hidden. The null test covers a
    // root that is not yet set up.
    for (LruLink *l = self->root.next; l && l != &self->root; l = l->next) {
        Kv_VISIT(l->key);
        Kv_VISIT(l->result);
        Kv_VISIT(KV_TYPE(l));
    }
    Kv_VISIT(self->cache);
    Kv_VISIT(self->func);
    Kv_VISIT(self->keyword_mark);
    Kv_VISIT(self->lru_link_type);
    Kv_VISIT(self->cache_info_type);
    Kv_VISIT(self->dict);
    return 0;
}

int lruClear(KvObject *op) noexcept {
    LruCacheObject *self = asCache(op);
    // The list is detached before the fields are cleared and dropped after them, so code run by a
    // destructor cannot walk links that are being freed. A second run finds an empty list, which
    // lets lruDealloc follow an earlier collector clear.
    LruLink *chain = detachLinks(self);
    Kv_CLEAR(self->cache);
    Kv_CLEAR(self->func);
    Kv_CLEAR(self->keyword_mark);
    Kv_CLEAR(self->lru_link_type);
    Kv_CLEAR(self->cache_info_type);
    Kv_CLEAR(self->dict);
    dropLinks(chain);
    return 0;
}

void lruDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    // Weak references are cleared while the fields are still intact, before lruClear releases
    // them.
    if (asCache(op)->weakrefs) KvObject_ClearWeakRefs(op);
    lruClear(op);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvMethodEntry lruMethods[] = {
    {"cache_info", KV_CFUNC(cacheInfo), METH_ZEROARGS, "cache_info($self, /)\n--\n\nReport cache statistics"},
    {"cache_clear", KV_CFUNC(cacheClear), METH_ZEROARGS,
     "cache_clear($self, /)\n--\n\nClear the cache and cache statistics"},
    {"__reduce__", KV_CFUNC(lruReduce), METH_ZEROARGS, nullptr},
    {"__copy__", KV_CFUNC(lruCopy), METH_ZEROARGS,
     "__copy__($self, /)\n--\n\nReturn a copy of the wrapper, which is the wrapper itself."},
    {"__deepcopy__", KV_CFUNC(lruDeepCopy), METH_ONEARG,
     "__deepcopy__($self, memo, /)\n--\n\nReturn a deep copy of the wrapper, which is the wrapper itself."},
    {nullptr, nullptr, 0, nullptr},
};

// These entries give the type the offsets of the instance dict and the weak reference list.
KvMemberEntry lruMembers[] = {
    {"__dictoffset__", Kv_T_KVSSIZET, offsetof(LruCacheObject, dict), Kv_READONLY, nullptr},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(LruCacheObject, weakrefs), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry lruGetSets[] = {
    {"__dict__", KvObject_GenericGetDict, KvObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry lruSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(lruDealloc)},
    {Kv_tp_call, reinterpret_cast<void *>(lruCall)},
    {Kv_tp_doc, const_cast<char *>("Create a cached callable that wraps another function.\n\n"
                                   "user_function:      the function being cached\n\n"
                                   "maxsize:  0         for no caching\n"
                                   "          None      for unlimited cache size\n"
                                   "          n         for a bounded cache\n\n"
                                   "typed:    False     cache f(3) and f(3.0) as identical calls\n"
                                   "          True      cache f(3) and f(3.0) as distinct calls\n\n"
                                   "cache_info_type:    namedtuple class with the fields:\n"
                                   "                        hits misses currsize maxsize\n")},
    {Kv_tp_traverse, reinterpret_cast<void *>(lruTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(lruClear)},
    {Kv_tp_methods, lruMethods},
    {Kv_tp_members, lruMembers},
    {Kv_tp_getset, lruGetSets},
    {Kv_tp_descr_get, reinterpret_cast<void *>(lruGet)},
    {Kv_tp_new, reinterpret_cast<void *>(lruNew)},
    {0, nullptr},
};

KvType_Spec lruSpec = {"functools._lru_cache_wrapper", static_cast<int32_t>(sizeof(LruCacheObject)), 0,
                       Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                           Kv_TPFLAGS_METHOD_DESCRIPTOR,
                       lruSlots};

// ---- the recency-list link ----------------------------------------------------------------------

void linkDealloc(KvObject *op) noexcept {
    auto *link = reinterpret_cast<LruLink *>(op);
    KvTypeObject *type = KV_TYPE(op);
    Kv_XDECREF(link->key);
    Kv_XDECREF(link->result);
    type->tp_free(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvSlotEntry linkSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(linkDealloc)},
    {0, nullptr},
};

// Without the collector flag links are invisible to the collector, and lruTraverse must visit any
// object reference added to LruLink.
KvType_Spec linkSpec = {"functools._lru_list_elem", static_cast<int32_t>(sizeof(LruLink)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, linkSlots};

}  // namespace

KvTypeObject *makeLruCacheType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &lruSpec, nullptr));
}

KvTypeObject *makeLruLinkType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &linkSpec, nullptr));
}

}  // namespace kv::functools
