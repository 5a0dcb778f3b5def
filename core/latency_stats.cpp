// Order statistics of round-trip times.
#include "core/latency_stats.hpp"

#include <algorithm>
#include <cstdint>

namespace tw::core {

namespace {

// Statistics of ascending values whose left-to-right sum is `sum`.
LatencyStats fromSorted(std::span<const double> v, double sum) {
    const std::size_t n = v.size();
    LatencyStats s;
    s.min = v.front();
    s.max = v.back();
    s.mean = sum / static_cast<double>(n);
    s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    auto rank = static_cast<std::int64_t>((95 * static_cast<std::uint64_t>(n) + 99) / 100);
    rank = std::clamp<std::int64_t>(rank, 1, static_cast<std::int64_t>(n));
    s.p95 = v[static_cast<std::size_t>(rank - 1)];
    return s;
}

}  // namespace

std::optional<LatencyStats> latencyOf(std::span<const double> rtts) {
    if (rtts.empty()) return std::nullopt;
    std::vector<double> sorted(rtts.begin(), rtts.end());
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : sorted) sum += v;
    return fromSorted(sorted, sum);
}

void SortedRtts::add(double ms) {
    // After equal values, so equal times keep their arrival order (it does not change any sum).
    auto at = std::upper_bound(values_.begin(), values_.end(), ms);
    const auto pos = static_cast<std::size_t>(at - values_.begin());
    values_.insert(at, ms);
    sumsValid_ = std::min(sumsValid_, pos);
}

std::optional<LatencyStats> SortedRtts::stats() const {
    if (values_.empty()) return std::nullopt;
    // The mean must be summed in ascending order to match the definition bit for bit, so only
    // the sums from the lowest changed position onwards are redone.
    sums_.resize(values_.size());
    double sum = sumsValid_ == 0 ? 0.0 : sums_[sumsValid_ - 1];
    for (std::size_t i = sumsValid_; i < values_.size(); ++i) {
        sum += values_[i];
        sums_[i] = sum;
    }
    sumsValid_ = values_.size();
    return fromSorted(values_, sums_.back());
}

}  // namespace tw::core
