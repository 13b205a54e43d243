// Kavrel/interp_config.cpp: the isolation switches of a sub-interpreter as a dict and
// back. The dict form is what the interpreter modules exchange; every switch must be
// exactly True or False so that a typo cannot silently enable something.

#include <cstring>

#include "Kavrel.h"
#include "internal/state.h"

namespace kv {
namespace {

// Converts a KvInterpreterConfig to a dict and back, and fills one from a running interpreter. The
// conversions share kSwitches, where a row ties a dict key to the config member it stands for and
// to the matching bit of the interpreter's feature flags. ReadDict does the work for both
// InitFromDict and UpdateFromDict: it takes the known keys out of a copy of the dict, and whatever
// is left at the end is an error. The gil setting is a name rather than a switch, so it is handled
// apart from the table.
struct Switch {
    const char *name;
    int32_t KvInterpreterConfig::*field;
    uint32_t flag;
};

constexpr Switch kSwitches[] = {
    {"use_main_obmalloc", &KvInterpreterConfig::use_main_obmalloc, KV_FEATURE_USE_MAIN_OBMALLOC},
    {"allow_fork", &KvInterpreterConfig::allow_fork, KV_FEATURE_FORK},
    {"allow_exec", &KvInterpreterConfig::allow_exec, KV_FEATURE_EXEC},
    {"allow_threads", &KvInterpreterConfig::allow_threads, KV_FEATURE_THREADS},
    {"allow_daemon_threads", &KvInterpreterConfig::allow_daemon_threads, KV_FEATURE_DAEMON_THREADS},
    {"check_multi_interp_extensions", &KvInterpreterConfig::check_multi_interp_extensions,
     KV_FEATURE_CHECK_MULTI_INTERP_EXTENSIONS},
};

// Removes `key` from the working copy; 1 found (value is a new reference), 0 missing, -1.
int takeKey(KvObject *copy, const char *key, KvObject **value) noexcept {
    *value = nullptr;
    int found = KvDict_GetItemStringRef(copy, key, value);
    if (found <= 0) return found;
    // Without the removal a known key would be counted as an extra item at the end of ReadDict. If
    // the removal fails the reference is given up too, so on -1 the caller has nothing to release.
    if (KvDict_DelItemString(copy, key) < 0) {
        Kv_CLEAR(*value);
        return -1;
    }
    return 1;
}

int missing(const char *key) noexcept {
    KvErr_Format(KvExc_ValueError, "missing config key: %s", key);
    return -1;
}

}  // namespace
}  // namespace kv

