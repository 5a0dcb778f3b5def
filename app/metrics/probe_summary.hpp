// The statistics of a run as the screens receive them, after every outcome: the same numbers a
// node sends with its samples, for local runs and remote runs alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/json.hpp"
#include "core/outcome.hpp"
#include "core/summary_msg.hpp"

namespace tw::app {

struct ProbeSummary {
    std::int64_t sent = 0;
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
    std::optional<double> jitterMs;  // absent until a first round-trip time was seen
    std::optional<double> probeLossPct;
    std::optional<double> failurePct;
    std::optional<double> unknownPct;
    core::Detail detail;  // union of all outcomes' details, a snapshot
    std::optional<double> minRttMs;
    std::optional<double> meanRttMs;
    std::optional<double> medianRttMs;
    std::optional<double> p95RttMs;
    std::optional<double> maxRttMs;
    std::int64_t selectionSkipped = 0;
    // The summary carries the latency distribution: always for local runs; for a node's summary
    // only when it sent any of minRttMs, medianRttMs, p95RttMs.
    bool hasDistribution = false;

    bool operator==(const ProbeSummary&) const = default;

    // The summary of a run before its first outcome.
    static const ProbeSummary& empty();

    // A local run's summary from the shared book's statistics.
    static ProbeSummary fromBook(const core::SummaryMsg& message);

    // A node's summary: counters taken when integers (truncated when other numbers), reals when
    // numbers; anything else takes its empty value.
    static ProbeSummary fromJson(const Json& object);
};

// One outcome as the screens receive it, with the statistics after it.
struct ProbeSample {
    std::string status;
    std::optional<double> rttMs;
    std::string note;
    core::Detail detail;
    ProbeSummary summary;

    bool operator==(const ProbeSample&) const = default;

    // A node's sample; "seq", "kind" and "jitterMs" of the sample itself are not kept.
    static ProbeSample fromJson(const Json& object);
};

// The entries of a JSON object whose keys and values are both strings.
core::Detail stringMapOf(const Json& object);

}  // namespace tw::app
