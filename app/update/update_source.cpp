// Update sources, their labels and endpoints.
#include "app/update/update_source.hpp"

#include <QString>
#include <QtGlobal>

namespace tw::app {

std::string displayLabel(UpdateSource source) {
    return source == UpdateSource::github ? "GitHub" : "Morvex Git";
}

std::string cacheLabel(UpdateSource source) {
    return source == UpdateSource::github ? "github" : "gitea";
}

// The match is exact and case-sensitive, so "GitHub" or "github " gives gitea. The literal has to
// stay the same as the one cacheLabel returns, or a stored github choice would read back as gitea.
UpdateSource updateSourceFromText(std::string_view text) {
    return text == "github" ? UpdateSource::github : UpdateSource::gitea;
}

std::array<UpdateSource, 2> sourceOrder(UpdateSource preferred) {
    return preferred == UpdateSource::github
               ? std::array{UpdateSource::github, UpdateSource::gitea}
               : std::array{UpdateSource::gitea, UpdateSource::github};
}

namespace {

std::string orDefault(std::string_view value, const char* fallback) {
    // The size is passed because a string_view need not end in a null. Trimming comes before the
    // emptiness test, so "  " yields the fallback and " x " yields "x".
    const QString trimmed =
        QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())).trimmed();
    return trimmed.isEmpty() ? std::string(fallback) : trimmed.toStdString();
}

}  // namespace

UpdateEndpoints updateEndpoints(std::string_view githubOverride, std::string_view giteaOverride) {
    return {orDefault(githubOverride, defaultGithubEndpoint),
            orDefault(giteaOverride, defaultGiteaEndpoint)};
}

UpdateEndpoints endpointsFromEnvironment() {
    // An unset variable reads as an empty string, which orDefault turns into the default endpoint.
    return updateEndpoints(qEnvironmentVariable("TW_UPDATE_GITHUB_API").toStdString(),
                           qEnvironmentVariable("TW_UPDATE_GITEA_API").toStdString());
}

}  // namespace tw::app
