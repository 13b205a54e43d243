// Modules/socket/socket_resolve.cpp: the module-level functions of _socket: name resolution,
// the host, service and protocol databases, byte-order and IP-text conversions, interface
// names, and closing or duplicating raw socket handles.
#include "socket_internal.h"

#include "internal/codecs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv::sock {
namespace {

SocketModuleState *stateOf(KvObject *module) { return static_cast<SocketModuleState *>(KvModule_GetState(module)); }

// A str argument without NUL characters as UTF-8, or null with TypeError naming the function.
const char *plainText(KvObject *arg, const char *fname, const char *display) {
    // The result is borrowed from the str object, so callers use it only while their argument is
    // alive and do not free it. A null return means an exception is already set, and callers just
    // pass the null on.
    if (!KvUnicode_Check(arg)) {
        _KvArg_BadArgument(fname, display, "str", arg);
        return nullptr;
    }
    Kv_ssize_t n;
    const char *s = KvUnicode_AsUTF8AndSize(arg, &n);
    // strlen stops at the first NUL while n counts the whole text, so a difference reveals a NUL
    // inside: "ab\0c" gives 2 against 4. Without this test the C lookups would silently work on
    // the shortened "ab". This case is a ValueError, unlike the wrong-type case above. A failed
    // conversion leaves s null and skips the test.
    if (s && std::strlen(s) != static_cast<size_t>(n)) {
        KvErr_SetString(KvExc_ValueError, "embedded null character");
        return nullptr;
    }
    return s;
}

// Turns host and port into C strings, runs the system lookup, and converts the linked result list
// into a list of tuples. Once a temporary may be held, failures leave through done, which releases
// whatever has been acquired so far, with result still null.
KvObject *getaddrinfoFn(KvObject *module, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"host", "port", "family", "type", "proto", "flags", nullptr};
    KvObject *hobj, *pobj;
    int family = kAfUnspec, socktype = 0, protocol = 0, flags = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "OO|iiii:getaddrinfo", kwlist, &hobj, &pobj, &family, &socktype,
                                     &protocol, &flags))
        return nullptr;
    SocketModuleState *st = stateOf(module);
    // These start as null because done examines them however early the jump comes. idna and pstr
    // own the bytes that host and port point into, so they must outlive the lookup.
    KvObject *idna = nullptr, *pstr = nullptr, *result = nullptr;
    const char *host = nullptr, *port = nullptr;
    win::addrinfo_win *res = nullptr;
    if (hobj == Kv_None) {
        host = nullptr;
    } else if (KvUnicode_Check(hobj)) {
        // A str host is encoded with IDNA, so a non-ASCII name becomes its ASCII form:
        // "bücher.example" turns into "xn--bcher-kva.example". A bytes host is passed through as
        // it stands.
        idna = KvUnicode_AsEncodedString(hobj, "idna", nullptr);
        if (!idna) return nullptr;
    } else if (KvBytes_Check(hobj)) {
        idna = Kv_NewRef(hobj);
    } else {
        KvErr_SetString(KvExc_TypeError, "getaddrinfo() argument 1 must be string or None");
        return nullptr;
    }
    if (idna) {
        host = KvBytes_AS_STRING(idna);
        if (std::strlen(host) != static_cast<size_t>(KvBytes_GET_SIZE(idna))) {
            KvErr_SetString(KvExc_ValueError, "getaddrinfo() host must not contain null characters");
            goto done;
        }
    }
    // The lookup takes the port as text, so an integer is first written out in decimal: 80 becomes
    // "80". No range check is made here. None leaves port null, and any other unsupported type
    // raises OSError, whereas a bad host type raises TypeError.
    if (KvIndex_Check(pobj)) {
        KvObject *n = KvNumber_Index(pobj);
        KvObject *text = n ? KvObject_Str(n) : nullptr;
        Kv_XDECREF(n);
        if (!text) goto done;
        pstr = KvUnicode_AsUTF8String(text);
        Kv_DECREF(text);
        if (!pstr) goto done;
    } else if (KvUnicode_Check(pobj)) {
        pstr = KvUnicode_AsUTF8String(pobj);
        if (!pstr) goto done;
    } else if (KvBytes_Check(pobj)) {
        pstr = Kv_NewRef(pobj);
    } else if (pobj != Kv_None) {
        KvErr_SetString(KvExc_OSError, "Int or String expected");
        goto done;
    }
    if (pstr) {
        port = KvBytes_AS_STRING(pstr);
        if (std::strlen(port) != static_cast<size_t>(KvBytes_GET_SIZE(pstr))) {
            KvErr_SetString(KvExc_ValueError, "getaddrinfo() port must not contain null characters");
            goto done;
        }
    }
    // The audit hook sees the caller's original host and port objects, not the encoded forms, and
    // can stop the call before any lookup takes place.
    if (KvSys_Audit("socket.getaddrinfo", "OOiii", hobj, pobj, family, socktype, protocol) < 0) goto done;
    {
        // The enclosing braces keep hints, rc and list in a scope of their own, since C++ does not
        // let the earlier goto statements jump past initialised variables into the scope where
        // done stands.
        win::addrinfo_win hints{};
        hints.ai_family = family;
        hints.ai_socktype = socktype;
        hints.ai_protocol = protocol;
        hints.ai_flags = flags;
        int rc = unlocked([&] { return win::getaddrinfo(host, port, &hints, &res); });
        if (rc != 0) {
            raiseGaiError(st, rc);
            goto done;
        }
        KvObject *list = KvList_New(0);
        if (!list) goto done;
        // Walks the chain in the order the system returned it. One entry that cannot be converted
        // discards the whole list, so the caller never gets a partial result.
        for (win::addrinfo_win *r = res; r; r = r->ai_next) {
            KvObject *addr = buildAddress(r->ai_addr, static_cast<int>(r->ai_addrlen), protocol);
            KvObject *item = addr ? Kv_BuildValue("iiisO", r->ai_family, r->ai_socktype, r->ai_protocol,
                                                   r->ai_canonname ? r->ai_canonname : "", addr)
                                  : nullptr;
            // The tuple holds its own reference to addr, so the local one is dropped whether or
            // not the tuple could be built. The same goes for item once the list has taken it.
            Kv_XDECREF(addr);
            if (!item || KvList_Append(list, item) < 0) {
                Kv_XDECREF(item);
                Kv_DECREF(list);
                goto done;
            }
            Kv_DECREF(item);
        }
        result = list;
    }
