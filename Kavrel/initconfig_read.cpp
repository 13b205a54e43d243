// Kavrel/initconfig_read.cpp: reading the configuration: the option scanner, the command
// line, the warning options, and applying the result to the C streams and the process.
// Reading is repeatable: every step fills only what is still unset, and parse_argv 2 keeps
// a second reading from parsing the arguments again.

#include "initconfig_impl.h"

#include <climits>
#include <unistd.h>

#include "Kavrel.h"
#include "internal/fileutils.h"
#include "internal/state.h"
#include "internal/sysmodule.h"

#include "internal/pathconfig.h"

namespace kv::config {

// Builds a configuration from the command line, options queued in sys and the runtime's
// pre-configuration, then applies it to the C streams and the runtime. _KvConfig_Read settles the
// basic defaults, records the original arguments, runs the pre-scan, parses the arguments, merges
// the warning options and finally hands over to the environment and -X step. The parser pulls one
// option at a time from a scanner that keeps its position in a KvOptionScanner. _KvConfig_Write
// comes after a reading and keeps its own copy of the original arguments, which Kv_GetArgcArgv
// lends out until they are replaced or cleared.
void putWide(FILE *stream, const Kv_wchar *w) noexcept {
    for (; *w; ++w) {
        uint32_t c = *w;
        // Reading w[1] is within bounds because *w is not the terminator, and a terminator there
        // fails the range test. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written as F0 9F 98 80. The extra step consumes the low half, which would otherwise
        // print as a question mark.
        if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[1] - 0xDC00);
            ++w;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        if (c < 0x80) {
            std::fputc(static_cast<int>(c), stream);
        } else if (c < 0x800) {
            std::fputc(static_cast<int>(0xC0 | (c >> 6)), stream);
            std::fputc(static_cast<int>(0x80 | (c & 0x3F)), stream);
        } else if (c < 0x10000) {
            std::fputc(static_cast<int>(0xE0 | (c >> 12)), stream);
            std::fputc(static_cast<int>(0x80 | ((c >> 6) & 0x3F)), stream);
            std::fputc(static_cast<int>(0x80 | (c & 0x3F)), stream);
        } else {
            std::fputc(static_cast<int>(0xF0 | (c >> 18)), stream);
            std::fputc(static_cast<int>(0x80 | ((c >> 12) & 0x3F)), stream);
            std::fputc(static_cast<int>(0x80 | ((c >> 6) & 0x3F)), stream);
            std::fputc(static_cast<int>(0x80 | (c & 0x3F)), stream);
        }
    }
}

}  // namespace kv::config

using namespace kv::config;

