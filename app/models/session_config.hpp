// The application's one configuration record: target, profile, timing, per-profile inputs,
// family switches, update and HTTP settings, and the lists of nodes and centers. Stored as JSON,
// read leniently, validated before every run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/http_target.hpp"
#include "app/models/json.hpp"
#include "app/models/probe_profile.hpp"
#include "core/result.hpp"

namespace tw::app {

// A probe node the user added or a center supplied. Its token lives in the token vault.
struct RemoteNode {
    std::string id;
    std::string name = "未命名节点";
    std::string baseUrl;     // control address; always "" for a confidential node
    std::string visibility;  // as last reported by the node; "" after an address change
    bool fromCenter = false;
    bool confidential = false;  // reached only through its center, address never stored
    std::string centerLinkId;
    std::string serverId;

    bool operator==(const RemoteNode&) const = default;

    Json toJson() const;
    static RemoteNode fromJson(const Json& object);

    // A copy with `visibility` replaced, and `name`/`baseUrl` when given; a confidential node
    // keeps an empty address.
    RemoteNode copyWith(std::string visibility, std::optional<std::string> name = std::nullopt,
                        std::optional<std::string> baseUrl = std::nullopt) const;
};

// A center the user added; its token lives in the token vault.
struct CenterLink {
    std::string id;
    std::string url;
    std::string account;

    bool operator==(const CenterLink&) const = default;

    Json toJson() const;
    static CenterLink fromJson(const Json& object);
};

struct SessionConfig {
    bool remote = false;
    std::string nodeId;
    std::vector<RemoteNode> nodes;
    std::string host = "127.0.0.1";
    int port = 19090;
    std::string profileId = "tw-tcp";
    int intervalMs = 300;
    int timeoutMs = 1000;
    int durationSec = 60;
    int packetSize = 128;
    std::string dnsName = "example.com";
    std::string payloadHex;
    std::string expectHex;
    bool allowIPv4 = true;
    bool allowIPv6 = true;
    bool autoUpdate = true;
    std::string updateSource = "gitea";
    std::string httpVersion = "auto";
    std::string httpResolve;
    std::string httpMethod = "GET";
    std::string httpBody;
    std::string httpReferer;
    std::string httpUserAgent;
    std::string httpCookies;
    int httpMaxRedirects = 5;
    std::vector<CenterLink> centers;

    bool operator==(const SessionConfig&) const = default;

    // A copy changed by `edit`, for building a new record from an old one.
    template <class Edit>
    SessionConfig with(Edit&& edit) const {
        SessionConfig copy = *this;
        edit(copy);
        return copy;
    }

    // The selected node, the first whose id is `nodeId`.
    std::optional<RemoteNode> node() const;
    std::optional<CenterLink> centerLink(std::string_view id) const;
    // The profile of `profileId`; an unknown id behaves as `tw-tcp`.
    const ProbeProfile& profile() const { return ProbeProfile::byId(profileId); }
    // The parsed target of the `http` profile; none for other profiles or an unparsable text.
    std::optional<HttpTarget> httpTarget() const;

    // All 26 keys in field order.
    Json toJson() const;
    // Never fails: every missing or wrongly typed value takes its default.
    static SessionConfig fromJson(const Json& object);

    // None when the configuration can start a run, else the first failing rule's message.
    std::optional<std::string> validate() const;
};

// The configuration holding exactly the defaults.
const SessionConfig& defaultConfig();

// A configuration of the first stored form, and the echo token it carried.
struct MigratedConfig {
    SessionConfig config;
    std::string legacyEcho;
};

// Reads the first stored form; text that is not JSON is an error for the caller to handle.
core::Result<MigratedConfig> migrateV1(std::string_view text);

// None when the hex text (white space ignored) is acceptable, else the message.
std::optional<std::string> hexError(std::string_view text, bool emptyAllowed);

// The canonical form of a node or center address, or none when it is not http(s), has no host,
// or carries user information (a token typed into the address).
std::optional<std::string> normalizeNodeUrl(std::string_view text);

// Plain http to a host other than this machine: a token would cross the network unencrypted.
bool nodeUrlLooksPublic(std::string_view text);

}  // namespace tw::app
