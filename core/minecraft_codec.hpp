// Minecraft: Java Edition server list status and ping as the `minecraft-java` probe speaks it:
// VarInt framing, the packets sent, and the checks and details of the replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outcome.hpp"
#include "core/reply_check.hpp"
#include "core/result.hpp"
#include "core/side.hpp"

namespace tw::core::minecraft {

inline constexpr uint32_t protocolVersion = 767;
inline constexpr uint32_t maxPacketLength = 1048576;
inline constexpr std::size_t maxVarIntBytes = 5;

inline constexpr ErrorKind errVarIntTooLong{"varint too long"};
inline constexpr ErrorKind errBadPacketLength{"bad packet length"};
inline constexpr ErrorKind errBadString{"bad string"};
// The application's run ends when the status text is not JSON.
inline constexpr ErrorKind errStatusNotJson{"status is not JSON"};

// Notes of the send steps, for the prober's own failures.
inline constexpr const char* noteHandshakeNotSent = "无法发送 Minecraft 握手";
inline constexpr const char* noteStatusRequestNotSent = "无法发送状态请求";
inline constexpr const char* notePingNotSent = "无法发送 Minecraft ping";

// Appends v as a VarInt: groups of 7 bits, least significant first, 0x80 on all but the last.
void appendVarInt(std::vector<uint8_t>& out, uint32_t v);
// v as a VarInt in a new buffer.
std::vector<uint8_t> encodeVarInt(uint32_t v);

// A VarInt read from a buffer.
struct VarIntRead {
    enum State {
        done,      // value and next are set
        needMore,  // the bytes ran out before the last group
        tooLong,   // a fifth byte still had the continuation bit
    } state = needMore;
    uint32_t value = 0;    // bits beyond the 32nd are dropped
    std::size_t next = 0;  // offset just after the VarInt
};

// Reads a VarInt of at most 5 bytes starting at `offset`.
VarIntRead decodeVarInt(std::span<const uint8_t> bytes, std::size_t offset);

// A string: VarInt byte length, then the bytes.
std::vector<uint8_t> mcString(std::string_view text);
// A packet: VarInt length of the body, then the body (packet id first).
std::vector<uint8_t> mcPacket(std::span<const uint8_t> body);

// Handshake for the status state: id 0, protocol 767, the host as the user gave it, the port.
std::vector<uint8_t> javaHandshake(std::string_view host, uint16_t port);
// The status request: a packet holding the single byte 0.
std::vector<uint8_t> javaStatusRequest();
// Ping: id 1 and `value` big-endian. The server sends Unix nanoseconds, the application Unix
// microseconds.
std::vector<uint8_t> javaPing(uint64_t value);

// One packet taken from the front of a receive buffer.
struct PacketTake {
    enum State {
        packet,         // body holds the packet, consumed bytes may be removed from the buffer
        needMore,       // incomplete; read more
        badLength,      // announced length outside 1..1048576
        varIntTooLong,  // the length's VarInt is malformed
    } state = needMore;
    std::vector<uint8_t> body;
    std::size_t consumed = 0;
};

// Takes one length-prefixed packet from the front of `buffer`.
PacketTake takePacket(std::span<const uint8_t> buffer);

// The status text inside a status response packet (`body` none: nothing could be read).
// Failures give protocol/query "Minecraft 状态响应无效" (no packet, id other than 0, and on the
// server a body under 2 bytes) or "Minecraft 状态内容无法解析" (the string does not fit). On the
// application a malformed string VarInt is an error that ends the run (errVarIntTooLong);
// the server reports it as an unreadable string.
Result<Checked<std::string>> statusText(const std::optional<std::vector<uint8_t>>& body, Side side);

// The facts of a status JSON document: "version" from version.name, "players" as online/max,
// "motd" from the flattened description when not empty.
// server: text that is not a JSON object gives an empty map; missing or non-numeric player
//   counts are 0.
// app: text that is not JSON fails with errStatusNotJson; "players" only when both are numbers.
Result<Detail> minecraftStatusDetail(std::string_view json, Side side);

// The message of the day of a description value: a text as it is, or an object's "text"
// followed by the texts of its "extra" list, in order; formatting codes are kept.
std::string motdText(const nlohmann::json& value);

// The outcome of the ping step, given the pong packet (`body` none: nothing could be read),
// the value sent, the time since the ping, and the status detail that every outcome carries.
Outcome pongOutcome(const std::optional<std::vector<uint8_t>>& body, uint64_t sent,
                    std::chrono::nanoseconds rtt, DetailPtr detail);

}  // namespace tw::core::minecraft
