// Endpoint selection scenarios with real sockets: datagram candidates held back until one
// answers, stream candidates tried in turn within one probe, and the sentences that explain it.
#include "server/selection/selection.hpp"

#include <gtest/gtest.h>

#include "core/echo_packet.hpp"
#include "server/probes/echo_probers.hpp"
#include "server/probes/query_probers.hpp"
#include "server/safety/safety.hpp"
#include "tests/e2e/support/asio_peers.hpp"
#include "tests/e2e/support/process.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using tw::testing::IoThread;
using tw::testing::TcpPeer;
using tw::testing::UdpPeer;
namespace pkt = core::echo;

// Runs real probers against loopback peers, so the checks see picker, ledger and dial state
// working together. The selection tests build a spec whose picker holds several of these addresses
// and pass it through round(), which keeps the job loop's order. Datagram tests check which rounds
// commit and which are held; stream tests check the facts decorated onto a single outcome. The
// last test calls the picker and the stamping functions directly, without sockets.
const IPAddress A = asio::ip::make_address("127.0.0.2");
const IPAddress B = asio::ip::make_address("127.0.0.1");
const IPAddress C = asio::ip::make_address("127.0.0.3");

// Needs at least one address. The dial state sits behind a shared pointer, so a copy of the spec
// still works on the same picker.
jobSpec specWith(const std::string& profile, int port, std::vector<IPAddress> ips,
                 std::chrono::milliseconds timeout = 300ms) {
    jobSpec s;
    s.Host = "example.test";
    s.Port = port;
    s.Profile = profile;
    // Read before ips is moved into the picker below.
    s.IP = ips.front();
    s.Timeout = timeout;
    s.PacketSize = 64;
    s.state = std::make_shared<dialState>();
    s.state->picker = newEndpointPicker(std::move(ips));
    return s;
}

// One round of a job loop: selection before and after the probe.
template <class P>
jobSelection::Step round(IoThread& io, jobSelection& sel, P& prober) {
    sel.beforeProbe();
    // The budget is asked for anew each round because it drops once a stream picker locks.
    auto o = io.run(prober.Probe(Context().withTimeout(sel.budget())));
    return sel.afterProbe(std::move(o));
}

// Changes only the packet's type and keeps the other parsed fields, so the prober can match the
// reply to its request.
std::vector<uint8_t> replyTo(const std::vector<uint8_t>& request) {
    auto p = pkt::ParsePacket(request).value();
    p.Type = pkt::typeReply;
    return pkt::Marshal(p).value();
}

TEST(Selection, DatagramCandidatesAreHeldUntilOneAnswers) {
    IoThread io;
    // A spec has one port for all its candidates, so the port is chosen first and both peers bind
    // it on different addresses.
    const unsigned short port = static_cast<unsigned short>(e2e::freePort());
    // Atomic because the peer's handler reads it while the test body changes it.
    std::atomic<bool> bAnswers{true};
    UdpPeer silentA(
        io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; }, "127.0.0.2", port);
    UdpPeer echoB(
        io,
        [&](const std::vector<uint8_t>& req) {
            return bAnswers ? std::vector<std::vector<uint8_t>>{replyTo(req)}
                            : std::vector<std::vector<uint8_t>>{};
        },
        "127.0.0.1", port);

    auto spec = specWith("tw-udp", port, {A, B});
    twUDP prober(spec);
    jobSelection sel(spec);
    EXPECT_TRUE(sel.datagram());

    auto first = round(io, sel, prober);  // A is silent: held, next round at once
    EXPECT_TRUE(first.commit.empty());
    EXPECT_TRUE(first.nextAtOnce);

    auto second = round(io, sel, prober);  // B answers: one outcome, A's miss left out
    ASSERT_EQ(second.commit.size(), 1u);
    const Outcome& ok = second.commit[0];
    EXPECT_EQ(ok.Status, "ok");
    // Stands for A's held miss, which was dropped from the commits when B answered.
    EXPECT_EQ(ok.SelectionSkipped, 1);
    EXPECT_EQ(ok.detail("address"), "127.0.0.1");
    EXPECT_EQ(ok.detail("family"), "IPv4");
    EXPECT_EQ(
        ok.detail("fallback"),
        "候选未成功：127.0.0.2（IPv4）：未收到回显。这是探测没有应答，不是网卡上的物理丢包计数"
        "。已改用 127.0.0.1（IPv4）。这些失败没有计入正式丢包或失败率。");

    // B stops answering: two misses are committed at B, the third too, and the picker moves on.
    bAnswers = false;
    // B has answered, so its misses are now results in their own right and each round commits one.
    // The address check on the third shows that the picker was still at B when that probe began; a
    // move after the second would have aimed it at A.
    for (int miss = 1; miss <= 3; ++miss) {
        auto step = round(io, sel, prober);
        ASSERT_EQ(step.commit.size(), 1u) << miss;
        EXPECT_EQ(step.commit[0].Status, "timeout");
        EXPECT_EQ(step.commit[0].detail("address"), "127.0.0.1");
    }
    // The step after the last candidate wraps round, from index 1 of two back to 0.
    EXPECT_EQ(*spec.state->picker->current(), A);
    // Selecting again: A's miss is held.
    EXPECT_TRUE(round(io, sel, prober).commit.empty());
}

