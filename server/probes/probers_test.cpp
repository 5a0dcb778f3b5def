// Every non-HTTP prober against real peers on loopback: the reflector, dnsmasq, and small
// in-test servers that answer, refuse, stay silent or answer wrongly.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "core/echo_packet.hpp"
#include "core/minecraft_codec.hpp"
#include "core/raknet_codec.hpp"
#include "core/text.hpp"
#include "server/echo/reflector.hpp"
#include "server/probes/dial.hpp"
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

const IPAddress loopback = asio::ip::make_address("127.0.0.1");

// Host and IP both name loopback, so the target address is already settled and no lookup is
// needed. The shared dial state stays null and the echo token stays all zero bytes; tests that
// need a payload, an expected reply or a DNS name set those on the returned copy.
jobSpec specFor(const std::string& profile, unsigned short port,
                std::chrono::milliseconds timeout = 1s) {
    jobSpec s;
    s.Host = "127.0.0.1";
    s.Port = port;
    s.Profile = profile;
    s.IP = loopback;
    s.Timeout = timeout;
    // The hand-written TCP echo peers below read exactly 64 bytes per request, so this size and
    // theirs must change together.
    s.PacketSize = 64;
    return s;
}

// A port on which nothing listens (TCP and UDP), so the kernel refuses.
unsigned short closedPort() {
    return static_cast<unsigned short>(e2e::freePort());
}

struct ProbeCase {
    std::string status, kind, note;
};

// Passes the note along with the status and kind checks, so a failure shows which outcome really
// came back. Also ties HasRtt to the status: a round-trip time must be present for "ok" and absent
// for everything else.
void expectOutcome(const Outcome& o, const ProbeCase& want) {
    EXPECT_EQ(o.Status, want.status) << o.Note;
    EXPECT_EQ(o.Kind, want.kind) << o.Note;
    EXPECT_EQ(o.Note, want.note);
    EXPECT_EQ(o.HasRtt, o.Status == "ok");
}

// An in-process reflector on loopback ports.
struct EchoServer {
    echo::Server server;
    std::shared_ptr<asio::ip::udp::socket> udp;
    std::shared_ptr<asio::ip::tcp::acceptor> tcp;
    explicit EchoServer(IoThread& io) {
        // Each socket gets its own strand, and its serving coroutine is spawned on that same
        // executor, so the work on one socket is serialised even if several threads run the
        // context.
        udp = std::make_shared<asio::ip::udp::socket>(asio::make_strand(io.ctx));
        udp->open(asio::ip::udp::v4());
        // Port 0 lets the kernel choose a free port; tests read the real one back through
        // local_endpoint().
        udp->bind({loopback, 0});
        tcp = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(io.ctx));
        tcp->open(asio::ip::tcp::v4());
        tcp->bind({loopback, 0});
        tcp->listen();
        // Spawned detached, so nothing waits for these coroutines. They share ownership of the
        // sockets, and the destructor calls Close on the server to stop it.
        asio::co_spawn(udp->get_executor(), server.ServeUDP(udp), asio::detached);
        asio::co_spawn(tcp->get_executor(), server.ServeTCP(tcp), asio::detached);
    }
    ~EchoServer() { server.Close(); }
};

// Checks the concrete class behind each id with dynamic_cast, which gives null for a wrong type. A
// row that fails prints its id. Port 1 is a filler, because creating a prober must not touch the
// network.
TEST(ProberTable, ProfilesAndUnknownIds) {
    const std::vector<std::pair<std::string, std::function<bool(prober*)>>> table = {
        {"tw-tcp", [](prober* p) { return dynamic_cast<twTCP*>(p) != nullptr; }},
        {"tw-udp", [](prober* p) { return dynamic_cast<twUDP*>(p) != nullptr; }},
        {"tcp-connect", [](prober* p) { return dynamic_cast<tcpConnect*>(p) != nullptr; }},
        {"udp-generic",
         [](prober* p) {
             // The class alone cannot tell the two UDP profiles apart, so generic() is checked
             // too: true for "udp-generic", false for "custom-udp".
             auto q = dynamic_cast<udpQuery*>(p);
             return q && q->generic();
         }},
        {"custom-udp",
         [](prober* p) {
             auto q = dynamic_cast<udpQuery*>(p);
             return q && !q->generic();
         }},
        {"dns", [](prober* p) { return dynamic_cast<dnsQuery*>(p) != nullptr; }},
        {"minecraft-java", [](prober* p) { return dynamic_cast<mcJava*>(p) != nullptr; }},
        {"minecraft-bedrock", [](prober* p) { return dynamic_cast<mcBedrock*>(p) != nullptr; }},
        {"http", [](prober* p) { return p != nullptr; }},
    };
    for (const auto& [id, isRight] : table) {
        auto p = newProber(specFor(id, 1));
        ASSERT_TRUE(p.ok()) << id;
        EXPECT_TRUE(isRight(p->get())) << id;
    }
    for (const char* bad : {"TW-TCP", "", "ping\n"}) {
        auto p = newProber(specFor(bad, 1));
        ASSERT_FALSE(p.ok());
        // The expected text is built with the same quote function as the real message, so the test
        // pins the wording and the use of quoting but not the escaping rules.
        EXPECT_EQ(p.error().message(), "unknown profile " + core::quote(bad));
    }
}

