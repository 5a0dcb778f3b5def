// Parsing and ordering of release versions.
#include "app/update/semver.hpp"

#include <charconv>
#include <vector>

namespace tw::app {

namespace {

// Reads a release tag into three integers and orders versions by them. parse trims the text, drops
// a leading v, cuts off the pre-release and build parts and splits the rest at the dots; number
// then takes each of the first three parts whole or the tag is rejected. What was cut off plays no
// part in compareTo, so v1.1.4-rc1 equals 1.1.4.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal digits with an optional "+"; nothing else, and nothing beyond int.
std::optional<int> number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // "99999999999" fails with a range error and "3x" stops before the end; both give nothing.
    if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    std::string_view s = trimmed(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Both cuts come before the split, so dots in a suffix are not counted: "1.2-beta.1" shrinks
    // to "1.2" and gives nothing.
    if (const auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    if (const auto dash = s.find('-'); dash != std::string_view::npos) s = s.substr(0, dash);
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        // Empty parts are kept, so "1..3" fails in number instead of moving the 3 into second
        // place.
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    if (parts.size() < 3) return std::nullopt;
    const auto major = number(parts[0]);
    const auto minor = number(parts[1]);
    const auto patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    return SemVer{*major, *minor, *patch};
}

int SemVer::compareTo(const SemVer& other) const {
    if (major != other.major) return major < other.major ? -1 : 1;
    if (minor != other.minor) return minor < other.minor ? -1 : 1;
    if (patch != other.patch) return patch < other.patch ? -1 : 1;
    return 0;
}

std::string SemVer::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace tw::app
