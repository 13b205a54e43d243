// Modules/remote_reader/remote_sample.cpp: code objects and their locations, frame
// walking over copied stack chunks, the frame cache, thread sampling and the collector's
// statistics of a target process.

#include "remote_internal.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace kv::rinspect {
namespace {

// ---- code objects ----

struct CodeMeta {
    // The four object pointers are owned references that destroyCodeMeta releases. Only
    // last_frame_info may be null, since an entry is built once the two names and the line table
    // have been read.
    KvObject *funcname;
    KvObject *filename;
    KvObject *linetable;
    // One-entry memo of the last frame info built for this code object. It is valid only for
    // last_offset and is filled only while opcode collection is off.
    KvObject *last_frame_info;
    int64_t last_offset;
    // Address in the target of the first instruction, so an instruction pointer minus this value
    // gives a byte offset into the code.
    uint64_t code_start;
    int32_t firstlineno;
};

// Serves as the value destructor of the table made by newCodeCache, and is called directly when an
// insertion fails. It must stay paired with KvMem_RawMalloc in codeToFrameInfo.
void destroyCodeMeta(void *value) noexcept {
    auto *meta = static_cast<CodeMeta *>(value);
    Kv_XDECREF(meta->funcname);
    Kv_XDECREF(meta->filename);
    Kv_XDECREF(meta->linetable);
    Kv_XDECREF(meta->last_frame_info);
    KvMem_RawFree(meta);
}

}  // namespace

// Takes over the reference of every item, on success and on failure alike, so callers may nest
// constructors in the list without checking them. A null item counts as a failed construction: the
// remaining items are released here and those already stored go with the sequence. An exception is
// sure to be set when null comes back.
KvObject *newStructSeq(KvTypeObject *type, std::initializer_list<KvObject *> items) noexcept {
    KvObject *seq = KvStructSequence_New(type);
    Kv_ssize_t i = 0;
    bool failed = seq == nullptr;
    for (KvObject *item : items) {
        if (item == nullptr) failed = true;
        if (failed) {
            Kv_XDECREF(item);
            continue;
        }
        KvStructSequence_SetItem(seq, i++, item);
    }
    if (failed) {
        Kv_XDECREF(seq);
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return nullptr;
    }
    return seq;
}

namespace {

// Consumes all four references, even on failure, because it hands them straight to newStructSeq.
KvObject *frameInfo(Unwinder *u, KvObject *filename, KvObject *location, KvObject *funcname,
                    KvObject *opcode) noexcept {
    return newStructSeq(u->state->frame_info_type, {filename, location, funcname, opcode});
}

KvObject *fixedFrame(Unwinder *u, const char *filename, KvObject *funcname) noexcept {
    return frameInfo(u, KvUnicode_FromString(filename), Kv_NewRef(Kv_None), funcname, Kv_NewRef(Kv_None));
}

// Returns 0 with a new reference in *out, or -1 with an exception set. A failed read of the code
// object, a name or the line table becomes a placeholder frame unless passThrough() asks for the
// error to be passed on. Placeholders are returned before the insertion into code_cache, so the
// next sample tries to read the same code object again.
int codeToFrameInfo(Unwinder *u, KvObject **out, uintptr_t code, uintptr_t ip) noexcept {
    *out = nullptr;
    const KvDebugLayoutRecord &r = u->record;
    auto *meta = static_cast<CodeMeta *>(_Kv_hashtable_get(u->code_cache, reinterpret_cast<void *>(code)));
    if (u->stats) u->counters[meta ? kCodeCacheHits : kCodeCacheMisses]++;
    if (meta == nullptr) {
        unsigned char copy[kCodeCopy];
        if (readCached(u, code, sizeof copy, copy) < 0) {
            if (passThrough()) return -1;
            KvErr_Clear();
            *out = fixedFrame(u, "~", KvUnicode_FromString("<unreadable frame>"));
            return *out ? 0 : -1;
        }
        // A failure here leaves funcname null with the error cleared, so the file name can still
        // be read and shown beside a placeholder function name.
        KvObject *funcname = readText(u, fieldAt<uint64_t>(copy, r.code_object.qualname), 1024);
        if (funcname == nullptr) {
            if (passThrough()) return -1;
            KvErr_Clear();
        }
        KvObject *filename = readText(u, fieldAt<uint64_t>(copy, r.code_object.filename), 1024);
        if (filename == nullptr) {
            if (passThrough()) {
                Kv_XDECREF(funcname);
                return -1;
            }
            // From here fixedFrame owns funcname, so this path needs no release of its own.
            KvErr_Clear();
            *out = fixedFrame(u, "<unknown file>", funcname ? funcname : KvUnicode_FromString("<unknown function>"));
            return *out ? 0 : -1;
        }
        if (funcname == nullptr) {
            *out = frameInfo(u, filename, Kv_NewRef(Kv_None), KvUnicode_FromString("<unknown function>"),
                             Kv_NewRef(Kv_None));
            return *out ? 0 : -1;
        }
        KvObject *linetable = readBytes(u, fieldAt<uint64_t>(copy, r.code_object.linetable));
        if (linetable == nullptr) {
            if (passThrough()) {
                Kv_DECREF(funcname);
                Kv_DECREF(filename);
                return -1;
            }
            // Without a line table both names are still reported, with None as the location.
            KvErr_Clear();
            *out = frameInfo(u, filename, Kv_NewRef(Kv_None), funcname, Kv_NewRef(Kv_None));
            return *out ? 0 : -1;
        }
        // The new entry takes over the three references read above, so after this point
        // destroyCodeMeta alone releases them.
        meta = static_cast<CodeMeta *>(KvMem_RawMalloc(sizeof(CodeMeta)));
        if (meta == nullptr) {
            Kv_DECREF(funcname);
            Kv_DECREF(filename);
            Kv_DECREF(linetable);
            KvErr_NoMemory();
            return -1;
        }
        *meta = CodeMeta{funcname, filename, linetable, nullptr, -1, code + r.code_object.co_code_adaptive,
                         fieldAt<int32_t>(copy, r.code_object.firstlineno)};
        // On success the table owns the entry. On failure it was not stored and must be destroyed
        // here.
        if (_Kv_hashtable_set(u->code_cache, reinterpret_cast<void *>(code), meta) < 0) {
            destroyCodeMeta(meta);
            KvErr_NoMemory();
            return -1;
        }
    }
    // Instructions are two-byte units and findLocation counts in units: an ip 14 bytes past
    // code_start gives offset 7.
    int64_t offset = (static_cast<int64_t>(ip) - static_cast<int64_t>(meta->code_start)) / 2;
    // The null test matters because last_offset starts at -1, a value that an ip two bytes before
    // code_start would also produce. With opcodes on the memo is bypassed, since the stored info
    // would carry the opcode of an earlier read.
    if (!u->opcodes && meta->last_frame_info && meta->last_offset == offset) {
        *out = Kv_NewRef(meta->last_frame_info);
        return 0;
    }
    int32_t line = -1, endLine = -1, col = -1, endCol = -1;
    // An offset the table does not cover gives a location of four -1 values, not None, and the
    // frame is still reported.
    if (!findLocation(offset, reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(meta->linetable)),
                      static_cast<size_t>(KvBytes_GET_SIZE(meta->linetable)), meta->firstlineno, &line, &endLine,
                      &col, &endCol)) {
        line = endLine = col = endCol = -1;
    }
    KvObject *location = newStructSeq(u->state->location_info_type,
                                      {KvLong_FromLong(line), KvLong_FromLong(endLine), KvLong_FromLong(col),
                                       KvLong_FromLong(endCol)});
    if (location == nullptr) return -1;
    KvObject *opcode = Kv_NewRef(Kv_None);
    if (u->opcodes) {
        unsigned char unit[2];
        // A failed opcode read costs only the opcode, which stays None; the rest of the frame is
        // kept.
        if (readCached(u, ip, 2, unit) < 0) {
            KvErr_Clear();
        } else {
            Kv_DECREF(opcode);
            opcode = KvLong_FromLong(unit[0]);
        }
    }
    // The cached names get extra references because frameInfo consumes what it is given, also when
    // it fails.
    KvObject *info = frameInfo(u, Kv_NewRef(meta->filename), location, Kv_NewRef(meta->funcname), opcode);
    if (info == nullptr) return -1;
    if (!u->opcodes) {
        Kv_XSETREF(meta->last_frame_info, Kv_NewRef(info));
        meta->last_offset = offset;
    }
    *out = info;
    return 0;
}

