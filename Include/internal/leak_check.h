// Include/internal/leak_check.h: KV_LEAK_CHECKED is defined in builds under the address
// sanitizer, whose leak checker then needs to hear of memory kept on purpose (blocks left
// allocated for good, regions outside the heap that hold live pointers).
#ifndef KV_INTERNAL_LEAK_CHECK_H
#define KV_INTERNAL_LEAK_CHECK_H

#if defined(__SANITIZE_ADDRESS__)
#define KV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_LEAK_CHECKED 1
#endif
#endif
#ifdef KV_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#endif  // KV_INTERNAL_LEAK_CHECK_H
