// Modules/socket/socket_internal.h: what the parts of the _socket extension share: the socket
// object's record (read directly by the TLS module too), the module state, the address
// routines and the error reporters.
#ifndef KV_SOCKET_INTERNAL_H
#define KV_SOCKET_INTERNAL_H

#include "Kavrel.h"
#include "internal/kvtime.h"
#include "winapi.h"

namespace kv::sock {

struct SocketModuleState {
    KvTypeObject *socket_type;
    KvObject *herror;
    KvObject *gaierror;
    KvTime_t default_timeout;
};

/// The record of a socket object. `fd` and `timeout` keep their positions: other modules
/// read them directly.
struct SocketObject {
    KvObject ob_base;
    SOCKET fd;                      // INVALID_SOCKET when closed, detached or not yet set up
    int32_t family;
    int32_t type;
    int32_t proto;
    KvObject *(*raise_error)();
    KvTime_t timeout;               // < 0 no limit, 0 non-blocking, > 0 nanoseconds
    SocketModuleState *state;
    int32_t quick_ack;
};

/// The table carried by the "_socket.CAPI" capsule.
struct SocketCapsuleTable {
    KvTypeObject *socket_type;
    KvObject *error_class;
    KvObject *timeout_class;
};

constexpr KvTime_t kNoTimeout = -1000000000LL;
constexpr int kMaxSockAddr = 128;
constexpr int32_t kMaxIoLength = 2147483647;
constexpr uint32_t kQuickAckOption = 0x98000017u;

// Windows values the module publishes and uses.
constexpr int kAfUnspec = 0, kAfInet = 2, kAfInet6 = 23, kAfBluetooth = 32, kAfHyperV = 34;
constexpr int kBtProtoRfcomm = 3, kHvProtocolRaw = 1;
constexpr int kSockStream = 1, kSockDgram = 2;

extern KvModuleDef moduleDef;
extern KvType_Spec socketSpec;

/// Raises OSError from the socket error code (or errno when that is 0); returns null.
KvObject *setSocketError();
/// The module state of a socket type (or subclass), or null with an error.
SocketModuleState *stateOfType(KvTypeObject *type) noexcept;

/// Timeout text -> nanoseconds (None: no limit); -1 with the error set.
int parseTimeout(KvObject *value, KvTime_t *out) noexcept;

// Addresses (socket_address.cpp).
union SockAddr {
    uint16_t family;
    unsigned char bytes[kMaxSockAddr];
};
/// The record length for the socket's family; false with OSError.
bool getSockAddrLen(const SocketObject *s, int *length) noexcept;
bool parseAddress(SocketObject *s, KvObject *value, SockAddr *out, int *length, const char *caller) noexcept;
KvObject *buildAddress(const void *addr, int length, int proto) noexcept;
/// Byte length of the address found (4 or 16), or -1 with the error set.
int resolveIpAddress(SocketModuleState *st, const char *name, void *out, size_t outSize, int family) noexcept;
/// "O&" converter: host argument -> NUL-free bytes object (a new reference in *addr).
int hostNameConverter(KvObject *arg, void *addr) noexcept;
KvObject *raiseGaiError(SocketModuleState *st, int code) noexcept;

// Runs a blocking system call with the interpreter lock released. The socket error code is
// thread state of its own, which retaking the lock may overwrite: it is carried across.
template <typename F>
auto unlocked(F &&call) {
    KvThreadState *save = KvEval_SaveThread();
    auto result = call();
    int code = win::WSAGetLastError();
    KvEval_RestoreThread(save);
    win::WSASetLastError(code);
    return result;
}

// Module functions (socket_resolve.cpp), listed in the module's table.
extern KvMethodEntry resolverMethods[];

}  // namespace kv::sock

#endif  // KV_SOCKET_INTERNAL_H