namespace {

constexpr Kv_wchar kEmptyText[1] = {0};
// A colon after a letter means that the option takes an argument, as for c, m, W and X.
constexpr const char kShortOptions[] = "bBc:dEhiIm:OPqRsStuvVW:xX:?";

// The codes 1 to 4 are returned in place of an option letter and cannot collide with one, since
// letters have larger character values.
struct LongOption {
    const char *name;
    bool hasArgument;
    int code;
};
constexpr LongOption kLongOptions[] = {
    {"check-hash-based-kvcs", true, 1},
    {"help-all", false, 2},
    {"help-env", false, 3},
    {"help-xoptions", false, 4},
};

// The saved orig_argv of the last write, allocated with the C library.
int gSavedArgc = 0;
Kv_wchar **gSavedArgv = nullptr;

// Takes the count as a parameter so that _KvConfig_Write can also drop a half-built array, of
// which only the first argc texts exist.
void freeSavedArgs(int argc, Kv_wchar **argv) noexcept {
    for (int i = 0; i < argc; ++i) std::free(argv[i]);
    std::free(argv);
}

void reportOption(const KvOptionScanner *s, const char *before, const Kv_wchar *text, size_t len,
                  const char *after) noexcept {
    if (!s->report_errors) return;
    std::fputs(before, stderr);
    for (size_t i = 0; i < len; ++i) {
        // putWide needs terminated text, but callers may pass a single unit with nothing behind
        // it, so each unit gets its own terminator.
        Kv_wchar one[2] = {text[i], 0};
        putWide(stderr, one);
    }
    std::fputs(after, stderr);
}

// Pre-initialisation through start-up when it is in the library.
KvStatus preInitialize(const KvConfig *config) noexcept {
    return _KvConfig_PreInitialize(config, nullptr);
}

// Brings in the settings that must be known before the real parse. The pre-scan gets the arguments
// only with parse_argv 1. Its -X list has to reach config->xoptions here, because the option
// readers search that list later.
KvStatus coreReadPrecmdline(KvConfig *config, KvCmdlinePrescan *prescan) noexcept {
    if (config->parse_argv == 1 && _KvWideStringList_Duplicate(&prescan->argv, &config->argv) < 0)
        return noMemory("core_read_precmdline");
    KvPreConfig pre = _KvRuntime.preconfig;
    _KvPreConfig_GetConfig(&pre, config);
    KvStatus s = _KvCmdlinePrescan_Read(prescan, &pre);
    if (failed(s)) return s;
    s = _KvWideStringList_AppendAll(&config->xoptions, &prescan->xoptions);
    if (failed(s)) return s;
    config->isolated = prescan->isolated;
    config->use_environment = prescan->use_environment;
    config->dev_mode = prescan->dev_mode;
    // An embedding program's own 1 stays: the pre-scan only ever adds the warning.
    if (prescan->warn_default_encoding) config->warn_default_encoding = 1;
    return ok();
}

// The first request wins; 0 means that none is pending.
void setDeferred(KvConfig *config, int code) noexcept {
    if (config->_deferred_cmdline_option == 0) config->_deferred_cmdline_option = code;
}

KvStatus parseCmdline(KvConfig *config, KvWideStringList *warnings, Kv_ssize_t *optIndex,
                      int *programOption) noexcept {
    *programOption = 0;
    constexpr const char *kOrigin = "config_parse_cmdline";
    KvOptionScanner scanner;
    _Kv_InitOptionScanner(&scanner, config->argv.count, config->argv.entries, 1);
    int printVersion = 0;
    bool deferred = false;
    for (;;) {
        int c = _Kv_ScanOption(&scanner);
        if (c == -1) break;
        // Ends option parsing, since what follows the argument belongs to the program. A command
        // or module set by the embedding program is kept, but programOption is still reported so
        // that argv gets its "-c" or "-m".
        if (c == 'c' || c == 'm') {
            Kv_wchar **field = c == 'c' ? &config->run_command : &config->run_module;
            if (!*field) {
                const Kv_wchar *arg = scanner.option_argument;
                size_t n = wlen(arg);
                size_t extra = c == 'c' ? 1 : 0;  // -c text runs as a program: end it with a newline
                // For -c pass, n is 4 and extra is 1, so six units hold the text, the newline and
                // the terminator.
                auto *copy = static_cast<Kv_wchar *>(KvMem_RawMalloc((n + extra + 1) * sizeof(Kv_wchar)));
                if (!copy) return noMemory(kOrigin);
                std::memcpy(copy, arg, n * sizeof(Kv_wchar));
                if (extra) copy[n] = '\n';
                copy[n + extra] = 0;
                *field = copy;
            }
            *programOption = c;
            break;
        }
        switch (c) {
        case 'b': config->bytes_warning++; break;
        case 'B': config->write_bytecode = 0; break;
        case 'd': config->parser_debug++; break;
        // The effects of -E, -I and -X were already copied in by coreReadPrecmdline; -t is
        // accepted and does nothing.
        case 'E': case 'I': case 'X': case 't': break;
        case 'h': case '?': setDeferred(config, c); deferred = true; break;
        case 'i': config->inspect++; config->interactive++; break;
        case 'O': config->optimization_level++; break;
        case 'P': config->safe_path = 1; break;
        case 'q': config->quiet++; break;
        // 0 also keeps KAVRELHASHSEED from being read later, as that happens only while the field
        // is negative.
        case 'R': config->use_hash_seed = 0; break;
        case 's': config->user_site_directory = 0; break;
        case 'S': config->site_import = 0; break;
        case 'u': config->buffered_stdio = 0; break;
        case 'v': config->verbose++; break;
        // Only counted here, so that a later -h or an invalid option can still take over. After
        // the loop, -V gives the code 'V' and -VV gives 'W'.
        case 'V': printVersion++; break;
        case 'W': {
            KvStatus s = KvWideStringList_Append(warnings, scanner.option_argument);
            if (failed(s)) return s;
            break;
        }
        case 'x': config->skip_source_first_line = 1; break;
        case 1: {
            const Kv_wchar *arg = scanner.option_argument;
            if (wequalAscii(arg, "always") || wequalAscii(arg, "never") || wequalAscii(arg, "default")) {
                KvStatus s = setString(config, &config->check_hash_kvcs_mode, arg);
                if (failed(s)) return s;
            } else {
                setDeferred(config, 1);
                deferred = true;
            }
            break;
        }
        case 2: case 3: case 4: setDeferred(config, c); deferred = true; break;
        default: setDeferred(config, '_'); deferred = true; break;
        }
        if (deferred) break;
    }
    if (!deferred && printVersion) setDeferred(config, printVersion == 1 ? 'V' : 'W');

    // For "kv -c pass a" next_index is 3 and index becomes 2, so the new argv starts at "pass".
    // For "kv -cpass a" it goes from 2 to 1 and starts at "-cpass"; either way that entry is the
    // one updateArgv overwrites. For "kv -v x.kv a" index stays 2, and x.kv becomes both
    // run_filename and argv[0].
    Kv_ssize_t index = scanner.next_index;
    if (*programOption) {
        index -= 1;  // the option's argument becomes argv[0], later replaced by "-c" or "-m"
    } else if (index < config->argv.count && !wequalAscii(config->argv.entries[index], "-") && !config->run_filename) {
        config->run_filename = wdupRaw(config->argv.entries[index]);
        if (!config->run_filename) return noMemory(kOrigin);
    }
    *optIndex = index;
    return ok();
}

}  // namespace

