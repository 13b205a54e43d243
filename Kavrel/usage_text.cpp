// Kavrel/usage_text.cpp: the usage, help and version texts printed for a deferred
// command-line option, and the small markup that colours them.
// The command-line parser prints nothing itself: it records the option, and the text is
// printed here when the program is about to run, so that a bad option costs no start-up.

#include "initconfig_impl.h"

#include <unistd.h>

#include "Kavrel.h"
#include "internal/state.h"
#include "winapi.h"

using namespace kv::config;

extern "C" {

// A deferred option code is turned into printed text and a result: -1 for nothing to do, 0 after
// help or version output, 2 for a usage error. _KvConfig_ReportDeferredOption picks the text, and
// marked texts go through writeMarked, which asks whether the stream takes colour and passes the
// answer to _Kv_WriteMarkedText. There the marks become escape codes or vanish, so the same texts
// serve terminals and plain files. A '#', a letter and '{' start a colour and '}' ends it; #P, #D
// and #H are replaced by text.
const char *const _Kv_UsageLine =
    "#h{usage:} #P [#S{option}] #S{...} [#S{-c} #B{cmd} | #S{-m} #B{mod} | #S{file} | #S{-}] [#S{arg}] #S{...}\n";

// Columns line up only once the marks are gone, so count the visible characters when editing.
// "#s{-b}" shows as 2 characters and needs 5 spaces to put its colon in the eighth column, while
// "-c cmd" needs 1. Continuation lines start after 9 spaces, under the first word of the
// description.
const char *const _Kv_UsageOptionsText =
    "#h{Options (and corresponding environment variables):}\n"
    "#s{-b}     : issue warnings about converting bytes/bytearray to str and comparing\n"
    "         bytes/bytearray with str or bytes with int. (#S{-bb}: issue errors)\n"
    "         deprecated since 3.15 and will become no-op in 3.17.\n"
    "#s{-B}     : don't write .kvc files on import; also #e{KAVRELDONTWRITEBYTECODE}#B{=x}\n"
    "#s{-c} #b{cmd} : program passed in as string (terminates option list)\n"
    "#s{-d}     : turn on parser debugging output (for experts only, only works on\n"
    "         debug builds); also #e{KAVRELDEBUG}#B{=x}\n"
    "#s{-E}     : ignore #e{KAVREL*} environment variables (such as #e{KAVRELPATH})\n"
    "#s{-h}     : print this help message and exit (also #S{-?} or #e{--help})\n"
    "#s{-i}     : inspect interactively after running script; forces a prompt even\n"
    "         if stdin does not appear to be a terminal; also #e{KAVRELINSPECT}#B{=x}\n"
    "#s{-I}     : isolate Kavrel from the user's environment (implies #S{-E}, #S{-P} and #S{-s})\n"
    "#s{-m} #b{mod} : run library module as a script (terminates option list)\n"
    "#s{-O}     : remove assert and __debug__-dependent statements; add .opt-1 before\n"
    "         .kvc extension; also #e{KAVRELOPTIMIZE}#B{=x}\n"
    "#s{-OO}    : do #S{-O} changes and also discard docstrings; add .opt-2 before\n"
    "         .kvc extension\n"
    "#s{-P}     : don't prepend a potentially unsafe path to sys.path; also\n"
    "         #e{KAVRELSAFEPATH}\n"
    "#s{-q}     : don't print version and copyright messages on interactive startup\n"
    "#s{-s}     : don't add user site directory to sys.path; also #e{KAVRELNOUSERSITE}#B{=x}\n"
    "#s{-S}     : don't imply 'import site' on initialization\n"
    "#s{-u}     : force the stdout and stderr streams to be unbuffered;\n"
    "         this option has no effect on stdin; also #e{KAVRELUNBUFFERED}#B{=x}\n"
    "#s{-v}     : verbose (trace import statements); also #e{KAVRELVERBOSE}#B{=x}\n"
    "         can be supplied multiple times to increase verbosity\n"
    "#s{-V}     : print the Kavrel version number and exit (also #e{--version})\n"
    "         when given twice, print more information about the build\n"
    "#s{-W} #b{arg} : warning control; #B{arg} is action:message:category:module:lineno\n"
    "         also #e{KAVRELWARNINGS}#B{=arg}\n"
    "#s{-x}     : skip first line of source, allowing use of non-Unix forms of #!cmd\n"
    "#s{-X} #b{opt} : set implementation-specific option\n"
    "#L{--check-hash-based-kvcs} #b{always|default|never}:\n"
    "         control how Kavrel invalidates hash-based .kvc files\n"
    "#L{--help-env}: print help about Kavrel environment variables and exit\n"
    "#L{--help-xoptions}: print help about implementation-specific #S{-X} options and exit\n"
    "#L{--help-all}: print complete help information and exit\n"
    "\n"
    "#h{Arguments:}\n"
    "#s{file}   : program read from script file\n"
    "#s{-}      : program read from stdin (default; interactive mode if a tty)\n"
    "#s{arg} #b{...}: arguments passed to program in sys.argv[1:]\n";

// Printed alone for code 4 and as the last part of the full help for code 2. A value shown as "=N"
// belongs to the option, while one in outer brackets, as in "[=N]", may be left out.
const char *const _Kv_UsageXOptionsText =
    "#h{The following implementation-specific options are available:}\n"
    "#s{-X} #L{context_aware_warnings}#b{=[0|1]}: if true (#B{1}) then the warnings module will\n"
    "         use a context variables; if false (#B{0}) then the warnings module will\n"
    "         use module globals, which is not concurrent-safe; set to true for\n"
    "         free-threaded builds and false otherwise; also\n"
    "         #e{KAVREL_CONTEXT_AWARE_WARNINGS}\n"
    "#s{-X} #L{cpu_count}#b{=N}: override the return value of os.cpu_count();\n"
    "         #S{-X} #e{cpu_count}#B{=default} cancels overriding; also #e{KAVREL_CPU_COUNT}\n"
    "#s{-X} #L{dev} : enable Kavrel Development Mode; also #e{KAVRELDEVMODE}\n"
    "#s{-X} #L{disable-remote-debug}: disable remote debugging; also #e{KAVREL_DISABLE_REMOTE_DEBUG}\n"
    "#s{-X} #L{faulthandler}: dump the Kavrel traceback on fatal errors;\n"
    "         also #e{KAVRELFAULTHANDLER}\n"
    "#s{-X} #L{frozen_modules}#b{=[on|off]}: whether to use frozen modules; the default is \"#B{on}\"\n"
    "         for installed Kavrel and \"#B{off}\" for a local build;\n"
    "         also #e{KAVREL_FROZEN_MODULES}\n"
    "#s{-X} #L{importtime}#b{[=2]}: show how long each import takes; use #S{-X} #e{importtime}#B{=2} to\n"
    "         log imports of already-loaded modules; also #e{KAVRELPROFILEIMPORTTIME}\n"
    "#s{-X} #L{int_max_str_digits}#b{=N}: limit the size of int<->str conversions;\n"
    "         0 disables the limit; also #e{KAVRELINTMAXSTRDIGITS}\n"
    "#s{-X} #L{lazy_imports}#b{=[all|normal]}: control global lazy imports;\n"
    "         default is #B{normal}; also #e{KAVREL_LAZY_IMPORTS}\n"
    "#s{-X} #L{no_debug_ranges}: don't include extra location information in code objects;\n"
    "         also #e{KAVRELNODEBUGRANGES}\n"
    "#s{-X} #L{pathconfig_warnings}#b{=[0|1]}: if true (#B{1}) then path configuration is allowed\n"
    "         to log warnings into stderr; if false (#B{0}) suppress these warnings;\n"
    "         set to true by default; also #e{KAVREL_PATHCONFIG_WARNINGS}\n"
    "#s{-X} #L{perf}: support the Linux \"perf\" profiler; also #e{KAVRELPERFSUPPORT}#B{=1}\n"
    "#s{-X} #L{perf_jit}: support the Linux \"perf\" profiler with DWARF support;\n"
    "         also #e{KAVREL_PERF_JIT_SUPPORT}#B{=1}\n"
    "#s{-X} #L{kvcache_prefix}#b{=PATH}: write .kvc files to a parallel tree instead of to the\n"
    "         code tree; also #e{KAVRELKVCACHEPREFIX}\n"
    "#s{-X} #L{showrefcount}: output the total reference count and number of used\n"
    "         memory blocks when the program finishes or after each statement in\n"
    "         the interactive interpreter; only works on debug builds\n"
    "#s{-X} #L{thread_inherit_context}#b{=[0|1]}: enable (#B{1}) or disable (#B{0}) threads inheriting\n"
    "         context vars by default; enabled by default in the free-threaded\n"
    "         build and disabled otherwise; also #e{KAVREL_THREAD_INHERIT_CONTEXT}\n"
    "#s{-X} #L{tracemalloc}#b{[=N]}: trace Kavrel memory allocations; N sets a traceback limit\n"
    "         of #B{N} frames (default: #B{1}); also #e{KAVRELTRACEMALLOC}#B{=N}\n"
    "#s{-X} #L{utf8}#b{[=0|1]}: enable (#B{1}) or disable (#B{0}) UTF-8 mode; also #e{KAVRELUTF8}\n"
    "#s{-X} #L{warn_default_encoding}: enable opt-in EncodingWarning for 'encoding=None';\n"
    "         also #e{KAVRELWARNDEFAULTENCODING}\n";

// Names are padded to 16 visible characters before the colon, so KAVRELPATH, with 10, takes 6
// spaces; longer names have the colon directly after them. Colours do not nest, because '}' resets
// everything. That is why the second heading closes its own colour before the "--help" mark opens
// another.
const char *const _Kv_UsageEnvText =
    "#h{Environment variables that change behavior:}\n"
    "#E{KAVRELASYNCLOOPDEBUG}: enable asyncloop debug mode\n"
    "#E{KAVREL_BASIC_REPL}: use the traditional parser-based REPL\n"
    "#E{KAVRELBREAKPOINT}: if this variable is set to #B{0}, it disables the default\n"
    "                  debugger.  It can be set to the callable of your debugger of\n"
    "                  choice.\n"
    "#E{KAVRELCASEOK}    : ignore case in 'import' statements (Windows)\n"
    "#E{KAVRELCOERCECLOCALE}: if this variable is set to #B{0}, it disables the locale\n"
    "                  coercion behavior.  Use #e{KAVRELCOERCECLOCALE}#B{=warn} to request\n"
    "                  display of locale coercion and locale compatibility warnings\n"
    "                  on stderr.\n"
    "#E{KAVREL_COLORS}   : if this variable is set to #B{1}, the interpreter will colorize\n"
    "                  various kinds of output.  Setting it to #B{0} deactivates\n"
    "                  this behavior.\n"
    "#E{KAVRELHASHSEED}  : if this variable is set to 'random', a random value is used\n"
    "                  to seed the hashes of str and bytes objects.  It can also be\n"
    "                  set to an integer in the range [0,4294967295] to get hash\n"
    "                  values with a predictable seed.\n"
    "#E{KAVREL_HISTORY}  : the location of a .kavrel_history file.\n"
    "#E{KAVRELHOME}      : alternate <prefix> directory (or <prefix>#D<exec_prefix>).\n"
    "                  The default module search path uses #H.\n"
    "#E{KAVRELIOENCODING}: encoding[:errors] used for stdin/stdout/stderr\n"
    "#E{KAVRELLEGACYWINDOWSFSENCODING}: use legacy \"mbcs\" encoding for file system\n"
    "#E{KAVRELLEGACYWINDOWSSTDIO}: use legacy Windows stdio\n"
    "#E{KAVRELMALLOC}    : set the Kavrel memory allocators and/or install debug hooks\n"
    "                  on Kavrel memory allocators.  Use #e{KAVRELMALLOC}#B{=debug} to\n"
    "                  install debug hooks.\n"
    "#E{KAVRELMALLOCSTATS}: print memory allocator statistics\n"
    "#E{KAVRELPATH}      : '#D'-separated list of directories prefixed to the\n"
    "                  default module search path.  The result is sys.path.\n"
    "#E{KAVRELPLATLIBDIR}: override sys.platlibdir\n"
    "#E{KAVRELSTARTUP}   : file executed on interactive startup (no default)\n"
    "#E{KAVRELUSERBASE}  : defines the user base directory (site.USER_BASE)\n"
    "\n"
    "#h{These variables have equivalent command-line options (see }#e{--help} for details):\n"
    "#E{KAVREL_CONTEXT_AWARE_WARNINGS}: if true (#B{1}), enable thread-safe warnings\n"
    "                  module behaviour (#S{-X} #e{context_aware_warnings})\n"
    "#E{KAVREL_CPU_COUNT}: override the return value of os.cpu_count() (#S{-X} #e{cpu_count})\n"
    "#E{KAVRELDEBUG}     : enable parser debug mode (#S{-d})\n"
    "#E{KAVRELDEVMODE}   : enable Kavrel Development Mode (#S{-X} #e{dev})\n"
    "#E{KAVRELDONTWRITEBYTECODE}: don't write .kvc files (#S{-B})\n"
    "#E{KAVRELFAULTHANDLER}: dump the Kavrel traceback on fatal errors (#S{-X} #e{faulthandler})\n"
    "#E{KAVREL_FROZEN_MODULES}: whether to use frozen modules; the default is \"#B{on}\"\n"
    "                  for installed Kavrel and \"#B{off}\" for a local build\n"
    "                  (#S{-X} #e{frozen_modules})\n"
    "#E{KAVRELINSPECT}   : inspect interactively after running script (#S{-i})\n"
    "#E{KAVRELINTMAXSTRDIGITS}: limit the size of int<->str conversions;\n"
    "                  0 disables the limit (#S{-X} #e{int_max_str_digits}#B{=N})\n"
    "#E{KAVREL_LAZY_IMPORTS}: control global lazy imports (#S{-X} #e{lazy_imports})\n"
    "#E{KAVRELNODEBUGRANGES}: don't include extra location information in code objects\n"
    "                  (#S{-X} #e{no_debug_ranges})\n"
    "#E{KAVRELNOUSERSITE}: disable user site directory (#S{-s})\n"
    "#E{KAVRELOPTIMIZE}  : enable level 1 optimizations (#S{-O})\n"
    "#E{KAVREL_PERF_JIT_SUPPORT}: enable Linux \"perf\" profiler support with JIT\n"
    "                  (#S{-X} #e{perf_jit})\n"
    "#E{KAVRELPERFSUPPORT}: support the Linux \"perf\" profiler (#S{-X} #e{perf})\n"
    "#E{KAVRELPROFILEIMPORTTIME}: show how long each import takes (#S{-X} #e{importtime})\n"
    "#E{KAVRELKVCACHEPREFIX}: root directory for bytecode cache (kvc) files\n"
    "                  (#S{-X} #e{kvcache_prefix})\n"
    "#E{KAVRELSAFEPATH}  : don't prepend a potentially unsafe path to sys.path.\n"
    "#E{KAVREL_THREAD_INHERIT_CONTEXT}: if true (#B{1}), threads inherit context vars\n"
    "                  (#S{-X} #e{thread_inherit_context})\n"
    "#E{KAVRELTRACEMALLOC}: trace Kavrel memory allocations (#S{-X} #e{tracemalloc})\n"
    "#E{KAVRELUNBUFFERED}: disable stdout/stderr buffering (#S{-u})\n"
    "#E{KAVRELUTF8}      : control the UTF-8 mode (#S{-X} #e{utf8})\n"
    "#E{KAVRELVERBOSE}   : trace import statements (#S{-v})\n"
    "#E{KAVRELWARNDEFAULTENCODING}: enable opt-in EncodingWarning for 'encoding=None'\n"
    "                  (#S{-X} #e{warn_default_encoding})\n"
    "#E{KAVRELWARNINGS}  : warning control (#S{-W})\n";

}  // extern "C"

