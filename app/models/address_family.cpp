// The IPv4/IPv6 switches applied to target texts and resolved addresses.
#include "app/models/address_family.hpp"

#include <QUrl>
#include <algorithm>

#include "core/text.hpp"

namespace tw::app {

// Decides which targets and resolved addresses the two family switches allow. familyRefusal
// reduces a target to its host with probeHost and puts that through the literal checks, so a host
// name passes as long as one family is on; filterAddresses applies the same switches to the
// addresses later. No state is kept between calls.
bool isIPv4Literal(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        int value = 0;
        // Three digits at most keep value below 1000, so it can't overflow; a fourth digit then
        // fails the test for a dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        const size_t digits = i - start;
        // A lone "0" is allowed, "010" is not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

bool isIPv6Literal(std::string_view text) {
    // An IPv6 literal needs a colon, so plain host names never reach the address parser.
    if (text.find(':') == std::string_view::npos) return false;
    // QHostAddress accepts surrounding blanks and brackets; a literal has neither.
    if (text.find_first_of(" \t\r\n[]") != std::string_view::npos) return false;
    QHostAddress address;
    if (!address.setAddress(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))))
        return false;
    return address.protocol() == QAbstractSocket::IPv6Protocol;
}

std::string familyOfAddress(std::string_view text) {
    if (isIPv4Literal(text)) return "IPv4";
    if (isIPv6Literal(text)) return "IPv6";
    return "";
}

std::vector<QHostAddress> filterAddresses(const std::vector<QHostAddress>& addresses,
                                          bool allowIPv4, bool allowIPv6) {
    std::vector<QHostAddress> kept;
    std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(kept),
                 [&](const QHostAddress& a) {
                     // Whatever is not IPv4 follows the IPv6 switch.
                     return a.protocol() == QAbstractSocket::IPv4Protocol ? allowIPv4 : allowIPv6;
                 });
    return kept;
}

std::string probeHost(std::string_view text) {
    const auto trimmed = core::trimSpace(text);
    if (trimmed.empty()) return "";
    if (trimmed.find("://") != std::string_view::npos) {
        const QUrl url(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())));
        if (!url.isValid()) return "";
        return url.host(QUrl::FullyEncoded).toStdString();
    }
    std::string host(trimmed.substr(0, trimmed.find('/')));
    // "[::1]" becomes "::1", the form that isIPv6Literal accepts.
    std::erase_if(host, [](char c) { return c == '[' || c == ']'; });
    return host;
}

std::optional<std::string> familyRefusal(std::string_view host, bool allowIPv4, bool allowIPv6) {
    // Tested before the host is looked at, so even an empty target gets this message.
    if (!allowIPv4 && !allowIPv6) {
        return "IPv4 和 IPv6 都已关闭，无法开始探测。请在设置里至少打开一个。";
    }
    const auto bare = probeHost(host);
    if (!allowIPv4 && isIPv4Literal(bare)) return "目标是 IPv4 地址，但设置里的 IPv4 已关闭。";
    if (!allowIPv6 && isIPv6Literal(bare)) return "目标是 IPv6 地址，但设置里的 IPv6 已关闭。";
    return std::nullopt;
}

}  // namespace tw::app
