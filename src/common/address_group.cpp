/*
 * Maps a client address to the key a per-address limit counts under, parsing it with inet_pton and
 * writing it back with inet_ntop.
 */
#include "common/address_group.h"

#include <arpa/inet.h>

#include <cstring>

namespace x10 {

std::string AddressGroup(const std::string& address)
{
    const std::string bare = address.substr(0, address.find('%'));
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1)
        return bare;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
        return address;
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : address;
    }
    // Zeroing the low 8 bytes keeps only the /64 prefix: 2001:db8:1:2:a:b:c:d becomes
    // 2001:db8:1:2::/64.
    std::memset(&v6.s6_addr[8], 0, 8);
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : address;
}

}  // namespace x10