done:
    // The nodes, including their addresses and canonical names, belong to the system's list and
    // are freed only after the loop has made objects from them.
    if (res) win::freeaddrinfo(res);
    Kv_XDECREF(idna);
    Kv_XDECREF(pstr);
    return result;
}

// Works in two steps: getaddrinfo turns the numeric host and port into a binary socket address,
// then the system's getnameinfo turns that address back into names.
KvObject *getnameinfoFn(KvObject *module, KvObject *args) noexcept {
    KvObject *sa, *flagsObj;
    if (!KvArg_ParseTuple(args, "OO:getnameinfo", &sa, &flagsObj)) return nullptr;
    if (!KvTuple_Check(sa)) {
        KvErr_SetString(KvExc_TypeError, "getnameinfo() argument 1 must be a tuple");
        return nullptr;
    }
    const char *host;
    int port;
    // Both are optional in the address tuple and keep the value 0 when it has only a host and a
    // port.
    unsigned int flowinfo = 0, scope = 0;
    if (!KvArg_ParseTuple(sa, "si|II;getnameinfo(): illegal sockaddr argument", &host, &port, &flowinfo, &scope))
        return nullptr;
    // The flags only after the address: a bad address is reported first.
    int flags = KvLong_AsInt(flagsObj);
    // -1 is also a legitimate integer, so only the pending exception tells a failed conversion
    // from a real -1. The other integer conversions in these functions use the same test.
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    // The IPv6 flow label has 20 bits, so 0xFFFFF (1048575) is the largest value accepted.
    if (flowinfo > 0xFFFFF) {
        KvErr_SetString(KvExc_OverflowError, "getnameinfo(): flowinfo must be 0-1048575.");
        return nullptr;
    }
    if (KvSys_Audit("socket.getnameinfo", "(O)", sa) < 0) return nullptr;
    SocketModuleState *st = stateOf(module);
    char service[32], hbuf[1025];
    std::snprintf(service, sizeof service, "%d", port);
    win::addrinfo_win hints{};
    // Family unspecified lets the host text itself decide between IPv4 and IPv6. The numeric-host
    // flag makes a host name fail here instead of being looked up. Fixing one socket type avoids
    // getting the same address once per type, which the single-result check below would reject.
    hints.ai_family = kAfUnspec;
    hints.ai_socktype = kSockDgram;
    hints.ai_flags = AI_NUMERICHOST_WIN;
    win::addrinfo_win *res = nullptr;
    int rc = unlocked([&] { return win::getaddrinfo(host, service, &hints, &res); });
    if (rc != 0) return raiseGaiError(st, rc);
    KvObject *result = nullptr;
    if (res->ai_next) {
        KvErr_SetString(KvExc_OSError, "sockaddr resolved to multiple addresses");
    } else if (res->ai_family == kAfInet && KvTuple_GET_SIZE(sa) != 2) {
        KvErr_SetString(KvExc_OSError, "IPv4 sockaddr must be 2 tuple");
    } else {
        if (res->ai_family == kAfInet6) {
            // Fills in what the text lookup could not supply, by the layout of an IPv6 socket
            // address: family at 0, port at 2, flow info at 4, address at 8, scope id at 24. Flow
            // info is stored in network order, so 1 is written as the bytes 00 00 00 01; the scope
            // id stays in host order.
            unsigned char *p = static_cast<unsigned char *>(res->ai_addr);
            uint32_t fi = __builtin_bswap32(flowinfo);
            std::memcpy(p + 4, &fi, 4);
            std::memcpy(p + 24, &scope, 4);
        }
        // service is used twice: it carried the port digits into the first lookup and is
        // overwritten here with the service name.
        rc = unlocked([&] {
            return win::getnameinfo(res->ai_addr, static_cast<int>(res->ai_addrlen), hbuf, sizeof hbuf, service,
                                    sizeof service, flags);
        });
        if (rc != 0) {
            raiseGaiError(st, rc);
        } else {
            KvObject *name = KvUnicode_DecodeMBCS(hbuf, static_cast<Kv_ssize_t>(std::strlen(hbuf)), "surrogatepass");
            // The N format hands the reference to name over to the tuple, so it is not released
            // here, while s copies the text out of the local buffer.
            if (name) result = Kv_BuildValue("Ns", name, service);
        }
    }
    win::freeaddrinfo(res);
    return result;
}

