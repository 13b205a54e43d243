// Objects/hamt.cpp: the persistent hash-array mapped trie: a 32-way trie over a 32-bit
// folded hash with bitmap, array and collision nodes, the mapping object over it and its
// three views.
// Invariants: nodes never change after they are returned (every update clones its path);
// a bitmap node reached through a child slot holds at least two entries, and a reachable
// collision node at least two, so a removal below the root never empties a child.

#include "internal/hamt.h"

#include <cstring>

#include "Kavrel.h"
#include "internal/gc.h"
#include "internal/ref.h"

namespace kv {
namespace {

// Maps hashable keys to values without changing existing mappings: an insert or removal returns a
// mapping that shares the untouched subtrees with the old one. A call folds the key's hash, then
// walks from the root taking five bits per level; nodeAssoc and nodeWithout dispatch on node type
// and rebuild the nodes on the path on the way back up. Bitmap nodes hold up to 16 entries before
// they turn into 32-slot array nodes, and keys with equal folded hashes share a collision node.
// Views borrow nodes under a reference to the mapping.
constexpr int kMaxBitmapEntries = 16;

// ---- shared empty objects (static, immortal, never tracked) ----

struct StaticEmptyNode {
    KvGCLink link;  // collected types carry a link in front; zero = untracked
    KvHamtBitmapNode node;
};
struct StaticEmptyMapping {
    KvGCLink link;
    KvHamtObject map;
};

// With a bitmap of 0, the bit test misses for any hash, and an insert takes the path that copies
// no old entries and adds one. That is why new leaves are built by associating into this node.
StaticEmptyNode emptyNodeStorage = {{0, 0}, {KvVarObject_HEAD_INIT(&_KvHamt_BitmapNode_Type, 0), 0, {nullptr}}};
StaticEmptyMapping emptyMappingStorage = {
    {0, 0}, {KvObject_HEAD_INIT(&_KvHamt_Type), &emptyNodeStorage.node.ob_base.ob_base, nullptr, 0}};

KvObject *emptyNode() { return &emptyNodeStorage.node.ob_base.ob_base; }
KvHamtObject *emptyMapping() { return &emptyMappingStorage.map; }

bool isBitmap(KvObject *n) { return KV_TYPE(n) == &_KvHamt_BitmapNode_Type; }
bool isArray(KvObject *n) { return KV_TYPE(n) == &_KvHamt_ArrayNode_Type; }

KvHamtBitmapNode *asBitmap(KvObject *n) { return reinterpret_cast<KvHamtBitmapNode *>(n); }
KvHamtArrayNode *asArray(KvObject *n) { return reinterpret_cast<KvHamtArrayNode *>(n); }
KvHamtCollisionNode *asCollision(KvObject *n) { return reinterpret_cast<KvHamtCollisionNode *>(n); }
KvObject *obj(void *p) { return reinterpret_cast<KvObject *>(p); }

// ---- hashing and indexing ----

/// The key's hash folded to 32 bits (-1 becomes -2); false with the error set.
bool foldedHash(KvObject *key, int32_t *out) {
    Kv_hash_t h = KvObject_Hash(key);
    if (h == -1) return false;
    // Mixes the upper half into the lower. A hash of 0x100000001 gives 1 ^ 1 = 0 in the low bits,
    // the same as a hash of 0, so two such keys meet in a collision node although their full
    // hashes differ. The right shift copies the sign, so a hash of -2 folds to 1.
    uint64_t x = static_cast<uint64_t>(h ^ (h >> 32));
    int32_t folded = static_cast<int32_t>(static_cast<uint32_t>(x & 0xffffffffu));
    *out = folded == -1 ? -2 : folded;
    return true;
}

// Five bits pick one of 32 slots. Hash 37 is 0b100101: slot 5 at shift 0 and slot 1 at shift 5. At
// shift 30 just the top two bits are left, so the slot is 0 to 3. The unsigned cast keeps copied
// sign bits out of negative hashes.
uint32_t chunk(int32_t hash, uint32_t shift) { return (static_cast<uint32_t>(hash) >> shift) & 0x1f; }
uint32_t bitFor(int32_t hash, uint32_t shift) { return 1u << chunk(hash, shift); }
// Entries are packed in slot order, so an entry's position is the number of occupied slots below
// it. For bitmap 0b10110 and bit 0b10000 the mask leaves 0b00110, two bits, so it is entry 2, at
// b_array[4] and b_array[5]. If the bit is not set, the result is where a new entry belongs.
Kv_ssize_t entryIndex(uint32_t bitmap, uint32_t bit) { return __builtin_popcount(bitmap & (bit - 1)); }

/// 1 equal, 0 not, -1 error.
int keysEqual(KvObject *a, KvObject *b) { return KvObject_RichCompareBool(a, b, KvCmp_EQUAL); }

// ---- node construction ----

KvHamtBitmapNode *newBitmap(Kv_ssize_t size) {
    // The size counts pointers, two per entry, so a node of three entries asks for 6.
    KvVarSizeObject *o = _KvObject_GC_NewVar(&_KvHamt_BitmapNode_Type, size);
    if (o == nullptr) return nullptr;
    auto *n = reinterpret_cast<KvHamtBitmapNode *>(o);
    n->b_bitmap = 0;
    // Nulled before tracking, since a collection may traverse the node while it is being filled. A
    // null key slot also marks a child entry, so callers leave it null for those.
    for (Kv_ssize_t i = 0; i < size; i++) n->b_array[i] = nullptr;
    KvObject_GC_Track(n);
    return n;
}

// Shallow copy: child nodes are shared by reference. That works because nodes already in a trie
// are not edited; the copy itself is the caller's to change until it is handed on.
KvHamtBitmapNode *cloneBitmap(KvHamtBitmapNode *src) {
    Kv_ssize_t size = KV_SIZE(src);
    KvHamtBitmapNode *n = newBitmap(size);
    if (n == nullptr) return nullptr;
    n->b_bitmap = src->b_bitmap;
    for (Kv_ssize_t i = 0; i < size; i++) n->b_array[i] = Kv_XNewRef(src->b_array[i]);
    return n;
}

// The count is stored ahead of the children, so the caller has to fill exactly that many slots.
// arrayWithout decides from a_count when to shrink.
KvHamtArrayNode *newArray(Kv_ssize_t count) {
    auto *n = reinterpret_cast<KvHamtArrayNode *>(_KvObject_GC_New(&_KvHamt_ArrayNode_Type));
    if (n == nullptr) return nullptr;
    for (auto &c : n->a_array) c = nullptr;
    n->a_count = count;
    KvObject_GC_Track(n);
    return n;
}

KvHamtArrayNode *cloneArray(KvHamtArrayNode *src) {
    KvHamtArrayNode *n = newArray(src->a_count);
    if (n == nullptr) return nullptr;
    for (int i = 0; i < 32; i++) n->a_array[i] = Kv_XNewRef(src->a_array[i]);
    return n;
}

// Pairs lie flat as key, value, key, value, and size counts pointers, so three colliding keys take
// 6.
KvHamtCollisionNode *newCollision(int32_t hash, Kv_ssize_t size) {
    KvVarSizeObject *o = _KvObject_GC_NewVar(&_KvHamt_CollisionNode_Type, size);
    if (o == nullptr) return nullptr;
    auto *n = reinterpret_cast<KvHamtCollisionNode *>(o);
    n->c_hash = hash;
    for (Kv_ssize_t i = 0; i < size; i++) n->c_array[i] = nullptr;
    KvObject_GC_Track(n);
    return n;
}

KvObject *nodeAssoc(KvObject *node, uint32_t shift, int32_t hash, KvObject *key, KvObject *val, bool *added);
int nodeWithout(KvObject *node, uint32_t shift, int32_t hash, KvObject *key, KvObject **out);

/// A child holding the stored pair and the new pair (whose folded hash is hash2).
KvObject *nodeFromTwo(uint32_t shift, KvObject *key1, KvObject *val1, int32_t hash2, KvObject *key2,
                      KvObject *val2) {
    int32_t hash1;
    // Plain entries do not store their hash, so the resident key is hashed again here, and that
    // can fail.
    if (!foldedHash(key1, &hash1)) return nullptr;
    // Equal folded hashes agree at every deeper level too, so further splitting could not separate
    // the keys.
    if (hash1 == hash2) {
        KvHamtCollisionNode *n = newCollision(hash1, 4);
        if (n == nullptr) return nullptr;
        n->c_array[0] = Kv_NewRef(key1);
        n->c_array[1] = Kv_NewRef(val1);
        n->c_array[2] = Kv_NewRef(key2);
        n->c_array[3] = Kv_NewRef(val2);
        return obj(n);
    }
    // Different hashes part at some level. If both keys still share the slot at this shift, the
    // second nodeAssoc meets the first key as a plain entry and comes back here with shift + 5.
    // The flag is local because the caller reports the addition itself.
    bool added = false;
    Ref first(nodeAssoc(emptyNode(), shift, hash1, key1, val1, &added));
    if (!first) return nullptr;
    return nodeAssoc(first.get(), shift, hash2, key2, val2, &added);
}

// ---- association ----

KvObject *bitmapAssoc(KvHamtBitmapNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject *val,
                      bool *added) {
    // Three cases for the key's slot: a child to descend into, a plain entry with an equal or a
    // different key, or a free slot. When nothing changes, self is returned with a new reference.
    uint32_t bit = bitFor(hash, shift);
    Kv_ssize_t idx = entryIndex(self->b_bitmap, bit);
    if (self->b_bitmap & bit) {
        KvObject *storedKey = self->b_array[2 * idx];
        KvObject *storedVal = self->b_array[2 * idx + 1];
        if (storedKey == nullptr) {
            KvObject *sub = nodeAssoc(storedVal, shift + 5, hash, key, val, added);
            if (sub == nullptr) return nullptr;
            // The same pointer back means the key already had this very value. Passing self up in
            // turn lets _KvHamt_Assoc return the original mapping.
            if (sub == storedVal) {
                Kv_DECREF(sub);
                return Kv_NewRef(obj(self));
            }
            KvHamtBitmapNode *ret = cloneBitmap(self);
            if (ret == nullptr) {
                Kv_DECREF(sub);
                return nullptr;
            }
            // The clone holds its own reference to the old child; it is dropped here as sub takes
            // the slot.
            Kv_SETREF(ret->b_array[2 * idx + 1], sub);
            return obj(ret);
        }
        int eq = keysEqual(key, storedKey);
        if (eq < 0) return nullptr;
        if (eq == 1) {
            // Compares identity, not equality: an equal but distinct value object still makes a
            // new node. In both cases the added flag stays false, so the mapping's count does not
            // grow.
            if (val == storedVal) return Kv_NewRef(obj(self));
            KvHamtBitmapNode *ret = cloneBitmap(self);
            if (ret == nullptr) return nullptr;
            Kv_SETREF(ret->b_array[2 * idx + 1], Kv_NewRef(val));
            return obj(ret);
        }
        // Two keys share this slot, so both move one level down and the plain entry becomes a
        // child entry, which is why its key slot is cleared below. This node keeps its number of
        // entries although the trie gains a pair.
        KvObject *sub = nodeFromTwo(shift + 5, storedKey, storedVal, hash, key, val);
        if (sub == nullptr) return nullptr;
        KvHamtBitmapNode *ret = cloneBitmap(self);
        if (ret == nullptr) {
            Kv_DECREF(sub);
            return nullptr;
        }
        Kv_CLEAR(ret->b_array[2 * idx]);
        Kv_SETREF(ret->b_array[2 * idx + 1], sub);
        *added = true;
        return obj(ret);
    }

    Kv_ssize_t n = __builtin_popcount(self->b_bitmap);
    // Counts occupied slots, not pairs in the subtree, so the 17th distinct slot sets off the
    // switch to an array node.
    if (n >= kMaxBitmapEntries) {
        // Full: spread every entry into its own child of a dense node.
        Ref ret(newArray(n + 1));
        if (!ret) return nullptr;
        KvHamtArrayNode *arr = asArray(ret.get());
        // An early return releases the half-built node through Ref, which works because slots not
        // yet filled are null.
        arr->a_array[chunk(hash, shift)] = bitmapAssoc(asBitmap(emptyNode()), shift + 5, hash, key, val, added);
        if (arr->a_array[chunk(hash, shift)] == nullptr) return nullptr;
        Kv_ssize_t j = 0;
        for (uint32_t i = 0; i < 32; i++) {
            if (!(self->b_bitmap & (1u << i))) continue;
            KvObject *k = self->b_array[j], *v = self->b_array[j + 1];
            j += 2;
            // The old child already sits one level down and keeps its shift, so it moves over by
            // reference without a rebuild.
            if (k == nullptr) {
                arr->a_array[i] = Kv_NewRef(v);
                continue;
            }
            int32_t h;
            // A plain key gets a bitmap node of its own one level down, and placing it there needs
            // the hash again. The pair is already counted in the mapping, so its added flag is
            // thrown away.
            if (!foldedHash(k, &h)) return nullptr;
            bool ignored = false;
            arr->a_array[i] = bitmapAssoc(asBitmap(emptyNode()), shift + 5, h, k, v, &ignored);
            if (arr->a_array[i] == nullptr) return nullptr;
        }
        return ret.release();
    }
    KvHamtBitmapNode *ret = newBitmap(2 * (n + 1));
    if (ret == nullptr) return nullptr;
    // Entries before idx keep their place and those from idx on move up by one pair. With 3
    // entries and idx 1, pointers 0 and 1 stay, the new pair takes 2 and 3, and the old 2 to 5
    // land on 4 to 7.
    for (Kv_ssize_t i = 0; i < 2 * idx; i++) ret->b_array[i] = Kv_XNewRef(self->b_array[i]);
    ret->b_array[2 * idx] = Kv_NewRef(key);
    ret->b_array[2 * idx + 1] = Kv_NewRef(val);
    for (Kv_ssize_t i = 2 * idx; i < 2 * n; i++) ret->b_array[i + 2] = Kv_XNewRef(self->b_array[i]);
    ret->b_bitmap = self->b_bitmap | bit;
    *added = true;
    return obj(ret);
}

KvObject *arrayAssoc(KvHamtArrayNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject *val,
                     bool *added) {
    uint32_t idx = chunk(hash, shift);
    KvObject *child = self->a_array[idx];
    if (child == nullptr) {
        // Array slots hold nodes and have no room for a key, so even a lone pair gets its own
        // bitmap node here.
        KvObject *sub = bitmapAssoc(asBitmap(emptyNode()), shift + 5, hash, key, val, added);
        if (sub == nullptr) return nullptr;
        KvHamtArrayNode *ret = cloneArray(self);
        if (ret == nullptr) {
            Kv_DECREF(sub);
            return nullptr;
        }
        // The slot was null in self, so the clone has nothing to release and a plain store is
        // enough.
        ret->a_array[idx] = sub;
        ret->a_count = self->a_count + 1;
        return obj(ret);
    }
    KvObject *sub = nodeAssoc(child, shift + 5, hash, key, val, added);
    if (sub == nullptr) return nullptr;
    if (sub == child) {
        Kv_DECREF(sub);
        return Kv_NewRef(obj(self));
    }
    KvHamtArrayNode *ret = cloneArray(self);
    if (ret == nullptr) {
        Kv_DECREF(sub);
        return nullptr;
    }
    Kv_SETREF(ret->a_array[idx], sub);
    return obj(ret);
}

/// Index of the key's slot in a collision node, -1 when absent, -2 on error.
Kv_ssize_t collisionFind(KvHamtCollisionNode *self, KvObject *key) {
    // Keys sit at even positions. An error is kept apart from a miss because collisionAssoc would
    // answer a miss by appending the key.
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); i += 2) {
        int eq = keysEqual(key, self->c_array[i]);
        if (eq < 0) return -2;
        if (eq == 1) return i;
    }
    return -1;
}

