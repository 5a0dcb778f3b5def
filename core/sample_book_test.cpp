// The sample book: counting, jitter, percentages by profile, and the summary's JSON keys.
#include "core/sample_book.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built outcomes to a SampleBook and checks the summary fields, their JSON form and the
// order of the keys. The small builders make outcomes with a chosen status, kind and time, so no
// network or clock is involved. Expected percentages and jitter values are worked out by hand,
// while the latency figures of a long random run are compared with latencyOf computed from
// scratch. Doubles are compared exactly throughout.
Outcome out(const char* st, const char* k = kind::query) {
    Outcome o;
    o.Status = st;
    o.Kind = k;
    return o;
}

Outcome okMs(double ms) {
    Outcome o = out(status::ok);
    // Milliseconds become whole nanoseconds, with any remainder cut off: 12.5 ms is 12,500,000 ns
    // and converts back without loss.
    o.Rtt = std::chrono::nanoseconds(static_cast<long long>(ms * 1e6));
    o.HasRtt = true;
    return o;
}

// Keys are collected in the order the JSON holds them, so comparing the vectors checks position as
// well as presence.
std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// These twelve keys are written even when their value is 0; the optional ones appear only once
// they have a value. A key added to or moved in the JSON must be matched here.
const std::vector<std::string> alwaysKeys = {
    "sent",    "pending", "completed", "ok",    "timeout",    "unknown",
    "refused", "dns",     "protocol",  "other", "reconnects", "consecutiveFailures"};

// One profile for each percentage rule, since each rule must leave its percentages out while
// nothing is booked.
TEST(SampleBook, EmptyBookHasOnlyTheCounters) {
    for (const char* profile : {"tw-udp", "http", "dns"}) {
        const auto j = toJson(SampleBook(profile).summary());
        EXPECT_EQ(keysOf(j), alwaysKeys) << profile;
        for (const auto& [k, v] : j.items()) {
            EXPECT_TRUE(v.is_number_integer()) << k;
            EXPECT_EQ(v, 0) << k;
        }
    }
}

TEST(SampleBook, EveryKeyInItsPlace) {
    SampleBook book("dns");
    Outcome first = okMs(3);
    first.Detail = withDetail(nullptr, {{"family", "IPv4"}, {"address", "192.0.2.1"}});
    first.Note = "收到 DNS 应答";
    first.SelectionSkipped = 2;
    book.add(first);
    // The unknown adds a second completed outcome without a time: unknownPct becomes 1 of 2 = 50,
    // while failurePct stays 0 because unknowns are not in its denominator.
    book.add(out(status::unknown));
    auto keys = alwaysKeys;
    for (const char* k :
         {"rttMs", "jitterMs", "failurePct", "unknownPct", "minRttMs", "meanRttMs", "medianRttMs",
          "p95RttMs", "maxRttMs", "selectionSkipped", "lastNote", "detail"})
        keys.push_back(k);
    const auto j = toJson(book.summary());
    EXPECT_EQ(keysOf(j), keys);
    // The exact text also fixes number formatting, such as 3.0 against 3, and the sorted detail
    // keys: address comes before family although they were given the other way round.
    EXPECT_EQ(j.dump(),
              R"({"sent":2,"pending":0,"completed":2,"ok":1,"timeout":0,"unknown":1,"refused":0,)"
              R"("dns":0,"protocol":0,"other":0,"reconnects":0,"consecutiveFailures":0,)"
              R"("rttMs":3.0,"jitterMs":0.0,"failurePct":0.0,"unknownPct":50.0,"minRttMs":3.0,)"
              R"("meanRttMs":3.0,"medianRttMs":3.0,"p95RttMs":3.0,"maxRttMs":3.0,)"
              R"("selectionSkipped":2,"lastNote":"收到 DNS 应答",)"
              R"("detail":{"address":"192.0.2.1","family":"IPv4"}})");
}

TEST(SampleBook, SingleAnswer) {
    SampleBook book("tw-udp");
    book.add(okMs(12.5));
    const SummaryMsg s = book.summary();
    // With one time, the minimum, mean, median, 95th percentile and maximum all equal it. Jitter
    // is present as 0 rather than absent, because a first time has been seen.
    EXPECT_EQ(s.rttMs, 12.5);
    EXPECT_EQ(s.jitterMs, 0.0);
    for (auto v : {s.minRttMs, s.meanRttMs, s.medianRttMs, s.p95RttMs, s.maxRttMs})
        EXPECT_EQ(v, 12.5);
    EXPECT_EQ(s.probeLossPct, 0.0);
    EXPECT_FALSE(s.failurePct);
    EXPECT_FALSE(s.unknownPct);
}

