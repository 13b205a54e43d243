// tests/capi/config_test.cpp: start-up statuses and wide-string lists, the pre-configuration,
// reading the configuration from the command line and the KAVREL* environment, the usage
// texts, the configuration record's dict form, and access by option name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Kavrel.h"
#include "internal/initconfig.h"
#include "internal/state.h"
#include "fail_alloc.h"
#include "test_support.h"

// Each test drives the C configuration API directly and compares what lands in the records with
// literal expectations, often through tables of cases. The fixture strips the process environment
// down before a test, and its read() helper runs the pre-configuration first, stores it in the
// global runtime, then reads the full configuration from the same arguments. Most field checks go
// through the dict form, so they compare a repr rather than a raw C value. A derived fixture goes
// further and swaps the live interpreter's configuration for a freshly read one. Environment,
// runtime pre-configuration and interpreter configuration are process-wide, so whatever a test
// changes there must be put back before the next one runs.
extern char **environ;

namespace {

using kvtest::pendingMessage;
using kvtest::repr;

// Turns each byte into one UTF-16 unit without decoding. The cast to unsigned char keeps a byte
// such as 0xFF at 0x00FF; a signed char would be widened to 0xFFFF.
std::u16string wide(const char *s) {
    std::u16string w;
    for (; *s; ++s) w.push_back(static_cast<unsigned char>(*s));
    return w;
}

// Keeps just the low byte of each unit, so it suits ASCII expectations only. A null pointer gives
// an empty string, which lets callers pass an unset field.
std::string narrow(const Kv_wchar *w) {
    std::string s;
    for (; w && *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// Flattens a status for comparison: kind 0 is "ok", kind 2 shows the exit value, and the rest
// becomes "origin: message". A missing origin still leaves the separator, so a status with only
// the message "boom" reads ": boom".
std::string statusText(const KvStatus &s) {
    if (s.kind == 0) return "ok";
    if (s.kind == 2) return "exit " + std::to_string(s.exit_value);
    return std::string(s.origin ? s.origin : "") + ": " + (s.message ? s.message : "");
}

struct EnvVar {
    const char *name;
    const char *value;
};

/// Every test starts without KAVREL* variables or colour switches; the originals come
/// back afterwards.
class ConfigTest : public ::testing::Test {
protected:
    // Names are gathered in a first pass and removed in a second, because unsetenv rearranges the
    // environ array that the first loop is walking.
    void SetUp() override {
        savedPre_ = _KvRuntime.preconfig;
        std::vector<std::string> names;
        for (char **e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            // rfind with position 0 is a prefix test, so it catches KAVRELPATH as well as
            // KAVREL_GIL. The other three names are matched whole.
            if (name.rfind("KAVREL", 0) == 0 || name == "NO_COLOR" || name == "FORCE_COLOR" || name == "TERM")
                names.push_back(name);
        }
        for (const std::string &name : names) {
            // The value is copied into a std::string before unsetenv, since the pointer from
            // getenv need not stay valid once the variable is gone.
            saved_.emplace_back(name, std::getenv(name.c_str()));
            unsetenv(name.c_str());
        }
    }
    // The test's own variables go first and the originals come back second. In the other order, a
    // variable that both the caller and the test had set would be restored and then deleted.
    void TearDown() override {
        for (const char *name : set_) unsetenv(name);
        _KvRuntime.preconfig = savedPre_;
        for (auto &[name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }
    // Adds to what earlier calls set; nothing is cleared here. Only the name pointers are kept for
    // the later unsetenv, so names must outlive the test, as string literals do.
    void setEnv(const std::vector<EnvVar> &vars) {
        for (const EnvVar &v : vars) {
            setenv(v.name, v.value, 1);
            set_.push_back(v.name);
        }
    }
    // Table-driven tests call this between rows, so that a variable from one row cannot influence
    // the next. The originals saved by SetUp stay untouched.
    void clearSetEnv() {
        for (const char *name : set_) unsetenv(name);
        set_.clear();
    }

    /// A normal configuration read from `args` (the program name comes first).
    KvStatus read(KvConfig *config, const std::vector<const char *> &args, bool isolated = false) {
        // The record is initialised before the first step that can fail, so callers may pass it to
        // KvConfig_Clear even when the returned status is an error.
        if (isolated) KvConfig_InitIsolatedConfig(config);
        else KvConfig_InitKavrelConfig(config);
        if (isolated) config->parse_argv = 1;
        std::vector<std::u16string> storage;
        for (const char *a : args) storage.push_back(wide(a));
        // Pointers are taken only after storage is complete. A later push_back could move the
        // strings, and short ones keep their characters inside the string object, so earlier
        // data() pointers would dangle.
        std::vector<Kv_wchar *> argv;
        for (auto &s : storage) argv.push_back(s.data());
        // As the console entry does: the pre-configuration is read from the same arguments
        // first, and the configuration reading starts from its decisions.
        KvMainArgs mainArgs{static_cast<Kv_ssize_t>(argv.size()), 0, nullptr, argv.data()};
        KvPreConfig pre;
        if (isolated) KvPreConfig_InitIsolatedConfig(&pre);
        else KvPreConfig_InitKavrelConfig(&pre);
        KvStatus s = _KvPreConfig_Read(&pre, &mainArgs);
        if (s.kind) return s;
        // The configuration reading picks up the pre-configuration from the runtime, not from a
        // parameter, so it has to be stored before _KvConfig_Read. The fixture's TearDown puts the
        // previous one back.
        _KvRuntime.preconfig = pre;
        s = KvConfig_SetArgv(config, static_cast<Kv_ssize_t>(argv.size()), argv.data());
        if (s.kind) return s;
        return _KvConfig_Read(config);
    }

    /// The repr of one field as the dict form shows it.
    static std::string field(const KvConfig *config, const char *name) {
        KvObject *dict = _KvConfig_AsDict(config);
        if (!dict) return "<error: " + pendingMessage() + ">";
        KvObject *item = KvDict_GetItemString(dict, name);
        std::string s = item ? repr(item) : "<missing>";
        // The item is only borrowed from the dict, so its repr has to be taken before the dict is
        // released.
        Kv_DECREF(dict);
        return s;
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
    std::vector<const char *> set_;
    // Snapshot of the runtime's pre-configuration from SetUp, needed because read() overwrites the
    // runtime's copy.
    KvPreConfig savedPre_{};
};

// ---- Status records and wide-string lists -------------------------------------------------

TEST_F(ConfigTest, StatusRecordsAndTheirExceptions) {
    EXPECT_EQ(KvStatus_Ok().kind, 0);
    KvStatus err = KvStatus_Error("boom");
    EXPECT_TRUE(KvStatus_IsError(err) && KvStatus_Exception(err) && !KvStatus_IsExit(err));
    EXPECT_EQ(err.origin, nullptr);
    KvStatus ex = KvStatus_Exit(3);
    EXPECT_TRUE(KvStatus_IsExit(ex) && KvStatus_Exception(ex) && !KvStatus_IsError(ex));
    EXPECT_EQ(ex.exit_value, 3);
    EXPECT_STREQ(KvStatus_NoMemory().message, "memory allocation failed");

    // The fields are kind, origin, message and exit value. The rows fix how a status becomes an
    // exception: success and exit statuses are themselves a SystemError, as is an error with empty
    // text; the text "memory allocation failed" selects MemoryError whatever the origin; other
    // errors become RuntimeError, with "origin: " in front when there is an origin.
    struct Case {
        KvStatus status;
        const char *want;
    } cases[] = {
        {KvStatus_Ok(), "SystemError: _KvErr_SetFromKvStatus() status is not an error"},
        {KvStatus_Exit(1), "SystemError: _KvErr_SetFromKvStatus() status is not an error"},
        {KvStatus{1, "x", "", 0}, "SystemError: _KvErr_SetFromKvStatus() status has no error message"},
        {KvStatus{1, "config_read_gil", "Disabling the GIL is not supported by this build", 0},
         "RuntimeError: config_read_gil: Disabling the GIL is not supported by this build"},
        {KvStatus{1, "anything", "memory allocation failed", 0}, "MemoryError: "},
        {KvStatus_Error("plain"), "RuntimeError: plain"},
    };
    for (const Case &c : cases) {
        // The function returns null in each row and leaves the exception pending, which
        // pendingMessage then reads.
        EXPECT_EQ(_KvErr_SetFromKvStatus(c.status), nullptr);
        EXPECT_EQ(pendingMessage(), c.want);
    }
}

TEST_F(ConfigTest, WideStringListInsertionAndCopies) {
    // A zero count with a null array is a valid empty list; no separate initialiser is needed
    // before the first insertion.
    KvWideStringList list{0, nullptr};
    EXPECT_EQ(KvWideStringList_Insert(&list, 0, u"b").kind, 0);
    EXPECT_EQ(KvWideStringList_Insert(&list, 99, u"c").kind, 0);   // past the end appends
    EXPECT_EQ(KvWideStringList_Insert(&list, 0, u"a").kind, 0);
    // A negative index is refused instead of being counted from the end, and the list keeps its
    // three items.
    KvStatus bad = KvWideStringList_Insert(&list, -1, u"z");
    EXPECT_EQ(statusText(bad), "KvWideStringList_Insert: KvWideStringList_Insert index must be >= 0");
    ASSERT_EQ(list.count, 3);
    // Traced through the calls: "b", then "c" at 99 gives b c, then "a" at 0 gives a b c.
    EXPECT_EQ(narrow(list.entries[0]) + narrow(list.entries[1]) + narrow(list.entries[2]), "abc");

    // Appending a list to itself copies the items present when it started.
    EXPECT_EQ(_KvWideStringList_AppendAll(&list, &list).kind, 0);
    // Three items plus three copies. A loop that tested the live count would keep chasing the
    // items it had just added.
    EXPECT_EQ(list.count, 6);

    KvWideStringList copy{0, nullptr};
    ASSERT_EQ(_KvWideStringList_Duplicate(&copy, &list), 0);
    EXPECT_EQ(copy.count, 6);
    // Different pointers show that the strings themselves were duplicated, so either list can be
    // released without harming the other.
    EXPECT_NE(copy.entries[0], list.entries[0]);
    KvWideStringList empty{0, nullptr};
    // Duplicating an empty list over a filled one replaces its contents: the six entries are gone
    // and the array pointer is null again.
    EXPECT_EQ(_KvWideStringList_Duplicate(&copy, &empty), 0);
    EXPECT_EQ(copy.count, 0);
    EXPECT_EQ(copy.entries, nullptr);

    KvWideStringList warn{0, nullptr};
    ASSERT_EQ(KvWideStringList_Append(&warn, u"default::BytesWarning").kind, 0);
    // Membership compares whole strings. "default" is only a prefix of the stored
    // "default::BytesWarning", so it does not count.
    EXPECT_EQ(_KvWideStringList_Contains(&warn, u"default"), 0);
    EXPECT_EQ(_KvWideStringList_Contains(&warn, u"default::BytesWarning"), 1);

    KvObject *strs = _KvWideStringList_BuildStrList(&list);
    EXPECT_EQ(repr(strs), "['a', 'b', 'c', 'a', 'b', 'c']");
    Kv_XDECREF(strs);
    // The variable copy needs no release here, because duplicating the empty list into it left it
    // without an array.
    _KvWideStringList_Release(&list);
    _KvWideStringList_Release(&warn);
    _KvWideStringList_Release(&list);  // a second release of an empty list is harmless
}

// ---- Pre-configuration --------------------------------------------------------------------

TEST_F(ConfigTest, PreConfigurationFromArgumentsAndEnvironment) {
    // Several rows fix precedence. With -E the variable KAVRELUTF8=0 is ignored and utf8_mode
    // stays at 1. The legacy encoding variable forces utf8_mode to 0 even against -X utf8.
    // KAVRELMALLOC=malloc gives allocator 3 where -X dev alone gives 2. An -I that follows "-c
    // pass" belongs to the command's arguments, so isolated remains 0.
    struct Case {
        std::vector<EnvVar> env;
        std::vector<const char *> args;
        // Null in the rows that expect an error, where error holds the message instead; the trace
        // line below relies on one of the two being set.
        const char *field;
        int want;             // ignored when `error` is set
        const char *error;
    } cases[] = {
        {{}, {"ulmar"}, "utf8_mode", 1, nullptr},
        {{{"KAVRELUTF8", "1"}}, {"ulmar"}, "utf8_mode", 1, nullptr},
        {{{"KAVRELUTF8", "0"}}, {"ulmar"}, "utf8_mode", 0, nullptr},
        {{{"KAVRELUTF8", "yes"}}, {"ulmar"}, nullptr, 0, "invalid KAVRELUTF8 environment variable value"},
        {{{"KAVRELUTF8", "0"}}, {"ulmar", "-E"}, "utf8_mode", 1, nullptr},
        {{}, {"ulmar", "-X", "utf8"}, "utf8_mode", 1, nullptr},
        {{}, {"ulmar", "-Xutf8=0"}, "utf8_mode", 0, nullptr},
        {{}, {"ulmar", "-X", "utf8="}, nullptr, 0, "invalid -X utf8 option value"},
        {{{"KAVRELLEGACYWINDOWSFSENCODING", "1"}}, {"ulmar", "-X", "utf8"}, "utf8_mode", 0, nullptr},
        {{{"KAVRELMALLOC", "kvmalloc"}}, {"ulmar"}, "allocator", 5, nullptr},
        {{{"KAVRELMALLOC", "KVMALLOC"}}, {"ulmar"}, nullptr, 0, "KAVRELMALLOC: unknown allocator"},
        {{}, {"ulmar", "-X", "dev"}, "allocator", 2, nullptr},
        {{{"KAVRELMALLOC", "malloc"}}, {"ulmar", "-X", "dev"}, "allocator", 3, nullptr},
        {{}, {"ulmar", "-E", "-X", "dev"}, "dev_mode", 1, nullptr},
        {{{"KAVRELDEVMODE", "1"}}, {"ulmar"}, "dev_mode", 1, nullptr},
        {{{"KAVRELDEVMODE", "1"}}, {"ulmar", "-E"}, "dev_mode", 0, nullptr},
        {{{"KAVRELDEVMODE", "1"}}, {"ulmar", "-I"}, "dev_mode", 0, nullptr},
        {{}, {"ulmar", "-I"}, "use_environment", 0, nullptr},
        {{}, {"ulmar", "-c", "pass", "-I"}, "isolated", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.args.back()) + " " + (c.field ? c.field : c.error));
        // Removes the previous row's variables first. Otherwise a leftover KAVRELUTF8=yes, for
        // example, would make the following rows fail too.
        clearSetEnv();
        setEnv(c.env);
        std::vector<std::u16string> storage;
        for (const char *a : c.args) storage.push_back(wide(a));
        std::vector<Kv_wchar *> argv;
        for (auto &s : storage) argv.push_back(s.data());
        KvMainArgs args{static_cast<Kv_ssize_t>(argv.size()), 0, nullptr, argv.data()};
        KvPreConfig pre;
        // Calls the pre-configuration reader alone instead of the fixture's read(), so errors here
        // can only come from this first stage and the runtime's copy is left as it was.
        KvPreConfig_InitKavrelConfig(&pre);
        KvStatus s = _KvPreConfig_Read(&pre, &args);
        if (c.error) {
            EXPECT_EQ(s.kind, 1);
            EXPECT_STREQ(s.message, c.error);
            // After an error the record has no agreed contents, so the field check is skipped.
            continue;
        }
        ASSERT_EQ(s.kind, 0) << statusText(s);
        // Finds the field through the same kind of member table that the by-name access uses. The
        // assertion stops a misspelt name in the table from turning into a null dereference.
        const KvConfigMember *row = _KvConfig_FindMember(_KvPreConfig_Members, c.field);
        ASSERT_NE(row, nullptr);
        // Reads the field at the row's byte offset as a 32-bit integer. New rows may therefore
        // name only integer fields of the pre-configuration.
        EXPECT_EQ(*reinterpret_cast<int32_t *>(reinterpret_cast<char *>(&pre) + row->offset), c.want);
    }
}

TEST_F(ConfigTest, PreConfigurationDictAndInitialisers) {
    KvPreConfig pre;
    KvPreConfig_InitIsolatedConfig(&pre);
    KvObject *d = _KvPreConfig_ToDict(&pre);
    // The full repr pins names, order and values together, so adding, removing or moving a
    // pre-configuration field means updating this text.
    EXPECT_EQ(repr(d),
              "{'_config_init': 3, 'parse_argv': 0, 'isolated': 1, 'use_environment': 0, 'configure_locale': 0, "
              "'coerce_c_locale': 0, 'coerce_c_locale_warn': 0, 'utf8_mode': 1, 'legacy_windows_fs_encoding': 0, "
              "'dev_mode': 0, 'allocator': 0}");
    Kv_XDECREF(d);
    // The same record is initialised again to show that earlier values are overwritten:
    // _config_init goes from 3 to 1 and isolated from 1 to -1.
    _KvPreConfig_InitCompatConfig(&pre);
    EXPECT_EQ(pre._config_init, 1);
    EXPECT_EQ(pre.isolated, -1);
    EXPECT_EQ(pre.utf8_mode, 1);
}

// ---- Reading the command line ---------------------------------------------------------------

TEST_F(ConfigTest, CommandLineOptions) {
    // Rows show what argv becomes once the options are taken out: its first item is "-c", "-m",
    // "-", an empty string, or the first argument after "--". The -c text gains a newline. What
    // follows the command or module is left unparsed, so "-c x -v" keeps verbose at 0. Short
    // options may be clustered, as in -Sc, or carry their value, as in -cpass.
    struct Case {
        std::vector<const char *> args;
        // Values are written as reprs: booleans as True or False, lists as tuples, and text with
        // its quotes. The deferred codes for letters are character codes, for example 104 for 'h',
        // 86 for 'V' and 87 for 'W', the last being reached by -VV or by two separate -V.
        std::vector<std::pair<const char *, const char *>> want;   // field -> repr
    } cases[] = {
        {{"ulmar", "-c", "cmd", "a", "b"}, {{"argv", "('-c', 'a', 'b')"}, {"run_command", "'cmd\\n'"}}},
        {{"ulmar", "-m", "mod", "a"}, {{"argv", "('-m', 'a')"}, {"run_module", "'mod'"}, {"run_command", "None"}}},
        {{"ulmar"}, {{"argv", "('',)"}, {"run_filename", "None"}}},
        {{"ulmar", "-"}, {{"argv", "('-',)"}, {"run_filename", "None"}}},
        {{"ulmar", "-vvv"}, {{"verbose", "3"}}},
        {{"ulmar", "-v", "-v"}, {{"verbose", "2"}}},
        {{"ulmar", "-Sc", "pass"}, {{"site_import", "False"}, {"run_command", "'pass\\n'"}, {"argv", "('-c',)"}}},
        {{"ulmar", "-cpass", "x"}, {{"run_command", "'pass\\n'"}, {"argv", "('-c', 'x')"}}},
        {{"ulmar", "-c", "x", "-v"}, {{"verbose", "0"}, {"argv", "('-c', '-v')"}}},
        {{"ulmar", "-b"}, {{"bytes_warning", "1"}, {"warnoptions", "('default::BytesWarning',)"}}},
        {{"ulmar", "-bb"}, {{"bytes_warning", "2"}, {"warnoptions", "('error::BytesWarning',)"}}},
        {{"ulmar", "-OO", "-B", "-d", "-q"},
         {{"optimization_level", "2"}, {"write_bytecode", "False"}, {"parser_debug", "True"}, {"quiet", "True"}}},
        {{"ulmar", "-i"}, {{"inspect", "True"}, {"interactive", "True"}}},
        {{"ulmar", "-s", "-S", "-u", "-P", "-R", "-t"},
         {{"user_site_directory", "False"}, {"site_import", "False"}, {"buffered_stdio", "False"},
          {"safe_path", "True"}, {"use_hash_seed", "False"}}},
        {{"ulmar", "-x", "-"}, {{"skip_source_first_line", "True"}}},
        {{"ulmar", "--", "-x"}, {{"skip_source_first_line", "False"}, {"argv", "('-x',)"}}},
        {{"ulmar", "-Wdefault", "-W", "error"}, {{"warnoptions", "('default', 'error')"}}},
        {{"ulmar", "-X", "dev", "-W", "default"}, {{"dev_mode", "True"}, {"warnoptions", "('default',)"}}},
        {{"ulmar", "-X", "dev"}, {{"warnoptions", "('default',)"}, {"faulthandler", "True"}}},
        {{"ulmar", "-X", "a=1", "-Xb"}, {{"xoptions", "{'a': '1', 'b': True}"}}},
        {{"ulmar", "-I"}, {{"isolated", "True"}, {"safe_path", "True"}, {"user_site_directory", "False"},
                           {"use_environment", "False"}}},
        {{"ulmar", "--check-hash-based-kvcs", "always"},
         {{"check_hash_kvcs_mode", "'always'"}, {"_deferred_cmdline_option", "0"}}},
        {{"ulmar"}, {{"check_hash_kvcs_mode", "'default'"}, {"parse_argv", "True"}}},
        // Deferred help, version and bad options: only the first one counts.
        {{"ulmar", "-h"}, {{"_deferred_cmdline_option", "104"}}},
        {{"ulmar", "-?"}, {{"_deferred_cmdline_option", "63"}}},
        {{"ulmar", "--help"}, {{"_deferred_cmdline_option", "104"}}},
        {{"ulmar", "/?"}, {{"_deferred_cmdline_option", "104"}}},
        {{"ulmar", "-V"}, {{"_deferred_cmdline_option", "86"}}},
        {{"ulmar", "--version"}, {{"_deferred_cmdline_option", "86"}}},
        {{"ulmar", "-VV"}, {{"_deferred_cmdline_option", "87"}}},
        {{"ulmar", "-V", "-V"}, {{"_deferred_cmdline_option", "87"}}},
        {{"ulmar", "--help-all"}, {{"_deferred_cmdline_option", "2"}}},
        {{"ulmar", "--help-env"}, {{"_deferred_cmdline_option", "3"}}},
        {{"ulmar", "--help-xoptions"}, {{"_deferred_cmdline_option", "4"}}},
        {{"ulmar", "--check-hash-based-kvcs", "sometimes"}, {{"_deferred_cmdline_option", "1"}}},
        {{"ulmar", "-h", "-z"}, {{"_deferred_cmdline_option", "104"}}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const char *a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        KvConfig config;
        KvStatus s = read(&config, c.args);
        ASSERT_EQ(s.kind, 0) << statusText(s);
        // A row lists only the fields that matter to it; a mismatch names the field, and the trace
        // above adds the command line.
        for (auto &[name, want] : c.want) EXPECT_EQ(field(&config, name), want) << name;
        KvConfig_Clear(&config);
    }
}

TEST_F(ConfigTest, ScriptNameEndsTheOptionsAndBecomesAbsolute) {
    KvConfig config;
    // The first argument that is not an option is the script. The -v after it is passed on to the
    // script and leaves verbose at 0.
    ASSERT_EQ(read(&config, {"ulmar", "./script.kv", "-v"}).kind, 0);
    std::string name = narrow(config.run_filename);
    EXPECT_EQ(name.substr(0, 3), "C:\\");   // the host file system is drive C:
    // The tail "\script.kv" is ten characters long: one separator and nine for the file name.
    EXPECT_EQ(name.substr(name.size() - 10), "\\script.kv");
    EXPECT_EQ(name.find("\\.\\"), std::string::npos);   // normalised: no "." part
    EXPECT_EQ(name.find('/'), std::string::npos);
    // Only run_filename is made absolute. The script sees its name in argv exactly as it was
    // typed, while orig_argv also keeps the program name.
    EXPECT_EQ(field(&config, "argv"), "('./script.kv', '-v')");
    EXPECT_EQ(config.verbose, 0);
    EXPECT_EQ(field(&config, "orig_argv"), "('ulmar', './script.kv', '-v')");

    // Reading again changes neither argv nor the warning options.
    KvConfig_Clear(&config);
    // Here -b stands before -W on the command line, yet the resulting list puts 'ignore' first and
    // the BytesWarning filter after it.
    ASSERT_EQ(read(&config, {"ulmar", "-b", "-W", "ignore", "s.kv", "x"}).kind, 0);
    std::string argv = field(&config, "argv"), warn = field(&config, "warnoptions");
    // A second reading of the same record must recognise that its arguments were already consumed.
    // Appending again would, for instance, list 'default::BytesWarning' twice.
    ASSERT_EQ(_KvConfig_Read(&config).kind, 0);
    EXPECT_EQ(field(&config, "argv"), argv);
    EXPECT_EQ(field(&config, "warnoptions"), warn);
    EXPECT_EQ(warn, "('ignore', 'default::BytesWarning')");
    KvConfig_Clear(&config);
}

// A bad option does not make the reading fail. The message goes to standard error straight away,
// the status stays ok, and the code '_' is left for the deferred report, which prints the usage
// and returns 2.
TEST_F(ConfigTest, BadOptionsPrintTheirMessage) {
    struct Case {
        std::vector<const char *> args;
        const char *stderrText;
    } cases[] = {
        {{"ulmar", "-W"}, "Argument expected for the -W option\n"},
        {{"ulmar", "-z"}, "Invalid option '-z'\n"},
        {{"ulmar", "-vz"}, "Invalid option '-z'\n"},
        {{"ulmar", "--foo"}, "Invalid option '--foo'\n"},
        {{"ulmar", "--check-hash-based-kvcs=always"}, "Invalid option '--check-hash-based-kvcs=always'\n"},
        {{"ulmar", "--check-hash-based-kvcs"}, "Argument expected for the --check-hash-based-kvcs options\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        KvConfig config;
        ::testing::internal::CaptureStderr();
        KvStatus s = read(&config, c.args);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(s.kind, 0);
        // The comparison is exact, so it also proves that the message is printed once, although
        // the pre-configuration and the configuration both go through the same arguments.
        EXPECT_EQ(err, c.stderrText);
        EXPECT_EQ(config._deferred_cmdline_option, '_');
        KvConfig_Clear(&config);
    }
}

TEST_F(ConfigTest, ByteSettersAndSavedArguments) {
    KvConfig config;
    KvConfig_InitKavrelConfig(&config);
    // Bytes that are not UTF-8 survive as lone surrogates, so they can be encoded back.
    ASSERT_EQ(KvConfig_SetBytesString(&config, &config.home, "/h\xff").kind, 0);
    ASSERT_NE(config.home, nullptr);
    // The byte 0xFF becomes 0xDC00 + 0xFF = 0xDCFF, at index 2 behind "/" and "h".
    EXPECT_EQ(config.home[2], 0xDCFF);
    // A null source is a valid way to unset a string field.
    ASSERT_EQ(KvConfig_SetBytesString(&config, &config.home, nullptr).kind, 0);
    EXPECT_EQ(config.home, nullptr);
    char *bytesArgv[] = {const_cast<char *>("ulmar"), const_cast<char *>("-c"), const_cast<char *>("pass")};
    ASSERT_EQ(KvConfig_SetBytesArgv(&config, 3, bytesArgv).kind, 0);
    // Before the reading, argv still holds the arguments exactly as given, program name and
    // options included.
    EXPECT_EQ(field(&config, "argv"), "('ulmar', '-c', 'pass')");
    Kv_wchar *items[] = {const_cast<Kv_wchar *>(u"/x"), const_cast<Kv_wchar *>(u"/y")};
    ASSERT_EQ(KvConfig_SetWideStringList(&config, &config.module_search_paths, 2, items).kind, 0);
    EXPECT_EQ(field(&config, "module_search_paths"), "('/x', '/y')");

    // Writing saves orig_argv for Kv_GetArgcArgv.
    ASSERT_EQ(_KvConfig_Read(&config).kind, 0);
    // The write goes into the global runtime, so its pre-configuration is kept aside and put back
    // directly afterwards.
    KvPreConfig before = _KvRuntime.preconfig;
    ASSERT_EQ(_KvConfig_Write(&config, &_KvRuntime).kind, 0);
    _KvRuntime.preconfig = before;
    int argc = 0;
    Kv_wchar **argv = nullptr;
    Kv_GetArgcArgv(&argc, &argv);
    // Three arguments prove that the original command line was saved. After the reading, the
    // configuration's own argv for "-c pass" would hold only '-c'.
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(narrow(argv[2]), "pass");
    // Drops the saved arguments, after which the getter reports zero and null. The check of
    // argv[2] has to come before this call.
    _Kv_ClearArgcArgv();
    Kv_GetArgcArgv(&argc, &argv);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv, nullptr);
    KvConfig_Clear(&config);
}

/// Refuses exactly the Nth request of the raw domain, where the configuration keeps its
/// strings and lists. Frees always reach the real allocator.
class FailNthRawAllocation : public kvtest::FailNthAllocation {
public:
    explicit FailNthRawAllocation(int64_t n) : FailNthAllocation(n, {KvMemDomain_Raw}) {}
};

TEST_F(ConfigTest, AllocationFailuresAreReportedAndLeaveListsIntact) {
    KvWideStringList list{0, nullptr};
    ASSERT_EQ(KvWideStringList_Append(&list, u"a").kind, 0);
    for (int n = 1; n <= 2; ++n) {   // the item copy, then the array growth
        FailNthRawAllocation fail(n);
        // Whichever of the two requests is refused, the insertion must undo itself: afterwards the
        // count is still 1 and the only entry is still "a".
        KvStatus s = KvWideStringList_Insert(&list, 0, u"b");
        EXPECT_EQ(statusText(s), "KvWideStringList_Insert: memory allocation failed");
    }
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(narrow(list.entries[0]), "a");
    KvWideStringList copy{0, nullptr};
    ASSERT_EQ(KvWideStringList_Append(&copy, u"keep").kind, 0);
    {
        // The second request is refused when the duplication is already under way. The destination
        // still holds "keep" afterwards, so its old contents are given up only once the new copy
        // is complete.
        FailNthRawAllocation fail(2);
        EXPECT_EQ(_KvWideStringList_Duplicate(&copy, &list), -1);
    }
    EXPECT_EQ(narrow(copy.entries[0]), "keep");
    _KvWideStringList_Release(&copy);
    _KvWideStringList_Release(&list);

    // The whole reading: every refused allocation ends it with a status, never a crash or
    // a leak (valgrind runs this test too).
    setEnv({{"KAVRELWARNINGS", "error,ignore"}, {"KAVRELPATH", "/p"}});
    // Repeats the same reading with the first, second, third and so on request refused, until n is
    // larger than the number of requests the reading makes.
    for (int n = 1;; ++n) {
        KvConfig config;
        // Initialised afresh each round and outside the failing block, so this call's own requests
        // are not counted.
        KvConfig_InitKavrelConfig(&config);
        Kv_wchar *argv[] = {const_cast<Kv_wchar *>(u"ulmar"), const_cast<Kv_wchar *>(u"-X"),
                            const_cast<Kv_wchar *>(u"utf8"), const_cast<Kv_wchar *>(u"-W"),
                            const_cast<Kv_wchar *>(u"default"), const_cast<Kv_wchar *>(u"s.kv"),
                            const_cast<Kv_wchar *>(u"a")};
        KvStatus s;
        // These results are declared outside the block because the failure object is gone when it
        // ends, and the checks and the clean-up must run with normal allocation.
        bool fired;
        std::string script;
        {
            FailNthRawAllocation fail(n);
            s = KvConfig_SetArgv(&config, 7, argv);
            if (s.kind == 0) s = _KvConfig_Read(&config);
            fired = fail.fired();
        }
        // Copied out before KvConfig_Clear, which releases the string behind run_filename.
        if (config.run_filename) script = narrow(config.run_filename);
        KvConfig_Clear(&config);
        // No refusal took place, so the reading made fewer than n requests. This is the
        // undisturbed run: it must succeed, and it ends the loop.
        if (!fired) {
            EXPECT_EQ(s.kind, 0) << statusText(s);
            EXPECT_GT(n, 20);   // the walk really went through the reading's copies
            break;
        }
        // The reading succeeded in spite of a refused request, which is tolerated in one place
        // only.
        if (s.kind == 0) {
            // Only the script's full name may be given up: it then stays as written.
            EXPECT_EQ(script, "s.kv") << n;
            continue;
        }
        EXPECT_EQ(s.kind, 1) << n;
        EXPECT_STREQ(s.message, "memory allocation failed") << n << " " << statusText(s);
        // A bound on the walk, so that a reading which fails for every n ends the test instead of
        // looping without end.
        ASSERT_LT(n, 2000);
    }
}

// ---- Environment variables and -X options ----------------------------------------------------

TEST_F(ConfigTest, EnvironmentAndXOptions) {
    // On precedence, the rows show that -E and -I hide the variables and that an -X option beats
    // its variable: KAVREL_CPU_COUNT=3 with -X cpu_count=4 gives 4. A repeated importtime keeps
    // the first value. Optimisation takes the higher level, so KAVRELOPTIMIZE=2 with -O stays 2.
    // Warning filters add up instead, those from the variable coming before those from -W, and
    // empty items between commas are dropped.
    struct Case {
        // How a variable's text counts differs from one to another. KAVRELVERBOSE turns "abc" and
        // "-5" into 1 but takes "0" as 0. KAVRELDONTWRITEBYTECODE=0 changes nothing, while
        // KAVRELINSPECT=0 still switches inspect on, because being set to some text is enough
        // there.
        std::vector<EnvVar> env;
        // Limits are tested on both sides: hash seed 4294967295 passes and 4294967296 fails; 640
        // digits pass and 639 fail, while 0 is accepted as unlimited. An option written without
        // its value may mean a default, as importtime gives 1, or be an error, as with cpu_count.
        std::vector<const char *> args;
        const char *field;   // null: the reading must fail with `want` as its message
        const char *want;
    } cases[] = {
        {{{"KAVRELOPTIMIZE", "2"}}, {"ulmar"}, "optimization_level", "2"},
        {{{"KAVRELOPTIMIZE", "2"}}, {"ulmar", "-E"}, "optimization_level", "0"},
        {{{"KAVRELOPTIMIZE", "2"}}, {"ulmar", "-I"}, "optimization_level", "0"},
        {{{"KAVRELOPTIMIZE", "2"}}, {"ulmar", "-O"}, "optimization_level", "2"},
        {{{"KAVRELOPTIMIZE", "1"}}, {"ulmar", "-OO"}, "optimization_level", "2"},
        {{{"KAVRELVERBOSE", "abc"}}, {"ulmar"}, "verbose", "1"},
        {{{"KAVRELVERBOSE", "-5"}}, {"ulmar"}, "verbose", "1"},
        {{{"KAVRELVERBOSE", "0"}}, {"ulmar"}, "verbose", "0"},
        {{{"KAVRELDONTWRITEBYTECODE", "0"}}, {"ulmar"}, "write_bytecode", "True"},
        {{{"KAVRELDONTWRITEBYTECODE", "x"}}, {"ulmar"}, "write_bytecode", "False"},
        {{{"KAVRELINSPECT", "0"}}, {"ulmar"}, "inspect", "True"},
        {{{"KAVRELUNBUFFERED", "1"}}, {"ulmar"}, "buffered_stdio", "False"},
        {{{"KAVRELSAFEPATH", "1"}}, {"ulmar"}, "safe_path", "True"},
        {{{"KAVRELPATH", "/a:/b"}}, {"ulmar"}, "kavrelpath_env", "'/a:/b'"},
        {{{"KAVRELPATH", "/a:/b"}}, {"ulmar", "-E"}, "kavrelpath_env", "None"},
        {{{"KAVRELHASHSEED", "random"}}, {"ulmar"}, "use_hash_seed", "False"},
        {{{"KAVRELHASHSEED", "4294967295"}}, {"ulmar"}, "hash_seed", "4294967295"},
        {{{"KAVRELHASHSEED", "4294967296"}}, {"ulmar"}, nullptr,
         "KAVRELHASHSEED must be \"random\" or an integer in range [0; 4294967295]"},
        {{{"KAVRELHASHSEED", "-1"}}, {"ulmar"}, nullptr,
         "KAVRELHASHSEED must be \"random\" or an integer in range [0; 4294967295]"},
        {{{"KAVREL_GIL", "1"}}, {"ulmar", "-X", "gil=1"}, "verbose", "0"},
        {{{"KAVREL_GIL", "0"}}, {"ulmar"}, nullptr, "Disabling the GIL is not supported by this build"},
        {{{"KAVREL_GIL", "10"}}, {"ulmar"}, nullptr, "KAVREL_GIL / -X gil must be \"0\" or \"1\""},
        {{}, {"ulmar", "-X", "gil"}, nullptr, "KAVREL_GIL / -X gil must be \"0\" or \"1\""},
        {{}, {"ulmar", "-X", "importtime=2", "-X", "importtime=1"}, "import_time", "2"},
        {{}, {"ulmar", "-X", "importtime"}, "import_time", "1"},
        {{{"KAVRELPROFILEIMPORTTIME", "3"}}, {"ulmar"}, nullptr,
         "KAVRELPROFILEIMPORTTIME: numeric values other than 1 and 2 are reserved for future use."},
        {{}, {"ulmar", "-X", "importtime=5"}, nullptr,
         "-X importtime: values other than 1 and 2 are reserved for future use."},
        {{{"KAVRELTRACEMALLOC", "5"}}, {"ulmar"}, "tracemalloc", "5"},
        {{{"KAVRELTRACEMALLOC", "5"}}, {"ulmar", "-X", "tracemalloc"}, "tracemalloc", "1"},
        {{{"KAVRELTRACEMALLOC", "x"}}, {"ulmar"}, nullptr, "KAVRELTRACEMALLOC: invalid number of frames"},
        {{}, {"ulmar", "-X", "tracemalloc=-1"}, nullptr, "-X tracemalloc=NFRAME: invalid number of frames"},
        {{}, {"ulmar"}, "int_max_str_digits", "4300"},
        {{{"KAVRELINTMAXSTRDIGITS", "0"}}, {"ulmar"}, "int_max_str_digits", "0"},
        {{{"KAVRELINTMAXSTRDIGITS", "640"}}, {"ulmar"}, "int_max_str_digits", "640"},
        {{{"KAVRELINTMAXSTRDIGITS", "639"}}, {"ulmar"}, nullptr,
         "KAVRELINTMAXSTRDIGITS: invalid limit; must be >= 640 or 0 for unlimited."},
        {{}, {"ulmar", "-X", "int_max_str_digits"}, nullptr,
         "-X int_max_str_digits: invalid limit; must be >= 640 or 0 for unlimited."},
        {{}, {"ulmar", "-X", "cpu_count"}, nullptr,
         "-X cpu_count=n option: n is missing or an invalid number, n must be greater than 0"},
        {{}, {"ulmar", "-X", "cpu_count=default"}, "cpu_count", "-1"},
        {{{"KAVREL_CPU_COUNT", "3"}}, {"ulmar", "-X", "cpu_count=4"}, "cpu_count", "4"},
        {{{"KAVREL_CPU_COUNT", "0"}}, {"ulmar"}, nullptr,
         "-X cpu_count=n option: n is missing or an invalid number, n must be greater than 0"},
        {{{"KAVRELKVCACHEPREFIX", "/c"}}, {"ulmar"}, "kvcache_prefix", "'/c'"},
        {{{"KAVRELKVCACHEPREFIX", "/c"}}, {"ulmar", "-X", "kvcache_prefix"}, "kvcache_prefix", "None"},
        {{{"KAVRELKVCACHEPREFIX", "/c"}}, {"ulmar", "-X", "kvcache_prefix=/x"}, "kvcache_prefix", "'/x'"},
        {{{"KAVREL_LAZY_IMPORTS", "all"}}, {"ulmar"}, "lazy_imports", "1"},
        {{{"KAVREL_LAZY_IMPORTS", "some"}}, {"ulmar"}, nullptr,
         "KAVREL_LAZY_IMPORTS: invalid value; expected 'all' or 'normal'"},
        {{}, {"ulmar", "-X", "lazy_imports"}, nullptr, "-X lazy_imports: invalid value; expected 'all' or 'normal'"},
        {{}, {"ulmar", "-X", "disable-remote-debug"}, "remote_debug", "False"},
        {{}, {"ulmar"}, "remote_debug", "True"},
        {{}, {"ulmar", "-X", "perf"}, "perf_profiling", "1"},
        {{{"KAVREL_PERF_JIT_SUPPORT", "1"}}, {"ulmar", "-X", "perf"}, "perf_profiling", "2"},
        {{{"KAVRELPERFSUPPORT", "x"}}, {"ulmar"}, "perf_profiling", "0"},
        {{}, {"ulmar", "-X", "no_debug_ranges"}, "code_debug_ranges", "False"},
        {{}, {"ulmar", "-X", "showrefcount"}, "show_ref_count", "True"},
        {{}, {"ulmar", "-X", "faulthandler"}, "faulthandler", "True"},
        {{}, {"ulmar"}, "faulthandler", "False"},
        {{{"KAVRELDEVMODE", "1"}}, {"ulmar"}, "faulthandler", "True"},
        {{}, {"ulmar", "-X", "thread_inherit_context=1"}, "thread_inherit_context", "1"},
        {{}, {"ulmar", "-X", "thread_inherit_context=2"}, nullptr,
         "-X thread_inherit_context=n: n is missing or invalid"},
        {{{"KAVREL_CONTEXT_AWARE_WARNINGS", "x"}}, {"ulmar"}, nullptr,
         "KAVREL_CONTEXT_AWARE_WARNINGS=N: N is missing or invalid"},
        {{{"KAVREL_PATHCONFIG_WARNINGS", "0"}}, {"ulmar"}, "pathconfig_warnings", "False"},
        {{{"KAVREL_FROZEN_MODULES", "off"}}, {"ulmar"}, "use_frozen_modules", "False"},
        {{{"KAVREL_FROZEN_MODULES", "off"}}, {"ulmar", "-E"}, "use_frozen_modules", "True"},
        {{}, {"ulmar", "-X", "frozen_modules=OFF"}, nullptr,
         "bad value for option -X frozen_modules (expected \"on\" or \"off\")"},
        {{{"KAVRELWARNINGS", "error,,ignore"}}, {"ulmar"}, "warnoptions", "('error', 'ignore')"},
        {{{"KAVRELWARNINGS", "error"}}, {"ulmar", "-W", "ignore"}, "warnoptions", "('error', 'ignore')"},
        {{{"KAVRELIOENCODING", ":replace"}}, {"ulmar"}, "stdio_errors", "'replace'"},
        {{{"KAVRELIOENCODING", "latin-1"}}, {"ulmar"}, "stdio_encoding", "'latin-1'"},
        {{{"KAVRELIOENCODING", "latin-1"}}, {"ulmar"}, "stdio_errors", "'strict'"},
        {{}, {"ulmar"}, "stdio_errors", "'surrogateescape'"},
        {{}, {"ulmar"}, "filesystem_encoding", "'utf-8'"},
        {{}, {"ulmar"}, "filesystem_errors", "'surrogatepass'"},
        {{}, {"ulmar", "-X", "warn_default_encoding"}, "warn_default_encoding", "True"},
        {{{"KAVRELWARNDEFAULTENCODING", "1"}}, {"ulmar", "-E"}, "warn_default_encoding", "False"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const EnvVar &v : c.env) line += std::string(v.name) + "=" + v.value + " ";
        for (const char *a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        // Each row starts with only its own variables set; those of the row before are removed
        // first.
        clearSetEnv();
        setEnv(c.env);
        KvConfig config;
        KvStatus s = read(&config, c.args);
        // A failing row checks the message alone, without the origin, so the error may come from
        // either reading stage.
        if (!c.field) {
            EXPECT_EQ(s.kind, 1);
            EXPECT_STREQ(s.message, c.want);
        } else {
            ASSERT_EQ(s.kind, 0) << statusText(s);
            EXPECT_EQ(field(&config, c.field), c.want) << c.field;
        }
        // Reached by failing rows as well, since a reading that stops half-way may already have
        // stored strings in the record.
        KvConfig_Clear(&config);
    }
}

// ---- Usage texts --------------------------------------------------------------------------

std::string marked(const char *text, int color, const Kv_wchar *program) {
    FILE *f = std::tmpfile();
    _Kv_WriteMarkedText(f, text, color, program);
    // Besides returning to the start, this is the positioning call that stdio requires between
    // writing a stream and reading it.
    std::rewind(f);
    std::string out;
    // The variable is an int so that EOF stays distinct from a 0xFF byte; it is narrowed to char
    // only after the test.
    for (int ch; (ch = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(ch));
    std::fclose(f);
    return out;
}

TEST_F(ConfigTest, MarkupIsColouredOrRemoved) {
    // Markup is "#", a letter and an optional braced text. Without colour both the opening and the
    // brace vanish; with colour the closing brace writes the reset sequence, even when the letter
    // has no colour of its own, as with #Q. #D gives ";", #P the program name, #H the prefix text,
    // and an unknown sequence such as "#q#" passes through unchanged.
    struct Case {
        const char *text;
        int color;
        const char *want;
    } cases[] = {
        {"#h{usage:} x", 1, "\x1b[1;34musage:\x1b[0m x"},
        {"#h{usage:} x", 0, "usage: x"},
        {"#Q{a}", 1, "a\x1b[0m"},   // a letter without a colour opens nothing
        {"#D#q#", 0, ";#q#"},
        {"#H", 0, "<prefix>\\kavrel{major}{minor}"},
        {"[#P]", 1, "[\x1b[1;35mulmar\x1b[0m]"},
        {"[#P]", 0, "[ulmar]"},
    };
    for (const Case &c : cases) EXPECT_EQ(marked(c.text, c.color, u"ulmar"), c.want) << c.text;
    // Without a program name, #P leaves nothing between the brackets.
    EXPECT_EQ(marked("[#P]", 0, nullptr), "[]");
}

TEST_F(ConfigTest, ColourDecision) {
    FILE *f = std::tmpfile();   // a file is never a terminal
    EXPECT_EQ(_Kv_UsageColorEnabled(f), 0);
    // The value is empty on purpose: being present is what counts for this variable.
    setEnv({{"FORCE_COLOR", ""}});
    EXPECT_EQ(_Kv_UsageColorEnabled(f), 1);
    // FORCE_COLOR is still set, because setEnv adds to the earlier call. The result 0 therefore
    // shows which of the two wins.
    setEnv({{"NO_COLOR", ""}});   // tested first
    EXPECT_EQ(_Kv_UsageColorEnabled(f), 0);
    std::fclose(f);
}

// The console asked is the standard one the stream stands for: a terminal stream is plain
// while standard output is redirected, and coloured once standard output is a terminal too.
TEST_F(ConfigTest, ColourFollowsTheStandardConsole) {
    // A pseudo-terminal gives the test a real terminal stream even under a build server. O_NOCTTY
    // keeps it from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(grantpt(master), 0);
    // The other end cannot be opened before grantpt and unlockpt have run on the master side.
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // From here on the stream owns the descriptor, so the fclose at the end closes slave as well
    // and no separate close is needed.
    FILE *tty = fdopen(slave, "w");
    ASSERT_NE(tty, nullptr);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char *name : {"NO_COLOR", "FORCE_COLOR", "KAVREL_COLORS", "TERM"}) {
        if (const char *v = std::getenv(name)) saved.emplace_back(name, v);
        unsetenv(name);
    }
    // Empties the buffer while descriptor 1 is still the real output. Otherwise text already
    // waiting there could end up in /dev/null or the pseudo-terminal.
    std::fflush(stdout);
    // A second descriptor for the real output, which is what makes the redirection reversible.
    int savedOut = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    struct Case {
        int out;   // what standard output is while the decision is made
        int want;
    } cases[] = {{devnull, 0}, {slave, 1}};
    for (const Case &c : cases) {
        dup2(c.out, 1);
        // The stream is the same terminal in both rounds; only descriptor 1 changes. The answer
        // goes from 0 with /dev/null behind it to 1 with the terminal behind it.
        int got = _Kv_UsageColorEnabled(tty);
        // Standard output is restored before the expectation runs, so a failure message reaches
        // the real output and not the redirected one.
        dup2(savedOut, 1);
        EXPECT_EQ(got, c.want) << (c.out == slave ? "standard output a terminal" : "redirected");
    }
    close(savedOut);
    close(devnull);
    for (auto &[name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
    std::fclose(tty);
    close(master);
}

TEST_F(ConfigTest, DeferredOptionsPrintAndGiveExitCodes) {
    // Keeps escape sequences out of the texts, so they can be compared as plain strings.
    setEnv({{"NO_COLOR", "1"}});
    // The return value tells the caller what to do: -1 when nothing was deferred, 0 after printing
    // requested information to standard output, and 2 after an error, whose text goes to standard
    // error.
    struct Case {
        int code;
        int rc;
        // Only the beginning of each stream is compared, so the long help texts can grow at the
        // end. An empty expectation is stricter: that stream must then stay completely empty.
        const char *stdoutStart;
        const char *stderrStart;
    } cases[] = {
        {0, -1, "", ""},
        {'h', 0, "usage: ulmar [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
                 "Options (and corresponding environment variables):\n-b     : issue warnings", ""},
        {'_', 2, "", "usage: ulmar [option] ... [-c cmd | -m mod | file | -] [arg] ...\n"
                     "Try `kavrel -h' for more information.\n"},
        {1, 2, "", "--check-hash-based-kvcs must be one of 'default', 'always', or 'never'\nusage: ulmar"},
        {3, 0, "Environment variables that change behavior:\nKAVRELASYNCLOOPDEBUG: enable", ""},
        {4, 0, "The following implementation-specific options are available:\n-X context_aware_warnings=[0|1]", ""},
        {'V', 0, "Kavrel 1.0.0\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        KvConfig config;
        KvConfig_InitKavrelConfig(&config);
        // This is the only name the record is given here, and the usage line is expected to print
        // it.
        ASSERT_EQ(KvWideStringList_Append(&config.argv, u"ulmar").kind, 0);
        config._deferred_cmdline_option = c.code;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = _KvConfig_ReportDeferredOption(&config);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out.substr(0, std::strlen(c.stdoutStart)), c.stdoutStart);
        EXPECT_EQ(err.substr(0, std::strlen(c.stderrStart)), c.stderrStart);
        // A comparison with an empty prefix always succeeds, so the stream's emptiness needs its
        // own check.
        if (!*c.stdoutStart) {
            EXPECT_EQ(out, "");
        }
        if (!*c.stderrStart) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(out.find('\x1b'), std::string::npos);
        // Reporting clears the code, so the same option cannot be reported a second time.
        EXPECT_EQ(config._deferred_cmdline_option, 0);
        KvConfig_Clear(&config);
    }
    KvConfig config;
    KvConfig_InitKavrelConfig(&config);
    // The long version text is compared with Kv_GetVersion itself instead of a literal. Because
    // each report resets the code to 0, the shared record gets a new one before every call.
    config._deferred_cmdline_option = 'W';
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_KvConfig_ReportDeferredOption(&config), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(Kv_GetVersion()) + "\n");
    // --help-all: the options, then the environment and -X texts, each after an empty line.
    config._deferred_cmdline_option = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_KvConfig_ReportDeferredOption(&config), 0);
    std::string all = ::testing::internal::GetCapturedStdout();
    // The search strings span the joins between two texts, so they check the order and the single
    // empty line as well as the presence of each part.
    EXPECT_NE(all.find("in sys.argv[1:]\n\nEnvironment variables that change behavior:\n"), std::string::npos);
    EXPECT_NE(all.find("(-W)\n\nThe following implementation-specific options"), std::string::npos);
    EXPECT_NE(all.find("the default is \"on\"\n"), std::string::npos);
    KvConfig_Clear(&config);
}

// ---- The record and its dict form -------------------------------------------------------------

TEST_F(ConfigTest, InitialisersSetTheirColumns) {
    KvConfig c;
    KvConfig_InitIsolatedConfig(&c);
    EXPECT_EQ(c._config_init, 3);
    EXPECT_EQ(c.faulthandler, -1);
    EXPECT_EQ(c.int_max_str_digits, 4300);
    EXPECT_EQ(c.safe_path, 1);
    EXPECT_EQ(c.use_environment, 0);
    KvConfig_InitKavrelConfig(&c);
    EXPECT_EQ(c._config_init, 2);
    EXPECT_EQ(c.parse_argv, 1);
    EXPECT_EQ(c.configure_c_stdio, 1);
    // Left at -1 here and settled by the later reading, where -X dev or KAVRELDEVMODE can turn it
    // on.
    EXPECT_EQ(c.dev_mode, -1);
    _KvConfig_InitCompatConfig(&c);
    EXPECT_EQ(c.verbose, -1);
    EXPECT_EQ(c.code_debug_ranges, 1);
    int rows = 0;
    // The table has no stored length; a row with a null name ends it. The fixed total makes a
    // field added to or dropped from the table show up here.
    for (const KvConfigMember *s = _KvConfig_Members; s->name; ++s) ++rows;
    EXPECT_EQ(rows, 73);
}

TEST_F(ConfigTest, DictFormRoundTripsAndRejectsBadValues) {
    KvConfig config;
    ASSERT_EQ(read(&config, {"ulmar", "-X", "a=b", "-c", "pass"}).kind, 0);
    // These two get a text so that the dict holds strings for them when it is loaded back. The
    // tests below show that platlibdir, for one, refuses a null value.
    ASSERT_EQ(KvConfig_SetString(&config, &config.program_name, u"ulmar").kind, 0);
    ASSERT_EQ(KvConfig_SetString(&config, &config.platlibdir, u"DLLs").kind, 0);
    KvObject *dict = _KvConfig_AsDict(&config);
    ASSERT_NE(dict, nullptr) << pendingMessage();

    KvConfig back;
    // Starts from the isolated defaults, which differ from the values read above, for example in
    // use_environment. Equality afterwards shows that the dict's values were really taken over.
    KvConfig_InitIsolatedConfig(&back);
    ASSERT_EQ(_KvConfig_FromDict(&back, dict), 0) << pendingMessage();
    KvObject *again = _KvConfig_AsDict(&back);
    EXPECT_EQ(repr(again), repr(dict));
    Kv_XDECREF(again);

    KvConfig copy;
    // The destination of a copy has to be an initialised record, since the copy replaces the
    // strings it finds there.
    _KvConfig_InitCompatConfig(&copy);
    ASSERT_EQ(_KvConfig_Copy(&copy, &config).kind, 0);
    again = _KvConfig_AsDict(&copy);
    EXPECT_EQ(repr(again), repr(dict));
    Kv_XDECREF(again);
    KvConfig_Clear(&copy);

    struct Case {
        const char *key;
        // Each value is a reference owned by the table and released in the loop.
        KvObject *value;   // null: delete the key
        // A missing key or a value outside the field's range is a ValueError; a value of the wrong
        // kind is a TypeError. 1LL << 40 does not fit the field and is refused instead of being
        // cut to 32 bits, and a plain string is not taken for argv's sequence of strings.
        const char *want;
    } cases[] = {
        {"sys_path_0", nullptr, "ValueError: missing config key: sys_path_0"},
        {"verbose", KvLong_FromLong(-3), "ValueError: invalid config value: verbose"},
        {"verbose", KvUnicode_FromString("3"), "TypeError: invalid config type: verbose"},
        {"verbose", KvLong_FromLongLong(1LL << 40), "ValueError: invalid config value: verbose"},
        {"filesystem_encoding", Kv_NewRef(Kv_None), "ValueError: invalid config value: filesystem_encoding"},
        {"xoptions", KvList_New(0), "TypeError: invalid config type: xoptions"},
        {"argv", KvUnicode_FromString("x"), "TypeError: invalid config type: argv"},
        {"_config_init", KvLong_FromLong(4), "ValueError: invalid config value: _config_init"},
    };
    for (const Case &c : cases) {
        // Every row damages its own copy, so the good dict stays intact and each error has a
        // single cause.
        KvObject *bad = KvDict_Copy(dict);
        if (c.value) KvDict_SetItemString(bad, c.key, c.value);
        else KvDict_DelItemString(bad, c.key);
        EXPECT_EQ(_KvConfig_FromDict(&back, bad), -1);
        EXPECT_EQ(pendingMessage(), c.want);
        Kv_DECREF(bad);
        // Storing the value in the dict took a separate reference, so the table's own one still
        // has to go. The null of the deletion row is accepted by the X variant.
        Kv_XDECREF(c.value);
    }
    // Accepted: a negative int field, a null text-or-none field; rows before a failure stay.
    KvObject *ok = KvDict_Copy(dict);
    KvObject *m3 = KvLong_FromLong(-3);
    KvDict_SetItemString(ok, "cpu_count", m3);
    KvDict_SetItemString(ok, "home", Kv_None);
    ASSERT_EQ(_KvConfig_FromDict(&back, ok), 0) << pendingMessage();
    EXPECT_EQ(back.cpu_count, -3);
    EXPECT_EQ(back.home, nullptr);
    // Shows that a failed load is not rolled back: verbose is already 5 when _config_init 4 is
    // refused. A record must not be taken as unchanged after an error.
    KvObject *five = KvLong_FromLong(5), *four = KvLong_FromLong(4);
    KvDict_SetItemString(ok, "verbose", five);
    KvDict_SetItemString(ok, "_config_init", four);
    EXPECT_EQ(_KvConfig_FromDict(&back, ok), -1);
    // No message is read for this failure, so the pending exception is cleared before the next
    // call.
    KvErr_Clear();
    EXPECT_EQ(back.verbose, 5);
    EXPECT_EQ(_KvConfig_FromDict(&back, m3), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: dict expected");
    Kv_DECREF(five);
    Kv_DECREF(four);
    Kv_DECREF(m3);
    Kv_DECREF(ok);
    Kv_DECREF(dict);
    KvConfig_Clear(&back);
    KvConfig_Clear(&config);
}

// ---- Initialisation configuration -------------------------------------------------------------

TEST_F(ConfigTest, InitConfigByName) {
    KvInitConfig *ic = KvInitConfig_Create();
    ASSERT_NE(ic, nullptr);
    const char *err = nullptr;
    // Resets err before asking, so text from an earlier failure cannot be mistaken for the current
    // one.
    auto lastError = [&]() {
        err = nullptr;
        KvInitConfig_GetError(ic, &err);
        return std::string(err ? err : "");
    };
    EXPECT_EQ(KvInitConfig_HasOption(ic, "allocator"), 1);
    // Known here, although the run-time KvConfig_Get reports the same name as unknown. The two
    // kinds of access do not expose the same set of options.
    EXPECT_EQ(KvInitConfig_HasOption(ic, "sys_path_0"), 1);
    EXPECT_EQ(KvInitConfig_HasOption(ic, "nonesuch"), 0);

    // The range depends on the field. verbose is unsigned and refuses -1, cpu_count is signed and
    // accepts it, and both 1LL << 32 values are one step beyond 4294967295, the largest hash_seed
    // allowed.
    EXPECT_EQ(KvInitConfig_SetInt(ic, "verbose", -1), -1);
    EXPECT_EQ(lastError(), "config option value is out of unsigned int range");
    EXPECT_EQ(KvInitConfig_SetInt(ic, "cpu_count", -1), 0);
    EXPECT_EQ(KvInitConfig_SetInt(ic, "cpu_count", 1LL << 32), -1);
    EXPECT_EQ(lastError(), "config option value is out of int range");
    EXPECT_EQ(KvInitConfig_SetInt(ic, "hash_seed", 1LL << 32), -1);
    EXPECT_EQ(lastError(), "config option value is out of unsigned long range");
    EXPECT_EQ(KvInitConfig_SetInt(ic, "hash_seed", 4294967295LL), 0);
    int64_t v = 0;
    EXPECT_EQ(KvInitConfig_GetInt(ic, "hash_seed", &v), 0);
    EXPECT_EQ(v, 4294967295LL);
    // The test never sets use_hash_seed itself; storing a hash_seed switched it on.
    EXPECT_EQ(KvInitConfig_GetInt(ic, "use_hash_seed", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(KvInitConfig_SetInt(ic, "allocator", 3), 0);   // a pre-configuration field
    EXPECT_EQ(KvInitConfig_GetInt(ic, "allocator", &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(KvInitConfig_GetInt(ic, "home", &v), -1);
    EXPECT_EQ(lastError(), "config option type is not int");
    EXPECT_EQ(KvInitConfig_SetInt(ic, "nonesuch", 1), -1);
    EXPECT_EQ(lastError(), "unknown config option name");

    // Starts as a non-null marker that is never dereferenced, so finding null afterwards proves
    // that the call wrote the result.
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(KvInitConfig_GetStr(ic, "home", &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(KvInitConfig_SetStr(ic, "home", "/h\xc3\xa9"), 0);
    EXPECT_EQ(KvInitConfig_GetStr(ic, "home", &s), 0);
    EXPECT_STREQ(s, "/h\xc3\xa9");
    // GetStr hands out a UTF-8 copy that the caller must release with free; the configuration
    // keeps its own string.
    std::free(s);
    EXPECT_EQ(KvInitConfig_SetStr(ic, "home", nullptr), 0);
    EXPECT_EQ(KvInitConfig_GetStr(ic, "home", &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(KvInitConfig_SetStr(ic, "platlibdir", nullptr), -1);
    EXPECT_EQ(lastError(), "config option string cannot be NULL");
    // This setter demands valid UTF-8 and fails on a lone 0xFF byte, unlike
    // KvConfig_SetBytesString above, which keeps such a byte as a surrogate.
    EXPECT_EQ(KvInitConfig_SetStr(ic, "home", "\xff"), -1);
    EXPECT_EQ(lastError(), "decoding error");
    EXPECT_EQ(KvInitConfig_GetStr(ic, "verbose", &s), -1);
    EXPECT_EQ(lastError(), "config option type is not string");

    const char *paths[] = {"/a", "/b"};
    EXPECT_EQ(KvInitConfig_SetStrList(ic, "module_search_paths", 2, const_cast<char *const *>(paths)), 0);
    // Setting the list also raises its companion flag, which the test does not touch itself.
    EXPECT_EQ(KvInitConfig_GetInt(ic, "module_search_paths_set", &v), 0);
    EXPECT_EQ(v, 1);
    size_t n = 0;
    char **items = nullptr;
    EXPECT_EQ(KvInitConfig_GetStrList(ic, "module_search_paths", &n, &items), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(items[1], "/b");
    // The array and its strings belong to the caller and are released together, which needs the
    // count that came with them.
    KvInitConfig_FreeStrList(n, items);
    EXPECT_EQ(KvInitConfig_SetStrList(ic, "home", 0, nullptr), -1);
    EXPECT_EQ(lastError(), "config option type is not strings list");
    EXPECT_EQ(KvInitConfig_GetStrList(ic, "home", &n, &items), -1);
    EXPECT_EQ(lastError(), "config option type is not string list");

    EXPECT_EQ(KvInitConfig_AddModule(ic, "one", nullptr), 0);
    EXPECT_EQ(KvInitConfig_AddModule(ic, "two", nullptr), 0);
    int code = 0;
    // No exit status was recorded, so the call returns 0 and supplies no code.
    EXPECT_EQ(KvInitConfig_GetExitCode(ic, &code), 0);
    KvInitConfig_Free(ic);
    KvInitConfig_Free(nullptr);
}

// ---- Run-time access ----------------------------------------------------------------------

/// Gives the interpreter a configuration read from a plain command line for the test and
/// puts the original back afterwards.
class RuntimeConfigTest : public ConfigTest {
protected:
    // The base part runs first, because the reading below must see the cleaned environment and the
    // base must have saved the runtime pre-configuration that read() replaces.
    void SetUp() override {
        ConfigTest::SetUp();
        interp_ = _KvInterpreterState_GET();
        // Gives the snapshot valid contents before _KvConfig_Copy replaces them.
        _KvConfig_InitCompatConfig(&saved_);
        ASSERT_EQ(_KvConfig_Copy(&saved_, &interp_->config).kind, 0);
        KvConfig fresh;
        ASSERT_EQ(read(&fresh, {"ulmar", "-c", "pass"}).kind, 0);
        // The interpreter receives its own copy, so the temporary record can be cleared right
        // after.
        ASSERT_EQ(_KvConfig_Copy(&interp_->config, &fresh).kind, 0);
        KvConfig_Clear(&fresh);
    }
    void TearDown() override {
        // An expectation, not an assertion: if the copy fails, the snapshot still has to be
        // cleared and the base part still has to restore the environment.
        EXPECT_EQ(_KvConfig_Copy(&interp_->config, &saved_).kind, 0);
        KvConfig_Clear(&saved_);
        ConfigTest::TearDown();
    }
    // True once the interpreter has a sys dictionary with flags in it; a test that writes through
    // sys is skipped without it.
    bool haveSys() const { return interp_->sysdict != nullptr && KvSys_GetObject("flags") != nullptr; }
    KvInterpreterState *interp_ = nullptr;
    // Hides the base class's private member of the same name. This one is the interpreter's
    // original configuration.
    KvConfig saved_;
};

TEST_F(RuntimeConfigTest, GetAndNames) {
    KvObject *v = KvConfig_Get("sys_path_0");
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(pendingMessage(), "ValueError: unknown config option name: sys_path_0");
    // A pre-configuration field, reached by the same call and shown as a boolean. Either value is
    // accepted, since it depends on how the test process was started.
    v = KvConfig_Get("utf8_mode");
    EXPECT_TRUE(v == Kv_True || v == Kv_False) << repr(v);
    Kv_XDECREF(v);
    v = KvConfig_Get("allocator");
    EXPECT_TRUE(v && KvLong_CheckExact(v)) << repr(v);
    Kv_XDECREF(v);
    v = KvConfig_Get("run_command");
    EXPECT_EQ(repr(v), "'pass\\n'");
    Kv_XDECREF(v);

    // A value the call cannot produce here, so the 0 below must have been written by it. A boolean
    // option is readable as an integer.
    int n = -5;
    EXPECT_EQ(KvConfig_GetInt("faulthandler", &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(KvConfig_GetInt("run_command", &n), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: config option run_command is not an int");
    EXPECT_EQ(KvConfig_GetInt("nonesuch", &n), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: unknown config option name: nonesuch");

    KvObject *names = KvConfig_Names();
    ASSERT_NE(names, nullptr);
    for (const char *name : {"argv", "utf8_mode", "run_module", "warnoptions"}) {
        KvObject *s = KvUnicode_FromString(name);
        EXPECT_EQ(KvSet_Contains(names, s), 1) << name;
        Kv_DECREF(s);
    }
    // The first two exist in the configuration but are not public options, so they must be absent
    // from the set; the last is simply no option at all.
    for (const char *name : {"_config_init", "sys_path_0", "parse_argv_x"}) {
        KvObject *s = KvUnicode_FromString(name);
        EXPECT_EQ(KvSet_Contains(names, s), 0) << name;
        Kv_DECREF(s);
    }
    Kv_DECREF(names);
}

TEST_F(RuntimeConfigTest, SetChecksTypesAndVisibility) {
    // Refusals come in three kinds: a read-only or unknown name is a ValueError, a wrong type is a
    // TypeError that spells out the expected type, and a negative number for verbose is a
    // ValueError. The null expectation marks the row whose list is completed after the table.
    struct Case {
        const char *name;
        KvObject *value;
        const char *want;
    } cases[] = {
        {"isolated", KvLong_FromLong(1), "ValueError: cannot set read-only option isolated"},
        {"hash_seed", KvLong_FromLong(1), "ValueError: cannot set read-only option hash_seed"},
        {"utf8_mode", KvLong_FromLong(1), "ValueError: cannot set read-only option utf8_mode"},
        {"nonesuch", KvLong_FromLong(1), "ValueError: unknown config option name: nonesuch"},
        {"verbose", KvUnicode_FromString("1"), "TypeError: expected int or bool, got str"},
        {"verbose", KvLong_FromLong(-1), "ValueError: value must be >= 0"},
        {"argv", KvTuple_New(0), "TypeError: expected list[str], got tuple"},
        {"argv", KvList_New(1), nullptr},   // item set below
        {"platlibdir", Kv_NewRef(Kv_None), "TypeError: expected str, got NoneType"},
        {"prefix", KvLong_FromLong(1), "TypeError: expected str or None, got int"},
        {"xoptions", KvList_New(0), "TypeError: expected dict[str, str | bool], got list"},
    };
    // Index 7 is the argv row with the one-item list, so rows added before it must move this
    // number. The slot is empty until filled here, and KvList_SET_ITEM takes over the new
    // reference.
    KvList_SET_ITEM(cases[7].value, 0, KvLong_FromLong(7));
    for (const Case &c : cases) {
        EXPECT_EQ(KvConfig_Set(c.name, c.value), -1) << c.name;
        std::string got = pendingMessage();
        if (c.want) EXPECT_EQ(got, c.want);
        else EXPECT_EQ(got, "TypeError: expected str, list item 0 has type int");
        Kv_DECREF(c.value);
    }
    // An xoptions value must be text or a boolean, so the integer 1 is refused even though the
    // container and the key are right.
    KvObject *d = KvDict_New();
    KvObject *one = KvLong_FromLong(1);
    KvDict_SetItemString(d, "x", one);
    EXPECT_EQ(KvConfig_Set("xoptions", d), -1);
    EXPECT_EQ(pendingMessage(), "TypeError: expected str or bool, got dict value type int");
    Kv_DECREF(one);
    Kv_DECREF(d);

    // Fields without a sys mirror live in the interpreter's record.
    KvObject *three = KvLong_FromLong(3);
    EXPECT_EQ(KvConfig_Set("cpu_count", three), 0) << pendingMessage();
    Kv_DECREF(three);
    int n = 0;
    EXPECT_EQ(KvConfig_GetInt("cpu_count", &n), 0);
    EXPECT_EQ(n, 3);
}

TEST_F(RuntimeConfigTest, SetGoesThroughSys) {
    if (!haveSys()) GTEST_SKIP() << "the sys module is not created by start-up yet";
    KvObject *five = KvLong_FromLong(5);
    ASSERT_EQ(KvConfig_Set("inspect", five), 0) << pendingMessage();
    Kv_DECREF(five);
    // inspect is a boolean field, so the 5 is stored as 1.
    EXPECT_EQ(interp_->config.inspect, 1);
    ASSERT_EQ(KvConfig_Set("verbose", Kv_True), 0) << pendingMessage();
    EXPECT_EQ(interp_->config.verbose, 1);
    // Checks that sys.flags follows the change. The flags object is borrowed and not released; the
    // attribute is a new reference and is.
    KvObject *flags = KvSys_GetObject("flags");
    KvObject *verbose = KvObject_GetAttrString(flags, "verbose");
    EXPECT_EQ(repr(verbose), "1");
    Kv_XDECREF(verbose);

    // This option's sys mirror has the opposite sense: storing 0 sets dont_write_bytecode to 1,
    // and reading it back inverts again to False.
    KvObject *zero = KvLong_FromLong(0);
    ASSERT_EQ(KvConfig_Set("write_bytecode", zero), 0) << pendingMessage();
    Kv_DECREF(zero);
    EXPECT_EQ(repr(KvSys_GetObject("dont_write_bytecode")), "1");
    KvObject *wb = KvConfig_Get("write_bytecode");
    EXPECT_EQ(wb, Kv_False);
    Kv_XDECREF(wb);

    KvObject *argv = KvList_New(1);
    KvList_SET_ITEM(argv, 0, KvUnicode_FromString("prog"));
    KvObject *oldArgv = KvSys_GetObject("argv");
    // The old list is only borrowed from sys, and replacing the entry could free it, so the test
    // takes its own reference until it has put the list back.
    Kv_XINCREF(oldArgv);
    ASSERT_EQ(KvConfig_Set("argv", argv), 0) << pendingMessage();
    // Identity, not equality: sys holds the very list that was passed in, and KvConfig_Get returns
    // the same object.
    EXPECT_EQ(KvSys_GetObject("argv"), argv);
    KvObject *got = KvConfig_Get("argv");
    EXPECT_EQ(got, argv);
    Kv_XDECREF(got);
    // TearDown restores the interpreter's configuration record but not the sys module, so the test
    // undoes this change itself.
    if (oldArgv) KvSys_SetObject("argv", oldArgv);
    Kv_XDECREF(oldArgv);
    Kv_DECREF(argv);

    KvObject *low = KvLong_FromLong(639);
    EXPECT_EQ(KvConfig_Set("int_max_str_digits", low), -1);
    EXPECT_EQ(pendingMessage(), "ValueError: maxdigits must be >= 640 or 0 for unlimited");
    Kv_DECREF(low);
    // This limit is kept in the interpreter state, outside the configuration record that TearDown
    // restores, so it is saved here and set again at the end.
    int previous = interp_->int_max_str_digits;
    KvObject *none = KvLong_FromLong(0);
    ASSERT_EQ(KvConfig_Set("int_max_str_digits", none), 0) << pendingMessage();
    Kv_DECREF(none);
    int digits = -1;
    EXPECT_EQ(KvConfig_GetInt("int_max_str_digits", &digits), 0);
    EXPECT_EQ(digits, 0);
    KvObject *back = KvLong_FromLong(previous);
    EXPECT_EQ(KvConfig_Set("int_max_str_digits", back), 0) << pendingMessage();
    Kv_DECREF(back);
}

TEST_F(RuntimeConfigTest, IgnoredEnvironmentHidesVariablesAndColourSwitch) {
    setEnv({{"KAVRELPROBE", "yes"}, {"KAVREL_COLORS", "1"}});
    // A file is not a terminal, so without a switch the colour decision is 0 and the 1 below has
    // to come from KAVREL_COLORS.
    FILE *f = std::tmpfile();
    interp_->config.use_environment = 1;
    ASSERT_NE(Kv_GETENV("KAVRELPROBE"), nullptr);
    EXPECT_STREQ(Kv_GETENV("KAVRELPROBE"), "yes");
    EXPECT_EQ(_Kv_UsageColorEnabled(f), 1);
    // -E: the variables are hidden and the decision falls to the other switches.
    interp_->config.use_environment = 0;
    EXPECT_EQ(Kv_GETENV("KAVRELPROBE"), nullptr);
    EXPECT_EQ(_Kv_UsageColorEnabled(f), 0);
    std::fclose(f);
}

TEST_F(RuntimeConfigTest, ConfigsAsDict) {
    KvObject *all = _Kv_GetConfigsAsDict();
    ASSERT_NE(all, nullptr) << pendingMessage();
    KvObject *keys = KvDict_Keys(all);
    EXPECT_EQ(repr(keys), "['global_config', 'pre_config', 'config']");
    // Borrowed from the outer dict, so only keys and all are released at the end.
    KvObject *global = KvDict_GetItemString(all, "global_config");
    EXPECT_NE(repr(global).find("'Kv_UTF8Mode': "), std::string::npos);
    Kv_XDECREF(keys);
    Kv_DECREF(all);
}

}  // namespace
