// Modules/_bufferprobe/bufferprobe.h: what the ndarray type and the module functions of the
// buffer-protocol probe share: the ndarray object and its base records, the flags, and the
// objects of the `struct` module fetched at initialisation.
#ifndef KV_BUFFERPROBE_H
#define KV_BUFFERPROBE_H

#include "Kavrel.h"

namespace bufprobe {

inline constexpr int kMaxNdim = 128;

// Construction flags visible to Kavrel code.
inline constexpr int ND_VAREXPORT = 0x001;
inline constexpr int ND_WRITABLE = 0x002;
inline constexpr int ND_FORTRAN = 0x004;
inline constexpr int ND_SCALAR = 0x008;
inline constexpr int ND_ZOR = 0x010;
inline constexpr int ND_REDIRECT = 0x020;
inline constexpr int ND_GETBUF_FAIL = 0x040;
inline constexpr int ND_GETBUF_UNDEFINED = 0x080;
// Internal record flags.
inline constexpr int ND_CONTIG_C = 0x100;
inline constexpr int ND_PRIVATE_ARRAYS = 0x200;

// Contiguity as the record flags state it.
inline constexpr int kRowMajorMask = ND_SCALAR | ND_CONTIG_C;
inline constexpr int kColumnMajorMask = ND_SCALAR | ND_FORTRAN;
inline constexpr int kAnyContiguousMask = ND_SCALAR | ND_CONTIG_C | ND_FORTRAN;

/// One layout of an ndarray. Owned records hold their data block, format and arrays; the
/// record embedded in a consumer describes the buffer it obtained from its exporter.
struct NdBase {
    NdBase *next;        // older record
    NdBase *prev;        // newer record
    Kv_ssize_t len;      // bytes of the data block; -1 for a consumer
    Kv_ssize_t offset;   // first item within the block; -1 for a consumer
    char *data;
    int flags;
    Kv_ssize_t exports;  // views handed out from this record and not yet released
    KvBufferView view;
};

struct NdArrayObject {
    KvObject ob_base;
    int flags;                      // only ND_VAREXPORT
    NdBase staticBase;              // the record of a consumer
    NdBase *head;                   // the active record; null before initialisation
    Kv_ssize_t *addedSuboffsets;    // suboffsets added to a consumer that shares its arrays
};

extern KvTypeObject ndarrayType;

/// The `struct` module, its Struct class and calcsize, and the default format "B": set at
/// initialisation and kept for the life of the process.
struct StructObjects {
    KvObject *module;
    KvObject *structClass;
    KvObject *calcsize;
    KvObject *defaultFormat;
};
extern StructObjects structObjects;

inline bool isConsumer(const NdArrayObject *nd) noexcept { return nd->head == &nd->staticBase; }

/// The item at ptr unpacked with format (null: "B"): a single value, or the tuple of a
/// multi-value format. New reference, or null with the error set. Runs Kavrel code.
KvObject *unpackSingle(const char *ptr, const char *format, Kv_ssize_t itemsize) noexcept;

}  // namespace bufprobe

#endif  // KV_BUFFERPROBE_H
