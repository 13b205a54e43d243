// Modules/_apiprobe/heaptype.cpp: the heaptype area of _apiprobe.
#include "apiprobe.h"

int apiprobe_init_heaptype(KvObject *) noexcept { return 0; }
