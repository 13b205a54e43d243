// tests/limited/limited_only.cpp: the limited-only module again, compiled as C++.
#include "limited_only.c"
