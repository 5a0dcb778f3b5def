// The endpoint-selection state a job shares between its loop and its prober, and the job
// helpers that read it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/endpoint_picker.hpp"
#include "server/common/ip_net.hpp"
#include "server/probes/job_spec.hpp"

namespace tw::server {

using endpointPicker = core::EndpointPicker<IPAddress>;

struct dialState {
    std::shared_ptr<endpointPicker> picker;  // may be null
    std::optional<IPAddress> used;           // address of the latest attempt
    std::string fallback;                    // pending sentence for the next outcome
    int skipped = 0;                         // pending count for the next outcome
};

inline std::shared_ptr<endpointPicker> newEndpointPicker(std::vector<IPAddress> ips) {
    return std::make_shared<endpointPicker>(std::move(ips));
}

// Number of candidates: the picker's addresses, else 1 with an address, else 0.
int candidates(const jobSpec& spec);

// The picker's current address, else the job's address.
std::optional<IPAddress> dialIP(const jobSpec& spec);

}  // namespace tw::server
