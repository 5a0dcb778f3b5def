// The game-server probers against small in-test servers: a Minecraft Java status server that
// answers well or badly, and a Bedrock server answering RakNet pings.
#include <gtest/gtest.h>

#include "app/probe/loop_engine.hpp"
#include "app/testing/local_peers.hpp"
#include "app/testing/loop_runs.hpp"
#include "core/codec_util.hpp"
#include "core/minecraft_codec.hpp"
#include "core/raknet_codec.hpp"

namespace tw::app {
namespace {

using namespace tw::app::testing;
namespace mc = core::minecraft;

// The explicit size keeps zero bytes such as the 0x00 packet id, and the constructor copies, so
// the result outlives the vector.
QByteArray bytesOf(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}
std::vector<std::uint8_t> vectorOf(const QByteArray& b) {
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

// Puts the length-prefixed string after packet id 0x00 and lets mcPacket() frame both. The text is
// not checked, so a test can wrap malformed JSON in a well-formed packet.
QByteArray statusPacket(const std::string& json) {
    std::vector<std::uint8_t> body{0x00};
    const auto s = mc::mcString(json);
    body.insert(body.end(), s.begin(), s.end());
    return bytesOf(mc::mcPacket(body));
}

// Two forms need converting: online written as 3.0 must come out as the 3 of "3/20", and the
// description's nested string and object must flatten to "ABC".
const std::string goodStatus =
    R"({"version":{"name":"1.21","protocol":767},"players":{"online":3.0,"max":20},)"
    R"("description":{"text":"A","extra":["B",{"text":"C"}]}})";

// A Java status server: `onStatus` answers the status request, `onPing` the ping's body.
struct JavaServer {
    // Must be set, as the server calls it without a check; an empty array leaves the request
    // unanswered.
    std::function<QByteArray()> onStatus;
    // May be null: the ping is then recorded but not answered.
    std::function<QByteArray(const std::vector<std::uint8_t>&)> onPing;
    bool closeAfterStatus = false;
    // Bodies without their length prefix, in order of arrival over all connections.
    std::vector<std::vector<std::uint8_t>> packets;
    // The callback holds `this`, so a JavaServer must stay where it was built. As the last member
    // the server is destroyed first, while the functions and the list it uses still exist.
    StreamServer server{[this](QTcpSocket& s, QByteArray& in, int) {
        while (true) {
            auto take = mc::takePacket(vectorOf(in));
            // One read may bring several packets, hence the loop; anything but a whole packet ends
            // it and leaves its bytes in `in`.
            if (take.state != mc::PacketTake::packet) return;
            in.remove(0, static_cast<qsizetype>(take.consumed));
            packets.push_back(take.body);
            // The handshake has id 0x00 too, but with fields after it; a body of exactly one byte
            // marks the status request.
            if (take.body.size() == 1 && take.body[0] == 0x00) {
                s.write(onStatus());
                // disconnectFromHost() still sends what was written, so the client gets the
                // cut-off frame first and then the end of the stream.
                if (closeAfterStatus) s.disconnectFromHost();
            } else if (!take.body.empty() && take.body[0] == 0x01 && onPing) {
                s.write(onPing(take.body));
            }
        }
    }};
};

QByteArray echoPong(const std::vector<std::uint8_t>& ping) {
    return bytesOf(mc::mcPacket(ping));
}

TEST(JavaProbe, StatusAndPing) {
    JavaServer java{[] { return statusPacket(goodStatus); }, echoPong};
    auto run = runEngine(requestFor("minecraft-java", "127.0.0.1", java.server.port()), 2);
    ASSERT_FALSE(run.error) << run.errorText();
    ASSERT_EQ(run.samples.size(), 2u);
    const auto& s = run.last();
    EXPECT_EQ(s.status, "ok");
    EXPECT_EQ(s.note, "收到 Minecraft 状态和 ping 应答");
    EXPECT_TRUE(s.rttMs);
    EXPECT_EQ(detailOf(s, "motd"), "ABC");
    EXPECT_EQ(detailOf(s, "version"), "1.21");
    EXPECT_EQ(detailOf(s, "players"), "3/20");
    EXPECT_EQ(detailOf(s, "address"), "127.0.0.1");
    EXPECT_EQ(java.server.connections(), 2);  // a new connection per probe

    // Handshake (with the host as typed and the port), status request, ping in microseconds.
    ASSERT_EQ(java.packets.size(), 6u);
    // The six packets are three for each probe. The recorded body has lost its length prefix while
    // javaHandshake() returns framed bytes, so the body is framed again before comparing.
    const std::vector<std::uint8_t> handshake = mc::javaHandshake("127.0.0.1", java.server.port());
    EXPECT_EQ(bytesOf(mc::mcPacket(java.packets[0])), bytesOf(handshake));
    EXPECT_EQ(java.packets[1], std::vector<std::uint8_t>{0x00});
    ASSERT_EQ(java.packets[2].size(), 9u);
    const auto sent = core::readBE(java.packets[2].data() + 1, 8);
    // The bounds check the unit: microseconds since 1970 lie between them from 2020 to 2096, while
    // milliseconds (about 1.7e12) fall far below and nanoseconds (about 1.7e18) far above.
    EXPECT_GT(sent, 1'600'000'000'000'000ULL);
    EXPECT_LT(sent, 4'000'000'000'000'000ULL);
}

TEST(JavaProbe, RepliesThatFail) {
    // Flips the lowest bit of the last byte, so id and length stay right and only the returned
    // time differs.
    auto wrongPong = [](const std::vector<std::uint8_t>& ping) {
        auto body = ping;
        body.back() ^= 1;
        return bytesOf(mc::mcPacket(body));
    };
    // Drops a byte before framing, so the frame is consistent and only the pong inside it is too
    // short.
    auto shortPong = [](const std::vector<std::uint8_t>& ping) {
        return bytesOf(mc::mcPacket(std::vector<std::uint8_t>(ping.begin(), ping.end() - 1)));
    };
    struct Case {
        const char* name;
        // The hex replies fail at different depths: "020100" is a two-byte frame with id 1, "0100"
        // holds the id and nothing after it, and "03000541" announces a five-byte string with one
        // byte left.
        std::function<QByteArray()> status;
        std::function<QByteArray(const std::vector<std::uint8_t>&)> ping;
        bool closeAfterStatus;
        const char* note;
        bool hasDetail;
    } cases[] = {
        {"pong with another value", [] { return statusPacket(goodStatus); }, wrongPong, false,
         "Minecraft pong 的时间戳不匹配", true},
        {"pong too short", [] { return statusPacket(goodStatus); }, shortPong, false,
         "没有收到有效的 Minecraft pong", true},
        {"no pong", [] { return statusPacket(goodStatus); }, nullptr, false,
         "没有收到有效的 Minecraft pong", true},
        {"status packet id 1", [] { return QByteArray::fromHex("020100"); }, echoPong, false,
         "Minecraft 状态响应无效", false},
        {"one-byte status", [] { return QByteArray::fromHex("0100"); }, echoPong, false,
         "Minecraft 状态内容无法解析", false},
        {"string longer than the packet", [] { return QByteArray::fromHex("03000541"); }, echoPong,
         false, "Minecraft 状态内容无法解析", false},
        {"closed mid-frame", [] { return statusPacket(goodStatus).left(20); }, echoPong, true,
         "Minecraft 状态响应无效", false},
        {"zero length", [] { return QByteArray::fromHex("00"); }, echoPong, false,
         "Minecraft 状态响应无效", false},
        {"silent", [] { return QByteArray(); }, echoPong, false, "Minecraft 状态响应无效", false},
        {"status JSON that is no object", [] { return statusPacket("[1,2]"); }, echoPong, false,
         "收到 Minecraft 状态和 ping 应答", false},
    };
    for (const auto& c : cases) {
        JavaServer java{c.status, c.ping, c.closeAfterStatus};
        auto run = runEngine(requestFor("minecraft-java", "127.0.0.1", java.server.port(), 300), 1);
        ASSERT_FALSE(run.error) << c.name << ": " << run.errorText();
        ASSERT_EQ(run.samples.size(), 1u) << c.name;
        // Only this note goes with "ok". The row with "[1,2]" has it too: valid JSON without
        // usable details still counts as an answer.
        const bool ok = std::string(c.note) == "收到 Minecraft 状态和 ping 应答";
        EXPECT_EQ(run.last().status, ok ? "ok" : "protocol") << c.name;
        EXPECT_EQ(run.last().note, c.note) << c.name;
        EXPECT_EQ(detailOf(run.last(), "motd") == "ABC", c.hasDetail) << c.name;
        EXPECT_EQ(detailOf(run.last(), "address"), "127.0.0.1") << c.name;
    }
}

TEST(JavaProbe, MalformedRepliesEndTheRun) {
    struct Case {
        const char* name;
        // The top bit of a VarInt byte says that another follows, and five bytes are the most
        // allowed, so five 0xff bytes never end. In the second row the frame is sound, its length
        // 6 covering the id and those five bytes; the failure lies in the string's length.
        QByteArray status;
        const char* error;
    } cases[] = {
        {"length VarInt of five continued bytes", QByteArray(5, '\xff'), "varint"},
        {"string VarInt of five continued bytes", QByteArray::fromHex("0600ffffffffff"), "varint"},
        {"status text that is not JSON", statusPacket("{not json"), "status json"},
    };
    for (const auto& c : cases) {
        JavaServer java{[&] { return c.status; }, echoPong};
        auto run =
            runEngine(requestFor("minecraft-java", "127.0.0.1", java.server.port(), 2000), 1);
        EXPECT_TRUE(run.samples.empty()) << c.name;
        EXPECT_EQ(run.errorText(), c.error) << c.name;
    }
}

TEST(JavaProbe, RefusedPort) {
    StreamServer gone([](QTcpSocket&, QByteArray&, int) {});
    const int port = gone.port();
    auto run = runEngine(requestFor("minecraft-java", "127.0.0.2", port), 1);
    ASSERT_EQ(run.samples.size(), 1u);
    EXPECT_EQ(run.last().status, "refused");
    EXPECT_EQ(run.last().summary.failurePct, 100.0);
}

// The text starts at byte 35, after the id, the time, a fixed eight-byte value, 16 magic bytes and
// a two-byte length. The length counts the whole text, so a pong cut afterwards claims more than
// it holds.
QByteArray pong(std::uint64_t time, const std::string& text) {
    std::vector<std::uint8_t> p{core::raknet::idUnconnectedPong};
    core::appendBE(p, time, 8);
    core::appendBE(p, 0x1122334455667788ULL, 8);
    p.insert(p.end(), core::raknet::offlineMagic.begin(), core::raknet::offlineMagic.end());
    core::appendBE(p, text.size(), 2);
    p.insert(p.end(), text.begin(), text.end());
    return bytesOf(p);
}

std::uint64_t pingTime(const QByteArray& ping) {
    return core::readBE(reinterpret_cast<const std::uint8_t*>(ping.constData()) + 1, 8);
}

TEST(BedrockProbe, PongsAndWhatIsNotOne) {
    struct Case {
        const char* name;
        UdpResponder::Reply answer;
        const char* status;
        const char* note;
    } cases[] = {
        {"pong",
         [](const QByteArray& d) {
             // Of the fields between semicolons the second becomes motd, the fourth version, and
             // the fifth and sixth players, "5/10".
             return std::vector<QByteArray>{pong(pingTime(d), "MCPE;Name;1;1.20;5;10")};
         },
         "ok", "收到 Bedrock 应答"},
        {"pong for another ping, then the pong",
         [](const QByteArray& d) {
             // The foreign pong goes first, so the prober must pass over it and keep waiting to
             // reach "ok".
             return std::vector<QByteArray>{pong(pingTime(d) + 1, "MCPE;X"),
                                            pong(pingTime(d), "MCPE;Name;1;1.20;5;10")};
         },
         "ok", "收到 Bedrock 应答"},
        {"pong for another ping",
         [](const QByteArray& d) {
             return std::vector<QByteArray>{pong(pingTime(d) + 1, "MCPE;X")};
         },
         "protocol", "收到的包不是有效的 RakNet Pong"},
        {"truncated pong",
         [](const QByteArray& d) {
             // The full pong has 35 + 9 = 44 bytes; keeping 40 leaves five of the nine characters
             // announced.
             return std::vector<QByteArray>{pong(pingTime(d), "MCPE;Name").left(40)};
         },
         "protocol", "收到的包不是有效的 RakNet Pong"},
        {"silence", [](const QByteArray&) { return std::vector<QByteArray>{}; }, "unknown",
         "未收到 RakNet 应答，不能据此断定物理丢包"},
    };
    for (const auto& c : cases) {
        UdpResponder server(c.answer);
        std::uint64_t clientId = 0;
        auto run = runEngine(requestFor("minecraft-bedrock", "127.0.0.1", server.port(), 200), 2,
                             {.setup = [&](LoopEngine& e) { clientId = e.clientId(); }});
        ASSERT_EQ(run.samples.size(), 2u) << c.name;
        EXPECT_EQ(run.last().status, c.status) << c.name;
        EXPECT_EQ(run.last().note, c.note) << c.name;
        if (std::string(c.status) == "ok") {
            EXPECT_EQ(detailOf(run.last(), "motd"), "Name");
            EXPECT_EQ(detailOf(run.last(), "version"), "1.20");
            EXPECT_EQ(detailOf(run.last(), "players"), "5/10");
            EXPECT_TRUE(run.last().rttMs);
        }
        // The ping: 33 bytes with the run's client id, the same on every probe.
        ASSERT_EQ(server.received().size(), 2u) << c.name;
        for (const auto& ping : server.received()) {
            ASSERT_EQ(ping.size(), 33);
            // The client id starts at 25, after one id byte, eight of time and 16 of magic.
            EXPECT_EQ(core::readBE(reinterpret_cast<const std::uint8_t*>(ping.constData()) + 25, 8),
                      clientId);
        }
        // Equal times pass, since two pings may fall in the same clock step.
        EXPECT_LE(pingTime(server.received()[0]), pingTime(server.received()[1]));
    }
}

}  // namespace
}  // namespace tw::app
