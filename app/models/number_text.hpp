// Integers typed into form fields or stored as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tw::app {

// An optional sign and decimal digits, with surrounding white space allowed; none on anything
// else or on overflow of 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// The value clamped into the range of int, so an oversized number stays out of every valid range
// instead of wrapping into it.
int clampToInt(std::int64_t value);

}  // namespace tw::app
