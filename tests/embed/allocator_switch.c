/* tests/embed/allocator_switch.c: an embedder whose records outlive a change of allocator.
   It installs a native audit hook and adds a built-in module through the initialisation
   configuration before start-up, then starts in development mode, whose debug allocator
   hooks are installed while those records are alive. Freeing the configuration record,
   importing the added module and finalising (which frees the hook) must all hold. */

#include <stdio.h>
#include <string.h>

#include "Kavrel.h"
#include "embed_check.h"

static KvModuleDef added_def = {KvModuleDef_HEAD_INIT, "_embed_added", NULL, 0, NULL};

static KvObject *init_added(void) { return KvModule_Create(&added_def); }

static int imports_seen = 0;

static int audit_hook(const char *event, KvObject *args, void *data) {
    (void)args;
    (void)data;
    if (strcmp(event, "import") == 0) imports_seen++;
    return 0;
}

int main(void) {
    CHECK(KvSys_AddAuditHook(audit_hook, NULL) == 0);

    KvInitConfig *config = KvInitConfig_Create();
    CHECK(config != NULL);
    if (config == NULL) return 1;
    CHECK(KvInitConfig_SetInt(config, "dev_mode", 1) == 0);
    /* This configuration reads no environment: the library it finds is the source tree's, which
       stays as it is. */
    CHECK(KvInitConfig_SetInt(config, "write_bytecode", 0) == 0);
    /* Two rows, so the array is grown once before start-up. */
    CHECK(KvInitConfig_AddModule(config, "_embed_added", init_added) == 0);
    CHECK(KvInitConfig_AddModule(config, "_embed_unused", init_added) == 0);
    int rc = Kv_InitializeFromInitConfig(config);
    const char *message = NULL;
    if (rc != 0 && KvInitConfig_GetError(config, &message)) fprintf(stderr, "start-up: %s\n", message);
    CHECK(rc == 0);
    KvInitConfig_Free(config);
    if (rc != 0) return 1;

    const char *allocator = _KvMem_GetCurrentAllocatorName();
    CHECK(allocator != NULL && strstr(allocator, "_debug") != NULL);
    KvObject *module = KvImport_ImportModule("_embed_added");
    CHECK(module != NULL);
    if (module == NULL) KvErr_Print();
    Kv_XDECREF(module);
    CHECK(imports_seen > 0);

    CHECK(Kv_FinalizeEx() == 0);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
