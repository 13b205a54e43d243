/* Include/tolvane/initconfig.h: the status record of start-up steps and wide-string lists. */
#ifndef KV_TOLVANE_INITCONFIG_H
#define KV_TOLVANE_INITCONFIG_H

#include "../kvport.h"

KV_BEGIN_DECLS

/* Returned by value; the texts are constants of the library and are never freed. */
typedef struct KvStatus {
    int32_t kind;           /* 0 ok, 1 error, 2 exit request */
    const char *origin;
    const char *message;
    int32_t exit_value;
} KvStatus;

typedef struct KvWideStringList {
    Kv_ssize_t count;
    Kv_wchar **entries;
} KvWideStringList;

KV_END_DECLS

#endif /* KV_TOLVANE_INITCONFIG_H */
