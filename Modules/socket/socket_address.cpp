// Modules/socket/socket_address.cpp: language-level addresses and the binary Windows
// address records, both ways, and host names to IP addresses.
#include "socket_internal.h"

#include "internal/codecs.h"

#include <cstdio>
#include <cstring>

namespace kv::sock {
namespace {

// Converts socket addresses between language-level values and the binary records that Windows
// calls take, with the layout chosen by address family. parseAddress zeroes the caller's buffer,
// fills it and reports the record length, while buildAddress reads the family back out of a record
// and returns the matching value. For the two IP families the host argument first passes through
// hostNameConverter, which yields NUL-free bytes, and then resolveIpAddress, which writes the
// address that parseAddress completes with the port. Failures come back as false, 0, -1 or null
// with an exception set.
constexpr int kLenInet = 16, kLenInet6 = 28, kLenBth = 30, kLenHv = 36;

// The four accessors copy bytes because some fields are unaligned, such as the 8-byte Bluetooth
// address at offset 2. They keep host byte order, so callers swap where a record wants network
// order.
void putU16(void *p, uint16_t v) { std::memcpy(p, &v, 2); }
void putU32(void *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t getU16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t getU32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Port 80 is 0x0050 and becomes 0x5000, which little-endian memory holds as 00 50, the network
// order. The same swap serves both directions.
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// The port message replaces an OverflowError of the tuple parse; other errors stay.
void portOverflow(const char *caller) {
    KvErr_Format(KvExc_OverflowError, "%s(): port must be 0-65535.", caller);
}

// Writes 16 bytes to out only on success. A failed wide-character conversion gives rc -1 and so
// ends in the same ValueError as a malformed UUID. The GUID keeps its native layout: a text
// starting with 90DB8B89 is stored starting 89 8B DB 90.
bool parseGuid(KvObject *text, unsigned char *out, const char *caller, const char *which) {
    Kv_wchar *w = KvUnicode_AsWideCharString(text, nullptr);
    win::GUID g;
    int rc = w ? win::UuidFromStringW(w, &g) : -1;
    KvMem_Free(w);
    if (rc != RPC_S_OK) {
        KvErr_Clear();
        KvErr_Format(KvExc_ValueError, "%s(): AF_HYPERV address %s is not a valid UUID string", caller, which);
        return false;
    }
    std::memcpy(out, &g, sizeof g);
    return true;
}

// The RPC library allocates the text, so it must go back through RpcStringFreeW, and only after
// the string object has copied it.
KvObject *guidText(const unsigned char *p) {
    win::GUID g;
    std::memcpy(&g, p, sizeof g);
    Kv_wchar *text = nullptr;
    int rc = win::UuidToStringW(&g, &text);
    if (rc != RPC_S_OK) return KvErr_SetFromWindowsErr(rc);
    Kv_ssize_t n = 0;
    while (text[n]) n++;
    KvObject *r = KvUnicode_FromWideChar(text, n);
    win::RpcStringFreeW(&text);
    return r;
}

}  // namespace

// The exception carries the pair (code, text); the text is fixed, so only the code tells failures
// apart. Returning null lets callers raise and return in one statement.
KvObject *raiseGaiError(SocketModuleState *st, int code) noexcept {
    KvObject *v = Kv_BuildValue("(is)", code, "getaddrinfo failed");
    if (v) {
        KvErr_SetObject(st->gaierror, v);
        Kv_DECREF(v);
    }
    return nullptr;
}

// For Bluetooth the family alone does not settle the length, so the protocol is checked too. On
// failure *length is left untouched.
bool getSockAddrLen(const SocketObject *s, int *length) noexcept {
    switch (s->family) {
        case kAfInet: *length = kLenInet; return true;
        case kAfInet6: *length = kLenInet6; return true;
        case kAfBluetooth:
            if (s->proto == kBtProtoRfcomm) {
                *length = kLenBth;
                return true;
            }
            KvErr_SetString(KvExc_OSError, "getsockaddrlen: unknown BT protocol");
            return false;
        case kAfHyperV: *length = kLenHv; return true;
        default: KvErr_SetString(KvExc_OSError, "getsockaddrlen: bad family"); return false;
    }
}

int hostNameConverter(KvObject *arg, void *addr) noexcept {
    auto **out = static_cast<KvObject **>(addr);
    // Returning Kv_CLEANUP_SUPPORTED below asks for this second call when a later tuple item fails
    // to parse. With ("localhost", "x") the host is converted first, the port fails, and the bytes
    // object is released here; parseAddress therefore releases nothing after a failed parse.
    if (arg == nullptr) {   // clean-up call of the parser
        Kv_CLEAR(*out);
        return 1;
    }
    KvObject *bytes;
    if (KvBytes_Check(arg)) {
        bytes = Kv_NewRef(arg);
    } else if (KvByteArray_Check(arg)) {
        bytes = KvBytes_FromStringAndSize(KvByteArray_AS_STRING(arg), KvByteArray_GET_SIZE(arg));
        if (!bytes) return 0;
    } else if (KvUnicode_Check(arg)) {
        // Pure ASCII text is already in wire form and skips the codec. Other text goes through
        // IDNA, so "bücher.example" becomes "xn--bcher-kva.example".
        if (_KvUnicode_IS_COMPACT(arg) && _KvUnicode_IS_ASCII(arg)) {
            bytes = KvBytes_FromStringAndSize(static_cast<const char *>(_KvUnicode_DATA_ANY(arg)), KvUnicode_GET_LENGTH(arg));
            if (!bytes) return 0;
        } else {
            bytes = KvUnicode_AsEncodedString(arg, "idna", nullptr);
            if (!bytes) {
                // The codec's own exception is dropped, so callers see one TypeError whatever made
                // the encoding fail.
                KvErr_Clear();
                KvErr_SetString(KvExc_TypeError, "encoding of hostname failed");
                return 0;
            }
        }
    } else {
        KvErr_Format(KvExc_TypeError, "str, bytes or bytearray expected, not %s", KV_TYPE(arg)->tp_name);
        return 0;
    }
    // The bytes are used as a C string from here on. A name such as b"a\0b" has size 3 but strlen
    // 1, and would otherwise be looked up as "a".
    if (std::strlen(KvBytes_AS_STRING(bytes)) != static_cast<size_t>(KvBytes_GET_SIZE(bytes))) {
        Kv_DECREF(bytes);
        KvErr_SetString(KvExc_TypeError, "host name must not contain null character");
        return 0;
    }
    *out = bytes;
    return Kv_CLEANUP_SUPPORTED;
}

// Tries the cheap answers first: the wildcard for an empty name, the broadcast names, then numeric
// IPv4 and IPv6 text. Only what is left goes to the system resolver. On success out starts with
// the family, so a caller passing kAfUnspec can tell what was found.
int resolveIpAddress(SocketModuleState *st, const char *name, void *out, size_t outSize, int family) noexcept {
    std::memset(out, 0, outSize < 16 ? outSize : 16);
    if (name[0] == '\0') {
        // getaddrinfo needs a node or a service, so the dummy port "0" stands in for the missing
        // name. The passive flag turns the null node into the wildcard address, and the one socket
        // type keeps it from listing an address once per type.
        win::addrinfo_win hints{};
        hints.ai_family = family;
        hints.ai_socktype = kSockDgram;
        hints.ai_flags = AI_PASSIVE_WIN;
        win::addrinfo_win *res = nullptr;
        int rc = unlocked([&] { return win::getaddrinfo(nullptr, "0", &hints, &res); });
        if (rc != 0) {
            raiseGaiError(st, rc);
            return -1;
        }
        int length;
        if (res->ai_family == kAfInet) length = 4;
        else if (res->ai_family == kAfInet6) length = 16;
        else {
            win::freeaddrinfo(res);
            KvErr_SetString(KvExc_OSError, "unsupported address family");
            return -1;
        }
        // With kAfUnspec a host may offer both an IPv4 and an IPv6 wildcard. There is no ground
        // for choosing one, so this is an error.
        if (res->ai_next) {
            win::freeaddrinfo(res);
            KvErr_SetString(KvExc_OSError, "wildcard resolved to multiple address");
            return -1;
        }
        std::memcpy(out, res->ai_addr, res->ai_addrlen < outSize ? res->ai_addrlen : outSize);
        win::freeaddrinfo(res);
        return length;
    }
    unsigned char *rec = static_cast<unsigned char *>(out);
    // The special names mean an IPv4 address, hence the family check. All bits are set, so the
    // address needs no byte swap.
    if (std::strcmp(name, "255.255.255.255") == 0 || std::strcmp(name, "<broadcast>") == 0) {
        if (family != kAfInet && family != kAfUnspec) {
            KvErr_SetString(KvExc_OSError, "address family mismatched");
            return -1;
        }
        putU16(rec, kAfInet);
        putU32(rec + 4, 0xFFFFFFFFu);
        return 4;
    }
    // Numeric text is settled here without releasing the interpreter lock or asking the resolver.
    // Any result but 1 means the text is not in this form, and the next one is tried.
    if (family == kAfUnspec || family == kAfInet) {
        if (win::inet_pton(kAfInet, name, rec + 4) == 1) {
            putU16(rec, kAfInet);
            return 4;
        }
    }
    // inet_pton does not take a scope suffix, so "fe80::1%3" is left to getaddrinfo. The size test
    // is needed because the 16 address bytes land at offsets 8 to 23 of a 28-byte record.
    if ((family == kAfUnspec || family == kAfInet6) && std::strchr(name, '%') == nullptr && outSize >= 28) {
        // The clearing at the top stops at 16 bytes; this covers the scope field at the end as
        // well.
        std::memset(out, 0, 28);
        if (win::inet_pton(kAfInet6, name, rec + 8) == 1) {
            putU16(rec, kAfInet6);
            return 16;
        }
    }
    win::addrinfo_win hints{};
    hints.ai_family = family;
    win::addrinfo_win *res = nullptr;
    // The lookup may block, so it runs without the interpreter lock. The name stays valid
    // meanwhile because parseAddress holds its bytes object until this function returns.
    int rc = unlocked([&] { return win::getaddrinfo(name, nullptr, &hints, &res); });
    if (rc != 0) {
        raiseGaiError(st, rc);
        return -1;
    }
    // Only the first result is used, cut to the caller's buffer. The family is then read from the
    // copy, since the list is already freed.
    std::memcpy(out, res->ai_addr, res->ai_addrlen < outSize ? res->ai_addrlen : outSize);
    win::freeaddrinfo(res);
    uint16_t f = getU16(rec);
    if (f == kAfInet) return 4;
    if (f == kAfInet6) return 16;
    KvErr_SetString(KvExc_OSError, "unknown address family");
    return -1;
}

// The socket's family decides which shape value must have. *length is set only on success; after a
// failure out may be partly filled and must not be used.
bool parseAddress(SocketObject *s, KvObject *value, SockAddr *out, int *length, const char *caller) noexcept {
    std::memset(out, 0, sizeof *out);
    switch (s->family) {
        case kAfInet: {
            if (!KvTuple_Check(value)) {
                KvErr_Format(KvExc_TypeError, "%s(): AF_INET address must be tuple, not %.500s", caller,
                             KV_TYPE(value)->tp_name);
                return false;
            }
            KvObject *host = nullptr;
            int port;
            if (!KvArg_ParseTuple(value, "O&i;AF_INET address must be a pair (host, port)", hostNameConverter, &host,
                                  &port)) {
                // A port too big for a C int, such as 2**40, fails inside the parse. It is
                // reported with the same message as 70000, which parses but fails the range check
                // below.
                if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
                    KvErr_Clear();
                    portOverflow(caller);
                }
                return false;
            }
            int r = resolveIpAddress(s->state, KvBytes_AS_STRING(host), out, 16, kAfInet);
            Kv_DECREF(host);
            if (r < 0) return false;
            // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused. The
            // check follows the lookup, so an unresolvable host is reported before a bad port.
            if (static_cast<unsigned>(port) > 0xFFFF) {
                portOverflow(caller);
                return false;
            }
            putU16(out->bytes, kAfInet);
            putU16(out->bytes + 2, swap16(static_cast<uint16_t>(port)));
            *length = kLenInet;
            return true;
        }
        case kAfInet6: {
            if (!KvTuple_Check(value)) {
                KvErr_Format(KvExc_TypeError, "%s(): AF_INET6 address must be tuple, not %.500s", caller,
                             KV_TYPE(value)->tp_name);
                return false;
            }
            KvObject *host = nullptr;
            int port;
            unsigned int flowinfo = 0, scope = 0;
            if (!KvArg_ParseTuple(value, "O&i|II;AF_INET6 address must be a tuple (host, port[, flowinfo[, scopeid]])",
                                  hostNameConverter, &host, &port, &flowinfo, &scope)) {
                if (KvErr_ExceptionMatches(KvExc_OverflowError)) {
                    KvErr_Clear();
                    portOverflow(caller);
                }
                return false;
            }
            int r = resolveIpAddress(s->state, KvBytes_AS_STRING(host), out, kLenInet6, kAfInet6);
            Kv_DECREF(host);
            if (r < 0) return false;
            if (static_cast<unsigned>(port) > 0xFFFF) {
                portOverflow(caller);
                return false;
            }
            // The flow label has 20 bits, so 0xFFFFF, or 1048575, is the largest value accepted.
            if (flowinfo > 0xFFFFF) {
                KvErr_Format(KvExc_OverflowError, "%s(): flowinfo must be 0-1048575.", caller);
                return false;
            }
            putU16(out->bytes, static_cast<uint16_t>(s->family));
            putU16(out->bytes + 2, swap16(static_cast<uint16_t>(port)));
            // The flow value is stored in network order, the scope in host order. The scope comes
            // from the tuple alone: 0 is written when it is left out, over anything the resolver
            // stored there.
            putU32(out->bytes + 4, swap32(flowinfo));
            putU32(out->bytes + 24, scope);
            *length = kLenInet6;
            return true;
        }
        case kAfBluetooth: {
            if (s->proto != kBtProtoRfcomm) {
                KvErr_Format(KvExc_OSError, "%s(): unknown Bluetooth protocol", caller);
                return false;
            }
            putU16(out->bytes, kAfBluetooth);
            const char *text;
            Kv_ulong channel;
            if (!KvArg_ParseTuple(value, "sk", &text, &channel)) {
                KvErr_Clear();
                KvErr_Format(KvExc_OSError, "%s(): wrong format", caller);
                return false;
            }
            unsigned int b[6];
            char extra;
            // The seventh conversion catches trailing text: "00:11:22:33:44:55x" yields 7 and is
            // refused. %X has no width limit, so each part is then checked to fit a byte, and only
            // when all six were read.
            int n = std::sscanf(text, "%X:%X:%X:%X:%X:%X%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &extra);
            bool ok = n == 6;
            for (int i = 0; ok && i < 6; i++) ok = b[i] < 256;
            if (!ok) {
                KvErr_SetString(KvExc_OSError, "bad bluetooth address");
                return false;
            }
            uint64_t device = 0;
            // The first pair ends up most significant: "01:02:03:04:05:06" gives 0x010203040506.
            // Bytes 10 to 25 of the record stay zero from the initial clearing, and the channel
            // follows at 26.
            for (int i = 0; i < 6; i++) device = (device << 8) | b[i];
            std::memcpy(out->bytes + 2, &device, 8);
            putU32(out->bytes + 26, static_cast<uint32_t>(channel));
            *length = kLenBth;
            return true;
        }
        case kAfHyperV: {
            if (s->proto != kHvProtocolRaw) {
                KvErr_Format(KvExc_OSError, "%s(): unsupported AF_HYPERV protocol: %d", caller, s->proto);
                return false;
            }
            putU16(out->bytes, kAfHyperV);
            if (!KvTuple_Check(value)) {
                KvErr_Format(KvExc_TypeError, "%s(): AF_HYPERV address must be tuple, not %.500s", caller,
                             KV_TYPE(value)->tp_name);
                return false;
            }
            KvObject *vm, *service;
            if (!KvArg_ParseTuple(value, "UU;AF_HYPERV address must be a str tuple (vm_id, service_id)", &vm,
                                  &service))
                return false;
            // The two GUIDs fill bytes 4 to 19 and 20 to 35, which makes up the 36-byte length.
            // The first bad one stops the parse, so its error is the one reported.
            if (!parseGuid(vm, out->bytes + 4, caller, "vm_id") || !parseGuid(service, out->bytes + 20, caller, "service_id"))
                return false;
            *length = kLenHv;
            return true;
        }
        default:
            KvErr_Format(KvExc_OSError, "%s(): bad family", caller);
            return false;
    }
}

// A zero length means the system supplied no address and gives None. Otherwise length is not
// consulted, so the record must be complete for the family it names. proto matters only for
// Bluetooth.
KvObject *buildAddress(const void *addr, int length, int proto) noexcept {
    if (length == 0) Kv_RETURN_NONE;
    const unsigned char *p = static_cast<const unsigned char *>(addr);
    uint16_t family = getU16(p);
    switch (family) {
        case kAfInet: {
            char text[22];
            if (!win::inet_ntop(kAfInet, p + 4, text, sizeof text)) return setSocketError();
            return Kv_BuildValue("(si)", text, static_cast<int>(swap16(getU16(p + 2))));
        }
        case kAfInet6: {
            char text[65];
            if (!win::inet_ntop(kAfInet6, p + 8, text, sizeof text)) return setSocketError();
            KvObject *host = KvUnicode_FromString(text);
            if (!host) return nullptr;
            // The N format hands the host reference to the tuple, so it is not released here. Port
            // and flow value are swapped back to host order.
            return Kv_BuildValue("(NiII)", host, static_cast<int>(swap16(getU16(p + 2))), swap32(getU32(p + 4)),
                                 getU32(p + 24));
        }
        case kAfBluetooth: {
            if (proto != kBtProtoRfcomm) {
                KvErr_SetString(KvExc_ValueError, "Unknown Bluetooth protocol");
                return nullptr;
            }
            uint64_t device;
            std::memcpy(&device, p + 2, 8);
            // Six hex pairs and five colons take 17 characters, plus the terminator. The shifts
            // undo the packing in parseAddress, so the text reads in the same order.
            char text[18];
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned((device >> 40) & 0xFF),
                          unsigned((device >> 32) & 0xFF), unsigned((device >> 24) & 0xFF),
                          unsigned((device >> 16) & 0xFF), unsigned((device >> 8) & 0xFF), unsigned(device & 0xFF));
            return Kv_BuildValue("(si)", text, static_cast<int>(getU32(p + 26)));
        }
        case kAfHyperV: {
            KvObject *vm = guidText(p + 4);
            if (!vm) return nullptr;
            KvObject *service = guidText(p + 20);
            if (!service) {
                // Only this path has to release vm; further down both references pass to the
                // tuple.
                Kv_DECREF(vm);
                return nullptr;
            }
            return Kv_BuildValue("(NN)", vm, service);
        }
        default:
            // A family without a layout here is returned as its number and the 14 bytes after it,
            // the rest of a generic 16-byte sockaddr.
            return Kv_BuildValue("(iy#)", static_cast<int>(family), reinterpret_cast<const char *>(p + 2),
                                 static_cast<Kv_ssize_t>(14));
    }
}

}  // namespace kv::sock
