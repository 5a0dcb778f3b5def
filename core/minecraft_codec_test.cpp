// Minecraft Java framing, the packets sent, and the checks and details of the replies.
#include "core/minecraft_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw::core::minecraft {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Pins the Minecraft codec to exact bytes and fixed texts, from the smallest piece upwards:
// VarInts first, then packets built and taken apart, then the status text, its JSON facts and the
// verdict on the pong. Most tests run a table of cases through one function, naming the failing
// case in the message. Where server and application differ, the table holds the side or an
// expectation for each, so a change to one side's rules shows up without touching the other's.
// This helper turns literal text into the byte vector that the packet comparisons need.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Encoding and decoding share one table, so each value is checked in both directions. For 25565
// the low seven bits are 0x5D, sent as 0xDD; shifting by 7 leaves 199, whose low bits 0x47 go out
// as 0xC7; the last group is 1.
TEST(MinecraftVarInt, EncodeAndDecode) {
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {255, {0xFF, 0x01}},
        {767, {0xFF, 0x05}},
        {25565, {0xDD, 0xC7, 0x01}},
        {2147483647, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeVarInt(c.value), c.bytes) << c.value;
        // The surrounding bytes prove that decoding starts at the given offset and stops at the
        // last group. With 0xAA in front, a three-byte VarInt must give next = 4, the index of
        // 0xBB.
        Bytes framed = {0xAA};
        framed.insert(framed.end(), c.bytes.begin(), c.bytes.end());
        framed.push_back(0xBB);
        const VarIntRead r = decodeVarInt(framed, 1);
        EXPECT_EQ(r.state, VarIntRead::done) << c.value;
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.next, 1 + c.bytes.size());
    }
}

TEST(MinecraftVarInt, Malformed) {
    // The sixth byte would end the number, but the limit is reached at the fifth, whose
    // continuation bit is still set. Running out of bytes earlier is a different state, because
    // more input may still complete the value.
    EXPECT_EQ(decodeVarInt(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0).state,
              VarIntRead::tooLong);
    EXPECT_EQ(decodeVarInt(Bytes{0x80, 0x80}, 0).state, VarIntRead::needMore);
    EXPECT_EQ(decodeVarInt(Bytes{}, 0).state, VarIntRead::needMore);
    // A fifth byte's bits beyond the 32nd are dropped.
    const VarIntRead r = decodeVarInt(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0);
    // Four groups fill 28 bits, so only the low four bits of the fifth byte fit. 0x7F therefore
    // counts as 0x0F and the result equals the largest 32-bit value.
    EXPECT_EQ(r.state, VarIntRead::done);
    EXPECT_EQ(r.value, 0xFFFFFFFFu);
}

