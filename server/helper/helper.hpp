// Helper mode: HTTP probes for the desktop application, one JSON request per line on standard
// input, one JSON reply per line on standard output, strictly in order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/result.hpp"
#include "server/common/json.hpp"
#include "server/httpprobe/http_input.hpp"
#include "server/httpprobe/http_options.hpp"

namespace tw::server {

// Longest request line; a longer one ends the helper with an error.
inline constexpr size_t helperMaxLine = 1 << 20;

struct helperRequest {
    std::string Profile;
    std::string Target;
    int Port = 0;
    int64_t TimeoutMs = 0;
    std::optional<bool> AllowIPv4;  // missing or null: allowed
    std::optional<bool> AllowIPv6;
    httpOptionsReq HTTP;
    bool Insecure = false;

    // The probe input: no safety rules, private and loopback targets allowed.
    HTTPInput ctxInput() const;
};

// One line holding exactly one JSON object (or null); a wrong type anywhere fails it.
core::Result<helperRequest> decodeHelperRequest(std::string_view line);

// The reply object: status, kind, rttMs, note, detail, in that order, empty ones left out.
json::Record wireOutcome(const core::Outcome& o);

// Serves requests until the input ends (success) or a line is too long or reading fails.
core::Status runHelper(std::istream& in, std::ostream& out);

}  // namespace tw::server
