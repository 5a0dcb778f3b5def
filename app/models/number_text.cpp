// Integers typed into form fields or stored as text.
#include "app/models/number_text.hpp"

#include <charconv>
#include <limits>

#include "core/text.hpp"

namespace tw::app {

// Turns text into a 64-bit integer and narrows such integers to int. The sign is taken off first
// and the digits are read as an unsigned magnitude, so that the lowest 64-bit value, whose
// magnitude is one above the signed maximum, can be read too.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    text = core::trimSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // The digits must reach the end of the text, so "12a" gives none, as does the second sign in
    // "+-5".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        // Negating 2^63 as a signed value would overflow, so that magnitude maps straight to the
        // minimum.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

int clampToInt(std::int64_t value) {
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace tw::app