KvObject *gethostbynameFn(KvObject *module, KvObject *args) noexcept {
    // The parser allocates this buffer for the encoded name, so each path after a successful parse
    // must reach KvMem_Free. That is why the steps are nested instead of returning early. The two
    // functions below that also take a host follow the same pattern.
    char *name = nullptr;
    if (!KvArg_ParseTuple(args, "et:gethostbyname", "idna", &name)) return nullptr;
    KvObject *result = nullptr;
    if (KvSys_Audit("socket.gethostbyname", "(O)", KvTuple_GET_ITEM(args, 0)) >= 0) {
        unsigned char addr[kMaxSockAddr];
        if (resolveIpAddress(stateOf(module), name, addr, sizeof addr, kAfInet) >= 0) {
            char text[22];
            // In an IPv4 socket address the four address bytes follow the 2-byte family and 2-byte
            // port, hence the offset 4. The longest dotted text has 15 characters, so 22 leaves
            // room for the terminator.
            if (win::inet_ntop(kAfInet, addr + 4, text, sizeof text)) result = KvUnicode_FromString(text);
            else setSocketError();
        }
    }
    KvMem_Free(name);
    return result;
}

// Shared last step of the two host database lookups. h points to storage owned by Winsock that a
// later call may reuse, so its contents are copied into new objects and it is never freed here.
// code matters only when h is null, and then goes into the herror exception.
KvObject *hostEntry(SocketModuleState *st, win::hostent_win *h, int family, int code) {
    if (h == nullptr) {
        KvObject *v = Kv_BuildValue("(is)", code, "host not found");
        if (v) {
            KvErr_SetObject(st->herror, v);
            Kv_DECREF(v);
        }
        return nullptr;
    }
    // The entry's addresses are read below using family, so an entry of another family must be
    // refused first; otherwise the address bytes would be read with the wrong length.
    if (h->h_addrtype != family) {
        errno = WSAEAFNOSUPPORT;
        return KvErr_SetFromErrno(KvExc_OSError);
    }
    KvObject *aliases = KvList_New(0);
    KvObject *addrs = aliases ? KvList_New(0) : nullptr;
    if (!addrs) {
        Kv_XDECREF(aliases);
        return nullptr;
    }
    bool ok = true;
    // Both lists end with a null pointer, and a missing list counts as empty. ok turns false at
    // the first failure, which stops this loop, skips the next one and leads to the common cleanup
    // with the exception still set.
    for (char **a = h->h_aliases; ok && a && *a; a++) {
        KvObject *t = KvUnicode_FromString(*a);
        ok = t && KvList_Append(aliases, t) == 0;
        Kv_XDECREF(t);
    }
    for (char **a = h->h_addr_list; ok && a && *a; a++) {
        char text[65];
        KvObject *t = nullptr;
        if (family == kAfInet || family == kAfInet6) {
            if (win::inet_ntop(family, *a, text, sizeof text)) t = KvUnicode_FromString(text);
            else setSocketError();
        } else {
            KvErr_SetString(KvExc_OSError, "unsupported address family");
        }
        ok = t && KvList_Append(addrs, t) == 0;
        Kv_XDECREF(t);
    }
    KvObject *name = ok ? KvUnicode_DecodeMBCS(h->h_name, static_cast<Kv_ssize_t>(std::strlen(h->h_name)),
                                               "surrogatepass")
                        : nullptr;
    if (!name) {
        Kv_DECREF(aliases);
        Kv_DECREF(addrs);
        return nullptr;
    }
    // The three references pass to the tuple through N, so there is no release after this line.
    return Kv_BuildValue("NNN", name, aliases, addrs);
}

