// Hexadecimal text for payloads typed by users and for identifiers and digests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/side.hpp"

namespace tw::core {

inline constexpr ErrorKind errOddHex{"odd hex"};            // server: odd number of digits
inline constexpr ErrorKind errBadHex{"invalid hex digit"};  // server: not a hex digit
inline constexpr ErrorKind errHexFormat{"hex"};             // app: any malformed hex text

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);

// Lowercase hexadecimal digits of the bytes.
std::string encodeHex(std::span<const uint8_t> bytes);

// Bytes from hexadecimal digits of either case.
// server: surrounding white space and every space character inside are removed; empty text
//   gives no bytes; an odd count fails with errOddHex, any other character with errBadHex.
// app: all white space is removed; an empty or odd result, or a non-hex digit, fails with
//   errHexFormat.
Result<std::vector<uint8_t>> decodeHex(std::string_view text, Side side);

}  // namespace tw::core