TEST(Dial, ClassifyAndAddresses) {
    IoThread io;
    const auto refusedPort = closedPort();
    // The coroutine reaches its captures through the closure, which is a temporary here. That
    // works because the closure lives until the end of the full expression, and io.run returns
    // only once the result is ready. Storing the awaitable and running it in a later statement
    // would leave it with dangling captures.
    auto refused = io.run([&]() -> awaitable<Outcome> {
        auto r = co_await dialTCP(Context().withTimeout(2s), loopback, refusedPort);
        co_return classifyDial(r.ok() ? nullptr : &r.error());
    }());
    expectOutcome(refused, {"refused", "connect", "连接被拒绝"});

    Context stopped;
    // Cancelled before the dial begins, and aimed at the port that refuses. The expected result is
    // still a timeout, so cancellation must win over the refusal the kernel would otherwise
    // report.
    stopped.cancel();
    auto cancelled = io.run([&]() -> awaitable<Outcome> {
        auto r = co_await dialTCP(stopped, loopback, refusedPort);
        co_return classifyDial(r.ok() ? nullptr : &r.error());
    }());
    expectOutcome(cancelled, {"timeout", "connect", "连接超时"});

    // Wrapping keeps the sentinel as the cause while the text is free, so classification depends
    // on the cause. The plain "network is unreachable" error below carries no sentinel and falls
    // through to the general "error" status.
    const core::Error dnsErr = core::Error::wrapping(errDNSNotFound, "lookup x: no such host");
    expectOutcome(classifyDial(dnsErr), {"dns", "connect", "域名无法解析"});
    expectOutcome(classifyDial(core::Error::wrapping(errNetTimeout, "i/o timeout")),
                  {"timeout", "connect", "连接超时"});
    expectOutcome(classifyDial(core::Error("network is unreachable")),
                  {"error", "connect", "连接失败"});
    // A null error pointer stands for a successful dial, which is why the coroutines above pass
    // nullptr when the result is ok.
    EXPECT_EQ(classifyDial(nullptr).Status, "ok");

    // An IPv6 address needs brackets to keep its colons apart from the port. An IPv4-mapped one is
    // printed in plain dotted form, matching how it is dialled.
    EXPECT_EQ(dialAddress(asio::ip::make_address("::1"), 80), "[::1]:80");
    EXPECT_EQ(dialAddress(asio::ip::make_address("::ffff:192.0.2.1"), 80), "192.0.2.1:80");
    // An IPv4-mapped address is dialled over IPv4.
    TcpPeer peer(io, [](asio::ip::tcp::socket) -> awaitable<void> { co_return; });
    auto mapped = io.run([&]() -> awaitable<bool> {
        auto r = co_await dialTCP(Context().withTimeout(2s),
                                  asio::ip::make_address("::ffff:127.0.0.1"), peer.port());
        // The family of the local endpoint shows which kind of socket was opened; a successful
        // connection alone would not prove that IPv4 was used.
        co_return r.ok() && r->local_endpoint().address().is_v4();
    }());
    EXPECT_TRUE(mapped);
}

TEST(Dial, RoundTripTrustsOnlyAStampWithinWhatTheSteadyClockSaw) {
    // The same instant on two clocks. The steady clock cannot jump, so it gives an upper bound for
    // the round trip; the kernel stamps arrivals in wall time, which can be stepped. The values 10
    // s and 1000 s are arbitrary and differ so that mixing up the clocks would show.
    const SendTime sent{Context::Clock::time_point(10s),
                        std::chrono::system_clock::time_point(1000s)};
    const auto read = sent.steady + 500us;  // the reply was read 500 us after the send
    struct Case {
        const char* what;
        std::optional<std::chrono::system_clock::duration> stampAfterSend;
        std::chrono::nanoseconds want;
    };
    // A stamp counts when it lies after the send and no later than the 500 us the steady clock
    // measured. At 120 us it is used and gives 120 us. At 3 s it exceeds the bound, and at -3 s or
    // exactly 0 it is not after the send, so those fall back to 500 us.
    const std::vector<Case> cases = {
        {"no stamp", std::nullopt, 500us},       {"stamp before the read", 120us, 120us},
        {"stamp at the read", 500us, 500us},     {"wall clock stepped forward", 3s, 500us},
        {"wall clock stepped back", -3s, 500us}, {"stamp at the send itself", 0us, 500us},
    };
    for (const auto& c : cases) {
        DatagramArrival a{.readAt = read, .kernelAt = std::nullopt};
        if (c.stampAfterSend) a.kernelAt = sent.wall + *c.stampAfterSend;
        EXPECT_EQ(roundTrip(sent, a), c.want) << c.what;
    }
}