KvObject *gethostbynameExFn(KvObject *module, KvObject *args) noexcept {
    char *name = nullptr;
    if (!KvArg_ParseTuple(args, "et:gethostbyname_ex", "idna", &name)) return nullptr;
    KvObject *result = nullptr;
    SocketModuleState *st = stateOf(module);
    if (KvSys_Audit("socket.gethostbyname", "(O)", KvTuple_GET_ITEM(args, 0)) >= 0) {
        unsigned char addr[kMaxSockAddr];
        // This first lookup reports an unresolvable name through its own error path and supplies
        // the family that the database entry is checked against. The name itself, not the address
        // found, is what goes to the database next.
        if (resolveIpAddress(st, name, addr, sizeof addr, kAfInet) >= 0) {
            int code = 0;
            win::hostent_win *h = unlocked([&] {
                win::hostent_win *r = win::gethostbyname(name);
                // The error code is taken inside the lambda, directly after the lookup, so that
                // nothing done on leaving unlocked can replace it. It is read on success too,
                // where hostEntry ignores it.
                code = win::WSAGetLastError();
                return r;
            });
            uint16_t family;
            // The family is the first two bytes of a socket address. memcpy reads them without
            // assuming that the byte buffer is aligned for a uint16_t.
            std::memcpy(&family, addr, 2);
            result = hostEntry(st, h, family, code);
        }
    }
    KvMem_Free(name);
    return result;
}

KvObject *gethostbyaddrFn(KvObject *module, KvObject *args) noexcept {
    char *name = nullptr;
    if (!KvArg_ParseTuple(args, "et:gethostbyaddr", "idna", &name)) return nullptr;
    KvObject *result = nullptr;
    SocketModuleState *st = stateOf(module);
    if (KvSys_Audit("socket.gethostbyaddr", "(O)", KvTuple_GET_ITEM(args, 0)) >= 0) {
        unsigned char addr[kMaxSockAddr];
        // With the family unspecified, a name or address of either IP version is accepted, and the
        // result decides which bytes are passed on below.
        if (resolveIpAddress(st, name, addr, sizeof addr, kAfUnspec) >= 0) {
            uint16_t family;
            std::memcpy(&family, addr, 2);
            const char *bytes = nullptr;
            int length = 0;
            // The reverse lookup wants the bare address bytes: 4 at offset 4 for IPv4, or 16 at
            // offset 8 for IPv6, where the flow info comes before the address.
            if (family == kAfInet) {
                bytes = reinterpret_cast<const char *>(addr + 4);
                length = 4;
            } else if (family == kAfInet6) {
                bytes = reinterpret_cast<const char *>(addr + 8);
                length = 16;
            }
            if (!bytes) {
                KvErr_SetString(KvExc_OSError, "unsupported address family");
            } else {
                int code = 0;
                win::hostent_win *h = unlocked([&] {
                    win::hostent_win *r = win::gethostbyaddr(bytes, length, family);
                    code = win::WSAGetLastError();
                    return r;
                });
                result = hostEntry(st, h, family, code);
            }
        }
    }
    KvMem_Free(name);
    return result;
}

KvObject *gethostnameFn(KvObject *, KvObject *) noexcept {
    if (KvSys_Audit("socket.gethostname", nullptr) < 0) return nullptr;
    Kv_wchar small[16];
    // size counts characters, not bytes. Names of up to 15 characters plus the terminator fit
    // here, which avoids an allocation.
    DWORD size = 16;
    if (win::GetComputerNameExW(ComputerNamePhysicalDnsHostname_WIN, small, &size))
        return KvUnicode_FromWideChar(small, size);
    // When the buffer is too small, size is set to the room needed including the terminator; on
    // success it holds the length without it. A 20-character name fails with size 21, gets 21
    // characters allocated, and the second call leaves 20, the length of the string returned.
    if (win::GetLastError() != ERROR_MORE_DATA) return KvErr_SetFromWindowsErr(0);
    if (size == 0) return KvUnicode_FromStringAndSize(nullptr, 0);
    auto *big = static_cast<Kv_wchar *>(KvMem_Malloc(size * sizeof(Kv_wchar)));
    if (!big) return KvErr_NoMemory();
    KvObject *r = nullptr;
    if (win::GetComputerNameExW(ComputerNamePhysicalDnsHostname_WIN, big, &size)) r = KvUnicode_FromWideChar(big, size);
    else KvErr_SetFromWindowsErr(0);
    KvMem_Free(big);
    return r;
}

