// The resolver the server uses unless it is given another: the host's /etc/hosts and the DNS
// servers of /etc/resolv.conf, asked without blocking a thread, so lookups run side by side.
#pragma once

#include <memory>
#include <string>

#include "server/safety/safety.hpp"

namespace tw::server {

// The same resolver asking only `servers` ("ip", "ip:port" or "[ip6]:port", comma-separated)
// in place of the configured name servers; the hosts file and search rules still apply.
std::shared_ptr<Resolver> resolverAsking(const std::string& servers);

}  // namespace tw::server