TEST(Dial, ReceivedDatagramsCarryTheKernelsArrivalStamp) {
    IoThread io;
    asio::ip::udp::socket peer(io.ctx, {loopback, 0});
    auto sock = dialUDP(io.strand, loopback, peer.local_endpoint().port()).value();
    // Must come before the first datagram is sent, since stamping is asked for per socket and a
    // datagram that arrived earlier might carry no stamp.
    stampArrivals(*sock);
    const auto to = sock->local_endpoint();
    // Queued before the receive starts, and sent only once the receive waits for it.
    for (const bool queued : {true, false}) {
        // Wall-clock readings taken before the send and after the receive bracket the kernel's
        // stamp. They have to come from system_clock, because that is the clock the stamp is
        // compared with.
        const auto before = std::chrono::system_clock::now();
        DatagramArrival arrival;
        std::array<uint8_t, 16> buf{};
        auto got = io.run([&]() -> awaitable<core::Result<std::size_t>> {
            const std::array<uint8_t, 3> data = {7, 8, 9};
            if (queued) peer.send_to(asio::buffer(data), to);
            // Runs after the receive below has found nothing and gone to wait.
            if (!queued) asio::post(io.strand, [&] { peer.send_to(asio::buffer(data), to); });
            co_return co_await receiveDatagram(Context().withTimeout(5s),
                                               Context::Clock::now() + 5s, *sock, asio::buffer(buf),
                                               &arrival);
        }());
        const auto after = std::chrono::system_clock::now();
        ASSERT_TRUE(got.ok()) << queued;
        EXPECT_EQ(*got, 3u);
        EXPECT_EQ(buf[2], 9);
        ASSERT_TRUE(arrival.kernelAt.has_value()) << queued;
        EXPECT_LE(before, *arrival.kernelAt);
        EXPECT_LE(*arrival.kernelAt, after);
    }
}

// One prober makes all three probes of a profile, so the later ones run on the socket or
// connection left by the first. Reconnect must stay false throughout, and the second Close must
// succeed as the first did.
TEST(EchoProbers, AgainstTheReflector) {
    IoThread io;
    EchoServer echo(io);
    for (const char* profile : {"tw-udp", "tw-tcp"}) {
        auto spec =
            specFor(profile, std::string(profile) == "tw-udp" ? echo.udp->local_endpoint().port()
                                                              : echo.tcp->local_endpoint().port());
        auto p = newProber(spec).value();
        for (int i = 0; i < 3; ++i) {
            auto o = io.run(p->Probe(Context().withTimeout(2s)));
            expectOutcome(o, {"ok", "probe", "收到回显"});
            EXPECT_GT(o.Rtt.count(), 0);
            EXPECT_FALSE(o.Reconnect);
        }
        EXPECT_TRUE(p->Close().ok());
        EXPECT_TRUE(p->Close().ok());
    }
    // Two profiles with three probes each make six replies; a higher count would mean that some
    // probe sent more than one request.
    EXPECT_EQ(echo.server.stats().replies, 6u);
}

TEST(EchoProbers, PacketSizeIsClamped) {
    const auto token = pkt::tokenBytes("t").value();
    EXPECT_EQ(twPacket(1, 10, token).size(), 62u);
    EXPECT_EQ(twPacket(1, 5000, token).size(), 1400u);
    auto p = pkt::ParsePacket(twPacket(7, 100, token)).value();
    EXPECT_EQ(p.Sequence, 7u);
    EXPECT_EQ(p.Type, pkt::typeRequest);
    EXPECT_EQ(p.Token, token);
    // The smallest packet, 62 bytes, is all header, so a 100-byte packet leaves 100 - 62 = 38
    // payload bytes, all zero.
    EXPECT_EQ(p.Payload, std::vector<uint8_t>(38, 0));
}

// A reply to `request` built by hand, optionally for another sequence number.
std::vector<uint8_t> replyTo(const std::vector<uint8_t>& request, int seqDelta = 0) {
    // Starts from the parsed request, so the token and payload in the reply match what the prober
    // sent; only the type, sequence and server time differ.
    auto p = pkt::ParsePacket(request).value();
    p.Type = pkt::typeReply;
    // The sum is done in signed arithmetic so that a negative delta works: sequence 1 with delta
    // -1 gives 0, and sequence 0 would wrap to 4294967295.
    p.Sequence = static_cast<uint32_t>(static_cast<int>(p.Sequence) + seqDelta);
    p.ServerUnixNano = 1;
    return pkt::Marshal(p).value();
}

