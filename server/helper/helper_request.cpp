// Decoding of one helper request line and the probe input it asks for; kept apart from the
// helper loop so that it can be used without the probe engine.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "server/helper/helper.hpp"

namespace tw::server {

namespace {

// Larger values would overflow the probe's nanosecond clock.
constexpr int64_t maxTimeoutMs = INT64_MAX / 1000000;

}  // namespace

HTTPInput helperRequest::ctxInput() const {
    HTTPInput in;
    in.Target = Target;
    in.Port = Port;
    in.Allow4 = AllowIPv4.value_or(true);
    in.Allow6 = AllowIPv6.value_or(true);
    in.Insecure = Insecure;
    if (TimeoutMs > 0) in.Timeout = std::chrono::milliseconds(std::min(TimeoutMs, maxTimeoutMs));
    applyHTTPOptions(HTTP, in);
    in.CheckSafety = false;
    in.AllowPrivate = true;
    return in;
}

core::Result<helperRequest> decodeHelperRequest(std::string_view line) {
    auto value = json::readExactly(line, helperMaxLine + 1);
    if (!value) return value.error();
    json::Reader r(*value);
    helperRequest req;
    r.get("profile", req.Profile);
    r.get("target", req.Target);
    // A whole number beyond int is still a port number, only out of range: the probe says so.
    int64_t port = 0;
    if (r.get("port", port)) {
        req.Port = static_cast<int>(std::clamp<int64_t>(port, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
    }
    r.get("timeoutMs", req.TimeoutMs);
    r.get("allowIPv4", req.AllowIPv4);
    r.get("allowIPv6", req.AllowIPv6);
    req.HTTP = readHTTPOptions(r.object("http"));
    r.get("insecure", req.Insecure);
    if (auto st = r.status(); !st) return st.error();
    return req;
}

}  // namespace tw::server
