// The node's control API: capabilities, job creation, the latest sample, the sample stream as
// server-sent events, and stopping a job, behind bearer-token or center-credential checks.
#pragma once

#include <chrono>
#include <memory>

#include "server/control/http_sink.hpp"
#include "server/node/node.hpp"

namespace tw::server {

// Whether the request may use the node's protected routes: a public node lets everyone in;
// otherwise the bearer token must equal the node token (constant time) or be a center
// credential for this node that is valid at `now`.
bool authorized(const Node& node, const HttpRequest& req,
                std::chrono::system_clock::time_point now);

// Every route under "/v1/" of the node, with the router's own 404 and 405 answers.
HttpHandler nodeHandler(std::shared_ptr<Node> node);

}  // namespace tw::server
