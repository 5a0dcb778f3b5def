// The nine probe profiles as the application shows them, and the defaults that follow from the
// chosen profile (port and time-out fields).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tw::app {

struct ProbeProfile {
    std::string id;           // stored in SessionConfig::profileId and sent to nodes
    std::string label;        // shown in the profile selector
    int defaultPort = 0;      // for `http` only the port hint; the run's port comes from the URL
    std::string description;  // the profile's explanation under the selector
    std::string rateLabel;    // caption of the run's failure-rate figure

    bool operator==(const ProbeProfile&) const = default;

    // The profile with exactly this id; anything else (also "") gives `tw-tcp`.
    static const ProbeProfile& byId(std::string_view id);
};

// Every profile, in selector order.
std::span<const ProbeProfile> probeProfiles();

std::string rateLabelFor(std::string_view id);

// Hint of the port field, for example "合作反射 TCP 默认 19090".
std::string portHint(const ProbeProfile& profile);

// What a port (or time-out) field shows after a profile switch: the user's own value stays, an
// empty field or one still holding the old default takes the new default.
std::string portAfterProfileChange(std::string_view current, int newDefault, int oldDefault);

// Default per-probe time-out in milliseconds.
int timeoutDefaultFor(std::string_view profileId);

}  // namespace tw::app