extern "C" {

// Scanning starts at 1 because entry 0 is the program name. The scanner only borrows the argument
// vector, and option_argument points into it, so callers must copy what they keep before argv is
// released.
void _Kv_InitOptionScanner(KvOptionScanner *s, Kv_ssize_t argc, Kv_wchar *const *argv, int report_errors) noexcept {
    s->report_errors = report_errors;
    s->next_index = 1;
    s->option_argument = nullptr;
    s->cluster_rest = kEmptyText;
    s->arg_count = argc;
    s->arg_vector = argv;
}

// Returns an option letter, a long option's code, '_' for an error it has reported, or -1 at the
// end. Afterwards next_index names the first argument that was not consumed.
int _Kv_ScanOption(KvOptionScanner *s) noexcept {
    s->option_argument = nullptr;
    Kv_wchar c;
    if (s->cluster_rest && *s->cluster_rest) {
        c = *s->cluster_rest++;
    } else {
        if (s->next_index >= s->arg_count) return -1;
        const Kv_wchar *arg = s->arg_vector[s->next_index];
        if (wequalAscii(arg, "/?")) {
            s->next_index++;
            return 'h';
        }
        // A plain word or a lone "-" ends the options without being consumed, so next_index still
        // points at it. "--" below is consumed, and next_index points behind it.
        if (arg[0] != '-' || arg[1] == 0) return -1;
        if (wequalAscii(arg, "--")) {
            s->next_index++;
            return -1;
        }
        if (wequalAscii(arg, "--help")) {
            s->next_index++;
            return 'h';
        }
        if (wequalAscii(arg, "--version")) {
            s->next_index++;
            return 'V';
        }
        s->next_index++;
        c = arg[1];
        // The rest of the word is kept for the next calls: "-Oq" returns 'O' now and 'q' next
        // time, without moving next_index again.
        s->cluster_rest = arg + 2;
        if (c == '-') {
            const Kv_wchar *name = arg + 2;
            // Emptied so that the letters of a long name are not taken for a cluster of short
            // options on the next call.
            s->cluster_rest = kEmptyText;
            for (const LongOption &opt : kLongOptions) {
                // Names must match in full, so a form such as --help-all=1 is invalid and an
                // argument has to be the next word.
                if (!wequalAscii(name, opt.name)) continue;
                if (!opt.hasArgument) return opt.code;
                if (s->next_index >= s->arg_count) {
                    reportOption(s, "Argument expected for the ", arg, wlen(arg), " options\n");
                    return '_';
                }
                s->option_argument = s->arg_vector[s->next_index++];
                return opt.code;
            }
            reportOption(s, "Invalid option '", arg, wlen(arg), "'\n");
            return '_';
        }
    }
    // The colon is excluded because in the table it is a marker, not an option. The limit of 0x80
    // keeps the cast exact: U+0162 cut down to a byte would pass for 'b'. strchr also finds the
    // terminating zero, hence the separate test for c == 0.
    const char *spec = (c != ':' && c < 0x80) ? std::strchr(kShortOptions, static_cast<char>(c)) : nullptr;
    if (!spec || c == 0) {
        reportOption(s, "Invalid option '-", &c, 1, "'\n");
        return '_';
    }
    if (spec[1] != ':') return c;
    // In "-Wignore" the rest of the word is the argument, and "-vcpass" gives 'v' and then 'c'
    // with "pass". Otherwise the next word is taken, even if it starts with a dash.
    if (*s->cluster_rest) {
        s->option_argument = s->cluster_rest;
        s->cluster_rest = kEmptyText;
        return c;
    }
    if (s->next_index >= s->arg_count) {
        reportOption(s, "Argument expected for the -", &c, 1, " option\n");
        return '_';
    }
    s->option_argument = s->arg_vector[s->next_index++];
    return c;
}

}  // extern "C"

