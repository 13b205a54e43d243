// Modules/socket/socket_module.cpp: the _socket module: its state, the start of the Windows
// socket library, the exception classes, the default timeout, the constants (less those the
// running Windows lacks) and the capsule through which the TLS module finds the socket type.
#include "socket_internal.h"
#include "internal/module_slots.h"

#include <cstring>

namespace kv::sock {
namespace {

// Sets up the _socket module and the state its functions share. KvInit__socket completes the
// definition with the method table; moduleExec then starts Winsock, creates the exception classes
// and the socket type, publishes the capsule and adds the constants. versionProbe must come last,
// since it deletes entries that addConstants has just made. The default timeout lives in the
// module state, where the getter and setter meet, and the traverse and clear functions let the
// collector break cycles through the type and the capsule.
SocketModuleState *stateOf(KvObject *module) { return static_cast<SocketModuleState *>(KvModule_GetState(module)); }

// Any negative stored value means no limit and reads as None. Otherwise nanoseconds become
// seconds, so 2500000000 is returned as 2.5.
KvObject *getDefaultTimeout(KvObject *module, KvObject *) noexcept {
    SocketModuleState *st = stateOf(module);
    if (st->default_timeout < 0) Kv_RETURN_NONE;
    return KvFloat_FromDouble(KvTime_AsSecondsDouble(st->default_timeout));
}

// Parses into a local first, so a bad argument leaves the old default in place. Existing sockets
// keep the timeout in their own record.
KvObject *setDefaultTimeout(KvObject *module, KvObject *arg) noexcept {
    KvTime_t t;
    if (parseTimeout(arg, &t) < 0) return nullptr;
    stateOf(module)->default_timeout = t;
    Kv_RETURN_NONE;
}

// Balances the one successful WSAStartup in moduleExec; Winsock counts these calls in pairs.
void cleanupWinsock() { win::WSACleanup(); }

// Gives up the three references the table owns, then its memory. The type may already be null
// after capsuleClear, hence the XDECREF. A destructor cannot report an error, so a failed pointer
// lookup is cleared.
void capsuleDestructor(KvObject *capsule) noexcept {
    auto *table = static_cast<SocketCapsuleTable *>(KvCapsule_GetPointer(capsule, "_socket.CAPI"));
    if (!table) {
        KvErr_Clear();
        return;
    }
    Kv_XDECREF(reinterpret_cast<KvObject *>(table->socket_type));
    Kv_DECREF(table->error_class);
    Kv_DECREF(table->timeout_class);
    KvMem_Free(table);
}

// The type can sit in a cycle: it is created with the module, which holds the capsule, whose table
// holds the type. The two exception classes are the interpreter's built-in ones and are not
// visited.
int capsuleTraverse(KvObject *capsule, KvVisitFn visit, void *arg) noexcept {
    auto *table = static_cast<SocketCapsuleTable *>(KvCapsule_GetPointer(capsule, "_socket.CAPI"));
    if (table) Kv_VISIT(reinterpret_cast<KvObject *>(table->socket_type));
    return 0;
}

// Drops only the reference that can close a cycle and leaves null behind. The table itself stays
// allocated until the destructor runs.
int capsuleClear(KvObject *capsule) noexcept {
    auto *table = static_cast<SocketCapsuleTable *>(KvCapsule_GetPointer(capsule, "_socket.CAPI"));
    if (table) Kv_CLEAR(table->socket_type);
    return 0;
}

// A null name marks a place where addConstants inserts a group of strings, with value choosing the
// group. Values are signed, so 0x80000007 is published as -2147483641.
struct IntConstant {
    const char *name;
    int32_t value;
};

// Entries are added in this order, and the null markers keep the string groups next to their
// integer relatives. Different names may share a value, as EAI_NODATA and EAI_NONAME do.
// SO_EXCLUSIVEADDRUSE is the complement of SO_REUSEADDR: ~4, or -5.
const IntConstant kConstants[] = {
    {"AF_UNSPEC", 0}, {"AF_INET", 2}, {"AF_IPX", 6}, {"AF_APPLETALK", 16}, {"AF_INET6", 23}, {"AF_DECnet", 12},
    {"AF_LINK", 33}, {"AF_SNA", 11}, {"AF_IRDA", 26}, {"AF_HYPERV", 34},
    {"HV_PROTOCOL_RAW", 1}, {"HVSOCKET_CONNECT_TIMEOUT", 1}, {"HVSOCKET_CONNECT_TIMEOUT_MAX", 300000},
    {"HVSOCKET_CONNECTED_SUSPEND", 4}, {"HVSOCKET_ADDRESS_FLAG_PASSTHRU", 1},
    {nullptr, 0},   // the Hyper-V texts go here
    {"AF_BLUETOOTH", 32}, {"BTPROTO_RFCOMM", 3}, {"SOL_RFCOMM", 3}, {"SO_BTH_ENCRYPT", 2},
    {"SO_BTH_MTU", static_cast<int32_t>(0x80000007u)}, {"SO_BTH_MTU_MAX", static_cast<int32_t>(0x80000008u)},
    {"SO_BTH_MTU_MIN", static_cast<int32_t>(0x8000000Au)},
    {nullptr, 1},   // the Bluetooth texts go here
    {"SOCK_STREAM", 1}, {"SOCK_DGRAM", 2}, {"SOCK_RAW", 3}, {"SOCK_SEQPACKET", 5}, {"SOCK_RDM", 4},
    {"SO_DEBUG", 1}, {"SO_ACCEPTCONN", 2}, {"SO_REUSEADDR", 4}, {"SO_EXCLUSIVEADDRUSE", ~4}, {"SO_KEEPALIVE", 8},
    {"SO_DONTROUTE", 16}, {"SO_BROADCAST", 32}, {"SO_USELOOPBACK", 64}, {"SO_LINGER", 128}, {"SO_OOBINLINE", 256},
    {"SO_ORIGINAL_DST", 12303}, {"SO_SNDBUF", 4097}, {"SO_RCVBUF", 4098}, {"SO_SNDLOWAT", 4099},
    {"SO_RCVLOWAT", 4100}, {"SO_SNDTIMEO", 4101}, {"SO_RCVTIMEO", 4102}, {"SO_ERROR", 4103}, {"SO_TYPE", 4104},
    {"SOMAXCONN", 2147483647},
    {"MSG_OOB", 1}, {"MSG_PEEK", 2}, {"MSG_DONTROUTE", 4}, {"MSG_TRUNC", 256}, {"MSG_CTRUNC", 512},
    {"MSG_WAITALL", 8}, {"MSG_ERRQUEUE", 4096}, {"MSG_BCAST", 1024}, {"MSG_MCAST", 2048},
    {"SOL_SOCKET", 65535}, {"SOL_IP", 65531}, {"SOL_TCP", 6}, {"SOL_UDP", 17},
    {"IPPROTO_IP", 0}, {"IPPROTO_HOPOPTS", 0}, {"IPPROTO_ICMP", 1}, {"IPPROTO_IGMP", 2}, {"IPPROTO_GGP", 3},
    {"IPPROTO_IPV4", 4}, {"IPPROTO_IPV6", 41}, {"IPPROTO_TCP", 6}, {"IPPROTO_EGP", 8}, {"IPPROTO_PUP", 12},
    {"IPPROTO_UDP", 17}, {"IPPROTO_IDP", 22}, {"IPPROTO_ND", 77}, {"IPPROTO_ROUTING", 43},
    {"IPPROTO_FRAGMENT", 44}, {"IPPROTO_ESP", 50}, {"IPPROTO_AH", 51}, {"IPPROTO_ICMPV6", 58},
    {"IPPROTO_NONE", 59}, {"IPPROTO_DSTOPTS", 60}, {"IPPROTO_PIM", 103}, {"IPPROTO_SCTP", 132},
    {"IPPROTO_RAW", 255}, {"IPPROTO_MAX", 256}, {"IPPROTO_ICLFXBM", 78}, {"IPPROTO_ST", 5}, {"IPPROTO_CBT", 7},
    {"IPPROTO_IGP", 9}, {"IPPROTO_RDP", 27}, {"IPPROTO_PGM", 113}, {"IPPROTO_L2TP", 115},
    {"IPPORT_RESERVED", 1024}, {"IPPORT_USERRESERVED", 5000}, {"INADDR_ANY", 0}, {"INADDR_BROADCAST", -1},
    {"INADDR_LOOPBACK", 0x7F000001}, {"INADDR_UNSPEC_GROUP", static_cast<int32_t>(0xE0000000u)},
    {"INADDR_ALLHOSTS_GROUP", static_cast<int32_t>(0xE0000001u)},
    {"INADDR_MAX_LOCAL_GROUP", static_cast<int32_t>(0xE00000FFu)}, {"INADDR_NONE", -1},
    {"IP_OPTIONS", 1}, {"IP_HDRINCL", 2}, {"IP_TOS", 3}, {"IP_TTL", 4}, {"IP_RECVERR", 75}, {"IP_RECVTOS", 40},
    {"IP_RECVTTL", 21}, {"IP_RECVDSTADDR", 25}, {"IP_MULTICAST_IF", 9}, {"IP_MULTICAST_TTL", 10},
    {"IP_MULTICAST_LOOP", 11}, {"IP_ADD_MEMBERSHIP", 12}, {"IP_DROP_MEMBERSHIP", 13}, {"IP_PKTINFO", 19},
    {"IP_UNBLOCK_SOURCE", 18}, {"IP_BLOCK_SOURCE", 17}, {"IP_ADD_SOURCE_MEMBERSHIP", 15},
    {"IP_DROP_SOURCE_MEMBERSHIP", 16},
    {"IPV6_JOIN_GROUP", 12}, {"IPV6_LEAVE_GROUP", 13}, {"IPV6_MULTICAST_HOPS", 10}, {"IPV6_MULTICAST_IF", 9},
    {"IPV6_MULTICAST_LOOP", 11}, {"IPV6_UNICAST_HOPS", 4}, {"IPV6_V6ONLY", 27}, {"IPV6_CHECKSUM", 26},
    {"IPV6_DONTFRAG", 14}, {"IPV6_HOPLIMIT", 21}, {"IPV6_HDRINCL", 2}, {"IPV6_HOPOPTS", 1}, {"IPV6_PKTINFO", 19},
    {"IPV6_RECVERR", 75}, {"IPV6_RECVRTHDR", 38}, {"IPV6_RECVTCLASS", 40}, {"IPV6_RTHDR", 32},
    {"IPV6_TCLASS", 39},
    {"TCP_NODELAY", 1}, {"TCP_MAXSEG", 4}, {"TCP_KEEPIDLE", 3}, {"TCP_KEEPINTVL", 17}, {"TCP_KEEPCNT", 16},
    {"TCP_QUICKACK", static_cast<int32_t>(kQuickAckOption)}, {"TCP_FASTOPEN", 15},
    {"EAI_AGAIN", 11002}, {"EAI_BADFLAGS", 10022}, {"EAI_FAIL", 11003}, {"EAI_FAMILY", 10047}, {"EAI_MEMORY", 8},
    {"EAI_NODATA", 11001}, {"EAI_NONAME", 11001}, {"EAI_SERVICE", 10109}, {"EAI_SOCKTYPE", 10044},
    {"AI_PASSIVE", 1}, {"AI_CANONNAME", 2}, {"AI_NUMERICHOST", 4}, {"AI_NUMERICSERV", 8}, {"AI_ALL", 256},
    {"AI_ADDRCONFIG", 1024}, {"AI_V4MAPPED", 2048},
    {"NI_MAXHOST", 1025}, {"NI_MAXSERV", 32}, {"NI_NOFQDN", 1}, {"NI_NUMERICHOST", 2}, {"NI_NAMEREQD", 4},
    {"NI_NUMERICSERV", 8}, {"NI_DGRAM", 16},
    {"SHUT_RD", 0}, {"SHUT_WR", 1}, {"SHUT_RDWR", 2},
};

// UUID texts in the form that the AF_HYPERV branch of parseAddress accepts for either item of its
// pair.
const char *const kHyperVTexts[][2] = {
    {"HV_GUID_ZERO", "00000000-0000-0000-0000-000000000000"},
    {"HV_GUID_WILDCARD", "00000000-0000-0000-0000-000000000000"},
    {"HV_GUID_BROADCAST", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
    {"HV_GUID_CHILDREN", "90DB8B89-0D35-4F79-8CE9-49EA0AC8B7CD"},
    {"HV_GUID_LOOPBACK", "E0E16197-DD56-4A10-9195-5EE7A155A838"},
    {"HV_GUID_PARENT", "A42E7CDA-D03F-480C-9CC2-A4DE20ABB878"},
};
// Six hex pairs with colons, the form the Bluetooth branch of parseAddress scans.
const char *const kBluetoothTexts[][2] = {
    {"BDADDR_ANY", "00:00:00:00:00:00"},
    {"BDADDR_LOCAL", "00:00:00:FF:FF:FF"},
};

// Stops at the first name that cannot be added and returns -1, which makes moduleExec fail in
// turn.
int addConstants(KvObject *module) {
    for (const IntConstant &c : kConstants) {
        if (c.name == nullptr) {
            if (c.value == 0) {
                for (const auto &t : kHyperVTexts)
                    if (KvModule_AddStringConstant(module, t[0], t[1]) < 0) return -1;
            } else {
                for (const auto &t : kBluetoothTexts)
                    if (KvModule_AddStringConstant(module, t[0], t[1]) < 0) return -1;
            }
            continue;
        }
        if (KvModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
    }
    // Control codes are kept apart from the main table because they are unsigned. One with its top
    // bit set would turn negative in an int32_t.
    static const struct {
        const char *name;
        uint32_t value;
    } kCodes[] = {{"SIO_RCVALL", SIO_RCVALL_WIN},
                  {"SIO_KEEPALIVE_VALS", SIO_KEEPALIVE_VALS_WIN},
                  {"SIO_LOOPBACK_FAST_PATH", SIO_LOOPBACK_FAST_PATH_WIN}};
    for (const auto &c : kCodes)
        if (KvModule_Add(module, c.name, KvLong_FromUnsignedLong(c.value)) < 0) return -1;
    static const char *const kRcvall[] = {"RCVALL_OFF", "RCVALL_ON", "RCVALL_SOCKETLEVELONLY", "RCVALL_MAX"};
    // The position in the list is the value, so RCVALL_OFF is 0 and RCVALL_MAX is 3; reordering
    // the names would change them.
    for (int i = 0; i < 4; i++)
        if (KvModule_AddIntConstant(module, kRcvall[i], i) < 0) return -1;
    return 0;
}

// Removes the constants of TCP options that the running Windows does not have yet.
int versionProbe(KvObject *module) {
    // Rows must run from the newest build to the oldest, because the loop stops at the first build
    // the system reaches. On build 15063 the two 16299 rows are removed, the third test succeeds,
    // and TCP_KEEPCNT and TCP_FASTOPEN stay.
    static const struct {
        uint32_t build;
        char name[20];
    } kProbes[] = {{16299, "TCP_KEEPIDLE"}, {16299, "TCP_KEEPINTVL"}, {15063, "TCP_KEEPCNT"}, {14393, "TCP_FASTOPEN"}};
    KvObject *dict = KvModule_GetDict(module);
    for (const auto &p : kProbes) {
        win::OSVERSIONINFOEXA info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.dwMajorVersion = 10;
        info.dwMinorVersion = 0;
        info.dwBuildNumber = p.build;
        // Each field needs its own condition in the mask. Together they ask for version 10.0 with
        // at least the given build.
        uint64_t mask = 0;
        mask = win::VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
        mask = win::VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        mask = win::VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
        // A nonzero result means the system is new enough for this row, and so for the older ones
        // after it.
        if (win::VerifyVersionInfoA(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, mask)) break;
        if (KvDict_PopString(dict, p.name, nullptr) < 0) return -1;
    }
    return 0;
}

// Returns 0, or -1 with an exception set. Objects already stored in the state are not released on
// failure here; moduleClear does that.
int moduleExec(KvObject *module) noexcept {
    SocketModuleState *st = stateOf(module);
    win::WSADATA data;
    // Asks for Winsock 1.1, one version number in each byte. The error code is the return value
    // itself, so WSAGetLastError is not consulted.
    int rc = win::WSAStartup(0x0101, &data);
    if (rc == 0) {
        // A full table of exit functions only skips the bookkeeping call at the end.
        (void)Kv_AtExit(cleanupWinsock);
    } else if (rc == WSAEINVAL || rc == WSAVERNOTSUPPORTED) {
        KvErr_SetString(KvExc_ImportError, "WSAStartup failed: requested version not supported");
        return -1;
    } else if (rc == WSASYSNOTREADY) {
        KvErr_SetString(KvExc_ImportError, "WSAStartup failed: network not ready");
        return -1;
    } else {
        KvErr_Format(KvExc_ImportError, "WSAStartup failed: error code %d", rc);
        return -1;
    }
    // Must be set explicitly: a default of 0 would make new sockets non-blocking, while a negative
    // value means no limit.
    st->default_timeout = kNoTimeout;
    // The state and the module each hold a reference to these classes. Both derive from OSError,
    // so a handler for OSError catches them too. raiseGaiError relies on gaierror being in the
    // state.
    st->herror = KvErr_NewException("socket.herror", KvExc_OSError, nullptr);
    if (!st->herror || KvModule_AddObjectRef(module, "herror", st->herror) < 0) return -1;
    st->gaierror = KvErr_NewException("socket.gaierror", KvExc_OSError, nullptr);
    if (!st->gaierror || KvModule_AddObjectRef(module, "gaierror", st->gaierror) < 0) return -1;
    // These two names are aliases of built-in classes, not new ones, so catching socket.timeout is
    // the same as catching TimeoutError.
    if (KvModule_AddObjectRef(module, "error", KvExc_OSError) < 0 ||
        KvModule_AddObjectRef(module, "timeout", KvExc_TimeoutError) < 0)
        return -1;
    // Passing the module ties the type to this module instance, and with it to this state.
    st->socket_type = reinterpret_cast<KvTypeObject *>(KvType_FromMetaclass(nullptr, module, &socketSpec, nullptr));
    if (!st->socket_type) return -1;
    // The type is published twice: as SocketType and under its own name.
    if (KvModule_AddObjectRef(module, "SocketType", reinterpret_cast<KvObject *>(st->socket_type)) < 0 ||
        KvModule_AddType(module, st->socket_type) < 0)
        return -1;
    if (KvModule_AddObjectRef(module, "has_ipv6", Kv_True) < 0) return -1;
    // The table is a separate allocation with its own references, so the capsule does not depend
    // on the module state staying filled.
    auto *table = static_cast<SocketCapsuleTable *>(KvMem_Malloc(sizeof(SocketCapsuleTable)));
    if (!table) {
        KvErr_NoMemory();
        return -1;
    }
    table->socket_type = reinterpret_cast<KvTypeObject *>(Kv_NewRef(reinterpret_cast<KvObject *>(st->socket_type)));
    table->error_class = Kv_NewRef(KvExc_OSError);
    table->timeout_class = Kv_NewRef(KvExc_TimeoutError);
    KvObject *capsule = KvCapsule_New(table, "_socket.CAPI", capsuleDestructor);
    // Until the capsule exists nothing else owns the table, so each reference and the memory are
    // given back by hand. Afterwards, dropping the capsule is enough.
    if (!capsule) {
        Kv_DECREF(reinterpret_cast<KvObject *>(table->socket_type));
        Kv_DECREF(table->error_class);
        Kv_DECREF(table->timeout_class);
        KvMem_Free(table);
        return -1;
    }
    // Without these hooks the collector could not see the type reference held in plain memory, and
    // the cycle through the module would never be freed.
    if (_KvCapsule_SetTraverse(capsule, capsuleTraverse, capsuleClear) < 0) {
        Kv_DECREF(capsule);   // the destructor releases the table
        return -1;
    }
    // The capsule reference is handed over to the module, unlike the AddObjectRef calls above,
    // which leave the caller's reference alone.
    if (KvModule_Add(module, "CAPI", capsule) < 0) return -1;
    if (addConstants(module) < 0) return -1;
    return versionProbe(module);
}

// The collector may run before the module has a state, so a null pointer is simply skipped.
int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    if (auto *st = static_cast<SocketModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_VISIT(reinterpret_cast<KvObject *>(st->socket_type));
        Kv_VISIT(st->herror);
        Kv_VISIT(st->gaierror);
    }
    return 0;
}

// Each field becomes null as it is released, so a second run, such as the one from moduleFree,
// finds nothing left to do.
int moduleClear(KvObject *module) noexcept {
    if (auto *st = static_cast<SocketModuleState *>(KvModule_GetState_DuringGC(module))) {
        Kv_CLEAR(st->socket_type);
        Kv_CLEAR(st->herror);
        Kv_CLEAR(st->gaierror);
    }
    return 0;
}

// Covers a module that dies without the collector having cleared it first.
void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

constexpr KvSlotEntry *moduleSlots = standardModuleSlots<moduleExec>;

// The table is static because the definition keeps pointing to it. Of the 64 slots, two go to the
// timeout functions and one to the terminator, so resolverMethods may have at most 61 entries. A
// repeated call rewrites the same contents.
KvMethodEntry *buildMethodTable() {
    // The resolver functions plus the default-timeout pair, in one table for the definition.
    static KvMethodEntry table[64];
    size_t n = 0;
    for (KvMethodEntry *m = resolverMethods; m->ml_name; m++) table[n++] = *m;
    table[n++] = {"getdefaulttimeout", KV_CFUNC(getDefaultTimeout), METH_ZEROARGS,
                  "getdefaulttimeout() -> seconds or None\n\nThe timeout that new sockets start with; None for no limit."};
    table[n++] = {"setdefaulttimeout", KV_CFUNC(setDefaultTimeout), METH_ONEARG,
                  "setdefaulttimeout(timeout)\n\nSets the timeout that sockets made from now on start with (None: no limit)."};
    table[n] = {nullptr, nullptr, 0, nullptr};
    return table;
}

}  // namespace

// The null after the state size is the method table, which KvInit__socket fills in before the
// definition is used.
KvModuleDef moduleDef = {KvModuleDef_HEAD_INIT, "_socket",
                         "Implementation module for socket operations.\n\nSee the socket module for documentation.",
                         sizeof(SocketModuleState), nullptr, moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace kv::sock

// The method table has to be in place before the definition is handed over. What is returned is
// the prepared definition, not a finished module; the set-up work waits for moduleExec.
extern "C" __attribute__((visibility("default"))) KvObject *KvInit__socket(void) noexcept {
    kv::sock::moduleDef.m_methods = kv::sock::buildMethodTable();
    return KvModuleDef_Init(&kv::sock::moduleDef);
}
