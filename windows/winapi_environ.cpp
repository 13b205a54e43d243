// windows/winapi_environ.cpp: the C runtime's environment entry call and
// SetEnvironmentVariableW over the host environment. Windows keeps variables whose names begin
// with "=" (the per-drive current directories, "=C:"); the host's setenv refuses any "=" in a
// name, so those entries are placed in the host's environment array directly, where getenv
// and the array's readers find them as usual.

#include "winapi.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <strings.h>

#include <string>

#include "winapi_utf8.h"

extern char **environ;

namespace kv::win {
namespace {

/// The array this file installed last; the host's own setenv copies out of any other.
char **ownArray = nullptr;

/// Entries replaced or removed here. A getenv result may still point into one, so the texts
/// stay for the process (as the host keeps the values its setenv replaced), reachable from
/// this list rather than lost.
struct Retired {
    Retired *next;
    char *text;
};
Retired *retired = nullptr;

void retire(char *text) noexcept {
    if (Retired *r = static_cast<Retired *>(malloc(sizeof(Retired)))) {
        *r = Retired{retired, text};
        retired = r;
    }
}

/// Index of the entry for the name (nameLength bytes, "=" included), or -1.
ptrdiff_t findEntry(const char *name, size_t nameLength) noexcept {
    for (ptrdiff_t i = 0; environ && environ[i]; ++i) {
        if (strncmp(environ[i], name, nameLength) == 0 && environ[i][nameLength] == '=') return i;
    }
    return -1;
}

/// Sets (entry given) or removes (entry null) the variable; 0, or -1 with ENOMEM.
int placeEntry(const char *name, size_t nameLength, char *entry) noexcept {
    ptrdiff_t at = findEntry(name, nameLength);
    size_t count = 0;
    while (environ && environ[count]) ++count;
    if (at >= 0) retire(environ[at]);
    if (at >= 0 && entry) {
        environ[at] = entry;
        return 0;
    }
    if (at < 0 && !entry) return 0;
    size_t newCount = entry ? count + 1 : count - 1;
    char **array = static_cast<char **>(malloc((newCount + 1) * sizeof(char *)));
    if (!array) {
        errno = ENOMEM;
        return -1;
    }
    size_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        if (static_cast<ptrdiff_t>(i) != at) array[out++] = environ[i];
    }
    if (entry) array[out++] = entry;
    array[out] = nullptr;
    char **previous = ownArray;
    environ = array;
    ownArray = array;
    free(previous);
    return 0;
}

/// Whether "NAME=value" is under `name`, in any letter case.
bool entryNamed(const char *entry, const char *name) noexcept {
    size_t n = strlen(name);
    return strncasecmp(entry, name, n) == 0 && entry[n] == '=';
}

}  // namespace

int crtPutenv(const char *utf8Entry) noexcept {
    const char *eq = utf8Entry[0] ? strchr(utf8Entry + 1, '=') : nullptr;
    if (!eq) {
        errno = EINVAL;
        return -1;
    }
    size_t nameLength = static_cast<size_t>(eq - utf8Entry);
    bool removing = eq[1] == '\0';
    if (utf8Entry[0] != '=') {
        char *name = strndup(utf8Entry, nameLength);
        if (!name) {
            errno = ENOMEM;
            return -1;
        }
        int rc = removing ? unsetenv(name) : setenv(name, eq + 1, 1);
        int saved = errno;
        free(name);
        errno = CrtErrnoFromHost(saved);
        return rc == 0 ? 0 : -1;
    }
    char *entry = nullptr;
    if (!removing && !(entry = strdup(utf8Entry))) {
        errno = ENOMEM;
        return -1;
    }
    if (placeEntry(utf8Entry, nameLength, entry) < 0) {
        free(entry);
        return -1;
    }
    return 0;
}

char *TakeEnvironmentEntry(const char *name) noexcept {
    size_t n = strlen(name);
    char *value = nullptr;
    std::string spelling;
    for (bool again = true; again;) {
        again = false;
        for (char **e = environ; e && *e; e++) {
            if (!entryNamed(*e, name)) continue;
            if (!value && strncmp(*e, name, n) == 0) value = strdup(*e + n + 1);
            spelling.assign(*e, n);
            unsetenv(spelling.c_str());   // the array changes: look again from its start
            again = true;
            break;
        }
    }
    return value;
}

char **EnvironmentWithEntry(char *const *base, const char *name, char *entry) noexcept {
    size_t n = 0;
    while (base && base[n]) n++;
    auto **items = static_cast<char **>(calloc(n + 2, sizeof(char *)));
    if (!items) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t out = 0;
    for (size_t i = 0; i < n; i++)
        if (!entryNamed(base[i], name)) items[out++] = base[i];
    if (entry) items[out++] = entry;
    return items;
}

BOOL SetEnvironmentVariableW(const Kv_wchar *name, const Kv_wchar *value) noexcept {
    bool named = name && name[0];
    for (size_t i = 1; named && name[i]; i++)
        if (name[i] == u'=') named = false;
    if (!named) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char *key = MallocUtf8(name, LoneSurrogate::HostByte);
    char *text = key && value ? MallocUtf8(value, LoneSurrogate::HostByte) : nullptr;
    int rc = -1;
    if (key && (text || !value)) {
        if (key[0] != '=') {
            rc = text ? setenv(key, text, 1) : unsetenv(key);
        } else {
            // The host refuses these names; the entry goes into the array as it is.
            size_t keyLength = strlen(key);
            char *entry = nullptr;
            if (text && (entry = static_cast<char *>(malloc(keyLength + strlen(text) + 2))))
                snprintf(entry, keyLength + strlen(text) + 2, "%s=%s", key, text);
            if (!text || entry) rc = placeEntry(key, keyLength, entry);
            if (rc < 0) free(entry);
        }
    }
    free(key);
    free(text);
    if (rc < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return 1;
}

}  // namespace kv::win
