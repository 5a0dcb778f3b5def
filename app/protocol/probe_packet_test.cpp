// The application's echo codec: byte layout shared with the reflector, its own error texts, and
// the token field.
#include "app/protocol/probe_packet.hpp"

#include <gtest/gtest.h>

#include "core/echo_packet.hpp"

namespace tw::app {
namespace {

// Turns text into bytes so that it can be compared directly with encoded vectors.
std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

// The timestamp has eight different bytes, so a wrong byte order or offset can't go unnoticed.
// Version and type keep their default of 1.
ProbePacket request(std::uint32_t seq, std::size_t payload) {
    ProbePacket p;
    p.sequence = seq;
    p.clientSendUnixNano = 0x0102030405060708ULL;
    p.token = encodeToken("abc");
    p.payload.assign(payload, 0);
    return p;
}

TEST(ProbePacket, EncodesTheSharedLayout) {
    // 16909060 is 0x01020304, so its little-endian bytes are 4, 3, 2, 1. A payload of 66 after the
    // 62-byte header gives the 128 bytes checked below.
    auto p = request(16909060, 66);
    p.serverUnixNano = 42;
    const auto bytes = encode(p);
    ASSERT_EQ(bytes.size(), 128u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TW01");
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 1);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12)),
              (std::vector<std::uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(core::echo::readLE64(bytes.data() + 12), 0x0102030405060708ULL);
    EXPECT_EQ(core::echo::readLE64(bytes.data() + 20), 42u);
    // The token starts at offset 28, so "abc" fills 28 to 30 and offset 31 is the first padding
    // byte.
    EXPECT_EQ(bytes[28], 'a');
    EXPECT_EQ(bytes[31], 0);
    EXPECT_EQ(core::echo::readLE16(bytes.data() + 60), 66);
    // The reflector's own decoder reads what the application writes, and the other way round.
    auto shared = core::echo::ParsePacket(bytes);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->Sequence, 16909060u);
    // The comparison covers every field, including the padded token and the payload.
    EXPECT_EQ(decode(bytes), p);
}

TEST(ProbePacket, EncodeRefusals) {
    auto shortToken = request(1, 0);
    // Leaves 31 bytes, one short of what encode requires.
    shortToken.token.pop_back();
    // One byte over the limit. The last expectation of this test covers the other side: 2048 bytes
    // are accepted and give 62 + 2048 = 2110.
    auto bigPayload = request(1, 2049);
    struct Case {
        ProbePacket packet;
        const char* error;
    } cases[] = {{shortToken, "token must be 32 bytes"}, {bigPayload, "payload too large"}};
    for (const auto& c : cases) {
        try {
            encode(c.packet);
            // Reached only when encode did not throw, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.error;
        } catch (const ProbePacketException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    EXPECT_EQ(encode(request(1, 2048)).size(), 2110u);
}

TEST(ProbePacket, DecodeErrorsInOrder) {
    // A valid packet without payload, exactly 62 bytes long. The broken packets are made from
    // copies of it.
    const auto good = encode(request(7, 0));
    // Changes one byte of a copy. Offset 4 is the version, 5 the type, and 60 the low byte of the
    // payload length.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    auto longer = good;
    longer.push_back(0);
    // Announces 100 payload bytes but carries 99, so 161 bytes are present where 162 are wanted.
    auto announces100 = with(60, 100);
    announces100.resize(62 + 99);
    // The buffer is resized to match the announced 2049 bytes, leaving the payload limit as the
    // only rule broken.
    auto tooBig = good;
    tooBig[60] = 0x01;
    tooBig[61] = 0x08;  // 2049
    tooBig.resize(62 + 2049);
    // Two faults in one packet: the expected "bad magic" shows that the magic is checked before
    // the version.
    auto badMagicAndVersion = with(4, 9);
    badMagicAndVersion[1] = 'X';
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 61), "packet shorter than header"},
        {with(0, 't'), "bad magic"},
        {with(4, 2), "unsupported version 2"},
        {with(5, 3), "unsupported type 3"},
        {with(5, 0), "unsupported type 0"},
        {tooBig, "payload too large"},
        {longer, "length mismatch: have 63, want 62"},
        {announces100, "length mismatch: have 161, want 162"},
        {badMagicAndVersion, "bad magic"},
    };
    for (const auto& c : cases) {
        try {
            decode(c.bytes);
            ADD_FAILURE() << c.error;
        } catch (const ProbePacketException& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
    // A reply with a non-zero reserved byte and flags decodes.
    auto reply = with(5, 2);
    reply[6] = 5;
    reply[7] = 9;
    EXPECT_EQ(decode(reply).type, 2);
}

TEST(ProbePacket, TokenField) {
    auto abc = encodeToken("abc");
    ASSERT_EQ(abc.size(), 32u);
    EXPECT_EQ((std::vector<std::uint8_t>(abc.begin(), abc.begin() + 3)), bytesOf("abc"));
    // Three token bytes and 29 zeros make up the 32.
    EXPECT_EQ(std::count(abc.begin() + 3, abc.end(), 0), 29);
    EXPECT_EQ(encodeToken(""), std::vector<std::uint8_t>(32, 0));
    const std::string ascii32(32, 'k');
    // A token that fills the field exactly is accepted, with no room kept for a terminator.
    EXPECT_EQ(encodeToken(ascii32), bytesOf(ascii32));
    // Eleven Chinese characters are 33 bytes of UTF-8.
    std::string chinese;
    // The limit counts bytes, not characters: ten of these would still fit, at 30 bytes.
    for (int i = 0; i < 11; ++i) chinese += "口";
    try {
        encodeToken(chinese);
        ADD_FAILURE();
    } catch (const ProbePacketException& e) {
        EXPECT_EQ(e.message(), "口令最长 32 字节");
    }
}

}  // namespace
}  // namespace tw::app
