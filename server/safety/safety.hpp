// Which targets a node may probe: name and address rules that keep it away from its own host,
// local networks and cloud metadata services, and the address-family switches of a job.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"

namespace tw::server {

// Recognised by identity: the node answers these with its own status.
inline constexpr core::ErrorKind errForbiddenTarget{"forbidden target"};
// A name that could not be resolved; errDNSNotFound marks a definite "no such name" answer.
inline constexpr core::ErrorKind errDNS{"name resolution failed"};
inline constexpr core::ErrorKind errDNSNotFound{"no such host"};
// An address-family refusal whose text is shown to the user as it is.
inline constexpr core::ErrorKind errFamily{"address family"};

inline bool isDNSError(const core::Error& e) { return e.is(errDNS) || e.is(errDNSNotFound); }

using AddressList = std::vector<IPAddress>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // The host's addresses in the resolver's order, or a name-resolution error.
    virtual awaitable<core::Result<AddressList>> LookupIPAddr(const Context& ctx,
                                                               const std::string& host) = 0;
};

// The operating system's resolver.
std::shared_ptr<Resolver> systemResolver();

inline constexpr auto lookupTimeout = std::chrono::seconds(5);

// The resolver's answer within lookupTimeout; an empty answer is a not-found error.
awaitable<core::Result<AddressList>> lookupPlain(const Context& ctx, Resolver* resolver,
                                                 const std::string& host);

// The permitted addresses of a target host (a name or an address literal).
awaitable<core::Result<AddressList>> resolveTargets(const Context& ctx, Resolver* resolver,
                                                    const std::string& host, bool allowPrivate,
                                                    const std::vector<IPNet>& extra);

bool ipAllowed(const std::optional<IPAddress>& ip, bool allowPrivate,
               const std::vector<IPNet>& extra);

// The addresses of the allowed families, or an errFamily error with the user's text.
core::Result<AddressList> filterFamily(const std::string& host, const AddressList& ips,
                                       bool allow4, bool allow6);

// The list rotated to start at `preferred` when it is in the list.
AddressList preferIP(const AddressList& ips, const std::optional<IPAddress>& preferred);

// Host with surrounding white space and every leading/trailing bracket removed.
std::string cleanHost(const std::string& host);

// Same address, treating an IPv4 address and its IPv4-mapped form as equal.
bool sameIP(const IPAddress& a, const IPAddress& b);

// "IPv4" or "IPv6".
const char* familyName(const IPAddress& ip);

}  // namespace tw::server
