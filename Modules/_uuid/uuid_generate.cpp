// Modules/_uuid/uuid_generate.cpp: the generators of the _uuid module. Random bytes come
// from a 256-byte pool refilled from the system (or a test's hook), so sixteen random UUIDs
// cost one system call; time-ordered UUIDs keep a counter so that those made within one
// millisecond, or after the clock stepped back, still sort in the order they were made.
#include "uuid_internal.h"

#include "winapi.h"

#include <cstring>

namespace kv::uuid {
namespace {

/// Copies n (at most 256) random bytes to dst; -1 with the error set, the pool then empty.
int takeRandomBytes(UuidModuleState *st, uint8_t *dst, Kv_ssize_t n) noexcept {
    int32_t pid = win::crtGetpid();
    // Checked on each draw, because a fork copies the pool together with its position. A position
    // of kPoolSize stands for an empty pool and forces a refill below.
    if (pid != st->pool_pid) {
        // A forked child must not repeat its parent's bytes.
        st->pool_pid = pid;
        st->pool_position = kPoolSize;
    }
    if (st->pool_position + n <= kPoolSize) {
        std::memcpy(dst, st->random_pool + st->pool_position, static_cast<size_t>(n));
        st->pool_position += n;
        return 0;
    }
    // The request is split across the refill. At position 250 with n 10, six bytes come from the
    // old pool and four from the new one, and the position ends at 4.
    Kv_ssize_t left = kPoolSize - st->pool_position;
    if (left > 0) std::memcpy(dst, st->random_pool + st->pool_position, static_cast<size_t>(left));
    // Set before the hook runs: the bytes just copied are used up, and code the hook calls must
    // not draw them again.
    st->pool_position = kPoolSize;
    if (st->random_func) {
        // The hook may install other hooks while it runs, which drops the state's reference; this
        // one keeps the function alive for the call.
        KvObject *func = Kv_NEWREF(st->random_func);
        KvObject *res = KvObject_CallOneArg(func, st->random_request_size);
        Kv_DECREF(func);
        if (!res) return -1;
        if (!KvBytes_CheckExact(res)) {
            Kv_DECREF(res);
            KvErr_SetString(KvExc_ValueError, "random_func must return bytes");
            return -1;
        }
        // The copy below takes kPoolSize bytes, so a shorter or longer result is refused instead
        // of being padded or cut.
        if (KvBytes_GET_SIZE(res) != kPoolSize) {
            Kv_DECREF(res);
            KvErr_Format(KvExc_ValueError, "random_func must return bytes of length %zd exactly", kPoolSize);
            return -1;
        }
        std::memcpy(st->random_pool, KvBytes_AS_STRING(res), kPoolSize);
        Kv_DECREF(res);
    } else if (_KvOS_URandom(st->random_pool, kPoolSize) < 0) {
        return -1;
    }
    // The hook may have run Kavrel code that drew from the pool; the refill stands anyway.
    Kv_ssize_t missing = n - left;
    std::memcpy(dst + left, st->random_pool, static_cast<size_t>(missing));
    st->pool_position = missing;
    return 0;
}

}  // namespace

KvObject *uuid4Fn(KvObject *module, KvObject *) noexcept {
    UuidModuleState *st = stateOfModule(module);
    uint8_t b[16];
    if (takeRandomBytes(st, b, 16) < 0) return nullptr;
    // Overwrites the high four bits with version 4 and, in the next line, the top two bits of byte
    // 8 with the variant 10. A random 0xAB here becomes 0x4B, and 0xFF there becomes 0xBF, which
    // leaves 122 random bits.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidFromBytes(st, b);
}

// Builds a UUID from 48 bits of milliseconds, a 42-bit counter and 32 random bits. The pair of
// time and counter grows from one call to the next, which gives the order; the random tail plays
// no part in it.
KvObject *uuid7Fn(KvObject *module, KvObject *) noexcept {
    UuidModuleState *st = stateOfModule(module);
    int64_t ns = 0;
    if (st->time_func) {
        KvObject *func = Kv_NEWREF(st->time_func);
        KvObject *res = KvObject_CallNoArgs(func);
        Kv_DECREF(func);
        if (!res) return nullptr;
        if (!KvLong_CheckExact(res)) {
            Kv_DECREF(res);
            KvErr_SetString(KvExc_ValueError, "time_func must return int");
            return nullptr;
        }
        ns = KvLong_AsLongLong(res);
        Kv_DECREF(res);
        if (ns == -1 && KvErr_Occurred()) return nullptr;
    } else if (KvTime_Time(&ns) < 0) {
        return nullptr;
    }
    // The clock gives nanoseconds: 1234567890 becomes 1234 ms.
    const uint64_t reading = static_cast<uint64_t>(ns / 1000000);
    // 42 one bits, as many as bytes 6 to 11 hold beside the version and the variant.
    constexpr uint64_t kCounterMax = 0x3FFFFFFFFFFull;
    uint64_t ms, counter;
    uint8_t tail[4];
    for (;;) {
        uint8_t was_initialised = st->v7_initialised;
        uint64_t last_ms = st->last_timestamp_ms, last_counter = st->last_counter;
        // Starts from the reading on every pass, as an earlier pass may have moved ms forward.
        ms = reading;
        bool fresh = !was_initialised || ms > last_ms;
        if (!fresh) {
            // If the clock stepped back, time goes on from the last value: a reading of 990 after
            // 1000 gives 1001, with the counter raised as well.
            if (ms < last_ms) ms = last_ms + 1;
            counter = last_counter + 1;
            // A full counter moves on to the next millisecond and draws a new start, so the order
            // still holds.
            if (counter > kCounterMax) {
                ms += 1;
                fresh = true;
            } else if (takeRandomBytes(st, tail, 4) < 0) {
                return nullptr;
            }
        }
        if (fresh) {
            uint8_t r[10];
            if (takeRandomBytes(st, r, 10) < 0) return nullptr;
            // One bit of r[0] lands at bit 40 and r[1] to r[5] fill bits 39 to 0. Bit 41 stays
            // zero, so a new counter starts in the lower half of its range and has room for at
            // least 2^41 steps.
            counter = static_cast<uint64_t>(r[0] & 1) << 40;
            for (int i = 1; i <= 5; ++i) counter |= static_cast<uint64_t>(r[i]) << (8 * (5 - i));
            std::memcpy(tail, r + 6, 4);
        }
        // A hook that ran Kavrel code may have made a UUID meanwhile: start over from it.
        if (st->v7_initialised == was_initialised && st->last_timestamp_ms == last_ms &&
            st->last_counter == last_counter)
            break;
    }
    // Stored after the last random draw, so a failed draw leaves the sequence where it was.
    st->v7_initialised = 1;
    st->last_timestamp_ms = ms & 0xFFFFFFFFFFFFull;
    st->last_counter = counter;
    uint8_t b[16];
    // The high byte goes first, here and in the counter, so that comparing bytes from left to
    // right compares the time and then the counter.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
    b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0F));
    b[7] = static_cast<uint8_t>(counter >> 30);
    b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3F));
    b[9] = static_cast<uint8_t>(counter >> 16);
    b[10] = static_cast<uint8_t>(counter >> 8);
    b[11] = static_cast<uint8_t>(counter);
    std::memcpy(b + 12, tail, 4);
    return uuidFromBytes(st, b);
}

