// Datagrams arriving while a Bedrock probe waits for its pong: only a pong echoing the ping's
// time is accepted, its facts come from the datagram's own text, and a pong built around the
// input's text reads back with the fields it carries.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/raknet_codec.hpp"
#include "fuzz/check.hpp"

using namespace tw::core;

namespace {

uint64_t readBE64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void putBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    // The time the datagram itself echoes, so matching pongs are reached, and one it does not.
    const uint64_t echoed = size >= 9 ? readBE64(data + 1) : 42;
    for (uint64_t time : {echoed, echoed + 1}) {
        auto facts = raknet::parseRakPong(in, time);
        if (facts) {
            TW_FUZZ_CHECK(size >= raknet::pongHeaderSize && data[0] == raknet::idUnconnectedPong);
            TW_FUZZ_CHECK(time == echoed);
            for (const auto& [k, v] : *facts) {
                TW_FUZZ_CHECK(k == "motd" || k == "version" || k == "players");
                // Bytes that are not UTF-8 become U+FFFD, three bytes each.
                TW_FUZZ_CHECK(v.size() <= 3 * size + 1);
            }
        }
        raknet::PongWait wait(time);
        auto out = wait.offer(in, std::chrono::milliseconds(5));
        TW_FUZZ_CHECK(out.has_value() == facts.has_value());
        TW_FUZZ_CHECK(out.has_value() != wait.invalidSeen());
        if (out) TW_FUZZ_CHECK(out->Status == "ok");
    }

    // A well-formed pong whose server text is the input (cut to what its length field holds).
    const size_t textLen = std::min<size_t>(size, 0xFFFF);
    std::vector<uint8_t> pong{raknet::idUnconnectedPong};
    putBE(pong, 0x0102030405060708ULL, 8);
    putBE(pong, 0x1112131415161718ULL, 8);
    pong.insert(pong.end(), raknet::offlineMagic.begin(), raknet::offlineMagic.end());
    putBE(pong, textLen, 2);
    pong.insert(pong.end(), data, data + textLen);
    auto facts = raknet::parseRakPong(pong, 0x0102030405060708ULL);
    TW_FUZZ_CHECK(facts.has_value());
    const size_t fields = 1 + std::count(data, data + textLen, ';');
    TW_FUZZ_CHECK(facts->count("motd") == (fields >= 2 ? 1u : 0u));
    TW_FUZZ_CHECK(facts->count("players") == (fields >= 6 ? 1u : 0u));
    for (const auto& [k, v] : *facts) TW_FUZZ_CHECK(v.find(';') == std::string::npos);
    return 0;
}
