/* tests/lang/cforeign/native/cftest.c: a small native library that the _cforeign call
   tests load: plain functions, structures by value, callbacks (also from a thread the
   runtime never saw), faults, and fake COM objects with a method table. */

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT int cft_add(int a, int b) { return a + b; }

EXPORT int cft_divide(int a, int b) { return a / b; }

EXPORT void cft_write_null(void) { *(volatile int *)0 = 1; }

/* The trap flag set from inside a call: the processor traps after the next instruction, a
   single step as a debugger would take it. */
EXPORT int cft_single_step(void) {
#if defined(__x86_64__)
    __asm__ volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" ::: "memory", "cc");
#endif
    return 1;
}

/* A breakpoint instruction, which no call guard takes. */
EXPORT void cft_breakpoint(void) {
#if defined(__x86_64__)
    __asm__ volatile("int3");
#endif
}

EXPORT int cft_set_errno(int value) {
    errno = value;
    return -1;
}

/* Two floats travel in one vector register on this platform. */
struct Pair {
    float x, y;
};

EXPORT struct Pair cft_pair_scale(struct Pair p, float k) {
    struct Pair r = {p.x * k, p.y * k};
    return r;
}

struct Big {
    long long a, b, c;
};

EXPORT long long cft_big_sum(struct Big b) { return b.a + b.b + b.c; }

/* Arrays inside small structures travel in registers like any other member; an array of
   arrays must do so too. */
struct Quad {
    float f[4];
};

struct Grid {
    float f[2][2];
};

struct Shifted {
    float g;
    float f[1][2];
};

struct Mixed {
    int i[2];
    float f[1][2];
};

EXPORT float cft_quad_digits(struct Quad q) { return q.f[0] + q.f[1] * 10 + q.f[2] * 100 + q.f[3] * 1000; }

EXPORT float cft_grid_digits(struct Grid g) {
    return g.f[0][0] + g.f[0][1] * 10 + g.f[1][0] * 100 + g.f[1][1] * 1000;
}

EXPORT struct Grid cft_grid_make(float start) {
    struct Grid g = {{{start, start + 1}, {start + 2, start + 3}}};
    return g;
}

EXPORT float cft_shifted_digits(struct Shifted s) { return s.g + s.f[0][0] * 10 + s.f[0][1] * 100; }

EXPORT double cft_mixed_digits(struct Mixed m) { return m.i[0] + m.i[1] * 10 + m.f[0][0] * 100 + m.f[0][1] * 1000; }

EXPORT int cft_call_twice(int (*cb)(int), int v) { return cb(cb(v)); }

/* The callback's result as the full 64-bit register, to see how the thunk widened it. */
EXPORT long long cft_call_raw(long long (*cb)(void)) { return cb(); }

EXPORT struct Pair cft_call_pair(struct Pair (*cb)(struct Pair), struct Pair p) { return cb(p); }

struct ThreadCall {
    int (*cb)(int);
    int value;
    int result;
};

static void *runCallback(void *arg) {
    struct ThreadCall *call = arg;
    call->result = call->cb(call->value);
    return NULL;
}

EXPORT int cft_call_in_thread(int (*cb)(int), int v) {
    struct ThreadCall call = {cb, v, -1};
    pthread_t thread;
    if (pthread_create(&thread, NULL, runCallback, &call) != 0) return -1;
    pthread_join(thread, NULL);
    return call.result;
}

/* ---- fake COM objects ---- */

struct Object;
struct ObjectVtbl {
    int32_t (*QueryInterface)(struct Object *self, const unsigned char *iid, void **out);
    uint32_t (*AddRef)(struct Object *self);
    uint32_t (*Release)(struct Object *self);
    int32_t (*GetValue)(struct Object *self, int *out);
    int32_t (*Fail)(struct Object *self);
    int32_t (*FailWith)(struct Object *self, int32_t hresult);
};

struct Object {
    const struct ObjectVtbl *vtbl;
    int refs;
    int value;
};

static int32_t objQueryInterface(struct Object *self, const unsigned char *iid, void **out) {
    (void)self;
    (void)iid;
    *out = NULL;
    return (int32_t)0x80004002u; /* E_NOINTERFACE */
}

static uint32_t objAddRef(struct Object *self) { return (uint32_t)++self->refs; }

static uint32_t objRelease(struct Object *self) { return (uint32_t)--self->refs; }

static int32_t objGetValue(struct Object *self, int *out) {
    *out = self->value;
    return 0;
}

static int32_t objFail(struct Object *self) {
    (void)self;
    return (int32_t)0x80070005u; /* E_ACCESSDENIED */
}

static int32_t objFailWith(struct Object *self, int32_t hresult) {
    (void)self;
    return hresult;
}

static const struct ObjectVtbl objectVtbl = {objQueryInterface, objAddRef, objRelease, objGetValue, objFail,
                                              objFailWith};

EXPORT struct Object *cft_object_new(int value) {
    struct Object *o = malloc(sizeof *o);
    o->vtbl = &objectVtbl;
    o->refs = 1;
    o->value = value;
    return o;
}

EXPORT int cft_object_refs(struct Object *o) { return o->refs; }

EXPORT void cft_object_free(struct Object *o) { free(o); }

/* Calls back with the object, as COM code hands an interface to a sink. */
EXPORT int cft_pass_object(int (*cb)(void *), struct Object *o) { return cb(o); }

/* Callbacks of small integer results, read back as the caller declared them. */
EXPORT int cft_call_schar(signed char (*cb)(void)) { return cb(); }
EXPORT int cft_call_uchar(unsigned char (*cb)(void)) { return cb(); }
EXPORT int cft_call_sshort(short (*cb)(void)) { return cb(); }
EXPORT int cft_call_ushort(unsigned short (*cb)(void)) { return cb(); }
EXPORT long long cft_call_uint(unsigned (*cb)(void)) { return cb(); }
