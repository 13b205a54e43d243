// Modules/errnomodule.cpp: the `errno` module, the symbolic names of the C runtime's and the
// socket layer's error numbers as Windows defines them.
// Invariant: errorcode maps each number to the name added last, so where a classic name and
// a WSA name share a number the WSA name (later in the table) is the one shown.

#include "Kavrel.h"

namespace kv {
namespace {

// The doc examples hold for the table below: ENOENT is 2, and no later row reuses 2, so
// errorcode[2] is 'ENOENT'. A new row that shares that number would have to come before ENOENT to
// keep the text true.
const char kModuleDoc[] =
    "This module makes available standard errno system symbols.\n\n"
    "The value of each symbol is the corresponding integer value,\n"
    "e.g., on most systems, errno.ENOENT equals the integer 2.\n\n"
    "The dictionary errno.errorcode maps numeric codes to symbol names,\n"
    "e.g., errno.errorcode[2] could be the string 'ENOENT'.\n\n"
    "Symbols that are not relevant to the underlying system are not defined.\n\n"
    "To map error codes to error messages, use the function os.strerror(),\n"
    "e.g. os.strerror(2) could return 'No such file or directory'.";

// One row feeds both directions of the mapping: the name becomes a module attribute whose value is
// the number, and the number becomes a key of errorcode whose value is the name.
struct ErrnoRow {
    const char *name;
    int number;
};

// The order matters: it decides which name errorcode keeps for a shared number.
const ErrnoRow kTable[] = {
    {"ENODEV", 19}, {"EHOSTUNREACH", 10065}, {"ENOMSG", 122}, {"ENODATA", 120}, {"ENOSYS", 40},
    {"EPIPE", 32}, {"EINVAL", 22}, {"EOVERFLOW", 132}, {"EINTR", 4}, {"EUSERS", 10068},
    {"ENOTEMPTY", 41}, {"ENOBUFS", 10055}, {"EPROTO", 134}, {"EREMOTE", 10071}, {"ECHILD", 10},
    {"ELOOP", 10062}, {"EXDEV", 18}, {"E2BIG", 7}, {"ESRCH", 3}, {"EMSGSIZE", 10040},
    {"EAFNOSUPPORT", 10047}, {"EHOSTDOWN", 10064}, {"EPFNOSUPPORT", 10046}, {"ENOPROTOOPT", 10042},
    {"EBUSY", 16}, {"EWOULDBLOCK", 10035}, {"EISCONN", 10056}, {"ESHUTDOWN", 10058}, {"EBADF", 9},
    {"EIO", 5}, {"EPROTOTYPE", 10041}, {"ENOSPC", 28}, {"ENOEXEC", 8}, {"EALREADY", 10037},
    {"ENETDOWN", 10050}, {"EACCES", 13}, {"EILSEQ", 42}, {"ENOTDIR", 20}, {"EPERM", 1}, {"EDOM", 33},
    {"ECONNREFUSED", 10061}, {"EISDIR", 21}, {"EPROTONOSUPPORT", 10043}, {"EROFS", 30},
    {"EADDRNOTAVAIL", 10049}, {"EIDRM", 111}, {"EBADMSG", 104}, {"ENFILE", 23}, {"ESPIPE", 29},
    {"ENOLINK", 121}, {"ENETRESET", 10052}, {"ETIMEDOUT", 10060}, {"ENOENT", 2}, {"EEXIST", 17},
    {"EDQUOT", 10069}, {"ENOSTR", 125}, {"EFAULT", 14}, {"EFBIG", 27}, {"EDEADLK", 36},
    {"ENOTCONN", 10057}, {"EDESTADDRREQ", 10039}, {"ENOLCK", 39}, {"ECONNABORTED", 10053},
    {"ENETUNREACH", 10051}, {"ESTALE", 10070}, {"ENOSR", 124}, {"ENOMEM", 12}, {"ENOTSOCK", 10038},
    {"EMLINK", 31}, {"ERANGE", 34}, {"ECONNRESET", 10054}, {"EADDRINUSE", 10048},
    {"EOPNOTSUPP", 10045}, {"EAGAIN", 11}, {"ENAMETOOLONG", 38}, {"ENOTTY", 25},
    {"ESOCKTNOSUPPORT", 10044}, {"ETIME", 137}, {"EDEADLOCK", 36}, {"ETOOMANYREFS", 10059},
    {"EMFILE", 24}, {"ETXTBSY", 139}, {"EINPROGRESS", 10036}, {"ENXIO", 6},
    {"WSAEHOSTDOWN", 10064}, {"WSAENETDOWN", 10050}, {"WSAENOTSOCK", 10038},
    {"WSAEHOSTUNREACH", 10065}, {"WSAELOOP", 10062}, {"WSAEMFILE", 10024}, {"WSAESTALE", 10070},
    {"WSAVERNOTSUPPORTED", 10092}, {"WSAENETUNREACH", 10051}, {"WSAEPROCLIM", 10067},
    {"WSAEFAULT", 10014}, {"WSANOTINITIALISED", 10093}, {"WSAEUSERS", 10068},
    {"WSAENOPROTOOPT", 10042}, {"WSAECONNABORTED", 10053}, {"WSAENAMETOOLONG", 10063},
    {"WSAENOTEMPTY", 10066}, {"WSAESHUTDOWN", 10058}, {"WSAEAFNOSUPPORT", 10047},
    {"WSAETOOMANYREFS", 10059}, {"WSAEACCES", 10013}, {"WSABASEERR", 10000}, {"WSAEMSGSIZE", 10040},
    {"WSAEBADF", 10009}, {"WSAECONNRESET", 10054}, {"WSAETIMEDOUT", 10060}, {"WSAENOBUFS", 10055},
    {"WSAEDISCON", 10101}, {"WSAEINTR", 10004}, {"WSAEPROTOTYPE", 10041}, {"WSAEADDRINUSE", 10048},
    {"WSAEADDRNOTAVAIL", 10049}, {"WSAEALREADY", 10037}, {"WSAEPROTONOSUPPORT", 10043},
    {"WSASYSNOTREADY", 10091}, {"WSAEWOULDBLOCK", 10035}, {"WSAEPFNOSUPPORT", 10046},
    {"WSAEOPNOTSUPP", 10045}, {"WSAEISCONN", 10056}, {"WSAEDQUOT", 10069}, {"WSAENOTCONN", 10057},
    {"WSAEREMOTE", 10071}, {"WSAEINVAL", 10022}, {"WSAEINPROGRESS", 10036},
    {"WSAESOCKTNOSUPPORT", 10044}, {"WSAEDESTADDRREQ", 10039}, {"WSAECONNREFUSED", 10061},
    {"WSAENETRESET", 10052}, {"ECANCELED", 105}, {"EOWNERDEAD", 133}, {"ENOTRECOVERABLE", 127},
    {"ECANCELED", 105}, {"ENOTSUP", 129}, {"EOWNERDEAD", 133}, {"ENOTRECOVERABLE", 127},
};

// Stores one row in both dictionaries and returns 0, or -1 with the exception set. Setting an
// existing key replaces its value, which is how the last row for a number wins: 36 is first stored
// as EDEADLK, then replaced by EDEADLOCK, so errorcode[36] is 'EDEADLOCK' while both names stay as
// attributes with value 36. A row that occurs twice, such as ECANCELED, just writes the same pair
// again.
int addCode(KvObject *moduleDict, KvObject *errorcode, const ErrnoRow &row) noexcept {
    KvObject *name = KvUnicode_FromString(row.name);
    if (name == nullptr) return -1;
    KvObject *number = KvLong_FromLong(row.number);
    if (number == nullptr) {
        Kv_DECREF(name);
        return -1;
    }
    int r = KvDict_SetItem(moduleDict, name, number);
    // Runs only if the attribute was stored, so a pending exception is not carried into a second
    // dictionary call.
    if (r == 0) r = KvDict_SetItem(errorcode, number, name);
    // The dictionaries hold references of their own, so the two created here are dropped on
    // success and on failure alike.
    Kv_DECREF(number);
    Kv_DECREF(name);
    return r;
}

// Fills a newly created module. The module's dictionary is borrowed and must not be released here,
// whereas errorcode is owned until the end of the function.
int errnoExec(KvObject *module) noexcept {
    KvObject *dict = KvModule_GetDict(module);
    if (dict == nullptr) return -1;
    KvObject *errorcode = KvDict_New();
    if (errorcode == nullptr) return -1;
    // Published while still empty: the module and this function share the same dictionary object,
    // so the rows added below show up in the attribute without storing it again.
    int r = KvDict_SetItemString(dict, "errorcode", errorcode);
    // The check at the top of the loop covers the store of errorcode as well as each row, so the
    // first failure stops the work and its -1 reaches the final return after errorcode is
    // released.
    for (const ErrnoRow &row : kTable) {
        if (r < 0) break;
        r = addCode(dict, errorcode, row);
    }
    Kv_DECREF(errorcode);
    return r;
}

// The legacy shared slot numbers, which the slot machinery reads as exec, multiple
// interpreters and gil; this definition carries no ABI record.
KvSlotEntry errnoSlots[] = {
    {2, reinterpret_cast<void *>(errnoExec)},
    {3, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {4, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

// Holds nothing but the terminator, since the module offers data and no functions.
KvMethodEntry errnoMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// The size 0 asks for no per-module state. What exec creates is reachable through the module's own
// dictionary, so each interpreter gets separate objects, in keeping with the per-interpreter slot
// above.
KvModuleDef errnoModuleDef = {KvModuleDef_HEAD_INIT, "errno", kModuleDoc, 0, errnoMethods,
                              errnoSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace kv

// Hands back the definition and not a finished module; the import machinery creates the module
// from it and then runs errnoExec.
extern "C" KV_EXPORT KvObject *KvInit_errno(void) noexcept { return KvModuleDef_Init(&kv::errnoModuleDef); }