KvObject *collisionAssoc(KvHamtCollisionNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject *val,
                         bool *added) {
    if (hash == self->c_hash) {
        Kv_ssize_t at = collisionFind(self, key);
        if (at == -2) return nullptr;
        Kv_ssize_t size = KV_SIZE(self);
        if (at == -1) {
            KvHamtCollisionNode *ret = newCollision(hash, size + 2);
            if (ret == nullptr) return nullptr;
            for (Kv_ssize_t i = 0; i < size; i++) ret->c_array[i] = Kv_NewRef(self->c_array[i]);
            ret->c_array[size] = Kv_NewRef(key);
            ret->c_array[size + 1] = Kv_NewRef(val);
            *added = true;
            return obj(ret);
        }
        if (self->c_array[at + 1] == val) return Kv_NewRef(obj(self));
        KvHamtCollisionNode *ret = newCollision(hash, size);
        if (ret == nullptr) return nullptr;
        for (Kv_ssize_t i = 0; i < size; i++) ret->c_array[i] = Kv_NewRef(self->c_array[i]);
        Kv_SETREF(ret->c_array[at + 1], Kv_NewRef(val));
        return obj(ret);
    }
    // Another hash: put this node under a bitmap node and associate there.
    KvHamtBitmapNode *wrapper = newBitmap(2);
    if (wrapper == nullptr) return nullptr;
    // Keys reach this node by a shared prefix of the hash, and the new hash differs further along.
    // The wrapper holds this node as a child entry, with a null key, in the slot of c_hash.
    // bitmapAssoc then adds the new key beside it or, when both hashes share that slot too, comes
    // back to this node with shift + 5.
    wrapper->b_bitmap = bitFor(self->c_hash, shift);
    wrapper->b_array[1] = Kv_NewRef(obj(self));
    KvObject *ret = bitmapAssoc(wrapper, shift, hash, key, val, added);
    // The result holds its own references, so the temporary wrapper can go whether or not the call
    // succeeded.
    Kv_DECREF(obj(wrapper));
    return ret;
}