namespace {

// This code resets every attribute, bold included, so the text after a '}' returns to the
// terminal's default look rather than to an enclosing colour.
constexpr const char kReset[] = "\x1b[0m";

// The case of a letter has no uniform meaning: 'b' and 's' are the bold forms of 'B' and 'S', but
// 'E' is bold and 'e' is not. Null for an unknown letter makes _Kv_WriteMarkedText drop the mark
// and print its text uncoloured.
const char *letterColour(char letter) noexcept {
    switch (letter) {
    case 'B': return "\x1b[33m";
    case 'E':
    case 'L': return "\x1b[1;36m";
    case 'S': return "\x1b[32m";
    case 'b': return "\x1b[1;33m";
    case 'e': return "\x1b[36m";
    case 'h': return "\x1b[1;34m";
    case 's': return "\x1b[1;32m";
    default: return nullptr;
    }
}

// Plain ASCII ranges keep the markup independent of the C locale, and a negative char is simply no
// letter, whereas isalpha must not be given one.
bool isLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Colour is decided anew for each text and for the stream it goes to, so usage on stderr can be
// coloured while stdout is plain, or the reverse.
void writeMarked(FILE *stream, const char *text, const Kv_wchar *program) noexcept {
    _Kv_WriteMarkedText(stream, text, _Kv_UsageColorEnabled(stream), program);
}

// The name the help shows for the program: the configured name, else how it was invoked.
const Kv_wchar *programName(const KvConfig *config) noexcept {
    // Static, so the pointer stays valid after the return. The other two results point to strings
    // held by config and must not be used after those are released.
    static const Kv_wchar kDefault[] = {'k', 'a', 'v', 'r', 'e', 'l', 0};
    if (config->program_name) return config->program_name;
    if (config->argv.count > 0) return config->argv.entries[0];
    return kDefault;
}

void printUsage(FILE *stream, const Kv_wchar *program) noexcept { writeMarked(stream, _Kv_UsageLine, program); }

// The result 2 is passed on unchanged by _KvConfig_ReportDeferredOption. Everything goes to
// stderr, so output that a script collects from stdout stays free of it.
int usageError(const Kv_wchar *program) noexcept {
    printUsage(stderr, program);
    std::fputs("Try `kavrel -h' for more information.\n", stderr);
    std::fflush(stderr);
    return 2;
}

// The language name and the version number (the second word of the version text).
void printProductLine() noexcept {
    const char *version = Kv_GetVersion();
    const char *number = std::strchr(version, ' ');
    // Without a space the whole text counts as the number. For a text such as "K 1.2 x" the
    // pointer lands on "1.2 x", and the length up to the next space is 3, so "1.2" is written.
    number = number ? number + 1 : version;
    size_t n = std::strcspn(number, " ");
    std::fputs("Kavrel ", stdout);
    std::fwrite(number, 1, n, stdout);
    std::fputc('\n', stdout);
}

}  // namespace

