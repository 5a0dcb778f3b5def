// Address and network parsing shared by the settings and the target safety rules.
#include "server/common/ip_net.hpp"

#include <charconv>

namespace tw::server {

std::optional<IPAddress> parseIP(std::string_view text) {
    // make_address would take a zone as in "fe80::1%eth0", so the percent sign is refused before
    // it is called.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return ip;
}

IPAddress unmap(const IPAddress& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
}

bool isIPv4(const IPAddress& ip) { return unmap(ip).is_v4(); }

namespace {

template <size_t N>
void maskBytes(std::array<unsigned char, N>& bytes, int prefix) {
    for (size_t i = 0; i < N; ++i) {
        // Prefix bits left at byte i. For /20, bytes 0 and 1 have 8 or more and stay, byte 2 has 4
        // and is masked with 0xF0, byte 3 has -4 and becomes zero.
        const int bits = prefix - static_cast<int>(i) * 8;
        if (bits >= 8) continue;
        bytes[i] &= bits <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - bits));
    }
}

IPAddress masked(const IPAddress& ip, int prefix) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        maskBytes(b, prefix);
        return boost::asio::ip::address_v4(b);
    }
    auto b = ip.to_v6().to_bytes();
    maskBytes(b, prefix);
    return boost::asio::ip::address_v6(b);
}

}  // namespace

bool IPNet::contains(const IPAddress& ip) const {
    const IPAddress probe = network.is_v4() ? unmap(ip) : ip;
    if (probe.is_v4() != network.is_v4()) return false;
    // Works only while network has no host bits set, which parseCIDR ensures by masking.
    return masked(probe, prefix) == network;
}

std::string IPNet::toString() const { return network.to_string() + "/" + std::to_string(prefix); }

core::Result<IPNet> parseCIDR(std::string_view text) {
    const auto fail = [&] { return core::Error("invalid CIDR address: " + std::string(text)); };
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail();
    auto ip = parseIP(text.substr(0, slash));
    if (!ip) return fail();
    const std::string_view bitsText = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    const int max = ip->is_v4() ? 32 : 128;
    // from_chars stops at the first character that is no digit and accepts a minus sign, so "8x"
    // is caught by the end check and "-1" by the range. "08" is refused, a lone "0" is not.
    if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
        bits < 0 || bits > max || (bitsText.size() > 1 && bitsText[0] == '0')) {
        return fail();
    }
    return IPNet{masked(*ip, bits), bits};
}

}  // namespace tw::server