KvObject *getservbynameFn(KvObject *, KvObject *args) noexcept {
    KvObject *nobj, *pobj = nullptr;
    if (!KvArg_UnpackTuple(args, "getservbyname", 1, 2, &nobj, &pobj)) return nullptr;
    const char *name = plainText(nobj, "getservbyname", "argument 1");
    if (!name) return nullptr;
    const char *proto = nullptr;
    // Leaving the protocol out passes null to the lookup, which then matches any protocol. None is
    // not a substitute for leaving it out, because plainText accepts only str.
    if (pobj && !(proto = plainText(pobj, "getservbyname", "argument 2"))) return nullptr;
    if (KvSys_Audit("socket.getservbyname", "ss", name, proto) < 0) return nullptr;
    win::servent_win *sp = unlocked([&] { return win::getservbyname(name, proto); });
    if (!sp) {
        KvErr_SetString(KvExc_OSError, "service/proto not found");
        return nullptr;
    }
    // The database keeps the port in network order: port 80 (0x0050) is read as 0x5000, and the
    // swap restores it. Narrowing to 16 bits first discards anything in the upper half of the
    // field.
    return KvLong_FromLong(static_cast<uint16_t>(__builtin_bswap16(static_cast<uint16_t>(sp->s_port))));
}

KvObject *getservbyportFn(KvObject *, KvObject *args) noexcept {
    KvObject *portObj, *pobj = nullptr;
    if (!KvArg_UnpackTuple(args, "getservbyport", 1, 2, &portObj, &pobj)) return nullptr;
    int port = KvLong_AsInt(portObj);
    if (port == -1 && KvErr_Occurred()) return nullptr;
    const char *proto = nullptr;
    if (pobj && !(proto = plainText(pobj, "getservbyport", "argument 2"))) return nullptr;
    // The cast to unsigned lets one comparison catch both ends of the range: -5 becomes 4294967291
    // and is refused just like 65536.
    if (static_cast<unsigned>(port) > 0xFFFF) {
        KvErr_SetString(KvExc_OverflowError, "getservbyport: port must be 0-65535.");
        return nullptr;
    }
    if (KvSys_Audit("socket.getservbyport", "is", port, proto) < 0) return nullptr;
    // The lookup expects network order, so port 80 is passed as 20480 (0x5000). The audit call
    // above gets the port as the caller gave it.
    int netPort = __builtin_bswap16(static_cast<uint16_t>(port));
    win::servent_win *sp = unlocked([&] { return win::getservbyport(netPort, proto); });
    if (!sp) {
        KvErr_SetString(KvExc_OSError, "port/proto not found");
        return nullptr;
    }
    return KvUnicode_FromString(sp->s_name);
}

KvObject *getprotobynameFn(KvObject *, KvObject *arg) noexcept {
    const char *name = plainText(arg, "getprotobyname", "argument");
    if (!name) return nullptr;
    win::protoent_win *p = unlocked([&] { return win::getprotobyname(name); });
    if (!p) {
        KvErr_SetString(KvExc_OSError, "protocol not found");
        return nullptr;
    }
    // Unlike a service's port, the protocol number is already in host order and needs no swap.
    return KvLong_FromLong(p->p_proto);
}

// Swaps the two bytes: 1 becomes 256. Swapping is its own inverse, so the method table also uses
// this function for htons, and the 32-bit one below for htonl. The swap is unconditional, which is
// right for a little-endian host.
KvObject *ntohsFn(KvObject *, KvObject *arg) noexcept {
    uint16_t v;
    if (!_KvLong_UInt16_Converter(arg, &v)) return nullptr;
    return KvLong_FromUnsignedLong(__builtin_bswap16(v));
}

KvObject *ntohlFn(KvObject *, KvObject *arg) noexcept {
    uint32_t v;
    if (!_KvLong_UInt32_Converter(arg, &v)) return nullptr;
    // All four bytes are reversed: 1 becomes 16777216 (0x01000000). The result is made from an
    // unsigned value so that one with the top bit set does not come out negative.
    return KvLong_FromUnsignedLong(__builtin_bswap32(v));
}