TEST(SampleBook, JitterFollowsOnlyAnswers) {
    SampleBook book("tw-tcp");
    book.add(okMs(10));
    book.add(out(status::timeout, kind::probe));  // does not break the chain
    book.add(okMs(26));
    // The timeout feeds nothing, so 26 is compared with 10: a difference of 16, divided by 16, is
    // 1.0.
    EXPECT_EQ(book.summary().jitterMs, 1.0);
    book.add(okMs(26));
    // An equal time lets the jitter decay by a sixteenth, from 1.0 to 0.9375.
    EXPECT_EQ(book.summary().jitterMs, 0.9375);
    EXPECT_EQ(book.summary().rttMs, 26);

    // An ok without HasRtt raises the ok count to 4, but the last time, the jitter and the three
    // stored times stay as they were.
    Outcome noTime = out(status::ok);
    book.add(noTime);
    const SummaryMsg s = book.summary();
    EXPECT_EQ(s.ok, 4);
    EXPECT_EQ(s.jitterMs, 0.9375);
    EXPECT_EQ(s.rttMs, 26);
    EXPECT_EQ(book.rtts().size(), 3u);
}

// An empty optional in the table means the percentage must be absent, which differs from an
// expected 0.0. Each case gets a new book, so the order of the cases does not matter.
TEST(SampleBook, PercentagesByProfile) {
    using P = std::optional<double>;
    struct Case {
        const char* profile;
        std::vector<Outcome> outcomes;
        P loss, failure, unknown;
    };
    const Outcome ok = okMs(1);
    const Outcome lost = out(status::timeout, kind::probe);
    // Same status as lost but another kind: it lands in other, so it counts as a failure for http
    // yet never as probe loss for tw-tcp.
    const Outcome connectTimeout = out(status::timeout, kind::connect);
    const Outcome unk = out(status::unknown);
    const Case cases[] = {
        {"tw-tcp", {ok, ok, ok, lost}, 25.0, {}, {}},
        {"tw-tcp", {ok, ok, ok, connectTimeout}, 0.0, {}, {}},
        {"tw-udp", {connectTimeout}, {}, {}, {}},  // nothing decided: no denominator
        {"dns", {ok, ok, lost, unk}, {}, 0.0, 25.0},
        {"udp-generic", {ok, out(status::protocol), out(status::error), unk}, {}, 200.0 / 3, 25.0},
        {"custom-udp", {lost, lost}, {}, {}, {}},  // no ok, unknown or protocol: no unknownPct
        {"minecraft-bedrock", {unk, unk}, {}, {}, 100.0},
        {"http", {ok, connectTimeout}, {}, 50.0, {}},
        {"tcp-connect", {ok, lost, out(status::refused), out(status::dns)}, {}, 75.0, {}},
        {"minecraft-java", {unk}, {}, {}, {}},
        {"no-such-profile", {ok, out(status::refused)}, {}, 50.0, 0.0},
    };
    for (const auto& c : cases) {
        SampleBook book(c.profile);
        for (const auto& o : c.outcomes) book.add(o);
        const SummaryMsg s = book.summary();
        EXPECT_EQ(s.probeLossPct, c.loss) << c.profile;
        EXPECT_EQ(s.failurePct, c.failure) << c.profile;
        EXPECT_EQ(s.unknownPct, c.unknown) << c.profile;
    }
}

// Every status bucket is hit at least once, and the buckets add up to the eight outcomes sent. The
// order matters, because the ok comes first and the failures after it form the streak.
TEST(SampleBook, CountersAndConsecutiveFailures) {
    SampleBook book("tw-udp");
    Outcome reconnect = out(status::error, kind::connect);
    reconnect.Reconnect = true;
    reconnect.Note = "连接中断，将重连";
    for (const auto& o :
         {okMs(1), out(status::timeout, kind::probe), out(status::unknown), out(status::refused),
          out(status::timeout, kind::connect), out(status::dns), out(status::protocol), reconnect})
        book.add(o);
    SummaryMsg s = book.summary();
    EXPECT_EQ(s.sent, 8);
    EXPECT_EQ(s.completed, 8);
    EXPECT_EQ(s.ok, 1);
    EXPECT_EQ(s.timeout, 1);
    EXPECT_EQ(s.unknown, 1);
    EXPECT_EQ(s.refused, 1);
    EXPECT_EQ(s.dns, 1);
    EXPECT_EQ(s.protocol, 1);
    // The connect timeout and the error status both fall into this bucket.
    EXPECT_EQ(s.other, 2);
    EXPECT_EQ(s.reconnects, 1);
    EXPECT_EQ(s.consecutiveFailures, 6);  // the unknown neither counts nor resets
    EXPECT_EQ(s.lastNote, "连接中断，将重连");
    EXPECT_EQ(s.pending, 0);

    Outcome quiet = okMs(2);  // an empty note keeps the last one
    book.add(quiet);
    s = book.summary();
    EXPECT_EQ(s.consecutiveFailures, 0);
    EXPECT_EQ(s.lastNote, "连接中断，将重连");

    // The streak runs 0, 1, 1, 2: the unknown sits between two failures and leaves it alone.
    SampleBook seq("dns");
    for (const auto& o :
         {okMs(1), out(status::timeout, kind::probe), out(status::unknown), out(status::refused)})
        seq.add(o);
    EXPECT_EQ(seq.summary().consecutiveFailures, 2);
}