// Empties the code cache when the interpreter's code generation has moved, since entries are keyed
// by code address alone and an address may then stand for another code object. It has to run
// before the interpreter's threads are sampled.
void refreshCodeGeneration(Unwinder *u, uintptr_t interp, const unsigned char *copy) noexcept {
    uint64_t generation = fieldAt<uint64_t>(copy, u->record.interpreter_state.code_object_generation);
    if (interp != u->last_interp) {
        // Each slot remembers the generation last seen for one interpreter, so alternating between
        // interpreters does not empty the cache each time. The slot comes from the address: 0x1230
        // >> 4 is 291, and 291 & 31 gives slot 3. Two interpreters that share a slot displace each
        // other, which costs a cache clear but never keeps old entries.
        GenerationSlot &slot = u->generations[(interp >> 4) & 31];
        if (slot.interp != interp || slot.generation != generation) {
            slot = GenerationSlot{interp, generation};
            _Kv_hashtable_clear(u->code_cache);
        }
        u->last_interp = interp;
        u->last_generation = generation;
    } else if (generation != u->last_generation) {
        u->last_generation = generation;
        _Kv_hashtable_clear(u->code_cache);
    }
}

// ---- frames ----

struct Chunk {
    // Address of the chunk in the target. The local copy in data starts with the chunk's header,
    // so a target address maps to data + (address - this value).
    uintptr_t address;
    size_t size;
    unsigned char *data;
};

struct Chunks {
    std::vector<Chunk> list;
    // Owns the buffers of all listed chunks. Code that frees them earlier must also empty the
    // list, as snapshotChunks does, or they would be freed twice.
    ~Chunks() {
        for (Chunk &c : list) KvMem_RawFree(c.data);
    }
};

// Size of the first read. A chunk whose header gives exactly this size needs no second read.
constexpr size_t kChunkRead = 16384;
// Upper bound on a size taken from the target, so a corrupt header cannot cause a huge allocation.
constexpr size_t kChunkMax = 16 * 1024 * 1024;

// Copies one stack chunk in up to two reads, because the real size is known only from the header
// field at offset 8. A size of 16384 keeps the first copy; 32768 grows the buffer and reads again.
// On success the caller owns out->data; on failure the buffer is freed and *out is left untouched.
int loadChunk(Unwinder *u, uintptr_t address, Chunk *out) noexcept {
    auto *data = static_cast<unsigned char *>(KvMem_RawMalloc(kChunkRead));
    if (data == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    if (readCached(u, address, kChunkRead, data) < 0) {
        KvMem_RawFree(data);
        chainError(u->debug, KvExc_RuntimeError, "Failed to read stack chunk");
        return -1;
    }
    uint64_t size = fieldAt<uint64_t>(data, 8);
    if (size != kChunkRead) {
        // The header takes 24 bytes, so a size below 25 leaves no room for any content.
        if (size < 25 || size > kChunkMax) {
            KvMem_RawFree(data);
            KvErr_Format(KvExc_RuntimeError, "Invalid stack chunk size %zu (corrupted remote memory)",
                         static_cast<size_t>(size));
            chainError(u->debug, KvExc_RuntimeError, "Invalid stack chunk size (corrupted remote memory)");
            return -1;
        }
        auto *bigger = static_cast<unsigned char *>(KvMem_RawRealloc(data, size));
        // A failed realloc leaves the old block allocated, so it still has to be freed.
        if (bigger == nullptr) {
            KvMem_RawFree(data);
            KvErr_NoMemory();
            return -1;
        }
        data = bigger;
        // The whole chunk is read again from its start. The size recorded below is the one already
        // checked, not whatever the header holds after this read, so it always matches the
        // allocation.
        if (readCached(u, address, size, data) < 0) {
            KvMem_RawFree(data);
            chainError(u->debug, KvExc_RuntimeError, "Failed to reread stack chunk with correct size");
            return -1;
        }
    }
    *out = Chunk{address, static_cast<size_t>(size), data};
    return 0;
}

// Follows the link at offset 0 of each chunk until it is zero or 4096 chunks are held. Stopping at
// the limit is no error: followFrameChain reads a frame from the target when no copied chunk
// contains it. A thread without chunks succeeds with an empty list.
int snapshotChunks(Unwinder *u, uintptr_t tstate, Chunks *chunks) noexcept {
    uint64_t address = 0;
    if (readWord(u, tstate + u->record.thread_state.datastack_chunk, &address) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read initial stack chunk address");
        return -1;
    }
    while (address != 0 && chunks->list.size() < 4096) {
        Chunk chunk;
        if (loadChunk(u, address, &chunk) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to process stack chunk");
            for (Chunk &c : chunks->list) KvMem_RawFree(c.data);
            chunks->list.clear();
            return -1;
        }
        chunks->list.push_back(chunk);
        address = fieldAt<uint64_t>(chunk.data, 0);
    }
    return 0;
}

// 0: parsed (info may be null), 2: interpreter-owned frame, -1: error.
int frameFromBuffer(Unwinder *u, KvObject **info, const unsigned char *frame, uintptr_t *previous) noexcept {
    // The previous link is stored before any early return, so the walker can step over frames that
    // yield no info.
    const KvDebugLayoutRecord &r = u->record;
    *info = nullptr;
    *previous = fieldAt<uint64_t>(frame, r.interpreter_frame.previous);
    // The two low bits of the field are not part of the address and are masked off.
    uintptr_t code = fieldAt<uint64_t>(frame, r.interpreter_frame.executable) & ~static_cast<uint64_t>(3);
    // A frame without a code object is no error: the result is 0 with a null info, and the walker
    // lists nothing for it.
    if (code == 0) return 0;
    uint8_t owner = frame[r.interpreter_frame.owner];
    if (owner == 3) return 2;
    // Owners 0 and 1 are decoded as ordinary frames and 3 was handled above; other values are
    // refused as not understood.
    if (owner > 1) {
        KvErr_Format(KvExc_RuntimeError, "Unhandled frame owner %d.\n", owner);
        chainError(u->debug, KvExc_RuntimeError, "Unhandled frame owner type in async frame");
        return -1;
    }
    return codeToFrameInfo(u, info, code, fieldAt<uint64_t>(frame, r.interpreter_frame.instr_ptr));
}

}  // namespace

