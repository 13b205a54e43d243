// The _socket extension module: the version probe that removes the TCP option constants a
// Windows build lacks (the build the socket stand-in reports is set per case), and the
// address parsers and builders of the families this host has no sockets for (Bluetooth
// RFCOMM, Hyper-V), driven directly on a socket record of that family.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "../../Modules/socket/socket_internal.h"

namespace {

// Checks the _socket module in two ways. The version test reports a Windows build, drops the
// cached module and imports it again, then looks at which TCP constants survived. The address
// tests skip the module object: they put a zeroed record of one family on the stack, parse a tuple
// into raw bytes, inspect those bytes and build the tuple back. Failures are compared as text,
// through helpers that take the raised exception. The reported build and the import path outlive a
// single test.
KvObject *freshSocketModule() {
    KvObject *modules = KvImport_GetModuleDict();
    if (KvDict_GetItemString(modules, "_socket") != nullptr) KvDict_DelItemString(modules, "_socket");
    return KvImport_ImportModule("_socket");
}

// The static flag keeps repeated calls from inserting the directory twice. It is set last, so a
// failed assertion leaves the next call free to try again.
void addExtensionDir() {
    static bool done = false;
    if (done) return;
    KvObject *path = KvSys_GetObject("path");
    KvObject *dir = KvUnicode_FromString(KV_EXT_DIR);
    ASSERT_TRUE(path && dir);
    ASSERT_EQ(KvList_Insert(path, 0, dir), 0);
    Kv_DECREF(dir);
    done = true;
}

TEST(Socket, VersionProbeRemovesTheOptionsOfLaterBuilds) {
    addExtensionDir();
    // Read by row, each older build loses more: 15063 drops the idle and interval options
    // together, 14393 also the count, and 10240 fast open as well.
    const struct {
        unsigned build;
        bool idle, count, fastopen;
    } cases[] = {{16299, true, true, true}, {15063, false, true, true}, {14393, false, false, true},
                 {10240, false, false, false}};
    for (const auto &c : cases) {
        // Must come before the import, because the constants are removed while the module is being
        // set up.
        kv::win::SetReportedWindowsBuild(c.build);
        KvObject *mod = freshSocketModule();
        ASSERT_NE(mod, nullptr) << c.build;
        EXPECT_EQ(KvObject_HasAttrString(mod, "TCP_KEEPIDLE"), c.idle) << c.build;
        EXPECT_EQ(KvObject_HasAttrString(mod, "TCP_KEEPINTVL"), c.idle) << c.build;
        EXPECT_EQ(KvObject_HasAttrString(mod, "TCP_KEEPCNT"), c.count) << c.build;
        EXPECT_EQ(KvObject_HasAttrString(mod, "TCP_FASTOPEN"), c.fastopen) << c.build;
        // A control: the probe must leave options outside its list alone on every build.
        EXPECT_TRUE(KvObject_HasAttrString(mod, "TCP_NODELAY"));
        Kv_DECREF(mod);
    }
    // Without this, later imports in the process would still see build 10240 from the last row.
    kv::win::SetReportedWindowsBuild(16299);
}

// A socket record of the given family and protocol, never opened.
kv::sock::SocketObject recordOf(int family, int proto) {
    kv::sock::SocketObject s;
    std::memset(&s, 0, sizeof s);
    // Has to follow the memset, which would otherwise leave descriptor 0, a value distinct from
    // the invalid marker.
    s.fd = INVALID_SOCKET;
    s.family = family;
    s.proto = proto;
    return s;
}

std::string errorText() {
    KvObject *exc = KvErr_GetRaisedException();
    if (!exc) return "<none>";
    KvObject *text = KvObject_Str(exc);
    std::string out = std::string(KV_TYPE(exc)->tp_name) + ": " + (text ? KvUnicode_AsUTF8(text) : "?");
    Kv_XDECREF(text);
    Kv_DECREF(exc);
    return out;
}

// The caller keeps its reference to the object. A null object yields the pending error's text, so
// a failed build shows its cause in the comparison.
std::string reprOf(KvObject *o) {
    KvObject *r = o ? KvObject_Repr(o) : nullptr;
    std::string out = r ? KvUnicode_AsUTF8(r) : errorText();
    Kv_XDECREF(r);
    return out;
}

TEST(Socket, BluetoothAddressesRoundTripMostSignificantPairFirst) {
    auto s = recordOf(kv::sock::kAfBluetooth, kv::sock::kBtProtoRfcomm);
    KvObject *value = Kv_BuildValue("(si)", "01:23:45:67:89:AB", 5);
    kv::sock::SockAddr addr;
    int length = 0;
    ASSERT_TRUE(kv::sock::parseAddress(&s, value, &addr, &length, "connect")) << errorText();
    // The port at offset 26 takes 4 bytes and ends the record: 26 + 4 = 30.
    EXPECT_EQ(length, 30);
    EXPECT_EQ(addr.family, 32);
    uint64_t device;
    // Copied rather than read through a pointer, since offset 2 is not aligned for a 64-bit
    // integer.
    std::memcpy(&device, addr.bytes + 2, 8);
    EXPECT_EQ(device, 0x0123456789ABull);
    uint32_t port;
    std::memcpy(&port, addr.bytes + 26, 4);
    EXPECT_EQ(port, 5u);
    KvObject *back = kv::sock::buildAddress(&addr, length, 3);
    EXPECT_EQ(reprOf(back), "('01:23:45:67:89:AB', 5)");
    Kv_XDECREF(back);
    // The same bytes are refused when the protocol argument is 0 instead of 3, so the result
    // depends on more than the record.
    back = kv::sock::buildAddress(&addr, length, 0);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(errorText(), "ValueError: Unknown Bluetooth protocol");
    Kv_DECREF(value);

    // In order: a trailing colon, five pairs instead of six, and a last pair of hex 100, which is
    // 256 and exceeds one byte.
    const struct {
        const char *text;
        const char *error;
    } bad[] = {{"01:23:45:67:89:AB:", "OSError: bad bluetooth address"},
               {"01:23:45:67:89", "OSError: bad bluetooth address"},
               {"01:23:45:67:89:100", "OSError: bad bluetooth address"}};
    for (const auto &b : bad) {
        value = Kv_BuildValue("(si)", b.text, 1);
        EXPECT_FALSE(kv::sock::parseAddress(&s, value, &addr, &length, "connect")) << b.text;
        EXPECT_EQ(errorText(), b.error) << b.text;
        Kv_DECREF(value);
    }
    value = Kv_BuildValue("(ii)", 1, 2);
    EXPECT_FALSE(kv::sock::parseAddress(&s, value, &addr, &length, "bind"));
    EXPECT_EQ(errorText(), "OSError: bind(): wrong format");
    Kv_DECREF(value);
    int len = 0;
    EXPECT_TRUE(kv::sock::getSockAddrLen(&s, &len));
    EXPECT_EQ(len, 30);
}

TEST(Socket, HyperVAddressesCarryTwoGuids) {
    auto s = recordOf(kv::sock::kAfHyperV, kv::sock::kHvProtocolRaw);
    KvObject *value = Kv_BuildValue("(ss)", "E0E16197-DD56-4A10-9195-5EE7A155A838", "00000000-0000-0000-0000-000000000001");
    kv::sock::SockAddr addr;
    int length = 0;
    ASSERT_TRUE(kv::sock::parseAddress(&s, value, &addr, &length, "connect")) << errorText();
    // Two 16-byte GUIDs follow a 4-byte head: 4 + 16 + 16 = 36.
    EXPECT_EQ(length, 36);
    EXPECT_EQ(addr.family, 34);
    uint32_t data1;
    std::memcpy(&data1, addr.bytes + 4, 4);
    EXPECT_EQ(data1, 0xE0E16197u);
    KvObject *back = kv::sock::buildAddress(&addr, length, 1);
    // Upper-case input comes back in lower case, so the round trip keeps the value but not the
    // spelling.
    EXPECT_EQ(reprOf(back), "('e0e16197-dd56-4a10-9195-5ee7a155a838', '00000000-0000-0000-0000-000000000001')");
    Kv_XDECREF(back);
    Kv_DECREF(value);

    value = Kv_BuildValue("(ss)", "not-a-uuid", "00000000-0000-0000-0000-000000000001");
    EXPECT_FALSE(kv::sock::parseAddress(&s, value, &addr, &length, "connect"));
    EXPECT_EQ(errorText(), "ValueError: connect(): AF_HYPERV address vm_id is not a valid UUID string");
    Kv_DECREF(value);
    // The first GUID is valid here so that parsing reaches the second, where braces are refused.
    value = Kv_BuildValue("(ss)", "00000000-0000-0000-0000-000000000001", "{00000000-0000-0000-0000-000000000001}");
    EXPECT_FALSE(kv::sock::parseAddress(&s, value, &addr, &length, "bind"));
    EXPECT_EQ(errorText(), "ValueError: bind(): AF_HYPERV address service_id is not a valid UUID string");
    Kv_DECREF(value);
    // Neither string is a UUID, yet the error names the list: the container type is checked first.
    value = Kv_BuildValue("[ss]", "a", "b");
    EXPECT_FALSE(kv::sock::parseAddress(&s, value, &addr, &length, "connect"));
    EXPECT_EQ(errorText(), "TypeError: connect(): AF_HYPERV address must be tuple, not list");
    Kv_DECREF(value);
}

TEST(Socket, RecordsOfOtherFamiliesComeBackAsFamilyAndBytes) {
    // The first two bytes, 99 and 0, read as little-endian family 99; the other 14 come back
    // untouched.
    unsigned char record[16] = {99, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'};
    KvObject *back = kv::sock::buildAddress(record, 16, 0);
    EXPECT_EQ(reprOf(back), "(99, b'abcdefghijklmn')");
    Kv_XDECREF(back);
    back = kv::sock::buildAddress(record, 0, 0);
    EXPECT_EQ(back, Kv_None);
    Kv_XDECREF(back);
}

}  // namespace
