// windows/winapi_rpc.cpp: UuidCreateSequential over the system clock, getifaddrs(3) for the
// node and the kernel's random source for the clock sequence.

#include "winapi.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace kv::win {
namespace {

// 100 ns ticks from the start of the Gregorian calendar (1582-10-15) to 1601-01-01.
constexpr uint64_t kGregorianToFiletime = 0x146BF33E42C000ull;

/// The hardware address of the first interface that is up, not loopback and has a non-zero
/// 6-byte address; false when there is none.
bool interfaceNode(uint8_t node[6]) noexcept {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *ifa = list; ifa && !found; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
        if (ll->sll_halen != 6) continue;
        static const uint8_t zero[6] = {};
        if (std::memcmp(ll->sll_addr, zero, 6) == 0) continue;
        std::memcpy(node, ll->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

struct Generator {
    std::mutex lock;
    bool started = false;
    uint64_t last_ticks = 0;
    uint16_t clock_seq = 0;
    uint8_t node[6] = {};
    RPC_STATUS node_status = RPC_S_OK;
};

Generator generator;

}  // namespace

RPC_STATUS UuidCreateSequential(GUID *uuid) noexcept {
    if (!uuid) return static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER);
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    uint64_t ticks = ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + kGregorianToFiletime;

    std::lock_guard<std::mutex> guard(generator.lock);
    if (!generator.started) {
        uint8_t seed[8];
        if (BCryptGenRandom(nullptr, seed, sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS)
            return static_cast<RPC_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
        generator.clock_seq = static_cast<uint16_t>((seed[0] << 8 | seed[1]) & 0x3FFF);
        if (!interfaceNode(generator.node)) {
            std::memcpy(generator.node, seed + 2, 6);
            generator.node[0] |= 0x01;   // a multicast address: never a real card's
            generator.node_status = RPC_S_UUID_LOCAL_ONLY;
        }
        generator.started = true;
    }
    // Equal or earlier readings take the next tick, so no two results in the process match.
    if (ticks <= generator.last_ticks) ticks = generator.last_ticks + 1;
    generator.last_ticks = ticks;

    uuid->Data1 = static_cast<uint32_t>(ticks);
    uuid->Data2 = static_cast<uint16_t>(ticks >> 32);
    uuid->Data3 = static_cast<uint16_t>(((ticks >> 48) & 0x0FFF) | 0x1000);
    uuid->Data4[0] = static_cast<uint8_t>(0x80 | (generator.clock_seq >> 8));
    uuid->Data4[1] = static_cast<uint8_t>(generator.clock_seq);
    std::memcpy(uuid->Data4 + 2, generator.node, 6);
    return generator.node_status;
}

}  // namespace kv::win