// The second detail replaces address, adds fallback and keeps family from the first, so the union
// holds three keys.
TEST(SampleBook, DetailIsAUnionAndSummariesKeepTheirSnapshot) {
    SampleBook book("dns");
    Outcome a = out(status::unknown);
    a.Detail = withDetail(nullptr, {{"address", "192.0.2.1"}, {"family", "IPv4"}});
    book.add(a);
    // Taken before the second add; it must still show the first address afterwards, which would
    // fail if the book wrote into the shared map.
    const SummaryMsg before = book.summary();

    Outcome b = out(status::unknown);
    b.Detail = withDetail(nullptr, {{"address", "2001:db8::1"}, {"fallback", "x"}});
    book.add(b);
    Outcome empty = out(status::unknown);
    // A detail that is present but empty is treated like a missing one: it erases nothing here,
    // and a book that sees only this has no detail key.
    empty.Detail = std::make_shared<Detail>();
    book.add(empty);
    const SummaryMsg after = book.summary();

    EXPECT_EQ(*before.detail, (Detail{{"address", "192.0.2.1"}, {"family", "IPv4"}}));
    EXPECT_EQ(*after.detail,
              (Detail{{"address", "2001:db8::1"}, {"family", "IPv4"}, {"fallback", "x"}}));
    // The first outcome's own map is also untouched, because the book merges into a map of its
    // own.
    EXPECT_EQ(*a.Detail, (Detail{{"address", "192.0.2.1"}, {"family", "IPv4"}}));
    EXPECT_EQ(toJson(before)["detail"]["address"], "192.0.2.1");

    SampleBook none("dns");
    none.add(empty);
    EXPECT_FALSE(toJson(none.summary()).contains("detail"));
}

TEST(SampleBook, SummaryTimesEqualTheDefinitionOnRandomRuns) {
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937_64 rng(7);
    // Times range from 0.05 ms to 900 ms, and about one round in ten is a timeout, which must not
    // disturb the time figures.
    std::uniform_int_distribution<long long> nanos(50'000, 900'000'000);
    std::uniform_int_distribution<int> pick(0, 9);
    SampleBook book("tw-udp");
    std::vector<double> arrived;
    for (int i = 0; i < 2000; ++i) {
        if (pick(rng) == 0) {
            book.add(out(status::timeout, kind::probe));
        } else {
            Outcome o = out(status::ok, kind::probe);
            o.Rtt = std::chrono::nanoseconds(nanos(rng));
            o.HasRtt = true;
            arrived.push_back(o.rttMs());
            book.add(o);
        }
        // Until the first answer there are no time figures to compare.
        if (arrived.empty()) continue;
        const SummaryMsg s = book.summary();
        // Recomputed from all times after each round, so a slip in the incremental figures shows
        // at the step where it first happens.
        const auto want = latencyOf(arrived);
        ASSERT_EQ(s.minRttMs, want->min);
        ASSERT_EQ(s.meanRttMs, want->mean);
        ASSERT_EQ(s.medianRttMs, want->median);
        ASSERT_EQ(s.p95RttMs, want->p95);
        ASSERT_EQ(s.maxRttMs, want->max);
    }
}

// A summary can exist without a book: a default one with pending set carries the same twelve keys
// and no optional ones.
TEST(SummaryMsg, PlaceholderBeforeTheFirstSample) {
    SummaryMsg s;
    s.pending = 1;
    const auto j = toJson(s);
    EXPECT_EQ(keysOf(j), alwaysKeys);
    EXPECT_EQ(j["pending"], 1);
}

}  // namespace
}  // namespace tw::core
