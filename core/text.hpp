// Small text helpers used by both programs: white space the way users type it, quoting for
// messages, UTF-8 decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::core {

// Unicode white space, as a user may type it (including the ideographic space).
bool isSpace(char32_t c);

// Removes surrounding Unicode white space.
std::string_view trimSpace(std::string_view s);

// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view s);

// The text in double quotes with escapes for quotes, backslashes, control characters, invalid
// UTF-8 and other non-printable characters; printable Unicode stays as it is.
std::string quote(std::string_view s);

// Joins parts with a separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Splits at every occurrence of sep (empty parts kept).
std::vector<std::string_view> split(std::string_view s, char sep);

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid byte
// yields U+FFFD and advances by one, with `valid` set to false.
char32_t decodeUtf8(std::string_view s, size_t& i, bool& valid);

// Appends the UTF-8 form of c.
void appendUtf8(std::string& out, char32_t c);

bool isValidUtf8(std::string_view s);

}  // namespace tw::core
