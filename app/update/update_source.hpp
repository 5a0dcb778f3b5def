// The installed version, the two places releases come from (GitHub and the maker's own Gitea
// server, shown as "Morvex Git") and the addresses of their latest-release resources.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tw::app {

// The version compared against releases and sent in the user agent.
inline constexpr char appVersion[] = TW_VERSION;
// The build number shown beside the version.
inline constexpr int appBuild = 7;

enum class UpdateSource { github, gitea };

// "GitHub" or "Morvex Git": the name users see.
std::string displayLabel(UpdateSource source);
// "github" or "gitea": the name in stored data and the configuration.
std::string cacheLabel(UpdateSource source);
// The configuration's text: "github" gives github, anything else the default gitea.
UpdateSource updateSourceFromText(std::string_view text);
// The chosen source first, then the other.
std::array<UpdateSource, 2> sourceOrder(UpdateSource preferred);

// The latest-release URL of each source.
struct UpdateEndpoints {
    std::string github;
    std::string gitea;

    const std::string& of(UpdateSource source) const {
        return source == UpdateSource::github ? github : gitea;
    }
    bool operator==(const UpdateEndpoints&) const = default;
};

inline constexpr char defaultGithubEndpoint[] =
    "https://api.github.com/repos/morvex/tidewell/releases/latest";
inline constexpr char defaultGiteaEndpoint[] =
    "https://git.morvex.cn/api/v1/repos/morvex/tidewell/releases/latest";

// Each override replaces its default when it is not blank (it is trimmed).
UpdateEndpoints updateEndpoints(std::string_view githubOverride, std::string_view giteaOverride);
// The overrides from TW_UPDATE_GITHUB_API and TW_UPDATE_GITEA_API.
UpdateEndpoints endpointsFromEnvironment();

}  // namespace tw::app
