// Modules/remote_reader/remote_binary.cpp: the binary sample file: BinaryWriter records
// sampled stacks compactly (interned strings and frames, per-thread stack deltas, batched repeats),
// BinaryReader checks such a file and replays it into a collector.
// Invariant: the reader trusts nothing in the file; every count, offset and index is checked
// before it indexes memory. The writer never touches its state while its file write runs with
// the interpreter lock released (the busy flag refuses a second caller).

#include "remote_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "fileutils.h"
#include "structseq.h"

namespace kv::rinspect {
namespace {

// Implements both ends of one file format and exposes them as two interpreter types. On the write
// side each sampled stack becomes a list of frame indices, is compared with the thread's previous
// stack and goes out as a record through a write buffer; finalizing then adds the string table,
// the frame table, optional statistics, the footer and, last of all, the header. On the read side
// the whole file is loaded, the tables are rebuilt when it is opened, and each replay walks the
// records in order. Both sides must update a thread's stack and timestamp in the same way, or the
// later records decode wrongly.
constexpr uint32_t kMagic = (uint32_t('S') << 24) | (uint32_t('M') << 16) | (uint32_t('P') << 8) | uint32_t('L');
constexpr uint32_t kFormatVersion = 1;
// kRecordHeader is 8 bytes of thread id, 4 of interpreter id and 1 of encoding. kStatsSize covers
// the block filled in finalizeState, whose last field is 4 bytes at offset 52. Reader and writer
// share these sizes, so changing one changes the file layout.
constexpr size_t kHeaderSize = 64, kFooterSize = 32, kStatsSize = 56, kRecordHeader = 13;
// Sizes the stack arrays on both sides. The writer keeps the first 256 frames of a longer list and
// drops the rest; the reader refuses a record whose resulting stack would be deeper.
constexpr size_t kMaxDepth = 256;
constexpr size_t kWriteBuffer = 512 * 1024;
// Bounds the pending repeat entries of one thread, so a thread whose stack never changes still
// gets a record written from time to time.
constexpr size_t kBatchBuffer = 16384;
// The most timestamps handed to one collect() call during replay. This writer's own repeat
// records, at two bytes or more per entry in at most 16384 bytes, never hold more than that, but
// the reader also splits a longer record: 20000 samples of one status arrive as 8192, 8192 and
// 3616.
constexpr size_t kReplayBatch = 8192;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
// Stored when a frame has no usable opcode and read back as None. The writer therefore keeps only
// 0 to 254 as real opcodes.
constexpr uint8_t kNoOpcode = 255;
// The last byte of a record header. kRepeat is followed by a count and that many pairs of
// timestamp delta and status byte. The others start with one delta and status: kFull then has the
// depth and all indices, kSuffix the number of tail frames kept, the number of new frames and
// those frames, kPopPush the same with the number of dropped frames in first place. readerReplay
// refuses values above kPopPush, so a new encoding must extend that check.
enum Encoding : uint8_t { kRepeat = 0, kFull = 1, kSuffix = 2, kPopPush = 3 };
// kLimit means a format limit was hit: the file can still be finalized, and the next write_sample
// starts afresh. kBroken is lasting: write_sample and finalize refuse from then on.
enum Status { kOk = 0, kLimit = 1, kBroken = 2 };
// Goes into header bytes 8 to 10. The reader quotes both versions when it refuses a file of a
// newer format.
constexpr uint8_t kVersionBytes[3] = {3, 16, 0};

// One frame as it stands in the frame table. filename and funcname are indices into the string
// table, and -1 in a position field means unknown. All seven fields count for equality, so the
// same function at another line or opcode gets an index of its own.
struct FrameKey {
    uint32_t filename, funcname;
    int32_t lineno, end_lineno, col, end_col;
    uint8_t opcode;
    bool operator==(const FrameKey &o) const noexcept {
        return filename == o.filename && funcname == o.funcname && lineno == o.lineno &&
               end_lineno == o.end_lineno && col == o.col && end_col == o.end_col && opcode == o.opcode;
    }
};

// Mixes the fields one by one, FNV style. Hashing the raw bytes of the struct instead would take
// in the padding after opcode, and two equal keys could then hash differently.
struct FrameKeyHash {
    size_t operator()(const FrameKey &k) const noexcept {
        uint64_t h = 2166136261u;
        const uint64_t fields[7] = {k.filename,
                                    k.funcname,
                                    static_cast<uint32_t>(k.lineno),
                                    static_cast<uint32_t>(k.end_lineno),
                                    static_cast<uint32_t>(k.col),
                                    static_cast<uint32_t>(k.end_col),
                                    k.opcode};
        for (uint64_t f : fields) h = (h ^ f) * 16777619u;
        return static_cast<size_t>(h);
    }
};

// Writes seven bits per byte, lowest group first, with the top bit set on each byte except the
// last: 300 becomes AC 02. The caller must provide room for 10 bytes for a full 64-bit value; a
// value below 2^32 needs at most 5.
size_t putVarint(uint8_t *p, uint64_t v) noexcept {
    size_t n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v);
    return n;
}

// Moves the sign into the lowest bit, so small negative numbers stay short as varints: 0, -1, 1,
// -2 become 0, 1, 2, 3. Stored directly, -1 would be 0xFFFFFFFF and take five bytes.
uint32_t zigzag(int32_t v) noexcept { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
// The inverse of zigzag. For an odd u the right-hand term is all ones, so 3 gives 1 ^ 0xFFFFFFFF,
// which is -2.
int32_t unzigzag(uint32_t u) noexcept { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); }

/// False for a varint that runs past `end` or whose tenth byte still continues.
bool getVarint(const uint8_t *&p, const uint8_t *end, uint64_t *out) noexcept {
    uint64_t v = 0;
    // Ten groups of seven bits cover 64 bits. The limit also keeps the shift at 63 or less; a
    // shift by 64 or more is undefined.
    for (int i = 0; i < 10; i++) {
        // Tested before each byte is read. On failure p has already moved and *out is untouched,
        // so callers give up the record instead of trying again.
        if (p >= end) return false;
        uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

// Refuses a value above 32 bits instead of cutting it down: 2^32 + 1 is an error here and not a
// plausible count of 1.
bool getVarint32(const uint8_t *&p, const uint8_t *end, uint32_t *out) noexcept {
    uint64_t v = 0;
    if (!getVarint(p, end, &v) || v > kMax32) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Copies in the machine's own byte order, which the reader recognises by the magic number. memcpy
// allows any alignment, and the layout needs that: the header has 8-byte fields at 12, 20 and 28.
template <typename T> void putFixed(uint8_t *p, T v) noexcept { std::memcpy(p, &v, sizeof v); }

/// A growable array of plain values whose growth fails with MemoryError instead of ending the
/// process (this build has no C++ exceptions, so a standard container that cannot grow
/// aborts). Every growing call returns false with the error set. Memory comes from the
/// interpreter's memory domain: only use it with the interpreter lock held.
template <class T>
class GrowArray {
    // reserve moves values with realloc, which runs no constructors. A type that owns something,
    // such as ThreadEntry with its inner GrowArray, is therefore held by pointer.
    static_assert(std::is_trivially_copyable_v<T>, "values are moved with memcpy semantics");

public:
    GrowArray() = default;
    GrowArray(const GrowArray &) = delete;
    GrowArray &operator=(const GrowArray &) = delete;
    ~GrowArray() { KvMem_Free(items_); }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T *data() noexcept { return items_; }
    const T *data() const noexcept { return items_; }
    T &operator[](size_t i) noexcept { return items_[i]; }
    const T &operator[](size_t i) const noexcept { return items_[i]; }
    T *begin() noexcept { return items_; }
    T *end() noexcept { return items_ + size_; }
    const T *begin() const noexcept { return items_; }
    const T *end() const noexcept { return items_ + size_; }

    /// Room for `wanted` values in all.
    bool reserve(size_t wanted) noexcept {
        // Never shrinks, and grows to exactly the size asked for. The spare room that makes
        // repeated appends cheap comes from grownCapacity.
        if (wanted <= capacity_) return true;
        // Dividing the limit instead of multiplying the request keeps the byte count below from
        // wrapping to a small number and giving a block that is too short.
        if (wanted > static_cast<size_t>(KV_SSIZE_T_MAX) / sizeof(T)) {
            KvErr_NoMemory();
            return false;
        }
        // items_ is replaced only after success, so a failed growth leaves the array with its old
        // block and contents.
        T *grown = static_cast<T *>(KvMem_Realloc(items_, wanted * sizeof(T)));
        if (grown == nullptr) {
            KvErr_NoMemory();
            return false;
        }
        items_ = grown;
        capacity_ = wanted;
        return true;
    }
    bool push(const T &value) noexcept { return append(&value, 1); }
    // All or nothing: on failure the size and the values are as before. values must not point into
    // this same array, because reserve may move the block before the copy is made.
    bool append(const T *values, size_t n) noexcept {
        if (n == 0) return true;
        // size_ never exceeds capacity_, so this subtraction cannot wrap, while size_ + n could.
        if (n > capacity_ - size_ && !reserve(grownCapacity(n))) return false;
        std::memcpy(static_cast<void *>(items_ + size_), values, n * sizeof(T));
        size_ += n;
        return true;
    }
    /// Exactly `n` values; new ones are zero bytes.
    bool resize(size_t n) noexcept {
        if (!reserve(n)) return false;
        // Callers depend on the zeros: in FrameTable a zero slot is a free one, and in the
        // reader's frame_objects a null pointer means not built yet.
        if (n > size_) std::memset(static_cast<void *>(items_ + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
        return true;
    }
    // Takes back appends when a later step fails. It keeps the memory, and a larger n has no
    // effect.
    void shrinkTo(size_t n) noexcept {
        if (n < size_) size_ = n;
    }
    void clear() noexcept { size_ = 0; }
    void swap(GrowArray &other) noexcept {
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    /// At least the values wanted, else half as much again as now: appends stay amortised.
    size_t grownCapacity(size_t more) const noexcept {
        // A sum that wraps becomes SIZE_MAX, which reserve then refuses with MemoryError.
        // Otherwise a full array of 16 grows to 24 and then to 36, while appending 100 values to
        // an empty array asks for 100 at once.
        size_t wanted = size_ + more < size_ ? SIZE_MAX : size_ + more;
        size_t grown = capacity_ < 16 ? 16 : capacity_ + capacity_ / 2;
        return grown > wanted ? grown : wanted;
    }

    T *items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

/// Where each interned frame is: open addressing over slots that hold a frame's index + 1
/// (0: free), kept at most half full. It holds exactly frames[0..count).
class FrameTable {
public:
    /// The index of the frame equal to `key`, or -1.
    int64_t find(const GrowArray<FrameKey> &frames, const FrameKey &key) const noexcept {
        // Without slots the mask below would wrap to all ones, hence the early return. Otherwise
        // the slot count is a power of two, so & mask wraps the probe round, and since at most
        // half the slots are taken the loop is bound to meet a free one.
        if (slots_.empty()) return -1;
        size_t mask = slots_.size() - 1;
        for (size_t i = FrameKeyHash{}(key) & mask;; i = (i + 1) & mask) {
            uint32_t slot = slots_[i];
            if (slot == 0) return -1;
            if (frames[slot - 1] == key) return slot - 1;
        }
    }
    /// Adds frames[count], the frame just appended.
    bool add(const GrowArray<FrameKey> &frames) noexcept {
        // Growth comes before placing, so place() is sure to find a free slot. With 64 slots the
        // 33rd frame gives (32 + 1) * 2 = 66, and the table is rebuilt with 128. A position
        // depends on the mask, so the earlier frames are placed again instead of copied. If the
        // allocation fails the table is unchanged.
        if ((count_ + 1) * 2 > slots_.size()) {
            GrowArray<uint32_t> grown;
            if (!grown.resize(slots_.empty() ? 64 : slots_.size() * 2)) return false;
            slots_.swap(grown);
            for (size_t i = 0; i < count_; i++) place(frames[i], static_cast<uint32_t>(i));
        }
        place(frames[count_], static_cast<uint32_t>(count_));
        count_++;
        return true;
    }

private:
    // Does not look for an equal key; internFrame calls find first, so the frames are distinct.
    // index + 1 fits in 32 bits because internFrame refuses a new frame once there are 0xFFFFFFFF
    // of them.
    void place(const FrameKey &key, uint32_t index) noexcept {
        size_t mask = slots_.size() - 1;
        size_t i = FrameKeyHash{}(key) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = index + 1;
    }

    GrowArray<uint32_t> slots_;
    size_t count_ = 0;
};

// ---- writer ----

struct ThreadEntry {
    uint64_t thread_id;
    uint32_t interpreter_id;
    // Time of the thread's latest sample, starting at the file's start time. Records store only
    // the distance from it.
    uint64_t last_timestamp;
    // The latest stack as indices into the frame table, in the order of the frame_info list. The
    // depth starts at 0, so a thread whose very first stack is empty begins with a repeat entry.
    uint32_t stack[kMaxDepth];
    size_t depth;
    GrowArray<uint8_t> batch;   // repeat entries not yet written, at most kBatchBuffer bytes
    // Counted apart from the bytes, because an entry takes from 2 to 11 of them.
    uint64_t batch_count;
};

// Everything behind an open writer; a null state pointer in BinaryWriter means closed. Destroying
// it closes the file but writes nothing that is still pending, so a readable file needs a
// successful finalizeState first.
struct WriterState {
    FILE *file = nullptr;
    int status = kOk;
    // A count and not a plain flag: write_sample holds it at 1 for its whole run and fileWrite
    // raises it to 2 inside, so the end of a file write does not open the state to a second
    // caller.
    int busy = 0;   // nonzero while a file write or a callback may run
    uint8_t *buffer = nullptr;
    // Bytes filled in buffer. Between calls of append it stays below kWriteBuffer.
    size_t used = 0;
    uint32_t compression = 0;
    uint64_t start_time_us = 0, sample_interval_us = 0, sample_count = 0;
    double duration = 0, rate = 0, error_rate = 0, missed = 0;
    uint32_t stats_flags = 0;
    bool has_stats = false;
    int32_t mode = -1, capture_features = -1;
    KvObject *string_index = nullptr;   // dict: str -> index
    GrowArray<uint8_t> string_bytes;    // the interned strings in UTF-8, one after the other
    GrowArray<uint64_t> string_ends;    // where each string ends in string_bytes
    FrameTable frame_index;
    GrowArray<FrameKey> frames;
    GrowArray<ThreadEntry *> threads;
    // Counters behind get_stats. frames_saved counts frames that did not have to be written: the
    // shared tail of a changed stack, and the whole depth for each repeat.
    uint64_t repeat_records = 0, repeat_samples = 0, full_records = 0, suffix_records = 0, pop_push_records = 0,
             frames_written = 0, frames_saved = 0, bytes_written = 0;

    ~WriterState() {
        if (file) fclose(file);
        KvMem_RawFree(buffer);
        Kv_XDECREF(string_index);
        for (ThreadEntry *t : threads) delete t;
    }
};

struct BinaryWriter {
    KvObject ob_base;
    WriterState *state;
    // Set by a successful finalize, so that total_samples can still answer once the state is gone.
    uint64_t final_samples;
};

BinaryWriter *asWriter(KvObject *self) noexcept { return reinterpret_cast<BinaryWriter *>(self); }

// Clearing the pointer is what marks the object closed. A second call does nothing, since deleting
// a null pointer has no effect.
void freeWriter(BinaryWriter *w) noexcept {
    delete w->state;
    w->state = nullptr;
}

/// Raises the OSError of a failed stream operation.
void raiseStreamError(int err, size_t done, size_t wanted) noexcept {
    if (err != 0) {
        errno = err;
        KvErr_SetFromErrno(KvExc_OSError);
    } else {
        KvErr_Format(KvExc_OSError, "short write: wrote %zu of %zu bytes", done, wanted);
    }
}

/// Writes straight to the file with the interpreter lock released; the busy flag keeps a
/// second thread out of the state meanwhile.
int fileWrite(WriterState *w, const void *data, size_t len) noexcept {
    if (len == 0) return 0;
    size_t done = 0;
    int err = 0;
    w->busy++;
    Kv_BEGIN_ALLOW_THREADS
    errno = 0;
    done = fwrite(data, 1, len, w->file);
    // errno is saved before the interpreter lock is taken back, since that may change it. If the
    // stream reports no error, err stays 0 and raiseStreamError gives the byte counts instead.
    if (done != len && ferror(w->file)) err = errno;
    Kv_END_ALLOW_THREADS
    w->busy--;
    if (done != len) {
        raiseStreamError(err, done, len);
        return -1;
    }
    return 0;
}

int flushBuffer(WriterState *w) noexcept {
    if (w->used == 0) return 0;
    size_t n = w->used;
    // Reset before the write. If the write fails these bytes are dropped and not sent twice; the
    // operation that needed them fails and leaves the writer broken.
    w->used = 0;
    return fileWrite(w, w->buffer, n);
}

// Takes a piece of any length, filling the buffer and flushing it as often as needed. The flush
// happens as soon as the buffer is full, so room is never 0 at the top of the loop. With 10 bytes
// of room, a piece of 25 is split into 10 and 15.
int append(WriterState *w, const uint8_t *data, size_t len) noexcept {
    while (len > 0) {
        size_t room = kWriteBuffer - w->used;
        size_t n = len < room ? len : room;
        std::memcpy(w->buffer + w->used, data, n);
        w->used += n;
        data += n;
        len -= n;
        if (w->used == kWriteBuffer && flushBuffer(w) < 0) return -1;
    }
    return 0;
}

size_t putRecordHeader(uint8_t *p, const ThreadEntry *t, uint8_t encoding) noexcept {
    putFixed<uint64_t>(p, t->thread_id);
    putFixed<uint32_t>(p + 8, t->interpreter_id);
    p[12] = encoding;
    return kRecordHeader;
}

// bytes_written covers sample records alone; the header, tables, statistics and footer bypass this
// function.
int writeSampleRecord(WriterState *w, const uint8_t *data, size_t len) noexcept {
    w->bytes_written += len;
    return append(w, data, len);
}

// Turns a thread's pending repeats into one record: the header, the count, then the entries as
// already encoded in t->batch. clear() keeps the memory, so the next batch needs no new
// allocation.
int flushBatch(WriterState *w, ThreadEntry *t) noexcept {
    if (t->batch_count == 0) return 0;
    uint8_t head[kRecordHeader + 10];
    size_t n = putRecordHeader(head, t, kRepeat);
    n += putVarint(head + n, t->batch_count);
    if (writeSampleRecord(w, head, n) < 0 || writeSampleRecord(w, t->batch.data(), t->batch.size()) < 0) return -1;
    w->repeat_records++;
    w->repeat_samples += t->batch_count;
    w->frames_saved += t->depth * t->batch_count;
    t->batch.clear();
    t->batch_count = 0;
    return 0;
}

// Setting kLimit is the important part: it keeps writerWriteSample from declaring the writer
// broken, so the samples taken so far can still be finalized.
KvObject *raiseLimit(WriterState *w, const char *message) noexcept {
    w->status = kLimit;
    KvErr_SetString(KvExc_OverflowError, message);
    return nullptr;
}

/// The index of the string, interning it on first sight; -1 with an exception set.
int64_t internString(WriterState *w, KvObject *s) noexcept {
    if (!KvUnicode_Check(s)) {
        KvErr_Format(KvExc_TypeError, "frame file and function names must be str, not %.200s", KV_TYPE(s)->tp_name);
        return -1;
    }
    // The lookup may run a str subclass's own hash or compare code, so a null result can mean
    // absent or failed. The error check below tells the two apart.
    KvObject *found = KvDict_GetItemWithError(w->string_index, s);
    if (found) return KvLong_AsLongLong(found);
    if (KvErr_Occurred()) return -1;
    if (w->string_ends.size() >= kMax32) {
        raiseLimit(w, "too many strings for binary format");
        return -1;
    }
    Kv_ssize_t len = 0;
    const char *utf8 = KvUnicode_AsUTF8AndSize(s, &len);
    if (utf8 == nullptr) return -1;
    // The reader takes each length with getVarint32, so a longer string could be written but not
    // read back.
    if (static_cast<uint64_t>(len) > kMax32) {
        w->status = kLimit;
        KvErr_Format(KvExc_OverflowError, "string length %zd exceeds binary format maximum %u", len,
                     static_cast<unsigned>(kMax32));
        return -1;
    }
    // The string goes in first and comes out again if the dict refuses it, so that every
    // index the dict hands out has its string.
    int64_t index = static_cast<int64_t>(w->string_ends.size());
    size_t before = w->string_bytes.size();
    // The second append can fail after the first has succeeded. The bytes are then removed again,
    // or the next string would start with the leftovers of this one.
    if (!w->string_bytes.append(reinterpret_cast<const uint8_t *>(utf8), static_cast<size_t>(len)) ||
        !w->string_ends.push(w->string_bytes.size())) {
        w->string_bytes.shrinkTo(before);
        return -1;
    }
    KvObject *value = KvLong_FromLongLong(index);
    if (value == nullptr || KvDict_SetItem(w->string_index, s, value) < 0) {
        Kv_XDECREF(value);
        w->string_bytes.shrinkTo(before);
        w->string_ends.shrinkTo(static_cast<size_t>(index));
        return -1;
    }
    Kv_DECREF(value);
    return index;
}

// Does not fail: a value that is no integer, or does not fit in 32 bits, becomes -1 for unknown.
// The error must be cleared here, or a later check of the error indicator would take it for its
// own.
int32_t locationValue(KvObject *v) noexcept {
    long long x = KvLong_AsLongLong(v);
    if (x == -1 && KvErr_Occurred()) {
        KvErr_Clear();
        return -1;
    }
    if (x < INT32_MIN || x > INT32_MAX) return -1;
    return static_cast<int32_t>(x);
}

// Fields of these records are read by position, which makes sense only for the expected type, so
// each record is checked before its first field is touched.
int checkType(KvObject *obj, KvTypeObject *type, const char *what) noexcept {
    if (KvType_IsSubtype(KV_TYPE(obj), type)) return 0;
    KvErr_Format(KvExc_TypeError, "%s must be %.100s, not %.200s", what, type->tp_name, KV_TYPE(obj)->tp_name);
    return -1;
}

int checkList(KvObject *obj, const char *what) noexcept {
    if (KvList_Check(obj)) return 0;
    KvErr_Format(KvExc_TypeError, "%s must be a list, not %.200s", what, KV_TYPE(obj)->tp_name);
    return -1;
}

/// Index of the frame, interning it; -1 with an exception set.
int64_t internFrame(WriterState *w, ModuleState *st, KvObject *frame) noexcept {
    if (checkType(frame, st->frame_info_type, "frame_info items") < 0) return -1;
    FrameKey key{};
    // Positions in a frame record are 0 file, 1 location, 2 function and 3 opcode; frameObject
    // fills the same positions on the way back.
    int64_t file = internString(w, KvStructSequence_GetItem(frame, 0));
    if (file < 0) return -1;
    int64_t func = internString(w, KvStructSequence_GetItem(frame, 2));
    if (func < 0) return -1;
    key.filename = static_cast<uint32_t>(file);
    key.funcname = static_cast<uint32_t>(func);
    KvObject *loc = KvStructSequence_GetItem(frame, 1);
    if (loc == Kv_None) {
        // With lineno at -1 the reader gives None back for the whole location.
        key.lineno = key.end_lineno = key.col = key.end_col = -1;
    } else {
        if (checkType(loc, st->location_info_type, "location") < 0) return -1;
        key.lineno = locationValue(KvStructSequence_GetItem(loc, 0));
        key.end_lineno = locationValue(KvStructSequence_GetItem(loc, 1));
        key.col = locationValue(KvStructSequence_GetItem(loc, 2));
        key.end_col = locationValue(KvStructSequence_GetItem(loc, 3));
    }
    KvObject *op = KvStructSequence_GetItem(frame, 3);
    key.opcode = kNoOpcode;
    if (op != Kv_None) {
        // An opcode that does not convert is unknown, like one out of range: the frame is still kept.
        long long v = KvLong_AsLongLong(op);
        if (v == -1 && KvErr_Occurred()) KvErr_Clear();
        else if (v >= 0 && v < kNoOpcode) key.opcode = static_cast<uint8_t>(v);
    }
    int64_t found = w->frame_index.find(w->frames, key);
    if (found >= 0) return found;
    if (w->frames.size() >= kMax32) {
        raiseLimit(w, "too many frames for binary format");
        return -1;
    }
    size_t index = w->frames.size();
    // The array comes first because the table hashes the frame from there. If the table cannot
    // grow, the frame is taken out again; otherwise array and table would disagree on the count,
    // and the next add would place the wrong frame.
    if (!w->frames.push(key)) return -1;
    if (!w->frame_index.add(w->frames)) {
        w->frames.shrinkTo(index);
        return -1;
    }
    return static_cast<int64_t>(index);
}

// Encodes one thread's sample against that thread's previous one. Reading and interning come
// first, the bytes next; the thread's timestamp and the sample count move at the very end, so they
// count only samples that were taken in.
int writeThreadSample(WriterState *w, ModuleState *st, KvObject *thread, uint32_t iid, uint64_t timestamp) noexcept {
    if (checkType(thread, st->thread_info_type, "threads items") < 0) return -1;
    if (w->sample_count == UINT64_MAX) {
        raiseLimit(w, "too many samples for binary format");
        return -1;
    }
    uint64_t tid = KvLong_AsUnsignedLongLong(KvStructSequence_GetItem(thread, 0));
    if (tid == static_cast<uint64_t>(-1) && KvErr_Occurred()) return -1;
    long long status = KvLong_AsLongLong(KvStructSequence_GetItem(thread, 1));
    if (status == -1 && KvErr_Occurred()) return -1;
    KvObject *frames = KvStructSequence_GetItem(thread, 2);
    if (checkList(frames, "frame_info") < 0) return -1;

    ThreadEntry *t = nullptr;
    // A thread is known by thread id and interpreter id together, and readerReplay searches by the
    // same pair.
    for (ThreadEntry *e : w->threads)
        if (e->thread_id == tid && e->interpreter_id == iid) {
            t = e;
            break;
        }
    if (t == nullptr) {
        if (w->threads.size() >= kMax32) {
            raiseLimit(w, "too many threads for binary format");
            return -1;
        }
        if (!w->threads.reserve(w->threads.size() + 1)) return -1;
        t = new (std::nothrow) ThreadEntry{};
        if (t == nullptr) {
            KvErr_NoMemory();
            return -1;
        }
        t->thread_id = tid;
        t->interpreter_id = iid;
        // The reader starts a new thread at this same value. With a start of 1000 and a first
        // sample at 1250, the first delta is 250.
        t->last_timestamp = w->start_time_us;
        w->threads.push(t);   // cannot fail: room was made above
    }
    // Unsigned arithmetic lets time run backwards: from 1000 to 990 the delta is 2^64 - 10, which
    // takes a ten-byte varint, and the reader's addition wraps round to 990 again.
    uint64_t delta = timestamp - t->last_timestamp;

    uint32_t stack[kMaxDepth];
    size_t depth = 0;
    // The list may change under a callback (a str subclass hash); re-read its size each time.
    for (; depth < kMaxDepth && static_cast<Kv_ssize_t>(depth) < KvList_GET_SIZE(frames); depth++) {
        KvObject *frame = KvList_GET_ITEM(frames, depth);
        // Held during internFrame, since code called from there could remove the frame from the
        // list and free it.
        Kv_INCREF(frame);
        int64_t index = internFrame(w, st, frame);
        Kv_DECREF(frame);
        if (index < 0) return -1;
        stack[depth] = static_cast<uint32_t>(index);
    }
    uint8_t statusByte = static_cast<uint8_t>(status);

    // An unchanged stack adds just a delta and a status byte to the thread's batch, two bytes for
    // a delta below 128. Nothing reaches the write buffer until flushBatch runs.
    if (depth == t->depth && std::memcmp(stack, t->stack, depth * sizeof(uint32_t)) == 0) {
        // 11 is the longest entry, a ten-byte delta and the status. An entry is therefore added
        // only while the batch holds 16373 bytes or fewer, and it always fits in the room reserved
        // on the next line.
        if (t->batch.size() + 11 > kBatchBuffer && flushBatch(w, t) < 0) return -1;
        if (!t->batch.reserve(kBatchBuffer)) return -1;
        uint8_t tmp[11];
        size_t n = putVarint(tmp, delta);
        tmp[n++] = statusByte;
        t->batch.append(tmp, n);   // within the room reserved
        t->batch_count++;
    } else {
        // Stacks are compared from the end of the list, so shared counts the common tail. Old [A,
        // B, C, D] and new [X, C, D] give shared 2, pop 2 and push 1; since 2 is not below 3 / 2 =
        // 1, the record becomes kPopPush.
        size_t shared = 0;
        while (shared < depth && shared < t->depth && stack[depth - 1 - shared] == t->stack[t->depth - 1 - shared])
            shared++;
        size_t pop = t->depth - shared, push = depth - shared;
        uint8_t encoding;
        // The order of the cases matters. No common tail comes first, so a thread's first
        // non-empty stack is written as kFull although it drops nothing either. Next, nothing
        // dropped gives kSuffix. After that a short common tail falls back to kFull: at a new
        // depth of 10, 4 shared frames give kFull and 5 give kPopPush.
        if (shared == 0) encoding = kFull;
        else if (pop == 0) encoding = kSuffix;
        else if (shared < depth / 2) encoding = kFull;
        else encoding = kPopPush;
        // Pending repeats refer to the old t->stack and to earlier times, so they must go out
        // before this record and before the stack is replaced below.
        if (flushBatch(w, t) < 0) return -1;
        // The largest record is 13 bytes of header, 10 of delta, 1 of status, two counts of 2
        // bytes each and 256 indices of 5 bytes, together 1308. Raising kMaxDepth means raising
        // this size as well.
        uint8_t record[1344];
        size_t n = putRecordHeader(record, t, encoding);
        n += putVarint(record + n, delta);
        record[n++] = statusByte;
        size_t first = 0, count = depth;
        if (encoding == kFull) {
            n += putVarint(record + n, depth);
            w->full_records++;
            w->frames_written += depth;
        } else {
            n += putVarint(record + n, encoding == kSuffix ? shared : pop);
            n += putVarint(record + n, push);
            count = push;
            (encoding == kSuffix ? w->suffix_records : w->pop_push_records)++;
            w->frames_saved += shared;
            w->frames_written += push;
        }
        // New frames are at the front of the stack, so for kSuffix and kPopPush the first push
        // indices are written and the shared tail is left to the reader.
        for (size_t i = first; i < count; i++) n += putVarint(record + n, stack[i]);
        if (writeSampleRecord(w, record, n) < 0) return -1;
        // Replaced once the record has been accepted, so t->stack is what the reader will hold at
        // the same point of the file.
        std::memcpy(t->stack, stack, depth * sizeof(uint32_t));
        t->depth = depth;
    }
    t->last_timestamp = timestamp;
    w->sample_count++;
    return 0;
}

/// The open, idle state, or null with ValueError/RuntimeError set.
WriterState *usableWriter(BinaryWriter *self, const char *closedMessage = "Writer is closed") noexcept {
    // Refuses a closed or busy writer but does not look at the status, so get_stats and set_stats
    // still work on a broken writer. write_sample and finalize test for that themselves.
    WriterState *w = self->state;
    if (w == nullptr) {
        KvErr_SetString(KvExc_ValueError, closedMessage);
        return nullptr;
    }
    if (w->busy) {
        KvErr_SetString(KvExc_RuntimeError, "BinaryWriter is in use by another thread");
        return nullptr;
    }
    return w;
}

int writerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"filename",    "sample_interval_us", "start_time_us", "compression",
                                         "mode",        "capture_features",   nullptr};
    KvObject *filename = nullptr;
    unsigned long long interval = 0, start = 0;
    int compression = 0, mode = -1, features = -1;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OKK|$iii:BinaryWriter", const_cast<char **>(kwlist), &filename,
                                     &interval, &start, &compression, &mode, &features))
        return -1;
    // The header stores mode + 1 in three bits and the capture features in five, with -1 for not
    // given. These ranges keep both within their fields.
    if (mode < -1 || mode > 4) {
        KvErr_SetString(KvExc_ValueError, "invalid profiling mode");
        return -1;
    }
    if (features < -1 || features > 31) {
        KvErr_SetString(KvExc_ValueError, "invalid capture features");
        return -1;
    }
    BinaryWriter *bw = asWriter(self);
    if (bw->state && bw->state->busy) {
        KvErr_SetString(KvExc_RuntimeError, "BinaryWriter is in use by another thread");
        return -1;
    }
    // Calling __init__ again drops the earlier file without finalizing it. If a step below fails,
    // the object is left closed.
    freeWriter(bw);
    auto *w = new (std::nothrow) WriterState;
    if (w == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    w->buffer = static_cast<uint8_t *>(KvMem_RawMalloc(kWriteBuffer));
    w->string_index = KvDict_New();
    if (w->buffer == nullptr || w->string_index == nullptr) {
        delete w;
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return -1;
    }
    if (compression == 1) {
        delete w;
        KvErr_SetString(KvExc_RuntimeError, "zstd compression requested but not available (HAVE_ZSTD not defined)");
        return -1;
    }
    w->compression = static_cast<uint32_t>(compression);
    w->sample_interval_us = interval;
    w->start_time_us = start;
    w->mode = mode;
    w->capture_features = features;
    w->file = Kv_fopen(filename, "wb");
    if (w->file == nullptr) {
        delete w;
        return -1;
    }
    // Holds the place of the header until finalizeState overwrites it. Up to then the magic number
    // is zero, and readHeader refuses the file.
    uint8_t zeros[kHeaderSize] = {};
    if (fileWrite(w, zeros, sizeof zeros) < 0) {
        delete w;
        return -1;
    }
    bw->state = w;
    return 0;
}

void writerDealloc(KvObject *self) noexcept {
    // The type is read first because self is gone after tp_free. The reference the instance holds
    // on its type is dropped last, as tp_free is reached through that type.
    KvTypeObject *type = KV_TYPE(self);
    freeWriter(asWriter(self));
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *writerWriteSample(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"stack_frames", "timestamp_us", nullptr};
    KvObject *stackFrames = nullptr;
    unsigned long long timestamp = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OK:write_sample", const_cast<char **>(kwlist), &stackFrames,
                                     &timestamp))
        return nullptr;
    WriterState *w = usableWriter(asWriter(self));
    if (w == nullptr) return nullptr;
    if (w->status == kBroken) {
        KvErr_SetString(KvExc_ValueError, "Writer is broken");
        return nullptr;
    }
    // Forgets a limit hit by an earlier call, so limit_reached speaks of the latest call that got
    // this far.
    w->status = kOk;
    auto *st = static_cast<ModuleState *>(KvType_GetModuleState(KV_TYPE(self)));
    if (st == nullptr) return nullptr;
    int rc = 0;
    // Keeps the writer alive if a callback drops the last other reference to it.
    Kv_INCREF(self);
    w->busy++;  // a str subclass hash or compare may call back into this writer
    {
        if (!KvList_Check(stackFrames)) {
            KvErr_SetString(KvExc_TypeError, "stack_frames must be a list");
            rc = -1;
        }
        for (Kv_ssize_t i = 0; rc == 0 && i < KvList_GET_SIZE(stackFrames); i++) {
            KvObject *interp = KvList_GET_ITEM(stackFrames, i);
            Kv_INCREF(interp);
            if (checkType(interp, st->interpreter_info_type, "stack_frames items") < 0) {
                rc = -1;
            } else {
                uint64_t iid = KvLong_AsUnsignedLongLong(KvStructSequence_GetItem(interp, 0));
                KvObject *threads = KvStructSequence_GetItem(interp, 1);
                if (iid == static_cast<uint64_t>(-1) && KvErr_Occurred()) {
                    rc = -1;
                } else if (iid > kMax32) {
                    // A record header has four bytes for the interpreter id. This counts as a
                    // limit of the format, so the file can still be finalized.
                    w->status = kLimit;
                    KvErr_Format(KvExc_OverflowError, "interpreter_id %llu exceeds maximum value %u",
                                 static_cast<unsigned long long>(iid), static_cast<unsigned>(kMax32));
                    rc = -1;
                } else if (checkList(threads, "threads") < 0) {
                    rc = -1;
                } else {
                    Kv_INCREF(threads);
                    for (Kv_ssize_t j = 0; rc == 0 && j < KvList_GET_SIZE(threads); j++) {
                        KvObject *thread = KvList_GET_ITEM(threads, j);
                        Kv_INCREF(thread);
                        rc = writeThreadSample(w, st, thread, static_cast<uint32_t>(iid), timestamp);
                        Kv_DECREF(thread);
                    }
                    Kv_DECREF(threads);
                }
            }
            Kv_DECREF(interp);
        }
    }
    w->busy--;
    // Each limit is detected before the current thread's record is written, so the file stays
    // consistent, and threads handled earlier in the same call remain recorded. After another
    // failure a record may be only partly out, so the writer is marked broken.
    if (rc < 0 && w->status != kLimit) w->status = kBroken;
    Kv_DECREF(self);
    if (rc < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *writerSetStats(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"duration_sec", "sample_rate", "error_rate", "missed_samples", nullptr};
    KvObject *durationObj = nullptr, *rateObj = nullptr, *errorObj = Kv_None, *missedObj = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:set_stats", const_cast<char **>(kwlist), &durationObj,
                                     &rateObj, &errorObj, &missedObj))
        return nullptr;
    double duration = KvFloat_AsDouble(durationObj);
    if (duration == -1.0 && KvErr_Occurred()) return nullptr;
    double rate = KvFloat_AsDouble(rateObj);
    if (rate == -1.0 && KvErr_Occurred()) return nullptr;
    WriterState *w = usableWriter(asWriter(self));
    if (w == nullptr) return nullptr;
    // Bit 0 means an error rate was given, bit 1 a count of missed samples. Without its bit a
    // value is reported as None and not as 0.0.
    uint32_t flags = 0;
    double errorRate = 0.0, missed = 0.0;
    if (errorObj != Kv_None) {
        errorRate = KvFloat_AsDouble(errorObj);
        if (errorRate == -1.0 && KvErr_Occurred()) return nullptr;
        flags |= 1;
    }
    if (missedObj != Kv_None) {
        missed = KvFloat_AsDouble(missedObj);
        if (missed == -1.0 && KvErr_Occurred()) return nullptr;
        flags |= 2;
    }
    const char *bad = nullptr;
    // readHeader refuses the same values, so letting one through would produce a file that cannot
    // be opened. The two optional values are tested only if given, and missed is the one that may
    // be negative.
    if (!std::isfinite(duration) || duration < 0) bad = "duration must be a finite non-negative value";
    else if (!std::isfinite(rate) || rate < 0) bad = "sample rate must be a finite non-negative value";
    else if ((flags & 1) && (!std::isfinite(errorRate) || errorRate < 0))
        bad = "error rate must be a finite non-negative value";
    else if ((flags & 2) && !std::isfinite(missed)) bad = "missed samples must be a finite value";
    if (bad) {
        KvErr_SetString(KvExc_ValueError, bad);
        return nullptr;
    }
    w->duration = duration;
    w->rate = rate;
    w->error_rate = errorRate;
    w->missed = missed;
    w->stats_flags = flags;
    w->has_stats = true;
    return Kv_NewRef(Kv_None);
}

// The stream knows nothing of bytes still in w->buffer, so callers must flush that buffer first or
// the offset comes out too small.
int filePosition(WriterState *w, uint64_t *out) noexcept {
    long long pos = ftello(w->file);
    if (pos < 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    *out = static_cast<uint64_t>(pos);
    return 0;
}

int finalizeState(WriterState *w) noexcept {
    // The sample area is what lies between the header and the string offset, so all pending
    // repeats must be written before that offset is taken.
    for (ThreadEntry *t : w->threads)
        if (flushBatch(w, t) < 0) return -1;
    if (flushBuffer(w) < 0) return -1;
    uint64_t stringOffset = 0, frameOffset = 0, footerOffset = 0;
    if (filePosition(w, &stringOffset) < 0) return -1;
    // The tables go through the write buffer too, so a table of many small entries costs a
    // few large writes rather than one per entry.
    uint64_t start = 0;
    // Only the ends are kept in memory; each length is the distance from the previous end. Ends of
    // 2 and 5 give strings of 2 and 3 bytes.
    for (uint64_t end : w->string_ends) {
        uint8_t len[10];
        if (append(w, len, putVarint(len, end - start)) < 0 ||
            append(w, w->string_bytes.data() + start, static_cast<size_t>(end - start)) < 0)
            return -1;
        start = end;
    }
    if (flushBuffer(w) < 0 || filePosition(w, &frameOffset) < 0) return -1;
    for (const FrameKey &k : w->frames) {
        // Six varints of at most 5 bytes and the opcode make 31 bytes at most.
        uint8_t entry[64];
        size_t n = putVarint(entry, k.filename);
        n += putVarint(entry + n, k.funcname);
        n += putVarint(entry + n, zigzag(k.lineno));
        n += putVarint(entry + n, zigzag(k.lineno == -1 || k.end_lineno == -1 ? 0 : k.end_lineno - k.lineno));
        n += putVarint(entry + n, zigzag(k.col));
        n += putVarint(entry + n, zigzag(k.col == -1 || k.end_col == -1 ? 0 : k.end_col - k.col));
        entry[n++] = k.opcode;
        if (append(w, entry, n) < 0) return -1;
    }
    if (w->has_stats) {
        uint8_t block[kStatsSize] = {};
        putFixed<double>(block, w->duration);
        putFixed<double>(block + 8, w->rate);
        putFixed<double>(block + 16, w->error_rate);
        putFixed<double>(block + 24, w->missed);
        putFixed<uint32_t>(block + 32, w->stats_flags);
        // The marker, the block version and the block size sit at the end of the block because
        // readHeader finds it backwards from the footer: offset 40 of 56 is 16 bytes before the
        // footer starts.
        std::memcpy(block + 40, "SMPLSTAT", 8);
        putFixed<uint32_t>(block + 48, 1);
        putFixed<uint32_t>(block + 52, static_cast<uint32_t>(kStatsSize));
        if (append(w, block, sizeof block) < 0) return -1;
    }
    if (flushBuffer(w) < 0 || filePosition(w, &footerOffset) < 0) return -1;
    // Holds the string count, the frame count and the total file length. The reader finds the
    // footer from the end of the file and uses just the two counts.
    uint8_t footer[kFooterSize] = {};
    putFixed<uint32_t>(footer, static_cast<uint32_t>(w->string_ends.size()));
    putFixed<uint32_t>(footer + 4, static_cast<uint32_t>(w->frames.size()));
    putFixed<uint64_t>(footer + 8, footerOffset + kFooterSize);
    if (fileWrite(w, footer, sizeof footer) < 0) return -1;

    uint8_t header[kHeaderSize] = {};
    putFixed<uint32_t>(header, kMagic);
    putFixed<uint32_t>(header + 4, kFormatVersion);
    std::memcpy(header + 8, kVersionBytes, 3);
    putFixed<uint64_t>(header + 12, w->start_time_us);
    putFixed<uint64_t>(header + 20, w->sample_interval_us);
    putFixed<uint64_t>(header + 28, w->sample_count);
    putFixed<uint32_t>(header + 36, static_cast<uint32_t>(w->threads.size()));
    putFixed<uint64_t>(header + 40, stringOffset);
    putFixed<uint64_t>(header + 48, frameOffset);
    putFixed<uint32_t>(header + 56, w->compression);
    // Bits 0 to 2 hold mode + 1, bit 3 says that features are present and bits 4 to 8 hold them.
    // Mode 2 with features 5 gives 3 + 8 + 80 = 91, from which the reader takes (91 & 7) - 1 = 2
    // and (91 >> 4) & 31 = 5.
    uint32_t modeWord = static_cast<uint32_t>(w->mode + 1);
    if (w->capture_features >= 0) modeWord |= 8u | (static_cast<uint32_t>(w->capture_features) << 4);
    putFixed<uint32_t>(header + 60, modeWord);
    // The header is written last. If a step before this one fails, the file keeps its zero
    // placeholder and is refused when opened.
    if (fseeko(w->file, 0, SEEK_SET) != 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    if (fileWrite(w, header, sizeof header) < 0) return -1;
    FILE *f = w->file;
    // Cleared before the result of fclose is known: the stream is gone either way, and the
    // destructor would otherwise close it a second time.
    w->file = nullptr;
    // The stream may still hold buffered bytes, so a write error can first show up here.
    if (fclose(f) != 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    return 0;
}

// On failure the state is kept and marked broken, and the file is closed later by close(),
// __exit__ or deallocation. On success the sample count must be copied before the state that holds
// it is freed.
int finalizeWriter(BinaryWriter *self) noexcept {
    WriterState *w = self->state;
    if (finalizeState(w) < 0) {
        w->status = kBroken;
        return -1;
    }
    self->final_samples = w->sample_count;
    freeWriter(self);
    return 0;
}

KvObject *writerFinalize(KvObject *self, KvObject *) noexcept {
    WriterState *w = usableWriter(asWriter(self), "Writer is already closed");
    if (w == nullptr) return nullptr;
    if (w->status == kBroken) {
        KvErr_SetString(KvExc_ValueError, "Writer is broken");
        return nullptr;
    }
    if (finalizeWriter(asWriter(self)) < 0) return nullptr;
    return Kv_NewRef(Kv_None);
}

KvObject *writerClose(KvObject *self, KvObject *) noexcept {
    BinaryWriter *bw = asWriter(self);
    if (bw->state && bw->state->busy) {
        KvErr_SetString(KvExc_RuntimeError, "BinaryWriter is in use by another thread");
        return nullptr;
    }
    freeWriter(bw);
    return Kv_NewRef(Kv_None);
}

KvObject *returnSelf(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }

KvObject *writerExit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"exc_type", "exc_val", "exc_tb", nullptr};
    KvObject *a = nullptr, *b = nullptr, *c = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char **>(kwlist), &a, &b, &c))
        return nullptr;
    BinaryWriter *bw = asWriter(self);
    if (bw->state == nullptr) return Kv_NewRef(Kv_False);
    if (bw->state->busy) {
        KvErr_SetString(KvExc_RuntimeError, "BinaryWriter is in use by another thread");
        return nullptr;
    }
    // A broken writer is dropped without a new exception: the call that broke it has raised its
    // own, and returning False lets an exception from the with block go on.
    if (bw->state->status == kBroken) {
        freeWriter(bw);
        return Kv_NewRef(Kv_False);
    }
    // Unlike finalize(), which keeps the broken state after a failure, this also frees it, so the
    // file is closed when the with block is left.
    if (finalizeWriter(bw) < 0) {
        freeWriter(bw);
        return nullptr;
    }
    return Kv_NewRef(Kv_False);
}

int putCount(KvObject *d, const char *key, uint64_t v) noexcept {
    KvObject *o = KvLong_FromUnsignedLongLong(v);
    if (o == nullptr) return -1;
    int rc = KvDict_SetItemString(d, key, o);
    Kv_DECREF(o);
    return rc;
}

// Takes over the reference to o and treats null as a failure already raised, so callers can pass
// the result of a constructor call without checking it.
int putObject(KvObject *d, const char *key, KvObject *o) noexcept {
    if (o == nullptr) return -1;
    int rc = KvDict_SetItemString(d, key, o);
    Kv_DECREF(o);
    return rc;
}

KvObject *writerGetStats(KvObject *self, KvObject *) noexcept {
    WriterState *w = usableWriter(asWriter(self));
    if (w == nullptr) return nullptr;
    KvObject *d = KvDict_New();
    if (d == nullptr) return nullptr;
    // The repeat counters move in flushBatch, while sample_count moves with each sample. After one
    // full record and five repeats still pending, repeat_samples is 0 and total_samples is 6.
    uint64_t records = w->repeat_records + w->full_records + w->suffix_records + w->pop_push_records;
    uint64_t all = w->frames_written + w->frames_saved;
    // The share of frames that did not need writing: 40 written and 60 saved give 60.0. Before the
    // first frame both are 0, and the test avoids dividing by zero.
    double pct = all == 0 ? 0.0 : static_cast<double>(w->frames_saved) / static_cast<double>(all) * 100.0;
    if (putCount(d, "repeat_records", w->repeat_records) < 0 || putCount(d, "repeat_samples", w->repeat_samples) < 0 ||
        putCount(d, "full_records", w->full_records) < 0 || putCount(d, "suffix_records", w->suffix_records) < 0 ||
        putCount(d, "pop_push_records", w->pop_push_records) < 0 || putCount(d, "total_records", records) < 0 ||
        putCount(d, "total_samples", w->sample_count) < 0 ||
        putCount(d, "total_frames_written", w->frames_written) < 0 ||
        putCount(d, "frames_saved", w->frames_saved) < 0 || putCount(d, "bytes_written", w->bytes_written) < 0 ||
        putObject(d, "frame_compression_pct", KvFloat_FromDouble(pct)) < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    return d;
}

KvObject *writerTotalSamples(KvObject *self, void *) noexcept {
    BinaryWriter *bw = asWriter(self);
    return KvLong_FromUnsignedLongLong(bw->state ? bw->state->sample_count : bw->final_samples);
}

KvObject *writerLimitReached(KvObject *self, void *) noexcept {
    BinaryWriter *bw = asWriter(self);
    // A closed writer answers False whatever happened before, so the attribute must be read before
    // finalizing.
    return Kv_NewRef(bw->state && bw->state->status == kLimit ? Kv_True : Kv_False);
}

KvMethodEntry writerMethods[] = {
    {"write_sample", KV_CFUNC(writerWriteSample), METH_ARGTUPLE | METH_KWARGS,
     "write_sample($self, /, stack_frames, timestamp_us)\n--\n\n"
     "Write one sample: every thread of every InterpreterInfo record in stack_frames.\n\n"
     "A thread whose stack did not change costs a timestamp delta and a status byte. At a\n"
     "limit of the format OverflowError is raised and limit_reached becomes True; the file\n"
     "can still be finalized. Any other failure leaves the writer broken."},
    {"set_stats", KV_CFUNC(writerSetStats), METH_ARGTUPLE | METH_KWARGS,
     "set_stats($self, /, duration_sec, sample_rate, error_rate=None, missed_samples=None)\n--\n\n"
     "Store profiling statistics, written as a block when the file is finalized."},
    {"finalize", KV_CFUNC(writerFinalize), METH_ZEROARGS,
     "finalize($self, /)\n--\n\nWrite the tables, the statistics, the footer and the header, and close the file."},
    {"close", KV_CFUNC(writerClose), METH_ZEROARGS,
     "close($self, /)\n--\n\nClose without finalizing; the file is left unreadable."},
    {"get_stats", KV_CFUNC(writerGetStats), METH_ZEROARGS,
     "get_stats($self, /)\n--\n\nEncoding statistics: record counts, frames written and saved, bytes written."},
    {"__enter__", KV_CFUNC(returnSelf), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(writerExit), METH_ARGTUPLE | METH_KWARGS,
     "__exit__($self, /, exc_type=None, exc_val=None, exc_tb=None)\n--\n\nFinalize the file (even on an exception)."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry writerGetSet[] = {
    {"total_samples", writerTotalSamples, nullptr, "Number of thread samples written.", nullptr},
    {"limit_reached", writerLimitReached, nullptr,
     "A format limit was reached; the collected samples can still be finalized", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry writerSlots[] = {
    {Kv_tp_doc, const_cast<char *>("BinaryWriter(filename, sample_interval_us, start_time_us, *, compression=0, "
                                   "mode=-1, capture_features=-1)\n--\n\nRecord sampled stacks into a binary "
                                   "sample file.")},
    {Kv_tp_init, reinterpret_cast<void *>(writerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(writerDealloc)},
    {Kv_tp_methods, writerMethods},
    {Kv_tp_getset, writerGetSet},
    {0, nullptr},
};

KvType_Spec writerSpec = {"_remoteinspect.BinaryWriter", static_cast<int32_t>(sizeof(BinaryWriter)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, writerSlots};

// ---- reader ----

struct ReplayThread {
    uint64_t thread_id;
    uint32_t interpreter_id;
    // The start time plus all deltas decoded so far, wrapping in the same way as the writer's
    // subtraction.
    uint64_t timestamp;
    // Frame indices as they came from the file. They are not checked on decoding; frameObject
    // checks each one when the stack is built.
    uint32_t stack[kMaxDepth];
    size_t depth;
};

struct ReaderState {
    FILE *file = nullptr;
    // The whole file as read. Strings and frames are decoded from it once, on opening; sample
    // records are decoded anew in each replay.
    GrowArray<uint8_t> data;
    // Set if the file was written in the other byte order. It concerns the fixed-width fields
    // alone, as varints read the same on either machine.
    bool swap = false;
    uint8_t version[3] = {};
    uint64_t start_time_us = 0, sample_interval_us = 0, sample_count = 0, string_offset = 0, frame_offset = 0;
    uint32_t thread_count = 0, compression = 0;
    int32_t mode = -1, capture_features = -1;
    double duration = 0, rate = 0, error_rate = 0, missed = 0;
    uint32_t stats_flags = 0;
    bool has_stats = false;
    int replaying = 0;     // a replay walks the data; closing then only detaches it
    bool detached = false;
    GrowArray<KvObject *> strings;
    GrowArray<FrameKey> frames;
    GrowArray<KvObject *> frame_objects;   // FrameInfo per frame index, built on first use
    GrowArray<ReplayThread> threads;
    uint64_t repeat_records = 0, repeat_samples = 0, full_records = 0, suffix_records = 0, pop_push_records = 0,
             total_samples = 0, reconstructions = 0;

    ~ReaderState() {
        if (file) fclose(file);
        for (KvObject *s : strings) Kv_XDECREF(s);
        for (KvObject *f : frame_objects) Kv_XDECREF(f);
    }
    // Does no bounds check: the caller must have made sure that at + 4 is within the data. The
    // same goes for u64 and f64 with 8 bytes.
    uint32_t u32(size_t at) const noexcept {
        uint32_t v;
        std::memcpy(&v, data.data() + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    uint64_t u64(size_t at) const noexcept {
        uint64_t v;
        std::memcpy(&v, data.data() + at, 8);
        return swap ? __builtin_bswap64(v) : v;
    }
    double f64(size_t at) const noexcept {
        // The bytes are swapped as an integer before they are viewed as a double; a double with
        // its bytes in the wrong order would be a meaningless value.
        uint64_t bits = u64(at);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
};

struct BinaryReader {
    KvObject ob_base;
    ReaderState *state;
};

BinaryReader *asReader(KvObject *self) noexcept { return reinterpret_cast<BinaryReader *>(self); }

void freeReader(BinaryReader *r) noexcept {
    // A running replay still points into the data, so the state is only marked here and
    // readerReplay deletes it at its end. The object counts as closed in both cases, because its
    // pointer is cleared.
    if (r->state && r->state->replaying) r->state->detached = true;
    else delete r->state;
    r->state = nullptr;
}

int valueError(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Always returns -1, so a failed check can set the error and return in one statement. Messages
// longer than 399 characters are cut.
int valueError(const char *format, ...) noexcept {
    char buf[400];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    KvErr_SetString(KvExc_ValueError, buf);
    return -1;
}

int loadFile(ReaderState *r, KvObject *filename) noexcept {
    r->file = Kv_fopen(filename, "rb");
    if (r->file == nullptr) return -1;
    if (fseeko(r->file, 0, SEEK_END) != 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    long long length = ftello(r->file);
    if (length < 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    // Tested before anything is read, so readHeader can use the 64 header bytes without testing
    // again.
    if (static_cast<uint64_t>(length) < kHeaderSize) return valueError("File too small for header");
    if (fseeko(r->file, 0, SEEK_SET) != 0) {
        KvErr_SetFromErrno(KvExc_OSError);
        return -1;
    }
    if (!r->data.resize(static_cast<size_t>(length))) return -1;
    errno = 0;
    size_t got = fread(r->data.data(), 1, r->data.size(), r->file);
    // A short read with a stream error reports that error. Without one the file has ended early,
    // for instance because it shrank after its length was measured.
    if (got != r->data.size()) {
        if (ferror(r->file) && errno != 0) {
            KvErr_SetFromErrno(KvExc_OSError);
            return -1;
        }
        return valueError("Unexpected end of file: read %zu of %zu bytes", got, r->data.size());
    }
    return 0;
}

int readHeader(ReaderState *r) noexcept {
    const size_t length = r->data.size();
    uint32_t magic;
    std::memcpy(&magic, r->data.data(), 4);
    // Read without swapping, since the magic number is what decides whether to swap. If it matches
    // in reverse, u32, u64 and f64 swap from here on.
    if (magic == __builtin_bswap32(kMagic)) r->swap = true;
    else if (magic != kMagic) return valueError("Invalid magic number: 0x%08x", magic);
    uint32_t version = r->u32(4);
    std::memcpy(r->version, r->data.data() + 8, 3);
    // Version 0 and anything above kFormatVersion are refused. With the constant at 1 that leaves
    // version 1 alone, which is why get_info can report the constant.
    if (version == 0)
        return valueError("Unsupported format version %u (this reader supports version %d)", version,
                          static_cast<int>(kFormatVersion));
    if (version > kFormatVersion)
        return valueError("Binary file was created with Kavrel %u.%u.%u (format version %u), but this is Kavrel "
                          "%d.%d.%d (format version %d)",
                          r->version[0], r->version[1], r->version[2], version, kVersionBytes[0], kVersionBytes[1],
                          kVersionBytes[2], static_cast<int>(kFormatVersion));
    r->start_time_us = r->u64(12);
    r->sample_interval_us = r->u64(20);
    r->sample_count = r->u64(28);
    r->thread_count = r->u32(36);
    r->string_offset = r->u64(40);
    r->frame_offset = r->u64(48);
    r->compression = r->u32(56);
    uint32_t modeWord = r->u32(60);
    // The writer produces 0 to 5 here; 6 and 7 fit in the three bits but stand for no mode.
    if ((modeWord & 7) > 5) return valueError("Invalid profiling mode in header: %u", modeWord & 7);
    r->mode = static_cast<int32_t>(modeWord & 7) - 1;
    r->capture_features = (modeWord & 8) ? static_cast<int32_t>((modeWord >> 4) & 31) : -1;

    // Footer and statistics: a file shorter than header + footer has no footer to read.
    if (length < kHeaderSize + kFooterSize) return valueError("File too small for footer");
    size_t footer = length - kFooterSize;
    uint32_t stringCount = r->u32(footer), frameCount = r->u32(footer + 4);
    // The statistics are optional and recognised by their marker 16 bytes before the footer. The
    // first test makes sure those 16 bytes are not part of the header. A block of another version
    // is skipped, and the file then counts as having no statistics.
    if (footer >= kHeaderSize + 16 && std::memcmp(r->data.data() + footer - 16, "SMPLSTAT", 8) == 0) {
        uint32_t statsVersion = r->u32(footer - 8), size = r->u32(footer - 4);
        // size says how far to step back from the footer. Below 32 the four doubles would not fit
        // in the block; above footer the step would end before the start of the data.
        if (size < 32 || size > footer) return valueError("Invalid profiling statistics size");
        if (statsVersion == 1) {
            size_t at = footer - size;
            double duration = r->f64(at), rate = r->f64(at + 8);
            if (!std::isfinite(duration) || duration < 0 || !std::isfinite(rate) || rate < 0)
                return valueError("Invalid profiling statistics values");
            r->duration = duration;
            r->rate = rate;
            // From a shorter block only the duration and the rate are taken; error rate and missed
            // samples then read as not given.
            if (size >= kStatsSize) {
                double errorRate = r->f64(at + 16), missed = r->f64(at + 24);
                uint32_t flags = r->u32(at + 32);
                if (((flags & 1) && (!std::isfinite(errorRate) || errorRate < 0)) ||
                    ((flags & 2) && !std::isfinite(missed)))
                    return valueError("Invalid profiling statistics values");
                r->error_rate = errorRate;
                r->missed = missed;
                r->stats_flags = flags;
            }
            r->has_stats = true;
        }
    }
    const unsigned long long so = r->string_offset, fo = r->frame_offset;
    // Together these tests establish 64 <= so <= fo <= length. The table pointers below and the
    // walk in readerReplay rely on that.
    if (so > length) return valueError("Invalid string table offset: %llu exceeds file size %zu", so, length);
    if (fo > length) return valueError("Invalid frame table offset: %llu exceeds file size %zu", fo, length);
    if (so < kHeaderSize) return valueError("Invalid string table offset: %llu is before data section", so);
    if (fo < kHeaderSize) return valueError("Invalid frame table offset: %llu is before data section", fo);
    if (so > fo) return valueError("Invalid table offsets: string table (%llu) is after frame table (%llu)", so, fo);
    if (r->compression == 1) {
        KvErr_SetString(KvExc_RuntimeError, "File uses zstd compression but zstd support not compiled in");
        return -1;
    }

    const uint8_t *p = r->data.data() + so;
    const uint8_t *end = r->data.data() + length;
    // Each string takes at least its one length byte, so there cannot be more strings than bytes
    // left. A damaged count is caught here, before it can ask for a huge allocation.
    if (stringCount > static_cast<size_t>(end - p))
        return valueError("Invalid %s count %u exceeds maximum possible %zu", "string", stringCount,
                          static_cast<size_t>(end - p));
    if (!r->strings.reserve(stringCount)) return -1;
    for (uint32_t i = 0; i < stringCount; i++) {
        uint32_t len = 0;
        if (!getVarint32(p, end, &len)) return valueError("Malformed varint in string table");
        // Compared with the bytes left, so that p + len is never formed beyond the end of the
        // data.
        if (len > static_cast<size_t>(end - p)) return valueError("String table overflow");
        // Bytes that are not valid UTF-8 are replaced and do not make the file unreadable.
        KvObject *s = KvUnicode_DecodeUTF8(reinterpret_cast<const char *>(p), len, "replace");
        if (s == nullptr) return -1;
        // strings takes over the reference, and ~ReaderState drops it.
        r->strings.push(s);   // within the room reserved
        p += len;
    }
    p = r->data.data() + fo;
    // An entry is at least 7 bytes, six one-byte varints and the opcode, so 20 bytes left allow 2
    // frames at most.
    if (frameCount > static_cast<size_t>(end - p) / 7)
        return valueError("Invalid %s count %u exceeds maximum possible %zu", "frame", frameCount,
                          static_cast<size_t>(end - p) / 7);
    if (!r->frames.reserve(frameCount)) return -1;
    static const char *const fieldNames[6] = {"filename", "funcname", "lineno", "end_lineno_delta", "column",
                                              "end_column_delta"};
    for (uint32_t i = 0; i < frameCount; i++) {
        uint32_t f[6];
        for (int k = 0; k < 6; k++)
            if (!getVarint32(p, end, &f[k])) return valueError("Malformed varint in frame table (%s)", fieldNames[k]);
        if (p >= end) return valueError("Unexpected end of frame table (opcode)");
        FrameKey key{};
        // The string indices are not checked here but in frameObject, when the frame is first
        // used. A bad index in a frame that no sample refers to does not keep the file from
        // opening.
        key.filename = f[0];
        key.funcname = f[1];
        key.lineno = unzigzag(f[2]);
        key.end_lineno = key.lineno == -1 ? -1 : static_cast<int32_t>(key.lineno + unzigzag(f[3]));
        key.col = unzigzag(f[4]);
        key.end_col = key.col == -1 ? -1 : static_cast<int32_t>(key.col + unzigzag(f[5]));
        key.opcode = *p++;
        r->frames.push(key);   // within the room reserved
    }
    // One null pointer per frame, filled in by frameObject as frames are needed.
    return r->frame_objects.resize(r->frames.size()) ? 0 : -1;
}

int readerInit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"filename", nullptr};
    KvObject *filename = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O:BinaryReader", const_cast<char **>(kwlist), &filename))
        return -1;
    BinaryReader *br = asReader(self);
    freeReader(br);
    auto *r = new (std::nothrow) ReaderState;
    if (r == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    int rc = -1;
    {
        rc = loadFile(r, filename) < 0 ? -1 : readHeader(r);
    }
    // The state is attached to the object only after the whole file has passed its checks, so no
    // method sees a half-read one. After a failure the object stays closed.
    if (rc < 0) {
        delete r;
        return -1;
    }
    br->state = r;
    return 0;
}

void readerDealloc(KvObject *self) noexcept {
    KvTypeObject *type = KV_TYPE(self);
    freeReader(asReader(self));
    type->tp_free(self);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

// Returns a new reference on both paths while the cache keeps one of its own. Each frame index is
// therefore turned into an object once, and later stacks share it.
KvObject *frameObject(ReaderState *r, ModuleState *st, uint32_t index) noexcept {
    if (index >= r->frames.size()) {
        valueError("Invalid frame index: %u", index);
        return nullptr;
    }
    if (KvObject *cached = r->frame_objects[index]) return Kv_NewRef(cached);
    const FrameKey &k = r->frames[index];
    if (k.filename >= r->strings.size() || k.funcname >= r->strings.size()) {
        valueError("Invalid string index in frame");
        return nullptr;
    }
    KvObject *location = nullptr;
    // Without a line number the whole location is None, even if a column was stored.
    if (k.lineno == -1) {
        location = Kv_NewRef(Kv_None);
    } else {
        // A plain tuple and not a location record, with line, end line, column and end column in
        // the positions the writer reads.
        location = KvTuple_New(4);
        if (location == nullptr) return nullptr;
        const int32_t values[4] = {k.lineno, k.end_lineno, k.col, k.end_col};
        for (int i = 0; i < 4; i++) {
            KvObject *v = KvLong_FromLong(values[i]);
            if (v == nullptr) {
                Kv_DECREF(location);
                return nullptr;
            }
            KvTuple_SET_ITEM(location, i, v);
        }
    }
    KvObject *opcode = k.opcode == kNoOpcode ? Kv_NewRef(Kv_None) : KvLong_FromLong(k.opcode);
    KvObject *frame = opcode ? KvStructSequence_New(st->frame_info_type) : nullptr;
    if (frame == nullptr) {
        Kv_DECREF(location);
        Kv_XDECREF(opcode);
        return nullptr;
    }
    // From here on the frame owns location and opcode. The strings stay owned by r->strings, so
    // the frame gets references of its own to them.
    KvStructSequence_SetItem(frame, 0, Kv_NewRef(r->strings[k.filename]));
    KvStructSequence_SetItem(frame, 1, location);
    KvStructSequence_SetItem(frame, 2, Kv_NewRef(r->strings[k.funcname]));
    KvStructSequence_SetItem(frame, 3, opcode);
    r->frame_objects[index] = Kv_NewRef(frame);
    return frame;
}

/// [InterpreterInfo(iid, [ThreadInfo(tid, status, frames)])] for the thread's current stack.
KvObject *buildStack(ReaderState *r, ModuleState *st, const ReplayThread &t, uint8_t status) noexcept {
    // The nested records are built from the inside out, and each finished object passes to the one
    // around it. On failure only the pieces not yet handed over are released, which is why each
    // error branch frees a different set.
    KvObject *frames = KvList_New(static_cast<Kv_ssize_t>(t.depth));
    if (frames == nullptr) return nullptr;
    for (size_t i = 0; i < t.depth; i++) {
        KvObject *f = frameObject(r, st, t.stack[i]);
        if (f == nullptr) {
            Kv_DECREF(frames);
            return nullptr;
        }
        KvList_SET_ITEM(frames, static_cast<Kv_ssize_t>(i), f);
    }
    KvObject *tid = KvLong_FromUnsignedLongLong(t.thread_id);
    KvObject *statusObj = KvLong_FromLong(status);
    KvObject *thread = tid && statusObj ? KvStructSequence_New(st->thread_info_type) : nullptr;
    if (thread == nullptr) {
        Kv_XDECREF(tid);
        Kv_XDECREF(statusObj);
        Kv_DECREF(frames);
        return nullptr;
    }
    KvStructSequence_SetItem(thread, 0, tid);
    KvStructSequence_SetItem(thread, 1, statusObj);
    KvStructSequence_SetItem(thread, 2, frames);
    KvObject *threads = KvList_New(1);
    KvObject *iid = KvLong_FromUnsignedLongLong(t.interpreter_id);
    KvObject *interp = threads && iid ? KvStructSequence_New(st->interpreter_info_type) : nullptr;
    if (interp == nullptr) {
        Kv_DECREF(thread);
        Kv_XDECREF(threads);
        Kv_XDECREF(iid);
        return nullptr;
    }
    KvList_SET_ITEM(threads, 0, thread);
    KvStructSequence_SetItem(interp, 0, iid);
    KvStructSequence_SetItem(interp, 1, threads);
    KvObject *result = KvList_New(1);
    if (result == nullptr) {
        Kv_DECREF(interp);
        return nullptr;
    }
    KvList_SET_ITEM(result, 0, interp);
    return result;
}

int deliver(ReaderState *r, ModuleState *st, KvObject *collect, const ReplayThread &t, uint8_t status,
            KvObject *timestamps) noexcept {
    // One call stands for as many samples as there are timestamps. The collector's return value is
    // ignored; an exception from it becomes -1 and ends the replay.
    KvObject *stack = buildStack(r, st, t, status);
    if (stack == nullptr) return -1;
    KvObject *res = KvObject_CallFunctionObjArgs(collect, stack, timestamps, nullptr);
    Kv_DECREF(stack);
    if (res == nullptr) return -1;
    Kv_DECREF(res);
    return 0;
}

int progress(KvObject *callback, uint64_t current, uint64_t total) noexcept {
    // Having no callback counts as success. An exception raised by the callback stops the replay.
    if (callback == nullptr || callback == Kv_None) return 0;
    KvObject *a = KvLong_FromUnsignedLongLong(current), *b = KvLong_FromUnsignedLongLong(total);
    KvObject *res = a && b ? KvObject_CallFunctionObjArgs(callback, a, b, nullptr) : nullptr;
    Kv_XDECREF(a);
    Kv_XDECREF(b);
    if (res == nullptr) return -1;
    Kv_DECREF(res);
    return 0;
}

// total_samples is kept at or below this value, so the subtraction in replayRepeat cannot wrap.
constexpr uint64_t kMaxSamples = static_cast<uint64_t>(INT64_MAX);

int replayRepeat(ReaderState *r, ModuleState *st, KvObject *collect, ReplayThread &t, const uint8_t *&p,
                 const uint8_t *end) noexcept {
    uint64_t count = 0;
    if (!getVarint(p, end, &count)) return valueError("Malformed varint for RLE count");
    size_t left = static_cast<size_t>(end - p);
    // Each entry takes at least two bytes, one for the delta and one for the status. With 100
    // bytes left, a count above 50 is refused before any counter moves.
    if (count > left / 2)
        return valueError("Invalid %s count %llu exceeds maximum possible %zu", "RLE",
                          static_cast<unsigned long long>(count), left / 2);
    if (count > kMaxSamples - r->total_samples) {
        KvErr_SetString(KvExc_OverflowError, "Sample count exceeds Kv_ssize_t maximum");
        return -1;
    }
    r->repeat_records++;
    r->repeat_samples += count;
    KvObject *batch = nullptr;
    int batchStatus = -1;
    // Delivers the collected timestamps with the thread's current stack, which a repeat record
    // leaves as it is. The batch is released even if the collector fails, so callers must not
    // release it again after a failed flush.
    auto flush = [&]() -> int {
        if (batch == nullptr) return 0;
        int rc = deliver(r, st, collect, t, static_cast<uint8_t>(batchStatus), batch);
        Kv_CLEAR(batch);
        return rc;
    };
    for (uint64_t i = 0; i < count; i++) {
        uint64_t delta = 0;
        if (!getVarint(p, end, &delta)) {
            Kv_XDECREF(batch);
            return valueError("Malformed varint in RLE sample data");
        }
        if (p >= end) {
            Kv_XDECREF(batch);
            return valueError("Unexpected end of sample data in RLE");
        }
        uint8_t status = *p++;
        t.timestamp += delta;
        // collect() gets one status for all its timestamps, so a change of status ends the batch,
        // as does a full one. Statuses 1, 1, 2 arrive as two calls with two timestamps and one.
        if (batch && (status != batchStatus || KvList_GET_SIZE(batch) >= static_cast<Kv_ssize_t>(kReplayBatch)) &&
            flush() < 0)
            return -1;
        if (batch == nullptr) {
            batch = KvList_New(0);
            if (batch == nullptr) return -1;
            batchStatus = status;
        }
        KvObject *ts = KvLong_FromUnsignedLongLong(t.timestamp);
        if (ts == nullptr || KvList_Append(batch, ts) < 0) {
            Kv_XDECREF(ts);
            Kv_DECREF(batch);
            return -1;
        }
        Kv_DECREF(ts);
    }
    if (flush() < 0) return -1;
    // Added after the last delivery, so if the collector raises midway, none of this record's
    // samples are counted.
    r->total_samples += count;
    return 0;
}

int replayChange(ReaderState *r, ModuleState *st, KvObject *collect, ReplayThread &t, uint8_t encoding,
                 const uint8_t *&p, const uint8_t *end) noexcept {
    uint64_t delta = 0;
    if (!getVarint(p, end, &delta)) return valueError("Malformed varint in sample data");
    if (p >= end) return valueError("Unexpected end of sample data");
    uint8_t status = *p++;
    t.timestamp += delta;
    const char *badVarint = "Invalid or incomplete varint in binary data";
    uint32_t fresh[kMaxDepth];
    size_t keepFrom = 0, keep = 0, count = 0;
    if (encoding == kFull) {
        uint32_t depth = 0;
        if (!getVarint32(p, end, &depth)) return valueError("%s", badVarint);
        // Also keeps the indices read below within the 256 entries of fresh.
        if (depth > kMaxDepth) return valueError("Stack depth %u exceeds capacity %zu", depth, kMaxDepth);
        count = depth;
        r->full_records++;
    } else {
        uint32_t a = 0, b = 0;
        if (!getVarint32(p, end, &a) || !getVarint32(p, end, &b)) return valueError("%s", badVarint);
        if (encoding == kSuffix) {
            if (a > t.depth) return valueError("Shared count %u exceeds current stack depth %zu", a, t.depth);
            keep = a;
            r->suffix_records++;
        } else {
            // A drop count at or above the current depth just keeps nothing, whereas a kSuffix
            // record that shares more frames than there are is an error.
            keep = a >= t.depth ? 0 : t.depth - a;
            r->pop_push_records++;
        }
        unsigned long long final = static_cast<unsigned long long>(keep) + b;
        // Limits both the resulting stack and b, which must fit in fresh. The sum is formed in 64
        // bits, so a b close to 2^32 cannot wrap past the test.
        if (final > kMaxDepth) return valueError("Final stack depth %llu exceeds capacity %zu", final, kMaxDepth);
        keepFrom = t.depth - keep;
        count = b;
    }
    // The new indices go into a separate array first, so the thread's stack is changed only after
    // all of them were read.
    for (size_t i = 0; i < count; i++)
        if (!getVarint32(p, end, &fresh[i])) return valueError("%s", badVarint);
    // The kept tail must move before the new frames are copied in front, or they would overwrite
    // it; source and target can overlap, hence memmove. With [A, B, C, D], two kept and X new, C
    // and D move from position 2 to 1 and X goes to 0, giving [X, C, D].
    std::memmove(t.stack + count, t.stack + keepFrom, keep * sizeof(uint32_t));
    std::memcpy(t.stack, fresh, count * sizeof(uint32_t));
    t.depth = count + keep;
    r->reconstructions++;
    if (r->total_samples >= kMaxSamples) {
        KvErr_SetString(KvExc_OverflowError, "Sample count exceeds Kv_ssize_t maximum");
        return -1;
    }
    // A list even for one sample, so the collector sees the same kind of argument as for a repeat
    // record.
    KvObject *timestamps = KvList_New(1);
    KvObject *ts = timestamps ? KvLong_FromUnsignedLongLong(t.timestamp) : nullptr;
    if (ts == nullptr) {
        Kv_XDECREF(timestamps);
        return -1;
    }
    KvList_SET_ITEM(timestamps, 0, ts);
    int rc = deliver(r, st, collect, t, status, timestamps);
    Kv_DECREF(timestamps);
    if (rc < 0) return -1;
    r->total_samples++;
    return 0;
}

ReaderState *openReader(KvObject *self) noexcept {
    ReaderState *r = asReader(self)->state;
    if (r == nullptr) KvErr_SetString(KvExc_ValueError, "Reader is closed");
    return r;
}

KvObject *readerReplay(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"collector", "progress_callback", nullptr};
    KvObject *collector = nullptr, *callback = Kv_None;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "O|O:replay", const_cast<char **>(kwlist), &collector, &callback))
        return nullptr;
    if (openReader(self) == nullptr) return nullptr;
    KvObject *collect = nullptr;
    if (KvObject_GetOptionalAttrString(collector, "collect", &collect) < 0) return nullptr;
    if (collect == nullptr) {
        KvErr_SetString(KvExc_TypeError, "Collector must have a collect() method");
        return nullptr;
    }
    KvObject *module = KvImport_ImportModule("_remoteinspect");
    auto *st = module ? static_cast<ModuleState *>(KvModule_GetState(module)) : nullptr;
    if (st == nullptr) {
        if (module && !KvErr_Occurred()) KvErr_SetString(KvExc_RuntimeError, "Failed to get module state");
        Kv_XDECREF(module);
        Kv_DECREF(collect);
        return nullptr;
    }
    Kv_INCREF(self);  // a callback closing the reader must not free the data being walked
    ReaderState *r = asReader(self)->state;
    r->replaying++;
    // Every replay starts from empty stacks at the file's start time; only the counters add up.
    r->threads.clear();
    // total_samples adds up over all replays, so this replay's own count is the distance from
    // here.
    uint64_t before = r->total_samples;
    int rc = progress(callback, 0, r->sample_count);
    const uint8_t *p = r->data.data() + kHeaderSize;
    const uint8_t *end = r->data.data() + r->string_offset;
    uint64_t lastReport = 0;
    {
        while (rc == 0 && p < end) {
            // A callback may have closed the reader during the previous record. The data is still
            // there, but the walk stops before it decodes another record.
            if (asReader(self)->state != r) {
                rc = valueError("Reader is closed");
                break;
            }
            size_t left = static_cast<size_t>(end - p);
            // Sample data must end exactly at a record boundary; a remainder too short for a
            // header means that it is damaged or cut.
            if (left < kRecordHeader) {
                rc = valueError("Truncated sample data: %zu trailing bytes", left);
                break;
            }
            uint64_t tid;
            uint32_t iid;
            std::memcpy(&tid, p, 8);
            std::memcpy(&iid, p + 8, 4);
            if (r->swap) {
                tid = __builtin_bswap64(tid);
                iid = __builtin_bswap32(iid);
            }
            uint8_t encoding = p[12];
            p += kRecordHeader;
            size_t ti = 0;
            while (ti < r->threads.size() &&
                   !(r->threads[ti].thread_id == tid && r->threads[ti].interpreter_id == iid))
                ti++;
            if (ti == r->threads.size()) {
                // Each ReplayThread takes over 1 KB for its stack alone. Holding the file to its
                // declared count stops sample data that names a new thread in record after record
                // from filling memory.
                if (r->threads.size() >= r->thread_count) {
                    rc = valueError("Invalid thread count: sample data contains more unique threads than declared in "
                                    "header (declared %u, found at least %zu)",
                                    r->thread_count, r->threads.size() + 1);
                    break;
                }
                ReplayThread fresh{};
                fresh.thread_id = tid;
                fresh.interpreter_id = iid;
                fresh.timestamp = r->start_time_us;
                if (!r->threads.push(fresh)) {
                    rc = -1;
                    break;
                }
            }
            if (encoding > kPopPush) {
                rc = valueError("Unknown stack encoding: %u", encoding);
                break;
            }
            ReplayThread &t = r->threads[ti];
            rc = encoding == kRepeat ? replayRepeat(r, st, collect, t, p, end)
                                     : replayChange(r, st, collect, t, encoding, p, end);
            if (rc < 0) break;
            uint64_t done = r->total_samples - before;
            // Reports once whenever a new thousand is reached. If one record takes the count from
            // 990 to 2500, there is a single report with 2500, and the next comes at 3000 or
            // later.
            if (done / 1000 > lastReport / 1000) {
                rc = progress(callback, done, r->sample_count);
                lastReport = done;
            }
        }
    }
    uint64_t done = r->total_samples - before;
    // Finds sample data that lost or gained whole records, which the loop alone would take for a
    // normal end.
    if (rc == 0 && done != r->sample_count)
        rc = valueError("Sample count mismatch: header declares %llu samples but replay decoded %lld",
                        static_cast<unsigned long long>(r->sample_count), static_cast<long long>(done));
    if (rc == 0) rc = progress(callback, done, r->sample_count);
    // The last replay to end deletes a state that was closed in the meantime. done was computed
    // above because r may not be read after this line.
    if (--r->replaying == 0 && r->detached) delete r;
    Kv_DECREF(self);
    Kv_DECREF(module);
    Kv_DECREF(collect);
    if (rc < 0) return nullptr;
    return KvLong_FromUnsignedLongLong(done);
}

// Turns a value that was not recorded into None, so that it cannot be mistaken for a measured 0.0.
KvObject *optionalFloat(bool present, double v) noexcept {
    return present ? KvFloat_FromDouble(v) : Kv_NewRef(Kv_None);
}

// -1 stands for not given in mode and capture_features.
KvObject *optionalInt(int32_t v) noexcept { return v < 0 ? Kv_NewRef(Kv_None) : KvLong_FromLong(v); }

KvObject *readerGetInfo(KvObject *self, KvObject *) noexcept {
    ReaderState *r = openReader(self);
    if (r == nullptr) return nullptr;
    KvObject *d = KvDict_New();
    if (d == nullptr) return nullptr;
    KvObject *version = KvTuple_New(3);
    if (version)
        for (int i = 0; i < 3; i++) KvTuple_SET_ITEM(version, i, KvLong_FromLong(r->version[i]));
    if (putCount(d, "version", kFormatVersion) < 0 || putObject(d, "kavrel_version", version) < 0 ||
        putCount(d, "start_time_us", r->start_time_us) < 0 ||
        putCount(d, "sample_interval_us", r->sample_interval_us) < 0 ||
        putCount(d, "sample_count", r->sample_count) < 0 || putCount(d, "thread_count", r->thread_count) < 0 ||
        putCount(d, "string_count", r->strings.size()) < 0 || putCount(d, "frame_count", r->frames.size()) < 0 ||
        putCount(d, "compression_type", r->compression) < 0 ||
        putObject(d, "duration_sec", optionalFloat(r->has_stats, r->duration)) < 0 ||
        putObject(d, "sample_rate", optionalFloat(r->has_stats, r->rate)) < 0 ||
        putObject(d, "error_rate", optionalFloat(r->stats_flags & 1, r->error_rate)) < 0 ||
        putObject(d, "missed_samples", optionalFloat(r->stats_flags & 2, r->missed)) < 0 ||
        putObject(d, "mode", optionalInt(r->mode)) < 0 ||
        putObject(d, "capture_features", optionalInt(r->capture_features)) < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    return d;
}

KvObject *readerGetStats(KvObject *self, KvObject *) noexcept {
    ReaderState *r = openReader(self);
    if (r == nullptr) return nullptr;
    KvObject *d = KvDict_New();
    if (d == nullptr) return nullptr;
    // The counters are not reset between replays: a file of 500 samples replayed twice shows 1000
    // in total_samples. Records of a replay that failed midway are included.
    uint64_t records = r->repeat_records + r->full_records + r->suffix_records + r->pop_push_records;
    if (putCount(d, "repeat_records", r->repeat_records) < 0 || putCount(d, "repeat_samples", r->repeat_samples) < 0 ||
        putCount(d, "full_records", r->full_records) < 0 || putCount(d, "suffix_records", r->suffix_records) < 0 ||
        putCount(d, "pop_push_records", r->pop_push_records) < 0 || putCount(d, "total_records", records) < 0 ||
        putCount(d, "total_samples", r->total_samples) < 0 ||
        putCount(d, "stack_reconstructions", r->reconstructions) < 0) {
        Kv_DECREF(d);
        return nullptr;
    }
    return d;
}

KvObject *readerClose(KvObject *self, KvObject *) noexcept {
    freeReader(asReader(self));
    return Kv_NewRef(Kv_None);
}

KvObject *readerExit(KvObject *self, KvObject *args, KvObject *kwargs) noexcept {
    static const char *const kwlist[] = {"exc_type", "exc_val", "exc_tb", nullptr};
    KvObject *a = nullptr, *b = nullptr, *c = nullptr;
    if (!KvArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char **>(kwlist), &a, &b, &c))
        return nullptr;
    freeReader(asReader(self));
    // False lets an exception raised inside the with block go on.
    return Kv_NewRef(Kv_False);
}

KvObject *readerSampleCount(KvObject *self, void *) noexcept {
    ReaderState *r = asReader(self)->state;
    // A closed reader answers 0 here, where its methods raise ValueError; sample_interval_us does
    // the same.
    return KvLong_FromUnsignedLongLong(r ? r->sample_count : 0);
}

KvObject *readerInterval(KvObject *self, void *) noexcept {
    ReaderState *r = asReader(self)->state;
    return KvLong_FromUnsignedLongLong(r ? r->sample_interval_us : 0);
}

KvMethodEntry readerMethods[] = {
    {"replay", KV_CFUNC(readerReplay), METH_ARGTUPLE | METH_KWARGS,
     "replay($self, /, collector, progress_callback=None)\n--\n\n"
     "Replay every sample into collector.collect(stack, timestamps); returns the sample count.\n\n"
     "Each replay starts from empty thread stacks. progress_callback(current, total) is called\n"
     "at the start, about every 1000 samples and at the end."},
    {"get_info", KV_CFUNC(readerGetInfo), METH_ZEROARGS,
     "get_info($self, /)\n--\n\nThe file's metadata and profiling statistics as a dict."},
    {"get_stats", KV_CFUNC(readerGetStats), METH_ZEROARGS,
     "get_stats($self, /)\n--\n\nRecord counts decoded by replay so far, as a dict."},
    {"close", KV_CFUNC(readerClose), METH_ZEROARGS, "close($self, /)\n--\n\nRelease the file and its data."},
    {"__enter__", KV_CFUNC(returnSelf), METH_ZEROARGS, nullptr},
    {"__exit__", KV_CFUNC(readerExit), METH_ARGTUPLE | METH_KWARGS,
     "__exit__($self, /, exc_type=None, exc_val=None, exc_tb=None)\n--\n\nClose the reader."},
    {nullptr, nullptr, 0, nullptr},
};

KvGetSetEntry readerGetSet[] = {
    {"sample_count", readerSampleCount, nullptr, "Number of samples the file declares.", nullptr},
    {"sample_interval_us", readerInterval, nullptr, "Sampling interval in microseconds.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry readerSlots[] = {
    {Kv_tp_doc, const_cast<char *>("BinaryReader(filename)\n--\n\nRead a binary sample file and replay it.")},
    {Kv_tp_init, reinterpret_cast<void *>(readerInit)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(readerDealloc)},
    {Kv_tp_methods, readerMethods},
    {Kv_tp_getset, readerGetSet},
    {0, nullptr},
};

KvType_Spec readerSpec = {"_remoteinspect.BinaryReader", static_cast<int32_t>(sizeof(BinaryReader)), 0,
                          Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_IMMUTABLETYPE, readerSlots};

}  // namespace

int addBinaryTypes(KvObject *module, ModuleState *st) noexcept {
    // Each type is stored in the module state before it is added to the module. If a later step
    // fails, the types made so far stay in st and are not released here.
    st->binary_writer_type =
        reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &writerSpec, nullptr));
    if (st->binary_writer_type == nullptr || KvModule_AddType(module, st->binary_writer_type) < 0) return -1;
    st->binary_reader_type =
        reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &readerSpec, nullptr));
    if (st->binary_reader_type == nullptr || KvModule_AddType(module, st->binary_reader_type) < 0) return -1;
    return 0;
}

}  // namespace kv::rinspect