// Reads one frame straight from the target, without readCached, and gives the same result codes as
// frameFromBuffer. The full-hit path of cachedThreadFrames uses it to get the top frame without
// copying any stack chunks.
int frameFromRemote(Unwinder *u, KvObject **info, uintptr_t address, uintptr_t *previous) noexcept {
    unsigned char frame[kFrameCopy];
    if (_KvRemoteMem_Read(&u->handle, address, sizeof frame, frame) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read interpreter frame");
        return -1;
    }
    if (u->stats) {
        u->counters[kMemoryReads]++;
        u->counters[kMemoryBytesRead] += sizeof frame;
    }
    return frameFromBuffer(u, info, frame, previous);
}

namespace {

int frameFromChunks(Unwinder *u, KvObject **info, uintptr_t address, uintptr_t *previous,
                    const Chunks &chunks) noexcept {
    for (const Chunk &c : chunks.list) {
        // The first test keeps the unsigned subtraction from wrapping around when the chunk is no
        // larger than its header.
        if (c.size <= 24 || c.size - 24 < kFrameCopy) continue;
        // A whole kFrameCopy bytes must fit behind the address. For a chunk at 0x10000 of size
        // 0x4000 the accepted range is 0x10018 up to 0x14000 - kFrameCopy. A frame closer to the
        // end is reported as not found, and followFrameChain then reads it remotely.
        if (address < c.address + 24 || address > c.address + c.size - kFrameCopy) continue;
        return frameFromBuffer(u, info, c.data + (address - c.address), previous);
    }
    KvErr_Format(KvExc_RuntimeError, "Frame at address 0x%llx not found in stack chunks",
                 static_cast<unsigned long long>(address));
    chainError(u->debug, KvExc_RuntimeError, "Frame not found in stack chunks");
    return -1;
}

struct FrameWalk {
    // A zero base_frame, gc_frame or stop_frame switches off the check that belongs to it; a zero
    // start_frame makes the walk end at once.
    uintptr_t start_frame, base_frame, gc_frame, stop_frame;
    const Chunks *chunks;
    // Steps over the start frame without listing it, for resuming below a frame that is already in
    // the list.
    bool skip_first;
    // Not owned by the walk: sampleThread holds the reference, and a copied FrameWalk appends to
    // the same list.
    KvObject *frames;
    // Runs parallel to frames, with 0 for synthetic entries, until kCachedAddresses is reached.
    // The cache relies on index i here meaning item i of the list.
    uint64_t addresses[kCachedAddresses];
    int64_t address_count;
    uintptr_t last_frame;
    bool stopped_at_cached;
};

// Records address 0 along with the synthetic frame so that the address array keeps step with the
// list. Cached lookups recognise such entries by the zero and do not count them as real frames.
int appendSynthetic(Unwinder *u, FrameWalk *w, const char *name) noexcept {
    KvObject *info = fixedFrame(u, "~", KvUnicode_FromString(name));
    if (info == nullptr || KvList_Append(w->frames, info) < 0) {
        Kv_XDECREF(info);
        chainError(u->debug, KvExc_RuntimeError, "Failed to append extra frame");
        return -1;
    }
    Kv_DECREF(info);
    if (w->address_count < kCachedAddresses) w->addresses[w->address_count++] = 0;
    return 0;
}

// Walks the previous links from start_frame and appends innermost frames first. On failure the
// list may already hold some frames, so the caller has to discard it. On success last_frame tells
// whether the walk got as far as the base frame.
int followFrameChain(Unwinder *u, FrameWalk *w) noexcept {
    w->stopped_at_cached = false;
    w->last_frame = 0;
    uintptr_t address = w->start_frame, last = 0;
    int count = 0;
    bool first = true;
    while (address != 0) {
        last = address;
        // Counts every visited frame, including skipped ones and those without info, so a cyclic
        // chain ends with an error at the 1537th step.
        if (++count > 1536) {
            KvErr_SetString(KvExc_RuntimeError, "Too many stack frames (possible infinite loop)");
            chainError(u->debug, KvExc_RuntimeError, "Frame chain iteration limit exceeded");
            return -1;
        }
        KvObject *info = nullptr;
        uintptr_t previous = 0;
        int result = -1;
        if (w->chunks && !w->chunks->list.empty()) {
            result = frameFromChunks(u, &info, address, &previous, *w->chunks);
            // Anything but a plain parse is dropped and tried again from the target's memory. That
            // includes result 2, so an interpreter-owned frame is recognised below only from
            // frameFromRemote.
            if (result != 0) {
                Kv_XDECREF(info);
                info = nullptr;
                if (passThrough() && KvErr_Occurred()) return -1;
                KvErr_Clear();
                result = -1;
            }
        }
        if (result != 0) result = frameFromRemote(u, &info, address, &previous);
        if (result < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to parse frame object in chain");
            return -1;
        }
        // The skipped frame takes no part in the GC, native or stop checks, but it still counts as
        // last. If the marker frame is itself the base frame, resuming below it therefore passes
        // the base check.
        if (w->skip_first && first) {
            first = false;
            Kv_XDECREF(info);
            address = previous;
            continue;
        }
        first = false;
        // The GC entry goes in front of the frame that the collector runs on, so it reads as
        // called by that frame. An interpreter-owned frame is shown as native only between other
        // frames: something must already be listed and something must follow. It is left out when
        // the next frame will bring its own GC entry.
        if (u->gc && address == w->gc_frame && w->gc_frame != 0) {
            if (appendSynthetic(u, w, "<GC>") < 0) {
                Kv_XDECREF(info);
                return -1;
            }
        } else if (u->native && info == nullptr && result == 2 && previous != 0 && KvList_GET_SIZE(w->frames) > 0 &&
                   !(u->gc && previous == w->gc_frame)) {
            if (appendSynthetic(u, w, "<native>") < 0) return -1;
        }
        if (info != nullptr) {
            int appended = KvList_Append(w->frames, info);
            Kv_DECREF(info);
            if (appended < 0) {
                chainError(u->debug, KvExc_RuntimeError, "Failed to append frame");
                return -1;
            }
            if (w->address_count < kCachedAddresses) w->addresses[w->address_count++] = address;
        }
        // Tested after the append, so the stop frame itself is in the list. The cached tail must
        // therefore start one item below it.
        if (w->stop_frame != 0 && w->stop_frame == address) {
            w->stopped_at_cached = true;
            break;
        }
        address = previous;
    }
    w->last_frame = last;
    // A chain that ends anywhere but at the expected base frame is refused as incomplete. A walk
    // that stopped at the cached frame is exempt, because its lower part is still to be added by
    // the caller.
    if (!w->stopped_at_cached && w->base_frame != 0 && w->base_frame != last) {
        KvErr_Format(KvExc_RuntimeError, "Incomplete sample: did not reach base frame (expected 0x%llx, got 0x%llx)",
                     static_cast<unsigned long long>(w->base_frame), static_cast<unsigned long long>(last));
        return -1;
    }
    return 0;
}

// ---- the frame cache ----

void writeProfiledMarker(Unwinder *u, uintptr_t tstate, uint64_t value) noexcept {
    if (_KvRemoteMem_Write(&u->handle, tstate + u->record.thread_state.last_profiled_frame, 8, &value) < 0)
        KvErr_Clear();
}

// Reads the marker and its sequence again, to find out whether the thread moved on while it was
// being sampled. A failed read counts as a change, which only costs a full walk.
bool profiledMarkerUnchanged(Unwinder *u, uintptr_t tstate, uint64_t marker, uint64_t seq) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    uint64_t pair[2];
    int failed;
    // When the two fields are adjacent one 16-byte read fetches both together; otherwise each is
    // read on its own.
    if (r.thread_state.last_profiled_frame_seq == r.thread_state.last_profiled_frame + 8) {
        failed = _KvRemoteMem_Read(&u->handle, tstate + r.thread_state.last_profiled_frame, 16, pair);
    } else {
        failed = readCached(u, tstate + r.thread_state.last_profiled_frame, 8, &pair[0]) < 0 ||
                         readCached(u, tstate + r.thread_state.last_profiled_frame_seq, 8, &pair[1]) < 0
                     ? -1
                     : 0;
    }
    if (failed) {
        KvErr_Clear();
        return false;
    }
    return pair[0] == marker && pair[1] == seq;
}

