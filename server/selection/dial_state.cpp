// Candidate counting and the address to dial.
#include "server/selection/dial_state.hpp"

namespace tw::server {

// Both helpers ask the picker first and fall back to the job's own address, so a job without state
// or picker still counts and dials that one address.
int candidates(const jobSpec& spec) {
    if (spec.state && spec.state->picker && !spec.state->picker->ips().empty()) {
        return static_cast<int>(spec.state->picker->ips().size());
    }
    return spec.IP ? 1 : 0;
}

std::optional<IPAddress> dialIP(const jobSpec& spec) {
    if (spec.state && spec.state->picker) {
        if (auto ip = spec.state->picker->current()) return ip;
    }
    return spec.IP;
}

}  // namespace tw::server
