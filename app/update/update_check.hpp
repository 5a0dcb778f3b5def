// The update check: the latest release of the preferred source (else the other one), whether it
// is newer than this version, and which of its packages fits this machine.
#pragma once

#include <qcoro/qcorotask.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/update/update_source.hpp"

namespace tw::app {

class CancelToken;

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

enum class SourceFailure { down, rate };
using LatestOutcome = std::variant<UpdateCheck, SourceFailure>;

// What the screens get: a message for the user and, when there is something to install, the
// offer.
struct UpdateResult {
    std::string message;
    std::optional<UpdateOffer> offer;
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

// Which source answered, and why the preferred one did not when the other had to.
std::string sourceClause(bool fellBack, SourceFailure preferredFailure, UpdateSource answering);
// The check's message with the source clause in full-width brackets.
std::string withSource(const UpdateCheck& check, std::string_view clause);

QCoro::Task<LatestOutcome> readLatest(std::string arch, std::string os, std::string endpoint,
                                      std::shared_ptr<CancelToken> cancel);
QCoro::Task<UpdateCheck> findUpdate(std::string arch, std::string os, UpdateEndpoints endpoints,
                                    UpdateSource preferred, std::shared_ptr<CancelToken> cancel);

}  // namespace tw::app
