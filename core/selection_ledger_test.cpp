// Datagram selection: held failures, the fallback sentence, and full rounds with the picker.
#include "core/selection_ledger.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tw::core {
namespace {

// Drives the ledger both directly through take and together with a real EndpointPicker through
// selectDatagramRound. The at builder makes outcomes with optional address facts, and probe plays
// the network by answering only for a given set of addresses. Direct calls pass the responded flag
// themselves, whereas full rounds derive it from the outcome's status. Each test checks what is
// committed now, what stays held and whether the ledger is measuring.
Outcome at(const std::string& status, const std::string& note, const std::string& address = "",
           const std::string& family = "") {
    Outcome o;
    o.Status = status;
    o.Kind = kind::query;
    o.Note = note;
    if (!address.empty()) o.Detail = withDetail(nullptr, {{"address", address}});
    // Family is added on its own, so an outcome can carry a family without an address; one
    // fallback sentence case depends on that.
    if (!family.empty()) o.Detail = withDetail(o.Detail, {{"family", family}});
    return o;
}

using Picker = EndpointPicker<std::string>;

// Probes the picker's current candidate: "answering" addresses give ok, others time out.
Outcome probe(const Picker& picker, const std::set<std::string>& answering) {
    // Needs a picker with at least one address, since the current candidate is dereferenced
    // unchecked.
    const std::string ip = *picker.current();
    if (answering.count(ip)) return at(status::ok, "收到 DNS 应答", ip, "IPv4");
    // Silence is reported as unknown, which a round treats as no response.
    return at(status::unknown, "没有收到 DNS 应答", ip, "IPv4");
}

TEST(SelectionLedger, HeldFailureIsFoldedIntoTheFirstAnswer) {
    Picker picker({"192.0.2.1", "192.0.2.2"});
    SelectionLedger ledger(2);

    // The picker starts at the first address, which is silent: the outcome is held and the picker
    // moves to the second.
    auto r1 = selectDatagramRound(picker, ledger, probe(picker, {"192.0.2.2"}));
    EXPECT_TRUE(r1.decision.outcomes.empty());
    EXPECT_TRUE(r1.changed);
    EXPECT_EQ(ledger.held().size(), 1u);

    auto r2 = selectDatagramRound(picker, ledger, probe(picker, {"192.0.2.2"}));
    ASSERT_EQ(r2.decision.outcomes.size(), 1u);
    // The one held failure is left out of the statistics, and the answer reports it through
    // SelectionSkipped and the fallback sentence.
    EXPECT_EQ(r2.decision.dropped, 1);
    const Outcome& o = r2.decision.outcomes[0];
    EXPECT_EQ(o.Status, status::ok);
    EXPECT_EQ(o.SelectionSkipped, 1);
    EXPECT_EQ(o.detail("fallback"),
              "候选未成功：192.0.2.1（IPv4）：没有收到 DNS 应答。已改用 192.0.2.2（IPv4）。"
              "这些失败没有计入正式丢包或失败率。");
    EXPECT_EQ(o.detail("address"), "192.0.2.2");
    EXPECT_TRUE(ledger.measuring());
    EXPECT_TRUE(ledger.held().empty());

    // Measuring at B: two misses are committed and tolerated, the third is committed and moves on.
    for (int miss = 1; miss <= 3; ++miss) {
        // The ledger takes the outcome before selection restarts, so even the third miss is
        // committed rather than held.
        auto r = selectDatagramRound(picker, ledger, probe(picker, {}));
        ASSERT_EQ(r.decision.outcomes.size(), 1u) << miss;
        EXPECT_EQ(r.decision.outcomes[0].detail("address"), "192.0.2.2");
        EXPECT_EQ(r.changed, miss == 3);
        EXPECT_EQ(ledger.measuring(), miss < 3);
    }
    // With two addresses, leaving the second wraps round to the first.
    EXPECT_EQ(*picker.current(), "192.0.2.1");

    // Selecting again: A's miss is held.
    auto r3 = selectDatagramRound(picker, ledger, probe(picker, {}));
    EXPECT_TRUE(r3.decision.outcomes.empty());
    EXPECT_EQ(ledger.held().size(), 1u);
}

// Nine silent rounds over three candidates make three full cycles. Outcomes come out only in
// rounds 3, 6 and 9, as batches of three, so no failure is lost when nobody answers.
TEST(SelectionLedger, SilentCandidatesAreCommittedInBatchesWhilePickerCycles) {
    Picker picker({"A", "B", "C"});
    SelectionLedger ledger(3);
    std::vector<std::string> order;
    std::vector<size_t> batches;
    for (int round = 0; round < 9; ++round) {
        order.push_back(*picker.current());
        auto r = selectDatagramRound(picker, ledger, probe(picker, {}));
        EXPECT_TRUE(r.changed);
        if (!r.decision.outcomes.empty()) {
            batches.push_back(r.decision.outcomes.size());
            // Committed in the order they were probed.
            EXPECT_EQ(r.decision.outcomes[0].detail("address"), "A");
            EXPECT_EQ(r.decision.outcomes[2].detail("address"), "C");
            // Nothing was folded into an answer, so no outcome may claim skipped candidates.
            for (const auto& o : r.decision.outcomes) EXPECT_EQ(o.SelectionSkipped, 0);
        }
        EXPECT_EQ(r.decision.dropped, 0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "A", "B", "C", "A", "B", "C"}));
    EXPECT_EQ(batches, (std::vector<size_t>{3, 3, 3}));
    EXPECT_FALSE(ledger.measuring());
}