TEST(EchoProbers, TwUdpFailures) {
    IoThread io;
    // Garbage, then silence: the probe saw something that is not an echo.
    UdpPeer garbage(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{{1, 2, 3}}; });
    // An empty list means the peer takes the datagram and sends nothing back, which differs from a
    // closed port, where the kernel refuses.
    UdpPeer silent(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; });
    // A late reply to the previous probe first, then the right one.
    UdpPeer lateFirst(io, [](const std::vector<uint8_t>& req) {
        return std::vector<std::vector<uint8_t>>{replyTo(req, -1), replyTo(req)};
    });
    struct Case {
        unsigned short port;
        ProbeCase want;
    };
    const std::vector<Case> cases = {
        {garbage.port(), {"protocol", "probe", "收到的 UDP 包不是有效回显"}},
        {silent.port(),
         {"timeout", "probe", "未收到回显。这是探测没有应答，不是网卡上的物理丢包计数"}},
        {closedPort(), {"refused", "query", "目标端口不可达"}},
        {lateFirst.port(), {"ok", "probe", "收到回显"}},
    };
    for (const auto& c : cases) {
        // The 300 ms limit in the spec is what ends a silent probe; the 2 s context is a wider
        // outer bound. A fresh prober per case keeps sockets and sequence numbers from carrying
        // over.
        auto p = newProber(specFor("tw-udp", c.port, 300ms)).value();
        expectOutcome(io.run(p->Probe(Context().withTimeout(2s))), c.want);
    }
    // A stopped probe.
    auto p = newProber(specFor("tw-udp", silent.port(), 5s)).value();
    Context ctx;
    // io.run blocks the test thread until the probe ends, so the cancel has to come from another
    // thread. That thread refers to ctx, and it is joined before ctx goes out of scope; destroying
    // a joinable std::thread would also terminate the process.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    expectOutcome(io.run(p->Probe(ctx)), {"unknown", "query", "已停止"});
    stopper.join();
}

TEST(EchoProbers, TwTcpSkipsStaleFramesTimesOutAndReconnects) {
    IoThread io;
    // Answers every request with the previous sequence's reply first.
    TcpPeer stale(io, [](asio::ip::tcp::socket s) -> awaitable<void> {
        while (true) {
            auto req = co_await tw::testing::readExactly(s, 64);
            // An empty read means the prober has closed its side, which ends the loop and this
            // connection.
            if (req.empty()) co_return;
            auto both = replyTo(req, -1);
            auto own = replyTo(req);
            // Both frames go out in one write, so they can reach the prober in a single read. It
            // has to drop the first by its sequence number and still find the second in what it
            // has buffered.
            both.insert(both.end(), own.begin(), own.end());
            co_await tw::testing::writeAll(s, both);
        }
    });
    auto p = newProber(specFor("tw-tcp", stale.port())).value();
    for (int i = 0; i < 3; ++i)
        expectOutcome(io.run(p->Probe(Context().withTimeout(2s))), {"ok", "probe", "收到回显"});
    // One accepted connection for three probes shows that a stale frame does not cost the
    // connection.
    EXPECT_EQ(stale.accepted(), 1);

    // Reads and never answers: a timeout, and the next probe dials a new connection.
    TcpPeer mute(io, [](asio::ip::tcp::socket s) -> awaitable<void> {
        std::vector<uint8_t> sink(4096);
        while (true) {
            // The completion token yields the error code as a value instead of throwing, so a
            // prober that hangs up ends this handler quietly.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), tw::testing::asTuple);
            if (ec) co_return;
        }
    });
    auto q = newProber(specFor("tw-tcp", mute.port(), 200ms)).value();
    for (int i = 0; i < 2; ++i) {
        auto o = io.run(q->Probe(Context().withTimeout(2s)));
        expectOutcome(o, {"timeout", "probe",
                          "已发出探测，超时前没有收到回显。TCP 会重传，这不是已证实的物理丢包"});
        // After a timeout the connection is given up, as the two accepted connections below show,
        // yet the flag stays false. It is set for a broken or refused connection, not for a
        // missing echo.
        EXPECT_FALSE(o.Reconnect);
    }
    EXPECT_EQ(mute.accepted(), 2);

    // Closes after reading: the connection broke.
    TcpPeer rude(io, [](asio::ip::tcp::socket s) -> awaitable<void> {
        // Takes the whole request before closing. Closing with unread bytes can make the kernel
        // send a reset instead of an orderly end of stream.
        co_await tw::testing::readExactly(s, 64);
        s.close();
    });
    auto r = newProber(specFor("tw-tcp", rude.port())).value();
    auto broken = io.run(r->Probe(Context().withTimeout(2s)));
    expectOutcome(broken, {"error", "connect", "连接中断，将重连"});
    EXPECT_TRUE(broken.Reconnect);

    // Nobody listens.
    auto d = newProber(specFor("tw-tcp", closedPort())).value();
    auto refused = io.run(d->Probe(Context().withTimeout(2s)));
    expectOutcome(refused, {"refused", "connect", "连接被拒绝"});
    EXPECT_TRUE(refused.Reconnect);
}

