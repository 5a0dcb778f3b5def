// The contract every kind of probe follows, and the table from profile id to prober.
#pragma once

#include <memory>
#include <string>

#include "core/outcome.hpp"
#include "core/result.hpp"
#include "server/common/context.hpp"
#include "server/probes/job_spec.hpp"

namespace tw::server {

using core::Outcome;

class prober {
  public:
    virtual ~prober() = default;
    // Releases what the prober keeps open; a second call does nothing.
    virtual core::Status Close() = 0;
    // One probe attempt. Never fails: every failure is an outcome. Honours ctx.
    virtual awaitable<Outcome> Probe(const Context& ctx) = 0;
};

// A new prober for spec.Profile (compared exactly), holding a copy of spec. No network activity.
core::Result<std::unique_ptr<prober>> newProber(const jobSpec& spec);

}  // namespace tw::server
