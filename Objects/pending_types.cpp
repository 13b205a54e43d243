// Objects/pending_types.cpp: storage for exported objects whose own files have not
// landed yet, so that the library loads while subsystems arrive one by one. Each
// owner removes its line here when it defines the real object.

#include <cstdint>

#define KV_PENDING_OBJECT(name, size) \
    extern "C" __attribute__((visibility("default"), aligned(16))) unsigned char name[size] = {};

// numbers
// lists, sets, ranges, slices