// Returns a new reference, or null with the error set. Callers compare the pointer with node to
// spot a no-op, so a handler must return the same node when nothing changed. A node that is
// neither bitmap nor array is taken to be a collision node.
KvObject *nodeAssoc(KvObject *node, uint32_t shift, int32_t hash, KvObject *key, KvObject *val, bool *added) {
    if (isBitmap(node)) return bitmapAssoc(asBitmap(node), shift, hash, key, val, added);
    if (isArray(node)) return arrayAssoc(asArray(node), shift, hash, key, val, added);
    return collisionAssoc(asCollision(node), shift, hash, key, val, added);
}

// ---- removal: KV_HAMT_ERROR, KV_HAMT_NOT_FOUND, kEmpty or kNewNode ----

constexpr int kEmpty = 2;
// The one result for which *out is set. With kEmpty there is no node to hand over, and the parent
// drops the slot.
constexpr int kNewNode = 3;

/// A one-entry bitmap node with a plain key: its pair is folded into the parent.
bool isFoldable(KvObject *n) { return isBitmap(n) && KV_SIZE(n) == 2 && asBitmap(n)->b_array[0] != nullptr; }

// Reports by status code. KV_HAMT_NOT_FOUND travels up unchanged from the level where the search
// failed, so a miss clones nothing.
int bitmapWithout(KvHamtBitmapNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject **out) {
    uint32_t bit = bitFor(hash, shift);
    if (!(self->b_bitmap & bit)) return KV_HAMT_NOT_FOUND;
    Kv_ssize_t idx = entryIndex(self->b_bitmap, bit);
    KvObject *storedKey = self->b_array[2 * idx];
    KvObject *storedVal = self->b_array[2 * idx + 1];
    if (storedKey == nullptr) {
        KvObject *sub = nullptr;
        int r = nodeWithout(storedVal, shift + 5, hash, key, &sub);
        if (r == KV_HAMT_ERROR || r == KV_HAMT_NOT_FOUND) return r;
        if (r == kEmpty) {
            // Children hold at least two entries, so this cannot happen in a sound trie.
            KvErr_SetString(KvExc_SystemError, "hamt: a child node became empty");
            return KV_HAMT_ERROR;
        }
        Ref child(sub);
        KvHamtBitmapNode *ret = cloneBitmap(self);
        if (ret == nullptr) return KV_HAMT_ERROR;
        // Folding keeps a lone pair out of a child node: when a two-key child loses one key, the
        // other moves up into this node. If that leaves this node with one plain entry, a bitmap
        // parent folds it in turn.
        if (isFoldable(child.get())) {
            // The key slot was null, since it marked a child. The pair gets its own references
            // here, before child goes out of scope and may free the node it came from.
            Kv_XSETREF(ret->b_array[2 * idx], Kv_NewRef(asBitmap(child.get())->b_array[0]));
            Kv_SETREF(ret->b_array[2 * idx + 1], Kv_NewRef(asBitmap(child.get())->b_array[1]));
        } else {
            Kv_SETREF(ret->b_array[2 * idx + 1], child.release());
        }
        *out = obj(ret);
        return kNewNode;
    }
    int eq = keysEqual(storedKey, key);
    if (eq < 0) return KV_HAMT_ERROR;
    if (eq == 0) return KV_HAMT_NOT_FOUND;
    Kv_ssize_t size = KV_SIZE(self);
    // Happens at the root or for a lone pair under an array node; under a bitmap node such a pair
    // would already have been folded into its parent.
    if (size == 2) return kEmpty;
    KvHamtBitmapNode *ret = newBitmap(size - 2);
    if (ret == nullptr) return KV_HAMT_ERROR;
    // Skips both pointers of the pair and closes the gap: removing entry 1 of 3 keeps pointers 0
    // and 1 and moves 4 and 5 to 2 and 3. The bit has to be cleared along with it, because
    // entryIndex finds entries by counting bits.
    for (Kv_ssize_t i = 0, j = 0; i < size; i++) {
        if (i == 2 * idx || i == 2 * idx + 1) continue;
        ret->b_array[j++] = Kv_XNewRef(self->b_array[i]);
    }
    ret->b_bitmap = self->b_bitmap & ~bit;
    *out = obj(ret);
    return kNewNode;
}

