// Modules/_apiprobe/mem.cpp: the mem area of _apiprobe.
#include "apiprobe.h"

int apiprobe_init_mem(KvObject *) noexcept { return 0; }
