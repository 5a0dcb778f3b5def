// The node's and the control listener's part of the server's start-up: creating the node,
// starting the listener over HTTP or HTTPS, and the warnings about how exposed it is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/common/asio.hpp"
#include "server/config/config.hpp"
#include "server/control/control_server.hpp"
#include "server/node/node.hpp"

namespace tw::server {

// True only for "host:port" whose host is a literal loopback address (127.0.0.0/8, ::1);
// "localhost" is a name, not an address.
bool loopbackHost(std::string_view addr);

// A duration in the usual compact form: "2m0s", "200ms", "1.5s", "0s".
std::string durationText(std::chrono::nanoseconds d);

// The node of modes "node" and "both" with the fixed limits, its center key and server
// identifier; null in other modes.
std::shared_ptr<Node> startNode(const asio::any_io_executor& ex, const Config& cfg,
                                const std::vector<IPNet>& nets);

// The lines that tell the operator how exposed the control port is.
std::vector<std::string> exposureWarnings(const std::string& controlAddr, const Node* node,
                                          bool hasCenter, bool allowPrivate);

// Listens on the control address (fatal when that fails), logs where, and serves in the
// background; a serving failure other than the server's own close is reported to onFailure.
// The listener runs on io, its connections on connectionLoops, which must be running.
std::shared_ptr<ControlServer> startControl(asio::io_context& io, IoLoops& connectionLoops,
                                            const Config& cfg, HttpHandler handler,
                                            std::function<void(std::string)> onFailure);

}  // namespace tw::server
