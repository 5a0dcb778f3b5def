// The HTTP options object of probe requests ("http" in a helper line or a node job), read
// leniently and copied into the probe input.
#pragma once

#include <optional>
#include <string>

#include "server/common/json.hpp"
#include "server/httpprobe/http_input.hpp"

namespace tw::server {

struct httpOptionsReq {
    std::string Version;
    std::string Resolve;
    std::string Method;
    std::string Body;
    std::string Referer;
    std::string UserAgent;
    std::string Cookies;
    std::optional<int> MaxRedirects;  // present and not null: the limit was given
};

// Reads the object's keys without regard to case; a wrong type is recorded on the reader.
httpOptionsReq readHTTPOptions(json::Reader r);

// The object a client sends: only the options that were given.
json::Record toJson(const httpOptionsReq& o);

// Copies the options into the probe input (MaxSet when a limit was given).
void applyHTTPOptions(const httpOptionsReq& o, HTTPInput& in);

}  // namespace tw::server
