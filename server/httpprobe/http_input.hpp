// The input of one HTTP probe: target, version, request options and the safety settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "server/common/context.hpp"
#include "server/common/ip_net.hpp"

namespace tw::server {

class Resolver;

struct HTTPInput {
    std::string Target;
    int Port = 0;
    std::string Version;
    std::string Resolve;
    std::string Method;
    std::string Body;
    std::string Referer;
    std::string UserAgent;
    std::string Cookies;
    int MaxRedirects = 0;
    bool MaxSet = false;
    std::chrono::nanoseconds Timeout{0};
    bool Allow4 = false;
    bool Allow6 = false;
    bool CheckSafety = false;
    bool AllowPrivate = false;
    std::vector<IPNet> Extra;
    std::shared_ptr<tw::server::Resolver> Resolver;  // null: the system resolver
    bool Insecure = false;
    std::string Roots;  // path of a PEM bundle of trusted roots; empty: the system's
    std::optional<IPAddress> Preferred;
    // Awaited before every connection attempt of a probe after its first (the next address, a
    // redirect), so that one probe spends the node's probe budget like as many probes; an error
    // (the probe's context ended) stops the attempts. Empty: attempts are not paced.
    std::function<awaitable<core::Status>(const Context&)> PaceAttempt;
};

}  // namespace tw::server