TEST(QueryProbers, TcpConnect) {
    IoThread io;
    TcpPeer peer(io, [](asio::ip::tcp::socket) -> awaitable<void> { co_return; });
    // The prober is a temporary that lives until the end of this full expression. Since io.run
    // finishes the probe within it, the coroutine does not outlive its prober.
    auto ok = io.run(
        newProber(specFor("tcp-connect", peer.port())).value()->Probe(Context().withTimeout(2s)));
    expectOutcome(ok, {"ok", "connect", "TCP 已连通"});
    auto refused = io.run(
        newProber(specFor("tcp-connect", closedPort())).value()->Probe(Context().withTimeout(2s)));
    expectOutcome(refused, {"refused", "connect", "连接被拒绝"});
}

TEST(QueryProbers, UdpQueries) {
    IoThread io;
    // Declared before the peer whose handler appends to it, so it is destroyed after that peer.
    std::vector<std::vector<uint8_t>> seen;
    UdpPeer cafe01(io, [&](const std::vector<uint8_t>& d) {
        seen.push_back(d);
        return std::vector<std::vector<uint8_t>>{{0xCA, 0xFE, 0x01}};
    });
    UdpPeer ca(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{{0xCA}}; });
    UdpPeer silent(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; });
    struct Case {
        std::string profile;
        unsigned short port;
        std::vector<uint8_t> expect;
        ProbeCase want;
    };
    // Expect is matched as a prefix: CA FE accepts the reply CA FE 01, while a lone CA is too
    // short and counts as a protocol error. With nothing expected, the same CA is accepted.
    // Silence gives "unknown", because a UDP service may ignore a datagram it does not understand.
    const std::vector<Case> cases = {
        {"custom-udp", cafe01.port(), {0xCA, 0xFE}, {"ok", "query", "收到 UDP 响应"}},
        {"custom-udp",
         ca.port(),
         {0xCA, 0xFE},
         {"protocol", "query", "收到了数据，但和预期的响应不一致"}},
        {"custom-udp", ca.port(), {}, {"ok", "query", "收到 UDP 响应"}},
        {"udp-generic",
         silent.port(),
         {},
         {"unknown", "query", "没有收到 UDP 应答，不能据此断定物理丢包"}},
        {"udp-generic", closedPort(), {}, {"refused", "query", "目标端口不可达"}},
    };
    for (const auto& c : cases) {
        auto spec = specFor(c.profile, c.port, 300ms);
        spec.Payload = {'h', 'i'};
        spec.Expect = c.expect;
        expectOutcome(io.run(newProber(spec).value()->Probe(Context().withTimeout(2s))), c.want);
    }
    // Just the first case talks to this peer, so one entry proves that the payload was sent once
    // and unchanged.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<uint8_t>{'h', 'i'}));
    // With no payload set, the generic query is zero bytes of the packet size: zero and negative
    // sizes become 16, 100 stays, and 2000 is cut to 1400. No probe runs here, so port 1 is not
    // contacted.
    for (auto [size, bytes] :
         std::vector<std::pair<int, size_t>>{{0, 16}, {-3, 16}, {100, 100}, {2000, 1400}}) {
        auto spec = specFor("udp-generic", 1);
        spec.PacketSize = size;
        EXPECT_EQ(udpQuery(spec, true).datagram(), std::vector<uint8_t>(bytes, 0)) << size;
    }
}

// dnsmasq on a free loopback port, answering example.com itself and nothing else.
struct Dnsmasq {
    // Initialised before the constructor body, which puts it into the command line.
    unsigned short port = static_cast<unsigned short>(e2e::freePort());
    std::unique_ptr<e2e::Process> proc;
    Dnsmasq() {
        // The options cut dnsmasq off from the machine's own setup: no configuration file, no
        // hosts file and no upstream servers, so an unknown name is answered locally with an
        // error. Logging goes to stderr, which the wait below reads.
        proc = std::make_unique<e2e::Process>(
            "/usr/sbin/dnsmasq",
            e2e::ProcessOptions{
                .args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                         "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
                         "--port=" + std::to_string(port), "--user=root",
                         "--pid-file=", "--address=/example.com/192.0.2.1", "--log-facility=-"}});
        // A query sent before dnsmasq has bound its port would be refused, so the constructor
        // returns after the startup line has appeared.
        EXPECT_TRUE(proc->waitForStderr("started, version")) << proc->stderrText();
    }
};