TEST(MinecraftPackets, Bytes) {
    // The expected body is id 0, protocol 767 as FF 05, and the host length 10. The host bytes,
    // the port 25565 as big-endian 63 DD and the next state 1 follow.
    Bytes handshake = {0x00, 0xFF, 0x05, 0x0A};
    const Bytes host = bytesOf("mc.example");
    handshake.insert(handshake.end(), host.begin(), host.end());
    handshake.insert(handshake.end(), {0x63, 0xDD, 0x01});
    // The size is taken before the insertion, so the prefix counts the body alone: 4 + 10 + 3 =
    // 17. One byte is enough for it because 17 is below 128.
    handshake.insert(handshake.begin(), static_cast<uint8_t>(handshake.size()));
    EXPECT_EQ(javaHandshake("mc.example", 25565), handshake);

    EXPECT_EQ(javaStatusRequest(), (Bytes{0x01, 0x00}));
    EXPECT_EQ(javaPing(0x0102030405060708),
              (Bytes{0x09, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    // The string length counts bytes, not characters: one accented letter is two bytes in UTF-8.
    EXPECT_EQ(mcString("é"), (Bytes{0x02, 0xC3, 0xA9}));

    // A body over 127 bytes takes a two-byte length.
    const Bytes big(300, 0x42);
    // 300 has low bits 44, sent as 0xAC with the continuation bit, and 2 remains, so the packet is
    // 2 + 300 bytes.
    const Bytes framed = mcPacket(big);
    ASSERT_EQ(framed.size(), 302u);
    EXPECT_EQ(framed[0], 0xAC);
    EXPECT_EQ(framed[1], 0x02);
}

// Separates input that may still become a packet from input that never can. In the first case the
// length 2 plus its own one byte gives consumed = 3, leaving the byte behind it for the next
// packet. Every other state must leave body empty and consumed at 0.
TEST(MinecraftPackets, Take) {
    // A header announcing exactly the maximum, with one body byte, must ask for more rather than
    // be refused. One more than the maximum is refused from the length alone, before any body
    // arrives.
    Bytes maxHeader = encodeVarInt(maxPacketLength);
    maxHeader.push_back(0x00);
    struct Case {
        const char* name;
        Bytes buffer;
        PacketTake::State state;
        Bytes body;
        size_t consumed;
    };
    const Case cases[] = {
        {"whole with more behind", {0x02, 0x00, 0x07, 0x01}, PacketTake::packet, {0x00, 0x07}, 3},
        {"body incomplete", {0x03, 0x00, 0x07}, PacketTake::needMore, {}, 0},
        {"length incomplete", {0x80}, PacketTake::needMore, {}, 0},
        {"empty buffer", {}, PacketTake::needMore, {}, 0},
        {"zero length", {0x00, 0x00}, PacketTake::badLength, {}, 0},
        {"over a MiB", encodeVarInt(maxPacketLength + 1), PacketTake::badLength, {}, 0},
        {"a MiB is allowed", maxHeader, PacketTake::needMore, {}, 0},
        {"varint too long", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, PacketTake::varIntTooLong, {}, 0},
    };
    for (const auto& c : cases) {
        const PacketTake t = takePacket(c.buffer);
        EXPECT_EQ(t.state, c.state) << c.name;
        EXPECT_EQ(t.body, c.body) << c.name;
        EXPECT_EQ(t.consumed, c.consumed) << c.name;
    }
}

// Covers which of the two notes a bad reply gets. A lone id byte is an invalid response to the
// server, which wants two bytes, but an unreadable string to the application.
TEST(MinecraftStatus, Text) {
    const char* invalid = "Minecraft 状态响应无效";
    const char* unreadable = "Minecraft 状态内容无法解析";
    Bytes good = {0x00, 0x02, '{', '}', 0x99};  // bytes after the string are ignored
    Bytes badUtf8 = {0x00, 0x03, 'a', 0xFF, 'b'};
    struct Case {
        const char* name;
        Side side;
        std::optional<Bytes> body;
        std::optional<std::string> text;  // accepted text, else the note below
        const char* note;
    };
    const Case cases[] = {
        {"server ok", Side::server, good, "{}", nullptr},
        {"app ok", Side::app, good, "{}", nullptr},
        {"nothing read", Side::server, std::nullopt, {}, invalid},
        {"app nothing read", Side::app, std::nullopt, {}, invalid},
        {"other id", Side::server, Bytes{0x01, 0x00}, {}, invalid},
        {"app other id", Side::app, Bytes{0x01, 0x00}, {}, invalid},
        {"server one byte", Side::server, Bytes{0x00}, {}, invalid},
        {"app one byte", Side::app, Bytes{0x00}, {}, unreadable},
        {"length past end", Side::server, Bytes{0x00, 0x05, 'a'}, {}, unreadable},
        {"app length past end", Side::app, Bytes{0x00, 0x05, 'a'}, {}, unreadable},
        {"huge length", Side::app, Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, {}, unreadable},
        {"server long varint",
         Side::server,
         Bytes{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         {},
         unreadable},
        {"malformed utf-8 replaced", Side::server, badUtf8, "a\uFFFDb", nullptr},
    };
    for (const auto& c : cases) {
        auto got = statusText(c.body, c.side);
        ASSERT_TRUE(got) << c.name;
        // The outer result says whether judging the reply worked at all; the inner one says
        // whether the reply was accepted. This must hold before value is dereferenced below.
        ASSERT_EQ(got->ok(), c.text.has_value()) << c.name;
        if (c.text) {
            EXPECT_EQ(*got->value, *c.text) << c.name;
        } else {
            EXPECT_EQ(got->failure.Status, status::protocol) << c.name;
            EXPECT_EQ(got->failure.Kind, kind::query) << c.name;
            EXPECT_EQ(got->failure.Note, c.note) << c.name;
        }
    }
    // The same bytes that give the server an ordinary protocol failure make the whole call fail on
    // the application side.
    auto raised = statusText(Bytes{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, Side::app);
    ASSERT_FALSE(raised);
    EXPECT_TRUE(raised.error().is(errVarIntTooLong));
}

// Each document carries separate expectations for the two sides, which differ only where player
// counts are missing or not numbers. Fractions are cut towards zero (-2.5 gives -2) and 1e30 is
// held at the largest signed 64-bit value. An empty version name is kept, while an empty
// description adds no key.
TEST(MinecraftStatus, Detail) {
    struct Case {
        const char* json;
        Detail server, app;
    };
    const Case cases[] = {
        {R"({"description":"Hello §aworld","version":{"name":"1.21","protocol":767},
             "players":{"online":3,"max":20}})",
         {{"motd", "Hello §aworld"}, {"version", "1.21"}, {"players", "3/20"}},
         {{"motd", "Hello §aworld"}, {"version", "1.21"}, {"players", "3/20"}}},
        {R"({"description":{"text":"A","extra":["B",{"text":"C"},7,{"extra":[{"text":"D"}]}]},
             "bold":true})",
         {{"motd", "ABCD"}},
         {{"motd", "ABCD"}}},
        {R"({"players":{}})", {{"players", "0/0"}}, {}},
        {R"({"players":{"online":3.9,"max":"20"}})", {{"players", "3/0"}}, {}},
        {R"({"players":{"online":3.0,"max":20.7}})", {{"players", "3/20"}}, {{"players", "3/20"}}},
        {R"({"players":{"online":-2.5,"max":1e30}})",
         {{"players", "-2/9223372036854775807"}},
         {{"players", "-2/9223372036854775807"}}},
        {R"({"players":[1,2],"version":{"name":7},"description":{"text":""}})", {}, {}},
        {R"({"version":"1.21","description":{"text":5,"extra":"x"}})", {}, {}},
        {R"({"version":{"name":""}})", {{"version", ""}}, {{"version", ""}}},
        {R"(["not", "an object"])", {}, {}},
    };
    for (const auto& c : cases) {
        auto server = minecraftStatusDetail(c.json, Side::server);
        ASSERT_TRUE(server) << c.json;
        EXPECT_EQ(*server, c.server) << c.json;
        auto app = minecraftStatusDetail(c.json, Side::app);
        ASSERT_TRUE(app) << c.json;
        EXPECT_EQ(*app, c.app) << c.json;
    }

    // Broken text is no failure for the server, which just has no facts to report, but it is an
    // error for the application.
    auto serverBroken = minecraftStatusDetail("{not json", Side::server);
    ASSERT_TRUE(serverBroken);
    EXPECT_TRUE(serverBroken->empty());
    auto appBroken = minecraftStatusDetail("{not json", Side::app);
    ASSERT_FALSE(appBroken);
    EXPECT_TRUE(appBroken.error().is(errStatusNotJson));
}

TEST(MinecraftStatus, DeeplyNestedDescriptionDoesNotExhaustTheStack) {
    // A server decides how deep "extra" goes; a status packet can hold about 90,000 levels.
    const int depth = 90000;
    // Every level opens an object and a list, so the closing loop must add the same number of "]}"
    // pairs. The final brace closes the outer document.
    std::string json = R"({"description":)";
    for (int i = 0; i < depth; ++i) json += R"({"text":"x","extra":[)";
    json += R"("y")";
    for (int i = 0; i < depth; ++i) json += "]}";
    json += "}";
    auto detail = minecraftStatusDetail(json, Side::server);
    ASSERT_TRUE(detail);
    // The texts must come out from the outermost level inwards: 90000 times x, then the innermost
    // y. Handling each level by a recursive call could overflow the stack before this line is
    // reached.
    EXPECT_EQ(detail->at("motd"), std::string(depth, 'x') + "y");
}

TEST(MinecraftPong, Outcome) {
    const uint64_t sent = 0x1122334455667788;
    const auto detail = std::make_shared<const Detail>(Detail{{"motd", "m"}});
    // A valid pong is exactly nine bytes: id 1 and the eight bytes of the sent value, big-endian.
    // Each variant breaks one property, and only a wrong time in an otherwise well-formed pong
    // earns the timestamp note.
    Bytes pong = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    Bytes otherTime = pong;
    otherTime[8] = 0x89;
    Bytes tooLong = pong;
    tooLong.push_back(0);
    Bytes otherId = pong;
    otherId[0] = 0x02;
    struct Case {
        const char* name;
        std::optional<Bytes> body;
        const char* status;
        const char* note;
    };
    const Case cases[] = {
        {"match", pong, "ok", "收到 Minecraft 状态和 ping 应答"},
        {"other time", otherTime, "protocol", "Minecraft pong 的时间戳不匹配"},
        {"ten bytes", tooLong, "protocol", "没有收到有效的 Minecraft pong"},
        {"other id", otherId, "protocol", "没有收到有效的 Minecraft pong"},
        {"nothing read", std::nullopt, "protocol", "没有收到有效的 Minecraft pong"},
    };
    for (const auto& c : cases) {
        // The same 4 ms is passed every time, so the check on HasRtt shows that failed outcomes
        // drop the measured time.
        const Outcome o = pongOutcome(c.body, sent, 4ms, detail);
        EXPECT_EQ(o.Status, c.status) << c.name;
        EXPECT_EQ(o.Kind, kind::query) << c.name;
        EXPECT_EQ(o.Note, c.note) << c.name;
        EXPECT_EQ(o.detail("motd"), "m") << c.name;  // every outcome carries the status facts
        EXPECT_EQ(o.HasRtt, o.Status == "ok") << c.name;
        if (o.HasRtt) {
            EXPECT_EQ(o.Rtt, 4ms);
        }
    }
}

}  // namespace
}  // namespace tw::core::minecraft
