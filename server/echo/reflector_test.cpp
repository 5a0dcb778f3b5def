// The reflector's decisions and counting rules, served in-process on loopback sockets.
#include "server/echo/reflector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "tests/e2e/support/echo_client.hpp"

namespace tw::server::echo {
namespace {

pkt::Packet request(uint32_t seq, const std::string& token = "", uint8_t type = pkt::typeRequest) {
    pkt::Packet p{
        .Version = 1, .Type = type, .Flags = 9, .Sequence = seq, .ClientSendUnixNano = 77};
    p.Token = pkt::tokenBytes(token).value();
    p.Payload = {1, 2, 3};
    return p;
}

TEST(Reflector, HandlePacketDecisions) {
    Server s;
    s.Token = pkt::tokenBytes("tok").value();
    s.Required = true;
    auto reply = s.HandlePacket(123, request(1, "tok"));
    ASSERT_TRUE(reply);
    auto back = pkt::ParsePacket(*reply).value();
    EXPECT_EQ(back.Type, pkt::typeReply);
    EXPECT_EQ(back.Flags, 9);
    EXPECT_EQ(back.Sequence, 1u);
    EXPECT_EQ(back.ClientSendUnixNano, 77u);
    EXPECT_EQ(back.ServerUnixNano, 123u);
    EXPECT_EQ(back.Payload, (std::vector<uint8_t>{1, 2, 3}));

    EXPECT_FALSE(s.HandlePacket(1, request(2, "tok2")));
    EXPECT_FALSE(s.HandlePacket(1, request(3, "tok", pkt::typeReply)));
    auto v2 = request(4, "tok");
    v2.Version = 2;
    EXPECT_FALSE(s.HandlePacket(1, v2));
    auto huge = request(5, "tok");
    huge.Payload.assign(2049, 0);
    EXPECT_FALSE(s.HandlePacket(1, huge));
    const auto st = s.stats();
    // One answer and four refusals, for token, type, version and payload size, so requests equal
    // replies plus rejections.
    EXPECT_EQ(st.requests, 5u);
    EXPECT_EQ(st.replies, 1u);
    EXPECT_EQ(st.rejected, 4u);

    Server open;  // without a configured token every token field is accepted
    EXPECT_TRUE(open.HandlePacket(1, request(6, "anything")));
}

// How a test serves UDP: as a task on a shared event loop, or on a thread of its own as the
// server does.
enum class UdpServing { loop, thread };

std::string servingName(const testing::TestParamInfo<UdpServing>& info) {
    return info.param == UdpServing::loop ? "Loop" : "Thread";
}

// Starts serving the socket; `done` is set when the serving ends.
std::thread serveUdp(UdpServing how, Server& server, std::shared_ptr<asio::ip::udp::socket> udp,
                     std::function<void()> done) {
    if (how == UdpServing::loop) {
        asio::co_spawn(udp->get_executor(), server.ServeUDP(udp),
                       [done](std::exception_ptr) { done(); });
        return {};
    }
    return std::thread([&server, udp, done] {
        server.ServeUDPBlocking(std::move(*udp));
        done();
    });
}

class ServedReflector : public testing::TestWithParam<UdpServing> {
  protected:
    void SetUp() override {
        udp = std::make_shared<asio::ip::udp::socket>(asio::make_strand(ctx));
        udp->open(asio::ip::udp::v4());
        udp->bind({asio::ip::make_address("127.0.0.1"), 0});
        udpPort = udp->local_endpoint().port();
        tcp = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(ctx));
        tcp->open(asio::ip::tcp::v4());
        tcp->bind({asio::ip::make_address("127.0.0.1"), 0});
        tcp->listen();
        udpThread = serveUdp(GetParam(), server, udp, [this] { udpDone.set_value(); });
        asio::co_spawn(tcp->get_executor(), server.ServeTCP(tcp),
                       [this](std::exception_ptr) { tcpDone.set_value(); });
        runner = std::thread([this] { ctx.run(); });
    }
    void TearDown() override {
        server.Close();
        if (udpThread.joinable()) udpThread.join();
        ctx.stop();
        runner.join();
    }

    asio::io_context ctx;
    Server server;
    std::shared_ptr<asio::ip::udp::socket> udp;
    unsigned short udpPort = 0;
    std::shared_ptr<asio::ip::tcp::acceptor> tcp;
    std::promise<void> udpDone, tcpDone;
    std::thread runner, udpThread;
};

TEST_P(ServedReflector, CountsAndClose) {
    e2e::UdpClient u("127.0.0.1", udpPort);
    u.send(e2e::echoRequest(1));
    u.send(std::vector<uint8_t>(10, 0));                 // malformed
    u.send(e2e::echoRequest(2, "", 0, pkt::typeReply));  // never answered
    u.send(e2e::echoRequest(3));
    ASSERT_TRUE(u.receive());
    ASSERT_TRUE(u.receive());

    {
        e2e::TcpClient t("127.0.0.1", tcp->local_endpoint().port());
        t.send(e2e::echoRequest(4));
        ASSERT_TRUE(t.receive(pkt::headerSize));
        auto bad = e2e::echoRequest(5);
        bad[1] = 'X';  // framing error: ends the connection, counts nothing
        t.send(bad);
        EXPECT_TRUE(t.closedByPeer());
    }
    const auto st = server.stats();
    EXPECT_EQ(st.requests, 5u);
    EXPECT_EQ(st.replies, 3u);
    EXPECT_EQ(st.rejected, 2u);

    server.Close();
    EXPECT_EQ(udpDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(tcpDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_P(ServedReflector, IdleUdpServingEndsAtClose) {
    // Nothing has arrived: a thread is still in its blocking receive when Close() comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Close();
    EXPECT_EQ(udpDone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(server.stats().requests, 0u);  // the wake-up is not taken for a datagram
}

INSTANTIATE_TEST_SUITE_P(Serving, ServedReflector,
                         testing::Values(UdpServing::loop, UdpServing::thread), servingName);

class ReflectorUdp : public testing::TestWithParam<UdpServing> {};

// Datagrams already queued when the loop starts, more than one batch of them, are all answered
// and in the order they were sent, without waiting for any later arrival.
TEST_P(ReflectorUdp, QueuedBurstIsAnsweredWholeAndInOrder) {
    asio::io_context ctx;
    auto udp = std::make_shared<asio::ip::udp::socket>(asio::make_strand(ctx));
    udp->open(asio::ip::udp::v4());
    udp->bind({asio::ip::make_address("127.0.0.1"), 0});
    e2e::UdpClient u("127.0.0.1", udp->local_endpoint().port());
    constexpr uint32_t burst = 101;
    for (uint32_t seq = 1; seq <= burst; ++seq) u.send(e2e::echoRequest(seq));

    Server server;
    std::thread serving = serveUdp(GetParam(), server, udp, [] {});
    std::thread runner([&ctx] { ctx.run(); });
    uint32_t answered = 0;
    while (answered < burst) {
        auto reply = u.receive();
        if (!reply) break;
        EXPECT_EQ(pkt::readLE32(reply->data() + 8), answered + 1);
        ++answered;
    }
    EXPECT_EQ(answered, burst);
    EXPECT_EQ(server.stats().replies, burst);
    server.Close();
    if (serving.joinable()) serving.join();
    runner.join();
}

INSTANTIATE_TEST_SUITE_P(Serving, ReflectorUdp,
                         testing::Values(UdpServing::loop, UdpServing::thread), servingName);

}  // namespace
}  // namespace tw::server::echo