KvObject *inetAtonFn(KvObject *, KvObject *arg) noexcept {
    const char *text = plainText(arg, "inet_aton", "argument");
    if (!text) return nullptr;
    uint32_t packed;
    // inet_addr reports bad text with the same value, 0xFFFFFFFF, that this valid broadcast
    // address has. Handling it beforehand lets that value mean only failure below.
    if (std::strcmp(text, "255.255.255.255") == 0) {
        packed = 0xFFFFFFFFu;
    } else {
        packed = win::inet_addr(text);
        if (packed == INADDR_NONE_WIN) {
            KvErr_SetString(KvExc_OSError, "illegal IP address string passed to inet_aton");
            return nullptr;
        }
    }
    return KvBytes_FromStringAndSize(reinterpret_cast<const char *>(&packed), 4);
}

KvObject *inetNtoaFn(KvObject *, KvObject *arg) noexcept {
    KvBufferView view;
    if (!KvArg_Parse(arg, "y*:inet_ntoa", &view)) return nullptr;
    // The length must be checked before the 4-byte copy below, and the view must be released on
    // this path as well.
    if (view.byte_len != 4) {
        KvBuffer_Release(&view);
        KvErr_SetString(KvExc_OSError, "packed IP wrong length for inet_ntoa");
        return nullptr;
    }
    uint32_t packed;
    std::memcpy(&packed, view.data, 4);
    KvBuffer_Release(&view);
    return KvUnicode_FromString(win::inet_ntoa(packed));
}

KvObject *inetPtonFn(KvObject *, KvObject *args) noexcept {
    KvObject *afObj, *ipObj;
    if (!KvArg_UnpackTuple(args, "inet_pton", 2, 2, &afObj, &ipObj)) return nullptr;
    int af = KvLong_AsInt(afObj);
    if (af == -1 && KvErr_Occurred()) return nullptr;
    const char *ip = plainText(ipObj, "inet_pton", "argument 2");
    if (!ip) return nullptr;
    unsigned char packed[16] = {};
    // The system call has three outcomes: negative for an error such as an unsupported family, 0
    // for text that is not an address of that family, and 1 for success. Only a negative result
    // has a socket error code to report.
    int rc = win::inet_pton(af, ip, packed);
    if (rc < 0) return setSocketError();
    if (rc == 0) {
        KvErr_SetString(KvExc_OSError, "illegal IP address string passed to inet_pton");
        return nullptr;
    }
    // packed has room for the larger IPv6 form; the family decides how many of its bytes make up
    // the result.
    if (af == kAfInet) return KvBytes_FromStringAndSize(reinterpret_cast<char *>(packed), 4);
    if (af == kAfInet6) return KvBytes_FromStringAndSize(reinterpret_cast<char *>(packed), 16);
    KvErr_SetString(KvExc_OSError, "unknown address family");
    return nullptr;
}

KvObject *inetNtopFn(KvObject *, KvObject *args) noexcept {
    int af;
    KvBufferView view;
    if (!KvArg_ParseTuple(args, "iy*:inet_ntop", &af, &view)) return nullptr;
    KvObject *result = nullptr;
    if (af != kAfInet && af != kAfInet6) {
        KvErr_Format(KvExc_ValueError, "unknown address family %d", af);
    } else if (view.byte_len != (af == kAfInet ? 4 : 16)) {
        KvErr_SetString(KvExc_ValueError, "invalid length of packed IP address string");
    } else {
        char text[65];
        if (win::inet_ntop(af, view.data, text, sizeof text)) result = KvUnicode_FromString(text);
        else setSocketError();
    }
    // The branches set result or an exception and fall through, so the view is released in this
    // one place and only after its data has been read.
    KvBuffer_Release(&view);
    return result;
}