int arrayWithout(KvHamtArrayNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject **out) {
    uint32_t idx = chunk(hash, shift);
    KvObject *child = self->a_array[idx];
    if (child == nullptr) return KV_HAMT_NOT_FOUND;
    KvObject *sub = nullptr;
    int r = nodeWithout(child, shift + 5, hash, key, &sub);
    if (r == KV_HAMT_ERROR || r == KV_HAMT_NOT_FOUND) return r;
    // The child got smaller but still exists, so the count stays. A child left with one plain pair
    // is not folded here, as an array slot cannot hold a bare pair.
    if (r == kNewNode) {
        KvHamtArrayNode *ret = cloneArray(self);
        if (ret == nullptr) {
            Kv_DECREF(sub);
            return KV_HAMT_ERROR;
        }
        Kv_SETREF(ret->a_array[idx], sub);
        *out = obj(ret);
        return kNewNode;
    }
    // The child lost its last pair. That is ordinary under an array node, where a child may
    // consist of a single entry.
    Kv_ssize_t newCount = self->a_count - 1;
    if (newCount == 0) return kEmpty;
    // Growth happens at 17 entries and shrinking at 15: from 17 children, one removal leaves 16
    // and the array stays, and the next leaves 15 and it is rebuilt as a bitmap node. The gap
    // keeps an alternating insert and removal at the limit from converting back and forth.
    if (newCount >= kMaxBitmapEntries) {
        KvHamtArrayNode *ret = cloneArray(self);
        if (ret == nullptr) return KV_HAMT_ERROR;
        Kv_CLEAR(ret->a_array[idx]);
        ret->a_count = newCount;
        *out = obj(ret);
        return kNewNode;
    }
    // Sparse again: back to a bitmap node, folding one-entry children into plain entries.
    KvHamtBitmapNode *ret = newBitmap(2 * newCount);
    if (ret == nullptr) return KV_HAMT_ERROR;
    Kv_ssize_t j = 0;
    for (uint32_t i = 0; i < 32; i++) {
        KvObject *c = self->a_array[i];
        if (i == idx || c == nullptr) continue;
        if (isFoldable(c)) {
            ret->b_array[j] = Kv_NewRef(asBitmap(c)->b_array[0]);
            ret->b_array[j + 1] = Kv_NewRef(asBitmap(c)->b_array[1]);
        } else {
            // The key slot keeps the null from newBitmap, which marks this entry as a child.
            ret->b_array[j + 1] = Kv_NewRef(c);
        }
        // The loop climbs through the slots, so pairs are written in slot order, as entryIndex
        // expects.
        ret->b_bitmap |= 1u << i;
        j += 2;
    }
    *out = obj(ret);
    return kNewNode;
}

