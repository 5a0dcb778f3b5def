// The application's echo codec over the shared packet layout.
#include "app/protocol/probe_packet.hpp"

#include <algorithm>

#include "core/echo_packet.hpp"

namespace tw::app {

namespace echo = core::echo;

// Sizes are checked before the wire packet is filled in. The version and type are passed on
// unchecked, so whether they are acceptable is left to Marshal.
std::vector<std::uint8_t> encode(const ProbePacket& packet) {
    // Must come before the copy into the wire token, which writes as many bytes as the packet's
    // token holds.
    if (packet.token.size() != echo::tokenLen) throw ProbePacketException("token must be 32 bytes");
    if (packet.payload.size() > echo::maxPayloadSize)
        throw ProbePacketException("payload too large");
    // ProbePacket has no field for flags, so a packet that is decoded and encoded again loses any
    // it arrived with.
    echo::Packet wire{.Version = packet.version,
                      .Type = packet.type,
                      .Flags = 0,
                      .Sequence = packet.sequence,
                      .ClientSendUnixNano = packet.clientSendUnixNano,
                      .ServerUnixNano = packet.serverUnixNano,
                      .Token = {},
                      .Payload = packet.payload};
    std::copy(packet.token.begin(), packet.token.end(), wire.Token.begin());
    auto bytes = echo::Marshal(wire);
    if (!bytes) throw ProbePacketException(bytes.error().message());
    return std::move(bytes).value();
}

// Token and payload are copied out of the parsed view, so the returned packet does not depend on
// the input bytes staying alive.
ProbePacket decode(std::span<const std::uint8_t> bytes) {
    auto view = echo::parseView(bytes);
    if (!view) {
        const core::Error& e = view.error();
        // The shared decoder checks in the same order; only the texts are the application's.
        if (e.is(echo::errShortPacket) && bytes.size() < echo::headerSize)
            throw ProbePacketException("packet shorter than header");
        if (e.is(echo::errBadMagic)) throw ProbePacketException("bad magic");
        // Reading bytes[4], and bytes[5] below, relies on input shorter than the header having
        // been refused above.
        if (e.is(echo::errBadVersion))
            throw ProbePacketException("unsupported version " + std::to_string(bytes[4]));
        if (e.is(echo::errBadType))
            throw ProbePacketException("unsupported type " + std::to_string(bytes[5]));
        if (e.is(echo::errBadPayloadLen)) throw ProbePacketException("payload too large");
        // Reached with too few bytes as well as too many. With a 62-byte header and an announced
        // payload of 100, the wanted length is 162.
        const std::size_t want =
            echo::headerSize + echo::readLE16(bytes.data() + echo::payloadLenOff);
        throw ProbePacketException("length mismatch: have " + std::to_string(bytes.size()) +
                                   ", want " + std::to_string(want));
    }
    ProbePacket p;
    p.version = view->Version;
    p.type = view->Type;
    p.sequence = view->Sequence;
    p.clientSendUnixNano = view->ClientSendUnixNano;
    p.serverUnixNano = view->ServerUnixNano;
    p.token.assign(view->Token.begin(), view->Token.end());
    p.payload.assign(view->Payload.begin(), view->Payload.end());
    return p;
}

// The shared helper does the padding and refuses a token that is too long; here its refusal
// becomes the application's message.
std::vector<std::uint8_t> encodeToken(std::string_view text) {
    auto field = echo::tokenBytes(text);
    if (!field) throw ProbePacketException("口令最长 32 字节");
    return {field->begin(), field->end()};
}

}  // namespace tw::app
