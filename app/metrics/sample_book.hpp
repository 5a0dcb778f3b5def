// The local run's sample book: the shared book's counting, jitter, percentages and order
// statistics, handing out the application's records.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "app/metrics/probe_summary.hpp"
#include "core/latency_stats.hpp"
#include "core/outcome.hpp"
#include "core/sample_book.hpp"

namespace tw::app {

// Order statistics of round-trip times in milliseconds.
struct LatencyStats : core::LatencyStats {
    // Sorts a copy of the times; none for an empty list.
    static std::optional<LatencyStats> from(std::span<const double> rtts);
};

class SampleBook {
  public:
    explicit SampleBook(std::string profileId) : book_(std::move(profileId)) {}

    const std::string& profileId() const { return book_.profile(); }

    // Books one committed outcome.
    void add(const core::Outcome& outcome) { book_.add(outcome); }
    // The statistics as they stand; the distribution is always included.
    ProbeSummary summary() const { return ProbeSummary::fromBook(book_.summary()); }
    // The outcome as the screens receive it, with the current summary (call after add).
    ProbeSample sample(const core::Outcome& outcome) const;

    // The shared book, for what the summary does not show (the running times, the last note).
    const core::SampleBook& book() const { return book_; }

  private:
    core::SampleBook book_;
};

}  // namespace tw::app
