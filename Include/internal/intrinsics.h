// Include/internal/intrinsics.h: the operations behind CALL_INTRINSIC_1 and CALL_INTRINSIC_2:
// rare or bulky steps the compiler reaches through a table index instead of an instruction
// of their own. Every entry returns a new reference, or null with the exception set.
#pragma once

#include "object.h"

struct KvThreadState;

using KvIntrinsic1Fn = KvObject *(*)(struct KvThreadState *tstate, KvObject *value) noexcept;
using KvIntrinsic2Fn = KvObject *(*)(struct KvThreadState *tstate, KvObject *first, KvObject *second) noexcept;

struct KvIntrinsic1Entry {
    KvIntrinsic1Fn func;
    const char *name;
};
struct KvIntrinsic2Entry {
    KvIntrinsic2Fn func;
    const char *name;
};

inline constexpr int KV_INTRINSIC1_COUNT = 13;
inline constexpr int KV_INTRINSIC2_COUNT = 8;

extern "C" {

/// The tables, indexed by the instruction's argument; entry 0 of each always fails.
KV_EXPORT_DATA(const KvIntrinsic1Entry) _KvIntrinsics_UnaryFunctions[KV_INTRINSIC1_COUNT];
KV_EXPORT_DATA(const KvIntrinsic2Entry) _KvIntrinsics_BinaryFunctions[KV_INTRINSIC2_COUNT];

/// New str with the entry's name; null without an exception for an index out of range.
KV_EXPORT KvObject *_KvCompile_GetUnaryIntrinsicName(int index) KV_NOEXCEPT;
KV_EXPORT KvObject *_KvCompile_GetBinaryIntrinsicName(int index) KV_NOEXCEPT;

}  // extern "C"
