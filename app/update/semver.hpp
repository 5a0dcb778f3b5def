// Release versions as major.minor.patch, read leniently from release tags ("v1.2.3-beta+7").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::app {

struct SemVer {
    int major = 0;
    int minor = 0;
    int patch = 0;

    // Leading "v" or "V", pre-release ("-…") and build ("+…") parts and any fourth number are
    // ignored; fewer than three numbers give nothing.
    static std::optional<SemVer> parse(std::string_view text);

    // Negative, zero or positive as this version is older, equal or newer.
    int compareTo(const SemVer& other) const;
    bool isNewerThan(const SemVer& other) const { return compareTo(other) > 0; }

    // "major.minor.patch"
    std::string text() const;

    bool operator==(const SemVer&) const = default;
};

}  // namespace tw::app
