// Reading the target of the `http` profile: a full http(s) address or a bare host with an
// optional port, path and query, which implies http.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::app {

struct HttpTarget {
    std::string url;   // the normalised absolute address that is probed
    std::string host;  // the address's host, IPv6 literals without brackets
    int port = 0;      // explicit port or the scheme's default

    bool operator==(const HttpTarget&) const = default;
};

// Exactly one of the two is present.
struct HttpTargetReading {
    std::optional<std::string> error;
    std::optional<HttpTarget> target;
};

HttpTargetReading readHttpTarget(std::string_view text);

// The target of readHttpTarget, or none.
std::optional<HttpTarget> parseHttpTarget(std::string_view text);

// The message for a text that did not parse: a port out of range is named as such.
std::string portOrUrlError(std::string_view trimmed);

}  // namespace tw::app
