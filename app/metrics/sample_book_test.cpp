// The local run's statistics: the examples of the shared rules, and equality with the server's
// book on the same outcomes.
#include "app/metrics/sample_book.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tw::app {
namespace {

using namespace std::chrono_literals;

// Runs made-up outcomes through SampleBook and checks the summaries and samples it hands out. Two
// helpers build the outcomes, the second calling the first for a successful probe with a time.
// Fixed examples pin the statistics to numbers that can be worked out by hand; then a long
// pseudo-random sequence goes into an application book and a core book side by side, and their
// summaries must agree after each outcome. The statistics cover only what add has booked, so add
// comes before summary or sample.
core::Outcome outcome(const char* status, const char* kind = core::kind::probe,
                      std::optional<double> rttMs = std::nullopt) {
    core::Outcome o;
    o.Status = status;
    o.Kind = kind;
    if (rttMs) {
        o.HasRtt = true;
        // Milliseconds become whole nanoseconds, with any smaller fraction cut off: 12.5 ms is
        // 12,500,000 ns, so the tests can compare the time read back for equality.
        o.Rtt = std::chrono::nanoseconds(static_cast<std::int64_t>(*rttMs * 1e6));
    }
    return o;
}

core::Outcome ok(double ms) {
    return outcome("ok", core::kind::probe, ms);
}

TEST(SampleBook, EmptySummary) {
    const ProbeSummary& e = ProbeSummary::empty();
    EXPECT_EQ(e.sent, 0);
    EXPECT_FALSE(e.rttMs);
    EXPECT_FALSE(e.failurePct);
    EXPECT_TRUE(e.detail.empty());
    EXPECT_FALSE(e.hasDistribution);

    const ProbeSummary fresh = SampleBook("tw-udp").summary();
    EXPECT_EQ(fresh.sent, 0);
    EXPECT_FALSE(fresh.probeLossPct);
    EXPECT_FALSE(fresh.minRttMs);
    // A local book sets the flag from the start, although its times are still as absent as in the
    // empty summary above.
    EXPECT_TRUE(fresh.hasDistribution);
}

TEST(SampleBook, SharedExamplesHold) {
    SampleBook one("tw-udp");
    one.add(ok(12.5));
    auto s = one.summary();
    EXPECT_EQ(s.rttMs, 12.5);
    // A first time has no predecessor to differ from, so the jitter starts at 0 and not as absent.
    EXPECT_EQ(s.jitterMs, 0.0);
    for (auto v : {s.minRttMs, s.meanRttMs, s.medianRttMs, s.p95RttMs, s.maxRttMs}) {
        EXPECT_EQ(v, 12.5);
    }
    EXPECT_EQ(s.probeLossPct, 0.0);
    // This profile gets a loss percentage and no failure percentage; the dns book below has it the
    // other way round.
    EXPECT_FALSE(s.failurePct);

    SampleBook jitter("tw-tcp");
    jitter.add(ok(10));
    jitter.add(ok(26));
    // The jitter moves by a sixteenth of the way to the newest difference: 0 + (|26 - 10| - 0) /
    // 16 = 1.
    EXPECT_DOUBLE_EQ(*jitter.summary().jitterMs, 1.0);
    jitter.add(ok(26));
    // An unchanged time has difference 0, which gives 1 + (0 - 1) / 16 = 0.9375.
    EXPECT_DOUBLE_EQ(*jitter.summary().jitterMs, 0.9375);

    SampleBook twenty("tcp-connect");
    for (int i = 1; i <= 20; ++i) twenty.add(ok(i));
    // With 20 times the median is the mean of the 10th and 11th, (10 + 11) / 2.
    EXPECT_EQ(twenty.summary().medianRttMs, 10.5);
    // 95 % of 20 is rank 19, and the value at that rank is taken without interpolation.
    EXPECT_EQ(twenty.summary().p95RttMs, 19.0);

    SampleBook dns("dns");
    dns.add(ok(5));
    dns.add(ok(6));
    dns.add(outcome("timeout"));
    dns.add(outcome("unknown"));
    s = dns.summary();
    // One unknown outcome in four gives 25 %; the probe timeout adds to neither percentage.
    EXPECT_EQ(s.failurePct, 0.0);
    EXPECT_EQ(s.unknownPct, 25.0);
    EXPECT_FALSE(s.probeLossPct);
}

TEST(SampleBook, NoOkYetMeansNoTimesButADistributionFlag) {
    SampleBook book("http");
    book.add(outcome("timeout", core::kind::connect));
    const auto s = book.summary();
    EXPECT_FALSE(s.rttMs);
    EXPECT_FALSE(s.jitterMs);
    EXPECT_FALSE(s.minRttMs);
    EXPECT_FALSE(s.p95RttMs);
    EXPECT_TRUE(s.hasDistribution);
    // A timeout while connecting does count as a failure, one of one, and is booked under other.
    EXPECT_EQ(s.failurePct, 100.0);
    EXPECT_EQ(s.other, 1);
}

TEST(SampleBook, SummariesAreSnapshots) {
    SampleBook book("dns");
    auto first = outcome("ok", core::kind::query, 3.0);
    first.Detail = std::make_shared<core::Detail>(core::Detail{{"address", "10.0.0.1"}});
    book.add(first);
    const ProbeSummary before = book.summary();
    auto second = outcome("timeout");
    second.Detail = std::make_shared<core::Detail>(core::Detail{{"address", "10.0.0.2"}});
    second.Note = "超时";
    book.add(second);
    // The earlier summary must keep its address after the book has moved on to the next, so a
    // summary can be held while the run continues.
    EXPECT_EQ(before.detail.at("address"), "10.0.0.1");
    EXPECT_EQ(book.summary().detail.at("address"), "10.0.0.2");

    const ProbeSample sample = book.sample(second);
    EXPECT_EQ(sample.status, "timeout");
    EXPECT_FALSE(sample.rttMs);
    EXPECT_EQ(sample.note, "超时");
    EXPECT_EQ(sample.detail.at("address"), "10.0.0.2");
    EXPECT_EQ(sample.summary, book.summary());
    // Status, time, note and detail come from the argument and only the summary from the book, so
    // the earlier outcome still shows its own 3 ms.
    EXPECT_EQ(book.sample(first).rttMs, 3.0);
}

// The application's numbers are the server's numbers, whatever the outcomes.
TEST(SampleBook, EqualsTheServerBookOnTheSameOutcomes) {
    // "ok" fills three of the ten places, so roughly 90 of 300 outcomes succeed and the time
    // statistics get enough values.
    const char* statuses[] = {"ok",      "ok",  "ok",       "timeout", "unknown",
                              "refused", "dns", "protocol", "error",   "weird"};
    const char* kinds[] = {core::kind::probe, core::kind::connect, core::kind::query};
    // The fixed seed lets a failure be repeated with the same build.
    std::mt19937 random(20240611);
    for (const auto* profile : {"tw-tcp", "tw-udp", "tcp-connect", "udp-generic", "dns",
                                "minecraft-java", "minecraft-bedrock", "custom-udp", "http"}) {
        SCOPED_TRACE(profile);
        SampleBook app(profile);
        core::SampleBook server(profile);
        for (int i = 0; i < 300; ++i) {
            core::Outcome o = outcome(statuses[random() % std::size(statuses)],
                                      kinds[random() % std::size(kinds)]);
            // About three in four outcomes carry a time whatever their status, so times on
            // unsuccessful outcomes are covered too.
            if (random() % 4 != 0) {
                o.HasRtt = true;
                o.Rtt = std::chrono::microseconds(100 + random() % 90000);
            }
            o.Reconnect = random() % 7 == 0;
            o.SelectionSkipped = random() % 9 == 0 ? 1 : 0;
            if (random() % 3 == 0) {
                o.Detail = std::make_shared<core::Detail>(
                    core::Detail{{"address", "10.0.0." + std::to_string(random() % 3)}});
            }
            app.add(o);
            server.add(o);

            // Comparing after each outcome stops the test at the first step where the books
            // differ, not at the end of the sequence.
            const ProbeSummary a = app.summary();
            const core::SummaryMsg s = server.summary();
            ASSERT_EQ(a.sent, s.sent);
            ASSERT_EQ(a.completed, s.completed);
            ASSERT_EQ(a.ok, s.ok);
            ASSERT_EQ(a.timeout, s.timeout);
            ASSERT_EQ(a.unknown, s.unknown);
            ASSERT_EQ(a.refused, s.refused);
            ASSERT_EQ(a.dns, s.dns);
            ASSERT_EQ(a.protocol, s.protocol);
            ASSERT_EQ(a.other, s.other);
            ASSERT_EQ(a.reconnects, s.reconnects);
            ASSERT_EQ(a.consecutiveFailures, s.consecutiveFailures);
            ASSERT_EQ(a.rttMs, s.rttMs);
            ASSERT_EQ(a.jitterMs, s.jitterMs);
            ASSERT_EQ(a.probeLossPct, s.probeLossPct);
            ASSERT_EQ(a.failurePct, s.failurePct);
            ASSERT_EQ(a.unknownPct, s.unknownPct);
            ASSERT_EQ(a.minRttMs, s.minRttMs);
            ASSERT_EQ(a.meanRttMs, s.meanRttMs);
            ASSERT_EQ(a.medianRttMs, s.medianRttMs);
            ASSERT_EQ(a.p95RttMs, s.p95RttMs);
            ASSERT_EQ(a.maxRttMs, s.maxRttMs);
            ASSERT_EQ(a.selectionSkipped, s.selectionSkipped);
            // The core summary may hold no detail at all, which the application's record shows as
            // an empty map.
            ASSERT_EQ(a.detail, s.detail ? *s.detail : core::Detail());
        }
        // The running order statistics agree with sorting every time.
        const auto sorted = LatencyStats::from(app.book().rtts().values());
        ASSERT_TRUE(sorted);
        EXPECT_EQ(app.summary().p95RttMs, sorted->p95);
        EXPECT_EQ(app.summary().meanRttMs, sorted->mean);
    }
}

TEST(SampleBook, LatencyStatsFrom) {
    EXPECT_FALSE(LatencyStats::from({}));
    const std::vector<double> two{7, 5};
    const auto s = LatencyStats::from(two);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->median, 6);
    // 95 % of 2 is 1.9, rounded up to rank 2, the larger value.
    EXPECT_EQ(s->p95, 7);
    EXPECT_EQ(s->min, 5);
    std::vector<double> hundred;
    // Filled from 100 down, so taking rank 95 without sorting would give 6.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(LatencyStats::from(hundred)->p95, 95);
}

}  // namespace
}  // namespace tw::app
