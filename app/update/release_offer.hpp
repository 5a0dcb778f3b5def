// A release as the latest-release endpoint answers it, and the package of it that fits this
// machine and that the installer can unpack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/update_source.hpp"

namespace tw::app {

struct ReleaseFile {
    std::string name;
    std::string browserDownloadUrl;
};

// A newer release and the package chosen for this machine.
struct UpdateOffer {
    std::string version;  // major.minor.patch
    std::string assetName;
    std::string url;
    std::optional<std::string> checksumUrl;

    bool operator==(const UpdateOffer&) const = default;
};

struct UpdateCheck {
    std::optional<UpdateOffer> offer;
    bool reached = false;  // the source gave a usable answer
    std::string message;
    std::optional<UpdateSource> source;  // the source that answered
};

// The architecture name of this build ("amd64", "arm64"), empty when unknown.
std::string machineArch();
// The lower-case system name of this build ("windows", "linux", "android", ...).
std::string machineOs();

// The fetched latest-release text against this version.
UpdateCheck interpretRelease(std::string_view arch, std::string_view text,
                             std::string_view os = machineOs());

// The first package, in release order, for this system and architecture that the installer can
// unpack; server packages never.
std::optional<std::string> pickClientAsset(const std::vector<ReleaseFile>& files,
                                           std::string_view arch, std::string_view os);
// `lowerName` names a package for the architecture `arch`.
bool desktopArchMatches(std::string_view lowerName, std::string_view arch);

}  // namespace tw::app
