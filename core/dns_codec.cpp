// DNS query encoding and reply judgement.
#include "core/dns_codec.hpp"

#include "core/codec_util.hpp"

namespace tw::core::dns {

// Builds the query datagram, then turns the datagrams that come back, or the end of the waiting,
// into an Outcome. Datagrams go through offer until one yields an outcome; if none does, end gives
// the verdict. The two share invalidSeen_, which offer sets on the application side and end reads.
Result<std::vector<uint8_t>> queryMessage(uint16_t id, std::string_view name) {
    std::vector<uint8_t> msg;
    msg.reserve(headerSize + name.size() + 6);
    appendBE(msg, id, 2);
    appendBE(msg, 0x0100, 2);  // recursion desired
    appendBE(msg, 1, 2);       // one question
    appendBE(msg, 0, 6);       // no answer, authority or additional records
    std::size_t start = 0;
    // For "a.b" start goes 0, 2, 4 and the loop ends; a trailing dot costs one more pass with an
    // empty label.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = name.substr(start, dot - start);
        if (label.size() > maxLabel) return Error::of(errLabelTooLong);
        // A zero length byte ends a name on the wire, so writing an empty label would cut the name
        // short.
        if (!label.empty()) {
            msg.push_back(static_cast<uint8_t>(label.size()));
            msg.insert(msg.end(), label.begin(), label.end());
        }
        start = dot + 1;
    }
    msg.push_back(0);
    appendBE(msg, 1, 2);  // QTYPE A
    appendBE(msg, 1, 2);  // QCLASS IN
    return msg;
}

Outcome queryNotBuilt() {
    return outcomeOf(status::error, kind::query, "无法构造 DNS 查询");
}

std::optional<Outcome> ReplyWait::offer(std::span<const uint8_t> d, std::chrono::nanoseconds rtt) {
    // The length check comes first because the id and flag reads below need bytes 0 to 2.
    if (d.size() < headerSize) {
        if (side_ == Side::server) return outcomeOf(status::protocol, kind::query, "DNS 应答太短");
        invalidSeen_ = true;
        return std::nullopt;
    }
    // Checked before the response bit, so a datagram with another id cannot set invalidSeen_.
    if (readBE(d.data(), 2) != id_) return std::nullopt;
    if (d[2] & 0x80) return okOutcome(kind::query, "收到 DNS 应答", rtt);
    if (side_ == Side::server)
        return outcomeOf(status::protocol, kind::query, "收到的包不是 DNS 应答");
    invalidSeen_ = true;
    return std::nullopt;
}

Outcome ReplyWait::end(WaitEnd why) const {
    if (why == WaitEnd::stopped) return outcomeOf(status::unknown, kind::query, "已停止");
    // A malformed datagram outranks a refusal, but not a stop.
    if (invalidSeen_) return outcomeOf(status::protocol, kind::query, "收到的包不是 DNS 应答");
    if (why == WaitEnd::refused) return outcomeOf(status::refused, kind::query, "DNS 端口不可达");
    return outcomeOf(status::unknown, kind::query, "没有收到 DNS 应答，不能据此断定物理丢包");
}

}  // namespace tw::core::dns
