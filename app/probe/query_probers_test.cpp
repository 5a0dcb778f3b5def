// The datagram query probers against dnsmasq and small in-test peers: sizes and payloads on the
// wire, expected prefixes, silence, DNS ids and replies that are not answers.
#include <gtest/gtest.h>

#include "app/probe/format_error.hpp"
#include "app/probe/loop_engine.hpp"
#include "app/testing/local_peers.hpp"
#include "app/testing/loop_runs.hpp"

namespace tw::app {
namespace {

using namespace tw::app::testing;

// Runs the real engine against UDP peers on the loopback address and checks both ends: the bytes a
// peer received and the samples the run produced. UdpResponder calls a function with each query
// and sends the datagrams it returns, so a test scripts silence, wrong answers or several answers
// by choosing that function. DNS is tested twice, against a dnsmasq process for real replies and
// against handmade packets for those a proper server would not send. The number passed to
// runEngine is the count of samples expected.
UdpResponder::Reply answerWith(std::vector<QByteArray> replies) {
    return [replies](const QByteArray&) { return replies; };
}

TEST(UdpQuery, GenericDatagramSizes) {
    // The pairs are the requested size and the size on the wire; they cover both ends of the clamp
    // and one value that passes unchanged.
    for (auto [size, sent] :
         std::vector<std::pair<int, int>>{{0, 1}, {-5, 1}, {64, 64}, {5000, 1400}}) {
        UdpResponder peer(answerWith({"anything"}));
        auto request = requestFor("udp-generic", "127.0.0.1", peer.port());
        request.packetSize = size;
        auto run = runEngine(request, 1);
        // This has to be an ASSERT, because the next line indexes the first datagram.
        ASSERT_EQ(peer.received().size(), 1u) << size;
        EXPECT_EQ(peer.received()[0], QByteArray(sent, '\0')) << size;
        ASSERT_EQ(run.samples.size(), 1u);
        EXPECT_EQ(run.last().status, "ok");
        EXPECT_EQ(run.last().note, "收到 UDP 响应");
        EXPECT_TRUE(run.last().rttMs);
        EXPECT_EQ(detailOf(run.last(), "address"), "127.0.0.1");
    }
}

TEST(UdpQuery, CustomPayloadAndExpectedPrefix) {
    struct Case {
        const char* expect;
        std::vector<QByteArray> replies;
        const char* status;
        const char* note;
    } cases[] = {
        {"CA FE", {QByteArray::fromHex("cafe01")}, "ok", "收到 UDP 响应"},
        {"cafe", {QByteArray::fromHex("ca")}, "protocol", "收到了数据，但和预期的响应不一致"},
        {"cafe", {QByteArray::fromHex("beef")}, "protocol", "收到了数据，但和预期的响应不一致"},
        {"cafe", {}, "unknown", "没有收到 UDP 应答，不能据此断定物理丢包"},
        {"  ", {QByteArray::fromHex("00")}, "ok", "收到 UDP 响应"},
        // Only the first datagram counts.
        {"cafe",
         {QByteArray::fromHex("00"), QByteArray::fromHex("cafe")},
         "protocol",
         "收到了数据，但和预期的响应不一致"},
    };
    for (const auto& c : cases) {
        UdpResponder peer(answerWith(c.replies));
        auto request = requestFor("custom-udp", "127.0.0.1", peer.port(), 200);
        // Blanks, a tab and mixed case are all accepted in hexadecimal text, and the peer must see
        // the four bytes de ad be ef.
        request.payloadHex = "de ad\tbe EF";
        request.expectHex = c.expect;
        auto run = runEngine(request, 1);
        ASSERT_EQ(run.samples.size(), 1u) << c.expect;
        EXPECT_EQ(peer.received()[0], QByteArray::fromHex("deadbeef"));
        EXPECT_EQ(run.last().status, c.status) << c.expect;
        EXPECT_EQ(run.last().note, c.note) << c.expect;
    }
    // Malformed hexadecimal text ends the run.
    for (const char* bad : {"abc", "zz", ""}) {
        // No peer is needed here: the payload is decoded before the send, so the bad text ends the
        // run first. An empty payload counts as malformed too, unlike a blank expectation.
        auto request = requestFor("custom-udp", "127.0.0.1", 9);
        request.payloadHex = bad;
        auto run = runEngine(request, 1);
        EXPECT_TRUE(run.samples.empty()) << bad;
        EXPECT_EQ(run.errorText(), "hex") << bad;
    }
}

TEST(UdpQuery, LeftOverDatagramAnswersTheNextProbe) {
    // The answer comes after the probe gave up; the next probe takes it as its own.
    UdpResponder late(answerWith({"late"}), 600);
    // The answer is delayed by 600 against a wait of 400, so the first probe must come up empty
    // and the second finds the datagram.
    auto run = runEngine(requestFor("udp-generic", "127.0.0.1", late.port(), 400, 400), 2);
    ASSERT_EQ(run.samples.size(), 2u);
    EXPECT_EQ(run.samples[0].status, "unknown");
    EXPECT_EQ(run.samples[1].status, "ok");
    // One unknown sample out of two gives 50 percent.
    EXPECT_EQ(run.last().summary.unknownPct, 50.0);
}

// dnsmasq on a free loopback port, answering example.com itself and nothing else.
struct Dnsmasq {
    // Set before the constructor body runs, which puts the number on the command line.
    int port = e2e::freePort();
    std::unique_ptr<e2e::Process> process;
    Dnsmasq() {
        process = std::make_unique<e2e::Process>(
            "/usr/sbin/dnsmasq",
            e2e::ProcessOptions{
                .args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                         "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                         "--port=" + std::to_string(port), "--user=root",
                         "--pid-file=", "--address=/example.com/192.0.2.1", "--log-facility=-"}});
        // Queries sent before the server listens would be lost, so the constructor returns only
        // after the startup line has appeared on stderr, where the log option sends it.
        if (!process->waitForStderr("started, version"))
            throw std::runtime_error("dnsmasq: " + process->stderrText());
    }
};

TEST(DnsProbe, AgainstDnsmasq) {
    Dnsmasq server;
    // The two blank names make the prober fall back to its default name.
    for (const char* name : {"", "  ", "..example.com.", "nothing.invalid"}) {
        auto request = requestFor("dns", "127.0.0.1", server.port);
        request.dnsName = name;
        auto run = runEngine(request, 2);
        ASSERT_EQ(run.samples.size(), 2u) << name;
        for (const auto& s : run.samples) {
            // A name dnsmasq does not know is answered with an error code: still an answer.
            EXPECT_EQ(s.status, "ok") << name;
            EXPECT_EQ(s.note, "收到 DNS 应答") << name;
            EXPECT_TRUE(s.rttMs) << name;
        }
        EXPECT_EQ(run.last().summary.failurePct, 0.0);
    }
    auto overlong = requestFor("dns", "127.0.0.1", server.port);
    // A DNS label holds at most 63 bytes. With 64 no query can be built, so the run ends with an
    // error and without a sample.
    overlong.dnsName = std::string(64, 'a') + ".com";
    auto run = runEngine(overlong, 1);
    EXPECT_TRUE(run.samples.empty());
    EXPECT_EQ(run.errorText(), "label");
}

TEST(DnsProbe, IdsAndRepliesThatAreNotAnswers) {
    // The id is the first two bytes, high byte first: 00 02 gives 2. The casts keep a byte of 0x80
    // or more from turning negative where char is signed.
    auto idOf = [](const QByteArray& q) {
        return (static_cast<std::uint8_t>(q[0]) << 8) | static_cast<std::uint8_t>(q[1]);
    };
    // Builds a reply header whose id is off by delta and which is cut to size bytes. For a query
    // with id 2, a delta of 1 and qr set, it starts 00 03 81 83. The size checks allow short
    // packets, but size must be at least 1.
    auto reply = [&](const QByteArray& q, int delta, bool qr, int size = 12) {
        QByteArray r(size, '\0');
        const int id = idOf(q) + delta;
        r[0] = static_cast<char>(id >> 8);
        if (size > 1) r[1] = static_cast<char>(id);
        // The top bit, 0x80, marks a response; without it the packet reads as a query.
        if (size > 2) r[2] = static_cast<char>(qr ? 0x81 : 0x01);
        if (size > 3) r[3] = static_cast<char>(0x83);  // NXDOMAIN
        return r;
    };
    struct Case {
        const char* name;
        UdpResponder::Reply answer;
        const char* status;
        const char* note;
    } cases[] = {
        {"wrong id, then the answer",
         [&](const QByteArray& q) {
             // The order matters: the prober has to pass over the foreign id and go on waiting to
             // reach the second packet.
             return std::vector<QByteArray>{reply(q, 1, true), reply(q, 0, true)};
         },
         "ok", "收到 DNS 应答"},
        {"wrong id only",
         [&](const QByteArray& q) { return std::vector<QByteArray>{reply(q, 1, true)}; }, "unknown",
         "没有收到 DNS 应答，不能据此断定物理丢包"},
        {"four bytes",
         [&](const QByteArray& q) { return std::vector<QByteArray>{reply(q, 0, true, 4)}; },
         "protocol", "收到的包不是 DNS 应答"},
        {"query bit clear",
         [&](const QByteArray& q) { return std::vector<QByteArray>{reply(q, 0, false)}; },
         "protocol", "收到的包不是 DNS 应答"},
        {"short, then the answer",
         [&](const QByteArray& q) {
             // The short packet must not end the wait, although it carries the right id. Sent
             // alone, as in the "four bytes" case, it decides the outcome once the time is up.
             return std::vector<QByteArray>{reply(q, 0, true, 4), reply(q, 0, true)};
         },
         "ok", "收到 DNS 应答"},
        {"silence", [](const QByteArray&) { return std::vector<QByteArray>{}; }, "unknown",
         "没有收到 DNS 应答，不能据此断定物理丢包"},
    };
    for (const auto& c : cases) {
        UdpResponder peer(c.answer);
        // Two probes are run so that the step from one id to the next can be checked.
        auto run = runEngine(requestFor("dns", "127.0.0.1", peer.port(), 200), 2);
        ASSERT_EQ(run.samples.size(), 2u) << c.name;
        EXPECT_EQ(run.last().status, c.status) << c.name;
        EXPECT_EQ(run.last().note, c.note) << c.name;
        // The application's first query carries 2.
        ASSERT_EQ(peer.received().size(), 2u) << c.name;
        EXPECT_EQ(idOf(peer.received()[0]), 2) << c.name;
        EXPECT_EQ(idOf(peer.received()[1]), 3) << c.name;
        // The flag bytes 01 00 are those of a standard query that asks for recursion.
        EXPECT_EQ(peer.received()[0].mid(2, 2), QByteArray::fromHex("0100"));
    }
}

}  // namespace
}  // namespace tw::app