TEST(QueryProbers, DnsAgainstDnsmasq) {
    IoThread io;
    Dnsmasq dns;
    auto spec = specFor("dns", dns.port, 500ms);
    // The stray dots at both ends must not stop the query from being built; a literal encoding
    // would contain empty labels, which DNS reserves for the root.
    spec.DNSName = "..example.com.";
    auto p = newProber(spec).value();
    expectOutcome(io.run(p->Probe(Context().withTimeout(2s))), {"ok", "query", "收到 DNS 应答"});
    // A name dnsmasq does not know is answered with an error code: still an answer.
    auto nx = specFor("dns", dns.port, 1s);
    nx.DNSName = "nothing.invalid";
    expectOutcome(io.run(newProber(nx).value()->Probe(Context().withTimeout(2s))),
                  {"ok", "query", "收到 DNS 应答"});
    auto bad = specFor("dns", dns.port);
    // A DNS label holds at most 63 bytes, so 64 letters cannot be encoded. The error arises while
    // building the query, whatever the server would have said.
    bad.DNSName = std::string(64, 'a') + ".com";
    expectOutcome(io.run(newProber(bad).value()->Probe(Context().withTimeout(2s))),
                  {"error", "query", "无法构造 DNS 查询"});
}

TEST(QueryProbers, DnsWrongAnswers) {
    IoThread io;
    std::vector<uint16_t> ids;
    // Builds an answer from the query's id and flag bytes, with the remaining bytes zero. The
    // default of 12 bytes is exactly a DNS header, so a bare header already counts as an answer,
    // while 11 bytes is one short.
    auto withId = [](const std::vector<uint8_t>& q, int delta, bool qr, size_t size = 12) {
        std::vector<uint8_t> r(size, 0);
        // The id is big-endian. Adding 1 gives a neighbouring id, and the cast wraps 65535 to 0.
        const uint16_t id = static_cast<uint16_t>(((q[0] << 8) | q[1]) + delta);
        r[0] = static_cast<uint8_t>(id >> 8);
        r[1] = static_cast<uint8_t>(id);
        // The top bit marks a response: 0x81 has it set and 0x01 does not, and both keep the
        // recursion-desired bit.
        if (size > 2) r[2] = qr ? 0x81 : 0x01;
        if (size > 3) r[3] = 0x83;  // name error
        return r;
    };
    UdpPeer wrongIdFirst(io, [&](const std::vector<uint8_t>& q) {
        ids.push_back(static_cast<uint16_t>((q[0] << 8) | q[1]));
        // The answer with the wrong id comes first and must be skipped, not reported, so that the
        // right one behind it still gives "ok".
        return std::vector<std::vector<uint8_t>>{withId(q, 1, true), withId(q, 0, true)};
    });
    UdpPeer shortReply(io, [&](const std::vector<uint8_t>& q) {
        return std::vector<std::vector<uint8_t>>{withId(q, 0, true, 11)};
    });
    UdpPeer noQr(io, [&](const std::vector<uint8_t>& q) {
        return std::vector<std::vector<uint8_t>>{withId(q, 0, false)};
    });
    UdpPeer silent(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; });
    struct Case {
        unsigned short port;
        ProbeCase want;
    };
    for (const auto& c : std::vector<Case>{
             {wrongIdFirst.port(), {"ok", "query", "收到 DNS 应答"}},
             {shortReply.port(), {"protocol", "query", "DNS 应答太短"}},
             {noQr.port(), {"protocol", "query", "收到的包不是 DNS 应答"}},
             {silent.port(), {"unknown", "query", "没有收到 DNS 应答，不能据此断定物理丢包"}},
             {closedPort(), {"refused", "query", "DNS 端口不可达"}},
         }) {
        expectOutcome(
            io.run(
                newProber(specFor("dns", c.port, 300ms)).value()->Probe(Context().withTimeout(2s))),
            c.want);
    }
    // Ids count from 1 within a job.
    auto p = newProber(specFor("dns", wrongIdFirst.port())).value();
    io.run(p->Probe(Context().withTimeout(2s)));
    io.run(p->Probe(Context().withTimeout(2s)));
    // The first entry comes from the table case above, which used its own prober. The next two
    // come from one prober and must read 1, then 2.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
}