extern "C" {

// The first rule that applies decides, in the order KAVREL_COLORS, NO_COLOR, FORCE_COLOR, TERM and
// finally the console. The environment tests therefore come before any question about a terminal.
int _Kv_UsageColorEnabled(FILE *stream) noexcept {
    KvThreadState *ts = _KvThreadState_GET();
    // With no thread state or interpreter there is no configuration to consult, so the variable is
    // read anyway. Otherwise it counts only if the configuration lets the environment be used.
    if (!ts || !ts->interp || ts->interp->config.use_environment == 1) {
        if (const char *colors = std::getenv("KAVREL_COLORS")) {
            // Only exactly "0" and "1" decide; any other value, an empty one included, falls
            // through to the general rules.
            if (std::strcmp(colors, "0") == 0) return 0;
            if (std::strcmp(colors, "1") == 0) return 1;
        }
    }
    // The mere presence of these two variables counts, whatever their value. NO_COLOR wins when
    // both are set, and FORCE_COLOR gives colour even when the stream is a file.
    if (std::getenv("NO_COLOR")) return 0;
    if (std::getenv("FORCE_COLOR")) return 1;
    if (const char *term = std::getenv("TERM"); term && std::strcmp(term, "dumb") == 0) return 0;
    // The console asked is the standard one the stream stands for, not the stream itself: a
    // terminal stream beside a redirected standard output stays plain.
    namespace win = kv::win;
    HANDLE console = win::GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a handle that is not a console, such as a redirected output. A
    // console without virtual terminal processing would show the escape codes as stray characters,
    // so it gets plain text too.
    if (!console || console == INVALID_HANDLE_VALUE || !win::GetConsoleMode(console, &mode) ||
        !(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return 0;
    // The stream must be a terminal in its own right as well, since the test above looked only at
    // the standard handle.
    int fd = fileno(stream);
    return fd >= 0 && isatty(fd) ? 1 : 0;
}

// Makes one pass over the text, with no nesting and no check that marks are balanced. For "#s{-b}
// x" with colour on, it writes the bold green code, "-b", the reset code and " x"; with colour
// off, just "-b x".
void _Kv_WriteMarkedText(FILE *stream, const char *text, int color, const Kv_wchar *program) noexcept {
    for (const char *p = text; *p; ++p) {
        char c = *p;
        // Every '}' is taken as the end of a colour, so a marked text cannot show a literal one. A
        // '{' outside a mark is printed as it stands.
        if (c == '}') {
            if (color) std::fputs(kReset, stream);
            continue;
        }
        if (c != '#') {
            std::fputc(c, stream);
            continue;
        }
        char next = p[1];
        // A '#' at the very end is printed as it is. The loop must stop here, because stepping
        // over a following character would move past the terminator.
        if (next == 0) {
            std::fputc('#', stream);
            break;
        }
        // Reading p[2] stays within the string, because next is a letter and so p[2] is at worst
        // the terminator.
        if (isLetter(next) && p[2] == '{') {
            if (color)
                if (const char *seq = letterColour(next)) std::fputs(seq, stream);
            // This leaves p on the '{', and the loop's own step moves on to the first character of
            // the coloured text.
            p += 2;
            continue;
        }
        // The two-character marks are handled from here, with p on the second character. #D, #H
        // and #P must not be followed directly by '{', or the test above would take them for
        // colour marks.
        ++p;
        if (next == 'D') {
            // The separator between entries of a path list on Windows.
            std::fputc(';', stream);
        } else if (next == 'H') {
            // Written straight to the stream, so these closing braces are kept; within a marked
            // text they would be swallowed.
            std::fputs("<prefix>\\kavrel{major}{minor}", stream);
        } else if (next == 'P') {
            // With a null program the mark prints nothing. The name has its own colour and reset,
            // so #P should not stand inside another colour, which would end with it.
            if (program) {
                if (color) std::fputs("\x1b[1;35m", stream);
                putWide(stream, program);
                if (color) std::fputs(kReset, stream);
            }
        } else {
            // Any other pair is kept whole, which is how the "#!cmd" in the description of -x
            // comes out unchanged.
            std::fputc('#', stream);
            std::fputc(next, stream);
        }
    }
}

// The program can be null because this text holds no #P mark; the same goes for the X options help
// below.
void _Kv_PrintEnvHelp(void) noexcept {
    writeMarked(stdout, _Kv_UsageEnvText, nullptr);
    std::fflush(stdout);
}

void _Kv_PrintXOptionsHelp(void) noexcept {
    writeMarked(stdout, _Kv_UsageXOptionsText, nullptr);
    std::fflush(stdout);
}

// Codes are either small numbers or the characters of options. A result of -1 tells the caller
// that no option was waiting; any other result means that the text has been printed and flushed.
int _KvConfig_ReportDeferredOption(KvConfig *config) noexcept {
    int code = config->_deferred_cmdline_option;
    // Cleared before anything is printed, so a second call with the same config returns -1 and
    // does not repeat the text.
    config->_deferred_cmdline_option = 0;
    const Kv_wchar *program = programName(config);
    switch (code) {
    case 0: return -1;
    case 1:
        // The specific complaint comes first, then the general usage line and the hint from
        // usageError, all on stderr.
        std::fputs("--check-hash-based-kvcs must be one of 'default', 'always', or 'never'\n", stderr);
        return usageError(program);
    case 'h':
    case '?':
    // Code 2 shares the ordinary help and then adds the environment and X option texts. Requested
    // help goes to stdout, unlike the usage line after an error.
    case 2:
        printUsage(stdout, program);
        writeMarked(stdout, _Kv_UsageOptionsText, program);
        if (code == 2) {
            // Each text ends with a single newline, so this one makes the empty line between the
            // parts.
            std::fputc('\n', stdout);
            writeMarked(stdout, _Kv_UsageEnvText, program);
            std::fputc('\n', stdout);
            writeMarked(stdout, _Kv_UsageXOptionsText, program);
        }
        std::fflush(stdout);
        return 0;
    // Both of these functions flush stdout themselves, so nothing is left to do but return.
    case 3: _Kv_PrintEnvHelp(); return 0;
    case 4: _Kv_PrintXOptionsHelp(); return 0;
    case 'V':
        printProductLine();
        std::fflush(stdout);
        return 0;
    // Prints the version text whole, where 'V' above cuts out just the number. This is a code for
    // the output and has nothing to do with the warning option -W in the help.
    case 'W':
        std::printf("%s\n", Kv_GetVersion());
        std::fflush(stdout);
        return 0;
    // A code that is not listed counts as a bad option, giving the usage line on stderr and the
    // result 2.
    default: return usageError(program);
    }
}

}  // extern "C"