namespace {

// The script's full name in the platform's notation ("C:\dir\x.kv", the host file system
// being drive C:), so that __file__, tracebacks and the imported modules' names agree.
KvStatus runFilenameAbspath(KvConfig *config) noexcept {
    if (!config->run_filename) return ok();
    Kv_wchar *abs = nullptr;
    if (_Kv_AbsolutePath(config->run_filename, &abs) < 0) return ok();  // the name stays as given
    // A successful call that leaves abs null is treated as lack of memory, unlike a failed one,
    // which is not an error.
    if (!abs) return noMemory("config_run_filename_abspath");
    KvMem_RawFree(config->run_filename);
    config->run_filename = abs;
    return ok();
}

// Replaces argv by the part from index on. The new list is completed before the old one is
// released, so a failure leaves argv intact. tail is only a view into argv and must not be
// released. With nothing left, as for "kv" alone, the result is one empty text.
KvStatus updateArgv(KvConfig *config, Kv_ssize_t index, int programOption) noexcept {
    KvWideStringList rest{0, nullptr};
    if (index < config->argv.count) {
        KvWideStringList tail{config->argv.count - index, config->argv.entries + index};
        if (_KvWideStringList_Duplicate(&rest, &tail) < 0) return noMemory("config_update_argv");
    } else if (failed(KvWideStringList_Append(&rest, kEmptyText))) {
        return noMemory("config_update_argv");
    }
    if (programOption) {
        const Kv_wchar opt[3] = {'-', static_cast<Kv_wchar>(programOption), 0};
        // The replacement is made before entry 0 is freed, so on failure the list is still whole
        // and can be released.
        Kv_wchar *copy = wdupRaw(opt);
        if (!copy) {
            _KvWideStringList_Release(&rest);
            return noMemory("config_update_argv");
        }
        KvMem_RawFree(rest.entries[0]);
        rest.entries[0] = copy;
    }
    _KvWideStringList_Release(&config->argv);
    config->argv = rest;
    return ok();
}

// Copies the texts of a detached pending-option list of sys and frees the list.
KvStatus takePending(KvPreinitEntry *(*take)(void), KvWideStringList *out) noexcept {
    KvPreinitEntry *head = take();
    KvStatus s = ok();
    // Stops at the first failed append, but the whole detached list is freed below in either case,
    // so a queued option is handed over once at most.
    for (KvPreinitEntry *e = head; e && !failed(s); e = e->next) s = KvWideStringList_Append(out, e->value);
    if (head) _KvSys_FreePreinitEntries(head);
    return s;
}

}  // namespace