extern "C" {

const char *_KvInterpreterConfig_GilName(int gil) KV_NOEXCEPT {
    switch (gil) {
        case 0:
            return "default";
        case 1:
            return "shared";
        case 2:
            return "own";
        default:
            KvErr_SetString(KvExc_SystemError, "invalid interpreter config 'gil' value");
            return nullptr;
    }
}

// Returns a new dict, or null with the partly built one released. A non-zero switch becomes True,
// so the flag values stored by InitFromState come out as True and ReadDict later turns them into
// 1. A gil outside 0 to 2 fails the whole call through GilName.
KvObject *_KvInterpreterConfig_AsDict(const KvInterpreterConfig *config) KV_NOEXCEPT {
    KvObject *dict = KvDict_New();
    if (!dict) return nullptr;
    for (const kv::Switch &s : kv::kSwitches) {
        if (KvDict_SetItemString(dict, s.name, config->*s.field ? Kv_True : Kv_False) < 0) {
            Kv_DECREF(dict);
            return nullptr;
        }
    }
    const char *gil = _KvInterpreterConfig_GilName(config->gil);
    KvObject *gilObj = gil ? KvUnicode_FromString(gil) : nullptr;
    if (!gilObj || KvDict_SetItemString(dict, "gil", gilObj) < 0) {
        Kv_XDECREF(gilObj);
        Kv_DECREF(dict);
        return nullptr;
    }
    Kv_DECREF(gilObj);
    return dict;
}

// A non-zero update leaves the fields of absent keys alone; with 0 an absent key is a ValueError.
// Fields are written as their keys are read, so a call that fails later, say on an extra key, has
// already changed some of them.
int _KvInterpreterConfig_ReadDict(KvObject *dict, KvInterpreterConfig *config, int update) KV_NOEXCEPT {
    // Keys are removed as they are read, so this works on a copy and the caller's dict keeps its
    // items.
    KvObject *copy = KvDict_Copy(dict);
    if (!copy) return -1;
    for (const kv::Switch &s : kv::kSwitches) {
        KvObject *value;
        int found = kv::takeKey(copy, s.name, &value);
        if (found < 0) goto error;
        if (found == 0) {
            if (update) continue;
            kv::missing(s.name);
            goto error;
        }
        // Compared by identity, so the integer 1 is refused like any other object that merely
        // counts as true.
        if (value != Kv_True && value != Kv_False) {
            Kv_DECREF(value);
            KvErr_Format(KvExc_TypeError, "invalid config type: %s", s.name);
            goto error;
        }
        config->*s.field = value == Kv_True ? 1 : 0;
        Kv_DECREF(value);
    }
    {
        KvObject *value;
        int found = kv::takeKey(copy, "gil", &value);
        if (found < 0) goto error;
        if (found == 0) {
            if (!update) {
                kv::missing("gil");
                goto error;
            }
        } else {
            if (!KvUnicode_Check(value)) {
                Kv_DECREF(value);
                KvErr_Format(KvExc_TypeError, "invalid config type: %s", "gil");
                goto error;
            }
            const char *text = KvUnicode_AsUTF8(value);
            if (!text) {
                Kv_DECREF(value);
                goto error;
            }
            // Only the first 19 bytes take part: no valid name is longer.
            char head[20];
            std::strncpy(head, text, 19);
            head[19] = '\0';
            // The name has been copied into head, so the string can be released before the
            // comparisons and the error message.
            Kv_DECREF(value);
            if (std::strcmp(head, "default") == 0) {
                config->gil = 0;
            } else if (std::strcmp(head, "shared") == 0) {
                config->gil = 1;
            } else if (std::strcmp(head, "own") == 0) {
                config->gil = 2;
            } else {
                KvErr_Format(KvExc_ValueError, "unsupported interpreter config .gil value '%s'", head);
                goto error;
            }
        }
    }
    {
        // Only unknown keys are still in the copy, so %R shows just those. An update with gil and
        // a misspelt allow_frk arrives here with extra equal to 1.
        Kv_ssize_t extra = KvDict_Size(copy);
        if (extra == 1) {
            KvErr_Format(KvExc_ValueError, "config dict has 1 extra item (%R)", copy);
            goto error;
        }
        if (extra > 1) {
            KvErr_Format(KvExc_ValueError, "config dict has %zd extra items (%R)", extra, copy);
            goto error;
        }
    }
    Kv_DECREF(copy);
    return 0;
error:
    Kv_DECREF(copy);
    return -1;
}

int _KvInterpreterConfig_InitFromDict(KvInterpreterConfig *config, KvObject *dict) KV_NOEXCEPT {
    if (!KvDict_Check(dict)) {
        KvErr_SetString(KvExc_TypeError, "dict expected");
        return -1;
    }
    return _KvInterpreterConfig_ReadDict(dict, config, 0);
}

int _KvInterpreterConfig_UpdateFromDict(KvInterpreterConfig *config, KvObject *dict) KV_NOEXCEPT {
    if (!KvDict_Check(dict)) {
        KvErr_SetString(KvExc_TypeError, "dict expected");
        return -1;
    }
    return _KvInterpreterConfig_ReadDict(dict, config, 1);
}

int _KvInterpreterConfig_InitFromState(KvInterpreterConfig *config, KvInterpreterState *interp) KV_NOEXCEPT {
    // A true switch keeps its flag's value, not 1: callers only test for non-zero.
    for (const kv::Switch &s : kv::kSwitches) config->*s.field = static_cast<int32_t>(interp->feature_flags & s.flag);
    // Yields 1 (shared) or 2 (own); the 0 that stands for default is not produced here.
    config->gil = interp->own_gil ? 2 : 1;
    return 0;
}

}  // extern "C"
