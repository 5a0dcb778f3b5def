// RakNet unconnected ping and pong as the `minecraft-bedrock` probe speaks them, and the
// judgement of the datagrams that come back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/outcome.hpp"
#include "core/reply_check.hpp"

namespace tw::core::raknet {

inline constexpr uint8_t idUnconnectedPing = 0x01;
inline constexpr uint8_t idUnconnectedPong = 0x1C;
inline constexpr std::size_t pingSize = 33;
inline constexpr std::size_t pongHeaderSize = 35;
inline constexpr std::array<uint8_t, 16> offlineMagic = {
    0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

// The 33-byte unconnected ping. `time` is Unix nanoseconds on the server and Unix microseconds
// in the application; the pong must echo it.
std::array<uint8_t, pingSize> unconnectedPing(uint64_t time, uint64_t clientGuid);

// The facts of a pong that answers the ping carrying `time`, or none when the datagram is not
// such a pong. From the server string's ";"-separated fields (counted from 0): "motd" = field 1,
// "version" = field 3, "players" = field 4 + "/" + field 5, each when present.
std::optional<Detail> parseRakPong(std::span<const uint8_t> datagram, uint64_t time);

// Judges the datagrams read while waiting for the pong to the ping carrying `time`.
class PongWait {
  public:
    // A wait for the pong to the ping carrying `time`.
    explicit PongWait(uint64_t time) : time_(time) {}

    // One datagram, `rtt` after the ping was sent: the ok outcome for the matching pong, or none
    // to keep reading (anything else, a late pong included, is remembered as invalid).
    std::optional<Outcome> offer(std::span<const uint8_t> datagram, std::chrono::nanoseconds rtt);

    // The outcome when the wait ends without the pong.
    Outcome end(WaitEnd why) const;

    // Whether a datagram other than the matching pong was seen.
    bool invalidSeen() const { return invalidSeen_; }

  private:
    uint64_t time_;
    bool invalidSeen_ = false;
};

}  // namespace tw::core::raknet
