// Endpoint selection of local datagram runs.
#include "app/metrics/endpoint_selection.hpp"

namespace tw::app {

core::Result<EndpointPicker> EndpointPicker::create(std::vector<QHostAddress> candidates) {
    if (candidates.empty()) {
        return core::Error::wrapping(errInvalidArgument, "Invalid argument (candidates): empty");
    }
    return EndpointPicker(std::move(candidates));
}

}  // namespace tw::app
