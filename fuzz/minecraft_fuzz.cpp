// A Java server's reply bytes: VarInt framing round trips, packets taken from a buffer never
// reach past it, and the status text and ping answer are judged without trusting any length.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/minecraft_codec.hpp"
#include "fuzz/check.hpp"

using namespace tw::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);

    auto v = minecraft::decodeVarInt(in, 0);
    if (v.state == minecraft::VarIntRead::done) {
        TW_FUZZ_CHECK(v.next >= 1 && v.next <= minecraft::maxVarIntBytes && v.next <= size);
        const auto enc = minecraft::encodeVarInt(v.value);
        auto again = minecraft::decodeVarInt(enc, 0);
        TW_FUZZ_CHECK(again.state == minecraft::VarIntRead::done && again.value == v.value &&
                      again.next == enc.size());
        // The shortest form is what the reader was given, unless it was padded or its fifth
        // byte carried bits beyond the 32nd, which the reader drops.
        if (enc.size() == v.next && (v.next < 5 || data[4] <= 0x0F))
            TW_FUZZ_CHECK(std::equal(enc.begin(), enc.end(), data));
    } else if (v.state == minecraft::VarIntRead::needMore) {
        TW_FUZZ_CHECK(size < minecraft::maxVarIntBytes);
    }

    auto take = minecraft::takePacket(in);
    if (take.state == minecraft::PacketTake::packet) {
        TW_FUZZ_CHECK(take.consumed <= size && take.body.size() < take.consumed);
        TW_FUZZ_CHECK(!take.body.empty() && take.body.size() <= minecraft::maxPacketLength);
        TW_FUZZ_CHECK(std::equal(take.body.begin(), take.body.end(),
                                 data + (take.consumed - take.body.size())));
        const auto framed = minecraft::mcPacket(take.body);
        auto back = minecraft::takePacket(framed);
        TW_FUZZ_CHECK(back.state == minecraft::PacketTake::packet &&
                      back.consumed == framed.size() && back.body == take.body);
    }

    // The input as a status response body, and as the status text itself.
    const std::optional<std::vector<uint8_t>> body(std::vector<uint8_t>(data, data + size));
    for (Side side : {Side::server, Side::app}) {
        auto text = minecraft::statusText(body, side);
        // Bytes that are not UTF-8 become U+FFFD, three bytes each.
        if (text && text->value) TW_FUZZ_CHECK(text->value->size() <= 3 * size);
        auto none = minecraft::statusText(std::nullopt, side);
        TW_FUZZ_CHECK(none && !none->value);

        const std::string_view json(reinterpret_cast<const char*>(data), size);
        auto detail = minecraft::minecraftStatusDetail(json, side);
        if (side == Side::server) TW_FUZZ_CHECK(detail.ok());
        if (detail) {
            for (const auto& [k, val] : *detail)
                TW_FUZZ_CHECK(k == "version" || k == "players" || k == "motd");
        }
    }

    const uint64_t sent = size >= 8 ? 0x0102030405060708ULL : 7;
    auto pong = minecraft::pongOutcome(body, sent, std::chrono::milliseconds(2), nullptr);
    TW_FUZZ_CHECK(!pong.Status.empty());
    return 0;
}