KvObject *uuidCreateFn(KvObject *, KvObject *) noexcept {
    win::GUID guid;
    // Other threads may run during the system call, so no Kavrel object may be touched until the
    // thread state is restored.
    KvThreadState *saved = KvEval_SaveThread();
    win::RPC_STATUS status = win::UuidCreateSequential(&guid);
    KvEval_RestoreThread(saved);
    if (status != RPC_S_OK && status != RPC_S_UUID_NO_ADDRESS && status != RPC_S_UUID_LOCAL_ONLY)
        return KvErr_SetFromWindowsErr(status);
    uint8_t b[16];
    // The three integer fields are written low byte first: a Data1 of 0x01020304 gives 04 03 02
    // 01. The result is plain bytes, not a UUID object, so the reader has to know this order.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
    b[4] = static_cast<uint8_t>(guid.Data2);
    b[5] = static_cast<uint8_t>(guid.Data2 >> 8);
    b[6] = static_cast<uint8_t>(guid.Data3);
    b[7] = static_cast<uint8_t>(guid.Data3 >> 8);
    std::memcpy(b + 8, guid.Data4, 8);
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(b), 16);
}

KvObject *installHooksFn(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    static const char *const keywords[] = {"random_func", "time_func", nullptr};
    static _KvArg_Parser parser = {nullptr, keywords, "_install_c_hooks", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
    KvObject *buf[2] = {};
    // Both hooks are required and passed by keyword, so argv[0] and argv[1] are present below.
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &parser, 0, 0, 2, 0, buf);
    if (!argv) return nullptr;
    UuidModuleState *st = stateOfModule(module);
    // Empties the pool and restarts the time-ordered sequence, so that bytes or a timestamp from
    // the former sources do not reach UUIDs made with the new ones.
    st->pool_position = kPoolSize;
    st->v7_initialised = 0;
    // None removes a hook and brings the system source back.
    Kv_XSETREF(st->random_func, argv[0] == Kv_None ? nullptr : Kv_NEWREF(argv[0]));
    Kv_XSETREF(st->time_func, argv[1] == Kv_None ? nullptr : Kv_NEWREF(argv[1]));
    Kv_RETURN_NONE;
}

}  // namespace kv::uuid