int collisionWithout(KvHamtCollisionNode *self, uint32_t shift, int32_t hash, KvObject *key, KvObject **out) {
    // The path has matched just the hash bits used so far, so a key with another hash can arrive
    // here, and it cannot be present.
    if (hash != self->c_hash) return KV_HAMT_NOT_FOUND;
    Kv_ssize_t at = collisionFind(self, key);
    if (at == -2) return KV_HAMT_ERROR;
    if (at == -1) return KV_HAMT_NOT_FOUND;
    Kv_ssize_t size = KV_SIZE(self);
    if (size == 2) return kEmpty;
    if (size == 4) {
        // Four pointers minus two leave one pair, which needs no collision node. The survivor
        // starts at 2 when the first pair is removed and at 0 otherwise. It goes back as a
        // one-entry bitmap node that a bitmap parent folds in.
        Kv_ssize_t other = at == 0 ? 2 : 0;
        KvHamtBitmapNode *ret = newBitmap(2);
        if (ret == nullptr) return KV_HAMT_ERROR;
        ret->b_bitmap = bitFor(hash, shift);
        ret->b_array[0] = Kv_NewRef(self->c_array[other]);
        ret->b_array[1] = Kv_NewRef(self->c_array[other + 1]);
        *out = obj(ret);
        return kNewNode;
    }
    KvHamtCollisionNode *ret = newCollision(hash, size - 2);
    if (ret == nullptr) return KV_HAMT_ERROR;
    for (Kv_ssize_t i = 0, j = 0; i < size; i++) {
        if (i == at || i == at + 1) continue;
        ret->c_array[j++] = Kv_NewRef(self->c_array[i]);
    }
    *out = obj(ret);
    return kNewNode;
}

int nodeWithout(KvObject *node, uint32_t shift, int32_t hash, KvObject *key, KvObject **out) {
    if (isBitmap(node)) return bitmapWithout(asBitmap(node), shift, hash, key, out);
    if (isArray(node)) return arrayWithout(asArray(node), shift, hash, key, out);
    return collisionWithout(asCollision(node), shift, hash, key, out);
}

// ---- lookup ----

int findIn(KvObject *node, int32_t hash, KvObject *key, KvObject **val) {
    // A loop rather than recursion, since nothing is rebuilt and the path need not be remembered.
    // The value is lent from its node without a new reference.
    uint32_t shift = 0;
    for (;;) {
        if (isBitmap(node)) {
            KvHamtBitmapNode *b = asBitmap(node);
            uint32_t bit = bitFor(hash, shift);
            if (!(b->b_bitmap & bit)) return KV_HAMT_NOT_FOUND;
            Kv_ssize_t idx = entryIndex(b->b_bitmap, bit);
            KvObject *k = b->b_array[2 * idx], *v = b->b_array[2 * idx + 1];
            if (k == nullptr) {
                node = v;
                shift += 5;
                continue;
            }
            // Reaching the slot proves that the hash bits used so far agree, no more, so the key
            // itself still has to be compared.
            int eq = keysEqual(key, k);
            if (eq < 0) return KV_HAMT_ERROR;
            if (eq == 0) return KV_HAMT_NOT_FOUND;
            *val = v;
            return KV_HAMT_FOUND;
        }
        if (isArray(node)) {
            KvObject *child = asArray(node)->a_array[chunk(hash, shift)];
            if (child == nullptr) return KV_HAMT_NOT_FOUND;
            node = child;
            shift += 5;
            continue;
        }
        KvHamtCollisionNode *c = asCollision(node);
        // The stored c_hash is not consulted; equality of the keys alone decides.
        Kv_ssize_t at = collisionFind(c, key);
        if (at == -2) return KV_HAMT_ERROR;
        if (at == -1) return KV_HAMT_NOT_FOUND;
        *val = c->c_array[at + 1];
        return KV_HAMT_FOUND;
    }
}

// ---- iteration ----

void iterInit(KvHamtIteratorState *it, KvObject *root) {
    // Eight levels are enough: shifts 0 to 30 use up the 32 hash bits in seven levels, and a
    // collision node can hang one below. The nodes are borrowed, so the owner of root has to
    // outlive the iterator.
    for (int i = 0; i < 8; i++) {
        it->i_nodes[i] = nullptr;
        it->i_pos[i] = 0;
    }
    it->i_level = 0;
    it->i_nodes[0] = root;
}

