// The IPv4/IPv6 switches of the settings: which target texts they refuse, which resolved
// addresses they keep, and the family of an address text.
#pragma once

#include <QHostAddress>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::app {

// The addresses of the allowed families, in their given order.
std::vector<QHostAddress> filterAddresses(const std::vector<QHostAddress>& addresses,
                                          bool allowIPv4, bool allowIPv6);

// The message when the switches forbid probing `host`; host names are never refused here,
// their resolved addresses are filtered later.
std::optional<std::string> familyRefusal(std::string_view host, bool allowIPv4, bool allowIPv6);

// The bare host written in a target text: the host of a URL, else the text before its first
// "/" without brackets (a port behind the host is kept).
std::string probeHost(std::string_view text);

// "IPv4", "IPv6", or "" when the text is not an IP address literal.
std::string familyOfAddress(std::string_view text);

// A strict dotted-quad IPv4 literal (four decimal parts 0..255, no leading zeros).
bool isIPv4Literal(std::string_view text);
bool isIPv6Literal(std::string_view text);

}  // namespace tw::app
