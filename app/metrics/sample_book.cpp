// The local run's sample book.
#include "app/metrics/sample_book.hpp"

namespace tw::app {

// Turns the shared book's results into the application's records: order statistics are wrapped in
// the derived type, and an outcome is copied together with the summary as it stands at that
// moment.
std::optional<LatencyStats> LatencyStats::from(std::span<const double> rtts) {
    auto stats = core::latencyOf(rtts);
    if (!stats) return std::nullopt;
    return LatencyStats{*stats};
}

ProbeSample SampleBook::sample(const core::Outcome& outcome) const {
    ProbeSample s;
    s.status = outcome.Status;
    // Without a measured time rttMs stays absent, which differs from 0 ms.
    if (outcome.HasRtt) s.rttMs = outcome.rttMs();
    s.note = outcome.Note;
    if (outcome.Detail) s.detail = *outcome.Detail;
    s.summary = summary();
    return s;
}

}  // namespace tw::app