/// The next pair (borrowed), or false at the end.
bool iterNext(KvHamtIteratorState *it, KvObject **key, KvObject **val) {
    // Depth-first walk with an explicit stack. The position is a reference into the state and
    // moves on before a descent or a return, so the walk resumes after the entry just handled.
    // When the root is used up the level becomes -1, and further calls keep returning false.
    while (it->i_level >= 0) {
        int8_t level = it->i_level;
        KvObject *node = it->i_nodes[level];
        Kv_ssize_t &pos = it->i_pos[level];
        if (isBitmap(node)) {
            KvHamtBitmapNode *b = asBitmap(node);
            if (pos >= KV_SIZE(b)) {
                it->i_level--;
                continue;
            }
            KvObject *k = b->b_array[pos], *v = b->b_array[pos + 1];
            pos += 2;
            if (k != nullptr) {
                *key = k;
                *val = v;
                return true;
            }
            it->i_level = static_cast<int8_t>(level + 1);
            it->i_nodes[level + 1] = v;
            it->i_pos[level + 1] = 0;
            continue;
        }
        if (isArray(node)) {
            // Here pos counts slots 0 to 31; for the other two node types it counts pointers and
            // moves by two.
            KvHamtArrayNode *a = asArray(node);
            while (pos < 32 && a->a_array[pos] == nullptr) pos++;
            if (pos >= 32) {
                it->i_level--;
                continue;
            }
            KvObject *child = a->a_array[pos++];
            it->i_level = static_cast<int8_t>(level + 1);
            it->i_nodes[level + 1] = child;
            it->i_pos[level + 1] = 0;
            continue;
        }
        KvHamtCollisionNode *c = asCollision(node);
        if (pos >= KV_SIZE(c)) {
            it->i_level--;
            continue;
        }
        *key = c->c_array[pos];
        *val = c->c_array[pos + 1];
        pos += 2;
        return true;
    }
    return false;
}

// ---- node types ----

int bitmapTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvHamtBitmapNode *n = asBitmap(self);
    for (Kv_ssize_t i = 0; i < KV_SIZE(n); i++) Kv_VISIT(n->b_array[i]);
    return 0;
}
int bitmapClear(KvObject *self) {
    KvHamtBitmapNode *n = asBitmap(self);
    for (Kv_ssize_t i = 0; i < KV_SIZE(n); i++) Kv_CLEAR(n->b_array[i]);
    return 0;
}
void bitmapDealloc(KvObject *self) {
    if (self == emptyNode()) return;  // the shared empty node is never freed
    KvObject_GC_UnTrack(self);
    // Dropping the entries can free whole subtrees in turn, where no other mapping shares them.
    bitmapClear(self);
    KvObject_GC_Del(self);
}

int arrayTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    for (KvObject *c : asArray(self)->a_array) Kv_VISIT(c);
    return 0;
}
int arrayClear(KvObject *self) {
    for (KvObject *&c : asArray(self)->a_array) Kv_CLEAR(c);
    return 0;
}
void arrayDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    arrayClear(self);
    KvObject_GC_Del(self);
}

int collisionTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    KvHamtCollisionNode *n = asCollision(self);
    for (Kv_ssize_t i = 0; i < KV_SIZE(n); i++) Kv_VISIT(n->c_array[i]);
    return 0;
}
int collisionClear(KvObject *self) {
    KvHamtCollisionNode *n = asCollision(self);
    for (Kv_ssize_t i = 0; i < KV_SIZE(n); i++) Kv_CLEAR(n->c_array[i]);
    return 0;
}
void collisionDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    collisionClear(self);
    KvObject_GC_Del(self);
}

// ---- the mapping ----

KvHamtObject *asMapping(KvObject *o) { return reinterpret_cast<KvHamtObject *>(o); }

// Takes over root even on failure, so a caller hands it over and must not release it afterwards in
// either case.
KvHamtObject *newMapping(KvObject *root, Kv_ssize_t count) {
    auto *m = reinterpret_cast<KvHamtObject *>(_KvObject_GC_New(&_KvHamt_Type));
    if (m == nullptr) {
        Kv_DECREF(root);
        return nullptr;
    }
    m->h_root = root;  // stolen
    m->h_weakreflist = nullptr;
    m->h_count = count;
    KvObject_GC_Track(m);
    return m;
}

int mappingTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(asMapping(self)->h_root);
    return 0;
}
int mappingClear(KvObject *self) {
    // The shared empty mapping must keep its root: _KvHamt_New hands out this same object, and
    // inserting into it starts from h_root.
    if (asMapping(self) == emptyMapping()) return 0;
    Kv_CLEAR(asMapping(self)->h_root);
    return 0;
}
void mappingDealloc(KvObject *self) {
    if (asMapping(self) == emptyMapping()) return;
    KvObject_GC_UnTrack(self);
    // Weak references are cleared while the mapping is still whole, before its root is released.
    if (asMapping(self)->h_weakreflist != nullptr) KvObject_ClearWeakRefs(self);
    Kv_CLEAR(asMapping(self)->h_root);
    KvObject_GC_Del(self);
}

// Arguments are ignored, and calling the type gives the shared empty mapping, not a new object.
KvObject *mappingNew(KvTypeObject *, KvObject *, KvObject *) { return obj(_KvHamt_New()); }

Kv_ssize_t mappingLength(KvObject *self) { return asMapping(self)->h_count; }

KvObject *mappingSubscript(KvObject *self, KvObject *key) {
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asMapping(self), key, &val);
    if (r == KV_HAMT_ERROR) return nullptr;
    if (r == KV_HAMT_NOT_FOUND) {
        _KvErr_SetKeyError(key);
        return nullptr;
    }
    // _KvHamt_Find lends the value, so the caller's reference is added here.
    return Kv_NewRef(val);
}

int mappingContains(KvObject *self, KvObject *key) {
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asMapping(self), key, &val);
    return r == KV_HAMT_ERROR ? -1 : r == KV_HAMT_FOUND;
}

KvObject *mappingIter(KvObject *self) { return _KvHamt_NewIterKeys(asMapping(self)); }

KvObject *mappingRichCompare(KvObject *a, KvObject *b, int op) {
    if (!kvHamtCheck(a) || !kvHamtCheck(b) || (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL)) Kv_RETURN_NOTIMPLEMENTED;
    int eq = _KvHamt_Eq(asMapping(a), asMapping(b));
    if (eq < 0) return nullptr;
    // True when the outcome agrees with the operator. For unequal mappings under != both sides are
    // false, so the result is True.
    return Kv_NewRef((eq == 1) == (op == KvCmp_EQUAL) ? Kv_True : Kv_False);
}

KvObject *methodSet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("set", nargs, 2, 2)) return nullptr;
    return obj(_KvHamt_Assoc(asMapping(self), args[0], args[1]));
}

