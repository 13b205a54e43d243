// Modules/_stat.cpp: file-mode constants and mode tests behind the `stat` module.
// Modes are 16-bit words as the nt stat functions produce them; everything here is
// arithmetic on that word, so the module has no state and makes no system calls.

#include "Kavrel.h"

#include <cstdint>

namespace kv {
namespace {

// The top four bits of the mode hold the file type and the low twelve the permissions: 0x81A4
// splits into 0x8000 (regular file) and 0x1A4 (octal 0644).
constexpr uint32_t kTypeMask = 0xF000;

constexpr const char kModuleDoc[] =
    "S_IFMT_: file type bits\n"
    "S_IFDIR: directory\n"
    "S_IFCHR: character device\n"
    "S_IFBLK: block device\n"
    "S_IFREG: regular file\n"
    "S_IFIFO: fifo (named pipe)\n"
    "S_IFLNK: symbolic link\n"
    "S_IFSOCK: socket file\n"
    "S_IFDOOR, S_IFPORT, S_IFWHT: door, event port and whiteout (always 0 here)\n"
    "\n"
    "S_ISUID, S_ISGID, S_ISVTX, S_ENFMT: set-user-id, set-group-id, sticky, record locking\n"
    "S_IRWXU, S_IRUSR, S_IWUSR, S_IXUSR: owner permissions\n"
    "S_IRWXG, S_IRGRP, S_IWGRP, S_IXGRP: group permissions\n"
    "S_IRWXO, S_IROTH, S_IWOTH, S_IXOTH: permissions of others\n"
    "S_IREAD, S_IWRITE, S_IEXEC: owner permissions under their old names\n"
    "\n"
    "UF_*: file flags settable by the owner\n"
    "SF_*: file flags settable by the super-user (SF_RESTRICTED, SF_SUPPORTED and\n"
    "      SF_SYNTHETIC are not defined here)\n"
    "UF_SETTABLE, SF_SETTABLE: masks of the settable flags (present on macOS)\n"
    "\n"
    "ST_MODE, ST_INO, ST_DEV, ST_NLINK, ST_UID, ST_GID, ST_SIZE, ST_ATIME, ST_MTIME,\n"
    "ST_CTIME: positions of the fields in a stat result\n"
    "\n"
    "FILE_ATTRIBUTE_*: constants of Windows file attributes (Windows only)\n";

// A mode argument: an int (or anything with __index__) from 0 to 0xFFFF. The pending
// error, not the value, tells failure apart, since 0xFFFF is itself a valid mode.
bool modeOf(KvObject *arg, uint16_t *mode) noexcept {
    // Both branches leave number as a reference owned here, the int itself or the result of
    // __index__, so a single decref after the conversion serves both.
    KvObject *number = arg;
    if (!KvLong_Check(arg)) {
        number = KvNumber_Index(arg);
        if (!number) return false;
    } else {
        Kv_INCREF(number);
    }
    Kv_ulong value = KvLong_AsUnsignedLong(number);
    Kv_DECREF(number);
    // This test must come before the range check. A failed conversion, of a negative int for
    // instance, returns the largest unsigned value, and the range check would then replace the
    // pending error with its own.
    if (KvErr_Occurred()) return false;
    if (value > 0xFFFF) {
        KvErr_SetString(KvExc_OverflowError, "mode out of range");
        return false;
    }
    *mode = static_cast<uint16_t>(value);
    // The output is written only on success, so callers must not read their mode after a false
    // return.
    return true;
}

// The type is a code to compare whole, not a set of flags. A block device, 0x6000, contains the
// bits of both 0x4000 and 0x2000, so testing single bits would also report it as a directory and a
// character device. Kind is a template argument because a method entry has no place to pass it, so
// each test gets its own function.
template <uint32_t Kind>
KvObject *isKind(KvObject *, KvObject *arg) noexcept {
    uint16_t mode;
    if (!modeOf(arg, &mode)) return nullptr;
    return KvBool_FromLong((mode & kTypeMask) == Kind);
}

// Door, event port and whiteout files do not exist here; the argument is still checked.
KvObject *isNever(KvObject *, KvObject *arg) noexcept {
    uint16_t mode;
    if (!modeOf(arg, &mode)) return nullptr;
    return KvBool_FromLong(0);
}

// Octal 07777 is the exact complement of kTypeMask within 16 bits, so this result and that of ifmt
// add up to the mode. For 0x81A4 they are 0x1A4 and 0x8000.
KvObject *imode(KvObject *, KvObject *arg) noexcept {
    uint16_t mode;
    if (!modeOf(arg, &mode)) return nullptr;
    return KvLong_FromLong(mode & 07777);
}

KvObject *ifmt(KvObject *, KvObject *arg) noexcept {
    uint16_t mode;
    if (!modeOf(arg, &mode)) return nullptr;
    return KvLong_FromLong(mode & kTypeMask);
}

// The cases are the nonzero S_IF* values of the constant table and must stay in step with it. Type
// bits of zero, or any other code, give '?'.
char typeLetter(uint16_t mode) noexcept {
    switch (mode & kTypeMask) {
    case 0x8000: return '-';
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    case 0x6000: return 'b';
    case 0x2000: return 'c';
    case 0x1000: return 'p';
    case 0xC000: return 's';
    default: return '?';
    }
}

// The execute position of a group also shows its special bit: lower case when both
// are set, upper case when only the special bit is.
char execLetter(uint16_t mode, uint16_t exec, uint16_t special, char letter) noexcept {
    // Converting to bool turns any nonzero masked value into true, whatever the position of the
    // bit.
    bool x = mode & exec, s = mode & special;
    if (x && s) return letter;
    // Shifts the letter to upper case by its ASCII distance, so 's' becomes 'S' and 't' becomes
    // 'T'.
    if (s) return static_cast<char>(letter - 'a' + 'A');
    return x ? 'x' : '-';
}

// Builds the ten characters as one type letter and three groups of read, write and execute. For
// example, 0x89ED (octal 104755) gives "-rwsr-xr-x", with set-user-id showing in the owner's
// execute place, and 0x43FF (octal 041777) gives "drwxrwxrwt".
KvObject *filemode(KvObject *, KvObject *arg) noexcept {
    uint16_t mode;
    if (!modeOf(arg, &mode)) return nullptr;
    // Exactly ten characters with no terminating null, which is why the length is passed
    // explicitly when the string is made.
    char buf[10];
    buf[0] = typeLetter(mode);
    buf[1] = (mode & 0400) ? 'r' : '-';
    buf[2] = (mode & 0200) ? 'w' : '-';
    buf[3] = execLetter(mode, 0100, 04000, 's');
    buf[4] = (mode & 040) ? 'r' : '-';
    buf[5] = (mode & 020) ? 'w' : '-';
    buf[6] = execLetter(mode, 010, 02000, 's');
    buf[7] = (mode & 04) ? 'r' : '-';
    buf[8] = (mode & 02) ? 'w' : '-';
    buf[9] = execLetter(mode, 01, 01000, 't');
    return KvUnicode_FromStringAndSize(buf, 10);
}

// The name is stringized twice, as the method's name and as the start of its docstring. The what
// argument must be a string literal, since it is joined to its neighbours by literal
// concatenation.
#define KV_STAT_TEST(name, kind, what)                                                         \
    {#name, KV_CFUNC(isKind<kind>), METH_ONEARG,                                               \
     #name "(mode) -> bool\n\nReturn True if mode is from " what "."}

// METH_ONEARG hands the single argument over directly, so the functions take it as their second
// parameter without unpacking a tuple. The all-null entry marks the end of the table and must stay
// last.
KvMethodEntry statMethods[] = {
    KV_STAT_TEST(S_ISDIR, 0x4000, "a directory"),
    KV_STAT_TEST(S_ISCHR, 0x2000, "a character special device file"),
    KV_STAT_TEST(S_ISBLK, 0x6000, "a block special device file"),
    KV_STAT_TEST(S_ISREG, 0x8000, "a regular file"),
    KV_STAT_TEST(S_ISFIFO, 0x1000, "a FIFO (named pipe)"),
    KV_STAT_TEST(S_ISLNK, 0xA000, "a symbolic link"),
    KV_STAT_TEST(S_ISSOCK, 0xC000, "a socket"),
    {"S_ISDOOR", KV_CFUNC(isNever), METH_ONEARG, "S_ISDOOR(mode) -> bool\n\nReturn True if mode is from a door."},
    {"S_ISPORT", KV_CFUNC(isNever), METH_ONEARG,
     "S_ISPORT(mode) -> bool\n\nReturn True if mode is from an event port."},
    {"S_ISWHT", KV_CFUNC(isNever), METH_ONEARG, "S_ISWHT(mode) -> bool\n\nReturn True if mode is from a whiteout."},
    {"S_IMODE", KV_CFUNC(imode), METH_ONEARG, "Return the portion of the file's mode that can be set by os.chmod()."},
    {"S_IFMT", KV_CFUNC(ifmt), METH_ONEARG, "Return the portion of the file's mode that describes the file type."},
    {"filemode", KV_CFUNC(filemode), METH_ONEARG, "Convert a file's mode to a string of the form '-rwxrwxrwx'"},
    {nullptr, nullptr, 0, nullptr},
};

#undef KV_STAT_TEST

// The value is 64 bits wide and signed because the table needs both ends: SF_SETTABLE is -65536,
// while IO_REPARSE_TAG_SYMLINK is 2684354572, beyond a signed 32-bit integer.
struct IntConstant {
    const char *name;
    int64_t value;
};

// Added in this order; a failure stops execution at the first one.
constexpr IntConstant kConstants[] = {
    {"S_IFDIR", 0x4000}, {"S_IFCHR", 0x2000}, {"S_IFBLK", 0x6000}, {"S_IFREG", 0x8000},
    {"S_IFIFO", 0x1000}, {"S_IFLNK", 0xA000}, {"S_IFSOCK", 0xC000}, {"S_IFDOOR", 0},
    {"S_IFPORT", 0}, {"S_IFWHT", 0},
    {"S_ISUID", 2048}, {"S_ISGID", 1024}, {"S_ISVTX", 512}, {"S_ENFMT", 1024},
    {"S_IREAD", 256}, {"S_IWRITE", 128}, {"S_IEXEC", 64}, {"S_IRWXU", 448},
    {"S_IRUSR", 256}, {"S_IWUSR", 128}, {"S_IXUSR", 64}, {"S_IRWXG", 56},
    {"S_IRGRP", 32}, {"S_IWGRP", 16}, {"S_IXGRP", 8}, {"S_IRWXO", 7},
    {"S_IROTH", 4}, {"S_IWOTH", 2}, {"S_IXOTH", 1},
    {"UF_SETTABLE", 0xFFFF}, {"UF_NODUMP", 1}, {"UF_IMMUTABLE", 2}, {"UF_APPEND", 4},
    {"UF_OPAQUE", 8}, {"UF_NOUNLINK", 16}, {"UF_COMPRESSED", 32}, {"UF_TRACKED", 64},
    {"UF_DATAVAULT", 128}, {"UF_HIDDEN", 0x8000},
    // The high half of a 32-bit flag word, read as a signed value.
    {"SF_SETTABLE", static_cast<int32_t>(0xFFFF0000u)},
    {"SF_ARCHIVED", 0x10000}, {"SF_IMMUTABLE", 0x20000}, {"SF_APPEND", 0x40000},
    {"SF_NOUNLINK", 0x100000}, {"SF_SNAPSHOT", 0x200000}, {"SF_FIRMLINK", 0x800000},
    {"SF_DATALESS", 0x40000000},
    {"ST_MODE", 0}, {"ST_INO", 1}, {"ST_DEV", 2}, {"ST_NLINK", 3}, {"ST_UID", 4},
    {"ST_GID", 5}, {"ST_SIZE", 6}, {"ST_ATIME", 7}, {"ST_MTIME", 8}, {"ST_CTIME", 9},
    {"FILE_ATTRIBUTE_ARCHIVE", 32}, {"FILE_ATTRIBUTE_COMPRESSED", 2048},
    {"FILE_ATTRIBUTE_DEVICE", 64}, {"FILE_ATTRIBUTE_DIRECTORY", 16},
    {"FILE_ATTRIBUTE_ENCRYPTED", 16384}, {"FILE_ATTRIBUTE_HIDDEN", 2},
    {"FILE_ATTRIBUTE_INTEGRITY_STREAM", 32768}, {"FILE_ATTRIBUTE_NORMAL", 128},
    {"FILE_ATTRIBUTE_NOT_CONTENT_INDEXED", 8192}, {"FILE_ATTRIBUTE_NO_SCRUB_DATA", 131072},
    {"FILE_ATTRIBUTE_OFFLINE", 4096}, {"FILE_ATTRIBUTE_READONLY", 1},
    {"FILE_ATTRIBUTE_REPARSE_POINT", 1024}, {"FILE_ATTRIBUTE_SPARSE_FILE", 512},
    {"FILE_ATTRIBUTE_SYSTEM", 4}, {"FILE_ATTRIBUTE_TEMPORARY", 256},
    {"FILE_ATTRIBUTE_VIRTUAL", 65536},
    // Reparse tags are unsigned 32-bit values and must stay positive.
    {"IO_REPARSE_TAG_SYMLINK", 0xA000000Cll}, {"IO_REPARSE_TAG_MOUNT_POINT", 0xA0000003ll},
    {"IO_REPARSE_TAG_APPEXECLINK", 0x8000001Bll},
};

// Runs as the module's exec slot and fills the new module from kConstants. On failure it returns
// -1 and leaves the exception of the failed call pending.
int statExec(KvObject *module) noexcept {
    for (const IntConstant &c : kConstants) {
        KvObject *value = KvLong_FromLongLong(c.value);
        if (!value) return -1;
        int rc = KvModule_AddObjectRef(module, c.name, value);
        // KvModule_AddObjectRef takes its own reference, so ours is dropped whether or not the
        // call succeeded, and before rc is looked at.
        Kv_DECREF(value);
        if (rc < 0) return -1;
    }
    return 0;
}

// The exec slot makes this a multi-phase module: statExec runs for each module object created, so
// every interpreter gets its own constants. The zero entry ends the list.
KvSlotEntry statSlots[] = {
    {Kv_mod_exec, reinterpret_cast<void *>(statExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// The 0 after the docstring is the size of the per-module state. With nothing to hold, the
// traverse, clear and free hooks at the end stay null.
KvModuleDef statModuleDef = {KvModuleDef_HEAD_INIT, "_stat", kModuleDoc, 0, statMethods,
                             statSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Returns the definition rather than a finished module, and the import system then creates the
// module and runs its slots. The exported name must be KvInit_ followed by the module name
// "_stat", hence the double underscore, and extern "C" keeps it unmangled so that the loader can
// find it.
extern "C" KV_EXPORT KvObject *KvInit__stat(void) noexcept { return KvModuleDef_Init(&kv::statModuleDef); }
