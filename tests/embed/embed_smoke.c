/* tests/embed/embed_smoke.c: an embedding program written in C. It brings the runtime
   up, uses the object interface the way an embedder does, and checks through the
   reference tracer that every object it made was destroyed again. */

#include <stdio.h>
#include <string.h>

#include "Kavrel.h"
#include "embed_check.h"

static long created = 0, destroyed = 0;

static int tracer(KvObject *op, KvRefTracerEvent event, void *data) {
    (void)op;
    (void)data;
    if (event == KvRefTracer_CREATE) created++;
    else if (event == KvRefTracer_DESTROY) destroyed++;
    return 0;
}

static int repr_is(KvObject *o, const char *want) {
    KvObject *r = KvObject_Repr(o);
    int ok = r != NULL && strcmp(KvUnicode_AsUTF8(r), want) == 0;
    if (!ok) fprintf(stderr, "repr: got '%s', want '%s'\n", r ? KvUnicode_AsUTF8(r) : "<error>", want);
    Kv_XDECREF(r);
    return ok;
}

static void exercise(KvObject *appendName, KvObject *lenKey) {
    KvObject *list = KvList_New(0);
    KvObject *text = KvUnicode_FromString("k\xc3\xa9y");
    KvObject *big = KvLong_FromLongLong(1234567890123LL);
    KvObject *tuple = KvTuple_Pack(2, text, big);
    KvObject *dict = KvDict_New();
    CHECK(list && text && big && tuple && dict);

    /* A built-in method called through the vectorcall convention. */
    KvObject *args[] = {list, tuple};
    KvObject *r = KvObject_VectorcallMethod(appendName, args, 2 | KV_VECTORCALL_OFFSET_FLAG, NULL);
    CHECK(r == Kv_None);
    Kv_XDECREF(r);
    CHECK(KvList_Size(list) == 1);

    CHECK(KvDict_SetItem(dict, text, list) == 0);
    CHECK(repr_is(tuple, "('k\xc3\xa9y', 1234567890123)"));
    CHECK(repr_is(dict, "{'k\xc3\xa9y': [('k\xc3\xa9y', 1234567890123)]}"));

    /* Comparison and hashing. */
    KvObject *again = KvTuple_Pack(2, text, big);
    CHECK(KvObject_RichCompareBool(tuple, again, KvCmp_EQUAL) == 1);
    CHECK(KvObject_Hash(tuple) == KvObject_Hash(again));
    CHECK(KvObject_Hash(list) == -1 && KvErr_Occurred());
    KvErr_Clear();

    /* Attribute lookup through a descriptor: the slot wrapper in the type's dict binds. */
    KvObject *method = KvObject_GetAttr(text, lenKey);
    CHECK(method != NULL);
    if (method) {
        KvObject *n = KvObject_CallNoArgs(method);
        CHECK(n != NULL && repr_is(n, "3"));
        Kv_XDECREF(n);
        Kv_DECREF(method);
    }

    Kv_DECREF(again);
    Kv_DECREF(dict);
    Kv_DECREF(tuple);
    Kv_DECREF(big);
    Kv_DECREF(text);
    Kv_DECREF(list);
}

int main(void) {
    Kv_Initialize();
    KvObject *appendName = KvUnicode_InternFromString("append");
    KvObject *lenKey = KvUnicode_InternFromString("__len__");
    /* The repr guard keeps a per-thread list once used: make it before counting. */
    KvObject *warm = KvTuple_Pack(1, Kv_None);
    KvObject *warmRepr = KvObject_Repr(warm);
    Kv_XDECREF(warmRepr);
    Kv_DECREF(warm);
    CHECK(KvRefTracer_SetTracer(tracer, NULL) == 0);
    exercise(appendName, lenKey);
    CHECK(KvRefTracer_SetTracer(NULL, NULL) == 0);
    if (created != destroyed) {
        fprintf(stderr, "objects made: %ld, destroyed: %ld\n", created, destroyed);
        failures++;
    }
    Kv_DECREF(appendName);
    Kv_DECREF(lenKey);
    CHECK(Kv_FinalizeEx() == 0);
    printf("embed: %d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    return failures ? 1 : 0;
}
