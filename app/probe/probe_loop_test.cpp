// The local run against real peers on loopback: the reflector over UDP and TCP, with and
// without a token; family refusals, resolution, endpoint selection over two candidates,
// connection fallback, stopping and closing, and the kept TCP connection's failures.
#include "app/probe/probe_loop.hpp"

#include <gtest/gtest.h>

#include "app/metrics/name_lookup.hpp"
#include "app/probe/loop_engine.hpp"
#include "app/protocol/probe_packet.hpp"
#include "app/testing/local_peers.hpp"
#include "app/testing/loop_runs.hpp"
#include "core/echo_packet.hpp"

namespace tw::app {
namespace {

using namespace tw::app::testing;
namespace echo = core::echo;

const QHostAddress local4("127.0.0.1");
// Linux answers the whole 127/8 on the loopback interface; nothing listens on this one.
const QHostAddress other4("127.0.0.2");

TEST(ProbeLoop, EchoOverUdpAndTcpAgainstTheReflector) {
    Reflector reflector;
    for (const char* profile : {"tw-udp", "tw-tcp"}) {
        // The conversion to std::string makes this a comparison of text; two `const char*` values
        // would be compared as pointers.
        const int port = std::string(profile) == "tw-udp" ? reflector.udp : reflector.tcp;
        auto run = runEngine(requestFor(profile, "127.0.0.1", port), 3);
        ASSERT_FALSE(run.error) << run.errorText();
        ASSERT_EQ(run.samples.size(), 3u) << profile;
        for (const auto& s : run.samples) {
            EXPECT_EQ(s.status, "ok") << profile << " " << s.note;
            EXPECT_EQ(s.note, "收到回显");
            ASSERT_TRUE(s.rttMs);
            EXPECT_GT(*s.rttMs, 0.0);
            EXPECT_EQ(detailOf(s, "address"), "127.0.0.1");
            EXPECT_EQ(detailOf(s, "family"), "IPv4");
        }
        const auto& summary = run.last().summary;
        EXPECT_EQ(summary.ok, 3);
        // Opening the kept connection for the first probe of a run is not a reconnect.
        EXPECT_EQ(summary.reconnects, 0);
        EXPECT_EQ(summary.probeLossPct, 0.0);
        EXPECT_TRUE(summary.medianRttMs);
        // Three probes, one announcement: the echo profiles keep their address. tcp-connect
        // announces its candidates anew on each probe, as ConnectionFallbackOverCandidates shows.
        EXPECT_EQ(run.announced, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(run.resolved, std::vector<std::vector<std::string>>{{"127.0.0.1"}});
    }
}

// A request with the wrong token gets no reply at all, so the probe ends as a timeout and not as a
// protocol error.
TEST(ProbeLoop, EchoTokenReachesTheReflector) {
    Reflector reflector("s3cret");
    struct Case {
        const char* profile;
        const char* token;
        const char* status;
    } cases[] = {{"tw-udp", "s3cret", "ok"},
                 {"tw-udp", "s3cre", "timeout"},
                 {"tw-tcp", "s3cret", "ok"},
                 {"tw-tcp", "", "timeout"}};
    for (const auto& c : cases) {
        const bool udp = std::string(c.profile) == "tw-udp";
        // The 300 ms time limit keeps the cases that can only end in silence short.
        auto request = requestFor(c.profile, "127.0.0.1", udp ? reflector.udp : reflector.tcp, 300);
        request.echoToken = c.token;
        auto run = runEngine(request, 1);
        ASSERT_EQ(run.samples.size(), 1u) << c.profile << " " << c.token;
        EXPECT_EQ(run.last().status, c.status) << c.profile << " " << c.token;
    }
    // A token the field cannot hold ends the run; nothing is booked.
    auto tooLong = requestFor("tw-udp", "127.0.0.1", reflector.udp);
    tooLong.echoToken = std::string(33, 'x');
    auto run = runEngine(tooLong, 1);
    EXPECT_TRUE(run.samples.empty());
    // The failure leaves the run as an exception, so it is found in the run's error and not in a
    // sample's note.
    EXPECT_EQ(run.errorText(), "口令最长 32 字节");
}

TEST(ProbeLoop, EchoRequestOnTheWire) {
    std::vector<QByteArray> seen;
    // Records each datagram and sends nothing back, so both probes also run into their time limit.
    UdpResponder peer([&](const QByteArray& d) -> std::vector<QByteArray> {
        seen.push_back(d);
        return {};
    });
    auto request = requestFor("tw-udp", "127.0.0.1", peer.port(), 100);
    // 128 bytes are the 62-byte header plus 66 bytes of payload, which is why 66 zero bytes are
    // expected below.
    request.packetSize = 128;
    auto run = runEngine(request, 2);
    ASSERT_EQ(seen.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(seen[i].constData());
        ASSERT_EQ(seen[i].size(), 128);
        const ProbePacket p = decode({b, 128});
        EXPECT_EQ(p.type, 1);
        // Sequence numbers start at 1 and go up by one with each probe.
        EXPECT_EQ(p.sequence, i + 1);
        EXPECT_EQ(p.payload, std::vector<std::uint8_t>(66, 0));
        EXPECT_EQ(p.serverUnixNano, 0u);
        EXPECT_EQ(p.clientSendUnixNano % 1000, 0u);  // microseconds on the wire
        // The bound proves the unit and the origin: the current time since 1970 in microseconds
        // would be a thousand times too small, and a clock counting from boot would be far below
        // it too.
        EXPECT_GT(p.clientSendUnixNano, 1'600'000'000'000'000'000ULL);
    }
    // Silence is an unanswered echo.
    EXPECT_EQ(run.last().status, "timeout");
    EXPECT_EQ(run.last().note, "未收到回显。这是探测没有应答，不是网卡上的物理丢包计数");
    EXPECT_EQ(run.last().summary.timeout, 2);
    EXPECT_EQ(run.last().summary.probeLossPct, 100.0);
}

TEST(ProbeLoop, UdpEchoRepliesThatDoNotCount) {
    // Turns a request into a reply of the given type: byte 5 holds the type, bytes 8 to 11 the
    // sequence number, and the rest stays as sent.
    auto replyTo = [](const QByteArray& request, std::uint32_t seqDelta, std::uint8_t type) {
        QByteArray r = request;
        r[5] = static_cast<char>(type);
        const std::uint32_t seq =
            echo::readLE32(reinterpret_cast<const std::uint8_t*>(r.constData()) + 8) + seqDelta;
        // Writes the number back with the low byte first: sequence 1 with a delta of 7 becomes 8,
        // stored as 08 00 00 00.
        for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<char>(seq >> (8 * i));
        return r;
    };
    // Two kinds of wrong answer are told apart. A datagram that is no valid reply makes the
    // outcome "protocol"; a valid reply with another sequence number is passed over, and if
    // nothing else comes the outcome is "timeout". The truncated case keeps the 62-byte header and
    // only 8 bytes of payload.
    struct Case {
        const char* name;
        UdpResponder::Reply reply;
        const char* status;
        const char* note;
    } cases[] = {
        {"garbage", [](const QByteArray&) { return std::vector<QByteArray>{"garbage"}; },
         "protocol", "收到的 UDP 包不是有效回显"},
        {"request echoed as it is",
         [&](const QByteArray& d) { return std::vector<QByteArray>{replyTo(d, 0, 1)}; }, "protocol",
         "收到的 UDP 包不是有效回显"},
        {"other sequence only",
         [&](const QByteArray& d) { return std::vector<QByteArray>{replyTo(d, 7, 2)}; }, "timeout",
         "未收到回显。这是探测没有应答，不是网卡上的物理丢包计数"},
        {"truncated reply",
         [&](const QByteArray& d) { return std::vector<QByteArray>{replyTo(d, 0, 2).left(70)}; },
         "protocol", "收到的 UDP 包不是有效回显"},
        {"noise, then the reply",
         [&](const QByteArray& d) {
             // A reply to another sequence number, then one that cannot be decoded, then the right
             // one. Neither of the first two may end the wait, or the probe would miss its own
             // answer.
             return std::vector<QByteArray>{replyTo(d, 3, 2), "x", replyTo(d, 0, 2)};
         },
         "ok", "收到回显"},
    };
    for (const auto& c : cases) {
        UdpResponder peer(c.reply);
        auto run = runEngine(requestFor("tw-udp", "127.0.0.1", peer.port(), 200), 1);
        ASSERT_EQ(run.samples.size(), 1u) << c.name;
        EXPECT_EQ(run.last().status, c.status) << c.name;
        EXPECT_EQ(run.last().note, c.note) << c.name;
        // Only a matching reply gives a round-trip time; a wrong one must not leave a measurement
        // behind.
        EXPECT_EQ(run.last().rttMs.has_value(), std::string(c.status) == "ok") << c.name;
    }
}

TEST(ProbeLoop, LateEchoRepliesAreSkippedByTheNextWait) {
    // Every reply comes 600 ms late, after its own 400 ms wait: the next probe's wait consumes
    // it as another sequence number, silently.
    UdpResponder late(
        [](const QByteArray& d) {
            QByteArray r = d;
            // Type 2 makes it a well-formed reply, so only its sequence number rules it out. That
            // is why the outcome is "timeout" and not "protocol".
            r[5] = 2;
            return std::vector<QByteArray>{r};
        },
        600);
    // The reply to probe 1 leaves 600 ms after its request, when that probe's 400 ms wait is over.
    // If the sequence number were not compared, probe 2 would take it and be booked as ok.
    auto run = runEngine(requestFor("tw-udp", "127.0.0.1", late.port(), 400, 400), 3);
    ASSERT_EQ(run.samples.size(), 3u);
    for (const auto& s : run.samples) EXPECT_EQ(s.status, "timeout") << s.note;
}

TEST(ProbeLoop, FamilySwitches) {
    // Both switched off: one refusal, no socket, no resolution.
    auto request = requestFor("tw-udp", "localhost", 9);
    request.allowIPv4 = false;
    request.allowIPv6 = false;
    // Five samples are allowed but one arrives: a refusal that no later probe could change ends
    // the run by itself. The lookup count of 0 shows that the switches are checked before the name
    // is resolved.
    auto none = runEngine(request, 5, {.addresses = std::vector<QHostAddress>{local4}});
    ASSERT_FALSE(none.error);
    ASSERT_EQ(none.samples.size(), 1u);
    EXPECT_EQ(none.last().status, "error");
    EXPECT_EQ(none.last().note, "IPv4 和 IPv6 都已关闭，无法开始探测。请在设置里至少打开一个。");
    EXPECT_EQ(none.lookups, 0);
    EXPECT_TRUE(none.announced.empty());

    // A literal of a closed family is refused the same way.
    auto literal = requestFor("tcp-connect", "::1", 9);
    literal.allowIPv6 = false;
    auto refused = runEngine(literal, 5);
    ASSERT_EQ(refused.samples.size(), 1u);
    EXPECT_EQ(refused.last().note, "目标是 IPv6 地址，但设置里的 IPv6 已关闭。");

    // A name that resolves only to IPv6 with IPv6 off: every probe says so and resolves again.
    for (const char* profile : {"tcp-connect", "tw-udp"}) {
        auto v6only = requestFor(profile, "six.test", 9);
        v6only.allowIPv6 = false;
        auto run =
            runEngine(v6only, 2, {.addresses = std::vector<QHostAddress>{QHostAddress("::1")}});
        ASSERT_EQ(run.samples.size(), 2u) << profile;
        for (const auto& s : run.samples) {
            EXPECT_EQ(s.status, "error") << profile;
            EXPECT_EQ(s.note, "解析到的地址都不在已打开的地址族里") << profile;
        }
        // One lookup per probe: an answer with no usable address is not kept, since a later one
        // may differ. A usable answer is kept, as the single lookup in
        // DatagramSelectionMovesToTheAnsweringCandidate shows.
        EXPECT_EQ(run.lookups, 2) << profile;
        // Addresses that the family switches rule out are not handed to the resolved callback.
        EXPECT_TRUE(run.resolved.empty()) << profile;
    }
}

// The resolver's error text decides the outcome: "timed out" in it gives "timeout", the other
// texts give "dns". Both profiles must agree, and a failed lookup is booked as a sample instead of
// ending the run.
TEST(ProbeLoop, ResolutionFailures) {
    struct Case {
        const char* resolverText;
        const char* status;
        const char* note;
    } cases[] = {
        {"Host not found", "dns", "域名无法解析"},
        {"Failed host lookup", "dns", "域名无法解析"},
        {"Failed host lookup: timed out", "timeout", "连接超时"},
    };
    for (const auto& c : cases) {
        for (const char* profile : {"tcp-connect", "dns"}) {
            auto run = runEngine(
                requestFor(profile, "nothing.invalid", 53), 2, {.setup = [&](LoopEngine& e) {
                    // Replaces the engine's resolver before the run begins, so the outcome does
                    // not depend on the machine's network.
                    e.resolver =
                        [&](std::string) -> QCoro::Task<core::Result<std::vector<QHostAddress>>> {
                        co_return core::Error::wrapping(errHostLookup, c.resolverText);
                    };
                }});
            ASSERT_EQ(run.samples.size(), 2u) << c.resolverText;
            EXPECT_EQ(run.last().status, c.status) << c.resolverText << " " << profile;
            EXPECT_EQ(run.last().note, c.note) << c.resolverText << " " << profile;
        }
    }
    // The system resolver on a reserved name that never resolves.
    auto real = runEngine(requestFor("tcp-connect", "no-such-host.invalid", 80), 1);
    ASSERT_EQ(real.samples.size(), 1u);
    // Without a network the system resolver may run into a time limit instead of answering that
    // the name is unknown, so both outcomes are accepted.
    EXPECT_TRUE(real.last().status == "dns" || real.last().status == "timeout") << real.last().note;
}

TEST(ProbeLoop, DatagramSelectionMovesToTheAnsweringCandidate) {
    Reflector reflector;
    // The silent address comes first, so the first probe has to fail there before it moves on to
    // the reflector's address.
    auto run = runEngine(requestFor("tw-udp", "two.test", reflector.udp, 300), 2,
                         {.addresses = std::vector<QHostAddress>{other4, local4}});
    ASSERT_FALSE(run.error) << run.errorText();
    ASSERT_EQ(run.samples.size(), 2u);
    const auto& first = run.samples[0];
    EXPECT_EQ(first.status, "ok");
    EXPECT_EQ(detailOf(first, "address"), "127.0.0.1");
    EXPECT_EQ(
        detailOf(first, "fallback"),
        "候选未成功：127.0.0.2（IPv4）：未收到回显。这是探测没有应答，不是网卡上的物理丢包计数"
        "。已改用 127.0.0.1（IPv4）。这些失败没有计入正式丢包或失败率。");
    EXPECT_EQ(first.summary.selectionSkipped, 1);
    EXPECT_EQ(first.summary.sent, 1);
    EXPECT_EQ(first.summary.timeout, 0);
    EXPECT_EQ(run.samples[1].status, "ok");
    EXPECT_EQ(run.announced, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
    EXPECT_EQ(run.lookups, 1);
}

// When no candidate answers there is no choice that could excuse the failures, so the attempts
// held back are booked as ordinary timeouts. Four samples are two rounds over two addresses:
// timeout is 4 and selectionSkipped 0.
TEST(ProbeLoop, DatagramSelectionWithNoAnsweringCandidateCommitsEveryAttempt) {
    UdpResponder silent([](const QByteArray&) { return std::vector<QByteArray>{}; });
    auto run = runEngine(requestFor("tw-udp", "two.test", silent.port(), 100), 4,
                         {.addresses = std::vector<QHostAddress>{other4, local4}});
    ASSERT_EQ(run.samples.size(), 4u);
    EXPECT_EQ(run.last().summary.timeout, 4);
    EXPECT_EQ(run.last().summary.selectionSkipped, 0);
    // Held in pairs, committed in order, alternating between the two addresses.
    EXPECT_EQ(detailOf(run.samples[0], "address"), "127.0.0.2");
    EXPECT_EQ(detailOf(run.samples[1], "address"), "127.0.0.1");
    EXPECT_EQ(detailOf(run.samples[2], "address"), "127.0.0.2");
}

TEST(ProbeLoop, ConnectionFallbackOverCandidates) {
    Reflector reflector;
    // A refused, B accepting: B is used and A named in the sentence.
    auto run = runEngine(requestFor("tcp-connect", "two.test", reflector.tcp), 2,
                         {.addresses = std::vector<QHostAddress>{other4, local4}});
    ASSERT_EQ(run.samples.size(), 2u);
    for (const auto& s : run.samples) {
        EXPECT_EQ(s.status, "ok");
        EXPECT_EQ(s.note, "TCP 已连通");
        EXPECT_EQ(detailOf(s, "address"), "127.0.0.1");
        EXPECT_EQ(detailOf(s, "fallback"),
                  "候选未连通：IPv4 127.0.0.2：连接被拒绝。已改用 127.0.0.1（IPv4）。"
                  "这些失败没有计入正式丢包或失败率。");
    }
    // Each of the two probes skipped the refused address once, which makes 2. Skipped tries stay
    // out of the failure rate, so it is 0.
    EXPECT_EQ(run.last().summary.selectionSkipped, 2);
    EXPECT_EQ(run.last().summary.failurePct, 0.0);
    // Candidates are always tried from the first.
    EXPECT_EQ(run.announced,
              (std::vector<std::string>{"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.0.0.1"}));

    // A refused, B timing out: both named, the last failure decides.
    FullListener full;
    auto neither = runEngine(requestFor("tcp-connect", "two.test", full.port(), 300), 1,
                             {.addresses = std::vector<QHostAddress>{other4, local4}});
    ASSERT_EQ(neither.samples.size(), 1u);
    EXPECT_EQ(neither.last().status, "timeout");
    EXPECT_EQ(neither.last().note,
              "没有地址连通。IPv4 127.0.0.2：连接被拒绝；IPv4 127.0.0.1：连接超时");
    EXPECT_EQ(detailOf(neither.last(), "fallback"),
              "已尝试 IPv4 127.0.0.2：连接被拒绝；IPv4 "
              "127.0.0.1：连接超时。没有地址连通，这次记为失败。");
    // The sample takes its status from the last candidate, "timeout", but the summary books the
    // probe under `other`.
    EXPECT_EQ(neither.last().summary.other, 1);

    // One candidate refused: its own note, and the fallback detail.
    auto single = runEngine(requestFor("tcp-connect", "127.0.0.2", reflector.tcp), 1);
    ASSERT_EQ(single.samples.size(), 1u);
    EXPECT_EQ(single.last().status, "refused");
    EXPECT_EQ(single.last().note, "连接被拒绝");
    EXPECT_EQ(detailOf(single.last(), "fallback"),
              "已尝试 IPv4 127.0.0.2：连接被拒绝。没有地址连通，这次记为失败。");
}

TEST(ProbeLoop, OpenTcpReportsTheSuccessfulCandidateAlone) {
    Reflector reflector;
    // The engine is used directly, without a run, and with null callbacks: it has to work when
    // nobody listens for addresses.
    auto engine = std::make_shared<LoopEngine>(nullptr, nullptr);
    engine->resolver = [](std::string) -> QCoro::Task<core::Result<std::vector<QHostAddress>>> {
        co_return std::vector<QHostAddress>{other4, local4};
    };
    auto open = QCoro::waitFor(engine->openTcp(requestFor("tcp-connect", "x", reflector.tcp)));
    ASSERT_FALSE(open.failure);
    ASSERT_TRUE(open.socket);
    EXPECT_EQ(open.address, local4);
    EXPECT_EQ(open.failed, 1);
    EXPECT_GT(open.connectTime.count(), 0);
    // The socket is handed back open, ready for the caller to use.
    EXPECT_EQ(open.socket->state(), QAbstractSocket::ConnectedState);
}

TEST(ProbeLoop, KeptTcpConnection) {
    // The first connection answers once and then closes; later ones answer every request.
    auto answer = [](QTcpSocket& s, QByteArray& in) {
        // Cuts the stream into frames: a 62-byte header whose bytes 60 and 61 give the payload
        // length, low byte first. A payload of 66 makes a frame of 128 bytes. The loop is needed
        // because one read may hold several frames.
        while (in.size() >= 62) {
            QByteArray r = in.left(
                62 + echo::readLE16(reinterpret_cast<const std::uint8_t*>(in.constData()) + 60));
            in.remove(0, r.size());
            r[5] = 2;
            s.write(r);
        }
    };
    StreamServer peer([&](QTcpSocket& s, QByteArray& in, int connection) {
        answer(s, in);
        // Connections are numbered from 0. The reply already written is still sent before the
        // connection closes, so the first probe succeeds.
        if (connection == 0) s.disconnectFromHost();
    });
    auto engine = std::make_shared<LoopEngine>(nullptr, nullptr);
    auto request = requestFor("tw-tcp", "127.0.0.1", peer.port(), 2000);
    // Each call is one probe on the same engine, so the connection and the sequence number carry
    // over from one to the next.
    auto probe = [&] { return onceOf(*engine, request); };
    auto first = probe();
    EXPECT_EQ(first.Status, "ok");
    EXPECT_FALSE(first.Reconnect);
    // The peer has closed: the write fails or the wait ends at once, never at the time limit.
    auto second = probe();
    // Which of the two happens depends on whether the peer's close is noticed before or after the
    // write, so the test accepts both.
    EXPECT_TRUE((second.Status == "timeout" && second.Kind == "probe") ||
                (second.Status == "error" && second.Note == "发送失败，连接将重连"))
        << second.Status << " " << second.Note;
    auto third = probe();
    EXPECT_EQ(third.Status, "ok") << third.Note;
    EXPECT_FALSE(third.Reconnect);
    // The second probe still used the first connection and opened none; its failure only dropped
    // it. The third probe opened the second connection.
    EXPECT_EQ(peer.connections(), 2);
    // The failed probe used up a number as well, so a late reply to it cannot match the third
    // probe.
    EXPECT_EQ(engine->echoSequence(), 3u);
}

// After either break the position of the next frame in the stream is unknown, so the connection
// must be given up. The probe itself is booked as unanswered, not as a protocol error.
TEST(ProbeLoop, KeptTcpConnectionThatBreaksMidFrame) {
    struct Case {
        const char* name;
        std::function<QByteArray(const QByteArray&)> reply;
        bool close;
    } cases[] = {
        {"payload over 2048",
         [](const QByteArray& req) {
             QByteArray r = req.left(62);
             r[5] = 2;
             // Low byte first: 0x01 and 0x08 read as 0x0801, which is 2049, one over the largest
             // payload accepted.
             r[60] = 0x01;
             r[61] = 0x08;  // 2049
             return r + QByteArray(2049, 0);
         },
         false},
        {"half a frame, then the end",
         [](const QByteArray& req) {
             QByteArray r = req;
             r[5] = 2;
             // 40 bytes are less than the 62-byte header, so not even the payload length has
             // arrived when the connection ends.
             return r.left(40);
         },
         true},
    };
    for (const auto& c : cases) {
        StreamServer peer([&](QTcpSocket& s, QByteArray& in, int connection) {
            if (in.size() < 62) return;
            // Only the first connection misbehaves; a later one answers properly, so the next
            // probe succeeds only if it opens a new connection.
            if (connection == 0) {
                s.write(c.reply(in));
                if (c.close) s.disconnectFromHost();
            } else {
                QByteArray r = in;
                r[5] = 2;
                s.write(r);
            }
            in.clear();
        });
        auto engine = std::make_shared<LoopEngine>(nullptr, nullptr);
        auto request = requestFor("tw-tcp", "127.0.0.1", peer.port(), 5000);
        auto broken = onceOf(*engine, request);
        EXPECT_EQ(broken.Status, "timeout") << c.name;
        EXPECT_EQ(broken.Kind, "probe") << c.name;
        EXPECT_EQ(broken.Note, "已发出探测，超时前没有收到回显。TCP 会重传，这不是已证实的物理丢包")
            << c.name;
        auto next = onceOf(*engine, request);
        EXPECT_EQ(next.Status, "ok") << c.name;
        EXPECT_EQ(peer.connections(), 2) << c.name;
    }
}

TEST(ProbeLoop, KeptTcpConnectionThatCannotOpen) {
    Reflector reflector;
    const int port = reflector.tcp;
    // Destroys the process on purpose; the port number was read before and now belongs to no
    // listener.
    reflector.process.reset();  // nothing listens any more
    auto run = runEngine(requestFor("tw-tcp", "127.0.0.1", port), 2);
    ASSERT_EQ(run.samples.size(), 2u);
    EXPECT_EQ(run.last().status, "refused");
    // Unlike the first opening in a healthy run, each failed opening counts as a reconnect, so two
    // probes give 2.
    EXPECT_EQ(run.last().summary.reconnects, 2);
    EXPECT_EQ(run.last().summary.refused, 2);
}

// Profile ids are matched exactly, case included: "TW-TCP" is not "tw-tcp". The mismatch is booked
// as an error sample and does not throw.
TEST(ProbeLoop, UnknownProfile) {
    auto run = runEngine(requestFor("TW-TCP", "127.0.0.1", 9), 1);
    ASSERT_EQ(run.samples.size(), 1u);
    EXPECT_EQ(run.last().status, "error");
    EXPECT_EQ(run.last().note, "不支持的探测类型");
}

TEST(ProbeLoop, StoppingDuringAWaitBooksNothing) {
    for (const char* profile : {"tw-udp", "tw-tcp", "tcp-connect"}) {
        UdpResponder silentUdp([](const QByteArray&) { return std::vector<QByteArray>{}; });
        StreamServer silentTcp([](QTcpSocket&, QByteArray&, int) {});
        FullListener full;
        const std::string p = profile;
        // Each profile is left hanging in its own kind of wait: for a datagram, for a reply on an
        // open connection, and for the connection itself.
        const int port = p == "tw-udp"   ? silentUdp.port()
                         : p == "tw-tcp" ? silentTcp.port()
                                         : full.port();
        bool stop = false;
        std::vector<ProbeSample> samples;
        ProbeLoop loop(
            [&](const QHostAddress&) {
                // The probe is under way: stop it from the event loop, as the controller does.
                QTimer::singleShot(50, [&] {
                    // The flag has to be set before close(): closing wakes the waiting probe, and
                    // if the run then found no stop it would go on and open its sockets again.
                    stop = true;
                    loop.close();
                });
            },
            nullptr);
        auto error = waitCaught(loop.run([&] { return stop; },
                                         [&](const ProbeSample& s) { samples.push_back(s); },
                                         requestFor(profile, "127.0.0.1", port, 10000)));
        // The time limit is 10 s and the stop comes after 50 ms. The interrupted probe must be
        // neither an error nor a timeout sample, since the target had no fair chance to answer.
        EXPECT_FALSE(error) << profile;
        EXPECT_TRUE(samples.empty()) << profile;
        // Proves that the callback ran; otherwise the empty sample list would say nothing about
        // stopping.
        EXPECT_TRUE(stop) << profile;
    }
}

TEST(ProbeLoop, CloseWithoutStopReopensOnTheNextProbe) {
    Reflector reflector;
    auto engine = std::make_shared<LoopEngine>(nullptr, nullptr);
    for (const char* profile : {"tw-tcp", "tw-udp"}) {
        const bool udp = std::string(profile) == "tw-udp";
        auto request = requestFor(profile, "127.0.0.1", udp ? reflector.udp : reflector.tcp);
        EXPECT_EQ(onceOf(*engine, request).Status, "ok");
        engine->close();
        // The second call finds everything closed already and must do no harm.
        engine->close();
        EXPECT_EQ(onceOf(*engine, request).Status, "ok") << profile;
    }
}

TEST(ProbeLoop, DestroyedMidRunEndsTheRun) {
    UdpResponder silent([](const QByteArray&) { return std::vector<QByteArray>{}; });
    std::vector<ProbeSample> samples;
    // Declared before it is filled, because the callback passed to the constructor has to reach
    // this pointer to reset it.
    std::unique_ptr<ProbeLoop> loop;
    loop = std::make_unique<ProbeLoop>(
        [&](const QHostAddress&) { QTimer::singleShot(20, [&] { loop.reset(); }); }, nullptr);
    // The stop check always answers false, so only the destruction of the loop can end this run
    // before the 10 s limit. The coroutine goes on living on the engine it shares, which lets it
    // finish without an error after the loop is gone.
    auto error = waitCaught(loop->run([] { return false; },
                                      [&](const ProbeSample& s) { samples.push_back(s); },
                                      requestFor("tw-udp", "127.0.0.1", silent.port(), 10000)));
    EXPECT_FALSE(error);
    EXPECT_FALSE(loop);
    EXPECT_TRUE(samples.empty());
}

}  // namespace
}  // namespace tw::app
