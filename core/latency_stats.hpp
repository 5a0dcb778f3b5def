// Order statistics of round-trip times: the sort-based definition, and a running form that keeps
// the times ordered as they arrive so a long run never re-sorts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tw::core {

// Milliseconds, as the summaries carry them.
struct LatencyStats {
    double min = 0;
    double mean = 0;    // sum in ascending order, divided by the count
    double median = 0;  // middle value, or the mean of the two middle values
    double p95 = 0;     // nearest rank: the value at rank ceil(95n/100), 1-based
    double max = 0;

    bool operator==(const LatencyStats&) const = default;
};

// The definition: sorts a copy of `rtts`. None for an empty list.
std::optional<LatencyStats> latencyOf(std::span<const double> rtts);

// Round-trip times kept in ascending order with running prefix sums, giving the same results as
// latencyOf over the same values. Adding is a binary search plus a move of the tail; the sums are
// brought up to date from the lowest insertion point only when statistics are asked for.
class SortedRtts {
  public:
    // Adds one time in milliseconds.
    void add(double ms);
    // Number of times added.
    std::size_t size() const { return values_.size(); }
    // The times in ascending order.
    std::span<const double> values() const { return values_; }
    // The order statistics of all times so far; none when there are none.
    std::optional<LatencyStats> stats() const;

  private:
    std::vector<double> values_;
    // sums_[i] is values_[0] + ... + values_[i], added left to right; valid below sumsValid_.
    mutable std::vector<double> sums_;
    mutable std::size_t sumsValid_ = 0;
};

}  // namespace tw::core
