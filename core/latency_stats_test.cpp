// Order statistics: the worked examples, and the running form against a plain sort on random data.
#include "core/latency_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace tw::core {
namespace {

// Written out from the definition on purpose, independent of the library's code.
LatencyStats reference(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = sum + v[i];
    std::size_t rank = (95 * n + 99) / 100;
    if (rank < 1) rank = 1;
    if (rank > n) rank = n;
    LatencyStats s;
    s.min = v[0];
    s.max = v[n - 1];
    s.mean = sum / static_cast<double>(n);
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.p95 = v[rank - 1];
    return s;
}

std::vector<double> range(int from, int to) {
    std::vector<double> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(LatencyStats, WorkedExamples) {
    struct Case {
        std::vector<double> rtts;
        double median, p95;
    };
    std::vector<double> shuffled = range(1, 20);
    std::reverse(shuffled.begin(), shuffled.end());
    const Case cases[] = {
        {range(1, 20), 10.5, 19}, {shuffled, 10.5, 19}, {range(1, 100), 50.5, 95},
        {{12.5}, 12.5, 12.5},     {{7, 5}, 6, 7},
    };
    for (const auto& c : cases) {
        auto got = latencyOf(c.rtts);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->median, c.median);
        EXPECT_EQ(got->p95, c.p95);
        EXPECT_EQ(got->min, *std::min_element(c.rtts.begin(), c.rtts.end()));
        EXPECT_EQ(got->max, *std::max_element(c.rtts.begin(), c.rtts.end()));

        SortedRtts running;
        for (double r : c.rtts) running.add(r);
        EXPECT_EQ(running.stats(), got);
    }
    EXPECT_FALSE(latencyOf({}));
    EXPECT_FALSE(SortedRtts().stats());
}

// Equal to the sort-based definition bit for bit, after every single add, whatever the order of
// arrival and however often statistics are asked for.
TEST(LatencyStats, RunningFormEqualsSortOnRandomData) {
    std::mt19937_64 rng(20240611);
    struct Source {
        const char* name;
        std::function<double()> next;
    };
    std::lognormal_distribution<double> heavyTail(3.0, 0.8);
    std::uniform_int_distribution<long long> nanos(100'000, 400'000'000);
    std::uniform_int_distribution<int> coarse(1, 8);
    std::uniform_real_distribution<double> wide(1e-6, 1e6);
    const Source sources[] = {
        {"lognormal", [&] { return heavyTail(rng); }},
        {"nanoseconds as ms", [&] { return static_cast<double>(nanos(rng)) / 1e6; }},
        {"many duplicates", [&] { return coarse(rng) * 0.1; }},
        {"wide magnitudes", [&] { return wide(rng) * (coarse(rng) == 1 ? 1e-9 : 1.0); }},
    };
    std::uniform_int_distribution<int> everyFew(1, 7);
    for (const auto& src : sources) {
        SortedRtts running;
        std::vector<double> arrived;
        for (int i = 0; i < 3000; ++i) {
            const double r = src.next();
            running.add(r);
            arrived.push_back(r);
            // Ask at irregular moments, so several inserts can pile up between two asks.
            if (i < 50 || everyFew(rng) == 1) {
                const LatencyStats want = reference(arrived);
                ASSERT_EQ(running.stats(), want) << src.name << " after " << arrived.size();
                ASSERT_EQ(latencyOf(arrived), want) << src.name;
            }
        }
        EXPECT_TRUE(std::is_sorted(running.values().begin(), running.values().end()));
        EXPECT_EQ(running.size(), arrived.size());
        EXPECT_EQ(running.stats(), reference(arrived)) << src.name;
    }
}

}  // namespace
}  // namespace tw::core
