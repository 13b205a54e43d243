// Modules/_apiprobe/watchers.cpp: the watchers area of _apiprobe.
#include "apiprobe.h"

int apiprobe_init_watchers(KvObject *) noexcept { return 0; }
