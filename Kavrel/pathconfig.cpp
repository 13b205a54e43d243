// Kavrel/pathconfig.cpp: the process-wide path settings an embedding program may set
// before start-up and read afterwards, the first search-path entry derived from the
// command line, and the path-configuration report.
// The settings are unlocked: setters are for use before start-up, the update runs on the
// start-up thread, and getters hand out pointers valid until the next update.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kavrel.h"
#include "sysmodule.h"
#include "internal/fileutils.h"
#include "internal/initconfig.h"
#include "internal/pathconfig.h"
#include "internal/state.h"
#include "winapi.h"

namespace kv {
namespace {

// Holds the process-wide path strings and moves them to and from a KvConfig. Setters store private
// copies, _KvPathConfig_ApplyGlobals fills the unset fields of a configuration from them, and
// _KvPathConfig_UpdateGlobal later writes the finished configuration back and joins its search
// list into one string. Getters return the stored pointers themselves, so a later replacement
// frees what a caller still holds. Each string slot is either null or a malloc block owned by the
// struct. Deriving the first path entry and printing the report use only their arguments, not
// these settings.
struct PathSettings {
    Kv_wchar *program_full_path = nullptr;
    Kv_wchar *prefix = nullptr;
    Kv_wchar *exec_prefix = nullptr;
    Kv_wchar *stdlib_dir = nullptr;
    Kv_wchar *module_search_path = nullptr;       // set with Kv_SetPath
    // Joined by _KvPathConfig_UpdateGlobal from the configuration's list; Kv_GetPath returns it
    // only while module_search_path is null.
    Kv_wchar *calculated_module_search_path = nullptr;
    Kv_wchar *program_name = nullptr;
    Kv_wchar *home = nullptr;
    int32_t is_kavrel_build = 0;
} settings;

constexpr KvStatus ok() noexcept { return KvStatus{0, nullptr, nullptr, 0}; }
constexpr KvStatus fail(const char *origin, const char *message) noexcept {
    return KvStatus{1, origin, message, 0};
}

size_t wlen(const Kv_wchar *s) noexcept {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Copies the terminator too: a 3-unit text takes 4 units. The result is null when malloc fails,
// and otherwise belongs to the caller until replace() hands it to a slot.
Kv_wchar *wdup(const Kv_wchar *s) noexcept {
    size_t n = wlen(s);
    auto *copy = static_cast<Kv_wchar *>(std::malloc((n + 1) * sizeof(Kv_wchar)));
    if (copy) std::memcpy(copy, s, (n + 1) * sizeof(Kv_wchar));
    return copy;
}

// Takes ownership of value, which must be null or come from malloc. The old string is freed first,
// so callers duplicate their input before calling; that lets a setter accept a pointer that a
// getter returned from the same slot.
void replace(Kv_wchar **slot, Kv_wchar *value) noexcept {
    std::free(*slot);
    *slot = value;
}

const Kv_wchar kEmpty[] = {0};

// Stores a text into a configuration field the way KvConfig_SetString does.
KvStatus setConfigString(KvConfig *config, Kv_wchar **field, const Kv_wchar *value) noexcept {
    return KvConfig_SetString(config, field, value);
}

// A shorter w stops the loop at its terminator, which differs from the next ASCII character, and
// the final test rejects a longer one: "-mx" fails against "-m" because w[2] is 'x'.
bool equals(const Kv_wchar *w, const char *ascii) noexcept {
    size_t i = 0;
    for (; ascii[i]; i++)
        if (w[i] != static_cast<unsigned char>(ascii[i])) return false;
    return w[i] == 0;
}

void writeQuoted(const char *label, const Kv_wchar *value) noexcept {
    KvSys_WriteStderr("%s", label);
    if (!value) {
        KvSys_WriteStderr("(not set)\n");
        return;
    }
    KvSys_WriteStderr("'");
    for (size_t i = 0; value[i]; i++) {
        unsigned ch = value[i];
        if (ch == '\'')
            KvSys_WriteStderr("\\'");
        else if (ch >= 0x20 && ch <= 0x7e)
            KvSys_WriteStderr("%c", static_cast<int>(ch));
        else if (ch < 0x100)
            KvSys_WriteStderr("\\x%02x", ch);
        else
            KvSys_WriteStderr("\\u%04x", ch);
    }
    KvSys_WriteStderr("'\n");
}

}  // namespace
}  // namespace kv

extern "C" {

// Frees and nulls each slot through its address, so pointers handed out earlier become invalid. A
// new string field in PathSettings has to be added to this array as well, or it would survive the
// clearing.
void _KvPathConfig_ClearGlobal(void) KV_NOEXCEPT {
    kv::PathSettings &s = kv::settings;
    Kv_wchar **all[] = {&s.program_full_path, &s.prefix,       &s.exec_prefix, &s.stdlib_dir,
                        &s.module_search_path, &s.calculated_module_search_path, &s.program_name, &s.home};
    for (Kv_wchar **slot : all) kv::replace(slot, nullptr);
    s.is_kavrel_build = 0;
}

// Null drops all settings, including home and program name, not only the path. Otherwise the
// prefixes become empty and the standard library folder is taken from the home set at this moment;
// a home set afterwards does not change it.
void Kv_SetPath(const Kv_wchar *path) KV_NOEXCEPT {
    if (!path) {
        _KvPathConfig_ClearGlobal();
        return;
    }
    kv::PathSettings &s = kv::settings;
    // All four copies are made before the first slot is replaced, because path may point into a
    // slot that is about to be freed.
    Kv_wchar *prefix = kv::wdup(kv::kEmpty);
    Kv_wchar *execPrefix = kv::wdup(kv::kEmpty);
    Kv_wchar *stdlib = kv::wdup(s.home ? s.home : kv::kEmpty);
    Kv_wchar *searchPath = kv::wdup(path);
    if (!prefix || !execPrefix || !stdlib || !searchPath) _Kv_FatalErrorFunc("Kv_SetPath", "out of memory");
    kv::replace(&s.prefix, prefix);
    kv::replace(&s.exec_prefix, execPrefix);
    kv::replace(&s.stdlib_dir, stdlib);
    kv::replace(&s.module_search_path, searchPath);
    kv::replace(&s.calculated_module_search_path, nullptr);
}

// An empty text counts as null and unsets the home, so _KvPathConfig_ApplyGlobals then leaves the
// configuration's own field alone.
void Kv_SetKavrelHome(const Kv_wchar *home) KV_NOEXCEPT {
    if (!home || !home[0]) {
        kv::replace(&kv::settings.home, nullptr);
        return;
    }
    Kv_wchar *copy = kv::wdup(home);
    if (!copy) _Kv_FatalErrorFunc("Kv_SetKavrelHome", "out of memory");
    kv::replace(&kv::settings.home, copy);
}

void Kv_SetProgramName(const Kv_wchar *name) KV_NOEXCEPT {
    if (!name || !name[0]) {
        kv::replace(&kv::settings.program_name, nullptr);
        return;
    }
    Kv_wchar *copy = kv::wdup(name);
    if (!copy) _Kv_FatalErrorFunc("Kv_SetProgramName", "out of memory");
    kv::replace(&kv::settings.program_name, copy);
}

// A path set explicitly wins over the calculated one; the result is null when neither exists.
Kv_wchar *Kv_GetPath(void) KV_NOEXCEPT {
    return kv::settings.module_search_path ? kv::settings.module_search_path
                                           : kv::settings.calculated_module_search_path;
}
// Kv_SetPath without a home stores an empty string here, which is reported as null like a folder
// never set.
Kv_wchar *_Kv_GetStdlibDir(void) KV_NOEXCEPT {
    Kv_wchar *s = kv::settings.stdlib_dir;
    return s && s[0] ? s : nullptr;
}
Kv_wchar *Kv_GetPrefix(void) KV_NOEXCEPT { return kv::settings.prefix; }
Kv_wchar *Kv_GetExecPrefix(void) KV_NOEXCEPT { return kv::settings.exec_prefix; }
Kv_wchar *Kv_GetProgramFullPath(void) KV_NOEXCEPT { return kv::settings.program_full_path; }
Kv_wchar *Kv_GetKavrelHome(void) KV_NOEXCEPT { return kv::settings.home; }
Kv_wchar *Kv_GetProgramName(void) KV_NOEXCEPT { return kv::settings.program_name; }
const Kv_wchar *_KvPathConfig_GetSetPath(void) KV_NOEXCEPT { return kv::settings.module_search_path; }

// Settings only fill gaps: a field that already has a value wins. The test is for null, not for
// empty text, so the empty prefixes left by Kv_SetPath are passed on. A failure returns at once
// and leaves the fields filled so far in place. The search path is not handled here;
// _KvPathConfig_GetSetPath gives access to it.
KvStatus _KvPathConfig_ApplyGlobals(KvConfig *config) KV_NOEXCEPT {
    kv::PathSettings &s = kv::settings;
    struct Pair {
        const Kv_wchar *setting;
        Kv_wchar **field;
    } const pairs[] = {{s.prefix, &config->prefix},           {s.exec_prefix, &config->exec_prefix},
                       {s.stdlib_dir, &config->stdlib_dir},   {s.program_name, &config->program_name},
                       {s.home, &config->home},               {s.program_full_path, &config->executable}};
    for (const Pair &p : pairs) {
        if (!p.setting || *p.field) continue;
        KvStatus st = kv::setConfigString(config, p.field, p.setting);
        if (st.kind != 0) return st;
    }
    // Replaces only an undecided or zero value: -1 in the configuration becomes the stored 0,
    // while a 1 stays.
    if (s.is_kavrel_build >= 0 && config->_is_kavrel_build < 1) config->_is_kavrel_build = s.is_kavrel_build;
    return kv::ok();
}

// The reverse of _KvPathConfig_ApplyGlobals. A null configuration value keeps the old setting. On
// an allocation failure the slots already replaced keep their new values, so a failed call may
// leave a mixture.
KvStatus _KvPathConfig_UpdateGlobal(const KvConfig *config) KV_NOEXCEPT {
    kv::PathSettings &s = kv::settings;
    struct Pair {
        Kv_wchar **setting;
        const Kv_wchar *value;
    } const pairs[] = {{&s.prefix, config->prefix},           {&s.exec_prefix, config->exec_prefix},
                       {&s.stdlib_dir, config->stdlib_dir},   {&s.program_name, config->program_name},
                       {&s.home, config->home},               {&s.program_full_path, config->executable}};
    for (const Pair &p : pairs) {
        if (!p.value) continue;
        Kv_wchar *copy = kv::wdup(p.value);
        if (!copy) return kv::fail("_KvPathConfig_UpdateGlobal", "memory allocation failed");
        kv::replace(p.setting, copy);
    }
    if (config->_is_kavrel_build > 0) s.is_kavrel_build = config->_is_kavrel_build;
    // The explicit path is dropped too, otherwise Kv_GetPath would go on preferring it to the list
    // joined below.
    kv::replace(&s.module_search_path, nullptr);
    kv::replace(&s.calculated_module_search_path, nullptr);
    // One unit for the terminator plus each entry with a separator. For "A:\x" and "B" that is 1 +
    // 5 + 2 = 8 units; the copy loop fills 7, and trimming leaves "A:\x;B" with its terminator at
    // index 6.
    size_t total = 1;
    const KvWideStringList &list = config->module_search_paths;
    for (Kv_ssize_t i = 0; i < list.count; i++) total += kv::wlen(list.entries[i]) + 1;
    auto *joined = static_cast<Kv_wchar *>(std::malloc(total * sizeof(Kv_wchar)));
    if (!joined) return kv::fail("_KvPathConfig_UpdateGlobal", "memory allocation failed");
    size_t at = 0;
    for (Kv_ssize_t i = 0; i < list.count; i++) {
        size_t n = kv::wlen(list.entries[i]);
        std::memcpy(joined + at, list.entries[i], n * sizeof(Kv_wchar));
        at += n;
        joined[at++] = ';';
    }
    while (at > 0 && joined[at - 1] == ';') at--;
    // Separators at the end are gone by now, including those of empty last entries. An empty list
    // gives an empty string, not null.
    joined[at] = 0;
    s.calculated_module_search_path = joined;
    return kv::ok();
}

// Returns 1 with a string object in *entry, 0 when there is no entry, and -1 when the string
// cannot be created; *entry is null in the last two cases. With "-c", or a script without any
// folder part, the entry is an empty string and the result is still 1.
int _KvPathConfig_FirstPathEntry(const KvWideStringList *argv, KvObject **entry) KV_NOEXCEPT {
    *entry = nullptr;
    if (argv->count < 1) return 0;
    const Kv_wchar *arg0 = argv->entries[0];
    std::u16string result;
    // Full paths come in the platform's notation (the host file system is drive C:).
    if (kv::equals(arg0, "-m")) {
        // The working folder in the classic 260-unit buffer: a deeper one does not fit, and
        // then there is no entry at all.
        Kv_wchar cwd[260];
        // On success the count leaves out the terminator, so it is the exact length for assign();
        // when the buffer is too small it is the size needed, and 0 means failure.
        DWORD n = kv::win::GetCurrentDirectoryW(260, cwd);
        if (n == 0 || n >= 260) return 0;
        result.assign(cwd, n);
    } else if (!kv::equals(arg0, "-c")) {
        // The system's full-path service first: it turns every "/" into a backslash and
        // resolves "." and "..", so the split below meets only backslashes. A name longer
        // than the classic buffer gets the room the service asks for.
        std::u16string script = arg0;
        if (!script.empty()) {
            std::u16string full(260, u'\0');
            DWORD n = kv::win::GetFullPathNameW(arg0, static_cast<DWORD>(full.size()), full.data(), nullptr);
            // A count that reaches the buffer size is the room needed, terminator included: a
            // 300-unit path reports 301, and the second call then returns 300. If that call fails
            // or still does not fit, script keeps the raw argument.
            if (n >= full.size()) {
                full.assign(n, u'\0');
                n = kv::win::GetFullPathNameW(arg0, static_cast<DWORD>(full.size()), full.data(), nullptr);
            }
            if (n > 0 && n < full.size()) script.assign(full.data(), n);
        }
        // Takes whichever separator comes last. Slashes matter when the full-path call failed and
        // the raw text is split: in "a\b/c" the backslash is at 1 and the slash at 3, giving
        // "a\b".
        size_t sep = script.rfind(u'\\');
        size_t slash = script.rfind(u'/');
        if (slash != std::u16string::npos && (sep == std::u16string::npos || slash > sep)) sep = slash;
        if (sep != std::u16string::npos) {
            // A drive root or a leading separator keeps its separator.
            bool keep = sep == 0 || script[sep - 1] == u':';
            // "C:\a\run" splits at 4 into "C:\a", but "C:\run" splits at 2 after a colon and keeps
            // "C:\", since "C:" alone would mean the current folder of that drive.
            result = script.substr(0, keep ? sep + 1 : sep);
        }
    }
    KvObject *s = KvUnicode_FromWideChar(result.data(), static_cast<Kv_ssize_t>(result.size()));
    if (!s) return -1;
    *entry = s;
    return 1;
}

void _Kv_PrintPathConfigReport(KvThreadState *tstate) KV_NOEXCEPT {
    // A pending exception is set aside, since the lookups and object formatting below may raise or
    // clear errors of their own.
    KvObject *exc = KvErr_GetRaisedException();
    const KvConfig *c = &tstate->interp->config;
    KvSys_WriteStderr("Kavrel path configuration:\n");
    kv::writeQuoted("  KAVRELHOME = ", c->home);
    kv::writeQuoted("  KAVRELPATH = ", c->kavrelpath_env);
    kv::writeQuoted("  program name = ", c->program_name);
    KvSys_WriteStderr("  isolated = %i\n", c->isolated);
    KvSys_WriteStderr("  environment = %i\n", c->use_environment);
    KvSys_WriteStderr("  user site = %i\n", c->user_site_directory);
    KvSys_WriteStderr("  safe_path = %i\n", c->safe_path);
    KvSys_WriteStderr("  import site = %i\n", c->site_import);
    KvSys_WriteStderr("  is in build tree = %i\n", c->_is_kavrel_build);
    kv::writeQuoted("  stdlib dir = ", c->stdlib_dir);
    kv::writeQuoted("  sys.path[0] = ", c->sys_path_0);
    KvObject *sysdict = tstate->interp->sysdict;
    for (const char *name : {"_base_executable", "base_prefix", "base_exec_prefix", "platlibdir", "executable",
                             "prefix", "exec_prefix"}) {
        // The sys dictionary may not exist yet when start-up fails early; each name is then
        // reported as not set and the path list is left out.
        KvObject *v = sysdict ? KvDict_GetItemString(sysdict, name) : nullptr;
        if (v)
            KvSys_FormatStderr("  sys.%s = %A\n", name, v);
        else
            KvSys_WriteStderr("  sys.%s = (not set)\n", name);
    }
    KvObject *path = sysdict ? KvDict_GetItemString(sysdict, "path") : nullptr;
    if (path && KvList_Check(path)) {
        KvSys_WriteStderr("  sys.path = [\n");
        // The size is read again each round, as formatting an entry can run code that changes the
        // list.
        for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(path); i++)
            KvSys_FormatStderr("    %A,\n", KvList_GET_ITEM(path, i));
        KvSys_WriteStderr("  ]\n");
    }
    // Errors raised while reporting are dropped before the caller's exception is put back.
    KvErr_Clear();
    KvErr_SetRaisedException(exc);
}

}  // extern "C"
