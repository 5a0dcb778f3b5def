// The HTTP probe: one request measured phase by phase (lookup, connect, TLS, first byte,
// total), redirects followed by hand, the HTTP version enforced without downgrade.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "core/result.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"
#include "server/httpprobe/http_input.hpp"
#include "server/httpprobe/http_url.hpp"
#include "server/httpprobe/round_trip.hpp"
#include "server/probes/prober.hpp"
#include "server/safety/safety.hpp"

namespace tw::server {

using std::chrono::nanoseconds;

// The facts of one request to one URL.
struct httpHop {
    nanoseconds dns{0};
    nanoseconds connect{0};
    nanoseconds tls{0};
    nanoseconds ttfb{0};  // above zero: the first response byte arrived
    std::optional<IPAddress> addr;
    std::string version;  // canonical protocol of the response
    std::string status;   // ok after a usable response, else the failure's status
    std::string note;
    std::string fallback;  // addresses skipped before the one that answered
    int attempts = 0;      // connection attempts of the whole probe up to this hop's last
};

struct StatusNote {
    std::string status;
    std::string note;
};

// auto, 1.1, 2 or 3; anything else fails with the user's message.
core::Result<std::string> normalizeHTTPVersion(std::string_view v);

// 3, 2, 1.1, 1.0, or the upper-cased protocol text.
std::string canonicalProto(std::string_view proto);

// The probe URL for a target as the user typed it; the URL always names its port.
core::Result<HTTPURL> buildHTTPURL(std::string_view target, int port);

struct LookupResult {
    core::Result<AddressList> ips;
    nanoseconds took{0};
};

// Candidate addresses of a host under the input's families and safety rules.
awaitable<LookupResult> lookup(const Context& ctx, const HTTPInput& in, const std::string& host);

// Whether another address is worth trying after this failure (null: no failure).
bool retryHTTP(const core::Error* err);

StatusNote classifyHTTPLookup(const core::Error& err, const std::string& version);
// err null means "no error" (which still classifies as a failed connection).
StatusNote classifyHTTPDial(const core::Error* err, const std::string& version);

// Milliseconds with exactly three decimals; negative durations count as zero.
void putMs(core::Detail& detail, const std::string& key, nanoseconds d);

// The outcome of a probe from what its hops gathered. Kind query, no RTT.
Outcome httpDone(Context::Clock::time_point start, nanoseconds dns, nanoseconds connect,
                 nanoseconds tls, nanoseconds ttfb, const std::optional<IPAddress>& addr,
                 const std::string& version, int statusCode, const std::string& finalURL,
                 const std::vector<std::string>& chain, const std::string& status,
                 const std::string& note);

// One request to one address; fills the hop's phase times, version, status and note.
awaitable<core::Result<RoundTripResponse>> exchange(const Context& ctx, const HTTPInput& in,
                                                    const HTTPURL& url, const std::string& method,
                                                    const std::string& body,
                                                    const std::string& version,
                                                    const IPAddress& addr, httpHop& hop);

// One hop: lookup, then the candidate addresses in turn until one answers.
awaitable<core::Result<RoundTripResponse>> doHop(const Context& ctx, const HTTPInput& in,
                                                 const HTTPURL& url, const std::string& method,
                                                 const std::string& body,
                                                 const std::string& version,
                                                 const std::string& originHost, httpHop& hop);

// One complete probe, redirects included. Never fails: every failure is an outcome.
awaitable<Outcome> probeHTTP(const Context& ctx, const HTTPInput& in);

// The prober of the "http" profile: new connections on every probe, nothing kept.
class httpProbe : public prober {
  public:
    explicit httpProbe(jobSpec s) : spec(std::move(s)) {}
    core::Status Close() override { return {}; }
    awaitable<Outcome> Probe(const Context& ctx) override;

    jobSpec spec;
};

std::unique_ptr<prober> newHTTPProber(const jobSpec& spec);

}  // namespace tw::server
