// Modules/_apiprobe/vectorcall.cpp: the vectorcall area of _apiprobe.
#include "apiprobe.h"

int apiprobe_init_vectorcall(KvObject *) noexcept { return 0; }
