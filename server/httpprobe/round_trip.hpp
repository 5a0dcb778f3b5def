// One HTTP request to one fixed address, over TCP (HTTP/1.1 or HTTP/2 through libcurl) or over
// QUIC (HTTP/3). Both run as blocking calls on the worker pool and watch the context. Failures
// carry the dial error values (refused, time-out, context end) that classifyDial knows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"
#include "server/httpprobe/http_url.hpp"
#include "server/probes/dial.hpp"

namespace tw::server {

inline constexpr size_t maxBodyRead = 32768;

struct RoundTripRequest {
    std::string method;
    HTTPURL url;
    std::string body;
    std::string referer;
    std::string userAgent;
    std::string cookies;
    IPAddress address;
    std::string version;  // normalised: auto, 1.1, 2 or 3
    bool insecure = false;
    std::string roots;  // PEM file of trusted roots; empty: the system's
};

// What is known once the response headers are in.
struct ResponseHead {
    int status = 0;
    std::string proto;  // as the status line names it: "HTTP/1.1", "HTTP/2", "HTTP/3"
    std::string location;
};

struct RoundTripResponse {
    ResponseHead head;
    std::chrono::nanoseconds connect{0};
    std::chrono::nanoseconds tls{0};
    bool firstByte = false;  // a first-byte time was taken
    Context::Clock::time_point headersAt{};
    size_t bodyBytes = 0;
};

// The response, or the error that kept it from arriving; the phase times are filled either way
// (as far as the exchange got).
struct RoundTripResult {
    std::optional<core::Error> error;
    RoundTripResponse response;
};

// Decides, once the headers are in, whether the body is read (up to maxBodyRead bytes) or the
// exchange stops right there. Runs on the worker thread.
using BodyPolicy = std::function<bool(const ResponseHead&)>;

// HTTP/1.1 or HTTP/2 over TCP to req.address at the URL's port, whatever host the URL names.
awaitable<RoundTripResult> roundTripTCP(const Context& ctx, RoundTripRequest req,
                                        BodyPolicy wantBody);

// HTTP/3 over QUIC to req.address at the URL's port.
awaitable<RoundTripResult> roundTripH3(const Context& ctx, RoundTripRequest req,
                                       BodyPolicy wantBody);

// Default User-Agent when the probe names none.
inline constexpr const char* defaultUserAgent = "tidewell-reflector/" TW_VERSION;

}  // namespace tw::server
