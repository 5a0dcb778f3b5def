// Reading a node's sample and summary leniently.
#include "app/metrics/probe_summary.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Feeds JSON texts to the two fromJson readers and checks what a field becomes when its value has
// the expected type, has another type or is absent. The summary nested in a sample is read just as
// leniently, so an unusable one leaves the empty summary and doesn't fail the sample.
TEST(ProbeSummary, ReadsANodeSummary) {
    const auto s = ProbeSummary::fromJson(Json::parse(R"({
        "sent": 4, "pending": 0, "completed": 4.9, "ok": "3", "timeout": 1, "unknown": null,
        "refused": 0, "dns": 0, "protocol": 0, "other": 0, "reconnects": 0,
        "consecutiveFailures": 1, "rttMs": 12, "jitterMs": 0.5, "probeLossPct": 25,
        "medianRttMs": "10", "selectionSkipped": 2, "lastNote": "x",
        "detail": {"address": "10.0.0.1", "n": 5}})"));
    EXPECT_EQ(s.sent, 4);
    // 4.9 is a number, so it is truncated to 4; the text "3" below is no number and gives 0, not
    // 3.
    EXPECT_EQ(s.completed, 4);
    EXPECT_EQ(s.ok, 0);
    EXPECT_EQ(s.timeout, 1);
    EXPECT_EQ(s.rttMs, 12.0);
    EXPECT_EQ(s.jitterMs, 0.5);
    EXPECT_EQ(s.probeLossPct, 25.0);
    EXPECT_FALSE(s.failurePct);
    EXPECT_FALSE(s.medianRttMs);
    EXPECT_TRUE(s.hasDistribution);  // the key is there, whatever its value
    EXPECT_EQ(s.selectionSkipped, 2);
    // The entry "n" holds a number and is dropped.
    EXPECT_EQ(s.detail, (core::Detail{{"address", "10.0.0.1"}}));

    EXPECT_FALSE(ProbeSummary::fromJson(Json::parse(R"({"sent":1,"rttMs":3})")).hasDistribution);
    // An array in place of the object gives the empty summary, not an exception.
    EXPECT_EQ(ProbeSummary::fromJson(Json::array()), ProbeSummary::empty());
}

TEST(ProbeSample, ReadsANodeSample) {
    const auto s = ProbeSample::fromJson(Json::parse(R"({
        "seq": 3, "status": "ok", "kind": "probe", "rttMs": 1.25, "note": "好",
        "detail": {"family": "IPv4"}, "summary": {"sent": 3, "p95RttMs": 2}})"));
    EXPECT_EQ(s.status, "ok");
    EXPECT_EQ(s.rttMs, 1.25);
    EXPECT_EQ(s.note, "好");
    EXPECT_EQ(s.detail.at("family"), "IPv4");
    EXPECT_EQ(s.summary.sent, 3);
    EXPECT_TRUE(s.summary.hasDistribution);

    // The number 1 is no status text and reads as "".
    const auto bare = ProbeSample::fromJson(Json::parse(R"({"status":1,"summary":[]})"));
    EXPECT_EQ(bare.status, "");
    EXPECT_FALSE(bare.rttMs);
    EXPECT_EQ(bare.summary, ProbeSummary::empty());
}

}  // namespace
}  // namespace tw::app
