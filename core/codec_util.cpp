// Byte helpers the protocol codecs share.
#include "core/codec_util.hpp"

#include <string_view>

#include "core/text.hpp"

namespace tw::core {

// Shifts numbers to and from big-endian one byte at a time, so the host's byte order plays no
// part, and copies valid UTF-8 as it stands, rebuilding the rest character by character.
void appendBE(std::vector<uint8_t>& out, uint64_t v, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t readBE(const uint8_t* p, std::size_t bytes) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

std::string utf8Lossy(std::span<const uint8_t> bytes) {
    const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        bool valid = true;
        // The for statement has no step, so the loop ends only because decodeUtf8 moves i forward.
        appendUtf8(out, decodeUtf8(s, i, valid));
    }
    return out;
}

}  // namespace tw::core