// An id of 0 marks a free slot, so looking up 0 must return null and not the first free entry.
FrameCacheEntry *cacheEntryOf(Unwinder *u, uint64_t id) noexcept {
    if (u->frame_cache == nullptr || id == 0) return nullptr;
    for (int i = 0; i < kFrameCacheEntries; i++)
        if (u->frame_cache[i].thread_id == id) return &u->frame_cache[i];
    return nullptr;
}

// The id object has to go together with the id: cachedThreadFrames creates one only when it is
// null, so a leftover would label the slot's next thread with the old id.
void clearEntry(FrameCacheEntry *e) noexcept {
    Kv_CLEAR(e->frames);
    Kv_CLEAR(e->thread_id_object);
    e->thread_id = 0;
    e->thread_state = 0;
    e->profiled_seq = 0;
    e->address_count = 0;
}

// Fills w->frames in one of three ways: the stored callers under a fresh top frame, a walk down to
// the marker joined to a stored tail, or a walk of the whole chain. The marker is the frame
// address that the previous sample wrote into the thread state. Except on a full hit, a complete
// result is then stored and the marker moved to the current frame.
int cachedThreadFrames(Unwinder *u, const unsigned char *tcopy, uintptr_t tstate, uint64_t id, FrameWalk *w,
                       Chunks *chunks) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    uint64_t marker = fieldAt<uint64_t>(tcopy, r.thread_state.last_profiled_frame);
    uint64_t seq = fieldAt<uint64_t>(tcopy, r.thread_state.last_profiled_frame_seq);
    uint64_t current = fieldAt<uint64_t>(tcopy, r.thread_state.current_frame);
    uint64_t base = fieldAt<uint64_t>(tcopy, r.thread_state.base_frame);
    FrameCacheEntry *entry = cacheEntryOf(u, id);
    // A full hit: nothing below the current frame changed since the stored sample.
    if (marker != 0 && current == marker && entry && entry->frames && entry->thread_state == tstate &&
        entry->address_count != 0 && entry->addresses[0] == current && entry->profiled_seq == seq) {
        // The top frame is read again because its instruction pointer can move while its address
        // stays the same.
        KvObject *info = nullptr;
        uintptr_t previous = 0;
        if (frameFromRemote(u, &info, current, &previous) < 0) return -1;
        // Checked after the read, so that a top frame which was replaced in the meantime is not
        // joined to stored callers that do not belong to it.
        if (profiledMarkerUnchanged(u, tstate, marker, seq)) {
            if (info) {
                int appended = KvList_Append(w->frames, info);
                Kv_DECREF(info);
                if (appended < 0) return -1;
                if (u->stats) u->counters[kFramesFromMemory]++;
            }
            Kv_ssize_t stored = KvList_GET_SIZE(entry->frames);
            // Item 0 is the old copy of the top frame and is skipped. It can go stale in the entry
            // without harm, since both reuse paths start at item 1 or later.
            for (Kv_ssize_t i = 1; i < stored; i++)
                if (KvList_Append(w->frames, KvList_GET_ITEM(entry->frames, i)) < 0) return -1;
            if (u->stats) {
                if (stored >= 2) u->counters[kFramesFromCache] += static_cast<uint64_t>(stored - 1);
                u->counters[kFrameCacheHits]++;
            }
            return 0;
        }
        Kv_XDECREF(info);
    }
    // Copying the chunks is put off until the full hit has failed, so an unchanged stack costs no
    // chunk reads.
    if (chunks->list.empty() && snapshotChunks(u, tstate, chunks) < 0) return -1;
    w->start_frame = current;
    w->base_frame = base;
    // A marker of 0 never stops the walk, so a thread without one is walked down to its base
    // frame.
    w->stop_frame = marker;
    w->chunks = chunks;
    Kv_ssize_t before = KvList_GET_SIZE(w->frames);
    if (followFrameChain(u, w) < 0) return -1;
    if (u->stats) u->counters[kFramesFromMemory] += static_cast<uint64_t>(KvList_GET_SIZE(w->frames) - before);
    bool partial = false;
    if (w->stopped_at_cached) {
        if (entry && entry->frames && entry->thread_state == tstate) {
            // Finds the marker among the stored addresses and counts the real frames above it.
            // With stored addresses A, 0, B, C and marker B, j is 2 and above is 1.
            int64_t j = 0, above = 0;
            for (; j < entry->address_count && entry->addresses[j] != marker; j++)
                if (entry->addresses[j] != 0) above++;
            // The sequence must have advanced by exactly the number of stored frames that lay
            // above the marker: with above at 1, a stored 7 needs 8 now. Any other difference
            // means the frames were left and entered in some other way, and the stored tail cannot
            // be relied on.
            if (j < entry->address_count && entry->profiled_seq + static_cast<uint64_t>(above) == seq &&
                j + 1 < KvList_GET_SIZE(entry->frames) && profiledMarkerUnchanged(u, tstate, marker, seq)) {
                Kv_ssize_t stored = KvList_GET_SIZE(entry->frames);
                // Starts after the marker frame, which the walk has just read afresh.
                KvObject *tail = KvList_GetSlice(entry->frames, j + 1, stored);
                if (tail == nullptr) return -1;
                Kv_ssize_t n = KvList_GET_SIZE(w->frames);
                int set = KvList_SetSlice(w->frames, n, n, tail);
                Kv_DECREF(tail);
                if (set < 0) return -1;
                for (int64_t k = j + 1; k < entry->address_count && w->address_count < kCachedAddresses; k++)
                    w->addresses[w->address_count++] = entry->addresses[k];
                if (u->stats) {
                    u->counters[kFrameCachePartialHits]++;
                    u->counters[kFramesFromCache] += static_cast<uint64_t>(stored - j - 1);
                }
                partial = true;
            }
        }
        // The stored tail could not be used, so the walk resumes from the marker and skips it, as
        // it is already listed. The copy carries the addresses and appends to the same list;
        // addresses, count and last frame are then copied back so the storing step sees one
        // complete walk.
        if (!partial) {
            if (u->stats) u->counters[kFrameCacheMisses]++;
            FrameWalk below = *w;
            below.start_frame = marker;
            below.skip_first = true;
            below.stop_frame = 0;
            Kv_ssize_t n = KvList_GET_SIZE(w->frames);
            if (followFrameChain(u, &below) < 0) return -1;
            std::memcpy(w->addresses, below.addresses, sizeof w->addresses);
            w->address_count = below.address_count;
            w->last_frame = below.last_frame;
            if (u->stats) u->counters[kFramesFromMemory] += static_cast<uint64_t>(KvList_GET_SIZE(w->frames) - n);
        }
    } else if (marker == 0 && u->stats) {
        u->counters[kFrameCacheMisses]++;
    }
    // Only complete stacks are stored: the base is unknown, the walk reached it, or the tail came
    // from an entry that was complete itself.
    if (id != 0 && (base == 0 || w->last_frame == base || partial)) {
        // Reuses the thread's own entry or takes the first free one. With every slot taken the
        // sample is still returned, just not stored.
        FrameCacheEntry *target = entry;
        for (int i = 0; target == nullptr && i < kFrameCacheEntries; i++)
            if (u->frame_cache[i].thread_id == 0) target = &u->frame_cache[i];
        if (target) {
            // The entry needs a list of its own, because w->frames is handed out with the result
            // and its receiver could change it. The frame objects themselves are shared.
            KvObject *copy = KvList_GetSlice(w->frames, 0, KvList_GET_SIZE(w->frames));
            if (copy == nullptr) return -1;
            Kv_XSETREF(target->frames, copy);
            target->thread_state = tstate;
            target->profiled_seq = seq;
            target->thread_id = id;
            if (target->thread_id_object == nullptr) target->thread_id_object = KvLong_FromUnsignedLongLong(id);
            if (target->thread_id_object == nullptr) return -1;
            target->address_count = w->address_count;
            std::memcpy(target->addresses, w->addresses, static_cast<size_t>(w->address_count) * 8);
        }
    }
    // Moves the marker to the frame just sampled, so that the next walk of this thread can stop
    // there.
    if (marker != current) writeProfiledMarker(u, tstate, current);
    return 0;
}

