// An address the target resolved to, with its family, as runs report them to the screens.
#pragma once

#include <string>

namespace tw::app {

struct ResolvedAddress {
    std::string address;
    std::string family;  // "IPv4", "IPv6", or "" when unknown

    bool operator==(const ResolvedAddress&) const = default;
};

}  // namespace tw::app