KvObject *ifNameindexFn(KvObject *, KvObject *) noexcept {
    KvObject *list = KvList_New(0);
    if (!list) return nullptr;
    win::MIB_IF_TABLE2 *table = nullptr;
    // The system allocates the table, and each exit after this call succeeds has to give it back
    // with FreeMibTable. This call and the name conversion below return their error code directly,
    // so rc is passed to the exception.
    DWORD rc = win::GetIfTable2Ex(MibIfTableRaw_WIN, &table);
    if (rc != 0) {
        Kv_DECREF(list);
        return KvErr_SetFromWindowsErr(static_cast<int>(rc));
    }
    for (uint32_t i = 0; i < table->NumEntries; i++) {
        win::MIB_IF_ROW2 row = table->Table[i];
        Kv_wchar name[257];
        rc = win::ConvertInterfaceLuidToNameW(&row.InterfaceLuid, name, 257);
        if (rc != 0) {
            win::FreeMibTable(table);
            Kv_DECREF(list);
            return KvErr_SetFromWindowsErr(static_cast<int>(rc));
        }
        Kv_ssize_t n = 0;
        while (name[n]) n++;
        KvObject *text = KvUnicode_FromWideChar(name, n);
        // N passes the reference to text to the tuple, so only item remains to be released,
        // whether or not the append works.
        KvObject *item = text ? Kv_BuildValue("(IN)", row.InterfaceIndex, text) : nullptr;
        if (!item || KvList_Append(list, item) < 0) {
            Kv_XDECREF(item);
            win::FreeMibTable(table);
            Kv_DECREF(list);
            return nullptr;
        }
        Kv_DECREF(item);
    }
    win::FreeMibTable(table);
    return list;
}

KvObject *ifNametoindexFn(KvObject *, KvObject *arg) noexcept {
    KvObject *bytes = nullptr;
    if (!KvUnicode_FSConverter(arg, &bytes)) return nullptr;
    // Set beforehand so that the exception below has a meaningful code even if the call reports
    // failure only by returning 0, which is never a valid interface index.
    errno = 19;   // ENODEV
    uint32_t index = win::if_nametoindex(KvBytes_AS_STRING(bytes));
    Kv_DECREF(bytes);
    if (index == 0) return KvErr_SetFromErrno(KvExc_OSError);
    return KvLong_FromUnsignedLong(index);
}

KvObject *ifIndextonameFn(KvObject *, KvObject *arg) noexcept {
    if (!KvLong_Check(arg)) {
        KvErr_SetString(KvExc_TypeError, "an integer is required");
        return nullptr;
    }
    unsigned long long v = KvLong_AsUnsignedLongLong(arg);
    if (v == static_cast<unsigned long long>(-1) && KvErr_Occurred()) return nullptr;
    // Checked before the cast to 32 bits, which would otherwise wrap: 4294967297 would be looked
    // up as interface 1.
    if (v > UINT32_MAX) {
        KvErr_SetString(KvExc_OverflowError, "Kavrel int too large for C NET_IFINDEX");
        return nullptr;
    }
    char name[64] = {};
    // As in the name lookup above, a default error is set first in case the call leaves errno
    // untouched.
    errno = 6;   // ENXIO
    if (!win::if_indextoname(static_cast<uint32_t>(v), name)) return KvErr_SetFromErrno(KvExc_OSError);
    return KvUnicode_DecodeFSDefault(name);
}

KvObject *closeFn(KvObject *, KvObject *arg) noexcept {
    long long v = KvLong_AsLongLong(arg);
    if (v == -1 && KvErr_Occurred()) return nullptr;
    SOCKET fd = static_cast<SOCKET>(v);
    int rc = unlocked([&] { return win::closesocket(fd); });
    // A connection reset reported while closing is treated as success: the peer has already
    // dropped the connection, and the caller could do nothing useful with the error.
    if (rc != 0 && win::WSAGetLastError() != WSAECONNRESET) return setSocketError();
    Kv_RETURN_NONE;
}

KvObject *dupFn(KvObject *, KvObject *arg) noexcept {
    long long v = KvLong_AsLongLong(arg);
    if (v == -1 && KvErr_Occurred()) return nullptr;
    win::WSAPROTOCOL_INFOW info;
    // Duplicating takes two steps in Winsock: this call describes the socket for a target process,
    // here the current one, and WSASocketW then opens a new handle from that description, taking
    // family, type and protocol from info. Both handles refer to the same underlying socket, and
    // each must be closed separately.
    if (win::WSADuplicateSocketW(static_cast<SOCKET>(v), win::GetCurrentProcessId(), &info) != 0)
        return setSocketError();
    SOCKET h = win::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED);
    if (h == INVALID_SOCKET) return setSocketError();
    if (!win::SetHandleInformation(win::SocketHandle(h), HANDLE_FLAG_INHERIT, 0)) {
        // The exception is made before closesocket, because closing could replace the last error
        // code. Until the int is returned nobody else knows the new handle, so a failure here or
        // below has to close it.
        KvErr_SetFromWindowsErr(0);
        win::closesocket(h);
        return nullptr;
    }
    KvObject *r = KvLong_FromLongLong(static_cast<long long>(h));
    if (!r) win::closesocket(h);
    return r;
}

}  // namespace

