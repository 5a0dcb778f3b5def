// Byte-level checks of the echo packet codec.
#include "core/echo_packet.hpp"

#include <gtest/gtest.h>

namespace tw::core::echo {
namespace {

// Checks the codec on whole encoded packets. The helper builds a valid packet with Marshal, and
// the decoding tests then alter its bytes at fixed offsets or change its length, so that each
// rejected input breaks one rule. The remaining tests cover the round trip, the payload limit,
// replies written in place and into a separate buffer, and token padding.
std::vector<uint8_t> header(uint16_t payloadLen, uint8_t type = typeRequest) {
    Packet p{.Version = 1, .Type = type};
    p.Payload.assign(payloadLen, 0xAB);
    auto bytes = Marshal(p);
    return bytes.value();
}

TEST(EchoPacket, RoundTripKeepsEveryFieldAndLayout) {
    // 16909060 is 0x01020304, four different bytes, so the wire order 4, 3, 2, 1 checked below
    // proves that the low byte goes first.
    Packet p{.Version = 1, .Type = typeReply, .Flags = 7, .Sequence = 16909060,
             .ClientSendUnixNano = 0x1122334455667788ULL, .ServerUnixNano = 99};
    p.Token = tokenBytes("secret").value();
    p.Payload = {1, 2, 3};
    auto bytes = Marshal(p);
    ASSERT_TRUE(bytes.ok());
    // 62 header bytes plus 3 of payload.
    ASSERT_EQ(bytes->size(), 65u);
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 4),
              (std::vector<uint8_t>{'T', 'W', '0', '1'}));
    EXPECT_EQ((*bytes)[7], 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes->begin() + 8, bytes->begin() + 12),
              (std::vector<uint8_t>{4, 3, 2, 1}));
    // The payload length 3 is stored low byte first in bytes 60 and 61.
    EXPECT_EQ((*bytes)[60], 3);
    EXPECT_EQ((*bytes)[61], 0);

    auto back = ParsePacket(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Version, 1);
    EXPECT_EQ(back->Type, typeReply);
    EXPECT_EQ(back->Flags, 7);
    EXPECT_EQ(back->Sequence, 16909060u);
    EXPECT_EQ(back->ClientSendUnixNano, 0x1122334455667788ULL);
    EXPECT_EQ(back->ServerUnixNano, 99u);
    EXPECT_EQ(back->Token, p.Token);
    EXPECT_EQ(back->Payload, p.Payload);
}

TEST(EchoPacket, DecodeErrorsInOrder) {
    // Kind and text are compared separately because errShortPacket comes with two texts: the plain
    // one for an incomplete header, and one with byte counts for an incomplete payload.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const ErrorKind* kind;
        const char* text;
    };
    // A payload of 100 makes 162 bytes in full, so dropping one leaves the 161 named in the
    // expected message.
    auto shortBy1 = header(100);
    shortBy1.pop_back();
    auto longBy1 = header(100);
    longBy1.push_back(0);
    auto badMagic = header(0);
    // Lowercase letters show that the magic is compared byte for byte, with case counting.
    badMagic[0] = 't';
    badMagic[1] = 'w';
    auto badVersion = header(0);
    badVersion[4] = 2;
    auto badType = header(0);
    badType[5] = 3;
    auto short61 = header(0);
    short61.pop_back();
    auto bigLen = header(0);
    bigLen[60] = 0x01;
    bigLen[61] = 0x08;  // 2049
    // All 2049 payload bytes are supplied, so the packet is complete and only the limit of 2048
    // can reject it.
    bigLen.resize(62 + 2049);
    std::vector<Case> cases = {
        {"61 bytes", short61, &errShortPacket, "packet shorter than header"},
        {"payload short", shortBy1, &errShortPacket,
         "packet shorter than header: need 162 bytes, have 161"},
        {"payload long", longBy1, &errTrailingBytes, "trailing bytes after payload"},
        {"magic", badMagic, &errBadMagic, "bad magic"},
        {"version", badVersion, &errBadVersion, "unsupported version"},
        {"type", badType, &errBadType, "unsupported type"},
        {"length", bigLen, &errBadPayloadLen, "payload length out of range"},
    };
    for (const auto& c : cases) {
        auto r = ParsePacket(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_TRUE(r.error().is(*c.kind)) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST(EchoPacket, AcceptsEmptyPayloadRepliesAndReservedByte) {
    auto bytes = header(0, typeReply);
    // Marshal writes 0 here, so another value has to be set by hand to show that parsing does not
    // look at it.
    bytes[7] = 0xFF;
    auto r = ParsePacket(bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Payload.empty());
    EXPECT_EQ(r->Type, typeReply);
}

TEST(EchoPacket, MarshalPayloadBounds) {
    Packet p{.Version = 1, .Type = 1};
    // The largest allowed payload gives 62 + 2048 = 2110 bytes; one more byte must fail.
    p.Payload.assign(2048, 0);
    EXPECT_EQ(Marshal(p)->size(), 2110u);
    p.Payload.push_back(0);
    auto r = Marshal(p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(errBadPayloadLen));
}

TEST(EchoPacket, ReplyRepeatsRequestInPlaceAndApart) {
    Packet p{.Version = 1, .Type = typeRequest, .Flags = 3, .Sequence = 42,
             .ClientSendUnixNano = 1234};
    p.Token = tokenBytes("tok").value();
    p.Payload = {9, 8, 7, 6};
    auto req = Marshal(p).value();
    auto view = parseView(req).value();
    std::vector<uint8_t> out(2110);
    const auto n = encodeReply(view, 555, out);
    ASSERT_EQ(n, req.size());
    // Only the first n bytes are parsed, since the unused rest of the 2110-byte buffer would count
    // as trailing bytes.
    auto reply = ParsePacket(std::span(out.data(), n)).value();
    EXPECT_EQ(reply.Type, typeReply);
    EXPECT_EQ(reply.ServerUnixNano, 555u);
    EXPECT_EQ(reply.Payload, p.Payload);
    EXPECT_EQ(reply.Token, p.Token);

    auto inPlace = req;
    // The view must be taken from the copy, not from req: only then does encodeReply find the
    // payload already in place and skip moving it.
    auto v2 = parseView(inPlace).value();
    encodeReply(v2, 555, inPlace);
    // Both ways of replying must give identical bytes, so overwriting the request has damaged
    // neither token nor payload.
    EXPECT_EQ(inPlace, std::vector<uint8_t>(out.begin(), out.begin() + n));
}

TEST(EchoPacket, TokenBytes) {
    auto abc = tokenBytes("abc").value();
    EXPECT_EQ(abc[0], 0x61);
    EXPECT_EQ(abc[2], 0x63);
    for (size_t i = 3; i < 32; ++i) EXPECT_EQ(abc[i], 0);
    EXPECT_EQ(tokenBytes("").value(), TokenField{});
    // 32 bytes is the boundary: the last byte is still text, with no padding, and 33 bytes are
    // refused rather than cut.
    const std::string full(32, 'x');
    EXPECT_EQ(tokenBytes(full).value()[31], 'x');
    auto tooLong = tokenBytes(std::string(33, 'x'));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message(), "token longer than 32 bytes");
}

}  // namespace
}  // namespace tw::core::echo
