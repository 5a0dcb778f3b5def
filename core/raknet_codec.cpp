// RakNet unconnected ping encoding and pong parsing.
#include "core/raknet_codec.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "core/codec_util.hpp"
#include "core/text.hpp"

namespace tw::core::raknet {

// Builds the RakNet ping and judges what comes back. The time placed in the ping is the key to the
// exchange: parsing accepts only a pong that echoes it, and the wait turns the first such pong
// into an ok outcome. Anything else sets a flag that later decides how an unanswered wait is
// reported.
std::array<uint8_t, pingSize> unconnectedPing(uint64_t time, uint64_t clientGuid) {
    std::vector<uint8_t> v{idUnconnectedPing};
    v.reserve(pingSize);
    appendBE(v, time, 8);
    v.insert(v.end(), offlineMagic.begin(), offlineMagic.end());
    appendBE(v, clientGuid, 8);
    std::array<uint8_t, pingSize> out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

std::optional<Detail> parseRakPong(std::span<const uint8_t> d, uint64_t time) {
    // This size check must come first, since the reads below use fixed offsets: time at 1, magic
    // at 17, string length at 33.
    if (d.size() < pongHeaderSize || d[0] != idUnconnectedPong) return std::nullopt;
    if (readBE(d.data() + 1, 8) != time) return std::nullopt;
    if (!std::equal(offlineMagic.begin(), offlineMagic.end(), d.begin() + 17)) return std::nullopt;
    const auto length = static_cast<std::size_t>(readBE(d.data() + 33, 2));
    // Bytes beyond the announced string are allowed; a shorter datagram is refused.
    if (d.size() < pongHeaderSize + length) return std::nullopt;
    const std::string text = utf8Lossy(d.subspan(pongHeaderSize, length));
    const auto fields = split(text, ';');
    Detail detail;
    if (fields.size() >= 2) detail["motd"] = std::string(fields[1]);
    if (fields.size() >= 4) detail["version"] = std::string(fields[3]);
    if (fields.size() >= 6)
        detail["players"] = std::string(fields[4]) + "/" + std::string(fields[5]);
    return detail;
}

std::optional<Outcome> PongWait::offer(std::span<const uint8_t> datagram,
                                       std::chrono::nanoseconds rtt) {
    auto detail = parseRakPong(datagram, time_);
    if (!detail) {
        invalidSeen_ = true;
        return std::nullopt;
    }
    return okOutcome(kind::query, "收到 Bedrock 应答", rtt,
                     std::make_shared<const Detail>(std::move(*detail)));
}

Outcome PongWait::end(WaitEnd why) const {
    if (why == WaitEnd::stopped) return outcomeOf(status::unknown, kind::query, "已停止");
    // Checked before refused, so a wrong reply outweighs a later port error; only stopping ranks
    // higher.
    if (invalidSeen_)
        return outcomeOf(status::protocol, kind::query, "收到的包不是有效的 RakNet Pong");
    if (why == WaitEnd::refused) return outcomeOf(status::refused, kind::query, "目标端口不可达");
    return outcomeOf(status::unknown, kind::query, "未收到 RakNet 应答，不能据此断定物理丢包");
}

}  // namespace tw::core::raknet