KvObject *methodGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (!_KvArg_CheckPositional("get", nargs, 1, 2)) return nullptr;
    KvObject *val = nullptr;
    int r = _KvHamt_Find(asMapping(self), args[0], &val);
    if (r == KV_HAMT_ERROR) return nullptr;
    if (r == KV_HAMT_FOUND) return Kv_NewRef(val);
    // A miss is not an error here, unlike with subscripting: it gives the caller's default, or
    // None when no default was passed.
    return Kv_NewRef(nargs == 2 ? args[1] : Kv_None);
}

// Deleting an absent key returns the same mapping instead of raising a KeyError.
KvObject *methodDelete(KvObject *self, KvObject *key) { return obj(_KvHamt_Without(asMapping(self), key)); }
KvObject *methodItems(KvObject *self, KvObject *) { return _KvHamt_NewIterItems(asMapping(self)); }
KvObject *methodKeys(KvObject *self, KvObject *) { return _KvHamt_NewIterKeys(asMapping(self)); }
KvObject *methodValues(KvObject *self, KvObject *) { return _KvHamt_NewIterValues(asMapping(self)); }

KvMethodEntry mappingMethods[] = {
    {"set", KV_CFUNC(methodSet), METH_VECTOR, "Return a copy of the mapping with the key set to the value."},
    {"get", KV_CFUNC(methodGet), METH_VECTOR, "Return the value for the key, or the default if it is not found."},
    {"delete", KV_CFUNC(methodDelete), METH_ONEARG, nullptr},
    {"items", KV_CFUNC(methodItems), METH_ZEROARGS, nullptr},
    {"keys", KV_CFUNC(methodKeys), METH_ZEROARGS, nullptr},
    {"values", KV_CFUNC(methodValues), METH_ZEROARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

KvSequenceSuite mappingAsSequence = {.sq_contains = mappingContains};
KvMappingSuite mappingAsMapping = {.mp_length = mappingLength, .mp_subscript = mappingSubscript};

// ---- views ----

KvHamtIterator *asIter(KvObject *o) { return reinterpret_cast<KvHamtIterator *>(o); }

KvObject *yieldKey(KvObject *k, KvObject *) { return Kv_NewRef(k); }
KvObject *yieldValue(KvObject *, KvObject *v) { return Kv_NewRef(v); }
KvObject *yieldItem(KvObject *k, KvObject *v) { return KvTuple_Pack(2, k, v); }

// The three views differ in their type and in the yield function that shapes a pair; the walk is
// shared. The view owns a reference to the mapping, and that keeps alive the nodes its iterator
// borrows.
KvObject *newView(KvTypeObject *type, KvHamtObject *map, KvObject *(*yield)(KvObject *, KvObject *)) {
    // The view types are not in the static registry; ready them on first use.
    if (!(type->tp_flags & Kv_TPFLAGS_READY) && KvType_Ready(type) < 0) return nullptr;
    auto *it = reinterpret_cast<KvHamtIterator *>(_KvObject_GC_New(type));
    if (it == nullptr) return nullptr;
    it->hi_obj = reinterpret_cast<KvHamtObject *>(Kv_NewRef(obj(map)));
    it->hi_yield = yield;
    iterInit(&it->hi_iter, map->h_root);
    KvObject_GC_Track(it);
    return obj(it);
}

int viewTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(obj(asIter(self)->hi_obj));
    return 0;
}
int viewClear(KvObject *self) {
    KvHamtIterator *it = asIter(self);
    // The saved nodes are borrowed from the mapping, so the walk is shut off before the reference
    // goes; a later viewNext reports the end instead of reading freed nodes.
    it->hi_iter.i_level = -1;
    KvObject *m = obj(it->hi_obj);
    // Nulled before the release, because freeing the mapping can run code that reaches this view
    // again.
    it->hi_obj = nullptr;
    Kv_XDECREF(m);
    return 0;
}
void viewDealloc(KvObject *self) {
    KvObject_GC_UnTrack(self);
    viewClear(self);
    KvObject_GC_Del(self);
}
// Gives the size of the mapping, not what is left to visit: two steps into five pairs it is still
// 5. After viewClear it is 0.
Kv_ssize_t viewLength(KvObject *self) {
    KvHamtIterator *it = asIter(self);
    return it->hi_obj ? it->hi_obj->h_count : 0;
}
// A view is its own iterator, so a second loop over it continues where the first stopped.
KvObject *viewIter(KvObject *self) { return Kv_NewRef(self); }
KvObject *viewNext(KvObject *self) {
    KvHamtIterator *it = asIter(self);
    KvObject *k = nullptr, *v = nullptr;
    if (it->hi_obj == nullptr || !iterNext(&it->hi_iter, &k, &v)) return nullptr;  // StopIteration
    return it->hi_yield(k, v);
}

KvSequenceSuite viewAsSequence = {.sq_length = viewLength};

}  // namespace
}  // namespace kv

using namespace kv;

// The fixed size stops at b_array and an item is one pointer, which is why newBitmap is given a
// count of pointers.
KvTypeObject _KvHamt_BitmapNode_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "hamt_bitmap_node",
    .tp_basicsize = offsetof(KvHamtBitmapNode, b_array),
    .tp_itemsize = sizeof(KvObject *),
    .tp_dealloc = kv::bitmapDealloc,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::bitmapTraverse,
    .tp_clear = kv::bitmapClear,
    .tp_free = KvObject_GC_Del,
};

// The 32 slots are part of the struct, so the object has a fixed size and no items.
KvTypeObject _KvHamt_ArrayNode_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "hamt_array_node",
    .tp_basicsize = sizeof(KvHamtArrayNode),
    .tp_itemsize = 0,
    .tp_dealloc = kv::arrayDealloc,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::arrayTraverse,
    .tp_clear = kv::arrayClear,
    .tp_free = KvObject_GC_Del,
};

