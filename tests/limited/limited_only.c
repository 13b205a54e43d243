/* tests/limited/limited_only.c: a module restricted to the limited interface compiles, as C
   and (through limited_only.cpp) as C++, using what such a module needs: the header fields,
   reference counting, type checks, method tables, module definitions and type specs. */
#define Kv_LIMITED_INTERFACE
#include "Kavrel.h"

/* Strings, integers and exact tuples come back as themselves with a new reference. An exact float
   or list gives its reference count as an integer; anything else, a tuple subclass included,
   raises TypeError. */
static KvObject *limited_echo(KvObject *self, KvObject *arg) {
    (void)self;
    if (KvUnicode_Check(arg) || KvLong_Check(arg) || KvTuple_CheckExact(arg))
        return Kv_NewRef(arg);
    if (Kv_TYPE(arg) == &KvFloat_Type || Kv_IS_TYPE(arg, &KvList_Type))
        return KvLong_FromSsize_t(Kv_REFCNT(arg));
    KvErr_Format(KvExc_TypeError, "unexpected %s", KvType_GetName(Kv_TYPE(arg)) ? "type" : "object");
    return NULL;
}

/* The parsed a and b are borrowed from args, so they are not released here; the INCREF and DECREF
   cancel out. For (1, 2) the result is the new tuple (2, 1). */
static KvObject *limited_swap(KvObject *self, KvObject *args) {
    KvObject *a, *b;
    (void)self;
    if (!KvArg_ParseTuple(args, "OO", &a, &b))
        return NULL;
    Kv_INCREF(a);
    Kv_DECREF(a);
    return Kv_BuildValue("(OO)", b, a);
}

/* The entry with a null name ends the table. */
static KvMethodEntry limited_methods[] = {
    {"echo", KV_CFUNC(limited_echo), METH_ONEARG, NULL},
    {"swap", KV_CFUNC(limited_swap), METH_ARGTUPLE, NULL},
    {NULL, NULL, 0, NULL},
};

/* The object header must stay the first member, since a LimitedBox pointer is cast to KvObject *. */
typedef struct {
    KvObject ob_base;
    int value;
} LimitedBox;

static KvSlotEntry limited_box_slots[] = {
    {Kv_tp_doc, (void *)"a box"},
    {0, NULL},
};

static KvType_Spec limited_box_spec = {
    "limited_only.Box", (int)sizeof(LimitedBox), 0, Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_BASETYPE,
    limited_box_slots,
};

/* Allocates through the garbage collector, so the type must carry the GC flag; limited_exec tests
   for it before calling. */
static KvObject *limited_box_new(KvTypeObject *type) {
    LimitedBox *box = KvObject_GC_New(LimitedBox, type);
    if (box == NULL)
        return NULL;
    box->value = 0;
    if (KvErr_Occurred()) {
        KvErr_BadInternalCall();
        Kv_DECREF(box);
        return NULL;
    }
    return (KvObject *)box;
}

/* Fills a new module: builds the Box type from its spec, adds it, then adds the functions. Any
   failure returns -1 with the exception left set. */
static int limited_exec(KvObject *m) {
    KvObject *box = KvType_FromSpec(&limited_box_spec);
    if (box == NULL)
        return -1;
    if (KvType_GetFlags((KvTypeObject *)box) & Kv_TPFLAGS_HAVE_GC) {
        KvObject *probe = limited_box_new((KvTypeObject *)box);
        Kv_XDECREF(probe);
    }
    if (KvModule_AddType(m, (KvTypeObject *)box) < 0) {
        Kv_DECREF(box);
        return -1;
    }
    /* The module holds its own reference to the type by now, so the one from KvType_FromSpec is
       released here, as on the failing path above. */
    Kv_DECREF(box);
    return KvModule_AddFunctions(m, limited_methods);
}

static KvSlotEntry limited_module_slots[] = {
    {Kv_mod_exec, (void *)limited_exec},
    {0, NULL},
};

/* The method table field is NULL because limited_exec adds the functions itself. */
static KvModuleDef limited_module = {
    KvModuleDef_HEAD_INIT, "limited_only", NULL, 0, NULL, limited_module_slots, NULL, NULL, NULL,
};

KvObject *limited_only_init(void);
/* Hands back the definition only; the import machinery then creates the module and runs the exec
   slot. */
KvObject *limited_only_init(void) {
    return KvModuleDef_Init(&limited_module);
}