// Zero and one behave alike: a miss is committed at once, and a response only switches measuring
// on.
TEST(SelectionLedger, FewerThanTwoCandidatesNeverHold) {
    for (int candidates : {0, 1}) {
        SelectionLedger ledger(candidates);
        auto miss = ledger.take(at(status::unknown, "x"), false);
        EXPECT_EQ(miss.outcomes.size(), 1u);
        EXPECT_FALSE(ledger.measuring());
        // take goes by the flag, not the status, so a protocol outcome can start measuring.
        auto hit = ledger.take(at(status::protocol, "y"), true);
        EXPECT_EQ(hit.outcomes.size(), 1u);
        EXPECT_TRUE(ledger.measuring());
        EXPECT_TRUE(ledger.held().empty());
    }
}

// An answer on the first try has nothing to explain: detail gives an empty string for the absent
// fallback, and the skipped count stays 0.
TEST(SelectionLedger, FirstAnswerWithoutHeldOutcomesIsUnchanged) {
    SelectionLedger ledger(2);
    Outcome ok = at(status::ok, "收到 DNS 应答", "192.0.2.1", "IPv4");
    auto d = ledger.take(ok, true);
    ASSERT_EQ(d.outcomes.size(), 1u);
    EXPECT_EQ(d.outcomes[0].detail("fallback"), "");
    EXPECT_EQ(d.outcomes[0].SelectionSkipped, 0);
    EXPECT_EQ(d.dropped, 0);
}

TEST(SelectionLedger, FoldingCopiesTheDetailAndAddsToSkipped) {
    SelectionLedger ledger(3);
    (void)ledger.take(at(status::timeout, "a", "2001:db8::1", "IPv6"), false);
    (void)ledger.take(at(status::unknown, "b", "192.0.2.7", "IPv4"), false);
    // The response need not be ok: a refused outcome passed as responded also folds in the two
    // held failures.
    Outcome ok = at(status::refused, "目标端口不可达", "192.0.2.9", "IPv4");
    // A starting count of 4 shows that the two dropped outcomes are added, giving 6.
    ok.SelectionSkipped = 4;
    // Shares the map with ok and with the copy passed to take, so an in-place write would show up
    // here.
    const DetailPtr before = ok.Detail;
    auto d = ledger.take(ok, true);
    ASSERT_EQ(d.outcomes.size(), 1u);
    EXPECT_EQ(d.outcomes[0].SelectionSkipped, 6);
    EXPECT_EQ(d.dropped, 2);
    EXPECT_EQ(before->count("fallback"), 0u);  // the shared map stayed as it was
    EXPECT_EQ(d.outcomes[0].detail("fallback"),
              "候选未成功：2001:db8::1（IPv6）：a；192.0.2.7（IPv4）：b。已改用 192.0.2.9（IPv4）。"
              "这些失败没有计入正式丢包或失败率。");
}

// The cases leave out address and note, then family, then address with family present. In the last
// one the lone family must not appear in the sentence.
TEST(FallbackFromHeld, MissingFacts) {
    struct Case {
        std::vector<Outcome> held;
        Outcome success;
        std::string want;
    };
    const std::string tail = "这些失败没有计入正式丢包或失败率。";
    const Case cases[] = {
        {{at(status::unknown, "")},
         at(status::ok, "x"),
         "候选未成功：未知地址：没有成功。已改用 另一个地址。" + tail},
        {{at(status::unknown, "静默", "192.0.2.1")},
         at(status::ok, "x", "192.0.2.2"),
         "候选未成功：192.0.2.1：静默。已改用 192.0.2.2。" + tail},
        {{at(status::unknown, "n", "", "IPv6")},
         at(status::ok, "x", "::1", "IPv6"),
         "候选未成功：未知地址：n。已改用 ::1（IPv6）。" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(fallbackFromHeld(c.held, c.success), c.want);
}

TEST(SelectionLedger, DatagramProfiles) {
    for (const char* p : {"dns", "tw-udp", "custom-udp", "udp-generic", "minecraft-bedrock"})
        EXPECT_TRUE(isDatagramProfile(p)) << p;
    // The match is exact: upper-case DNS and the empty string are refused, as are the stream
    // profiles.
    for (const char* p : {"tw-tcp", "tcp-connect", "minecraft-java", "http", "DNS", ""})
        EXPECT_FALSE(isDatagramProfile(p)) << p;
}

}  // namespace
}  // namespace tw::core
