/* tests/embed/embed_check.h: the check every embedding test program counts its failures with. */
#ifndef KV_TESTS_EMBED_CHECK_H
#define KV_TESTS_EMBED_CHECK_H

#include <stdio.h>

/* Static, so each program including this header counts its own failures; main turns a nonzero
   count into exit status 1. */
static int failures = 0;

/* A failed check is counted and execution continues, so callers must still test a pointer before
   using it. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

#endif
