// Minecraft Java status exchange: framing, packets and reply checks.
#include "core/minecraft_codec.hpp"

#include <cmath>
#include <limits>

#include "core/codec_util.hpp"

namespace tw::core::minecraft {

// Builds and checks the messages of a Minecraft Java status exchange on plain byte buffers,
// without touching a socket. Outgoing messages are a body that starts with a packet id, to which
// mcPacket adds the length prefix. Incoming bytes go through takePacket, which cuts off one body;
// statusText then extracts the JSON text, minecraftStatusDetail picks the details out of it, and
// pongOutcome compares the echoed value with the one sent. Where the server and the app differ in
// strictness or wording, Side selects the rule.
void appendVarInt(std::vector<uint8_t>& out, uint32_t v) {
    // Seven bits go into each byte, lowest group first, and the high bit says that more follow:
    // 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> encodeVarInt(uint32_t v) {
    std::vector<uint8_t> out;
    appendVarInt(out, v);
    return out;
}

// If the input ends before a final byte, the state stays as constructed and value may hold a
// partial number, so callers must test state before using value or next.
VarIntRead decodeVarInt(std::span<const uint8_t> bytes, std::size_t offset) {
    VarIntRead r;
    for (std::size_t i = 0; i < maxVarIntBytes; ++i) {
        if (offset + i >= bytes.size()) return r;
        const uint8_t b = bytes[offset + i];
        // Widened so the shift happens in 64 bits; bits that end up above the low 32 are dropped
        // by the cast, not reported.
        r.value |= static_cast<uint32_t>(static_cast<uint64_t>(b & 0x7F) << (7 * i));
        if (!(b & 0x80)) {
            r.state = VarIntRead::done;
            r.next = offset + i + 1;
            return r;
        }
    }
    // Every permitted byte asked for another one, so more input cannot help, unlike when the bytes
    // run out.
    r.state = VarIntRead::tooLong;
    r.value = 0;
    return r;
}

std::vector<uint8_t> mcString(std::string_view text) {
    std::vector<uint8_t> out;
    // The length counts bytes, not characters, so non-ASCII text has a larger prefix than its
    // visible length.
    appendVarInt(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::vector<uint8_t> mcPacket(std::span<const uint8_t> body) {
    std::vector<uint8_t> out;
    out.reserve(body.size() + maxVarIntBytes);
    appendVarInt(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> javaHandshake(std::string_view host, uint16_t port) {
    std::vector<uint8_t> body{0x00};
    appendVarInt(body, protocolVersion);
    const auto s = mcString(host);
    body.insert(body.end(), s.begin(), s.end());
    // The port is two bytes, high byte first, unlike the variable-length numbers around it: 25565
    // is sent as 0x63 0xDD.
    appendBE(body, port, 2);
    appendVarInt(body, 1);  // next state: status
    return mcPacket(body);
}

std::vector<uint8_t> javaStatusRequest() {
    const uint8_t body[] = {0x00};
    return mcPacket(body);
}

std::vector<uint8_t> javaPing(uint64_t value) {
    std::vector<uint8_t> body{0x01};
    appendBE(body, value, 8);
    return mcPacket(body);
}

// Takes at most one packet from the front of the buffer. While it is incomplete, the caller keeps
// all bytes and calls again with more added; after a packet, consumed covers prefix and body and
// is the amount to drop.
PacketTake takePacket(std::span<const uint8_t> buffer) {
    PacketTake t;
    const VarIntRead len = decodeVarInt(buffer, 0);
    if (len.state == VarIntRead::tooLong) {
        t.state = PacketTake::varIntTooLong;
        return t;
    }
    if (len.state == VarIntRead::needMore) return t;
    // Checked before waiting for the body, so an impossible length fails at once. Zero is refused
    // because a body needs at least its packet id.
    if (len.value < 1 || len.value > maxPacketLength) {
        t.state = PacketTake::badLength;
        return t;
    }
    // Written as a subtraction because next never exceeds the buffer size, so it cannot wrap.
    if (buffer.size() - len.next < len.value) return t;
    t.state = PacketTake::packet;
    t.body.assign(buffer.begin() + static_cast<std::ptrdiff_t>(len.next),
                  buffer.begin() + static_cast<std::ptrdiff_t>(len.next + len.value));
    t.consumed = len.next + len.value;
    return t;
}

Result<Checked<std::string>> statusText(const std::optional<std::vector<uint8_t>>& body,
                                        Side side) {
    using C = Checked<std::string>;
    // A body of only the id byte is thus an invalid response for the server, while the app goes on
    // and finds its content unreadable.
    const std::size_t minBody = side == Side::server ? 2 : 1;
    if (!body || body->size() < minBody || (*body)[0] != 0x00)
        return C::reject(outcomeOf(status::protocol, kind::query, "Minecraft 状态响应无效"));
    const C unreadable =
        C::reject(outcomeOf(status::protocol, kind::query, "Minecraft 状态内容无法解析"));
    const VarIntRead len = decodeVarInt(*body, 1);
    if (len.state == VarIntRead::tooLong && side == Side::app) return Error::of(errVarIntTooLong);
    if (len.state != VarIntRead::done) return unreadable;
    // A length that reads as negative in 32-bit signed arithmetic never fits either.
    if (len.value > body->size() - len.next) return unreadable;
    // Bytes after the announced text are ignored.
    return C::accept(utf8Lossy(std::span(*body).subspan(len.next, len.value)));
}

namespace {

// A JSON number as a whole number, cut toward zero and kept within 64 bits.
std::int64_t wholeNumber(const nlohmann::json& v, Side side) {
    // A double is exact only up to 2^53, so the app reads integers directly: 9007199254740993
    // stays intact here but becomes 9007199254740992 on the server's path.
    if (side == Side::app && v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    // The server reads every number as a double first.
    const double d = std::trunc(v.get<double>());
    // As a double this limit rounds to 2^63, the first value that no longer fits, hence >=.
    // Converting an out-of-range double would be undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

}  // namespace

Result<Detail> minecraftStatusDetail(std::string_view text, Side side) {
    Detail detail;
    // With exceptions turned off, malformed text yields a discarded value, which is an error for
    // the app and an empty detail for the server.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        if (side == Side::app) return Error::of(errStatusNotJson);
        return detail;
    }
    if (!doc.is_object()) return detail;
    if (auto v = doc.find("version"); v != doc.end() && v->is_object()) {
        if (auto name = v->find("name"); name != v->end() && name->is_string())
            detail["version"] = name->get<std::string>();
    }
    if (auto p = doc.find("players"); p != doc.end() && p->is_object()) {
        auto number = [&](const char* key) -> std::optional<std::int64_t> {
            auto n = p->find(key);
            if (n == p->end() || !n->is_number()) return std::nullopt;
            return wholeNumber(*n, side);
        };
        const auto online = number("online");
        const auto max = number("max");
        // With only "online": 5 present, the server writes "5/0", whereas the app leaves players
        // out unless both numbers exist.
        if (side == Side::server) {
            detail["players"] =
                std::to_string(online.value_or(0)) + "/" + std::to_string(max.value_or(0));
        } else if (online && max) {
            detail["players"] = std::to_string(*online) + "/" + std::to_string(*max);
        }
    }
    if (auto d = doc.find("description"); d != doc.end()) {
        std::string motd = motdText(*d);
        if (!motd.empty()) detail["motd"] = std::move(motd);
    }
    return detail;
}

std::string motdText(const nlohmann::json& value) {
    // Walked with an explicit stack: a server controls the nesting depth of "extra".
    std::string out;
    std::vector<const nlohmann::json*> todo{&value};
    while (!todo.empty()) {
        const nlohmann::json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            out += v->get_ref<const std::string&>();
            continue;
        }
        // Numbers, null and bare arrays add no text; an array is followed only as the "extra" of
        // an object.
        if (!v->is_object()) continue;
        if (auto t = v->find("text"); t != v->end() && t->is_string())
            out += t->get_ref<const std::string&>();
        if (auto e = v->find("extra"); e != v->end() && e->is_array()) {
            // Pushed in reverse so the first child is popped first, each with its own children
            // before its next sibling. Text "a" with extra "b", {"text": "c", "extra": ["d"]}, "e"
            // gives "abcde".
            for (auto it = e->rbegin(); it != e->rend(); ++it) todo.push_back(&*it);
        }
    }
    return out;
}

Outcome pongOutcome(const std::optional<std::vector<uint8_t>>& body, uint64_t sent,
                    std::chrono::nanoseconds rtt, DetailPtr detail) {
    // Nine bytes are the id plus the eight-byte value, so this test also keeps the read below in
    // bounds.
    if (!body || body->size() != 9 || (*body)[0] != 0x01)
        return outcomeOf(status::protocol, kind::query, "没有收到有效的 Minecraft pong",
                         std::move(detail));
    if (readBE(body->data() + 1, 8) != sent)
        return outcomeOf(status::protocol, kind::query, "Minecraft pong 的时间戳不匹配",
                         std::move(detail));
    return okOutcome(kind::query, "收到 Minecraft 状态和 ping 应答", rtt, std::move(detail));
}

}  // namespace tw::core::minecraft
