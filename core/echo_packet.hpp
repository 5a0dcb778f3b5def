// The echo packet: the one wire format of requests to a reflector and its replies, over UDP (one
// packet per datagram) and TCP (packets back to back).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tw::core::echo {

inline constexpr std::size_t headerSize = 62;
inline constexpr std::size_t tokenOffset = 28;
inline constexpr std::size_t tokenLen = 32;
inline constexpr std::size_t payloadLenOff = 60;
inline constexpr std::size_t maxPayloadSize = 2048;
inline constexpr std::size_t maxPacketSize = headerSize + maxPayloadSize;
inline constexpr uint8_t protocolVer = 1;
inline constexpr uint8_t typeRequest = 1;
inline constexpr uint8_t typeReply = 2;
inline constexpr std::array<uint8_t, 4> magic = {'T', 'W', '0', '1'};

inline constexpr ErrorKind errShortPacket{"packet shorter than header"};
inline constexpr ErrorKind errBadMagic{"bad magic"};
inline constexpr ErrorKind errBadVersion{"unsupported version"};
inline constexpr ErrorKind errBadType{"unsupported type"};
inline constexpr ErrorKind errBadPayloadLen{"payload length out of range"};
inline constexpr ErrorKind errTrailingBytes{"trailing bytes after payload"};

using TokenField = std::array<uint8_t, tokenLen>;

struct Packet {
    uint8_t Version = 0;
    uint8_t Type = 0;
    uint8_t Flags = 0;
    uint32_t Sequence = 0;
    uint64_t ClientSendUnixNano = 0;
    uint64_t ServerUnixNano = 0;
    TokenField Token{};
    std::vector<uint8_t> Payload;
};

// A decoded packet whose payload still lives in the buffer it was read from; the reflector's hot
// paths use it to answer without copying.
struct PacketView {
    uint8_t Version = 0;
    uint8_t Type = 0;
    uint8_t Flags = 0;
    uint32_t Sequence = 0;
    uint64_t ClientSendUnixNano = 0;
    uint64_t ServerUnixNano = 0;
    std::span<const uint8_t, tokenLen> Token;
    std::span<const uint8_t> Payload;
};

// Encodes the packet into a new buffer of exactly headerSize + payload bytes.
Result<std::vector<uint8_t>> Marshal(const Packet& p);

// Decodes one complete packet that fills the whole input; the payload is copied.
Result<Packet> ParsePacket(std::span<const uint8_t> data);

// The same checks as ParsePacket, without copying the payload. The view borrows `data`.
Result<PacketView> parseView(std::span<const uint8_t> data);

// Writes the reply to `request` (type 2, server time set, everything else repeated) into `out`,
// which must hold at least headerSize + payload bytes. Returns the number of bytes written.
std::size_t encodeReply(const PacketView& request, uint64_t serverUnixNano,
                        std::span<uint8_t> out);

// The 32-byte token field for a textual echo token: its UTF-8 bytes, zero-padded.
Result<TokenField> tokenBytes(std::string_view token);

// Little-endian helpers used by the codecs.
inline uint16_t readLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t readLE32(const uint8_t* p);
uint64_t readLE64(const uint8_t* p);

}  // namespace tw::core::echo