extern "C" {

KvStatus _KvConfig_EnvWarnOptions(KvConfig *config, KvWideStringList *warnoptions) noexcept {
    KvStatus s = preInitialize(config);
    if (failed(s)) return s;
    int noMem = 0;
    Kv_wchar *env = getEnvWide(config->use_environment, "KAVRELWARNINGS", &noMem);
    if (noMem) return noMemory("KvConfig_SetString");
    if (!env) return ok();
    Kv_wchar *start = env;
    for (Kv_wchar *p = env;; ++p) {
        if (*p != ',' && *p != 0) continue;
        // The end must be noted before the comma is overwritten with a terminator, or the first
        // piece would look like the last. Empty pieces are dropped: "a,,b" gives "a" and "b".
        bool end = *p == 0;
        *p = 0;
        if (*start) {
            s = KvWideStringList_Append(warnoptions, start);
            if (failed(s)) break;
        }
        if (end) break;
        start = p + 1;
    }
    KvMem_RawFree(env);
    return s;
}

// Skips what is in either list already. config->warnoptions has to be checked too, because
// _KvConfig_BuildWarnOptions appends it behind these options at the end.
KvStatus _KvConfig_MergeWarnOptions(KvConfig *config, KvWideStringList *options,
                                    const KvWideStringList *add) noexcept {
    for (Kv_ssize_t i = 0; i < add->count; ++i) {
        const Kv_wchar *item = add->entries[i];
        if (_KvWideStringList_Contains(&config->warnoptions, item) || _KvWideStringList_Contains(options, item))
            continue;
        KvStatus s = KvWideStringList_Append(options, item);
        if (failed(s)) return s;
    }
    return ok();
}

// Fixes the order of the sources: development default, variable, command line, bytes warning, sys,
// and last what the configuration already held. With dev_mode 1, KAVRELWARNINGS=ignore, -W error
// and -b the list is default, ignore, error, default::BytesWarning. It is built aside and swapped
// in only when complete, so a failure leaves config->warnoptions unchanged.
KvStatus _KvConfig_BuildWarnOptions(KvConfig *config, const KvWideStringList *cmdline,
                                    const KvWideStringList *env, const KvWideStringList *sys) noexcept {
    static const Kv_wchar kDefault[] = {'d', 'e', 'f', 'a', 'u', 'l', 't', 0};
    KvWideStringList options{0, nullptr};
    KvStatus s = ok();
    if (config->dev_mode == 1 && !_KvWideStringList_Contains(&config->warnoptions, kDefault))
        s = KvWideStringList_Append(&options, kDefault);
    if (!failed(s)) s = _KvConfig_MergeWarnOptions(config, &options, env);
    if (!failed(s)) s = _KvConfig_MergeWarnOptions(config, &options, cmdline);
    if (!failed(s) && config->bytes_warning > 0) {
        Kv_wchar *bytesWarn = widenRaw(config->bytes_warning == 1 ? "default::BytesWarning" : "error::BytesWarning");
        if (!bytesWarn) {
            s = noMemory("_KvConfig_BuildWarnOptions");
        } else {
            KvWideStringList one{1, &bytesWarn};
            s = _KvConfig_MergeWarnOptions(config, &options, &one);
            KvMem_RawFree(bytesWarn);
        }
    }
    if (!failed(s)) s = _KvConfig_MergeWarnOptions(config, &options, sys);
    if (!failed(s)) s = _KvWideStringList_AppendAll(&options, &config->warnoptions);
    if (failed(s)) {
        _KvWideStringList_Release(&options);
        return s;
    }
    _KvWideStringList_Release(&config->warnoptions);
    config->warnoptions = options;
    return ok();
}

// The script name is made absolute even when nothing is parsed, because an embedding program may
// have set it. The three warning lists are gathered separately since their final order differs
// from the order of reading, and all are released on every path.
KvStatus _KvConfig_ReadCommandLine(KvConfig *config) noexcept {
    if (config->parse_argv < 0) config->parse_argv = 1;
    KvWideStringList cmdline{0, nullptr}, env{0, nullptr}, sys{0, nullptr};
    KvStatus s = ok();
    if (config->parse_argv == 1) {
        Kv_ssize_t index = 0;
        int programOption = 0;
        s = parseCmdline(config, &cmdline, &index, &programOption);
        if (!failed(s)) s = runFilenameAbspath(config);
        if (!failed(s)) s = updateArgv(config, index, programOption);
    } else {
        s = runFilenameAbspath(config);
    }
    if (!failed(s) && config->use_environment == 1) s = _KvConfig_EnvWarnOptions(config, &env);
    if (!failed(s)) s = takePending(_KvSys_TakePreinitWarnOptions, &sys);
    if (!failed(s)) s = _KvConfig_BuildWarnOptions(config, &cmdline, &env, &sys);
    _KvWideStringList_Release(&cmdline);
    _KvWideStringList_Release(&env);
    _KvWideStringList_Release(&sys);
    return s;
}

KvStatus _KvConfig_Read(KvConfig *config) noexcept {
    KvStatus s = preInitialize(config);
    if (failed(s)) return s;
    const KvPreConfig &pre = _KvRuntime.preconfig;
    if (config->isolated < 0) config->isolated = pre.isolated;
    if (config->use_environment < 0) config->use_environment = pre.use_environment;
    if (config->dev_mode < 0) config->dev_mode = pre.dev_mode;

    // These must leave their negative "unset" value before parseCmdline counts upwards: from -1, a
    // single -v would end at 0. Settings that later readers test for being negative, such as
    // tracemalloc, are left out so that their variables and options still get a look.
    for (int32_t *f : {&config->bytes_warning, &config->inspect, &config->interactive, &config->optimization_level,
                       &config->parser_debug, &config->quiet, &config->use_environment, &config->verbose,
                       &config->isolated, &config->legacy_windows_stdio})
        if (*f < 0) *f = 0;
    for (int32_t *f : {&config->write_bytecode, &config->buffered_stdio, &config->pathconfig_warnings,
                       &config->site_import, &config->user_site_directory})
        if (*f < 0) *f = 1;

    // A list holding one empty text is what a reading makes of no arguments at all, so it is not
    // recorded as an original command line. The copy has to come before argv is cut down to the
    // program's part.
    bool argvIsEmptyText = config->argv.count == 1 && config->argv.entries[0][0] == 0;
    if (config->orig_argv.count == 0 && !argvIsEmptyText &&
        _KvWideStringList_Duplicate(&config->orig_argv, &config->argv) < 0)
        return noMemory("_KvConfig_Read");

    KvCmdlinePrescan prescan;
    _KvCmdlinePrescan_Init(&prescan);
    s = coreReadPrecmdline(config, &prescan);
    // Isolation overrides what the caller asked for. It has to be applied before the next step,
    // which would otherwise already read KAVRELWARNINGS.
    if (!failed(s) && config->isolated == 1) {
        config->safe_path = 1;
        config->use_environment = 0;
        config->user_site_directory = 0;
    }
    if (!failed(s)) s = _KvConfig_ReadCommandLine(config);
    // Options queued in sys must join the list before _KvConfig_ResolveOptions searches it.
    if (!failed(s)) s = takePending(_KvSys_TakePreinitXOptions, &config->xoptions);
    if (!failed(s)) s = _KvConfig_ResolveOptions(config);
    _KvCmdlinePrescan_Clear(&prescan);
    return s;
}

KvStatus KvConfig_Read(KvConfig *config) noexcept { return _KvConfig_Read(config); }

// A failed path calculation ends the call before the frozen-module setting is read.
KvStatus _KvConfig_InitImportSettings(KvConfig *config, int compute_path_config) noexcept {
    KvStatus s = _KvPathConfig_Calculate(config, compute_path_config);
    if (failed(s)) return s;
    return _KvConfig_InitFrozenModules(config);
}

KvStatus _KvConfig_Write(const KvConfig *config, KvProcessRuntime *runtime) noexcept {
    if (config->configure_c_stdio == 1) {
        // The standard descriptors need no change of mode here (a parent may hand them over in
        // text mode, but their file objects set binary as they open). Buffering is what can
        // change.
        if (config->buffered_stdio == 0) {
            std::setvbuf(stdin, nullptr, _IONBF, 512);
            std::setvbuf(stdout, nullptr, _IONBF, 512);
            std::setvbuf(stderr, nullptr, _IONBF, 512);
        } else if (config->interactive == 1) {
            std::setvbuf(stdout, nullptr, _IONBF, 512);
        }
    }
    // Carries the final values back, since the command line may have changed what
    // pre-initialisation assumed.
    if (runtime) {
        runtime->preconfig.isolated = config->isolated;
        runtime->preconfig.use_environment = config->use_environment;
        runtime->preconfig.dev_mode = config->dev_mode;
    }

    const KvWideStringList &orig = config->orig_argv;
    // The saved count is an int, so a longer list is refused before the cast.
    if (orig.count > INT_MAX) return noMemory("_KvConfig_Write");
    int argc = static_cast<int>(orig.count);
    Kv_wchar **argv = nullptr;
    if (argc > 0) {
        argv = static_cast<Kv_wchar **>(std::calloc(static_cast<size_t>(argc), sizeof(Kv_wchar *)));
        if (!argv) return noMemory("_KvConfig_Write");
        for (int i = 0; i < argc; ++i) {
            argv[i] = _KvMem_CopyWideStringLibc(orig.entries[i]);
            if (!argv[i]) {
                // Exactly i texts exist when copy i fails.
                freeSavedArgs(i, argv);
                return noMemory("_KvConfig_Write");
            }
        }
    }
    // The previous copy is dropped only now, so a failed write leaves the saved arguments as they
    // were.
    freeSavedArgs(gSavedArgc, gSavedArgv);
    gSavedArgc = argc;
    gSavedArgv = argv;
    return ok();
}

// The array stays owned by this code; the pointers become invalid at the next successful
// _KvConfig_Write or at _Kv_ClearArgcArgv.
void Kv_GetArgcArgv(int *argc, Kv_wchar ***argv) noexcept {
    *argc = gSavedArgc;
    *argv = gSavedArgv;
}

// Resetting both variables makes a second call harmless and keeps a later write from freeing the
// same array again.
void _Kv_ClearArgcArgv(void) noexcept {
    freeSavedArgs(gSavedArgc, gSavedArgv);
    gSavedArgc = 0;
    gSavedArgv = nullptr;
}

KvStatus _KvArgv_AsWstrList(const KvMainArgs *args, KvWideStringList *list) noexcept {
    constexpr const char *kOrigin = "_KvArgv_AsWstrList";
    // Guards the multiplication below: a large count could wrap to a small block that the loop
    // then overruns.
    if (args->argc < 0 || static_cast<size_t>(args->argc) > SIZE_MAX / sizeof(Kv_wchar *))
        return noMemory(kOrigin);
    KvWideStringList out{0, nullptr};
    if (args->argc > 0) {
        out.entries = static_cast<Kv_wchar **>(KvMem_RawMalloc(static_cast<size_t>(args->argc) * sizeof(Kv_wchar *)));
        if (!out.entries) return noMemory(kOrigin);
    }
    for (Kv_ssize_t i = 0; i < args->argc; ++i) {
        Kv_wchar *item;
        int decodeError = 0;
        if (args->use_bytes_argv) item = decodeLocale(args->bytes_argv[i], &decodeError);
        else item = wdupRaw(args->wchar_argv[i]);
        if (!item) {
            _KvWideStringList_Release(&out);
            return decodeError ? error(kOrigin, "cannot decode command line arguments") : noMemory(kOrigin);
        }
        out.entries[i] = item;
        // The count grows with each finished entry, so a release after a failure does not touch
        // the slots still uninitialised.
        out.count = i + 1;
    }
    // The caller's old list is released only after the new one is complete, so an error leaves it
    // unchanged.
    _KvWideStringList_Release(list);
    *list = out;
    return ok();
}

}  // extern "C"
