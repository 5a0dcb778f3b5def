// The published state of a run, which the home page renders: phase, statistics, chart points,
// addresses, and the report of a finished run. Immutable; changed by copying.
#pragma once

#include <QDateTime>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/metrics/probe_summary.hpp"
#include "app/probe/resolved_address.hpp"
#include "core/outcome.hpp"

namespace tw::app {

// One chart point.
struct ChartSample {
    double seconds = 0;                // run time when the sample arrived
    std::optional<double> latencyMs;   // the sample's round-trip time when it was "ok"
    std::optional<double> ratePct;     // the run's rate metric after the sample

    bool operator==(const ChartSample&) const = default;
};

// The record of a finished run, shown by the summary card.
struct SessionReport {
    QDateTime startedAt;
    QDateTime endedAt;
    std::chrono::milliseconds elapsed{0};
    std::string targetLabel;
    std::string profileLabel;
    std::string sourceLabel;
    std::string runProfileId;
    ProbeSummary summary;
    std::vector<ResolvedAddress> resolved;
    std::optional<std::string> usedAddress;
    std::optional<std::string> usedFamily;
    std::string fallbackText;
    bool addressUnreported = false;
    bool usedIsFake = false;

    bool operator==(const SessionReport&) const = default;
};

struct ProbeView {
    bool running = false;
    std::string phase = "未开始";
    std::optional<std::string> banner;
    std::string note;
    core::Detail detail;
    ProbeSummary summary = ProbeSummary::empty();
    std::vector<ChartSample> samples;  // oldest first, at most 180
    std::string rateLabel = "探测无应答";
    std::string sourceLabel = "本机";
    int generation = 0;
    std::string runProfileId;
    std::chrono::milliseconds elapsed{0};
    std::string targetLabel;
    std::string profileLabel;
    std::optional<std::string> tryingAddress;
    std::optional<std::string> tryingFamily;
    std::optional<std::string> usedAddress;
    std::optional<std::string> usedFamily;
    bool usedIsFake = false;
    std::vector<ResolvedAddress> resolved;
    std::string fallbackText;
    bool addressUnreported = false;
    std::optional<SessionReport> report;
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> endedAt;

    bool operator==(const ProbeView&) const = default;

    // A copy changed by `edit`.
    template <class Edit>
    ProbeView with(Edit&& edit) const {
        ProbeView copy = *this;
        edit(copy);
        return copy;
    }
};

// Most chart points a view keeps.
inline constexpr std::size_t maxChartSamples = 180;

}  // namespace tw::app
