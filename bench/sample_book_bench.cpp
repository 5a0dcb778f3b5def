// Cost of booking one outcome and taking the summary on long runs, against a book that sorts all
// round-trip times for every summary, measured side by side in the same run.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/latency_stats.hpp"
#include "core/sample_book.hpp"

namespace {

using tw::core::Outcome;
using Clock = std::chrono::steady_clock;

// The straightforward book: the same counting, and a sort of every time per summary.
class SortingBook {
  public:
    void add(const Outcome& o) {
        ++sent_;
        if (o.Status == tw::core::status::ok && o.HasRtt) rtts_.push_back(o.rttMs());
    }
    tw::core::SummaryMsg summary() const {
        tw::core::SummaryMsg m;
        m.sent = sent_;
        if (auto l = tw::core::latencyOf(rtts_)) {
            m.minRttMs = l->min;
            m.meanRttMs = l->mean;
            m.medianRttMs = l->median;
            m.p95RttMs = l->p95;
            m.maxRttMs = l->max;
        }
        return m;
    }

  private:
    std::int64_t sent_ = 0;
    std::vector<double> rtts_;
};

std::vector<Outcome> outcomes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> ms(3.0, 0.6);  // around 20 ms with a long tail
    std::uniform_int_distribution<int> lost(0, 49);
    std::vector<Outcome> out(n);
    for (auto& o : out) {
        o.Kind = tw::core::kind::probe;
        if (lost(rng) == 0) {
            o.Status = tw::core::status::timeout;
            continue;
        }
        o.Status = tw::core::status::ok;
        o.Rtt = std::chrono::nanoseconds(static_cast<long long>(ms(rng) * 1e6));
        o.HasRtt = true;
    }
    return out;
}

double sink = 0;

// Microseconds per add+summary over `timed` outcomes, after `size` outcomes were booked.
template <class Book>
double perOp(Book& book, const std::vector<Outcome>& all, std::size_t size, std::size_t timed) {
    for (std::size_t i = 0; i < size; ++i) book.add(all[i]);
    sink += book.summary().meanRttMs.value_or(0);
    const auto start = Clock::now();
    for (std::size_t i = size; i < size + timed; ++i) {
        book.add(all[i]);
        sink += book.summary().p95RttMs.value_or(0);
    }
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    return spent.count() / static_cast<double>(timed);
}

}  // namespace

int main() {
    struct Row {
        std::size_t size, bookOps, sortOps;
    };
    const Row rows[] = {{1000, 5000, 2000}, {10000, 5000, 300}, {100000, 2000, 40}};
    std::printf("%10s %16s %16s %10s %8s\n", "booked", "book us/op", "sorting us/op", "ratio",
                "equal");
    double prevBook = 0, prevSort = 0;
    std::vector<double> bookGrowth, sortGrowth;
    for (const Row& r : rows) {
        const auto all = outcomes(r.size + r.bookOps, 1234 + r.size);
        tw::core::SampleBook book("tw-udp");
        SortingBook sorting;
        const double b = perOp(book, all, r.size, r.bookOps);
        const double s = perOp(sorting, all, r.size, r.sortOps);
        // Same outcomes in both books, so the statistics must agree exactly.
        for (std::size_t i = r.size + r.sortOps; i < r.size + r.bookOps; ++i) sorting.add(all[i]);
        const auto x = book.summary(), y = sorting.summary();
        const bool equal = x.minRttMs == y.minRttMs && x.meanRttMs == y.meanRttMs &&
                           x.medianRttMs == y.medianRttMs && x.p95RttMs == y.p95RttMs &&
                           x.maxRttMs == y.maxRttMs;
        std::printf("%10zu %16.3f %16.3f %9.1fx %8s\n", r.size, b, s, s / b, equal ? "yes" : "NO");
        if (prevBook > 0) {
            bookGrowth.push_back(b / prevBook);
            sortGrowth.push_back(s / prevSort);
        }
        prevBook = b;
        prevSort = s;
    }
    std::printf("cost growth per 10x more booked outcomes (linear = 10x):\n");
    for (std::size_t i = 0; i < bookGrowth.size(); ++i)
        std::printf("  %zuk -> %zuk: book %.1fx, sorting %.1fx\n", rows[i].size / 1000,
                    rows[i + 1].size / 1000, bookGrowth[i], sortGrowth[i]);
    return sink == -1 ? 1 : 0;
}
