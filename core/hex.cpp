// Hexadecimal encoding and decoding.
#include "core/hex.hpp"

#include "core/text.hpp"

namespace tw::core {

namespace {

// Every Unicode white space character removed.
std::string withoutSpace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Remembers where the character starts, because decodeUtf8 moves i past it; a character of
        // several bytes is then copied whole.
        const std::size_t at = i;
        bool valid = true;
        const char32_t c = decodeUtf8(s, i, valid);
        // Invalid UTF-8 is kept, so decodeHex rejects it later instead of silently dropping it.
        if (valid && isSpace(c)) continue;
        out.append(s.substr(at, i - at));
    }
    return out;
}

}  // namespace

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string encodeHex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

Result<std::vector<uint8_t>> decodeHex(std::string_view text, Side side) {
    std::string digits;
    // Inside the text only ' ' is dropped. "ca\tfe" keeps its tab, which makes five characters and
    // an odd count; "c\tfe" has four and fails on the tab as a digit.
    if (side == Side::server) {
        for (char c : trimSpace(text))
            if (c != ' ') digits += c;
        if (digits.size() % 2 != 0) return Error::of(errOddHex);
    } else {
        digits = withoutSpace(text);
        if (digits.empty() || digits.size() % 2 != 0) return Error::of(errHexFormat);
    }
    std::vector<uint8_t> out;
    out.reserve(digits.size() / 2);
    // The count is even by now, so i + 1 stays in range.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigitValue(digits[i]);
        const int lo = hexDigitValue(digits[i + 1]);
        // Both values must be checked before they are combined, as -1 would spoil the byte. For
        // "fe", 15 << 4 | 14 gives 254.
        if (hi < 0 || lo < 0) return Error::of(side == Side::server ? errBadHex : errHexFormat);
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace tw::core
