// Target safety rules and address families; the system resolver is in system_resolver.cpp.
#include "server/safety/safety.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tw::server {

namespace {

// Entries must be lower case, since resolveTargets lowers the host before comparing. The whole
// name has to match: "localhost." with its dot is not in the list and is judged by the addresses
// it resolves to.
const std::vector<std::string> blockedNames = {"localhost", "metadata",
                                               "metadata.google.internal", "metadata.goog"};

// Cloud metadata and credential services: never probed, whatever the node allows.
const std::vector<IPAddress> metadataAddresses = {
    // AWS, GCP, Azure, Oracle, DigitalOcean and most others: the instance metadata service.
    boost::asio::ip::make_address("169.254.169.254"),
    // AWS instance metadata over IPv6 (Nitro instances).
    boost::asio::ip::make_address("fd00:ec2::254"),
    // AWS ECS and Fargate: task role credentials for containers.
    boost::asio::ip::make_address("169.254.170.2"),
    // Alibaba Cloud: instance metadata and RAM role credentials.
    boost::asio::ip::make_address("100.100.100.200"),
    // Azure: the wire server that hands out the VM's configuration and extension settings.
    boost::asio::ip::make_address("168.63.129.16"),
};


std::vector<IPNet> parseAll(std::initializer_list<const char*> texts) {
    std::vector<IPNet> out;
    for (const char* t : texts) out.push_back(parseCIDR(t).value());
    return out;
}

// Kept apart from localNets because allowPrivate does not open these; only an entry in `extra`
// does.
const std::vector<IPNet> multicastNets = parseAll({"224.0.0.0/4", "ff00::/8"});
// Refused by default, but open to a node with allowPrivate. The metadata addresses that fall
// inside these ranges stay refused, because ipAllowed tests them earlier.
const std::vector<IPNet> localNets =
    parseAll({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
              "fc00::/7", "169.254.0.0/16", "fe80::/10"});

bool inAny(const std::vector<IPNet>& nets, const IPAddress& ip) {
    return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.contains(ip); });
}

}  // namespace

std::string cleanHost(const std::string& host) {
    // White space is trimmed once, before the brackets go, so " [2001:db8::1] " becomes
    // "2001:db8::1". Input made of brackets alone, such as "[[]]", ends up empty, and callers must
    // expect that.
    std::string_view h = core::trimSpace(host);
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    return std::string(h);
}

bool sameIP(const IPAddress& a, const IPAddress& b) { return unmap(a) == unmap(b); }

const char* familyName(const IPAddress& ip) { return isIPv4(ip) ? "IPv4" : "IPv6"; }