// Frees the cache slots of threads that do not appear in the result, where item 1 of an
// interpreter is its thread list and item 0 of a thread its id. A live thread that was filtered
// out of this sample also loses its slot, which costs it a full walk later.
void evictDeadThreads(Unwinder *u, KvObject *result) noexcept {
    uint64_t alive[kFrameCacheEntries];
    int count = 0;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(result) && count < kFrameCacheEntries; i++) {
        KvObject *threads = KvStructSequence_GetItem(KvList_GET_ITEM(result, i), 1);
        if (!KvList_Check(threads)) continue;
        for (Kv_ssize_t j = 0; j < KvList_GET_SIZE(threads) && count < kFrameCacheEntries; j++) {
            uint64_t id = KvLong_AsUnsignedLongLong(KvStructSequence_GetItem(KvList_GET_ITEM(threads, j), 0));
            if (KvErr_Occurred()) {
                KvErr_Clear();
                continue;
            }
            alive[count++] = id;
        }
    }
    for (int i = 0; i < kFrameCacheEntries; i++) {
        FrameCacheEntry &e = u->frame_cache[i];
        if (e.thread_id == 0) continue;
        bool live = false;
        for (int k = 0; k < count; k++) live = live || alive[k] == e.thread_id;
        if (live) continue;
        clearEntry(&e);
        if (u->stats) u->counters[kStaleInvalidations]++;
    }
}

// ---- threads ----

// 0 running, 1 not running, 3 unknown.
int threadRunState(int pid, uint32_t tid) noexcept {
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%u/stat", pid, tid);
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return 3;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // The command name stands in parentheses and may itself contain spaces and parentheses, so the
    // state letter is looked for after the last one. In "42 (a) b) R 1" the last parenthesis is
    // followed by a space and R, which gives 0.
    const char *close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ') return 3;
    return close[2] == 'R' ? 0 : 1;
}

// Bits that are combined in the status: a main thread that holds the lock and is on a CPU has 1 +
// 2 + 32 = 35.
constexpr int32_t kHasGil = 1, kOnCpu = 2, kUnknown = 4, kGilRequested = 8, kHasException = 16, kMainThread = 32;

// True when an exception is being raised or handled. The raised one is in the copied state;
// handled ones are found by following the exception items, whose top pointer lies 8 bytes after
// current_exception. A failed read answers false, and the step limit ends a cyclic chain.
bool threadHasException(Unwinder *u, const unsigned char *copy, uintptr_t tstate) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    if (fieldAt<uint64_t>(copy, r.thread_state.current_exception) != 0) return true;
    uint64_t item = fieldAt<uint64_t>(copy, r.thread_state.current_exception + 8);
    uintptr_t own = tstate + r.thread_state.exc_state;
    for (int i = 0; i < 65536 && item != 0; i++) {
        // The item embedded in the thread state is the last of the chain, and its value is already
        // in the copy.
        if (item == own) return fieldAt<uint64_t>(copy, r.thread_state.exc_state + r.err_stackitem.exc_value) != 0;
        uint64_t pair[2];
        // Reads the value and the link behind it at once, which needs the two fields to be
        // adjacent.
        if (readCached(u, item + r.err_stackitem.exc_value, 16, pair) < 0) {
            KvErr_Clear();
            return false;
        }
        if (pair[0] != 0) return true;
        item = pair[1];
    }
    return false;
}