KvTypeObject _KvHamt_CollisionNode_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "hamt_collision_node",
    .tp_basicsize = offsetof(KvHamtCollisionNode, c_array),
    .tp_itemsize = sizeof(KvObject *),
    .tp_dealloc = kv::collisionDealloc,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::collisionTraverse,
    .tp_clear = kv::collisionClear,
    .tp_free = KvObject_GC_Del,
};

KvTypeObject _KvHamt_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "hamt",
    .tp_basicsize = sizeof(KvHamtObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::mappingDealloc,
    .tp_as_seq = &kv::mappingAsSequence,
    .tp_as_map = &kv::mappingAsMapping,
    .tp_hash = KvObject_HashNotImplemented,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC,
    .tp_traverse = kv::mappingTraverse,
    .tp_clear = kv::mappingClear,
    .tp_richcompare = kv::mappingRichCompare,
    .tp_weaklistoffset = offsetof(KvHamtObject, h_weakreflist),
    .tp_iter = kv::mappingIter,
    .tp_methods = kv::mappingMethods,
    .tp_new = kv::mappingNew,
    .tp_free = KvObject_GC_Del,
};

// One body for the three view types, which differ in name alone. What a step returns is decided by
// hi_yield in the object, not by the type.
#define KV_HAMT_VIEW_TYPE(var, tpname)                       \
    KvTypeObject var = {                                     \
        .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),   \
        .tp_name = tpname,                                   \
        .tp_basicsize = sizeof(KvHamtIterator),              \
        .tp_itemsize = 0,                                    \
        .tp_dealloc = kv::viewDealloc,                       \
        .tp_as_seq = &kv::viewAsSequence,                    \
        .tp_getattro = KvObject_GenericGetAttr,              \
        .tp_flags = Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC, \
        .tp_traverse = kv::viewTraverse,                     \
        .tp_clear = kv::viewClear,                           \
        .tp_iter = kv::viewIter,                             \
        .tp_iternext = kv::viewNext,                         \
        .tp_free = KvObject_GC_Del,                          \
    };
KV_HAMT_VIEW_TYPE(_KvHamtKeys_Type, "keys")
KV_HAMT_VIEW_TYPE(_KvHamtValues_Type, "values")
KV_HAMT_VIEW_TYPE(_KvHamtItems_Type, "items")
#undef KV_HAMT_VIEW_TYPE

KvHamtObject *_KvHamt_New(void) noexcept { return reinterpret_cast<KvHamtObject *>(Kv_NewRef(obj(emptyMapping()))); }

KvObject *_KvContext_NewHamtForTests(void) noexcept { return obj(_KvHamt_New()); }

KvHamtObject *_KvHamt_Assoc(KvHamtObject *o, KvObject *key, KvObject *val) noexcept {
    int32_t hash;
    if (!foldedHash(key, &hash)) return nullptr;
    bool added = false;
    KvObject *root = nodeAssoc(o->h_root, 0, hash, key, val, &added);
    if (root == nullptr) return nullptr;
    // The key already had this value object. Returning o itself spares an allocation and lets a
    // caller spot the no-op by identity.
    if (root == o->h_root) {
        Kv_DECREF(root);
        return reinterpret_cast<KvHamtObject *>(Kv_NewRef(obj(o)));
    }
    // The added flag tells a new key from a replaced value: setting an existing key in a mapping
    // of 3 keeps the count at 3, and a new key makes it 4.
    return newMapping(root, added ? o->h_count + 1 : o->h_count);
}

KvHamtObject *_KvHamt_Without(KvHamtObject *o, KvObject *key) noexcept {
    int32_t hash;
    if (!foldedHash(key, &hash)) return nullptr;
    KvObject *root = nullptr;
    switch (nodeWithout(o->h_root, 0, hash, key, &root)) {
        case KV_HAMT_ERROR:
            return nullptr;
        case KV_HAMT_NOT_FOUND:
            return reinterpret_cast<KvHamtObject *>(Kv_NewRef(obj(o)));
        // The last pair is gone. No node comes back in this case, so the shared empty mapping is
        // returned and root is still null.
        case kEmpty:
            return _KvHamt_New();
        default:
            return newMapping(root, o->h_count - 1);
    }
}

int _KvHamt_Find(KvHamtObject *o, KvObject *key, KvObject **val) noexcept {
    // An unhashable key is therefore a plain miss on an empty mapping but an error on a filled
    // one.
    if (o->h_count == 0) return KV_HAMT_NOT_FOUND;  // without hashing the key
    int32_t hash;
    if (!foldedHash(key, &hash)) return KV_HAMT_ERROR;
    return findIn(o->h_root, hash, key, val);
}

int _KvHamt_Eq(KvHamtObject *a, KvHamtObject *b) noexcept {
    if (a == b) return 1;
    // With equal counts it is enough to find each key of a in b, since b then has no room for an
    // extra key.
    if (a->h_count != b->h_count) return 0;
    KvHamtIteratorState it;
    iterInit(&it, a->h_root);
    KvObject *k = nullptr, *v = nullptr;
    while (iterNext(&it, &k, &v)) {
        KvObject *other = nullptr;
        int r = _KvHamt_Find(b, k, &other);
        if (r == KV_HAMT_ERROR) return -1;
        if (r == KV_HAMT_NOT_FOUND) return 0;
        int eq = KvObject_RichCompareBool(v, other, KvCmp_EQUAL);
        // Both 0, the values differ, and -1, the comparison failed, end the walk and are returned
        // as they are.
        if (eq <= 0) return eq;
    }
    return 1;
}

Kv_ssize_t _KvHamt_Len(KvHamtObject *o) noexcept { return o->h_count; }

// Each call makes a separate view with its own position, so two loops over one mapping do not
// disturb each other.
KvObject *_KvHamt_NewIterKeys(KvHamtObject *o) noexcept { return newView(&_KvHamtKeys_Type, o, yieldKey); }
KvObject *_KvHamt_NewIterValues(KvHamtObject *o) noexcept { return newView(&_KvHamtValues_Type, o, yieldValue); }
KvObject *_KvHamt_NewIterItems(KvHamtObject *o) noexcept { return newView(&_KvHamtItems_Type, o, yieldItem); }