// The address the rules judge: without its zone (a zone names an interface, not another
// host), and for forms that carry an IPv4 address (mapped, NAT64 64:ff9b::/96, 6to4 2002::/16,
// IPv4-compatible ::a.b.c.d) that IPv4 address, since that is where the packets end up.
static IPAddress judged(const IPAddress& ip) {
    if (ip.is_v4()) return ip;
    // The bytes leave out the zone, so fd00:ec2::254%1 compares equal to the metadata entry
    // without one.
    const auto b = ip.to_v6().to_bytes();
    const auto v4 = [&](size_t at) {
        return IPAddress(boost::asio::ip::address_v4({b[at], b[at + 1], b[at + 2], b[at + 3]}));
    };
    // Tests the half-open range [from, to), so zeroUpTo(0, 10) looks at bytes 0 to 9.
    const auto zeroUpTo = [&](size_t from, size_t to) {
        return std::all_of(b.begin() + from, b.begin() + to,
                           [](unsigned char c) { return c == 0; });
    };
    if (zeroUpTo(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4(12);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeroUpTo(4, 12)) {
        return v4(12);
    }
    // 6to4 holds the IPv4 address right after the prefix, in bytes 2 to 5: 2002:c0a8:0101::1 is
    // judged as 192.168.1.1.
    if (b[0] == 0x20 && b[1] == 0x02) return v4(2);
    // :: and ::1 are the unspecified and loopback addresses, not IPv4-compatible forms.
    if (zeroUpTo(0, 12) && !(zeroUpTo(12, 15) && b[15] <= 1)) return v4(12);
    return IPAddress(boost::asio::ip::address_v6(b));
}

bool ipAllowed(const std::optional<IPAddress>& ipIn, bool allowPrivate,
               const std::vector<IPNet>& extra) {
    if (!ipIn) return false;
    const IPAddress ip = judged(*ipIn);
    if (std::find(metadataAddresses.begin(), metadataAddresses.end(), ip) !=
        metadataAddresses.end()) {
        return false;
    }
    if (inAny(extra, ip)) return true;
    if (inAny(multicastNets, ip) || ip.is_unspecified()) return false;
    if (allowPrivate) return true;
    if (inAny(localNets, ip)) return false;
    return true;
}

awaitable<core::Result<AddressList>> lookupPlain(const Context& ctx, Resolver* resolver,
                                                 const std::string& host) {
    Resolver& r = resolver ? *resolver : *systemResolver();
    auto addrs = co_await r.LookupIPAddr(ctx.withTimeout(lookupTimeout), host);
    if (!addrs) co_return addrs.error();
    // An empty list must not pass as success: resolveTargets compares the number of allowed
    // addresses with the list size, and 0 of 0 would count as all allowed.
    if (addrs->empty()) {
        co_return core::Error::wrapping(errDNSNotFound, "lookup " + host + ": no addresses");
    }
    co_return addrs;
}

awaitable<core::Result<AddressList>> resolveTargets(const Context& ctx, Resolver* resolver,
                                                    const std::string& hostIn, bool allowPrivate,
                                                    const std::vector<IPNet>& extra) {
    const std::string host = cleanHost(hostIn);
    const std::string forbidden(errForbiddenTarget.text);
    if (host.empty()) co_return core::Error("empty host");
    const std::string lower = core::asciiLower(host);
    // Runs before any lookup, and neither allowPrivate nor `extra` has a say in it.
    if (std::find(blockedNames.begin(), blockedNames.end(), lower) != blockedNames.end()) {
        co_return core::Error::wrapping(errForbiddenTarget, forbidden + ": metadata or localhost name");
    }
    if (auto ip = parseIP(host)) {
        // A literal is answered without the resolver. The address is returned as parsed, with its
        // zone or embedded form, not in the form the rules judged.
        if (ipAllowed(ip, allowPrivate, extra)) co_return AddressList{*ip};
        co_return core::Error::wrapping(errForbiddenTarget, forbidden + ": " + ip->to_string());
    }
    auto addrs = co_await lookupPlain(ctx, resolver, host);
    if (!addrs) co_return addrs.error();
    size_t allowed = 0;
    for (const auto& a : *addrs) allowed += ipAllowed(a, allowPrivate, extra) ? 1 : 0;
    if (allowed == addrs->size()) co_return addrs;
    if (allowed > 0) {
        co_return core::Error::wrapping(
            errForbiddenTarget, forbidden + ": " + host + " resolved to a mix of public and blocked addresses");
    }
    co_return core::Error::wrapping(errForbiddenTarget,
                                    forbidden + ": " + host + " resolved only to blocked addresses");
}

core::Result<AddressList> filterFamily(const std::string& host, const AddressList& ips,
                                       bool allow4, bool allow6) {
    if (!allow4 && !allow6) {
        return core::Error::wrapping(errFamily, "IPv4 和 IPv6 都已关闭，无法开始探测");
    }
    // A literal has exactly one family, so its refusal can name the switch that is off. For names,
    // the addresses are filtered below instead.
    if (auto literal = parseIP(cleanHost(host))) {
        if (isIPv4(*literal) && !allow4) {
            return core::Error::wrapping(errFamily, "目标是 IPv4 地址，但 IPv4 已关闭");
        }
        if (!isIPv4(*literal) && !allow6) {
            return core::Error::wrapping(errFamily, "目标是 IPv6 地址，但 IPv6 已关闭");
        }
    }
    AddressList kept;
    for (const auto& ip : ips) {
        // Keeps the incoming order, and counts an IPv4-mapped address as IPv4 while leaving its
        // form unchanged.
        if (isIPv4(ip) ? allow4 : allow6) kept.push_back(ip);
    }
    if (kept.empty()) return core::Error::wrapping(errFamily, "解析到的地址都不在已打开的地址族里");
    return kept;
}

AddressList preferIP(const AddressList& ips, const std::optional<IPAddress>& preferred) {
    if (!preferred || ips.empty() || sameIP(ips.front(), *preferred)) return ips;
    const auto it = std::find_if(ips.begin(), ips.end(),
                                 [&](const IPAddress& ip) { return sameIP(ip, *preferred); });
    if (it == ips.end()) return ips;
    // Rotates instead of moving one entry: {a, b, c, d} with c preferred gives {c, d, a, b}. No
    // address is lost, and the front entry keeps the form it has in the list, even if `preferred`
    // was the mapped spelling.
    AddressList out(it, ips.end());
    out.insert(out.end(), ips.begin(), it);
    return out;
}

}  // namespace tw::server
