// Limits that count per client address (password guesses, open connections, log lines)
// must not be escaped by a host that simply takes another address: an IPv6 host is
// given a whole /64, so all of a /64 counts as one address.
#pragma once

#include <string>

namespace x10 {

// The key a per-address limit counts under: an IPv4 address as it is (also when written
// as an IPv4-mapped IPv6 address), an IPv6 address as its /64 ("2001:db8:1:2::/64"), a
// zone index dropped. Anything else (a test's made-up name) is its own key.
std::string AddressGroup(const std::string& address);

}  // namespace x10
