// RakNet unconnected ping bytes, pong parsing, and the verdicts of the wait for the pong.
#include "core/raknet_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::core::raknet {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Checks the ping byte for byte, then pong parsing, then the verdicts of a wait. This helper
// builds a well-formed pong with the given time and server string, and the tests damage copies of
// it one property at a time, so a rejection points to a single check.
Bytes pong(uint64_t time, std::string_view server) {
    Bytes b = {idUnconnectedPong};
    // Shifts from 56 down to 0 write the time with its highest byte first, as the parser reads it.
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(time >> (8 * i)));
    for (int i = 0; i < 8; ++i) b.push_back(0xA0 + i);  // server GUID
    b.insert(b.end(), offlineMagic.begin(), offlineMagic.end());
    b.push_back(static_cast<uint8_t>(server.size() >> 8));
    b.push_back(static_cast<uint8_t>(server.size()));
    b.insert(b.end(), server.begin(), server.end());
    return b;
}

TEST(RakNetPing, Bytes) {
    const auto ping = unconnectedPing(0x0102030405060708, 0xF1F2F3F4F5F6F7F8);
    const Bytes want = {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0xFF,
                        0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12,
                        0x34, 0x56, 0x78, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
    EXPECT_EQ(Bytes(ping.begin(), ping.end()), want);
}

TEST(RakNetPong, Parse) {
    const uint64_t t = 1718000000123456789ULL;
    // The magic fills bytes 17 to 32, so flipping a bit at index 20 spoils it and leaves time and
    // length intact.
    Bytes badMagic = pong(t, "MCPE;x");
    badMagic[20] ^= 1;
    Bytes otherId = pong(t, "MCPE;x");
    otherId[0] = 0x1D;
    // The length field still says 10 while only nine string bytes remain.
    Bytes cut = pong(t, "MCPE;Hello");
    cut.pop_back();
    Bytes invalidUtf8 = pong(t, "MCPE;A\xFF;");
    // An empty string leaves the bare 35-byte header, which is valid; removing one byte makes it
    // too short to read the length.
    Bytes short34 = pong(t, "");
    short34.pop_back();
    Bytes trailing = pong(t, "MCPE;Hi");
    trailing.push_back('!');
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<Detail> want;
    };
    const Case cases[] = {
        {"all fields", pong(t, "MCPE;Hello;100;1.20;5;10;123;World;Survival"),
         Detail{{"motd", "Hello"}, {"version", "1.20"}, {"players", "5/10"}}},
        {"two fields", pong(t, "MCPE;Hello"), Detail{{"motd", "Hello"}}},
        {"four fields", pong(t, "MCPE;Hi;1;1.21"), Detail{{"motd", "Hi"}, {"version", "1.21"}}},
        {"empty string", pong(t, ""), Detail{}},
        {"bytes after the string", trailing, Detail{{"motd", "Hi"}}},
        {"malformed utf-8", invalidUtf8, Detail{{"motd", "A\uFFFD"}}},
        {"other time", pong(t + 1, "MCPE;Hello"), std::nullopt},
        {"bad magic", badMagic, std::nullopt},
        {"other id", otherId, std::nullopt},
        {"string cut short", cut, std::nullopt},
        {"34 bytes", short34, std::nullopt},
    };
    // An empty map and none are different results: a pong with an empty string is still an answer,
    // merely one without facts.
    for (const auto& c : cases) EXPECT_EQ(parseRakPong(c.datagram, t), c.want) << c.name;
}

TEST(RakNetPong, Wait) {
    const uint64_t t = 42;
    PongWait good(t);
    auto ok = good.offer(pong(t, "MCPE;Hello;1;1.20;5;10"), 8ms);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, status::ok);
    EXPECT_EQ(ok->Kind, kind::query);
    EXPECT_EQ(ok->Note, "收到 Bedrock 应答");
    EXPECT_TRUE(ok->HasRtt);
    EXPECT_EQ(ok->Rtt, 8ms);
    EXPECT_EQ(ok->detail("players"), "5/10");

    // A late pong to an earlier ping is not this probe's answer; silence after it is protocol.
    PongWait late(t);
    // Besides being refused, this datagram leaves its mark on the object, which the cases below
    // rely on.
    EXPECT_FALSE(late.offer(pong(t - 1, "MCPE;Hello"), 1ms));
    struct Case {
        bool sawInvalid;
        WaitEnd why;
        const char* status;
        const char* note;
    };
    const Case cases[] = {
        {true, WaitEnd::silent, "protocol", "收到的包不是有效的 RakNet Pong"},
        {true, WaitEnd::refused, "protocol", "收到的包不是有效的 RakNet Pong"},
        {true, WaitEnd::stopped, "unknown", "已停止"},
        {false, WaitEnd::refused, "refused", "目标端口不可达"},
        {false, WaitEnd::silent, "unknown", "未收到 RakNet 应答，不能据此断定物理丢包"},
        {false, WaitEnd::stopped, "unknown", "已停止"},
    };
    for (const auto& c : cases) {
        // Ending a wait does not change it, so one marked object serves all the cases that saw an
        // invalid datagram, while the others start fresh. The table fixes the priority: stopped
        // first, then invalid, then refused, then silence.
        const Outcome o = (c.sawInvalid ? late : PongWait(t)).end(c.why);
        EXPECT_EQ(o.Status, c.status) << c.note;
        EXPECT_EQ(o.Kind, kind::query);
        EXPECT_EQ(o.Note, c.note);
        // A wait that ends without its pong has no round trip to report.
        EXPECT_FALSE(o.HasRtt);
    }
}

}  // namespace
}  // namespace tw::core::raknet
