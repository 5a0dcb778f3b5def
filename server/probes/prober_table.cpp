// The profile table: which prober serves which profile id.
#include "core/text.hpp"
#include "server/httpprobe/http_probe.hpp"
#include "server/probes/echo_probers.hpp"
#include "server/probes/prober.hpp"
#include "server/probes/query_probers.hpp"

namespace tw::server {

// Compares the id with each known one in turn, so case and stray characters count: "TW-TCP"
// matches nothing and ends in the error branch. One class serves both "udp-generic" and
// "custom-udp", told apart by its second argument. A new profile needs its own branch here and a
// row in the ProberTable test.
core::Result<std::unique_ptr<prober>> newProber(const jobSpec& spec) {
    const std::string& p = spec.Profile;
    std::unique_ptr<prober> made;
    if (p == "tw-tcp")
        made = std::make_unique<twTCP>(spec);
    else if (p == "tw-udp")
        made = std::make_unique<twUDP>(spec);
    else if (p == "tcp-connect")
        made = std::make_unique<tcpConnect>(spec);
    else if (p == "udp-generic")
        made = std::make_unique<udpQuery>(spec, true);
    else if (p == "custom-udp")
        made = std::make_unique<udpQuery>(spec, false);
    else if (p == "dns")
        made = std::make_unique<dnsQuery>(spec);
    else if (p == "minecraft-java")
        made = std::make_unique<mcJava>(spec);
    else if (p == "minecraft-bedrock")
        made = std::make_unique<mcBedrock>(spec);
    else if (p == "http")
        made = newHTTPProber(spec);
    else
        return core::Error("unknown profile " + core::quote(p));
    // A unique_ptr cannot be copied, so ownership moves into the result.
    return made;
}

}  // namespace tw::server
