// Endpoint selection of local datagram runs over Qt's addresses.
#include "app/metrics/endpoint_selection.hpp"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

// Drives the picker and the ledger with made-up outcomes, without any network, and checks which
// address comes next and which outcomes are committed. The picker is tested alone first, then
// together with the ledger through selectDatagramRound. One address is IPv4 and the other IPv6, so
// the expected fallback text can show both families.
const QHostAddress a("10.0.0.1"), b("2001:db8::2");

// Builds a probe outcome as if it came from the given address. The address and family entries
// matter: the fallback text expected below names both for each candidate.
core::Outcome outcome(const char* status, const QHostAddress& at, const char* note = "") {
    core::Outcome o;
    o.Status = status;
    o.Kind = core::kind::probe;
    o.Note = note;
    o.Detail = std::make_shared<core::Detail>(
        core::Detail{{"address", at.toString().toStdString()},
                     {"family", at.protocol() == QAbstractSocket::IPv4Protocol ? "IPv4" : "IPv6"}});
    return o;
}

TEST(EndpointPicker, RefusesAnEmptyList) {
    auto picker = EndpointPicker::create({});
    ASSERT_FALSE(picker);
    EXPECT_TRUE(picker.error().is(errInvalidArgument));
    EXPECT_NE(picker.error().message().find("candidates"), std::string::npos);
    EXPECT_NE(picker.error().message().find("empty"), std::string::npos);
}

TEST(EndpointPicker, SingleAddressNeverMoves) {
    auto picker = *EndpointPicker::create({a});
    // Neither the misses before the first answer nor the five after it report a change, since
    // there is no other candidate to go to.
    for (bool responded : {false, false, false, true, false, false, false, false}) {
        EXPECT_FALSE(picker.record(responded));
        EXPECT_EQ(picker.current(), a);
    }
}

TEST(EndpointPicker, MovesAtOnceUntilConfirmedThenAtTheThirdMiss) {
    auto picker = *EndpointPicker::create({a, b});
    // No candidate has answered yet, so a single miss moves on, and the next one wraps from the
    // last candidate back to the first.
    EXPECT_TRUE(picker.record(false));
    EXPECT_EQ(picker.current(), b);
    EXPECT_TRUE(picker.record(false));
    EXPECT_EQ(picker.current(), a);
    // The answer locks the picker to this candidate. Two misses are then tolerated, and the third
    // moves on and clears the lock.
    EXPECT_FALSE(picker.record(true));
    EXPECT_TRUE(picker.locked());
    EXPECT_FALSE(picker.record(false));
    EXPECT_FALSE(picker.record(false));
    EXPECT_TRUE(picker.record(false));
    EXPECT_EQ(picker.current(), b);
    EXPECT_FALSE(picker.locked());
    EXPECT_EQ(EndpointPicker::sticky, 3);
}

TEST(SelectionLedger, HeldFailureOfTheFirstCandidateIsSkipped) {
    auto picker = *EndpointPicker::create({a, b});
    // The ledger is given the number of candidates, here 2, the same list the picker goes through.
    SelectionLedger ledger(static_cast<int>(picker.candidates().size()));

    // The failure is held back: nothing is committed yet, though the picker has already moved to
    // the second address.
    auto round = selectDatagramRound(picker, ledger, outcome("timeout", a, "探测超时"));
    EXPECT_TRUE(round.changed);
    EXPECT_TRUE(round.decision.outcomes.empty());
    EXPECT_EQ(picker.current(), b);

    // The success is committed alone. The held timeout isn't an outcome of its own; it shows up as
    // the skipped count of 1 and in the fallback text.
    round = selectDatagramRound(picker, ledger, outcome("ok", b));
    ASSERT_EQ(round.decision.outcomes.size(), 1u);
    const core::Outcome& committed = round.decision.outcomes[0];
    EXPECT_EQ(committed.SelectionSkipped, 1);
    EXPECT_EQ(committed.detail("fallback"),
              "候选未成功：10.0.0.1（IPv4）：探测超时。已改用 2001:db8::2（IPv6）。"
              "这些失败没有计入正式丢包或失败率。");
    EXPECT_TRUE(ledger.measuring());

    // Measuring at b: misses are committed; the third moves on and selection starts again.
    for (int i = 0; i < 2; ++i) {
        round = selectDatagramRound(picker, ledger, outcome("timeout", b));
        EXPECT_EQ(round.decision.outcomes.size(), 1u);
        EXPECT_FALSE(round.changed);
    }
    round = selectDatagramRound(picker, ledger, outcome("timeout", b));
    EXPECT_EQ(round.decision.outcomes.size(), 1u);
    EXPECT_TRUE(round.changed);
    EXPECT_FALSE(ledger.measuring());
    // Selection has started again, so a miss at the other address is held back like the very first
    // one.
    round = selectDatagramRound(picker, ledger, outcome("timeout", a));
    EXPECT_TRUE(round.decision.outcomes.empty());
}

TEST(SelectionLedger, SilentCandidatesCommitInPairs) {
    auto picker = *EndpointPicker::create({a, b});
    SelectionLedger ledger(2);
    std::vector<QHostAddress> tried;
    for (int i = 0; i < 4; ++i) {
        // Must be read before the round, because the round may move the picker on.
        tried.push_back(picker.current());
        auto round = selectDatagramRound(picker, ledger, outcome("timeout", picker.current()));
        // When nobody answers, failures aren't lost: the first of each pass is held and the second
        // releases both, giving 0, 2, 0, 2 commits over four rounds.
        EXPECT_EQ(round.decision.outcomes.size(), i % 2 == 0 ? 0u : 2u);
    }
    EXPECT_EQ(tried, (std::vector<QHostAddress>{a, b, a, b}));
}

}  // namespace
}  // namespace tw::app