TEST(Selection, SilentCandidatesCommitInPairs) {
    IoThread io;
    const unsigned short port = static_cast<unsigned short>(e2e::freePort());
    UdpPeer silentA(
        io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; }, "127.0.0.2", port);
    UdpPeer silentB(
        io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; }, "127.0.0.1", port);
    // All four rounds wait out their timeout, so a short one keeps the test quick.
    auto spec = specWith("tw-udp", port, {A, B}, 100ms);
    twUDP prober(spec);
    jobSelection sel(spec);
    std::vector<std::string> order;
    // A's miss is held until B has missed too; then neither can be blamed on the choice of address
    // and both are committed in probing order. The second pair shows that the cycle starts over.
    for (int pair = 0; pair < 2; ++pair) {
        EXPECT_TRUE(round(io, sel, prober).commit.empty());
        auto step = round(io, sel, prober);
        ASSERT_EQ(step.commit.size(), 2u);
        for (const auto& o : step.commit) {
            // Both misses are committed, so none is left to count as skipped.
            EXPECT_EQ(o.SelectionSkipped, 0);
            order.push_back(o.detail("address"));
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"}));
}

TEST(Selection, StreamCandidatesAreTriedWithinOneProbe) {
    IoThread io;
    // Listens on 127.0.0.1 only, so the same port on 127.0.0.2 and 127.0.0.3 refuses.
    TcpPeer b(io, [](asio::ip::tcp::socket) -> awaitable<void> { co_return; });
    auto spec = specWith("tcp-connect", b.port(), {A, B});
    tcpConnect prober(spec);
    jobSelection sel(spec);
    EXPECT_FALSE(sel.datagram());
    EXPECT_EQ(sel.budget(), 600ms);  // unlocked with two candidates: time for both

    auto first = round(io, sel, prober);
    ASSERT_EQ(first.commit.size(), 1u);
    const Outcome& o = first.commit[0];
    EXPECT_EQ(o.Status, "ok");
    EXPECT_EQ(o.detail("address"), "127.0.0.1");
    EXPECT_EQ(o.SelectionSkipped, 1);
    EXPECT_EQ(o.detail("fallback"),
              "候选未连通：IPv4 127.0.0.2 连接被拒绝。已改用 "
              "127.0.0.1（IPv4）。这些失败没有计入正式丢包或失败率。");
    EXPECT_TRUE(spec.state->picker->locked());
    // The lock on B ends the allowance for a second candidate.
    EXPECT_EQ(sel.budget(), 300ms);

    // Later probes start at the address that worked.
    auto second = round(io, sel, prober);
    // Rotation now begins at B, so A is not dialed and there is no failure to report; the peer has
    // accepted exactly one connection per probe.
    EXPECT_EQ(second.commit[0].SelectionSkipped, 0);
    EXPECT_EQ(second.commit[0].detail("fallback"), "");
    EXPECT_EQ(b.accepted(), 2);
}

TEST(Selection, StreamProbeWhereEveryCandidateFails) {
    IoThread io;
    // Nothing is started on this port, so both addresses refuse at once.
    const int port = e2e::freePort();
    auto spec = specWith("tcp-connect", port, {A, C});
    tcpConnect prober(spec);
    jobSelection sel(spec);
    auto step = round(io, sel, prober);
    ASSERT_EQ(step.commit.size(), 1u);
    const Outcome& o = step.commit[0];
    EXPECT_EQ(o.Status, "refused");
    // The skipped count is written only when some candidate connects; here the failures are the
    // result itself.
    EXPECT_EQ(o.SelectionSkipped, 0);
    EXPECT_EQ(o.detail("fallback"),
              "已尝试 IPv4 127.0.0.2 连接被拒绝；IPv4 127.0.0.3 "
              "连接被拒绝。没有地址连通，这次记为失败。");

    // A stopped probe explains nothing.
    Context stopped;
    stopped.cancel();
    // Calls the prober directly, since round() would give it a live context. The dial ends before
    // trying an address, and the sentence from the previous probe does not come back.
    auto o2 = sel.afterProbe(io.run(prober.Probe(stopped))).commit.at(0);
    EXPECT_EQ(o2.Status, "timeout");
    EXPECT_EQ(o2.detail("fallback"), "");
}

TEST(Selection, PickerRotationAndStamping) {
    // An unlocked picker moves on at every failure: two of them take the index from 0 to 2, and
    // rotation then runs C, A, B.
    endpointPicker p({A, B, C});
    p.record(false);
    p.record(false);
    EXPECT_EQ(p.index(), 2u);
    EXPECT_EQ(p.rotated(), (std::vector<IPAddress>{C, A, B}));
    // The IPv4-mapped spelling matches B through sameIP, which moves the index from 2 back to 1.
    p.lock(asio::ip::make_address("::ffff:127.0.0.1"), sameIP);
    EXPECT_EQ(p.index(), 1u);
    EXPECT_TRUE(p.locked());

    // Without a selection state the job's own address is stamped.
    jobSpec plain;
    plain.IP = asio::ip::make_address("::ffff:192.0.2.1");
    // The mapped address is stamped in its plain IPv4 form, and the family follows that form.
    auto o = decorate(plain, Outcome{.Status = "ok"});
    EXPECT_EQ(o.detail("address"), "192.0.2.1");
    EXPECT_EQ(o.detail("family"), "IPv4");
    plain.IP = asio::ip::make_address("2001:db8::1");
    EXPECT_EQ(decorate(plain, Outcome{}).detail("family"), "IPv6");
    // A detail map already on an outcome is never changed.
    auto shared = std::make_shared<const core::Detail>(core::Detail{{"motd", "x"}});
    // Stamping builds a new map: the shared one still has its single entry, while the stamped
    // outcome keeps motd beside the added address and family.
    auto stamped = stampIP(Outcome{.Detail = shared}, A);
    EXPECT_EQ(shared->size(), 1u);
    EXPECT_EQ(stamped.detail("motd"), "x");
}

}  // namespace
}  // namespace tw::server