// Java status server: answers the status request with `status` and the ping with `pong(ping)`.
awaitable<void> javaServer(asio::ip::tcp::socket s, std::string status,
                           std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> pong) {
    namespace mc = core::minecraft;
    // Keeps bytes between packets, because the handshake and the status request may arrive in one
    // read. The socket, status and pong parameters are taken by value, so they live in the
    // coroutine frame for as long as the server runs.
    std::vector<uint8_t> buffer;
    auto nextPacket = [&]() -> awaitable<std::vector<uint8_t>> {
        std::array<uint8_t, 4096> chunk;
        while (true) {
            // Looks in the buffer before reading, so a packet that has already arrived is returned
            // without waiting for more bytes.
            auto t = mc::takePacket(buffer);
            if (t.state == mc::PacketTake::packet) {
                // Removes just the packet taken and leaves the start of the next one in place.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(t.consumed));
                co_return t.body;
            }
            auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), tw::testing::asTuple);
            if (ec) co_return std::vector<uint8_t>{};
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        }
    };
    auto handshake = co_await nextPacket();
    auto request = co_await nextPacket();
    // The status request is a packet whose body is the single id byte 0. Anything else, or a
    // connection that ended early, stops the server without an answer.
    if (handshake.empty() || request != std::vector<uint8_t>{0}) co_return;
    std::vector<uint8_t> body = {0};
    auto str = mc::mcString(status);
    body.insert(body.end(), str.begin(), str.end());
    co_await tw::testing::writeAll(s, mc::mcPacket(body));
    auto ping = co_await nextPacket();
    if (ping.empty()) co_return;
    co_await tw::testing::writeAll(s, mc::mcPacket(pong(ping)));
}

TEST(GameProbers, MinecraftJava) {
    IoThread io;
    // Chosen to exercise the parsing: the text parts "A", "B" and "C" join to the motd "ABC", and
    // the fractional 3.9 players online is cut to 3, not rounded to 4.
    const std::string status =
        R"({"version":{"name":"1.21","protocol":767},"players":{"online":3.9,"max":20},)"
        R"("description":{"text":"A","extra":["B",{"text":"C"}]}})";
    // Sending the ping body back unchanged is a valid pong, since both use the same packet id and
    // carry the same 8-byte time.
    auto echoPong = [](const std::vector<uint8_t>& ping) { return ping; };
    auto shortPong = [](const std::vector<uint8_t>& ping) {
        auto p = ping;
        // Makes the body one byte longer, 10 bytes instead of 9, so the pong has the right id and
        // time but the wrong length.
        p.push_back(0);
        return p;
    };
    auto otherTime = [](const std::vector<uint8_t>& ping) {
        auto p = ping;
        // Index 0 is the packet id and 1 to 8 hold the time, so this flips the last time byte and
        // leaves the id and length valid.
        p[8] ^= 0xFF;
        return p;
    };
    auto wrongId = [](const std::vector<uint8_t>& ping) {
        auto p = ping;
        p[0] = 0x02;
        return p;
    };
    struct Case {
        std::string status;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> pong;
        ProbeCase want;
        core::Detail detail;
    };
    const core::Detail full = {{"motd", "ABC"}, {"version", "1.21"}, {"players", "3/20"}};
    // The status is read before the ping, so a bad pong turns the outcome into a protocol error
    // but keeps the details. Text that is not JSON still counts as an answer, with no details. An
    // empty players object gives "0/0", and a missing version is left out.
    const std::vector<Case> cases = {
        {status, echoPong, {"ok", "query", "收到 Minecraft 状态和 ping 应答"}, full},
        {status, shortPong, {"protocol", "query", "没有收到有效的 Minecraft pong"}, full},
        {status, wrongId, {"protocol", "query", "没有收到有效的 Minecraft pong"}, full},
        {status, otherTime, {"protocol", "query", "Minecraft pong 的时间戳不匹配"}, full},
        {"not json", echoPong, {"ok", "query", "收到 Minecraft 状态和 ping 应答"}, {}},
        {R"({"description":"plain","players":{}})",
         echoPong,
         {"ok", "query", "收到 Minecraft 状态和 ping 应答"},
         {{"motd", "plain"}, {"players", "0/0"}}},
    };
    for (const auto& c : cases) {
        // Each case has its own peer, destroyed at the end of the iteration, so the reference to c
        // stays valid for its handler.
        TcpPeer peer(io, [&](asio::ip::tcp::socket s) {
            return javaServer(std::move(s), c.status, c.pong);
        });
        auto o = io.run(newProber(specFor("minecraft-java", peer.port()))
                            .value()
                            ->Probe(Context().withTimeout(2s)));
        expectOutcome(o, c.want);
        EXPECT_EQ(o.Detail ? *o.Detail : core::Detail{}, c.detail) << c.want.note;
    }
    // A server that takes both requests and closes instead of answering.
    const size_t requestBytes = core::minecraft::javaHandshake("127.0.0.1", 1).size() + 2;
    TcpPeer closer(io, [&](asio::ip::tcp::socket s) -> awaitable<void> {
        co_await tw::testing::readExactly(s, requestBytes);
        s.close();
    });
    expectOutcome(io.run(newProber(specFor("minecraft-java", closer.port()))
                             .value()
                             ->Probe(Context().withTimeout(2s))),
                  {"protocol", "query", "Minecraft 状态响应无效"});
}

