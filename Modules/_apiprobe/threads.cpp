// Modules/_apiprobe/threads.cpp: the thread, thread-state, pending-call and sub-interpreter probes
// of _apiprobe's main table.
#include "apiprobe.h"

KvMethodEntry apiprobeThreadMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};
