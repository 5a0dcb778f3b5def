// Target safety rules and address families; the system resolver is in system_resolver.cpp.
#include "server/safety/safety.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tw::server {

namespace {

const std::vector<std::string> blockedNames = {"localhost", "metadata",
                                               "metadata.google.internal", "metadata.goog"};

const IPAddress metadataV4 = boost::asio::ip::make_address("169.254.169.254");
const IPAddress metadataV6 = boost::asio::ip::make_address("fd00:ec2::254");


std::vector<IPNet> parseAll(std::initializer_list<const char*> texts) {
    std::vector<IPNet> out;
    for (const char* t : texts) out.push_back(parseCIDR(t).value());
    return out;
}

const std::vector<IPNet> multicastNets = parseAll({"224.0.0.0/4", "ff00::/8"});
const std::vector<IPNet> localNets =
    parseAll({"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
              "fc00::/7", "169.254.0.0/16", "fe80::/10"});

bool inAny(const std::vector<IPNet>& nets, const IPAddress& ip) {
    return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.contains(ip); });
}

}  // namespace

std::string cleanHost(const std::string& host) {
    std::string_view h = core::trimSpace(host);
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    return std::string(h);
}

bool sameIP(const IPAddress& a, const IPAddress& b) { return unmap(a) == unmap(b); }

const char* familyName(const IPAddress& ip) { return isIPv4(ip) ? "IPv4" : "IPv6"; }

bool ipAllowed(const std::optional<IPAddress>& ipIn, bool allowPrivate,
               const std::vector<IPNet>& extra) {
    if (!ipIn) return false;
    const IPAddress ip = unmap(*ipIn);
    if (ip == metadataV4 || ip == metadataV6) return false;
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
    if (std::find(blockedNames.begin(), blockedNames.end(), lower) != blockedNames.end()) {
        co_return core::Error::wrapping(errForbiddenTarget, forbidden + ": metadata or localhost name");
    }
    if (auto ip = parseIP(host)) {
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
    AddressList out(it, ips.end());
    out.insert(out.end(), ips.begin(), it);
    return out;
}

}  // namespace tw::server