// A ThreadInfo, or null without an exception when the thread is filtered out.
KvObject *sampleThread(Unwinder *u, uintptr_t *address, uintptr_t gcFrame, uintptr_t mainThread) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    unsigned char copy[kThreadCopy] = {};
    size_t size = static_cast<size_t>(r.thread_state.size);
    uintptr_t tstate = *address;
    if (_KvRemoteMem_Read(&u->handle, tstate, size, copy) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to read thread state");
        return nullptr;
    }
    if (u->stats) {
        u->counters[kMemoryReads]++;
        u->counters[kMemoryBytesRead] += size;
    }
    *address = fieldAt<uint64_t>(copy, r.thread_state.next);
    uint32_t id = fieldAt<uint32_t>(copy, r.thread_state.native_thread_id);
    int32_t status = 0;
    if (fieldAt<int32_t>(copy, r.thread_state.holds_gil)) status |= kHasGil;
    // Only modes 1 and 3 look up the thread's run state under /proc; in other modes the CPU state
    // is reported as unknown.
    if (u->mode == 1 || u->mode == 3) {
        int run = threadRunState(u->handle.pid, id);
        if (run == 0) status |= kOnCpu;
        else if (run == 3) status |= kUnknown;
    } else {
        status |= kUnknown;
    }
    // An offset of 0 means that the target's layout has no such field.
    if (r.thread_state.gil_requested && !(status & kHasGil) && fieldAt<int32_t>(copy, r.thread_state.gil_requested))
        status |= kGilRequested;
    if (threadHasException(u, copy, tstate)) status |= kHasException;
    if (tstate == mainThread) status |= kMainThread;
    // Filtering comes before the stack is touched, so a thread that does not match costs little.
    // *address already points to the next thread, so the caller can go on after the null.
    if (u->skip_non_matching && ((u->mode == 1 && !(status & kOnCpu)) || (u->mode == 2 && !(status & kHasGil)) ||
                                 (u->mode == 4 && !(status & kHasException))))
        return nullptr;
    KvObject *frames = KvList_New(0);
    if (frames == nullptr) {
        chainError(u->debug, KvExc_MemoryError, "Failed to create frame info list");
        return nullptr;
    }
    auto *walk = static_cast<FrameWalk *>(KvMem_RawMalloc(sizeof(FrameWalk)));
    if (walk == nullptr) {
        Kv_DECREF(frames);
        return KvErr_NoMemory();
    }
    *walk = FrameWalk{};
    walk->frames = frames;
    walk->gc_frame = gcFrame;
    Chunks chunks;
    int result;
    // With the cache off stop_frame stays 0 and the whole chain is walked. The chunks are passed
    // by pointer and must outlive the walk.
    if (u->cache_frames) {
        result = cachedThreadFrames(u, copy, tstate, id, walk, &chunks);
        if (result < 0) chainError(u->debug, KvExc_RuntimeError, "Failed to collect frames");
    } else if (snapshotChunks(u, tstate, &chunks) < 0) {
        chainError(u->debug, KvExc_RuntimeError, "Failed to copy stack chunks");
        result = -1;
    } else {
        walk->start_frame = fieldAt<uint64_t>(copy, r.thread_state.current_frame);
        walk->base_frame = fieldAt<uint64_t>(copy, r.thread_state.base_frame);
        walk->chunks = &chunks;
        result = followFrameChain(u, walk);
        if (result < 0) chainError(u->debug, KvExc_RuntimeError, "Failed to process frame chain");
    }
    KvMem_RawFree(walk);
    if (result < 0) {
        Kv_DECREF(frames);
        return nullptr;
    }
    // Reuses the integer kept in the cache entry where there is one, to avoid creating the same id
    // object for each sample.
    FrameCacheEntry *entry = cacheEntryOf(u, id);
    KvObject *idObject = entry && entry->thread_id_object ? Kv_NewRef(entry->thread_id_object)
                                                          : KvLong_FromUnsignedLongLong(id);
    // Takes over idObject and frames even when it fails, so nothing is released afterwards.
    KvObject *info = newStructSeq(u->state->thread_info_type, {idObject, KvLong_FromLong(status), frames});
    if (info == nullptr) chainError(u->debug, KvExc_MemoryError, "Failed to create ThreadInfo");
    return info;
}

// The thread holding the lock: the lock record is not in the interpreter state, so the
// thread states' own flags tell.
uintptr_t findGilHolder(Unwinder *u, uintptr_t first) noexcept {
    // The limit ends a cyclic list. A failed read gives 0, the same answer as no holder, and the
    // caller then leaves the interpreter out of the result.
    for (int i = 0; i < kMaxThreads && first != 0; i++) {
        int32_t holds = 0;
        uint64_t next = 0;
        if (readCached(u, first + u->record.thread_state.holds_gil, 4, &holds) < 0 ||
            readWord(u, first + u->record.thread_state.next, &next) < 0) {
            KvErr_Clear();
            return 0;
        }
        if (holds) return first;
        first = next;
    }
    return 0;
}

// Appends one InterpreterInfo for each interpreter it samples. With a pinned thread only
// main_interp is visited, and without one the list is followed from its head. On failure the
// partly filled result is left for sampleProcess to drop.
int sampleInterpreters(Unwinder *u, KvObject *result) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    uintptr_t interp = u->main_interp;
    if (!u->pinned_thread) {
        // Every interpreter, in the target's list order.
        uint64_t head = 0;
        if (_KvRemoteMem_Read(&u->handle, u->runtime + r.runtime_state.interpreters_head, 8, &head) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read interpreter state address");
            return -1;
        }
        interp = head;
    }
    std::vector<unsigned char> copy(kInterpCopy);
    for (int visited = 0; interp != 0; visited++) {
        if (visited >= kMaxInterpreters) {
            KvErr_SetString(KvExc_RuntimeError, "Interpreter list too long (corrupted remote memory)");
            return -1;
        }
        if (_KvRemoteMem_Read(&u->handle, interp, kInterpCopy, copy.data()) < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to read interpreter state buffer");
            return -1;
        }
        // Must come before the threads are sampled, as their frames are looked up in the code
        // cache that this call may empty.
        refreshCodeGeneration(u, interp, copy.data());
        // Zero when GC frames are not wanted, which keeps followFrameChain from adding a GC entry.
        uintptr_t gcFrame = u->gc ? fieldAt<uint64_t>(copy.data(), r.interpreter_state.gc + r.gc.frame) : 0;
        int64_t id = fieldAt<int64_t>(copy.data(), r.interpreter_state.id);
        uintptr_t head = fieldAt<uint64_t>(copy.data(), r.interpreter_state.threads_head);
        uintptr_t mainThread = fieldAt<uint64_t>(copy.data(), r.interpreter_state.threads_main);
        uintptr_t thread;
        if (u->only_active_thread) {
            thread = findGilHolder(u, head);
            if (thread == 0) {
                interp = fieldAt<uint64_t>(copy.data(), r.interpreter_state.next);
                continue;
            }
        } else {
            thread = u->pinned_thread ? u->pinned_thread : head;
        }
        KvObject *threads = KvList_New(0);
        if (threads == nullptr) {
            chainError(u->debug, KvExc_MemoryError, "Failed to create interpreter threads list");
            return -1;
        }
        // sampleThread moves thread on to the next one in the list, so the loop needs no step of
        // its own; the count bounds a cyclic list.
        for (int n = 0; thread != 0 && n < kMaxThreads; n++) {
            uintptr_t before = thread;
            KvObject *info = sampleThread(u, &thread, gcFrame, mainThread);
            if (info != nullptr) {
                int appended = KvList_Append(threads, info);
                Kv_DECREF(info);
                if (appended < 0) {
                    Kv_DECREF(threads);
                    chainError(u->debug, KvExc_RuntimeError, "Failed to append thread frame info");
                    return -1;
                }
                if (u->pinned_thread || u->only_active_thread) break;
                continue;
            }
            // A null without an exception is expected only in the filtering modes 1, 2 and 4; in
            // any other mode it is an error.
            if (KvErr_Occurred() || (u->mode != 1 && u->mode != 2 && u->mode != 4)) {
                Kv_DECREF(threads);
                chainError(u->debug, KvExc_RuntimeError, "Failed to unwind stack for thread");
                return -1;
            }
            // A filtered thread whose next link points back to itself would otherwise be read
            // again until the limit is reached.
            if (thread == before) {
                Kv_DECREF(threads);
                KvErr_Format(KvExc_RuntimeError, "Thread list cycle detected at address 0x%llx (corrupted remote memory)",
                             static_cast<unsigned long long>(before));
                chainError(u->debug, KvExc_RuntimeError, "Thread list cycle detected (corrupted remote memory)");
                return -1;
            }
        }
        // The threads list belongs to newStructSeq from here on, so the failure path must not
        // release it.
        KvObject *info = newStructSeq(u->state->interpreter_info_type, {KvLong_FromLongLong(id), threads});
        if (info == nullptr) {
            chainError(u->debug, KvExc_MemoryError, "Failed to create InterpreterInfo");
            return -1;
        }
        int appended = KvList_Append(result, info);
        Kv_DECREF(info);
        if (appended < 0) {
            chainError(u->debug, KvExc_RuntimeError, "Failed to append interpreter info");
            return -1;
        }
        if (u->pinned_thread) break;
        // Taken from the copy made at the start of the round, so moving on needs no further read.
        interp = fieldAt<uint64_t>(copy.data(), r.interpreter_state.next);
    }
    return 0;
}

}  // namespace

