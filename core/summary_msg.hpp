// The running statistics of a probe run as they travel with every sample: counters, round-trip
// times, jitter and the percentages, with their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/outcome.hpp"

namespace tw::core {

struct SummaryMsg {
    std::int64_t sent = 0;
    std::int64_t pending = 0;  // 1 only in the placeholder answered before the first sample
    std::int64_t completed = 0;
    std::int64_t ok = 0;
    std::int64_t timeout = 0;
    std::int64_t unknown = 0;
    std::int64_t refused = 0;
    std::int64_t dns = 0;
    std::int64_t protocol = 0;
    std::int64_t other = 0;
    std::int64_t reconnects = 0;
    std::int64_t consecutiveFailures = 0;
    std::optional<double> rttMs;     // latest "ok" round-trip time
    std::optional<double> jitterMs;  // present once a first round-trip time was seen
    std::optional<double> probeLossPct;
    std::optional<double> failurePct;
    std::optional<double> unknownPct;
    std::optional<double> minRttMs;
    std::optional<double> meanRttMs;
    std::optional<double> medianRttMs;
    std::optional<double> p95RttMs;
    std::optional<double> maxRttMs;
    std::int64_t selectionSkipped = 0;
    std::string lastNote;
    DetailPtr detail;  // immutable snapshot; null or empty when there is none
};

// The JSON object: keys in field order, optional values and empty extras left out.
nlohmann::ordered_json toJson(const SummaryMsg& s);

}  // namespace tw::core
