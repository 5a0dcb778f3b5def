// The metrics listener's one page: GET /metrics with the registry's text.
#pragma once

#include "server/control/http_sink.hpp"
#include "server/metrics/metrics.hpp"

namespace tw::server::metrics {

// Answers GET and HEAD of "/metrics" with the registry's text; other paths 404, other methods
// 405. The registry must outlive the handler.
HttpHandler handler(const Registry& registry);

}  // namespace tw::server::metrics
