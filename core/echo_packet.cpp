// Encoding and decoding of the echo packet.
#include "core/echo_packet.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace tw::core::echo {

// Turns packets into a 62-byte little-endian header followed by the payload, and back again.
// Marshal and encodeReply both lay out the header through writeHeader, so requests and replies
// share one layout. ParsePacket relies on parseView for its checks, then copies the borrowed token
// and payload into a Packet that owns them. To answer a request, parse a view and pass it to
// encodeReply while the received buffer is still alive. No state is kept between calls.
uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t readLE64(const uint8_t* p) {
    // The low half comes first: bytes 88 77 66 55 44 33 22 11 give 0x1122334455667788. The upper
    // half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(readLE32(p)) | static_cast<uint64_t>(readLE32(p + 4)) << 32;
}

namespace {

void writeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void writeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void writeLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills all 62 header bytes and checks nothing: the caller provides the room and a payload length
// that fits 16 bits.
void writeHeader(uint8_t* out, uint8_t version, uint8_t type, uint8_t flags, uint32_t seq,
                 uint64_t clientNano, uint64_t serverNano, const uint8_t* token,
                 uint16_t payloadLen) {
    std::memcpy(out, magic.data(), magic.size());
    out[4] = version;
    out[5] = type;
    out[6] = flags;
    out[7] = 0;
    writeLE32(out + 8, seq);
    writeLE64(out + 12, clientNano);
    writeLE64(out + 20, serverNano);
    // When a reply overwrites its own request, source and destination are the same bytes, which
    // memcpy does not allow.
    std::memmove(out + tokenOffset, token, tokenLen);
    writeLE16(out + payloadLenOff, payloadLen);
}

}  // namespace

Result<std::vector<uint8_t>> Marshal(const Packet& p) {
    // Has to precede the narrowing to 16 bits below. Version and Type are not checked, so a packet
    // can encode here and still be refused by parseView.
    if (p.Payload.size() > maxPayloadSize) return Error::of(errBadPayloadLen);
    std::vector<uint8_t> out(headerSize + p.Payload.size());
    writeHeader(out.data(), p.Version, p.Type, p.Flags, p.Sequence, p.ClientSendUnixNano,
                p.ServerUnixNano, p.Token.data(), static_cast<uint16_t>(p.Payload.size()));
    std::copy(p.Payload.begin(), p.Payload.end(), out.begin() + headerSize);
    return out;
}

Result<PacketView> parseView(std::span<const uint8_t> data) {
    // Comes first because the fixed offsets read below, up to the length field at 60 and 61, need
    // a full header.
    if (data.size() < headerSize) return Error::of(errShortPacket);
    if (!std::equal(magic.begin(), magic.end(), data.begin())) return Error::of(errBadMagic);
    if (data[4] != protocolVer) return Error::of(errBadVersion);
    if (data[5] != typeRequest && data[5] != typeReply) return Error::of(errBadType);
    const std::size_t payloadLen = readLE16(data.data() + payloadLenOff);
    if (payloadLen > maxPayloadSize) return Error::of(errBadPayloadLen);
    // The fit must be exact: a payload length of 100 needs 162 bytes, so 161 is a short packet and
    // 163 has trailing bytes. Packets lying back to back must therefore be passed one at a time.
    const std::size_t need = headerSize + payloadLen;
    if (data.size() < need) {
        return Error::wrapping(errShortPacket, std::string(errShortPacket.text) + ": need " +
                                                   std::to_string(need) + " bytes, have " +
                                                   std::to_string(data.size()));
    }
    if (data.size() > need) return Error::of(errTrailingBytes);
    // The numbers are copied out, which lets encodeReply overwrite the buffer they came from. Byte
    // 7 is ignored, whatever it holds.
    PacketView v{.Version = data[4],
                 .Type = data[5],
                 .Flags = data[6],
                 .Sequence = readLE32(data.data() + 8),
                 .ClientSendUnixNano = readLE64(data.data() + 12),
                 .ServerUnixNano = readLE64(data.data() + 20),
                 .Token = data.subspan<tokenOffset, tokenLen>(),
                 .Payload = data.subspan(headerSize, payloadLen)};
    return v;
}

Result<Packet> ParsePacket(std::span<const uint8_t> data) {
    auto view = parseView(data);
    if (!view) return view.error();
    Packet p;
    p.Version = view->Version;
    p.Type = view->Type;
    p.Flags = view->Flags;
    p.Sequence = view->Sequence;
    p.ClientSendUnixNano = view->ClientSendUnixNano;
    p.ServerUnixNano = view->ServerUnixNano;
    std::copy(view->Token.begin(), view->Token.end(), p.Token.begin());
    p.Payload.assign(view->Payload.begin(), view->Payload.end());
    return p;
}

std::size_t encodeReply(const PacketView& request, uint64_t serverUnixNano,
                        std::span<uint8_t> out) {
    // A view from parseView has at most 2048 payload bytes, so maxPacketSize, 2110 bytes, is
    // enough room for its reply.
    const std::size_t size = headerSize + request.Payload.size();
    writeHeader(out.data(), request.Version, typeReply, request.Flags, request.Sequence,
                request.ClientSendUnixNano, serverUnixNano, request.Token.data(),
                static_cast<uint16_t>(request.Payload.size()));
    // The payload may already sit at the same place when replying in the request's own buffer.
    if (out.data() + headerSize != request.Payload.data()) {
        std::memmove(out.data() + headerSize, request.Payload.data(), request.Payload.size());
    }
    return size;
}

Result<TokenField> tokenBytes(std::string_view token) {
    // Starting from zeros gives the padding: "abc" becomes 61 62 63 and 29 zero bytes. A token of
    // exactly 32 bytes fills the field and leaves no terminator.
    TokenField out{};
    if (token.size() > tokenLen) {
        return Error("token longer than " + std::to_string(tokenLen) + " bytes");
    }
    std::memcpy(out.data(), token.data(), token.size());
    return out;
}

}  // namespace tw::core::echo