// Keys are code addresses in the target, compared as plain pointer values and never freed. Values
// are CodeMeta entries, which the table destroys when it is cleared or an entry is removed.
KvHashtable *newCodeCache() noexcept {
    return _Kv_hashtable_new_full(_Kv_hashtable_hash_ptr, _Kv_hashtable_compare_direct, nullptr, destroyCodeMeta,
                                  nullptr);
}

int findLocation(int64_t offset, const uint8_t *table, size_t len, int32_t firstline, int32_t *lineno,
                 int32_t *end_lineno, int32_t *col, int32_t *end_col) noexcept {
    const uint8_t *p = table, *end = table + len;
    int64_t line = firstline, start = 0;
    bool ok = true;
    // Reads six bits per byte, lowest group first, while bit 64 says that more follow: 0x41, 0x01
    // gives 1 + (1 << 6) = 65. More than five bytes or the end of the table clears ok, which is
    // checked once after each entry.
    auto varint = [&]() -> int64_t {
        uint64_t value = 0;
        int shift = 0;
        while (true) {
            if (p >= end || shift > 28) {
                ok = false;
                return 0;
            }
            uint8_t b = *p++;
            value |= static_cast<uint64_t>(b & 63) << shift;
            if (!(b & 64)) break;
            shift += 6;
        }
        if (value > INT32_MAX) ok = false;
        return static_cast<int64_t>(value);
    };
    // The lowest bit is the sign and the rest the magnitude: 6 means 3 and 7 means -3.
    auto signedVarint = [&]() -> int64_t {
        int64_t v = varint();
        int64_t magnitude = v >> 1;
        int64_t value = (v & 1) ? -magnitude : magnitude;
        if (value == INT32_MIN) ok = false;
        return value;
    };
    while (p < end) {
        uint8_t b = *p++;
        if (b == 0) return 0;
        // Bits 3 to 6 hold the entry's form, and the low three bits its length in units less one.
        int code = (b >> 3) & 15;
        int64_t length = (b & 7) + 1;
        // -1 stands for unknown. Code 15 has no branch below, so the units it covers are reported
        // with all four values at -1.
        int64_t l = -1, el = -1, c = -1, ec = -1;
        if (code <= 9) {
            // A second byte with its high bit set cannot belong to this form, so the table is
            // treated as malformed.
            if (p >= end || (*p & 0x80)) return 0;
            uint8_t second = *p++;
            // Short form on the current line: code 2 with second byte 0x35 gives column 16 + 3 =
            // 19 and end column 19 + 5 = 24.
            c = code * 8 + (second >> 4);
            ec = c + (second & 15);
            l = el = line;
        } else if (code <= 12) {
            // Codes 10, 11 and 12 advance the line by 0, 1 or 2 and store both columns as whole
            // bytes.
            line += code - 10;
            l = el = line;
            if (end - p < 2) return 0;
            c = *p++;
            ec = *p++;
        } else if (code == 13) {
            // This form has a line but no columns, which stay at -1.
            line += signedVarint();
            l = el = line;
        } else if (code == 14) {
            // The long form holds four numbers that must be read in this order. Columns are stored
            // one higher, so a stored 0 comes out as -1, unknown.
            line += signedVarint();
            l = line;
            el = line + varint();
            c = varint() - 1;
            ec = varint() - 1;
        }
        if (!ok) return 0;
        if (start <= offset && offset < start + length) {
            *lineno = static_cast<int32_t>(l);
            *end_lineno = static_cast<int32_t>(el);
            *col = static_cast<int32_t>(c);
            *end_col = static_cast<int32_t>(ec);
            return 1;
        }
        start += length;
    }
    return 0;
}

// Takes one sample of the target and returns a new list of interpreters, or null with an exception
// set.
KvObject *sampleProcess(Unwinder *u) noexcept {
    if (u->stats) u->counters[kTotalSamples]++;
    KvObject *result = KvList_New(0);
    if (result == nullptr) {
        chainError(u->debug, KvExc_MemoryError, "Failed to create stack trace result list");
        return nullptr;
    }
    if (sampleInterpreters(u, result) < 0) Kv_CLEAR(result);
    // Only successful samples count towards the 1024, and the result at hand then tells which
    // threads still exist.
    if (result && u->cache_frames && ++u->sample_count >= 1024) {
        u->sample_count = 0;
        evictDeadThreads(u, result);
    }
    // Runs after failed samples too, so the next sample does not work with memory cached during
    // this one.
    _KvRemoteProcess_ClearCache(&u->handle);
    return result;
}

// Writes 0 into the marker of every thread it can reach, after which a cached sample walks the
// full stack again. This is best effort: a failed read ends the walk and its error is cleared.
void resetProfiledMarkers(Unwinder *u) noexcept {
    const KvDebugLayoutRecord &r = u->record;
    uint64_t interp = u->main_interp;
    for (int i = 0; i < kMaxInterpreters && interp != 0; i++) {
        uint64_t thread = 0;
        if (_KvRemoteMem_Read(&u->handle, interp + r.interpreter_state.threads_head, 8, &thread) < 0) break;
        for (int t = 0; t < kMaxThreads && thread != 0; t++) {
            writeProfiledMarker(u, thread, 0);
            if (_KvRemoteMem_Read(&u->handle, thread + r.thread_state.next, 8, &thread) < 0) break;
        }
        // A failed read of the next thread leaves the inner loop with the exception still set;
        // this test ends the outer loop as well.
        if (KvErr_Occurred()) break;
        if (_KvRemoteMem_Read(&u->handle, interp + r.interpreter_state.next, 8, &interp) < 0) break;
    }
    KvErr_Clear();
}

