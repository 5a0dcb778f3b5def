// Everything a prober needs to probe one target, built by the node for a job or by helper mode.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/echo_packet.hpp"
#include "server/common/ip_net.hpp"
#include "server/httpprobe/http_input.hpp"

namespace tw::server {

struct dialState;

// A time limit below one nanosecond means 1.5 s throughout the probe engine.
inline std::chrono::nanoseconds effectiveTimeout(std::chrono::nanoseconds t) {
    return t < std::chrono::nanoseconds(1) ? std::chrono::milliseconds(1500) : t;
}

struct jobSpec {
    std::string Host;
    int Port = 0;
    std::string Profile;
    std::optional<IPAddress> IP;
    std::shared_ptr<dialState> state;  // shared by the job loop and the prober; may be null
    std::chrono::nanoseconds Interval{0};
    std::chrono::nanoseconds Timeout{0};
    std::chrono::nanoseconds Duration{0};
    int PacketSize = 0;
    core::echo::TokenField Echo{};
    std::string DNSName;
    std::vector<uint8_t> Payload;
    std::vector<uint8_t> Expect;
    bool Allow4 = true;
    bool Allow6 = true;
    HTTPInput HTTP;
};

}  // namespace tw::server