// Defined outside the unnamed namespace so that other source files can refer to it. Each entry's
// flags must match its function's signature: getaddrinfo takes a third parameter for keywords and
// therefore carries METH_KWARGS. The all-null entry marks the end, so new methods go before it.
KvMethodEntry resolverMethods[] = {
    {"gethostbyname", KV_CFUNC(gethostbynameFn), METH_ARGTUPLE,
     "gethostbyname(host) -> address\n\nThe IPv4 address of a host name, as dotted text."},
    {"gethostbyname_ex", KV_CFUNC(gethostbynameExFn), METH_ARGTUPLE,
     "gethostbyname_ex(host) -> (name, aliases, addresses)\n\nThe host database's entry for a name: its official "
     "name, other names and IPv4 addresses."},
    {"gethostbyaddr", KV_CFUNC(gethostbyaddrFn), METH_ARGTUPLE,
     "gethostbyaddr(host) -> (name, aliases, addresses)\n\nThe host database's entry for an address (or for the "
     "address a name resolves to)."},
    {"gethostname", KV_CFUNC(gethostnameFn), METH_ZEROARGS, "gethostname() -> str\n\nThis computer's host name."},
    {"getservbyname", KV_CFUNC(getservbynameFn), METH_ARGTUPLE,
     "getservbyname(servicename[, protocolname]) -> port\n\nThe port of a named service; without a protocol name "
     "any protocol matches."},
    {"getservbyport", KV_CFUNC(getservbyportFn), METH_ARGTUPLE,
     "getservbyport(port[, protocolname]) -> name\n\nThe name of the service on a port; without a protocol name any "
     "protocol matches."},
    {"getprotobyname", KV_CFUNC(getprotobynameFn), METH_ONEARG,
     "getprotobyname(name) -> number\n\nThe number of a named protocol."},
    {"close", KV_CFUNC(closeFn), METH_ONEARG, "close(handle)\n\nCloses a socket handle given as an int."},
    {"dup", KV_CFUNC(dupFn), METH_ONEARG,
     "dup(handle) -> handle\n\nA second, non-inheritable handle on the same socket."},
    {"ntohs", KV_CFUNC(ntohsFn), METH_ONEARG, "ntohs($module, x, /)\n--\n\nA 16-bit value from network to host order."},
    {"ntohl", KV_CFUNC(ntohlFn), METH_ONEARG, "ntohl($module, x, /)\n--\n\nA 32-bit value from network to host order."},
    {"htons", KV_CFUNC(ntohsFn), METH_ONEARG, "htons($module, x, /)\n--\n\nA 16-bit value from host to network order."},
    {"htonl", KV_CFUNC(ntohlFn), METH_ONEARG, "htonl($module, x, /)\n--\n\nA 32-bit value from host to network order."},
    {"inet_aton", KV_CFUNC(inetAtonFn), METH_ONEARG,
     "inet_aton($module, ip_addr, /)\n--\n\nDotted IPv4 text as its four bytes in network order."},
    {"inet_ntoa", KV_CFUNC(inetNtoaFn), METH_ONEARG,
     "inet_ntoa($module, packed_ip, /)\n--\n\nFour address bytes as dotted IPv4 text."},
    {"inet_pton", KV_CFUNC(inetPtonFn), METH_ARGTUPLE,
     "inet_pton(af, ip) -> bytes\n\nIPv4 or IPv6 text as its address bytes."},
    {"inet_ntop", KV_CFUNC(inetNtopFn), METH_ARGTUPLE,
     "inet_ntop(af, packed_ip) -> str\n\nIPv4 or IPv6 address bytes as text."},
    {"getaddrinfo", KV_CFUNC(getaddrinfoFn), METH_ARGTUPLE | METH_KWARGS,
     "getaddrinfo(host, port, family=0, type=0, proto=0, flags=0)\n    -> list of (family, type, proto, canonname, "
     "address)\n\nThe addresses a host and port resolve to."},
    {"getnameinfo", KV_CFUNC(getnameinfoFn), METH_ARGTUPLE,
     "getnameinfo(sockaddr, flags) -> (host, port)\n\nThe host and service names of a numeric address."},
    {"if_nameindex", KV_CFUNC(ifNameindexFn), METH_ZEROARGS,
     "if_nameindex() -> list of (index, name)\n\nThe network interfaces."},
    {"if_nametoindex", KV_CFUNC(ifNametoindexFn), METH_ONEARG,
     "if_nametoindex($module, oname, /)\n--\n\nThe index of the named network interface."},
    {"if_indextoname", KV_CFUNC(ifIndextonameFn), METH_ONEARG,
     "if_indextoname($module, if_index, /)\n--\n\nThe name of the network interface with that index."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv::sock