// Does nothing when the cache is already gone. The pointer is set to null so that a second call is
// harmless and cacheEntryOf finds nothing.
void releaseFrameCache(Unwinder *u) noexcept {
    if (u->frame_cache == nullptr) return;
    for (int i = 0; i < kFrameCacheEntries; i++) clearEntry(&u->frame_cache[i]);
    KvMem_RawFree(u->frame_cache);
    u->frame_cache = nullptr;
}

// ---- collector statistics ----

namespace {

struct GcEntry {
    // The order and width of the fields must match the target's bytes, since entries are copied
    // over whole: eight fields of 8 bytes make the 64 asserted below.
    int64_t ts_start, ts_stop, collections, collected, uncollectable, candidates;
    double duration;
    int64_t heap_size;
};
static_assert(sizeof(GcEntry) == 64, "statistics entry as the target keeps it");

// Appends 17 records per interpreter: 11 for generation 0 and 3 each for generations 1 and 2. The
// offsets leave 8 bytes after each ring: 11 * 64 + 8 = 712, 712 + 3 * 64 + 8 = 912, and 912 + 3 *
// 64 + 8 = 1112, where gcStatsOfInterpreter finds the sequence number.
int emitGcStats(const unsigned char *block, int64_t iid, KvObject *list, KvTypeObject *type) noexcept {
    struct Ring {
        int gen;
        size_t offset;
        int count;
    } rings[] = {{0, 0, 11}, {1, 712, 3}, {2, 912, 3}};
    for (const Ring &ring : rings) {
        for (int i = 0; i < ring.count; i++) {
            GcEntry e;
            std::memcpy(&e, block + ring.offset + i * sizeof e, sizeof e);
            // The sequence takes heap_size before duration, the reverse of their order in GcEntry.
            KvObject *info = newStructSeq(
                type, {KvLong_FromLong(ring.gen), KvLong_FromLongLong(iid), KvLong_FromLongLong(e.ts_start),
                       KvLong_FromLongLong(e.ts_stop), KvLong_FromLongLong(e.collections),
                       KvLong_FromLongLong(e.collected), KvLong_FromLongLong(e.uncollectable),
                       KvLong_FromLongLong(e.candidates), KvLong_FromLongLong(e.heap_size),
                       KvFloat_FromDouble(e.duration)});
            if (info == nullptr) return -1;
            int appended = KvList_Append(list, info);
            Kv_DECREF(info);
            if (appended < 0) return -1;
        }
    }
    return 0;
}

int gcStatsOfInterpreter(KvRemoteProcess *h, const KvDebugLayoutRecord &r, bool debug, uintptr_t interp, int64_t iid,
                         KvObject *list, KvTypeObject *type, bool all) noexcept {
    // Unless all interpreters are wanted, those with an id above 0 are passed over without an
    // error and add nothing to the list.
    if (!all && iid > 0) return 0;
    uint64_t block = 0;
    if (_KvRemoteMem_Read(h, interp + r.interpreter_state.gc + r.gc.generation_stats, 8, &block) < 0) {
        chainError(debug, KvExc_RuntimeError, "Failed to read GC state address");
        return -1;
    }
    if (block == 0) {
        KvErr_SetString(KvExc_RuntimeError, "GC state address is NULL");
        return -1;
    }
    std::vector<unsigned char> copy(kGcStatsSize);
    // Reads the sequence number, the block and the number again, and accepts the copy only if both
    // reads and the number inside the copy agree and are even. 6, 6, 6 is accepted; 6 then 8 means
    // an update came in between, and 7 one still under way. After two attempts the caller gets an
    // error.
    for (int attempt = 0; attempt < 2; attempt++) {
        uint32_t before = 0, after = 0;
        if (_KvRemoteMem_Read(h, block + 1112, 4, &before) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read GC update sequence");
            return -1;
        }
        if (_KvRemoteMem_Read(h, block, kGcStatsSize, copy.data()) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read GC state");
            return -1;
        }
        if (_KvRemoteMem_Read(h, block + 1112, 4, &after) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read GC update sequence");
            return -1;
        }
        uint32_t inside = fieldAt<uint32_t>(copy.data(), 1112);
        if (before == after && after == inside && !(after & 1)) {
            // Records are appended only once the copy has been accepted, so a second attempt
            // cannot leave duplicates in the list.
            if (emitGcStats(copy.data(), iid, list, type) < 0) {
                chainError(debug, KvExc_RuntimeError, "Failed to populate GC stats result");
                return -1;
            }
            return 0;
        }
    }
    KvErr_SetString(KvExc_RuntimeError, "GC stats changed while being read; retry later");
    return -1;
}

}  // namespace

KvObject *readGcStats(KvRemoteProcess *h, uintptr_t runtime, const KvDebugLayoutRecord &r, bool debug,
                      bool all_interpreters, KvTypeObject *type) noexcept {
    // The ring offsets and the sequence position are fixed numbers, so they hold only for a block
    // of exactly this size.
    if (r.gc.generation_stats_size != kGcStatsSize) {
        KvErr_Format(KvExc_RuntimeError, "Remote gc_stats size (%llu) does not match local size (%zu)",
                     static_cast<unsigned long long>(r.gc.generation_stats_size), kGcStatsSize);
        chainError(debug, KvExc_RuntimeError, "Remote gc_stats size mismatch");
        return nullptr;
    }
    KvObject *list = KvList_New(0);
    if (list == nullptr) return nullptr;
    uint64_t interp = 0;
    if (_KvRemoteMem_Read(h, runtime + r.runtime_state.interpreters_head, 8, &interp) < 0) {
        chainError(debug, KvExc_RuntimeError, "Failed to read interpreter state address");
        Kv_DECREF(list);
        return nullptr;
    }
    if (interp == 0) {
        KvErr_SetString(KvExc_RuntimeError, "No interpreter state found");
        Kv_DECREF(list);
        return nullptr;
    }
    // A corrupt or cyclic list must not keep the walk going for ever.
    for (int visited = 0; interp != 0; visited++) {
        if (visited >= kMaxInterpreters) {
            KvErr_Format(KvExc_RuntimeError, "Interpreter list longer than %d entries (corrupted remote memory)",
                         kMaxInterpreters);
            Kv_DECREF(list);
            return nullptr;
        }
        int64_t iid = 0;
        if (_KvRemoteMem_Read(h, interp + r.interpreter_state.id, 8, &iid) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read interpreter id");
            Kv_DECREF(list);
            return nullptr;
        }
        // A failure in one interpreter discards the records of all the others as well; the caller
        // gets either the whole list or an exception.
        if (gcStatsOfInterpreter(h, r, debug, interp, iid, list, type, all_interpreters) < 0) {
            Kv_DECREF(list);
            return nullptr;
        }
        if (_KvRemoteMem_Read(h, interp + r.interpreter_state.next, 8, &interp) < 0) {
            chainError(debug, KvExc_RuntimeError, "Failed to read next interpreter state");
            Kv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

}  // namespace kv::rinspect