// The pong is laid out as the id, 8 time bytes copied from the ping, 8 bytes of server GUID, the
// 16-byte magic, a big-endian string length and the string. For "MCPE;Hello" the length bytes are
// 0 and 10. The ping must have at least 9 bytes.
std::vector<uint8_t> rakPong(const std::vector<uint8_t>& ping, const std::string& server,
                             int timeDelta = 0, size_t truncate = 0) {
    std::vector<uint8_t> p = {core::raknet::idUnconnectedPong};
    p.insert(p.end(), ping.begin() + 1, ping.begin() + 9);
    // Index 8 is the last time byte, so a delta of 1 makes the echoed time differ from the one
    // sent.
    p[8] = static_cast<uint8_t>(p[8] + timeDelta);
    for (int i = 0; i < 8; ++i) p.push_back(0x42);
    p.insert(p.end(), core::raknet::offlineMagic.begin(), core::raknet::offlineMagic.end());
    p.push_back(static_cast<uint8_t>(server.size() >> 8));
    p.push_back(static_cast<uint8_t>(server.size()));
    p.insert(p.end(), server.begin(), server.end());
    // Zero means no cut. With an empty string the pong has 1 + 8 + 8 + 16 + 2 = 35 bytes, so 34
    // removes half of the length field.
    if (truncate) p.resize(truncate);
    return p;
}

TEST(GameProbers, MinecraftBedrock) {
    IoThread io;
    // Fields are split at semicolons and read by position: the second is the motd, the fourth the
    // version, and the fifth and sixth the players, "5/10". With two fields the motd is all that
    // can be reported, and the probe still succeeds.
    const std::string server = "MCPE;Hello;100;1.20;5;10;123;World";
    UdpPeer good(io, [&](const std::vector<uint8_t>& ping) {
        return std::vector<std::vector<uint8_t>>{rakPong(ping, server)};
    });
    UdpPeer twoFields(io, [&](const std::vector<uint8_t>& ping) {
        return std::vector<std::vector<uint8_t>>{rakPong(ping, "MCPE;Hello")};
    });
    UdpPeer late(io, [&](const std::vector<uint8_t>& ping) {
        return std::vector<std::vector<uint8_t>>{rakPong(ping, server, 1)};
    });
    UdpPeer tooShort(io, [&](const std::vector<uint8_t>& ping) {
        return std::vector<std::vector<uint8_t>>{rakPong(ping, "", 0, 34)};
    });
    UdpPeer silent(io, [](const auto&) { return std::vector<std::vector<uint8_t>>{}; });
    struct Case {
        unsigned short port;
        ProbeCase want;
        core::Detail detail;
    };
    for (const auto& c : std::vector<Case>{
             {good.port(),
              {"ok", "query", "收到 Bedrock 应答"},
              {{"motd", "Hello"}, {"version", "1.20"}, {"players", "5/10"}}},
             {twoFields.port(), {"ok", "query", "收到 Bedrock 应答"}, {{"motd", "Hello"}}},
             {late.port(), {"protocol", "query", "收到的包不是有效的 RakNet Pong"}, {}},
             {tooShort.port(), {"protocol", "query", "收到的包不是有效的 RakNet Pong"}, {}},
             {silent.port(), {"unknown", "query", "未收到 RakNet 应答，不能据此断定物理丢包"}, {}},
             {closedPort(), {"refused", "query", "目标端口不可达"}, {}},
         }) {
        auto o = io.run(newProber(specFor("minecraft-bedrock", c.port, 300ms))
                            .value()
                            ->Probe(Context().withTimeout(2s)));
        expectOutcome(o, c.want);
        EXPECT_EQ(o.Detail ? *o.Detail : core::Detail{}, c.detail) << c.want.note;
    }
    // The GUID is drawn once and kept while the socket is.
    auto p = newProber(specFor("minecraft-bedrock", good.port())).value();
    // The factory returns the base type, so the cast is needed to reach guid(). The prober stays
    // owned by p.
    auto* bedrock = dynamic_cast<mcBedrock*>(p.get());
    io.run(p->Probe(Context().withTimeout(2s)));
    // Read after the first probe, and compared again after a second one on the same prober.
    const uint64_t guid = bedrock->guid();
    EXPECT_NE(guid, 0u);
    io.run(p->Probe(Context().withTimeout(2s)));
    EXPECT_EQ(bedrock->guid(), guid);
}

}  // namespace
}  // namespace tw::server
