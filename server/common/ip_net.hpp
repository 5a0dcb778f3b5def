// IP addresses and networks as users write them in settings: strict parsing (no zones, no
// shorthand IPv4) and prefix containment.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tw::server {

using IPAddress = boost::asio::ip::address;

// An address literal, or nothing. IPv6 zones and partial IPv4 forms are refused.
std::optional<IPAddress> parseIP(std::string_view text);

// The IPv4 address behind an IPv4-mapped IPv6 address; other addresses unchanged.
IPAddress unmap(const IPAddress& ip);

// True for 4-byte and IPv4-mapped addresses.
bool isIPv4(const IPAddress& ip);

struct IPNet {
    IPAddress network;  // already masked to the prefix
    int prefix = 0;

    bool contains(const IPAddress& ip) const;
    std::string toString() const;  // "10.0.0.0/8"
    bool operator==(const IPNet&) const = default;
};

// "addr/prefix" with the address masked to the prefix. Fails with "invalid CIDR address: %s".
core::Result<IPNet> parseCIDR(std::string_view text);

}  // namespace tw::server
