// The application's echo packet codec: the requests it sends to a reflector and the replies it
// reads, on the shared wire layout, with the application's own error texts.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tw::app {

// An echo packet could not be built or read; the text is for logs and tests, never for users,
// except the token length message.
class ProbePacketException : public std::runtime_error {
  public:
    explicit ProbePacketException(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

struct ProbePacket {
    std::uint8_t version = 1;
    std::uint8_t type = 1;
    std::uint32_t sequence = 0;
    std::uint64_t clientSendUnixNano = 0;
    std::uint64_t serverUnixNano = 0;
    std::vector<std::uint8_t> token;  // exactly 32 bytes to be encodable
    std::vector<std::uint8_t> payload;

    bool operator==(const ProbePacket&) const = default;
};

// 62 + payload bytes; flags and the reserved byte are 0. Throws "token must be 32 bytes" and
// "payload too large".
std::vector<std::uint8_t> encode(const ProbePacket& packet);

// One whole packet; throws with "packet shorter than header", "bad magic",
// "unsupported version N", "unsupported type N", "payload too large" or
// "length mismatch: have N, want M".
ProbePacket decode(std::span<const std::uint8_t> bytes);

// The 32-byte token field for a typed token: its UTF-8 bytes, zero-padded. Throws
// "口令最长 32 字节" for a longer token.
std::vector<std::uint8_t> encodeToken(std::string_view text);

}  // namespace tw::app
